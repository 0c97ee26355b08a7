/*
 * Checks that the parser stores, copies, replaces and frees appearance records held under scene
 * names, and that it reports the right error when a declaration is malformed or mixes kinds. A
 * test opens a text, either bare or with six ready-made records already in the symbol table, and
 * pulls tokens to the end, which runs the directives on the way. It then looks up names in table 1
 * and inspects the kind and the record behind each. Every test also takes the tracked memory use
 * before opening and compares it after Close, so the order is baseline, open, read, inspect,
 * Close, compare. Pointers taken from the table are used before Close, as the parser owns what
 * they point to.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "backend/colour/blendmap.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "qelmem.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;

// Declarations of pigments, normals, textures, finishes, materials and
// densities, run through the tokenizer as a scene runs them.
class DeclareTexturesTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    DeclareTexturesTest() : ParserText(u"textures.qel") {}

    // Opens the text and names one record of each kind, owned by the
    // parser's global table from then on:
    //   P  a plain pigment of colour (0.25, 0.5, 0.75)
    //   N  a normal of amount 0.75
    //   F  a finish of diffuse 0.3
    //   T  a texture of two plain layers, the top one's pigment red 1
    //   M  a material whose texture is a plain layer
    //   D  a density (a plain pigment of colour 0.5)
    void OpenNamed(const std::string& text)
    {
        // Opening has to come first: Name writes into the symbol table of the parser opened here.
        // No token is read until RunOpen, so the text can use all six names from its first
        // directive on.
        Open(text);
        Pigment_Struct* p = Create_Pigment();
        p->pattern.type = PlainPattern;
        p->colour = RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 0.0f);
        Name("P", PIGMENT_ID_TOKEN, p);

        Tnormal_Struct* n = Create_Tnormal();
        n->amount = 0.75f;
        Name("N", TNORMAL_ID_TOKEN, n);

        Finish_Struct* f = Create_Finish();
        f->diffuse = 0.3f;
        Name("F", FINISH_ID_TOKEN, f);

        Texture_Struct* top = Create_Texture();
        top->pigment = Create_Pigment();
        top->pigment->pattern.type = PlainPattern;
        top->pigment->colour = RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        top->finish = Create_Finish();
        // This layer gets no colour and no finish of its own. A test that finds red 1 and a finish
        // at the head of a copied list therefore knows that the order of the layers was kept.
        Texture_Struct* below = Create_Texture();
        below->pigment = Create_Pigment();
        Set_Next_Layer(top, below);
        // Only the head goes into the table; the lower layer is reached through it. Copying or
        // freeing T has to follow the link, or the layer count or the memory balance comes out
        // wrong.
        Name("T", TEXTURE_ID_TOKEN, top);

        Material_Struct* m = Create_Material();
        m->texture = Create_Texture();
        Name("M", MATERIAL_ID_TOKEN, m);

        // A density has no struct of its own here: it is a Pigment_Struct told apart by its token
        // number alone. PigmentOf therefore rejects D, and a test has to go through Entry to read
        // it.
        Pigment_Struct* d = Create_Pigment();
        d->pattern.type = PlainPattern;
        d->colour = RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f);
        Name("D", DENSITY_ID_TOKEN, d);
    }

    // The value passes through a void pointer, so the kind must match the struct really passed.
    // Value later casts back on the strength of that number and nothing else.
    void Name(const char* name, int kind, void* value) { parser->Add_Symbol(1, name, kind)->Data = value; }

    // Reads the text of the open parser to its end.
    void RunOpen()
    {
        // The bound turns a text that never ends, such as a loop whose end is missed, into a
        // failed test instead of a hanging one. The texts here need far fewer calls.
        for (int i = 0; i < 100000; ++i)
        {
            parser->Get_Token();
            if (parser->CurrentToken().End_Of_File)
                return;
        }
        ADD_FAILURE() << "no end of file";
    }

    void Run(const std::string& text)
    {
        Open(text);
        RunOpen();
    }

    // The lookup is confined to table 1, so a macro's parameters and locals do not show up here
    // once the text has been read. An unknown name gives null.
    Sym_Table_Entry* Entry(const char* name) { return parser->Find_Symbol(1, name); }

    // Returns -1 for a name that is not in the table, which is how the tests state that an #undef
    // or the end of a macro removed it.
    int Kind(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        return e != nullptr ? e->Token_Number : -1;
    }

    // The value of a name that must be of the kind.
    template <typename T> T* Value(const char* name, int kind)
    {
        // Missing entry, wrong kind and null value are reported alike. The kind is compared before
        // the cast because a void pointer carries no type to check.
        Sym_Table_Entry* e = Entry(name);
        if (e == nullptr || e->Token_Number != kind || e->Data == nullptr)
        {
            // ADD_FAILURE records the failure but does not leave the test, so null goes back to
            // the caller. Tests guard with ASSERT_NE before they dereference the result.
            ADD_FAILURE() << name << " is not a " << Parser::Get_Token_String(kind) << " with a value";
            return nullptr;
        }
        return static_cast<T*>(e->Data);
    }

    Pigment_Struct* PigmentOf(const char* name) { return Value<Pigment_Struct>(name, PIGMENT_ID_TOKEN); }
    Tnormal_Struct* NormalOf(const char* name) { return Value<Tnormal_Struct>(name, TNORMAL_ID_TOKEN); }
    Texture_Struct* TextureOf(const char* name) { return Value<Texture_Struct>(name, TEXTURE_ID_TOKEN); }
    Finish_Struct* FinishOf(const char* name) { return Value<Finish_Struct>(name, FINISH_ID_TOKEN); }
    Material_Struct* MaterialOf(const char* name) { return Value<Material_Struct>(name, MATERIAL_ID_TOKEN); }

    static int Layers(const Texture_Struct* t)
    {
        // Counts from the head down to the last link: null gives 0, a lone texture 1, and the T of
        // OpenNamed 2.
        int n = 0;
        for (; t != nullptr; t = Next_Layer(t))
            ++n;
        return n;
    }

    // The error text of a scene, without its "Parse Error: " prefix.
    std::string ErrorText(const std::string& text)
    {
        const std::string t = ErrorOf(text).text;
        const std::string head = "Parse Error: ";
        // The prefix is cut only when the text really starts with it. Any other message, or an
        // empty one, comes back whole and so shows up in full in the failed comparison.
        return t.compare(0, head.size(), head) == 0 ? t.substr(head.size()) : t;
    }
    // The same for a text run after OpenNamed.
    std::string NamedErrorText(const std::string& text)
    {
        // The records are made outside the callable, so that only the reading of the text runs
        // under ErrorOf.
        OpenNamed(text);
        const std::string t = ErrorOf([&] { RunOpen(); }).text;
        const std::string head = "Parse Error: ";
        return t.compare(0, head.size(), head) == 0 ? t.substr(head.size()) : t;
    }
};

TEST_F(DeclareTexturesTest, NamedRecordsAreCopiedAndOutliveTheirSource)
{
    const std::int64_t before = mem_stats_current_mem_usage();
    // The sources are removed last. A copy that still shared a layer, pigment or finish with its
    // source would then point at a freed record when the checks below read it.
    OpenNamed("#declare P2 = P\n"
              "#declare N2 = N\n"
              "#declare F2 = F\n"
              "#declare T2 = T\n"
              "#declare M2 = M\n"
              "#declare D2 = D\n"
              "#undef P #undef N #undef F #undef T #undef M #undef D\n");
    RunOpen();
    for (const char* gone : {"P", "N", "F", "T", "M", "D"})
        EXPECT_EQ(Kind(gone), -1) << gone;

    ASSERT_NE(PigmentOf("P2"), nullptr);
    EXPECT_EQ(PigmentOf("P2")->pattern.type, PlainPattern);
    EXPECT_EQ(PigmentOf("P2")->colour, RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 0.0f));
    ASSERT_NE(NormalOf("N2"), nullptr);
    EXPECT_FLOAT_EQ(NormalOf("N2")->amount, 0.75f);
    ASSERT_NE(FinishOf("F2"), nullptr);
    EXPECT_FLOAT_EQ(FinishOf("F2")->diffuse, 0.3f);
    // The whole list is copied, layer by layer, with its own parts.
    Texture_Struct* t = TextureOf("T2");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Layers(t), 2);
    EXPECT_EQ(t->pattern.references, 1);
    ASSERT_NE(t->pigment, nullptr);
    EXPECT_FLOAT_EQ(t->pigment->colour.red(), 1.0f);
    EXPECT_NE(t->finish, nullptr);
    ASSERT_NE(MaterialOf("M2"), nullptr);
    EXPECT_NE(MaterialOf("M2")->texture, nullptr);
    // The kind is checked on the entry itself, before the cast, since no helper covers densities.
    Sym_Table_Entry* d = Entry("D2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Token_Number, DENSITY_ID_TOKEN);
    EXPECT_EQ(static_cast<Pigment_Struct*>(d->Data)->colour, RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f));

    // The parser still owns P2 to D2 up to this point, so comparing the memory use before Close
    // would count them as leaked.
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, RedeclarationFreesTheOldRecord)
{
    // Under the sanitizers these show no leak and no double free; the
    // tracked records are all returned once the parser has gone.
    const std::int64_t before = mem_stats_current_mem_usage();
    // Each name takes over the value of a name that has not been overwritten yet: F gets P's
    // pigment, then P gets N's normal, and so on. Keep saves the two layers before T turns into a
    // finish and then a float. "D = D" works only if the value is copied before the old record is
    // freed.
    OpenNamed("#declare Keep = T\n"
              "#declare T = F\n"
              "#declare T = 1;\n"
              "#declare F = P\n"
              "#declare P = N\n"
              "#declare N = M\n"
              "#declare M = D\n"
              "#declare D = Keep\n"
              "#declare D = D\n"
              "#local L = Keep\n"
              "#undef L\n");
    RunOpen();
    EXPECT_EQ(Kind("T"), FLOAT_ID_TOKEN);
    EXPECT_EQ(Kind("F"), PIGMENT_ID_TOKEN);
    EXPECT_EQ(Kind("P"), TNORMAL_ID_TOKEN);
    EXPECT_EQ(Kind("N"), MATERIAL_ID_TOKEN);
    EXPECT_EQ(Kind("M"), DENSITY_ID_TOKEN);
    // D went from density to texture and was then assigned to itself, so two layers here show that
    // the self-assignment lost nothing.
    ASSERT_NE(TextureOf("D"), nullptr);
    EXPECT_EQ(Layers(TextureOf("D")), 2);
    EXPECT_NE(TextureOf("D"), TextureOf("Keep"));
    EXPECT_EQ(Kind("L"), -1);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, MacroParametersAliasTheCallersRecords)
{
    const std::int64_t before = mem_stats_current_mem_usage();
    // In Set(P, F), X stands for P and Y for F, so the declaration inside replaces the caller's
    // pigment with a copy of the finish. Take instead makes a global Got and a local Own from the
    // same argument.
    OpenNamed("#macro Set(X, Y) #declare X = Y; #end\n"
              "#macro Take(X) #declare Got = X; #local Own = X; #end\n"
              "Set(P, F)\n"
              "Set(N, T)\n"
              "Take(M)\n");
    RunOpen();
    // By reference: the caller's P and N were assigned through X.
    ASSERT_NE(FinishOf("P"), nullptr);
    EXPECT_FLOAT_EQ(FinishOf("P")->diffuse, 0.3f);
    // Equal contents with different addresses mean a copy was stored. A shared record would be
    // freed twice, once for each name.
    EXPECT_NE(FinishOf("P"), FinishOf("F"));
    ASSERT_NE(TextureOf("N"), nullptr);
    EXPECT_EQ(Layers(TextureOf("N")), 2);
    EXPECT_NE(TextureOf("N"), TextureOf("T"));
    // Got is a copy of M; the macro's own copy went with its table.
    ASSERT_NE(MaterialOf("Got"), nullptr);
    EXPECT_NE(MaterialOf("Got"), MaterialOf("M"));
    EXPECT_EQ(Kind("X"), -1);
    EXPECT_EQ(Kind("Own"), -1);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, ArraysHoldCopiesOfOneKind)
{
    const std::int64_t before = mem_stats_current_mem_usage();
    // B is copied while A still holds its first elements, and must survive both the replacement of
    // A[1] and the #undef of A. C starts without a value and gets its kind, finish, from the one
    // element assigned to it.
    OpenNamed("#declare A = array[2] { T, T }\n"
              "#declare B = A;\n"
              "#declare A[1] = T\n"
              "#declare C = array[2]\n"
              "#declare C[1] = F\n"
              "#declare E = C;\n"
              "#undef A\n");
    RunOpen();
    auto* b = Value<Parser::QEL_ARRAY>("B", ARRAY_ID_TOKEN);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Type, TEXTURE_ID_TOKEN);
    ASSERT_NE(b->DataPtrs[0], nullptr);
    // Both elements were written as T, yet each has to be a record of its own, distinct from the
    // other and from T, because each is freed separately.
    EXPECT_NE(b->DataPtrs[0], b->DataPtrs[1]);
    EXPECT_NE(b->DataPtrs[0], TextureOf("T"));
    EXPECT_EQ(Layers(static_cast<Texture_Struct*>(b->DataPtrs[1])), 2);
    // The unset element of the copied array stays unset.
    auto* e = Value<Parser::QEL_ARRAY>("E", ARRAY_ID_TOKEN);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Type, FINISH_ID_TOKEN);
    EXPECT_EQ(e->DataPtrs[0], nullptr);
    ASSERT_NE(e->DataPtrs[1], nullptr);
    EXPECT_FLOAT_EQ(static_cast<Finish_Struct*>(e->DataPtrs[1])->diffuse, 0.3f);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, KindErrors)
{
    // The message names the kind the array already holds first, then the kind offered. The first
    // case clashes inside the braces, the others when an element is assigned. In the last one both
    // kinds are Pigment_Struct, so the check has to go by token number and not by struct.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"#declare A = array[2] { P, N }", "Attempted to redefine pigment identifier as normal identifier."},
        {"#declare A = array[1] { T }\n#declare A[0] = M",
         "Attempted to redefine texture identifier as material identifier."},
        {"#declare A = array[1] { F }\n#declare A[0] = 1;",
         "Attempted to redefine finish identifier as float identifier."},
        {"#declare A = array[1] { D }\n#declare A[0] = P",
         "Attempted to redefine density identifier as pigment identifier."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The baseline is taken anew for each case, so a leak is reported under the text that
        // caused it. After an error, Close has to release the named records as well as the array
        // the text had begun.
        const std::int64_t before = mem_stats_current_mem_usage();
        EXPECT_EQ(NamedErrorText(c.text), c.error);
        Close();
        EXPECT_EQ(mem_stats_current_mem_usage(), before);
    }
}

TEST_F(DeclareTexturesTest, BlocksAreReadIntoIdentifiers)
{
    const std::int64_t before = mem_stats_current_mem_usage();
    // The declaration after the layered texture reads it: the look-ahead for
    // another layer must not run that directive before the value is stored.
    Run("#declare P = pigment { rgb <1, 0, 0> };\n"
        "#declare N = normal { bumps 0.4 }\n"
        "#declare F = finish { diffuse 0.3 }\n"
        "#declare T = texture { pigment { P } finish { F } }\n"
        "#declare L = texture { pigment { rgb 1 } } texture { pigment { rgbt <0, 0, 1, 0.5> } };\n"
        "#declare L2 = L\n"
        "#declare M = material { texture { T } }\n"
        "#declare P2 = pigment { P }\n"
        "#local N2 = normal { N }\n"
        "#declare V = 1;\n");
    ASSERT_NE(PigmentOf("P"), nullptr);
    EXPECT_EQ(PigmentOf("P")->pattern.type, PlainPattern);
    EXPECT_EQ(PigmentOf("P")->colour, RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    ASSERT_NE(PigmentOf("P2"), nullptr);
    // Naming P inside a pigment block starts from a copy of it: the colour is equal, the record is
    // not the same.
    EXPECT_NE(PigmentOf("P2"), PigmentOf("P"));
    EXPECT_EQ(PigmentOf("P2")->colour, PigmentOf("P")->colour);
    ASSERT_NE(NormalOf("N"), nullptr);
    EXPECT_EQ(NormalOf("N")->pattern.type, BumpsPattern);
    EXPECT_FLOAT_EQ(NormalOf("N")->amount, 0.4f);
    ASSERT_NE(NormalOf("N2"), nullptr);
    EXPECT_FLOAT_EQ(NormalOf("N2")->amount, 0.4f);
    ASSERT_NE(FinishOf("F"), nullptr);
    EXPECT_FLOAT_EQ(FinishOf("F")->diffuse, 0.3f);

    Texture_Struct* t = TextureOf("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Layers(t), 1);
    EXPECT_EQ(t->pattern.type, PlainPattern);
    ASSERT_TRUE(t->pigment != nullptr && t->finish != nullptr);
    // Red 1 and diffuse 0.3 come from P and F, which the texture block names instead of spelling
    // them out.
    EXPECT_FLOAT_EQ(t->pigment->colour.red(), 1.0f);
    EXPECT_FLOAT_EQ(t->finish->diffuse, 0.3f);

    // The later block lies on top.
    Texture_Struct* l = TextureOf("L");
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(Layers(l), 2);
    ASSERT_NE(l->pigment, nullptr);
    // Transmit 0.5 occurs only in the second block, so finding it at the head proves the order.
    // The layer below is the first block, whose single number in "rgb 1" fills red, green and blue
    // and leaves filter and transmit at 0.
    EXPECT_FLOAT_EQ(l->pigment->colour.transmit(), 0.5f);
    ASSERT_NE(Next_Layer(l)->pigment, nullptr);
    EXPECT_EQ(Next_Layer(l)->pigment->colour, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f));
    ASSERT_NE(TextureOf("L2"), nullptr);
    EXPECT_EQ(Layers(TextureOf("L2")), 2);

    ASSERT_NE(MaterialOf("M"), nullptr);
    ASSERT_NE(MaterialOf("M")->texture, nullptr);
    EXPECT_NE(MaterialOf("M")->texture, t);
    // The normal block before V ends without a semicolon, so this shows that a directive following
    // such a value still runs.
    EXPECT_EQ(Kind("V"), FLOAT_ID_TOKEN);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, BlocksAsMacroArgumentsResultsAndArrayElements)
{
    const std::int64_t before = mem_stats_current_mem_usage();
    // A layered texture may end a macro body: the look-ahead meets the
    // macro's #end, which then runs.
    Run("#macro Two() texture { pigment { rgb 1 } } texture { pigment { rgb 0 } } #end\n"
        "#macro Take(X) #declare Got = X; #end\n"
        "#declare T = Two()\n"
        "Take(texture { pigment { rgb 1 } } texture { pigment { rgb 0 } })\n"
        "#declare GotT = Got\n"
        "Take(finish { phong 0.5 })\n"
        "#declare A = array[3] { pigment { rgb 1 }, pigment { rgb 0.5 } pigment { rgb 0 } }\n"
        "#declare B = array[2] { texture { pigment { rgb 1 } } texture { pigment { rgb 0 } }, T }\n");
    ASSERT_NE(TextureOf("T"), nullptr);
    EXPECT_EQ(Layers(TextureOf("T")), 2);
    ASSERT_NE(TextureOf("GotT"), nullptr);
    // GotT was copied from Got between the two calls of Take. It keeps its two layers although the
    // second call turns Got into a finish.
    EXPECT_EQ(Layers(TextureOf("GotT")), 2);
    ASSERT_NE(FinishOf("Got"), nullptr);
    EXPECT_FLOAT_EQ(FinishOf("Got")->phong, 0.5f);

    auto* a = Value<Parser::QEL_ARRAY>("A", ARRAY_ID_TOKEN);
    ASSERT_NE(a, nullptr);
    // No comma stands between the second and third pigment. Unlike textures, pigment blocks do not
    // join into layers, so the array still gets three elements.
    EXPECT_EQ(a->Type, PIGMENT_ID_TOKEN);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(a->DataPtrs[i], nullptr) << i;
        // The expected reds are 1, 0.5 and 0 for i = 0, 1 and 2, in the order the blocks were
        // written.
        EXPECT_FLOAT_EQ(static_cast<Pigment_Struct*>(a->DataPtrs[i])->colour.red(), 1.0f - 0.5f * float(i));
    }
    // Without a comma two texture blocks are one layered element.
    auto* b = Value<Parser::QEL_ARRAY>("B", ARRAY_ID_TOKEN);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Type, TEXTURE_ID_TOKEN);
    EXPECT_EQ(Layers(static_cast<Texture_Struct*>(b->DataPtrs[0])), 2);
    // This element is a single name, T, whose two layers came from the macro Two, so a layered
    // value is also copied whole into an array.
    EXPECT_EQ(Layers(static_cast<Texture_Struct*>(b->DataPtrs[1])), 2);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, UndefInsideTheValueDropsTheTarget)
{
    // The target's entry outlives the #undef until the value is stored,
    // then goes with it (under the sanitizers: no use after free).
    const std::int64_t before = mem_stats_current_mem_usage();
    // X is undefined after the first layer has been read, while the second is still open. Y
    // changes kind as well, from float to finish, with the #undef inside the block that replaces
    // it.
    Run("#declare X = pigment { rgb 1 }\n"
        "#declare X = texture { pigment { rgb 1 } } texture { #undef X pigment { rgb 0 } }\n"
        "#declare Y = 1;\n"
        "#declare Y = finish { #undef Y diffuse 0.2 }\n");
    // Neither the old pigment nor the finished texture may remain under the name; the memory
    // comparison below covers both records.
    EXPECT_EQ(Kind("X"), -1);
    EXPECT_EQ(Kind("Y"), -1);
    Close();
    EXPECT_EQ(mem_stats_current_mem_usage(), before);
}

TEST_F(DeclareTexturesTest, BlockErrors)
{
    // A texture with a pattern, whose two inner blocks are the parts of the pattern and not
    // layers. It is placed after and before a plain block below, since the two orders give
    // different messages.
    const char* const checker =
        "texture { checker texture { pigment { rgb 1 } } texture { pigment { rgb 0 } } }";
    const struct
    {
        // The fields are strings and not plain pointers because the first two texts are joined at
        // run time and have to outlive the expression that builds them.
        std::string text;
        std::string error;
    } cases[] = {
        {std::string("#declare T = ") + checker + " texture { pigment { rgb 1 } }",
         "Cannot layer over a patterned texture."},
        {std::string("#declare T = texture { pigment { rgb 1 } } ") + checker,
         "Cannot layer a patterned texture over another."},
        {"#declare P = pigment rgb 1", "Missing { after 'pigment', color keyword 'rgb' found instead"},
        {"#declare P = pigment { rgb 1", "No matching } in 'pigment', End of File found instead"},
        {"#declare N = normal { bumps 0.4", "No matching } in 'normal', End of File found instead"},
        {"#declare T = texture { pigment { rgb 1 } } texture { pigment { rgb 0 } ",
         "No matching } in 'texture', End of File found instead"},
        {"#declare F = finish diffuse 0.3", "Missing { after 'finish', diffuse found instead"},
        {"#declare M = material { texture { pigment { rgb 1 } }",
         "No matching } in 'material', End of File found instead"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::int64_t before = mem_stats_current_mem_usage();
        // Several of these texts end inside an open block, so the parser holds half-read records
        // when the error is raised. Close must still bring the memory use back to the baseline.
        EXPECT_EQ(ErrorText(c.text), c.error);
        Close();
        EXPECT_EQ(mem_stats_current_mem_usage(), before);
    }

    // The error stands where the second layer begins to be a problem.
    const auto f = ErrorOf(std::string("#declare T = texture { pigment { rgb 1 } }\n  ") + checker);
    EXPECT_EQ(f.line, 2);
}

} // namespace
