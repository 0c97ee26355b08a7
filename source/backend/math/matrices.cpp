// 4x4 matrices and transforms.

#include "backend/math/matrices.h"

#include <cmath>
#include <cstring>

#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Degrees to radians.
constexpr double kDegreesToRadians = 0.017453292519943295;

// Determinant of the 3x3 minor of m without row r and column c.
double Minor(const MATRIX m, int r, int c)
{
    // The kept indices come out in ascending order, e.g. r = 1 gives rows {0, 2, 3}. Cofactor's
    // sign rule relies on that order.
    int rows[3], cols[3];
    for (int i = 0, k = 0; i < 4; i++)
        if (i != r)
            rows[k++] = i;
    for (int j = 0, k = 0; j < 4; j++)
        if (j != c)
            cols[k++] = j;
    const double a = m[rows[0]][cols[0]], b = m[rows[0]][cols[1]], d = m[rows[0]][cols[2]];
    const double e = m[rows[1]][cols[0]], f = m[rows[1]][cols[1]], g = m[rows[1]][cols[2]];
    const double h = m[rows[2]][cols[0]], i = m[rows[2]][cols[1]], j = m[rows[2]][cols[2]];
    // Expansion along the first kept row.
    return a * (f * j - g * i) - b * (e * j - g * h) + d * (e * i - f * h);
}

// The minor with its checkerboard sign: negated where r + c is odd, so (0, 1) flips and (1, 1)
// does not.
double Cofactor(const MATRIX m, int r, int c)
{
    const double minor = Minor(m, r, c);
    return ((r + c) & 1) ? -minor : minor;
}

void Copy_Matrix(MATRIX dest, const MATRIX src)
{
    // The size has to come from the type: dest is a pointer here, and sizeof(dest) would copy only
    // a few bytes.
    std::memcpy(dest, src, sizeof(MATRIX));
}

// The rotation by angle about the unit axis (x, y, z), upper 3x3 part; the
// rest is the identity.
void Axis_Rotation_Matrix(MATRIX m, double x, double y, double z, double angle)
{
    // Rodrigues' formula laid out for row vectors. About z, row 0 becomes (c, s, 0), so a positive
    // angle turns x towards y. The axis must have unit length, otherwise the result is not
    // orthogonal and the callers' use of the transpose as the inverse breaks.
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double h = 1.0 - c;

    MIdentity(m);
    m[0][0] = x * x + (1.0 - x * x) * c;
    m[0][1] = x * y * h + z * s;
    m[0][2] = x * z * h - y * s;
    m[1][0] = x * y * h - z * s;
    m[1][1] = y * y + (1.0 - y * y) * c;
    m[1][2] = y * z * h + x * s;
    m[2][0] = x * z * h + y * s;
    m[2][1] = y * z * h - x * s;
    m[2][2] = z * z + (1.0 - z * z) * c;
}

} // namespace

void MZero(MATRIX result)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            result[i][j] = 0.0;
}

void MIdentity(MATRIX result)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            result[i][j] = (i == j) ? 1.0 : 0.0;
}

// result must be a different matrix from both operands, because its elements are written while
// theirs are still being read. MTimesA and MTimesB go through a temporary for this reason.
void MTimesC(MATRIX result, const MATRIX matrix1, const MATRIX matrix2)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            result[i][j] = matrix1[i][0] * matrix2[0][j] + matrix1[i][1] * matrix2[1][j] +
                           matrix1[i][2] * matrix2[2][j] + matrix1[i][3] * matrix2[3][j];
}

void MTimesA(MATRIX result, const MATRIX matrix2)
{
    MATRIX temp;
    MTimesC(temp, result, matrix2);
    Copy_Matrix(result, temp);
}

// Multiplying on the left is what the inverses need: (A x B)^-1 = B^-1 x A^-1, so each step
// appended to a matrix is prepended to its inverse.
void MTimesB(const MATRIX matrix1, MATRIX result)
{
    MATRIX temp;
    MTimesC(temp, matrix1, result);
    Copy_Matrix(result, temp);
}

