// Splines of the scene language.

#include "backend/math/splines.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Keeps control points sorted by parameter in a growable array and evaluates them with one of four
// interpolation rules. Insertion finds its slot with findt, shifts the later entries up and clears
// the coefficient flag; evaluation uses the same search to pick a segment and hands it to the
// interpolator for the spline's type. Natural splines need second derivatives solved over the
// whole list, so these are computed ahead by Precompute_Cubic_Coeffs or on the first evaluation
// that finds them missing. A reference count starting at one decides when the entries and the
// spline are freed.
constexpr int kInitialSplineEntries = 16;
constexpr int kSplineGrowth = 16;
// The parameter of a slot beyond the last entry.
constexpr double kUnusedSlot = -1.0e6;

// Guards the one-time computation of natural-spline coefficients when render
// threads find them missing. Taken only then, never on the evaluation path of
// a spline whose coefficients are valid.
std::mutex gCoefficientMutex;

// Marks slots from up to, but not including, to. Just par is written: vec and coeff hold nothing
// usable until an entry is inserted there, and Number_Of_Entries decides which slots are read.
void Preset_Slots(Spline_Entry* entries, int from, int to)
{
    for (int i = from; i < to; i++)
        entries[i].par = kUnusedSlot;
}

// The segment index for p: 0 at or before the first parameter, n at or beyond
// the last, otherwise the smallest i with par(i) >= p (so p lies in
// (par(i-1), par(i)]).
int findt(const SPLINE* sp, double p)
{
    const int n = sp->Number_Of_Entries;
    const Spline_Entry* se = sp->SplineEntries;

    // The ends are asymmetric, and callers test for both. With parameters 0, 1, 2: p = 0 gives 0,
    // p = 1 gives 1, p = 1.5 gives 2 and p = 2 gives 3.
    if (n == 0 || p <= se[0].par)
        return 0;
    if (p >= se[n - 1].par)
        return n;

    // With both ends handled, par(lo - 1) < p <= par(hi) holds here and after each halving, so lo
    // and hi meet on the answer.
    int lo = 1, hi = n - 1;
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        if (se[mid].par >= p)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Moves the entries from i on up by one slot; the caller has made room.
void mkfree(SPLINE* sp, int i)
{
    // The ranges overlap, hence memmove. With i equal to n nothing moves, which is the append
    // case. The caller fills slot i and raises the count.
    const int n = sp->Number_Of_Entries;
    if (i < n)
        std::memmove(&sp->SplineEntries[i + 1], &sp->SplineEntries[i],
                     std::size_t(n - i) * sizeof(Spline_Entry));
}

// The straight line through entries i and i + 1. Strictly increasing parameters keep the divisor
// above zero.
double linear_interpolate(const Spline_Entry* se, int i, int k, double p)
{
    const double p1 = se[i].par, p2 = se[i + 1].par;
    const double v1 = se[i].vec[k], v2 = se[i + 1].vec[k];
    return v1 + (v2 - v1) * (p - p1) / (p2 - p1);
}

// The parabola through entries i - 1, i and i + 1.
double quadratic_interpolate(const Spline_Entry* se, int i, int k, double p)
{
    const double a = se[i - 1].par, b = se[i].par, c = se[i + 1].par;
    const double ya = se[i - 1].vec[k], yb = se[i].vec[k], yc = se[i + 1].vec[k];

    // The three Lagrange terms share this denominator, and the weights are gathered into qa p^2 +
    // qb p + qc. Points (0,0), (1,1), (2,4) give w = 2, qa = 1, qb = 0, qc = 0, which is p^2.
    const double w = (c - a) * (b - a) * (c - b);
    const double qa = (b * yc + a * yb + (c - b) * ya - c * yb - a * yc) / w;
    const double qb = (a * a * yc + c * c * yb + (b * b - c * c) * ya - a * a * yb - b * b * yc) / w;
    const double qc = (b * b * a * yc + c * a * a * yb + b * c * c * ya - b * b * c * ya - c * c * a * yb -
                       a * a * b * yc) /
                      w;
    return qa * p * p + qb * p + qc;
}

// The cubic on segment i whose second derivative runs linearly from z0 to z1, in nested form
// around entry i. At d = 0 it gives y0 and at d = h it gives y1. The coefficients must match the
// current entries.
double natural_interpolate(const Spline_Entry* se, int i, int k, double p)
{
    const double h = se[i + 1].par - se[i].par;
    const double d = p - se[i].par;
    const double z0 = se[i].coeff[k];
    const double z1 = se[i + 1].coeff[k];
    const double y0 = se[i].vec[k];
    const double y1 = se[i + 1].vec[k];
    return y0 + d * ((y1 - y0) / h - h * (2.0 * z0 + z1) / 6.0 + d * (z0 / 2.0 + d * (z1 - z0) / (6.0 * h)));
}

// The Hermite segment from entry i to i + 1, with tangents from the entries
// before and after it.
double catmull_rom_interpolate(const Spline_Entry* se, int i, int k, double p)
{
    // Reads entries i - 1 to i + 2, so the caller must keep i at least 1 and i + 2 within the
    // list. Each tangent is the mean of the two adjoining slopes, scaled by h because u runs from
    // 0 to 1.
    const double h = se[i + 1].par - se[i].par;
    const double y0 = se[i].vec[k];
    const double y1 = se[i + 1].vec[k];
    const double s = (y1 - y0) / h;
    const double m0 = ((y0 - se[i - 1].vec[k]) / (se[i].par - se[i - 1].par) + s) * h / 2.0;
    const double m1 = ((se[i + 2].vec[k] - y1) / (se[i + 2].par - se[i + 1].par) + s) * h / 2.0;
    const double u = (p - se[i].par) / h;
    const double u2 = u * u;
    const double u3 = u2 * u;
    return (2.0 * u3 - 3.0 * u2 + 1.0) * y0 + (3.0 * u2 - 2.0 * u3) * y1 + (u3 - 2.0 * u2 + u) * m0 +
           (u3 - u2) * m1;
}

// Solves the tridiagonal system for the second derivatives, one component at a time: a forward
// sweep fills u and v, a backward sweep fills coeff. Fewer than two entries leave coeff untouched.
void Compute_Coefficients(SPLINE* sp)
{
    const int n = sp->Number_Of_Entries;
    Spline_Entry* se = sp->SplineEntries;

    if (n < 2)
        return;

    if (n == 2)
    {
        // Two entries: the natural spline is linear.
        for (int k = 0; k < SPLINE_TERMS; k++)
        {
            se[0].coeff[k] = 0.0;
            se[1].coeff[k] = 0.0;
        }
        return;
    }

    const std::size_t bytes = std::size_t(n) * sizeof(double);
    double* h = static_cast<double*>(QEL_MALLOC(bytes, "Spline coefficient storage"));
    double* b = static_cast<double*>(QEL_MALLOC(bytes, "Spline coefficient storage"));
    double* u = static_cast<double*>(QEL_MALLOC(bytes, "Spline coefficient storage"));
    double* v = static_cast<double*>(QEL_MALLOC(bytes, "Spline coefficient storage"));

    for (int k = 0; k < SPLINE_TERMS; k++)
    {
        for (int i = 0; i <= n - 2; i++)
        {
            h[i] = se[i + 1].par - se[i].par;
            b[i] = (se[i + 1].vec[k] - se[i].vec[k]) / h[i];
        }

        // Row 1 starts the elimination; u[0] and v[0] stay unused. Values 0, 1, 0 at parameters 0,
        // 1, 2 give u[1] = 4, v[1] = -12 and a middle coefficient of -3.
        u[1] = 2.0 * (h[0] + h[1]);
        v[1] = 6.0 * (b[1] - b[0]);
        for (int i = 2; i <= n - 2; i++)
        {
            u[i] = 2.0 * (h[i - 1] + h[i]) - h[i - 1] * h[i - 1] / u[i - 1];
            v[i] = 6.0 * (b[i] - b[i - 1]) - h[i - 1] * v[i - 1] / u[i - 1];
        }

        // Zero second derivatives at both ends are what makes the spline natural. The last one
        // must be set before the backward sweep, which reads it.
        se[n - 1].coeff[k] = 0.0;
        for (int i = n - 2; i >= 1; i--)
            se[i].coeff[k] = (v[i] - h[i] * se[i + 1].coeff[k]) / u[i];
        se[0].coeff[k] = 0.0;
    }

    QEL_FREE(v);
    QEL_FREE(u);
    QEL_FREE(b);
    QEL_FREE(h);
}

} // namespace

