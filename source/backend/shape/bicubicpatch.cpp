/*
 * Intersects rays with a bicubic Bezier patch by halving it until a piece is flat enough or the
 * step limits are reached, and treating each final piece as two triangles. Patch type 1 does the
 * halving ahead of time and keeps a tree of bounding spheres that each ray walks; type 0 repeats
 * it for each ray. Both take their pieces from Subdivide. The tree holds absolute positions, so
 * Precompute_Patch_Values must run after the control points are set, and the transforms run it
 * again. Hits carry their normal and texture coordinates, which Normal and UVCoord merely hand
 * back.
 */
#include "backend/shape/bicubicpatch.h"

#include <cmath>
#include <cstring>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Degeneracy tests compare squared cross products with this times the
// product of the squared edge lengths, so they do not depend on scale.
constexpr double kDegenerate = 1e-10;
// Corners closer than this are the same point for the flatness plane.
constexpr double kSamePoint = 1e-10;
// Slack of the sphere test, and the smallest accepted depth.
constexpr double kSphereSlack = 1e-10;
// Hits nearer than this are dropped, among them those at the ray's own starting point.
constexpr double kMinDepth = 1e-5;
constexpr double kParallel = 1e-10;
constexpr double kBig = 2e10;

inline void Sub(double r[3], const double a[3], const double b[3])
{
    r[0] = a[0] - b[0];
    r[1] = a[1] - b[1];
    r[2] = a[2] - b[2];
}

inline double Dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// r must not be a or b, since later components still read what earlier ones would have
// overwritten.
inline void Cross(double r[3], const double a[3], const double b[3])
{
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}

inline double Distance(const double a[3], const double b[3])
{
    double d[3];
    Sub(d, a, b);
    return std::sqrt(Dot(d, d));
}

// De Casteljau halving of one line of four points at t = 1/2.
inline void SplitLine(const double* p0, const double* p1, const double* p2, const double* p3, double* a0,
                      double* a1, double* a2, double* a3, double* b0, double* b1, double* b2, double* b3)
{
    for (int k = 0; k < 3; ++k)
    {
        // The points 0, 2, 6, 8 give mid = 4 and the halves 0, 1, 2.5, 4 and 4, 5.5, 7, 8. Both
        // halves receive the same mid, so they join without a gap.
        const double mid = (p0[k] + 3.0 * p1[k] + 3.0 * p2[k] + p3[k]) * 0.125;
        const double q1 = (p0[k] + p1[k]) * 0.5;
        const double q2 = (p0[k] + 2.0 * p1[k] + p2[k]) * 0.25;
        const double r1 = (p1[k] + 2.0 * p2[k] + p3[k]) * 0.25;
        const double r2 = (p2[k] + p3[k]) * 0.5;
        // With the end points saved too, all inputs are read before the first store, so an output
        // point may be the same storage as an input point.
        const double s0 = p0[k], s3 = p3[k];
        a0[k] = s0;
        a1[k] = q1;
        a2[k] = q2;
        a3[k] = mid;
        b0[k] = mid;
        b1[k] = r1;
        b2[k] = r2;
        b3[k] = s3;
    }
}

// Bernstein weights of degree 3 and their derivatives at t.
inline void Bernstein(double t, double b[4], double d[4])
{
    // The weights sum to 1 and the derivatives to 0. At t = 0 they are 1, 0, 0, 0 and -3, 3, 0, 0,
    // so the curve starts at its first point and heads for the second.
    const double s = 1.0 - t;
    b[0] = s * s * s;
    b[1] = 3.0 * t * s * s;
    b[2] = 3.0 * t * t * s;
    b[3] = t * t * t;
    d[0] = -3.0 * s * s;
    d[1] = 3.0 * s * s - 6.0 * t * s;
    d[2] = 6.0 * t * s - 3.0 * t * t;
    d[3] = 3.0 * t * t;
}

// The corners [0][0], [0][3], [3][3], [3][0] of a sub-patch.
inline void Corners(const BicubicPatch::ControlPoints& p, double c[4][3])
{
    // This order runs round the edge of the piece and stands for the parameters (U0, V0), (U0,
    // V1), (U1, V1), (U1, V0). bezier_subpatch_intersect pairs corners and parameters by it.
    std::memcpy(c[0], p[0][0], sizeof(c[0]));
    std::memcpy(c[1], p[0][3], sizeof(c[1]));
    std::memcpy(c[2], p[3][3], sizeof(c[2]));
    std::memcpy(c[3], p[3][0], sizeof(c[3]));
}

} // namespace

