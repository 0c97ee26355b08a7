// The polynomial surface: the points where a polynomial P(x, y, z) of order 1
// to 35 is zero, with the points where P < 1e-4 inside. It keeps a transform
// of its own and is intersected in object space: P along the ray becomes a
// polynomial in the ray parameter whose real roots are the hits. Orders 1
// and 2 are solved in closed form, higher orders by the shared root solver
// (with Sturm sequences when FLAG_STURM is set).
//
// Coefficients: one per term x^i y^j z^k with i + j + k <= order, ordered for
// i from order down to 0, for j from order - i down to 0, for k from
// order - i - j down to 0; x^order comes first and the constant last.
#ifndef QEL_BACKEND_SHAPE_POLY_H
#define QEL_BACKEND_SHAPE_POLY_H

#include <array>
#include <cstdint>

#include "backend/math/polynomialsolver.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// Rows of the binomial table: the ray expansion reads rows 0 to the order,
// the coefficient index reads rows up to order + 2 (columns 1 to 3).
constexpr int kBinomialRows = MAX_POLYNOMIAL_ORDER + 3;

typedef std::array<std::array<std::uint64_t, kBinomialRows>, kBinomialRows> BinomialTable;

constexpr BinomialTable MakeBinomialTable()
{
    BinomialTable table{};
    for (int r = 0; r < kBinomialRows; ++r)
    {
        table[r][0] = 1;
        for (int k = 1; k <= r; ++k)
            table[r][k] = table[r - 1][k - 1] + table[r - 1][k];
    }
    return table;
}

// binomials[r][k] = C(r, k) for k <= r, 0 for k > r. 64 bits: C(35, 17) and
// the middle of the rows above it exceed 32.
inline constexpr BinomialTable binomials = MakeBinomialTable();

class Poly : public ObjectBase
{
public:
    static constexpr int kMinOrder = 1;
    static constexpr int kMaxOrder = MAX_POLYNOMIAL_ORDER;

    // All coefficients 0, identity transform, unbounded box. An order outside
    // kMinOrder .. kMaxOrder raises "Order of poly is out of range.".
    explicit Poly(int order);
    // Destroys objectTransform and the coefficients.
    ~Poly() override;

    Poly& operator=(const Poly&) = delete;

    // The number of coefficients of a polynomial of the order:
    // (n + 1)(n + 2)(n + 3) / 6.
    static int Term_Count(int order) { return (order + 1) * (order + 2) * (order + 3) / 6; }
    // The index of the coefficient of x^i y^j z^k, i + j + k <= order.
    static int Coeff_Index(int order, unsigned i, unsigned j, unsigned k);

    // Stores the coefficient of x^i y^j z^k; false, storing nothing, when
    // i + j + k exceeds the order.
    bool Set_Coeff(unsigned i, unsigned j, unsigned k, double value);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // P < 1e-4 in object space; FLAG_INVERTED reverses the answer.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normalised gradient, not reversed for an inverted surface; (1, 0, 0)
    // where the gradient vanishes.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Appends the transform to objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED; the coefficients stay.
    void Invert() override;
    // Unbounded, or the overlap of the boxes of the clipping objects whose
    // box holds their inside (inverted objects and discs say nothing).
    void Compute_BBox() override;
    // The box pre-test is skipped.
    bool Intersect_BBox(BBoxDirection, const float[3], const float[3], float) const override { return true; }

    // Roots along an object-space ray with a unit direction, written to
    // depths (room for the order's count); each returns their number.
    // Linear: coefficients of x, y, z, 1; none when the ray is parallel.
    static int intersect_linear(const Vector3d& origin, const Vector3d& direction, const double* coeffs,
                                double* depths);
    // Quadratic, closed form; a ray along which P is linear gives its one
    // crossing.
    static int intersect_quadratic(const Vector3d& origin, const Vector3d& direction, const double* coeffs,
                                   double* depths);
    // Any order from 1: the expansion in the ray parameter through the root
    // solver. Leading coefficients that vanish along the ray lower the
    // degree; a polynomial linear along the ray gives its crossing, a
    // constant one none.
    static int intersect(const Vector3d& origin, const Vector3d& direction, int order, const double* coeffs,
                         bool sturm, double* depths, SceneThreadData* thread);

    // P at an object-space point.
    static double inside(const double point[3], int order, const double* coeffs);
    // The gradient of P at an object-space point: normal0 for any order,
    // normal1 unrolled for orders 1 to 4 (other orders go to normal0).
    static void normal0(double result[3], int order, const double* coeffs, const double point[3]);
    static void normal1(double result[3], int order, const double* coeffs, const double point[3]);

    int order;
    // Term_Count(order) values, from the tracked allocator.
    double* coeffs;

protected:
    // A deep copy: its own coefficients and transform.
    Poly(const Poly& other);
};

} // namespace qel

#endif
