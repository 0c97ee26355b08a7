/*
 * Exercises file streams, memory streams, file name helpers, the default platform base and the
 * UTF-8 conversions. Tests on StreamTest run in a temporary folder with a DefaultPlatformBase,
 * which registers itself in PlatformBase::self, where NewIStream and NewOStream find it. File
 * names go in as UCS2 through WAt, and results are checked on disk through ReadFile, independently
 * of the stream under test. The platform base and the session hooks are global state, so a test
 * that changes them relies on TearDown to put things back. The memory stream and conversion tests
 * need no fixture.
 */
#include "base/fileinputoutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/font/fonts.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"

namespace
{

using qel_base::IMemStream;
using qel_base::IOBase;
using qel_base::IStream;
using qel_base::OStream;
using qel_base::Path;
using qel_base::UCS2;
using qel_base::UCS2String;

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function returning a string cannot do.
UCS2String Wide(const std::string& s)
{
    UCS2String out;
    EXPECT_TRUE(qel_base::UTF8toUCS2(s, out));
    return out;
}

// Gives a test its own folder and an installed platform base. The base is held by pointer so that
// a test can drop it early and see what happens without one.
class StreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        temp = std::make_unique<qel_test::TempDir>("qelstream");
        dir = temp->path();
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
    }

    // Hooks are reset here so that a refusal installed by one test cannot block file access in the
    // next. Resetting the platform is harmless if the test already did so.
    void TearDown() override
    {
        platform.reset();
        qel_base::ResetSessionHooks();
        temp.reset();
    }

    std::string At(const std::string& name) const { return dir + "/" + name; }
    UCS2String WAt(const std::string& name) const { return Wide(At(name)); }

    // A failed ASSERT leaves just this helper, not the calling test, which runs on with the
    // failure recorded.
    void WriteFile(const std::string& name, const std::string& bytes) const
    {
        ASSERT_TRUE(temp->Write(name, bytes));
    }

    // A file that is not there reads as "<missing>", so a test can tell it from an empty one.
    std::string ReadFile(const std::string& name) const { return temp->Read(name); }

    std::unique_ptr<qel_test::TempDir> temp;
    std::string dir;
    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
};

// Captures what is written to a standard stream's descriptor while alive.
class CaptureFd
{
public:
    // The flush comes first so that text already buffered goes to the old target and not into the
    // file. dup keeps that target reachable, and dup2 then points the stream's descriptor at the
    // file. The extra descriptor can be closed because fd itself now holds the file open.
    CaptureFd(std::FILE* stream, const std::string& file) : stream(stream), fd(::fileno(stream))
    {
        std::fflush(stream);
        saved = ::dup(fd);
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, fd);
        ::close(out);
    }
    // Flushes before switching back, since text still buffered at that moment belongs in the file.
    // ReadFile on the captured file is therefore complete only once this object is gone.
    ~CaptureFd()
    {
        std::fflush(stream);
        ::dup2(saved, fd);
        ::close(saved);
    }

private:
    std::FILE* stream;
    int fd;
    // Owned duplicate of the original descriptor, closed once it has been restored.
    int saved;
};

TEST_F(StreamTest, NewStreamIsFailedUntilOpened)
{
    // The number given to the constructor is a file type that GetFileType hands back. It plays no
    // part in whether the stream has failed.
    IStream in(7);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(in.tellg(), -1);
    EXPECT_EQ(in.Read_Byte(), -1);
    EXPECT_EQ(in.GetFileType(), 7u);
    EXPECT_EQ(in.GetDirection(), unsigned(IOBase::input));
    char b[4];
    // Reading or writing before a successful open must leave the stream failed and must not crash.
    in.read(b, 4);
    in.write("x", 1);
    EXPECT_TRUE(in.fail());
    EXPECT_FALSE(in.open(WAt("missing.bin")));
    EXPECT_TRUE(in.fail());
    // The name is kept even though the open failed, so an error message can still quote it.
    EXPECT_EQ(in.Name(), WAt("missing.bin"));
}

TEST_F(StreamTest, WriteThenReadBack)
{
    OStream out(0);
    ASSERT_TRUE(out.open(WAt("data.bin")));
    // write returns the stream, which allows chaining, and a write of zero bytes is no failure.
    // The position becomes 5 + 0 + 5 = 10, the last five being "-42-x" from printf.
    out.write("hello", 5).write("", 0);
    out.printf("-%d-%s", 42, "x");
    EXPECT_FALSE(out.fail());
    EXPECT_EQ(out.tellg(), 10);
    EXPECT_TRUE(out.close());
    // A closed stream counts as failed again although the close itself succeeded.
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(ReadFile("data.bin"), "hello-42-x");

    IStream in(0);
    ASSERT_TRUE(in.open(WAt("data.bin")));
    char buf[6] = {};
    in.read(buf, 5);
    EXPECT_FALSE(in.fail());
    EXPECT_STREQ(buf, "hello");
    // In "hello-42-x", two back from the end is offset 8, a '-'. Reading it moves to 9, three back
    // is 6, the '4', and reading that leaves 7.
    in.seekg(-2, IOBase::seek_end);
    EXPECT_EQ(in.Read_Byte(), '-');
    in.seekg(-3, IOBase::seek_cur);
    EXPECT_EQ(in.Read_Byte(), '4');
    EXPECT_EQ(in.tellg(), 7);
}

