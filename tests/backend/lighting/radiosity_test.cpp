/*
 * Exercises the radiosity sample cache from end to end: filing samples in octree cells, weighting
 * them for reuse, saving them as text lines, loading them back, and sharing the cache between
 * threads. Tests build samples with At, change single fields, and store them through a block pool
 * that is acquired, filled and released; with autosave on, the release is what puts the new
 * samples into the file. Lookups are checked against weights worked out by hand and against
 * ReferenceWeight, a plain search that applies the same rules in the same order. The statistics
 * counters are compared too, so a change in which samples are examined shows up even when the
 * averaged colour stays the same.
 */
#include "backend/lighting/radiosity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/support/statistics.h"
#include "base/fileinputoutput.h"
#include "base/path.h"
#include "base/platformbase.h"
#include "base/unicode.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::ot_block_struct;
using qel::ot_id_struct;
using qel::OT_PASS_FINAL;
using qel::RadiosityCache;
using qel::RenderStatistics;
using qel::RGBColour;
using qel::Vector3d;

// A sample as a test hands it to the cache.
struct Sample
{
    Vector3d point;
    Vector3d normal;
    // Unit direction from the sample towards its nearest surface. It decides on which side of the
    // sample the reuse radius shrinks.
    Vector3d toNearest;
    RGBColour colour;
    // Base reuse radius: a sample can serve a query closer than hmd times the error bound, so 1.0
    // with a bound of 1.8 reaches 1.8 units.
    double hmd;
    // The radius that remains when the query lies exactly in the toNearest direction.
    double nearest;
    double quality;
    // Counted from zero here, while the cache file writes it one higher: depth 0 becomes "C1".
    int depth;
    // Together with tile this limits reuse: during the pass that made a sample, it serves its own
    // tile and no other.
    int pass;
    int tile;
};

// ASSERT_TRUE leaves this helper only, not the calling test, so a refused sample is reported as a
// failure and the test carries on without it.
void Add(RadiosityCache& cache, RadiosityCache::BlockPool* pool, const Sample& s,
         RenderStatistics* stats = nullptr)
{
    ASSERT_TRUE(cache.AddBlock(pool, stats, s.point, s.normal, s.toNearest, s.colour, s.hmd, s.nearest,
                               s.quality, s.depth, s.pass, s.tile));
}

// Acquires one pool for the whole batch and releases it at the end. With autosave on, the file can
// be read right after this returns, even while the cache is still alive.
void AddAll(RadiosityCache& cache, const std::vector<Sample>& samples)
{
    RadiosityCache::BlockPool* pool = cache.AcquireBlockPool();
    for (const Sample& s : samples)
        Add(cache, pool, s);
    cache.ReleaseBlockPool(pool);
}

// A unit normal whose reuse error against (0, 0, 1) is the given value at
// zero distance: 2 sqrt(1 - cos) = error.
Vector3d NormalWithError(double error)
{
    // Solving 2 sqrt(1 - c) = error for the cosine gives c = 1 - (error / 2)^2; an error of 0.9
    // gives c = 0.7975. The x component then makes the length 1. The error may not exceed 2
    // sqrt(2), where c reaches -1 and the normal is fully reversed.
    const double c = 1.0 - (error / 2.0) * (error / 2.0);
    return Vector3d(std::sqrt(1.0 - c * c), 0.0, c);
}

// The defaults are neutral: hmd and nearest are both 1, so shrinking the radius towards the
// nearest surface changes nothing, and quality 1 leaves the weight as it is. Tests change just the
// field they are about.
Sample At(const Vector3d& p, const Vector3d& n = Vector3d(0, 0, 1), RGBColour colour = RGBColour(1, 1, 1))
{
    return Sample{p, n, Vector3d(-1, 0, 0), colour, 1.0, 1.0, 1.0, 0, 1, 0};
}

qel_base::Path PathOf(const std::string& name)
{
    return qel_base::Path(qel_base::UTF8toUCS2Lenient(name));
}

TEST(RadiosityRecursionSettingsTest, PerBounceValuesFollowTheSceneSettings)
{
    qel::SceneRadiositySettings settings; // count 35, error bound 1.8, nearest 5, brightness 1
    settings.recursionLimit = 3;
    const auto r = settings.GetRecursionSettings(false);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].sampleCount, 35);
    EXPECT_EQ(r[1].sampleCount, 17);
    EXPECT_EQ(r[2].sampleCount, 8);
    EXPECT_EQ(r[0].reuseCount, 5);
    EXPECT_EQ(r[1].reuseCount, 2);
    EXPECT_EQ(r[2].reuseCount, 1);
    // The first bounce files its samples with an eighth of the error bound, 0.225, which puts them
    // in much smaller cells than the 3.6 of the second bounce.
    EXPECT_DOUBLE_EQ(r[0].octreeSizeFactor, 1.8 / 8);
    EXPECT_DOUBLE_EQ(r[1].octreeSizeFactor, 3.6);
    EXPECT_DOUBLE_EQ(r[2].errorBound, 7.2);
    EXPECT_EQ(r[0].traceLevel, 1);
    EXPECT_EQ(r[1].traceLevel, 3);
    EXPECT_DOUBLE_EQ(r[1].rayWeight, 0.25);
    // A limit of zero must give an empty list, so callers may not index the first entry unchecked.
    settings.recursionLimit = 0;
    EXPECT_TRUE(settings.GetRecursionSettings(false).empty());
}

