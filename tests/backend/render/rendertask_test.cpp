/*
 * Checks how a render task is tied to its view and how its failures reach the front end. A probe
 * task runs a function supplied by each test; an exception leaving it becomes the task's failure
 * code and, unless already reported, one message. The fixture collects these messages in its own
 * queue. A mark on the exception records that it has been reported, which keeps one error from
 * arriving twice.
 */
#include "backend/render/rendertask.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "backend/control/messagefactory.h"
#include "backend/scene/threaddata.h"
#include "testsupport/messagecollector.h"
#include "testsupport/probetask.h"

namespace
{

using qel_base::FourCC;
using qel_test::MessageCollector;

// Hands itself to the supplied function, so a test can reach the view from inside the running
// task.
class ProbeRenderTask : public qel::RenderTask
{
public:
    ProbeRenderTask(qel::ViewData* vd, std::function<void(ProbeRenderTask&)> work)
        : qel::RenderTask(vd), body(std::move(work))
    {
    }
    // Stopping has to happen here, while the function and the overrides still exist; by the time
    // the base destructor runs, a thread still in Run would be using destroyed members.
    ~ProbeRenderTask() override { Stop(); }

protected:
    void Run() override { body(*this); }
    void Stopped() override {}
    void Finish() override {}

private:
    std::function<void(ProbeRenderTask&)> body;
};

class RenderTaskTest : public ::testing::Test
{
protected:
    RenderTaskTest() : frontend({FourCC("VOut")})
    {
        scene->sceneId = 3;
        // Both ends share one queue, so the fixture receives what the task sends and also appears
        // as its source address.
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        view.SetViewId(9);
    }

    // Runs a task to its end; returns its failure code and deletes its data.
    int RunToEnd(std::function<void(ProbeRenderTask&)> work)
    {
        ProbeRenderTask task(&view, std::move(work));
        // The caller owns this data. It is destroyed before the task, being declared after it, so
        // the explicit Stop below must come first rather than be left to the destructor.
        std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
        task.Start([] {});
        // A non-fatal check, so the task is still stopped if the wait fails.
        EXPECT_TRUE(qel_test::WaitUntil([&] { return task.IsDone(); }));
        task.Stop();
        return task.FailureCode(0);
    }

    // Returns the collector's own list, not a copy, after fetching what is waiting in the queue.
    std::vector<QELMS_Message>& Received()
    {
        frontend.Drain();
        return frontend.messages;
    }

    MessageCollector frontend;
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    qel::ViewData view{scene};
};

TEST_F(RenderTaskTest, KnowsItsViewAndMakesViewThreadData)
{
    ProbeRenderTask task(&view, [](ProbeRenderTask&) {});
    std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
    EXPECT_EQ(task.GetViewData(), &view);
    EXPECT_EQ(task.GetSceneData(), scene);
    // The task hands out its data as the base type; the cast proves that it made the view-specific
    // kind.
    auto* threadData = dynamic_cast<qel::ViewThreadData*>(data.get());
    ASSERT_NE(threadData, nullptr);
    EXPECT_EQ(threadData->GetViewData(), &view);
    EXPECT_EQ(threadData->GetSceneData(), scene);
    EXPECT_EQ(threadData->GetTask(), &task);
}

TEST_F(RenderTaskTest, NullViewDataIsRefused)
{
    // The base constructor throws, so no task exists and nothing needs stopping.
    EXPECT_THROW(ProbeRenderTask(nullptr, [](ProbeRenderTask&) {}), qel_base::Exception);
}

TEST_F(RenderTaskTest, AFatalErrorIsSentOncePerException)
{
    ProbeRenderTask task(&view, [](ProbeRenderTask&) {});
    std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
    qel_base::Exception e("Trace", "t.cpp", 1, qel_base::OutOfMemory, "no memory left");
    // The first call sends and marks the exception; the second sees the mark and sends nothing.
    task.SendFatalError(e);
    task.SendFatalError(e);
    EXPECT_TRUE(e.front_end_notified());

    qel_base::Exception reported("Trace", "t.cpp", 1, "already told");
    // Marked by hand before its first send, so it adds no message: three calls leave one in the
    // queue.
    reported.set_front_end_notified(true);
    task.SendFatalError(reported);

    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    QELMS_Message& m = msgs[0];
    EXPECT_EQ(m.GetType(kQELMSObjectClassID), FourCC("CtrD"));
    EXPECT_EQ(m.GetClass(), FourCC("VOut"));
    EXPECT_EQ(m.GetIdentifier(), FourCC("ErrW"));
    EXPECT_EQ(m.GetString(FourCC("ETxt")), "no memory left");
    EXPECT_EQ(m.GetInt(FourCC("Erro")), 0);
    EXPECT_EQ(m.GetInt(FourCC("ViId")), 9);
    EXPECT_EQ(m.GetSourceAddress(), frontend.Address());
}

TEST_F(RenderTaskTest, AFailingTaskReportsThroughItsHandler)
{
    const int code = RunToEnd(
        [](ProbeRenderTask&)
        { throw qel_base::Exception("Run", __FILE__, __LINE__, qel_base::CannotOpenFile, "missing map"); });
    EXPECT_EQ(code, qel_base::CannotOpenFile);
    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].GetIdentifier(), FourCC("ErrW"));
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "missing map");
}

TEST_F(RenderTaskTest, AnErrorTheFactoryReportedIsNotReportedAgain)
{
    const int code = RunToEnd(
        [this](ProbeRenderTask& t)
        {
            qel::MessageFactory factory(10, 370, "Photon", scene->backendAddress, scene->frontendAddress,
                                        scene->sceneId, t.GetViewData()->GetViewId());
            // This call sends its own message and then throws. The task still fails with that
            // exception but finds it marked, so the single message is ErrF and no ErrW follows.
            factory.Error("%s", "no photons");
        });
    EXPECT_EQ(code, qel_base::Uncategorized);
    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].GetIdentifier(), FourCC("ErrF"));
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "Photon Error: no photons");
}

TEST_F(RenderTaskTest, AStandardExceptionIsReportedWithItsText)
{
    // A standard exception has no error code, so the task falls back to Uncategorized and takes
    // the text from the exception.
    const int code = RunToEnd([](ProbeRenderTask&) { throw std::runtime_error("bad block"); });
    EXPECT_EQ(code, qel_base::Uncategorized);
    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "bad block");
}

} // namespace
