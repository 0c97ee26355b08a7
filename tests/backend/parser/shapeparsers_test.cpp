/*
 * Turns single shape statements of the scene language into objects and checks their fields, flags,
 * bounding boxes and messages, or the error that ends them and where it is reported. A text is
 * opened in the fixture's reader, its keyword selects the shape parser to run, and the result goes
 * into the fixture's object, which the tests inspect through a typed pointer. That pointer is
 * borrowed: the next successful parse destroys the shape behind it. Messages belong to the text
 * opened last, so a test reads them before it opens another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/cone.h"
#include "backend/shape/disc.h"
#include "backend/shape/ovus.h"
#include "backend/shape/plane.h"
#include "backend/shape/poly.h"
#include "backend/shape/polygon.h"
#include "backend/shape/quadric.h"
#include "backend/shape/sphere.h"
#include "backend/shape/superellipsoid.h"
#include "backend/shape/torus.h"
#include "backend/shape/triangle.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::ObjectBase;
using qel::Parser;
using qel::Vector3d;
using qel_test::parser_messages::kPossible;
using qel_test::parser_messages::kWarning;

// Deleter that hands a shape back through the scene library's own destroy function instead of a
// plain delete. unique_ptr does not call it for a null pointer, so a fixture that never got a
// shape needs no special care.
struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

// Compares component by component with an absolute tolerance of 1e-12, which absorbs the rounding
// of a normalisation such as <3, 0, 4> to <0.6, 0, 0.8>. The checks do not stop the test, so one
// call reports every component that is off, labelled with its index.
void ExpectVector(const Vector3d& actual, const Vector3d& expected, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << what << " [" << i << "]";
}

// Runs the shape parser of the statement's keyword, as the object dispatch
// does after reading it.
ObjectBase* ParseShape(Parser& p)
{
    // The keyword must be consumed here because the shape parsers start at what follows it.
    // Directives in front of the statement are carried out on the way, which is how a #declare can
    // precede the shape.
    p.Get_Token();
    switch (p.CurrentToken().Token_Id)
    {
    case qel::BOX_TOKEN:
        return p.Parse_Box();
    case qel::CONE_TOKEN:
        return p.Parse_Cone();
    case qel::CYLINDER_TOKEN:
        return p.Parse_Cylinder();
    case qel::DISC_TOKEN:
        return p.Parse_Disc();
    case qel::OVUS_TOKEN:
        return p.Parse_Ovus();
    case qel::PLANE_TOKEN:
        return p.Parse_Plane();
    // Zero tells the parser to read the order from the statement, as in "poly { 2, ...". The cubic
    // and quartic keywords pass their order instead, so their statements begin directly with the
    // coefficient vector.
    case qel::POLY_TOKEN:
        return p.Parse_Poly(0);
    case qel::CUBIC_TOKEN:
        return p.Parse_Poly(3);
    case qel::QUARTIC_TOKEN:
        return p.Parse_Poly(4);
    case qel::POLYNOMIAL_TOKEN:
        return p.Parse_Polynom();
    case qel::POLYGON_TOKEN:
        return p.Parse_Polygon();
    case qel::QUADRIC_TOKEN:
        return p.Parse_Quadric();
    case qel::SMOOTH_TRIANGLE_TOKEN:
        return p.Parse_Smooth_Triangle();
    case qel::SPHERE_TOKEN:
        return p.Parse_Sphere();
    case qel::SUPERELLIPSOID_TOKEN:
        return p.Parse_Superellipsoid();
    case qel::TORUS_TOKEN:
        return p.Parse_Torus();
    case qel::TRIANGLE_TOKEN:
        return p.Parse_Triangle();
    default:
        // The failure is recorded without ending the test, and the null result then also fails the
        // null check in Parse. A new shape keyword needs its own case above before a test can use
        // it.
        ADD_FAILURE() << "no shape keyword";
        return nullptr;
    }
}

// Fixture that owns the reader and the latest shape. Members are destroyed in reverse order of
// declaration, so the shape goes first, while the reader and its parser still exist.
class ShapeParsersTest : public ::testing::Test
{
protected:
    // The shape of the one statement of text, which must be read to its end.
    template <class T> T* Parse(const std::string& text)
    {
        Parser& p = reader.Open(text);
        // The new statement is parsed before reset runs, so the former shape lives until the new
        // one is complete. If parsing ends in an error, reset is not reached and object keeps what
        // it held.
        object.reset(ParseShape(p));
        EXPECT_NE(object, nullptr) << text;
        // Finding the end of the text here proves that the parser consumed its closing brace and
        // left nothing behind. A parser that stopped early would show up as some other token.
        EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN) << text;
        // The cast yields null for a shape of another type, and T may also be a base class, as
        // when smooth triangles are fetched as Triangle. A mismatch is only recorded, so callers
        // must assert that the pointer is not null before they use it.
        T* shape = dynamic_cast<T*>(object.get());
        EXPECT_NE(shape, nullptr) << text;
        return shape;
    }

    // The message texts of a kind, without their "Parse Warning: " style
    // prefix.
    std::vector<std::string> Texts(QELMSType kind)
    {
        // Cutting happens at the first colon and blank, so each text has to carry a prefix. Any
        // later colon belongs to the message and stays.
        std::vector<std::string> out;
        for (const std::string& t : reader.Texts(kind))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }

    struct Failure
    {
        std::string text;
        std::int64_t line;
        std::int64_t column;
    };

    // The error that ends the statement of text.
    Failure ErrorOf(const std::string& text)
    {
        Parser& p = reader.Open(text);
        // The parse runs inside the lambda so that the reader can catch the error and record where
        // it happened. The assignment to object is part of it, which lets callers check afterwards
        // that no shape came out.
        const qel_test::ParserText::Failure f = reader.ErrorOf([&] { object.reset(ParseShape(p)); });
        // Only the first colon ends the prefix, so "Degenerate polygon: its points do not span a
        // plane" keeps its own. A text with no colon is returned whole.
        const std::size_t colon = f.text.find(": ");
        return {colon == std::string::npos ? f.text : f.text.substr(colon + 2), f.line, f.column};
    }

    qel_test::ParserText reader{u"shapes.qel"};
    ObjectPtr object;
};

// The two corners may be given in any order, and each axis is sorted on its own. From <1, -2, 3>
// and <-1, 2, 0> come <-1, -2, 0> and <1, 2, 3>, neither of which was written. A lone 0 where a
// vector is expected stands for <0, 0, 0>.
TEST_F(ShapeParsersTest, BoxCornersAreOrderedPerAxis)
{
    struct Case
    {
        const char* text;
        Vector3d lower, upper;
    };
    const Case cases[] = {
        {"box { <1, 1, 1>, <-1, -1, -1> }", {-1, -1, -1}, {1, 1, 1}},
        {"box { <1, -2, 3> <-1, 2, 0> }", {-1, -2, 0}, {1, 2, 3}},
        {"box { 0, <2, 3, 4> }", {0, 0, 0}, {2, 3, 4}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Box* box = Parse<qel::Box>(c.text);
        ASSERT_NE(box, nullptr);
        ExpectVector(box->corner1, c.lower, "corner1");
        ExpectVector(box->corner2, c.upper, "corner2");
        // The bounding box keeps a lower corner and edge lengths rather than two corners, so the
        // expected length is upper minus lower. Both are narrowed to float before the comparison
        // because the box is checked in single precision.
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_FLOAT_EQ(box->bbox.corner[i], static_cast<float>(c.lower[i]));
            EXPECT_FLOAT_EQ(box->bbox.lengths[i], static_cast<float>(c.upper[i] - c.lower[i]));
        }
    }
}

// Both keywords produce a Cone. It is closed unless the statement says open, and the cylinder flag
// depends on the radii being equal, not on the keyword. Commas between the values are optional, as
// the second row shows.
TEST_F(ShapeParsersTest, ConesAndCylinders)
{
    struct Case
    {
        const char* text;
        Vector3d end1, end2;
        double radius1, radius2;
        bool closed, cylinder;
    };
    const Case cases[] = {
        {"cone { <0, 0, 0>, 1, <0, 2, 0>, 0.5 }", {0, 0, 0}, {0, 2, 0}, 1, 0.5, true, false},
        {"cone { <0, 0, 0> 1 <0, 2, 0> 0.5 open }", {0, 0, 0}, {0, 2, 0}, 1, 0.5, false, false},
        // Equal radii make the cone a cylinder.
        {"cone { 0, 1, y, 1 }", {0, 0, 0}, {0, 1, 0}, 1, 1, true, true},
        {"cylinder { <0, 0, 0>, <0, 3, 0>, 0.25 }", {0, 0, 0}, {0, 3, 0}, 0.25, 0.25, true, true},
        {"cylinder { <1, 0, 0> <1, 0, 2> 2 open }", {1, 0, 0}, {1, 0, 2}, 2, 2, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Cone* cone = Parse<qel::Cone>(c.text);
        ASSERT_NE(cone, nullptr);
        ExpectVector(cone->end1, c.end1, "end1");
        ExpectVector(cone->end2, c.end2, "end2");
        EXPECT_DOUBLE_EQ(cone->radius1, c.radius1);
        EXPECT_DOUBLE_EQ(cone->radius2, c.radius2);
        EXPECT_EQ((cone->Flags & qel::FLAG_CLOSED) != 0, c.closed);
        EXPECT_EQ((cone->Flags & qel::FLAG_CYLINDER) != 0, c.cylinder);
        // The box holds the shape: both end centres lie in it.
        for (const Vector3d& end : {c.end1, c.end2})
            for (int i = 0; i < 3; ++i)
            {
                // The slack of 1e-6 takes up rounding in the box. Only the end centres are tested,
                // so a box that ignored the radii would still pass.
                EXPECT_LE(cone->bbox.corner[i], end[i] + 1e-6);
                EXPECT_GE(cone->bbox.corner[i] + cone->bbox.lengths[i], end[i] - 1e-6);
            }
    }
}

// The plane constant is the negated dot product of unit normal and centre: centre <0, 3, 0> with
// normal <0, 4, 0> gives normal <0, 1, 0> and constant -3. Radii are stored squared, so a hole of
// 0.5 becomes 0.25, a hole of -1.5 becomes 2.25 just as 1.5 would, and a disc without a hole has
// 0.
TEST_F(ShapeParsersTest, DiscNormalRadiiAndHoles)
{
    struct Case
    {
        const char* text;
        Vector3d center, normal;
        double planeConstant, outerSquared, innerSquared;
    };
    const Case cases[] = {
        {"disc { <0, 0, 0>, <0, 0, 2>, 2 }", {0, 0, 0}, {0, 0, 1}, 0, 4, 0},
        {"disc { <0, 0, 1> <0, 0, 1> 2 1 }", {0, 0, 1}, {0, 0, 1}, -1, 4, 1},
        {"disc { <0, 3, 0>, <0, 4, 0>, 3, 0.5 }", {0, 3, 0}, {0, 1, 0}, -3, 9, 0.25},
        // Hole radii may repeat: the last one counts.
        {"disc { 0, y, 3, 1, 2 }", {0, 0, 0}, {0, 1, 0}, 0, 9, 4},
        {"disc { 0, y, 3, 1 (1 + 1) }", {0, 0, 0}, {0, 1, 0}, 0, 9, 4},
        {"disc { 0, y, 3, -1.5 }", {0, 0, 0}, {0, 1, 0}, 0, 9, 2.25},
        {"disc { 0, y, 3, pi }", {0, 0, 0}, {0, 1, 0}, 0, 9, std::numbers::pi * std::numbers::pi},
        // A trailing comma reads no hole.
        {"disc { 0, y, 3, }", {0, 0, 0}, {0, 1, 0}, 0, 9, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Disc* disc = Parse<qel::Disc>(c.text);
        ASSERT_NE(disc, nullptr);
        ExpectVector(disc->center, c.center, "center");
        ExpectVector(disc->normal, c.normal, "normal");
        EXPECT_DOUBLE_EQ(disc->planeConstant, c.planeConstant);
        EXPECT_DOUBLE_EQ(disc->outerRadiusSquared, c.outerSquared);
        EXPECT_DOUBLE_EQ(disc->innerRadiusSquared, c.innerSquared);
    }
}

// Counterpart to the hole rows of the previous test, where a number, a minus sign, a parenthesis
// or pi starts a hole radius. The token after the radius decides, and < is not among those that
// do.
TEST_F(ShapeParsersTest, DiscHoleIsNotTakenFromAVector)
{
    // A vector after the radius starts no hole radius; the statement then
    // must end there.
    EXPECT_EQ(ErrorOf("disc { 0, y, 3 <1, 2, 3> }").text, "No matching } in 'disc', < found instead");
}

// An ovus joins a bottom sphere around the origin and a top sphere around y = bottom radius by an
// arc that touches both from outside. The arc's radius is twice the larger of the two radii.
TEST_F(ShapeParsersTest, OvusBranchesAndSphereSubstitution)
{
    // Radii 1 and 0.5 give an arc radius of 2, so the arc's centre is 2 - 1 = 1 from the origin
    // and 2 - 0.5 = 1.5 from <0, 1, 0>. That puts it at height (1 - 2.25 + 1) / 2 = -0.125 and
    // offset sqrt(1 - 0.015625). The limits are the heights where the arc meets the spheres: 0.125
    // * 1 / 1 = 0.125 below and 1 + 1.125 * 0.5 / 1.5 = 1.375 above.
    struct Case
    {
        double bottom, top;
        double spindle_radius, spindle_height, spindle_offset, bottom_limit, top_limit;
    };
    // The derived values written out by hand for the two branches.
    const Case cases[] = {
        {1.0, 0.5, 2.0, -0.125, std::sqrt(1.0 - 0.015625), 0.125, 1.375},
        {1.0, 1.5, 3.0, 1.375, std::sqrt(2.25 - 0.140625), -0.6875, 0.625},
        {2.0, 0.0, 4.0, -2.0, 0.0, 2.0, 2.0},
    };
    for (const Case& c : cases)
    {
        // std::to_string writes six decimals, which is exact for these radii, so the parser reads
        // back the very values in the table. A radius such as 1/3 would be cut and miss the tight
        // comparisons below.
        const std::string text = "ovus { " + std::to_string(c.bottom) + ", " + std::to_string(c.top) + " }";
        SCOPED_TRACE(text);
        qel::Ovus* ovus = Parse<qel::Ovus>(text);
        ASSERT_NE(ovus, nullptr);
        EXPECT_DOUBLE_EQ(ovus->bottom_radius, c.bottom);
        EXPECT_DOUBLE_EQ(ovus->top_radius, c.top);
        EXPECT_NEAR(ovus->spindle_radius, c.spindle_radius, 1e-12);
        EXPECT_NEAR(ovus->spindle_height, c.spindle_height, 1e-12);
        EXPECT_NEAR(ovus->spindle_offset, c.spindle_offset, 1e-12);
        EXPECT_NEAR(ovus->bottom_limit, c.bottom_limit, 1e-12);
        EXPECT_NEAR(ovus->top_limit, c.top_limit, 1e-12);
        // In these rows the top radius stays below twice the bottom one, so no substitution may be
        // reported.
        EXPECT_TRUE(Texts(kPossible).empty());
    }

    // Twice the bottom radius or more: the top sphere stands in, with the
    // possible error, and the modifiers apply to it.
    qel::Sphere* sphere = Parse<qel::Sphere>("ovus { 1, 2 scale 1 }");
    ASSERT_NE(sphere, nullptr);
    // The top sphere sits at y = bottom radius = 1 with radius 2, so it spans y from -1 to 3 and
    // encloses the bottom sphere, which spans -1 to 1. Scaling by 1 changes nothing and only shows
    // that modifiers are still accepted.
    ExpectVector(sphere->center, {0, 1, 0}, "center");
    EXPECT_DOUBLE_EQ(sphere->radius, 2.0);
    // The message system sends line breaks as blanks.
    EXPECT_EQ(Texts(kPossible), std::vector<std::string>{"Ovus second radius should be less than twice first "
                                                         "radius Substituing a sphere to ovus as it would be "
                                                         "identical & simpler"});
}

// The stored distance is the written one with its sign turned, and it is not divided by the length
// of the normal: <0, 2, 0> with 1.5 gives -1.5, not -0.75.
TEST_F(ShapeParsersTest, PlaneNormalIsMadeUnit)
{
    qel::Plane* plane = Parse<qel::Plane>("plane { <0, 2, 0>, 1.5 }");
    ASSERT_NE(plane, nullptr);
    ExpectVector(plane->normal, {0, 1, 0}, "normal");
    EXPECT_DOUBLE_EQ(plane->distance, -1.5);

    // The length of <3, 0, 4> is 5, which gives 0.6 and 0.8. A negative distance becomes positive.
    plane = Parse<qel::Plane>("plane { <3, 0, 4>, -2 }");
    ASSERT_NE(plane, nullptr);
    ExpectVector(plane->normal, {0.6, 0, 0.8}, "normal");
    EXPECT_DOUBLE_EQ(plane->distance, 2.0);
}

// An order n has (n + 1)(n + 2)(n + 3) / 6 coefficients: 10 for order 2, 20 for a cubic, 35 for a
// quartic. They are written and stored in the same order, by falling power of x, then y, then z,
// with the constant last.
TEST_F(ShapeParsersTest, PolyCoefficientVectors)
{
    // Order 2: x^2 + y^2 + z^2 - 1 in storage order.
    qel::Poly* poly = Parse<qel::Poly>("poly { 2, <1, 0, 0, 0, 1, 0, 0, 1, 0, -1> }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 2);
    // Coeff_Index takes the order and then the powers of x, y and z. In the vector above, x^2,
    // y^2, z^2 and the constant are entries 0, 4, 7 and 9.
    EXPECT_DOUBLE_EQ(poly->coeffs[qel::Poly::Coeff_Index(2, 2, 0, 0)], 1.0);
    EXPECT_DOUBLE_EQ(poly->coeffs[qel::Poly::Coeff_Index(2, 0, 2, 0)], 1.0);
    EXPECT_DOUBLE_EQ(poly->coeffs[qel::Poly::Coeff_Index(2, 0, 0, 2)], 1.0);
    EXPECT_DOUBLE_EQ(poly->coeffs[qel::Poly::Coeff_Index(2, 0, 0, 0)], -1.0);
    EXPECT_NE(poly->Type & qel::OBJ_STURM_CAPABLE, 0);

    // cubic and quartic have their orders; a quartic takes 35 values, with
    // or without commas.
    std::string values;
    // Builds "1 2, 3 4, 5 ...", with a comma before odd numbers and a blank before even ones, so
    // both separators occur in one vector.
    for (int i = 1; i <= 35; ++i)
        values += (i == 1 ? "" : i % 2 ? ", " : " ") + std::to_string(i);
    poly = Parse<qel::Poly>("quartic { <" + values + "> }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 4);
    // Every entry holds its own position plus one, so a dropped, doubled or swapped value would be
    // noticed.
    for (int i = 0; i < 35; ++i)
        EXPECT_DOUBLE_EQ(poly->coeffs[i], i + 1.0) << i;

    values.clear();
    for (int i = 0; i < 20; ++i)
        values += (i ? ", " : "") + std::to_string(i);
    poly = Parse<qel::Poly>("cubic { <" + values + "> }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 3);
    EXPECT_DOUBLE_EQ(poly->coeffs[19], 19.0);

    // The highest order, written as a poly.
    values.clear();
    // Order 35 has 36 * 37 * 38 / 6 = 8436 coefficients. The single 1 comes first and is the
    // factor of x^35.
    for (int i = 0; i < qel::Poly::Term_Count(35); ++i)
        values += (i ? "," : "") + std::string(i == 0 ? "1" : "0");
    poly = Parse<qel::Poly>("poly { 35 <" + values + "> }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 35);
    EXPECT_DOUBLE_EQ(poly->coeffs[0], 1.0);
}

// Terms are given one by one as powers and a value, so they may come in any order, and their total
// power may be below the order of the polynomial, as with y^2 * z in one of order 4.
TEST_F(ShapeParsersTest, PolynomialTerms)
{
    qel::Poly* poly = Parse<qel::Poly>(
        "polynomial { 4, xyz(4, 0, 0): 2, xyz(0 2 1): -3 xyz(0, 0, 0): 5, xyz(4, 0, 0): 7 }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 4);
    // The last value given for a term counts; every other stays 0.
    for (int i = 0; i < qel::Poly::Term_Count(4); ++i)
    {
        // Of the two values for x^4, 2 and then 7, the later one must remain. The loop visits all
        // 35 coefficients so that a value stored at a wrong index is caught too.
        double expected = 0.0;
        if (i == qel::Poly::Coeff_Index(4, 4, 0, 0))
            expected = 7.0;
        else if (i == qel::Poly::Coeff_Index(4, 0, 2, 1))
            expected = -3.0;
        else if (i == qel::Poly::Coeff_Index(4, 0, 0, 0))
            expected = 5.0;
        EXPECT_DOUBLE_EQ(poly->coeffs[i], expected) << i;
    }

    // A polynomial without terms is accepted and still has the order it was given.
    poly = Parse<qel::Poly>("polynomial { 2 }");
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->order, 2);
}

// An outline ends when its first point comes again, and the next point starts a new one. If the
// last outline is still open at the end, its first point is appended with a warning, so the stored
// count can be one above the written count: 7 points become 8 in the first row.
TEST_F(ShapeParsersTest, PolygonSubPolygonsAreClosed)
{
    struct Case
    {
        const char* text;
        int points;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        // A B C A D E F: the second outline is closed with D.
        {"polygon { 7, <0, 0, 0>, <4, 0, 0>, <0, 4, 0>, <0, 0, 0>, <1, 1, 0>, <2, 1, 0>, <1, 2, 0> }",
         8,
         {"Polygon not closed. Closing it."}},
        {"polygon { 4, <0, 0, 0> <1, 0, 0> <0, 1, 0> <0, 0, 0> }", 4, {}},
        // Within 1e-10 the first point counts as repeated.
        {"polygon { 4, <0, 0, 0>, <1, 0, 0>, <0, 1, 0>, <1e-11, -1e-11, 0> }", 4, {}},
        {"polygon { 3, <0, 0, 0>, <1, 0, 0>, <0, 1, 0> }", 4, {"Polygon not closed. Closing it."}},
        // Two closed outlines: a square with a square hole.
        {"polygon { 10, <0,0,0>, <4,0,0>, <4,4,0>, <0,4,0>, <0,0,0>,"
         " <1,1,0>, <2,1,0>, <2,2,0>, <1,2,0>, <1,1,0> }",
         10,
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Polygon* polygon = Parse<qel::Polygon>(c.text);
        ASSERT_NE(polygon, nullptr);
        ASSERT_NE(polygon->shared_data, nullptr);
        EXPECT_EQ(polygon->shared_data->point_count, c.points);
        EXPECT_EQ(polygon->Flags & qel::FLAG_DEGENERATE, 0u);
        EXPECT_EQ(Texts(kWarning), c.warnings);
    }

    // The nearly equal point was made exactly equal: the outline in plane
    // space ends where it began.
    qel::Polygon* polygon =
        Parse<qel::Polygon>("polygon { 4, <0, 0, 0>, <1, 0, 0>, <0, 1, 0>, <1e-11, 0, 0> }");
    ASSERT_NE(polygon, nullptr);
    // These points are two-dimensional coordinates in the polygon's plane. Entry 3 is the closing
    // point, and it is compared without tolerance because the written 1e-11 must have been
    // replaced by the first point, not just come close to it.
    const qel::Vector2d* p = polygon->shared_data->points;
    EXPECT_EQ(p[3][0], p[0][0]);
    EXPECT_EQ(p[3][1], p[0][1]);
}

// The coefficients are those of x^2 + y^2 + z^2 - 4 = 0, a sphere of radius 2, so the box starts
// at -2 and is 4 long on each axis. The second statement uses the numbers 1 to 10 once each, which
// shows which vector ends up in which field.
TEST_F(ShapeParsersTest, QuadricBoxFromCoefficients)
{
    qel::Quadric* quadric = Parse<qel::Quadric>("quadric { <1, 1, 1>, <0, 0, 0>, <0, 0, 0>, -4 }");
    ASSERT_NE(quadric, nullptr);
    ExpectVector(quadric->square_terms, {1, 1, 1}, "square");
    ExpectVector(quadric->mixed_terms, {0, 0, 0}, "mixed");
    ExpectVector(quadric->linear_terms, {0, 0, 0}, "linear");
    EXPECT_DOUBLE_EQ(quadric->constant, -4.0);
    // The sphere of radius 2 is bounded analytically.
    EXPECT_TRUE(quadric->analytic_box);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(quadric->bbox.corner[i], -2.0f, 1e-3);
        EXPECT_NEAR(quadric->bbox.lengths[i], 4.0f, 1e-3);
    }

    quadric = Parse<qel::Quadric>("quadric { <1 2 3> <4 5 6> <7 8 9> 10 }");
    ASSERT_NE(quadric, nullptr);
    ExpectVector(quadric->mixed_terms, {4, 5, 6}, "mixed");
    ExpectVector(quadric->linear_terms, {7, 8, 9}, "linear");
    EXPECT_DOUBLE_EQ(quadric->constant, 10.0);
}

TEST_F(ShapeParsersTest, TrianglesAndTheirDegenerateWarning)
{
    // The warning list expected from a degenerate row. It shares its name with the flag inside
    // Case, so the check below uses c.degenerate to choose and this list to compare.
    const std::vector<std::string> degenerate{"Degenerate triangle. Please remove."};
    struct Case
    {
        const char* text;
        bool degenerate;
    };
    // Smooth triangles list each vertex followed by its normal. In the last row that makes the
    // vertices 0, 0 and y, so two of them coincide.
    const Case cases[] = {
        {"triangle { <0, 0, 0>, <1, 0, 0>, <0, 1, 0> }", false},
        {"triangle { <0, 0, 0> <1, 1, 1> <2, 2, 2> }", true},
        {"smooth_triangle { <0, 0, 0>, <0, 0, 2>, <1, 0, 0>, <0, 0.5, 3>, <0, 1, 0>, <0, 0, 5> }", false},
        // A zero vertex normal: the warning, and the other normals scaled.
        {"smooth_triangle { <0, 0, 0>, <0, 0, 2>, <1, 0, 0>, <0, 0, 0>, <0, 1, 0>, <0, 0, 5> }", true},
        // Vertex normals on both sides of the face.
        {"smooth_triangle { <0, 0, 0>, <0, 0, 1>, <1, 0, 0>, <0, 0, -1>, <0, 1, 0>, <0, 0, 1> }", true},
        {"smooth_triangle { 0, z, 0, z, y, z }", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Triangle* triangle = Parse<qel::Triangle>(c.text);
        ASSERT_NE(triangle, nullptr);
        EXPECT_EQ((triangle->Flags & qel::FLAG_DEGENERATE) != 0, c.degenerate);
        // A degenerate triangle is not an error: the statement still yields an object, marked by
        // its flag and reported by exactly one warning.
        EXPECT_EQ(Texts(kWarning), c.degenerate ? degenerate : std::vector<std::string>{});
        // Degenerate or not, the box is that of the vertices.
        EXPECT_LT(triangle->bbox.lengths[0], 3.0f);
        EXPECT_NE(triangle->Type & qel::OBJ_PATCH, 0);
    }

    // The zero normal has no direction to scale, so it has to stay zero, while <0, 0, 2> and <0,
    // 0, 5> both become <0, 0, 1>.
    auto* smooth = Parse<qel::SmoothTriangle>(
        "smooth_triangle { <0, 0, 0>, <0, 0, 2>, <1, 0, 0>, <0, 0, 0>, <0, 1, 0>, <0, 0, 5> }");
    ASSERT_NE(smooth, nullptr);
    ExpectVector(smooth->normal1, {0, 0, 1}, "normal1");
    ExpectVector(smooth->normal2, {0, 0, 0}, "normal2");
    ExpectVector(smooth->normal3, {0, 0, 1}, "normal3");
    ExpectVector(smooth->vertex2, {1, 0, 0}, "vertex2");

    smooth = Parse<qel::SmoothTriangle>(
        "smooth_triangle { <0, 0, 0> <0, 0, 2> <1, 0, 0> <0, 0, 4> <0, 1, 0> <0, 0, 5> }");
    ASSERT_NE(smooth, nullptr);
    ExpectVector(smooth->normal1, {0, 0, 1}, "normal1");
    ExpectVector(smooth->normal2, {0, 0, 1}, "normal2");
    ExpectVector(smooth->normal3, {0, 0, 1}, "normal3");

    qel::Triangle* flat = Parse<qel::Triangle>("triangle { <0, 0, 0>, <2, 0, 0>, <0, 2, 0> }");
    ASSERT_NE(flat, nullptr);
    // The sign of the normal is left open; only its direction along z and its unit length count.
    EXPECT_DOUBLE_EQ(std::fabs(flat->normal[2]), 1.0);
    EXPECT_NEAR(flat->bbox.lengths[0], 2.0f, 1e-6);
}

TEST_F(ShapeParsersTest, SphereSuperellipsoidTorus)
{
    qel::Sphere* sphere = Parse<qel::Sphere>("sphere { <1, 2, 3>, 4 }");
    ASSERT_NE(sphere, nullptr);
    ExpectVector(sphere->center, {1, 2, 3}, "center");
    EXPECT_DOUBLE_EQ(sphere->radius, 4.0);
    // The lowest x is 1 - 4 = -3, and each edge of the box is twice the radius, 8.
    EXPECT_FLOAT_EQ(sphere->bbox.corner[0], -3.0f);
    EXPECT_FLOAT_EQ(sphere->bbox.lengths[2], 8.0f);

    sphere = Parse<qel::Sphere>("sphere { 0 0.5 }");
    ASSERT_NE(sphere, nullptr);
    EXPECT_DOUBLE_EQ(sphere->radius, 0.5);

    qel::Superellipsoid* s = Parse<qel::Superellipsoid>("superellipsoid { <0.5, 0.25> }");
    ASSERT_NE(s, nullptr);
    // The exponents 0.5 and 0.25 are stored as the powers 2 / 0.5 = 4, 0.5 / 0.25 = 2 and 2 / 0.25
    // = 8.
    ExpectVector(s->power, {4.0, 2.0, 8.0}, "power");

    qel::Torus* torus = Parse<qel::Torus>("torus { 2, 0.5 }");
    ASSERT_NE(torus, nullptr);
    EXPECT_DOUBLE_EQ(torus->major_radius, 2.0);
    EXPECT_DOUBLE_EQ(torus->minor_radius, 0.5);
    // The torus lies around the y axis: it is 2 * (2 + 0.5) = 5 wide along x and 2 * 0.5 = 1 high
    // along y.
    EXPECT_NEAR(torus->bbox.lengths[0], 5.0f, 1e-3);
    EXPECT_NEAR(torus->bbox.lengths[1], 1.0f, 1e-3);
}

// Modifiers act on the finished shape, so translate shows up directly in the sphere's centre
// instead of in a separate transform.
TEST_F(ShapeParsersTest, ModifiersEndTheStatement)
{
    qel::Sphere* sphere = Parse<qel::Sphere>("sphere { <0, 0, 0>, 1 translate <1, 2, 3> no_shadow }");
    ASSERT_NE(sphere, nullptr);
    ExpectVector(sphere->center, {1, 2, 3}, "center");
    EXPECT_NE(sphere->Flags & qel::FLAG_NO_SHADOW, 0u);

    // An object identifier first gives a modified copy of that object,
    // whatever the statement's shape.
    Parser& p = reader.Open("#declare B = box { <0, 0, 0>, <1, 1, 1> }\nsphere { B scale 2 }");
    object.reset(ParseShape(p));
    EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN);
    // The result is a Box although the keyword was sphere, and its edge of 1 has been scaled to 2.
    auto* box = dynamic_cast<qel::Box*>(object.get());
    ASSERT_NE(box, nullptr);
    EXPECT_FLOAT_EQ(box->bbox.lengths[0], 2.0f);
}

TEST_F(ShapeParsersTest, WarningsWithTheirPlaces)
{
    struct Case
    {
        const char* text;
        const char* warning;
        std::int64_t line, column;
    };
    const Case cases[] = {
        {"polygon {\n  3, <0, 0, 0>, <1, 0, 0>, <0, 1, 0>\n}", "Polygon not closed. Closing it.", 3, 0},
        {"triangle { <0, 0, 0>, <1, 0, 0>,\n  <2, 0, 0> }", "Degenerate triangle. Please remove.", 2, 12},
        {"smooth_triangle { 0, z, x, 0, y, z }", "Degenerate triangle. Please remove.", 1, 35},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        reader.Open(c.text);
        object.reset(ParseShape(*reader.parser));
        const std::vector<QELMS_Message> warnings = reader.Received(kWarning);
        // Must stop the test on failure, since the checks below read the first message.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{c.warning});
        // The default of -1 equals none of the expected places, so a message without a line or
        // column fails, even where column 0 is expected.
        EXPECT_EQ(warnings[0].TryGetLong(qel_base::FourCC("Line"), -1), c.line);
        EXPECT_EQ(warnings[0].TryGetLong(qel_base::FourCC("Colu"), -1), c.column);
    }
}

// An error is placed at the token read last, which is often one past the offending value. "polygon
// { 2, ..." fails at the comma in column 11, before its points are read, and a text that ends too
// early is reported at its last token, as for the box at column 25.
TEST_F(ShapeParsersTest, ErrorsWithTheirPlaces)
{
    struct Case
    {
        const char* text;
        const char* error;
        std::int64_t line, column;
    };
    // The product 1e300 * 1e300 overflows to infinity, which must be refused before it is turned
    // into an integer order, count or power. 2147483648 is one more than a 32-bit int can hold.
    // Each power is checked as soon as it is read, which catches xyz(-1, 2, 1) although its sum of
    // 2 would fit, while the sum of xyz(1, 1, 1), 3 for order 2, is refused only after the value.
    const Case cases[] = {
        {"sphere <0, 0, 0>, 1 }", "Missing { after 'sphere', < found instead", 1, 7},
        {"box { <0, 0, 0>, <1, 1, 1>", "No matching } in 'box', End of File found instead", 1, 25},
        {"cone {\n  <0, 0, 0>, 1,\n  <0, 0, 0>, 0.5\n}", "Degenerate cone/cylinder.", 4, 0},
        {"cylinder { <1, 1, 1>, <1, 1, 1>, 1 }", "Degenerate cylinder, base point = apex point.", 1, 35},
        // open is no modifier: after one it ends nothing.
        {"cone { 0, 1, y, 0.5 translate x open }", "No matching } in 'cone', open found instead", 1, 32},
        {"disc {\n  <0, 0, 0>,\n  <0, 0, 0>, 1 }", "Degenerate disc normal.", 3, 11},
        {"plane { <0, 0, 0>, 1 }", "Degenerate plane normal.", 1, 17},
        {"plane { <0, 1e-11, 0> 1 }", "Degenerate plane normal.", 1, 22},
        {"ovus { -1, 0.5 }", "Both Ovus radii must be positive", 1, 15},
        {"ovus { 1, -0.5 }", "Both Ovus radii must be positive", 1, 15},
        {"ovus { 1e300 * 1e300, 1 }", "Ovus radii must be finite numbers", 1, 24},
        {"superellipsoid { <0, 1> }", "Superellipsoid exponents must be greater than zero.", 1, 24},
        {"superellipsoid { <1, -1> }", "Superellipsoid exponents must be greater than zero.", 1, 25},
        {"superellipsoid { <1e300 * 1e300, 1> }", "Superellipsoid exponents must be greater than zero.", 1,
         36},
        // Orders and counts are checked before anything is made from them.
        {"poly { 1, <1, 2, 3, 4> }", "Order of poly is out of range.", 1, 8},
        {"poly { 36, <1> }", "Order of poly is out of range.", 1, 9},
        {"poly { -2, <1> }", "Order of poly is out of range.", 1, 9},
        {"poly { 1e300 * 1e300 <1> }", "Order of poly is out of range.", 1, 21},
        {"poly { 2, 1 }", "Expected '<', float function 'float constant' found instead", 1, 10},
        {"cubic { <1, 2, 3> }", "Expected 'numeric expression', > found instead", 1, 16},
        {"quartic { <0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0> }",
         "Expected '>', ,  found instead", 1, 80},
        {"polynomial { 1 }", "Order of polynom is out of range.", 1, 15},
        {"polynomial { 36 }", "Order of polynom is out of range.", 1, 16},
        {"polynomial { 2, xyz(1, 1, 1): 1 }", "Coefficient of polynom is out of range.", 1, 32},
        {"polynomial { 2, xyz(-1, 2, 1): 1 }", "Coefficient of polynom is out of range.", 1, 22},
        {"polynomial { 2, xyz(1e300 * 1e300, 0, 0): 1 }", "Coefficient of polynom is out of range.", 1, 33},
        {"polynomial { 2, xyz(2147483648, 0, 0): 1 }", "Coefficient of polynom is out of range.", 1, 30},
        {"polynomial { 2, xyz 1, 0, 0): 1 }", "Expected '(', float function 'float constant' found instead",
         1, 20},
        {"polynomial { 2, xyz(1, 0, 0 : 1 }", "Expected ')', : found instead", 1, 28},
        {"polynomial { 2, xyz(1, 0, 0) 1 }", "Expected ':', float function 'float constant' found instead", 1,
         29},
        {"polygon { 2, <0, 0, 0>, <1, 0, 0> }", "Polygon needs at least three points.", 1, 11},
        {"polygon { -5, <0, 0, 0> }", "Polygon needs at least three points.", 1, 12},
        {"polygon { 1e30, <0, 0, 0> }", "Polygon point count is out of range.", 1, 14},
        {"polygon { 1e300 * 1e300, <0, 0, 0> }", "Polygon point count is out of range.", 1, 23},
        {"polygon { 3, <0, 0, 0>, <1, 0, 0> }", "Expected 'numeric expression', } found instead", 1, 34},
        // Collinear, repeated and non-planar points span no polygon.
        {"polygon { 4, <0, 0, 0>, <1, 0, 0>, <2, 0, 0>, <0, 0, 0> }",
         "Degenerate polygon: its points do not span a plane or do not lie in one.", 1, 56},
        {"polygon { 3, <1, 1, 1>, <1, 1, 1>, <1, 1, 1> }",
         "Degenerate polygon: its points do not span a plane or do not lie in one.", 1, 45},
        {"polygon { 5, <0, 0, 0>, <1, 0, 0>, <1, 1, 1>, <0, 1, 0>, <0, 0, 0> }",
         "Degenerate polygon: its points do not span a plane or do not lie in one.", 1, 67},
        // Values that are not finite, refused once read: at the '}' that
        // the expression reader looked at after the last one.
        {"sphere { <1e300 * 1e300, 0, 0>, 1 }", "Illegal value in sphere: not a finite number.", 1, 34},
        {"box { <0, 0, 0>, <1e300 * 1e300, 1, 1> }", "Illegal value in box: not a finite number.", 1, 39},
        {"sphere { 0, 1 translate <1e300 * 1e300, 0, 0> }",
         "Illegal value in translate: not a finite number.", 1, 46},
        // An error among the modifiers: the shape is the modifiers' by then.
        {"sphere { 0, 1 blink 2 }", "blink duration must be greater than 0.0 and at most 1.0.", 1, 22},
        {"polygon { 3, 0, x, y translate x light_source }", "Light source must be defined using new syntax.",
         1, 33},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = ErrorOf(c.text);
        EXPECT_EQ(f.text, c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        // The fixture starts without a shape and no row may produce one, so object has to be null
        // after each. A row that parsed successfully would leave its shape here and fail this
        // check.
        EXPECT_EQ(object, nullptr);
    }
}

} // namespace
