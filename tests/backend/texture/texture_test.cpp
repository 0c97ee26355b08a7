/*
 * Builds small texture lists by hand and checks how they are created, copied, shared, transformed,
 * tested for opacity, post-processed and destroyed. Two chains run through the data: layers joined
 * by Set_Next_Layer and read by Next_Layer, and the entries of a material map joined by
 * next_material. The static builders hand back a list that the caller owns, and a list put into a
 * map or behind another layer then belongs to that outer list, so one Destroy_Textures on the head
 * releases the tree. Where an opacity case has pigments, Post_Textures runs before Test_Opacity.
 * The fixture compares tracked memory around each test, so the final destroy calls are part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/math/matrices.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace
{

using qel::Texture_Struct;

// Every test ends with the tracked memory it started with, so a leak or a
// lost list shows as a difference; a double free shows under the sanitizers.
class TextureTest : public ::testing::Test
{
protected:
    // Taken afresh for each test, so memory that was already in use before the test body does not
    // count against it.
    void SetUp() override { before = qel::mem_stats_current_mem_usage(); }
    void TearDown() override
    {
        // Runs after the body even when an ASSERT has left it early; the skipped destroy calls can
        // then add a leak message to the real failure.
        EXPECT_EQ(qel::mem_stats_current_mem_usage(), before) << "tracked memory leaked";
    }

    // A plain layer with a plain pigment of the given transmit, a bumps
    // normal and a finish of the given diffuse.
    static Texture_Struct* Plain(float transmit = 0.0f, float diffuse = 0.6f)
    {
        Texture_Struct* t = qel::Create_Texture();
        t->pigment = qel::Create_Pigment();
        t->pigment->pattern.type = qel::PlainPattern;
        // The last argument is transmit: Plain() gives 0 and counts as opaque, Plain(0.5f) lets
        // light through. The blue value 0.75 is what the copy test looks for later.
        t->pigment->colour = qel::RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, transmit);
        t->tnormal = qel::Create_Tnormal();
        t->tnormal->pattern.type = qel::BumpsPattern;
        t->finish = qel::Create_Finish();
        t->finish->diffuse = diffuse;
        return t;
    }

    // A layer of the given kind whose texture map holds the given lists.
    static Texture_Struct* Mapped(unsigned short type, std::initializer_list<Texture_Struct*> entries)
    {
        // Takes over one reference to each entry. A list that is also held elsewhere has to be
        // passed through Copy_Texture_Pointer, or two owners would release the same count.
        Texture_Struct* t = qel::Create_Texture();
        t->pattern.type = type;
        qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
        // The type says that the entries hold texture pointers. Post_Textures throws for a texture
        // layer whose map is of type ColourBlendMap.
        map->map_type = qel::TextureBlendMap;
        map->entries = qel::Create_BMap_Entries(static_cast<int>(entries.size()));
        map->entry_count = static_cast<short>(entries.size());
        int i = 0;
        for (Texture_Struct* entry : entries)
        {
            // The values are the indices, so they ascend: two entries get 0 and 1. The index moves
            // on in the next statement, after both fields of the entry are set.
            map->entries[i].value = static_cast<float>(i);
            map->entries[i++].vals.texture = entry;
        }
        t->pattern.blend_map = map;
        return t;
    }

    // A material-map layer without image over the given entries.
    static Texture_Struct* MaterialMap(std::initializer_list<Texture_Struct*> entries)
    {
        Texture_Struct* t = qel::Create_Texture();
        t->pattern.type = qel::BitmapPattern;
        // Points at the field that the next entry goes into, so the first entry needs no special
        // case. For {A, B} the first round sets t->materials to A, the second sets
        // A->next_material to B, and B keeps the null it was created with as the end of the list.
        Texture_Struct** link = &t->materials;
        for (Texture_Struct* entry : entries)
        {
            *link = entry;
            // The link lies in the entry itself, so a texture can stand in one material list at a
            // time, even when its reference count is higher.
            link = &entry->next_material;
            // Kept in step with the chain by hand; code that appends an entry later has to raise
            // the count too.
            ++t->material_count;
        }
        return t;
    }

    // The layers of a list in order.
    static std::vector<Texture_Struct*> Layers(Texture_Struct* list)
    {
        std::vector<Texture_Struct*> layers;
        for (; list != nullptr; list = qel::Next_Layer(list))
            layers.push_back(list);
        return layers;
    }

    // The heads of the material entries in order. Layers beneath an entry are not listed, so an
    // entry of two layers counts once.
    static std::vector<Texture_Struct*> Entries(Texture_Struct* materialMap)
    {
        std::vector<Texture_Struct*> entries;
        for (Texture_Struct* e = materialMap->materials; e != nullptr; e = e->next_material)
            entries.push_back(e);
        return entries;
    }

    // The translation of the head transform warp of a pattern, or NaN.
    static double HeadShiftX(const qel::Pattern_Struct& pattern)
    {
        // NaN is unequal to any number, so an EXPECT_EQ on a missing or different warp fails
        // instead of matching by chance. The type check also has to precede the cast below.
        if (pattern.warps == nullptr || pattern.warps->type != qel::TransformWarp)
            return std::nan("");
        // Row 3 of the matrix holds the translation, and column 0 is its x part.
        return static_cast<const qel::Transform_Warp*>(pattern.warps)->transform.matrix[3][0];
    }

    // Tracked memory in use when the test began; TearDown compares against it.
    std::int64_t before = 0;
};

TEST_F(TextureTest, CreateGivesAPlainLayerWithNothingInIt)
{
    Texture_Struct* t = qel::Create_Texture();
    EXPECT_EQ(t->pattern.type, qel::PlainPattern);
    // The creator holds the one reference, so the single destroy below frees the layer.
    EXPECT_EQ(t->pattern.references, 1);
    EXPECT_EQ(t->pattern.flags, 0);
    EXPECT_EQ(t->pattern.frequency, 1.0f);
    EXPECT_EQ(t->pattern.next, nullptr);
    EXPECT_EQ(t->pattern.warps, nullptr);
    EXPECT_EQ(t->pattern.blend_map, nullptr);
    EXPECT_EQ(t->next_material, nullptr);
    EXPECT_EQ(t->pigment, nullptr);
    EXPECT_EQ(t->tnormal, nullptr);
    EXPECT_EQ(t->finish, nullptr);
    EXPECT_EQ(t->materials, nullptr);
    EXPECT_EQ(t->material_count, 0);
    qel::Destroy_Textures(t);

    // Null stands for an empty list: both copies give null back and destroying it does nothing.
    EXPECT_EQ(qel::Copy_Textures(nullptr), nullptr);
    EXPECT_EQ(qel::Copy_Texture_Pointer(nullptr), nullptr);
    qel::Destroy_Textures(nullptr);
}

TEST_F(TextureTest, CopyOfThreeLayersIsDeepAndInOrder)
{
    // A plain layer, a checker of two plain textures, a material map of two
    // entries of which the second has two layers.
    Texture_Struct* source = Plain(0.0f, 0.3f);
    Texture_Struct* checker = Mapped(qel::CheckerPattern, {Plain(), Plain()});
    const double shift[3] = {4, 0, 0};
    // Gives the checker a transform warp, so that there is a warp chain for the copy to duplicate.
    qel::Translate_Tpattern(&checker->pattern, shift);
    Texture_Struct* twoLayers = Plain(0.0f, 0.7f);
    qel::Set_Next_Layer(twoLayers, Plain(0.0f, 0.8f));
    Texture_Struct* materials = MaterialMap({Plain(0.0f, 0.1f), twoLayers});
    qel::Set_Next_Layer(source, checker);
    qel::Set_Next_Layer(checker, materials);
    source->pattern.references = 2; // a copy does not share the count

    Texture_Struct* copy = qel::Copy_Textures(source);
    const std::vector<Texture_Struct*> from = Layers(source);
    const std::vector<Texture_Struct*> to = Layers(copy);
    // Has to be an ASSERT, since the loop and the checks below index the copied layers.
    ASSERT_EQ(to.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NE(to[i], from[i]);
        EXPECT_EQ(to[i]->pattern.type, from[i]->pattern.type);
        EXPECT_EQ(to[i]->pattern.references, 1);
    }

    // Plain: own pigment, normal and finish with the same contents.
    ASSERT_NE(to[0]->pigment, nullptr);
    EXPECT_NE(to[0]->pigment, from[0]->pigment);
    // Different pointers alone would also fit an empty new pigment; the value shows that the
    // contents came along.
    EXPECT_EQ(to[0]->pigment->colour.blue(), 0.75f);
    ASSERT_NE(to[0]->tnormal, nullptr);
    EXPECT_NE(to[0]->tnormal, from[0]->tnormal);
    EXPECT_EQ(to[0]->tnormal->pattern.type, qel::BumpsPattern);
    ASSERT_NE(to[0]->finish, nullptr);
    EXPECT_NE(to[0]->finish, from[0]->finish);
    EXPECT_EQ(to[0]->finish->diffuse, 0.3f);

    // Patterned: the map shared, the warps copied.
    EXPECT_EQ(to[1]->pattern.blend_map, from[1]->pattern.blend_map);
    // The map starts with one reference and the copied layer adds the second. Its entry textures
    // are therefore shared by both lists, unlike the entries of a material map.
    EXPECT_EQ(from[1]->pattern.blend_map->references, 2);
    EXPECT_NE(to[1]->pattern.warps, from[1]->pattern.warps);
    EXPECT_EQ(HeadShiftX(to[1]->pattern), 4.0);
    EXPECT_EQ(to[1]->pigment, nullptr);

    // Material map: every entry copied whole, in order.
    EXPECT_EQ(to[2]->material_count, 2);
    const std::vector<Texture_Struct*> sourceEntries = Entries(from[2]);
    const std::vector<Texture_Struct*> copyEntries = Entries(to[2]);
    ASSERT_EQ(copyEntries.size(), 2u);
    EXPECT_NE(copyEntries[0], sourceEntries[0]);
    EXPECT_EQ(copyEntries[0]->finish->diffuse, 0.1f);
    ASSERT_EQ(Layers(copyEntries[1]).size(), 2u);
    // The second layer of the entry has its own copy as well, so the copy goes down the layer
    // chain of each entry here and not just to its head.
    EXPECT_NE(qel::Next_Layer(copyEntries[1]), qel::Next_Layer(sourceEntries[1]));
    EXPECT_EQ(qel::Next_Layer(copyEntries[1])->finish->diffuse, 0.8f);
    EXPECT_EQ(copyEntries[1]->next_material, nullptr);

    // Destroying the copy leaves the source whole.
    qel::Destroy_Textures(copy);
    // The copy gives back its reference to the shared map, 2 to 1, and the source still has a
    // usable map.
    EXPECT_EQ(from[1]->pattern.blend_map->references, 1);
    EXPECT_EQ(HeadShiftX(from[1]->pattern), 4.0);
    EXPECT_EQ(from[0]->finish->diffuse, 0.3f);
    EXPECT_EQ(Entries(from[2]).size(), 2u);
    EXPECT_EQ(qel::Next_Layer(sourceEntries[1])->finish->diffuse, 0.8f);

    // Undoes the count of 2 set above. Otherwise the destroy would only lower it to 1 and TearDown
    // would report the list as leaked.
    source->pattern.references = 1;
    qel::Destroy_Textures(source);
}

TEST_F(TextureTest, SharedListIsFreedByTheLastSharer)
{
    Texture_Struct* list = Plain();
    // The count of the head stands for the whole list: sharing the head keeps this second layer
    // alive, and the last destroy of the head frees it too.
    qel::Set_Next_Layer(list, Plain());
    EXPECT_EQ(qel::Copy_Texture_Pointer(list), list);
    EXPECT_EQ(list->pattern.references, 2);
    qel::Destroy_Textures(list);
    EXPECT_EQ(list->pattern.references, 1) << "the first destroy only drops the count";
    // Two destroys match the two holders. After the first, both layers must still be readable with
    // their contents.
    ASSERT_NE(qel::Next_Layer(list), nullptr);
    EXPECT_NE(qel::Next_Layer(list)->pigment, nullptr);
    qel::Destroy_Textures(list);

    // A static list is neither counted nor freed.
    Texture_Struct* fixed = Plain();
    // A count of -1 marks a list as static. Sharing and destroying leave the number alone, so it
    // needs no balance between the two.
    fixed->pattern.references = -1;
    EXPECT_EQ(qel::Copy_Texture_Pointer(fixed), fixed);
    qel::Destroy_Textures(fixed);
    qel::Destroy_Textures(fixed);
    EXPECT_EQ(fixed->pattern.references, -1);
    EXPECT_NE(fixed->pigment, nullptr);
    // Turns the list back into a counted one with a single holder, so that the test can free it.
    fixed->pattern.references = 1;
    qel::Destroy_Textures(fixed);
}

// Each material entry is destroyed exactly once, with the list as a whole; an
// entry that another holder shares survives, unlinked from the list.
TEST_F(TextureTest, MaterialListIsDestroyedOnceAsAWhole)
{
    Texture_Struct* shared = Plain();
    Texture_Struct* twoLayers = Plain();
    qel::Set_Next_Layer(twoLayers, Plain());
    // The shared texture stands in the middle, so its next_material points at twoLayers until the
    // destroy. The null checked below therefore shows that it was unlinked and not merely last in
    // the list.
    Texture_Struct* map = MaterialMap({Plain(), qel::Copy_Texture_Pointer(shared), twoLayers, Plain()});
    qel::Destroy_Textures(map);
    // One reference went with the list and the one held by this test remains, 2 to 1.
    EXPECT_EQ(shared->pattern.references, 1);
    EXPECT_EQ(shared->next_material, nullptr);
    EXPECT_NE(shared->pigment, nullptr);
    qel::Destroy_Textures(shared);

    // A list destroyed on its own takes the entries chained behind it.
    Texture_Struct* head = Plain();
    // Chained by hand with no material map above them: destroying the head has to follow
    // next_material by itself, and also go into the map at the end.
    head->next_material = Plain();
    head->next_material->next_material = MaterialMap({Plain()});
    qel::Destroy_Textures(head);

    // Nested material maps, copied and destroyed.
    Texture_Struct* nested = MaterialMap({MaterialMap({Plain(), Plain()}), Plain()});
    Texture_Struct* copy = qel::Copy_Textures(nested);
    EXPECT_EQ(Entries(Entries(copy)[0]).size(), 2u);
    // The source goes first, so the copy must hold both levels of entries on its own.
    qel::Destroy_Textures(nested);
    qel::Destroy_Textures(copy);
}

TEST_F(TextureTest, CopiesShareTheMaterialMapImage)
{
    // The copy holds one more reference to the image record; the image lives
    // until the last of the two lists is destroyed.
    Texture_Struct* list = Plain();
    Texture_Struct* map = MaterialMap({Plain()});
    // The map is put behind a plain layer, so the image has to be counted for a later layer of the
    // list and not just for the head.
    qel::Set_Next_Layer(list, map);
    map->pattern.vals.image = qel::Create_Image();
    // Kept separately because the map is gone after the first destroy, while the image is still
    // read through this pointer.
    qel::ImageData* image = map->pattern.vals.image;
    Texture_Struct* copy = qel::Copy_Textures(list);
    EXPECT_EQ(qel::Next_Layer(copy)->pattern.vals.image, image);
    EXPECT_EQ(image->references, 2);
    qel::Destroy_Textures(list);
    // Reading the image is valid here only because the copied list still holds a reference.
    EXPECT_EQ(image->references, 1);
    qel::Destroy_Textures(copy);
}

TEST_F(TextureTest, TransformMovesEveryLayer)
{
    Texture_Struct* list = Plain();
    Texture_Struct* checker = Mapped(qel::CheckerPattern, {Plain()});
    Texture_Struct* materials = MaterialMap({Plain()});
    Texture_Struct* bare = qel::Create_Texture(); // plain without pigment or normal
    qel::Set_Next_Layer(list, checker);
    qel::Set_Next_Layer(checker, materials);
    qel::Set_Next_Layer(materials, bare);
    // A copy by value, taken before the transforms, for the byte comparison below.
    const qel::Finish_Struct finishBefore = *list->finish;

    qel::Transform_Struct t;
    qel::Compute_Translation_Transform(&t, qel::Vector3d(10, 0, 0));
    qel::Transform_Textures(list, &t);
    // The second call tests merging: 10 and 10 must add up to 20 in the same warp instead of
    // chaining a second one.
    qel::Transform_Textures(list, &t);

    // Plain: pigment and normal move, the layer's own header and finish stay.
    EXPECT_EQ(HeadShiftX(list->pigment->pattern), 20.0);
    EXPECT_EQ(HeadShiftX(list->tnormal->pattern), 20.0);
    EXPECT_EQ(list->pattern.warps, nullptr);
    EXPECT_EQ(std::memcmp(list->finish, &finishBefore, sizeof(finishBefore)), 0);
    // Others: their own pattern moves, merged into one transform warp.
    EXPECT_EQ(HeadShiftX(checker->pattern), 20.0);
    EXPECT_EQ(checker->pattern.warps->next, nullptr);
    EXPECT_EQ(HeadShiftX(materials->pattern), 20.0);
    // A plain layer passes the transform to its pigment and normal. With neither present there is
    // nothing to move, and its own pattern stays without warps.
    EXPECT_EQ(bare->pattern.warps, nullptr);

    // Null for either argument leaves everything as it was, so the shift is still 20.
    qel::Transform_Textures(nullptr, &t);
    qel::Transform_Textures(list, nullptr);
    EXPECT_EQ(HeadShiftX(list->pigment->pattern), 20.0);
    qel::Destroy_Textures(list);
}

TEST_F(TextureTest, OpacityTable)
{
    struct Case
    {
        const char* name;
        Texture_Struct* list;
        bool opaque;
    };
    // Joins the layers in the order given and returns the first as the head of the list.
    auto chain = [](std::initializer_list<Texture_Struct*> layers)
    {
        Texture_Struct* first = nullptr;
        Texture_Struct* last = nullptr;
        for (Texture_Struct* layer : layers)
        {
            if (last == nullptr)
                first = layer;
            else
                qel::Set_Next_Layer(last, layer);
            last = layer;
        }
        return first;
    };
    // One opaque layer is enough for the whole list, wherever it stands. A texture map or averaged
    // layer does not count as opaque by itself, even over opaque entries. A material map needs all
    // its entries opaque, which an empty one fulfils trivially.
    const Case cases[] = {
        {"opaque plain", Plain(), true},
        {"transmitting plain", Plain(0.5f), false},
        {"texture map over opaque plain", chain({Mapped(qel::CheckerPattern, {Plain()}), Plain()}), true},
        {"texture map alone", Mapped(qel::CheckerPattern, {Plain(), Plain()}), false},
        {"averaged alone", Mapped(qel::AveragePattern, {Plain()}), false},
        {"transmitting over opaque", chain({Plain(0.5f), Plain()}), true},
        {"material map of opaque entries", MaterialMap({Plain(), Plain()}), true},
        {"material map with a transmitting entry", MaterialMap({Plain(), Plain(0.5f)}), false},
        {"empty material map", MaterialMap({}), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Comes before the question because posting sets the pigment flags, such as
        // PATFLAG_FILTER_TRANSMIT for a transmit of 0.5.
        qel::Post_Textures(c.list);
        EXPECT_EQ(qel::Test_Opacity(c.list), c.opaque);
        // The table owns its lists, and each is released in its own round.
        qel::Destroy_Textures(c.list);
    }
    // Not posted first: Post_Textures throws for a plain layer without a pigment.
    Texture_Struct* bare = qel::Create_Texture();
    EXPECT_FALSE(qel::Test_Opacity(bare)) << "no pigment is not known to be opaque";
    qel::Destroy_Textures(bare);
    EXPECT_FALSE(qel::Test_Opacity(nullptr));
}

TEST_F(TextureTest, AMaterialMapImageUsedOnceIsNeverOpaque)
{
    // Opaque materials; the image is tiled, then used once.
    Texture_Struct* map = MaterialMap({Plain(), Plain()});
    qel::Post_Textures(map);
    map->pattern.vals.image = qel::Create_Image();
    EXPECT_TRUE(qel::Test_Opacity(map));
    // Both materials are still opaque, so this flag alone turns the answer.
    map->pattern.vals.image->once = true;
    EXPECT_FALSE(qel::Test_Opacity(map)) << "the area around the image is clear";

    // Tiled again, one clear material makes the map not opaque.
    map->pattern.vals.image->once = false;
    Texture_Struct* clear = Plain(0.5f);
    // Posted by itself, since it joins the map after the map was processed.
    qel::Post_Textures(clear);
    map->materials->next_material->next_material = clear;
    // The entry was linked by hand as the third, so the count goes from 2 to 3 by hand as well.
    ++map->material_count;
    EXPECT_FALSE(qel::Test_Opacity(map));
    qel::Destroy_Textures(map);
}

TEST_F(TextureTest, PostProcessingCompletesEveryPartOnce)
{
    // A checker layer with no_bump_scale over two plain entries, then a
    // material map whose entry is plain.
    Texture_Struct* entryA = Plain();
    Texture_Struct* entryB = Plain(0.5f);
    Texture_Struct* list = Mapped(qel::CheckerPattern, {entryA, entryB});
    // Set on the layer with the map, which has no normal itself; the flag has to travel through
    // the map to the normals of the entries.
    list->pattern.flags |= qel::PATFLAG_NO_BUMP_SCALE;
    Texture_Struct* material = Plain();
    Texture_Struct* materials = MaterialMap({material});
    qel::Set_Next_Layer(list, materials);
    Texture_Struct* plain = Plain();
    plain->pattern.flags |= qel::PATFLAG_NO_BUMP_SCALE;
    qel::Set_Next_Layer(materials, plain);

    qel::Post_Textures(list);
    // Collects three flag words from each of four textures, twelve in all, in a fixed order, so
    // that two runs can be compared as whole vectors.
    auto flagsOf = [&]
    {
        std::vector<unsigned short> flags;
        for (Texture_Struct* t : {entryA, entryB, material, plain})
        {
            flags.push_back(t->pattern.flags);
            flags.push_back(t->pigment->pattern.flags);
            flags.push_back(t->tnormal->pattern.flags);
        }
        return flags;
    };
    EXPECT_NE(entryA->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0) << "passed to the map's textures";
    EXPECT_NE(entryA->tnormal->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0) << "and on to their normals";
    EXPECT_NE(plain->tnormal->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0);
    // The layers before and after the material map carry the flag, but it must not spread sideways
    // along the layer chain.
    EXPECT_EQ(material->tnormal->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0);
    for (Texture_Struct* t : {entryA, entryB, material, plain})
    {
        EXPECT_NE(t->pigment->pattern.flags & qel::PATFLAG_FINISHED, 0);
        EXPECT_NE(t->tnormal->pattern.flags & qel::PATFLAG_FINISHED, 0);
    }
    // entryB has transmit 0.5 and entryA has 0, so the flag follows the colour of each pigment.
    EXPECT_NE(entryB->pigment->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT, 0);
    EXPECT_EQ(entryA->pigment->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT, 0);

    // Taken after the first run; the second run must find the parts finished and leave each word
    // equal.
    const std::vector<unsigned short> once = flagsOf();
    const unsigned short listFlags = list->pattern.flags;
    qel::Post_Textures(list);
    EXPECT_EQ(flagsOf(), once) << "a second run changes nothing";
    EXPECT_EQ(list->pattern.flags, listFlags);
    qel::Destroy_Textures(list);
}

TEST_F(TextureTest, PostProcessingWalksASharedListOncePerFlag)
{
    // 64 levels, each a map whose two entries are the level below: 2^64
    // paths lead to the plain texture at the bottom.
    Texture_Struct* bottom = Plain();
    Texture_Struct* deep = bottom;
    // Each round hands the level below to the new map twice, once as the owned reference and once
    // as a counted one, so 64 rounds make just 64 map layers.
    for (int i = 0; i < 64; ++i)
        deep = Mapped(qel::GradientPattern, {deep, qel::Copy_Texture_Pointer(deep)});
    // Following each path separately would never end in practice. The call returns only if a list
    // that has been processed is not walked again through its second entry.
    qel::Post_Textures(deep);
    EXPECT_NE(bottom->pigment->pattern.flags & qel::PATFLAG_FINISHED, 0);
    EXPECT_NE(bottom->tnormal->pattern.flags & qel::PATFLAG_FINISHED, 0);
    // Each level below the top has two references and two entries that release them, so it is
    // freed once, on the second release.
    qel::Destroy_Textures(deep);

    // A list reached first without no_bump_scale, then through a layer that
    // has it, still gets it.
    Texture_Struct* shared = Plain();
    Texture_Struct* without = Mapped(qel::GradientPattern, {shared});
    Texture_Struct* with = Mapped(qel::GradientPattern, {qel::Copy_Texture_Pointer(shared)});
    with->pattern.flags |= qel::PATFLAG_NO_BUMP_SCALE;
    // The order matters: the entry without the flag comes first, so the shared list is already
    // finished when the flagged path reaches it. Skipping finished lists outright would lose the
    // flag.
    Texture_Struct* top = Mapped(qel::CheckerPattern, {without, with});
    qel::Post_Textures(top);
    EXPECT_NE(shared->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0);
    EXPECT_NE(shared->tnormal->pattern.flags & qel::PATFLAG_NO_BUMP_SCALE, 0);
    qel::Destroy_Textures(top);
}

TEST_F(TextureTest, PostProcessingRefusesBrokenLists)
{
    struct Case
    {
        const char* name;
        Texture_Struct* list;
        const char* message;
    };
    Texture_Struct* averaged = qel::Create_Texture();
    averaged->pattern.type = qel::AveragePattern;
    // The map has no entries, so changing its type below leaves no texture pointers behind in it.
    Texture_Struct* colourMapped = Mapped(qel::CheckerPattern, {});
    colourMapped->pattern.blend_map->map_type = qel::ColourBlendMap;
    // The first entry is valid and the second is turned into an averaged texture without a map, so
    // the error lies one level down and has to come out through the outer call.
    Texture_Struct* deepAveraged = Mapped(qel::CheckerPattern, {Plain(), qel::Create_Texture()});
    deepAveraged->pattern.blend_map->entries[1].vals.texture->pattern.type = qel::AveragePattern;
    const Case cases[] = {
        {"averaged without map", averaged, "No texture map in averaged texture."},
        {"averaged inside a texture map", deepAveraged, "No texture map in averaged texture."},
        {"colour map on a texture", colourMapped, "A texture can only hold a texture map."},
        {"plain without pigment", qel::Create_Texture(), "Missing pigment"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            qel::Post_Textures(c.list);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the list is still destroyed.
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refused list still belongs to the caller and must be whole enough to be destroyed
        // after the exception.
        qel::Destroy_Textures(c.list);
    }
}

TEST_F(TextureTest, MaterialCopiesItsTexturesAndInterior)
{
    qel::Material_Struct* material = qel::Create_Material();
    EXPECT_EQ(material->texture, nullptr);
    EXPECT_EQ(material->interior_texture, nullptr);
    EXPECT_EQ(material->interior, nullptr);
    material->texture = Plain();
    material->interior_texture = Plain();
    // Handed over to the material, which is why the test never deletes it itself.
    material->interior = new qel::Interior();
    material->interior->ior = 1.5f;

    qel::Material_Struct* copy = qel::Copy_Material(material);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->texture, material->texture);
    EXPECT_NE(copy->texture->pigment, nullptr);
    EXPECT_NE(copy->interior_texture, material->interior_texture);
    ASSERT_NE(copy->interior, nullptr);
    EXPECT_NE(copy->interior, material->interior);
    EXPECT_EQ(copy->interior->ior, 1.5f);
    // The copy has an interior of its own with a single holder, not a second reference to the
    // first one.
    EXPECT_EQ(copy->interior->references, 1);
    // Both are destroyed in full, so a texture or interior shared without being counted would be
    // freed twice here.
    qel::Destroy_Material(copy);
    qel::Destroy_Material(material);
    qel::Destroy_Material(nullptr);
    EXPECT_EQ(qel::Copy_Material(nullptr), nullptr);
}

} // namespace
