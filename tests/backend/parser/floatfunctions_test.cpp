/*
 * Tests of how the scene parser evaluates its built-in float functions. Scene text goes through a
 * ParserText reader to Parse_Float, and the returned number, the warnings or the error text is
 * compared with what is expected. Tables cover plain values and failures, while separate tests
 * follow state that outlives one expression, such as random streams and objects held by
 * identifiers. The file functions need a running task, so the last test starts a Parser subclass
 * against a local file server and waits for its callback before it looks at the values.
 */
#include <gtest/gtest.h>

#include <utime.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/objectbase.h"
#include "backend/shape/sphere.h"
#include "base/platformbase.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsertext.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::Parser;

constexpr double kPi = 3.141592653589793;

// Value and ErrorOf open their text anew, so a case does not see the messages of the one before.
// Tests that read several values open once and call Parse_Float repeatedly.
class FloatFunctionsTest : public ::testing::Test
{
protected:
    Parser& Open(const std::string& text, int version = 370) { return reader.Open(text, version); }

    // The value of the whole text as one float.
    double Value(const std::string& text, int version = 370)
    {
        Open(text, version);
        const double v = reader.parser->Parse_Float();
        // An expression that stops too early would still return a number, so the text must also be
        // used up.
        EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN) << text;
        return v;
    }

    std::string ErrorOf(const std::string& text)
    {
        Open(text);
        return reader.ErrorOf([&] { reader.parser->Parse_Float(); }).text;
    }

    qel_test::ParserText reader{u"test.qel"};
};

TEST_F(FloatFunctionsTest, ValuesOfTheBuiltIns)
{
    struct Case
    {
        const char* text;
        double value;
    };
    // Commas may be left out in div and select. div and int cut toward zero, so -7 / 2 = -3.5
    // gives -3, and mod keeps the sign of the dividend: -7 - 2 * -3 = -1. Select with three
    // arguments takes the second below zero and the third otherwise; with four, zero and positive
    // values part. bitwise_and(6.9, 3) first cuts 6.9 to 6, and 110 & 011 is 2.
    const Case cases[] = {
        {"abs(-2.5)", 2.5},
        {"abs(1 < 2)", 1}, // a full expression stands in parentheses
        {"atan(1)", kPi / 4},
        {"atan2(1, 1)", kPi / 4},
        {"atan2(0, -1)", kPi},
        {"ceil(1.2)", 2},
        {"ceil(-1.2)", -1},
        {"floor(-1.2)", -2},
        {"clock_on", 0},
        {"clock", 0},
        {"cos(0)", 1},
        {"sin(0)", 0},
        {"tan(0)", 0},
        {"degrees(pi)", 180},
        {"radians(180)", kPi},
        {"div(7, 2)", 3},
        {"div(-7, 2)", -3},
        {"div(7 2)", 3},
        {"int(-2.5)", -2},
        {"int(2.9)", 2},
        {"mod(-7, 2)", -1},
        {"mod(5.5, 2)", 1.5},
        {"exp(0)", 1},
        {"ln(exp(2))", 2},
        {"log(1000)", 3},
        {"max(3)", 3},
        {"max(1, 5, 2)", 5},
        {"min(4, -1, 2)", -1},
        {"min(1+1, 3)", 2},
        {"pow(2, 10)", 1024},
        {"pow(0, 2)", 0},
        {"select(-1, 10, 20)", 10},
        {"select(0, 10, 20)", 20},
        {"select(1 10 20)", 20},
        {"select(-1, 10, 20, 30)", 10},
        {"select(0, 10, 20, 30)", 20},
        {"select(2, 10, 20, 30)", 30},
        {"sqrt(16)", 4},
        {"vdot(<1,2,3>, <4,5,6>)", 32},
        {"vlength(<3,0,4>)", 5},
        {"version", 3.7},
        {"on + true + yes", 3},
        {"off + false + no", 0},
        {"acos(1)", 0},
        {"asin(0)", 0},
        {"cosh(0)", 1},
        {"sinh(0)", 0},
        {"tanh(0)", 0},
        {"atanh(0)", 0},
        {"acosh(1)", 0},
        {"asinh(0)", 0},
        {"bitwise_or(1, 2, 4)", 7},
        {"bitwise_and(6.9, 3)", 2},
        {"bitwise_xor(5, 3)", 6},
        {"bitwise_and(-1, 12)", 12},
        {"defined(Nothing)", 0},
        {"pi * 2", 2 * kPi},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_NEAR(Value(c.text), c.value, 1e-12);
    }

    // The directive inside the text overrides the 370 handed to Open, which alone would give 3.7.
    EXPECT_DOUBLE_EQ(Value("#version 3.5; version"), 3.5);
    EXPECT_DOUBLE_EQ(Value("#declare D = 1; defined(D)"), 1);
    // Overflow is infinite, not an error.
    EXPECT_EQ(Value("exp(1000)"), std::numeric_limits<double>::infinity());
}

