#include "backend/interior/interior.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qel
{

namespace
{

// Closer than this to its target reflectance, a reduced albedo is taken.
constexpr double kAlbedoTolerance = 1e-10;
// False position converges in a few hundred steps for any index of refraction
// up to about 100; for more extreme indices, or ones that are not numbers, it
// may not reach the tolerance at all, and the last estimate is taken.
constexpr int kMaxAlbedoSteps = 1000;

// The process-wide store of albedo tables, keyed by the bits of the float
// index (so that every value, not-a-number included, has a well-defined key).
// Never destroyed: the tables live as long as the process.
struct AlbedoCache
{
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<const SubsurfaceInterior::PrecomputedReducedAlbedo>>
        tables;
};

AlbedoCache& TheAlbedoCache()
{
    static AlbedoCache* cache = new AlbedoCache;
    return *cache;
}

} // namespace

SubsurfaceInterior::PrecomputedReducedAlbedo::PrecomputedReducedAlbedo(float eta)
{
    const double e = eta;
    // The diffuse Fresnel term and the boundary factor of the dipole model.
    double fresnel;
    if (e >= 1.0)
    {
        const double u = 1.0 - 1.0 / e;
        fresnel = 0.25 * (3.0 * std::pow(u, 4.5) + u);
    }
    else
        fresnel = e * e - std::pow(e, 2.25);
    const double a = (1.0 + fresnel) / (1.0 - fresnel);
    const double k = -(4.0 / 3.0) * a;
    auto reflectance = [k](double albedo)
    {
        const double s = std::sqrt(3.0 * (1.0 - albedo));
        return 0.5 * albedo * (1.0 + std::exp(k * s)) * std::exp(-s);
    };

    table[100] = 1.0f;
    table[0] = 0.0f;
    // The upper bracket of one target stays one for the next, lower target.
    double hiA = 1.0;
    double hiR = 1.0;
    for (int i = 99; i >= 1; --i)
    {
        const double target = i * 0.01;
        double loA = 0.0;
        double loR = 0.0;
        double estimate = hiA;
        if (!(std::fabs(hiR - target) < kAlbedoTolerance))
        {
            for (int step = 0; step < kMaxAlbedoSteps; ++step)
            {
                estimate = loA + (hiA - loA) * (target - loR) / (hiR - loR);
                const double r = reflectance(estimate);
                if (r >= target)
                {
                    hiA = estimate;
                    hiR = r;
                }
                else
                {
                    loA = estimate;
                    loR = r;
                }
                if (std::fabs(r - target) < kAlbedoTolerance)
                    break;
            }
        }
        table[i] = float(estimate);
    }
}

SubsurfaceInterior::SubsurfaceInterior(double relativeIor)
{
    const float eta = float(relativeIor);
    AlbedoCache& cache = TheAlbedoCache();
    // Computing under the lock makes each table be computed once.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto& entry = cache.tables[std::bit_cast<std::uint32_t>(eta)];
    if (entry == nullptr)
        entry = std::make_shared<const PrecomputedReducedAlbedo>(eta);
    reducedAlbedo = entry;
}

qel_base::GenericRGBColour<double> SubsurfaceInterior::GetReducedAlbedo(const RGBColour& reflectance) const
{
    const float* table = reducedAlbedo->table;
    qel_base::GenericRGBColour<double> result;
    for (int c = 0; c < 3; ++c)
    {
        // Clamped so that the index stays inside the table.
        double value = reflectance[c];
        if (!(value > 0.0))
            value = 0.0;
        else if (value > 1.0)
            value = 1.0;
        const double x = 100.0 * value;
        const double lo = std::floor(x);
        const double hi = std::ceil(x);
        const double f = x - lo;
        result[c] = double(table[int(lo)]) * (1.0 - f) + double(table[int(hi)]) * f;
    }
    return result;
}

Interior::Interior(const Interior& source)
    : references(1), hollow(source.hollow), dispersion_samples(source.dispersion_samples), ior(source.ior),
      dispersion(source.dispersion), caustics(source.caustics), refraction(source.refraction),
      fade_distance(source.fade_distance),
      fade_power(source.fade_power), fade_colour{source.fade_colour[0], source.fade_colour[1],
                                                 source.fade_colour[2]},
      media(source.media), subsurface(source.subsurface)
{
}

void Interior::Transform(const Transform_Struct* transform)
{
    for (Media& medium : media)
        medium.Transform(transform);
}

void Interior::PostProcess()
{
    for (Media& medium : media)
        medium.PostProcess();
}

Interior* Copy_Interior_Pointer(Interior* interior)
{
    if (interior != nullptr)
        ++interior->references;
    return interior;
}

void Destroy_Interior(Interior* interior)
{
    if (interior != nullptr && --interior->references <= 0)
        delete interior;
}

} // namespace qel
