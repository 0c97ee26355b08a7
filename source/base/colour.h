// Colour value types: three-channel RGB colours and five-channel colours
// with filter and transmit, with component-wise arithmetic.
#ifndef QEL_BASE_COLOUR_H
#define QEL_BASE_COLOUR_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace qel_base
{

template <typename T> class GenericColour;

// Grey weights used everywhere in the system (images, image maps, height
// fields, the overexposure fix).
constexpr double kGreyRedWeight = 0.297;
constexpr double kGreyGreenWeight = 0.589;
constexpr double kGreyBlueWeight = 0.114;

// Grey from colour: computed in double precision, red term first, then green,
// then blue, and converted to T at the end.
template <typename T> inline T GreyscaleOf(T red, T green, T blue)
{
    return T(kGreyRedWeight * double(red) + kGreyGreenWeight * double(green) +
             kGreyBlueWeight * double(blue));
}

template <typename T> class GenericRGBColour;

// Channel storage and everything both colour kinds do alike: component-wise
// arithmetic over all N channels, each channel computed in T on its own, and
// the reductions over red, green and blue. Derived is the colour kind, so the
// operators take and return it.
template <typename Derived, typename T, std::size_t N> class ColourChannels
{
public:
    typedef T channel_type;

    T& operator[](std::size_t i) { return c[i]; }
    constexpr const T& operator[](std::size_t i) const { return c[i]; }

    T& red() { return c[0]; }
    T& green() { return c[1]; }
    T& blue() { return c[2]; }
    constexpr const T& red() const { return c[0]; }
    constexpr const T& green() const { return c[1]; }
    constexpr const T& blue() const { return c[2]; }

    void Clear()
    {
        EachChannel([&](std::size_t i) { c[i] = T(0); });
    }

    T Greyscale() const { return GreyscaleOf(c[0], c[1], c[2]); }
    T Sum() const { return c[0] + c[1] + c[2]; }
    T SumAbs() const { return std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]); }
    T Average() const { return Sum() / T(3); }
    T Max() const { return std::max(c[0], std::max(c[1], c[2])); }
    T Min() const { return std::min(c[0], std::min(c[1], c[2])); }

    // True when every channel is zero.
    bool IsZero() const
    {
        for (const T& v : c)
            if (v != T(0))
                return false;
        return true;
    }

    // Clamps every channel to lo..hi; a channel that is not a number becomes lo.
    void Clip(T lo, T hi)
    {
        for (T& v : c)
            v = (v > lo) ? ((v < hi) ? v : hi) : lo;
    }

    Derived& operator+=(const Derived& o)
    {
        EachChannel([&](std::size_t i) { c[i] += o[i]; });
        return Self();
    }
    Derived& operator-=(const Derived& o)
    {
        EachChannel([&](std::size_t i) { c[i] -= o[i]; });
        return Self();
    }
    Derived& operator*=(const Derived& o)
    {
        EachChannel([&](std::size_t i) { c[i] *= o[i]; });
        return Self();
    }
    Derived& operator/=(const Derived& o)
    {
        EachChannel([&](std::size_t i) { c[i] /= o[i]; });
        return Self();
    }
    Derived& operator+=(T s)
    {
        EachChannel([&](std::size_t i) { c[i] += s; });
        return Self();
    }
    Derived& operator-=(T s)
    {
        EachChannel([&](std::size_t i) { c[i] -= s; });
        return Self();
    }
    Derived& operator*=(T s)
    {
        EachChannel([&](std::size_t i) { c[i] *= s; });
        return Self();
    }
    Derived& operator/=(T s)
    {
        EachChannel([&](std::size_t i) { c[i] /= s; });
        return Self();
    }

    Derived operator+(const Derived& o) const
    {
        Derived r(Self());
        r += o;
        return r;
    }
    Derived operator-(const Derived& o) const
    {
        Derived r(Self());
        r -= o;
        return r;
    }
    Derived operator*(const Derived& o) const
    {
        Derived r(Self());
        r *= o;
        return r;
    }
    Derived operator/(const Derived& o) const
    {
        Derived r(Self());
        r /= o;
        return r;
    }
    Derived operator+(T s) const
    {
        Derived r(Self());
        r += s;
        return r;
    }
    Derived operator-(T s) const
    {
        Derived r(Self());
        r -= s;
        return r;
    }
    Derived operator*(T s) const
    {
        Derived r(Self());
        r *= s;
        return r;
    }
    Derived operator/(T s) const
    {
        Derived r(Self());
        r /= s;
        return r;
    }
    Derived operator-() const
    {
        Derived r(Self());
        EachChannel([&](std::size_t i) { r[i] = -c[i]; });
        return r;
    }

    // Friends taking two colours of the same kind, so that both operands
    // convert alike.
    friend bool operator==(const Derived& a, const Derived& b)
    {
        for (std::size_t i = 0; i < N; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    friend bool operator!=(const Derived& a, const Derived& b) { return !(a == b); }

protected:
    template <typename... V> constexpr explicit ColourChannels(V... v) : c{v...}
    {
        static_assert(sizeof...(V) == N, "every channel is given");
    }

    T c[N];

private:
    // Written out channel by channel at compile time, as straight-line code
    // for the optimiser, not as a loop.
    template <typename F> static constexpr void EachChannel(F&& f)
    {
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            (f(I), ...);
        }
        (std::make_index_sequence<N>{});
    }

    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};

