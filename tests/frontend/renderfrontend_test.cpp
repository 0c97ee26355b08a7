// The front end's render protocol against a scripted back end that runs on a
// thread of its own: the requests with their preconditions and failure
// replies, the routing of incoming messages, scene creation and the scene
// and view records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "frontend/console.h"
#include "frontend/display.h"
#include "frontend/filemessagehandler.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/imageprocessing.h"
#include "frontend/parsermessagehandler.h"
#include "frontend/renderfrontend.h"
#include "frontend/rendermessagehandler.h"
#include "testsupport/tempdir.h"
#include "testsupport/testconsole.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::SceneData;
using qel_frontend::ViewData;
using qel_test::TestConsole;
using namespace qel_base::Protocol;

// Stands in for a real display window. Width, height, gamma curve and glare value go to the base
// class, so tests read them back through its getters, while drawn pixels are dropped.
class TestDisplay : public qel_frontend::Display
{
public:
    TestDisplay(unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd) : Display(w, h, g, gd) {}
    void Initialise() override { ++initialised; }
    void DrawPixel(unsigned int, unsigned int, const RGBA8&) override {}
    // Counts the calls, so a test can tell a display that was set up once (value 1) from one that
    // was forgotten or set up twice.
    int initialised = 0;
};

// The output image processing as view creation sees it.
class TestImageProcessing
{
public:
    // The default is an empty pointer, which makes view creation build its own image. Passing an
    // image imitates a partly rendered picture that the view has to take over, provided its size
    // matches the view options.
    explicit TestImageProcessing(qel_frontend::ImagePtr img = qel_frontend::ImagePtr()) : image(img) {}
    // Hands out a reference, so the holder's own pointer is what the caller sees and can change,
    // not a copy of it.
    qel_frontend::ImagePtr& GetImage() { return image; }

private:
    qel_frontend::ImagePtr image;
};

// The production message handlers combined with the fake image processing.
// TheSystemsInstanceTakesTheImageOfItsImageProcessing leaves the last argument out and so covers
// the default one.
typedef qel_frontend::RenderFrontend<qel_frontend::ParserMessageHandler, qel_frontend::FileMessageHandler,
                                     qel_frontend::RenderMessageHandler, qel_frontend::ImageMessageHandler,
                                     TestImageProcessing>
    Frontend;
typedef qel_frontend::RenderFrontendBase::Id Id;

// A front end that records what the dispatcher hands to it.
class RoutingFrontend : public Frontend
{
public:
    using Frontend::Frontend;

    struct Call
    {
        // One string holds the route. For a fatal error the text and code are joined to it, for
        // example "fatal:Gone:-31", so that a single comparison checks all three.
        std::string target;
        Id id;
        QELMSType ident;
    };

    void HandleParserMessage(Id id, QELMSType ident, QELMS_Object&) override
    {
        calls.push_back({"parser", id, ident});
    }
    void HandleFileMessage(Id id, QELMSType ident, QELMS_Object&, QELMS_Object& reply) override
    {
        calls.push_back({"file", id, ident});
        // The text written here travels back to the sender as the reply. The routing test looks
        // for it on the back end's side, which proves that the reply object handed to the handler
        // is the one that is returned.
        reply.SetString(FourCC("Note"), "answered");
    }
    void HandleRenderMessage(Id id, QELMSType ident, QELMS_Object&) override
    {
        calls.push_back({"render", id, ident});
    }
    void HandleImageMessage(Id id, QELMSType ident, QELMS_Object&) override
    {
        calls.push_back({"image", id, ident});
    }
    void OutputFatalError(const std::string& text, int code) override
    {
        // A fatal error concerns no scene or view, so the record gets a default Id and identifier
        // 0. The routing test skips the Id checks for these entries.
        calls.push_back({"fatal:" + text + ":" + std::to_string(code), Id(), 0});
    }

    std::vector<Call> calls;
};

// A back end on its own thread: answers every control request with "Done"
// unless told otherwise, numbers scenes and views from 1, keeps every
// request it receives, and sends the messages given to Post.
class FakeBackend
{
public:
    FakeBackend()
    {
        // Bridges the start of the thread: the constructor blocks on it until the context is open,
        // the address is known and the receivers are installed. Without it a test could send to an
        // invalid address.
        std::promise<void> ready;
        // The thread is started in the constructor body because it uses members such as context,
        // mutex and outbox that are declared after it. In the initialiser list it could run before
        // they exist.
        thread = std::thread(
            [this, &ready]
            {
                // The context is opened, served and closed on this one thread, so that its
                // messages are handled here while the test thread plays the front end.
                QELMS_OpenContext(&context);
                QELMS_GetContextAddress(context, &address);
                // One receiver serves the three control classes. The wildcard identifier lets it
                // see each request of those classes, including ones a test does not expect, which
                // then show up in Received().
                for (QELMSType c : {kClassBackendControl, kClassSceneControl, kClassViewControl})
                    QELMS_InstallReceiver(context, &Receive, c, kQELMSType_WildCard, this);
                ready.set_value();
                Loop();
                QELMS_CloseContext(context);
            });
        ready.get_future().wait();
    }

    ~FakeBackend()
    {
        // The flag has to be set before the join, since Loop tests it once per round and would
        // otherwise keep the thread running. The join also keeps the members alive until the
        // thread no longer uses them.
        stop = true;
        thread.join();
    }

    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // The answer to the next requests of this identifier.
    void Answer(QELMSType ident, bool done, int code = 0, bool hasCode = true)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The entry stays until it is overwritten; answering a request does not use it up. A test
        // that wants "Done" again after a failure must say so with another call.
        answers[ident] = {done, hasCode, code};
    }

    std::vector<QELMS_Message> Received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so the caller can walk through it while the back end
        // thread goes on adding requests.
        return received;
    }

    std::vector<QELMSType> Idents()
    {
        std::vector<QELMSType> out;
        // Goes through Received(), which takes the lock itself. Holding the mutex here as well
        // would lock it twice on one thread, and std::mutex does not allow that.
        for (const QELMS_Message& m : Received())
            out.push_back(m.GetIdentifier());
        return out;
    }

    void Forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clears the log of requests but keeps the prepared answers and the scene and view
        // counters. Identifiers therefore go on counting upward across a Forget().
        received.clear();
    }

    // Sends msg from this thread to the address; with wait, the reply is
    // kept and Replies() counts it.
    void Post(const QELMS_Message& msg, QELMSAddress to, bool wait = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Queues the message instead of sending it, because the sending has to happen on the
        // thread that owns the back end's context. Loop picks it up in a later round, in the order
        // of the Post calls.
        outbox.push_back({msg, to, wait});
    }

    std::vector<QELMS_Message> Replies()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return replies;
    }

    std::size_t Pending()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Adds the messages that Loop has taken out of the outbox but not finished sending.
        // Counting the outbox alone would give 0 while a batch is still on its way.
        return outbox.size() + sending;
    }

    // Written by the back end thread before it sets the promise and left alone after that, so
    // tests can read it without the mutex.
    QELMSAddress address = QELMSInvalidAddress;

