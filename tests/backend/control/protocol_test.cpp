// The render protocol end to end: a front end on the test thread starts the
// real back-end thread, connects, and drives scenes and views over the real
// message system.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/control/renderbackend.h"
#include "backend/qeltrace.h"
#include "backend/support/backendthread.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"
#include "base/unicode.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;

// Key of a block message's pixel data: one flat float vector with five values per pixel.
constexpr QELMSType kPixelBlock = FourCC("PBlo");
// Key of the block's serial number, by which ExpectEveryBlockOnce notices a block that was
// delivered twice.
constexpr QELMSType kPixelId = FourCC("PiId");

// Counts the runs of the exit callback given to qeltrace_init. It is atomic because that callback
// need not run on the test thread. It is a running total for the whole process, so a test compares
// it with the value taken in SetUp, not with zero.
std::atomic<int> gThreadExits{0};

// The code of a four-character text held in a variable.
QELMSType Code(const char* s)
{
    // The first character lands in the top byte, so "CloS" gives 0x436C6F53. The cast to uint8_t
    // comes first because a char may be signed, and a negative one would spread its sign bit over
    // the other bytes. The text must have at least four characters, as its length is not checked.
    return (QELMSType(std::uint8_t(s[0])) << 24) | (QELMSType(std::uint8_t(s[1])) << 16) |
           (QELMSType(std::uint8_t(s[2])) << 8) | QELMSType(std::uint8_t(s[3]));
}

// A front end: a message context on the test thread that answers the back
// end's find-file requests from the disk and keeps every result, output and
// image message it receives.
class TestFrontend
{
public:
    TestFrontend()
    {
        // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(QELMS_OpenContext(&context), 0);
        EXPECT_EQ(QELMS_GetContextAddress(context, &address), 0);
        // One receiver per class with a wildcard identifier, so that messages a test does not
        // expect are kept too and their absence can be checked.
        for (QELMSType c : {qel_base::Protocol::kClassSceneOutput, qel_base::Protocol::kClassViewOutput,
                            qel_base::Protocol::kClassViewImage, qel_base::Protocol::kClassBackendControl})
            EXPECT_EQ(QELMS_InstallReceiver(context, &Collect, c, kQELMSType_WildCard, this), 0);
        // Find-file requests get a handler of their own because they need an answer; Collect
        // leaves the reply untouched.
        EXPECT_EQ(QELMS_InstallReceiver(context, &FindFile, qel_base::Protocol::kClassFileAccess,
                                        qel_base::Protocol::kIdentFindFile, this),
                  0);
    }

    ~TestFrontend()
    {
        // Handles what is still queued while the receivers' target object is whole, and only then
        // closes the context.
        Drain();
        QELMS_CloseContext(context);
    }

    // The receivers hold a raw pointer to this object, and the destructor closes the context. A
    // copy would close it a second time and would receive nothing itself.
    TestFrontend(const TestFrontend&) = delete;
    TestFrontend& operator=(const TestFrontend&) = delete;

    // Sends a command and returns the back end's reply.
    QELMS_Message Command(QELMSAddress backend, QELMSType msgClass, QELMSType ident,
                          const std::function<void(QELMS_Message&)>& fill = nullptr)
    {
        QELMS_Message msg(qel_base::Protocol::kObjectControl, msgClass, ident);
        if (fill)
            fill(msg);
        // Set after the filler has run, so a filler has only attributes to add and cannot redirect
        // the command.
        msg.SetDestinationAddress(backend);
        QELMS_Message reply(qel_base::Protocol::kObjectControl, msgClass, ident);
        // Waits for the answer, so commands sent this way are handled one after the other in the
        // order the test gives them.
        QELMS_SendMessage(context, msg, &reply, kQELMSSendMode_WaitReply);
        return reply;
    }

    // Sends a command that is answered by a later result message.
    void Post(QELMSAddress backend, QELMSType msgClass, QELMSType ident,
              const std::function<void(QELMS_Message&)>& fill = nullptr)
    {
        QELMS_Message msg(qel_base::Protocol::kObjectControl, msgClass, ident);
        if (fill)
            fill(msg);
        msg.SetDestinationAddress(backend);
        // There is no reply object here. The outcome arrives later as a scene or view output
        // message, which WaitFor picks up.
        QELMS_SendMessage(context, msg, nullptr, kQELMSSendMode_NoReply);
    }

