#include "backend/shape/bcyl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace
{

using qel::BCyl_Intersection_Struct;
using qel::BCyl_Struct;
using qel::Vector3d;

struct Ring
{
    double r1, r2, h1, h2;
};

struct DestroyBCyl
{
    void operator()(BCyl_Struct* b) const { qel::Destroy_BCyl(b); }
};
using BCylPtr = std::unique_ptr<BCyl_Struct, DestroyBCyl>;

BCylPtr Make(const std::vector<Ring>& rings)
{
    std::vector<double> r1, r2, h1, h2;
    for (const Ring& r : rings)
    {
        r1.push_back(r.r1);
        r2.push_back(r.r2);
        h1.push_back(r.h1);
        h2.push_back(r.h2);
    }
    return BCylPtr(
        qel::Create_BCyl(static_cast<int>(rings.size()), r1.data(), r2.data(), h1.data(), h2.data()));
}

struct Interval
{
    int segment;
    double depth;
};

// The query's interval records, in list order.
std::vector<Interval> Query(const BCyl_Struct& bcyl, const Vector3d& origin, const Vector3d& direction)
{
    std::vector<BCyl_Intersection_Struct> intervals(bcyl.segment_count + 1), rings(bcyl.radius_count + 1),
        planes(bcyl.height_count + 1);
    const int k =
        qel::Intersect_BCyl(&bcyl, intervals.data(), rings.data(), planes.data(), origin, direction);
    std::vector<Interval> result;
    for (int i = 0; i < k; ++i)
        result.push_back({intervals[i].number, intervals[i].depths[0]});
    return result;
}

// The least t >= 0 at which origin + t direction lies in the closed ring,
// from the intervals of t where each condition holds.
std::optional<double> EntryDepth(const Ring& ring, const Vector3d& o, const Vector3d& d)
{
    double lo = -1e300, hi = 1e300;
    if (d[1] != 0.0)
    {
        const double ta = (ring.h1 - o[1]) / d[1], tb = (ring.h2 - o[1]) / d[1];
        lo = std::min(ta, tb);
        hi = std::max(ta, tb);
    }
    else if (o[1] < ring.h1 || o[1] > ring.h2)
        return std::nullopt;
    // |o + t d|^2 in x and z: A t^2 + 2 B t + C.
    const double A = d[0] * d[0] + d[2] * d[2], B = o[0] * d[0] + o[2] * d[2], C = o[0] * o[0] + o[2] * o[2];
    auto within = [&](double r, double& t0, double& t1)
    {
        const double disc = B * B - A * (C - r * r);
        if (disc < 0.0)
            return false;
        t0 = (-B - std::sqrt(disc)) / A;
        t1 = (-B + std::sqrt(disc)) / A;
        return true;
    };
    double t0, t1;
    if (!within(ring.r2, t0, t1))
        return std::nullopt;
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
    if (lo > hi)
        return std::nullopt;
    std::vector<std::pair<double, double>> pieces = {{lo, hi}};
    double e0, e1;
    if (ring.r1 > 0.0 && within(ring.r1, e0, e1))
        pieces = {{lo, std::min(hi, e0)}, {std::max(lo, e1), hi}};
    std::optional<double> best;
    for (const auto& [a, b] : pieces)
        if (a <= b && b >= 0.0)
            best = std::min(best.value_or(1e300), std::max(a, 0.0));
    return best;
}

TEST(BCylTest, EqualRadiiAndHeightsAreStoredOnce)
{
    // Three stacked segments: the shared end heights and the shared radius
    // 1 each take one entry, radii squared, in order of first appearance.
    const BCylPtr b = Make({{1, 2, 0, 1}, {1, 3, 1, 2}, {0.5, 1, 2, 3}});
    ASSERT_EQ(b->segment_count, 3);
    ASSERT_EQ(b->radius_count, 4);
    ASSERT_EQ(b->height_count, 4);
    EXPECT_EQ(std::vector<double>(b->radii, b->radii + 4), (std::vector<double>{1, 4, 9, 0.25}));
    EXPECT_EQ(std::vector<double>(b->heights, b->heights + 4), (std::vector<double>{0, 1, 2, 3}));
    const int expected[3][4] = {{0, 1, 0, 1}, {0, 2, 1, 2}, {3, 0, 2, 3}};
    for (int s = 0; s < 3; ++s)
    {
        EXPECT_EQ(b->entries[s].inner, expected[s][0]);
        EXPECT_EQ(b->entries[s].outer, expected[s][1]);
        EXPECT_EQ(b->entries[s].bottom, expected[s][2]);
        EXPECT_EQ(b->entries[s].top, expected[s][3]);
    }
}

TEST(BCylTest, EntryDepthsMatchTheRingsOnRandomRays)
{
    // Rings drawn from few values, so that many share radii and heights,
    // and rays from inside and outside them: every ring the ray reaches at
    // t >= 0 is listed once, at the depth where it reaches it, nearest
    // first, and no other.
    std::mt19937 random(20261227);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double radii[] = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
    const double heights[] = {-2.0, -1.0, -0.25, 0.0, 0.5, 1.5, 2.0};
    int listed = 0, inside = 0;
    for (int trial = 0; trial < 300; ++trial)
    {
        std::vector<Ring> rings;
        const int count = 1 + static_cast<int>(unit(random) * 8);
        for (int i = 0; i < count; ++i)
        {
            int a = static_cast<int>(unit(random) * 5), b = static_cast<int>(unit(random) * 6);
            int c = static_cast<int>(unit(random) * 6), d = static_cast<int>(unit(random) * 7);
            if (b <= a)
                b = a + 1;
            if (d <= c)
                d = c + 1;
            // Now and then an unshared value.
            const double jitter = unit(random) < 0.3 ? unit(random) * 0.1 : 0.0;
            rings.push_back({radii[a], radii[b] + jitter, heights[c] - jitter, heights[d]});
        }
        const BCylPtr b = Make(rings);
        for (int ray = 0; ray < 20; ++ray)
        {
            const Vector3d o(unit(random) * 8 - 4, unit(random) * 8 - 4, unit(random) * 8 - 4);
            Vector3d d(unit(random) * 2 - 1, unit(random) * 2 - 1, unit(random) * 2 - 1);
            d = d / d.length();
            const std::vector<Interval> got = Query(*b, o, d);
            for (std::size_t i = 1; i < got.size(); ++i)
                EXPECT_LE(got[i - 1].depth, got[i].depth) << "sorted";
            for (int s = 0; s < count; ++s)
            {
                const std::optional<double> expected = EntryDepth(rings[s], o, d);
                const auto found =
                    std::find_if(got.begin(), got.end(), [&](const Interval& v) { return v.segment == s; });
                ASSERT_EQ(found != got.end(), expected.has_value()) << "trial " << trial << " segment " << s;
                if (!expected)
                    continue;
                EXPECT_EQ(
                    std::count_if(got.begin(), got.end(), [&](const Interval& v) { return v.segment == s; }),
                    1);
                EXPECT_NEAR(found->depth, *expected, 1e-9) << "trial " << trial << " segment " << s;
                ++listed;
                inside += *expected == 0.0;
            }
        }
    }
    // The draw reaches many rings and starts inside some.
    EXPECT_GT(listed, 1000);
    EXPECT_GT(inside, 50);
}

TEST(BCylTest, ARayThroughARimEdgeFromInsideEntersAtItsOrigin)
{
    // The solid cylinder of radius 1 between heights -1 and 1; from
    // (0, 0.5, 0) along (1, 0.5, 0) the ray leaves through the top rim at
    // depth 1, where the top plane and the wall both count, and met the wall
    // behind it at depth -1: three candidates, the first behind the origin.
    const BCylPtr b = Make({{0, 1, -1, 1}});
    const std::vector<Interval> got = Query(*b, Vector3d(0, 0.5, 0), Vector3d(1, 0.5, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].depth, 0.0);
    // From outside, below, through the bottom rim edge at depth 1 and out
    // through the wall: three candidates, all ahead.
    const std::vector<Interval> below = Query(*b, Vector3d(-2, -1.5, 0), Vector3d(1, 0.5, 0));
    ASSERT_EQ(below.size(), 1u);
    EXPECT_DOUBLE_EQ(below[0].depth, 1.0);
}

TEST(BCylTest, RaysAlongTheAxisCrossOnlyPlanes)
{
    // A disc-like ring touching the axis is met at its plane; a ring with
    // a hole about the axis is not met at all; a missed ring is absent.
    const BCylPtr b = Make({{0, 1, 0, 1}, {0.5, 1, 2, 3}, {0, 2, 5, 6}});
    const std::vector<Interval> up = Query(*b, Vector3d(0, -1, 0), Vector3d(0, 1, 0));
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].segment, 0);
    EXPECT_DOUBLE_EQ(up[0].depth, 1.0);
    EXPECT_EQ(up[1].segment, 2);
    EXPECT_DOUBLE_EQ(up[1].depth, 6.0);
    // Downwards from inside the first ring: depth 0 for it, the others are
    // behind.
    const std::vector<Interval> down = Query(*b, Vector3d(0, 0.5, 0), Vector3d(0, -1, 0));
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].segment, 0);
    EXPECT_EQ(down[0].depth, 0.0);
}

