#include "backend/shape/spheresweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/csg.h"
#include "backend/support/statistics.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Sphere_Sweep_Intersection_Structure;
using qel::SphereSweep;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<SphereSweep> SweepPtr;
typedef qel_test::ObjectPtr<qel::ObjectBase> ObjectPtr;

struct Ball
{
    Vector3d center;
    double radius;
};

// A sweep as the parser leaves it: spheres, Compute, then its box.
SweepPtr Make(int interpolation, const std::vector<Ball>& balls)
{
    SweepPtr s(new SphereSweep());
    s->interpolation = interpolation;
    s->modeling_sphere_count = static_cast<int>(balls.size());
    s->modeling_spheres = new qel::Sphere_Sweep_Sphere_Struct[balls.size()];
    for (std::size_t i = 0; i < balls.size(); ++i)
    {
        s->modeling_spheres[i].center = balls[i].center;
        s->modeling_spheres[i].radius = balls[i].radius;
    }
    s->Compute();
    s->Compute_BBox();
    return s;
}

// The tube of radius 0.5 from x = -1 to x = 1 with round ends.
SweepPtr Capsule()
{
    return Make(SphereSweep::kLinear, {{Vector3d(-1, 0, 0), 0.5}, {Vector3d(1, 0, 0), 0.5}});
}

// ---- An independent twin: a union of simple solids, crossed exactly ----

// One solid's stretch of a ray: entry and exit depths with their normals.
struct Span
{
    double in, out;
    Vector3d inNormal, outNormal;
};

void AddSphere(std::vector<Span>& spans, const Vector3d& o, const Vector3d& d, const Vector3d& c, double r)
{
    const Vector3d v = o - c;
    const double b = dot(v, d), q = b * b - (v.lengthSqr() - r * r);
    if (q <= 0)
        return;
    const double w = std::sqrt(q), t0 = -b - w, t1 = -b + w;
    spans.push_back({t0, t1, (o + d * t0 - c) / r, (o + d * t1 - c) / r});
}

// The cylinder of radius r about the x axis between x = -1 and x = 1.
void AddCylinder(std::vector<Span>& spans, const Vector3d& o, const Vector3d& d, double r)
{
    const double a = d[1] * d[1] + d[2] * d[2], b = o[1] * d[1] + o[2] * d[2];
    const double c = o[1] * o[1] + o[2] * o[2] - r * r;
    if (a < 1e-14)
        return;
    const double q = b * b - a * c;
    if (q <= 0)
        return;
    double t0 = (-b - std::sqrt(q)) / a, t1 = (-b + std::sqrt(q)) / a;
    auto radial = [&](double t)
    {
        const Vector3d p = o + d * t;
        return Vector3d(0, p[1], p[2]) / r;
    };
    Vector3d n0 = radial(t0), n1 = radial(t1);
    if (std::fabs(d[0]) > 1e-14)
    {
        double s0 = (-1 - o[0]) / d[0], s1 = (1 - o[0]) / d[0];
        if (s0 > s1)
            std::swap(s0, s1);
        if (s0 > t0)
        {
            t0 = s0;
            n0 = Vector3d(d[0] > 0 ? -1 : 1, 0, 0);
        }
        if (s1 < t1)
        {
            t1 = s1;
            n1 = Vector3d(d[0] > 0 ? 1 : -1, 0, 0);
        }
    }
    else if (o[0] < -1 || o[0] > 1)
        return;
    if (t0 < t1)
        spans.push_back({t0, t1, n0, n1});
}

// The crossings of the union of the spans beyond depth 0, in order.
std::vector<ExpectedHit> UnionCrossings(std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.in < b.in; });
    std::vector<ExpectedHit> hits;
    for (std::size_t i = 0; i < spans.size();)
    {
        Span merged = spans[i++];
        while (i < spans.size() && spans[i].in <= merged.out)
        {
            if (spans[i].out > merged.out)
            {
                merged.out = spans[i].out;
                merged.outNormal = spans[i].outNormal;
            }
            ++i;
        }
        if (merged.in > 0)
            hits.push_back({merged.in, merged.inNormal});
        if (merged.out > 0)
            hits.push_back({merged.out, merged.outNormal});
    }
    return hits;
}

