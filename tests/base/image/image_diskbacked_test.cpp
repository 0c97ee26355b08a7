// The disk-backed float image and its pixel file.
#include "base/image/image_diskbacked.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::Exception;
using qel_base::FileBackedPixelContainer;
using qel_base::FileRGBFTImage;

// Turns the library's UCS-2 names into UTF-8 bytes, so they can be compared with std::string paths
// and handed to POSIX calls.
std::string Bytes(const qel_base::UCS2String& s)
{
    return qel_base::UCS2toUTF8(s);
}

// Reads the bytes unchanged up to end of file. A name that cannot be opened gives an empty vector
// and no error, so callers check the size before picking values out of it.
std::vector<char> ReadFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies through memcpy because the offset need not be aligned for the type. Nothing checks the
// range: the caller must know that offset + 8 lies inside data.
std::int64_t Int64At(const std::vector<char>& data, std::size_t offset)
{
    std::int64_t v = 0;
    std::memcpy(&v, data.data() + offset, sizeof(v));
    return v;
}

float FloatAt(const std::vector<char>& data, std::size_t offset)
{
    float v = 0;
    std::memcpy(&v, data.data() + offset, sizeof(v));
    return v;
}

// A platform that records every temporary file it is asked to delete: the
// image's file must never need it.
class RecordingPlatform : public qel_base::DefaultPlatformBase
{
public:
    void DeleteTemporaryFile(const qel_base::UCS2String& name) override
    {
        // Recorded before forwarding, so the request counts whatever the base class then does with
        // it.
        deleted.push_back(Bytes(name));
        DefaultPlatformBase::DeleteTemporaryFile(name);
    }

    std::vector<std::string> deleted;
};

// The path under /proc/self/fd of the open file that was created as name and
// has lost that name; empty when this process holds no such file.
std::string OpenUnnamedFile(const std::string& name)
{
    // With an error code, a folder that cannot be opened yields the end iterator, so the loop is
    // skipped and the result is empty.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    {
        std::error_code linkec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkec);
        // Linux shows an unlinked but open file as its old path followed by " (deleted)". The
        // returned /proc entry can still be opened or passed to stat, which is how the tests reach
        // a file without a name.
        if (!linkec && target.string() == name + " (deleted)")
            return entry.path().string();
    }
    return std::string();
}

// Sends temporary files to a private folder and installs a recording platform for each test. A
// test can then check both that the folder stayed empty and that no deletion was requested.
class DiskImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before the new platform is built, so that TearDown can put back whatever was
        // installed earlier.
        previous = qel_base::PlatformBase::self;
        platform = std::make_unique<RecordingPlatform>();
    }

    void TearDown() override
    {
        // Destroyed before the pointer is restored, so nothing the platform does while dying can
        // overwrite the restored value. Tests that already dropped the platform are fine:
        // resetting an empty unique_ptr does nothing.
        platform.reset();
        qel_base::PlatformBase::self = previous;
    }

    bool DirEmpty() const { return std::filesystem::is_empty(dir); }

    // The order of these members matters: dir is initialised from temp, and tmpdir from dir.
    qel_test::TempDir temp{"qeldisk"};
    const std::string dir = temp.path();
    // The two trailing slashes are deliberate: the tests expect names that start with dir +
    // "/qelimage", so the extra slashes must be folded into one.
    qel_test::ScopedEnv tmpdir{"TMPDIR", dir + "//"};
    qel_base::PlatformBase* previous = nullptr;
    std::unique_ptr<RecordingPlatform> platform;
};

