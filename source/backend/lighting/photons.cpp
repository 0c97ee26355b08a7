#include "backend/lighting/photons.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "qelmem.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
// 127/pi and pi/127: the unit of the angle bytes.
constexpr double kAngleToByte = 40.42535554534142;
constexpr double kByteToAngle = 0.024736950028266088;

// Size of the pointer array of a new map, and of the one that replaces an
// array given up by a merge.
constexpr std::size_t kInitialBlockCapacity = 100;

// Radius of a search that reaches every photon.
constexpr double kUnboundedRadius = 1e7;

// Seed of the generator that picks the photons sampled by the radius
// estimate.
constexpr std::mt19937::result_type kEstimateSeed = 5489u;

// Stands in for a density of 0 in the adaptive gather.
constexpr double kLeastDensity = 1e-16;

// The radius estimate when no sample could measure a density: every sampled
// gather filled up with photons at exactly its own point, so any positive
// radius holds them.
constexpr double kStackedPhotonRadius = 1e-5;

// The angle byte of acos(c) with c clamped to -1..1; a cosine that is not a
// number reads as 1.
signed char AngleByte(double c)
{
    if (!(c < 1.0))
        c = 1.0;
    else if (c < -1.0)
        c = -1.0;
    // acos gives 0..pi, so the byte is 0..127.
    return static_cast<signed char>(std::acos(c) * kAngleToByte);
}

Photon* NewBlock()
{
    return static_cast<Photon*>(QEL_MALLOC(PhotonMap::kBlockSize * sizeof(Photon), "photons"));
}

Photon** NewBlockArray(std::size_t length)
{
    return static_cast<Photon**>(QEL_CALLOC(length, sizeof(Photon*), "photons"));
}

double* NewAngleTable()
{
    return static_cast<double*>(QEL_MALLOC(255 * sizeof(double), "Photon Map Info"));
}

// Density of n photons within radius r: per area for the surface map, per
// volume for the media map; 0 when the radius is 0.
double SampleDensity(int n, double r, bool media)
{
    if (!(r > 0.0))
        return 0.0;
    return media ? 3.0 * n / (4.0 * kPi * r * r * r) : n / (kPi * r * r);
}

// Density as the adaptive gather weighs it: n / r^2, never 0.
double AdaptiveDensity(int n, double r)
{
    const double r2 = r * r;
    double d;
    if (r2 > 0.0)
        d = n / r2;
    else
        d = n > 0 ? HUGE_VAL : 0.0;
    return d == 0.0 ? kLeastDensity : d;
}

} // namespace

// ---------------------------------------------------------------------------
// Colours and directions

