// The built-in vector functions, trace, and the calls of user functions and
// splines that stand in expressions.
#include <cmath>

#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// Evaluates calls inside expressions while the scene is being parsed, so each yields plain numbers
// at once. Parse_Vector_Function picks a built-in by its function id, and Parse_Call_Factor picks
// between user functions and splines by the current token. A handler reads its arguments from the
// token stream, computes, and writes into the caller's array. Reading an argument can run macros
// that redeclare or free an identifier, so handlers that work on one copy its value or hold a
// reference before they read on. User function calls share fnVMContext, which is why their
// arguments are collected before any is stored there.
constexpr double kDegreesToRadians = 0.017453292519943295;

// The octave count of vturbulence: the truncated float, clamped to 1 ... 10.
int TurbulenceOctaves(double value)
{
    // Written as a negation so that NaN lands here too, along with negatives and anything below 2,
    // such as 1.9.
    if (!(value >= 2.0))
        return 1;
    // Large and infinite values stop here, before the cast, which is undefined for a double that
    // does not fit an int. 2.7 passes both tests and becomes 2.
    if (value >= 10.0)
        return 10;
    return static_cast<int>(value);
}

// One reference on a function of a scene's table, dropped when it goes.
class FunctionReference
{
public:
    // Takes no reference itself: the caller must already hold one from GetFunctionAndReference.
    FunctionReference(FunctionVM& vm, FUNCTION fn) : vm(vm), fn(fn) {}
    ~FunctionReference() { vm.RemoveFunction(fn); }
    FunctionReference(const FunctionReference&) = delete;
    FunctionReference& operator=(const FunctionReference&) = delete;

private:
    FunctionVM& vm;
    FUNCTION fn;
};

// A spline released when it goes, unless released already.
class SplineReference
{
public:
    // Takes over a reference or copy the caller already has, and acquires nothing itself.
    explicit SplineReference(SPLINE* spline) : spline(spline) {}
    ~SplineReference()
    {
        // The destructor may run while a parse error unwinds, and an exception leaving it would
        // end the program.
        try
        {
            Release_Spline_Reference(spline);
        }
        catch (...)
        {
        }
    }
    SplineReference(const SplineReference&) = delete;
    SplineReference& operator=(const SplineReference&) = delete;

    SPLINE* get() const { return spline; }
    // Releases early and, unlike the destructor, lets a failure reach the caller.
    void Release()
    {
        SPLINE* s = spline;
        // Cleared before the release, so a throw there cannot lead the destructor to release the
        // same spline twice.
        spline = nullptr;
        Release_Spline_Reference(s);
    }

private:
    SPLINE* spline;
};

void VectorIdentifierValue(Parser& parser, double result[3])
{
    // The identifier's token must still be the current one. The components are copied out before
    // another token is read.
    const void* data = parser.CurrentToken().Data;
    if (data == nullptr)
        parser.Error("Vector identifier has no value.");
    const Vector3d& v = *static_cast<const Vector3d*>(data);
    result[0] = v[0];
    result[1] = v[1];
    result[2] = v[2];
}

// vaxis_rotate(point, axis, degrees).
void ParseVaxisRotate(Parser& parser, double result[3])
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    Vector3d v, axis;
    parser.Parse_Vector(v.data());
    parser.Parse_Comma();
    parser.Parse_Vector(axis.data());
    parser.Parse_Comma();
    const double angle = parser.Parse_Float();
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    TRANSFORM t;
    // This routine takes radians, so 90 degrees goes in as about 1.5708.
    Compute_Axis_Rotation_Transform(&t, axis, angle * kDegreesToRadians);
    MTransPoint(result, v.data(), &t);
}

void ParseVcross(Parser& parser, double result[3])
{
    // The x axis crossed with the y axis gives z: only the last line is non-zero, 1 * 1 - 0 * 0 =
    // 1.
    double a[3], b[3];
    parser.Parse_Vector_Param2(a, b);
    result[0] = a[1] * b[2] - a[2] * b[1];
    result[1] = a[2] * b[0] - a[0] * b[2];
    result[2] = a[0] * b[1] - a[1] * b[0];
}