// The spline through four points written in its textbook forms, apart from
// the sweep's matrices.
Vector3d CatmullRom(const Vector3d p[4], double t)
{
    return (p[1] * 2 + (p[2] - p[0]) * t + (p[0] * 2 - p[1] * 5 + p[2] * 4 - p[3]) * (t * t) +
            (p[1] * 3 - p[0] - p[2] * 3 + p[3]) * (t * t * t)) *
           0.5;
}
double CatmullRom(const double p[4], double t)
{
    return 0.5 * (2 * p[1] + (p[2] - p[0]) * t + (2 * p[0] - 5 * p[1] + 4 * p[2] - p[3]) * t * t +
                  (3 * p[1] - p[0] - 3 * p[2] + p[3]) * t * t * t);
}
template <class T> T BSpline(const T p[4], double t)
{
    const double u = 1 - t;
    return (p[0] * (u * u * u) + p[1] * (3 * t * t * t - 6 * t * t + 4) +
            p[2] * (-3 * t * t * t + 3 * t * t + 3 * t + 1) + p[3] * (t * t * t)) *
           (1.0 / 6.0);
}

// A chain of spheres every 1/steps of t along the curve of the balls.
std::vector<Ball> Chain(int interpolation, const std::vector<Ball>& balls, int steps)
{
    std::vector<Ball> chain;
    for (std::size_t i = 0; i + 3 < balls.size(); ++i)
    {
        const Vector3d c[4] = {balls[i].center, balls[i + 1].center, balls[i + 2].center,
                               balls[i + 3].center};
        const double r[4] = {balls[i].radius, balls[i + 1].radius, balls[i + 2].radius, balls[i + 3].radius};
        for (int k = 0; k <= steps; ++k)
        {
            const double t = static_cast<double>(k) / steps;
            if (interpolation == SphereSweep::kCatmullRom)
                chain.push_back({CatmullRom(c, t), CatmullRom(r, t)});
            else
                chain.push_back({BSpline(c, t), BSpline(r, t)});
        }
    }
    return chain;
}

std::vector<Span> ChainSpans(const std::vector<Ball>& chain, const Vector3d& o, const Vector3d& d)
{
    std::vector<Span> spans;
    for (const Ball& b : chain)
        AddSphere(spans, o, d, b.center, b.radius);
    return spans;
}

// An S-shaped path in the plane z = 0 with changing radii.
const std::vector<Ball> kPath = {{Vector3d(-2.5, -0.5, 0), 0.3},  {Vector3d(-1.5, 0.4, 0), 0.35},
                                 {Vector3d(-0.5, -0.3, 0), 0.45}, {Vector3d(0.5, 0.5, 0), 0.3},
                                 {Vector3d(1.5, -0.2, 0), 0.4},   {Vector3d(2.5, 0.3, 0), 0.3}};

// ---- The two-sphere linear sweep is the capsule ----

TEST_F(ShapeTest, SphereSweepLinearTubeDepthsNormalsAndUV)
{
    SweepPtr s = Capsule();
    const double cap = std::sqrt(0.25 - 0.09); // the end sphere 0.3 past its centre
    ExpectCases(*s, {
                        {"across the tube's middle, perpendicular to it",
                         Vector3d(0, 0, -5),
                         Vector3d(0, 0, 1),
                         {{4.5, Vector3d(0, 0, -1), qel::Vector2d(0, 0)}, {5.5, Vector3d(0, 0, 1)}}},
                        {"across the tube off its middle, from above",
                         Vector3d(0.7, 5, 0.3),
                         Vector3d(0, -1, 0),
                         {{5 - 0.4, Vector3d(0, 0.4, 0.3)}, {5 + 0.4, Vector3d(0, -0.4, 0.3)}}},
                        {"along the axis through both joint spheres and both discs",
                         Vector3d(-5, 0, 0),
                         Vector3d(1, 0, 0),
                         {{3.5, Vector3d(-1, 0, 0)}, {6.5, Vector3d(1, 0, 0)}}},
                        {"through an end sphere only",
                         Vector3d(1.3, 0, -5),
                         Vector3d(0, 0, 1),
                         {{5 - cap, Vector3d(0.3, 0, -cap)}, {5 + cap, Vector3d(0.3, 0, cap)}}},
                        {"from inside the tube",
                         Vector3d(0.2, 0, 0),
                         Vector3d(0, 1, 0),
                         {{0.5, Vector3d(0, 1, 0), qel::Vector2d(0.2, 0.5)}}},
                        {"from inside an end sphere, along the axis",
                         Vector3d(1.2, 0, 0),
                         Vector3d(-1, 0, 0),
                         {{2.7, Vector3d(-1, 0, 0)}}},
                        {"passing beside the tube", Vector3d(0, 0.51, -5), Vector3d(0, 0, 1), {}},
                        {"past the round end", Vector3d(1.51, 0, -5), Vector3d(0, 0, 1), {}},
                        {"pointing away", Vector3d(0, 0, -5), Vector3d(0, 0, -1), {}},
                    });
}

