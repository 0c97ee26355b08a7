/*
 * Keeps compiled function records in numbered slots and sets up the stacks they are evaluated on.
 * A record enters through AddFunction with one reference, gains more through
 * GetFunctionAndReference or Copy_FunctionID, and leaves through RemoveFunction, which frees it at
 * the last reference and links its slot into a free list threaded through the entries.
 * FNCode_Delete does the freeing for the destructor, for moves and for Reset. Only the set of
 * contexts is guarded by context_mutex; slots, constants and globals change without a lock, so no
 * other thread may use them meanwhile.
 */
#include "backend/vm/fnpcode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "backend/vm/fpu.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Callers hand in their own line number, so the exception names the failed check and not this
// helper.
[[noreturn]] void Fail(const char* function, int line, const char* text)
{
    throw qel_base::Exception(function, __FILE__, line, qel_base::InvalidParameter, text);
}

} // namespace

FunctionCode::~FunctionCode()
{
    FNCode_Delete(this);
}

// The members already hold their defaults here, so the FNCode_Delete inside the assignment finds
// no private data to release.
FunctionCode::FunctionCode(FunctionCode&& other) noexcept
{
    *this = std::move(other);
}

FunctionCode& FunctionCode::operator=(FunctionCode&& other) noexcept
{
    // Without this test a self-assignment would free the record before moving from it.
    if (this == &other)
        return *this;
    FNCode_Delete(this);
    code = std::move(other.code);
    result_count = other.result_count;
    param_count = other.param_count;
    local_count = other.local_count;
    for (unsigned int i = 0; i < kMaxFunctionParameters; ++i)
        local_slot[i] = other.local_slot[i];
    local_name = std::move(other.local_name);
    param_name = std::move(other.param_name);
    name = std::move(other.name);
    source_file = std::move(other.source_file);
    source_pos = other.source_pos;
    flags = other.flags;
    copy_private = other.copy_private;
    destroy_private = other.destroy_private;
    private_data = other.private_data;
    call_depth = other.call_depth;
    // The other record is left empty: nothing it held is freed twice.
    other.private_data = nullptr;
    // The copies above leave the old counts, flags and callbacks in the source; this resets them.
    FNCode_Delete(&other);
    return *this;
}

void FNCode_Delete(FunctionCode* f)
{
    if (f == nullptr)
        return;
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
    std::vector<FPUInstruction>().swap(f->code);
    for (unsigned int i = 0; i < kMaxFunctionParameters; ++i)
        f->local_slot[i] = 0;
    f->local_name.clear();
    f->param_name.clear();
    std::string().swap(f->name);
    qel_base::UCS2String().swap(f->source_file);
    f->source_pos = qel_base::ITextStream::FilePos();
    f->result_count = 0;
    f->param_count = 0;
    f->local_count = 0;
    f->flags = 0;
    f->call_depth = 1;
    // The pointer and its callback are taken out first, so the record is already empty while
    // destroy runs and a second call frees nothing.
    void* data = f->private_data;
    void (*destroy)(void*) = f->destroy_private;
    f->private_data = nullptr;
    f->copy_private = nullptr;
    f->destroy_private = nullptr;
    if (data != nullptr)
    {
        if (destroy != nullptr)
            destroy(data);
        else
            qel_free(data, __FILE__, __LINE__);
    }
}

FPUContext::FPUContext(FunctionVM* vm, SceneThreadData* threadData) : vm(vm), thread_data(threadData)
{
    call_stack = static_cast<unsigned int(*)[2]>(
        QEL_MALLOC(sizeof(unsigned int[2]) * kFunctionCallStackSize, "fn: pstack"));
    try
    {
        value_stack =
            static_cast<double*>(QEL_MALLOC(sizeof(double) * kFunctionValueStackSize, "fn: dblstack"));
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the first block
        // is released here.
        QEL_FREE(call_stack);
        throw;
    }
    std::fill(value_stack, value_stack + kFunctionValueStackSize, 0.0);
    value_stack_size = kFunctionValueStackSize;
}

FPUContext::~FPUContext()
{
    QEL_FREE(value_stack);
    QEL_FREE(call_stack);
}

