// Image statements and the image_map, bump_map and image_pattern blocks.
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

// The experimental-feature bit a TIFF image reports.
constexpr std::uint32_t kExperimentalTiff = 0x10;

// A function image is at most this many pixels wide and high, and holds at
// most kMaxFunctionImagePixels pixels (8 bytes each).
constexpr int kMaxFunctionImageSize = 65536;
// That is 67,108,864 pixels, or 512 MiB at 8 bytes each. A square of 8192 by 8192 just fits, while
// two sides at the 65536 limit would be 64 times too many, so the sides and the product are
// checked separately.
constexpr std::int64_t kMaxFunctionImagePixels = std::int64_t(1) << 26;

// The image file-type bit of each file-type keyword.
constexpr TokenValue<unsigned int> kImageTypeBits[] = {
    {GIF_TOKEN, Parser::kImageGIF},   {POT_TOKEN, Parser::kImagePOT}, {SYS_TOKEN, Parser::kImageSYS},
    {IFF_TOKEN, Parser::kImageIFF},   {TGA_TOKEN, Parser::kImageTGA}, {PGM_TOKEN, Parser::kImagePGM},
    {PPM_TOKEN, Parser::kImagePPM},   {PNG_TOKEN, Parser::kImagePNG}, {JPEG_TOKEN, Parser::kImageJPEG},
    {TIFF_TOKEN, Parser::kImageTIFF}, {BMP_TOKEN, Parser::kImageBMP}, {EXR_TOKEN, Parser::kImageEXR},
    {HDR_TOKEN, Parser::kImageHDR},
};

// For each file-type bit: the reader's file type and the file type under
// which the file is looked for.
struct ImageFileKind
{
    // Holds exactly one bit. Read_Image compares it for equality, so a mask of several types
    // matches no row.
    unsigned int bit;
    qel_base::Image::ImageFileType type;
    unsigned int locateAs;
};

// Each type keyword in kImageTypeBits needs a row here. A bit without one gets through Parse_Image
// and then fails in Read_Image as an unknown file type. The order of the rows has no effect.
constexpr ImageFileKind kImageFileKinds[] = {
    {Parser::kImageGIF, qel_base::Image::GIF, 5},   {Parser::kImagePOT, qel_base::Image::POT, 5},
    {Parser::kImageSYS, qel_base::Image::SYS, 12},  {Parser::kImageIFF, qel_base::Image::IFF, 6},
    {Parser::kImageTGA, qel_base::Image::TGA, 1},   {Parser::kImagePGM, qel_base::Image::PGM, 4},
    {Parser::kImagePPM, qel_base::Image::PPM, 3},   {Parser::kImagePNG, qel_base::Image::PNG, 2},
    {Parser::kImageJPEG, qel_base::Image::JPEG, 7}, {Parser::kImageTIFF, qel_base::Image::TIFF, 8},
    {Parser::kImageBMP, qel_base::Image::BMP, 9},   {Parser::kImageEXR, qel_base::Image::EXR, 10},
    {Parser::kImageHDR, qel_base::Image::HDR, 11},
};

// The image file-type bit of the render's output file type option, 0 for
// a value that names none.
unsigned int OutputTypeBit(int outputFileType)
{
    // Parse_Image asks for this only when a file name stands without a type keyword and has no
    // extension. The 0 for an unlisted option becomes a parse error there.
    switch (outputFileType)
    {
    case 1:
    case 2:
        return Parser::kImageTGA;
    case 3:
        return Parser::kImagePNG;
    case 4:
        return Parser::kImageJPEG;
    case 5:
        return Parser::kImagePPM;
    case 6:
        return Parser::kImageBMP;
    case 7:
        return Parser::kImageEXR;
    case 8:
        return Parser::kImageHDR;
    case 9:
        return Parser::kImageSYS;
    default:
        return 0;
    }
}

