// The bicubic patch: a Bezier surface over a 4 x 4 grid of control points,
// S(u, v) = sum B_i(u) B_j(v) P[i][j], the first index along u. A ray meets
// a piecewise-flat copy of it: the patch is halved (de Casteljau at the
// midpoint) until it is flat enough or the step limits are reached, pieces
// whose bounding sphere the ray misses are dropped, and each final piece is
// the two triangles through its corners. A hit's normal and (u, v) are the
// surface's at the triangle's corners, blended by the hit's weights. Type 0
// halves anew for every ray; type 1 builds a tree of spheres once. The patch
// has no inside and no transform: transformations move the control points.
#ifndef QEL_BACKEND_SHAPE_BICUBICPATCH_H
#define QEL_BACKEND_SHAPE_BICUBICPATCH_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// The flat piece of a leaf: its parameter rectangle (single precision) and
// its corners at (U0, V0), (U0, V1), (U1, V1) and (U1, V0).
struct Bezier_Leaf_Block
{
    float uv_box[4];
    double corners[4][3];
};

// One node of the subdivision tree: the sphere around its piece, and either
// up to four children (interior) or its leaf block.
struct Bezier_Node_Struct
{
    int node_type;
    double centre[3];
    double radius_squared;
    int count;
    void* data;
};

class BicubicPatch : public ObjectBase
{
public:
    typedef double ControlPoints[4][4][3];

    static constexpr int kInteriorNode = 0;
    static constexpr int kLeafNode = 1;

    // Type -1, no steps, zero control points, the unbounded box.
    BicubicPatch();
    ~BicubicPatch() override;

    BicubicPatch& operator=(const BicubicPatch&) = delete;

    // For type 1, replaces the tree by one built from the control points.
    void Precompute_Patch_Values();

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Always false: a patch has no inside.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normal stored with the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // The surface coordinates stored with the hit.
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    // Each moves the control points, rebuilds the tree and the box.
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    // Nothing to turn inside out.
    void Invert() override;
    // The box of the control points, which holds the surface.
    void Compute_BBox() override;

    // Surface point and unit normal of the patch points at (u, v); a normal
    // that vanishes is (1, 0, 0).
    static void bezier_value(const ControlPoints& points, double u, double v, double point[3],
                             double normal[3]);
    // The largest distance of a control point from the plane of the
    // corners, or -1 when the corners give no plane.
    static double determine_subpatch_flatness(const ControlPoints& points);
    // Halves along u (first index) and along v (second index).
    static void bezier_split_left_right(const ControlPoints& points, ControlPoints& first,
                                        ControlPoints& second);
    static void bezier_split_up_down(const ControlPoints& points, ControlPoints& first,
                                     ControlPoints& second);
    static void bezier_bounding_sphere(const ControlPoints& points, double centre[3], double* radius_squared);
    static bool spherical_bounds_check(const Ray& ray, const double centre[3], double radius_squared);
    static void Compute_Texture_UV(const double uv[2], const double uv_corners[4][2], double result[2]);

    Bezier_Node_Struct* bezier_tree_builder(const ControlPoints& points, double U0, double U1, double V0,
                                            double V1, int depth);
    static void bezier_tree_deleter(Bezier_Node_Struct* node);

    int bezier_subdivider(const Ray& ray, const ControlPoints& points, double U0, double U1, double V0,
                          double V1, int depth, IntersectionStack& stack, SceneThreadData* thread);
    int bezier_tree_walker(const Ray& ray, const Bezier_Node_Struct* node, IntersectionStack& stack,
                           SceneThreadData* thread);
    int bezier_subpatch_intersect(const Ray& ray, const double corners[4][3], double U0, double U1, double V0,
                                  double V1, IntersectionStack& stack, SceneThreadData* thread);
    // The ray test of one triangle with corner parameters uu and vv.
    bool intersect_subpatch(const Ray& ray, const double triangle[3][3], const double uu[3],
                            const double vv[3], double* depth, double point[3], double normal[3], double* u,
                            double* v) const;

    bool flat_enough(const ControlPoints& points) const;

    int patch_type;
    int u_steps;
    int v_steps;
    ControlPoints control_points;
    double uv_corners[4][2];
    double flatness;
    double accuracy;
    Bezier_Node_Struct* tree;

protected:
    // Every field but the tree, which the copy builds for itself.
    BicubicPatch(const BicubicPatch& other);
};

} // namespace qel

#endif