TEST_F(StreamTest, FailedWritesKeepTheirFirstCauseUntilReopened)
{
    // Writes to /dev/full are refused with ENOSPC, which gives a full disk without filling one.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    OStream out(0);
    ASSERT_TRUE(out.open(Wide("/dev/full")));
    EXPECT_EQ(out.error(), 0);
    // The buffer takes a short write; the flush reaches the device.
    out.write("x", 1);
    EXPECT_FALSE(out.fail());
    out.flush();
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(out.error(), ENOSPC);
    // A large write fails at once; a close of data never written fails too.
    ASSERT_TRUE(out.open(Wide("/dev/full")));
    EXPECT_EQ(out.error(), 0);
    // 65536 bytes are too many for the standard buffer, so the device is reached inside write
    // itself, without a flush.
    const std::string block(1 << 16, 'y');
    out.write(block.data(), block.size());
    EXPECT_EQ(out.error(), ENOSPC);
    ASSERT_TRUE(out.open(Wide("/dev/full")));
    out.write("x", 1);
    // The single byte is still buffered, so the error first appears when close writes it out. A
    // caller that ignores the result of close would miss the loss.
    EXPECT_FALSE(out.close());
    EXPECT_EQ(out.error(), ENOSPC);

    // A failed open is no write failure.
    EXPECT_FALSE(out.open(WAt("none/x.bin")));
    // The ENOSPC of the earlier close is gone: open clears the old error even when it fails
    // itself.
    EXPECT_EQ(out.error(), 0);
}

TEST_F(StreamTest, AGivenBufferHoldsWritesUntilFlushAndSurvivesReopening)
{
    OStream out(0);
    EXPECT_FALSE(out.SetBuffer(1 << 20)); // no file yet
    ASSERT_TRUE(out.open(WAt("b.bin")));
    // The buffer takes 1048576 bytes, so the 200000 written next stay in memory and the file on
    // disk remains empty until the flush. tellg counts the held bytes all the same.
    ASSERT_TRUE(out.SetBuffer(1 << 20));
    // Far more than the standard buffer, far less than the given one.
    const std::string block(200000, 'b');
    out.write(block.data(), block.size());
    EXPECT_EQ(ReadFile("b.bin").size(), 0u);
    EXPECT_EQ(out.tellg(), 200000);
    out.flush();
    EXPECT_EQ(ReadFile("b.bin"), block);

    // Reopening drops the buffer with the old file; the new file is written
    // through the standard buffer, and close writes out what is held.
    out.write("tail", 4);
    ASSERT_TRUE(out.open(WAt("c.bin")));
    EXPECT_EQ(ReadFile("b.bin"), block + "tail");
    out.write(block.data(), block.size());
    // Some of the block reaches the disk before close, which shows that the large buffer did not
    // carry over to the new file.
    EXPECT_GT(ReadFile("c.bin").size(), 0u);
    EXPECT_TRUE(out.close());
    EXPECT_EQ(ReadFile("c.bin"), block);

    OStream console(0);
    ASSERT_TRUE(console.open(Wide("stdout")));
    // A console stream is open yet refuses a buffer, because the standard stream behind it is
    // shared with the rest of the process.
    EXPECT_FALSE(console.SetBuffer(1 << 20));
}

TEST_F(StreamTest, OpeningAFolderFails)
{
    IStream in(0);
    // On Linux the C library lets a folder be opened for reading, so success of the underlying
    // open is not proof enough that there is a file.
    EXPECT_FALSE(in.open(Wide(dir)));
    EXPECT_TRUE(in.fail());
    OStream out(0);
    EXPECT_FALSE(out.open(Wide(dir)));
    EXPECT_FALSE(out.open(Wide(dir), IOBase::append));
    EXPECT_EQ(qel_base::NewIStream(Path(Wide(dir)), 0), nullptr);
}

