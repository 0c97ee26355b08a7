// Photon records, photon maps and the nearest-photon search.
//
// A photon is 20 bytes: a float position, a shared-exponent colour, the
// kd-tree split axis and the incoming direction as two angle bytes. A map
// keeps its photons in fixed blocks of 16384, so that appending never moves
// photon data and merging moves whole blocks; once complete it is balanced
// in place into an implicit kd-tree (the node of a range is its middle
// photon). A gatherer searches one map for the photons nearest a point.
#ifndef QEL_BACKEND_LIGHTING_PHOTONS_H
#define QEL_BACKEND_LIGHTING_PHOTONS_H

#include <cstddef>
#include <string>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"

namespace qel
{

struct Photon
{
    float position[3];
    // Shared-exponent colour: red, green, blue mantissas, exponent.
    unsigned char colour[4];
    // 0 x, 1 y, 2 z; set by the tree build, 0 in a leaf.
    unsigned char split_axis;
    // Elevation and azimuth of the incoming direction, in units of pi/127.
    signed char theta;
    signed char phi;
    unsigned char pad;
};

static_assert(sizeof(Photon) == 20, "photons are stored and written as 20 bytes");

// Shared-exponent colour. Channels that are negative or not a number store
// 0; a colour whose largest channel is not a finite number at least 1e-32
// stores black.
void colour2photonRgbe(unsigned char rgbe[4], const RGBColour& c);
void photonRgbe2colour(RGBColour& c, const unsigned char rgbe[4]);

// Packs the unit vector d (from the stored point back toward where the
// photon came from) into the two angle bytes. A vertical direction has no
// azimuth and stores phi 0; cosines rounded past +-1 are clamped, so every
// direction, even one that is not a number, gives defined bytes.
void EncodePhotonDirection(const Vector3d& d, signed char& theta, signed char& phi);

// Cosines and sines of the 255 angle-byte values, entry i for the angle
// (i - 127) x pi/127. Built once before any thread starts, read-only after.
struct SinCosOptimizations
{
    SinCosOptimizations();
    ~SinCosOptimizations();

    SinCosOptimizations(const SinCosOptimizations&) = delete;
    SinCosOptimizations& operator=(const SinCosOptimizations&) = delete;

    // Table index of an angle byte; -128 never comes from the encoding and
    // reads as -127.
    static int Index(signed char b) { return b < -127 ? 0 : int(b) + 127; }

    double* cos_theta;
    double* sin_theta;
};

extern SinCosOptimizations sinCosData;

// The direction stored by EncodePhotonDirection.
inline Vector3d DecodePhotonDirection(signed char theta, signed char phi)
{
    const int t = SinCosOptimizations::Index(theta);
    const int p = SinCosOptimizations::Index(phi);
    const double ct = sinCosData.cos_theta[t];
    return Vector3d(ct * sinCosData.cos_theta[p], sinCosData.sin_theta[t], ct * sinCosData.sin_theta[p]);
}

struct ScenePhotonSettings
{
    // The values a photons block of global_settings starts from; the member
    // defaults are those of a scene without one.
    static ScenePhotonSettings BlockDefaults();

    bool photonsEnabled = false;
    double surfaceSeparation = 0.1;
    double globalSeparation = 0.1;
    int surfaceCount = 0;
    double expandTolerance = 0.0;
    int minExpandCount = 0;
    int minGatherCount = 10;
    int maxGatherCount = 100;
    int Max_Trace_Level = 10;
    double adcBailout = 0.001;
    double jitter = 0.25;
    double autoStopPercent = 1.0;
    // Empty: no photon file.
    std::string fileName;
    bool fileGiven = false;
    bool loadFile = false;
    double mediaSpacingFactor = 0.0;
    int maxMediaSteps = 0;
};

class PhotonMap
{
public:
    static constexpr int kBlockShift = 14;
    static constexpr std::size_t kBlockSize = std::size_t(1) << kBlockShift;
    static constexpr std::size_t kBlockMask = kBlockSize - 1;

    PhotonMap();
    ~PhotonMap();

    PhotonMap(const PhotonMap&) = delete;
    PhotonMap& operator=(const PhotonMap&) = delete;

    // Appends one photon and returns it; the caller fills every field but
    // split_axis.
    Photon* AllocatePhoton();

