// Reads arbitrary bytes as a radiosity cache file from memory into a cache
// whose recursion limit comes from the first byte, checks every sample it
// kept, and queries the cache at a few points.
#include <cmath>
#include <cstdint>

#include "backend/lighting/radiosity.h"
#include "backend/support/statistics.h"
#include "base/fileinputoutput.h"

// The recursion limit is set before the cache is built, Load fills that cache, and the visitor
// checks each sample before the lookups run on the same cache. A broken rule traps, which the
// fuzzer reports as a crash, while input that loads nothing can still pass.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::SceneRadiositySettings settings;
    // The limit is 1 to 20: a first byte of 45 gives 1 + 5 = 6. Empty input has no byte to read,
    // so it takes 2.
    settings.recursionLimit = size > 0 ? 1 + data[0] % 20 : 2;
    qel::RadiosityCache cache(settings);
    qel_base::IMemStream in(data, size, 20);
    const std::size_t loaded = cache.Load(in);

    const std::size_t kept = cache.VisitBlocks(
        [&](const qel::ot_block_struct& s)
        {
            // The negated comparisons also catch NaN, which fails every ordering test; infinity
            // passes them, hence isfinite.
            if (s.bounceDepth >= settings.recursionLimit || s.pretraceStep != qel::OT_PASS_LOADED ||
                s.tileId != 0 || s.quality != 1.0f || !(s.harmonicMeanDistance >= 0.0f) ||
                !(s.nearestDistance >= 0.0f) || !std::isfinite(s.harmonicMeanDistance) ||
                !std::isfinite(s.nearestDistance))
                __builtin_trap();
            for (int i = 0; i < 3; ++i)
            {
                if (!(s.point[i] > -qel::OT_OFFSET) || !(s.point[i] < qel::OT_COORDINATE_LIMIT) ||
                    !std::isfinite(s.illuminance[i]) || !(std::fabs(s.normal[i]) <= 1.0 + 1e-12) ||
                    !(std::fabs(s.toNearestSurface[i]) <= 1.0 + 1e-12))
                    __builtin_trap();
            }
        });
    if (kept != loaded)
        __builtin_trap();

    static const double points[][3] = {{0, 0, 0}, {1, 2, 3}, {-9999999, 0, 0}, {1e29, 1e29, 1e29}};
    qel::RenderStatistics stats;
    for (const auto& p : points)
    {
        // A limit of 1 tries depth 0 only; limits of 3 or more try 0, 1 and 2.
        for (int depth = 0; depth < settings.recursionLimit && depth < 3; ++depth)
        {
            qel::RGBColour colour;
            const double w = cache.FindReusableBlock(stats, 1.8, qel::Vector3d(p), qel::Vector3d(0, 1, 0),
                                                     colour, depth, qel::OT_PASS_FINAL, 0);
            if (!(w >= 0.0) || !std::isfinite(w))
                __builtin_trap();
        }
    }
    return 0;
}
