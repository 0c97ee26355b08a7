/*
 * Starts the back end on its own thread, talks to it by messages as a front end would, and checks
 * replies, refusals and shutdown. A test normally calls qeltrace_init for an address, sends
 * requests to that address through FrontEnd, and ends with qeltrace_terminate, which the fixture
 * also calls on destruction. The exit counter, the noise tables and the two test hooks are shared
 * between tests, so the fixture resets the counter and removes the hooks. Extraction of version
 * numbers from library strings is tested separately, without a back end.
 */
#include "backend/qeltrace.h"

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/version.hpp>

#include "backend/control/renderbackend.h"
#include "backend/pattern/pattern.h"
#include "backend/qeltraceinternal.h"
#include "backend/support/backendthread.h"
#include "base/errors.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/version.h"

namespace
{

using qel_base::FourCC;

// Atomic because the callback is given to the back end as its thread-exit function, while the test
// thread reads the count.
std::atomic<int> gExitCalls{0};

void CountExit()
{
    gExitCalls++;
}

// A front end on the test thread: its own context, from which it sends
// back-end control requests and waits for their replies.
class FrontEnd
{
public:
    FrontEnd()
    {
        // Non-fatal checks are used because googletest's ASSERT macros return from the function
        // and cannot be used in a constructor.
        EXPECT_EQ(QELMS_OpenContext(&context), 0);
        EXPECT_EQ(QELMS_GetContextAddress(context, &address), 0);
    }
    ~FrontEnd() { QELMS_CloseContext(context); }
    // The destructor closes the context, so a copy would close the same one twice.
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Blocks the test thread until the back end answers, so the back end has to be running. The
    // returned message's identifier tells success from failure.
    QELMS_Message Request(QELMSAddress backend, QELMSType ident)
    {
        QELMS_Message msg(FourCC("CtrD"), qel_base::Protocol::kClassBackendControl, ident);
        msg.SetDestinationAddress(backend);
        QELMS_Message reply(FourCC("CtrD"), qel_base::Protocol::kClassBackendControl, ident);
        QELMS_SendMessage(context, msg, &reply, kQELMSSendMode_WaitReply);
        return reply;
    }

    QELMSAddress Address() const { return address; }

private:
    QELMSContext context = nullptr;
    QELMSAddress address = QELMSInvalidAddress;
};

// kInfo asks for a connection. kDone has two roles: as a request it disconnects, as a reply it
// reports success. A kFail reply carries its code under "ErrN".
constexpr QELMSType kInfo = FourCC("Info");
constexpr QELMSType kDone = FourCC("Done");
constexpr QELMSType kFail = FourCC("Fail");

// Every test leaves the back end stopped and the test aids removed.
class BackendTest : public ::testing::Test
{
protected:
    BackendTest() { gExitCalls = 0; }
    ~BackendTest() override
    {
        // The hooks are plain shared settings that would otherwise leak into the next test.
        // Terminating again after a test has already done so is fine and does not call the exit
        // function again.
        qel::qeltrace_test::SetContextOpener(nullptr);
        qel::qeltrace_test::SetConnectReplyFailure(nullptr);
        qeltrace_terminate();
    }

