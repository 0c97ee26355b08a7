// The table-driven ray/shape suite: each shape's tests list (ray → expected
// hits) and (point → inside) cases and run them through the shape's real
// operations on a real per-thread data.
#ifndef QEL_TESTS_TESTSUPPORT_SHAPECASES_H
#define QEL_TESTS_TESTSUPPORT_SHAPECASES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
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

protected:
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::unique_ptr<qel::SceneThreadData> thread = std::make_unique<qel::SceneThreadData>(scene);
};

} // namespace qel_test

#endif
