// Photon shooting and tracing through the real view: the photons a render
// stores, checked against the geometry of lenses and mirrors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/photons.h"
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
// pass_through it stops them (it is no target), and nothing is stored.
TEST(PhotonTraceTest, MirrorCausticLandsWhereTheReflectionPutsIt)
{
    for (bool passThrough : {true, false})
    {
        SCOPED_TRACE(passThrough);
        SceneRender r;
        EnablePhotons(r, 0.02);
        AddParallelLight(r, {-10, 10, 0}, {0, 0, 0});
        qel::Box* mirror = r.AddBox({-1, -0.5, -1}, {1, 0, 1}, kWhite);
        mirror->texture->finish->reflection_max[0] = mirror->texture->finish->reflection_max[1] =
            mirror->texture->finish->reflection_max[2] = 1.0f;
        mirror->texture->finish->reflection_min[0] = mirror->texture->finish->reflection_min[1] =
            mirror->texture->finish->reflection_min[2] = 1.0f;
        mirror->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFLECTION_ON;
        mirror->photonDensity = 1.0f;
        qel::Plane* ceiling = r.AddPlane({0, 1, 0}, 5, kClear);
        if (passThrough)
            ceiling->Flags |= qel::FLAG_PHOTON_PASS_THROUGH;
        const RenderResult image = r.Render(2, 2);
        ASSERT_TRUE(image.done);
        const std::vector<StoredPhoton> all = Photons(r.Scene().surfacePhotonMap);
        if (!passThrough)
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

} // namespace
