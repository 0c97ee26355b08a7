/*
 * Checks how printed text is wrapped at a column and split into lines, and which part of a file
 * gets printed. Recorder captures the three output hooks, so a test writes through the public
 * calls and then compares what each hook received. The line hook sees a line only once a wrap, a
 * line end or a flush has closed it, which is why many tests flush before they look at lines. The
 * file tests write a small file into a temporary directory and compare the raw text.
 */
#include "base/textstreambuffer.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/errors.h"

namespace
{

using Lines = std::vector<std::string>;

// Each hook has its own record: lines and direct get one entry per call, so tests can check how
// the output was split, while raw joins its pieces.
class Recorder : public qel_base::TextStreamBuffer
{
public:
    Recorder(std::size_t size = 8192, unsigned int width = 80) : TextStreamBuffer(size, width) {}

    Lines lines;
    Lines direct;
    std::string raw;

    std::string Direct() const
    {
        std::string all;
        for (const std::string& d : direct)
            all += d;
        return all;
    }

protected:
    void lineoutput(const char* str, unsigned int chars) override { lines.emplace_back(str, chars); }
    void directoutput(const char* str, unsigned int chars) override { direct.emplace_back(str, chars); }
    void rawoutput(const char* str, unsigned int chars) override { raw.append(str, chars); }
};

TEST(TextStreamBuffer, HardCutWithoutWhiteSpace)
{
    Recorder r;
    const std::string text(100, 'x');
    r.print(text.c_str());
    EXPECT_EQ(r.lines, Lines{std::string(80, 'x')});
    // The break at column 80 goes to the direct output alone; raw keeps the 100 characters as they
    // were printed.
    EXPECT_EQ(r.raw, text);
    EXPECT_EQ(r.direct, (Lines{std::string(80, 'x'), "\n", std::string(20, 'x')}));
    r.flush();
    EXPECT_EQ(r.lines, (Lines{std::string(80, 'x'), std::string(20, 'x')}));
    EXPECT_EQ(r.direct.back(), "\n");
}

TEST(TextStreamBuffer, BreaksAtTheNearestBlank)
{
    struct Case
    {
        std::size_t blank; // index of the one blank in a 100-character text
        std::size_t first; // length of the first line
    };
    // Among the 81st character and the 19 before it; else a hard cut at 80.
    const Case cases[] = {{80, 80}, {70, 70}, {61, 61}, {60, 80}, {85, 80}};
    // A blank at 61, the lowest index still searched, gives lines of 61 and 39 characters. At 60
    // it is one too far back and at 85 past the break, so both give 80 and 20.
    for (const Case& c : cases)
    {
        std::string text(100, 'w');
        text[c.blank] = ' ';
        Recorder r;
        r.print(text.c_str());
        r.flush();
        ASSERT_EQ(r.lines.size(), 2u) << c.blank;
        EXPECT_EQ(r.lines[0], text.substr(0, c.first)) << c.blank;
        // The blank, when it was the break, begins the next line.
        EXPECT_EQ(r.lines[1], text.substr(c.first)) << c.blank;
        EXPECT_EQ(r.Direct(), text.substr(0, c.first) + "\n" + text.substr(c.first) + "\n") << c.blank;
    }
}

TEST(TextStreamBuffer, WrapsAtTheCurrentColumnAcrossCalls)
{
    Recorder r;
    const std::string half(50, 'h');
    r.print(half.c_str());
    r.print(half.c_str());
    // The second call starts at column 50, so 30 of its characters fit before the break and 20 go
    // to the next line.
    EXPECT_EQ(r.direct, (Lines{half, std::string(30, 'h'), "\n", std::string(20, 'h')}));
    EXPECT_EQ(r.lines, Lines{std::string(80, 'h')});
    r.puts("!");
    EXPECT_EQ(r.lines, (Lines{std::string(80, 'h'), std::string(20, 'h') + "!"}));
    EXPECT_EQ(r.direct.back(), "!\n");
}

TEST(TextStreamBuffer, LineEnds)
{
    Recorder r;
    r.printf("one\ntwo\r\nthree");
    // \r and \n each end a line by themselves here, so the pair after "two" also yields an empty
    // line.
    EXPECT_EQ(r.lines, (Lines{"one", "two", ""}));
    r.putc('\r');
    EXPECT_EQ(r.lines, (Lines{"one", "two", "", "three"}));
    r.flush();
    EXPECT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.raw, "one\ntwo\r\nthree\r");
}

