// The isosurface: the points where a user function f(x, y, z) equals a
// threshold, cut to a box or sphere container. Roots along a ray are found by
// bisection that rules out whole intervals with a Lipschitz bound
// (max_gradient); a closed isosurface also shows the container's wall where
// f is below the threshold. Render threads record the steepest gradient they
// meet (and, with evaluate, raise the bound), so that the object can say
// after the render whether the bound was too low or needlessly high.
#ifndef QEL_BACKEND_SHAPE_ISOSURFACE_H
#define QEL_BACKEND_SHAPE_ISOSURFACE_H

#include <atomic>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class FunctionVM;
class IsoSurface;
struct FPUContext;
struct FunctionID;

// Raises target to value unless it already holds as much; safe against the
// other render threads doing the same.
inline void AtomicMax(std::atomic<double>& target, double value)
{
    double current = target.load(std::memory_order_relaxed);
    while (value > current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed))
    {
    }
}

inline void AtomicAdd(std::atomic<double>& target, double value)
{
    double current = target.load(std::memory_order_relaxed);
    while (!target.compare_exchange_weak(current, current + value, std::memory_order_relaxed))
    {
    }
}

// Gradient statistics shared by an isosurface and all its copies. The eval
// fields and found_gradient are raised by every render thread at once.
struct ISO_Max_Gradient
{
    std::atomic<int> refcount{1};
    std::atomic<double> max_gradient{0.0};
    std::atomic<double> found_gradient{0.0};
    std::atomic<double> eval_max_found{0.0};
    std::atomic<double> eval_root_count{0.0};
    std::atomic<double> eval_gradient_sum{0.0};
    std::atomic<double> eval_max_variation{0.0};
    // Set by the first sharing object to report after a render, so that a
    // declared isosurface used several times warns once.
    std::atomic<bool> reported{false};
};

// One sample of the root search: a ray depth and (f - threshold) * sign.
struct ISO_Pair
{
    double depth;
    double value;
};

// The root search state of one thread. Between searches it caches a segment
// of one object in which no root lies.
struct ISO_ThreadData
{
    const IsoSurface* cached_object;
    FPUContext* context;
    // During a search: the object-space ray origin and (unnormalised)
    // direction. While the cache is valid: the cached segment's end points.
    Vector3d segment_origin;
    Vector3d segment_direction;
    double direction_length;
    double root_depth;
    double least_value;
    bool cache_valid;
    int sign;
};

class IsoSurface : public ObjectBase
{
public:
    enum ContainerKind
    {
        kContainerBox = 0,
        kContainerSphere = 1
    };

    // Deepest bisection of one search: far more than log2(length / accuracy)
    // of any sane scene, and a stack bound for an insane one.
    static constexpr int kMaxRootDepth = 64;

    IsoSurface();
    ~IsoSurface() override;

    IsoSurface& operator=(const IsoSurface&) = delete;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;
    void DispatchShutdownMessages(MessageFactory& factory) override;

    // The nearest root of f - threshold between depth1 and depth2 of the
    // object-space ray P + t D: true with its depth in depth1. bound is the
    // search's Lipschitz bound, raised in place with evaluate.
    bool Function_Find_Root(SceneThreadData* thread, const Vector3d& P, const Vector3d& D, double* depth1,
                            double depth2, double& bound, bool shadowRay);
    // Bisection between two samples; dt is the bound times the interval's
    // object-space length, t21 the interval's depth length and inverseDistance
    // the inverse of that object-space length. true with the root in the
    // thread's root_depth. level counts the bisections made so far.
    bool Function_Find_Root_R(SceneThreadData* thread, const ISO_Pair& sample1, const ISO_Pair& sample2,
                              double dt, double t21, double inverseDistance, double& bound, int level = 0);

    // f at an object-space point, evaluated on the context.
    double Evaluate(FPUContext* context, const Vector3d& point) const;

    // The scene's function table; not owned.
    FunctionVM* function_vm;
    // Owned handle on f.
    FunctionID* function_id;
    // Read and (with evaluate) raised by every render thread.
    std::atomic<double> max_gradient;
    std::atomic<double> found_gradient;
    double threshold;
    double accuracy;
    // Floor, growth factor and attenuation of the adaptive bound.
    double eval_params[3];
    int max_trace;
    bool closed;
    bool evaluate;
    bool is_copy;
    int container_kind;
    // Box: lower corner then upper corner. Sphere: centre, then radius.
    double container[6];
    ISO_Max_Gradient* gradient_info;

protected:
    // Copies the settings; the caller fixes the owned parts.
    IsoSurface(const IsoSurface& source);
};

} // namespace qel

#endif