template <typename T> class GenericRGBColour : public ColourChannels<GenericRGBColour<T>, T, 3>
{
    typedef ColourChannels<GenericRGBColour<T>, T, 3> Base;
    using Base::c;

public:
    enum : std::size_t
    {
        RED = 0,
        GREEN = 1,
        BLUE = 2,
        CHANNELS = 3
    };

    constexpr GenericRGBColour() : Base(T(0), T(0), T(0)) {}
    constexpr explicit GenericRGBColour(T grey) : Base(grey, grey, grey) {}
    constexpr GenericRGBColour(T r, T g, T b) : Base(r, g, b) {}

    template <typename U>
    constexpr explicit GenericRGBColour(const GenericRGBColour<U>& o)
        : Base(T(o.red()), T(o.green()), T(o.blue()))
    {
    }

    // Drops filter and transmit.
    template <typename U>
    constexpr explicit GenericRGBColour(const GenericColour<U>& o)
        : Base(T(o.red()), T(o.green()), T(o.blue()))
    {
    }

    void Set(T v) { c[RED] = c[GREEN] = c[BLUE] = v; }

    bool IsNearZero(T epsilon) const
    {
        return std::fabs(c[RED]) < epsilon && std::fabs(c[GREEN]) < epsilon && std::fabs(c[BLUE]) < epsilon;
    }

    GenericRGBColour Clipped(T lo, T hi) const
    {
        GenericRGBColour r(*this);
        r.Clip(lo, hi);
        return r;
    }
};

// Red, green, blue, filter and transmit. Filter and transmit take part in the
// component-wise arithmetic like the colour channels.
template <typename T> class GenericColour : public ColourChannels<GenericColour<T>, T, 5>
{
    typedef ColourChannels<GenericColour<T>, T, 5> Base;
    using Base::c;

public:
    enum : std::size_t
    {
        RED = 0,
        GREEN = 1,
        BLUE = 2,
        FILTER = 3,
        TRANSM = 4,
        CHANNELS = 5
    };

    constexpr GenericColour() : Base(T(0), T(0), T(0), T(0), T(0)) {}
    constexpr explicit GenericColour(T grey) : Base(grey, grey, grey, T(0), T(0)) {}
    constexpr GenericColour(T r, T g, T b) : Base(r, g, b, T(0), T(0)) {}
    constexpr GenericColour(T r, T g, T b, T f, T t) : Base(r, g, b, f, t) {}

    // Gains filter and transmit 0.
    template <typename U>
    constexpr explicit GenericColour(const GenericRGBColour<U>& o)
        : Base(T(o.red()), T(o.green()), T(o.blue()), T(0), T(0))
    {
    }
    template <typename U>
    constexpr GenericColour(const GenericRGBColour<U>& o, T f, T t)
        : Base(T(o.red()), T(o.green()), T(o.blue()), f, t)
    {
    }
    template <typename U>
    constexpr explicit GenericColour(const GenericColour<U>& o)
        : Base(T(o.red()), T(o.green()), T(o.blue()), T(o.filter()), T(o.transmit()))
    {
    }

    T& filter() { return c[FILTER]; }
    T& transmit() { return c[TRANSM]; }
    constexpr const T& filter() const { return c[FILTER]; }
    constexpr const T& transmit() const { return c[TRANSM]; }

    GenericRGBColour<T> rgb() const { return GenericRGBColour<T>(c[RED], c[GREEN], c[BLUE]); }
    void SetRGB(const GenericRGBColour<T>& o)
    {
        c[RED] = o.red();
        c[GREEN] = o.green();
        c[BLUE] = o.blue();
    }

    // Opacity in the image code's sense: alpha = 1 - transmit.
    T Opacity() const { return T(1) - c[TRANSM]; }
    T Alpha() const { return T(1) - c[TRANSM]; }
    T TransmittedColourFraction() const { return c[FILTER] + c[TRANSM]; }
};

// The scalar-on-the-left operators, for both colour kinds: the scalar's type
// must be the channel type, as it is deduced from both operands.
template <template <typename> class C> inline constexpr bool kIsColourKind = false;
template <> inline constexpr bool kIsColourKind<GenericRGBColour> = true;
template <> inline constexpr bool kIsColourKind<GenericColour> = true;

template <typename T, template <typename> class C>
requires kIsColourKind<C>
inline C<T> operator+(T s, const C<T>& c)
{
    return c + s;
}
template <typename T, template <typename> class C>
requires kIsColourKind<C>
inline C<T> operator*(T s, const C<T>& c)
{
    return c * s;
}
// Only for three channels: a five-channel colour made from a grey has filter
// and transmit 0, so subtracting from a scalar has no single meaning there.
template <typename T> inline GenericRGBColour<T> operator-(T s, const GenericRGBColour<T>& c)
{
    return GenericRGBColour<T>(s) - c;
}

} // namespace qel_base

#endif
