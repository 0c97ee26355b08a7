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

// The functions of two float arguments in parentheses, with their checks.
double Atan2(Parser& parser, double y, double x)
{
    // Arguments that are both within 1e-10 of zero have no usable direction, so they stop the
    // parse, where std::atan2(0, 0) would quietly return 0. One larger argument is enough to pass:
    // y = 0, x = 1e-9 is accepted.
    if (std::fabs(y) <= 1e-10 && std::fabs(x) <= 1e-10)
        parser.Error("Domain error in atan2!");
    return std::atan2(y, x);
}

double Div(Parser& parser, double a, double b)
{
    // Tested before the division, as a / 0.0 would give an infinity or NaN instead of this clearer
    // message. Negative zero compares equal to 0.0 and is caught too.
    if (b == 0.0)
        parser.Error("Division by zero in div.");
    return parser.Float_To_Int(a / b, "Result of div is out of integer range.");
}

double Mod(Parser& parser, double a, double b)
{
    if (b == 0.0)
        parser.Error("Division by zero in mod.");
    // The quotient must be an integer value, as for div; the remainder
    // itself is exact.
    parser.Float_To_Int(a / b, "Quotient of mod is out of integer range.");
    // The result takes the sign of a and may have a fraction: mod(-7, 3) is -1 and mod(5.5, 2) is
    // 1.5.
    return std::fmod(a, b);
}

double Pow(Parser& parser, double base, double exponent)
{
    // std::pow(0, 0) returns 1 without complaint; the scene language treats it as an error, so it
    // has to be caught before the call.
    if (base == 0.0 && exponent == 0.0)
        parser.Error("Domain error.");
    return std::pow(base, exponent);
}

double FloatIdentifierValue(Parser& parser)
{
    const void* data = parser.CurrentToken().Data;
    if (data == nullptr)
        parser.Error("Float identifier has no value.");
    return *static_cast<const double*>(data);
}

// ln (natural) or log (base 10) of a positive argument.
double ParseLogarithm(Parser& parser, bool natural)
{
    const double value = parser.Parse_Float_Param();
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected along
    // with zero and the negative numbers.
    if (!(value > 0.0))
        parser.Error("%s of negative number %lf", natural ? "ln" : "log", value);
    return natural ? std::log(value) : std::log10(value);
}

double ParseSqrt(Parser& parser)
{
    const double value = parser.Parse_Float_Param();
    if (value < 0.0)
        parser.Error("sqrt of negative number %lf", value);
    return std::sqrt(value);
}

// acos or asin; an argument outside [-1, 1] is clamped with a warning.
double ParseAcosAsin(Parser& parser, bool acos)
{
    double value = parser.Parse_Float_Param();
    // Without the clamp, an argument that rounding pushed just past the end, such as 1.0000001,
    // would give NaN; here acos returns 0 for it. NaN itself fails both comparisons and passes
    // through unchanged.
    if (value > 1.0 || value < -1.0)
    {
        parser.Warning(0, "%s", acos ? "Domain error in acos." : "Domain error in asin.");
        value = value > 1.0 ? 1.0 : -1.0;
    }
    return acos ? std::acos(value) : std::asin(value);
}

// The first of the values that max (or min) keeps.
double Extreme(const std::vector<double>& values, bool max)
{
    // The list must not be empty; Parse_Float_List guarantees that. The strict comparisons below
    // keep the earlier of two equal values, and a NaN in a later position never replaces the value
    // held.
    double extreme = values[0];
    for (std::size_t i = 1; i < values.size(); ++i)
        if (max ? values[i] > extreme : values[i] < extreme)
            extreme = values[i];
    return extreme;
}

// bitand, bitxor or bitor (tokenId) of the values as integers.
double Bitwise(Parser& parser, const std::vector<double>& values, int tokenId)
{
    const char* message = "Argument of a bitwise operation is out of integer range.";
    // The first value seeds the result and the rest are folded in from left to right, so a single
    // argument comes back as its integer value. With 12 and 10, bitand gives 8, bitxor 6 and bitor
    // 14.
    int result = parser.Float_To_Int(values[0], message);
    for (std::size_t i = 1; i < values.size(); ++i)
    {
        const int operand = parser.Float_To_Int(values[i], message);
        if (tokenId == BITWISE_AND_TOKEN)
            result &= operand;
        else if (tokenId == BITWISE_XOR_TOKEN)
            result ^= operand;
        else
            result |= operand;
    }
    return result;
}

