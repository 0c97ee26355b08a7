// Colour value types: three-channel RGB colours and five-channel colours
// with filter and transmit, with component-wise arithmetic.
#ifndef QEL_BASE_COLOUR_H
#define QEL_BASE_COLOUR_H

#include <algorithm>
#include <cmath>
#include <cstddef>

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

template <typename T> class GenericRGBColour
{
public:
    typedef T channel_type;

    enum : std::size_t
    {
        RED = 0,
        GREEN = 1,
        BLUE = 2,
        CHANNELS = 3
    };

    constexpr GenericRGBColour() : c{T(0), T(0), T(0)} {}
    constexpr explicit GenericRGBColour(T grey) : c{grey, grey, grey} {}
    constexpr GenericRGBColour(T r, T g, T b) : c{r, g, b} {}

    template <typename U>
    constexpr explicit GenericRGBColour(const GenericRGBColour<U>& o)
        : c{T(o.red()), T(o.green()), T(o.blue())}
    {
    }

    // Drops filter and transmit.
    template <typename U>
    constexpr explicit GenericRGBColour(const GenericColour<U>& o) : c{T(o.red()), T(o.green()), T(o.blue())}
    {
    }

    T& red() { return c[RED]; }
    T& green() { return c[GREEN]; }
    T& blue() { return c[BLUE]; }
    constexpr const T& red() const { return c[RED]; }
    constexpr const T& green() const { return c[GREEN]; }
    constexpr const T& blue() const { return c[BLUE]; }

    T& operator[](std::size_t i) { return c[i]; }
    constexpr const T& operator[](std::size_t i) const { return c[i]; }

    void Clear() { c[RED] = c[GREEN] = c[BLUE] = T(0); }
    void Set(T v) { c[RED] = c[GREEN] = c[BLUE] = v; }

    T Greyscale() const { return GreyscaleOf(c[RED], c[GREEN], c[BLUE]); }
    T Sum() const { return c[RED] + c[GREEN] + c[BLUE]; }
    T SumAbs() const { return std::fabs(c[RED]) + std::fabs(c[GREEN]) + std::fabs(c[BLUE]); }
    T Average() const { return Sum() / T(3); }
    T Max() const { return std::max(c[RED], std::max(c[GREEN], c[BLUE])); }
    T Min() const { return std::min(c[RED], std::min(c[GREEN], c[BLUE])); }
    bool IsZero() const { return c[RED] == T(0) && c[GREEN] == T(0) && c[BLUE] == T(0); }
    bool IsNearZero(T epsilon) const
    {
        return std::fabs(c[RED]) < epsilon && std::fabs(c[GREEN]) < epsilon && std::fabs(c[BLUE]) < epsilon;
    }

    // Clamps every channel to lo..hi; a channel that is not a number becomes lo.
    void Clip(T lo, T hi)
    {
        for (T& v : c)
            v = (v > lo) ? ((v < hi) ? v : hi) : lo;
    }
    GenericRGBColour Clipped(T lo, T hi) const
    {
        GenericRGBColour r(*this);
        r.Clip(lo, hi);
        return r;
    }

    GenericRGBColour& operator+=(const GenericRGBColour& o)
    {
        c[RED] += o.c[RED];
        c[GREEN] += o.c[GREEN];
        c[BLUE] += o.c[BLUE];
        return *this;
    }
    GenericRGBColour& operator-=(const GenericRGBColour& o)
    {
        c[RED] -= o.c[RED];
        c[GREEN] -= o.c[GREEN];
        c[BLUE] -= o.c[BLUE];
        return *this;
    }
    GenericRGBColour& operator*=(const GenericRGBColour& o)
    {
        c[RED] *= o.c[RED];
        c[GREEN] *= o.c[GREEN];
        c[BLUE] *= o.c[BLUE];
        return *this;
    }
    GenericRGBColour& operator/=(const GenericRGBColour& o)
    {
        c[RED] /= o.c[RED];
        c[GREEN] /= o.c[GREEN];
        c[BLUE] /= o.c[BLUE];
        return *this;
    }
    GenericRGBColour& operator+=(T s)
    {
        c[RED] += s;
        c[GREEN] += s;
        c[BLUE] += s;
        return *this;
    }
    GenericRGBColour& operator-=(T s)
    {
        c[RED] -= s;
        c[GREEN] -= s;
        c[BLUE] -= s;
        return *this;
    }
    GenericRGBColour& operator*=(T s)
    {
        c[RED] *= s;
        c[GREEN] *= s;
        c[BLUE] *= s;
        return *this;
    }
    GenericRGBColour& operator/=(T s)
    {
        c[RED] /= s;
        c[GREEN] /= s;
        c[BLUE] /= s;
        return *this;
    }

    GenericRGBColour operator+(const GenericRGBColour& o) const
    {
        GenericRGBColour r(*this);
        r += o;
        return r;
    }
    GenericRGBColour operator-(const GenericRGBColour& o) const
    {
        GenericRGBColour r(*this);
        r -= o;
        return r;
    }
    GenericRGBColour operator*(const GenericRGBColour& o) const
    {
        GenericRGBColour r(*this);
        r *= o;
        return r;
    }
    GenericRGBColour operator/(const GenericRGBColour& o) const
    {
        GenericRGBColour r(*this);
        r /= o;
        return r;
    }
    GenericRGBColour operator+(T s) const
    {
        GenericRGBColour r(*this);
        r += s;
        return r;
    }
    GenericRGBColour operator-(T s) const
    {
        GenericRGBColour r(*this);
        r -= s;
        return r;
    }
    GenericRGBColour operator*(T s) const
    {
        GenericRGBColour r(*this);
        r *= s;
        return r;
    }
    GenericRGBColour operator/(T s) const
    {
        GenericRGBColour r(*this);
        r /= s;
        return r;
    }
    GenericRGBColour operator-() const { return GenericRGBColour(-c[RED], -c[GREEN], -c[BLUE]); }

    bool operator==(const GenericRGBColour& o) const
    {
        return c[RED] == o.c[RED] && c[GREEN] == o.c[GREEN] && c[BLUE] == o.c[BLUE];
    }
    bool operator!=(const GenericRGBColour& o) const { return !(*this == o); }

private:
    T c[CHANNELS];
};

