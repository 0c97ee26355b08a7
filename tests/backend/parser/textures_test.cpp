/*
 * Tests how the parser turns finish, texture and material blocks into structs, in the current
 * syntax and in the flat one of version 200. Each reading opens a fresh parser over a short scene
 * text, with a default texture and a fixed set of identifiers, calls the block's parse method
 * directly, and compares the struct, the warnings or the error with its position. The results are
 * held by owning pointers and may outlive the parser that made them, but the parser member and the
 * warnings belong to the latest opening. Check those before the next text is opened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "qelmem.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using qel_test::parser_messages::kWarning;

// Lets a unique_ptr release a texture through Destroy_Textures, so a test may leave early on a
// failed ASSERT without leaking what was parsed.
struct TextureRelease
{
    void operator()(Texture_Struct* t) const { Destroy_Textures(t); }
};
using TexturePtr = std::unique_ptr<Texture_Struct, TextureRelease>;

// A bare finish is released straight with QEL_FREE, while textures and materials go through their
// own destroy functions.
struct FinishRelease
{
    void operator()(Finish_Struct* f) const
    {
        if (f != nullptr)
            QEL_FREE(f);
    }
};
using FinishPtr = std::unique_ptr<Finish_Struct, FinishRelease>;

struct MaterialRelease
{
    void operator()(Material_Struct* m) const { Destroy_Material(m); }
};
using MaterialPtr = std::unique_ptr<Material_Struct, MaterialRelease>;

// Texture, finish and material blocks read by their parsers from scene text
// that starts with the block's keyword, as the statements that hold them
// call them.
class TexturesTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    TexturesTest() : ParserText(u"textures.qel") {}
    // Calls CloseParser and not just the base's Close, because the default texture has to be
    // destroyed while the parser that points to it still exists.
    ~TexturesTest() override { CloseParser(); }

    // A parser over text with a default texture of its own: a plain layer
    // whose pigment has no type, whose finish has ambient 0.2, and no normal.
    // Identifiers of the scene fixture:
    //   T   a plain texture, pigment rgb <0, 1, 0>, finish phong 0.7
    //   PT  a patterned texture (bozo) without map
    //   P   a plain pigment rgb <0, 0, 1>
    //   N   a bumps normal of amount 0.9
    //   F   a finish of diffuse 0.3
    //   M   a material with texture T and an interior
    Parser& OpenText(const std::string& text, int version = 370)
    {
        // Tests open several texts in a row, so the previous parser and its default texture go
        // first.
        CloseParser();
        Parser& p = Open(text, version);
        Texture_Struct* d = Create_Texture();
        d->pigment = Create_Pigment();
        d->finish = Create_Finish();
        // A new finish has ambient 0.1. The different 0.2 here shows whether a parsed finish came
        // from the default texture or from Create_Finish.
        for (float& c : d->finish->ambient)
            c = 0.2f;
        p.Default_Texture = d;

        Texture_Struct* t = Create_Texture();
        t->pigment = Plain(0, 1, 0);
        t->finish = Create_Finish();
        t->finish->phong = 0.7f;
        Name("T", TEXTURE_ID_TOKEN, t);

        // Only the pattern type is set, which is enough to make the texture patterned. Building it
        // by hand passes by the parser's demand for a texture_map.
        Texture_Struct* pt = Create_Texture();
        pt->pattern.type = BozoPattern;
        Name("PT", TEXTURE_ID_TOKEN, pt);

        Name("P", PIGMENT_ID_TOKEN, Plain(0, 0, 1));

        Tnormal_Struct* n = Create_Tnormal();
        n->pattern.type = BumpsPattern;
        n->amount = 0.9f;
        Name("N", TNORMAL_ID_TOKEN, n);

        Finish_Struct* f = Create_Finish();
        f->diffuse = 0.3f;
        Name("F", FINISH_ID_TOKEN, f);

        Material_Struct* m = Create_Material();
        // M gets a copy because t already belongs to the symbol T, and each symbol's value is
        // freed with the symbol table.
        m->texture = Copy_Textures(t);
        m->interior = new Interior();
        m->interior->ior = 1.33f;
        Name("M", MATERIAL_ID_TOKEN, m);
        return p;
    }

    // Destroys the default texture before Close takes the parser away, and clears the pointer so
    // that nothing later meets freed memory. Without an open parser only Close runs, which makes
    // the destructor's call work in tests that opened nothing.
    void CloseParser()
    {
        if (parser)
        {
            Destroy_Textures(parser->Default_Texture);
            parser->Default_Texture = nullptr;
        }
        Close();
    }

    // Filter and transmit are zero, so such a pigment compares as {r, g, b, 0, 0} through Colour.
    static Pigment_Struct* Plain(float r, float g, float b)
    {
        Pigment_Struct* p = Create_Pigment();
        p->pattern.type = PlainPattern;
        p->colour = RGBFTColour(r, g, b, 0.0f, 0.0f);
        return p;
    }

    // The values are freed by the symbol table with the parser.
    void Name(const char* name, int kind, void* value) { parser->Add_Symbol(1, name, kind)->Data = value; }

    // "texture { ... }" read as an object modifier reads it.
    TexturePtr Texture(const std::string& text, int version = 370)
    {
        // The parser stays open after the return, so the caller can still look at its default
        // texture, its flags and its warnings.
        Parser& p = OpenText(text, version);
        return ReadTexture(p);
    }
    // Get_Token takes the texture keyword. The braces are read here, around Parse_Texture, because
    // that method handles only what stands between them.
    static TexturePtr ReadTexture(Parser& p)
    {
        p.Get_Token();
        p.Parse_Begin();
        // The texture has its owner before the closing brace is checked, so it is freed if
        // Parse_End leaves by an exception, for example on a leftover item.
        TexturePtr t(p.Parse_Texture());
        p.Parse_End();
        return t;
    }

    // Parses into a new finish and not into the default texture's one. No braces are read here,
    // because Parse_Finish reads its own.
    FinishPtr Finish(const std::string& text)
    {
        Parser& p = OpenText(text);
        p.Get_Token();
        Finish_Struct* f = Create_Finish();
        FinishPtr owner(f);
        // The address of the pointer is passed, so after the call f may point to another finish
        // than the one created above.
        p.Parse_Finish(&f);
        // The owner lets go without freeing, since the returned pointer takes over whatever f
        // holds now. If f is unchanged, keeping both would free one struct twice.
        owner.release();
        return FinishPtr(f);
    }

    // Parse_Material fills the struct it is given and reads its own braces, so only the keyword is
    // taken here. The caller's struct keeps its address, and no change of owner is needed as it is
    // for a finish.
    MaterialPtr Material(const std::string& text)
    {
        Parser& p = OpenText(text);
        p.Get_Token();
        MaterialPtr m(Create_Material());
        p.Parse_Material(m.get());
        return m;
    }

    // The error text of a block, without its "Parse Error: " prefix, and
    // its line and column.
    struct Problem
    {
        std::string text;
        std::int64_t line;
        std::int64_t column;
    };
    // Opens the text first and runs only the step under the base class's ErrorOf, which this
    // overload hides and which therefore has to be called by its qualified name.
    Problem ErrorOf(const std::string& text, const std::function<void(Parser&)>& step, int version = 370)
    {
        Parser& p = OpenText(text, version);
        const auto f = ParserText::ErrorOf([&] { step(p); });
        // Cuts at the first ": " only, so later colons stay in the message. In "Parse Error: x" it
        // is found at 11 and the text starts at 13. A message without one is kept whole.
        const std::size_t colon = f.text.find(": ");
        return {colon == std::string::npos ? f.text : f.text.substr(colon + 2), f.line, f.column};
    }
    Problem TextureError(const std::string& text, int version = 370)
    {
        return ErrorOf(
            text, [](Parser& p) { (void)ReadTexture(p); }, version);
    }
    Problem FinishError(const std::string& text)
    {
        return ErrorOf(text,
                       [](Parser& p)
                       {
                           p.Get_Token();
                           // The owner stays outside the parse call and only a raw copy of its
                           // pointer goes in, so the finish is freed when the step ends with the
                           // expected error.
                           FinishPtr f(Create_Finish());
                           Finish_Struct* raw = f.get();
                           p.Parse_Finish(&raw);
                       });
    }

    // The warning texts without their prefix.
    std::vector<std::string> Warnings()
    {
        std::vector<std::string> out;
        // As in ErrorOf, the first ": " ends the prefix. Every warning text is taken to have one.
        for (const std::string& t : Texts(kWarning))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }
    // A message text as the front end receives it: line breaks are blanks.
    static std::string Received(std::string text)
    {
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        return text;
    }

    // The order is red, green, blue, filter, transmit. The vectors are compared exactly, not with
    // a float tolerance, so expected values are written as float literals.
    static std::vector<float> Colour(const RGBFTColour& c)
    {
        return {c.red(), c.green(), c.blue(), c.filter(), c.transmit()};
    }
    static std::vector<float> Three(const float* c) { return {c[0], c[1], c[2]}; }
};

// ---- Finishes ----

TEST_F(TexturesTest, FinishDefaultsAndPlainValues)
{
    // An empty block shows the values of Create_Finish: ambient is 0.1 here, not the 0.2 of the
    // default texture, because the helper starts from a new finish.
    FinishPtr f = Finish("finish { }");
    EXPECT_FLOAT_EQ(f->diffuse, 0.6f);
    EXPECT_FLOAT_EQ(f->raw_diffuse, 0.6f);
    EXPECT_FLOAT_EQ(f->inverse_roughness, 20.0f);
    EXPECT_EQ(Three(f->ambient), std::vector<float>({0.1f, 0.1f, 0.1f}));

    // Sets many items at once to show that each finds its own field. A single number given for a
    // colour, like emission 0.5 or anisotropy 0.4, fills all three channels.
    f = Finish("finish { ambient rgb <0.1, 0.2, 0.3> emission 0.5 brilliance 2 crand 0.25 phong 0.4 "
               "phong_size 12 specular 0.3 reflection_exponent 4 conserve_energy "
               "irid { 0.35 thickness 0.2 turbulence <0.7, 0.1, 0> } "
               "subsurface { translucency rgb <0.1, 0.2, 0.3> anisotropy 0.4 } }");
    EXPECT_EQ(Three(f->ambient), std::vector<float>({0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(Three(f->emission), std::vector<float>({0.5f, 0.5f, 0.5f}));
    EXPECT_FLOAT_EQ(f->brilliance, 2.0f);
    EXPECT_FLOAT_EQ(f->crand, 0.25f);
    EXPECT_FLOAT_EQ(f->phong, 0.4f);
    EXPECT_FLOAT_EQ(f->phong_size, 12.0f);
    EXPECT_FLOAT_EQ(f->specular, 0.3f);
    // The exponent is stored as its reciprocal: 4 becomes 1 / 4 = 0.25.
    EXPECT_FLOAT_EQ(f->reflect_exponent, 0.25f);
    EXPECT_EQ(f->conserve_energy, 1);
    EXPECT_FLOAT_EQ(f->irid, 0.35f);
    EXPECT_FLOAT_EQ(f->irid_thickness, 0.2f);
    // The turbulence is written as a vector but kept as one float, which takes the first
    // component, 0.7.
    EXPECT_FLOAT_EQ(f->irid_turbulence, 0.7f);
    EXPECT_TRUE(f->use_subsurface);
    EXPECT_EQ(Three(f->subsurface_translucency), std::vector<float>({0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(Three(f->subsurface_anisotropy), std::vector<float>({0.4f, 0.4f, 0.4f}));
    // Compares the whole mask, so an experimental feature marked by mistake fails the test just as
    // a missing mark does.
    EXPECT_EQ(parser->experimentalFlags, 0x1u);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(TexturesTest, FinishIdentifierStartsTheFinish)
{
    FinishPtr f = Finish("finish { F phong 0.5 }");
    EXPECT_FLOAT_EQ(f->diffuse, 0.3f);
    // OpenText sets only diffuse on F. That raw_diffuse is 0.3 as well shows that the parser
    // brings the two into line for a finish taken from an identifier.
    EXPECT_FLOAT_EQ(f->raw_diffuse, 0.3f);
    EXPECT_FLOAT_EQ(f->phong, 0.5f);
}

// With albedo the stored value is scaled while the raw one stays as written. Diffuse is multiplied
// by (brilliance + 1) / 2: 0.6 with brilliance 3 gives 1.2, and 0.4 with brilliance 2 gives 0.6.
// Phong works the same way with phong_size: 0.5 * (9 + 1) / 2 = 2.5. The exponent may come before
// or after the albedo item, so the scaling cannot be done until the whole block has been read.
TEST_F(TexturesTest, FinishDiffuseBacksideAndAlbedo)
{
    struct Case
    {
        const char* text;
        // The back values are zero unless a second number follows diffuse, with or without a
        // comma. A later diffuse with one number sets them back to zero, as the fourth case shows.
        float diffuse, back, rawDiffuse, rawBack, phong, specular;
        std::uint32_t experimental;
    };
    // Specular albedo with roughness 0.5 (reciprocal 2): 4 / (4 * 1.5).
    const Case cases[] = {
        {"finish { diffuse albedo 0.6 brilliance 3 }", 1.2f, 0, 0.6f, 0, 0, 0, 0},
        {"finish { diffuse 0.6, 0.3 }", 0.6f, 0.3f, 0.6f, 0.3f, 0, 0, 0x20},
        {"finish { diffuse 0.6 0.3 }", 0.6f, 0.3f, 0.6f, 0.3f, 0, 0, 0x20},
        {"finish { diffuse 0.6, 0.3 diffuse 0.5 }", 0.5f, 0, 0.5f, 0, 0, 0, 0x20},
        {"finish { brilliance 2 diffuse albedo albedo 0.4, 0.2 }", 0.6f, 0.3f, 0.4f, 0.2f, 0, 0, 0x20},
        {"finish { phong albedo 0.5 phong_size 9 }", 0.6f, 0, 0.6f, 0, 2.5f, 0, 0},
        {"finish { specular albedo 1 roughness 0.5 }", 0.6f, 0, 0.6f, 0, 0, 4.0f / 6.0f, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        FinishPtr f = Finish(c.text);
        EXPECT_FLOAT_EQ(f->diffuse, c.diffuse);
        EXPECT_FLOAT_EQ(f->diffuse_back, c.back);
        EXPECT_FLOAT_EQ(f->raw_diffuse, c.rawDiffuse);
        EXPECT_FLOAT_EQ(f->raw_diffuse_back, c.rawBack);
        EXPECT_FLOAT_EQ(f->phong, c.phong);
        EXPECT_FLOAT_EQ(f->specular, c.specular);
        // The mark for a backside value is not taken back: in the case where a second diffuse
        // clears the back value, 0x20 still stands.
        EXPECT_EQ(parser->experimentalFlags, c.experimental);
    }
}

TEST_F(TexturesTest, FinishRoughnessAndMetallic)
{
    // Roughness is stored as its reciprocal, 1 / 0.05 = 20, and metallic without a number counts
    // as 1.
    FinishPtr f = Finish("finish { roughness 0.05 metallic }");
    EXPECT_FLOAT_EQ(f->inverse_roughness, 20.0f);
    EXPECT_FLOAT_EQ(f->metallic, 1.0f);
    EXPECT_TRUE(Warnings().empty());

    // Zero has no reciprocal, so it is stored as 0 and reported by a warning instead of an error.
    f = Finish("finish { roughness 0 metallic 0.3 }");
    EXPECT_FLOAT_EQ(f->inverse_roughness, 0.0f);
    EXPECT_FLOAT_EQ(f->metallic, 0.3f);
    EXPECT_EQ(Warnings(), std::vector<std::string>({"Zero roughness used."}));

    // The optional value is a full expression: -0.5 + 1 is read as 0.5, not as -0.5 with a
    // leftover sum.
    f = Finish("finish { metallic -0.5 + 1 }");
    EXPECT_FLOAT_EQ(f->metallic, 0.5f);

    // A vector after metallic is no value of it: it is the next item.
    const Problem p = FinishError("finish { metallic <0.3, 0, 0> }");
    EXPECT_EQ(p.text, "No matching } in 'finish', < found instead");
    EXPECT_EQ(p.line, 1);
    // Columns count from 0 and lines from 1. The 18 characters of "finish { metallic " stand
    // before the bracket.
    EXPECT_EQ(p.column, 18);
}

// Covers the short form, where one value is both minimum and maximum, and the block form, where
// one or two values may be followed by options. With fresnel on, a single value is the maximum
// only and the minimum becomes zero. Without it, or with two values, the numbers are used as
// given.
TEST_F(TexturesTest, FinishReflection)
{
    struct Case
    {
        const char* text;
        std::vector<float> minimum, maximum;
        float falloff;
        // The keyword alone turns this on, and "fresnel 0" leaves it off even though the keyword
        // is present.
        int fresnel;
        // The exponent is stored as its reciprocal, so exponent 2 expects 0.5, and one that is not
        // given stays at 1. Blur is the reciprocal of the roughness, 1 / 0.1 = 10, and a roughness
        // of 0 leaves both blur and blur count at 0, as if none had been written.
        float exponent, metallic, blur;
        int blurCount;
    };
    const std::vector<float> zero = {0, 0, 0};
    const Case cases[] = {
        {"finish { reflection 0.5 }", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 1, 0, 1, 0, 0, 0},
        {"finish { reflection rgb <0.1, 0.2, 0.3> }",
         {0.1f, 0.2f, 0.3f},
         {0.1f, 0.2f, 0.3f},
         1,
         0,
         1,
         0,
         0,
         0},
        {"finish { reflection { 0.5 fresnel } }", zero, {0.5f, 0.5f, 0.5f}, 1, 1, 1, 0, 0, 0},
        {"finish { reflection { 0.1, 0.9 fresnel } }",
         {0.1f, 0.1f, 0.1f},
         {0.9f, 0.9f, 0.9f},
         1,
         1,
         1,
         0,
         0,
         0},
        {"finish { reflection { 0.1 0.9 fresnel 0 } }",
         {0.1f, 0.1f, 0.1f},
         {0.9f, 0.9f, 0.9f},
         1,
         0,
         1,
         0,
         0,
         0},
        {"finish { reflection { 0.2 falloff 3 exponent 2 metallic } }",
         {0.2f, 0.2f, 0.2f},
         {0.2f, 0.2f, 0.2f},
         3,
         0,
         0.5f,
         1,
         0,
         0},
        {"finish { reflection { 0.2 metallic 0.25 } }",
         {0.2f, 0.2f, 0.2f},
         {0.2f, 0.2f, 0.2f},
         1,
         0,
         1,
         0.25f,
         0,
         0},
        {"finish { reflection { 0, 1 roughness 0.1 } }", zero, {1, 1, 1}, 1, 0, 1, 0, 10, 1185},
        {"finish { reflection { 0 roughness 0 } }", zero, zero, 1, 0, 1, 0, 0, 0},
        // Not a reflection value: the next item follows.
        {"finish { reflection phong 0.5 }", zero, zero, 1, 0, 1, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        FinishPtr f = Finish(c.text);
        EXPECT_EQ(Three(f->reflection_min), c.minimum);
        EXPECT_EQ(Three(f->reflection_max), c.maximum);
        EXPECT_FLOAT_EQ(f->reflection_falloff, c.falloff);
        EXPECT_EQ(f->reflection_type, c.fresnel);
        EXPECT_FLOAT_EQ(f->reflect_exponent, c.exponent);
        EXPECT_FLOAT_EQ(f->reflect_metallic, c.metallic);
        EXPECT_FLOAT_EQ(f->reflect_blur, c.blur);
        EXPECT_EQ(f->reflect_blur_count, c.blurCount);
    }
    // Reads the last case again to see that phong still got its own 0.5 and was not swallowed as
    // the missing reflection value.
    FinishPtr f = Finish("finish { reflection phong 0.5 }");
    EXPECT_FLOAT_EQ(f->phong, 0.5f);
}

TEST_F(TexturesTest, FinishErrors)
{
    struct Case
    {
        const char* text;
        const char* error;
        // A value out of range is noticed after the parser has looked one token further, so the
        // column is that of the following brace: 41 for "fresnel 2 }", where the 2 stands at 39. A
        // token that does not fit is reported at its own column, as with pigment at 9.
        int column;
    };
    const Case cases[] = {
        {"finish { reflection { 0.1, 0.9 fresnel 2 } }", "fresnel must be true or false", 41},
        {"finish { reflection { 0.1 fresnel -1 } }", "fresnel must be true or false", 37},
        // Roughness just below -1 drives the blur count past any integer.
        {"finish { reflection { 0.1 roughness -0.9999999 } }", "Reflection roughness out of range.", 47},
        {"finish { irid { thickness 0.2 } }", "Expected 'numeric expression', thickness found instead", 16},
        {"finish { pigment { } }", "No matching } in 'finish', pigment found instead", 9},
        {"finish { reflection { 0.5 phong 1 } }", "No matching } in 'reflection', phong found instead", 26},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Problem p = FinishError(c.text);
        EXPECT_EQ(p.text, c.error);
        EXPECT_EQ(p.line, 1);
        EXPECT_EQ(p.column, c.column);
    }
}

// The values belong to the interior, so a finish only keeps them in its legacy fields. Each
// keyword gives one warning, in the order of the text.
TEST_F(TexturesTest, FinishLegacyInteriorValuesWarn)
{
    FinishPtr f = Finish("finish { caustics 0.5 ior 1.5 refraction 0.8 }");
    EXPECT_FLOAT_EQ(f->legacy_caustics, 0.5f);
    EXPECT_FLOAT_EQ(f->legacy_ior, 1.5f);
    EXPECT_FLOAT_EQ(f->legacy_refraction, 0.8f);
    const std::vector<std::string> w = Warnings();
    ASSERT_EQ(w.size(), 3u);
    // All three warnings end with this text. It is compared letter for letter, spelling included,
    // so it has to change together with the parser's message.
    const char* const tail =
        "\n  Use of this syntax may not be backwards compatable with earlier versions of "
        "QelTrace.\n  The #version directive or +MV switch will not help.";
    // Received turns each line break into a blank, so the break and the two blanks that start the
    // tail arrive as three blanks after "statement.".
    EXPECT_EQ(w[0], Received(std::string("Caustics value should be specified in 'interior{...}' statement.") +
                             tail));
    EXPECT_EQ(w[1], Received(std::string("Index of refraction value should be specified in 'interior{...}' "
                                         "statement.") +
                             tail));
    EXPECT_EQ(w[2],
              Received(std::string("Refraction value unnecessary to turn on refraction.\nTo attenuate, the "
                                   "fade_power and fade_distance keywords should be specified in "
                                   "'interior{...}' statement.") +
                       tail));
}

// ---- Textures ----

TEST_F(TexturesTest, EmptyTextureIsTheDefault)
{
    TexturePtr t = Texture("texture { }");
    ASSERT_EQ(t->pattern.type, PlainPattern);
    EXPECT_EQ(Next_Layer(t.get()), nullptr);
    ASSERT_NE(t->pigment, nullptr);
    // The parts have to be copies. The test frees t while the parser's default texture is freed by
    // CloseParser, so a shared pigment or finish would be freed twice.
    EXPECT_NE(t->pigment, parser->Default_Texture->pigment);
    EXPECT_EQ(t->pigment->pattern.type, NoPattern);
    EXPECT_NE(t->finish, parser->Default_Texture->finish);
    EXPECT_EQ(t->tnormal, nullptr);
    // The ambient of 0.2 is the mark that OpenText puts on the default texture, so the finish was
    // copied from there and not newly made.
    EXPECT_FLOAT_EQ(t->finish->ambient[0], 0.2f);

    // Without a default texture the parser starts from a plain new one.
    Parser& p = OpenText("texture { }");
    Destroy_Textures(p.Default_Texture);
    // The pointer is cleared after the destroy because both the parse below and the later
    // CloseParser look at it.
    p.Default_Texture = nullptr;
    t = ReadTexture(p);
    ASSERT_EQ(t->pattern.type, PlainPattern);
    ASSERT_NE(t->pigment, nullptr);
    EXPECT_EQ(t->pigment->pattern.type, NoPattern);
    // With no default texture to copy, the finish has the 0.6 of a new one.
    EXPECT_FLOAT_EQ(t->finish->diffuse, 0.6f);
}

TEST_F(TexturesTest, PlainTextureParts)
{
    TexturePtr t = Texture("texture { pigment { rgb <1, 0, 0> } }");
    ASSERT_EQ(t->pattern.type, PlainPattern);
    EXPECT_EQ(Colour(t->pigment->colour), std::vector<float>({1, 0, 0, 0, 0}));
    EXPECT_EQ(t->tnormal, nullptr);
    EXPECT_FLOAT_EQ(t->finish->ambient[0], 0.2f);

    // Identifiers of a finish, a normal and a pigment may follow each other without blocks, and
    // here they do not stand in the usual order. Each replaces its own part of the copied default.
    t = Texture("texture { F N P }");
    EXPECT_FLOAT_EQ(t->finish->diffuse, 0.3f);
    ASSERT_NE(t->tnormal, nullptr);
    EXPECT_FLOAT_EQ(t->tnormal->amount, 0.9f);
    EXPECT_EQ(Colour(t->pigment->colour), std::vector<float>({0, 0, 1, 0, 0}));

    // Blocks after a texture identifier change that texture's copy part by part. The finish block
    // sets diffuse and leaves T's phong of 0.7, and the normal is new because T has none.
    t = Texture("texture { T finish { diffuse 0.4 } normal { bumps 0.25 } }");
    EXPECT_EQ(Colour(t->pigment->colour), std::vector<float>({0, 1, 0, 0, 0}));
    EXPECT_FLOAT_EQ(t->finish->phong, 0.7f);
    EXPECT_FLOAT_EQ(t->finish->diffuse, 0.4f);
    ASSERT_NE(t->tnormal, nullptr);
    EXPECT_EQ(t->tnormal->pattern.type, BumpsPattern);
    EXPECT_FLOAT_EQ(t->tnormal->amount, 0.25f);

    // Part identifiers stand only first.
    const Problem p = TextureError("texture { pigment { P } F }");
    EXPECT_EQ(p.text, "No matching } in 'texture', finish identifier found instead");
    // Once a block has been read, a part identifier no longer fits, so the error stands at F
    // itself, after 24 characters.
    EXPECT_EQ(p.column, 24);
}

// Where a transformation ends up depends on the kind of texture. A plain one hands it to its
// pigment and normal, while a patterned one takes it on its own pattern.
TEST_F(TexturesTest, TextureTransformsAndNoBumpScale)
{
    TexturePtr t = Texture("texture { pigment { P } normal { N } translate <1, 2, 3> no_bump_scale }");
    // Unlike the translation, the flag is set on the texture's own pattern in both kinds.
    EXPECT_NE(t->pattern.flags & PATFLAG_NO_BUMP_SCALE, 0);
    for (const Pattern_Struct* moved : {&t->pigment->pattern, &t->tnormal->pattern})
    {
        ASSERT_NE(moved->warps, nullptr);
        EXPECT_EQ(moved->warps->type, TransformWarp);
    }

    // A texture identifier of another kind reads only transformations.
    t = Texture("texture { PT scale 2 no_bump_scale }");
    EXPECT_EQ(t->pattern.type, BozoPattern);
    EXPECT_NE(t->pattern.flags & PATFLAG_NO_BUMP_SCALE, 0);
    ASSERT_NE(t->pattern.warps, nullptr);
    EXPECT_EQ(t->pattern.warps->type, TransformWarp);
    const Problem p = TextureError("texture { PT pigment { P } }");
    EXPECT_EQ(p.text, "No matching } in 'texture', pigment found instead");
}

// A patterned texture carries no pigment, normal or finish of its own: the copied defaults must be
// gone, because the textures in the map bring theirs.
TEST_F(TexturesTest, PatternedTexture)
{
    TexturePtr t = Texture("texture { bozo texture_map { [0 T] [1 T] } }");
    EXPECT_EQ(t->pattern.type, BozoPattern);
    EXPECT_EQ(t->pigment, nullptr);
    EXPECT_EQ(t->tnormal, nullptr);
    EXPECT_EQ(t->finish, nullptr);
    ASSERT_NE(t->pattern.blend_map, nullptr);
    EXPECT_EQ(t->pattern.blend_map->map_type, TextureBlendMap);
    EXPECT_EQ(t->pattern.blend_map->entry_count, 2);

    // Without a map there would be nothing to show, so the parser refuses the block, though the
    // hand-built PT can exist without one.
    const Problem p = TextureError("texture { bozo }");
    EXPECT_EQ(p.text, "Patterned texture must have texture_map.");
}

// Tiles are stored as a checker pattern with a texture map of two entries. The list after tile2
// goes to entry 0 and the list before it to entry 1, the reverse of the order in the text.
TEST_F(TexturesTest, Tiles)
{
    TexturePtr t = Texture("texture { tiles { texture { pigment { rgb 1 } } texture { T } tile2 "
                           "texture { pigment { rgb 0.25 } } } scale 2 }");
    ASSERT_EQ(t->pattern.type, CheckerPattern);
    EXPECT_EQ(t->pigment, nullptr);
    EXPECT_EQ(t->finish, nullptr);
    const Blend_Map_Struct* map = t->pattern.blend_map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map_type, TextureBlendMap);
    ASSERT_EQ(map->entry_count, 2);
    EXPECT_EQ(map->entries[0].value, 0.0f);
    EXPECT_EQ(map->entries[1].value, 1.0f);
    // The textures before tile2: the later one lies on top.
    const Texture_Struct* first = map->entries[1].vals.texture;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Colour(first->pigment->colour), std::vector<float>({0, 1, 0, 0, 0}));
    ASSERT_NE(Next_Layer(first), nullptr);
    // The white texture was written first and so lies below. The chain runs from the top layer
    // down and ends after two.
    EXPECT_EQ(Colour(Next_Layer(first)->pigment->colour), std::vector<float>({1, 1, 1, 0, 0}));
    EXPECT_EQ(Next_Layer(Next_Layer(first)), nullptr);
    const Texture_Struct* second = map->entries[0].vals.texture;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Colour(second->pigment->colour), std::vector<float>({0.25f, 0.25f, 0.25f, 0, 0}));
    // The scale after the tiles block applies to the checker as a whole, so the warp hangs on the
    // outer pattern.
    ASSERT_NE(t->pattern.warps, nullptr);
    EXPECT_EQ(t->pattern.warps->type, TransformWarp);

    struct Case
    {
        const char* text;
        const char* error;
        // The missing first texture is found only when the tiles block closes, hence column 38.
        // The two layering errors stand at the closing brace of the second texture, the point
        // where it would be joined to the first, while a missing tile2 is reported at the token
        // found in its place.
        int column;
    };
    const Case cases[] = {
        {"texture { tiles { tile2 texture { T } } }", "First texture missing from tiles", 38},
        {"texture { tiles { texture { T } } }", "Expected 'tile2', } found instead", 32},
        {"texture { tiles { texture { PT } texture { T } tile2 } }", "Cannot layer over a patterned texture.",
         45},
        {"texture { tiles { texture { T } texture { PT } tile2 } }",
         "Cannot layer a patterned texture over another.", 45},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Problem p = TextureError(c.text);
        EXPECT_EQ(p.text, c.error);
        EXPECT_EQ(p.line, 1);
        EXPECT_EQ(p.column, c.column);
    }
}

TEST_F(TexturesTest, MaterialMapSyntax)
{
    // The image statement is checked before any file is looked for.
    struct Case
    {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"texture { material_map { pot \"m.pot\" texture { T } } }", "File type not supported here."},
        {"texture { material_map { \"m.txt\" texture { T } } }",
         "Could not determine valid image file type from extension."},
        {"texture { material_map { texture { T } } }", "Expected 'map file spec', texture found instead"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextureError(c.text).text, c.error);
    }
    // The old orientation vector is skipped with a warning and reading goes on, which is why the
    // same error as in the first case follows.
    EXPECT_EQ(TextureError("texture { material_map { <1, 0, 0> pot \"m.pot\" texture { T } } }", 370).text,
              "File type not supported here.");
    // Warnings given before an error are kept, so they can be read after the failed parse.
    EXPECT_EQ(Warnings(), std::vector<std::string>(
                              {"Old style orientation vector or map type not supported. Ignoring value."}));
}

// ---- Materials ----

TEST_F(TexturesTest, MaterialBlocks)
{
    // Layers are chained as in a texture list: the later T is on top and the white one below it.
    // The interior_texture block fills a list of its own.
    MaterialPtr m = Material("material { texture { pigment { rgb 1 } } texture { T } "
                             "interior_texture { pigment { P } } }");
    ASSERT_NE(m->texture, nullptr);
    EXPECT_EQ(Colour(m->texture->pigment->colour), std::vector<float>({0, 1, 0, 0, 0}));
    ASSERT_NE(Next_Layer(m->texture), nullptr);
    EXPECT_EQ(Colour(Next_Layer(m->texture)->pigment->colour), std::vector<float>({1, 1, 1, 0, 0}));
    ASSERT_NE(m->interior_texture, nullptr);
    EXPECT_EQ(Colour(m->interior_texture->pigment->colour), std::vector<float>({0, 0, 1, 0, 0}));
    EXPECT_EQ(m->interior, nullptr);

    // An identifier's lists lie below what follows; its interior is copied.
    m = Material("material { M texture { pigment { rgb 1 } } rotate 90*y }");
    ASSERT_NE(m->texture, nullptr);
    EXPECT_EQ(Colour(m->texture->pigment->colour), std::vector<float>({1, 1, 1, 0, 0}));
    ASSERT_NE(Next_Layer(m->texture), nullptr);
    EXPECT_EQ(Colour(Next_Layer(m->texture)->pigment->colour), std::vector<float>({0, 1, 0, 0, 0}));
    const Material_Struct* named = static_cast<const Material_Struct*>(parser->Find_Symbol(1, "M")->Data);
    ASSERT_NE(m->interior, nullptr);
    // The material must own a separate interior with a single reference, so that freeing it leaves
    // M intact.
    EXPECT_NE(m->interior, named->interior);
    EXPECT_FLOAT_EQ(m->interior->ior, 1.33f);
    EXPECT_EQ(m->interior->references, 1);
    // The rotation reaches each layer, the one copied from M as well as the one added in the
    // block.
    for (const Texture_Struct* layer = m->texture; layer != nullptr; layer = Next_Layer(layer))
    {
        ASSERT_NE(layer->pigment->pattern.warps, nullptr);
        EXPECT_EQ(layer->pigment->pattern.warps->type, TransformWarp);
    }
    // M itself has no warp, which shows that the rotation worked on a copy and that later uses of
    // the identifier start unchanged.
    EXPECT_EQ(named->texture->pigment->pattern.warps, nullptr);

    // An interior block gives the material its interior.
    m = Material("material { interior { ior 1.5 } }");
    ASSERT_NE(m->interior, nullptr);
    EXPECT_FLOAT_EQ(m->interior->ior, 1.5f);
}

// ---- The flat texture syntax of scenes older than 3.0 ----

TEST_F(TexturesTest, OldSyntaxParts)
{
    // Version 200 turns on the flat syntax, where a normal pattern stands directly in the texture
    // and its number is the amount. It can still be mixed with a pigment block.
    TexturePtr t = Texture("texture { pigment { bozo } bumps 0.4 }", 200);
    ASSERT_EQ(t->pattern.type, PlainPattern);
    EXPECT_EQ(t->pigment->pattern.type, BozoPattern);
    ASSERT_NE(t->tnormal, nullptr);
    EXPECT_EQ(t->tnormal->pattern.type, BumpsPattern);
    EXPECT_FLOAT_EQ(t->tnormal->amount, 0.4f);

    // Finish and pigment items stand directly in the texture here. They store the same values as
    // in their blocks: roughness 0.1 becomes 10, metallic alone is 1, and one reflection number
    // sets both minimum and maximum.
    t = Texture(
        "texture { color red 1 ambient 0.3 diffuse 0.5 brilliance 2 phong 1 phong_size 20 specular 0.2 "
        "roughness 0.1 metallic reflection 0.25 crand 0.1 quick_color rgb 0.5 }",
        200);
    EXPECT_EQ(t->pigment->pattern.type, PlainPattern);
    EXPECT_EQ(Colour(t->pigment->colour), std::vector<float>({1, 0, 0, 0, 0}));
    EXPECT_EQ(Colour(t->pigment->quick_colour), std::vector<float>({0.5f, 0.5f, 0.5f, 0, 0}));
    const Finish_Struct* f = t->finish;
    EXPECT_EQ(Three(f->ambient), std::vector<float>({0.3f, 0.3f, 0.3f}));
    EXPECT_FLOAT_EQ(f->diffuse, 0.5f);
    EXPECT_FLOAT_EQ(f->raw_diffuse, 0.5f);
    EXPECT_FLOAT_EQ(f->brilliance, 2);
    EXPECT_FLOAT_EQ(f->phong, 1);
    EXPECT_FLOAT_EQ(f->phong_size, 20);
    EXPECT_FLOAT_EQ(f->specular, 0.2f);
    EXPECT_FLOAT_EQ(f->inverse_roughness, 10);
    EXPECT_FLOAT_EQ(f->metallic, 1);
    EXPECT_EQ(Three(f->reflection_min), std::vector<float>({0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(Three(f->reflection_max), std::vector<float>({0.25f, 0.25f, 0.25f}));
    EXPECT_FLOAT_EQ(f->crand, 0.1f);
    EXPECT_TRUE(Warnings().empty());

    // The default texture's ambient stays where the text sets none.
    t = Texture("texture { F P waves 0.3 frequency 2 phase 0.5 }", 200);
    EXPECT_FLOAT_EQ(t->finish->diffuse, 0.3f);
    EXPECT_EQ(Colour(t->pigment->colour), std::vector<float>({0, 0, 1, 0, 0}));
    // Frequency and phase written after a normal pattern go to the normal and not to the pigment.
    EXPECT_EQ(t->tnormal->pattern.type, WavesPattern);
    EXPECT_FLOAT_EQ(t->tnormal->pattern.frequency, 2);
    EXPECT_FLOAT_EQ(t->tnormal->pattern.phase, 0.5f);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(TexturesTest, OldSyntaxPigmentPatterns)
{
    // Two colours in a row, with nothing between them, fill the list of the checker: red is entry
    // 0 and green is entry 1.
    TexturePtr t = Texture("texture { checker red 1 green 1 }", 200);
    const Pigment_Struct* p = t->pigment;
    EXPECT_EQ(p->pattern.type, CheckerPattern);
    EXPECT_EQ(p->pattern.frequency, 0.0f);
    ASSERT_NE(p->pattern.blend_map, nullptr);
    ASSERT_EQ(p->pattern.blend_map->entry_count, 2);
    EXPECT_FLOAT_EQ(p->pattern.blend_map->entries[0].vals.colour[0], 1);
    EXPECT_FLOAT_EQ(p->pattern.blend_map->entries[1].vals.colour[1], 1);

    // A list pattern without colours still gets a full map, three entries for hexagon.
    t = Texture("texture { hexagon }", 200);
    EXPECT_EQ(t->pigment->pattern.type, HexagonPattern);
    ASSERT_NE(t->pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(t->pigment->pattern.blend_map->entry_count, 3);

    // The gradient vector is scaled to length 1, so <0, 2, 0> is stored with 1 in y. That is why a
    // zero vector has to be an error.
    t = Texture("texture { gradient <0, 2, 0> }", 200);
    EXPECT_EQ(t->pigment->pattern.type, GradientPattern);
    EXPECT_DOUBLE_EQ(t->pigment->pattern.vals.gradient[1], 1.0);

    t = Texture("texture { mandel 40 }", 200);
    EXPECT_EQ(t->pigment->pattern.type, MandelPattern);
    EXPECT_EQ(t->pigment->pattern.vals.fractal.iterations, 40);

    // The four turbulence keywords share a single warp, as the null next pointer shows. Octaves
    // are limited: 20 is stored as 10.
    t = Texture("texture { agate turbulence 0.5 octaves 20 omega 0.25 lambda 3 }", 200);
    EXPECT_EQ(t->pigment->pattern.type, AgatePattern);
    EXPECT_FLOAT_EQ(t->pigment->pattern.vals.agate_turb_scale, 1.0f);
    const Warps_Struct* w = t->pigment->pattern.warps;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->next, nullptr);
    ASSERT_EQ(w->type, ClassicTurbulenceWarp);
    // The cast to Turb_Struct holds only for a turbulence warp, so the type is asserted before it.
    const auto* turb = static_cast<const Turb_Struct*>(w);
    EXPECT_DOUBLE_EQ(turb->turbulence[0], 0.5);
    EXPECT_EQ(turb->octaves, 10);
    EXPECT_FLOAT_EQ(turb->omega, 0.25f);
    EXPECT_FLOAT_EQ(turb->lambda, 3.0f);

    // The lower limit of octaves is 1, so 0 is raised to it. The keyword creates the turbulence
    // warp even when no turbulence is given.
    t = Texture("texture { bozo octaves 0 color_map { [0 rgb 0] [1 rgb 1] } }", 200);
    EXPECT_EQ(static_cast<const Turb_Struct*>(t->pigment->pattern.warps)->octaves, 1);
    ASSERT_NE(t->pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(t->pigment->pattern.blend_map->entry_count, 2);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(TexturesTest, OldSyntaxKeywordsSelectTheirPatterns)
{
    // Each pattern keyword of the flat syntax, with the colour count of the
    // list patterns (0: no list).
    struct Case
    {
        const char* keyword;
        PatternType type;
        int colours;
    };
    const Case pigments[] = {
        {"bozo", BozoPattern, 0},     {"granite", GranitePattern, 0},       {"leopard", LeopardPattern, 0},
        {"marble", MarblePattern, 0}, {"onion", OnionPattern, 0},           {"spotted", SpottedPattern, 0},
        {"wood", WoodPattern, 0},     {"checker", CheckerPattern, 2},       {"hexagon", HexagonPattern, 3},
        {"square", SquarePattern, 4}, {"triangular", TriangularPattern, 6},
    };
    for (const Case& c : pigments)
    {
        SCOPED_TRACE(c.keyword);
        TexturePtr t = Texture(std::string("texture { ") + c.keyword + " }", 200);
        EXPECT_EQ(t->pigment->pattern.type, c.type);
        const Blend_Map_Struct* map = t->pigment->pattern.blend_map;
        // A pattern that is not a list must have no map at all, not an empty or a default one.
        if (c.colours == 0)
            EXPECT_EQ(map, nullptr);
        else
        {
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(map->entry_count, c.colours);
        }
    }

    const Case normals[] = {
        {"bumps", BumpsPattern, 0}, {"dents", DentsPattern, 0},       {"ripples", RipplesPattern, 0},
        {"waves", WavesPattern, 0}, {"wrinkles", WrinklesPattern, 0},
    };
    for (const Case& c : normals)
    {
        SCOPED_TRACE(c.keyword);
        // P comes first because a version 200 texture needs a typed pigment, and a normal pattern
        // alone would end in an error.
        TexturePtr t = Texture(std::string("texture { P ") + c.keyword + " 0.25 }", 200);
        ASSERT_NE(t->tnormal, nullptr);
        EXPECT_EQ(t->tnormal->pattern.type, c.type);
        EXPECT_FLOAT_EQ(t->tnormal->amount, 0.25f);
    }
    EXPECT_TRUE(Warnings().empty());
}

// These texts are accepted with a warning. A bare number after the pigment is taken as crand, and
// a modifier that does not suit the pattern before it is reported without ending the parse.
TEST_F(TexturesTest, OldSyntaxWarnings)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"texture { pigment { P } 0.5 }", {"Should use crand keyword in finish statement."}},
        {"texture { checker color_map { [0 rgb 0] [1 rgb 1] } }",
         {"Cannot use color map with this pigment type."}},
        {"texture { P bumps 0.3 frequency 2 }", {"Cannot use frequency with this normal."}},
        {"texture { P dents 0.3 phase 2 }", {"Cannot use phase with this normal."}},
        {"texture { P ambient 0.4 T }", {"Texture identifier overwriting previous values."}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        (void)Texture(c.text, 200);
        // Comparing whole lists also shows that no warning is left from the previous case and that
        // none is given twice.
        EXPECT_EQ(Warnings(), c.warnings);
    }

    TexturePtr t = Texture("texture { pigment { P } 0.5 }", 200);
    EXPECT_FLOAT_EQ(t->finish->crand, 0.5f);
    t = Texture("texture { P ambient 0.4 T }", 200);
    // T replaces the whole finish: 0.1 is the ambient of T's own new finish, neither the 0.4
    // written before it nor the 0.2 of the default.
    EXPECT_FLOAT_EQ(t->finish->ambient[0], 0.1f);
    EXPECT_FLOAT_EQ(t->finish->phong, 0.7f);

    // Old values of the interior.
    t = Texture("texture { P ior 1.5 refraction 0.5 }", 200);
    EXPECT_FLOAT_EQ(t->finish->legacy_ior, 1.5f);
    EXPECT_FLOAT_EQ(t->finish->legacy_refraction, 0.5f);
    ASSERT_EQ(Warnings().size(), 2u);
}

TEST_F(TexturesTest, OldSyntaxErrorsAndForms)
{
    struct Case
    {
        const char* text;
        const char* error;
        // A missing pigment is found at the end of the texture, and a zero gradient one token
        // after its value. For a file name the column is that of the first character after the
        // opening quote: in the image_map case the quote stands at 22 and 23 is expected.
        int column;
    };
    const Case cases[] = {
        {"texture { bumps 0.4 }", "Expected 'pigment identifier', } found instead", 20},
        {"texture { gradient 0 }", "Zero length gradient vector.", 21},
        {"texture { tiles { tile2 texture { T } } }", "First texture missing from tiles", 38},
        {"texture { image_map { \"a.txt\" } }", "Could not determine valid image file type from extension.",
         23},
        {"texture { bump_map { pot \"a.pot\" } }", "File type not supported here.", 26},
        {"texture { material_map { \"m.txt\" texture { T } } }",
         "Could not determine valid image file type from extension.", 26},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Problem p = TextureError(c.text, 200);
        EXPECT_EQ(p.text, c.error);
        EXPECT_EQ(p.line, 1);
        EXPECT_EQ(p.column, c.column);
    }

    // Inside #default a texture may leave its pigment untyped, and so may
    // the scenes older than 1.5.
    Parser& p = OpenText("texture { bumps 0.4 }", 200);
    // The switch belongs to the parser, so it has to be set between opening and reading. The
    // Texture helper does both in one call and cannot be used here.
    p.Not_In_Default = false;
    EXPECT_EQ(ReadTexture(p)->tnormal->pattern.type, BumpsPattern);
    // Version 100 drops the demand for a typed pigment without touching the switch.
    EXPECT_EQ(Texture("texture { bumps 0.4 }", 100)->tnormal->pattern.type, BumpsPattern);

    // A tiles texture and a texture identifier of another kind read only
    // transformations.
    TexturePtr t = Texture("texture { tiles { texture { T } tile2 } no_bump_scale }", 200);
    EXPECT_EQ(t->pattern.type, CheckerPattern);
    EXPECT_NE(t->pattern.flags & PATFLAG_NO_BUMP_SCALE, 0);
    t = Texture("texture { PT translate x }", 200);
    EXPECT_EQ(t->pattern.type, BozoPattern);
    // A patterned identifier after other items takes the place of everything read so far, so the
    // pigment and the bumps give way to the bozo pattern of PT.
    t = Texture("texture { P bumps 0.3 PT }", 200);
    EXPECT_EQ(t->pattern.type, BozoPattern);
}

} // namespace