TEST(BCylTest, IndicesReachPastSixteenBits)
{
    // 40000 segments, each with radii and heights of its own: 80000
    // distinct values of each kind, and the last segment's indices point at
    // its own values.
    const int n = 40000;
    std::vector<double> r1(n), r2(n), h1(n), h2(n);
    for (int i = 0; i < n; ++i)
    {
        r1[i] = 1.0 + i * 1e-4;
        r2[i] = r1[i] + 0.5e-4;
        h1[i] = i;
        h2[i] = i + 0.5;
    }
    const BCylPtr b(qel::Create_BCyl(n, r1.data(), r2.data(), h1.data(), h2.data()));
    ASSERT_EQ(b->radius_count, 2 * n);
    ASSERT_EQ(b->height_count, 2 * n);
    EXPECT_EQ(b->entries[n - 1].inner, 2 * n - 2);
    EXPECT_EQ(b->entries[n - 1].top, 2 * n - 1);
    EXPECT_EQ(b->heights[b->entries[n - 1].top], n - 0.5);
    // A level ray at the last segment's height meets only its ring.
    const std::vector<Interval> got = Query(*b, Vector3d(-10, n - 0.75, 0), Vector3d(1, 0, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].segment, n - 1);
    EXPECT_NEAR(got[0].depth, 10 - r2[n - 1], 1e-9);
}

} // namespace
