// Light sources as scene objects: a light travels through the object lists,
// is transformed, copied and destroyed like any other object and may carry a
// visible looks_like shape, its only child. Holds the light's placement,
// colour, kind, cones, area grid, distance fading and media and photon
// options, with the attenuation every lit point and media sample applies.
#ifndef QEL_BACKEND_LIGHTING_LIGHTSOURCE_H
#define QEL_BACKEND_LIGHTING_LIGHTSOURCE_H

#include <cstddef>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

struct Blend_Map_Struct;
class Ray;

// The kind of a light, named after its scene keyword; the upper-case names
// are the same values under their older names.
enum LightType : unsigned char
{
    PointSource = 1,
    SpotlightSource = 2,
    ShadowlessSource = 3,
    CylinderSource = 4,

    POINT_SOURCE = PointSource,
    SPOT_SOURCE = SpotlightSource,
    FILL_LIGHT_SOURCE = ShadowlessSource,
    CYLINDER_SOURCE = CylinderSource
};

class LightSource : public CompoundObject
{
public:
    LightSource();
    // Releases the colour map and the projected_through object; the
    // looks_like child goes with the destruction of every compound's
    // children.
    ~LightSource() override;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override {}

    // The looks_like object, or null.
    ObjectBase* LooksLike() const { return children.empty() ? nullptr : children.front(); }

    // Position in the scene's light list (or the light-group list).
    std::size_t index = 0;
    RGBColour colour;
    Vector3d direction;
    Vector3d center;
    Vector3d points_at;
    Vector3d axis1;
    Vector3d axis2;
    // Spotlight: exponent of the cosine; cylinder: of the radial term.
    double tightness = 0.0;
    // Spotlight: cosine of the hotspot half-angle; cylinder: radius of the
    // full-intensity core.
    double radius = 0.0;
    // Spotlight: cosine of the outer half-angle; cylinder: outer radius.
    double falloff = 0.0;
    // Distance at which fading leaves the light unchanged; its sign is
    // ignored.
    double fade_distance = 0.0;
    // Exponent of distance fading; 0 fades nothing.
    double fade_power = 0.0;
    // Area-light samples along axis1 and axis2.
    int area_size1 = 0;
    int area_size2 = 0;
    // Depth limit of adaptive area-light subdivision.
    int adaptive_level = 100;
    // Owned.
    ObjectBase* projected_through = nullptr;
    // Shared (reference-counted); kept for the parser, which sums it into
    // colour.
    Blend_Map_Struct* colour_map = nullptr;
    // The kind and ten flags share one packed 24-bit field: the kind in bits
    // 0-7, the flags from area_light (bit 8) to light_group_light (bit 17).
    LightType light_type : 8 = PointSource;
    bool area_light : 1 = false;
    // Diffuse shading from every area sample instead of the centre.
    bool area_illumination : 1 = false;
    bool jitter : 1 = false;
    // The area grid faces each lit point.
    bool orient : 1 = false;
    bool circular : 1 = false;
    bool parallel : 1 = false;
    bool photon_area_light : 1 = false;
    bool media_attenuation : 1 = false;
    bool media_interaction : 1 = true;
    bool light_group_light : 1 = false;

protected:
    LightSource(const LightSource&) = default;
};

// The factor by which the light's colour is scaled along a light ray whose
// origin is the lit point and whose direction points towards the light;
// distance is the distance to the light. Applies the spotlight cone, the
// cylinder and distance fading. Finite and not negative: what cannot be
// measured (a NaN point, direction or distance) brings no light.
double Attenuate_Light(const LightSource* light, const Ray& ray, double distance);

// Smooth step: 0 below low, 1 from high on, t*t*(3 - 2t) between with
// t = (x - low) / (high - low). low is tested first, so low = high is a
// plain step; a NaN x gives 0.
double cubic_spline(double low, double high, double x);

} // namespace qel

#endif
