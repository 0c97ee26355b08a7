/*
 * Runs compiled functions for a small register machine. A run fetches one word at a time, splits
 * it into an operation and an operand k, and works on eight double registers, a comparison flag
 * and a value stack addressed from a frame base. Words for library and internal functions go
 * through tables indexed by k, while calls between compiled functions use a separate stack of
 * return frames. Registers and flag are shared by all nested calls of a run, and r0 carries the
 * final result. Conditions that can't be handled end the run with an exception.
 */
#include "backend/vm/fpu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"
#include "base/errors.h"

namespace qel
{

// Each row gives a mnemonic, its base code and a number for the operand form: 0 takes two
// registers, 1 a register and a constant, 2 one register, 3 only k, 4 nothing, 5 a register with a
// global or frame slot. The null name marks the end. The interpreter loop switches on the codes
// directly and doesn't read this table.
const Opcode QELFPU_Opcodes[] = {
    {"add", OPCODE_ADD, 0},   {"sub", OPCODE_SUB, 0},     {"mul", OPCODE_MUL, 0},
    {"div", OPCODE_DIV, 0},   {"mod", OPCODE_MOD, 0},     {"move", OPCODE_MOVE, 0},
    {"cmp", OPCODE_CMP, 0},   {"neg", OPCODE_NEG, 0},     {"abs", OPCODE_ABS, 0},
    {"addi", OPCODE_ADDI, 1}, {"subi", OPCODE_SUBI, 1},   {"muli", OPCODE_MULI, 1},
    {"divi", OPCODE_DIVI, 1}, {"modi", OPCODE_MODI, 1},   {"loadi", OPCODE_LOADI, 1},
    {"cmpi", OPCODE_CMPI, 1}, {"seq", OPCODE_SEQ, 2},     {"sne", OPCODE_SNE, 2},
    {"slt", OPCODE_SLT, 2},   {"sle", OPCODE_SLE, 2},     {"sgt", OPCODE_SGT, 2},
    {"sge", OPCODE_SGE, 2},   {"teq", OPCODE_TEQ, 2},     {"tne", OPCODE_TNE, 2},
    {"load", OPCODE_LOAD, 5}, {"store", OPCODE_STORE, 5}, {"xeq", OPCODE_XEQ, 2},
    {"xne", OPCODE_XNE, 2},   {"xlt", OPCODE_XLT, 2},     {"xle", OPCODE_XLE, 2},
    {"xgt", OPCODE_XGT, 2},   {"xge", OPCODE_XGE, 2},     {"xdz", OPCODE_XDZ, 2},
    {"beq", OPCODE_BEQ, 3},   {"bne", OPCODE_BNE, 3},     {"blt", OPCODE_BLT, 3},
    {"ble", OPCODE_BLE, 3},   {"bgt", OPCODE_BGT, 3},     {"bge", OPCODE_BGE, 3},
    {"jsr", OPCODE_JSR, 3},   {"jmp", OPCODE_JMP, 3},     {"rts", OPCODE_RTS, 4},
    {"call", OPCODE_CALL, 3}, {"sys1", OPCODE_SYS1, 3},   {"sys2", OPCODE_SYS2, 3},
    {"trap", OPCODE_TRAP, 3}, {"traps", OPCODE_TRAPS, 3}, {"grow", OPCODE_GROW, 3},
    {"push", OPCODE_PUSH, 3}, {"pop", OPCODE_POP, 3},     {"nop", OPCODE_NOP, 4},
    {nullptr, 0, 0}};

// Truncates toward zero and clamps to the range of a 32-bit signed integer, but keeps the result a
// double, so no out-of-range conversion to an integer type ever happens.
double math_int(double x)
{
    // NaN fails both range tests below and would come out of trunc still as NaN, so it is mapped
    // to 0 first.
    if (std::isnan(x))
        return 0.0;
    // The bound is one above the largest result because 2147483647.9 still truncates to 2147483647
    // and needs no clamp.
    if (x >= 2147483648.0)
        return 2147483647.0;
    // Likewise -2147483648.5 truncates to -2147483648, which is in range; clamping starts only a
    // full unit lower.
    if (x <= -2147483649.0)
        return -2147483648.0;
    // Rounds toward zero, unlike floor: 2.7 gives 2 and -2.7 gives -2.
    return std::trunc(x);
}

// Integer division on doubles: 7 / 2 gives 3 and -7 / 2 gives -3.
double math_div(double a, double b)
{
    // A zero divisor needs no test of its own: with IEEE doubles 1 / 0 is infinity, which clamps
    // to 2147483647, and 0 / 0 is NaN, which becomes 0.
    return math_int(a / b);
}

namespace
{

// The library's functions are overloaded: these pin the double forms.
double Sin(double x)
{
    return std::sin(x);
}
double Cos(double x)
{
    return std::cos(x);
}
double Tan(double x)
{
    return std::tan(x);
}
// Like the other wrappers it does no domain check: an argument outside -1 to 1 yields NaN, which
// travels on through the registers.
double Asin(double x)
{
    return std::asin(x);
}
double Acos(double x)
{
    return std::acos(x);
}
double Atan(double x)
{
    return std::atan(x);
}
double Sinh(double x)
{
    return std::sinh(x);
}
double Cosh(double x)
{
    return std::cosh(x);
}
double Tanh(double x)
{
    return std::tanh(x);
}
double Asinh(double x)
{
    return std::asinh(x);
}
double Acosh(double x)
{
    return std::acosh(x);
}
// The ends of the domain, -1 and 1, give infinities; beyond them the result is NaN.
double Atanh(double x)
{
    return std::atanh(x);
}
double Floor(double x)
{
    return std::floor(x);
}
double Ceil(double x)
{
    return std::ceil(x);
}
// A negative argument gives NaN rather than an exception.
double Sqrt(double x)
{
    return std::sqrt(x);
}
double Exp(double x)
{
    return std::exp(x);
}
// Natural logarithm: zero gives minus infinity and a negative argument gives NaN.
double Log(double x)
{
    return std::log(x);
}
double Log10(double x)
{
    return std::log10(x);
}
double Pow(double a, double b)
{
    return std::pow(a, b);
}
// The first argument is the ordinate, so compiled code must have y in r0 and x in r1.
double Atan2(double a, double b)
{
    return std::atan2(a, b);
}
// The result takes the sign of the first argument: Fmod(-7, 3) is -1.
double Fmod(double a, double b)
{
    return std::fmod(a, b);
}

} // namespace

// The position is the operand k of sys1, from Sin at 0 to math_int at 18, so the order is part of
// the compiled format. The interpreter checks k against the size but doesn't test for null, so
// every position must be filled.
const Sys1 QELFPU_Sys1Table[QELFPU_Sys1TableSize] = {Sin,  Cos,  Tan,   Asin,  Acos,    Atan,  Sinh,
                                                     Cosh, Tanh, Asinh, Acosh, Atanh,   Floor, Ceil,
                                                     Sqrt, Exp,  Log,   Log10, math_int};

// Indexed by the operand of sys2, with r0 as first and r1 as second argument: r0 = 7, r1 = 2 and k
// = 3 reach math_div and leave 3 in r0. As above, no position may be empty.
const Sys2 QELFPU_Sys2Table[QELFPU_Sys2TableSize] = {Pow, Atan2, Fmod, math_div};

// The tables of internal functions are in fntables.cpp.

namespace
{

// Callers pass their own __LINE__, so the exception points at the check that failed and not at
// this helper. Since it never returns, code after a failed check can rely on the condition being
// met.
[[noreturn]] void Stop(int line, const std::string& text)
{
    throw qel_base::Exception("QELFPU_RunDefault", __FILE__, static_cast<unsigned int>(line),
                              qel_base::CannotHandleRequest, text.c_str());
}

// The buffer is large enough for any 32-bit k: the text with ten digits takes 46 characters and
// the terminator.
[[noreturn]] void MissingInternal(int line, unsigned int k)
{
    char text[64];
    std::snprintf(text, sizeof(text), "Internal function %u is not available.", k);
    Stop(line, text);
}

// The words of a function about to run. A run only ever continues at a
// position below the length: a body must end with rts or jmp, so that no
// word falls through past the end, and every jump target is checked where
// the jump is taken.
const FunctionCode* Enter(FunctionVM* vm, FUNCTION number)
{
    // Called for the first function and again for each call word, so a function is checked before
    // any of its words run.
    const FunctionCode* f = vm->GetFunction(number);
    // Must come before back(), which is undefined on an empty vector.
    if (f->code.empty())
        Stop(__LINE__, "User-defined function '" + f->name + "' has not been compiled.");
    // Only the final word is examined; rts or jmp elsewhere in the body has no bearing on this
    // test.
    const unsigned int last = GET_OP(f->code.back());
    if (last != OPCODE_RTS && last != OPCODE_JMP)
        Stop(__LINE__, "User-defined function '" + f->name + "' has malformed instruction words.");
    return f;
}

// Flag of a comparison of a with b: 2 less, 1 equal, 0 greater, 3 unordered
// (a NaN on either side).
inline int Compare(double a, double b)
{
    // If either side is NaN all three tests are false and the chain ends at 3. Compare(1, 2) is 2,
    // and -0.0 against 0.0 is 1.
    return a < b ? 2 : a > b ? 0 : a == b ? 1 : 3;
}

// The set and branch conditions on the flag. With flag 3 (unordered) every
// ordered relation is false and only "not equal" holds, as for IEEE
// comparisons in the host language.
inline bool IsEq(int flag)
{
    return flag == 1;
}
// Accepts 0, 2 and 3, so a comparison with NaN counts as not equal.
inline bool IsNe(int flag)
{
    return flag != 1;
}
inline bool IsLt(int flag)
{
    return flag == 2;
}
// Written as a list of accepted flags and not as the negation of IsGt, which would wrongly accept
// the unordered flag 3.
inline bool IsLe(int flag)
{
    return flag == 1 || flag == 2;
}
inline bool IsGt(int flag)
{
    return flag == 0;
}
// For the same reason this isn't the negation of IsLt.
inline bool IsGe(int flag)
{
    return flag == 0 || flag == 1;
}

} // namespace

// The case labels of every register form are generated, so that the switch
// itself decodes the register numbers: each case works on named locals.
#define QEL_FPU_D(X, s) X(s, 0) X(s, 1) X(s, 2) X(s, 3) X(s, 4) X(s, 5) X(s, 6) X(s, 7)
// Expands X for all 64 register pairs. The source is the high part of the offset: s = 2 and d = 3
// give base + 2 * 8 + 3 = base + 19. The numbers must be plain digits, since they are pasted onto
// r to form the local's name.
#define QEL_FPU_SD(X)                                                                                        \
    QEL_FPU_D(X, 0)                                                                                          \
    QEL_FPU_D(X, 1)                                                                                          \
    QEL_FPU_D(X, 2) QEL_FPU_D(X, 3) QEL_FPU_D(X, 4) QEL_FPU_D(X, 5) QEL_FPU_D(X, 6) QEL_FPU_D(X, 7)
// Eight cases, one per register, at base + 0 to base + 7.
#define QEL_FPU_R(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// Two registers: r[d] = r[d] op r[s].
#define QEL_FPU_ADD(s, d)                                                                                    \
    case OPCODE_ADD + s * 8 + d:                                                                             \
        r##d += r##s;                                                                                        \
        break;
// Subtracting a register from itself is fixed at 0.0, even where the arithmetic would give NaN, as
// for infinity or NaN itself.
#define QEL_FPU_SUB(s, d)                                                                                    \
    case OPCODE_SUB + s * 8 + d:                                                                             \
        r##d = (s == d) ? 0.0 : r##d - r##s;                                                                 \
        break;
#define QEL_FPU_MUL(s, d)                                                                                    \
    case OPCODE_MUL + s * 8 + d:                                                                             \
        r##d *= r##s;                                                                                        \
        break;
// There is no test for a zero divisor; the IEEE result, infinity or NaN, stays in the register.
#define QEL_FPU_DIV(s, d)                                                                                    \
    case OPCODE_DIV + s * 8 + d:                                                                             \
        r##d /= r##s;                                                                                        \
        break;
// Truncated remainder with the sign of r[d], so -7 mod 3 is -1; a zero divisor gives NaN.
#define QEL_FPU_MOD(s, d)                                                                                    \
    case OPCODE_MOD + s * 8 + d:                                                                             \
        r##d = std::fmod(r##d, r##s);                                                                        \
        break;
#define QEL_FPU_MOVE(s, d)                                                                                   \
    case OPCODE_MOVE + s * 8 + d:                                                                            \
        r##d = r##s;                                                                                         \
        break;
// The destination register is the left operand: r[d] = 1 and r[s] = 2 set the flag to 2, less. No
// register changes.
#define QEL_FPU_CMP(s, d)                                                                                    \
    case OPCODE_CMP + s * 8 + d:                                                                             \
        flag = Compare(r##d, r##s);                                                                          \
        break;
// Unlike add or mul, this reads only r[s]; the old value of r[d] is lost.
#define QEL_FPU_NEG(s, d)                                                                                    \
    case OPCODE_NEG + s * 8 + d:                                                                             \
        r##d = -r##s;                                                                                        \
        break;
#define QEL_FPU_ABS(s, d)                                                                                    \
    case OPCODE_ABS + s * 8 + d:                                                                             \
        r##d = std::fabs(r##s);                                                                              \
        break;

// Register and constant.
#define QEL_FPU_ADDI(n)                                                                                      \
    case OPCODE_ADDI + n:                                                                                    \
        r##n += constants[k];                                                                                \
        break;
// The constant is always the right operand, so this computes register minus constant, never the
// reverse.
#define QEL_FPU_SUBI(n)                                                                                      \
    case OPCODE_SUBI + n:                                                                                    \
        r##n -= constants[k];                                                                                \
        break;
#define QEL_FPU_MULI(n)                                                                                      \
    case OPCODE_MULI + n:                                                                                    \
        r##n *= constants[k];                                                                                \
        break;
#define QEL_FPU_DIVI(n)                                                                                      \
    case OPCODE_DIVI + n:                                                                                    \
        r##n /= constants[k];                                                                                \
        break;
#define QEL_FPU_MODI(n)                                                                                      \
    case OPCODE_MODI + n:                                                                                    \
        r##n = std::fmod(r##n, constants[k]);                                                                \
        break;
#define QEL_FPU_LOADI(n)                                                                                     \
    case OPCODE_LOADI + n:                                                                                   \
        r##n = constants[k];                                                                                 \
        break;
// The register is on the left, as in cmp, so a following blt jumps when the register is below the
// constant.
#define QEL_FPU_CMPI(n)                                                                                      \
    case OPCODE_CMPI + n:                                                                                    \
        flag = Compare(r##n, constants[k]);                                                                  \
        break;

// One register: truth values of the flag and of the register.
#define QEL_FPU_SET(n, base, test)                                                                           \
    case base + n:                                                                                           \
        r##n = test(flag) ? 1.0 : 0.0;                                                                       \
        break;
// The set forms read the flag without changing it, so several sets and branches can follow a
// single cmp.
#define QEL_FPU_SEQ(n) QEL_FPU_SET(n, OPCODE_SEQ, IsEq)
#define QEL_FPU_SNE(n) QEL_FPU_SET(n, OPCODE_SNE, IsNe)
#define QEL_FPU_SLT(n) QEL_FPU_SET(n, OPCODE_SLT, IsLt)
#define QEL_FPU_SLE(n) QEL_FPU_SET(n, OPCODE_SLE, IsLe)
#define QEL_FPU_SGT(n) QEL_FPU_SET(n, OPCODE_SGT, IsGt)
#define QEL_FPU_SGE(n) QEL_FPU_SET(n, OPCODE_SGE, IsGe)
// Tests the register itself and leaves the flag alone, which makes it a logical not: 0 becomes 1,
// anything else 0. NaN equals nothing and gives 0.
#define QEL_FPU_TEQ(n)                                                                                       \
    case OPCODE_TEQ + n:                                                                                     \
        r##n = (r##n == 0.0) ? 1.0 : 0.0;                                                                    \
        break;
// Turns a value into a truth value; NaN differs from 0 and therefore gives 1.
#define QEL_FPU_TNE(n)                                                                                       \
    case OPCODE_TNE + n:                                                                                     \
        r##n = (r##n != 0.0) ? 1.0 : 0.0;                                                                    \
        break;

// Globals (base + r) and frame slots (base + 8 + r).
#define QEL_FPU_LOAD(n)                                                                                      \
    case OPCODE_LOAD + n:                                                                                    \
        r##n = vm->GetGlobal(k);                                                                             \
        break;                                                                                               \
    case OPCODE_LOAD + 8 + n:                                                                                \
        r##n = stack[sp + k];                                                                                \
        break;
// Mirrors load: the first eight codes write global k, the next eight write slot k of the current
// frame. With sp = 10 and k = 2 the value goes to stack[12].
#define QEL_FPU_STORE(n)                                                                                     \
    case OPCODE_STORE + n:                                                                                   \
        vm->SetGlobal(k, r##n);                                                                              \
        break;                                                                                               \
    case OPCODE_STORE + 8 + n:                                                                               \
        stack[sp + k] = r##n;                                                                                \
        break;

// Branches carry no register, so each has a single case. When taken, continue restarts the
// interpreter loop and skips the ++pc at its end, so the target word itself runs next. When not
// taken, break leads to that ++pc. The target is checked only on a taken branch.
#define QEL_FPU_BRANCH(base, test)                                                                           \
    case base:                                                                                               \
        if (test(flag))                                                                                      \
        {                                                                                                    \
            if (k >= length)                                                                                 \
                Stop(__LINE__, "Jump outside a compiled function.");                                         \
            pc = k;                                                                                          \
            continue;                                                                                        \
        }                                                                                                    \
        break;

// Runs one function to its outermost rts and returns r0. Arguments aren't loaded here: the
// registers start at zero and the function reads its frame from slot 0 of the context's value
// stack, so the caller must have put them there beforehand.
double QELFPU_RunDefault(FPUContext* context, FUNCTION function)
{
    if (context == nullptr || context->vm == nullptr)
        Stop(__LINE__, "No function context.");
    FunctionVM* const vm = context->vm;
    // Counts runs, not the call words inside them; without thread data the run goes uncounted.
    if (context->thread_data != nullptr)
        ++context->thread_data->Stats()[Ray_Function_VM_Calls];

    // The pool is read-only while functions run.
    const double* const constants = vm->Constants();
    // Each frame holds two numbers: the position of the calling word and the function it belongs
    // to. Registers, flag and sp aren't saved.
    unsigned int(*const frames)[2] = context->call_stack;

    const FunctionCode* f = Enter(vm, function);
    // code and length are local copies for the current function and must be replaced together
    // whenever current changes, or jumps would be checked against the wrong body.
    const FPUInstruction* code = f->code.data();
    unsigned int length = f->code_length();
    FUNCTION current = function;
    unsigned int pc = 0;
    unsigned int sp = 0;
    unsigned int depth = 0;
    // Zero means greater, so a branch ahead of any comparison behaves as if one had found the left
    // side larger.
    int flag = 0;
    // Cached from the context; both must be read again after anything that can move or enlarge the
    // stack.
    double* stack = context->value_stack;
    unsigned int stack_size = context->value_stack_size;
    double r0 = 0.0, r1 = 0.0, r2 = 0.0, r3 = 0.0, r4 = 0.0, r5 = 0.0, r6 = 0.0, r7 = 0.0;

    // Invariants: pc < length; sp < stack_size, and sp + k < stack_size after
    // a grow k, which the compiler puts first in every function to cover
    // every frame slot it touches.
    for (;;)
    {
        const FPUInstruction word = code[pc];
        // Decoded for every word, though the register-only forms ignore it.
        const unsigned int k = GET_K(word);
        switch (GET_OP(word))
        {
            QEL_FPU_SD(QEL_FPU_ADD)
            QEL_FPU_SD(QEL_FPU_SUB)
            QEL_FPU_SD(QEL_FPU_MUL)
            QEL_FPU_SD(QEL_FPU_DIV)
            QEL_FPU_SD(QEL_FPU_MOD)
            QEL_FPU_SD(QEL_FPU_MOVE)
            QEL_FPU_SD(QEL_FPU_CMP)
            QEL_FPU_SD(QEL_FPU_NEG)
            QEL_FPU_SD(QEL_FPU_ABS)

            QEL_FPU_R(QEL_FPU_ADDI)
            QEL_FPU_R(QEL_FPU_SUBI)
            QEL_FPU_R(QEL_FPU_MULI)
            QEL_FPU_R(QEL_FPU_DIVI)
            QEL_FPU_R(QEL_FPU_MODI)
            QEL_FPU_R(QEL_FPU_LOADI)
            QEL_FPU_R(QEL_FPU_CMPI)

            QEL_FPU_R(QEL_FPU_SEQ)
            QEL_FPU_R(QEL_FPU_SNE)
            QEL_FPU_R(QEL_FPU_SLT)
            QEL_FPU_R(QEL_FPU_SLE)
            QEL_FPU_R(QEL_FPU_SGT)
            QEL_FPU_R(QEL_FPU_SGE)
            QEL_FPU_R(QEL_FPU_TEQ)
            QEL_FPU_R(QEL_FPU_TNE)

            QEL_FPU_R(QEL_FPU_LOAD)
            QEL_FPU_R(QEL_FPU_STORE)

            QEL_FPU_BRANCH(OPCODE_BEQ, IsEq)
            QEL_FPU_BRANCH(OPCODE_BNE, IsNe)
            QEL_FPU_BRANCH(OPCODE_BLT, IsLt)
            QEL_FPU_BRANCH(OPCODE_BLE, IsLe)
            QEL_FPU_BRANCH(OPCODE_BGT, IsGt)
            QEL_FPU_BRANCH(OPCODE_BGE, IsGe)

        case OPCODE_JMP:
            // k is unsigned, so one test covers the range; k equal to length is already one past
            // the last word.
            if (k >= length)
                Stop(__LINE__, "Jump outside a compiled function.");
            pc = k;
            continue;

        case OPCODE_JSR:
            // Target and depth are both tested before the frame is written, so a refused jump
            // leaves no partial frame.
            if (k >= length)
                Stop(__LINE__, "Jump outside a compiled function.");
            if (depth >= kFunctionCallStackSize)
                Stop(__LINE__, "Function calls nested too deeply.");
            // Saves the position of the jsr itself, not the next word: a jsr at 5 stores 5, and
            // the ++pc after rts resumes at 6.
            frames[depth][0] = pc;
            frames[depth][1] = current;
            ++depth;
            // A local subroutine stays in the same body, so code, length and current keep their
            // values.
            pc = k;
            continue;

        case OPCODE_CALL:
            if (depth >= kFunctionCallStackSize)
                Stop(__LINE__, "Function calls nested too deeply.");
            // Checks the callee before switching to it. The frame below still records the caller,
            // because current changes only afterwards.
            f = Enter(vm, k);
            frames[depth][0] = pc;
            frames[depth][1] = current;
            ++depth;
            current = k;
            code = f->code.data();
            length = f->code_length();
            pc = 0;
            continue;

        case OPCODE_RTS:
            // With no frame left, this rts belongs to the function the run started with, so the
            // whole run ends.
            if (depth == 0)
                return r0;
            --depth;
            pc = frames[depth][0];
            // A return from jsr, or from a function that called itself, stays in the same body and
            // needs no new lookup.
            if (frames[depth][1] != current)
            {
                current = frames[depth][1];
                // A plain lookup is enough, since the caller passed Enter before it could run.
                f = vm->GetFunction(current);
                code = f->code.data();
                length = f->code_length();
            }
            // The frame holds the calling word, which is never the last of
            // its function (that is rts or jmp).
            break;

        case OPCODE_SYS1:
            if (k >= QELFPU_Sys1TableSize)
                Stop(__LINE__, "Unknown library function in a compiled function.");
            r0 = QELFPU_Sys1Table[k](r0);
            break;

        case OPCODE_SYS2:
            if (k >= QELFPU_Sys2TableSize)
                Stop(__LINE__, "Unknown library function in a compiled function.");
            // Both arguments are read before r0 is overwritten; r1 keeps its value.
            r0 = QELFPU_Sys2Table[k](r0, r1);
            break;

        case OPCODE_TRAP:
            if (k >= QELFPU_TrapTableSize || QELFPU_TrapTable[k].function == nullptr)
                MissingInternal(__LINE__, k);
            // The internal function gets a pointer to the current frame base, so its arguments are
            // the slots from sp upward, which the compiled code must have stored before the trap.
            r0 = QELFPU_TrapTable[k].function(context, stack + sp, current);
            // The internal function may have moved the stack (SetLocal).
            stack = context->value_stack;
            stack_size = context->value_stack_size;
            break;

        case OPCODE_TRAPS:
            if (k >= QELFPU_TrapSTableSize || QELFPU_TrapSTable[k].function == nullptr)
                MissingInternal(__LINE__, k);
            // Nothing is assigned to r0 here, so it keeps its earlier value. The extra sp gives
            // the frame base as an index, which stays meaningful if the stack moves.
            QELFPU_TrapSTable[k].function(context, stack + sp, current, sp);
            stack = context->value_stack;
            stack_size = context->value_stack_size;
            break;

        case OPCODE_GROW:
        {
            // The highest slot the function may touch. Growing reserves room only; sp moves with
            // push and pop.
            const unsigned int n = sp + k; // both below 2^20: no overflow
            if (n > kFunctionTableLimit - 1)
                Stop(__LINE__, "Function needs too many stack slots.");
            // Slot n exists only if n is below the size, so equality already calls for more room.
            if (n >= stack_size)
            {
                // At least k + 1 slots are added to the old size. As sp is below that size, sp + k
                // then lies below the new one, and the minimum step keeps small requests from
                // causing repeated growth.
                context->GrowValueStack(std::size_t(stack_size) + std::max(k + 1, kFunctionValueStackSize));
                stack = context->value_stack;
                stack_size = context->value_stack_size;
            }
            break;
        }

        case OPCODE_PUSH:
            // A frame base outside the stack would let the callee's frame
            // (an internal function has no grow of its own) leave it; the
            // caller's grow always covers the offset it pushes.
            if (k >= stack_size - sp)
                Stop(__LINE__, "Function needs too many stack slots.");
            // Moves the frame base up for the callee. With 100 slots and sp = 90, a push of 9
            // reaches 99 and a push of 10 is refused above.
            sp += k;
            break;

        case OPCODE_POP:
            // sp is unsigned, so popping more than it holds would wrap around to a huge index.
            if (k > sp)
                Stop(__LINE__, "Function stack popped below its base.");
            // rts doesn't restore sp, so compiled code must undo each push with a matching pop.
            sp -= k;
            break;

        default:
            // xeq .. xdz, nop and every field without an operation.
            break;
        }
        // Reached by every case that leaves the switch with break. After rts it steps past the
        // calling word, while taken jumps and calls bypass it with continue.
        ++pc;
    }
}

} // namespace qel
