/*
 * Checks how the parser turns interior, media, fog, rainbow and sky sphere text into the backend's
 * structures. The fixture opens a string, reads its keyword and passes the rest to the block's own
 * parse method; the Read helpers hand back owned results, while BlockError hands back the error a
 * faulty block ends with. Frame runs a complete scene instead, for declarations, copies and the
 * way blocks are linked into the scene. The parser, the scene and the received messages belong to
 * the text opened last, so they have to be checked before the next text is opened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/parser/parser.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/pigment.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using qel_test::parser_messages::kError;
using qel_test::parser_messages::kWarning;

// These deleters let unique_ptr give a block back through the backend's own Destroy function. An
// interior counts its holders, so a plain delete could take it away from another one.
struct InteriorRelease
{
    void operator()(Interior* interior) const { Destroy_Interior(interior); }
};
struct FogRelease
{
    void operator()(Fog_Struct* fog) const { Destroy_Fog(fog); }
};
struct RainbowRelease
{
    void operator()(Rainbow_Struct* rainbow) const { Destroy_Rainbow(rainbow); }
};
struct SkyRelease
{
    void operator()(Skysphere_Struct* sky) const { Destroy_Skysphere(sky); }
};
typedef std::unique_ptr<Interior, InteriorRelease> InteriorPtr;
typedef std::unique_ptr<Fog_Struct, FogRelease> FogPtr;
typedef std::unique_ptr<Rainbow_Struct, RainbowRelease> RainbowPtr;
typedef std::unique_ptr<Skysphere_Struct, SkyRelease> SkyPtr;

constexpr double kPi = 3.14159265358979323846;

// Each block is read by its own parser after its keyword; whole scenes go
// through the frame loop.
class AtmosphereParserTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    AtmosphereParserTest() : ParserText(u"atm.qel") {}

    // The parser over text with its first token (the keyword) read.
    Parser& After(const std::string& text, int version = 370)
    {
        // Open has to come first, as it sets up the parser for this text. The reference returned
        // is good until the next Open.
        Open(text, version);
        parser->Get_Token();
        return *parser;
    }

    InteriorPtr ReadInterior(const std::string& text)
    {
        // Parse_Interior gets the address of the pointer, because it may create an interior or put
        // another one in its place. Null means there is none yet.
        Interior* interior = nullptr;
        After(text).Parse_Interior(&interior);
        return InteriorPtr(interior);
    }

    Media ReadMedia(const std::string& text, int version = 370)
    {
        // Parse_Media appends to a list, so one block must add exactly one element. A failed
        // expectation doesn't stop the function, hence the check before front().
        std::vector<Media> list;
        After(text, version).Parse_Media(list);
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? Media() : list.front();
    }

    FogPtr ReadFog(const std::string& text) { return FogPtr(After(text).Parse_Fog()); }
    RainbowPtr ReadRainbow(const std::string& text) { return RainbowPtr(After(text).Parse_Rainbow()); }
    SkyPtr ReadSky(const std::string& text) { return SkyPtr(After(text).Parse_Skysphere()); }

    // The error that reading the block of text (after its keyword) ends with.
    Failure BlockError(const std::string& text)
    {
        // The keyword is read outside ErrorOf, so that only an error from the block itself is
        // caught and returned.
        After(text);
        return ErrorOf(
            [&]
            {
                // The current token is still the keyword, which selects the parse method to run.
                switch (parser->CurrentToken().Token_Id)
                {
                case INTERIOR_TOKEN:
                {
                    Interior* interior = nullptr;
                    try
                    {
                        // The interior is filled through our pointer, so after an error the partly
                        // read one is still ours to destroy before the exception goes on to
                        // ErrorOf.
                        parser->Parse_Interior(&interior);
                    }
                    catch (...)
                    {
                        Destroy_Interior(interior);
                        throw;
                    }
                    Destroy_Interior(interior);
                    break;
                }
                case MEDIA_TOKEN:
                {
                    std::vector<Media> list;
                    parser->Parse_Media(list);
                    break;
                }
                case FOG_TOKEN:
                    // The temporary owner frees the fog at the end of the statement if the parse
                    // succeeds after all.
                    FogPtr(parser->Parse_Fog());
                    break;
                case RAINBOW_TOKEN:
                    RainbowPtr(parser->Parse_Rainbow());
                    break;
                case SKY_SPHERE_TOKEN:
                    SkyPtr(parser->Parse_Skysphere());
                    break;
                default:
                    // A text with an unexpected keyword fails loudly here instead of looking like
                    // a block without an error.
                    ADD_FAILURE() << "no block in: " << parser->CurrentToken().Token_String;
                }
            });
    }

    // text as a whole scene read by the frame loop, without an error.
    void Frame(const std::string& text)
    {
        Open(text);
        parser->Parse_Scene();
        // Only errors count; a scene may still give warnings.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    }

    // Messages arrive with their kind in front. Adding it here keeps the tables down to the bare
    // text.
    static std::string E(const std::string& text) { return "Parse Error: " + text; }
    static std::string W(const std::string& text) { return "Parse Warning: " + text; }

    static void ExpectNear(const Vector3d& a, const Vector3d& b)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-12) << "component " << i;
    }

    // Densities form a list linked through their patterns, so the walk follows pattern.next. A
    // media without density counts 0.
    static int DensityCount(const Media& m)
    {
        int n = 0;
        for (const Pattern_Struct* p = m.density != nullptr ? &m.density->pattern : nullptr; p != nullptr;
             p = p->next)
            ++n;
        return n;
    }
};

TEST_F(AtmosphereParserTest, InteriorFields)
{
    InteriorPtr in = ReadInterior("interior { ior 1.5 dispersion 1.1 dispersion_samples 2.9 caustics 1 "
                                  "fade_distance 3 fade_power 2 fade_colour rgb <0.1, 0.2, 0.3> "
                                  "media { } media { intervals 4 } }");
    EXPECT_FLOAT_EQ(in->ior, 1.5f);
    EXPECT_FLOAT_EQ(in->dispersion, 1.1f);
    // Fractions are cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(in->dispersion_samples, 2);
    // The caustics value is stored multiplied by 45, so 1 becomes 45.
    EXPECT_FLOAT_EQ(in->caustics, 45.0f);
    EXPECT_FLOAT_EQ(in->fade_distance, 3.0f);
    EXPECT_FLOAT_EQ(in->fade_power, 2.0f);
    EXPECT_FLOAT_EQ(in->fade_colour[0], 0.1f);
    EXPECT_FLOAT_EQ(in->fade_colour[1], 0.2f);
    EXPECT_FLOAT_EQ(in->fade_colour[2], 0.3f);
    // Each media block adds an element in the order written; the empty one keeps the default of
    // one interval.
    ASSERT_EQ(in->media.size(), 2u);
    EXPECT_EQ(in->media[0].intervals, 1);
    EXPECT_EQ(in->media[1].intervals, 4);
    EXPECT_TRUE(Received(kWarning).empty());

    in = ReadInterior("interior { refraction 0.5 }");
    // The value is stored even though the keyword brings a warning.
    EXPECT_FLOAT_EQ(in->refraction, 0.5f);
    ASSERT_EQ(Texts(kWarning).size(), 1u);
    EXPECT_EQ(
        Texts(kWarning)[0],
        W("Refraction value unnecessary to turn on refraction. To attenuate, the fade_power and "
          "fade_distance keywords should be specified in 'interior{...}' statement.   Use of this syntax "
          "may not be backwards compatable with earlier versions of QelTrace.   The #version directive "
          "or +MV switch will not help."));

    // A shared interior is not changed under its other holders.
    Open("{ ior 2 }");
    // Two holders share one interior. Parse_Interior has to give held its own copy before it
    // writes ior, which leaves the shared one at 0 with a single reference. The text has no
    // keyword because the parser starts at the brace.
    Interior* shared = new Interior();
    Interior* held = Copy_Interior_Pointer(shared);
    parser->Parse_Interior(&held);
    // The pointers are wrapped only after the parse, since it may have changed where held points.
    InteriorPtr own(held), original(shared);
    EXPECT_NE(held, shared);
    EXPECT_FLOAT_EQ(held->ior, 2.0f);
    EXPECT_FLOAT_EQ(shared->ior, 0.0f);
    EXPECT_EQ(shared->references, 1);
}

TEST_F(AtmosphereParserTest, MediaDefaultsByVersionAndFields)
{
    // The language version picks the defaults: 350 and 370 use method 3 with one interval of ten
    // samples, 310 uses method 1 with ten intervals of one sample.
    const struct
    {
        int version;
        int intervals, minSamples, maxSamples, method;
    } versions[] = {{370, 1, 10, 10, 3}, {350, 1, 10, 10, 3}, {310, 10, 1, 1, 1}};
    for (const auto& v : versions)
    {
        SCOPED_TRACE(v.version);
        const Media m = ReadMedia("media { }", v.version);
        EXPECT_EQ(m.intervals, v.intervals);
        EXPECT_EQ(m.min_samples, v.minSamples);
        EXPECT_EQ(m.max_samples, v.maxSamples);
        EXPECT_EQ(m.sample_method, v.method);
    }

    Media m =
        ReadMedia("media { method 2 intervals 3.7 samples 5 confidence 0 variance 0.25 ratio 0.5 "
                  "jitter 0.3 aa_threshold 0.2 aa_level 4.5 absorption rgb <1, 2, 3> emission 0.5 "
                  "scattering { 5, rgb <0.1, 0.2, 0.3> extinction 0.7 eccentricity 0.25 } collect off }");
    EXPECT_EQ(m.sample_method, 2);
    // Whole-number fields drop the fraction, so 3.7 intervals become 3 and an aa_level of 4.5
    // becomes 4.
    EXPECT_EQ(m.intervals, 3);
    // A single number after samples sets both the minimum and the maximum; a second one, as in the
    // next text, sets the maximum on its own.
    EXPECT_EQ(m.min_samples, 5);
    EXPECT_EQ(m.max_samples, 5);
    EXPECT_DOUBLE_EQ(m.confidence, 0.0);
    EXPECT_DOUBLE_EQ(m.variance, 0.25);
    EXPECT_DOUBLE_EQ(m.ratio, 0.5);
    EXPECT_DOUBLE_EQ(m.jitter, 0.3);
    EXPECT_DOUBLE_EQ(m.aa_threshold, 0.2);
    EXPECT_EQ(m.aa_level, 4);
    EXPECT_FLOAT_EQ(m.absorption.blue(), 3.0f);
    EXPECT_FLOAT_EQ(m.emission.green(), 0.5f);
    // Scattering type 5 takes an eccentricity; the error table below shows types 2 and 7 refusing
    // it.
    EXPECT_EQ(m.type, HENYEY_GREENSTEIN_SCATTERING);
    EXPECT_FLOAT_EQ(m.scattering.red(), 0.1f);
    EXPECT_FLOAT_EQ(m.scattering.blue(), 0.3f);
    EXPECT_DOUBLE_EQ(m.extinction_factor, 0.7);
    EXPECT_DOUBLE_EQ(m.eccentricity, 0.25);
    // The flag is the reverse of the keyword: collect off sets it, and a bare collect means on and
    // clears it.
    EXPECT_EQ(m.ignore_photons, 1);

    m = ReadMedia("media { samples 2, 7 collect }");
    EXPECT_EQ(m.min_samples, 2);
    EXPECT_EQ(m.max_samples, 7);
    EXPECT_EQ(m.ignore_photons, 0);
    EXPECT_TRUE(Received(kWarning).empty());
}

TEST_F(AtmosphereParserTest, UnknownScatteringTypeWarnsAndScattersAsTheDefault)
{
    // The known types run from 1 to 5, so 0 and 6 test both edges. 1e300 fits no int, so the range
    // has to be checked before the number is converted.
    for (const char* type : {"7", "0", "-3", "6", "1e300"})
    {
        SCOPED_TRACE(type);
        const Media m = ReadMedia(std::string("media { scattering { ") + type + ", rgb 1 } }");
        EXPECT_EQ(m.type, ISOTROPIC_SCATTERING);
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{W("Unknown atmospheric scattering type.")});
    }
    const Media m = ReadMedia("media { scattering { 4.9 rgb 1 } }");
    // 4.9 is cut to 4 and so still names a known type.
    EXPECT_EQ(m.type, RAYLEIGH_SCATTERING);
}

TEST_F(AtmosphereParserTest, DensitiesStackNewestFirstAndFollowTransforms)
{
    const Media m = ReadMedia("media { density { rgb 0.5 } density { bozo scale 2 } translate <1, 0, 0> }");
    ASSERT_EQ(DensityCount(m), 2);
    EXPECT_EQ(m.density->pattern.type, BozoPattern);
    // The link points at the next pattern, and the cast back to its pigment relies on the pattern
    // being the first member.
    const Pigment_Struct* second = reinterpret_cast<const Pigment_Struct*>(m.density->pattern.next);
    EXPECT_EQ(second->pattern.type, PlainPattern);
    EXPECT_FLOAT_EQ(second->colour.red(), 0.5f);
    // The translation follows the bozo's own scale and reaches both.
    for (const Pigment_Struct* d : {static_cast<const Pigment_Struct*>(m.density), second})
    {
        ASSERT_NE(d->pattern.warps, nullptr);
        ASSERT_EQ(d->pattern.warps->type, TransformWarp);
        // Row 3 of the matrix holds the translation. Scaling by 2 and then moving by 1 leaves 1
        // here; the other order would give 2.
        EXPECT_DOUBLE_EQ(static_cast<const Transform_Warp*>(d->pattern.warps)->transform.matrix[3][0], 1.0);
    }
    EXPECT_DOUBLE_EQ(static_cast<const Transform_Warp*>(m.density->pattern.warps)->transform.matrix[0][0],
                     2.0);

    // The maps and lists of densities read densities as their items.
    const Media maps = ReadMedia("media { density { gradient x density_map { [0 rgb 0] [1 bozo] } } "
                                 "density { checker density { rgb 1 }, density { rgb 0.25 } } }");
    ASSERT_EQ(DensityCount(maps), 2);
    // The checker density was written last and so heads the list; the gradient with the map
    // follows it.
    const Blend_Map_Struct* list = maps.density->pattern.blend_map;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->map_type, DensityBlendMap);
    ASSERT_EQ(list->entry_count, 2);
    // Densities are stored as pigments, so the entries of their maps and lists are read through
    // the pigment member.
    EXPECT_FLOAT_EQ(list->entries[1].vals.pigment->colour.red(), 0.25f);
    const Pigment_Struct* gradient = reinterpret_cast<const Pigment_Struct*>(maps.density->pattern.next);
    const Blend_Map_Struct* map = gradient->pattern.blend_map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map_type, DensityBlendMap);
    ASSERT_EQ(map->entry_count, 2);
    EXPECT_EQ(map->entries[1].vals.pigment->pattern.type, BozoPattern);
}

TEST_F(AtmosphereParserTest, InteriorAndMediaErrors)
{
    // The values sit at the edge of each rule. Fractions are cut before the check, so 1.9 samples
    // count as 1 and method 0.5 as 0. For confidence 1 is already too much, while 0 was accepted
    // above.
    const struct
    {
        const char* text;
        const char* error;
        // Columns count from 0 and give the token read last, which after a number is often the one
        // behind it. In "media { method 4 }" the 4 is at 15, but the error is given at the brace,
        // 17.
        int column;
    } cases[] = {
        {"interior { dispersion_samples 1.9 }", "Dispersion samples minimum is 2.", 34},
        {"interior { dispersion_samples 1e30 }", "Number of dispersion samples is out of integer range.", 35},
        {"interior { ior 1 pigment { } }", "No matching } in 'interior', pigment found instead", 17},
        {"media { method 4 }", "Sample method choices are 1, 2, or 3.", 17},
        {"media { method 0.5 }", "Sample method choices are 1, 2, or 3.", 19},
        {"media { intervals 0 }", "At least one interval is needed in media.", 20},
        {"media { samples 0 }", "At least one sample per interval is needed in media.", 18},
        {"media { samples 5, 3 }", "Maximum number of samples per interval smaller than minimum number.", 21},
        {"media { confidence 1 }", "Illegal confidence value in media.", 21},
        {"media { confidence -0.1 }", "Illegal confidence value in media.", 24},
        {"media { aa_threshold 0 }", "aa_threshold in media must be greater than zero.", 23},
        {"media { aa_level 0.5 }", "aa_level in media must be at least one.", 21},
        {"media { scattering { 2, rgb 1 eccentricity 0.5 } }",
         "Eccentricity cannot be used with this scattering type.", 30},
        {"media { scattering { 7, rgb 1 eccentricity 0.5 } }",
         "Eccentricity cannot be used with this scattering type.", 30},
        {"media { density { } ior 1 }", "No matching } in 'media', ior found instead", 20},
        {"media { scattering { 1, rgb 1 extinction 1 density { } } }",
         "No matching } in 'scattering', density found instead", 43},
        // What was read before the error is freed.
        {"media { density { bozo } density { gradient x density_map { [0 rgb 0] } } samples 0 }",
         "At least one sample per interval is needed in media.", 84},
        {"interior { media { density { bozo } } media { intervals 0 } }",
         "At least one interval is needed in media.", 58},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = BlockError(c.text);
        EXPECT_EQ(f.text, E(c.error));
        // Lines count from 1, unlike columns, and each text is a single line.
        EXPECT_EQ(f.line, 1);
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(AtmosphereParserTest, FogFields)
{
    FogPtr fog = ReadFog("fog { distance 20 rgbf <1, 0, 0, 0.5> fog_type 2 fog_alt 3 fog_offset 1 "
                         "turb_depth 0.3 turbulence <1, 2, 3> octaves 20 omega 0.4 lambda 3 up <0, 2, 0> }");
    EXPECT_EQ(fog->fog_type, GROUND_FOG);
    EXPECT_DOUBLE_EQ(fog->distance, 20.0);
    EXPECT_FLOAT_EQ(fog->colour.red(), 1.0f);
    EXPECT_FLOAT_EQ(fog->colour.filter(), 0.5f);
    EXPECT_DOUBLE_EQ(fog->fog_alt, 3.0);
    EXPECT_DOUBLE_EQ(fog->fog_offset, 1.0);
    EXPECT_FLOAT_EQ(fog->turb_depth, 0.3f);
    ASSERT_NE(fog->turbulence, nullptr);
    ExpectNear(fog->turbulence->turbulence, Vector3d(1, 2, 3));
    // Octaves are kept between 1 and 10: the 20 given here is lowered to 10, and the 0 further
    // down is raised to 1.
    EXPECT_EQ(fog->turbulence->octaves, 10);
    EXPECT_FLOAT_EQ(fog->turbulence->omega, 0.4f);
    EXPECT_FLOAT_EQ(fog->turbulence->lambda, 3.0f);
    // The up vector is stored with unit length, so <0, 2, 0> becomes <0, 1, 0>.
    ExpectNear(fog->up, Vector3d(0, 1, 0));
    EXPECT_TRUE(Received(kWarning).empty());

    fog = ReadFog("fog { octaves 0 }");
    // One turbulence setting is enough to create the turbulence record, even without the
    // turbulence keyword.
    ASSERT_NE(fog->turbulence, nullptr);
    EXPECT_EQ(fog->turbulence->octaves, 1);

    // A bare number is the distance; the up vector turns but never moves.
    fog = ReadFog("fog { 100 rgb 1 rotate <0, 0, 90> translate x }");
    EXPECT_DOUBLE_EQ(fog->distance, 100.0);
    EXPECT_FLOAT_EQ(fog->colour.green(), 1.0f);
    // Without any turbulence setting the pointer stays null, so users of a fog have to test it.
    EXPECT_EQ(fog->turbulence, nullptr);
    // The default up vector is y. Turning it by 90 degrees about z gives -x, and the translation
    // only adds the second warning.
    ExpectNear(fog->up, Vector3d(-1, 0, 0));
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{W("Should use distance keyword."),
                                                         W("A fog's up vector can't be translated.")}));

    // An unknown type is fogged as the default type, so fog_alt is not asked for.
    for (const char* type : {"3", "0", "-1", "1e300"})
    {
        // As with scattering types, 1e300 must be turned down before it is converted to an int.
        SCOPED_TRACE(type);
        fog = ReadFog(std::string("fog { distance 1 fog_type ") + type + " }");
        EXPECT_EQ(fog->fog_type, CONSTANT_FOG);
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{W("Unknown fog type.")});
    }
}

TEST_F(AtmosphereParserTest, RainbowGeometryAndAngles)
{
    RainbowPtr bow = ReadRainbow("rainbow { direction <0, 0, 2> up <0, 1, 1> angle 42 width 4 distance 1000 "
                                 "jitter 0.01 color_map { [0 rgb 1] [1 rgb 0] } }");
    ExpectNear(bow->direction, Vector3d(0, 0, 1));
    // The part of up that lies along the direction is taken out: <0, 1, 1> loses its z and leaves
    // y. The right vector is then perpendicular to both.
    ExpectNear(bow->up, Vector3d(0, 1, 0));
    ExpectNear(bow->right, Vector3d(1, 0, 0));
    // The stored angle is the inner edge of the bow, the given angle less half the width: 42 - 4 /
    // 2 = 40 degrees.
    EXPECT_NEAR(bow->angle, 40.0 * kPi / 180.0, 1e-12);
    EXPECT_NEAR(bow->width, 4.0 * kPi / 180.0, 1e-12);
    EXPECT_DOUBLE_EQ(bow->distance, 1000.0);
    EXPECT_DOUBLE_EQ(bow->jitter, 0.01);
    ASSERT_NE(bow->pigment, nullptr);
    // A colour map alone is enough: the parser builds a pigment with a gradient along x around it.
    EXPECT_EQ(bow->pigment->pattern.type, GradientPattern);
    EXPECT_DOUBLE_EQ(bow->pigment->pattern.vals.gradient[0], 1.0);
    ASSERT_NE(bow->pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(bow->pigment->pattern.blend_map->entry_count, 2);

    // Angles are kept as half the angle in radians, whether given or not.
    const struct
    {
        const char* text;
        // Expected half angles in degrees. Both full angles default to 180, hence 90. An arc of
        // 120 alone also brings the falloff down to 60, so that it doesn't exceed the arc.
        double arc, falloff;
    } angles[] = {
        {"rainbow { direction z }", 90, 90},
        {"rainbow { direction z arc_angle 120 }", 60, 60},
        {"rainbow { direction z falloff_angle 60 }", 90, 30},
        {"rainbow { direction z arc_angle 300 falloff_angle 100 }", 150, 50},
    };
    for (const auto& a : angles)
    {
        SCOPED_TRACE(a.text);
        bow = ReadRainbow(a.text);
        EXPECT_NEAR(bow->arc_angle, a.arc * kPi / 180.0, 1e-12);
        EXPECT_NEAR(bow->falloff_angle, a.falloff * kPi / 180.0, 1e-12);
        // The falloff width is the difference of the two halves: an arc of 300 and a falloff of
        // 100 give 150 - 50 = 100 degrees.
        EXPECT_NEAR(bow->falloff_width, (a.arc - a.falloff) * kPi / 180.0, 1e-12);
    }
}

TEST_F(AtmosphereParserTest, SkySphereLayersAndTransforms)
{
    SkyPtr sky = ReadSky("sky_sphere { pigment { rgb 1 } emission rgb <2, 3, 4> pigment { gradient y } "
                         "translate <1, 2, 3> scale 2 }");
    ASSERT_EQ(sky->count, 2);
    // Unlike densities and fogs, the pigments keep the order in which they were written.
    EXPECT_EQ(sky->pigments[0]->pattern.type, PlainPattern);
    EXPECT_EQ(sky->pigments[1]->pattern.type, GradientPattern);
    EXPECT_FLOAT_EQ(sky->emission.blue(), 4.0f);
    ASSERT_NE(sky->transform, nullptr);
    // Transforms are combined in the order written, so the later scale also doubles the earlier
    // translation: x goes from 1 to 2 and z from 3 to 6.
    EXPECT_DOUBLE_EQ(sky->transform->matrix[3][0], 2.0);
    EXPECT_DOUBLE_EQ(sky->transform->matrix[3][2], 6.0);
    EXPECT_DOUBLE_EQ(sky->transform->matrix[1][1], 2.0);
}

TEST_F(AtmosphereParserTest, FogRainbowAndSkyErrors)
{
    // Some rules can only be checked once the block is complete, so their error is given at the
    // closing brace, as for a zero up vector or a ground fog without fog_alt. Scaling y by 1e-300
    // leaves a vector whose squared length underflows to zero. A rainbow with direction y clashes
    // with the default up vector without any up being given.
    const struct
    {
        const char* text;
        const char* error;
        // Counted from 0 as in the media table; in the first text the closing brace is at 22.
        int column;
    } cases[] = {
        {"fog { up 0 distance 1 }", "Fog's up vector is zero.", 22},
        {"fog { up <0, 1, 0> scale <1, 1e-300, 1> distance 1 }", "Fog's up vector is zero.", 51},
        {"fog { fog_type 2 distance 1 }", "fog_alt in ground fog must be greater than zero.", 28},
        {"fog { fog_type 2 fog_alt -1 distance 1 }", "fog_alt in ground fog must be greater than zero.", 39},
        {"fog { distance 1 normal { } }", "No matching } in 'fog', normal found instead", 17},
        {"rainbow { direction z arc_angle 30 falloff_angle 60 }",
         "Arc angle is smaller than falloff angle in rainbow.", 52},
        {"rainbow { arc_angle 400 }", "Illegal arc angle in rainbow (Use value from 0 to 360 degrees).", 24},
        {"rainbow { falloff_angle -1 }",
         "Illegal falloff angle in rainbow (Use value from 0 to 360 degrees).", 27},
        {"rainbow { direction 0 }", "Rainbow's direction vector is zero.", 22},
        {"rainbow { direction z up 0 }", "Rainbow's up vector is zero.", 27},
        {"rainbow { direction z up z }", "Rainbow's up and direction vector are co-linear.", 27},
        {"rainbow { direction y }", "Rainbow's up and direction vector are co-linear.", 22},
        {"rainbow { direction z fog_type 1 }", "No matching } in 'rainbow', fog_type found instead", 22},
        {"sky_sphere { emission 2 }", "Empty sky_sphere statement.", 24},
        {"sky_sphere { pigment { rgb 1 } distance 1 }",
         "No matching } in 'sky_sphere', distance found instead", 31},
        // What was read before the error is freed.
        {"fog { turbulence 1 up 0 }", "Fog's up vector is zero.", 24},
        {"rainbow { color_map { [0 rgb 1] } color_map { [0 rgb 0] } direction 0 }",
         "Rainbow's direction vector is zero.", 70},
        {"sky_sphere { pigment { rgb 1 } pigment { bozo } pigment { rgb } }",
         "Expected 'numeric expression', } found instead", 62},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = BlockError(c.text);
        EXPECT_EQ(f.text, E(c.error));
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(AtmosphereParserTest, DeclaredBlocksAreCopied)
{
    Frame("#declare I = interior { caustics 1 ior 1.3 }\n"
          "#declare M = media { intervals 3 density { rgb 0.5 } }\n"
          "#declare D = density { bozo }\n"
          "#declare DM = density_map { [0 rgb 0] [1 D] }\n"
          "#declare F = fog { distance 5 rgb <1, 0, 0> }\n"
          "#declare R = rainbow { direction z arc_angle 120 }\n"
          "#declare S = sky_sphere { pigment { rgb 1 } }\n"
          "sphere { 0, 1 interior { I fade_power 2 } }\n"
          "sphere { 0, 1 interior { I } }\n"
          "media { M samples 2 density { D } density { gradient x density_map { DM } } }\n"
          "fog { F distance 7 }\n"
          "fog { F }\n"
          "rainbow { R width 2 }\n"
          "sky_sphere { S emission 0.5 }\n");
    ASSERT_EQ(scene->objects.size(), 2u);
    const Interior* first = scene->objects[0]->interior;
    const Interior* second = scene->objects[1]->interior;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // The declared interior already holds the scaled 45. Copying must not multiply it again.
    EXPECT_FLOAT_EQ(first->caustics, 45.0f);
    EXPECT_FLOAT_EQ(first->fade_power, 2.0f);
    EXPECT_FLOAT_EQ(second->fade_power, 0.0f);
    EXPECT_FLOAT_EQ(second->ior, 1.3f);

    ASSERT_EQ(scene->atmosphere.size(), 1u);
    const Media& m = scene->atmosphere[0];
    EXPECT_EQ(m.intervals, 3);
    EXPECT_EQ(m.min_samples, 2);
    // One density comes with M, and the block adds D and the gradient, which makes three with the
    // gradient in front.
    ASSERT_EQ(DensityCount(m), 3);
    EXPECT_EQ(m.density->pattern.type, GradientPattern);
    // Entry 1 of the map was itself read from D, so the bozo pattern has come through two levels
    // of copying.
    EXPECT_EQ(m.density->pattern.blend_map->entries[1].vals.pigment->pattern.type, BozoPattern);

    // Fogs are linked newest first.
    ASSERT_NE(scene->fog, nullptr);
    // The plain copy of F was read last and heads the list with 5. The one changed to 7 follows
    // and still has the red it took from F.
    EXPECT_DOUBLE_EQ(scene->fog->distance, 5.0);
    ASSERT_NE(scene->fog->next, nullptr);
    EXPECT_DOUBLE_EQ(scene->fog->next->distance, 7.0);
    EXPECT_FLOAT_EQ(scene->fog->next->colour.red(), 1.0f);
    EXPECT_EQ(scene->fog->next->next, nullptr);

    ASSERT_NE(scene->rainbow, nullptr);
    // The declared arc of 120 degrees was stored as 60, which is pi / 3. Halving it again while
    // copying would give pi / 6.
    EXPECT_NEAR(scene->rainbow->arc_angle, kPi / 3.0, 1e-12);
    EXPECT_NEAR(scene->rainbow->falloff_angle, kPi / 3.0, 1e-12);
    EXPECT_NEAR(scene->rainbow->width, 2.0 * kPi / 180.0, 1e-12);
    ASSERT_NE(scene->skysphere, nullptr);
    EXPECT_EQ(scene->skysphere->count, 1);
    // A single number for a colour fills its components, so red is 0.5 too.
    EXPECT_FLOAT_EQ(scene->skysphere->emission.red(), 0.5f);

    // The declared values are untouched by the blocks that copied them.
    const auto* declared = static_cast<const Fog_Struct*>(parser->Find_Symbol(1, "F")->Data);
    EXPECT_DOUBLE_EQ(declared->distance, 5.0);
    const auto* declaredMedia = static_cast<const Media*>(parser->Find_Symbol(1, "M")->Data);
    // The copy in the scene has 2 samples and three densities, while M keeps the default of 10 and
    // its one density. Sharing the density list would show up here.
    EXPECT_EQ(declaredMedia->min_samples, 10);
    EXPECT_EQ(DensityCount(*declaredMedia), 1);
}

TEST_F(AtmosphereParserTest, RedeclaredAndUndefinedIdentifiers)
{
    // Each second declaration uses the old value of the name it is about to replace, so that value
    // has to live until the new block has been read.
    Frame("#declare F = fog { distance 5 rgb 1 }\n"
          "#declare F = fog { F distance 8 }\n"
          "#declare R = rainbow { direction z }\n"
          "#declare R = rainbow { R angle 10 }\n"
          "#declare M = media { intervals 2 }\n"
          "#declare M = media { M intervals 6 }\n"
          "#declare D = density { rgb 0.2 }\n"
          "#declare D = density { D scale 2 }\n"
          "#declare I = interior { ior 1.2 }\n"
          "#declare I = interior { I ior 1.4 }\n"
          "#declare S = sky_sphere { pigment { rgb 1 } }\n"
          "#declare S = sky_sphere { S pigment { rgb 0 } }\n"
          "fog { F }\n");
    ASSERT_NE(scene->fog, nullptr);
    EXPECT_DOUBLE_EQ(scene->fog->distance, 8.0);
    // The colour was given only in the first declaration, so it must have come through the copy.
    EXPECT_FLOAT_EQ(scene->fog->colour.red(), 1.0f);
    EXPECT_EQ(static_cast<const Media*>(parser->Find_Symbol(1, "M")->Data)->intervals, 6);
    EXPECT_FLOAT_EQ(static_cast<const Interior*>(parser->Find_Symbol(1, "I")->Data)->ior, 1.4f);
    // The copied pigment stays and the new one is added after it.
    EXPECT_EQ(static_cast<const Skysphere_Struct*>(parser->Find_Symbol(1, "S")->Data)->count, 2);
    // Angles converted once stay converted in the copy.
    EXPECT_NEAR(static_cast<const Rainbow_Struct*>(parser->Find_Symbol(1, "R")->Data)->arc_angle, kPi / 2.0,
                1e-12);

    const struct
    {
        const char* kind;
        // The least a block needs to be accepted: a rainbow needs a direction and a sky sphere a
        // pigment, while the others may be empty.
        const char* body;
    } kinds[] = {{"fog", ""},
                 {"rainbow", "direction z"},
                 {"media", ""},
                 {"interior", ""},
                 {"sky_sphere", "pigment { rgb 1 }"}};
    for (const auto& d : kinds)
    {
        SCOPED_TRACE(d.kind);
        const std::string k(d.kind);
        // An interior can't stand alone in a scene, so it is tried inside a sphere.
        const std::string use = k == "interior" ? "sphere { 0, 1 interior { A } }" : k + " { A }";
        Open("#declare A = " + k + " { " + d.body + " }\n#undef A\n" + use);
        const Failure f = ErrorOf([&] { parser->Parse_Scene(); });
        EXPECT_EQ(f.line, 3);
        // Only the end of the message is compared, as that part is the same for every kind of
        // block.
        EXPECT_NE(f.text.find("undeclared identifier 'A' found instead"), std::string::npos) << f.text;
    }
}

} // namespace