// The type -1 makes All_Intersections throw until a real type is set. The default uv_corners form
// the unit square, for which Compute_Texture_UV returns its input unchanged.
BicubicPatch::BicubicPatch()
    : ObjectBase(OBJ_PATCH), patch_type(-1), u_steps(0),
      v_steps(0), control_points{}, uv_corners{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}}, flatness(0.0),
      accuracy(0.01), tree(nullptr)
{
    Flags = 0;
    Make_Unbounded_BBox(bbox);
}

// The patch owns its tree. The deleter reads the node at once, hence the test for null.
BicubicPatch::~BicubicPatch()
{
    if (tree != nullptr)
        bezier_tree_deleter(tree);
}

// Rebuilds the tree of a type 1 patch from the present control points; other types need none, as
// they subdivide for each ray.
void BicubicPatch::Precompute_Patch_Values()
{
    if (patch_type != 1)
        return;
    if (tree != nullptr)
        bezier_tree_deleter(tree);
    // Cleared before the build: if the builder throws, the destructor must not find the tree that
    // was just freed.
    tree = nullptr;
    tree = bezier_tree_builder(control_points, 0.0, 1.0, 0.0, 1.0, 0);
}

// Copies the shape but leaves the tree null, since two patches sharing one would both free it. A
// type 1 copy reports no hits until Precompute_Patch_Values has run, which Copy takes care of.
BicubicPatch::BicubicPatch(const BicubicPatch& other)
    : ObjectBase(other), patch_type(other.patch_type), u_steps(other.u_steps), v_steps(other.v_steps),
      flatness(other.flatness), accuracy(other.accuracy), tree(nullptr)
{
    std::memcpy(control_points, other.control_points, sizeof(control_points));
    std::memcpy(uv_corners, other.uv_corners, sizeof(uv_corners));
}

