// The bounding task: the structure it chooses and builds, the object counts
// and order it leaves, its progress and failure messages and its stop; and,
// over scenes of real shapes, that every bounding method answers every ray
// and every point query alike.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/bounding/boundingtask.h"
#include "backend/bounding/priorityqueue.h"
#include "backend/control/renderbackend.h"
#include "backend/lighting/lightsource.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/csg.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/support/bsptree.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "testsupport/messagecollector.h"
#include "testsupport/scriptedobject.h"

namespace
{

using qel::BoundingTask;
using qel::ObjectBase;
using qel::SceneData;
using qel::Vector3d;
using qel_base::FourCC;

// Marks an object unbounded as the parser does: a box of volume above 2e10.
void MarkUnbounded(ObjectBase* object)
{
    const qel::Bounding_Box_Struct& b = object->bbox;
    // The cast makes the whole product run in double. A cube of side 3000 has volume 2.7e10 and is
    // marked; one of side 2000 has 8e9 and is not.
    if (double(b.lengths[0]) * b.lengths[1] * b.lengths[2] > 2e10)
        object->Flags |= qel::FLAG_UNBOUNDED;
    // Children are judged by their own boxes, so a bounded compound may hold an unbounded child
    // and the other way round.
    if (auto* compound = dynamic_cast<qel::CompoundObject*>(object))
        for (ObjectBase* child : compound->children)
            MarkUnbounded(child);
}

// Runs a bounding task over the scene on its own thread and waits for it.
class TaskRun
{
public:
    // The data pointer is fetched from the task in the initialiser list, which works because task
    // is declared before data. Swapping the two members would read task before it exists.
    TaskRun(const std::shared_ptr<SceneData>& scene, unsigned int threshold)
        : task(new BoundingTask(scene, threshold)), data(task->GetDataPtr())
    {
    }
    ~TaskRun()
    {
        // The run works with the data on another thread, so the task is destroyed before the data
        // is freed.
        task.reset();
        delete data;
    }

    // False when the task did not end within the time-out.
    bool Run()
    {
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        task->Start([&done] { done.set_value(); });
        // The future becomes ready when the callback given to Start has run, so a true result
        // means the scene and the data can be read without a race. A task that hangs gives false
        // after 60 seconds instead of blocking the test program.
        return ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

    std::unique_ptr<BoundingTask> task;
    // Owned here: fetched once in the constructor and deleted in the destructor.
    qel::Task::TaskData* data;
};

// Puts the message collector's context in place of the back end's static one for the length of a
// test. Scenes from NewScene name the collector as both front end and back end, so whatever a task
// sends about them ends up in one list that the test can read.
class BoundingTaskTest : public ::testing::Test
{
protected:
    BoundingTaskTest() : frontend({qel_base::Protocol::kClassSceneOutput})
    {
        // The context is static and shared with the other tests of the program, so the old value
        // is kept before it is overwritten.
        savedContext = qel::RenderBackend::context;
        qel::RenderBackend::context = frontend.Context();
    }
    // The destructor's body runs before the members are destroyed, so the static context is put
    // back while the collector it came from still exists.
    ~BoundingTaskTest() override { qel::RenderBackend::context = savedContext; }

    std::shared_ptr<SceneData> NewScene(int method)
    {
        auto scene = std::make_shared<SceneData>();
        // The message tests look for this 4 in the ScId field.
        scene->sceneId = 4;
        scene->frontendAddress = frontend.Address();
        scene->backendAddress = frontend.Address();
        scene->boundingMethod = method;
        return scene;
    }

    static qel_test::ScriptedObject* Cube(double x)
    {
        auto* object = new qel_test::ScriptedObject();
        qel::Make_BBox(object->bbox, x, 0, 0, 1, 1, 1);
        return object;
    }
    // Sets the flag directly and leaves the box as constructed, so these tests depend on the flag
    // and not on the volume rule of MarkUnbounded.
    static qel_test::ScriptedObject* Unbounded()
    {
        auto* object = new qel_test::ScriptedObject();
        object->Flags |= qel::FLAG_UNBOUNDED;
        return object;
    }

    std::vector<QELMS_Message> SceneMessages()
    {
        // Drained before the copy, so that a message already sent but not yet taken in is counted.
        // Tests that expect an empty list rely on this.
        frontend.Drain();
        return frontend.messages;
    }