TEST_F(DiskImageTest, FileLayoutAndPrivateName)
{
    struct Case
    {
        unsigned int w, h, ppb;
        // Byte offset of the trailer, which follows whole blocks of 20-byte pixels. For 3 x 3
        // pixels at 4 per block, 9 pixels need 3 blocks, and 3 x 4 x 20 = 240. A single pixel at
        // 1000 per block still takes a full block of 20000 bytes.
        std::size_t trailer;
    };
    for (const Case& c : {Case{3, 3, 4, 240}, Case{4, 2, 4, 160}, Case{1, 1, 1000, 20000}})
    {
        FileRGBFTImage im(c.w, c.h, c.ppb);
        const std::string name = Bytes(im.GetContainer().GetFileName());
        EXPECT_EQ(name.rfind(dir + "/qelimage", 0), 0u) << name; // one '/' joins the folder
        // The name is gone at once; the file lives on through the descriptor.
        EXPECT_NE(::access(name.c_str(), F_OK), 0);
        const std::string open = OpenUnnamedFile(name);
        ASSERT_FALSE(open.empty());
        struct stat st;
        ASSERT_EQ(::stat(open.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::vector<char> data = ReadFile(open);
        // The trailer is three 64-bit integers, 24 bytes: the pixel size of 20 (five floats), the
        // width and the height. Asserted, because the reads below do not check their range.
        ASSERT_EQ(data.size(), c.trailer + 24);
        EXPECT_EQ(Int64At(data, c.trailer), 20);
        EXPECT_EQ(Int64At(data, c.trailer + 8), c.w);
        EXPECT_EQ(Int64At(data, c.trailer + 16), c.h);
    }
    EXPECT_TRUE(platform->deleted.empty());
    EXPECT_TRUE(DirEmpty());
}

TEST_F(DiskImageTest, AKilledProcessLeavesNoFile)
{
    // The child uses this pipe to report that its image exists; killing it earlier would prove
    // nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child never returns into the test runner.
        ::close(ready[0]);
        try
        {
            FileRGBFTImage im(64, 64, 64);
            im.SetRGBValue(3, 3, 0.5f, 0.5f, 0.5f);
            // Sent only after a pixel was set, so the kill hits a live image with a change still
            // in its cache.
            const char c = 'r';
            (void)::write(ready[1], &c, 1);
            for (;;)
                ::pause();
        }
        catch (...)
        {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child writes or ends. The parent has closed its own write end, so a child
    // that failed gives end of file, and started becomes false instead of the test hanging.
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before started is asserted, so a failed start leaves no zombie behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started);
    // SIGKILL cannot be caught, so no destructor ran in the child. An empty folder therefore means
    // the name was already gone while the image was alive.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(DirEmpty());
}

TEST_F(DiskImageTest, ReadsAndWritesMoveOneCachedBlock)
{
    FileRGBFTImage im(4, 2, 4);
    const FileBackedPixelContainer& store = im.GetContainer();
    float r, g, b, f, t, a;
    // Pixel (1, 1) has index 1 x 4 + 1 = 5, which lies in block 1. It is the first block loaded,
    // so creation itself counts no reads.
    im.GetRGBAValue(1, 1, r, g, b, a); // never written: zeros, alpha 1
    EXPECT_EQ(r + g + b, 0.0f);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(store.GetBlockReads(), 1u);

    im.SetRGBFTValue(0, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f); // pixel 0, block 0
    im.GetRGBFTValue(0, 0, r, g, b, f, t);
    EXPECT_EQ(t, 0.5f);
    // Block 1 was unchanged when block 0 replaced it, hence a second read but no write. The getter
    // that follows the setter finds block 0 in the cache and adds nothing.
    EXPECT_EQ(store.GetBlockReads(), 2u);
    EXPECT_EQ(store.GetBlockWrites(), 0u);

    im.GetRGBFTValue(0, 1, r, g, b, f, t); // pixel 4, block 1: block 0 goes back first
    EXPECT_EQ(store.GetBlockWrites(), 1u);
    EXPECT_EQ(store.GetBlockReads(), 3u);
    im.GetRGBFTValue(0, 0, r, g, b, f, t); // reloaded from the file
    EXPECT_EQ(r, 0.1f);
    EXPECT_EQ(f, 0.4f);
    EXPECT_EQ(store.GetBlockWrites(), 1u); // a clean block is not written

    im.SetRGBValue(3, 1, 255u, 0u, 0u); // integers scale by 1/255
    im.GetRGBFTValue(3, 1, r, g, b, f, t);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(g + b + f + t, 0.0f);

    // Keeps a copy of the exception so that its code and text can be checked outside the handler.
    // If nothing is thrown, the "none" exception makes those checks fail.
    const Exception e = [&]
    {
        try
        {
            (void)im.IsOpaque();
        }
        catch (const Exception& ex)
        {
            return ex;
        }
        return Exception("none", "none", 0, 0, "none");
    }();
    EXPECT_EQ(e.error_code(), qel_base::Uncategorized);
    EXPECT_STREQ(e.what(), "Internal error: IsOpaque() not supported in FileRGBFTImage");
    im.GetRGBFTValue(3, 1, r, g, b, f, t); // still usable
    EXPECT_EQ(r, 1.0f);
}

TEST_F(DiskImageTest, PatternLargerThanTheCacheRoundTrips)
{
    const unsigned int w = 37, h = 23;
    // Gives each sample its own value: y x 10 + c stays below 1000, and the largest value, 36224,
    // is exact in a float.
    auto value = [](unsigned int x, unsigned int y, unsigned int c) { return float(x * 1000 + y * 10 + c); };
    std::string name;
    {
        // 851 pixels at 16 per block make 53 full blocks and one holding 3 pixels. Rows of 37 do
        // not line up with blocks, so blocks run across row ends.
        FileRGBFTImage im(w, h, 16);
        name = Bytes(im.GetContainer().GetFileName());
        for (unsigned int y = 0; y < h; ++y)
            for (unsigned int x = 0; x < w; ++x)
                im.SetRGBFTValue(x, y, value(x, y, 0), value(x, y, 1), value(x, y, 2), value(x, y, 3),
                                 value(x, y, 4));
        // Read back column by column, switching block at nearly every access.
        for (unsigned int x = 0; x < w; ++x)
            for (unsigned int y = 0; y < h; ++y)
            {
                float p[5];
                im.GetRGBFTValue(x, y, p[0], p[1], p[2], p[3], p[4]);
                for (unsigned int c = 0; c < 5; ++c)
                    ASSERT_EQ(p[c], value(x, y, c)) << x << "," << y;
            }
        // A change in the last block reaches the file with the next switch.
        im.SetRGBFTValue(w - 1, h - 1, -1.0f, -2.0f, -3.0f, -4.0f, -5.0f);
        float p[5];
        // Reading block 0 pushes the changed last block out of the cache; without this the file
        // would still hold the old samples.
        im.GetRGBFTValue(0, 0, p[0], p[1], p[2], p[3], p[4]);
        const std::vector<char> contents = ReadFile(OpenUnnamedFile(name));
        // Pixels lie row by row with no gaps: (22 x 37 + 36) x 20 = 17000.
        const std::size_t last = (std::size_t(h - 1) * w + (w - 1)) * 20;
        ASSERT_GE(contents.size(), last + 20);
        EXPECT_EQ(FloatAt(contents, last), -1.0f);
        EXPECT_EQ(FloatAt(contents, last + 16), -5.0f);
        // Pixel (7, 5) has index 5 x 37 + 7 = 192, and 8 bytes further on is its third float,
        // blue, here 7052.
        EXPECT_EQ(FloatAt(contents, 20 * (5 * w + 7) + 8), value(7, 5, 2));
    }
    EXPECT_TRUE(OpenUnnamedFile(name).empty()); // closed with the image
    EXPECT_TRUE(platform->deleted.empty());
    EXPECT_TRUE(DirEmpty());
}

TEST_F(DiskImageTest, FillVisitsEveryBlock)
{
    // 100 pixels at 7 per block give 15 blocks, the last with only 2 pixels, so the fill must also
    // handle a partly used block.
    FileRGBFTImage im(10, 10, 7);
    im.FillRGBAValue(0.25f, 0.5f, 0.75f, 0.5f);
    for (unsigned int y = 0; y < 10; ++y)
        for (unsigned int x = 0; x < 10; ++x)
        {
            float r, g, b, f, t;
            im.GetRGBFTValue(x, y, r, g, b, f, t);
            ASSERT_EQ(b, 0.75f);
            ASSERT_EQ(t, 0.5f);
        }
}

TEST_F(DiskImageTest, WithoutPlatformTheFileIsStillPrivateAndRemoved)
{
    // From here on no platform is installed, so the image has to find the folder and remove the
    // name without one.
    platform.reset();
    ASSERT_EQ(qel_base::PlatformBase::self, nullptr);
    std::string name;
    {
        FileRGBFTImage im(2, 2, 2);
        name = Bytes(im.GetContainer().GetFileName());
        EXPECT_EQ(name.rfind(dir + "/qelimage", 0), 0u) << name;
        EXPECT_NE(::access(name.c_str(), F_OK), 0);
        EXPECT_FALSE(OpenUnnamedFile(name).empty());
    }
    EXPECT_TRUE(OpenUnnamedFile(name).empty());
    EXPECT_TRUE(DirEmpty());
}

TEST_F(DiskImageTest, SizesAndBlockCountsAreChecked)
{
    // Returns the error code of a refused construction, or 0 when the image could be built.
    auto code = [](unsigned int w, unsigned int h, unsigned int ppb)
    {
        try
        {
            FileRGBFTImage im(w, h, ppb);
        }
        catch (const Exception& e)
        {
            return e.error_code();
        }
        return 0;
    };
    EXPECT_EQ(code(4, 4, 0), qel_base::InvalidParameter);
    EXPECT_EQ(code(0xFFFFFFFFu, 0xFFFFFFFFu, 1), qel_base::NumericalLimit); // more than 2^63 pixels
    // The pixel count, 2^63 - 2^31, still fits a signed 64-bit integer; multiplying by 20 bytes
    // does not.
    EXPECT_EQ(code(0xFFFFFFFFu, 0x80000000u, 1), qel_base::NumericalLimit); // byte size overflows
    EXPECT_EQ(code(0, 0, 1), 0);
    EXPECT_TRUE(DirEmpty()); // nothing was left behind by the refusals
}

TEST_F(DiskImageTest, AFolderThatCannotHoldFilesIsReported)
{
    ::setenv("TMPDIR", (dir + "/missing").c_str(), 1);
    platform.reset();
    try
    {
        FileRGBFTImage im(2, 2, 2);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        EXPECT_STREQ(e.what(), "Cannot open backing file for intermediate image storage.");
    }
}

// Refuses every write beyond the first 8 bytes of any file while it lives.
class RefusedWrites
{
public:
    RefusedWrites()
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with an error the image can report.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tight = old;
        // Only the soft limit drops. The hard limit stays, so the destructor may raise the soft
        // one again without privileges. The limit holds for the whole process, so these objects
        // should live briefly.
        tight.rlim_cur = 8;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    }
    ~RefusedWrites()
    {
        // The limit is lifted before the handler returns, so no write in between can meet the
        // default signal action.
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, oldHandler);
    }

private:
    struct rlimit old;
    void (*oldHandler)(int);
};

