// A whole render through the front end: the real back end on its own thread,
// the front end on the test thread's message context, a scene file parsed,
// a view rendered, and every block in the display, the image and the
// render-state file; then a continued render that takes every block from
// that file, and one that continues an interrupted render.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/qeltrace.h"
#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "frontend/console.h"
#include "frontend/display.h"
#include "frontend/filemessagehandler.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/parsermessagehandler.h"
#include "frontend/renderfrontend.h"
#include "frontend/rendermessagehandler.h"
#include "testsupport/tempdir.h"
#include "testsupport/testconsole.h"

namespace
{

using qel_base::FourCC;
using qel_test::TestConsole;
using namespace qel_base::Protocol;

class CountingDisplay : public qel_frontend::Display
{
public:
    CountingDisplay(unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd)
        : Display(w, h, g, gd), drawn(std::size_t(w) * h, 0)
    {
    }
    void Initialise() override {}
    void DrawPixel(unsigned int x, unsigned int y, const RGBA8&) override
    {
        if (x < GetWidth() && y < GetHeight())
            drawn[std::size_t(y) * GetWidth() + x]++;
        else
            ++outside;
    }
    std::vector<int> drawn;
    int outside = 0;
};

// Every block message that reaches a view, kept for the checks.
std::vector<QELMS_Object> gBlocks;

class RecordingImageHandler : public qel_frontend::ImageMessageHandler
{
protected:
    void DrawPixelBlockSet(const qel_frontend::SceneData& sd, qel_frontend::ViewData& vd, QELMS_Object& obj,
                           bool final) override
    {
        gBlocks.push_back(obj);
        ImageMessageHandler::DrawPixelBlockSet(sd, vd, obj, final);
    }
};

constexpr unsigned int kWidth = 37;
constexpr unsigned int kHeight = 23;
// The render block size of the options, and the blocks of the image.
constexpr unsigned int kBlockSize = 8;
constexpr std::size_t kBlocks =
    std::size_t((kWidth + kBlockSize - 1) / kBlockSize) * ((kHeight + kBlockSize - 1) / kBlockSize);

// An output image whose pixels all start at -1, so that every pixel the
// render stores can be told apart.
class TestImageProcessing
{
public:
    TestImageProcessing() : image(qel_base::Image::Create(kWidth, kHeight, qel_base::Image::RGBFTFloat))
    {
        image->FillRGBFTValue(-1.0f, -1.0f, -1.0f, -1.0f, -1.0f);
    }
    qel_frontend::ImagePtr& GetImage() { return image; }

private:
    qel_frontend::ImagePtr image;
};

typedef qel_frontend::RenderFrontend<qel_frontend::ParserMessageHandler, qel_frontend::FileMessageHandler,
                                     qel_frontend::RenderMessageHandler, RecordingImageHandler,
                                     TestImageProcessing>
    Frontend;
typedef qel_frontend::RenderFrontendBase::Id Id;

std::atomic<int> gBackendExits{0};

long FileSize(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// One record of a render-state file: its bytes and its block number.
struct StateRecord
{
    std::string bytes;
    int block;
};

// The records that follow the 512-byte header of the render-state file at
// path; false when the file ends in anything but whole records.
bool ReadStateRecords(const std::string& path, std::vector<StateRecord>& records)
{
    records.clear();
    const long size = FileSize(path);
    qel_base::IStream in(22);
    if (size < 512 || !in.open(qel_base::UTF8toUCS2Lenient(path)) || in.seekg(512).fail())
        return false;
    QELMS_Object::InputStreamT<qel_base::IStream> source(in);
    while (in.tellg() < size)
    {
        const std::int64_t start = in.tellg();
        QELMS_Message msg;
        try
        {
            msg.Read(source);
        }
        catch (const qel_base::Exception&)
        {
            return false;
        }
        const std::int64_t end = in.tellg();
        StateRecord record{std::string(std::size_t(end - start), '\0'), -1};
        if (in.seekg(start).read(record.bytes.data(), record.bytes.size()).fail())
            return false;
        if (msg.Exist(FourCC("PiId")))
            record.block = msg.GetInt(FourCC("PiId"));
        records.push_back(record);
    }
    return true;
}

class FrontendRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.Write("scene.qel", "#version 3.7;\nbackground { rgb <0.2, 0.4, 0.6> }\n"));
        ASSERT_NE(qeltrace_init([] { gBackendExits.fetch_add(1); }, &backend), nullptr);
        ASSERT_EQ(QELMS_OpenContext(&context), 0);
        fe.reset(new Frontend(context));
    }

    void TearDown() override
    {
        if (fe && fe->IsConnected(backend))
            fe->DisconnectFromBackend(backend);
        fe.reset();
        const int exits = gBackendExits.load();
        qeltrace_terminate();
        EXPECT_EQ(gBackendExits.load(), exits + 1);
        QELMS_CloseContext(context);
    }

    // Handles the front end's messages until done() holds or thirty seconds
    // have passed.
    bool ProcessUntil(const std::function<bool()>& done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            QELMS_ProcessMessages(context, true, true);
        }
        return true;
    }

    QELMS_Object Options()
    {
        QELMS_Object opts(kObjectControl);
        opts.SetUCS2String(FourCC("IFNa"), qel_base::UTF8toUCS2Lenient(dir.At("scene.qel")));
        opts.SetUCS2String(FourCC("OPat"), qel_base::UTF8toUCS2Lenient(dir.path() + "/"));
        opts.SetUCS2String(FourCC("OFNa"), qel_base::UTF8toUCS2Lenient("image.png"));
        opts.SetInt(FourCC("Widt"), int(kWidth));
        opts.SetInt(FourCC("Heig"), int(kHeight));
        opts.SetInt(FourCC("RBSi"), int(kBlockSize));
        opts.SetInt(FourCC("MRTh"), 2);
        return opts;
    }

    // Connects to the back end and parses the scene; the scene's Id.
    Id ParsedScene(QELMS_Object& opts)
    {
        QELMS_Object connect(kObjectControl);
        QELMS_Object info;
        fe->ConnectToBackend(backend, connect, &info, std::make_shared<TestConsole>());
        const Id sid = fe->CreateScene(backend, opts,
                                       [this]
                                       {
                                           consoles.push_back(std::make_shared<TestConsole>());
                                           return consoles.back();
                                       });
        fe->StartParser(*fe->GetSceneData(sid), sid, opts);
        EXPECT_TRUE(ProcessUntil(
            [&]
            {
                const int state = fe->GetSceneData(sid)->state;
                return state == qel_frontend::kSceneReady || state == qel_frontend::kSceneFailed;
            }));
        EXPECT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady) << consoles[0]->All();
        return sid;
    }

    // Creates a view, renders it and waits for the render's end; returns the
    // view, finished or not.
    Id Render(Id sid, QELMS_Object& opts)
    {
        const Id vid =
            fe->CreateView(sid, opts, std::make_shared<TestImageProcessing>(),
                           [this](unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd)
                           {
                               displays.push_back(std::make_shared<CountingDisplay>(w, h, g, gd));
                               return displays.back();
                           });
        fe->StartRender(vid, opts);
        EXPECT_TRUE(ProcessUntil(
            [&]
            {
                const int state = fe->GetViewData(vid)->state;
                return state == qel_frontend::kViewRendered || state == qel_frontend::kViewFailed;
            }));
        return vid;
    }

    // The view is rendered, every pixel is on its display, and every pixel
    // of the image holds the colour of the one final block that covers it.
    void ExpectComplete(Id vid, const CountingDisplay& display)
    {
        EXPECT_EQ(fe->GetViewData(vid)->state, qel_frontend::kViewRendered);
        EXPECT_EQ(display.outside, 0);
        for (std::size_t i = 0; i < display.drawn.size(); ++i)
            ASSERT_GE(display.drawn[i], 1) << "pixel " << i % kWidth << "," << i / kWidth;

        const qel_frontend::ImagePtr image = fe->GetImage(vid);
        ASSERT_TRUE(image);
        std::vector<int> covered(std::size_t(kWidth) * kHeight, 0);
        for (const QELMS_Object& m : gBlocks)
        {
            ASSERT_TRUE(m.Exist(FourCC("PiId")));
            const int left = m.GetInt(FourCC("Left")), top = m.GetInt(FourCC("Top "));
            const int right = m.GetInt(FourCC("Righ")), bottom = m.GetInt(FourCC("Bott"));
            const std::vector<QELMSFloat> colours = m.GetFloatVector(FourCC("PBlo"));
            std::size_t k = 0;
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x, k += 5)
                {
                    covered[std::size_t(y) * kWidth + std::size_t(x)]++;
                    float r, g, b, f, t;
                    image->GetRGBFTValue(unsigned(x), unsigned(y), r, g, b, f, t);
                    ASSERT_EQ(r, colours[k]) << x << "," << y;
                    ASSERT_EQ(g, colours[k + 1]) << x << "," << y;
                    ASSERT_EQ(b, colours[k + 2]) << x << "," << y;
                    ASSERT_EQ(t, colours[k + 4]) << x << "," << y;
                }
        }
        for (std::size_t i = 0; i < covered.size(); ++i)
            ASSERT_EQ(covered[i], 1) << "pixel " << i % kWidth << "," << i / kWidth;
    }

    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    QELMSAddress backend = QELMSInvalidAddress;
    QELMSContext context = nullptr;
    std::unique_ptr<Frontend> fe;
    std::vector<std::shared_ptr<TestConsole>> consoles;
    std::vector<std::shared_ptr<CountingDisplay>> displays;
};

