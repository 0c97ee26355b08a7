// Gamma curves and the cache that shares equal curves.
#include "base/image/gamma.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/errors.h"

namespace qel_base
{

namespace
{

// Every curve handed out by the matching factories, in the order first
// cached. Weak references only: sharing never keeps a curve alive.
struct CurveCache
{
    // Guards entries. GetMatchingCurve holds it through the whole search and insertion, so two
    // threads asking for equal curves cannot both enter one.
    std::mutex mutex;
    std::vector<GammaCurveWeakPtr> entries;
};

// The function-local static is built on first use, and C++11 makes that initialization
// thread-safe, so factories may be called from any thread.
CurveCache& TheCache()
{
    static CurveCache cache;
    return cache;
}

// A positive finite value whose reciprocal is finite too: exponents and
// scale factors are used both ways round.
bool IsUsableFactor(float v)
{
    // The order matters: v > 0 also rejects NaN and zero before the division is reached. A tiny
    // value such as 1e-39 is positive and finite but fails the last test, because its reciprocal
    // exceeds the float range.
    return v > 0.0f && std::isfinite(v) && std::isfinite(1.0f / v);
}

// BT.709 encoding and decoding of non-negative-branch values (the BT.1361
// curve mirrors these below its negative threshold).
inline float BT709Encode(float x)
{
    // The two branches meet at the threshold: 4.5 * 0.018 = 0.081, which is where BT709Decode
    // switches. Negative values take the linear branch, so pow never sees a negative base here.
    if (x >= 0.018f)
        return 1.099f * std::pow(x, 0.45f) - 0.099f;
    return 4.5f * x;
}

inline float BT709Decode(float y)
{
    // Inverts BT709Encode piece by piece: 0.909918129 is 1 / 1.099, 2.2222223 is 1 / 0.45, and
    // 0.222222224 below is 1 / 4.5. Change the constants of both functions together.
    if (y >= 0.081f)
        return std::pow((y + 0.099f) * 0.909918129f, 2.2222223f);
    return y * 0.222222224f;
}

} // namespace

//******************************************************************************
// GammaCurve

GammaCurve::GammaCurve() : lookupTable8(nullptr), lookupTable16(nullptr) {}

// Relaxed loads are enough because nobody else may use the curve once its destructor runs. A table
// that was never requested is null, which delete[] ignores. Pointers returned by GetLookupTable
// become invalid here.
GammaCurve::~GammaCurve()
{
    delete[] lookupTable8.load(std::memory_order_relaxed);
    delete[] lookupTable16.load(std::memory_order_relaxed);
}

// The default is identity of the object, so an empty handle never matches. Curve classes with
// parameters or type ids override this with a comparison by value.
bool GammaCurve::Matches(const GammaCurvePtr& other) const
{
    return other.get() == this;
}

bool GammaCurve::IsNeutral() const
{
    return false;
}

const float* GammaCurve::GetLookupTable(unsigned int max)
{
    QELMS_ASSERT(max == 255 || max == 65535, "max == 255 || max == 65535");

    // The two sizes have separate slots and are built independently, though they share one mutex.
    std::atomic<float*>& slot = (max == 255) ? lookupTable8 : lookupTable16;

    // Fast path: a built table is published with release semantics and never
    // changes afterwards, so it can be read without the lock.
    float* table = slot.load(std::memory_order_acquire);
    if (table != nullptr)
        return table;

    // The lock is per curve, so building a table for one curve doesn't hold up another. The slot
    // is read again under it because another thread may have finished the table while this one
    // waited; the mutex already orders that read, so relaxed is enough.
    std::lock_guard<std::mutex> lock(lookupMutex);
    table = slot.load(std::memory_order_relaxed);
    if (table == nullptr)
    {
        // An allocation failure leaves the slot empty; a later call retries.
        std::unique_ptr<float[]> fresh(new float[std::size_t(max) + 1]);
        // Dividing by max rather than by the entry count makes the last entry exactly Decode(1).
        // With max 255, entry 51 is Decode(0.2).
        const float fmax = float(max);
        for (unsigned int i = 0; i <= max; ++i)
            fresh[i] = Decode(float(i) / fmax);
        table = fresh.release();
        // The store comes after the last entry is written. Its release order pairs with the
        // acquire load of the fast path, so a thread that sees the pointer also sees the filled
        // table.
        slot.store(table, std::memory_order_release);
    }
    return table;
}

std::size_t GammaCurve::CacheEntryCount()
{
    CurveCache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.size();
}

// Runs with the cache mutex held, including the calls to Matches. That mutex isn't recursive, so
// no Matches override may call a factory that searches the cache.
GammaCurvePtr GammaCurve::GetMatchingCurve(const GammaCurvePtr& curve, bool (*isSameKind)(const GammaCurve*))
{
    CurveCache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);