TEST_F(StreamTest, ShortReadFailsAndSticks)
{
    WriteFile("short.bin", "abc");
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("short.bin")));
    char buf[8] = {};
    // Asks for 8 bytes where 3 exist. The 3 are consumed, hence position 3, and the stream is
    // failed.
    in.read(buf, 8);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(in.tellg(), 3);
    // Seeking does not clear a failure in a file stream, and the position stays at 3. Memory
    // streams differ here: a valid seek revives them.
    in.seekg(0, IOBase::seek_set);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(in.tellg(), 3);
    EXPECT_EQ(in.Read_Byte(), -1);
    in.UnRead_Byte('a');
    EXPECT_TRUE(in.fail());
    // Reopening is the way out.
    ASSERT_TRUE(in.open(WAt("short.bin")));
    EXPECT_EQ(in.Read_Byte(), 'a');
}

TEST_F(StreamTest, ReadByteAtEndDoesNotFail)
{
    WriteFile("one.bin", "z");
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("one.bin")));
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.Read_Byte(), 'z');
    // Read_Byte reports the end by returning -1 and leaves the stream usable, unlike read, which
    // fails when it comes up short. eof turns true only after such an attempt.
    EXPECT_EQ(in.Read_Byte(), -1);
    EXPECT_FALSE(in.fail());
    EXPECT_TRUE(in.eof());
    // The pushed-back byte need not be the one that was read: 'q' is not in the file.
    in.UnRead_Byte('q');
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(in.Read_Byte(), 'q');
    // Pushing back the end marker -1 is an error, so a caller must check what Read_Byte returned
    // before undoing it.
    in.UnRead_Byte(-1);
    EXPECT_TRUE(in.fail());
    in.seekg(0, 9);
    EXPECT_TRUE(in.fail());
}

TEST_F(StreamTest, ShortAndIntInHostOrder)
{
    WriteFile("ints.bin", std::string("\xFE\xFF\x01\x02\x03\x84\x05", 7));
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("ints.bin")));
    // On a little-endian host FE FF is 0xFFFE, or -2 as a signed short, and 01 02 03 84 is
    // 0x84030201. One byte, 05, then remains.
    EXPECT_EQ(in.Read_Short(), -2);
    EXPECT_EQ(in.Read_Int(), int(0x84030201u));
    EXPECT_FALSE(in.fail());
    // Too few bytes give 0, which is also a valid value, so the caller has to ask fail().
    EXPECT_EQ(in.Read_Short(), 0); // one byte left
    EXPECT_TRUE(in.fail());
}

TEST_F(StreamTest, StandardStreamNames)
{
    struct Case
    {
        unsigned int dir;
        const char16_t* name;
        unsigned int mode;
        bool opens;
    };
    // The names match in any letter case, but only with a fitting direction and mode 0. Input and
    // output combined gets neither stream.
    const Case cases[] = {
        {IOBase::output, u"STDOUT", 0, true}, {IOBase::output, u"stdout", 1, false},
        {IOBase::output, u"StdErr", 0, true}, {IOBase::output, u"stderr", 1, false},
        {IOBase::output, u"stdin", 0, false}, {IOBase::input, u"stdin", 0, true},
        {IOBase::input, u"STDIN", 1, false},  {IOBase::input, u"stdout", 0, false},
        {IOBase::io, u"stdout", 0, false},    {IOBase::io, u"stdin", 0, false},
    };
    for (const Case& c : cases)
    {
        IOBase s(c.dir, 0);
        // Six units fit even the shortest name, since "stdin" has five letters and its terminator.
        EXPECT_EQ(s.open(c.name, c.mode), c.opens) << c.dir << " " << std::string(c.name, c.name + 6);
        EXPECT_EQ(s.fail(), !c.opens);
        s.close();
    }
    // "stdout" writes to standard output, and close leaves it open.
    {
        CaptureFd capture(stdout, At("captured.txt"));
        OStream out(0);
        ASSERT_TRUE(out.open(u"Stdout"));
        out.printf("to the console %d", 7);
        EXPECT_TRUE(out.close());
        // Writing straight to stdout after the close proves that the shared stream was left open.
        EXPECT_NE(std::fputs("|still open", stdout), EOF);
    }
    EXPECT_EQ(ReadFile("captured.txt"), "to the console 7|still open");
}

TEST_F(StreamTest, AppendModeCreatesOrExtends)
{
    OStream out(0);
    ASSERT_TRUE(out.open(WAt("new.txt"), IOBase::append));
    out.write("one", 3);
    out.close();
    EXPECT_EQ(ReadFile("new.txt"), "one");

    ASSERT_TRUE(out.open(WAt("new.txt"), IOBase::append));
    // The position is at the end right after opening, before anything is written.
    EXPECT_EQ(out.tellg(), 3);
    out.write("two", 3);
    out.close();
    EXPECT_EQ(ReadFile("new.txt"), "onetwo");

    // Mode 0 truncates; other mode bits are ignored.
    ASSERT_TRUE(out.open(WAt("new.txt"), 2));
    out.close();
    EXPECT_EQ(ReadFile("new.txt"), "");

    // Append on an input stream opens for update as well.
    WriteFile("in.txt", "abc");
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("in.txt"), IOBase::append));
    // Append places an input stream at the end too, so the first read finds nothing until the
    // caller seeks back.
    EXPECT_EQ(in.tellg(), 3);
    EXPECT_EQ(in.Read_Byte(), -1);
}