// Cell indices are taken after adding 1e7 to each coordinate, which keeps them positive: at edge
// 1, x = 0.3 falls in cell 10000000. The exponent is 127 for edge 1 and changes by one per
// doubling, so edge 1/64 is 121 and edge 8 is 130.
TEST(OctreeCellTest, BoxesAreFiledInTheSmallestCellWhoseReachHoldsThem)
{
    struct Case
    {
        Vector3d centre;
        double radius;
        ot_id_struct cell;
    };
    const Case cases[] = {
        // A point near the origin: edge 1 (a zero extent gives edge 1).
        {{0.3, 0.3, 0.3}, 0.0, {10000000, 10000000, 10000000, 127}},
        // A tiny sphere near the origin: no cell is smaller than 1/64.
        {{0.5, 0.5, 0.5}, 0.001, {640000032, 640000032, 640000032, 121}},
        // Extent 0.8 gives edge 0.5, but the box reaches past that cell's
        // reach on x, so it goes one level up.
        {{1.0, 0.3, 0.3}, 0.4, {10000001, 10000000, 10000000, 127}},
        // Extent 6 gives edge 4, whose reach ends exactly at the box: one
        // level up.
        {{5.0, 5.0, 5.0}, 3.0, {1250000, 1250000, 1250000, 130}},
    };
    // Two cases traced: radius 0.4 at x = 1 spans 0.6 to 1.4. The edge 0.5 cell from 1.0 to 1.5
    // reaches half an edge further, down to 0.75, and misses 0.6; the edge 1 cell from 1 to 2
    // reaches down to 0.5 and holds it. Radius 3 at 5 starts at 2, exactly where the reach of the
    // edge 4 cell begins, and touching is not enough.
    for (const Case& c : cases)
    {
        ot_id_struct id{};
        qel::ot_index_sphere(c.centre, c.radius, &id);
        EXPECT_EQ(id, c.cell) << c.centre.x() << " r " << c.radius << ": " << id.cellX << " " << id.cellY
                              << " " << id.cellZ << " " << id.sizeExponent;
    }
    // Far from the origin the cell index stays below the limit.
    ot_id_struct far{};
    // With edge 1 the index would be about 1e20. To stay at or below 1e9 the edge has to grow to
    // at least 1e11, and the point must still be within reach of that coarse cell.
    qel::ot_index_sphere(Vector3d(1e20, 0, 0), 0.0, &far);
    EXPECT_LE(double(far.cellX), 1e9);
    EXPECT_TRUE(qel::ot_point_in_reach(far, Vector3d(1e20, 0, 0)));
}

// A weight of zero means nothing was found, and the caller's colour then keeps its old value.
// Callers must test the weight before using the colour.
TEST(RadiosityCacheTest, EmptyCacheFindsNothingAndLeavesTheColour)
{
    RadiosityCache cache{qel::SceneRadiositySettings()};
    RenderStatistics stats;
    RGBColour colour(0.25f, 0.5f, 0.75f);
    EXPECT_EQ(cache.FindReusableBlock(stats, 1.8, Vector3d(0, 0, 0), Vector3d(0, 0, 1), colour, 0, 1, 0),
              0.0);
    EXPECT_EQ(colour, RGBColour(0.25f, 0.5f, 0.75f));
}

