/*
 * Checks how the parser turns expression text into numbers, component counts, warnings and
 * positioned errors. A test opens a text, adds global identifiers where the text needs them, and
 * calls a parse entry point. It then compares the values written with those expected and, in many
 * tests, asks for the next token to see where reading stopped. The fixture's reader owns the
 * scene, the parser and the collected messages, which the helpers reach through references.
 * Identifiers are declared after the text is opened, and again for each new text; the language
 * version is set on the scene beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::EXPRESS;
using qel::Parser;
using qel_base::FourCC;

constexpr double kInf = std::numeric_limits<double>::infinity();

// What the front end received for one message.
struct Received
{
    std::string text;
    long long line = -1;
    long long column = -1;
    bool isWarning = false;
};

// A parser whose tokenizer reads a given scene text; its messages go to a
// collector on the test thread.
class ExpressTest : public ::testing::Test
{
protected:
    // Each text is read for the one scene of the test, whose language
    // version a test may change.
    Parser& Open(const std::string& text) { return reader.OpenOnScene(text); }

    // Identifiers of the global level, with values as the tokenizer hands
    // them to the evaluator.
    void DeclareFloat(const char* name, double v)
    {
        // The fixture keeps no pointer of its own to the new value, so the symbol's Data is the
        // way to reach it afterwards. The pointed-to type has to match the token type given to
        // Add_Symbol; the other helpers follow the same pairing.
        parser->Add_Symbol(1, name, qel::FLOAT_ID_TOKEN)->Data = new double(v);
    }
    void DeclareVector(const char* name, double x, double y, double z)
    {
        parser->Add_Symbol(1, name, qel::VECTOR_ID_TOKEN)->Data = new qel::Vector3d(x, y, z);
    }
    // The last two components are filter and transmit, in that order: with C declared as 1 to 5,
    // "C.transmit" reads 5.
    void DeclareColour(const char* name, float r, float g, float b, float f, float t)
    {
        parser->Add_Symbol(1, name, qel::COLOUR_ID_TOKEN)->Data = new qel::RGBFTColour(r, g, b, f, t);
    }
    void DeclareUV(const char* name, double u, double v)
    {
        parser->Add_Symbol(1, name, qel::UV_ID_TOKEN)->Data = new qel::Vector2d(u, v);
    }
    void Declare4D(const char* name, double a, double b, double c, double d)
    {
        // A plain array of four doubles rather than a vector object. It comes from new[], so it
        // has to be released with delete[], unlike the single objects made by the other helpers.
        double* v = new double[4]{a, b, c, d};
        parser->Add_Symbol(1, name, qel::VECTOR_4D_ID_TOKEN)->Data = v;
    }
    // Call this after Open, as the tests do for each text that names one of these identifiers. The
    // components within V, C, UV and Q differ from one another, so a mixed-up component changes a
    // result. White has its three colour parts at 1, which makes its grey value the plain sum of
    // the weights.
    void DeclareAll()
    {
        DeclareFloat("F", 3.0);
        DeclareVector("V", 1.0, 2.0, 3.0);
        DeclareColour("C", 1.0f, 2.0f, 3.0f, 4.0f, 5.0f);
        DeclareColour("White", 1.0f, 1.0f, 1.0f, 0.0f, 0.0f);
        DeclareUV("UV", 7.0, 8.0);
        Declare4D("Q", 1.0, 2.0, 3.0, 4.0);
    }

    // The token after the parsed text.
    int NextToken()
    {
        // This consumes a token, so a test calls it once, after the values have been checked. It
        // shows what the parse method left behind: after Parse_Float on "1 < 2" it yields the left
        // angle.
        parser->Get_Token();
        return parser->CurrentToken().Token_Id;
    }

    // Converts the reader's messages to plain structs, warnings and others alike, in the order
    // received. Tests rely on counts not adding up over successive texts: the scale test reads two
    // warnings, then three, then none.
    std::vector<Received> Messages()
    {
        std::vector<Received> out;
        for (auto& m : reader.Messages())
        {
            Received r;
            r.text = m.GetString(FourCC("ETxt"));
            // Position fields are optional in a message, so each is looked up before it is read;
            // an absent one leaves the -1 default in place.
            if (m.Exist(FourCC("Line")))
                r.line = m.GetLong(FourCC("Line"));
            if (m.Exist(FourCC("Colu")))
                r.column = m.GetLong(FourCC("Colu"));
            r.isWarning = m.GetIdentifier() == FourCC("Warn");
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> Warnings()
    {
        std::vector<std::string> out;
        for (auto& r : Messages())
            if (r.isWarning)
                out.push_back(r.text);
        return out;
    }

    // Runs the parse step and returns the error the front end received.
    Received ErrorOf(const std::function<void()>& step)
    {
        // The step runs inside the reader's ErrorOf, which hands back the failure's text and
        // position. isWarning keeps its false default here, as the failure is an error.
        const qel_test::ParserText::Failure f = reader.ErrorOf(step);
        Received r;
        r.text = f.text;
        r.line = f.line;
        r.column = f.column;
        return r;
    }

    // Must stay declared before the two references below, since members are initialised in
    // declaration order and both bind to parts of the reader. The parser reference names the
    // unique_ptr, not the object it holds, so it still leads to the current parser if the pointer
    // is given a new one.
    qel_test::ParserText reader{u"test.qel"};
    std::shared_ptr<qel::SceneData>& scene = reader.scene;
    std::unique_ptr<Parser>& parser = reader.parser;
};

struct ValueCase
{
    const char* text;
    int expected; // count the caller expects
    // Its length is also the component count the parser must report, so a row such as {"(1)", 3,
    // {1, 1, 1}} checks both the spreading and the count.
    std::vector<double> values;
};

// Every case is read by Parse_Express and must use up the whole text.
TEST_F(ExpressTest, ValuesAndCountsOfExpressions)
{
    // Many rows are chosen so that another grouping would give a different number. "2*3/4*5" is
    // ((2*3)/4)*5 = 7.5, and "1 | 0 & 0" is (1 | 0) & 0 = 0, where a tighter & would give 1.
    // "-<1,2,3>.z" takes the member first and negates it to -3. In the tolerance rows, 1e-11
    // counts as zero or as equal, while a difference of 1e-9 does not.
    const ValueCase cases[] = {
        // Precedence and associativity.
        {"1+2*3", 1, {7}},
        {"(1+2)*3", 1, {9}},
        {"2-3-4", 1, {-5}},
        {"8/4/2", 1, {1}},
        {"2*3/4*5", 1, {7.5}},
        {"1=1 | 0", 1, {1}},
        {"1 | 0 & 0", 1, {0}}, // same precedence, left to right
        {"1+1 = 2", 1, {1}},
        {"1 < 2 = 1", 1, {1}}, // (1 < 2) = 1
        {"0 ? 1 : 0 ? 2 : 3", 1, {3}},
        {"1 ? 2 : 0 ? 3 : 4", 1, {2}},
        {"0 ? 1 : 1 ? 2 : 3", 1, {2}},
        // Unary operators bind to one factor.
        {"-2*3", 1, {-6}},
        {"-2-3", 1, {-5}},
        {"- -5", 1, {5}},
        {"+5", 1, {5}},
        {"2*+3", 1, {6}},
        {"!0", 1, {1}},
        {"!2", 1, {0}},
        {"!1e-11", 1, {1}},
        {"!0=1", 1, {1}}, // (!0)=1
        {"!<0,2,0>", 1, {1, 0, 1}},
        {"-<1,2,3>", 1, {-1, -2, -3}},
        // Logic is componentwise with the tolerance.
        {"0 & 1", 1, {0}},
        {"2 & 3", 1, {1}},
        {"1e-11 | 0", 1, {0}},
        {"<1,0,1> & <1,1,0>", 1, {1, 0, 0}},
        // Comparisons: = and != and the non-strict ones have the tolerance,
        // < and > have none.
        {"1 < 1 + 1e-12", 1, {1}},
        {"1 + 1e-12 <= 1", 1, {1}},
        {"1 + 1e-12 > 1", 1, {1}},
        {"1 >= 1 + 1e-11", 1, {1}},
        {"1 = 1 + 1e-11", 1, {1}},
        {"1 = 1 + 1e-9", 1, {0}},
        {"1 != 1 + 1e-11", 1, {0}},
        {"1 != 1.5", 1, {1}},
        {"2 < 1", 1, {0}},
        {"2 > 1", 1, {1}},
        {"1 <= 0.5", 1, {0}},
        {"<1,2,3> = <1,2,3>", 1, {1, 1, 1}},
        {"<1,2,3> < <2,2,2>", 1, {1, 0, 0}},
        // Promotion: floats spread, shorter vectors gain zeros.
        {"2*<1,2,3>", 1, {2, 4, 6}},
        {"<1,2,3>*2", 1, {2, 4, 6}},
        {"<1,2,3>+1", 1, {2, 3, 4}},
        {"<1,2>+<1,2,3>", 1, {2, 4, 3}},
        {"<1,2,3,4,5>*<1,1,1>", 1, {1, 2, 3, 0, 0}},
        {"(1)", 3, {1, 1, 1}},
        {"4", 2, {4, 4}},
        {"<1,2>", 3, {1, 2, 0}},
        // Literals of two to five components, commas optional.
        {"<1 2 3>", 1, {1, 2, 3}},
        {"<1,2,3,4>", 1, {1, 2, 3, 4}},
        {"<1,2,3,4,5,>", 1, {1, 2, 3, 4, 5}},
        {"<-1, 2*3, (4)>", 1, {-1, 6, 4}},
        {"<1,<2,3>.y,4>", 1, {1, 3, 4}},
        // u, v and t.
        {"u", 1, {1, 0}},
        {"v", 1, {0, 1}},
        {"u+v", 1, {1, 1}},
        {"3*v", 1, {0, 3}},
        {"t", 1, {0, 0, 0, 1}},
        // The member operator, one per factor.
        {"<1,2,3>.y", 1, {2}},
        {"<1,2,3>.x+<4,5,6>.z", 1, {7}},
        {"<1,2,3,4,5>.transmit", 1, {5}},
        {"<1,2,3,4,5>.filter", 1, {4}},
        {"<1,2,3,4,5>.red", 1, {1}},
        {"<1,2,3,4,5>.green", 1, {2}},
        {"<1,2,3,4,5>.blue", 1, {3}},
        {"<1,2,3,4>.t", 1, {4}},
        {"<7,8>.u", 1, {7}},
        {"<7,8>.v", 1, {8}},
        {"5 .red", 1, {5}},
        {"-<1,2,3>.z", 1, {-3}},
        {"(<1,2,3>*2).z", 1, {6}},
        // The chosen branch gives value and count.
        {"1 ? <1,2,3> : 0", 1, {1, 2, 3}},
        {"0 ? <1,2,3> : 4", 1, {4}},
        {"0 ? 1 : 4", 3, {4, 4, 4}},
        {"0 ? 1 : <4,5>", 3, {4, 5, 0}},
        // Division by zero is +infinity.
        {"1/0", 1, {kInf}},
        {"-1/0", 1, {kInf}},
        {"<1,2,3>/<1,0,1>", 1, {1, kInf, 3}},
        {"<1,2,3>/0", 1, {kInf, kInf, kInf}},
    };
    for (const ValueCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        // The nines make a component the parser failed to write show up as 9 instead of passing
        // for a correct 0 or 1.
        EXPRESS e = {9, 9, 9, 9, 9};
        // Goes in as the count the caller wants and comes back as the count found. With 3 going
        // in, "4" in a conditional's chosen branch spreads to 4, 4, 4, while "<1,2>" is filled up
        // to 1, 2, 0. With 1 going in, "<1,2,3>" raises it to 3.
        int terms = c.expected;
        parser->Parse_Express(e, &terms);
        const int wantTerms = std::max(int(c.values.size()), 1);
        EXPECT_EQ(terms, wantTerms);
        // The bound of 5 keeps the index inside e, which has five components, even if a row were
        // given more values than that.
        for (int i = 0; i < wantTerms && i < 5; ++i)
            EXPECT_DOUBLE_EQ(e[i], c.values[std::size_t(i)]) << "component " << i;
        EXPECT_EQ(NextToken(), qel::END_OF_FILE_TOKEN);
    }
}

TEST_F(ExpressTest, IdentifiersGiveTheirValues)
{
    struct Case
    {
        const char* text;
        int expected;
        std::vector<double> values;
    };
    // Mixed lengths are widened with zeros before the operator is applied. V becomes 1, 2, 3, 0, 0
    // next to C, so "V+C" keeps C's filter and transmit as 0+4 and 0+5, while "C*V" turns them to
    // 0.
    const Case cases[] = {
        {"F", 1, {3}},
        {"F", 3, {3, 3, 3}},
        {"F*F+1", 1, {10}},
        {"V", 1, {1, 2, 3}},
        {"V.y", 1, {2}},
        {"V*2", 1, {2, 4, 6}},
        {"C", 1, {1, 2, 3, 4, 5}},
        {"C.transmit", 1, {5}},
        {"C*V", 1, {1, 4, 9, 0, 0}}, // filter and transmit times 0
        {"V+C", 1, {2, 4, 6, 4, 5}},
        {"UV", 1, {7, 8}},
        {"UV.v", 1, {8}},
        {"Q", 1, {1, 2, 3, 4}},
        {"Q.t", 1, {4}},
        {"-V", 1, {-1, -2, -3}},
        {"<F, F+1, 2*F>", 1, {3, 4, 6}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        DeclareAll();
        EXPRESS e = {0, 0, 0, 0, 0};
        int terms = c.expected;
        parser->Parse_Express(e, &terms);
        // An assertion that stops the test, because the loop below runs up to terms and indexes
        // the expected values with it; a count that is too high would read past their end.
        ASSERT_EQ(terms, int(c.values.size()));
        for (int i = 0; i < terms; ++i)
            EXPECT_DOUBLE_EQ(e[i], c.values[std::size_t(i)]) << "component " << i;
        EXPECT_EQ(NextToken(), qel::END_OF_FILE_TOKEN);
    }

    // Grey weights its colour's red, green and blue.
    Open("White.gray");
    DeclareAll();
    EXPECT_DOUBLE_EQ(parser->Parse_Float(), 0.297 + 0.589 + 0.114);
    Open("C.gray");
    DeclareAll();
    // Unequal parts show which weight goes with which component: 0.297 + 1.178 + 0.342 = 1.817.
    // White alone would give 1 even with the weights swapped.
    EXPECT_DOUBLE_EQ(parser->Parse_Float(), 0.297 * 1 + 0.589 * 2 + 0.114 * 3);

    // A float identifier where a vector is expected spreads.
    Open("F");
    DeclareAll();
    double v[3] = {0, 0, 0};
    parser->Parse_Vector(v);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{3, 3, 3}));
}

TEST_F(ExpressTest, EveryDivisionByZeroWarnsOnce)
{
    struct Case
    {
        const char* text;
        std::size_t warnings;
    };
    // A warning belongs to a division operator, not to a component: "<1,2,3>/0" divides three
    // components by zero and still warns once. "1/0/0" groups as (1/0)/0, which is two divisions
    // by zero and so two warnings.
    const Case cases[] = {
        {"1/0", 1},
        {"<1,2,3>/<1,0,1>", 1},
        {"<1,2,3>/0", 1},
        {"1/0 + 2/0", 2},
        {"1/0/0", 2},
        {"4/2", 0},
        // Both branches of a conditional are evaluated.
        {"1 ? 2 : 1/0", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        EXPRESS e = {0, 0, 0, 0, 0};
        int terms = 1;
        parser->Parse_Express(e, &terms);
        const auto w = Warnings();
        ASSERT_EQ(w.size(), c.warnings);
        for (const auto& text : w)
            EXPECT_EQ(text, "Parse Warning: Divide by zero.");
    }

    // The warning carries the position of the divisor's successor token.
    Open("2 /\n 0 ;");
    EXPECT_EQ(parser->Parse_Float(), kInf);
    const auto m = Messages();
    // Stops the test if the count is wrong, since the next check reads the first element.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].line, 2);
}

TEST_F(ExpressTest, VectorEntryPointsFillFromZeros)
{
    // Starts at 9 so that the 0 expected in the third place proves the parser wrote it. The array
    // is not reset before the next text, where 2, 2, 2 must replace the 1, 2, 0 left here.
    double v3[3] = {9, 9, 9};
    Open("<1,2>");
    parser->Parse_Vector(v3);
    EXPECT_EQ(std::vector<double>(v3, v3 + 3), (std::vector<double>{1, 2, 0}));

    Open("2");
    parser->Parse_Vector(v3);
    EXPECT_EQ(std::vector<double>(v3, v3 + 3), (std::vector<double>{2, 2, 2}));

    double v4[4] = {9, 9, 9, 9};
    Open("<1,2,3>");
    parser->Parse_Vector4D(v4);
    EXPECT_EQ(std::vector<double>(v4, v4 + 4), (std::vector<double>{1, 2, 3, 0}));
    Open("5");
    parser->Parse_Vector4D(v4);
    EXPECT_EQ(std::vector<double>(v4, v4 + 4), (std::vector<double>{5, 5, 5, 5}));

    double uv[2] = {9, 9};
    Open("<3,4>");
    parser->Parse_UV_Vect(uv);
    EXPECT_EQ(std::vector<double>(uv, uv + 2), (std::vector<double>{3, 4}));
    // u stands for the pair 1, 0, so doubling it gives 2, 0.
    Open("u*2");
    parser->Parse_UV_Vect(uv);
    EXPECT_EQ(std::vector<double>(uv, uv + 2), (std::vector<double>{2, 0}));

    double a = 0, b = 0;
    Open("(1, 2+3)");
    parser->Parse_Float_Param2(&a, &b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(NextToken(), qel::END_OF_FILE_TOKEN);

    double p[3], q[3];
    // No comma stands between the two vectors; the pair is read all the same, just as commas are
    // optional inside a vector literal.
    Open("(<1,2,3> <4,5,6>)");
    parser->Parse_Vector_Param2(p, q);
    EXPECT_EQ(std::vector<double>(p, p + 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::vector<double>(q, q + 3), (std::vector<double>{4, 5, 6}));

    // Comparisons and the conditional need parentheses or the full form.
    Open("(1 < 2 ? 10 : 20)");
    EXPECT_EQ(parser->Parse_Float_Param(), 10);
    Open("1 < 2");
    // A bare comparison is not taken up by this entry point: it returns the 1 and leaves the '<'
    // for the caller. The parenthesised text above is read in full, so 1 < 2 picks the 10.
    EXPECT_EQ(parser->Parse_Float(), 1);
    EXPECT_EQ(NextToken(), qel::LEFT_ANGLE_TOKEN);

    EXPRESS e = {9, 9, 9, 9, 9};
    Open("<1,2,3,4>");
    EXPECT_EQ(parser->Parse_Unknown_Vector(e), 4);
    // The return value is the component count of the literal, 4, and the fifth place changes from
    // 9 to 0, so the unused tail is cleared as well.
    EXPECT_EQ(std::vector<double>(e, e + 5), (std::vector<double>{1, 2, 3, 4, 0}));
    Open("7");
    EXPECT_EQ(parser->Parse_Unknown_Vector(e), 1);
    EXPECT_EQ(e[0], 7);
    Open("C");
    DeclareAll();
    // Set to true first, so that the false expected below shows the call wrote to it.
    bool bare = true;
    EXPECT_EQ(parser->Parse_Unknown_Vector(e, true, &bare), 5);
    EXPECT_FALSE(bare);
    EXPECT_FALSE(parser->Allow_Identifier_In_Call);
}

TEST_F(ExpressTest, ScaleVectorReplacesZeroComponents)
{
    double v[3];
    Open("<0,2,0>");
    parser->Parse_Scale_Vector(v);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 1}));
    // Each zero component is reported by its own warning, in X to Z order, and becomes 1; the 2 in
    // the middle is left alone and causes no message.
    EXPECT_EQ(Warnings(),
              (std::vector<std::string>{"Parse Warning: Illegal Value: Scale X by 0.0. Changed to 1.0.",
                                        "Parse Warning: Illegal Value: Scale Z by 0.0. Changed to 1.0."}));

    // A single float spreads to three components before the zero check, so this one 0 gives three
    // warnings and the vector 1, 1, 1.
    Open("0");
    parser->Parse_Scale_Vector(v);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(Warnings().size(), 3u);

    Open("<2,3,4>");
    parser->Parse_Scale_Vector(v);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{2, 3, 4}));
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ExpressTest, AllowFloatAndAllowVectorLeaveOtherTokens)
{
    struct Case
    {
        const char* text;
        double value;
        int next; // token left for the caller
    };
    // A value of 5 is the default passed to Allow_Float: it comes back when the next token does
    // not start an expression, and that token is still there for the caller. "u.u" does start one,
    // and gives the first component of 1, 0, which is 1.
    const Case cases[] = {
        {")", 5, qel::RIGHT_PAREN_TOKEN},     {"t", 5, qel::T_TOKEN}, // t does not start an expression
        {"}", 5, qel::RIGHT_CURLY_TOKEN},     {"", 5, qel::END_OF_FILE_TOKEN},
        {"2*3 }", 6, qel::RIGHT_CURLY_TOKEN}, {"-1", -1, qel::END_OF_FILE_TOKEN},
        {"(4)", 4, qel::END_OF_FILE_TOKEN},   {"F", 3, qel::END_OF_FILE_TOKEN},
        {"u.u", 1, qel::END_OF_FILE_TOKEN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        DeclareAll();
        EXPECT_EQ(parser->Allow_Float(5), c.value);
        EXPECT_EQ(NextToken(), c.next);
    }

    double v[3] = {9, 8, 7};
    Open(") ");
    // The return value tells whether a vector was read. On 0 the caller's array keeps its
    // contents, so a default can be placed there before the call.
    EXPECT_EQ(parser->Allow_Vector(v), 0);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{9, 8, 7}));
    EXPECT_EQ(NextToken(), qel::RIGHT_PAREN_TOKEN);
    Open("<1,2,3> }");
    EXPECT_EQ(parser->Allow_Vector(v), 1);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(NextToken(), qel::RIGHT_CURLY_TOKEN);

    // A word that starts an expression but is not a float is still an error.
    Open("<1,2,3>");
    EXPECT_EQ(ErrorOf([&] { parser->Allow_Float(5); }).text,
              "Parse Error: Float expected but vector or color expression found.");
}

TEST_F(ExpressTest, SignedFloatReadsOneLiteral)
{
    struct Case
    {
        const char* text;
        double value;
    };
    // Plus signs may repeat and one minus may follow them. A second minus is refused, as the "- -
    // 5" row of the error table shows.
    const Case cases[] = {{"5", 5}, {"+ + 5", 5}, {"-5", -5}, {"+-2.5", -2.5}, {"1e3", 1000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        EXPECT_EQ(parser->Parse_Signed_Float(), c.value);
        EXPECT_EQ(NextToken(), qel::END_OF_FILE_TOKEN);
    }
    // No expression is evaluated: the '*' stays.
    Open("2*3");
    EXPECT_EQ(parser->Parse_Signed_Float(), 2);
    EXPECT_EQ(NextToken(), qel::STAR_TOKEN);
}

TEST_F(ExpressTest, OldScenesReadOneFactorWhereAFloatIsExpected)
{
    // Set before Open and kept over the following texts, because the scene is shared by the whole
    // test. At 100 a float or vector entry point stops after one factor, so even "2*3+1" gives 2
    // and leaves the '*'; at 150 the same call reads "1+2" as 3.
    scene->languageVersion = 100;
    Open("1+2");
    EXPECT_EQ(parser->Parse_Float(), 1);
    EXPECT_EQ(NextToken(), qel::PLUS_TOKEN);

    Open("2*3+1");
    EXPECT_EQ(parser->Parse_Float(), 2);
    EXPECT_EQ(NextToken(), qel::STAR_TOKEN);

    // Inside parentheses and literals the full chain applies again.
    Open("(1+2)");
    EXPECT_EQ(parser->Parse_Float(), 3);
    double v[3];
    Open("<1,2,3>+<1,1,1>");
    parser->Parse_Vector(v);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(NextToken(), qel::PLUS_TOKEN);

    scene->languageVersion = 150;
    Open("1+2");
    EXPECT_EQ(parser->Parse_Float(), 3);
}

struct ErrorCase
{
    const char* text;
    // 0 Parse_Express, 1 Parse_Float, 2 Parse_Vector, 3 Parse_Vector4D,
    // 4 Parse_UV_Vect, 5 Parse_Float_Param, 6 Parse_Signed_Float
    int entry;
    // Given without the "Parse Error: " prefix, which the comparison adds; the rest must match
    // exactly.
    const char* message;
    // Lines count from 1 and columns from 0; -1 in both means the message has no position.
    long long line;
    long long column;
};

// The End of File keeps the position of the token before it; in an empty
// text there is none.
TEST_F(ExpressTest, MalformedExpressionsReportTheirErrorWithPosition)
{
    // The position is that of the last token read, which may lie after the faulty expression. For
    // "<1,2,3> ;" read as a float, column 8 is the semicolon, because the parser looks one token
    // ahead for an operator before it judges the type. A string literal is placed one past its
    // opening quote, so "abc" at the start of a text reports column 1.
    const ErrorCase cases[] = {
        {"<1,0,0> ? 1 : 2", 0, "Conditional must evaluate to a float.", 1, 8},
        {"1 ? 2 3", 0, "Expected ':', float function 'float constant' found instead", 1, 6},
        {"1 ?\n  2 ;", 0, "Expected ':', ; found instead", 2, 4},
        {"(1+2", 1, "Expected ')', End of File found instead", 1, 3},
        {"<1,2", 1, "Expected '>', End of File found instead", 1, 3},
        {"<1>", 1, "Expected 'numeric expression', > found instead", 1, 2},
        {"<1,2,3,4,5,6>", 0, "Expected '>', float function 'float constant' found instead", 1, 11},
        {"<1,2>.z", 0, "Bad operands for period operator.", 1, 6},
        {"5 .y", 0, "Bad operands for period operator.", 1, 3},
        {"<1,2,3>.vcross", 0, "Expected 'x, y, or z', vector function 'vcross' found instead", 1, 8},
        {"<1,2,3>.rgb", 0,
         "Expected 'red, green, blue, filter, or transmit', color keyword 'rgb' found instead", 1, 8},
        {"<1,2,3>.sphere", 0, "Expected 'x, y, z or color component', sphere found instead", 1, 8},
        {"<1,2,3>.Foo", 0, "Expected 'x, y, z or color component', undeclared identifier 'Foo' found instead",
         1, 8},
        {"\"abc\"", 1, "Expected 'numeric expression', string literal found instead", 1, 1},
        {"1 + \"abc\"", 1, "Expected 'numeric expression', string literal found instead", 1, 5},
        {"*2", 1, "Expected 'numeric expression', * found instead", 1, 0},
        {"1 +\n  * 2", 1, "Expected 'numeric expression', * found instead", 2, 2},
        {"", 1, "Expected 'numeric expression', End of File found instead", -1, -1},
        {"Undeclared", 1, "Expected 'numeric expression', undeclared identifier 'Undeclared' found instead",
         1, 0},
        {"t ;", 1, "Float expected but vector or color expression found.", 1, 2},
        {"<1,2,3> ;", 1, "Float expected but vector or color expression found.", 1, 8},
        {"<1,2,3> = <1,2,3>", 5, "Expected '(', < found instead", 1, 0},
        {"(<1,2,3> = <1,2,3>)", 5, "Float expected but vector or color expression found.", 1, 18},
        {"(1", 5, "Expected ')', End of File found instead", 1, 1},
        {"<1,2,3,4> ;", 2, "Vector expected but color expression found.", 1, 10},
        {"<1,2,3,4,5> ;", 3, "Vector expected but color expression found.", 1, 12},
        {"rgb <1,0,0>", 2, "Vector expected but color expression found.", 1, 10},
        {"<1,2,3> ;", 4, "UV_Vector expected but vector or color expression found.", 1, 8},
        {"t ;", 4, "UV_Vector expected but vector or color expression found.", 1, 2},
        {"- - 5", 6, "Expected 'float constant', - found instead", 1, 2},
        {"(5)", 6, "Expected 'float constant', ( found instead", 1, 0},
        // Words whose evaluation is not part of this build yet.
        {"2*sin 1", 1, "Expected '(', float function 'float constant' found instead", 1, 6},
    };
    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        Open(c.text);
        const Received r = ErrorOf(
            [&]
            {
                EXPRESS e = {0, 0, 0, 0, 0};
                int terms = 1;
                // Four components, enough for Parse_Vector4D, the widest of the entry points that
                // share this array.
                double v[4];
                switch (c.entry)
                {
                case 0:
                    parser->Parse_Express(e, &terms);
                    break;
                case 1:
                    parser->Parse_Float();
                    break;
                case 2:
                    parser->Parse_Vector(v);
                    break;
                case 3:
                    parser->Parse_Vector4D(v);
                    break;
                case 4:
                    parser->Parse_UV_Vect(v);
                    break;
                case 5:
                    parser->Parse_Float_Param();
                    break;
                default:
                    parser->Parse_Signed_Float();
                    break;
                }
            });
        EXPECT_EQ(r.text, std::string("Parse Error: ") + c.message);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.column, c.column);
    }
}

TEST_F(ExpressTest, StringComparisonNeedsAnOperatorAndARightString)
{
    // The left operand is passed in ready-made, so the opened text begins at the operator. The
    // first text fails on the operator itself; the second has a valid '=' and fails on the number
    // where a string is needed.
    const qel_base::UCS2 left[] = u"abc";
    Open("+ \"abc\"");
    EXPRESS e = {0, 0, 0, 0, 0};
    EXPECT_EQ(ErrorOf([&] { parser->Parse_Rel_String_Term(left, e, 1); }).text,
              "Parse Error: Expected 'string comparison operator', + found instead");
    Open("= 5");
    EXPECT_EQ(ErrorOf([&] { parser->Parse_Rel_String_Term(left, e, 1); }).text,
              "Parse Error: Expected 'string expression', float function 'float constant' found instead");
}

TEST_F(ExpressTest, DeepNestingIsAnErrorNotAStackOverflow)
{
    // Guards the other side of the limit: 300 nested parentheses must still be accepted.
    Open(std::string(300, '(') + "2" + std::string(300, ')'));
    EXPECT_EQ(parser->Parse_Float(), 2);

    // Parentheses, unary signs and vector literals each nest in their own way, so each must run
    // into the limit. The brackets are left unclosed on purpose: the depth error has to come
    // before the end of the text could be reported as a missing bracket.
    const std::string texts[] = {
        std::string(100000, '(') + "1",
        std::string(100000, '-') + "1",
        std::string(100000, '<') + "1",
    };
    for (const std::string& text : texts)
    {
        Open(text);
        EXPECT_EQ(ErrorOf([&] { parser->Parse_Float(); }).text, "Parse Error: Expression nested too deeply.");
    }
    // Builds 0?1:0?1:...2, where each conditional sits in the last branch of the one before it.
    // Nesting grows here without a single bracket, so it needs a check of its own. Parse_Express
    // reads it because Parse_Float does not take a bare conditional.
    std::string chain;
    for (int i = 0; i < 100000; ++i)
        chain += "0?1:";
    Open(chain + "2");
    EXPRESS e;
    int terms = 1;
    EXPECT_EQ(ErrorOf([&] { parser->Parse_Express(e, &terms); }).text,
              "Parse Error: Expression nested too deeply.");
}

TEST_F(ExpressTest, FlagsAreRestoredAfterEveryEntry)
{
    // One text serves four calls in a row, each taking one expression and leaving the rest. The
    // first call depends on Parse_Float not reading comparisons; otherwise the '<' of the vector
    // would be taken as an operator after (1).
    Open("(1) <1,2,3> 5 5");
    parser->Ok_To_Declare = 0;
    // The earlier vector test finds this flag false without having set it, so true here tells
    // restoring the caller's value apart from resetting to a fixed one. Both flags are checked
    // after the last call, so a change left by one of the four would show unless a later call
    // undid it.
    parser->Allow_Identifier_In_Call = true;
    EXPECT_EQ(parser->Parse_Float(), 1);
    double v[3];
    parser->Parse_Vector(v);
    EXPECT_EQ(parser->Allow_Float(0), 5);
    EXPRESS e;
    EXPECT_EQ(parser->Parse_Unknown_Vector(e, false), 1);
    EXPECT_EQ(parser->Ok_To_Declare, 0);
    EXPECT_TRUE(parser->Allow_Identifier_In_Call);
}

} // namespace
