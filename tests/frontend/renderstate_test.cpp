/*
 * Tests how a front end saves finished blocks of a render in a state file and replays them when
 * the render is continued. Test cases build the file's bytes by hand or through a view's open
 * state stream, then call NewBackup or ContinueBackup. They check what reaches the image handler,
 * which blocks count as finished, and where the reopened stream stands. The fixture gives each
 * test its own context, platform object and temporary folder. Output parameters start from
 * impossible values, so a call that leaves them alone is noticed.
 */
#include "frontend/renderfrontend.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "frontend/imagemessagehandler.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_base::UCS2;
using qel_base::UCS2String;
using qel_frontend::RenderFrontendBase;
using qel_frontend::ViewData;
using Id = RenderFrontendBase::Id;

// The two message kinds differ in how they place their pixels: a pixel set lists single positions,
// a pixel block set names a rectangle and sends values for the whole of it.
constexpr QELMSType kPixelSet = FourCC("PxSe");
constexpr QELMSType kPixelBlockSet = FourCC("PxBS");

// The fixture's render: a 16 x 8 image in blocks of 4 pixels, numbered row
// by row: blocks 0 to 3 on top, 4 to 7 below.
constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr int kBlockSide = 4;

struct Rect
{
    // All four edges are inclusive, so a width is right - left + 1.
    int left, top, right, bottom;
};

// With 16 / 4 = 4 blocks per row, block 5 has column 5 % 4 = 1 and row 5 / 4 = 1, which gives left
// 4, top 4, right 7, bottom 7.
Rect BlockRect(int block)
{
    // Negative numbers borrow the rectangle of block 0, so a record for block -4 still has a valid
    // area and differs from a good one by its number alone.
    const int b = block < 0 ? 0 : block;
    const int left = b % (kWidth / kBlockSide) * kBlockSide;
    const int top = b / (kWidth / kBlockSide) * kBlockSide;
    return {left, top, left + kBlockSide - 1, top + kBlockSide - 1};
}

UCS2String Wide(const std::string& utf8)
{
    return qel_base::UTF8toUCS2Lenient(utf8);
}

// Builds the 512 bytes in front of the first record: 26 of text, 2 zero bytes, 4 of version and
// 480 zero bytes. Tests that check a stream position of 512 rely on this sum.
std::string Header(const char* version = "0001")
{
    std::string h("QelTrace Render State File");
    h.append(2, '\0');
    // Exactly four characters are copied, so a version passed in must have at least four.
    h.append(version, 4);
    h.append(480, '\0');
    return h;
}

// A front end whose image handler only records what reaches it.
class ReplayFrontend : public RenderFrontendBase
{
public:
    struct Seen
    {
        // Holds the plain number of the view id, which is 7 for the replays in these tests.
        std::int32_t view;
        QELMSType ident;
        int block; // -1 without "PiId"
    };

    explicit ReplayFrontend(QELMSContext ctx) : RenderFrontendBase(ctx) {}

    std::vector<Seen> seen;
    // The handler fails, as for a damaged pixel message, on this block.
    int failOnBlock = INT_MIN;

    // Reduces the recorded messages to their block numbers, in order of arrival and with repeats
    // kept.
    std::vector<int> Blocks() const
    {
        std::vector<int> b;
        for (const Seen& s : seen)
            b.push_back(s.block);
        return b;
    }

    qel_frontend::ConsolePtr GetConsole(Id) override { return nullptr; }
    qel_frontend::ImagePtr GetImage(Id) override { return nullptr; }
    qel_frontend::DisplayPtr GetDisplay(Id) override { return nullptr; }

protected:
    void HandleParserMessage(Id, QELMSType, QELMS_Object&) override {}
    void HandleFileMessage(Id, QELMSType, QELMS_Object&, QELMS_Object&) override {}
    void HandleRenderMessage(Id, QELMSType, QELMS_Object&) override {}
    // The message is recorded before the failure is raised, so a block that fails still appears in
    // Blocks(). The default of failOnBlock matches neither a preview (-1) nor a block number used
    // in these tests.
    void HandleImageMessage(Id viewId, QELMSType ident, QELMS_Object& msg) override
    {
        const int block = msg.Exist(FourCC("PiId")) ? msg.GetInt(FourCC("PiId")) : -1;
        seen.push_back({viewId.GetIdentifier(), ident, block});
        if (block == failOnBlock)
            throw qel_base::Exception("DrawPixelSet", __FILE__, __LINE__, qel_base::InvalidDataSize,
                                      "Number of pixel colors and pixel positions does not match!");
    }
    void OutputFatalError(const std::string&, int) override {}
};