// vnormalize(v): a zero vector stays zero, a possible error from version
// 3.50.
void ParseVnormalize(Parser& parser, double result[3])
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    double v[3];
    parser.Parse_Vector(v);
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    // Only an exact zero vector is caught, since dividing by its length would give NaN. Shorter or
    // longer ones go on to the division: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
    if (v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0)
    {
        if (parser.GetSceneData()->languageVersion >= 350)
            parser.PossibleError("Normalizing zero-length vector.");
        result[0] = result[1] = result[2] = 0.0;
        return;
    }
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i)
        result[i] = v[i] / len;
}

// vrotate(point, angles in degrees).
void ParseVrotate(Parser& parser, double result[3])
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    Vector3d v, angles;
    parser.Parse_Vector(v.data());
    parser.Parse_Comma();
    parser.Parse_Vector(angles.data());
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    TRANSFORM t;
    // The angles go in as degrees, without the conversion that ParseVaxisRotate needs.
    Compute_Rotation_Transform(&t, angles);
    MTransPoint(result, v.data(), &t);
}

// vturbulence(lambda, omega, octaves, point).
void ParseVturbulence(Parser& parser, double result[3])
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    Turb_Struct turb;
    turb.lambda = static_cast<float>(parser.Parse_Float());
    parser.Parse_Comma();
    turb.omega = static_cast<float>(parser.Parse_Float());
    parser.Parse_Comma();
    turb.octaves = TurbulenceOctaves(parser.Parse_Float());
    parser.Parse_Comma();
    double point[3];
    parser.Parse_Vector(point);
    parser.Parse_Comma();
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    DTurbulence(result, point, &turb);
}

} // namespace

void Parser::Parse_Call_Paren(int tokenId)
{
    RequireToken(*this, tokenId);
}

// Function_Id selects the handler, and the three components go to Vector. Axis words and vector
// identifiers take no parentheses; the other handlers read theirs from the next token on.
void Parser::Parse_Vector_Function(int Function_Id, double Vector[3])
{
    struct Axis
    {
        double v[3];
    };
    static constexpr TokenValue<Axis> kAxes[] = {
        {X_TOKEN, {{1.0, 0.0, 0.0}}},
        {Y_TOKEN, {{0.0, 1.0, 0.0}}},
        {Z_TOKEN, {{0.0, 0.0, 1.0}}},
    };
    if (const Axis* axis = FindTokenValue(kAxes, Function_Id))
    {
        for (int i = 0; i < 3; ++i)
            Vector[i] = axis->v[i];
        return;
    }

    switch (Function_Id)
    {
    case VECTOR_ID_TOKEN:
        VectorIdentifierValue(*this, Vector);
        return;
    case VAXIS_ROTATE_TOKEN:
        ParseVaxisRotate(*this, Vector);
        return;
    case VCROSS_TOKEN:
        ParseVcross(*this, Vector);
        return;
    case VNORMALIZE_TOKEN:
        ParseVnormalize(*this, Vector);
        return;
    case VROTATE_TOKEN:
        ParseVrotate(*this, Vector);
        return;
    case VTURBULENCE_TOKEN:
        ParseVturbulence(*this, Vector);
        return;
    case TRACE_TOKEN:
        Parse_Trace(Vector);
        return;
    case MIN_EXTENT_TOKEN:
    case MAX_EXTENT_TOKEN:
        Parse_Extent(Function_Id, Vector);
        return;
    default:
        // Every word of the vector-function category has its case above.
        Error("Internal error: '%s' is no built-in vector function.", Get_Token_String(Function_Id));
    }
}

