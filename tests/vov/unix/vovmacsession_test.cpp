/*
 * Checks the macOS session class, the clock helper it is tested beside and the shell-out class
 * that starts no process. The session tests build a session with id 0 and call it directly, those
 * that touch files pointing TMPDIR at a private folder first, since that variable decides where
 * temporary files go. The clock helper keeps its state in two variables owned by the caller, so
 * its calls form one sequence whose order matters. The shell-out test reaches protected operations
 * through a subclass that republishes them.
 */
#include "vov/unix/vovmacsession.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::UCS2String;

UCS2String U(const char* text)
{
    return qel_base::UTF8toUCS2Lenient(text);
}

TEST(VovMacSession, TemporaryFilesAreUniquePrivateAndInTmpdir)
{
    qel_test::TempDir dir;
    // Set before the session exists, so the result does not depend on whether the variable is read
    // at construction or at first use.
    const qel_test::ScopedEnv env("TMPDIR", dir.path() + "/");
    vovPlatform::vovMacSession session(0);

    EXPECT_EQ(session.GetTemporaryPath(), qel_base::UTF8toUCS2Lenient(dir.path() + "/"));

    std::set<std::string> names;
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = qel_base::UCS2toUTF8(session.CreateTemporaryFile());
        // One separator, then the fixed prefix and six unique characters.
        ASSERT_EQ(name.rfind(dir.path() + "/qeltempfile", 0), 0u) << name;
        // With a folder path of 20 characters the full name has 20 + 1 + 11 + 6 = 38, so a doubled
        // slash after the trailing one in TMPDIR would show here.
        EXPECT_EQ(name.size(), dir.path().size() + 1 + 11 + 6) << name;
        struct stat st;
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Read and write for the owner and nothing for group or others; the mask drops the file
        // type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(name);
    }
    // The set merges equal names, so a size of 3 proves the three calls gave different ones.
    EXPECT_EQ(names.size(), 3u);

    for (const std::string& name : names)
    {
        session.DeleteTemporaryFile(qel_base::UTF8toUCS2Lenient(name));
        EXPECT_NE(::access(name.c_str(), F_OK), 0) << name;
    }
    // Deleting a missing file, or no name, is quietly ignored.
    session.DeleteTemporaryFile(qel_base::UTF8toUCS2Lenient(*names.begin()));
    session.DeleteTemporaryFile(UCS2String());
}

TEST(VovMacSession, TemporaryFileInMissingFolderGivesNoName)
{
    qel_test::TempDir dir;
    // The folder is not created here, so making a file in it must fail, and the failure is
    // reported as an empty name.
    const qel_test::ScopedEnv env("TMPDIR", dir.At("missing"));
    vovPlatform::vovMacSession session(0);
    EXPECT_TRUE(session.CreateTemporaryFile().empty());
}

TEST(VovMacSession, TemporaryFileNameKeepsNonAsciiFolder)
{
    qel_test::TempDir dir;
    const std::string folder = dir.At("d\xC3\xA9j\xC3\xA0");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // No trailing slash this time, unlike the first test; the expected name below still has
    // exactly one separator after the folder.
    const qel_test::ScopedEnv env("TMPDIR", folder);
    vovPlatform::vovMacSession session(0);
    const UCS2String name = session.CreateTemporaryFile();
    ASSERT_FALSE(name.empty());
    const std::string utf8 = qel_base::UCS2toUTF8(name);
    EXPECT_EQ(utf8.rfind(folder + "/qeltempfile", 0), 0u);
    EXPECT_EQ(::access(utf8.c_str(), F_OK), 0);
    session.DeleteTemporaryFile(name);
    EXPECT_NE(::access(utf8.c_str(), F_OK), 0);
}

TEST(VovMacSessionPlatform, TimestampHoldsAcrossABackwardStep)
{
    // Both variables are passed by reference and carry the state from call to call: the last value
    // returned and the correction added to the raw clock.
    std::int64_t last = 0;
    std::int64_t offset = 0;
    EXPECT_EQ(vovPlatform::NextTimestamp(1000, last, offset), 1000);
    EXPECT_EQ(vovPlatform::NextTimestamp(1500, last, offset), 1500);
    // The clock steps back by 700: held at the last value, then shifted.
    EXPECT_EQ(vovPlatform::NextTimestamp(800, last, offset), 1500);
    // The raw 800 lies below the last result 1500, so the correction becomes 1500 - 800 = 700;
    // later readings give 900 + 700 = 1600 and 2000 + 700 = 2700.
    EXPECT_EQ(offset, 700);
    EXPECT_EQ(vovPlatform::NextTimestamp(900, last, offset), 1600);
    // The offset stays in force.
    EXPECT_EQ(vovPlatform::NextTimestamp(2000, last, offset), 2700);
    // An unchanged clock repeats its value: the results may stand still but may not go down.
    EXPECT_EQ(vovPlatform::NextTimestamp(2000, last, offset), 2700);
}

