// The expression evaluator: values of one to five components computed
// directly from the token stream, the precedence chain of operators with its
// promotion rules, the factor level, and the entry points through which the
// other parsers ask for floats and vectors.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"

namespace qel
{

namespace
{

// Tolerance of comparisons, of truth values and of the conditional.
constexpr double kExpressEpsilon = 1e-10;

// Below this language version (x100) the float and vector entry points read
// a single factor instead of a sum.
constexpr int kAdditiveEntryVersion = 150;

// Sets a flag for the length of a scope and puts the old value back, also
// when a parse error unwinds through it.
template <typename T> class FlagScope
{
public:
    // The member saved copies the flag in the initialiser list, before the body overwrites it, so
    // the order matters: the destructor would otherwise put the new value back.
    FlagScope(T& flag, T value) : flag(flag), saved(flag) { flag = value; }
    ~FlagScope() { flag = saved; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

    // Parse_Num_Factor uses this to pass the caller's setting on to NegatedFactor after it has
    // raised the flag for itself.
    T Saved() const { return saved; }

private:
    // A reference, so the flag must outlive the scope object.
    T& flag;
    T saved;
};

void ClearExpress(EXPRESS e)
{
    for (int i = 0; i < 5; ++i)
        e[i] = 0.0;
}

void CopyExpress(EXPRESS to, const EXPRESS from)
{
    for (int i = 0; i < 5; ++i)
        to[i] = from[i];
}

// A value of 1e-11 counts as false and -1 as true. NaN counts as false, because its comparison
// with the tolerance fails.
bool IsTrue(double c)
{
    return std::fabs(c) > kExpressEpsilon;
}

// The difference of the first two 16-bit units that differ, 0 when equal.
int CompareUCS2(const qel_base::UCS2* a, const qel_base::UCS2* b)
{
    // Testing only a for the terminator is enough: if b ends first, its 0 differs from the unit in
    // a and the loop stops there.
    while (*a != 0 && *a == *b)
    {
        ++a;
        ++b;
    }
    // Going through an unsigned 16-bit type puts units from 0x8000 upwards above the smaller ones,
    // and the difference of two such values cannot overflow an int.
    return int(std::uint16_t(*a)) - int(std::uint16_t(*b));
}

// The relational operators.
bool IsRelation(int op)
{
    switch (op)
    {
    case EQUALS_TOKEN:
    case LEFT_ANGLE_TOKEN:
    case RIGHT_ANGLE_TOKEN:
    case REL_GE_TOKEN:
    case REL_LE_TOKEN:
    case REL_NE_TOKEN:
        return true;
    default:
        return false;
    }
}

// Whether the relation op holds between two numbers; equality is within the
// tolerance.
bool NumbersRelate(int op, double a, double b)
{
    // The tolerance widens =, >= and <= but not < and >. For a = 1 and b = 1 + 1e-11 both = and <
    // hold. Two equal infinities differ by NaN, so neither = nor != holds for them, while >= and
    // <= still do through the direct comparison.
    const bool near = std::fabs(a - b) <= kExpressEpsilon;
    switch (op)
    {
    case EQUALS_TOKEN:
        return near;
    case REL_NE_TOKEN:
        return std::fabs(a - b) > kExpressEpsilon;
    case LEFT_ANGLE_TOKEN:
        // Written as a negation, this also holds when either side is NaN, which a plain a < b
        // would not.
        return !(a >= b);
    case RIGHT_ANGLE_TOKEN:
        return a > b;
    case REL_GE_TOKEN:
        return a >= b || near;
    default: // REL_LE_TOKEN
        return a <= b || near;
    }
}

// Whether the relation op holds between two strings whose comparison gave d
// (negative, zero or positive).
bool OrderRelates(int op, int d)
{
    switch (op)
    {
    case EQUALS_TOKEN:
        return d == 0;
    case LEFT_ANGLE_TOKEN:
        return d < 0;
    case RIGHT_ANGLE_TOKEN:
        return d > 0;
    case REL_GE_TOKEN:
        return d >= 0;
    case REL_LE_TOKEN:
        return d <= 0;
    default: // REL_NE_TOKEN
        return d != 0;
    }
}

// The component a member name after '.' selects: x, y and z of a vector
// word, u, v and t, and the colour components (gray is no component: it
// weighs three of them).
constexpr TokenValue<int> kAxisMembers[] = {{X_TOKEN, 0}, {Y_TOKEN, 1}, {Z_TOKEN, 2}};
// t selects index 3, the fourth component, in step with its unit vector in kUnitFactors.
constexpr TokenValue<int> kWordMembers[] = {{U_TOKEN, 0}, {V_TOKEN, 1}, {T_TOKEN, 3}};
constexpr TokenValue<int> kColourMembers[] = {
    {RED_TOKEN, 0}, {GREEN_TOKEN, 1}, {BLUE_TOKEN, 2}, {FILTER_TOKEN, 3}, {TRANSMIT_TOKEN, 4}};

// The component a member of the current word's raw id selects; expected
// names the members in the error for any other.
template <std::size_t N>
int MemberIndex(Parser& parser, const TokenValue<int> (&members)[N], const char* expected)
{
    // The lookup goes by Function_Id, while kWordMembers is matched against Token_Id. The caller
    // has already established the token group, and the raw id picks the member within it.
    const int* index = FindTokenValue(members, parser.CurrentToken().Function_Id);
    if (index == nullptr)
        parser.Expectation_Error(expected);
    // The dereference relies on the error call above not returning.
    return *index;
}

// The unit vectors u, v and t as factors.
struct UnitFactor
{
    // Entries left out of the initialisers below are zero, so only the components up to the 1.0
    // are spelled out.
    double values[4];
    int terms;
};

constexpr TokenValue<UnitFactor> kUnitFactors[] = {
    {U_TOKEN, {{1.0, 0.0}, 2}},
    {V_TOKEN, {{0.0, 1.0}, 2}},
    {T_TOKEN, {{0.0, 0.0, 0.0, 1.0}, 4}},
};

// The count asked for is ignored: u and v come out as two components and t as four. Asking for
// three and getting t therefore ends in the "too many" error of Parse_Components.
void SetUnitFactor(const UnitFactor& unit, EXPRESS Express, int* Terms)
{
    for (int i = 0; i < unit.terms; ++i)
        Express[i] = unit.values[i];
    *Terms = unit.terms;
}

// A float fills every component asked for.
void SetFloatFactor(double value, EXPRESS Express, const int* Terms)
{
    // On entry *Terms is the number of components the caller wants, which is how a lone 2 read by
    // Parse_Vector becomes <2, 2, 2>. The count itself stays as it was.
    for (int i = 0; i < *Terms; ++i)
        Express[i] = value;
}

// A vector gives at least three components.
void SetVectorFactor(const double v[3], EXPRESS Express, int* Terms)
{
    Express[0] = v[0];
    Express[1] = v[1];
    Express[2] = v[2];
    // A larger request is kept, so with five asked for the last two components stay as the caller
    // left them. The evaluator therefore starts its arrays as zeros.
    if (*Terms < 3)
        *Terms = 3;
}

// The value of the current token, an identifier of a colour, a UV vector or
// a 4D vector.
const void* IdentifierValue(Parser& parser, const char* noValue)
{
    // The pointer carries no type. Each caller casts it to the type that belongs to the token it
    // was chosen for, so the switch in Parse_Num_Factor and these casts must agree.
    const void* data = parser.CurrentToken().Data;
    if (data == nullptr)
        parser.Error("%s", noValue);
    return data;
}

void ColourIdFactor(Parser& parser, EXPRESS Express, int* Terms)
{
    const RGBFTColour& c =
        *static_cast<const RGBFTColour*>(IdentifierValue(parser, "Colour identifier has no value."));
    for (int i = 0; i < 5; ++i)
        Express[i] = double(c[std::size_t(i)]);
    *Terms = 5;
}

// Sets the count to two even when one was asked for, so that Parse_Float can tell that a vector
// stood where a float was expected.
void UvIdFactor(Parser& parser, EXPRESS Express, int* Terms)
{
    const Vector2d& uv =
        *static_cast<const Vector2d*>(IdentifierValue(parser, "UV vector identifier has no value."));
    Express[0] = uv[0];
    Express[1] = uv[1];
    *Terms = 2;
}

void Vector4dIdFactor(Parser& parser, EXPRESS Express, int* Terms)
{
    const double* v4 =
        static_cast<const double*>(IdentifierValue(parser, "4D vector identifier has no value."));
    for (int i = 0; i < 4; ++i)
        Express[i] = v4[i];
    *Terms = 4;
}

// A colour form: the keyword is read again by the colour reader.
void ColourFactor(Parser& parser, EXPRESS Express, int* Terms)
{
    parser.Unget_Token();
    parser.Parse_Colour_Factor(Express, Terms);
}

// '(' expression ')'.
void ParenthesisedFactor(Parser& parser, EXPRESS Express, int* Terms)
{
    // This restarts the whole precedence chain, so comparisons, logic and the conditional are
    // available inside parentheses even where the surrounding entry point reads only a sum or a
    // factor.
    parser.Parse_Express(Express, Terms);
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != RIGHT_PAREN_TOKEN)
        parser.Parse_Error(RIGHT_PAREN_TOKEN);
}

// '-' or '!' and its operand, one factor read with the caller's directives
// flag outerDirectives.
void NegatedFactor(Parser& parser, EXPRESS Express, int* Terms, short outerDirectives)
{
    // Must be read before the operand, which replaces the current token.
    const bool negate = parser.CurrentToken().Token_Id == DASH_TOKEN;
    parser.Ok_To_Declare = outerDirectives;
    // The operand is one factor with its member access: -v.x negates v.x, and -2*3 is (-2)*3. A
    // further '-' or '!' is taken by the same recursion, so - -2 gives 2.
    parser.Parse_Num_Factor(Express, Terms);
    // The nested factor puts the flag back to outerDirectives when it returns. It is raised again
    // for the tokens that the enclosing factor still reads.
    parser.Ok_To_Declare = 1;
    for (int i = 0; i < *Terms; ++i)
    {
        if (negate)
            Express[i] = -Express[i];
        else
            Express[i] = IsTrue(Express[i]) ? 0.0 : 1.0;
    }
}

} // namespace

// Looks only at the current token. Callers fetch a token, ask, and unget it, so that the parse
// that follows sees it again.
bool Parser::Starts_Numeric_Expression() const
{
    switch (Token.Token_Id)
    {
    case COLOUR_KEY_TOKEN:
    case COLOUR_TOKEN:
    case COLOUR_ID_TOKEN:
    case PLUS_TOKEN:
        return true;
    default:
        return StartsNumericValue(Token.Token_Id);
    }
}

void Parser::Parse_Express(EXPRESS Express, int* Terms)
{
    // Every nested parenthesis and every conditional branch recurses through here, so the guard
    // bounds the use of the stack.
    Depth_Guard depth(*this, Express_Depth, kMaxExpressDepth, "Expression nested too deeply.");
    EXPRESS condition = {0.0, 0.0, 0.0, 0.0, 0.0};
    // Starts at one rather than at *Terms, so a plain number stays a float and can serve as a
    // condition even when the caller wants a vector. The wider count is applied only once no '?'
    // follows.
    int conditionTerms = 1;
    Parse_Logical(condition, &conditionTerms);

    Get_Token();
    if (Token.Token_Id == QUESTION_TOKEN)
    {
        if (conditionTerms != 1)
            Error("Conditional must evaluate to a float.");
        // Both branches are evaluated, so that the side effects of both
        // happen; the condition then picks one.
        EXPRESS whenTrue = {0.0, 0.0, 0.0, 0.0, 0.0};
        EXPRESS whenFalse = {0.0, 0.0, 0.0, 0.0, 0.0};
        // Each branch gets the caller's count and may return a different one. The count of the
        // chosen branch is the one reported, so the result's size can depend on the condition.
        int trueTerms = *Terms;
        int falseTerms = *Terms;
        Parse_Express(whenTrue, &trueTerms);
        Get_Token();
        if (Token.Token_Id != COLON_TOKEN)
            Parse_Error(COLON_TOKEN);
        // The recursion takes in any further conditional, so a ? b : c ? d : e reads as a ? b : (c
        // ? d : e).
        Parse_Express(whenFalse, &falseTerms);
        if (IsTrue(condition[0]))
        {
            CopyExpress(Express, whenTrue);
            *Terms = trueTerms;
        }
        else
        {
            CopyExpress(Express, whenFalse);
            *Terms = falseTerms;
        }
        return;
    }

    Unget_Token();
    // The count is only ever raised to the request. A wider result is passed on with its own
    // count, and rejecting it is left to the caller.
    if (conditionTerms < *Terms)
        Promote_Express(condition, &conditionTerms, *Terms);
    CopyExpress(Express, condition);
    *Terms = conditionTerms;
}

// Shared step of the binary operators: reads the right operand at the given level and widens both
// sides to the larger count, which it returns. For 2 + <1, 2, 3> with one component asked for, the
// left side becomes {2, 2, 2} and the sum {3, 4, 5}. The array right must come in as zeros.
int Parser::Right_Operand(void (Parser::*level)(EXPRESS, int*), EXPRESS Express, int* Terms, EXPRESS right)
{
    // Asking for as many components as the left side has lets a number on the right fill them all.
    int rightTerms = *Terms;
    (this->*level)(right, &rightTerms);
    const int m = std::max(*Terms, rightTerms);
    Promote_Express(Express, Terms, m);
    Promote_Express(right, &rightTerms, m);
    return m;
}

// '|' and '&' share one level and group from the left: 1 | 0 & 0 is (1 | 0) & 0, which is 0. The
// right operand is evaluated even when the left one settles the result, since its tokens have to
// be consumed.
void Parser::Parse_Logical(EXPRESS Express, int* Terms)
{
    Parse_Rel_Term(Express, Terms);
    for (;;)
    {
        Get_Token();
        // Kept in a local because reading the right operand overwrites Token. The other operator
        // loops do the same.
        const int op = Token.Token_Id;
        if (op != BAR_TOKEN && op != AMPERSAND_TOKEN)
        {
            // The token belongs to an outer level or to the caller, so it goes back before
            // returning.
            Unget_Token();
            return;
        }
        EXPRESS right = {0.0, 0.0, 0.0, 0.0, 0.0};
        const int m = Right_Operand(&Parser::Parse_Rel_Term, Express, Terms, right);
        for (int i = 0; i < m; ++i)
        {
            if (op == BAR_TOKEN)
                Express[i] = (IsTrue(Express[i]) || IsTrue(right[i])) ? 1.0 : 0.0;
            else
                Express[i] = (IsTrue(Express[i]) && IsTrue(right[i])) ? 1.0 : 0.0;
        }
    }
}

void Parser::Parse_Rel_Term(EXPRESS Express, int* Terms)
{
    qel_base::UCS2* left = nullptr;
    {
        // A macro that stands first may yield the string.
        FlagScope<short> directives(Ok_To_Declare, short(1));
        // Null means that no string stands here, and the term is then read as numbers.
        left = Parse_String_Operand(false);
    }
    if (left != nullptr)
    {
        // Frees the string when the scope is left, also when a parse error in the comparison
        // unwinds through it.
        struct Owner
        {
            qel_base::UCS2* s;
            ~Owner() { delete[] s; }
        } owner{left};
        Parse_Rel_String_Term(left, Express, *Terms);
        // A string comparison is a complete term: no second relation is looked for after it.
        return;
    }

    Parse_Rel_Factor(Express, Terms);
    // Relations chain from the left on their 0 or 1 results: 3 > 2 > 1 becomes 1 > 1, which is 0.
    for (;;)
    {
        Get_Token();
        const int op = Token.Token_Id;
        if (!IsRelation(op))
        {
            Unget_Token();
            return;
        }
        EXPRESS right = {0.0, 0.0, 0.0, 0.0, 0.0};
        const int m = Right_Operand(&Parser::Parse_Rel_Factor, Express, Terms, right);
        for (int i = 0; i < m; ++i)
            Express[i] = NumbersRelate(op, Express[i], right[i]) ? 1.0 : 0.0;
    }
}

// The left string stays owned by the caller; the right one is read and freed here. The 0 or 1
// fills all the components asked for, as a float would.
void Parser::Parse_Rel_String_Term(const qel_base::UCS2* lhs, EXPRESS Express, int Terms)
{
    Get_Token();
    const int op = Token.Token_Id;
    // A string has no numeric value of its own, so it is an error for anything but a relation to
    // follow it.
    if (!IsRelation(op))
        Expectation_Error("string comparison operator");

    qel_base::UCS2* rhs = Parse_String_Operand(true);
    // The strings are compared by code unit, so case matters. The difference is taken before rhs
    // is freed, and only its sign is used afterwards.
    const int d = (lhs != nullptr && rhs != nullptr) ? CompareUCS2(lhs, rhs) : 0;
    delete[] rhs;

    const bool r = OrderRelates(op, d);
    for (int i = 0; i < Terms && i < 5; ++i)
        Express[i] = r ? 1.0 : 0.0;
}

// The sum level, grouping from the left: 1 - 2 - 3 is -4. It stops at '<' and '>', which lets a
// vector literal use '>' as its closing bracket.
void Parser::Parse_Rel_Factor(EXPRESS Express, int* Terms)
{
    Parse_Num_Term(Express, Terms);
    for (;;)
    {
        Get_Token();
        const int op = Token.Token_Id;
        if (op != PLUS_TOKEN && op != DASH_TOKEN)
        {
            Unget_Token();
            return;
        }
        EXPRESS right = {0.0, 0.0, 0.0, 0.0, 0.0};
        const int m = Right_Operand(&Parser::Parse_Num_Term, Express, Terms, right);
        for (int i = 0; i < m; ++i)
        {
            if (op == PLUS_TOKEN)
                Express[i] += right[i];
            else
                Express[i] -= right[i];
        }
    }
}

// The product level, also grouping from the left: 8 / 4 * 2 is 4. Its operands are single factors,
// so signs bind more tightly than '*' and '/'.
void Parser::Parse_Num_Term(EXPRESS Express, int* Terms)
{
    Parse_Num_Factor(Express, Terms);
    for (;;)
    {
        Get_Token();
        const int op = Token.Token_Id;
        if (op != STAR_TOKEN && op != SLASH_TOKEN)
        {
            Unget_Token();
            return;
        }
        EXPRESS right = {0.0, 0.0, 0.0, 0.0, 0.0};
        const int m = Right_Operand(&Parser::Parse_Num_Factor, Express, Terms, right);
        if (op == STAR_TOKEN)
        {
            for (int i = 0; i < m; ++i)
                Express[i] *= right[i];
            continue;
        }
        bool divideByZero = false;
        for (int i = 0; i < m; ++i)
        {
            // Only an exact zero or a NaN is caught; a tiny divisor such as 1e-12 divides as
            // usual. <4, 6, 8> / <2, 0, 4> gives <2, HUGE_VAL, 2>, and the replacement is positive
            // whatever the sign of the dividend.
            if (right[i] == 0.0 || std::isnan(right[i]))
            {
                Express[i] = HUGE_VAL;
                divideByZero = true;
            }
            else
                Express[i] /= right[i];
        }
        // One warning for the division, however many components it hit.
        if (divideByZero)
            Warning(0, "Divide by zero.");
    }
}

// Called with the '<' already consumed. Each component goes through Parse_Float, which stays below
// the relational level; a full expression would take the closing '>' for "greater than". A
// comparison inside a literal thus needs parentheses.
void Parser::Parse_Vector_Literal(EXPRESS Express, int* Terms)
{
    ClearExpress(Express);
    Express[0] = Parse_Float();
    Parse_Comma();
    Express[1] = Parse_Float();
    Parse_Comma();
    // Two components are required and up to three more are optional. After the fifth the loop
    // ends, so a sixth fails the test for '>'.
    int count = 2;
    while (count < 5)
    {
        Get_Token();
        // The answer is saved before the token is put back, because the test depends on the
        // current token.
        const bool more = Starts_Numeric_Expression();
        Unget_Token();
        if (!more)
            break;
        Express[count++] = Parse_Float();
        Parse_Comma();
    }
    Get_Token();
    if (Token.Token_Id != RIGHT_ANGLE_TOKEN)
        Parse_Error(RIGHT_ANGLE_TOKEN);
    *Terms = count;
}

// Runs after every factor and takes at most one '.' with its member, leaving a one-component
// result in Express[0]. Without a '.' the value and its count stay untouched.
void Parser::Parse_Member_Operator(EXPRESS Express, int* Terms)
{
    Get_Token();
    if (Token.Token_Id != PERIOD_TOKEN)
    {
        Unget_Token();
        return;
    }

    Get_Token();
    int index = 0;
    if (const int* word = FindTokenValue(kWordMembers, Token.Token_Id))
        index = *word;
    else if (Token.Token_Id == VECTOR_FUNCT_TOKEN)
        index = MemberIndex(*this, kAxisMembers, "x, y, or z");
    else if (Token.Token_Id == COLOUR_KEY_TOKEN && Token.Function_Id == GRAY_TOKEN)
    {
        // The weighted sum is complete before Express[0] is overwritten, so the red input is still
        // intact when it is read.
        Express[0] = qel_base::kGreyRedWeight * Express[0] + qel_base::kGreyGreenWeight * Express[1] +
                     qel_base::kGreyBlueWeight * Express[2];
        *Terms = 1;
        return;
    }
    else if (Token.Token_Id == COLOUR_KEY_TOKEN)
        index = MemberIndex(*this, kColourMembers, "red, green, blue, filter, or transmit");
    else
        Expectation_Error("x, y, z or color component");

    // The index counts from 0, so z, with index 2, is refused for a two-component UV vector.
    if (index >= *Terms)
        Error("Bad operands for period operator.");
    Express[0] = Express[index];
    *Terms = 1;
}

// Reads one operand. *Terms is the count wanted on entry and the count produced on return, and the
// two may differ. The operator loops above even this out through Right_Operand.
void Parser::Parse_Num_Factor(EXPRESS Express, int* Terms)
{
    // Needed here as well as in Parse_Express: a run of '-' or '!' and nested vector literals
    // recurse through this method without passing through that one. Both guards use the same
    // counter.
    Depth_Guard depth(*this, Express_Depth, kMaxExpressDepth, "Expression nested too deeply.");
    // Macros invoked inside an expression run.
    FlagScope<short> directives(Ok_To_Declare, short(1));
    const short outerDirectives = directives.Saved();

    Get_Token();
    // A '+' is no operator of its own: the token after it is the factor.
    while (Token.Token_Id == PLUS_TOKEN)
        Get_Token();

    double v[3];
    // Matched by Token_Id before the switch, so the unit vectors need no case there.
    if (const UnitFactor* unit = FindTokenValue(kUnitFactors, Token.Token_Id))
        SetUnitFactor(*unit, Express, Terms);
    else
        switch (Token.Token_Id)
        {
        case FLOAT_FUNCT_TOKEN:
            SetFloatFactor(Parse_Float_Function(Token.Function_Id), Express, Terms);
            break;
        case VECTOR_FUNCT_TOKEN:
            Parse_Vector_Function(Token.Function_Id, v);
            SetVectorFactor(v, Express, Terms);
            break;
        case COLOUR_KEY_TOKEN:
        case COLOUR_TOKEN:
            ColourFactor(*this, Express, Terms);
            break;
        case COLOUR_ID_TOKEN:
            ColourIdFactor(*this, Express, Terms);
            break;
        case UV_ID_TOKEN:
            UvIdFactor(*this, Express, Terms);
            break;
        case VECTOR_4D_ID_TOKEN:
            Vector4dIdFactor(*this, Express, Terms);
            break;
        case FUNCT_ID_TOKEN:
        case VECTFUNCT_ID_TOKEN:
        case SPLINE_ID_TOKEN:
            Parse_Call_Factor(Express, Terms);
            break;
        case LEFT_PAREN_TOKEN:
            ParenthesisedFactor(*this, Express, Terms);
            break;
        case LEFT_ANGLE_TOKEN:
            Parse_Vector_Literal(Express, Terms);
            break;
        case DASH_TOKEN:
        case EXCLAMATION_TOKEN:
            NegatedFactor(*this, Express, Terms, outerDirectives);
            break;
        default:
            Expectation_Error("numeric expression");
        }

    // Stands after the switch so that any factor can take a member, for example (a + b).y.
    Parse_Member_Operator(Express, Terms);
}

// A single float is repeated and anything longer is padded with zeros: {2} widened to three gives
// {2, 2, 2}, {1, 2} widened to four gives {1, 2, 0, 0}. The count is never reduced. New_Terms may
// be at most 5, the size of the array.
void Parser::Promote_Express(EXPRESS Express, int* Old_Terms, int New_Terms)
{
    if (*Old_Terms >= New_Terms)
        return;
    if (*Old_Terms == 1)
    {
        for (int i = 1; i < New_Terms; ++i)
            Express[i] = Express[0];
    }
    else
    {
        for (int i = *Old_Terms; i < New_Terms; ++i)
            Express[i] = 0.0;
    }
    *Old_Terms = New_Terms;
}

// For 1 + 2, language versions below 1.5 take only the 1 here and leave + 2 in the stream for the
// caller; later ones return 3. Neither form reads comparisons or '?' outside parentheses.
void Parser::Parse_Entry_Term(EXPRESS Express, int* Terms)
{
    if (sceneData->languageVersion < kAdditiveEntryVersion)
        Parse_Num_Factor(Express, Terms);
    else
        Parse_Rel_Factor(Express, Terms);
}

// Common core of the fixed-size entry points: count is both the number of components requested and
// the most that is accepted.
void Parser::Parse_Components(double* values, int count, const char* tooMany)
{
    FlagScope<bool> call(Allow_Identifier_In_Call, false);
    EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
    int Terms = count;
    Parse_Entry_Term(Express, &Terms);
    // The check comes before the copy, so values is not written when the result is too wide.
    if (Terms > count)
        Error("%s", tooMany);
    for (int i = 0; i < count; ++i)
        values[i] = Express[i];
}

double Parser::Parse_Float()
{
    double value = 0.0;
    Parse_Components(&value, 1, "Float expected but vector or color expression found.");
    return value;
}

// Reads a full expression between the parentheses, so comparisons and the conditional work here,
// whereas Parse_Float_Param2 reads its values with Parse_Float and needs extra parentheses for
// them.
double Parser::Parse_Float_Param()
{
    FlagScope<bool> call(Allow_Identifier_In_Call, false);
    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);
    EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
    // With one component asked for, a count other than 1 afterwards shows that a vector or colour
    // was read.
    int Terms = 1;
    Parse_Express(Express, &Terms);
    if (Terms != 1)
        Error("Float expected but vector or color expression found.");
    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
        Parse_Error(RIGHT_PAREN_TOKEN);
    return Express[0];
}

