// The per-scene table of compiled user functions and the evaluation contexts
// of its threads. Holds for now the constants table and the context
// registry; compiled code and the virtual machine join it with the function
// compiler.
#ifndef QEL_BACKEND_VM_FNPCODE_H
#define QEL_BACKEND_VM_FNPCODE_H

#include <mutex>
#include <vector>

namespace qel
{

class SceneThreadData;

// One thread's evaluation context: a call stack and a value stack.
struct FPUContext
{
    SceneThreadData* threaddata = nullptr;
    std::vector<unsigned> callStack;
    std::vector<double> valueStack;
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

private:
    std::vector<double> constants;
    std::vector<FPUContext*> contexts;
    std::recursive_mutex contextMutex;
};

} // namespace qel

#endif