    qel_test::MessageCollector frontend;
    QELMSContext savedContext;
};

TEST_F(BoundingTaskTest, ChoosesTheStructureByMethodAndThreshold)
{
    struct Case
    {
        const char* name;
        int method;
        unsigned int threshold;
        int objects;
        // The task writes its final choice back into the scene, so this differs from method
        // wherever it falls back. With two objects and threshold 3, both 1 and 2 become 0.
        int method_after;
        bool slabs, tree;
    };
    const Case cases[] = {
        {"empty scene with threshold 1", 1, 1, 0, 0, false, false},
        {"two objects below threshold 3, slabs asked", 1, 3, 2, 0, false, false},
        {"two objects below threshold 3, BSP asked", 2, 3, 2, 0, false, false},
        {"slabs", 1, 1, 2, 1, true, false},
        {"BSP tree", 2, 1, 2, 2, false, true},
        {"no bounding", 0, 1, 2, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::shared_ptr<SceneData> scene = NewScene(c.method);
        for (int i = 0; i < c.objects; ++i)
            scene->objects.push_back(Cube(10.0 * i));
        // A copy of the pointers in their order. The objects here are all bounded, so even the BSP
        // tree, which moves unbounded ones to the end, has to leave the list as it was.
        const std::vector<ObjectBase*> before = scene->objects;
        TaskRun run(scene, c.threshold);
        ASSERT_TRUE(run.Run());
        EXPECT_EQ(run.task->FailureCode(), 0);
        EXPECT_EQ(scene->boundingMethod, c.method_after);
        EXPECT_EQ(scene->boundingSlabs != nullptr, c.slabs);
        EXPECT_EQ(scene->tree != nullptr, c.tree);
        EXPECT_EQ(scene->objects, before);
        // The count is filled in even when no structure is built, as in the cases that end with
        // method 0.
        EXPECT_EQ(scene->numberOfFiniteObjects, c.objects);
        EXPECT_EQ(scene->numberOfInfiniteObjects, 0);
        // The run's time is recorded as bounding time.
        auto* td = static_cast<qel::SceneThreadData*>(run.data);
        EXPECT_EQ(td->timeType, qel::SceneThreadData::kBoundingTime);
        EXPECT_GE(td->realTime, 0);
    }
}

TEST_F(BoundingTaskTest, BSPTreeListsUnboundedObjectsLast)
{
    std::shared_ptr<SceneData> scene = NewScene(2);
    ObjectBase* a = Cube(0);
    ObjectBase* plane = Unbounded();
    ObjectBase* b = Cube(10);
    auto* light = new qel::LightSource();
    // The flag sends the light to the tail of the list, though a light without a shape adds to
    // neither count.
    light->Flags |= qel::FLAG_UNBOUNDED;
    ObjectBase* inverted = Cube(20);
    qel::Invert_Object(inverted);
    // Bounded and unbounded objects are interleaved, so the expected list shows both that the
    // groups are separated and that each keeps its own relative order.
    scene->objects = {a, plane, light, b, inverted};

    TaskRun run(scene, 1);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(scene->boundingMethod, 2);
    ASSERT_NE(scene->tree, nullptr);
    // The inverted object's inside reaches beyond its box: it is tested one
    // by one with the unbounded objects. The light is counted in neither.
    EXPECT_EQ(scene->objects, (std::vector<ObjectBase*>{a, b, plane, light, inverted}));
    // Two and two make four of the five objects. Code that walks the tail must therefore run from
    // the finite count to the end of the list, not for the number of infinite objects, or it would
    // miss the last one.
    EXPECT_EQ(scene->numberOfFiniteObjects, 2);
    EXPECT_EQ(scene->numberOfInfiniteObjects, 2);
    // Each split turns a leaf into an inner node with two new leaves, adding two nodes to the
    // single root: no split gives 1 node, three splits give 7.
    EXPECT_EQ(scene->nodes, 1 + 2 * scene->splitNodes);
    EXPECT_GE(scene->objectNodes, 1);
    // A build of under a second sends no progress.
    EXPECT_TRUE(SceneMessages().empty());
}

TEST_F(BoundingTaskTest, SlabsKeepTheOrderAndCountALightByItsShape)
{
    std::shared_ptr<SceneData> scene = NewScene(1);
    auto* light = new qel::LightSource();
    // With this child the light has a bounded shape and counts as finite. The childless light at
    // the end of the list adds to neither count, so four objects give 2 and 1.
    light->children.push_back(Cube(5));
    ObjectBase* a = Cube(0);
    ObjectBase* plane = Unbounded();
    scene->objects = {light, a, plane, new qel::LightSource()};
    const std::vector<ObjectBase*> before = scene->objects;

    TaskRun run(scene, 1);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(scene->boundingMethod, 1);
    EXPECT_NE(scene->boundingSlabs, nullptr);
    // Unlike the BSP tree, the slabs leave the unbounded plane where it stands, between bounded
    // objects.
    EXPECT_EQ(scene->objects, before);
    EXPECT_EQ(scene->numberOfFiniteObjects, 2);
    EXPECT_EQ(scene->numberOfInfiniteObjects, 1);
}

// Childless light sources leave the slabs without a root: the scene falls
// back to testing every object.
TEST_F(BoundingTaskTest, ScenesOfShapelessLightsFallBackToNoBounding)
{
    // Two objects reach threshold 1, so the number of objects is not what causes the fallback
    // here.
    std::shared_ptr<SceneData> scene = NewScene(1);
    scene->objects = {new qel::LightSource(), new qel::LightSource()};
    TaskRun run(scene, 1);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.task->FailureCode(), 0);
    EXPECT_EQ(scene->boundingSlabs, nullptr);
    EXPECT_EQ(scene->boundingMethod, 0);
    // After the fallback both lights count as finite, although a childless light is left out of
    // the counts when slabs are built.
    EXPECT_EQ(scene->numberOfFiniteObjects, 2);
    EXPECT_EQ(scene->numberOfInfiniteObjects, 0);
}

TEST_F(BoundingTaskTest, AFailureReachesTheFrontEndOnce)
{
    std::shared_ptr<SceneData> scene = NewScene(1);
    // The task is never started; the test calls its error reporting directly.
    BoundingTask task(scene, 1);
    std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
    qel_base::Exception failure("Build", __FILE__, __LINE__, "The tree could not be built.");
    task.SendFatalError(failure);
    // The second report of the same failure must be swallowed. The size check below, made after
    // draining, would see it as a second message.
    task.SendFatalError(failure);

    ASSERT_TRUE(frontend.WaitFor(1));
    const std::vector<QELMS_Message> sent = SceneMessages();
    ASSERT_EQ(sent.size(), 1u);
    const QELMS_Message& m = sent[0];
    EXPECT_EQ(m.GetIdentifier(), FourCC("ErrW"));
    EXPECT_EQ(m.GetString(FourCC("ETxt")), "The tree could not be built.");
    EXPECT_EQ(m.GetInt(FourCC("Erro")), 0);
    EXPECT_EQ(m.GetInt(FourCC("ScId")), 4);
}

TEST_F(BoundingTaskTest, ProgressReportsNodesAndTimeAtMostOnceAnInterval)
{
    std::shared_ptr<SceneData> scene = NewScene(2);
    BoundingTask task(scene, 1);
    std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());