TEST_F(StreamTest, AppendNeverTruncatesAFileItCannotUpdate)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    WriteFile("keep.txt", "precious");
    // Write-only permission makes an open for update fail although the file exists. Falling back
    // to creating the file would succeed here and wipe it, which is the loss this test guards
    // against.
    ASSERT_EQ(::chmod(At("keep.txt").c_str(), 0200), 0);
    OStream out(0);
    EXPECT_FALSE(out.open(WAt("keep.txt"), IOBase::append));
    // Reading must be allowed again before ReadFile can look at the contents.
    ASSERT_EQ(::chmod(At("keep.txt").c_str(), 0600), 0);
    EXPECT_EQ(ReadFile("keep.txt"), "precious");
}

TEST_F(StreamTest, OtherDirections)
{
    IOBase both(IOBase::io, 0);
    ASSERT_TRUE(both.open(WAt("rw.bin")));
    // A seek without a second argument counts from the start, so reading two bytes from offset 1
    // of "abcd" gives "bc".
    both.write("abcd", 4).seekg(1);
    char buf[3] = {};
    both.read(buf, 2);
    EXPECT_FALSE(both.fail());
    EXPECT_STREQ(buf, "bc");

    // Direction 5 is refused with the default mode, while append mode accepts it.
    IOBase odd(5, 0);
    EXPECT_FALSE(odd.open(WAt("odd.bin")));
    EXPECT_TRUE(odd.open(WAt("odd.bin"), IOBase::append));
}

TEST_F(StreamTest, GetlineSplitsEveryLineEndConvention)
{
    // "\r\n" and "\n\r" each count as one line end, but "\r\r" is two, which yields the empty line
    // between "c" and "d".
    WriteFile("lines.txt", "a\r\nb\n\rc\r\rd");
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("lines.txt")));
    char buf[16];
    for (const char* want : {"a", "b", "c", "", "d"})
    {
        in.getline(buf, sizeof(buf));
        ASSERT_FALSE(in.fail()) << want;
        EXPECT_STREQ(buf, want);
    }
    // At the end of the file getline fails without touching the buffer, so a caller must test
    // fail() before using the text.
    std::strcpy(buf, "untouched");
    in.getline(buf, sizeof(buf));
    EXPECT_TRUE(in.fail());
    EXPECT_STREQ(buf, "untouched");
}

TEST_F(StreamTest, GetlineCutsLongLines)
{
    struct Case
    {
        const char* bytes;
        std::vector<std::string> lines;
    };
    // The buffer of 3 holds two characters and the terminator. An empty file has no lines, while a
    // lone "\n" is one empty line.
    const Case cases[] = {
        {"abcdef\n", {"ab", "cd", "ef"}}, // a line end right after a full buffer ends the line
        {"abcde", {"ab", "cd", "e"}},     {"ab\r\ncd", {"ab", "cd"}}, {"", {}}, {"\n", {""}},
    };
    for (const Case& c : cases)
    {
        WriteFile("cut.txt", c.bytes);
        IStream in(0);
        ASSERT_TRUE(in.open(WAt("cut.txt")));
        std::vector<std::string> got;
        char buf[3];
        // The bound ends the loop even if getline keeps succeeding at the end of the file.
        for (int guard = 0; guard < 10; ++guard)
        {
            in.getline(buf, sizeof(buf));
            if (in.fail())
                break;
            got.emplace_back(buf);
        }
        EXPECT_EQ(got, c.lines) << c.bytes;
    }
}

TEST_F(StreamTest, GetlineKeepsPushedBackBytes)
{
    WriteFile("push.txt", "xy\nz");
    IStream in(0);
    ASSERT_TRUE(in.open(WAt("push.txt")));
    EXPECT_EQ(in.Read_Byte(), 'x');
    // 'w' takes the place of the 'x' just read, so the next line is "wy": getline must honour
    // pushed-back bytes.
    in.UnRead_Byte('w');
    char buf[8];
    in.getline(buf, sizeof(buf));
    EXPECT_STREQ(buf, "wy");
    in.getline(buf, 0); // nothing stored, nothing consumed
    EXPECT_FALSE(in.fail());
    in.getline(buf, sizeof(buf));
    EXPECT_STREQ(buf, "z");
}

