/*
 * Feeds command-line text and INI files to the render options processor and checks the attributes
 * stored, the codes returned and the messages recorded. The fixture gives each test a processor,
 * an options object and a temporary directory. Parsing adds to the options object, so loops over
 * cases replace it, and clear the messages where they matter, before the next case. Several tests
 * walk the keyword and switch tables themselves, so a new row is checked without a new test. Round
 * trips write the options as INI, read them into a second object and compare both through a
 * canonical text that ignores attribute order.
 */
#include "frontend/processrenderoptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/platformbase.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/recordingoptions.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_base::UCS2String;
using qel_frontend::ProcessRenderOptions;

std::string Narrow(const UCS2String& s)
{
    return qel_base::UCS2toUTF8(s);
}

// A four-character code from a runtime text.
QELMSType Key(const char* k)
{
    // Reads exactly four characters, so a shorter code must be padded, as in "Top ". The unsigned
    // byte casts keep a character above 127 from changing the higher bytes.
    return QELMSType(std::uint8_t(k[0])) << 24 | QELMSType(std::uint8_t(k[1])) << 16 |
           QELMSType(std::uint8_t(k[2])) << 8 | QELMSType(std::uint8_t(k[3]));
}

// The render options processor with every message recorded.
using RecordingOptions = qel_test::RecordingOptions<ProcessRenderOptions>;

// A canonical text of a value, attributes sorted by key, so that two
// options objects compare equal whatever order they were filled in.
std::string Dump(QELMSData& v);

// Walks the linked attribute nodes and collects their texts in a map, whose key order replaces the
// order of insertion. Nested objects and lists come back here through Dump, so they are normalised
// as well.
std::string DumpObject(QELMSData& v)
{
    std::map<QELMSType, std::string> items;
    for (auto* node = static_cast<QELMSAttributeNode*>(v.ptr); node != nullptr; node = node->next)
        items[node->key] = Dump(node->data);
    std::string out = "{";
    for (auto& [key, text] : items)
    {
        // Splits the key from the highest byte down, the reverse of Key, and adds a terminator so
        // that it can be used as text.
        const char k[5] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key), 0};
        out += std::string(k) + ":" + text + ";";
    }
    return out + "}";
}

// Puts a mark for the type before the number or text, so that an integer 3 ("i3") and a float 3
// ("f3") do not compare equal. A round trip that changes the type of a value is caught this way.
std::string Dump(QELMSData& v)
{
    char buffer[64];
    switch (v.type)
    {
    case kQELMSType_Object:
        return DumpObject(v);
    case kQELMSType_List:
    {
        std::string out = "[";
        // List positions run from 1 to size inclusive. GetNth fills a local item, which has to be
        // deleted after its text is taken.
        for (int i = 1; i <= v.size; i++)
        {
            QELMSData item{kQELMSType_Null, 0, nullptr};
            EXPECT_EQ(QELMSAttrList_GetNth(&v, i, &item), 0);
            out += Dump(item) + ",";
            QELMSAttr_Delete(&item);
        }
        return out + "]";
    }
    case kQELMSType_Int:
        std::snprintf(buffer, sizeof(buffer), "i%d", *static_cast<QELMSInt*>(v.ptr));
        return buffer;
    case kQELMSType_Float:
        // Nine significant digits are enough to tell any two 32-bit floats apart, so a value that
        // loses precision in the INI text is noticed.
        std::snprintf(buffer, sizeof(buffer), "f%.9g", double(*static_cast<QELMSFloat*>(v.ptr)));
        return buffer;
    case kQELMSType_Bool:
        return *static_cast<const unsigned char*>(v.ptr) != 0 ? "true" : "false";
    case kQELMSType_Type:
        return "t";
    case kQELMSType_CString:
        return "c'" + std::string(static_cast<const char*>(v.ptr)) + "'";
    case kQELMSType_UCS2String:
        return "u'" + Narrow(static_cast<const qel_base::UCS2*>(v.ptr)) + "'";
    default:
        return "?";
    }
}