TEST_F(ShapeTest, SphereSweepLinearTubeMatchesTheUnionOfTwoSpheresAndACylinder)
{
    // The same shape with different radii is the union of the two spheres
    // and the cone between them; with equal radii the cone is a cylinder,
    // crossed here independently of the sweep's algebra.
    SweepPtr s = Capsule();
    s->Type |= qel::OBJ_CHILD;
    std::mt19937 generator(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    int compared = 0;
    for (int i = 0; i < 400; ++i)
    {
        Vector3d from(unit(generator), unit(generator), unit(generator));
        if (from.length() < 0.1 || from.length() > 1)
            continue;
        from = from.normalized() * 5;
        const Vector3d to(1.6 * unit(generator), 0.6 * unit(generator), 0.6 * unit(generator));
        const Vector3d d = (to - from).normalized();
        std::vector<Span> spans;
        AddSphere(spans, from, d, Vector3d(-1, 0, 0), 0.5);
        AddSphere(spans, from, d, Vector3d(1, 0, 0), 0.5);
        AddCylinder(spans, from, d, 0.5);
        const std::vector<ExpectedHit> expected = UnionCrossings(spans);
        ExpectCase(*s, {"ray " + std::to_string(i), from, d, expected}, 1e-7);
        compared += expected.empty() ? 0 : 1;
    }
    EXPECT_GT(compared, 150);
}

// ---- Cubic sweeps against a dense chain of spheres on the same curve ----

TEST_F(ShapeTest, SphereSweepCubicSplinesMatchADenseChainOfSpheres)
{
    for (int interpolation : {SphereSweep::kCatmullRom, SphereSweep::kBSpline})
    {
        SCOPED_TRACE(interpolation == SphereSweep::kCatmullRom ? "Catmull-Rom" : "B-spline");
        SweepPtr s = Make(interpolation, kPath);
        ASSERT_EQ(s->segment_count, 3);
        const std::vector<Ball> chain = Chain(interpolation, kPath, 1500);

        std::mt19937 generator(5);
        std::uniform_real_distribution<double> unit(-1, 1);
        int compared = 0, hit = 0;
        for (int i = 0; i < 300; ++i)
        {
            // From in front of the path's plane (and a little to the side)
            // towards a point near the path.
            const Vector3d from(3 * unit(generator), 3 * unit(generator), -5);
            const Vector3d to(2.5 * unit(generator), 0.9 * unit(generator), 0.3 * unit(generator));
            const Vector3d d = (to - from).normalized();
            const std::vector<ExpectedHit> expected = UnionCrossings(ChainSpans(chain, from, d));
            // Rays that only graze the chain are left out: there the
            // chain's scallops decide whether it is hit at all.
            bool grazing = false;
            for (std::size_t k = 0; k + 1 < expected.size(); k += 2)
                grazing = grazing || expected[k + 1].depth - expected[k].depth < 0.05;
            if (grazing)
                continue;
            SCOPED_TRACE(::testing::Message() << "ray " << i);
            const std::vector<qel::Intersection> hits = HitsOf(*s, qel::Ray(from, d));
            ASSERT_EQ(hits.empty(), expected.empty());
            ++compared;
            if (expected.empty())
                continue;
            ++hit;
            // The nearest hit and the last, with the normal of the first.
            EXPECT_NEAR(hits.front().depth, expected.front().depth, 1e-4);
            EXPECT_NEAR(hits.back().depth, expected.back().depth, 1e-4);
            qel::Intersection first = hits.front();
            double n[3];
            s->Normal(n, &first, Thread());
            const Vector3d normal = Vector3d(n[0], n[1], n[2]).normalized();
            EXPECT_GT(dot(normal, expected.front().normal->normalized()), 0.999);
        }
        EXPECT_GT(hit, 60);
        EXPECT_GT(compared, 200);
    }
}

// ---- Inside ----

TEST_F(ShapeTest, SphereSweepInsideAlongThePathAndOffIt)
{
    SweepPtr capsule = Capsule();
    ExpectInside(*capsule, {
                               {"on the axis", Vector3d(0, 0, 0), true},
                               {"in an end sphere", Vector3d(1.4, 0, 0), true},
                               {"just inside the wall", Vector3d(0.3, 0.49, 0), true},
                               {"just outside the wall", Vector3d(0.3, 0.51, 0), false},
                               {"past an end", Vector3d(-1.51, 0, 0), false},
                               {"far off", Vector3d(0, 3, 3), false},
                           });

    // A short, thick segment: the centre lies inside every one of its
    // spheres, and no sphere's surface passes through it.
    SweepPtr thick = Make(SphereSweep::kLinear, {{Vector3d(-0.1, 0, 0), 1}, {Vector3d(0.1, 0, 0), 1}});
    SweepPtr thickCubic = Make(SphereSweep::kBSpline, {{Vector3d(-0.3, 0, 0), 1},
                                                       {Vector3d(-0.1, 0, 0), 1},
                                                       {Vector3d(0.1, 0, 0), 1},
                                                       {Vector3d(0.3, 0, 0), 1}});
    for (SphereSweep* s : {thick.get(), thickCubic.get()})
        ExpectInside(*s, {
                             {"deep inside", Vector3d(0, 0, 0), true},
                             {"inside, near the wall", Vector3d(0, 0.95, 0), true},
                             {"outside", Vector3d(0, 1.05, 0), false},
                         });

    // Points on the cubic paths, and points off them by more than the
    // largest radius.
    for (int interpolation : {SphereSweep::kCatmullRom, SphereSweep::kBSpline})
    {
        SweepPtr s = Make(interpolation, kPath);
        for (const Ball& b : Chain(interpolation, kPath, 10))
        {
            EXPECT_TRUE(s->Inside(b.center.data(), Thread())) << b.center[0];
            const Vector3d above = b.center + Vector3d(0, 0, 0.5);
            EXPECT_FALSE(s->Inside(above.data(), Thread())) << b.center[0];
            // Within the sphere of its own parameter, towards the viewer.
            const Vector3d near = b.center + Vector3d(0, 0, 0.95 * b.radius);
            EXPECT_TRUE(s->Inside(near.data(), Thread())) << b.center[0];
        }
        s->Invert();
        EXPECT_FALSE(s->Inside(kPath[2].center.data(), Thread()));
    }
}

// ---- In CSG ----

TEST_F(ShapeTest, SphereSweepInDifferencesAndIntersections)
{
    auto box = [](const Vector3d& low, const Vector3d& high)
    {
        auto* b = new qel::Box();
        b->corner1 = low;
        b->corner2 = high;
        b->Compute_BBox();
        return b;
    };
    auto build = [](qel::CSGIntersection* csg, qel::ObjectBase* first, qel::ObjectBase* second)
    {
        first->Type |= qel::OBJ_CHILD;
        second->Type |= qel::OBJ_CHILD;
        if ((csg->Type & qel::OBJ_DIFFERENCE) != 0)
            qel::Invert_Object(second);
        csg->children.push_back(first);
        csg->children.push_back(second);
        csg->Compute_BBox();
        return ObjectPtr(csg);
    };
    auto difference = []()
    {
        auto* d = new qel::CSGIntersection(true);
        d->Type |= qel::OBJ_DIFFERENCE;
        return d;
    };
    auto depths = [this](qel::ObjectBase& o, const Vector3d& from, const Vector3d& d)
    {
        std::vector<double> out;
        for (const qel::Intersection& hit : HitsOf(o, qel::Ray(from, d)))
            out.push_back(hit.depth);
        return out;
    };
    auto near = [](const std::vector<double>& got, const std::vector<double>& expected)
    {
        if (got.size() != expected.size())
            return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::fabs(got[i] - expected[i]) > 1e-9)
                return false;
        return true;
    };
    typedef std::vector<double> Depths;

    // A slab with the capsule cut out of it, and what the two share.
    ObjectPtr cut = build(difference(), box(Vector3d(-3, -1, -1), Vector3d(3, 1, 1)), Capsule().release());
    ObjectPtr shared = build(new qel::CSGIntersection(false), box(Vector3d(-3, -1, -1), Vector3d(3, 1, 1)),
                             Capsule().release());
    const Vector3d alongZ(0, 0, 1);
    EXPECT_TRUE(near(depths(*cut, Vector3d(0, 0, -5), alongZ), Depths({4, 4.5, 5.5, 6})));
    EXPECT_TRUE(near(depths(*cut, Vector3d(2, 0, -5), alongZ), Depths({4, 6})));
    EXPECT_TRUE(near(depths(*shared, Vector3d(0, 0, -5), alongZ), Depths({4.5, 5.5})));
    EXPECT_TRUE(depths(*shared, Vector3d(2, 0, -5), alongZ).empty());

    // A cube deep inside a short, thick sweep: the cube's own faces lie
    // inside the sweep, so the intersection is the cube and the difference
    // is empty.
    auto thick = []() {
        return Make(SphereSweep::kLinear, {{Vector3d(-0.1, 0, 0), 1}, {Vector3d(0.1, 0, 0), 1}}).release();
    };
    ObjectPtr cubeInside = build(new qel::CSGIntersection(false),
                                 box(Vector3d(-0.5, -0.5, -0.5), Vector3d(0.5, 0.5, 0.5)), thick());
    ObjectPtr cubeCut =
        build(difference(), box(Vector3d(-0.5, -0.5, -0.5), Vector3d(0.5, 0.5, 0.5)), thick());
    EXPECT_TRUE(near(depths(*cubeInside, Vector3d(0, 0, -5), alongZ), Depths({4.5, 5.5})));
    EXPECT_TRUE(near(depths(*cubeInside, Vector3d(0.4, 0.3, -5), alongZ), Depths({4.5, 5.5})));
    EXPECT_TRUE(depths(*cubeCut, Vector3d(0, 0, -5), alongZ).empty());
    EXPECT_TRUE(depths(*cubeCut, Vector3d(0.4, 0.3, -5), alongZ).empty());
}

