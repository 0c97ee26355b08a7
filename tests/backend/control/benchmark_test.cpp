/*
 * Checks the built-in benchmark: its option text, its scene text, its version number and the
 * writing of both texts to disk. The options are compared line by line, while the scene is first
 * scanned as plain text and then really parsed. After a parse, SceneCensus walks the resulting
 * objects and turns what it finds into counters and text keys, which the test compares with the
 * expected features. The writing tests rely on the scene going out before the options, so that a
 * failed scene leaves no options file but a failed options file leaves the scene.
 */
#include "backend/control/benchmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/csg.h"
#include "backend/shape/fractal.h"
#include "backend/shape/hfield.h"
#include "backend/shape/isosurface.h"
#include "backend/shape/lathe.h"
#include "backend/shape/mesh.h"
#include "backend/shape/plane.h"
#include "backend/shape/superellipsoid.h"
#include "backend/shape/textobject.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "testsupport/parsertext.h"
#include "testsupport/tempdir.h"

namespace
{

// A line feed ends a line rather than separating two, so "a\nb\n" gives two lines and no empty
// third. Empty lines in the middle are kept, and so is a last line without a line feed.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
        {
            // The loop must end here: end + 1 would wrap from npos to 0 and start again at the
            // first line.
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Compared exactly, including the case of each value: "Off" and "off" both occur and are not
// interchangeable. A change to the option text needs the same change here, in the same place.
const char* const kExpectedOptions[] = {
    "All_Console=On",
    "All_File=",
    "Antialias_Depth=3",
    "Antialias=On",
    "Antialias_Gamma=2.5",
    "Antialias_Threshold=0.3",
    "Bits_Per_Color=8",
    "Bounding=On",
    "Bounding_Method=1",
    "Bounding_Threshold=3",
    "Clock=0",
    "Continue_Trace=Off",
    "Clockless_Animation=off",
    "Cyclic_Animation=Off",
    "Debug_Console=On",
    "Display=Off",
    "Display_Gamma=2.2",
    "Dither=off",
    "End_Column=1",
    "End_Row=1",
    "Fatal_Console=On",
    "Fatal_Error_Command=",
    "Fatal_Error_Return=I",
    "Field_Render=Off",
    "Final_Clock=1",
    "Final_Frame=1",
    "Grayscale_Output=off",
    "Height=512",
    "High_Reproducibility=off",
    "Initial_Clock=0",
    "Initial_Frame=1",
    "Include_Header=",
    "Input_File_Name=benchmark.qel",
    "Jitter_Amount=0.3",
    "Jitter=On",
    "Light_Buffer=On",
    "Odd_Field=Off",
    "Output_Alpha=Off",
    "Output_File_Name=",
    "Output_File_Type=n",
    "Output_To_File=Off",
    "Palette=3",
    "Pause_When_Done=Off",
    "Post_Frame_Command=",
    "Post_Frame_Return=I",
    "Post_Scene_Command=",
    "Post_Scene_Return=I",
    "Preview_End_Size=1",
    "Preview_Start_Size=1",
    "Pre_Frame_Command=",
    "Pre_Frame_Return=I",
    "Pre_Scene_Command=",
    "Pre_Scene_Return=I",
    "Quality=9",
    "Radiosity_From_File=off",
    "Radiosity_To_File=off",
    "Radiosity_Vain_Pretrace=on",
    "Real_Time_Raytracing=off",
    "Remove_Bounds=On",
    "Render_Block_Size=16",
    "Render_Block_Step=0",
    "Render_Console=On",
    "Render_Pattern=0",
    "Sampling_Method=1",
    "Split_Unions=Off",
    "Start_Column=0",
    "Start_Row=0",
    "Statistic_Console=On",
    "Subset_End_Frame=1",
    "Subset_Start_Frame=1",
    "Test_Abort_Count=0",
    "Test_Abort=Off",
    "User_Abort_Command=",
    "User_Abort_Return=I",
    "Verbose=On",
    "Version=3.7",
    "Warning_Console=On",
    "Width=512",
};

TEST(BenchmarkOptions, AreTheListedLinesInOrder)
{
    const std::string options = qel::Benchmark_Options;
    // The total includes the line feed of each line, so it has to be updated along with the table
    // when an option changes length.
    EXPECT_EQ(options.size(), 1367u);
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options.back(), '\n');

    const std::vector<std::string> lines = SplitLines(options);
    ASSERT_EQ(lines.size(), 78u);
    // Both counts are asserted before the loop, because it uses one index for the two lists and
    // would run past the shorter one.
    ASSERT_EQ(std::size(kExpectedOptions), 78u);
    for (std::size_t i = 0; i < lines.size(); i++)
    {
        // Failures show the line number counted from 1, as an editor would.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i], kExpectedOptions[i]);
    }
}

// Counts the directives and braces of the scene, so that a loop or block
// left open in the text shows up here rather than at parse time.
TEST(BenchmarkScene, IsACompleteSceneOfTheExpectedForm)
{
    const std::string scene = qel::Benchmark_File;
    ASSERT_FALSE(scene.empty());
    // 14 is the length of the version line with its line feed: 13 visible characters and blanks
    // plus one.
    EXPECT_EQ(scene.compare(0, 14, "#version 3.7;\n"), 0);
    EXPECT_EQ(scene.back(), '\n');
    EXPECT_EQ(scene.find('\0'), std::string::npos);
    EXPECT_EQ(scene.find('\r'), std::string::npos);

    for (const char* needle :
         {"#declare Use_Radiosity = off;", "#declare Use_Photons   = on;", "#declare Use_AreaLight = on;",
          "#declare Use_Clouds    = on;", "#declare Use_Objects   = on;", "assumed_gamma 1.0",
          "max_trace_level 12", "spacing 0.007", "camera {", "light_source {", "area_light", "shadowless",
          "fog {", "sky_sphere {", "#while", "difference {", "#debug"})
    {
        SCOPED_TRACE(needle);
        EXPECT_NE(scene.find(needle), std::string::npos);
    }

    int open = 0;
    int close = 0;
    int blocks = 0;
    int ends = 0;
    std::istringstream in(scene);
    std::string line;
    while (std::getline(in, line))
    {
        // Drops a trailing comment so that its braces and words are not counted. Without "//" find
        // returns npos, and substr then keeps the whole line.
        const std::string code = line.substr(0, line.find("//"));
        for (char c : code)
        {
            // Each comparison adds 1 when true and 0 when false.
            open += c == '{';
            close += c == '}';
        }
        const std::string::size_type first = code.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        // Takes the directive up to a blank or an opening parenthesis, so "#if (x)" and "#if(x)"
        // both give "#if". For "  #if(x)" first is 2 and the parenthesis is at 5, which makes the
        // length 3. A bare "#end" has no delimiter, and substr then stops at the end of the line.
        const std::string word = code.substr(first, code.find_first_of(" (", first) - first);
        // Only these three openers are matched against "#end". If the scene starts to use another
        // directive that needs an "#end", it has to be added here or the totals will differ.
        if (word == "#if" || word == "#while" || word == "#macro")
            blocks++;
        if (word == "#end")
            ends++;
    }
    EXPECT_EQ(open, close);
    // Keeps the next check from passing on 0 == 0 if no directive is recognised.
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(blocks, ends);
}

// What the parsed benchmark scene holds: the kinds of its shapes (through
// CSG), the patterns of its textures with their warps, and the interiors.
struct SceneCensus
{
    // Features of which only the presence matters. Repeated finds collapse into one key, while
    // shapes whose exact number is checked have counters instead.
    std::set<std::string> seen;
    int isosurfaces = 0;
    int fractals = 0;
    int superellipsoids = 0;
    int texts = 0;

