// Real roots of polynomials: closed forms up to order 4, Sturm sequences above
// (and on request or for badly scaled quartics).
#ifndef QEL_BACKEND_MATH_POLYNOMIALSOLVER_H
#define QEL_BACKEND_MATH_POLYNOMIALSOLVER_H

#include <cstdint>

namespace qel
{

// The highest order the Sturm solver handles.
constexpr int MAX_POLYNOMIAL_ORDER = 35;

// The two render-statistics counters the solver advances, owned by the calling
// thread's statistics: polynomials tested ("PnmT") and roots eliminated
// ("REli"). A null pointer is not counted.
struct PolynomialStatistics
{
    std::uint64_t* polynomialsTested = nullptr;
    std::uint64_t* rootsEliminated = nullptr;
};

// Real roots of c[0] x^order + c[1] x^(order-1) + ... + c[order]. roots must
// hold at least order doubles; returns the number written (in no particular
// order, multiple roots possibly repeated). A non-zero sturm asks for Sturm
// sequences; an epsilon above 0 drops a root at distance zero when the constant
// term is negligible against the linear one. Orders above MAX_POLYNOMIAL_ORDER (after
// vanishing leading coefficients are skipped) give no roots.
int Solve_Polynomial(int order, const double* c, double* roots, int sturm, double epsilon,
                     const PolynomialStatistics& stats);

// The closed-form cubic (c[0] x^3 + ... + c[3]); returns the number of roots.
int solve_cubic(const double* c, double* roots);
// The Sturm solver: the roots between 0 and 1e7 only; order 1 to MAX_POLYNOMIAL_ORDER.
int polysolve(int order, const double* c, double* roots);

} // namespace qel

#endif
