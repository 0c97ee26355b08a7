// The per-scene table of compiled user functions and the evaluation contexts
// of its threads. Holds the constants table, the context registry and the
// function records with their reference counts; the compiled code and the
// virtual machine that runs it join them with the function compiler.
#ifndef QEL_BACKEND_VM_FNPCODE_H
#define QEL_BACKEND_VM_FNPCODE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qel
{

class SceneThreadData;
class FunctionVM;

// The number of a function in its scene's table.
typedef unsigned int FUNCTION;

// A function number held on the heap by whoever owns a function value
// (function patterns, function identifiers).
struct FunctionID
{
    FUNCTION fn = 0;
};

// One compiled function: its signature and its code. A record with no code
// has been declared but not compiled and cannot be run.
struct FunctionCode
{
    std::string name;
    // Number of parameters the function reads from its context's locals.
    unsigned int parameter_cnt = 0;
    // Number of results: 0 for a float function (its one result is the
    // return value); otherwise the number of values it leaves in the
    // context's locals, for example 5 for a pigment function.
    unsigned int return_size = 0;
    // The compiled instructions; empty until the compiler has made them.
    std::vector<unsigned int> program;
};

// One thread's evaluation context: a call stack and a value stack whose
// bottom holds the locals (the arguments) of the function being run.
struct FPUContext
{
    SceneThreadData* threaddata = nullptr;
    // The table the context was made for; null for a context of no table.
    FunctionVM* functionvm = nullptr;
    std::vector<unsigned> callStack;
    std::vector<double> valueStack;

    // Locals above this index are refused: no function has that many
    // parameters, so such an index is a caller's fault, not a size to grow to.
    static constexpr unsigned int kMaxLocals = 1u << 16;

    // Writes local k, growing the value stack as needed.
    void SetLocal(unsigned int k, double value);
    // Reads local k; a local past the end of the value stack is 0.
    double GetLocal(unsigned int k) const { return k < valueStack.size() ? valueStack[k] : 0.0; }
};

class FunctionVM
{
public:
    // An empty table with the constants 0 and 1 entered first.
    FunctionVM() : constants{0.0, 1.0} {}
    // Frees every context still registered.
    ~FunctionVM()
    {
        for (FPUContext* c : contexts)
            delete c;
    }

    FunctionVM(const FunctionVM&) = delete;
    FunctionVM& operator=(const FunctionVM&) = delete;

    FPUContext* NewContext(SceneThreadData* td)
    {
        FPUContext* c = new FPUContext;
        c->threaddata = td;
        c->functionvm = this;
        std::lock_guard<std::recursive_mutex> lock(contextMutex);
        try
        {
            contexts.push_back(c);
        }
        catch (...)
        {
            delete c;
            throw;
        }
        return c;
    }

    void DeleteContext(FPUContext* c)
    {
        std::lock_guard<std::recursive_mutex> lock(contextMutex);
        for (auto i = contexts.begin(); i != contexts.end(); ++i)
        {
            if (*i == c)
            {
                contexts.erase(i);
                break;
            }
        }
        delete c;
    }

    const std::vector<double>& GetConstants() const { return constants; }

    // Enters a function record with one reference and returns its number;
    // the numbers of removed functions are used again.
    FUNCTION AddFunction(const FunctionCode& f);
    // The record of a function after adding a reference to it; an unknown
    // number is an error.
    FunctionCode* GetFunctionAndReference(FUNCTION fn);
    // The record of a function without adding a reference, or null when the
    // number is unknown.
    FunctionCode* GetFunction(FUNCTION fn);
    const FunctionCode* GetFunction(FUNCTION fn) const;
    // Drops one reference; the record goes with the last one. An unknown
    // number is ignored, so that clean-up after a failed parse is safe.
    void RemoveFunction(FUNCTION fn);
    // References held on a function (0 for an unknown number).
    unsigned int ReferenceCount(FUNCTION fn) const;

private:
    struct FunctionEntry
    {
        FunctionCode code;
        unsigned int references = 0;
    };

    std::vector<double> constants;
    std::vector<FPUContext*> contexts;
    std::recursive_mutex contextMutex;
    // Written only by the parse thread; read by render threads after the
    // parse, so lookups take no lock.
    std::vector<FunctionEntry> functions;
};

// Runs a compiled function on the context's locals and returns its first
// result. A function without code (not compiled) or an unknown number is an
// error.
double QELFPU_RunDefault(FPUContext* ctx, FUNCTION fn);

} // namespace qel

#endif