// Never shrinks the stack, but may move it: pointers into the old block are invalid afterwards.
// Growing from 256 to 300 slots keeps 0 to 255 and zeroes 256 to 299.
void FPUContext::GrowValueStack(std::size_t n)
{
    if (n <= value_stack_size)
        return;
    // A frame addresses at most kMaxOperand slots above its base.
    if (n > std::size_t(kFunctionTableLimit) * 2)
        Fail("FPUContext::GrowValueStack", __LINE__, "Function value stack too large.");
    auto* grown = static_cast<double*>(QEL_REALLOC(value_stack, sizeof(double) * n, "fn: stack"));
    std::fill(grown + value_stack_size, grown + n, 0.0);
    value_stack = grown;
    value_stack_size = static_cast<unsigned int>(n);
}

void FPUContext::SetLocal(unsigned int index, double value)
{
    if (index >= value_stack_size)
    {
        if (index >= kFunctionTableLimit)
            Fail("FPUContext::SetLocal", __LINE__, "Function local index out of range.");
        // The new size is exact: index 300 gives 301 slots, and writing index 301 next grows the
        // stack again.
        GrowValueStack(std::max<std::size_t>(std::size_t(index) + 1, kFunctionValueStackSize));
    }
    value_stack[index] = value;
}

FunctionVM::FunctionVM()
{
    constants.push_back(0.0);
    constants.push_back(1.0);
}

FunctionVM::~FunctionVM()
{
    Reset();
}

void FunctionVM::Reset()
{
    globals.clear();
    constants.clear();
    // Live records are freed whatever their count and without following their calls as
    // RemoveFunction does: the functions they call sit in this same table, so the loop reaches
    // them anyway.
    for (std::unique_ptr<FunctionEntry>& e : function_table)
    {
        if (e->reference_count != 0)
            FNCode_Delete(&e->function);
        e->reference_count = 0;
    }
    function_table.clear();
    // A head left over from the old table would become a valid index again: with 3 kept here,
    // AddFunction would overwrite live slot 3 once the new table had four entries.
    next_free = kFunctionTableLimit;
    std::lock_guard<std::recursive_mutex> lock(context_mutex);
    for (FPUContext* c : contexts)
        delete c;
    contexts.clear();
}

unsigned int FunctionVM::AddConstant(double value)
{
    // Comparison is by ==, so -0.0 shares the entry of 0.0, while a NaN matches nothing and is
    // added each time.
    for (std::size_t i = 0; i < constants.size(); ++i)
    {
        if (constants[i] == value)
            return static_cast<unsigned int>(i);
    }
    if (constants.size() >= kFunctionTableLimit)
        Fail("FunctionVM::AddConstant", __LINE__,
             "More than 1048576 constants in all functions are not supported.");
    constants.push_back(value);
    return static_cast<unsigned int>(constants.size() - 1);
}

void FunctionVM::SetGlobal(unsigned int index, double value)
{
    if (index >= kFunctionTableLimit)
        Fail("FunctionVM::SetGlobal", __LINE__, "Function global index out of range.");
    // Slots skipped over become 0: setting index 5 in an empty table makes six entries. The resize
    // may move the array that Globals() points to.
    if (index >= globals.size())
        globals.resize(std::size_t(index) + 1, 0.0);
    globals[index] = value;
}

double FunctionVM::GetGlobal(unsigned int index) const
{
    return index < globals.size() ? globals[index] : 0.0;
}

FUNCTION FunctionVM::AddFunction(FunctionCode* f)
{
    unsigned int number;
    // Free slots form a last-in, first-out list. After 2 and then 5 were freed, the next two calls
    // return 5 and 2, and the one after that appends a slot.
    if (next_free < function_table.size())
    {
        number = next_free;
        next_free = function_table[number]->next_free;
    }
    else
    {
        if (function_table.size() >= kFunctionTableLimit)
            Fail("FunctionVM::AddFunction", __LINE__, "Maximum number of functions per scene reached.");
        function_table.push_back(std::make_unique<FunctionEntry>());
        number = static_cast<unsigned int>(function_table.size() - 1);
    }
    FunctionEntry& e = *function_table[number];
    // Only the contents move; the emptied FunctionCode object itself stays with the caller.
    e.function = std::move(*f);
    e.reference_count = 1;
    e.next_free = kFunctionTableLimit;
    return number;
}

