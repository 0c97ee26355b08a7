/*
 * Checks the messages that RenderBackend sends, with one message context on the test thread acting
 * as both sender and receiver. A result test calls a send function, drains the queue and compares
 * the class, identifier and attributes of what was collected. The result and output functions take
 * just a destination and send through the static RenderBackend::context, which the fixture sets
 * and clears, while the file functions are given a context. Finding and reading files waits for an
 * answer, so those tests send to a separate FileServer.
 */
#include "backend/control/renderbackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/protocolkeys.h"
#include "testsupport/fileserver.h"
#include "testsupport/messagecollector.h"

namespace
{

using qel::RenderBackend;
using qel_base::FourCC;
using qel_test::MessageCollector;

// The test thread's context stands in for both the back end (the senders'
// context) and the front end (their destination).
class SenderTest : public ::testing::Test
{
protected:
    // Lists the message classes to collect; a message of another class would not show up in the
    // tests.
    SenderTest()
        : frontend({qel_base::Protocol::kClassBackendControl, qel_base::Protocol::kClassSceneOutput,
                    qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kClassFileAccess})
    {
        RenderBackend::context = frontend.Context();
    }
    // The body runs before the member frontend is destroyed, so the static pointer never refers to
    // a closed context.
    ~SenderTest() override { RenderBackend::context = nullptr; }

    // Expects exactly one message and returns it. A failed EXPECT does not leave the function, so
    // if nothing came an empty message is added. The caller's comparisons then fail in the normal
    // way, where front() on an empty list would be undefined.
    QELMS_Message& Only()
    {
        frontend.Drain();
        EXPECT_EQ(frontend.messages.size(), 1u);
        if (frontend.messages.empty())
            frontend.messages.emplace_back();
        return frontend.messages.front();
    }