TEST_F(StreamTest, PrintfCutsAt1022Characters)
{
    const std::string longtext(3000, 'x');
    OStream out(0);
    ASSERT_TRUE(out.open(WAt("long.txt")));
    // Of the 3000 characters 1022 arrive and the rest is dropped. Longer text has to go through
    // write.
    out.printf("%s", longtext.c_str());
    out.close();
    EXPECT_EQ(ReadFile("long.txt"), std::string(1022, 'x'));
}

TEST_F(StreamTest, FileNamesMeetTheFileSystemAsUTF8)
{
    const std::string utf8 = "caf\xC3\xA9-\xE2\x82\xAC.txt"; // café-€.txt
    std::unique_ptr<OStream> out(qel_base::NewOStream(Path(WAt(utf8)), 0, false));
    ASSERT_NE(out, nullptr);
    out->write("u", 1);
    // Destroying the stream closes the file, so the byte is on disk before ReadFile looks.
    out.reset();
    EXPECT_EQ(ReadFile(utf8), "u");
    EXPECT_TRUE(qel_base::CheckIfFileExists(Path(WAt(utf8))));
    EXPECT_EQ(qel_base::GetFileLength(Path(WAt(utf8))), 1);
}

TEST_F(StreamTest, NewStreamsOpenThroughThePlatformBase)
{
    WriteFile("in.bin", "12345");
    std::unique_ptr<IStream> in(qel_base::NewIStream(Path(WAt("in.bin")), 9));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->GetFileType(), 9u);
    EXPECT_EQ(in->Read_Byte(), '1');

    // A file that cannot be opened gives null, whereas a missing platform base or a refusal raises
    // an exception. Callers have to handle both.
    EXPECT_EQ(qel_base::NewIStream(Path(WAt("none.bin")), 9), nullptr);

    // The last argument asks for append, so "6" lands after the existing five bytes.
    std::unique_ptr<OStream> out(qel_base::NewOStream(Path(WAt("in.bin")), 9, true));
    ASSERT_NE(out, nullptr);
    out->write("6", 1);
    out.reset();
    EXPECT_EQ(ReadFile("in.bin"), "123456");

    // Without a platform base there are no streams, and the error says why
    // rather than blaming the file.
    platform.reset();
    EXPECT_EQ(qel_base::PlatformBase::self, nullptr);
    const std::string why = "No platform base is installed to create a stream for '" + At("in.bin") + "'";
    for (const bool output : {false, true})
    {
        try
        {
            // The delete frees the stream should one be returned after all.
            if (output)
                delete qel_base::NewOStream(Path(WAt("in.bin")), 9, false);
            else
                delete qel_base::NewIStream(Path(WAt("in.bin")), 9);
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(std::string(e.what()), why);
            EXPECT_STREQ(e.function_name(), output ? "NewOStream" : "NewIStream");
            EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        }
    }
    // The failed output request must not have truncated the file.
    EXPECT_EQ(ReadFile("in.bin"), "123456");
}

// A platform base whose factories make no streams, standing for a host that offers no file access.
class NoStreams : public qel_base::DefaultPlatformBase
{
public:
    IStream* CreateIStream(unsigned int) override { return nullptr; }
    OStream* CreateOStream(unsigned int) override { return nullptr; }
};

TEST_F(StreamTest, PlatformBaseWithoutStreamsGivesNone)
{
    WriteFile("x.bin", "x");
    // The fixture's base has to go before another is built, since PlatformBase::self holds one
    // instance and destroying a base clears it.
    platform.reset();
    NoStreams none;
    EXPECT_EQ(qel_base::PlatformBase::self, &none);
    EXPECT_EQ(qel_base::NewIStream(Path(WAt("x.bin")), 0), nullptr);
    EXPECT_EQ(qel_base::NewOStream(Path(WAt("x.bin")), 0, false), nullptr);
}

// Names the hooks were asked about, in order. It lives outside the test because Refuse has no
// parameter through which to reach local state, and the test clears it before use.
std::vector<UCS2String> gAsked;

// Copies the name into a string, so the record does not depend on the pointer after the call, then
// denies access.
bool Refuse(const UCS2* name, unsigned int)
{
    gAsked.emplace_back(name);
    return false;
}