    // Handles the messages that are already queued and stops at the first call that does not give
    // 1. It does not wait for later ones, so a check for absence after it covers only what has
    // come in by then.
    void Drain()
    {
        while (QELMS_ProcessMessages(context, false, false) == 1)
        {
        }
    }

    // Handles messages until one of this class and identifier arrives (true)
    // or twenty seconds have passed.
    bool WaitFor(QELMSType msgClass, QELMSType ident)
    {
        // A steady clock, so a change of the system time can neither shorten nor stretch the
        // limit.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each message is looked at once, however many arrive while waiting.
        std::size_t next = scanned;
        while (std::chrono::steady_clock::now() < giveUp)
        {
            // An index and not an iterator, because processing messages below appends to the
            // vector and may move its storage.
            for (; next < messages.size(); ++next)
            {
                if (messages[next].GetClass() == msgClass && messages[next].GetIdentifier() == ident)
                {
                    // The next call starts behind this hit, so waiting twice for the same kind
                    // takes two messages: with failures at indexes 4 and 9, scanned becomes 5 and
                    // then 10. Other messages passed on the way are also behind later waits, but
                    // Received still finds them.
                    scanned = next + 1;
                    return true;
                }
            }
            // Runs the receivers, so Collect adds new messages and FindFile answers requests from
            // inside this call.
            QELMS_ProcessMessages(context, true, true);
        }
        // After a timeout scanned keeps its old value, so a later call looks through the same
        // messages again.
        return false;
    }

    // The messages of one class and identifier received so far.
    std::vector<const QELMS_Message*> Received(QELMSType msgClass, QELMSType ident) const
    {
        // Searches from the start of the list, whatever WaitFor has passed, and keeps the order of
        // arrival. The pointers refer into messages, so they must not be used after another
        // message is processed or Forget is called.
        std::vector<const QELMS_Message*> out;
        for (const QELMS_Message& m : messages)
            if (m.GetClass() == msgClass && m.GetIdentifier() == ident)
                out.push_back(&m);
        return out;
    }

    // Both must be reset together: with the list emptied and scanned left at, say, 30, WaitFor
    // would ignore the first 30 new messages.
    void Forget()
    {
        messages.clear();
        scanned = 0;
    }

