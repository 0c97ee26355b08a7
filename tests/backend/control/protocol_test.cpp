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
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;

constexpr QELMSType kPixelBlock = FourCC("PBlo");
constexpr QELMSType kPixelId = FourCC("PiId");

std::atomic<int> gThreadExits{0};

// The code of a four-character text held in a variable.
QELMSType Code(const char* s)
{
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
        EXPECT_EQ(QELMS_OpenContext(&context), 0);
        EXPECT_EQ(QELMS_GetContextAddress(context, &address), 0);
        for (QELMSType c : {qel::kQelMsgClass_SceneOutput, qel::kQelMsgClass_ViewOutput,
                            qel::kQelMsgClass_ViewImage, qel::kQelMsgClass_BackendControl})
            EXPECT_EQ(QELMS_InstallReceiver(context, &Collect, c, kQELMSType_WildCard, this), 0);
        EXPECT_EQ(QELMS_InstallReceiver(context, &FindFile, qel::kQelMsgClass_FileAccess,
                                        qel::kQelMsgIdent_FindFile, this),
                  0);
    }

    ~TestFrontend()
    {
        Drain();
        QELMS_CloseContext(context);
    }

    TestFrontend(const TestFrontend&) = delete;
    TestFrontend& operator=(const TestFrontend&) = delete;

    // Sends a command and returns the back end's reply.
    QELMS_Message Command(QELMSAddress backend, QELMSType msgClass, QELMSType ident,
                          const std::function<void(QELMS_Message&)>& fill = nullptr)
    {
        QELMS_Message msg(qel::kQelObjectClass_ControlData, msgClass, ident);
        if (fill)
            fill(msg);
        msg.SetDestinationAddress(backend);
        QELMS_Message reply(qel::kQelObjectClass_ControlData, msgClass, ident);
        QELMS_SendMessage(context, msg, &reply, kQELMSSendMode_WaitReply);
        return reply;
    }

    // Sends a command that is answered by a later result message.
    void Post(QELMSAddress backend, QELMSType msgClass, QELMSType ident,
              const std::function<void(QELMS_Message&)>& fill = nullptr)
    {
        QELMS_Message msg(qel::kQelObjectClass_ControlData, msgClass, ident);
        if (fill)
            fill(msg);
        msg.SetDestinationAddress(backend);
        QELMS_SendMessage(context, msg, nullptr, kQELMSSendMode_NoReply);
    }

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
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each message is looked at once, however many arrive while waiting.
        std::size_t next = scanned;
        while (std::chrono::steady_clock::now() < giveUp)
        {
            for (; next < messages.size(); ++next)
            {
                if (messages[next].GetClass() == msgClass && messages[next].GetIdentifier() == ident)
                {
                    scanned = next + 1;
                    return true;
                }
            }
            QELMS_ProcessMessages(context, true, true);
        }
        return false;
    }

    // The messages of one class and identifier received so far.
    std::vector<const QELMS_Message*> Received(QELMSType msgClass, QELMSType ident) const
    {
        std::vector<const QELMS_Message*> out;
        for (const QELMS_Message& m : messages)
            if (m.GetClass() == msgClass && m.GetIdentifier() == ident)
                out.push_back(&m);
        return out;
    }

    void Forget()
    {
        messages.clear();
        scanned = 0;
    }

    QELMSContext context = nullptr;
    QELMSAddress address = QELMSInvalidAddress;
    std::vector<QELMS_Message> messages;
    std::size_t scanned = 0;

