// PNG rows compressed while the render goes on: rows are handed over only
// once every block of them has arrived, and the file written at the end has
// the bytes of a write of the finished image in one go, whatever the order
// of the blocks; a pixel that arrives for a row already handed over sends
// the image down the write in one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "base/image/metadata.h"
#include "base/image/png.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"
#include "base/unicode.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/imageprocessing.h"
#include "frontend/renderfrontend.h"
#include "testsupport/memostream.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel_base::OptionKeys;
using namespace qel_base::Protocol;
using qel_frontend::BandEncoder;
using qel_frontend::ImageProcessing;

typedef std::vector<std::uint8_t> Bytes;

constexpr unsigned int kWidth = 45;
constexpr unsigned int kHeight = 37;
constexpr unsigned int kBlock = 8;

// The chunks of a PNG file with the time stamp taken out: tIME's data and
// the comment's date line are emptied, everything else is kept as it is.
std::vector<std::pair<std::string, Bytes>> Undated(const Bytes& file)
{
    std::vector<std::pair<std::string, Bytes>> chunks;
    EXPECT_GE(file.size(), 8u);
    std::size_t at = 8;
    while (at + 12 <= file.size())
    {
        const std::uint32_t length = (std::uint32_t(file[at]) << 24) | (std::uint32_t(file[at + 1]) << 16) |
                                     (std::uint32_t(file[at + 2]) << 8) | file[at + 3];
        std::string type(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
        Bytes data(file.begin() + long(at) + 8, file.begin() + long(at + 8 + length));
        if (type == "tIME")
            data.clear();
        const std::string date = std::string("Comment") + '\0' + "Render Date: ";
        if (type == "tEXt" && data.size() > date.size() &&
            std::memcmp(data.data(), date.data(), date.size()) == 0)
            data.erase(data.begin() + long(date.size()), std::find(data.begin(), data.end(), '\n'));
        chunks.emplace_back(type, data);
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size());
    return chunks;
}

// The file a write of the image in one go gives for the options.
Bytes WrittenInOneGo(const qel_base::Image* image, const QELMS_Object& options)
{
    qel_test::MemOStream out;
    qel_base::Png::Write(&out, image, qel_frontend::MakeOutputWriteOptions(options, image->GetWidth()));
    return out.Bytes();
}

// A colour that differs from pixel to pixel and from one arrival to the
// next, partly transparent and partly beyond 1.
void Colour(unsigned int x, unsigned int y, int round, QELMSFloat* c)
{
    const std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (unsigned(round) * 83492791u);
    c[0] = float(h % 1000) / 800.0f;
    c[1] = float((h / 1000) % 1000) / 1000.0f;
    c[2] = float(x) / kWidth;
    c[3] = 0.0f;
    c[4] = (h % 7 == 0) ? 0.5f : 0.0f;
}

QELMS_Object FinalBlock(const qel_base::QELRect& r, int serial, bool asPixelSet, int round = 0)
{
    QELMS_Object msg(kObjectPixelData);
    std::vector<QELMSFloat> colours;
    std::vector<QELMSInt> positions;
    for (unsigned int y = r.top; y <= r.bottom; ++y)
        for (unsigned int x = r.left; x <= r.right; ++x)
        {
            QELMSFloat c[5];
            Colour(x, y, round, c);
            colours.insert(colours.end(), c, c + 5);
            positions.insert(positions.end(), {QELMSInt(x), QELMSInt(y)});
        }
    if (asPixelSet)
    {
        msg.SetIntVector(kAttrPixelPositions, positions);
        msg.SetFloatVector(kAttrPixelColors, colours);
    }
    else
    {
        msg.SetInt(kAttrLeft, r.left);
        msg.SetInt(kAttrTop, r.top);
        msg.SetInt(kAttrRight, r.right);
        msg.SetInt(kAttrBottom, r.bottom);
        msg.SetFloatVector(kAttrPixelBlock, colours);
    }
    msg.SetInt(kAttrPixelSize, 1);
    msg.SetInt(kAttrPixelId, serial);
    return msg;
}

// A render's view of its output image, fed as the front end feeds it.
struct Render
{
    explicit Render(const QELMS_Object& opts) : options(opts), output(opts)
    {
        view.image = output.GetImage();
        view.bandEncoder = output.StartBandEncoding(options);
        EXPECT_TRUE(view.bandEncoder);
        if (qel_base::BlockLayout::ReadRenderArea(options, kWidth, kHeight, area) !=
            qel_base::BlockLayout::AreaCheck::kValid)
            ADD_FAILURE() << "invalid area";
        for (unsigned int by = 0; by * kBlock < area.GetHeight(); ++by)
            for (unsigned int bx = 0; bx * kBlock < area.GetWidth(); ++bx)
                blocks.push_back(qel_base::BlockLayout::BlockRect(area, kBlock, bx, by));
    }

    void Send(std::size_t block, bool asPixelSet = false, int round = 0)
    {
        QELMS_Object msg = FinalBlock(blocks[block], int(block), asPixelSet, round);
        handler.HandleMessage(scene, view, asPixelSet ? kIdentPixelSet : kIdentPixelBlockSet, msg);
        arrived.push_back(blocks[block]);
    }

    // The rows before the first one in which a pixel of the area has not
    // arrived yet, counted from the blocks sent.
    unsigned int CompleteRows() const
    {
        for (unsigned int y = 0; y < kHeight; ++y)
        {
            if (y < area.top || y > area.bottom)
                continue;
            std::uint64_t covered = 0;
            for (const qel_base::QELRect& r : arrived)
                if (y >= r.top && y <= r.bottom)
                    covered += r.GetWidth();
            if (covered < area.GetWidth())
                return y;
        }
        return kHeight;
    }

    QELMS_Object options;
    ImageProcessing output;
    qel_frontend::ViewData view;
    qel_frontend::SceneData scene;
    qel_frontend::ImageMessageHandler handler;
    qel_base::QELRect area;
    std::vector<qel_base::QELRect> blocks;
    std::vector<qel_base::QELRect> arrived;
};

QELMS_Object Options()
{
    QELMS_Object opts(kObjectControl);
    opts.SetInt(kOpt_Width, kWidth);
    opts.SetInt(kOpt_Height, kHeight);
    opts.SetInt(kOpt_RenderBlockSize, kBlock);
    return opts;
}

// A fixed shuffle of 0 to n - 1.
std::vector<std::size_t> Shuffled(std::size_t n)
{
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::uint32_t s = 7;
    for (std::size_t i = n; i > 1; --i)
    {
        s = s * 1103515245u + 12345u;
        std::swap(order[i - 1], order[(s >> 8) % i]);
    }
    return order;
}

TEST(BandEncoder, RowsGoOnceTheirBlocksArrivedAndTheFileIsTheOneGoWrite)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<QELMSType, float>> settings;
        bool pixelSets;
        bool inOrder;
    };
    const Case cases[] = {
        {"plain", {}, false, false},
        {"in order", {}, false, true},
        {"alpha", {{kOpt_OutputAlpha, 1}}, false, false},
        {"16-bit", {{kOpt_BitsPerColour, 16}}, false, false},
        {"10-bit dithered",
         {{kOpt_BitsPerColour, 10}, {kOpt_Dither, 1}, {kOpt_DitherMethod, 3}, {kOpt_GlareDesaturation, 0.5f}},
         false,
         false},
        {"window",
         {{kOpt_StartColumn, 5}, {kOpt_EndColumn, 30}, {kOpt_StartRow, 9}, {kOpt_EndRow, 27}},
         false,
         false},
        {"pixel sets", {}, true, false},
    };
    for (const Case& c : cases)
    {
        QELMS_Object opts = Options();
        for (const auto& [key, value] : c.settings)
        {
            if (key == kOpt_OutputAlpha || key == kOpt_Dither)
                opts.SetBool(key, value != 0);
            else if (key == kOpt_GlareDesaturation || key == kOpt_StartColumn || key == kOpt_EndColumn ||
                     key == kOpt_StartRow || key == kOpt_EndRow)
                opts.SetFloat(key, value);
            else
                opts.SetInt(key, QELMSInt(value));
        }
        Render render(opts);
        BandEncoder& band = *render.view.bandEncoder;
        // Rows above a window are complete before any block arrives.
        EXPECT_EQ(band.RowsHandedOver(), render.CompleteRows()) << c.name;

        std::vector<std::size_t> order = Shuffled(render.blocks.size());
        if (c.inOrder)
            std::sort(order.begin(), order.end());
        unsigned int handedBeforeTheLast = 0;
        for (std::size_t block : order)
        {
            handedBeforeTheLast = band.RowsHandedOver();
            render.Send(block, c.pixelSets);
            EXPECT_EQ(band.RowsHandedOver(), render.CompleteRows()) << c.name;
        }
        if (c.inOrder)
        {
            EXPECT_EQ(handedBeforeTheLast, render.area.bottom + 1 - kHeight % kBlock) << c.name;
        }

        qel_test::MemOStream out;
        ASSERT_TRUE(band.Finish(&out)) << c.name;
        EXPECT_EQ(Undated(out.Bytes()), Undated(WrittenInOneGo(render.output.GetImage().get(), opts)))
            << c.name;
    }
}

