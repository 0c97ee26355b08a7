/*
 * Runs the INI and command-line parser of ProcessOptions, and its INI writer, over two small
 * option tables. A test subclass opens the files in a temporary folder and records the bare items
 * and special values handed to it, next to the messages. Parsing tests usually feed a text to a
 * fresh options object and compare the result code, a one-line dump of what was stored and the
 * first line of each message. Writing tests compare the bytes of the file produced. The fixture
 * resets the session hooks after each test, because they outlive the object that installed them.
 */
#include "base/processoptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/sessionhooks.h"
#include "testsupport/recordingoptions.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_base::ITextStream;
using qel_base::OTextStream;
using qel_base::ProcessOptions;
using qel_base::UCS2;

// Dump prints these same four letters in front of a value, so kWidth shows up as "Widt=800".
// kLibrary is the exception: its values go to the special handlers and appear as "Spec[...]".
constexpr QELMSType kWidth = FourCC("Widt");
constexpr QELMSType kHeight = FourCC("Heig");
constexpr QELMSType kAnti = FourCC("Anti");
constexpr QELMSType kThreshold = FourCC("AnTh");
constexpr QELMSType kOutput = FourCC("OutN");
constexpr QELMSType kTitle = FourCC("Titl");
constexpr QELMSType kLibrary = FourCC("LibP");
constexpr QELMSType kPreFrame = FourCC("PrFC");
constexpr QELMSType kDisplay = FourCC("Disp");

// A wildcard type hands the value to ReadSpecialOptionHandler instead of storing it. A row with
// key and type 0 names an option that is still accepted but only reported as no longer used. The
// row order matters for writing: WriteFile follows the table, not the order in which options were
// set.
const ProcessOptions::INI_Parser_Table kINITable[] = {
    {"Width", kWidth, kQELMSType_Int},
    {"Height", kHeight, kQELMSType_Int},
    {"Antialias", kAnti, kQELMSType_Bool},
    {"Antialias_Threshold", kThreshold, kQELMSType_Float},
    {"Output_File_Name", kOutput, kQELMSType_UCS2String},
    {"Title", kTitle, kQELMSType_CString},
    {"Library_Path", kLibrary, kQELMSType_WildCard},
    {"Pre_Frame_Command", kPreFrame, kQELMSType_CString}, // read in raw mode
    {"Pre_Frame_Return", kPreFrame, kQELMSType_CString},  // same key, read normally
    {"Old_Option", 0, 0},
    {nullptr, 0, 0}};

// Columns are the switch text, the key and type of its value, and the key of a boolean set from
// the sign. "-A0.5" therefore stores 0.5 under AnTh and Off under Anti. With a Null key and type
// the switch takes no value, and with a Null last column the sign is not stored.
const ProcessOptions::Cmd_Parser_Table kSwitchTable[] = {
    {"A0", kThreshold, kQELMSType_Float, kAnti},
    {"A", kQELMSType_Null, kQELMSType_Null, kAnti},
    {"W", kWidth, kQELMSType_Int, kQELMSType_Null},
    {"O", kOutput, kQELMSType_UCS2String, kQELMSType_Null},
    {"D", kQELMSType_Null, kQELMSType_Null, kDisplay},
    {"L", kLibrary, kQELMSType_WildCard, kQELMSType_Null},
    {nullptr, 0, 0, 0}};

// Used by the file handlers below. The parser must refuse a malformed name before it opens
// anything, so a failed conversion here fails the test.
qel_base::UCS2String Wide(const std::string& s)
{
    qel_base::UCS2String out;
    EXPECT_TRUE(qel_base::UTF8toUCS2(s, out));
    return out;
}

// Without a line end, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

// A processor over the small tables above that opens real files below its
// folder, records every message, every bare item and every special value,
// and reads bare items ending in ".ini" as included INI files.
class TestProcessor : public qel_test::RecordingOptions<ProcessOptions>
{
public:
    // A test may pass its own INI table, as the one for unknown row types does.
    explicit TestProcessor(const std::string& folder, const INI_Parser_Table* it = kINITable,
                           const Cmd_Parser_Table* ct = kSwitchTable)
        : RecordingOptions(it, ct), dir(folder)
    {
    }
    ~TestProcessor() = default;

    std::vector<std::string> strings;
    std::vector<std::string> special;
    // The greatest nesting depth seen while a bare item was handled. The outermost file counts as
    // 1, so a file without bare items leaves no trace here.
    int deepest = 0;

    // Makes the base class's depth readable from the tests; it must be 0 whenever no parse is
    // running.
    int Depth() const { return GetININestingDepth(); }

    // Records the value after list splitting and removal of quotes. Returning 0 tells the parser
    // to go on; nothing is stored in the options object.
    int ReadSpecialOptionHandler(const INI_Parser_Table*, const char* param, QELMSObjectPtr) override
    {
        special.push_back(param);
        return 0;
    }
    // The sign of the switch is ignored, so "+Ly" and "-Ly" would leave the same record.
    int ReadSpecialSwitchHandler(const Cmd_Parser_Table*, const char* param, QELMSObjectPtr, bool) override
    {
        special.push_back(param);
        return 0;
    }
    // The depth is taken before an include is opened, so it is that of the including file. The
    // suffix test respects case and wants more than the four characters of ".ini" itself.
    // Returning ParseFile's result carries a failure in an included file out through each file
    // that included it.
    int ProcessUnknownString(const char* text, QELMSObjectPtr obj) override
    {
        strings.push_back(text);
        deepest = std::max(deepest, GetININestingDepth());
        const std::string s = text;
        if (s.size() > 4 && s.compare(s.size() - 4, 4, ".ini") == 0)
            return ParseFile(text, obj);
        return 0;
    }
    // Returning null is how a file that cannot be opened is reported; ParseFile answers it with
    // -8. The stream is deleted here because on this path no text stream has been given it.
    ITextStream* OpenFileForRead(const char* filename, QELMSObjectPtr) override
    {
        const qel_base::UCS2String name = Wide(Resolve(filename));
        auto* stream = new qel_base::IStream(15);
        if (!stream->open(name))
        {
            delete stream;
            return nullptr;
        }
        return new ITextStream(name.c_str(), stream);
    }
    // The counterpart for writing: null makes WriteFile return -8, while a failure after a
    // successful open shows up as -17.
    OTextStream* OpenFileForWrite(const char* filename, QELMSObjectPtr) override
    {
        const qel_base::UCS2String name = Wide(Resolve(filename));
        auto* stream = new qel_base::OStream(15);
        if (!stream->open(name))
        {
            delete stream;
            return nullptr;
        }
        return new OTextStream(name.c_str(), stream);
    }