ObjectBase* BicubicPatch::Copy()
{
    // The common object fields (the blink range among them) travel as with
    // every other shape; the copy builds a tree of its own.
    auto* copy = new BicubicPatch(*this);
    // Building the tree allocates memory and may throw; the new object has no other owner yet, so
    // it is deleted here.
    try
    {
        copy->Precompute_Patch_Values();
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

// Sums the sixteen control points with products of the weights in u (first index) and v (second
// index). The same loop gathers the two tangents, whose normalised cross product is the normal.
void BicubicPatch::bezier_value(const ControlPoints& points, double u, double v, double point[3],
                                double normal[3])
{
    double bu[4], du[4], bv[4], dv[4];
    Bernstein(u, bu, du);
    Bernstein(v, bv, dv);
    double tu[3] = {0.0, 0.0, 0.0}, tv[3] = {0.0, 0.0, 0.0};
    point[0] = point[1] = point[2] = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
            {
                const double p = points[i][j][k];
                point[k] += bu[i] * bv[j] * p;
                tu[k] += du[i] * bv[j] * p;
                tv[k] += bu[i] * dv[j] * p;
            }
    double n[3];
    Cross(n, tu, tv);
    const double nn = Dot(n, n);
    // The squared cross product equals the product of the squared lengths times the squared sine
    // of the angle, so the tangents must differ in direction by a sine above 1e-5. A zero tangent
    // fails as well, because the comparison is strict.
    if (nn > kDegenerate * Dot(tu, tu) * Dot(tv, tv))
    {
        const double len = std::sqrt(nn);
        normal[0] = n[0] / len;
        normal[1] = n[1] / len;
        normal[2] = n[2] / len;
    }
    else
    {
        // Where an edge has collapsed to a point there may be no normal; a fixed unit vector
        // avoids a division by zero.
        normal[0] = 1.0;
        normal[1] = 0.0;
        normal[2] = 0.0;
    }
}

// Measures the largest distance of the sixteen control points from the plane through three
// corners. The result -1 means that the corners span no plane, which flat_enough treats as not
// flat.
double BicubicPatch::determine_subpatch_flatness(const ControlPoints& points)
{
    const double* c00 = points[0][0];
    const double* c30 = points[3][0];
    const double* b = points[0][3];
    // A piece whose edge from [0][0] to [0][3] has shrunk to a point is in effect a triangle; the
    // corner [3][3] then takes the place of the lost one.
    if (Distance(c00, b) < kSamePoint)
    {
        b = points[3][3];
        if (Distance(c00, b) < kSamePoint)
            return -1.0;
    }
    if (Distance(b, c30) < kSamePoint)
        return -1.0;
    double v1[3], v2[3], n[3];
    Sub(v1, c00, b);
    Sub(v2, c30, b);
    Cross(n, v1, v2);
    const double nn = Dot(n, n);
    // Corners on one line leave the plane undetermined. Using <= also catches an edge of length
    // zero, where both sides are 0.
    if (nn <= kDegenerate * Dot(v1, v1) * Dot(v2, v2))
        return -1.0;
    const double len = std::sqrt(nn);
    n[0] /= len;
    n[1] /= len;
    n[2] /= len;
    double largest = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            double d[3];
            Sub(d, points[i][j], c00);
            const double dist = std::fabs(Dot(n, d));
            if (dist > largest)
                largest = dist;
        }
    return largest;
}

// The lower bound keeps the -1 of an undetermined plane from passing as very flat. As the upper
// comparison is strict, a flatness of 0 accepts no piece, and subdivision runs to the step limits.
bool BicubicPatch::flat_enough(const ControlPoints& points) const
{
    const double f = determine_subpatch_flatness(points);
    return f >= 0.0 && f < flatness;
}

// Halves the patch in u, the first index: each of the four columns is split on its own, and a[3]
// equals b[0] along the common edge.
void BicubicPatch::bezier_split_left_right(const ControlPoints& p, ControlPoints& a, ControlPoints& b)
{
    for (int j = 0; j < 4; ++j)
        SplitLine(p[0][j], p[1][j], p[2][j], p[3][j], a[0][j], a[1][j], a[2][j], a[3][j], b[0][j], b[1][j],
                  b[2][j], b[3][j]);
}

// Halves the patch in v, the second index, so a[i][3] equals b[i][0].
void BicubicPatch::bezier_split_up_down(const ControlPoints& p, ControlPoints& a, ControlPoints& b)
{
    for (int i = 0; i < 4; ++i)
        SplitLine(p[i][0], p[i][1], p[i][2], p[i][3], a[i][0], a[i][1], a[i][2], a[i][3], b[i][0], b[i][1],
                  b[i][2], b[i][3]);
}

// The surface lies in the convex hull of its control points, so a sphere round all sixteen
// encloses it. The centre is their mean (0.0625 is 1/16), which is quick to find but need not give
// the smallest sphere.
void BicubicPatch::bezier_bounding_sphere(const ControlPoints& points, double centre[3],
                                          double* radius_squared)
{
    double c[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                c[k] += points[i][j][k];
    for (int k = 0; k < 3; ++k)
        centre[k] = c[k] * 0.0625;
    double r2 = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            double d[3];
            Sub(d, points[i][j], centre);
            const double dd = Dot(d, d);
            if (dd > r2)
                r2 = dd;
        }
    *radius_squared = r2;
}

// Compares the squared distance between the ray's line and the centre with the squared radius. The
// direction must have unit length, since t is taken as a length: a centre at (3, 4, 0) from the
// origin and the direction (1, 0, 0) give 25 - 9 = 16.
bool BicubicPatch::spherical_bounds_check(const Ray& ray, const double centre[3], double radius_squared)
{
    double v[3];
    Sub(v, centre, ray.origin.data());
    const double vv = Dot(v, v);
    // An origin inside the sphere can meet the piece in whatever direction the ray goes.
    if (vv < radius_squared)
        return true;
    const double t = Dot(v, ray.direction.data());
    if (t * t <= 0.0)
        return false;
    // The sign of t plays no part, so a sphere behind the origin may pass; the depth test in
    // intersect_subpatch drops triangles there.
    return !(vv - t * t > radius_squared + kSphereSlack);
}

// Bilinear blend of the four corners: uv[0] runs from c[0] to c[1] and from c[3] to c[2], uv[1]
// between these two results. The corners (0, 0), (2, 0), (2, 4), (0, 4) turn (0.5, 0.5) into (1,
// 2).
void BicubicPatch::Compute_Texture_UV(const double uv[2], const double c[4][2], double result[2])
{
    for (int k = 0; k < 2; ++k)
    {
        const double a = c[0][k] + uv[0] * (c[1][k] - c[0][k]);
        const double b = c[3][k] + uv[0] * (c[2][k] - c[3][k]);
        result[k] = a + uv[1] * (b - a);
    }
}

// The subdivision rule shared by the tree builder and the per-ray search:
// the number of children (0 for a final piece) and the children themselves.
namespace
{

// Each row of boxes holds the U0, U1, V0, V1 of the child with the same index; both outputs stay
// unset when 0 is returned. Each direction is halved while depth is below its step count: u_steps
// 3 and v_steps 1 give 4, then 2, then 2 children, at most 16 pieces.
int Subdivide(const BicubicPatch& patch, const BicubicPatch::ControlPoints& points, double U0, double U1,
              double V0, double V1, int depth, BicubicPatch::ControlPoints children[4], double boxes[4][4])
{
    if (patch.flat_enough(points))
        return 0;
    const double Um = (U0 + U1) * 0.5, Vm = (V0 + V1) * 0.5;
    if (depth < patch.u_steps)
    {
        if (depth < patch.v_steps)
        {
            BicubicPatch::ControlPoints a, b;
            BicubicPatch::bezier_split_left_right(points, a, b);
            // Splitting first in u and then in v sets the order of the children, which the rows of
            // r must follow.
            BicubicPatch::bezier_split_up_down(a, children[0], children[1]);
            BicubicPatch::bezier_split_up_down(b, children[2], children[3]);
            const double r[4][4] = {{U0, Um, V0, Vm}, {U0, Um, Vm, V1}, {Um, U1, V0, Vm}, {Um, U1, Vm, V1}};
            std::memcpy(boxes, r, sizeof(r));
            return 4;
        }
        BicubicPatch::bezier_split_left_right(points, children[0], children[1]);
        const double r[2][4] = {{U0, Um, V0, V1}, {Um, U1, V0, V1}};
        std::memcpy(boxes, r, sizeof(r));
        return 2;
    }
    if (depth < patch.v_steps)
    {
        BicubicPatch::bezier_split_up_down(points, children[0], children[1]);
        const double r[2][4] = {{U0, U1, V0, Vm}, {U0, U1, Vm, V1}};
        std::memcpy(boxes, r, sizeof(r));
        return 2;
    }
    // Both step limits are reached, so the piece is final however curved it still is.
    return 0;
}

} // namespace

// Builds the node for one piece and, through recursion, all nodes below it. The caller owns the
// result; if an allocation throws, the part built so far is freed first.
Bezier_Node_Struct* BicubicPatch::bezier_tree_builder(const ControlPoints& points, double U0, double U1,
                                                      double V0, double V1, int depth)
{
    auto* node = static_cast<Bezier_Node_Struct*>(QEL_MALLOC(sizeof(Bezier_Node_Struct), "bezier node"));
    // The node starts as a leaf without data, a state that bezier_tree_deleter accepts if the next
    // allocation fails.
    node->node_type = kLeafNode;
    node->count = 0;
    node->data = nullptr;
    bezier_bounding_sphere(points, node->centre, &node->radius_squared);

    ControlPoints children[4];
    double boxes[4][4];
    const int count = Subdivide(*this, points, U0, U1, V0, V1, depth, children, boxes);
    try
    {
        if (count == 0)
        {
            auto* leaf =
                static_cast<Bezier_Leaf_Block*>(QEL_MALLOC(sizeof(Bezier_Leaf_Block), "bezier vertices"));
            // The limits are multiples of a power of 1/2 between 0 and 1, so a float holds them
            // exactly down to 24 halvings.
            leaf->uv_box[0] = static_cast<float>(U0);
            leaf->uv_box[1] = static_cast<float>(U1);
            leaf->uv_box[2] = static_cast<float>(V0);
            leaf->uv_box[3] = static_cast<float>(V1);
            Corners(points, leaf->corners);
            node->data = leaf;
            return node;
        }
        // There is room for four children even when the piece is halved in one direction only;
        // count tells how many entries are valid.
        auto** block =
            static_cast<Bezier_Node_Struct**>(QEL_MALLOC(4 * sizeof(Bezier_Node_Struct*), "bezier children"));
        node->node_type = kInteriorNode;
        node->count = 0;
        node->data = block;
        for (int i = 0; i < count; ++i)
        {
            block[i] = bezier_tree_builder(children[i], boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3],
                                           depth + 1);
            // Raised only after a child is complete, so that a failure in the next one makes the
            // deleter visit finished children and no unset pointers.
            node->count = i + 1;
        }
    }
    catch (...)
    {
        bezier_tree_deleter(node);
        throw;
    }
    return node;
}

