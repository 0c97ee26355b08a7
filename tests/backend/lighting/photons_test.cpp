/*
 * Exercises the photon store end to end: packing colours and directions into bytes, growing and
 * merging block storage, building the kd-tree, and gathering photons near a point. Most tests fill
 * a PhotonMap, call buildTree to reorder it and set split axes, then query it through a
 * PhotonGatherer whose result stays in its gathered buffers until the next gather. Tree results
 * are checked against BruteForce, a linear scan over the same map, and tree shape against
 * ExpectKdTree. The last groups cover the adaptive widening of the radius, its estimation when
 * none is given, and the default settings. Random input comes from fixed seeds, so a failure can
 * be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "backend/lighting/photons.h"

namespace
{

using qel::Photon;
using qel::PhotonGatherer;
using qel::PhotonMap;
using qel::ScenePhotonSettings;
using qel::Vector3d;

constexpr double kPi = 3.14159265358979323846;

// Appends one photon at the given point and returns its address in the map's block, which lets the
// allocation test compare it with the start of a block. The grey colour decodes to 0.5 per
// channel: mantissa 128 stands for 1.0 at exponent 251, so for half of that at 250.
Photon* AddPhoton(PhotonMap& map, float x, float y, float z)
{
    // The whole struct is assigned, so no test depends on what a freshly allocated slot contains.
    Photon* p = map.AllocatePhoton();
    *p = Photon{{x, y, z}, {128, 128, 128, 250}, 9, 0, 0, 0};
    return p;
}

// Photons spread uniformly over a cube of side `size`.
void AddRandomPhotons(PhotonMap& map, int n, unsigned seed, float size = 10.0f)
{
    // A generator local to the call makes the photons depend on the arguments alone; the estimate
    // test relies on this when it builds the same map three times.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, size);
    for (int i = 0; i < n; ++i)
        AddPhoton(map, u(gen), u(gen), u(gen));
}

// Widens the float coordinates to double before subtracting. The gather tests compare these
// squares with the gatherer's by exact equality, so a change of precision or of summation order
// here can make them fail in the last bit.
double DistanceSq(const Photon& p, const Vector3d& at)
{
    const double dx = double(p.position[0]) - at.x();
    const double dy = double(p.position[1]) - at.y();
    const double dz = double(p.position[2]) - at.z();
    return dx * dx + dy * dy + dz * dz;
}

// Squared distances of every photon strictly within the radius, nearest
// first.
std::vector<double> BruteForce(const PhotonMap& map, const Vector3d& at, double radius)
{
    // Reads the photons by index and ignores split axes, so the result holds whether or not the
    // tree is valid. It must run on the same map state as the gather it is compared with.
    std::vector<double> found;
    for (std::size_t i = 0; i < map.numPhotons; ++i)
    {
        const double d2 = DistanceSq(map.photon(i), at);
        // The comparison is strict: a photon exactly on the sphere does not count, and a radius of
        // 0 finds nothing.
        if (d2 < radius * radius)
            found.push_back(d2);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Copies the pointers out of the gatherer's buffer, of which only the first count entries belong
// to the last gather. The photons themselves stay in the map, so the result is usable only while
// the map lives and is not rebuilt.
std::vector<const Photon*> Gathered(const PhotonGatherer& g)
{
    return std::vector<const Photon*>(g.gathered.photons, g.gathered.photons + g.gathered.count);
}

// Every range of three or more photons is split at its middle photon: none
// to its left lies above it on its axis, none to its right below.
void ExpectKdTree(const PhotonMap& map, std::ptrdiff_t s, std::ptrdiff_t e)
{
    // Both ends are inclusive, so this stops at ranges of two, one or no photons. Pairs are left
    // out because buildTree keeps their order even when the first lies above the second. The
    // indices are signed so that an empty map can pass e = -1.
    if (e - s < 2)
        return;
    // The middle rounds down: for s = 0 and e = 3 it is 1, leaving photon 0 on the left and
    // photons 2 and 3 on the right. The gatherer has to split at the same place, since the tree
    // exists only as this ordering.
    const std::ptrdiff_t m = (s + e) >> 1;
    const Photon& node = map.photon(std::size_t(m));
    // Must come before the axis is used as an index into position. A failed ASSERT leaves only
    // this call, so the calls above it go on checking their other halves.
    ASSERT_LT(node.split_axis, 3);
    // Equal coordinates may fall on either side of the node, hence LE and GE below; a strict test
    // would reject valid trees over tied points.
    const float c = node.position[node.split_axis];
    for (std::ptrdiff_t i = s; i < m; ++i)
        ASSERT_LE(map.photon(std::size_t(i)).position[node.split_axis], c) << "left of " << m;
    for (std::ptrdiff_t i = m + 1; i <= e; ++i)
        ASSERT_GE(map.photon(std::size_t(i)).position[node.split_axis], c) << "right of " << m;
    ExpectKdTree(map, s, m - 1);
    ExpectKdTree(map, m + 1, e);
}

// Sets only the two gather counts; the remaining fields keep the values of a default-constructed
// ScenePhotonSettings, not those of BlockDefaults.
ScenePhotonSettings Settings(int gatherMax, int gatherMin = 10)
{
    ScenePhotonSettings s;
    s.maxGatherCount = gatherMax;
    s.minGatherCount = gatherMin;
    return s;
}

// ---------------------------------------------------------------------------
// Colours

TEST(PhotonColourTest, SharedExponentEncoding)
{
    unsigned char rgbe[4];
    qel::RGBColour back;

    // The largest channel fixes the shared exponent. With exponent 251 one mantissa step is 1/128,
    // so 1.0, 0.5 and 0.25 become 128, 64 and 32 and come back without loss.
    qel::colour2photonRgbe(rgbe, qel::RGBColour(1.0f, 0.5f, 0.25f));
    EXPECT_EQ(rgbe[0], 128);
    EXPECT_EQ(rgbe[1], 64);
    EXPECT_EQ(rgbe[2], 32);
    EXPECT_EQ(rgbe[3], 251);
    qel::photonRgbe2colour(back, rgbe);
    EXPECT_EQ(back.red(), 1.0f);
    EXPECT_EQ(back.green(), 0.5f);
    EXPECT_EQ(back.blue(), 0.25f);

    // The largest channel is 0.75, below 1, so the exponent drops to 250 and a step is 1/256: 0.75
    // is exactly 192 steps, while 0.1 is 25.6 and has to lose its fraction. This is why the
    // tolerance is one step.
    qel::colour2photonRgbe(rgbe, qel::RGBColour(0.1f, 0.75f, 0.3f));
    EXPECT_EQ(rgbe[3], 250);
    qel::photonRgbe2colour(back, rgbe);
    EXPECT_NEAR(back.green(), 0.75f, 1.0 / 256);
    EXPECT_NEAR(back.red(), 0.1f, 1.0 / 256);

    // Too large for the encoding: exponent 0, which reads as black.
    qel::colour2photonRgbe(rgbe, qel::RGBColour(40.0f, 1.0f, 1.0f));
    // The top exponent 255 has a step of 1/8 and reaches 255/8 = 31.875. A value of 40 would need
    // exponent 256, which does not fit in a byte.
    EXPECT_EQ(rgbe[3], 0);
    qel::photonRgbe2colour(back, rgbe);
    EXPECT_TRUE(back.IsZero());

    // Exponent 0 means black whatever the mantissas hold. The colour is set to white first, so a
    // decoder that returned without writing would be caught.
    const unsigned char blackWithMantissas[4] = {200, 100, 50, 0};
    back = qel::RGBColour(1.0f);
    qel::photonRgbe2colour(back, blackWithMantissas);
    EXPECT_TRUE(back.IsZero());
}

TEST(PhotonColourTest, ColoursOutsideTheRangeGiveDefinedBytes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        qel::RGBColour colour;
        unsigned char expected[4];
    };
    // In the last case 1.0 sets exponent 251 and 0.5 becomes 64, while the negative channel must
    // clamp to 0 instead of wrapping to a large byte. The tiny 1e-33 is positive but still stores
    // as plain black.
    const Case cases[] = {
        {qel::RGBColour(0.0f, 0.0f, 0.0f), {0, 0, 0, 0}},
        {qel::RGBColour(1e-33f, 0.0f, 0.0f), {0, 0, 0, 0}},
        {qel::RGBColour(nan, nan, nan), {0, 0, 0, 0}},
        {qel::RGBColour(inf, 1.0f, 1.0f), {0, 0, 0, 0}},
        {qel::RGBColour(-1.0f, -2.0f, -3.0f), {0, 0, 0, 0}},
        // Negative or undefined channels beside a valid largest one store 0.
        {qel::RGBColour(1.0f, -0.5f, 0.5f), {128, 0, 64, 251}},
    };
    for (const Case& c : cases)
    {
        // Starts from four non-zero bytes that match no expected row, so a byte the encoder leaves
        // untouched shows up as a failure.
        unsigned char rgbe[4] = {1, 2, 3, 4};
        qel::colour2photonRgbe(rgbe, c.colour);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(rgbe[i], c.expected[i]) << c.colour.red() << " byte " << i;
    }
}

// ---------------------------------------------------------------------------
// Directions

TEST(PhotonDirectionTest, PacksDirectionsIntoAngleBytes)
{
    struct Case
    {
        Vector3d d;
        int theta;
        int phi;
    };
    // A byte is the angle times 127 / pi with its fraction cut off towards zero. Theta is the
    // elevation above the xz plane, phi the azimuth from +x towards +z. For (0.6, 0.8, 0) the
    // elevation is 53.13 degrees, which gives 37.48 and so 37; a right angle gives 63.5 and so 63.
    const Case cases[] = {
        {Vector3d(1, 0, 0), 0, 0},
        {Vector3d(0, 0, 1), 0, 63},
        {Vector3d(0, 0, -1), 0, -63},
        {Vector3d(-1, 0, 0), 0, 127},
        {Vector3d(0.6, 0.8, 0), 37, 0},
        // Vertical: no azimuth.
        {Vector3d(0, 1, 0), 63, 0},
        {Vector3d(0, -1, 0), -63, 0},
        // A length rounded just past 1: the elevation cosine clamps to 1.
        {Vector3d(1.0000000000000002, 0, 0), 0, 0},
        // Nearly vertical with a horizontal part so small that its square
        // loses precision: the azimuth cosine rounds past +-1 and clamps.
        {Vector3d(1.1e-160, 1, 0), 63, 0},
        {Vector3d(-1.1e-160, -1, 0), -63, 127},
        {Vector3d(-1.1e-160, 1, -1e-170), 63, -127},
        // Not a direction at all: still defined bytes.
        {Vector3d(std::nan(""), std::nan(""), std::nan("")), 0, 0},
    };
    for (const Case& c : cases)
    {
        // 99 is no expected value of either angle, so an output that is not written fails the
        // test.
        signed char theta = 99, phi = 99;
        qel::EncodePhotonDirection(c.d, theta, phi);
        EXPECT_EQ(theta, c.theta) << c.d.x() << " " << c.d.y() << " " << c.d.z();
        EXPECT_EQ(phi, c.phi) << c.d.x() << " " << c.d.y() << " " << c.d.z();
    }
}

TEST(PhotonDirectionTest, DecodedDirectionsLieWithinTwoAngleSteps)
{
    // Normalised vectors whose horizontal length rounds to just above 1.
    const Vector3d roundedPastOne[] = {Vector3d(-0.7681251834251134, 0, 0.640299697476218),
                                       Vector3d(0.24817459531085573, 0, -0.9687153195042872)};
    std::vector<Vector3d> directions(std::begin(roundedPastOne), std::end(roundedPastOne));
    // Normalising three independent normal values spreads the directions evenly over the sphere,
    // so no region near the poles or axes is favoured.
    std::mt19937 gen(7);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int i = 0; i < 2000; ++i)
        directions.push_back(Vector3d(n(gen), n(gen), n(gen)).normalized());
    // Cutting off the fraction loses less than one step of pi / 127, about 1.42 degrees, in each
    // of the two angles. Together they stay below two steps, so the dot product with the original
    // must reach the cosine of 2.83 degrees, about 0.9988.
    const double limit = std::cos(2.0 * kPi / 127.0);
    for (const Vector3d& d : directions)
    {
        signed char theta, phi;
        qel::EncodePhotonDirection(d, theta, phi);
        const Vector3d back = qel::DecodePhotonDirection(theta, phi);
        EXPECT_NEAR(back.length(), 1.0, 1e-12);
        EXPECT_GE(qel::dot(back, d), limit) << d.x() << " " << d.y() << " " << d.z();
    }
    // The tables are indexed by angle byte plus 127: entry 127 is angle 0 and entry 254 is pi.
    // Adding 127 to -128 would give -1, which is why the decoder has to treat that byte specially.
    EXPECT_EQ(qel::sinCosData.cos_theta[127], 1.0);
    EXPECT_NEAR(qel::sinCosData.sin_theta[254], std::sin(kPi), 1e-15);
    // -128 never comes from the encoding; it reads as -127.
    EXPECT_EQ(qel::DecodePhotonDirection(-128, -128), qel::DecodePhotonDirection(-127, -127));
}

// ---------------------------------------------------------------------------
// Storage and merging

TEST(PhotonMapTest, AllocationOpensBlocksAndGrowsThePointerArray)
{
    // The defaults are checked before anything is stored. A gather_radius of 0 matters to
    // setGatherOptions, which estimates a radius in that case.
    PhotonMap map;
    EXPECT_EQ(map.numPhotons, 0u);
    EXPECT_EQ(map.blockCapacity(), 100u);
    EXPECT_EQ(map.gather_radius, 0.0);
    EXPECT_EQ(map.radius_multiplier, 1.0);
    EXPECT_EQ(map.radius_step, 0.5);
    EXPECT_EQ(map.gather_steps, 2);

    for (int i = 0; i < 16384; ++i)
        AddPhoton(map, float(i), 0, 0);
    // Exactly 16384 photons fill block 0, and the next block is opened only when a photon needs
    // it, not in advance.
    EXPECT_EQ(map.block(1), nullptr);
    const Photon* second = AddPhoton(map, 16384, 0, 0);
    ASSERT_NE(map.block(1), nullptr);
    EXPECT_EQ(second, map.block(1));

    // 100 pointers times 16384 photons is 1638400, the most the initial pointer array can address.
    // Only the photon after that forces the array to grow.
    while (map.numPhotons < 1638400)
        map.AllocatePhoton();
    EXPECT_EQ(map.blockCapacity(), 100u);
    map.AllocatePhoton();
    EXPECT_EQ(map.blockCapacity(), 200u);
    // Checks both sides of the first block boundary after the growth: the block pointers must have
    // been carried over into the larger array.
    EXPECT_EQ(map.photon(16383).position[0], 16383.0f);
    EXPECT_EQ(map.photon(16384).position[0], 16384.0f);
}

TEST(PhotonMapTest, MergeMovesFullBlocksAndCopiesTails)
{
    PhotonMap own, other;
    // The y coordinate marks the source map, 1 for own and 2 for other, and x the order of
    // insertion, so each photon can be traced after the merge.
    for (int i = 0; i < 10000; ++i)
        AddPhoton(own, float(i), 1, 0);
    for (int i = 0; i < 20000; ++i)
        AddPhoton(other, float(i), 2, 0);
    // Taken before the merge, because afterwards other no longer holds the block and only this
    // pointer can show that it changed owner.
    const Photon* otherFull = other.block(0);

    own.mergeMap(other);
    EXPECT_EQ(own.numPhotons, 30000u);
    EXPECT_EQ(own.block(0), otherFull) << "full blocks move, not copied";
    // The 20000 photons of other are one full block and a tail of 3616. The full block goes in
    // front, own's 10000 photons move to index 16384, and the tail is copied behind them from
    // index 26384 on. Merging therefore changes the indices of photons already stored.
    EXPECT_EQ(own.photon(0).position[1], 2.0f);
    EXPECT_EQ(own.photon(16384).position[1], 1.0f);
    EXPECT_EQ(own.photon(16384 + 9999).position[0], 9999.0f);
    EXPECT_EQ(own.photon(16384 + 10000).position[1], 2.0f);
    EXPECT_EQ(own.photon(16384 + 10000).position[0], 16384.0f);
    EXPECT_EQ(own.photon(29999).position[0], 19999.0f);
    EXPECT_EQ(other.numPhotons, 0u);
    // The moved block now belongs to own alone; a pointer left here would make two maps own the
    // same memory.
    EXPECT_EQ(other.block(0), nullptr);

    // The emptied map can be filled again.
    AddPhoton(other, 5, 5, 5);
    EXPECT_EQ(other.numPhotons, 1u);
}

TEST(PhotonMapTest, MergedMapsHoldEveryPhotonOnce)
{
    const std::size_t B = PhotonMap::kBlockSize;
    // The pairs cover empty maps on either side, full blocks only, and tails that meet the block
    // limit. With B - 100 and 1000 photons, 100 fit in the open block and 900 need a new one; B -
    // 1 and 1 or B - 50 and 50 fill it exactly.
    const std::pair<std::size_t, std::size_t> counts[] = {
        {0, 5},     {5, 0},       {0, 0},    {B, B}, {B - 100, 1000}, {1000, B}, {2 * B + 5, B + 7},
        {B - 1, 1}, {B - 50, 50}, {3, 2 * B}};
    for (const auto& [c1, c2] : counts)
    {
        PhotonMap own, other;
        for (std::size_t i = 0; i < c1; ++i)
            AddPhoton(own, float(i), 1, 0);
        for (std::size_t i = 0; i < c2; ++i)
            AddPhoton(other, float(i), 2, 0);
        own.mergeMap(other);
        ASSERT_EQ(own.numPhotons, c1 + c2) << c1 << " + " << c2;
        // Each pair of x and y is unique before the merge, so a lost photon or one stored twice
        // makes the set smaller than the count.
        std::set<std::pair<float, float>> seen;
        for (std::size_t i = 0; i < own.numPhotons; ++i)
            seen.insert({own.photon(i).position[0], own.photon(i).position[1]});
        EXPECT_EQ(seen.size(), c1 + c2) << c1 << " + " << c2;
        EXPECT_EQ(other.numPhotons, 0u);
        // Appending after a merge continues the store.
        AddPhoton(own, -1, 3, 0);
        EXPECT_EQ(own.photon(c1 + c2).position[1], 3.0f);
    }

    // Several thread maps into one scene map, then a tree over all of them.
    PhotonMap scene;
    PhotonMap threads[3];
    // The maps hold 7000, 12000 and 17000 photons. Only the last has a full block to move, and the
    // total of 36000 spans three blocks, so the tree has to work across block boundaries.
    for (int t = 0; t < 3; ++t)
        AddRandomPhotons(threads[t], 7000 + 5000 * t, 100 + t);
    for (PhotonMap& t : threads)
        scene.mergeMap(t);
    ASSERT_EQ(scene.numPhotons, 36000u);
    // The tree is built once, after the last merge, since each merge reorders and appends photons
    // and would break an existing tree.
    scene.buildTree();
    ExpectKdTree(scene, 0, std::ptrdiff_t(scene.numPhotons) - 1);
    // The buffer is larger than the map, so it cannot fill up and the gather must return
    // everything within the radius.
    ScenePhotonSettings settings = Settings(100000);
    PhotonGatherer g(&scene, settings);
    const Vector3d at(5, 5, 5);
    g.gatherPhotons(at, 1.5, nullptr, false);
    EXPECT_EQ(std::size_t(g.gathered.count), BruteForce(scene, at, 1.5).size());
}

// ---------------------------------------------------------------------------
// Tree and gathering

TEST(PhotonTreeTest, SmallRangesAndAxisChoice)
{
    PhotonMap one;
    AddPhoton(one, 3, 4, 5);
    one.buildTree();
    EXPECT_EQ(one.photon(0).split_axis, 0);

    struct Case
    {
        float a[3];
        float b[3];
        int axis;
    };
    // The axis with the largest extent is chosen, and on a tie the earlier one. The first pair is
    // stored in descending x to show that a range of two gets an axis but is not sorted.
    const Case pairs[] = {
        {{5, 0, 0}, {1, 0, 0}, 0}, {{0, 0, 0}, {0, 3, 1}, 1},
        {{0, 0, 0}, {0, 1, 3}, 2}, {{0, 0, 0}, {1, 1, 0}, 0}, // equal x and y extents: x
        {{0, 0, 0}, {0, 1, 1}, 1},                            // equal y and z extents: y
    };
    for (const Case& c : pairs)
    {
        PhotonMap two;
        AddPhoton(two, c.a[0], c.a[1], c.a[2]);
        AddPhoton(two, c.b[0], c.b[1], c.b[2]);
        two.buildTree();
        EXPECT_EQ(two.photon(0).position[0], c.a[0]) << "a pair keeps its order";
        EXPECT_EQ(two.photon(0).split_axis, c.axis);
        // The second photon forms a range of its own, and a range of one gets axis 0.
        EXPECT_EQ(two.photon(1).split_axis, 0);
    }
}

TEST(PhotonTreeTest, GathersExactlyThePhotonsWithinTheRadius)
{
    ScenePhotonSettings settings = Settings(100000);
    std::mt19937 gen(11);
    // Query points reach one unit outside the cube of side 10, so some searches start beyond all
    // photons. Even from there the radius of 30 covers the whole cube, whose farthest corner is
    // about 19 away.
    std::uniform_real_distribution<double> u(-1.0, 11.0);
    for (int count : {1, 2, 3, 4, 5, 7, 16, 100, 1000, 20000})
    {
        PhotonMap map;
        AddRandomPhotons(map, count, unsigned(count));
        map.buildTree();
        ExpectKdTree(map, 0, count - 1);
        PhotonGatherer g(&map, settings);
        for (double radius : {0.3, 1.0, 2.5, 8.0, 30.0})
            for (int q = 0; q < 10; ++q)
            {
                const Vector3d at(u(gen), u(gen), u(gen));
                // The returned radius shrinks only when the buffer fills; here it never does, so
                // it must equal the one asked for.
                const double r = g.gatherPhotons(at, radius, nullptr, false);
                EXPECT_EQ(r, radius);
                std::vector<double> got(g.gathered.distances_sq, g.gathered.distances_sq + g.gathered.count);
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, BruteForce(map, at, radius)) << count << " photons, radius " << radius;
                // Distances alone could hide one photon reported twice in place of another at the
                // same distance; distinct addresses rule that out.
                std::set<const Photon*> distinct(g.gathered.photons, g.gathered.photons + g.gathered.count);
                EXPECT_EQ(distinct.size(), got.size());
            }
    }
}

TEST(PhotonTreeTest, FullBufferKeepsTheNearestAndShrinksTheRadius)
{
    for (int gatherMax : {1, 5, 50})
    {
        ScenePhotonSettings settings = Settings(gatherMax);
        PhotonMap map;
        AddRandomPhotons(map, 5000, 3);
        map.buildTree();
        PhotonGatherer g(&map, settings);
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> u(0.0, 10.0);
        for (int q = 0; q < 20; ++q)
        {
            const Vector3d at(u(gen), u(gen), u(gen));
            const std::vector<double> all = BruteForce(map, at, 4.0);
            // Makes sure that the buffer really overflows. The density is 5 per unit volume, and
            // even at a corner of the cube an eighth of the sphere of radius 4 holds about 168
            // photons, well above 50.
            ASSERT_GT(all.size(), std::size_t(gatherMax));
            const double r = g.gatherPhotons(at, 4.0, nullptr, false);
            ASSERT_EQ(g.gathered.count, gatherMax);
            std::vector<double> got(g.gathered.distances_sq, g.gathered.distances_sq + g.gathered.count);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, std::vector<double>(all.begin(), all.begin() + gatherMax));
            // Once the buffer is full, the radius is the distance of the farthest photon kept.
            // Density estimates depend on it, as the count no longer belongs to the radius asked
            // for.
            EXPECT_EQ(r, std::sqrt(got.back()));
            // With the farthest photon at the root, a nearer candidate can replace it directly,
            // and the root bounds the rest of the search.
            EXPECT_EQ(g.gathered.distances_sq[0], got.back()) << "the heap's root is the farthest";
        }
    }
}

TEST(PhotonTreeTest, TiedCoordinatesStillBuildAValidTree)
{
    // A grid with many equal coordinates on every axis, stored in a
    // scrambled order.
    PhotonMap map;
    // 216 grid points with three photons each give 648 photons but only six different values per
    // axis, so many splits fall inside runs of equal coordinates.
    std::vector<Vector3d> points;
    for (int x = 0; x < 6; ++x)
        for (int y = 0; y < 6; ++y)
            for (int z = 0; z < 6; ++z)
                for (int k = 0; k < 3; ++k)
                    points.push_back(Vector3d(x, y, z));
    std::shuffle(points.begin(), points.end(), std::mt19937(9));
    for (const Vector3d& p : points)
        AddPhoton(map, float(p.x()), float(p.y()), float(p.z()));
    map.buildTree();
    ExpectKdTree(map, 0, std::ptrdiff_t(map.numPhotons) - 1);
    ScenePhotonSettings settings = Settings(100000);
    PhotonGatherer g(&map, settings);
    for (const Vector3d at : {Vector3d(2, 2, 2), Vector3d(0, 5, 2.5), Vector3d(3.5, 3.5, 3.5)})
        for (double radius : {0.5, 1.0001, 1.5, 3.0})
        {
            // Some radii hit grid distances exactly. At (0, 5, 2.5) with radius 0.5 the nearest
            // points lie at exactly 0.5 and must be left out, while at (2, 2, 2) the radius 1.0001
            // takes in the six neighbours at distance 1.
            g.gatherPhotons(at, radius, nullptr, false);
            EXPECT_EQ(std::size_t(g.gathered.count), BruteForce(map, at, radius).size());
        }
}

TEST(PhotonTreeTest, FlatteningAndDegenerateInputs)
{
    ScenePhotonSettings settings = Settings(100);
    PhotonMap map;
    AddPhoton(map, 0.5f, 0, 0);
    AddPhoton(map, 0, 0.5f, 0); // off the tangent plane of the normal y
    AddPhoton(map, 0, 0, 3);
    map.buildTree();
    // buildTree may reorder the photons, so the one on the plane is found by its position instead
    // of its index.
    const Photon* onPlane = nullptr;
    for (std::size_t i = 0; i < map.numPhotons; ++i)
        if (map.photon(i).position[0] == 0.5f)
            onPlane = &map.photon(i);
    PhotonGatherer g(&map, settings);
    const Vector3d origin(0, 0, 0);
    const Vector3d up(0, 1, 0);
    // Without flattening the normal has no effect, and both photons at distance 0.5 are found.
    // With it, distance along the normal weighs more, which pushes the photon half a unit off the
    // plane out of the radius.
    g.gatherPhotons(origin, 1.0, &up, false);
    EXPECT_EQ(g.gathered.count, 2);
    g.gatherPhotons(origin, 1.0, &up, true);
    ASSERT_EQ(g.gathered.count, 1);
    EXPECT_EQ(g.gathered.photons[0], onPlane);

    // A radius that is not positive finds nothing.
    EXPECT_EQ(g.gatherPhotons(origin, 0.0, nullptr, false), 0.0);
    // The gather before this left a count of 1, so 0 also shows that each call starts afresh. The
    // radius comes back unchanged, even a negative one.
    EXPECT_EQ(g.gathered.count, 0);
    EXPECT_EQ(g.gatherPhotons(origin, -2.0, nullptr, false), -2.0);
    EXPECT_EQ(g.gathered.count, 0);

    // An empty map finds nothing and keeps the radius.
    PhotonMap empty;
    PhotonGatherer none(&empty, settings);
    EXPECT_EQ(none.gatherPhotons(origin, 2.0, nullptr, false), 2.0);
    EXPECT_EQ(none.gathered.count, 0);

    // A gather buffer of no photons keeps none.
    ScenePhotonSettings zero = Settings(0);
    PhotonGatherer nothing(&map, zero);
    nothing.gatherPhotons(origin, 1.0, nullptr, false);
    EXPECT_EQ(nothing.gathered.count, 0);

    // Buffers keep the size they were made with, whatever the settings say
    // later.
    ScenePhotonSettings grown = Settings(2);
    PhotonGatherer small(&map, grown);
    grown.maxGatherCount = 50;
    // All three photons lie within 10, but the gatherer was made for two. Writing up to the new
    // maximum of 50 would run past its arrays.
    small.gatherPhotons(origin, 10.0, nullptr, false);
    EXPECT_EQ(small.gathered.count, 2);

    // Split axes as a damaged photon file may hold them: never read past
    // the position.
    PhotonMap loaded;
    AddRandomPhotons(loaded, 300, 4);
    loaded.buildTree();
    // Gives values from 3 to 252, none of them a valid axis. The expectation below limits only the
    // count, because a tree with such axes defines no particular set of photons.
    for (std::size_t i = 0; i < loaded.numPhotons; ++i)
        loaded.photon(i).split_axis = static_cast<unsigned char>(3 + i % 250);
    PhotonGatherer damaged(&loaded, settings);
    damaged.gatherPhotons(Vector3d(5, 5, 5), 3.0, nullptr, false);
    EXPECT_LE(damaged.gathered.count, 100);
}

// ---------------------------------------------------------------------------
// Adaptive gather

class AdaptiveGatherTest : public ::testing::Test
{
protected:
    // n photons at distance just below `distance` from the origin, spread
    // round the y axis.
    void Ring(int n, double distance)
    {
        for (int i = 0; i < n; ++i)
        {
            const double a = 2.0 * kPi * i / n;
            // Slightly inside the nominal distance, so that the strict radius test counts the
            // whole ring when the radius equals that distance. All photons have y = 0 and so lie
            // in the tangent plane of up.
            const double d = distance * 0.99;
            AddPhoton(map, float(d * std::cos(a)), 0, float(d * std::sin(a)));
        }
    }

    // Fresh for each test. Rings add up in it, and buildTree has to follow the last ring and
    // precede the first gather.
    PhotonMap map;
    const Vector3d origin{0, 0, 0};
    const Vector3d up{0, 1, 0};
};

TEST_F(AdaptiveGatherTest, EnoughPhotonsTakeOneGather)
{
    // The inner ring alone exceeds the minimum of 20, so the search must stop at radius 1 and
    // leave the outer 100 photons alone, although a second step would reach them.
    Ring(30, 1.0);
    Ring(100, 2.0);
    map.buildTree();
    map.gather_radius = 1.0;
    map.radius_step = 1.0;
    ScenePhotonSettings settings = Settings(100, 20);
    PhotonGatherer g(&map, settings);
    EXPECT_FALSE(g.has_gathered);
    EXPECT_EQ(g.gatherPhotonsAdaptive(origin, up, false), 1.0);
    EXPECT_EQ(g.gathered.count, 30);
    EXPECT_TRUE(g.has_gathered);
    EXPECT_EQ(g.gathered_radius, 1.0);
}

TEST_F(AdaptiveGatherTest, WidensOrKeepsTheFirstResult)
{
    // Cumulative counts are 5 within radius 1, 15 within 2 and 215 within 3. Density is compared
    // as count over squared radius, giving 5, 3.75 and about 23.9.
    Ring(5, 1.0);
    Ring(10, 2.0);
    Ring(200, 3.0);
    map.buildTree();
    map.gather_radius = 1.0;
    map.radius_step = 1.0;

    // Few photons in the wider radius: accepted below expand_min.
    ScenePhotonSettings settings = Settings(1000, 20);
    settings.expandTolerance = -1.0;
    settings.minExpandCount = 35;
    PhotonGatherer g(&map, settings);
    // gather_steps is still 2, so the search tries radius 1 and then 2 and ends there, although 15
    // photons are fewer than the minimum of 20. Acceptance comes from 15 being below
    // minExpandCount.
    EXPECT_EQ(g.gatherPhotonsAdaptive(origin, up, false), 2.0);
    EXPECT_EQ(g.gathered.count, 15);

    // The density falls (15/4 against 5/1): accepted under the threshold.
    settings.expandTolerance = 0.2;
    // A count limit of 0 leaves the decision to the density. The gatherer was made earlier yet
    // follows this change, so it reads the caller's settings at each adaptive gather; they have to
    // outlive it.
    settings.minExpandCount = 0;
    EXPECT_EQ(g.gatherPhotonsAdaptive(origin, up, false), 2.0);
    EXPECT_EQ(g.gathered.count, 15);

    // The density grows (215/9 against 15/4) past the threshold: the earlier
    // result comes back, photons and all.
    map.gather_radius = 2.0;
    map.gather_steps = 3;
    // The first gather at radius 2 finds 15 photons, too few, so radius 3 is tried and rejected.
    // The wider gather has found 215 by then, so the earlier photons must have been kept apart to
    // be restored.
    EXPECT_EQ(g.gatherPhotonsAdaptive(origin, up, false), 2.0);
    ASSERT_EQ(g.gathered.count, 15);
    for (const Photon* p : Gathered(g))
        EXPECT_LT(DistanceSq(*p, origin), 4.0);

    // More steps widen further while accepted.
    settings.expandTolerance = 100.0;
    map.gather_radius = 1.0;
    // No radius can satisfy a minimum of 1000, so all three steps still set on the map are used:
    // radius 1, 2 and 3. The tolerance of 100 accepts even the jump in density at the last one.
    settings.minGatherCount = 1000;
    EXPECT_EQ(g.gatherPhotonsAdaptive(origin, up, false), 3.0);
    EXPECT_EQ(g.gathered.count, 215);
    EXPECT_EQ(g.gathered_radius, 3.0);
}

// ---------------------------------------------------------------------------
// Gather options

TEST(PhotonGatherOptionsTest, GivenRadiusIsOnlyScaled)
{
    ScenePhotonSettings settings = Settings(100);
    for (int media : {0, 1})
    {
        PhotonMap map;
        AddRandomPhotons(map, 50, 1);
        map.buildTree();
        map.gather_radius = 0.5;
        map.radius_multiplier = 2.0;
        map.setGatherOptions(settings, media);
        // For surfaces 0.5 times the multiplier 2 gives 1.0; media double it once more to 2.0. The
        // step is twice the resulting radius in both cases.
        EXPECT_EQ(map.gather_radius, media ? 2.0 : 1.0);
        EXPECT_EQ(map.radius_step, media ? 4.0 : 2.0);
        EXPECT_FALSE(map.gatherRadiusEstimated);
    }
}

TEST(PhotonGatherOptionsTest, EstimateIsDeterministicAndIgnoresTheCLibraryGenerator)
{
    ScenePhotonSettings settings = Settings(100);
    for (int media : {0, 1})
    {
        double radii[3];
        for (int run = 0; run < 3; ++run)
        {
            // No gather_radius is set, so it is still 0 and setGatherOptions has to estimate one
            // from the photons.
            PhotonMap map;
            AddRandomPhotons(map, 20000, 21);
            map.buildTree();
            // Whatever the process-wide generator holds does not matter.
            std::srand(unsigned(run * 977 + 1));
            // Draws 0, 13 and 26 numbers in the three runs, so the generator differs in both seed
            // and position when the estimate is made.
            for (int i = 0; i < run * 13; ++i)
                (void)std::rand();
            map.setGatherOptions(settings, media);
            EXPECT_TRUE(map.gatherRadiusEstimated);
            EXPECT_EQ(map.radius_step, 2.0 * map.gather_radius);
            radii[run] = map.gather_radius;
        }
        // Exact equality is intended: the same photons must give the same radius to the last bit,
        // or two renders of one scene could differ.
        EXPECT_EQ(radii[0], radii[1]);
        EXPECT_EQ(radii[0], radii[2]);
        // 20000 photons in a cube of side 10: the nearest 100 lie within
        // about 1.06 of a point; the estimate widens that for sparse parts.
        EXPECT_TRUE(std::isfinite(radii[0]));
        EXPECT_GT(radii[0], 0.5);
        EXPECT_LT(radii[0], 30.0);
    }
}

TEST(PhotonGatherOptionsTest, DegenerateMapsGiveAFinitePositiveRadius)
{
    ScenePhotonSettings settings = Settings(10);
    // More than gather_max photons at every sampled point: no sample can
    // measure a density.
    PhotonMap stacked;
    // All 500 photons share one point, so any gather there fills its buffer of 10 at distance 0. A
    // density computed from that would divide by zero.
    for (int i = 0; i < 500; ++i)
        AddPhoton(stacked, 1, 2, 3);
    stacked.buildTree();
    stacked.setGatherOptions(settings, 0);
    EXPECT_GT(stacked.gather_radius, 0.0);
    EXPECT_TRUE(std::isfinite(stacked.gather_radius));
    PhotonGatherer g(&stacked, settings);
    // Ten photons are enough for the minimum, and the farthest one kept is at distance 0, so the
    // radius shrinks to 0. Callers that divide by the returned radius have to expect this.
    EXPECT_EQ(g.gatherPhotonsAdaptive(Vector3d(1, 2, 3), Vector3d(0, 1, 0), false), 0.0);
    EXPECT_EQ(g.gathered.count, 10);

    // An empty map has nothing to estimate from and keeps its radius.
    PhotonMap empty;
    empty.setGatherOptions(settings, 0);
    EXPECT_EQ(empty.gather_radius, 0.0);
    PhotonGatherer none(&empty, settings);
    none.gatherPhotonsAdaptive(Vector3d(0, 0, 0), Vector3d(0, 1, 0), false);
    EXPECT_EQ(none.gathered.count, 0);
}

TEST(PhotonSettingsTest, BlockDefaults)
{
    // The two sets of defaults differ, for example a surfaceSeparation of 0.1 against 1.0 and a
    // minGatherCount of 10 against 20. A default-constructed object therefore cannot stand in for
    // BlockDefaults.
    const ScenePhotonSettings scene;
    EXPECT_FALSE(scene.photonsEnabled);
    EXPECT_EQ(scene.surfaceSeparation, 0.1);
    EXPECT_EQ(scene.minGatherCount, 10);
    EXPECT_EQ(scene.Max_Trace_Level, 10);
    const ScenePhotonSettings block = ScenePhotonSettings::BlockDefaults();
    EXPECT_EQ(block.surfaceSeparation, 1.0);
    EXPECT_EQ(block.expandTolerance, 0.2);
    EXPECT_EQ(block.minExpandCount, 35);
    EXPECT_EQ(block.minGatherCount, 20);
    EXPECT_EQ(block.maxGatherCount, 100);
    EXPECT_EQ(block.Max_Trace_Level, -1);
    EXPECT_EQ(block.adcBailout, -1.0);
    EXPECT_EQ(block.jitter, 0.4);
    EXPECT_EQ(block.autoStopPercent, 0.5);
    EXPECT_EQ(block.mediaSpacingFactor, 1.0);
    EXPECT_EQ(block.maxMediaSteps, 0);
}

} // namespace
