// Real roots of polynomials.
//
// Runs in the innermost loop of ray-shape intersection: nothing here
// allocates, the Sturm chain lives on the stack.

#include "backend/math/polynomialsolver.h"

#include <cmath>

namespace qel
{

namespace
{

// Coefficients below this are treated as vanishing.
constexpr double kCoeffLimit = 1.0e-10;
// Sturm chain remainders below this are zero.
constexpr double kSmallEnough = 1.0e-10;
// Relative (or, near 0, absolute) tolerance of root refinement.
constexpr double kRelError = 1.0e-12;
// Steps per interval of bisection and of regula falsi.
constexpr int kMaxIterations = 50;
// The Sturm solver looks for roots in (0, kMaxDistance].
constexpr double kMaxDistance = 1.0e7;
// Ratio of the largest to the smallest non-zero quartic coefficient above
// which the closed form loses too much precision.
constexpr double kFudgeFactor = 1.0e12;

constexpr double kTwoThirdsPi = 2.0943951023931957;
constexpr double kFourThirdsPi = 4.188790204786391;

// One element of a Sturm chain: coefficients lowest power first.
struct Polynomial
{
    int ord;
    double coef[MAX_POLYNOMIAL_ORDER + 1];
};

inline void Count(std::uint64_t* counter)
{
    if (counter != nullptr)
        ++*counter;
}

// a x^2 + b x + c.
int solve_quadratic(const double* x, double* y)
{
    const double a = x[0];
    const double b = -x[1];
    const double c = x[2];

    if (a == 0.0)
    {
        if (b == 0.0)
            return 0;
        y[0] = c / b;
        return 1;
    }

    const double d = b / a; // -b/a of the polynomial
    const double disc = d * d - 4.0 * c / a;

    if (disc > -kCoeffLimit && disc < kCoeffLimit)
    {
        y[0] = 0.5 * d;
        return 1;
    }
    if (disc <= -kCoeffLimit)
        return 0;

    const double root = std::sqrt(disc);
    y[0] = 0.5 * (d + root);
    y[1] = 0.5 * (d - root);
    return 2;
}

// Ferrari's method through a resolvent cubic.
int solve_quartic(const double* x, double* results)
{
    double a, b, c, d;
    const double c0 = x[0];
    if (c0 != 1.0)
    {
        a = x[1] / c0;
        b = x[2] / c0;
        c = x[3] / c0;
        d = x[4] / c0;
    }
    else
    {
        a = x[1];
        b = x[2];
        c = x[3];
        d = x[4];
    }

    // The depressed quartic y^4 + p y^2 + q y + r, with x = y + B.
    const double a2 = a * a;
    const double p = b - 0.375 * a2;
    const double q = 0.125 * a2 * a - 0.5 * a * b + c;
    const double r = -0.01171875 * a2 * a2 + 0.0625 * a2 * b - 0.25 * a * c + d;
    const double shift = -0.25 * a;

    double cubic[4], roots[3];
    cubic[0] = 1.0;
    cubic[1] = -0.5 * p;
    cubic[2] = -r;
    cubic[3] = 0.5 * r * p - 0.125 * q * q;
    if (solve_cubic(cubic, roots) <= 0)
        return 0;
    const double z = roots[0];

    double s, h;
    const double w = 2.0 * z - p;
    if (w >= kCoeffLimit)
    {
        s = std::sqrt(w);
        h = q / (2.0 * s);
    }
    else if (w > -kCoeffLimit)
    {
        s = (w >= 0.0) ? w : 0.0;
        const double t = z * z - r;
        if (t < 0.0)
            return 0;
        h = std::sqrt(t);
    }
    else
        return 0;

    int count = 0;

    // y^2 + s y + (z - h).
    const double d1 = s * s + 4.0 * (h - z);
    if (d1 == 0.0)
        results[count++] = -0.5 * s + shift;
    else if (d1 > 0.0)
    {
        const double t = std::sqrt(d1);
        results[count++] = -0.5 * (s + t) + shift;
        results[count++] = -0.5 * (s - t) + shift;
    }

    // y^2 - s y + (z + h).
    const double d2 = s * s - 4.0 * (z + h);
    if (d2 == 0.0)
        results[count++] = 0.5 * s + shift;
    else if (d2 > 0.0)
    {
        const double t = std::sqrt(d2);
        results[count++] = 0.5 * (s + t) + shift;
        results[count++] = 0.5 * (s - t) + shift;
    }

    return count;
}

// Horner's rule; coefficients lowest power first.
inline double polyeval(double x, int n, const double* coef)
{
    double val = coef[n];
    for (int i = n - 1; i >= 0; i--)
        val = val * x + coef[i];
    return val;
}

// r = the remainder of u / v (v's leading coefficient is +-1); returns its order
// after trimming vanishing leading coefficients.
int modp(const Polynomial* u, const Polynomial* v, Polynomial* r)
{
    for (int i = 0; i <= u->ord; i++)
        r->coef[i] = u->coef[i];

    if (v->coef[v->ord] < 0.0)
    {
        for (int k = u->ord - v->ord - 1; k >= 0; k -= 2)
            r->coef[k] = -r->coef[k];
        for (int k = u->ord - v->ord; k >= 0; k--)
            for (int j = v->ord + k - 1; j >= k; j--)
                r->coef[j] = -r->coef[j] - r->coef[v->ord + k] * v->coef[j - k];
    }
    else
    {
        for (int k = u->ord - v->ord; k >= 0; k--)
            for (int j = v->ord + k - 1; j >= k; j--)
                r->coef[j] -= r->coef[v->ord + k] * v->coef[j - k];
    }

    int k = v->ord - 1;
    while (k >= 0 && std::fabs(r->coef[k]) < kSmallEnough)
    {
        r->coef[k] = 0.0;
        k--;
    }
    r->ord = (k < 0) ? 0 : k;
    return r->ord;
}

// Builds the Sturm chain from sseq[0] (already normalised); returns the index
// of its last element.
int buildsturm(int ord, Polynomial* sseq)
{
    sseq[0].ord = ord;
    sseq[1].ord = ord - 1;

    // The derivative, scaled to a leading coefficient of magnitude 1.
    const double f = std::fabs(sseq[0].coef[ord] * ord);
    for (int i = 1; i <= ord; i++)
        sseq[1].coef[i - 1] = sseq[0].coef[i] * i / f;

    // Negated remainders. The orders fall strictly, so the chain never holds
    // more than ord + 1 elements.
    Polynomial* sp = sseq + 2;
    while (modp(sp - 2, sp - 1, sp) > 0)
    {
        const double g = -std::fabs(sp->coef[sp->ord]);
        for (int i = sp->ord; i >= 0; i--)
            sp->coef[i] /= g;
        sp++;
    }
    sp->coef[0] = -sp->coef[0];

    return int(sp - sseq);
}

// Sign changes of the chain at a.
int numchanges(int np, const Polynomial* sseq, double a)
{
    int changes = 0;
    double lf = polyeval(a, sseq[0].ord, sseq[0].coef);
    for (int i = 1; i <= np; i++)
    {
        const double f = polyeval(a, sseq[i].ord, sseq[i].coef);
        if (lf == 0.0 || lf * f < 0.0)
            changes++;
        lf = f;
    }
    return changes;
}

// The number of positive roots: sign changes at 0 minus those at infinity.
int visible_roots(int np, const Polynomial* sseq)
{
    int atposinf = 0, atzero = 0;
    double lfp = sseq[0].coef[sseq[0].ord];
    double lfz = sseq[0].coef[0];
    for (int i = 1; i <= np; i++)
    {
        const double fp = sseq[i].coef[sseq[i].ord];
        if (lfp == 0.0 || lfp * fp < 0.0)
            atposinf++;
        lfp = fp;

        const double fz = sseq[i].coef[0];
        if (lfz == 0.0 || lfz * fz < 0.0)
            atzero++;
        lfz = fz;
    }
    return atzero - atposinf;
}

// The Illinois variant of regula falsi on [a, b]; true with the root in *val.
bool regula_falsa(int order, const double* coef, double a, double b, double* val)
{
    double fa = polyeval(a, order, coef);
    double fb = polyeval(b, order, coef);

    if (fa * fb > 0.0)
        return false;
    if (std::fabs(fa) < kSmallEnough)
    {
        *val = a;
        return true;
    }
    if (std::fabs(fb) < kSmallEnough)
    {
        *val = b;
        return true;
    }

    double lfx = fa;
    for (int its = 0; its < kMaxIterations; its++)
    {
        const double x = (fb * a - fa * b) / (fb - fa);
        const double fx = polyeval(x, order, coef);

        if (std::fabs(x) > kRelError)
        {
            if (std::fabs(fx / x) < kRelError)
            {
                *val = x;
                return true;
            }
        }
        else if (std::fabs(fx) < kRelError)
        {
            *val = x;
            return true;
        }

        if (fa < 0.0)
        {
            if (fx < 0.0)
            {
                a = x;
                fa = fx;
                if (lfx * fx > 0.0)
                    fb /= 2.0;
            }
            else
            {
                b = x;
                fb = fx;
                if (lfx * fx > 0.0)
                    fa /= 2.0;
            }
        }
        else
        {
            if (fx < 0.0)
            {
                b = x;
                fb = fx;
                if (lfx * fx > 0.0)
                    fa /= 2.0;
            }
            else
            {
                a = x;
                fa = fx;
                if (lfx * fx > 0.0)
                    fb /= 2.0;
            }
        }

        if (std::fabs(b - a) < kRelError)
        {
            *val = x;
            return true;
        }
        lfx = fx;
    }
    return false;
}

// True when [min, max] is narrow enough around mid to stop.
inline bool narrow(double min, double max, double mid)
{
    if (std::fabs(mid) > kRelError)
        return std::fabs((max - min) / mid) < kRelError;
    return std::fabs(max - min) < kRelError;
}

// Isolates and refines the roots in [min, max]. Writes at most
// atmin - atmax roots, never more than the chain can count.
int sbisect(int np, const Polynomial* sseq, double min, double max, int atmin, int atmax, double* roots)
{
    if (atmin - atmax <= 0)
        return 0;

    double mid = 0.5 * (min + max);

    if (atmin - atmax == 1)
    {
        if (regula_falsa(sseq[0].ord, sseq[0].coef, min, max, roots))
            return 1;

        for (int its = 0; its < kMaxIterations; its++)
        {
            mid = 0.5 * (min + max);
            const int atmid = numchanges(np, sseq, mid);
            // A zero in the chain can make the counts inconsistent.
            if (atmid < atmax || atmid > atmin)
                return 0;
            if (narrow(min, max, mid))
            {
                roots[0] = mid;
                return 1;
            }
            if (atmin - atmid == 0)
                min = mid;
            else
                max = mid;
        }
        roots[0] = mid;
        return 1;
    }

    // Several roots: bisect until they fall into different halves.
    for (int its = 0; its < kMaxIterations; its++)
    {
        mid = 0.5 * (min + max);
        const int atmid = numchanges(np, sseq, mid);
        if (atmid < atmax || atmid > atmin)
            return 0;
        if (narrow(min, max, mid))
        {
            roots[0] = mid;
            return 1;
        }
        const int n1 = atmin - atmid;
        const int n2 = atmid - atmax;
        if (n1 != 0 && n2 != 0)
        {
            const int r1 = sbisect(np, sseq, min, mid, atmin, atmid, roots);
            const int r2 = sbisect(np, sseq, mid, max, atmid, atmax, &roots[r1]);
            return r1 + r2;
        }
        if (n1 == 0)
            min = mid;
        else
            max = mid;
    }
    // Roots closer together than the tolerance count as one.
    roots[0] = mid;
    return 1;
}

} // namespace

int solve_cubic(const double* x, double* y)
{
    const double c0 = x[0];
    if (c0 == 0.0)
        return solve_quadratic(&x[1], y);

    double a1, a2, a3;
    if (c0 != 1.0)
    {
        a1 = x[1] / c0;
        a2 = x[2] / c0;
        a3 = x[3] / c0;
    }
    else
    {
        a1 = x[1];
        a2 = x[2];
        a3 = x[3];
    }

    const double a1sq = a1 * a1;
    const double Q = (a1sq - 3.0 * a2) * 0.1111111111111111;
    const double R = (a1 * (a1sq - 4.5 * a2) + 13.5 * a3) * 0.037037037037037035;
    const double Q3 = Q * Q * Q;
    const double R2 = R * R;
    const double d = Q3 - R2;
    a1 = a1 * 0.3333333333333333;

    if (d >= 0.0)
    {
        if (Q3 == 0.0)
        {
            // Q = R = 0: the triple root.
            y[0] = y[1] = y[2] = -a1;
            return 3;
        }
        // Rounding can take the ratio a hair beyond 1.
        double ratio = R / std::sqrt(Q3);
        if (ratio > 1.0)
            ratio = 1.0;
        else if (ratio < -1.0)
            ratio = -1.0;
        const double theta = std::acos(ratio) / 3.0;
        const double sQ = -2.0 * std::sqrt(Q);
        y[0] = sQ * std::cos(theta) - a1;
        y[1] = sQ * std::cos(theta + kTwoThirdsPi) - a1;
        y[2] = sQ * std::cos(theta + kFourThirdsPi) - a1;
        return 3;
    }

    double A = std::pow(std::fabs(R) + std::sqrt(R2 - Q3), 0.3333333333333333);
    if (R < 0.0)
        y[0] = (A + Q / A) - a1;
    else
        y[0] = -(A + Q / A) - a1;
    return 1;
}

int polysolve(int order, const double* c, double* roots)
{
    if (order < 1 || order > MAX_POLYNOMIAL_ORDER)
        return 0;

    Polynomial sseq[MAX_POLYNOMIAL_ORDER + 1];

    // Element 0: the polynomial with leading coefficient 1, lowest power first.
    for (int i = 0; i <= order; i++)
        sseq[0].coef[order - i] = c[i] / c[0];

    const int np = buildsturm(order, sseq);
    if (np < 1)
        return 0;

    if (visible_roots(np, sseq) == 0)
        return 0;

    const double minValue = 0.0;
    const double maxValue = kMaxDistance;
    const int atmin = numchanges(np, sseq, minValue);
    const int atmax = numchanges(np, sseq, maxValue);
    if (atmin - atmax <= 0)
        return 0;

    return sbisect(np, sseq, minValue, maxValue, atmin, atmax, roots);
}

namespace
{

// True when the quartic's coefficients span too many orders of magnitude for
// the closed form.
bool difficult_coeffs(const double* x)
{
    double biggest = 0.0;
    for (int i = 0; i <= 4; i++)
    {
        const double t = std::fabs(x[i]);
        if (t > biggest)
            biggest = t;
    }
    if (biggest == 0.0)
        return false;
    for (int i = 0; i <= 4; i++)
    {
        if (x[i] != 0.0 && std::fabs(biggest / x[i]) > kFudgeFactor)
            return true;
    }
    return false;
}

} // namespace

int Solve_Polynomial(int order, const double* c, double* roots, int sturm, double epsilon,
                     const PolynomialStatistics& stats)
{
    Count(stats.polynomialsTested);

    if (order < 1)
        return 0;

    // Skip vanishing leading coefficients; the constant is never skipped.
    int skipped = 0;
    while (skipped < order && std::fabs(c[skipped]) < kCoeffLimit)
        skipped++;
    const double* p = c + skipped;
    const int n = order - skipped;

    switch (n)
    {
    case 0:
        return 0;

    case 1:
        if (p[0] == 0.0)
            return 0;
        roots[0] = -p[1] / p[0];
        return 1;

    case 2:
        return solve_quadratic(p, roots);

    case 3:
        if (epsilon > 0.0 && p[2] != 0.0 && std::fabs(p[3] / p[2]) < epsilon)
        {
            Count(stats.rootsEliminated);
            return solve_quadratic(p, roots);
        }
        if (sturm)
            return polysolve(3, p, roots);
        return solve_cubic(p, roots);

    case 4:
        if (epsilon > 0.0 && p[3] != 0.0 && std::fabs(p[4] / p[3]) < epsilon)
        {
            Count(stats.rootsEliminated);
            if (sturm)
                return polysolve(3, p, roots);
            return solve_cubic(p, roots);
        }
        if (sturm || difficult_coeffs(p))
            return polysolve(4, p, roots);
        return solve_quartic(p, roots);

    default:
        if (epsilon > 0.0 && p[n - 1] != 0.0 && std::fabs(p[n] / p[n - 1]) < epsilon)
        {
            Count(stats.rootsEliminated);
            return polysolve(n - 1, p, roots);
        }
        return polysolve(n, p, roots);
    }
}

} // namespace qel
