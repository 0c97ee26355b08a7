/*
 * Tests how post-processing completes an object tree: what children take from their parent, which
 * texture and interior an object ends up with, which flags are derived, and how lights are checked
 * and listed. One fixture builds objects by hand, links them with Adopt and calls Post_Process
 * through Run, so a test controls the exact state going in. The other parses scene text and
 * inspects the objects left in the scene after linking. Both rely on the parser, scene and
 * received messages of ParserText, which opening a new scene replaces. Hand-built top-level
 * objects stay in a list of the fixture until it is torn down.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Post-processing of objects built by hand, on a parser over an empty scene
// whose default texture is a plain black one.
class PostProcessTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    PostProcessTest() : ParserText(u"p.qel") { Reopen(); }

    // The body runs before the ParserText base is destroyed, so the parser that holds the default
    // texture can still be reached here.
    ~PostProcessTest() override
    {
        Destroy_Object(owned);
        DropDefaultTexture();
    }

    // A fresh scene and parser.
    void Reopen()
    {
        // The default texture must go before Open, because it is reached only through the parser
        // that Open replaces. Objects in the owned list are not touched, so those of earlier cases
        // outlive their scene.
        DropDefaultTexture();
        Open("");
        // Objects without a texture fall back to this one. No scene text is parsed in these tests,
        // so it is set by hand.
        parser->Default_Texture = PlainTexture();
    }

    // Accepts a missing parser, because Reopen calls this before its own Open, which in the
    // constructor is the first one.
    void DropDefaultTexture()
    {
        if (!parser)
            return;
        Destroy_Textures(parser->Default_Texture);
        // Cleared so that a second call cannot reach the released texture through the same parser.
        parser->Default_Texture = nullptr;
    }

    // A plain texture of a new pigment and finish.
    static Texture_Struct* PlainTexture()
    {
        Texture_Struct* t = Create_Texture();
        // Tests write straight into the pigment and finish, for example the legacy fields or the
        // colour, so both must exist.
        t->pigment = Create_Pigment();
        t->finish = Create_Finish();
        return t;
    }

    // The test owns the object: it is destroyed with the fixture.
    template <typename T> T* Own(T* object)
    {
        // Only the top of a tree belongs here. Children linked to a parent are released through
        // it, and listing them as well would destroy them twice.
        owned.push_back(object);
        return object;
    }

    static Sphere* NewSphere()
    {
        auto* s = new Sphere();
        // Post-processing derives the unbounded flag from the box, so the box has to be computed
        // before Run.
        s->Compute_BBox();
        return s;
    }

    // Makes child the last child of csg, as the CSG parser links it.
    static void Adopt(ObjectBase* csg, ObjectBase* child)
    {
        child->Type |= OBJ_CHILD;
        // The cast is unchecked: csg must really be a CompoundObject.
        static_cast<CompoundObject*>(csg)->children.push_back(child);
    }

    // Without a parent the object counts as top-level and inherits nothing. The tests pass only
    // the root, so children are reached by the recursion inside Post_Process.
    void Run(ObjectBase* object, ObjectBase* parent = nullptr) { parser->Post_Process(object, parent); }

    // Gives the warnings in the order they came, for the whole time since the scene was opened.
    // Tests that compare the exact list in a loop therefore call Reopen for each case.
    std::vector<std::string> Warnings() { return Texts(kWarning); }

    // A warning as the front end receives it: line breaks become blanks.
    static std::string W(std::string text)
    {
        // Each line break turns into exactly one blank, so "target.\nTurning" is expected as
        // "target. Turning".
        for (char& ch : text)
            if (ch == '\n')
                ch = ' ';
        return "Parse Warning: " + text;
    }

    // Survives Reopen and is emptied of its objects only by the destructor, so a loop may add a
    // new root for each case.
    std::vector<ObjectBase*> owned;
};

TEST_F(PostProcessTest, NullObjectIsIgnored)
{
    // Reaching the next line already shows that the null pointer was not followed.
    Run(nullptr);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PostProcessTest, UnionHandsTexturesInteriorAndVisibilityToItsChildren)
{
    auto* u = Own(new CSGUnion());
    u->texture = PlainTexture();
    // The texture was assigned by hand, so the type bit that goes with it has to be set by hand
    // too.
    u->Type |= OBJ_TEXTURED;
    u->Flags |= FLAG_NO_SHADOW | FLAG_NO_IMAGE | FLAG_NO_REFLECTION | FLAG_NO_RADIOSITY | FLAG_UV_MAPPING |
                FLAG_PHOTON_NO_COLLECT;
    Sphere* bare = NewSphere();
    Sphere* own = NewSphere();
    Texture_Struct* ownTexture = PlainTexture();
    own->texture = ownTexture;
    Adopt(u, bare);
    Adopt(u, own);
    // Comes after both Adopt calls so that the children are already in place when the box is
    // computed.
    u->Compute_BBox();

    Run(u);

    // The untextured child shares the union's list; the other keeps its own.
    EXPECT_EQ(bare->texture, u->texture);
    // One reference is the union's own and one is the bare child's. A copy in place of sharing
    // would leave the count at 1.
    EXPECT_EQ(u->texture->pattern.references, 2);
    EXPECT_EQ(own->texture, ownTexture);
    EXPECT_EQ(ownTexture->pattern.references, 1);
    // The union got an interior first, which both children share.
    ASSERT_NE(u->interior, nullptr);
    EXPECT_EQ(bare->interior, u->interior);
    // The child with its own texture still takes the interior: the two are inherited
    // independently.
    EXPECT_EQ(own->interior, u->interior);
    // The union and its two children hold one reference each.
    EXPECT_EQ(u->interior->references, 3);
    for (const ObjectBase* child : {static_cast<ObjectBase*>(bare), static_cast<ObjectBase*>(own)})
    {
        const unsigned int inherited = FLAG_NO_SHADOW | FLAG_NO_IMAGE | FLAG_NO_REFLECTION |
                                       FLAG_NO_RADIOSITY | FLAG_UV_MAPPING | FLAG_PHOTON_NO_COLLECT;
        EXPECT_EQ(child->Flags & inherited, inherited);
        // The union never had this flag, so its appearance on a child would mean that more than
        // the parent's flags was handed down.
        EXPECT_FALSE(child->Flags & FLAG_CUTAWAY_TEXTURES);
    }
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(PostProcessTest, ChildFlagsStayWhenTheParentHasNone)
{
    auto* u = Own(new CSGUnion());
    Sphere* child = NewSphere();
    // The parent sets none of these, so plain assignment of the parent's flags in place of merging
    // would wipe them out.
    child->Flags |= FLAG_NO_SHADOW | FLAG_PHOTON_REFLECTION_ON | FLAG_PHOTON_REFRACTION_OFF;
    Adopt(u, child);
    Run(u);
    EXPECT_TRUE(child->Flags & FLAG_NO_SHADOW);
    EXPECT_TRUE(child->Flags & FLAG_PHOTON_REFLECTION_ON);
    EXPECT_TRUE(child->Flags & FLAG_PHOTON_REFRACTION_OFF);
    // Inheritance runs downwards only: the child's flag must not climb to the union.
    EXPECT_FALSE(u->Flags & FLAG_NO_SHADOW);
    // Without a texture of the parent the child gets the default one.
    ASSERT_NE(child->texture, nullptr);
    // The child's texture must be a different object from the parser's default, not the same
    // pointer.
    EXPECT_NE(child->texture, parser->Default_Texture);
}

TEST_F(PostProcessTest, PhotonSettingsOfTheParentAndTheirConflicts)
{
    const unsigned int target = FLAG_PHOTON_TARGET;
    const unsigned int pass = FLAG_PHOTON_PASS_THROUGH;
    const unsigned int reflOn = FLAG_PHOTON_REFLECTION_ON;
    const unsigned int reflOff = FLAG_PHOTON_REFLECTION_OFF;
    const unsigned int refrOn = FLAG_PHOTON_REFRACTION_ON;
    const unsigned int refrOff = FLAG_PHOTON_REFRACTION_OFF;
    const std::string passOff =
        W("Cannot use pass_through with refraction & target.\nTurning off pass_through.");
    const std::string refrOffText =
        W("Cannot use pass_through with refraction & target.\nTurning off refraction.");
    // Post-processing sets other flags too, such as the opaque one, so the comparison is limited
    // to these six bits.
    const unsigned int photonBits = target | pass | reflOn | reflOff | refrOn | refrOff;
    struct Case
    {
        const char* name;
        unsigned int parent;
        unsigned int child;
        unsigned int expected;
        std::vector<std::string> warnings;
    };
    // Columns are the parent's bits, the child's bits, the merged result and the warnings. Target,
    // pass-through and active refraction cannot stand together. If refraction is explicitly on,
    // pass-through gives way: target with pass | refrOn ends as target | refrOn. If refraction is
    // not set at all, it is turned off instead: target with pass ends as target | pass | refrOff.
    // If it is already off, nothing conflicts and no warning comes. For on/off pairs the parent's
    // setting replaces the child's opposite one.
    const std::vector<Case> cases = {
        {"target onto refracting pass-through", target, pass | refrOn, target | refrOn, {passOff}},
        {"target onto pass-through", target, pass, target | pass | refrOff, {refrOffText}},
        {"target onto pass-through without refraction", target, pass | refrOff, target | pass | refrOff, {}},
        {"pass-through onto target", pass, target, target | pass | refrOff, {refrOffText}},
        {"pass-through onto target with refraction off", pass, target | refrOff, target | pass | refrOff, {}},
        {"refraction on onto target with pass-through",
         refrOn,
         target | pass | refrOff,
         target | refrOn,
         {passOff}},
        {"refraction on replaces off", refrOn, refrOff, refrOn, {}},
        {"refraction off replaces on", refrOff, refrOn, refrOff, {}},
        {"reflection on replaces off", reflOn, reflOff, reflOn, {}},
        {"reflection off replaces on", reflOff, reflOn, reflOff, {}},
        {"nothing to inherit", 0, reflOn | refrOn | pass, reflOn | refrOn | pass, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh scene leaves only this case's warnings to compare.
        Reopen();
        auto* u = Own(new CSGUnion());
        // Assigned rather than or-ed, so that bits set at construction cannot disturb the case.
        u->Flags = c.parent;
        u->photonDensity = 2.5f;
        Sphere* child = NewSphere();
        child->Flags = c.child;
        child->photonDensity = 7.0f;
        Adopt(u, child);

        Run(u);

        EXPECT_EQ(child->Flags & photonBits, c.expected);
        // The density travels only together with the parent's target bit. When the parent gives
        // just pass-through, a child that is itself a target keeps its 7.0.
        EXPECT_EQ(child->photonDensity, (c.parent & target) ? 2.5f : 7.0f);
        EXPECT_EQ(Warnings(), c.warnings);
    }
}

TEST_F(PostProcessTest, RadiosityImportanceComesFromTheParentOrTheSceneDefault)
{
    // Set once for all cases. A Reopen in the loop would replace the scene and lose it.
    scene->radiositySettings.defaultImportance = 0.25f;
    struct Case
    {
        bool parentSet;
        double parentValue;
        bool childSet;
        double childValue;
        double expected;
    };
    // The second case gives the parent a value of 0.5 but leaves it marked as unset, so 0.5 must
    // be ignored and the scene's 0.25 used. In the third the child's own 0.75 wins over the
    // parent's 0.5.
    for (const Case& c : std::vector<Case>{
             {true, 0.5, false, 0.0, 0.5}, {false, 0.5, false, 0.0, 0.25}, {true, 0.5, true, 0.75, 0.75}})
    {
        auto* u = Own(new CSGUnion());
        u->hasRadiosityImportance = c.parentSet;
        u->radiosityImportance = c.parentValue;
        Sphere* child = NewSphere();
        child->hasRadiosityImportance = c.childSet;
        child->radiosityImportance = c.childValue;
        Adopt(u, child);
        Run(u);
        // Also holds when the value came from the scene default: the child is marked as set
        // afterwards in all three cases.
        EXPECT_TRUE(child->hasRadiosityImportance);
        EXPECT_EQ(child->radiosityImportance, c.expected);
        // A top-level object takes nothing.
        EXPECT_EQ(u->hasRadiosityImportance, c.parentSet);
    }
}

TEST_F(PostProcessTest, BlinkRangeFillsOnlyTheUnsetEnds)
{
    auto* u = Own(new CSGUnion());
    u->blinkStart = 0.25f;
    u->blinkEnd = 0.75f;
    Sphere* unset = NewSphere();
    Sphere* own = NewSphere();
    // Zero is a real start time, not a sign of "unset". Only the end is still open, so the range
    // becomes 0.0 to 0.75, each end being filled separately.
    own->blinkStart = 0.0f;
    Adopt(u, unset);
    Adopt(u, own);
    Run(u);
    EXPECT_EQ(unset->blinkStart, 0.25f);
    EXPECT_EQ(unset->blinkEnd, 0.75f);
    EXPECT_EQ(own->blinkStart, 0.0f);
    EXPECT_EQ(own->blinkEnd, 0.75f);
}

TEST_F(PostProcessTest, CutawayTexturesLeaveChildrenOfAnIntersectionUntextured)
{
    struct Case
    {
        const char* name;
        bool difference;
        bool cutaway;
        bool childTextured;
    };
    // Both kinds of intersection withhold the default texture from the bare child when cutaway is
    // on. Without cutaway that child falls back to the default.
    for (const Case& c : std::vector<Case>{{"difference with cutaway", true, true, false},
                                           {"intersection with cutaway", false, true, false},
                                           {"difference without cutaway", true, false, true}})
    {
        SCOPED_TRACE(c.name);
        auto* csg = Own(new CSGIntersection(c.difference));
        // The tree is linked by hand, so the type bit is set here in addition to the constructor
        // argument.
        if (c.difference)
            csg->Type |= OBJ_DIFFERENCE;
        if (c.cutaway)
            csg->Flags |= FLAG_CUTAWAY_TEXTURES;
        // The children carry the textures: the intersection gets none.
        csg->Type |= OBJ_TEXTURED;
        Sphere* bare = NewSphere();
        Sphere* own = NewSphere();
        own->texture = PlainTexture();
        Adopt(csg, bare);
        Adopt(csg, own);
        Run(csg);
        EXPECT_EQ(csg->texture, nullptr);
        EXPECT_EQ(bare->texture != nullptr, c.childTextured);
        EXPECT_NE(own->texture, nullptr);
        // The cutaway flag itself is handed down, so nested children can follow the same rule.
        EXPECT_EQ((bare->Flags & FLAG_CUTAWAY_TEXTURES) != 0, c.cutaway);
    }
}

TEST_F(PostProcessTest, CutawayOnAUnionDoesNotWithholdTheDefaultTexture)
{
    auto* u = Own(new CSGUnion());
    // Marked as textured but holding no texture, as in the intersection cases, so the kind of
    // parent is what makes the outcome differ.
    u->Type |= OBJ_TEXTURED;
    u->Flags |= FLAG_CUTAWAY_TEXTURES;
    Sphere* child = NewSphere();
    Adopt(u, child);
    Run(u);
    EXPECT_NE(child->texture, nullptr);
}

TEST_F(PostProcessTest, InteriorFromLegacyFinishOrTheAtmosphere)
{
    // Both values belong to the scene, so the loop below keeps one scene and only adds new
    // spheres.
    scene->atmosphereIOR = 1.25;
    scene->atmosphereDispersion = 1.0;
    struct Case
    {
        const char* name;
        float legacyIor;
        float legacyDispersion;
        float legacyCaustics;
        float legacyRefraction;
        float ownIor; // 0: no interior of its own
        float ior;
        float dispersion;
        float caustics;
        float refraction;
    };
    // A legacy ior or caustics of -1 counts as not given, and a legacy refraction of 1 changes
    // nothing. In "old caustics and refraction" the ior is missing, so the atmosphere's 1.25 fills
    // it while 0.5 and 0 are taken over. An interior of its own keeps 1.33 against the atmosphere,
    // but a legacy ior of 2.0 overrides even that. Caustics that were not given end as 0, not -1.
    const std::vector<Case> cases = {
        {"old ior", 1.5f, 1.1f, -1.0f, 1.0f, 0.0f, 1.5f, 1.1f, 0.0f, 1.0f},
        {"old caustics and refraction", -1.0f, 1.0f, 0.5f, 0.0f, 0.0f, 1.25f, 1.0f, 0.5f, 0.0f},
        {"atmosphere", -1.0f, 1.0f, -1.0f, 1.0f, 0.0f, 1.25f, 1.0f, 0.0f, 1.0f},
        {"own interior", -1.0f, 1.0f, -1.0f, 1.0f, 1.33f, 1.33f, 1.0f, 0.0f, 1.0f},
        {"old ior over own interior", 2.0f, 1.0f, -1.0f, 1.0f, 1.33f, 2.0f, 1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Sphere* s = Own(NewSphere());
        // The legacy values are read from the finish of the object's own texture, so it cannot be
        // left to the default.
        s->texture = PlainTexture();
        Finish_Struct* f = s->texture->finish;
        f->legacy_ior = c.legacyIor;
        f->legacy_dispersion = c.legacyDispersion;
        f->legacy_caustics = c.legacyCaustics;
        f->legacy_refraction = c.legacyRefraction;
        if (c.ownIor != 0.0f)
        {
            s->interior = new Interior();
            s->interior->ior = c.ownIor;
        }
        Run(s);
        ASSERT_NE(s->interior, nullptr);
        EXPECT_EQ(s->interior->ior, c.ior);
        EXPECT_EQ(s->interior->dispersion, c.dispersion);
        EXPECT_EQ(s->interior->caustics, c.caustics);
        EXPECT_EQ(s->interior->refraction, c.refraction);
        // Subsurface data is made only when the scene asks for it, which this one does not.
        EXPECT_EQ(s->interior->subsurface, nullptr);
    }
}

TEST_F(PostProcessTest, HollowFlagAndSubsurfaceReachTheInterior)
{
    // Has to be on before Run, since the subsurface data is attached during post-processing.
    scene->useSubsurface = true;
    Sphere* hollow = Own(NewSphere());
    hollow->Flags |= FLAG_HOLLOW;
    Sphere* solid = Own(NewSphere());
    solid->interior = new Interior();
    // Deliberately contradicts the object, which has no hollow flag. The result must be 0, because
    // the object's flag overwrites the interior's value.
    solid->interior->hollow = 1;
    solid->interior->ior = 1.5f;
    Run(hollow);
    Run(solid);
    EXPECT_EQ(hollow->interior->hollow, 1);
    EXPECT_EQ(solid->interior->hollow, 0);
    ASSERT_NE(hollow->interior->subsurface, nullptr);
    ASSERT_NE(solid->interior->subsurface, nullptr);
    // Each index has its own table; the same index shares one.
    EXPECT_NE(hollow->interior->subsurface->ReducedAlbedo(), solid->interior->subsurface->ReducedAlbedo());
    // A third sphere in the same scene with the index of solid, 1.5, must find the table made for
    // that one.
    Sphere* again = Own(NewSphere());
    again->interior = new Interior();
    again->interior->ior = 1.5f;
    Run(again);
    EXPECT_EQ(again->interior->subsurface->ReducedAlbedo(), solid->interior->subsurface->ReducedAlbedo());
}

TEST_F(PostProcessTest, UnboundedAndOpaqueFlags)
{
    struct Case
    {
        const char* name;
        bool plane;
        float blinkStart;
        float blinkEnd;
        float transmit;
        bool unbounded;
        bool opaque;
    };
    // An object is opaque only if its colour lets nothing through and it is there for the whole
    // frame, 0 to 1. A range of 0 to 0.5 or 0.5 to 1 leaves half the frame without it, while
    // exactly 0 to 1 still counts as full. The pair -FLT_MAX, FLT_MAX is a range left unset. An
    // unbounded shape such as the plane can be opaque as well.
    const std::vector<Case> cases = {
        {"sphere", false, -FLT_MAX, FLT_MAX, 0.0f, false, true},
        {"plane", true, -FLT_MAX, FLT_MAX, 0.0f, true, true},
        {"blinking half the time", false, 0.0f, 0.5f, 0.0f, false, false},
        {"blinking in late", false, 0.5f, 1.0f, 0.0f, false, false},
        {"blinking over the whole frame", false, 0.0f, 1.0f, 0.0f, false, true},
        {"transparent", false, -FLT_MAX, FLT_MAX, 0.5f, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cast gives both branches of the conditional one common pointer type.
        ObjectBase* o = c.plane ? static_cast<ObjectBase*>(new Plane()) : NewSphere();
        Own(o);
        // The plane has no box yet, and the unbounded flag depends on it. For the sphere this
        // merely repeats the computation.
        o->Compute_BBox();
        o->blinkStart = c.blinkStart;
        o->blinkEnd = c.blinkEnd;
        o->texture = PlainTexture();
        // With a plain pattern the single colour set below decides whether light gets through.
        o->texture->pigment->pattern.type = PlainPattern;
        o->texture->pigment->colour.transmit() = c.transmit;
        Run(o);
        EXPECT_EQ((o->Flags & FLAG_UNBOUNDED) != 0, c.unbounded);
        EXPECT_EQ((o->Flags & FLAG_OPAQUE) != 0, c.opaque);
    }
}

TEST_F(PostProcessTest, TransparentInteriorTextureIsNotOpaque)
{
    Sphere* s = Own(NewSphere());
    s->interiorTexture = PlainTexture();
    s->interiorTexture->pigment->pattern.type = PlainPattern;
    // Uses filter, where the table above used transmit: either kind of transparency counts. The
    // outside texture comes from the default, so only the inside can make the sphere non-opaque.
    s->interiorTexture->pigment->colour.filter() = 1.0f;
    Run(s);
    EXPECT_NE(s->texture, nullptr);
    EXPECT_FALSE(s->Flags & FLAG_OPAQUE);
}

TEST_F(PostProcessTest, AreaLightSettingsAreMadeConsistent)
{
    const std::string orientText =
        W("Orient can only be used with circular area lights. This area light is now circular.");
    const std::string axesText =
        W("When using orient, the two axes of the area light must be of equal length.\n"
          "Only the length of the first axis will be used.");
    const std::string sizesText =
        W("When using orient, the two sample sizes for the area light should be equal.");
    const std::string circularText =
        W("Circular area lights must have more than one sample along each axis.");
    struct Case
    {
        const char* name;
        bool orient;
        bool circular;
        double axis2Length;
        int size1;
        int size2;
        bool circularAfter;
        std::vector<std::string> warnings;
    };
    // The orient checks come first and the sample count check last. With orient and 1 by 1 samples
    // the light is first made circular and then, having too few samples, made non-circular again,
    // which gives both warnings in that order. One short axis is enough for this, as 4 by 1 shows.
    // Unequal sample sizes such as 3 and 4 only bring a warning and leave the light circular.
    const std::vector<Case> cases = {
        {"orient alone", true, false, 1.0, 3, 3, true, {orientText}},
        {"orient and circular", true, true, 1.0, 3, 3, true, {}},
        {"orient with unequal axes", true, true, 2.0, 3, 3, true, {axesText}},
        {"orient with unequal sizes", true, true, 1.0, 3, 4, true, {sizesText}},
        {"orient of one sample", true, false, 1.0, 1, 1, false, {orientText, circularText}},
        {"circular of one row", false, true, 1.0, 4, 1, false, {circularText}},
        {"circular", false, true, 1.0, 2, 2, true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears both the warnings and the light list, which is expected to hold just this case's
        // light.
        Reopen();
        auto* light = Own(new LightSource());
        light->area_light = true;
        light->orient = c.orient;
        light->circular = c.circular;
        // Has length 1, so an axis2Length of 1.0 means equal axes and 2.0 unequal ones.
        light->axis1 = Vector3d(1, 0, 0);
        light->axis2 = Vector3d(0, 0, c.axis2Length);
        light->area_size1 = c.size1;
        light->area_size2 = c.size2;
        Run(light);
        EXPECT_EQ(light->circular, c.circularAfter);
        EXPECT_EQ(Warnings(), c.warnings);
        EXPECT_EQ(scene->lightSources, std::vector<LightSource*>{light});
    }
}

TEST_F(PostProcessTest, LightsJoinTheirListAndTakeNoTextureNorInterior)
{
    auto* plain = Own(new LightSource());
    auto* grouped = Own(new LightSource());
    // This type bit alone decides the list: the two lights are otherwise built alike.
    grouped->Type |= OBJ_LIGHT_IN_GROUP;
    Run(plain);
    Run(grouped);
    // Each light must be in one list only, so both lists are compared as a whole.
    EXPECT_EQ(scene->lightSources, std::vector<LightSource*>{plain});
    EXPECT_EQ(scene->lightGroupLightSources, std::vector<LightSource*>{grouped});
    for (const LightSource* light : {plain, grouped})
    {
        EXPECT_EQ(light->texture, nullptr);
        EXPECT_EQ(light->interior, nullptr);
    }
}

TEST_F(PostProcessTest, LooksLikeShapeIsFinishedAsTheLightsChild)
{
    auto* light = Own(new LightSource());
    Sphere* shape = NewSphere();
    // Pushed directly and not through Adopt, so the shape lacks OBJ_CHILD. It is still finished,
    // because the light's children are visited as well.
    light->children.push_back(shape);
    Run(light);
    ASSERT_NE(shape->texture, nullptr);
    ASSERT_NE(shape->interior, nullptr);
    // The light's no_shadow reaches its shape.
    EXPECT_TRUE(shape->Flags & FLAG_NO_SHADOW);
}

TEST_F(PostProcessTest, ProjectedThroughObjectLosesInteriorAndTexture)
{
    auto* light = Own(new LightSource());
    Sphere* through = NewSphere();
    through->interior = new Interior();
    through->texture = PlainTexture();
    // Not a child of the light, so it takes a path of its own, in which its interior and texture
    // are removed rather than filled in.
    light->projected_through = through;
    Run(light);
    EXPECT_EQ(through->interior, nullptr);
    EXPECT_EQ(through->texture, nullptr);
    // The order matters to the comparison: the interior is dealt with before the texture.
    EXPECT_EQ(Warnings(), (std::vector<std::string>{
                              W("Projected through objects can not have interior, interior removed."),
                              W("Projected through objects can not have texture, texture removed.")}));
}

TEST_F(PostProcessTest, UnionOfLightsOnlyFinishesTheLightsAlone)
{
    auto* u = Own(new CSGUnion());
    u->Type |= OBJ_LIGHTS_ONLY_UNION;
    u->Flags |= FLAG_NO_IMAGE;
    auto* a = new LightSource();
    auto* b = new LightSource();
    Adopt(u, a);
    Adopt(u, b);
    Run(u);
    // Running the union alone registers both lights, in child order.
    EXPECT_EQ(scene->lightSources, (std::vector<LightSource*>{a, b}));
    // An ordinary union would get an interior, and a default texture if it had none. One of lights
    // only gets neither, yet its flags still go down to the lights.
    EXPECT_EQ(u->texture, nullptr);
    EXPECT_EQ(u->interior, nullptr);
    EXPECT_FALSE(u->Flags & FLAG_OPAQUE);
    EXPECT_TRUE(a->Flags & FLAG_NO_IMAGE);
}

TEST_F(PostProcessTest, NestedChildrenInheritThroughEveryLevel)
{
    auto* outer = Own(new CSGUnion());
    outer->Flags |= FLAG_NO_SHADOW;
    outer->texture = PlainTexture();
    outer->Type |= OBJ_TEXTURED;
    auto* inner = new CSGUnion();
    // Marked as textured without a texture, so the only one it can pass on is the outer union's.
    inner->Type |= OBJ_TEXTURED;
    Sphere* leaf = NewSphere();
    Adopt(inner, leaf);
    Adopt(outer, inner);
    Run(outer);
    // Works only if the inner union receives its own values before its children are processed.
    EXPECT_TRUE(leaf->Flags & FLAG_NO_SHADOW);
    EXPECT_EQ(leaf->texture, outer->texture);
    // Outer union, inner union and leaf hold one reference each, all to the same texture.
    EXPECT_EQ(outer->texture->pattern.references, 3);
}

// Whole scenes: every top-level object is post-processed before it is linked.
class PostProcessSceneTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    PostProcessSceneTest() : ParserText(u"s.qel") {}

    // Reads text as a whole scene; it must end without an error.
    const std::vector<ObjectBase*>& Scene(const std::string& text)
    {
        // Every call opens a new scene. The returned reference points into it and is valid only
        // until the next call.
        Open("#version 3.7;\n" + text);
        parser->Parse_Scene();
        // An EXPECT is used because ASSERT macros need a function that returns void.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        return scene->objects;
    }
};

TEST_F(PostProcessSceneTest, SplitUnionChildrenCarryWhatTheUnionGaveThem)
{
    const auto& objects =
        Scene("union { sphere { 0, 1 } sphere { x, 1 no_image } no_shadow no_reflection }\n");
    // Two top-level objects mean that the union itself is gone and its children were linked in its
    // place. Checked with ASSERT because the lines below index the list.
    ASSERT_EQ(objects.size(), 2u);
    for (const ObjectBase* o : objects)
    {
        EXPECT_EQ(o->Flags & (FLAG_NO_SHADOW | FLAG_NO_REFLECTION), FLAG_NO_SHADOW | FLAG_NO_REFLECTION);
        ASSERT_NE(o->texture, nullptr);
        ASSERT_NE(o->interior, nullptr);
        EXPECT_EQ(o->interior->ior, 1.0f);
        EXPECT_TRUE(o->Flags & FLAG_OPAQUE);
        EXPECT_FALSE(o->Flags & FLAG_UNBOUNDED);
    }
    // The second sphere's own no_image must not spread to its sibling.
    EXPECT_FALSE(objects[0]->Flags & FLAG_NO_IMAGE);
    EXPECT_TRUE(objects[1]->Flags & FLAG_NO_IMAGE);
    // The union took a copy of the default texture, which both share.
    EXPECT_EQ(objects[0]->texture, objects[1]->texture);
    EXPECT_NE(objects[0]->texture, parser->Default_Texture);
    // Just the two spheres hold it: the reference that the union had is gone with the union.
    EXPECT_EQ(objects[0]->texture->pattern.references, 2);
}

TEST_F(PostProcessSceneTest, FlagsOfSingleObjects)
{
    struct Case
    {
        const char* text;
        bool unbounded;
        bool opaque;
        bool hollow;
    };
    // The blink case stays bounded but loses the opaque flag, since the sphere is absent for part
    // of the frame. Writing "hollow off" must give the same result as not writing hollow.
    const std::vector<Case> cases = {
        {"sphere { 0, 1 }", false, true, false},
        {"plane { y, 0 }", true, true, false},
        {"sphere { 0, 1 blink 0.5 }", false, false, false},
        {"sphere { 0, 1 hollow }", false, true, true},
        {"box { -1, 1 hollow off }", false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto& objects = Scene(c.text);
        ASSERT_EQ(objects.size(), 1u);
        const ObjectBase* o = objects[0];
        EXPECT_EQ((o->Flags & FLAG_UNBOUNDED) != 0, c.unbounded);
        EXPECT_EQ((o->Flags & FLAG_OPAQUE) != 0, c.opaque);
        ASSERT_NE(o->interior, nullptr);
        EXPECT_EQ(o->interior->hollow != 0, c.hollow);
    }
}

// Bounds narrow an object's box when parsed; once the linking removes them
// as unnecessary, the box is the shape's own again, narrowed by its clips
// alone, and an object whose own box is unbounded is flagged so.
TEST_F(PostProcessSceneTest, RemovedBoundsGiveTheObjectItsOwnBox)
{
    struct Case
    {
        const char* text;
        float low[3], high[3];
        bool unbounded;
    };
    // Each bound is chosen so that a leftover cut would show. The first sphere's bound ends at y =
    // 0.5, so a high y of 1 proves that the cut is undone. In the second the clip's 0.25 must
    // remain after the bound is gone. The quadric is the unit sphere x² + y² + z² - 1 = 0, so its
    // box is ±1, neither the clip's ±2 nor the bound's 0.5.
    const std::vector<Case> cases = {
        {"sphere { 0, 1 bounded_by { box { <-1, -1, -1>, <1, 0.5, 1> } } }", {-1, -1, -1}, {1, 1, 1}, false},
        {"sphere { 0, 1 bounded_by { box { -2, 2 } } clipped_by { box { <-0.5, -0.5, -0.5>, <0.5, 0.25, 0.5> "
         "} } }",
         {-0.5f, -0.5f, -0.5f},
         {0.5f, 0.25f, 0.5f},
         false},
        {"plane { y, 0 bounded_by { box { -1, 1 } } }",
         {-1e10f, -1e10f, -1e10f},
         {1e10f, 1e10f, 1e10f},
         true},
        // A quadric's box from its clip, no longer cut by the smaller bound.
        {"quadric { <1, 1, 1>, <0, 0, 0>, <0, 0, 0>, -1 clipped_by { box { -2, 2 } }\n"
         "  bounded_by { box { <-1, -1, -1>, <1, 0.5, 1> } } }",
         {-1, -1, -1},
         {1, 1, 1},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto& objects = Scene(c.text);
        ASSERT_EQ(objects.size(), 1u);
        const ObjectBase* o = objects[0];
        EXPECT_TRUE(o->boundedBy.empty());
        for (int axis = 0; axis < 3; ++axis)
        {
            // The tolerance grows with the value: 2e-5 around 1, but about 1e5 around 1e10, where
            // a fixed one would be below float precision.
            EXPECT_NEAR(o->bbox.corner[axis], c.low[axis], 1e-5 * (1 + std::fabs(c.low[axis]))) << axis;
            // The box stores its low corner and its lengths, so the high side is their sum.
            EXPECT_NEAR(o->bbox.corner[axis] + o->bbox.lengths[axis], c.high[axis],
                        1e-5 * (1 + std::fabs(c.high[axis])))
                << axis;
        }
        EXPECT_EQ((o->Flags & FLAG_UNBOUNDED) != 0, c.unbounded);
    }
}

TEST_F(PostProcessSceneTest, CutawayDifferenceLeavesItsUntexturedChildrenSo)
{
    // The textured box makes the difference textured: it takes no texture
    // of its own to hand down.
    for (const bool cutaway : {true, false})
    {
        SCOPED_TRACE(cutaway);
        // The box brings its own pigment and the sphere has none, so the sphere, child 1, is the
        // one that shows the effect of the keyword.
        const auto& objects =
            Scene(std::string("difference { box { -1, 1 pigment { rgb 1 } } sphere { 0, 1.2 } ") +
                  (cutaway ? "cutaway_textures " : "") + "}");
        ASSERT_EQ(objects.size(), 1u);
        const auto* csg = dynamic_cast<const CSGIntersection*>(objects[0]);
        ASSERT_NE(csg, nullptr);
        EXPECT_EQ(csg->texture, nullptr);
        // Guards the two index accesses below.
        ASSERT_EQ(csg->children.size(), 2u);
        EXPECT_NE(csg->children[0]->texture, nullptr);
        // Without cutaway the sphere falls back to the default texture; with it the pointer stays
        // null.
        EXPECT_EQ(csg->children[1]->texture != nullptr, !cutaway);
    }
}

TEST_F(PostProcessSceneTest, PhotonConflictWarnsAtTheStatement)
{
    // The first sphere receives target on top of its own pass_through and has no refraction
    // setting, so refraction is turned off. The second has no pass_through, so it takes target
    // without conflict, and exactly one warning results.
    Scene("union {\n"
          "  sphere { 0, 1 photons { pass_through } }\n"
          "  sphere { x, 1 }\n"
          "  photons { target }\n"
          "}\n");
    const auto warnings = Received(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // Compared with the literal text, in which the line break of the message is already a blank.
    EXPECT_EQ(warnings[0].GetString(qel_base::FourCC("ETxt")),
              "Parse Warning: Cannot use pass_through with refraction & target. Turning off refraction.");
    ASSERT_EQ(scene->objects.size(), 2u);
    EXPECT_TRUE(scene->objects[0]->Flags & FLAG_PHOTON_REFRACTION_OFF);
    EXPECT_TRUE(scene->objects[1]->Flags & FLAG_PHOTON_TARGET);
    EXPECT_FALSE(scene->objects[1]->Flags & FLAG_PHOTON_REFRACTION_OFF);
}

TEST_F(PostProcessSceneTest, PlainShapesShareTheDefaultTextureUntilADefaultStatement)
{
    // Each #default changes the default in place (pigment, finish) or
    // replaces it (a texture, which starts from the default finish); every
    // shape after it sees the change. The union keeps a private copy.
    const auto& objects = Scene("#default { finish { ambient 1 diffuse 0 } pigment { rgb x } }\n"
                                "sphere { 0, 1 } box { 0, 1 }\n"
                                "#default { pigment { rgb z } }\n"
                                "sphere { 0, 1 }\n"
                                "#default { finish { ambient 0.5 } }\n"
                                "sphere { 0, 1 }\n"
                                "#default { texture { pigment { rgb y } } }\n"
                                "sphere { 0, 1 } union { sphere { 0, 1 } sphere { x, 1 } }\n");
    // Four spheres and one box stand alone, and the split union adds its two children: 5 + 2 = 7.
    ASSERT_EQ(objects.size(), 7u);
    struct Expected
    {
        float red, green, blue, ambient;
    };
    // Red, green, blue and ambient in scene order. The third object is blue but keeps ambient 1,
    // because only the pigment changed. The fourth keeps the blue and gets 0.5. From the fifth on,
    // the new texture brings green, while 0.5 carries over from the default finish.
    const Expected expected[] = {{1, 0, 0, 1},    {1, 0, 0, 1},    {0, 0, 1, 1},   {0, 0, 1, 0.5f},
                                 {0, 1, 0, 0.5f}, {0, 1, 0, 0.5f}, {0, 1, 0, 0.5f}};
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Texture_Struct* t = objects[i]->texture;
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->pigment, nullptr);
        ASSERT_NE(t->finish, nullptr);
        EXPECT_EQ(t->pigment->colour.red(), expected[i].red);
        EXPECT_EQ(t->pigment->colour.green(), expected[i].green);
        EXPECT_EQ(t->pigment->colour.blue(), expected[i].blue);
        EXPECT_EQ(t->finish->ambient[0], expected[i].ambient);
        EXPECT_TRUE(t->pigment->pattern.flags & PATFLAG_FINISHED) << "post-processed once";
        EXPECT_NE(t, parser->Default_Texture);
    }
    EXPECT_EQ(objects[0]->texture, objects[1]->texture);
    EXPECT_EQ(objects[5]->texture, objects[6]->texture) << "the union's children share its copy";
    // Indices 1 and 6 are left out because they share with their predecessor. Index 5 must differ
    // from 4 although the values are equal, since the union's copy is separate from what the
    // sphere before it uses.
    for (const std::size_t i : {2u, 3u, 4u, 5u})
        EXPECT_NE(objects[i]->texture, objects[i - 1]->texture) << i;
}

} // namespace