FunctionCode* FunctionVM::GetFunction(FUNCTION number)
{
    if (number >= function_table.size() || function_table[number]->reference_count <= 0)
        Fail("GetFunction", __LINE__, "Unknown user defined function.");
    return &function_table[number]->function;
}

const FunctionCode* FunctionVM::GetFunction(FUNCTION number) const
{
    if (number >= function_table.size() || function_table[number]->reference_count <= 0)
        Fail("GetFunction", __LINE__, "Unknown user defined function.");
    return &function_table[number]->function;
}

FunctionCode* FunctionVM::GetFunctionAndReference(FUNCTION number)
{
    if (number >= function_table.size() || function_table[number]->reference_count <= 0)
        Fail("GetFunctionAndReference", __LINE__, "Unknown user defined function.");
    FunctionEntry& e = *function_table[number];
    // Tested before the increment, since signed overflow is undefined and a negative count would
    // read as a free slot.
    if (e.reference_count == std::numeric_limits<int>::max())
        Fail("GetFunctionAndReference", __LINE__, "Too many references to a user defined function.");
    ++e.reference_count;
    return &e.function;
}

void FunctionVM::RemoveFunction(FUNCTION number)
{
    // Freeing a function drops the references of its calls; a worklist in
    // place of recursion keeps a long chain of callers off the stack.
    std::vector<FUNCTION> pending{number};
    while (!pending.empty())
    {
        const FUNCTION n = pending.back();
        pending.pop_back();
        if (n >= function_table.size() || function_table[n]->reference_count <= 0)
            continue;
        FunctionEntry& e = *function_table[n];
        if (--e.reference_count > 0)
            continue;
        // Moving the record out empties the slot while its words stay readable below. The private
        // data is destroyed when dead goes out of scope, after the slot has joined the free list.
        FunctionCode dead(std::move(e.function));
        // A function that calls another twice pushes its number twice, so both references are
        // dropped.
        for (FPUInstruction word : dead.code)
        {
            if (GET_OP(word) == OPCODE_CALL)
                pending.push_back(GET_K(word));
        }
        e.next_free = next_free;
        next_free = n;
    }
}

int FunctionVM::ReferenceCount(FUNCTION number) const
{
    return number < function_table.size() ? function_table[number]->reference_count : 0;
}

FPUContext* FunctionVM::NewContext(SceneThreadData* threadData)
{
    std::lock_guard<std::recursive_mutex> lock(context_mutex);
    auto* c = new FPUContext(this, threadData);
    // If the set cannot take the pointer, nothing else would own the context, so it is freed
    // before rethrowing.
    try
    {
        contexts.insert(c);
    }
    catch (...)
    {
        delete c;
        throw;
    }
    return c;
}

void FunctionVM::DeleteContext(FPUContext* context)
{
    std::lock_guard<std::recursive_mutex> lock(context_mutex);
    // Only a context this table still holds is freed: one deleted before, or
    // by Reset, is not freed twice.
    if (contexts.erase(context) != 0)
        delete context;
}

bool FunctionVM::HasContext(const FPUContext* context) const
{
    std::lock_guard<std::recursive_mutex> lock(context_mutex);
    // The pointer is only compared with the keys; the cast is needed because the set stores
    // non-const pointers.
    return contexts.count(const_cast<FPUContext*>(context)) != 0;
}

FunctionID* Copy_FunctionID(FunctionVM* vm, const FunctionID* handle)
{
    if (handle == nullptr)
        return nullptr;
    if (vm == nullptr)
        Fail("Copy_FunctionID", __LINE__, "No function table.");
    // Allocating before taking the reference keeps the count right: a failed allocation has added
    // none, and if the number is unknown the unique_ptr frees the new handle.
    std::unique_ptr<FunctionID> copy(new FunctionID{handle->fn});
    vm->GetFunctionAndReference(handle->fn);
    return copy.release();
}

void Destroy_FunctionID(FunctionVM* vm, FunctionID* handle)
{
    if (handle == nullptr)
        return;
    // Without a table the handle is still freed, but no count changes.
    if (vm != nullptr)
        vm->RemoveFunction(handle->fn);
    delete handle;
}

} // namespace qel