void Parser::Parse_Float_Param2(double* Val1, double* Val2)
{
    FlagScope<bool> call(Allow_Identifier_In_Call, false);
    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);
    *Val1 = Parse_Float();
    Parse_Comma();
    *Val2 = Parse_Float();
    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
        Parse_Error(RIGHT_PAREN_TOKEN);
}

void Parser::Parse_Vector(double Vector[3])
{
    Parse_Components(Vector, 3, "Vector expected but color expression found.");
}

// A literal with three components is accepted and leaves the fourth at 0: <1, 2, 3> gives {1, 2,
// 3, 0}. A single number fills all four.
void Parser::Parse_Vector4D(double Vector[4])
{
    Parse_Components(Vector, 4, "Vector expected but color expression found.");
}

void Parser::Parse_UV_Vect(double UV_Vect[2])
{
    Parse_Components(UV_Vect, 2, "UV_Vector expected but vector or color expression found.");
}

void Parser::Parse_Scale_Vector(double Vector[3])
{
    Parse_Vector(Vector);
    static const char* const kAxes[3] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i)
    {
        // Only an exact zero or a NaN is replaced, each axis with its own warning: <2, 0, 3>
        // becomes <2, 1, 3> with a warning for Y. Negative and tiny factors pass unchanged.
        if (Vector[i] == 0.0 || std::isnan(Vector[i]))
        {
            Vector[i] = 1.0;
            Warning(0, "Illegal Value: Scale %s by 0.0. Changed to 1.0.", kAxes[i]);
        }
    }
}

