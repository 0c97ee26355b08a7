// The superellipsoid: the points where
// (|x|^(2/e) + |y|^(2/e))^(e/n) + |z|^(2/n) = 1 inside the cube -1..1 before
// its transform, for two positive exponents e and n. It spans the sphere
// (e = n = 1), the cube (both small), the cylinder (small n) and an
// octahedron-like star (both near 2). There is no closed-form ray test: the
// ray is cut at the cube's walls and at the nine symmetry planes into short
// pieces, and each piece is searched for a root of the implicit function with
// a bounded secant walk and a bracketing refinement.
#ifndef QEL_BACKEND_SHAPE_SUPERELLIPSOID_H
#define QEL_BACKEND_SHAPE_SUPERELLIPSOID_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Superellipsoid : public ObjectBase
{
public:
    // The unit sphere (all exponents 2) with an identity transform.
    Superellipsoid();
    // Destroys objectTransform.
    ~Superellipsoid() override;

    Superellipsoid& operator=(const Superellipsoid&) = delete;

    // Sets power to (2/e, e/n, 2/n) from the scene's two exponents. False,
    // with power unchanged, unless both are positive and every resulting
    // exponent is finite.
    bool Set_Exponents(double e, double n);

    ObjectBase* Copy() override;
    // Counts a test, and a success when Intersect pushed a hit.
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // F < 1e-10 in object space; FLAG_INVERTED reverses the answer.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The direction of the gradient of F at the hit, in world space.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    // The cube -1.0001..1.0001 carried through objectTransform.
    void Compute_BBox() override;

    // The ray test: pushes its hits itself. A standalone object stops at its
    // first accepted hit; one with OBJ_CHILD reports every hit.
    bool Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread);

    // The parameter interval of the line origin + t direction inside the cube
    // -1.01..1.01 on every axis; false when it misses or lies behind.
    static bool intersect_box(const Vector3d& origin, const Vector3d& direction, double* tmin, double* tmax);
    // Appends the crossings with the symmetry planes within tmin..tmax (with a
    // relative tolerance of 1e-10) to the first count entries of distances,
    // which must have room for nine more, sorts them all ascending and returns
    // the new count.
    int find_ray_plane_points(const Vector3d& origin, const Vector3d& direction, int count, double* distances,
                              double tmin, double tmax) const;
    // F: 0 on the surface, negative inside, positive outside (object space).
    double evaluate_superellipsoid(const Vector3d& point) const;
    // (a^p + b^p)^(1/p) for a, b >= 0, computed from the larger of the two.
    static double evaluate_g(double a, double b, double p);
    // base^exponent, by repeated multiplication for whole exponents 0 to 6.
    static double power_of(double base, double exponent);
    // The secant walk from t0 (point0, value0) toward t1 over a piece whose
    // ends have no sign change; on success the hit's object-space distance
    // and point. point0 is overwritten when a bracketed root is refined.
    bool check_hit2(const Vector3d& origin, const Vector3d& direction, double t0, Vector3d& point0,
                    double value0, double t1, double* depth, Vector3d& point) const;
    // Refines a root of F between A and B, whose values have opposite signs,
    // in at most 20 iterations.
    void solve_hit1(double valueA, const Vector3d& pointA, double valueB, const Vector3d& pointB,
                    Vector3d& point) const;
    // Pushes the hit at the world-ray depth unless the depth lies outside
    // (1e-4, 1e7) or a clipping object leaves the point out.
    bool insert_hit(const Ray& ray, double depth, IntersectionStack& stack, SceneThreadData* thread);
    // Ascending order of two doubles: -1, 0 or 1.
    static int compdists(double a, double b);

    // The symmetry planes as (normal x, y, z, offset): x + y, x - y, x + z,
    // x - z, y + z, y - z, x, y, z, each equal to 0.
    static constexpr double planes[9][4] = {{1, 1, 0, 0},  {1, -1, 0, 0}, {1, 0, 1, 0},
                                            {1, 0, -1, 0}, {0, 1, 1, 0},  {0, 1, -1, 0},
                                            {1, 0, 0, 0},  {0, 1, 0, 0},  {0, 0, 1, 0}};

    // 2/e combines x and y; e/n is kept and copied but read by no
    // computation; 2/n combines the x-y term with z.
    Vector3d power;

protected:
    Superellipsoid(const Superellipsoid&) = default;
};

} // namespace qel

#endif
