/*
 * Tests the replaceable session hooks and the functions around them: file access checks, thread
 * ids, critical error notices and opening files by wide name. A test sets the members it needs in
 * a zeroed SessionHooks, installs it, calls the vov or vovPlatform function and looks at what the
 * hook recorded. Installed hooks are not tied to an object in the test, so the fixture resets them
 * after each one.
 */
#include "base/sessionhooks.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using qel_base::UCS2;
using qel_base::UCS2String;

class SessionHooksTest : public ::testing::Test
{
protected:
    void TearDown() override { qel_base::ResetSessionHooks(); }
};

// Global because the hook has no context argument through which a test could pass its own list.
// Resetting the hooks does not empty it, so a test clears it before use.
std::vector<UCS2String> gAsked;

bool RefuseAndRecord(const UCS2* name, unsigned int)
{
    gAsked.emplace_back(name);
    return false;
}

TEST_F(SessionHooksTest, DefaultsGrantAndIdentifyThreads)
{
    EXPECT_TRUE(vov::Allow_File_Read(u"/any/where", 0));
    EXPECT_TRUE(vov::Allow_File_Write(u"/any/where", 15));
    EXPECT_TRUE(vov::Allow_File_Write("/any/where", 15));
    EXPECT_FALSE(vov::Allow_File_Read(nullptr, 0));
    // The cast selects the byte-string overload, since a plain nullptr would fit the wide one as
    // well.
    EXPECT_FALSE(vov::Allow_File_Write(static_cast<const char*>(nullptr), 0));

    const std::uintptr_t mine = vovPlatform::GetThreadId();
    EXPECT_EQ(mine, vovPlatform::GetThreadId());
    // Starts equal to mine, so the comparison below fails if the thread stores nothing.
    std::uintptr_t other = mine;
    std::thread([&] { other = vovPlatform::GetThreadId(); }).join();
    EXPECT_NE(other, mine);
}

TEST_F(SessionHooksTest, InstalledChecksAreAskedExceptForStandardStreams)
{
    gAsked.clear();
    qel_base::SessionHooks hooks{};
    hooks.allowFileWrite = RefuseAndRecord;
    qel_base::InstallSessionHooks(hooks); // the null members keep their defaults

    EXPECT_TRUE(vov::Allow_File_Read(u"in.qel", 0));
    EXPECT_FALSE(vov::Allow_File_Write(u"out.png", 0));
    // Standard stream names are granted although the installed check refuses everything. The whole
    // name has to match, so stdout2 is still asked about.
    EXPECT_TRUE(vov::Allow_File_Write(u"stdout", 0));
    EXPECT_TRUE(vov::Allow_File_Write("stderr", 0));
    EXPECT_FALSE(vov::Allow_File_Write("stdout2", 0));
    // A byte name reaches the check decoded from UTF-8.
    EXPECT_FALSE(vov::Allow_File_Write("caf\xC3\xA9\xF0\x9F\x98\x80.txt", 0));
    // Bytes that are not UTF-8 name no file: refused without asking.
    EXPECT_FALSE(vov::Allow_File_Write("a\xE9z", 0));
    // Three names only: the standard streams and the malformed name are missing. The four bytes F0
    // 9F 98 80 arrive as the single character U+1F600.
    EXPECT_EQ(gAsked, (std::vector<UCS2String>{u"out.png", u"stdout2", u"caf\u00E9\U0001F600.txt"}));

    qel_base::ResetSessionHooks();
    EXPECT_TRUE(vov::Allow_File_Write(u"out.png", 0));
}

TEST_F(SessionHooksTest, FOpenUsesUTF8Names)
{
    qel_test::TempDir temp("qelhooks");
    const std::string dir = temp.path();
    UCS2String wideDir(dir.begin(), dir.end());

    const UCS2String name = wideDir + u"/\u00E9\u4E2D\U0001F600.txt";
    std::FILE* f = vov::vovFOpen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);

    // The same name encoded by hand and opened with plain fopen, so vovFOpen's conversion is not
    // checked against itself.
    const std::string bytes = dir + "/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80.txt";
    f = std::fopen(bytes.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "file was not created under its UTF-8 name";
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);

    // A zero unit inside the name never opens a shortened name.
    UCS2String cut = wideDir + u"/a";
    // Appended separately because a literal with a zero inside would be cut at that zero when
    // added as a C-style string.
    cut.push_back(u'\0');
    cut += u"b";
    EXPECT_EQ(vov::vovFOpen(cut, "wb"), nullptr);
    EXPECT_EQ(vov::vovFOpen(wideDir + u"/missing", "rb"), nullptr);
    EXPECT_EQ(vov::vovFOpen(name, nullptr), nullptr);
}

TEST_F(SessionHooksTest, CriticalErrorNotice)
{
    testing::internal::CaptureStderr();
    vovPlatform::NotifyCriticalError("queue broken", "x.cpp", 3);
    // The default notice prints the text without file, line or a closing newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QelTrace Critical Error: queue broken");

    // Static, so the lambda can write to it without a capture.
    static std::string seen;
    qel_base::SessionHooks hooks{};
    hooks.notifyCriticalError = [](const char* text, const char* file, int line)
    { seen = std::string(text) + "|" + file + "|" + std::to_string(line); };
    qel_base::InstallSessionHooks(hooks);
    vovPlatform::NotifyCriticalError("t", "f.cpp", 9);
    EXPECT_EQ(seen, "t|f.cpp|9");
}

} // namespace