    QELMSContext context = nullptr;
    QELMSAddress address = QELMSInvalidAddress;
    // What Collect has received since construction or the last Forget, in order of arrival.
    std::vector<QELMS_Message> messages;
    // Index of the first message no successful WaitFor has passed yet.
    std::size_t scanned = 0;

private:
    // A static function, since the message system takes a plain function pointer; the object comes
    // back through self.
    static int Collect(QELMSObject* msg, QELMSObject*, int, void* self)
    {
        // The list needs its own copy, as the tests read a message long after its handler has
        // returned. If copying fails the message is left out, and the handler still returns 0.
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Copy(msg, &copy) == 0)
            static_cast<TestFrontend*>(self)->messages.emplace_back(copy);
        return 0;
    }

    // Answers with the first name in the list that is a regular file, so the order of the list is
    // the order of preference. For a.inc and b.inc with just b.inc on disk, the reply names b.inc.
    // If none exists, the reply carries no name.
    static int FindFile(QELMSObject* msg, QELMSObject* reply, int, void*)
    {
        QELMSAttributeList list{kQELMSType_Null, 0, nullptr};
        // A request without a name list is answered in the same way as one whose files do not
        // exist.
        if (QELMSObject_Get(msg, &list, qel_base::Protocol::kAttrReadFile) != 0)
            return 0;
        QELMS_List names(list);
        // List items are numbered from 1, so the list size is itself a valid index.
        for (int i = 1; i <= names.GetListSize(); ++i)
        {
            QELMS_Attribute item;
            names.GetNth(i, item);
            const qel_base::UCS2String name = item.GetUCS2String();
            struct stat st;
            // The file type is tested too, so that a directory of the requested name is not
            // reported as a file.
            if (stat(qel_base::UCS2toUTF8(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            {
                // The name goes back exactly as it was asked for, not as an absolute path.
                QELMSUtil_SetUCS2String(reply, qel_base::Protocol::kAttrReadFile, name.c_str());
                return 0;
            }
        }
        return 0;
    }
};

// Gives every test a newly started back end with fe as its connected front end, and shuts it down
// afterwards. Tests can therefore rely on scene and view identifiers starting at 1. The scene is
// just a background colour, so the amount of work in a render depends on the image size the test
// picks.
class RenderProtocol : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Read before the thread starts, so that its exit cannot already be included.
        exitsBefore = gThreadExits.load();
        // Besides returning the thread, this fills in backend, the address all commands of the
        // fixture go to.
        thread = qeltrace_init([] { gThreadExits.fetch_add(1); }, &backend);
        ASSERT_NE(thread, nullptr);
        ASSERT_NE(backend, QELMSInvalidAddress);

        // This request is also the connection: from here on the back end accepts commands from
        // fe's address and refuses those of others.
        QELMS_Message reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("Info"));
        ASSERT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);

        ASSERT_TRUE(dir.Write("scene.qel", "#version 3.7;\nbackground { rgb <0.2, 0.4, 0.6> }\n"));
        scenePath = dir.At("scene.qel");
    }

    void TearDown() override
    {
        // Sent by the front end, this identifier ends the connection; the back end then accepts a
        // new one.
        QELMS_Message reply =
            fe.Command(backend, qel_base::Protocol::kClassBackendControl, qel_base::Protocol::kIdentDone);
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
        // Must come before the checks below, which hold only once the back end's main thread has
        // ended.
        qeltrace_terminate();
        // The main thread has told its end and closed its context.
        EXPECT_EQ(gThreadExits.load(), exitsBefore + 1);
        EXPECT_EQ(qel::RenderBackend::context, nullptr);
    }

    // Creates a scene and parses the given file; returns the scene id.
    int ParsedScene(const std::string& path)
    {
        QELMS_Message reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("CreS"));
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
        const int sceneId = reply.GetInt(qel_base::Protocol::kAttrSceneId);
        // The start of a parse has no direct reply, hence Post and the wait below.
        fe.Post(backend, qel_base::Protocol::kClassSceneControl, FourCC("StaP"),
                [&](QELMS_Message& m)
                {
                    m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId);
                    m.SetUCS2String(FourCC("IFNa"), qel_base::UTF8toUCS2Lenient(path));
                });
        // The wait also serves the parse: find-file requests are answered by FindFile while this
        // thread processes messages. Without it such a request would stay unanswered.
        EXPECT_TRUE(fe.WaitFor(qel_base::Protocol::kClassSceneOutput, qel_base::Protocol::kIdentDone));
        return sceneId;
    }

    // Returns the new view's identifier, or 0 if the reply has none; identifiers start at 1, so 0
    // cannot be mistaken for a view.
    int NewView(int sceneId, int width, int height)
    {
        QELMS_Message reply = fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CreV"),
                                         [&](QELMS_Message& m)
                                         {
                                             m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId);
                                             m.SetInt(qel_base::OptionKeys::kOpt_Width, width);
                                             m.SetInt(qel_base::OptionKeys::kOpt_Height, height);
                                         });
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
        return reply.TryGetInt(qel_base::Protocol::kAttrViewId, 0);
    }

    // Returns without waiting for the render. Success, failure and the blocks arrive as messages,
    // so the caller follows up with WaitFor.
    void StartRender(int viewId, int pattern, int blockSize, int threads)
    {
        fe.Post(backend, qel_base::Protocol::kClassViewControl, FourCC("StaR"),
                [&](QELMS_Message& m)
                {
                    m.SetInt(qel_base::Protocol::kAttrViewId, viewId);
                    m.SetInt(FourCC("RPat"), pattern);
                    m.SetInt(FourCC("RBSi"), blockSize);
                    m.SetInt(FourCC("MRTh"), threads);
                });
    }

    // Every pixel of a width x height image was delivered exactly once by
    // final block messages, each block once.
    void ExpectEveryBlockOnce(int width, int height)
    {
        // One counter per pixel, row after row: in an image 45 wide, pixel x 3, y 2 has the
        // counter 2 * 45 + 3 = 93.
        std::vector<int> covered(std::size_t(width) * std::size_t(height), 0);
        std::set<int> serials;
        for (const QELMS_Message* m : fe.Received(qel_base::Protocol::kClassViewImage, FourCC("PxBS")))
        {
            // A failed ASSERT leaves only this helper; the calling test goes on.
            ASSERT_TRUE(m->Exist(kPixelId));
            // The second member of insert's result is false if the serial number was already in
            // the set.
            EXPECT_TRUE(serials.insert(m->GetInt(kPixelId)).second)
                << "block " << m->GetInt(kPixelId) << " twice";
            const int left = m->GetInt(FourCC("Left")), top = m->GetInt(FourCC("Top "));
            const int right = m->GetInt(FourCC("Righ")), bottom = m->GetInt(FourCC("Bott"));
            // The edges are inclusive, so right may be at most width - 1. This must be checked
            // before the loops, because a rectangle outside the image would write beyond the end
            // of covered.
            ASSERT_TRUE(left >= 0 && top >= 0 && right < width && bottom < height && left <= right &&
                        top <= bottom);
            // The + 1 follows from the inclusive edges. A block from (40, 24) to (44, 28) has 5 x
            // 5 pixels and so 125 floats.
            EXPECT_EQ(m->GetFloatVector(kPixelBlock).size(),
                      std::size_t(right - left + 1) * (bottom - top + 1) * 5);
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x)
                    covered[std::size_t(y) * width + x]++;
        }
        // A zero is a gap and a two an overlap. This also finds two blocks with different serial
        // numbers that share pixels, which the set above cannot.
        EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; }));
    }

    // The file streams of the parse are made through the platform base.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    std::string scenePath;
    // Declared after platform and dir and thus destroyed before them; the back end has already
    // ended in TearDown by then.
    TestFrontend fe;
    QELMSAddress backend = QELMSInvalidAddress;
    // Only compared with null; the shutdown goes through qeltrace_terminate, which needs no
    // pointer.
    qel::BackendThread* thread = nullptr;
    int exitsBefore = 0;
};