TEST_F(StreamTest, RefusedAccessRaisesCannotOpenFile)
{
    qel_base::SessionHooks hooks{};
    hooks.allowFileRead = Refuse;
    hooks.allowFileWrite = Refuse;
    qel_base::InstallSessionHooks(hooks);
    gAsked.clear();

    try
    {
        // The doubled slash is gone by the time the hook and the message see the path, so a hook
        // can compare names without handling that spelling.
        delete qel_base::NewIStream(Path("/tmp//x.png"), 0);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        EXPECT_STREQ(e.what(), "IO Restrictions prohibit read access to '/tmp/x.png'");
        EXPECT_STREQ(e.function_name(), "NewIStream");
    }
    try
    {
        delete qel_base::NewOStream(Path(WAt("out.png")), 0, false);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        EXPECT_EQ(std::string(e.what()), "IO Restrictions prohibit write access to '" + At("out.png") + "'");
        EXPECT_STREQ(e.function_name(), "NewOStream");
    }
    // One entry per request shows that the read and the write were each asked about once.
    EXPECT_EQ(gAsked, (std::vector<UCS2String>{u"/tmp/x.png", WAt("out.png")}));
    // Refusal comes before the file is created, so nothing is left on disk.
    EXPECT_EQ(ReadFile("out.png"), "<missing>");

    // The standard streams are never refused for writing.
    std::unique_ptr<OStream> out(qel_base::NewOStream(Path("stdout"), 0, false));
    EXPECT_NE(out, nullptr);
}

TEST_F(StreamTest, FileNameHelpers)
{
    struct Case
    {
        const char* path;
        const char16_t* ext;
        const char16_t* name;
    };
    // The extension runs from the last dot of the final path part and includes the dot. ".rc" is
    // therefore all extension with an empty name, and the dot in "dir.d" does not count.
    const Case cases[] = {
        {"archive.tar.gz", u".gz", u"archive.tar"},
        {".rc", u".rc", u""},
        {"noext", u"", u"noext"},
        {"dir.d/plain", u"", u"plain"},
        {"/a/b/trail.", u".", u"trail"},
        {"", u"", u""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(qel_base::GetFileExtension(Path(c.path)), c.ext) << c.path;
        EXPECT_EQ(qel_base::GetFileName(Path(c.path)), c.name) << c.path;
    }

    WriteFile("five.bin", "12345");
    EXPECT_TRUE(qel_base::CheckIfFileExists(Path(WAt("five.bin"))));
    EXPECT_EQ(qel_base::GetFileLength(Path(WAt("five.bin"))), 5);
    EXPECT_FALSE(qel_base::CheckIfFileExists(Path(WAt("gone.bin"))));
    // A missing file gives -1, which keeps it apart from an empty file of length 0.
    EXPECT_EQ(qel_base::GetFileLength(Path(WAt("gone.bin"))), -1);
    // A folder is no file.
    EXPECT_FALSE(qel_base::CheckIfFileExists(Path(Wide(dir))));
    EXPECT_EQ(qel_base::GetFileLength(Path(Wide(dir))), -1);
}

TEST_F(StreamTest, ChecksNeverOpenANamedPipe)
{
    // Opening a pipe for reading waits for a writer. Should a check do so,
    // the guard below plays the writer after a generous wait, so the test
    // fails instead of hanging.
    const std::string fifo = At("pipe.qel");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool exists = false;
    std::int64_t length = 0;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The checks run on their own thread so that the test can notice when they hang. exists and
    // length are read only after join, so they need no lock.
    std::thread check(
        [&]
        {
            exists = qel_base::CheckIfFileExists(Path(WAt("pipe.qel")));
            length = qel_base::GetFileLength(Path(WAt("pipe.qel")));
            done.set_value();
        });
    const bool blocked = finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    // Repeats because both checks could block, one after the other, and each would need its own
    // writer.
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    {
        // With O_NONBLOCK the open fails at once when no reader is waiting, so the guard cannot
        // hang itself. When it succeeds, the waiting reader is released.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    check.join();
    EXPECT_FALSE(blocked) << "a check opened the pipe";
    // It exists and can be read, but has no length.
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, -1);
}

// --- memory streams --------------------------------------------------------

const unsigned char kBlock[] = {'a', 'b', 'c', 'd', 'e'};

TEST(MemStream, ByteByByteFailsWithTheLastByte)
{
    // Failure here means that the position is outside the block. Taking the last byte already sets
    // it, while a file stream reports the end one read later, with -1 and no failure.
    IMemStream m(kBlock, sizeof(kBlock), 5);
    EXPECT_FALSE(m.fail());
    EXPECT_EQ(m.GetFileType(), 5u);
    for (unsigned i = 0; i < sizeof(kBlock); ++i)
    {
        EXPECT_FALSE(m.fail());
        EXPECT_EQ(m.Read_Byte(), kBlock[i]);
    }
    EXPECT_TRUE(m.fail());
    EXPECT_EQ(m.Read_Byte(), -1);
    // Steps back one place and ignores the value given: 0 is passed, yet 'e' is read again. Being
    // back inside the block also clears the failure.
    m.UnRead_Byte(0);
    EXPECT_FALSE(m.fail());
    EXPECT_EQ(m.Read_Byte(), 'e');
    EXPECT_TRUE(m.fail());
}

TEST(MemStream, ReadAndSeek)
{
    IMemStream m(kBlock, sizeof(kBlock), 0);
    char buf[8] = {};
    m.read(buf, 3);
    EXPECT_FALSE(m.fail());
    EXPECT_STREQ(buf, "abc");
    m.read(buf, 2); // up to the end exactly: no failure
    EXPECT_FALSE(m.fail());
    EXPECT_EQ(m.tellg(), 5);

    m.seekg(1, IOBase::seek_set);
    m.read(buf, 5); // past the end: nothing copied
    EXPECT_TRUE(m.fail());
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(m.tellg(), 1);

    // Order matters in this table, because relative seeks and the rejected one start from the
    // position left by the row before.
    struct Case
    {
        std::int64_t offset;
        unsigned int whence;
        std::int64_t pos;
        bool fail;
    };
    // seek_end counts backwards, so offset 2 gives 5 - 2 = 3, where a file stream would take -2.
    // The unknown origin 7 fails and leaves the position at 5. Positions -1 and 9 are stored but
    // failed, and the valid seek to 4 between them recovers.
    const Case cases[] = {
        {2, IOBase::seek_set, 2, false},  {1, IOBase::seek_cur, 3, false}, {-3, IOBase::seek_cur, 0, false},
        {2, IOBase::seek_end, 3, false},  {0, IOBase::seek_end, 5, true},  {1, 7, 5, true},
        {-1, IOBase::seek_set, -1, true}, {4, IOBase::seek_set, 4, false}, {9, IOBase::seek_set, 9, true},
    };
    for (const Case& c : cases)
    {
        m.seekg(c.offset, c.whence);
        EXPECT_EQ(m.tellg(), c.pos) << c.offset << "," << c.whence;
        EXPECT_EQ(m.fail(), c.fail) << c.offset << "," << c.whence;
    }
    // A far position reads nothing.
    EXPECT_EQ(m.Read_Byte(), -1);
    m.read(buf, 1);
    EXPECT_TRUE(m.fail());

    // Stepping back from 0 wraps and leaves the stream failed.
    m.seekg(0, IOBase::seek_set);
    m.UnRead_Byte('x');
    EXPECT_TRUE(m.fail());
    EXPECT_EQ(m.Read_Byte(), -1);

    // There is no file behind the block, so open ignores the name and both calls simply report
    // success.
    EXPECT_TRUE(m.open(u"ignored"));
    EXPECT_TRUE(m.close());
}

TEST(MemStream, EmptyBlockIsAtItsEnd)
{
    // With length 0 the start is already the end, so even a seek to 0 cannot make the stream
    // readable. A null block counts as failed whatever its stated length.
    IMemStream m(kBlock, 0, 0);
    EXPECT_TRUE(m.fail());
    EXPECT_EQ(m.Read_Byte(), -1);
    m.seekg(0, IOBase::seek_set);
    EXPECT_EQ(m.Read_Byte(), -1);
    IMemStream none(nullptr, 10, 0);
    EXPECT_TRUE(none.fail());
}

TEST(MemStream, Getline)
{
    static const unsigned char text[] = {'o', 'n',  'e',  '\r', '\n', 't', 'w',
                                         'o', '\n', '\n', 'l',  'o',  'n', 'g'};
    IMemStream m(text, sizeof(text), 0);
    // Room for three characters and the terminator. "one" fills it exactly and its line end is
    // still consumed with it, while "long" is split into "lon" and "g".
    char buf[4];
    std::vector<std::string> got;
    for (int guard = 0; guard < 10; ++guard)
    {
        m.getline(buf, sizeof(buf));
        if (m.fail())
            break;
        got.emplace_back(buf);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "lon", "g"}));
}

