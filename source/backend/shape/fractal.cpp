#include "backend/shape/fractal.h"

#include <cstddef>

#include "qelmem.h"

namespace qel
{

void Fractal::Allocate_Iteration_Stack(double** stack, int n)
{
    Free_Iteration_Stack(stack);
    if (n <= 0)
        return;
    const std::size_t count = static_cast<std::size_t>(n) + 1;
    for (int i = 0; i < 4; ++i)
        stack[i] = static_cast<double*>(QEL_MALLOC(count * sizeof(double), "fractal iteration stack"));
}

void Fractal::Free_Iteration_Stack(double** stack)
{
    for (int i = 0; i < 4; ++i)
    {
        if (stack[i] != nullptr)
            QEL_FREE(stack[i]);
        stack[i] = nullptr;
    }
}

} // namespace qel