private:
    struct Reply
    {
        bool done;
        bool hasCode;
        int code;
    };
    // A queued message with its destination. The wait flag decides whether Loop sends it with a
    // reply object and blocks for the answer, or sends it and moves on.
    struct Outgoing
    {
        QELMS_Message msg;
        QELMSAddress to;
        bool wait;
    };

    void Loop()
    {
        while (!stop)
        {
            // Incoming requests are served first, then the outbox. Receive runs inside this call,
            // on this thread.
            QELMS_ProcessMessages(context, true, true);
            std::vector<Outgoing> out;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The swap and the new value of sending share one lock. Pending() then counts each
                // message once: three queued messages give 3 before the swap and 3 after it, and
                // the number drops as each is sent.
                out.swap(outbox);
                sending = out.size();
            }
            for (Outgoing& o : out)
            {
                o.msg.SetDestinationAddress(o.to);
                QELMS_Message reply(kObjectResult, kQELMSType_WildCard, kQELMSType_WildCard);
                // The mutex is not held while sending. With wait, the answer comes from the test
                // thread, and that thread polls Replies() and Pending(), which need the same
                // mutex; holding it here could leave both threads waiting for each other.
                QELMS_SendMessage(context, o.msg, o.wait ? &reply : nullptr,
                                  o.wait ? kQELMSSendMode_WaitReply : kQELMSSendMode_NoReply);
                // The reply is stored and the count lowered under one lock, so a test that sees
                // Pending() fall to 0 also finds the reply.
                std::lock_guard<std::mutex> lock(mutex);
                if (o.wait)
                    replies.push_back(reply);
                --sending;
            }
        }
    }

    // The callback for control requests. It logs the request, then fills in the reply from the
    // prepared answers. The object pointer comes through p because the receiver has to be a plain
    // function.
    static int Receive(QELMSObject* msg, QELMSObject* result, int, void* p)
    {
        FakeBackend* self = static_cast<FakeBackend*>(p);
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        // The logged request is built from a copy, so it does not rest on msg, which belongs to
        // the caller of this callback.
        QELMSObject_Copy(msg, &copy);
        QELMS_Message request(copy);
        const QELMSType ident = request.GetIdentifier();

        std::lock_guard<std::mutex> lock(self->mutex);
        self->received.push_back(request);
        // A request sent without waiting has no reply object. It is logged all the same, but
        // prepared answers have no effect on it; this is the case for StartParser and StartRender.
        if (result == nullptr)
            return 0;
        // The answer when no test has set one: "Done" without an error number.
        Reply answer{true, false, 0};
        auto a = self->answers.find(ident);
        if (a != self->answers.end())
            answer = a->second;
        QELMSMsg_SetMessageIdentifier(result, answer.done ? kIdentDone : kIdentFailed);
        // The error number goes into failure replies alone. A test can also leave it out through
        // hasCode to get a failure without a number.
        if (answer.hasCode && !answer.done)
            QELMSUtil_SetInt(result, kAttrErrorNumber, answer.code);
        // The counter moves on success only, so a refused creation uses up no number and the next
        // accepted scene follows the last one without a gap. Views are counted separately in the
        // same way.
        if (answer.done && ident == kIdentCreateScene)
            QELMSUtil_SetInt(result, kAttrSceneId, ++self->scenes);
        if (answer.done && ident == kIdentCreateView)
            QELMSUtil_SetInt(result, kAttrViewId, ++self->views);
        // This text is the reply to the connect request.
        // ConnectFailureRaisesTheReplyCodeAndRecordsNothing finds it again in the result object
        // and on the console.
        if (answer.done && ident == kIdentInfo)
            QELMSUtil_SetString(result, FourCC("Core"), "Fake back end");
        return 0;
    }

    std::thread thread;
    std::atomic<bool> stop{false};
    QELMSContext context = nullptr;
    std::mutex mutex;
    std::map<QELMSType, Reply> answers;
    std::vector<QELMS_Message> received;
    std::vector<Outgoing> outbox;
    std::size_t sending = 0;
    std::vector<QELMS_Message> replies;
    int scenes = 0;
    int views = 0;
};

// Builds the identifier from a string chosen at run time, first character in the highest byte:
// "ACon" gives 0x41436F6E. The casts to uint8_t keep a char above 127 from spreading its sign into
// the other bytes. The string needs at least four characters.
QELMSType Code(const char* s)
{
    return (QELMSType(std::uint8_t(s[0])) << 24) | (QELMSType(std::uint8_t(s[1])) << 16) |
           (QELMSType(std::uint8_t(s[2])) << 8) | QELMSType(std::uint8_t(s[3]));
}

// The inverse of Code, used so that a failed comparison prints readable letters. The shifts are
// 24, 16, 8 and 0, which takes the highest byte first.
std::string Text(QELMSType t)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[std::size_t(i)] = char((t >> (24 - 8 * i)) & 0xFF);
    return s;
}

// Reads the file in binary and through its own handle, so it sees what has reached the file and
// not text still buffered in a stream. A missing file gives "<missing>", which keeps it apart from
// an empty one.
std::string FileText(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Tests by opening the file for reading, so a file that cannot be read counts as absent. Do not
// use it on a FIFO: opening one for reading blocks until somebody opens it for writing.
bool Exists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

qel_base::UCS2String U(const std::string& s)
{
    return qel_base::UTF8toUCS2Lenient(s);
}

// The code of the exception that op raises; "none" when it raises nothing.
template <class F> std::string Outcome(F op)
{
    try
    {
        // Exceptions of other types are not caught here; they reach the test framework and fail
        // the test.
        op();
        return "none";
    }
    catch (const qel_base::Exception& e)
    {
        // A set code wins over the text. An exception with code -23 gives "-23", and one without a
        // code gives its message, so expected values in the tests can be either of the two.
        return e.error_code_set() ? std::to_string(e.error_code()) : std::string(e.what());
    }
}

class FrontendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QELMS_OpenContext(&context), 0);
        // The front end shares the context of the test thread, so its incoming messages are
        // handled when the test calls QELMS_ProcessMessages or ProcessUntil.
        fe.reset(new Frontend(context));
        QELMS_Object connect(kObjectControl);
        // Scene creation is refused on a back end that is not connected, so each test starts out
        // connected.
        fe->ConnectToBackend(backend.address, connect, nullptr, nullptr);
        // Drops the connect request from the log, so that tests can count requests from zero.
        backend.Forget();
    }

    void TearDown() override
    {
        // The front end works on this context, so it has to be gone before the context is closed.
        // After DestructionReleasesRecords the pointer is already empty and the reset does
        // nothing.
        fe.reset();
        QELMS_CloseContext(context);
    }

    Frontend::ConsoleFactory Consoles()
    {
        return [this]
        {
            // Each console is kept in the fixture as well, so tests can read its lines. This
            // shared ownership also keeps it alive beyond its scene, which is why
            // DestructionReleasesRecords clears the list first.
            consoles.push_back(std::make_shared<TestConsole>());
            return consoles.back();
        };
    }

    Frontend::DisplayFactory Displays()
    {
        return [this](unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd)
        {
            // Recorded in the order of creation. The size of the list shows whether the factory
            // was called at all, for instance not for a view with "Disp" set to false.
            displays.push_back(std::make_shared<TestDisplay>(w, h, g, gd));
            return displays.back();
        };
    }

    // A scene that has been parsed (state 5).
    Id ReadyScene(QELMS_Object& opts)
    {
        const Id sid = fe->CreateScene(backend.address, opts, Consoles());
        QELMS_Object done(kObjectControl);
        // The parser's "Done" is handed in directly, without StartParser and without a message
        // from the back end. The back end's log then holds just the creation request.
        fe->HandleParserMessage(sid, kIdentDone, done);
        EXPECT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady);
        return sid;
    }

    QELMS_Object ViewOptions(bool outputToFile = false)
    {
        QELMS_Object opts(kObjectControl);
        // The size 8 by 6 is what the display and image checks expect, and what a supplied partial
        // image has to match.
        opts.SetInt(FourCC("Widt"), 8);
        opts.SetInt(FourCC("Heig"), 6);
        opts.SetBool(FourCC("OToF"), outputToFile);
        return opts;
    }

    // Handles the front end's messages until done() holds or five seconds
    // have passed.
    bool ProcessUntil(const std::function<bool()>& done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is tested before each round, so nothing is processed when it already
        // holds. It runs on the test thread and may use the back end's locking getters.
        while (!done())
        {
            // Gives up with false, so that a message that does not come fails the test through
            // ASSERT_TRUE and does not keep it looping.
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            QELMS_ProcessMessages(context, true, true);
        }
        return true;
    }

    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    FakeBackend backend;
    QELMSContext context = nullptr;
    std::unique_ptr<Frontend> fe;
    std::vector<std::shared_ptr<TestConsole>> consoles;
    std::vector<std::shared_ptr<TestDisplay>> displays;
};

// ---------------------------------------------------------------------------
// Requests

