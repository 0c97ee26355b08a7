/*
 * Exercises the scene parser's frame-level work: transforms and matrices, camera, background and
 * trace-limit statements, linking objects into the scene, and the checks and reports that follow a
 * parsed scene. The fixture holds the scene text, and its helpers feed that text to a single parse
 * method, to the frame loop or to the complete run. Tests usually open an empty text first, change
 * settings on the scene, and then open the real text on that same scene so that the settings take
 * part. Results are read back from the scene, from the parser and from the messages received. The
 * replaced global allocation functions share a per-thread countdown with a small guard object,
 * which lets the last test make a chosen allocation fail in the middle of a run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/csg.h"
#include "backend/shape/plane.h"
#include "backend/shape/poly.h"
#include "backend/shape/quadric.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"
#include "testsupport/parsertext.h"

// Allocation failures on demand, for the test thread only: every other
// thread, and this one while nothing is armed, allocates as usual. Under the
// address sanitizer the program keeps the sanitizer's own allocation
// functions, and the test that needs the failures is skipped.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_FAILING_NEW 0
#else
#define QEL_FAILING_NEW 1
#endif

namespace
{
// Number of allocations that still succeed on this thread before one fails. Negative means nothing
// is armed, and zero means the very next allocation fails.
thread_local long tAllocationsLeft = -1;
// Decides what happens once the countdown has reached zero: true keeps it there so that failures
// go on, false disarms it after a single failure.
thread_local bool tFailForever = false;

// Called once for each allocation and advances the countdown. With 2 left, two calls return false
// and the third returns true. The attribute is needed because nothing calls this function when the
// allocation functions are not replaced.
[[maybe_unused]] bool InjectFailure()
{
    if (tAllocationsLeft < 0)
        return false;
    if (tAllocationsLeft > 0)
    {
        --tAllocationsLeft;
        return false;
    }
    // A single failure disarms itself before the exception is thrown, so the code that handles and
    // reports the failure can allocate again.
    if (!tFailForever)
        tAllocationsLeft = -1;
    return true;
}
} // namespace

#if QEL_FAILING_NEW
// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (InjectFailure())
        throw std::bad_alloc();
    // A request for zero bytes must still yield a non-null pointer, but malloc(0) may return null,
    // which would be mistaken for exhaustion here. Asking for one byte avoids that.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

// The compiler may call the sized form instead of the plain one, so it has to be replaced as well.
// The library's ordinary array forms forward to these functions and need no replacement of their
// own.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#endif

namespace
{

using namespace qel;
using qel_base::FourCC;
using namespace qel_test::parser_messages;

// Makes the allocation after `after` more on this thread fail, and with
// forever every one after it, for the life of the object.
class FailNew
{
public:
    // Arms the countdown on the calling thread, so the object has to be created and destroyed on
    // the thread whose allocations are to fail. With after 0 the next allocation fails.
    FailNew(long after, bool forever)
    {
        tFailForever = forever;
        tAllocationsLeft = after;
    }
    ~FailNew()
    {
        // Disarming here also ends the endless mode, and it happens when an exception unwinds the
        // scope too, so later code on this thread allocates normally.
        tAllocationsLeft = -1;
        tFailForever = false;
    }
    // There is one countdown per thread; a copy would disarm it as soon as the copy was destroyed,
    // while the first object still counted on it.
    FailNew(const FailNew&) = delete;
    FailNew& operator=(const FailNew&) = delete;

    // Allocations made on this thread while it was armed.
    long Used(long after) const { return after - tAllocationsLeft; }
};

struct ObjectRelease
{
    void operator()(ObjectBase* o) const { Destroy_Object(o); }
};
typedef std::unique_ptr<ObjectBase, ObjectRelease> ObjectPtr;

// The frame statements, the whole run and the shared helpers over scene text
// held as "f.qel".
class FrameTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    // The name matches the one NewStream gives its stream, so text is known as the same file
    // whichever way it is read.
    FrameTest() : ParserText(u"f.qel") {}

    // The parser over text, the current token the first one of it.
    Parser& At(const std::string& text, int version = 370)
    {
        Open(text, version);
        parser->Get_Token();
        return *parser;
    }

    // text as a whole scene read by the frame loop, without an error.
    void Frame(const std::string& text)
    {
        // Stops at the end of the frame loop, so the reports that Run_Parse adds afterwards, such
        // as the one about a scene without objects, do not show up among the messages.
        OpenOnScene(text);
        parser->Parse_Scene();
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    }

    // The whole parse task over text on the scene as it stands.
    void RunOnScene(const std::string& text)
    {
        // Unlike Frame this does not check for errors; callers look at the messages themselves.
        OpenOnScene(text);
        parser->Run_Parse(NewStream());
    }

    // Builds the stream over the fixture's source text, so that text must have been opened first.
    // The callers hand the result straight to Run_Parse and do not delete it themselves.
    qel_base::ITextStream* NewStream()
    {
        auto* mem = new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(source.data()),
                                             source.size(), 13);
        return new qel_base::ITextStream(u"f.qel", mem);
    }

    static std::string W(const std::string& text) { return "Parse Warning: " + text; }

    // Where transform t takes the point p.
    static Vector3d Apply(const Transform_Struct& t, const Vector3d& p)
    {
        Vector3d r;
        MTransPoint(r, p, &t);
        return r;
    }

    static void ExpectNear(const Vector3d& a, const Vector3d& b)
    {
        // The tolerance leaves room for rounding: a rotation by 90 degrees goes through sine and
        // cosine and does not give exact zeros.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-12) << "component " << i;
    }

    // Returns an object that the caller has to hand on, to the scene or to a parent's child, bound
    // or clip list. The box is computed after the centre is set because it depends on it; no
    // parser runs here to do it.
    static ObjectBase* UnitSphere(double x)
    {
        auto* s = new Sphere();
        s->center = Vector3d(x, 0.0, 0.0);
        s->Compute_BBox();
        return s;
    }
};

TEST_F(FrameTest, TransformBlocksComposeInOrder)
{
    // Each row gives a block, a point and where the point must go. Steps apply from left to right:
    // <1, 0, 0> is scaled to <2, 0, 0>, rotated to <0, 2, 0> and moved to <1, 4, 3>. The word
    // inverse turns round the whole block wherever it stands: scale 2 translate x takes 1 to 3, so
    // its inverse takes 3 back to 1. The last three numbers of a matrix are the translation.
    const struct
    {
        const char* text;
        Vector3d from;
        Vector3d to;
    } cases[] = {
        {"{ translate x inverse }", Vector3d(0, 0, 0), Vector3d(-1, 0, 0)},
        {"{ inverse translate x }", Vector3d(0, 0, 0), Vector3d(-1, 0, 0)},
        {"{ scale 2 rotate <0, 0, 90> translate <1, 2, 3> }", Vector3d(1, 0, 0), Vector3d(1, 4, 3)},
        {"{ matrix <1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7> }", Vector3d(1, 1, 1), Vector3d(6, 7, 8)},
        {"{ transform { scale 3 } transform T translate z }", Vector3d(1, 0, 0), Vector3d(3, 1, 1)},
        {"{ T T }", Vector3d(0, 0, 0), Vector3d(0, 2, 0)},
        {"{ scale 2 translate x inverse }", Vector3d(3, 0, 0), Vector3d(1, 0, 0)},
        {"{ }", Vector3d(1, 2, 3), Vector3d(1, 2, 3)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // T is declared in front of every row because some of them use it, either after the word
        // transform or as a bare identifier.
        Open(std::string("#declare T = transform { translate y }\ntransform ") + c.text);
        // One call is enough to get past the declaration: directives are carried out while the
        // next token is sought, so the current token is then the transform keyword.
        parser->Get_Token();
        ASSERT_EQ(parser->CurrentToken().Token_Id, TRANSFORM_TOKEN);
        Transform_Struct* t = parser->Parse_Transform();
        ASSERT_NE(t, nullptr);
        ExpectNear(Apply(*t, c.from), c.to);
        // The inverse stays the inverse.
        Vector3d back;
        // Mapping the expected image back checks the inverse matrix on its own, since a block
        // could build the forward matrix correctly and still compose the inverse in the wrong
        // order.
        MInvTransPoint(back, c.to, t);
        ExpectNear(back, c.from);
        Destroy_Transform(t);
        EXPECT_TRUE(Received(kError).empty());
    }
}

TEST_F(FrameTest, TransformIdentifierIsCopiedIntoTheGivenTransform)
{
    Open("#declare T = transform { translate <1, 2, 3> }\ntransform T");
    parser->Get_Token();
    Transform_Struct target;
    // The target starts with a scale that must vanish. If T were composed with it instead of
    // replacing it, <1, 0, 0> would land on <6, 2, 3> rather than on <2, 2, 3>.
    Compute_Scaling_Transform(&target, Vector3d(5.0, 5.0, 5.0));
    // With a target given, the same pointer comes back and no new transform is made, so there is
    // nothing for the test to destroy.
    EXPECT_EQ(parser->Parse_Transform(&target), &target);
    ExpectNear(Apply(target, Vector3d(0, 0, 0)), Vector3d(1, 2, 3));
    ExpectNear(Apply(target, Vector3d(1, 0, 0)), Vector3d(2, 2, 3));
}

// An exception that a helper raises while the scene is read (here the
// inversion of a singular matrix) reaches the user as a parse error at the
// token where it arose, whichever statement read the matrix.
TEST_F(FrameTest, HelperExceptionsAreParseErrorsAtTheirToken)
{
    // The matrix's '>' stands on line 2, column 44.
    const std::string matrix = "\n  matrix <1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0>";
    const std::pair<std::string, std::string> places[] = {
        {"sphere { 0, 1", " }"},
        {"sphere { 0, 1 pigment { bozo", " } }"},
        {"sphere { 0, 1 normal { bumps", " } }"},
        {"sphere { 0, 1 texture { pigment { rgb 1 }", " } }"},
        {"light_source { 0, 1", " }"},
        {"light_group { light_source { 0, 1 }", " }"},
        {"fog { distance 1 rgb 1", " }"},
        {"sky_sphere { pigment { rgb 1 }", " }"},
        {"media { density { bozo", " } }"},
        {"media {", " }"},
        {"camera {", " }"},
        {"camera { location -z", " look_at 0 }"},
        {"#declare T = transform {", " }"},
    };
    for (const auto& [head, tail] : places)
    {
        SCOPED_TRACE(head);
        OpenOnScene(head + matrix + tail);
        const Failure f = ParserText::ErrorOf([&] { parser->Run_Parse(NewStream()); });
        // The first two rows of the matrix are equal, which makes its determinant zero and leaves
        // it without an inverse.
        EXPECT_EQ(f.text, "Parse Error: Singular matrix in MInvers.");
        EXPECT_EQ(f.line, 2);
        // Columns count from zero: two blanks, the keyword, a blank, the opening bracket and 34
        // characters of numbers come before the closing bracket.
        EXPECT_EQ(f.column, 44);
        EXPECT_TRUE(Received(kPossible).empty());
    }
}

TEST_F(FrameTest, TransformAndMatrixErrors)
{
    // The last row holds thirteen numbers. Twelve fill the matrix without any commas, and the
    // thirteenth stands where the closing bracket is due.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"transform { translate x sphere }",
         "Parse Error: No matching } in 'transform', sphere found instead"},
        {"transform translate x", "Parse Error: Missing { after 'transform', translate found instead"},
        {"matrix 1, 0, 0", "Parse Error: Expected '<', float function 'float constant' found instead"},
        {"matrix <1 0 0 0 1 0 0 0 1 0 0 0 1>",
         "Parse Error: Expected '>', float function 'float constant' found instead"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        At(c.text);
        const Failure f = ParserText::ErrorOf(
            [&]
            {
                // Both kinds of row share this lambda, and the keyword that At left as the current
                // token picks the method to call.
                if (parser->CurrentToken().Token_Id == MATRIX_TOKEN)
                {
                    double m[4][4];
                    parser->Parse_Matrix(m);
                }
                else
                    Destroy_Transform(parser->Parse_Transform());
            });
        EXPECT_EQ(f.text, c.error);
        EXPECT_EQ(f.line, 1);
    }

    // Nesting is bounded: an error, not a stack overflow.
    std::string deep;
    // None of these blocks is ever closed, so the depth check has to stop the descent before the
    // text runs out; otherwise the error would be a different one.
    for (int i = 0; i < 5000; ++i)
        deep += "transform { ";
    At(deep);
    EXPECT_EQ(ParserText::ErrorOf([&] { Destroy_Transform(parser->Parse_Transform()); }).text,
              "Parse Error: Transform blocks are nested too deeply.");
}

TEST_F(FrameTest, BlocksOneAfterAnotherNeverAddUpToTheDepthLimit)
{
    // Every kind of block, opened and closed more often than blocks may
    // nest: a block that is not counted out again when it closes would end
    // the scene with the depth error.
    const std::string body = "#declare P = pigment { checker pigment { rgb 1 } pigment { P } }\n"
                             "#declare U = union { object { U } sphere { 0, 1 inverse } }\n"
                             "#declare A = array[2] { array[1] { 1 }, array[1] { 2 } }\n"
                             "difference { box { -1, 1 } sphere { 0, 1 clipped_by { plane { y, 0 } } }\n"
                             "  texture { pigment { gradient x pigment_map { [0 rgb 1] [1 P] } }\n"
                             "    normal { bumps normal_map { [0 bumps] [1 dents] } }\n"
                             "    finish { reflection { 0.1, 0.2 } } }\n"
                             "  interior { ior 1.5 } photons { target } radiosity { importance 1 } }\n"
                             "light_group { light_source { 0, 1 looks_like { sphere { 0, 1 } } } }\n"
                             "camera { location -z normal { bumps } }\n"
                             "sky_sphere { pigment { gradient y color_map { [0 rgb 0] [1 rgb 1] } } }\n";
    // P and U have to exist before the loop because its first round already uses them. Each round
    // then wraps the previous P and U in a new one, so the declared values get deeper all the time
    // while the braces in the text do not. Only open blocks may count towards the limit, not the
    // depth of the values.
    Frame("#declare P = pigment { rgb 0 }\n#declare U = sphere { 0, 1 }\n#for (I, 0, " +
          std::to_string(Parser::kMaxBlockDepth / 4) + ")\n" + body + "#end\n");
}

TEST_F(FrameTest, MatrixColumnsOfZerosBecomeUnitScales)
{
    // A row whose first three triples hold only zeros on and around the diagonal gets 1 there,
    // with one warning for each place mended. The value 1e-11 is small enough to count as zero, so
    // the third row warns twice and keeps its 2. The translation does not help: the last row has
    // 1, 1, 1 there and still warns three times.
    const struct
    {
        const char* text;
        int warnings;
        double diagonal[3];
    } cases[] = {
        {"<1 0 0 0 1 0 0 0 1 4 5 6>", 0, {1, 1, 1}},
        {"<0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0>", 1, {1, 1, 1}},
        {"<2, 0, 0, 0, 1e-11, 0, 0, 0, 0, 0, 0, 0>", 2, {2, 1, 1}},
        {"<0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1>", 3, {1, 1, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        double m[4][4];
        parser->Parse_Matrix(m);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(m[i][i], c.diagonal[i]);
        // The text supplies twelve numbers for sixteen places; the fourth column is filled in as
        // 0, 0, 0, 1.
        EXPECT_EQ(m[0][3], 0.0);
        EXPECT_EQ(m[3][3], 1.0);
        EXPECT_EQ(
            Texts(kWarning),
            std::vector<std::string>(c.warnings, W("Illegal matrix column: Scale by 0.0. Changed to 1.0.")));
    }
    Open("<1 0 0 0 1 0 0 0 1 4 5 6>");
    double m[4][4];
    parser->Parse_Matrix(m);
    // The tenth to twelfth numbers go into the last row, which is the translation.
    EXPECT_EQ(m[3][0], 4.0);
    EXPECT_EQ(m[3][2], 6.0);
}

TEST_F(FrameTest, KeywordMisuseAndOldSyntaxMessages)
{
    At("sphere");
    EXPECT_EQ(ParserText::ErrorOf([&] { parser->Not_With("open", "a sphere"); }).text,
              "Parse Error: Keyword 'open' cannot be used with a sphere.");
    EXPECT_EQ(ParserText::ErrorOf([&] { parser->Only_In("bounded_by", "object"); }).text,
              "Parse Error: Keyword 'bounded_by' can only be used in a object statement.");

    // The old-syntax warning stands only below language version 1.50.
    At("sphere", 100);
    parser->Warn_State(OBJECT_ID_TOKEN, OBJECT_TOKEN);
    At("sphere", 150);
    parser->Warn_State(OBJECT_ID_TOKEN, OBJECT_TOKEN);
    Open("sphere", 100);
    parser->Get_Token();
    parser->Warn_State(OBJECT_ID_TOKEN, OBJECT_TOKEN);
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{
                                   W("Found 'object identifier' that should be in 'object' statement.")}));
}

// Conversion adds filter to transmit and sets filter to zero, leaving the colour itself alone:
// 0.25 and 0.5 become 0 and 0.75. The numbers here are exact in binary, so they can be compared
// for equality.
TEST_F(FrameTest, FilterMovesIntoTransmit)
{
    Open("");
    Pigment_Struct* plain = Create_Pigment();
    plain->pattern.type = PlainPattern;
    plain->colour = RGBFTColour(0.5f, 0.5f, 0.5f, 0.25f, 0.5f);
    parser->Convert_Filter_To_Transmit(plain);
    EXPECT_EQ(plain->colour.filter(), 0.0f);
    EXPECT_EQ(plain->colour.transmit(), 0.75f);
    EXPECT_EQ(plain->colour.red(), 0.5f);

    // A colour map, and a pigment map whose entries are plain pigments.
    Pigment_Struct* mapped = Create_Pigment();
    mapped->pattern.type = 2;
    mapped->pattern.blend_map = Create_Blend_Map();
    mapped->pattern.blend_map->entries = Create_BMap_Entries(2);
    mapped->pattern.blend_map->entry_count = 2;
    // In an entry's colour, index 3 is the filter and index 4 the transmit.
    mapped->pattern.blend_map->entries[1].vals.colour[3] = 0.5f;
    mapped->pattern.blend_map->entries[1].vals.colour[4] = 0.25f;
    parser->Convert_Filter_To_Transmit(mapped);
    EXPECT_EQ(mapped->pattern.blend_map->entries[1].vals.colour[3], 0.0f);
    EXPECT_EQ(mapped->pattern.blend_map->entries[1].vals.colour[4], 0.75f);

    Pigment_Struct* layered = Create_Pigment();
    layered->pattern.type = 2;
    layered->pattern.blend_map = Create_Blend_Map();
    layered->pattern.blend_map->map_type = PigmentBlendMap;
    layered->pattern.blend_map->entries = Create_BMap_Entries(2);
    layered->pattern.blend_map->entry_count = 2;
    // The layered map takes over both earlier pigments, so destroying the layered pigment at the
    // end also releases them and they must not be destroyed separately.
    layered->pattern.blend_map->entries[0].vals.pigment = plain;
    layered->pattern.blend_map->entries[1].vals.pigment = mapped;
    // The plain pigment already holds transmit 0.75 from its first conversion. Giving it filter 1
    // shows that the conversion descends into the map's pigments and does not clamp the sum, which
    // becomes 1.75.
    plain->colour.filter() = 1.0f;
    parser->Convert_Filter_To_Transmit(layered);
    EXPECT_EQ(plain->colour.filter(), 0.0f);
    EXPECT_EQ(plain->colour.transmit(), 1.75f);
    Destroy_Pigment(layered);

    // The built-in maps are shared and never change; null is ignored.
    Pigment_Struct* builtin = Create_Pigment();
    builtin->pattern.type = 2;
    // This points at the shared map itself and not at a copy, so a conversion that wrote through
    // the pointer would change the map for every other pigment that uses it.
    builtin->pattern.blend_map = &Check_Default_Map;
    const float before = Check_Default_Map.entries[0].vals.colour[4];
    parser->Convert_Filter_To_Transmit(builtin);
    EXPECT_EQ(Check_Default_Map.entries[0].vals.colour[4], before);
    Destroy_Pigment(builtin);
    parser->Convert_Filter_To_Transmit(nullptr);
}

// Covers two decisions made when an object is linked: whether its bounds are worth keeping, and
// whether a union is replaced in the scene by its children. The first seven kinds of shape and the
// last five differ just in the property that should tip one of these decisions.
TEST_F(FrameTest, LinkingDropsUselessBoundsAndSplitsUnions)
{
    enum Shape
    {
        BoundedSphere,
        SphereBoundedByItsClip,
        BoundedPoly,
        BoundedQuadric,
        BoundedQuadricBoxFromClip,
        BoundedUnion,
        UnboundedUnion,
        BoundedInfiniteUnion,
        BoundedLightGroup,
        ClippedUnion,
        Merge,
        UnsplitUnion,
    };
    // An unbounded union is split even with the option off, while a bounded one needs the option
    // or has to be a light group. An infinite child keeps the bound useful, so that union stays
    // whole and no warning is given. A clip, a merge or the object's own setting prevents
    // splitting as well. For a quadric, analytic_box decides whether the bound goes.
    const struct
    {
        Shape shape;
        bool splitUnions;
        std::size_t objects;
        std::vector<std::string> warnings;
    } cases[] = {
        {BoundedSphere, false, 1, {W("Unnecessary bounding object removed.")}},
        {SphereBoundedByItsClip, false, 1, {W("Unnecessary bounding object removed.")}},
        {BoundedPoly, false, 1, {}},
        {BoundedQuadric, false, 1, {}},
        {BoundedQuadricBoxFromClip, false, 1, {W("Unnecessary bounding object removed.")}},
        {BoundedUnion, false, 1, {W("CSG union unnecessarily bounded.")}},
        {BoundedUnion, true, 2, {W("Bounded CSG union split.")}},
        {UnboundedUnion, false, 2, {}},
        {BoundedInfiniteUnion, true, 1, {}},
        {BoundedLightGroup, false, 2, {W("Bounded CSG union split.")}},
        {ClippedUnion, true, 1, {}},
        {Merge, true, 1, {}},
        {UnsplitUnion, true, 1, {}},
    };
    for (const auto& c : cases)
    {
        // Doubling the shape and adding the option gives each row its own number, so a bounded
        // union shows as 10 with the option off and 11 with it on.
        SCOPED_TRACE(static_cast<int>(c.shape) * 2 + c.splitUnions);
        Open("");
        scene->splitUnions = c.splitUnions;

        ObjectBase* object = nullptr;
        switch (c.shape)
        {
        case BoundedSphere:
            object = UnitSphere(0.0);
            object->boundedBy.push_back(UnitSphere(0.0));
            break;
        case SphereBoundedByItsClip:
            object = UnitSphere(0.0);
            object->clippedBy.push_back(UnitSphere(0.5));
            // Both lists now hold the same object. Dropping the bound must therefore empty just
            // the bound list and leave the object alive for the clip list.
            object->boundedBy = object->clippedBy;
            break;
        case BoundedPoly:
            object = new Poly(4);
            object->boundedBy.push_back(UnitSphere(0.0));
            break;
        case BoundedQuadric:
        case BoundedQuadricBoxFromClip:
        {
            auto* quadric = new Quadric();
            quadric->analytic_box = c.shape == BoundedQuadricBoxFromClip;
            quadric->boundedBy.push_back(UnitSphere(0.0));
            object = quadric;
            break;
        }
        default:
        {
            CSG* csg = c.shape == Merge ? new CSGMerge() : new CSGUnion();
            csg->children.push_back(UnitSphere(-2.0));
            if (c.shape == BoundedInfiniteUnion)
                csg->children.push_back(new Plane());
            else
                csg->children.push_back(UnitSphere(2.0));
            // Children are marked as belonging to a parent. If the union is split they become
            // objects of the scene in their own right and must lose the mark, which is checked
            // below.
            for (ObjectBase* child : csg->children)
                child->Type |= OBJ_CHILD;
            if (c.shape != UnboundedUnion)
                csg->boundedBy.push_back(UnitSphere(0.0));
            if (c.shape == BoundedLightGroup)
                csg->Type |= OBJ_LIGHT_GROUP;
            if (c.shape == ClippedUnion)
                csg->clippedBy.push_back(UnitSphere(0.0));
            // The union's own setting wins over the scene's option, which is on for this row.
            if (c.shape == UnsplitUnion)
                csg->splitUnion = 0;
            object = csg;
            break;
        }
        }
        // From here on the scene holds the object. After a split the list contains the two
        // children and no longer the union.
        parser->Link_To_Frame(object);
        EXPECT_EQ(scene->objects.size(), c.objects);
        EXPECT_EQ(Texts(kWarning), c.warnings);
        for (const ObjectBase* linked : scene->objects)
        {
            if (c.objects == 2)
            {
                EXPECT_EQ(linked->Type & OBJ_CHILD, 0);
            }
            // Both shapes keep their bound without a warning.
            if (c.shape == BoundedPoly || c.shape == BoundedQuadric)
            {
                EXPECT_EQ(linked->boundedBy.size(), 1u);
            }
            if (c.shape == BoundedSphere || c.shape == SphereBoundedByItsClip ||
                c.shape == BoundedQuadricBoxFromClip)
            {
                EXPECT_TRUE(linked->boundedBy.empty());
                EXPECT_EQ(linked->clippedBy.size(), c.shape == SphereBoundedByItsClip ? 1u : 0u);
            }
        }
        // The scene's list is emptied before the next row opens, as the objects were made by hand
        // for this row.
        Destroy_Object(scene->objects);
    }

    // With the option off every bound stays.
    Open("");
    scene->removeBounds = false;
    ObjectBase* sphere = UnitSphere(0.0);
    sphere->boundedBy.push_back(UnitSphere(0.0));
    parser->Link_To_Frame(sphere);
    ASSERT_EQ(scene->objects.size(), 1u);
    EXPECT_EQ(scene->objects[0]->boundedBy.size(), 1u);
    EXPECT_TRUE(Texts(kWarning).empty());
}

TEST_F(FrameTest, AFrameStartsClearAndIsTornDownOnce)
{
    Open("");
    // The frame begins with values left over from an earlier scene, including a chain of two fogs,
    // to show that starting a frame clears them and puts the atmosphere's index back to 1.
    scene->fog = Create_Fog();
    scene->fog->next = Create_Fog();
    scene->rainbow = Create_Rainbow();
    scene->skysphere = Create_Skysphere();
    scene->atmosphereIOR = 1.5;
    parser->Frame_Init();
    EXPECT_EQ(scene->fog, nullptr);
    EXPECT_EQ(scene->rainbow, nullptr);
    EXPECT_EQ(scene->skysphere, nullptr);
    EXPECT_EQ(scene->atmosphereIOR, 1.0);
    EXPECT_EQ(scene->atmosphereDispersion, 1.0);

    // The lights of the list are objects of the frame: destroyed once.
    auto* light = new LightSource();
    // The same light is in the object list and in the light list, so teardown must destroy it
    // through one of them and merely clear the other. The light of the light group is in no object
    // list and has to be destroyed through its own.
    scene->objects = {UnitSphere(0.0), light};
    scene->lightSources = {light};
    scene->lightGroupLightSources = {new LightSource()};
    scene->fog = Create_Fog();
    scene->rainbow = Create_Rainbow();
    scene->skysphere = Create_Skysphere();
    parser->Destroy_Frame();
    // The second call must find empty lists and null pointers. A pointer left behind by the first
    // call would be destroyed twice here.
    parser->Destroy_Frame();
    EXPECT_TRUE(scene->objects.empty());
    EXPECT_TRUE(scene->lightSources.empty());
    EXPECT_TRUE(scene->lightGroupLightSources.empty());
    EXPECT_EQ(scene->fog, nullptr);
    EXPECT_EQ(scene->rainbow, nullptr);
    EXPECT_EQ(scene->skysphere, nullptr);
}

// Four cases of passing the no-shadow flag up to the parent: one child that casts a shadow is
// enough to keep the union casting, a light source does not count as such a child, and an empty
// union has none, so it is flagged. A merge keeps its own flag even though its only child is
// shadowless.
TEST_F(FrameTest, UnionsOfShadowlessChildrenCastNoShadow)
{
    Open("");
    auto* lit = new CSGUnion();
    lit->children = {UnitSphere(0.0), UnitSphere(3.0)};
    lit->children[0]->Flags |= FLAG_NO_SHADOW;
    // Without this the unbounded union would be split and its children linked in its place,
    // leaving no union to look at.
    lit->splitUnion = 0;
    auto* dark = new CSGUnion();
    dark->children = {UnitSphere(0.0), new LightSource()};
    dark->children[0]->Flags |= FLAG_NO_SHADOW;
    dark->splitUnion = 0;
    auto* empty = new CSGUnion();
    empty->splitUnion = 0;
    auto* merge = new CSGMerge();
    merge->children = {UnitSphere(0.0)};
    merge->children[0]->Flags |= FLAG_NO_SHADOW;

    for (ObjectBase* o : std::vector<ObjectBase*>{lit, dark, empty, merge})
        parser->Link_To_Frame(o);
    // Linking null adds nothing, so the count stays at four and each index matches the order of
    // the loop above.
    parser->Link_To_Frame(nullptr);
    ASSERT_EQ(scene->objects.size(), 4u);
    EXPECT_EQ(scene->objects[0]->Flags & FLAG_NO_SHADOW, 0u);
    EXPECT_NE(scene->objects[1]->Flags & FLAG_NO_SHADOW, 0u);
    EXPECT_NE(scene->objects[2]->Flags & FLAG_NO_SHADOW, 0u);
    EXPECT_EQ(scene->objects[3]->Flags & FLAG_NO_SHADOW, 0u);
}

TEST_F(FrameTest, BackgroundColourByVersionAndAlpha)
{
    // With version 3.7 set and no alpha output, the colour is scaled by 1 minus transmit, so 0.8
    // becomes 0.8 * 0.5 = 0.4, and filter plays no part. With alpha output all five channels stay
    // as written. An unset version, or 3.6, leaves the colour unscaled and clears filter and
    // transmit, except that 3.6 with alpha output makes the background fully transmitting.
    const struct
    {
        int version;
        bool versionSet;
        bool alpha;
        RGBFTColour expected;
    } cases[] = {
        {370, true, false, RGBFTColour(0.4f, 0.3f, 0.2f, 0.0f, 0.0f)},
        {370, true, true, RGBFTColour(0.8f, 0.6f, 0.4f, 0.1f, 0.5f)},
        {370, false, false, RGBFTColour(0.8f, 0.6f, 0.4f, 0.0f, 0.0f)},
        {360, true, true, RGBFTColour(0.8f, 0.6f, 0.4f, 0.0f, 1.0f)},
        {360, true, false, RGBFTColour(0.8f, 0.6f, 0.4f, 0.0f, 0.0f)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version * 4 + c.versionSet * 2 + c.alpha);
        Open("");
        // These are set after Open and before Frame, because Frame opens its text on the scene as
        // it stands.
        scene->languageVersion = c.version;
        scene->languageVersionSet = c.versionSet;
        scene->outputAlpha = c.alpha;
        Frame("background { color rgbft <0.8, 0.6, 0.4, 0.1, 0.5> }");
        for (int i = 0; i < 5; ++i)
            EXPECT_FLOAT_EQ(scene->backgroundColour[i], c.expected[i]) << "channel " << i;
    }

    Open("background color rgb 1");
    const Failure f = ParserText::ErrorOf([&] { parser->Parse_Scene(); });
    EXPECT_EQ(f.text, "Parse Error: Missing { after 'background', color found instead");
}

TEST_F(FrameTest, StatementLevelTraceLimits)
{
    const std::string misplaced =
        "Possible Parse Error: 'max_trace_level' should be in global_settings block. Future versions may not "
        "support 'max_trace_level' outside global_settings.";
    const std::string outside =
        "Possible Parse Error: 'max_trace_level' should be in 'global_settings{...}' statement.";
    // Values are cut to whole numbers and held within 1 and 256, so 7.9 gives 7 and 0 gives 1
    // silently, while too large a value warns. A number beyond the range of int is brought to the
    // largest int before it is reported, which is why 1e300 appears as 2147483647.
    const struct
    {
        const char* value;
        int level;
        std::vector<std::string> warnings;
    } cases[] = {
        {"0", 1, {}},
        {"-1e300", 1, {}},
        {"7.9", 7, {}},
        {"256", 256, {}},
        {"300",
         256,
         {W("Maximum max_trace_level is 256 but 300 was specified. Going to use max_trace_level 256.")}},
        {"1e300",
         256,
         {W("Maximum max_trace_level is 256 but 2147483647 was specified. Going to use max_trace_level "
            "256.")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        Open("");
        Frame(std::string("max_trace_level ") + c.value);
        EXPECT_EQ(parser->Max_Trace_Level, c.level);
        EXPECT_EQ(Texts(kWarning), c.warnings);
        const auto possible = Texts(kPossible);
        // At version 3.7 two notices come from the one setting, the general one about misplaced
        // settings first and the setting's own second.
        ASSERT_EQ(possible.size(), 2u);
        EXPECT_EQ(possible[0], misplaced);
        EXPECT_EQ(possible[1], outside);
    }

    // Before 3.50 only the setting's own message; before 3.00 none at all.
    Open("", 310);
    Frame("max_trace_level 3");
    EXPECT_EQ(Texts(kPossible), (std::vector<std::string>{outside}));
    // At this version max_intersections is accepted silently as well; the 3.7 case below warns
    // that it has no effect.
    Open("", 250);
    Frame("max_trace_level 3 max_intersections 100");
    EXPECT_TRUE(Texts(kPossible).empty());
    EXPECT_TRUE(Texts(kWarning).empty());
    EXPECT_EQ(parser->Max_Trace_Level, 3);

    Open("");
    Frame("max_intersections 100");
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{
                  W("'max_intersections' is no longer needed and has no effect in QelTrace 3.7 or later.")}));
}

TEST_F(FrameTest, EveryCameraStartsAfreshFromLanguageVersion350)
{
    const std::string again = W("More than one camera in scene. Ignoring previous camera(s).");
    // A clockless animation collects its cameras in the scene's list, so several are expected and
    // nothing is warned. Otherwise the list stays empty, and a second camera brings the warning at
    // 3.7 but not at 3.1.
    const struct
    {
        int version;
        bool clockless;
        std::vector<std::string> warnings;
        std::size_t cameras;
    } cases[] = {
        {370, false, {again}, 0},
        {310, false, {}, 0},
        {370, true, {}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version + c.clockless);
        Open("", c.version);
        scene->clocklessAnimation = c.clockless;
        scene->parsedCamera.angle = 30.0;
        Frame("camera { angle 45 }\ncamera { angle 50 }\n");
        EXPECT_EQ(Texts(kWarning), c.warnings);
        EXPECT_EQ(scene->cameras.size(), c.cameras);
    }
    // A new frame starts from the default camera.
    Open("");
    // A leftover angle that differs from the default of 90 shows that the frame really resets the
    // camera.
    scene->parsedCamera.angle = 30.0;
    parser->Frame_Init();
    EXPECT_EQ(scene->parsedCamera.angle, 90.0);
}

TEST_F(FrameTest, WhatTheRunReportsAfterTheScene)
{
    const std::string noVersion = W(
        "This scene did not contain a #version directive. Please be aware that as of QelTrace 3.7, unless "
        "already specified via an INI option, a #version is expected as the first declaration in a scene "
        "file. Vantor may apply settings to some features that are intended to maintain compatibility with "
        "pre-3.7 scenes. You are strongly encouraged to add a #version statement to the scene to make your "
        "intent clear. Future versions of QelTrace may make the presence of a #version statement mandatory.");
    const std::string late =
        W("This scene had other declarations preceding the first #version directive. Please be aware that as "
          "of QelTrace 3.7, unless already specified via an INI option, a #version is expected as the first "
          "declaration in a scene file. If this is not done, Vantor may apply compatibility settings to some "
          "features that are intended to make pre-3.7 scenes render as designed. You are strongly encouraged "
          "to add a #version statement to the scene to make your intent clear. Future versions of QelTrace "
          "may make the presence of a #version mandatory.");
    const std::string gammaOff =
        W("assumed_gamma not specified, so gamma_correction is turned off for compatibility with this pre "
          "QelTrace 3.7 scene. See the documentation for more details.");
    const std::string gammaMissing =
        "Possible Parse Error: assumed_gamma not specified in this QelTrace 3.7 or later scene. Future "
        "versions of QelTrace may consider this a fatal error. To avoid this warning, explicitly specify "
        "'assumed_gamma 1.0' in the global_settings section. See the documentation for more details.";
    const std::string old =
        W("The scene finished parsing with a language version set to 3.1 or earlier. Full backward "
          "compatibility with scenes requiring support for bugs in QelTrace version 3.1 or earlier is not "
          "guaranteed. Please use QelTrace 3.5 or earlier if your scene depends on rendering defects caused "
          "by these bugs.");
    const std::string none = W("No objects in scene.");

    // Gamma mode 3 is chosen when the scene states 3.7, even if it does so late; an older version
    // or no version at all gives 0 and the notice that correction is off. The scene with 3.1 ends
    // the run at language version 350, yet it gets noise generator 1 where the others get 2.
    // Warnings are compared in the order they arrive.
    const struct
    {
        const char* text;
        int gammaMode;
        int version;
        int noise;
        std::vector<std::string> warnings;
        std::vector<std::string> possible;
    } cases[] = {
        {"#version 3.7;\n", 3, 370, 2, {none}, {gammaMissing}},
        {"#version 3.6;\n", 0, 360, 2, {none, gammaOff}, {}},
        {"#version 3.1;\n", 0, 350, 1, {none, gammaOff, old}, {}},
        {"", 0, 370, 2, {none, gammaOff, noVersion}, {}},
        {"#declare A = 1;\n#version 3.7;\n", 3, 370, 2, {none, late}, {gammaMissing}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open("");
        RunOnScene(c.text);
        EXPECT_EQ(scene->gammaMode, c.gammaMode);
        EXPECT_EQ(scene->languageVersion, c.version);
        EXPECT_EQ(parser->MessageLanguageVersion(), static_cast<unsigned int>(c.version));
        EXPECT_EQ(scene->noiseGenerator, c.noise);
        // A working gamma exists exactly in the rows that ended in mode 3.
        EXPECT_EQ(static_cast<bool>(scene->workingGamma), c.gammaMode == 3);
        EXPECT_EQ(Texts(kWarning), c.warnings);
        EXPECT_EQ(Texts(kPossible), c.possible);
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        // The reports after the scene come when the tokenizer is closed:
        // they carry no position.
        for (const auto& m : Received(kWarning))
        {
            // The report about missing objects is left out of the position check; the others must
            // not carry a line.
            if (m.GetString(FourCC("ETxt")) != none)
            {
                EXPECT_FALSE(m.Exist(FourCC("Line")));
            }
        }
    }

    // Settings the scene made stay: gamma, noise generator.
    Open("");
    scene->gammaMode = 2;
    // Marks the noise generator as chosen by the scene, so 3 survives where version 3.7 would
    // otherwise select 2. In the same way gamma mode 2 is not replaced by 3.
    scene->explicitNoiseGenerator = true;
    scene->noiseGenerator = 3;
    RunOnScene("#version 3.7;\nmax_trace_level 9\n");
    EXPECT_EQ(scene->gammaMode, 2);
    EXPECT_EQ(scene->noiseGenerator, 3);
    // The statement sets the parser's own level; the run hands it over to the scene, where the
    // value is read here.
    EXPECT_EQ(scene->parsedMaxTraceLevel, 9);
    EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
}

TEST_F(FrameTest, FeatureAndOverrideReports)
{
    Open("", 370, true);
    // Any change from the default cost constant should be reported, and this is the scene setting
    // behind the fourth warning.
    scene->bspMissChance = 0.5f;
    OpenOnScene("#version 3.7;\n");
    // Set after the text is opened, so that it reaches the parser that runs. Three bits are on,
    // and the report must name three features, joined by commas.
    parser->experimentalFlags = 0x01 | 0x08 | 0x40;
    parser->Run_Parse(NewStream());
    const auto warnings = Texts(kWarning);
    ASSERT_EQ(warnings.size(), 4u);
    // The first warning, at index 0, is the one about missing objects, so the feature reports
    // start at 1.
    EXPECT_EQ(warnings[1],
              W("This rendering uses the following experimental feature(s): spline, mesh camera, subsurface "
                "light transport. The design and implementation of these features is likely to change in "
                "future versions of QelTrace. Backward compatibility with the current implementation is not "
                "guaranteed."));
    EXPECT_EQ(
        warnings[2],
        W("This rendering uses the following beta-test feature(s): real-time raytracing render loop. The "
          "implementation of these features is likely to change or be completely removed in subsequent "
          "beta-test versions of QelTrace. There is no guarantee that they will be available in the "
          "next full release version. "));
    EXPECT_EQ(warnings[3],
              W("You have overridden a default BSP tree cost constant. Note that these INI settings "
                "may be removed or changed prior to the final 3.7 release. "));
    // The run leaves both sets of flags cleared after reporting them.
    EXPECT_EQ(parser->experimentalFlags, 0u);
    EXPECT_EQ(parser->betaFlags, 0u);
}

TEST_F(FrameTest, ClocklessAnimationNeedsTwoCameras)
{
    // With a single camera the option is switched off and the scene is treated as one frame; with
    // three it stays on and the count is reported. Either message is the last warning of the run.
    const struct
    {
        const char* text;
        bool stays;
        std::string warning;
    } cases[] = {
        {"#version 3.7;\ncamera { }\n", false,
         W("Need at least two cameras for a clockless animation loop - treating scene as single frame.")},
        {"#version 3.7;\ncamera { }\ncamera { }\ncamera { }\n", true,
         W("Clockless animation: total of 3 cameras will be used.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open("");
        scene->clocklessAnimation = true;
        RunOnScene(c.text);
        EXPECT_EQ(scene->clocklessAnimation, c.stays);
        const auto warnings = Texts(kWarning);
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back(), c.warning);
    }
}

TEST_F(FrameTest, RadiosityReuseAndPretraceChecks)
{
    const std::string significantly =
        "Radiosity maximum_reuse should be significantly larger than minimum_reuse.";
    // When the two limits are too close, the one the user did not set gives way to keep a factor
    // of two: a maximum of 0.02 lowers the default minimum to 0.01, and a minimum of 0.15 raises
    // the default maximum to 0.3. If both were set, 0.15 and 0.2 bring a warning and stay. Equal
    // limits, or a pretrace end above its start, are errors.
    const struct
    {
        double minimum;
        bool minimumSet;
        double maximum;
        bool maximumSet;
        double pretraceStart;
        double pretraceEnd;
        std::string warning;
        std::string error;
        double minimumAfter;
        double maximumAfter;
    } cases[] = {
        {0.015, false, 0.2, false, 0.08, 0.04, "", "", 0.015, 0.2},
        {0.015, false, 0.02, true, 0.08, 0.04,
         W(significantly + " Decreasing minimum_reuse to 0.010000 instead of the default."), "", 0.01, 0.02},
        {0.15, true, 0.2, false, 0.08, 0.04,
         W(significantly + " Increasing maximum_reuse to 0.300000 instead of the default."), "", 0.15, 0.3},
        {0.15, true, 0.2, true, 0.08, 0.04, W(significantly + " "), "", 0.15, 0.2},
        {0.2, true, 0.2, true, 0.08, 0.04, "",
         "Parse Error: Radiosity maximum_reuse must be larger than minimum_reuse. ", 0.2, 0.2},
        {0.015, false, 0.2, false, 0.04, 0.08, "",
         "Parse Error: Radiosity pretrace end must be smaller than or equal to pretrace start.", 0.015, 0.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.minimum + c.maximum + c.pretraceEnd);
        Open("");
        // A reference is enough for both setup and results, because opening the text below keeps
        // the same scene and the run adjusts these settings in place.
        SceneRadiositySettings& r = scene->radiositySettings;
        r.minimumReuse = c.minimum;
        r.minimumReuseSet = c.minimumSet;
        r.maximumReuse = c.maximum;
        r.maximumReuseSet = c.maximumSet;
        r.pretraceStart = c.pretraceStart;
        r.pretraceEnd = c.pretraceEnd;
        OpenOnScene("#version 3.7;\nbackground { rgb 1 }\n");
        if (c.error.empty())
            parser->Run_Parse(NewStream());
        else
        {
            const Failure f = ParserText::ErrorOf([&] { parser->Run_Parse(NewStream()); });
            EXPECT_EQ(f.text, c.error);
            // The check runs after the scene was read: no position.
            EXPECT_EQ(f.line, -1);
        }
        const auto warnings = Texts(kWarning);
        // The scene has a background but no objects, so that warning is present in every row, and
        // a radiosity warning, if there is one, comes second.
        if (c.warning.empty())
            EXPECT_EQ(warnings.size(), 1u); // "No objects in scene."
        else
        {
            ASSERT_EQ(warnings.size(), 2u);
            EXPECT_EQ(warnings.back(), c.warning);
        }
        EXPECT_DOUBLE_EQ(r.minimumReuse, c.minimumAfter);
        EXPECT_DOUBLE_EQ(r.maximumReuse, c.maximumAfter);
    }
}

TEST_F(FrameTest, DiagnosticsWorkAfterTheTokenizerIsClosed)
{
    At("sphere");
    // With the tokenizer closed there is no current token to take a position from. Messages must
    // still get through: warnings then carry no line, and an error reports line -1.
    parser->Terminate_Tokenizer();
    parser->Warning(0, "late %d", 1);
    parser->PossibleError("later");
    const Failure f = ParserText::ErrorOf([&] { parser->Error("last"); });
    EXPECT_EQ(f.text, "Parse Error: last");
    EXPECT_EQ(f.line, -1);
    const auto warnings = Received(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].GetString(FourCC("ETxt")), "Parse Warning: late 1");
    EXPECT_FALSE(warnings[0].Exist(FourCC("Line")));
    EXPECT_EQ(Texts(kPossible), (std::vector<std::string>{"Possible Parse Error: later"}));
}

// An allocation failure while the scene is read ends the run failed with the
// out-of-memory code, whether or not the report itself can be made; the
// task records the code of the exception that leaves the run (an
// std::bad_alloc also counts as out of memory there).
TEST_F(FrameTest, OutOfMemoryEndsTheRunFailed)
{
    // The loop lengthens S by two characters in each of 200 rounds, which spreads many allocations
    // over the reading of the scene, so a failure late in the count falls inside it.
    const std::string text = "#version 3.7;\n"
                             "#declare S = \"\";\n"
                             "#declare I = 0;\n"
                             "#while (I < 200)\n"
                             "  #declare S = concat(S, \"ab\");\n"
                             "  #declare I = I + 1;\n"
                             "#end\n";
    // A test at run time instead of a preprocessor block keeps the rest of the test compiled in
    // both configurations.
    if (!QEL_FAILING_NEW)
        GTEST_SKIP() << "allocation failures cannot be injected under the address sanitizer";
    // The failure comes when most of the allocations of a whole run are made.
    long total = 0;
    {
        Open("");
        OpenOnScene(text);
        // The stream is made before the guard is armed, here and in the loop below, so that both
        // countdowns cover the same allocations, those made by the run itself.
        qel_base::ITextStream* stream = NewStream();
        // Far more than a run can use up, so this guard counts and never fails. Used relies on
        // that, since it takes the countdown that remains away from the starting value.
        constexpr long kMany = 1L << 40;
        FailNew count(kMany, false);
        parser->Run_Parse(stream);
        total = count.Used(kMany);
    }
    // Guards against a counter that is not connected to the allocations, which would place the
    // failure at the very start of the run.
    ASSERT_GT(total, 1000);
    // With a single failure the report can still be made, so its code, text and position are
    // checked in full. With endless failures even the report may run out of memory, and a plain
    // std::bad_alloc is accepted as well.
    for (const bool forever : {false, true})
    {
        SCOPED_TRACE(forever);
        Open("");
        OpenOnScene(text);
        qel_base::ITextStream* stream = NewStream();
        int code = 0;
        bool outOfMemory = false;
        bool notified = false;
        {
            // If the counting run made 4000 allocations, 3000 succeed here and the next one fails.
            // The inner block ends the guard before the checks below, as those allocate for their
            // own messages.
            FailNew fail(total * 3 / 4, forever);
            try
            {
                parser->Run_Parse(stream);
            }
            catch (const qel_base::Exception& e)
            {
                // The handlers just copy plain values, since in the endless mode any allocation
                // made here would throw again.
                code = e.error_code();
                notified = e.front_end_notified();
            }
            catch (const std::bad_alloc&)
            {
                outOfMemory = true;
            }
        }
        EXPECT_TRUE(code == qel_base::OutOfMemory || outOfMemory) << code;
        if (!forever)
        {
            EXPECT_EQ(code, qel_base::OutOfMemory);
            EXPECT_TRUE(notified);
            const Failure f = FirstError();
            EXPECT_EQ(f.text, "Parse Error: Out of memory.");
            // The position of the token being read when memory ran out.
            EXPECT_GE(f.line, 1);
            // The scene text has seven lines.
            EXPECT_LE(f.line, 7);
        }
        // The run released what it held: a new run works.
        OpenOnScene("#version 3.7;\n");
        // Runs on the same scene with nothing armed, so anything the failed run left in a bad
        // state would show as an error here.
        parser->Run_Parse(NewStream());
        EXPECT_TRUE(Received(kError).empty());
    }
}

} // namespace