    // The syntax tables compare only these lines, since the advice that follows repeats from case
    // to case. MessageTextsInFull checks the complete texts.
    std::vector<std::string> FirstLines() const
    {
        std::vector<std::string> out;
        for (const std::string& m : messages)
            out.push_back(FirstLine(m));
        return out;
    }

private:
    std::string dir;

    std::string Resolve(const char* filename) const
    {
        // Absolute names pass through unchanged, which lets a test write to a device such as
        // /dev/full.
        return filename[0] == '/' ? std::string(filename) : dir + "/" + filename;
    }
};

// An options object for one test.
struct Options
{
    // Starts as an empty Null attribute that QELMSObject_New then fills in.
    QELMSObject obj{kQELMSType_Null, 0, nullptr};
    Options() { EXPECT_EQ(QELMSObject_New(&obj, FourCC("Opts")), 0); }
    ~Options() { QELMSObject_Delete(&obj); }
    // A copy would hold the same object, and both destructors would delete it.
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    QELMSObject* get() { return &obj; }
};

std::string GetText(QELMSObject* obj, QELMSType key)
{
    int size = 0;
    if (QELMSUtil_GetStringLength(obj, key, &size) != 0)
        return "<none>";
    std::vector<char> text(std::size_t(size) + 1, '\0');
    EXPECT_EQ(QELMSUtil_GetString(obj, key, text.data(), &size), 0);
    return text.data();
}

std::string GetUTF8(QELMSObject* obj, QELMSType key)
{
    int size = 0;
    if (QELMSUtil_GetUCS2StringLength(obj, key, &size) != 0)
        return "<none>";
    // The length is in bytes, hence the division by two to get units, plus one for the terminator.
    std::vector<UCS2> units(std::size_t(size) / 2 + 1, 0);
    int maxlen = size / 2;
    EXPECT_EQ(QELMSUtil_GetUCS2String(obj, key, units.data(), &maxlen), 0);
    // Three bytes per unit are enough: a single unit needs at most three in UTF-8, and a surrogate
    // pair needs four for its two units.
    std::vector<char> text(units.size() * 3 + 1, '\0');
    ProcessOptions::ConvertUCS2ToUTF8(units.data(), text.data());
    return text.data();
}

// Everything a parse left behind, in a fixed order.
std::string Dump(QELMSObject* obj, const TestProcessor& p)
{
    // A missing value prints nothing, so an expected string also shows that none of the other
    // dumped keys was set. The order is that of the checks below, not of the input: "Title=\"a b\"
    // Height=2" dumps as "Heig=2 Titl=a b".
    std::string out;
    const auto add = [&out](const std::string& s)
    {
        if (!out.empty())
            out += ' ';
        out += s;
    };
    QELMSInt i = 0;
    QELMSBool b = false;
    QELMSFloat f = 0.0f;
    if (QELMSUtil_GetInt(obj, kWidth, &i) == 0)
        add("Widt=" + std::to_string(i));
    if (QELMSUtil_GetInt(obj, kHeight, &i) == 0)
        add("Heig=" + std::to_string(i));
    if (QELMSUtil_GetBool(obj, kAnti, &b) == 0)
        add(std::string("Anti=") + (b ? "On" : "Off"));
    if (QELMSUtil_GetBool(obj, kDisplay, &b) == 0)
        add(std::string("Disp=") + (b ? "On" : "Off"));
    if (QELMSUtil_GetFloat(obj, kThreshold, &f) == 0)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%g", double(f));
        add(std::string("AnTh=") + text);
    }
    if (QELMSObject_Exist(obj, kOutput) == 0)
        add("OutN=" + GetUTF8(obj, kOutput));
    if (QELMSObject_Exist(obj, kTitle) == 0)
        add("Titl=" + GetText(obj, kTitle));
    if (QELMSObject_Exist(obj, kPreFrame) == 0)
        add("PrFC=" + GetText(obj, kPreFrame));
    // Special values come before bare items whatever their order in the input; inside each list
    // the order of the calls is kept.
    for (const std::string& s : p.special)
        add("Spec[" + s + "]");
    for (const std::string& s : p.strings)
        add("str(" + s + ")");
    return out;
}

class ProcessOptionsTest : public ::testing::Test
{
protected:
    // Runs even when a failed ASSERT ends a test early, so a hook that refuses writes cannot reach
    // the next test.
    void TearDown() override { qel_base::ResetSessionHooks(); }

    std::string At(const std::string& name) const { return temp.At(name); }
    void Write(const std::string& name, const std::string& bytes) const
    {
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(temp.Write(name, bytes));
    }
    std::string Read(const std::string& name) const { return temp.Read(name); }

    qel_test::TempDir temp{"qeloptions"};
    // Has to stay below temp: members are initialised in the order of declaration, and this one
    // reads temp's path.
    const std::string dir = temp.path();
};

// Ends just before the line number, so a case appends its own, as in "3.".
const char* const kClosing = "Cannot continue to process INI file 'opts.ini' due to a parse error in line ";
const char* const kSmart =
    "Most likely detected an unquoted string with spaces in INI file. Assuming string ends "
    "at the of the line.";

