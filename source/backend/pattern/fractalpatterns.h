// The pattern kinds that iterate complex maps (julia, mandel, magnet) and
// crackle, which searches the feature points of the cells around a point.
// Evaluate_TPat calls them with an already warped point; they return the raw
// value before frequency, phase and wave shaping.
#ifndef QEL_BACKEND_PATTERN_FRACTALPATTERNS_H
#define QEL_BACKEND_PATTERN_FRACTALPATTERNS_H

namespace qel
{

class SceneThreadData;
struct Pattern_Struct;

// The value of a fractal kind (29 to 40) at the point's x and y.
double FractalValue(const Pattern_Struct* pattern, const double point[3]);

// The crackle value at the point, in [0, 1], through the thread's crackle
// cache (counted in its statistics).
double CrackleValue(const Pattern_Struct* pattern, const double point[3], SceneThreadData* thread);

} // namespace qel

#endif
