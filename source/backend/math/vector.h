// Small fixed-size vectors of doubles: three components (points, directions,
// normals) and two (surface coordinates, 2-D samples).
#ifndef QEL_BACKEND_MATH_VECTOR_H
#define QEL_BACKEND_MATH_VECTOR_H

#include <cmath>

namespace qel
{

// Plain arrays as the matrix toolbox takes them.
typedef double VECTOR[3];
// As function parameters these array types decay to pointers, so a callee writes straight into the
// caller's array.
typedef double UV_VECT[2];
typedef double VECTOR_4D[4];
typedef double MATRIX[4][4];
typedef double MATRIX3[3][3];

// Three doubles x, y, z and nothing else, so that the vector can be handed to
// the array functions as its array of three.
class Vector3d
{
public:
    Vector3d() : vect{0.0, 0.0, 0.0} {}
    // Explicit, so that a plain number is not silently turned into a vector with three equal
    // components.
    explicit Vector3d(double d) : vect{d, d, d} {}
    Vector3d(double x, double y, double z) : vect{x, y, z} {}
    // Takes a reference to an array of exactly three; a pointer or an array of another size does
    // not compile.
    explicit Vector3d(const double (&v)[3]) : vect{v[0], v[1], v[2]} {}

    // The index is not checked: it must be 0, 1 or 2.
    double& operator[](int i) { return vect[i]; }
    const double& operator[](int i) const { return vect[i]; }

    // The non-const accessors return references, so v.x() = 1.0 writes the component.
    double& x() { return vect[0]; }
    double& y() { return vect[1]; }
    double& z() { return vect[2]; }
    double x() const { return vect[0]; }
    double y() const { return vect[1]; }
    double z() const { return vect[2]; }

    // The array of three.
    double* data() { return vect; }
    const double* data() const { return vect; }

    Vector3d operator+(const Vector3d& b) const
    {
        return Vector3d(vect[0] + b[0], vect[1] + b[1], vect[2] + b[2]);
    }
    Vector3d operator-(const Vector3d& b) const
    {
        return Vector3d(vect[0] - b[0], vect[1] - b[1], vect[2] - b[2]);
    }
    Vector3d operator-() const { return Vector3d(-vect[0], -vect[1], -vect[2]); }
    Vector3d operator*(double s) const { return Vector3d(vect[0] * s, vect[1] * s, vect[2] * s); }
    // Divides each component directly; a zero s follows floating-point rules and gives infinities
    // or NaN.
    Vector3d operator/(double s) const { return Vector3d(vect[0] / s, vect[1] / s, vect[2] / s); }
    Vector3d& operator+=(const Vector3d& b)
    {
        vect[0] += b[0];
        vect[1] += b[1];
        vect[2] += b[2];
        return *this;
    }
    Vector3d& operator-=(const Vector3d& b)
    {
        vect[0] -= b[0];
        vect[1] -= b[1];
        vect[2] -= b[2];
        return *this;
    }
    Vector3d& operator*=(double s)
    {
        vect[0] *= s;
        vect[1] *= s;
        vect[2] *= s;
        return *this;
    }
    Vector3d& operator/=(double s)
    {
        vect[0] /= s;
        vect[1] /= s;
        vect[2] /= s;
        return *this;
    }
    // Exact comparison without tolerance: rounding differences count as unequal, and a vector
    // holding NaN is unequal even to itself.
    bool operator==(const Vector3d& b) const { return vect[0] == b[0] && vect[1] == b[1] && vect[2] == b[2]; }
    bool operator!=(const Vector3d& b) const { return !(*this == b); }

    // Enough for comparing lengths or testing against zero, and it spares the square root.
    double lengthSqr() const { return vect[0] * vect[0] + vect[1] * vect[1] + vect[2] * vect[2]; }
    double length() const { return std::sqrt(lengthSqr()); }
    // Needs a vector of nonzero length; callers that may hold a zero vector have to test lengthSqr
    // first.
    Vector3d normalized() const { return *this / length(); }
    void normalize() { *this /= length(); }

