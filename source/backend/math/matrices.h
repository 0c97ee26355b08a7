// 4x4 matrices and transforms.
//
// Matrices are stored row by row, element [row][column]. Points and vectors are
// row vectors multiplied from the left, so the translation sits in the fourth
// row and a product A x B applies A first, then B. The fourth column of every
// transform built here is (0, 0, 0, 1) and is never read when applying one.
#ifndef QEL_BACKEND_MATH_MATRICES_H
#define QEL_BACKEND_MATH_MATRICES_H

#include "backend/math/vector.h"

namespace qel
{

// A placement: object space to world space and back. Invariant:
// inverse = matrix^-1, kept by every constructor and by composition.
struct Transform_Struct
{
    MATRIX matrix;
    MATRIX inverse;
};
typedef Transform_Struct TRANSFORM;

// Matrix helpers.
void MZero(MATRIX result);
void MIdentity(MATRIX result);
void MTimesA(MATRIX result, const MATRIX matrix2);                       // result = result x matrix2
void MTimesB(const MATRIX matrix1, MATRIX result);                       // result = matrix1 x result
void MTimesC(MATRIX result, const MATRIX matrix1, const MATRIX matrix2); // result = matrix1 x matrix2
void MTranspose(MATRIX matrix);
void MTranspose(MATRIX result, const MATRIX matrix1);
// result = matrix1^-1; raises "Singular matrix in MInvers." for a determinant
// of exactly 0 (or not a number) and then leaves result unchanged.
void MInvers(MATRIX result, const MATRIX matrix1);
// r = the transpose of m^-1 (r[i][j] = cofactor(i, j) / det); returns 1, or 0
// for |det| < 1e-10, leaving the undivided cofactors in r.
int MInvers3(const MATRIX3 m, MATRIX3 r);

// Constructors of the elementary transforms; each fills both matrices.
void Compute_Scaling_Transform(TRANSFORM* result, const Vector3d& vector);
void Compute_Translation_Transform(TRANSFORM* transform, const Vector3d& vector);
void Compute_Rotation_Transform(TRANSFORM* transform, const Vector3d& vector); // angles in degrees
void Compute_Axis_Rotation_Transform(TRANSFORM* transform, const Vector3d& axis, double angle); // radians
void Compute_Matrix_Transform(TRANSFORM* result, const MATRIX matrix);
// The frame of a shape modelled along z from 0 to 1 with radius 1. The up
// vector must be of unit length; a nearly vertical one is snapped to +-z in place.
void Compute_Coordinate_Transform(TRANSFORM* trans, const Vector3d& origin, Vector3d& up, double radius,
                                  double length);

// Appends additional_transform to original_transform (applied after it).
void Compose_Transforms(TRANSFORM* original_transform, const TRANSFORM* additional_transform);

TRANSFORM* Create_Transform();
TRANSFORM* Copy_Transform(const TRANSFORM* original);
void Destroy_Transform(TRANSFORM* trans);

// Zeroed value storage from the tracked allocator.
double* Create_Vector();
double* Create_UV_Vect();
double* Create_Vector_4D();
double* Create_Float();

// Application. The result may be the input vector itself: all three input
// components are read before any is written. Nothing is normalised. Defined
// inline: these run for every ray test of a transformed object.
inline void MTransPoint(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->matrix;
    result[0] = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
    result[1] = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
    result[2] = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
}

// World point into object space.
inline void MInvTransPoint(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->inverse;
    result[0] = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
    result[1] = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
    result[2] = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
}

inline void MTransDirection(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->matrix;
    result[0] = x * m[0][0] + y * m[1][0] + z * m[2][0];
    result[1] = x * m[0][1] + y * m[1][1] + z * m[2][1];
    result[2] = x * m[0][2] + y * m[1][2] + z * m[2][2];
}

inline void MInvTransDirection(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->inverse;
    result[0] = x * m[0][0] + y * m[1][0] + z * m[2][0];
    result[1] = x * m[0][1] + y * m[1][1] + z * m[2][1];
    result[2] = x * m[0][2] + y * m[1][2] + z * m[2][2];
}

// Normals go through the transposed inverse.
inline void MTransNormal(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->inverse;
    result[0] = x * m[0][0] + y * m[0][1] + z * m[0][2];
    result[1] = x * m[1][0] + y * m[1][1] + z * m[1][2];
    result[2] = x * m[2][0] + y * m[2][1] + z * m[2][2];
}

inline void MInvTransNormal(double* result, const double* vector, const TRANSFORM* transform)
{
    const double x = vector[0], y = vector[1], z = vector[2];
    const MATRIX& m = transform->matrix;
    result[0] = x * m[0][0] + y * m[0][1] + z * m[0][2];
    result[1] = x * m[1][0] + y * m[1][1] + z * m[1][2];
    result[2] = x * m[2][0] + y * m[2][1] + z * m[2][2];
}

// The same on vectors.
inline void MTransPoint(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MTransPoint(result.data(), vector.data(), transform);
}
inline void MInvTransPoint(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MInvTransPoint(result.data(), vector.data(), transform);
}
inline void MTransDirection(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MTransDirection(result.data(), vector.data(), transform);
}
inline void MInvTransDirection(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MInvTransDirection(result.data(), vector.data(), transform);
}
inline void MTransNormal(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MTransNormal(result.data(), vector.data(), transform);
}
inline void MInvTransNormal(Vector3d& result, const Vector3d& vector, const TRANSFORM* transform)
{
    MInvTransNormal(result.data(), vector.data(), transform);
}

// Surface-coordinate helpers on 3x3 matrices.
// r = ((u, v, 1) x m) with the first two components divided by the third.
void MTransUVPoint(const UV_VECT p, const MATRIX3 m, UV_VECT t);
// m becomes the projective matrix mapping the unit square's corners (0,0),
// (1,0), (1,1), (0,1) to q[0] .. q[3]; raises "Equal uv-vectors detected,
// division by zero!" when the corners make that impossible.
void MSquareQuad(const UV_VECT q[4], MATRIX3 m);

} // namespace qel

#endif