TEST(TextStreamBuffer, FlushEndsAnOpenLine)
{
    Recorder r;
    r.print("abc");
    EXPECT_TRUE(r.lines.empty());
    r.flush();
    EXPECT_EQ(r.direct, (Lines{"abc", "\n"}));
    EXPECT_EQ(r.lines, Lines{"abc"});
    r.flush(); // nothing left
    EXPECT_EQ(r.direct.size(), 2u);
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST(TextStreamBuffer, LongTextIsCutAtTheFreePart)
{
    Recorder r(32, 20);
    const std::string text(100, 'c');
    r.print(text.c_str());
    // The 32-byte buffer takes 30 bytes from the call and drops the other 70; at width 20 these
    // make lines of 20 and 10.
    EXPECT_EQ(r.raw, std::string(30, 'c'));
    r.flush();
    EXPECT_EQ(r.lines, (Lines{std::string(20, 'c'), std::string(10, 'c')}));
}

TEST(TextStreamBuffer, WidthsThatDoNotFitStillProgress)
{
    for (unsigned int width : {0u, 16u, 1000u})
    {
        Recorder r(16, width);
        for (int i = 0; i < 5; ++i)
            r.print("abcdefghijklmnopqrstuvwxyz");
        r.flush();
        std::string all;
        for (const std::string& l : r.lines)
        {
            EXPECT_LE(l.size(), 13u) << width;
            all += l;
        }
        // Each call adds at most the free part less two bytes.
        EXPECT_EQ(all.size(), r.raw.size()) << width;
        EXPECT_GE(all.size(), 5u * 13u) << width;
    }
}

TEST(TextStreamBuffer, BadSizes)
{
    for (std::size_t size : {std::size_t(0), std::size_t(INT_MAX) + 1})
    {
        try
        {
            Recorder r(size, 80);
            FAIL() << size;
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
        }
    }
}

class PrintFileTest : public ::testing::Test
{
protected:
    std::string Write(const std::string& bytes)
    {
        const std::string name = temp.At("lines.txt");
        std::FILE* f = std::fopen(name.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return name;
    }

    qel_test::TempDir temp{"qelbuffer"};
};

TEST_F(PrintFileTest, PrintsLinesAroundAnOffset)
{
    const std::string text = "line1\nline2\nline3\nline4 more\nline5\n";
    const std::string name = Write(text);
    const std::int64_t mid4 = std::int64_t(text.find("4 more"));
    const std::int64_t start4 = std::int64_t(text.find("line4"));
    struct Case
    {
        std::int64_t offset;
        std::int64_t lines;
        const char* want;
    };
    // line4 starts at 18 and mid4 is 22. A negative count prints text that ends at the offset: -2
    // from 22 begins at 12, with line3. A positive count prints onward from the offset. Going back
    // stops at the start of the file, also for INT64_MIN, which cannot be negated in 64 bits.
    const Case cases[] = {
        {mid4, -2, "line3\nline"},
        {mid4, -1, "line"},
        {mid4, -9, "line1\nline2\nline3\nline"},
        {start4, -2, "line3"}, // the line end's partner lies at the offset
        {0, -3, ""},
        {0, 2, "line1\nline2\n"},
        {start4, 5, "line4 more\nline5\n"},
        {start4 + 2, 0, ""},
        {mid4, INT64_MIN, "line1\nline2\nline3\nline"},
        {-5, 2, ""},
    };
    for (const Case& c : cases)
    {
        Recorder r;
        r.printfile(name.c_str(), c.offset, c.lines);
        EXPECT_EQ(r.raw, c.want) << c.offset << " " << c.lines;
    }

    // Without a final line end the last line ends the printing.
    Recorder r;
    r.printfile(Write("a\nb").c_str(), 0, 5);
    EXPECT_EQ(r.raw, "a\nb");

    Recorder none;
    none.printfile(temp.At("missing.txt").c_str(), 0, 3);
    none.printfile(static_cast<std::FILE*>(nullptr), 3);
    none.printfile(temp.path().c_str(), 0, -3);
    EXPECT_EQ(none.raw, "");

    // A named pipe is not opened: that would wait for a writer. Should it be,
    // the guard plays the writer after a generous wait.
    const std::string fifo = temp.At("pipe.qel");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on another thread so that a blocked open can be noticed. The task holds none by
    // reference, so it has to end before none is read again.
    std::future<void> done = std::async(std::launch::async, [&] { none.printfile(fifo.c_str(), 0, 3); });
    const bool blocked = done.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    {
        // With O_NONBLOCK this open fails at once when no reader is there. If one is waiting,
        // opening and closing the write end lets it go on to an end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_FALSE(blocked) << "the pipe was opened";
    EXPECT_EQ(none.raw, "");
}

TEST_F(PrintFileTest, LineEndPairsAndOpenFiles)
{
    const std::string name = Write("ab\r\ncd\n\ref\rgh");
    std::FILE* f = std::fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    Recorder r;
    r.printfile(f, 3);
    // The pairs \r\n and \n\r count as one line end each and, like the lone \r, come out as \n.
    EXPECT_EQ(r.raw, "ab\ncd\nef\n");
    // Telling a lone \r from a pair depends on the byte after it, here the g at 11, which must
    // still be unread afterwards.
    EXPECT_EQ(std::ftell(f), 11);
    std::fclose(f);
}

} // namespace