// Days since 2000-01-01 00:00 UTC.
double DaysSince2000()
{
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The epoch is subtracted while both counts are still integers, so no precision is lost before
    // the conversion to double. One day after the epoch, 86400000000 microseconds times the factor
    // gives 1.
    return static_cast<double>(since.count() - kMicrosecondsTo2000) * kDaysPerMicrosecond;
}

// select(selector, negative, zero [, positive]).
double ParseSelect(Parser& parser)
{
    // Every argument is parsed before one is chosen, since the tokens up to the closing
    // parenthesis must be consumed whatever the selector is. Side effects of the unused arguments,
    // such as a seed call, therefore happen too.
    RequireToken(parser, LEFT_PAREN_TOKEN);
    const double selector = parser.Parse_Float();
    parser.Parse_Comma();
    const double negative = parser.Parse_Float();
    parser.Parse_Comma();
    const double zero = parser.Parse_Float();
    parser.Get_Token();
    // A comma here means the four-argument form: selectors -2, 0 and 5 with values 10, 20, 30 give
    // 10, 20 and 30.
    if (parser.CurrentToken().Token_Id == COMMA_TOKEN)
    {
        const double positive = parser.Parse_Float();
        RequireToken(parser, RIGHT_PAREN_TOKEN);
        if (selector < 0.0)
            return negative;
        return selector == 0.0 ? zero : positive;
    }
    if (parser.CurrentToken().Token_Id != RIGHT_PAREN_TOKEN)
        parser.Parse_Error(RIGHT_PAREN_TOKEN);
    // With three arguments the last value serves for zero and for positive selectors alike:
    // select(5, 10, 20) is 20.
    return selector < 0.0 ? negative : zero;
}

double ParseVdot(Parser& parser)
{
    double a[3];
    double b[3];
    parser.Parse_Vector_Param2(a, b);
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double ParseVlength(Parser& parser)
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    double v[3];
    parser.Parse_Vector(v);
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double ParsePatchVersion(Parser& parser)
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    const std::unique_ptr<char[]> name(parser.Parse_C_String(false, false));
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    // Dividing by 100.0 keeps the fraction: 150 becomes 1.5.
    return GetPatchVersion(name.get()) / 100.0;
}

// Gives the value of the first 16-bit unit, or 0 for an empty string. A character stored as two
// units yields only the first of them.
double FirstUnit(const qel_base::UCS2String& s)
{
    return s.empty() ? 0.0 : static_cast<double>(s[0]);
}

bool FileExists(Parser& parser, const qel_base::UCS2String& name)
{
    qel_base::UCS2String found;
    // The test really opens the file, so one that is found but cannot be opened counts as missing.
    // The last argument keeps Locate_File from reporting either case, and the stream is closed
    // again on return.
    const std::unique_ptr<qel_base::IStream> stream(
        Parser::Locate_File(&parser, parser.GetSceneData(), name, kUserDataFileType, found, false));
    return stream != nullptr;
}

// The file's modification time in days since 2000, minus infinity when it
// has none.
double FileTimeInDays(Parser& parser, const qel_base::UCS2String& name)
{
    const boost::posix_time::ptime t =
        Parser::Get_File_Time(&parser, parser.GetSceneData(), name, kUserDataFileType, false);
    // Get_File_Time returns not_a_date_time for a file it cannot find, which must not reach the
    // subtraction below. Minus infinity makes such a file compare older than one with a real time.
    if (t.is_special())
        return -std::numeric_limits<double>::infinity();
    const boost::posix_time::ptime epoch(boost::gregorian::date(2000, 1, 1));
    // Negative for files older than 2000; noon on 2 January 2000 gives 1.5.
    return static_cast<double>((t - epoch).total_microseconds()) * kDaysPerMicrosecond;
}

double ParseStrcmp(Parser& parser)
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    // Parse_String hands over an allocated buffer; holding it in a unique_ptr frees it even if
    // parsing the second string throws.
    const std::unique_ptr<qel_base::UCS2[]> a(parser.Parse_String(false, true));
    parser.Parse_Comma();
    const std::unique_ptr<qel_base::UCS2[]> b(parser.Parse_String(false, true));
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    return Parser::UCS2_strcmp(a.get(), b.get());
}