// One row for either parser. A result of 0 means the text was read to its end, possibly with
// warnings in messages; -7 is a parse error, and options then holds what was stored before it.
struct SyntaxCase
{
    const char* name;
    std::string text; // the INI file's or the command line's text
    int result;
    std::string options;               // Dump of what was stored
    std::vector<std::string> messages; // first lines, in order
};

// Much of the table is about where a value ends. Quotes protect blanks and line ends, and a
// comment sign ends an unquoted value. An unquoted blank is followed by a look at the rest of the
// line: in "Title=abc +D" a switch comes next, so the value is "abc" and the switch is not carried
// out, while in "Title=two words" the rest joins the value and a warning is added.
TEST_F(ProcessOptionsTest, INIFileSyntax)
{
    const std::string closing1 = std::string(kClosing) + "1.";
    // List elements are stored one after the other under the same key: "Width=1, 2" ends as 2, and
    // "Width=1,x" fails but leaves the 1 behind, as nothing is rolled back. Numbers may be
    // followed by junk ("12abc" gives 12) but must fit their type: -2147483648 is read and
    // 2147483648 refused, as are 1e39 and "inf" for a float. Empty lines count towards the
    // reported line number.
    const std::vector<SyntaxCase> cases = {
        {"blanks around =", "Width = 800\n", 0, "Widt=800", {}},
        {"comment after value", "Width=800 ; eight hundred\nHeight=600 # six\n", 0, "Widt=800 Heig=600", {}},
        {"keyword in any case", "width=1\nWIDTH=2\n", 0, "Widt=2", {}},
        {"CR LF lines", "Width=1\r\nHeight=2\r\n", 0, "Widt=1 Heig=2", {}},
        {"comment lines", "; Width=1\n# Width=2\n  \t\nWidth=3", 0, "Widt=3", {}},
        {"one option per line", "Width=800 Height=600\n", 0, "Widt=800", {}},
        {"list under one key", "Width=1, 2\n", 0, "Widt=2", {}},
        {"list to a special handler", "Library_Path=a, \"b c\" ,d\n", 0, "Spec[a] Spec[b c] Spec[d]", {}},
        {"unquoted blank", "Title=two words\n", 0, "Titl=two words", {kSmart}},
        {"quoted blank", "Title=\"two words\"\n", 0, "Titl=two words", {}},
        {"single quotes", "Title='say \"hi\"'\n", 0, "Titl=say \"hi\"", {}},
        {"name=\"quoted\" keeps its quotes", "Title=n=\"two words\"  # c\n", 0, "Titl=n=\"two words\"", {}},
        {"name='quoted' in a list", "Library_Path=a='b, c',d=\"\"\n", 0, "Spec[a='b, c'] Spec[d=\"\"]", {}},
        {"quote spans lines", "Title=\"a\nb\"\n", 0, "Titl=a\nb", {}},
        {"trailing blanks end the value", "Title=abc   \nWidth=5\n", 0, "Widt=5 Titl=abc", {}},
        {"blank before a switch", "Title=abc +D\n", 0, "Titl=abc", {}},
        {"blank before a non-keyword line", "Title=abc  def # c\n", 0, "Titl=abc  def ", {kSmart}},
        {"leading number only", "Width=12abc\n", 0, "Widt=12", {}},
        {"lowest integer", "Width=-2147483648\n", 0, "Widt=-2147483648", {}},
        {"hexadecimal float", "Antialias_Threshold=0x1p-2\n", 0, "AnTh=0.25", {}},
        {"signed float and junk", "Antialias_Threshold=+0.5x\n", 0, "AnTh=0.5", {}},
        {"truth words", "Antialias=yes\n", 0, "Anti=On", {}},
        {"two switches on a line", "+A0.3 -D\n", 0, "Anti=On Disp=Off AnTh=0.3", {}},
        {"switch without value", "-a\n", 0, "Anti=Off", {}},
        {"switch with quoted value", "+O\"my file.png\"\n", 0, "OutN=my file.png", {}},
        {"UTF-8 value", "Output_File_Name=caf\xC3\xA9.png\n", 0, "OutN=caf\xC3\xA9.png", {}},
        {"raw mode keeps quotes", "Pre_Frame_Command=echo \"a;b\" ; c\n", 0, "PrFC=echo \"a;b\" ", {}},
        {"raw mode escape", "Pre_Frame_Command=echo \\\"x\n", 0, "PrFC=echo \\\"x", {}},
        {"raw mode unbalanced",
         "Pre_Frame_Command=echo 'x;y\nWidth=1\n",
         0,
         "Widt=1 PrFC=echo 'x;y",
         {"Possible unbalanced quotes detected in INI option being parsed in raw mode"}},
        {"companion row reads normally", "Pre_Frame_Return=\"x;y\"\n", 0, "PrFC=x;y", {}},
        {"bare word", "scene.qel\n", 0, "str(scene.qel)", {"Unknown key 'scene.qel' in INI file."}},
        {"bare word with dot", ".hidden\n", 0, "str(.hidden)", {}},
        {"quoted bare item", "\"a b.qel\"\n", 0, "str(a b.qel)", {}},
        {"no longer used",
         "Old_Option=1,2\nWidth=4\n",
         0,
         "Widt=4",
         {"INI option 'Old_Option' is no longer used and will result in an error in future versions of "
          "QelTrace."}},
        {"unknown key with =", "Bogus=1\n", -7, "", {"Unknown key 'Bogus' in INI file.", closing1}},
        {"missing = makes a bare item", "Width 5\n", 0, "str(Width 5)", {kSmart}},
        {"integer expected",
         "Width=abc\n",
         -7,
         "",
         {"Integer parameter expected for option 'Width', found 'abc'.", closing1}},
        {"integer too large",
         "Width=2147483648\n",
         -7,
         "",
         {"Integer parameter expected for option 'Width', found '2147483648'.", closing1}},
        {"empty integer",
         "Width=\n",
         -7,
         "",
         {"Integer parameter expected for option 'Width', found ''.", closing1}},
        {"float beyond float range",
         "Antialias_Threshold=1e39\n",
         -7,
         "",
         {"Floating-point parameter expected for option 'Antialias_Threshold', found '1e39'.", closing1}},
        {"float not finite",
         "Antialias_Threshold=inf\n",
         -7,
         "",
         {"Floating-point parameter expected for option 'Antialias_Threshold', found 'inf'.", closing1}},
        {"failed list element",
         "Width=1,x\n",
         -7,
         "Widt=1",
         {"Integer parameter expected for option 'Width', found 'x'.", closing1}},
        {"unknown switch",
         "\n\n+A.3\n",
         -7,
         "",
         {"Unknown switch 'A.3' in INI file.", std::string(kClosing) + "3."}},
        {"inline and quoted value",
         "+A0.3\"x\"\n",
         -7,
         "",
         {"Unknown switch 'A0.3' with value 'x' in INI file.", closing1}},
    };
    // Each row overwrites the same file, which is why the messages can name 'opts.ini' throughout,
    // and gets a new processor and options object so that nothing carries over.
    for (const SyntaxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write("opts.ini", c.text);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseFile("opts.ini", o.get()), c.result);
        EXPECT_EQ(Dump(o.get(), p), c.options);
        EXPECT_EQ(p.FirstLines(), c.messages);
        // The depth must be back at 0 after a parse error as well as after success.
        EXPECT_EQ(p.Depth(), 0);
    }
}