TEST_F(RenderProtocol, ConnectAnswersWithVersionAndLibraries)
{
    // A second front end is refused while the first is connected.
    TestFrontend other;
    // The request is the one that succeeded for fe in SetUp; the address it comes from makes the
    // difference.
    QELMS_Message refused = other.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("Info"));
    EXPECT_EQ(refused.GetIdentifier(), qel_base::Protocol::kIdentFailed);
    EXPECT_EQ(refused.GetInt(qel_base::Protocol::kAttrErrorNumber), -18);

    // Disconnects and connects again, because the Info reply in SetUp was not kept. It also shows
    // that a back end can be connected to more than once.
    QELMS_Message reply =
        fe.Command(backend, qel_base::Protocol::kClassBackendControl, qel_base::Protocol::kIdentDone);
    ASSERT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("Info"));
    ASSERT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    EXPECT_EQ(reply.GetString(FourCC("Plat")), "Unknown Platform");
    // Searching backwards from position 0 can match only at the start of the text, so 0 means the
    // prefix is there. The version number behind it is left open.
    EXPECT_EQ(reply.GetString(FourCC("Core")).rfind("Vantor Raytracer Version ", 0), 0u);
    QELMS_List libraries;
    reply.Get(FourCC("ILVe"), libraries);
    // The count is fixed here, so it has to follow when the back end reports another set of
    // libraries.
    EXPECT_EQ(libraries.GetListSize(), 6);
}