void colour2photonRgbe(unsigned char rgbe[4], const RGBColour& c)
{
    const float m = std::max(c.blue(), std::max(c.green(), c.red()));
    if (!(m >= 1e-32f) || std::isinf(m))
    {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int e;
    const double f = std::frexp(double(m), &e);
    const float scale = float(f * 256.0 / double(m));
    for (int i = 0; i < 3; ++i)
    {
        const float v = c[i] * scale;
        // The largest channel gives f x 256, below 256; the others are not
        // larger, but may be negative or not a number.
        rgbe[i] = v > 0.0f ? (v < 256.0f ? static_cast<unsigned char>(v) : 255) : 0;
    }
    rgbe[3] = static_cast<unsigned char>(((e + 250) % 256 + 256) % 256);
}

void photonRgbe2colour(RGBColour& c, const unsigned char rgbe[4])
{
    if (rgbe[3] == 0)
    {
        c.Clear();
        return;
    }
    const int e = int(rgbe[3]) - 258;
    for (int i = 0; i < 3; ++i)
        c[i] = float(std::ldexp(double(rgbe[i]), e));
}

void EncodePhotonDirection(const Vector3d& d, signed char& theta, signed char& phi)
{
    const double rho = std::sqrt(d.x() * d.x() + d.z() * d.z());
    theta = AngleByte(rho);
    if (d.y() < 0.0)
        theta = static_cast<signed char>(-theta);
    // Without a horizontal component the azimuth is undefined: 0.
    if (rho > 0.0)
    {
        phi = AngleByte(d.x() / rho);
        if (d.z() < 0.0)
            phi = static_cast<signed char>(-phi);
    }
    else
        phi = 0;
}

SinCosOptimizations sinCosData;

SinCosOptimizations::SinCosOptimizations() : cos_theta(NewAngleTable()), sin_theta(NewAngleTable())
{
    for (int i = 0; i < 255; ++i)
    {
        const double a = (i - 127) * kByteToAngle;
        cos_theta[i] = std::cos(a);
        sin_theta[i] = std::sin(a);
    }
}

SinCosOptimizations::~SinCosOptimizations()
{
    QEL_FREE(cos_theta);
    QEL_FREE(sin_theta);
}

// ---------------------------------------------------------------------------
// Settings

ScenePhotonSettings ScenePhotonSettings::BlockDefaults()
{
    ScenePhotonSettings s;
    s.surfaceSeparation = 1.0;
    s.surfaceCount = 0;
    s.expandTolerance = 0.2;
    s.minExpandCount = 35;
    s.minGatherCount = 20;
    s.maxGatherCount = 100;
    s.Max_Trace_Level = -1;
    s.adcBailout = -1.0;
    s.jitter = 0.4;
    s.autoStopPercent = 0.5;
    s.mediaSpacingFactor = 1.0;
    s.maxMediaSteps = 0;
    return s;
}

// ---------------------------------------------------------------------------
// Map storage

PhotonMap::PhotonMap()
    : numPhotons(0), gatherRadiusEstimated(false), gather_radius(0.0), radius_multiplier(1.0),
      radius_step(0.5), gather_steps(2), blocks(NewBlockArray(kInitialBlockCapacity)),
      block_capacity(kInitialBlockCapacity)
{
}

PhotonMap::~PhotonMap()
{
    releaseBlocks();
}

void PhotonMap::releaseBlocks()
{
    if (blocks == nullptr)
        return;
    for (std::size_t k = 0; k < block_capacity; ++k)
        if (blocks[k] != nullptr)
            QEL_FREE(blocks[k]);
    QEL_FREE(blocks);
    blocks = nullptr;
    block_capacity = 0;
}

Photon* PhotonMap::AllocatePhoton()
{
    const std::size_t n = numPhotons;
    const std::size_t b = n >> kBlockShift;
    if (b >= block_capacity)
    {
        const std::size_t length = block_capacity == 0 ? kInitialBlockCapacity : 2 * block_capacity;
        Photon** grown = NewBlockArray(length);
        if (blocks != nullptr)
        {
            std::memcpy(grown, blocks, block_capacity * sizeof(Photon*));
            QEL_FREE(blocks);
        }
        blocks = grown;
        block_capacity = length;
    }
    if (blocks[b] == nullptr)
        blocks[b] = NewBlock();
    ++numPhotons;
    return &blocks[b][n & kBlockMask];
}

void PhotonMap::mergeMap(PhotonMap& other)
{
    if (&other == this || other.numPhotons == 0)
    {
        if (&other != this)
            other.releaseBlocks();
        other.numPhotons = 0;
        return;
    }
    const std::size_t c1 = numPhotons;
    const std::size_t f1 = c1 >> kBlockShift;
    const std::size_t c2 = other.numPhotons;
    const std::size_t f2 = c2 >> kBlockShift;
    const std::size_t t2 = c2 & kBlockMask;

    if (block_capacity < f1 + f2 + 2)
    {
        Photon** grown = NewBlockArray(f1 + f2 + 2);
        if (blocks != nullptr)
        {
            for (std::size_t k = 0; k <= f1 && k < block_capacity; ++k)
                grown[k] = blocks[k];
            QEL_FREE(blocks);
        }
        blocks = grown;
        block_capacity = f1 + f2 + 2;
    }

    // The other's full blocks move in; this map's partial block follows them.
    Photon* partial = blocks[f1];
    blocks[f1] = nullptr;
    for (std::size_t k = 0; k < f2; ++k)
    {
        blocks[f1 + k] = other.blocks[k];
        other.blocks[k] = nullptr;
    }
    blocks[f1 + f2] = partial;

    // The other's partial photons are copied after this map's.
    if (t2 > 0)
    {
        const Photon* source = other.blocks[f2];
        std::size_t target = f1 + f2;
        std::size_t at = c1 & kBlockMask;
        if (blocks[target] == nullptr)
            blocks[target] = NewBlock();
        for (std::size_t i = 0; i < t2; ++i)
        {
            if (at == kBlockSize)
            {
                ++target;
                blocks[target] = NewBlock();
                at = 0;
            }
            blocks[target][at++] = source[i];
        }
    }
    numPhotons = c1 + c2;
    other.releaseBlocks();
    other.numPhotons = 0;
}

// ---------------------------------------------------------------------------
// Tree

void PhotonMap::buildTree()
{
    if (numPhotons > 0)
        sortAndSubdivide(0, std::ptrdiff_t(numPhotons) - 1);
}

void PhotonMap::swapPhotons(std::ptrdiff_t a, std::ptrdiff_t b)
{
    std::swap(photon(std::size_t(a)), photon(std::size_t(b)));
}

void PhotonMap::sortAndSubdivide(std::ptrdiff_t s, std::ptrdiff_t e)
{
    // Recurses on the left half and loops on the right, so the depth stays
    // at the tree's height.
    while (s <= e)
    {
        if (e == s)
        {
            photon(std::size_t(s)).split_axis = 0;
            return;
        }
        float lo[3] = {1e10f, 1e10f, 1e10f};
        float hi[3] = {-1e10f, -1e10f, -1e10f};
        for (std::ptrdiff_t i = s; i <= e; ++i)
        {
            const float* p = photon(std::size_t(i)).position;
            for (int a = 0; a < 3; ++a)
            {
                if (p[a] < lo[a])
                    lo[a] = p[a];
                if (p[a] > hi[a])
                    hi[a] = p[a];
            }
        }
        int axis = 0;
        if (hi[0] - lo[0] < hi[1] - lo[1])
            axis = 1;
        if (hi[axis] - lo[axis] < hi[2] - lo[2])
            axis = 2;

        const std::ptrdiff_t m = (s + e) >> 1;
        // A pair stays as it is: the first is the node, the second its right
        // subtree.
        if (e - s > 1)
            halfSortRec(s, e, axis, m);
        photon(std::size_t(m)).split_axis = static_cast<unsigned char>(axis);
        sortAndSubdivide(s, m - 1);
        s = m + 1;
    }
}

void PhotonMap::halfSortRec(std::ptrdiff_t s, std::ptrdiff_t e, int axis, std::ptrdiff_t k)
{
    while (s < e)
    {
        if (e == s + 1)
        {
            // Two left: no room for the median of three.
            if (coord(e, axis) < coord(s, axis))
                swapPhotons(s, e);
            return;
        }
        swapPhotons((s + e) >> 1, s + 1);
        if (coord(e, axis) < coord(s + 1, axis))
            swapPhotons(s + 1, e);
        if (coord(e, axis) < coord(s, axis))
            swapPhotons(s, e);
        if (coord(s, axis) < coord(s + 1, axis))
            swapPhotons(s + 1, s);
        // Now s + 1 <= s <= e: the photon at s is the pivot, and the two
        // others stop the scans.
        const float pivot = coord(s, axis);
        std::ptrdiff_t i = s + 1;
        std::ptrdiff_t j = e;
        for (;;)
        {
            do
                ++i;
            while (coord(i, axis) < pivot);
            do
                --j;
            while (coord(j, axis) > pivot);
            if (j < i)
                break;
            swapPhotons(i, j);
        }
        swapPhotons(s, j);
        if (k < j)
            e = j - 1;
        else if (k > j)
            s = j + 1;
        else
            return;
    }
}

// ---------------------------------------------------------------------------
// Gather options

void PhotonMap::setGatherOptions(const ScenePhotonSettings& settings, int mediaMap)
{
    const bool media = mediaMap != 0;
    gatherRadiusEstimated = false;
    if (!(gather_radius > 0.0) && numPhotons > 0 && settings.maxGatherCount > 0)
    {
        std::size_t samples = numPhotons / 20;
        if (samples > 1000)
            samples = 1000;
        if (samples < 100)
            samples = 100;

        std::mt19937 generator(kEstimateSeed);
        PhotonGatherer gatherer(this, settings);
        const double gatherMax = settings.maxGatherCount;

        double sum = 0.0;
        for (std::size_t i = 0; i < samples; ++i)
        {
            const Photon& p = photon(generator() % numPhotons);
            const Vector3d at(p.position[0], p.position[1], p.position[2]);
            gatherer.gatherPhotons(at, kUnboundedRadius, nullptr, false);
            double density;
            if (gatherer.radius > 0.0)
                density = SampleDensity(gatherer.gathered.count, gatherer.radius, media);
            else
                // The full buffer lies at the point itself: the mean so far,
                // nothing for the first sample.
                density = i > 0 ? sum / double(i) : 0.0;
            sum += density;
        }
        const double mean = sum / double(samples);

        if (mean > 0.0 && std::isfinite(mean))
        {
            gather_radius = media ? std::pow(3.0 * gatherMax / (4.0 * kPi * mean), 0.3333)
                                  : std::sqrt(gatherMax / (kPi * mean));
            std::size_t sparse = 0;
            for (std::size_t i = 0; i < samples; ++i)
            {
                const Photon& p = photon(generator() % numPhotons);
                const Vector3d at(p.position[0], p.position[1], p.position[2]);
                gatherer.gatherPhotons(at, gather_radius, nullptr, false);
                if (gatherer.radius > 0.0)
                {
                    const double density = SampleDensity(gatherer.gathered.count, gatherer.radius, media);
                    if (density > 0.05 * mean && density < 0.7 * mean)
                        ++sparse;
                }
            }
            gather_radius *= double(sparse) / double(samples) * 20.0 + 1.0;
        }
        else
            gather_radius = kStackedPhotonRadius;
        gatherRadiusEstimated = true;
    }
    gather_radius *= radius_multiplier;
    if (media)
        gather_radius *= 2.0;
    radius_step = 2.0 * gather_radius;
}

// ---------------------------------------------------------------------------
// Gathering

GatheredPhotons::GatheredPhotons(int length)
    : photons(nullptr), distances_sq(nullptr), count(0), size(length > 0 ? length : 0)
{
    const std::size_t n = std::size_t(size);
    photons = static_cast<const Photon**>(QEL_MALLOC(n * sizeof(const Photon*), "Photon Map Info"));
    distances_sq = static_cast<double*>(QEL_MALLOC(n * sizeof(double), "Photon Map Info"));
}

GatheredPhotons::~GatheredPhotons()
{
    QEL_FREE(photons);
    QEL_FREE(distances_sq);
}

void GatheredPhotons::swap(GatheredPhotons& other)
{
    std::swap(photons, other.photons);
    std::swap(distances_sq, other.distances_sq);
    std::swap(count, other.count);
    std::swap(size, other.size);
}

PhotonGatherer::PhotonGatherer(const PhotonMap* m, const ScenePhotonSettings& s)
    : settings(s), map(m), initial_radius_sq(0.0), initial_radius(0.0), radius(0.0), radius_sq(0.0),
      max_count(s.maxGatherCount > 0 ? s.maxGatherCount : 0), point(nullptr), normal(nullptr), flatten(0.0),
      gathered(s.maxGatherCount), has_gathered(false), gathered_radius(0.0), previous(s.maxGatherCount)
{
}

double PhotonGatherer::gatherPhotons(const Vector3d& p, double r, const Vector3d* n, bool flat)
{
    gathered.count = 0;
    initial_radius = radius = r;
    initial_radius_sq = radius_sq = r * r;
    // The buffers keep the size they were made with.
    max_count = std::min(settings.maxGatherCount, gathered.size);
    if (max_count < 0)
        max_count = 0;
    point = p.data();
    normal = n != nullptr ? n->data() : nullptr;
    flatten = flat && n != nullptr ? 1.0 : 0.0;
    if (map != nullptr && map->numPhotons > 0 && max_count > 0 && r > 0.0)
        gatherPhotonsRec(0, std::ptrdiff_t(map->numPhotons) - 1);
    return radius;
}

void PhotonGatherer::addPhoton(const Photon* q, double d2)
{
    const Photon** heap = gathered.photons;
    double* dist = gathered.distances_sq;
    if (gathered.count < max_count)
    {
        // Sift up.
        int i = gathered.count++;
        while (i > 0)
        {
            const int parent = (i - 1) >> 1;
            if (d2 < dist[parent])
                break;
            heap[i] = heap[parent];
            dist[i] = dist[parent];
            i = parent;
        }
        heap[i] = q;
        dist[i] = d2;
        return;
    }
    // Full: the new photon replaces the farthest and sinks.
    const int count = gathered.count;
    int i = 0;
    for (;;)
    {
        int child = 2 * i + 1;
        if (child >= count)
            break;
        if (child + 1 < count && dist[child + 1] > dist[child])
            ++child;
        if (!(d2 < dist[child]))
            break;
        heap[i] = heap[child];
        dist[i] = dist[child];
        i = child;
    }
    heap[i] = q;
    dist[i] = d2;
    radius_sq = dist[0];
    radius = std::sqrt(radius_sq);
}

void PhotonGatherer::testPhoton(const Photon& q, int axis)
{
    const double delta[3] = {double(q.position[0]) - point[0], double(q.position[1]) - point[1],
                             double(q.position[2]) - point[2]};
    if (axis >= 0 && delta[axis] * delta[axis] > radius_sq)
        return;
    double d2 = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
    if (flatten != 0.0)
    {
        const double off = delta[0] * normal[0] + delta[1] * normal[1] + delta[2] * normal[2];
        d2 += flatten * std::fabs(off) * d2 * 16.0;
    }
    if (d2 < radius_sq)
        addPhoton(&q, d2);
}

void PhotonGatherer::gatherPhotonsRec(std::ptrdiff_t s, std::ptrdiff_t e)
{
    // Recurses on one side and loops on the other, so the depth stays at the
    // tree's height.
    while (s <= e)
    {
        // The tree build leaves a pair as it was, so its second photon may
        // lie on either side of the first: both are tested as they are.
        if (e - s == 1)
        {
            testPhoton(map->photon(std::size_t(s)), -1);
            testPhoton(map->photon(std::size_t(e)), -1);
            return;
        }
        const std::ptrdiff_t m = (s + e) >> 1;
        const Photon& q = map->photon(std::size_t(m));
        // The axis byte of a photon read from a file may be anything.
        const int a = q.split_axis < 3 ? q.split_axis : 0;
        testPhoton(q, a);

        const double qa = point[a];
        const double c = q.position[a];
        if (qa < c)
        {
            if (qa - radius < c && s < m)
                gatherPhotonsRec(s, m - 1);
            if (qa + radius > c && m < e)
                s = m + 1;
            else
                return;
        }
        else
        {
            if (c < qa + radius && m < e)
                gatherPhotonsRec(m + 1, e);
            if (c > qa - radius && s < m)
                e = m - 1;
            else
                return;
        }
    }
}

double PhotonGatherer::gatherPhotonsAdaptive(const Vector3d& p, const Vector3d& n, bool flat)
{
    double R = map != nullptr ? map->gather_radius : 0.0;
    double r = gatherPhotons(p, R, &n, flat);
    int found = gathered.count;
    double d = AdaptiveDensity(found, r);

    const int steps = map != nullptr ? map->gather_steps : 1;
    for (int step = 1; found < settings.minGatherCount && step < steps; ++step)
    {
        R += map->radius_step;
        gathered.swap(previous);
        const double rNew = gatherPhotons(p, R, &n, flat);
        const int foundNew = gathered.count;
        const double dNew = AdaptiveDensity(foundNew, rNew);
        if ((dNew - d) / d < settings.expandTolerance || (foundNew > 0 && foundNew < settings.minExpandCount))
        {
            found = foundNew;
            r = rNew;
            d = dNew;
        }
        else
        {
            gathered.swap(previous);
            break;
        }
    }
    // The search state describes the last gather; the result is the kept one.
    radius = r;
    radius_sq = r * r;
    has_gathered = true;
    gathered_radius = r;
    return r;
}

} // namespace qel
