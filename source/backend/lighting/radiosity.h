// The scene's radiosity settings and a view's radiosity sample cache. The
// cache holds for now only its per-bounce settings; the sample store, its
// file and its lookups join it with the radiosity code.
#ifndef QEL_BACKEND_LIGHTING_RADIOSITY_H
#define QEL_BACKEND_LIGHTING_RADIOSITY_H

#include <cstdint>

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
    explicit RadiosityCache(const SceneRadiositySettings& settings)
        : recursionLimit(settings.recursionLimit), errorBound(settings.errorBound)
    {
    }
    ~RadiosityCache() = default;

    RadiosityCache(const RadiosityCache&) = delete;
    RadiosityCache& operator=(const RadiosityCache&) = delete;

    int GetRecursionLimit() const { return recursionLimit; }
    double GetErrorBound() const { return errorBound; }

private:
    int recursionLimit;
    double errorBound;
};

} // namespace qel

#endif