    bool reusedEntry = false;
    for (GammaCurveWeakPtr& entry : cache.entries)
    {
        // Locking the weak reference yields an owning handle, so the curve can't be destroyed
        // between the comparison and the return.
        GammaCurvePtr cached = entry.lock();
        if (cached)
        {
            // The class test is what makes the static_pointer_cast in GetMatching valid. The
            // earliest match wins, so the caller may get a curve whose parameter differs slightly
            // from the requested one.
            if (isSameKind(cached.get()) && cached->Matches(curve))
                return cached;
        }
        else if (!reusedEntry)
        {
            // The first expired slot is reused, which keeps the vector from growing with every
            // short-lived curve. The search must still go on, since a live match may follow. If
            // one does, the new curve is dropped by its caller and this slot simply expires again.
            entry = curve;
            reusedEntry = true;
        }
    }
    if (!reusedEntry)
        cache.entries.push_back(curve);
    return curve;
}

//******************************************************************************
// SimpleGammaCurve, UniqueGammaCurve

SimpleGammaCurve::~SimpleGammaCurve() = default;

UniqueGammaCurve::~UniqueGammaCurve() = default;

// Type ids stand in for the function here, so each subclass needs its own id. An empty handle
// gives a null cast and doesn't match.
bool UniqueGammaCurve::Matches(const GammaCurvePtr& other) const
{
    const UniqueGammaCurve* unique = dynamic_cast<const UniqueGammaCurve*>(other.get());
    return unique != nullptr && unique->GetTypeId() == GetTypeId();
}

//******************************************************************************
// NeutralGammaCurve

SimpleGammaCurvePtr NeutralGammaCurve::instance;
std::once_flag NeutralGammaCurve::instanceOnce;

// The static handle keeps the singleton alive independently of callers and of the weak cache, so
// comparing these curves by pointer works, as ScaledGammaCurve::Matches does with its bases.
SimpleGammaCurvePtr NeutralGammaCurve::Get()
{
    std::call_once(instanceOnce, [] { instance.reset(new NeutralGammaCurve()); });
    return instance;
}

NeutralGammaCurve::~NeutralGammaCurve() = default;

float NeutralGammaCurve::Encode(float x) const
{
    return x;
}

float NeutralGammaCurve::Decode(float x) const
{
    return x;
}

float NeutralGammaCurve::ApproximateDecodingGamma() const
{
    return 1.0f;
}

// Unlike the other curves, this one also matches an empty handle: no curve and the identity count
// as the same function.
bool NeutralGammaCurve::Matches(const GammaCurvePtr& other) const
{
    return !other || other->IsNeutral();
}

bool NeutralGammaCurve::IsNeutral() const
{
    return true;
}

std::int32_t NeutralGammaCurve::GetTypeId() const
{
    return kGammaTypeNeutral;
}

float NeutralGammaCurve::GetParam() const
{
    return 0.0f;
}

//******************************************************************************
// SRGBGammaCurve

SimpleGammaCurvePtr SRGBGammaCurve::instance;
std::once_flag SRGBGammaCurve::instanceOnce;

SimpleGammaCurvePtr SRGBGammaCurve::Get()
{
    std::call_once(instanceOnce, [] { instance.reset(new SRGBGammaCurve()); });
    return instance;
}

SRGBGammaCurve::~SRGBGammaCurve() = default;

float SRGBGammaCurve::Encode(float x) const
{
    // Both pieces give about 0.04045 at x = 0.0031308 (12.92 * 0.0031308), the threshold Decode
    // uses. Negative values stay on the linear piece, away from pow.
    if (x > 0.0031308f)
        return 1.055f * std::pow(x, 0.41666666f) - 0.055f;
    return 12.92f * x;
}

float SRGBGammaCurve::Decode(float x) const
{
    // The inverse of Encode: 0.947867334 is 1 / 1.055, 0.0773993805 is 1 / 12.92, and the exponent
    // 2.4 undoes 0.41666666.
    if (x >= 0.04045f)
        return std::pow((x + 0.055f) * 0.947867334f, 2.4f);
    return x * 0.0773993805f;
}