// The new spline is empty and carries one reference, which belongs to the caller. If allocating
// the entries throws, the header is freed first.
SPLINE* Create_Spline(int Type)
{
    SPLINE* sp = static_cast<SPLINE*>(QEL_MALLOC(sizeof(SPLINE), "spline"));
    try
    {
        sp->SplineEntries = static_cast<Spline_Entry*>(
            QEL_MALLOC(kInitialSplineEntries * sizeof(Spline_Entry), "spline entry"));
    }
    catch (...)
    {
        QEL_FREE(sp);
        throw;
    }
    Preset_Slots(sp->SplineEntries, 0, kInitialSplineEntries);
    sp->Max_Entries = kInitialSplineEntries;
    sp->Number_Of_Entries = 0;
    sp->Type = Type;
    sp->Coeffs_Computed = 0;
    sp->Terms = 2;
    sp->ref_count = 1;
    return sp;
}

// The copy has its own entries and a count of one, whatever the count of Old. Coefficients travel
// with the entries, so the flag can be copied too. No spare slots are allocated, so the next
// insertion grows the array.
SPLINE* Copy_Spline(const SPLINE* Old)
{
    SPLINE* sp = static_cast<SPLINE*>(QEL_MALLOC(sizeof(SPLINE), "spline"));
    const int n = Old->Number_Of_Entries;
    try
    {
        sp->SplineEntries =
            static_cast<Spline_Entry*>(QEL_MALLOC(std::size_t(n) * sizeof(Spline_Entry), "spline entry"));
    }
    catch (...)
    {
        QEL_FREE(sp);
        throw;
    }
    if (n > 0)
        std::memcpy(sp->SplineEntries, Old->SplineEntries, std::size_t(n) * sizeof(Spline_Entry));
    sp->Max_Entries = n;
    sp->Number_Of_Entries = n;
    sp->Type = Old->Type;
    sp->Coeffs_Computed = Old->Coeffs_Computed;
    sp->Terms = Old->Terms;
    sp->ref_count = 1;
    return sp;
}

