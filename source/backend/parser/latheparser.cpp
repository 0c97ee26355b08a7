// The lathe and sor statements: a spline kind (lathe only), the number of
// points, the points, `open` (sor only), and the object modifiers. The
// shape's segments are computed once the points are read; the parse
// thread's bounding-cylinder lists then grow to the largest shape so far.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/bcyl.h"
#include "backend/shape/lathe.h"
#include "backend/shape/sor.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// More points than this are refused: the render threads size their lists
// by the segment count and refuse larger scratch.
constexpr int kMaxPoints = 1 << 24;
// Room reserved ahead of the points actually read, so that a large count
// allocates only as its points arrive.
constexpr int kInitialPoints = 1024;

} // namespace

int Parser::Parse_Point_Count(int least, const char* tooFew, const char* what)
{
    const double value = Parse_Float();
    // Compared as a double first: a count below the least (negative, or
    // huge and negative) is the shape's own error.
    if (std::trunc(value) < static_cast<double>(least))
        Error("%s", tooFew);
    return Float_To_Int(value, least, kMaxPoints, what);
}

void Parser::Raise_Bounding_Cylinders(int n)
{
    if (static_cast<unsigned int>(n) <= static_cast<unsigned int>(sceneData->Max_Bounding_Cylinders))
        return;
    Allocate_BCyl_Lists(static_cast<SceneThreadData*>(GetDataPtr()), n);
    sceneData->Max_Bounding_Cylinders = n;
}

template <class Build>
ObjectBase* Parser::Finish_Profile_Shape(Object_Guard& guard, std::vector<Vector2d>& points, Build build)
{
    int segments = 0;
    try
    {
        segments = build(points.data(), static_cast<SceneThreadData*>(GetDataPtr()));
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
    guard->Compute_BBox();

    ObjectBase* result = Parse_Object_Mods(guard.release());
    Object_Guard held(result);
    points.clear();
    points.shrink_to_fit();
    Raise_Bounding_Cylinders(segments);
    return held.release();
}

ObjectBase* Parser::Parse_Lathe()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Lathe());
    auto& lathe = static_cast<Lathe&>(*guard);

    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == LINEAR_SPLINE_TOKEN)
            lathe.spline_type = Lathe::LINEAR_SPLINE;
        else if (Token.Token_Id == QUADRATIC_SPLINE_TOKEN)
            lathe.spline_type = Lathe::QUADRATIC_SPLINE;
        else if (Token.Token_Id == CUBIC_SPLINE_TOKEN)
            lathe.spline_type = Lathe::CUBIC_SPLINE;
        else if (Token.Token_Id == BEZIER_SPLINE_TOKEN)
            lathe.spline_type = Lathe::BEZIER_SPLINE;
        else
        {
            Unget_Token();
            break;
        }
    }

    const char* const range = "Number of lathe points is out of range.";
    int count = 0;
    switch (lathe.spline_type)
    {
    case Lathe::LINEAR_SPLINE:
        count = Parse_Point_Count(2, "Lathe with linear splines must have at least two points.", range);
        break;
    case Lathe::QUADRATIC_SPLINE:
        count = Parse_Point_Count(3, "Lathe with quadratic splines must have at least three points.", range);
        break;
    case Lathe::CUBIC_SPLINE:
        count = Parse_Point_Count(4, "Lathe with cubic splines must have at least four points.", range);
        break;
    default:
    {
        const char* const perSegment = "Lathe with Bezier splines must have four points per segment.";
        count = Parse_Point_Count(4, perSegment, range);
        if (count % 4 != 0)
            Error("%s", perSegment);
        break;
    }
    }
    lathe.count = count;

    std::vector<Vector2d> points;
    points.reserve(static_cast<std::size_t>(std::min(count, kInitialPoints)));
    for (int i = 0; i < count; ++i)
    {
        Parse_Comma();
        double p[2];
        Parse_UV_Vect(p);
        Check_Finite("lathe", p[0], p[1]);
        if (p[0] < 0.0 && i != 0 && i != count - 1)
            Error("Incorrect point in lathe.");
        points.emplace_back(p[0], p[1]);
    }

    return Finish_Profile_Shape(guard, points,
                                [&lathe](const Vector2d* p, SceneThreadData* thread)
                                {
                                    lathe.Compute_Lathe(p, thread);
                                    return lathe.segment_data->bounding_cylinders->segment_count;
                                });
}

ObjectBase* Parser::Parse_Sor()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Sor());
    auto& sor = static_cast<Sor&>(*guard);

    const char* const incorrect = "Incorrect point in surface of revolution.";
    const int count = Parse_Point_Count(4, "Surface of revolution must have at least four points.",
                                        "Number of surface of revolution points is out of range.");

    std::vector<Vector2d> points;
    points.reserve(static_cast<std::size_t>(std::min(count, kInitialPoints)));
    for (int i = 0; i < count; ++i)
    {
        Parse_Comma();
        double p[2];
        Parse_UV_Vect(p);
        Check_Finite("surface of revolution", p[0], p[1]);
        if (p[0] < 0.0)
            Error("%s", incorrect);
        // Heights rise strictly from the second point to the second-to-last.
        if (i >= 2 && i <= count - 2 && !(p[1] > points.back()[1]))
            Error("%s", incorrect);
        points.emplace_back(p[0], p[1]);
    }

    Get_Token();
    if (Token.Token_Id == OPEN_TOKEN)
        sor.Flags &= ~FLAG_CLOSED;
    else
        Unget_Token();

    sor.count = count - 3;
    return Finish_Profile_Shape(guard, points,
                                [&sor](const Vector2d* p, SceneThreadData* thread)
                                {
                                    sor.Compute_Sor(p, thread);
                                    return sor.segment_data->bounding_cylinders->segment_count;
                                });
}

} // namespace qel
