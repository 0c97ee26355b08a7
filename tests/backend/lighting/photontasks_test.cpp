// The photon phase apart from the tracing of photons: the walk over the
// photon targets, the units and their rings, the spacing estimate, and the
// photon map file that the sorting task saves and loads.
#include "backend/lighting/photontasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/sphere.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "testsupport/probetask.h"
#include "testsupport/renderfrontendstub.h"
#include "testsupport/scenerender.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::LightSource;
using qel::ObjectBase;
using qel::Photon;
using qel::PhotonMap;
using qel::Task;
using qel::Vector3d;
using qel_base::FourCC;

constexpr double kPi = 3.14159265358979323846;

// A photon target whose bounding box is centred at c with half sizes h, so
// that its bounding radius is |h|.
qel::Sphere* Target(const Vector3d& c, const Vector3d& h, unsigned int flags = 0, float multiplier = 1.0f)
{
    auto* s = new qel::Sphere();
    for (int i = 0; i < 3; ++i)
    {
        s->bbox.corner[i] = float(c[i] - h[i]);
        s->bbox.lengths[i] = float(2.0 * h[i]);
    }
    s->Flags |= qel::FLAG_PHOTON_TARGET | flags;
    s->photonDensity = multiplier;
    return s;
}

Photon MakePhoton(int i)
{
    Photon p{};
    p.position[0] = float(i);
    p.position[1] = float(i % 7) * 0.5f;
    p.position[2] = -float(i % 3);
    p.colour[0] = static_cast<unsigned char>(i);
    p.colour[3] = 129;
    p.theta = static_cast<signed char>(i % 100);
    p.phi = static_cast<signed char>(-(i % 90));
    return p;
}

void Fill(PhotonMap& map, int n, int from = 0)
{
    for (int i = 0; i < n; ++i)
        *map.AllocatePhoton() = MakePhoton(from + i);
}

std::string Bytes(const PhotonMap& map)
{
    std::string out;
    for (std::size_t i = 0; i < map.numPhotons; ++i)
        out.append(reinterpret_cast<const char*>(&map.photon(i)), sizeof(Photon));
    return out;
}