void Parser::Parse_Vector_Param2(double Val1[3], double Val2[3])
{
    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);
    Parse_Vector(Val1);
    Parse_Comma();
    Parse_Vector(Val2);
    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
        Parse_Error(RIGHT_PAREN_TOKEN);
}

// For callers that accept any size: the return value is the number of components found, such as 1
// for a float, 3 for a three-component vector or 5 for a colour identifier. had_identifier may be
// null.
int Parser::Parse_Unknown_Vector(EXPRESS Express, bool allow_identifier, bool* had_identifier)
{
    FlagScope<bool> call(Allow_Identifier_In_Call, allow_identifier);
    // This is parser state that may remain from an earlier call, so it is cleared before the parse
    // and read straight after it.
    Identifier_In_Call_Seen = false;
    ClearExpress(Express);
    // Asking for one component keeps a float at a count of 1, so the caller can tell it from a
    // vector.
    int Terms = 1;
    Parse_Entry_Term(Express, &Terms);
    if (had_identifier != nullptr)
        *had_identifier = Identifier_In_Call_Seen;
    return Terms;
}

// The default is returned with the stream unchanged when no expression starts here. Once one has
// started, it must be a valid float, or Parse_Float reports an error.
double Parser::Allow_Float(double defval)
{
    Get_Token();
    const bool present = Starts_Numeric_Expression();
    Unget_Token();
    return present ? Parse_Float() : defval;
}

// Returns 1 when a vector was read. On 0 Vect is left untouched, so the caller can put its default
// there beforehand.
int Parser::Allow_Vector(double Vect[3])
{
    Get_Token();
    const bool present = Starts_Numeric_Expression();
    Unget_Token();
    if (!present)
        return 0;
    Parse_Vector(Vect);
    return 1;
}

// Accepts a number literal only, without evaluating an expression. Any '+' signs come first and
// then at most one '-': + -3 gives -3, while - +3 is an error.
double Parser::Parse_Signed_Float()
{
    double sign = 1.0;
    Get_Token();
    while (Token.Token_Id == PLUS_TOKEN)
        Get_Token();
    if (Token.Token_Id == DASH_TOKEN)
    {
        sign = -1.0;
        Get_Token();
    }
    // Tests the raw id, so float functions and parenthesised expressions are refused here although
    // Parse_Float would take them.
    if (Token.Function_Id != FLOAT_TOKEN)
        Parse_Error(FLOAT_TOKEN);
    return sign * Token.Token_Float;
}

} // namespace qel