// Weights of single samples against a query at the origin with normal
// (0, 0, 1) and error bound 1.8, computed by hand from the reuse rules.
TEST(RadiosityCacheTest, ReuseWeightsAndTests)
{
    const double E = 1.8;
    struct Case
    {
        const char* what;
        Sample sample;
        int pass;
        int tile;
        double weight;
    };
    Sample tile7 = At(Vector3d(0, 0, 0));
    tile7.pass = 3;
    tile7.tile = 7;
    Sample bigTile = tile7;
    // 70000 - 65536 is 4464, so a cache that kept just 16 bits of the tile would take tile 4464
    // for the owner of this sample. Two cases below tell the two apart.
    bigTile.tile = 70000;
    Sample quality = At(Vector3d(0, 0, 0));
    quality.quality = 0.5;
    // 0.01 away, 0.025 (then 0.06) of it below the sample's tangent plane.
    const double d = 0.01;
    // The cosine between the direction to the query and the summed normals is -0.025 here. That is
    // above the cut at -0.05, and the factor 1 + 20 * -0.025 halves the weight.
    const Sample behind = At(Vector3d(-d * std::sqrt(1 - 0.025 * 0.025), 0, d * 0.025));
    // The cosine is -0.06, past the cut at -0.05, so the sample is dropped altogether.
    const Sample farBehind = At(Vector3d(-d * std::sqrt(1 - 0.06 * 0.06), 0, d * 0.06));
    // Half a unit away along x; the direction to its nearest surface (at
    // 0.1) points at the query or away from it.
    Sample shrunk = At(Vector3d(-0.5, 0, 0));
    // The query lies exactly in this direction, so the radius falls from 1 to 0.1. The reach
    // becomes 0.1 * 1.8 = 0.18, less than the distance of 0.5, and the sample is refused.
    shrunk.toNearest = Vector3d(1, 0, 0);
    shrunk.nearest = 0.1;
    Sample unshrunk = shrunk;
    // Pointing away from the query leaves the radius at 1. The error is then 0.5 and the weight 1
    // - 0.5 / 1.8, about 0.72.
    unshrunk.toNearest = Vector3d(-1, 0, 0);
    Sample otherDepth = At(Vector3d(0, 0, 0));
    otherDepth.depth = 1;

    // With q as error over bound, pretrace passes use 1 - q, so q = 0.75 gives 0.25. The final
    // pass at depth 0 uses a curve instead, where the same q gives 2 * 0.25^2 = 0.125. Both limits
    // are strict: an error equal to the bound fails, and a weight must exceed 0.001.
    const Case cases[] = {
        {"same point and normal, final", At(Vector3d(0, 0, 0)), OT_PASS_FINAL, 0, 1.0},
        {"same point and normal, pretrace", At(Vector3d(0, 0, 0)), 2, 0, 1.0},
        {"half the bound, final", At(Vector3d(0, 0, 0), NormalWithError(0.5 * E)), OT_PASS_FINAL, 0, 0.5},
        {"three quarters, final", At(Vector3d(0, 0, 0), NormalWithError(0.75 * E)), OT_PASS_FINAL, 0, 0.125},
        {"three quarters, pretrace", At(Vector3d(0, 0, 0), NormalWithError(0.75 * E)), 2, 0, 0.25},
        {"weight 0.0005 is dropped", At(Vector3d(0, 0, 0), NormalWithError(0.9995 * E)), 2, 0, 0.0},
        {"error at the bound", At(Vector3d(0, 0, 0), NormalWithError(E)), 2, 0, 0.0},
        {"quality scales the weight", quality, 2, 0, 0.5},
        {"own pass, own tile", tile7, 3, 7, 1.0},
        {"own pass, other tile", tile7, 3, 8, 0.0},
        {"other pass, other tile", tile7, 4, 8, 1.0},
        {"own pass, tile above 65535", bigTile, 3, 70000, 1.0},
        {"own pass, tile equal in its low 16 bits", bigTile, 3, 70000 - 65536, 0.0},
        {"slightly behind halves the weight", behind, 2, 0, 0.5 * (1 - d / E)},
        {"further behind is skipped", farBehind, 2, 0, 0.0},
        {"radius shrunk to the nearest surface", shrunk, 2, 0, 0.0},
        {"radius kept", unshrunk, 2, 0, 1 - 0.5 / E},
        {"other bounce depth", otherDepth, 2, 0, 0.0},
    };
    for (const Case& c : cases)
    {
        // A new cache for each case, so that the returned weight comes from this one sample.
        RadiosityCache cache{qel::SceneRadiositySettings()};
        AddAll(cache, {c.sample});
        RenderStatistics stats;
        RGBColour colour;
        const double w = cache.FindReusableBlock(stats, E, Vector3d(0, 0, 0), Vector3d(0, 0, 1), colour, 0,
                                                 c.pass, c.tile);
        EXPECT_NEAR(w, c.weight, 1e-9) << c.what;
        // The result is a weighted average, so a single sample gives back its own colour whatever
        // its weight is.
        if (c.weight > 0)
        {
            EXPECT_EQ(colour, RGBColour(1, 1, 1)) << c.what;
        }
        // Samples of another bounce depth are passed over before the counter is raised, so not
        // even a lookup is recorded.
        if (c.sample.depth != 0)
        {
            EXPECT_EQ(stats[qel::Radiosity_OctreeLookups], 0u) << c.what << ": other depths are not examined";
        }
    }
}

TEST(RadiosityCacheTest, AverageIsWeightedAndCounted)
{
    RadiosityCache cache{qel::SceneRadiositySettings()};
    Sample far = At(Vector3d(5, 0, 0), Vector3d(0, 0, 1), RGBColour(0, 1, 0));
    Sample flipped = At(Vector3d(0, 0, 0), Vector3d(0, 0, -1), RGBColour(0, 1, 0));
    AddAll(cache, {At(Vector3d(0, 0, 0), Vector3d(0, 0, 1), RGBColour(1, 0, 0)),
                   At(Vector3d(0, 0, 0), NormalWithError(0.75 * 1.8), RGBColour(0, 0, 1)), far, flipped});
    RenderStatistics stats;
    RGBColour colour;
    const double w =
        cache.FindReusableBlock(stats, 1.8, Vector3d(0, 0, 0), Vector3d(0, 0, 1), colour, 0, 2, 0);
    EXPECT_NEAR(w, 1.25, 1e-9);
    EXPECT_NEAR(colour.red(), 0.8, 1e-6);
    EXPECT_NEAR(colour.green(), 0.0, 1e-6);
    EXPECT_NEAR(colour.blue(), 0.2, 1e-6);
    // The far sample lies in a cell out of reach and is not examined; the
    // flipped one fails the error test.
    EXPECT_EQ(stats[qel::Radiosity_OctreeLookups], 3u);
    // Each counter holds the number of samples that got past one test. The flipped normal gives an
    // error of 2 sqrt(2), about 2.83, so it passes the pass and distance tests and drops out at
    // number 3, the error test.
    EXPECT_EQ(stats[qel::Radiosity_OctreeAccepts0], 3u);
    EXPECT_EQ(stats[qel::Radiosity_OctreeAccepts2], 3u);
    EXPECT_EQ(stats[qel::Radiosity_OctreeAccepts3], 2u);
    EXPECT_EQ(stats[qel::Radiosity_OctreeAccepts5], 2u);
}

// ---------------------------------------------------------------------------
// The octree against a search over every sample.