TEST(BandEncoder, APixelForARowHandedOverSendsTheImageDownTheOneGoWrite)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    QELMS_Object opts = Options();
    opts.SetUCS2String(kOpt_OutputFileName, qel_base::UTF8toUCS2Lenient(dir.At("out.png")));
    Render render(opts);
    std::shared_ptr<BandEncoder> band = render.view.bandEncoder;
    for (std::size_t block = 0; block < render.blocks.size(); ++block)
        render.Send(block);
    ASSERT_EQ(band->RowsHandedOver(), kHeight);

    // A block recorded twice in a render-state file arrives again, with
    // other colours, after its rows went.
    render.Send(1, false, 1);
    qel_test::MemOStream unused;
    EXPECT_FALSE(band->Finish(&unused));
    EXPECT_TRUE(unused.Bytes().empty());

    // The image written has the later colours.
    qel_base::Image* image = render.output.GetImage().get();
    render.output.WriteImage(opts);
    const std::string written = dir.Read("out.png");
    EXPECT_EQ(Undated(Bytes(written.begin(), written.end())), Undated(WrittenInOneGo(image, opts)));
}

TEST(BandEncoder, WriteImageTakesTheEarlyRowsOnlyForTheirImageAndSettings)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    QELMS_Object opts = Options();
    Render render(opts);
    for (std::size_t block : Shuffled(render.blocks.size()))
        render.Send(block);
    qel_base::Image* image = render.output.GetImage().get();

    // Other settings: the image is written for them in one go, and the
    // early rows are given up.
    QELMS_Object deeper = opts;
    deeper.SetInt(kOpt_BitsPerColour, 16);
    deeper.SetUCS2String(kOpt_OutputFileName, qel_base::UTF8toUCS2Lenient(dir.At("deep.png")));
    render.output.WriteImage(deeper);
    std::string written = dir.Read("deep.png");
    EXPECT_EQ(Undated(Bytes(written.begin(), written.end())), Undated(WrittenInOneGo(image, deeper)));
    qel_test::MemOStream out;
    EXPECT_TRUE(render.view.bandEncoder->Finish(&out));

    // A new start for the settings it is written with serves that write.
    std::shared_ptr<BandEncoder> again = render.output.StartBandEncoding(opts);
    ASSERT_TRUE(again);
    QELMS_Object named = opts;
    named.SetUCS2String(kOpt_OutputFileName, qel_base::UTF8toUCS2Lenient(dir.At("plain.png")));
    render.view.bandEncoder = again;
    for (std::size_t block = 0; block < render.blocks.size(); ++block)
        render.Send(block);
    render.output.WriteImage(named);
    written = dir.Read("plain.png");
    EXPECT_EQ(Undated(Bytes(written.begin(), written.end())), Undated(WrittenInOneGo(image, opts)));
    EXPECT_FALSE(again->Finish(&out)) << "the write did not use the early rows";
}

TEST(BandEncoder, StartsOnlyForPngFilesOfInMemoryImages)
{
    QELMS_Object ppm = Options();
    ppm.SetInt(kOpt_OutputFileType, 5);
    QELMS_Object none = Options();
    none.SetBool(kOpt_OutputToFile, false);
    QELMS_Object onDisk = Options();
    onDisk.SetInt(kOpt_Width, 1000);
    onDisk.SetInt(kOpt_Height, 1000);
    onDisk.SetInt(kOpt_MaxImageBufferMemory, 1);
    QELMS_Object badDither = Options();
    badDither.SetBool(kOpt_Dither, true);
    badDither.SetInt(kOpt_DitherMethod, 99);
    for (const QELMS_Object* opts : {&ppm, &none, &onDisk, &badDither})
    {
        ImageProcessing output(*opts);
        EXPECT_FALSE(output.StartBandEncoding(*opts));
    }
    ImageProcessing png(Options());
    EXPECT_TRUE(png.StartBandEncoding(Options()));
}

} // namespace
