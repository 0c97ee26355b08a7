// The built-in float functions and the random streams of the scene language.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/support/randomsequences.h"
#include "base/qelmscpp.h"

namespace qel
{

namespace
{

// Days per microsecond.
constexpr double kDaysPerMicrosecond = 1.1574074074074074e-11;
// Microseconds from the Unix epoch to 2000-01-01 00:00 UTC.
constexpr std::int64_t kMicrosecondsTo2000 = std::int64_t(946684800) * 1000000;

// Results of comparisons and tests.
double Truth(bool b)
{
    return b ? 1.0 : 0.0;
}

} // namespace

void Parser::Init_Random_Generators()
{
    Random_Streams.clear();
    Random_Streams.shrink_to_fit();
}

void Parser::Destroy_Random_Generators()
{
    std::vector<std::uint32_t>().swap(Random_Streams);
}

int Parser::stream_seed(int state)
{
    if (Random_Streams.size() >= kMaxRandomStreams)
        Error("Too many random number generators.");
    Random_Streams.push_back(static_cast<std::uint32_t>(state));
    return static_cast<int>(Random_Streams.size() - 1);
}

double Parser::stream_rand(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= Random_Streams.size())
        Error("Illegal random number generator.");
    return QEL_rand(Random_Streams[static_cast<std::size_t>(index)]);
}

double Parser::Parse_Inside()
{
    RequireToken(*this, LEFT_PAREN_TOKEN);

    Get_Token();
    if (Token.Token_Id != OBJECT_ID_TOKEN || Token.Data == nullptr)
    {
        Unget_Token();
        Error("Object identifier expected.");
    }
    if ((static_cast<const ObjectBase*>(Token.Data)->Type & OBJ_PATCH) != 0)
        Error("Solid object identifier expected.");
    // The point's expression may run macros that #undef or redeclare the
    // identifier.
    const HeldObjectIdentifier held(*this);

    Parse_Comma();
    double point[3];
    Parse_Vector(point);

    RequireToken(*this, RIGHT_PAREN_TOKEN);

    ObjectBase* const object = held.Object();
    if ((object->Type & OBJ_PATCH) != 0)
        Error("Solid object identifier expected.");
    return Truth(Inside_Object(point, object, static_cast<SceneThreadData*>(GetDataPtr())));
}

void Parser::Parse_Float_List(std::vector<double>& values)
{
    RequireToken(*this, LEFT_PAREN_TOKEN);
    for (;;)
    {
        values.push_back(Parse_Float());
        Get_Token();
        if (Token.Token_Id == RIGHT_PAREN_TOKEN)
            return;
        if (Token.Token_Id != COMMA_TOKEN)
            Parse_Error(RIGHT_PAREN_TOKEN);
    }
}

qel_base::UCS2String Parser::Parse_String_Param()
{
    RequireToken(*this, LEFT_PAREN_TOKEN);
    const std::unique_ptr<qel_base::UCS2[]> s(Parse_String(false, true));
    qel_base::UCS2String result(s.get());
    RequireToken(*this, RIGHT_PAREN_TOKEN);
    return result;
}

std::string Parser::Parse_C_String_Param()
{
    RequireToken(*this, LEFT_PAREN_TOKEN);
    const std::unique_ptr<char[]> s(Parse_C_String(false, true));
    std::string result(s.get());
    RequireToken(*this, RIGHT_PAREN_TOKEN);
    return result;
}