std::string Int32(std::int32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

std::string Records(int n, int from = 0)
{
    std::string out;
    for (int i = 0; i < n; ++i)
    {
        const Photon p = MakePhoton(from + i);
        out.append(reinterpret_cast<const char*>(&p), sizeof(p));
    }
    return out;
}

class PhotonTasksTest : public ::testing::Test
{
protected:
    PhotonTasksTest()
    {
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        view.SetViewId(3);
        SetPhotons(true, 0.1);
    }

    void SetPhotons(bool on, double spacing)
    {
        qel::ViewData::SceneSettings settings = view.GetSceneSettings();
        settings.photonsEnabled = on;
        settings.photonSpacing = spacing;
        view.SetSceneSettings(settings);
        scene->photonSettings.photonsEnabled = on;
        scene->photonSettings.surfaceSeparation = spacing;
    }

    LightSource* AddLight(const Vector3d& at, qel::LightType type = qel::PointSource)
    {
        auto* light = new LightSource();
        light->center = at;
        light->light_type = type;
        light->index = scene->lightSources.size();
        scene->objects.push_back(light);
        scene->lightSources.push_back(light);
        return light;
    }

    template <class T> T* Add(T* object)
    {
        scene->objects.push_back(object);
        return object;
    }

    // Runs the task on its own thread to its end; its failure code.
    int Run(Task& task)
    {
        task.Start([] {});
        EXPECT_TRUE(qel_test::WaitUntil([&task] { return task.IsDone(); }));
        task.Stop();
        return task.FailureCode(0);
    }

    // Runs a task made of the arguments and frees it with its thread data.
    template <class T, class... Args> int RunTask(Args&&... args)
    {
        T task(&view, std::forward<Args>(args)...);
        std::unique_ptr<Task::TaskData> data(task.GetDataPtr());
        return Run(task);
    }

    std::vector<std::string> Texts(QELMSType ident)
    {
        std::vector<std::string> out;
        for (QELMS_Message& m : frontend.With(ident))
            out.push_back(m.GetString(FourCC("ETxt")));
        return out;
    }

    qel_test::RenderFrontend frontend;
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    qel::ViewData view{scene};
};

// ---------------------------------------------------------------------------
// Targets and units

// Units come by light in scene order and, within a light, by target depth
// first. Compounds are entered, targets are not; objects that only their
// light group lights are passed over, and so are shadowless lights.
TEST_F(PhotonTasksTest, StrategyMakesOneUnitPerLightAndTarget)
{
    LightSource* point = AddLight({0, 0, -10});
    AddLight({0, 5, -10}, qel::ShadowlessSource);
    LightSource* cylinder = AddLight({0, 0, -20}, qel::CylinderSource);
    cylinder->direction = Vector3d(0, 0, 1);

    const Vector3d h(1, 0, 0);
    ObjectBase* a = Add(Target({0, 0, 0}, h));
    auto* group = Add(new qel::CSGUnion());
    ObjectBase* b = Target({3, 0, 0}, h);
    group->children.push_back(b);
    group->children.push_back(new qel::Sphere());
    auto* targetUnion = Add(new qel::CSGUnion());
    targetUnion->Flags |= qel::FLAG_PHOTON_TARGET;
    targetUnion->photonDensity = 1.0f;
    targetUnion->children.push_back(Target({6, 0, 0}, h));
    Add(Target({9, 0, 0}, h, qel::FLAG_LIGHT_GROUP_ONLY));

    qel::PhotonShootingStrategy strategy;
    ASSERT_EQ(RunTask<qel::PhotonStrategyTask>(&strategy), 0);

    const std::pair<LightSource*, ObjectBase*> expected[] = {
        {point, a}, {point, b}, {point, targetUnion}, {cylinder, a}, {cylinder, b}, {cylinder, targetUnion}};
    ASSERT_EQ(strategy.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(strategy.unit(i).light, expected[i].first);
        EXPECT_EQ(strategy.unit(i).target, expected[i].second);
    }
    // The rings follow the view's spacing: 0.1 at distance 10.
    EXPECT_DOUBLE_EQ(strategy.unit(0).spread, 0.01);
    // The strategy is started: the units are handed out in order.
    EXPECT_EQ(strategy.getNextUnit(), &strategy.unit(0));

    // The cylinder is still used, with a warning.
    EXPECT_EQ(Texts(FourCC("Warn")),
              std::vector<std::string>{
                  "Photon Warning: Cylinder lights should be parallel when used with photons."});
}

TEST_F(PhotonTasksTest, NothingIsPlannedWithoutPhotons)
{
    AddLight({0, 0, -10});
    Add(Target({0, 0, 0}, {1, 0, 0}));
    SetPhotons(false, 0.1);
    qel::PhotonShootingStrategy strategy;
    ASSERT_EQ(RunTask<qel::PhotonStrategyTask>(&strategy), 0);
    EXPECT_EQ(strategy.size(), 0u);
}

struct RingCase
{
    const char* name;
    Vector3d light;
    bool parallel;
    bool areaLight;
    double spacing;
    float multiplier;
    double spread;
    double deltaTheta;
    double maxTheta;
};

// A target of bounding radius 1 at the origin.
TEST(LightTargetComboTest, RingsCoverTheTargetsBoundingSphere)
{
    const RingCase cases[] = {
        {"point light 10 away", {0, 0, -10}, false, false, 0.1, 1.0f, 0.01, std::atan(0.01), std::asin(0.1)},
        {"multiplier scales the spacing",
         {0, 0, -10},
         false,
         false,
         0.1,
         2.0f,
         0.02,
         std::atan(0.02),
         std::asin(0.1)},
        {"light inside the sphere", {0, 0.5, 0}, false, false, 0.1, 1.0f, 0.2, std::atan(0.2), kPi},
        {"parallel light: lengths", {0, 0, -10}, true, false, 0.1, 1.0f, 0.1, 0.1, 1.0},
        {"3 x 3 area light", {0, 0, -10}, false, true, 0.1, 1.0f, 0.03, std::atan(0.03), std::asin(0.1)},
        {"light at the centre", {0, 0, 0}, false, false, 0.1, 1.0f, 0.0, 0.0, 0.0},
        {"no spacing", {0, 0, -10}, false, false, 0.0, 1.0f, 0.0, 0.0, 0.0},
    };
    for (const RingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LightSource light;
        light.center = c.light;
        light.direction = Vector3d(0, 0, 1);
        light.parallel = c.parallel;
        light.area_light = c.areaLight;
        light.photon_area_light = c.areaLight;
        light.area_size1 = 3;
        light.area_size2 = 3;
        std::unique_ptr<qel::Sphere> target(Target({0, 0, 0}, {0.6, 0.8, 0}, 0, c.multiplier));
        qel::LightTargetCombo combo(&light, target.get());
        combo.computeAnglesAndDeltas(c.spacing);
        EXPECT_NEAR(combo.direction.radius, 1.0, 1e-7);
        EXPECT_NEAR(combo.spread, c.spread, 1e-7);
        EXPECT_NEAR(combo.delta_theta, c.deltaTheta, 1e-7);
        EXPECT_NEAR(combo.max_theta, c.maxTheta, 1e-7);
        EXPECT_EQ(combo.min_theta, 0.0);
    }
}

// The frame: unit vectors, up and left perpendicular to the direction to
// the target, and for an area light the frame of each grid point.
TEST(ShootingDirectionTest, FrameIsPerpendicularToTheTarget)
{
    LightSource light;
    std::unique_ptr<qel::Sphere> target(Target({4, 0, 3}, {1, 1, 1}));
    const struct
    {
        Vector3d at;
        Vector3d up;
    } cases[] = {{{0, 0, 0}, {0, 0, 1}}, {{4, 0, -7}, {0, 1, 0}}};
    for (const auto& c : cases)
    {
        light.center = c.at;
        qel::ShootingDirection frame(&light, target.get());
        frame.compute();
        const Vector3d towards = Vector3d(4, 0, 3) - c.at;
        EXPECT_NEAR(frame.distance, towards.length(), 1e-6);
        EXPECT_NEAR((frame.to_centre - towards.normalized()).length(), 0.0, 1e-7);
        EXPECT_NEAR((frame.up - c.up).length(), 0.0, 1e-12);
        EXPECT_NEAR(frame.left.length(), 1.0, 1e-12);
        EXPECT_NEAR(qel::dot(frame.left, frame.to_centre), 0.0, 1e-12);
        EXPECT_NEAR(frame.radius, std::sqrt(3.0), 1e-6);
    }

    // Grid point (0, 2) of a 3 x 3 light with axes 2x and 2y sits at
    // centre - x + y.
    light.center = Vector3d(0, 0, 0);
    light.axis1 = Vector3d(2, 0, 0);
    light.axis2 = Vector3d(0, 2, 0);
    light.area_size1 = 3;
    light.area_size2 = 3;
    qel::ShootingDirection frame(&light, target.get());
    frame.compute();
    qel::Ray ray(light.center, Vector3d(0, 0, 1));
    frame.recomputeForAreaLight(ray, 0, 2);
    EXPECT_NEAR((ray.Origin() - Vector3d(-1, 1, 0)).length(), 0.0, 1e-12);
    EXPECT_NEAR(frame.distance, (Vector3d(4, 0, 3) - Vector3d(-1, 1, 0)).length(), 1e-6);
    EXPECT_NEAR(qel::dot(frame.left, frame.to_centre), 0.0, 1e-12);

    // A grid point at the target's centre gets a fixed frame.
    light.center = Vector3d(4, 0, 3);
    light.area_size1 = 1;
    light.area_size2 = 1;
    qel::Ray inside(light.center, Vector3d(0, 0, 1));
    frame.recomputeForAreaLight(inside, 0, 0);
    EXPECT_EQ(frame.to_centre, Vector3d(0, 0, 1));
    EXPECT_EQ(frame.up, Vector3d(1, 0, 0));
    EXPECT_EQ(frame.left, Vector3d(0, 1, 0));
}

// ---------------------------------------------------------------------------
// Attenuation of the photons of a cone or cylinder

TEST(PhotonAttenuationTest, SpotlightAndCylinderShapeThePhotons)
{
    using qel::PhotonShootingTask;
    LightSource spot;
    spot.light_type = qel::SpotlightSource;
    spot.direction = Vector3d(0, 0, 1);
    spot.tightness = 2.0;
    spot.radius = std::cos(0.2);
    spot.falloff = std::cos(0.4);
    const Vector3d origin(0, 0, 0);
    const auto along = [&](double angle)
    { return qel::Ray(origin, Vector3d(std::sin(angle), 0, std::cos(angle))); };
    // Inside the hotspot: cos^2 only; between: times the smooth step;
    // beyond the falloff and behind the light: nothing.
    EXPECT_NEAR(PhotonShootingTask::computeAttenuation(&spot, along(0.1), 0.0), std::pow(std::cos(0.1), 2),
                1e-12);
    const double c = std::cos(0.3);
    const double t = (c - std::cos(0.4)) / (std::cos(0.2) - std::cos(0.4));
    EXPECT_NEAR(PhotonShootingTask::computeAttenuation(&spot, along(0.3), 0.0), c * c * t * t * (3 - 2 * t),
                1e-12);
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&spot, along(0.5), 0.0), 0.0);
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&spot, along(2.0), 0.0), 0.0);

    LightSource cylinder;
    cylinder.light_type = qel::CylinderSource;
    cylinder.direction = Vector3d(0, 0, 1);
    cylinder.tightness = 1.0;
    cylinder.radius = 1.0;
    cylinder.falloff = 2.0;
    const qel::Ray forward(origin, Vector3d(0, 0, 1));
    EXPECT_DOUBLE_EQ(PhotonShootingTask::computeAttenuation(&cylinder, forward, 0.5), 0.75);
    // base 0.25: 0.25 x smooth step of 0.25 / 0.5.
    EXPECT_DOUBLE_EQ(PhotonShootingTask::computeAttenuation(&cylinder, forward, 1.5), 0.25 * 0.5);
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&cylinder, forward, 2.0), 0.0);
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&cylinder, forward, std::nan("")), 0.0);
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&cylinder, qel::Ray(origin, Vector3d(0, 0, -1)), 0.5),
              0.0);

    LightSource point;
    EXPECT_EQ(PhotonShootingTask::computeAttenuation(&point, along(2.0), 5.0), 1.0);
}

