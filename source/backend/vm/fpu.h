// The instruction set of the function register machine: base codes, the
// table of opcode names, the library-function tables of sys1 and sys2, and
// the tables of internal functions reached by trap and traps.
//
// A word's low 12 bits are the opcode field: for a two-register instruction
// base + s * 8 + d (source s, destination d), for a one-register instruction
// base + r, for the frame forms of load and store base + 8 + r; operand-only
// instructions use the base exactly. Bits 12-31 are the operand k.
//
// cmp and cmpi set the flag to 2 (less), 1 (equal), 0 (greater) or 3
// (unordered: a NaN on either side). The set and branch instructions read
// it so that with 3 every ordered relation is false and only "not equal"
// holds, as IEEE comparisons do; teq and tne count NaN as not zero.
#ifndef QEL_BACKEND_VM_FPU_H
#define QEL_BACKEND_VM_FPU_H

#include <cstdint>

#include "backend/vm/fnpcode.h"

namespace qel
{

// Two registers (kind 0): base + s * 8 + d.
constexpr unsigned int OPCODE_ADD = 0x000;
constexpr unsigned int OPCODE_SUB = 0x040;
constexpr unsigned int OPCODE_MUL = 0x080;
constexpr unsigned int OPCODE_DIV = 0x0c0;
constexpr unsigned int OPCODE_MOD = 0x100;
constexpr unsigned int OPCODE_MOVE = 0x140;
constexpr unsigned int OPCODE_CMP = 0x180;
constexpr unsigned int OPCODE_NEG = 0x1c0;
constexpr unsigned int OPCODE_ABS = 0x200;
// Register and constant (kind 1): base + r, k a constant index.
constexpr unsigned int OPCODE_ADDI = 0x240;
constexpr unsigned int OPCODE_SUBI = 0x248;
constexpr unsigned int OPCODE_MULI = 0x250;
constexpr unsigned int OPCODE_DIVI = 0x258;
constexpr unsigned int OPCODE_MODI = 0x260;
constexpr unsigned int OPCODE_LOADI = 0x268;
constexpr unsigned int OPCODE_CMPI = 0x270;
// One register (kind 2): base + r.
constexpr unsigned int OPCODE_SEQ = 0x280;
constexpr unsigned int OPCODE_SNE = 0x288;
constexpr unsigned int OPCODE_SLT = 0x290;
constexpr unsigned int OPCODE_SLE = 0x298;
constexpr unsigned int OPCODE_SGT = 0x2a0;
constexpr unsigned int OPCODE_SGE = 0x2a8;
constexpr unsigned int OPCODE_TEQ = 0x2b0;
constexpr unsigned int OPCODE_TNE = 0x2b8;
// Register and k (kind 5): base + r for a global, base + 8 + r for a frame
// slot.
constexpr unsigned int OPCODE_LOAD = 0x2c0;
constexpr unsigned int OPCODE_STORE = 0x300;
// Branches on the flag (kind 3).
constexpr unsigned int OPCODE_BEQ = 0x340;
constexpr unsigned int OPCODE_BNE = 0x348;
constexpr unsigned int OPCODE_BLT = 0x350;
constexpr unsigned int OPCODE_BLE = 0x358;
constexpr unsigned int OPCODE_BGT = 0x360;
constexpr unsigned int OPCODE_BGE = 0x368;
// Argument checks (kind 2); they do nothing when run.
constexpr unsigned int OPCODE_XEQ = 0x380;
constexpr unsigned int OPCODE_XNE = 0x388;
constexpr unsigned int OPCODE_XLT = 0x390;
constexpr unsigned int OPCODE_XLE = 0x398;
constexpr unsigned int OPCODE_XGT = 0x3a0;
constexpr unsigned int OPCODE_XGE = 0x3a8;
constexpr unsigned int OPCODE_XDZ = 0x3b0;
// Operand only (kind 3), except rts and nop (kind 4).
constexpr unsigned int OPCODE_JSR = 0x3c0;
constexpr unsigned int OPCODE_JMP = 0x3c1;
constexpr unsigned int OPCODE_RTS = 0x3c2;
constexpr unsigned int OPCODE_CALL = 0x3c3;
constexpr unsigned int OPCODE_SYS1 = 0x3c4;
constexpr unsigned int OPCODE_SYS2 = 0x3c5;
constexpr unsigned int OPCODE_TRAP = 0x3c6;
constexpr unsigned int OPCODE_TRAPS = 0x3c7;
constexpr unsigned int OPCODE_GROW = 0x3c8;
constexpr unsigned int OPCODE_PUSH = 0x3c9;
constexpr unsigned int OPCODE_POP = 0x3ca;
constexpr unsigned int OPCODE_NOP = 0x3df;
// Highest opcode field that does something; every field above it is a
// no-operation.
constexpr unsigned int OPCODE_LAST = OPCODE_POP;

// The operand field holds 20 bits.
constexpr unsigned int kMaxOperand = 0xfffff;

// A word from its opcode field and operand.
constexpr FPUInstruction MakeInstruction(unsigned int opcodeField, unsigned int k)
{
    return (static_cast<FPUInstruction>(k) << 12) | (opcodeField & 0xfffu);
}
constexpr unsigned int GET_OP(FPUInstruction word)
{
    return word & 0xfffu;
}
constexpr unsigned int GET_K(FPUInstruction word)
{
    return word >> 12;
}

// One row of the opcode-name table: name, base code and operand kind (0 two
// registers, 1 register and constant, 2 one register, 3 operand only, 4 no
// operand, 5 register and k).
struct Opcode
{
    const char* name;
    unsigned int code;
    int kind;
};
// The 51 rows in table order, then a row with a null name.
extern const Opcode QELFPU_Opcodes[];

typedef double (*Sys1)(double r0);
typedef double (*Sys2)(double r0, double r1);
// 0 sin, 1 cos, 2 tan, 3 asin, 4 acos, 5 atan, 6 sinh, 7 cosh, 8 tanh,
// 9 asinh, 10 acosh, 11 atanh, 12 floor, 13 ceil, 14 sqrt, 15 exp, 16 log
// (natural), 17 log10, 18 math_int.
extern const Sys1 QELFPU_Sys1Table[];
constexpr unsigned int QELFPU_Sys1TableSize = 19;
// 0 pow, 1 atan2, 2 fmod, 3 math_div.
extern const Sys2 QELFPU_Sys2Table[];
constexpr unsigned int QELFPU_Sys2TableSize = 4;

// x truncated toward zero to a signed 32-bit integer; values beyond that
// range (and NaN) saturate to its ends (NaN gives 0).
double math_int(double x);
// a / b truncated the same way.
double math_div(double a, double b);

// An internal function of one result: (context, address of frame slot 0,
// number of the running function) -> result.
typedef double (*Trap)(FPUContext* context, double* frame, unsigned int function);
// An internal function of several results, which it stores with SetLocal
// from frame base sp on: (context, frame, function, sp).
typedef void (*TrapS)(FPUContext* context, double* frame, unsigned int function, unsigned int sp);

struct Trap_Entry
{
    Trap function;
    unsigned int parameter_count;
};
struct TrapS_Entry
{
    TrapS function;
    unsigned int parameter_count;
};

// The internal functions: 79 of one result (index 77 the pattern function)
// and 3 of several (0 pigment, 1 transform, 2 spline), each table followed
// by an empty row. A trap past a table's size stops the run with an error.
extern const Trap_Entry QELFPU_TrapTable[];
constexpr unsigned int QELFPU_TrapTableSize = 79;
extern const TrapS_Entry QELFPU_TrapSTable[];
constexpr unsigned int QELFPU_TrapSTableSize = 3;

} // namespace qel

#endif
