// The julia fractal: a three-dimensional slice through a four-dimensional
// Julia set of the quaternion or the hypercomplex algebra. Rays are marched
// inside a bounding sphere with steps from a distance estimate, and a change
// between inside and outside is refined by bisection. The orbit of the last
// point examined is recorded in the thread's iteration stack, from which the
// normal is computed.
#ifndef QEL_BACKEND_SHAPE_FRACTAL_H
#define QEL_BACKEND_SHAPE_FRACTAL_H

#include "backend/math/hypercomplex.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Fractal : public ObjectBase, public Fractal_Data
{
public:
    enum Algebra
    {
        QUATERNION_TYPE = 0,
        HYPERCOMPLEX_TYPE = 1
    };
    // 0 to 14 index Complex_Function_List.
    enum Function
    {
        PWR_STYPE = 14,
        SQR_STYPE = 15,
        CUBE_STYPE = 16,
        RECIPROCAL_STYPE = 17
    };

    Fractal();
    ~Fractal() override;

    Fractal& operator=(const Fractal&) = delete;

    // Chooses the routines for the algebra and function, computes the bounds
    // and returns max_iteration.
    int SetUp_Fractal();

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normal stored with the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    // Swaps inside and outside; the swap lasts through later transforms.
    void Invert() override;
    void Compute_BBox() override;

    // Frees the four arrays of stack and, for n > 0, allocates each anew with
    // n + 1 doubles; n <= 0 leaves them null.
    static void Allocate_Iteration_Stack(double** stack, int n);
    // Frees the four arrays and nulls them.
    static void Free_Iteration_Stack(double** stack);

protected:
    Fractal(const Fractal&) = default;
};

} // namespace qel

#endif