double ParseRand(Parser& parser)
{
    // The argument is read first: it may itself create the stream, as in
    // rand(seed(5)).
    const double stream = parser.Parse_Float_Param();
    // The stream count is taken only now, after the argument has run. For rand(seed(5)) as the
    // first use, the count is already 1 and index 0 is accepted; taken earlier, the range would
    // have been 0 to -1.
    const int index =
        parser.Float_To_Int(stream, 0, parser.Random_Stream_Count() - 1, "Illegal random number generator.");
    return parser.stream_rand(index);
}

// dimensions(array), or dimension_size(array, k) (sizeOf): the size of the
// array's k-th dimension.
double ParseArrayDimension(Parser& parser, bool sizeOf)
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    parser.Get_Token();
    const Parser::TokenState& token = parser.CurrentToken();
    if (token.Token_Id != ARRAY_ID_TOKEN || token.Data == nullptr)
        parser.Parse_Error(ARRAY_ID_TOKEN);
    const auto* a = static_cast<const Parser::QEL_ARRAY*>(token.Data);
    double value = a->Dims;
    if (sizeOf)
    {
        const int dims = a->Dims;
        int size = 0;
        parser.Parse_Comma();
        // Dimensions count from 1 here; any other number has size 0.
        const double k = std::trunc(parser.Parse_Float());
        // The range is checked on the double, so NaN or a huge number never reaches the cast to
        // int. An argument of 2.9 was truncated to 2 and picks Sizes[1]; 0.5 became 0 and leaves
        // the size at 0.
        if (k >= 1.0 && k <= static_cast<double>(dims))
            size = a->Sizes[static_cast<int>(k) - 1];
        value = size;
    }
    RequireToken(parser, RIGHT_PAREN_TOKEN);
    return value;
}

// The values of the constant keywords.
static constexpr TokenValue<double> kConstants[] = {
    {PI_TOKEN, 3.141592653589793},
    {ON_TOKEN, 1.0},
    {TRUE_TOKEN, 1.0},
    {YES_TOKEN, 1.0},
    {OFF_TOKEN, 0.0},
    {FALSE_TOKEN, 0.0},
    {NO_TOKEN, 0.0},
};

// The functions of one float argument in parentheses.
using Unary = double (*)(double);
// Each lambda captures nothing, so it converts to a plain function pointer, and it selects the
// double overload of the library function. Angles are in radians. No domain is checked here, so
// acosh of 0.5 gives NaN; a function that must report errors needs the parser and belongs
// elsewhere.
static constexpr TokenValue<Unary> kUnaryFunctions[] = {
    {ABS_TOKEN, [](double x) { return std::fabs(x); }},
    {ATAN_TOKEN, [](double x) { return std::atan(x); }},
    {CEIL_TOKEN, [](double x) { return std::ceil(x); }},
    {COS_TOKEN, [](double x) { return std::cos(x); }},
    {DEGREES_TOKEN, [](double x) { return x * 57.29577951308232; }},
    {EXP_TOKEN, [](double x) { return std::exp(x); }},
    {FLOOR_TOKEN, [](double x) { return std::floor(x); }},
    {RADIANS_TOKEN, [](double x) { return x * 0.017453292519943295; }},
    {SIN_TOKEN, [](double x) { return std::sin(x); }},
    {TAN_TOKEN, [](double x) { return std::tan(x); }},
    {COSH_TOKEN, [](double x) { return std::cosh(x); }},
    {SINH_TOKEN, [](double x) { return std::sinh(x); }},
    {TANH_TOKEN, [](double x) { return std::tanh(x); }},
    {ATANH_TOKEN, [](double x) { return std::atanh(x); }},
    {ACOSH_TOKEN, [](double x) { return std::acosh(x); }},
    {ASINH_TOKEN, [](double x) { return std::asinh(x); }},
};