    // Built with the default interval, which has not passed by the time of these two calls, so
    // neither sends anything, whatever the node count.
    const qel::BSPProgress throttled(4, frontend.Address(), task);
    throttled(0);
    throttled(5000);
    EXPECT_TRUE(SceneMessages().empty());

    // Elapsed time cannot be below zero, so an interval of -1 has already passed at the first
    // call, and the test need not sleep.
    const qel::BSPProgress everyCall(4, frontend.Address(), task, -1);
    everyCall(1234);
    ASSERT_TRUE(frontend.WaitFor(1));
    const std::vector<QELMS_Message> sent = SceneMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].GetClass(), FourCC("SOut"));
    EXPECT_EQ(sent[0].GetIdentifier(), FourCC("Prog"));
    EXPECT_EQ(sent[0].GetInt(FourCC("ScId")), 4);
    EXPECT_EQ(sent[0].GetLong(FourCC("CNCo")), 1234);
    EXPECT_GE(sent[0].GetLong(FourCC("ReaT")), 0);
}

// A stop asked for during a build ends it at the next progress call.
TEST_F(BoundingTaskTest, AStopEndsABSPBuildAtItsNextProgressCall)
{
    std::shared_ptr<SceneData> scene = NewScene(2);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> place(-1000.0, 1000.0);
    // The scene must be large enough for the build to call its progress object at least twice; a
    // build that finished earlier would not throw and the test would fail.
    for (int i = 0; i < 20000; ++i)
    {
        auto* object = new qel_test::ScriptedObject();
        qel::Make_BBox(object->bbox, place(random), place(random), place(random), 1, 1, 1);
        scene->objects.push_back(object);
    }
    BoundingTask task(scene, 1);
    std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());

    // Wraps the real progress object and asks for a stop from inside the build, at a known call,
    // so the test does not depend on timing between threads.
    struct StopOnSecondCall : qel::BSPTree::Progress
    {
        StopOnSecondCall(qel::Task& t, QELMSAddress address) : task(t), inner(4, address, t) {}
        void operator()(std::uint32_t nodes) const override
        {
            if (++calls == 2)
            {
                stoppedAt = nodes;
                task.RequestStop();
            }
            // Forwarded after the request, so that inner meets the stop within this same call.
            // That is why the count of calls is expected to stay at 2.
            inner(nodes);
        }
        qel::Task& task;
        qel::BSPProgress inner;
        // Mutable because the interface declares the call operator const.
        mutable int calls = 0;
        mutable std::uint32_t stoppedAt = 0;
    };
    const StopOnSecondCall progress(task, frontend.Address());
    const qel::SceneObjects objects(scene->objects);
    qel::BSPTree tree;
    // These arrays merely take the figures that build reports through its parameters; the test
    // does not read them.
    std::uint32_t n[7];
    float f[4];
    EXPECT_THROW(tree.build(progress, objects, n[0], n[1], n[2], n[3], n[4], f[0], n[5], f[1], n[6], f[2],
                            f[3], scene->inputFile),
                 qel::Task::StopThreadException);
    EXPECT_EQ(progress.calls, 2);
    // More than 1000 nodes existed by then, which shows that the build was broken off midway and
    // not before it had begun.
    EXPECT_GT(progress.stoppedAt, 1000u);
}