class RenderStateTest : public ::testing::Test
{
protected:
    // The context has to be open before the front end is built from it. The output name image.png
    // makes image.qel-state the state file, which is the name WriteState and StateFile use.
    void SetUp() override
    {
        ASSERT_EQ(QELMS_OpenContext(&context), 0);
        frontend = std::make_unique<ReplayFrontend>(context);
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
        temp = std::make_unique<qel_test::TempDir>("qelstate");
        // The trailing slash marks the path as a folder, to which the state file's name is added.
        folder = qel_base::Path(Wide(temp->path() + "/"));
        opts.SetUCS2String(FourCC("OFNa"), Wide(temp->At("image.png")));
        opts.SetInt(FourCC("Widt"), kWidth);
        opts.SetInt(FourCC("Heig"), kHeight);
        opts.SetInt(FourCC("RBSi"), kBlockSide);
    }

    // Takes things down in the order of their use: the stream closes while the platform still
    // exists, the front end goes before its context, and the folder goes last, when no file in it
    // is held open by the view.
    void TearDown() override
    {
        view.stateStream.reset();
        frontend.reset();
        QELMS_CloseContext(context);
        platform.reset();
        // Done here as well as in the test that installs hooks, because a failed ASSERT leaves a
        // test body early and the hooks would then stay for the next test.
        qel_base::ResetSessionHooks();
        temp.reset();
    }

    // A pixel message as the back end sends it for the pixels of rect; a
    // pixel set holds every pixel of it. Without a block number it is a
    // preview.
    static QELMS_Message Message(std::optional<int> block, QELMSType ident, const Rect& r)
    {
        QELMS_Message msg(FourCC("VImg"), FourCC("VImg"), ident);
        // Matches the view id that Continue() passes on.
        msg.SetInt(FourCC("ViId"), 7);
        msg.SetInt(FourCC("PiSi"), 1);
        if (block)
            msg.SetInt(FourCC("PiId"), *block);
        // The edges are inclusive, hence the + 1: a full block is (7 - 4 + 1) * 4 = 16 pixels and
        // carries 5 * 16 = 80 floats.
        const std::size_t pixels = std::size_t(r.right - r.left + 1) * std::size_t(r.bottom - r.top + 1);
        if (ident == kPixelBlockSet)
        {
            msg.SetInt(FourCC("Left"), r.left);
            msg.SetInt(FourCC("Top "), r.top);
            msg.SetInt(FourCC("Righ"), r.right);
            msg.SetInt(FourCC("Bott"), r.bottom);
            msg.SetFloatVector(FourCC("PBlo"), std::vector<QELMSFloat>(5 * pixels, 0.25f));
        }
        else
        {
            // Positions are a flat list of x, y pairs, row by row, so a 4 x 4 block gives 32
            // integers.
            std::vector<QELMSInt> positions;
            for (int y = r.top; y <= r.bottom; ++y)
                for (int x = r.left; x <= r.right; ++x)
                    positions.insert(positions.end(), {x, y});
            msg.SetIntVector(FourCC("PPos"), positions);
            msg.SetFloatVector(FourCC("PCol"), std::vector<QELMSFloat>(5 * pixels, 0.25f));
        }
        return msg;
    }

    // Uses the block's own rectangle in the fixture's layout. A preview, which has no number, gets
    // the rectangle of block 0.
    static QELMS_Message Message(std::optional<int> block, QELMSType ident = kPixelBlockSet)
    {
        return Message(block, ident, BlockRect(block.value_or(0)));
    }

    // One record exactly as the image handler appends it.
    std::string Bytes(QELMS_Message msg)
    {
        qel_base::OStream out(22);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(out.open(Wide(temp->At("scratch"))));
        QELMS_Object::OutputStreamT<qel_base::OStream> sink(out);
        msg.Write(sink);
        // Closing writes out what the stream still buffers; reading the file before that could
        // give a shortened record.
        out.close();
        return temp->Read("scratch");
    }

    std::string Record(std::optional<int> block, QELMSType ident = kPixelBlockSet)
    {
        return Bytes(Message(block, ident));
    }

