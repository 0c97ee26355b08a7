#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "backend/colour/blendmap.h"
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

// Owns the light under test. A test may replace the light, but must destroy the old one first and
// leave the member either valid or null, because the destructor passes it to Destroy_Object.
class LightSourceTest : public qel_test::ShapeTest
{
protected:
    // Runs before the members are destroyed, so the counters still exist when the light's parts
    // report their own destruction to them. The light may be null here, as the copy test leaves
    // it.
    ~LightSourceTest() override { qel::Destroy_Object(light); }

    // Gives the light a looks_like child that reports hits at 2 and 4 and is
    // inside around the origin, and a projected_through object.
    ScriptedObject* AddParts()
    {
        // The depths are given far first, while the hit test expects 2 before 4. Both parts belong
        // to the light from here on and go when it is destroyed, so tests must not delete them.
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
    // Comparing the whole number pins the full set of type bits: a bit gained or lost fails, which
    // a test of single named bits would not show.
    EXPECT_EQ(light->Type, 0x25);
    EXPECT_EQ(light->Flags, qel::FLAG_NO_SHADOW);
    EXPECT_TRUE(light->bbox.IsUnbounded());
    // Without a looks_like child there is nothing to measure, so computing the box must leave it
    // unbounded and not shrink it to an empty one.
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
    // The flags are joined by or, so a single one set by default fails the check, though the
    // message does not tell which.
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
    // Filled with 7, a value no unit normal contains, so that an untouched array can be told from
    // one that was written with zeros.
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
    // The hit names the child and not the light, so whatever reads the object of the hit deals
    // with the child's surface.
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
    // The bound has no hits of its own and the ray starts outside it at z = -5, so the ray misses
    // it and the child's hits at 2 and 4 must vanish.
    child->boundedBy = {bound};
    EXPECT_TRUE(HitsOf(*light, ray).empty());
    // Read before the next cast, which tests the bound again. The value 1 also shows that the cast
    // made before the bound was added did not count as a bounding test.
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 1u);
    // Stretches the bound down to z = -10, so that the start at z = -5 lies within it. Starting
    // inside must count as passing the bound even though the bound still reports no hits.
    bound->insideLow[2] = -10.0;
    EXPECT_EQ(HitsOf(*light, ray).size(), 2u) << "the ray starts inside the bound";