// Arguments at which no two of the functions agree, so that each word is
// seen to compute its own function.
TEST_F(FloatFunctionsTest, EachFunctionOfOneArgumentComputesItsOwn)
{
    struct Case
    {
        const char* text;
        double value;
    };
    // At 0 cos, exp and cosh all return 1, and sin, tan and sinh all return 0, so a mix-up would
    // pass there. acosh gets 1.5 because its real domain starts at 1.
    const Case cases[] = {
        {"abs(-0.5)", 0.5},
        {"atan(0.5)", std::atan(0.5)},
        {"ceil(0.5)", 1},
        {"floor(0.5)", 0},
        {"cos(0.5)", std::cos(0.5)},
        {"sin(0.5)", std::sin(0.5)},
        {"tan(0.5)", std::tan(0.5)},
        {"degrees(0.5)", 0.5 * 180 / kPi},
        {"radians(0.5)", 0.5 * kPi / 180},
        {"exp(0.5)", std::exp(0.5)},
        {"cosh(0.5)", std::cosh(0.5)},
        {"sinh(0.5)", std::sinh(0.5)},
        {"tanh(0.5)", std::tanh(0.5)},
        {"acosh(1.5)", std::acosh(1.5)},
        {"asinh(0.5)", std::asinh(0.5)},
        {"atanh(0.5)", std::atanh(0.5)},
        {"acos(0.5)", kPi / 3},
        {"asin(0.5)", kPi / 6},
        {"sqrt(0.25)", 0.5},
        {"ln(0.5)", std::log(0.5)},
        {"log(0.5)", std::log10(0.5)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_NEAR(Value(c.text), c.value, 1e-12);
    }
}

TEST_F(FloatFunctionsTest, ClockComesFromTheParser)
{
    // The fixture's usual parser has its clock off, so it is closed and replaced by one with the
    // clock on at 0.25: 1 + 0.25.
    reader.Close();
    reader.parser = std::make_unique<Parser>(reader.scene, true, 0.25);
    reader.source = "clock_on + clock";
    auto* mem = new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(reader.source.data()),
                                         reader.source.size(), 13);
    reader.parser->Initialize_Tokenizer(new qel_base::ITextStream(u"test.qel", mem));
    EXPECT_DOUBLE_EQ(reader.parser->Parse_Float(), 1.25);
}

TEST_F(FloatFunctionsTest, ListsKeepTheFirstOfEqualElements)
{
    // -0 and 0 are equal: the first one stands.
    EXPECT_TRUE(std::signbit(Value("max(-0, 0)")));
    // == cannot tell the two zeros apart, so the sign bit is read.
    EXPECT_FALSE(std::signbit(Value("min(0, -0)")));
}

TEST_F(FloatFunctionsTest, AcosAndAsinClampWithAWarning)
{
    // Arguments outside [-1, 1] move to the nearer bound: acos(1.5) becomes acos(1) = 0 and
    // asin(-2) becomes asin(-1) = -pi / 2.
    EXPECT_DOUBLE_EQ(Value("acos(1.5)"), 0);
    EXPECT_DOUBLE_EQ(Value("asin(-2)"), -kPi / 2);
    const auto warnings = reader.Texts(qel_test::parser_messages::kWarning);
    // Two values have been read, yet one warning is listed: the second Value call opened a new
    // text, and the first message went with the old one.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Parse Warning: Domain error in asin.");
    Value("acos(2)");
    EXPECT_EQ(reader.Texts(qel_test::parser_messages::kWarning),
              std::vector<std::string>{"Parse Warning: Domain error in acos."});
}

