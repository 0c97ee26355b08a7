// The statements of the analytic shapes. Each one reads '{', the shape's
// values in a fixed order (an optional comma between two values), sets the
// shape up and hands it to the object modifiers, which read the closing '}'.
// An object identifier right after the '{' yields a modified copy of that
// object instead.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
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
#include "base/errors.h"

namespace qel
{

namespace
{

// Plane and disc normals shorter than this have no direction.
constexpr double kMinNormalLength = 1e-10;
// Polygon points this close on every axis are the same point.
constexpr double kPolygonPointTolerance = 1e-10;
// The quadric's box is looked for within this distance of the origin.
constexpr double kQuadricBoxLimit = 2e10;
// Room reserved for polygon points before they are read: the count is the
// scene's, the points come one by one.
constexpr std::size_t kPolygonReserve = 1024;

constexpr const char* kDegenerateTriangle = "Degenerate triangle. Please remove.";

// A new shape until the modifiers take it: whatever ends the statement
// early destroys it with all it holds.
template <class T> using ShapeGuard = std::unique_ptr<T, Parser::Object_Destroyer>;

template <class T> ShapeGuard<T> NewShape()
{
    return ShapeGuard<T>(new T());
}

// A length usable as a divisor for a unit vector.
bool UsableNormalLength(double length)
{
    return length >= kMinNormalLength && std::isfinite(length);
}

bool SamePoint(const Vector3d& a, const Vector3d& b)
{
    return std::fabs(a[0] - b[0]) < kPolygonPointTolerance &&
           std::fabs(a[1] - b[1]) < kPolygonPointTolerance && std::fabs(a[2] - b[2]) < kPolygonPointTolerance;
}

} // namespace

ObjectBase* Parser::Parse_Box()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Box> box = NewShape<Box>();
    Vector3d corner1, corner2;
    Parse_Vector(corner1.data());
    Parse_Comma();
    Parse_Vector(corner2.data());
    Check_Finite("box", corner1, corner2);

    // corner1 holds the smaller coordinate on every axis.
    for (int axis = 0; axis < 3; ++axis)
        if (corner1[axis] > corner2[axis])
            std::swap(corner1[axis], corner2[axis]);
    box->corner1 = corner1;
    box->corner2 = corner2;
    box->Compute_BBox();

    return Parse_Object_Mods(box.release());
}

ObjectBase* Parser::Parse_Cone()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Cone> cone = NewShape<Cone>();
    Parse_Vector(cone->end1.data());
    Parse_Comma();
    cone->radius1 = Parse_Float();
    Parse_Comma();
    Parse_Vector(cone->end2.data());
    Parse_Comma();
    cone->radius2 = Parse_Float();
    Check_Finite("cone", cone->end1, cone->radius1, cone->end2, cone->radius2);

    Get_Token();
    if (Token.Token_Id == OPEN_TOKEN)
        cone->Flags &= ~FLAG_CLOSED;
    else
        Unget_Token();

    // Equal radii make it a cylinder; coincident ends are refused.
    try
    {
        cone->Compute_Cone_Data();
    }
    catch (const qel_base::Exception& e)
    {
        Error("%s", e.what());
    }
    cone->Compute_BBox();

    return Parse_Object_Mods(cone.release());
}

ObjectBase* Parser::Parse_Cylinder()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Cone> cylinder = NewShape<Cone>();
    cylinder->Cylinder();
    Parse_Vector(cylinder->end1.data());
    Parse_Comma();
    Parse_Vector(cylinder->end2.data());
    Parse_Comma();
    const double radius = Parse_Float();
    Check_Finite("cylinder", cylinder->end1, cylinder->end2, radius);
    cylinder->radius1 = radius;
    cylinder->radius2 = radius;

    Get_Token();
    if (Token.Token_Id == OPEN_TOKEN)
        cylinder->Flags &= ~FLAG_CLOSED;
    else
        Unget_Token();

    try
    {
        cylinder->Compute_Cylinder_Data();
    }
    catch (const qel_base::Exception& e)
    {
        Error("%s", e.what());
    }
    cylinder->Compute_BBox();

    return Parse_Object_Mods(cylinder.release());
}