void MTranspose(MATRIX matrix)
{
    // Starting j above the diagonal swaps each pair once; a full loop would swap every pair twice
    // and restore the original.
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
        {
            const double t = matrix[i][j];
            matrix[i][j] = matrix[j][i];
            matrix[j][i] = t;
        }
}

// result must not be matrix1 itself; the one-argument overload handles the in-place case.
void MTranspose(MATRIX result, const MATRIX matrix1)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            result[i][j] = matrix1[j][i];
}

void MInvers(MATRIX result, const MATRIX matrix1)
{
    // All cofactors are gathered before result is written, so result may be matrix1 itself.
    double cof[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            cof[i][j] = Cofactor(matrix1, i, j);

    // Expansion along row 0, reusing cofactors already at hand.
    const double det = matrix1[0][0] * cof[0][0] + matrix1[0][1] * cof[0][1] + matrix1[0][2] * cof[0][2] +
                       matrix1[0][3] * cof[0][3];

    // No tolerance: only an exactly singular matrix is refused.
    if (det == 0.0 || std::isnan(det))
        throw qel_base::Exception("MInvers", __FILE__, __LINE__, "Singular matrix in MInvers.");

    // The swapped indices in cof[j][i] form the adjugate, which divided by the determinant is the
    // inverse.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            result[i][j] = cof[j][i] / det;
}

int MInvers3(const MATRIX3 m, MATRIX3 r)
{
    double cof[3][3];
    cof[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    cof[0][1] = -(m[1][0] * m[2][2] - m[1][2] * m[2][0]);
    cof[0][2] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    cof[1][0] = -(m[0][1] * m[2][2] - m[0][2] * m[2][1]);
    cof[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    cof[1][2] = -(m[0][0] * m[2][1] - m[0][1] * m[2][0]);
    cof[2][0] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    cof[2][1] = -(m[0][0] * m[1][2] - m[0][2] * m[1][0]);
    cof[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];

    // Taken before r is written, so r may be the same matrix as m.
    const double det = m[0][0] * cof[0][0] + m[0][1] * cof[0][1] + m[0][2] * cof[0][2];

    // Callers read r as written here: cofactor (i, j) at [i][j], the transpose of
    // the inverse.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r[i][j] = cof[i][j];

    // The negated comparison also sends a NaN determinant down the failure path, which a plain <
    // would let through.
    if (!(std::fabs(det) >= 1.0e-10))
        return 0;

    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r[i][j] /= det;
    return 1;
}

void Compute_Scaling_Transform(TRANSFORM* result, const Vector3d& vector)
{
    MIdentity(result->matrix);
    result->matrix[0][0] = vector[0];
    result->matrix[1][1] = vector[1];
    result->matrix[2][2] = vector[2];

    // The inverse holds reciprocals, so every component must be non-zero: (2, 1, 4) gives 0.5, 1,
    // 0.25.
    MIdentity(result->inverse);
    result->inverse[0][0] = 1.0 / vector[0];
    result->inverse[1][1] = 1.0 / vector[1];
    result->inverse[2][2] = 1.0 / vector[2];
}

void Compute_Translation_Transform(TRANSFORM* transform, const Vector3d& vector)
{
    MIdentity(transform->matrix);
    transform->matrix[3][0] = vector[0];
    transform->matrix[3][1] = vector[1];
    transform->matrix[3][2] = vector[2];

    // Moving by the negated vector undoes the move, so no general inversion is needed.
    MIdentity(transform->inverse);
    transform->inverse[3][0] = -vector[0];
    transform->inverse[3][1] = -vector[1];
    transform->inverse[3][2] = -vector[2];
}

// Builds Rx x Ry x Rz in matrix and, from the other side, the transposes in reverse order in
// inverse. A rotation's transpose is its inverse, so MInvers is not needed.
void Compute_Rotation_Transform(TRANSFORM* transform, const Vector3d& vector)
{
    const double a = vector[0] * kDegreesToRadians;
    const double b = vector[1] * kDegreesToRadians;
    const double c = vector[2] * kDegreesToRadians;

    MATRIX matrix;

    // About x first ...
    MIdentity(transform->matrix);
    const double cosx = std::cos(a), sinx = std::sin(a);
    transform->matrix[1][1] = cosx;
    transform->matrix[2][2] = cosx;
    transform->matrix[1][2] = sinx;
    transform->matrix[2][1] = -sinx;
    MTranspose(transform->inverse, transform->matrix);

    // ... then about y ...
    MIdentity(matrix);
    const double cosy = std::cos(b), siny = std::sin(b);
    matrix[0][0] = cosy;
    matrix[2][2] = cosy;
    matrix[0][2] = -siny;
    matrix[2][0] = siny;
    // Append before transposing: the same local matrix serves first as the rotation and then as
    // its inverse.
    MTimesA(transform->matrix, matrix);
    MTranspose(matrix);
    MTimesB(matrix, transform->inverse);

    // ... and about z last.
    MIdentity(matrix);
    const double cosz = std::cos(c), sinz = std::sin(c);
    matrix[0][0] = cosz;
    matrix[1][1] = cosz;
    matrix[0][1] = sinz;
    matrix[1][0] = -sinz;
    MTimesA(transform->matrix, matrix);
    MTranspose(matrix);
    MTimesB(matrix, transform->inverse);
}

// The axis may have any non-zero length, since it is normalised here.
void Compute_Axis_Rotation_Transform(TRANSFORM* transform, const Vector3d& axis, double angle)
{
    const double len = axis.length();
    Axis_Rotation_Matrix(transform->matrix, axis[0] / len, axis[1] / len, axis[2] / len, angle);
    MTranspose(transform->inverse, transform->matrix);
}

void Compute_Matrix_Transform(TRANSFORM* result, const MATRIX matrix)
{
    // Invert first, so that a singular matrix leaves the record as it was.
    MATRIX inverse;
    MInvers(inverse, matrix);
    Copy_Matrix(result->matrix, matrix);
    Copy_Matrix(result->inverse, inverse);
}

// Scales, rotates, then translates. Scaling comes first so that radius and length apply along the
// shape's own axes, and translation last so that origin is not turned. The point (0, 0, 1) ends at
// origin + length * up.
void Compute_Coordinate_Transform(TRANSFORM* trans, const Vector3d& origin, Vector3d& up, double radius,
                                  double length)
{
    // The unit shape scaled to its radius and length.
    MIdentity(trans->matrix);
    trans->matrix[0][0] = radius;
    trans->matrix[1][1] = radius;
    trans->matrix[2][2] = length;
    MIdentity(trans->inverse);
    trans->inverse[0][0] = 1.0 / radius;
    trans->inverse[1][1] = 1.0 / radius;
    trans->inverse[2][2] = 1.0 / length;

    // Turn z into up.
    double ax, ay, az;
    // Near the poles the cross product used below almost vanishes and gives no usable axis. Any
    // axis perpendicular to z will do there, as the angle is 0 or pi.
    if (std::fabs(up[2]) > 0.9999999999)
    {
        // Snapping also keeps the argument of acos within [-1, 1].
        up[2] = (up[2] >= 0.0) ? 1.0 : -1.0;
        ax = 1.0;
        ay = 0.0;
        az = 0.0;
    }
    else
    {
        // The cross product of z and up, perpendicular to both. For up = (1, 0, 0) it is (0, 1,
        // 0), and the quarter turn about y takes z to x.
        ax = -up[1];
        ay = up[0];
        az = 0.0;
    }
    const double len = std::sqrt(ax * ax + ay * ay + az * az);
    MATRIX rotation;
    Axis_Rotation_Matrix(rotation, ax / len, ay / len, az / len, std::acos(up[2]));
    MTimesA(trans->matrix, rotation);
    MTranspose(rotation);
    MTimesB(rotation, trans->inverse);

    // Move to the origin.
    TRANSFORM translation;
    Compute_Translation_Transform(&translation, origin);
    MTimesA(trans->matrix, translation.matrix);
    MTimesB(translation.inverse, trans->inverse);
}

// Both products go through temporaries, so a transform may be composed with itself.
void Compose_Transforms(TRANSFORM* original_transform, const TRANSFORM* additional_transform)
{
    MTimesA(original_transform->matrix, additional_transform->matrix);
    MTimesB(additional_transform->inverse, original_transform->inverse);
}

// Starts as the identity, which satisfies the inverse invariant. The caller owns the record and
// releases it with Destroy_Transform.
TRANSFORM* Create_Transform()
{
    TRANSFORM* t = static_cast<TRANSFORM*>(QEL_MALLOC(sizeof(TRANSFORM), "transform"));
    MIdentity(t->matrix);
    MIdentity(t->inverse);
    return t;
}

// Null in gives null out; otherwise the caller owns an independent record.
TRANSFORM* Copy_Transform(const TRANSFORM* original)
{
    if (original == nullptr)
        return nullptr;
    TRANSFORM* t = static_cast<TRANSFORM*>(QEL_MALLOC(sizeof(TRANSFORM), "transform"));
    std::memcpy(t, original, sizeof(TRANSFORM));
    return t;
}

void Destroy_Transform(TRANSFORM* trans)
{
    if (trans != nullptr)
        QEL_FREE(trans);
}

namespace
{

double* Create_Doubles(std::size_t n, const char* description)
{
    double* d = static_cast<double*>(QEL_MALLOC(n * sizeof(double), description));
    // The zeroing is done here and does not depend on what the allocator returns.
    for (std::size_t i = 0; i < n; i++)
        d[i] = 0.0;
    return d;
}

} // namespace

double* Create_Vector()
{
    return Create_Doubles(3, "vector");
}
double* Create_UV_Vect()
{
    return Create_Doubles(2, "uv vector");
}
double* Create_Vector_4D()
{
    return Create_Doubles(4, "4d vector");
}
double* Create_Float()
{
    return Create_Doubles(1, "float");
}

void MTransUVPoint(const UV_VECT p, const MATRIX3 m, UV_VECT t)
{
    // All three sums are formed before t is written, so t may be p. The third must not be zero, as
    // it divides the others.
    const double u = p[0] * m[0][0] + p[1] * m[1][0] + m[2][0];
    const double v = p[0] * m[0][1] + p[1] * m[1][1] + m[2][1];
    const double w = p[0] * m[0][2] + p[1] * m[1][2] + m[2][2];
    t[0] = u / w;
    t[1] = v / w;
}

void MSquareQuad(const UV_VECT q[4], MATRIX3 m)
{
    // Both sums are zero for a parallelogram. The perspective terms m[0][2] and m[1][2] then
    // vanish and the mapping is affine.
    const double su = q[0][0] - q[1][0] + q[2][0] - q[3][0];
    const double sv = q[0][1] - q[1][1] + q[2][1] - q[3][1];

    // The cross product of the edges from q[2] to q[3] and q[1]. It is zero when those three
    // corners lie on one line, not only when two coincide. The check precedes any write to m.
    const double d = (q[1][0] - q[2][0]) * (q[3][1] - q[2][1]) - (q[3][0] - q[2][0]) * (q[1][1] - q[2][1]);
    if (d == 0.0)
        throw qel_base::Exception("MSquareQuad", __FILE__, __LINE__,
                                  "Equal uv-vectors detected, division by zero!");

    m[0][2] = ((q[3][1] - q[2][1]) * su - (q[3][0] - q[2][0]) * sv) / d;
    m[1][2] = ((q[1][0] - q[2][0]) * sv - (q[1][1] - q[2][1]) * su) / d;
    m[2][2] = 1.0;
    // Solved from the corner conditions: (1, 0) must give (m[0][0] + m[2][0]) / (m[0][2] + 1) =
    // q[1][0], with m[2][0] = q[0][0]. A square of side 2 at the origin gives m[0][0] = 2.
    m[0][0] = q[1][0] * m[0][2] + q[1][0] - q[0][0];
    m[1][0] = q[3][0] * m[1][2] + q[3][0] - q[0][0];
    m[2][0] = q[0][0];
    m[0][1] = q[1][1] * m[0][2] + q[1][1] - q[0][1];
    m[1][1] = q[3][1] * m[1][2] + q[3][1] - q[0][1];
    m[2][1] = q[0][1];
}

} // namespace qel