TEST_F(ProcessOptionsTest, Sections)
{
    // Lines before the first header apply whichever section is asked for. Header names ignore case
    // and may occur twice, and an option may follow on the header's own line. Asking for FAST
    // reads Width=1 and Height=2, skips Slow, then reads Antialias=on and Width=5 under "[fast]",
    // so the last width wins.
    Write("render.ini", "Width=1\n[Fast]\nHeight=2\n[Slow]\nHeight=3\n[fast] Antialias=on\nWidth=5\n");
    struct
    {
        const char* filespec;
        std::string options;
    } cases[] = {
        {"render.ini[FAST]", "Widt=5 Heig=2 Anti=On"},
        {"render.ini[Slow]", "Widt=1 Heig=3"},
        {"render.ini", "Widt=1"},
        {"render.ini[Never]", "Widt=1"},
    };
    // A section that does not exist is no error: "[Never]" gives the same result as no section at
    // all.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.filespec);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseFile(c.filespec, o.get()), 0);
        EXPECT_EQ(Dump(o.get(), p), c.options);
        EXPECT_TRUE(p.messages.empty());
    }

    TestProcessor p(dir);
    Options o;
    // A missing closing bracket returns -1 without a message, so the list checked below holds only
    // the line about the missing file.
    EXPECT_EQ(p.ParseFile("render.ini[Fast", o.get()), -1);
    EXPECT_EQ(p.ParseFile("missing.ini[Fast]", o.get()), -8);
    EXPECT_EQ(p.FirstLines(), std::vector<std::string>{"Cannot open INI file 'missing.ini'."});

    Write("empty.ini", "");
    EXPECT_EQ(p.ParseFile("empty.ini", o.get()), 0);

    // A failure under a header names it.
    Write("bad.ini", "[Fast]\nBogus=1\n");
    p.messages.clear();
    // The section is asked for as "fast", but the message shows it as the file spells it.
    EXPECT_EQ(p.ParseFile("bad.ini[fast]", o.get()), -7);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(
        p.messages[1],
        "Cannot continue to process INI file 'bad.ini' due to a parse error in line 2 section 'Fast'.\n"
        "This is not a valid INI file. Check the file for syntax errors, correct them, and try again!\n"
        "Valid options in INI files are explained in detail in the reference part of the documentation.");
}

TEST_F(ProcessOptionsTest, MessageTextsInFull)
{
    // The first line only adds a warning and parsing goes on; the second stops it. That makes
    // three messages: the warning, the unknown key and the closing text.
    Write("opts.ini", "Title=a b\nBogus=1\n");
    TestProcessor p(dir);
    Options o;
    EXPECT_EQ(p.ParseFile("opts.ini", o.get()), -7);
    ASSERT_EQ(p.messages.size(), 3u);
    EXPECT_EQ(
        p.messages[0],
        "Most likely detected an unquoted string with spaces in INI file. Assuming string ends at the of "
        "the line.\nMake sure all strings with spaces are properly quoted in the INI file.\nUse either \" or "
        "' to quote strings. For details, please check the user manual!");
    EXPECT_EQ(
        p.messages[2],
        "Cannot continue to process INI file 'opts.ini' due to a parse error in line 2.\n"
        "This is not a valid INI file. Check the file for syntax errors, correct them, and try again!\n"
        "Valid options in INI files are explained in detail in the reference part of the documentation.");

    p.messages.clear();
    // The switch is the whole command line, so nothing is left to quote and the closing text has
    // no "at" part.
    EXPECT_EQ(p.ParseString("+Q", o.get()), -7);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[1],
              "Cannot process command-line due to a parse error.\n"
              "This is not a valid command-line. Check the command-line for syntax errors, correct "
              "them, and try again.\n"
              "Valid command-line switches are explained in detail in the reference part of the "
              "documentation.");
}