template <typename T> inline GenericRGBColour<T> operator+(T s, const GenericRGBColour<T>& c)
{
    return c + s;
}
template <typename T> inline GenericRGBColour<T> operator*(T s, const GenericRGBColour<T>& c)
{
    return c * s;
}
template <typename T> inline GenericRGBColour<T> operator-(T s, const GenericRGBColour<T>& c)
{
    return GenericRGBColour<T>(s) - c;
}

// Red, green, blue, filter and transmit. Filter and transmit take part in the
// component-wise arithmetic like the colour channels.
template <typename T> class GenericColour
{
public:
    typedef T channel_type;

    enum : std::size_t
    {
        RED = 0,
        GREEN = 1,
        BLUE = 2,
        FILTER = 3,
        TRANSM = 4,
        CHANNELS = 5
    };

    constexpr GenericColour() : c{T(0), T(0), T(0), T(0), T(0)} {}
    constexpr explicit GenericColour(T grey) : c{grey, grey, grey, T(0), T(0)} {}
    constexpr GenericColour(T r, T g, T b) : c{r, g, b, T(0), T(0)} {}
    constexpr GenericColour(T r, T g, T b, T f, T t) : c{r, g, b, f, t} {}

    // Gains filter and transmit 0.
    template <typename U>
    constexpr explicit GenericColour(const GenericRGBColour<U>& o)
        : c{T(o.red()), T(o.green()), T(o.blue()), T(0), T(0)}
    {
    }
    template <typename U>
    constexpr GenericColour(const GenericRGBColour<U>& o, T f, T t)
        : c{T(o.red()), T(o.green()), T(o.blue()), f, t}
    {
    }
    template <typename U>
    constexpr explicit GenericColour(const GenericColour<U>& o)
        : c{T(o.red()), T(o.green()), T(o.blue()), T(o.filter()), T(o.transmit())}
    {
    }

    T& red() { return c[RED]; }
    T& green() { return c[GREEN]; }
    T& blue() { return c[BLUE]; }
    T& filter() { return c[FILTER]; }
    T& transmit() { return c[TRANSM]; }
    constexpr const T& red() const { return c[RED]; }
    constexpr const T& green() const { return c[GREEN]; }
    constexpr const T& blue() const { return c[BLUE]; }
    constexpr const T& filter() const { return c[FILTER]; }
    constexpr const T& transmit() const { return c[TRANSM]; }

    T& operator[](std::size_t i) { return c[i]; }
    constexpr const T& operator[](std::size_t i) const { return c[i]; }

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

    void Clear()
    {
        for (T& v : c)
            v = T(0);
    }

    T Greyscale() const { return GreyscaleOf(c[RED], c[GREEN], c[BLUE]); }
    T Sum() const { return c[RED] + c[GREEN] + c[BLUE]; }
    T SumAbs() const { return std::fabs(c[RED]) + std::fabs(c[GREEN]) + std::fabs(c[BLUE]); }
    T Average() const { return Sum() / T(3); }
    T Max() const { return std::max(c[RED], std::max(c[GREEN], c[BLUE])); }
    T Min() const { return std::min(c[RED], std::min(c[GREEN], c[BLUE])); }
    bool IsZero() const
    {
        for (const T& v : c)
            if (v != T(0))
                return false;
        return true;
    }

    // Clamps every channel (filter and transmit included) to lo..hi; a channel
    // that is not a number becomes lo.
    void Clip(T lo, T hi)
    {
        for (T& v : c)
            v = (v > lo) ? ((v < hi) ? v : hi) : lo;
    }

    GenericColour& operator+=(const GenericColour& o)
    {
        for (std::size_t i = 0; i < CHANNELS; ++i)
            c[i] += o.c[i];
        return *this;
    }
    GenericColour& operator-=(const GenericColour& o)
    {
        for (std::size_t i = 0; i < CHANNELS; ++i)
            c[i] -= o.c[i];
        return *this;
    }
    GenericColour& operator*=(const GenericColour& o)
    {
        for (std::size_t i = 0; i < CHANNELS; ++i)
            c[i] *= o.c[i];
        return *this;
    }
    GenericColour& operator/=(const GenericColour& o)
    {
        for (std::size_t i = 0; i < CHANNELS; ++i)
            c[i] /= o.c[i];
        return *this;
    }
    GenericColour& operator+=(T s)
    {
        for (T& v : c)
            v += s;
        return *this;
    }
    GenericColour& operator-=(T s)
    {
        for (T& v : c)
            v -= s;
        return *this;
    }
    GenericColour& operator*=(T s)
    {
        for (T& v : c)
            v *= s;
        return *this;
    }
    GenericColour& operator/=(T s)
    {
        for (T& v : c)
            v /= s;
        return *this;
    }

    GenericColour operator+(const GenericColour& o) const
    {
        GenericColour r(*this);
        r += o;
        return r;
    }
    GenericColour operator-(const GenericColour& o) const
    {
        GenericColour r(*this);
        r -= o;
        return r;
    }
    GenericColour operator*(const GenericColour& o) const
    {
        GenericColour r(*this);
        r *= o;
        return r;
    }
    GenericColour operator/(const GenericColour& o) const
    {
        GenericColour r(*this);
        r /= o;
        return r;
    }
    GenericColour operator+(T s) const
    {
        GenericColour r(*this);
        r += s;
        return r;
    }
    GenericColour operator-(T s) const
    {
        GenericColour r(*this);
        r -= s;
        return r;
    }
    GenericColour operator*(T s) const
    {
        GenericColour r(*this);
        r *= s;
        return r;
    }
    GenericColour operator/(T s) const
    {
        GenericColour r(*this);
        r /= s;
        return r;
    }
    GenericColour operator-() const
    {
        return GenericColour(-c[RED], -c[GREEN], -c[BLUE], -c[FILTER], -c[TRANSM]);
    }

    bool operator==(const GenericColour& o) const
    {
        for (std::size_t i = 0; i < CHANNELS; ++i)
            if (c[i] != o.c[i])
                return false;
        return true;
    }
    bool operator!=(const GenericColour& o) const { return !(*this == o); }

private:
    T c[CHANNELS];
};

template <typename T> inline GenericColour<T> operator+(T s, const GenericColour<T>& c)
{
    return c + s;
}
template <typename T> inline GenericColour<T> operator*(T s, const GenericColour<T>& c)
{
    return c * s;
}

} // namespace qel_base

#endif