    // A final block message for each id.
    std::string Records(const std::vector<int>& blocks)
    {
        std::string all;
        for (int b : blocks)
            all += Record(b);
        return all;
    }

    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the old
    // file.
    void WriteState(const std::string& bytes) { ASSERT_TRUE(temp->Write("image.qel-state", bytes)); }
    // Gives "<missing>" when there is no such file, which tests compare against to show that
    // nothing was created.
    std::string StateFile() const { return temp->Read("image.qel-state"); }

    // Results arrive in the members: serial and skip tell which blocks are finished, and
    // view.stateStream is the reopened file, if there is one.
    void Continue() { frontend->ContinueBackup(opts, view, Id(nullptr, 7), serial, skip, folder); }

    // Appends a record through the view's open state stream, as the image
    // handler does, and closes the stream.
    void AppendThroughView(int block)
    {
        ASSERT_TRUE(view.stateStream);
        QELMS_Message msg = Message(block);
        QELMS_Object::OutputStreamT<qel_base::OStream> sink(*view.stateStream);
        msg.Write(sink);
        view.stateStream->flush();
        // Destroying the stream closes the file, so the test can compare its bytes and a later
        // Continue() starts without an open stream.
        view.stateStream.reset();
    }

    QELMSContext context = nullptr;
    std::unique_ptr<ReplayFrontend> frontend;
    std::unique_ptr<qel_base::PlatformBase> platform;
    std::unique_ptr<qel_test::TempDir> temp;
    qel_base::Path folder;
    QELMS_Object opts{FourCC("Opts")};
    ViewData view;
    // -99 is no possible result, so a check for 0 proves that the call has set the value. The same
    // holds for the entry in skip, which has to be gone when a test expects an empty list.
    int serial = -99;
    std::vector<int> skip{-99};
};

// Compares code and full text, so a changed word in a message fails the test. In these tests -8
// goes with files that cannot be created, opened or appended to, and -17 with contents that cannot
// be read or written or are rejected. An exception of another type is not caught here.
void ExpectFailure(const std::function<void()>& op, int code, const std::string& text)
{
    try
    {
        op();
        ADD_FAILURE() << "no exception, expected: " << text;
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), code);
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST_F(RenderStateTest, StateFileIsNamedAfterTheOutputFile)
{
    struct Case
    {
        const char16_t* output; // null: no "OFNa"
        const char16_t* input;  // null: no "IFNa"
        const char16_t* expected;
    };
    // The output name comes first, then the input name, then "object". An output that is empty or
    // ends in a slash has no file name and falls through to the input. Folders in either name are
    // dropped, and just the last extension is replaced: archive.tar.png becomes
    // archive.tar.qel-state.
    const Case cases[] = {
        {u"elsewhere/render.png", u"scene.qel", u"render.qel-state"},
        {u"archive.tar.png", nullptr, u"archive.tar.qel-state"},
        {u"plain", nullptr, u"plain.qel-state"},
        {nullptr, u"scenes/scene.qel", u"scene.qel-state"},
        {u"", u"scene.qel", u"scene.qel-state"},
        {u"only/a/folder/", u"x.qel", u"x.qel-state"},
        {nullptr, nullptr, u"object.qel-state"},
    };
    const qel_base::Path out(u"/some/folder/");
    for (const Case& c : cases)
    {
        QELMS_Object o(FourCC("Opts"));
        if (c.output != nullptr)
            o.SetUCS2String(FourCC("OFNa"), UCS2String(c.output));
        if (c.input != nullptr)
            o.SetUCS2String(FourCC("IFNa"), UCS2String(c.input));
        ViewData vd;
        frontend->MakeBackupPath(o, vd, out);
        EXPECT_EQ(vd.stateFilePath(), u"/some/folder/" + UCS2String(c.expected))
            << qel_base::UCS2toUTF8(c.expected);
    }
}