// The extension of the last path element with its dot, or "" when it has
// none.
qel_base::UCS2String ExtensionOf(const qel_base::UCS2String& name)
{
    // A dot counts only after the last slash of either kind: "maps/wood.png" gives ".png", while
    // "maps.d/wood" gives "" because its dot belongs to the directory.
    const std::size_t slash = name.find_last_of(u"/\\");
    const std::size_t dot = name.rfind(u'.');
    if (dot == qel_base::UCS2String::npos || (slash != qel_base::UCS2String::npos && dot < slash))
        return qel_base::UCS2String();
    return name.substr(dot);
}

struct ImageRelease
{
    void operator()(ImageData* image) const { Destroy_Image(image); }
};
// The record being built: released unless the parse hands it on.
using ImagePtr = std::unique_ptr<ImageData, ImageRelease>;

struct UCS2Release
{
    // The strings are arrays, so the default single-object delete of unique_ptr would be wrong for
    // them.
    void operator()(qel_base::UCS2* s) const { delete[] s; }
};

// The handle of a function image's function, destroyed on every way out.
class FunctionHandle
{
public:
    FunctionHandle(Parser& parser, FunctionID* handle) : parser(parser), handle(handle) {}
    ~FunctionHandle() { parser.Destroy_Function(handle); }
    // A copy would destroy the same function a second time.
    FunctionHandle(const FunctionHandle&) = delete;
    FunctionHandle& operator=(const FunctionHandle&) = delete;
    FunctionID* Get() const { return handle; }

private:
    Parser& parser;
    FunctionID* handle;
};

// A function image's width or height: rounded to the nearest integer and
// held to the sizes an image can have.
int FunctionImageSize(Parser& parser, double value)
{
    // Adding a half and truncating in the final cast rounds to nearest: 1.5 becomes 2 and is
    // accepted, 1.4 becomes 1.9 and is refused. At the top, 65536.4 gives 65536 and 65536.5 is
    // refused.
    const double rounded = value + 0.5;
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    // Both limits are tested before the cast, since converting a double outside the int range is
    // undefined.
    if (!(rounded >= 2.0))
        parser.Error("Function image width and height must be at least 2.");
    if (!(rounded < kMaxFunctionImageSize + 1.0))
        parser.Error("Function image width and height must be at most %d.", kMaxFunctionImageSize);
    return static_cast<int>(rounded);
}

// Runs a reader or the function image's construction, turning the failures
// of the image services into parse errors at the current token.
template <typename F> void ReportImageFailures(Parser& parser, F&& step)
{
    try
    {
        step();
    }
    catch (const qel_base::Exception& e)
    {
        // A failure the user has already been told about goes on unchanged, so it is not reported
        // twice.
        if (e.front_end_notified())
            throw;
        // The text goes in as an argument and not as the format, so a percent sign in a file name
        // or message is printed as it stands.
        parser.Error("%s", e.what());
    }
    catch (const std::bad_alloc&)
    {
        parser.Error("Insufficient memory to read the image.");
    }
}

// The map_type and interpolate values every image lookup knows.
int ParseMapType(Parser& parser)
{
    const int value = parser.Float_To_Int(parser.Parse_Float(), "Invalid map_type value.");
    // Compared value by value instead of as a range, so a number lying between two of the
    // constants is refused as well.
    if (value != PLANAR_MAP && value != SPHERICAL_MAP && value != CYLINDRICAL_MAP && value != TORUS_MAP)
        parser.Error("Invalid map_type value.");
    return value;
}

int ParseInterpolate(Parser& parser)
{
    const int value = parser.Float_To_Int(parser.Parse_Float(), "Invalid interpolate value.");
    if (value != BILINEAR && value != BICUBIC && value != NORMALIZED_DIST)
        parser.Error("Invalid interpolate value.");
    return value;
}