// The functions of two float arguments in parentheses.
using Binary = double (*)(Parser&, double, double);
// These take the parser so that they can report their own domain errors. Arguments arrive in the
// order written in the scene, so atan2 gets y first.
static constexpr TokenValue<Binary> kBinaryFunctions[] = {
    {ATAN2_TOKEN, Atan2},
    {DIV_TOKEN, Div},
    {MOD_TOKEN, Mod},
    {POW_TOKEN, Pow},
};

// Which of the tables above gives a token its value, and the row: the
// first table and the first row that name it, as a search in that order
// finds them.
struct FloatRow
{
    // Zero must stay the "not found" value: it is what default initialisation gives, and it sends
    // Parse_Float_Function on to its switch over the token.
    unsigned char table = 0; // 0 none, 1 kConstants, 2 kUnaryFunctions, 3 kBinaryFunctions
    // Meaningful only when table is not 0. One byte limits each table to 256 rows.
    unsigned char row = 0;
};

// An index by token id, filled at compile time, that replaces a search through the three tables
// with one array access.
struct FloatRowTable
{
    FloatRow at[LAST_TOKEN] = {};

    template <typename T, std::size_t N>
    constexpr void Enter(const TokenValue<T> (&table)[N], unsigned char which)
    {
        // Runs from the last row to the first, so that if a token appears twice the earlier row is
        // written last and wins. The decrement inside the condition lets the unsigned index reach
        // 0 without wrapping: N = 4 visits 3, 2, 1, 0.
        for (std::size_t i = N; i-- > 0;)
            if (table[i].tokenId >= 0 && table[i].tokenId < LAST_TOKEN)
                at[table[i].tokenId] = FloatRow{which, static_cast<unsigned char>(i)};
    }
    constexpr FloatRowTable()
    {
        // Entered in reverse order of priority: a later call overwrites an earlier one, so
        // kConstants wins over the other two. The numbers must match the cases in
        // Parse_Float_Function.
        Enter(kBinaryFunctions, 3);
        Enter(kUnaryFunctions, 2);
        Enter(kConstants, 1);
    }
};
constexpr FloatRowTable kFloatRows;

} // namespace

void Parser::Init_Random_Generators()
{
    // Indices that seed handed out earlier are invalid after this, and the next stream gets index
    // 0 again.
    Random_Streams.clear();
    Random_Streams.shrink_to_fit();
}

void Parser::Destroy_Random_Generators()
{
    // Swapping with an empty temporary releases the storage at once, where shrink_to_fit is only a
    // request.
    std::vector<std::uint32_t>().swap(Random_Streams);
}

int Parser::stream_seed(int state)
{
    if (Random_Streams.size() >= kMaxRandomStreams)
        Error("Too many random number generators.");
    // A negative seed wraps modulo 2^32, so -1 is stored as 4294967295. The value returned is the
    // position of the new stream, which is what the scene later passes to rand.
    Random_Streams.push_back(static_cast<std::uint32_t>(state));
    return static_cast<int>(Random_Streams.size() - 1);
}

double Parser::stream_rand(int index)
{
    // Checked here as well as in ParseRand, since this method can be called directly with an
    // index.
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

    // Taken from the hold and not from Token, which by now describes the closing parenthesis. The
    // type is tested again on the object that is actually used.
    ObjectBase* const object = held.Object();
    if ((object->Type & OBJ_PATCH) != 0)
        Error("Solid object identifier expected.");
    return Truth(Inside_Object(point, object, static_cast<SceneThreadData*>(GetDataPtr())));
}

std::vector<double> Parser::Parse_Float_List()
{
    std::vector<double> values;
    RequireToken(*this, LEFT_PAREN_TOKEN);
    for (;;)
    {
        // A value is read before a closing parenthesis is looked for, so the list always has at
        // least one element; Extreme and Bitwise rely on this when they read values[0].
        values.push_back(Parse_Float());
        Get_Token();
        if (Token.Token_Id == RIGHT_PAREN_TOKEN)
            return values;
        if (Token.Token_Id != COMMA_TOKEN)
            Parse_Error(RIGHT_PAREN_TOKEN);
    }
}