// For an object this gives one corner of its bounding box: the stored corner for min_extent,
// corner plus lengths for max_extent. A corner of (-1, -1, -1) with lengths (2, 2, 2) gives a
// maximum of (1, 1, 1). max_extent also takes an image map pigment and gives its size, so 640 by
// 480 becomes (640, 480, 0).
void Parser::Parse_Extent(int Function_Id, double Vector[3])
{
    Parse_Call_Paren(LEFT_PAREN_TOKEN);
    // The image branch sets only two components, or none when there is no image, so the rest must
    // be zero already.
    Vector[0] = Vector[1] = Vector[2] = 0.0;

    // The value is taken before the ')' is read: a macro standing there may
    // free the identifier.
    Get_Token();
    if (Token.Token_Id == OBJECT_ID_TOKEN && Token.Data != nullptr)
    {
        const Bounding_Box_Struct& box = static_cast<const ObjectBase*>(Token.Data)->bbox;
        for (int i = 0; i < 3; ++i)
        {
            Vector[i] = box.corner[i];
            if (Function_Id == MAX_EXTENT_TOKEN)
                Vector[i] += box.lengths[i];
        }
    }
    else if (Function_Id == MAX_EXTENT_TOKEN && Token.Token_Id == PIGMENT_ID_TOKEN && Token.Data != nullptr)
    {
        const auto* pigment = static_cast<const Pigment_Struct*>(Token.Data);
        // The pattern type is checked before vals.image is read, because that member has meaning
        // only for a bitmap pattern.
        if (pigment->pattern.type != BitmapPattern)
            Error("The parameter to max_extent must be an image map pigment identifier");
        const ImageData* image = pigment->pattern.vals.image;
        if (image != nullptr)
        {
            Vector[0] = image->iwidth;
            Vector[1] = image->iheight;
        }
    }
    else
        Unget_Token();

    Parse_Call_Paren(RIGHT_PAREN_TOKEN);
}

// Shoots a ray at one object and gives the hit point, or the zero vector on a miss. An optional
// vector identifier as last argument receives the surface normal, which stays zero on a miss and
// so tells a miss from a hit at the origin.
void Parser::Parse_Trace(double Result[3])
{
    Parse_Call_Paren(LEFT_PAREN_TOKEN);

    Get_Token();
    if (Token.Token_Id != OBJECT_ID_TOKEN || Token.Data == nullptr)
    {
        Unget_Token();
        Error("Object identifier expected.");
    }

    // The ray's expressions may run macros that #undef or redeclare the
    // identifier.
    const HeldObjectIdentifier held(*this);

    Vector3d origin, direction;
    Parse_Comma();
    Parse_Vector(origin.data());
    Parse_Comma();
    Parse_Vector(direction.data());
    Parse_Comma();

    // Taken from the holder, not from Token.Data: the current token has moved on while the
    // arguments were read.
    ObjectBase* const object = held.Object();

    const double len = direction.length();
    // The negated test also rejects NaN, which would pass a plain comparison with zero.
    if (!(len > 0.0) || !std::isfinite(len))
        Error("The direction of trace must be a vector of non-zero, finite length.");
    // The ray gets a unit direction, so (0, 0, 5) and (0, 0, 1) trace the same ray.
    direction /= len;

    Ray ray(origin, direction, Ray::PrimaryRay);
    Intersection isect;
    double normal[3] = {0.0, 0.0, 0.0};
    auto* thread = static_cast<SceneThreadData*>(GetDataPtr());
    if (Find_Intersection(&isect, object, ray, thread))
    {
        Result[0] = isect.point[0];
        Result[1] = isect.point[1];
        Result[2] = isect.point[2];
        isect.object->Normal(normal, &isect, thread);
        // The flag is read from the object recorded in the intersection, the one whose Normal was
        // just called. An inverted surface turns (0, 1, 0) into (0, -1, 0).
        if ((isect.object->Flags & FLAG_INVERTED) != 0)
        {
            for (double& n : normal)
                n = -n;
        }
    }
    else
        Result[0] = Result[1] = Result[2] = 0.0;

    Get_Token();
    // The normal is written straight into the identifier's own storage while its token is current.
    // Any other token is pushed back for the check of the closing parenthesis.
    if (Token.Token_Id == VECTOR_FUNCT_TOKEN && Token.Function_Id == VECTOR_ID_TOKEN)
    {
        if (Token.Data == nullptr)
            Error("Vector identifier has no value.");
        *static_cast<Vector3d*>(Token.Data) = Vector3d(normal[0], normal[1], normal[2]);
    }
    else
        Unget_Token();

    Parse_Call_Paren(RIGHT_PAREN_TOKEN);
}

