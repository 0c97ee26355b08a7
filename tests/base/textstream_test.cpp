/*
 * Tests text reading and writing over byte streams, along with two string helpers. The reader
 * turns CR, LF and both two-byte pairs into one newline while its positions go on counting raw
 * bytes, so many tests compare characters, line number and offset together. It works in buffer
 * loads, and several inputs are sized to put a line end, a run of letters or the end of the file
 * right at a load's edge. Push-back and seeking share state with line counting and pair folding,
 * so they are tested in combination. The fixture supplies a fresh folder and platform object for
 * each stream test.
 */
#include "base/textstream.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"

namespace
{

using qel_base::IMemStream;
using qel_base::IOBase;
using qel_base::IStream;
using qel_base::ITextStream;
using qel_base::OStream;
using qel_base::OTextStream;
using qel_base::UCS2;
using qel_base::UCS2String;

// Has to equal the reader's buffer size. With another value the edge tests would still run but no
// longer meet an edge.
constexpr std::size_t kLoad = 65536;

class TextStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        temp = std::make_unique<qel_test::TempDir>("qeltext");
        dir = temp->path();
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
    }

    void TearDown() override
    {
        // Undoes SetUp in reverse. The hooks are reset here because ConstructorErrors leaves a
        // refusing check installed.
        platform.reset();
        qel_base::ResetSessionHooks();
        temp.reset();
    }

    std::string At(const std::string& name) const { return dir + "/" + name; }
    UCS2String WAt(const std::string& name) const
    {
        UCS2String out;
        EXPECT_TRUE(qel_base::UTF8toUCS2(At(name), out));
        return out;
    }

    // ASSERT_TRUE needs a void function, and a failure leaves only this helper, not the calling
    // test.
    void WriteFile(const std::string& name, const std::string& bytes) const
    {
        ASSERT_TRUE(temp->Write(name, bytes));
    }

    std::string ReadFile(const std::string& name) const { return temp->Read(name); }

    std::unique_ptr<ITextStream> Open(const std::string& name, const std::string& bytes)
    {
        WriteFile(name, bytes);
        return std::make_unique<ITextStream>(WAt(name).c_str(), 13);
    }

    std::unique_ptr<qel_test::TempDir> temp;
    std::string dir;
    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
};

// c remains an int until it has been compared with -1. Narrowed to char first, a byte 0xFF could
// pass for the end.
std::string ReadAll(ITextStream& t)
{
    std::string out;
    for (int c; (c = t.getchar()) != -1;)
        out.push_back(char(c));
    return out;
}

TEST_F(TextStreamTest, FoldsEveryLineEnd)
{
    // Holds CR LF, a lone CR and LF CR. Three line ends take the line number from 1 to 4.
    auto t = Open("ends.txt", "a\r\nb\rc\n\rd");
    EXPECT_EQ(t->line(), 1);
    EXPECT_FALSE(t->eof());
    EXPECT_EQ(ReadAll(*t), "a\nb\nc\nd");
    EXPECT_EQ(t->line(), 4);
    EXPECT_TRUE(t->eof());
    EXPECT_EQ(t->getchar(), -1);
    EXPECT_EQ(t->name(), WAt("ends.txt"));

    auto empty = Open("empty.txt", "");
    EXPECT_TRUE(empty->eof());
    EXPECT_EQ(empty->getchar(), -1);
    EXPECT_EQ(empty->tellg().offset, 0u);
}

TEST_F(TextStreamTest, LineEndAcrossBufferLoads)
{
    // CR closes the first load, LF opens the second: one line end.
    std::string bytes(kLoad - 1, 'x');
    // CR is at offset 65535 and LF at 65536. The offset checked below is kLoad + 2 because both
    // bytes count although one newline is returned.
    bytes += "\r\nz";
    auto t = Open("split.txt", bytes);
    EXPECT_EQ(ReadAll(*t), std::string(kLoad - 1, 'x') + "\nz");
    EXPECT_EQ(t->line(), 2);
    EXPECT_EQ(t->tellg().offset, kLoad + 2);
}

