// The isosurface statement: '{', the function, then in any order its
// settings and container, then the object modifiers with the closing '}'.
#include <algorithm>
#include <climits>
#include <memory>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/shape/isosurface.h"

namespace qel
{

namespace
{

// Replaces a value the statement gave as zero or less; a statement without `accuracy` keeps what
// the IsoSurface was constructed with. The warning spells the number out, so both change together.
constexpr double kDefaultAccuracy = 0.001;
constexpr double kDefaultMaxGradient = 1.1;
// Serves both as the ceiling for `max_trace` and as the value `all_intersections` selects.
constexpr int kMaxTraceLimit = 10;

} // namespace

// Until the final release the shape belongs to a unique_ptr with its own deleter, so an exception
// from a parse step still destroys it. Accuracy, gradient and trace limit are gathered in locals
// and corrected once the settings end.
ObjectBase* Parser::Parse_Isosurface()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    std::unique_ptr<IsoSurface, Object_Destroyer> iso(new IsoSurface());
    iso->function_vm = sceneData->functionVM;

    Get_Token();
    if (Token.Token_Id != FUNCTION_TOKEN)
        Expectation_Error("function");
    iso->function_id = Parse_Function();

    // Seeded from the object, so an omitted keyword leaves its constructed value in place.
    double accuracy = iso->accuracy;
    double maxGradient = iso->max_gradient.load();
    int maxTrace = iso->max_trace;

    // The callback returns true for a setting it consumed and false for a token that is none, such
    // as the first object modifier.
    Parse_Keyword_Items(
        [&](int token)
        {
            switch (token)
            {
            case THRESHOLD_TOKEN:
                iso->threshold = Parse_Float();
                Check_Finite("isosurface threshold", iso->threshold);
                return true;
            case OPEN_TOKEN:
                iso->closed = false;
                return true;
            case ACCURACY_TOKEN:
                accuracy = Parse_Float();
                Check_Finite("isosurface accuracy", accuracy);
                return true;
            case MAX_GRADIENT_TOKEN:
                maxGradient = Parse_Float();
                Check_Finite("isosurface max_gradient", maxGradient);
                return true;
            case MAX_TRACE_TOKEN:
                // A 16-bit value; the range is checked before it is converted.
                maxTrace = Float_To_Int(Parse_Float(), SHRT_MIN, SHRT_MAX,
                                        "Isosurface 'max_trace' is out of range.");
                return true;
            case ALL_INTERSECTIONS_TOKEN:
                // Shares a variable with `max_trace`, so the later keyword wins:
                // `all_intersections max_trace 3` gives 3, the reverse order gives 10.
                maxTrace = kMaxTraceLimit;
                return true;
            case EVALUATE_TOKEN:
                iso->evaluate = true;
                iso->eval_params[0] = Parse_Float();
                Parse_Comma();
                iso->eval_params[1] = Parse_Float();
                Parse_Comma();
                iso->eval_params[2] = Parse_Float();
                Check_Finite("isosurface evaluate", iso->eval_params[0], iso->eval_params[1],
                             iso->eval_params[2]);
                return true;
            case CONTAINED_BY_TOKEN:
            {
                Parse_Begin();
                Get_Token();
                if (Token.Token_Id == SPHERE_TOKEN)
                {
                    Parse_Begin();
                    Vector3d centre;
                    Parse_Vector(centre.data());
                    Parse_Comma();
                    const double radius = Parse_Float();
                    Check_Finite("isosurface container", centre, radius);
                    Parse_End();
                    // A sphere fills slots 0 to 2 with the centre and 3 with the radius; the zeros
                    // clear what an earlier box may have left in 4 and 5.
                    iso->container_kind = IsoSurface::kContainerSphere;
                    std::copy(centre.data(), centre.data() + 3, iso->container);
                    iso->container[3] = radius;
                    iso->container[4] = 0.0;
                    iso->container[5] = 0.0;
                }
                else if (Token.Token_Id == BOX_TOKEN)
                {
                    Parse_Begin();
                    Vector3d corner1, corner2;
                    Parse_Vector(corner1.data());
                    Parse_Comma();
                    Parse_Vector(corner2.data());
                    Check_Finite("isosurface container", corner1, corner2);
                    Parse_End();
                    iso->container_kind = IsoSurface::kContainerBox;
                    // Sorts the corners per axis, so they may be given in either order: <1,-2,3>
                    // and <-1,2,0> are stored as -1,-2,0 then 1,2,3.
                    for (int axis = 0; axis < 3; ++axis)
                    {
                        iso->container[axis] = std::min(corner1[axis], corner2[axis]);
                        iso->container[axis + 3] = std::max(corner1[axis], corner2[axis]);
                    }
                }
                else
                    Unget_Token();
                // Closes the contained_by block; the shape's own braces were closed in its branch.
                // A token that is neither shape was put back and is met here.
                Parse_End();
                iso->Compute_BBox();
                return true;
            }
            default:
                return false;
            }
        });

    // Corrected after the loop, so a bad value that a later keyword replaces causes no warning.
    if (accuracy <= 0.0)
    {
        Warning(0, "Isosurface 'accuracy' is not positive. Using 0.001 (default).");
        accuracy = kDefaultAccuracy;
    }
    if (maxGradient <= 0.0)
    {
        Warning(0, "Isosurface 'max_gradient' is not positive. Using 1.1 (default).");
        maxGradient = kDefaultMaxGradient;
    }
    // Values outside the 16-bit range were refused while parsing; those inside it are only clamped
    // to 1 through 10, so 25 becomes 10 and -4 becomes 1.
    if (maxTrace > kMaxTraceLimit)
    {
        Warning(0, "Isosurface 'max_trace' exceeds maximum of %d. Using maximum.", kMaxTraceLimit);
        maxTrace = kMaxTraceLimit;
    }
    else if (maxTrace < 1)
    {
        Warning(0, "Isosurface 'max_trace' is not positive. Using 1 (default).");
        maxTrace = 1;
    }
    iso->accuracy = accuracy;
    iso->max_gradient.store(maxGradient);
    iso->max_trace = maxTrace;

    // Ownership passes to the modifier parser, and its result is what the caller receives.
    return Parse_Object_Mods(iso.release());
}

} // namespace qel