TEST_F(FloatFunctionsTest, DomainAndArgumentErrors)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // In atan2 an argument as small as 1e-11 beside a 0 already counts as zero. 1/0 is not refused
    // by itself; its result reaches int, whose range check stops it. max needs its commas, unlike
    // select, which still checks for the closing parenthesis after its fourth argument. The limits
    // are those of 32-bit integers: 2147483648 is one above the largest.
    const Case cases[] = {
        {"atan2(0, 1e-11)", "Domain error in atan2!"},
        {"ln(0)", "ln of negative number 0.000000"},
        {"log(-1)", "log of negative number -1.000000"},
        {"sqrt(-4)", "sqrt of negative number -4.000000"},
        {"pow(0, 0)", "Domain error."},
        {"rand(0)", "Illegal random number generator."},
        {"abs(<1,2,3>)", "Float expected but vector or color expression found."},
        {"abs 1", "Expected '(', float function 'float constant' found instead"},
        {"max(1 2)", "Expected ')', float function 'float constant' found instead"},
        {"select(1, 2, 3 4)", "Expected ')', float function 'float constant' found instead"},
        {"dimensions(1)", "Expected 'array identifier', float function 'float constant' found instead"},
        {"inside(1, <0,0,0>)", "Object identifier expected."},
        // Conversions to integers are range-checked.
        {"int(3e9)", "Argument of int is out of integer range."},
        {"int(1/0)", "Argument of int is out of integer range."},
        {"div(1e10, 1)", "Result of div is out of integer range."},
        {"div(1, 0)", "Division by zero in div."},
        {"mod(1, 0)", "Division by zero in mod."},
        {"mod(1e300, 1)", "Quotient of mod is out of integer range."},
        {"seed(-3e9)", "Seed is out of integer range."},
        {"rand(1e300)", "Illegal random number generator."},
        {"bitwise_or(1, 2147483648)", "Argument of a bitwise operation is out of integer range."},
        {"sum", "'sum' is only allowed in a function body."},
        {"prod(1, 2)", "'prod' is only allowed in a function body."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::string text = ErrorOf(c.text);
        EXPECT_EQ(text, std::string("Parse Error: ") + c.error);
    }
}

