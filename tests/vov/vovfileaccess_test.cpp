/*
 * Tests the policy that confines writes to the working, output and temporary folders, and the
 * process-wide checks that consult it. Names are resolved against a real folder tree, with links
 * and dots followed, before they are compared with the folders. The first tests ask a policy
 * object directly; the later ones install the checks, make a policy current and go through the
 * stream, open and remove functions. The current policy and the hooks are shared by the whole
 * process, so the fixture clears them after each test. The last test replaces and alters policies
 * while other threads are checking.
 */
#include "vov/vovfileaccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/unicode.h"
#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::UCS2String;

// Strict conversion: malformed UTF-8 in a test name is reported as a failure instead of being
// quietly altered, though the test carries on.
UCS2String Wide(const std::string& utf8)
{
    UCS2String out;
    EXPECT_TRUE(qel_base::UTF8toUCS2(utf8, out)) << utf8;
    return out;
}

bool Exists(const std::string& utf8)
{
    struct stat st;
    // Looks at the entry itself, so a link counts as existing even when its target does not.
    return ::lstat(utf8.c_str(), &st) == 0;
}

// A tree with the three writable folders and places beside them:
//   work/ (with sub/), out/, tmp/, sibling/, work2/, outside/
class FileAccessTest : public ::testing::Test
{
protected:
    FileAccessTest() : temp("qelaccess")
    {
        // Parents come before children in the list because create_directory makes a single level.
        for (const char* d : {"work", "work/sub", "out", "tmp", "sibling", "work2", "outside"})
            std::filesystem::create_directory(At(d));
        policy = std::make_shared<vov::vovFileAccessPolicy>();
        // EXPECT and not ASSERT, because ASSERT returns from the function with a value-less return
        // that a constructor does not accept.
        EXPECT_TRUE(policy->SetWorkingFolder(Wide(At("work"))));
        EXPECT_TRUE(policy->SetOutputFolder(Wide(At("out"))));
        EXPECT_TRUE(policy->SetTemporaryFolder(Wide(At("tmp"))));
    }

    // Without this the next test would start with this test's policy still current and its hooks
    // still installed.
    void TearDown() override
    {
        vov::SetCurrentFileAccessPolicy(nullptr);
        qel_base::ResetSessionHooks();
    }

    std::string At(const std::string& name) const { return temp.At(name); }
    // The target is stored word for word, so a relative one is later resolved from the folder that
    // holds the link; the name is taken below the temporary tree.
    void Link(const std::string& target, const std::string& name) const
    {
        ASSERT_EQ(::symlink(target.c_str(), At(name).c_str()), 0) << name;
    }
    // Asks the fixture's policy directly, so no checks need to be installed and no policy needs to
    // be current.
    bool MayWrite(const std::string& name) const { return policy->TestAccessAllowed(Wide(At(name)), true); }

    qel_test::TempDir temp;
    std::shared_ptr<vov::vovFileAccessPolicy> policy;
};

