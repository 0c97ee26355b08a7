// The per-scene table of compiled user functions, the constant pool their
// instruction words refer to, a small table of globals, and the evaluation
// contexts in which threads run functions on the register machine.
//
// A function is a FunctionCode record of 32-bit instruction words. The table
// counts references on each record: every handle (FunctionID), every
// compiled call of another function and every expression tree under
// construction holds one, and a function goes with its last reference,
// releasing the functions it calls. Contexts belong to one thread each; the
// table, the pool and the globals are written only while the scene is
// parsed and are read without locks while rendering.
#ifndef QEL_BACKEND_VM_FNPCODE_H
#define QEL_BACKEND_VM_FNPCODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/textstream.h"
#include "base/types.h"

namespace qel
{

class SceneThreadData;
class FunctionVM;

// The number of a function in its scene's table.
typedef unsigned int FUNCTION;

// One instruction word: bits 0-11 the opcode field (a base code plus the
// register numbers of register forms), bits 12-31 the operand k.
typedef std::uint32_t FPUInstruction;

// A function number held on the heap by whoever owns a function value
// (function identifiers, function patterns, shapes): holding one is holding
// one reference on the function.
struct FunctionID
{
    FUNCTION fn = 0;
};

// Parameters and local variables a function may have.
constexpr unsigned int kMaxFunctionParameters = 56;
// Function numbers and constant indices travel in the 20-bit operand field:
// the table and the pool hold at most this many entries (numbers up to
// 0xffffe), and the value itself marks the empty free list.
constexpr unsigned int kFunctionTableLimit = 0xfffff;
// Frames of a context's call stack: the deepest chain of calls a run may
// make.
constexpr unsigned int kFunctionCallStackSize = 1024;
// Value-stack slots a context starts with.
constexpr unsigned int kFunctionValueStackSize = 256;

// The names of a function's parameters or local variables, indexed 0 to
// 55, stored only as far as one has been written: a record of a few
// parameters stays small, so a scene's many functions cost little memory.
class FunctionNames
{
public:
    std::string& operator[](unsigned int i)
    {
        if (i >= names.size())
            names.resize(std::size_t(i) + 1);
        return names[i];
    }
    const std::string& operator[](unsigned int i) const
    {
        static const std::string empty;
        return i < names.size() ? names[i] : empty;
    }
    void clear() { std::vector<std::string>().swap(names); }

private:
    std::vector<std::string> names;
};

// One compiled function. The record owns its words, names and private data;
// it is moved, never copied, and FNCode_Delete (or the destructor) frees
// what it holds.
struct FunctionCode
{
    FunctionCode() = default;
    ~FunctionCode();
    FunctionCode(FunctionCode&& other) noexcept;
    FunctionCode& operator=(FunctionCode&& other) noexcept;
    FunctionCode(const FunctionCode&) = delete;
    FunctionCode& operator=(const FunctionCode&) = delete;

    // The instruction words.
    std::vector<FPUInstruction> code;
    unsigned int code_length() const { return static_cast<unsigned int>(code.size()); }
    // 0 for a function with one float result; otherwise the number of
    // values it leaves in the first slots of its frame (5 for a pigment
    // function, 3 for a transform function, the term count of a spline).
    std::uint8_t result_count = 0;
    // Number of parameters, 0 to 56.
    std::uint8_t param_count = 0;
    // Local variables declared at the current point of compilation (the
    // loop variables of sum and prod); 0 in a finished function.
    std::uint8_t local_count = 0;
    // Frame slot and name of each local variable.
    unsigned int local_slot[kMaxFunctionParameters] = {};
    FunctionNames local_name;
    FunctionNames param_name;
    // The declared name, "" when anonymous.
    std::string name;
    // The scene file being parsed when compilation began, and the position
    // in it (both 0 when no file was open).
    qel_base::UCS2String source_file;
    qel_base::ITextStream::FilePos source_pos;
    // 2 for a local function, 1 for an internal function, else 0.
    unsigned int flags = 0;
    // The object an internal function works on (a pigment, a transform, a
    // spline, a pattern, a table it builds), with its copy and destroy
    // operations; without a destroy operation it is released with qel_free.
    void* (*copy_private)(void*) = nullptr;
    void (*destroy_private)(void*) = nullptr;
    void* private_data = nullptr;
    // Longest chain of calls a run of this function makes, itself included
    // (1 for a function that calls none): the compiler refuses a call that
    // would need more frames than a context has.
    unsigned int call_depth = 1;
};

// Frees what a record holds and leaves it empty (no words, no names, no
// private data, counts 0).
void FNCode_Delete(FunctionCode* code);

// One thread's evaluation context: the value stack (arguments, spilled
// values and multi-value results) and the call stack of the interpreter.
struct FPUContext
{
    FPUContext(FunctionVM* vm, SceneThreadData* threadData);
    ~FPUContext();
    FPUContext(const FPUContext&) = delete;
    FPUContext& operator=(const FPUContext&) = delete;

