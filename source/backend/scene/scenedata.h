// The parsed scene shared by the parser, the bounding and every view of a
// scene. Holds for now only the identity and the message addresses of the
// scene; the parsed contents join it with the scene's own code.
#ifndef QEL_BACKEND_SCENE_SCENEDATA_H
#define QEL_BACKEND_SCENE_SCENEDATA_H

#include "base/qelms.h"

namespace qel
{

class SceneData
{
public:
    SceneData() : sceneId(0), backendAddress(QELMSInvalidAddress), frontendAddress(QELMSInvalidAddress) {}
    ~SceneData() {}

    SceneData(const SceneData&) = delete;
    SceneData& operator=(const SceneData&) = delete;

    int sceneId;
    // Source of every message about the scene.
    QELMSAddress backendAddress;
    // Destination of every message about the scene.
    QELMSAddress frontendAddress;
};

} // namespace qel

#endif