TEST_F(TextStreamTest, TakenRunsMatchCharacterReads)
{
    // Runs of letters are taken as getchar would read them: never past a
    // buffer load, never while a character is pushed back, never beyond the
    // room given; position and line stay those of the character reads.
    bool letters[256] = {};
    for (int c = 'a'; c <= 'z'; ++c)
        letters[c] = true;
    std::string bytes = "ab\r\ncd";
    // The padding brings the text to 65533 bytes, so x, y and z fill the first load and w opens
    // the second in the middle of a run of letters.
    bytes += std::string(kLoad - bytes.size() - 3, 'q') + "xyzw\n" + "end";
    const std::string want = ReadAll(*Open("plain.txt", bytes));

    auto t = Open("runs.txt", bytes);
    std::string got;
    char run[kLoad];
    EXPECT_EQ(t->takeRun(letters, run, 1), 1u); // room 1
    got.append(run, 1);
    const int c = t->getchar();
    got.push_back(char(c));
    t->ungetchar(c);
    EXPECT_EQ(t->takeRun(letters, run, kLoad), 0u); // pushed back
    // The pushed-back b will be returned once more by the loop, so the first copy is removed.
    got.pop_back();
    for (;;)
    {
        const std::size_t n = t->takeRun(letters, run, kLoad);
        got.append(run, n);
        // Guarantees progress when takeRun returns 0, as it does at a line end or while the
        // pushed-back b is waiting. It also carries the loop over the load's edge.
        const int d = t->getchar();
        if (d == -1)
            break;
        got.push_back(char(d));
        const ITextStream::FilePos at = t->tellg();
        EXPECT_LE(at.offset, bytes.size());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(t->line(), 3);
    EXPECT_EQ(t->tellg().offset, bytes.size());
}

TEST_F(TextStreamTest, FileOfExactlyOneLoadEndingInCR)
{
    // The first byte is the partner of the last: a stale look at the emptied
    // buffer would skip a byte that does not exist.
    std::string bytes(kLoad, 'y');
    bytes.front() = '\n';
    bytes.back() = '\r';
    auto t = Open("exact.txt", bytes);
    const std::string got = ReadAll(*t);
    ASSERT_EQ(got.size(), kLoad);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(t->line(), 3);
    EXPECT_EQ(t->tellg().offset, kLoad);
    EXPECT_TRUE(t->eof());
}

TEST_F(TextStreamTest, ShortReadServesOnlyTheBytesRead)
{
    // The file shrinks after its length was measured.
    WriteFile("shrink.txt", std::string(kLoad, 'a') + std::string(4000, 'b'));
    ITextStream t(WAt("shrink.txt").c_str(), 13);
    // Cuts the file from 69536 to 65636 bytes while the reader has it open. The second load then
    // yields 100 bytes where 4000 were expected.
    ASSERT_EQ(::truncate(At("shrink.txt").c_str(), kLoad + 100), 0);
    const std::string got = ReadAll(t);
    EXPECT_EQ(got, std::string(kLoad, 'a') + std::string(100, 'b'));
    EXPECT_TRUE(t.eof());
    EXPECT_EQ(t.tellg().offset, kLoad + 100);
}

TEST_F(TextStreamTest, PushBack)
{
    auto t = Open("push.txt", "ab\ncd");
    EXPECT_EQ(t->getchar(), 'a');
    t->ungetchar('a');
    EXPECT_EQ(t->tellg().offset, 0u);
    EXPECT_EQ(t->getchar(), 'a');
    EXPECT_EQ(t->getchar(), 'b');
    EXPECT_EQ(t->getchar(), '\n');
    EXPECT_EQ(t->line(), 2);
    t->ungetchar('\n');
    // Pushing back a newline also takes back the line it had counted.
    EXPECT_EQ(t->line(), 1);
    EXPECT_FALSE(t->eof());
    EXPECT_EQ(t->getchar(), '\n');
    EXPECT_EQ(t->line(), 2);
    // One level only: the second push-back replaces the first.
    t->ungetchar('x');
    t->ungetchar('y');
    // The pushed-back character is returned as given, without looking at the file, and reading
    // then goes on with c.
    EXPECT_EQ(t->getchar(), 'y');
    EXPECT_EQ(t->getchar(), 'c');
    EXPECT_EQ(t->getchar(), 'd');
    EXPECT_TRUE(t->eof());
    t->ungetchar('d');
    // A waiting character means there is more to read, even with the file used up.
    EXPECT_FALSE(t->eof());
    EXPECT_EQ(t->getchar(), 'd');
    EXPECT_EQ(t->getchar(), -1);
}

TEST_F(TextStreamTest, PushedBackLineEndKeepsTheNextLineEnd)
{
    for (const char* bytes : {"x\r\ry", "x\n\ny", "x\r\n\r\ny", "x\n\r\n\ry"})
    {
        auto t = Open("blank.txt", bytes);
        EXPECT_EQ(t->getchar(), 'x');
        EXPECT_EQ(t->getchar(), '\n');
        // Once read again, the newline must not look for a partner a second time. In the first
        // text that would swallow the second CR and give one line end where there are two.
        t->ungetchar('\n');
        EXPECT_EQ(ReadAll(*t), "\n\ny") << bytes;
        EXPECT_EQ(t->line(), 3) << bytes;
    }
}

TEST_F(TextStreamTest, SeekReturnsToRememberedPositions)
{
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * kLoad; ++i)
        bytes += "line " + std::to_string(i) + "\r\n";
    auto t = Open("seek.txt", bytes);

    std::vector<ITextStream::FilePos> marks;
    std::vector<int> chars;
    std::vector<std::int64_t> lines;
    // i counts characters, not bytes. As CR LF yields one character, the end is met before i
    // reaches bytes.size(), and the break ends the loop.
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i % 9973 == 0 || i == kLoad - 1 || i == kLoad || i == kLoad + 1)
        {
            marks.push_back(t->tellg());
            lines.push_back(t->line());
            chars.push_back(t->getchar());
        }
        else if (t->getchar() == -1)
        {
            break;
        }
    }
    ASSERT_GT(marks.size(), 10u);
    // Backwards, so that both in-buffer moves and reloads are taken.
    for (std::size_t k = marks.size(); k-- > 0;)
    {
        ASSERT_TRUE(t->seekg(marks[k]));
        EXPECT_EQ(t->line(), lines[k]);
        EXPECT_EQ(t->tellg().offset, marks[k].offset);
        EXPECT_EQ(t->getchar(), chars[k]) << marks[k].offset;
        if (k > 0)
        {
            // Leaves a character pushed back on purpose. The seek has to drop it, or the next read
            // would return it in place of chars[k - 1].
            t->ungetchar(t->getchar());
            ASSERT_TRUE(t->seekg(marks[k - 1]));
            EXPECT_EQ(t->getchar(), chars[k - 1]);
        }
    }
}

