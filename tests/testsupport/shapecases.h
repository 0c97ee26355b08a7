// The table-driven ray/shape suite: each shape's tests list (ray → expected
// hits) and (point → inside) cases and run them through the shape's real
// operations on a real per-thread data.
#ifndef QEL_TESTS_TESTSUPPORT_SHAPECASES_H
#define QEL_TESTS_TESTSUPPORT_SHAPECASES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"

namespace qel_test
{

struct ExpectedHit
{
    double depth;
    // Checked when given: the shape's Normal, compared after normalising.
    std::optional<qel::Vector3d> normal = std::nullopt;
    // Checked when given: the shape's UVCoord.
    std::optional<qel::Vector2d> uv = std::nullopt;
};

struct RayCase
{
    std::string name;
    qel::Vector3d origin;
    qel::Vector3d direction;
    // In order of depth; empty for a miss.
    std::vector<ExpectedHit> hits;
};

struct InsideCase
{
    std::string name;
    qel::Vector3d point;
    bool inside;
};

// A ray, the number of its hits, and what it adds to the shape's success
// counter and to the clipping counters; the shape's test counter goes up by
// one for every ray.
struct CountCase
{
    std::string name;
    qel::Vector3d origin, direction;
    std::size_t hits;
    std::uint64_t successes, clipTests = 0, clipSuccesses = 0;
};

// A ray for the nearest-hit search, a subsurface ray or not, the limit and
// the depth that the search's condition must exceed, and the depth of the
// hit it keeps (0 for none).
struct NearestHitCase
{
    const char* name;
    qel::Vector3d origin, direction;
    bool subsurface;
    double limit;
    double acceptAbove;
    double expected;
};

// Owns an object as the scene does: Destroy_Object frees it with its
// textures, interior and transforms.
struct DestroyObject
{
    void operator()(qel::ObjectBase* o) const { qel::Destroy_Object(o); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, DestroyObject>;

// A per-thread data over an empty scene, as every shape call needs one.
class ShapeTest : public ::testing::Test
{
protected:
    qel::SceneThreadData* Thread() { return thread.get(); }
    std::uint64_t Counter(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    // All hits of the ray, sorted by depth; the stack is left empty.
    std::vector<qel::Intersection> HitsOf(qel::ObjectBase& shape, const qel::Ray& ray)
    {
        std::vector<qel::Intersection> hits;
        qel::IntersectionStack stack(Thread());
        const bool reported = shape.All_Intersections(ray, stack, Thread());
        while (!stack.empty())
        {
            hits.push_back(stack.top());
            stack.pop();
        }
        EXPECT_EQ(reported, !hits.empty()) << "the result must say whether hits were pushed";
        std::sort(hits.begin(), hits.end(),
                  [](const qel::Intersection& a, const qel::Intersection& b) { return a.depth < b.depth; });
        return hits;
    }

    void ExpectCase(qel::ObjectBase& shape, const RayCase& c, double tolerance = 1e-9)
    {
        SCOPED_TRACE(c.name);
        const qel::Ray ray(c.origin, c.direction);
        const std::vector<qel::Intersection> hits = HitsOf(shape, ray);
        ASSERT_EQ(hits.size(), c.hits.size());
        for (std::size_t i = 0; i < hits.size(); ++i)
        {
            SCOPED_TRACE("hit " + std::to_string(i));
            qel::Intersection hit = hits[i];
            EXPECT_NEAR(hit.depth, c.hits[i].depth, tolerance);
            EXPECT_EQ(hit.object, &shape);
            const qel::Vector3d expectedPoint = ray.Evaluate(hit.depth);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(hit.point[k], expectedPoint[k], 1e-9);
            if (c.hits[i].normal)
            {
                double n[3];
                shape.Normal(n, &hit, Thread());
                const qel::Vector3d normal = qel::Vector3d(n[0], n[1], n[2]).normalized();
                const qel::Vector3d expected = c.hits[i].normal->normalized();
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(normal[k], expected[k], 1e-9) << "normal component " << k;
            }
            if (c.hits[i].uv)
            {
                double uv[2] = {-7.0, -7.0};
                shape.UVCoord(uv, &hit, Thread());
                EXPECT_NEAR(uv[0], c.hits[i].uv->x(), 1e-9) << "u";
                EXPECT_NEAR(uv[1], c.hits[i].uv->y(), 1e-9) << "v";
            }
        }
    }

    void ExpectCases(qel::ObjectBase& shape, const std::vector<RayCase>& cases, double tolerance = 1e-9)
    {
        for (const RayCase& c : cases)
            ExpectCase(shape, c, tolerance);
    }

    void ExpectInside(const qel::ObjectBase& shape, const std::vector<InsideCase>& cases)
    {
        for (const InsideCase& c : cases)
            EXPECT_EQ(shape.Inside(c.point.data(), thread.get()), c.inside) << c.name;
    }

    // The ray through the shape's intersection query, with the counter of
    // its tests and that of its successes.
    void ExpectCount(qel::ObjectBase& shape, qel::IntCounterIndex tests, qel::IntCounterIndex successes,
                     const CountCase& c)
    {
        SCOPED_TRACE(c.name);
        const std::uint64_t tests0 = Counter(tests);
        const std::uint64_t successes0 = Counter(successes);
        const std::uint64_t clipTests0 = Counter(qel::Clipping_Region_Tests);
        const std::uint64_t clipSuccesses0 = Counter(qel::Clipping_Region_Tests_Succeeded);
        EXPECT_EQ(HitsOf(shape, qel::Ray(c.origin, c.direction)).size(), c.hits);
        EXPECT_EQ(Counter(tests) - tests0, 1u);
        EXPECT_EQ(Counter(successes) - successes0, c.successes);
        EXPECT_EQ(Counter(qel::Clipping_Region_Tests) - clipTests0, c.clipTests);
        EXPECT_EQ(Counter(qel::Clipping_Region_Tests_Succeeded) - clipSuccesses0, c.clipSuccesses);
    }

    void ExpectCounts(qel::ObjectBase& shape, qel::IntCounterIndex tests, qel::IntCounterIndex successes,
                      const std::vector<CountCase>& cases)
    {
        for (const CountCase& c : cases)
            ExpectCount(shape, tests, successes, c);
    }

    // The hit that the nearest-hit search over the shape keeps: at the
    // expected depth, as the plain record a shape makes at a depth; the
    // search counts one test of the shape.
    void ExpectNearestHit(qel::ObjectBase& shape, const NearestHitCase& c, qel::IntCounterIndex tests,
                          double tolerance)
    {
        SCOPED_TRACE(c.name);
        const qel::Ray ray(c.origin, c.direction,
                           c.subsurface ? qel::Ray::SubsurfaceRay : qel::Ray::OtherRay);
        const std::uint64_t tests0 = Counter(tests);
        qel::Intersection hit;
        const bool found = qel::Nearest_Shape_Hit(hit, &shape, ray, c.limit, Thread(),
                                                  [&](double depth) { return depth > c.acceptAbove; });
        EXPECT_EQ(Counter(tests) - tests0, 1u);
        ASSERT_EQ(found, c.expected != 0.0);
        if (!found)
            return;
        EXPECT_NEAR(hit.depth, c.expected, tolerance);
        EXPECT_EQ(hit.point, ray.origin + ray.direction * hit.depth);
        EXPECT_EQ(hit.uv, qel::Vector2d(hit.point.x(), hit.point.y()));
        EXPECT_EQ(hit.object, &shape);
        EXPECT_FALSE(hit.hasNormal);
        EXPECT_FALSE(hit.hasLocalPoint);
        EXPECT_EQ(hit.auxInt1, 0);
        EXPECT_EQ(hit.csgParent, nullptr);
    }

public:
    // Scaling, rotation (degrees) and translation transforms.
    static qel::Transform_Struct Scaling(double x, double y, double z)
    {
        qel::Transform_Struct t;
        qel::Compute_Scaling_Transform(&t, qel::Vector3d(x, y, z));
        return t;
    }
    static qel::Transform_Struct Rotation(double x, double y, double z)
    {
        qel::Transform_Struct t;
        qel::Compute_Rotation_Transform(&t, qel::Vector3d(x, y, z));
        return t;
    }
    static qel::Transform_Struct Translation(double x, double y, double z)
    {
        qel::Transform_Struct t;
        qel::Compute_Translation_Transform(&t, qel::Vector3d(x, y, z));
        return t;
    }

    // The generic scaling, rotation (degrees) and translation of an object,
    // as a scene's transformations reach it.
    static void ScaleBy(qel::ObjectBase* o, double x, double y, double z)
    {
        const double f[3] = {x, y, z};
        const qel::Transform_Struct t = Scaling(x, y, z);
        qel::Scale_Object(o, f, &t);
    }
    static void RotateBy(qel::ObjectBase* o, double x, double y, double z)
    {
        const double a[3] = {x, y, z};
        const qel::Transform_Struct t = Rotation(x, y, z);
        qel::Rotate_Object(o, a, &t);
    }
    static void TranslateBy(qel::ObjectBase* o, double x, double y, double z)
    {
        const double v[3] = {x, y, z};
        const qel::Transform_Struct t = Translation(x, y, z);
        qel::Translate_Object(o, v, &t);
    }

protected:
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::unique_ptr<qel::SceneThreadData> thread = std::make_unique<qel::SceneThreadData>(scene);
};

// Whether a world point lies in the object's single-precision box, with a
// little room for the rounding to float.
inline ::testing::AssertionResult InBox(const qel::Bounding_Box_Struct& box, const qel::Vector3d& p)
{
    for (int k = 0; k < 3; ++k)
    {
        const double low = box.corner[k];
        const double high = low + box.lengths[k];
        const double slack = 1e-5 * (1.0 + std::fabs(low) + std::fabs(high));
        if (p[k] < low - slack || p[k] > high + slack)
            return ::testing::AssertionFailure()
                   << "(" << p[0] << ", " << p[1] << ", " << p[2] << ") outside the box on axis " << k;
    }
    return ::testing::AssertionSuccess();
}

} // namespace qel_test

#endif