// The reuse rules, applied to one sample as the cache stores it; the weight,
// or a negative value when a test fails. passed counts the tests passed.
double ReferenceWeight(const Sample& s, const Vector3d& p, const Vector3d& n, double E, int pass, int tile,
                       int passed[6])
{
    // The tests run in the order of the counters. Moving one changes the passed counts even if the
    // final weight stays the same.
    if (s.pass == pass && s.tile != tile)
        return -1;
    ++passed[0];
    const Vector3d delta = p - s.point;
    // The cache keeps this distance as a float. Rounding it here in the same way keeps the two
    // results within the tight tolerance of the comparison.
    double r = static_cast<float>(s.hmd);
    // Written as a negated "less than" so that a NaN fails the test instead of passing it. The
    // later tests follow the same pattern.
    if (!(delta.lengthSqr() < r * E * r * E))
        return -1;
    ++passed[1];
    const double dist = delta.length();
    Vector3d u;
    // Closer than 1e-6 there is no usable direction, so the radius is not shrunk and the test for
    // lying behind the sample is skipped, with D left at 1.
    if (dist > 1e-6)
    {
        u = delta / dist;
        // t is the cosine between the direction to the query and the one to the nearest surface.
        // At t = 1 the radius becomes nearest, at t = 0.5 it is halfway between the two distances,
        // and at zero or below it stays as it is.
        const double t = dot(u, s.toNearest);
        if (t > 0)
            r = r * (1 - t) + static_cast<float>(s.nearest) * t;
    }
    if (!(dist < r * E))
        return -1;
    ++passed[2];
    // The error adds a part for the angle between the normals and the distance in units of the
    // radius. fabs guards the root: rounding can lift the dot product of equal unit normals
    // slightly above 1.
    const double error = 2 * std::sqrt(std::fabs(1 - dot(n, s.normal))) + dist / r;
    if (!(error < E))
        return -1;
    ++passed[3];
    double D = 1;
    if (dist > 1e-6)
    {
        // Cosine between the direction to the query and the average of both normals. It is
        // negative when the query lies behind the sample.
        D = dot(u, n + s.normal) / (n + s.normal).length();
        if (!(D > -0.05))
            return -1;
    }
    ++passed[4];
    const double q = error / E;
    // The two halves of the final curve meet at q = 0.5, where both give 0.5, so the weight does
    // not jump there.
    double w =
        (pass == OT_PASS_FINAL && s.depth == 0) ? (q < 0.5 ? 1 - 2 * q * q : 2 * (1 - q) * (1 - q)) : 1 - q;
    // Fades the weight from full at D = 0 to nothing at D = -0.05, where the earlier test cuts
    // off, so there is no step at that limit.
    if (D <= 0)
        w *= 1 + 20 * D;
    if (!(w > 0.001))
        return -1;
    ++passed[5];
    // Quality is applied after the threshold test, so a low quality lowers a sample's share but
    // does not get it dropped.
    return w * static_cast<float>(s.quality);
}

// The common ancestor of every cell: the root, whose own samples are always
// visited.
ot_id_struct CommonAncestor(const std::vector<ot_id_struct>& cells)
{
    // The list may not be empty, as front() needs an element. For each cell the finer of the two
    // climbs until both have the same size, then they climb together until they meet; the meeting
    // point is the root for the cells seen so far.
    ot_id_struct root = cells.front();
    for (ot_id_struct c : cells)
    {
        while (c.sizeExponent < root.sizeExponent)
            qel::ot_parent(&c, &c);
        while (root.sizeExponent < c.sizeExponent)
            qel::ot_parent(&root, &root);
        while (!(c == root))
        {
            qel::ot_parent(&c, &c);
            qel::ot_parent(&root, &root);
        }
    }
    return root;
}

