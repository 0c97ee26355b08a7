// The density_file and function pattern keywords as a parse task reads them:
// what the pattern record holds afterwards (the file's name and voxels, the
// interpolation, the function's slot), and where a bad file stops the parse.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/densityfile.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsetaskrun.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel;

// Reads a scene text to its end and keeps copies of the patterns of the
// pigment identifiers asked for.
class PatternTask : public Parser
{
public:
    // The text is kept as a member because Run reads it later, after the constructor's arguments
    // are gone.
    PatternTask(const std::shared_ptr<SceneData>& sd, std::string text, std::vector<std::string> names)
        : Parser(sd, false, 0.0), text(std::move(text)), names(std::move(names))
    {
    }
    // Stop is called here, not left to the base destructor, because the members that Run uses are
    // already destroyed by the time the base destructor starts.
    ~PatternTask() override
    {
        Stop();
        for (Pigment_Struct* p : pigments)
            Destroy_Pigment(p);
    }

    // Owned copies in the order of the names asked for, freed by the destructor. The list is
    // shorter than the names when a check in Run fails.
    std::vector<Pigment_Struct*> pigments;

protected:
    void Run() override
    {
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"s.qel", mem));
        // Declarations take effect while the tokenizer reads past them, so pulling tokens to the
        // end is enough to fill the symbol table.
        while (!CurrentToken().End_Of_File)
            Get_Token();
        // A failed ASSERT only returns from Run and does not end the test, which is why the tests
        // check the number of pigments before they index into them.
        for (const std::string& n : names)
        {
            const Sym_Table_Entry* e = Find_Symbol(1, n.c_str());
            ASSERT_NE(e, nullptr) << n;
            ASSERT_EQ(e->Token_Number, PIGMENT_ID_TOKEN) << n;
            pigments.push_back(Copy_Pigment(static_cast<const Pigment_Struct*>(e->Data)));
        }
    }

private:
    std::string text;
    std::vector<std::string> names;
};

// File must come before Parse, because Parse hands the names known so far to its file server. A
// second Parse in one test replaces the scene, the task and the thread data, so results have to be
// read before it.
class DataPatternParserTest : public ::testing::Test
{
protected:
    void SetUp() override { platform = std::make_unique<qel_base::DefaultPlatformBase>(); }
    void TearDown() override
    {
        // The task goes first: its destructor stops it and frees the pigments, which should happen
        // while the scene and the platform still exist.
        task.reset();
        scene.reset();
        platform.reset();
        qel_base::ResetSessionHooks();
    }

    // A file the front end then knows by its full name.
    std::string File(const std::string& name, const std::string& bytes)
    {
        EXPECT_TRUE(temp.Write(name, bytes));
        known.push_back(qel_base::UTF8toUCS2Lenient(temp.At(name)));
        return temp.At(name);
    }

    qel_test::ParseTaskOutcome Parse(const std::string& text, const std::vector<std::string>& names = {})
    {
        // One server plays both roles, so the scene gets the same address for backend and
        // frontend. It is local to this call and has to outlive the run that uses it.
        qel_test::FileServer frontend(known);
        scene = std::make_shared<SceneData>();
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->sceneId = 9;
        scene->languageVersion = 370;
        task = std::make_unique<PatternTask>(scene, text, names);
        qel_test::ParseTaskOutcome out = qel_test::RunParseTask(*task, frontend);
        // Takes the parser's thread data over into the fixture once the run has ended, so that a
        // test can still inspect it; the data of an earlier Parse is freed here.
        threadData.reset(static_cast<SceneThreadData*>(task->GetDataPtr()));
        return out;
    }

    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    qel_test::TempDir temp{"qeldpp"};
    std::vector<qel_base::UCS2String> known;
    std::shared_ptr<SceneData> scene;
    std::unique_ptr<PatternTask> task;
    std::unique_ptr<SceneThreadData> threadData;
};

// 2 x 1 x 1 voxels of 8 bits: 51 and 204.
const std::string kTwoVoxels("\0\2\0\1\0\1\x33\xcc", 8);

