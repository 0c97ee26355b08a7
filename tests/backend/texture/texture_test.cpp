#include <gtest/gtest.h>

#include "backend/math/matrices.h"
#include "backend/texture/texture.h"
#include "qelmem.h"

namespace
{

qel::Texture_Struct* TwoLayers()
{
    qel::Texture_Struct* first = qel::Create_Texture();
    first->Type = 3;
    first->next = qel::Create_Texture();
    qel::Transform_Struct t;
    qel::Compute_Translation_Transform(&t, qel::Vector3d(1, 2, 3));
    first->next->Trans = qel::Copy_Transform(&t);
    return first;
}

TEST(TextureListTest, CopyIsDeepAndSharingCounts)
{
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    qel::Texture_Struct* source = TwoLayers();
    source->References = 2;
    qel::Texture_Struct* copy = qel::Copy_Textures(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(copy->Type, 3);
    EXPECT_EQ(copy->References, 1) << "a copy has its own count";
    ASSERT_NE(copy->next, nullptr);
    EXPECT_NE(copy->next, source->next);
    ASSERT_NE(copy->next->Trans, nullptr);
    EXPECT_NE(copy->next->Trans, source->next->Trans);
    EXPECT_EQ(copy->next->Trans->matrix[3][2], 3.0);
    EXPECT_EQ(copy->next->next, nullptr);
    qel::Destroy_Textures(copy);

    // Each sharer drops one reference; the last frees every layer.
    EXPECT_EQ(qel::Copy_Texture_Pointer(source), source);
    EXPECT_EQ(source->References, 3);
    qel::Destroy_Textures(source);
    qel::Destroy_Textures(source);
    EXPECT_EQ(source->References, 1);
    qel::Destroy_Textures(source);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST(TextureListTest, TransformMovesEveryLayer)
{
    qel::Texture_Struct* list = TwoLayers();
    qel::Transform_Struct t;
    qel::Compute_Translation_Transform(&t, qel::Vector3d(10, 0, 0));
    qel::Transform_Textures(list, &t);
    ASSERT_NE(list->Trans, nullptr) << "a layer without placement gets one";
    EXPECT_EQ(list->Trans->matrix[3][0], 10.0);
    EXPECT_EQ(list->next->Trans->matrix[3][0], 11.0) << "composed after the layer's own";
    EXPECT_EQ(list->next->Trans->inverse[3][0], -11.0);

    qel::Transform_Textures(nullptr, &t);
    qel::Transform_Textures(list, nullptr);
    EXPECT_EQ(list->Trans->matrix[3][0], 10.0);
    qel::Destroy_Textures(list);
}

} // namespace
