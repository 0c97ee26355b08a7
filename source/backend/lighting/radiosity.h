// The scene's radiosity settings and a view's radiosity sample cache. The
// cache holds for now its per-bounce settings and its cache file; the sample
// store, the file's contents and the lookups join it with the radiosity
// code.
#ifndef QEL_BACKEND_LIGHTING_RADIOSITY_H
#define QEL_BACKEND_LIGHTING_RADIOSITY_H

#include <cstdint>
#include <memory>

namespace qel_base
{
class OStream;
class Path;
} // namespace qel_base

namespace qel
{

struct SceneRadiositySettings
{
    double brightness = 1.0;
    std::int64_t count = 35;
    std::int64_t directionPoolSize = 1600;
    double errorBound = 1.8;
    double grayThreshold = 0.0;
    double lowErrorFactor = 0.5;
    double minimumReuse = 0.015;
    bool minimumReuseSet = false;
    double maximumReuse = 0.2;
    bool maximumReuseSet = false;
    std::int64_t nearestCount = 5;
    std::int64_t nearestCountAPT = 0;
    int recursionLimit = 2;
    double maxSample = -1.0;
    double adcBailout = 0.01;
    bool normal = false;
    bool media = false;
    double pretraceStart = 0.08;
    double pretraceEnd = 0.04;
    bool alwaysSample = false;
    bool vainPretrace = false;
    float defaultImportance = 1.0f;
    bool subsurface = false;
};

class RadiosityCache
{
public:
    explicit RadiosityCache(const SceneRadiositySettings& settings);
    // Closes the cache file.
    ~RadiosityCache();

    RadiosityCache(const RadiosityCache&) = delete;
    RadiosityCache& operator=(const RadiosityCache&) = delete;

    int GetRecursionLimit() const { return recursionLimit; }
    double GetErrorBound() const { return errorBound; }

    // Reads a cache file into the cache: true when the file opened and was
    // not empty. A file that does not open gives false, never an exception.
    bool Load(const qel_base::Path& file);
    // Opens the cache file for writing, or for appending to it, and keeps it
    // open until the cache goes. A file that does not open leaves saving
    // off; a write that the file-access policy refuses raises its error.
    void InitAutosave(const qel_base::Path& file, bool append);
    bool IsAutosaving() const { return autosaveStream != nullptr; }

private:
    int recursionLimit;
    double errorBound;
    std::unique_ptr<qel_base::OStream> autosaveStream;
};

} // namespace qel

#endif