ObjectBase* Parser::Parse_Disc()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Disc> disc = NewShape<Disc>();
    Parse_Vector(disc->center.data());
    Check_Finite("disc", disc->center);
    Parse_Comma();
    Vector3d normal;
    Parse_Vector(normal.data());
    Parse_Comma();
    // Without a direction the disc has no plane to lie in.
    const double length = normal.length();
    if (!UsableNormalLength(length))
        Error("Degenerate disc normal.");
    disc->normal = normal / length;

    const double radius = Parse_Float();
    Check_Finite("disc", radius);
    disc->outerRadiusSquared = radius * radius;

    // Any number of hole radii may follow; the last one counts.
    for (;;)
    {
        Parse_Comma();
        Get_Token();
        const bool hole = StartsFloatExpression(Token.Token_Id);
        Unget_Token();
        if (!hole)
            break;
        const double holeRadius = Parse_Float();
        Check_Finite("disc", holeRadius);
        disc->innerRadiusSquared = holeRadius * holeRadius;
    }

    disc->planeConstant = -dot(disc->center, disc->normal);
    disc->Compute_Disc();

    return Parse_Object_Mods(disc.release());
}

ObjectBase* Parser::Parse_Ovus()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Ovus> ovus = NewShape<Ovus>();
    const double bottom = Parse_Float();
    Parse_Comma();
    const double top = Parse_Float();

    switch (ovus->Compute_Ovus_Data(bottom, top))
    {
    case OvusRadii::Valid:
        break;
    case OvusRadii::Negative:
        Error("%s", kOvusNegativeRadiusMessage);
    case OvusRadii::NotFinite:
        Error("%s", kOvusNotFiniteMessage);
    case OvusRadii::Sphere:
    {
        // The shape would be the top sphere alone: that sphere stands in.
        PossibleError("%s", kOvusSphereMessage);
        ovus.reset();
        ShapeGuard<Sphere> sphere = NewShape<Sphere>();
        sphere->center = Vector3d(0.0, bottom, 0.0);
        sphere->radius = top;
        sphere->Compute_BBox();
        return Parse_Object_Mods(sphere.release());
    }
    }

    return Parse_Object_Mods(ovus.release());
}

ObjectBase* Parser::Parse_Plane()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Plane> plane = NewShape<Plane>();
    Vector3d normal;
    Parse_Vector(normal.data());
    Parse_Comma();
    const double length = normal.length();
    if (!UsableNormalLength(length))
        Error("Degenerate plane normal.");
    plane->normal = normal / length;
    plane->distance = -Parse_Float();
    Check_Finite("plane", plane->distance);
    plane->Compute_BBox();

    return Parse_Object_Mods(plane.release());
}

ObjectBase* Parser::Parse_Poly(int order)
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    // poly reads its order; cubic and quartic come with theirs.
    if (order == 0)
    {
        order = Float_To_Int(Parse_Float(), 2, Poly::kMaxOrder, "Order of poly is out of range.");
        Parse_Comma();
    }

    ShapeGuard<Poly> poly(new Poly(order));
    Parse_Coeffs(order, poly->coeffs);
    poly->Compute_BBox();

    return Parse_Object_Mods(poly.release());
}

void Parser::Parse_Coeffs(int order, double* coefficients)
{
    Get_Token();
    if (Token.Token_Id != LEFT_ANGLE_TOKEN)
        Found_Instead_Error("Expected", Get_Token_String(LEFT_ANGLE_TOKEN));

    const int count = Poly::Term_Count(order);
    for (int i = 0; i < count; ++i)
    {
        if (i > 0)
            Parse_Comma();
        coefficients[i] = Parse_Float();
        Check_Finite("poly", coefficients[i]);
    }

    Get_Token();
    if (Token.Token_Id != RIGHT_ANGLE_TOKEN)
        Found_Instead_Error("Expected", Get_Token_String(RIGHT_ANGLE_TOKEN));
}