// Runs f and returns the code and text of its Exception, or 0 and an empty text if it finishes.
// Exceptions of other types pass through.
template <typename F> std::pair<int, std::string> Failure(F f)
{
    try
    {
        f();
    }
    catch (const Exception& e)
    {
        return {e.error_code(), e.what()};
    }
    return {0, ""};
}

TEST_F(DiskImageTest, ARefusedWriteFailsTheBlockSwitchAndKeepsTheChanges)
{
    FileRGBFTImage im(8, 8, 8); // one row per block
    im.SetRGBValue(0, 0, 0.5f, 0.5f, 0.5f);

    std::pair<int, std::string> failure;
    {
        RefusedWrites refused;
        failure = Failure(
            [&]
            {
                float r, g, b;
                // Pixel 8 is in block 1, so changed block 0 must be written first. Its 160 bytes
                // exceed the limit, and the switch fails.
                im.GetRGBValue(0, 1, r, g, b);
            });
    }
    EXPECT_EQ(failure.first, qel_base::CannotAccessFileData);
    EXPECT_EQ(failure.second, "Intermediate image storage backing file write failed.");
    // The change is still pending and reaches the file on the next switch.
    float r, g, b;
    // Block 0 is still the cached one, so this read needs no file access.
    im.GetRGBValue(0, 0, r, g, b);
    EXPECT_EQ(r, 0.5f);
    im.GetRGBValue(0, 1, r, g, b);
    im.GetRGBValue(0, 0, r, g, b);
    EXPECT_EQ(r, 0.5f);
    // Only the write that succeeded is counted, and going back to block 0 dropped an unchanged
    // block 1.
    EXPECT_EQ(im.GetContainer().GetBlockWrites(), 1u);
}

TEST_F(DiskImageTest, RefusedWritesAtCreationAndDestructionLeaveNothingBehind)
{
    std::pair<int, std::string> failure;
    {
        RefusedWrites refused;
        failure = Failure([] { FileRGBFTImage im(4, 4, 4); });
    }
    EXPECT_EQ(failure.first, qel_base::CannotAccessFileData);
    EXPECT_EQ(failure.second, "Intermediate image storage backing file write failed at creation.");
    EXPECT_TRUE(DirEmpty());

    // A write-back that fails in the destructor does not escape it.
    auto im = std::make_unique<FileRGBFTImage>(4, 4, 4);
    im->SetGrayValue(1, 1, 0.5f);
    {
        RefusedWrites refused;
        // A destructor is noexcept unless declared otherwise, so an escaping exception would
        // normally end the whole test program.
        EXPECT_NO_THROW(im.reset());
    }
    EXPECT_TRUE(platform->deleted.empty());
    EXPECT_TRUE(DirEmpty());
}

} // namespace
