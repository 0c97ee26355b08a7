// Layered textures: the pigment of every layer of a four-layer texture list
// evaluated at a point with Compute_Pigment, the way the tracer walks the
// layers of a hit, in layered evaluations per second. The list is built,
// post-processed and transformed before the timed loop; the loop allocates
// nothing and takes no lock.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"

namespace
{

using qel_bench::kPoints;

// A plain layer whose pigment is of the given kind, with its default colour
// map, or plain with the given colour.
qel::Texture_Struct* Layer(unsigned short kind, const qel::RGBFTColour& colour)
{
    qel::Texture_Struct* layer = qel::Create_Texture();
    layer->pigment = qel::Create_Pigment();
    layer->pigment->pattern.type = kind;
    layer->pigment->colour = colour;
    layer->pigment->pattern.vals.gradient[1] = 1.0;
    if (kind == qel::WoodPattern)
        layer->pigment->pattern.wave_type = qel::TriangleWave;
    layer->finish = qel::Create_Finish();
    return layer;
}

struct TextureFixture
{
    TextureFixture()
    {
        qel_bench::PointFixture& shared = qel_bench::Points();
        thread = shared.thread.get();
        points = &shared.points;

        // Top to bottom: a bozo, a gradient, a wood and an opaque plain layer.
        const unsigned short kinds[] = {qel::BozoPattern, qel::GradientPattern, qel::WoodPattern};
        qel::Texture_Struct* last = nullptr;
        for (unsigned short kind : kinds)
        {
            qel::Texture_Struct* layer = Layer(kind, qel::RGBFTColour());
            if (last == nullptr)
                textures = layer;
            else
                qel::Set_Next_Layer(last, layer);
            last = layer;
        }
        qel::Set_Next_Layer(last, Layer(qel::PlainPattern, qel::RGBFTColour(0.2f, 0.4f, 0.6f)));
        qel::Post_Textures(textures);
        qel::Transform_Struct scale;
        qel::Compute_Scaling_Transform(&scale, qel::Vector3d(0.5, 0.5, 0.5));
        qel::Transform_Textures(textures, &scale);
    }
    ~TextureFixture() { qel::Destroy_Textures(textures); }

    // The shared thread data and points.
    qel::SceneThreadData* thread = nullptr;
    const std::vector<qel::Vector3d>* points = nullptr;
    qel::Texture_Struct* textures = nullptr;
};

TextureFixture& Fixture()
{
    static TextureFixture fixture;
    return fixture;
}

void BM_LayeredTexturePigments(benchmark::State& state)
{
    TextureFixture& f = Fixture();
    std::size_t i = 0;
    for (auto _ : state)
    {
        const qel::Vector3d& p = (*f.points)[i++ & (kPoints - 1)];
        const double point[3] = {p[0], p[1], p[2]};
        float sum = 0.0f;
        for (const qel::Texture_Struct* layer = f.textures; layer != nullptr; layer = qel::Next_Layer(layer))
        {
            qel::RGBFTColour colour;
            qel::Compute_Pigment(colour, layer->pigment, point, nullptr, nullptr, f.thread);
            sum += colour.red() + colour.green() + colour.blue() + colour.transmit();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayeredTexturePigments);

} // namespace