TEST_F(ProcessOptionsTest, CommandLineSyntax)
{
    // The closing message quotes what is left of the command line. A failed option is quoted from
    // its own start, as 'Width=abc', a failed switch from what follows it: "+Q\"v\" x" quotes '
    // x'. When nothing is left, the second form is used.
    const std::string at = "Cannot process command-line at '";
    const std::string atend = "Cannot process command-line due to a parse error.";
    // Unlike in an INI file, a blank ends an item here and "#" or ";" opens no comment but is an
    // error. "Width = 800" therefore hands over the bare item "Width" and then fails at "= 800".
    // In the last row the quoted rest starts with the line end itself, so the first line of the
    // message stops right after the opening quote.
    const std::vector<SyntaxCase> cases = {
        {"option", "Width=800", 0, "Widt=800", {}},
        {"tab between items", "Width=5\tHeight=6", 0, "Widt=5 Heig=6", {}},
        {"quoted option value", "Title=\"a b\" Height=2", 0, "Heig=2 Titl=a b", {}},
        {"name=\"quoted\" keeps its quotes", "Title=n=\"a b\" Height=2", 0, "Heig=2 Titl=n=\"a b\"", {}},
        {"switches", "+A0.3 -A +W640", 0, "Widt=640 Anti=Off AnTh=0.3", {}},
        {"switch with quoted value", "+O\"out file.png\"", 0, "OutN=out file.png", {}},
        {"special values", "Library_Path=x +Ly", 0, "Spec[x] Spec[y]", {}},
        {"high bytes are ordinary", "Title=\xFE\xFF +L\xFE", 0, "Titl=\xFE\xFF Spec[\xFE]", {}},
        {"bare items", "scene.qel \"two words\" .x", 0, "str(scene.qel) str(two words) str(.x)", {}},
        {"blank before =", "Width = 800", -7, "str(Width)", {at + "= 800' due to a parse error."}},
        {"unknown switch", "+Q", -7, "", {"Unknown switch 'Q' on command-line.", atend}},
        {"unknown switch with value",
         "+Q\"v\" x",
         -7,
         "",
         {"Unknown switch 'Q' with value 'v' on command-line.", at + " x' due to a parse error."}},
        {"no longer used",
         "Old_Option=1 Width=4",
         0,
         "Widt=4",
         {"INI option 'Old_Option' is no longer used and will result in an error in future versions of "
          "QelTrace."}},
        {"integer expected",
         "Width=abc",
         -7,
         "",
         {"Integer parameter expected for option 'Width', found 'abc'.",
          at + "Width=abc' due to a parse error."}},
        {"switch integer expected",
         "+Wx",
         -7,
         "",
         {"Integer parameter expected for switch 'W', found 'x'.", atend}},
        {"item starting with #", "Width=1 #x", -7, "Widt=1", {at + "#x' due to a parse error."}},
        {"item starting with ;", ";", -7, "", {at + ";' due to a parse error."}},
        {"item starting with a line end", "\n", -7, "", {at}},
    };
    for (const SyntaxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseString(c.text.c_str(), o.get()), c.result);
        EXPECT_EQ(Dump(o.get(), p), c.options);
        EXPECT_EQ(p.FirstLines(), c.messages);
    }
}

TEST_F(ProcessOptionsTest, CommandLineSingleItem)
{
    // With the third argument true the whole text is one item, so blanks need no quotes and cause
    // no warning. Even " #x", leading blank included, is then a bare item instead of an error.
    struct
    {
        const char* text;
        std::string options;
    } cases[] = {
        {"Title=a b", "Titl=a b"},
        {"+Oa b.png", "OutN=a b.png"},
        {"some file.qel", "str(some file.qel)"},
        {" #x", "str( #x)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseString(c.text, o.get(), true), 0);
        EXPECT_EQ(Dump(o.get(), p), c.options);
        EXPECT_TRUE(p.messages.empty());
    }
}

// "+A0.3" fits the A0 row with the value 0.3. "+A.3" fits neither row: A0 lacks its 0, and A takes
// no value, which is also why "+A\"x\"" fails. A slash switches on just as a plus does, and the
// letter's case does not matter.
TEST_F(ProcessOptionsTest, SwitchTableOrder)
{
    // The first row that fits wins; "NULL" rows fit only without a value.
    struct
    {
        const char* text;
        int result;
        std::string options;
    } cases[] = {
        {"+A0.3", 0, "Anti=On AnTh=0.3"},        {"+a", 0, "Anti=On"}, {"/A", 0, "Anti=On"},
        {"-A0.5", 0, "Anti=Off AnTh=0.5"},       {"+A.3", -7, ""},     {"+A\"x\"", -7, ""},
        {"+A0\"0.25\"", 0, "Anti=On AnTh=0.25"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseString(c.text, o.get()), c.result);
        EXPECT_EQ(Dump(o.get(), p), c.options);
    }
}

TEST_F(ProcessOptionsTest, IncludedFilesStopAtTheNestingLimit)
{
    // A chain of exactly the limit reads through.
    for (int i = 0; i < ProcessOptions::kMaxININesting; i++)
    {
        // Each file holds just the quoted name of the next one; the last, f15.ini, sets Width to
        // its own index 15.
        const std::string next = i + 1 < ProcessOptions::kMaxININesting
                                     ? "\"f" + std::to_string(i + 1) + ".ini\"\n"
                                     : "Width=" + std::to_string(i) + "\n";
        Write("f" + std::to_string(i) + ".ini", next);
    }
    {
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseFile("f0.ini", o.get()), 0);
        // Only the first eight characters are compared, because the 15 included names follow in
        // the dump.
        EXPECT_EQ(Dump(o.get(), p).substr(0, 8), "Widt=15 ");
        // Bare items occur in f0 to f14, at depths 1 to 15. The sixteenth file has none, so the
        // deepest value recorded is one below the limit.
        EXPECT_EQ(p.deepest, ProcessOptions::kMaxININesting - 1);
        EXPECT_TRUE(p.messages.empty());
    }

    // A file that includes itself ends with a parse error naming it, and
    // every open level reports its own line.
    Write("self.ini", "Height=1\n\"self.ini\"\n");
    TestProcessor p(dir);
    Options o;
    EXPECT_EQ(p.ParseFile("self.ini", o.get()), -7);
    EXPECT_EQ(p.Depth(), 0);
    // Here each open file has a bare item, so the sixteenth level is recorded as well before its
    // include is refused.
    EXPECT_EQ(p.deepest, ProcessOptions::kMaxININesting);
    // One message for the refused seventeenth level and one closing message from each of the 16
    // open ones.
    ASSERT_EQ(p.messages.size(), std::size_t(ProcessOptions::kMaxININesting + 1));
    EXPECT_EQ(p.messages[0],
              "Cannot process INI file 'self.ini' because INI files are nested more than 16 levels deep.");
    for (std::size_t i = 1; i < p.messages.size(); i++)
        EXPECT_EQ(FirstLine(p.messages[i]),
                  "Cannot continue to process INI file 'self.ini' due to a parse error in line 2.");

    // The processor is usable again afterwards.
    EXPECT_EQ(p.ParseFile("f15.ini", o.get()), 0);
}

