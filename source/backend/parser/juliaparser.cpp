// The julia_fractal statement: the julia parameter, then in any order the
// algebra, the function, max_iteration, precision and slice, and the object
// modifiers. The parse thread's iteration stack grows to the scene's largest
// iteration count.
#include <algorithm>
#include <cmath>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/fractal.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// More iterations than this are refused: every thread keeps four arrays of
// that many doubles, and each marching step runs the full orbit.
constexpr int kMaxIterations = 1 << 16;
// Marching steps below the bisection's own resolution gain nothing.
constexpr double kSmallestPrecision = 1e-7;

} // namespace

// Keywords write straight into the fractal, so a repeated one overrides the earlier. Setup waits
// until the modifiers are read, and the iteration count it returns decides whether the thread's
// stack must grow.
ObjectBase* Parser::Parse_Julia_Fractal()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    // The guard owns the fractal while its settings are read; the reference is only a typed view
    // of the same object.
    Object_Guard guard(new Fractal());
    auto& fractal = static_cast<Fractal&>(*guard);

    double* c = fractal.julia_parameter;
    Parse_Vector4D(c);
    Check_Finite("julia fractal", c[0], c[1], c[2], c[3]);

    // Ends at the first token that is no fractal setting and puts it back, so that the modifier
    // parser sees it. With no settings at all, the constructed defaults stand.
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case QUATERNION_TOKEN:
            fractal.algebra = Fractal::QUATERNION_TYPE;
            break;
        case HYPERCOMPLEX_TOKEN:
            fractal.algebra = Fractal::HYPERCOMPLEX_TYPE;
            break;
        case SQR_TOKEN:
            fractal.function_type = Fractal::SQR_STYPE;
            break;
        case CUBE_TOKEN:
            fractal.function_type = Fractal::CUBE_STYPE;
            break;
        case RECIPROCAL_TOKEN:
            fractal.function_type = Fractal::RECIPROCAL_STYPE;
            break;
        case PWR_TOKEN:
        {
            fractal.function_type = Fractal::PWR_STYPE;
            Parse_Float_Param2(&fractal.exponent[0], &fractal.exponent[1]);
            Check_Finite("julia fractal", fractal.exponent[0], fractal.exponent[1]);
            break;
        }
        case MAX_ITERATION_TOKEN:
        {
            const double value = Parse_Float();
            // Rounded down, and at least 1: only the upper end can be out of
            // range.
            const double rounded = std::max(std::floor(value), 1.0);
            // 20.9 gives 20 and -3 gives 1, while 70000 exceeds the limit of 65536 and is refused.
            fractal.max_iteration =
                Float_To_Int(rounded, 1, kMaxIterations, "Julia fractal max_iteration is out of range.");
            break;
        }
        case PRECISION_TOKEN:
        {
            const double value = Parse_Float();
            Check_Finite("julia fractal", value);
            // The statement gives the reciprocal of what is stored: 500 becomes 0.002. Anything
            // below 1, zero and negatives included, becomes 1.0, so the division never sees zero.
            // Very large values stop at the smallest precision, so 1e9 gives 1e-7.
            fractal.precision = value < 1.0 ? 1.0 : std::max(1.0 / value, kSmallestPrecision);
            break;
        }
        case SLICE_TOKEN:
        {
            double* s = fractal.slice;
            Parse_Vector4D(s);
            Parse_Comma();
            fractal.slice_distance = Parse_Float();
            Check_Finite("julia fractal", s[0], s[1], s[2], s[3], fractal.slice_distance);
            const double length2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2] + s[3] * s[3];
            // Compares the squared length, so the shortest accepted vector is about 1e-5 long.
            // This also keeps the division below away from zero.
            if (length2 < 1e-10)
                Error("Slice vector is zero.");
            // Tests the component as written, before normalising; a negative one is accepted.
            if (std::fabs(s[3]) < 1e-10)
                Error("Slice t component is zero.");
            const double length = std::sqrt(length2);
            // Scales the slice vector to unit length, <0,0,0,2> becoming <0,0,0,1>; slice_distance
            // is kept as given.
            for (int k = 0; k < 4; ++k)
                s[k] /= length;
            break;
        }
        case FLOAT_FUNCT_TOKEN:
            // Float functions share one token id and are told apart by Function_Id. The numbers
            // pair each function with its inverse, even for the function and odd for the inverse:
            // sin is 2, asin is 3. They go into the same field as the named types above.
            switch (Token.Function_Id)
            {
            case EXP_TOKEN:
                fractal.function_type = 0;
                break;
            case LN_TOKEN:
                fractal.function_type = 1;
                break;
            case SIN_TOKEN:
                fractal.function_type = 2;
                break;
            case ASIN_TOKEN:
                fractal.function_type = 3;
                break;
            case COS_TOKEN:
                fractal.function_type = 4;
                break;
            case ACOS_TOKEN:
                fractal.function_type = 5;
                break;
            case TAN_TOKEN:
                fractal.function_type = 6;
                break;
            case ATAN_TOKEN:
                fractal.function_type = 7;
                break;
            case SINH_TOKEN:
                fractal.function_type = 8;
                break;
            case ASINH_TOKEN:
                fractal.function_type = 9;
                break;
            case COSH_TOKEN:
                fractal.function_type = 10;
                break;
            case ACOSH_TOKEN:
                fractal.function_type = 11;
                break;
            case TANH_TOKEN:
                fractal.function_type = 12;
                break;
            case ATANH_TOKEN:
                fractal.function_type = 13;
                break;
            default:
                // A float function outside this list is an error here; it does not end the
                // settings as other unknown tokens do.
                Expectation_Error("fractal keyword");
            }
            break;
        default:
            Unget_Token();
            more = false;
            break;
        }
    }

    ObjectBase* result = Parse_Object_Mods(guard.release());
    // Takes ownership again after the modifiers, so that a failure in setup or in the stack
    // allocation still frees the shape.
    Object_Guard held(result);
    int iterations = 0;
    try
    {
        // The cast requires that the modifier parser handed back a Fractal.
        iterations = static_cast<Fractal*>(result)->SetUp_Fractal();
    }
    catch (const qel_base::Exception& e)
    {
        // An exception already reported to the front end passes on unchanged, which avoids a
        // second report. Others become a parse error carrying their text, passed through "%s" so
        // that percent signs in it are not read as formats.
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
    // Only a larger count reallocates: after 50 iterations, a fractal needing 30 leaves the stack
    // alone. The recorded length is updated after the allocation, so a throw there does not leave
    // it claiming more than was allocated.
    if (iterations > sceneData->Fractal_Iteration_Stack_Length)
    {
        Fractal::Allocate_Iteration_Stack(static_cast<SceneThreadData*>(GetDataPtr())->Fractal_IStack,
                                          iterations);
        sceneData->Fractal_Iteration_Stack_Length = iterations;
    }
    return held.release();
}

} // namespace qel
