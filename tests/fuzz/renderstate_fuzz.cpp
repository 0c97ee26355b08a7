// Reads arbitrary bytes as a render-state file: the bytes are written to one
// file in a private temporary folder and a render is continued from it, with
// every replayed pixel message validated and drawn by the real image message
// handler into a small output image and display. Output to file is off, so
// the replay writes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/platformbase.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "frontend/display.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/renderfrontend.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::RenderFrontendBase;
using Id = RenderFrontendBase::Id;

// The size of the view that the replayed messages must fit.
constexpr unsigned int kWidth = 16;
constexpr unsigned int kHeight = 12;

// A display that converts every colour it is given and keeps nothing.
class NullDisplay : public qel_frontend::Display
{
public:
    NullDisplay()
        : Display(
              kWidth, kHeight,
              qel_base::TranscodingGammaCurve::Get(qel_base::NeutralGammaCurve::Get(),
                                                   qel_base::GetGammaCurve(qel_base::kGammaTypeSRGB, 0.0f)),
              0.5f)
    {
    }
    void Initialise() override {}
    void DrawPixel(unsigned int, unsigned int, const RGBA8&) override {}
};

// The front end's continue path with the image handler of a real view.
class ReplayFrontend : public RenderFrontendBase
{
public:
    explicit ReplayFrontend(QELMSContext ctx) : RenderFrontendBase(ctx)
    {
        view.image.reset(qel_base::Image::Create(kWidth, kHeight, qel_base::Image::RGBFTFloat));
        view.display = std::make_shared<NullDisplay>();
    }

    qel_frontend::ConsolePtr GetConsole(Id) override { return nullptr; }
    qel_frontend::ImagePtr GetImage(Id) override { return view.image; }
    qel_frontend::DisplayPtr GetDisplay(Id) override { return view.display; }

    qel_frontend::SceneData scene;
    qel_frontend::ViewData view;

protected:
    void HandleParserMessage(Id, QELMSType, QELMS_Object&) override {}
    void HandleFileMessage(Id, QELMSType, QELMS_Object&, QELMS_Object&) override {}
    void HandleRenderMessage(Id, QELMSType, QELMS_Object&) override {}
    void HandleImageMessage(Id, QELMSType ident, QELMS_Object& msg) override
    {
        handler.HandleMessage(scene, view, ident, msg);
    }
    void OutputFatalError(const std::string&, int) override {}

private:
    qel_frontend::ImageMessageHandler handler;
};

struct Harness
{
    qel_base::DefaultPlatformBase platform;
    // The private folder and its one state file: the options name the output
    // "fuzz.png", so the state file is "fuzz.qel-state" in the output
    // folder. Removed with the harness at exit.
    qel_test::TempDir temp{"qelstatefuzz"};
    const std::string stateFile = temp.At("fuzz.qel-state");
    QELMSContext context = nullptr;
    std::unique_ptr<ReplayFrontend> frontend;
    qel_base::Path folder;

    Harness()
    {
        if (QELMS_OpenContext(&context) != 0)
            std::abort();
        frontend = std::make_unique<ReplayFrontend>(context);
        folder = qel_base::Path(qel_base::UTF8toUCS2Lenient(temp.path() + "/"));
    }

    ~Harness()
    {
        frontend.reset();
        QELMS_CloseContext(context);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;

    std::FILE* f = std::fopen(harness.stateFile.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written)
        std::abort();

    QELMS_Object opts(FourCC("CtrD"));
    opts.SetUCS2String(FourCC("OFNa"), u"fuzz.png");
    opts.SetBool(FourCC("OToF"), false);

    int serial = 0;
    std::vector<int> skip;
    try
    {
        harness.frontend->ContinueBackup(opts, harness.frontend->view, Id(nullptr, 1), serial, skip,
                                         harness.folder);
    }
    catch (const qel_base::Exception&)
    {
        // A damaged header is refused as a whole.
    }
    // Nothing may be opened for writing without output to file, and the
    // skip list holds distinct blocks beyond the serial, in order.
    if (harness.frontend->view.stateStream || serial < 0)
        std::abort();
    for (std::size_t i = 0; i < skip.size(); ++i)
        if (skip[i] <= serial || (i > 0 && skip[i] <= skip[i - 1]))
            std::abort();
    return 0;
}