TEST_F(FrontendTest, RequestsCheckStatesAndReplies)
{
    // Each operation receives both records and uses the one it needs. Scene and view requests can
    // then share one table and one loop.
    typedef std::function<void(Frontend&, SceneData&, ViewData&, Id)> Op;
    struct Case
    {
        const char* name;
        Op op;
        // Selects the record whose state is set and checked, and whether the request must carry
        // kAttrSceneId or kAttrViewId.
        bool onScene;
        int before;
        const char* reply; // "Done", or the failure's "ErrN"
        const char* sent;  // identifier the back end must get, "" for none
        std::string outcome;
        int after;
    };
    // Calls the variant that takes the record directly. The scene or view does not have to be
    // known to the front end, so any starting state can be tried without going through the steps
    // that lead to it.
    const Op startParser = [](Frontend& f, SceneData& sd, ViewData&, Id id)
    {
        QELMS_Object o(kObjectControl);
        f.StartParser(sd, id, o);
    };
    const Op pauseParser = [](Frontend& f, SceneData& sd, ViewData&, Id id) { f.PauseParser(sd, id); };
    const Op resumeParser = [](Frontend& f, SceneData& sd, ViewData&, Id id) { f.ResumeParser(sd, id); };
    const Op stopParser = [](Frontend& f, SceneData& sd, ViewData&, Id id) { f.StopParser(sd, id); };
    const Op closeScene = [](Frontend& f, SceneData& sd, ViewData&, Id id) { f.CloseScene(sd, id); };
    const Op startRender = [](Frontend& f, SceneData&, ViewData& vd, Id id)
    {
        QELMS_Object o(kObjectControl);
        f.StartRender(vd, id, o);
    };
    const Op pauseRender = [](Frontend& f, SceneData&, ViewData& vd, Id id) { f.PauseRender(vd, id); };
    const Op resumeRender = [](Frontend& f, SceneData&, ViewData& vd, Id id) { f.ResumeRender(vd, id); };
    const Op stopRender = [](Frontend& f, SceneData&, ViewData& vd, Id id) { f.StopRender(vd, id); };
    const Op closeView = [](Frontend& f, SceneData&, ViewData& vd, Id id) { f.CloseView(vd, id); };

    // A wrong starting state raises 2 and sends nothing. A failure reply raises its code when it
    // is negative, while codes 0 and 2 pass as success. The state after a refusal depends on the
    // request: with -23, PauseParser stays at 2, StopParser goes on to 4, CloseScene ends at 9 and
    // CloseView at 8.
    const Case cases[] = {
        {"StartParser", startParser, true, 1, "Done", "StaP", "none", 2},
        {"StartParser", startParser, true, 2, "Done", "", "2", 2},
        {"PauseParser", pauseParser, true, 2, "Done", "PauP", "none", 3},
        {"PauseParser", pauseParser, true, 2, "2", "PauP", "none", 3},
        {"PauseParser", pauseParser, true, 2, "-23", "PauP", "-23", 2},
        {"PauseParser", pauseParser, true, 1, "Done", "", "2", 1},
        {"ResumeParser", resumeParser, true, 3, "Done", "ResP", "none", 2},
        {"ResumeParser", resumeParser, true, 2, "Done", "", "2", 2},
        {"StopParser", stopParser, true, 1, "Done", "", "2", 1},
        {"StopParser", stopParser, true, 3, "Done", "StpP", "none", 4},
        {"StopParser", stopParser, true, 2, "-23", "StpP", "-23", 4},
        {"CloseScene", closeScene, true, 5, "Done", "CloS", "none", 5},
        {"CloseScene", closeScene, true, 5, "-23", "CloS", "-23", 9},
        {"StartRender", startRender, false, 5, "Done", "StaR", "none", 2},
        {"StartRender", startRender, false, 1, "Done", "StaR", "none", 2},
        {"StartRender", startRender, false, 2, "Done", "", "2", 2},
        {"PauseRender", pauseRender, false, 2, "0", "PauR", "none", 3},
        {"PauseRender", pauseRender, false, 3, "Done", "", "2", 3},
        {"ResumeRender", resumeRender, false, 3, "Done", "ResR", "none", 2},
        {"ResumeRender", resumeRender, false, 3, "-1", "ResR", "-1", 3},
        {"StopRender", stopRender, false, 3, "Done", "StpR", "none", 4},
        {"StopRender", stopRender, false, 5, "Done", "", "2", 5},
        {"CloseView", closeView, false, 5, "-23", "CloV", "-23", 8},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " from state " + std::to_string(c.before) + " reply " + c.reply);
        backend.Forget();
        const std::string reply = c.reply;
        // Answers outlive a round of the loop, so the eight waiting requests are all set again for
        // each case. The two starts are left out because they ask for no reply.
        for (QELMSType ident : {kIdentPauseParser, kIdentResumeParser, kIdentStopParser, kIdentCloseScene,
                                kIdentPauseRender, kIdentResumeRender, kIdentStopRender, kIdentCloseView})
        {
            if (reply == "Done")
                backend.Answer(ident, true);
            else
                backend.Answer(ident, false, std::stoi(reply));
        }

        SceneData sd;
        // The conditional names one of the two state fields, and the assignment goes to that
        // field. The other record keeps its default.
        ViewData vd;
        (c.onScene ? sd.state : vd.state) = c.before;
        // The number 7 belongs to no scene or view of the back end. It serves as a marker that has
        // to come back in the request.
        const Id id(backend.address, 7);
        EXPECT_EQ(Outcome([&] { c.op(*fe, sd, vd, id); }), c.outcome);
        EXPECT_EQ(c.onScene ? sd.state : vd.state, c.after);

        // The no-wait starts arrive a little later.
        const std::string sent = c.sent;
        if (!sent.empty())
            ASSERT_TRUE(ProcessUntil([&] { return !backend.Received().empty(); }));
        else
            QELMS_ProcessMessages(context, true, true);
        const std::vector<QELMS_Message> got = backend.Received();
        if (sent.empty())
        {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Text(got[0].GetIdentifier()), sent);
        EXPECT_EQ(got[0].GetInt(c.onScene ? kAttrSceneId : kAttrViewId), 7);
    }
}

// The same options object goes through a start request and a view creation. The value 321 has to
// arrive in both, next to the scene identifier that the front end adds.
TEST_F(FrontendTest, RequestsCarryTheCallersOptions)
{
    SceneData sd;
    sd.state = qel_frontend::kSceneCreated;
    QELMS_Object opts(kObjectControl);
    opts.SetInt(FourCC("Widt"), 321);
    fe->StartParser(sd, Id(backend.address, 3), opts);
    ViewData vd;
    const Id vid = fe->CreateView(sd, vd, Id(backend.address, 3), opts);
    // The identifier comes from the reply and not from the scene's 3: this is the first view the
    // back end hands out, so it is 1.
    EXPECT_EQ(vid, Id(backend.address, 1));
    // StartParser does not wait for its request to be served, so the log may be a message short
    // when CreateView returns.
    ASSERT_TRUE(ProcessUntil([&] { return backend.Received().size() == 2; }));
    for (const QELMS_Message& m : backend.Received())
    {
        EXPECT_EQ(m.GetInt(FourCC("Widt")), 321);
        EXPECT_EQ(m.GetInt(kAttrSceneId), 3);
    }
    EXPECT_EQ(backend.Received()[0].GetClass(), kClassSceneControl);
}

TEST_F(FrontendTest, ConnectFailureRaisesTheReplyCodeAndRecordsNothing)
{
    // A second back end is needed because the fixture has already connected to its own one.
    FakeBackend other;
    other.Answer(kIdentInfo, false, -18);
    auto console = std::make_shared<TestConsole>();
    QELMS_Object connect(kObjectControl);
    QELMS_Object result;
    EXPECT_EQ(Outcome([&] { fe->ConnectToBackend(other.address, connect, &result, console); }), "-18");
    EXPECT_FALSE(fe->IsConnected(other.address));
    // A failed connection prints nothing, although a console was supplied.
    EXPECT_TRUE(console->lines.empty());

    // Scenes are created only on connected back ends.
    QELMS_Object opts(kObjectControl);
    EXPECT_EQ(Outcome([&] { fe->CreateScene(other.address, opts, Consoles()); }), "TODO");
    // The single entry is the failed connect request. The refused scene creation did not reach the
    // back end.
    EXPECT_TRUE(other.Idents().size() == 1);

    other.Answer(kIdentInfo, true);
    fe->ConnectToBackend(other.address, connect, &result, console);
    EXPECT_TRUE(fe->IsConnected(other.address));
    EXPECT_EQ(result.GetString(FourCC("Core")), "Fake back end");
    // The console collects text until it is flushed, so the checks of its contents come after this
    // call.
    console->flush();
    EXPECT_NE(console->All().find("Fake back end"), std::string::npos);
    EXPECT_NE(console->All().find("Primary QelTrace Architects/Developers: (Alphabetically)"),
              std::string::npos);

    // Disconnecting forgets the address before the request goes out.
    other.Answer(kIdentDone, false, -1);
    EXPECT_EQ(Outcome([&] { fe->DisconnectFromBackend(other.address); }), "-1");
    EXPECT_FALSE(fe->IsConnected(other.address));
}

// A default Id has the invalid address and identifier 0. Closing with it is no error and leaves
// the state alone, even though both records are in states from which a close is possible.
TEST_F(FrontendTest, DefaultIdsCloseNothing)
{
    SceneData sd;
    sd.state = qel_frontend::kSceneReady;
    ViewData vd;
    vd.state = qel_frontend::kViewRendered;
    fe->CloseScene(sd, Id());
    fe->CloseView(vd, Id());
    QELMS_ProcessMessages(context, true, true);
    EXPECT_TRUE(backend.Received().empty());
    EXPECT_EQ(sd.state, qel_frontend::kSceneReady);
    EXPECT_EQ(vd.state, qel_frontend::kViewRendered);
}