// The distance a cylinder light's photon is attenuated by is always
// measured: from the axis, at the ray's origin for a parallel light, where
// the ray passes nearest the target's centre for any other.
TEST(PhotonAttenuationTest, CylinderPhotonsAreMeasuredFromTheAxis)
{
    using qel::PhotonShootingTask;
    LightSource cylinder;
    cylinder.light_type = qel::CylinderSource;
    cylinder.center = Vector3d(0, 0, 0);
    cylinder.direction = Vector3d(0, 0, 1);
    std::unique_ptr<qel::Sphere> target(Target({0, 0, 10}, {1, 1, 1}));
    qel::ShootingDirection frame(&cylinder, target.get());
    frame.compute();

    // Not parallel: from the centre towards (1.5, 0, 10). The nearest point
    // to (0, 0, 10) on the ray is 10 b along it, b = 10 / |(1.5, 0, 10)|,
    // at 10 a b from the axis with a = 1.5 / |(1.5, 0, 10)|.
    const double n = std::sqrt(1.5 * 1.5 + 100.0);
    const qel::Ray aimed(Vector3d(0, 0, 0), Vector3d(1.5 / n, 0, 10 / n));
    EXPECT_NEAR(PhotonShootingTask::PhotonAxisDistance(&cylinder, aimed, frame), 10 * 1.5 * 10 / (n * n),
                1e-12);
    // A ray aimed away from the target is measured at its origin.
    const qel::Ray away(Vector3d(0, 1, 0), Vector3d(0, 0, -1));
    EXPECT_NEAR(PhotonShootingTask::PhotonAxisDistance(&cylinder, away, frame), 1.0, 1e-12);

    cylinder.parallel = true;
    const qel::Ray beside(Vector3d(0.6, 0.8, 0), Vector3d(0, 0, 1));
    EXPECT_NEAR(PhotonShootingTask::PhotonAxisDistance(&cylinder, beside, frame), 1.0, 1e-12);

    LightSource spot;
    spot.light_type = qel::SpotlightSource;
    EXPECT_EQ(PhotonShootingTask::PhotonAxisDistance(&spot, beside, frame), 0.0);
}