TEST_F(FrontendRender, RendersAndContinuesThroughTheRealBackEnd)
{
    QELMS_Object connect(kObjectControl);
    QELMS_Object info;
    auto banner = std::make_shared<TestConsole>();
    fe->ConnectToBackend(backend, connect, &info, banner);
    banner->flush();
    EXPECT_EQ(banner->All().rfind("Vantor Raytracer Version ", 0), 0u);

    QELMS_Object opts = Options();
    const Id sid = fe->CreateScene(backend, opts,
                                   [this]
                                   {
                                       consoles.push_back(std::make_shared<TestConsole>());
                                       return consoles.back();
                                   });
    fe->StartParser(*fe->GetSceneData(sid), sid, opts);
    ASSERT_TRUE(ProcessUntil(
        [&]
        {
            const int state = fe->GetSceneData(sid)->state;
            return state == qel_frontend::kSceneReady || state == qel_frontend::kSceneFailed;
        }));
    ASSERT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady) << consoles[0]->All();

    gBlocks.clear();
    const Id first = Render(sid, opts);
    ExpectComplete(first, *displays[0]);
    // Every pixel was drawn once: the blocks did not overlap.
    for (int d : displays[0]->drawn)
        EXPECT_EQ(d, 1);
    consoles[0]->flush();
    EXPECT_EQ(consoles[0]->All().find("Fatal error"), std::string::npos) << consoles[0]->All();

    // The finished render keeps its render state until the image is safe.
    const std::string stateFile = dir.At("image.qel-state");
    const long stateSize = FileSize(stateFile);
    EXPECT_GT(stateSize, 512);
    fe->CloseView(first);

    // A continued render takes every block from the render-state file.
    gBlocks.clear();
    QELMS_Object again = Options();
    again.SetBool(FourCC("ConT"), true);
    const Id second = Render(sid, again);
    EXPECT_GT(again.GetInt(FourCC("PiId")), 0);
    ExpectComplete(second, *displays[1]);
    EXPECT_GE(FileSize(stateFile), stateSize);

    fe->RemoveRenderState(second);
    EXPECT_EQ(FileSize(stateFile), -1);

    fe->CloseView(second);
    fe->CloseScene(sid);
    EXPECT_EQ(fe->GetSceneData(sid), nullptr);
}

