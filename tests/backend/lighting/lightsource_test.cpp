#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel_test::ScriptedObject;

void ExpectVector(const qel::Vector3d& v, double x, double y, double z, const char* what)
{
    EXPECT_NEAR(v.x(), x, 1e-12) << what;
    EXPECT_NEAR(v.y(), y, 1e-12) << what;
    EXPECT_NEAR(v.z(), z, 1e-12) << what;
}

class LightSourceTest : public qel_test::ShapeTest
{
protected:
    ~LightSourceTest() override { qel::Destroy_Object(light); }

    // Gives the light a looks_like child that reports hits at 2 and 4 and is
    // inside around the origin, and a projected_through object.
    ScriptedObject* AddParts()
    {
        auto* child = new ScriptedObject(&childCounters, {4.0, 2.0});
        light->children.push_back(child);
        light->projected_through = new ScriptedObject(&projectedCounters);
        return child;
    }

    qel::LightSource* light = new qel::LightSource();
    ScriptedObject::Counters childCounters, projectedCounters;
    const qel::Ray ray{qel::Vector3d(0, 0, -5), qel::Vector3d(0, 0, 1)};
};

TEST_F(LightSourceTest, Defaults)
{
    EXPECT_EQ(light->Type, 0x25);
    EXPECT_EQ(light->Flags, qel::FLAG_NO_SHADOW);
    EXPECT_TRUE(light->bbox.IsUnbounded());
    light->Compute_BBox();
    EXPECT_TRUE(light->bbox.IsUnbounded());
    EXPECT_EQ(light->LooksLike(), nullptr);
    EXPECT_EQ(light->projected_through, nullptr);
    EXPECT_EQ(light->colour.red(), 1.0f);
    EXPECT_EQ(light->colour.green(), 1.0f);
    EXPECT_EQ(light->colour.blue(), 1.0f);
    ExpectVector(light->direction, 0, 0, 0, "direction");
    ExpectVector(light->center, 0, 0, 0, "center");
    ExpectVector(light->points_at, 0, 0, 1, "points_at");
    ExpectVector(light->axis1, 0, 0, 1, "axis1");
    ExpectVector(light->axis2, 0, 1, 0, "axis2");
    EXPECT_EQ(light->adaptive_level, 100);
    EXPECT_EQ(light->area_size1, 0);
    EXPECT_EQ(light->light_type, qel::POINT_SOURCE);
    EXPECT_TRUE(light->media_interaction);
    EXPECT_FALSE(light->area_light || light->area_illumination || light->jitter || light->orient ||
                 light->circular || light->parallel || light->photon_area_light || light->media_attenuation ||
                 light->light_group_light);
}

TEST_F(LightSourceTest, WithoutLooksLikeNeverHitNorInside)
{
    EXPECT_TRUE(HitsOf(*light, ray).empty());
    qel::Intersection result;
    EXPECT_FALSE(qel::Find_Intersection(&result, light, ray, Thread()));
    const double origin[3] = {0, 0, 0};
    EXPECT_FALSE(light->Inside(origin, Thread()));
    double normal[3] = {7, 7, 7};
    qel::Intersection hit(1.0, qel::Vector3d(), light);
    light->Normal(normal, &hit, Thread());
    EXPECT_EQ(normal[0], 7.0) << "nothing is written";
    double uv[2] = {7, 7};
    light->UVCoord(uv, &hit, Thread());
    EXPECT_EQ(uv[0], 7.0);
    light->Invert();
}

TEST_F(LightSourceTest, LooksLikeAnswersForTheLight)
{
    ScriptedObject* child = AddParts();
    std::vector<qel::Intersection> hits = HitsOf(*light, ray);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].depth, 2.0);
    EXPECT_EQ(hits[1].depth, 4.0);
    EXPECT_EQ(hits[0].object, child) << "the child's own hits";
    double normal[3] = {0, 0, 0};
    light->Normal(normal, &hits[0], Thread());
    EXPECT_EQ(normal[1], 1.0) << "the child's normal";
    qel::Intersection moved = hits[0];
    moved.point = qel::Vector3d(0.5, 0.25, 0);
    double uv[2] = {7, 7};
    light->UVCoord(uv, &moved, Thread());
    EXPECT_EQ(uv[0], 0.5);
    EXPECT_EQ(uv[1], 0.25);

    const double origin[3] = {0, 0, 0}, far[3] = {5, 0, 0};
    EXPECT_TRUE(light->Inside(origin, Thread()));
    EXPECT_FALSE(light->Inside(far, Thread()));

    // A bounding object of the child that the ray misses hides it.
    auto* bound = new ScriptedObject();
    child->boundedBy = {bound};
    EXPECT_TRUE(HitsOf(*light, ray).empty());
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 1u);
    bound->insideLow[2] = -10.0;
    EXPECT_EQ(HitsOf(*light, ray).size(), 2u) << "the ray starts inside the bound";

    // The light's inversion inverts the child only.
    qel::Invert_Object(light);
    EXPECT_TRUE(child->Flags & qel::FLAG_INVERTED);
    EXPECT_EQ(light->Flags, qel::FLAG_NO_SHADOW);
    EXPECT_FALSE(light->Inside(origin, Thread()));
}