TEST_F(FloatFunctionsTest, RandomStreamsAreIndependentAndRepeatable)
{
    // The Parse_Float calls below take these six expressions in order. seed returns the number of
    // the stream it makes, 0 and then 1, which is what rand expects as its argument.
    Open("seed(1) seed(5) rand(0) rand(0) rand(1) rand(2)");
    Parser& p = *reader.parser;
    EXPECT_EQ(p.Parse_Float(), 0);
    EXPECT_EQ(p.Parse_Float(), 1);
    const double a = p.Parse_Float();
    const double b = p.Parse_Float();
    const double c = p.Parse_Float();
    EXPECT_NE(a, b);
    for (double v : {a, b, c})
    {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    // The generator's step: state * 1812433253 + 12345 modulo 2^32, scaled by
    // 1 / (2^32 - 1).
    std::uint32_t s = 1;
    s = s * 1812433253u + 12345u;
    EXPECT_DOUBLE_EQ(a, s / 4294967295.0);
    std::uint32_t t = 5;
    // Unsigned arithmetic supplies the modulo by wrapping: state 1 steps to 1812445598, about
    // 0.422, and state 5 wraps to 472244018, about 0.110. The two draws from stream 0 must not
    // have moved stream 1.
    t = t * 1812433253u + 12345u;
    EXPECT_DOUBLE_EQ(c, t / 4294967295.0);
    EXPECT_EQ(reader.ErrorOf([&] { p.Parse_Float(); }).text, "Parse Error: Illegal random number generator.");

    // A negative seed is a valid state; a new parse starts with no streams.
    Open("seed(-1) rand(0)");
    EXPECT_EQ(reader.parser->Parse_Float(), 0);
    EXPECT_DOUBLE_EQ(reader.parser->Parse_Float(),
                     std::uint32_t(0xFFFFFFFFu * 1812433253u + 12345u) / 4294967295.0);
    reader.parser->Init_Random_Generators();
    EXPECT_EQ(reader.parser->Random_Stream_Count(), 0);
    reader.parser->Destroy_Random_Generators();

    // The argument is read before the streams are counted: a stream made
    // inside it is there to draw from (seed 7's first value).
    Open("rand(seed(7))");
    // seed(7) returns 0, the stream it has just made. Had the streams been counted first, there
    // would be none and rand would refuse the number.
    std::uint32_t u = 7;
    u = u * 1812433253u + 12345u;
    EXPECT_DOUBLE_EQ(reader.parser->Parse_Float(), u / 4294967295.0);
}

TEST_F(FloatFunctionsTest, ArrayDimensions)
{
    // Dimensions are numbered from 1, so index 1 gives 4 and index 2 gives 2. Indexes outside that
    // range, infinite ones included, yield 0, where int would raise a range error.
    const std::string decl = "#declare A = array[4][2]; ";
    EXPECT_EQ(Value(decl + "dimensions(A)"), 2);
    EXPECT_EQ(Value(decl + "dimension_size(A, 1)"), 4);
    EXPECT_EQ(Value(decl + "dimension_size(A 2)"), 2);
    EXPECT_EQ(Value(decl + "dimension_size(A, 3)"), 0);
    EXPECT_EQ(Value(decl + "dimension_size(A, 0)"), 0);
    EXPECT_EQ(Value(decl + "dimension_size(A, -1e300)"), 0);
    EXPECT_EQ(Value(decl + "dimension_size(A, 1/0)"), 0);
}

TEST_F(FloatFunctionsTest, InsideTestsAPointAgainstASolidObject)
{
    // The identifier owns its object.
    auto* sphere = new qel::Sphere();
    sphere->center = qel::Vector3d(0, 0, 0);
    sphere->radius = 1;
    const char* text = "inside(S, <0.5,0,0>) inside(S <2,0,0>) inside(S, <0,0,0>)";
    // The symbol is entered after Open and before the first Parse_Float, so that S is known when
    // the parser reads it.
    Open(text);
    reader.parser->Add_Symbol(1, "S", qel::OBJECT_ID_TOKEN)->Data = sphere;
    EXPECT_EQ(reader.parser->Parse_Float(), 1);
    EXPECT_EQ(reader.parser->Parse_Float(), 0);
    // An object without an inside cannot be asked.
    sphere->Type |= qel::OBJ_PATCH;
    EXPECT_EQ(reader.ErrorOf([&] { reader.parser->Parse_Float(); }).text,
              "Parse Error: Solid object identifier expected.");
}

// A unit sphere that tells when it is destroyed.
class WatchedSphere : public qel::Sphere
{
public:
    explicit WatchedSphere(bool* gone) : gone(gone)
    {
        center = qel::Vector3d(0, 0, 0);
        radius = 1;
    }
    // The flag is written through a borrowed pointer, so it must outlive the sphere.
    ~WatchedSphere() override { *gone = true; }

private:
    bool* gone;
};

TEST_F(FloatFunctionsTest, InsideKeepsItsObjectWhileThePointIsRead)
{
    const struct
    {
        const char* text;
        const char* error; // "" when the point is inside
    } cases[] = {
        // The point's expression removes the identifier: the object asked
        // is still the one named.
        {"#macro Away() #undef S <0.5,0,0> #end inside(S, Away())", ""},
        // It redeclares the identifier as another kind: no object is left.
        {"#macro Other() #declare S = 1; <0.5,0,0> #end inside(S, Other())",
         "Parse Error: Object identifier expected."},
    };
    // The macro call stands where the point is expected, so its directives run after S has been
    // read and before the object is asked.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        bool gone = false;
        auto* sphere = new WatchedSphere(&gone);
        Open(c.text);
        reader.parser->Add_Symbol(1, "S", qel::OBJECT_ID_TOKEN)->Data = sphere;
        if (*c.error == 0)
            EXPECT_EQ(reader.parser->Parse_Float(), 1);
        else
            EXPECT_EQ(reader.ErrorOf([&] { reader.parser->Parse_Float(); }).text, c.error);
        const qel::Sym_Table_Entry* e = reader.parser->Find_Symbol(1, "S");
        EXPECT_TRUE(e == nullptr || e->Token_Number != qel::OBJECT_ID_TOKEN);
        // A sphere the parser has already destroyed must not be deleted again, and one left over
        // would leak.
        if (!gone)
            delete sphere;
    }
}

