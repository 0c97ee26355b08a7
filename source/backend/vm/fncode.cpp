/*
 * Turns the expression tree of one user function into the instruction words of its FunctionCode.
 * The constructor resets the target, Parameter may read a parameter list, and Compile then walks
 * the tree. Each compiled expression leaves its value in r0, while the running value of an
 * operator list lives in r5 and outer ones wait in r6, r7 or frame slots. The frame holds the
 * parameters first and the saved values, loop variables and call arguments above them; max_stack
 * follows its highest use. Calls take references to other functions, which are given back when an
 * error ends the compilation.
 */
#include "backend/vm/fncode.h"

#include <algorithm>
#include <string>

#include "backend/vm/fpu.h"

namespace qel
{

namespace
{

// Registers by role.
constexpr unsigned int R0 = 0;
// Second argument of a two-argument library call, and the running value while min and max compare.
constexpr unsigned int R1 = 1;
// r2 to r4 hold the coordinates. compile_parameters loads them at the start of the body and again
// after each call of a user function.
constexpr unsigned int R2 = 2;
constexpr unsigned int R3 = 3;
constexpr unsigned int R4 = 4;
// The running value of the operator list being compiled; compile_push_result saves it before an
// inner list takes the register.
constexpr unsigned int R5 = 5;
// r6 and r7 take the two outermost saved running values; deeper ones go to the frame.
constexpr unsigned int R6 = 6;
constexpr unsigned int R7 = 7;

// Words the code block grows by.
constexpr unsigned int kCodeGrowth = 256;
// Nesting of expression lists a body may have; far beyond any written
// scene, low enough for the compiler's recursion to fit any thread's stack.
constexpr unsigned int kMaxNesting = 2000;

// Indices into the one-argument library table.
constexpr unsigned int SYS1_SIN = 0;
// Entries 1 to 11 have no constant of their own: Sys1Index reaches them as SYS1_SIN plus an
// offset, so the table must keep that order.
constexpr unsigned int SYS1_FLOOR = 12;
constexpr unsigned int SYS1_CEIL = 13;
constexpr unsigned int SYS1_SQRT = 14;
constexpr unsigned int SYS1_EXP = 15;
constexpr unsigned int SYS1_LOG = 16;
constexpr unsigned int SYS1_LOG10 = 17;
constexpr unsigned int SYS1_INT = 18;
// Indices into the two-argument library table.
constexpr unsigned int SYS2_POW = 0;
constexpr unsigned int SYS2_ATAN2 = 1;
constexpr unsigned int SYS2_FMOD = 2;
constexpr unsigned int SYS2_DIV = 3;

// The quote marks around the name belong to head and tail; nothing is added here.
std::string Quoted(const char* head, const std::string& name, const char* tail)
{
    return std::string(head) + name + tail;
}

bool IsName(const std::string& name, const char* a, const char* b)
{
    return name == a || name == b;
}

// The coordinate register a parameter name loads (2, 3, 4), or 0.
unsigned int CoordinateRegister(const std::string& name)
{
    if (IsName(name, "x", "u"))
        return R2;
    if (IsName(name, "y", "v"))
        return R3;
    if (name == "z")
        return R4;
    // 0 can mean "no coordinate" because r0 carries results and is not a coordinate register.
    return 0;
}

// Each link of the list is one argument, and its child is the argument's expression.
unsigned int CountArguments(const ExprNode* args)
{
    unsigned int n = 0;
    for (; args != nullptr; args = args->next)
        ++n;
    return n;
}

// The word id's index in the one-argument library table, or -1.
int Sys1Index(int word)
{
    // LN and LOG are left out because compile_call puts a range test in front of them. The -1 also
    // serves compile_call as the sign of a word that is no function.
    switch (word)
    {
    case fnword::SIN:
        return SYS1_SIN + 0;
    case fnword::COS:
        return SYS1_SIN + 1;
    case fnword::TAN:
        return SYS1_SIN + 2;
    case fnword::ASIN:
        return SYS1_SIN + 3;
    case fnword::ACOS:
        return SYS1_SIN + 4;
    case fnword::ATAN:
        return SYS1_SIN + 5;
    case fnword::SINH:
        return SYS1_SIN + 6;
    case fnword::COSH:
        return SYS1_SIN + 7;
    case fnword::TANH:
        return SYS1_SIN + 8;
    case fnword::ASINH:
        return SYS1_SIN + 9;
    case fnword::ACOSH:
        return SYS1_SIN + 10;
    case fnword::ATANH:
        return SYS1_SIN + 11;
    case fnword::FLOOR:
        return SYS1_FLOOR;
    case fnword::CEIL:
        return SYS1_CEIL;
    case fnword::SQRT:
        return SYS1_SQRT;
    case fnword::EXP:
        return SYS1_EXP;
    case fnword::INT:
        return SYS1_INT;
    default:
        return -1;
    }
}

} // namespace

// Resets the target before filling in its heading, so the target must already be a constructed
// record. A null name is stored as an empty string. The name is kept for compile_user_call, which
// compares it with the names the body calls.
FNCode::FNCode(FunctionCompilerHost* parser, FunctionCode* target, bool is_local, const char* name)
    : target(target), parser(parser), vm(parser->GetFunctionVM())
{
    FNCode_Delete(target);
    target->name = name != nullptr ? name : "";
    target->source_file = parser->SourceFileName();
    target->source_pos = parser->SourcePosition();
    target->flags = is_local ? 2 : 0;
}

void FNCode::Parameter()
{
    parser->Get_Token();
    if (parser->TokenWordId() != fnword::LEFT_PAREN)
    {
        // No parenthesis means no parameter list: the token goes back for whoever parses the body,
        // and compile_parameters later supplies x, y and z.
        parser->Unget_Token();
        return;
    }

    unsigned int count = 0;
    for (;;)
    {
        parser->Get_Token();
        const int word = parser->TokenWordId();
        // Besides the five coordinate words only a name without a declaration is accepted.
        if (word != fnword::X && word != fnword::Y && word != fnword::Z && word != fnword::U &&
            word != fnword::V && word != fnword::UNDECLARED_IDENTIFIER)
            parser->Expectation_Error("parameter identifier");
        const std::string name = parser->TokenText();
        // x and u (y and v) load the same register: two such parameters
        // would leave one of them unreadable.
        const unsigned int reg = CoordinateRegister(name);
        for (unsigned int i = 0; reg != 0 && i < count; ++i)
            if (CoordinateRegister(target->param_name[i]) == reg)
                parser->Error("Function parameters '" + target->param_name[i] + "' and '" + name +
                              "' name the same coordinate.");
        // count is still below the size of the array here: the test further down raises its error
        // before a 57th name could be stored.
        target->param_name[count] = name;
        parser->Parse_Comma();
        ++count;
        target->param_count = static_cast<std::uint8_t>(count);

        parser->Get_Token();
        if (parser->TokenWordId() == fnword::RIGHT_PAREN)
            return;
        // Tested only after the closing parenthesis has been ruled out, so exactly 56 parameters
        // are accepted.
        if (count == kMaxFunctionParameters)
            parser->Error("Too many function parameters (at most 56).");
        parser->Unget_Token();
    }
}

void FNCode::SetFlag(unsigned int, char*) {}

// Builds the whole body: either one trap word for internal(n), or the parameter loads, the
// expression and the frame size. result_count must be set before the call, since it chooses the
// trap table.
void FNCode::Compile(ExprNode* root)
{
    capacity = kCodeGrowth;
    target->code.clear();
    target->code.reserve(capacity);
    // A function that calls no other has depth 1; compile_user_call raises this for each deeper
    // callee.
    target->call_depth = 1;
    references.clear();
    nesting = 0;

    try
    {
        if (root->op == OP_TRAP)
        {
            // A negative number becomes a huge unsigned one and fails the size test; the cast in
            // the message turns it back into the number as written.
            const unsigned int index = root->trap;
            const bool multi = target->result_count != 0;
            if (index >= (multi ? QELFPU_TrapSTableSize : QELFPU_TrapTableSize))
                parser->Error("Function 'internal(" + std::to_string(static_cast<int>(index)) +
                              ")' does not exist.");
            if (multi)
            {
                emit_operand(OPCODE_TRAPS, index);
                // The table decides how many arguments a trap takes and replaces the count of any
                // parameter list read before.
                target->param_count = static_cast<std::uint8_t>(QELFPU_TrapSTable[index].parameter_count);
            }
            else
            {
                emit_operand(OPCODE_TRAP, index);
                target->param_count = static_cast<std::uint8_t>(QELFPU_TrapTable[index].parameter_count);
            }
        }
        else
        {
            // The grow word needs the frame size, known only at the end.
            emit_operand(OPCODE_NOP, 0);
            compile_parameters();
            // Set only after compile_parameters, which may raise param_count from 0 to 3. The
            // slots below stack_top belong to the parameters, and saved values start at stack_top.
            depth = 0;
            max_stack = target->param_count;
            stack_top = target->param_count;
            compile_recursive(root);
            // Overwrites the placeholder in word 0, now that every save, loop and call has had its
            // say in max_stack.
            compile_instruction(0, OPCODE_GROW, 0, 0, static_cast<unsigned int>(max_stack));
        }
        emit_operand(OPCODE_RTS, 0);
        target->code.shrink_to_fit();
    }
    catch (...)
    {
        // Undoes the half-finished work and passes the error on unchanged.
        abandon();
        throw;
    }
    // On success the list is only forgotten, not released: the finished code still calls these
    // functions, so their counts stay raised.
    references.clear();
}

void FNCode::abandon()
{
    // The half-built record never reaches the table, so nothing else would
    // drop the references its calls took.
    for (FUNCTION fn : references)
        vm->RemoveFunction(fn);
    references.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not promise.
    std::vector<FPUInstruction>().swap(target->code);
    // An error inside a sum or prod leaves its loop variable registered, because the cleanup at
    // the end of compile_seq_op is never reached.
    for (unsigned int i = 0; i < target->local_count; ++i)
    {
        target->local_slot[i] = 0;
        target->local_name[i].clear();
    }
    target->local_count = 0;
}

// ---- Words ----

void FNCode::compile_instruction(unsigned int opcode, unsigned int s, unsigned int d, unsigned int k)
{
    std::vector<FPUInstruction>& code = target->code;
    // k has to fit the operand field of one word, whether it is a slot, a constant's index or a
    // jump target.
    if (k > kMaxOperand)
        parser->Error("Function too complex!");
    if (code.size() >= capacity)
    {
        // Steps of 256 words, larger for long bodies so that growing stays
        // linear in the length.
        const unsigned int step = std::max(kCodeGrowth, capacity / 2 / kCodeGrowth * kCodeGrowth);
        // The step is half the capacity rounded down to blocks of 256, but at least one block: 256
        // words at a capacity of 512, 512 words at 1024.
        capacity = std::min(capacity + step, kMaxOperand);
        code.reserve(capacity);
    }
    // The source register is added as s * 8 and the destination as d, so the opcode must leave
    // those low bits free. A move from r5 to r0 adds 40.
    code.push_back(MakeInstruction(opcode + s * 8 + d, k));
    // Keeps the length below kMaxOperand, so that the position of each word, and of the one after
    // the last, can be the operand of a jump.
    if (code.size() >= kMaxOperand)
        parser->Error("Function too complex!");
}

void FNCode::compile_instruction(unsigned int pos, unsigned int opcode, unsigned int s, unsigned int d,
                                 unsigned int k)
{
    // Only a word that has already been emitted can be replaced. This form fills in placeholders:
    // forward jumps and the frame size.
    if (pos >= target->code.size() || k > kMaxOperand)
        parser->Error("Internal function compiler failed in 'compile_instruction'.");
    target->code[pos] = MakeInstruction(opcode + s * 8 + d, k);
}

void FNCode::emit_register(unsigned int opcode, unsigned int r, unsigned int k)
{
    compile_instruction(opcode, 0, r, k);
}

namespace
{

// The words that raise r5 to a small whole power by products, one letter
// per word: 'm' saves the base (r0 = r5), 's' squares r5, 'b' multiplies r5
// by the saved base, 'q' squares the saved base. Null for other exponents.
const char* PowerChain(double exponent)
{
    // Indexed by exponent - 2. For 7, "mssbqb" takes r5 through x^2, x^4 and x^5, squares the
    // saved x and ends with x^5 * x^2.
    static const char* const kChains[] = {"s", "mbb", "ss", "mssb", "mssqb", "mssbqb", "sss"};
    for (int n = 2; n <= 8; ++n)
    {
        // An exact match is needed, so 2.5, 1 and negative exponents get null and go to the
        // library's pow.
        if (exponent == n)
            return kChains[n - 2];
    }
    return nullptr;
}

} // namespace

// Works on r5 and overwrites r0. That is harmless because a constant exponent is never loaded into
// r0.
void FNCode::emit_power_chain(const char* chain)
{
    for (; *chain != '\0'; ++chain)
    {
        switch (*chain)
        {
        case 'm':
            emit_move(R0, R5);
            break;
        case 's':
            compile_instruction(OPCODE_MUL, R5, R5, 0);
            break;
        case 'b':
            compile_instruction(OPCODE_MUL, R0, R5, 0);
            break;
        default:
            compile_instruction(OPCODE_MUL, R0, R0, 0);
            break;
        }
    }
}

// Takes the destination first, while compile_instruction takes the source first.
void FNCode::emit_move(unsigned int d, unsigned int s)
{
    compile_instruction(OPCODE_MOVE, s, d, 0);
}

void FNCode::emit_constant(unsigned int opcode, unsigned int r, double value)
{
    // The word has no room for a double, so its operand is the index that AddConstant returns.
    compile_instruction(opcode, 0, r, vm->AddConstant(value));
}

void FNCode::emit_load(unsigned int r, unsigned int slot)
{
    compile_instruction(OPCODE_LOAD, 1, r, slot);
}

void FNCode::emit_store(unsigned int r, unsigned int slot)
{
    compile_instruction(OPCODE_STORE, 1, r, slot);
}

void FNCode::emit_operand(unsigned int opcode, unsigned int k)
{
    compile_instruction(opcode, 0, 0, k);
}

// The index the next word will get. Jump targets and placeholders are taken from it.
unsigned int FNCode::position() const
{
    return target->code_length();
}

// ---- Expressions ----

void FNCode::compile_parameters()
{
    // Taken at most once: after the first call param_count is no longer 0, so the later calls from
    // compile_user_call only emit the loads again.
    if (target->param_count == 0)
    {
        target->param_count = 3;
        target->param_name[0] = "x";
        target->param_name[1] = "y";
        target->param_name[2] = "z";
    }

    bool loaded[8] = {};
    for (unsigned int i = 0; i < target->param_count; ++i)
    {
        const unsigned int reg = CoordinateRegister(target->param_name[i]);
        if (reg != 0)
        {
            emit_load(reg, i);
            loaded[reg] = true;
        }
    }
    // A coordinate that is not a parameter reads as 0. For parameters (a, y), r3 is loaded from
    // slot 1 while r2 and r4 are set to 0.
    for (unsigned int reg = R2; reg <= R4; ++reg)
        if (!loaded[reg])
            emit_constant(OPCODE_LOADI, reg, 0.0);
}

// Saves the running value r5 and goes one level deeper. At depth 0 there is nothing to save; depth
// 1 saves to r6, depth 2 to r7, depth 3 to the slot at stack_top, depth 4 to the next. The slot
// returned has a meaning only from depth 3 on, and each call needs a matching compile_pop_result.
unsigned int FNCode::compile_push_result()
{
    const int d = depth;
    // At depth 3 the value goes to slot stack_top, so the frame needs stack_top + 1 slots.
    max_stack = std::max(max_stack, static_cast<int>(stack_top) + d - 2);
    if (d == 1)
        emit_move(R6, R5);
    else if (d == 2)
        emit_move(R7, R5);
    else if (d >= 3)
        emit_store(R5, stack_top + static_cast<unsigned int>(d - 3));
    depth = d + 1;
    return static_cast<unsigned int>(std::max(0, static_cast<int>(stack_top) + d - 3));
}

void FNCode::compile_pop_result(unsigned int slot)
{
    // depth is one higher than when the value was saved, so 2 restores from r6, 3 from r7 and 4 or
    // more from the frame. At 1 nothing was saved and r5 is left alone.
    const int d = depth;
    if (d == 3)
        emit_move(R5, R7);
    else if (d == 2)
        emit_move(R5, R6);
    else if (d >= 4)
        emit_load(R5, slot);
    depth = d - 1;
}

// Compiles one list of nodes and leaves its value in r0. In an operator list each node's operand
// is compiled into r0 and then applied to r5, from left to right. For x + 2, OP_LEFTMOST copies x
// from r0 to r5, the constant 2 is added directly, and r5 goes back to r0. Leaves such as a
// constant or a variable write r0 at once and need no save.
void FNCode::compile_recursive(ExprNode* node)
{
    if (node == nullptr)
        return;
    if (nesting >= kMaxNesting)
        parser->Error("Function expression nested too deeply.");
    ++nesting;

    const bool list = node->op <= OP_LEFTMOST;
    const unsigned int saved = list ? compile_push_result() : 0;

    for (ExprNode* n = node; n != nullptr; n = n->next)
    {
        ExprNode* operand = n->child;
        // A constant operand of an arithmetic operator can be built into the word, which saves
        // loading it into r0. Cases that leave done false fall through to the general path.
        if (operand != nullptr && operand->op == OP_CONSTANT)
        {
            const double c = operand->number;
            bool done = true;
            switch (n->op)
            {
            case OP_ADD:
                if (c != 0.0)
                    emit_constant(OPCODE_ADDI, R5, c);
                break;
            case OP_SUB:
                if (c != 0.0)
                    emit_constant(OPCODE_SUBI, R5, c);
                break;
            case OP_MUL:
                if (c != 1.0)
                    emit_constant(OPCODE_MULI, R5, c);
                break;
            case OP_DIV:
                // A constant divisor of 0 is refused here; a computed one is tested while the
                // function runs.
                if (c == 0.0)
                    parser->Error("Division by zero.");
                if (c != 1.0)
                    emit_constant(OPCODE_MULI, R5, 1.0 / c);
                break;
            case OP_POW:
                if (c == 0.0)
                {
                    // Holds for a base of 0 too, since the base is simply overwritten.
                    emit_constant(OPCODE_LOADI, R5, 1.0);
                    parser->Warning(0, "Zero power optimised to constant 1.0!");
                }
                else if (const char* chain = PowerChain(c))
                    emit_power_chain(chain);
                else
                    done = false;
                break;
            default:
                done = false;
                break;
            }
            if (done)
                continue;
        }

        // The child of a call is its argument list, which compile_call works through itself. For
        // leaves the operand is null and nothing is emitted.
        if (n->op != OP_CALL)
            compile_recursive(operand);

        switch (n->op)
        {
        case OP_CMP_EQ:
        case OP_CMP_NE:
        case OP_CMP_LT:
        case OP_CMP_LE:
        case OP_CMP_GT:
        case OP_CMP_GE:
        {
            // Picked by the distance from OP_CMP_EQ, so the order must follow the six cases above:
            // EQ, NE, LT, LE, GT, GE.
            static const unsigned int kSet[] = {OPCODE_SEQ, OPCODE_SNE, OPCODE_SLT,
                                                OPCODE_SLE, OPCODE_SGT, OPCODE_SGE};
            compile_instruction(OPCODE_CMP, R0, R5, 0);
            emit_register(kSet[n->op - OP_CMP_EQ], R5);
            break;
        }
        case OP_ADD:
            compile_instruction(OPCODE_ADD, R0, R5, 0);
            break;
        case OP_SUB:
            compile_instruction(OPCODE_SUB, R0, R5, 0);
            break;
        case OP_OR:
            // Both sides have been computed by now, so there is no short cut. Two true sides add
            // up to 2, which the last TNE brings back to 1.
            emit_register(OPCODE_TNE, R5);
            emit_register(OPCODE_TNE, R0);
            compile_instruction(OPCODE_ADD, R0, R5, 0);
            emit_register(OPCODE_TNE, R5);
            break;
        case OP_MUL:
            compile_instruction(OPCODE_MUL, R0, R5, 0);
            break;
        case OP_DIV:
            // The test of the divisor has to come before the division it guards.
            emit_register(OPCODE_XEQ, R0);
            compile_instruction(OPCODE_DIV, R0, R5, 0);
            break;
        case OP_AND:
            emit_register(OPCODE_TNE, R5);
            emit_register(OPCODE_TNE, R0);
            compile_instruction(OPCODE_MUL, R0, R5, 0);
            break;
        case OP_POW:
            emit_register(OPCODE_XDZ, R5);
            // The exponent must leave r0 before the base moves in. The library takes the base in
            // r0 and the exponent in r1 and answers in r0.
            emit_move(R1, R0);
            emit_move(R0, R5);
            emit_operand(OPCODE_SYS2, SYS2_POW);
            emit_move(R5, R0);
            break;
        case OP_NEG:
            compile_instruction(OPCODE_NEG, R0, R5, 0);
            break;
        case OP_LEFTMOST:
            emit_move(R5, R0);
            break;
        case OP_CONSTANT:
            emit_constant(OPCODE_LOADI, R0, n->number);
            break;
        case OP_VARIABLE:
            compile_variable(n->name);
            break;
        case OP_MEMBER:
            compile_member(n->name);
            break;
        case OP_CALL:
            compile_call(n->child, n->fn, n->token, n->name);
            break;
        default:
            break;
        }
    }

    if (list)
    {
        // The result moves to r0 first, because the pop may overwrite r5 with the outer running
        // value.
        emit_move(R0, R5);
        compile_pop_result(saved);
    }
    --nesting;
}

void FNCode::compile_variable(const std::string& name)
{
    // These letters always mean the coordinates.
    const unsigned int reg = CoordinateRegister(name);
    if (reg != 0)
    {
        emit_move(R0, reg);
        return;
    }
    // Searched from the newest back, so the variable of an inner sum or prod hides an outer one,
    // or a parameter, of the same name.
    for (unsigned int i = target->local_count; i-- > 0;)
        if (target->local_name[i] == name)
        {
            emit_load(R0, target->local_slot[i]);
            return;
        }
    for (unsigned int j = 0; j < target->param_count; ++j)
        if (target->param_name[j] == name)
        {
            emit_load(R0, j);
            return;
        }
    parser->Expectation_Error("parameter identifier or floating-point constant identifier");
}

void FNCode::compile_member(const std::string& name)
{
    // The results of the multi-value call just compiled at this nesting.
    const int d = depth;
    // Must equal f in compile_user_call, where the results were placed. At depth 1 this is
    // stack_top + 2, above the saved r5 and r6; at depth 3 it is stack_top + 4.
    const unsigned int b = stack_top + static_cast<unsigned int>(std::max(0, d - 2) + std::min(d + 1, 3));
    if (name == "x" || name == "u" || name == "red")
        emit_load(R5, b);
    else if (name == "y" || name == "v" || name == "green")
        emit_load(R5, b + 1);
    else if (name == "z" || name == "blue")
        emit_load(R5, b + 2);
    else if (name == "t" || name == "filter")
        emit_load(R5, b + 3);
    else if (name == "transmit")
        emit_load(R5, b + 4);
    else if (name == "gray" || name == "grey")
    {
        // Builds a weighted sum in r5, with r0 for the single terms. The three weights add up to
        // 1, so equal components give that same value.
        emit_load(R5, b);
        emit_constant(OPCODE_MULI, R5, 0.297);
        emit_load(R0, b + 1);
        emit_constant(OPCODE_MULI, R0, 0.589);
        compile_instruction(OPCODE_ADD, R0, R5, 0);
        emit_load(R0, b + 2);
        emit_constant(OPCODE_MULI, R0, 0.114);
        compile_instruction(OPCODE_ADD, R0, R5, 0);
    }
    else if (name == "hf")
    {
        emit_load(R5, b);
        emit_load(R0, b + 1);
        // The second component counts as a fine step below the first. With both at 1 the sum is
        // about 1.00392, and the last factor brings it just under 1.
        emit_constant(OPCODE_MULI, R0, 0.00392156862745098);
        compile_instruction(OPCODE_ADD, R0, R5, 0);
        emit_constant(OPCODE_MULI, R5, 0.996093);
    }
    else
        parser->Error("Invalid member access: Valid member names are x, y, z, t, u, v,\n"
                      "red, green, blue, grey, filter and transmit.");
}

// ---- Calls ----

void FNCode::compile_call(ExprNode* args, FUNCTION called_number, int called_word, const std::string& name)
{
    // Checked before the switch because the cases below read args without a test of their own.
    if (args == nullptr)
        parser->Error("Invalid number of parameters: At least one parameter expected!");

    switch (called_word)
    {
    case fnword::ATAN2:
        compile_two_arguments(args, name, false, false);
        emit_operand(OPCODE_SYS2, SYS2_ATAN2);
        return;
    case fnword::DIV:
        compile_two_arguments(args, name, true, false);
        emit_operand(OPCODE_SYS2, SYS2_DIV);
        return;
    case fnword::MOD:
        compile_two_arguments(args, name, true, false);
        emit_operand(OPCODE_SYS2, SYS2_FMOD);
        return;
    case fnword::POW:
        compile_two_arguments(args, name, false, true);
        emit_operand(OPCODE_SYS2, SYS2_POW);
        return;
    case fnword::MAX:
    case fnword::MIN:
        compile_min_max(args, name, called_word == fnword::MAX);
        return;
    case fnword::SELECT:
        compile_select(args);
        return;
    case fnword::SUM:
        compile_seq_op(args, OPCODE_ADD, 0.0);
        return;
    case fnword::PROD:
        compile_seq_op(args, OPCODE_MUL, 1.0);
        return;
    case fnword::FUNCTION_IDENTIFIER:
        compile_float_function_call(args, called_number, name);
        return;
    case fnword::VECTOR_FUNCTION_IDENTIFIER:
        compile_vector_function_call(args, called_number, name);
        return;
    case fnword::ABS:
    case fnword::SQR:
    case fnword::LN:
    case fnword::LOG:
    case fnword::DEGREES:
    case fnword::RADIANS:
        // These words have no entry in Sys1Index, so they are listed to keep the default case from
        // rejecting them.
        break;
    default:
        if (Sys1Index(called_word) < 0)
            parser->Expectation_Error("function identifier");
        break;
    }

    // One argument.
    compile_recursive(args->child);
    if (args->next != nullptr)
        parser->Error(Quoted("Invalid number of parameters for '", name, "': Only one parameter expected!"));
    switch (called_word)
    {
    case fnword::ABS:
        compile_instruction(OPCODE_ABS, R0, R0, 0);
        break;
    case fnword::SQR:
        compile_instruction(OPCODE_MUL, R0, R0, 0);
        break;
    case fnword::LN:
        // The argument is tested before the logarithm is taken; LOG does the same.
        emit_register(OPCODE_XLE, R0);
        emit_operand(OPCODE_SYS1, SYS1_LOG);
        break;
    case fnword::LOG:
        emit_register(OPCODE_XLE, R0);
        emit_operand(OPCODE_SYS1, SYS1_LOG10);
        break;
    case fnword::DEGREES:
        emit_constant(OPCODE_MULI, R0, 57.29577951308232);
        break;
    case fnword::RADIANS:
        emit_constant(OPCODE_MULI, R0, 0.017453292519943295);
        break;
    default:
        emit_operand(OPCODE_SYS1, static_cast<unsigned int>(Sys1Index(called_word)));
        break;
    }
}

// Leaves the first argument in r0 and the second in r1. The second is compiled first: for mod(7,
// 3), r0 gets 3, which is tested and kept in r5, then r0 gets 7 and r1 takes the 3.
void FNCode::compile_two_arguments(ExprNode* args, const std::string& name, bool check_zero, bool check_power)
{
    if (args->next == nullptr)
        parser->Error(Quoted("Invalid number of parameters for '", name, "': Two parameters expected!"));
    compile_recursive(args->next->child);
    if (check_zero)
        emit_register(OPCODE_XEQ, R0);
    // Besides saving the outer running value, this raises depth to at least 1, so a list inside
    // the first argument saves r5 instead of losing it.
    const unsigned int saved = compile_push_result();
    emit_move(R5, R0);
    compile_recursive(args->child);
    // Has to come before the pop, which may put another value into r5.
    emit_move(R1, R5);
    compile_pop_result(saved);
    if (check_power)
        emit_register(OPCODE_XDZ, R1);
    if (args->next->next != nullptr)
        parser->Error(Quoted("Invalid number of parameters for '", name, "': Only two parameters expected!"));
}

void FNCode::compile_min_max(ExprNode* args, const std::string& name, bool is_max)
{
    compile_recursive(args->child);
    if (args->next == nullptr)
        parser->Error(
            Quoted("Invalid number of parameters for '", name, "': At least two parameters expected!"));
    for (ExprNode* arg = args->next; arg != nullptr; arg = arg->next)
    {
        // The running value sits in r5 while the next argument is compiled, and then meets it in
        // r1.
        const unsigned int saved = compile_push_result();
        emit_move(R5, R0);
        compile_recursive(arg->child);
        emit_move(R1, R5);
        compile_pop_result(saved);
        // r0 keeps the new argument when it wins, else takes the running
        // value.
        const unsigned int p = position();
        // The branch skips the move: the compare is word p, the branch p + 1 and the move p + 2.
        // For max(2, 5), r1 = 2 is less than r0 = 5, so the jump is taken and 5 stays.
        compile_instruction(OPCODE_CMP, R0, R1, 0);
        emit_operand(is_max ? OPCODE_BLT : OPCODE_BGT, p + 3);
        emit_move(R0, R1);
    }
}

// Lays the code out as test, c, b and, with four arguments, d. A first argument below 0 selects b.
// With three arguments anything else falls through to c; with four a value above 0 selects d and 0
// falls through to c. Only the chosen part runs, and it leaves its value in r0.
void FNCode::compile_select(ExprNode* args)
{
    const unsigned int count = CountArguments(args);
    if (count < 3)
        parser->Error("Invalid number of parameters: Three or four parameters expected!");
    if (count > 4)
        parser->Error("Invalid number of parameters: Only three or four parameters expected!");
    ExprNode* a = args;
    ExprNode* b = a->next;
    ExprNode* c = b->next;
    ExprNode* d = c->next;

    compile_recursive(a->child);
    emit_constant(OPCODE_CMPI, R0, 0.0);
    const unsigned int p1 = position();
    // Holds the place of a forward branch, whose target is not known until the later parts have
    // been compiled.
    emit_operand(OPCODE_NOP, 0);
    unsigned int p2 = 0;
    if (d != nullptr)
    {
        p2 = position();
        emit_operand(OPCODE_NOP, 0);
    }
    compile_recursive(c->child);
    const unsigned int j1 = position();
    emit_operand(OPCODE_NOP, 0);
    compile_recursive(b->child);
    unsigned int j2 = 0;
    if (d != nullptr)
    {
        j2 = position();
        emit_operand(OPCODE_NOP, 0);
        compile_recursive(d->child);
    }
    const unsigned int end = position();
    // j1 is the jump that ends c, so the word behind it is the start of b. In the same way d
    // starts right behind j2.
    compile_instruction(p1, OPCODE_BLT, 0, 0, j1 + 1);
    compile_instruction(j1, OPCODE_JMP, 0, 0, end);
    if (d != nullptr)
    {
        compile_instruction(p2, OPCODE_BGT, 0, 0, j2 + 1);
        compile_instruction(j2, OPCODE_JMP, 0, 0, end);
    }
}

// Compiles sum or prod as a loop over (variable, first, last, body). For sum(i, 1, 3, i * i) the
// total goes 0, 1, 5, 14, and the loop ends when i is 4. A first value above the last leaves the
// start value: 0 for sum, 1 for prod.
void FNCode::compile_seq_op(ExprNode* args, unsigned int opcode, double start)
{
    const unsigned int count = CountArguments(args);
    if (count < 4)
        parser->Error("Invalid number of parameters: Four parameters expected!");
    if (count > 4)
        parser->Error("Invalid number of parameters: Only four parameters expected!");
    if (target->local_count >= kMaxFunctionParameters)
        parser->Error("Too many local variables!");
    const ExprNode* variable = args->child;
    // The first argument must be a bare name; it is not evaluated but names the loop variable.
    if (variable == nullptr || variable->op != OP_VARIABLE || variable->next != nullptr)
        parser->Error("Local variable name expected!");
    ExprNode* from = args->next;
    ExprNode* to = from->next;
    ExprNode* body = to->next;

    const unsigned int saved = compile_push_result();
    const int outer_depth = depth;
    const unsigned int top = stack_top;
    // The first slot not taken by a saved value. Up to depth 3 the saves fit into r6 and r7, so
    // the loop starts at top; at depth 4 one slot is in use and it starts at top + 1.
    const unsigned int b = outer_depth < 3 ? top : top + static_cast<unsigned int>(outer_depth - 3);
    max_stack = std::max(max_stack, static_cast<int>(b + 3));
    // Nested saves go above the loop's three slots (sum, variable, limit).
    depth = static_cast<int>(b - top) + 6;

    // The loop variable is the function code's own copy, cleared when the
    // loop ends (or the compilation is abandoned).
    const unsigned int local = target->local_count;
    target->local_slot[local] = b + 1;
    target->local_name[local] = variable->name;
    target->local_count = static_cast<std::uint8_t>(local + 1);

    emit_constant(OPCODE_LOADI, R5, start);
    emit_store(R5, b);
    compile_recursive(from->child);
    emit_store(R0, b + 1);
    // The limit is computed once, before the loop, and kept in its slot.
    compile_recursive(to->child);
    emit_store(R0, b + 2);

    const unsigned int head = position();
    // The test stands at the head, so the body may run not even once. It compares with "greater",
    // so the limit itself is included; from 1 to 2.5 the body runs for 1 and 2.
    emit_load(R5, b + 1);
    emit_load(R0, b + 2);
    compile_instruction(OPCODE_CMP, R0, R5, 0);
    const unsigned int exit = position();
    emit_operand(OPCODE_NOP, 0);

    compile_recursive(body->child);
    // The total is fetched again from its slot because the body is free to use r5.
    emit_load(R5, b);
    compile_instruction(opcode, R0, R5, 0);
    emit_store(R5, b);
    emit_load(R5, b + 1);
    emit_constant(OPCODE_ADDI, R5, 1.0);
    emit_store(R5, b + 1);
    emit_operand(OPCODE_JMP, head);

    // The exit branch goes to the word behind the loop, which loads the total into r0.
    compile_instruction(exit, OPCODE_BGT, 0, 0, position());
    emit_load(R0, b);

    target->local_count = static_cast<std::uint8_t>(local);
    target->local_slot[local] = 0;
    target->local_name[local].clear();
    // depth has to be back at its value from after the push, or the pop would restore from the
    // wrong place.
    depth = outer_depth;
    compile_pop_result(saved);
}

void FNCode::compile_float_function_call(ExprNode* args, FUNCTION called_number, const std::string& name)
{
    // No result slots are set aside: the value comes back in r0.
    compile_user_call(args, called_number, name, false);
}

void FNCode::compile_vector_function_call(ExprNode* args, FUNCTION called_number, const std::string& name)
{
    // The results stay in frame slots, where compile_member picks one of them.
    compile_user_call(args, called_number, name, true);
}

// Saves the registers, computes the arguments into the frame, calls and restores. From slot e
// upwards the frame holds the saved registers, from f the results and from a the arguments. With
// depth 1, stack_top 3, no result slots and two parameters, r5 and r6 go to slots 3 and 4, the
// arguments to 5 and 6, and stack_top becomes 7 meanwhile.
void FNCode::compile_user_call(ExprNode* args, FUNCTION called_number, const std::string& name,
                               bool multi_value)
{
    // A call of the function's own name reaches the function the name
    // stood for before this declaration.
    if (name == target->name)
        parser->PossibleError("Recursive function calls are not allowed!");
    if (vm->ReferenceCount(called_number) <= 0)
        parser->Error("Unknown user defined function.");

    const FunctionCode* callee = vm->GetFunction(called_number);
    const unsigned int params = callee->param_count;
    const unsigned int results = multi_value ? callee->result_count : 0;
    const unsigned int callee_depth = callee->call_depth;
    // A run never needs more frames than a context's call stack holds.
    if (callee_depth >= kFunctionCallStackSize)
        parser->Error("Function calls nested more than " + std::to_string(kFunctionCallStackSize) + " deep.");
    vm->GetFunctionAndReference(called_number);
    // Noted once per call, even for the same function, so that abandon drops exactly as many
    // references as were taken.
    references.push_back(called_number);
    target->call_depth = std::max(target->call_depth, callee_depth + 1);

    const int d = depth;
    const unsigned int t = stack_top;
    const unsigned int e = t + static_cast<unsigned int>(std::max(0, d - 2));
    const unsigned int f = e + static_cast<unsigned int>(std::min(d + 1, 3));
    const unsigned int a = f + results;

    emit_store(R5, e);
    if (d > 0)
        emit_store(R6, e + 1);
    if (d > 1)
        emit_store(R7, e + 2);

    // The registers are saved, so the arguments start again at depth 0 and may use r5 to r7. The
    // higher stack_top keeps their own saves and inner calls off the arguments already stored.
    depth = 0;
    stack_top = a + params;
    max_stack = std::max(max_stack, static_cast<int>(a + params));

    unsigned int supplied = 0;
    for (ExprNode* group = args; group != nullptr; group = group->next, ++supplied)
    {
        compile_recursive(group->child);
        emit_store(R0, a + supplied);
    }
    // Checked only after all arguments have been compiled; the words emitted for surplus ones
    // vanish with the rest when the error abandons the function.
    if (supplied != params)
        parser->Error("Invalid number of parameters: " + std::to_string(supplied) + " supplied, " +
                      std::to_string(params) + " required!");

    // Brings back the caller's view of the frame, which the restoring loads and a following
    // compile_member rely on.
    depth = d;
    stack_top = t;
    // The same f goes to PUSH and POP, so the frame is back in place before the saved registers
    // are loaded.
    emit_operand(OPCODE_PUSH, f);
    emit_operand(OPCODE_CALL, called_number);
    emit_operand(OPCODE_POP, f);

    // Undoes the stores above in the same pattern and leaves r0 alone, which holds the value of a
    // single-valued call.
    emit_load(R5, e);
    if (d > 0)
        emit_load(R6, e + 1);
    if (d > 1)
        emit_load(R7, e + 2);
    // The callee overwrote the coordinate registers.
    compile_parameters();
}

} // namespace qel