// ---------------------------------------------------------------------------
// Incoming messages

TEST(FrontendRouting, MessagesReachTheirDispatcherByClass)
{
    FakeBackend backend;
    QELMSContext context = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&context), 0);
    QELMSAddress self = QELMSInvalidAddress;
    // The back end needs this address as the destination for the messages it posts.
    QELMS_GetContextAddress(context, &self);
    {
        // Lives in an inner block, so that it is destroyed before the context it works on is
        // closed.
        RoutingFrontend fe(context);

        struct Case
        {
            QELMSType msgclass;
            QELMSType ident;
            const char* target; // "" when the message must be ignored
            // The attribute that carries the identifier, or 0 for a message that names neither a
            // scene nor a view.
            QELMSType idKey;
        };
        // The last two entries cover both ways of being ignored: an unknown class with a known
        // identifier, and a known class with an identifier it does not handle. The failure from
        // the back end has no text or code here, so the defaults "Unknown failure in backend!" and
        // 0 are expected.
        const Case cases[] = {
            {kClassSceneOutput, kIdentWarning, "parser", kAttrSceneId},
            {kClassSceneOutput, kIdentDone, "parser", kAttrSceneId},
            {kClassViewOutput, kIdentProgress, "render", kAttrViewId},
            {kClassViewOutput, kIdentFailed, "render", kAttrViewId},
            {kClassViewImage, kIdentPixelBlockSet, "image", kAttrViewId},
            {kClassViewImage, kIdentFilledRectangleSet, "image", kAttrViewId},
            {kClassFileAccess, kIdentCreatedFile, "file", kAttrSceneId},
            {kClassBackendControl, kIdentFailed, "fatal:Unknown failure in backend!:0", 0},
            {FourCC("XXXX"), kIdentWarning, "", kAttrSceneId},
            {kClassSceneOutput, kIdentParserOptions, "", kAttrSceneId},
        };
        for (const Case& c : cases)
        {
            QELMS_Message m(kObjectControl, c.msgclass, c.ident);
            if (c.idKey != 0)
                m.SetInt(c.idKey, 42);
            backend.Post(m, self);
        }
        // A message with a reply that the back end waits for.
        QELMS_Message ask(kObjectControl, kClassFileAccess, kIdentFindFile);
        ask.SetInt(kAttrSceneId, 5);
        // Posted last, and the outbox is sent in order. Once its reply is there, the ten messages
        // before it have been sent too.
        backend.Post(ask, self, true);

        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((backend.Replies().empty() || backend.Pending() != 0) &&
               std::chrono::steady_clock::now() < giveUp)
            QELMS_ProcessMessages(context, true, true);
        // Handles what is still queued before the calls are counted, since messages without a
        // reply may be waiting after the back end has finished sending.
        while (QELMS_ProcessMessages(context, false, false) == 1)
        {
        }

        // Eight of the ten cases have a target, and the message with a reply adds one more "file",
        // so nine calls are expected, in the order of posting.
        std::vector<std::string> expected;
        for (const Case& c : cases)
            if (*c.target != '\0')
                expected.push_back(c.target);
        expected.push_back("file");
        ASSERT_EQ(fe.calls.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(fe.calls[i].target, expected[i]) << i;
            if (fe.calls[i].target.rfind("fatal", 0) != 0)
            {
                // The Id names the sender and the message's scene or view.
                EXPECT_EQ(fe.calls[i].id.GetAddress(), backend.address);
                // The last call belongs to the message that waits for a reply and carries 5; the
                // table's messages carry 42.
                EXPECT_EQ(fe.calls[i].id.GetIdentifier(), i + 1 == expected.size() ? 5 : 42);
            }
        }
        ASSERT_EQ(backend.Replies().size(), 1u);
        EXPECT_EQ(backend.Replies()[0].TryGetString(FourCC("Note"), ""), "answered");

        // A fatal back-end message passes its own text and code on.
        fe.calls.clear();
        QELMS_Message fatal(kObjectControl, kClassBackendControl, kIdentFailed);
        fatal.SetString(kAttrEnglishText, "Gone");
        fatal.SetInt(kAttrErrorNumber, -31);
        backend.Post(fatal, self);
        const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fe.calls.empty() && std::chrono::steady_clock::now() < later)
            QELMS_ProcessMessages(context, true, true);
        ASSERT_EQ(fe.calls.size(), 1u);
        EXPECT_EQ(fe.calls[0].target, "fatal:Gone:-31");
    }
    QELMS_CloseContext(context);
}

TEST(FrontendIds, OrderByIdentifier)
{
    int a = 0;
    const Id none;
    EXPECT_EQ(none.GetAddress(), QELMSInvalidAddress);
    // The members of a default Id are fixed values and not left undefined, so code can compare
    // against them.
    EXPECT_EQ(none.GetIdentifier(), 0);
    EXPECT_TRUE(Id(&a, 1) < Id(&a, 2));
    EXPECT_FALSE(Id(&a, 2) < Id(&a, 1));
    EXPECT_FALSE(Id(&a, 2) < Id(&a, 2));
    // Inserted in descending order, so the first entry can be 1 only if the map sorts by
    // identifier.
    std::map<Id, int> m;
    m[Id(&a, 2)] = 2;
    m[Id(&a, 1)] = 1;
    EXPECT_EQ(m.begin()->second, 1);

    // A message from another context of the back end (a task thread's)
    // finds the record of its identifier, never another one, whichever way
    // the two addresses compare.
    int b[2] = {0, 0};
    for (int* sender : {&b[0], &b[1]})
    {
        int* owner = sender == &b[0] ? &b[1] : &b[0];
        std::map<Id, int> records{{Id(owner, 1), 1}, {Id(owner, 2), 2}, {Id(owner, 3), 3}};
        for (int id = 1; id <= 3; ++id)
        {
            // The records are stored under the other address, so the lookup succeeds only while
            // the ordering ignores addresses. An ordering by address would find nothing here.
            auto i = records.find(Id(sender, id));
            ASSERT_NE(i, records.end());
            EXPECT_EQ(i->second, id);
        }
    }
}

// ---------------------------------------------------------------------------
// Scene creation

TEST_F(FrontendTest, CreateSceneResolvesPathsAndLibraries)
{
    QELMS_Object opts(kObjectControl);
    opts.SetUCS2String(FourCC("IFNa"), U("scenes/demo/scene.qel"));
    opts.SetUCS2String(FourCC("OFNa"), U(dir.path() + "/image.png"));
    QELMS_List libs;
    // Three kinds of entry: one without a closing slash, which gets one, an empty one, which is
    // dropped, and one that already ends in a slash and stays as it is. Two paths remain from
    // three.
    for (const char* p : {"/usr/share/inc", "", "lib/"})
    {
        QELMS_Attribute a(U(p).c_str());
        libs.Append(a);
    }
    opts.Set(FourCC("LibP"), libs);
    opts.SetBool(FourCC("Verb"), false);

    const Id sid = fe->CreateScene(backend.address, opts, Consoles());
    EXPECT_EQ(sid, Id(backend.address, 1));
    const SceneData* sd = fe->GetSceneData(sid);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->state, qel_frontend::kSceneCreated);
    EXPECT_EQ(qel_base::UCS2toUTF8(sd->scenePath()), "scenes/demo/");
    EXPECT_EQ(qel_base::UCS2toUTF8(sd->outputPath()), dir.path() + "/");
    // The output folder is written back for later steps.
    EXPECT_EQ(qel_base::UCS2toUTF8(opts.GetUCS2String(FourCC("OPat"))), dir.path() + "/");
    ASSERT_EQ(sd->searchPaths.size(), 2u);
    EXPECT_EQ(qel_base::UCS2toUTF8(sd->searchPaths.front()()), "/usr/share/inc/");
    EXPECT_EQ(qel_base::UCS2toUTF8(sd->searchPaths.back()()), "lib/");
    EXPECT_FALSE(sd->verbose);
    // Without any switches each stream goes to the console except kStreamAll, which is off.
    for (int i = 0; i < qel_frontend::kStreamSlots; ++i)
        EXPECT_EQ(sd->consoleOutput[i], i != qel_frontend::kStreamAll) << i;

    // The console comes from the factory and was initialised once.
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(fe->GetConsole(sid), consoles[0]);
    EXPECT_EQ(consoles[0]->initialised, 1);
    // Asking for an unknown scene gives an empty pointer and no exception.
    EXPECT_EQ(fe->GetConsole(Id(backend.address, 99)), nullptr);
    ASSERT_EQ(backend.Idents().size(), 1u);
    EXPECT_EQ(backend.Idents()[0], kIdentCreateScene);
}

