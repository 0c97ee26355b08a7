/*
 * Feeds short scene texts to the parser's tokenizer and checks the tokens, positions, errors and
 * symbol lookups that come back. A typical test opens a text, adds symbols to table level 1 if it
 * needs them, pulls tokens one at a time and compares their fields; errors are checked through
 * both the exception and the message collected by the front end. Opening a text starts over with a
 * new set of symbols, so identifiers must be declared after it and before the token that uses them
 * is read. The last test instead runs a parser as a task and has it open a real file through a
 * file server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/textstream.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsertext.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel;
using qel_base::FourCC;

// A parser whose tokenizer reads the given text as the file "t.qel"; its
// messages go to a collector on the test thread.
class TokenizerTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    TokenizerTest() : ParserText(u"t.qel", 3) {}
};

// One token as it should be delivered: category is compared with Token_Id and id with Function_Id.
// The two differ for words that share a category, as x gives 75 with X_TOKEN, and agree for words
// that form their own, as sphere gives 251 for both.
struct Expected
{
    int category;
    int id;
    const char* text; // null: not checked
    double value;     // checked for float constants
};

// A text and its complete token list. The loop that uses it demands the end of the file right
// after the last listed token, so a surplus token fails the case too.
struct TokenCase
{
    const char* input;
    std::vector<Expected> tokens;
};

TEST_F(TokenizerTest, FragmentsGiveTokens)
{
    // Bare numbers pin the values of the ids, so renumbering the tokens breaks these rows even
    // where the names still match. In the number row, .5 gains a leading zero in its text, and 3e,
    // an exponent without digits, keeps its letter but counts as 3.
    const std::vector<TokenCase> cases = {
        // Numbers in every form; numbers are never negative.
        {"1 1.5 .5 1e5 3e 1.e2 2E-3 007 4e+1 -2",
         {{62, FLOAT_TOKEN, "1", 1},
          {62, FLOAT_TOKEN, "1.5", 1.5},
          {62, FLOAT_TOKEN, "0.5", 0.5},
          {62, FLOAT_TOKEN, "1e5", 100000},
          {62, FLOAT_TOKEN, "3e", 3},
          {62, FLOAT_TOKEN, "1.e2", 100},
          {62, FLOAT_TOKEN, "2E-3", 0.002},
          {62, FLOAT_TOKEN, "007", 7},
          {62, FLOAT_TOKEN, "4e+1", 40},
          {DASH_TOKEN, DASH_TOKEN, "-", 0},
          {62, FLOAT_TOKEN, "2", 2}}},
        // A period before a letter is the member operator.
        {"a.x .y",
         {{IDENTIFIER_TOKEN, IDENTIFIER_TOKEN, "a", 0},
          {PERIOD_TOKEN, PERIOD_TOKEN, ".", 0},
          {75, X_TOKEN, "x", 0},
          {PERIOD_TOKEN, PERIOD_TOKEN, ".", 0},
          {75, Y_TOKEN, "y", 0}}},
        {"1.x", {{62, FLOAT_TOKEN, "1.", 1}, {75, X_TOKEN, "x", 0}}},
        // Two-character operators and every punctuation.
        {"!= ! <= < >= > !<",
         {{309, 309, "!", 0},
          {153, 153, "!", 0},
          {308, 308, "<", 0},
          {181, 181, "<", 0},
          {307, 307, ">", 0},
          {230, 230, ">", 0},
          {153, 153, "!", 0},
          {181, 181, "<", 0}}},
        {"$%&'()*+,-:;=?@[\\]^`{|}~/",
         {{150, 150, "$", 0},  {208, 208, "%", 0}, {104, 104, "&", 0}, {240, 240, "'", 0},
          {183, 183, "(", 0},  {232, 232, ")", 0}, {254, 254, "*", 0}, {215, 215, "+", 0},
          {132, 132, ",", 0},  {139, 139, "-", 0}, {128, 128, ":", 0}, {239, 239, ";", 0},
          {152, 152, "=", 0},  {222, 222, "?", 0}, {107, 107, "@", 0}, {184, 184, "[", 0},
          {109, 109, "\\", 0}, {233, 233, "]", 0}, {167, 167, "^", 0}, {108, 108, "`", 0},
          {182, 182, "{", 0},  {110, 110, "|", 0}, {231, 231, "}", 0}, {265, 265, "~", 0},
          {247, 247, "/", 0}}},
        // Comments nest; "//" means nothing inside a block comment.
        {"1 /* a /* b */ c // */ 2 // 9 */\n3 /**/ 4 /***/ 5 //",
         {{62, FLOAT_TOKEN, "1", 1},
          {62, FLOAT_TOKEN, "2", 2},
          {62, FLOAT_TOKEN, "3", 3},
          {62, FLOAT_TOKEN, "4", 4},
          {62, FLOAT_TOKEN, "5", 5}}},
        {"/ *", {{247, 247, "/", 0}, {254, 254, "*", 0}}},
        // Strings: only the quote loses its backslash; lines may be spanned.
        {R"("a\"b\n" "" "x
y")",
         {{255, 255, "a\"b\\n", 0}, {255, 255, "", 0}, {255, 255, "x\ny", 0}}},
        // Reserved words against identifiers; case matters.
        {"sphere colour color sin clock x red Sphere _a1 pi",
         {{251, 251, "sphere", 0},
          {93, 93, "colour", 0},
          {93, 93, "color", 0},
          {62, SIN_TOKEN, "sin", 0},
          {62, CLOCK_TOKEN, "clock", 0},
          {75, X_TOKEN, "x", 0},
          {91, RED_TOKEN, "red", 0},
          {170, 170, "Sphere", 0},
          {170, 170, "_a1", 0},
          {62, PI_TOKEN, "pi", 0}}},
        {"", {}},
        {"  \t\r\n ", {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        Open(c.input);
        for (const auto& e : c.tokens)
        {
            const auto& t = Next();
            // An assertion, not an expectation: once the text has run out, comparing the remaining
            // entries would only repeat the failure. It leaves the whole test, so later cases do
            // not run either.
            ASSERT_FALSE(t.End_Of_File);
            EXPECT_EQ(t.Token_Id, e.category);
            EXPECT_EQ(t.Function_Id, e.id);
            if (e.text != nullptr)
            {
                EXPECT_STREQ(t.Token_String, e.text);
            }
            // The value column means something for float constants only; the 0 in the other rows
            // is filler and is not compared.
            if (e.id == FLOAT_TOKEN)
            {
                EXPECT_DOUBLE_EQ(t.Token_Float, e.value);
            }
        }
        // One further read must give the end of the file, which also covers the cases with an
        // empty list, where this is the first read.
        const auto& t = Next();
        EXPECT_TRUE(t.End_Of_File);
        EXPECT_EQ(t.Token_Id, END_OF_FILE_TOKEN);
    }
}