TEST_F(ProcessOptionsTest, TruthWords)
{
    // Text after the start of a word is tolerated, as "yesterday" and "10" show, yet "off" is not
    // taken for true although "o" alone is.
    for (const char* t : {"", "o", "On", "YES", "yesterday", "10", "t", "True", "1"})
        EXPECT_TRUE(ProcessOptions::IsTrue(t)) << t;
    for (const char* t : {"off", "no", "0", "nope", "false", "x"})
        EXPECT_FALSE(ProcessOptions::IsTrue(t)) << t;
    // The two functions are not opposites: an empty text passes both, and "x" passes neither. A
    // caller must not replace one by the negation of the other.
    for (const char* t : {"", "OFF", "n", "0", "False"})
        EXPECT_TRUE(ProcessOptions::IsFalse(t)) << t;
    for (const char* t : {"on", "yes", "1", "x"})
        EXPECT_FALSE(ProcessOptions::IsFalse(t)) << t;
}

TEST_F(ProcessOptionsTest, UTF8ToUCS2)
{
    // The result counts units without the terminator. U+1F600 takes four bytes and becomes the two
    // units D83D DE00, so with the "x" after it the count is 3. Some literals are split in two
    // because a hex escape would otherwise swallow a following "b" as another digit.
    struct
    {
        std::string bytes;
        int result; // -1: refused
        std::u16string units;
    } cases[] = {
        {"abc", 3, u"abc"},
        {"\xC3\xA9", 1, u"\u00E9"},
        {"\xE2\x82\xAC", 1, u"\u20AC"},
        {"\xF0\x9F\x98\x80x", 3, u"\U0001F600x"}, // a surrogate pair
        {"\xF4\x8F\xBF\xBF", 2, u"\U0010FFFF"},
        {"", 0, u""},
        {"\xF8\x88\x80\x80\x80", -1, u""}, // five bytes
        {"\xA9", -1, u""},                 // a lone continuation byte
        {"a\xE9"
         "b",
         -1, u""},          // Latin-1
        {"a\xC3", -1, u""}, // cut by the terminator
        {"a\xE2\x82", -1, u""},
        {"\xE2\x28\xA1", -1, u""},     // a bad continuation byte
        {"\xC0\xAF", -1, u""},         // overlong
        {"\xED\xA0\x80", -1, u""},     // an encoded surrogate
        {"\xF4\x90\x80\x80", -1, u""}, // beyond U+10FFFF
        {"\xFF", -1, u""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        // Exactly sized, so a write past one unit per byte is caught.
        std::vector<char> text(c.bytes.begin(), c.bytes.end());
        text.push_back('\0');
        // The nonzero fill means that the terminator has to come from the conversion itself.
        std::vector<UCS2> units(text.size(), 0xAAAA);
        const int n = ProcessOptions::ConvertUTF8ToUCS2(text.data(), units.data());
        EXPECT_EQ(n, c.result);
        // For refused input the expected text is empty: the output must start with a terminator
        // and not hold the part converted so far.
        EXPECT_EQ(std::u16string(units.data()), c.units);
    }
}

TEST_F(ProcessOptionsTest, UCS2ToUTF8AndValues)
{
    // The rows sit on the length limits: U+07FF is the last character with two bytes, U+FFFF the
    // last with three, and a surrogate pair is joined into one of four.
    struct
    {
        std::u16string units;
        std::string bytes;
    } cases[] = {
        {u"A", "A"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u07FF", "\xDF\xBF"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
    {
        char text[16];
        const int n = ProcessOptions::ConvertUCS2ToUTF8(c.units.c_str(), text);
        EXPECT_EQ(std::string(text, std::size_t(n)), c.bytes);
        // The returned length leaves out the terminator, which is still written.
        EXPECT_EQ(text[n], '\0');
    }

    QELMSAttribute value{kQELMSType_Null, 0, nullptr};
    ASSERT_EQ(ProcessOptions::QELMSAttr_SetUTF8String(&value, kQELMSType_UCS2String, "caf\xC3\xA9"), 0);
    // Four units and a terminator at two bytes each; the size is in bytes.
    EXPECT_EQ(value.size, 10);
    char text[16];
    // Goes in as the size of the buffer and comes back as the length of the text without its
    // terminator.
    int length = sizeof(text);
    EXPECT_EQ(ProcessOptions::QELMSAttr_GetUTF8String(&value, kQELMSType_UCS2String, text, &length), 0);
    EXPECT_EQ(length, 5);
    EXPECT_STREQ(text, "caf\xC3\xA9");
    // Too small a buffer, or the wrong type, gives no text.
    length = 5;
    // The text has exactly five bytes, so a buffer of five has no room for the terminator.
    EXPECT_EQ(ProcessOptions::QELMSAttr_GetUTF8String(&value, kQELMSType_UCS2String, text, &length), -3);
    EXPECT_EQ(length, 0);
    length = sizeof(text);
    // The value is a UCS-2 string; asking for it as another type is refused and not converted.
    EXPECT_EQ(ProcessOptions::QELMSAttr_GetUTF8String(&value, kQELMSType_CString, text, &length), -19);
    EXPECT_EQ(length, 0);
    QELMSAttr_Delete(&value);
}

TEST_F(ProcessOptionsTest, FileNamesAreStrictUTF8)
{
    // Every valid name comes back byte for byte, characters beyond U+FFFF
    // included.
    for (const std::string name : {"\xF0\x9F\x98\x80.png", "sc\xC3\xA8ne \xE2\x82\xAC.png"})
    {
        SCOPED_TRACE(name);
        TestProcessor p(dir);
        Options o;
        // Sends the name both ways at once, as a switch value and as a bare item. The prefix "x"
        // keeps the two apart in the dump.
        EXPECT_EQ(p.ParseString(("+O\"" + name + "\" \"x" + name + "\"").c_str(), o.get()), 0);
        EXPECT_EQ(Dump(o.get(), p), "OutN=" + name + " str(x" + name + ")");
        Write("name.ini", "Output_File_Name=\"" + name + "\"\n");
        // A second object, so the name read below can only come from the file. The processor still
        // holds the earlier bare item, hence the look at one key instead of a full dump.
        Options fromfile;
        EXPECT_EQ(p.ParseFile("name.ini", fromfile.get()), 0);
        EXPECT_EQ(GetUTF8(fromfile.get(), kOutput), name);
        EXPECT_EQ(p.WriteFile("back.ini", fromfile.get()), 0);
        EXPECT_EQ(Read("back.ini"), "Output_File_Name=\"" + name + "\"\n");
        EXPECT_TRUE(p.messages.empty());
    }

    // Invalid names are refused, named with their bad bytes shown.
    const std::string at = "Cannot process command-line due to a parse error.";
    // A bad byte is shown as a backslash, "x" and two hex digits, while valid characters around it
    // stay as they are: in the last row the first two bytes remain a letter and only the lone C3
    // is spelled out. The dumps are empty for the bare names too, so they are refused before
    // ProcessUnknownString sees them.
    const std::vector<SyntaxCase> cases = {
        {"invalid byte",
         "+O\xFF.png",
         -7,
         "",
         {"File name '\\xFF.png' for switch 'O' is not valid UTF-8.", at}},
        {"another invalid byte",
         "+O\xFE.png",
         -7,
         "",
         {"File name '\\xFE.png' for switch 'O' is not valid UTF-8.", at}},
        {"Latin-1 letter",
         "Output_File_Name=a\xE9"
         "b.png",
         -7,
         "",
         {"File name 'a\\xE9b.png' for option 'Output_File_Name' is not valid UTF-8.",
          "Cannot process command-line at 'Output_File_Name=a\\xE9b.png' due to a parse error."}},
        {"bare scene name", "sc\xE9ne.qel", -7, "", {"File name 'sc\\xE9ne.qel' is not valid UTF-8.", at}},
        {"quoted item with a cut character",
         "\"\xC3\xA9\xC3\"",
         -7,
         "",
         {"File name '\xC3\xA9\\xC3' is not valid UTF-8.", at}},
    };
    for (const SyntaxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestProcessor p(dir);
        Options o;
        EXPECT_EQ(p.ParseString(c.text.c_str(), o.get()), c.result);
        EXPECT_EQ(Dump(o.get(), p), c.options);
        EXPECT_EQ(p.FirstLines(), c.messages);
    }

    TestProcessor p(dir);
    Options o;
    Write("bad.ini", "Width=3\nOutput_File_Name=\xE9.png\n");
    EXPECT_EQ(p.ParseFile("bad.ini", o.get()), -7);
    EXPECT_EQ(Dump(o.get(), p), "Widt=3");
    EXPECT_EQ(p.FirstLines(), (std::vector<std::string>{
                                  "File name '\\xE9.png' for option 'Output_File_Name' is not valid UTF-8.",
                                  "Cannot continue to process INI file 'bad.ini' due to a parse error in "
                                  "line 2."}));
    // An INI file is named in UTF-8 too.
    p.messages.clear();
    // The section is cut off before the name is checked, so the message shows the file name alone.
    // There is no closing message, as no file was being read.
    EXPECT_EQ(p.ParseFile("\xFF.ini[Fast]", o.get()), -7);
    EXPECT_EQ(p.FirstLines(), std::vector<std::string>{"File name '\\xFF.ini' is not valid UTF-8."});
    // The value helpers refuse such text on their own.
    EXPECT_EQ(ProcessOptions::QELMSUtil_SetUTF8String(o.get(), kOutput, "\xE9"), -7);
    // A refused text must store nothing, not even an empty value.
    EXPECT_NE(QELMSObject_Exist(o.get(), kOutput), 0);
    QELMSAttribute value{kQELMSType_Null, 0, nullptr};
    EXPECT_EQ(ProcessOptions::QELMSAttr_SetUTF8String(&value, kQELMSType_UCS2String, "\xE9"), -7);
    // The attribute is left as it was, so there is nothing to delete.
    EXPECT_EQ(value.type, kQELMSType_Null);
}

TEST_F(ProcessOptionsTest, WriteFileRoundTrip)
{
    TestProcessor p(dir);
    Options o;
    const std::string longtitle(3000, 'x');
    ASSERT_EQ(QELMSUtil_SetInt(o.get(), kWidth, 800), 0);
    ASSERT_EQ(QELMSUtil_SetBool(o.get(), kAnti, true), 0);
    ASSERT_EQ(QELMSUtil_SetFloat(o.get(), kThreshold, 0.3f), 0);
    ASSERT_EQ(ProcessOptions::QELMSUtil_SetUTF8String(o.get(), kOutput, "caf\xC3\xA9 out.png"), 0);
    ASSERT_EQ(QELMSUtil_SetString(o.get(), kTitle, "say \"hi\""), 0);
    EXPECT_EQ(p.WriteFile("out.ini", o.get()), 0);
    // Strings are quoted even without need; the title contains double quotes and so gets single
    // ones. The lines follow the rows of kINITable.
    EXPECT_EQ(Read("out.ini"), "Width=800\n"
                               "Antialias=On\n"
                               "Antialias_Threshold=0.3\n"
                               "Output_File_Name=\"caf\xC3\xA9 out.png\"\n"
                               "Title='say \"hi\"'\n");
    EXPECT_TRUE(p.messages.empty());

    // A second processor starts with empty records, so equal dumps mean the options themselves
    // survived the round trip.
    TestProcessor q(dir);
    Options back;
    EXPECT_EQ(q.ParseFile("out.ini", back.get()), 0);
    EXPECT_EQ(Dump(back.get(), q), Dump(o.get(), p));
    EXPECT_TRUE(q.messages.empty());

    // A long value is not cut by the formatted writes; a value with both
    // kinds of quote cannot be quoted and is left out with a message.
    Options other;
    ASSERT_EQ(QELMSUtil_SetString(other.get(), kTitle, longtitle.c_str()), 0);
    ASSERT_EQ(QELMSUtil_SetBool(other.get(), kAnti, false), 0);
    EXPECT_EQ(p.WriteFile("long.ini", other.get()), 0);
    EXPECT_EQ(Read("long.ini"), "Antialias=Off\nTitle=\"" + longtitle + "\"\n");
    // The other rows are still written, but the result says the file is not
    // complete.
    Options both;
    ASSERT_EQ(QELMSUtil_SetString(both.get(), kTitle, "it's \"x\""), 0);
    ASSERT_EQ(QELMSUtil_SetInt(both.get(), kWidth, 7), 0);
    // -4 reports the title that was left out, although the file was written and holds the width.
    EXPECT_EQ(p.WriteFile("both.ini", both.get()), -4);
    EXPECT_EQ(Read("both.ini"), "Width=7\n");
    EXPECT_EQ(p.FirstLines(),
              std::vector<std::string>{
                  "Cannot write INI option 'Title': its value contains both single and double quotes."});
}

TEST_F(ProcessOptionsTest, WriteFileFloatsLikePrintf)
{
    // The values lie on both sides of the points where %g changes its form: 100000 stays plain and
    // 1e6 becomes "1e+06", 0.0001 stays plain and 1e-5 becomes "1e-05". 123456789 shows the
    // rounding to six digits, "1.23457e+08".
    for (float f : {0.3f, 1e-5f, 123456789.0f, 100000.0f, 1e6f, -2.5f, 0.0001f, 3.14159265f, 0.0f, 1e30f})
    {
        TestProcessor p(dir);
        Options o;
        ASSERT_EQ(QELMSUtil_SetFloat(o.get(), kThreshold, f), 0);
        EXPECT_EQ(p.WriteFile("f.ini", o.get()), 0);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "Antialias_Threshold=%g\n", double(f));
        EXPECT_EQ(Read("f.ini"), expected);
    }
}

TEST_F(ProcessOptionsTest, WriteFileFailures)
{
    TestProcessor p(dir);
    Options o;
    ASSERT_EQ(QELMSUtil_SetInt(o.get(), kWidth, 1), 0);

    // The folder does not exist, so the file cannot be opened.
    EXPECT_EQ(p.WriteFile("no/such/folder.ini", o.get()), -8);

    qel_base::SessionHooks hooks{};
    // The hook refuses each write it is asked about. The result is the same as for a file that
    // cannot be opened, and no file may be left behind.
    hooks.allowFileWrite = [](const UCS2*, unsigned int) { return false; };
    qel_base::InstallSessionHooks(hooks);
    EXPECT_EQ(p.WriteFile("refused.ini", o.get()), -8);
    EXPECT_EQ(Read("refused.ini"), "<missing>");
    // Taken out before the device checks, which would otherwise fail at the hook and not at the
    // write.
    qel_base::ResetSessionHooks();

    // On Linux this device opens normally but fails each write for lack of space. That reaches the
    // error after the open, -17, which the cases above cannot. Where it is missing, the checks
    // above have already run.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(p.WriteFile("/dev/full", o.get()), -17);
    // The overload for an open stream must report the same failure; the stream stays with the
    // caller, who frees it here.
    std::unique_ptr<OTextStream> full(p.OpenFileForWrite("/dev/full", o.get()));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(p.WriteFile(full.get(), o.get()), -17);
}

TEST_F(ProcessOptionsTest, UnknownRowTypes)
{
    // The row has a type that neither direction knows. Reading it is a parse error with only the
    // closing message; writing skips the row with a message and still returns 0, unlike the -4 for
    // a value that cannot be quoted.
    const ProcessOptions::INI_Parser_Table odd[] = {{"Odd", FourCC("OddT"), FourCC("XXXX")}, {nullptr, 0, 0}};
    TestProcessor p(dir, odd);
    Options o;
    Write("odd.ini", "Odd=1\n");
    EXPECT_EQ(p.ParseFile("odd.ini", o.get()), -7);
    EXPECT_EQ(p.FirstLines(),
              std::vector<std::string>{
                  "Cannot continue to process INI file 'odd.ini' due to a parse error in line 1."});
    p.messages.clear();
    EXPECT_EQ(p.WriteFile("odd-out.ini", o.get()), 0);
    EXPECT_EQ(p.FirstLines(), std::vector<std::string>{"Ignoring unknown INI option."});
}

TEST_F(ProcessOptionsTest, NumbersIgnoreTheProcessLocale)
{
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string, because a later setlocale call may overwrite the text the pointer
    // refers to.
    const std::string restore = saved != nullptr ? saved : "C";
    const char* found = nullptr;
    // Tries several spellings, as the installed names differ between systems. A call that fails
    // leaves the locale unchanged.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
    {
        if (std::setlocale(LC_NUMERIC, name) != nullptr)
        {
            found = name;
            break;
        }
    }
    if (found == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma installed";

    TestProcessor p(dir);
    Options o;
    // Switch A0 with the value 0.25. Under a decimal comma strtod would stop after the first 0,
    // and printf would write "0,25", so both directions are tested here.
    EXPECT_EQ(p.ParseString("+A00.25", o.get()), 0);
    EXPECT_EQ(p.WriteFile("loc.ini", o.get()), 0);
    // The checks since the change are EXPECTs, which do not leave the test, so the old locale is
    // put back even when one of them fails.
    std::setlocale(LC_NUMERIC, restore.c_str());
    EXPECT_EQ(Read("loc.ini"), "Antialias=On\nAntialias_Threshold=0.25\n");
}

} // namespace
