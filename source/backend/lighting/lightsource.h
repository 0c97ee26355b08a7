// Light sources as scene objects: a light travels through the object lists,
// is transformed, copied and destroyed like any other object and may carry a
// visible looks_like shape, its only child. Holds the light's placement,
// colour and kind; the shading code reads them.
#ifndef QEL_BACKEND_LIGHTING_LIGHTSOURCE_H
#define QEL_BACKEND_LIGHTING_LIGHTSOURCE_H

#include <cstddef>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

enum LightType : unsigned char
{
    POINT_SOURCE = 1,
    SPOT_SOURCE = 2,
    FILL_LIGHT_SOURCE = 3,
    CYLINDER_SOURCE = 4
};

class LightSource : public CompoundObject
{
public:
    LightSource();
    // Releases the projected_through object; the looks_like child goes with
    // the destruction of every compound's children.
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
    double tightness = 0.0;
    double radius = 0.0;
    double falloff = 0.0;
    double fade_distance = 0.0;
    double fade_power = 0.0;
    int area_size1 = 0;
    int area_size2 = 0;
    int adaptive_level = 100;
    // Owned.
    ObjectBase* projected_through = nullptr;
    LightType light_type = POINT_SOURCE;
    bool area_light = false;
    bool area_illumination = false;
    bool jitter = false;
    bool orient = false;
    bool circular = false;
    bool parallel = false;
    bool photon_area_light = false;
    bool media_attenuation = false;
    bool media_interaction = true;
    bool light_group_light = false;

protected:
    LightSource(const LightSource&) = default;
};

} // namespace qel

#endif