// Makes the palette keep filter and transmit values, so that an entry's
// can be set.
void KeepPaletteFilterTransmit(qel_base::Image* image)
{
    if (image->GetColourMapType() == qel_base::Image::RGBFTColourMap)
        return;
    // The round trip converts the palette: the entries are read out in the form with filter and
    // transmit and set back in that form. A palette already of that type returns above, which
    // makes repeated calls cheap.
    std::vector<qel_base::Image::RGBFTMapEntry> map;
    image->GetColourMap(map);
    image->SetColourMap(map);
}

// filter or transmit after its keyword: `all` and a value, or a palette
// index and a value.
void ParsePaletteChannel(Parser& parser, ImageData* data, bool filter)
{
    // The palette is changed in place in the loaded image, so data->image must already be set.
    // Parse_Image_Map calls this only after Parse_Image has returned.
    qel_base::Image* image = data->image;
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id == ALL_TOKEN)
    {
        const double value = parser.Parse_Float();
        // An image without a palette is accepted with `all`; for it the value is kept only in
        // all_filter or all_transmit below. A palette image gets it in both places.
        if (image->IsIndexed())
        {
            KeepPaletteFilterTransmit(image);
            for (unsigned int i = 0; i < image->GetColourMapSize(); ++i)
            {
                float r, g, b, f, t;
                // The setter takes all five channels at once, so the entry is read first and only
                // the chosen channel replaced. Colour and the other channel keep what an earlier
                // statement gave them.
                image->GetRGBFTIndexedValue(static_cast<unsigned char>(i), r, g, b, f, t);
                if (filter)
                    f = static_cast<float>(value);
                else
                    t = static_cast<float>(value);
                image->SetRGBFTIndexedValue(static_cast<unsigned char>(i), r, g, b, f, t);
            }
        }
        (filter ? data->all_filter : data->all_transmit) = value;
        return;
    }
    // The token was only looked at to find `all`; it is the start of the index expression and has
    // to be read again.
    parser.Unget_Token();

    const double indexValue = parser.Parse_Float();
    parser.Parse_Comma();
    const double value = parser.Parse_Float();
    if (!image->IsIndexed())
        parser.Not_With(filter ? "filter" : "transmit", "non color-mapped image");
    const char* range =
        filter ? "FILTER color register value out of range." : "TRANSMIT color register value out of range.";
    // The small addition absorbs rounding in a computed index: 2.9999 becomes 3.0099 and so
    // selects entry 3 instead of falling just short of it.
    const int index = parser.Float_To_Int(indexValue + 0.01, range);
    if (index < 0 || static_cast<unsigned int>(index) >= image->GetColourMapSize())
        parser.Error("%s", range);
    // Conversion waits until the index has passed the range check, and must come before the write,
    // so that the entry has a place for the value.
    KeepPaletteFilterTransmit(image);
    float r, g, b, f, t;
    image->GetRGBFTIndexedValue(static_cast<unsigned char>(index), r, g, b, f, t);
    if (filter)
        f = static_cast<float>(value);
    else
        t = static_cast<float>(value);
    image->SetRGBFTIndexedValue(static_cast<unsigned char>(index), r, g, b, f, t);
}

