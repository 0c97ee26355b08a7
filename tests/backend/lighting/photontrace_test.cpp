// Photon shooting and tracing through the real view: the photons a render
// stores, checked against the geometry of lenses and mirrors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/lighting/photons.h"
#include "backend/shape/csg.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::SceneRender;

const RGBFTColour kClear(1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
const RGBFTColour kWhite(1.0f, 1.0f, 1.0f, 0.0f, 0.0f);

struct StoredPhoton
{
    Vector3d position;
    RGBColour colour;
};

std::vector<StoredPhoton> Photons(const qel::PhotonMap& map)
{
    std::vector<StoredPhoton> out;
    for (std::size_t i = 0; i < map.numPhotons; ++i)
    {
        const qel::Photon& p = map.block(i >> qel::PhotonMap::kBlockShift)[i & qel::PhotonMap::kBlockMask];
        StoredPhoton s;
        s.position = Vector3d(p.position[0], p.position[1], p.position[2]);
        qel::photonRgbe2colour(s.colour, p.colour);
        out.push_back(s);
    }
    return out;
}

// The photons on the horizontal plane y = h.
std::vector<StoredPhoton> OnPlane(const std::vector<StoredPhoton>& all, double h)
{
    std::vector<StoredPhoton> out;
    for (const StoredPhoton& p : all)
        if (std::fabs(p.position.y() - h) < 1e-3)
            out.push_back(p);
    return out;
}

double AxisDistance(const StoredPhoton& p)
{
    return std::hypot(p.position.x(), p.position.z());
}

void EnablePhotons(SceneRender& r, double spacing)
{
    r.Scene().photonSettings = qel::ScenePhotonSettings::BlockDefaults();
    r.Scene().photonSettings.photonsEnabled = true;
    r.Scene().photonSettings.surfaceSeparation = spacing;
}

// A light far above the origin shining straight down, its rays parallel.
qel::LightSource* AddParallelLight(SceneRender& r, const Vector3d& from, const Vector3d& to)
{
    qel::LightSource* light = r.AddPointLight(from, RGBColour(1, 1, 1));
    light->parallel = true;
    light->points_at = to;
    light->direction = (to - from).normalized();
    return light;
}

// A glass ball of radius 1 and index n at the origin, a photon target that
// refracts photons.
qel::Sphere* AddGlassBall(SceneRender& r, float ior, unsigned int flags = qel::FLAG_PHOTON_REFRACTION_ON)
{
    qel::Sphere* ball = r.AddSphere({0, 0, 0}, 1, kClear);
    ball->interior = new qel::Interior();
    ball->interior->ior = ior;
    ball->interior->PostProcess();
    ball->Flags |= qel::FLAG_PHOTON_TARGET | flags;
    ball->photonDensity = 1.0f;
    return ball;
}

// The share of the plane's photons within 0.02 of the axis.
double CentreShare(const std::vector<StoredPhoton>& plane)
{
    if (plane.empty())
        return 0.0;
    std::size_t near = 0;
    for (const StoredPhoton& p : plane)
        if (AxisDistance(p) < 0.02)
            ++near;
    return double(near) / double(plane.size());
}

// A ball lens of index n and radius R focuses paraxial light n R / (2 (n - 1))
// behind its centre: 1.5 for n = 1.5. Of planes at several distances, the
// one where the most photons land right on the axis lies within 0.15 of
// it (spherical aberration pulls the outer rays' focus nearer).
TEST(PhotonTraceTest, BallLensFocusesPhotonsAtItsFocalDistance)
{
    const double focus = 1.5 * 1.0 / (2.0 * (1.5 - 1.0));
    const std::vector<double> heights = {1.1, 1.2, 1.3, 1.4, focus, 1.6, 1.8, 2.2, 3.0};
    std::vector<double> shares;
    for (double h : heights)
    {
        SceneRender r;
        EnablePhotons(r, 0.02);
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        AddGlassBall(r, 1.5f);
        r.AddPlane({0, 1, 0}, -h, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        const std::vector<StoredPhoton> plane = OnPlane(Photons(r.Scene().surfacePhotonMap), -h);
        ASSERT_GT(plane.size(), 100u) << h;
        shares.push_back(CentreShare(plane));
    }
    const std::size_t peak = std::size_t(std::max_element(shares.begin(), shares.end()) - shares.begin());
    EXPECT_NEAR(heights[peak], focus, 0.15);
    // Far behind the focus the photons spread out again.
    EXPECT_LT(shares.back(), shares[peak] / 10.0);
}

// An orthographic camera looking at target along direction, size units
// across: the middle pixel of an odd image sees the target, and pixel
// columns step by size / n along x.
qel::Camera LookAt(const Vector3d& target, const Vector3d& direction, double size)
{
    qel::Camera c;
    c.type = qel::ORTHOGRAPHIC_CAMERA;
    const Vector3d d = direction.normalized();
    c.location = target - d * 20.0;
    c.direction = d;
    c.right = Vector3d(size, 0.0, 0.0);
    c.up = cross(d, Vector3d(1, 0, 0)).normalized() * -size;
    if (c.up.y() < 0.0)
        c.up = -c.up;
    c.angle = 90.0;
    return c;
}

// The lit plane at the focus seen from the side, past the ball: the focus
// is brighter than the directly lit plane (white, diffuse 1, light 1
// straight down: 1), and without photons the ball's shadow holds no such
// spot.
TEST(PhotonTraceTest, CausticIsBrighterThanDirectLightAndNeedsPhotons)
{
    for (bool photons : {true, false})
    {
        SCOPED_TRACE(photons);
        SceneRender r;
        EnablePhotons(r, 0.02);
        r.Scene().photonSettings.photonsEnabled = photons;
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        AddGlassBall(r, 1.5f);
        qel_test::SurfaceFinish matte;
        matte.ambient = 0.0f;
        matte.diffuse = 1.0f;
        r.AddPlane({0, 1, 0}, -1.5, kWhite, matte);
        r.Camera() = LookAt({0, -1.5, 0}, {0, -2.5, 6}, 9.0);
        const RenderResult image = r.Render(9, 9);
        ASSERT_TRUE(image.done);
        // Four units off the axis the plane is lit directly.
        EXPECT_NEAR(image.At(8, 4).red(), 1.0f, 0.02f);
        if (photons)
            EXPECT_GT(image.At(4, 4).red(), 1.5f);
        else
        {
            EXPECT_EQ(r.Scene().surfacePhotonMap.numPhotons, 0u);
            EXPECT_LE(image.At(4, 4).red(), 1.02f);
        }
    }
}

// Light falling at 45 degrees on a horizontal mirror (the top of a box at
// y = 0 spanning x and z from -1 to 1) leaves at 45 degrees upwards and
// meets the clear ceiling y = 5 five units further along x. The ceiling
// lets the incoming photons pass through to the mirror; without
// pass_through it stops them (it is no target), and nothing is stored; a
// light with reflection off sends no photons to the mirror at all.
TEST(PhotonTraceTest, MirrorCausticLandsWhereTheReflectionPutsIt)
{
    struct Case
    {
        bool passThrough;
        bool lightReflectionOff;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}})
    {
        SCOPED_TRACE(testing::Message() << c.passThrough << c.lightReflectionOff);
        SceneRender r;
        EnablePhotons(r, 0.02);
        qel::LightSource* light = AddParallelLight(r, {-10, 10, 0}, {0, 0, 0});
        if (c.lightReflectionOff)
            light->Flags |= qel::FLAG_PHOTON_REFLECTION_OFF;
        qel::Box* mirror = r.AddBox({-1, -0.5, -1}, {1, 0, 1}, kWhite);
        mirror->texture->finish->reflection_max[0] = mirror->texture->finish->reflection_max[1] =
            mirror->texture->finish->reflection_max[2] = 1.0f;
        mirror->texture->finish->reflection_min[0] = mirror->texture->finish->reflection_min[1] =
            mirror->texture->finish->reflection_min[2] = 1.0f;
        mirror->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFLECTION_ON;
        mirror->photonDensity = 1.0f;
        qel::Plane* ceiling = r.AddPlane({0, 1, 0}, 5, kClear);
        if (c.passThrough)
            ceiling->Flags |= qel::FLAG_PHOTON_PASS_THROUGH;
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        const std::vector<StoredPhoton> all = Photons(r.Scene().surfacePhotonMap);
        if (!c.passThrough || c.lightReflectionOff)
        {
            EXPECT_TRUE(all.empty());
            continue;
        }
        const std::vector<StoredPhoton> onCeiling = OnPlane(all, 5.0);
        ASSERT_GT(onCeiling.size(), 100u);
        EXPECT_EQ(onCeiling.size(), all.size());
        for (const StoredPhoton& p : onCeiling)
        {
            ASSERT_NEAR(p.position.x(), 5.0, 1.0 + 1e-4);
            ASSERT_NEAR(p.position.z(), 0.0, 1.0 + 1e-4);
        }
    }
}