private:
    static int Collect(QELMSObject* msg, QELMSObject*, int, void* self)
    {
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Copy(msg, &copy) == 0)
            static_cast<TestFrontend*>(self)->messages.emplace_back(copy);
        return 0;
    }

    static int FindFile(QELMSObject* msg, QELMSObject* reply, int, void*)
    {
        QELMSAttributeList list{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Get(msg, &list, qel::kQelAttrib_ReadFile) != 0)
            return 0;
        QELMS_List names(list);
        for (int i = 1; i <= names.GetListSize(); ++i)
        {
            QELMS_Attribute item;
            names.GetNth(i, item);
            const qel_base::UCS2String name = item.GetUCS2String();
            struct stat st;
            if (stat(qel_base::UCS2toUTF8(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            {
                QELMSUtil_SetUCS2String(reply, qel::kQelAttrib_ReadFile, name.c_str());
                return 0;
            }
        }
        return 0;
    }
};

class RenderProtocol : public ::testing::Test
{
protected:
    void SetUp() override
    {
        exitsBefore = gThreadExits.load();
        thread = qeltrace_init([] { gThreadExits.fetch_add(1); }, &backend);
        ASSERT_NE(thread, nullptr);
        ASSERT_NE(backend, QELMSInvalidAddress);

        QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("Info"));
        ASSERT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);

        ASSERT_TRUE(dir.Write("scene.qel", "#version 3.7;\nbackground { rgb <0.2, 0.4, 0.6> }\n"));
        scenePath = dir.At("scene.qel");
    }

    void TearDown() override
    {
        QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, qel::kQelMsgIdent_Done);
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
        qeltrace_terminate();
        // The main thread has told its end and closed its context.
        EXPECT_EQ(gThreadExits.load(), exitsBefore + 1);
        EXPECT_EQ(qel::RenderBackend::context, nullptr);
    }

    // Creates a scene and parses the given file; returns the scene id.
    int ParsedScene(const std::string& path)
    {
        QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("CreS"));
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
        const int sceneId = reply.GetInt(qel::kQelAttrib_SceneId);
        fe.Post(backend, qel::kQelMsgClass_SceneControl, FourCC("StaP"),
                [&](QELMS_Message& m)
                {
                    m.SetInt(qel::kQelAttrib_SceneId, sceneId);
                    m.SetUCS2String(FourCC("IFNa"), qel_base::UTF8toUCS2Lenient(path));
                });
        EXPECT_TRUE(fe.WaitFor(qel::kQelMsgClass_SceneOutput, qel::kQelMsgIdent_Done));
        return sceneId;
    }

    int NewView(int sceneId, int width, int height)
    {
        QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CreV"),
                                         [&](QELMS_Message& m)
                                         {
                                             m.SetInt(qel::kQelAttrib_SceneId, sceneId);
                                             m.SetInt(qel::kQelAttrib_Width, width);
                                             m.SetInt(qel::kQelAttrib_Height, height);
                                         });
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
        return reply.TryGetInt(qel::kQelAttrib_ViewId, 0);
    }

    void StartRender(int viewId, int pattern, int blockSize, int threads)
    {
        fe.Post(backend, qel::kQelMsgClass_ViewControl, FourCC("StaR"),
                [&](QELMS_Message& m)
                {
                    m.SetInt(qel::kQelAttrib_ViewId, viewId);
                    m.SetInt(FourCC("RPat"), pattern);
                    m.SetInt(FourCC("RBSi"), blockSize);
                    m.SetInt(FourCC("MRTh"), threads);
                });
    }

    // Every pixel of a width x height image was delivered exactly once by
    // final block messages, each block once.
    void ExpectEveryBlockOnce(int width, int height)
    {
        std::vector<int> covered(std::size_t(width) * std::size_t(height), 0);
        std::set<int> serials;
        for (const QELMS_Message* m : fe.Received(qel::kQelMsgClass_ViewImage, FourCC("PxBS")))
        {
            ASSERT_TRUE(m->Exist(kPixelId));
            EXPECT_TRUE(serials.insert(m->GetInt(kPixelId)).second)
                << "block " << m->GetInt(kPixelId) << " twice";
            const int left = m->GetInt(FourCC("Left")), top = m->GetInt(FourCC("Top "));
            const int right = m->GetInt(FourCC("Righ")), bottom = m->GetInt(FourCC("Bott"));
            ASSERT_TRUE(left >= 0 && top >= 0 && right < width && bottom < height && left <= right &&
                        top <= bottom);
            EXPECT_EQ(m->GetFloatVector(kPixelBlock).size(),
                      std::size_t(right - left + 1) * (bottom - top + 1) * 5);
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x)
                    covered[std::size_t(y) * width + x]++;
        }
        EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; }));
    }

    // The file streams of the parse are made through the platform base.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    std::string scenePath;
    TestFrontend fe;
    QELMSAddress backend = QELMSInvalidAddress;
    qel::BackendThread* thread = nullptr;
    int exitsBefore = 0;
};

