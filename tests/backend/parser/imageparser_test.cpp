/*
 * Runs short scene texts through a real parse task and checks the images, patterns, warnings and
 * errors that result. A test first writes or names its image files, which puts them on the
 * fixture's list of known files; Parse then starts a file server with that list, fills in the
 * scene data and runs the task to its end. The server plays both the front end and the back end,
 * so messages and file requests meet in one place. What a test looks at afterwards sits in a
 * Parsed record, which owns copies of the declared pigments, normals and textures as well as the
 * task and the server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/memostream.h"
#include "testsupport/parsetaskrun.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel;
using qel_base::FourCC;
using qel_base::Image;

constexpr QELMSType kWarning = FourCC("Warn");

// A parse task that tokenizes the text and hands the parser to a body.
class ImageTask : public Parser
{
public:
    // Text and body are taken by value and moved into members, so the task does not depend on the
    // caller's arguments once it is built.
    ImageTask(const std::shared_ptr<SceneData>& sd, std::string text, std::function<void(Parser&)> body)
        : Parser(sd, false, 0.0), text(std::move(text)), body(std::move(body))
    {
    }
    // Stop has to be called here, in the most derived destructor, while text and body still exist.
    // The base destructor runs after both are gone, and Run uses both.
    ~ImageTask() override { Stop(); }

protected:
    void Run() override
    {
        // The stream is built over the bytes of the member string, which lives as long as the task
        // and is not changed during the run.
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        // The name given here is the one that parse errors carry, so the tests compare errorFile
        // with it.
        Initialize_Tokenizer(new qel_base::ITextStream(u"img.qel", mem));
        body(*this);
    }

private:
    std::string text;
    std::function<void(Parser&)> body;
};

// Reads every token, so that the text's declarations run.
void ReadAll(Parser& p)
{
    // The bound ends the loop even if the end of the file is not reported, so a tokenizer that
    // stands still cannot hang the test.
    for (int i = 0; i < 100000; ++i)
    {
        p.Get_Token();
        if (p.CurrentToken().End_Of_File)
            return;
    }
}

// A finished parse: its diagnostics, and copies of the global identifiers
// it declared (taken before the parse's tables go).
struct Parsed
{
    // Declared before the task, so it is destroyed after it: the task's messages go to this
    // server.
    std::unique_ptr<qel_test::FileServer> frontend;
    std::unique_ptr<ImageTask> task;
    qel_test::ParseTaskOutcome out;
    std::vector<std::string> warnings;
    std::map<std::string, Pigment_Struct*> pigments;
    std::map<std::string, Tnormal_Struct*> normals;
    std::map<std::string, Texture_Struct*> textures;
    std::map<std::string, Vector3d> vectors;
    // Set by a body that calls Parse_Image itself; released with the result.
    ImageData* image = nullptr;

    // Frees each copy with the destroy function of its kind. The pointer to the task data has to
    // be fetched while the task exists; the data itself is freed at the end of the block, after
    // the task is gone.
    ~Parsed()
    {
        Destroy_Image(image);
        for (auto& p : pigments)
            Destroy_Pigment(p.second);
        for (auto& n : normals)
            Destroy_Tnormal(n.second);
        for (auto& t : textures)
            Destroy_Textures(t.second);
        if (task)
        {
            std::unique_ptr<Task::TaskData> data(task->GetDataPtr());
            task.reset();
        }
    }

    // Looks up a fixed list of names and copies what it finds, so a test that declares an
    // identifier under another name must add it to the list to see it. It must run inside the
    // task's body, after ReadAll has carried out the declarations. If reading ends in a parse
    // error this is not reached and the maps stay empty.
    void Snapshot(Parser& p)
    {
        for (const char* name : {"P", "Q", "R", "S", "N", "T", "E"})
        {
            const Sym_Table_Entry* e = p.Find_Symbol(1, name);
            // A test declares just a few of the names, so a missing one is normal and is skipped.
            if (e == nullptr || e->Data == nullptr)
                continue;
            switch (e->Token_Number)
            {
            case PIGMENT_ID_TOKEN:
                pigments[name] = Copy_Pigment(static_cast<const Pigment_Struct*>(e->Data));
                break;
            case TNORMAL_ID_TOKEN:
                normals[name] = Copy_Tnormal(static_cast<const Tnormal_Struct*>(e->Data));
                break;
            case TEXTURE_ID_TOKEN:
                textures[name] = Copy_Textures(static_cast<const Texture_Struct*>(e->Data));
                break;
            case VECTOR_ID_TOKEN:
                vectors[name] = *static_cast<const Vector3d*>(e->Data);
                break;
            // An identifier of another kind is passed over, and the accessors then give null for
            // it.
            default:
                break;
            }
        }
    }

    // Uses find rather than the index operator, which would insert an entry and could not be used
    // on a const map. An absent name gives null, so tests assert the result first.
    template <typename T> static T* Find(const std::map<std::string, T*>& m, const char* name)
    {
        auto it = m.find(name);
        return it != m.end() ? it->second : nullptr;
    }
    // The default name matches the one that the fixture's Pigment helper declares.
    Pigment_Struct* Pigment(const char* name = "P") const { return Find(pigments, name); }
    Tnormal_Struct* Normal(const char* name = "N") const { return Find(normals, name); }
    Texture_Struct* Texture(const char* name = "T") const { return Find(textures, name); }
    ImageData* PigmentImage(const char* name = "P") const
    {
        Pigment_Struct* p = Pigment(name);
        // The image is read without a look at the pattern type, so the name must belong to a
        // pigment whose pattern is made from an image.
        return p != nullptr ? p->pattern.vals.image : nullptr;
    }
};

class ImageParserTest : public ::testing::Test
{
protected:
    void SetUp() override { platform = std::make_unique<qel_base::DefaultPlatformBase>(); }
    // The platform object goes before the session hooks are reset, and SetUp makes a new one for
    // the next test.
    void TearDown() override
    {
        platform.reset();
        qel_base::ResetSessionHooks();
    }

    // Writes a file that the front end then knows by its full name.
    std::string File(const std::string& name, const std::string& bytes)
    {
        // The path is added to the known list, which is handed to the server when Parse starts. A
        // file must therefore be written before the parse that reads it. Tests of missing files
        // use temp.At instead, which leaves the list alone.
        EXPECT_TRUE(temp.Write(name, bytes));
        known.push_back(qel_base::UTF8toUCS2Lenient(temp.At(name)));
        return temp.At(name);
    }

    // An image written by the image writer of the type.
    std::string Written(const std::string& name, const Image& image, Image::ImageFileType type)
    {
        qel_test::MemOStream out;
        Image::Write(type, &out, &image, Image::WriteOptions());
        // Flushed first, so that bytes still held in the stream's buffer are part of the file.
        out.flush();
        const std::vector<std::uint8_t>& b = out.Bytes();
        return File(name, std::string(b.begin(), b.end()));
    }

    // A committed image fixture.
    std::string Committed(const std::string& name)
    {
        const std::string path = std::string(QEL_TEST_SOURCE_DIR) + "/base/image/data/" + name;
        // Committed files need to be on the known list just like the written ones.
        known.push_back(qel_base::UTF8toUCS2Lenient(path));
        return path;
    }

    // A 3 by 2 plain-text PPM whose pixel (x, y) holds red 40x + 10, green
    // 100y + 5 and blue 7 of 255.
    std::string Ppm(const std::string& name = "x.ppm")
    {
        // Rows are written from the top, and x runs fastest, as the format asks. The last pixel,
        // (2, 1), is 90 105 7.
        std::string text = "P3\n3 2\n255\n";
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                text += std::to_string(40 * x + 10) + " " + std::to_string(100 * y + 5) + " 7\n";
        return File(name, text);
    }

    // Runs the text to the end of its task and gathers the results. Without a body, the text is
    // read to its end and the declared identifiers are copied; a test with its own body does the
    // reading and copying that it needs itself. The setup function can change the scene data
    // before the task is made.
    std::unique_ptr<Parsed> Parse(const std::string& text, std::function<void(Parser&)> body = nullptr,
                                  const std::function<void(SceneData&)>& setup = nullptr)
    {
        auto r = std::make_unique<Parsed>();
        if (!body)
            body = [&r](Parser& p)
            {
                ReadAll(p);
                r->Snapshot(p);
            };
        // The server gets the list as it stands now; files added later are unknown to this parse.
        r->frontend = std::make_unique<qel_test::FileServer>(known);
        auto scene = std::make_shared<SceneData>();
        // Both addresses are the server's, so it receives what the parser sends to either side.
        scene->backendAddress = r->frontend->Address();
        scene->frontendAddress = r->frontend->Address();
        scene->sceneId = 3;
        scene->languageVersion = 370;
        // Applied after the defaults, so a test can replace them, for example the language version
        // with 200.
        if (setup)
            setup(*scene);
        // Warnings travel apart from the task's end: the marker sent after
        // the body arrives after all of them.
        qel_test::FileServer* frontend = r->frontend.get();
        // The body is copied into the task together with a plain pointer to the server, which the
        // record keeps alive for longer than the task.
        r->task = std::make_unique<ImageTask>(scene, text,
                                              [body, frontend](Parser& p)
                                              {
                                                  body(p);
                                                  EXPECT_TRUE(frontend->Flush(p.GetContext()));
                                              });
        r->out = qel_test::RunParseTask(*r->task, *r->frontend);
        // Warnings are picked out of the server's messages here. Errors and possible errors come
        // with the outcome of the run instead.
        for (const auto& m : r->frontend->Messages())
            if (m.GetIdentifier() == kWarning)
                r->warnings.push_back(m.GetString(FourCC("ETxt")));
        return r;
    }

    // The text of the parse error of the text, "" when there is none.
    std::string ErrorOf(const std::string& text, const std::function<void(SceneData&)>& setup = nullptr)
    {
        // The record is a temporary and goes at the end of this statement; the error text is
        // copied out before that.
        return Parse(text, nullptr, setup)->out.error;
    }

    // "#declare P = pigment { <block> }".
    static std::string Pigment(const std::string& block)
    {
        // The line break at the end keeps each declaration on a line of its own, so tests can tell
        // from the line number which statement an error belongs to.
        return "#declare P = pigment { " + block + " }\n";
    }
    static std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    qel_test::TempDir temp{"qelimg"};
    std::vector<qel_base::UCS2String> known;
};

std::string Stripped(const std::string& error)
{
    return qel_test::ParserText::WithoutErrorPrefix(error);
}

// Message texts without their prefix ("Parse Warning: " and the like).
std::vector<std::string> Texts(const std::vector<std::string>& messages)
{
    std::vector<std::string> out;
    for (const std::string& m : messages)
        out.push_back(m.substr(m.find(": ") + 2));
    return out;
}

// A text as the front end receives it: line breaks are blanks.
std::string AsReceived(std::string text)
{
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// ---- File types ----

TEST_F(ImageParserTest, FileTypesComeFromKeywordExtensionOrOutputType)
{
    // Five by four, unlike the 3 by 2 PPM, so the size found later shows which file was read.
    std::unique_ptr<Image> rgb(Image::Create(5, 4, Image::RGBLinear8));
    const std::string png = Written("pic.png", *rgb, Image::PNG);
    const std::string jpeg = Written("noext", *rgb, Image::JPEG);
    const std::string ppm = Ppm();

    struct Case
    {
        std::string spec;
        int outputType;
        int width, height;
    };
    const Case cases[] = {
        {Quoted(png), 0, 5, 4},          // typed by its extension
        {Quoted(jpeg), 4, 5, 4},         // no extension: the output type, JPEG
        {"ppm " + Quoted(ppm), 0, 3, 2}, // the keyword
        {"png " + Quoted(png), 1, 5, 4}, // the keyword wins over the output type
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.spec);
        // The output type is set for each case because it is what types a file name that has no
        // extension.
        auto r = Parse(Pigment("image_map { " + c.spec + " }"), nullptr,
                       [&](SceneData& sd) { sd.outputFileType = c.outputType; });
        EXPECT_EQ(r->out.error, "");
        const ImageData* image = r->PigmentImage();
        ASSERT_NE(image, nullptr);
        ASSERT_NE(image->image, nullptr);
        EXPECT_EQ(image->iwidth, c.width);
        EXPECT_EQ(image->iheight, c.height);
        // With no repeat given, the map size equals the image size in pixels, and the colour of
        // the image is used.
        EXPECT_EQ(image->width, float(c.width));
        EXPECT_EQ(image->height, float(c.height));
        EXPECT_EQ(image->use, use_colour);
        EXPECT_EQ(r->Pigment()->pattern.type, BitmapPattern);
    }

    struct Failure
    {
        std::string spec;
        int outputType;
        std::string error;
    };
    // The text file and the pot file are not created: their types are refused without a need to
    // open them. The JPEG without an extension fails here because output type 0 gives no file type
    // to fall back on.
    const Failure failures[] = {
        {Quoted(temp.At("notes.txt")), 0, "Could not determine valid image file type from extension."},
        {Quoted(jpeg), 0, "Could not determine valid input file type from output type."},
        {"pot " + Quoted(temp.At("a.pot")), 0, "File type not supported here."},
        {"png " + Quoted(temp.At("missing.png")), 0, "Cannot find image file."},
        {"texture", 0, "Expected 'map file spec', texture found instead"},
        {"sys \":vidcap:0\"", 0, "Beta-test video capture feature not implemented on this platform."},
    };
    for (const Failure& f : failures)
    {
        SCOPED_TRACE(f.spec);
        auto r = Parse("\n" + Pigment("image_map { " + f.spec + " }"), nullptr,
                       [&](SceneData& sd) { sd.outputFileType = f.outputType; });
        EXPECT_EQ(Stripped(r->out.error), f.error);
        EXPECT_EQ(r->out.line, 2);
        EXPECT_EQ(r->out.errorFile, "img.qel");
    }
}

TEST_F(ImageParserTest, AcceptedTypesAndOldStyleVectors)
{
    std::unique_ptr<Image> rgb(Image::Create(2, 2, Image::RGBLinear8));
    const std::string tga = Written("h.tga", *rgb, Image::TGA);
    const std::string iff = Committed("iff_netpbm_24.iff");

    // The height-field set: no iff, and no old-style vector before the type.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"iff " + Quoted(iff), "File type not supported here."},
             {"1 tga " + Quoted(tga),
              "Expected 'map file spec', float function 'float constant' found instead"},
             {"tga " + Quoted(tga), ""},
         })
    {
        SCOPED_TRACE(c.first);
        ImageData* image = nullptr;
        // The body calls Parse_Image directly, without a surrounding pigment, to try the
        // height-field set of types by itself.
        auto r =
            Parse(c.first, [&](Parser& p) { image = p.Parse_Image(Parser::kHeightFieldImageTypes, false); });
        // The record takes ownership here, before the assertions, since a failed ASSERT leaves the
        // test at once and would leak the image.
        r->image = image;
        EXPECT_EQ(Stripped(r->out.error), c.second);
        if (c.second.empty())
        {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->iwidth, 2);
        }
    }

    // The map set warns about each old-style vector and reads on.
    auto r = Parse(Pigment("image_map { <1, 0, 0> 2 iff " + Quoted(iff) + " }"));
    EXPECT_EQ(r->out.error, "");
    ASSERT_NE(r->PigmentImage(), nullptr);
    EXPECT_EQ(r->PigmentImage()->iwidth, 21);
    EXPECT_EQ(Texts(r->warnings),
              std::vector<std::string>(
                  2, "Old style orientation vector or map type not supported. Ignoring value."));
}

TEST_F(ImageParserTest, ReaderFailuresAreParseErrorsAtTheImageStatement)
{
    // The header promises 3 * 2 pixels of three bytes, 18 in all, but two bytes follow, so the
    // reader runs out of data.
    const std::string bad = File("bad.ppm", "P6\n3 2\n255\nab");
    auto r = Parse("#declare A = 1;\n" + Pigment("image_map { ppm " + Quoted(bad) + " }"));
    EXPECT_TRUE(r->out.failed);
    // The wording belongs to the reader, so the test asks just for some text and for the right
    // place.
    EXPECT_NE(r->out.error, "");
    EXPECT_EQ(r->out.line, 2);
    EXPECT_EQ(r->out.errorFile, "img.qel");

    // The loader's own failures, before any reader runs.
    const std::string ppm = Ppm();
    struct Case
    {
        unsigned int bit;
        std::string name;
        int code;
        std::string text;
    };
    // The first two values name no image type, so the loader fails although the file exists. In
    // the third the type is good and the file is missing.
    const Case cases[] = {
        {Parser::kOldStyleVectors, ppm, qel_base::DataTypeMismatch, "Unknown file type."},
        {0, ppm, qel_base::DataTypeMismatch, "Unknown file type."},
        {Parser::kImagePPM, temp.At("none.ppm"), qel_base::CannotOpenFile, "Cannot find image file."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int code = 0;
        std::string text;
        auto loaded =
            Parse("",
                  [&](Parser& p)
                  {
                      const qel_base::UCS2String name = qel_base::UTF8toUCS2Lenient(c.name);
                      // Caught inside the body so that the error code can be read as well as the
                      // text. Left uncaught, it would end the task. If nothing is thrown, code and
                      // text keep their empty values and the comparisons fail.
                      try
                      {
                          // The result belongs to the caller, so an image that does load is
                          // deleted at once.
                          delete Read_Image(&p, p.GetSceneData(), c.bit, name.c_str(), Image::ReadOptions());
                      }
                      catch (const qel_base::Exception& e)
                      {
                          code = e.error_code();
                          text = e.what();
                      }
                  });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ImageParserTest, ReaderWarningsAndReadersWithoutAnImage)
{
    // The reader's warning comes with the file name; tiff marks the
    // experimental feature.
    const std::string rgb16 = Committed("tiff_magick_rgb16.tif");
    std::uint32_t flags = 0;
    // This body replaces the default one, so no identifiers are copied. It reads the flags from
    // the parser inside the task, after the whole text has been read.
    auto r = Parse(Pigment("image_map { tiff " + Quoted(rgb16) + " }"),
                   [&](Parser& p)
                   {
                       ReadAll(p);
                       flags = p.experimentalFlags;
                   });
    EXPECT_EQ(r->out.error, "");
    EXPECT_EQ(Texts(r->warnings),
              std::vector<std::string>(
                  {rgb16 + ": Warning: reading 16 bits/sample TIFF file; components crunched to 8"}));
    EXPECT_NE(flags & 0x10, 0u);

    // A TIFF file its library cannot open gives no image.
    const std::string width0 = Committed("tiff_hand_width0.tif");
    // Here no image comes back from the reader, and the parser has to turn that into an error of
    // its own instead of going on with a null image.
    EXPECT_EQ(Stripped(ErrorOf(Pigment("image_map { tiff " + Quoted(width0) + " }"))), "Cannot read image.");
}

// ---- Gamma and premultiplication ----

TEST_F(ImageParserTest, GammaOptions)
{
    // One grey pixel of 128: decoded by the curve the options give.
    std::unique_ptr<Image> grey(Image::Create(1, 1, Image::RGBLinear8));
    grey->SetRGBValue(0, 0, 128u, 128u, 128u);
    const std::string png = Written("g.png", *grey, Image::PNG);
    // Holds the same value, 128, as the PNG. The first part of the test uses the PNG for the
    // message about its default gamma, the table uses the PPM for decoded values.
    const std::string ppm = File("g.ppm", "P3\n1 1\n255\n128 128 128\n");
    const char* kPngPossible =
        "PNG input image default gamma handling has changed for pre QelTrace 3.7 scenes;\n"
        "results may differ from original intention. See the documentation for more\n"
        "details.";
    // A 3.6 scene with assumed_gamma given.
    const std::string v36 = "#version 3.6;\n";
    auto assumedGamma = [](SceneData& sd)
    {
        sd.gammaMode = 1;
        sd.workingGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(1.0f);
    };

    // The message is a possible error, so the parse still succeeds. Giving a gamma explicitly, as
    // in the next parse, answers the question and keeps it quiet.
    auto old = Parse(v36 + Pigment("image_map { png " + Quoted(png) + " }"), nullptr, assumedGamma);
    EXPECT_EQ(old->out.error, "");
    // Compared in the form the front end receives, with blanks for the line breaks of the constant
    // above.
    EXPECT_EQ(Texts(old->out.possible), std::vector<std::string>({AsReceived(kPngPossible)}));
    auto given =
        Parse(v36 + Pigment("image_map { png " + Quoted(png) + " gamma 1.0 }"), nullptr, assumedGamma);
    EXPECT_EQ(given->out.error, "");
    EXPECT_EQ(given->out.possible, std::vector<std::string>());
    // A bump map is not gamma corrected: no question of its default gamma.
    auto bump =
        Parse(v36 + "#declare N = normal { bump_map { png " + Quoted(png) + " } }", nullptr, assumedGamma);
    EXPECT_EQ(bump->out.error, "");
    EXPECT_EQ(bump->out.possible, std::vector<std::string>());

    struct Case
    {
        std::string options;
        int gammaMode;
        float value;      // the pixel as read; < 0 for an error
        std::string text; // the error, or the possible error
    };
    const float srgb128 = float(qel_base::SRGBGammaCurve::Get()->Decode(128.0f / 255.0f));
    // With v = 128 / 255 = 0.502, gamma 1.0 keeps 0.502, srgb gives about 0.216, gamma 2.0 gives v
    // squared, about 0.252, and gamma 0.45 gives about 0.733. The value 0.45 is used as written in
    // both modes; the hint, 1 / 0.45 = 2.22222, comes in mode 2 but not in mode 0. The last case
    // mixes the options and repeats one.
    const Case cases[] = {
        {"gamma 1.0", 2, 128.0f / 255.0f, ""},
        {"gamma srgb", 2, srgb128, ""},
        {"gamma 2.0", 0, float(std::pow(128.0 / 255.0, 2.0)), ""},
        {"gamma 0", 2, -1.0f, "gamma value must be positive."},
        {"gamma 0.45", 2, float(std::pow(128.0 / 255.0, 0.45)),
         "Suspicious value 0.45 specified for gamma. Did you mean 2.22222?\n"},
        {"gamma 0.45", 0, float(std::pow(128.0 / 255.0, 0.45)), ""},
        {"premultiplied 1 gamma 1.0 premultiplied 0", 2, 128.0f / 255.0f, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options + " mode " + std::to_string(c.gammaMode));
        auto r = Parse(Pigment("image_map { ppm " + Quoted(ppm) + " " + c.options + " }"), nullptr,
                       [&](SceneData& sd)
                       {
                           sd.gammaMode = c.gammaMode;
                           sd.workingGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(1.0f);
                       });
        // A negative value marks a fatal error, after which there is no image to look at. A
        // possible error does not end the parse, so those cases go on to the pixel.
        if (c.value < 0.0f)
        {
            EXPECT_EQ(Stripped(r->out.error), c.text);
            continue;
        }
        EXPECT_EQ(r->out.error, "");
        EXPECT_EQ(Texts(r->out.possible), c.text.empty() ? std::vector<std::string>()
                                                         : std::vector<std::string>({AsReceived(c.text)}));
        const ImageData* image = r->PigmentImage();
        ASSERT_NE(image, nullptr);
        float red, green, blue;
        image->image->GetRGBValue(0, 0, red, green, blue);
        EXPECT_NEAR(red, c.value, 2e-3);
    }
}

// ---- Image map blocks ----

TEST_F(ImageParserTest, PaletteFilterAndTransmit)
{
    const std::string gif = Committed("gif_pillow_89a_pal256.gif");
    // The palette as the image reader delivers it, read without the parser, is the base against
    // which the changes are measured.
    std::vector<Image::RGBFTMapEntry> original;
    {
        std::unique_ptr<qel_base::IStream> in(
            qel_base::NewIStream(qel_base::Path(qel_base::UTF8toUCS2Lenient(gif)), 5));
        ASSERT_NE(in, nullptr);
        std::unique_ptr<Image> img(Image::Read(Image::GIF, in.get(), Image::ReadOptions()));
        ASSERT_TRUE(img->IsIndexed());
        ASSERT_EQ(img->GetColourMapSize(), 256u);
        img->GetColourMap(original);
    }

    auto palette = [](const ImageData* image)
    {
        std::vector<Image::RGBFTMapEntry> map;
        image->image->GetColourMap(map);
        return map;
    };

    // One entry changes; index 2.995 addresses entry 3.
    auto r = Parse(Pigment("image_map { gif " + Quoted(gif) + " transmit 3, 0.5 filter 2.995 1 }"));
    EXPECT_EQ(r->out.error, "");
    ASSERT_NE(r->PigmentImage(), nullptr);
    EXPECT_NE(r->Pigment()->pattern.flags & PATFLAG_FILTER_TRANSMIT, 0);
    std::vector<Image::RGBFTMapEntry> map = palette(r->PigmentImage());
    ASSERT_EQ(map.size(), 256u);
    for (unsigned int i = 0; i < 256; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(map[i].red, original[i].red);
        EXPECT_EQ(map[i].filter, i == 3 ? 1.0f : original[i].filter);
        EXPECT_EQ(map[i].transmit, i == 3 ? 0.5f : original[i].transmit);
    }

    // all: every entry, and the all values.
    r = Parse(Pigment("image_map { gif " + Quoted(gif) + " filter all 0.25 }"));
    EXPECT_EQ(r->out.error, "");
    // An exact comparison is fine, since 0.25 has an exact float form.
    for (const auto& e : palette(r->PigmentImage()))
        EXPECT_EQ(e.filter, 0.25f);
    EXPECT_EQ(r->PigmentImage()->all_filter, 0.25);

    // A true-colour image takes only the all values.
    const std::string ppm = Ppm();
    // There is no palette to change here, so the value is kept in the image record, and filter
    // stays 0.
    r = Parse(Pigment("image_map { ppm " + Quoted(ppm) + " transmit all 0.5 }"));
    EXPECT_EQ(r->out.error, "");
    EXPECT_EQ(r->PigmentImage()->all_transmit, 0.5);
    EXPECT_EQ(r->PigmentImage()->all_filter, 0.0);
    EXPECT_NE(r->Pigment()->pattern.flags & PATFLAG_FILTER_TRANSMIT, 0);

    // The palette has 256 entries, so 300 is past its end and -1.5 is before its start; 1e30 must
    // be refused before it can become an index. On the PPM even index 0 is an error, because no
    // palette exists.
    const std::pair<std::string, std::string> errors[] = {
        {"gif " + Quoted(gif) + " filter 300, 1", "FILTER color register value out of range."},
        {"gif " + Quoted(gif) + " transmit -1.5, 1", "TRANSMIT color register value out of range."},
        {"gif " + Quoted(gif) + " transmit 1e30, 1", "TRANSMIT color register value out of range."},
        {"ppm " + Quoted(ppm) + " filter 1, 1",
         "Keyword 'filter' cannot be used with non color-mapped image."},
        {"ppm " + Quoted(ppm) + " transmit 0 1",
         "Keyword 'transmit' cannot be used with non color-mapped image."},
        {"ppm " + Quoted(ppm) + " alpha 1",
         "Expected 'filter or transmit', color keyword 'alpha' found instead"},
    };
    for (const auto& e : errors)
    {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(Stripped(ErrorOf(Pigment("image_map { " + e.first + " }"))), e.second);
    }
}

TEST_F(ImageParserTest, ModifiersOfTheThreeBlocks)
{
    const std::string ppm = Quoted(Ppm());
    // One text declares five identifiers, and the names are ones that Snapshot copies.
    auto r =
        Parse(Pigment("image_map { ppm " + ppm +
                      " map_type 1 interpolate 2 once use_index offset <0.5, 0.25> repeat <2, 3> }") +
              "#declare N = normal { bump_map { ppm " + ppm + " bump_size 3 interpolate 4 map_type 5 } }\n" +
              "#declare Q = pigment { image_pattern { ppm " + ppm + " use_alpha } }\n" +
              "#declare R = pigment { image_pattern { ppm " + ppm + " use_index interpolate 3 } }\n" +
              "#declare S = pigment { image_pattern { ppm " + ppm + " use_index use_color } }\n");
    ASSERT_EQ(r->out.error, "");

    const ImageData* map = r->PigmentImage();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map_type, SPHERICAL_MAP);
    EXPECT_EQ(map->interpolation, BILINEAR);
    EXPECT_TRUE(map->once);
    EXPECT_EQ(map->use, use_index);
    // The offset is stored in pixels with its sign turned: -(0.5 * 3) = -1.5 and -(0.25 * 2) =
    // -0.5. The repeat does not enter into it. The size is multiplied by the repeat: 3 * 2 = 6 and
    // 2 * 3 = 6.
    EXPECT_EQ(map->offset[0], -1.5);
    EXPECT_EQ(map->offset[1], -0.5);
    EXPECT_EQ(map->width, 6.0f);
    EXPECT_EQ(map->height, 6.0f);
    // An image map has frequency 0 unless the text says otherwise.
    EXPECT_EQ(r->Pigment()->pattern.frequency, 0.0f);

    const Tnormal_Struct* normal = r->Normal("N");
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->pattern.type, BitmapPattern);
    ASSERT_NE(normal->pattern.vals.image, nullptr);
    // The amount comes from bump_size. The use mode was not given in this block and stays at
    // colour.
    EXPECT_EQ(normal->amount, 3.0f);
    EXPECT_EQ(normal->pattern.vals.image->interpolation, NORMALIZED_DIST);
    EXPECT_EQ(normal->pattern.vals.image->map_type, TORUS_MAP);
    EXPECT_EQ(normal->pattern.vals.image->use, use_colour);

    // The image pattern's use modes are those the lookup knows.
    const struct
    {
        const char* name;
        unsigned char use;
    } patterns[] = {{"Q", use_alpha}, {"R", use_index}, {"S", use_colour}};
    for (const auto& p : patterns)
    {
        SCOPED_TRACE(p.name);
        const ImageData* image = r->PigmentImage(p.name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(r->Pigment(p.name)->pattern.type, ImagePattern);
        EXPECT_EQ(image->use, p.use);
    }

    // Every block refuses what its lookup cannot do; the record read so far
    // is released (the sanitizer build sees a leak otherwise).
    const char* blocks[] = {"pigment { image_map { ppm %s %s } }", "normal { bump_map { ppm %s %s } }",
                            "pigment { image_pattern { ppm %s %s } }"};
    // Map types 3 and 4 are refused although 5 is valid, so a check of the upper limit alone would
    // not do. For interpolate, 2, 3 and 4 are accepted and the values on both sides of them are
    // not. A repeat of 1e300 is positive but too large, and has a message of its own.
    const std::pair<const char*, const char*> errors[] = {
        {"map_type 3", "Invalid map_type value."},
        {"map_type 4", "Invalid map_type value."},
        {"map_type -1", "Invalid map_type value."},
        {"map_type 1e30", "Invalid map_type value."},
        {"interpolate 1", "Invalid interpolate value."},
        {"interpolate 5", "Invalid interpolate value."},
        {"interpolate (0/0)", "Invalid interpolate value."},
        {"repeat <0, 1>", "Zero or Negative Image Repeat Vector."},
        {"repeat <1, -2>", "Zero or Negative Image Repeat Vector."},
        {"repeat <1e300, 1>", "Image repeat vector is out of range."},
    };
    for (const char* block : blocks)
    {
        for (const auto& e : errors)
        {
            // The buffer has to hold the block, the path and the modifier. Text that does not fit
            // is cut off, and the parse would then fail with a different message.
            char text[512];
            std::snprintf(text, sizeof text, block, ppm.c_str(), e.first);
            SCOPED_TRACE(text);
            EXPECT_EQ(Stripped(ErrorOf(std::string("#declare X = ") + text)), e.second);
        }
    }
}

// ---- Function images ----

TEST_F(ImageParserTest, FunctionImages)
{
    // A size may be written with or without the comma. E takes the extent of P, which for a 4 by 3
    // image is <4, 3, 0>.
    auto r = Parse(
        Pigment("image_map { function 4, 3 { x } }") +
        "#declare Q = pigment { image_map { function 2.6 2.4 { pigment { rgbt <1, 0.5, 0.25, 0.5> } } } }\n"
        "#declare E = max_extent(P);\n");
    ASSERT_EQ(r->out.error, "");
    const ImageData* grey = r->PigmentImage();
    ASSERT_NE(grey, nullptr);
    ASSERT_NE(grey->image, nullptr);
    // A float function gives a 16-bit grey image. The function is taken at x / (4 - 1), so the
    // columns hold 0, 1/3, 2/3 and 1, the same in each row, within one 16-bit step.
    EXPECT_EQ(grey->image->GetImageDataType(), Image::GrayLinear16);
    EXPECT_EQ(grey->iwidth, 4);
    EXPECT_EQ(grey->iheight, 3);
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 4; ++x)
            EXPECT_NEAR(grey->image->GetGrayValue(x, y), x / 3.0, 1.0 / 65535) << x << "," << y;
    ASSERT_EQ(r->vectors.count("E"), 1u);
    EXPECT_EQ(r->vectors["E"][0], 4.0);
    EXPECT_EQ(r->vectors["E"][1], 3.0);
    EXPECT_EQ(r->vectors["E"][2], 0.0);

    // A pigment function: its five results, sizes rounded to 3 by 2.
    const ImageData* colour = r->PigmentImage("Q");
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->image->GetImageDataType(), Image::RGBALinear16);
    EXPECT_EQ(colour->iwidth, 3);
    EXPECT_EQ(colour->iheight, 2);
    // Colours are stored as the function gave them, not multiplied by the alpha, so red reads back
    // as 1.0 although the pixel is half transparent.
    EXPECT_FALSE(colour->image->IsPremultiplied());
    float red, green, blue, filter, transmit;
    colour->image->GetRGBFTValue(2, 1, red, green, blue, filter, transmit);
    EXPECT_NEAR(red, 1.0, 1e-4);
    EXPECT_NEAR(green, 0.5, 1e-4);
    EXPECT_NEAR(blue, 0.25, 1e-4);
    EXPECT_NEAR(transmit, 0.5, 1e-4);

    // The limits apply after rounding: 1.4 becomes 1 and is too small. In the 65536 by 1025 case
    // each side is within its limit, but the product, 67174400 pixels, is too large. A transform
    // function yields neither a number nor a colour.
    const std::pair<const char*, const char*> errors[] = {
        {"function 1, 3 { x }", "Function image width and height must be at least 2."},
        {"function 3, 1.4 { x }", "Function image width and height must be at least 2."},
        {"function 0, 0 { x }", "Function image width and height must be at least 2."},
        {"function -5, 3 { x }", "Function image width and height must be at least 2."},
        {"function 3, 1e30 { x }", "Function image width and height must be at most 65536."},
        {"function 65536, 1025 { x }", "Function image is too large."},
        {"function 2, 2 { transform { scale 2 } }", "Unsupported function type in function image."},
    };
    for (const auto& e : errors)
    {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(Stripped(ErrorOf(Pigment(std::string("image_map { ") + e.first + " }"))), e.second);
    }
    // Searching backwards from position 0 can match at the very start alone, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(
        Stripped(ErrorOf(Pigment("image_map { function 2, 2 x }"))).rfind("Missing { after 'expression'", 0),
        0u);
}

// ---- Material maps and the old texture syntax ----

TEST_F(ImageParserTest, MaterialMaps)
{
    const std::string ppm = Quoted(Ppm());
    // The modifiers stand between the file and the first texture, and the textures follow one
    // after another.
    auto r = Parse("#declare T = texture { material_map { ppm " + ppm +
                   " map_type 2 interpolate 3 once offset <1, 0> repeat <1, 2> texture { pigment { rgb 1 } } "
                   "texture { pigment { rgb 0 } } texture { pigment { rgb x } } } }\n");
    ASSERT_EQ(r->out.error, "");
    const Texture_Struct* t = r->Texture("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pattern.type, BitmapPattern);
    // The textures hang in a list of their own, so the outer texture has no pigment. The count it
    // stores must agree with the length of that list.
    EXPECT_EQ(t->pigment, nullptr);
    EXPECT_EQ(t->material_count, 3);
    int chained = 0;
    for (const Texture_Struct* m = t->materials; m != nullptr; m = m->next_material)
        ++chained;
    EXPECT_EQ(chained, 3);
    const ImageData* image = t->pattern.vals.image;
    ASSERT_NE(image, nullptr);
    // The use mode is index although the text does not ask for it, since the image serves to
    // choose among the textures.
    EXPECT_EQ(image->use, use_index);
    EXPECT_EQ(image->map_type, CYLINDRICAL_MAP);
    EXPECT_EQ(image->interpolation, BICUBIC);
    EXPECT_TRUE(image->once);
    // As with the other blocks, the offset is in pixels and negated, -(1 * 3) = -3, and the height
    // is 2 rows times a repeat of 2.
    EXPECT_EQ(image->offset[0], -3.0);
    EXPECT_EQ(image->height, 4.0f);

    // At least one texture is needed, with or without modifiers before it. After the first texture
    // modifiers are no longer read, so use_index is met where the closing brace is expected.
    const std::pair<const char*, const char*> errors[] = {
        {"", "Expected 'texture', } found instead"},
        {"once", "Expected 'texture', } found instead"},
        {"map_type 3 texture { }", "Invalid map_type value."},
        {"map_type 4 texture { }", "Invalid map_type value."},
        {"map_type -1 texture { }", "Invalid map_type value."},
        {"map_type 1e30 texture { }", "Invalid map_type value."},
        {"interpolate 1 texture { }", "Invalid interpolate value."},
        {"interpolate 5 texture { }", "Invalid interpolate value."},
        {"interpolate -1e30 texture { }", "Invalid interpolate value."},
        {"repeat <0, 1> texture { }", "Zero or Negative Image Repeat Vector."},
        {"repeat <1, -2> texture { }", "Zero or Negative Image Repeat Vector."},
        {"texture { } use_index", "No matching } in 'material_map', use_index found instead"},
    };
    for (const auto& e : errors)
    {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(
            Stripped(ErrorOf("#declare T = texture { material_map { ppm " + ppm + " " + e.first + " } }")),
            e.second);
    }
}

TEST_F(ImageParserTest, OldTextureSyntaxMapsAndBumps)
{
    const std::string ppm = Quoted(Ppm());
    Texture_Struct* t = nullptr;
    // This body parses the texture itself instead of using a declaration. The language version 200
    // set below goes with the old syntax, in which the maps stand directly in the texture without
    // a pigment or normal around them.
    auto r = Parse(
        "texture { image_map { ppm " + ppm + " once } bump_map { ppm " + ppm + " bump_size 2 } }",
        [&](Parser& p)
        {
            // Takes the word texture, so that Parse_Begin meets the opening brace. Parse_Texture
            // reads what is inside, and the closing brace is left to Parse_End.
            p.Get_Token();
            p.Parse_Begin();
            t = p.Parse_Texture();
            p.Parse_End();
        },
        [](SceneData& sd) { sd.languageVersion = 200; });
    ASSERT_EQ(r->out.error, "");
    ASSERT_NE(t, nullptr);
    // Handed to the record before the remaining assertions, so that the texture is destroyed with
    // it even if one of them ends the test early.
    r->textures["T"] = t;
    ASSERT_NE(t->pigment, nullptr);
    EXPECT_EQ(t->pigment->pattern.type, BitmapPattern);
    ASSERT_NE(t->pigment->pattern.vals.image, nullptr);
    // The modifiers stay with their own block: once belongs to the pigment's image, and bump_size
    // 2 becomes the normal's amount.
    EXPECT_TRUE(t->pigment->pattern.vals.image->once);
    EXPECT_EQ(t->pigment->pattern.frequency, 0.0f);
    ASSERT_NE(t->tnormal, nullptr);
    EXPECT_EQ(t->tnormal->pattern.type, BitmapPattern);
    ASSERT_NE(t->tnormal->pattern.vals.image, nullptr);
    EXPECT_EQ(t->tnormal->amount, 2.0f);
    EXPECT_EQ(t->tnormal->pattern.frequency, 0.0f);
}

} // namespace
