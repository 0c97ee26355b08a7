// Gamma curves: transfer functions between linear light values and encoded
// values, shared as immutable reference-counted objects.
#ifndef QEL_BASE_IMAGE_GAMMA_H
#define QEL_BASE_IMAGE_GAMMA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel_base
{

class GammaCurve;
class SimpleGammaCurve;

// Shared handles. An empty handle means "no curve" wherever a curve is
// optional.
typedef std::shared_ptr<GammaCurve> GammaCurvePtr;
typedef std::shared_ptr<SimpleGammaCurve> SimpleGammaCurvePtr;
typedef std::weak_ptr<GammaCurve> GammaCurveWeakPtr;

// Type ids of the curves that a gamma setting can name.
enum GammaTypeId : std::int32_t
{
    kGammaTypeNeutral = 1,  // NeutralGammaCurve, parameter 0
    kGammaTypePowerLaw = 2, // PowerLawGammaCurve, parameter = decoding gamma
    kGammaTypeSRGB = 3      // SRGBGammaCurve, parameter 0
};

// Abstract transfer function. Curves never change after construction apart
// from their lazily built decoding tables, so every query is lock-free.
class GammaCurve
{
public:
    GammaCurve(const GammaCurve&) = delete;
    GammaCurve& operator=(const GammaCurve&) = delete;

    // The encoded value of the linear value x.
    virtual float Encode(float x) const = 0;
    // The linear value of the encoded value x.
    virtual float Decode(float x) const = 0;
    // The exponent of the power law that best stands for Decode (for file
    // headers that only know a plain gamma).
    virtual float ApproximateDecodingGamma() const = 0;
    virtual ~GammaCurve();
    // Whether other (possibly empty) describes the same function.
    virtual bool Matches(const GammaCurvePtr& other) const;
    // Whether the curve is the identity.
    virtual bool IsNeutral() const;

    // Decoding table of max + 1 entries for max 255 or 65535 (any other max
    // is a programming error): entry i = Decode(i / max). Built once, on
    // first request; it belongs to the curve and lives as long as the curve.
    // Once built, it is returned without taking a lock.
    const float* GetLookupTable(unsigned int max);

    // Number of entries (live or expired) in the cache of shared curves.
    static std::size_t CacheEntryCount();

protected:
    GammaCurve();

    // A cached curve of the same class that matches the given new one, or
    // the new one itself after it has been entered into the cache.
    template <class T> static std::shared_ptr<T> GetMatching(const std::shared_ptr<T>& curve)
    {
        return std::static_pointer_cast<T>(GetMatchingCurve(
            curve, [](const GammaCurve* c) { return dynamic_cast<const T*>(c) != nullptr; }));
    }

private:
    static GammaCurvePtr GetMatchingCurve(const GammaCurvePtr& curve, bool (*isSameKind)(const GammaCurve*));

    std::atomic<float*> lookupTable8;
    std::atomic<float*> lookupTable16;
    std::mutex lookupMutex;
};

// A curve that a gamma setting can name by a type id and one parameter.
class SimpleGammaCurve : public GammaCurve
{
public:
    ~SimpleGammaCurve() override;
    virtual std::int32_t GetTypeId() const = 0;
    virtual float GetParam() const = 0;

protected:
    SimpleGammaCurve() = default;
};

// Base of the parameterless singleton curves: two of them match when their
// type ids agree.
class UniqueGammaCurve : public SimpleGammaCurve
{
public:
    ~UniqueGammaCurve() override;
    bool Matches(const GammaCurvePtr& other) const override;

protected:
    UniqueGammaCurve() = default;
};

// The identity.
class NeutralGammaCurve : public UniqueGammaCurve
{
public:
    static SimpleGammaCurvePtr Get();

    ~NeutralGammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;
    bool Matches(const GammaCurvePtr& other) const override;
    bool IsNeutral() const override;
    std::int32_t GetTypeId() const override;
    float GetParam() const override;

private:
    NeutralGammaCurve() = default;
    static SimpleGammaCurvePtr instance;
    static std::once_flag instanceOnce;
};

// The sRGB transfer function (IEC 61966-2-1).
class SRGBGammaCurve : public UniqueGammaCurve
{
public:
    static SimpleGammaCurvePtr Get();

    ~SRGBGammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;
    std::int32_t GetTypeId() const override;
    float GetParam() const override;

private:
    SRGBGammaCurve() = default;
    static SimpleGammaCurvePtr instance;
    static std::once_flag instanceOnce;
};

// Pure power law: Encode(x) = max(x, 0)^encGamma.
class PowerLawGammaCurve : public SimpleGammaCurve
{
public:
    // The neutral singleton when |1 - g| <= 0.01, else a shared power law of
    // encoding exponent g. g and 1 / g must be positive finite numbers;
    // anything else raises an Exception with code InvalidParameter.
    static SimpleGammaCurvePtr GetByEncodingGamma(float g);
    // GetByEncodingGamma(1 / g).
    static SimpleGammaCurvePtr GetByDecodingGamma(float g);
    // |1 - g| <= 0.01.
    static bool IsNeutral(float g);
    using SimpleGammaCurve::IsNeutral;

    ~PowerLawGammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;
    bool Matches(const GammaCurvePtr& other) const override;
    std::int32_t GetTypeId() const override;
    float GetParam() const override;

protected:
    explicit PowerLawGammaCurve(float encGamma);
    float encGamma;
};

// The ITU-R BT.709 transfer function.
class ITURBT709GammaCurve : public GammaCurve
{
public:
    static GammaCurvePtr Get();

    ~ITURBT709GammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;

private:
    ITURBT709GammaCurve() = default;
    static GammaCurvePtr instance;
    static std::once_flag instanceOnce;
};

// The ITU-R BT.1361 extended-range transfer function (BT.709 mirrored and
// scaled for values below -0.0045).
class Rec1361GammaCurve : public GammaCurve
{
public:
    static GammaCurvePtr Get();

    ~Rec1361GammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;

private:
    Rec1361GammaCurve() = default;
    static GammaCurvePtr instance;
    static std::once_flag instanceOnce;
};

// A curve whose encoded values are scaled by a constant (files whose
// maximum sample value is not the full range).
class ScaledGammaCurve : public GammaCurve
{
public:
    // base itself (even when empty) when |1 - factor| <= 1e-6; else a shared
    // curve over base (the neutral curve when base is empty or neutral) with
    // the factor. Nested scaled curves are flattened. The factor and its
    // reciprocal must be positive finite numbers; anything else raises an
    // Exception with code InvalidParameter.
    static GammaCurvePtr GetByEncoding(const GammaCurvePtr& base, float factor);
    // GetByEncoding(base, 1 / factor).
    static GammaCurvePtr GetByDecoding(float factor, const GammaCurvePtr& base);
    // |1 - factor| <= 1e-6.
    static bool IsNeutral(float factor);
    using GammaCurve::IsNeutral;

    ~ScaledGammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;
    bool Matches(const GammaCurvePtr& other) const override;

private:
    ScaledGammaCurve(const GammaCurvePtr& base, float factor);
    GammaCurvePtr baseCurve;
    float scaleFactor;
};

// Working-space values to file-encoded values (Encode) and back (Decode).
class TranscodingGammaCurve : public GammaCurve
{
public:
    // The curve that takes values of the working curve to values of the
    // encoding curve; either may be empty (no curve).
    static GammaCurvePtr Get(const GammaCurvePtr& working, const GammaCurvePtr& encoding);

    ~TranscodingGammaCurve() override;
    float Encode(float x) const override;
    float Decode(float x) const override;
    float ApproximateDecodingGamma() const override;
    bool Matches(const GammaCurvePtr& other) const override;

private:
    TranscodingGammaCurve(const GammaCurvePtr& working, const GammaCurvePtr& encoding);
    GammaCurvePtr workCurve;
    GammaCurvePtr encCurve;
};

// The curve of a gamma setting: type 3 sRGB, type 2 the power law whose
// decoding gamma is parameter, type 1 neutral, any other type the power law
// of decoding gamma 2.2. For type 2 the parameter and its reciprocal must be
// positive finite numbers; anything else raises an Exception with code
// InvalidParameter.
SimpleGammaCurvePtr GetGammaCurve(int type, float parameter);

} // namespace qel_base

#endif