    // A function that returns a value cannot use ASSERT macros, so a failed start is recorded here
    // and the caller carries on with the invalid address.
    QELMSAddress Start()
    {
        QELMSAddress address = QELMSInvalidAddress;
        EXPECT_NE(qeltrace_init(&CountExit, &address), nullptr);
        EXPECT_NE(address, QELMSInvalidAddress);
        return address;
    }
};

TEST_F(BackendTest, StartsOnceAndTerminateEndsTheThread)
{
    QELMSAddress first = QELMSInvalidAddress;
    qel::BackendThread* thread = qeltrace_init(&CountExit, &first);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(first, QELMSInvalidAddress);
    EXPECT_TRUE(qel::Noise_Tables_Ready());
    EXPECT_FALSE(qeltrace_terminated());

    QELMSAddress second = QELMSInvalidAddress;
    // A second init while the back end runs hands back the same thread and address and does not
    // run the exit function.
    EXPECT_EQ(qeltrace_init(&CountExit, &second), thread);
    EXPECT_EQ(second, first);
    EXPECT_EQ(gExitCalls.load(), 0);

    qeltrace_terminate();
    // The count is read straight after the call, so terminate must not return before the exit
    // function has run.
    EXPECT_EQ(gExitCalls.load(), 1);
    EXPECT_TRUE(qeltrace_terminated());
    EXPECT_FALSE(qel::Noise_Tables_Ready());

    // A new start after the end runs a fresh thread.
    Start();
    EXPECT_FALSE(qeltrace_terminated());
    qeltrace_terminate();
    EXPECT_EQ(gExitCalls.load(), 2);
}

TEST_F(BackendTest, NullAddressPointerOnlyStarts)
{
    qel::BackendThread* thread = qeltrace_init(&CountExit, nullptr);
    ASSERT_NE(thread, nullptr);
    QELMSAddress address = QELMSInvalidAddress;
    // Calling init again on a running back end is how a caller that first passed null gets the
    // address later.
    EXPECT_EQ(qeltrace_init(&CountExit, &address), thread);
    EXPECT_NE(address, QELMSInvalidAddress);
}

TEST_F(BackendTest, TerminateWithoutBackendOnlyFreesTheNoiseTables)
{
    // The tables are built directly, with no thread started, so terminate has tables to free but
    // no exit function to call.
    qel::Initialize_Noise();
    qeltrace_terminate();
    EXPECT_FALSE(qel::Noise_Tables_Ready());
    EXPECT_EQ(gExitCalls.load(), 0);
}

TEST_F(BackendTest, EmptyThreadExitIsRefusedBeforeAnythingStarts)
{
    QELMSAddress address = QELMSInvalidAddress;
    // The empty function is rejected before the address is written or the noise tables are built,
    // so there is nothing to undo.
    EXPECT_THROW(qeltrace_init(std::function<void()>(), &address), qel_base::Exception);
    EXPECT_EQ(address, QELMSInvalidAddress);
    EXPECT_FALSE(qel::Noise_Tables_Ready());
}

// The main thread ends without opening its context: the start reports it
// instead of waiting for ever, and undoes what it did.
TEST_F(BackendTest, ThreadThatCannotOpenItsContextFailsTheStart)
{
    const struct
    {
        const char* name;
        // Captureless lambdas convert to this plain function pointer. The second one names its int
        // result explicitly because it has no return statement to deduce it from; it relies on
        // vovAssert not returning.
        int (*opener)(QELMSContext*);
    } cases[] = {
        {"error code", [](QELMSContext*) { return int(qel_base::OutOfMemory); }},
        {"critical error",
         [](QELMSContext*) -> int
         { vov::vovAssert("QELMS_Open_Context failed, out of memory", "x.cpp", 1); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fixture resets the counter once per test, not per case, so the second case would
        // otherwise start at 1.
        gExitCalls = 0;
        qel::qeltrace_test::SetContextOpener(c.opener);
        QELMSAddress address = QELMSInvalidAddress;
        try
        {
            qeltrace_init(&CountExit, &address);
            ADD_FAILURE() << "the start did not fail";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.function_name(), "qeltrace_init");
            EXPECT_NE(std::string(e.what()).find("ended before it opened its message context"),
                      std::string::npos);
        }
        // The exit function still runs once although the start failed, because the thread itself
        // did run and end.
        EXPECT_EQ(gExitCalls.load(), 1);
        EXPECT_TRUE(qeltrace_terminated());
        EXPECT_FALSE(qel::Noise_Tables_Ready());
        // The caller's variable keeps its initial value when the start fails.
        EXPECT_EQ(address, QELMSInvalidAddress);
    }

    // Nothing is left over: a later start works.
    qel::qeltrace_test::SetContextOpener(nullptr);
    gExitCalls = 0;
    Start();
    EXPECT_FALSE(qeltrace_terminated());
    qeltrace_terminate();
    EXPECT_EQ(gExitCalls.load(), 1);
}

// The keys of an attribute chain, front to back, that are not the message
// system's own.
std::vector<QELMSType> ReplyKeys(QELMS_Message& reply)
{
    const QELMSType own[] = {kQELMSObjectClassID,    kQELMSMessageClassID,       kQELMSMessageIdentID,
                             kQELMSSourceAddressID,  kQELMSDestinationAddressID, kQELMSMessageSequenceID,
                             kQELMSResultSequenceID, kQELMSMessageErrorID};
    std::vector<QELMSType> keys;
    // Walks the raw attribute list instead of looking keys up, because the order of the keys is
    // what the caller compares.
    for (auto* node = static_cast<QELMSAttributeNode*>((*reply)->ptr); node != nullptr; node = node->next)
    {
        bool mine = true;
        // A key is kept only if it differs from every entry in the list above.
        for (QELMSType k : own)
            mine = mine && node->key != k;
        if (mine)
            keys.push_back(node->key);
    }
    return keys;
}

std::vector<std::string> StringList(QELMS_Message& reply, QELMSType key)
{
    std::vector<std::string> out;
    QELMS_List list;
    reply.Get(key, list);
    // Message lists are numbered from 1, so the last item is at GetListSize() itself.
    for (int i = 1; i <= list.GetListSize(); i++)
    {
        QELMS_Attribute item;
        list.GetNth(i, item);
        EXPECT_EQ(item.Type(), kQELMSType_CString);
        const std::string text = item.GetString();
        EXPECT_EQ(item.Size(), int(text.size() + 1)); // the size counts the terminator
        out.push_back(text);
    }
    return out;
}

TEST_F(BackendTest, ConnectRepliesWithVersionAndLibraryLines)
{
    const QELMSAddress backend = Start();
    FrontEnd frontend;
    QELMS_Message reply = frontend.Request(backend, kInfo);
    EXPECT_EQ(reply.GetIdentifier(), kDone);

    // The handler adds the keys in the order of the protocol; the returned
    // chain lists them in that order.
    const std::vector<QELMSType> expectedKeys = {FourCC("Plat"), FourCC("Core"), FourCC("ETxt"),
                                                 FourCC("Offi"), FourCC("Prim"), FourCC("Asst"),
                                                 FourCC("Cont"), FourCC("BPri"), FourCC("ILVe")};
    EXPECT_EQ(ReplyKeys(reply), expectedKeys);

    EXPECT_EQ(reply.GetString(FourCC("Plat")), "Unknown Platform");
    EXPECT_EQ(reply.GetString(FourCC("Core")),
              std::string("Vantor Raytracer Version ") + QEL_VERSION_STRING + QEL_COMPILER_VER);
    // Besides the macro comparison above, this pins the literal version text, so changing the
    // macros alone makes the test fail. Calling rfind with position 0 can match only at the start,
    // which makes it a prefix test.
    EXPECT_EQ(reply.GetString(FourCC("Core")).rfind("Vantor Raytracer Version 1.37.0.0-beta.4.", 0), 0u);
    EXPECT_NE(reply.GetString(FourCC("ETxt")).find("the QelTrace developers"), std::string::npos);
    EXPECT_FALSE(reply.GetBool(FourCC("Offi")));
    for (QELMSType key : {FourCC("Prim"), FourCC("Asst"), FourCC("Cont"), FourCC("BPri")})
    {
        SCOPED_TRACE(key);
        EXPECT_FALSE(StringList(reply, key).empty());
    }

    char boost[32];
    // Boost packs its version in one integer: 203405, say, gives 203405 / 100000 = 2 and 2034 %
    // 1000 = 34, printed as "Boost 2.34, ". The last two digits, the patch level, are dropped.
    std::snprintf(boost, sizeof(boost), "Boost %d.%d, ", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
    // The order here is the order of the reply. The JPEG entry leaves its version open, to be
    // checked further down, and the OpenEXR entry expects none.
    const std::vector<std::string> prefixes = {
        "ZLib " + qel::ExtractLibraryVersion(zlibVersion()) + ", ",
        "LibPNG " + qel::ExtractLibraryVersion(png_get_libpng_ver(nullptr)) + ", ",
        "LibJPEG ",
        "LibTIFF " + qel::ExtractLibraryVersion(TIFFGetVersion()) + ", ",
        boost,
        "OpenEXR, ",
    };
    const std::vector<std::string> lines = StringList(reply, FourCC("ILVe"));
    ASSERT_EQ(lines.size(), prefixes.size());
    for (std::size_t i = 0; i < lines.size(); i++)
    {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u);
        // Something has to follow the prefix, so a line that ends right after its comma fails.
        EXPECT_GT(lines[i].size(), prefixes[i].size());
        EXPECT_EQ(lines[i], qel::LibraryVersionLine(int(i)));
    }
    // The versions read at run time are real ones.
    EXPECT_EQ(qel::ExtractLibraryVersion(zlibVersion()), zlibVersion());
    EXPECT_NE(qel::ExtractLibraryVersion(TIFFGetVersion()), "");
    // "LibJPEG " is 8 characters long, so the version runs from index 8 to the first comma. For
    // "LibJPEG 6b, ..." the comma is at 10, and 10 - 8 = 2 characters give "6b".
    const std::string jpeg = lines[2].substr(8, lines[2].find(',') - 8);
    EXPECT_FALSE(jpeg.empty());
    EXPECT_TRUE(jpeg[0] >= '0' && jpeg[0] <= '9') << jpeg;

    // A disconnect from the connected front end is answered with the same identifier as the
    // request.
    EXPECT_EQ(frontend.Request(backend, kDone).GetIdentifier(), kDone);
}

TEST_F(BackendTest, OnlyOneFrontEndIsConnected)
{
    const QELMSAddress backend = Start();
    FrontEnd first;
    FrontEnd second;
    ASSERT_EQ(first.Request(backend, kInfo).GetIdentifier(), kDone);

    // The refusal carries -18 and none of the version data, so a refused front end gets no partial
    // connect reply.
    QELMS_Message refused = second.Request(backend, kInfo);
    EXPECT_EQ(refused.GetIdentifier(), kFail);
    EXPECT_EQ(refused.GetInt(FourCC("ErrN")), -18);
    EXPECT_FALSE(refused.Exist(FourCC("Core")));

    // A disconnect from a front end that is not connected is refused too, and must not end the
    // first one's connection.
    QELMS_Message wrongSender = second.Request(backend, kDone);
    EXPECT_EQ(wrongSender.GetIdentifier(), kFail);
    EXPECT_EQ(wrongSender.GetInt(FourCC("ErrN")), -18);

    // The commands pass the address check only for the connected front end.
    QELMS_Message command = second.Request(backend, FourCC("CloS"));
    EXPECT_EQ(command.GetIdentifier(), kFail);
    EXPECT_EQ(command.GetInt(FourCC("ErrN")), -18);
    QELMS_Message allowed = first.Request(backend, FourCC("CloS"));
    // The command may still fail for another reason; what matters is that it is not the address
    // refusal. The default of 0 covers a reply without an error number.
    EXPECT_NE(allowed.TryGetInt(FourCC("ErrN"), 0), -18);

    // The first connection survived; after it ends the second may connect.
    EXPECT_EQ(first.Request(backend, kDone).GetIdentifier(), kDone);
    // Once disconnected, the former front end is treated like any stranger, so a repeated
    // disconnect gets -18.
    QELMS_Message again = first.Request(backend, kDone);
    EXPECT_EQ(again.GetIdentifier(), kFail);
    EXPECT_EQ(again.GetInt(FourCC("ErrN")), -18);
    EXPECT_EQ(second.Request(backend, kInfo).GetIdentifier(), kDone);
    EXPECT_EQ(second.Request(backend, kDone).GetIdentifier(), kDone);
}

// A back end started anew has no front end, even when the last one never
// disconnected.
TEST_F(BackendTest, RestartForgetsTheFrontEnd)
{
    {
        // Leaving this block closes the old front end's context without a disconnect request, so
        // the back end still has it registered when it is terminated.
        FrontEnd old;
        ASSERT_EQ(old.Request(Start(), kInfo).GetIdentifier(), kDone);
    }
    qeltrace_terminate();
    const QELMSAddress backend = Start();
    FrontEnd frontend;
    EXPECT_EQ(frontend.Request(backend, kInfo).GetIdentifier(), kDone);
}

// A key that cannot be added fails the connect with that call's code, keeps
// what was added before it, and leaves the back end unconnected.
TEST_F(BackendTest, IncompleteConnectReplyIsAFailure)
{
    const QELMSAddress backend = Start();
    FrontEnd frontend;
    // The hook is asked about a key and returns the error to simulate, or 0 to let the key
    // through; only "Asst" fails here.
    qel::qeltrace_test::SetConnectReplyFailure(
        [](QELMSType key) { return key == FourCC("Asst") ? int(qel_base::OutOfMemory) : 0; });
    QELMS_Message reply = frontend.Request(backend, kInfo);
    EXPECT_EQ(reply.GetIdentifier(), kFail);
    EXPECT_EQ(reply.GetInt(FourCC("ErrN")), -2);
    // "Prim" comes before "Asst" in the reply and "ILVe" after it, so these checks show that
    // adding stops at the first failure.
    EXPECT_TRUE(reply.Exist(FourCC("Prim")));
    EXPECT_FALSE(reply.Exist(FourCC("Asst")));
    EXPECT_FALSE(reply.Exist(FourCC("ILVe")));

    qel::qeltrace_test::SetConnectReplyFailure(nullptr);
    // With the hook removed, the same front end connects normally, so the failed attempt left
    // nothing behind that blocks it.
    EXPECT_EQ(frontend.Request(backend, kInfo).GetIdentifier(), kDone);
}

// The cases spell out the rule: skip to the first digit, then take digits, letters and dots until
// another character appears or 10 characters are taken. So "1.0rc2-dev" stops at the dash, "6b
// 27-Mar-1998" stops at the space, and "1.2.3.4.5.6.7" is cut after its fifth dot. Text without a
// digit, empty text and a null pointer all give an empty string.
TEST(ExtractLibraryVersion, FollowsTheRule)
{
    const struct
    {
        const char* text;
        const char* version;
    } cases[] = {
        {"1.2.7", "1.2.7"},
        {"LIBTIFF, Version 3.8.2\nCopyright (c) 1988-1996 Sam Leffler", "3.8.2"},
        {"9  13-Jan-2013", "9"},
        {"6b  27-Mar-1998", "6b"},
        {"1.2.3.4.5.6.7", "1.2.3.4.5."},
        {"v1.6.39", "1.6.39"},
        {"12345678901234", "1234567890"},
        {"1.0rc2-dev", "1.0rc2"},
        {"no digits here", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(qel::ExtractLibraryVersion(c.text), c.version);
    }
}

} // namespace