// ---------------------------------------------------------------------------
// Estimation

struct EstimateCase
{
    const char* name;
    unsigned int targetFlags;
    unsigned int lightFlags;
    // The estimate in units of x^2 pi, x = radius / (m spacing).
    double perX2Pi;
};

TEST(PhotonEstimateTest, PairsThatReflectOrRefractCount)
{
    constexpr unsigned int kReflOn = qel::FLAG_PHOTON_REFLECTION_ON;
    constexpr unsigned int kReflOff = qel::FLAG_PHOTON_REFLECTION_OFF;
    constexpr unsigned int kRefrOn = qel::FLAG_PHOTON_REFRACTION_ON;
    constexpr unsigned int kRefrOff = qel::FLAG_PHOTON_REFRACTION_OFF;
    constexpr unsigned int kNoCollect = qel::FLAG_PHOTON_NO_COLLECT;
    const EstimateCase cases[] = {
        {"neither", 0, 0, 0.0},
        {"reflection", kReflOn, 0, 1.0},
        {"refraction", kRefrOn, 0, 2.0},
        {"refraction, no collect", kRefrOn | kNoCollect, 0, 1.0},
        {"both", kReflOn | kRefrOn, 0, 1.5 * 3.0},
        {"both, no collect", kReflOn | kRefrOn | kNoCollect, 0, 1.5},
        {"refraction from the light", 0, kRefrOn, 2.0},
        {"reflection turned off by the light", kReflOn, kReflOff, 0.0},
        {"refraction off, reflection on", kReflOn | kRefrOn, kRefrOff, 1.0},
    };
    LightSource light;
    light.center = Vector3d(0, 0, -10);
    for (const EstimateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        light.Flags = c.lightFlags;
        // Radius 2, multiplier 0.5, spacing 0.1: x = 40.
        std::unique_ptr<qel::Sphere> target(Target({0, 0, 0}, {2, 0, 0}, c.targetFlags, 0.5f));
        EXPECT_NEAR(qel::PhotonEstimationTask::EstimatePhotonsForObjectAndLight(target.get(), &light, 0.1),
                    c.perX2Pi * 1600.0 * kPi, 1e-6);
    }
}