TEST_F(FloatFunctionsTest, StringMeasures)
{
    EXPECT_EQ(Value("strlen(\"abc\")"), 3);
    EXPECT_EQ(Value("strlen(\"\")"), 0);
    EXPECT_EQ(Value("asc(\"A\")"), 65);
    EXPECT_EQ(Value("asc(\"\")"), 0);
    EXPECT_EQ(Value("strcmp(\"abc\", \"abc\")"), 0);
    EXPECT_EQ(Value("strcmp(\"abd\" \"abc\")"), 1);
    // The result is the difference of the first characters that differ: 'd' - 'c' = 1 above, and
    // here the end of "ab", counted as 0, minus 'c'.
    EXPECT_EQ(Value("strcmp(\"ab\", \"abc\")"), -'c');
    // val reads the number at the start and ignores the rest; without a number it gives 0, not an
    // error.
    EXPECT_DOUBLE_EQ(Value("val(\"2.5e1xyz\")"), 25);
    EXPECT_EQ(Value("val(\"none\")"), 0);
    EXPECT_EQ(Value("patch(\"vtor-read-text\")"), 1.0);
    EXPECT_EQ(Value("patch(\"no such patch\")"), 0);
    EXPECT_DOUBLE_EQ(Value("patch()"), 0.99);
    EXPECT_EQ(ErrorOf("strlen(1)"),
              "Parse Error: Expected 'string expression', float function 'float constant' found instead");
}

TEST_F(FloatFunctionsTest, NowCountsDaysFrom2000)
{
    // 946684800 is the Unix time of 2000-01-01 00:00 UTC, and a day has 86400 seconds.
    const double before = double(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 946684800) /
                          86400.0;
    const double now = Value("now");
    // Cutting to whole seconds can shift a reading, hence the second of slack; the minute above
    // allows for a slow run.
    EXPECT_GE(now, before - 1.0 / 86400.0);
    EXPECT_LE(now, before + 60.0 / 86400.0);
}

// A parse task that reads count floats from its text, asking a front end
// for the files the text names.
class FloatsTask : public Parser
{
public:
    FloatsTask(const std::shared_ptr<qel::SceneData>& sd, std::string text, int count)
        : Parser(sd, false, 0.0), text(std::move(text)), count(count)
    {
    }
    // Run uses the members of this class, so the task is stopped before they are destroyed; in the
    // base destructor it would be too late.
    ~FloatsTask() override { Stop(); }

    std::vector<double> values;

protected:
    void Run() override
    {
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"s.qel", mem));
        for (int i = 0; i < count; ++i)
            values.push_back(Parse_Float());
        Terminate_Tokenizer();
    }

private:
    std::string text;
    int count;
};

TEST(FloatFunctionsFileTest, FileExistsAndFileTimeLookForTheNameAsGiven)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir temp{"qelfloatfn"};
    ASSERT_TRUE(temp.Write("data", "1,2,3"));
    const std::string path = temp.At("data");
    // 2000-01-02 12:00 UTC: one and a half days after the origin.
    struct utimbuf times = {946814400, 946814400};
    // The time is set by hand to give file_time a known answer: 946814400 - 946684800 = 129600
    // seconds, or 1.5 days.
    ASSERT_EQ(::utime(path.c_str(), &times), 0);

    // The front end knows the name alone; with an extension appended it
    // would not be found.
    qel_test::FileServer frontend({qel_base::UTF8toUCS2Lenient(path)});
    auto scene = std::make_shared<qel::SceneData>();
    scene->backendAddress = frontend.Address();
    scene->frontendAddress = frontend.Address();
    scene->languageVersion = 370;
    const std::string missing = temp.At("missing");
    auto task =
        std::make_unique<FloatsTask>(scene,
                                     "file_exists(\"" + path + "\") file_exists(\"" + missing +
                                         "\") file_time(\"" + path + "\") file_time(\"" + missing + "\")",
                                     4);
    std::promise<void> done;
    task->Start([&done]() { done.set_value(); });
    // Waiting for the callback makes sure the values are complete before they are read, and the
    // time limit turns a hang into a failure.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(task->FailureCode(), 0);
    ASSERT_EQ(task->values.size(), 4u);
    EXPECT_EQ(task->values[0], 1);
    EXPECT_EQ(task->values[1], 0);
    EXPECT_NEAR(task->values[2], 1.5, 1e-12);
    EXPECT_EQ(task->values[3], -std::numeric_limits<double>::infinity());
    std::unique_ptr<qel::Task::TaskData> data(task->GetDataPtr());
    // The callback refers to done, which is declared after task and would be destroyed before it.
    // Ending the task here keeps that reference valid while the task exists.
    task.reset();
}

} // namespace
