// Ray-shape kernels: the nearest hit of a ray with a sphere, a box and a
// plane through the generic nearest-hit query, as the tracer asks it. Rays
// are built before the timed loop and mix hits and misses; transformed cases
// give the shape a general transform (rotation and non-uniform scaling). The
// "allocs" counter is the number of heap allocations per ray once the
// thread's intersection-stack pool is warm: it must stay 0.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/shape/spheresweep.h"

// The replaced operators below pair with malloc and free; inlined into the
// standard containers of this file they look mismatched to the compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{

std::atomic<long> gAllocations{0};

} // namespace

// Counts every allocation of the program, so that a benchmark can tell
// whether its loop allocates.
void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{

using qel::Vector3d;

constexpr int kRays = 1024;

// Rays from a shell of radius 6 around the origin towards points near the
// origin: a target within `spread` of the origin; a spread of about 1 hits a
// unit shape about half the time.
std::vector<qel::Ray> Rays(double spread)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<qel::Ray> rays;
    rays.reserve(kRays);
    while (static_cast<int>(rays.size()) < kRays)
    {
        const Vector3d from(unit(generator), unit(generator), unit(generator));
        if (from.lengthSqr() < 1e-3 || from.lengthSqr() > 1.0)
            continue;
        const Vector3d origin = from.normalized() * 6.0;
        const Vector3d target(spread * unit(generator), spread * unit(generator), spread * unit(generator));
        rays.emplace_back(origin, (target - origin).normalized(), qel::Ray::PrimaryRay);
    }
    return rays;
}

// A rotation and non-uniform scaling of about unit size.
qel::Transform_Struct GeneralTransform()
{
    qel::Transform_Struct scale, rotate;
    qel::Compute_Scaling_Transform(&scale, Vector3d(1.3, 0.7, 1.1));
    qel::Compute_Rotation_Transform(&rotate, Vector3d(20.0, 35.0, 10.0));
    qel::Compose_Transforms(&scale, &rotate);
    return scale;
}

void RunNearestHit(benchmark::State& state, qel::ObjectBase* shape, double spread)
{
    auto scene = std::make_shared<qel::SceneData>();
    qel::SceneThreadData thread(scene);
    const std::vector<qel::Ray> rays = Rays(spread);
    qel::Intersection hit;

    // Warm the pool, then count what the loop allocates.
    for (const qel::Ray& ray : rays)
        qel::Find_Intersection(&hit, shape, ray, &thread);

    long hits = 0;
    const long before = gAllocations.load();
    for (auto _ : state)
    {
        for (const qel::Ray& ray : rays)
        {
            const bool found = qel::Find_Intersection(&hit, shape, ray, &thread);
            hits += found ? 1 : 0;
            benchmark::DoNotOptimize(hit.depth);
        }
    }
    const long allocations = gAllocations.load() - before;
    const double rays_run = static_cast<double>(state.iterations()) * kRays;
    state.SetItemsProcessed(static_cast<std::int64_t>(rays_run));
    state.counters["hit_ratio"] = static_cast<double>(hits) / rays_run;
    state.counters["allocs"] = static_cast<double>(allocations) / rays_run;
    qel::Destroy_Object(shape);
}

qel::ObjectBase* NewSphere(bool transformed)
{
    auto* sphere = new qel::Sphere();
    sphere->Compute_BBox();
    if (transformed)
    {
        const qel::Transform_Struct t = GeneralTransform();
        qel::Transform_Object(sphere, &t);
    }
    return sphere;
}

qel::ObjectBase* NewBox(bool transformed)
{
    auto* box = new qel::Box();
    box->Compute_BBox();
    if (transformed)
    {
        const qel::Transform_Struct t = GeneralTransform();
        qel::Transform_Object(box, &t);
    }
    return box;
}

qel::ObjectBase* NewPlane(bool transformed)
{
    auto* plane = new qel::Plane();
    plane->Compute_BBox();
    if (transformed)
    {
        const qel::Transform_Struct t = GeneralTransform();
        qel::Transform_Object(plane, &t);
    }
    return plane;
}

// Hit ratios: spread 0.9 about half, spread 3 mostly misses for the finite
// shapes.
void BM_Sphere(benchmark::State& state)
{
    RunNearestHit(state, NewSphere(false), state.range(0) / 10.0);
}
void BM_SphereTransformed(benchmark::State& state)
{
    RunNearestHit(state, NewSphere(true), state.range(0) / 10.0);
}
void BM_Box(benchmark::State& state)
{
    RunNearestHit(state, NewBox(false), state.range(0) / 10.0);
}
void BM_BoxTransformed(benchmark::State& state)
{
    RunNearestHit(state, NewBox(true), state.range(0) / 10.0);
}
void BM_Plane(benchmark::State& state)
{
    RunNearestHit(state, NewPlane(false), state.range(0) / 10.0);
}
void BM_PlaneTransformed(benchmark::State& state)
{
    RunNearestHit(state, NewPlane(true), state.range(0) / 10.0);
}

BENCHMARK(BM_Sphere)->Arg(9)->Arg(30);
BENCHMARK(BM_SphereTransformed)->Arg(9)->Arg(30);
BENCHMARK(BM_Box)->Arg(9)->Arg(30);
BENCHMARK(BM_BoxTransformed)->Arg(9)->Arg(30);
BENCHMARK(BM_Plane)->Arg(9);
BENCHMARK(BM_PlaneTransformed)->Arg(9);

// A sphere sweep of 100 spheres of radius 0.08 to 0.12 along a wave from
// x = -1 to x = 1: linear (0), Catmull-Rom (1) or B-spline (2). The sweep
// has no bounding structure of its own, so every ray that passes its box
// tests all spheres and segments. Its candidate lists come from the thread
// data, grown in the warm-up for a sweep the thread was not made for; the
// "allocs" counter covers them.
qel::ObjectBase* NewSweep(int interpolation)
{
    constexpr int kSpheres = 100;
    auto* sweep = new qel::SphereSweep();
    sweep->interpolation = interpolation;
    sweep->modeling_sphere_count = kSpheres;
    sweep->modeling_spheres = new qel::Sphere_Sweep_Sphere_Struct[kSpheres];
    for (int i = 0; i < kSpheres; ++i)
    {
        const double x = -1.0 + 2.0 * i / (kSpheres - 1);
        sweep->modeling_spheres[i].center = Vector3d(x, 0.5 * std::sin(3.0 * x), 0.3 * std::cos(2.0 * x));
        sweep->modeling_spheres[i].radius = 0.1 + 0.02 * std::sin(7.0 * x);
    }
    sweep->Compute();
    sweep->Compute_BBox();
    return sweep;
}

void BM_SphereSweep(benchmark::State& state)
{
    RunNearestHit(state, NewSweep(static_cast<int>(state.range(0))), 0.9);
}

BENCHMARK(BM_SphereSweep)->Arg(0)->Arg(1)->Arg(2);

} // namespace
