// The syntax of user functions: a table-driven operator-precedence parser
// that reads a function body into an expression tree, a constant-folding
// pass over the tree, the function declarations and anonymous bodies that
// hand the tree to the compiler, and the handles through which identifiers,
// shapes and patterns hold compiled functions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fncode.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"
#include "base/textstream.h"

namespace qel
{

// The compiler reads the word ids of the scene language.
static_assert(fnword::ABS == ABS_TOKEN && fnword::ATAN == ATAN_TOKEN && fnword::ATAN2 == ATAN2_TOKEN &&
              fnword::CEIL == CEIL_TOKEN && fnword::COS == COS_TOKEN && fnword::DEGREES == DEGREES_TOKEN &&
              fnword::DIV == DIV_TOKEN && fnword::EXP == EXP_TOKEN && fnword::FLOOR == FLOOR_TOKEN &&
              fnword::INT == INT_TOKEN && fnword::LN == LN_TOKEN && fnword::LOG == LOG_TOKEN &&
              fnword::MAX == MAX_TOKEN && fnword::MIN == MIN_TOKEN && fnword::MOD == MOD_TOKEN &&
              fnword::POW == POW_TOKEN && fnword::RADIANS == RADIANS_TOKEN &&
              fnword::SELECT == SELECT_TOKEN && fnword::SIN == SIN_TOKEN && fnword::SQRT == SQRT_TOKEN &&
              fnword::ACOS == ACOS_TOKEN && fnword::ASIN == ASIN_TOKEN && fnword::TAN == TAN_TOKEN &&
              fnword::COSH == COSH_TOKEN && fnword::SINH == SINH_TOKEN && fnword::TANH == TANH_TOKEN &&
              fnword::ATANH == ATANH_TOKEN && fnword::ACOSH == ACOSH_TOKEN && fnword::ASINH == ASINH_TOKEN &&
              fnword::SUM == SUM_TOKEN && fnword::PROD == PROD_TOKEN && fnword::SQR == SQR_TOKEN);
static_assert(fnword::FUNCTION_IDENTIFIER == FUNCT_ID_TOKEN &&
              fnword::VECTOR_FUNCTION_IDENTIFIER == VECTFUNCT_ID_TOKEN);
static_assert(fnword::X == X_TOKEN && fnword::Y == Y_TOKEN && fnword::Z == Z_TOKEN && fnword::U == U_TOKEN &&
              fnword::V == V_TOKEN);
static_assert(fnword::UNDECLARED_IDENTIFIER == IDENTIFIER_TOKEN && fnword::LEFT_PAREN == LEFT_PAREN_TOKEN &&
              fnword::RIGHT_PAREN == RIGHT_PAREN_TOKEN);

namespace
{

// Nested parentheses and call arguments a function body may hold: the
// parser, the optimiser and the compiler recurse once per level.
constexpr int kMaxFunctionNesting = 256;

// The stage of the level that pow(a, b) becomes.
constexpr int kPowerStage = 30;

// The parser as the compiler sees it.
class ParserFunctionHost final : public FunctionCompilerHost
{
public:
    explicit ParserFunctionHost(Parser& parser) : parser(parser) {}

    void Get_Token() override { parser.Get_Token(); }
    void Unget_Token() override { parser.Unget_Token(); }
    void Parse_Comma() override { parser.Parse_Comma(); }
    int TokenId() const override { return parser.CurrentToken().Token_Id; }
    int TokenWordId() const override { return parser.CurrentToken().Function_Id; }
    const char* TokenText() const override
    {
        const char* text = parser.CurrentToken().Token_String;
        return text != nullptr ? text : "";
    }
    [[noreturn]] void Error(const std::string& text) override { parser.Error("%s", text.c_str()); }
    void Warning(unsigned int level, const std::string& text) override
    {
        parser.Warning(level, "%s", text.c_str());
    }
    void PossibleError(const std::string& text) override { parser.PossibleError("%s", text.c_str()); }
    [[noreturn]] void Expectation_Error(const char* text) override { parser.Expectation_Error(text); }
    FunctionVM* GetFunctionVM() override { return parser.GetSceneData()->functionVM; }
    qel_base::UCS2String SourceFileName() const override
    {
        const qel_base::ITextStream* stream = parser.CurrentInputStream();
        return stream != nullptr ? qel_base::UCS2String(stream->name()) : qel_base::UCS2String();
    }
    qel_base::ITextStream::FilePos SourcePosition() const override
    {
        const qel_base::ITextStream* stream = parser.CurrentInputStream();
        if (stream != nullptr)
            return stream->tellg();
        qel_base::ITextStream::FilePos none;
        none.offset = 0;
        none.lineno = 0;
        return none;
    }

private:
    Parser& parser;
};

// A tree under construction, freed (with the references its calls hold)
// when a parse error unwinds.
class ExprTree
{
public:
    ExprTree(Parser& parser, ExprNode* root) : parser(parser), root(root) {}
    ~ExprTree() { parser.FNSyntax_DeleteExpression(root); }
    ExprTree(const ExprTree&) = delete;
    ExprTree& operator=(const ExprTree&) = delete;

