#include "backend/scene/threaddata.h"

#include "backend/scene/viewdata.h"

namespace qel
{

namespace
{

const std::shared_ptr<SceneData>& SceneOfView(ViewData* vd)
{
    if (vd == nullptr)
        throw qel_base::Exception("ViewThreadData", __FILE__, __LINE__, qel_base::NullPointer);
    return vd->GetSceneData();
}

} // namespace

SceneThreadData::SceneThreadData(const std::shared_ptr<SceneData>& sd)
    : timeType(kNoTime), cpuTime(0), realTime(0), sceneData(sd)
{
}

SceneThreadData::~SceneThreadData()
{
}

ViewThreadData::ViewThreadData(ViewData* vd) : SceneThreadData(SceneOfView(vd)), viewData(vd)
{
}

ViewThreadData::~ViewThreadData()
{
}

} // namespace qel
