// The one rule for the temporary folder and the scratch files made in it.
#include "base/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/unicode.h"
#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_test::ScopedEnv;

// The folder comes from the text of TMPDIR alone: /var/x need not exist to be returned, and a
// relative name stays relative.
TEST(TemporaryFolder, TmpdirWhenUsableElseTmpEndingInOneSlash)
{
    const struct
    {
        const char* tmpdir; // null: unset
        const char* folder;
    } cases[] = {
        {nullptr, "/tmp/"},
        {"", "/tmp/"},
        {"/var/x", "/var/x/"},
        {"/var/x//", "/var/x/"},
        {"/", "/"},
        {"//", "/"},
        {"rel", "rel/"},
        {"/d\xC3\xA9j\xC3\xA0", "/d\xC3\xA9j\xC3\xA0/"}, // valid UTF-8 is kept
        {"/bad\xFF\xFE", "/tmp/"},                       // not valid UTF-8: as if unset
    };
    for (const auto& c : cases)
    {
        // Lives for one pass of the loop, so each case sets TMPDIR afresh.
        const ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(qel_base::TemporaryFolder(), c.folder) << (c.tmpdir != nullptr ? c.tmpdir : "<unset>");
    }
}

TEST(TemporaryFolder, FilesAreNewPrivateAndJoinedWithOneSlash)
{
    qel_test::TempDir dir;
    // The doubled slash must shrink to one in the names checked below.
    const ScopedEnv env("TMPDIR", dir.path() + "//");
    // A umask takes no bits from the file's mode.
    const mode_t oldMask = ::umask(0277);
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i)
    {
        std::string name;
        const int fd = qel_base::MakeTemporaryFile("qelscratch", name);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(name.rfind(dir.path() + "/qelscratch", 0), 0u) << name;
        // One slash, the 10 letters of qelscratch and a 6-character unique ending.
        EXPECT_EQ(name.size(), dir.path().size() + 1 + 10 + 6) << name;
        // Close-on-exec keeps the descriptor from leaking into programs started later.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The umask 0277 would reduce a mode of 0600 given at creation to 0400, so owner write
        // access must be ensured separately.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        ::close(fd);
        names.insert(name);
    }
    ::umask(oldMask);
    EXPECT_EQ(names.size(), 3u);

    const qel_base::UCS2String wide = qel_base::MakeTemporaryFileName("qelname");
    const std::string bytes = qel_base::UCS2toUTF8(wide);
    EXPECT_EQ(bytes.rfind(dir.path() + "/qelname", 0), 0u) << bytes;
    // The file already exists when its name is returned, which keeps the name reserved.
    EXPECT_EQ(::access(bytes.c_str(), F_OK), 0);
}

TEST(TemporaryFolder, AFolderThatCannotHoldFilesGivesNoName)
{
    qel_test::TempDir dir;
    const ScopedEnv env("TMPDIR", dir.At("missing"));
    // Filled beforehand to show that failure clears the caller's string. The missing folder is not
    // replaced by /tmp.
    std::string name = "stale";
    EXPECT_EQ(qel_base::MakeTemporaryFile("qelscratch", name), -1);
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(qel_base::MakeTemporaryFileName("qelname").empty());
}

} // namespace