TEST_F(RenderProtocol, CommandsFromAnotherSenderAreRefused)
{
    const int sceneId = ParsedScene(scenePath);
    const int viewId = NewView(sceneId, 16, 16);

    // Never connects, but uses identifiers that exist, so a refusal can be due only to the sender
    // and not to an unknown scene or view.
    TestFrontend intruder;
    struct Case
    {
        QELMSType msgClass;
        const char* ident;
    };
    // These commands answer directly, so one loop with Command covers them. The identifiers are
    // kept as text to name the failing case in the output.
    const Case cases[] = {{qel_base::Protocol::kClassBackendControl, "CreS"},
                          {qel_base::Protocol::kClassBackendControl, "CloS"},
                          {qel_base::Protocol::kClassSceneControl, "CreV"},
                          {qel_base::Protocol::kClassSceneControl, "CloV"},
                          {qel_base::Protocol::kClassSceneControl, "StpP"},
                          {qel_base::Protocol::kClassSceneControl, "PauP"},
                          {qel_base::Protocol::kClassSceneControl, "ResP"},
                          {qel_base::Protocol::kClassViewControl, "StpR"},
                          {qel_base::Protocol::kClassViewControl, "PauR"},
                          {qel_base::Protocol::kClassViewControl, "ResR"},
                          {qel_base::Protocol::kClassFileAccess, "ReaF"}};
    for (const Case& c : cases)
    {
        // Both identifiers go into every command, which lets a single filler serve the whole
        // table.
        QELMS_Message reply = intruder.Command(backend, c.msgClass, Code(c.ident),
                                               [&](QELMS_Message& m)
                                               {
                                                   m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId);
                                                   m.SetInt(qel_base::Protocol::kAttrViewId, viewId);
                                               });
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentFailed) << c.ident;
        // The sender is checked first: an empty ReaF from the connected front end gets -24, but
        // here it is -18 as well.
        EXPECT_EQ(reply.TryGetInt(qel_base::Protocol::kAttrErrorNumber, 0), -18) << c.ident;
        EXPECT_EQ(reply.TryGetString(qel_base::Protocol::kAttrEnglishText, ""), "Unauthorised access")
            << c.ident;
    }

    // The two start commands answer with a result message.
    intruder.Post(backend, qel_base::Protocol::kClassSceneControl, FourCC("StaP"),
                  [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId); });
    ASSERT_TRUE(intruder.WaitFor(qel_base::Protocol::kClassSceneOutput, qel_base::Protocol::kIdentFailed));
    // back() is the message WaitFor found, provided the back end sends this context nothing else.
    EXPECT_EQ(intruder.messages.back().GetInt(qel_base::Protocol::kAttrSceneId), sceneId);
    EXPECT_EQ(intruder.messages.back().GetInt(qel_base::Protocol::kAttrErrorNumber), -18);
    intruder.Post(backend, qel_base::Protocol::kClassViewControl, FourCC("StaR"),
                  [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrViewId, viewId); });
    ASSERT_TRUE(intruder.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentFailed));
    EXPECT_EQ(intruder.messages.back().GetInt(qel_base::Protocol::kAttrErrorNumber), -18);

    // Nothing was closed or started on their behalf.
    QELMS_Message reply =
        fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CloV"),
                   [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrViewId, viewId); });
    // Done shows that the view survived the refused CloV above and still exists.
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    // The view has to be closed first, since a scene that still has one is refused with code 2.
    reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("CloS"),
                       [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId); });
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
}