qel_base::UCS2String Parser::Parse_String_Param()
{
    RequireToken(*this, LEFT_PAREN_TOKEN);
    const std::unique_ptr<qel_base::UCS2[]> s(Parse_String(false, true));
    // Copies the text, so the result outlives the parsed buffer, which the unique_ptr frees on
    // return or when the closing parenthesis is missing.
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

// Expects the function's own token to have been read already and its arguments not yet. Constants,
// clock values and literals consume nothing more; the others read their own parentheses and
// arguments.
double Parser::Parse_Float_Function(int Function_Id)
{
    // An id outside the table gets an empty row, so it is never used as an index and ends in the
    // switch's default error unless a case names it.
    const FloatRow row =
        Function_Id >= 0 && Function_Id < LAST_TOKEN ? kFloatRows.at[Function_Id] : FloatRow{};
    switch (row.table)
    {
    case 1:
        return kConstants[row.row].value;
    case 2:
        return kUnaryFunctions[row.row].value(Parse_Float_Param());
    case 3:
    {
        double a = 0.0;
        double b = 0.0;
        Parse_Float_Param2(&a, &b);
        return kBinaryFunctions[row.row].value(*this, a, b);
    }
    default:
        break;
    }

    switch (Function_Id)
    {
    case FLOAT_TOKEN:
        return Token.Token_Float;
    case FLOAT_ID_TOKEN:
        return FloatIdentifierValue(*this);
    case CLOCK_ON_TOKEN:
        return Truth(clockGiven);
    case CLOCK_TOKEN:
        return clock;
    case INSIDE_TOKEN:
        return Parse_Inside();
    case INT_TOKEN:
        return Float_To_Int(Parse_Float_Param(), "Argument of int is out of integer range.");
    case LN_TOKEN:
    case LOG_TOKEN:
        return ParseLogarithm(*this, Function_Id == LN_TOKEN);
    case MAX_TOKEN:
    case MIN_TOKEN:
        return Extreme(Parse_Float_List(), Function_Id == MAX_TOKEN);
    case NOW_TOKEN:
        return DaysSince2000();
    case SELECT_TOKEN:
        return ParseSelect(*this);
    case SQRT_TOKEN:
        return ParseSqrt(*this);
    case VDOT_TOKEN:
        return ParseVdot(*this);
    case VLENGTH_TOKEN:
        return ParseVlength(*this);
    case VERSION_TOKEN:
        return sceneData->languageVersion / 100.0;
    case PATCH_TOKEN:
        return ParsePatchVersion(*this);
    case ACOS_TOKEN:
    case ASIN_TOKEN:
        return ParseAcosAsin(*this, Function_Id == ACOS_TOKEN);
    case ASC_TOKEN:
        return FirstUnit(Parse_String_Param());
    case STRLEN_TOKEN:
        // Counts 16-bit units, not UTF-8 bytes.
        return static_cast<double>(Parse_String_Param().size());
    case VAL_TOKEN:
        // atof stops at the first character that does not fit a number and raises no error:
        // "12abc" gives 12 and "abc" gives 0.
        return std::atof(Parse_C_String_Param().c_str());
    case FILE_EXISTS_TOKEN:
        return Truth(FileExists(*this, Parse_String_Param()));
    case FILE_TIME_TOKEN:
        return FileTimeInDays(*this, Parse_String_Param());
    case STRCMP_TOKEN:
        return ParseStrcmp(*this);
    case SEED_TOKEN:
        // The scene receives the stream's index as a float, not the seed.
        return stream_seed(Float_To_Int(Parse_Float_Param(), "Seed is out of integer range."));
    case RAND_TOKEN:
        return ParseRand(*this);
    case DIMENSIONS_TOKEN:
    case DIMENSION_SIZE_TOKEN:
        return ParseArrayDimension(*this, Function_Id == DIMENSION_SIZE_TOKEN);
    case DEFINED_TOKEN:
        return Truth(Parse_Ifdef_Param());
    case SUM_TOKEN:
    case PROD_TOKEN:
        // Relies on Error not returning; otherwise control would run on into the bitwise cases.
        Error("'%s' is only allowed in a function body.", Get_Token_String(Function_Id));
    case BITWISE_AND_TOKEN:
    case BITWISE_XOR_TOKEN:
    case BITWISE_OR_TOKEN:
        return Bitwise(*this, Parse_Float_List(), Function_Id);
    default:
        Error("Float function expected but '%s' found instead.", Get_Token_String(Function_Id));
    }
}

} // namespace qel