TEST(PhotonEstimateTest, SpacingFollowsTheCountOnlyWhenSomethingContributes)
{
    using qel::PhotonEstimationTask;
    EXPECT_DOUBLE_EQ(PhotonEstimationTask::AdjustedSpacing(0.1, 80000.0, 20000), 0.2);
    EXPECT_DOUBLE_EQ(PhotonEstimationTask::AdjustedSpacing(0.1, 5000.0, 20000), 0.05);
    for (double total : {0.0, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(PhotonEstimationTask::AdjustedSpacing(0.1, total, 20000), 0.1) << total;
    EXPECT_EQ(PhotonEstimationTask::AdjustedSpacing(0.1, 80000.0, 0), 0.1);
    EXPECT_EQ(PhotonEstimationTask::AdjustedSpacing(0.1, 80000.0, -5), 0.1);
}

// The estimate over the scene's pairs sets the view's spacing; the scene's
// spacing stays as parsed, and a scene where nothing contributes keeps it.
TEST_F(PhotonTasksTest, EstimationSetsTheViewsSpacingOnly)
{
    AddLight({0, 0, -50});
    AddLight({0, 0, 50}, qel::ShadowlessSource);
    // One reflecting pair estimated at x^2 pi / 2 = 80000 photons.
    const double radius = 0.1 * std::sqrt(160000.0 / kPi);
    Add(Target({0, 0, 0}, {radius, 0, 0}, qel::FLAG_PHOTON_REFLECTION_ON));
    Add(Target({0, 5, 0}, {1, 0, 0}));
    scene->photonSettings.surfaceCount = 20000;
    {
        qel::PhotonEstimationTask task(&view);
        std::unique_ptr<Task::TaskData> data(task.GetDataPtr());
        ASSERT_EQ(Run(task), 0);
        EXPECT_NEAR(task.GetEstimate(), 80000.0, 0.5);
        EXPECT_EQ(dynamic_cast<qel::SceneThreadData&>(*data).timeType, qel::SceneThreadData::kPhotonTime);
    }
    EXPECT_NEAR(view.GetSceneSettings().photonSpacing, 0.2, 1e-6);
    EXPECT_EQ(scene->photonSettings.surfaceSeparation, 0.1);

    // Without a count nothing is estimated.
    SetPhotons(true, 0.1);
    scene->photonSettings.surfaceCount = 0;
    ASSERT_EQ(RunTask<qel::PhotonEstimationTask>(), 0);
    EXPECT_EQ(view.GetSceneSettings().photonSpacing, 0.1);

    // No pair contributes: the spacing stays, render after render.
    scene->photonSettings.surfaceCount = 20000;
    scene->objects[2]->Flags &= ~qel::FLAG_PHOTON_REFLECTION_ON;
    for (int render = 0; render < 2; ++render)
    {
        ASSERT_EQ(RunTask<qel::PhotonEstimationTask>(), 0);
        EXPECT_EQ(view.GetSceneSettings().photonSpacing, 0.1);
    }
}

// ---------------------------------------------------------------------------
// Photon map file

// The maps that the sorting task builds are saved in tree order and load
// back photon for photon, with the gather radii computed again.
TEST_F(PhotonTasksTest, SavedMapsLoadBackPhotonForPhoton)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelphot");
    scene->photonSettings.fileName = dir.At("scene.ph");
    scene->photonSettings.loadFile = false;

    // More than one block of surface photons, over two shooting maps.
    PhotonMap surface[2];
    PhotonMap media[2];
    Fill(surface[0], 16500);
    Fill(surface[1], 300, 16500);
    Fill(media[1], 41, 20000);
    ASSERT_EQ(RunTask<qel::PhotonSortingTask>(std::vector<PhotonMap*>{&surface[0], &surface[1]},
                                              std::vector<PhotonMap*>{&media[0], &media[1]},
                                              new qel::PhotonShootingStrategy),
              0);
    ASSERT_EQ(scene->surfacePhotonMap.numPhotons, 16800u);
    ASSERT_EQ(scene->mediaPhotonMap.numPhotons, 41u);
    EXPECT_TRUE(frontend.With(FourCC("Warn")).empty());
    EXPECT_TRUE(frontend.With(FourCC("ErrW")).empty());

    const std::string file = dir.Read("scene.ph");
    const std::string savedSurface = Bytes(scene->surfacePhotonMap);
    const std::string savedMedia = Bytes(scene->mediaPhotonMap);
    EXPECT_EQ(file, Int32(16800) + savedSurface + Int32(41) + savedMedia);

    const double surfaceRadius = scene->surfacePhotonMap.gather_radius;
    const double mediaRadius = scene->mediaPhotonMap.gather_radius;
    auto loaded = std::make_shared<qel::SceneData>();
    loaded->backendAddress = frontend.Address();
    loaded->frontendAddress = frontend.Address();
    loaded->photonSettings = scene->photonSettings;
    loaded->photonSettings.loadFile = true;
    loaded->surfacePhotonMap.gather_radius = 0.0;
    qel::ViewData loadView{loaded};
    loadView.SetViewId(3);
    loadView.SetSceneSettings(view.GetSceneSettings());
    {
        qel::PhotonSortingTask task(&loadView, {}, {}, nullptr);
        std::unique_ptr<Task::TaskData> data(task.GetDataPtr());
        ASSERT_EQ(Run(task), 0);
    }
    EXPECT_EQ(Bytes(loaded->surfacePhotonMap), savedSurface);
    EXPECT_EQ(Bytes(loaded->mediaPhotonMap), savedMedia);
    EXPECT_TRUE(loaded->surfacePhotonMap.gatherRadiusEstimated);
    EXPECT_DOUBLE_EQ(loaded->surfacePhotonMap.gather_radius, surfaceRadius);
    EXPECT_DOUBLE_EQ(loaded->mediaPhotonMap.gather_radius, mediaRadius);
    const std::vector<std::string> warnings = Texts(FourCC("Warn"));
    ASSERT_EQ(warnings.size(), 1u);
    // The message's line end travels as a space.
    EXPECT_EQ(warnings[0].rfind("Photon Warning: Starting the load of photon file " + dir.At("scene.ph"), 0),
              0u);
}

struct FileCase
{
    const char* name;
    std::string bytes;
    bool loads;
    std::size_t surface;
    std::size_t media;
};

// Every count is checked against what follows it; a damaged file leaves the
// maps as they were, a sound one replaces them. The reader is tried with the
// file's length known and unknown.
TEST(PhotonFileTest, DamagedFilesLeaveTheMapsAlone)
{
    const FileCase cases[] = {
        {"empty", "", false, 0, 0},
        {"3 bytes", std::string(3, '\0'), false, 0, 0},
        {"negative surface count", Int32(-1) + Records(1), false, 0, 0},
        {"surface count beyond the data", Int32(3) + Records(2) + Int32(0), false, 0, 0},
        {"huge surface count", Int32(0x7fffffff) + Records(1), false, 0, 0},
        {"media count cut short", Int32(1) + Records(1) + "\1\0", false, 0, 0},
        {"negative media count", Int32(1) + Records(1) + Int32(-2), false, 0, 0},
        {"media count beyond the data", Int32(1) + Records(1) + Int32(2) + Records(1), false, 0, 0},
        {"record cut short", Int32(0) + Int32(1) + Records(1).substr(0, 19), false, 0, 0},
        {"surface only", Int32(2) + Records(2), true, 2, 0},
        {"no photons", Int32(0) + Int32(0), true, 0, 0},
        {"both", Int32(2) + Records(2) + Int32(3) + Records(3, 2), true, 2, 3},
    };
    for (const FileCase& c : cases)
        for (bool lengthKnown : {true, false})
        {
            SCOPED_TRACE(testing::Message()
                         << c.name << (lengthKnown ? ", length known" : ", length unknown"));
            PhotonMap surface;
            PhotonMap media;
            Fill(surface, 5, 100);
            const std::string before = Bytes(surface);
            qel_base::IMemStream in(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                    18);
            const bool loaded =
                qel::ReadPhotonMaps(in, lengthKnown ? std::int64_t(c.bytes.size()) : -1, surface, media);
            EXPECT_EQ(loaded, c.loads);
            if (!c.loads)
            {
                EXPECT_EQ(Bytes(surface), before);
                EXPECT_EQ(media.numPhotons, 0u);
                continue;
            }
            EXPECT_EQ(Bytes(surface), Records(int(c.surface)));
            EXPECT_EQ(Bytes(media), Records(int(c.media), 2));
        }
}

// A file that fails to load fails the task with the error that names it,
// and the scene's maps stay empty.
TEST_F(PhotonTasksTest, LoadFailureNamesTheFile)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelphot");
    ASSERT_TRUE(dir.Write("bad.ph", Int32(1) + Records(1) + Int32(5)));
    scene->photonSettings.fileName = dir.At("bad.ph");
    scene->photonSettings.loadFile = true;
    EXPECT_EQ(RunTask<qel::PhotonSortingTask>(std::vector<PhotonMap*>{}, std::vector<PhotonMap*>{}, nullptr),
              qel_base::CannotOpenFile);
    EXPECT_EQ(Texts(FourCC("ErrF")),
              std::vector<std::string>{"Photon Error: Could not load photon map (" + dir.At("bad.ph") + ")"});
    EXPECT_EQ(scene->surfacePhotonMap.numPhotons, 0u);
    EXPECT_EQ(scene->mediaPhotonMap.numPhotons, 0u);
}