float SRGBGammaCurve::ApproximateDecodingGamma() const
{
    return 2.2f;
}

std::int32_t SRGBGammaCurve::GetTypeId() const
{
    return kGammaTypeSRGB;
}

float SRGBGammaCurve::GetParam() const
{
    return 0.0f;
}

//******************************************************************************
// PowerLawGammaCurve

PowerLawGammaCurve::PowerLawGammaCurve(float g) : encGamma(g) {}

PowerLawGammaCurve::~PowerLawGammaCurve() = default;

SimpleGammaCurvePtr PowerLawGammaCurve::GetByEncodingGamma(float g)
{
    // Zero, negative, infinite or undefined exponents would give curves that
    // produce infinities or map everything to one value.
    if (!IsUsableFactor(g))
        QEL_THROW_CODE("PowerLawGammaCurve::GetByEncodingGamma", InvalidParameter);
    // Exponents near 1 never become a PowerLawGammaCurve, so the result may be of another class
    // and report the neutral type id. This is also why the inherited IsNeutral() can stay false
    // for power laws.
    if (IsNeutral(g))
        return NeutralGammaCurve::Get();
    return GetMatching(std::shared_ptr<PowerLawGammaCurve>(new PowerLawGammaCurve(g)));
}

SimpleGammaCurvePtr PowerLawGammaCurve::GetByDecodingGamma(float g)
{
    // Checked before the reciprocal is taken, so the error names this method. A decoding gamma of
    // 2.2 becomes an encoding exponent of about 0.4545.
    if (!IsUsableFactor(g))
        QEL_THROW_CODE("PowerLawGammaCurve::GetByDecodingGamma", InvalidParameter);
    return GetByEncodingGamma(1.0f / g);
}

bool PowerLawGammaCurve::IsNeutral(float g)
{
    return std::fabs(1.0 - double(g)) <= 0.01;
}

float PowerLawGammaCurve::Encode(float x) const
{
    // Negative input is clamped to 0, because pow of a negative base with a fractional exponent is
    // NaN. Decode clamps likewise, so negative values don't survive a round trip.
    return std::pow(std::max(x, 0.0f), encGamma);
}

float PowerLawGammaCurve::Decode(float x) const
{
    return std::pow(std::max(x, 0.0f), 1.0f / encGamma);
}

float PowerLawGammaCurve::ApproximateDecodingGamma() const
{
    return 1.0f / encGamma;
}

bool PowerLawGammaCurve::Matches(const GammaCurvePtr& other) const
{
    const PowerLawGammaCurve* power = dynamic_cast<const PowerLawGammaCurve*>(other.get());
    if (power == nullptr)
        return false;
    // The tolerance is relative, 1% of the ratio. If 0.4545 is cached and 0.452 is requested, the
    // ratio is about 1.0055 and the caller receives the 0.4545 curve.
    return std::fabs(1.0 - double(encGamma) / double(power->encGamma)) <= 0.01;
}

std::int32_t PowerLawGammaCurve::GetTypeId() const
{
    return kGammaTypePowerLaw;
}

// Returns the decoding gamma, not the stored exponent, so that GetTypeId and GetParam together can
// be fed back to GetGammaCurve.
float PowerLawGammaCurve::GetParam() const
{
    return 1.0f / encGamma;
}

//******************************************************************************
// ITURBT709GammaCurve

GammaCurvePtr ITURBT709GammaCurve::instance;
std::once_flag ITURBT709GammaCurve::instanceOnce;

GammaCurvePtr ITURBT709GammaCurve::Get()
{
    std::call_once(instanceOnce, [] { instance.reset(new ITURBT709GammaCurve()); });
    return instance;
}

ITURBT709GammaCurve::~ITURBT709GammaCurve() = default;

float ITURBT709GammaCurve::Encode(float x) const
{
    return BT709Encode(x);
}

float ITURBT709GammaCurve::Decode(float x) const
{
    return BT709Decode(x);
}

float ITURBT709GammaCurve::ApproximateDecodingGamma() const
{
    return 1.9f;
}

//******************************************************************************
// Rec1361GammaCurve

GammaCurvePtr Rec1361GammaCurve::instance;
std::once_flag Rec1361GammaCurve::instanceOnce;

