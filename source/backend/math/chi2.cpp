// Statistical inverses. The approximations and their coefficient tables are
// those of the Cephes mathematical library.

#include "backend/math/chi2.h"

#include <cmath>

#include "base/errors.h"

namespace qel
{

namespace
{

// Returned in place of an infinity (2^127).
constexpr double kMaxNum = 1.7014118346046923e38;
// ln of the largest double the exponent function takes.
constexpr double kMaxLog = 88.02969193111305;
// 2^-56.
constexpr double kMachEp = 1.3877787807814457e-17;
// Rescaling of the continued fraction: 2^57 and 2^-57.
constexpr double kBig = 1.44115188075855872e17;
constexpr double kBigInv = 6.9388939039072284e-18;
constexpr double kS2Pi = 2.5066282746310007;       // sqrt(2 pi)
constexpr double kLogSqrt2Pi = 0.9189385332046728; // ln sqrt(2 pi)
constexpr double kLogPi = 1.1447298858494002;
constexpr double kPi = 3.141592653589793;
// Near this x the product x ln x leaves the range of a double: 2.556e305 x 703.2 is about 1.8e308.
constexpr double kMaxLgm = 2.556348e305;
// The two limits at which ndtri changes between its centre and tail formulas.
constexpr double kExpMinus2 = 0.1353352832366127;
constexpr double kOneMinusExpMinus2 = 0.8646647167633873;

// The series and the continued fraction converge in about sqrt(a) steps; the
// cap keeps absurd arguments from running for ever.
constexpr int kMaxGammaIterations = 100000;

// c[0] x^n + ... + c[n].
double polevl(double x, const double* coef, int n)
{
    // Horner's rule, highest power first: {2, 3, 4} with n = 2 and x = 10 runs through 2, 23 and
    // 234. The table needs n + 1 entries.
    double ans = coef[0];
    for (int i = 1; i <= n; i++)
        ans = ans * x + coef[i];
    return ans;
}

// x^n + c[0] x^(n-1) + ... + c[n-1] (leading coefficient 1, not stored).
double p1evl(double x, const double* coef, int n)
{
    // Here n is the degree and also the table's length: {3, 4} with n = 2 and x = 10 gives 13,
    // then 134.
    double ans = x + coef[0];
    for (int i = 1; i < n; i++)
        ans = ans * x + coef[i];
    return ans;
}

// ndtri: 0 <= |y - 0.5| <= 3/8.
const double P0[5] = {
    -5.99633501014107895267E1, 9.80010754185999661536E1,  -5.66762857469070293439E1,
    1.39312609387279679503E1,  -1.23916583867381258016E0,
};
// The denominators Q0, Q1, Q2 and C omit their leading 1, so they must go through p1evl and not
// polevl.
const double Q0[8] = {
    1.95448858338141759834E0, 4.67627912898881538453E0,  8.63602421390890590575E1, -2.25462687854119370527E2,
    2.00260212380060660359E2, -8.20372256168333339912E1, 1.59056225126211695515E1, -1.18331621121330003142E0,
};

// ndtri: z = sqrt(-2 ln y) between 2 and 8.
const double P1[9] = {
    4.05544892305962419923E0,   3.15251094599893866154E1,   5.71628192246421288162E1,
    4.40805073893200834700E1,   1.46849561928858024014E1,   2.18663306850790267539E0,
    -1.40256079171354495875E-1, -3.50424626827848203418E-2, -8.57456785154685413611E-4,
};
const double Q1[8] = {
    1.57799883256466749731E1,   4.53907635128879210584E1,   4.13172038254672030440E1,
    1.50425385692907503408E1,   2.50464946208309415979E0,   -1.42182922854787788574E-1,
    -3.80806407691578277194E-2, -9.33259480895457427372E-4,
};

// ndtri: z between 8 and 64.
const double P2[9] = {
    3.23774891776946035970E0,  6.91522889068984211695E0,  3.93881025292474443415E0,
    1.33303460815807542389E0,  2.01485389549179081538E-1, 1.23716634817820021358E-2,
    3.01581553508235416007E-4, 2.65806974686737550832E-6, 6.23974539184983293730E-9,
};
const double Q2[8] = {
    6.02427039364742014255E0,  3.67983563856160859403E0,  1.37702099489081330271E0,
    2.16236993594496635890E-1, 1.34204006088543189037E-2, 3.28014464682127739104E-4,
    2.89247864745380683936E-6, 6.79019408009981274425E-9,
};

// lgam: Stirling's series.
const double A[5] = {
    8.11614167470508450300E-4,  -5.95061904284301438324E-4, 7.93650340457716943945E-4,
    -2.77777777730099687205E-3, 8.33333333333331927722E-2,
};
// lgam: ln gamma between 2 and 3.
const double B[6] = {
    -1.37825152569120859100E3, -3.88016315134637840924E4, -3.31612992738871184744E5,
    -1.16237097492762307383E6, -1.72173700820839662146E6, -8.53555664245765465627E5,
};
const double C[6] = {
    -3.51815701436523470549E2, -1.70642106651881159223E4, -2.20528590553854454839E5,
    -1.13933444367982507207E6, -2.53252307177582951285E6, -2.01889141433532773231E6,
};

// Declared ahead because igamc and igam call each other.
double igam(double a, double x);

} // namespace

double ndtri(double y0)
{
    if (y0 <= 0.0)
        return -kMaxNum;
    if (y0 >= 1.0)
        return kMaxNum;
    // NaN fails both comparisons above and so gets this far.
    if (std::isnan(y0))
        return y0;

    bool negate = true;
    double y = y0;
    // The upper tail is mirrored onto the lower one and keeps a positive result: 0.975 becomes
    // 0.025 and yields about 1.96, while 0.025 itself yields -1.96.
    if (y > kOneMinusExpMinus2)
    {
        y = 1.0 - y;
        negate = false;
    }

    if (y > kExpMinus2)
    {
        // The centre formula is odd around 0.5 and brings its own sign, so negate plays no part; y
        // = 0.5 gives 0.
        y = y - 0.5;
        const double y2 = y * y;
        double x = y + y * (y2 * polevl(y2, P0, 4) / p1evl(y2, Q0, 8));
        return x * kS2Pi;
    }

    // y is at most about e^-2 here, so x is about 2 or more and its logarithm and reciprocal are
    // harmless. For y = 0.025, x is 2.716 and x0 is 2.348; the rational term takes off the
    // remaining 0.388. The tables change at x = 8, where y is e^-32.
    double x = std::sqrt(-2.0 * std::log(y));
    const double x0 = x - std::log(x) / x;
    const double z = 1.0 / x;
    double x1;
    if (x < 8.0)
        x1 = z * polevl(z, P1, 8) / p1evl(z, Q1, 8);
    else
        x1 = z * polevl(z, P2, 8) / p1evl(z, Q2, 8);
    x = x0 - x1;
    if (negate)
        x = -x;
    return x;
}

double lgam(double x, int& sign)
{
    sign = 1;

    if (x < -34.0)
    {
        // Reflection.
        const double q = -x;
        int ignored;
        // The recursion is one level deep, as q exceeds 34 and lands in Stirling's range.
        const double w = lgam(q, ignored);
        // For x = -34.5, p is 34; an even p means a negative gamma, just as between -1 and 0,
        // where p is 0. A whole q is a pole.
        double p = std::floor(q);
        if (p == q)
            return kMaxNum;
        // The parity of p, taken without converting a huge value to an integer.
        sign = (std::fmod(p, 2.0) == 0.0) ? -1 : 1;
        double z = q - p;
        // Takes the distance to the nearest integer, which has the same sine: q = 35.75 gives 0.25
        // instead of 0.75.
        if (z > 0.5)
        {
            p += 1.0;
            z = p - q;
        }
        z = q * std::sin(kPi * z);
        if (z == 0.0)
            return kMaxNum;
        return kLogPi - std::log(z) - w;
    }

    if (x < 13.0)
    {
        // Shift into [2, 3) by the recurrence; at most a few dozen steps here.
        double z = 1.0;
        double p = 0.0;
        double u = x;
        while (u >= 3.0)
        {
            p -= 1.0;
            u = x + p;
            z *= u;
        }
        while (u < 2.0)
        {
            // Zero and the negative integers arrive exactly here, at a pole.
            if (u == 0.0)
                return kMaxNum;
            z /= u;
            p += 1.0;
            u = x + p;
        }
        // Each negative u divided into z flipped its sign, so z now carries the sign of gamma.
        if (z < 0.0)
        {
            sign = -1;
            z = -z;
        }
        // Gamma(2) is 1, so the gathered factors are the whole result.
        if (u == 2.0)
            return std::log(z);
        // Makes xs equal to u - 2, between 0 and 1, the argument the B and C tables expect.
        p -= 2.0;
        const double xs = x + p;
        p = xs * polevl(xs, B, 5) / p1evl(xs, C, 6);
        return std::log(z) + p;
    }

    if (x > kMaxLgm)
        return sign * kMaxNum;

    double q = (x - 0.5) * std::log(x) - x + kLogSqrt2Pi;
    // The correction, about 1 / (12 x), is under 1e-9 here and too small to alter a q beyond 1e9.
    if (x > 1.0e8)
        return q;

    const double p = 1.0 / (x * x);
    if (x >= 1000.0)
        q +=
            ((7.9365079365079365079365e-4 * p - 2.7777777777777777777778e-3) * p + 0.0833333333333333333333) /
            x;
    else
        q += polevl(p, A, 4) / x;
    return q;
}

double igamc(double a, double x)
{
    if (x <= 0.0 || a <= 0.0)
        return 1.0;

    // The power series suits this range. igam hands back only x above both 1 and a, so the two
    // cannot call each other in circles; x = a = 3 stays in whichever function was called.
    if (x < 1.0 || x < a)
        return 1.0 - igam(a, x);

    int sign;
    // The factor x^a e^-x / gamma(a) is formed as a logarithm, because x^a and gamma(a) can
    // overflow when their quotient does not.
    double ax = a * std::log(x) - x - lgam(a, sign);
    if (ax < -kMaxLog)
        return 0.0;
    ax = std::exp(ax);

    // The continued fraction.
    double y = 1.0 - a;
    double z = x + y + 1.0;
    double c = 0.0;
    double pkm2 = 1.0;
    double qkm2 = x;
    double pkm1 = x + 1.0;
    double qkm1 = z * x;
    double ans = pkm1 / qkm1;
    double t;
    int its = 0;
    do
    {
        c += 1.0;
        y += 1.0;
        z += 2.0;
        const double yc = y * c;
        const double pk = pkm1 * z - pkm2 * yc;
        const double qk = qkm1 * z - qkm2 * yc;
        // A zero denominator gives no new estimate; t = 1 keeps the loop going.
        if (qk != 0.0)
        {
            const double r = pk / qk;
            t = std::fabs((ans - r) / r);
            ans = r;
        }
        else
            t = 1.0;
        pkm2 = pkm1;
        pkm1 = pk;
        qkm2 = qkm1;
        qkm1 = qk;
        // Only the ratio pk / qk matters, so scaling all four terms alike leaves the result
        // unchanged and prevents overflow.
        if (std::fabs(pk) > kBig)
        {
            pkm2 *= kBigInv;
            pkm1 *= kBigInv;
            qkm2 *= kBigInv;
            qkm1 *= kBigInv;
        }
    } while (t > kMachEp && ++its < kMaxGammaIterations);

    return ans * ax;
}

namespace
{

// The incomplete gamma integral, by its power series.
double igam(double a, double x)
{
    if (x <= 0.0 || a <= 0.0)
        return 0.0;

    if (x > 1.0 && x > a)
        return 1.0 - igamc(a, x);

    int sign;
    double ax = a * std::log(x) - x - lgam(a, sign);
    if (ax < -kMaxLog)
        return 0.0;
    ax = std::exp(ax);

    // Sums 1 + x/(a+1) + x^2/((a+1)(a+2)) + ...; a = 2 and x = 1 give the terms 1, 1/3 and 1/12.
    // It ends when a term no longer counts against the sum.
    double r = a;
    double c = 1.0;
    double ans = 1.0;
    int its = 0;
    do
    {
        r += 1.0;
        c *= x / r;
        ans += c;
    } while (c / ans > kMachEp && ++its < kMaxGammaIterations);

    return ans * ax / a;
}

} // namespace

double chdtri(double df, double y)
{
    // Written so that arguments that are not numbers fail too.
    if (!(y >= 0.0 && y <= 1.0 && df >= 1.0))
        throw qel_base::Exception("chdtri", __FILE__, __LINE__, "Illegal values in chdtri().");

    // A chi-square variable is twice a gamma variable of shape df / 2, so the search runs on half
    // the value and the return doubles it.
    const double a = df * 0.5;
    double d = 0.2222222222222222 / df; // 1 / (9a)

    // The Wilson-Hilferty estimate, refined by Newton steps.
    const double w = 1.0 - d - ndtri(y) * std::sqrt(d);
    // For df = 10 and y = 0.05, w is about 1.223 and x about 9.146, that is 18.29 after doubling,
    // already close to the exact 18.31.
    double x = a * w * w * w;
    int sign;
    const double lgm = lgam(a, sign);

    for (int i = 0; i < 10; i++)
    {
        // The estimate or a step can fall to zero or below, where the logarithm has no use; the
        // answer is then 0.
        if (x <= 0.0)
            return 0.0;
        // t is the logarithm of the gamma density at x. Where the density vanishes, the step would
        // divide by zero, so the current x is kept.
        const double t = (a - 1.0) * std::log(x) - x - lgm;
        if (t < -kMaxLog)
            break;
        d = std::exp(t);
        if (d == 0.0)
            break;
        // igamc falls as x grows, with the density as its slope: a value above y makes the step
        // negative and moves x up.
        const double step = (y - igamc(a, x)) / d;
        x = x - step;
        // At least four steps are made before this test can end the loop.
        if (i >= 3 && std::fabs(step / x) < 2.7755575615628914e-17)
            break;
    }
    return 2.0 * x;
}

} // namespace qel