// Frees the children before the block that points to them, and the node last. The node itself must
// not be null.
void BicubicPatch::bezier_tree_deleter(Bezier_Node_Struct* node)
{
    if (node->node_type == kInteriorNode)
    {
        auto** block = static_cast<Bezier_Node_Struct**>(node->data);
        if (block != nullptr)
        {
            for (int i = 0; i < node->count; ++i)
                bezier_tree_deleter(block[i]);
            QEL_FREE(block);
        }
    }
    else if (node->data != nullptr)
        QEL_FREE(node->data);
    QEL_FREE(node);
}

// Finds the hit with one flat triangle, then takes the normal from the curved patch. uu and vv are
// the corners' parameters in the whole patch, not in the piece. The outputs are written only when
// the result is true.
bool BicubicPatch::intersect_subpatch(const Ray& ray, const double tri[3][3], const double uu[3],
                                      const double vv[3], double* depth, double point[3], double normal[3],
                                      double* u, double* v) const
{
    double e0[3], e1[3], f[3];
    Sub(e0, tri[1], tri[0]);
    Sub(e1, tri[2], tri[0]);
    Cross(f, e0, e1);
    const double ff = Dot(f, f);
    // A piece with two corners in one point yields a triangle without area; it is left out, and
    // the other triangle of the piece can still be hit.
    if (ff <= kDegenerate * Dot(e0, e0) * Dot(e1, e1))
        return false;
    const double flen = std::sqrt(ff);
    f[0] /= flen;
    f[1] /= flen;
    f[2] /= flen;

    // The unit normal as third row makes the matrix invertible even though a triangle has only two
    // edge vectors.
    MATRIX3 m = {{e0[0], e0[1], e0[2]}, {e1[0], e1[1], e1[2]}, {f[0], f[1], f[2]}};
    MATRIX3 g;
    if (MInvers3(m, g) == 0)
        return false;

    const double* D = ray.direction.data();
    const double* O = ray.origin.data();
    const double d = Dot(D, g[2]);
    if (std::fabs(d) < kParallel)
        return false;
    double to[3];
    Sub(to, tri[0], O);
    const double t = Dot(to, g[2]) / d;
    // Written as a negation so that a NaN depth is rejected too.
    if (!(t >= kMinDepth))
        return false;

    double p[3], q[3];
    for (int k = 0; k < 3; ++k)
        p[k] = O[k] + t * D[k];
    Sub(q, p, tri[0]);
    const double w1 = Dot(g[0], q);
    const double w2 = Dot(g[1], q);
    // Points on the edges count as inside, so no gap opens along the diagonal; a ray exactly
    // through it may be reported by both triangles.
    if (w1 < 0.0 || w2 < 0.0 || w1 + w2 > 1.0)
        return false;
    // The weights of the three corners sum to 1. With w1 = 0.25 and w2 = 0.5, w0 is 0.25; uu = 0,
    // 0, 1 and vv = 0, 1, 1 then give u = 0.5 and v = 0.75.
    const double w0 = 1.0 - w1 - w2;

    double n[3] = {0.0, 0.0, 0.0};
    const double w[3] = {w0, w1, w2};
    for (int c = 0; c < 3; ++c)
    {
        double sp[3], sn[3];
        // Evaluates the full patch at the corner, so neighbouring pieces get the same normal at a
        // shared corner and the shading runs smoothly across them.
        bezier_value(control_points, uu[c], vv[c], sp, sn);
        for (int k = 0; k < 3; ++k)
            n[k] += w[c] * sn[k];
    }
    const double nn = Dot(n, n);
    // Unit normals that point in opposite directions may cancel in the blend; the fixed vector
    // below then stands in.
    if (nn > kDegenerate)
    {
        const double len = std::sqrt(nn);
        normal[0] = n[0] / len;
        normal[1] = n[1] / len;
        normal[2] = n[2] / len;
    }
    else
    {
        normal[0] = 1.0;
        normal[1] = 0.0;
        normal[2] = 0.0;
    }
    *u = w0 * uu[0] + w1 * uu[1] + w2 * uu[2];
    *v = w0 * vv[0] + w1 * vv[1] + w2 * vv[2];
    *depth = t;
    point[0] = p[0];
    point[1] = p[1];
    point[2] = p[2];
    return true;
}