// The fixed seed repeats the same samples and queries on every run with a given standard library,
// so a failing query number can be looked up again.
TEST(RadiosityCacheTest, LookupFindsExactlyTheSamplesABruteForceSearchAccepts)
{
    qel::SceneRadiositySettings settings;
    const auto recursion = settings.GetRecursionSettings(false);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> unit(-1, 1), pos(-4, 4), size(0.05, 1.5), bound(0.2, 3.0);
    // Draws from the cube and rejects points outside the unit sphere, which would favour the
    // corners. Points very near the centre go too, since dividing by a tiny length would be
    // inaccurate.
    const auto direction = [&]
    {
        Vector3d v;
        do
            v = Vector3d(unit(rng), unit(rng), unit(rng));
        while (v.lengthSqr() < 0.01 || v.lengthSqr() > 1);
        return v.normalized();
    };
    // Normals mostly near (0, 1, 0) so that many samples pass the error test.
    const auto normal = [&] { return (Vector3d(0, 3, 0) + direction()).normalized(); };

    std::vector<Sample> samples;
    for (int i = 0; i < 3000; ++i)
    {
        Sample s;
        // A flat slab 8 by 2 by 8 units, dense enough for queries to find several samples. Six of
        // the 3000 are then moved: three to x = -9.9e6, just above the lower limit of -1e7, and
        // three to 3e6.
        s.point = Vector3d(pos(rng), pos(rng) * 0.25, pos(rng));
        // A few samples far away, down to near the offset.
        if (i % 500 == 0)
            s.point = Vector3d(i % 1000 == 0 ? -9.9e6 : 3e6, 0, 0);
        s.normal = normal();
        s.toNearest = direction();
        s.hmd = size(rng);
        // Lies between 0 and hmd, so the nearest surface is not further away than the mean
        // distance.
        s.nearest = s.hmd * 0.5 * (unit(rng) + 1);
        s.quality = 0.5 + 0.25 * (unit(rng) + 1);
        s.colour = RGBColour(float(unit(rng) + 1), float(unit(rng) + 1), float(unit(rng) + 1));
        // Must stay below the number of recursion settings, because it indexes them when the cells
        // are worked out below.
        s.depth = i % 3 == 0 ? 1 : 0;
        s.pass = 1 + i % 4;
        s.tile = i % 5;
        samples.push_back(s);
    }
    // The 3000 samples go in as five batches, the last one holding 200.
    RadiosityCache cache(settings);
    // Several pools, as several blocks would fill them.
    for (std::size_t first = 0; first < samples.size(); first += 700)
        AddAll(cache, std::vector<Sample>(samples.begin() + first,
                                          samples.begin() + std::min(samples.size(), first + 700)));

    std::vector<ot_id_struct> cells;
    for (const Sample& s : samples)
    {
        ot_id_struct id;
        // Works out the cell in which the cache files the sample, from the size factor of its own
        // bounce: 0.225 times hmd at depth 0 and 3.6 times hmd at depth 1.
        qel::ot_index_sphere(s.point, s.hmd * recursion[s.depth].octreeSizeFactor, &id);
        cells.push_back(id);
    }
    // The far samples push the root many levels above the cells near the origin, so lookups there
    // have to descend through a deep tree.
    const ot_id_struct root = CommonAncestor(cells);

    int nonEmpty = 0;
    for (int k = 0; k < 400; ++k)
    {
        const Vector3d p(pos(rng), pos(rng) * 0.25, pos(rng));
        const Vector3d n = normal();
        const double E = bound(rng);
        // Alternating depths, passes and tiles lets queries meet samples of their own pass from
        // both their own tile and other tiles.
        const int depth = k % 2;
        const int pass = k % 3 == 0 ? OT_PASS_FINAL : 1 + k % 4;
        const int tile = k % 5;

        double weight = 0;
        double sum[3] = {0, 0, 0};
        std::uint64_t examined = 0;
        int passed[6] = {0, 0, 0, 0, 0, 0};
        for (std::size_t i = 0; i < samples.size(); ++i)
        {
            // A sample of another depth, or in a cell out of reach, is not examined by the cache
            // either. Skipping it here makes examined comparable with the lookup counter; the root
            // is the exception that is visited regardless of reach.
            const Sample& s = samples[i];
            if (s.depth != depth || !(cells[i] == root || qel::ot_point_in_reach(cells[i], p)))
                continue;
            ++examined;
            const double w = ReferenceWeight(s, p, n, E, pass, tile, passed);
            if (w < 0)
                continue;
            weight += w;
            for (int c = 0; c < 3; ++c)
                sum[c] += s.colour[c] * w;
        }

        RenderStatistics stats;
        // Sample colours lie between 0 and 2, so a colour left at -1 after a hit fails the
        // comparison.
        RGBColour colour(-1, -1, -1);
        const double found = cache.FindReusableBlock(stats, E, p, n, colour, depth, pass, tile);
        // The tolerance grows with the weight because floating-point sums depend on their order,
        // and the tree need not visit samples in index order.
        EXPECT_NEAR(found, weight, 1e-9 * (1 + weight)) << "query " << k;
        EXPECT_EQ(stats[qel::Radiosity_OctreeLookups], examined) << "query " << k;
        // Relies on the six accept counters following one another in the enumeration.
        for (int t = 0; t < 6; ++t)
            EXPECT_EQ(stats[static_cast<qel::IntCounterIndex>(qel::Radiosity_OctreeAccepts0 + t)],
                      std::uint64_t(passed[t]))
                << "query " << k << " test " << t;
        if (weight > 0)
        {
            ++nonEmpty;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(colour[c], sum[c] / weight, 1e-4) << "query " << k;
        }
    }
    // The queries exercised reuse, not only misses.
    EXPECT_GT(nonEmpty, 100);
}

TEST(RadiosityCacheTest, NodesAreCountedAsTheyAreMade)
{
    RadiosityCache cache{qel::SceneRadiositySettings()};
    // The same pool stays in use to the end, also for the refused samples, so a refusal must leave
    // it fit for further use.
    RadiosityCache::BlockPool* pool = cache.AcquireBlockPool();
    RenderStatistics stats;
    // The first sample makes the root in its own cell of edge 0.5; a second
    // sample in the same cell makes nothing. A sample in a cell two edges
    // along x raises the root two levels (not counted) and makes the node
    // below the new root and its own.
    Add(cache, pool, At(Vector3d(0.3, 0.3, 0.3)), &stats);
    // Depth 0 gives a radius of 0.225, so on y the box spans 0.075 to 0.525. The edge 0.25 cell
    // from 0.25 to 0.5 reaches down to just 0.125, which is why both samples land in the edge 0.5
    // cell.
    Add(cache, pool, At(Vector3d(0.4, 0.3, 0.3)), &stats);
    EXPECT_EQ(stats[qel::Radiosity_OctreeNodes], 1u);
    Add(cache, pool, At(Vector3d(1.3, 0.3, 0.3)), &stats);
    EXPECT_EQ(stats[qel::Radiosity_OctreeNodes], 3u);

    // Samples that cannot be filed are refused and not counted.
    const double inf = INFINITY;
    // Each entry breaks one rule: a coordinate must be a number above -1e7 and below the upper
    // limit, with -1e7 itself refused, and the distance must be finite and not negative.
    const struct
    {
        Vector3d point;
        double hmd;
    } refused[] = {{{-1e7, 0, 0}, 1}, {{0, 0, -2e7}, 1}, {{NAN, 0, 0}, 1}, {{0, 1e30, 0}, 1},
                   {{0, 0, 0}, inf},  {{0, 0, 0}, -1},   {{0, 0, 0}, NAN}};
    for (const auto& r : refused)
        EXPECT_FALSE(cache.AddBlock(pool, &stats, r.point, Vector3d(0, 0, 1), Vector3d(1, 0, 0),
                                    RGBColour(1, 1, 1), r.hmd, 1, 1, 0, 1, 0))
            << r.point.x() << " " << r.point.z() << " " << r.hmd;
    cache.ReleaseBlockPool(pool);
    // A refusal has to come before any node is made, otherwise failed calls would leave extra
    // nodes behind.
    EXPECT_EQ(stats[qel::Radiosity_OctreeNodes], 3u);
    EXPECT_EQ(cache.VisitBlocks([](const ot_block_struct&) {}), 3u);
}

// ---------------------------------------------------------------------------
// The cache file.

class RadiosityCacheFileTest : public ::testing::Test
{
protected:
    // Declared before dir, so it is constructed first and destroyed last. Each test gets a fresh
    // pair.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir{"qelrca"};
};

