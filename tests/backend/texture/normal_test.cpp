// Normals: the record's life cycle, the numeric gradient with bump sizes and
// slope maps, normal maps (pattern-valued and uv-mapped), averages, the
// pattern kinds with their own perturbation, the errors, and defined results
// at huge and not-a-number points.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "testsupport/patternfixture.h"
#include "testsupport/scriptedobject.h"

namespace
{

using qel::Tnormal_Struct;
using qel::Vector3d;

struct NormalDeleter
{
    void operator()(Tnormal_Struct* n) const { qel::Destroy_Tnormal(n); }
};
using NormalPtr = std::unique_ptr<Tnormal_Struct, NormalDeleter>;

// The perturbation that a linear pattern of unit slope along the axis gets
// from the numeric gradient: -5 amount 0.02 times the sum of d d^T over the
// tetrahedron, which is 4/3 of the identity.
double LinearGradientShift(double amount)
{
    return -5.0 * amount * 0.02 * 4.0 / 3.0;
}

Vector3d Unit(const Vector3d& v)
{
    return v / v.length();
}

void ExpectNear(const Vector3d& actual, const Vector3d& expected, double tolerance = 1e-9)
{
    EXPECT_NEAR(actual[0], expected[0], tolerance);
    EXPECT_NEAR(actual[1], expected[1], tolerance);
    EXPECT_NEAR(actual[2], expected[2], tolerance);
}

class NormalTest : public qel_test::PatternTest
{
protected:
    static NormalPtr Make(unsigned short type, float amount = 0.5f)
    {
        NormalPtr n(qel::Create_Tnormal());
        n->pattern.type = type;
        n->amount = amount;
        return n;
    }

    // A gradient normal along the axis: the pattern value is the coordinate.
    static NormalPtr Linear(int axis, float amount = 0.5f)
    {
        NormalPtr n = Make(qel::GradientPattern, amount);
        n->pattern.vals.gradient[0] = axis == 0 ? 1.0 : 0.0;
        n->pattern.vals.gradient[1] = axis == 1 ? 1.0 : 0.0;
        n->pattern.vals.gradient[2] = axis == 2 ? 1.0 : 0.0;
        return n;
    }

    // A map of the type whose entries are given their values; the caller
    // fills the payloads.
    static qel::Blend_Map_Struct* Map(unsigned char type, const std::vector<float>& values)
    {
        qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
        map->map_type = type;
        map->entries = qel::Create_BMap_Entries(static_cast<int>(values.size()));
        map->entry_count = static_cast<short>(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            map->entries[i].value = values[i];
        return map;
    }

    // A normal map over the pattern whose entries hold the given normals,
    // which it then owns.
    static void SetNormalMap(Tnormal_Struct* n, const std::vector<float>& values,
                             std::vector<NormalPtr> entries)
    {
        n->pattern.blend_map = Map(qel::NormalBlendMap, values);
        for (std::size_t i = 0; i < entries.size(); ++i)
            n->pattern.blend_map->entries[i].vals.tnormal = entries[i].release();
    }

    static void SetSlopeMap(Tnormal_Struct* n, const std::vector<std::vector<double>>& entries)
    {
        std::vector<float> values;
        for (const auto& e : entries)
            values.push_back(static_cast<float>(e[0]));
        n->pattern.blend_map = Map(qel::SlopeBlendMap, values);
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            n->pattern.blend_map->entries[i].vals.point_slope[0] = entries[i][1];
            n->pattern.blend_map->entries[i].vals.point_slope[1] = entries[i][2];
        }
    }

