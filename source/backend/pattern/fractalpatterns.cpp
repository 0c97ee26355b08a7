/*
 * Iterates a complex map from a point's x and y and turns the outcome into one raw pattern value.
 * FractalValue reads the pattern's type to choose the map, its exponent and whether the point
 * serves as constant or only as start value, then calls Step until the value escapes or the
 * iterations run out. An escape ends in ExteriorValue, running out in InteriorValue. Nothing is
 * kept between calls, and the pattern is only read.
 */
#include "backend/pattern/fractalpatterns.h"

#include <cmath>

#include "backend/pattern/pattern.h"

namespace qel
{

namespace
{

struct Complex
{
    double re, im;
};

inline double Norm(Complex z)
{
    return z.re * z.re + z.im * z.im;
}

inline Complex Mul(Complex a, Complex b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Complex Div(Complex a, Complex b)
{
    const double d = Norm(b);
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

// z^k for 2 <= k <= 33 from the signed binomial rows.
Complex PowerX(Complex z, int k)
{
    // Both arrays are indexed up to k, so k must stay below kFractalBinomialRows; FractalValue
    // sees to that.
    double rePow[kFractalBinomialRows];
    double imPow[kFractalBinomialRows];
    rePow[0] = imPow[0] = 1.0;
    for (int j = 1; j <= k; ++j)
    {
        rePow[j] = rePow[j - 1] * z.re;
        imPow[j] = imPow[j - 1] * z.im;
    }
    // Rows lie one after another, row k holding k + 1 entries, so row 5 starts at 15.
    const int* row = BinomialCoefficients + k * (k + 1) / 2;
    Complex r{0.0, 0.0};
    // Even powers of i are real and odd ones imaginary: for k = 5 the real part sums j = 0, 2, 4
    // and the imaginary part j = 1, 3, 5.
    for (int j = 0; j <= k; j += 2)
        r.re += row[j] * rePow[k - j] * imPow[j];
    for (int j = 1; j <= k; j += 2)
        r.im += row[j] * rePow[k - j] * imPow[j];
    return r;
}

enum class Family
{
    Power,
    Magnet1,
    Magnet2
};

// One step of the map: z^exponent + c for Power, the square of a quotient in z and c for the
// magnets, which ignore the exponent.
Complex Step(Family family, int exponent, Complex z, Complex c)
{
    switch (family)
    {
    case Family::Power:
    {
        Complex p;
        switch (exponent)
        {
        case 2:
            p = {z.re * z.re - z.im * z.im, 2.0 * z.re * z.im};
            break;
        case 3:
            p = {z.re * z.re * z.re - 3.0 * z.re * z.im * z.im, (3.0 * z.re * z.re - z.im * z.im) * z.im};
            break;
        case 4:
        {
            const double r2 = z.re * z.re, i2 = z.im * z.im;
            p = {r2 * r2 - 6.0 * r2 * i2 + i2 * i2, 4.0 * (r2 - i2) * z.re * z.im};
            break;
        }
        default:
            p = PowerX(z, exponent);
            break;
        }
        return {p.re + c.re, p.im + c.im};
    }
    case Family::Magnet1:
    {
        const Complex num{z.re * z.re - z.im * z.im + c.re - 1.0, 2.0 * z.re * z.im + c.im};
        const Complex den{2.0 * z.re + c.re - 2.0, 2.0 * z.im + c.im};
        const Complex q = Div(num, den);
        return Mul(q, q);
    }
    case Family::Magnet2:
    default:
    {
        const Complex c1{c.re - 1.0, c.im};
        const Complex c2{c.re - 2.0, c.im};
        const Complex c12 = Mul(c1, c2);
        const Complex z2 = Mul(z, z);
        const Complex z3 = Mul(z2, z);
        const Complex t1 = Mul(c1, z);
        const Complex t2 = Mul(c2, z);
        const Complex num{z3.re + 3.0 * t1.re + c12.re, z3.im + 3.0 * t1.im + c12.im};
        const Complex den{3.0 * z2.re + 3.0 * t2.re + c12.re + 1.0, 3.0 * z2.im + 3.0 * t2.im + c12.im};
        const Complex q = Div(num, den);
        return Mul(q, q);
    }
    }
}

// (i mod divisor) / f, for the cyclic exterior types. The divisor is a whole
// number; one below 1 (which the parser refuses) or not a number gives 0.
double CyclicExterior(int i, double divisor, double f)
{
    if (!(divisor >= 1.0))
        return 0.0;
    // i and the divisor are whole and i is below 2^31, so the remainder is
    // exact; a divisor beyond i leaves i.
    return std::fmod(static_cast<double>(i), divisor) / f;
}

// i counts from 0 and z is the value that escaped. Type 1 never divides by zero, as an escape
// needs n >= 1. With f = 3 and i = 7, type 7 gives (7 mod 3) / 3 = 1/3 and type 8 gives (7 mod 4)
// / 3 = 1.
double ExteriorValue(const Pattern_Struct* pattern, int i, int n, Complex z)
{
    const double f = pattern->vals.fractal.exterior_factor;
    switch (pattern->vals.fractal.exterior_type)
    {
    case 0:
        return f;
    case 1:
        return static_cast<double>(i) / static_cast<double>(n);
    case 2:
        return f * z.re;
    case 3:
        return f * z.im;
    case 4:
        return f * z.re * z.re;
    case 5:
        return f * z.im * z.im;
    case 6:
        return f * std::sqrt(Norm(z));
    case 7:
        return CyclicExterior(i, std::trunc(f), f);
    case 8:
        return CyclicExterior(i, std::trunc(f + 1.0), f);
    default:
        return 0.0;
    }
}

double InteriorValue(const Pattern_Struct* pattern, double minNorm, Complex z)
{
    const double g = pattern->vals.fractal.interior_factor;
    switch (pattern->vals.fractal.interior_type)
    {
    case 0:
        return g;
    case 1:
        // minNorm is a squared modulus, so the root gives the closest distance to the origin.
        return g * std::sqrt(minNorm);
    case 2:
        return g * z.re;
    case 3:
        return g * z.im;
    case 4:
        return g * z.re * z.re;
    case 5:
        return g * z.im * z.im;
    case 6:
        return g * Norm(z);
    default:
        return 0.0;
    }
}

} // namespace

double FractalValue(const Pattern_Struct* pattern, const double point[3])
{
    const Complex xy{point[0], point[1]};
    const Complex parameter{pattern->vals.fractal.fractal_parameter[0],
                            pattern->vals.fractal.fractal_parameter[1]};
    Family family = Family::Power;
    int exponent = 2;
    bool mandel = false;
    switch (pattern->type)
    {
    case JuliaPattern:
        break;
    case Julia3Pattern:
        exponent = 3;
        break;
    case Julia4Pattern:
        exponent = 4;
        break;
    case JuliaXPattern:
        exponent = pattern->vals.fractal.exponent;
        break;
    case MandelPattern:
        mandel = true;
        break;
    case Mandel3Pattern:
        mandel = true;
        exponent = 3;
        break;
    case Mandel4Pattern:
        mandel = true;
        exponent = 4;
        break;
    case MandelXPattern:
        mandel = true;
        exponent = pattern->vals.fractal.exponent;
        break;
    case Magnet1MandelPattern:
        family = Family::Magnet1;
        mandel = true;
        break;
    case Magnet1JuliaPattern:
        family = Family::Magnet1;
        break;
    case Magnet2MandelPattern:
        family = Family::Magnet2;
        mandel = true;
        break;
    default:
        family = Family::Magnet2;
        break;
    }
    // The binomial table ends at row 33; the parser allows no other general
    // exponent, and a record made otherwise falls back to 2 as the parser does.
    if (exponent < 2 || exponent >= kFractalBinomialRows)
        exponent = 2;

    const bool magnet = family != Family::Power;
    // The mandel kinds vary the constant over the plane; the others fix it and vary the start.
    const Complex c = mandel ? xy : parameter;
    // The power mandel kinds start at c, the value one step from 0 would give. The magnet ones
    // start at 0, so minNorm starts at 10000 instead of 0, which no later norm could undercut.
    Complex z = magnet && mandel ? Complex{0.0, 0.0} : xy;
    double minNorm = magnet && mandel ? 10000.0 : Norm(z);
    const int n = pattern->vals.fractal.iterations;
    for (int i = 0; i < n; ++i)
    {
        z = Step(family, exponent, z, c);
        const double norm = Norm(z);
        if (norm < minNorm)
            minNorm = norm;
        // The magnets also stop within 0.01 of 1, a squared distance of 0.0001. For the quadratic
        // mandel kind with c = 1, z goes 1, 2, 5: norm 4 is not above the limit but 25 is, so it
        // escapes at i = 1.
        const bool escaped = magnet ? norm > 10000.0 || Norm({z.re - 1.0, z.im}) < 0.0001 : norm > 4.0;
        if (escaped)
            return ExteriorValue(pattern, i, n, z);
    }
    return InteriorValue(pattern, minNorm, z);
}

} // namespace qel