// The modifiers the three image blocks share: true when the current token
// was one.
bool ParseImageModifier(Parser& parser, ImageData* image, int tokenId)
{
    // A token that is not a shared modifier is reported as false with nothing consumed. The
    // callers try their own keywords before or after this call.
    switch (tokenId)
    {
    case MAP_TYPE_TOKEN:
        image->map_type = ParseMapType(parser);
        return true;
    case INTERPOLATE_TOKEN:
        image->interpolation = ParseInterpolate(parser);
        return true;
    case ONCE_TOKEN:
        image->once = true;
        return true;
    case USE_COLOUR_TOKEN:
        image->use = use_colour;
        return true;
    case USE_INDEX_TOKEN:
        image->use = use_index;
        return true;
    case OFFSET_TOKEN:
    {
        double offset[2];
        parser.Parse_UV_Vect(offset);
        // Offsets are kept in pixels with the sign reversed: 0.25 on an image 200 pixels wide is
        // stored as -50. The pixel count iwidth is used, not width, so the result is the same
        // whether `repeat` comes before or after.
        image->offset[0] = -image->iwidth * offset[0];
        image->offset[1] = -image->iheight * offset[1];
        return true;
    }
    case REPEAT_TOKEN:
    {
        double repeat[2];
        parser.Parse_UV_Vect(repeat);
        // The negated test refuses NaN along with zero and negative values.
        if (!(repeat[0] > 0.0 && repeat[1] > 0.0))
            parser.Error("Zero or Negative Image Repeat Vector.");
        // Only the floating-point size is scaled; iwidth and iheight keep the real pixel counts. A
        // repeat of 0.5 on 200 pixels gives a width of 100. Since the scale starts from iwidth, a
        // second `repeat` replaces the first instead of multiplying with it.
        image->width = static_cast<float>(image->iwidth * repeat[0]);
        image->height = static_cast<float>(image->iheight * repeat[1]);
        // A positive double can still become infinity or zero when narrowed to float, so the
        // stored results are checked again.
        if (!(std::isfinite(image->width) && std::isfinite(image->height) && image->width > 0.0f &&
              image->height > 0.0f))
            parser.Error("Image repeat vector is out of range.");
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// Failures are thrown as exceptions instead of being reported through the parser; Parse_Image
// wraps the call in ReportImageFailures to turn them into parse errors. The returned image belongs
// to the caller.
qel_base::Image* Read_Image(Parser* parser, const std::shared_ptr<SceneData>& sd, unsigned int typeBit,
                            const qel_base::UCS2* name, const qel_base::Image::ReadOptions& options)
{
    const ImageFileKind* kind = nullptr;
    for (const ImageFileKind& k : kImageFileKinds)
        if (k.bit == typeBit)
            kind = &k;
    if (kind == nullptr)
        throw qel_base::Exception("Read_Image", __FILE__, __LINE__, qel_base::DataTypeMismatch,
                                  "Unknown file type.");

    qel_base::UCS2String found;
    // The stream is owned here and closed when the function leaves, after Image::Read has finished
    // or thrown.
    std::unique_ptr<qel_base::IStream> file(
        Parser::Locate_File(parser, sd, qel_base::UCS2String(name), kind->locateAs, found, true));
    if (file == nullptr)
        throw qel_base::Exception("Read_Image", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                  "Cannot find image file.");
    return qel_base::Image::Read(kind->type, file.get(), options);
}

// Ownership of the returned record passes to the caller. The source is a type keyword with a name,
// a name alone, or a function. The gammaCorrect argument says whether the caller wants colours
// corrected to the working gamma; height fields, bump maps and image patterns pass false.
ImageData* Parser::Parse_Image(unsigned int acceptedTypes, bool gammaCorrect)
{
    ImagePtr image(Create_Image());

    // The mask carries this option beside the file-type bits. Each round looks at one token and
    // puts it back, so any number of leading vectors is skipped, with a warning for each, and the
    // image source is left unread.
    if ((acceptedTypes & kOldStyleVectors) != 0)
    {
        for (;;)
        {
            Get_Token();
            const bool vector = StartsNumericValue(Token.Token_Id) || Token.Token_Id == PLUS_TOKEN;
            Unget_Token();
            if (!vector)
                break;
            Warning(150, "Old style orientation vector or map type not supported. Ignoring value.");
            double ignored[3];
            Parse_Vector(ignored);
        }
    }

    unsigned int typeBit = 0;
    std::unique_ptr<qel_base::UCS2[], UCS2Release> name;
    Get_Token();
    if (const unsigned int* bit = FindTokenValue(kImageTypeBits, Token.Token_Id))
    {
        typeBit = *bit;
        if (Token.Token_Id == TIFF_TOKEN)
            experimentalFlags |= kExperimentalTiff;
        name.reset(Parse_String(true));
    }
    else if (StartsStringExpression(Token.Token_Id))
    {
        Unget_Token();
        name.reset(Parse_String(true));
        const qel_base::UCS2String ext = ExtensionOf(name.get());
        if (!ext.empty())
        {
            // The type number indexes gFile_Type_To_Mask, so it is held inside the table first; 0
            // and values out of range give no bit and end in the error below.
            const int fileType = InferFileTypeFromExt(ext);
            typeBit = fileType > 0 && fileType < static_cast<int>(kFileTypeCount)
                          ? static_cast<unsigned int>(gFile_Type_To_Mask[fileType])
                          : 0;
            if (typeBit == 0)
                Error("Could not determine valid image file type from extension.");
        }
        else
        {
            typeBit = OutputTypeBit(sceneData->outputFileType);
            if (typeBit == 0)
                Error("Could not determine valid input file type from output type.");
        }
    }
    else if (Token.Token_Id == FUNCTION_TOKEN)
    {
        const int width = FunctionImageSize(*this, Parse_Float());
        Parse_Comma();
        const int height = FunctionImageSize(*this, Parse_Float());
        // Widened before multiplying: two sides of 65536 give 2 to the 32nd, which overflows an
        // int.
        const std::int64_t pixels = std::int64_t(width) * height;
        if (pixels > kMaxFunctionImagePixels)
            Error("Function image is too large.");
        // Make_Pattern_Image takes the image size from these two fields, so they must be set
        // before it is called. A float holds every integer up to 65536 exactly.
        image->width = static_cast<float>(width);
        image->height = static_cast<float>(height);
        // The brace is only checked here for a clearer message, then put back for
        // Parse_DeclareFunction to read.
        Get_Token();
        if (Token.Token_Id != LEFT_CURLY_TOKEN)
            Found_Instead_Error("Missing { after", "expression");
        Unget_Token();
        // One function run per pixel.
        Charge_Work(static_cast<std::uint64_t>(pixels));
        int kind = 0;
        FunctionID* function = Parse_DeclareFunction(&kind, nullptr, false);
        // This call takes over the function and destroys it, also on failure. The branch returns
        // here, so function images skip the accepted-type test and the gamma and premultiplied
        // options, which concern files only.
        Make_Pattern_Image(image.get(), function, kind);
        return image.release();
    }
    else
        Expectation_Error("map file spec");

    // Tested before the file is opened, and for inferred types as well as for those named by a
    // keyword.
    if ((acceptedTypes & typeBit) == 0)
        Error("File type not supported here.");

    qel_base::Image::ReadOptions options;
    switch (sceneData->gammaMode)
    {
    case 0:
        options.gammaCorrect = false;
        break;
    case 1:
        // Mode 1 also makes the working gamma the default for the file; modes 2 and 3 leave the
        // default gamma of ReadOptions as it was constructed.
        options.gammaCorrect = gammaCorrect;
        if (gammaCorrect)
        {
            options.defaultGamma = sceneData->workingGamma;
            options.workingGamma = sceneData->workingGamma;
        }
        break;
    case 2:
    case 3:
        options.gammaCorrect = gammaCorrect;
        if (gammaCorrect)
            options.workingGamma = sceneData->workingGamma;
        break;
    default:
        Error("Unknown gamma handling mode in Parse_Image()");
    }

    bool gammaGiven = false;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId == PREMULTIPLIED_TOKEN)
            {
                options.premultiplyOverride = true;
                // The value is truncated before the test, so 0.9 counts as off, while 1 and -1
                // count as on.
                options.premultiply = std::trunc(Parse_Float()) != 0.0;
            }
            else if (tokenId == GAMMA_TOKEN)
            {
                // An explicit gamma switches correction on even in mode 0 or for a caller that
                // asked for none. Without the caller's request the working gamma is cleared, so
                // only the file's gamma is given to the reader.
                gammaGiven = true;
                options.gammaOverride = true;
                options.gammaCorrect = true;
                options.defaultGamma = Parse_Gamma();
                if (gammaCorrect)
                    options.workingGamma = sceneData->workingGamma;
                else
                    options.workingGamma.reset();
            }
            else
                return false;
            return true;
        });

    // Checked after the options, because a `gamma` keyword both changes gammaCorrect and makes the
    // message needless.
    if (options.gammaCorrect && !gammaGiven && typeBit == kImagePNG &&
        (!sceneData->languageVersionSet || sceneData->languageVersion < 370))
        PossibleError("PNG input image default gamma handling has changed for pre QelTrace 3.7 scenes;\n"
                      "results may differ from original intention. See the documentation for more\n"
                      "details.");

    // This copy of the name also serves the messages further down, after the name itself has been
    // released.
    const std::string bytes = qel_base::UCS2toUTF8(name.get());
    if (typeBit == kImageSYS && bytes.rfind(":vidcap:", 0) == 0)
        Error("Beta-test video capture feature not implemented on this platform.");

    ReportImageFailures(*this,
                        [&] { image->image = Read_Image(this, sceneData, typeBit, name.get(), options); });
    for (const std::string& text : options.warnings)
        Warning(0, "%s: %s", bytes.c_str(), text.c_str());
    name.reset();

    if (image->image == nullptr)
        Error("Cannot read image.");
    // The reader's sizes are unsigned; they must fit a signed int before the casts below, or they
    // could turn negative.
    if (image->image->GetWidth() > static_cast<unsigned int>(INT_MAX) ||
        image->image->GetHeight() > static_cast<unsigned int>(INT_MAX))
        Error("Image '%s' is too large.", bytes.c_str());
    // The pixel counts and the floating-point sizes start out equal. Only `repeat` separates them
    // later, and the height field parser, which has no such modifier, refuses an image where its
    // converted sizes differ from these.
    image->iwidth = static_cast<std::int32_t>(image->image->GetWidth());
    image->iheight = static_cast<std::int32_t>(image->image->GetHeight());
    image->width = static_cast<float>(image->iwidth);
    image->height = static_cast<float>(image->iheight);
    return image.release();
}