    Vector3d Perturb(const Tnormal_Struct* n, const Vector3d& point,
                     Vector3d normal = Vector3d(0.0, 0.0, 1.0), qel::Intersection* hit = nullptr)
    {
        qel::Perturb_Normal(normal.data(), n, point.data(), hit, nullptr, thread.get());
        return normal;
    }
};

TEST_F(NormalTest, CreateCopyAndDestroy)
{
    NormalPtr n(qel::Create_Tnormal());
    EXPECT_EQ(n->pattern.type, qel::NoPattern);
    EXPECT_EQ(n->pattern.references, 1);
    EXPECT_EQ(n->pattern.blend_map, nullptr);
    EXPECT_FLOAT_EQ(n->amount, 0.5f);
    EXPECT_FLOAT_EQ(n->delta, 0.02f);

    EXPECT_EQ(qel::Copy_Tnormal(nullptr), nullptr);
    qel::Destroy_Tnormal(nullptr);

    // A normal map of normals with warps of their own, shared by the copy.
    NormalPtr source = Make(qel::GradientPattern, 0.75f);
    source->delta = 0.01f;
    const double scale[3] = {2.0, 2.0, 2.0};
    qel::Scale_Tpattern(&source->pattern, scale);
    std::vector<NormalPtr> entries;
    entries.push_back(Make(qel::BumpsPattern));
    entries.push_back(Linear(0));
    qel::Scale_Tpattern(&entries[1]->pattern, scale);
    SetNormalMap(source.get(), {0.0f, 1.0f}, std::move(entries));

    NormalPtr copy(qel::Copy_Tnormal(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pattern.type, qel::GradientPattern);
    EXPECT_FLOAT_EQ(copy->amount, 0.75f);
    EXPECT_FLOAT_EQ(copy->delta, 0.01f);
    EXPECT_EQ(copy->pattern.blend_map, source->pattern.blend_map);
    EXPECT_EQ(source->pattern.blend_map->references, 2);
    ASSERT_NE(copy->pattern.warps, nullptr);
    EXPECT_NE(copy->pattern.warps, source->pattern.warps);

    const Vector3d p(0.3, 0.4, 0.5);
    const Vector3d before = Perturb(source.get(), p);
    copy.reset();
    EXPECT_EQ(source->pattern.blend_map->references, 1);
    ExpectNear(Perturb(source.get(), p), before, 0.0);
}

TEST_F(NormalTest, NullRecordLeavesNormalAndHitAlone)
{
    qel::Intersection hit;
    hit.perturbedNormal = Vector3d(7.0, 8.0, 9.0);
    const Vector3d n = Perturb(nullptr, Vector3d(1.0, 2.0, 3.0), Vector3d(0.0, 0.0, 2.0), &hit);
    ExpectNear(n, Vector3d(0.0, 0.0, 2.0), 0.0);
    ExpectNear(hit.perturbedNormal, Vector3d(7.0, 8.0, 9.0), 0.0);
}

// A gradient normal over a pattern that does not change around the point
// adds nothing; the four samples cancel.
TEST_F(NormalTest, ConstantPatternLeavesNormalUnchanged)
{
    struct Case
    {
        const char* name;
        unsigned short type;
        Vector3d point;
    };
    const Case cases[] = {
        {"checker inside a cell", qel::CheckerPattern, Vector3d(0.5, 0.5, 0.5)},
        {"checker in an odd cell", qel::CheckerPattern, Vector3d(1.5, 0.5, 0.5)},
        {"gradient without direction", qel::GradientPattern, Vector3d(0.3, 0.2, 0.1)},
        {"cubic off the diagonals", qel::CubicPattern, Vector3d(0.9, 0.1, 0.2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Make(c.type, 3.0f);
        n->pattern.frequency = 0.0f;
        qel::Intersection hit;
        const Vector3d result = Perturb(n.get(), c.point, Vector3d(0.0, 0.6, 0.8), &hit);
        ExpectNear(result, Vector3d(0.0, 0.6, 0.8), 1e-7);
        ExpectNear(hit.perturbedNormal, result, 0.0);
    }

    // bumps with no bump size only normalises on the way back.
    NormalPtr bumps = Make(qel::BumpsPattern, 0.0f);
    ExpectNear(Perturb(bumps.get(), Vector3d(0.3, 0.7, 1.1), Vector3d(0.0, 3.0, 4.0)),
               Vector3d(0.0, 0.6, 0.8));
}

// The bump size scales the gradient's tilt; the sampling distance does not
// change it for a linear pattern.
TEST_F(NormalTest, BumpSizesScaleTheGradient)
{
    const float amounts[] = {0.0f, 0.25f, 0.5f, 1.0f, 4.0f, -1.0f};
    const float deltas[] = {0.02f, 0.005f, 0.1f};
    for (float amount : amounts)
        for (float delta : deltas)
        {
            SCOPED_TRACE(::testing::Message() << "amount " << amount << " delta " << delta);
            NormalPtr n = Linear(0, amount);
            n->delta = delta;
            const double shift = LinearGradientShift(amount);
            ExpectNear(Perturb(n.get(), Vector3d(0.4, 0.5, 0.5)), Unit(Vector3d(shift, 0.0, 1.0)), 1e-6);
        }

    // A zero sampling distance samples one point four times: no tilt.
    NormalPtr flat = Linear(0);
    flat->delta = 0.0f;
    ExpectNear(Perturb(flat.get(), Vector3d(0.4, 0.5, 0.5)), Vector3d(0.0, 0.0, 1.0));
}

// The pattern's transforms carry the normal into and out of pattern space;
// no_bump_scale keeps it from being renormalised.
TEST_F(NormalTest, WarpsAndNoBumpScale)
{
    NormalPtr rotated = Linear(0);
    const double quarter[3] = {0.0, 0.0, 90.0};
    qel::Rotate_Tpattern(&rotated->pattern, quarter);
    // The pattern now rises along y.
    const double shift = LinearGradientShift(0.5);
    ExpectNear(Perturb(rotated.get(), Vector3d(0.5, -0.4, 0.5)), Unit(Vector3d(0.0, shift, 1.0)), 1e-6);

    NormalPtr raw = Linear(0);
    raw->pattern.flags |= qel::PATFLAG_NO_BUMP_SCALE;
    ExpectNear(Perturb(raw.get(), Vector3d(0.4, 0.5, 0.5), Vector3d(0.0, 0.0, 2.0)),
               Vector3d(shift, 0.0, 2.0), 1e-6);
}

// A slope map reshapes the value through a cubic Hermite curve between
// (height, slope) entries.
TEST_F(NormalTest, SlopeMapsReshapeTheValue)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<double>> entries; // value, height, slope
        double factor;                            // of the unmapped tilt
    };
    const Case cases[] = {
        {"identity curve", {{0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}}, 1.0},
        {"doubled curve", {{0.0, 0.0, 2.0}, {1.0, 2.0, 2.0}}, 2.0},
        {"inverted curve", {{0.0, 1.0, -1.0}, {1.0, 0.0, -1.0}}, -1.0},
        {"flat curve", {{0.0, 0.5, 0.0}, {1.0, 0.5, 0.0}}, 0.0},
        {"one entry", {{0.5, 0.7, 3.0}}, 0.0},
        {"beyond the entries", {{0.0, 0.0, 1.0}, {0.2, 0.3, 1.0}}, 0.0},
    };
    const double shift = LinearGradientShift(0.5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Linear(0);
        SetSlopeMap(n.get(), c.entries);
        ExpectNear(Perturb(n.get(), Vector3d(0.4, 0.5, 0.5)), Unit(Vector3d(c.factor * shift, 0.0, 1.0)),
                   1e-6);
    }

    // Between entries with slope 0 the curve is the smoothstep of the two
    // heights: at t = 0.5 its slope is 1.5 times the height difference.
    NormalPtr smooth = Linear(0);
    SetSlopeMap(smooth.get(), {{0.0, 0.0, 0.0}, {1.0, 1.0, 0.0}});
    ExpectNear(Perturb(smooth.get(), Vector3d(0.5, 0.5, 0.5)), Unit(Vector3d(1.5 * shift, 0.0, 1.0)), 1e-4);
}

// A normal map blends the perturbations of the entries around the value.
TEST_F(NormalTest, NormalMapsBlendTheEntries)
{
    const Vector3d p(0.25, 0.5, 0.5);
    const Vector3d alongX = Perturb(Linear(0).get(), p);
    const Vector3d alongY = Perturb(Linear(1).get(), p);

    struct Case
    {
        const char* name;
        Vector3d point;
        Vector3d expected;
    };
    const Case cases[] = {
        {"a quarter of the way", p, Unit(alongX * 0.75 + alongY * 0.25)},
        {"on the first entry", Vector3d(0.0, 0.5, 0.5), Perturb(Linear(0).get(), Vector3d(0.0, 0.5, 0.5))},
        {"on the last entry", Vector3d(1.0, 0.5, 0.5), Perturb(Linear(1).get(), Vector3d(1.0, 0.5, 0.5))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Linear(0);
        std::vector<NormalPtr> entries;
        entries.push_back(Linear(0));
        entries.push_back(Linear(1));
        SetNormalMap(n.get(), {0.0f, 1.0f}, std::move(entries));
        qel::Intersection hit;
        const Vector3d result = Perturb(n.get(), c.point, Vector3d(0.0, 0.0, 1.0), &hit);
        ExpectNear(result, c.expected, 1e-9);
        ExpectNear(hit.perturbedNormal, result, 0.0);
    }

    // A map without entries leaves the normal as it was.
    NormalPtr empty = Linear(0);
    SetNormalMap(empty.get(), {}, {});
    ExpectNear(Perturb(empty.get(), p, Vector3d(0.0, 0.0, 2.0)), Vector3d(0.0, 0.0, 2.0), 0.0);
}

// A uv-mapped normal map perturbs by its first entry at the hit's surface
// coordinates; without a hit there are none and the normal stays.
TEST_F(NormalTest, UVMappedNormalMaps)
{
    qel_test::ScriptedObject object;
    NormalPtr n = Make(qel::UVMappingPattern);
    std::vector<NormalPtr> entries;
    entries.push_back(Make(qel::BumpsPattern, 1.0f));
    entries.push_back(Linear(0));
    SetNormalMap(n.get(), {0.0f, 1.0f}, std::move(entries));

    // The plain object's surface coordinates are the hit's x and y.
    qel::Intersection hit(1.0, Vector3d(0.3, 0.7, 5.0), &object);
    const Vector3d expected = Perturb(n->pattern.blend_map->entries[0].vals.tnormal, Vector3d(0.3, 0.7, 0.0));
    const Vector3d result = Perturb(n.get(), Vector3d(9.0, 9.0, 9.0), Vector3d(0.0, 0.0, 1.0), &hit);
    ExpectNear(result, expected, 1e-12);
    ExpectNear(hit.perturbedNormal, result, 0.0);
    EXPECT_GT(std::fabs(result[0]) + std::fabs(result[1]), 1e-3);

    const Vector3d without = Perturb(n.get(), Vector3d(0.3, 0.7, 0.0), Vector3d(0.0, 0.0, 2.0));
    ExpectNear(without, Vector3d(0.0, 0.0, 2.0), 0.0);

    // uv_mapping without a normal map cannot perturb.
    NormalPtr bare = Make(qel::UVMappingPattern);
    EXPECT_THROW(Perturb(bare.get(), Vector3d(0.3, 0.7, 0.0), Vector3d(0.0, 0.0, 1.0), &hit),
                 qel_base::Exception);
}

// An average normal weights the entries' perturbations by their values;
// weights that sum to zero, or no map, leave the normal as it was.
TEST_F(NormalTest, AveragesWeightTheEntries)
{
    const Vector3d p(0.4, 0.5, 0.5);
    const Vector3d alongX = Perturb(Linear(0).get(), p);
    const Vector3d alongY = Perturb(Linear(1).get(), p);

    struct Case
    {
        const char* name;
        std::vector<float> weights;
        Vector3d expected;
    };
    const Case cases[] = {
        {"weights 1 and 3", {1.0f, 3.0f}, Unit(alongX * 0.25 + alongY * 0.75)},
        {"equal weights", {2.0f, 2.0f}, Unit(alongX * 0.5 + alongY * 0.5)},
        {"one weight zero", {0.0f, 5.0f}, alongY},
        {"weights 2 and -1", {2.0f, -1.0f}, Unit(alongX * 2.0 - alongY)},
        {"weights summing to zero", {1.0f, -1.0f}, Vector3d(0.0, 0.0, 2.0)},
        {"zero weights", {0.0f, 0.0f}, Vector3d(0.0, 0.0, 2.0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Make(qel::AveragePattern);
        std::vector<NormalPtr> entries;
        entries.push_back(Linear(0));
        entries.push_back(Linear(1));
        SetNormalMap(n.get(), c.weights, std::move(entries));
        qel::Intersection hit;
        const Vector3d result = Perturb(n.get(), p, Vector3d(0.0, 0.0, 2.0), &hit);
        ExpectNear(result, c.expected, 1e-9);
        ExpectNear(hit.perturbedNormal, result, 0.0);
    }

    NormalPtr unmapped = Make(qel::AveragePattern);
    ExpectNear(Perturb(unmapped.get(), p, Vector3d(0.0, 0.0, 2.0)), Vector3d(0.0, 0.0, 2.0), 0.0);
}

// The noise kinds with their own formulas, against the noise functions.
TEST_F(NormalTest, NoiseKinds)
{
    const Vector3d p(0.37, -1.21, 2.05);
    const Vector3d n0(0.0, 0.0, 1.0);
    Vector3d g;
    qel::DNoise(g.data(), p.data());

    const Vector3d bumps = n0 + g * 0.5;
    const double noise = qel::Noise(p.data(), 2);
    const Vector3d dents = n0 + g * (0.5 * noise * noise * noise);
    Vector3d sum;
    for (double k = 1.0; k <= 512.0; k *= 2.0)
    {
        Vector3d gk;
        const Vector3d pk = p * k;
        qel::DNoise(gk.data(), pk.data());
        sum += Vector3d(std::fabs(gk[0] / k), std::fabs(gk[1] / k), std::fabs(gk[2] / k));
    }
    const Vector3d wrinkles = n0 + sum * 0.5;

    struct Case
    {
        const char* name;
        unsigned short type;
        Vector3d expected;
    };
    const Case cases[] = {
        {"bumps", qel::BumpsPattern, Unit(bumps)},
        {"dents", qel::DentsPattern, Unit(dents)},
        {"wrinkles", qel::WrinklesPattern, Unit(wrinkles)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Make(c.type);
        ExpectNear(Perturb(n.get(), p, n0), c.expected, 1e-9);
    }
}

// waves and ripples tilt the normal towards or away from each wave source.
TEST_F(NormalTest, WavesAndRipples)
{
    auto table = std::make_shared<qel::WaveTable>();
    table->sources = {Vector3d(0.0, 0.0, 0.0)};
    table->frequencies = {0.5};
    thread->waves = table;
    const Vector3d p(1.25, 0.0, 0.0);
    struct Case
    {
        const char* name;
        unsigned short type;
        Vector3d expected;
    };
    // ripples: cycloidal(1.25) = 1; waves: cycloidal(0.625) = -sqrt(1/2),
    // divided by the source frequency 0.5.
    const Case cases[] = {
        {"ripples", qel::RipplesPattern, Unit(Vector3d(0.5, 0.0, 1.0))},
        {"waves", qel::WavesPattern, Unit(Vector3d(-std::sqrt(0.5), 0.0, 1.0))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NormalPtr n = Make(c.type);
        ExpectNear(Perturb(n.get(), p), c.expected, 1e-9);
    }

    // A second source at the point itself counts distance 1 and adds
    // nothing, but halves the share of the first.
    table->sources.push_back(p);
    table->frequencies.push_back(0.5);
    NormalPtr ripples = Make(qel::RipplesPattern);
    ExpectNear(Perturb(ripples.get(), p), Unit(Vector3d(0.25, 0.0, 1.0)), 1e-9);
}

TEST_F(NormalTest, QuiltedTakesNegativeWholeNumbersAsCellTops)
{
    struct Case
    {
        double x;
        double fx;
    };
    // A coordinate of -2 lies at the top (+0.5) of its cell, +2 at the
    // bottom (-0.5).
    const Case cases[] = {{-2.0, 0.5}, {2.0, -0.5}, {-1.75, -0.25}, {0.75, 0.25}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.x);
        NormalPtr n = Make(qel::QuiltedPattern);
        n->pattern.vals.quilted.control0 = 1.0f;
        n->pattern.vals.quilted.control1 = 1.0f;
        const Vector3d F(c.fx, -0.25, -0.25);
        const double q = qel::quilt_cubic(F.length(), 1.0, 1.0);
        ExpectNear(Perturb(n.get(), Vector3d(c.x, 0.25, 0.25)), Unit(Vector3d(0.0, 0.0, 1.0) + F * (0.5 * q)),
                   1e-9);
    }
}

TEST_F(NormalTest, Facets)
{
    auto facets = [](double size, double coords)
    {
        NormalPtr n = Make(qel::FacetsPattern);
        n->pattern.vals.facets.size = size;
        n->pattern.vals.facets.coords = coords;
        n->pattern.vals.facets.metric = 2.0;
        return n;
    };
    const Vector3d p(0.31, 0.47, 0.83);
    const Vector3d n0 = Unit(Vector3d(0.2, 0.3, 0.9));

    // Without coords the normal becomes the nearest jittered point around the
    // scaled normal: a direction close to it.
    NormalPtr plain = facets(0.1, 0.0);
    const Vector3d tilted = Perturb(plain.get(), p, n0);
    EXPECT_NEAR(tilted.length(), 1.0, 1e-12);
    EXPECT_GT(qel::dot(tilted, n0), 0.9);

    // Sizes below 1e-6 all scale by 1e6.
    const Vector3d tiny = Perturb(facets(1e-9, 0.0).get(), p, n0);
    ExpectNear(Perturb(facets(0.0, 0.0).get(), p, n0), tiny, 0.0);
    ExpectNear(Perturb(facets(-3.0, 0.0).get(), p, n0), tiny, 0.0);

    // The per-thread neighbourhood cache never changes a result: the same
    // answers after other cells, and without thread data.
    NormalPtr coords = facets(0.5, 1.0);
    const Vector3d first = Perturb(coords.get(), p, n0);
    Perturb(coords.get(), Vector3d(40.0, -7.0, 3.0), n0);
    Perturb(plain.get(), p, Vector3d(1.0, 0.0, 0.0));
    ExpectNear(Perturb(coords.get(), p, n0), first, 0.0);
    Vector3d unthreaded = n0;
    qel::Perturb_Normal(unthreaded.data(), coords.get(), p.data(), nullptr, nullptr, nullptr);
    ExpectNear(unthreaded, first, 0.0);
}

TEST_F(NormalTest, ErrorsLeaveTheNormalAlone)
{
    struct Case
    {
        unsigned short type;
        const char* text;
    };
    const Case cases[] = {
        {qel::NoPattern, "Normal pattern not yet implemented."},
        {qel::PlainPattern, "Normal pattern not yet implemented."},
        {qel::UVMappingPattern, "Normal pattern not yet implemented."},
        {60, "Problem in Evaluate_TPat."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        NormalPtr n = Make(c.type);
        Vector3d normal(0.0, 0.0, 2.0);
        try
        {
            qel::Perturb_Normal(normal.data(), n.get(), Vector3d(0.5, 0.5, 0.5).data(), nullptr, nullptr,
                                thread.get());
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        ExpectNear(normal, Vector3d(0.0, 0.0, 2.0), 0.0);
    }
}

TEST_F(NormalTest, PostProcessing)
{
    NormalPtr none = Make(qel::NoPattern);
    try
    {
        qel::Post_Tnormal(none.get());
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(std::string(e.what()), "No normal type given.");
    }
    qel::Post_Tnormal(nullptr);

    // no_bump_scale passes on to the normals of a normal map, which are
    // post-processed too.
    NormalPtr n = Linear(0);
    n->pattern.flags |= qel::PATFLAG_NO_BUMP_SCALE;
    std::vector<NormalPtr> entries;
    entries.push_back(Linear(0));
    entries.push_back(Linear(1));
    SetNormalMap(n.get(), {0.0f, 1.0f}, std::move(entries));
    qel::Post_Tnormal(n.get());
    EXPECT_NE(n->pattern.flags & qel::PATFLAG_FINISHED, 0);
    for (int i = 0; i < 2; ++i)
    {
        const unsigned short flags = n->pattern.blend_map->entries[i].vals.tnormal->pattern.flags;
        EXPECT_NE(flags & qel::PATFLAG_FINISHED, 0);
        EXPECT_NE(flags & qel::PATFLAG_NO_BUMP_SCALE, 0);
    }
    // A second run changes nothing, even after the flag is taken away.
    n->pattern.flags &= static_cast<unsigned short>(~qel::PATFLAG_NO_BUMP_SCALE);
    n->pattern.type = qel::NoPattern;
    qel::Post_Tnormal(n.get());

    // The pigments of a pigment map are completed: none becomes plain black.
    NormalPtr pigmented = Make(qel::BozoPattern);
    pigmented->pattern.blend_map = Map(qel::PigmentBlendMap, {0.0f});
    pigmented->pattern.blend_map->entries[0].vals.pigment = qel::Create_Pigment();
    qel::Post_Tnormal(pigmented.get());
    EXPECT_EQ(pigmented->pattern.blend_map->entries[0].vals.pigment->pattern.type, qel::PlainPattern);

    // Colour and slope maps need nothing; map types 3 and 8 are refused.
    const unsigned char accepted[] = {qel::ColourBlendMap, qel::SlopeBlendMap};
    for (unsigned char type : accepted)
    {
        NormalPtr m = Make(qel::BozoPattern);
        m->pattern.blend_map = Map(type, {0.0f});
        EXPECT_NO_THROW(qel::Post_Tnormal(m.get()));
    }
    const unsigned char refused[] = {3, 8};
    for (unsigned char type : refused)
    {
        SCOPED_TRACE(static_cast<int>(type));
        NormalPtr m = Make(qel::BozoPattern);
        m->pattern.blend_map = Map(type, {});
        try
        {
            qel::Post_Tnormal(m.get());
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(std::string(e.what()), "Unknown pattern type in Post_Tnormal.");
        }
    }
}

// Points far out or not numbers give finite normals of unit length (or the
// normal as it came) on every path, and never a crash.
TEST_F(NormalTest, HugeAndNaNPointsGiveDefinedResults)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Vector3d points[] = {Vector3d(1e300, -1e300, 1e300), Vector3d(nan, nan, nan),
                               Vector3d(inf, -inf, 0.5), Vector3d(3e9, -5e9, 7e12), Vector3d(nan, 0.5, 0.5)};

    std::vector<NormalPtr> normals;
    const unsigned short kinds[] = {qel::WavesPattern, qel::RipplesPattern,  qel::WrinklesPattern,
                                    qel::BumpsPattern, qel::QuiltedPattern,  qel::FacetsPattern,
                                    qel::DentsPattern, qel::CheckerPattern,  qel::GranitePattern,
                                    qel::WoodPattern,  qel::GradientPattern, qel::LeopardPattern};
    for (unsigned short kind : kinds)
    {
        normals.push_back(Make(kind));
        if (kind == qel::FacetsPattern)
        {
            normals.back()->pattern.vals.facets.size = 0.1;
            normals.back()->pattern.vals.facets.coords = 1.0;
            normals.back()->pattern.vals.facets.metric = 2.0;
        }
        if (kind == qel::GradientPattern)
            normals.back()->pattern.vals.gradient[0] = 1.0;
    }
    NormalPtr mapped = Linear(0);
    std::vector<NormalPtr> entries;
    entries.push_back(Make(qel::BumpsPattern));
    entries.push_back(Linear(1));
    SetNormalMap(mapped.get(), {0.0f, 1.0f}, std::move(entries));
    normals.push_back(std::move(mapped));
    NormalPtr sloped = Linear(0);
    SetSlopeMap(sloped.get(), {{0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}});
    normals.push_back(std::move(sloped));

    for (const NormalPtr& n : normals)
        for (const Vector3d& p : points)
        {
            SCOPED_TRACE(::testing::Message()
                         << "type " << n->pattern.type << " at " << p[0] << " " << p[1] << " " << p[2]);
            qel::Intersection hit;
            const Vector3d result = Perturb(n.get(), p, Vector3d(0.0, 0.0, 1.0), &hit);
            ASSERT_TRUE(std::isfinite(result[0]) && std::isfinite(result[1]) && std::isfinite(result[2]));
            EXPECT_NEAR(result.length(), 1.0, 1e-9);
            ExpectNear(hit.perturbedNormal, result, 0.0);
        }
}

} // namespace