TEST(MemStream, BuiltInFonts)
{
    struct Case
    {
        int n;
        const unsigned char* data;
        std::size_t size;
    };
    // Numbers 1 to 3 select a font of their own. The other numbers tried, on both sides of that
    // range, give font_qellogo instead of a failure.
    const Case cases[] = {
        {1, qel_base::font_timrom, qel_base::font_timrom_size},
        {2, qel_base::font_cyrvetic, qel_base::font_cyrvetic_size},
        {3, qel_base::font_crystal, qel_base::font_crystal_size},
        {0, qel_base::font_qellogo, qel_base::font_qellogo_size},
        {7, qel_base::font_qellogo, qel_base::font_qellogo_size},
        {-1, qel_base::font_qellogo, qel_base::font_qellogo_size},
    };
    for (const Case& c : cases)
    {
        IMemStream m(c.n);
        EXPECT_FALSE(m.fail()) << c.n;
        EXPECT_EQ(m.GetFileType(), 23u);
        // Offset 0 from the end puts the position at the size of the font. That is a failed
        // position, so the seek to the start is needed before reading.
        m.seekg(0, IOBase::seek_end);
        EXPECT_EQ(m.tellg(), std::int64_t(c.size)) << c.n;
        m.seekg(0, IOBase::seek_set);
        unsigned char head[4];
        m.read(head, 4);
        EXPECT_EQ(std::memcmp(head, c.data, 4), 0) << c.n;
        EXPECT_EQ(head[0], 0); // TrueType 1.0
        EXPECT_EQ(head[1], 1);
    }
}

