/*
 * Checks the life cycle of fog, rainbow and sky sphere records: creation with defaults, deep
 * copying, destruction and, for the sky sphere, transformation. The copy tests fill a record with
 * owned parts, copy it, destroy one of the pair and read the survivor, so a part shared by mistake
 * shows up as freed memory. Small builders supply those parts, and ownership passes to the record
 * they are stored in. The last test drives a table of transforms through a sky sphere, first
 * without a transform of its own and then with one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backend/math/matrices.h"
#include "backend/pattern/warp.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/pigment.h"
#include "qelmem.h"

namespace
{

using qel::Vector3d;

// The cast relies on ClassicTurbulenceWarp yielding a Turb_Struct. The caller owns the result
// until it is stored in a fog, which then frees it in Destroy_Fog.
qel::Turb_Struct* NewTurbulence()
{
    return static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
}

// The red channel acts as a label: the tests read it back from a copied pigment to tell which
// source pigment it came from.
qel::Pigment_Struct* NewPigment(float red)
{
    qel::Pigment_Struct* pigment = qel::Create_Pigment();
    pigment->quick_colour = qel::RGBFTColour(red, 0.0f, 0.0f);
    return pigment;
}

// A sky sphere with two layers.
qel::Skysphere_Struct* NewSky()
{
    qel::Skysphere_Struct* sky = qel::Create_Skysphere();
    // The count has to agree with the two-entry array allocated next, since nothing else records
    // its length.
    sky->count = 2;
    // The sky sphere takes over this array and releases it when destroyed, so it comes from the
    // program's own allocator and not from new[]. Both entries are set before anything reads them.
    sky->pigments = static_cast<qel::Pigment_Struct**>(QEL_MALLOC(2 * sizeof(qel::Pigment_Struct*), "test"));
    sky->pigments[0] = NewPigment(0.25f);
    sky->pigments[1] = NewPigment(0.75f);
    sky->emission = qel::RGBColour(0.5f, 0.6f, 0.7f);
    return sky;
}

TEST(Atmosphere, Defaults)
{
    qel::Fog_Struct* fog = qel::Create_Fog();
    EXPECT_EQ(fog->fog_type, 1);
    EXPECT_EQ(fog->distance, 0.0);
    EXPECT_EQ(fog->fog_alt, 0.0);
    EXPECT_EQ(fog->fog_offset, 0.0);
    // Five channels: red, green, blue, filter and transmit.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fog->colour[i], 0.0f) << "channel " << i;
    EXPECT_EQ(fog->up, Vector3d(0.0, 1.0, 0.0));
    EXPECT_EQ(fog->turbulence, nullptr);
    EXPECT_EQ(fog->turb_depth, 0.5f);
    EXPECT_EQ(fog->next, nullptr);
    qel::Destroy_Fog(fog);

    qel::Rainbow_Struct* rainbow = qel::Create_Rainbow();
    EXPECT_EQ(rainbow->distance, 1e7);
    EXPECT_EQ(rainbow->jitter, 0.0);
    EXPECT_EQ(rainbow->angle, 0.0);
    EXPECT_EQ(rainbow->width, 0.0);
    EXPECT_EQ(rainbow->arc_angle, 180.0);
    EXPECT_EQ(rainbow->falloff_angle, 180.0);
    EXPECT_EQ(rainbow->falloff_width, 0.0);
    EXPECT_EQ(rainbow->direction, Vector3d(0.0, 0.0, 0.0));
    EXPECT_EQ(rainbow->up, Vector3d(0.0, 1.0, 0.0));
    EXPECT_EQ(rainbow->right, Vector3d(1.0, 0.0, 0.0));
    EXPECT_EQ(rainbow->pigment, nullptr);
    EXPECT_EQ(rainbow->next, nullptr);
    qel::Destroy_Rainbow(rainbow);

    qel::Skysphere_Struct* sky = qel::Create_Skysphere();
    EXPECT_EQ(sky->count, 0);
    EXPECT_EQ(sky->emission, qel::RGBColour(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(sky->pigments, nullptr);
    // Fatal on failure, because the loops below dereference the transform.
    ASSERT_NE(sky->transform, nullptr);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(sky->transform->matrix[r][c], r == c ? 1.0 : 0.0);
    qel::Destroy_Skysphere(sky);

    // Null records are ignored.
    qel::Destroy_Fog(nullptr);
    qel::Destroy_Rainbow(nullptr);
    qel::Destroy_Skysphere(nullptr);
    EXPECT_EQ(qel::Copy_Fog(nullptr), nullptr);
    EXPECT_EQ(qel::Copy_Rainbow(nullptr), nullptr);
    EXPECT_EQ(qel::Copy_Skysphere(nullptr), nullptr);
}

TEST(Atmosphere, FogCopyOwnsItsTurbulence)
{
    // This fog is linked from the source and the copy but owned by neither, so the test destroys
    // it itself at the end.
    qel::Fog_Struct* next = qel::Create_Fog();
    qel::Fog_Struct* fog = qel::Create_Fog();
    fog->fog_type = 2;
    fog->distance = 3.0;
    fog->fog_alt = 0.5;
    fog->fog_offset = 1.5;
    fog->colour = qel::RGBFTColour(0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    fog->up = Vector3d(0.0, 0.0, 1.0);
    // Differs from the default of 0.5, which lets a later check tell this fog from the untouched
    // next one.
    fog->turb_depth = 0.25f;
    fog->next = next;
    fog->turbulence = NewTurbulence();
    fog->turbulence->turbulence = Vector3d(1.0, 2.0, 3.0);
    fog->turbulence->octaves = 4;

    qel::Fog_Struct* copy = qel::Copy_Fog(fog);
    EXPECT_EQ(copy->fog_type, 2);
    EXPECT_EQ(copy->distance, 3.0);
    EXPECT_EQ(copy->fog_alt, 0.5);
    EXPECT_EQ(copy->fog_offset, 1.5);
    // transmit() is the fifth constructor argument, 0.5; reading the last channel shows that the
    // colour was copied to its end.
    EXPECT_EQ(copy->colour.transmit(), 0.5f);
    EXPECT_EQ(copy->up, Vector3d(0.0, 0.0, 1.0));
    EXPECT_EQ(copy->turb_depth, 0.25f);
    // The copy shares the next fog and has a turbulence of its own.
    EXPECT_EQ(copy->next, next);
    ASSERT_NE(copy->turbulence, nullptr);
    // A shared pointer here would be freed twice once both fogs are destroyed.
    EXPECT_NE(copy->turbulence, fog->turbulence);
    EXPECT_EQ(copy->turbulence->type, qel::ClassicTurbulenceWarp);
    EXPECT_EQ(copy->turbulence->turbulence, Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(copy->turbulence->octaves, 4);
    EXPECT_EQ(copy->turbulence->next, nullptr);

    // Destroying one fog leaves the other and the next fog alone.
    qel::Destroy_Fog(fog);
    // The source is already gone, so this read works only if the turbulence was really duplicated.
    EXPECT_EQ(copy->turbulence->octaves, 4);
    EXPECT_EQ(copy->next->turb_depth, 0.5f);
    qel::Destroy_Fog(copy);
    qel::Destroy_Fog(next);

    // A fog without turbulence takes the null branch: its copy must stay null and not gain an
    // empty warp.
    qel::Fog_Struct* plain = qel::Create_Fog();
    qel::Fog_Struct* plainCopy = qel::Copy_Fog(plain);
    EXPECT_EQ(plainCopy->turbulence, nullptr);
    qel::Destroy_Fog(plain);
    qel::Destroy_Fog(plainCopy);
}

TEST(Atmosphere, RainbowCopyOwnsItsPigment)
{
    qel::Rainbow_Struct* next = qel::Create_Rainbow();
    qel::Rainbow_Struct* rainbow = qel::Create_Rainbow();
    rainbow->distance = 50.0;
    rainbow->jitter = 0.01;
    rainbow->angle = 0.7;
    rainbow->width = 0.03;
    rainbow->arc_angle = 1.5;
    rainbow->falloff_angle = 1.0;
    rainbow->falloff_width = 0.5;
    rainbow->direction = Vector3d(0.0, 0.0, 1.0);
    rainbow->up = Vector3d(0.0, 1.0, 0.0);
    rainbow->right = Vector3d(-1.0, 0.0, 0.0);
    rainbow->pigment = NewPigment(0.5f);
    rainbow->next = next;

    qel::Rainbow_Struct* copy = qel::Copy_Rainbow(rainbow);
    EXPECT_EQ(copy->distance, 50.0);
    EXPECT_EQ(copy->jitter, 0.01);
    EXPECT_EQ(copy->angle, 0.7);
    EXPECT_EQ(copy->width, 0.03);
    EXPECT_EQ(copy->arc_angle, 1.5);
    EXPECT_EQ(copy->falloff_angle, 1.0);
    EXPECT_EQ(copy->falloff_width, 0.5);
    EXPECT_EQ(copy->direction, Vector3d(0.0, 0.0, 1.0));
    EXPECT_EQ(copy->right, Vector3d(-1.0, 0.0, 0.0));
    EXPECT_EQ(copy->next, next);
    ASSERT_NE(copy->pigment, nullptr);
    EXPECT_NE(copy->pigment, rainbow->pigment);
    // The label 0.5 proves that the new pigment carries the source's contents and is not just a
    // fresh default.
    EXPECT_EQ(copy->pigment->quick_colour.red(), 0.5f);

    // Two separate pigments: each destruction frees its own.
    qel::Destroy_Rainbow(copy);
    // The copy goes first here, the reverse of the fog test, so the source is the one that has to
    // survive.
    EXPECT_EQ(rainbow->pigment->quick_colour.red(), 0.5f);
    qel::Destroy_Rainbow(rainbow);
    // Still alive after both rainbows that pointed to it were destroyed, so it needs its own call.
    qel::Destroy_Rainbow(next);
}

TEST(Atmosphere, SkysphereCopyOwnsItsLayersAndTransform)
{
    qel::Skysphere_Struct* sky = NewSky();
    // Moved before copying, so that the copied transform differs from the identity a new sky
    // sphere starts with.
    qel::Translate_Skysphere(sky, Vector3d(1.0, 2.0, 3.0));

    qel::Skysphere_Struct* copy = qel::Copy_Skysphere(sky);
    EXPECT_EQ(copy->count, 2);
    EXPECT_EQ(copy->emission, qel::RGBColour(0.5f, 0.6f, 0.7f));
    ASSERT_NE(copy->pigments, nullptr);
    EXPECT_NE(copy->pigments, sky->pigments);
    for (int i = 0; i < 2; ++i)
    {
        // A separate array is not enough: each pigment it points to must be a duplicate too.
        EXPECT_NE(copy->pigments[i], sky->pigments[i]);
        EXPECT_EQ(copy->pigments[i]->quick_colour.red(), sky->pigments[i]->quick_colour.red());
    }
    ASSERT_NE(copy->transform, nullptr);
    EXPECT_NE(copy->transform, sky->transform);
    // Row 3 holds the translation. A move by (1, 2, 3) puts 3 in matrix[3][2] and -3 in
    // inverse[3][2], so both halves of the transform are checked.
    EXPECT_EQ(copy->transform->matrix[3][2], 3.0);
    EXPECT_EQ(copy->transform->inverse[3][2], -3.0);

    qel::Destroy_Skysphere(sky);
    EXPECT_EQ(copy->pigments[1]->quick_colour.red(), 0.75f);
    qel::Destroy_Skysphere(copy);

    // No layers and no transform: the copy has none either.
    qel::Skysphere_Struct* bare = qel::Create_Skysphere();
    // Freed by hand and then cleared, because Destroy_Skysphere would otherwise release the same
    // transform again.
    qel::Destroy_Transform(bare->transform);
    bare->transform = nullptr;
    qel::Skysphere_Struct* bareCopy = qel::Copy_Skysphere(bare);
    EXPECT_EQ(bareCopy->count, 0);
    EXPECT_EQ(bareCopy->pigments, nullptr);
    EXPECT_EQ(bareCopy->transform, nullptr);
    qel::Destroy_Skysphere(bare);
    qel::Destroy_Skysphere(bareCopy);
}

TEST(Atmosphere, SceneDataReleasesItsLists)
{
    // Two fogs and two rainbows, newest first, and a sky sphere, each with
    // owned parts; the scene data frees every one of them once.
    qel::SceneData scene;
    for (int i = 0; i < 2; ++i)
    {
        qel::Fog_Struct* fog = qel::Create_Fog();
        fog->turbulence = NewTurbulence();
        // Each new record is linked in front of the previous one, so after two rounds both lists
        // hold two entries.
        fog->next = scene.fog;
        scene.fog = fog;
        qel::Rainbow_Struct* rainbow = qel::Create_Rainbow();
        rainbow->pigment = NewPigment(0.5f);
        rainbow->next = scene.rainbow;
        scene.rainbow = rainbow;
    }
    scene.skysphere = NewSky();
    // Confirms that there is a chain to walk. The release happens when scene goes out of scope
    // after these checks.
    EXPECT_NE(scene.fog->next, nullptr);
    EXPECT_NE(scene.rainbow->next, nullptr);
}

struct SkyTransformCase
{
    const char* name;
    // Applies one transform to the given sky sphere; wrapping it lets four differently shaped
    // calls share one test body.
    std::function<void(qel::Skysphere_Struct*)> apply;
    // Where the point (1, 2, 3) goes, and where it goes after a move by
    // (10, 0, 0).
    Vector3d moved;
    Vector3d movedAfterShift;
};

TEST(Atmosphere, SkysphereTransformsComposeAfterItsOwn)
{
    // Points multiply as row vectors, so (1, 2, 3) gives x = 2, y = 1 and z = 3 + 1 = 4.
    qel::MATRIX swap = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}};
    qel::Transform_Struct general;
    qel::Compute_Matrix_Transform(&general, swap);

    // The second expected point starts from (11, 2, 3). The scale case shows the order: move then
    // scale gives x = 11 * 2 = 22, while the reverse order would give 1 * 2 + 10 = 12.
    const SkyTransformCase cases[] = {
        {"translate", [](qel::Skysphere_Struct* s) { qel::Translate_Skysphere(s, Vector3d(1.0, -1.0, 2.0)); },
         Vector3d(2.0, 1.0, 5.0), Vector3d(12.0, 1.0, 5.0)},
        {"rotate", [](qel::Skysphere_Struct* s) { qel::Rotate_Skysphere(s, Vector3d(0.0, 90.0, 0.0)); },
         Vector3d(3.0, 2.0, -1.0), Vector3d(3.0, 2.0, -11.0)},
        {"scale", [](qel::Skysphere_Struct* s) { qel::Scale_Skysphere(s, Vector3d(2.0, 3.0, 4.0)); },
         Vector3d(2.0, 6.0, 12.0), Vector3d(22.0, 6.0, 12.0)},
        // Swaps x and y, then moves z by 1.
        {"general", [&general](qel::Skysphere_Struct* s) { qel::Transform_Skysphere(s, &general); },
         Vector3d(2.0, 1.0, 4.0), Vector3d(2.0, 11.0, 4.0)},
    };
    for (const SkyTransformCase& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        // A sky sphere without a transform gets an identity one to compose
        // onto.
        qel::Skysphere_Struct* bare = qel::Create_Skysphere();
        qel::Destroy_Transform(bare->transform);
        bare->transform = nullptr;
        tc.apply(bare);
        ASSERT_NE(bare->transform, nullptr);
        Vector3d p;
        qel::MTransPoint(p, Vector3d(1.0, 2.0, 3.0), bare->transform);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], tc.moved[i], 1e-12);
        Vector3d back;
        // Going back through the inverse must return (1, 2, 3), which is i + 1 per component, so
        // matrix and inverse have to stay in step.
        qel::MInvTransPoint(back, p, bare->transform);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], i + 1.0, 1e-12);
        qel::Destroy_Skysphere(bare);

        // With a transform already there, the new one applies after it.
        qel::Skysphere_Struct* sky = NewSky();
        // This move has to come before the case's own transform; the expected values depend on
        // that order.
        qel::Translate_Skysphere(sky, Vector3d(10.0, 0.0, 0.0));
        tc.apply(sky);
        qel::MTransPoint(p, Vector3d(1.0, 2.0, 3.0), sky->transform);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], tc.movedAfterShift[i], 1e-12);
        qel::Destroy_Skysphere(sky);
    }
}

} // namespace
