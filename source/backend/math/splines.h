// Splines of the scene language: reference-counted lists of control points
// (a parameter t and up to five components each) with linear, quadratic,
// natural cubic and Catmull-Rom interpolation.
#ifndef QEL_BACKEND_MATH_SPLINES_H
#define QEL_BACKEND_MATH_SPLINES_H

namespace qel
{

enum
{
    LINEAR_SPLINE = 1,
    QUADRATIC_SPLINE = 2,
    NATURAL_SPLINE = 3,
    CATMULL_ROM_SPLINE = 4
};

// Components per control point.
constexpr int SPLINE_TERMS = 5;

struct Spline_Entry
{
    double par;                 // the parameter t
    double vec[SPLINE_TERMS];   // the point's components
    double coeff[SPLINE_TERMS]; // second derivatives, natural splines only
};

struct Spline_Struct
{
    int Number_Of_Entries;
    int Type;
    int Max_Entries;             // slots allocated
    Spline_Entry* SplineEntries; // sorted by strictly increasing par
    int Coeffs_Computed;         // the natural coefficients match the entries
    int Terms;                   // components the points carry (2 for a new spline)
    int ref_count;
};
typedef Spline_Struct SPLINE;

SPLINE* Create_Spline(int Type);
SPLINE* Copy_Spline(const SPLINE* Old);
void Acquire_Spline_Reference(SPLINE* Spline);
void Release_Spline_Reference(SPLINE* Spline);
void Destroy_Spline(SPLINE* Spline);

// Inserts the control point at p, or replaces the values of the one there.
// Not thread-safe: splines are filled by the parse thread alone.
void Insert_Spline_Entry(SPLINE* Spline, double p, const double* v);

// The five interpolated components at p, and the spline's number of terms.
// Safe from several threads at once: the natural coefficients, when they are
// missing, are computed once under a lock.
void Get_Spline_Val(SPLINE* Spline, double p, double* v, int* Terms);

// Computes the natural-spline coefficients of all entries and marks them
// valid. Must not run while other threads evaluate the spline.
void Precompute_Cubic_Coeffs(SPLINE* Spline);

} // namespace qel

#endif
