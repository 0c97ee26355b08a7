// Test and benchmark aid for whole renders: builds a scene in memory, runs
// the real bounding task over it, renders it through a real view and its
// trace tasks, and gives back the image and the statistics that the view's
// messages carried. Free of GoogleTest, so that benchmarks use it too.
//
//   qel_test::SceneRender r;
//   r.AddSphere({0, 0, 5}, 1, qel::RGBFTColour(1, 0, 0, 0, 0));
//   qel_test::RenderResult image = r.Render(32, 24);
//   image.At(16, 12)   // red: flat finish, ambient light 1
//
// Errors of the aid itself (a bounding task that fails or hangs, a render
// that sends no result) are thrown as std::runtime_error.
#ifndef QEL_TESTS_TESTSUPPORT_SCENERENDER_H
#define QEL_TESTS_TESTSUPPORT_SCENERENDER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/bounding/boundingtask.h"
#include "backend/colour/colour.h"
#include "backend/control/renderbackend.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/vector.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/view.h"
#include "backend/shape/box.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel_test
{

// The finish of a plain test surface. The default is flat: its colour is
// the pigment times the scene's ambient light, whatever the lights do.
struct SurfaceFinish
{
    float ambient = 1.0f;
    float diffuse = 0.0f;
    float brilliance = 1.0f;
    float emission = 0.0f;
};

// How a render is run: the view's options that the tests vary. Anything
// else goes through extra, which may set any key of the options object.
struct RenderSettings
{
    int threads = 1;
    // 0 leaves the view's default.
    int blockSize = 8;
    // Mosaic preview sizes; 0 leaves them out.
    int previewStart = 0;
    int previewEnd = 0;
    // Blocks already done (a continued render) and the first block.
    std::vector<int> skippedBlocks;
    int firstBlock = -1;
    std::function<void(QELMS_Object&)> extra;
};

// One block of final pixels as a message delivered it.
struct DeliveredBlock
{
    int left = 0, top = 0, right = 0, bottom = 0;
    // Five floats a pixel, row by row.
    std::vector<float> pixels;
};

struct RenderResult
{
    unsigned int width = 0;
    unsigned int height = 0;
    // True when the view reported "Done", false for "Fail".
    bool done = false;
    // The final image, five floats (red, green, blue, filter, transmit) a
    // pixel, row-major from the top; pixels no final message delivered stay
    // 0 with delivered 0.
    std::vector<float> pixels;
    // How often a final message delivered each pixel.
    std::vector<int> delivered;
    // The final pixel blocks by serial number.
    std::map<int, DeliveredBlock> blocks;
    // Preview samples (messages without a serial), in arrival order: x, y
    // and five floats each.
    std::vector<float> previewSamples;

    // From the view's statistics message; -1 when it had none.
    std::int64_t rays = -1;
    std::int64_t raysSaved = -1;
    std::int64_t pixelCount = -1;
    std::int64_t samples = -1;
    std::int64_t mediaSamples = -1;
    std::int64_t mediaIntervals = -1;
    std::int64_t photonsShot = -1;
    std::int64_t photonsStored = -1;
    std::int64_t mediaPhotonsStored = -1;
    int traceLevel = -1;

    qel::RGBFTColour At(unsigned int x, unsigned int y) const
    {
        const float* p = &pixels[(std::size_t(y) * width + x) * 5];
        return qel::RGBFTColour(p[0], p[1], p[2], p[3], p[4]);
    }
    bool EachPixelOnce() const
    {
        for (int d : delivered)
            if (d != 1)
                return false;
        return true;
    }
};

class SceneRender
{
public:
    // An empty scene: black background, ambient light 1, the default
    // camera, bounding method 1 (the bounding-box tree).
    SceneRender() : scene(std::make_shared<qel::SceneData>())
    {
        if (QELMS_OpenContext(&context) != 0 || QELMS_GetContextAddress(context, &address) != 0)
            throw std::runtime_error("SceneRender: no message context");
        QELMS_InstallReceiver(context, &Collect, qel_base::Protocol::kClassViewOutput, kQELMSType_WildCard,
                              this);
        QELMS_InstallReceiver(context, &Collect, qel_base::Protocol::kClassViewImage, kQELMSType_WildCard,
                              this);
        QELMS_InstallReceiver(context, &Collect, qel_base::Protocol::kClassSceneOutput, kQELMSType_WildCard,
                              this);
        savedContext = qel::RenderBackend::context;
        qel::RenderBackend::context = context;

        scene->sceneId = 1;
        scene->backendAddress = address;
        scene->frontendAddress = address;
        scene->backgroundColour = qel::RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        scene->ambientLight = qel::RGBColour(1.0f, 1.0f, 1.0f);
        scene->boundingMethod = 1;
    }

    ~SceneRender()
    {
        Drain();
        qel::RenderBackend::context = savedContext;
        QELMS_CloseContext(context);
    }

    SceneRender(const SceneRender&) = delete;
    SceneRender& operator=(const SceneRender&) = delete;

    qel::SceneData& Scene() { return *scene; }
    const std::shared_ptr<qel::SceneData>& ScenePtr() const { return scene; }
    // The camera the view starts from.
    qel::Camera& Camera() { return scene->parsedCamera; }

    void SetBackground(const qel::RGBFTColour& c) { scene->backgroundColour = c; }
    void SetAmbientLight(const qel::RGBColour& c) { scene->ambientLight = c; }
    // 0 none, 1 bounding-box tree, 2 BSP tree. Takes effect at the next
    // bounding, which the next render does.
    void SetBoundingMethod(int method)
    {
        scene->boundingMethod = method;
        bounded = false;
    }

    // A plain texture of the colour and finish, completed as the parser
    // completes it. The caller owns it until an object takes it.
    static qel::Texture_Struct* PlainTexture(const qel::RGBFTColour& colour, const SurfaceFinish& finish = {})
    {
        qel::Texture_Struct* t = qel::Create_Texture();
        t->pigment = qel::Create_Pigment();
        t->pigment->pattern.type = qel::PlainPattern;
        t->pigment->colour = colour;
        t->finish = qel::Create_Finish();
        for (int i = 0; i < 3; ++i)
        {
            t->finish->ambient[i] = finish.ambient;
            t->finish->emission[i] = finish.emission;
        }
        t->finish->diffuse = finish.diffuse;
        t->finish->raw_diffuse = finish.diffuse;
        t->finish->brilliance = finish.brilliance;
        qel::Post_Textures(t);
        return t;
    }

    // Adds a shape that is already placed: gives it the plain texture,
    // computes its box, marks it unbounded as the parser does when the box
    // is huge, and hands it to the scene, which owns it from here on.
    template <class Shape>
    Shape* Add(Shape* object, const qel::RGBFTColour& colour, const SurfaceFinish& finish = {})
    {
        scene->objects.push_back(object);
        object->texture = PlainTexture(colour, finish);
        object->Compute_BBox();
        MarkUnbounded(object);
        bounded = false;
        return object;
    }

    qel::Sphere* AddSphere(const qel::Vector3d& centre, double radius, const qel::RGBFTColour& colour,
                           const SurfaceFinish& finish = {})
    {
        auto* s = new qel::Sphere();
        s->center = centre;
        s->radius = radius;
        return Add(s, colour, finish);
    }

    // The plane normal . P = offset (normal of length 1).
    qel::Plane* AddPlane(const qel::Vector3d& normal, double offset, const qel::RGBFTColour& colour,
                         const SurfaceFinish& finish = {})
    {
        auto* p = new qel::Plane();
        p->normal = normal;
        p->distance = -offset;
        return Add(p, colour, finish);
    }

    qel::Box* AddBox(const qel::Vector3d& corner1, const qel::Vector3d& corner2,
                     const qel::RGBFTColour& colour, const SurfaceFinish& finish = {})
    {
        auto* b = new qel::Box();
        b->corner1 = corner1;
        b->corner2 = corner2;
        return Add(b, colour, finish);
    }

    qel::LightSource* AddPointLight(const qel::Vector3d& position, const qel::RGBColour& colour)
    {
        auto* light = new qel::LightSource();
        scene->objects.push_back(light);
        light->center = position;
        light->colour = colour;
        light->light_type = qel::PointSource;
        light->index = scene->lightSources.size();
        scene->lightSources.push_back(light);
        MarkUnbounded(light);
        bounded = false;
        return light;
    }

    // Runs the real bounding task over the scene (threshold 0: the scene's
    // method whatever the object count). Render does it when the scene
    // changed since the last bounding.
    void Bound()
    {
        std::unique_ptr<qel::BoundingTask> task = std::make_unique<qel::BoundingTask>(scene, 0u);
        std::unique_ptr<qel::Task::TaskData> data(task->GetDataPtr());
        std::promise<void> ended;
        std::future<void> done = ended.get_future();
        task->Start([&ended] { ended.set_value(); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("SceneRender: the bounding task did not end");
        const int failure = task->FailureCode(0);
        task.reset();
        if (failure != 0)
            throw std::runtime_error("SceneRender: the bounding task failed with code " +
                                     std::to_string(failure));
        bounded = true;
    }

    // Renders the scene into a width x height image through a new view and
    // waits for its result.
    RenderResult Render(unsigned int width, unsigned int height, const RenderSettings& settings = {})
    {
        using namespace qel_base;
        if (!bounded)
            Bound();
        Drain();
        messages.clear();

        QELMS_Object options(FourCC("ROpt"));
        options.SetInt(FourCC("MRTh"), settings.threads);
        if (settings.blockSize > 0)
            options.SetInt(FourCC("RBSi"), settings.blockSize);
        if (settings.previewStart > 0)
            options.SetInt(FourCC("PStS"), settings.previewStart);
        if (settings.previewEnd > 0)
            options.SetInt(FourCC("PEnS"), settings.previewEnd);
        if (!settings.skippedBlocks.empty())
            options.SetIntVector(FourCC("PSLi"), std::vector<QELMSInt>(settings.skippedBlocks.begin(),
                                                                       settings.skippedBlocks.end()));
        if (settings.firstBlock >= 0)
            options.SetInt(FourCC("PiId"), settings.firstBlock);
        if (settings.extra)
            settings.extra(options);

        RenderResult result;
        result.width = width;
        result.height = height;
        result.pixels.assign(std::size_t(width) * height * 5, 0.0f);
        result.delivered.assign(std::size_t(width) * height, 0);
        {
            qel::View view(scene, width, height, kViewId);
            view.StartRender(options);
            // The result is the view's last message: every pixel and the
            // statistics come before it.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!Ended())
            {
                if (std::chrono::steady_clock::now() >= giveUp)
                    throw std::runtime_error("SceneRender: the render sent no result");
                QELMS_ProcessMessages(context, true, true);
            }
        }
        Drain();
        for (QELMS_Message& m : messages)
            Take(m, result);
        return result;
    }

    // Every message of the last render (or bounding), in arrival order.
    std::vector<QELMS_Message> messages;

private:
    static constexpr int kViewId = 1;

    std::shared_ptr<qel::SceneData> scene;
    bool bounded = false;
    QELMSContext context = nullptr;
    QELMSAddress address = QELMSInvalidAddress;
    QELMSContext savedContext = nullptr;

    static int Collect(QELMSObject* msg, QELMSObject*, int, void* self)
    {
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Copy(msg, &copy) == 0)
            static_cast<SceneRender*>(self)->messages.emplace_back(copy);
        return 0;
    }

    void Drain()
    {
        while (QELMS_ProcessMessages(context, false, false) == 1)
        {
        }
    }

    bool Ended()
    {
        for (QELMS_Message& m : messages)
            if (m.GetClass() == qel_base::Protocol::kClassViewOutput &&
                (m.GetIdentifier() == qel_base::Protocol::kIdentDone ||
                 m.GetIdentifier() == qel_base::Protocol::kIdentFailed))
                return true;
        return false;
    }

    static void MarkUnbounded(qel::ObjectBase* object)
    {
        const qel::Bounding_Box_Struct& b = object->bbox;
        if (double(b.lengths[0]) * b.lengths[1] * b.lengths[2] > 2e10)
            object->Flags |= qel::FLAG_UNBOUNDED;
    }

    static void Put(RenderResult& r, long long x, long long y, const float* colour)
    {
        if (x < 0 || y < 0 || x >= (long long)r.width || y >= (long long)r.height)
            return;
        const std::size_t i = std::size_t(y) * r.width + std::size_t(x);
        for (int c = 0; c < 5; ++c)
            r.pixels[i * 5 + std::size_t(c)] = colour[c];
        ++r.delivered[i];
    }

    static void Take(QELMS_Message& m, RenderResult& r)
    {
        using qel_base::FourCC;
        namespace P = qel_base::Protocol;
        const QELMSType id = m.GetIdentifier();
        if (id == P::kIdentDone)
            r.done = true;
        else if (id == P::kIdentRenderStatistics)
        {
            const auto value = [&m](QELMSType key) -> std::int64_t
            { return m.Exist(key) ? m.GetLong(key) : -1; };
            r.rays = value(FourCC("Rays"));
            r.raysSaved = value(FourCC("RSav"));
            r.pixelCount = value(FourCC("Pixe"));
            r.samples = value(FourCC("PixS"));
            r.mediaSamples = value(FourCC("MeSa"));
            r.mediaIntervals = value(FourCC("MeIn"));
            r.photonsShot = value(FourCC("PSho"));
            r.photonsStored = value(FourCC("PSto"));
            r.mediaPhotonsStored = value(FourCC("MPSt"));
            r.traceLevel = m.Exist(FourCC("TLev")) ? m.GetInt(FourCC("TLev")) : -1;
        }
        else if (id == P::kIdentPixelBlockSet && m.Exist(P::kAttrPixelId))
        {
            DeliveredBlock b;
            b.left = m.GetInt(P::kAttrLeft);
            b.top = m.GetInt(P::kAttrTop);
            b.right = m.GetInt(P::kAttrRight);
            b.bottom = m.GetInt(P::kAttrBottom);
            b.pixels = m.GetFloatVector(P::kAttrPixelBlock);
            std::size_t i = 0;
            for (int y = b.top; y <= b.bottom; ++y)
                for (int x = b.left; x <= b.right && i + 5 <= b.pixels.size(); ++x, i += 5)
                    Put(r, x, y, &b.pixels[i]);
            r.blocks[m.GetInt(P::kAttrPixelId)] = std::move(b);
        }
        else if (id == P::kIdentPixelSet)
        {
            const std::vector<QELMSInt> pos = m.GetIntVector(P::kAttrPixelPositions);
            const std::vector<QELMSFloat> cols = m.GetFloatVector(P::kAttrPixelColors);
            const bool final = m.Exist(P::kAttrPixelId);
            for (std::size_t i = 0; i + 1 < pos.size() && (i / 2 + 1) * 5 <= cols.size(); i += 2)
            {
                const float* c = &cols[i / 2 * 5];
                if (final)
                    Put(r, pos[i], pos[i + 1], c);
                else
                {
                    r.previewSamples.push_back(float(pos[i]));
                    r.previewSamples.push_back(float(pos[i + 1]));
                    r.previewSamples.insert(r.previewSamples.end(), c, c + 5);
                }
            }
        }
    }
};

} // namespace qel_test

#endif
