// Julia fractals. Holds for now the per-thread iteration stack; the shape
// itself joins it with the fractal code.
#ifndef QEL_BACKEND_SHAPE_FRACTAL_H
#define QEL_BACKEND_SHAPE_FRACTAL_H

namespace qel
{

class Fractal
{
public:
    // Frees the four arrays of stack and, for n > 0, allocates each anew with
    // n + 1 doubles; n <= 0 leaves them null.
    static void Allocate_Iteration_Stack(double** stack, int n);
    // Frees the four arrays and nulls them.
    static void Free_Iteration_Stack(double** stack);
};

} // namespace qel

#endif
