/*
 * Tests how a scene's #fopen, #read, #write and #fclose directives behave, and how the parser
 * turns a file name into an opened file. Each run starts a parser as a task of its own against a
 * FileServer built from the fixture's list of known names, so that list has to be complete before
 * the run. FileTask tokenizes a whole scene text and records the tokens left over and the final
 * identifiers; CallTask runs a given function on the task to reach the static lookup functions
 * directly. Both fixtures copy the results out once the task has finished and then destroy it, so
 * calls share files on disk and known names, but no identifiers.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/textstream.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsetaskrun.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel;
using qel_base::FourCC;

constexpr QELMSType kError = FourCC("ErrF");
// OnTask picks messages with this identifier out of what the front end received; their text is
// stored under ETxt.
constexpr QELMSType kPossible = FourCC("ErrW");

// The value of a global identifier as the tables below write it.
std::string DescribeGlobal(Parser& p, const std::string& name)
{
    // A missing symbol is an ordinary result here: a target that #read did not reach and a file
    // identifier removed at the end of its data both show as "undefined".
    const Sym_Table_Entry* e = p.Find_Symbol(1, name.c_str());
    if (e == nullptr)
        return "undefined";
    char text[256];
    switch (e->Token_Number)
    {
    case FLOAT_ID_TOKEN:
        // The %g format keeps six significant digits, so expected values in the tables have to be
        // short enough to survive it; 1e20 would read "1e+20".
        std::snprintf(text, sizeof text, "float %g", *static_cast<const double*>(e->Data));
        return text;
    case UV_ID_TOKEN:
    {
        const auto& v = *static_cast<const Vector2d*>(e->Data);
        std::snprintf(text, sizeof text, "uv <%g,%g>", v[0], v[1]);
        return text;
    }
    case VECTOR_ID_TOKEN:
    {
        const auto& v = *static_cast<const Vector3d*>(e->Data);
        std::snprintf(text, sizeof text, "vector <%g,%g,%g>", v[0], v[1], v[2]);
        return text;
    }
    case VECTOR_4D_ID_TOKEN:
    {
        const auto* v = static_cast<const double*>(e->Data);
        std::snprintf(text, sizeof text, "4d <%g,%g,%g,%g>", v[0], v[1], v[2], v[3]);
        return text;
    }
    case COLOUR_ID_TOKEN:
    {
        // Filter comes before transmit, which is the order of the five components in the data, so
        // <1,2,3,4,5> reads back unchanged.
        const auto& c = *static_cast<const RGBFTColour*>(e->Data);
        std::snprintf(text, sizeof text, "colour <%g,%g,%g,%g,%g>", c.red(), c.green(), c.blue(), c.filter(),
                      c.transmit());
        return text;
    }
    case STRING_ID_TOKEN:
        // An empty string still gives the prefix with its trailing space, "string ", which keeps
        // it apart from "undefined".
        return "string " + qel_base::UCS2toUTF8(static_cast<const qel_base::UCS2*>(e->Data));
    case FILE_ID_TOKEN:
        return "file";
    default:
        // Data is not cast for a kind not listed above; the token number alone makes an unexpected
        // kind show up in the failed comparison.
        return "kind " + std::to_string(e->Token_Number);
    }
}

// Reads a scene text to its end on a task of its own and then describes the
// global identifiers asked for.
class FileTask : public Parser
{
public:
    FileTask(const std::shared_ptr<SceneData>& sd, std::string text, std::vector<std::string> names)
        : Parser(sd, false, 0.0), text(std::move(text)), names(std::move(names))
    {
    }
    // The task has to be stopped in this destructor, because the members below are destroyed
    // before the Parser base is, and Run may still be using them.
    ~FileTask() override { Stop(); }

    std::string tokens;
    // Filled after the token loop, in the order of names, so it shows the state at the end of the
    // text and not at any point within it.
    std::vector<std::string> values;

protected:
    void Run() override
    {
        // The stream gets a pointer into text and its length, so text is a member and must not
        // change while the tokenizer reads.
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"s.qel", mem));
        // Directives are carried out inside Get_Token, so what collects here is what they leave
        // over: "#fclose W done" gives "done". The upper limit ends the loop even if the tokenizer
        // were to fail to report the end of the file.
        for (int i = 0; i < 100000; ++i)
        {
            Get_Token();
            if (CurrentToken().End_Of_File)
                break;
            if (!tokens.empty())
                tokens += ' ';
            // Not every token has to carry a string; the question mark keeps its place in the list
            // and avoids appending a null pointer.
            tokens += CurrentToken().Token_String != nullptr ? CurrentToken().Token_String : "?";
        }
        // The symbols are described here, on the task itself, while the parser and its symbol
        // table still exist.
        for (const std::string& n : names)
            values.push_back(DescribeGlobal(*this, n));
        FlushDebugMessageBuffer();
    }

private:
    std::string text;
    std::vector<std::string> names;
};

// Runs complete scene texts. Files to be read are written and registered with Data or OpenRead
// before Parse is called; files a scene writes need just a path from At and are read back through
// temp afterwards.
class UserFileTest : public ::testing::Test
{
protected:
    void SetUp() override { platform = std::make_unique<qel_base::DefaultPlatformBase>(); }
    void TearDown() override
    {
        // A test may have installed hooks, as the access check test at the end does; without the
        // reset its refusal could reach the tests that run after it.
        platform.reset();
        qel_base::ResetSessionHooks();
    }

    // Writes a data file that the front end then knows by its full name.
    std::string Data(const std::string& name, const std::string& bytes)
    {
        // This is EXPECT_TRUE because the fatal ASSERT macros can be used only in functions
        // returning void.
        EXPECT_TRUE(temp.Write(name, bytes));
        known.push_back(qel_base::UTF8toUCS2Lenient(temp.At(name)));
        return temp.At(name);
    }

    // Gives the path without registering it, which suits output files and names the front end is
    // meant not to find.
    std::string At(const std::string& name) const { return temp.At(name); }

    // Holds copies of what the task and the front end collected, since both are gone when Parse
    // returns. An empty error means the text was parsed to its end.
    struct Result
    {
        std::string tokens;
        std::vector<std::string> values;
        std::string error;
        std::int64_t line = -1;
        std::string errorFile;
        std::vector<std::string> possible;
        std::vector<qel_base::UCS2String> asked;
    };

    // Runs one scene text to its end or its first error. Every call makes a new front end, scene
    // and task, so identifiers do not carry over to the next call, while files on disk do; the
    // append test relies on that.
    Result Parse(const std::string& text, const std::vector<std::string>& names = {})
    {
        qel_test::FileServer frontend(known);
        auto scene = std::make_shared<SceneData>();
        // Both addresses lead to the same server, so it sees what the task sends to either side.
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->sceneId = 8;
        scene->languageVersion = 370;
        auto task = std::make_unique<FileTask>(scene, text, names);
        const qel_test::ParseTaskOutcome out = qel_test::RunParseTask(*task, frontend);
        Result r;
        r.tokens = task->tokens;
        r.values = task->values;
        r.asked = frontend.Names();
        r.error = out.error;
        r.line = out.line;
        r.errorFile = out.errorFile;
        r.possible = out.possible;
        // The data pointer has to be fetched while the task exists. It is owned here, and the
        // explicit reset destroys the task first, so the data outlives it until the return.
        std::unique_ptr<Task::TaskData> data(task->GetDataPtr());
        task.reset();
        return r;
    }

    // "#fopen F "<path>" read " for a data file of these bytes.
    std::string OpenRead(const std::string& bytes, const std::string& name = "data")
    {
        // The trailing space lets a test append its directives directly. Calls with the same name
        // write the same file again, so several parses in one test can each bring their own bytes.
        return "#fopen F \"" + Data(name, bytes) + "\" read ";
    }

    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    qel_test::TempDir temp{"qelfil"};
    // Full names the front end can find. Parse builds its server from this list at the start, so a
    // name added later counts from the next call on.
    std::vector<qel_base::UCS2String> known;
};

TEST(FileTypes, ExtensionsAndImageBits)
{
    // The case of the letters does not matter here, unlike in the name lookup further down: .PNG
    // and .Png both give 2. The dot belongs to the extension, so "png" gives 0, the same as an
    // unknown or empty one.
    const std::vector<std::pair<std::u16string, int>> cases = {
        {u".tga", 1},  {u".PNG", 2},  {u".Png", 2},  {u".jpeg", 7}, {u".JPG", 7},
        {u".tiff", 8}, {u".hdr", 11}, {u".qel", 13}, {u".inc", 14}, {u".df3", 19},
        {u".ttf", 23}, {u".xyz", 0},  {u"png", 0},   {u"", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(qel_base::UCS2toUTF8(c.first));
        EXPECT_EQ(Parser::InferFileTypeFromExt(c.first), c.second);
    }
    // Types are indexes into this table; 1 is what .tga gave above and 11 what .hdr gave. From 13
    // (.qel) on, the entries have no bits set.
    EXPECT_EQ(Parser::gFile_Type_To_Mask[1], 0x10);
    EXPECT_EQ(Parser::gFile_Type_To_Mask[5], 0x1);
    EXPECT_EQ(Parser::gFile_Type_To_Mask[11], 0x2000);
    EXPECT_EQ(Parser::gFile_Type_To_Mask[12], 0x4);
    for (unsigned int t = 13; t < Parser::kFileTypeCount; ++t)
        EXPECT_EQ(Parser::gFile_Type_To_Mask[t], 0) << t;

    // The text "kept" shows whether the call assigns the name: for a built-in font it returns a
    // stream and leaves the name as it was. Read_Byte gives a negative value at the end, so zero
    // or more proves there is data.
    qel_base::UCS2String found = u"kept";
    const std::unique_ptr<qel_base::IStream> font(Parser::Internal_Font_File(1, found));
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(found, u"kept");
    EXPECT_GE(font->Read_Byte(), 0);
}

// Runs a body on a parse task of its own, through a front end that knows the
// given files.
class CallTask : public Parser
{
public:
    CallTask(const std::shared_ptr<SceneData>& sd, std::function<void(CallTask&)> body)
        : Parser(sd, false, 0.0), body(std::move(body))
    {
    }
    // Stopped here for the same reason as in FileTask: body is destroyed before the Parser base,
    // and the task may still be inside it.
    ~CallTask() override { Stop(); }

protected:
    // The body receives the task itself, because the static lookup functions need a parser to send
    // their requests and messages through.
    void Run() override { body(*this); }

private:
    std::function<void(CallTask&)> body;
};

// Calls the lookup functions directly, without a scene text, and records which names were asked
// for, which one was found and which file was opened.
class FileLookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
        for (const char* name : {"scene.inc", "scene.INC", "scene", "a.inc", "a.inc.inc", "b.Inc",
                                 "b.Inc.INC", "p.JPEG", "p", "data.txt", "noext.inc"})
        {
            // Each file contains its own name, so the bytes read back tell which file was opened.
            // The pairs that differ only in case, such as scene.inc and scene.INC, need a file
            // system that keeps them apart.
            ASSERT_TRUE(temp.Write(name, name));
            known.push_back(Wide(name));
        }
        // Known to the front end, but not on the disk.
        known.push_back(Wide("ghost.inc"));
    }
    void TearDown() override { platform.reset(); }

    qel_base::UCS2String Wide(const std::string& name) const
    {
        return qel_base::UTF8toUCS2Lenient(temp.At(name));
    }

    struct Lookup
    {
        std::vector<std::string> asked; // relative to the folder
        std::string found;              // the found name, "kept" when untouched
        std::string content;            // the opened file's bytes, "-" without stream
        std::vector<std::string> possible;
    };

    // Runs the body on a task and returns the possible errors it gave.
    std::vector<std::string> OnTask(qel_test::FileServer& frontend,
                                    const std::function<void(CallTask&)>& body)
    {
        auto scene = std::make_shared<SceneData>();
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->languageVersion = 370;
        // The flush is part of the task's work, after the body, so the requests and messages have
        // reached the server before the caller looks at them.
        auto task = std::make_unique<CallTask>(scene,
                                               [&](CallTask& t)
                                               {
                                                   body(t);
                                                   // Everything sent before has arrived then.
                                                   EXPECT_TRUE(frontend.Flush(t.GetContext()));
                                               });
        // The promise is set by the callback given to Start. The wait has a limit of 30 seconds,
        // so a task that hangs gives a failed expectation instead of blocking the test run.
        std::promise<void> done;
        task->Start([&done]() { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(task->FailureCode(), 0);
        std::unique_ptr<Task::TaskData> data(task->GetDataPtr());
        task.reset();
        std::vector<std::string> possible;
        for (const auto& m : frontend.Messages())
            if (m.GetIdentifier() == kPossible)
                possible.push_back(m.GetString(FourCC("ETxt")));
        return possible;
    }

    // Looks one name up as the given type. The lambda runs on the task and writes to r by
    // reference; r is read again after OnTask has returned.
    Lookup Locate(const std::string& name, unsigned int type, bool report = true)
    {
        qel_test::FileServer frontend(known);
        Lookup r;
        r.possible = OnTask(frontend,
                            [&](CallTask& t)
                            {
                                // A found name is a full path in the temporary folder, so it
                                // cannot be equal to this marker, and an unassigned name can be
                                // told from an assigned one.
                                qel_base::UCS2String found = u"kept";
                                const std::unique_ptr<qel_base::IStream> stream(Parser::Locate_File(
                                    &t, t.GetSceneData(), Wide(name), type, found, report));
                                r.found = found == u"kept" ? "kept" : Relative(found);
                                r.content = "-";
                                // Without a stream the content stays "-", while an empty file
                                // would give an empty string, so the two cases remain distinct.
                                if (stream)
                                {
                                    r.content.clear();
                                    for (int c; (c = stream->Read_Byte()) >= 0;)
                                        r.content.push_back(char(c));
                                }
                            });
        for (const qel_base::UCS2String& n : frontend.Names())
            r.asked.push_back(Relative(n));
        return r;
    }

    std::string Relative(const qel_base::UCS2String& name) const
    {
        const std::string bytes = qel_base::UCS2toUTF8(name);
        // The prefix ends with the separator, so "scene.inc" is left and not "/scene.inc". A name
        // outside the folder is returned whole, which makes a wrong request visible in the
        // comparison.
        const std::string prefix = temp.At("");
        return bytes.compare(0, prefix.size(), prefix) == 0 ? bytes.substr(prefix.size()) : bytes;
    }

    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    qel_test::TempDir temp{"qellook"};
    std::vector<qel_base::UCS2String> known;
};

TEST_F(FileLookupTest, NamesAreTriedWithTheExtensionsOfTheirType)
{
    struct Case
    {
        std::string name;
        unsigned int type;
        std::vector<std::string> asked;
        std::string found;
    };
    // The asked lists hold all candidates, even when the first one exists, and the first candidate
    // the front end knows is the one found. For "p" as type 7, p.jpg, p.JPG and p.jpeg are
    // unknown, so p.JPEG wins over the plain p after it. For "a.inc", the name itself comes first
    // and wins although a.inc.inc exists too.
    const std::vector<Case> cases = {
        // A name without the type's extension: the extensions first, in
        // table order, then the name itself.
        {"scene", 14, {"scene.inc", "scene.INC", "scene"}, "scene.inc"},
        // With one of them, exactly: the name first, then with each appended.
        {"a.inc", 14, {"a.inc", "a.inc.inc", "a.inc.INC"}, "a.inc"},
        // Case counts: ".Inc" is none of the extensions.
        {"b.Inc", 14, {"b.Inc.inc", "b.Inc.INC", "b.Inc"}, "b.Inc.INC"},
        {"p", 7, {"p.jpg", "p.JPG", "p.jpeg", "p.JPEG", "p"}, "p.JPEG"},
        {"p.JPEG", 7, {"p.JPEG", "p.JPEG.jpg", "p.JPEG.JPG", "p.JPEG.jpeg", "p.JPEG.JPEG"}, "p.JPEG"},
        {"data.txt", 17, {"data.txt", "data.txt.txt", "data.txt.TXT"}, "data.txt"},
        // Types without extensions, and one outside the table, try the name
        // alone.
        {"scene", 0, {"scene"}, "scene"},
        {"scene", 18, {"scene"}, "scene"},
        {"scene", 99, {"scene"}, "scene"},
        {"noext", 14, {"noext.inc", "noext.INC", "noext"}, "noext.inc"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + " as type " + std::to_string(c.type));
        const Lookup r = Locate(c.name, c.type);
        EXPECT_EQ(r.asked, c.asked);
        EXPECT_EQ(r.found, c.found);
        // The file opened is the one found.
        EXPECT_EQ(r.content, c.found);
        EXPECT_TRUE(r.possible.empty());
    }
}

TEST_F(FileLookupTest, FilesNotFoundOrNotOpened)
{
    // User data files get no extension: data.txt is not found as data.
    Lookup r = Locate("data", 18);
    EXPECT_EQ(r.asked, (std::vector<std::string>{"data"}));
    EXPECT_EQ(r.found, "kept");
    EXPECT_EQ(r.content, "-");
    EXPECT_EQ(r.possible,
              (std::vector<std::string>{"Possible Parse Error: Cannot find file '" + temp.At("data") +
                                        "', even after trying to append file type extension."}));

    // Without error reports the same lookup is silent.
    r = Locate("missing", 14, false);
    EXPECT_EQ(r.asked, (std::vector<std::string>{"missing.inc", "missing.INC", "missing"}));
    EXPECT_EQ(r.content, "-");
    EXPECT_TRUE(r.possible.empty());

    // Found by the front end but not readable: the found name is passed on.
    r = Locate("ghost", 14);
    EXPECT_EQ(r.found, "ghost.inc");
    EXPECT_EQ(r.content, "-");
    // The search itself succeeded, so the message is about opening and carries the found name with
    // its extension, not the name that was passed in.
    EXPECT_EQ(r.possible, (std::vector<std::string>{"Possible Parse Error: Cannot open file '" +
                                                    temp.At("ghost.inc") + "'."}));
}

TEST_F(FileLookupTest, FileTimesComeFromTheFileFound)
{
    const auto epoch = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    struct ::utimbuf times
    {
    };
    // A fixed time is set on scene.inc alone. The files scene and scene.INC keep the time they
    // were written, so taking the time from the wrong one would show.
    times.actime = times.modtime = 1234567890;
    ASSERT_EQ(::utime(temp.At("scene.inc").c_str(), &times), 0);

    qel_test::FileServer frontend(known);
    boost::posix_time::ptime found, missing, quiet;
    const std::vector<std::string> possible =
        OnTask(frontend,
               [&](CallTask& t)
               {
                   found = Parser::Get_File_Time(&t, t.GetSceneData(), Wide("scene"), 14, true);
                   missing = Parser::Get_File_Time(&t, t.GetSceneData(), Wide("none"), 14, true);
                   quiet = Parser::Get_File_Time(&t, t.GetSceneData(), Wide("none"), 14, false);
               });
    // "scene" is resolved as type 14 just as in the lookup test, so it leads to scene.inc. The
    // time is compared as seconds since 1970 in UTC.
    EXPECT_EQ(found, epoch + boost::posix_time::seconds(1234567890));
    EXPECT_TRUE(missing.is_not_a_date_time());
    EXPECT_TRUE(quiet.is_not_a_date_time());
    // Two lookups of "none" failed, but one message is expected, since the last call asked for no
    // report.
    EXPECT_EQ(possible,
              (std::vector<std::string>{"Possible Parse Error: Cannot find file '" + temp.At("none") +
                                        "', even after trying to append file type extension."}));
}

// One data file and the directives run on it. The values are listed for A to F in that order, and
// F is the file identifier, so its entry tells whether the file is still open.
struct ReadCase
{
    std::string data;
    std::string scene;
    std::vector<std::string> values; // A, B, C, D, E, F
};

TEST_F(UserFileTest, ReadTakesValuesSeparatedByCommas)
{
    // The number of components decides the kind: two make a uv, three a vector, four a 4-d vector,
    // five a colour. After each value the next token is taken as the separator. With "1 2 3", A
    // gets 1, the 2 is used up in place of a comma, and B gets 3; then the data has ended and F is
    // removed. In the fourth case a comma follows the last value, so the end has not been met and
    // F is still a file.
    const std::vector<ReadCase> cases = {
        // Every kind of value; the last one ends the file, so F goes.
        {"1, <1,2,3>, \"a\\tb\", <1,2,3,4,5>\n",
         "#read(F, A, B, C, D)",
         {"float 1", "vector <1,2,3>", "string a\tb", "colour <1,2,3,4,5>", "undefined", "undefined"}},
        // Targets after the end are skipped and not created.
        {"1, <1,2,3>, \"a\", <1,2,3,4,5>",
         "#read(F, A, B) #read(F, C, D, E)",
         {"float 1", "vector <1,2,3>", "string a", "colour <1,2,3,4,5>", "undefined", "undefined"}},
        // A value not followed by a comma drops the one after it.
        {"1 2 3",
         "#read(F, A) #read(F, B)",
         {"float 1", "float 3", "undefined", "undefined", "undefined", "undefined"}},
        // Signs, uv and 4-d vectors, commas optional inside vectors.
        {"-2.5, +-1, <1 2>, <-1,+2,3,4>,",
         "#read(F, A, B, C, D) #ifdef (F) open #end",
         {"float -2.5", "float -1", "uv <1,2>", "4d <-1,2,3,4>", "undefined", "file"}},
        // An identifier of another kind takes the new kind.
        {"\"s\", 7",
         "#declare A = 1; #declare B = \"x\"; #read(F, A, B)",
         {"string s", "float 7", "undefined", "undefined", "undefined", "undefined"}},
        // An empty file assigns nothing.
        {"",
         "#declare A = 1; #read(F, A, B)",
         {"float 1", "undefined", "undefined", "undefined", "undefined", "undefined"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scene + " on " + c.data);
        // The word "done" after the directives shows that parsing carried on normally behind them,
        // also when the file ended in the middle of a #read.
        const Result r = Parse(OpenRead(c.data) + c.scene + " done", {"A", "B", "C", "D", "E", "F"});
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.values, c.values);
        // The search covers c.scene alone, because the #fopen put in front by OpenRead contains
        // "open" itself and would match in every case.
        EXPECT_EQ(r.tokens, c.scene.find("open") != std::string::npos ? "open done" : "done");
    }
}

TEST_F(UserFileTest, ReadIntoArrayElementsAndInsideMacros)
{
    // Elements without a value may be targets; a #read inside a macro makes
    // global identifiers.
    const Result r = Parse(OpenRead("4, 5, 6") + "#declare R = array[2]; #declare R[0] = 0; "
                                                 "#macro M() #read(F, R[1], X) #end M() "
                                                 "#declare A = R[1]; #declare B = X;",
                           {"A", "B", "F"});
    EXPECT_EQ(r.error, "");
    // The 4 goes to R[1] and the 5 to X. The 6 is not read, so F is still a file.
    EXPECT_EQ(r.values, (std::vector<std::string>{"float 4", "float 5", "file"}));

    // A file opened inside a macro stays open after it.
    const std::string path = Data("inner", "8");
    const Result m = Parse("#macro O() #fopen G \"" + path + "\" read #end O() #read(G, Y)", {"Y", "G"});
    EXPECT_EQ(m.error, "");
    // Reading the 8 reaches the end of the data, which removes G. That works although G was
    // created inside the macro and the #read stands outside it.
    EXPECT_EQ(m.values, (std::vector<std::string>{"float 8", "undefined"}));

    // An element keeps the kind of its array.
    const Result e =
        Parse(OpenRead("\"s\"", "strings") + "#declare R = array[2]; #declare R[0] = 0; #read(F, R[1])");
    // R[0] = 0 makes this an array of floats, so the string is refused for R[1] even though that
    // element has no value yet.
    EXPECT_EQ(e.error, "Parse Error: Attempted to redefine float identifier as string identifier.");
}

TEST_F(UserFileTest, TextReadsTakeWholeLines)
{
    const std::string read3 = "#read(F, text, A) #read(F, text, B) #read(F, text, C)";
    Result r = Parse(OpenRead("first\nsecond\n") + read3, {"A", "B", "C", "F"});
    EXPECT_EQ(r.error, "");
    // The data ends with a line break, so the file is still open after "second". The third read
    // finds nothing more: C becomes an empty string and F is removed.
    EXPECT_EQ(r.values, (std::vector<std::string>{"string first", "string second", "string ", "undefined"}));

    r = Parse(OpenRead("first\r\nsec\\ond") + "#read(F, text, A) #read(F, text B)", {"A", "B", "F"});
    EXPECT_EQ(r.error, "");
    // The carriage return is dropped along with the line break. The backslash is kept as it is,
    // whereas a quoted string read as a value has its escapes resolved. The last line has no line
    // break, so reading it already ends the file.
    EXPECT_EQ(r.values, (std::vector<std::string>{"string first", "string sec\\ond", "undefined"}));

    // Two text targets in one #read need no comma between them; a value read
    // leaves the rest of its line to a text read.
    r = Parse(OpenRead("l1\nl2\n3, rest\nlast") + "#read(F, text, A text, B) #read(F, C) #read(F, text, D)",
              {"A", "B", "C", "D", "F"});
    EXPECT_EQ(r.error, "");
    // C takes the 3 and the comma after it, so D starts with the space in front of "rest". The
    // line "last" remains unread, which keeps F open.
    EXPECT_EQ(r.values,
              (std::vector<std::string>{"string l1", "string l2", "float 3", "string  rest", "file"}));

    r = Parse(OpenRead("l1\nl2\n") + "#read(F, text, A, B)");
    // The target of a text read is followed directly by the next item; the comma after A stands
    // where another target is expected, and the message reports it.
    EXPECT_EQ(r.error, "Parse Error: Expected 'undeclared identifier', ,  found instead");
}

TEST_F(UserFileTest, UserFilesAreLookedForAsWritten)
{
    // This file exists and is known, but the scene asks for "data" without its extension, and a
    // user file gets none added.
    Data("data.txt", "1");
    Result r = Parse("#fopen F \"" + At("data") + "\" read");
    EXPECT_EQ(r.error, "Parse Error: Cannot open user file " + At("data") + " (read).");
    EXPECT_EQ(r.asked, (std::vector<qel_base::UCS2String>{qel_base::UTF8toUCS2Lenient(At("data"))}));
    // The lookup gives its own possible error in addition to the parse error that ends the scene.
    ASSERT_EQ(r.possible.size(), 1u);
    EXPECT_EQ(r.possible[0], "Possible Parse Error: Cannot find file '" + At("data") +
                                 "', even after trying to append file type extension.");
}

TEST_F(UserFileTest, WriteFormatsStringsNumbersAndVectors)
{
    const std::string out = At("out.txt");
    Result r = Parse("#fopen W \"" + out +
                     "\" write #write(W, \"x=\", 1.5, \" \", <1,2>, \"\\n\") "
                     "#write(W, <1,2,3>, <1,2,3,4>, <1,2,3,4,5>, -0.25, 1e20) #fclose W "
                     "#ifdef (W) open #end done");
    EXPECT_EQ(r.error, "");
    // #fclose removes W, so the #ifdef is false and "open" does not appear among the tokens.
    EXPECT_EQ(r.tokens, "done");
    // A vector is written with a space after it and a number with nothing, so -0.25 and 1e20 run
    // together as "-0.251e+20". The space in front of the line break comes from <1,2> in the same
    // way.
    EXPECT_EQ(temp.Read("out.txt"), "x=1.5 <1,2> \n<1,2,3> <1,2,3,4> <1,2,3,4,5> -0.251e+20");

    // Append adds to the file; a long string is written whole.
    const std::string longText(700, 'y');
    // The pieces of 200, 250 and 250 characters make up the 700 added to the expected size. This
    // scene has no #fclose, yet the whole text has to be on disk once Parse has returned.
    r = Parse("#fopen W \"" + out + "\" append #write(W, \"" + std::string(200, 'y') + "\", \"" +
              std::string(250, 'y') + "\", concat(\"" + std::string(250, 'y') + "\")) ");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(temp.Read("out.txt").size(),
              std::string("x=1.5 <1,2> \n<1,2,3> <1,2,3,4> <1,2,3,4,5> -0.251e+20").size() + 700);

    // The folder "none" does not exist and is not created, so both ways of opening for output
    // fail, each naming its mode.
    r = Parse("#fopen W \"" + At("none/x.txt") + "\" write");
    EXPECT_EQ(r.error, "Parse Error: Cannot open user file " + At("none/x.txt") + " (write).");
    r = Parse("#fopen W \"" + At("none/x.txt") + "\" append");
    EXPECT_EQ(r.error, "Parse Error: Cannot open user file " + At("none/x.txt") + " (append).");
}

TEST_F(UserFileTest, NonAsciiNamesReachTheFileSystemAsWritten)
{
    // A name holding characters beyond ASCII (here from escapes) reaches the
    // file system as UTF-8, not narrowed to bytes.
    const std::string declare = "#declare N = concat(\"" + At("") + "\", \"\\u00e9t\\u00e9.txt\") ";
    // The name is registered before the file exists. Opening for writing works without that, but
    // the later #fopen for reading in the same scene has to find the name through the front end.
    known.push_back(qel_base::UTF8toUCS2Lenient(At("\xc3\xa9t\xc3\xa9.txt")));
    Result r =
        Parse(declare + "#fopen W N write #write(W, \"1,\") #fclose W #fopen F N read #read(F, A)", {"A"});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(temp.Read("\xc3\xa9t\xc3\xa9.txt"), "1,");
    EXPECT_EQ(r.values, (std::vector<std::string>{"float 1"}));

    // This name is neither registered nor on disk, so the open fails, and the message has to show
    // the character as UTF-8 too.
    r = Parse("#declare M = concat(\"" + At("") + "\", \"\\u00e9.dat\") #fopen F M read");
    EXPECT_EQ(r.error, "Parse Error: Cannot open user file " + At("\xc3\xa9.dat") + " (read).");
}

TEST_F(UserFileTest, WriteBinaryIntegers)
{
    // The items are the text placed after "W, " in the directive; the bytes are the complete
    // contents of the file afterwards.
    struct Case
    {
        std::string items;
        std::string bytes;
    };
    // 258 is 0x0102, so big-endian gives 01 02 and little-endian 02 01. Values out of range are
    // held at the nearest limit: 300 becomes 255, -4 becomes 0, and -32769 becomes -32768, stored
    // as 00 80. 2.5 is rounded to 3. A vector is written component by component. Expected strings
    // with a zero byte are given an explicit length, because a plain literal would be cut off at
    // it.
    const std::vector<Case> cases = {
        {"uint16be 258", std::string("\x01\x02", 2)},
        {"uint16le 258", std::string("\x02\x01", 2)},
        {"sint8 -1", "\xFF"},
        {"uint8 300", "\xFF"},
        {"uint8 -4", std::string("\x00", 1)},
        {"uint8 2.5", "\x03"},
        {"uint8 <65, 66, 67>", "ABC"},
        {"uint8 65 66", "AB"},
        // A run ends at the next comma: 66 is text.
        {"uint8 65, 66", "A66"},
        {"sint16be -2", "\xFF\xFE"},
        {"sint16le -32769", std::string("\x00\x80", 2)},
        {"sint32le -2", "\xFE\xFF\xFF\xFF"},
        {"sint32be 1e12", "\x7F\xFF\xFF\xFF"},
        {"sint32be -1e12", std::string("\x80\x00\x00\x00", 4)},
        // A NaN is written as 0.
        {"sint32le 1e308 * 10 - 1e308 * 10", std::string(4, '\0')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].items);
        // Each case writes a file of its own, so a result cannot come from an earlier case.
        const std::string name = "bin" + std::to_string(i);
        const Result r =
            Parse("#fopen W \"" + At(name) + "\" write #write(W, " + cases[i].items + ") #fclose W");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(temp.Read(name), cases[i].bytes);
    }
}

struct FileErrorCase
{
    std::string scene;
    std::string error;
};

TEST_F(UserFileTest, DirectiveErrors)
{
    // The 1 is read normally. The next vector has six components, one more than a colour holds, so
    // reading a second value fails there and the entries behind it are not reached.
    const std::string in = Data("in", "1, <1,2,3,4,5,6>, foo, <1,2,x>");
    const std::string out = At("w.txt");
    const std::string openIn = "#fopen F \"" + in + "\" read ";
    const std::string openOut = "#fopen W \"" + out + "\" write ";
    // The first failing step decides the message. Constants such as pi and 1 are reported as float
    // functions, because they cannot be the target of a #read.
    const std::vector<FileErrorCase> cases = {
        {openOut + "#read(W, A)",
         "Parse Error: Cannot read from file " + out + " because the file is open for writing only."},
        {openIn + "#write(F, 1)",
         "Parse Error: Cannot write to file " + in + " because the file is open for reading only."},
        {openIn + "#read(F, A,, B)", "Parse Error: Expected 'undeclared identifier', ,  found instead"},
        {openIn + "#read(F, A, B)", "Parse Error: Vector data too long"},
        {openIn + "#read(F, A) #read(F, B) #read(F, C)", "Parse Error: Vector data too long"},
        {openIn + "#read F", "Parse Error: Expected '(', file identifier found instead"},
        {openIn + "#read(A)",
         "Parse Error: Expected 'file identifier', undeclared identifier 'A' found instead"},
        {openIn + "#read(F, 1)",
         "Parse Error: Expected 'undeclared identifier', float function 'float constant' found instead"},
        {openIn + "#read(F, pi)",
         "Parse Error: Expected 'undeclared identifier', float function 'pi' found instead"},
        {openIn + "#read(F, A", "Parse Error: Expected 'undeclared identifier', End of File found instead"},
        {openIn + "#fopen F \"x\" read",
         "Parse Error: Expected 'undeclared identifier', file identifier found instead"},
        {openIn + "#fopen G \"" + in + "\" open",
         "Parse Error: Expected 'read or write', open found instead"},
        {openOut + "#write(W, 1 sphere)", "Parse Error: Expected 'string', sphere found instead"},
        {openOut + "#write(W, uint8 sphere)", "Parse Error: Expected 'expression', sphere found instead"},
        {openOut + "#write(W, 1", "Parse Error: Expected 'string', End of File found instead"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scene);
        EXPECT_EQ(Parse(c.scene).error, c.error);
    }
}

TEST_F(UserFileTest, ErrorsInsideTheDataFileNameIt)
{
    const std::string in = Data("bad", "1,\n\n<1,2,q>, 3");
    Result r = Parse("#fopen F \"" + in + "\" read\n#read(F, A)\n#read(F, B)");
    EXPECT_EQ(r.error, "Parse Error: Expected 'vector', undeclared identifier 'q' found instead");
    EXPECT_EQ(r.errorFile, in);
    EXPECT_EQ(r.line, 3);

    // Directives and macros do not run inside a data file.
    Data("hash", "#declare X = 1;");
    // The # is not acted on as the start of a directive but reported as a token that is no value.
    r = Parse("#macro M() 1 #end #fopen F \"" + At("hash") + "\" read #read(F, A)");
    EXPECT_EQ(r.error, "Parse Error: Expected 'float, vector, or string literal', # found instead");
    Data("macro", "M");
    // M is a macro in the scene and would give 1 there; in the data its name is reported as a
    // macro identifier and not expanded.
    r = Parse("#macro M() 1 #end #fopen F \"" + At("macro") + "\" read #read(F, A)");
    EXPECT_EQ(r.error,
              "Parse Error: Expected 'float, vector, or string literal', macro identifier found instead");
}

TEST_F(UserFileTest, FcloseOfOtherNamesDoesNothing)
{
    const Result r = Parse("#declare A = 1; #fclose A #fclose B #fclose 3 done", {"A"});
    EXPECT_EQ(r.error, "");
    // A float, an undeclared name and a number are each taken by #fclose without an error. The 3
    // is used up too, since "done" alone is left.
    EXPECT_EQ(r.tokens, "done");
    EXPECT_EQ(r.values, (std::vector<std::string>{"float 1"}));
}

TEST_F(UserFileTest, AClosedFileInsideItsOwnDirectiveIsNoCrash)
{
    // A macro among the items closes the file the directive works on.
    const std::string out = At("closed.txt");
    // The "a" is written before C() runs. C() closes W and leaves 1 as the next item, which then
    // has no open output to go to. The file keeps the "a", and the message still names it.
    Result r = Parse("#macro C() #fclose W 1 #end #fopen W \"" + out + "\" write #write(W, \"a\", C())");
    EXPECT_EQ(r.error,
              "Parse Error: Cannot write to file " + out + " because the file is open for reading only.");
    EXPECT_EQ(temp.Read("closed.txt"), "a");

    // C() closes F in the middle of the #read and leaves X as the next target. The directive then
    // ends in a parse error and does not go on to "done".
    r = Parse("#macro C() #fclose F X #end " + OpenRead("1, 2, 3") + "#read(F, A, C() B) done",
              {"A", "B", "X", "F"});
    EXPECT_EQ(r.error, "Parse Error: Tried to free undefined symbol");
}

TEST_F(UserFileTest, FailedWritesAndClosesNameTheFileAndTheCause)
{
    // Writes to this Linux device fail with "No space left on device", which gives a reliable
    // write error. Systems without it skip the test.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    const std::string open = "#fopen W \"/dev/full\" write\n";
    const std::string full = "Parse Error: Cannot write to file /dev/full: No space left on device";
    struct Case
    {
        std::string scene;
        std::int64_t line;
    };
    const Case cases[] = {
        // Buffered data fails where the file is closed.
        {open + "#write(W, \"a\")\n#fclose W\ndone", 3},
        // More than the buffer holds fails at its own directive.
        {open + "#write(W, \"a\")\n#declare I = 0; #while (I < 500) #write(W, \"" + std::string(60, 'b') +
             "\") #declare I = I + 1; #end\ndone",
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scene.substr(0, 60));
        const Result r = Parse(c.scene, {"W"});
        EXPECT_EQ(r.error, full);
        EXPECT_EQ(r.line, c.line);
        // "done" is not reached in either scene, so a failed write stops the parse and is more
        // than a warning.
        EXPECT_EQ(r.tokens, "");
    }
}

TEST_F(UserFileTest, WritesPassTheSessionsAccessCheck)
{
    qel_base::SessionHooks hooks{};
    // The braces above leave the other hooks empty; this one refuses every path. It is installed
    // before Parse starts the task and removed again in TearDown.
    hooks.allowFileWrite = [](const qel_base::UCS2*, unsigned int) { return false; };
    qel_base::InstallSessionHooks(hooks);
    const Result r = Parse("#fopen W \"" + At("refused.txt") + "\" write");
    EXPECT_EQ(r.error, "Parse Error: IO Restrictions prohibit write access to '" + At("refused.txt") + "'");
    // The refusal comes before the file is created, so not even an empty one is left; Read returns
    // "<missing>" for a file that is not there.
    EXPECT_EQ(temp.Read("refused.txt"), "<missing>");
}

} // namespace