// Expects image->width and image->height to be whole numbers of at least 2, as FunctionImageSize
// ensures. The function is destroyed on return, so only the sampled pixels remain.
void Parser::Make_Pattern_Image(ImageData* image, FunctionID* function, int kind)
{
    // Taken before the first check, so that an error in any of them still destroys the function.
    const FunctionHandle handle(*this, function);
    FunctionVM* vm = sceneData->functionVM;
    if (vm == nullptr || fnVMContext == nullptr || function == nullptr)
        Error("User-defined functions cannot be evaluated without a function table.");

    image->iwidth = static_cast<std::int32_t>(image->width);
    image->iheight = static_cast<std::int32_t>(image->height);
    const unsigned int w = static_cast<unsigned int>(image->iwidth);
    const unsigned int h = static_cast<unsigned int>(image->iheight);
    // The divisors that map pixel positions onto 0 to 1. With sides of at least 2 they are never
    // zero.
    const float wm1 = image->width - 1.0f;
    const float hm1 = image->height - 1.0f;
    const FUNCTION fn = function->fn;

    unsigned int results = 0;
    // The lookup can throw, and it runs before the pixel loop, so an unusable function is refused
    // before memory is taken for the image.
    ReportImageFailures(*this, [&] { results = vm->GetFunction(fn)->result_count; });
    if (kind == VECTFUNCT_ID_TOKEN)
    {
        // The pixel loop reads five result slots after each run, one for each of red, green, blue,
        // filter and transmit, so any other count is refused.
        if (results != 5)
            Error("Unsupported function type in function image.");
    }
    else if (kind != FUNCT_ID_TOKEN)
        Error("Unsupported function type in function image.");

    const bool pigment = kind == VECTFUNCT_ID_TOKEN;
    ReportImageFailures(
        *this,
        [&]
        {
            image->image = qel_base::Image::Create(
                w, h, pigment ? qel_base::Image::RGBALinear16 : qel_base::Image::GrayLinear16, false);
            image->image->SetPremultiplied(false);
            // A pigment function leaves its five results in locals 0 to 4 and takes its arguments
            // from local 5 on. A plain function takes its arguments from local 0 and gives its
            // result as the return value.
            const unsigned int first = pigment ? 5 : 0;
            for (unsigned int y = 0; y < h; ++y)
            {
                for (unsigned int x = 0; x < w; ++x)
                {
                    // Both edges are sampled: with a width of 5, x runs through 0, 0.25, 0.5, 0.75
                    // and 1. All three arguments are set anew for each pixel, so nothing depends
                    // on what the previous run left in those slots.
                    fnVMContext->SetLocal(first + 0, double(x) / double(wm1));
                    fnVMContext->SetLocal(first + 1, double(y) / double(hm1));
                    fnVMContext->SetLocal(first + 2, 0.0);
                    const double value = QELFPU_RunDefault(fnVMContext, fn);
                    if (pigment)
                        image->image->SetRGBFTValue(x, y, static_cast<float>(fnVMContext->GetLocal(0)),
                                                    static_cast<float>(fnVMContext->GetLocal(1)),
                                                    static_cast<float>(fnVMContext->GetLocal(2)),
                                                    static_cast<float>(fnVMContext->GetLocal(3)),
                                                    static_cast<float>(fnVMContext->GetLocal(4)));
                    else
                        image->image->SetGrayValue(x, y, static_cast<float>(value));
                }
            }
        });
}