// Saving: no photons warn and write nothing; an empty map is a possible
// error and only its count is written; a file that cannot be written warns
// and the task goes on.
TEST_F(PhotonTasksTest, SaveWarnings)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelphot");
    scene->photonSettings.loadFile = false;
    const auto sort = [this](PhotonMap* surface)
    {
        return RunTask<qel::PhotonSortingTask>(std::vector<PhotonMap*>{surface}, std::vector<PhotonMap*>{},
                                               new qel::PhotonShootingStrategy);
    };

    scene->photonSettings.fileName = dir.At("none.ph");
    PhotonMap nothing;
    ASSERT_EQ(sort(&nothing), 0);
    EXPECT_EQ(Texts(FourCC("Warn")),
              std::vector<std::string>{"Photon Warning: Could not save photon map - no photons!"});
    EXPECT_EQ(dir.Read("none.ph"), "<missing>");

    frontend.Clear();
    scene->photonSettings.fileName = dir.At("surface.ph");
    PhotonMap two;
    Fill(two, 2);
    ASSERT_EQ(sort(&two), 0);
    EXPECT_EQ(Texts(FourCC("ErrW")),
              std::vector<std::string>{"Possible Photon Error: Photon map for media is empty."});
    EXPECT_EQ(dir.Read("surface.ph"), Int32(2) + Bytes(scene->surfacePhotonMap) + Int32(0));

    frontend.Clear();
    scene->photonSettings.fileName = dir.At("no/such/folder.ph");
    PhotonMap more;
    Fill(more, 1);
    ASSERT_EQ(sort(&more), 0);
    EXPECT_EQ(Texts(FourCC("Warn")), std::vector<std::string>{"Photon Warning: Could not save photon map."});
    // The last sort's photons replace those of the sorts before it.
    EXPECT_EQ(scene->surfacePhotonMap.numPhotons, 1u);
}

} // namespace