TEST_F(TextStreamTest, SeekInsideTheBufferAndAfterPushBack)
{
    auto t = Open("small.txt", "one\ntwo\nthree");
    for (int i = 0; i < 5; ++i)
        t->getchar();
    const ITextStream::FilePos w = t->tellg();
    EXPECT_EQ(w.offset, 5u);
    EXPECT_EQ(w.lineno, 2);
    EXPECT_EQ(ReadAll(*t), "wo\nthree");
    EXPECT_TRUE(t->seekg(w));
    EXPECT_EQ(t->line(), 2);
    EXPECT_EQ(t->getchar(), 'w');
    t->ungetchar('w');
    EXPECT_TRUE(t->seekg(ITextStream::FilePos(0, 1)));
    EXPECT_EQ(t->getchar(), 'o');
    // Past the end: nothing more to read.
    EXPECT_TRUE(t->seekg(ITextStream::FilePos(1000, 7)));
    EXPECT_EQ(t->getchar(), -1);
    EXPECT_TRUE(t->eof());
    // Neither the failed read nor the end state sticks: a seek back to offset 4 makes the rest
    // readable again.
    EXPECT_TRUE(t->seekg(ITextStream::FilePos(4, 2)));
    EXPECT_EQ(ReadAll(*t), "two\nthree");
}

TEST_F(TextStreamTest, UnreachableSeekFailsAndKeepsTheLine)
{
    auto t = Open("far.txt", "a\nb\nc");
    t->getchar();
    t->getchar();
    EXPECT_EQ(t->line(), 2);
    EXPECT_FALSE(t->seekg(ITextStream::FilePos(~std::uint64_t(0), 99)));
    EXPECT_EQ(t->line(), 2);
}

TEST_F(TextStreamTest, ReadsFromMemoryStreams)
{
    static const unsigned char text[] = {'p', '\r', 'q'};
    // The test does not delete the new stream, so it counts on the reader to own it.
    ITextStream t(u"memory", new IMemStream(text, sizeof(text), 0));
    EXPECT_EQ(ReadAll(t), "p\nq");
    EXPECT_EQ(t.line(), 2);
    EXPECT_TRUE(t.eof());

    // The end is a position that can be returned to.
    const ITextStream::FilePos end = t.tellg();
    EXPECT_TRUE(t.seekg(ITextStream::FilePos(0, 1)));
    EXPECT_EQ(t.getchar(), 'p');
    EXPECT_TRUE(t.seekg(end));
    EXPECT_EQ(t.getchar(), -1);
    // The line comes from the saved position. It is not counted again from the text.
    EXPECT_EQ(t.line(), 2);
}