// Values survive the round trip exactly because they are chosen to: axis-aligned directions, and
// colours that fit in four decimals. Pass, tile and quality are not in the file, so loaded samples
// get OT_PASS_LOADED, 0 and 1.0 in their place.
TEST_F(RadiosityCacheFileTest, SavedSamplesLoadIntoANewCacheAndLaterSamplesAreAppended)
{
    const std::string name = dir.At("cache.rca");
    Sample a = At(Vector3d(1.5, -2, 0.25), Vector3d(0, 0, 1), RGBColour(0.5f, 0.25f, 1.0f));
    a.toNearest = Vector3d(0, 0, -1);
    a.hmd = 2;
    a.nearest = 0.5;
    a.quality = 0.7;
    a.pass = 3;
    a.tile = 9;
    Sample b = At(Vector3d(-3, 4, 1e6), Vector3d(-1, 0, 0), RGBColour(0.125f, 0, 2));
    b.toNearest = Vector3d(0, 1, 0);
    b.hmd = 0.75;
    b.nearest = 0.25;
    b.depth = 1;
    b.pass = OT_PASS_FINAL;
    {
        RadiosityCache cache{qel::SceneRadiositySettings()};
        cache.InitAutosave(PathOf(name), false);
        ASSERT_TRUE(cache.IsAutosaving());
        // The first pool is saved twice: only its new samples are written.
        RadiosityCache::BlockPool* pool = cache.AcquireBlockPool();
        Add(cache, pool, a);
        cache.ReleaseBlockPool(pool);
        pool = cache.AcquireBlockPool();
        Add(cache, pool, b);
        cache.ReleaseBlockPool(pool);
    }
    // Direction components are written as two hex digits of 127 * (c + 1): -1 gives 00, 0 gives 7f
    // and 1 gives fe. The normal (0, 0, 1) therefore reads 7f7ffe. The first field is C followed
    // by the bounce depth plus one.
    const std::string saved = "C1\t1.5\t-2\t0.25\t7f7ffe\t0.5000\t0.2500\t1.0000\t2\t0.5\t7f7f00\n"
                              "C2\t-3\t4\t1e+06\t007f7f\t0.1250\t0.0000\t2.0000\t0.75\t0.25\t7ffe7f\n";
    EXPECT_EQ(dir.Read("cache.rca"), saved);

    RadiosityCache loaded{qel::SceneRadiositySettings()};
    ASSERT_TRUE(loaded.Load(PathOf(name)));
    std::vector<ot_block_struct> blocks;
    EXPECT_EQ(loaded.VisitBlocks([&](const ot_block_struct& s) { blocks.push_back(s); }), 2u);
    // The visiting order belongs to the tree, not to the file. Sorting by falling x puts a, at
    // 1.5, before b, at -3.
    std::sort(blocks.begin(), blocks.end(),
              [](const ot_block_struct& x, const ot_block_struct& y) { return x.point.x() > y.point.x(); });
    const Sample* expected[] = {&a, &b};
    for (int i = 0; i < 2; ++i)
    {
        const Sample& e = *expected[i];
        const ot_block_struct& s = blocks[i];
        EXPECT_EQ(s.point, e.point);
        EXPECT_EQ(s.normal, e.normal);
        EXPECT_EQ(s.toNearestSurface, e.toNearest);
        EXPECT_EQ(s.illuminance, e.colour);
        EXPECT_EQ(s.harmonicMeanDistance, float(e.hmd));
        EXPECT_EQ(s.nearestDistance, float(e.nearest));
        EXPECT_EQ(s.bounceDepth, e.depth);
        EXPECT_EQ(s.pretraceStep, qel::OT_PASS_LOADED);
        EXPECT_EQ(s.tileId, 0);
        EXPECT_EQ(s.quality, 1.0f);
    }

    // Saving into the loaded file appends only the new sample.
    loaded.InitAutosave(PathOf(name), true);
    // The two loaded samples must not be written again, or the file would grow by copies of itself
    // with each run.
    AddAll(loaded, {At(Vector3d(0, 0, 0))});
    const std::string added = "C1\t0\t0\t0\t7f7ffe\t1.0000\t1.0000\t1.0000\t1\t1\t007f7f\n";
    EXPECT_EQ(dir.Read("cache.rca"), saved + added);
}

TEST_F(RadiosityCacheFileTest, MissingFileIsNotLoadedAndAutosaveStartsANewFile)
{
    const std::string name = dir.At("missing.rca");
    RadiosityCache cache{qel::SceneRadiositySettings()};
    // The result tells InitAutosave what to do: false means there is nothing to keep, so a new
    // file is started.
    EXPECT_FALSE(cache.Load(PathOf(name)));
    cache.InitAutosave(PathOf(name), false);
    AddAll(cache, {At(Vector3d(0, 0, 0))});
    EXPECT_EQ(dir.Read("missing.rca"), "C1\t0\t0\t0\t7f7ffe\t1.0000\t1.0000\t1.0000\t1\t1\t007f7f\n");
}