class ProcessRenderOptionsTest : public ::testing::Test
{
protected:
    // Remembers the working directory because some tests change into the temporary one. The
    // options object is created after the platform object.
    void SetUp() override
    {
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
        oldcwd = buffer;
        opts = QELMS_Object(FourCC("****"));
    }
    void TearDown() override
    {
        // The fixture's directory object is destroyed after this, so the process must leave the
        // directory first. A failure is recorded without returning early, so the hooks are still
        // reset and cannot affect the next test.
        if (chdir(oldcwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << oldcwd;
        qel_base::ResetSessionHooks();
    }

    // Both parse helpers write into the current opts and return the processor's code, with 0 for
    // success. Attributes from earlier calls stay unless the new text overwrites them.
    int Line(const std::string& text) { return p.ParseString(text.c_str(), *opts); }
    int File(const std::string& name) { return p.ParseFile(dir.At(name).c_str(), *opts); }
    std::string Text(QELMSType key) { return Narrow(opts.GetUCS2String(key)); }
    // Copies a list of strings out in stored order; positions start at 1, so the loop includes the
    // list size.
    std::vector<std::string> List(QELMSType key)
    {
        std::vector<std::string> out;
        QELMS_List list;
        opts.Get(key, list);
        for (int i = 1; i <= list.GetListSize(); i++)
        {
            QELMS_Attribute item;
            list.GetNth(i, item);
            out.push_back(Narrow(item.GetUCS2String()));
        }
        return out;
    }
    // Fetches the nested object that holds one event's command and return action.
    QELMS_Object Event(QELMSType key)
    {
        QELMS_Object event;
        opts.Get(key, event);
        return event;
    }

    // Declared first and so destroyed last, after the options object and the processor.
    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    std::string oldcwd;
    qel_test::TempDir dir{"qelrenderopts"};
    RecordingOptions p;
    QELMS_Object opts;
};

// Invariants across the two tables; a correct new row keeps them, a
// mistyped key or type breaks one.
TEST_F(ProcessRenderOptionsTest, KeywordsAreUniqueAndObsoleteOnesStoreNothing)
{
    // Keywords are compared in lower case, so two rows that differ only in case count as
    // duplicates.
    std::set<std::string> seen;
    for (const auto* row = qel_frontend::RenderOptions_INI_Table; row->keyword != nullptr; ++row)
    {
        std::string lower = row->keyword;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_TRUE(seen.insert(lower).second) << row->keyword;
        // A key of 0 marks an obsolete keyword. Such a row must have no type, and a row with a key
        // must have one, so a half-filled row fails in either direction.
        if (row->key == 0)
        {
            EXPECT_EQ(row->type, 0u) << row->keyword;
        }
        else
        {
            EXPECT_NE(row->type, 0u) << row->keyword;
        }
    }

    // The key of Start_Row is three letters and a blank.
    ASSERT_EQ(Line("Start_Row=0.25 +SR0.5"), 0);
    // The switch follows the keyword and must overwrite its value. If the two stored under
    // different keys, 0.25 would still be found here.
    EXPECT_FLOAT_EQ(opts.GetFloat(FourCC("Top ")), 0.5f);
}

// A four-character code as text.
std::string Code(QELMSType code)
{
    return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

// The INI row of a key; null when no keyword stores it.
const qel_base::ProcessOptions::INI_Parser_Table* INIRowOf(QELMSType key)
{
    // Returns the first match. More than one keyword can store the same key, as two spellings of
    // Bits_Per_Color do.
    for (const auto* row = qel_frontend::RenderOptions_INI_Table; row->keyword != nullptr; ++row)
        if (row->key == key)
            return row;
    return nullptr;
}

// Ties the two tables together: what a switch stores must also be storable by an INI keyword, with
// the same type. Otherwise an option given on the command line could not be written to an INI file
// and read back.
TEST_F(ProcessRenderOptionsTest, EverySwitchStoresAnINIKeyOfItsType)
{
    // The switches whose value the tables read in another form than the
    // keyword: +D takes the display's video mode and palette, +X a count of
    // its own, and the integer rows of +EF and +SF come beside the float rows
    // ("+EF0", "+SF0") of the same keys.
    struct Exempt
    {
        const char* command;
        QELMSType type;
        bool seen;
    } exempt[] = {{"D", kQELMSType_WildCard, false},
                  {"EF", kQELMSType_Int, false},
                  {"SF", kQELMSType_Int, false},
                  {"X", kQELMSType_WildCard, false}};

    for (const auto* row = qel_frontend::RenderOptions_Cmd_Table; row->command != nullptr; ++row)
    {
        SCOPED_TRACE(std::string("switch ") + row->command);
        // Every row stores something: a value, an on/off key or both.
        EXPECT_TRUE(row->key != kQELMSType_Null || row->is_switch != kQELMSType_Null);
        // A row without a value key is a pure on/off switch, so it must not name a value type.
        if (row->key == kQELMSType_Null)
        {
            EXPECT_EQ(row->type, kQELMSType_Null);
        }
        else
        {
            const auto* ini = INIRowOf(row->key);
            ASSERT_NE(ini, nullptr) << "no keyword stores the switch's key";
            bool excepted = false;
            // Matches on the type as well as the command, because "EF" and "SF" also have float
            // rows that are not exempt. Each hit is marked so that the list itself can be checked
            // at the end.
            for (Exempt& e : exempt)
                if (std::strcmp(e.command, row->command) == 0 && e.type == row->type)
                    excepted = e.seen = true;
            if (!excepted)
            {
                // Compares the types as text so that a failure prints letters and not a large
                // number.
                EXPECT_EQ(Code(row->type), Code(ini->type)) << ini->keyword;
            }
        }
        if (row->is_switch != kQELMSType_Null)
        {
            // The on/off key is checked apart from the value key, since a switch such as +MB25
            // stores both a number and a flag. Its INI row has to be a Bool.
            const auto* ini = INIRowOf(row->is_switch);
            ASSERT_NE(ini, nullptr) << "no keyword stores the on/off key";
            EXPECT_EQ(Code(ini->type), Code(kQELMSType_Bool)) << ini->keyword;
        }
    }
    // An exemption that no row used has become outdated, and keeping it could hide a later
    // mistake.
    for (const Exempt& e : exempt)
        EXPECT_TRUE(e.seen) << "no longer an exception: " << e.command;
}

// The INI text that sets one row: a value of its type, or for the rows read
// by a handler a value that handler takes; empty for a row that no sample
// is known for.
std::string SampleLine(const qel_base::ProcessOptions::INI_Parser_Table& row)
{
    const std::string keyword = row.keyword;
    switch (row.type)
    {
    case kQELMSType_Bool:
        return keyword + "=On\n";
    case kQELMSType_Int:
        return keyword + "=3\n";
    case kQELMSType_Float:
        return keyword + "=0.25\n";
    case kQELMSType_CString:
    case kQELMSType_UCS2String:
        // The value contains a blank and is quoted, so this also covers quoting when the options
        // are written again.
        return keyword + "=\"some file.txt\"\n";
    default:
        break;
    }
    const std::string suffix = "_Return";
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // keyword shorter than the suffix.
    if (keyword.size() > suffix.size() &&
        keyword.compare(keyword.size() - suffix.size(), suffix.size(), suffix) == 0)
    {
        // A return action is kept only beside its command.
        const std::string command = keyword.substr(0, keyword.size() - suffix.size()) + "_Command";
        // For example, Pre_Scene_Return gives "Pre_Scene_Command=run it" followed by
        // "Pre_Scene_Return=!q". Without the first line the action would be missing from the
        // written file and the comparison would fail.
        return command + "=run it\n" + keyword + "=!q\n";
    }
    if (keyword.size() > 8 && keyword.compare(keyword.size() - 8, 8, "_Command") == 0)
        return keyword + "=run it\n";
    // These rows are read by handlers that accept certain forms only, so each needs a value of its
    // own.
    const std::map<std::string, std::string> special = {
        {"Declare", "Speed=2.5"}, {"Display_Gamma", "2.2"},     {"File_Gamma", "sRGB"},
        {"Dither_Method", "B3"},  {"Library_Path", "/opt/inc"}, {"Output_File_Type", "N"},
        {"Palette", "g"},         {"Video_Mode", "a"},
    };
    const auto found = special.find(keyword);
    // The empty result makes the calling test fail, so a new keyword with its own handler needs an
    // entry in the table above.
    return found != special.end() ? keyword + "=" + found->second + "\n" : std::string();
}

TEST_F(ProcessRenderOptionsTest, EveryRowSurvivesAnINIWriteAndRead)
{
    // Include_Ini reads another file; the options read from it are written
    // in its place, so its own row is never written.
    for (const auto* row = qel_frontend::RenderOptions_INI_Table; row->keyword != nullptr; ++row)
    {
        // Obsolete rows have key 0 and store nothing, so there is nothing to write back.
        if (row->key == 0 || std::strcmp(row->keyword, "Include_Ini") == 0)
            continue;
        SCOPED_TRACE(row->keyword);
        const std::string line = SampleLine(*row);
        ASSERT_FALSE(line.empty()) << "no sample value for this keyword";
        // Starting from an empty object confines each round to one row; a failure then points at
        // the keyword named in the trace.
        opts = QELMS_Object(FourCC("****"));
        p.messages.clear();
        ASSERT_TRUE(dir.Write("row.ini", line));
        ASSERT_EQ(File("row.ini"), 0);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(p.messages.empty()) << p.messages.front();
        EXPECT_TRUE(opts.Exist(row->key)) << "the row stores nothing under its key";

        ASSERT_EQ(p.WriteFile(dir.At("written.ini").c_str(), *opts), 0);
        const std::string written = dir.Read("written.ini");
        QELMS_Object back(FourCC("****"));
        ASSERT_EQ(p.ParseFile(dir.At("written.ini").c_str(), *back), 0);
        EXPECT_TRUE(p.messages.empty()) << p.messages.front();
        // Equality of the complete dumps covers both the value and its type, and also shows that
        // the written file adds no attribute of its own.
        EXPECT_EQ(Dump(**opts), Dump(**back)) << line << "written as:\n" << written;
    }
}

// Every form of switch: sign, prefix order, inline and quoted values, case.
TEST_F(ProcessRenderOptionsTest, SwitchForms)
{
    // One row checks one key, so a switch that stores two values appears twice: +A0.3 must set the
    // flag "Anti" and the threshold "AATh".
    struct Expect
    {
        const char* line;
        const char* key;
        char kind; // b bool, i int, f float, s string, c character
        const char* value;
    };
    // Many commands begin with a shorter one, and the longest must win: +KFF10 is neither +KF nor
    // +K with a value. A leading "/" acts like "+", and "-" stores false in the flag. +Dxy turns
    // its letters into upper case before storing them.
    const Expect cases[] = {
        {"+A0.3", "Anti", 'b', "1"},
        {"+A0.3", "AATh", 'f', "0.3"},
        {"-A", "Anti", 'b', "0"},
        {"/A", "Anti", 'b', "1"},
        {"+ac0.9", "AACo", 'f', "0.9"},
        {"+AM2", "AASM", 'i', "2"},
        {"+EF0.5", "SEnF", 'f', "0.5"},
        {"+EF10", "SEnF", 'i', "10"},
        {"+EF0", "SEnF", 'i', "0"},
        {"+SF0.25", "SStF", 'f', "0.25"},
        {"+SF3", "SStF", 'i', "3"},
        {"+KFF10", "FFrm", 'i', "10"},
        {"+KFI2", "IFrm", 'i', "2"},
        {"+KF2", "FClk", 'f', "2"},
        {"+KI0.5", "IClk", 'f', "0.5"},
        {"+K1.5", "Clck", 'f', "1.5"},
        {"+KLA", "Ckla", 'b', "1"},
        {"+KC", "CylA", 'b', "1"},
        {"+W640", "Widt", 'i', "640"},
        {"+H480", "Heig", 'i', "480"},
        {"+WT4", "MRTh", 'i', "4"},
        {"+WL2", "WLev", 'i', "2"},
        {"+MB25", "BdTh", 'i', "25"},
        {"+MB25", "Boun", 'b', "1"},
        {"-MB", "Boun", 'b', "0"},
        {"+GAall.txt", "AFNa", 's', "all.txt"},
        {"+GAall.txt", "ACon", 'b', "1"},
        {"-GA", "ACon", 'b', "0"},
        {"+GP", "ACFi", 'b', "1"},
        {"+GIout.ini", "CIni", 's', "out.ini"},
        {"+GLD0.5", "GDes", 'f', "0.5"},
        {"+O\"two words.png\"", "OFNa", 's', "two words.png"},
        {"+Iscene.qel", "IFNa", 's', "scene.qel"},
        {"+HIheader.inc", "IncH", 's', "header.inc"},
        {"+HR", "HRep", 'b', "1"},
        {"+SR0.25", "Top ", 'f', "0.25"},
        {"+SC0.1", "Left", 'f', "0.1"},
        {"+ER0.9", "Bott", 'f', "0.9"},
        {"+EC0.8", "Righ", 'f', "0.8"},
        {"+SP8", "PStS", 'i', "8"},
        {"+EP2", "PEnS", 'i', "2"},
        {"+STP3", "FStp", 'i', "3"},
        {"+J", "AAJi", 'b', "1"},
        {"+J0.5", "AAJA", 'f', "0.5"},
        {"+R3", "AADe", 'i', "3"},
        {"+RS2", "RBSt", 'i', "2"},
        {"+RP1", "RPat", 'i', "1"},
        {"+RTR", "RTRa", 'b', "1"},
        {"+RVP", "RaVP", 'b', "1"},
        {"+RFI", "RaFF", 'b', "1"},
        {"+RFO", "RaTF", 'b', "1"},
        {"+RFcache.rca", "RaFN", 's', "cache.rca"},
        {"+Q9", "Qual", 'i', "9"},
        {"+MV3.5", "Vers", 'f', "3.5"},
        {"+MI128", "MIBM", 'i', "128"},
        {"+BM2", "BdMe", 'i', "2"},
        {"+BS32", "RBSi", 'i', "32"},
        {"-B", "Boun", 'b', "0"},
        {"+CC", "BacT", 'b', "1"},
        {"+C", "ConT", 'b', "1"},
        {"+SU", "SplU", 'b', "1"},
        {"+UA", "OAlp", 'b', "1"},
        {"-UV", "VBuf", 'b', "0"},
        {"+P", "PWDo", 'b', "1"},
        {"+V", "Verb", 'b', "1"},
        {"+D", "Disp", 'b', "1"},
        {"-D", "Disp", 'b', "0"},
        {"+Dxy", "Disp", 'b', "1"},
        {"+Dxy", "VMod", 'c', "X"},
        {"+Dxy", "Palt", 'c', "Y"},
        {"+X", "TstA", 'b', "1"},
        {"+X100", "TsAC", 'i', "100"},
        {"+THfs", "DitM", 'i', "3"},
        {"+THfs", "Dith", 'b', "1"},
        {"-TH", "Dith", 'b', "0"},
        {"+F", "OToF", 'b', "1"},
        {"-F", "OToF", 'b', "0"},
        {"+Fj", "OFTy", 'i', "4"},
        {"+FN16", "OFTy", 'i', "3"},
        {"+FN16", "BPCo", 'i', "16"},
        {"+FNG", "GOut", 'b', "1"},
        {"+FP", "OFTy", 'i', "5"},
        {"+FE", "OFTy", 'i', "7"},
        {"Width=800", "Widt", 'i', "800"},
        {"Bits_Per_Colour=12", "BPCo", 'i', "12"},
    };
    for (const Expect& c : cases)
    {
        SCOPED_TRACE(std::string(c.line) + " -> " + c.key);
        opts = QELMS_Object(FourCC("****"));
        ASSERT_EQ(Line(c.line), 0) << (p.messages.empty() ? "" : p.messages.front());
        const QELMSType key = Key(c.key);
        // Stops at a key that was not stored, so the comparisons below are made on a value that is
        // really there.
        ASSERT_TRUE(opts.Exist(key));
        switch (c.kind)
        {
        case 'b':
            EXPECT_EQ(opts.GetBool(key), c.value[0] == '1');
            break;
        case 'i':
            // Compares the number and not the stored type. The "+EF0" row relies on this, because
            // it checks that the value reads as 0 in whichever form it is kept.
            EXPECT_EQ(opts.GetInt(key), std::stoi(c.value));
            break;
        case 'f':
        {
            QELMS_Attribute a;
            opts.Get(key, a);
            // The type is checked too, since +EF and +SF can store an integer under the same key.
            EXPECT_EQ(a.Type(), kQELMSType_Float);
            EXPECT_FLOAT_EQ(opts.GetFloat(key), std::stof(c.value));
            break;
        }
        case 's':
            EXPECT_EQ(Text(key), c.value);
            break;
        case 'c':
            // Letters are kept as character codes in an integer attribute, so 'X' is compared as a
            // number.
            EXPECT_EQ(opts.GetInt(key), c.value[0]);
            break;
        }
    }
    // The messages are not cleared inside the loop, so this one check covers each line parsed
    // above.
    EXPECT_TRUE(p.messages.empty());

    // The integer rows of +EF and +SF store integers, the "0" rows floats.
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("+EF10 +SF0.5"), 0);
    QELMS_Attribute end, start;
    opts.Get(FourCC("SEnF"), end);
    opts.Get(FourCC("SStF"), start);
    // 10 does not begin with a 0 and takes the integer row, while 0.5 takes the float row. The two
    // forms have to stay distinguishable after parsing.
    EXPECT_EQ(end.Type(), kQELMSType_Int);
    EXPECT_EQ(start.Type(), kQELMSType_Float);
}

TEST_F(ProcessRenderOptionsTest, LibraryPathsKeepTheirOrder)
{
    // The four ways to name a path are mixed on one line: switch, keyword, quoted switch and a
    // bare word that ends in a slash. They must all extend the same list in the order given.
    ASSERT_EQ(Line("+L/one Library_Path=/two +L\"/with blank\" textures/"), 0);
    EXPECT_EQ(List(FourCC("LibP")), (std::vector<std::string>{"/one", "/two", "/with blank", "textures/"}));

    ASSERT_TRUE(dir.Write("paths.ini", "Library_Path=/three\nLibrary_Path=\"/four\"\n"));
    ASSERT_EQ(File("paths.ini"), 0);
    // The file adds its two paths to the four already present, so a second source extends the list
    // and does not replace it.
    EXPECT_EQ(List(FourCC("LibP")).size(), 6u);
    EXPECT_EQ(List(FourCC("LibP")).back(), "/four");

    // A list attribute that is no list cannot be extended.
    opts.SetInt(FourCC("LibP"), 3);
    EXPECT_EQ(Line("+L/five"), qel_base::CannotAccessObject);
}

// Handler reports: the exact text and the result; what was stored before the
// report stays.
TEST_F(ProcessRenderOptionsTest, HandlerErrorTexts)
{
    struct Case
    {
        const char* line;
        int result;
        const char* message;
    };
    // The result -7 stands for a switch that no table row accepts, and -1 for a value that a
    // handler refused. 1e300 is too large for a 32-bit float and 1e-300 would become 0 in one, so
    // neither can be taken as a gamma. Gamma texts appear in upper case in the report because they
    // are converted before they are compared.
    const Case cases[] = {
        {"+A.3", -7, "Unknown switch 'A.3' on command-line."},
        {"+A1", -7, "Unknown switch 'A1' on command-line."},
        {"+FTG", -1, "Grayscale not currently supported with output file format 'T'."},
        {"+Fn16x", -1, "Unexpected 'x' following bits per color in +Fn option."},
        {"+FNGx", -1, "Unexpected 'x' following grayscale flag in +FN option."},
        {"+FNq", -1, "Invalid modifier 'q' following +FN option."},
        {"+Fz", -1, "Unrecognized output file format z."},
        {"+FN99999999999", -1, "Invalid bits per color '99999999999' found in +FN option."},
        {"+THxx", -1, "Unrecognized dither method 'XX'."},
        {"+Xabc", -1, "No or integer parameter expected for switch 'X', found 'abc'."},
        {"+X99999999999", -1, "No or integer parameter expected for switch 'X', found '99999999999'."},
        {"Display_Gamma=0", -1, "Unrecognized gamma setting '0'."},
        {"Display_Gamma=-2", -1, "Unrecognized gamma setting '-2'."},
        {"File_Gamma=linear", -1, "Unrecognized gamma setting 'LINEAR'."},
        {"File_Gamma=inf", -1, "Unrecognized gamma setting 'INF'."},
        {"File_Gamma=1e300", -1, "Unrecognized gamma setting '1E300'."},
        {"File_Gamma=1e-300", -1, "Unrecognized gamma setting '1E-300'."},
        {"Dither_Method=zz", -1, "Unrecognized dither method 'ZZ'."},
        {"Output_File_Type=q", -1, "Unrecognized output file format q."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        p.messages.clear();
        opts = QELMS_Object(FourCC("****"));
        EXPECT_EQ(Line(c.line), c.result);
        ASSERT_FALSE(p.messages.empty());
        // Only the first message is compared, as later stages may add reports of their own.
        EXPECT_EQ(p.messages.front(), c.message);
    }

    opts = QELMS_Object(FourCC("****"));
    // The format letter T is handled before the G that follows it. So the type and the output flag
    // are stored, and the refused grayscale flag is not.
    EXPECT_EQ(Line("+FTG"), -1);
    EXPECT_EQ(opts.GetInt(FourCC("OFTy")), 1);
    EXPECT_TRUE(opts.GetBool(FourCC("OToF")));
    EXPECT_FALSE(opts.Exist(FourCC("GOut")));
    // The options are not reset here: 16 is stored before the x is reached, and in the next line
    // the grayscale flag is set before its x is reported.
    EXPECT_EQ(Line("+Fn16x"), -1);
    EXPECT_EQ(opts.GetInt(FourCC("BPCo")), 16);
    EXPECT_EQ(Line("+FNGx"), -1);
    EXPECT_TRUE(opts.GetBool(FourCC("GOut")));
}

TEST_F(ProcessRenderOptionsTest, GammaAndDitherValues)
{
    struct Case
    {
        const char* line;
        float gamma;
        int type;
    };
    // The type tells how the number is to be read: 1 for neutral gamma, 2 for a plain number and 3
    // for sRGB, where the number itself is stored as 0.
    const Case cases[] = {
        {"Display_Gamma=1.0", 1.0f, 1},
        {"Display_Gamma=2.2", 2.2f, 2},
        {"Display_Gamma=srgb", 0.0f, 3},
        {"Display_Gamma=SRGB", 0.0f, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        opts = QELMS_Object(FourCC("****"));
        ASSERT_EQ(Line(c.line), 0);
        EXPECT_FLOAT_EQ(opts.GetFloat(FourCC("DGam")), c.gamma);
        EXPECT_EQ(opts.GetInt(FourCC("DGaT")), c.type);
        // The display keyword must leave the file gamma alone, although both are read in the same
        // way.
        EXPECT_FALSE(opts.Exist(FourCC("FGaT")));
    }

    // Several values have a blank after the equals sign, which the handlers must skip before they
    // look at the first letter.
    ASSERT_TRUE(dir.Write("dither.ini", "Dither_Method= fs\nFile_Gamma=1.8\nPalette= G\nVideo_Mode=A\n"
                                        "Output_File_Type= exr\n"));
    ASSERT_EQ(File("dither.ini"), 0);
    EXPECT_EQ(opts.GetInt(FourCC("DitM")), 3);
    EXPECT_FLOAT_EQ(opts.GetFloat(FourCC("FGam")), 1.8f);
    EXPECT_EQ(opts.GetInt(FourCC("FGaT")), 2);
    EXPECT_EQ(opts.GetInt(FourCC("Palt")), 'g'); // INI keywords store lower case
    EXPECT_EQ(opts.GetInt(FourCC("VMod")), 'a');
    EXPECT_EQ(opts.GetInt(FourCC("OFTy")), 7);

    for (const char* method : {"B2", "B3", "B4", "D1", "D2", "FS"})
    {
        opts = QELMS_Object(FourCC("****"));
        ASSERT_EQ(Line(std::string("+TH") + method), 0);
        // Looks the stored code up in the table again, so each name must have a code of its own
        // that leads back to the same name.
        EXPECT_STREQ(ProcessRenderOptions::UnparseParameterCode(qel_frontend::DitherMethodTable,
                                                                opts.GetInt(FourCC("DitM"))),
                     method);
    }

    // +TH alone only sets the flag.
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("+TH"), 0);
    EXPECT_TRUE(opts.GetBool(FourCC("Dith")));
    EXPECT_FALSE(opts.Exist(FourCC("DitM")));
}

TEST_F(ProcessRenderOptionsTest, ShelloutEvents)
{
    // The return keyword stands before its command for two events and after it for another; two
    // more events have just one of the pair.
    ASSERT_TRUE(dir.Write("events.ini", "Pre_Frame_Return=!q\n"
                                        "Pre_Frame_Command=echo 'a;b' \"c#d\" ; comment\n"
                                        "Post_Frame_Return=-Q\n"
                                        "Post_Frame_Command=post\n"
                                        "Pre_Scene_Command=scene\n"
                                        "Pre_Scene_Return=Q\n"
                                        "User_Abort_Return=f\n"
                                        "Fatal_Error_Command=fatal %s\n"));
    ASSERT_EQ(File("events.ini"), 0) << p.messages.front();

    // Command and return keyword fill one object in either order.
    QELMS_Object pre = Event(FourCC("PrFC"));
    // A semicolon or number sign inside quotes belongs to the command. The unquoted semicolon
    // starts a comment, and the blank in front of it stays part of the value.
    EXPECT_EQ(pre.GetString(FourCC("ComS")), "echo 'a;b' \"c#d\" ");
    // The case of the stored letter carries the sign: "!q" and "-Q" both become 'Q', while plain
    // "Q" becomes 'q'. The case used in the file does not matter.
    EXPECT_EQ(pre.GetInt(FourCC("RAct")), 'Q');
    EXPECT_EQ(Event(FourCC("PoFC")).GetInt(FourCC("RAct")), 'Q');
    EXPECT_EQ(Event(FourCC("PrSC")).GetInt(FourCC("RAct")), 'q');
    EXPECT_FALSE(Event(FourCC("FErC")).Exist(FourCC("RAct")));
    EXPECT_EQ(Event(FourCC("FErC")).GetString(FourCC("ComS")), "fatal %s");

    // An empty return keyword stores no action.
    ASSERT_EQ(Line("Post_Scene_Return=! Post_Scene_Command=x"), 0);
    // The command is stored all the same, so the event object exists and lacks just the action.
    EXPECT_FALSE(Event(FourCC("PoSc")).Exist(FourCC("RAct")));

    ASSERT_EQ(p.WriteFile(dir.At("events-out.ini").c_str(), *opts), 0);
    const std::string out = dir.Read("events-out.ini");
    // An upper-case action is written as "!" with the small letter, directly after its command.
    // "-Q" therefore comes back as "!q", which reads as the same action.
    EXPECT_NE(out.find("Pre_Frame_Command=echo 'a;b' \"c#d\" \nPre_Frame_Return=!q\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Post_Frame_Return=!q\n"), std::string::npos);
    EXPECT_NE(out.find("Pre_Scene_Return=q\n"), std::string::npos);
    EXPECT_NE(out.find("Fatal_Error_Command=fatal %s\n"), std::string::npos);
    EXPECT_EQ(out.find("Post_Scene_Return"), std::string::npos);
    // A return keyword without its command is not written back.
    EXPECT_EQ(out.find("User_Abort"), std::string::npos);
    // A terminator copied along with a string would show up as a zero byte in the file.
    EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST_F(ProcessRenderOptionsTest, Declarations)
{
    // Six declarations are given and four are stored. "Speed" without an equals sign and "Empty="
    // without a value are passed over, and the line still succeeds.
    ASSERT_EQ(Line("Declare=Speed=2.5 Declare='Name=\"Hello world\"' Declare=Speed Declare=Empty= "
                   "Declare=Junk=abc Declare=Said='say \"hi\"'"),
              0);
    QELMS_List list;
    opts.Get(FourCC("Decl"), list);
    ASSERT_EQ(list.GetListSize(), 4);
    QELMS_Object first, second, third, fourth;
    list.GetNth(1, first);
    list.GetNth(2, second);
    list.GetNth(3, third);
    list.GetNth(4, fourth);
    // Single quotes around the value may hold double quotes.
    EXPECT_EQ(fourth.GetString(FourCC("Valu")), "say \"hi\"");
    EXPECT_EQ(first.GetString(FourCC("Iden")), "Speed");
    // An unquoted value is stored as a float and a quoted one as a string. Text that is no number,
    // such as abc, becomes 0.
    EXPECT_FLOAT_EQ(first.GetFloat(FourCC("Valu")), 2.5f);
    EXPECT_EQ(second.GetString(FourCC("Iden")), "Name");
    EXPECT_EQ(second.GetString(FourCC("Valu")), "Hello world");
    EXPECT_EQ(third.GetString(FourCC("Iden")), "Junk");
    EXPECT_FLOAT_EQ(third.GetFloat(FourCC("Valu")), 0.0f);

    ASSERT_EQ(p.WriteFile(dir.At("decl.ini").c_str(), *opts), 0);
    const std::string out = dir.Read("decl.ini");
    EXPECT_NE(out.find("Declare=Speed=2.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Declare=Junk=0\n"), std::string::npos);
    EXPECT_EQ(out.find("Hello"), std::string::npos); // string values are not written

    // A value beyond the float range becomes an infinity, not an undefined
    // conversion.
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("Declare=Big=1e300"), 0);
    opts.Get(FourCC("Decl"), list);
    list.GetNth(1, first);
    // 1e300 can be held as a double and exceeds the range of a 32-bit float, so this pins down the
    // result of the narrowing.
    EXPECT_TRUE(std::isinf(first.GetFloat(FourCC("Valu"))));
}

TEST_F(ProcessRenderOptionsTest, BareWords)
{
    ASSERT_TRUE(dir.Write("quick.ini", "Width=320\n"));
    ASSERT_TRUE(dir.Write("upper.INI", "Height=200\n"));
    // The bare names below are relative, so the test has to run inside the temporary directory;
    // TearDown changes back.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    // The form of each word decides its use: the scene extension in any case gives the input file,
    // a final slash a library path, and the others are read as INI files. "upper" has no extension
    // and is found as upper.INI.
    ASSERT_EQ(Line("scene.QEL textures/ quick.ini upper"), 0);
    EXPECT_EQ(Text(FourCC("IFNa")), "scene.QEL");
    EXPECT_EQ(List(FourCC("LibP")), std::vector<std::string>{"textures/"});
    EXPECT_EQ(opts.GetInt(FourCC("Widt")), 320);
    EXPECT_EQ(opts.GetInt(FourCC("Heig")), 200);
    // The files are listed under the names that were given, so the extension added during the
    // search does not appear.
    EXPECT_EQ(List(FourCC("IncI")), (std::vector<std::string>{"quick.ini", "upper"}));

    // A bare word in an INI file is handed on after the unknown-key report.
    ASSERT_TRUE(dir.Write("main.ini", "other.qel\n"));
    // The report is a warning in effect: parsing goes on, returns 0 and still takes the word as
    // the input file.
    ASSERT_EQ(File("main.ini"), 0);
    EXPECT_EQ(Text(FourCC("IFNa")), "other.qel");
    EXPECT_TRUE(p.Saw("Unknown key 'other.qel' in INI file."));

    p.messages.clear();
    // A null pointer must be answered with a message and an error code and not be read.
    EXPECT_EQ(p.ProcessUnknownString(nullptr, *opts), -1);
    EXPECT_EQ(p.messages, std::vector<std::string>{"Expected filename, nothing was found."});
}

TEST_F(ProcessRenderOptionsTest, INISearchTriesLibraryPathsInOrder)
{
    ASSERT_TRUE(std::filesystem::create_directory(dir.At("first")));
    ASSERT_TRUE(std::filesystem::create_directory(dir.At("second")));
    ASSERT_TRUE(dir.Write("second/quick.INI", "Width=2\n"));
    ASSERT_TRUE(dir.Write("second/named.cfg", "Height=7\n"));
    ASSERT_TRUE(dir.Write("first/named.cfg", "Height=1\n"));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    // Without library paths a missing file draws only the processor's report.
    EXPECT_EQ(Line("quick"), -8);
    EXPECT_EQ(p.messages.front(), "Cannot open INI file 'quick'.");

    p.messages.clear();
    opts = QELMS_Object(FourCC("****"));
    // "quick" is absent from the first folder and found as quick.INI in the second, giving Width
    // 2. named.cfg is in both folders with different heights, so the value shows which copy was
    // read.
    ASSERT_EQ(Line("+L" + dir.At("first") + " +L" + dir.At("second") + " quick named.cfg"), 0);
    EXPECT_EQ(opts.GetInt(FourCC("Widt")), 2);
    EXPECT_EQ(opts.GetInt(FourCC("Heig")), 1); // the first path wins

    EXPECT_EQ(Line("missing"), -8);
    // With library paths set the search adds a report of its own, naming the file with its default
    // extension, before the processor's report.
    ASSERT_GE(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0], "Could not find file 'missing.ini'");
    EXPECT_EQ(p.messages[1], "Cannot open INI file 'missing'.");

    // The read-access check refuses without a message of its own.
    qel_base::SessionHooks hooks{};
    // The hook refuses each file it is asked about. opts still holds both library paths, along
    // which "quick" was found above, so the null result comes from the refusal.
    hooks.allowFileRead = [](const qel_base::UCS2*, unsigned int) { return false; };
    qel_base::InstallSessionHooks(hooks);
    p.messages.clear();
    EXPECT_EQ(p.OpenINIFileStream("quick", 15, *opts), nullptr);
    EXPECT_TRUE(p.messages.empty());
}

// Files that include each other stop at the nesting limit with a parse
// error instead of recursing without end.
TEST_F(ProcessRenderOptionsTest, IncludedINIFilesStopAtTheNestingLimit)
{
    const std::string self = dir.At("self.ini");
    const std::string a = dir.At("a.ini");
    const std::string b = dir.At("b.ini");
    // self.ini includes itself, while a.ini and b.ini include each other. One of the two uses a
    // bare word and the other the keyword, so the nesting has to be counted across both ways of
    // including a file.
    ASSERT_TRUE(dir.Write("self.ini", "Width=1\nInclude_Ini=" + self + "\n"));
    ASSERT_TRUE(dir.Write("a.ini", "\"" + b + "\"\n"));
    ASSERT_TRUE(dir.Write("b.ini", "Include_Ini=\"" + a + "\"\n"));

    // Bare words in quotes: a leading "/" would make them switches.
    for (const std::string& line : {"Include_Ini=" + self, "\"" + self + "\"", "\"" + a + "\""})
    {
        SCOPED_TRACE(line);
        p.messages.clear();
        opts = QELMS_Object(FourCC("****"));
        EXPECT_EQ(Line(line), qel_base::CannotParseInput);
        const std::string nested = "because INI files are nested more than " +
                                   std::to_string(qel_base::ProcessOptions::kMaxININesting) + " levels deep.";
        // Searches the recorded messages for the reason, because each level that gives up may add
        // its own report.
        EXPECT_TRUE(std::any_of(p.messages.begin(), p.messages.end(),
                                [&](const std::string& m) { return m.find(nested) != std::string::npos; }));
        // A file enters the list after it has been read successfully, and here no level gets that
        // far.
        EXPECT_FALSE(opts.Exist(FourCC("IncI")));
    }

    // Nesting below the limit works, and each file is listed once read.
    ASSERT_TRUE(dir.Write("leaf.ini", "Height=5\n"));
    ASSERT_TRUE(dir.Write("mid.ini", "Include_Ini=" + dir.At("leaf.ini") + "\n"));
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("Include_Ini=" + dir.At("mid.ini")), 0);
    EXPECT_EQ(opts.GetInt(FourCC("Heig")), 5);
    // The inner file finishes first and is listed first: leaf.ini, then mid.ini.
    EXPECT_EQ(List(FourCC("IncI")), (std::vector<std::string>{dir.At("leaf.ini"), dir.At("mid.ini")}));
}

TEST_F(ProcessRenderOptionsTest, ObsoleteKeywordsAreReportedAndSkipped)
{
    // Two obsolete keywords come before a valid one, to show that parsing continues behind them.
    ASSERT_TRUE(dir.Write("old.ini", "Buffer_Output=on\nHistogram_Type=C\nWidth=10\n"));
    ASSERT_EQ(File("old.ini"), 0);
    EXPECT_TRUE(p.Saw("INI option 'Buffer_Output' is no longer used and will result in an error in future "
                      "versions of QelTrace."));
    EXPECT_EQ(opts.GetInt(FourCC("Widt")), 10);
    int count = 0;
    ASSERT_EQ(QELMSObject_Count(*opts, &count), 0);
    // Exactly two attributes also rules out that Histogram_Type, whose report is not checked, left
    // something behind.
    EXPECT_EQ(count, 2); // the class and Width
}

// Create_Ini: an options object written as INI reads back to an equal
// object, and writing that again gives the same text.
TEST_F(ProcessRenderOptionsTest, CreateIniRoundTrip)
{
    // The file gathers the values that need special care in writing: gamma names, letters,
    // declarations, events, a blank and a double quote inside values, and a character outside
    // ASCII given as two UTF-8 bytes.
    ASSERT_TRUE(dir.Write("full.ini", "Display_Gamma=2.2\n"
                                      "File_Gamma=sRGB\n"
                                      "Dither_Method=B3\n"
                                      "Palette=g\n"
                                      "Video_Mode=a\n"
                                      "Declare=Speed=2.5\n"
                                      "Declare=Count=-3\n"
                                      "Pre_Frame_Command=echo 'frame'\n"
                                      "Pre_Frame_Return=!q\n"
                                      "Post_Scene_Command=done\n"
                                      "Post_Scene_Return=f\n"
                                      "Output_File_Name=\"my image.png\"\n"
                                      "Library_Path='/usr/share/with\"quote'\n"
                                      "Input_File_Name=sc\xc3\xa9ne.qel\n"
                                      "Create_Ini=out.ini\n"));
    ASSERT_EQ(File("full.ini"), 0);
    // Switches are added on top of the file, so the written text has to combine what came from
    // both sources.
    ASSERT_EQ(Line("+W640 +H480 +A0.3 -J +KFI1 +KFF20 +K0.5 +FN16 +GAall.txt -GD +L/opt/inc +MB8 +X5 "
                   "Work_Threads=4 Version=3.7 +SR0.1 +EF0.75"),
              0);
    EXPECT_TRUE(p.messages.empty()) << p.messages.front();

    ASSERT_EQ(p.WriteFile(dir.At("written.ini").c_str(), *opts), 0);
    const std::string written = dir.Read("written.ini");
    // Two spellings store the same key. The writer must choose one of them, or the value would be
    // written twice.
    EXPECT_NE(written.find("Bits_Per_Color=16\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("Bits_Per_Colour"), std::string::npos);
    EXPECT_NE(written.find("Output_File_Type=N\n"), std::string::npos);
    // A value that contains a double quote is put in single quotes, since double quotes would end
    // it early. The plain path next to it gets double quotes.
    EXPECT_NE(written.find("Library_Path='/usr/share/with\"quote'\n"), std::string::npos);
    EXPECT_NE(written.find("Library_Path=\"/opt/inc\"\n"), std::string::npos);
    EXPECT_NE(written.find("Display_Gamma=2.2\n"), std::string::npos);
    EXPECT_NE(written.find("File_Gamma=SRGB\n"), std::string::npos);
    EXPECT_NE(written.find("Dither_Method=B3\n"), std::string::npos);

    QELMS_Object back(FourCC("****"));
    ASSERT_EQ(p.ParseFile(dir.At("written.ini").c_str(), *back), 0) << p.messages.front();
    // Compares the objects first; the second write below then shows that the text itself is stable
    // and does not change from one pass to the next.
    EXPECT_EQ(Dump(**opts), Dump(**back));
    EXPECT_TRUE(p.messages.empty());

    ASSERT_EQ(p.WriteFile(dir.At("again.ini").c_str(), *back), 0);
    EXPECT_EQ(dir.Read("again.ini"), written);

    // Neutral gamma, and a value that no INI line can carry.
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("Display_Gamma=1"), 0);
    // A plain string stands where the list of declarations belongs; the writer leaves it out and
    // goes on.
    opts.SetString(FourCC("Decl"), "not a list");
    QELMS_Object event(FourCC("****"));
    // Written as it is, this command would end after "one" and the rest would be read back as a
    // separate Width option. The entry is left out with a message, and the write as a whole still
    // succeeds.
    event.SetString(FourCC("ComS"), "one\nWidth=9");
    opts.Set(FourCC("UAbC"), event);
    ASSERT_EQ(p.WriteFile(dir.At("odd.ini").c_str(), *opts), 0);
    const std::string odd = dir.Read("odd.ini");
    EXPECT_EQ(odd, "Display_Gamma=1.0\n");
    EXPECT_TRUE(p.Saw("Cannot write INI option 'User_Abort_Command': its value contains a line end."));
}

TEST_F(ProcessRenderOptionsTest, LongValuesAreWrittenWhole)
{
    // The two values are about 3000 and 2000 characters long, so a buffer of fixed size in the
    // writer or the reader would cut them and the dumps would differ.
    const std::string command = "run " + std::string(3000, 'x');
    const std::string path = "/" + std::string(2000, 'p');
    ASSERT_EQ(Line("Pre_Scene_Command=\"" + command + "\" +L" + path), 0);
    ASSERT_EQ(p.WriteFile(dir.At("long.ini").c_str(), *opts), 0);
    QELMS_Object back(FourCC("****"));
    ASSERT_EQ(p.ParseFile(dir.At("long.ini").c_str(), *back), 0);
    EXPECT_EQ(Dump(**opts), Dump(**back));
}

TEST_F(ProcessRenderOptionsTest, WriteFileFailures)
{
    // Each failure is reported with its reason, not only by its code.
    ASSERT_EQ(Line("+W10"), 0);
    const std::string missing = dir.At("no/such/folder/x.ini");
    EXPECT_EQ(p.WriteFile(missing.c_str(), *opts), qel_base::CannotOpenFile);
    // The message carries the system's reason after the path, so the user can tell a missing
    // folder from a refused permission.
    EXPECT_EQ(p.messages,
              std::vector<std::string>{"Cannot write INI file '" + missing + "': No such file or directory"});

    // A FIFO is refused without being opened, which would block.
    const std::string fifo = dir.At("fifo.ini");
    // A FIFO without a reader makes an ordinary open for writing wait, so a missing check would
    // make the test hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    p.messages.clear();
    EXPECT_EQ(p.WriteFile(fifo.c_str(), *opts), qel_base::CannotOpenFile);
    EXPECT_EQ(p.messages,
              std::vector<std::string>{"Cannot write INI file '" + fifo + "': it is not a regular file."});

    qel_base::SessionHooks hooks{};
    hooks.allowFileWrite = [](const qel_base::UCS2*, unsigned int) { return false; };
    qel_base::InstallSessionHooks(hooks);
    p.messages.clear();
    EXPECT_EQ(p.WriteFile(dir.At("refused.ini").c_str(), *opts), qel_base::CannotOpenFile);
    // The directory helper returns this text for a file that does not exist, so the refusal must
    // come before the file is created.
    EXPECT_EQ(dir.Read("refused.ini"), "<missing>");
    EXPECT_EQ(p.messages, std::vector<std::string>{"IO Restrictions prohibit write access to '" +
                                                   dir.At("refused.ini") + "'"});
}

TEST_F(ProcessRenderOptionsTest, ManyListEntriesAreAppendedInPlace)
{
    // 20,000 entries of each list keyword: read in linear time, in order.
    constexpr int kEntries = 20000;
    std::string ini;
    for (int i = 0; i < kEntries; ++i)
        ini += "Declare=D" + std::to_string(i) + "=" + std::to_string(i) + "\nLibrary_Path=/lib/" +
               std::to_string(i) + "\n";
    ASSERT_TRUE(dir.Write("many.ini", ini));
    ASSERT_EQ(File("many.ini"), 0);

    const std::vector<std::string> paths = List(FourCC("LibP"));
    ASSERT_EQ(paths.size(), std::size_t(kEntries));
    EXPECT_EQ(paths.front(), "/lib/0");
    EXPECT_EQ(paths.back(), "/lib/19999");
    QELMS_List decls;
    opts.Get(FourCC("Decl"), decls);
    ASSERT_EQ(decls.GetListSize(), kEntries);
    QELMS_Object last;
    // Positions start at 1, so the last entry is number 20,000 and holds the value 19999. That
    // number is small enough for a 32-bit float to hold exactly.
    decls.GetNth(kEntries, last);
    EXPECT_EQ(last.GetString(FourCC("Iden")), "D19999");
    EXPECT_FLOAT_EQ(last.GetFloat(FourCC("Valu")), 19999.0f);

    // An entry without a value still leaves a list; one that is no list
    // cannot be extended.
    opts = QELMS_Object(FourCC("****"));
    ASSERT_EQ(Line("Declare=Nothing"), 0);
    opts.Get(FourCC("Decl"), decls);
    // The list is created before the entry is examined, so it exists and is empty after a
    // declaration without a value.
    EXPECT_EQ(decls.GetListSize(), 0);
    opts.SetInt(FourCC("Decl"), 1);
    EXPECT_EQ(Line("Declare=A=1"), qel_base::CannotAccessObject);
}

TEST_F(ProcessRenderOptionsTest, LookupHelpers)
{
    // The table ends at the row whose letter is 0. Lower-case letters are passed in, so the lookup
    // has to ignore case.
    for (const auto* row = qel_frontend::FileTypeTable; row->ftype != 0; ++row)
    {
        int type = 0;
        bool grey = false;
        ASSERT_EQ(p.ParseFileType(char(std::tolower(row->ftype)), FourCC("OFTy"), &type, &grey), 0);
        EXPECT_EQ(type, row->internalId);
        EXPECT_EQ(grey, row->ftype == 'N' || row->ftype == 'P');
        // The way back from number to letter must give the same row, so two formats cannot share
        // an internal number.
        EXPECT_EQ(ProcessRenderOptions::UnparseFileType(type), row->ftype);
    }
    EXPECT_EQ(ProcessRenderOptions::UnparseFileType(0), 0);
    EXPECT_STREQ(ProcessRenderOptions::UnparseGammaType(3), "SRGB");
    // Type 2 is a plain numeric gamma, which has no name; null tells the caller to write the
    // number instead.
    EXPECT_EQ(ProcessRenderOptions::UnparseGammaType(2), nullptr);

    // A writable array is needed here, because the function changes the text it is given; a string
    // literal must not be modified.
    char text[] = "srgb";
    int code = 0;
    EXPECT_EQ(p.ParseGammaType(text, &code), 0);
    EXPECT_EQ(code, 3);
    EXPECT_STREQ(text, "SRGB"); // upper-cased in place
    char wrong[] = "fs ";
    // The trailing blank makes the text differ from each method name, and the lookup does not trim
    // it.
    EXPECT_EQ(ProcessRenderOptions::ParseParameterCode(qel_frontend::DitherMethodTable, wrong, &code), -1);
}

} // namespace
