// The parametric surface: the points (X(u, v), Y(u, v), Z(u, v)) for (u, v)
// in a rectangle, X, Y and Z being user functions of u and v, cut to a box or
// sphere container. A ray is met by splitting the (u, v) rectangle: each
// piece's coordinate ranges are bounded with a Lipschitz constant (the
// max_gradient), the ray is tested against those slabs, and the first piece
// small enough along the ray is the hit. The bounds of a fixed splitting tree
// may be computed once after parsing ("precompute"). The surface has no
// inside.
#ifndef QEL_BACKEND_SHAPE_PARAMETRIC_H
#define QEL_BACKEND_SHAPE_PARAMETRIC_H

#include <cstdint>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class FunctionVM;
struct FPUContext;
struct FunctionID;

// The precomputed bound tables, shared by an object and its copies.
struct PrecompParVal
{
    int refcount;
    // 1 .. kMaxPrecomputeDepth.
    int tree_depth;
    // 0x1 X, 0x2 Y, 0x4 Z: the coordinates that have tables.
    std::uint8_t flags;
    // Per coordinate, the bounds of each tree node (node 1 is the whole
    // rectangle, node k has children 2k and 2k + 1; index 0 unused), or null.
    double* low[3];
    double* high[3];
};

class Parametric : public ObjectBase
{
public:
    // Deepest precomputed tree: 2^20 nodes per table.
    static constexpr int kMaxPrecomputeDepth = 20;
    // Rectangles the split stack holds; a rectangle that would need more is
    // taken as a leaf.
    static constexpr int kMaxStack = 32;

    // The default box container (-1, -1, -1) .. (1, 1, 1), accuracy 0.001,
    // max_gradient 1, an identity transform of its own, no functions.
    Parametric();
    // Destroys objectTransform, releases the functions and the tables.
    ~Parametric() override;

    Parametric& operator=(const Parametric&) = delete;

    ObjectBase* Copy() override;
    // At most one hit: the nearest piece of the surface along the ray.
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // The surface has no inside.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The cross product of the u and v tangents (forward differences with
    // the step accuracy); (1, 0, 0) where they are parallel or undefined.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // The (u, v) that the hit was found at.
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;

    // Builds the bound tables of the coordinates named by flags (0x1 X, 0x2
    // Y, 0x4 Z) for a tree of the depth, evaluating in context. A depth
    // outside 1 .. kMaxPrecomputeDepth throws "Precompute: invalid depth".
    void Precompute_Parametric_Values(std::uint8_t flags, int depth, FPUContext* context);
    // Drops this object's share of the tables.
    void Destroy_PrecompParVal();
    // Another share of the tables (null when there are none).
    PrecompParVal* Copy_PrecompParVal();

    // Bounds of F - offset over the rectangle from its four corner values.
    static void Evaluate_Function_Interval_UV(FPUContext* context, unsigned int fn, double offset,
                                              const double lower[2], const double upper[2],
                                              double maxGradient, double& low, double& high);
    // The range a function with Lipschitz constant m can reach on a segment
    // of the length with end values a and b.
    static void Interval(double length, double a, double b, double m, double& low, double& high);

    // The scene's function table; not owned.
    FunctionVM* function_vm;
    // X, Y and Z; owned handles.
    FunctionID* functions[3];
    double umin, umax, vmin, vmax;
    double accuracy;
    double max_gradient;
    // 0 box, 1 sphere.
    int container_kind;
    // Box: lower then upper corner. Sphere: centre, then radius in [3].
    double container[6];
    PrecompParVal* precomputed;
    // 2^(depth - 1): the first tree node that is a leaf.
    int precomp_leaf_start;

protected:
    Parametric(const Parametric&) = default;

private:
    // Fills node k of the tables for the rectangle, and its subtree.
    void Precomp_Par_Int(int k, double u0, double v0, double u1, double v1, FPUContext* context);
    // The surface point at (u, v).
    Vector3d Evaluate(FPUContext* context, double u, double v) const;
};

} // namespace qel

#endif