TEST_F(RenderProtocol, CommandsAtTheWrongTimeOrForUnknownIdentifiers)
{
    // Sends a command whose attributes are all integers, given as pairs of key and value.
    auto command = [&](QELMSType msgClass, const char* ident, std::map<QELMSType, int> keys)
    {
        return fe.Command(backend, msgClass, Code(ident),
                          [&](QELMS_Message& m)
                          {
                              for (const auto& k : keys)
                                  m.SetInt(k.first, k.second);
                          });
    };
    // A null text leaves the wording unchecked, which is enough where another case with the same
    // code has compared it.
    auto expectFailure = [](const QELMS_Message& reply, int code, const char* text)
    {
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentFailed);
        EXPECT_EQ(reply.TryGetInt(qel_base::Protocol::kAttrErrorNumber, 0), code);
        if (text != nullptr)
        {
            EXPECT_EQ(reply.TryGetString(qel_base::Protocol::kAttrEnglishText, ""), text);
        }
    };
    const QELMSType sc = qel_base::Protocol::kAttrSceneId, vi = qel_base::Protocol::kAttrViewId;

    // No scene or view exists yet, so 7 is unknown. Code -23 stands for an unknown identifier,
    // while 2 below means that the object exists but the command does not fit its state.
    expectFailure(command(qel_base::Protocol::kClassBackendControl, "CloS", {{sc, 7}}), -23,
                  "Invalid identifier.");
    expectFailure(command(qel_base::Protocol::kClassSceneControl, "CreV", {{sc, 7}}), -23, nullptr);
    expectFailure(command(qel_base::Protocol::kClassSceneControl, "CloV", {{vi, 7}}), -23, nullptr);
    expectFailure(command(qel_base::Protocol::kClassViewControl, "StpR", {{vi, 7}}), -23, nullptr);
    expectFailure(command(qel_base::Protocol::kClassFileAccess, "ReaF", {}), -24, nullptr);

    // A view of an unparsed scene is refused and consumes no identifier.
    QELMS_Message reply = command(qel_base::Protocol::kClassBackendControl, "CreS", {});
    ASSERT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    const int unparsed = reply.GetInt(sc);
    // The failed commands above used up no scene identifier.
    EXPECT_EQ(unparsed, 1);
    expectFailure(command(qel_base::Protocol::kClassSceneControl, "CreV", {{sc, unparsed}}), 2,
                  "Cannot perform this operation now.");
    // The scene is known but no parse is running, so there is nothing to stop.
    expectFailure(command(qel_base::Protocol::kClassSceneControl, "StpP", {{sc, unparsed}}), 2, nullptr);

    const int sceneId = ParsedScene(scenePath);
    EXPECT_EQ(sceneId, 2);
    // The scene is parsed now, so the width of zero is the reason left for refusing the view, and
    // it has its own code.
    expectFailure(command(qel_base::Protocol::kClassSceneControl, "CreV",
                          {{sc, sceneId}, {qel_base::OptionKeys::kOpt_Width, 0}}),
                  -1, nullptr);
    // Width and height are left out on purpose, so that the back end's default size applies.
    reply = command(qel_base::Protocol::kClassSceneControl, "CreV", {{sc, sceneId}});
    ASSERT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    const int viewId = reply.GetInt(vi);
    // Three failed attempts to create a view came before this one, and none of them took a number.
    EXPECT_EQ(viewId, 1);

    // A scene with a view cannot be closed; a view that is not rendering
    // cannot be stopped, paused or resumed.
    expectFailure(command(qel_base::Protocol::kClassBackendControl, "CloS", {{sc, sceneId}}), 2,
                  "Cannot perform this operation now.");
    for (const char* ident : {"StpR", "PauR", "ResR"})
        expectFailure(command(qel_base::Protocol::kClassViewControl, ident, {{vi, viewId}}), 2, nullptr);

    // The default size is 160 by 120: the render delivers that many pixels.
    fe.Post(backend, qel_base::Protocol::kClassViewControl, FourCC("StaR"),
            [&](QELMS_Message& m) { m.SetInt(vi, viewId); });
    // The start carried just the view identifier, so block order, block size and thread count were
    // left to the back end.
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone));
    ExpectEveryBlockOnce(160, 120);
    // After a completed render the view counts as not rendering again, just as before its first
    // start.
    expectFailure(command(qel_base::Protocol::kClassViewControl, "StpR", {{vi, viewId}}), 2, nullptr);

    // Closing in this order matters: the view goes first, then its scene. The unparsed scene has
    // no view and can be closed at any point.
    EXPECT_EQ(command(qel_base::Protocol::kClassSceneControl, "CloV", {{vi, viewId}}).GetIdentifier(),
              qel_base::Protocol::kIdentDone);
    EXPECT_EQ(command(qel_base::Protocol::kClassBackendControl, "CloS", {{sc, sceneId}}).GetIdentifier(),
              qel_base::Protocol::kIdentDone);
    EXPECT_EQ(command(qel_base::Protocol::kClassBackendControl, "CloS", {{sc, unparsed}}).GetIdentifier(),
              qel_base::Protocol::kIdentDone);
}