TEST_F(FileAccessTest, WritesOnlyBelowTheWorkingOutputAndTemporaryFolders)
{
    struct Case
    {
        const char* name;
        bool allowed;
    };
    // Missing parts still count as folders when dots step back: work/missing/../../sibling/a.png
    // goes to work, then to the root of the tree, and ends in sibling, so it is refused although
    // work/missing does not exist.
    const Case cases[] = {
        {"work/a.png", true},
        {"work/missing/deeper/a.png", true},
        {"work/./sub/a.png", true},
        {"work//sub//a.png", true},
        {"work/missing/../a.png", true},
        {"out/image.png", true},
        {"tmp/scratch", true},
        {"sibling/a.png", false},
        {"a.png", false},
        {"work", false},        // the folder itself is not below it
        {"work2/a.png", false}, // a name sharing the folder's prefix
        {"work/../sibling/a.png", false},
        {"work/sub/../../a.png", false},
        {"work/missing/../../sibling/a.png", false},
        {"out/../../etc/x", false},
        {"tmp/..", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(MayWrite(c.name), c.allowed) << c.name;
        // Reading is open for the same names, whether or not writing is.
        EXPECT_TRUE(policy->TestAccessAllowed(Wide(At(c.name)), false)) << "read " << c.name;
        // The Path overload must agree with the string overload.
        EXPECT_EQ(policy->TestAccessAllowed(qel_base::Path(Wide(At(c.name))), true), c.allowed)
            << "path " << c.name;
    }

    EXPECT_FALSE(policy->TestAccessAllowed(u"/etc/passwd", true));
    EXPECT_TRUE(policy->TestAccessAllowed(u"/etc/passwd", false));
    // An empty name has no place in any folder and is refused for writing.
    EXPECT_FALSE(policy->TestAccessAllowed(UCS2String(), true));
    // These two names stand for the standard streams and not for files, so they pass without lying
    // in a writable folder.
    for (const char16_t* name : {u"stdout", u"stderr"})
        EXPECT_TRUE(policy->TestAccessAllowed(name, true));

    // A zero unit would make the file system see a shorter name.
    UCS2String cut = Wide(At("work/a"));
    // Added as a separate unit because a zero inside a literal would end the string there. The
    // part before it, work/a, would be allowed on its own; the full name is refused even for
    // reading.
    cut.push_back(u'\0');
    cut += u"/../../../etc/x";
    EXPECT_FALSE(policy->TestAccessAllowed(cut, true));
    EXPECT_FALSE(policy->TestAccessAllowed(cut, false));
}

TEST_F(FileAccessTest, SymbolicLinksAreFollowed)
{
    Link(At("outside"), "work/escape");           // absolute, to a folder outside
    Link("../outside", "work/relative");          // relative, to the same
    Link(At("outside/new.txt"), "work/dangling"); // to a file not yet there
    Link("up", "work/up2");                       // a chain ending above
    // The chain up2, up, .. ends at the root of the tree, so work/up2/sibling/a.png is really
    // sibling/a.png.
    Link("..", "work/up");
    Link("sub", "work/inner");   // stays inside
    Link("loop", "work/loop");   // never ends
    Link(At("work"), "inwards"); // from outside into work

    EXPECT_FALSE(MayWrite("work/escape/a.png"));
    EXPECT_FALSE(MayWrite("work/relative/a.png"));
    // Opening this name for writing would create outside/new.txt through the link, so the target
    // has to be judged even though it does not exist yet.
    EXPECT_FALSE(MayWrite("work/dangling"));
    EXPECT_FALSE(MayWrite("work/up2/sibling/a.png"));
    EXPECT_FALSE(MayWrite("work/loop/a.png"));
    // A link to itself has no final target. The check has to give up and refuse rather than follow
    // it without end.
    EXPECT_FALSE(MayWrite("work/loop"));
    EXPECT_TRUE(MayWrite("work/inner/a.png"));
    // Leaves work through the link and comes back by name, ending at work/a.png; what counts is
    // where the name ends.
    EXPECT_TRUE(MayWrite("work/up/work/a.png"));
    EXPECT_TRUE(MayWrite("inwards/a.png"));
    // ".." after a link steps back from the link's target, as the kernel does.
    EXPECT_FALSE(MayWrite("work/escape/../sibling/a.png"));
    // Had the dots been removed from the text first, the name before this one would have become
    // work/sibling/a.png and passed. Following the link gives outside, then the root, then
    // sibling, which is refused; here the same walk ends in work.
    EXPECT_TRUE(MayWrite("work/escape/../work/a.png"));
    EXPECT_TRUE(MayWrite("work/inner/../a.png"));
}

TEST_F(FileAccessTest, FoldersAreResolvedWhenSet)
{
    Link(At("out"), "outlink");
    // The link is followed now and the folder out is what gets stored, so both spellings pass
    // below.
    ASSERT_TRUE(policy->SetOutputFolder(Wide(At("outlink"))));
    EXPECT_TRUE(MayWrite("out/a.png"));
    EXPECT_TRUE(MayWrite("outlink/a.png"));

    // Pointing the link elsewhere later does not move the output folder.
    ASSERT_EQ(::unlink(At("outlink").c_str()), 0);
    Link(At("outside"), "outlink");
    // The name now leads to outside, while the stored folder is still out.
    EXPECT_FALSE(MayWrite("outlink/a.png"));
    EXPECT_TRUE(MayWrite("out/a.png"));

    // Naming an output file opens the folder that holds it, so the state file beside the image may
    // be written too. It also replaces the earlier output folder, as the refusal for out shows.
    ASSERT_TRUE(policy->SetOutputFile(Wide(At("sibling/image.png"))));
    EXPECT_TRUE(MayWrite("sibling/image.png"));
    EXPECT_TRUE(MayWrite("sibling/image.qel-state"));
    EXPECT_FALSE(MayWrite("out/a.png"));
    // An empty name succeeds and withdraws the output folder altogether.
    ASSERT_TRUE(policy->SetOutputFile(UCS2String()));
    EXPECT_FALSE(MayWrite("sibling/image.png"));

    // Folders that cannot be resolved grant nothing.
    UCS2String cut = Wide(At("sibling"));
    cut.push_back(u'\0');
    // A rejected folder returns false and leaves no output folder in force.
    EXPECT_FALSE(policy->SetOutputFolder(cut));
    EXPECT_FALSE(MayWrite("sibling/a.png"));
    Link("selfloop", "selfloop");
    EXPECT_FALSE(policy->SetWorkingFolder(Wide(At("selfloop"))));
    // The earlier working folder is not kept when a new one fails to resolve, so a failed setter
    // narrows access instead of leaving the old grant.
    EXPECT_FALSE(MayWrite("work/a.png"));
    // Unlike a folder that cannot be resolved, an empty one is accepted; it grants nothing.
    ASSERT_TRUE(policy->SetTemporaryFolder(UCS2String()));
    EXPECT_FALSE(MayWrite("tmp/a"));
}

TEST_F(FileAccessTest, RelativeNamesAndTheDefaultWorkingFolder)
{
    // The current folder belongs to the whole process, so it is put back at the end. The checks in
    // between are EXPECTs, which do not leave the test early.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(At("work"));
    // No working folder is set on this one, so relative names and the working grant both follow
    // the process's current folder.
    auto plain = std::make_shared<vov::vovFileAccessPolicy>();
    plain->SetTemporaryFolder(Wide(At("tmp")));

    // ../tmp/a passes through the temporary folder set above, while ../out/a.png fails because
    // this policy was given no output folder. The last two name the working folder itself and its
    // parent, neither of which lies below it.
    std::vector<std::pair<const char16_t*, bool>> cases = {
        {u"a.png", true},        {u"sub/a.png", true},
        {u"./a.png", true},      {u"missing/a.png", true},
        {u"sub/../a.png", true}, {u"../sibling/a.png", false},
        {u"../a.png", false},    {u"out/../../etc/x", false},
        {u"../tmp/a", true},     {u"../out/a.png", false},
        {u".", false},           {u"..", false},
    };
    for (const auto& [name, allowed] : cases)
        EXPECT_EQ(plain->TestAccessAllowed(UCS2String(name), true), allowed) << qel_base::UCS2toUTF8(name);

    // The default follows the process's working folder; a fixed one does not.
    std::filesystem::current_path(At("sibling"));
    // Now means sibling/a.png, which is allowed because sibling has become the working folder.
    EXPECT_TRUE(plain->TestAccessAllowed(UCS2String(u"a.png"), true));
    // The fixture's policy is fixed to work, yet relative names still start from the current
    // folder: a.png is in sibling and refused, ../work/a.png leads back into work.
    EXPECT_FALSE(policy->TestAccessAllowed(UCS2String(u"a.png"), true));
    EXPECT_TRUE(policy->TestAccessAllowed(UCS2String(u"../work/a.png"), true));
    std::filesystem::current_path(saved);
}

TEST_F(FileAccessTest, DefaultTemporaryFolderComesFromTMPDIR)
{
    // Trailing slashes in the variable must not keep names below the folder from matching.
    for (const std::string& tmpdir : {At("tmp"), At("tmp") + "//"})
    {
        const qel_test::ScopedEnv env("TMPDIR", tmpdir);
        EXPECT_TRUE(vov::vovFileAccessPolicy().TestAccessAllowed(Wide(At("tmp/a")), true));
    }
    // A null, empty or malformed value falls back to /tmp; the bytes FF and FE cannot occur in
    // UTF-8. The cast gives the list one element type, as a bare nullptr would not match the
    // strings.
    for (const char* fallback : {static_cast<const char*>(nullptr), "", "\xFF\xFE"})
    {
        const qel_test::ScopedEnv env("TMPDIR", fallback);
        EXPECT_TRUE(vov::vovFileAccessPolicy().TestAccessAllowed(UCS2String(u"/tmp/qel-probe"), true));
    }
}

TEST_F(FileAccessTest, NamesMeetTheFileSystemAsUTF8)
{
    // A folder whose name has characters above 255, and links named likewise.
    const std::string work = At("w\xC3\xB6rk\xE2\x9C\x93");
    std::filesystem::create_directory(work);
    // Set again because the new folder lies outside the three the fixture allowed.
    ASSERT_TRUE(policy->SetWorkingFolder(Wide(work)));
    EXPECT_TRUE(policy->TestAccessAllowed(Wide(work + "/\xE6\x97\xA5\xE6\x9C\xAC.png"), true));

    // Were the name narrowed (blanks for the characters), the check would look
    // at " link" instead, find nothing and let the write through.
    Link(At("outside"), "w\xC3\xB6rk\xE2\x9C\x93/\xE2\x86\x92link");
    // The link has to be found under its real name for its target, outside, to be seen and the
    // write refused.
    EXPECT_FALSE(policy->TestAccessAllowed(Wide(work + "/\xE2\x86\x92link/a.png"), true));

    // Characters beyond the first plane travel as surrogate pairs.
    EXPECT_TRUE(policy->TestAccessAllowed(Wide(work + "/\xF0\x9F\x98\x80"), true));
}

TEST_F(FileAccessTest, SessionChecksNeedACurrentPolicy)
{
    // The fixture has a policy but has not made it current, so the checks start out with none.
    vov::InstallFileAccessChecks();
    const UCS2String inWork = Wide(At("work/a.png"));
    const UCS2String inSibling = Wide(At("sibling/a.png"));

    // No session: only the standard streams pass.
    const auto terminated = [](auto check)
    {
        // True for just this error with just this message. No exception, or another text, gives
        // false, and an exception of another type escapes and fails the test.
        try
        {
            check();
        }
        catch (const vov::vovCriticalError& e)
        {
            return std::string(e.what()) == "connection to backend has been terminated";
        }
        return false;
    };
    EXPECT_TRUE(terminated([&] { vov::Allow_File_Read(inWork.c_str(), 0); }));
    // The input stream's name gets no exemption here: reading by it needs a policy like any other
    // read.
    EXPECT_TRUE(terminated([&] { vov::Allow_File_Read("stdin", 0); }));
    EXPECT_TRUE(terminated([&] { vov::Allow_File_Write(inWork.c_str(), 0); }));
    EXPECT_TRUE(terminated([&] { vov::SessionAllowFileWrite(u"x.png", 0); }));
    EXPECT_TRUE(vov::Allow_File_Write("stdout", 0));
    EXPECT_TRUE(vov::Allow_File_Write(u"stderr", 0));
    EXPECT_TRUE(vov::SessionAllowFileWrite(u"stdout", 0));
    // A null name is answered with false before the missing policy matters, so nothing is thrown.
    EXPECT_FALSE(vov::SessionAllowFileRead(nullptr, 0));
    // The cast chooses the byte overload, since a bare nullptr would fit both.
    EXPECT_FALSE(vov::Allow_File_Read(static_cast<const char*>(nullptr), 0));

    vov::SetCurrentFileAccessPolicy(policy);
    // Outside the writable folders, but reads are not confined to them.
    EXPECT_TRUE(vov::Allow_File_Read(inSibling.c_str(), 0));
    EXPECT_TRUE(vov::Allow_File_Read("/etc/passwd", 0));
    // A byte name that is not valid UTF-8 has no 16-bit form to check.
    EXPECT_FALSE(vov::Allow_File_Read("/etc/pass\xffwd", 0));
    EXPECT_TRUE(vov::Allow_File_Read("/etc/caf\xc3\xa9", 0));
    EXPECT_TRUE(vov::Allow_File_Write(inWork.c_str(), 0));
    EXPECT_FALSE(vov::Allow_File_Write(inSibling.c_str(), 0));
    EXPECT_TRUE(vov::Allow_File_Write(At("out/a.png").c_str(), 0));
    EXPECT_FALSE(vov::Allow_File_Write(At("work/../sibling/a.png").c_str(), 15));

    // Changes to the policy apply to the installed checks at once.
    policy->SetOutputFile(inSibling);
    // The checks consult the shared policy object itself and not a copy taken when it was made
    // current.
    EXPECT_TRUE(vov::Allow_File_Write(inSibling.c_str(), 0));

    vov::SetCurrentFileAccessPolicy(nullptr);
    // Without a policy the checks throw again, even for a name that was allowed a moment ago.
    EXPECT_TRUE(terminated([&] { vov::Allow_File_Write(inWork.c_str(), 0); }));
}

TEST_F(FileAccessTest, StreamFactoriesReportRefusals)
{
    vov::InstallFileAccessChecks();
    vov::SetCurrentFileAccessPolicy(policy);
    qel_base::DefaultPlatformBase platform;

    std::unique_ptr<qel_base::OStream> ok(
        qel_base::NewOStream(qel_base::Path(Wide(At("work/a.txt"))), 0, false));
    ASSERT_NE(ok, nullptr);
    // Destroying the stream closes the file before the test looks for it.
    ok.reset();
    EXPECT_TRUE(Exists(At("work/a.txt")));

    const std::string refused = At("work/../sibling/a.txt");
    try
    {
        // The delete frees the stream should the call wrongly return one; the failure on the next
        // line then reports it.
        delete qel_base::NewOStream(qel_base::Path(Wide(refused)), 0, false);
        ADD_FAILURE() << "write outside the allowed folders was not refused";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        // The message quotes the name as it was given, dots included, and not the resolved one.
        EXPECT_EQ(std::string(e.what()), "IO Restrictions prohibit write access to '" + refused + "'");
    }
    // The refusal must come before the file is opened, or an empty file would be left behind.
    EXPECT_FALSE(Exists(At("sibling/a.txt")));

    ASSERT_TRUE(temp.Write("sibling/in.txt", "x"));
    std::unique_ptr<qel_base::IStream> in(
        qel_base::NewIStream(qel_base::Path(Wide(At("sibling/in.txt"))), 0));
    EXPECT_NE(in, nullptr);
}

TEST_F(FileAccessTest, RemoveAndOpenUnderTheChecks)
{
    vov::InstallFileAccessChecks();
    vov::SetCurrentFileAccessPolicy(policy);

    const std::string utf8 = At("work/\xC3\xA9\xE4\xB8\xAD.png");
    // Mode wb creates the file, so its presence under the UTF-8 name shows how the 16-bit name was
    // converted.
    std::FILE* f = vov::vovFOpen(Wide(utf8), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_TRUE(Exists(utf8)) << "not created under its UTF-8 name";

    EXPECT_TRUE(vov::vovRemove(Wide(utf8)));
    EXPECT_FALSE(Exists(utf8));
    // The name is allowed, but removal also returns false when there is nothing to remove.
    EXPECT_FALSE(vov::vovRemove(Wide(utf8))) << "a missing file";

    ASSERT_TRUE(temp.Write("sibling/keep.png", "x"));
    // The file exists and could be deleted, so it is the check that stops both removals; the
    // second name reaches it through dots.
    EXPECT_FALSE(vov::vovRemove(Wide(At("sibling/keep.png"))));
    EXPECT_FALSE(vov::vovRemove(Wide(At("work/../sibling/keep.png"))));
    EXPECT_TRUE(Exists(At("sibling/keep.png")));

    UCS2String cut = Wide(At("work/x"));
    cut.push_back(u'\0');
    // The part before the zero, work/x, would be allowed, so both functions have to look at the
    // full length of the name.
    EXPECT_FALSE(vov::vovRemove(cut));
    EXPECT_EQ(vov::vovFOpen(cut, "wb"), nullptr);
}

TEST_F(FileAccessTest, PolicyMayChangeWhileChecksRun)
{
    vov::InstallFileAccessChecks();
    vov::SetCurrentFileAccessPolicy(policy);
    const UCS2String inWork = Wide(At("work/a.png"));
    const UCS2String inSibling = Wide(At("sibling/a.png"));
    // Both are shared with four checking threads: stop ends their loops, and wrong counts refusals
    // that no policy in this test can justify.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};

    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t)
        checkers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    // A third of the rounds leave no current policy, which makes the checks throw.
                    // The exception is expected, and one that left the thread function would end
                    // the process.
                    try
                    {
                        // Each policy made current here allows work, so a plain false can only
                        // come from reading a policy halfway through a change.
                        if (!vov::Allow_File_Write(inWork.c_str(), 0))
                            ++wrong;
                        // The answer depends on which output file is set at that moment, so the
                        // call is made for its concurrent reading alone.
                        vov::Allow_File_Write(inSibling.c_str(), 0);
                    }
                    catch (const vov::vovCriticalError&)
                    {
                    }
                }
            });

    for (int i = 0; i < 200; ++i)
    {
        auto next = std::make_shared<vov::vovFileAccessPolicy>();
        next->SetWorkingFolder(Wide(At("work")));
        // Rounds 0, 1 and 2 install nothing, the shared policy and a fresh one, then the cycle
        // repeats. The loop drops its own reference to the fresh policy at the end of the round,
        // so a check still using it relies on shared ownership.
        vov::SetCurrentFileAccessPolicy(i % 3 == 0 ? nullptr : i % 3 == 1 ? policy : next);
        // Even rounds open sibling and odd ones withdraw it, altering the shared policy even while
        // it is not the current one.
        policy->SetOutputFile(i % 2 == 0 ? inSibling : UCS2String());
    }
    // Set before joining, as the threads loop until they see it.
    stop = true;
    for (std::thread& t : checkers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