// Splits the piece along the diagonal from c[0] to c[2] and tests both triangles, so it adds up to
// two hits. Returns the number pushed, after clipping.
int BicubicPatch::bezier_subpatch_intersect(const Ray& ray, const double c[4][3], double U0, double U1,
                                            double V0, double V1, IntersectionStack& stack,
                                            SceneThreadData* thread)
{
    const double t1[3][3] = {
        {c[0][0], c[0][1], c[0][2]}, {c[1][0], c[1][1], c[1][2]}, {c[2][0], c[2][1], c[2][2]}};
    const double t2[3][3] = {
        {c[0][0], c[0][1], c[0][2]}, {c[2][0], c[2][1], c[2][2]}, {c[3][0], c[3][1], c[3][2]}};
    // These follow the corner order of each triangle: 0, 1, 2 for the first and 0, 2, 3 for the
    // second.
    const double uu1[3] = {U0, U0, U1}, vv1[3] = {V0, V1, V1};
    const double uu2[3] = {U0, U1, U1}, vv2[3] = {V0, V1, V0};
    const double(*tris[2])[3] = {t1, t2};
    const double* uus[2] = {uu1, uu2};
    const double* vvs[2] = {vv1, vv2};

    int pushed = 0;
    for (int k = 0; k < 2; ++k)
    {
        double depth, point[3], normal[3], u, v;
        if (!intersect_subpatch(ray, tris[k], uus[k], vvs[k], &depth, point, normal, &u, &v))
            continue;
        const Vector3d p(point[0], point[1], point[2]);
        // Clipping applies as for every other shape.
        if (!clippedBy.empty() && !Point_In_Clip(p.data(), clippedBy, thread))
            continue;
        const double param[2] = {u, v};
        double uv[2];
        // Turns patch parameters into texture coordinates now, because the hit keeps only the
        // mapped pair.
        Compute_Texture_UV(param, uv_corners, uv);
        Intersection hit(depth, p, Vector3d(normal[0], normal[1], normal[2]), this);
        hit.uv = Vector2d(uv[0], uv[1]);
        stack.push(hit);
        ++pushed;
    }
    return pushed;
}

