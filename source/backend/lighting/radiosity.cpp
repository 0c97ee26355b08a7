#include "backend/lighting/radiosity.h"

#include "base/fileinputoutput.h"
#include "base/path.h"

namespace qel
{

namespace
{

// File type of radiosity cache files.
constexpr unsigned int kRadiosityCacheFileType = 20;

} // namespace

RadiosityCache::RadiosityCache(const SceneRadiositySettings& settings)
    : recursionLimit(settings.recursionLimit), errorBound(settings.errorBound)
{
}

RadiosityCache::~RadiosityCache() {}

bool RadiosityCache::Load(const qel_base::Path& file)
{
    std::unique_ptr<qel_base::IStream> stream(qel_base::NewIStream(file, kRadiosityCacheFileType));
    if (!stream)
        return false;
    // No samples are kept yet: a file with any content counts as loaded.
    return stream->Read_Byte() >= 0;
}

void RadiosityCache::InitAutosave(const qel_base::Path& file, bool append)
{
    autosaveStream.reset(qel_base::NewOStream(file, kRadiosityCacheFileType, append));
}

} // namespace qel
