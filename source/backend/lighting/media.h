// One participating medium: the settings of a medium of an interior or of the
// scene's atmosphere, and the values PostProcess derives from them for media
// sampling. Built on the parse thread and read-only while rendering.
#ifndef QEL_BACKEND_LIGHTING_MEDIA_H
#define QEL_BACKEND_LIGHTING_MEDIA_H

#include "backend/colour/colour.h"

namespace qel
{

struct Pigment_Struct;
struct Transform_Struct;

// Scattering types.
enum
{
    ISOTROPIC_SCATTERING = 1,
    MIE_HAZY_SCATTERING = 2,
    MIE_MURKY_SCATTERING = 3,
    RAYLEIGH_SCATTERING = 4,
    HENYEY_GREENSTEIN_SCATTERING = 5
};

// The largest max_samples that PostProcess accepts: the threshold list holds
// one entry per sample count.
constexpr int kMaxMediaSamples = 1000000;

class Media
{
public:
    Media() = default;
    // Owned lists start empty and are then copied as by assignment.
    Media(const Media& source);
    // Copies every setting, the threshold list and the density patterns.
    // Self-assignment does nothing; on failure this medium is unchanged.
    Media& operator=(const Media& source);
    // Frees the threshold list and destroys the density list.
    ~Media();

    // Moves every density pattern; a null transform is ignored.
    void Transform(const Transform_Struct* transform);
    // Derives extinction, the use flags and the threshold list, and completes
    // the density patterns. Raises "Illegal confidence value in media." for a
    // confidence outside (0, 1) (0 would give thresholds that are not numbers)
    // and "Too many media samples." for max_samples above kMaxMediaSamples,
    // leaving the medium as it was.
    void PostProcess();

    // Entries of sample_thresholds (0 until PostProcess or a copy fills it).
    int SampleThresholdCount() const { return sample_threshold_count; }

    // A scattering type (1 to 5); others scatter isotropically.
    int type = ISOTROPIC_SCATTERING;
    // Sampling intervals along a ray.
    int intervals = 10;
    // Samples per interval, and their upper bound for methods 1 and 2.
    int min_samples = 1;
    int max_samples = 1;
    // The method in the low byte, the derived flags above it.
    // 1 random, 2 stratified with jitter, 3 adaptive.
    unsigned short sample_method : 8 = 1;
    // No density pattern.
    unsigned short is_constant : 1 = 1;
    // Absorption, emission, extinction, scattering are not black.
    unsigned short use_absorption : 1 = 0;
    unsigned short use_emission : 1 = 0;
    unsigned short use_extinction : 1 = 0;
    unsigned short use_scattering : 1 = 0;
    // The medium collects no media photons.
    unsigned short ignore_photons : 1 = 0;
    // Fraction of an interval by which sample positions are jittered.
    double jitter = 0.0;
    // Henyey-Greenstein asymmetry (type 5).
    double eccentricity = 0.0;
    // Weight of scattering in extinction.
    double extinction_factor = 1.0;
    RGBColour absorption;
    RGBColour emission;
    // absorption + scattering x extinction_factor, by PostProcess.
    RGBColour extinction;
    RGBColour scattering;
    // Share of intervals given to lit parts of the ray.
    double ratio = 0.9;
    // Confidence and variance of the sample-count test.
    double confidence = 0.9;
    double variance = 1.0 / 128.0;
    // Variance threshold per sample count (index n - 1 for n samples); owned,
    // tracked ("sample threshold list").
    double* sample_thresholds = nullptr;
    // Colour difference above which adaptive sampling subdivides, and its
    // depth limit.
    double aa_threshold = 0.1;
    int aa_level = 3;
    // Owned list of density patterns; the density is the product of their
    // colours.
    Pigment_Struct* density = nullptr;

private:
    int sample_threshold_count = 0;
};

// Applies the transform to every pattern of the density list; a null list or
// transform is ignored.
void Transform_Density(Pigment_Struct* density, const Transform_Struct* transform);

} // namespace qel

#endif