    ExprNode* get() const { return root; }
    ExprNode* release()
    {
        ExprNode* r = root;
        root = nullptr;
        return r;
    }
    void reset(ExprNode* node = nullptr)
    {
        parser.FNSyntax_DeleteExpression(root);
        root = node;
    }

private:
    Parser& parser;
    ExprNode* root;
};

// A handle not yet given to its owner.
struct FunctionIDDelete
{
    void operator()(FunctionID* id) const { delete id; }
};
using PendingFunctionID = std::unique_ptr<FunctionID, FunctionIDDelete>;

// The constant node an operand stands for: a constant, or a sub-expression
// that holds a constant alone; null for any other operand.
ExprNode* ConstantOf(ExprNode* operand)
{
    if (operand == nullptr)
        return nullptr;
    if (operand->op == OP_CONSTANT)
        return operand;
    if (operand->op == OP_FIRST && operand->child != nullptr && operand->child->op == OP_CONSTANT &&
        operand->child->next == nullptr)
        return operand->child;
    return nullptr;
}

// Replaces a sub-expression that holds a constant alone with that constant,
// so that the compiler sees the value (a division by a constant zero among
// them). Slot is the link that holds the operand.
void Unwrap(ExprNode*& slot)
{
    ExprNode* sub = slot;
    if (sub == nullptr || sub->op != OP_FIRST || sub->next != nullptr || sub->prev != nullptr)
        return;
    ExprNode* c = ConstantOf(sub);
    if (c == nullptr || c == sub)
        return;
    c->parent = sub->parent;
    sub->child = nullptr;
    slot = c;
    delete sub;
}

// Whether left op right may be computed here. A division by zero is left
// for the compiler, which reports it.
bool Foldable(unsigned int op, double right)
{
    if (op == OP_DIV)
        return right != 0.0;
    return op >= OP_CMP_EQ && op <= OP_POW && op != OP_NEG && op != OP_NOT;
}

// left op right as the compiled code computes it.
double Fold(unsigned int op, double left, double right)
{
    switch (op)
    {
    case OP_CMP_EQ:
        return left == right ? 1.0 : 0.0;
    case OP_CMP_NE:
        return left != right ? 1.0 : 0.0;
    case OP_CMP_LT:
        return left < right ? 1.0 : 0.0;
    case OP_CMP_LE:
        return left <= right ? 1.0 : 0.0;
    case OP_CMP_GT:
        return left > right ? 1.0 : 0.0;
    case OP_CMP_GE:
        return left >= right ? 1.0 : 0.0;
    case OP_ADD:
        return left + right;
    case OP_SUB:
        return left - right;
    case OP_OR:
        return (left != 0.0 || right != 0.0) ? 1.0 : 0.0;
    case OP_MUL:
        return left * right;
    case OP_DIV:
        return left / right;
    case OP_AND:
        return right == 0.0 ? 0.0 : (left != 0.0 ? 1.0 : 0.0);
    case OP_POW:
        return std::pow(left, right);
    default:
        return 0.0;
    }
}

} // namespace

// ---- Handles ----

FunctionID* Parser::Copy_Function(FunctionID* handle)
{
    try
    {
        return Copy_Function(sceneData->functionVM, handle);
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
}

FunctionID* Parser::Copy_Function(FunctionVM* vm, FunctionID* handle)
{
    return Copy_FunctionID(vm, handle);
}

void Parser::Destroy_Function(FunctionID* handle)
{
    Destroy_Function(sceneData->functionVM, handle);
}

void Parser::Destroy_Function(FunctionVM* vm, FunctionID* handle)
{
    Destroy_FunctionID(vm, handle);
}

// ---- Trees ----

Parser::ExprNode* Parser::new_expr_node(int stage, int op)
{
    auto* node = new ExprNode();
    node->stage = stage;
    node->op = static_cast<unsigned int>(op);
    return node;
}

Parser::ExprNode* Parser::FNSyntax_GetTrapExpression(unsigned int trap)
{
    ExprNode* node = new_expr_node(0, OP_TRAP);
    node->trap = trap;
    return node;
}

void Parser::FNSyntax_DeleteExpression(ExprNode* node)
{
    // Siblings in a loop, children by recursion: the depth is that of the
    // nesting, never the length of a list.
    FunctionVM* vm = sceneData ? sceneData->functionVM : nullptr;
    while (node != nullptr)
    {
        ExprNode* next = node->next;
        FNSyntax_DeleteExpression(node->child);
        if (node->op == OP_CALL && (node->token == FUNCT_ID_TOKEN || node->token == VECTFUNCT_ID_TOKEN) &&
            vm != nullptr)
            vm->RemoveFunction(node->fn);
        delete node;
        node = next;
    }
}

void Parser::dump_expr(FILE* f, ExprNode* node)
{
    static const char* const kOperators[] = {"",    " == ", " != ", " < ", " <= ", " > ", " >= ", " + ",
                                             " - ", " | ",  " * ",  " / ", " & ",  " ^ ", " -",   " !"};
    if (node == nullptr)
        return;
    const bool sub = node->op == OP_FIRST;
    std::fputs(sub ? "[" : "(", f);
    for (ExprNode* n = node; n != nullptr; n = n->next)
    {
        if (n->op >= OP_CMP_EQ && n->op <= OP_NOT)
            std::fputs(kOperators[n->op], f);
        else if (n->op == OP_CONSTANT)
            std::fprintf(f, "%f", static_cast<double>(static_cast<float>(n->number)));
        else if (n->op == OP_VARIABLE || n->op == OP_MEMBER)
            std::fputs(n->name.c_str(), f);
        else if (n->op == OP_DOT)
            std::fputs(".", f);
        else if (n->op == OP_CALL)
            std::fprintf(f, "fn%d", static_cast<int>(n->fn));
        std::fflush(f);
        dump_expr(f, n->child);
    }
    std::fputs(sub ? "]" : ")", f);
    std::fflush(f);
}

bool Parser::right_subtree_has_variable_expr(ExprNode* node)
{
    for (; node != nullptr; node = node->next)
    {
        if (node->op == OP_VARIABLE || right_subtree_has_variable_expr(node->child))
            return true;
    }
    return false;
}

bool Parser::left_subtree_has_variable_expr(ExprNode* node)
{
    for (; node != nullptr; node = node->prev)
    {
        if (node->op == OP_VARIABLE || right_subtree_has_variable_expr(node->child))
            return true;
    }
    return false;
}

// ---- The parser ----

const Parser::ExprParserRow* Parser::Expr_Parser_Table(int& rows)
{
    // Stages are precedence levels: 5 '|' binds loosest, then 10 '&', 15
    // the comparisons, 20 '+' '-', 25 '*' '/', 40 the sign, 45 the member
    // dot; 50 is the operand, 55 the closing parenthesis, 60 the member
    // name, 35 the tokens that end an expression.
    static const ExprParserRow expr_parser_table[] = {
        {5, BAR_TOKEN, &Parser::expr_grow, 40, OP_OR},
        {10, AMPERSAND_TOKEN, &Parser::expr_grow, 40, OP_AND},
        {15, EQUALS_TOKEN, &Parser::expr_grow, 40, OP_CMP_EQ},
        {15, REL_NE_TOKEN, &Parser::expr_grow, 40, OP_CMP_NE},
        {15, LEFT_ANGLE_TOKEN, &Parser::expr_grow, 40, OP_CMP_LT},
        {15, REL_LE_TOKEN, &Parser::expr_grow, 40, OP_CMP_LE},
        {15, RIGHT_ANGLE_TOKEN, &Parser::expr_grow, 40, OP_CMP_GT},
        {15, REL_GE_TOKEN, &Parser::expr_grow, 40, OP_CMP_GE},
        {20, PLUS_TOKEN, &Parser::expr_grow, 40, OP_ADD},
        {20, DASH_TOKEN, &Parser::expr_grow, 40, OP_SUB},
        {25, STAR_TOKEN, &Parser::expr_grow, 40, OP_MUL},
        {25, SLASH_TOKEN, &Parser::expr_grow, 40, OP_DIV},
        {35, RIGHT_PAREN_TOKEN, &Parser::expr_ret, -1, OP_NONE},
        {35, RIGHT_CURLY_TOKEN, &Parser::expr_ret, -1, OP_NONE},
        {35, COMMA_TOKEN, &Parser::expr_ret, -1, OP_NONE},
        {35, kAnyExprToken, &Parser::expr_err, -1, OP_NONE},
        {45, PERIOD_TOKEN, &Parser::expr_grow, 60, OP_DOT},
        {45, kAnyExprToken, &Parser::expr_err, -1, OP_NONE},
        {40, PLUS_TOKEN, &Parser::expr_noop, 50, OP_NONE},
        {40, DASH_TOKEN, &Parser::expr_grow, 50, OP_NEG},
        {40, EXCLAMATION_TOKEN, &Parser::expr_err, -1, OP_NOT},
        {50, FLOAT_TOKEN, &Parser::expr_put, 5, OP_CONSTANT},
        {50, FLOAT_ID_TOKEN, &Parser::expr_put, 5, OP_VARIABLE},
        {50, FUNCT_ID_TOKEN, &Parser::expr_call, 5, OP_CALL},
        {50, VECTFUNCT_ID_TOKEN, &Parser::expr_call, 45, OP_CALL},
        {50, LEFT_PAREN_TOKEN, &Parser::expr_new, 55, OP_FIRST},
        {50, kAnyExprToken, &Parser::expr_err, -1, OP_NONE},
        {55, RIGHT_PAREN_TOKEN, &Parser::expr_noop, 5, OP_NONE},
        {55, kAnyExprToken, &Parser::expr_err, -1, OP_NONE},
        {60, FLOAT_ID_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, T_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, RED_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, GREEN_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, BLUE_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, FILTER_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, TRANSMIT_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, GRAY_TOKEN, &Parser::expr_put, 5, OP_MEMBER},
        {60, kAnyExprToken, &Parser::expr_err, -1, OP_NONE},
    };
    static_assert(sizeof(expr_parser_table) / sizeof(expr_parser_table[0]) == 38);
    rows = static_cast<int>(sizeof(expr_parser_table) / sizeof(expr_parser_table[0]));
    return expr_parser_table;
}

namespace
{

// The first row of a stage; every stage the table names has one.
int FirstRowOfStage(const Parser::ExprParserRow* table, int rows, int stage)
{
    for (int i = 0; i < rows; ++i)
    {
        if (table[i].stage == stage)
            return i;
    }
    return rows - 1;
}

} // namespace

int Parser::expr_get_token()
{
    Get_Token();
    Expr_Token_Value = 0.0;
    switch (Token.Function_Id)
    {
    case CLOCK_TOKEN:
        Expr_Token_Value = clock;
        return FLOAT_TOKEN;
    case PI_TOKEN:
        Expr_Token_Value = 3.141592653589793;
        return FLOAT_TOKEN;
    case X_TOKEN:
    case Y_TOKEN:
    case Z_TOKEN:
    case U_TOKEN:
    case V_TOKEN:
    case IDENTIFIER_TOKEN:
        return FLOAT_ID_TOKEN;
    case RED_TOKEN:
    case GREEN_TOKEN:
    case BLUE_TOKEN:
    case FILTER_TOKEN:
    case TRANSMIT_TOKEN:
    case GRAY_TOKEN:
    case T_TOKEN:
        return Token.Function_Id;
    default:
        break;
    }
    if (Token.Token_Id == FLOAT_FUNCT_TOKEN)
    {
        if (Token.Function_Id == FLOAT_TOKEN)
        {
            Expr_Token_Value = Token.Token_Float;
            return FLOAT_TOKEN;
        }
        // A declared float is frozen into the function at its value now.
        if (Token.Function_Id == FLOAT_ID_TOKEN)
        {
            Expr_Token_Value = *Token_Value<double>("Float");
            return FLOAT_TOKEN;
        }
        // The built-in float functions are calls.
        return FUNCT_ID_TOKEN;
    }
    return Token.Token_Id;
}

Parser::ExprNode* Parser::parse_expr()
{
    Depth_Guard depth(*this, Express_Depth, kMaxFunctionNesting, "Function expression nested too deeply.");
    int rows = 0;
    const ExprParserRow* table = Expr_Parser_Table(rows);

    ExprTree root(*this, new_expr_node(0, OP_FIRST));
    ExprNode* current = root.get();
    int token = expr_get_token();
    int start = FirstRowOfStage(table, rows, 40);
    for (;;)
    {
        // The search runs on across later stages; the last row takes any
        // token.
        int i = start;
        while (i < rows - 1 && table[i].token != token && table[i].token != kAnyExprToken)
            ++i;
        const ExprParserRow& row = table[i];
        if (!(this->*row.handler)(current, row.stage, row.op) || row.next_stage < 0)
            break;
        start = FirstRowOfStage(table, rows, row.next_stage);
        token = expr_get_token();
    }
    return root.release();
}

bool Parser::expr_grow(ExprNode*& current, int stage, int op)
{
    if (current == nullptr)
        return false;
    ExprNode* node = current;
    if (node->stage > stage)
    {
        while (node->parent != nullptr && node->stage > stage)
            node = node->parent;
    }
    else
    {
        while (node->child != nullptr && node->child->stage <= stage)
        {
            node = node->child;
            if (node->stage == stage)
                break;
        }
    }

    std::unique_ptr<ExprNode> added(new_expr_node(stage, op));
    if (node->stage == stage)
    {
        // One more operator of this level.
        ExprNode* last = node;
        while (last->next != nullptr)
            last = last->next;
        added->parent = node->parent;
        added->prev = last;
        last->next = added.get();
    }
    else
    {
        // A new level below node: its head takes over node's list.
        ExprNode* head = new_expr_node(stage, OP_LEFTMOST);
        head->child = node->child;
        for (ExprNode* c = head->child; c != nullptr; c = c->next)
            c->parent = head;
        head->parent = node;
        node->child = head;
        added->parent = node;
        added->prev = head;
        head->next = added.get();
    }
    current = added.release();
    return true;
}

bool Parser::expr_put(ExprNode*& current, int stage, int op)
{
    if (current == nullptr || current->child != nullptr)
        return false;
    ExprNode* node = new_expr_node(stage, op);
    if (op == OP_CONSTANT)
        node->number = Expr_Token_Value;
    else
        node->name = Token.Token_String != nullptr ? Token.Token_String : "";
    node->parent = current;
    current->child = node;
    return true;
}

bool Parser::expr_call(ExprNode*& current, int stage, int)
{
    if (current == nullptr)
        return false;
    ExprNode* host = current;
    while (host->child != nullptr)
        host = host->child;

    // Attached at once, so that the tree frees it when an argument fails;
    // it names a user function (and holds a reference) only once the
    // reference is taken.
    ExprNode* call = new_expr_node(stage, OP_CALL);
    call->name = Token.Token_String != nullptr ? Token.Token_String : "";
    call->parent = host;
    host->child = call;
    const int word = Token.Function_Id;
    if (word == FUNCT_ID_TOKEN || word == VECTFUNCT_ID_TOKEN)
    {
        if (Token.Data == nullptr)
            Error("Illegal attempt to evaluate a function being currently declared; did you miss a closing "
                  "brace?");
        const FUNCTION fn = static_cast<const FunctionID*>(Token.Data)->fn;
        try
        {
            sceneData->functionVM->GetFunctionAndReference(fn);
        }
        catch (const qel_base::Exception& e)
        {
            Error("%s", e.what());
        }
        call->fn = fn;
    }
    call->token = word;
    current = call;

    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);
    ExprNode* last = nullptr;
    for (;;)
    {
        ExprNode* argument = parse_expr();
        if (last == nullptr)
            call->child = argument;
        else
        {
            last->next = argument;
            argument->prev = last;
        }
        last = argument;
        Get_Token();
        if (Token.Token_Id == COMMA_TOKEN)
            continue;
        if (Token.Token_Id != RIGHT_PAREN_TOKEN)
            Parse_Error(RIGHT_PAREN_TOKEN);
        return true;
    }
}

bool Parser::expr_new(ExprNode*& current, int, int)
{
    if (current == nullptr)
        return false;
    ExprNode* host = current;
    while (host->child != nullptr)
        host = host->child;
    ExprNode* sub = parse_expr();
    sub->stage = 10000;
    sub->parent = host;
    host->child = sub;
    return true;
}

bool Parser::expr_noop(ExprNode*&, int, int)
{
    return true;
}

bool Parser::expr_ret(ExprNode*&, int, int)
{
    Unget_Token();
    return false;
}

bool Parser::expr_err(ExprNode*&, int stage, int)
{
    switch (stage)
    {
    case 35:
        PossibleError("Suspicious identifier found in function!\n"
                      "If you want to call a function make sure the function you call has been declared.\n"
                      "If you call an internal function, make sure you have included 'functions.inc'.");
        Expectation_Error("operator");
    case 40:
        Expectation_Error("sign or operand");
    case 45:
        Expectation_Error(".");
    case 50:
        Expectation_Error("operand");
    case 55:
        Expectation_Error(")");
    case 60:
        Expectation_Error("color or vector member");
    default:
        Expectation_Error("valid function expression");
    }
}

// ---- The optimiser ----
//
// Constants are folded only where the result equals what left-to-right
// evaluation of the level computes, with one allowance:
// - the constant prefix of a level (its leading constant operands) is
//   computed left to right, exactly as the code would, for every operator;
// - in a level made only of '+' (subtractions of constants having become
//   additions of their negations first) or only of '*', all constant
//   operands are combined into the first of them (x - 2 - 3 becomes
//   x + -5, 2 + x + 3 becomes 5 + x): the allowance, a reassociation;
// - nothing else is folded: two constants after a variable or a call in a
//   comparison chain (x < 2 < 3) or in a chain mixing '*' and '/'
//   (x / 2 * 4, f(1) / 2 * 4) stay as written, and a division by a
//   constant zero is left for the compiler to report.
// Built-in calls are never folded, so their values are always the
// compiled code's.

void Parser::optimise_expr(ExprNode* node)
{
    if (node == nullptr)
        return;
    if (node->op == OP_CALL)
        optimise_call(node);
    else if (node->op == OP_LEFTMOST)
        optimise_level(node);
    else if (node->op > OP_LEFTMOST)
    {
        optimise_expr(node->child);
        if (node->op == OP_FIRST)
            Unwrap(node->child);
    }
}

void Parser::optimise_call(ExprNode* node)
{
    ExprNode* first = node->child;
    if (node->token == POW_TOKEN && first != nullptr && first->next != nullptr &&
        first->next->next == nullptr)
    {
        // pow(a, b) is a power level: a is its head, b the operand of '^'.
        ExprNode* second = first->next;
        node->op = OP_FIRST;
        node->token = 0;
        node->fn = 0;
        node->name.clear();
        first->op = OP_LEFTMOST;
        second->op = OP_POW;
        first->stage = second->stage = kPowerStage;
        first->parent = second->parent = node;
        optimise_level(first);
        return;
    }
    for (ExprNode* argument = first; argument != nullptr; argument = argument->next)
        optimise_expr(argument);
}

void Parser::optimise_level(ExprNode* head)
{
    // Removes an operator node with its operand from the level.
    const auto remove = [this](ExprNode* op)
    {
        op->prev->next = op->next;
        if (op->next != nullptr)
            op->next->prev = op->prev;
        op->next = nullptr;
        op->prev = nullptr;
        FNSyntax_DeleteExpression(op);
    };

    // A negation of a constant is that constant negated.
    ExprNode* negate = head->next;
    if (negate != nullptr && negate->op == OP_NEG && head->child == nullptr)
    {
        optimise_expr(negate->child);
        Unwrap(negate->child);
        if (const ExprNode* c = ConstantOf(negate->child); c != nullptr && negate->next == nullptr)
        {
            const double value = -c->number;
            head->next = nullptr;
            FNSyntax_DeleteExpression(negate);
            head->op = OP_CONSTANT;
            head->number = value;
        }
        return;
    }

    optimise_expr(head->child);
    Unwrap(head->child);
    for (ExprNode* op = head->next; op != nullptr; op = op->next)
    {
        optimise_expr(op->child);
        Unwrap(op->child);
        if (op->op == OP_SUB)
        {
            if (ExprNode* c = ConstantOf(op->child))
            {
                op->op = OP_ADD;
                c->number = -c->number;
            }
        }
    }

    // The constant prefix, left to right.
    if (ExprNode* left = ConstantOf(head->child))
    {
        while (head->next != nullptr)
        {
            ExprNode* op = head->next;
            const ExprNode* right = ConstantOf(op->child);
            if (right == nullptr || !Foldable(op->op, right->number))
                break;
            left->number = Fold(op->op, left->number, right->number);
            remove(op);
        }
    }

    // A chain only of '+' or only of '*' combines its constants.
    if (head->next != nullptr)
    {
        const unsigned int kind = head->next->op;
        bool uniform = kind == OP_ADD || kind == OP_MUL;
        for (const ExprNode* op = head->next; op != nullptr && uniform; op = op->next)
            uniform = op->op == kind;
        if (uniform)
        {
            ExprNode* total = ConstantOf(head->child);
            for (ExprNode* op = head->next; op != nullptr;)
            {
                ExprNode* next = op->next;
                if (const ExprNode* c = ConstantOf(op->child))
                {
                    if (total == nullptr)
                        total = op->child->op == OP_CONSTANT ? op->child : op->child->child;
                    else
                    {
                        total->number =
                            kind == OP_ADD ? total->number + c->number : total->number * c->number;
                        remove(op);
                    }
                }
                op = next;
            }
        }
    }

    // A level of one constant is that constant.
    if (head->next == nullptr)
    {
        if (const ExprNode* c = ConstantOf(head->child))
        {
            const double value = c->number;
            FNSyntax_DeleteExpression(head->child);
            head->child = nullptr;
            head->op = OP_CONSTANT;
            head->number = value;
        }
    }
}

Parser::ExprNode* Parser::FNSyntax_ParseExpression()
{
    ExprTree tree(*this, parse_expr());
    optimise_expr(tree.get());
    return tree.release();
}

// ---- Declarations and bodies ----

namespace
{

// The brace that opens a function body, recorded under the keyword
// function.
void OpenFunctionBody(Parser& parser)
{
    parser.Enter_Block(FUNCTION_TOKEN);
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != LEFT_CURLY_TOKEN)
        parser.Found_Instead_Error("Missing { after", Parser::Get_Token_String(FUNCTION_TOKEN));
}

// The experimental-feature bit of splines.
constexpr std::uint32_t kExperimentalSplineFunction = 0x08;

// Copy and destroy operations of the objects that pigment, pattern,
// transform and spline functions own.
void* CopyPigmentData(void* data)
{
    return Copy_Pigment(static_cast<const Pigment_Struct*>(data));
}

void DestroyPigmentData(void* data)
{
    Destroy_Pigment(static_cast<Pigment_Struct*>(data));
}

void* CopyTransformData(void* data)
{
    return Copy_Transform(static_cast<const TRANSFORM*>(data));
}

void DestroyTransformData(void* data)
{
    Destroy_Transform(static_cast<TRANSFORM*>(data));
}

void* CopySplineData(void* data)
{
    return Copy_Spline(static_cast<const SPLINE*>(data));
}

void DestroySplineData(void* data)
{
    // Releasing checks the count and may throw; a function record is
    // destroyed where nothing may escape.
    try
    {
        Destroy_Spline(static_cast<SPLINE*>(data));
    }
    catch (...)
    {
    }
}

// The table index of internal(n): n truncated toward zero. n is an
// unsigned literal; values beyond the int range give the largest int, an
// index the compiler refuses like any other beyond its tables.
unsigned int InternalIndex(double value)
{
    if (!(value >= 0.0 && value < 2147483648.0))
        return 0x7fffffffu;
    return static_cast<unsigned int>(value);
}

} // namespace