TEST_F(FrontendTest, ConsoleSwitches)
{
    struct Case
    {
        // The switches to set, written as plain strings because they are turned into identifiers
        // in the loop by Code.
        std::vector<std::pair<const char*, bool>> set;
        bool expected[5]; // streams 2 to 6
    };
    // "ACon" overrides the single switches in both directions: false silences the five streams in
    // spite of "DCon" true, and true turns them on in spite of "WCon" false. Without it each
    // switch counts for itself, so the last case turns off streams 3 and 6.
    const Case cases[] = {
        {{}, {true, true, true, true, true}},
        {{{"ACon", false}, {"DCon", true}}, {false, false, false, false, false}},
        {{{"ACon", true}, {"WCon", false}}, {true, true, true, true, true}},
        {{{"WCon", false}, {"FCon", false}}, {true, false, true, true, false}},
    };
    for (const Case& c : cases)
    {
        QELMS_Object opts(kObjectControl);
        for (const auto& s : c.set)
            opts.SetBool(Code(s.first), s.second);
        const Id sid = fe->CreateScene(backend.address, opts, Consoles());
        const SceneData* sd = fe->GetSceneData(sid);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(sd->consoleOutput[i + 2], c.expected[i]) << "stream " << i + 2;
        EXPECT_FALSE(sd->consoleOutput[qel_frontend::kStreamAll]);
    }
}

TEST_F(FrontendTest, StreamFilesOpenInTheOutputFolder)
{
    QELMS_Object opts(kObjectControl);
    opts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    // A value that reads as true asks for the stream's default file name, here "debug.out".
    opts.SetUCS2String(FourCC("DFNa"), U("on"));
    opts.SetUCS2String(FourCC("RFNa"), U("render.log"));
    // A value that reads as false turns the file off.
    opts.SetUCS2String(FourCC("WFNa"), U("off"));
    // The capital letter shows that the false words are recognised regardless of case.
    opts.SetUCS2String(FourCC("SFNa"), U("No"));
    // A file name that merely starts like a false word is a file name.
    opts.SetUCS2String(FourCC("FFNa"), U("no_fatal.txt"));
    // An empty value (as in "All_File=") names no file.
    opts.SetUCS2String(FourCC("AFNa"), U(""));

    const Id sid = fe->CreateScene(backend.address, opts, Consoles());
    const SceneData* sd = fe->GetSceneData(sid);
    EXPECT_TRUE(sd->streams[qel_frontend::kStreamDebug]);
    EXPECT_TRUE(sd->streams[qel_frontend::kStreamRender]);
    EXPECT_TRUE(sd->streams[qel_frontend::kStreamFatal]);
    EXPECT_FALSE(sd->streams[qel_frontend::kStreamWarning]);
    EXPECT_FALSE(sd->streams[qel_frontend::kStreamStatistics]);
    EXPECT_FALSE(sd->streams[qel_frontend::kStreamAll]);
    // A stream that is turned off has neither an open file nor a stored name.
    EXPECT_TRUE(sd->streamNames[qel_frontend::kStreamWarning].empty());
    EXPECT_EQ(qel_base::UCS2toUTF8(sd->streamNames[qel_frontend::kStreamDebug]), "debug.out");
    EXPECT_TRUE(Exists(dir.At("debug.out")));
    EXPECT_TRUE(Exists(dir.At("render.log")));
    EXPECT_TRUE(Exists(dir.At("no_fatal.txt")));
    EXPECT_FALSE(Exists(dir.At("off")));
    EXPECT_FALSE(Exists(dir.At("warning.out")));
    EXPECT_FALSE(Exists(dir.At("No")));
    EXPECT_FALSE(Exists(dir.At("alltext.out")));
    // Without append the files start empty.
    EXPECT_EQ(FileText(dir.At("render.log")), "");
}

TEST_F(FrontendTest, AppendedStreamFilesStartWithTheBanner)
{
    // The file needs earlier contents: the banner is written only when there is something to
    // append to. "debug.out" does not exist yet and stays empty in the same run.
    ASSERT_TRUE(dir.Write("render.out", "earlier\n"));
    QELMS_Object opts(kObjectControl);
    opts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    opts.SetUCS2String(FourCC("DFNa"), U("true"));
    opts.SetUCS2String(FourCC("RFNa"), U("yes"));
    opts.SetBool(FourCC("ConT"), true);
    const Id sid = fe->CreateScene(backend.address, opts, Consoles());
    // The streams buffer their text, and FileText reads the file itself, so they have to be
    // flushed before the comparison.
    fe->GetSceneData(sid)->streams[qel_frontend::kStreamRender]->flush();
    fe->GetSceneData(sid)->streams[qel_frontend::kStreamDebug]->flush();

    const std::string rule(78, '=');
    const std::string banner =
        "\n" + rule + "\n=                       Appending to stream output file                      =\n" +
        rule + "\n";
    EXPECT_EQ(FileText(dir.At("render.out")), "earlier\n" + banner);
    EXPECT_EQ(FileText(dir.At("debug.out")), "");
}

TEST_F(FrontendTest, StreamFileOutsideTheOutputFolderIsRefused)
{
    // A subfolder of the output folder is refused just like an absolute path elsewhere.
    for (const char* name : {"logs/debug.out", "/tmp/debug.out"})
    {
        SCOPED_TRACE(name);
        backend.Forget();
        QELMS_Object opts(kObjectControl);
        opts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
        opts.SetUCS2String(FourCC("DFNa"), U(name));
        try
        {
            fe->CreateScene(backend.address, opts, Consoles());
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), -1);
            EXPECT_STREQ(e.what(), "Stream output files must reside in same directory as image output file.");
        }
        // The scene the back end had made is closed again and not recorded.
        const std::vector<QELMSType> idents = backend.Idents();
        // The file name is checked after the back end has made the scene, which is why there is a
        // creation request followed by a close, and not an empty log.
        ASSERT_EQ(idents.size(), 2u);
        EXPECT_EQ(idents[1], kIdentCloseScene);
        EXPECT_EQ(fe->GetSceneData(Id(backend.address, 1)), nullptr);
    }
}

TEST_F(FrontendTest, FailedSceneCreationLeavesNoRecord)
{
    backend.Answer(kIdentCreateScene, false, -2);
    QELMS_Object opts(kObjectControl);
    EXPECT_EQ(Outcome([&] { fe->CreateScene(backend.address, opts, Consoles()); }), "-2");
    // The reply is examined before anything is set up locally: no console has been requested and
    // the output folder has not been written back into the options.
    EXPECT_TRUE(consoles.empty());
    EXPECT_FALSE(opts.Exist(FourCC("OPat")));
}

// ---------------------------------------------------------------------------
// Scene and view records

TEST_F(FrontendTest, SceneLifecycle)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = fe->CreateScene(backend.address, opts, Consoles());
    // The reference stays valid until the scene is closed. The messages handled below change the
    // record it points to.
    SceneData& sd = *fe->GetSceneData(sid);

    // Not parsed yet: no view, and nothing is sent.
    backend.Forget();
    fe->StartParser(sd, sid, opts);
    // The start request is sent without waiting. It has to arrive before the log is cleared, or it
    // would turn up later and spoil the check that nothing was sent.
    ASSERT_TRUE(ProcessUntil([&] { return !backend.Received().empty(); }));
    backend.Forget();
    QELMS_Object vopts = ViewOptions();
    EXPECT_EQ(Outcome([&] { fe->CreateView(sid, vopts, nullptr, Displays()); }), "TODO");
    EXPECT_EQ(Outcome([&] { fe->CreateView(Id(backend.address, 9), vopts, nullptr, Displays()); }), "TODO");
    EXPECT_EQ(Outcome([&] { fe->CloseScene(sid); }), "TODO");
    QELMS_ProcessMessages(context, true, true);
    EXPECT_TRUE(backend.Received().empty());

    // A failed parse reports on the console.
    QELMS_Object fail(kObjectControl);
    fe->HandleParserMessage(sid, kIdentFailed, fail);
    EXPECT_EQ(sd.state, qel_frontend::kSceneFailed);
    ASSERT_FALSE(consoles[0]->lines.empty());
    // The message has no text of its own, so the default "Unknown failure!" is shown.
    EXPECT_EQ(consoles[0]->lines.back(), "Fatal error in parser: Unknown failure!");

    // The parser's gamma settings arrive with "Done".
    QELMS_Object done(kObjectControl);
    done.SetInt(FourCC("LGaM"), 2);
    done.SetInt(FourCC("WGaT"), 2);
    done.SetFloat(FourCC("WGam"), 2.2f);
    // Turns the failed scene into a ready one and stores the three gamma values from the message
    // in the scene record.
    fe->HandleParserMessage(sid, kIdentDone, done);
    EXPECT_EQ(sd.state, qel_frontend::kSceneReady);
    EXPECT_EQ(sd.legacyGammaMode, 2);
    EXPECT_EQ(sd.workingGammaType, 2);
    EXPECT_FLOAT_EQ(sd.workingGamma, 2.2f);

    // Messages for unknown scenes are ignored.
    fe->HandleParserMessage(Id(backend.address, 77), kIdentFailed, fail);

    fe->CloseScene(sid);
    EXPECT_EQ(fe->GetSceneData(sid), nullptr);
    // Exactly one request: neither the refused attempts nor the messages handled in between sent
    // anything.
    EXPECT_EQ(backend.Idents(), std::vector<QELMSType>{kIdentCloseScene});
    fe->CloseScene(sid); // no longer known: nothing happens
    EXPECT_EQ(backend.Idents().size(), 1u);
}