TEST_F(RenderProtocol, ConnectAnswersWithVersionAndLibraries)
{
    // A second front end is refused while the first is connected.
    TestFrontend other;
    QELMS_Message refused = other.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("Info"));
    EXPECT_EQ(refused.GetIdentifier(), qel::kQelMsgIdent_Failed);
    EXPECT_EQ(refused.GetInt(qel::kQelAttrib_ErrorNumber), -18);

    QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, qel::kQelMsgIdent_Done);
    ASSERT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("Info"));
    ASSERT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    EXPECT_EQ(reply.GetString(FourCC("Plat")), "Unknown Platform");
    EXPECT_EQ(reply.GetString(FourCC("Core")).rfind("Vantor Raytracer Version ", 0), 0u);
    QELMS_List libraries;
    reply.Get(FourCC("ILVe"), libraries);
    EXPECT_EQ(libraries.GetListSize(), 6);
}

TEST_F(RenderProtocol, CommandsFromAnotherSenderAreRefused)
{
    const int sceneId = ParsedScene(scenePath);
    const int viewId = NewView(sceneId, 16, 16);

    TestFrontend intruder;
    struct Case
    {
        QELMSType msgClass;
        const char* ident;
    };
    const Case cases[] = {
        {qel::kQelMsgClass_BackendControl, "CreS"}, {qel::kQelMsgClass_BackendControl, "CloS"},
        {qel::kQelMsgClass_SceneControl, "CreV"},   {qel::kQelMsgClass_SceneControl, "CloV"},
        {qel::kQelMsgClass_SceneControl, "StpP"},   {qel::kQelMsgClass_SceneControl, "PauP"},
        {qel::kQelMsgClass_SceneControl, "ResP"},   {qel::kQelMsgClass_ViewControl, "StpR"},
        {qel::kQelMsgClass_ViewControl, "PauR"},    {qel::kQelMsgClass_ViewControl, "ResR"},
        {qel::kQelMsgClass_FileAccess, "ReaF"}};
    for (const Case& c : cases)
    {
        QELMS_Message reply = intruder.Command(backend, c.msgClass, Code(c.ident),
                                               [&](QELMS_Message& m)
                                               {
                                                   m.SetInt(qel::kQelAttrib_SceneId, sceneId);
                                                   m.SetInt(qel::kQelAttrib_ViewId, viewId);
                                               });
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Failed) << c.ident;
        EXPECT_EQ(reply.TryGetInt(qel::kQelAttrib_ErrorNumber, 0), -18) << c.ident;
        EXPECT_EQ(reply.TryGetString(qel::kQelAttrib_EnglishText, ""), "Unauthorised access") << c.ident;
    }

    // The two start commands answer with a result message.
    intruder.Post(backend, qel::kQelMsgClass_SceneControl, FourCC("StaP"),
                  [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_SceneId, sceneId); });
    ASSERT_TRUE(intruder.WaitFor(qel::kQelMsgClass_SceneOutput, qel::kQelMsgIdent_Failed));
    EXPECT_EQ(intruder.messages.back().GetInt(qel::kQelAttrib_SceneId), sceneId);
    EXPECT_EQ(intruder.messages.back().GetInt(qel::kQelAttrib_ErrorNumber), -18);
    intruder.Post(backend, qel::kQelMsgClass_ViewControl, FourCC("StaR"),
                  [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_ViewId, viewId); });
    ASSERT_TRUE(intruder.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Failed));
    EXPECT_EQ(intruder.messages.back().GetInt(qel::kQelAttrib_ErrorNumber), -18);

    // Nothing was closed or started on their behalf.
    QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CloV"),
                                     [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_ViewId, viewId); });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("CloS"),
                       [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_SceneId, sceneId); });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
}