// Runs the function named by the current token. Returns false, leaving values and count untouched,
// when the bare name stands without parentheses and the caller allows that. Otherwise values gets
// one number, or up to five for a vector function, and count says how many.
bool Parser::Call_User_Function(bool vectorResults, double* values, int* count)
{
    if (Token.Data == nullptr)
        Error("Illegal attempt to evaluate a function being currently declared; did you miss a closing "
              "brace?");
    FunctionVM* vm = sceneData->functionVM;
    if (vm == nullptr || fnVMContext == nullptr)
        Error("User-defined functions cannot be evaluated without a function table.");
    // The index is copied out now, as reading the next token replaces Token.
    const FUNCTION fn = static_cast<const FunctionID*>(Token.Data)->fn;

    unsigned int parameters = 0;
    unsigned int results = 0;
    try
    {
        // Only the counts are kept: the record may move when functions are
        // added while the arguments are read.
        const FunctionCode* code = vm->GetFunctionAndReference(fn);
        parameters = code->param_count;
        results = code->result_count;
    }
    catch (const qel_base::Exception& e)
    {
        Error("%s", e.what());
    }
    // Declared as soon as the reference is taken, so every later return or error drops it. Until
    // then it keeps the function alive while the arguments run macros.
    FunctionReference reference(*vm, fn);

    // The callers' arrays hold five terms, and the results are copied into them without a further
    // check.
    if (vectorResults && (results < 1 || results > 5))
        Error("A vector function must have 1 to 5 results, not %u.", results);
    // Keeps the argument loop within the fixed array below.
    if (parameters > static_cast<unsigned int>(MAX_PARAMETER_LIST))
        Error("A function may have at most %d parameters, not %u.", MAX_PARAMETER_LIST, parameters);

    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
    {
        if (Allow_Identifier_In_Call)
        {
            Unget_Token();
            Identifier_In_Call_Seen = true;
            return false;
        }
        Parse_Error(LEFT_PAREN_TOKEN);
    }
    Identifier_In_Call_Seen = false;

    // The arguments are read before any is stored: an argument may call
    // functions that use the same context.
    double arguments[MAX_PARAMETER_LIST];
    for (unsigned int i = 0; i < parameters; ++i)
    {
        arguments[i] = Parse_Float();
        if (i + 1 < parameters)
            Parse_Comma();
    }
    Parse_Call_Paren(RIGHT_PAREN_TOKEN);

    // A vector function keeps its results in the first locals and its parameters after them. With
    // 3 results and 2 parameters, the arguments go to locals 3 and 4 and the results are read from
    // 0 to 2. A scalar function's parameters start at 0, and its value is the return value of the
    // run.
    const unsigned int first = vectorResults ? results : 0;
    double value = 0.0;
    try
    {
        for (unsigned int i = 0; i < parameters; ++i)
            fnVMContext->SetLocal(first + i, arguments[i]);
        value = QELFPU_RunDefault(fnVMContext, fn);
    }
    catch (const qel_base::Exception& e)
    {
        // An error already reported passes through unchanged, so it is not reported a second time.
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }

    if (vectorResults)
    {
        for (unsigned int i = 0; i < results; ++i)
            values[i] = fnVMContext->GetLocal(i);
        *count = static_cast<int>(results);
    }
    else
    {
        values[0] = value;
        *count = 1;
    }
    return true;
}