TEST_F(RadiosityCacheFileTest, WrittenInTheCLocaleWhateverTheThreadLocale)
{
    // German uses a decimal comma, so number formatting that followed the thread's locale would
    // write "0,5" and break the format.
    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (german == static_cast<locale_t>(0))
        GTEST_SKIP() << "no German locale on this machine";
    const locale_t previous = uselocale(german);
    {
        RadiosityCache cache{qel::SceneRadiositySettings()};
        cache.InitAutosave(PathOf(dir.At("c.rca")), false);
        Sample s = At(Vector3d(0.5, 0, 0), Vector3d(0, 0, 1), RGBColour(0.5f, 0.5f, 0.5f));
        s.hmd = 1.5;
        AddAll(cache, {s});
        // Read back while the German locale is still active, so parsing is tested as well as
        // writing.
        RadiosityCache loaded{qel::SceneRadiositySettings()};
        std::unique_ptr<qel_base::IStream> in(qel_base::NewIStream(PathOf(dir.At("c.rca")), 20));
        ASSERT_TRUE(in);
        EXPECT_EQ(loaded.Load(*in), 1u);
    }
    // The old locale has to be restored before the German one is freed, because freeing a locale
    // that a thread still uses is undefined behaviour.
    uselocale(previous);
    freelocale(german);
    EXPECT_EQ(dir.Read("c.rca"), "C1\t0.5\t0\t0\t7f7ffe\t0.5000\t0.5000\t0.5000\t1.5\t1\t007f7f\n");
}

