/*
 * Feeds short pieces of scene text to the parser and checks the objects that come out: their
 * flags, boxes, bounds, clips, textures and CSG trees, or the exact error text and its position.
 * One fixture parses single object statements against identifiers entered by hand; the other runs
 * whole scenes through Parse_Scene and looks at the finished frame objects. Both open the text
 * first, then parse, then compare results and the collected warnings. Each opening starts a new
 * round, so anything a test declares or sets on the parser has to come after it and before the
 * parse call. Many cases are also ownership checks, whose failures show up as leaks or double
 * frees in a sanitizer build.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/csg.h"
#include "backend/shape/sphere.h"
#include "backend/shape/torus.h"
#include "backend/shape/triangle.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

using Guard = Parser::Object_Guard;

// Compute_BBox has to come last, because the centre and radius are written straight into the
// fields and the tests read the box. The caller takes over the raw pointer and hands it to a
// symbol, a child list or a Guard.
Sphere* MakeSphere(double x, double y, double z, double radius)
{
    auto* sphere = new Sphere();
    sphere->center = Vector3d(x, y, z);
    sphere->radius = radius;
    sphere->Compute_BBox();
    return sphere;
}

// The outer radius is 1 + 0.25 = 1.25, so the box is 2.5 wide in x. The tests that scale this
// torus by 2 rely on that and expect 5.
Torus* MakeTorus()
{
    auto* torus = new Torus();
    torus->major_radius = 1.0;
    torus->minor_radius = 0.25;
    torus->Compute_BBox();
    return torus;
}

// Gives null for an object that is not a CSG, so a caller must know or assert the kind before it
// uses the result.
CSG* AsCSG(ObjectBase* object)
{
    return dynamic_cast<CSG*>(object);
}

// Builds the full text as it arrives in the message list, prefix included, because the warning
// lists are compared whole.
std::string Warn(const std::string& text)
{
    return "Parse Warning: " + text;
}

// Object statements read from scene text held as "t.qel", with object
// identifiers declared by hand: Ball (a unit sphere at the origin), Small (a
// sphere of radius 0.5 at the origin), Ring (a torus, which takes sturm) and
// Patch (a triangle, a patch object).
class ObjectModsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    ObjectModsTest() : ParserText(u"t.qel") {}

    // Opening comes before the declarations because they go into the parser that reads the text.
    // The text is already set by then, but no object has been read from it, so the names are known
    // when parsing starts.
    void OpenWithIds(const std::string& text, int version = 370)
    {
        Open(text, version);
        Declare("Ball", MakeSphere(0, 0, 0, 1));
        Declare("Small", MakeSphere(0, 0, 0, 0.5));
        Declare("Ring", MakeTorus());
        Declare("Patch", new Triangle());
    }

    // The symbol entry holds the raw pointer from here on, and the tests do not delete it
    // themselves.
    void Declare(const char* name, ObjectBase* object)
    {
        // The 1 must match the number given to Find_Symbol in IdentifiersGiveCopies, or that
        // lookup would search elsewhere.
        parser->Add_Symbol(1, name, OBJECT_ID_TOKEN)->Data = object;
    }

    // One object statement of text; it must parse without an error.
    Guard Object(const std::string& text, int version = 370)
    {
        // When a test assigns a second result to the same Guard, the text is reopened and parsed
        // first and the old object is freed only by the assignment. Objects therefore have to
        // outlive the parse that made them.
        OpenWithIds(text, version);
        Guard object(parser->Parse_Object());
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        return object;
    }

    // One object statement of text, which must fail.
    Failure ObjectError(const std::string& text, int version = 370)
    {
        OpenWithIds(text, version);
        // The Guard inside the lambda frees the object should the statement parse after all.
        return ErrorOf([&] { Guard object(parser->Parse_Object()); });
    }
};

// A switch without a value turns its flag on, and a repeated switch overrides the earlier one.
TEST_F(ObjectModsTest, SwitchesSetAndClearTheirFlags)
{
    struct Case
    {
        std::string mods;
        unsigned int set;
        unsigned int clear;
    };
    // A value of 0.5 still counts as on, while 0, off and -1 count as off. hollow also records
    // that it was given, and that mark stays when the value is off: "hollow hollow off" ends with
    // FLAG_HOLLOW_GIVEN set and FLAG_HOLLOW clear. The CSG tests depend on this difference. dtag
    // takes its string and leaves the next modifier to be read as usual.
    const std::vector<Case> cases = {
        {"no_shadow", FLAG_NO_SHADOW, 0},
        {"hollow", FLAG_HOLLOW | FLAG_HOLLOW_GIVEN, 0},
        {"hollow 0", FLAG_HOLLOW_GIVEN, FLAG_HOLLOW},
        {"hollow hollow off", FLAG_HOLLOW_GIVEN, FLAG_HOLLOW},
        {"double_illuminate", FLAG_DOUBLE_ILLUMINATE, 0},
        {"no_image no_reflection no_radiosity", FLAG_NO_IMAGE | FLAG_NO_REFLECTION | FLAG_NO_RADIOSITY, 0},
        {"no_image no_image -1", 0, FLAG_NO_IMAGE},
        {"no_reflection 0.5 no_radiosity 0", FLAG_NO_REFLECTION, FLAG_NO_RADIOSITY},
        {"uv_mapping", FLAG_UV_MAPPING, 0},
        {"dtag \"label\" no_shadow", FLAG_NO_SHADOW, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mods);
        Guard object = Object("object { Ball " + c.mods + " }");
        ASSERT_NE(object, nullptr);
        // Both masks are needed: the first demands that all named bits are present, the second
        // that none of the unwanted ones are. A mask of 0 passes trivially.
        EXPECT_EQ(object->Flags & c.set, c.set);
        EXPECT_EQ(object->Flags & c.clear, 0u);
        EXPECT_TRUE(Texts(kWarning).empty());
    }
}

// The keyword is accepted or refused by the kind of object behind the identifier; the refusal for
// a sphere is among the error cases of ErrorsNameTheirPlace.
TEST_F(ObjectModsTest, SturmOnlyWithObjectsThatTakeIt)
{
    Guard ring = Object("object { Ring sturm }");
    EXPECT_NE(ring->Flags & FLAG_STURM, 0u);
    ring = Object("object { Ring sturm sturm 0 }");
    EXPECT_EQ(ring->Flags & FLAG_STURM, 0u);
}

// Lines count from 1 and columns from 0: in "object { Ball sturm }" the keyword starts at column
// 14.
TEST_F(ObjectModsTest, ErrorsNameTheirPlace)
{
    struct Case
    {
        std::string text;
        std::string error;
        std::int64_t line, column;
    };
    // The position depends on when the parser can tell. A misplaced keyword is reported at the
    // keyword itself, but a bad value only at the token after it: in "object { Ball blink -0.1 }"
    // the value ends at column 23 and the error stands at the brace in column 25. A patch used as
    // a bound is reported at its name, whereas a textured object is reported at the brace that
    // closes its own statement, column 60 in the pigment case. Changing the look-ahead of the
    // parser shifts these numbers.
    const std::vector<Case> cases = {
        {"object { Ball\n  blink 1.5 }", "blink duration must be greater than 0.0 and at most 1.0.", 2, 12},
        {"object { Ball blink -0.1 }", "blink duration must be greater than 0.0 and at most 1.0.", 1, 25},
        {"object { Ball blink 0.5, 0.5 }", "blink interval start must be smaller than interval end.", 1, 29},
        {"object { Ball blink -0.1, 0.5 }", "blink interval start must be at least 0.0.", 1, 30},
        {"object { Ball blink 0.2, 1.5 }", "blink interval end must be at most 1.0.", 1, 29},
        {"object { Ball sturm }", "Keyword 'sturm' cannot be used with this object.", 1, 14},
        {"object { Ball hierarchy }", "Keyword 'hierarchy' cannot be used with this object.", 1, 14},
        {"object { Ball light_source { 0 } }", "Light source must be defined using new syntax.", 1, 14},
        {"object { Ball split_union 0 }", "split_union found in non-union object. ", 1, 14},
        {"intersection { object { Ball } Small split_union 1 }", "split_union found in non-union object. ", 1,
         37},
        {"union { object { Ball } Small cutaway_textures }",
         "cutaway_textures can only be used with intersection and difference.", 1, 30},
        {"object { Ball pigment { rgb 1 } uv_mapping }", "uv_mapping must be specified before texture.", 1,
         32},
        {"object { Ball radiosity { importance 0 } }",
         "Radiosity importance must be greater than 0.0 and at most 1.0.", 1, 39},
        {"object { Ball radiosity { importance 0.5 importance 1.01 } }",
         "Radiosity importance must be greater than 0.0 and at most 1.0.", 1, 57},
        {"object { Ball radiosity { 1 } }",
         "No matching } in 'radiosity', float function 'float constant' found instead", 1, 26},
        {"object { Ball photons target }", "Missing { after 'photons', target found instead", 1, 22},
        {"object { Ball photons { target 1 }", "No matching } in 'object', End of File found instead", -1,
         -1},
        {"object { Ball hollow ball }",
         "No matching } in 'object', undeclared identifier 'ball' found instead", 1, 21},
        {"object { }", "Expected 'object', } found instead", 1, 9},
        {"object { Ball bounded_by { } }", "Expected 'object', } found instead", 1, 27},
        {"object { Ball clipped_by { rotate x } }", "Expected 'object', } found instead", 1, 36},
        {"object { Ball clipped_by { Patch } }", "Illegal texture or patch in clip, bound or object pattern.",
         1, 27},
        {"object { Ball bounded_by { object { Small pigment { rgb 1 } } } }",
         "Illegal texture or patch in clip, bound or object pattern.", 1, 60},
        {"object { Ball bounded_by { Small } bounded_by { clipped_by } }",
         "Cannot link clips with previous bounds.", 1, 48},
        {"object { Ball clipped_by { Small } clipped_by { bounded_by } }",
         "Cannot link bounds with previous clips.", 1, 48},
        {"object { Ball clipped_by { Small } bounded_by { clipped_by } bounded_by { Ball } }",
         "Cannot add bounds after linking bounds and clips.", 1, 61},
        {"object { Ball bounded_by { Small } clipped_by { bounded_by } clipped_by { Ball } }",
         "Cannot add clips after linking bounds and clips.", 1, 61},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = ObjectError(c.text);
        EXPECT_EQ(f.text, "Parse Error: " + c.error);
        // A line of -1 marks the end-of-file case, where only the message is compared.
        if (c.line >= 0)
        {
            EXPECT_EQ(f.line, c.line);
            EXPECT_EQ(f.column, c.column);
        }
    }
}

// One number is a duration that starts at 0, two numbers are a start and an end, and the comma
// between them is optional. A later blink replaces both ends.
TEST_F(ObjectModsTest, BlinkRanges)
{
    struct Case
    {
        std::string mods;
        float start, end;
    };
    // A duration of 0 is accepted and gives the whole range 0 to 1, the same as a duration of 1,
    // while the -0.1 among the error cases is refused.
    const std::vector<Case> cases = {
        {"blink 0", 0.0f, 1.0f},
        {"blink 0.25", 0.0f, 0.25f},
        {"blink 1", 0.0f, 1.0f},
        {"blink 0.2, 0.6", 0.2f, 0.6f},
        {"blink 0.2 0.6", 0.2f, 0.6f},
        {"blink 0, 1", 0.0f, 1.0f},
        {"blink 0.5 blink 0.1, 0.3", 0.1f, 0.3f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mods);
        Guard object = Object("object { Ball " + c.mods + " }");
        EXPECT_FLOAT_EQ(object->blinkStart, c.start);
        EXPECT_FLOAT_EQ(object->blinkEnd, c.end);
    }
    Guard plain = Object("object { Ball }");
    // Without blink the interval is unbounded, which keeps it distinct from an explicit 0 to 1.
    // Exact comparison works since these are stored constants and not computed values.
    EXPECT_EQ(plain->blinkStart, -FLT_MAX);
    EXPECT_EQ(plain->blinkEnd, FLT_MAX);
}

TEST_F(ObjectModsTest, PhotonSettingsAndTheirConflicts)
{
    // Masking with all photon flags and comparing for equality also catches a flag that should
    // have been cleared, while other flags of the object stay out of the comparison.
    constexpr unsigned int kAll = FLAG_PHOTON_TARGET | FLAG_PHOTON_PASS_THROUGH | FLAG_PHOTON_REFLECTION_ON |
                                  FLAG_PHOTON_REFLECTION_OFF | FLAG_PHOTON_REFRACTION_ON |
                                  FLAG_PHOTON_REFRACTION_OFF | FLAG_PHOTON_NO_COLLECT;
    const std::string passOff =
        Warn("Cannot use pass_through with refraction & target. Turning off pass_through.");
    const std::string refrOff =
        Warn("Cannot use pass_through with refraction & target. Turning off refraction.");
    struct Case
    {
        std::string block;
        unsigned int flags;
        std::vector<std::string> warnings;
    };
    // An object that is a target cannot have both pass_through and refraction, and the order of
    // the words decides which one gives way. With "target pass_through refraction 1", pass_through
    // first turns refraction off with one warning, then refraction turns pass_through off with a
    // second. When target comes last and refraction is on, pass_through loses. An explicit
    // "refraction 0" beforehand leaves nothing to turn off, hence no warning. Note that reflection
    // 0.5 counts as off here, unlike no_reflection 0.5.
    const std::vector<Case> cases = {
        {"reflection 1", FLAG_PHOTON_REFLECTION_ON, {}},
        {"reflection 1 reflection 0.5", FLAG_PHOTON_REFLECTION_OFF, {}},
        {"refraction 2 refraction 0", FLAG_PHOTON_REFRACTION_OFF, {}},
        {"pass_through", FLAG_PHOTON_PASS_THROUGH, {}},
        {"pass_through pass_through 0", 0, {}},
        {"collect off", FLAG_PHOTON_NO_COLLECT, {}},
        {"collect off collect", 0, {}},
        {"target", FLAG_PHOTON_TARGET, {}},
        {"target 0", 0, {}},
        {"target refraction 1 pass_through",
         FLAG_PHOTON_TARGET | FLAG_PHOTON_PASS_THROUGH | FLAG_PHOTON_REFRACTION_OFF,
         {refrOff}},
        {"target pass_through refraction 1",
         FLAG_PHOTON_TARGET | FLAG_PHOTON_REFRACTION_ON,
         {refrOff, passOff}},
        {"pass_through refraction 1 target", FLAG_PHOTON_REFRACTION_ON | FLAG_PHOTON_TARGET, {passOff}},
        {"pass_through target",
         FLAG_PHOTON_PASS_THROUGH | FLAG_PHOTON_TARGET | FLAG_PHOTON_REFRACTION_OFF,
         {refrOff}},
        {"refraction 0 pass_through target",
         FLAG_PHOTON_REFRACTION_OFF | FLAG_PHOTON_PASS_THROUGH | FLAG_PHOTON_TARGET,
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.block);
        Guard object = Object("object { Ball photons { " + c.block + " } }");
        EXPECT_EQ(object->Flags & kAll, c.flags);
        EXPECT_EQ(Texts(kWarning), c.warnings);
    }

    // The second, empty block must not reset what the first one set, so density and target both
    // survive.
    Guard object = Object("object { Ball photons { target 0.25 } photons { } }");
    EXPECT_FLOAT_EQ(object->photonDensity, 0.25f);
    EXPECT_NE(object->Flags & FLAG_PHOTON_TARGET, 0u);
}

TEST_F(ObjectModsTest, RadiosityImportance)
{
    // The last importance wins, and 1 is still inside the permitted range; 1.01 is refused in
    // ErrorsNameTheirPlace.
    Guard object = Object("object { Ball radiosity { importance 0.5 importance 1 } }");
    EXPECT_TRUE(object->hasRadiosityImportance);
    EXPECT_DOUBLE_EQ(object->radiosityImportance, 1.0);
    object = Object("object { Ball radiosity { } }");
    // An empty block does not count as giving a value, so the flag, and not the number, tells
    // whether one was set.
    EXPECT_FALSE(object->hasRadiosityImportance);
}

TEST_F(ObjectModsTest, TransformsMoveTheObjectAndItsBox)
{
    // Transforms apply in the order they are written, each to the result of the one before.
    Guard object = Object("object { Ball scale 2 translate <1, 0, 0> rotate <0, 0, 90> }");
    // The box of a sphere of radius 2 about (1, 0, 0), turned about z onto
    // (0, 1, 0).
    EXPECT_NEAR(object->bbox.corner[0], -2.0f, 1e-4);
    // The centre has y = 1 after the turn, so the corner is 1 - 2 = -1. Had the rotation been
    // applied before the move, the centre would lie on x and this corner would be -2. The
    // tolerance allows for rounding in the rotation.
    EXPECT_NEAR(object->bbox.corner[1], -1.0f, 1e-4);
    EXPECT_NEAR(object->bbox.lengths[0], 4.0f, 1e-4);

    // A zero scale component becomes 1, with the scale vector's warning.
    object = Object("object { Ball scale <2, 0, 1> }");
    EXPECT_NEAR(object->bbox.lengths[0], 4.0f, 1e-4);
    // The width stays 2 in y because the 0 was replaced by 1; taken literally it would flatten the
    // box to nothing.
    EXPECT_NEAR(object->bbox.lengths[1], 2.0f, 1e-4);
    EXPECT_EQ(Texts(kWarning).size(), 1u);
}

TEST_F(ObjectModsTest, BoundsAndClipsNarrowTheBox)
{
    // The common box of the bounds, inverted ones left out.
    Guard object =
        Object("object { Ball bounded_by { Small object { Ball translate x } object { Small inverse } } }");
    // The inverted bound is still stored; it is only left out when the box is computed.
    ASSERT_EQ(object->boundedBy.size(), 3u);
    // In x the first bound covers -0.5 to 0.5 and the moved Ball covers 0 to 2, so they share 0 to
    // 0.5. The object's own -1 to 1 does not narrow that further.
    EXPECT_FLOAT_EQ(object->bbox.corner[0], 0.0f);
    EXPECT_FLOAT_EQ(object->bbox.lengths[0], 0.5f);
    // In y both bounds are centred at 0, so the smaller one decides: -0.5 to 0.5, a length of 1.
    EXPECT_FLOAT_EQ(object->bbox.corner[1], -0.5f);
    EXPECT_FLOAT_EQ(object->bbox.lengths[1], 1.0f);

    // A larger clip leaves the box as it is; transforms after the objects
    // apply to each of them.
    object = Object("object { Small clipped_by { Ball Ball scale 2 } }");
    ASSERT_EQ(object->clippedBy.size(), 2u);
    // Ball is 2 wide, and the scale by 2 makes it 4.
    EXPECT_FLOAT_EQ(object->clippedBy[1]->bbox.lengths[0], 4.0f);
    // The scaled clip spans -2 to 2 and encloses the object's own -0.5 to 0.5, so the width stays
    // 1.
    EXPECT_FLOAT_EQ(object->bbox.lengths[0], 1.0f);

    // Later blocks append.
    object = Object("object { Ball clipped_by { Small } clipped_by { Ball } }");
    EXPECT_EQ(object->clippedBy.size(), 2u);
}

TEST_F(ObjectModsTest, LinkedBoundsAndClipsAreOneListOwnedOnce)
{
    // Each form links; the copies, the transforms and the destruction below
    // treat every shared entry once (checked under the sanitizer build).
    for (const std::string text : {"object { Ball clipped_by { Small } bounded_by { clipped_by } }",
                                   "object { Ball bounded_by { Small } clipped_by { bounded_by } }"})
    {
        SCOPED_TRACE(text);
        Guard object = Object(text + "");
        ASSERT_EQ(object->boundedBy.size(), 1u);
        // Linking means that both lists hold the same object pointers, not equal copies. Code that
        // walks both lists has to notice this, or it would handle each entry twice.
        EXPECT_TRUE(SameObjectList(object->boundedBy, object->clippedBy));

        Guard copy(Copy_Object(object.get()));
        ASSERT_EQ(copy->boundedBy.size(), 1u);
        EXPECT_TRUE(SameObjectList(copy->boundedBy, copy->clippedBy));
        // The copy gets its own entries, and yet its two lists must be linked to each other again
        // as in the source.
        EXPECT_NE(copy->boundedBy[0], object->boundedBy[0]);

        // A shared entry moves once.
        const double shift[3] = {1.0, 0.0, 0.0};
        TRANSFORM t;
        Compute_Translation_Transform(&t, Vector3d(shift));
        Translate_Object(copy.get(), shift, &t);
        // The clip's corner starts at -0.5 and moves by 1 to 0.5. Moving it once through each list
        // would give 1.5.
        EXPECT_FLOAT_EQ(copy->boundedBy[0]->bbox.corner[0], 0.5f);
    }

    // A linked identifier copied by an object statement, then failing later
    // in the statement: the copy goes once, and so does the identifier.
    OpenWithIds("object { Linked blink 7 }");
    ObjectBase* linked = MakeSphere(0, 0, 0, 1);
    linked->clippedBy.push_back(MakeSphere(0, 0, 0, 0.5));
    // Copying the list copies the pointers, so this builds by hand the same linked state that the
    // clipped_by keyword inside bounded_by makes.
    linked->boundedBy = linked->clippedBy;
    Declare("Linked", linked);
    const Failure f = ErrorOf([&] { Guard object(parser->Parse_Object()); });
    EXPECT_EQ(f.text, "Parse Error: blink duration must be greater than 0.0 and at most 1.0.");
}

// The failures come at different depths: after a linked child is complete, in the middle of a
// bounding list, when translate meets an object instead of a vector, on an unknown word inside
// photons, and when linking follows earlier clips. Whatever has been built at that point still has
// to be released on the way out.
TEST_F(ObjectModsTest, FailedStatementsFreeWhatTheyBuilt)
{
    // Each fails after objects, bounds, clips or CSG children were built;
    // the sanitizer build finds a leak or a double free.
    for (const std::string text : {
             "union { object { Ball } Small object { Ball clipped_by { Small } bounded_by { clipped_by } } "
             "blink 3 }",
             "difference { object { Ball } union { object { Small } Ball } Small inverse cutaway_textures }",
             "object { Ball bounded_by { Small Ball rotate y*30 translate Patch } }",
             "object { Ball clipped_by { Small Patch } }",
             "merge { object { Ball } Small photons { target 1 pass_through 1 refraction 1 bogus } }",
             "object { Ball pigment { rgb 1 } clipped_by { Ball } clipped_by { bounded_by } }",
         })
    {
        SCOPED_TRACE(text);
        // The error text is not compared here; reaching the failure and cleaning up after it is
        // what counts.
        ObjectError(text);
    }
}

// The kind of CSG shows in three places that must agree: the class of the object, its type bits
// and the flags of its children.
TEST_F(ObjectModsTest, CSGChildrenAndKinds)
{
    // A difference subtracts every child after the first.
    Guard diff = Object("difference { object { Ball } Small object { Small translate y } }");
    CSG* csg = AsCSG(diff.get());
    ASSERT_NE(csg, nullptr);
    ASSERT_EQ(csg->children.size(), 3u);
    // The first child is the solid that is cut, so it stays as it is; the others are inverted,
    // which turns the subtraction into an intersection with their outsides.
    EXPECT_EQ(csg->children[0]->Flags & FLAG_INVERTED, 0u);
    EXPECT_NE(csg->children[1]->Flags & FLAG_INVERTED, 0u);
    EXPECT_NE(csg->children[2]->Flags & FLAG_INVERTED, 0u);
    for (ObjectBase* child : csg->children)
        EXPECT_NE(child->Type & OBJ_CHILD, 0);
    EXPECT_NE(diff->Type & OBJ_DIFFERENCE, 0);
    // A difference has no class of its own: it is an intersection with this marker set.
    EXPECT_TRUE(dynamic_cast<CSGIntersection*>(diff.get())->isDifference);

    // A CSG child of a difference becomes its twin: a union an intersection.
    diff = Object("difference { object { Ball } union { object { Small } Ring } }");
    csg = AsCSG(diff.get());
    ASSERT_EQ(csg->children.size(), 2u);
    // The outside of a union is the intersection of the outsides of its parts, so inverting
    // replaces the child by an object of another class. The new object has to take the old one's
    // place in the list and still be marked as a child, as the next check shows.
    EXPECT_NE(dynamic_cast<CSGIntersection*>(csg->children[1]), nullptr);
    EXPECT_NE(csg->children[1]->Type & OBJ_CHILD, 0);

    struct Kind
    {
        std::string word;
        bool isUnion, isMerge, isIntersection;
    };
    // A merge counts as a union too because its class derives from CSGUnion. Code that must tell
    // them apart has to test for CSGMerge first.
    for (const Kind& k : std::vector<Kind>{{"union", true, false, false},
                                           {"merge", true, true, false},
                                           {"intersection", false, false, true}})
    {
        SCOPED_TRACE(k.word);
        Guard object = Object(k.word + " { object { Ball } Small }");
        EXPECT_EQ(dynamic_cast<CSGUnion*>(object.get()) != nullptr, k.isUnion);
        EXPECT_EQ(dynamic_cast<CSGMerge*>(object.get()) != nullptr, k.isMerge);
        EXPECT_EQ(dynamic_cast<CSGIntersection*>(object.get()) != nullptr, k.isIntersection);
        EXPECT_EQ(object->Type & (OBJ_DIFFERENCE | OBJ_LIGHTS_ONLY_UNION), 0);
        EXPECT_TRUE(Texts(kWarning).empty());
    }

    // The union's box holds its children.
    Guard u = Object("union { object { Small } object { Small translate <3, 0, 0> } }");
    // The children span -0.5 to 0.5 and 2.5 to 3.5 in x, so the box runs from -0.5 to 3.5, a
    // length of 4.
    EXPECT_FLOAT_EQ(u->bbox.corner[0], -0.5f);
    EXPECT_FLOAT_EQ(u->bbox.lengths[0], 4.0f);

    // inverse turns an intersection into a merge.
    Guard inverted = Object("intersection { object { Ball } Small inverse }");
    // The object returned need not be the one that the statement began with, so callers must use
    // the pointer they get back after modifiers are applied.
    EXPECT_NE(dynamic_cast<CSGMerge*>(inverted.get()), nullptr);
    EXPECT_NE(inverted->Flags & FLAG_INVERTED, 0u);
}

TEST_F(ObjectModsTest, CSGWarnings)
{
    struct Case
    {
        std::string text;
        int version;
        std::vector<std::string> warnings;
    };
    const std::string fewer = Warn("Should have at least 2 objects in csg.");
    // Each list is the complete set of warnings in order, so an extra one fails as well. The
    // warnings about too few objects and about composite depend on the language version: the same
    // texts are silent at 150. None of these cases is an error, and an object still comes back.
    const std::vector<Case> cases = {
        {"intersection { object { Ball } }", 370, {fewer}},
        {"intersection { object { Ball } }", 150, {}},
        {"union { }", 370, {fewer}},
        {"composite { object { Ball } Small }", 370, {Warn("Use union instead of composite.")}},
        {"composite { object { Ball } Small }", 150, {}},
        {"intersection { object { Ball } Patch }", 370, {Warn("Patch objects not allowed in intersection.")}},
        {"union { object { Ball } Patch }", 370, {}},
        {"object { Patch inverse }", 370, {Warn("Cannot invert a patch object.")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Guard object = Object(c.text, c.version);
        EXPECT_EQ(Texts(kWarning), c.warnings);
    }

    // A union of no children counts as one of light sources only; a patch
    // child makes the union a patch object.
    Guard empty = Object("union { }");
    // No child contradicts the claim that all are light sources, so the empty union gets the mark.
    EXPECT_NE(empty->Type & OBJ_LIGHTS_ONLY_UNION, 0);
    Guard patched = Object("union { object { Ball } Patch }");
    EXPECT_NE(patched->Type & OBJ_PATCH, 0);
}

// Options of a CSG are pushed down its tree after its children have been parsed, so a child's own
// setting has to be remembered to survive. For hollow, FLAG_HOLLOW_GIVEN is that memory.
TEST_F(ObjectModsTest, CSGOptionsReachTheTree)
{
    // hollow reaches every descendant without its own hollow; a child union
    // with its own keeps its children as they are.
    Guard object =
        Object("union { object { Ball } object { Small hollow } union { object { Small } Ball hollow } "
               "union { object { Small } Ball } hollow off }");
    CSG* top = AsCSG(object.get());
    ASSERT_EQ(top->children.size(), 4u);
    // With "hollow off" the switch is recorded as given although the value is off.
    EXPECT_EQ(top->Flags & (FLAG_HOLLOW | FLAG_HOLLOW_GIVEN), FLAG_HOLLOW_GIVEN);
    // The child receives the parent's value but not the given mark, so it does not pass for an
    // object with a setting of its own.
    EXPECT_EQ(top->children[0]->Flags & (FLAG_HOLLOW | FLAG_HOLLOW_GIVEN), 0u);
    EXPECT_EQ(top->children[1]->Flags & FLAG_HOLLOW, FLAG_HOLLOW);
    // These were made hollow by their own union earlier, and the outer "hollow off" must not undo
    // it.
    for (ObjectBase* grandchild : AsCSG(top->children[2])->children)
        EXPECT_NE(grandchild->Flags & FLAG_HOLLOW, 0u);
    EXPECT_EQ(AsCSG(top->children[3])->Flags & FLAG_HOLLOW, 0u);

    object = Object("union { object { Ball } union { object { Small } object { Ball hollow } } hollow }");
    top = AsCSG(object.get());
    EXPECT_NE(top->children[0]->Flags & FLAG_HOLLOW, 0u);
    // A child union without its own hollow is passed through, not set.
    EXPECT_EQ(top->children[1]->Flags & FLAG_HOLLOW, 0u);
    for (ObjectBase* grandchild : AsCSG(top->children[1])->children)
        EXPECT_NE(grandchild->Flags & FLAG_HOLLOW, 0u);

    // double_illuminate reaches the whole tree, CSG children included.
    object = Object("union { object { Ball } union { object { Small } Ball } double_illuminate }");
    top = AsCSG(object.get());
    // Unlike hollow, this switch is set on the inner union itself as well as on its children.
    EXPECT_NE(top->children[1]->Flags & FLAG_DOUBLE_ILLUMINATE, 0u);
    for (ObjectBase* grandchild : AsCSG(top->children[1])->children)
        EXPECT_NE(grandchild->Flags & FLAG_DOUBLE_ILLUMINATE, 0u);
    object =
        Object("union { object { Ball } union { object { Small } } double_illuminate double_illuminate 0 }");
    // Switching it off has to reach as deep as switching it on did, or the grandchild would keep
    // the flag from the first word.
    EXPECT_EQ(AsCSG(AsCSG(object.get())->children[1])->children[0]->Flags & FLAG_DOUBLE_ILLUMINATE, 0u);

    // split_union on a merge and a union, cutaway_textures on a difference.
    object = Object("merge { object { Ball } Small split_union 0 }");
    // The cast holds for a merge because its class derives from CSGUnion.
    EXPECT_EQ(static_cast<CSGUnion*>(object.get())->splitUnion, 0);
    object = Object("union { object { Ball } Small split_union 2.7 }");
    // The number is cut to an integer, so 2.7 is stored as 2, not rounded to 3 or reduced to 1.
    EXPECT_EQ(static_cast<CSGUnion*>(object.get())->splitUnion, 2);
    object = Object("difference { object { Ball } Small cutaway_textures }");
    EXPECT_NE(object->Flags & FLAG_CUTAWAY_TEXTURES, 0u);
}

TEST_F(ObjectModsTest, IdentifiersGiveCopies)
{
    // The text holds three statements in a row, and each parse call takes up where the previous
    // one ended.
    OpenWithIds("Ball object { Ball translate x } union { object { Ball } Small }");
    ObjectBase* declared = static_cast<ObjectBase*>(parser->Find_Symbol(1, "Ball")->Data);
    Guard bare(parser->Parse_Object());
    Guard moved(parser->Parse_Object());
    Guard csg(parser->Parse_Object());
    ASSERT_NE(bare, nullptr);
    EXPECT_NE(bare.get(), declared);
    EXPECT_NE(dynamic_cast<Sphere*>(bare.get()), nullptr);
    EXPECT_FLOAT_EQ(moved->bbox.corner[0], 0.0f);
    // Moving the copy must leave the declared object in place: its corner is still -1, while the
    // copy's went from -1 to 0.
    EXPECT_FLOAT_EQ(declared->bbox.corner[0], -1.0f);
    EXPECT_NE(AsCSG(csg.get())->children[0], declared);
    // At the end of the text no object starts, which gives null and not an error.
    EXPECT_EQ(parser->Parse_Object(), nullptr);

    // In a shape's statement an identifier gives a modified copy of its
    // object, whatever its kind.
    OpenWithIds("{ Ring scale 2 } rest");
    // Parse_Object_Id expects the opening brace to be consumed already, as it would be inside a
    // shape's own statement.
    parser->Parse_Begin();
    Guard copy(parser->Parse_Object_Id());
    ASSERT_NE(dynamic_cast<Torus*>(copy.get()), nullptr);
    // The torus is 2 * 1.25 = 2.5 wide, and the scale by 2 makes it 5.
    EXPECT_FLOAT_EQ(copy->bbox.lengths[0], 5.0f);
    OpenWithIds("{ 1, 2 }");
    parser->Parse_Begin();
    EXPECT_EQ(parser->Parse_Object_Id(), nullptr);
    // With no identifier in the way, the number must still be there for the shape's own parameters
    // to be read.
    EXPECT_EQ(Next().Token_Id, FLOAT_FUNCT_TOKEN);
}

// A null result promises that nothing was consumed, so the caller can try another kind of
// statement on the same token. An undeclared name falls under this too and raises no error here.
TEST_F(ObjectModsTest, WhatStartsNoObjectIsLeftInPlace)
{
    struct Case
    {
        std::string text;
        int token;
    };
    for (const Case& c : std::vector<Case>{{"camera { }", CAMERA_TOKEN},
                                           {"1", FLOAT_FUNCT_TOKEN},
                                           {"}", RIGHT_CURLY_TOKEN},
                                           {"rotate x", ROTATE_TOKEN},
                                           {"Unknown", IDENTIFIER_TOKEN}})
    {
        SCOPED_TRACE(c.text);
        OpenWithIds(c.text);
        EXPECT_EQ(parser->Parse_Object(), nullptr);
        EXPECT_EQ(Next().Token_Id, c.token);
    }
}

TEST_F(ObjectModsTest, TextStatementsStandWhereverAnObjectMay)
{
    // Alone, inside a CSG, an object statement or a bounding list, the text
    // is its union of glyph objects, one per character.
    const std::string text = "text { internal 1 \"ab\" 1, 0 }";
    struct Case
    {
        std::string statement;
        // The glyph union's place: its path of child indices from the
        // statement's object, empty for the object itself; -1 for its
        // bounding list's first entry.
        std::vector<int> path;
    };
    const std::vector<Case> cases = {
        {text, {}},
        {"union { object { Ball } " + text + " }", {1}},
        {"object { " + text + " translate x }", {}},
        {"object { Ball bounded_by { " + text + " } }", {-1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.statement);
        Guard object = Object(c.statement);
        ASSERT_NE(object, nullptr);
        // Walks from the parsed object to the glyph union: {1} takes the second child of the outer
        // union, and {-1} takes the first bound.
        ObjectBase* found = object.get();
        for (int step : c.path)
        {
            if (step < 0)
            {
                ASSERT_FALSE(found->boundedBy.empty());
                found = found->boundedBy[0];
            }
            else
                found = dynamic_cast<CSG*>(found)->children.at(static_cast<std::size_t>(step));
        }
        const auto* glyphs = dynamic_cast<const CSGUnion*>(found);
        ASSERT_NE(glyphs, nullptr);
        // The string "ab" has two characters, hence two glyph objects.
        EXPECT_EQ(glyphs->children.size(), 2u);
        // The whole statement must be used up, including the closing braces around the text.
        EXPECT_EQ(Next().Token_Id, END_OF_FILE_TOKEN);
    }
}

TEST_F(ObjectModsTest, TextureBlocksOnObjects)
{
    // pigment, normal and finish fill a copy of the default texture.
    OpenWithIds(
        "object { Ball pigment { rgb <1, 0.5, 0> } normal { bumps 0.3 } finish { phong 1 } no_shadow }");
    // Installed after opening and before parsing, because the pigment, normal and finish words
    // start from a copy of this texture.
    parser->Default_Texture = parser->Default_Texture_Copy();
    Guard object(parser->Parse_Object());
    ASSERT_NE(object, nullptr);
    EXPECT_NE(object->Type & OBJ_TEXTURED, 0);
    ASSERT_NE(object->texture, nullptr);
    // The object needs its own copy; sharing the pointer would let its pigment change the default,
    // and both would later be freed.
    EXPECT_NE(object->texture, parser->Default_Texture);
    EXPECT_EQ(object->texture->pattern.type, PlainPattern);
    ASSERT_NE(object->texture->pigment, nullptr);
    EXPECT_FLOAT_EQ(object->texture->pigment->colour.green(), 0.5f);
    ASSERT_NE(object->texture->tnormal, nullptr);
    EXPECT_EQ(object->texture->tnormal->pattern.type, BumpsPattern);
    EXPECT_FLOAT_EQ(object->texture->tnormal->amount, 0.3f);
    ASSERT_NE(object->texture->finish, nullptr);
    EXPECT_FLOAT_EQ(object->texture->finish->phong, 1.0f);
    EXPECT_EQ(parser->Default_Texture->pigment->colour.green(), 0.0f) << "the default stays as it was";
    EXPECT_NE(object->Flags & FLAG_NO_SHADOW, 0u);
    EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});
    // This texture was put there by the test, so the test takes it away again; clearing the
    // pointer keeps the parser from holding a destroyed texture.
    Destroy_Textures(parser->Default_Texture);
    parser->Default_Texture = nullptr;

    // texture and interior_texture blocks are layered onto their lists and
    // make the object textured; a material fills the object's texture; an
    // interior block gives the object its interior.
    object = Object(
        "object { Ball uv_mapping texture { pigment { rgb 1 } } interior_texture { pigment { rgb 0 } } "
        "interior { ior 1.5 } }");
    ASSERT_NE(object->texture, nullptr);
    ASSERT_NE(object->interiorTexture, nullptr);
    EXPECT_NE(object->Type & OBJ_TEXTURED, 0);
    EXPECT_NE(object->Flags & FLAG_UV_MAPPING, 0u);
    ASSERT_NE(object->interior, nullptr);
    EXPECT_FLOAT_EQ(object->interior->ior, 1.5f);
    EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});

    object =
        Object("object { Ball material { texture { pigment { rgb <0, 0, 1> } } interior { ior 1.3 } } }");
    ASSERT_NE(object->texture, nullptr);
    ASSERT_NE(object->texture->pigment, nullptr);
    EXPECT_FLOAT_EQ(object->texture->pigment->colour.blue(), 1.0f);
    EXPECT_NE(object->Type & OBJ_TEXTURED, 0);
    ASSERT_NE(object->interior, nullptr);
    EXPECT_FLOAT_EQ(object->interior->ior, 1.3f);
}

TEST_F(ObjectModsTest, QuickColour)
{
    // Only old scenes keep it, in the pigment of a plain texture.
    Guard object = Object("object { Ball pigment { } color rgb <1, 0.5, 0> }", 100);
    ASSERT_NE(object->texture, nullptr);
    EXPECT_FLOAT_EQ(object->texture->pigment->quick_colour.red(), 1.0f);
    EXPECT_FLOAT_EQ(object->texture->pigment->quick_colour.green(), 0.5f);

    for (const std::string text : {"object { Ball pigment { } rgb 1 }", "object { Ball color red 1 }"})
    {
        SCOPED_TRACE(text);
        object = Object(text, 370);
        // Only the last warning is compared, which leaves room for others before it.
        EXPECT_EQ(Texts(kWarning).back(), Warn("Quick color belongs in texture. Color ignored."));
    }
    // Even an old scene needs a texture to put the colour in; without one it is dropped with the
    // same warning.
    object = Object("object { Ball rgb 1 }", 100);
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{Warn("Quick color belongs in texture. Color ignored.")}));
}

TEST_F(ObjectModsTest, TextureLayering)
{
    Open("");
    // Makes a texture whose own pattern is not plain, which is the property that layering refuses.
    auto patterned = []
    {
        Texture_Struct* t = Create_Texture();
        t->pattern.type = CheckerPattern;
        return t;
    };

    // New layers lie on top.
    Texture_Struct* list = Create_Texture();
    Texture_Struct* bottom = list;
    Texture_Struct* top = Create_Texture();
    // The list is passed by address because the new layer becomes its head.
    parser->Link_Textures(&list, top);
    EXPECT_EQ(list, top);
    EXPECT_EQ(Next_Layer(top), bottom);
    // Linking nothing leaves the list unchanged.
    parser->Link_Textures(&list, nullptr);
    EXPECT_EQ(list, top);

    // A patterned texture takes nothing over it and goes over nothing.
    Texture_Struct* checker = patterned();
    Failure f = ErrorOf([&] { parser->Link_Textures(&checker, Create_Texture()); });
    EXPECT_EQ(f.text, "Parse Error: Cannot layer over a patterned texture.");
    f = ErrorOf([&] { parser->Link_Textures(&list, patterned()); });
    EXPECT_EQ(f.text, "Parse Error: Cannot layer a patterned texture over another.");
    // The refused call must not have altered the list, so the head still leads to the same layers
    // and one destroy call covers them.
    EXPECT_EQ(Next_Layer(list), top);
    Destroy_Textures(list);

    // pigment over a patterned texture is refused the same way.
    OpenWithIds("pigment { } }");
    Guard object(MakeSphere(0, 0, 0, 1));
    // checker stayed with the test after the refused link above; from here the object owns it.
    object->texture = checker;
    // release hands the object over before the parse, since Parse_Object_Mods takes ownership even
    // when it fails. Keeping it in the Guard would free it twice.
    f = ErrorOf([&] { (void)parser->Parse_Object_Mods(object.release()); });
    EXPECT_EQ(f.text, "Parse Error: Cannot layer over a patterned texture.");
}

TEST_F(ObjectModsTest, InteriorTextureNeedsATexture)
{
    // The text is just the closing brace, so the error comes from the check made when the
    // modifiers end and not from reading any of them.
    OpenWithIds("}");
    ObjectBase* object = MakeSphere(0, 0, 0, 1);
    object->interiorTexture = Create_Texture();
    const Failure f = ErrorOf([&] { (void)parser->Parse_Object_Mods(object); });
    EXPECT_EQ(f.text, "Parse Error: Interior texture requires an exterior texture.");
}

TEST_F(ObjectModsTest, CSGTreeFlagHelpers)
{
    Open("");
    Guard top(new CSGUnion());
    auto* inner = new CSGIntersection(false);
    ObjectBase* leaf = MakeSphere(0, 0, 0, 1);
    ObjectBase* own = MakeSphere(0, 0, 0, 1);
    // Stands for a leaf that had its own hollow; the mark is set without FLAG_HOLLOW so that a
    // wrong overwrite would show.
    own->Flags |= FLAG_HOLLOW_GIVEN;
    inner->children = {leaf, own};
    ObjectBase* sibling = MakeSphere(0, 0, 0, 1);
    // The tree hangs from top, so the Guard frees it as a whole and no leaf is deleted by hand.
    static_cast<CSG*>(top.get())->children = {inner, sibling};

    // The last argument names the mark that shields an object. The inner CSG is only walked
    // through, so leaf is set, own is skipped and inner itself stays unset.
    parser->Set_CSG_Children_Flag(top.get(), FLAG_HOLLOW, FLAG_HOLLOW, FLAG_HOLLOW_GIVEN);
    EXPECT_NE(leaf->Flags & FLAG_HOLLOW, 0u);
    EXPECT_NE(sibling->Flags & FLAG_HOLLOW, 0u);
    EXPECT_EQ(own->Flags & FLAG_HOLLOW, 0u);
    EXPECT_EQ(inner->Flags & FLAG_HOLLOW, 0u);

    // This helper has no shield: it sets every object below the top, inner CSG included, but not
    // the top, whose own flag is the caller's business.
    parser->Set_CSG_Tree_Flag(top.get(), FLAG_NO_IMAGE, 1);
    for (ObjectBase* o : {static_cast<ObjectBase*>(inner), leaf, own, sibling})
        EXPECT_NE(o->Flags & FLAG_NO_IMAGE, 0u);
    EXPECT_EQ(top->Flags & FLAG_NO_IMAGE, 0u);
    parser->Set_CSG_Tree_Flag(top.get(), FLAG_NO_IMAGE, 0);
    EXPECT_EQ(leaf->Flags & FLAG_NO_IMAGE, 0u);

    // A plain object has no tree.
    parser->Set_CSG_Tree_Flag(leaf, FLAG_NO_IMAGE, 1);
    EXPECT_EQ(leaf->Flags & FLAG_NO_IMAGE, 0u);
}

} // namespace

// Whole scenes through the frame loop, with the shape statements.
class ObjectModsSceneTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    ObjectModsSceneTest() : ParserText(u"t.qel") {}

    // The result refers to the fixture's scene, so a test has to finish with it before opening
    // another text.
    const std::vector<ObjectBase*>& Scene(const std::string& text)
    {
        // The version line moves the given text down by one, which is why the expected error lines
        // of these scenes start at 2.
        Open("#version 3.7;\n" + text);
        parser->Parse_Scene();
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        return scene->objects;
    }

    Failure SceneError(const std::string& text)
    {
        Open("#version 3.7;\n" + text);
        return ErrorOf([&] { parser->Parse_Scene(); });
    }
};

TEST_F(ObjectModsSceneTest, ShapeStatementWithAnIdentifierGivesAModifiedCopy)
{
    // The identifier's own kind decides the result: a sphere statement holding a torus name yields
    // a torus.
    const auto& objects = Scene("#declare R = torus { 1, 0.25 }\n"
                                "sphere { R scale 2 }\n");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(dynamic_cast<const Torus*>(objects[0]), nullptr);
    EXPECT_FLOAT_EQ(objects[0]->bbox.lengths[0], 5.0f);
}

// Here the children are real shape statements, yet the rules are those of the identifier tests:
// the first child is kept and later ones are inverted.
TEST_F(ObjectModsSceneTest, CSGOfShapes)
{
    const auto& objects = Scene("difference {\n"
                                "  box { -1, 1 }\n"
                                "  sphere { 0, 1.2 }\n"
                                "  cylinder { -2*x, 2*x, 0.5 }\n"
                                "}\n"
                                "intersection { sphere { 0, 1 } triangle { 0, x, y } }\n");
    ASSERT_EQ(objects.size(), 2u);
    const CSG* diff = dynamic_cast<const CSG*>(objects[0]);
    ASSERT_NE(diff, nullptr);
    ASSERT_EQ(diff->children.size(), 3u);
    EXPECT_NE(dynamic_cast<const Box*>(diff->children[0]), nullptr);
    EXPECT_EQ(diff->children[0]->Flags & FLAG_INVERTED, 0u);
    EXPECT_NE(diff->children[2]->Flags & FLAG_INVERTED, 0u);
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{Warn("Patch objects not allowed in intersection.")}));
}

TEST_F(ObjectModsSceneTest, ErrorsInsideNestedStatements)
{
    struct Case
    {
        std::string text;
        std::string error;
        std::int64_t line, column;
    };
    const std::vector<Case> cases = {
        {"union {\n  sphere { 0, 1 blink 2 }\n}", "blink duration must be greater than 0.0 and at most 1.0.",
         3, 24},
        {"union { sphere { 0, 1 } box { 0, 1 } cutaway_textures }",
         "cutaway_textures can only be used with intersection and difference.", 2, 37},
        {"object { }", "Expected 'object', } found instead", 2, 9},
        {"sphere { 0, 1 clipped_by { box { 0, 1 pigment { rgb 1 } } } }",
         "Illegal texture or patch in clip, bound or object pattern.", 2, 56},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = SceneError(c.text);
        EXPECT_EQ(f.text, "Parse Error: " + c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(ObjectModsSceneTest, LinkedBoundsAndClipsThroughDeclarationsAndTheFrame)
{
    // Declared, copied, redeclared, copied into CSG and placed in the frame,
    // where the linked bounds are dropped: every object is freed once
    // (checked under the sanitizer build).
    const auto& objects =
        Scene("#declare B = sphere { 0, 1 clipped_by { box { -0.5, 0.5 } } bounded_by { clipped_by } }\n"
              "#declare C = object { B translate x }\n"
              "#declare B = union { object { B } object { C } }\n"
              "object { C }\n"
              "object { B }\n"
              "difference { object { C } object { C } }\n"
              "#undef C\n");
    ASSERT_FALSE(objects.empty());
    const ObjectBase* first = objects[0];
    // After linking, both lists named the same object; the frame keeps it as a clip only.
    EXPECT_TRUE(first->boundedBy.empty());
    ASSERT_EQ(first->clippedBy.size(), 1u);
    // C was moved by 1 as a copy of B, so the clip's corner went from -0.5 to 0.5. A second move
    // through the bounds would have left 1.5.
    EXPECT_FLOAT_EQ(first->clippedBy[0]->bbox.corner[0], 0.5f);

    // Both scenes fail while linked copies exist: one on a blink of 2 in the last child, the other
    // because the copy of B is still linked and so refuses further bounds, while B is being
    // redeclared from itself.
    for (const std::string text : {
             "#declare B = sphere { 0, 1 clipped_by { box { -0.5, 0.5 } } bounded_by { clipped_by } }\n"
             "union { object { B } object { B scale 0.5 } object { B blink 2 } }\n",
             "#declare B = sphere { 0, 1 bounded_by { box { -0.5, 0.5 } } clipped_by { bounded_by } }\n"
             "#declare B = object { B bounded_by { sphere { 0, 1 } } }\n",
         })
    {
        SCOPED_TRACE(text);
        SceneError(text);
    }
}

TEST_F(ObjectModsSceneTest, QuadricBoxFollowsItsClips)
{
    // An infinite cylinder x*x + y*y = 1; planes give no box of their own,
    // so only the quadric's recomputation from its clips bounds z.
    const auto& objects =
        Scene("quadric { <1, 1, 0>, 0, 0, -1 clipped_by { plane { z, 1 } plane { -z, 1 } } }\n");
    ASSERT_EQ(objects.size(), 1u);
    // The two planes limit z to at most 1 and at least -1, so the box starts at -1 and is 2 long.
    // In x the radius of 1 gives the other length of 2.
    EXPECT_NEAR(objects[0]->bbox.corner[2], -1.0f, 1e-4);
    EXPECT_NEAR(objects[0]->bbox.lengths[2], 2.0f, 1e-4);
    EXPECT_NEAR(objects[0]->bbox.lengths[0], 2.0f, 1e-4);
}

// Sharing saves a copy per object, but it holds only as long as nobody writes to the list. Each
// way of changing an object's texture must therefore give it a list of its own first.
TEST_F(ObjectModsSceneTest, ADeclaredTextureAloneIsSharedUntilTheObjectChangesIt)
{
    const auto& objects =
        Scene("#declare T = texture { pigment { checker rgb 1 rgb 0 } finish { phong 0.5 } }\n"
              "sphere { 0, 1 texture { T } }\n"
              "sphere { 0, 1 texture { T } }\n"
              "sphere { 0, 1 texture { T } translate x }\n"
              "intersection { sphere { 0, 1 texture { T } } sphere { 0, 1 } scale 2 }\n"
              "#declare O = sphere { 0, 1 texture { T } }\n"
              "object { O }\n"
              "object { O translate y }\n"
              "sphere { 0, 1 texture { T } pigment { rgb 1 } }\n"
              "sphere { 0, 1 texture { T } texture { pigment { rgbt 1 } } }\n"
              "sphere { 0, 1 texture { T finish { phong 1 } } }\n");
    // The declarations add nothing to the frame, and the intersection counts as one object, so O
    // without changes is at index 4 and its moved copy at index 5.
    ASSERT_EQ(objects.size(), 9u);
    const Texture_Struct* shared = objects[0]->texture;
    ASSERT_NE(shared, nullptr);
    const auto* csg = dynamic_cast<const CSG*>(objects[3]);
    ASSERT_NE(csg, nullptr);

    // Objects that keep the texture as declared share one finished list.
    EXPECT_EQ(objects[1]->texture, shared);
    EXPECT_EQ(objects[4]->texture, shared);
    // The shared list has been finished for rendering but carries no transform, as the missing
    // warps show.
    EXPECT_NE(shared->pigment->pattern.flags & PATFLAG_FINISHED, 0);
    EXPECT_EQ(shared->pigment->pattern.warps, nullptr);
    EXPECT_FLOAT_EQ(shared->finish->phong, 0.5f);

    // Any change gives the object its own list and leaves the shared one as
    // it was: a transform of the object, of its parent or of its copy, more
    // pigment, another layer, or a texture body with more than the name.
    const ObjectBase* changed[] = {objects[2], csg->children[0], objects[5],
                                   objects[6], objects[7],       objects[8]};
    for (const ObjectBase* object : changed)
    {
        ASSERT_NE(object->texture, nullptr);
        EXPECT_NE(object->texture, shared);
        EXPECT_NE(object->texture->pigment->pattern.flags & PATFLAG_FINISHED, 0);
        // The mark has to go along with the shared list; left on, it would say the object does not
        // own what it now owns.
        EXPECT_EQ(object->Flags & FLAG_SHARED_TEXTURE, 0u);
    }
    // These are the ones changed by a transform, which is recorded in the pigment's pattern. The
    // CSG child got it through its parent's scale.
    for (const ObjectBase* object : {objects[2], csg->children[0], objects[5]})
        EXPECT_NE(object->texture->pigment->pattern.warps, nullptr);
    // The later pigment replaces the checker in the object's own copy.
    EXPECT_EQ(objects[6]->texture->pigment->pattern.type, PlainPattern);
    EXPECT_NE(Next_Layer(objects[7]->texture), nullptr);
    EXPECT_FLOAT_EQ(objects[8]->texture->finish->phong, 1.0f);

    // The declared list itself is never finished nor moved.
    const auto* declared = static_cast<const Texture_Struct*>(Entry("T")->Data);
    ASSERT_NE(declared, nullptr);
    // The shared list is a separate finished copy, so later uses of T still start from the
    // unfinished texture.
    EXPECT_NE(declared, shared);
    EXPECT_EQ(declared->pigment->pattern.flags & PATFLAG_FINISHED, 0);
    EXPECT_EQ(declared->pigment->pattern.warps, nullptr);
}
