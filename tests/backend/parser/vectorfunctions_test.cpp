/*
 * Parses vector expressions and checks the numbers, messages and reference counts they leave
 * behind, covering the vector built-ins, trace, spline calls and calls of user-defined functions.
 * The fixture opens each text with the same set of identifiers at level 1, and its helpers either
 * return the value of one whole expression or the text of the error it raises. The ball, pigment
 * and spline are created once per test and shared by the texts opened in it, so a change made to
 * one of them lasts until the test ends. Their pointers must be taken out of the symbol entries
 * before the parser is replaced or closed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/math/splines.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/pattern/noise.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::EXPRESS;
using qel::Parser;

// A parser over scene text with identifiers of every kind the vector
// built-ins and calls take. The test owns the values of the kinds the
// symbol tables do not free yet (objects, pigments, functions, splines) and
// takes them out of their entries before the parser goes.
class VectorFunctionsTest : public ::testing::Test
{
protected:
    void SetUp() override { qel::Initialize_Noise(); }

    // The order matters: the entries give up their pointers while the parser still exists, then
    // the parser is closed, and only then are the values freed. The loop drops references that a
    // failed test may have left on the spline, so that the final call releases the last one.
    void TearDown() override
    {
        Disown();
        reader.Close();
        delete object;
        qel::Destroy_Pigment(pigment);
        while (spline != nullptr && spline->ref_count > 1)
            qel::Release_Spline_Reference(spline);
        qel::Destroy_Spline(spline);
    }

    // The entries of the previous parser are cleared first, because opening a new text replaces
    // that parser. V and N are created anew each time and belong to the table, so a value that
    // trace stored in N does not survive into the next text.
    Parser& Open(const std::string& text, int version = 370)
    {
        Disown();
        Parser& p = reader.Open(text, version);
        p.Add_Symbol(1, "V", qel::VECTOR_ID_TOKEN)->Data = new qel::Vector3d(1.0, 2.0, 3.0);
        p.Add_Symbol(1, "N", qel::VECTOR_ID_TOKEN)->Data = new qel::Vector3d(9.0, 9.0, 9.0);
        if (object == nullptr)
        {
            auto* s = new qel::Sphere();
            s->Compute_BBox();
            object = s;
        }
        Own(p.Add_Symbol(1, "Ball", qel::OBJECT_ID_TOKEN), object);
        if (pigment == nullptr)
        {
            pigment = qel::Create_Pigment();
            // A checker pattern is not an image map, which is what the max_extent error case
            // relies on.
            pigment->pattern.type = qel::CheckerPattern;
        }
        Own(p.Add_Symbol(1, "Checks", qel::PIGMENT_ID_TOKEN), pigment);
        if (spline == nullptr)
        {
            spline = qel::Create_Spline(qel::LINEAR_SPLINE);
            // Four rows of five components, inserted at t = 0, 1, 2 and 3. Only x and y ever
            // differ from zero, and the spline calls below return two components.
            const double points[4][5] = {{0, 0, 0, 0, 0}, {2, 4, 0, 0, 0}, {0, 0, 0, 0, 0}, {2, 0, 0, 0, 0}};
            for (int i = 0; i < 4; ++i)
                qel::Insert_Spline_Entry(spline, double(i), points[i]);
        }
        Own(p.Add_Symbol(1, "S", qel::SPLINE_ID_TOKEN), spline);
        // One description is changed and registered three times: f takes 3 arguments, g takes 2
        // and gives 3 results, and h takes 2 and gives 9, more than a vector may have.
        // Registration happens for each opened text, since the functions live in the scene's
        // function machine.
        qel::FunctionCode code;
        code.name = "f";
        code.param_count = 3;
        fn.fn = scene->functionVM->AddFunction(&code);
        Own(p.Add_Symbol(1, "F", qel::FUNCT_ID_TOKEN), &fn);
        code.name = "g";
        code.param_count = 2;
        code.result_count = 3;
        vfn.fn = scene->functionVM->AddFunction(&code);
        Own(p.Add_Symbol(1, "G", qel::VECTFUNCT_ID_TOKEN), &vfn);
        code.name = "h";
        code.param_count = 2;
        code.result_count = 9;
        wide.fn = scene->functionVM->AddFunction(&code);
        Own(p.Add_Symbol(1, "H", qel::VECTFUNCT_ID_TOKEN), &wide);
        // An identifier without a value stands for a function whose declaration is still in
        // progress.
        Own(p.Add_Symbol(1, "Declaring", qel::FUNCT_ID_TOKEN), nullptr);
        return p;
    }

    // Must run while the entries are alive, as it writes to them. Clearing the list afterwards
    // keeps a second call from touching entries of a parser that is gone.
    void Disown()
    {
        for (qel::Sym_Table_Entry* e : owned)
            e->Data = nullptr;
        owned.clear();
    }

    void Own(qel::Sym_Table_Entry* e, void* data)
    {
        e->Data = data;
        owned.push_back(e);
    }

    // Parses one expression and requires the end of the file after it, so an expression that stops
    // too early is noticed. The result has as many components as the parser reported: three for a
    // vector, one for a member such as .z.
    std::vector<double> Value(const std::string& text, int* count = nullptr)
    {
        Open(text);
        EXPRESS e = {0, 0, 0, 0, 0};
        int terms = 1;
        parser->Parse_Express(e, &terms);
        parser->Get_Token();
        EXPECT_TRUE(parser->CurrentToken().End_Of_File) << text;
        if (count != nullptr)
            *count = terms;
        return std::vector<double>(e, e + terms);
    }

    qel::Vector3d VectorValue(const char* name)
    {
        qel::Sym_Table_Entry* e = parser->Find_Symbol(1, name);
        return *static_cast<qel::Vector3d*>(e->Data);
    }

    // The text is opened outside the callback, so only errors from parsing the expression are
    // caught there.
    std::string ErrorText(const std::string& text)
    {
        Open(text);
        return reader
            .ErrorOf(
                [&]
                {
                    EXPRESS e = {0, 0, 0, 0, 0};
                    int terms = 1;
                    parser->Parse_Express(e, &terms);
                })
            .text;
    }

    std::vector<std::string> PossibleErrors() { return reader.Texts(qel_test::parser_messages::kPossible); }

    // Has to stay ahead of scene and parser, which are references to its members. Being
    // references, they follow the reader when it opens another text.
    qel_test::ParserText reader{u"test.qel"};
    std::shared_ptr<qel::SceneData>& scene = reader.scene;
    std::unique_ptr<Parser>& parser = reader.parser;
    std::vector<qel::Sym_Table_Entry*> owned;
    qel::ObjectBase* object = nullptr;
    qel::Pigment_Struct* pigment = nullptr;
    qel::SPLINE* spline = nullptr;
    qel::FunctionID fn;
    qel::FunctionID vfn;
    qel::FunctionID wide;
};

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, const std::string& text)
{
    // A wrong size ends only this helper, not the calling test, and keeps the loop from reading
    // past the end of the shorter vector.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12) << text << " component " << i;
}

TEST_F(VectorFunctionsTest, BuiltInsComputeTheirVectors)
{
    // Angles are in degrees, commas between arguments may be left out, and the axis of
    // vaxis_rotate need not have unit length, as <0,5,0> shows. A zero vector normalizes to
    // itself, and an extent call without an argument gives zero.
    const struct
    {
        const char* text;
        std::vector<double> value;
    } cases[] = {
        {"vcross(x, y)", {0, 0, 1}},
        {"vcross(y x)", {0, 0, -1}},
        {"vcross(<1,2,3>, <4,5,6>)", {-3, 6, -3}},
        {"vnormalize(<3,0,4>)", {0.6, 0, 0.8}},
        {"vnormalize(<0,0,0>)", {0, 0, 0}},
        {"vrotate(<1,0,0>, <0,0,90>)", {0, 1, 0}},
        {"vrotate(x, 90*y)", {0, 0, -1}},
        {"vaxis_rotate(<1,0,0>, z, 90)", {0, 1, 0}},
        {"vaxis_rotate(x, <0,5,0>, 90)", {0, 0, -1}},
        {"V", {1, 2, 3}},
        {"x + 2*y - z", {1, 2, -1}},
        {"vcross(V, V).z", {0}},
        {"min_extent(Ball)", {-1, -1, -1}},
        {"max_extent(Ball)", {1, 1, 1}},
        {"min_extent()", {0, 0, 0}},
        {"max_extent()", {0, 0, 0}},
    };
    for (const auto& c : cases)
        ExpectNear(Value(c.text), c.value, c.text);
}

TEST_F(VectorFunctionsTest, NormalizingZeroIsAPossibleErrorFromVersion350)
{
    Value("vnormalize(<0,0,0>)");
    EXPECT_EQ(PossibleErrors(),
              std::vector<std::string>{"Possible Parse Error: Normalizing zero-length vector."});

    // The same text under version 310 gives the same zero vector but no message. The array starts
    // with ones, so the zero proves that a result was written.
    Open("vnormalize(<0,0,0>)", 310);
    double v[3] = {1, 1, 1};
    parser->Parse_Vector(v);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_TRUE(PossibleErrors().empty());
}

TEST_F(VectorFunctionsTest, TurbulenceClampsItsOctaves)
{
    // One octave is the lower limit and ten the upper, so 0 equals 1 and 25 equals 10. The values
    // of 1e300 in either direction lie far outside the integer range and must be limited all the
    // same. The result for 2.9 must differ from that for 1, or the argument would have no effect.
    const std::vector<double> one = Value("vturbulence(2, 0.5, 1, <0.3, 0.7, 1.1>)");
    ExpectNear(Value("vturbulence(2, 0.5, 0, <0.3, 0.7, 1.1>)"), one, "0 octaves");
    ExpectNear(Value("vturbulence(2, 0.5, -1e300, <0.3, 0.7, 1.1>)"), one, "huge negative octaves");
    const std::vector<double> ten = Value("vturbulence(2 0.5 10 <0.3, 0.7, 1.1>,)");
    ExpectNear(Value("vturbulence(2, 0.5, 25, <0.3, 0.7, 1.1>)"), ten, "25 octaves");
    ExpectNear(Value("vturbulence(2, 0.5, 1e300, <0.3, 0.7, 1.1>)"), ten, "huge octaves");
    EXPECT_NE(Value("vturbulence(2, 0.5, 2.9, <0.3, 0.7, 1.1>)"), one);
}

TEST_F(VectorFunctionsTest, TraceFindsTheHitAndItsNormal)
{
    // The ray starts at z = -5 and meets the unit ball at z = -1, where the outward normal is also
    // (0, 0, -1). N starts as (9, 9, 9), so a call that failed to store the normal would show.
    ExpectNear(Value("trace(Ball, <0,0,-5>, z, N)"), {0, 0, -1}, "hit");
    EXPECT_EQ(VectorValue("N"), qel::Vector3d(0, 0, -1));

    // The direction need not be of unit length.
    ExpectNear(Value("trace(Ball <0,0,-5> <0,0,3>)"), {0, 0, -1}, "long direction");

    // A miss is not an error: both the result and the normal become zero vectors.
    ExpectNear(Value("trace(Ball, <0,0,-5>, -z, N)"), {0, 0, 0}, "miss");
    EXPECT_EQ(VectorValue("N"), qel::Vector3d(0, 0, 0));

    // An inverted object's normal points inwards.
    qel::Invert_Object(object);
    ExpectNear(Value("trace(Ball, <0,0,-5>, z, N)"), {0, 0, -1}, "inverted");
    EXPECT_EQ(VectorValue("N"), qel::Vector3d(0, 0, 1));
}

// A sphere that tells when it is destroyed.
class WatchedSphere : public qel::Sphere
{
public:
    // The flag belongs to the caller and must outlive the sphere, since the destructor writes to
    // it.
    explicit WatchedSphere(bool* gone) : gone(gone) {}
    ~WatchedSphere() override { *gone = true; }

private:
    bool* gone;
};

TEST_F(VectorFunctionsTest, TraceKeepsItsObjectWhileTheRayIsRead)
{
    // The origin's expression runs a macro that removes the identifier.
    Open("#macro Away() #undef Gone <0,0,-5> #end\n"
         "trace(Gone, Away(), z, N)");
    bool gone = false;
    // Added without Own(), so the entry really holds the sphere when the macro removes it, and
    // trace has to go on working with the object after its identifier is gone.
    auto* sphere = new WatchedSphere(&gone);
    sphere->Compute_BBox();
    parser->Add_Symbol(1, "Gone", qel::OBJECT_ID_TOKEN)->Data = sphere;
    double v[3];
    parser->Parse_Vector(v);
    EXPECT_EQ(qel::Vector3d(v[0], v[1], v[2]), qel::Vector3d(0, 0, -1));
    EXPECT_EQ(VectorValue("N"), qel::Vector3d(0, 0, -1));
    EXPECT_EQ(parser->Find_Symbol(1, "Gone"), nullptr);
    // The flag tells whether the sphere was already destroyed along the way. Only if it was not
    // does the test delete it, so it is freed once in either case.
    if (!gone)
        delete sphere;
}

TEST_F(VectorFunctionsTest, MalformedBuiltInsAreErrors)
{
    // A zero direction and one with an infinite component are refused alike. Only max_extent
    // considers a pigment at all, and it then asks for an image map; min_extent stops at the
    // pigment's name as if the bracket should have closed.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"trace(Ball, <0,0,-5>, <0,0,0>)",
         "Parse Error: The direction of trace must be a vector of non-zero, finite length."},
        {"trace(Ball, <0,0,-5>, <0,0,1/0>)",
         "Parse Error: The direction of trace must be a vector of non-zero, finite length."},
        {"trace(V, <0,0,-5>, z)", "Parse Error: Object identifier expected."},
        {"trace Ball", "Parse Error: Expected '(', object identifier found instead"},
        {"trace(Ball, <0,0,-5>, z, N", "Parse Error: Expected ')', End of File found instead"},
        {"vcross(x)", "Parse Error: Expected 'numeric expression', ) found instead"},
        {"vnormalize(x, y)", "Parse Error: Expected ')', ,  found instead"},
        {"min_extent(V)", "Parse Error: Expected ')', vector function 'vector identifier' found instead"},
        {"max_extent(Checks)",
         "Parse Error: The parameter to max_extent must be an image map pigment identifier"},
        {"min_extent(Checks)", "Parse Error: Expected ')', pigment identifier found instead"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorText(c.text), c.error) << c.text;
}

TEST_F(VectorFunctionsTest, SplineCallsEvaluateTheSplineOrACopyOfAnotherKind)
{
    int count = 0;
    // Halfway between (0,0) and (2,4) the linear spline gives (1, 2); at 1.5 it is halfway back
    // from (2,4) to (0,0), so x is 1 again.
    ExpectNear(Value("S(0.5)", &count), {1, 2}, "linear");
    EXPECT_EQ(count, 2);
    ExpectNear(Value("S(1.5).x"), {1}, "member");

    // Another kind evaluates a copy: the declared spline keeps its kind and
    // its references.
    const std::vector<double> natural = Value("S(0.5, natural_spline)");
    // The size is asserted before the first component is read.
    ASSERT_EQ(natural.size(), 2u);
    EXPECT_GT(natural[0], 1.0);
    EXPECT_EQ(spline->Type, qel::LINEAR_SPLINE);
    EXPECT_EQ(spline->ref_count, 1);
    ExpectNear(Value("S(0.5, linear_spline)"), {1, 2}, "linear copy");
    EXPECT_EQ(Value("S(0.5, cubic_spline)").size(), 2u);
    EXPECT_EQ(Value("S(0.5, quadratic_spline)").size(), 2u);
    // Each kind word gives its own curve through (0,0) (2,4) (0,0) (2,0) at
    // t = 0 ... 3: the parabola through the first three points; the
    // cubic's second point on its first segment; the natural cubic with the
    // second derivatives -8, 8 (x) and -14.4, 9.6 (y) at t = 1, 2.
    ExpectNear(Value("S(0.5, quadratic_spline)"), {1.5, 3}, "quadratic copy");
    ExpectNear(Value("S(0.5, cubic_spline)"), {2, 4}, "cubic copy");
    // On the first segment the second derivative runs from 0 to -8 in x, so x = -8/6 * 0.125 + (2
    // + 8/6) * 0.5 = 1.5; with -14.4 in y the same formula gives -0.3 + 3.2 = 2.9.
    ExpectNear(Value("S(0.5, natural_spline)"), {1.5, 2.9}, "natural copy");
    EXPECT_EQ(spline->ref_count, 1);

    EXPECT_EQ(ErrorText("S(0.5, sphere)"),
              "Parse Error: linear_spline, quadratic_spline, natural_spline, or cubic_spline expected.");
    EXPECT_EQ(ErrorText("S(0.5, linear_spline"), "Parse Error: Expected ')', End of File found instead");
    EXPECT_EQ(ErrorText("S 0.5"), "Parse Error: Expected '(', float function 'float constant' found instead");
    // The failed calls above must also have given back what they held on the spline.
    EXPECT_EQ(spline->ref_count, 1);

    // Where the declaration parser allows it the identifier stands alone.
    Open("S ;");
    // Left without values on purpose: when the identifier stands alone, only the flag is read.
    EXPRESS e;
    bool bare = false;
    parser->Parse_Unknown_Vector(e, true, &bare);
    EXPECT_TRUE(bare);
    EXPECT_EQ(spline->ref_count, 1);
}

TEST_F(VectorFunctionsTest, FunctionCallsReadExactlyTheirArguments)
{
    // The declared parameter count decides where reading stops: F needs three, so two fail at the
    // closing bracket and four at the third comma. Commas may be missing, as in F(1, 2 3), which
    // gets past its arguments and fails only when the call is to be run.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"F(1, 2)", "Parse Error: Expected 'numeric expression', ) found instead"},
        {"F(1, 2, 3, 4)", "Parse Error: Expected ')', ,  found instead"},
        {"F 1", "Parse Error: Expected '(', float function 'float constant' found instead"},
        // Functions cannot run yet: the failure is a parse error at the call.
        {"F(1, 2 3)", "Parse Error: User-defined function 'f' has not been compiled."},
        {"G(1)", "Parse Error: Expected 'numeric expression', ) found instead"},
        {"G(1, 2)", "Parse Error: User-defined function 'g' has not been compiled."},
        {"H(1, 2)", "Parse Error: A vector function must have 1 to 5 results, not 9."},
        {"Declaring(1)", "Parse Error: Illegal attempt to evaluate a function being currently declared; did "
                         "you miss a closing "
                         "brace?"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ErrorText(c.text), c.error) << c.text;
        // A call that ends in an error must return its reference, leaving just the one from
        // registration. All three functions are checked, so a count changed on the wrong function
        // shows as well.
        for (const qel::FunctionID* f : {&fn, &vfn, &wide})
            EXPECT_EQ(scene->functionVM->ReferenceCount(f->fn), 1) << c.text;
    }

    // Without a bracket the name is normally an error, as F 1 shows; here the second argument
    // permits it, and the function is neither called nor left with an extra reference.
    Open("F ;");
    EXPRESS e;
    bool bare = false;
    parser->Parse_Unknown_Vector(e, true, &bare);
    EXPECT_TRUE(bare);
    EXPECT_EQ(scene->functionVM->ReferenceCount(fn.fn), 1);
}

} // namespace