TEST_F(TextStreamTest, ConstructorErrors)
{
    // Gives the error code with its message, or 0 with an empty text if nothing was thrown. The
    // message matters because a failed open and a refused one share the code -8.
    auto code = [](auto&& make)
    {
        try
        {
            make();
        }
        catch (const qel_base::Exception& e)
        {
            return std::make_pair(e.error_code(), std::string(e.what()));
        }
        return std::make_pair(0, std::string());
    };

    EXPECT_EQ(code([] { ITextStream t(static_cast<const UCS2*>(nullptr), 13u); }).first, -1);
    EXPECT_EQ(code([] { ITextStream t(u"x", static_cast<IStream*>(nullptr)); }).first, -1);
    // Lives on the stack, so a constructor that refuses the null name must not delete the stream.
    IMemStream mem(1);
    EXPECT_EQ(code([&] { ITextStream t(nullptr, &mem); }).first, -1);
    EXPECT_EQ(code([] { OTextStream t(static_cast<const UCS2*>(nullptr), 18u); }).first, -1);
    EXPECT_EQ(code([] { OTextStream t(u"x", static_cast<OStream*>(nullptr)); }).first, -1);

    const UCS2String missing = WAt("missing.qel");
    EXPECT_EQ(code([&] { ITextStream t(missing.c_str(), 13); }),
              std::make_pair(-8, "Cannot open file '" + At("missing.qel") + "' for input."));
    const UCS2String nofolder = WAt("no/such.txt");
    EXPECT_EQ(code([&] { OTextStream t(nofolder.c_str(), 18); }),
              std::make_pair(-8, "Cannot open file '" + At("no/such.txt") + "' for output."));

    // An access refusal passes through unchanged.
    qel_base::SessionHooks hooks{};
    hooks.allowFileRead = [](const UCS2*, unsigned int) { return false; };
    qel_base::InstallSessionHooks(hooks);
    // The file exists, so the error can only come from the refusing check.
    WriteFile("there.qel", "x");
    const UCS2String there = WAt("there.qel");
    EXPECT_EQ(code([&] { ITextStream t(there.c_str(), 13); }),
              std::make_pair(-8, "IO Restrictions prohibit read access to '" + At("there.qel") + "'"));
}

TEST_F(TextStreamTest, WritesText)
{
    {
        OTextStream out(WAt("out.txt").c_str(), 18);
        out.printf("%d-%s", 5, "five");
        out.putchar('\n');
        out.putraw(0x1FF); // the low byte
        // Written as it is: the writer does not translate line ends.
        out.putchar('\r');
        out.flush();
        EXPECT_EQ(ReadFile("out.txt"), "5-five\n\xFF\r");
        EXPECT_EQ(out.name(), WAt("out.txt"));
    }
    {
        // With true as the last argument the old text is kept and new text goes after it.
        OTextStream out(WAt("out.txt").c_str(), 18, true);
        out.printf("%s", std::string(5000, 'L').c_str());
    }
    // One printf call delivers at most 1022 characters, so 5000 are cut.
    EXPECT_EQ(ReadFile("out.txt"), "5-five\n\xFF\r" + std::string(1022, 'L'));

    // Over a stream that has failed, nothing is written.
    OStream* raw = new OStream(0);
    ASSERT_TRUE(raw->open(WAt("failed.txt")));
    OTextStream over(u"failed", raw);
    // Seeking before the start is used to put the stream into its failed state. raw stays usable
    // here because over is still alive.
    raw->seekg(-5, IOBase::seek_set);
    ASSERT_TRUE(raw->fail());
    over.putchar('a');
    over.printf("b");
    over.flush();
    EXPECT_EQ(ReadFile("failed.txt"), "");
}

TEST(StringHelpers, Stricmp)
{
    struct Case
    {
        const char* a;
        const char* b;
        int want;
    };
    // Only ASCII letters are folded, so the bytes E9 and C9 differ. Zeta sorts after alpha thanks
    // to folding, as a plain comparison would put Z (90) before a (97). A null pointer compares
    // equal to an empty string.
    const Case cases[] = {
        {"stdin", "STDIN", 0}, {"abc", "abcd", -1},
        {"abd", "abc", 1},     {"", "", 0},
        {"a", "", 1},          {"", "a", -1},
        {"Zeta", "alpha", 1},  {"a_", "A^", 1},
        {"\xE9", "\xC9", 1},   {"\xE9t\xE9", "\xE9T\xE9", 0},
        {nullptr, "", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qel_base::qel_stricmp(c.a, c.b), c.want) << (c.a ? c.a : "null") << " " << c.b;
}

TEST(StringHelpers, TsprintfCutsAndIsPerThread)
{
    const std::string longtext(2000, 'w');
    const char* text = qel_base::qel_tsprintf("%s", longtext.c_str());
    EXPECT_EQ(std::strlen(text), 1022u);
    EXPECT_STREQ(qel_base::qel_tsprintf("%s %d", "zlib", 12), "zlib 12");

    const char* other = nullptr;
    std::string otherText;
    std::thread th(
        [&]
        {
            other = qel_base::qel_tsprintf("thread");
            // Copied inside the thread because the buffer belongs to that thread and may be gone
            // after join.
            otherText = other;
        });
    th.join();
    EXPECT_NE(other, text);
    EXPECT_EQ(otherText, "thread");
    // text still points at this thread's buffer, which the second call overwrote, so a result
    // holds only until the next call on the same thread.
    EXPECT_STREQ(text, "zlib 12");
}

} // namespace
