/*
 * Checks the parser's string handling from the literal to the message: string functions, escapes,
 * source encodings, path names, comparisons, declared strings and the static UCS-2 helpers. Most
 * tests open a short text, set the scene's encoding and read one string expression through Eval or
 * ErrorOf, which compare a value or an error text. The others call the parser directly, because
 * they need a symbol defined beforehand, a whole run of directives, or a helper that takes raw
 * units. The encoding has to be set after Open and before the first token is read.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Parser;
using qel_test::parser_messages::kDebug;
using qel_test::parser_messages::kError;
using qel_test::parser_messages::kPossible;
using qel_test::parser_messages::kWarning;

class StringsTest : public ::testing::Test
{
protected:
    // Reads one string expression from text, which it must use up.
    std::u16string Eval(const std::string& text, int version = 370, int encoding = 0, bool pathname = false)
    {
        // The version matters as well as the text: non-ASCII bytes that turn into blanks at 370
        // are kept at 310.
        Parser& p = reader.Open(text, version);
        reader.scene->stringEncoding = encoding;
        std::unique_ptr<qel_base::UCS2[]> s(p.Parse_String(pathname, true));
        EXPECT_TRUE(s != nullptr) << text;
        // One more token must be the end of the file, so an expression that stops early fails here
        // even when its value is right.
        p.Get_Token();
        EXPECT_TRUE(p.CurrentToken().End_Of_File) << "text left after: " << text;
        // A null result has already failed above; the empty string only keeps the test from
        // reading through it. A real result is copied up to its first zero unit.
        return s ? std::u16string(s.get()) : std::u16string();
    }

    std::string ErrorOf(const std::string& source, int version = 370, int encoding = 0)
    {
        Parser& p = reader.Open(source, version);
        reader.scene->stringEncoding = encoding;
        // The lambda owns the string, so one that is returned without an error is freed.
        const std::string text =
            reader.ErrorOf([&] { std::unique_ptr<qel_base::UCS2[]> s(p.Parse_String(false, true)); }).text;
        const std::string head = "Parse Error: ";
        // Drops the common prefix to keep the tables short. A text without it comes back whole and
        // so shows up in the comparison.
        return text.compare(0, head.size(), head) == 0 ? text.substr(head.size()) : text;
    }

    // Each Open starts with an empty message list, so Texts shows what the latest text caused.
    qel_test::ParserText reader{u"strings.qel"};
};

struct StringCase
{
    const char* text;
    std::u16string expected;
};

TEST_F(StringsTest, FunctionsAndLiterals)
{
    const StringCase cases[] = {
        {R"("plain")", u"plain"},
        {R"(str(3.14159, 0, 2))", u"3.14"},
        {R"(str(5, -4, 1))", u"05.0"},
        {R"(str(5, 3, -1))", u"5.000000"},
        {R"(str(2.5 0 1))", u"2.5"},
        {R"(str(1, 300, 2))", u"<invalid>"},
        {R"(str(1e300, 0, 2))", u"1e+300"},
        {R"(str(1, 1e30, 2))", u"<invalid>"},
        {R"(vstr(3, <1,2,3>, ", ", 0, 1))", u"1.0, 2.0, 3.0"},
        {R"(vstr(1, <1,2>, "/", 0, 0))", u"1/2"},
        {R"(vstr(3, 5, ",", 0, 0))", u"5,0,0"},
        {R"(vstr(9, <1,2,3,4,5>, "", 0, 0))", u"12345"},
        {R"(concat("a", "b" "c"))", u"abc"},
        {R"(concat(str(2.5,0,1), "abc"))", u"2.5abc"},
        {R"(chr(65))", u"A"},
        {R"(chr(0))", u""},
        {R"(chr(65535))", std::u16string(1, char16_t(0xFFFF))},
        {R"(substr("hello", 2, 3))", u"ell"},
        {R"(substr("hello", 5, 1))", u"o"},
        {R"(substr("hello", 6, 0))", u""},
        {R"(substr("hello", 0, 0))", u""},
        {R"(strupr("abc"))", u"ABC"},
        {R"(strlwr("AbC1"))", u"abc1"},
        {R"(datetime(0))", u"2000-01-01 00:00:00Z"},
        {R"(datetime(0.5))", u"2000-01-01 12:00:00Z"},
        {R"(datetime(-1))", u"1999-12-31 00:00:00Z"},
        {R"(datetime(0, "%Y"))", u"2000"},
        {R"(datetime(0, "%j %w"))", u"001 6"},
        // Past the 32-bit limit of seconds after 1970.
        {R"(datetime(20000))", u"2054-10-04 00:00:00Z"},
        {R"(datetime(-40000))", u"1890-06-26 00:00:00Z"},
        // Escapes.
        {R"("a\tb")", u"a\tb"},
        {R"("\\\'\a\b\f\n\r\v")", u"\\'\a\b\f\n\r\v"},
        {R"("\u0041x")", u"Ax"},
        {R"("\u41zz")", u"A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Eval(c.text), c.expected) << c.text;
    EXPECT_TRUE(reader.Texts(kWarning).empty());
}

TEST_F(StringsTest, ErrorsOfFunctionsAndEscapes)
{
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"chr(65536)", "Value 65536 cannot be used in chr(...)."},
        {"chr(-1)", "Value -1 cannot be used in chr(...)."},
        {"chr(1e20)", "Value 100000000000000000000 cannot be used in chr(...)."},
        {R"(substr("hello", 5, 2))", "Illegal parameters in substr."},
        {R"(substr("hello", 0, 1))", "Illegal parameters in substr."},
        {R"(substr("hello", -1, 0))", "Illegal parameters in substr."},
        {R"(substr("hello", 2147483647, 2147483647))", "Illegal parameters in substr."},
        {R"(substr("hello", 1e300, -1e300))", "Illegal parameters in substr."},
        {R"(datetime(0, ""))", "Empty format string."},
        {R"(datetime(1e300))", "Illegal parameters in datetime."},
        {R"(vstr(2, <1,2>, ",", 100000, 0))", "Illegal parameters in vstr."},
        // Not-a-number arguments (infinity minus infinity) are refused.
        {R"(str(1, (1/0)-(1/0), 0))", "Illegal parameters in str."},
        {R"(vstr(2, 1, ",", 0, (1/0)-(1/0)))", "Illegal parameters in vstr."},
        {R"(substr("hello", (1/0)-(1/0), 1))", "Illegal parameters in substr."},
        {R"(datetime((1/0)-(1/0)))", "Illegal parameters in datetime."},
        {R"(chr((1/0)-(1/0)))", "Value nan cannot be used in chr(...)."},
        {R"("\q")", "Illegal escape sequence in string."},
        {R"("\u41")", "Unexpected end of escape sequence in text string."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;

    // Doubled in a loop, a string stops at 2^24 units.
    EXPECT_EQ(
        ErrorOf(R"(#declare S = "0123456789abcdef"; #for (I, 1, 21) #declare S = concat(S, S); #end S)"),
        "String too long.");
    // These two lines fix the limit: 201 characters are refused for their length, while 200 pass
    // that check and fail only in the formatting step.
    EXPECT_EQ(ErrorOf("datetime(0, \"" + std::string(201, 'x') + "\")"), "Format string too long.");
    EXPECT_EQ(ErrorOf("datetime(0, \"" + std::string(200, 'x') + "\")"),
              "Invalid formatting code in format string, or resulting string too long.");
    EXPECT_EQ(ErrorOf("str 1"), "Expected '(', float function 'float constant' found instead");
    EXPECT_EQ(ErrorOf("substr(\"a\", 1, 1"), "Expected ')', End of File found instead");
    EXPECT_EQ(ErrorOf("12"), "Expected 'string expression', float function 'float constant' found instead");
}

TEST_F(StringsTest, WideFieldsAreFormattedWhole)
{
    // A component longer than any fixed buffer keeps all its digits.
    const std::u16string s = Eval(R"(vstr(2, <1,2>, ";", 2000, 1000))");
    // Two fields of 2000 units and one separator make 4001.
    ASSERT_EQ(s.size(), 2000u * 2 + 1);
    // The number is right-aligned: one digit, the point and 1000 decimals take 1002 units, so it
    // starts 1002 before the end of its field.
    EXPECT_EQ(s.substr(2000 - 1002, 3), u"1.0");
    EXPECT_EQ(s[2000], u';');
    EXPECT_EQ(s.substr(4001 - 1002, 3), u"2.0");
}

TEST_F(StringsTest, CaseChangesKeepUnitsWithoutMapping)
{
    // Units above 255 and Latin-1 units pass unchanged, with one warning
    // per call.
    EXPECT_EQ(Eval(R"(strupr("a\u0101\u00e9\uffffz"))"), std::u16string(u"A\u0101\u00e9\uffffZ"));
    // Three units of the text lie outside ASCII, yet the list holds a single warning.
    EXPECT_EQ(reader.Texts(kWarning),
              std::vector<std::string>{
                  "Parse Warning: Non-ASCII charcater in string, strupr may not work as expected."});
    EXPECT_EQ(Eval(R"(strlwr("\u0130\u00c9B"))"), std::u16string(u"\u0130\u00c9b"));
    EXPECT_EQ(reader.Texts(kWarning),
              std::vector<std::string>{
                  "Parse Warning: Non-ASCII charcater in string, strlwr may not work as expected."});
}

TEST_F(StringsTest, EncodingsOfLiterals)
{
    // UTF-8 joins the low bits of both bytes: 0x03 shifted by 6 is 0xC0, plus 0x29 gives 0xE9.
    EXPECT_EQ(Eval("\"\xC3\xA9\"", 370, 1), std::u16string(1, char16_t(0xE9)));
    // The four bytes form one character above 0xFFFF, which a single unit cannot hold, so one
    // U+FFFD replaces them all.
    EXPECT_EQ(Eval("\"\xF0\x9F\x98\x80!\"", 370, 1), std::u16string(u"\uFFFD!"));
    // A lead byte whose sequence the text cuts short.
    EXPECT_EQ(Eval("\"a\xE2\x82\"", 370, 1), std::u16string(u"a\uFFFD"));

    // Without an encoding the two bytes are two characters, each replaced and each reported.
    EXPECT_EQ(Eval("\"\xC3\xA9\"", 370, 0), u"  ");
    EXPECT_EQ(reader.Texts(kPossible).size(), 2u);
    EXPECT_EQ(reader.Texts(kPossible)[0],
              "Possible Parse Error: Non-ASCII character has been replaced by space character.");
    // At version 310 the same bytes become units of their own, with no message.
    EXPECT_EQ(Eval("\"\xC3\xA9\"", 310, 0), std::u16string(u"\u00C3\u00A9"));
    EXPECT_TRUE(reader.Texts(kPossible).empty());

    EXPECT_EQ(Eval(R"("")", 370, 2), u"");
    // One character is enough to raise the error under encoding 2.
    EXPECT_EQ(ErrorOf(R"("a")", 370, 2), "Cannot convert system specific text format to Unicode.");
}

TEST_F(StringsTest, PathNameMode)
{
    // In this mode a backslash is an ordinary character, so \t in a path stays two units and does
    // not become a tab.
    EXPECT_EQ(Eval(R"("dir\tname.inc")", 370, 0, true), u"dir\\tname.inc");
    // The first string of concat always takes escapes; the others follow
    // the caller.
    EXPECT_EQ(Eval(R"(concat("a\tb", "\t"))", 370, 0, true), u"a\tb\\t");
    // The same text with the flag off turns both into tabs, so the flag alone makes the
    // difference.
    EXPECT_EQ(Eval(R"(concat("a\tb", "\t"))", 370, 0, false), u"a\tb\t");
}

TEST_F(StringsTest, OptionalStringAndByteStrings)
{
    Parser& p = reader.Open("12 \"x\"");
    // With the second argument false, a missing string gives null and no error. The number must be
    // left unread, or the next Get_Token would not find 12.
    EXPECT_EQ(p.Parse_String(false, false), nullptr);
    p.Get_Token();
    EXPECT_EQ(p.CurrentToken().Token_Float, 12.0);

    reader.Open(R"("a\u00e9b")");
    // At 370 a unit that does not fit ASCII becomes a blank in the byte string.
    std::unique_ptr<char[]> c(reader.parser->Parse_C_String());
    EXPECT_STREQ(c.get(), "a b");
    reader.Open(R"("a\u01e9b")", 310);
    c.reset(reader.parser->Parse_C_String());
    // At 310 only the low byte is kept: 0x01E9 becomes 0xE9. The literal is split because b is a
    // hex digit and would otherwise join the escape.
    EXPECT_STREQ(c.get(), "a\xE9"
                          "b");
}

TEST_F(StringsTest, StringComparisonsAndIdentifiers)
{
    // Strings compare by unit value: strupr(S) is "XYZ", and X (88) is below x (120), so the last
    // case is 0.
    const struct
    {
        const char* text;
        double expected;
    } cases[] = {
        {R"("abc" < "abd")", 1},
        {R"("abc" = concat("ab", "c"))", 1},
        {R"(S != "xyz")", 0},
        {R"(strupr(S) > S)", 0},
    };
    for (const auto& c : cases)
    {
        Parser& p = reader.Open(c.text);
        // Allocated anew for each case and handed to the symbol, with room for the closing zero.
        auto* value = new qel_base::UCS2[4]{u'x', u'y', u'z', 0};
        // S must be known before Parse_Express reads its first token, or the name would be an
        // undeclared identifier.
        p.Add_Symbol(1, "S", qel::STRING_ID_TOKEN)->Data = value;
        qel::EXPRESS e = {0, 0, 0, 0, 0};
        int terms = 1;
        p.Parse_Express(e, &terms);
        EXPECT_EQ(e[0], c.expected) << c.text;
    }
}

TEST_F(StringsTest, DeclaredStringsAreStringExpressions)
{
    // The declarations come before the expression, so Parse_String has to work through them to
    // reach T. The escape is converted once, when S is read, and the tab survives the concat.
    EXPECT_EQ(Eval(R"(#declare S = "a\tb"; #declare T = concat(S, "!"); T)"), u"a\tb!");
    EXPECT_EQ(Eval("#declare S = \"\xC3\xA9\"; S", 370, 1), std::u16string(1, char16_t(0xE9)));
}

TEST_F(StringsTest, MessageTextsTakeTheCharsetAndEscapes)
{
    // Each text reaches the front end as UTF-8.
    const struct
    {
        std::string text;
        int version;
        int encoding;
        // Only messages of this kind are compared with the list.
        QELMSType kind;
        std::vector<std::string> messages;
        // How many bytes were replaced by blanks: two for the single é of the third case.
        std::size_t possibleErrors;
    } cases[] = {
        {R"(#debug "a\tb\u00e9\\\n")", 370, 0, kDebug, {"a\tb\xC3\xA9\\"}, 0},
        {"#debug \"\xC3\xA9\\n\"", 370, 1, kDebug, {"\xC3\xA9"}, 0},
        {"#debug \"x\xC3\xA9y\\n\"", 370, 0, kDebug, {"x  y"}, 2},
        {"#debug \"\xC3\xA9\\n\"", 310, 0, kDebug, {"\xC3\x83\xC2\xA9"}, 0},
        {R"(#warning "\u20ac")", 370, 0, kWarning, {"Parse Warning: \xE2\x82\xAC"}, 0},
        {R"(#declare S = "\u00e9\t"; #debug concat(S, "\n"))", 370, 0, kDebug, {"\xC3\xA9\t"}, 0},
        // A line end in a warning reaches the front end as a blank.
        {R"(#declare deprecated "old\u00e9\n\tname" A = 1; #declare B = A;)",
         370,
         0,
         kWarning,
         {"Parse Warning: old\xC3\xA9 \tname"},
         0},
        {R"(#error "x\u00e9")",
         370,
         0,
         kError,
         {"Parse Error: Parse halted by #error directive: x\xC3\xA9"},
         0},
        {R"(#debug "a")",
         370,
         2,
         kError,
         {"Parse Error: Cannot convert system specific text format to Unicode."},
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Parser& p = reader.Open(c.text, c.version);
        reader.scene->stringEncoding = c.encoding;
        try
        {
            // Directives run while tokens are fetched, so reading to the end is enough to send the
            // messages. The bound keeps a parser that never reports the end from hanging the test.
            for (int i = 0; i < 1000 && !p.CurrentToken().End_Of_File; ++i)
                p.Get_Token();
        }
        catch (const qel_base::Exception&)
        {
        }
        // Checked after the catch, because the cases that stop with an error have sent their
        // message by then.
        EXPECT_EQ(reader.Texts(c.kind), c.messages);
        EXPECT_EQ(reader.Texts(kPossible).size(), c.possibleErrors);
    }
}

TEST_F(StringsTest, UTF8DecoderAndHelpers)
{
    // A backslash that ends the text stands for itself.
    reader.Open("");
    std::unique_ptr<qel_base::UCS2[]> tail(reader.parser->String_To_UCS2("end\\", false));
    EXPECT_EQ(std::u16string(tail.get()), u"end\\");

    std::size_t n = 99;
    EXPECT_EQ(Parser::Convert_UTF8_To_UCS2(reinterpret_cast<const unsigned char*>("a"), 0, &n), nullptr);
    // The count is an output the caller cannot do without, so a null pointer for it gives no
    // result either.
    EXPECT_EQ(Parser::Convert_UTF8_To_UCS2(reinterpret_cast<const unsigned char*>("a"), 1, nullptr), nullptr);

    // A stray continuation byte stands for itself; the decoder stops at the
    // count even inside a sequence.
    const unsigned char bytes[] = {0x80, 'x', 0xC3, 0xA9, 0xE2};
    // Five bytes give four units: 0x80 alone, x, the pair C3 A9 as 0xE9, and U+FFFD for the E2
    // that lacks its followers.
    std::unique_ptr<qel_base::UCS2[]> u(Parser::Convert_UTF8_To_UCS2(bytes, sizeof bytes, &n));
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::u16string(u.get(), n), std::u16string(u"\u0080x\u00E9\uFFFD"));

    const unsigned char emoji[] = {0xF0, 0x9F, 0x98, 0x80};
    // The 32-bit form keeps what UCS-2 has to replace: 0x1F shifted by 12 plus 0x18 shifted by 6
    // is 0x1F600.
    std::unique_ptr<std::uint32_t[]> w(Parser::Convert_UTF8_To_UCS4(emoji, sizeof emoji, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(w[0], 0x1F600u);

    const qel_base::UCS2 a[] = {u'a', u'b', 0};
    const qel_base::UCS2 b[] = {u'a', 0xFFFF, 0};
    EXPECT_EQ(Parser::UCS2_strlen(a), 2u);
    EXPECT_EQ(Parser::UCS2_strcmp(a, a), 0);
    // The result is the difference of the first unequal units, taken as unsigned: 98 - 65535. With
    // signed units 0xFFFF would be -1 and the order would turn round.
    EXPECT_EQ(Parser::UCS2_strcmp(a, b), int(u'b') - 0xFFFF);
    // Where one string is the start of the other, the longer one is greater, its b being compared
    // with the closing zero.
    EXPECT_GT(Parser::UCS2_strcmp(a, u"a"), 0);
    // The duplicate is passed straight in and its pointer is not kept. From here on only the
    // returned pointer is used and freed.
    qel_base::UCS2* joined = Parser::UCS2_strcat(Parser::UCS2_strdup(a), b);
    EXPECT_EQ(std::u16string(joined), std::u16string(u"aba\uFFFF"));
    qel_base::UCS2 cut[3];
    // Unlike the C function, this one adds a zero after the two copied units, so the target needs
    // room for three.
    Parser::UCS2_strncpy(cut, joined, 2);
    EXPECT_EQ(std::u16string(cut), u"ab");
    delete[] joined;
}

} // namespace
