// The function compiler: turns the expression tree of one user function into
// the instruction words of the register machine and fills its FunctionCode
// record, which the parser then enters into the scene's function table.
//
// One recursive pass with fixed register roles: r0 holds the value just
// compiled and the result, r1 the second library argument, r2-r4 the
// coordinates x (u), y (v), z, r5 the accumulator of the innermost operator
// list, r6 and r7 the saved accumulators of the two outer lists; deeper
// lists spill to frame slots. Errors are the parser's: they carry its
// current file, line and column and abandon the declaration.
#ifndef QEL_BACKEND_VM_FNCODE_H
#define QEL_BACKEND_VM_FNCODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "backend/vm/fnpcode.h"
#include "base/textstream.h"
#include "base/types.h"

namespace qel
{

// The operation of an expression-tree node.
enum ExprOp : unsigned int
{
    OP_NONE = 0,
    OP_CMP_EQ = 1, // =
    OP_CMP_NE = 2, // !=
    OP_CMP_LT = 3, // <
    OP_CMP_LE = 4, // <=
    OP_CMP_GT = 5, // >
    OP_CMP_GE = 6, // >=
    OP_ADD = 7,
    OP_SUB = 8,
    OP_OR = 9, // |
    OP_MUL = 10,
    OP_DIV = 11,
    OP_AND = 12,      // &
    OP_POW = 13,      // made only from pow()
    OP_NEG = 14,      // unary minus
    OP_NOT = 15,      // never built: '!' is refused
    OP_LEFTMOST = 16, // head of a level: loads the accumulator
    OP_FIRST = 17,    // sub-expression: a whole, parenthesised or argument expression
    OP_CONSTANT = 18,
    OP_VARIABLE = 19,
    OP_DOT = 20,
    OP_MEMBER = 21,
    OP_CALL = 22,
    OP_TRAP = 23
};

// A node of a function body's expression tree. A level is a sibling list of
// one stage: a head (OP_LEFTMOST) whose child is the first operand, then
// operator nodes holding their right operands as children. A call's child
// list holds one sub-expression node per argument.
struct ExprNode
{
    ExprNode* parent = nullptr; // the node holding this node's list
    ExprNode* child = nullptr;  // first node of the list below
    ExprNode* prev = nullptr;
    ExprNode* next = nullptr;
    int stage = 0; // precedence stage the node was made at
    unsigned int op = OP_NONE;
    double number = 0.0;   // OP_CONSTANT
    std::string name;      // OP_VARIABLE, OP_MEMBER, OP_CALL: the text as written
    unsigned int trap = 0; // OP_TRAP: internal-function index
    // OP_CALL: the word id of the called built-in, or the identifier kind
    // (function or vector function identifier) of a user function, whose
    // number is fn; a user function's call node holds one reference on it
    // while the tree lives.
    int token = 0;
    unsigned int fn = 0;
};

// The scene language's word ids that the compiler reads: the built-in
// functions a body may call, the identifier kinds of declared functions,
// the parameter words and the tokens of a parameter list.
namespace fnword
{
constexpr int ABS = 0;
constexpr int ATAN = 1;
constexpr int ATAN2 = 2;
constexpr int CEIL = 3;
constexpr int COS = 6;
constexpr int DEGREES = 7;
constexpr int DIV = 8;
constexpr int EXP = 9;
constexpr int FLOOR = 12;
constexpr int INT = 14;
constexpr int LN = 15;
constexpr int LOG = 16;
constexpr int MAX = 17;
constexpr int MIN = 18;
constexpr int MOD = 19;
constexpr int POW = 22;
constexpr int RADIANS = 23;
constexpr int SELECT = 24;
constexpr int SIN = 25;
constexpr int SQRT = 26;
constexpr int ACOS = 37;
constexpr int ASIN = 38;
constexpr int TAN = 39;
constexpr int COSH = 51;
constexpr int SINH = 52;
constexpr int TANH = 53;
constexpr int ATANH = 54;
constexpr int ACOSH = 55;
constexpr int ASINH = 56;
constexpr int SUM = 57;
constexpr int PROD = 58;
constexpr int SQR = 389;
constexpr int FUNCTION_IDENTIFIER = 512;
constexpr int VECTOR_FUNCTION_IDENTIFIER = 513;
constexpr int X = 69;
constexpr int Y = 70;
constexpr int Z = 71;
constexpr int U = 425;
constexpr int V = 426;
constexpr int UNDECLARED_IDENTIFIER = 170;
constexpr int LEFT_PAREN = 183;
constexpr int RIGHT_PAREN = 232;
} // namespace fnword

// What the compiler needs of the parser that feeds it: tokens for the
// parameter list, its diagnostics (positioned at the current token), the
// scene's function table and the position compilation begins at. The
// message texts come formatted.
class FunctionCompilerHost
{
public:
    virtual ~FunctionCompilerHost() = default;
    virtual void Get_Token() = 0;
    virtual void Unget_Token() = 0;
    // Consumes an optional comma.
    virtual void Parse_Comma() = 0;
    // The current token's category, its word id (a reserved word's id, or
    // the kind of an identifier) and its text.
    virtual int TokenId() const = 0;
    virtual int TokenWordId() const = 0;
    virtual const char* TokenText() const = 0;
    [[noreturn]] virtual void Error(const std::string& text) = 0;
    virtual void Warning(unsigned int level, const std::string& text) = 0;
    virtual void PossibleError(const std::string& text) = 0;
    // "Expected '<text>', <current token> found instead".
    [[noreturn]] virtual void Expectation_Error(const char* text) = 0;
    virtual FunctionVM* GetFunctionVM() = 0;
    // The name and position of the file being parsed; "" and zeros when
    // none is open.
    virtual qel_base::UCS2String SourceFileName() const = 0;
    virtual qel_base::ITextStream::FilePos SourcePosition() const = 0;
};

class FNCode
{
public:
    // Starts a compilation into target: clears it (no words, counts 0,
    // names cleared), stores the name ("" for null), the parser's current
    // file and position, and flags 2 for a local function.
    FNCode(FunctionCompilerHost* parser, FunctionCode* target, bool is_local, const char* name);

