// Interiors: defaults, copies with their own count, their media and the
// shared albedo table, transforms and post-processing of their media; the
// reduced-albedo tables, their lookup and their sharing per index.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/math/matrices.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"

namespace
{

using qel::Interior;
using qel::Media;
using qel::RGBColour;
using qel::SubsurfaceInterior;

// The values are picked to be seen again later: four samples become four thresholds in
// PostProcess, the blue scattering of 3 returns as the blue extinction, and the Bozo pattern marks
// the density pigment.
Media MediumWithDensity()
{
    Media m;
    m.max_samples = 4;
    m.scattering = RGBColour(1.0f, 2.0f, 3.0f);
    m.density = qel::Create_Pigment();
    m.density->pattern.type = qel::BozoPattern;
    return m;
}

// The total diffuse reflectance of a reduced albedo under the dipole model.
double DipoleReflectance(double eta, double albedo)
{
    // An index below 1 makes u negative, and a negative base raised to 4.5 is NaN, so f takes
    // another formula there. Both formulas give 0 at eta 1, so f has no jump.
    const double u = 1.0 - 1.0 / eta;
    const double f = eta >= 1.0 ? 0.25 * (3.0 * std::pow(u, 4.5) + u) : eta * eta - std::pow(eta, 2.25);
    const double k = -(4.0 / 3.0) * (1.0 + f) / (1.0 - f);
    // Albedo 1 gives s = 0 and a reflectance of 0.5 * 1 * 2 * 1 = 1, while albedo 0 gives 0. These
    // are the ends the table tests expect at entries 100 and 0.
    const double s = std::sqrt(3.0 * (1.0 - albedo));
    return 0.5 * albedo * (1.0 + std::exp(k * s)) * std::exp(-s);
}

TEST(InteriorTest, NewInteriorHasTheDocumentedDefaults)
{
    const Interior interior;
    EXPECT_EQ(interior.references, 1);
    EXPECT_EQ(interior.hollow, 0);
    EXPECT_EQ(interior.dispersion_samples, 7);
    EXPECT_EQ(interior.ior, 0.0f);
    EXPECT_EQ(interior.dispersion, 1.0f);
    EXPECT_EQ(interior.caustics, 0.0f);
    EXPECT_EQ(interior.refraction, 1.0f);
    EXPECT_EQ(interior.fade_distance, 0.0f);
    EXPECT_EQ(interior.fade_power, 0.0f);
    EXPECT_EQ(interior.fade_colour[0] + interior.fade_colour[1] + interior.fade_colour[2], 0.0f);
    EXPECT_TRUE(interior.media.empty());
    EXPECT_EQ(interior.subsurface, nullptr);
}

TEST(InteriorTest, CopyHasItsOwnCountCopiesTheMediaAndSharesTheAlbedoTable)
{
    Interior* source = new Interior();
    source->hollow = 1;
    source->dispersion_samples = 12;
    source->ior = 1.5f;
    source->dispersion = 1.02f;
    source->caustics = 45.0f;
    source->refraction = 0.0f;
    source->fade_distance = 2.0f;
    source->fade_power = 3.0f;
    source->fade_colour[1] = 0.5f;
    source->media.push_back(MediumWithDensity());
    source->media.push_back(Media());
    source->media[0].PostProcess();
    source->subsurface = std::make_shared<SubsurfaceInterior>(1.5);
    // Raises the count from 1 to 3. The copy must still start at 1, since the holders of the
    // source hold nothing of the copy.
    qel::Copy_Interior_Pointer(source);
    qel::Copy_Interior_Pointer(source);
    ASSERT_EQ(source->references, 3);

    Interior* copy = new Interior(*source);
    EXPECT_EQ(copy->references, 1);
    EXPECT_EQ(copy->hollow, 1);
    EXPECT_EQ(copy->dispersion_samples, 12);
    EXPECT_EQ(copy->ior, 1.5f);
    EXPECT_EQ(copy->dispersion, 1.02f);
    EXPECT_EQ(copy->caustics, 45.0f);
    EXPECT_EQ(copy->refraction, 0.0f);
    EXPECT_EQ(copy->fade_distance, 2.0f);
    EXPECT_EQ(copy->fade_power, 3.0f);
    EXPECT_EQ(copy->fade_colour[1], 0.5f);
    EXPECT_EQ(copy->subsurface, source->subsurface);
    ASSERT_EQ(copy->media.size(), 2u);
    const Media& medium = copy->media[0];
    EXPECT_EQ(medium.max_samples, 4);
    ASSERT_EQ(medium.SampleThresholdCount(), 4);
    // The pointers must differ while the values agree; a shared array or density would leave the
    // copy with dangling pointers once the source is gone below.
    EXPECT_NE(medium.sample_thresholds, source->media[0].sample_thresholds);
    EXPECT_EQ(medium.sample_thresholds[3], source->media[0].sample_thresholds[3]);
    ASSERT_NE(medium.density, nullptr);
    EXPECT_NE(medium.density, source->media[0].density);
    EXPECT_EQ(medium.density->pattern.type, qel::BozoPattern);
    EXPECT_EQ(medium.extinction.blue(), 3.0f);

    // The copy outlives every reference to its source.
    for (int i = 0; i < 3; ++i)
        qel::Destroy_Interior(source);
    // Three calls match the count of 3, so the source is gone by now and the density read here can
    // only be the copy's own.
    EXPECT_EQ(copy->media[0].density->pattern.type, qel::BozoPattern);
    EXPECT_EQ(copy->subsurface.use_count(), 1);
    qel::Destroy_Interior(copy);

    EXPECT_EQ(qel::Copy_Interior_Pointer(nullptr), nullptr);
    qel::Destroy_Interior(nullptr);
}

TEST(InteriorTest, TransformAndPostProcessReachEveryMedium)
{
    Interior interior;
    interior.media.push_back(MediumWithDensity());
    interior.media.push_back(MediumWithDensity());
    qel::Transform_Struct move;
    qel::Compute_Translation_Transform(&move, qel::Vector3d(0.0, 4.0, 0.0));
    interior.Transform(&move);
    interior.PostProcess();
    for (const Media& m : interior.media)
    {
        ASSERT_NE(m.density->pattern.warps, nullptr);
        ASSERT_EQ(m.density->pattern.warps->type, qel::TransformWarp);
        // Row 3 of the matrix holds the translation, so the move by 4 along y is found in [3][1].
        EXPECT_EQ(static_cast<const qel::Transform_Warp*>(m.density->pattern.warps)->transform.matrix[3][1],
                  4.0);
        EXPECT_EQ(m.SampleThresholdCount(), 4);
        EXPECT_TRUE(m.use_scattering);
        EXPECT_FALSE(m.is_constant);
    }

    // A medium the record cannot be completed with is reported.
    interior.media[1].confidence = 0.0;
    // Medium 0 is still valid, so the exception shows that PostProcess goes on to medium 1.
    // ADD_FAILURE is reached if nothing is thrown.
    try
    {
        interior.PostProcess();
        ADD_FAILURE() << "confidence 0 accepted";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Illegal confidence value in media.");
    }
}

TEST(InteriorTest, AlbedoTableInvertsTheDipoleReflectance)
{
    for (float eta : {0.7f, 1.0f, 1.33f, 2.5f})
    {
        const SubsurfaceInterior::PrecomputedReducedAlbedo albedo(eta);
        const float* table = albedo.table;
        EXPECT_EQ(table[0], 0.0f) << eta;
        EXPECT_EQ(table[100], 1.0f) << eta;
        for (int i = 1; i < 100; ++i)
        {
            EXPECT_GT(table[i], table[i - 1]) << eta << " " << i;
            // Entry i is the albedo whose reflectance is i / 100, so feeding it back must return i
            // * 0.01. For eta 1.33, entry 50 is about 0.94946: s is about 0.3894, k about -1.514,
            // and the reflectance comes to 0.500. The tolerance applies to the reflectance, not to
            // the albedo.
            EXPECT_NEAR(DipoleReflectance(eta, table[i]), i * 0.01, 2e-5) << eta << " " << i;
        }
    }

    // Values for water.
    const SubsurfaceInterior::PrecomputedReducedAlbedo water(1.33f);
    EXPECT_NEAR(water.table[1], 0.0958947, 1e-6);
    EXPECT_NEAR(water.table[25], 0.8089345, 1e-6);
    EXPECT_NEAR(water.table[50], 0.9494646, 1e-6);
    EXPECT_NEAR(water.table[99], 0.9999891, 1e-6);
}

TEST(InteriorTest, AlbedoSearchEndsForAnyIndex)
{
    // The search cannot reach its tolerance for extreme indices, nor for
    // ones that are not numbers; it still ends, with finite values wherever
    // the index allows them.
    for (float eta : {1e3f, 1e6f})
    {
        // In the terms of DipoleReflectance, f nears 1 as eta grows, and k, divided by 1 - f, runs
        // away: eta 1000 already gives a k of about -735.
        const SubsurfaceInterior::PrecomputedReducedAlbedo albedo(eta);
        for (int i = 0; i <= 100; ++i)
        {
            EXPECT_TRUE(std::isfinite(albedo.table[i])) << eta << " " << i;
            EXPECT_GE(albedo.table[i], 0.0f);
            EXPECT_LE(albedo.table[i], 1.0f);
        }
    }
    for (float eta :
         {1e30f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        // An index of -1 makes pow(-1, 2.25) NaN, which spreads through the formula, so just the
        // two ends are checked here.
        const SubsurfaceInterior::PrecomputedReducedAlbedo albedo(eta);
        EXPECT_EQ(albedo.table[0], 0.0f);
        EXPECT_EQ(albedo.table[100], 1.0f);
    }
}

TEST(InteriorTest, ReducedAlbedoInterpolatesAndClampsTheReflectance)
{
    const SubsurfaceInterior sss(1.33);
    const float* table = sss.ReducedAlbedo()->table;

    const auto half = sss.GetReducedAlbedo(RGBColour(0.5f, 0.0f, 1.0f));
    EXPECT_EQ(half.red(), double(table[50]));
    EXPECT_EQ(half.green(), 0.0);
    EXPECT_EQ(half.blue(), 1.0);

    const float r = 0.255f;
    // The position is about 25.5, between entries 25 and 26. The float 0.255f is not exactly
    // 0.255, so the weight f is worked out from the rounded value; a literal 0.5 would miss the
    // tight comparison below.
    const double f = 100.0 * double(r) - 25.0;
    const auto between = sss.GetReducedAlbedo(RGBColour(r, r, r));
    EXPECT_DOUBLE_EQ(between.red(), double(table[25]) * (1.0 - f) + double(table[26]) * f);
    EXPECT_GT(between.red(), table[25]);
    EXPECT_LT(between.red(), table[26]);

    // Outside the table's reflectances the ends are used.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const RGBColour& outside :
         {RGBColour(-0.5f, 1.7f, nan), RGBColour(-inf, inf, -1e30f), RGBColour(-1e-9f, 1.0000001f, 1e30f)})
    {
        const auto albedo = sss.GetReducedAlbedo(outside);
        EXPECT_EQ(albedo.red(), 0.0);
        EXPECT_EQ(albedo.green(), 1.0);
        // Red lies below the table and green above it in the three colours, but blue is NaN, far
        // below and far above in turn. NaN has no nearer end, so either end passes.
        EXPECT_TRUE(albedo.blue() == 0.0 || albedo.blue() == 1.0);
    }
}

TEST(InteriorTest, AlbedoTableIsSharedPerIndex)
{
    const SubsurfaceInterior a(1.5), b(1.5), c(1.6);
    EXPECT_EQ(a.ReducedAlbedo(), b.ReducedAlbedo());
    EXPECT_NE(a.ReducedAlbedo(), c.ReducedAlbedo());
    // The key is the index as a float.
    const SubsurfaceInterior d(double(1.5f) + 1e-12);
    // Near 1.5 neighbouring floats are about 1.2e-7 apart, so the added 1e-12 is lost in the
    // conversion and d gets the same key as a.
    EXPECT_EQ(a.ReducedAlbedo(), d.ReducedAlbedo());

    // Two interiors of equal index, built apart, share one table.
    Interior first, second;
    first.ior = second.ior = 1.45f;
    first.subsurface = std::make_shared<SubsurfaceInterior>(first.ior);
    second.subsurface = std::make_shared<SubsurfaceInterior>(second.ior);
    EXPECT_EQ(first.subsurface->ReducedAlbedo(), second.subsurface->ReducedAlbedo());
}

TEST(InteriorTest, AlbedoTableIsSharedAcrossThreads)
{
    // Indices no other test uses, so that the threads race to create them.
    const double iors[] = {1.2345, 1.3456};
    constexpr int kThreads = 8;
    // Sized before the threads start and written at one element per thread, so no lock is needed.
    // The stored pointers keep the tables alive after the temporary interiors are gone, which
    // makes comparing addresses meaningful.
    std::vector<std::shared_ptr<const SubsurfaceInterior::PrecomputedReducedAlbedo>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, &iors, t]
                             { seen[t] = SubsurfaceInterior(iors[t % 2]).ReducedAlbedo(); });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
    {
        ASSERT_NE(seen[t], nullptr);
        // Even threads use the first index and odd ones the second, four threads each, so seen[0]
        // and seen[1] stand for the two groups.
        EXPECT_EQ(seen[t], seen[t % 2]) << t;
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(SubsurfaceInterior(iors[0]).ReducedAlbedo(), seen[0]);
}

} // namespace
