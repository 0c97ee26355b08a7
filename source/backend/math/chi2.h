// Statistical inverses for adaptive sampling: the inverse of the complemented
// chi-square distribution and of the normal distribution, with the log-gamma
// function and the complemented incomplete gamma integral behind them.
#ifndef QEL_BACKEND_MATH_CHI2_H
#define QEL_BACKEND_MATH_CHI2_H

namespace qel
{

// x >= 0 such that a chi-square variable with df degrees of freedom exceeds x
// with probability y. Raises "Illegal values in chdtri()." unless 0 <= y <= 1
// and df >= 1.
double chdtri(double df, double y);

// x such that the standard normal density integrates to y from -infinity to
// x; +-1.7014118346046923e38 for y outside (0, 1).
double ndtri(double y);

// ln |gamma(x)|, with the sign of gamma(x) (1 or -1) written to sign;
// 1.7014118346046923e38 at the poles and for very large x.
double lgam(double x, int& sign);

// The complemented incomplete gamma integral.
double igamc(double a, double x);

} // namespace qel

#endif