TEST(PhotonTraceTest, MetallicMirrorTintsTheReflectedPhotonsByItsPigment)
{
    // Light at 45 degrees on a mirror of pigment <1, 0.5, 0.25>: a reflected
    // photon's channels go as 1 + (pigment - 1) m, m the metallic amount
    // times 1 - (0.014567225 / 0.62^2 - 0.011612903) at that angle, so
    // green and blue over red are 0.513 and 0.270 (white when not metallic).
    const double f = 0.014567225 / (0.62 * 0.62) - 0.011612903;
    for (const float metallic : {0.0f, 1.0f})
    {
        SCOPED_TRACE(metallic);
        SceneRender r;
        EnablePhotons(r, 0.02);
        AddParallelLight(r, {-10, 10, 0}, {0, 0, 0});
        qel::Box* mirror = r.AddBox({-1, -0.5, -1}, {1, 0, 1}, RGBFTColour(1.0f, 0.5f, 0.25f, 0.0f, 0.0f));
        qel::Finish_Struct* finish = mirror->texture->finish;
        for (int i = 0; i < 3; ++i)
            finish->reflection_max[i] = finish->reflection_min[i] = 1.0f;
        finish->reflect_metallic = metallic;
        mirror->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFLECTION_ON;
        mirror->photonDensity = 1.0f;
        qel::Plane* ceiling = r.AddPlane({0, 1, 0}, 5, kClear);
        ceiling->Flags |= qel::FLAG_PHOTON_PASS_THROUGH;
        ASSERT_TRUE(r.Render(2, 2).done);

        const std::vector<StoredPhoton> onCeiling = OnPlane(Photons(r.Scene().surfacePhotonMap), 5.0);
        ASSERT_GT(onCeiling.size(), 100u);
        const double m = (1.0 - f) * metallic;
        for (const StoredPhoton& p : onCeiling)
        {
            ASSERT_GT(p.colour.red(), 0.0f);
            // The stored colour keeps 8 bits of the largest channel.
            ASSERT_NEAR(p.colour.green() / p.colour.red(), 1.0 - 0.5 * m, 0.01);
            ASSERT_NEAR(p.colour.blue() / p.colour.red(), 1.0 - 0.75 * m, 0.01);
        }
    }
}