// --- default platform base -------------------------------------------------

TEST_F(StreamTest, DefaultTemporaryFilesAreUniqueAndPrivate)
{
    // Two trailing slashes in TMPDIR must shrink to one, so that a file name can be appended
    // directly.
    const qel_test::ScopedEnv env("TMPDIR", dir + "//");
    EXPECT_EQ(platform->GetTemporaryPath(), Wide(dir + "/"));

    std::set<UCS2String> names;
    for (int i = 0; i < 3; ++i)
    {
        const UCS2String name = platform->CreateTemporaryFile();
        ASSERT_FALSE(name.empty());
        const std::string bytes = qel_base::UCS2toUTF8(name);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(bytes.rfind(dir + "/", 0), 0u) << bytes;
        EXPECT_EQ(bytes.find("//"), std::string::npos) << bytes;
        // The file must already exist when the name is returned, empty and open to its owner
        // alone, so that another process cannot claim the name first.
        struct stat st;
        ASSERT_EQ(::stat(bytes.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 3u);
    for (const UCS2String& name : names)
    {
        platform->DeleteTemporaryFile(name);
        EXPECT_NE(::access(qel_base::UCS2toUTF8(name).c_str(), F_OK), 0);
        platform->DeleteTemporaryFile(name); // gone already: no error
    }
    // An empty name is what a failed CreateTemporaryFile returns, so passing it on must do no
    // harm.
    platform->DeleteTemporaryFile(UCS2String());

    OStream target(0);
    // The default base does not fetch URLs and says so by returning false.
    EXPECT_FALSE(platform->ReadFileFromURL(&target, u"http://example.invalid/x"));
}

TEST_F(StreamTest, DefaultTemporaryFolderFallsBackToTmp)
{
    // The cast gives the list a single element type, which a bare nullptr beside string literals
    // would not. The last value is not valid UTF-8 and so cannot become a UCS2 path.
    for (const char* value : {static_cast<const char*>(nullptr), "", "\xFF\xFE"})
    {
        const qel_test::ScopedEnv env("TMPDIR", value);
        EXPECT_EQ(platform->GetTemporaryPath(), u"/tmp/");
        const UCS2String name = platform->CreateTemporaryFile();
        EXPECT_EQ(name.rfind(u"/tmp/", 0), 0u);
        platform->DeleteTemporaryFile(name);
    }
    // An unusable folder gives no name rather than a guessable one.
    const qel_test::ScopedEnv env("TMPDIR", dir + "/no/such/folder");
    EXPECT_EQ(platform->CreateTemporaryFile(), UCS2String());
}

TEST(PlatformBase, ConstructionInstallsDestructionClears)
{
    // Relies on earlier tests having destroyed their platform bases. A base left behind would show
    // up here.
    EXPECT_EQ(qel_base::PlatformBase::self, nullptr);
    {
        qel_base::DefaultPlatformBase first;
        EXPECT_EQ(qel_base::PlatformBase::GetInstance(), &first);
        // The factories return streams that are not opened yet, hence failed, and the caller owns
        // them.
        std::unique_ptr<IStream> in(first.CreateIStream(4));
        std::unique_ptr<OStream> out(first.CreateOStream(5));
        EXPECT_TRUE(in->fail());
        EXPECT_TRUE(out->fail());
        EXPECT_EQ(in->GetFileType(), 4u);
        EXPECT_EQ(out->GetDirection(), unsigned(IOBase::output));
    }
    EXPECT_EQ(qel_base::PlatformBase::self, nullptr);
}

TEST(UTF8, RoundTripsAndRejectsMalformedInput)
{
    // The last character lies beyond 16 bits, so it takes two units in the wide string and four
    // bytes in UTF-8.
    const UCS2String wide = u"a\u00E9\u20AC\U0001F600";
    const std::string narrow = qel_base::UCS2toUTF8(wide);
    EXPECT_EQ(narrow, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    UCS2String back;
    EXPECT_TRUE(qel_base::UTF8toUCS2(narrow, back));
    EXPECT_EQ(back, wide);
    // In turn: a byte that UTF-8 does not use, a lead byte without its tail, an overlong form of
    // zero, an encoded surrogate and a sequence cut short. The output must keep its old contents
    // in these cases.
    for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82"})
    {
        UCS2String out = u"keep";
        EXPECT_FALSE(qel_base::UTF8toUCS2(bad, out)) << bad;
        EXPECT_EQ(out, u"keep");
    }
}

} // namespace