// P gives a fractional interpolation, 12.7, which is stored as 12. Q reads the same file without
// the keyword and gets 0.
TEST_F(DataPatternParserTest, DensityFileKeepsItsNameVoxelsAndInterpolation)
{
    const std::string path = File("two.df3", kTwoVoxels);
    const auto out = Parse("#declare P = pigment { density_file df3 \"" + path +
                               "\" interpolate 12.7 }\n"
                               "#declare Q = pigment { density_file df3 \"" +
                               path + "\" }\n",
                           {"P", "Q"});
    ASSERT_FALSE(out.failed) << out.error;
    ASSERT_EQ(task->pigments.size(), 2u);
    const Pattern_Struct& p = task->pigments[0]->pattern;
    ASSERT_EQ(p.type, DensityFilePattern);
    ASSERT_NE(p.vals.density_file, nullptr);
    EXPECT_EQ(p.vals.density_file->interpolation, 12) << "truncated";
    const Density_file_Data& data = *p.vals.density_file->data;
    EXPECT_STREQ(data.name, path.c_str());
    EXPECT_EQ(data.size_x, 2u);
    // The width counts bytes: after the six header bytes (three sizes of two bytes, high byte
    // first) two bytes are left for 2 x 1 x 1 voxels, so one byte each.
    EXPECT_EQ(data.voxel_width, 1);
    EXPECT_EQ(data.density8[0], 0x33);
    EXPECT_EQ(data.density8[1], 0xcc);
    EXPECT_EQ(task->pigments[1]->pattern.vals.density_file->interpolation, 0);
}

// Slots are handed out in reading order over the whole scene: P takes 0, the pattern nested in F
// takes 1 and Q takes 2, which leaves the count at 3.
TEST_F(DataPatternParserTest, FunctionPatternsNumberTheirSlots)
{
    const auto out = Parse("#declare P = pigment { function { x } }\n"
                           "#declare F = function { pattern { function { y } } }\n"
                           "#declare Q = pigment { function { z } }\n",
                           {"P", "Q"});
    ASSERT_FALSE(out.failed) << out.error;
    ASSERT_EQ(task->pigments.size(), 2u);
    for (const Pigment_Struct* p : task->pigments)
    {
        ASSERT_EQ(p->pattern.type, FunctionPattern);
        EXPECT_NE(p->pattern.vals.function.function_id, nullptr);
        EXPECT_EQ(p->pattern.vals.function.function_vm, scene->functionVM);
    }
    // The pattern inside the function declaration took slot 1.
    EXPECT_EQ(task->pigments[0]->pattern.vals.function.context_slot, 0u);
    EXPECT_EQ(task->pigments[1]->pattern.vals.function.context_slot, 2u);
    EXPECT_EQ(scene->functionPatternCount, 3);
    ASSERT_NE(threadData, nullptr);
    // The thread needs one context for each slot, including the one of the nested pattern that no
    // pigment here refers to.
    EXPECT_EQ(threadData->functionPatternContext.size(), 3u);
}

TEST_F(DataPatternParserTest, BadDensityFilesStopTheParseAtTheirLine)
{
    // Three bytes end inside the six-byte header, so reading the sizes already fails.
    const std::string shortFile = File("short.df3", std::string("\0\2\0", 3));
    // Nine bytes leave three for data, which cannot be divided evenly over two voxels.
    const std::string odd = File("odd.df3", kTwoVoxels + "x");
    const std::string two = File("two.df3", kTwoVoxels);
    const struct
    {
        std::string text;
        const char* error;
    } cases[] = {
        {"pigment {\n density_file df3 \"" + temp.At("none.df3") + "\" }", "Cannot read media density file."},
        {"pigment {\n density_file df3 \"" + shortFile + "\" }", "Error reading density_file"},
        {"pigment {\n density_file df3 \"" + odd + "\" }", "Invalid density file size"},
        {"pigment {\n density_file \"" + odd + "\" }", "Expected 'df3', string literal found instead"},
        {"pigment { bozo\n interpolate 1 }", "Keyword 'interpolate' cannot be used with non-density_file."},
        {"pigment { density_file df3 \"" + two + "\"\n interpolate 1e10 }",
         "Density file interpolation is out of range."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The prefix adds no line break, so the line numbers within the cases stay as written.
        const auto out = Parse("#declare P = " + c.text + "\n");
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error, std::string("Parse Error: ") + c.error);
        EXPECT_EQ(out.line, 2);
        EXPECT_EQ(out.errorFile, "s.qel");
    }
}

} // namespace