TEST_F(FrontendTest, ViewLifecycle)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    SceneData& sd = *fe->GetSceneData(sid);

    QELMS_Object vopts = ViewOptions();
    const Id vid = fe->CreateView(sid, vopts, nullptr, Displays());
    EXPECT_EQ(sd.state, qel_frontend::kSceneViewing);
    ASSERT_NE(fe->GetViewData(vid), nullptr);
    EXPECT_EQ(fe->GetViewData(vid)->state, qel_frontend::kViewCreated);
    EXPECT_EQ(fe->GetSceneId(vid), sid);
    // An empty image pointer is a valid result for a view that exists.
    EXPECT_EQ(fe->GetImage(vid), nullptr); // no output to file
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(fe->GetDisplay(vid), displays[0]);
    EXPECT_EQ(displays[0]->initialised, 1);
    EXPECT_EQ(displays[0]->GetWidth(), 8u);
    EXPECT_EQ(displays[0]->GetHeight(), 6u);

    // A scene is closed only without views and while not viewed.
    EXPECT_EQ(Outcome([&] { fe->CloseScene(sid); }), "TODO");
    EXPECT_EQ(sd.state, qel_frontend::kSceneViewing);
    QELMS_Object fail(kObjectControl);
    // The failure takes the scene out of the viewing state, so the next CloseScene is no longer
    // stopped by the state but by the view that still exists. That refusal comes later and leaves
    // the scene at kSceneClosing, while the first one left it unchanged.
    fe->HandleParserMessage(sid, kIdentFailed, fail);
    EXPECT_EQ(Outcome([&] { fe->CloseScene(sid); }), "TODO");
    EXPECT_EQ(sd.state, qel_frontend::kSceneClosing);

    // A rendering view cannot be closed; a rendered one can, which makes
    // the scene ready again.
    fe->GetViewData(vid)->state = qel_frontend::kViewRendering;
    EXPECT_EQ(Outcome([&] { fe->CloseView(vid); }), "TODO");
    QELMS_Object done(kObjectControl);
    fe->HandleRenderMessage(vid, kIdentDone, done);
    EXPECT_EQ(fe->GetViewData(vid)->state, qel_frontend::kViewRendered);
    fe->CloseView(vid);
    EXPECT_EQ(fe->GetViewData(vid), nullptr);
    EXPECT_EQ(fe->GetDisplay(vid), nullptr);
    // Closing the last view overwrites kSceneClosing, so the scene can be viewed again.
    EXPECT_EQ(sd.state, qel_frontend::kSceneReady);

    // A second view of the scene; a close the back end refuses keeps it.
    QELMS_Object vopts2 = ViewOptions();
    vopts2.SetBool(FourCC("Disp"), false);
    const Id vid2 = fe->CreateView(sid, vopts2, nullptr, Displays());
    EXPECT_NE(vid2, vid);
    EXPECT_EQ(fe->GetDisplay(vid2), nullptr);
    EXPECT_EQ(displays.size(), 1u);
    // The refusal raises the reply's code. The record then stays, marked invalid, and the scene
    // still counts as viewed.
    backend.Answer(kIdentCloseView, false, -23);
    EXPECT_EQ(Outcome([&] { fe->CloseView(vid2); }), "-23");
    ASSERT_NE(fe->GetViewData(vid2), nullptr);
    EXPECT_EQ(fe->GetViewData(vid2)->state, qel_frontend::kViewInvalid);
    EXPECT_EQ(sd.state, qel_frontend::kSceneViewing);
}

TEST_F(FrontendTest, ViewGammaSettings)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts); // parsed without gamma handling
    SceneData& sd = *fe->GetSceneData(sid);

    // Mode 0: the display gamma goes to the file and working gamma, and the
    // display curve is neutral.
    QELMS_Object plain = ViewOptions();
    plain.SetInt(FourCC("DGaT"), 2);
    plain.SetFloat(FourCC("DGam"), 2.0f);
    plain.SetFloat(FourCC("GDes"), 0.5f);
    const Id v1 = fe->CreateView(sid, plain, nullptr, Displays());
    EXPECT_EQ(plain.GetInt(FourCC("FGaT")), 2);
    EXPECT_EQ(plain.GetInt(FourCC("WGaT")), 2);
    EXPECT_FLOAT_EQ(plain.GetFloat(FourCC("FGam")), 2.0f);
    EXPECT_FLOAT_EQ(plain.GetFloat(FourCC("WGam")), 2.0f);
    ASSERT_TRUE(displays[0]->GetGamma());
    // Working gamma and display gamma are both 2.0 here, so no conversion is left for the display
    // to do.
    EXPECT_TRUE(displays[0]->GetGamma()->IsNeutral());
    EXPECT_FLOAT_EQ(displays[0]->GetGlareDesaturation(), 0.5f);
    // The back end received the gamma settings with the view request.
    const std::vector<QELMS_Message> got = backend.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().GetInt(FourCC("WGaT")), 2);
    fe->HandleRenderMessage(v1, kIdentDone, plain);
    fe->CloseView(v1);

    // A version 3.7 request turns gamma handling on, with one warning.
    const std::size_t before = consoles[0]->lines.size();
    for (int i = 0; i < 2; ++i)
    {
        QELMS_Object v37 = ViewOptions();
        v37.SetFloat(FourCC("Vers"), 3.7f);
        const Id v = fe->CreateView(sid, v37, nullptr, Displays());
        EXPECT_EQ(v37.GetInt(FourCC("WGaT")), 1);
        EXPECT_FLOAT_EQ(v37.GetFloat(FourCC("WGam")), 1.0f);
        EXPECT_FALSE(v37.Exist(FourCC("FGaT")));
        fe->HandleRenderMessage(v, kIdentDone, v37);
        fe->CloseView(v);
    }
    // The first of the two requests changes the scene's mode to 3. The second one finds it already
    // changed and gives no further warning, hence one additional line for two views.
    EXPECT_EQ(sd.legacyGammaMode, 3);
    ASSERT_EQ(consoles[0]->lines.size(), before + 1);
    // A search backwards from position 0 can match only at the start, so this checks the beginning
    // of the text. The ruler and the warning form one console entry with a line break in it.
    EXPECT_EQ(consoles[0]->lines.back().rfind(
                  "------------------------------------------------------------------------------"
                  "\nWarning: A version of 3.7 or greater was specified",
                  0),
              0u);
    EXPECT_NE(consoles[0]->lines.back().find("version directive takes precedence."), std::string::npos);
    // Working gamma 1.0 shown on an sRGB display: the sRGB curve itself.
    const qel_base::GammaCurvePtr curve = displays.back()->GetGamma();
    ASSERT_TRUE(curve);
    EXPECT_NEAR(curve->Encode(0.5f), qel_base::SRGBGammaCurve::Get()->Encode(0.5f), 1e-6);

    // A value outside the known modes, written straight into the record. The exception carries no
    // code, so Outcome returns its text.
    sd.legacyGammaMode = 4;
    QELMS_Object bad = ViewOptions();
    EXPECT_EQ(Outcome([&] { fe->CreateView(sid, bad, nullptr, Displays()); }),
              "Unknown gamma handling mode in CreateView()");
}