namespace
{

// Through the real view: every render estimates again from the scene's
// spacing, which stays as parsed, whether or not a pair contributes.
TEST(PhotonRenderTest, RendersLeaveTheScenesSpacingAsParsed)
{
    for (unsigned int flags : {0u, unsigned(qel::FLAG_PHOTON_REFLECTION_ON)})
    {
        SCOPED_TRACE(flags);
        qel_test::SceneRender r;
        r.Scene().photonSettings = qel::ScenePhotonSettings::BlockDefaults();
        r.Scene().photonSettings.photonsEnabled = true;
        r.Scene().photonSettings.surfaceSeparation = 0.25;
        r.Scene().photonSettings.surfaceCount = 100;
        r.AddPointLight({0, 10, 0}, qel::RGBColour(1, 1, 1));
        qel::Sphere* sphere = r.AddSphere({0, 0, 5}, 1, qel::RGBFTColour(0, 1, 0, 0, 0));
        sphere->Flags |= qel::FLAG_PHOTON_TARGET | flags;
        sphere->photonDensity = 1.0f;
        for (int render = 0; render < 2; ++render)
        {
            const qel_test::RenderResult image = r.Render(8, 6);
            ASSERT_TRUE(image.done);
            EXPECT_EQ(r.Scene().photonSettings.surfaceSeparation, 0.25);
            // The flat green sphere fills the middle; the corner shows the
            // black background.
            EXPECT_NEAR(image.At(4, 3).green(), 1.0f, 1e-6f);
            EXPECT_NEAR(image.At(0, 0).green(), 0.0f, 1e-6f);
        }
    }
}

} // namespace