GammaCurvePtr Rec1361GammaCurve::Get()
{
    std::call_once(instanceOnce, [] { instance.reset(new Rec1361GammaCurve()); });
    return instance;
}

Rec1361GammaCurve::~Rec1361GammaCurve() = default;

float Rec1361GammaCurve::Encode(float x) const
{
    // Below the threshold the curve is BT.709 applied to -4x, then negated and divided by 4. At
    // -0.0045, -4x is 0.018, the BT.709 breakpoint. For x = -0.25 it gives -(1.099 - 0.099) / 4 =
    // -0.25.
    if (x >= -0.0045f)
        return BT709Encode(x);
    return -(1.099f * std::pow(-4.0f * x, 0.45f) - 0.099f) / 4.0f;
}

float Rec1361GammaCurve::Decode(float x) const
{
    // The encoded image of Encode's threshold: 4.5 * -0.0045 = -0.02025. Both must move together,
    // or values near the joint would be decoded by the wrong piece.
    if (x >= -0.02025f)
        return BT709Decode(x);
    return -std::pow(((-4.0f * x) + 0.099f) * 0.909918129f, 2.2222223f) / 4.0f;
}

float Rec1361GammaCurve::ApproximateDecodingGamma() const
{
    return 1.9f;
}

//******************************************************************************
// ScaledGammaCurve

ScaledGammaCurve::ScaledGammaCurve(const GammaCurvePtr& base, float factor)
    : baseCurve(base), scaleFactor(factor)
{
    // Empty and neutral bases both become the one neutral singleton, so baseCurve is never null
    // afterwards and Matches can compare bases by pointer.
    if (!baseCurve || baseCurve->IsNeutral())
        baseCurve = NeutralGammaCurve::Get();
    // Flatten nesting: a scaled curve over a scaled curve is one scaled curve
    // over the inner base with the product of the factors.
    if (const ScaledGammaCurve* inner = dynamic_cast<const ScaledGammaCurve*>(baseCurve.get()))
    {
        // Factors 0.5 over 0.5 give 0.25. One level is enough, since the inner curve was flattened
        // by this same constructor. The product needs its own check: 1e-30 times 1e-30 passes
        // factor by factor but underflows to 0.
        scaleFactor = inner->scaleFactor * factor;
        baseCurve = inner->baseCurve;
        if (!IsUsableFactor(scaleFactor))
            QEL_THROW_CODE("ScaledGammaCurve::GetByEncoding", InvalidParameter);
    }
}

ScaledGammaCurve::~ScaledGammaCurve() = default;

GammaCurvePtr ScaledGammaCurve::GetByEncoding(const GammaCurvePtr& base, float factor)
{
    // A zero, negative, infinite or undefined factor would make Decode
    // divide by zero or produce undefined values.
    if (!IsUsableFactor(factor))
        QEL_THROW_CODE("ScaledGammaCurve::GetByEncoding", InvalidParameter);
    // Returned before any curve is built, so an empty base comes back empty here, while other
    // factors always yield a curve.
    if (IsNeutral(factor))
        return base;
    return GetMatching(std::shared_ptr<ScaledGammaCurve>(new ScaledGammaCurve(base, factor)));
}

GammaCurvePtr ScaledGammaCurve::GetByDecoding(float factor, const GammaCurvePtr& base)
{
    if (!IsUsableFactor(factor))
        QEL_THROW_CODE("ScaledGammaCurve::GetByDecoding", InvalidParameter);
    return GetByEncoding(base, 1.0f / factor);
}

bool ScaledGammaCurve::IsNeutral(float factor)
{
    // Computed in double so that the subtraction adds no float rounding. The limit is only a few
    // float steps around 1.
    return std::fabs(1.0 - double(factor)) <= 1e-6;
}

float ScaledGammaCurve::Encode(float x) const
{
    return baseCurve->Encode(x) * scaleFactor;
}

float ScaledGammaCurve::Decode(float x) const
{
    // Undoes Encode in reverse order: the scale comes off first, then the base decodes. With
    // factor 0.5, an encoded 0.5 is decoded by the base as 1.0.
    return baseCurve->Decode(x / scaleFactor);
}

float ScaledGammaCurve::ApproximateDecodingGamma() const
{
    return baseCurve->ApproximateDecodingGamma();
}

