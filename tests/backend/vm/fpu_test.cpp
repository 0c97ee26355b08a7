/*
 * Builds short programs out of instruction words, runs them on the function virtual machine and
 * checks registers, frame slots, globals, error texts and run counts. The fixture's helpers form a
 * word from a base code, register numbers and an operand; Add registers a word list as a function,
 * and Run executes it and gives back r0. Constants, functions, globals and the context's value
 * stack persist through one test, so later runs see what earlier ones left, and the stack size
 * checks depend on the order of their runs. The tests without the fixture cover the integer
 * helpers, the opcode name table and the run counter.
 */
#include "backend/vm/fpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/vmprograms.h"

namespace
{

using namespace qel;
using qel_test::ErrorText;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal to the bit, so that signed zeros and NaN signs count.
bool SameBits(double a, double b)
{
    // The bytes are copied into integers because reading a double through an integer pointer would
    // break the aliasing rules.
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

class FpuTest : public ::testing::Test
{
protected:
    void SetUp() override { ctx = vm.NewContext(nullptr); }

    // Words of the forms the compiler emits.
    static FPUInstruction Two(unsigned int base, unsigned int s, unsigned int d)
    {
        // The source sits in bits 3 to 5 and the destination in bits 0 to 2, so both must be 0 to
        // 7; a larger number would spill into another opcode. Adding r6 to r3 gives 0x000 + 6 * 8
        // + 3 = 0x033.
        return MakeInstruction(base + s * 8 + d, 0);
    }
    static FPUInstruction One(unsigned int base, unsigned int r, unsigned int k = 0)
    {
        return MakeInstruction(base + r, k);
    }
    static FPUInstruction Frame(unsigned int base, unsigned int r, unsigned int slot)
    {
        // The added 8 selects the frame form of load and store; without it the same base addresses
        // a global. With load at 0x2c0, r1 from a frame slot is 0x2c9, while r1 from a global is
        // 0x2c1.
        return MakeInstruction(base + 8 + r, slot);
    }
    static FPUInstruction Op(unsigned int code, unsigned int k = 0) { return MakeInstruction(code, k); }
    // The operand is the index that AddConstant returns, not the value itself, so the word is only
    // valid in functions of this vm.
    FPUInstruction LoadI(unsigned int r, double value) { return One(OPCODE_LOADI, r, vm.AddConstant(value)); }
    FPUInstruction WithConstant(unsigned int base, unsigned int r, double value)
    {
        return One(base, r, vm.AddConstant(value));
    }

    FUNCTION Add(const std::vector<FPUInstruction>& words, const char* name = "f")
    {
        // The returned number is what a call word takes as its operand, so a callee has to be
        // added before its caller is built. The default name "f" appears in the error texts that
        // some tests expect.
        FunctionCode f;
        f.name = name;
        f.code = words;
        return vm.AddFunction(&f);
    }
    // Each call registers one more function, and nothing removes it before the test ends.
    double Run(const std::vector<FPUInstruction>& words) { return QELFPU_RunDefault(ctx, Add(words)); }

    // Value of register r after the words: r is moved to r0 before the end.
    double RegisterAfter(std::vector<FPUInstruction> words, unsigned int r)
    {
        // The words must not end in an rts of their own, or this move would not be reached. A
        // branch that falls through at the end of the list lands here. The list is a copy, so the
        // caller's words stay unchanged.
        words.push_back(Two(OPCODE_MOVE, r, 0));
        words.push_back(Op(OPCODE_RTS));
        return Run(words);
    }

    FunctionVM vm;
    // The value stack in this context outlives a run: its size and slot contents carry over to the
    // next run in the same test.
    FPUContext* ctx = nullptr;
};

TEST_F(FpuTest, EveryOperationOnRegistersAndConstants)
{
    struct Case
    {
        const char* what;
        std::vector<FPUInstruction> words;
        unsigned int result; // register read after the words
        double expected;
    };
    // In two-register words the source comes first and the destination second, so sub 2, 1
    // computes r1 = 10 - 4. Word 0x080 is mul with both register fields 0, which squares r0: 3 * 3
    // = 9. The infinite sub case matters because plain IEEE subtraction of infinity from itself
    // would give NaN, not 0. For mod, -7.5 less -3 * 2 leaves -1.5.
    const Case cases[] = {
        {"loadi 3, mul r0 by itself (field 0x080)", {LoadI(0, 3.0), Op(0x080)}, 0, 9.0},
        {"add r6 to r3", {LoadI(3, 2.0), LoadI(6, 5.0), Two(OPCODE_ADD, 6, 3)}, 3, 7.0},
        {"add leaves the source", {LoadI(3, 2.0), LoadI(6, 5.0), Two(OPCODE_ADD, 6, 3)}, 6, 5.0},
        {"sub r2 from r1", {LoadI(1, 10.0), LoadI(2, 4.0), Two(OPCODE_SUB, 2, 1)}, 1, 6.0},
        {"sub of a register from itself is 0, even infinite",
         {LoadI(4, kInf), Two(OPCODE_SUB, 4, 4)},
         4,
         0.0},
        {"mul r2 into r7", {LoadI(7, -3.0), LoadI(2, 4.0), Two(OPCODE_MUL, 2, 7)}, 7, -12.0},
        {"div r0 by r5", {LoadI(0, 1.0), LoadI(5, 4.0), Two(OPCODE_DIV, 5, 0)}, 0, 0.25},
        {"div by zero is infinite", {LoadI(0, -1.0), LoadI(1, 0.0), Two(OPCODE_DIV, 1, 0)}, 0, -kInf},
        {"mod keeps the dividend's sign", {LoadI(0, -7.5), LoadI(1, 2.0), Two(OPCODE_MOD, 1, 0)}, 0, -1.5},
        {"move r7 to r2", {LoadI(7, 9.0), LoadI(2, 1.0), Two(OPCODE_MOVE, 7, 2)}, 2, 9.0},
        {"move to itself", {LoadI(3, 4.0), Two(OPCODE_MOVE, 3, 3)}, 3, 4.0},
        {"neg", {LoadI(2, 1.5), Two(OPCODE_NEG, 2, 6)}, 6, -1.5},
        {"neg flips the sign of zero", {LoadI(2, 0.0), Two(OPCODE_NEG, 2, 2)}, 2, -0.0},
        {"neg flips the sign of NaN", {LoadI(2, kNaN), Two(OPCODE_NEG, 2, 1)}, 1, std::copysign(kNaN, -1.0)},
        {"abs", {LoadI(3, -2.5), Two(OPCODE_ABS, 3, 5)}, 5, 2.5},
        {"abs clears the sign of zero",
         {LoadI(3, 0.0), Two(OPCODE_NEG, 3, 3), Two(OPCODE_ABS, 3, 3)},
         3,
         0.0},
        {"addi", {LoadI(4, 1.0), WithConstant(OPCODE_ADDI, 4, 2.5)}, 4, 3.5},
        {"subi", {LoadI(5, 1.0), WithConstant(OPCODE_SUBI, 5, 2.5)}, 5, -1.5},
        {"muli", {LoadI(6, 3.0), WithConstant(OPCODE_MULI, 6, -2.0)}, 6, -6.0},
        {"divi", {LoadI(7, 3.0), WithConstant(OPCODE_DIVI, 7, 4.0)}, 7, 0.75},
        {"modi", {LoadI(1, 7.0), WithConstant(OPCODE_MODI, 1, 2.5)}, 1, 2.0},
        {"loadi into r7 of constant 1", {One(OPCODE_LOADI, 7, 1)}, 7, 1.0},
        {"teq of 0", {LoadI(2, 0.0), One(OPCODE_TEQ, 2)}, 2, 1.0},
        {"teq of -0", {LoadI(2, -0.0), One(OPCODE_TEQ, 2)}, 2, 1.0},
        {"teq of 2", {LoadI(2, 2.0), One(OPCODE_TEQ, 2)}, 2, 0.0},
        {"tne of 0", {LoadI(3, 0.0), One(OPCODE_TNE, 3)}, 3, 0.0},
        {"tne of -2", {LoadI(3, -2.0), One(OPCODE_TNE, 3)}, 3, 1.0},
        {"NaN is not zero: teq", {LoadI(4, kNaN), One(OPCODE_TEQ, 4)}, 4, 0.0},
        {"NaN is not zero: tne", {LoadI(4, kNaN), One(OPCODE_TNE, 4)}, 4, 1.0},
        {"argument checks do nothing",
         {LoadI(0, 2.0), One(OPCODE_XEQ, 0), One(OPCODE_XDZ, 0), Op(0x3b7)},
         0,
         2.0},
        {"field 0x278 does nothing", {LoadI(0, 2.0), Op(0x278, 1), Op(0x27f, 1)}, 0, 2.0},
        {"fields above 0x3ca do nothing",
         {LoadI(0, 2.0), Op(0x3cb, 5), Op(0x3d0, 1), Op(OPCODE_NOP), Op(0xfff, 0xfffff)},
         0,
         2.0},
        {"fields between the forms do nothing",
         {LoadI(0, 2.0), Op(0x2d0, 1), Op(0x33f, 1), Op(0x341, 0)},
         0,
         2.0},
    };
    for (const Case& c : cases)
    {
        const double got = RegisterAfter(c.words, c.result);
        // A plain equality check would accept 0.0 for -0.0 and reject each NaN result, so the neg
        // and abs cases need the bit comparison.
        EXPECT_TRUE(SameBits(got, c.expected)) << c.what << ": " << got;
    }
}

TEST_F(FpuTest, ComparisonsSetTheFlagThatSetsAndBranchesRead)
{
    struct Pair
    {
        const char* what;
        double a, b; // a is compared with b
        // seq, sne, slt, sle, sgt, sge
        double set[6];
    };
    // For ordered values slt and sge are opposites, as are sgt and sle. With a NaN all four are 0,
    // so none of them may be computed by negating another.
    const Pair pairs[] = {
        {"less", 1.0, 2.0, {0, 1, 1, 1, 0, 0}},
        {"equal", 2.0, 2.0, {1, 0, 0, 1, 0, 1}},
        {"zeros of both signs are equal", -0.0, 0.0, {1, 0, 0, 1, 0, 1}},
        {"greater", 3.0, 2.0, {0, 1, 0, 0, 1, 1}},
        {"infinity is greater", kInf, 1e308, {0, 1, 0, 0, 1, 1}},
        // Unordered: only "not equal" holds.
        {"NaN left", kNaN, 2.0, {0, 1, 0, 0, 0, 0}},
        {"NaN right", 2.0, kNaN, {0, 1, 0, 0, 0, 0}},
    };
    // Both lists follow the column order of Pair::set, because the index i picks from all three.
    // Reordering one alone would pair an opcode with the wrong expectation.
    const unsigned int sets[6] = {OPCODE_SEQ, OPCODE_SNE, OPCODE_SLT, OPCODE_SLE, OPCODE_SGT, OPCODE_SGE};
    const unsigned int branches[6] = {OPCODE_BEQ, OPCODE_BNE, OPCODE_BLT, OPCODE_BLE, OPCODE_BGT, OPCODE_BGE};
    for (const Pair& p : pairs)
    {
        for (int i = 0; i < 6; ++i)
        {
            // cmp with r5 = a against r0 = b (word 0x185 for cmp s = 0, d = 5).
            const FPUInstruction cmp = Two(OPCODE_CMP, 0, 5);
            // The destination register is the left side of the comparison: for "less", r5 = 1
            // against r0 = 2 makes slt write 1. The set then overwrites r5, which is harmless as
            // the flag is already stored.
            EXPECT_EQ(RegisterAfter({LoadI(5, p.a), LoadI(0, p.b), cmp, One(sets[i], 5)}, 5), p.set[i])
                << p.what << " cmp, set " << i;
            const FPUInstruction cmpi = WithConstant(OPCODE_CMPI, 3, p.b);
            // The set writes r1, not the compared r3, which shows that the outcome travels through
            // the flag and not through the register.
            EXPECT_EQ(RegisterAfter({LoadI(3, p.a), cmpi, One(sets[i], 1)}, 1), p.set[i])
                << p.what << " cmpi, set " << i;
            // The branch skips the word that would give 0.
            const double taken = Run({LoadI(0, 1.0), LoadI(6, p.a), LoadI(7, p.b), Two(OPCODE_CMP, 7, 6),
                                      Op(branches[i], 6), LoadI(0, 0.0), Op(OPCODE_RTS)});
            // Words count from 0: the branch is word 4 and its target, word 6, is the rts. When
            // taken, r0 keeps its 1; otherwise word 5 puts 0 there, so the result can be compared
            // with the same table as the sets.
            EXPECT_EQ(taken, p.set[i]) << p.what << " branch " << i;
        }
    }
    EXPECT_EQ(Two(OPCODE_CMP, 0, 5), 0x185u);
    // A branch's register bits make it a no-operation.
    EXPECT_EQ(Run({LoadI(0, 1.0), WithConstant(OPCODE_CMPI, 0, 1.0), Op(OPCODE_BEQ + 1, 4), LoadI(0, 5.0),
                   Op(OPCODE_RTS)}),
              5.0);
}

// Jump operands are word positions counted from 0 within the function. In the jsr case word 1 goes
// to word 4, the rts at word 5 returns to word 2, and the rts at word 3, with no return pending,
// ends the run. In the loop r0 goes 2, 1, 0 and r1 goes 2, 4, 6; the third compare, 0 against 0,
// is not greater, so bgt falls through.
TEST_F(FpuTest, JumpsAndSubroutinesContinueWhereTheySay)
{
    // jmp over a word.
    EXPECT_EQ(Run({LoadI(0, 1.0), Op(OPCODE_JMP, 3), LoadI(0, 2.0), Op(OPCODE_RTS)}), 1.0);
    // jsr to a subroutine in the same function; its rts continues after
    // the jsr: (1 * 5) + 10.
    EXPECT_EQ(Run({LoadI(0, 1.0), Op(OPCODE_JSR, 4), WithConstant(OPCODE_ADDI, 0, 10.0), Op(OPCODE_RTS),
                   WithConstant(OPCODE_MULI, 0, 5.0), Op(OPCODE_RTS)}),
              15.0);
    // A loop: r0 counts down from 3 while r1 adds 2 each turn.
    EXPECT_EQ(RegisterAfter({LoadI(0, 3.0), LoadI(1, 0.0), WithConstant(OPCODE_ADDI, 1, 2.0),
                             WithConstant(OPCODE_SUBI, 0, 1.0), WithConstant(OPCODE_CMPI, 0, 0.0),
                             Op(OPCODE_BGT, 2)},
                            1),
              6.0);
}

TEST_F(FpuTest, CallsReturnAfterEachCallAndShareTheRegisters)
{
    // Sets r0 and also changes r5, so one callee can show both the returned value and the effect
    // on a register that its callers share.
    const FUNCTION inner = Add({LoadI(0, 2.0), WithConstant(OPCODE_ADDI, 5, 1.0), Op(OPCODE_RTS)}, "inner");
    const FUNCTION middle = Add({Op(OPCODE_CALL, inner), WithConstant(OPCODE_MULI, 0, 3.0), Op(OPCODE_RTS)});
    const FUNCTION passes = Add({Op(OPCODE_CALL, inner), Op(OPCODE_RTS)});
    // (2 * 3) + 1
    EXPECT_EQ(Run({Op(OPCODE_CALL, middle), WithConstant(OPCODE_ADDI, 0, 1.0), Op(OPCODE_RTS)}), 7.0);
    // r0 keeps the innermost result through a caller that does not touch it.
    EXPECT_EQ(Run({Op(OPCODE_CALL, passes), Op(OPCODE_RTS)}), 2.0);
    // The callee works on the caller's r5.
    EXPECT_EQ(RegisterAfter({LoadI(5, 3.0), Op(OPCODE_CALL, inner)}, 5), 4.0);
}

TEST_F(FpuTest, ArgumentsPassThroughPushedFrames)
{
    // callee(a, b) = a - b on its own frame of two slots.
    const FUNCTION callee = Add({Op(OPCODE_GROW, 2), Frame(OPCODE_LOAD, 0, 0), Frame(OPCODE_LOAD, 1, 1),
                                 Two(OPCODE_SUB, 1, 0), Frame(OPCODE_STORE, 0, 1), Op(OPCODE_RTS)});
    // The caller's argument 0 is in slot 0; it passes (arg0, 2) at offset 3
    // and adds its slot 3 afterwards, which is back under its frame base.
    ctx->SetLocal(0, 7.0);
    // The push moves the frame base up by 3, so the caller's slots 3 and 4 become the callee's
    // slots 0 and 1. Grow 5 has to cover slots 0 to 4 before the stores. The pop must match the
    // push, since the following load of slot 3 is counted from the restored base and fetches the 7
    // again.
    const FUNCTION caller =
        Add({Op(OPCODE_GROW, 5), Frame(OPCODE_LOAD, 0, 0), Frame(OPCODE_STORE, 0, 3), LoadI(0, 2.0),
             Frame(OPCODE_STORE, 0, 4), Op(OPCODE_PUSH, 3), Op(OPCODE_CALL, callee), Op(OPCODE_POP, 3),
             Frame(OPCODE_LOAD, 1, 3), Two(OPCODE_ADD, 1, 0), Op(OPCODE_RTS)});
    EXPECT_EQ(QELFPU_RunDefault(ctx, caller), 12.0); // (7 - 2) + 7
    // The callee's store went to its slot 1, the caller's slot 4.
    EXPECT_EQ(ctx->GetLocal(4), 5.0);
    // This slot was the callee's slot 0, which it only read.
    EXPECT_EQ(ctx->GetLocal(3), 7.0);
}

TEST_F(FpuTest, GlobalsAreTheTablesGlobals)
{
    // Here load and store are built with One, so the operand is a global's index and not a frame
    // slot. In the read past the end, r0 starts at 1 so that the expected 0 must come from the
    // load.
    vm.SetGlobal(2, 4.5);
    EXPECT_EQ(Run({One(OPCODE_LOAD, 0, 2), Op(OPCODE_RTS)}), 4.5);
    EXPECT_EQ(Run({LoadI(0, 1.0), One(OPCODE_LOAD, 0, 9), Op(OPCODE_RTS)}), 0.0) << "past the end";
    Run({LoadI(6, -1.25), One(OPCODE_STORE, 6, 7), Op(OPCODE_RTS)});
    EXPECT_EQ(vm.GetGlobal(7), -1.25);
}

TEST_F(FpuTest, LibraryTablesInTheirOrder)
{
    const double x = 0.375;
    // The position in this array is the operand of sys1, so the order is what is being tested. At
    // 0.375 acosh is outside its domain and gives NaN. The last entry truncates 0.375 to 0.
    const double sys1[QELFPU_Sys1TableSize] = {
        std::sin(x),   std::cos(x),   std::tan(x),   std::asin(x), std::acos(x),
        std::atan(x),  std::sinh(x),  std::cosh(x),  std::tanh(x), std::asinh(x),
        std::acosh(x), std::atanh(x), std::floor(x), std::ceil(x), std::sqrt(x),
        std::exp(x),   std::log(x),   std::log10(x), 0.0};
    for (unsigned int k = 0; k < QELFPU_Sys1TableSize; ++k)
    {
        const double got = Run({LoadI(0, x), Op(OPCODE_SYS1, k), Op(OPCODE_RTS)});
        // Two NaNs count as a match whatever their bits, because the sign and payload of a NaN
        // from a library function are not fixed.
        EXPECT_TRUE(SameBits(got, sys1[k]) || (std::isnan(got) && std::isnan(sys1[k]))) << "sys1 " << k;
    }
    // Entry 18 is checked again with a negative value: truncation gives -2, where floor would give
    // -3.
    EXPECT_EQ(Run({LoadI(0, -2.7), Op(OPCODE_SYS1, 18), Op(OPCODE_RTS)}), -2.0);
    EXPECT_EQ(Run({LoadI(0, 16.0), Op(OPCODE_SYS1, 14), Op(OPCODE_RTS)}), 4.0);

    const double a = 7.0, b = 2.0;
    // r0 is the first argument and r1 the second. The values 7 and 2 expose a swap: 7 to the power
    // 2 is 49 but 2 to the power 7 is 128, 7 mod 2 is 1 but 2 mod 7 is 2, and the truncated
    // quotient is 3 against 0.
    const double sys2[QELFPU_Sys2TableSize] = {49.0, std::atan2(a, b), 1.0, 3.0};
    for (unsigned int k = 0; k < QELFPU_Sys2TableSize; ++k)
        EXPECT_EQ(Run({LoadI(0, a), LoadI(1, b), Op(OPCODE_SYS2, k), Op(OPCODE_RTS)}), sys2[k])
            << "sys2 " << k;
    // Registers other than r0 survive.
    EXPECT_EQ(RegisterAfter({LoadI(1, 2.0), LoadI(0, 7.0), Op(OPCODE_SYS2, 3)}, 1), 2.0);
}

TEST(MathIntTest, TruncatesTowardZeroAndSaturates)
{
    struct Case
    {
        double x;
        double expected;
    };
    // Converting a double outside the range of int is undefined in C++, so the limits have to be
    // applied first. Truncation decides what is in range: 2147483647.9 and -2147483648.9 still
    // become the exact limits.
    const Case ints[] = {
        {-2.7, -2.0},
        {2.7, 2.0},
        {-0.5, 0.0},
        {2147483647.9, 2147483647.0},
        {2147483648.0, 2147483647.0},
        {3e9, 2147483647.0},
        {kInf, 2147483647.0},
        {-2147483648.9, -2147483648.0},
        {-2147483649.0, -2147483648.0},
        {-kInf, -2147483648.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const Case& c : ints)
        EXPECT_EQ(math_int(c.x), c.expected) << c.x;
    // The quotient is formed in double and then truncated and limited like math_int: 3.5 becomes
    // 3, division by zero gives an infinity that ends at a limit, 0 / 0 is NaN and becomes 0, and
    // 1e300 / 1e-300 overflows to infinity.
    EXPECT_EQ(math_div(7.0, 2.0), 3.0);
    EXPECT_EQ(math_div(-7.0, 2.0), -3.0);
    EXPECT_EQ(math_div(1.0, 0.0), 2147483647.0);
    EXPECT_EQ(math_div(-1.0, 0.0), -2147483648.0);
    EXPECT_EQ(math_div(0.0, 0.0), 0.0);
    EXPECT_EQ(math_div(1e300, 1e-300), 2147483647.0);
}

TEST_F(FpuTest, GrowAddsAtLeast256SlotsWhenTheFrameDoesNotFit)
{
    // Slot 255 is the last of the first 256, so its value later shows whether growing keeps the
    // old contents.
    ctx->SetLocal(255, 3.5);
    Run({Op(OPCODE_GROW, 3), Op(OPCODE_RTS)});
    EXPECT_EQ(ctx->value_stack_size, 256u);
    // sp 250 + 10 reaches past 256 slots: 256 more.
    Run({Op(OPCODE_PUSH, 250), Op(OPCODE_GROW, 10), Op(OPCODE_POP, 250), Op(OPCODE_RTS)});
    // The push comes before the grow because the request counts from the current frame base: 250 +
    // 10 = 260. As k + 1 is only 11, the minimum step of 256 applies.
    EXPECT_EQ(ctx->value_stack_size, 512u);
    EXPECT_EQ(ctx->GetLocal(255), 3.5);
    // A bigger request grows by k + 1: sp 0 + 600 at 512 slots.
    Run({Op(OPCODE_GROW, 600), Frame(OPCODE_STORE, 0, 600), Op(OPCODE_RTS)});
    EXPECT_EQ(ctx->value_stack_size, 512u + 601u);
    // sp + k exactly at the size grows too, so slot sp + k exists: by
    // k + 1 = 257 slots.
    FPUContext* fresh = vm.NewContext(nullptr);
    // A new context is needed because ctx already has 1113 slots and would not have to grow.
    QELFPU_RunDefault(fresh, Add({Op(OPCODE_GROW, 256), Op(OPCODE_RTS)}));
    EXPECT_EQ(fresh->value_stack_size, 513u);
}

TEST_F(FpuTest, FramesThatCannotStayInsideTheStackStopTheRun)
{
    const std::string tooMany = "Function needs too many stack slots.";
    // The refusal comes before the stack changes, so the size checked next is still the initial
    // 256.
    EXPECT_EQ(ErrorText([&] { Run({Op(OPCODE_GROW, 0xfffff), Op(OPCODE_RTS)}); }), tooMany);
    EXPECT_EQ(ctx->value_stack_size, 256u);
    // The largest frame that an operand can reach still fits.
    Run({Op(OPCODE_GROW, 0xffffe), Frame(OPCODE_STORE, 0, 0xffffe), Op(OPCODE_RTS)});
    EXPECT_EQ(ctx->value_stack_size, 256u + 0xfffffu);
    // Beyond it from a higher frame base.
    EXPECT_EQ(ErrorText(
                  [&] {
                      // The stack already has more than 0xfffff slots here, yet 2 + 0xffffd =
                      // 0xfffff is refused. The limit therefore applies to base plus request, not
                      // to whether the slots exist.
                      Run({Op(OPCODE_PUSH, 2), Op(OPCODE_GROW, 0xffffd), Op(OPCODE_RTS)});
                  }),
              tooMany);

    // A push past what the caller's grow covers would put the next frame
    // outside the stack.
    FPUContext* fresh = vm.NewContext(nullptr);
    // With 256 slots the highest valid frame base is 255, so a push of 256 would start the next
    // frame just past the end.
    EXPECT_EQ(ErrorText(
                  [&] {
                      QELFPU_RunDefault(fresh, Add({Op(OPCODE_PUSH, 256), Op(OPCODE_RTS)}));
                  }),
              tooMany);
    EXPECT_EQ(
        ErrorText(
            [&] {
                // Pushes add up: each of these is small enough alone, but 255 + 1 reaches 256.
                QELFPU_RunDefault(fresh, Add({Op(OPCODE_PUSH, 255), Op(OPCODE_PUSH, 1), Op(OPCODE_RTS)}));
            }),
        tooMany);
    // The highest allowed base works, and the preceding run stopped with 255 pushed. That this
    // push succeeds shows that each run starts at base 0 again, even after an error or an
    // unmatched push.
    EXPECT_EQ(QELFPU_RunDefault(fresh, Add({LoadI(0, 1.0), Op(OPCODE_PUSH, 255), Op(OPCODE_RTS)})), 1.0);
    EXPECT_EQ(ErrorText(
                  [&] {
                      QELFPU_RunDefault(fresh, Add({Op(OPCODE_PUSH, 2), Op(OPCODE_POP, 3), Op(OPCODE_RTS)}));
                  }),
              "Function stack popped below its base.");
}

TEST_F(FpuTest, CallChainsDeeperThanTheCallStackStopTheRun)
{
    // f0 returns 1; every further function calls the one before and adds 1.
    std::vector<FUNCTION> chain{Add({LoadI(0, 1.0), Op(OPCODE_RTS)})};
    // One word is shared by the whole chain, so the constant is added once and not for each
    // function.
    const FPUInstruction addOne = WithConstant(OPCODE_ADDI, 0, 1.0);
    // The function at index n makes n nested calls and returns n + 1. Two entries beyond the stack
    // size give both the deepest chain that fits and the first that does not.
    while (chain.size() < kFunctionCallStackSize + 2)
        chain.push_back(Add({Op(OPCODE_CALL, chain.back()), addOne, Op(OPCODE_RTS)}));
    // 1025 functions make 1024 nested calls: every frame of the call stack.
    EXPECT_EQ(QELFPU_RunDefault(ctx, chain[kFunctionCallStackSize]), 1025.0);
    EXPECT_EQ(ErrorText([&] { QELFPU_RunDefault(ctx, chain[kFunctionCallStackSize + 1]); }),
              "Function calls nested too deeply.");
    // The context is sound after the error.
    EXPECT_EQ(QELFPU_RunDefault(ctx, chain[3]), 4.0);

    // A subroutine that calls itself ends the same way, never runs past the
    // call stack.
    EXPECT_EQ(ErrorText(
                  [&] {
                      // Word 0 jumps to itself and takes a return entry each time, so jsr and call
                      // draw on the same limited stack.
                      Run({Op(OPCODE_JSR, 0), Op(OPCODE_RTS)});
                  }),
              "Function calls nested too deeply.");
}

TEST_F(FpuTest, FunctionsThatCannotRunAreRefused)
{
    // A function without words still gets a number when added; it is refused when run, whether
    // started directly or reached through a call word.
    FunctionCode empty;
    empty.name = "g";
    const FUNCTION g = vm.AddFunction(&empty);
    const std::string notCompiled = "User-defined function 'g' has not been compiled.";
    EXPECT_EQ(ErrorText([&] { QELFPU_RunDefault(ctx, g); }), notCompiled);
    EXPECT_EQ(ErrorText([&] { Run({Op(OPCODE_CALL, g), Op(OPCODE_RTS)}); }), notCompiled);

    const FUNCTION freed = Add({Op(OPCODE_RTS)});
    // The number stays in the variable but no longer names a function, and it gives the same error
    // as 4000, which was not handed out here.
    vm.RemoveFunction(freed);
    EXPECT_EQ(ErrorText([&] { QELFPU_RunDefault(ctx, freed); }), "Unknown user defined function.");
    EXPECT_EQ(ErrorText(
                  [&] {
                      Run({Op(OPCODE_CALL, 4000), Op(OPCODE_RTS)});
                  }),
              "Unknown user defined function.");

    // Words that would run past the end of the function.
    EXPECT_EQ(ErrorText([&] { Run({LoadI(0, 1.0)}); }),
              "User-defined function 'f' has malformed instruction words.");
    EXPECT_EQ(ErrorText(
                  [&] {
                      // The function has words 0 and 1, so 2, its length, is the first target
                      // outside.
                      Run({Op(OPCODE_JMP, 2), Op(OPCODE_RTS)});
                  }),
              "Jump outside a compiled function.");
    EXPECT_EQ(ErrorText(
                  [&] {
                      Run({Op(OPCODE_BNE, 9), Op(OPCODE_RTS)});
                  }),
              "Jump outside a compiled function.");
    EXPECT_EQ(ErrorText(
                  [&] {
                      // Valid operands end at the table size minus one, so this is the smallest
                      // one that must be refused.
                      Run({Op(OPCODE_SYS1, QELFPU_Sys1TableSize), Op(OPCODE_RTS)});
                  }),
              "Unknown library function in a compiled function.");
}

TEST_F(FpuTest, MissingInternalFunctionsStopTheRun)
{
    struct Case
    {
        unsigned int code, k;
        const char* text;
    };
    // Each operand is one past the last row of its table. The texts contain the numbers, so a
    // change in either table's size also requires a change here.
    const Case cases[] = {
        {OPCODE_TRAP, QELFPU_TrapTableSize, "Internal function 79 is not available."},
        {OPCODE_TRAPS, QELFPU_TrapSTableSize, "Internal function 3 is not available."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorText([&] { Run({Op(c.code, c.k), Op(OPCODE_RTS)}); }), c.text) << c.k;
}

TEST(FpuTablesTest, OpcodeNamesInTableOrder)
{
    unsigned int rows = 0;
    // The table ends with a row whose name is null, which is the only stop for this loop.
    while (QELFPU_Opcodes[rows].name != nullptr)
        ++rows;
    EXPECT_EQ(rows, 51u);
    struct Row
    {
        unsigned int index;
        const char* name;
        unsigned int code;
        int kind;
    };
    // The spots are mostly the first and last rows of each run of equal kind, so a row added or
    // lost in between shifts a later spot. Rows are not sorted by code: xeq at 0x380 comes before
    // beq at 0x340. Two-register codes lie 0x40 apart, leaving room for two register fields, as in
    // abs at 8 * 0x40 = 0x200.
    const Row spots[] = {
        {0, "add", 0x000, 0},  {8, "abs", 0x200, 0},  {9, "addi", 0x240, 1},  {15, "cmpi", 0x270, 1},
        {16, "seq", 0x280, 2}, {23, "tne", 0x2b8, 2}, {24, "load", 0x2c0, 5}, {25, "store", 0x300, 5},
        {26, "xeq", 0x380, 2}, {32, "xdz", 0x3b0, 2}, {33, "beq", 0x340, 3},  {38, "bge", 0x368, 3},
        {39, "jsr", 0x3c0, 3}, {41, "rts", 0x3c2, 4}, {42, "call", 0x3c3, 3}, {49, "pop", 0x3ca, 3},
        {50, "nop", 0x3df, 4},
    };
    for (const Row& r : spots)
    {
        EXPECT_STREQ(QELFPU_Opcodes[r.index].name, r.name);
        EXPECT_EQ(QELFPU_Opcodes[r.index].code, r.code) << r.name;
        EXPECT_EQ(QELFPU_Opcodes[r.index].kind, r.kind) << r.name;
    }
}

TEST(FpuStatisticsTest, EveryRunCountsOneVmCall)
{
    auto scene = std::make_shared<SceneData>();
    // This context comes from the thread data, whose statistics are read below, while the
    // functions go into the scene's machine.
    SceneThreadData td(scene);
    FunctionVM* vm = scene->functionVM;
    FunctionCode leaf;
    leaf.code = {MakeInstruction(OPCODE_RTS, 0)};
    const FUNCTION inner = vm->AddFunction(&leaf);
    FunctionCode outer;
    outer.code = {MakeInstruction(OPCODE_CALL, inner), MakeInstruction(OPCODE_RTS, 0)};
    const FUNCTION f = vm->AddFunction(&outer);
    EXPECT_EQ(td.Stats()[Ray_Function_VM_Calls], 0u);
    QELFPU_RunDefault(td.functionContext, f);
    QELFPU_RunDefault(td.functionContext, f);
    // A call inside a run is part of that run.
    EXPECT_EQ(td.Stats()[Ray_Function_VM_Calls], 2u);
}

} // namespace