TEST_F(BoundingTaskTest, AStoppedTaskBuildsNothingAndReportsNoFailure)
{
    std::shared_ptr<SceneData> scene = NewScene(2);
    scene->objects = {Cube(0), Cube(5)};
    TaskRun run(scene, 1);
    // Pausing before the start keeps the task from finishing this tiny scene before the stop is
    // requested. TaskRun::Run is not used because it starts and waits in one step, leaving no
    // place for the request.
    run.task->Pause();
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    run.task->Start([&done] { done.set_value(); });
    run.task->RequestStop();
    // The completion callback has to run for a stopped task too, or whoever waits on it would
    // hang.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.task->FailureCode(), 0);
    EXPECT_EQ(scene->tree, nullptr);
    EXPECT_TRUE(SceneMessages().empty());
}

// ---------------------------------------------------------------------------
// Every method answers alike.

enum class SceneKind
{
    OneObject,
    UnboundedOnly,
    // Light sources without a shape, the scene for which the slabs have no root.
    LightsOnly,
    Inverted,
    Thousands,
    Boxes
};

// Builds the same scene of real shapes for every call with the same kind,
// naming each object (children included) by its place of creation.
class SceneMaker
{
public:
    // The fixed seed and the counter starting at 0 are what make two makers of the same kind agree
    // on shapes and names. The map is held by reference and must outlive the maker.
    SceneMaker(SceneKind k, std::map<const ObjectBase*, int>& ids) : kind(k), random(11), id(ids) {}

    // Call it once for each maker: a second call would go on with the advanced generator and
    // counter, giving other shapes and other names.
    std::vector<ObjectBase*> Make()
    {
        std::vector<ObjectBase*> list;
        switch (kind)
        {
        case SceneKind::OneObject:
            list.push_back(NewSphere({1, 2, 3}, 5));
            break;
        case SceneKind::UnboundedOnly:
            list.push_back(NewPlane({0, 1, 0}, 40));
            list.push_back(NewPlane({1, 0, 0}, -45));
            list.push_back(NewPlane({0.3, 0.4, -0.5}, 10));
            break;
        case SceneKind::LightsOnly:
            for (int i = 0; i < 3; ++i)
                list.push_back(Named(new qel::LightSource()));
            break;
        case SceneKind::Inverted:
            for (int i = 0; i < 6; ++i)
                list.push_back(RandomShape());
            // Twelve rounds go through the six variants of RandomInsideOut twice.
            for (int i = 0; i < 12; ++i)
                list.push_back(RandomInsideOut(i));
            break;
        case SceneKind::Boxes:
            for (int i = 0; i < 300; ++i)
                list.push_back(NewBox(Place(), Vector3d(Uniform(0.3, 3), Uniform(0.3, 3), Uniform(0.3, 3))));
            break;
        case SceneKind::Thousands:
            list.push_back(NewPlane({0, 1, 0}, 75));
            // Of the 3000, 75 are inside out (i = 7, 47, 87 and so on), 300 are CSG and 2625 plain
            // shapes. Since 7, 47 and 87 leave 1, 5 and 3 when divided by 6, and the pattern then
            // repeats, the inside-out ones here come from cases 1, 3 and the default; the Inverted
            // scene covers the rest.
            for (int i = 0; i < 3000; ++i)
                list.push_back(i % 40 == 7 ? RandomInsideOut(i) : i % 10 == 3 ? RandomCSG() : RandomShape());
            break;
        }
        // Done last, because the marks are read off finished boxes, and before the task runs,
        // because the task sorts and counts by the flag.
        for (ObjectBase* object : list)
            MarkUnbounded(object);
        return list;
    }

private:
    SceneKind kind;
    std::mt19937 random;
    std::map<const ObjectBase*, int>& id;
    int next = 0;

    ObjectBase* Named(ObjectBase* object)
    {
        // Assigns rather than inserts, so an object named a second time, as after
        // Invert_CSG_Object, takes the newer number. The counter advances either way, which keeps
        // the numbering equal between makers.
        id[object] = next++;
        return object;
    }
    // Every random choice draws from the one generator, so an added or removed draw changes all
    // shapes made after it.
    double Uniform(double low, double high)
    {
        return std::uniform_real_distribution<double>(low, high)(random);
    }
    Vector3d Place() { return Vector3d(Uniform(-50, 50), Uniform(-50, 50), Uniform(-50, 50)); }