// ---- Building, copying, transforms ----

TEST_F(ShapeTest, SphereSweepSegmentsBoxesAndTransforms)
{
    // Compute: a linear segment joins its spheres; a cubic one starts and
    // ends where its spline does, with the spline's slopes.
    SweepPtr linear = Make(SphereSweep::kLinear, {{Vector3d(0, 0, 0), 1}, {Vector3d(2, 0, 0), 0.5}});
    ASSERT_EQ(linear->segment_count, 1);
    ASSERT_EQ(linear->sphere_count, 2);
    EXPECT_EQ(linear->spheres[1].center, Vector3d(2, 0, 0));
    EXPECT_EQ(linear->spheres[1].radius, 0.5);
    EXPECT_EQ(linear->segments[0].end_center_slopes[1], Vector3d(2, 0, 0));
    EXPECT_EQ(linear->segments[0].end_radius_slopes[0], -0.5);

    for (int interpolation : {SphereSweep::kCatmullRom, SphereSweep::kBSpline})
    {
        SweepPtr s = Make(interpolation, kPath);
        ASSERT_EQ(s->sphere_count, 4);
        for (int i = 0; i < 3; ++i)
        {
            const Vector3d c[4] = {kPath[i].center, kPath[i + 1].center, kPath[i + 2].center,
                                   kPath[i + 3].center};
            for (int end = 0; end < 2; ++end)
            {
                const Vector3d expected =
                    interpolation == SphereSweep::kCatmullRom ? CatmullRom(c, end) : BSpline(c, end);
                EXPECT_LT((s->segments[i].end_spheres[end].center - expected).length(), 1e-12);
                // The slope by a central difference of the textbook form.
                const double h = 1e-5, t = end;
                const Vector3d slope = interpolation == SphereSweep::kCatmullRom
                                           ? (CatmullRom(c, t + h) - CatmullRom(c, t - h)) / (2 * h)
                                           : (BSpline(c, t + h) - BSpline(c, t - h)) / (2 * h);
                EXPECT_LT((s->segments[i].end_center_slopes[end] - slope).length(), 1e-6);
            }
        }
        // The box holds every sphere of the swept curve.
        for (const Ball& b : Chain(interpolation, kPath, 50))
            for (int axis = 0; axis < 3; ++axis)
                for (double side : {-1.0, 1.0})
                {
                    Vector3d p = b.center;
                    p[axis] += side * b.radius;
                    EXPECT_TRUE(qel_test::InBox(s->bbox, p));
                }
    }
    // A Catmull-Rom sweep's box is widened by a second radius.
    SweepPtr cr = Make(SphereSweep::kCatmullRom, kPath);
    EXPECT_FLOAT_EQ(cr->bbox.corner[0], -2.5f - 0.6f);
    EXPECT_FLOAT_EQ(cr->bbox.corner[2], -0.9f);

    // Translating, rotating and scaling uniformly move the spheres and keep
    // no transform; a non-uniform scale makes one. Each is checked by a ray.
    SweepPtr s = Capsule();
    TranslateBy(s.get(), 0, 0, 1);
    RotateBy(s.get(), 0, 0, 90);
    ScaleBy(s.get(), 2, 2, 2);
    EXPECT_EQ(s->objectTransform, nullptr);
    // Now a tube of radius 1 along y from -2 to 2 at z = 2.
    ExpectCase(*s, {"moved", Vector3d(0, 1.5, -5), Vector3d(0, 0, 1), {{6, Vector3d(0, 0, -1)}, {8}}});
    ScaleBy(s.get(), 1, 1, 0.5);
    ASSERT_NE(s->objectTransform, nullptr);
    ExpectCase(*s, {"squashed", Vector3d(0, 1.5, -5), Vector3d(0, 0, 1), {{5.5, Vector3d(0, 0, -1)}, {6.5}}});
    EXPECT_TRUE(qel_test::InBox(s->bbox, Vector3d(0, 2.9, 1)));

    // A copy owns its arrays and its transform, and answers the same.
    ObjectPtr copy(qel::Copy_Object(s.get()));
    auto* c = static_cast<SphereSweep*>(copy.get());
    EXPECT_NE(c->modeling_spheres, s->modeling_spheres);
    EXPECT_NE(c->segments, s->segments);
    EXPECT_NE(c->spheres, s->spheres);
    EXPECT_NE(c->objectTransform, s->objectTransform);
    EXPECT_EQ(c->segment_count, 1);
    ExpectCase(*c, {"copy", Vector3d(0, 1.5, -5), Vector3d(0, 0, 1), {{5.5}, {6.5}}});
    s.reset();
    ExpectCase(*c, {"copy after the original went", Vector3d(0, 1.5, -5), Vector3d(0, 0, 1), {{5.5}, {6.5}}});
}