TEST_F(FrontendRender, InterruptedRenderContinuesWithOnlyTheMissingBlocks)
{
    QELMS_Object opts = Options();
    const Id sid = ParsedScene(opts);
    ASSERT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady);

    // The uninterrupted render gives the reference image and the records.
    gBlocks.clear();
    const Id whole = Render(sid, opts);
    ExpectComplete(whole, *displays[0]);
    const qel_frontend::ImagePtr reference = fe->GetImage(whole);
    const std::string stateFile = dir.At("image.qel-state");
    std::vector<StateRecord> records;
    ASSERT_TRUE(ReadStateRecords(stateFile, records));
    ASSERT_EQ(records.size(), kBlocks);
    fe->CloseView(whole);

    // The file an interrupted render leaves: the blocks its threads had
    // finished, in the order they arrived, and a record cut short.
    const std::set<int> finished{0, 1, 2, 5, 7};
    std::string state = dir.Read("image.qel-state").substr(0, 512);
    std::string cut;
    for (const StateRecord& r : records)
    {
        if (finished.count(r.block) != 0)
            state += r.bytes;
        else if (cut.empty())
            cut = r.bytes.substr(0, r.bytes.size() / 2);
    }
    ASSERT_TRUE(dir.Write("image.qel-state", state + cut));

    gBlocks.clear();
    QELMS_Object again = Options();
    again.SetBool(FourCC("ConT"), true);
    const Id continued = Render(sid, again);

    // The back end is asked for the blocks from 3 on, apart from 5 and 7.
    EXPECT_EQ(again.GetInt(FourCC("PiId")), 3);
    ASSERT_TRUE(again.Exist(FourCC("PSLi")));
    EXPECT_EQ(again.GetIntVector(FourCC("PSLi")), (std::vector<QELMSInt>{5, 7}));

    // The replayed blocks come first; the back end traced exactly the others.
    ExpectComplete(continued, *displays[1]);
    ASSERT_EQ(gBlocks.size(), kBlocks);
    std::set<int> replayed, traced;
    for (std::size_t i = 0; i < gBlocks.size(); ++i)
        (i < finished.size() ? replayed : traced).insert(gBlocks[i].GetInt(FourCC("PiId")));
    EXPECT_EQ(replayed, finished);
    EXPECT_EQ(traced.size(), kBlocks - finished.size());
    for (int block : traced)
        EXPECT_EQ(finished.count(block), 0u) << "block " << block << " traced again";

    // Pixel for pixel the image of the uninterrupted render.
    const qel_frontend::ImagePtr image = fe->GetImage(continued);
    ASSERT_TRUE(image);
    for (unsigned int y = 0; y < kHeight; ++y)
        for (unsigned int x = 0; x < kWidth; ++x)
        {
            float a[5], b[5];
            reference->GetRGBFTValue(x, y, a[0], a[1], a[2], a[3], a[4]);
            image->GetRGBFTValue(x, y, b[0], b[1], b[2], b[3], b[4]);
            for (int c = 0; c < 5; ++c)
                ASSERT_EQ(a[c], b[c]) << x << "," << y << " channel " << c;
        }

    // The new records replaced the cut one: the file holds every block once.
    ASSERT_TRUE(ReadStateRecords(stateFile, records));
    std::multiset<int> blocks;
    for (const StateRecord& r : records)
        blocks.insert(r.block);
    ASSERT_EQ(blocks.size(), kBlocks);
    for (int b = 0; b < int(kBlocks); ++b)
        EXPECT_EQ(blocks.count(b), 1u) << "block " << b;

    fe->RemoveRenderState(continued);
    EXPECT_EQ(FileSize(stateFile), -1);
    fe->CloseView(continued);
    fe->CloseScene(sid);
}