bool ScaledGammaCurve::Matches(const GammaCurvePtr& other) const
{
    const ScaledGammaCurve* scaled = dynamic_cast<const ScaledGammaCurve*>(other.get());
    if (scaled == nullptr || scaled->baseCurve.get() != baseCurve.get())
        return false;
    return std::fabs(1.0 - double(scaleFactor) / double(scaled->scaleFactor)) <= 1e-6;
}

//******************************************************************************
// TranscodingGammaCurve

TranscodingGammaCurve::TranscodingGammaCurve(const GammaCurvePtr& working, const GammaCurvePtr& encoding)
    : workCurve(working), encCurve(encoding)
{
    if (!workCurve)
        workCurve = NeutralGammaCurve::Get();
    // Get can pass an empty encoding, for example with an sRGB working curve. Replacing it with
    // the identity lets the other methods use both handles unchecked.
    if (!encCurve)
        encCurve = NeutralGammaCurve::Get();
}

TranscodingGammaCurve::~TranscodingGammaCurve() = default;

// Tries the cheap answers first and builds a two-step curve only when none fits. With a neutral or
// empty working curve the result is encoding itself, so it may be an empty handle.
GammaCurvePtr TranscodingGammaCurve::Get(const GammaCurvePtr& working, const GammaCurvePtr& encoding)
{
    if (!working || working->IsNeutral())
        return encoding;
    if (working->Matches(encoding))
        return NeutralGammaCurve::Get();

    const bool workingIsPowerLaw = dynamic_cast<const PowerLawGammaCurve*>(working.get()) != nullptr;
    // Going from a power law to linear is just its decoding step, so a working gamma of 2.2 gives
    // a curve whose Encode raises to 2.2.
    if (workingIsPowerLaw && (!encoding || encoding->IsNeutral()))
        return PowerLawGammaCurve::GetByEncodingGamma(working->ApproximateDecodingGamma());
    // Two power laws combine into one: x^a followed by ^(1/b) is x^(a/b). Working gamma 2.2 and
    // encoding gamma 1.8 give an exponent of about 1.222; nearly equal gammas end up as the
    // neutral curve.
    if (workingIsPowerLaw && dynamic_cast<const PowerLawGammaCurve*>(encoding.get()) != nullptr)
        return PowerLawGammaCurve::GetByEncodingGamma(working->ApproximateDecodingGamma() /
                                                      encoding->ApproximateDecodingGamma());

    return GetMatching(std::shared_ptr<TranscodingGammaCurve>(new TranscodingGammaCurve(working, encoding)));
}

float TranscodingGammaCurve::Encode(float x) const
{
    return encCurve->Encode(workCurve->Decode(x));
}

float TranscodingGammaCurve::Decode(float x) const
{
    return workCurve->Encode(encCurve->Decode(x));
}

float TranscodingGammaCurve::ApproximateDecodingGamma() const
{
    // Decode applies the encoding curve's decoding, then the working curve's encoding, so the
    // exponents divide. sRGB encoding over BT.709 working gives 2.2 / 1.9, about 1.16.
    return encCurve->ApproximateDecodingGamma() / workCurve->ApproximateDecodingGamma();
}

bool TranscodingGammaCurve::Matches(const GammaCurvePtr& other) const
{
    const TranscodingGammaCurve* trans = dynamic_cast<const TranscodingGammaCurve*>(other.get());
    // Compares the parts through their own Matches, so their tolerances carry over, such as 1% for
    // power laws.
    return trans != nullptr && encCurve->Matches(trans->encCurve) && workCurve->Matches(trans->workCurve);
}

//******************************************************************************

SimpleGammaCurvePtr GetGammaCurve(int type, float parameter)
{
    if (type == kGammaTypeSRGB)
        return SRGBGammaCurve::Get();
    if (type == kGammaTypePowerLaw)
    {
        // The parameter is the decoding gamma; 1 / parameter must be a usable
        // exponent.
        if (!IsUsableFactor(parameter))
            QEL_THROW_CODE("GetGammaCurve", InvalidParameter);
        return PowerLawGammaCurve::GetByEncodingGamma(1.0f / parameter);
    }
    if (type == kGammaTypeNeutral)
        return NeutralGammaCurve::Get();
    // Reached by any unlisted type, including zero and negative ones; parameter is ignored.
    // 0.45454544 is 1 / 2.2.
    return PowerLawGammaCurve::GetByEncodingGamma(0.45454544f);
}

} // namespace qel_base