TEST_F(ShapeTest, SphereSweepToleranceAndCounters)
{
    SweepPtr s = Capsule();
    s->tolerance = 0.6;
    // From inside: the exit at 0.5 lies within the tolerance.
    ExpectCase(*s, {"within the tolerance", Vector3d(0, 0, 0), Vector3d(0, 0, 1), {}});
    // Even a negative tolerance reports nothing behind the ray.
    s->tolerance = -10;
    ExpectCase(*s, {"behind", Vector3d(0, 0, 0), Vector3d(0, 0, 1), {{0.5}}});
    s->tolerance = 1e-6;
    // A negative radius is the same sphere, its normals pointing out.
    SweepPtr negative = Make(SphereSweep::kLinear, {{Vector3d(-1, 0, 0), -0.5}, {Vector3d(1, 0, 0), -0.5}});
    ExpectCase(*negative, {"negative radii",
                           Vector3d(-5, 0, 0),
                           Vector3d(1, 0, 0),
                           {{3.5, Vector3d(-1, 0, 0)}, {6.5, Vector3d(1, 0, 0)}}});
    ExpectCounts(*s, qel::Sphere_Sweep_Tests, qel::Sphere_Sweep_Tests_Succeeded,
                 {{"hit", Vector3d(0, 0, -5), Vector3d(0, 0, 1), 2, 1},
                  {"miss", Vector3d(0, 2, -5), Vector3d(0, 0, 1), 0, 0}});
}

