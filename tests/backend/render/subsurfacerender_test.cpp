// Subsurface light transport through whole renders of tiny in-memory scenes
// (the real view and trace tasks): light passing through translucent slabs
// and spheres lit from behind, single scattering against its expected
// value, and finite pixels for coefficients at their limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/texture/texture.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::SceneRender;

constexpr unsigned int kSize = 3;

struct Translucency
{
    RGBColour colour = RGBColour(0.8f);
    RGBColour translucency = RGBColour(1.0f);
    float ior = 1.0f;
    // Without subsurface data the object's interior has none; without an
    // interior the object has none at all.
    bool subsurfaceData = true;
    bool interior = true;
    bool subsurface = true;
    float ambient = 0.0f;
};

// Gives the object a finish that scatters below its surface (diffuse 1, no
// ambient) and an interior with its albedo table.
void MakeTranslucent(qel::ObjectBase* object, const Translucency& t)
{
    qel::Finish_Struct* f = object->texture->finish;
    f->use_subsurface = t.subsurface;
    f->diffuse = f->raw_diffuse = 1.0f;
    for (int i = 0; i < 3; ++i)
    {
        f->ambient[i] = t.ambient;
        f->subsurface_translucency[i] = t.translucency[i];
    }
    if (t.interior)
    {
        object->interior = new qel::Interior();
        object->interior->ior = t.ior;
        if (t.subsurfaceData)
            object->interior->subsurface = std::make_shared<qel::SubsurfaceInterior>(t.ior);
    }
}

void Enable(SceneRender& r, int diffuseSamples, int singleSamples, double mmPerUnit = 10.0)
{
    qel::SceneData& s = r.Scene();
    s.useSubsurface = true;
    s.subsurfaceSamplesDiffuse = diffuseSamples;
    s.subsurfaceSamplesRotations = singleSamples;
    s.mmPerUnit = mmPerUnit;
    s.atmosphereIOR = 1.0;
}