    // A unit vector perpendicular to this one: the component of smallest
    // magnitude becomes 0, the other two swap with one sign change. The zero
    // vector gives itself.
    Vector3d orthogonal() const
    {
        // Dropping the smallest component keeps the two that carry most of the length. (1, 2, 3)
        // gives (0, 3, -2), (3, 2, 1) gives (2, -3, 0) and (3, 1, 2) gives (-2, 0, 3), each before
        // scaling and each with dot product 0.
        const double ax = std::fabs(vect[0]), ay = std::fabs(vect[1]), az = std::fabs(vect[2]);
        Vector3d result;
        if (ax <= ay && ax <= az)
            result = Vector3d(0.0, vect[2], -vect[1]);
        else if (ay > ax || ay > az)
            result = Vector3d(vect[1], -vect[0], 0.0);
        else
            result = Vector3d(-vect[2], 0.0, vect[0]);
        const double len = result.length();
        return len != 0.0 ? result / len : result;
    }

private:
    double vect[3];
};

// Lets the number stand on the left, which a member operator cannot offer.
inline Vector3d operator*(double s, const Vector3d& v)
{
    return v * s;
}

inline double dot(const Vector3d& a, const Vector3d& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Right-handed: x cross y gives z. Swapping the arguments flips the sign, so their order matters
// to callers building a frame.
inline Vector3d cross(const Vector3d& a, const Vector3d& b)
{
    return Vector3d(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// Two doubles x (u) and y (v).
class Vector2d
{
public:
    Vector2d() : vect{0.0, 0.0} {}
    explicit Vector2d(double d) : vect{d, d} {}
    Vector2d(double x, double y) : vect{x, y} {}
    explicit Vector2d(const double (&v)[2]) : vect{v[0], v[1]} {}

    // The index must be 0 or 1; it is not checked.
    double& operator[](int i) { return vect[i]; }
    const double& operator[](int i) const { return vect[i]; }

    double& x() { return vect[0]; }
    double& y() { return vect[1]; }
    // u and v are other names for the same two doubles as x and y, so writing one changes the
    // other.
    double& u() { return vect[0]; }
    double& v() { return vect[1]; }
    double x() const { return vect[0]; }
    double y() const { return vect[1]; }
    double u() const { return vect[0]; }
    double v() const { return vect[1]; }

    double* data() { return vect; }
    const double* data() const { return vect; }

    Vector2d operator+(const Vector2d& b) const { return Vector2d(vect[0] + b[0], vect[1] + b[1]); }
    Vector2d operator-(const Vector2d& b) const { return Vector2d(vect[0] - b[0], vect[1] - b[1]); }
    Vector2d operator-() const { return Vector2d(-vect[0], -vect[1]); }
    Vector2d operator*(double s) const { return Vector2d(vect[0] * s, vect[1] * s); }
    Vector2d operator/(double s) const { return Vector2d(vect[0] / s, vect[1] / s); }
    // Exact, as for three components.
    bool operator==(const Vector2d& b) const { return vect[0] == b[0] && vect[1] == b[1]; }
    bool operator!=(const Vector2d& b) const { return !(*this == b); }

    double lengthSqr() const { return vect[0] * vect[0] + vect[1] * vect[1]; }
    double length() const { return std::sqrt(lengthSqr()); }

private:
    double vect[2];
};

inline Vector2d operator*(double s, const Vector2d& v)
{
    return v * s;
}

inline double dot(const Vector2d& a, const Vector2d& b)
{
    return a[0] * b[0] + a[1] * b[1];
}

// Padding or an added member would break the use of data() as a plain array, and of consecutive
// vectors as a run of doubles; these checks stop the build instead.
static_assert(sizeof(Vector3d) == 3 * sizeof(double), "Vector3d holds exactly three doubles");
static_assert(sizeof(Vector2d) == 2 * sizeof(double), "Vector2d holds exactly two doubles");

} // namespace qel

#endif