// Gives 0.0 for a bare name; Identifier_In_Call_Seen tells that case from a function whose value
// is zero.
double Parser::Parse_Function_Call()
{
    double value = 0.0;
    int count = 1;
    Call_User_Function(false, &value, &count);
    return value;
}

// All five terms are cleared first, so those beyond the function's result count read as zero. A
// bare name leaves Terms as it was.
void Parser::Parse_Vector_Function_Call(EXPRESS Express, int* Terms)
{
    for (int i = 0; i < 5; ++i)
        Express[i] = 0.0;
    Call_User_Function(true, Express, Terms);
}

// Evaluates the spline of the current token at a parameter, optionally as another spline kind
// named by a second argument. A bare name, where allowed, leaves five zeros and does not touch
// Terms.
void Parser::Parse_Spline_Call(EXPRESS Express, int* Terms)
{
    for (int i = 0; i < 5; ++i)
        Express[i] = 0.0;
    if (Token.Data == nullptr)
        Error("Spline identifier has no value.");

    auto* spline = static_cast<SPLINE*>(Token.Data);
    try
    {
        // Acquired before the next token is read, as the parameter's expression may run a macro
        // that drops the identifier.
        Acquire_Spline_Reference(spline);
    }
    catch (const qel_base::Exception& e)
    {
        Error("%s", e.what());
    }
    // Built only after the acquire has succeeded, so it never releases a reference that was not
    // taken.
    SplineReference reference(spline);

    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
    {
        if (Allow_Identifier_In_Call)
        {
            Unget_Token();
            Identifier_In_Call_Seen = true;
            return;
        }
        Parse_Error(LEFT_PAREN_TOKEN);
    }
    Identifier_In_Call_Seen = false;

    const double t = Parse_Float();

    Get_Token();
    if (Token.Token_Id != COMMA_TOKEN)
    {
        Unget_Token();
        Parse_Call_Paren(RIGHT_PAREN_TOKEN);
        Get_Spline_Val(spline, t, Express, Terms);
        return;
    }

    // Evaluated as another kind: a copy is made while the reference still
    // keeps the spline alive, and the declared spline keeps its kind.
    SplineReference copy(Copy_Spline(spline));
    // Only the copy is used from here on.
    reference.Release();

    static constexpr TokenValue<int> kSplineKinds[] = {
        {LINEAR_SPLINE_TOKEN, LINEAR_SPLINE},
        {QUADRATIC_SPLINE_TOKEN, QUADRATIC_SPLINE},
        {NATURAL_SPLINE_TOKEN, NATURAL_SPLINE},
        {CUBIC_SPLINE_TOKEN, CATMULL_ROM_SPLINE},
    };
    Get_Token();
    const int* kind = FindTokenValue(kSplineKinds, Token.Token_Id);
    if (kind == nullptr)
        Error("linear_spline, quadratic_spline, natural_spline, or cubic_spline expected.");
    // Written to the copy only, so later calls of the declared spline are not affected.
    copy.get()->Type = *kind;
    // A natural copy computes its coefficients anew.
    if (*kind == NATURAL_SPLINE)
        copy.get()->Coeffs_Computed = 0;
    Parse_Call_Paren(RIGHT_PAREN_TOKEN);
    Get_Spline_Val(copy.get(), t, Express, Terms);
}

// The token of the identifier must be current on entry. Any token other than the two function
// kinds is handled as a spline.
void Parser::Parse_Call_Factor(EXPRESS Express, int* Terms)
{
    switch (Token.Token_Id)
    {
    case FUNCT_ID_TOKEN:
    {
        const double value = Parse_Function_Call();
        // A scalar result fills each term the expression has so far: with 3 terms, a value of 2
        // becomes (2, 2, 2). The bound of 5 is the size of the term array.
        for (int i = 0; i < *Terms && i < 5; ++i)
            Express[i] = value;
        break;
    }
    case VECTFUNCT_ID_TOKEN:
        Parse_Vector_Function_Call(Express, Terms);
        break;
    default:
        Parse_Spline_Call(Express, Terms);
        break;
    }
}

} // namespace qel