void Parser::Parse_Image_Map(Pigment_Struct* pigment)
{
    Parse_Begin();
    ImagePtr image(Parse_Image(kMapImageTypes, true));
    // A default, set before the items so that `use_index` can replace it.
    image->use = use_colour;

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (ParseImageModifier(*this, image.get(), tokenId))
                return true;
            // The colour keywords share one token, and Function_Id tells which was written; only
            // filter and transmit are meaningful here.
            if (tokenId != COLOUR_KEY_TOKEN)
                return false;
            const int channel = Token.Function_Id;
            if (channel != FILTER_TOKEN && channel != TRANSMIT_TOKEN)
                Expectation_Error("filter or transmit");
            ParsePaletteChannel(*this, image.get(), channel == FILTER_TOKEN);
            pigment->pattern.flags |= PATFLAG_FILTER_TRANSMIT;
            return true;
        });

    // The pigment receives the record only after all items have been read. Until then the smart
    // pointer owns it, and an error among the items releases it.
    pigment->pattern.vals.image = image.release();
    Parse_End();
}

void Parser::Parse_Bump_Map(Tnormal_Struct* normal)
{
    Parse_Begin();
    ImagePtr image(Parse_Image(kMapImageTypes, false));
    image->use = use_colour;

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId == BUMP_SIZE_TOKEN)
            {
                // The size goes straight to the normal, not into the image record; when it is
                // given more than once, the last value stands.
                normal->amount = static_cast<float>(Parse_Float());
                return true;
            }
            return ParseImageModifier(*this, image.get(), tokenId);
        });

    normal->pattern.vals.image = image.release();
    Parse_End();
}

void Parser::Parse_Image_Pattern(Pattern_Struct* pattern)
{
    Parse_Begin();
    ImagePtr image(Parse_Image(kMapImageTypes, false));
    image->use = use_colour;

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId == USE_ALPHA_TOKEN)
            {
                // Only this block accepts `use_alpha`. It writes the same field as `use_color` and
                // `use_index`, so the last of them written decides.
                image->use = use_alpha;
                return true;
            }
            return ParseImageModifier(*this, image.get(), tokenId);
        });

    pattern->vals.image = image.release();
    Parse_End();
}

} // namespace qel