    // Adds one key for the pattern and one for each warp in its chain. A pigment of pattern type 7
    // with a warp of type 2 would give "pigment 7" and "pigment 7 warp 2". The test builds its
    // expected keys in the same form, so the two must change together.
    void Pattern(const char* layer, const qel::Pattern_Struct& p)
    {
        const std::string name = std::string(layer) + " " + std::to_string(p.type);
        seen.insert(name);
        for (const qel::Warps_Struct* w = p.warps; w != nullptr; w = w->next)
            seen.insert(name + " warp " + std::to_string(w->type));
    }

    // Records one object and then calls itself for its children, so shapes inside nested CSG are
    // counted too. The checks are independent rather than a chain of else branches, because an
    // object can be a shape of interest and also have an interior, textures and children. The
    // pointer must not be null, as its fields are read directly.
    void Object(const qel::ObjectBase* o)
    {
        if (dynamic_cast<const qel::IsoSurface*>(o) != nullptr)
            isosurfaces++;
        if (dynamic_cast<const qel::Fractal*>(o) != nullptr)
            fractals++;
        if (dynamic_cast<const qel::Superellipsoid*>(o) != nullptr)
            superellipsoids++;
        if (dynamic_cast<const qel::TrueType*>(o) != nullptr)
            texts++;
        if (dynamic_cast<const qel::HField*>(o) != nullptr)
            seen.insert("height field");
        if (dynamic_cast<const qel::Mesh*>(o) != nullptr)
            seen.insert("mesh");
        if (dynamic_cast<const qel::Lathe*>(o) != nullptr)
            seen.insert("lathe");
        if (dynamic_cast<const qel::CSGMerge*>(o) != nullptr)
            seen.insert("merge");
        if (dynamic_cast<const qel::Plane*>(o) != nullptr && !o->clippedBy.empty())
            seen.insert("clipped plane");
        if (o->interior != nullptr)
        {
            if (o->interior->fade_distance > 0 && o->interior->fade_power > 0)
                seen.insert("fading interior");
            // Both conditions must hold on the same object: the media must vary, and the object
            // holding it must carry the hollow flag.
            for (const qel::Media& m : o->interior->media)
                if (!m.is_constant && (o->Flags & qel::FLAG_HOLLOW) != 0)
                    seen.insert("patterned media in a hollow object");
        }
        // Follows the layers of a layered texture, so a pattern below the top layer is found as
        // well. Either the pigment or the normal of a layer may be absent.
        for (const qel::Texture_Struct* t = o->texture; t != nullptr; t = qel::Next_Layer(t))
        {
            if (t->pigment != nullptr)
                Pattern("pigment", t->pigment->pattern);
            if (t->tnormal != nullptr)
                Pattern("normal", t->tnormal->pattern);
        }
        // Objects without children fail this cast, which ends the recursion.
        if (const auto* compound = dynamic_cast<const qel::CompoundObject*>(o))
            for (const qel::ObjectBase* child : compound->children)
                Object(child);
    }
};

// Googletest builds a fresh fixture for every test, so a parse does not see what an earlier test
// left in the parser or scene.
class BenchmarkParse : public ::testing::Test, public qel_test::ParserText
{
protected:
    BenchmarkParse() : ParserText(u"benchmark.qel") {}

