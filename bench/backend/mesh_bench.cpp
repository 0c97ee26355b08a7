// Mesh kernels: a rippled grid of 708 x 707 quads (1,000,912 triangles) in
// the plane y = 0, built as the parsers build a mesh (its data, its box and
// its triangle tree), and the nearest hit of rays from above through its
// tree, for mixes of rays that hit and rays that pass beside the grid.
// Objects and rays are built before the timed loop; the loop allocates
// nothing once the thread's queues are warm.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/shape/mesh.h"
#include "benchrays.h"
#include "qelmem.h"

namespace
{

using qel::Mesh;
using qel::Vector3d;
using Owned = qel_bench::ObjectPtr<Mesh>;

constexpr int kColumns = 708;
constexpr int kRows = 707;

// The grid over -1..1 in x and z, its heights a small ripple, with its data
// and box; the tree is left to the caller.
Owned Grid()
{
    Owned mesh(new Mesh());
    auto* data = new qel::Mesh_Data();
    mesh->data = data;
    const int vx = kColumns + 1, vz = kRows + 1;
    data->vertex_count = std::int64_t(vx) * vz;
    data->vertices = static_cast<qel::Mesh_Vector*>(
        QEL_MALLOC(std::size_t(data->vertex_count) * sizeof(qel::Mesh_Vector), "bench"));
    for (int j = 0; j < vz; ++j)
        for (int i = 0; i < vx; ++i)
        {
            const double x = -1.0 + 2.0 * i / kColumns, z = -1.0 + 2.0 * j / kRows;
            float* v = data->vertices[std::int64_t(j) * vx + i];
            v[0] = float(x);
            v[1] = float(0.02 * std::sin(9.0 * x) * std::cos(7.0 * z));
            v[2] = float(z);
        }
    data->triangle_count = 2 * std::int64_t(kColumns) * kRows;
    data->triangles = static_cast<qel::Mesh_Triangle_Struct*>(
        QEL_MALLOC(std::size_t(data->triangle_count) * sizeof(qel::Mesh_Triangle_Struct), "bench"));
    data->normals = static_cast<qel::Mesh_Vector*>(
        QEL_MALLOC(std::size_t(data->triangle_count) * sizeof(qel::Mesh_Vector), "bench"));
    data->uv_count = 1;
    data->uvs = static_cast<qel::Mesh_UV*>(QEL_CALLOC(1, sizeof(qel::Mesh_UV), "bench"));
    std::int64_t t = 0;
    for (int j = 0; j < kRows; ++j)
        for (int i = 0; i < kColumns; ++i)
        {
            const std::int64_t a = std::int64_t(j) * vx + i, b = a + 1, c = a + vx, d = c + 1;
            const std::int64_t corners[2][3] = {{a, b, d}, {a, d, c}};
            for (const auto& k : corners)
            {
                qel::Mesh_Triangle_Struct* tri = &data->triangles[t];
                tri->flags = 0;
                Mesh::Init_Mesh_Triangle(tri);
                Vector3d p[3];
                for (int n = 0; n < 3; ++n)
                {
                    tri->vertex[n] = k[n];
                    tri->uv[n] = 0;
                    const float* v = data->vertices[k[n]];
                    p[n] = Vector3d(v[0], v[1], v[2]);
                }
                Vector3d normal;
                Mesh::Compute_Mesh_Triangle(tri, 0, p[0], p[1], p[2], normal);
                for (int n = 0; n < 3; ++n)
                    data->normals[t][n] = float(normal[n]);
                tri->face_normal = t;
                ++t;
            }
        }
    data->normal_count = t;
    mesh->Compute_BBox();
    return mesh;
}

// The tree's build over the million triangles.
void BM_MeshTreeBuild(benchmark::State& state)
{
    Owned mesh = Grid();
    for (auto _ : state)
    {
        qel::Destroy_BBox_Tree(mesh->data->tree);
        mesh->data->tree = nullptr;
        mesh->Build_Mesh_BBox_Tree();
        benchmark::DoNotOptimize(mesh->data->tree);
    }
    state.counters["triangles"] = double(mesh->data->triangle_count);
}
BENCHMARK(BM_MeshTreeBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// Nearest hits through the tree; the argument is the percentage of rays
// that hit. Rays per second are the items processed.
void BM_MeshRays(benchmark::State& state)
{
    static Owned mesh = []
    {
        Owned m = Grid();
        m->Build_Mesh_BBox_Tree();
        return m;
    }();
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 37; ++k)
    {
        const double a = 0.7 * k;
        hitTargets.emplace_back(0.9 * std::cos(a) * (k % 5) / 5.0, 0.0, 0.9 * std::sin(a) * (k % 7) / 7.0);
        missTargets.emplace_back(1.2 + 0.1 * (k % 3), 0.0, 1.2 + 0.05 * (k % 4));
    }
    const std::vector<qel::Ray> rays =
        qel_bench::Rays(int(state.range(0)), Vector3d(0.1, 3.0, -0.2), hitTargets, missTargets);
    qel_bench::RunRays(state, mesh.get(), rays);
}
BENCHMARK(BM_MeshRays)->Arg(100)->Arg(50)->Arg(0);

} // namespace