    // Reads an optional parenthesised, comma-separated parameter list; the
    // token after the function keyword is pushed back when it is no '('.
    void Parameter();
    // Has no effect.
    void SetFlag(unsigned int flag, char* text);
    // Compiles a non-null tree into the target. The caller may set
    // result_count and private_data first.
    void Compile(ExprNode* root);

private:
    // Appends the word (opcode + s * 8 + d, k), or stores it at an earlier
    // position (patching a forward branch).
    void compile_instruction(unsigned int opcode, unsigned int s, unsigned int d, unsigned int k);
    void compile_instruction(unsigned int position, unsigned int opcode, unsigned int s, unsigned int d,
                             unsigned int k);
    // The prologue: loads the coordinate registers from the parameters.
    void compile_parameters();
    // Compiles one sibling chain; its value ends in r0.
    void compile_recursive(ExprNode* node);
    // Saves the accumulator before an operator list opens; returns the slot
    // compile_pop_result restores it from.
    unsigned int compile_push_result();
    void compile_pop_result(unsigned int slot);
    void compile_variable(const std::string& name);
    void compile_member(const std::string& name);
    void compile_call(ExprNode* args, FUNCTION called_number, int called_word, const std::string& name);
    // Leaves the first argument in r0 and the second in r1.
    void compile_two_arguments(ExprNode* args, const std::string& name, bool check_zero, bool check_power);
    void compile_min_max(ExprNode* args, const std::string& name, bool is_max);
    void compile_select(ExprNode* args);
    void compile_seq_op(ExprNode* args, unsigned int opcode, double start);
    void compile_float_function_call(ExprNode* args, FUNCTION called_number, const std::string& name);
    void compile_vector_function_call(ExprNode* args, FUNCTION called_number, const std::string& name);
    void compile_user_call(ExprNode* args, FUNCTION called_number, const std::string& name, bool multi_value);

    // Helpers over compile_instruction.
    void emit_register(unsigned int opcode, unsigned int r, unsigned int k = 0);
    // Emits the product chain of a small whole power of r5.
    void emit_power_chain(const char* chain);
    void emit_move(unsigned int d, unsigned int s);
    void emit_constant(unsigned int opcode, unsigned int r, double value);
    void emit_load(unsigned int r, unsigned int slot);
    void emit_store(unsigned int r, unsigned int slot);
    void emit_operand(unsigned int opcode, unsigned int k);
    unsigned int position() const;

    // Drops the references taken on callees and empties the half-built
    // record after a failed compilation.
    void abandon();

    FunctionCode* target;
    FunctionCompilerHost* parser;
    FunctionVM* vm;
    unsigned int capacity = 0;
    int max_stack = 0;
    unsigned int stack_top = 0;
    int depth = 0;
    // Nesting of compile_recursive, bounded so that no body overflows the
    // stack.
    unsigned int nesting = 0;
    // One entry per reference taken on a callee during this compilation.
    std::vector<FUNCTION> references;
};

} // namespace qel

#endif