TEST(SphereSweepStatic, BernsteinPreCheckSeesSignChangesOnTheUnitInterval)
{
    // Polynomials as products of factors (t - root) times a scale, expanded
    // here, highest power first; the degree is raised to 6 or 10 by factors
    // (t - 5), which keep the sign on [0, 1].
    struct Case
    {
        const char* name;
        std::vector<double> roots;
        double scale;
        bool change;
    };
    const Case cases[] = {
        {"a root inside", {0.3}, 1, true},
        {"two roots inside", {0.2, 0.9}, -2, true},
        {"a root just inside the end", {0.999}, 1, true},
        {"roots outside only", {-0.5, 1.5}, 1, false},
        {"roots far outside, negative", {2, 3}, -1, false},
        {"only the factors far outside", {}, 3, false},
    };
    for (int degree : {6, 10})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << c.name << ", degree " << degree);
            std::vector<double> roots = c.roots;
            while (static_cast<int>(roots.size()) < degree)
                roots.push_back(5);
            // Ascending coefficients of the product.
            std::vector<double> p = {c.scale};
            for (double r : roots)
            {
                std::vector<double> next(p.size() + 1, 0.0);
                for (std::size_t i = 0; i < p.size(); ++i)
                {
                    next[i] -= r * p[i];
                    next[i + 1] += p[i];
                }
                p = next;
            }
            const std::vector<double> descending(p.rbegin(), p.rend());
            EXPECT_EQ(SphereSweep::Bernstein_Sign_Change(degree, descending.data()), c.change);
        }
}