TEST_F(FrontendRender, ContinueTakesExactlyTheBlocksOfTheBackEndsLayout)
{
    QELMS_Object opts = Options();
    const Id sid = ParsedScene(opts);
    ASSERT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady);
    const std::string stateFile = dir.At("image.qel-state");

    // Every order of the blocks, with and without a step through them, and
    // a render area inside the image: the front end's layout must be the
    // back end's, so that a continue takes every recorded block.
    struct Layout
    {
        int pattern, step;
        bool area;
    };
    std::vector<Layout> layouts;
    for (int pattern = 0; pattern <= 5; ++pattern)
        for (int step : {0, 5})
            layouts.push_back({pattern, step, false});
    layouts.push_back({3, 7, true});
    for (const Layout& l : layouts)
    {
        SCOPED_TRACE("pattern " + std::to_string(l.pattern) + " step " + std::to_string(l.step));
        const auto layoutOptions = [&]
        {
            QELMS_Object o = Options();
            o.SetInt(FourCC("RPat"), l.pattern);
            o.SetInt(FourCC("RBSt"), l.step);
            if (l.area)
            {
                o.SetFloat(FourCC("Left"), 4.0f);
                o.SetFloat(FourCC("Top "), 0.25f);
                o.SetFloat(FourCC("Righ"), 30.0f);
                o.SetFloat(FourCC("Bott"), 21.0f);
            }
            return o;
        };
        QELMS_Object first = layoutOptions();
        const Id whole = Render(sid, first);
        ASSERT_EQ(fe->GetViewData(whole)->state, qel_frontend::kViewRendered);
        std::vector<StateRecord> records;
        ASSERT_TRUE(ReadStateRecords(stateFile, records));
        fe->CloseView(whole);

        gBlocks.clear();
        QELMS_Object again = layoutOptions();
        again.SetBool(FourCC("ConT"), true);
        const Id continued = Render(sid, again);
        EXPECT_EQ(again.GetInt(FourCC("PiId")), int(records.size()));
        EXPECT_FALSE(again.Exist(FourCC("PSLi")));
        // Only replayed blocks: nothing was traced again.
        EXPECT_EQ(gBlocks.size(), records.size());
        fe->RemoveRenderState(continued);
        fe->CloseView(continued);
    }
    fe->CloseScene(sid);
}