TEST_F(RenderStateTest, NewBackupWritesTheHeaderAndKeepsAnOlderImage)
{
    // Non-ASCII names reach the file system as UTF-8.
    const std::string image = "bild-\xC3\xA9\xE4\xB8\xAD.png";
    ASSERT_TRUE(temp->Write(image, "old image"));
    ASSERT_TRUE(
        temp->Write("bild-\xC3\xA9\xE4\xB8\xAD.qel-state", "stale state that is longer than nothing"));
    opts.SetUCS2String(FourCC("OFNa"), Wide(temp->At(image)));

    frontend->NewBackup(opts, view, folder);

    // Read while the view's stream is still open, so the header has to be in the file already and
    // not in a buffer. The exact comparison also shows that nothing of the stale state is left.
    EXPECT_EQ(temp->Read("bild-\xC3\xA9\xE4\xB8\xAD.qel-state"), Header());
    // The older image stays until a new one is renamed over it, so a
    // render that fails or is cancelled loses nothing.
    EXPECT_EQ(temp->Read(image), "old image");
    ASSERT_TRUE(view.stateStream);
    // The stream stands right behind the header, where the first record belongs.
    EXPECT_EQ(view.stateStream->tellg(), 512);

    // Without an older image nothing else happens.
    opts.SetUCS2String(FourCC("OFNa"), Wide(temp->At("image.png")));
    frontend->NewBackup(opts, view, folder);
    EXPECT_EQ(StateFile(), Header());
}

bool RefuseWrites(const UCS2*, unsigned int)
{
    return false;
}

// The hook refuses writes whatever the path is, and deleting counts as a write: vovRemove fails
// until the hooks are reset. After that the first removal succeeds and the second fails because
// the file is gone.
TEST_F(RenderStateTest, RefusedWritesCreateNothingAndDeleteNothing)
{
    ASSERT_TRUE(temp->Write("image.png", "old image"));
    qel_base::SessionHooks hooks{};
    hooks.allowFileWrite = RefuseWrites;
    qel_base::InstallSessionHooks(hooks);

    ExpectFailure([&] { frontend->NewBackup(opts, view, folder); }, -8,
                  "Permission denied to create render state output file.");
    EXPECT_FALSE(view.stateStream);
    EXPECT_EQ(StateFile(), "<missing>");
    EXPECT_EQ(temp->Read("image.png"), "old image");
    EXPECT_FALSE(vov::vovRemove(Wide(temp->At("image.png"))));

    // Continuing replays, but does not reopen the file for writing.
    WriteState(Header() + Records({0, 1}));
    ExpectFailure([&] { Continue(); }, -8, "Cannot append to state output file.");
    EXPECT_FALSE(view.stateStream);
    // Both records are readable, yet the count is 0 and not 2: without a stream to append to, the
    // continuation as a whole has failed.
    EXPECT_EQ(serial, 0);
    EXPECT_TRUE(skip.empty());

    qel_base::ResetSessionHooks();
    EXPECT_TRUE(vov::vovRemove(Wide(temp->At("image.png"))));
    EXPECT_FALSE(vov::vovRemove(Wide(temp->At("image.png"))));
}

class NoStreams : public qel_base::DefaultPlatformBase
{
public:
    qel_base::IStream* CreateIStream(unsigned int) override { return nullptr; }
    qel_base::OStream* CreateOStream(unsigned int) override { return nullptr; }
};

TEST_F(RenderStateTest, PlatformWithoutStreams)
{
    // The old platform goes first. Assignment alone would build the new object before destroying
    // the old one, so two would exist for a moment and the old one's destructor would run last.
    platform.reset();
    platform = std::make_unique<NoStreams>();
    ExpectFailure([&] { frontend->NewBackup(opts, view, folder); }, -8,
                  "Cannot create render state output file.");
    ExpectFailure([&] { Continue(); }, -8, "Cannot open state file from previous render.");
}

TEST_F(RenderStateTest, ContinueWithoutAFileStartsAFreshOne)
{
    Continue();
    EXPECT_EQ(serial, 0);
    EXPECT_TRUE(skip.empty());
    EXPECT_TRUE(frontend->seen.empty());
    EXPECT_EQ(StateFile(), Header());
    ASSERT_TRUE(view.stateStream);
    EXPECT_EQ(view.stateStream->tellg(), 512);

    // Without output to a file nothing is created.
    view.stateStream.reset();
    ASSERT_EQ(::remove(temp->At("image.qel-state").c_str()), 0);
    opts.SetBool(FourCC("OToF"), false);
    // Back to an impossible value, since the first call already left 0 here.
    serial = -99;
    Continue();
    EXPECT_EQ(serial, 0);
    EXPECT_FALSE(view.stateStream);
    EXPECT_EQ(StateFile(), "<missing>");
}