TEST_F(RenderProtocol, CommandsAtTheWrongTimeOrForUnknownIdentifiers)
{
    auto command = [&](QELMSType msgClass, const char* ident, std::map<QELMSType, int> keys)
    {
        return fe.Command(backend, msgClass, Code(ident),
                          [&](QELMS_Message& m)
                          {
                              for (const auto& k : keys)
                                  m.SetInt(k.first, k.second);
                          });
    };
    auto expectFailure = [](const QELMS_Message& reply, int code, const char* text)
    {
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Failed);
        EXPECT_EQ(reply.TryGetInt(qel::kQelAttrib_ErrorNumber, 0), code);
        if (text != nullptr)
        {
            EXPECT_EQ(reply.TryGetString(qel::kQelAttrib_EnglishText, ""), text);
        }
    };
    const QELMSType sc = qel::kQelAttrib_SceneId, vi = qel::kQelAttrib_ViewId;

    expectFailure(command(qel::kQelMsgClass_BackendControl, "CloS", {{sc, 7}}), -23, "Invalid identifier.");
    expectFailure(command(qel::kQelMsgClass_SceneControl, "CreV", {{sc, 7}}), -23, nullptr);
    expectFailure(command(qel::kQelMsgClass_SceneControl, "CloV", {{vi, 7}}), -23, nullptr);
    expectFailure(command(qel::kQelMsgClass_ViewControl, "StpR", {{vi, 7}}), -23, nullptr);
    expectFailure(command(qel::kQelMsgClass_FileAccess, "ReaF", {}), -24, nullptr);

    // A view of an unparsed scene is refused and consumes no identifier.
    QELMS_Message reply = command(qel::kQelMsgClass_BackendControl, "CreS", {});
    ASSERT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    const int unparsed = reply.GetInt(sc);
    EXPECT_EQ(unparsed, 1);
    expectFailure(command(qel::kQelMsgClass_SceneControl, "CreV", {{sc, unparsed}}), 2,
                  "Cannot perform this operation now.");
    expectFailure(command(qel::kQelMsgClass_SceneControl, "StpP", {{sc, unparsed}}), 2, nullptr);

    const int sceneId = ParsedScene(scenePath);
    EXPECT_EQ(sceneId, 2);
    expectFailure(
        command(qel::kQelMsgClass_SceneControl, "CreV", {{sc, sceneId}, {qel::kQelAttrib_Width, 0}}), -1,
        nullptr);
    reply = command(qel::kQelMsgClass_SceneControl, "CreV", {{sc, sceneId}});
    ASSERT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    const int viewId = reply.GetInt(vi);
    EXPECT_EQ(viewId, 1);

    // A scene with a view cannot be closed; a view that is not rendering
    // cannot be stopped, paused or resumed.
    expectFailure(command(qel::kQelMsgClass_BackendControl, "CloS", {{sc, sceneId}}), 2,
                  "Cannot perform this operation now.");
    for (const char* ident : {"StpR", "PauR", "ResR"})
        expectFailure(command(qel::kQelMsgClass_ViewControl, ident, {{vi, viewId}}), 2, nullptr);

    // The default size is 160 by 120: the render delivers that many pixels.
    fe.Post(backend, qel::kQelMsgClass_ViewControl, FourCC("StaR"),
            [&](QELMS_Message& m) { m.SetInt(vi, viewId); });
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done));
    ExpectEveryBlockOnce(160, 120);
    expectFailure(command(qel::kQelMsgClass_ViewControl, "StpR", {{vi, viewId}}), 2, nullptr);

    EXPECT_EQ(command(qel::kQelMsgClass_SceneControl, "CloV", {{vi, viewId}}).GetIdentifier(),
              qel::kQelMsgIdent_Done);
    EXPECT_EQ(command(qel::kQelMsgClass_BackendControl, "CloS", {{sc, sceneId}}).GetIdentifier(),
              qel::kQelMsgIdent_Done);
    EXPECT_EQ(command(qel::kQelMsgClass_BackendControl, "CloS", {{sc, unparsed}}).GetIdentifier(),
              qel::kQelMsgIdent_Done);
}

// The size check comes with the view's creation, before any buffer of that
// size exists: the reply names the size, and no view is made.
TEST_F(RenderProtocol, AViewTooLargeForTheMemoryIsRefused)
{
    const int sceneId = ParsedScene(scenePath);
    QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CreV"),
                                     [&](QELMS_Message& m)
                                     {
                                         m.SetInt(qel::kQelAttrib_SceneId, sceneId);
                                         m.SetInt(qel::kQelAttrib_Width, 100000);
                                         m.SetInt(qel::kQelAttrib_Height, 100000);
                                         m.SetBool(FourCC("OToF"), false);
                                         m.SetBool(FourCC("Disp"), false);
                                     });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Failed);
    EXPECT_EQ(reply.TryGetInt(qel::kQelAttrib_ErrorNumber, 0), qel_base::OutOfMemory);
    EXPECT_EQ(reply.TryGetString(qel::kQelAttrib_EnglishText, ""),
              "Image size 100000 x 100000 is too large for this machine's memory");
    // The refused view took no identifier.
    EXPECT_EQ(NewView(sceneId, 16, 16), 1);
}