namespace
{

// The token after a polynom term's part must be tokenId.
void ExpectPolynomToken(Parser& parser, int tokenId)
{
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != tokenId)
        parser.Found_Instead_Error("Expected", Parser::Get_Token_String(tokenId));
}

// After xyz: (i, j, k): coefficient. An exponent outside 0 .. order can
// belong to no term of the order.
void ParsePolynomTerm(Parser& parser, Poly& poly, int order)
{
    constexpr const char* kTermRange = "Coefficient of polynom is out of range.";
    ExpectPolynomToken(parser, LEFT_PAREN_TOKEN);
    const int i = parser.Float_To_Int(parser.Parse_Float(), 0, order, kTermRange);
    parser.Parse_Comma();
    const int j = parser.Float_To_Int(parser.Parse_Float(), 0, order, kTermRange);
    parser.Parse_Comma();
    const int k = parser.Float_To_Int(parser.Parse_Float(), 0, order, kTermRange);
    ExpectPolynomToken(parser, RIGHT_PAREN_TOKEN);
    ExpectPolynomToken(parser, COLON_TOKEN);
    const double value = parser.Parse_Float();
    parser.Check_Finite("polynom", value);
    if (!poly.Set_Coeff(static_cast<unsigned>(i), static_cast<unsigned>(j), static_cast<unsigned>(k), value))
        parser.Error("%s", kTermRange);
    parser.Parse_Comma();
}

} // namespace

ObjectBase* Parser::Parse_Polynom()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    const int order = Float_To_Int(Parse_Float(), 2, Poly::kMaxOrder, "Order of polynom is out of range.");
    Parse_Comma();

    ShapeGuard<Poly> poly(new Poly(order));

    // Terms xyz(i, j, k): coefficient, until the first token that is no xyz.
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != XYZ_TOKEN)
                return false;
            ParsePolynomTerm(*this, *poly, order);
            return true;
        });

    poly->Compute_BBox();

    return Parse_Object_Mods(poly.release());
}

ObjectBase* Parser::Parse_Polygon()
{
    // The most points one polygon may hold, so that the count read stays far
    // from the int range once the closing point is added.
    constexpr int kMaxPolygonPoints = 1 << 24;

    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Polygon> polygon = NewShape<Polygon>();
    const double given = Parse_Float();
    // NaN passes this test and is refused by the conversion below.
    if (std::trunc(given) <= 2.0)
        Error("Polygon needs at least three points.");
    const int count = Float_To_Int(given, 3, kMaxPolygonPoints, "Polygon point count is out of range.");

    std::vector<Vector3d> points;
    points.reserve(std::min(static_cast<std::size_t>(count) + 1, kPolygonReserve));
    for (int i = 0; i < count; ++i)
    {
        Parse_Comma();
        Vector3d point;
        Parse_Vector(point.data());
        Check_Finite("polygon", point);
        points.push_back(point);
    }

    // Each sub-polygon ends where its first point comes again; that point is
    // made exactly equal to the first, and the point after it starts the
    // next sub-polygon.
    std::size_t first = 0;
    bool open = true;
    for (std::size_t i = 1; i < points.size(); ++i)
    {
        if (!SamePoint(points[i], points[first]))
            continue;
        points[i] = points[first];
        ++i;
        first = i;
        open = i < points.size();
    }
    if (open)
    {
        Warning(0, "Polygon not closed. Closing it.");
        points.push_back(points[first]);
    }

    if (!polygon->Compute_Polygon(static_cast<int>(points.size()), points.data()))
        Error("Degenerate polygon: its points do not span a plane or do not lie in one.");

    return Parse_Object_Mods(polygon.release());
}

