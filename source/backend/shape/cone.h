// The truncated cone and the cylinder, one class. The two end points and
// their radii are turned into objectTransform, which maps a fixed unit shape
// onto the placed one; every query works on that unit shape. The unit cone
// is x^2 + y^2 = z^2 for startZ <= z <= 1, the unit cylinder x^2 + y^2 = 1
// for 0 <= z <= 1; closed shapes add flat caps at both ends.
#ifndef QEL_BACKEND_SHAPE_CONE_H
#define QEL_BACKEND_SHAPE_CONE_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Cone : public ObjectBase
{
public:
    // One hit of the ray test: its depth along the world ray and the surface.
    struct CONE_INT
    {
        double depth;
        // One of the side codes below.
        int side;
    };

    // Side codes of a hit, carried in auxInt1.
    enum : int
    {
        BASE_HIT = 1, // the cap at z = startZ
        CAP_HIT = 2,  // the cap at z = 1
        SIDE_HIT = 3  // the lateral surface
    };

    // The most hits one ray can have: two lateral crossings and two caps.
    static constexpr int kMaxHits = 4;

    // The closed unit cone from radius 1 at end1 (0, 0, 1) down to its apex
    // at end2 (0, 0, 0), with an identity objectTransform.
    Cone();
    // Destroys objectTransform.
    ~Cone() override;

    Cone& operator=(const Cone&) = delete;

    // Makes a new cone a cylinder of radius 1 before its ends are read.
    void Cylinder();

    // Derive objectTransform, startZ and the box from the ends and radii.
    // Nearly equal radii make a cylinder, and a cone given with its wider end
    // second gets its ends swapped. A degenerate shape (coincident ends, a
    // radius of about zero, values that give no finite frame) throws and
    // leaves the shape unchanged.
    void Compute_Cone_Data();
    void Compute_Cylinder_Data();

    // Fills hits with at most kMaxHits hits, in the order they are found,
    // and returns their number. Counts the shape's test and success.
    int Intersect(const Ray& ray, CONE_INT* hits, SceneThreadData* thread) const;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Solid inside for open and closed shapes alike; a point on the surface
    // is inside an open shape and outside a closed one.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform onto objectTransform.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    void Compute_BBox() override;

    // The end points as given (end1 the wider end once a cone is derived).
    Vector3d end1;
    Vector3d end2;
    // The radii at end1 and end2.
    double radius1;
    double radius2;
    // Object-space z of the lower cap: 0 for a cylinder.
    double startZ;

protected:
    Cone(const Cone&) = default;
};

} // namespace qel

#endif