FunctionID* Parser::Parse_DeclareFunction(int* kind, const char* name, bool is_local)
{
    PendingFunctionID handle(new FunctionID());
    *kind = FUNCT_ID_TOKEN;

    ParserFunctionHost host(*this);
    FunctionCode code;
    FNCode compiler(&host, &code, is_local, name);
    compiler.Parameter();

    OpenFunctionBody(*this);
    Get_Token();
    ExprTree tree(*this, nullptr);
    const char* blockWord = nullptr;
    switch (Token.Token_Id)
    {
    case PIGMENT_TOKEN:
        blockWord = "pigment";
        break;
    case TRANSFORM_TOKEN:
        blockWord = "transform";
        break;
    case SPLINE_TOKEN:
        blockWord = "spline";
        break;
    case PATTERN_TOKEN:
        blockWord = "pattern";
        break;
    default:
        break;
    }
    if (blockWord != nullptr && code.param_count > 0)
        Error("Function parameters for %s functions are not allowed.", blockWord);

    switch (Token.Token_Id)
    {
    case PIGMENT_TOKEN:
    {
        // The function's results are the pigment's five channels at the
        // point; the record owns the finished pigment.
        Pending<Pigment_Struct, Destroy_Pigment> pigment(Create_Pigment());
        Parse_Begin();
        Parse_Pigment(pigment.Slot());
        Parse_End();
        Post_Pigment(pigment.Get());
        code.copy_private = CopyPigmentData;
        code.destroy_private = DestroyPigmentData;
        code.private_data = pigment.Release();
        code.result_count = 5;
        *kind = VECTFUNCT_ID_TOKEN;
        tree.reset(FNSyntax_GetTrapExpression(0));
        break;
    }
    case TRANSFORM_TOKEN:
        code.copy_private = CopyTransformData;
        code.destroy_private = DestroyTransformData;
        code.private_data = Parse_Transform();
        code.result_count = 3;
        *kind = VECTFUNCT_ID_TOKEN;
        tree.reset(FNSyntax_GetTrapExpression(1));
        break;
    case SPLINE_TOKEN:
    {
        experimentalFlags |= kExperimentalSplineFunction;
        code.copy_private = CopySplineData;
        code.destroy_private = DestroySplineData;
        Parse_Begin();
        code.private_data = Parse_Spline();
        Parse_End();
        auto* spline = static_cast<SPLINE*>(code.private_data);
        // Natural splines get their coefficients now, so that render threads
        // only read the spline.
        if (spline->Type == NATURAL_SPLINE && spline->Number_Of_Entries >= 2)
            Precompute_Cubic_Coeffs(spline);
        const int terms = spline->Terms;
        code.result_count = static_cast<std::uint8_t>(std::clamp(terms, 2, 5));
        *kind = VECTFUNCT_ID_TOKEN;
        tree.reset(FNSyntax_GetTrapExpression(2));
        break;
    }
    case PATTERN_TOKEN:
    {
        // A pigment carries the pattern, so that its warps and map are
        // finished as a pigment's are.
        code.copy_private = CopyPigmentData;
        code.destroy_private = DestroyPigmentData;
        code.private_data = Create_Pigment();
        auto* pigment = static_cast<Pigment_Struct*>(code.private_data);
        Parse_Begin();
        Parse_PatternFunction(&pigment->pattern);
        Parse_End();
        Post_Pigment(pigment);
        tree.reset(FNSyntax_GetTrapExpression(77));
        break;
    }
    case INTERNAL_TOKEN:
    {
        Get_Token();
        if (Token.Token_Id != LEFT_PAREN_TOKEN)
            Parse_Error(LEFT_PAREN_TOKEN);
        Get_Token();
        if (Token.Function_Id != FLOAT_TOKEN)
            Expectation_Error("internal function identifier");
        const unsigned int index = InternalIndex(Token.Token_Float);
        Get_Token();
        if (Token.Token_Id != RIGHT_PAREN_TOKEN)
            Parse_Error(RIGHT_PAREN_TOKEN);
        code.flags = 1;
        tree.reset(FNSyntax_GetTrapExpression(index));
        break;
    }
    case STRING_LITERAL_TOKEN:
        // Leading strings are flags for the compiler, which has no use for
        // them; two of them leave no expression at all, which is refused.
        compiler.SetFlag(2, Token.Token_String);
        Get_Token();
        if (Token.Token_Id == COMMA_TOKEN)
        {
            Get_Token();
            if (Token.Token_Id != STRING_LITERAL_TOKEN)
                Expectation_Error("valid function expression");
            compiler.SetFlag(1, Token.Token_String);
            Error("A function body of strings is not supported.");
        }
        Unget_Token();
        tree.reset(FNSyntax_ParseExpression());
        break;
    default:
        Unget_Token();
        tree.reset(FNSyntax_ParseExpression());
        break;
    }

    compiler.Compile(tree.get());
    tree.reset();
    Parse_End();
    handle->fn = sceneData->functionVM->AddFunction(&code);
    return handle.release();
}

FunctionID* Parser::Parse_Function()
{
    OpenFunctionBody(*this);
    FunctionID* handle = Parse_FunctionContent();
    try
    {
        Parse_End();
    }
    catch (...)
    {
        Destroy_Function(handle);
        throw;
    }
    return handle;
}

FunctionID* Parser::Parse_FunctionContent()
{
    PendingFunctionID handle(new FunctionID());
    ParserFunctionHost host(*this);
    FunctionCode code;
    FNCode compiler(&host, &code, false, nullptr);
    ExprTree tree(*this, FNSyntax_ParseExpression());
    compiler.Compile(tree.get());
    tree.reset();
    handle->fn = sceneData->functionVM->AddFunction(&code);
    return handle.release();
}

} // namespace qel