    // Parses the scene; it must end without an error, a warning or a
    // possible error. The lines of its #debug output.
    std::vector<std::string> ParseClean(const std::string& text)
    {
        using namespace qel_test::parser_messages;
        Open(text);
        parser->Parse_Scene();
        // The text of the first error is fetched only if the check fails, since the streamed part
        // runs only then.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});
        EXPECT_EQ(Texts(kPossible), std::vector<std::string>{});
        // The parser buffers debug text, so it is flushed before the messages are read; otherwise
        // the end of the output could be missing.
        parser->FlushDebugMessageBuffer();
        return Texts(kDebug);
    }
};

TEST_F(BenchmarkParse, BuildsEveryFeatureOfTheLandscape)
{
    const std::vector<std::string> debug = ParseClean(qel::Benchmark_File);

    // The two lights (area light with photons, shadowless fill light), the
    // ground fog, the sky sphere, photons on and radiosity off.
    ASSERT_EQ(scene->lightSources.size(), 2u);
    EXPECT_NE(scene->fog, nullptr);
    EXPECT_NE(scene->skysphere, nullptr);
    EXPECT_TRUE(scene->photonSettings.photonsEnabled);
    EXPECT_FALSE(scene->radiositySettingsEnabled);

    SceneCensus census;
    for (const qel::ObjectBase* o : scene->objects)
        census.Object(o);
    EXPECT_EQ(census.isosurfaces, 3);
    EXPECT_EQ(census.fractals, 4);
    EXPECT_EQ(census.superellipsoids, 8);
    // The glyphs of "QelTrace" and "benchmark".
    EXPECT_EQ(census.texts, 17);
    using qel::PatternType;
    // Rebuilds the keys that SceneCensus::Pattern writes. Using the enumerators keeps the list
    // valid if their numbers change.
    const auto pattern = [](const char* layer, PatternType type)
    { return std::string(layer) + " " + std::to_string(int(type)); };
    for (const std::string& feature :
         {std::string("height field"), std::string("mesh"), std::string("lathe"), std::string("merge"),
          std::string("clipped plane"), std::string("fading interior"),
          std::string("patterned media in a hollow object"), pattern("normal", PatternType::FunctionPattern),
          pattern("pigment", PatternType::ObjectPattern),
          pattern("pigment", PatternType::CracklePattern) + " warp " + std::to_string(qel::TurbulenceWarp),
          pattern("pigment", PatternType::GranitePattern) + " warp " + std::to_string(qel::RepeatWarp),
          pattern("pigment", PatternType::AgatePattern) + " warp " + std::to_string(qel::BlackHoleWarp)})
    {
        // A set holds a key at most once, so 1 means present and says nothing about how often the
        // feature is used.
        EXPECT_EQ(census.seen.count(feature), 1u) << feature;
    }

    // The mesh's macros report each ring of the canopy.
    const std::string last = "  canopy ring 6 of 6";
    const auto at = std::find(debug.begin(), debug.end(), last);
    // Must stop the test when the line is absent, as the iterator is dereferenced next.
    ASSERT_NE(at, debug.end());
    // The six ring lines are expected one after another, which puts ring 1 five places before ring
    // 6.
    EXPECT_EQ(*(at - 5), "  canopy ring 1 of 6");
    EXPECT_EQ(debug.back(), "Benchmark: scene complete");
}

// With its radiosity switch on, the scene reads the radiosity block and
// leaves out the fill light that stands in for it.
TEST_F(BenchmarkParse, RadiositySwitchTurnsRadiosityOn)
{
    std::string text = qel::Benchmark_File;
    const std::string off = "#declare Use_Radiosity = off;";
    const std::size_t at = text.find(off);
    // The replacement needs a valid position, so a reworded switch in the scene stops the test
    // here instead of making replace throw.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, off.size(), "#declare Use_Radiosity = on;");
    ParseClean(text);
    EXPECT_TRUE(scene->radiositySettingsEnabled);
    EXPECT_EQ(scene->lightSources.size(), 1u);
}

TEST(BenchmarkVersion, Is513ShownAs201)
{
    const int version = qel::Get_Benchmark_Version();
    EXPECT_EQ(version, 513);
    char shown[16];
    // The high byte is printed as the major number and the low byte as two hex digits: 513 = 2 *
    // 256 + 1 gives "2" and "01".
    std::snprintf(shown, sizeof(shown), "%x.%02x", version / 256, version % 256);
    EXPECT_STREQ(shown, "2.01");
}

TEST(WriteBenchmarkFile, WritesBothFilesReplacingWhatWasThere)
{
    qel_test::TempDir dir;
    ASSERT_TRUE(dir.Write("bench.qel", std::string(40000, 'x')));
    // The old 3000 bytes are longer than the 1367 bytes of options, so a write that did not
    // truncate the file would leave some of them at the end.
    ASSERT_TRUE(dir.Write("bench.ini", std::string(3000, 'y')));

    EXPECT_TRUE(qel::Write_Benchmark_File(dir.At("bench.qel").c_str(), dir.At("bench.ini").c_str()));
    EXPECT_EQ(dir.Read("bench.qel"), qel::Benchmark_File);
    EXPECT_EQ(dir.Read("bench.ini"), qel::Benchmark_Options);
}

TEST(WriteBenchmarkFile, FailedSceneLeavesNoOptionsFile)
{
    qel_test::TempDir dir;
    const std::string ini = dir.At("bench.ini");
    // The directory "missing" is not created, so opening the scene file fails before the options
    // are reached.
    EXPECT_FALSE(qel::Write_Benchmark_File(dir.At("missing/bench.qel").c_str(), ini.c_str()));
    // access returns 0 for a file that exists, so a nonzero result shows that none was created.
    EXPECT_NE(::access(ini.c_str(), F_OK), 0);

    EXPECT_FALSE(qel::Write_Benchmark_File(nullptr, ini.c_str()));
    EXPECT_NE(::access(ini.c_str(), F_OK), 0);
}

// A device that accepts the open and refuses every byte: the failure shows
// only when the buffered text is flushed.
TEST(WriteBenchmarkFile, RefusedBytesAreAFailure)
{
    // The device belongs to Linux, so the test is skipped where it cannot be written.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    qel_test::TempDir dir;
    const std::string ini = dir.At("bench.ini");
    EXPECT_FALSE(qel::Write_Benchmark_File("/dev/full", ini.c_str()));
    EXPECT_NE(::access(ini.c_str(), F_OK), 0);

    // With the roles swapped the scene has already been written when the options fail, and it must
    // stay complete on disk.
    EXPECT_FALSE(qel::Write_Benchmark_File(dir.At("bench.qel").c_str(), "/dev/full"));
    EXPECT_EQ(dir.Read("bench.qel"), qel::Benchmark_File);
}

TEST(WriteBenchmarkFile, FailedOptionsFileKeepsTheScene)
{
    qel_test::TempDir dir;
    EXPECT_FALSE(qel::Write_Benchmark_File(dir.At("bench.qel").c_str(), dir.At("missing/bench.ini").c_str()));
    EXPECT_EQ(dir.Read("bench.qel"), qel::Benchmark_File);
    // A null options path counts as a failure but does not hold back the scene. The new file name
    // shows that this call wrote it and not the one before.
    EXPECT_FALSE(qel::Write_Benchmark_File(dir.At("again.qel").c_str(), nullptr));
    EXPECT_EQ(dir.Read("again.qel"), qel::Benchmark_File);
}

} // namespace