void Acquire_Spline_Reference(SPLINE* Spline)
{
    if (Spline == nullptr)
        return;
    if (Spline->ref_count >= INT_MAX)
        throw qel_base::Exception("Acquire_Spline_Reference", __FILE__, __LINE__,
                                  "Too many unresolved references to single spline\n");
    Spline->ref_count++;
}

// Entries go before the spline, since the pointer to them lives inside it. A count already at zero
// or below throws and changes nothing.
void Release_Spline_Reference(SPLINE* Spline)
{
    if (Spline == nullptr)
        return;
    if (Spline->ref_count <= 0)
        throw qel_base::Exception("Destroy_Spline", __FILE__, __LINE__,
                                  "Internal error: Invalid spline reference count\n");
    Spline->ref_count--;
    if (Spline->ref_count == 0)
    {
        QEL_FREE(Spline->SplineEntries);
        QEL_FREE(Spline);
    }
}

// Gives up one reference; the spline lives on while others hold it.
void Destroy_Spline(SPLINE* Spline)
{
    Release_Spline_Reference(Spline);
}

void Insert_Spline_Entry(SPLINE* sp, double p, const double* v)
{
    // Any insertion or replacement changes the natural spline everywhere, so the old coefficients
    // become invalid.
    sp->Coeffs_Computed = 0;

    if (sp->Number_Of_Entries >= sp->Max_Entries)
    {
        if (sp->Max_Entries > INT_MAX - kSplineGrowth)
            throw std::bad_alloc();
        const int newMax = sp->Max_Entries + kSplineGrowth;
        sp->SplineEntries = static_cast<Spline_Entry*>(QEL_REALLOC(
            sp->SplineEntries, std::size_t(newMax) * sizeof(Spline_Entry), "Temporary Spline Entries"));
        // Needs the old Max_Entries as its start, so the maximum is updated afterwards.
        Preset_Slots(sp->SplineEntries, sp->Max_Entries, newMax);
        sp->Max_Entries = newMax;
    }

    const int n = sp->Number_Of_Entries;
    const int i = findt(sp, p);

    // An entry at exactly p gets the new values. An empty spline has none to
    // compare with.
    int same = -1;
    // findt returns n for a p equal to the last parameter, so that entry is checked at n - 1;
    // other matches sit at i itself. Replacing keeps the parameters strictly increasing, as the
    // interpolators' divisions require.
    if (n > 0)
    {
        if (i < n && sp->SplineEntries[i].par == p)
            same = i;
        else if (i == n && sp->SplineEntries[n - 1].par == p)
            same = n - 1;
    }
    if (same >= 0)
    {
        for (int k = 0; k < SPLINE_TERMS; k++)
            sp->SplineEntries[same].vec[k] = v[k];
        return;
    }

    mkfree(sp, i);
    Spline_Entry& e = sp->SplineEntries[i];
    e.par = p;
    for (int k = 0; k < SPLINE_TERMS; k++)
    {
        e.vec[k] = v[k];
        e.coeff[k] = 0.0;
    }
    sp->Number_Of_Entries++;
}

