/*
 * Checks the camera that a whole scene text leaves behind, in the old syntax (version 310) and the
 * new one (370), which differ in when items take effect. The fixture is itself the parser text: a
 * test gives it a scene, the parser runs through it, and the result is read from the scene's
 * parsed camera or, for bad input, from the caught error. A camera reference belongs to the latest
 * read and must be finished with before the next. Tables of cases cover vectors, warnings and
 * error places; the last tests cover mesh cameras and copies of declared and default cameras.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/camera.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Received messages carry their severity in front, so expected texts need the same prefix to
// compare equal.
std::string Warn(const std::string& text)
{
    return "Parse Warning: " + text;
}

std::string Err(const std::string& text)
{
    return "Parse Error: " + text;
}

// Turned and scaled vectors carry rounding errors, so components are compared within 1e-9.
void ExpectNear(const Vector3d& actual, const Vector3d& expected, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " component " << i;
}

// Camera statements read by the frame loop from scene text held as "c.qel";
// the camera read is the scene's parsed camera.
class CameraParserTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    CameraParserTest() : ParserText(u"c.qel") {}

    // The camera of a scene that must parse without an error.
    const Camera& Read(const std::string& text, int version = 370)
    {
        Open(text, version);
        parser->Parse_Scene();
        // EXPECT lets the function go on and return the camera after an error, so a bad case shows
        // both the error text and the wrong fields.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        // A reference into the scene, not a copy: compare what is needed before the next Read.
        return scene->parsedCamera;
    }

    // The error of a scene that must fail.
    Failure ReadError(const std::string& text, int version = 370)
    {
        Open(text, version);
        return ErrorOf([&] { parser->Parse_Scene(); });
    }
};

// Tangent of half of a 60 degree angle, used by the cases with angle 60.
const double kTan30 = std::tan(M_PI / 6.0);

TEST_F(CameraParserTest, VectorsAfterLookAtAngleAndProjection)
{
    struct Case
    {
        std::string body;
        // 310 selects the syntax before 3.5, where items act in the order written; 370 selects the
        // one that gathers them first. "rotate 90 * y location <0, 0, -5> look_at 0" therefore
        // leaves the location at <0, 0, -5> in 310 but turns it to <-5, 0, 0> in 370.
        int version;
        CameraType type;
        // For "translate <1, 2, 3> scale 2 location 1" the location <1, 1, 1> moves to <2, 3, 4>
        // and is then doubled to <4, 6, 8>. The direction is doubled but not translated.
        Vector3d location;
        Vector3d direction;
        Vector3d up;
        Vector3d right;
        // With focal_point this is its distance from the location: from <0, 0, -3> to <0, 4, 0> it
        // is 5. The default is the length of direction before the transforms: scale 2 doubles
        // direction but leaves 1 here.
        double focal;
    };
    const Vector3d x(1, 0, 0), y(0, 1, 0), z(0, 0, 1), o(0, 0, 0);
    // A perspective angle makes the direction as long as half the right vector over the tangent of
    // half the angle. At 90 degrees that tangent is 1, which leaves 0.665; with right 2 * x at 60
    // degrees the length is 1 / kTan30, about 1.732.
    const double half = 0.5 * 1.33; // |right| / 2 at angle 90
    // The orthographic rows scale up and right by distance over direction length. From <0, 0, -4>
    // to the default aim at <0, 0, 1> is 5, so up becomes 5 * y and right 1.33 becomes 6.65. With
    // angle 60 at distance 10 the width is 2 * 10 * kTan30, about 11.55, and the height is that
    // over 1.33. With up and right given and no angle value, both stay as written.
    const std::vector<Case> cases = {
        // The default camera; a focal distance never set becomes 1.
        {"", 370, PERSPECTIVE_CAMERA, o, z, y, x * 1.33, 1.0},
        // Aimed along +x: right turns to -z, keeping its handedness.
        {"look_at <3, 0, 0>", 370, PERSPECTIVE_CAMERA, o, x, y, z * -1.33, 1.0},
        {"look_at <3, 0, 0>", 310, PERSPECTIVE_CAMERA, o, x, y, z * -1.33, 1.0},
        // A left-handed set stays left-handed.
        {"right -1.33 * x look_at <3, 0, 0>", 370, PERSPECTIVE_CAMERA, o, x, y, z * 1.33, 1.0},
        // The angle sets the length of direction, which is then the default
        // focal distance; 0 leaves it as it is.
        {"angle 90", 370, PERSPECTIVE_CAMERA, o, z * half, y, x * 1.33, half},
        {"right 2 * x angle 60", 370, PERSPECTIVE_CAMERA, o, z * (1.0 / kTan30), y, x * 2.0, 1.0 / kTan30},
        {"angle 0", 370, PERSPECTIVE_CAMERA, o, z, y, x * 1.33, 1.0},
        {"angle 90", 310, PERSPECTIVE_CAMERA, o, z * half, y, x * 1.33, half},
        // Old syntax: the angle sizes only a camera that is perspective then.
        {"fisheye angle 90", 310, FISHEYE_CAMERA, o, z, y, x * 1.33, 1.0},
        // look_at keeps the lengths; the default focal distance is |direction|.
        {"direction 2 * z location <0, 0, -4> look_at <0, 0, 4>", 370, PERSPECTIVE_CAMERA, Vector3d(0, 0, -4),
         z * 2.0, y, x * 1.33, 2.0},
        {"location <0, 0, -3> focal_point <0, 4, 0>", 370, PERSPECTIVE_CAMERA, Vector3d(0, 0, -3), z, y,
         x * 1.33, 5.0},
        {"location <0, 0, -3> focal_point <0, 4, 0>", 310, PERSPECTIVE_CAMERA, Vector3d(0, 0, -3), z, y,
         x * 1.33, 5.0},
        // Orthographic: sized by the distance to look_at over |direction|
        // when neither up nor right is given, or an angle is.
        {"orthographic location <0, 0, -4>", 370, ORTHOGRAPHIC_CAMERA, Vector3d(0, 0, -4), z, y * 5.0,
         x * 6.65, 1.0},
        {"orthographic location <0, 0, -4> up y right x", 370, ORTHOGRAPHIC_CAMERA, Vector3d(0, 0, -4), z, y,
         x, 1.0},
        {"orthographic location <0, 0, -10> look_at 0 angle 60", 370, ORTHOGRAPHIC_CAMERA,
         Vector3d(0, 0, -10), z * (half / kTan30), y * (20.0 * kTan30 / 1.33), x * (20.0 * kTan30),
         half / kTan30},
        {"orthographic up y right x angle", 370, ORTHOGRAPHIC_CAMERA, o, z, y, x, 1.0},
        {"location <0, 0, -4> orthographic", 310, ORTHOGRAPHIC_CAMERA, Vector3d(0, 0, -4), z, y * 5.0,
         x * 6.65, 1.0},
        // The order of look_at and the transforms does not matter from 3.5.
        {"location <0, 0, -5> look_at 0 rotate 90 * y", 370, PERSPECTIVE_CAMERA, Vector3d(-5, 0, 0), x, y,
         z * -1.33, 1.0},
        {"rotate 90 * y location <0, 0, -5> look_at 0", 370, PERSPECTIVE_CAMERA, Vector3d(-5, 0, 0), x, y,
         z * -1.33, 1.0},
        {"translate <1, 2, 3> scale 2 location 1", 370, PERSPECTIVE_CAMERA, Vector3d(4, 6, 8), z * 2.0,
         y * 2.0, x * 2.66, 1.0},
        {"matrix <0, 0, -1, 0, 1, 0, 1, 0, 0, 0, 0, 0> transform { translate y }", 370, PERSPECTIVE_CAMERA, y,
         x, y, z * -1.33, 1.0},
        // Before 3.5 each item acts at once, in order.
        {"location <0, 0, -5> look_at 0 rotate 90 * y", 310, PERSPECTIVE_CAMERA, Vector3d(-5, 0, 0), x, y,
         z * -1.33, 1.0},
        {"rotate 90 * y location <0, 0, -5> look_at 0", 310, PERSPECTIVE_CAMERA, Vector3d(0, 0, -5), z, y,
         x * 1.33, 1.0},
        {"translate x location <0, 0, -1>", 310, PERSPECTIVE_CAMERA, Vector3d(0, 0, -1), z, y, x * 1.33, 1.0},
        {"scale 2 matrix <0, 0, -1, 0, 1, 0, 1, 0, 0, 0, 0, 0>", 310, PERSPECTIVE_CAMERA, o, x * 2.0, y * 2.0,
         z * -2.66, 1.0},
        // Projections: the last keyword counts.
        {"perspective fisheye", 370, FISHEYE_CAMERA, o, z, y, x * 1.33, 1.0},
        {"ultra_wide_angle", 370, ULTRA_WIDE_ANGLE_CAMERA, o, z, y, x * 1.33, 1.0},
        {"omnimax", 370, OMNIMAX_CAMERA, o, z, y, x * 1.33, 1.0},
        {"panoramic", 370, PANORAMIC_CAMERA, o, z, y, x * 1.33, 1.0},
        {"cylinder 1", 370, CYL_1_CAMERA, o, z, y, x * 1.33, 1.0},
        {"cylinder 2.5", 370, CYL_2_CAMERA, o, z, y, x * 1.33, 1.0},
        {"cylinder 3", 310, CYL_3_CAMERA, o, z, y, x * 1.33, 1.0},
        {"cylinder 4 panoramic", 310, PANORAMIC_CAMERA, o, z, y, x * 1.33, 1.0},
        {"cylinder 5", 310, PERSPECTIVE_CAMERA, o, z, y, x * 1.33, 1.0},
        {"spherical", 370, SPHERICAL_CAMERA, o, z, y, x * 1.33, 1.0},
        // Other projections keep their angle and the direction's length.
        {"fisheye angle 120", 370, FISHEYE_CAMERA, o, z, y, x * 1.33, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body + " @" + std::to_string(c.version));
        const Camera& camera = Read("camera { " + c.body + " }\n", c.version);
        EXPECT_EQ(camera.type, c.type);
        ExpectNear(camera.location, c.location, "location");
        ExpectNear(camera.direction, c.direction, "direction");
        ExpectNear(camera.up, c.up, "up");
        ExpectNear(camera.right, c.right, "right");
        EXPECT_NEAR(camera.focal_distance, c.focal, 1e-9);
        // Silence is expected too: "cylinder 5" leaves a perspective camera in 310 without a
        // warning, while 370 makes it an error.
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});
    }
}

TEST_F(CameraParserTest, AnglesFocalBlurAndPerturbation)
{
    // With one number the vertical angle is half the horizontal one, 120 giving 60; a second
    // number replaces that.
    const Camera& spherical = Read("camera { spherical angle 120 }");
    EXPECT_EQ(spherical.h_angle, 120.0);
    EXPECT_EQ(spherical.v_angle, 60.0);
    EXPECT_EQ(Read("camera { spherical angle 100, 40 }").v_angle, 40.0);
    EXPECT_EQ(Read("camera { spherical angle 0 }").v_angle, 0.0);
    // 200 here and 270 below are accepted, because the limit of 180 degrees applies to perspective
    // and orthographic cameras.
    EXPECT_EQ(Read("camera { fisheye angle 200 }").angle, 200.0);
    EXPECT_EQ(Read("camera { cylinder 1 angle 270 }").angle, 270.0);

    struct Blur
    {
        std::string items;
        int version;
        int minimum;
        int maximum;
    };
    // One number is the maximum and leaves the minimum at 0. Two numbers are minimum and maximum,
    // so "2, 8" keeps its order, but a second number of 0 counts as not given and "7, 0" ends as 0
    // and 7. Fractions are dropped.
    for (const Blur& b : std::vector<Blur>{{"blur_samples 7", 370, 0, 7},
                                           {"blur_samples 2, 8", 370, 2, 8},
                                           {"blur_samples 3 3", 370, 3, 3},
                                           {"blur_samples 7, 0", 370, 0, 7},
                                           {"blur_samples 7.9", 370, 0, 7},
                                           {"blur_samples 9", 310, 0, 9}})
    {
        SCOPED_TRACE(b.items);
        const Camera& camera = Read("camera { " + b.items + " }", b.version);
        EXPECT_EQ(camera.blur_samples_min, b.minimum);
        EXPECT_EQ(camera.blur_samples_max, b.maximum);
    }

    // Both syntaxes must read these items to the same values.
    for (int version : {310, 370})
    {
        SCOPED_TRACE(version);
        const Camera& camera = Read(
            "camera { aperture 0.25 variance 0.5 confidence 0.75 normal { bumps 0.4 scale 2 } }", version);
        EXPECT_EQ(camera.aperture, 0.25);
        EXPECT_EQ(camera.variance, 0.5);
        EXPECT_EQ(camera.confidence, 0.75);
        ASSERT_NE(camera.normal, nullptr);
        EXPECT_EQ(camera.normal->pattern.type, BumpsPattern);
        EXPECT_FLOAT_EQ(camera.normal->amount, 0.4f);
        EXPECT_TRUE(Received(kError).empty());
    }

    // Each bokeh pigment replaces the one before.
    const Camera& bokeh =
        Read("camera { bokeh { pigment { rgb <1, 0, 0> } pigment { rgb <0, 1, 0> } } aperture 0.5 }");
    ASSERT_NE(bokeh.bokeh, nullptr);
    EXPECT_EQ(bokeh.bokeh->colour.red(), 0.0f);
    EXPECT_EQ(bokeh.bokeh->colour.green(), 1.0f);
    // An empty block sets no pigment, so the pointer stays null instead of holding a default one.
    EXPECT_EQ(Read("camera { bokeh { } }").bokeh, nullptr);
}

TEST_F(CameraParserTest, RefusedValuesWarnAndKeepThePreviousOne)
{
    const std::string variance = Warn("Illegal variance value. Default is used.");
    const std::string confidence = Warn("Illegal confidence value. Default is used.");
    // Raised when direction, up and right are not at right angles to one another. "right <1, 1,
    // 0>" leans towards up. In 310, look_at <1, 0, 0> turns right to -z, so a direction z given
    // afterwards lies on the same line as right.
    const std::string perpendicular =
        Warn("Camera vectors are not perpendicular. Making look_at the last statement may help.");
    // Raised when the view runs along the sky vector, which leaves no sideways direction to derive
    // right from. From <-3, 0, -3> to 0 the view is <3, 0, 3>, parallel to sky <1, 0, 1>. The
    // default right along x is then used, and as it is not at a right angle to that view, the
    // perpendicular warning follows.
    const std::string sky = Warn("Camera location to look_at direction and sky direction should be "
                                 "different. Using default/supplied right vector instead.");
    struct Case
    {
        std::string body;
        int version;
        std::vector<std::string> warnings;
    };
    // Variance accepts 1 but not -0.1 or 1.5, while confidence refuses both 0 and 1. The first
    // keyword sets 0.5 so that a refused second one can be seen to leave it alone.
    for (const Case& c : std::vector<Case>{
             {"variance 0.5 variance -0.1", 370, {variance}},
             {"variance 0.5 variance 1.5", 310, {variance}},
             {"variance 0.5 variance 1", 370, {}},
             {"confidence 0.5 confidence 1", 370, {confidence}},
             {"confidence 0.5 confidence 0", 310, {confidence}},
             {"right <1, 1, 0>", 370, {perpendicular}},
             // In the new syntax look_at aims the direction given; in the old
             // one a direction given after look_at no longer fits.
             {"look_at <1, 0, 0> direction z", 370, {}},
             {"look_at <1, 0, 0> direction z", 310, {perpendicular}},
             {"look_at <0, 5, 0>", 370, {sky}},
             {"sky <1, 0, 1> location <-3, 0, -3> look_at 0", 370, {sky, perpendicular}},
         })
    {
        SCOPED_TRACE(c.body + " @" + std::to_string(c.version));
        const Camera& camera = Read("camera { " + c.body + " }", c.version);
        EXPECT_EQ(Texts(kWarning), c.warnings);
        // rfind with position 0 tests for a prefix, so the value checks skip the cases about
        // vectors.
        if (c.body.rfind("variance", 0) == 0)
        {
            EXPECT_EQ(camera.variance, c.body == "variance 0.5 variance 1" ? 1.0 : 0.5);
        }
        if (c.body.rfind("confidence", 0) == 0)
        {
            EXPECT_EQ(camera.confidence, 0.5);
        }
    }

    // Looking along the sky takes the given right vector's line; up follows
    // from it, and the set keeps its (here left-handed) orientation.
    const Camera& up = Read("camera { right -2 * x look_at <0, 5, 0> }");
    // The given right <-2, 0, 0> ends as <2, 0, 0>: its line and length are kept, while its sign
    // may change. The orientation holds because right cross up points against direction both
    // before (-x cross y is -z) and after (x cross z is -y).
    ExpectNear(up.direction, Vector3d(0, 1, 0), "direction");
    ExpectNear(up.right, Vector3d(2, 0, 0), "right");
    ExpectNear(up.up, Vector3d(0, 0, 1), "up");
}

TEST_F(CameraParserTest, ErrorsNameThePlaceOfTheMistake)
{
    struct Case
    {
        std::string text;
        int version;
        // Compared whole, after the prefix. In the new syntax a different projection keyword after
        // a modifier is refused, and the message names the projection in force: "angle 30 fisheye"
        // is reported for a perspective camera. Directly after another projection keyword, fisheye
        // would be taken.
        std::string error;
        int line;
        // A bad value is reported at the token after it, an unexpected word at the word itself. In
        // "camera { angle 180 }" the closing brace is at column 19; in "camera { angle 30 fisheye
        // }" the word fisheye is at 18.
        int column;
    };
    // Columns count from 0.
    const std::vector<Case> cases = {
        {"camera {\n  angle 180\n}", 370, "Viewing angle has to be smaller than 180 degrees.", 3, 0},
        {"camera { angle 180 }", 310, "Viewing angle has to be smaller than 180 degrees.", 1, 19},
        {"camera { orthographic angle 190 }", 370, "Viewing angle has to be smaller than 180 degrees.", 1,
         32},
        {"camera { angle -1 }", 370, "Negative viewing angle.", 1, 18},
        {"camera { orthographic angle -1 }", 370, "Negative viewing angle.", 1, 31},
        {"camera { panoramic angle -5 }", 370, "Negative viewing angle.", 1, 28},
        {"camera { angle -1 }", 310, "Negative viewing angle.", 1, 18},
        {"camera { spherical angle -1 }", 370, "Negative horizontal angle not allowed.", 1, 28},
        {"camera { spherical angle 10, -1 }", 370, "Negative vertical angle not allowed.", 1, 32},
        {"camera {\n  location 1\n  look_at 1\n}", 370,
         "Camera location and look_at point must be different.", 4, 0},
        {"camera { location 1 look_at 1 }", 310, "Camera location and look_at point must be different.", 1,
         30},
        {"camera { cylinder 5 }", 370, "Invalid cylinder camera type, valid are types 1 to 4.", 1, 20},
        {"camera { cylinder 0.5 }", 370, "Invalid cylinder camera type, valid are types 1 to 4.", 1, 22},
        {"camera { blur_samples 0 }", 370, "Illegal number of focal blur samples.", 1, 24},
        {"camera { blur_samples 0.5 }", 310, "Illegal number of focal blur samples.", 1, 26},
        {"camera { blur_samples 1e20 }", 370, "Illegal number of focal blur samples.", 1, 27},
        {"camera { blur_samples 4, 2 }", 370, "Focal blur samples minimum must not be larger than maximum.",
         1, 27},
        {"camera { blur_samples 4, -3 }", 370, "Focal blur samples minimum must not be larger than maximum.",
         1, 28},
        {"camera { angle 30 fisheye }", 370, "Expected 'perspective camera modifier', fisheye found instead",
         1, 18},
        {"camera { fisheye angle 30 orthographic }", 370,
         "Expected 'fisheye camera modifier', orthographic found instead", 1, 26},
        {"camera { cylinder 2 angle 30 spherical }", 370,
         "Expected 'cylinder camera modifier', spherical found instead", 1, 29},
        {"camera { spherical location 1 cylinder 1 }", 370,
         "Expected 'spherical camera modifier', cylinder found instead", 1, 30},
        {"camera { omnimax angle 30 mesh_camera }", 370,
         "Expected 'omnimax camera modifier', mesh_camera found instead", 1, 26},
        {"camera { ultra_wide_angle sky y panoramic }", 370,
         "Expected 'ultra_wide_angle camera modifier', panoramic found instead", 1, 32},
        {"camera { orthographic angle 30 fisheye }", 370,
         "Expected 'orthographic camera modifier', fisheye found instead", 1, 31},
        {"camera { panoramic location 0 cylinder 1 }", 370,
         "Expected 'panoramic camera modifier', cylinder found instead", 1, 30},
        {"camera { cylinder 1 angle 30 fisheye }", 370,
         "Expected 'cylinder camera modifier', fisheye found instead", 1, 29},
        // The camera's own projection, and mesh_camera after a perspective
        // or orthographic camera's modifiers, simply end them.
        {"camera { panoramic perspective location 0 perspective }", 370,
         "No matching } in 'camera', perspective found instead", 1, 42},
        {"camera { orthographic angle 30 mesh_camera }", 370,
         "No matching } in 'camera', mesh_camera found instead", 1, 31},
        {"camera { location 0 mesh_camera }", 370, "No matching } in 'camera', mesh_camera found instead", 1,
         20},
        {"camera { spherical angle 30 bokeh { pigment { rgb 1 } } spherical }", 370,
         "No matching } in 'camera', spherical found instead", 1, 56},
        {"camera { cylinder 1 angle 30 cylinder 2 }", 370,
         "No matching } in 'camera', cylinder found instead", 1, 29},
        {"camera { mesh_camera { 1 0 mesh { } } }", 370, "No triangles in triangle mesh.", 1, 34},
        {"camera { mesh_camera { 1 0 } }", 310, "This camera type not supported for language version < 3.5",
         1, 9},
        // Items of the new syntax are unknown to the old one.
        {"camera { spherical }", 310, "No matching } in 'camera', spherical found instead", 1, 9},
        {"camera { bokeh { } }", 310, "No matching } in 'camera', bokeh found instead", 1, 9},
        {"camera location 0 }", 370, "Missing { after 'camera', location found instead", 1, 7},
        {"camera { bokeh { pigment { rgb 1 } normal { } } }", 370,
         "No matching } in 'bokeh', normal found instead", 1, 35},
        {"camera { bokeh { pigment { rgb 1 foo } } }", 370,
         "No matching } in 'pigment', undeclared identifier 'foo' found instead", 1, 33},
        {"camera { normal { bumps 1 foo } }", 370,
         "No matching } in 'normal', undeclared identifier 'foo' found instead", 1, 26},
        // From 3.5 only transforms may follow a camera identifier.
        {"#declare C = camera { }\ncamera { C rotate y location 1 }", 370,
         "No matching } in 'camera', location found instead", 2, 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.version));
        const Failure f = ReadError(c.text, c.version);
        EXPECT_EQ(f.text, Err(c.error));
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(CameraParserTest, MeshCameraStoresItsMeshesTotalsAndFaceBins)
{
    // Three faces of the first mesh: one inside bin 2 of u and bin 7 of v,
    // one reaching below 0 and above 1 (kept within bins 0 .. 9), one at
    // exactly 0.9 and 1 (bin 9 only). A second mesh of two faces is only
    // counted.
    const char* first =
        "mesh { triangle { <0,0,0>, <1,0,0>, <0,1,0> uv_vectors <0.21,0.71>, <0.29,0.72>, "
        "<0.25,0.79> }\n"
        "       triangle { <0,0,1>, <1,0,1>, <0,1,1> uv_vectors <-0.5,-2>, <1.5,0.35>, "
        "<0.15,3> }\n"
        "       triangle { <0,0,2>, <1,0,2>, <0,1,2> uv_vectors <0.9,1>, <1,0.9>, <0.95,0.95> } }";
    // No uv_vectors are needed here, because this mesh is counted but not sorted into bins.
    const char* second = "mesh { triangle { <0,0,0>, <1,0,0>, <0,1,0> } triangle { <0,0,0>, <1,0,0>, "
                         "<0,0,1> } }";
    // The three numbers are rays per pixel, distribution and maximum ray distance; smooth comes
    // after the meshes.
    const Camera& camera =
        Read(std::string("camera { mesh_camera { 1 3 12.5 ") + first + " " + second + " smooth } }");
    EXPECT_EQ(camera.type, MESH_CAMERA);
    EXPECT_EQ(camera.rays_per_pixel, 1u);
    EXPECT_EQ(camera.mesh_distribution, 3u);
    EXPECT_EQ(camera.max_ray_distance, 12.5);
    EXPECT_TRUE(camera.smooth);
    ASSERT_EQ(camera.meshes.size(), 2u);
    // The counts are running totals: 3 faces after the first mesh, 3 + 2 = 5 after the second.
    EXPECT_EQ(camera.mesh_face_counts, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(Texts(kWarning),
              std::vector<std::string>{
                  Warn("Additional meshes after the first are ignored for distribution method #3")});
    // A bin is a set of bits, one per face: face 0 is 1, face 1 is 2, face 2 is 4. Face 1 spans
    // the whole range and puts 2 in every bin; u bin 2 adds face 0 for 3, and bin 9 adds face 2
    // for 6.
    const std::uint32_t u[kCameraMeshBins] = {2, 2, 3, 2, 2, 2, 2, 2, 2, 6};
    const std::uint32_t v[kCameraMeshBins] = {2, 2, 2, 2, 2, 2, 2, 3, 2, 6};
    for (int k = 0; k < kCameraMeshBins; ++k)
    {
        // Comparing with a vector of one element also checks the bin's length: three faces fit in
        // one 32-bit word.
        EXPECT_EQ(camera.u_bins[k], std::vector<std::uint32_t>{u[k]}) << "u bin " << k;
        EXPECT_EQ(camera.v_bins[k], std::vector<std::uint32_t>{v[k]}) << "v bin " << k;
    }

    // Only distribution 3 has bins; a later block replaces the meshes of an
    // earlier one, and the optional distance defaults to 0.
    const std::string twice = std::string("camera { mesh_camera { 2 0 ") + second + " " + second +
                              " } mesh_camera { 3 1 " + first + " } }";
    const Camera& other = Read(twice);
    // Taken from the second block's "3 1"; the first block's "2 0" and its two meshes must leave
    // no trace.
    EXPECT_EQ(other.rays_per_pixel, 3u);
    EXPECT_EQ(other.mesh_distribution, 1u);
    EXPECT_EQ(other.max_ray_distance, 0.0);
    EXPECT_FALSE(other.smooth);
    EXPECT_EQ(other.meshes.size(), 1u);
    EXPECT_EQ(other.mesh_face_counts, std::vector<std::uint32_t>{3});
    for (int k = 0; k < kCameraMeshBins; ++k)
        EXPECT_TRUE(other.u_bins[k].empty() && other.v_bins[k].empty()) << "bin " << k;
}

TEST_F(CameraParserTest, DeclaredCamerasAreCopiesThatStartFromTheDefaultCamera)
{
    // A copy of a declared camera, moved in 3.7: its vectors are turned once,
    // by the transforms after the identifier only.
    const Camera& turned = Read("#declare C = camera { location <0, 0, -5> look_at 0 rotate 90 * y }\n"
                                "camera { C translate y }\n");
    // The declaration has already turned <0, 0, -5> to <-5, 0, 0>; turning it a second time would
    // give <0, 0, 5>.
    ExpectNear(turned.location, Vector3d(-5, 1, 0), "location");
    ExpectNear(turned.direction, Vector3d(1, 0, 0), "direction");
    ExpectNear(turned.right, Vector3d(0, 0, -1.33), "right");
    EXPECT_EQ(turned.focal_distance, 1.0);
    EXPECT_TRUE(Texts(kWarning).empty());

    // Before 3.5 the statement goes on in the old syntax from the copy.
    const Camera& old = Read("#declare C = camera { angle 90 location <1, 2, 3> }\n"
                             "camera { C location <4, 5, 6> }\n",
                             310);
    ExpectNear(old.location, Vector3d(4, 5, 6), "location");
    // angle 90 sized the direction to 0.5 * 1.33 in the declaration, and the new location must not
    // disturb that.
    EXPECT_NEAR(old.direction.length(), 0.665, 1e-12);

    // Copies are independent: a redeclaration and a changed copy leave the
    // others as they were; the owned parts are copied, not shared.
    const std::string text = "#declare A = camera { fisheye angle 150 normal { bumps 0.3 }\n"
                             "  bokeh { pigment { rgb <0, 0, 1> } } }\n"
                             "#declare B = A\n"
                             "#declare A = camera { location <7, 0, 0> }\n"
                             "#declare D = camera { B translate x }\n"
                             "camera { B }\n";
    // B is taken from A before A is declared anew, and D is B moved by x. The camera read is thus
    // the first A, a fisheye at the origin.
    const Camera& copy = Read(text);
    EXPECT_EQ(copy.type, FISHEYE_CAMERA);
    EXPECT_EQ(copy.angle, 150.0);
    ExpectNear(copy.location, Vector3d(0, 0, 0), "location");
    ASSERT_NE(copy.normal, nullptr);
    ASSERT_NE(copy.bokeh, nullptr);
    EXPECT_EQ(copy.bokeh->colour.blue(), 1.0f);

    Sym_Table_Entry* a = parser->Find_Symbol(1, "A");
    Sym_Table_Entry* b = parser->Find_Symbol(1, "B");
    Sym_Table_Entry* d = parser->Find_Symbol(1, "D");
    // The entries are dereferenced next, so a missing symbol must stop the test here. Data is then
    // cast to a camera without a check of its own, which is why the token of A is asserted as
    // well.
    ASSERT_TRUE(a != nullptr && b != nullptr && d != nullptr);
    ASSERT_EQ(a->Token_Number, CAMERA_ID_TOKEN);
    const auto& declaredA = *static_cast<const Camera*>(a->Data);
    const auto& declaredB = *static_cast<const Camera*>(b->Data);
    const auto& declaredD = *static_cast<const Camera*>(d->Data);
    EXPECT_EQ(declaredA.type, PERSPECTIVE_CAMERA);
    ExpectNear(declaredA.location, Vector3d(7, 0, 0), "A");
    ExpectNear(declaredB.location, Vector3d(0, 0, 0), "B");
    ExpectNear(declaredD.location, Vector3d(1, 0, 0), "D");
    // Different addresses show separate pigments; with equal ones, a change made through one
    // camera would reach the other.
    EXPECT_NE(declaredB.bokeh, copy.bokeh);
    EXPECT_NE(declaredB.normal, declaredD.normal);

    // Array elements and macro parameters hand the camera on as well.
    const Camera& passed = Read("#declare Cams = array[2] { camera { look_at x }, camera { look_at -x } }\n"
                                "#macro Use(C) camera { C } #end\n"
                                "Use(Cams[1])\n");
    // Cams[1] is the second element, the one that looks at -x.
    ExpectNear(passed.direction, Vector3d(-1, 0, 0), "direction");

    // A camera declared inside a camera statement leaves the statement's
    // record of what was given as it was.
    const Camera& nested =
        Read("camera { orthographic up y right x location <0, 0, -4> #declare In = camera { } }\n");
    // Had the inner camera cleared the record that up and right were given, the outer one would be
    // sized by its distance of 5 and up would be 5 * y.
    ExpectNear(nested.up, Vector3d(0, 1, 0), "up");
    ExpectNear(nested.right, Vector3d(1, 0, 0), "right");

    // A declared camera starts from the default camera as #default left it.
    const Camera& fromDefault = Read("#default { camera { angle 60 right 2 * x } }\n"
                                     "#declare E = camera { location <0, 0, -1> }\n"
                                     "camera { E }\n");
    ExpectNear(fromDefault.right, Vector3d(2, 0, 0), "right");
    // Half of right is 1, so angle 60 gives a length of 1 / kTan30. The default's right and angle
    // pass through E into the final camera.
    ExpectNear(fromDefault.direction, Vector3d(0, 0, 1.0 / kTan30), "direction");
    ExpectNear(fromDefault.location, Vector3d(0, 0, -1), "location");
    EXPECT_EQ(fromDefault.angle, 60.0);

    // The default camera's transforms reach the vectors of a camera that
    // starts from it once: its own transforms add to them.
    const Camera& moved = Read("#default { camera { translate <1, 0, 0> } }\n"
                               "camera { translate <0, 2, 0> }\n");
    // 1 comes from the default and 2 from the statement; applying the default's translation again
    // would give <2, 2, 0>.
    ExpectNear(moved.location, Vector3d(1, 2, 0), "location");
    ExpectNear(moved.direction, Vector3d(0, 0, 1), "direction");
    Vector3d recorded;
    // Sending the origin through the stored transform must land on the same point as the location,
    // which shows that the transform holds both moves.
    MTransPoint(recorded, Vector3d(0, 0, 0), moved.transform);
    ExpectNear(recorded, Vector3d(1, 2, 0), "the recorded transform");
}

} // namespace