    // The light's inversion inverts the child only.
    qel::Invert_Object(light);
    // The flag lands on the child, and the light's own flags stay as they were by default. The
    // origin, which was inside before, is therefore outside afterwards, because the light asks the
    // child.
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
    // Positions move and directions do not: points_at goes from (0, 0, 1) to (1, 2, 4), while
    // direction and both axes keep their values. Adding the offset to a direction would bend the
    // beam.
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
    // The direction (0, s, s) is scaled to (0, 2s, s), whose length is s * sqrt(5). Dividing by it
    // gives (0, 2r, r), about (0, 0.894, 0.447), which is the unit vector expected below.
    const double s = 1.0 / std::sqrt(2.0), r = 1.0 / std::sqrt(5.0);
    struct Case
    {
        const char* name;
        std::function<void()> apply;
    };
    // The lambdas reach the light through the fixture, so they act on the new light built in each
    // round. The rotation row is handed the scaling on purpose: the result has to come from the
    // transform, not from the three numbers beside it.
    const std::vector<Case> cases = {
        {"scale", [&] { qel::Scale_Object(light, factors, &scaling); }},
        {"rotate routes to transform", [&] { qel::Rotate_Object(light, factors, &scaling); }},
        {"transform", [&] { qel::Transform_Object(light, &scaling); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each round needs an unscaled light. The old one is destroyed before the pointer is
        // overwritten, since the fixture's destructor frees just the last.
        qel::Destroy_Object(light);
        light = new qel::LightSource();
        ScriptedObject* child = AddParts();
        light->center = qel::Vector3d(1, 1, 1);
        light->direction = qel::Vector3d(0, s, s);
        c.apply();
        ExpectVector(light->center, 1, 2, 1, "center");
        ExpectVector(light->points_at, 0, 0, 1, "points_at");
        // The length of an axis is kept as scaled, here from 1 to 2, unlike that of the direction,
        // which is brought back to 1.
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
    // A zero vector has no length to divide by; normalising it regardless would give NaN in each
    // component.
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
    // The light lists itself, so a plain member copy would leave the duplicate pointing at its
    // source. The copy's list is expected to be empty instead.
    light->localLights = {light};

    qel::ObjectBase* object = qel::Copy_Object(light);
    auto* copy = dynamic_cast<qel::LightSource*>(object);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->LooksLike(), nullptr);
    EXPECT_NE(copy->LooksLike(), light->LooksLike());
    // Exactly one child: the copy must hold the duplicated part in place of the source's pointer,
    // not next to it, or the source's child would be destroyed along with the copy.
    EXPECT_EQ(copy->children.size(), 1u);
    ASSERT_NE(copy->projected_through, nullptr);
    EXPECT_NE(copy->projected_through, light->projected_through);
    // A part and its duplicate report to the same counters, so the numbers here and below are sums
    // over the source and the copy.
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
    // The lower x bound is still -1, so the one translation counted above went to the copy's
    // child.
    EXPECT_EQ(static_cast<ScriptedObject*>(light->LooksLike())->insideLow[0], -1.0);

    qel::Destroy_Object(copy);
    // One part of each kind goes with the copy and the second with the source. A higher number
    // would mean a part destroyed twice, a lower one a part left behind.
    EXPECT_EQ(childCounters.destroyed, 1);
    EXPECT_EQ(projectedCounters.destroyed, 1);
    qel::Destroy_Object(light);
    // Keeps the fixture's destructor from destroying the same light again.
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

// A looks_like or projected_through object whose copy runs out of memory.
class FailingCopy : public ScriptedObject
{
public:
    // Throws while the copy of the light is still being built, which lets CopySharesTheColourMap
    // see whether a half-made copy returns the map reference it took.
    qel::ObjectBase* Copy() override { throw std::bad_alloc(); }
};

// A two-entry colour map with one reference.
qel::Blend_Map_Struct* TwoColourMap()
{
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->map_type = qel::ColourBlendMap;
    map->entries = qel::Create_BMap_Entries(2);
    // The count has to agree with the size passed to Create_BMap_Entries, as it tells readers of
    // the map how far they may go.
    map->entry_count = 2;
    map->entries[1].value = 1.0f;
    map->entries[1].vals.colour[0] = 0.5f;
    return map;
}

TEST_F(LightSourceTest, CopySharesTheColourMap)
{
    qel::Blend_Map_Struct* map = TwoColourMap();
    // The light takes over the single reference that TwoColourMap returns, so the test does not
    // release the map itself; that happens when the light is destroyed.
    light->colour_map = map;
    qel::ObjectBase* copy = qel::Copy_Object(light);
    EXPECT_EQ(static_cast<qel::LightSource*>(copy)->colour_map, map);
    EXPECT_EQ(map->references, 2);
    qel::Destroy_Object(copy);
    EXPECT_EQ(map->references, 1) << "the source's map outlives the copy";
    EXPECT_EQ(map->entry_count, 2);
    EXPECT_EQ(map->entries[1].vals.colour[0], 0.5f);

    // A copy that fails part-way gives its reference back.
    light->projected_through = new FailingCopy();
    // The count may rise to 2 during the attempt, but must be back at 1 after the throw. Otherwise
    // the map would outlive its last user.
    EXPECT_THROW(qel::Copy_Object(light), std::bad_alloc);
    EXPECT_EQ(map->references, 1);

    // A built-in map is shared without counting.
    qel::Destroy_Object(light);
    // Starts afresh because the old light still carries the part that refuses to be copied, and
    // the next copy has to succeed.
    light = new qel::LightSource();
    light->colour_map = &qel::Gray_Default_Map;
    copy = qel::Copy_Object(light);
    EXPECT_EQ(static_cast<qel::LightSource*>(copy)->colour_map, &qel::Gray_Default_Map);
    qel::Destroy_Object(copy);
    // The count of -1 marks a map that is not counted. It must survive a copy and a destruction
    // unchanged; counting it would move it towards values that ordinary maps use.
    EXPECT_EQ(qel::Gray_Default_Map.references, -1);
}

TEST_F(LightSourceTest, AreaGridAndFlagsTravelWithCopiesAndRotations)
{
    light->area_light = true;
    // Different sizes in the two directions, 3 and 5, let a mix-up of the two show in the copy.
    light->area_size1 = 3;
    light->area_size2 = 5;
    light->adaptive_level = 2;
    light->axis1 = qel::Vector3d(2, 0, 0);
    light->axis2 = qel::Vector3d(0, 0, 3);
    const qel::Transform_Struct rotation = Rotation(0, 0, 90);
    const double angles[3] = {0, 0, 90};
    qel::Rotate_Object(light, angles, &rotation);
    // A quarter turn about z takes (2, 0, 0) to (0, 2, 0), while (0, 0, 3) lies on the axis of
    // rotation and stays put.
    ExpectVector(light->axis1, 0, 2, 0, "axis1 turns and keeps its length");
    ExpectVector(light->axis2, 0, 0, 3, "axis2 on the rotation axis");

    qel::ObjectBase* object = qel::Copy_Object(light);
    auto* copy = static_cast<qel::LightSource*>(object);
    EXPECT_TRUE(copy->area_light);
    EXPECT_EQ(copy->area_size1, 3);
    EXPECT_EQ(copy->area_size2, 5);
    EXPECT_EQ(copy->adaptive_level, 2);
    ExpectVector(copy->axis1, 0, 2, 0, "copied axis1");
    qel::Destroy_Object(copy);

    // Each flag of the packed field stands alone and is copied with the kind.
    using Flag = bool (*)(const qel::LightSource&);
    // A row carries functions because a bit of a packed field cannot be named by a pointer to
    // member. The getter must answer false on a new light and true after the setter. For
    // media_interaction, which starts out true, the setter therefore clears the flag and the
    // getter negates it. A new flag needs a row built the same way.
    struct FlagCase
    {
        const char* name;
        void (*set)(qel::LightSource&);
        Flag get;
    };
    const std::vector<FlagCase> flags = {
        {"area_light", [](qel::LightSource& l) { l.area_light = true; },
         [](const qel::LightSource& l) -> bool { return l.area_light; }},
        {"area_illumination", [](qel::LightSource& l) { l.area_illumination = true; },
         [](const qel::LightSource& l) -> bool { return l.area_illumination; }},
        {"jitter", [](qel::LightSource& l) { l.jitter = true; },
         [](const qel::LightSource& l) -> bool { return l.jitter; }},
        {"orient", [](qel::LightSource& l) { l.orient = true; },
         [](const qel::LightSource& l) -> bool { return l.orient; }},
        {"circular", [](qel::LightSource& l) { l.circular = true; },
         [](const qel::LightSource& l) -> bool { return l.circular; }},
        {"parallel", [](qel::LightSource& l) { l.parallel = true; },
         [](const qel::LightSource& l) -> bool { return l.parallel; }},
        {"photon_area_light", [](qel::LightSource& l) { l.photon_area_light = true; },
         [](const qel::LightSource& l) -> bool { return l.photon_area_light; }},
        {"media_attenuation", [](qel::LightSource& l) { l.media_attenuation = true; },
         [](const qel::LightSource& l) -> bool { return l.media_attenuation; }},
        {"media_interaction off", [](qel::LightSource& l) { l.media_interaction = false; },
         [](const qel::LightSource& l) -> bool { return !l.media_interaction; }},
        {"light_group_light", [](qel::LightSource& l) { l.light_group_light = true; },
         [](const qel::LightSource& l) -> bool { return l.light_group_light; }},
    };
    for (const FlagCase& f : flags)
    {
        SCOPED_TRACE(f.name);
        qel::LightSource source;
        source.light_type = qel::CylinderSource;
        f.set(source);
        // The source lives on the stack and is merely read here; the copy is a separate object
        // that has to go through Destroy_Object at the end of the round.
        qel::ObjectBase* copied = qel::Copy_Object(&source);
        const auto& c = *static_cast<qel::LightSource*>(copied);
        EXPECT_EQ(c.light_type, qel::CylinderSource);
        // Asks the copy for each of the ten flags and expects true from the one that was set.
        // Comparing row addresses identifies it, so a setter that spills into a neighbouring bit
        // fails under that neighbour's name.
        for (const FlagCase& other : flags)
            EXPECT_EQ(other.get(c), &other == &f) << other.name;
        qel::Destroy_Object(copied);
    }
}

TEST(CubicSpline, SmoothStepBetweenLowAndHigh)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        // With t = (x - low) / (high - low) the curve is t * t * (3 - 2t), held at 0 below low and
        // at 1 above high. For x = 0.25 that is 0.0625 * 2.5 = 0.15625, and for 0.75 it is 0.5625
        // * 1.5 = 0.84375. Equal ends must not reach the division, and NaN, for which comparisons
        // are false, must still end at 0.
        double low, high, x, expected;
    };
    const std::vector<Case> cases = {
        {0, 1, -0.5, 0},
        {0, 1, 0, 0},
        {0, 1, 0.25, 0.15625},
        {0, 1, 0.5, 0.5},
        {0, 1, 0.75, 0.84375},
        {0, 1, 1, 1},
        {0, 1, 2, 1},
        {2, 4, 3, 0.5},
        // Equal ends: a plain step, low tested first.
        {1, 1, 0.5, 0},
        {1, 1, 1, 1},
        {1, 1, 2, 1},
        {0, 1, nan, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(qel::cubic_spline(c.low, c.high, c.x), c.expected)
            << c.low << " " << c.high << " " << c.x;
}

// One light at the origin aiming along +z, lighting a point; unless given,
// the light ray runs from the point towards the light and the distance is
// the point's.
struct AttenuationCase
{
    // Rows name their fields with designated initialisers, which have to follow the order of
    // declaration. A new field therefore has to be placed where the existing rows can still be
    // written in order.
    const char* name;
    qel::LightType type = qel::PointSource;
    double tightness = 0.0;
    // For a spotlight, radius and falloff are cosines, so the inner edge has the larger number;
    // for a cylinder they are lengths from the axis, and the outer edge is the larger.
    double radius = 0.0;
    double falloff = 0.0;
    double fadeDistance = 0.0;
    double fadePower = 0.0;
    qel::Vector3d point = qel::Vector3d(0, 0, 10);
    // The zero vector stands for a direction to be derived from the point.
    qel::Vector3d rayDirection = qel::Vector3d();
    // Optional rather than zero by default, because a distance of 0 is a case of its own in the
    // tables.
    std::optional<double> distance = std::nullopt;
    double expected = 0.0;
    qel::Vector3d axis = qel::Vector3d(0, 0, 1);
};

// The point at distance 10 whose direction from the light has the cosine c
// with the axis.
qel::Vector3d OnCone(double c)
{
    // For c = 0.8 this is (6, 0, 8), of length 10. The cosine must lie between -1 and 1, or the
    // root is NaN; a negative one puts the point behind the light.
    return qel::Vector3d(std::sqrt(1.0 - c * c), 0, c) * 10.0;
}

void ExpectAttenuation(const std::vector<AttenuationCase>& cases)
{
    for (const AttenuationCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::LightSource light;
        light.light_type = c.type;
        light.direction = c.axis;
        light.tightness = c.tightness;
        light.radius = c.radius;
        light.falloff = c.falloff;
        light.fade_distance = c.fadeDistance;
        light.fade_power = c.fadePower;
        const qel::Vector3d towards = light.center - c.point;
        // A point at the light itself would divide zero by zero here. Rows that want the distance
        // 0 therefore keep their point and set the distance instead.
        const qel::Vector3d direction =
            c.rayDirection == qel::Vector3d() ? towards / towards.length() : c.rayDirection;
        const double distance = c.distance.value_or(towards.length());
        const double result = qel::Attenuate_Light(&light, qel::Ray(c.point, direction), distance);
        // Reported apart from the value, so that NaN or infinity is named as such and not just as
        // a number that missed its mark.
        EXPECT_TRUE(std::isfinite(result));
        EXPECT_NEAR(result, c.expected, 1e-12);
    }
}

// The expected factor is 2 / (1 + (distance / fade distance) ^ power), taken with magnitudes. At
// distance 10 with fade distance 5 and power 2 that is 2 / (1 + 4) = 0.4; at the fade distance it
// is 1, and at the light it is 2, so close points are brightened.
TEST(LightAttenuation, DistanceFading)
{
    using qel::ShadowlessSource;
    using qel::SpotlightSource;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fading is off, with factor 1, when the power or the fade distance is zero, NaN or as tiny as
    // 1e-10. A NaN distance is treated differently: it gives 0 even where no fading is asked for.
    ExpectAttenuation({
        {.name = "no fading power", .fadeDistance = 5, .expected = 1},
        {.name = "no fade distance", .fadePower = 2, .expected = 1},
        {.name = "tiny fade distance", .fadeDistance = 1e-10, .fadePower = 2, .expected = 1},
        {.name = "at the fade distance", .fadeDistance = 10, .fadePower = 2, .expected = 1},
        {.name = "at the light", .fadeDistance = 5, .fadePower = 2, .distance = 0, .expected = 2},
        {.name = "twice the fade distance", .fadeDistance = 5, .fadePower = 2, .expected = 0.4},
        {.name = "linear", .fadeDistance = 5, .fadePower = 1, .distance = 15, .expected = 0.5},
        {.name = "square root", .fadeDistance = 4, .fadePower = 0.5, .distance = 16, .expected = 2.0 / 3.0},
        {.name = "shadowless", .type = ShadowlessSource, .fadeDistance = 5, .fadePower = 2, .expected = 0.4},
        {.name = "spotlight on its axis",
         .type = SpotlightSource,
         .fadeDistance = 5,
         .fadePower = 2,
         .expected = 0.4},
        // The sign of the fade distance does not matter.
        {.name = "negative fade distance", .fadeDistance = -5, .fadePower = 2, .expected = 0.4},
        {.name = "negative, linear at it", .fadeDistance = -10, .fadePower = 1, .expected = 1},
        {.name = "negative, square root",
         .fadeDistance = -4,
         .fadePower = 0.5,
         .distance = 16,
         .expected = 2.0 / 3.0},
        {.name = "negative, at the light",
         .fadeDistance = -5,
         .fadePower = 1.5,
         .distance = 0,
         .expected = 2},
        {.name = "negative distance",
         .fadeDistance = 5,
         .fadePower = 1,
         .distance = -10,
         .expected = 2.0 / 3.0},
        // Unmeasurable distances and fading parameters stay finite.
        {.name = "infinite distance", .fadeDistance = 5, .fadePower = 2, .distance = inf, .expected = 0},
        {.name = "NaN distance", .fadeDistance = 5, .fadePower = 2, .distance = nan, .expected = 0},
        {.name = "NaN distance, no fading", .distance = nan, .expected = 0},
        {.name = "NaN fade distance", .fadeDistance = nan, .fadePower = 2, .expected = 1},
        {.name = "NaN fade power", .fadeDistance = 5, .fadePower = nan, .expected = 1},
        {.name = "infinite fade power", .fadeDistance = 5, .fadePower = inf, .expected = 0},
    });
}

TEST(LightAttenuation, SpotlightCone)
{
    const qel::LightType spot = qel::SpotlightSource;
    // NaN is tried in the ray, the axis and the tightness in turn. The tightness of -5000 reaches
    // infinity by another way: 0.8 to that power is about 10 to the 484th, beyond the range of a
    // double, and must come out as 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Hotspot at cosine 0.9, edge at 0.7: cosine 0.8 lies half-way.
    ExpectAttenuation({
        {.name = "on the axis",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(1),
         .expected = 1},
        {.name = "in the hotspot",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.95),
         .expected = 1},
        {.name = "hotspot with tightness",
         .type = spot,
         .tightness = 2,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.95),
         .expected = 0.9025},
        {.name = "half-way",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.8),
         .expected = 0.5},
        {.name = "quarter-way",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.75),
         .expected = 0.15625},
        {.name = "half-way with tightness",
         .type = spot,
         .tightness = 2,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.8),
         .expected = 0.32},
        {.name = "at the falloff",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.7),
         .expected = 0},
        {.name = "outside the cone",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0.5),
         .expected = 0},
        {.name = "beside the light",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = OnCone(0),
         .expected = 0},
        {.name = "behind the light", .type = spot, .tightness = 2, .point = OnCone(-0.5), .expected = 0},
        {.name = "no hotspot: power only",
         .type = spot,
         .tightness = 2,
         .falloff = 0.7,
         .point = OnCone(0.5),
         .expected = 0.25},
        {.name = "no hotspot, no tightness", .type = spot, .point = OnCone(0.1), .expected = 1},
        {.name = "faded half-way",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .fadeDistance = 5,
         .fadePower = 2,
         .point = OnCone(0.8),
         .expected = 0.2},
        // Without a distance the ray direction keeps its sign.
        {.name = "no distance, along the axis",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .rayDirection = OnCone(0.8) / 10.0,
         .distance = 0,
         .expected = 0.5},
        {.name = "with distance, along the axis",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .rayDirection = OnCone(0.8) / 10.0,
         .expected = 0},
        {.name = "tilted axis",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .point = qel::Vector3d(8, 6, 0),
         .expected = 0.5,
         .axis = qel::Vector3d(1, 0, 0)},
        // Unmeasurable rays bring no light.
        {.name = "NaN ray",
         .type = spot,
         .radius = 0.9,
         .falloff = 0.7,
         .rayDirection = qel::Vector3d(nan, 0, 0),
         .expected = 0},
        {.name = "NaN axis", .type = spot, .expected = 0, .axis = qel::Vector3d(0, 0, nan)},
        {.name = "NaN tightness", .type = spot, .tightness = nan, .point = OnCone(0.8), .expected = 0},
        {.name = "overflowing tightness",
         .type = spot,
         .tightness = -5000,
         .point = OnCone(0.8),
         .expected = 0},
    });
}

