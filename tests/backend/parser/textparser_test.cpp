#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/textobject.h"
#include "backend/shape/truetype.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::CSGUnion;
using qel::TrueType;

struct ObjectDestroyer
{
    void operator()(qel::ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<qel::ObjectBase, ObjectDestroyer>;

class TextParserTest : public ::testing::Test
{
protected:
    // The union of the one text statement, read to its end.
    CSGUnion* Parse(const std::string& text)
    {
        qel::Parser& p = reader.Open(text);
        object.reset(p.Parse_Object());
        EXPECT_TRUE(reader.Received(qel_test::parser_messages::kError).empty()) << text;
        EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN) << text;
        auto* glyphs = dynamic_cast<CSGUnion*>(object.get());
        EXPECT_NE(glyphs, nullptr) << text;
        return glyphs;
    }

    static const TrueType& Glyph(const CSGUnion& csg, std::size_t i)
    {
        return *dynamic_cast<const TrueType*>(csg.children.at(i));
    }

    qel_test::ParserText reader{u"text.qel"};
    ObjectPtr object;
};

TEST_F(TextParserTest, StatementBuildsOneGlyphObjectPerCharacter)
{
    CSGUnion* glyphs = Parse("text { internal 1 \"Hi H\", 0.5, <0.1, 0, 0> scale 2 }");
    ASSERT_NE(glyphs, nullptr);
    ASSERT_EQ(glyphs->children.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Glyph(*glyphs, i).Depth, 0.5);
        EXPECT_NE(Glyph(*glyphs, i).Type & qel::OBJ_CHILD, 0);
    }
    // The same character shares the cached glyph; the space has no outline.
    EXPECT_EQ(Glyph(*glyphs, 0).Glyph, Glyph(*glyphs, 3).Glyph);
    EXPECT_EQ(Glyph(*glyphs, 2).Glyph->numberOfContours, 0);
    // The union's slight turn and the scale reach every glyph object: the
    // first one's x axis is doubled and turned a little towards y and z.
    const auto& m = Glyph(*glyphs, 0).objectTransform->matrix;
    EXPECT_NEAR(m[0][0], 2.0, 1e-9);
    EXPECT_GT(std::fabs(m[0][1]), 0.0);
    EXPECT_LT(std::fabs(m[0][1]), 2.0 * 2e-5);
    // The font's stream is closed after the layout.
    ASSERT_NE(reader.scene->TTFonts, nullptr);
    EXPECT_EQ(reader.scene->TTFonts->Stream, nullptr);
}

TEST_F(TextParserTest, StringsFollowTheSceneEncodingAndMayBeEmpty)
{
    EXPECT_TRUE(Parse("text { internal 2 \"\" 1, 0 }")->children.empty());

    // In UTF-8 "é" is one character, U+00E9, which the second built-in font
    // maps to a glyph of its own.
    qel::Parser& p = reader.Open("text { internal 2 \"\xC3\xA9\" 1, 0 }");
    reader.scene->stringEncoding = 1;
    object.reset(p.Parse_Object());
    auto* glyphs = dynamic_cast<CSGUnion*>(object.get());
    ASSERT_NE(glyphs, nullptr);
    ASSERT_EQ(glyphs->children.size(), 1u);
    EXPECT_EQ(Glyph(*glyphs, 0).Glyph->Char_Code, 0xE9);
    EXPECT_NE(Glyph(*glyphs, 0).Glyph->Glyph_Index, 0);
}

TEST_F(TextParserTest, BadStatementsAreParseErrors)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"text { }", "Expected 'ttf or internal', } found instead"},
        {"text { \"a.ttf\" \"A\" 1, 0 }", "Expected 'ttf or internal', string literal found instead"},
        // Only the four built-in fonts have numbers.
        {"text { internal 4 \"A\" 1, 0 }", "Built-in font number must be 0 (logo font), 1, 2 or 3."},
        {"text { internal -1 \"A\" 1, 0 }", "Built-in font number must be 0 (logo font), 1, 2 or 3."},
        {"text { internal 1e30 \"A\" 1, 0 }", "Built-in font number must be 0 (logo font), 1, 2 or 3."},
        {"text { internal 1 }", "Expected 'string expression', } found instead"},
        {"text { internal 1 \"A\" }", "Expected 'numeric expression', } found instead"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Parser& p = reader.Open(c.text);
        const auto f = reader.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_EQ(qel_test::ParserText::WithoutErrorPrefix(f.text), c.error);
    }
}

} // namespace