// The size check comes with the view's creation, before any buffer of that
// size exists: the reply names the size, and no view is made.
TEST_F(RenderProtocol, AViewTooLargeForTheMemoryIsRefused)
{
    const int sceneId = ParsedScene(scenePath);
    QELMS_Message reply = fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CreV"),
                                     [&](QELMS_Message& m)
                                     {
                                         m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId);
                                         // The product is 10000000000 pixels, more than 32 bits
                                         // can hold: it would wrap to 1410065408. The size check
                                         // therefore has to calculate in a wider type.
                                         m.SetInt(qel_base::OptionKeys::kOpt_Width, 100000);
                                         m.SetInt(qel_base::OptionKeys::kOpt_Height, 100000);
                                         // With both of these off the view is still refused, so
                                         // the refusal does not depend on either being on.
                                         m.SetBool(FourCC("OToF"), false);
                                         m.SetBool(FourCC("Disp"), false);
                                     });
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentFailed);
    EXPECT_EQ(reply.TryGetInt(qel_base::Protocol::kAttrErrorNumber, 0), qel_base::OutOfMemory);
    EXPECT_EQ(reply.TryGetString(qel_base::Protocol::kAttrEnglishText, ""),
              "Image size 100000 x 100000 is too large for this machine's memory");
    // The refused view took no identifier.
    EXPECT_EQ(NewView(sceneId, 16, 16), 1);
}

TEST_F(RenderProtocol, MissingSceneFileFailsTheParse)
{
    QELMS_Message reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("CreS"));
    const int sceneId = reply.GetInt(qel_base::Protocol::kAttrSceneId);
    fe.Post(backend, qel_base::Protocol::kClassSceneControl, FourCC("StaP"),
            [&](QELMS_Message& m)
            {
                m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId);
                // No file of this name is written to the directory, so a lookup on disk finds
                // nothing.
                m.SetUCS2String(FourCC("IFNa"), qel_base::UTF8toUCS2Lenient(dir.At("nowhere.qel")));
            });
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassSceneOutput, qel_base::Protocol::kIdentFailed));
    // A parse ends with one of the two messages, so a failure must not be accompanied by Done.
    EXPECT_TRUE(fe.Received(qel_base::Protocol::kClassSceneOutput, qel_base::Protocol::kIdentDone).empty());
    reply = fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CreV"),
                       [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId); });
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentFailed);
    // The scene still exists after the failed parse but does not count as parsed, hence 2 and not
    // -23.
    EXPECT_EQ(reply.GetInt(qel_base::Protocol::kAttrErrorNumber), 2);
}

TEST_F(RenderProtocol, EveryBlockArrivesOnceInEachBlockOrder)
{
    const int sceneId = ParsedScene(scenePath);
    // The parse statistics came before the end of the parse.
    EXPECT_EQ(fe.Received(qel_base::Protocol::kClassSceneOutput, FourCC("PSta")).size(), 1u);

    // Neither side is a multiple of the block size 8: 45 = 5 * 8 + 5 and 29 = 3 * 8 + 5. The
    // blocks at the right and bottom edges must be cut short, which is where a block order could
    // most easily lose or repeat pixels.
    const int width = 45, height = 29;
    for (int pattern = 0; pattern <= 5; ++pattern)
    {
        SCOPED_TRACE(pattern);
        const int viewId = NewView(sceneId, width, height);
        // Without this the blocks of the previous round would be counted again and every pixel
        // would seem to be covered twice.
        fe.Forget();
        StartRender(viewId, pattern, 8, 3);
        ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone));
        ExpectEveryBlockOnce(width, height);

        // The statistics come just before the end, for this view.
        auto stats = fe.Received(qel_base::Protocol::kClassViewOutput, FourCC("RSta"));
        // Stops the test here if the list is empty, before stats[0] is read.
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0]->GetInt(qel_base::Protocol::kAttrViewId), viewId);
        // Element 0 exists because WaitFor succeeded, and it belongs to this round because Forget
        // removed the earlier ones.
        EXPECT_EQ(
            fe.Received(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone)[0]->GetInt(
                qel_base::Protocol::kAttrViewId),
            viewId);
        EXPECT_TRUE(
            fe.Received(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentFailed).empty());
        QELMS_Message reply =
            fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CloV"),
                       [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrViewId, viewId); });
        EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    }
}