TEST_F(FrontendRender, ContinueWithAnotherBlockSizeRendersEveryBlockAgain)
{
    QELMS_Object opts = Options();
    const Id sid = ParsedScene(opts);
    ASSERT_EQ(fe->GetSceneData(sid)->state, qel_frontend::kSceneReady);

    gBlocks.clear();
    const Id whole = Render(sid, opts);
    ExpectComplete(whole, *displays[0]);
    fe->CloseView(whole);

    // None of the recorded blocks of 8 pixels is a block of 16: all are
    // rendered again, and the image is whole.
    gBlocks.clear();
    QELMS_Object again = Options();
    again.SetInt(FourCC("RBSi"), 16);
    again.SetBool(FourCC("ConT"), true);
    const Id continued = Render(sid, again);
    EXPECT_EQ(again.GetInt(FourCC("PiId")), 0);
    EXPECT_FALSE(again.Exist(FourCC("PSLi")));
    ExpectComplete(continued, *displays[1]);
    EXPECT_EQ(gBlocks.size(), std::size_t(3 * 2));

    fe->RemoveRenderState(continued);
    fe->CloseView(continued);
    fe->CloseScene(sid);
}

TEST_F(FrontendRender, MosaicPreviewEndingAtOnePixelFinishesEveryPixelOfTheImage)
{
    // The test image starts at -1 in every channel: a pixel the final pass
    // left out keeps it.
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("PStS"), 8);
    opts.SetInt(FourCC("PEnS"), 1);
    const Id sid = ParsedScene(opts);
    const Id vid = Render(sid, opts);
    ASSERT_EQ(fe->GetViewData(vid)->state, qel_frontend::kViewRendered);
    const qel_frontend::ImagePtr image = fe->GetImage(vid);
    ASSERT_TRUE(image);
    for (unsigned int y = 0; y < kHeight; ++y)
        for (unsigned int x = 0; x < kWidth; ++x)
        {
            float r, g, b, f, t;
            image->GetRGBFTValue(x, y, r, g, b, f, t);
            ASSERT_GE(r, 0.0f) << "pixel " << x << "," << y;
        }
    fe->RemoveRenderState(vid);
    fe->CloseView(vid);
    fe->CloseScene(sid);
}

} // namespace