// The glass ball over the plane at its focus, with the photon options of
// ball and light: what the ball and the plane store, and the counters.
struct OptionCase
{
    const char* name;
    unsigned int ballFlags;
    unsigned int lightFlags;
    // Photons on the plane as many as with refraction on at the ball, or
    // none; photons on the ball's inner side, or none.
    bool plane;
    bool ball;
};

TEST(PhotonTraceTest, PhotonOptionsOfObjectAndLightDecideWhatIsStored)
{
    const unsigned int on = qel::FLAG_PHOTON_REFRACTION_ON;
    const unsigned int off = qel::FLAG_PHOTON_REFRACTION_OFF;
    const OptionCase cases[] = {
        {"refraction on at the ball", on, 0, true, true},
        {"collect off at the ball", on | qel::FLAG_PHOTON_NO_COLLECT, 0, true, false},
        {"refraction on at the light only", 0, on, true, true},
        {"off at the light wins over on at the ball", on, off, false, false},
        {"off at the ball wins over on at the light", off, on, false, false},
    };
    std::size_t baseline = 0;
    for (const OptionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SceneRender r;
        EnablePhotons(r, 0.02);
        qel::LightSource* light = AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        light->Flags |= c.lightFlags;
        AddGlassBall(r, 1.5f, c.ballFlags);
        r.AddPlane({0, 1, 0}, -1.5, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        const std::vector<StoredPhoton> all = Photons(r.Scene().surfacePhotonMap);
        const std::size_t plane = OnPlane(all, -1.5).size();
        std::size_t ball = 0;
        for (const StoredPhoton& p : all)
            if (std::fabs(p.position.length() - 1.0) < 1e-3)
                ++ball;
        EXPECT_EQ(plane + ball, all.size());
        EXPECT_EQ(image.photonsStored, std::int64_t(all.size()));
        if (baseline == 0)
        {
            baseline = plane;
            // Parallel rings 0.02 apart over the ball's disc of radius 1,
            // stopped by autostop at the first ring past its edge: about
            // pi (1 / 0.02)^2 photons shot.
            const double expected = 3.14159265358979 * 51.0 * 51.0;
            EXPECT_NEAR(double(image.photonsShot), expected, 0.05 * expected);
            // Nearly every photon crosses the ball; those at its rim are
            // reflected inside it.
            EXPECT_GT(double(plane), 0.9 * double(image.photonsShot));
        }
        if (c.plane)
            EXPECT_EQ(plane, baseline);
        else
            EXPECT_EQ(plane, 0u);
        EXPECT_EQ(ball > 0, c.ball);
    }
}

// A target made of a glass ball of radius 0.3 at the origin and two of
// radius 0.2 at x = -2 and 2: its rings hit the middle ball, miss up to a
// radius of 1.8, then hit the outer balls. Autostop at half the largest
// ring ends the unit in the gap; without autostop the outer balls cast
// their caustics too.
TEST(PhotonTraceTest, AutostopEndsTheRingsAfterTheTargetIsMissed)
{
    for (double autostop : {0.5, 1.0})
    {
        SCOPED_TRACE(autostop);
        SceneRender r;
        EnablePhotons(r, 0.01);
        r.Scene().photonSettings.autoStopPercent = autostop;
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        auto* target = new qel::CSGUnion();
        for (double x : {0.0, -2.0, 2.0})
        {
            auto* ball = new qel::Sphere();
            ball->center = Vector3d(x, 0, 0);
            ball->radius = x == 0.0 ? 0.3 : 0.2;
            ball->texture = SceneRender::PlainTexture(kClear);
            ball->interior = new qel::Interior();
            ball->interior->ior = 1.5f;
            ball->interior->PostProcess();
            // The photon options reach the children, as the parser
            // hands them down.
            ball->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFRACTION_ON;
            ball->Compute_BBox();
            target->children.push_back(ball);
        }
        r.Add(target, kClear);
        target->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFRACTION_ON;
        target->photonDensity = 1.0f;
        r.AddPlane({0, 1, 0}, -0.5, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        // Just below the balls each one's light is still near its own axis.
        std::size_t middle = 0, outer = 0;
        for (const StoredPhoton& p : OnPlane(Photons(r.Scene().surfacePhotonMap), -0.5))
        {
            const double x = std::fabs(p.position.x());
            if (x < 0.5)
                ++middle;
            else if (std::fabs(x - 2.0) < 0.5)
                ++outer;
        }
        EXPECT_GT(middle, 100u);
        // A few photons glancing off the middle ball stray that far.
        if (autostop < 1.0)
            EXPECT_LT(outer, middle / 20);
        else
            EXPECT_GT(outer, middle / 2);
    }
}

// Four glass balls, one unit each: one thread and four share the units
// differently but store maps of about the same size and give images alike.
// A second render of the same scene replaces the photons of the first.
TEST(PhotonTraceTest, ThreadCountAndRepeatedRendersKeepTheMaps)
{
    const auto build = [](SceneRender& r)
    {
        EnablePhotons(r, 0.03);
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        for (double x : {-3.0, -1.0, 1.0, 3.0})
        {
            qel::Sphere* ball = AddGlassBall(r, 1.5f);
            ball->center = Vector3d(x, 0, 0);
            ball->radius = 0.9;
            ball->Compute_BBox();
        }
        qel_test::SurfaceFinish matte;
        matte.ambient = 0.0f;
        matte.diffuse = 1.0f;
        r.AddPlane({0, 1, 0}, -1.4, kWhite, matte);
        r.Camera() = LookAt({0, -1.4, 0}, {0, -2.5, 6}, 9.0);
    };
    SceneRender one, four;
    build(one);
    build(four);
    qel_test::RenderSettings settings;
    const RenderResult a = one.Render(9, 9, settings);
    const std::size_t first = one.Scene().surfacePhotonMap.numPhotons;
    const RenderResult again = one.Render(9, 9, settings);
    EXPECT_EQ(one.Scene().surfacePhotonMap.numPhotons, first);
    settings.threads = 4;
    const RenderResult b = four.Render(9, 9, settings);
    ASSERT_TRUE(a.done && again.done && b.done);
    const double n1 = double(first), n4 = double(four.Scene().surfacePhotonMap.numPhotons);
    ASSERT_GT(n1, 1000.0);
    EXPECT_NEAR(n4, n1, 0.03 * n1);
    for (unsigned j = 0; j < 9; ++j)
        for (unsigned i = 0; i < 9; ++i)
            EXPECT_NEAR(b.At(i, j).red(), a.At(i, j).red(), 0.1 + 0.1 * a.At(i, j).red()) << i << "," << j;
}

// A clear box of scattering medium (y from -4 to -1.1) under the glass
// ball: the refracted photons leave media photons on their way through
// it, all inside the box and crowding round the axis where the ball
// focuses them. No media steps, or a medium that ignores photons, store
// none; a spacing so wide that an interval takes no sample stores none
// and leaves the photons' colour as it was (not a number would store
// black).
TEST(PhotonTraceTest, MediaLitThroughGlassHoldMediaPhotons)
{
    struct Case
    {
        const char* name;
        int steps;
        double spacingFactor;
        bool ignore;
        bool stored;
    };
    const Case cases[] = {
        {"media photons", 50, 1.0, false, true},
        {"no media steps", 0, 1.0, false, false},
        {"medium ignores photons", 50, 1.0, true, false},
        {"no sample in any interval", 50, 1e9, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SceneRender r;
        EnablePhotons(r, 0.05);
        r.Scene().photonSettings.maxMediaSteps = c.steps;
        r.Scene().photonSettings.mediaSpacingFactor = c.spacingFactor;
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        AddGlassBall(r, 1.5f);
        qel::Box* box = r.AddBox({-3, -4, -3}, {3, -1.1, 3}, kClear);
        box->Flags |= qel::FLAG_PHOTON_REFRACTION_ON;
        box->interior = new qel::Interior();
        box->interior->hollow = 1;
        box->interior->ior = 1.0f;
        qel::Media m;
        m.scattering = RGBColour(0.05f, 0.05f, 0.05f);
        m.ignore_photons = c.ignore ? 1 : 0;
        box->interior->media.push_back(m);
        box->interior->PostProcess();
        r.AddPlane({0, 1, 0}, -4.5, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);

        const std::vector<StoredPhoton> media = Photons(r.Scene().mediaPhotonMap);
        EXPECT_EQ(image.mediaPhotonsStored, std::int64_t(media.size()));
        if (!c.stored)
            EXPECT_TRUE(media.empty());
        else
        {
            ASSERT_GT(media.size(), 100u);
            double nearAxis = 0.0;
            for (const StoredPhoton& p : media)
            {
                ASSERT_GT(p.position.y(), -4.0 - 1e-4);
                ASSERT_LT(p.position.y(), -1.1 + 1e-4);
                ASSERT_TRUE(std::isfinite(p.colour.red()) && p.colour.red() > 0.0f);
                if (AxisDistance(p) < 1.0)
                    nearAxis += 1.0;
            }
            // Directly below the focus the light spreads to no more than
            // about the ball's radius, over a box three times as wide.
            EXPECT_GT(nearAxis / double(media.size()), 0.5);
        }
        // The photons that cross the medium still reach the floor, lit.
        const std::vector<StoredPhoton> floor = OnPlane(Photons(r.Scene().surfacePhotonMap), -4.5);
        ASSERT_GT(floor.size(), 100u);
        for (const StoredPhoton& p : floor)
            ASSERT_TRUE(p.colour.red() > 0.0f) << p.position.x() << "," << p.position.z();
    }
}

// A cylinder light that is not parallel dims each photon by the distance
// from its axis at which the photon passes the target's centre: a ball
// beyond the cylinder's falloff receives no photons, one on its axis does.
TEST(PhotonTraceTest, CylinderLightDimsPhotonsByTheirDistanceFromItsAxis)
{
    for (double x : {0.0, 3.0})
    {
        SCOPED_TRACE(x);
        SceneRender r;
        EnablePhotons(r, 0.02);
        qel::LightSource* light = r.AddPointLight({0, 10, 0}, RGBColour(1, 1, 1));
        light->light_type = qel::CylinderSource;
        light->points_at = Vector3d(0, 0, 0);
        light->direction = Vector3d(0, -1, 0);
        light->radius = 0.2;
        light->falloff = 0.5;
        qel::Sphere* ball = AddGlassBall(r, 1.5f);
        ball->center = Vector3d(x, 0, 0);
        ball->Compute_BBox();
        r.AddPlane({0, 1, 0}, -1.5, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        if (x == 0.0)
            EXPECT_GT(r.Scene().surfacePhotonMap.numPhotons, 100u);
        else
            EXPECT_EQ(r.Scene().surfacePhotonMap.numPhotons, 0u);
    }
}

// A 3 x 3 area light that shoots from every sample (photon_area_light)
// spreads its directions three times wider and sends nine photons, each
// with a ninth of the light, per direction: the photons that reach the
// floor through the glass ball carry the same light as those of a point
// light at the same place.
TEST(PhotonTraceTest, AreaLightSharesItsLightAmongItsSamples)
{
    double energy[2] = {0.0, 0.0};
    std::int64_t shot[2] = {0, 0};
    for (int area = 0; area < 2; ++area)
    {
        SCOPED_TRACE(area);
        SceneRender r;
        EnablePhotons(r, 0.01);
        qel::LightSource* light = r.AddPointLight({0, 10, 0}, RGBColour(1, 1, 1));
        if (area == 1)
        {
            light->area_light = true;
            light->photon_area_light = true;
            light->area_size1 = 3;
            light->area_size2 = 3;
            light->axis1 = Vector3d(0.001, 0, 0);
            light->axis2 = Vector3d(0, 0, 0.001);
        }
        AddGlassBall(r, 1.5f);
        r.AddPlane({0, 1, 0}, -1.765, kWhite);
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        // Photons glancing off the ball far along the floor carry the
        // square of their long way; only the caustic under the ball counts.
        for (const StoredPhoton& p : OnPlane(Photons(r.Scene().surfacePhotonMap), -1.765))
            if (AxisDistance(p) < 3.0)
                energy[area] += p.colour.red();
        shot[area] = image.photonsShot;
    }
    ASSERT_GT(energy[0], 0.0);
    EXPECT_NEAR(energy[1], energy[0], 0.05 * energy[0]);
    EXPECT_NEAR(double(shot[1]), double(shot[0]), 0.1 * double(shot[0]));
}

// Fresnel reflection needs the index of an interior: a photon reaching a
// mirror without one fails the render with the error, never a crash.
TEST(PhotonTraceTest, FresnelMirrorWithoutInteriorFailsTheRender)
{
    SceneRender r;
    EnablePhotons(r, 0.1);
    AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
    qel::Box* mirror = r.AddBox({-1, -0.5, -1}, {1, 0, 1}, kWhite);
    mirror->texture->finish->reflection_max[0] = 1.0f;
    mirror->texture->finish->reflection_type = 1;
    mirror->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFLECTION_ON;
    mirror->photonDensity = 1.0f;
    const RenderResult image = r.Render(2, 2);
    EXPECT_FALSE(image.done);
    bool reported = false;
    for (QELMS_Message& m : r.messages)
        if (m.Exist(qel_base::FourCC("ETxt")) &&
            m.GetString(qel_base::FourCC("ETxt")).find("Reflection_Type 1 used with no interior.") !=
                std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
}

// Glass with dispersion splits each entering photon into one photon per
// dispersion sample, each keeping its band on the way out: seven samples
// store seven times the photons on the floor. Glass of index 1 without
// dispersion bends nothing: the photons land straight under where they
// entered, within the ball's radius.
TEST(PhotonTraceTest, DispersionSplitsPhotonsAndIndexOneBendsNone)
{
    const auto floorPhotons = [](float ior, float dispersion)
    {
        SceneRender r;
        EnablePhotons(r, 0.04);
        AddParallelLight(r, {0, 10, 0}, {0, 0, 0});
        qel::Sphere* ball = AddGlassBall(r, ior);
        ball->interior->dispersion = dispersion;
        ball->interior->dispersion_samples = 7;
        r.AddPlane({0, 1, 0}, -1.5, kWhite);
        const RenderResult image = r.Render(2, 2);
        EXPECT_TRUE(image.done);
        return OnPlane(Photons(r.Scene().surfacePhotonMap), -1.5);
    };
    const std::size_t plain = floorPhotons(1.5f, 1.0f).size();
    const std::size_t split = floorPhotons(1.5f, 1.1f).size();
    ASSERT_GT(plain, 100u);
    EXPECT_NEAR(double(split), 7.0 * double(plain), 0.05 * 7.0 * double(plain));

    const std::vector<StoredPhoton> straight = floorPhotons(1.0f, 1.0f);
    ASSERT_GT(straight.size(), 100u);
    double farthest = 0.0;
    for (const StoredPhoton& p : straight)
        farthest = std::max(farthest, AxisDistance(p));
    // Straight down through the ball: within its radius, out to its edge.
    EXPECT_LE(farthest, 1.0 + 1e-4);
    EXPECT_GT(farthest, 0.9);
}

} // namespace
