/*
 * Checks the defaults of a newly created finish and that a copy carries over its fields. The copy
 * test gives the source distinct values, copies it, and replays the same number sequence against
 * the copy. The caller owns what Create_Finish and Copy_Finish return and frees it with QEL_FREE,
 * which the memory count at the end confirms.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "backend/texture/texture.h"
#include "qelmem.h"

namespace
{

TEST(FinishTest, CreateHoldsEveryDefault)
{
    qel::Finish_Struct* f = qel::Create_Finish();
    EXPECT_EQ(f->diffuse, 0.6f);
    EXPECT_EQ(f->diffuse_back, 0.0f);
    EXPECT_EQ(f->raw_diffuse, 0.6f);
    EXPECT_EQ(f->raw_diffuse_back, 0.0f);
    EXPECT_EQ(f->brilliance, 1.0f);
    EXPECT_EQ(f->specular, 0.0f);
    EXPECT_EQ(f->inverse_roughness, 20.0f);
    EXPECT_EQ(f->phong, 0.0f);
    EXPECT_EQ(f->phong_size, 40.0f);
    EXPECT_EQ(f->irid, 0.0f);
    EXPECT_EQ(f->irid_thickness, 0.0f);
    EXPECT_EQ(f->irid_turbulence, 0.0f);
    EXPECT_EQ(f->legacy_caustics, -1.0f);
    EXPECT_EQ(f->legacy_ior, -1.0f);
    EXPECT_EQ(f->legacy_dispersion, 1.0f);
    EXPECT_EQ(f->legacy_refraction, 1.0f);
    EXPECT_EQ(f->reflect_exponent, 1.0f);
    EXPECT_EQ(f->reflect_blur, 0.0f);
    EXPECT_EQ(f->reflect_blur_count, 0);
    EXPECT_EQ(f->crand, 0.0f);
    EXPECT_EQ(f->metallic, 0.0f);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(f->ambient[i], 0.1f);
        EXPECT_EQ(f->emission[i], 0.0f);
        EXPECT_EQ(f->reflection_max[i], 0.0f);
        EXPECT_EQ(f->reflection_min[i], 0.0f);
        EXPECT_EQ(f->subsurface_translucency[i], 0.0f);
        EXPECT_EQ(f->subsurface_anisotropy[i], 0.0f);
    }
    EXPECT_EQ(f->reflection_falloff, 1.0f);
    EXPECT_EQ(f->reflection_type, 0);
    EXPECT_EQ(f->reflect_metallic, 0.0f);
    EXPECT_EQ(f->conserve_energy, 0);
    EXPECT_FALSE(f->use_subsurface);
    QEL_FREE(f);
}

TEST(FinishTest, CopyTakesEveryField)
{
    // Taken before the first allocation, so the comparison at the end shows a block left behind by
    // the copy, including by the copy of a null pointer.
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    EXPECT_EQ(qel::Copy_Finish(nullptr), nullptr);

    // Every float field set to a value of its own, so that a field left out
    // of the copy shows.
    qel::Finish_Struct* f = qel::Create_Finish();
    // Pointers into f, in a fixed order that both the filling and the checking loop follow. A
    // float field added to the struct needs an entry here to be covered.
    float* floats[] = {&f->diffuse,
                       &f->diffuse_back,
                       &f->raw_diffuse,
                       &f->raw_diffuse_back,
                       &f->brilliance,
                       &f->specular,
                       &f->inverse_roughness,
                       &f->phong,
                       &f->phong_size,
                       &f->irid,
                       &f->irid_thickness,
                       &f->irid_turbulence,
                       &f->legacy_caustics,
                       &f->legacy_ior,
                       &f->legacy_dispersion,
                       &f->legacy_refraction,
                       &f->reflect_exponent,
                       &f->reflect_blur,
                       &f->crand,
                       &f->metallic,
                       &f->reflection_falloff,
                       &f->reflect_metallic};
    // The 22 listed fields get 2 to 23, and the three rounds of the loop below get 24 to 41. These
    // are small whole numbers that a float holds exactly, so the checks can compare for equality.
    float value = 2.0f;
    for (float* field : floats)
        *field = value++;
    for (int i = 0; i < 3; ++i)
    {
        f->ambient[i] = value++;
        f->emission[i] = value++;
        f->reflection_max[i] = value++;
        f->reflection_min[i] = value++;
        f->subsurface_translucency[i] = value++;
        f->subsurface_anisotropy[i] = value++;
    }
    // Each of these differs from its default of 0 or false, so a copy that merely started from
    // Create_Finish would be caught.
    f->reflect_blur_count = 7;
    f->reflection_type = 1;
    f->conserve_energy = 1;
    f->use_subsurface = true;

    qel::Finish_Struct* copy = qel::Copy_Finish(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, f);
    // Restarts the sequence. The checks must read the fields in the order they were filled, or the
    // expected values shift.
    value = 2.0f;
    for (float* field : floats)
    {
        // The byte distance of the field from the start of f finds the same field in the copy, so
        // one list of pointers serves both structs. The offset is printed on failure because the
        // loop has no field names.
        const std::ptrdiff_t offset = reinterpret_cast<char*>(field) - reinterpret_cast<char*>(f);
        EXPECT_EQ(*reinterpret_cast<float*>(reinterpret_cast<char*>(copy) + offset), value++)
            << "offset " << offset;
    }
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(copy->ambient[i], value++);
        EXPECT_EQ(copy->emission[i], value++);
        EXPECT_EQ(copy->reflection_max[i], value++);
        EXPECT_EQ(copy->reflection_min[i], value++);
        EXPECT_EQ(copy->subsurface_translucency[i], value++);
        EXPECT_EQ(copy->subsurface_anisotropy[i], value++);
    }
    EXPECT_EQ(copy->reflect_blur_count, 7);
    EXPECT_EQ(copy->reflection_type, 1);
    EXPECT_EQ(copy->conserve_energy, 1);
    EXPECT_TRUE(copy->use_subsurface);
    // The copy is a block of its own, so both are freed, and both before the memory count is
    // compared.
    QEL_FREE(copy);
    QEL_FREE(f);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

} // namespace
