/*
 * Runs scene texts that declare objects and transforms and checks who owns the values afterwards.
 * OpenWithValues starts a parser and places three ready-made values in symbol table 1; Run and
 * ErrorText then read the text on top of them, the first expecting no error and the second
 * returning the message. Both kinds of value are copied on assignment, so tests compare pointers
 * to prove that two names are separate and compare a radius, a corner or matrix cells to prove
 * that the content survived. Leaks and double frees show up only when the tests run under a
 * sanitizer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/csg.h"
#include "backend/shape/sphere.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;

// Declarations of objects and transforms, run through the tokenizer as a
// scene runs them. Identifiers made beforehand stand for values the scene
// could have built: a sphere Ball of radius 2, a box Crate and a
// translation Shift by <1, 2, 3>.
class DeclareObjectsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    DeclareObjectsTest() : ParserText(u"objects.qel") {}

    // Opens the text with the identifiers made beforehand declared.
    void OpenWithValues(const std::string& text)
    {
        // Open has to come first, since the symbols go into the parser it prepares. They are added
        // before any token is read, so the text can use them from its first line.
        Open(text);
        auto* ball = new Sphere();
        ball->radius = 2.0;
        // From here on the symbol table owns the object, and a text that redeclares or undefines
        // Ball causes it to be freed. The test must not delete it.
        parser->Add_Symbol(1, "Ball", OBJECT_ID_TOKEN)->Data = ball;
        auto* crate = new Box();
        crate->corner2 = Vector3d(4, 5, 6);
        parser->Add_Symbol(1, "Crate", OBJECT_ID_TOKEN)->Data = crate;
        TRANSFORM* shift = Create_Transform();
        Compute_Translation_Transform(shift, Vector3d(1, 2, 3));
        parser->Add_Symbol(1, "Shift", TRANSFORM_ID_TOKEN)->Data = shift;
    }

    // Reads the text to its end.
    void Run(const std::string& text)
    {
        OpenWithValues(text);
        ReadToEnd();
        EXPECT_TRUE(Received(qel_test::parser_messages::kError).empty()) << FirstError().text;
    }

    // The error of the text, without its "Parse Error: " prefix.
    std::string ErrorText(const std::string& text)
    {
        OpenWithValues(text);
        return WithoutErrorPrefix(ErrorOf([&] { ReadToEnd(); }).text);
    }

    // The kind is checked before the cast because Data carries no type. T has to be the type that
    // belongs to the kind, as the compiler cannot check that. A mismatch is recorded as a failure
    // and gives null.
    template <typename T> T* Value(const char* name, int kind)
    {
        Sym_Table_Entry* e = Entry(name);
        if (e == nullptr || e->Token_Number != kind)
        {
            ADD_FAILURE() << name << " is not of kind " << Parser::Get_Token_String(kind);
            return nullptr;
        }
        return static_cast<T*>(e->Data);
    }

    ObjectBase* Object(const char* name) { return Value<ObjectBase>(name, OBJECT_ID_TOKEN); }

    Parser::QEL_ARRAY* Array(const char* name) { return Value<Parser::QEL_ARRAY>(name, ARRAY_ID_TOKEN); }

    // Returns -1 for null and for an object that is no sphere, so a wrong value fails the
    // comparison instead of crashing the test.
    static double Radius(const ObjectBase* o)
    {
        const auto* s = dynamic_cast<const Sphere*>(o);
        return s != nullptr ? s->radius : -1.0;
    }

    // Tells the crate from a box made in a text by the z of its far corner, 6. Null gives false.
    static bool IsCrate(const ObjectBase* o)
    {
        const auto* b = dynamic_cast<const Box*>(o);
        return b != nullptr && b->corner2[2] == 6.0;
    }
};

TEST_F(DeclareObjectsTest, ObjectIdentifierIsCopiedNeverShared)
{
    // The assignments come with and without a semicolon, and once through #local, which at this
    // level is found in table 1 as well.
    Run("#declare A = Ball\n"
        "#declare B = A;\n"
        "#local C = Crate\n");
    ObjectBase* ball = Object("Ball");
    ObjectBase* a = Object("A");
    ObjectBase* b = Object("B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, ball);
    EXPECT_NE(b, a);
    EXPECT_EQ(Radius(a), 2.0);
    EXPECT_EQ(Radius(b), 2.0);
    EXPECT_TRUE(IsCrate(Object("C")));
}

// A goes from sphere to box to float, so an object is replaced both by another object and by a
// value of a different kind. Ball is redeclared after B was copied from it, which must leave B
// intact. D is read inside the statement that replaces it.
TEST_F(DeclareObjectsTest, RedeclarationAndUndefFreeTheObject)
{
    // Each replaced or removed value is freed once (the sanitizer build
    // checks that nothing leaks and nothing is freed twice).
    Run("#declare A = Ball\n"
        "#declare A = Crate\n"
        "#declare A = 1;\n"
        "#declare B = Crate\n"
        "#declare B = Ball\n"
        "#declare Ball = <1, 2, 3>;\n"
        "#declare C = Crate\n"
        "#declare C = C\n"
        "#declare D = Crate\n"
        "#declare D = object { D translate x }\n"
        "#undef Crate\n");
    EXPECT_EQ(Kind("A"), FLOAT_ID_TOKEN);
    // An object assigned from itself is copied before the old one goes.
    EXPECT_TRUE(IsCrate(Object("C")));
    // Only the type is checked here, as D was moved after being copied from the crate.
    EXPECT_NE(dynamic_cast<const Box*>(Object("D")), nullptr);
    EXPECT_EQ(Radius(Object("B")), 2.0);
    EXPECT_EQ(Kind("Ball"), VECTOR_ID_TOKEN);
    EXPECT_EQ(Entry("Crate"), nullptr);
}

TEST_F(DeclareObjectsTest, ArraysOfObjectsAreCopiedElementByElement)
{
    // The order matters: Copy is taken before Arr[1] is overwritten, so Arr[1] ends as a sphere
    // while Copy[1] still is the crate. Sparse never gets an element 0, to show that copying an
    // array skips the gap.
    Run("#declare Arr = array[3] { Ball, Crate, Ball }\n"
        "#declare Copy = Arr\n"
        "#declare Arr[1] = Ball\n"
        "#declare Sparse = array[2]\n"
        "#declare Sparse[1] = Crate\n"
        "#declare Copy2 = Sparse\n"
        "#declare Elem = Copy[1]\n");
    Parser::QEL_ARRAY* arr = Array("Arr");
    Parser::QEL_ARRAY* copy = Array("Copy");
    ASSERT_NE(arr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(arr->Type, OBJECT_ID_TOKEN);
    EXPECT_EQ(copy->Type, OBJECT_ID_TOKEN);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(copy->DataPtrs[i], nullptr);
        EXPECT_NE(copy->DataPtrs[i], arr->DataPtrs[i]);
    }
    EXPECT_EQ(Radius(static_cast<ObjectBase*>(arr->DataPtrs[1])), 2.0);
    EXPECT_TRUE(IsCrate(static_cast<ObjectBase*>(copy->DataPtrs[1])));
    Parser::QEL_ARRAY* sparse = Array("Copy2");
    ASSERT_NE(sparse, nullptr);
    // An element without a value stays null in the copy, so code that walks DataPtrs has to expect
    // null.
    EXPECT_EQ(sparse->DataPtrs[0], nullptr);
    EXPECT_TRUE(IsCrate(static_cast<ObjectBase*>(sparse->DataPtrs[1])));
    EXPECT_TRUE(IsCrate(Object("Elem")));
}

TEST_F(DeclareObjectsTest, MacroParametersAliasTheCallersObjects)
{
    // O stands for whatever the caller named, so Replace changes A in one call and a single array
    // element in the other. Keep makes two copies of Ball: Mine goes with the macro, while Seen is
    // declared globally and stays.
    Run("#macro Replace(O) #declare O = Crate #end\n"
        "#macro Keep(O) #local Mine = O #declare Seen = O #end\n"
        "#macro Shadow() #local Ball = Crate #declare Inner = Ball #end\n"
        "#declare A = Ball\n"
        "#declare Arr = array[2] { Ball, Ball }\n"
        "Replace(A)\n"
        "Replace(Arr[1])\n"
        "Keep(Ball)\n"
        "Shadow()\n");
    EXPECT_TRUE(IsCrate(Object("A")));
    Parser::QEL_ARRAY* arr = Array("Arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(Radius(static_cast<ObjectBase*>(arr->DataPtrs[0])), 2.0);
    EXPECT_TRUE(IsCrate(static_cast<ObjectBase*>(arr->DataPtrs[1])));
    EXPECT_EQ(Radius(Object("Seen")), 2.0);
    // Passing by reference does not make the assignment inside the macro share the object; Seen is
    // a copy.
    EXPECT_NE(Object("Seen"), Object("Ball"));
    EXPECT_EQ(Entry("Mine"), nullptr);
    // The macro's own Ball shadowed the global one.
    EXPECT_EQ(Radius(Object("Ball")), 2.0);
    EXPECT_TRUE(IsCrate(Object("Inner")));
}

TEST_F(DeclareObjectsTest, TransformIdentifierIsCopiedAndFreed)
{
    // Shift is turned into a float at the end, which frees its transform. T, U and the array must
    // still be valid after that.
    Run("#declare T = Shift\n"
        "#declare U = T;\n"
        "#declare Arr = array[2] { Shift, T }\n"
        "#declare Shift = 1;\n");
    auto* t = Value<TRANSFORM>("T", TRANSFORM_ID_TOKEN);
    auto* u = Value<TRANSFORM>("U", TRANSFORM_ID_TOKEN);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(t, u);
    for (const TRANSFORM* x : {t, u})
    {
        // The translation is in the last row of the matrix, and the inverse holds it negated: 3
        // becomes -3 for z.
        EXPECT_EQ(x->matrix[3][0], 1.0);
        EXPECT_EQ(x->matrix[3][1], 2.0);
        EXPECT_EQ(x->matrix[3][2], 3.0);
        EXPECT_EQ(x->inverse[3][2], -3.0);
    }
    Parser::QEL_ARRAY* arr = Array("Arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->Type, TRANSFORM_ID_TOKEN);
    EXPECT_EQ(Kind("Shift"), FLOAT_ID_TOKEN);
}

TEST_F(DeclareObjectsTest, ErrorsKeepEveryValueOwnedOnce)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // The kind of the first element decides, so swapping { Ball, 1 } to { 1, Ball } swaps the two
    // kinds in the message. In each of these cases some value may already be built or stored when
    // the error comes, and it must still have exactly one owner.
    const std::vector<Case> cases = {
        {"#declare Arr = array[2] { Ball, 1 }",
         "Attempted to redefine object identifier as float identifier."},
        {"#declare Arr = array[2] { 1, Ball }",
         "Attempted to redefine float identifier as object identifier."},
        {"#declare Arr = array[2] { Ball, Shift }",
         "Attempted to redefine object identifier as transform identifier."},
        {"#declare Arr = array[2] { Ball }", "Insufficent number of initializers"},
        {"#declare Arr = array[1] { Ball }\n#declare Arr[0] = <1, 2, 3>;",
         "Attempted to redefine object identifier as vector identifier."},
        {"#declare A = }", "Expected 'RValue to declare', } found instead"},
        {"#declare A = Ball\n#declare A = ;", "Expected 'RValue to declare', ; found instead"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorText(c.text), c.error);
    }
}

TEST_F(DeclareObjectsTest, FailedRedefinitionKeepsTheElement)
{
    // Opened directly instead of through ErrorText, because the position of the error and the
    // state of the array are needed as well as the message.
    OpenWithValues("#declare Arr = array[1] { Ball }\n#declare Arr[0] = 1;");
    const Failure f = ErrorOf([&] { ReadToEnd(); });
    EXPECT_EQ(f.line, 2);
    // Reported at the token that ended the value.
    EXPECT_EQ(f.column, 19);
    Parser::QEL_ARRAY* arr = Array("Arr");
    ASSERT_NE(arr, nullptr);
    // The kind is compared before the old element is destroyed, so both the array's kind and the
    // sphere of radius 2 remain.
    EXPECT_EQ(arr->Type, OBJECT_ID_TOKEN);
    EXPECT_EQ(Radius(static_cast<ObjectBase*>(arr->DataPtrs[0])), 2.0);
}

TEST_F(DeclareObjectsTest, ObjectStatementsAreDeclared)
{
    // S is redeclared with radius 5 at the end, after U and Arr were built from it. The sphere
    // passed to Take has no name, so the macro's parameter is all that holds it until Got is
    // declared.
    Run("#declare S = sphere { <1, 2, 3>, 2 };\n"
        "#declare U = union { object { S } box { 0, 1 } }\n"
        "#declare Arr = array[2] { sphere { 0, 3 }, object { S scale 2 } }\n"
        "#macro Take(O) #declare Got = O #end\n"
        "Take(sphere { 0, 4 })\n"
        "#declare S = sphere { 0, 5 }\n");
    const auto* s = dynamic_cast<const Sphere*>(Object("S"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->radius, 5.0);
    const auto* u = dynamic_cast<const CSGUnion*>(Object("U"));
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->children.size(), 2u);
    // The union has its own copy of S, with the radius 2 from before the redeclaration.
    EXPECT_EQ(Radius(u->children[0]), 2.0);
    Parser::QEL_ARRAY* arr = Array("Arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->Type, OBJECT_ID_TOKEN);
    EXPECT_EQ(Radius(static_cast<ObjectBase*>(arr->DataPtrs[0])), 3.0);
    ASSERT_NE(arr->DataPtrs[1], nullptr);
    EXPECT_EQ(Radius(Object("Got")), 4.0);
}

TEST_F(DeclareObjectsTest, TransformStatementsAreDeclared)
{
    // The transform after the keyword may be a bare name or a block. V is built from T before T is
    // replaced by its own inverse, so V keeps the forward translation.
    Run("#declare T = transform { translate <1, 2, 3> }\n"
        "#declare U = transform Shift\n"
        "#declare V = transform { T scale 2 }\n"
        "#declare T = transform { T inverse }\n");
    auto* t = Value<TRANSFORM>("T", TRANSFORM_ID_TOKEN);
    auto* u = Value<TRANSFORM>("U", TRANSFORM_ID_TOKEN);
    auto* v = Value<TRANSFORM>("V", TRANSFORM_ID_TOKEN);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(v, nullptr);
    // Inverting the translation by 3 along z gives -3.
    EXPECT_EQ(t->matrix[3][2], -3.0);
    EXPECT_NE(u, Value<TRANSFORM>("Shift", TRANSFORM_ID_TOKEN));
    EXPECT_EQ(u->matrix[3][1], 2.0);
    // The scale comes after the translation and so multiplies it too: 3 * 2 = 6, with 2 on the
    // diagonal.
    EXPECT_EQ(v->matrix[3][2], 6.0);
    EXPECT_EQ(v->matrix[0][0], 2.0);
}

TEST_F(DeclareObjectsTest, BrokenObjectIsAnErrorAndLeavesTheNameUnset)
{
    EXPECT_EQ(ErrorText("#declare B = object { Ball }\n#declare B = object { text { } }\n"),
              "Expected 'ttf or internal', } found instead");
    // The second declaration fails while its value is being read, before the old one is touched,
    // so B still holds the copy of Ball.
    EXPECT_NE(Object("B"), nullptr);
    EXPECT_EQ(ErrorText("#declare C = text { }\n"), "Expected 'ttf or internal', } found instead");
    // The name was entered in the table before its value was read, so the entry exists, but as a
    // plain identifier without a value.
    EXPECT_EQ(Kind("C"), IDENTIFIER_TOKEN);
}

TEST_F(DeclareObjectsTest, BrokenObjectStatementsFreeWhatTheyBuilt)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // The three texts fail at different stages: with a finished object that the array refuses,
    // with a union that has two finished children but no closing brace, and with a second sphere
    // that lacks its radius while the first is already in the union. The comparison covers only
    // the messages.
    const std::vector<Case> cases = {
        {"#declare S = sphere { 0, 1 }\n#declare Arr = array[1] { 1 }\n#declare Arr[0] = S",
         "Attempted to redefine float identifier as object identifier."},
        {"#macro Take(O) #end\nTake(union { sphere { 0, 1 } box { 0, 1 } )",
         "No matching } in 'union', ) found instead"},
        {"#declare U = union { sphere { 0, 1 } sphere { 0 } }",
         "Expected 'numeric expression', } found instead"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorText(c.text), c.error);
    }
}

} // namespace