bool Finite(const RenderResult& image)
{
    for (float v : image.pixels)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The centre pixel of a slab across the view from z = 5 to 5 + thickness,
// lit by a light behind it.
RGBColour SlabFromBehind(double thickness, const Translucency& t, RenderResult* image = nullptr)
{
    SceneRender r;
    Enable(r, 24, 24);
    qel::Box* slab = r.AddBox(Vector3d(-5, -5, 5), Vector3d(5, 5, 5 + thickness),
                              RGBFTColour(t.colour.red(), t.colour.green(), t.colour.blue(), 0.0f, 0.0f));
    MakeTranslucent(slab, t);
    r.AddPointLight(Vector3d(0, 0, 20), RGBColour(1.0f));
    RenderResult result = r.Render(kSize, kSize);
    EXPECT_TRUE(result.done);
    EXPECT_TRUE(result.EachPixelOnce());
    EXPECT_TRUE(Finite(result));
    if (image != nullptr)
        *image = result;
    return result.At(1, 1).rgb();
}

TEST(SubsurfaceRenderTest, SlabLitFromBehindPassesMoreLightWhenMoreTranslucentOrThinner)
{
    // An opaque face turned away from the light shows nothing.
    Translucency opaque;
    opaque.subsurface = false;
    EXPECT_EQ(SlabFromBehind(0.1, opaque), RGBColour(0.0f));

    // A slab several mean free paths thick (the dipole's own domain: 4 mm
    // here, translucencies up to 2 mm).
    double previous = 0.0;
    for (float translucency : {0.1f, 0.25f, 0.5f, 1.0f, 2.0f})
    {
        Translucency t;
        t.translucency = RGBColour(translucency);
        const double seen = SlabFromBehind(0.4, t).green();
        EXPECT_GT(seen, previous * 1.05) << "translucency " << translucency;
        previous = seen;
    }

    previous = 0.0;
    Translucency t;
    t.translucency = RGBColour(0.25f);
    for (double thickness : {0.8, 0.4, 0.2, 0.1, 0.05})
    {
        const double seen = SlabFromBehind(thickness, t).green();
        EXPECT_GT(seen, previous * 1.05) << "thickness " << thickness;
        previous = seen;
    }
}

TEST(SubsurfaceRenderTest, TranslucentSphereShinesWhereLightComesFromBehind)
{
    const auto centre = [](bool subsurface)
    {
        SceneRender r;
        Enable(r, 32, 16, 1.0);
        qel::Sphere* ball = r.AddSphere(Vector3d(0, 0, 5), 1.0, RGBFTColour(0.8f, 0.8f, 0.8f, 0.0f, 0.0f));
        Translucency t;
        t.subsurface = subsurface;
        MakeTranslucent(ball, t);
        r.AddPointLight(Vector3d(0, 0, 20), RGBColour(1.0f));
        RenderResult image = r.Render(kSize, kSize);
        EXPECT_TRUE(Finite(image));
        return image.At(1, 1).rgb();
    };
    // The opaque sphere's near side faces away from the light.
    EXPECT_EQ(centre(false), RGBColour(0.0f));
    const RGBColour translucent = centre(true);
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(translucent[i], 0.01f) << i;
}

TEST(SubsurfaceRenderTest, SingleScatteringBendsInsideTheObject)
{
    // A deep slab of index 1 lit from the camera's own position, with no
    // diffuse samples: straight on, each bend point at depth s below the
    // surface takes light that entered straight above it, so a sample is
    // alpha' / 8 exp(-2 sigma_t s) with s exponential of rate sigma_t,
    // whose mean is alpha' / 24. The slab's far side is out of reach; a
    // half-space has none at all (an infinite path, nothing to transmit).
    const RGBColour pigment(0.5f, 0.8f, 0.3f);
    const RGBFTColour colour(pigment.red(), pigment.green(), pigment.blue(), 0.0f, 0.0f);
    const auto albedo = qel::SubsurfaceInterior(1.0).GetReducedAlbedo(pigment);
    for (bool halfSpace : {false, true})
    {
        SceneRender r;
        Enable(r, 0, 2000);
        qel::ObjectBase* object =
            halfSpace ? static_cast<qel::ObjectBase*>(r.AddPlane(Vector3d(0, 0, -1), -5.0, colour))
                      : r.AddBox(Vector3d(-50, -50, 5), Vector3d(50, 50, 50), colour);
        Translucency t;
        t.colour = pigment;
        MakeTranslucent(object, t);
        r.AddPointLight(Vector3d(0, 0, 0), RGBColour(1.0f));
        const RenderResult image = r.Render(kSize, kSize);
        ASSERT_TRUE(Finite(image));

        const RGBColour seen = image.At(1, 1).rgb();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(seen[i], albedo[i] / 24.0, 0.1 * albedo[i] / 24.0)
                << i << " half-space " << halfSpace;
    }
}

TEST(SubsurfaceRenderTest, LightGroupMemberTakesNoGlobalLight)
{
    // The slab lit from behind, but kept to its light group's own lights
    // (none here): no light crosses it.
    SceneRender r;
    Enable(r, 24, 24);
    qel::Box* slab =
        r.AddBox(Vector3d(-5, -5, 5), Vector3d(5, 5, 5.1), RGBFTColour(0.8f, 0.8f, 0.8f, 0.0f, 0.0f));
    MakeTranslucent(slab, Translucency());
    slab->Flags |= qel::FLAG_LIGHT_GROUP_ONLY;
    r.AddPointLight(Vector3d(0, 0, 20), RGBColour(1.0f));
    const RenderResult image = r.Render(kSize, kSize);
    EXPECT_EQ(image.At(1, 1).rgb(), RGBColour(0.0f));
}

TEST(SubsurfaceRenderTest, CoefficientsAtTheirLimitsGiveFinitePixels)
{
    // A reflectance above 1 is clamped into the albedo table: colour 2
    // scatters as colour 1 does (albedo 1: no absorption at all).
    Translucency bright;
    bright.colour = RGBColour(2.0f);
    Translucency white;
    white.colour = RGBColour(1.0f);
    const RGBColour clamped = SlabFromBehind(0.1, bright);
    EXPECT_EQ(clamped, SlabFromBehind(0.1, white));
    EXPECT_GT(clamped.green(), 0.0f);

    // A channel of translucency 0 (infinite scattering) or of albedo 0
    // (everything absorbed) passes no light; the others still do.
    Translucency noRedScattering;
    noRedScattering.translucency = RGBColour(0.0f, 1.0f, 1.0f);
    Translucency noRedAlbedo;
    noRedAlbedo.colour = RGBColour(0.0f, 0.8f, 0.8f);
    for (const Translucency& t : {noRedScattering, noRedAlbedo})
    {
        RenderResult image;
        const RGBColour seen = SlabFromBehind(0.1, t, &image);
        EXPECT_EQ(seen.red(), 0.0f);
        EXPECT_GT(seen.green(), 0.0f);
        EXPECT_GT(seen.blue(), 0.0f);
    }

    Translucency none;
    none.translucency = RGBColour(0.0f);
    EXPECT_EQ(SlabFromBehind(0.1, none), RGBColour(0.0f));
}

TEST(SubsurfaceRenderTest, ObjectWithoutSubsurfaceDataShowsOnlyItsAmbient)
{
    Translucency noData;
    noData.subsurfaceData = false;
    noData.ambient = 0.5f;
    Translucency noInterior;
    noInterior.interior = false;
    noInterior.ambient = 0.5f;
    for (const Translucency& t : {noData, noInterior})
    {
        RenderResult image;
        const RGBColour seen = SlabFromBehind(0.1, t, &image);
        EXPECT_EQ(seen, RGBColour(0.4f));
    }
}

} // namespace