// Does for one ray what the tree builder and walker do together, storing nothing between rays. A
// piece whose sphere is missed is dropped with all its children before any splitting is done.
int BicubicPatch::bezier_subdivider(const Ray& ray, const ControlPoints& points, double U0, double U1,
                                    double V0, double V1, int depth, IntersectionStack& stack,
                                    SceneThreadData* thread)
{
    double centre[3], r2;
    bezier_bounding_sphere(points, centre, &r2);
    if (!spherical_bounds_check(ray, centre, r2))
        return 0;

    ControlPoints children[4];
    double boxes[4][4];
    const int count = Subdivide(*this, points, U0, U1, V0, V1, depth, children, boxes);
    if (count == 0)
    {
        double c[4][3];
        Corners(points, c);
        return bezier_subpatch_intersect(ray, c, U0, U1, V0, V1, stack, thread);
    }
    int pushed = 0;
    for (int i = 0; i < count; ++i)
        pushed += bezier_subdivider(ray, children[i], boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3],
                                    depth + 1, stack, thread);
    return pushed;
}

// Descends only into nodes whose sphere the ray may meet. Hits are pushed in the order of the
// children, not by depth.
int BicubicPatch::bezier_tree_walker(const Ray& ray, const Bezier_Node_Struct* node, IntersectionStack& stack,
                                     SceneThreadData* thread)
{
    if (!spherical_bounds_check(ray, node->centre, node->radius_squared))
        return 0;
    if (node->node_type == kLeafNode)
    {
        const auto* leaf = static_cast<const Bezier_Leaf_Block*>(node->data);
        return bezier_subpatch_intersect(ray, leaf->corners, leaf->uv_box[0], leaf->uv_box[1],
                                         leaf->uv_box[2], leaf->uv_box[3], stack, thread);
    }
    if (node->node_type != kInteriorNode)
        throw qel_base::Exception("bezier_tree_walker", __FILE__, __LINE__,
                                  "Bad Node type in bezier_tree_walker().");
    const auto* const* block = static_cast<Bezier_Node_Struct* const*>(node->data);
    int pushed = 0;
    for (int i = 0; i < node->count; ++i)
        pushed += bezier_tree_walker(ray, block[i], stack, thread);
    return pushed;
}