    // Moves every photon of the other map into this one; the other map is
    // left empty (and may be filled again).
    void mergeMap(PhotonMap& other);

    // Balances the whole map into a kd-tree in place.
    void buildTree();

    // Fixes gather_radius and radius_step from the photons (a radius of 0 or
    // less is estimated) and the radius multiplier; mediaMap is nonzero for
    // the media map. The estimate samples the map with a generator of its
    // own from a fixed seed, so equal maps always get equal radii.
    void setGatherOptions(const ScenePhotonSettings& settings, int mediaMap);

    Photon& photon(std::size_t i) { return blocks[i >> kBlockShift][i & kBlockMask]; }
    const Photon& photon(std::size_t i) const { return blocks[i >> kBlockShift][i & kBlockMask]; }

    std::size_t blockCapacity() const { return block_capacity; }
    // Block k, or null when it is not allocated.
    const Photon* block(std::size_t k) const { return k < block_capacity ? blocks[k] : nullptr; }

    std::size_t numPhotons;
    // Set when setGatherOptions estimated the radius rather than taking it.
    bool gatherRadiusEstimated;

    // Radius of the first gather; 0 or less: estimated by setGatherOptions.
    double gather_radius;
    double radius_multiplier;
    // Added to the radius at each step of an adaptive gather.
    double radius_step;
    // Most gathers one adaptive gather makes, the first included.
    int gather_steps;

private:
    Photon** blocks;
    std::size_t block_capacity;

    void sortAndSubdivide(std::ptrdiff_t s, std::ptrdiff_t e);
    void halfSortRec(std::ptrdiff_t s, std::ptrdiff_t e, int axis, std::ptrdiff_t k);
    void swapPhotons(std::ptrdiff_t a, std::ptrdiff_t b);
    float coord(std::ptrdiff_t i, int axis) const { return photon(std::size_t(i)).position[axis]; }
    void releaseBlocks();
};

// Result of a gather: between gathers the arrays form a max-heap on the
// squared distance (index 0 the farthest photon kept); callers read them as
// an unordered set of count photons.
struct GatheredPhotons
{
    explicit GatheredPhotons(int size);
    ~GatheredPhotons();

    GatheredPhotons(const GatheredPhotons&) = delete;
    GatheredPhotons& operator=(const GatheredPhotons&) = delete;

    void swap(GatheredPhotons& other);

    const Photon** photons;
    double* distances_sq;
    int count;
    // Length of the arrays.
    int size;
};

// Nearest-photon search over one map, owned by one thread. Gathering
// allocates nothing and takes no lock.
class PhotonGatherer
{
public:
    PhotonGatherer(const PhotonMap* map, const ScenePhotonSettings& settings);

    PhotonGatherer(const PhotonGatherer&) = delete;
    PhotonGatherer& operator=(const PhotonGatherer&) = delete;

    // Gathers the photons nearest the point, widening the radius while too
    // few are found; returns the radius of the result, also left in
    // gathered_radius, and sets has_gathered.
    double gatherPhotonsAdaptive(const Vector3d& point, const Vector3d& normal, bool flatten);

    // Gathers at most gather_max photons strictly within the radius of the
    // point; returns the final radius, which is the given one unless the
    // buffer filled up, then the distance of the farthest photon kept. A
    // radius that is not positive finds nothing. The normal is read only
    // when flattening, which counts photons off the tangent plane as
    // farther.
    double gatherPhotons(const Vector3d& point, double radius, const Vector3d* normal, bool flatten);

    // The recursive kd-tree search over photons first..last.
    void gatherPhotonsRec(std::ptrdiff_t first, std::ptrdiff_t last);

    const ScenePhotonSettings& settings;
    const PhotonMap* map;

    double initial_radius_sq;
    double initial_radius;
    double radius;
    double radius_sq;
    int max_count;
    const double* point;
    const double* normal;
    double flatten;
    GatheredPhotons gathered;
    bool has_gathered;
    double gathered_radius;

private:
    // The previous result while an adaptive step is tried.
    GatheredPhotons previous;

    // Keeps the photon when it lies within the search radius; the split
    // axis, when not negative, gives a cheap first test.
    void testPhoton(const Photon& q, int axis);
    void addPhoton(const Photon* q, double d2);
};

} // namespace qel

#endif
