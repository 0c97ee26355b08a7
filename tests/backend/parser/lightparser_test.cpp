/*
 * Parses light_source and light_group statements from short scene texts and checks the objects,
 * warnings and errors that come out. A test hands its text to the fixture, which opens it and then
 * either parses one object statement or runs the text as a whole scene; the test reads the fields
 * of the returned object or the light lists of the scene. Parser, scene and collected messages
 * belong to the fixture's text base, so a test reads them before it opens another text. Variants
 * of one rule sit in tables of cases, each traced by its text so that a failure names it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/lighting/lightsource.h"
#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/sphere.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

using Guard = Parser::Object_Guard;

// Radians in one degree. Spotlight angles are written in degrees but held as cosines, so "radius
// 20" is compared with std::cos(20 * kDegree), about 0.94.
constexpr double kDegree = M_PI / 180.0;

// Adds the prefix that collected warnings carry, so that the expectations can quote the message
// alone.
std::string W(const std::string& text)
{
    return "Parse Warning: " + text;
}

// Compares within 1e-12 because rotated positions and normalised directions carry rounding errors:
// turning (0, 5, 0) by 90 degrees may leave about 3e-16 in y instead of 0.
void ExpectVector(const Vector3d& v, double x, double y, double z)
{
    EXPECT_NEAR(v.x(), x, 1e-12);
    EXPECT_NEAR(v.y(), y, 1e-12);
    EXPECT_NEAR(v.z(), z, 1e-12);
}

// Light statements read from scene text held as "l.qel": one object
// statement at a time, or a whole scene through the frame loop.
class LightParserTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    LightParserTest() : ParserText(u"l.qel") {}

    // One object statement of text; it must parse without an error.
    Guard Object(const std::string& text)
    {
        // Has to come before the parser is used, as it is this text that the parser must read.
        Open(text);
        Guard object(parser->Parse_Object());
        // A non-fatal check: a parse error is recorded with its text, but the test still gets the
        // object and goes on.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        return object;
    }

    // The light of a light_source statement.
    Guard Light(const std::string& text)
    {
        Guard object = Object(text);
        // Non-fatal as well, so an object of another class reaches the caller after the failure is
        // recorded.
        EXPECT_NE(dynamic_cast<LightSource*>(object.get()), nullptr) << text;
        return object;
    }

    // The guard must hold a LightSource, which Light checks; for another class the cast yields
    // null and there is nothing to refer to. The reference points into the guarded object, so a
    // test that assigns a new object to the same guard calls L again instead of using an older
    // reference.
    static LightSource& L(const Guard& object) { return *dynamic_cast<LightSource*>(object.get()); }

    Failure ObjectError(const std::string& text)
    {
        // Only the parse runs under ErrorOf; the Failure it returns carries the message with its
        // line and column. The guard inside the lambda takes the object if the statement parses
        // after all.
        Open(text);
        return ErrorOf([&] { Guard object(parser->Parse_Object()); });
    }

    // text as a whole scene, without an error.
    void Scene(const std::string& text)
    {
        // Nothing is handed back to the test: it finds the outcome in the lists of scene and in
        // the collected messages.
        Open(text);
        parser->Parse_Scene();
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    }

    void TearDown() override
    {
        // Runs after the test body, when its guards are gone and its comparisons of scene pointers
        // are done. The parser is null if the test never opened a text.
        if (parser)
            parser->Destroy_Frame();
    }
};

TEST_F(LightParserTest, PositionColourAndDirection)
{
    Guard object = Light("light_source { <1, 2, 3>, rgb <0.5, 0.25, 1> }");
    const LightSource& light = L(object);
    ExpectVector(light.center, 1, 2, 3);
    EXPECT_FLOAT_EQ(light.colour.red(), 0.5f);
    EXPECT_FLOAT_EQ(light.colour.green(), 0.25f);
    EXPECT_FLOAT_EQ(light.colour.blue(), 1.0f);
    EXPECT_EQ(light.light_type, PointSource);
    // The same three bits on both sides ask that all of them are set and leave the other bits of
    // Type open.
    EXPECT_EQ(light.Type & (OBJ_LIGHT_SOURCE | OBJ_PATCH | OBJ_COMPOUND),
              OBJ_LIGHT_SOURCE | OBJ_PATCH | OBJ_COMPOUND);
    // Compared without a mask, so a plain light may carry no further flag. Photon flags, for
    // instance, appear only through the keywords tested further down.
    EXPECT_EQ(light.Flags, FLAG_NO_SHADOW);
    // Towards the default points-at position (0, 0, 1), unit length.
    const double n = std::sqrt(1.0 + 4.0 + 4.0);
    // With n = 3 this is (0 - 1, 0 - 2, 1 - 3) / 3, that is (-1/3, -2/3, -2/3).
    ExpectVector(light.direction, -1 / n, -2 / n, -2 / n);
    // The values of a light that names none of these keywords; SwitchesAndValues moves each of the
    // three away from its default.
    EXPECT_TRUE(light.media_interaction);
    EXPECT_FALSE(light.media_attenuation);
    EXPECT_EQ(light.adaptive_level, 100);

    // A light at its points-at position keeps the zero direction.
    object = Light("light_source { z, 1 }");
    // z is (0, 0, 1), the default points-at position itself, so the difference has length 0.
    // Dividing by that length would give NaN components, which fail the comparison with 0.
    ExpectVector(L(object).direction, 0, 0, 0);
}

TEST_F(LightParserTest, KindsAndTheirCones)
{
    struct Case
    {
        std::string items;
        LightType type;
        // For a spotlight, radius and falloff are cosines, so the wider falloff angle is the
        // smaller number. For a cylinder they are the numbers as written.
        double radius, falloff, tightness;
        bool parallel;
    };
    // The spotlight defaults 0.866 and 0.707 are the cosines of 30 and 45 degrees. "cylinder
    // radius 2" simply stays 2.
    const std::vector<Case> cases = {
        {"spotlight", SpotlightSource, 0.8660254037844387, 0.7071067811865476, 0, false},
        {"spotlight radius 20 falloff 30 tightness 5", SpotlightSource, std::cos(20 * kDegree),
         std::cos(30 * kDegree), 5, false},
        // A later kind keyword resets the cone.
        {"spotlight radius 20 tightness 3 spotlight", SpotlightSource, 0.8660254037844387, 0.7071067811865476,
         0, false},
        {"cylinder", CylinderSource, 0.75, 1, 0, true},
        {"cylinder radius 2 falloff 3 tightness 4", CylinderSource, 2, 3, 4, true},
        {"shadowless", ShadowlessSource, 0, 0, 0, false},
        {"parallel", PointSource, 0, 0, 0, true},
        // A kind keyword changes only what its kind sets: spotlight keeps
        // the parallel of a cylinder, shadowless keeps the cone.
        {"cylinder spotlight", SpotlightSource, 0.8660254037844387, 0.7071067811865476, 0, true},
        {"spotlight radius 20 tightness 3 shadowless", ShadowlessSource, std::cos(20 * kDegree),
         0.7071067811865476, 3, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items);
        // The items are read from left to right after position and colour, so in "cylinder
        // spotlight" the second keyword acts on a light that is already a cylinder.
        Guard object = Light("light_source { 0, 1 " + c.items + " }");
        const LightSource& light = L(object);
        EXPECT_EQ(light.light_type, c.type);
        EXPECT_NEAR(light.radius, c.radius, 1e-12);
        EXPECT_NEAR(light.falloff, c.falloff, 1e-12);
        EXPECT_NEAR(light.tightness, c.tightness, 1e-12);
        EXPECT_EQ(light.parallel, c.parallel);
    }
}

TEST_F(LightParserTest, SwitchesAndValues)
{
    // A switch without a value turns on, while 0 or off turns it off. The words area_light x, 2*y,
    // 3, 4 stand before orient, circular and area_illumination, which would warn if they came
    // first.
    Guard object =
        Light("light_source { <0, 5, 0>, 1 spotlight point_at <0, 0, 0> area_light x, 2*y, 3, 4 adaptive 2.9 "
              "jitter orient circular area_illumination fade_distance 2 fade_power 1.5 media_attenuation "
              "media_interaction 0 photons { area_light reflection on refraction 0 } }");
    const LightSource& light = L(object);
    ExpectVector(light.points_at, 0, 0, 0);
    // From (0, 5, 0) towards the origin: (0, -5, 0) / 5.
    ExpectVector(light.direction, 0, -1, 0);
    EXPECT_TRUE(light.area_light);
    ExpectVector(light.axis1, 1, 0, 0);
    ExpectVector(light.axis2, 0, 2, 0);
    EXPECT_EQ(light.area_size1, 3);
    EXPECT_EQ(light.area_size2, 4);
    // 2.9 is truncated to 2, not rounded to 3.
    EXPECT_EQ(light.adaptive_level, 2);
    EXPECT_TRUE(light.jitter && light.orient && light.circular && light.area_illumination);
    EXPECT_EQ(light.fade_distance, 2.0);
    EXPECT_EQ(light.fade_power, 1.5);
    EXPECT_TRUE(light.media_attenuation);
    EXPECT_FALSE(light.media_interaction);
    // Set by the area_light inside the photons block, which takes no axes or sizes there and is
    // separate from light.area_light.
    EXPECT_TRUE(light.photon_area_light);
    // On and off are two bits, and a light without the keyword has neither. Masking with both
    // checks that one is set and the other clear, so "refraction 0" must set the OFF bit and not
    // merely leave ON unset.
    EXPECT_EQ(light.Flags & (FLAG_PHOTON_REFLECTION_ON | FLAG_PHOTON_REFLECTION_OFF),
              FLAG_PHOTON_REFLECTION_ON);
    EXPECT_EQ(light.Flags & (FLAG_PHOTON_REFRACTION_ON | FLAG_PHOTON_REFRACTION_OFF),
              FLAG_PHOTON_REFRACTION_OFF);
    EXPECT_TRUE(Texts(kWarning).empty());

    // Switches turned off again; sizes are truncated.
    object = Light("light_source { 0, 1 area_light x, y, 2.7, 5.2 area_illumination 0 media_attenuation 1 "
                   "media_attenuation off }");
    EXPECT_EQ(L(object).area_size1, 2);
    EXPECT_EQ(L(object).area_size2, 5);
    EXPECT_FALSE(L(object).area_illumination);
    // Given twice, with 1 and then off: the later one decides.
    EXPECT_FALSE(L(object).media_attenuation);
}

TEST_F(LightParserTest, AreaOnlySwitchesWarnBeforeTheAreaLight)
{
    // The order of words is the point here. Orient, circular and area_illumination warn when they
    // precede area_light, jitter does not, and the second orient and circular follow area_light
    // and add nothing. The returned object is dropped, since only the messages count.
    Light("light_source { 0, 1 orient circular area_illumination jitter area_light x, y, 2, 2 orient "
          "circular }");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{W("Orient only affects area_light"),
                                                         W("Circular only affects area_light"),
                                                         W("Area_illumination only affects area_light")}));
}

TEST_F(LightParserTest, ErrorsNameTheirPlace)
{
    struct Case
    {
        std::string text;
        std::string error;
        // Lines count from 1 and columns from 0: in the tightness case the keyword starts at the
        // 21st character, so its column is 20.
        std::int64_t line, column;
    };
    // A misplaced keyword is reported at its own position, a bad number at the token after it,
    // because the expression is read to its end first. In the sizes "0, 4" the 0 stands at column
    // 37 and the error at the comma, 38. In the NaN case 1e308 * 10 overflows to infinity, and
    // infinity minus infinity is NaN, for which every ordered comparison is false. For 5000 by
    // 5000 the error comes at the brace after the second size.
    const std::vector<Case> cases = {
        {"light_source { 0, 1\n  radius 20 }", "Keyword 'radius' cannot be used with standard light source.",
         2, 2},
        {"light_source { 0, 1 shadowless falloff 20 }",
         "Keyword 'falloff' cannot be used with standard light source.", 1, 31},
        {"light_source { 0, 1 tightness 2 }",
         "Keyword 'tightness' cannot be used with standard light source.", 1, 20},
        {"light_source { 0, 1 point_at x }", "Keyword 'point_at' cannot be used with standard light source.",
         1, 20},
        // Sizes below one sample, NaN included, and grids too large to hold.
        {"light_source { 0, 1 area_light x, y, 0, 4 }", "Area size must be greater than zero.", 1, 38},
        {"light_source { 0, 1 area_light x, y, 4, 0 }", "Area size must be greater than zero.", 1, 42},
        {"light_source { 0, 1 area_light x, y, 0.5, 4 }", "Area size must be greater than zero.", 1, 40},
        {"light_source { 0, 1 area_light x, y, -2, 4 }", "Area size must be greater than zero.", 1, 39},
        {"light_source { 0, 1 area_light x, y, 2, 1e308 * 10 - 1e308 * 10 }",
         "Area size must be greater than zero.", 1, 64},
        {"light_source { 0, 1 area_light x, y, 2, 1e12 }", "Area size is too large.", 1, 45},
        {"light_source { 0, 1 area_light x, y, 5000, 5000 }", "Area size is too large.", 1, 48},
        {"light_source { 0, 1 adaptive 1e10 }", "adaptive value is out of range.", 1, 34},
        {"light_source { 0, 1 looks_like { sphere { 0, 1 } } looks_like { sphere { 0, 1 } } }",
         "Only one looks_like allowed per light_source.", 1, 51},
        {"light_source { 0, 1 projected_through { sphere { 0, 1 } } projected_through { sphere { 0, 1 } } }",
         "Only one projected through allowed per light_source.", 1, 58},
        {"light_source { 0, 1 looks_like { } }", "Expected 'object', } found instead", 1, 33},
        {"light_source { 0, 1 projected_through { pigment { rgb 1 } } }",
         "Expected 'object', pigment found instead", 1, 40},
        // No other object modifier belongs to a light.
        {"light_source { 0, 1 no_shadow }", "No matching } in 'light_source', no_shadow found instead", 1,
         20},
        {"light_source { 0, 1 photons { target } }", "No matching } in 'photons', target found instead", 1,
         30},
        {"light_group { sphere { 0, 1 } light_source { 0, 1 } global_lights no_image }",
         "No matching } in 'light_group', no_image found instead", 1, 66},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = ObjectError(c.text);
        EXPECT_EQ(f.text, "Parse Error: " + c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(LightParserTest, ColourMapSumsItsWeightedColours)
{
    struct Case
    {
        std::string map;
        float r, g, b;
    };
    // The light's colour becomes the sum of each entry's value times its colour: 0.5 * 1 + 1 * 1 =
    // 1.5 per channel in the second case, while the red entry at 0 adds nothing in the first. The
    // rgb 7 of the statement does not remain.
    const std::vector<Case> cases = {
        {"[0 rgb <1, 0, 0>] [1 rgb <0, 0, 1>]", 0, 0, 1},
        {"[0.5 rgb 1] [1 rgb 1]", 1.5f, 1.5f, 1.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.map);
        // A second map replaces the first.
        Guard object =
            Light("light_source { 0, rgb 7 colour_map { [1 rgb 3] } color_map { " + c.map + " } }");
        const LightSource& light = L(object);
        ASSERT_NE(light.colour_map, nullptr);
        // The two entries of the second map, not three from both.
        EXPECT_EQ(light.colour_map->entry_count, 2);
        EXPECT_FLOAT_EQ(light.colour.red(), c.r);
        EXPECT_FLOAT_EQ(light.colour.green(), c.g);
        EXPECT_FLOAT_EQ(light.colour.blue(), c.b);
    }
}

TEST_F(LightParserTest, LooksLikeShapeSitsAtTheLightAndCastsNoShadow)
{
    // The translate follows looks_like and so moves light and shape together: 0 + (1, 2, 3) + (10,
    // 0, 0) = (11, 2, 3).
    Guard object = Light("light_source { <1, 2, 3>, 1 looks_like { sphere { 0, 0.5 pigment { rgb 1 } } } "
                         "translate <10, 0, 0> }");
    const LightSource& light = L(object);
    ASSERT_EQ(light.children.size(), 1u);
    const auto* shape = dynamic_cast<const Sphere*>(light.LooksLike());
    ASSERT_NE(shape, nullptr);
    // Modelled around the origin, moved to the light, then with it.
    ExpectVector(light.center, 11, 2, 3);
    ExpectVector(shape->center, 11, 2, 3);
    // The sphere encloses the light, so it would block the light's own rays if it cast shadows;
    // the flag is set although the text does not ask for it.
    EXPECT_NE(shape->Flags & FLAG_NO_SHADOW, 0u);
    EXPECT_EQ(light.Flags & (FLAG_NO_SHADOW | FLAG_PHOTON_PASS_THROUGH),
              FLAG_NO_SHADOW | FLAG_PHOTON_PASS_THROUGH);
    // The sphere is no patch but textured: so is the light now.
    EXPECT_EQ(light.Type & OBJ_PATCH, 0);
    EXPECT_NE(light.Type & OBJ_TEXTURED, 0);

    // The shape is kept in a field of its own and not as a child, hence the empty list. Its flags
    // and patch bit change the light just as a looks_like shape does.
    object = Light("light_source { <1, 2, 3>, 1 projected_through { sphere { <0, 0, 5>, 1 } } }");
    ASSERT_NE(L(object).projected_through, nullptr);
    // The shape stays where it was modelled.
    ExpectVector(dynamic_cast<const Sphere*>(L(object).projected_through)->center, 0, 0, 5);
    EXPECT_TRUE(L(object).children.empty());
    EXPECT_EQ(L(object).Type & OBJ_PATCH, 0);
    EXPECT_EQ(L(object).Flags & FLAG_PHOTON_PASS_THROUGH, FLAG_PHOTON_PASS_THROUGH);

    // Text is a shape like any other here: its union of glyphs is the look.
    object = Light("light_source { 0, 1 looks_like { text { internal 1 \"ab\" 0.1, 0 } scale 2 } }");
    const auto* glyphs = dynamic_cast<const CSGUnion*>(L(object).LooksLike());
    ASSERT_NE(glyphs, nullptr);
    // One child for each of the two characters of "ab".
    EXPECT_EQ(glyphs->children.size(), 2u);
}

TEST_F(LightParserTest, TransformationsMoveTheLightAndItsDirection)
{
    struct Case
    {
        std::string transform;
        Vector3d center, pointsAt;
    };
    // Each transformation applies to both points. The rotation takes +y to -x, and the last row of
    // the matrix is its translation, here (0, 0, 4).
    const std::vector<Case> cases = {
        {"translate <1, 2, 3>", Vector3d(1, 7, 3), Vector3d(1, 2, 3)},
        {"rotate 90*z", Vector3d(-5, 0, 0), Vector3d(0, 0, 0)},
        {"scale 2", Vector3d(0, 10, 0), Vector3d(0, 0, 0)},
        {"transform { translate x }", Vector3d(1, 5, 0), Vector3d(1, 0, 0)},
        {"matrix <1,0,0, 0,1,0, 0,0,1, 0,0,4>", Vector3d(0, 5, 4), Vector3d(0, 0, 4)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.transform);
        Guard object = Light("light_source { <0, 5, 0>, 1 spotlight point_at 0 " + c.transform + " }");
        const LightSource& light = L(object);
        ExpectVector(light.center, c.center.x(), c.center.y(), c.center.z());
        ExpectVector(light.points_at, c.pointsAt.x(), c.pointsAt.y(), c.pointsAt.z());
        // Worked out from the moved points: translating leaves (0, -1, 0), the rotation gives (5,
        // 0, 0) / 5 = (1, 0, 0), and scaling by 2 must not change the unit length.
        const Vector3d d = (c.pointsAt - c.center) / (c.pointsAt - c.center).length();
        ExpectVector(light.direction, d.x(), d.y(), d.z());
    }
}

TEST_F(LightParserTest, LightGroupLightsOnlyItsMembers)
{
    struct Case
    {
        std::string items;
        bool groupOnly;
    };
    // Without global_lights the light reaches only the group. When the keyword is repeated the
    // last one counts, and a fraction is a switch as well: 0.5 is off, 0.6 is on.
    const std::vector<Case> cases = {
        {"", true},
        {"global_lights", false},
        {"global_lights on global_lights 0.5", true},
        {"global_lights 0 global_lights 0.6", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items);
        Guard object =
            Object("light_group { light_source { 0, 1 } union { sphere { 0, 1 } sphere { x, 1 } } " +
                   c.items + " }");
        auto* group = dynamic_cast<CSGUnion*>(object.get());
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->children.size(), 2u);
        EXPECT_NE(group->Type & OBJ_LIGHT_GROUP, 0);
        auto* light = dynamic_cast<LightSource*>(group->children[0]);
        ASSERT_NE(light, nullptr);
        EXPECT_NE(light->Type & OBJ_LIGHT_IN_GROUP, 0);
        auto* inner = dynamic_cast<CSGUnion*>(group->children[1]);
        ASSERT_NE(inner, nullptr);
        // The inner union holds no light and does not get the mark that the light carries.
        EXPECT_EQ(inner->Type & OBJ_LIGHT_IN_GROUP, 0);
        // Holds the bit itself and not 1, since it is compared with the masked flags.
        const unsigned int expected = c.groupOnly ? FLAG_LIGHT_GROUP_ONLY : 0u;
        // Down to the members of inner unions.
        for (const ObjectBase* o : {static_cast<ObjectBase*>(group), static_cast<ObjectBase*>(light),
                                    inner->children[0], inner->children[1]})
        {
            EXPECT_EQ(o->Flags & FLAG_LIGHT_GROUP_ONLY, expected);
            // Exactly this one light, compared by pointer; the light lists itself too.
            EXPECT_EQ(o->localLights, std::vector<LightSource*>{light});
        }
        for (const ObjectBase* o : group->children)
            EXPECT_NE(o->Type & OBJ_CHILD, 0);
    }
}

TEST_F(LightParserTest, LightGroupTransformsAndPhotons)
{
    // A group accepts target with a density in its photons block, where a light_source refuses
    // target. The translate reaches each member: the light goes from (0, 5, 0) to (1, 5, 0).
    Guard object = Object("light_group { light_source { <0, 5, 0>, 1 } sphere { 0, 1 } translate <1, 0, 0> "
                          "photons { target 0.5 reflection on } }");
    auto* group = dynamic_cast<CSGUnion*>(object.get());
    ASSERT_NE(group, nullptr);
    ExpectVector(dynamic_cast<LightSource*>(group->children[0])->center, 1, 5, 0);
    ExpectVector(dynamic_cast<Sphere*>(group->children[1])->center, 1, 0, 0);
    EXPECT_NE(group->Flags & FLAG_PHOTON_TARGET, 0u);
    EXPECT_NE(group->Flags & FLAG_PHOTON_REFLECTION_ON, 0u);
    EXPECT_FLOAT_EQ(group->photonDensity, 0.5f);
}

TEST_F(LightParserTest, ScenesListTheirLights)
{
    Scene("#declare Lamp = light_source { <0, 5, 0>, rgb <1, 0, 0> spotlight point_at 0 }\n"
          "light_source { <1, 1, 1>, 1 }\n"
          "light_source { Lamp translate x }\n"
          "object { Lamp }\n"
          "light_group { light_source { Lamp } sphere { 0, 1 } }\n"
          "union { light_source { 0, 1 } light_source { y, 1 } }\n");
    // The #declare adds no light and the light_group's light goes to the other list, which leaves
    // 1 + 1 + 1 + 2 = 5, in the order of the text.
    ASSERT_EQ(scene->lightSources.size(), 5u);
    ExpectVector(scene->lightSources[0]->center, 1, 1, 1);
    // A declared light copied, then modified like any object.
    ExpectVector(scene->lightSources[1]->center, 1, 5, 0);
    EXPECT_EQ(scene->lightSources[1]->light_type, SpotlightSource);
    EXPECT_FLOAT_EQ(scene->lightSources[1]->colour.red(), 1.0f);
    // Still at the declared place: the translate of the statement before moved its own copy, not
    // Lamp.
    ExpectVector(scene->lightSources[2]->center, 0, 5, 0);
    ASSERT_EQ(scene->lightGroupLightSources.size(), 1u);
    ExpectVector(scene->lightGroupLightSources[0]->center, 0, 5, 0);
    EXPECT_TRUE(Texts(kWarning).empty());
}

TEST_F(LightParserTest, CopiesOfADeclaredLightGroupLightTheirOwnMembers)
{
    Scene("#declare Group = light_group { light_source { <0, 5, 0>, 1 } sphere { 0, 1 } }\n"
          "object { Group }\n"
          "object { Group translate <3, 0, 0> }\n"
          "object { Group clipped_by { sphere { 0, 10 } } }\n");
    const std::vector<LightSource*>& lights = scene->lightGroupLightSources;
    // One light for each object statement; the declaration itself adds none.
    ASSERT_EQ(lights.size(), 3u);
    EXPECT_TRUE(scene->lightSources.empty());
    ExpectVector(lights[1]->center, 3, 5, 0);
    // The first two groups are split into their members; the clipped one
    // stays whole.
    std::vector<const Sphere*> spheres;
    // Collects the sphere of each copy in scene order, whether it stands alone or is the second
    // child of its group, so that spheres[i] and lights[i] come from the same statement.
    for (ObjectBase* o : scene->objects)
    {
        if (auto* sphere = dynamic_cast<const Sphere*>(o))
            spheres.push_back(sphere);
        else if (auto* group = dynamic_cast<CSGUnion*>(o))
            spheres.push_back(dynamic_cast<const Sphere*>(group->children.at(1)));
    }
    ASSERT_EQ(spheres.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        ASSERT_NE(spheres[i], nullptr);
        // Compared by pointer, because the first and third lights share the position (0, 5, 0). A
        // copy must refer to its own light, not to that of the declared group or of another copy.
        EXPECT_EQ(spheres[i]->localLights, std::vector<LightSource*>{lights[i]}) << i;
    }
}

TEST_F(LightParserTest, CircularWithTooFewSamplesLosesCircularWhenFinished)
{
    // Refused neither here nor later: the light is finished without it.
    Scene("light_source { 0, 1 area_light x, y, 1, 5 circular }\n"
          "light_source { 0, 1 area_light x, y, 3, 3 circular }\n");
    ASSERT_EQ(scene->lightSources.size(), 2u);
    // One sample along the first axis is too few, even with five along the second; the 3 by 3
    // light keeps circular and adds no second warning.
    EXPECT_FALSE(scene->lightSources[0]->circular);
    EXPECT_TRUE(scene->lightSources[1]->circular);
    EXPECT_EQ(Texts(kWarning), std::vector<std::string>{W(
                                   "Circular area lights must have more than one sample along each axis.")});
}

} // namespace