// Chooses the search by patch type and reports whether at least one hit was pushed. A type 1 patch
// without a tree yields none; any type but 0 and 1 raises an exception. The thread must not be
// null, as its statistics are used at once.
bool BicubicPatch::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Bicubic_Patch_Tests];

    int found;
    if (patch_type == 1)
        found = tree != nullptr ? bezier_tree_walker(ray, tree, stack, thread) : 0;
    else if (patch_type == 0)
        found = bezier_subdivider(ray, control_points, 0.0, 1.0, 0.0, 1.0, 0, stack, thread);
    else
        throw qel_base::Exception("All_Intersections", __FILE__, __LINE__,
                                  "Bad patch type in All_Bicubic_Patch_Intersections.");

    if (found > 0)
    {
        // Counted once for each successful ray, however many hits it has.
        ++stats[Bicubic_Patch_Tests_Succeeded];
        return true;
    }
    return false;
}

// The patch is an open surface without a volume, so no point is inside.
bool BicubicPatch::Inside(const double[3], SceneThreadData*) const
{
    return false;
}

// The normal depends on the triangle weights, which are known only during the intersection; hence
// it was stored in the hit.
void BicubicPatch::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->normal[0];
    result[1] = hit->normal[1];
    result[2] = hit->normal[2];
}

void BicubicPatch::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->uv[0];
    result[1] = hit->uv[1];
}

// Moving the control points moves the whole surface by the same amount. The tree and the box hold
// absolute positions and must both be renewed afterwards.
void BicubicPatch::Translate(const double vector[3], const Transform_Struct*)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                control_points[i][j][k] += vector[k];
    Precompute_Patch_Values();
    Compute_BBox();
}

// The angles are ignored; the matrix already contains the rotation.
void BicubicPatch::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

// flatness is not scaled along, so the rebuilt tree may have other pieces: with flatness 0.1, a
// piece that deviates by 0.05 is final, but after scaling by 10 it deviates by 0.5 and is split if
// the steps allow.
void BicubicPatch::Scale(const double factors[3], const Transform_Struct*)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                control_points[i][j][k] *= factors[k];
    Precompute_Patch_Values();
    Compute_BBox();
}

void BicubicPatch::Transform(const Transform_Struct* transform)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            // The result goes through a local array, so the point is not overwritten while it may
            // still be read.
            double p[3];
            MTransPoint(p, control_points[i][j], transform);
            std::memcpy(control_points[i][j], p, sizeof(p));
        }
    Precompute_Patch_Values();
    Compute_BBox();
}

// With no inside there is nothing to exchange, so inversion has no effect.
void BicubicPatch::Invert() {}

// Bounds the control points instead of the surface; their hull contains it, so the box may be
// larger than needed but cuts nothing off.
void BicubicPatch::Compute_BBox()
{
    double lo[3] = {kBig, kBig, kBig}, hi[3] = {-kBig, -kBig, -kBig};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
            {
                const double c = control_points[i][j][k];
                if (c < lo[k])
                    lo[k] = c;
                if (c > hi[k])
                    hi[k] = c;
            }
    // Make_BBox gets the lower corner and the side lengths, not the upper corner: limits of -1 and
    // 3 are passed as -1 and 4.
    Make_BBox(bbox, lo[0], lo[1], lo[2], hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
}

} // namespace qel