    ObjectBase* NewSphere(const Vector3d& c, double r)
    {
        auto* s = new qel::Sphere();
        s->center = c;
        s->radius = r;
        s->Compute_BBox();
        return Named(s);
    }
    // Takes half the side lengths: centre 1 and half 0.5 on an axis span 0.5 to 1.5. The callers
    // pass positive halves, so corner1 is the lower corner on each axis, which the grazing test
    // relies on.
    ObjectBase* NewBox(const Vector3d& c, const Vector3d& half)
    {
        auto* b = new qel::Box();
        b->corner1 = c - half;
        b->corner2 = c + half;
        b->Compute_BBox();
        return Named(b);
    }
    ObjectBase* NewPlane(const Vector3d& n, double d)
    {
        auto* p = new qel::Plane();
        // Callers may pass a normal of any length but zero; (0.3, 0.4, -0.5), for one, has length
        // of about 0.71.
        p->normal = n.normalized();
        p->distance = d;
        p->Compute_BBox();
        return Named(p);
    }
    ObjectBase* NewDisc(const Vector3d& c, const Vector3d& n, double r)
    {
        auto* d = new qel::Disc();
        d->center = c;
        d->normal = n.normalized();
        // The disc stores squared radii, so radius 3 is kept as 9; an inner radius of 0 leaves no
        // hole.
        d->outerRadiusSquared = r * r;
        d->innerRadiusSquared = 0;
        d->Compute_Disc();
        return Named(d);
    }
    ObjectBase* RandomShape()
    {
        const Vector3d c = Place();
        if (Uniform(0, 1) < 0.7)
            return NewSphere(c, Uniform(0.5, 4));
        return NewBox(c, Vector3d(Uniform(0.3, 3), Uniform(0.3, 3), Uniform(0.3, 3)));
    }
    // Each part is shifted by at most 2 on each axis from the common centre and is about that
    // size, so two parts made around one centre often overlap and give the CSG operations
    // something to do.
    ObjectBase* Small(const Vector3d& c)
    {
        const Vector3d off(Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2));
        if (Uniform(0, 1) < 0.5)
            return NewSphere(c + off, Uniform(1, 3));
        return NewBox(c + off, Vector3d(Uniform(0.5, 2.5), Uniform(0.5, 2.5), Uniform(0.5, 2.5)));
    }
    // The children are attached before the box is computed, since a compound's box depends on
    // them. The compound is named after its children, so both have entries in the map, whichever
    // of them a hit reports.
    template <class T> T* WithChildren(T* csg, std::vector<ObjectBase*> children)
    {
        for (ObjectBase* child : children)
        {
            child->Type |= qel::OBJ_CHILD;
            csg->children.push_back(child);
        }
        csg->Compute_BBox();
        Named(csg);
        return csg;
    }
    // A difference is the intersection of the first shape with the inverse of the second: a point
    // counts as inside when it is in the first and not in the second. The second is therefore
    // inverted before the two are joined.
    ObjectBase* Difference(const Vector3d& c)
    {
        ObjectBase* first = Small(c);
        ObjectBase* second = Small(c);
        qel::Invert_Object(second);
        auto* d = WithChildren(new qel::CSGIntersection(true), {first, second});
        d->Type |= qel::OBJ_DIFFERENCE;
        return d;
    }
    ObjectBase* RandomCSG()
    {
        const Vector3d c = Place();
        switch (std::uniform_int_distribution<int>(0, 3)(random))
        {
        case 0:
            return WithChildren(new qel::CSGUnion(), {Small(c), Small(c)});
        case 1:
            return WithChildren(new qel::CSGMerge(), {Small(c), Small(c)});
        case 2:
            return WithChildren(new qel::CSGIntersection(false), {Small(c), Small(c)});
        default:
            return Difference(c);
        }
    }
    // Objects whose inside reaches beyond their box.
    ObjectBase* RandomInsideOut(int which)
    {
        const Vector3d c = Place();
        switch (which % 6)
        {
        case 0:
        {
            ObjectBase* s = Small(c);
            qel::Invert_Object(s);
            return s;
        }
        case 1:
        {
            // The De Morgan twin of a union: an intersection of inverted
            // children.
            ObjectBase* u = WithChildren(new qel::CSGUnion(), {Small(c), Small(c)});
            // Named again because the inversion hands back an object that may not be the one named
            // by WithChildren.
            return Named(qel::Invert_CSG_Object(u));
        }
        case 2:
        {
            ObjectBase* i = WithChildren(new qel::CSGIntersection(false), {Small(c), Small(c)});
            return Named(qel::Invert_CSG_Object(i));
        }
        case 3:
        {
            ObjectBase* hole = Small(c);
            qel::Invert_Object(hole);
            // The inverted child contains everything outside the hole, so the union has no bounded
            // extent although its other child is small.
            return WithChildren(new qel::CSGUnion(), {Small(c), hole});
        }
        case 4:
            // The z part of the normal is at least 0.2, so the vector can never be zero and can be
            // normalised.
            return NewDisc(c, Vector3d(Uniform(-1, 1), Uniform(-1, 1), Uniform(0.2, 1)), Uniform(1, 4));
        default:
            return Difference(c);
        }
    }
};