// Each bad line sits between two good ones: it alone is skipped.
TEST(RadiosityCacheReaderTest, BadLinesAreSkippedAndTheRestLoads)
{
    const std::string good = "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f";
    // 72 characters with the plain value 1, so its length is the one reason to refuse it.
    const std::string longNumber = "1." + std::string(70, '0');
    // The explicit length, less the closing NUL, keeps the NUL in the middle. Building the string
    // from the pointer alone would stop there and test a shortened line instead.
    static const char kWithNul[] = "C1\t1\t2\0\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f";
    const std::string withNul(kWithNul, sizeof kWithNul - 1);
    struct Case
    {
        const char* what;
        std::string line;
        std::size_t loaded; // of the three lines
    };
    // Depths in the file start at 1 and the default recursion limit is 2, so C1 and C2 load while
    // C0 and C3 do not. A "good" case gives 3 although lines repeat: equal samples are stored
    // separately, not merged.
    const Case cases[] = {
        {"good", good, 3},
        {"good, fields apart by spaces", "C2   1 2 3  7f7ffe 0.5 0.5 0.5 1 0.5    007f7f   ", 3},
        {"good, longer than 98 characters",
         "C1\t1.000000000000000000000000000000\t2.000000000000000000000000000\t3\t7f7ffe\t0.5\t0.5\t0."
         "5\t1\t0.5\t"
         "007f7f",
         3},
        {"good, a thousand spaces between fields", "C1" + std::string(1000, ' ') + good.substr(2), 3},
        {"good, extra fields are ignored", good + "\t5\t6", 3},
        {"depth 0", "C0" + good.substr(2), 2},
        {"depth above the recursion limit", "C3" + good.substr(2), 2},
        {"depth beyond 32 bits", "C99999999999" + good.substr(2), 2},
        {"negative depth", "C-1" + good.substr(2), 2},
        {"no depth", "Cx\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"a field missing", "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5", 2},
        {"x not a number", "C1\tnan\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"y infinite", "C1\t1\tinf\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"z at -1e7", "C1\t1\t2\t-1e7\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"x below -1e7", "C1\t-2e7\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"x beyond the coordinate limit", "C1\t1e31\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"coordinate with trailing text", "C1\t1\t2x\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"token too long", "C1\t" + longNumber + "\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"normal of five digits", "C1\t1\t2\t3\t7f7ff\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"normal of seven digits", "C1\t1\t2\t3\t7f7ffe0\t0.5\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"direction not hexadecimal", "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007g7f", 2},
        {"colour not a number", "C1\t1\t2\t3\t7f7ffe\tnan\t0.5\t0.5\t1\t0.5\t007f7f", 2},
        {"colour beyond float", "C1\t1\t2\t3\t7f7ffe\t0.5\t1e39\t0.5\t1\t0.5\t007f7f", 2},
        {"negative distance", "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t-1\t0.5\t007f7f", 2},
        {"infinite distance", "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\tinf\t007f7f", 2},
        {"distance beyond float", "C1\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1e300\t0.5\t007f7f", 2},
        {"leading white space", " " + good, 2},
        {"a B line", "B 17", 2},
        {"another letter", "D" + good.substr(1), 2},
        {"empty", "", 2},
        {"a NUL in a token", withNul, 2},
    };
    for (const Case& c : cases)
    {
        // Each case runs with all three line endings, and the good line after the bad one proves
        // that the reader found the next line start again.
        for (const char* end : {"\n", "\r\n", "\r"})
        {
            // The last line has no line end.
            const std::string text = good + end + c.line + end + good;
            qel_base::IMemStream in(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 20);
            RadiosityCache cache{qel::SceneRadiositySettings()};
            EXPECT_EQ(cache.Load(in), c.loaded) << c.what;
            // Load reports what it accepted; visiting the blocks confirms that the same number
            // really is in the cache.
            EXPECT_EQ(cache.VisitBlocks([](const ot_block_struct&) {}), c.loaded) << c.what;
        }
    }
}

TEST_F(RadiosityCacheFileTest, FileOfRefusedLinesCountsAsLoadedAndIsAppendedTo)
{
    const std::string name = dir.At("refused.rca");
    const std::string refused = "C9\t1\t2\t3\t7f7ffe\t0.5\t0.5\t0.5\t1\t0.5\t007f7f\ngarbage\n";
    ASSERT_TRUE(dir.Write("refused.rca", refused));
    RadiosityCache cache{qel::SceneRadiositySettings()};
    // Loading from a path reports whether the file could be read, not whether it held usable
    // samples. If this gave false, the autosave below would start a new file and lose the existing
    // lines.
    const bool loaded = cache.Load(PathOf(name));
    EXPECT_TRUE(loaded);
    EXPECT_EQ(cache.VisitBlocks([](const ot_block_struct&) {}), 0u);
    cache.InitAutosave(PathOf(name), loaded);
    AddAll(cache, {At(Vector3d(0, 0, 0))});
    EXPECT_EQ(dir.Read("refused.rca"),
              refused + "C1\t0\t0\t0\t7f7ffe\t1.0000\t1.0000\t1.0000\t1\t1\t007f7f\n");
}

// ---------------------------------------------------------------------------
// Several threads at once.

TEST(RadiosityCacheConcurrencyTest, ThreadsInsertAndLookUpAtOnceThroughTheirOwnPools)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelrca");
    const std::string name = dir.At("threads.rca");
    constexpr int kWriters = 4;
    constexpr int kReaders = 2;
    constexpr int kBlocks = 12;
    // 4 writers with 12 blocks of 40 samples make 1920 samples in total, the number expected in
    // the cache and in the file.
    constexpr int kPerBlock = 40;
    // Gives each sample its own point: within a block x moves by at most 6.3 while writers are 10
    // apart, b sets y, and i / 10 sets z. The count of distinct points at the end depends on this.
    const auto pointOf = [](int t, int b, int i)
    { return Vector3d(t * 10.0 + (i % 10) * 0.7, b * 0.3, (i / 10) * 0.9); };

    std::mutex heldMutex;
    // Pools in use at this moment. If an insert finds the pool already here, two threads were
    // given the same one.
    std::set<RadiosityCache::BlockPool*> held;
    // Distinct pools ever handed out. At most four are held at once, so more than four would mean
    // that released pools are not reused.
    std::set<RadiosityCache::BlockPool*> seen;
    std::atomic<int> sharedPools{0};
    std::atomic<int> missed{0};
    std::atomic<int> writersDone{0};
    {
        RadiosityCache cache{qel::SceneRadiositySettings()};
        cache.InitAutosave(PathOf(name), false);
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t)
            threads.emplace_back(
                [&, t]
                {
                    RenderStatistics stats;
                    for (int b = 0; b < kBlocks; ++b)
                    {
                        RadiosityCache::BlockPool* pool = cache.AcquireBlockPool();
                        {
                            const std::lock_guard<std::mutex> lock(heldMutex);
                            if (!held.insert(pool).second)
                                ++sharedPools;
                            seen.insert(pool);
                        }
                        for (int i = 0; i < kPerBlock; ++i)
                        {
                            const Vector3d p = pointOf(t, b, i);
                            cache.AddBlock(pool, &stats, p, Vector3d(0, 1, 0), Vector3d(1, 0, 0),
                                           RGBColour(float(t), float(b), float(i)), 0.2, 0.1, 1.0, i % 2,
                                           1 + b % 3, b);
                            // The sample just stored is found at once.
                            RGBColour c;
                            // The same point and normal give an error of zero and a weight of
                            // exactly 1, and other samples can only add to that. Less than 1 means
                            // the sample just stored was not found.
                            if (cache.FindReusableBlock(stats, 1.8, p, Vector3d(0, 1, 0), c, i % 2,
                                                        OT_PASS_FINAL, 0) < 1.0)
                                ++missed;
                        }
                        {
                            // Must come before the release. Once released, the pool may go to
                            // another thread, whose insert would find it still listed and count a
                            // sharing that did not happen.
                            const std::lock_guard<std::mutex> lock(heldMutex);
                            held.erase(pool);
                        }
                        cache.ReleaseBlockPool(pool);
                    }
                    // Raised after the writer's last release, so the readers keep looking up until
                    // the inserting is over.
                    ++writersDone;
                });
        for (int r = 0; r < kReaders; ++r)
            threads.emplace_back(
                [&, r]
                {
                    RenderStatistics stats;
                    std::mt19937 rng(r);
                    // The ranges cover the region the writers fill, so lookups run through parts
                    // of the tree that are changing at that time.
                    std::uniform_real_distribution<double> x(0, kWriters * 10.0), y(0, kBlocks * 0.3),
                        z(0, 4);
                    while (writersDone.load() < kWriters)
                    {
                        RGBColour c;
                        const double w =
                            cache.FindReusableBlock(stats, 1.8, Vector3d(x(rng), y(rng), z(rng)),
                                                    Vector3d(0, 1, 0), c, r % 2, OT_PASS_FINAL, 0);
                        // The negated comparison catches NaN as well as negative weights, and
                        // isfinite adds infinity. Any of these would point to a half-written
                        // sample being read.
                        if (!(w >= 0.0) || !std::isfinite(w))
                            ++missed;
                    }
                });
        for (auto& th : threads)
            th.join();

        EXPECT_EQ(sharedPools.load(), 0);
        EXPECT_LE(seen.size(), std::size_t(kWriters));
        EXPECT_EQ(missed.load(), 0);
        EXPECT_EQ(cache.VisitBlocks([](const ot_block_struct&) {}),
                  std::size_t(kWriters * kBlocks * kPerBlock));
    }
    // Every sample was written once.
    RadiosityCache loaded{qel::SceneRadiositySettings()};
    std::unique_ptr<qel_base::IStream> in(qel_base::NewIStream(PathOf(name), 20));
    ASSERT_TRUE(in);
    EXPECT_EQ(loaded.Load(*in), std::size_t(kWriters * kBlocks * kPerBlock));
    // The line count alone could hide one sample written twice and another lost. With 1920 lines
    // and 1920 distinct points, each sample is there exactly once.
    std::set<std::tuple<double, double, double>> points;
    loaded.VisitBlocks(
        [&](const ot_block_struct& s) {
            points.insert({s.point.x(), s.point.y(), s.point.z()});
        });
    EXPECT_EQ(points.size(), std::size_t(kWriters * kBlocks * kPerBlock));
}

} // namespace