TEST_F(FrontendTest, FailedViewCreationClosesTheBackEndView)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    SceneData& sd = *fe->GetSceneData(sid);

    struct Case
    {
        std::shared_ptr<TestImageProcessing> processing;
        std::string outcome;
    };
    // Both cases ask for output to a file. The first supplies no image processing; the second
    // supplies a picture 4 pixels wide for a view 8 pixels wide.
    const Case cases[] = {
        {nullptr, "-5"},
        {std::make_shared<TestImageProcessing>(
             qel_frontend::ImagePtr(qel_base::Image::Create(4, 6, qel_base::Image::RGBFTFloat))),
         "Invalid partial rendered image. Image size does not match!"},
    };
    for (const Case& c : cases)
    {
        backend.Forget();
        QELMS_Object vopts = ViewOptions(true);
        EXPECT_EQ(Outcome([&] { fe->CreateView(sid, vopts, c.processing, Displays()); }), c.outcome);
        // Both errors are found after the back end has made the view, so it has to be closed there
        // again. Otherwise it would stay behind without a record in the front end.
        EXPECT_EQ(backend.Idents(), (std::vector<QELMSType>{kIdentCreateView, kIdentCloseView}));
        EXPECT_EQ(sd.state, qel_frontend::kSceneReady);
        // Nothing of the view stays: the scene can be closed.
    }
    // Outcome reported the code -5 for this case and so hid the text, which is checked here on its
    // own.
    try
    {
        QELMS_Object vopts = ViewOptions(true);
        fe->CreateView(sid, vopts, nullptr, Displays());
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(),
                     "Internal error: output to file is set, but no ImageProcessing object supplied");
    }
    fe->CloseScene(sid);
    EXPECT_EQ(fe->GetSceneData(sid), nullptr);
}

TEST_F(FrontendTest, ViewTakesItsImageFromTheImageProcessing)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);

    auto fresh = std::make_shared<TestImageProcessing>();
    QELMS_Object a = ViewOptions(true);
    const Id v1 = fe->CreateView(sid, a, fresh, Displays());
    ASSERT_NE(fe->GetImage(v1), nullptr);
    EXPECT_EQ(fe->GetImage(v1)->GetWidth(), 8u);
    EXPECT_EQ(fe->GetImage(v1)->GetHeight(), 6u);
    // An image that view creation makes itself has the view's size and room for filter and
    // transmit values.
    EXPECT_TRUE(fe->GetImage(v1)->HasFilterTransmit());
    fe->CloseView(v1);

    qel_frontend::ImagePtr partial(qel_base::Image::Create(8, 6, qel_base::Image::RGBFTFloat));
    auto continued = std::make_shared<TestImageProcessing>(partial);
    QELMS_Object b = ViewOptions(true);
    const Id v2 = fe->CreateView(sid, b, continued, Displays());
    // Compares pointers: the view works on the supplied image itself and not on a copy of it.
    EXPECT_EQ(fe->GetImage(v2), partial);
}

TEST_F(FrontendTest, TheSystemsInstanceTakesTheImageOfItsImageProcessing)
{
    qel_frontend::RenderFrontend<qel_frontend::ParserMessageHandler, qel_frontend::FileMessageHandler,
                                 qel_frontend::RenderMessageHandler, qel_frontend::ImageMessageHandler>
        sys(context);
    QELMS_Object connect(kObjectControl);
    sys.ConnectToBackend(backend.address, connect, nullptr, nullptr);
    QELMS_Object opts(kObjectControl);
    const Id sid = sys.CreateScene(backend.address, opts, Consoles());
    QELMS_Object done(kObjectControl);
    sys.HandleParserMessage(sid, kIdentDone, done);

    // Built with the size that ViewOptions sets, since a picture of another size is refused.
    auto processing = std::make_shared<qel_frontend::ImageProcessing>(8u, 6u);
    QELMS_Object vopts = ViewOptions(true);
    const Id vid = sys.CreateView(sid, vopts, processing, Displays());
    ASSERT_TRUE(processing->GetImage());
    EXPECT_EQ(sys.GetImage(vid), processing->GetImage());
}

TEST_F(FrontendTest, RenderStateFileOutlivesDoneUntilTheImageIsWritten)
{
    QELMS_Object opts(kObjectControl);
    opts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    const Id sid = ReadyScene(opts);
    const std::string stateFile = dir.At("image.qel-state");

    // The failed render comes first and leaves its file behind. The second round starts without
    // "ConT" and so begins a new file, which the successful end then allows to be removed.
    for (const bool succeed : {false, true})
    {
        SCOPED_TRACE(succeed ? "Done" : "Fail");
        QELMS_Object vopts = ViewOptions(true);
        vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
        vopts.SetUCS2String(FourCC("OFNa"), U("image.png"));
        const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
        fe->StartRender(vid, vopts);
        ViewData& vd = *fe->GetViewData(vid);
        EXPECT_EQ(vd.state, qel_frontend::kViewRendering);
        ASSERT_TRUE(vd.stateStream);
        ASSERT_TRUE(Exists(stateFile));

        QELMS_Object end(kObjectControl);
        fe->HandleRenderMessage(vid, succeed ? kIdentDone : kIdentFailed, end);
        // The stream is closed at the end of the render, whether it succeeded or not, but the file
        // stays on disk.
        EXPECT_FALSE(vd.stateStream);
        if (!succeed)
        {
            EXPECT_EQ(consoles[0]->lines.back(), "Fatal error in renderer: Unknown failure!");
        }
        // Neither end of the render removes the file by itself.
        EXPECT_TRUE(Exists(stateFile));
        fe->RemoveRenderState(vid);
        // After a failure RemoveRenderState keeps the file, so that the render can be continued;
        // after "Done" it deletes it.
        EXPECT_EQ(Exists(stateFile), !succeed);
        fe->CloseView(vid);
    }
}

TEST_F(FrontendTest, StartRenderSendsTheRequestAndShowsTheOptions)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    QELMS_Object vopts = ViewOptions(false);
    vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    const Id vid = fe->CreateView(sid, vopts, nullptr, Displays());
    backend.Forget();
    // Taken after the view was created, so that the comparison at the end sees only what
    // StartRender adds.
    const std::size_t lines = consoles[0]->lines.size();
    fe->StartRender(vid, vopts);
    ASSERT_TRUE(ProcessUntil([&] { return !backend.Received().empty(); }));
    EXPECT_EQ(backend.Idents(), std::vector<QELMSType>{kIdentStartRender});
    EXPECT_EQ(backend.Received()[0].GetInt(kAttrViewId), vid.GetIdentifier());
    // Without output to file no render-state file is kept.
    EXPECT_FALSE(fe->GetViewData(vid)->stateStream);
    EXPECT_FALSE(Exists(dir.At("object.qel-state")));
    consoles[0]->flush();
    EXPECT_GT(consoles[0]->lines.size(), lines);

    // Unknown views are ignored.
    fe->StartRender(Id(backend.address, 99), vopts);
}

TEST_F(FrontendTest, ContinueTraceChecks)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    // A finished image without a render-state file next to it is what a continued render takes as
    // already done.
    ASSERT_TRUE(dir.Write("done.png", "finished image"));

    struct Case
    {
        const char* output;
        bool backup;
        std::string outcome;
        bool started;
    };
    // Code -24 refuses a backup for output that goes to a standard stream. Without the backup the
    // same "-" is accepted and runs without a state file. Code -25 reports the finished image,
    // with or without the backup.
    const Case cases[] = {
        {"-", true, "-24", false},        {"stderr", true, "-24", false},    {"-", false, "none", true},
        {"done.png", true, "-25", false}, {"done.png", false, "-25", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.output);
        QELMS_Object vopts = ViewOptions(true);
        vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
        // Only the real file gets the full path; "-" and "stderr" have to stay as they are to be
        // recognised.
        const std::string out = std::string(c.output) == "done.png" ? dir.At("done.png") : c.output;
        vopts.SetUCS2String(FourCC("OFNa"), U(out));
        vopts.SetBool(FourCC("ConT"), true);
        vopts.SetBool(FourCC("BacT"), c.backup);
        const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
        backend.Forget();
        EXPECT_EQ(Outcome([&] { fe->StartRender(vid, vopts); }), c.outcome);
        // A refused start leaves the view as it was created, so it can still be closed below.
        EXPECT_EQ(fe->GetViewData(vid)->state,
                  c.started ? qel_frontend::kViewRendering : qel_frontend::kViewCreated);
        // No render-state file was touched.
        EXPECT_FALSE(Exists(dir.At("done.qel-state")));
        EXPECT_FALSE(fe->GetViewData(vid)->stateStream);
        if (c.started)
            fe->HandleRenderMessage(vid, kIdentDone, vopts);
        fe->CloseView(vid);
    }
    EXPECT_EQ(FileText(dir.At("done.png")), "finished image");
}

