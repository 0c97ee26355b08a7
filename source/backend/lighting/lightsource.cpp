#include "backend/lighting/lightsource.h"

#include <cmath>

#include "backend/colour/blendmap.h"
#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"

namespace qel
{

LightSource::LightSource()
    : CompoundObject(OBJ_PATCH | OBJ_COMPOUND | OBJ_LIGHT_SOURCE), colour(1.0f, 1.0f, 1.0f),
      points_at(0, 0, 1), axis1(0, 0, 1), axis2(0, 1, 0)
{
    Flags = FLAG_NO_SHADOW;
}

LightSource::~LightSource()
{
    Destroy_Blend_Map(colour_map);
    Destroy_Object(projected_through);
}

ObjectBase* LightSource::Copy()
{
    LightSource* copy = new LightSource(*this);
    // What the light owns is its own in the copy; until then the copy holds
    // nothing that is not the source's.
    copy->children.clear();
    copy->projected_through = nullptr;
    // The map is shared: the copy holds one more reference, released with it.
    copy->colour_map = Copy_Blend_Map(colour_map);
    try
    {
        if (!children.empty())
            copy->children.push_back(Copy_Object(children.front()));
        copy->projected_through = Copy_Object(projected_through);
    }
    catch (...)
    {
        // The destructors free nothing of what the copy shares and drop the
        // copy's reference to the colour map.
        Destroy_Object(copy->children);
        delete copy;
        throw;
    }
    return copy;
}

bool LightSource::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    ObjectBase* child = LooksLike();
    if (child == nullptr)
        return false;
    if (!child->boundedBy.empty() && !Ray_In_Bound(ray, child->boundedBy, thread))
        return false;
    return child->All_Intersections(ray, stack, thread);
}

bool LightSource::Inside(const double point[3], SceneThreadData* thread) const
{
    const ObjectBase* child = LooksLike();
    return child != nullptr && child->Inside(point, thread);
}

void LightSource::Normal(double result[3], Intersection* hit, SceneThreadData* thread) const
{
    if (const ObjectBase* child = LooksLike())
        child->Normal(result, hit, thread);
}

void LightSource::UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const
{
    if (const ObjectBase* child = LooksLike())
        child->UVCoord(result, hit, thread);
}

void LightSource::Translate(const double vector[3], const Transform_Struct* transform)
{
    const Vector3d v(vector[0], vector[1], vector[2]);
    center += v;
    points_at += v;
    Translate_Object(LooksLike(), vector, transform);
    Translate_Object(projected_through, vector, transform);
}

void LightSource::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void LightSource::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void LightSource::Transform(const Transform_Struct* transform)
{
    if (transform == nullptr)
        return;
    MTransPoint(center, center, transform);
    MTransPoint(points_at, points_at, transform);
    MTransDirection(axis1, axis1, transform);
    MTransDirection(axis2, axis2, transform);
    MTransDirection(direction, direction, transform);
    const double length = direction.length();
    if (length > 1e-10)
        direction = direction / length;
    Transform_Object(LooksLike(), transform);
    Transform_Object(projected_through, transform);
}

void LightSource::Invert()
{
    if (children.empty())
        return;
    // A CSG looks_like object turns into its twin, which takes its place.
    ObjectBase*& child = children.front();
    if (child != nullptr && (child->Type & IS_CSG_OBJECT) != 0)
    {
        ObjectBase* twin = Invert_CSG_Object(child);
        child = twin;
    }
    else
        Invert_Object(child);
}

double cubic_spline(double low, double high, double x)
{
    // Written so that a NaN x lies below the step.
    if (!(x >= low))
        return 0.0;
    if (x >= high)
        return 1.0;
    const double t = (x - low) / (high - low);
    return t * t * (3.0 - 2.0 * t);
}

double Attenuate_Light(const LightSource* light, const Ray& ray, double distance)
{
    // Comparisons below are written so that NaN fails them: a light ray
    // that cannot be measured brings no light.
    if (std::isnan(distance))
        return 0.0;
    double attenuation = 1.0;
    switch (light->light_type)
    {
    case CylinderSource:
    {
        const Vector3d p = ray.Origin() - light->center;
        const double k = dot(p, light->direction);
        // Behind the cylinder's base plane.
        if (!(k > 0.0))
            return 0.0;
        const double len = (p - light->direction * k).length();
        if (!(len < light->falloff))
            return 0.0;
        const double base = 1.0 - len / light->falloff;
        attenuation = std::pow(base, light->tightness);
        if (light->radius > 0.0 && len > light->radius)
            attenuation *= cubic_spline(0.0, 1.0 - light->radius / light->falloff, base);
        break;
    }
    case SpotlightSource:
    {
        double c = dot(ray.Direction(), light->direction);
        // The light ray points towards the light, the spot axis away from it;
        // a caller without a distance keeps the sign.
        if (distance > 0.0)
            c = -c;
        if (!(c > 0.0))
            return 0.0;
        attenuation = std::pow(c, light->tightness);
        if (light->radius > 0.0 && c < light->radius)
            attenuation *= cubic_spline(light->falloff, light->radius, c);
        break;
    }
    default:
        break;
    }

    // Fading depends on the size of the distance only: a negative
    // fade_distance or distance would otherwise give a NaN or negative
    // factor, or divide by zero at the fade distance.
    const double fadeDistance = std::fabs(light->fade_distance);
    if (attenuation > 0.0 && light->fade_power > 0.0 && fadeDistance > 1e-10)
        attenuation *= 2.0 / (1.0 + std::pow(std::fabs(distance) / fadeDistance, light->fade_power));

    return std::isfinite(attenuation) ? attenuation : 0.0;
}

} // namespace qel