TEST_F(RenderProtocol, PauseResumeAndStopDuringARender)
{
    const int sceneId = ParsedScene(scenePath);
    // With blocks of 4 this makes 64 x 64 = 4096 blocks, so that the commands below reach a render
    // that is still running. A small image might be finished first, and they would then fail with
    // 2.
    const int size = 256;
    const int viewId = NewView(sceneId, size, size);
    auto control = [&](const char* ident)
    {
        return fe
            .Command(backend, qel_base::Protocol::kClassViewControl, Code(ident),
                     [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrViewId, viewId); })
            .GetIdentifier();
    };

    // Paused and resumed at once after the start: the render still
    // completes with every block.
    StartRender(viewId, 0, 4, 2);
    EXPECT_EQ(control("PauR"), qel_base::Protocol::kIdentDone);
    // Pausing a paused render is accepted and changes nothing.
    EXPECT_EQ(control("PauR"), qel_base::Protocol::kIdentDone);
    // One resume is enough after two pauses, so pauses are not counted.
    EXPECT_EQ(control("ResR"), qel_base::Protocol::kIdentDone);
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone));
    ExpectEveryBlockOnce(size, size);

    // A second start while rendering fails with 2 and the render goes on;
    // a stop ends it with 4 and no end message.
    fe.Forget();
    StartRender(viewId, 0, 4, 2);
    // Posted straight after the first start, while that render has most of its blocks still to do.
    StartRender(viewId, 0, 4, 2);
    EXPECT_EQ(control("StpR"), qel_base::Protocol::kIdentDone);
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentFailed));
    // Two failures are due, one for the refused start and one for the stopped render. WaitFor
    // moves past each hit, so this call needs the second message.
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentFailed));
    auto failures = fe.Received(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentFailed);
    ASSERT_EQ(failures.size(), 2u);
    // The order is fixed by the order of sending: the refused start comes before the stop.
    EXPECT_EQ(failures[0]->GetInt(qel_base::Protocol::kAttrErrorNumber), 2);
    EXPECT_EQ(failures[1]->GetInt(qel_base::Protocol::kAttrErrorNumber), 4);
    EXPECT_EQ(failures[1]->GetString(qel_base::Protocol::kAttrEnglishText), "Frontend halted render.");
    // Takes in a Done that may be queued behind the failure, so that the check below does not miss
    // it.
    fe.Drain();
    EXPECT_TRUE(fe.Received(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone).empty());

    // The stopped view renders again from the start.
    fe.Forget();
    // Block order, block size and thread count all differ from the stopped render, so this one
    // cannot pass by merely continuing it.
    StartRender(viewId, 3, 16, 1);
    ASSERT_TRUE(fe.WaitFor(qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kIdentDone));
    ExpectEveryBlockOnce(size, size);
}

TEST_F(RenderProtocol, ClosingARenderingViewStopsIt)
{
    const int sceneId = ParsedScene(scenePath);
    const int viewId = NewView(sceneId, 256, 256);
    StartRender(viewId, 0, 4, 2);
    // Sent while the render is running, with no stop before it: closing has to end the render
    // itself.
    QELMS_Message reply =
        fe.Command(backend, qel_base::Protocol::kClassSceneControl, FourCC("CloV"),
                   [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrViewId, viewId); });
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
    reply = fe.Command(backend, qel_base::Protocol::kClassBackendControl, FourCC("CloS"),
                       [&](QELMS_Message& m) { m.SetInt(qel_base::Protocol::kAttrSceneId, sceneId); });
    // A scene with a view would be refused, so Done also proves that the view is really gone.
    EXPECT_EQ(reply.GetIdentifier(), qel_base::Protocol::kIdentDone);
}

} // namespace