// The factor is (1 - len / falloff) raised to the tightness, where len is the distance from the
// axis. In the core, len 0.5 gives 0.75 squared = 0.5625. In the edge the smooth step joins in:
// len 1.5 leaves 0.25, half of the span, so tightness 1 gives 0.5 * 0.25 = 0.125. Points in or
// behind the plane through the light get nothing, even on the axis.
TEST(LightAttenuation, CylinderFalloff)
{
    const qel::LightType cyl = qel::CylinderSource;
    // The row with the NaN point sets its own ray direction and distance, because the derived ones
    // would be NaN as well and the position would not be tested by itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Gives the oblique axis (s, s, 0) unit length. The point (3s, 3s, 1.5) then lies 3 along that
    // axis and 1.5 away from it, which matches the half-way row.
    const double s = std::sqrt(0.5);
    // Core radius 1, outer radius 2: the smooth edge spans 1 - len/2 from 0
    // to 0.5.
    ExpectAttenuation({
        {.name = "in the core", .type = cyl, .radius = 1, .falloff = 2, .point = {0.5, 0, 3}, .expected = 1},
        {.name = "core with tightness",
         .type = cyl,
         .tightness = 2,
         .radius = 1,
         .falloff = 2,
         .point = {0.5, 0, 3},
         .expected = 0.5625},
        {.name = "at the core radius",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {1, 0, 3},
         .expected = 1},
        {.name = "half-way out",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {1.5, 0, 3},
         .expected = 0.5},
        {.name = "half-way with tightness",
         .type = cyl,
         .tightness = 1,
         .radius = 1,
         .falloff = 2,
         .point = {1.5, 0, 3},
         .expected = 0.125},
        {.name = "three quarters out",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {1.75, 0, 3},
         .expected = 0.15625},
        {.name = "no core",
         .type = cyl,
         .tightness = 1,
         .falloff = 2,
         .point = {1.5, 0, 3},
         .expected = 0.25},
        {.name = "at the outer radius",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {2, 0, 3},
         .expected = 0},
        {.name = "beyond it", .type = cyl, .radius = 1, .falloff = 2, .point = {0, 3, 3}, .expected = 0},
        {.name = "in the base plane",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {0.5, 0, 0},
         .expected = 0},
        {.name = "behind the base",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {0, 0, -1},
         .expected = 0},
        {.name = "oblique axis",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = qel::Vector3d(3 * s, 3 * s, 1.5),
         .expected = 0.5,
         .axis = qel::Vector3d(s, s, 0)},
        {.name = "faded core",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .fadeDistance = 5,
         .fadePower = 2,
         .point = {0, 0, 10},
         .expected = 0.4},
        {.name = "no outer radius", .type = cyl, .point = {0, 0, 3}, .expected = 0},
        // Unmeasurable points and axes bring no light.
        {.name = "NaN point",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {nan, 0, 3},
         .rayDirection = {0, 0, -1},
         .distance = 3,
         .expected = 0},
        {.name = "NaN outer radius", .type = cyl, .falloff = nan, .point = {0, 0, 3}, .expected = 0},
        {.name = "no axis",
         .type = cyl,
         .radius = 1,
         .falloff = 2,
         .point = {0, 0, 3},
         .expected = 0,
         .axis = qel::Vector3d()},
    });
}

} // namespace