// ---- The candidate lists ----

TEST_F(ShapeTest, SphereSweepSegmentWritesStayWithinTheirList)
{
    // A capsule crossed perpendicularly through its middle resolves its root
    // through the sphere there: two discs' worth of room is all it gets.
    SweepPtr s = Capsule();
    const Vector3d origin(0, 0, -5), direction(0, 0, 1);
    Sphere_Sweep_Intersection_Structure records[qel::kSphereSweepSegmentRecords + 1];
    for (int capacity : {0, 1, 2, 3})
    {
        SCOPED_TRACE(capacity);
        for (auto& r : records)
            r.depth = -99;
        const int n =
            SphereSweep::Intersect_Segment(origin, direction, s->segments[0], records, capacity, Thread());
        EXPECT_LE(n, capacity);
        for (int i = n; i <= qel::kSphereSweepSegmentRecords; ++i)
            EXPECT_EQ(records[i].depth, -99) << i;
    }
    const int n = SphereSweep::Intersect_Segment(origin, direction, s->segments[0], records,
                                                 SphereSweep::kSegmentRecords, Thread());
    ASSERT_EQ(n, 2);
    EXPECT_NEAR(std::min(records[0].depth, records[1].depth), 4.5, 1e-9);
    EXPECT_NEAR(std::max(records[0].depth, records[1].depth), 5.5, 1e-9);
}

TEST_F(ShapeTest, SphereSweepListsComeFromTheThreadSizedForTheLargestSweep)
{
    std::vector<Ball> balls;
    for (int i = 0; i < 41; ++i)
        balls.push_back({Vector3d(0.1 * i, 0, 0), 0.3});
    SweepPtr s = Make(SphereSweep::kLinear, balls);
    ASSERT_EQ(s->segment_count, 40);

    // A thread made for a scene with this sweep has room for it already.
    scene->Max_Sphere_Sweep_Segments = 40;
    qel::SceneThreadData sized(scene);
    EXPECT_EQ(sized.Sphere_Sweep_Hit_Capacity, 2 * (40 + 41) + 64);
    const auto* list = sized.Sphere_Sweep_Hits;
    qel::IntersectionStack stack(&sized);
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_TRUE(
            s->All_Intersections(qel::Ray(Vector3d(0.08 * i, 0, -5), Vector3d(0, 0, 1)), stack, &sized));
        EXPECT_TRUE(
            s->All_Intersections(qel::Ray(Vector3d(-5, 0.005 * i, 0), Vector3d(1, 0, 0)), stack, &sized));
        while (!stack.empty())
            stack.pop();
    }
    EXPECT_EQ(sized.Sphere_Sweep_Hits, list);

    // One made before the sweep (the fixture's) grows once, then keeps it.
    EXPECT_EQ(Thread()->Sphere_Sweep_Hit_Capacity, 66);
    ExpectCase(*s, {"first", Vector3d(2, 0, -5), Vector3d(0, 0, 1), {{4.7}, {5.3}}});
    EXPECT_EQ(Thread()->Sphere_Sweep_Hit_Capacity, 2 * (40 + 41) + 64);
    list = Thread()->Sphere_Sweep_Hits;
    ExpectCase(*s, {"second", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), {{4.7}, {9.3}}});
    EXPECT_EQ(Thread()->Sphere_Sweep_Hits, list);
}

} // namespace