TEST(VovMacSession, TimestampsNeverDecreaseAcrossThreads)
{
    vovPlatform::vovMacSession session(0);
    std::vector<std::thread> threads;
    std::vector<bool> ok(4, true);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&session, &ok, t]()
            {
                // Each thread compares with its own earlier reading, while all four call the one
                // shared session.
                std::int64_t previous = session.GetTimestamp();
                for (int i = 0; i < 2000; ++i)
                {
                    const std::int64_t now = session.GetTimestamp();
                    if (now < previous)
                        ok[t] = false;
                    previous = now;
                }
            });
    // The lambdas hold references to locals, and destroying a thread that was not joined would end
    // the process.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(ok[t]) << t;
}

TEST(VovMacSession, StrCompareTellsWhetherStringsDiffer)
{
    vovPlatform::vovMacSession session(0);
    // True means the strings differ, the reverse of an equality test. The pairs cover a prefix on
    // either side, a differing last character and a difference in case alone.
    const struct
    {
        const char* a;
        const char* b;
        bool differ;
    } cases[] = {
        {"abc", "abc", false}, {"", "", false},      {"abc", "ab", true},
        {"ab", "abc", true},   {"abc", "abd", true}, {"abc", "ABC", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session.StrCompare(U(c.a), U(c.b)), c.differ) << c.a << " / " << c.b;
}

TEST(VovMacSession, NotifyCriticalErrorWritesNoLineFeed)
{
    vovPlatform::vovMacSession session(0);
    testing::internal::CaptureStderr();
    // The file name and the line number are passed in but do not appear in the expected output.
    session.NotifyCriticalError("it broke", "file.cpp", 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QelTrace Critical Error: it broke");
}

TEST(VovMacSession, NeverOffersAnotherOutputPath)
{
    vovPlatform::vovMacSession session(0);
    UCS2String out = U("keep");
    // The refusal must also leave the caller's path as it was, hence the preset value.
    EXPECT_FALSE(session.RequestNewOutputPath(1, "reason", U("/x/y.png"), out));
    EXPECT_EQ(out, U("keep"));
}

TEST(VovMacSession, AddedAccessCheckGrantsNoMoreThanTheSessionCheck)
{
    qel_test::TempDir dir;
    const qel_test::ScopedEnv env("TMPDIR", dir.path());
    vovPlatform::vovMacSession session(0);
    const vov::vovSession& base = session;
    const char* const names[] = {"/etc/qeltrace-never-written", "/usr/lib/qeltrace.ini", "stdout"};
    for (const char* name : names)
    {
        const qel_base::Path path(name);
        for (bool isWrite : {false, true})
            EXPECT_EQ(session.TestAccessAllowed(path, isWrite), base.TestAccessAllowed(path, isWrite))
                << name << " write " << isWrite;
    }
    EXPECT_FALSE(session.TestAccessAllowed(qel_base::Path("/etc/qeltrace-never-written"), true));
    // Writable because TMPDIR names this folder and the session was made with that setting.
    EXPECT_TRUE(session.TestAccessAllowed(qel_base::Path(dir.At("x.png").c_str()), true));
}

// Exposes the protected process operations.
class TestableShellout : public vovPlatform::MacShelloutProcessing
{
public:
    using MacShelloutProcessing::CollectCommand;
    using MacShelloutProcessing::CommandPermitted;
    using MacShelloutProcessing::CommandRunning;
    using MacShelloutProcessing::ExecuteCommand;
    using MacShelloutProcessing::KillCommand;
    using MacShelloutProcessing::MacShelloutProcessing;
};

TEST(MacShelloutProcessing, RecordsCommandsButStartsNothing)
{
    QELMS_Object opts(kQELMSType_WildCard);
    TestableShellout sp(opts, "scene.qel", 64, 48);
    EXPECT_TRUE(sp.ShelloutsSupported());
    EXPECT_FALSE(sp.CommandPermitted("rm", "-rf /"));
    // The call reports failure, yet the command and its parameters can be read back afterwards.
    EXPECT_FALSE(sp.ExecuteCommand("echo", "hello"));
    EXPECT_EQ(sp.LastCommand(), "echo");
    EXPECT_EQ(sp.LastParameters(), "hello");
    EXPECT_FALSE(sp.CommandRunning());
    std::string output = "untouched";
    // Both overloads return -2 when nothing was started, and the one taking a string does not
    // touch it.
    EXPECT_EQ(sp.CollectCommand(output), -2);
    EXPECT_EQ(output, "untouched");
    EXPECT_EQ(sp.CollectCommand(), -2);
    // Killing succeeds although no process exists; there is nothing left to end.
    EXPECT_TRUE(sp.KillCommand(1, true));
    EXPECT_EQ(sp.ProcessID(), 0);
}

} // namespace
