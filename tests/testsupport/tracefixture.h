// The frame of the tests that drive a tracer directly over an in-memory
// scene: functors that stand in for the render task's cooperation and for
// the media, an owner for scene objects, and a fixture holding a fresh scene,
// a thread's data over it and the functors a tracer is built with.
//
//   class MyTest : public qel_test::TraceFixture<>
//   {
//       void SetUp() override
//       {
//           InitializeShading();
//           NewScene();
//           scene->ambientLight = qel::RGBColour(1.0f);
//           StartThread();
//       }
//   };
#ifndef QEL_TESTS_TESTSUPPORT_TRACEFIXTURE_H
#define QEL_TESTS_TESTSUPPORT_TRACEFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"

namespace qel_test
{

// Every quality bit except pigment-only and quick colours.
constexpr unsigned int kFullQuality = 0x3fc;

// A layer of a plain pigment in the colour, with a finish of the ambient
// and diffuse given; the default is flat (ambient 1, diffuse 0), so that it
// shows its pigment times the scene's ambient light whatever the lights do.
inline qel::Texture_Struct* PlainTexture(const qel::RGBFTColour& colour, float ambient = 1.0f,
                                         float diffuse = 0.0f)
{
    qel::Texture_Struct* t = qel::Create_Texture();
    t->pigment = qel::Create_Pigment();
    t->pigment->pattern.type = qel::PlainPattern;
    t->pigment->colour = colour;
    t->finish = qel::Create_Finish();
    for (float& a : t->finish->ambient)
        a = ambient;
    t->finish->diffuse = diffuse;
    t->finish->raw_diffuse = diffuse;
    return t;
}

// Lets the tracer go on without handing control to anything.
class NoCooperate : public qel::Trace::CooperateFunctor
{
public:
    void operator()() override {}
};

// Media that leave every colour and transmittance as they came.
class NoMedia : public qel::Trace::MediaFunctor
{
public:
    void ComputeMedia(std::vector<qel::Media>&, const qel::Ray&, qel::Intersection&, qel::RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
    void ComputeMedia(const qel::RayInteriorVector&, const qel::Ray&, qel::Intersection&, qel::RGBColour&,
                      float&, qel::Trace::TraceTicket&) override
    {
    }
    void ComputeMedia(qel::MediaVector&, const qel::Ray&, qel::Intersection&, qel::RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
};

// Frees a scene object as the scene does, for an object a test owns alone.
struct DestroyObject
{
    void operator()(qel::ObjectBase* o) const { qel::Destroy_Object(o); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, DestroyObject>;

// A fresh scene and the functors a tracer takes; Media is the tracer's media
// functor. The thread's data is made by StartThread, once the scene holds
// what the test sets in it. A tracer kept by a derived fixture goes before
// these members do.
template <class Media = NoMedia> class TraceFixture : public ::testing::Test
{
protected:
    // The noise tables and pattern generators that textures evaluate with.
    static void InitializeShading()
    {
        qel::Initialize_Noise();
        qel::InitializePatternGenerators();
    }

    // A fresh scene in place of the one there is, its thread's data gone;
    // for a SetUp that a test may run again to begin a case afresh.
    qel::SceneData& NewScene()
    {
        thread.reset();
        scene = std::make_shared<qel::SceneData>();
        return *scene;
    }

    // Makes the thread's data over the scene as it now stands, in place of
    // any earlier one.
    qel::SceneThreadData& StartThread()
    {
        thread = std::make_unique<qel::SceneThreadData>(scene);
        return *thread;
    }

    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::unique_ptr<qel::SceneThreadData> thread;
    NoCooperate cooperate;
    Media media;
    qel::Trace::RadiosityFunctor radiosity;
};

} // namespace qel_test

#endif