// The release store pairs with the acquire load in Get_Spline_Val: a thread that sees 1 also sees
// the coefficients.
void Precompute_Cubic_Coeffs(SPLINE* sp)
{
    Compute_Coefficients(sp);
    std::atomic_ref<int>(sp->Coeffs_Computed).store(1, std::memory_order_release);
}

void Get_Spline_Val(SPLINE* sp, double p, double* v, int* Terms)
{
    *Terms = sp->Terms;

    const int n = sp->Number_Of_Entries;
    const Spline_Entry* se = sp->SplineEntries;

    if (n == 0)
    {
        for (int k = 0; k < SPLINE_TERMS; k++)
            v[k] = 0.0;
        return;
    }

    if (sp->Type == NATURAL_SPLINE && n >= 2)
    {
        // Several render threads may find the coefficients missing together:
        // one computes them, the others wait and then read them.
        std::atomic_ref<int> computed(sp->Coeffs_Computed);
        if (computed.load(std::memory_order_acquire) == 0)
        {
            std::lock_guard<std::mutex> lock(gCoefficientMutex);
            // Checked again because another thread may have finished while this one waited.
            // Relaxed order suffices here, as the mutex already orders the accesses.
            if (computed.load(std::memory_order_relaxed) == 0)
            {
                Compute_Coefficients(sp);
                computed.store(1, std::memory_order_release);
            }
        }
    }

    if (n == 1)
    {
        for (int k = 0; k < SPLINE_TERMS; k++)
            v[k] = se[0].vec[k];
        return;
    }

    // Segments run from entry lo - 1 to lo. lo = 0 and lo = n (above last) lie at or outside the
    // ends, where all types but Catmull-Rom hold the end value.
    const int last = n - 1;
    const int lo = findt(sp, p);

    switch (sp->Type)
    {
    case LINEAR_SPLINE:
        for (int k = 0; k < SPLINE_TERMS; k++)
        {
            if (lo == 0)
                v[k] = se[0].vec[k];
            else if (lo > last)
                v[k] = se[last].vec[k];
            else
                v[k] = linear_interpolate(se, lo - 1, k, p);
        }
        break;

    case QUADRATIC_SPLINE:
        for (int k = 0; k < SPLINE_TERMS; k++)
        {
            // A parabola needs three entries, so two fall back to a line. The first segment uses
            // entries 0, 1, 2; later ones use lo - 2, lo - 1, lo.
            if (lo == 0)
                v[k] = se[0].vec[k];
            else if (lo > last)
                v[k] = se[last].vec[k];
            else if (n == 2)
                v[k] = linear_interpolate(se, lo - 1, k, p);
            else if (lo == 1)
                v[k] = quadratic_interpolate(se, 1, k, p);
            else
                v[k] = quadratic_interpolate(se, lo - 1, k, p);
        }
        break;

    case NATURAL_SPLINE:
        for (int k = 0; k < SPLINE_TERMS; k++)
        {
            if (lo == 0)
                v[k] = se[0].vec[k];
            else if (lo > last)
                v[k] = se[last].vec[k];
            else
                v[k] = natural_interpolate(se, lo - 1, k, p);
        }
        break;

    case CATMULL_ROM_SPLINE:
        for (int k = 0; k < SPLINE_TERMS; k++)
        {
            // The curve runs from the second entry to the last but one, as tangents need a
            // neighbour on each side; outside it the nearer of these values is held. With
            // parameters 0 to 4, p = 2.5 interpolates entries 2 and 3, while p = 3.5 gives entry
            // 3.
            if (n == 2)
                v[k] = (se[0].vec[k] + se[1].vec[k]) / 2.0;
            else if (lo <= 1)
                v[k] = se[1].vec[k];
            else if (lo >= last)
                v[k] = se[n - 2].vec[k];
            else
                v[k] = catmull_rom_interpolate(se, lo - 1, k, p);
        }
        break;

    default:
        throw qel_base::Exception("Get_Spline_Val", __FILE__, __LINE__, "Unknown spline type found.\n");
    }
}

} // namespace qel