TEST_F(LightSourceTest, TranslationMovesThePositionAndTheParts)
{
    AddParts();
    light->direction = qel::Vector3d(0, 0, 1);
    const double v[3] = {1, 2, 3};
    const qel::Transform_Struct t = Translation(1, 2, 3);
    qel::Translate_Object(light, v, &t);
    ExpectVector(light->center, 1, 2, 3, "center");
    ExpectVector(light->points_at, 1, 2, 4, "points_at");
    ExpectVector(light->direction, 0, 0, 1, "direction");
    ExpectVector(light->axis1, 0, 0, 1, "axis1");
    ExpectVector(light->axis2, 0, 1, 0, "axis2");
    EXPECT_EQ(childCounters.translations, 1);
    EXPECT_EQ(projectedCounters.translations, 1);
}

TEST_F(LightSourceTest, TransformationsRenormaliseTheDirection)
{
    const qel::Transform_Struct scaling = Scaling(1, 2, 1);
    const double factors[3] = {1, 2, 1};
    const double s = 1.0 / std::sqrt(2.0), r = 1.0 / std::sqrt(5.0);
    struct Case
    {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Case> cases = {
        {"scale", [&] { qel::Scale_Object(light, factors, &scaling); }},
        {"rotate routes to transform", [&] { qel::Rotate_Object(light, factors, &scaling); }},
        {"transform", [&] { qel::Transform_Object(light, &scaling); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Destroy_Object(light);
        light = new qel::LightSource();
        ScriptedObject* child = AddParts();
        light->center = qel::Vector3d(1, 1, 1);
        light->direction = qel::Vector3d(0, s, s);
        c.apply();
        ExpectVector(light->center, 1, 2, 1, "center");
        ExpectVector(light->points_at, 0, 0, 1, "points_at");
        ExpectVector(light->axis2, 0, 2, 0, "axis2 is a direction, not normalised");
        ExpectVector(light->direction, 0, 2 * r, r, "direction");
        ASSERT_NE(child->objectTransform, nullptr) << "the child is transformed";
        EXPECT_EQ(child->objectTransform->matrix[1][1], 2.0);
        auto* projected = static_cast<ScriptedObject*>(light->projected_through);
        ASSERT_NE(projected->objectTransform, nullptr);
        EXPECT_EQ(projected->objectTransform->matrix[1][1], 2.0);
    }

    // A zero direction stays zero.
    light->direction = qel::Vector3d();
    qel::Transform_Object(light, &scaling);
    ExpectVector(light->direction, 0, 0, 0, "zero direction");
}

TEST_F(LightSourceTest, CopyHasItsOwnPartsAndDestroyTakesEachOnce)
{
    AddParts();
    light->colour = qel::RGBColour(0.5f, 0.25f, 0.125f);
    light->center = qel::Vector3d(1, 2, 3);
    light->light_type = qel::SPOT_SOURCE;
    light->radius = 0.8;
    light->area_size2 = 4;
    light->jitter = true;
    light->media_interaction = false;
    light->index = 3;
    light->localLights = {light};

    qel::ObjectBase* object = qel::Copy_Object(light);
    auto* copy = dynamic_cast<qel::LightSource*>(object);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->LooksLike(), nullptr);
    EXPECT_NE(copy->LooksLike(), light->LooksLike());
    EXPECT_EQ(copy->children.size(), 1u);
    ASSERT_NE(copy->projected_through, nullptr);
    EXPECT_NE(copy->projected_through, light->projected_through);
    EXPECT_EQ(childCounters.copies, 1);
    EXPECT_EQ(projectedCounters.copies, 1);
    EXPECT_TRUE(copy->localLights.empty());
    EXPECT_EQ(copy->Type, 0x25);
    EXPECT_EQ(copy->colour.green(), 0.25f);
    ExpectVector(copy->center, 1, 2, 3, "center");
    EXPECT_EQ(copy->light_type, qel::SPOT_SOURCE);
    EXPECT_EQ(copy->radius, 0.8);
    EXPECT_EQ(copy->area_size2, 4);
    EXPECT_TRUE(copy->jitter);
    EXPECT_FALSE(copy->media_interaction);
    EXPECT_EQ(copy->index, 3u);

    // Moving the copy leaves the source's parts alone.
    const double v[3] = {1, 0, 0};
    const qel::Transform_Struct t = Translation(1, 0, 0);
    qel::Translate_Object(copy, v, &t);
    EXPECT_EQ(childCounters.translations, 1);
    EXPECT_EQ(static_cast<ScriptedObject*>(light->LooksLike())->insideLow[0], -1.0);

    qel::Destroy_Object(copy);
    EXPECT_EQ(childCounters.destroyed, 1);
    EXPECT_EQ(projectedCounters.destroyed, 1);
    qel::Destroy_Object(light);
    light = nullptr;
    EXPECT_EQ(childCounters.destroyed, 2);
    EXPECT_EQ(projectedCounters.destroyed, 2);
}

TEST_F(LightSourceTest, CopyWithoutPartsHasNone)
{
    qel::ObjectBase* copy = qel::Copy_Object(light);
    EXPECT_TRUE(static_cast<qel::LightSource*>(copy)->children.empty());
    EXPECT_EQ(static_cast<qel::LightSource*>(copy)->projected_through, nullptr);
    qel::Destroy_Object(copy);
}

} // namespace