TEST_F(FrontendTest, ContinueWithoutStateFileStartsAFreshOne)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    QELMS_Object vopts = ViewOptions(true);
    vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    vopts.SetUCS2String(FourCC("OFNa"), U("fresh.png"));
    vopts.SetBool(FourCC("ConT"), true);
    const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
    backend.Forget();
    fe->StartRender(vid, vopts);
    EXPECT_TRUE(fe->GetViewData(vid)->stateStream);
    // A new state file consists of 512 bytes before any pixels are stored. They are already on
    // disk when StartRender returns, since no flush is needed here.
    EXPECT_EQ(FileText(dir.At("fresh.qel-state")).size(), 512u);
    ASSERT_TRUE(ProcessUntil([&] { return !backend.Received().empty(); }));
    const QELMS_Message start = backend.Received()[0];
    // With nothing to resume, the request starts at 0 and has no "PSLi" attribute.
    EXPECT_EQ(start.GetInt(FourCC("PiId")), 0);
    EXPECT_FALSE(start.Exist(FourCC("PSLi")));
}

TEST_F(FrontendTest, DestructionReleasesRecords)
{
    QELMS_Object opts(kObjectControl);
    opts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    opts.SetUCS2String(FourCC("AFNa"), U("on"));
    const Id sid = ReadyScene(opts);
    QELMS_Object vopts = ViewOptions(false);
    fe->CreateView(sid, vopts, nullptr, Displays());
    std::weak_ptr<TestConsole> console = consoles[0];
    std::weak_ptr<TestDisplay> display = displays[0];
    // The fixture's own references have to go first. After that the front end is the remaining
    // owner, and the weak pointers can show whether it lets go.
    consoles.clear();
    displays.clear();
    // Left in the buffer on purpose, without a flush, so that the text reaches the file only if
    // the destructor closes the stream properly.
    fe->GetSceneData(sid)->streams[qel_frontend::kStreamAll]->printf("last words\n");
    backend.Forget();
    fe.reset();
    EXPECT_TRUE(console.expired());
    EXPECT_TRUE(display.expired());
    // The stream file got its buffered text when it was closed.
    EXPECT_EQ(FileText(dir.At("alltext.out")), "last words\n");
    // Destruction sends nothing.
    QELMS_ProcessMessages(context, true, true);
    EXPECT_TRUE(backend.Received().empty());
}

// The text of the exception that op raises; "none" when it raises nothing.
template <class F> std::string Failure(F op)
{
    try
    {
        op();
        return "none";
    }
    catch (const qel_base::Exception& e)
    {
        return e.what();
    }
}

TEST_F(FrontendTest, RenderStateFileDecidesContinueTraceAndNoImageIsRemoved)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    const std::string image = dir.At("image.png");
    const std::string state = dir.At("image.qel-state");
    ASSERT_TRUE(dir.Write("image.png", "older image"));

    // Creates a view and tries to start it, with the log cleared in between so that it holds just
    // the start request. Returns the view's Id even after a refusal, because the caller has to
    // close it.
    const auto start = [&](bool continueTrace)
    {
        QELMS_Object vopts = ViewOptions(true);
        vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
        vopts.SetUCS2String(FourCC("OFNa"), U(image));
        vopts.SetBool(FourCC("ConT"), continueTrace);
        const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
        backend.Forget();
        const std::string outcome = Outcome([&] { fe->StartRender(vid, vopts); });
        return std::make_pair(vid, outcome);
    };
    // Ends the render as failed, which keeps the state file for the next step. The view leaves its
    // rendering state this way and can be closed.
    const auto stop = [&](Id vid)
    {
        QELMS_Object failed(kObjectControl);
        fe->HandleRenderMessage(vid, kIdentFailed, failed);
        fe->CloseView(vid);
    };

    // A fresh render over an older image keeps it while it runs and after
    // it fails.
    auto [fresh, started] = start(false);
    EXPECT_EQ(started, "none");
    EXPECT_EQ(FileText(state).size(), 512u);
    stop(fresh);
    EXPECT_EQ(FileText(image), "older image");

    // Its render-state file, not the image's absence, makes the next render
    // a continue.
    auto [continued, outcome] = start(true);
    EXPECT_EQ(outcome, "none");
    EXPECT_TRUE(fe->GetViewData(continued)->stateStream);
    ASSERT_TRUE(ProcessUntil([&] { return !backend.Received().empty(); }));
    // The state file holds no pixels yet, so the continued render also begins at 0.
    EXPECT_EQ(backend.Received()[0].GetInt(FourCC("PiId")), 0);
    stop(continued);
    EXPECT_EQ(FileText(image), "older image");

    // Without one the image counts as rendered.
    ASSERT_EQ(std::remove(state.c_str()), 0);
    auto [skipped, already] = start(true);
    EXPECT_EQ(already, "-25");
    EXPECT_FALSE(Exists(state));
    fe->CloseView(skipped);
    EXPECT_EQ(FileText(image), "older image");
}

TEST_F(FrontendTest, DamagedRenderStateFileIsReportedBeforeItIsReplaced)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    const std::string state = dir.At("image.qel-state");
    // 600 bytes are longer than the 512 of a fresh file, so the contents and not the length make
    // it invalid, and the size afterwards shows whether the old bytes were cut off.
    ASSERT_TRUE(dir.Write("image.qel-state", std::string(600, 'x')));

    QELMS_Object vopts = ViewOptions(true);
    vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
    vopts.SetUCS2String(FourCC("OFNa"), U("image.png"));
    vopts.SetBool(FourCC("ConT"), true);
    const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
    consoles[0]->lines.clear();
    fe->StartRender(vid, vopts);
    ASSERT_FALSE(consoles[0]->lines.empty());
    // The first entry after the list was cleared, so the warning comes ahead of anything else that
    // StartRender prints.
    EXPECT_EQ(consoles[0]->lines[0],
              "Warning: Cannot continue from render state file '" + state +
                  "' (Render state file header appears to be invalid.); it is replaced "
                  "and the render starts from the beginning.");
    EXPECT_EQ(FileText(state).size(), 512u);
    // The opening text of the header is 26 characters long.
    EXPECT_EQ(FileText(state).substr(0, 26), "QelTrace Render State File");
}

TEST_F(FrontendTest, NonRegularOutputOrStateFileIsRefusedBeforeTheRender)
{
    QELMS_Object opts(kObjectControl);
    const Id sid = ReadyScene(opts);
    const std::string fifo = dir.At("pipe.png");
    // Opening a FIFO from one side blocks until the other side is opened. The check therefore has
    // to come before the file is opened, or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.At("piped.qel-state").c_str(), 0600), 0);

    struct Case
    {
        std::string output;
        bool continueTrace;
        std::string error;
    };
    // The first three cases have an output that is a FIFO or a folder. In the last two the output
    // does not exist but its state file is a FIFO. The answer does not depend on whether the
    // render is to be continued.
    const Case cases[] = {
        {fifo, false, "Output file '" + fifo + "' is not a regular file."},
        {fifo, true, "Output file '" + fifo + "' is not a regular file."},
        {dir.path(), false, "Output file '" + dir.path() + "' is not a regular file."},
        {dir.At("piped.png"), true,
         "Render state file '" + dir.At("piped.qel-state") + "' is not a regular file."},
        {dir.At("piped.png"), false,
         "Render state file '" + dir.At("piped.qel-state") + "' is not a regular file."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.output);
        QELMS_Object vopts = ViewOptions(true);
        vopts.SetUCS2String(FourCC("OPat"), U(dir.path() + "/"));
        vopts.SetUCS2String(FourCC("OFNa"), U(c.output));
        vopts.SetBool(FourCC("ConT"), c.continueTrace);
        const Id vid = fe->CreateView(sid, vopts, std::make_shared<TestImageProcessing>(), Displays());
        backend.Forget();
        EXPECT_EQ(Failure([&] { fe->StartRender(vid, vopts); }), c.error);
        EXPECT_EQ(fe->GetViewData(vid)->state, qel_frontend::kViewCreated);
        // The output is refused before a state file is made for it, so nothing is left behind in
        // the folder.
        EXPECT_FALSE(Exists(dir.At("pipe.qel-state")));
        fe->CloseView(vid);
    }
}

} // namespace
