// The sphere_sweep statement: the interpolation, the number of modeling
// spheres, the spheres (centre and radius each), an optional tolerance and
// the object modifiers.
#include <cmath>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/spheresweep.h"

namespace qel
{

namespace
{

// More modeling spheres than this are refused before anything is allocated:
// every thread keeps a hit list sized for the scene's largest sweep, and the
// sweep tests every sphere and segment for every ray that reaches it.
constexpr int kMaxModelingSpheres = 65536;

} // namespace

ObjectBase* Parser::Parse_Sphere_Sweep()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new SphereSweep());
    auto& shape = static_cast<SphereSweep&>(*guard);

    Get_Token();
    switch (Token.Token_Id)
    {
    case LINEAR_SPLINE_TOKEN:
        shape.interpolation = SphereSweep::kLinear;
        break;
    case CUBIC_SPLINE_TOKEN:
        shape.interpolation = SphereSweep::kCatmullRom;
        break;
    case B_SPLINE_TOKEN:
        shape.interpolation = SphereSweep::kBSpline;
        break;
    default:
        Unget_Token();
        break;
    }
    if (shape.interpolation == SphereSweep::kUnset)
        Error("Invalid type of interpolation.");

    Parse_Comma();
    const double requested = Parse_Float();
    const int least = shape.interpolation == SphereSweep::kLinear ? 2 : 4;
    // NaN is too few as well: it is no count at all.
    if (!(std::trunc(requested) >= least))
        Error("Too few modeling spheres for interpolation type.");
    const int count =
        Float_To_Int(requested, least, kMaxModelingSpheres, "Too many modeling spheres in sphere sweep.");

    shape.modeling_spheres = new Sphere_Sweep_Sphere_Struct[static_cast<std::size_t>(count)];
    shape.modeling_sphere_count = count;
    for (int i = 0; i < count; ++i)
    {
        Sphere_Sweep_Sphere_Struct& sphere = shape.modeling_spheres[i];
        Parse_Comma();
        Parse_Vector(sphere.center.data());
        Parse_Comma();
        sphere.radius = Parse_Float();
        Check_Finite("sphere sweep", sphere.center, sphere.radius);
    }

    Get_Token();
    if (Token.Token_Id == TOLERANCE_TOKEN)
    {
        shape.tolerance = Parse_Float();
        Check_Finite("sphere sweep", shape.tolerance);
    }
    else
        Unget_Token();

    shape.Compute();
    shape.Compute_BBox();

    // Every thread's hit list holds the largest sweep's candidates; the
    // parse thread's grows now, the render threads' are built for it.
    if (shape.segment_count > sceneData->Max_Sphere_Sweep_Segments)
    {
        sceneData->Max_Sphere_Sweep_Segments = shape.segment_count;
        if (auto* thread = static_cast<SceneThreadData*>(GetDataPtr()); thread != nullptr)
            thread->Reserve_Sphere_Sweep_Hits(shape.segment_count);
    }

    return Parse_Object_Mods(guard.release());
}

} // namespace qel