TEST_F(TokenizerTest, ControlBytesInsideTheTextAreSkipped)
{
    // The length 5 is passed because the zero byte would otherwise end the string after "1". The
    // literal is split because an escape takes in the digits that follow it: unsplit, the zero
    // byte and the 2 would merge into one octal escape, and \x1a would swallow the 3.
    Open(std::string("1\0"
                     "2\x1a"
                     "3",
                     5));
    EXPECT_DOUBLE_EQ(Next().Token_Float, 1);
    EXPECT_DOUBLE_EQ(Next().Token_Float, 2);
    EXPECT_DOUBLE_EQ(Next().Token_Float, 3);
    EXPECT_TRUE(Next().End_Of_File);
}

TEST_F(TokenizerTest, LexicalErrorsWithPositions)
{
    struct ErrorCase
    {
        std::string input;
        std::string text;
        std::int64_t line;
        std::int64_t column;
    };
    // One character more than fits; LongestTextsThatFit shows that 255 are still accepted.
    const std::string longName(256, 'a');
    // Lines count from 1 and columns from 0. An error points at the start of the faulty item: the
    // number in "x 1e5." begins at column 2, and the open comment is reported at its outer opening
    // at column 1, since the single closing mark only ends the inner one. A string without an end
    // is reported at its quote, and #end at the letter after the hash sign. A backslash before a
    // line break makes a string unterminated, although a plain line break is allowed.
    const std::vector<ErrorCase> cases = {
        {"1.2.3", "Parse Error: Unexpected additional '.' in floating-point number", 1, 0},
        {"x 1e5.", "Parse Error: Unexpected additional '.' in floating-point number", 1, 2},
        {"a\n /* /* */ ", "Parse Error: No */ closing comment found.", 2, 1},
        {"a\n  \"abc", "Parse Error: No end quote for string.", 2, 2},
        {"\"ab\\\ncd\"", "Parse Error: Unterminated string literal.", 1, 0},
        {"a\n  \x01", "Parse Error: Illegal character in input file, value is 01.", 2, 2},
        {"x \xe9", "Parse Error: Illegal character in input file, value is e9.", 1, 2},
        {longName, "Parse Error: String too long.", 1, 0},
        {"\"" + longName + "\"", "Parse Error: String too long.", 1, 0},
        {std::string(256, '1'), "Parse Error: String too long.", 1, 0},
        {"sphere\n#end", "Parse Error: Mis-matched '#end'.", 2, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        // Messages of the case before are dropped, so that what is collected belongs to this input
        // alone.
        frontend.messages.clear();
        const Failure f = ErrorOf(c.input);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        // The offset is only required to be set; its exact value is not pinned here.
        EXPECT_GE(f.offset, 0);
    }
}

TEST_F(TokenizerTest, LongestTextsThatFit)
{
    // Names, string contents and numbers share the limit of 255 characters. The quotes of the
    // literal do not count towards it, as its 255 characters come back whole.
    const std::string name(255, 'b');
    const std::string literal(255, 's');
    // A 1 followed by 254 zeros is 255 characters long and has the value 1e254, still within the
    // range of a double.
    const std::string number = "1" + std::string(254, '0');
    Open(name + " \"" + literal + "\" " + number);
    EXPECT_EQ(std::string(Next().Token_String), name);
    const auto& s = Next();
    EXPECT_EQ(s.Token_Id, STRING_LITERAL_TOKEN);
    EXPECT_EQ(std::string(s.Token_String), literal);
    const auto& n = Next();
    EXPECT_EQ(n.Function_Id, FLOAT_TOKEN);
    EXPECT_DOUBLE_EQ(n.Token_Float, 1e254);
    // An exponent beyond the range of a double gives infinity and no error.
    Open("1e400");
    EXPECT_TRUE(std::isinf(Next().Token_Float));
}

TEST_F(TokenizerTest, PositionsOfTokens)
{
    // Token_File_Pos is the offset just past the token: 2 after "ab" and 6 after "cd". The
    // string's opening quote is at offset 10 and its closing quote at 13, which gives 14.
    Open("ab  cd\n   \"xy\"\r\n\tefg");
    const auto& a = Next();
    EXPECT_EQ(a.Token_Line_No, 1);
    EXPECT_EQ(a.Token_Col_No, 0);
    EXPECT_EQ(a.Token_File_Pos, 2u);
    const auto& c = Next();
    EXPECT_EQ(c.Token_Col_No, 4);
    EXPECT_EQ(c.Token_File_Pos, 6u);
    // A string's column is that of its first character.
    const auto& s = Next();
    EXPECT_EQ(s.Token_Line_No, 2);
    EXPECT_EQ(s.Token_Col_No, 4);
    EXPECT_EQ(s.Token_File_Pos, 14u);
    const auto& e = Next();
    EXPECT_EQ(e.Token_Line_No, 3);
    EXPECT_EQ(e.Token_Col_No, 1);
    EXPECT_EQ(e.FileHandle->name(), std::u16string(u"t.qel"));

    // Operators, after comments and at the end of the text, point at their
    // first character.
    Open("<= /* c */ / // d\n  != {\t! b <");
    // Columns worked out by hand: the comment fills columns 3 to 9 of the first line, so the slash
    // stands at 11. On the second line the tab at column 6 is one column wide, which puts the
    // exclamation mark at 7.
    const std::vector<std::pair<int, std::int64_t>> operators = {
        {REL_LE_TOKEN, 0},      {SLASH_TOKEN, 11},     {REL_NE_TOKEN, 2},      {LEFT_CURLY_TOKEN, 5},
        {EXCLAMATION_TOKEN, 7}, {IDENTIFIER_TOKEN, 9}, {LEFT_ANGLE_TOKEN, 11},
    };
    for (const auto& [id, column] : operators)
    {
        const auto& t = Next();
        EXPECT_EQ(t.Function_Id, id);
        EXPECT_EQ(t.Token_Col_No, column);
    }
    EXPECT_TRUE(Next().End_Of_File);
}

TEST_F(TokenizerTest, LeadingHighBytesMarkTheSceneAsUtf8)
{
    Open("\xEF\xBB\xBFsphere");
    EXPECT_EQ(Next().Token_Id, SPHERE_TOKEN);
    EXPECT_EQ(scene->stringEncoding, 1);

    // A high byte that is not at the start leaves the encoding at 0, and the mark set by the
    // previous text does not carry over. The byte itself is never read as a token here.
    Open("sphere \xEF");
    EXPECT_EQ(Next().Token_Id, SPHERE_TOKEN);
    EXPECT_EQ(scene->stringEncoding, 0);

    // Which high bytes lead the text makes no difference: these two give the same encoding value
    // as the three above, and they are skipped without giving a token.
    Open("\xFF\xFE");
    EXPECT_TRUE(Next().End_Of_File);
    EXPECT_EQ(scene->stringEncoding, 1);
}

TEST_F(TokenizerTest, UngetAndEndOfFile)
{
    Open("a b");
    EXPECT_STREQ(Next().Token_String, "a");
    parser->Unget_Token();
    parser->Unget_Token(); // one level deep
    EXPECT_STREQ(Next().Token_String, "a");
    EXPECT_STREQ(Next().Token_String, "b");
    // The end of the file can be read repeatedly and keeps giving the same answer.
    EXPECT_TRUE(Next().End_Of_File);
    EXPECT_TRUE(Next().End_Of_File);
    // Five reads came after the first token was opened up for rereading, yet the count is 2:
    // neither the token read again after the unget nor the end of the file is counted twice or at
    // all.
    EXPECT_EQ(parser->TokenCount(), 2u);
    static_assert(std::is_same_v<decltype(parser->TokenCount()), std::uint64_t>);
}

TEST_F(TokenizerTest, TokenStringsAndCategories)
{
    // Ids with two spellings return one fixed word: 93 is both "colour" and "color" in the text
    // but is named "color" in messages. An unassigned id such as 92, and ids outside the list such
    // as 576 and -1, give an empty string.
    EXPECT_STREQ(Parser::Get_Token_String(93), "color");
    EXPECT_STREQ(Parser::Get_Token_String(92), "");
    EXPECT_STREQ(Parser::Get_Token_String(131), "color_map");
    EXPECT_STREQ(Parser::Get_Token_String(362), "fade_colour");
    EXPECT_STREQ(Parser::Get_Token_String(151), "End of File");
    EXPECT_STREQ(Parser::Get_Token_String(576), "");
    EXPECT_STREQ(Parser::Get_Token_String(-1), "");

    // CategoryOf is called on a parser object, so one has to be opened first, even over an empty
    // text.
    Open("");
    // The ends of the grouped ranges: ids 0 to 61 map to 62, 62 to 74 map to 75, and 75 to 90 map
    // to 91. A number can therefore be the category of one group and an id in the next, as 62 is,
    // so Token_Id and Function_Id must never be mixed up. The ids tested from 91 on map to
    // themselves.
    EXPECT_EQ(parser->CategoryOf(0), 62);
    EXPECT_EQ(parser->CategoryOf(61), 62);
    EXPECT_EQ(parser->CategoryOf(62), 75);
    EXPECT_EQ(parser->CategoryOf(74), 75);
    EXPECT_EQ(parser->CategoryOf(75), 91);
    EXPECT_EQ(parser->CategoryOf(90), 91);
    EXPECT_EQ(parser->CategoryOf(91), 91);
    EXPECT_EQ(parser->CategoryOf(93), 93);
    EXPECT_EQ(parser->CategoryOf(575), 575);

    // Every id but the five unassigned has a word; only five ids have two.
    int rows[LAST_TOKEN] = {};
    for (const auto& r : Reserved_Words)
    {
        // The range is asserted before the number is used as an index, so a bad row in the table
        // ends the test and does not write outside the array.
        ASSERT_GE(r.Token_Number, 0);
        ASSERT_LT(r.Token_Number, LAST_TOKEN);
        ++rows[r.Token_Number];
    }
    for (int id = 0; id < LAST_TOKEN; ++id)
    {
        const bool unassigned = id == 92 || id == 129 || id == 223 || id == 283 || id == 363;
        const bool doubled = id == 93 || id == 131 || id == 224 || id == 284 || id == 362;
        EXPECT_EQ(rows[id], unassigned ? 0 : (doubled ? 2 : 1)) << id;
    }
}

TEST_F(TokenizerTest, HashOfNames)
{
    EXPECT_EQ(Parser::get_hash_value(""), 0);
    EXPECT_EQ(Parser::get_hash_value("a"), 97);
    // Each step doubles the hash and combines it with the next byte by exclusive or: 97 doubled is
    // 194, combined with 98 that is 160, and the remainder by 257 leaves it at 160.
    EXPECT_EQ(Parser::get_hash_value("ab"), ((97 * 2) ^ 98) % 257);
    // Bytes above 127 count as negative: 0xFFFFFFFF is a multiple of 257.
    EXPECT_EQ(Parser::get_hash_value("\xff"), 0);
}

TEST_F(TokenizerTest, SymbolTableLevels)
{
    Open("A A sphere B");
    // Level 1 exists as soon as a text is open; level 0 holds the reserved words, as the lookup of
    // "sphere" further down shows.
    Sym_Table_Entry* outer = parser->Add_Symbol(1, "A", FLOAT_ID_TOKEN);
    outer->Data = new double(1.0);
    // A reserved word cannot be redeclared: level 0 is searched first.
    parser->Add_Symbol(1, "sphere", FLOAT_ID_TOKEN)->Data = new double(9.0);

    // A declared identifier arrives in two layers: Token_Id says how it may be used, here as a
    // float value, and Function_Id says what was declared. The token also carries the level where
    // the name was found and the value itself.
    const auto& a = Next();
    EXPECT_EQ(a.Token_Id, FLOAT_FUNCT_TOKEN);
    EXPECT_EQ(a.Function_Id, FLOAT_ID_TOKEN);
    EXPECT_EQ(a.Table_Index, 1);
    EXPECT_EQ(*static_cast<double*>(a.Data), 1.0);

    // An inner level hides the outer one.
    parser->Add_Sym_Table();
    EXPECT_EQ(parser->Table_Index(), 2);
    auto* inner = parser->Add_Symbol(2, "A", VECTOR_ID_TOKEN);
    inner->Data = new Vector3d(1, 2, 3);
    const auto& a2 = Next();
    EXPECT_EQ(a2.Token_Id, VECTOR_FUNCT_TOKEN);
    EXPECT_EQ(a2.Function_Id, VECTOR_ID_TOKEN);
    EXPECT_EQ(a2.Table_Index, 2);
    EXPECT_EQ(a2.Data, inner->Data);

    // Still the reserved word, despite the float declared under the same name above; the
    // undeclared B comes through as a plain identifier.
    EXPECT_EQ(Next().Token_Id, SPHERE_TOKEN);
    EXPECT_EQ(Next().Token_Id, IDENTIFIER_TOKEN);

    // Find_Symbol looks at the given level only and does not fall back to others, so both A
    // entries can be reached. A level above the current one or below zero gives null.
    EXPECT_EQ(parser->Find_Symbol(2, "A"), inner);
    EXPECT_EQ(parser->Find_Symbol(1, "A"), outer);
    EXPECT_EQ(parser->Find_Symbol(3, "A"), nullptr);
    EXPECT_EQ(parser->Find_Symbol(-1, "A"), nullptr);
    EXPECT_NE(parser->Find_Symbol(0, "sphere"), nullptr);

    parser->Remove_Symbol(2, "A", false, nullptr, 0);
    EXPECT_EQ(parser->Find_Symbol(2, "A"), nullptr);
    EXPECT_THROW(parser->Remove_Symbol(2, "A", false, nullptr, 0), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Tried to free undefined symbol");
    // With the third argument true, the call is about an array element reached through a pointer
    // and not about the name; a null pointer there is an error, and the symbol A is left in place.
    EXPECT_THROW(parser->Remove_Symbol(1, "A", true, nullptr, FLOAT_FUNCT_TOKEN), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Invalid array element!");

    // Every kind of value that can be declared today is freed with its
    // table (the sanitizer build checks that nothing leaks).
    parser->Add_Symbol(2, "C", COLOUR_ID_TOKEN)->Data = new RGBFTColour();
    parser->Add_Symbol(2, "U", UV_ID_TOKEN)->Data = new Vector2d(1, 2);
    parser->Add_Symbol(2, "F", VECTOR_4D_ID_TOKEN)->Data = new double[4]();
    parser->Add_Symbol(2, "S", STRING_ID_TOKEN)->Data = new qel_base::UCS2[3]{u'h', u'i', 0};
    parser->Destroy_Table(2);
    // Ending the tokenizer removes the remaining levels as well, which leaves the index at -1, the
    // state without any table.
    parser->Terminate_Tokenizer();
    EXPECT_EQ(parser->Table_Index(), -1);
}

TEST_F(TokenizerTest, TooManyNestedSymbolTables)
{
    Open("");
    // Levels run from 0 to 99. The failed attempt to add another must leave the index at 99, so
    // that the tables that exist can still be taken down.
    while (parser->Table_Index() < 99)
        parser->Add_Sym_Table();
    EXPECT_THROW(parser->Add_Sym_Table(), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Too many nested symbol tables");
    EXPECT_EQ(parser->Table_Index(), 99);
}

TEST_F(TokenizerTest, EntryReferences)
{
    Open("");
    Sym_Table_Entry* e = parser->Add_Symbol(1, "R", FLOAT_ID_TOKEN);
    e->Data = new double(2.0);
    parser->Acquire_Entry_Reference(nullptr);
    parser->Acquire_Entry_Reference(e);
    // A new entry starts with one reference, which belongs to its table; acquiring adds the
    // second, and acquiring null does nothing.
    EXPECT_EQ(e->ref_count, 2);
    // The table lets go of it; the remaining reference keeps it alive.
    parser->Remove_Symbol(1, "R", false, nullptr, 0);
    EXPECT_EQ(e->ref_count, 1);
    EXPECT_EQ(*static_cast<double*>(e->Data), 2.0);
    // The count is forced to its highest value to show that one more reference is refused and not
    // wrapped round to zero, which would free an entry still in use.
    e->ref_count = 65535;
    EXPECT_THROW(parser->Acquire_Entry_Reference(e), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Too many unresolved references to symbol");
    // The true count is put back first, so that the release below drops the last reference.
    e->ref_count = 1;
    parser->Release_Entry_Reference(1, e); // freed now

    Sym_Table_Entry* z = parser->Add_Symbol(1, "Z", FLOAT_ID_TOKEN);
    z->ref_count = 0;
    EXPECT_THROW(parser->Release_Entry_Reference(1, z), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(),
              "Parse Error: Internal error: Symbol reference counter underflow");
    // Restored so that the table can release the entry in the normal way when the parser goes.
    z->ref_count = 1;
}

TEST_F(TokenizerTest, DeprecatedIdentifiersWarn)
{
    Open("Old Old Once Once");
    auto deprecate = [&](const char* name, std::uint16_t flags, const char* text)
    {
        Sym_Table_Entry* e = parser->Add_Symbol(1, name, FLOAT_ID_TOKEN);
        e->Data = new double(0.0);
        e->Flags = flags;
        // One character more than the text, for the terminating zero that strcpy writes.
        e->Deprecation_Message = new char[std::strlen(text) + 1];
        std::strcpy(e->Deprecation_Message, text);
    };
    // With the first flag alone, both uses of Old warn; the additional flag limits Once to its
    // first use. Four identifiers are read and three warnings result.
    deprecate("Old", SYM_ENTRY_FLAG_DEPRECATED, "Old is old.");
    deprecate("Once", SYM_ENTRY_FLAG_DEPRECATED | SYM_ENTRY_FLAG_DEPRECATED_ONCE, "Once is old.");
    for (int i = 0; i < 4; ++i)
        Next();
    EXPECT_EQ(Texts(FourCC("Warn")),
              (std::vector<std::string>{"Parse Warning: Old is old.", "Parse Warning: Old is old.",
                                        "Parse Warning: Once is old."}));
    // The warning names the identifier's position.
    EXPECT_EQ(Messages()[0].TryGetLong(FourCC("Colu"), -1), 0);
    EXPECT_EQ(Messages()[1].TryGetLong(FourCC("Colu"), -1), 4);
}

TEST_F(TokenizerTest, ParametersAndFlagsOfOtherParts)
{
    // Each call of Next() below takes one word from this text in order, so adding or removing a
    // read shifts what the later checks see.
    Open("P M M Q sphere Q");
    Sym_Table_Entry* target = parser->Add_Symbol(1, "T", FLOAT_ID_TOKEN);
    target->Data = new double(4.0);
    Sym_Table_Entry* p = parser->Add_Symbol(1, "P", PARAMETER_ID_TOKEN);
    // P holds pointers to the type and value fields of T. The token for P must hand on exactly
    // those, so that a change made through the parameter reaches T.
    p->Data = new Param_Reference{&target->Token_Number, &target->Data, 1, nullptr};
    parser->Add_Symbol(1, "M", MACRO_ID_TOKEN);
    parser->Add_Symbol(1, "Q", FLOAT_ID_TOKEN)->Data = new double(1.0);

    const auto& t = Next();
    EXPECT_EQ(t.Function_Id, FLOAT_ID_TOKEN);
    EXPECT_EQ(t.NumberPtr, &target->Token_Number);
    EXPECT_EQ(t.DataPtr, &target->Data);
    EXPECT_EQ(*static_cast<double*>(t.Data), 4.0);

    // A macro name is a token only while directives are off.
    parser->Ok_To_Declare = 0;
    EXPECT_EQ(Next().Token_Id, MACRO_ID_TOKEN);
    parser->Ok_To_Declare = 1;
    EXPECT_THROW(Next(), qel_base::Exception);
    // (This macro identifier has no macro behind it.)
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Error in Invoke_Macro");

    // Skipped branches look nothing up; the argument of #ifdef not even the
    // reserved words.
    parser->Skipping = true;
    EXPECT_EQ(Next().Token_Id, IDENTIFIER_TOKEN);
    parser->Skipping = false;
    parser->Inside_Ifdef = true;
    EXPECT_EQ(Next().Token_Id, IDENTIFIER_TOKEN);
    EXPECT_STREQ(parser->CurrentToken().Token_String, "sphere");
    EXPECT_EQ(Next().Token_Id, IDENTIFIER_TOKEN);
    parser->Inside_Ifdef = false;
}

// An array of the sizes 2 and 3 whose slot i holds i, slot 4 empty.
Parser::QEL_ARRAY* MakeArray()
{
    auto* a = new Parser::QEL_ARRAY{};
    a->Dims = 2;
    a->Type = FLOAT_ID_TOKEN;
    a->Total = 6;
    a->Sizes[0] = 2;
    a->Sizes[1] = 3;
    // The strides turn subscripts into a slot: first times 3 plus second times 1. So [1][2] is
    // slot 5, [0][1] is slot 1 and [1][1] is slot 4, the empty one.
    a->Mags[0] = 3;
    a->Mags[1] = 1;
    a->DataPtrs = new void*[6];
    for (int i = 0; i < 6; ++i)
        a->DataPtrs[i] = i == 4 ? nullptr : new double(i);
    return a;
}

TEST_F(TokenizerTest, ArraySubscripts)
{
    Open("A[1][2] A [0] [ 1 ] A , A[1][1]");
    parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN)->Data = MakeArray();

    // The subscripts are consumed as part of the token, which then looks like a float identifier.
    // Its text is again "A", although several tokens were read to find the element.
    const auto& e = Next();
    EXPECT_EQ(e.Token_Id, FLOAT_FUNCT_TOKEN);
    EXPECT_EQ(e.Function_Id, FLOAT_ID_TOKEN);
    EXPECT_TRUE(e.is_array_elem);
    EXPECT_EQ(*static_cast<double*>(e.Data), 5.0);
    EXPECT_STREQ(e.Token_String, "A");
    EXPECT_EQ(e.Table_Index, 1);

    EXPECT_EQ(*static_cast<double*>(Next().Data), 1.0);

    // Without subscripts the name is the whole array.
    const auto& whole = Next();
    EXPECT_EQ(whole.Token_Id, ARRAY_ID_TOKEN);
    EXPECT_FALSE(whole.is_array_elem);
    // Finding out that the name has no subscripts takes a look at the following token; the comma
    // must not be lost by that.
    EXPECT_EQ(Next().Token_Id, COMMA_TOKEN);

    EXPECT_THROW(Next(), qel_base::Exception);
    EXPECT_EQ(Texts(FourCC("ErrF")).back(), "Parse Error: Attempt to access uninitialized array element.");

    // The uninitialised element may stand where a declaration names it.
    Open("A[1][1]");
    // The second Open starts with a new table, so the array has to be declared again.
    parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN)->Data = MakeArray();
    parser->Allow_Undefined_Elem = true;
    const auto& empty = Next();
    EXPECT_TRUE(empty.is_array_elem);
    EXPECT_EQ(empty.Data, nullptr);
    // An element is removed through the pointer the token supplied, not by name, so the name may
    // be null. Removing one that is already empty leaves it empty.
    parser->Remove_Symbol(1, nullptr, true, empty.DataPtr, empty.Token_Id);
    EXPECT_EQ(*empty.DataPtr, nullptr);
}

TEST_F(TokenizerTest, BadArraySubscripts)
{
    // Sizes 2 and 3 allow subscripts up to 1 and 2. The value is tested before it becomes an
    // integer: -0.5 would be cut to 0, and 3000000000 does not fit a signed 32-bit integer, yet
    // both are refused. Too few subscripts and a wrong bracket are errors as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A[2][0]", "Parse Error: Array subscript out of range"},
        {"A[0][3]", "Parse Error: Array subscript out of range"},
        {"A[-0.5][0]", "Parse Error: Negative subscript"},
        {"A[1e300][0]", "Parse Error: Array subscript out of range"},
        {"A[3000000000][0]", "Parse Error: Array subscript out of range"},
        {"A[0]", "Parse Error: Expected '[', End of File found instead"},
        {"A[0)", "Parse Error: Expected ']', ) found instead"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        Open(c.first);
        parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN)->Data = MakeArray();
        EXPECT_THROW(Next(), qel_base::Exception);
        EXPECT_EQ(Texts(FourCC("ErrF")).back(), c.second);
    }
    // Just below zero still selects the first element.
    Open("A[-1e-11][0]");
    parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN)->Data = MakeArray();
    EXPECT_EQ(*static_cast<double*>(Next().Data), 0.0);
}

TEST_F(TokenizerTest, StopRequestEndsTheTokenStream)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "1 ";
    Open(text);
    // The request is made before the first read, yet it takes effect only at the call after 2500
    // delivered tokens: the tokenizer looks for it at intervals, not at each token. The text holds
    // 3000 tokens so that this point is reached.
    parser->RequestStop();
    bool stopped = false;
    std::uint64_t delivered = 0;
    try
    {
        for (int i = 0; i < 3000; ++i)
        {
            Next();
            ++delivered;
        }
    }
    catch (const qel::Task::StopThreadException&)
    {
        stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(delivered, 2500u);
}

// A parse task that opens the scene through the file services and
// tokenizes it.
class TokenizingParser : public Parser
{
public:
    explicit TokenizingParser(const std::shared_ptr<SceneData>& sd) : Parser(sd, false, 0.0) {}
    // Stop() is called here because ids and this class's Run() are already gone when the base
    // destructor runs.
    ~TokenizingParser() override { Stop(); }

    std::vector<int> ids;

protected:
    // The first token is fetched before the loop's test, so the end of the file is never recorded
    // and an empty file would leave ids empty.
    void Run() override
    {
        Initialize_Tokenizer();
        for (Get_Token(); !CurrentToken().End_Of_File; Get_Token())
            ids.push_back(CurrentToken().Function_Id);
    }
};

TEST(TokenizerFileTest, TheSceneFileIsOpenedThroughTheFileServices)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir temp("qeltok");
    ASSERT_TRUE(temp.Write("a.qel", "sphere 1"));
    const qel_base::UCS2String path = qel_base::UTF8toUCS2Lenient(temp.At("a.qel"));

    // The same file exists on disk both times; what changes is whether the file server lists it.
    // The second round shows that the parser depends on the server's answer and does not simply
    // open the path.
    for (bool known : {true, false})
    {
        SCOPED_TRACE(known);
        qel_test::FileServer frontend(known ? std::vector<qel_base::UCS2String>{path}
                                            : std::vector<qel_base::UCS2String>{});
        auto scene = std::make_shared<SceneData>();
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->inputFile = path;
        // Declared before the task so that it is destroyed after it: the task is stopped first and
        // its data freed afterwards.
        std::unique_ptr<Task::TaskData> data;
        TokenizingParser task(scene);
        data.reset(task.GetDataPtr());
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        task.Start([&done] { done.set_value(); });
        // The wait is bounded, so a task that hangs fails the test and does not block the run. The
        // ids are read only after the task has reported its end.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (known)
        {
            EXPECT_EQ(task.FailureCode(), 0);
            EXPECT_EQ(task.ids, (std::vector<int>{SPHERE_TOKEN, FLOAT_TOKEN}));
            EXPECT_EQ(scene->inputFile, path);
        }
        else
        {
            EXPECT_EQ(task.FailureCode(), -7);
            // Any matching message in the list is enough, whatever else the parser sent and in
            // whatever order.
            EXPECT_TRUE(frontend.WaitFor(
                [](const qel_test::FileServer::MessageList& list)
                {
                    for (const auto& m : list)
                        if (m.GetIdentifier() == FourCC("ErrF") &&
                            m.GetString(FourCC("ETxt")) == "Parse Error: Cannot open input file.")
                            return true;
                    return false;
                }));
        }
    }
    qel_base::ResetSessionHooks();
}

} // namespace