    MessageCollector frontend;
};

// One call of a send function and the message it must produce.
struct ResultCase
{
    const char* name;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    void (*send)(QELMSAddress);
    QELMSType msgClass;
    QELMSType ident;
    QELMSType idKey; // 0: none
    int id;
    // False means that the message must have no error number at all, not that the number is zero.
    bool hasCode;
    int code;
    const char* text; // null: no text
};

// The rows show how code and text go together. A bare code brings its standard text, so -23 gives
// "Invalid identifier."; a bare text is sent without a code. An exception keeps its own text and
// its code, such as -7, and one made without a code is reported with -24.
const ResultCase kResultCases[] = {
    {"success", [](QELMSAddress a) { RenderBackend::SendSuccessResult(a); }, FourCC("BCtr"), FourCC("Done"),
     0, 0, false, 0, nullptr},
    {"failed code", [](QELMSAddress a) { RenderBackend::SendFailedResult(-23, a); }, FourCC("BCtr"),
     FourCC("Fail"), 0, 0, true, -23, "Invalid identifier."},
    {"failed text", [](QELMSAddress a) { RenderBackend::SendFailedResult("went wrong", a); }, FourCC("BCtr"),
     FourCC("Fail"), 0, 0, false, 0, "went wrong"},
    {"scene success", [](QELMSAddress a) { RenderBackend::SendSceneSuccessResult(3, a); }, FourCC("SOut"),
     FourCC("Done"), FourCC("ScId"), 3, false, 0, nullptr},
    {"scene halted", [](QELMSAddress a) { RenderBackend::SendSceneFailedResult(3, 4, a); }, FourCC("SOut"),
     FourCC("Fail"), FourCC("ScId"), 3, true, 4, "Frontend halted render."},
    {"scene text", [](QELMSAddress a) { RenderBackend::SendSceneFailedResult(3, "no scene", a); },
     FourCC("SOut"), FourCC("Fail"), FourCC("ScId"), 3, false, 0, "no scene"},
    {"scene exception with code",
     [](QELMSAddress a)
     { RenderBackend::SendSceneFailedResult(5, qel_base::Exception("f", "x.cpp", 1, -7, "bad input"), a); },
     FourCC("SOut"), FourCC("Fail"), FourCC("ScId"), 5, true, -7, "bad input"},
    {"view success", [](QELMSAddress a) { RenderBackend::SendViewSuccessResult(8, a); }, FourCC("VOut"),
     FourCC("Done"), FourCC("ViId"), 8, false, 0, nullptr},
    {"view code", [](QELMSAddress a) { RenderBackend::SendViewFailedResult(8, 2, a); }, FourCC("VOut"),
     FourCC("Fail"), FourCC("ViId"), 8, true, 2, "Cannot perform this operation now."},
    {"view exception without code",
     [](QELMSAddress a)
     { RenderBackend::SendViewFailedResult(8, qel_base::Exception("f", "x.cpp", 1, "oops"), a); },
     FourCC("VOut"), FourCC("Fail"), FourCC("ViId"), 8, true, -24, "oops"},
    {"view text", [](QELMSAddress a) { RenderBackend::SendViewFailedResult(8, "stopped", a); },
     FourCC("VOut"), FourCC("Fail"), FourCC("ViId"), 8, false, 0, "stopped"},
    {"exception without code",
     [](QELMSAddress a)
     { RenderBackend::SendFailedResult(qel_base::Exception("f", "x.cpp", 1, "plain"), a); },
     FourCC("BCtr"), FourCC("Fail"), 0, 0, true, -24, "plain"},
};

TEST_F(SenderTest, ResultMessages)
{
    for (const ResultCase& c : kResultCases)
    {
        SCOPED_TRACE(c.name);
        // Only() expects a single message, so the one from the previous row has to go.
        frontend.messages.clear();
        c.send(frontend.Address());
        QELMS_Message& msg = Only();
        EXPECT_EQ(msg.GetType(kQELMSObjectClassID), FourCC("ResD"));
        EXPECT_EQ(msg.GetClass(), c.msgClass);
        EXPECT_EQ(msg.GetIdentifier(), c.ident);
        EXPECT_EQ(msg.GetDestinationAddress(), frontend.Address());
        // Source and destination are equal because the same context plays both parts.
        EXPECT_EQ(msg.GetSourceAddress(), frontend.Address());
        // Checks presence and absence together: a view result must have ViId and no ScId, and a
        // row with idKey 0 must have neither.
        EXPECT_EQ(msg.Exist(FourCC("ScId")), c.idKey == FourCC("ScId"));
        EXPECT_EQ(msg.Exist(FourCC("ViId")), c.idKey == FourCC("ViId"));
        if (c.idKey != 0)
        {
            EXPECT_EQ(msg.GetInt(c.idKey), c.id);
        }
        // ASSERT, so that the value is not read when the attribute is missing.
        ASSERT_EQ(msg.Exist(FourCC("ErrN")), c.hasCode);
        if (c.hasCode)
        {
            EXPECT_EQ(msg.GetInt(FourCC("ErrN")), c.code);
        }
        ASSERT_EQ(msg.Exist(FourCC("ETxt")), c.text != nullptr);
        if (c.text != nullptr)
        {
            EXPECT_EQ(msg.GetString(FourCC("ETxt")), c.text);
        }
    }
}

TEST_F(SenderTest, OutputCarriesTheObjectAndTheIdentifier)
{
    QELMS_Object progress(FourCC("RenP"));
    progress.SetInt(FourCC("Pixe"), 100);
    // The same object is used for both sends, so a first call that used it up would spoil the
    // second message.
    RenderBackend::SendViewOutput(4, frontend.Address(), FourCC("Prog"), progress);
    RenderBackend::SendSceneOutput(6, frontend.Address(), FourCC("Prog"), progress);

    frontend.Drain();
    // The indexes below need both messages, and they arrive in the order in which they were sent.
    ASSERT_EQ(frontend.messages.size(), 2u);
    QELMS_Message& view = frontend.messages[0];
    EXPECT_EQ(view.GetType(kQELMSObjectClassID), FourCC("RenP"));
    EXPECT_EQ(view.GetClass(), FourCC("VOut"));
    EXPECT_EQ(view.GetIdentifier(), FourCC("Prog"));
    EXPECT_EQ(view.GetInt(FourCC("Pixe")), 100);
    EXPECT_EQ(view.GetInt(FourCC("ViId")), 4);
    EXPECT_FALSE(view.Exist(FourCC("ScId")));
    QELMS_Message& scene = frontend.messages[1];
    EXPECT_EQ(scene.GetClass(), FourCC("SOut"));
    EXPECT_EQ(scene.GetInt(FourCC("ScId")), 6);
    // The caller's object is copied, not consumed.
    EXPECT_EQ(progress.GetInt(FourCC("Pixe")), 100);
}

TEST_F(SenderTest, CreatedFileNotice)
{
    // The name contains a character outside ASCII, which a detour through a narrow string could
    // damage.
    RenderBackend::SendCreatedFile(frontend.Context(), 2, frontend.Address(), u"out\u00e9.png");
    QELMS_Message& msg = Only();
    EXPECT_EQ(msg.GetType(kQELMSObjectClassID), FourCC("FilD"));
    EXPECT_EQ(msg.GetClass(), FourCC("FAcc"));
    EXPECT_EQ(msg.GetIdentifier(), FourCC("CreF"));
    EXPECT_EQ(msg.GetUCS2String(FourCC("CFil")), u"out\u00e9.png");
    EXPECT_EQ(msg.GetInt(FourCC("ScId")), 2);
}

TEST_F(SenderTest, SendingWithoutContextFails)
{
    RenderBackend::context = nullptr;
    try
    {
        RenderBackend::SendSuccessResult(frontend.Address());
        // Without this line the test would pass if nothing were thrown. The catch is written out
        // so that the error code can be checked too.
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
    }
}

TEST_F(SenderTest, FindAndReadFileWaitForTheAnswer)
{
    // Only the second of the two requested names is known, so the answer cannot simply be the
    // first one.
    qel_test::FileServer server({u"b.inc"});
    server.AnswerReadsWith(u"/tmp/local.png", u"file:///tmp/local.png");
    // Filled beforehand to show that the call really overwrites it.
    qel_base::UCS2String found = u"stale";
    // The result can be compared directly afterwards, without a Drain, because the call returns
    // once the answer has been stored in found.
    RenderBackend::SendFindFile(frontend.Context(), 7, server.Address(), {u"a.inc", u"b.inc"}, found);
    EXPECT_EQ(found, u"b.inc");
    EXPECT_EQ(server.SceneId(), 7);
    EXPECT_EQ(server.Names(), (std::vector<qel_base::UCS2String>{u"a.inc", u"b.inc"}));

    qel_base::UCS2String local, url;
    RenderBackend::SendReadFile(frontend.Context(), 7, server.Address(), u"http://x/y.png", local, url);
    EXPECT_EQ(local, u"/tmp/local.png");
    EXPECT_EQ(url, u"file:///tmp/local.png");
}

TEST_F(SenderTest, AnswerWithoutNamesLeavesThemEmpty)
{
    // Knows no file, so its answer to a search carries no name.
    qel_test::FileServer server;
    server.AnswerReadsWith(u"", u"");
    qel_base::UCS2String found = u"stale";
    RenderBackend::SendFindFile(frontend.Context(), 1, server.Address(), {u"missing.inc"}, found);
    EXPECT_TRUE(found.empty());

    // An empty answer must clear both strings, or a caller would take the old values for a file
    // that was found.
    qel_base::UCS2String local = u"stale", url = u"stale";
    RenderBackend::SendReadFile(frontend.Context(), 1, server.Address(), u"y.png", local, url);
    EXPECT_TRUE(local.empty());
    EXPECT_TRUE(url.empty());
}

} // namespace