ObjectBase* Parser::Parse_Quadric()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Quadric> quadric = NewShape<Quadric>();
    Parse_Vector(quadric->square_terms.data());
    Parse_Comma();
    Parse_Vector(quadric->mixed_terms.data());
    Parse_Comma();
    Parse_Vector(quadric->linear_terms.data());
    Parse_Comma();
    quadric->constant = Parse_Float();
    Check_Finite("quadric", quadric->square_terms, quadric->mixed_terms, quadric->linear_terms,
                 quadric->constant);

    Vector3d lower(-kQuadricBoxLimit), upper(kQuadricBoxLimit);
    quadric->Compute_BBox(lower, upper);

    return Parse_Object_Mods(quadric.release());
}

ObjectBase* Parser::Parse_Smooth_Triangle()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<SmoothTriangle> triangle = NewShape<SmoothTriangle>();
    Vector3d* const vertices[3] = {&triangle->vertex1, &triangle->vertex2, &triangle->vertex3};
    Vector3d* const normals[3] = {&triangle->normal1, &triangle->normal2, &triangle->normal3};
    bool degenerate = false;
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
            Parse_Comma();
        Parse_Vector(vertices[i]->data());
        Parse_Comma();
        Parse_Vector(normals[i]->data());
        Check_Finite("smooth_triangle", *vertices[i], *normals[i]);
        // A normal without a direction keeps its value; the others become
        // unit vectors.
        const double length = normals[i]->length();
        if (length == 0.0 || !std::isfinite(length))
            degenerate = true;
        else
            *normals[i] /= length;
    }

    if (!degenerate)
        degenerate = !triangle->Compute_Triangle();
    if (degenerate)
    {
        // Never hit, as a triangle whose own set-up refused it.
        triangle->Flags |= FLAG_DEGENERATE;
        Warning(0, "%s", kDegenerateTriangle);
    }
    triangle->Compute_BBox();

    return Parse_Object_Mods(triangle.release());
}

ObjectBase* Parser::Parse_Sphere()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Sphere> sphere = NewShape<Sphere>();
    Parse_Vector(sphere->center.data());
    Parse_Comma();
    sphere->radius = Parse_Float();
    Check_Finite("sphere", sphere->center, sphere->radius);
    sphere->Compute_BBox();

    return Parse_Object_Mods(sphere.release());
}

ObjectBase* Parser::Parse_Superellipsoid()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Superellipsoid> superellipsoid = NewShape<Superellipsoid>();
    double exponents[2];
    Parse_UV_Vect(exponents);
    if (!superellipsoid->Set_Exponents(exponents[0], exponents[1]))
        Error("Superellipsoid exponents must be greater than zero.");
    superellipsoid->Compute_BBox();

    return Parse_Object_Mods(superellipsoid.release());
}

ObjectBase* Parser::Parse_Torus()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Torus> torus = NewShape<Torus>();
    torus->major_radius = Parse_Float();
    Parse_Comma();
    torus->minor_radius = Parse_Float();
    Check_Finite("torus", torus->major_radius, torus->minor_radius);
    torus->Compute_BBox();

    return Parse_Object_Mods(torus.release());
}

ObjectBase* Parser::Parse_Triangle()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    ShapeGuard<Triangle> triangle = NewShape<Triangle>();
    Parse_Vector(triangle->vertex1.data());
    Parse_Comma();
    Parse_Vector(triangle->vertex2.data());
    Parse_Comma();
    Parse_Vector(triangle->vertex3.data());
    Check_Finite("triangle", triangle->vertex1, triangle->vertex2, triangle->vertex3);

    if (!triangle->Compute_Triangle())
    {
        Warning(0, "%s", kDegenerateTriangle);
        // The set-up left the box alone: the vertices' box keeps the
        // triangle bounded.
        triangle->Compute_BBox();
    }

    return Parse_Object_Mods(triangle.release());
}

} // namespace qel