// One bounded scene and its queries, as the tracer makes them for each
// bounding method.
class BoundedScene
{
public:
    BoundedScene(SceneKind kind, int method) : scene(std::make_shared<SceneData>()), thread(scene), mailbox(0)
    {
        SceneMaker maker(kind, id);
        scene->objects = maker.Make();
        scene->boundingMethod = method;
        // Threshold 1 keeps the requested method from being dropped for too few objects, even in
        // the scene with a single sphere.
        run = std::make_unique<TaskRun>(scene, 1);
        // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(run->Run());
        EXPECT_EQ(run->task->FailureCode(), 0);
        // Sized only now, since the finite count is known after the run; the 0 in the initialiser
        // list is a placeholder. std::max keeps a negative count from becoming a huge unsigned
        // size.
        mailbox = qel::BSPTree::Mailbox(std::uint32_t(std::max(scene->numberOfFiniteObjects, 0)));
    }

    // The nearest hit: its depth and the name of the object hit, or -1.
    std::pair<double, int> Nearest(const qel::Ray& ray)
    {
        qel::Intersection best;
        bool found = false;
        const std::vector<ObjectBase*>& list = scene->objects;
        // The first index to be tested one by one. It is 0 without bounding, the list's size for
        // slabs, whose tree covers the whole list, and the finite count for the BSP tree. With
        // five objects of which two are finite, the BSP case goes on to test 2, 3 and 4.
        std::size_t tail = 0;
        switch (scene->boundingMethod)
        {
        case 1:
            found = qel::Intersect_BBox_Tree(queue, scene->boundingSlabs, ray, &best, &thread);
            tail = list.size();
            break;
        case 2:
        {
            BSPHits hits(list, ray, best, &thread);
            // An object can lie in several leaves, and the mailbox remembers which were already
            // tested. Marks left from the previous ray would make the tree skip objects.
            mailbox.clear();
            found = (*scene->tree)(ray.origin, ray.direction, hits, mailbox, best.depth);
            tail = std::size_t(scene->numberOfFiniteObjects);
            break;
        }
        default:
            break;
        }
        for (std::size_t i = tail; i < list.size(); ++i)
        {
            qel::Intersection local;
            // Starts from the best depth the tree found, so an unbounded object replaces it only
            // when strictly nearer.
            if (qel::Find_Intersection(&local, list[i], ray, &thread) && local.depth < best.depth)
            {
                best = local;
                found = true;
            }
        }
        // A miss gives a fixed pair, so that two methods compare equal without looking at the
        // unused depth. The lookup throws if a hit reports an object that was never named.
        return found ? std::make_pair(best.depth, id.at(best.object)) : std::make_pair(0.0, -1);
    }

    // The names of the objects that contain the point; a light source is
    // named by its shape.
    std::set<int> Containing(const Vector3d& point)
    {
        std::set<int> names;
        const std::vector<ObjectBase*>& list = scene->objects;
        std::size_t tail = 0;
        switch (scene->boundingMethod)
        {
        case 1:
        {
            const Collect collect(*this, names);
            // Every lets all candidates through and Collect records each object reported as
            // containing the point. The final false asks for all such objects, not just for the
            // first, as does the one in the BSP query.
            qel::Inside_BBox_Tree(queue, scene->boundingSlabs, point, Every(), collect, &thread, false);
            tail = list.size();
            break;
        }
        case 2:
        {
            BSPInside inside(*this, list, point, names);
            mailbox.clear();
            (*scene->tree)(point, inside, mailbox, false);
            tail = std::size_t(scene->numberOfFiniteObjects);
            break;
        }
        default:
            break;
        }
        for (std::size_t i = tail; i < list.size(); ++i)
            if (qel::Point_May_Be_Inside(list[i], point) &&
                qel::Inside_Object(point.data(), list[i], &thread))
                names.insert(NameOf(list[i]));
        return names;
    }