TEST_F(RenderProtocol, MissingSceneFileFailsTheParse)
{
    QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("CreS"));
    const int sceneId = reply.GetInt(qel::kQelAttrib_SceneId);
    fe.Post(backend, qel::kQelMsgClass_SceneControl, FourCC("StaP"),
            [&](QELMS_Message& m)
            {
                m.SetInt(qel::kQelAttrib_SceneId, sceneId);
                m.SetUCS2String(FourCC("IFNa"), qel_base::UTF8toUCS2Lenient(dir.At("nowhere.qel")));
            });
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_SceneOutput, qel::kQelMsgIdent_Failed));
    EXPECT_TRUE(fe.Received(qel::kQelMsgClass_SceneOutput, qel::kQelMsgIdent_Done).empty());
    reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CreV"),
                       [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_SceneId, sceneId); });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Failed);
    EXPECT_EQ(reply.GetInt(qel::kQelAttrib_ErrorNumber), 2);
}

TEST_F(RenderProtocol, EveryBlockArrivesOnceInEachBlockOrder)
{
    const int sceneId = ParsedScene(scenePath);
    // The parse statistics came before the end of the parse.
    EXPECT_EQ(fe.Received(qel::kQelMsgClass_SceneOutput, FourCC("PSta")).size(), 1u);

    const int width = 45, height = 29;
    for (int pattern = 0; pattern <= 5; ++pattern)
    {
        SCOPED_TRACE(pattern);
        const int viewId = NewView(sceneId, width, height);
        fe.Forget();
        StartRender(viewId, pattern, 8, 3);
        ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done));
        ExpectEveryBlockOnce(width, height);

        // The statistics come just before the end, for this view.
        auto stats = fe.Received(qel::kQelMsgClass_ViewOutput, FourCC("RSta"));
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0]->GetInt(qel::kQelAttrib_ViewId), viewId);
        EXPECT_EQ(fe.Received(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done)[0]->GetInt(
                      qel::kQelAttrib_ViewId),
                  viewId);
        EXPECT_TRUE(fe.Received(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Failed).empty());
        QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CloV"),
                                         [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_ViewId, viewId); });
        EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    }
}

TEST_F(RenderProtocol, PauseResumeAndStopDuringARender)
{
    const int sceneId = ParsedScene(scenePath);
    const int size = 256;
    const int viewId = NewView(sceneId, size, size);
    auto control = [&](const char* ident)
    {
        return fe
            .Command(backend, qel::kQelMsgClass_ViewControl, Code(ident),
                     [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_ViewId, viewId); })
            .GetIdentifier();
    };

    // Paused and resumed at once after the start: the render still
    // completes with every block.
    StartRender(viewId, 0, 4, 2);
    EXPECT_EQ(control("PauR"), qel::kQelMsgIdent_Done);
    EXPECT_EQ(control("PauR"), qel::kQelMsgIdent_Done);
    EXPECT_EQ(control("ResR"), qel::kQelMsgIdent_Done);
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done));
    ExpectEveryBlockOnce(size, size);

    // A second start while rendering fails with 2 and the render goes on;
    // a stop ends it with 4 and no end message.
    fe.Forget();
    StartRender(viewId, 0, 4, 2);
    StartRender(viewId, 0, 4, 2);
    EXPECT_EQ(control("StpR"), qel::kQelMsgIdent_Done);
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Failed));
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Failed));
    auto failures = fe.Received(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Failed);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0]->GetInt(qel::kQelAttrib_ErrorNumber), 2);
    EXPECT_EQ(failures[1]->GetInt(qel::kQelAttrib_ErrorNumber), 4);
    EXPECT_EQ(failures[1]->GetString(qel::kQelAttrib_EnglishText), "Frontend halted render.");
    fe.Drain();
    EXPECT_TRUE(fe.Received(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done).empty());

    // The stopped view renders again from the start.
    fe.Forget();
    StartRender(viewId, 3, 16, 1);
    ASSERT_TRUE(fe.WaitFor(qel::kQelMsgClass_ViewOutput, qel::kQelMsgIdent_Done));
    ExpectEveryBlockOnce(size, size);
}

TEST_F(RenderProtocol, ClosingARenderingViewStopsIt)
{
    const int sceneId = ParsedScene(scenePath);
    const int viewId = NewView(sceneId, 256, 256);
    StartRender(viewId, 0, 4, 2);
    QELMS_Message reply = fe.Command(backend, qel::kQelMsgClass_SceneControl, FourCC("CloV"),
                                     [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_ViewId, viewId); });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
    reply = fe.Command(backend, qel::kQelMsgClass_BackendControl, FourCC("CloS"),
                       [&](QELMS_Message& m) { m.SetInt(qel::kQelAttrib_SceneId, sceneId); });
    EXPECT_EQ(reply.GetIdentifier(), qel::kQelMsgIdent_Done);
}

} // namespace