TEST_F(RenderStateTest, RecordsReplayAndNewOnesAreAppended)
{
    frontend->NewBackup(opts, view, folder);
    AppendThroughView(0);
    // Adds a preview between two blocks. It is replayed in its place but finishes no block, so
    // three messages arrive and serial becomes 2.
    WriteState(StateFile() + Record(std::nullopt, kPixelSet) + Record(1));

    Continue();
    ASSERT_EQ(frontend->seen.size(), 3u);
    EXPECT_EQ(frontend->Blocks(), (std::vector<int>{0, -1, 1}));
    EXPECT_EQ(frontend->seen[0].ident, kPixelBlockSet);
    EXPECT_EQ(frontend->seen[1].ident, kPixelSet);
    EXPECT_EQ(frontend->seen[0].view, 7);
    EXPECT_EQ(serial, 2);
    EXPECT_TRUE(skip.empty());

    const std::string before = StateFile();
    AppendThroughView(2);
    // The new record directly follows the old ones, which stay byte for byte as they were.
    EXPECT_EQ(StateFile(), before + Record(2));

    frontend->seen.clear();
    Continue();
    EXPECT_EQ(frontend->Blocks(), (std::vector<int>{0, -1, 1, 2}));
    EXPECT_EQ(serial, 3);
}

// serial is the lowest block number not yet finished, and skip lists the finished ones above it,
// sorted and without repeats. For {3, 1, 3, 1} block 0 is lacking, so serial stays 0 and skip is
// {1, 3}; for {2, 2, 0} serial is 1 and skip is {2}.
TEST_F(RenderStateTest, EachBlockCountsOnce)
{
    struct Case
    {
        std::vector<int> recorded;
        int serial;
        std::vector<int> skip;
    };
    const Case cases[] = {
        {{0, 1, 2, 5, 6}, 3, {5, 6}},
        // All of 0 to 2 are finished, whatever the order.
        {{0, 2, 1}, 3, {}},
        // A repeated block neither advances the serial twice nor is listed twice.
        {{0, 0, 1}, 2, {}},
        {{0, 0, 0}, 1, {}},
        {{2, 2, 0}, 1, {2}},
        {{3, 1, 3, 1}, 0, {1, 3}},
        {{}, 0, {}},
        // A negative block number is no block: it is not even shown.
        {{-4, 0}, 1, {}},
    };
    opts.SetBool(FourCC("OToF"), false);
    for (const Case& c : cases)
    {
        WriteState(Header() + Records(c.recorded));
        frontend->seen.clear();
        Continue();
        // The image handler gets the records in file order, repeats included; just the negative
        // numbers are left out.
        std::vector<int> shown;
        for (int b : c.recorded)
            if (b >= 0)
                shown.push_back(b);
        EXPECT_EQ(frontend->Blocks(), shown);
        EXPECT_EQ(serial, c.serial) << ::testing::PrintToString(c.recorded);
        EXPECT_EQ(skip, c.skip) << ::testing::PrintToString(c.recorded);
    }
}

TEST_F(RenderStateTest, DamagedHeaderIsRejected)
{
    std::string padding = Header();
    // Index 27 is the second of the two zero bytes behind the 26 characters of text, so these
    // bytes are checked too and not merely the visible text.
    padding[27] = ' ';
    std::string text = Header();
    text[0] = 'q';
    struct Case
    {
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {padding + Record(0), "Render state file header appears to be invalid."},
        {text + Record(0), "Render state file header appears to be invalid."},
        {Header("0002") + Record(0), "Render state file was written by another version of QelTrace."},
        {Header().substr(0, 511), "Cannot read header from render state file."},
        {"", "Cannot read header from render state file."},
    };
    for (const Case& c : cases)
    {
        WriteState(c.bytes);
        ExpectFailure([&] { Continue(); }, -17, c.error);
        // A bad header stops everything before the first record, although some of these files have
        // a readable one behind it. The file itself stays unchanged.
        EXPECT_TRUE(frontend->seen.empty());
        EXPECT_FALSE(view.stateStream);
        EXPECT_EQ(serial, 0);
        EXPECT_EQ(StateFile(), c.bytes);
    }

    // The caller's fallback then starts a fresh file.
    frontend->NewBackup(opts, view, folder);
    EXPECT_EQ(StateFile(), Header());
}