    // What every object answers, box or no box.
    std::set<int> TrulyContaining(const Vector3d& point)
    {
        std::set<int> names;
        for (ObjectBase* object : scene->objects)
            if (qel::Inside_Object(point.data(), object, &thread))
                names.insert(NameOf(object));
        return names;
    }

    std::shared_ptr<SceneData> scene;

private:
    struct Every : qel::PointObjectCondition
    {
        bool operator()(const Vector3d&, const ObjectBase*) const override { return true; }
    };
    struct Collect : qel::PointObjectCondition
    {
        Collect(BoundedScene& s, std::set<int>& n) : self(s), names(n) {}
        bool operator()(const Vector3d&, const ObjectBase* o) const override
        {
            // Allowed in a const operator because names is a reference, and constness does not
            // extend to the set it refers to.
            names.insert(self.NameOf(o));
            return true;
        }
        BoundedScene& self;
        std::set<int>& names;
    };
    // The tracer's callbacks of the BSP queries.
    struct BSPHits : qel::BSPTree::Intersect
    {
        BSPHits(const std::vector<ObjectBase*>& l, const qel::Ray& r, qel::Intersection& b,
                qel::SceneThreadData* t)
            : list(l), ray(r), best(b), thread(t)
        {
        }
        // The index is a position in the scene's list as the task left it, so the list must not be
        // reordered after the build. The result tells whether anything has been hit so far, not
        // whether this object was.
        bool operator()(std::uint32_t index, double& maxDistance) override
        {
            qel::Intersection local;
            if (qel::Find_Intersection(&local, list[index], ray, thread) && local.depth <= maxDistance &&
                local.depth < best.depth)
            {
                best = local;
                found = true;
                // Shortens the search: after a hit at depth 4 within a limit of 10, the limit is 4
                // and a later hit at 6 is refused.
                maxDistance = local.depth;
            }
            return found;
        }
        bool operator()() const override { return found; }
        const std::vector<ObjectBase*>& list;
        const qel::Ray& ray;
        qel::Intersection& best;
        qel::SceneThreadData* thread;
        bool found = false;
    };
    struct BSPInside : qel::BSPTree::Inside
    {
        BSPInside(BoundedScene& s, const std::vector<ObjectBase*>& l, const Vector3d& p, std::set<int>& n)
            : self(s), list(l), point(p), names(n)
        {
        }
        bool operator()(std::uint32_t index) override
        {
            // Objects in the tree keep their inside within their box.
            ObjectBase* object = list[index];
            if (qel::Point_In_BBox(object->bbox, point) &&
                qel::Inside_Object(point.data(), object, &self.thread))
            {
                names.insert(self.NameOf(object));
                found = true;
            }
            return found;
        }
        bool operator()() const override { return found; }
        BoundedScene& self;
        const std::vector<ObjectBase*>& list;
        const Vector3d& point;
        std::set<int>& names;
        bool found = false;
    };

    int NameOf(const ObjectBase* object) const
    {
        // A query may report a light source or the shape it looks like; both are reduced to the
        // shape's name so the sets compare equal. A light without a shape keeps its own name.
        if (const auto* light = dynamic_cast<const qel::LightSource*>(object))
            if (light->LooksLike() != nullptr)
                object = light->LooksLike();
        return id.at(object);
    }

    std::map<const ObjectBase*, int> id;
    qel::SceneThreadData thread;
    qel::PriorityQueue queue;
    qel::BSPTree::Mailbox mailbox;
    // Declared last and so destroyed first, which ends the task while the scene and the other
    // members still exist.
    std::unique_ptr<TaskRun> run;
};