    // Frames of two words: the position of the calling instruction and the
    // number of the calling function.
    unsigned int (*call_stack)[2] = nullptr;
    double* value_stack = nullptr;
    unsigned int value_stack_size = 0;
    // The table that made the context; not owned.
    FunctionVM* vm = nullptr;
    // The owning thread's data (statistics counters); not owned, may be
    // null.
    SceneThreadData* thread_data = nullptr;

    // Writes slot index, growing the stack to max(index + 1, 256) slots when
    // it is too small. An index beyond what a frame can address is refused.
    void SetLocal(unsigned int index, double value);
    // Reads slot index; 0 past the end of the stack.
    double GetLocal(unsigned int index) const { return index < value_stack_size ? value_stack[index] : 0.0; }
    // Makes the stack at least n slots long, keeping its values (size grows
    // as the interpreter's grow instruction asks).
    void GrowValueStack(std::size_t n);
};

class FunctionVM
{
public:
    // An empty table; the constants 0.0 and 1.0 hold indices 0 and 1.
    FunctionVM();
    // Reset, then the table goes.
    ~FunctionVM();
    FunctionVM(const FunctionVM&) = delete;
    FunctionVM& operator=(const FunctionVM&) = delete;

    // Empties the globals and the constants, frees every live function,
    // empties the table and deletes every registered context.
    void Reset();

    // The index of the constant of this exact value, added when new.
    unsigned int AddConstant(double value);
    const std::vector<double>& GetConstants() const { return constants; }
    const double* Constants() const { return constants.data(); }

    void SetGlobal(unsigned int index, double value);
    double GetGlobal(unsigned int index) const;
    double* Globals() { return globals.data(); }

    // Takes over the record (left empty) and returns its number; the record
    // holds one reference. The most recently freed number is used first.
    FUNCTION AddFunction(FunctionCode* code);
    // The record of a live function. A number beyond the table or of a free
    // slot throws "Unknown user defined function.".
    FunctionCode* GetFunction(FUNCTION number);
    const FunctionCode* GetFunction(FUNCTION number) const;
    // The same after adding one reference.
    FunctionCode* GetFunctionAndReference(FUNCTION number);
    // Drops one reference; the last one frees the function and drops the
    // references its compiled calls hold. A number beyond the table or of a
    // free slot is ignored.
    void RemoveFunction(FUNCTION number);
    // References held on a function; 0 for a free slot or a number beyond
    // the table.
    int ReferenceCount(FUNCTION number) const;
    // Slots in the table, free ones included.
    std::size_t TableSize() const { return function_table.size(); }

    // A new context for the thread, recorded in the set of contexts.
    FPUContext* NewContext(SceneThreadData* threadData);
    // Removes the context from the set and frees it. A context that is not
    // in the set (deleted before, or by Reset) is left alone.
    void DeleteContext(FPUContext* context);
    // Whether the context is in the set.
    bool HasContext(const FPUContext* context) const;

private:
    struct FunctionEntry
    {
        FunctionCode function;
        int reference_count = 0;
        // Next free slot while this one is free.
        unsigned int next_free = kFunctionTableLimit;
    };

    // Each slot on the heap: a record stays where it is while the table
    // grows, so a pointer from GetFunction survives a later AddFunction, and
    // growing never moves the (large) records.
    std::vector<std::unique_ptr<FunctionEntry>> function_table;
    unsigned int next_free = kFunctionTableLimit;
    std::set<FPUContext*> contexts;
    std::vector<double> globals;
    std::vector<double> constants;
    mutable std::recursive_mutex context_mutex;
};

// A new handle on the handle's function, holding one more reference on it;
// null for a null handle.
FunctionID* Copy_FunctionID(FunctionVM* vm, const FunctionID* handle);
// Drops the handle's reference and frees the handle; null is ignored.
void Destroy_FunctionID(FunctionVM* vm, FunctionID* handle);

// Runs a compiled function on the context and returns its result (the
// value of r0 at the final return). The arguments are in the context's
// slots: 0 .. param_count - 1 for a float function, R .. R + param_count - 1
// for one of R results, which it leaves in slots 0 .. R - 1. The number must
// name a live function. A run that cannot go on throws qel_base::Exception:
// an unknown or uncompiled function, calls nested deeper than the call
// stack, a frame beyond what the value stack may hold, an internal function
// this build lacks, or words that would leave the function.
double QELFPU_RunDefault(FPUContext* context, FUNCTION function);

} // namespace qel

#endif
