// The arithmetic behind the julia fractal: for the quaternion and the
// hypercomplex algebra and each iterated map, an inside test that records
// the orbit in the caller's iteration stack, a distance estimate for ray
// marching, the normal from a recorded orbit and a bounding-sphere test;
// and the complex functions that the hypercomplex function family applies
// to both complex halves of a number. Everything here is reentrant: it reads
// the fractal and writes only the stack and outputs it is given.
#ifndef QEL_BACKEND_MATH_HYPERCOMPLEX_H
#define QEL_BACKEND_MATH_HYPERCOMPLEX_H

#include "backend/math/vector.h"

namespace qel
{

struct Fractal_Data;

struct cmplx
{
    double x; // real part
    double y; // imaginary part
};

// The value a complex function gives at a pole it cannot evaluate (tan and
// tanh where their denominator vanishes, atanh at plus or minus 1): large
// and finite, so that an orbit reaching it escapes.
constexpr double kComplexPoleValue = 1e10;

typedef int (*Fractal_Iteration_Method)(const Vector3d& point, const Fractal_Data* fractal, double** stack);
typedef int (*Fractal_D_Iteration_Method)(const Vector3d& point, const Fractal_Data* fractal,
                                          const Vector3d& direction, double* distance, double** stack);
typedef void (*Fractal_Normal_Method)(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
typedef bool (*Fractal_Bound_Method)(const Vector3d& origin, const Vector3d& direction,
                                     const Fractal_Data* fractal, double* depth1, double* depth2);
typedef void (*Complex_Function_Method)(cmplx* result, const cmplx* argument, const cmplx* exponent);

// What the routines read of a julia fractal, with the shape's defaults; the
// shape derives from it.
struct Fractal_Data
{
    Vector3d bound_center{0.0, 0.0, 0.0};
    double julia_parameter[4] = {1.0, 0.0, 0.0, 0.0};
    // Normal of the slice hyperplane, normalised.
    double slice[4] = {0.0, 0.0, 0.0, 1.0};
    double slice_distance = 0.0;
    // An orbit point whose squared norm exceeds this has escaped.
    double exit_value = 4.0;
    int max_iteration = 20;
    // The smallest marching step, and the step inside the set.
    double precision = 0.05;
    // Inside and outside swapped.
    int inverted = 0;
    // 0 quaternion, 1 hypercomplex.
    int algebra = 0;
    // 0-14 Complex_Function_List, 15 sqr, 16 cube, 17 reciprocal.
    int function_type = 15;
    // The pwr exponent, a complex number.
    double exponent[2] = {0.0, 0.0};
    double radius_squared = 0.0;
    Fractal_Normal_Method normal_calc_method = nullptr;
    Fractal_Iteration_Method iteration_method = nullptr;
    Fractal_D_Iteration_Method d_iteration_method = nullptr;
    Fractal_Bound_Method bound_method = nullptr;
    Complex_Function_Method complex_function = nullptr;
};

// Products of four-component numbers (x, y, z, w) = (a[0], a[1], a[2], a[3]).
void Quaternion_Mult(double result[4], const double a[4], const double b[4]);
void HCompl_Mult(double result[4], const double a[4], const double b[4]);
// Hypercomplex 1 / q; false (result untouched) when q has no inverse.
bool HCompl_Reciprocal(double result[4], const double q[4]);

int Iteration_Julia(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_Julia(const Vector3d& point, const Fractal_Data* fractal, const Vector3d& direction,
                      double* distance, double** stack);
void Normal_Calc_Julia(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
bool F_Bound_Julia(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* fractal,
                   double* depth1, double* depth2);

int Iteration_z3(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_z3(const Vector3d& point, const Fractal_Data* fractal, const Vector3d& direction,
                   double* distance, double** stack);
void Normal_Calc_z3(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);

int Iteration_HCompl(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_HCompl(const Vector3d& point, const Fractal_Data* fractal, const Vector3d& direction,
                       double* distance, double** stack);
void Normal_Calc_HCompl(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
bool F_Bound_HCompl(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* fractal,
                    double* depth1, double* depth2);

// Hypercomplex cube: q -> q q q in the hypercomplex product, with the
// derivative 3 q^2 in its distance estimate and normal.
int Iteration_HCompl_z3(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_HCompl_z3(const Vector3d& point, const Fractal_Data* fractal, const Vector3d& direction,
                          double* distance, double** stack);
void Normal_Calc_HCompl_z3(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
bool F_Bound_HCompl_z3(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* fractal,
                       double* depth1, double* depth2);

int Iteration_HCompl_Reciprocal(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_HCompl_Reciprocal(const Vector3d& point, const Fractal_Data* fractal,
                                  const Vector3d& direction, double* distance, double** stack);
void Normal_Calc_HCompl_Reciprocal(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
bool F_Bound_HCompl_Reciprocal(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* fractal,
                               double* depth1, double* depth2);

int Iteration_HCompl_Func(const Vector3d& point, const Fractal_Data* fractal, double** stack);
int D_Iteration_HCompl_Func(const Vector3d& point, const Fractal_Data* fractal, const Vector3d& direction,
                            double* distance, double** stack);
void Normal_Calc_HCompl_Func(Vector3d& result, int n, const Fractal_Data* fractal, double** stack);
bool F_Bound_HCompl_Func(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* fractal,
                         double* depth1, double* depth2);

void Complex_Exp(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Ln(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Sin(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ASin(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Cos(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ACos(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Tan(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ATan(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Sinh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ASinh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Cosh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ACosh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Tanh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_ATanh(cmplx* result, const cmplx* z, const cmplx* exponent);
void Complex_Pwr(cmplx* result, const cmplx* z, const cmplx* exponent);

void Complex_Sqrt(cmplx* result, const cmplx* z);
void Complex_Mult(cmplx* result, const cmplx* a, const cmplx* b);
// Writes nothing when the divisor is zero.
void Complex_Div(cmplx* result, const cmplx* a, const cmplx* b);

// Indexed by the fractal's function type 0 to 14.
extern const Complex_Function_Method Complex_Function_List[15];

} // namespace qel

#endif
