// The scene query over one small scene bounded each way: the method it
// picks from the scene's method and structures, and the objects it finds
// containing a point, the same under every method, the objects the BSP
// tree holds listed before the infinite ones it leaves out.
#include "backend/render/scenequery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/bounding/boundingtask.h"
#include "backend/interior/interior.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"

namespace
{

using qel::ObjectBase;
using qel::SceneData;
using qel::SceneQuery;
using qel::Vector3d;

// A scene of two spheres with interiors, one sphere without, an inverted
// sphere and the half-space below y = 1, both with interiors; bounded by
// the given method unless told not to be.
class QueryScene
{
public:
    QueryScene(int method, bool bound) : scene(std::make_shared<SceneData>())
    {
        big = AddSphere(Vector3d(0, 0, 0), 3.0, true);
        small = AddSphere(Vector3d(0.5, 0, 0), 1.0, true);
        AddSphere(Vector3d(0, 0, 0), 4.0, false);
        hollow = AddSphere(Vector3d(10, 2, 0), 1.5, true);
        hollow->Invert();
        auto* plane = new qel::Plane();
        plane->normal = Vector3d(0, 1, 0);
        plane->distance = -1.0;
        plane->Compute_BBox();
        plane->Flags |= qel::FLAG_UNBOUNDED;
        plane->interior = new qel::Interior();
        scene->objects.push_back(plane);
        floor = plane;

        scene->boundingMethod = method;
        if (bound)
            Bound();
        thread = std::make_unique<qel::SceneThreadData>(scene);
        query = std::make_unique<SceneQuery>(*scene, thread.get());
    }
    ~QueryScene()
    {
        query.reset();
        thread.reset();
    }

    // The names of the objects that contain the point, in the order found.
    std::string Containing(const Vector3d& point)
    {
        qel::ContainingObjectVector list;
        query->ContainingObjects(point, list);
        std::string names;
        for (const ObjectBase* object : list)
            names += Name(object);
        return names;
    }

    std::shared_ptr<SceneData> scene;
    std::unique_ptr<SceneQuery> query;

private:
    ObjectBase* AddSphere(const Vector3d& centre, double radius, bool withInterior)
    {
        auto* sphere = new qel::Sphere();
        sphere->center = centre;
        sphere->radius = radius;
        sphere->Compute_BBox();
        if (withInterior)
            sphere->interior = new qel::Interior();
        scene->objects.push_back(sphere);
        return sphere;
    }
    void Bound()
    {
        qel::BoundingTask task(scene, 1);
        std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        task.Start([&done] { done.set_value(); });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        task.Stop();
        ASSERT_EQ(task.FailureCode(0), 0);
    }
    std::string Name(const ObjectBase* object) const
    {
        if (object == big)
            return "B";
        if (object == small)
            return "s";
        if (object == hollow)
            return "H";
        if (object == floor)
            return "F";
        return "?";
    }

    ObjectBase* big = nullptr;
    ObjectBase* small = nullptr;
    ObjectBase* hollow = nullptr;
    ObjectBase* floor = nullptr;
    std::unique_ptr<qel::SceneThreadData> thread;
};

TEST(SceneQueryTest, FindsTheSameContainingObjectsByEveryMethod)
{
    struct Method
    {
        int number;
        bool bound;
        SceneQuery::Method picked;
        // Whether the infinite objects come after the finite ones: the BSP
        // tree holds only the finite ones, the box tree both.
        bool infiniteLast;
    };
    const Method methods[] = {
        {0, true, SceneQuery::Method::ObjectList, false},
        {1, true, SceneQuery::Method::BoxTree, false},
        {2, true, SceneQuery::Method::BSPTree, true},
        // Without the structure it asks for, a method searches the list.
        {1, false, SceneQuery::Method::ObjectList, false},
        {2, false, SceneQuery::Method::ObjectList, false},
    };
    struct Point
    {
        Vector3d at;
        // The objects containing it: finite ones, then infinite ones.
        std::string finite, infinite;
    };
    const Point points[] = {
        {Vector3d(0.5, 0, 0), "Bs", "HF"},
        {Vector3d(-2, 0, 0), "B", "HF"},
        // In the big sphere's box but not in the sphere, above the floor, in
        // the sphere without an interior.
        {Vector3d(2.5, 2.5, 0), "", "H"},
        // Inside the inverted sphere's shape: contained by the floor alone,
        // then by nothing above the floor.
        {Vector3d(10, 0.8, 0), "", "F"},
        {Vector3d(10, 2, 0), "", ""},
    };
    // Each part of the list in a fixed order: which object a tree finds
    // first depends on its layout.
    const auto sorted = [](std::string text)
    {
        std::sort(text.begin(), text.end());
        return text;
    };
    for (const Method& m : methods)
    {
        QueryScene scene(m.number, m.bound);
        SCOPED_TRACE(testing::Message() << "method " << m.number << (m.bound ? "" : ", not bound"));
        ASSERT_EQ(scene.query->GetMethod(), m.picked);
        for (const Point& p : points)
        {
            SCOPED_TRACE(testing::Message() << "point " << p.at[0] << " " << p.at[1] << " " << p.at[2]);
            const std::string found = scene.Containing(p.at);
            if (m.infiniteLast)
            {
                ASSERT_EQ(found.size(), p.finite.size() + p.infinite.size()) << found;
                EXPECT_EQ(sorted(found.substr(0, p.finite.size())), sorted(p.finite)) << found;
                EXPECT_EQ(sorted(found.substr(p.finite.size())), sorted(p.infinite)) << found;
            }
            else
                EXPECT_EQ(sorted(found), sorted(p.finite + p.infinite));
        }
    }
}

TEST(SceneQueryTest, AnUnknownMethodFindsNoHit)
{
    QueryScene scene(7, false);
    ASSERT_EQ(scene.query->GetMethod(), SceneQuery::Method::Unknown);
    qel::Intersection best;
    EXPECT_FALSE(scene.query->NearestHit(best, qel::Ray(Vector3d(0, 0, -10), Vector3d(0, 0, 1))));
    // The containing objects are still those of the list.
    EXPECT_EQ(scene.Containing(Vector3d(0.5, 0, 0)), "BsHF");
}

} // namespace