TEST(BoundingMethodsTest, AnswerEveryRayAndPointAlike)
{
    struct Case
    {
        const char* name;
        SceneKind kind;
        // The methods the task keeps (a scene without a slab root falls
        // back to none).
        int slabs, bsp;
    };
    const Case cases[] = {
        {"one object", SceneKind::OneObject, 1, 2},
        {"unbounded objects only", SceneKind::UnboundedOnly, 1, 2},
        {"light sources only", SceneKind::LightsOnly, 0, 2},
        {"objects inside out", SceneKind::Inverted, 1, 2},
        {"a few thousand objects", SceneKind::Thousands, 1, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each method gets its own scene because the task may reorder the list and changes the
        // scene's method. The three are built alike, so their names can be compared although their
        // pointers differ.
        BoundedScene none(c.kind, 0);
        BoundedScene slabs(c.kind, 1);
        BoundedScene bsp(c.kind, 2);
        EXPECT_EQ(none.scene->boundingMethod, 0);
        EXPECT_EQ(slabs.scene->boundingMethod, c.slabs);
        EXPECT_EQ(bsp.scene->boundingMethod, c.bsp);
        // The counts agree too.
        EXPECT_EQ(slabs.scene->numberOfFiniteObjects, none.scene->numberOfFiniteObjects);
        EXPECT_EQ(bsp.scene->numberOfFiniteObjects, none.scene->numberOfFiniteObjects);
        EXPECT_EQ(slabs.scene->numberOfInfiniteObjects, none.scene->numberOfInfiniteObjects);

        std::mt19937 random(29);
        // Wider than the range of -50 to 50 in which shapes are placed, so origins fall both among
        // the shapes and outside them.
        std::uniform_real_distribution<double> coordinate(-70.0, 70.0);
        std::normal_distribution<double> normal;
        int hits = 0, insides = 0;
        for (int i = 0; i < 400; ++i)
        {
            const Vector3d origin(coordinate(random), coordinate(random), coordinate(random));
            // Three normal values, once normalised, give directions spread evenly over the sphere.
            Vector3d direction(normal(random), normal(random), normal(random));
            // Some rays run along an axis.
            if (i % 8 == 0)
            {
                direction = Vector3d(0, 0, 0);
                // Ray 0 runs along +x, ray 8 along -z, ray 16 along +y and ray 24 along -x. Their
                // zero components exercise the handling of rays parallel to box faces.
                direction[i % 3] = (i % 16 == 0) ? 1 : -1;
            }
            const qel::Ray ray(origin, direction.normalized());
            const auto expected = none.Nearest(ray);
            // Compares depths exactly, without a tolerance: bounding decides which objects are
            // tested, not how a hit is computed.
            ASSERT_EQ(slabs.Nearest(ray), expected) << "ray " << i;
            ASSERT_EQ(bsp.Nearest(ray), expected) << "ray " << i;
            hits += expected.second >= 0;

            const std::set<int> truth = none.TrulyContaining(origin);
            ASSERT_EQ(none.Containing(origin), truth) << "point " << i;
            ASSERT_EQ(slabs.Containing(origin), truth) << "point " << i;
            ASSERT_EQ(bsp.Containing(origin), truth) << "point " << i;
            insides += !truth.empty();
        }
        // The scenes are not empty of answers.
        if (c.kind != SceneKind::LightsOnly)
        {
            EXPECT_GT(hits, 0);
        }
        // Not asked of the other scenes: the single sphere of radius 5 fills about 0.02 percent of
        // the cube the points are drawn from, so 400 points will probably all miss it.
        if (c.kind == SceneKind::Inverted || c.kind == SceneKind::Thousands)
        {
            EXPECT_GT(insides, 0);
        }
    }
}

// Rays aimed exactly at edges and corners of the boxes, from near and far
// origins: where the exact test meets a box, no bounding method loses it.
TEST(BoundingMethodsTest, AnswerRaysGrazingBoxEdgesAlike)
{
    BoundedScene none(SceneKind::Boxes, 0);
    BoundedScene slabs(SceneKind::Boxes, 1);
    BoundedScene bsp(SceneKind::Boxes, 2);
    ASSERT_EQ(slabs.scene->boundingMethod, 1);
    ASSERT_EQ(bsp.scene->boundingMethod, 2);

    std::mt19937 random(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int hits = 0;
    for (int i = 0; i < 3000; ++i)
    {
        // The 3000 rays go round the 300 boxes, ten for each. The aim is taken from the unbounded
        // scene, and the others hold the same boxes.
        const auto* box = dynamic_cast<const qel::Box*>(none.scene->objects[std::size_t(i) % 300]);
        ASSERT_NE(box, nullptr);
        Vector3d target;
        // Every fourth ray aims at a corner, where no axis is free. Otherwise the target lies at a
        // random place on an edge along axis i % 3, with the other two coordinates set exactly to
        // a face: i = 4 gives a corner, i = 5 an edge along z.
        const int along = i % 4 == 0 ? -1 : i % 3;
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = box->corner1[axis], high = box->corner2[axis];
            target[axis] = axis == along        ? low + unit(random) * (high - low)
                           : unit(random) < 0.5 ? low
                                                : high;
        }
        const double reach = i % 2 == 0 ? 80.0 : 2000.0;
        Vector3d origin(reach * (2.0 * unit(random) - 1.0), reach * (2.0 * unit(random) - 1.0),
                        reach * (2.0 * unit(random) - 1.0));
        if (i % 5 == 0)
            origin[i % 3] = target[i % 3];
        const qel::Ray ray(origin, (target - origin).normalized());
        const auto expected = none.Nearest(ray);
        ASSERT_EQ(slabs.Nearest(ray), expected) << "ray " << i;
        ASSERT_EQ(bsp.Nearest(ray), expected) << "ray " << i;
        hits += expected.second >= 0;
    }
    // Rounding decides whether a grazing ray hits or misses, so no exact number is expected, just
    // enough hits to show that the agreement is not one of misses.
    EXPECT_GT(hits, 1000);
}

} // namespace
