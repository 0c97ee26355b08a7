/*
 * Parses height_field statements from text and checks the object that comes out, or the message
 * and position of the error. The fixture opens the text through its reader, lets the parser build
 * one object and keeps that object in a member. The pointer a test receives from Parse is
 * therefore borrowed and lasts until the next parse replaces the object. Small function images
 * stand in for image files, so the expected heights can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/hfield.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::HField;
using qel::ObjectBase;

// Lets a unique_ptr release scene objects through Destroy_Object instead of a plain delete.
struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class HFieldParserTest : public ::testing::Test
{
protected:
    // The height field of the one statement of text, read to its end.
    HField* Parse(const std::string& text, int version = 370)
    {
        qel::Parser& p = reader.Open(text, version);
        object.reset(p.Parse_Object());
        EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN) << text;
        // The cast gives null both for a missing object and for one of another type, so callers
        // assert the result before they use it.
        HField* field = dynamic_cast<HField*>(object.get());
        EXPECT_NE(field, nullptr) << text;
        return field;
    }

    qel_test::ParserText::Failure ErrorOf(const std::string& text)
    {
        qel::Parser& p = reader.Open(text);
        // The member is set when Parse_Object returns. A parse that fails leaves it as it was,
        // which is how the error test sees null.
        qel_test::ParserText::Failure f = reader.ErrorOf([&] { object.reset(p.Parse_Object()); });
        f.text = qel_test::ParserText::WithoutErrorPrefix(f.text);
        return f;
    }

    qel_test::ParserText reader{u"hfield.qel"};
    ObjectPtr object;
};

} // namespace

TEST_F(HFieldParserTest, AFunctionImageGivesTheGridInTheUnitCube)
{
    // Pixel (x, y) of the 3 x 2 image takes the function at (x / 2, y):
    // x / 2, the same on both rows; heights 0, about 32768 and 65535.
    HField* f = Parse("height_field { function 3, 2 { x } }");
    ASSERT_NE(f, nullptr);
    // The limits are two below the image size: 3 columns give 1 and 2 rows give 0. Heights are
    // indexed row first, then column.
    EXPECT_EQ(f->data->max_x, 1);
    EXPECT_EQ(f->data->max_z, 0);
    EXPECT_EQ(f->data->heights[0][0], 0);
    EXPECT_NEAR(f->data->heights[1][1], 32767.5, 1);
    EXPECT_EQ(f->data->heights[1][2], 65535);
    EXPECT_EQ(f->data->normals, nullptr);
    EXPECT_NE(f->Flags & qel::FLAG_HIERARCHY, 0u);
    // The box reaches 0.001 below the lowest height and 0.001 above the highest, hence a height of
    // 65535.002 before scaling.
    EXPECT_DOUBLE_EQ(f->corner1[1], -0.001);
    EXPECT_DOUBLE_EQ(f->corner2[0], 2);
    EXPECT_DOUBLE_EQ(f->corner2[1], 65535.001);
    EXPECT_DOUBLE_EQ(f->corner2[2], 1);
    // The scaling (1 / 2, 1 / 65536, 1) maps the grid into the unit cube.
    EXPECT_NEAR(f->bbox.corner[0], 0, 1e-6);
    EXPECT_NEAR(f->bbox.corner[2], 0, 1e-6);
    EXPECT_NEAR(f->bbox.lengths[0], 1, 1e-6);
    EXPECT_NEAR(f->bbox.lengths[1], 65535.002 / 65536, 1e-6);
    EXPECT_NEAR(f->bbox.lengths[2], 1, 1e-6);
}

TEST_F(HFieldParserTest, SmoothWaterLevelAndHierarchyOff)
{
    struct Case
    {
        const char* text;
        int version;
        bool smooth, hierarchy;
        double floor;
    };
    // A level of 0.5 is 0.5 * 65536 = 32768, and 128 of 256 is the same half. In the third case
    // 0.1 gives about 6554, below the lowest height of 0.25 * 65535 = 16383.75.
    const Case cases[] = {
        {"height_field { function 3, 2 { x } smooth water_level 0.5 }", 370, true, true, 32768 - 0.001},
        // Before 2.0 the level is in 256ths.
        {"height_field { function 3, 2 { x } water_level 128 }", 100, false, true, 32768 - 0.001},
        // A level below the lowest height leaves the lowest height the floor.
        {"height_field { function 3, 2 { 0.25 + x / 2 } water_level 0.1 }", 370, false, true,
         0.25 * 65535 - 0.001},
        {"height_field { function 3, 2 { x } hierarchy off }", 370, false, false, -0.001},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        HField* f = Parse(c.text, c.version);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ((f->Flags & qel::FLAG_SMOOTHED) != 0, c.smooth);
        EXPECT_EQ(f->data->normals != nullptr, c.smooth);
        EXPECT_EQ((f->Flags & qel::FLAG_HIERARCHY) != 0, c.hierarchy);
        EXPECT_NEAR(f->corner1[1], c.floor, 1);
        EXPECT_EQ(f->data->block_count_x, 1);
        EXPECT_EQ(f->data->block_count_z, 1);
    }
}

TEST_F(HFieldParserTest, ErrorsWithTheirPlaces)
{
    struct Case
    {
        const char* text;
        const char* error;
        std::int64_t line, column;
    };
    // Columns count from 0: smooth, the sixteenth character, is at 15. A bad width is reported at
    // the comma after it, before the height is read. The difference of two infinities is not a
    // number and fails the lower limit.
    const Case cases[] = {
        {"height_field { iff \"a.iff\" }", "File type not supported here.", 1, 20},
        {"height_field { function 1, 5 { x } }", "Function image width and height must be at least 2.", 1,
         25},
        // Sizes from the scene are range-checked before any image is made.
        {"height_field { function 1e12, 2 { x } }", "Function image width and height must be at most 65536.",
         1, 28},
        {"height_field { function 1e300 * 1e300 - 1e300 * 1e300, 2 { x } }",
         "Function image width and height must be at least 2.", 1, 53},
        {"height_field { smooth }", "Expected 'map file spec', smooth found instead", 1, 15},
        {"height_field { function 3, 2 { x } water_level 1e300 * 1e300 }",
         "Illegal value in height_field: not a finite number.", 1, 61},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const qel_test::ParserText::Failure f = ErrorOf(c.text);
        EXPECT_EQ(f.text, c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        EXPECT_EQ(object, nullptr);
    }
}