// Puts the highest byte first: 880 is 0x370 and becomes 00 00 03 70. The braces build the string
// from four characters, so zero bytes are kept and do not end it.
std::string BigEndian(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST_F(RenderStateTest, UnreadableTailEndsTheReplayAndIsOverwritten)
{
    const std::string good = Header() + Records({0, 1});
    const std::string next = Record(2);
    // The start of a hand-made record. A size and a four-character tag follow, 20 bytes together
    // with the frame, so each case can damage one field and leave the others intact.
    const std::string frame = std::string("QELTRCMS") + BigEndian(880);
    struct Case
    {
        const char* what;
        std::string tail;
    };
    const Case cases[] = {
        {"truncated record", next.substr(0, next.size() / 2)},
        {"truncated frame", next.substr(0, 15)},
        {"size beyond the end", frame + BigEndian(0x7FFFFFF0u) + "RAWS" + std::string(64, 'x')},
        {"zero size", frame + BigEndian(0) + "RAWS" + std::string(64, 'x')},
        {"negative size", frame + BigEndian(0xFFFFFFF0u) + "RAWS" + std::string(64, 'x')},
        {"huge inflated size", frame + BigEndian(8) + "GZIP" + BigEndian(0x7FFFFFFFu) + std::string(8, 'x')},
        {"bad magic", std::string(40, 'z')},
        {"bad body", frame + BigEndian(8) + "RAWS" + std::string(8, '\xFF')},
    };
    for (const Case& c : cases)
    {
        WriteState(good + c.tail);
        frontend->seen.clear();
        Continue();
        // Unlike a bad header, a bad tail raises no error: the records before it count, and the
        // replay simply ends there.
        EXPECT_EQ(frontend->Blocks(), (std::vector<int>{0, 1})) << c.what;
        EXPECT_EQ(serial, 2) << c.what;
        ASSERT_TRUE(view.stateStream) << c.what;
        // The position is the end of the last good record and not the end of the file, so the next
        // append overwrites the tail.
        EXPECT_EQ(view.stateStream->tellg(), std::int64_t(good.size())) << c.what;
        AppendThroughView(2);
        // The new record starts where the last complete one ended.
        EXPECT_EQ(StateFile().substr(0, good.size() + next.size()), good + next) << c.what;
    }
}

TEST_F(RenderStateTest, HeaderOnlyFileIsReopenedAtItsEnd)
{
    WriteState(Header());
    Continue();
    EXPECT_EQ(serial, 0);
    EXPECT_TRUE(skip.empty());
    EXPECT_TRUE(frontend->seen.empty());
    ASSERT_TRUE(view.stateStream);
    EXPECT_EQ(view.stateStream->tellg(), 512);
    AppendThroughView(0);
    EXPECT_EQ(StateFile(), Header() + Record(0));
}

TEST_F(RenderStateTest, WithoutOutputToFileTheReplayOpensNothing)
{
    opts.SetBool(FourCC("OToF"), false);
    const std::string bytes = Header() + Records({0, 1, 3});
    WriteState(bytes);
    Continue();
    EXPECT_EQ(frontend->Blocks(), (std::vector<int>{0, 1, 3}));
    // Block 2 is lacking, so counting stops at 2 and block 3 goes to skip.
    EXPECT_EQ(serial, 2);
    EXPECT_EQ(skip, (std::vector<int>{3}));
    EXPECT_FALSE(view.stateStream);
    EXPECT_EQ(StateFile(), bytes);
}

TEST_F(RenderStateTest, BlockWhoseMessageFailsIsTracedAgain)
{
    const std::string good = Header() + Records({0, 1});
    WriteState(good + Records({2, 3}));
    frontend->failOnBlock = 2;
    Continue();
    // Block 2 is listed because the handler records it before it throws. Block 3 is not, since the
    // replay ends at the failure.
    EXPECT_EQ(frontend->Blocks(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(serial, 2);
    EXPECT_TRUE(skip.empty());
    ASSERT_TRUE(view.stateStream);
    // The stream stands at the start of block 2's record, so the block is recorded anew in the
    // same place.
    EXPECT_EQ(view.stateStream->tellg(), std::int64_t(good.size()));
}

TEST_F(RenderStateTest, RecordsOfAnotherLayoutAreRenderedAgain)
{
    // Every block of the fixture's layout was recorded; the continued
    // render has another layout. Only records whose rectangle is the block
    // of the same number there count (and are shown).
    struct Case
    {
        const char* what;
        std::function<void(QELMS_Object&)> change;
        int serial;
        std::vector<int> skip;
    };
    // With blocks of 8, even block 0 differs: it now ends at 7, 7 and the record ends at 3, 3. At
    // width 12 a row has 12 / 4 = 3 blocks, so 0 to 2 match, but block 3 moves to the second row.
    // Step 3 visits 0, 3, 6, 1, 4, 7, 2, 5, where numbers 0 and 4 meet their own blocks.
    const Case cases[] = {
        {"same layout", [](QELMS_Object&) {}, 8, {}},
        {"larger blocks", [](QELMS_Object& o) { o.SetInt(FourCC("RBSi"), 8); }, 0, {}},
        {"blocks beyond the area", [](QELMS_Object& o) { o.SetInt(FourCC("RBSi"), 64); }, 0, {}},
        // Three blocks of the top row keep their rectangles.
        {"narrower image", [](QELMS_Object& o) { o.SetInt(FourCC("Widt"), 12); }, 3, {}},
        {"render area moved", [](QELMS_Object& o) { o.SetFloat(FourCC("Left"), 5.0f); }, 0, {}},
        {"invalid render area", [](QELMS_Object& o) { o.SetFloat(FourCC("Left"), 50.0f); }, 0, {}},
        // Column by column: 0 and 7 are where they were.
        {"column order", [](QELMS_Object& o) { o.SetInt(FourCC("RPat"), 1); }, 1, {7}},
        // Step 3 over 8 blocks: numbers 0 and 4 land on blocks 0 and 4.
        {"block step", [](QELMS_Object& o) { o.SetInt(FourCC("RBSt"), 3); }, 1, {4}},
    };
    opts.SetBool(FourCC("OToF"), false);
    const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    WriteState(Header() + Records(all));
    for (const Case& c : cases)
    {
        // The change is undone after each case, so that cases do not add up.
        QELMS_Object saved = opts;
        c.change(opts);
        frontend->seen.clear();
        Continue();
        EXPECT_EQ(serial, c.serial) << c.what;
        EXPECT_EQ(skip, c.skip) << c.what;
        // Records that do not count are not shown either: column order shows 1 + 1 = 2 of the 8.
        EXPECT_EQ(frontend->seen.size(), std::size_t(c.serial) + c.skip.size()) << c.what;
        opts = saved;
    }
}

TEST_F(RenderStateTest, PixelSetsCountOnlyWhereTheyCoverTheirBlock)
{
    // Block 1 is columns 4 to 7, rows 0 to 3.
    struct Case
    {
        const char* what;
        std::vector<QELMSInt> positions;
        int size;
        bool counts;
    };
    // gridOfTwo holds 4, 0 and 6, 0 and 4, 2 and 6, 2, whose squares of two fill all 16 pixels.
    // withoutEvenCorners is the other 12 pixels, and quarter is the 4 pixels at the block's top
    // left.
    std::vector<QELMSInt> whole, gridOfTwo, withoutEvenCorners, quarter;
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
        {
            whole.insert(whole.end(), {x, y});
            if (x % 2 == 0 && y % 2 == 0)
                gridOfTwo.insert(gridOfTwo.end(), {x, y});
            else
                withoutEvenCorners.insert(withoutEvenCorners.end(), {x, y});
            if (x < 6 && y < 2)
                quarter.insert(quarter.end(), {x, y});
        }
    std::vector<QELMSInt> spilling = whole;
    // Column 8 already belongs to block 2, so the set covers block 1 but reaches beyond it.
    spilling.insert(spilling.end(), {8, 0});
    const Case cases[] = {
        {"every pixel", whole, 1, true},
        {"squares of two", gridOfTwo, 2, true},
        {"a last pass that leaves out the even corners", withoutEvenCorners, 1, true},
        {"a quarter", quarter, 1, false},
        {"a pixel of the next block", spilling, 1, false},
        {"no pixels", {}, 1, false},
        {"size 0", whole, 0, false},
    };
    opts.SetBool(FourCC("OToF"), false);
    for (const Case& c : cases)
    {
        QELMS_Message msg(FourCC("VImg"), FourCC("VImg"), kPixelSet);
        msg.SetInt(FourCC("ViId"), 7);
        msg.SetInt(FourCC("PiSi"), c.size);
        msg.SetInt(FourCC("PiId"), 1);
        msg.SetIntVector(FourCC("PPos"), c.positions);
        // Two integers make one pixel and each pixel has five values: 32 integers give 16 pixels
        // and 80 floats.
        msg.SetFloatVector(FourCC("PCol"), std::vector<QELMSFloat>(c.positions.size() / 2 * 5, 0.5f));
        // Block 0 is recorded first so that serial can show the result: 2 if the set finishes
        // block 1, otherwise 1.
        WriteState(Header() + Record(0) + Bytes(msg));
        Continue();
        EXPECT_EQ(serial, c.counts ? 2 : 1) << c.what;
    }
}

TEST_F(RenderStateTest, NonRegularStateFileIsRefusedUnopened)
{
    // A FIFO would block every open; a folder cannot be written.
    const std::string state = temp->At("image.qel-state");
    const std::string text = "Render state file '" + state + "' is not a regular file.";
    for (const bool fifo : {true, false})
    {
        ASSERT_EQ(fifo ? ::mkfifo(state.c_str(), 0600) : ::mkdir(state.c_str(), 0700), 0);
        ExpectFailure([&] { frontend->NewBackup(opts, view, folder); }, -8, text);
        ExpectFailure([&] { Continue(); }, -8, text);
        ExpectFailure([&] { frontend->HasBackup(opts, view, folder); }, -8, text);
        EXPECT_FALSE(view.stateStream);
        // remove() deletes a FIFO as well as an empty folder, which frees the name for the next
        // round.
        ASSERT_EQ(::remove(state.c_str()), 0);
    }
    EXPECT_FALSE(frontend->HasBackup(opts, view, folder));
    WriteState(Header());
    // A header without records is enough to count as a backup.
    EXPECT_TRUE(frontend->HasBackup(opts, view, folder));
}

// Output streams that write to /dev/full whatever their name, as on a full
// disk.
class FullDiskStream : public qel_base::OStream
{
public:
    explicit FullDiskStream(unsigned int type) : qel_base::OStream(type) {}
    // Opening /dev/full succeeds and writing to it fails for lack of space. The requested name is
    // put back after the base class has opened the device, so that the stream still carries the
    // name of the state file.
    bool open(const UCS2String& name, unsigned int) override
    {
        const bool ok = qel_base::OStream::open(u"/dev/full", qel_base::IOBase::none);
        m_Name = name;
        return ok;
    }
};

class FullDisk : public qel_base::DefaultPlatformBase
{
public:
    qel_base::OStream* CreateOStream(unsigned int type) override { return new FullDiskStream(type); }
};

TEST_F(RenderStateTest, FailuresNameTheFileAndTheCause)
{
    // 250 characters: the state file's name has 256, beyond the file
    // system's limit, where the image's own name is not.
    const std::string longName = std::string(246, 'n') + ".png";
    opts.SetUCS2String(FourCC("OFNa"), Wide(temp->At(longName)));
    ExpectFailure([&] { frontend->NewBackup(opts, view, folder); }, -8,
                  "Cannot create render state output file '" + temp->At(std::string(246, 'n')) +
                      ".qel-state': File name too long");

    opts.SetUCS2String(FourCC("OFNa"), Wide(temp->At("image.png")));
    // A missing folder is not created on the way; the cause given by the system is passed on in
    // the text.
    ExpectFailure([&] { frontend->NewBackup(opts, view, qel_base::Path(Wide(temp->At("missing/")))); }, -8,
                  "Cannot create render state output file '" + temp->At("missing/image.qel-state") +
                      "': No such file or directory");

    platform.reset();
    platform = std::make_unique<FullDisk>();
    const std::string state = temp->At("image.qel-state");
    ExpectFailure([&] { frontend->NewBackup(opts, view, folder); }, -17,
                  "Cannot write header to render state output file '" + state + "': No space left on device");

    // A record that does not reach the disk while the view renders: records
    // are buffered, and the failure shows when they are written out.
    view.stateStream.reset(new FullDiskStream(22));
    ASSERT_TRUE(view.stateStream->open(Wide(state)));
    view.stateFilePath = qel_base::Path(Wide(state));
    qel_frontend::SceneData scene;
    qel_frontend::ImageMessageHandler handler;
    QELMS_Message msg = Message(0);
    // The real image handler takes the record without an error, as the bytes are still in the
    // buffer and the stream is still there afterwards.
    handler.HandleMessage(scene, view, kPixelBlockSet, msg);
    ASSERT_TRUE(view.stateStream);
    ExpectFailure([&] { qel_frontend::FlushStateFile(view); }, -17,
                  "Cannot write to render state file '" + state + "': No space left on device");
    // A failed flush also drops the stream, so the view has no state file left to append to.
    EXPECT_FALSE(view.stateStream);
}

} // namespace