double Parser::Parse_Float_Function(int Function_Id)
{
    double Val = 0.0;
    double Val2 = 0.0;

    switch (Function_Id)
    {
    case ABS_TOKEN:
        return std::fabs(Parse_Float_Param());
    case ATAN_TOKEN:
        return std::atan(Parse_Float_Param());
    case ATAN2_TOKEN:
        Parse_Float_Param2(&Val, &Val2);
        if (std::fabs(Val) <= 1e-10 && std::fabs(Val2) <= 1e-10)
            Error("Domain error in atan2!");
        return std::atan2(Val, Val2);
    case CEIL_TOKEN:
        return std::ceil(Parse_Float_Param());
    case CLOCK_ON_TOKEN:
        return Truth(clockGiven);
    case CLOCK_TOKEN:
        return clock;
    case COS_TOKEN:
        return std::cos(Parse_Float_Param());
    case DEGREES_TOKEN:
        return Parse_Float_Param() * 57.29577951308232;
    case DIV_TOKEN:
        Parse_Float_Param2(&Val, &Val2);
        if (Val2 == 0.0)
            Error("Division by zero in div.");
        return Float_To_Int(Val / Val2, "Result of div is out of integer range.");
    case EXP_TOKEN:
        return std::exp(Parse_Float_Param());
    case FLOAT_ID_TOKEN:
        if (Token.Data == nullptr)
            Error("Float identifier has no value.");
        return *static_cast<const double*>(Token.Data);
    case FLOAT_TOKEN:
        return Token.Token_Float;
    case FLOOR_TOKEN:
        return std::floor(Parse_Float_Param());
    case INSIDE_TOKEN:
        return Parse_Inside();
    case INT_TOKEN:
        return Float_To_Int(Parse_Float_Param(), "Argument of int is out of integer range.");
    case LN_TOKEN:
        Val = Parse_Float_Param();
        if (!(Val > 0.0))
            Error("ln of negative number %lf", Val);
        return std::log(Val);
    case LOG_TOKEN:
        Val = Parse_Float_Param();
        if (!(Val > 0.0))
            Error("log of negative number %lf", Val);
        return std::log10(Val);
    case MAX_TOKEN:
    case MIN_TOKEN:
    {
        std::vector<double> values;
        Parse_Float_List(values);
        Val = values[0];
        for (std::size_t i = 1; i < values.size(); ++i)
            if (Function_Id == MAX_TOKEN ? values[i] > Val : values[i] < Val)
                Val = values[i];
        return Val;
    }
    case MOD_TOKEN:
        Parse_Float_Param2(&Val, &Val2);
        if (Val2 == 0.0)
            Error("Division by zero in mod.");
        // The quotient must be an integer value, as for div; the remainder
        // itself is exact.
        Float_To_Int(Val / Val2, "Quotient of mod is out of integer range.");
        return std::fmod(Val, Val2);
    case NOW_TOKEN:
    {
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<double>(since.count() - kMicrosecondsTo2000) * kDaysPerMicrosecond;
    }
    case PI_TOKEN:
        return 3.141592653589793;
    case POW_TOKEN:
        Parse_Float_Param2(&Val, &Val2);
        if (Val == 0.0 && Val2 == 0.0)
            Error("Domain error.");
        return std::pow(Val, Val2);
    case RADIANS_TOKEN:
        return Parse_Float_Param() * 0.017453292519943295;
    case SELECT_TOKEN:
    {
        RequireToken(*this, LEFT_PAREN_TOKEN);
        const double selector = Parse_Float();
        Parse_Comma();
        const double negative = Parse_Float();
        Parse_Comma();
        const double zero = Parse_Float();
        Get_Token();
        if (Token.Token_Id == COMMA_TOKEN)
        {
            const double positive = Parse_Float();
            RequireToken(*this, RIGHT_PAREN_TOKEN);
            if (selector < 0.0)
                return negative;
            return selector == 0.0 ? zero : positive;
        }
        if (Token.Token_Id != RIGHT_PAREN_TOKEN)
            Parse_Error(RIGHT_PAREN_TOKEN);
        return selector < 0.0 ? negative : zero;
    }
    case SIN_TOKEN:
        return std::sin(Parse_Float_Param());
    case SQRT_TOKEN:
        Val = Parse_Float_Param();
        if (Val < 0.0)
            Error("sqrt of negative number %lf", Val);
        return std::sqrt(Val);
    case VDOT_TOKEN:
    {
        double a[3];
        double b[3];
        Parse_Vector_Param2(a, b);
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }
    case VLENGTH_TOKEN:
    {
        RequireToken(*this, LEFT_PAREN_TOKEN);
        double v[3];
        Parse_Vector(v);
        RequireToken(*this, RIGHT_PAREN_TOKEN);
        return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    case VERSION_TOKEN:
        return sceneData->languageVersion / 100.0;
    case PATCH_TOKEN:
    {
        RequireToken(*this, LEFT_PAREN_TOKEN);
        const std::unique_ptr<char[]> name(Parse_C_String(false, false));
        RequireToken(*this, RIGHT_PAREN_TOKEN);
        return GetPatchVersion(name.get()) / 100.0;
    }
    case ON_TOKEN:
    case TRUE_TOKEN:
    case YES_TOKEN:
        return 1.0;
    case OFF_TOKEN:
    case FALSE_TOKEN:
    case NO_TOKEN:
        return 0.0;
    case ACOS_TOKEN:
    case ASIN_TOKEN:
    {
        const bool isAcos = Function_Id == ACOS_TOKEN;
        Val = Parse_Float_Param();
        if (Val > 1.0 || Val < -1.0)
        {
            Warning(0, isAcos ? "Domain error in acos." : "Domain error in asin.");
            Val = Val > 1.0 ? 1.0 : -1.0;
        }
        return isAcos ? std::acos(Val) : std::asin(Val);
    }
    case TAN_TOKEN:
        return std::tan(Parse_Float_Param());
    case ASC_TOKEN:
    {
        const qel_base::UCS2String s = Parse_String_Param();
        return s.empty() ? 0.0 : static_cast<double>(s[0]);
    }
    case STRLEN_TOKEN:
        return static_cast<double>(Parse_String_Param().size());
    case VAL_TOKEN:
        return std::atof(Parse_C_String_Param().c_str());
    case FILE_EXISTS_TOKEN:
    {
        const qel_base::UCS2String name = Parse_String_Param();
        qel_base::UCS2String found;
        const std::unique_ptr<qel_base::IStream> stream(
            Locate_File(this, sceneData, name, kUserDataFileType, found, false));
        return Truth(stream != nullptr);
    }
    case FILE_TIME_TOKEN:
    {
        const qel_base::UCS2String name = Parse_String_Param();
        const boost::posix_time::ptime t = Get_File_Time(this, sceneData, name, kUserDataFileType, false);
        if (t.is_special())
            return -std::numeric_limits<double>::infinity();
        const boost::posix_time::ptime epoch(boost::gregorian::date(2000, 1, 1));
        return static_cast<double>((t - epoch).total_microseconds()) * kDaysPerMicrosecond;
    }
    case STRCMP_TOKEN:
    {
        RequireToken(*this, LEFT_PAREN_TOKEN);
        const std::unique_ptr<qel_base::UCS2[]> a(Parse_String(false, true));
        Parse_Comma();
        const std::unique_ptr<qel_base::UCS2[]> b(Parse_String(false, true));
        RequireToken(*this, RIGHT_PAREN_TOKEN);
        return UCS2_strcmp(a.get(), b.get());
    }
    case SEED_TOKEN:
        return stream_seed(Float_To_Int(Parse_Float_Param(), "Seed is out of integer range."));
    case RAND_TOKEN:
    {
        const int index = Float_To_Int(Parse_Float_Param(), 0, Random_Stream_Count() - 1,
                                       "Illegal random number generator.");
        return stream_rand(index);
    }
    case DIMENSIONS_TOKEN:
    case DIMENSION_SIZE_TOKEN:
    {
        RequireToken(*this, LEFT_PAREN_TOKEN);
        Get_Token();
        if (Token.Token_Id != ARRAY_ID_TOKEN || Token.Data == nullptr)
            Parse_Error(ARRAY_ID_TOKEN);
        const auto* a = static_cast<const QEL_ARRAY*>(Token.Data);
        if (Function_Id == DIMENSIONS_TOKEN)
            Val = a->Dims;
        else
        {
            const int dims = a->Dims;
            int size = 0;
            Parse_Comma();
            // Dimensions count from 1 here; any other number has size 0.
            const double k = std::trunc(Parse_Float());
            if (k >= 1.0 && k <= static_cast<double>(dims))
                size = a->Sizes[static_cast<int>(k) - 1];
            Val = size;
        }
        RequireToken(*this, RIGHT_PAREN_TOKEN);
        return Val;
    }
    case DEFINED_TOKEN:
        return Truth(Parse_Ifdef_Param());
    case COSH_TOKEN:
        return std::cosh(Parse_Float_Param());
    case SINH_TOKEN:
        return std::sinh(Parse_Float_Param());
    case TANH_TOKEN:
        return std::tanh(Parse_Float_Param());
    case ATANH_TOKEN:
        return std::atanh(Parse_Float_Param());
    case ACOSH_TOKEN:
        return std::acosh(Parse_Float_Param());
    case ASINH_TOKEN:
        return std::asinh(Parse_Float_Param());
    case SUM_TOKEN:
    case PROD_TOKEN:
        Error("'%s' is only allowed in a function body.", Get_Token_String(Function_Id));
    case BITWISE_AND_TOKEN:
    case BITWISE_XOR_TOKEN:
    case BITWISE_OR_TOKEN:
    {
        const char* message = "Argument of a bitwise operation is out of integer range.";
        std::vector<double> values;
        Parse_Float_List(values);
        int result = Float_To_Int(values[0], message);
        for (std::size_t i = 1; i < values.size(); ++i)
        {
            const int operand = Float_To_Int(values[i], message);
            if (Function_Id == BITWISE_AND_TOKEN)
                result &= operand;
            else if (Function_Id == BITWISE_XOR_TOKEN)
                result ^= operand;
            else
                result |= operand;
        }
        return result;
    }
    default:
        Error("Float function expected but '%s' found instead.", Get_Token_String(Function_Id));
    }
}

} // namespace qel
