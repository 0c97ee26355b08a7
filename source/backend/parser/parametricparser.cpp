// The parametric statement: three functions of u and v, the (u, v) corners,
// then accuracy, max_gradient, contained_by and precompute in any order,
// and the object modifiers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/parametric.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr double kDefaultAccuracy = 0.001;
constexpr double kDefaultMaxGradient = 1.0;

// One coordinate function: `function { ... }` or a bare `{ ... }`. The
// handle goes straight into the shape, which releases it if the statement
// fails later.
void ParseCoordinateFunction(Parser& parser, FunctionID*& slot)
{
    parser.Get_Token();
    const int id = parser.CurrentToken().Token_Id;
    if (id == FUNCTION_TOKEN)
    {
        slot = parser.Parse_Function();
        return;
    }
    if (id != LEFT_CURLY_TOKEN)
        parser.Expectation_Error("function");
    parser.Enter_Block(FUNCTION_TOKEN);
    slot = parser.Parse_FunctionContent();
    parser.Parse_End();
}

// contained_by { sphere { centre, radius } } or { box { corner, corner } };
// anything else inside the braces leaves the container as it was.
void ParseContainer(Parser& parser, Parametric& shape)
{
    parser.Parse_Begin();
    parser.Get_Token();
    const int id = parser.CurrentToken().Token_Id;
    if (id == SPHERE_TOKEN)
    {
        parser.Parse_Begin();
        double centre[3];
        parser.Parse_Vector(centre);
        parser.Parse_Comma();
        const double radius = parser.Parse_Float();
        parser.Check_Finite("parametric", Vector3d(centre[0], centre[1], centre[2]), radius);
        parser.Parse_End();
        shape.container_kind = 1;
        std::copy(centre, centre + 3, shape.container);
        shape.container[3] = radius;
        shape.container[4] = shape.container[5] = 0.0;
    }
    else if (id == BOX_TOKEN)
    {
        parser.Parse_Begin();
        double a[3], b[3];
        parser.Parse_Vector(a);
        parser.Parse_Comma();
        parser.Parse_Vector(b);
        parser.Check_Finite("parametric", Vector3d(a[0], a[1], a[2]), Vector3d(b[0], b[1], b[2]));
        parser.Parse_End();
        shape.container_kind = 0;
        for (int k = 0; k < 3; ++k)
        {
            shape.container[k] = std::min(a[k], b[k]);
            shape.container[3 + k] = std::max(a[k], b[k]);
        }
    }
    else
        parser.Unget_Token();
    parser.Parse_End();
}

} // namespace

ObjectBase* Parser::Parse_Parametric()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Parametric());
    auto& shape = static_cast<Parametric&>(*guard);
    shape.function_vm = sceneData->functionVM;

    for (int c = 0; c < 3; ++c)
    {
        if (c > 0)
            Parse_Comma();
        ParseCoordinateFunction(*this, shape.functions[c]);
    }

    Parse_Comma();
    double lower[2], upper[2];
    Parse_UV_Vect(lower);
    Parse_Comma();
    Parse_UV_Vect(upper);
    Check_Finite("parametric", lower[0], lower[1], upper[0], upper[1]);
    shape.umin = std::min(lower[0], upper[0]);
    shape.umax = std::max(lower[0], upper[0]);
    shape.vmin = std::min(lower[1], upper[1]);
    shape.vmax = std::max(lower[1], upper[1]);

    std::uint8_t precomputeFlags = 0;
    int precomputeDepth = 0;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case ACCURACY_TOKEN:
                shape.accuracy = Parse_Float();
                Check_Finite("parametric", shape.accuracy);
                break;
            case MAX_GRADIENT_TOKEN:
                shape.max_gradient = Parse_Float();
                Check_Finite("parametric", shape.max_gradient);
                break;
            case CONTAINED_BY_TOKEN:
                ParseContainer(*this, shape);
                break;
            case PRECOMPUTE_TOKEN:
            {
                // The depth sets the size of the tables: 2^depth bounds each.
                precomputeDepth = Float_To_Int(Parse_Float(), 1, Parametric::kMaxPrecomputeDepth,
                                               "Precompute: invalid depth");
                precomputeFlags = 0;
                // The words x, y and z, each optional, in this order.
                const int words[3] = {X_TOKEN, Y_TOKEN, Z_TOKEN};
                for (int c = 0; c < 3; ++c)
                {
                    Parse_Comma();
                    Get_Token();
                    if (Token.Token_Id == VECTOR_FUNCT_TOKEN && Token.Function_Id == words[c])
                        precomputeFlags |= static_cast<std::uint8_t>(1 << c);
                    else
                        Unget_Token();
                }
                break;
            }
            default:
                return false;
            }
            return true;
        });

    // A step of no size would split every piece as far as the search
    // goes, and a bound that is not positive bounds nothing.
    if (!(shape.accuracy > 0.0))
    {
        Warning(0, "Parametric 'accuracy' is not positive. Using 0.001 (default).");
        shape.accuracy = kDefaultAccuracy;
    }
    if (!(shape.max_gradient > 0.0))
    {
        Warning(0, "Parametric 'max_gradient' is not positive. Using 1.0 (default).");
        shape.max_gradient = kDefaultMaxGradient;
    }
    shape.Compute_BBox();

    auto* result = static_cast<Parametric*>(Parse_Object_Mods(guard.release()));
    if (precomputeFlags != 0)
    {
        Object_Guard held(result);
        // The precomputed tree has 2^depth leaves.
        if (Token_Budget != 0)
            Charge_Work(std::uint64_t(1) << precomputeDepth);
        try
        {
            result->Precompute_Parametric_Values(precomputeFlags, precomputeDepth, fnVMContext);
        }
        catch (const qel_base::Exception& e)
        {
            if (e.front_end_notified())
                throw;
            Error("%s", e.what());
        }
        held.release();
    }
    return result;
}

} // namespace qel
