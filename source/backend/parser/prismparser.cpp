// The prism statement: spline and sweep words, the two heights, the number
// of points and the points themselves, an optional `open`, then the object
// modifiers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/prism.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// The most points one prism may hold, far from the int range once the
// closing point is added.
constexpr int kMaxPrismPoints = 1 << 24;
// Room reserved for points before they are read: the count is the scene's,
// the points come one by one.
constexpr std::size_t kPrismReserve = 1024;
// Points of a linear, quadratic or cubic curve closer than this on both axes
// are the same point; Bezier points may differ by this much.
constexpr double kClosureTolerance = 1e-10;

bool SameLoose(const Vector2d& a, const Vector2d& b)
{
    return std::fabs(a[0] - b[0]) < kClosureTolerance && std::fabs(a[1] - b[1]) < kClosureTolerance;
}

bool SameBezier(const Vector2d& a, const Vector2d& b)
{
    return std::fabs(a[0] - b[0]) <= kClosureTolerance && std::fabs(a[1] - b[1]) <= kClosureTolerance;
}

// Whether every sub-curve of a linear, quadratic or cubic prism closes: each
// ends where its reference point (the first on-curve point) comes again, and
// the next one's reference lies `step` places past that point. reference is
// left at the reference of the last sub-curve.
bool SplineCurvesClose(const std::vector<Vector2d>& points, int spline, std::size_t& reference)
{
    const std::size_t step = spline == Prism::kLinearSpline ? 1 : spline == Prism::kQuadraticSpline ? 2 : 3;
    reference = spline == Prism::kLinearSpline ? 0 : 1;
    bool closed = false;
    for (std::size_t k = reference + 1; k < points.size(); ++k)
    {
        if (SameLoose(points[k], points[reference]))
        {
            closed = true;
            reference = k + step;
            k = reference;
        }
        else
            closed = false;
    }
    return closed;
}

// Whether every sub-curve of a Bezier prism closes: a segment that does not
// start where the one before it ended begins a new sub-curve, and the one
// before must then have ended at its sub-curve's start.
bool BezierCurvesClose(const std::vector<Vector2d>& points)
{
    std::size_t start = 0;
    for (std::size_t k = 4; k < points.size(); k += 4)
    {
        if (SameBezier(points[k], points[k - 1]))
            continue;
        if (!SameBezier(points[k - 1], points[start]))
            return false;
        start = k;
    }
    return SameBezier(points.back(), points[start]);
}

} // namespace

ObjectBase* Parser::Parse_Prism()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Prism());
    auto& prism = static_cast<Prism&>(*guard);

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case LINEAR_SPLINE_TOKEN:
                prism.spline_type = Prism::kLinearSpline;
                break;
            case QUADRATIC_SPLINE_TOKEN:
                prism.spline_type = Prism::kQuadraticSpline;
                break;
            case CUBIC_SPLINE_TOKEN:
                prism.spline_type = Prism::kCubicSpline;
                break;
            case BEZIER_SPLINE_TOKEN:
                prism.spline_type = Prism::kBezierSpline;
                break;
            case LINEAR_SWEEP_TOKEN:
                prism.sweep_type = Prism::kLinearSweep;
                break;
            case CONIC_SWEEP_TOKEN:
                prism.sweep_type = Prism::kConicSweep;
                break;
            default:
                return false;
            }
            return true;
        });

    double h1 = Parse_Float();
    Check_Finite("prism", h1);
    Parse_Comma();
    double h2 = Parse_Float();
    Check_Finite("prism", h2);
    Parse_Comma();
    if (h1 > h2)
        std::swap(h1, h2);
    prism.height_min = h1;
    prism.height_max = h2;

    // The count is checked in full before any room is made for points. NaN
    // passes the lower bound and is refused by the conversion.
    const double given = std::trunc(Parse_Float());
    switch (prism.spline_type)
    {
    case Prism::kLinearSpline:
        if (given < 3.0)
            Error("Prism with linear splines must have at least three points.");
        break;
    case Prism::kQuadraticSpline:
        if (given < 5.0)
            Error("Prism with quadratic splines must have at least five points.");
        break;
    case Prism::kCubicSpline:
        if (given < 6.0)
            Error("Prism with cubic splines must have at least six points.");
        break;
    default:
        if (given < 4.0)
            Error("Prism with Bezier splines must have four points per segment.");
        break;
    }
    const int count = Float_To_Int(given, 3, kMaxPrismPoints, "Prism point count is out of range.");
    if (prism.spline_type == Prism::kBezierSpline && count % 4 != 0)
        Error("Prism with Bezier splines must have four points per segment.");

    std::vector<Vector2d> points;
    points.reserve(std::min(static_cast<std::size_t>(count) + 1, kPrismReserve));
    for (int i = 0; i < count; ++i)
    {
        Parse_Comma();
        double uv[2];
        Parse_UV_Vect(uv);
        Check_Finite("prism", uv[0], uv[1]);
        points.emplace_back(uv[0], uv[1]);
    }

    Get_Token();
    if (Token.Token_Id == OPEN_TOKEN)
        prism.Flags &= ~FLAG_CLOSED;
    else
        Unget_Token();

    if (prism.spline_type == Prism::kBezierSpline)
    {
        if (!BezierCurvesClose(points))
        {
            Warning(0, "Prism not closed. Ignoring it.");
            prism.Flags |= FLAG_DEGENERATE;
        }
    }
    else
    {
        std::size_t reference = 0;
        if (!SplineCurvesClose(points, prism.spline_type, reference))
        {
            if (prism.spline_type == Prism::kLinearSpline)
            {
                Warning(0, "Linear prism not closed. Closing it.");
                const Vector2d closing = points[reference];
                points.push_back(closing);
            }
            else
            {
                Warning(0, "Prism not closed. Ignoring it.");
                prism.Flags |= FLAG_DEGENERATE;
            }
        }
    }
    prism.count = static_cast<int>(points.size());

    try
    {
        prism.Compute_Prism(points.data(), static_cast<SceneThreadData*>(GetDataPtr()));
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
    prism.Compute_BBox();

    return Parse_Object_Mods(guard.release());
}

} // namespace qel
