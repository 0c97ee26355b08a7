/*
 * Runs small scene texts through the parser and compares what is left in the scene data, in the
 * parser and in the collected messages with exact expectations. Scene opens a text, parses it and
 * demands that no error came up, while SceneError parses a text that has to fail and hands back
 * the message with its line and column. Most tests walk a table of cases, building a scene text
 * from a row and checking the result against the rest of that row. Because a further scene
 * replaces the one behind `scene`, references into it hold only until the next text is opened.
 * Session hooks are the one state a test changes outside the fixture, and the fixture's destructor
 * resets them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend/lighting/photons.h"
#include "backend/lighting/radiosity.h"
#include "backend/parser/parser.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/image/gamma.h"
#include "base/sessionhooks.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// global_settings, #default and gamma values over scene text held as
// "g.qel", read by the frame loop.
class GlobalSettingsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    GlobalSettingsTest() : ParserText(u"g.qel") {}
    // Runs after a test body even when an ASSERT has left it early, so the file access policy that
    // one test installs cannot reach the tests that follow.
    ~GlobalSettingsTest() override { qel_base::ResetSessionHooks(); }

    // text as a whole scene of that language version, without an error.
    void Scene(const std::string& text, int version = 370)
    {
        // Opening comes first because it sets up the parser and scene used below. The version
        // given here is not the same as a #version directive in the text: the gamma test opens its
        // texts as 370 and still gets the mode of older scenes unless the text names 3.7 itself.
        Open(text, version);
        parser->Parse_Scene();
        // The streamed text is evaluated only when the expectation fails, so FirstError is not
        // asked for an error in a run that has none. Warnings and possible errors are left for the
        // caller to check.
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    }

    // The error that ends the scene text.
    Failure SceneError(const std::string& text, int version = 370)
    {
        // Opening stays outside the lambda, so the Failure handed back comes from Parse_Scene and
        // not from setting up the text. Callers compare its text with E(...), and its line counts
        // from 1 while its column counts from 0.
        Open(text, version);
        return ErrorOf([&] { parser->Parse_Scene(); });
    }

    // The three helpers put the severity prefix before the bare message, so a table row holds just
    // the wording and a message sent with the wrong severity still fails the comparison.
    static std::string W(const std::string& text) { return "Parse Warning: " + text; }
    static std::string P(const std::string& text) { return "Possible Parse Error: " + text; }
    static std::string E(const std::string& text) { return "Parse Error: " + text; }
};

TEST_F(GlobalSettingsTest, SettingsReachTheSceneData)
{
    // Fractions given for whole-number settings show truncation, not rounding: 7.9 waves become 7,
    // trace level 12.7 becomes 12 and noise generator 3.9 becomes 3, the highest generator
    // allowed.
    Scene("global_settings {\n"
          "  adc_bailout 0.25 ambient_light rgb <0.5, 0.25, 0.125> irid_wavelength <0.6, 0.5, 0.4>\n"
          "  number_of_waves 7.9 charset utf8 max_trace_level 12.7 mm_per_unit 2.5 noise_generator 3.9\n"
          "  subsurface { samples 30, 40 radiosity 1 }\n"
          "}\n");
    // Valid just for this first scene. The loop below parses new ones and therefore goes through
    // `scene` again.
    const SceneData& sd = *scene;
    EXPECT_EQ(sd.parsedAdcBailout, 0.25);
    EXPECT_EQ(sd.ambientLight.red(), 0.5f);
    EXPECT_EQ(sd.ambientLight.green(), 0.25f);
    EXPECT_EQ(sd.ambientLight.blue(), 0.125f);
    // Colours are held as float, so the expected value needs the f suffix: 0.6 as a double differs
    // from 0.6f and an exact comparison would fail.
    EXPECT_EQ(sd.iridWavelengths.red(), 0.6f);
    EXPECT_EQ(sd.iridWavelengths.blue(), 0.4f);
    EXPECT_EQ(sd.numberOfWaves, 7);
    EXPECT_EQ(sd.stringEncoding, 1);
    // The trace level is kept by the parser, unlike its neighbours here, which are read from the
    // scene data.
    EXPECT_EQ(parser->Max_Trace_Level, 12);
    EXPECT_EQ(sd.mmPerUnit, 2.5);
    EXPECT_EQ(sd.noiseGenerator, 3);
    // Set because the text names a generator. The flag is separate from the number, so a chosen
    // generator can be told from a default one.
    EXPECT_TRUE(sd.explicitNoiseGenerator);
    EXPECT_TRUE(sd.useSubsurface);
    EXPECT_TRUE(sd.subsurfaceUseRadiosity);
    EXPECT_EQ(sd.subsurfaceSamplesDiffuse, 30);
    EXPECT_EQ(sd.subsurfaceSamplesRotations, 40);
    EXPECT_TRUE(Texts(kWarning).empty());
    EXPECT_TRUE(Texts(kPossible).empty());

    // An empty subsurface block still turns subsurface light transport on;
    // the other charsets.
    const struct
    {
        const char* text;
        // Expected stringEncoding: 0 for ascii, 1 for utf8 (checked above) and 2 for sys. The last
        // row gives two charsets in one block, and the later one wins.
        int encoding;
    } charsets[] = {{"charset ascii", 0}, {"charset sys", 2}, {"charset utf8 charset ascii", 0}};
    for (const auto& c : charsets)
    {
        // Adds the row's text to failure messages raised within this scope, since the line number
        // alone would not tell which row of the table failed.
        SCOPED_TRACE(c.text);
        Scene(std::string("global_settings { subsurface { } ") + c.text + " }");
        EXPECT_EQ(scene->stringEncoding, c.encoding);
        EXPECT_TRUE(scene->useSubsurface);
        // 50 is the diffuse sample count that stands when the block has no samples item.
        EXPECT_EQ(scene->subsurfaceSamplesDiffuse, 50);
    }
}

TEST_F(GlobalSettingsTest, CorrectedValuesAndTheirMessages)
{
    // Shared by two rows: "hf_gray_16" alone and "hf_gray_16 off" give the same message. In the
    // second row the parser also has to take the "off", or number_of_waves 3 after it would not be
    // read.
    const std::string hfGray =
        P("In QelTrace 3.7 and later 'hf_gray_16' has to be specified as an option on the "
          "command-line (e.g. '+FNg'), in an INI file (e.g. 'Grayscale_Output=true'), or "
          "(on some platforms) in a dialog. The 'hf_gray_16' setting here is ignored. See "
          "the documentation for more details.");
    // Values out of range are corrected here and parsing goes on. A row without a change to a
    // setting expects its default, 10 waves and trace level 5. A hugely negative wave count such
    // as -1e300 is corrected to 1, whereas 1e10 is refused as an error in the next test. For
    // max_trace_level, 1e300 is first limited to 2147483647, the number quoted in the warning, and
    // then to 256.
    const struct
    {
        const char* text;
        int version;
        int waves;
        int traceLevel;
        std::vector<std::string> warnings;
        std::vector<std::string> possible;
    } cases[] = {
        {"number_of_waves 0.9",
         370,
         1,
         5,
         {W("Illegal Value: number_of_waves must be greater than 0. Changed to 1.")},
         {}},
        {"number_of_waves -1e300",
         370,
         1,
         5,
         {W("Illegal Value: number_of_waves must be greater than 0. Changed to 1.")},
         {}},
        // Inside global_settings the trace level has no misplacement message.
        {"max_trace_level 0", 370, 10, 1, {}, {}},
        {"max_trace_level 1e300",
         370,
         10,
         256,
         {W("Maximum max_trace_level is 256 but 2147483647 was specified. Going to use max_trace_level "
            "256.")},
         {}},
        {"max_intersections 100",
         370,
         10,
         5,
         {W("'max_intersections' is no longer needed and has no effect in QelTrace 3.7 or later.")},
         {}},
        {"max_intersections 100", 360, 10, 5, {}, {}},
        {"hf_gray_16", 370, 10, 5, {}, {hfGray}},
        {"hf_gray_16 off number_of_waves 3", 370, 3, 5, {}, {hfGray}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The version matters for max_intersections: the row for 370 expects a warning, the one
        // for 360 expects silence.
        Scene(std::string("global_settings { ") + c.text + " }", c.version);
        EXPECT_EQ(scene->numberOfWaves, c.waves);
        EXPECT_EQ(parser->Max_Trace_Level, c.traceLevel);
        // Whole lists are compared, so a missing message, an extra one or a changed order fails
        // the row as well as a changed wording.
        EXPECT_EQ(Texts(kWarning), c.warnings);
        EXPECT_EQ(Texts(kPossible), c.possible);
    }
}

TEST_F(GlobalSettingsTest, RefusedSettingsNameTheirPlace)
{
    // Columns count from 0. In "  noise_generator 4 }" the word fills columns 2 to 16, the 4
    // stands at 18 and the closing brace at 20, which is the column expected. Unknown words are
    // reported at their own place instead: latin1 begins at column 26. The value 0.5 for
    // noise_generator is refused because it truncates to 0, below the lowest generator.
    const struct
    {
        const char* text;
        std::string error;
        int line;
        int column;
    } cases[] = {
        // Errors after a value stand at the token that follows it.
        {"global_settings {\n  noise_generator 4 }",
         "Value for noise_generator in global_settings must be 1, 2, or 3.", 2, 20},
        {"global_settings { noise_generator 0.5 }",
         "Value for noise_generator in global_settings must be 1, 2, or 3.", 1, 38},
        {"global_settings { charset latin1 }",
         "Expected 'charset type', undeclared identifier 'latin1' found instead", 1, 26},
        {"global_settings { mm_per_unit 0 }", "mm_per_unit must be a positive number.", 1, 32},
        {"global_settings { mm_per_unit -2 }", "mm_per_unit must be a positive number.", 1, 33},
        {"global_settings { number_of_waves 1e10 }", "number_of_waves is out of integer range.", 1, 39},
        {"global_settings { ambient 1 }", "No matching } in 'global_settings', ambient found instead", 1, 18},
        {"global_settings { subsurface { samples 1, 2 ior 1 } }",
         "No matching } in 'subsurface', ior found instead", 1, 44},
        {"global_settings { subsurface { samples 1e10, 1 } }",
         "Subsurface samples value is out of integer range.", 1, 43},
        {"global_settings { assumed_gamma 0 }", "gamma value must be positive.", 1, 34},
        {"global_settings { assumed_gamma -2.2 }", "gamma value must be positive.", 1, 37},
        {"global_settings { assumed_gamma 1e300 }", "gamma value is out of range.", 1, 38},
        // A colour keyword other than srgb is no gamma: the statement ends there.
        {"global_settings { assumed_gamma rgb 1 }",
         "No matching } in 'global_settings', color keyword 'rgb' found instead", 1, 32},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = SceneError(c.text);
        EXPECT_EQ(f.text, E(c.error));
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

// The scene's one wave table exists only once a waves or ripples pattern or
// normal does, for the number_of_waves in force at the end, and the parse
// thread reads that same table. A huge number alone builds nothing.
TEST_F(GlobalSettingsTest, WaveTableOnlyForWavesOrRipples)
{
    // The first row would need two billion entries if the number alone built the table. A declared
    // pigment is enough to build one even though no object uses it, with the default of 10 waves.
    // In the last two rows the normal comes before global_settings, so the table cannot be built
    // at the moment the pattern is read: it has to use 5, or 1 after the correction of 0.
    const struct
    {
        const char* text;
        int waves; // -1: no table
    } cases[] = {
        {"global_settings { number_of_waves 2000000000 } sphere { 0, 1 pigment { bozo } }", -1},
        {"sphere { 0, 1 }", -1},
        {"global_settings { number_of_waves 3 } sphere { 0, 1 pigment { ripples } }", 3},
        {"#declare P = pigment { waves }", 10},
        {"sphere { 0, 1 normal { waves 0.5 } } global_settings { number_of_waves 5 }", 5},
        {"sphere { 0, 1 normal { ripples 0.5 } } global_settings { number_of_waves 0 }", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Scene(c.text);
        // A negative count marks a scene that must be left without a table, and the remaining
        // checks would dereference it, so the row ends here.
        if (c.waves < 0)
        {
            EXPECT_EQ(scene->waveTable, nullptr);
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the table and a null
        // pointer would bring down the test program.
        ASSERT_NE(scene->waveTable, nullptr);
        std::vector<double> f;
        std::vector<Vector3d> s;
        // Builds the reference with the same routine and the expected count. A table made for
        // another number of waves differs in length and so fails the comparison.
        Initialize_Waves(f, s, unsigned(c.waves));
        EXPECT_EQ(scene->waveTable->frequencies, f);
        EXPECT_EQ(scene->waveTable->sources, s);
        // Compares the pointers, not the contents: a second table with equal values in the
        // parser's thread data would fail. The cast is needed to reach the waves member from the
        // type that GetDataPtr returns.
        EXPECT_EQ(static_cast<SceneThreadData*>(parser->GetDataPtr())->waves, scene->waveTable);
    }
}

TEST_F(GlobalSettingsTest, AssumedGammaModesAndCurves)
{
    // Rows name the expected mode, the curve and its parameter, which is 0 for the neutral and
    // sRGB curves and the exponent for a power law. The hint in the suspicious-value message is
    // the reciprocal: 1 / 0.5 gives 2 and 1 / 0.45 gives 2.22222. Such a value is reported but
    // still used, as the last row shows. In the row before it, the ignored second gamma gives both
    // messages, so its value is read and judged before it is dropped.
    const struct
    {
        const char* text;
        int mode;
        int typeId; // of the working curve; 0 for none
        float param;
        std::vector<std::string> warnings;
        std::vector<std::string> possible;
    } cases[] = {
        // The mode follows an explicit 3.7 version; without one it is that of
        // older scenes.
        {"#version 3.7;\nglobal_settings { assumed_gamma 1.0 }",
         2,
         qel_base::kGammaTypeNeutral,
         0.0f,
         {},
         {}},
        {"global_settings { assumed_gamma 1.0 }", 1, qel_base::kGammaTypeNeutral, 0.0f, {}, {}},
        {"#version 3.6;\nglobal_settings { assumed_gamma 2.2 }",
         1,
         qel_base::kGammaTypePowerLaw,
         2.2f,
         {},
         {}},
        {"#version 3.7;\nglobal_settings { assumed_gamma srgb }", 2, qel_base::kGammaTypeSRGB, 0.0f, {}, {}},
        // The second one changes nothing.
        {"global_settings { assumed_gamma 2.2 assumed_gamma 1.0 }",
         1,
         qel_base::kGammaTypePowerLaw,
         2.2f,
         {W("New instance of assumed_gamma ignored")},
         {}},
        {"global_settings { assumed_gamma 2.2 }\nglobal_settings { assumed_gamma 0.5 }",
         1,
         qel_base::kGammaTypePowerLaw,
         2.2f,
         {W("New instance of assumed_gamma ignored")},
         {P("Suspicious value 0.5 specified for gamma. Did you mean 2? ")}},
        {"global_settings { assumed_gamma 0.45 }",
         1,
         qel_base::kGammaTypePowerLaw,
         0.45f,
         {},
         {P("Suspicious value 0.45 specified for gamma. Did you mean 2.22222? ")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Scene(c.text);
        EXPECT_EQ(scene->gammaMode, c.mode);
        // The curve is dereferenced next, so a missing one has to end the test here.
        ASSERT_TRUE(scene->workingGamma);
        EXPECT_EQ(scene->workingGamma->GetTypeId(), c.typeId);
        EXPECT_FLOAT_EQ(scene->workingGamma->GetParam(), c.param);
        ASSERT_TRUE(scene->workingGammaToSRGB);
        // Compares by Matches with a curve built afresh from the working gamma to sRGB, so the
        // derived curve must follow the gamma that was kept, not one that was ignored.
        EXPECT_TRUE(scene->workingGammaToSRGB->Matches(
            qel_base::TranscodingGammaCurve::Get(scene->workingGamma, qel_base::SRGBGammaCurve::Get())));
        EXPECT_EQ(Texts(kWarning), c.warnings);
        EXPECT_EQ(Texts(kPossible), c.possible);
    }

    // A gamma value read alone: with the gamma handling off a small value is
    // not suspicious, and a colour keyword other than srgb stays unread.
    Open("0.5 rgb");
    // With gammaMode at 0 the value 0.5, which is called suspicious in the table above, has to
    // pass without a message.
    EXPECT_EQ(scene->gammaMode, 0);
    qel_base::SimpleGammaCurvePtr curve = parser->Parse_Gamma();
    ASSERT_TRUE(curve);
    EXPECT_FLOAT_EQ(curve->GetParam(), 0.5f);
    EXPECT_TRUE(Texts(kPossible).empty());
    // A null result means that no gamma was found. The next line then checks that rgb is still the
    // coming token, so the caller can go on as though nothing had been tried.
    EXPECT_FALSE(parser->Parse_Gamma());
    EXPECT_EQ(Next().Function_Id, RGB_TOKEN);
}

TEST_F(GlobalSettingsTest, RadiosityBlock)
{
    // Several values sit on the edge of their allowed range: gray_threshold 1, pretrace_start 1,
    // recursion_limit 20, and nearest_count 20 with 19, where the second must be smaller than the
    // first. minimum_reuse may be 0, while maximum_reuse may not.
    Scene("global_settings { radiosity {\n"
          "  adc_bailout 0.5 always_sample 1 brightness 2 count 100, 3000 error_bound 0.9 gray_threshold 1\n"
          "  low_error_factor 0.25 maximum_reuse 0.3 minimum_reuse 0 max_sample 4 media 1 normal 0.9\n"
          "  subsurface 2 nearest_count 20, 19 pretrace_start 1 pretrace_end 0.01 recursion_limit 20\n"
          "} }\n");
    // Refers to this scene's settings. After the next call of Scene the checks read through
    // `scene` again.
    const SceneRadiositySettings& rs = scene->radiositySettings;
    EXPECT_TRUE(scene->radiositySettingsEnabled);
    EXPECT_EQ(rs.adcBailout, 0.5);
    EXPECT_TRUE(rs.alwaysSample);
    EXPECT_EQ(rs.brightness, 2.0);
    EXPECT_EQ(rs.count, 100);
    EXPECT_EQ(rs.directionPoolSize, 3000);
    EXPECT_EQ(rs.errorBound, 0.9);
    EXPECT_EQ(rs.grayThreshold, 1.0);
    EXPECT_EQ(rs.lowErrorFactor, 0.25);
    EXPECT_EQ(rs.maximumReuse, 0.3);
    // The two Set flags record that the text gave a value. Without them a minimum_reuse of 0
    // written in the scene could not be told from one left out.
    EXPECT_TRUE(rs.maximumReuseSet);
    EXPECT_EQ(rs.minimumReuse, 0.0);
    EXPECT_TRUE(rs.minimumReuseSet);
    EXPECT_EQ(rs.maxSample, 4.0);
    EXPECT_TRUE(rs.media);
    EXPECT_FALSE(rs.normal); // 0.9 truncates to 0
    // Switches take a number: 2 counts as on, just as 1 does, while a value that truncates to 0
    // counts as off.
    EXPECT_TRUE(rs.subsurface);
    EXPECT_EQ(rs.nearestCount, 20);
    EXPECT_EQ(rs.nearestCountAPT, 19);
    EXPECT_EQ(rs.pretraceStart, 1.0);
    EXPECT_EQ(rs.pretraceEnd, 0.01);
    EXPECT_EQ(rs.recursionLimit, 20);
    EXPECT_TRUE(Texts(kWarning).empty());

    // The pool size defaults to the larger of count and 1600.
    const struct
    {
        const char* count;
        std::int64_t value;
        std::int64_t pool;
    } counts[] = {{"2000", 2000, 2000}, {"100", 100, 1600}, {"1.9", 1, 1600}, {"50, 50", 50, 50}};
    // For "100" the pool is max(100, 1600) = 1600 and for "2000" it is 2000. The floor of 1600
    // applies only to the default: "50, 50" keeps the pool of 50, which is allowed because it is
    // not below the count.
    for (const auto& c : counts)
    {
        SCOPED_TRACE(c.count);
        Scene(std::string("global_settings { radiosity { count ") + c.count + " } }");
        EXPECT_EQ(scene->radiositySettings.count, c.value);
        EXPECT_EQ(scene->radiositySettings.directionPoolSize, c.pool);
        EXPECT_FALSE(scene->radiositySettings.minimumReuseSet);
    }

    // Cache files are no scene setting; old scenes learn that a block turns
    // radiosity on, once.
    Scene("global_settings { radiosity { load_file \"a.rca\" save_file concat(\"b\", \".rca\") } }");
    // Both items still take a string expression, here a literal and a concat, although the names
    // are then ignored. If the string were left unread, the block could not close without an
    // error.
    EXPECT_EQ(
        Texts(kPossible),
        (std::vector<std::string>{
            P("In QelTrace 3.7 and later 'load_file' has to be specified as an option on the command-line, "
              "in an INI file or in a dialog (on some platforms). The 'load_file' setting here will be "
              "ignored! Read the documentation to find out more about radiosity changes!"),
            P("In QelTrace 3.7 and later 'save_file' has to be specified as an option on the command-line, "
              "in an INI file or in a dialog (on some platforms). The 'save_file' setting here will be "
              "ignored! Read the documentation to find out more about radiosity changes!")}));
    // Opened as version 340 to get the notice for older scenes. Two blocks stand in the text, and
    // a single warning in the list shows that it is not repeated.
    Scene("global_settings { radiosity { } radiosity { } }", 340);
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{
                                   W("In QelTrace 3.5 and later a radiosity{}-block will automatically turn "
                                     "on radiosity if the output quality is set to 9 or higher. Read the "
                                     "documentation to find out more about radiosity changes!")}));
}

TEST_F(GlobalSettingsTest, RadiosityBlockErrors)
{
    // Rows hold one item for the inside of a radiosity block. "count 0.5" fails as not positive
    // because it truncates to 0. "nearest_count 5, 5" fails because the second value must be
    // strictly smaller, and 0 and 21 lie just outside the range 1 to 20.
    const struct
    {
        const char* item;
        std::string error;
    } cases[] = {
        {"adc_bailout 0", "ADC Bailout must be a positive number."},
        {"brightness -1", "Radiosity brightness must be a positive number."},
        {"count 0.5", "Radiosity count must be a positive number."},
        {"count 100, 50", "Radiosity count can not be more than direction pool size (count 2nd value)."},
        {"count 1e12", "Radiosity count is out of integer range."},
        {"error_bound 0", "Radiosity error bound must be a positive number."},
        {"gray_threshold 1.5", "Radiosity gray threshold must be from 0.0 to 1.0."},
        {"gray_threshold -0.1", "Radiosity gray threshold must be from 0.0 to 1.0."},
        {"low_error_factor 0", "Radiosity low error factor must be a positive number."},
        {"maximum_reuse 0", "Radiosity maximum reuse must be a positive number."},
        {"minimum_reuse -0.01", "Radiosity minimum reuse can not be a negative number."},
        {"nearest_count 21", "Radiosity nearest count must be a value from 1 to 20."},
        {"nearest_count 0", "Radiosity nearest count must be a value from 1 to 20."},
        {"nearest_count 5, 5", "Radiosity nearest count for adaptive pretrace must be non-negative and "
                               "smaller than general nearest "
                               "count."},
        {"nearest_count 5, -1", "Radiosity nearest count for adaptive pretrace must be non-negative and "
                                "smaller than general nearest "
                                "count."},
        {"pretrace_start 0", "Radiosity pretrace start must be greater than 0 and no higher than 1."},
        {"pretrace_end 1.5", "Radiosity pretrace end must be greater than 0 and no higher than 1."},
        {"recursion_limit 0", "Radiosity recursion limit must be in the range 1 to 20."},
        {"recursion_limit 21", "Radiosity recursion limit must be in the range 1 to 20."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.item);
        const Failure f = SceneError(std::string("global_settings {\nradiosity { ") + c.item + " } }");
        EXPECT_EQ(f.text, E(c.error));
        EXPECT_EQ(f.line, 2);
    }
}

TEST_F(GlobalSettingsTest, PhotonBlock)
{
    // Every block starts from the block defaults.
    scene->photonSettings.jitter = 0.9;
    scene->photonSettings.fileName = "old.ph";
    scene->photonSettings.fileGiven = true;
    // Parses over the scene already prepared, so the values set above are in place when the block
    // begins. With Scene they would be lost with the old scene, and the test would prove nothing
    // about the block's defaults.
    OpenOnScene("global_settings { photons { count 20000 } }");
    parser->Parse_Scene();
    // Each scene is a new one.
    const auto ps = [&]() -> const ScenePhotonSettings& { return scene->photonSettings; };
    // Goes through the lambda at each check because `scene` points to another object after the
    // next parse, which a plain reference taken once would not follow.
    EXPECT_TRUE(ps().photonsEnabled);
    EXPECT_EQ(ps().surfaceCount, 20000);
    EXPECT_EQ(ps().surfaceSeparation, 1.0);
    EXPECT_EQ(ps().minGatherCount, 20);
    EXPECT_EQ(ps().maxGatherCount, 100);
    // The trace level and bailout stay at -1 when the block gives none. That cannot be mistaken
    // for a real setting, unlike 0.
    EXPECT_EQ(ps().Max_Trace_Level, -1);
    EXPECT_EQ(ps().adcBailout, -1.0);
    EXPECT_EQ(ps().jitter, 0.4);
    EXPECT_EQ(ps().autoStopPercent, 0.5);
    EXPECT_EQ(ps().expandTolerance, 0.2);
    EXPECT_EQ(ps().minExpandCount, 35);
    EXPECT_EQ(ps().maxMediaSteps, 0);
    EXPECT_EQ(ps().mediaSpacingFactor, 1.0);
    EXPECT_TRUE(ps().fileName.empty());
    EXPECT_FALSE(ps().fileGiven);
    EXPECT_FALSE(ps().loadFile);
    // The surface map's radius likewise stays at -1 when the block has no radius item.
    EXPECT_EQ(scene->surfacePhotonMap.gather_radius, -1.0);
    EXPECT_TRUE(Texts(kWarning).empty());

    Scene("global_settings { photons {\n"
          "  spacing 0.05 gather 10, 50 max_trace_level 4.9 adc_bailout 0.1 jitter 0.2 autostop 0.3\n"
          "  expand_thresholds 0.1, 20 radius 0.5, 2, 0.25, 3 media 30, 0.5\n"
          "} }");
    EXPECT_TRUE(ps().photonsEnabled);
    EXPECT_EQ(ps().surfaceSeparation, 0.05);
    EXPECT_EQ(ps().minGatherCount, 10);
    EXPECT_EQ(ps().maxGatherCount, 50);
    EXPECT_EQ(ps().Max_Trace_Level, 4);
    EXPECT_EQ(ps().adcBailout, 0.1);
    EXPECT_EQ(ps().jitter, 0.2);
    EXPECT_EQ(ps().autoStopPercent, 0.3);
    EXPECT_EQ(ps().expandTolerance, 0.1);
    EXPECT_EQ(ps().minExpandCount, 20);
    // The four radius values go in pairs: radius 0.5 and multiplier 2 for the surface map, then
    // 0.25 and 3 for the media map.
    EXPECT_EQ(scene->surfacePhotonMap.gather_radius, 0.5);
    EXPECT_EQ(scene->surfacePhotonMap.radius_multiplier, 2.0);
    EXPECT_EQ(scene->mediaPhotonMap.gather_radius, 0.25);
    EXPECT_EQ(scene->mediaPhotonMap.radius_multiplier, 3.0);
    EXPECT_EQ(ps().maxMediaSteps, 30);
    EXPECT_EQ(ps().mediaSpacingFactor, 0.5);

    // Optional values of radius and media; negative thresholds become 0.
    Scene("global_settings { photons { radius , 4 media 2 expand_thresholds -1, -2 } }");
    // In "radius , 4" the leading comma skips the radius, which stays at -1, and the 4 becomes the
    // surface multiplier. The media map gets neither value and keeps -1 and 1.
    EXPECT_EQ(scene->surfacePhotonMap.gather_radius, -1.0);
    EXPECT_EQ(scene->surfacePhotonMap.radius_multiplier, 4.0);
    EXPECT_EQ(scene->mediaPhotonMap.gather_radius, -1.0);
    EXPECT_EQ(scene->mediaPhotonMap.radius_multiplier, 1.0);
    EXPECT_EQ(ps().maxMediaSteps, 2);
    EXPECT_EQ(ps().mediaSpacingFactor, 1.0);
    EXPECT_EQ(ps().expandTolerance, 0.0);
    EXPECT_EQ(ps().minExpandCount, 0);
    EXPECT_EQ(
        Texts(kWarning),
        (std::vector<std::string>{
            W("The first parameter of expand_thresholds must be greater than or equal to 0. Setting it to 0 "
              "now."),
            W("The second parameter of expand_thresholds must be greater than or equal to 0. Setting it to "
              "0 now.")}));

    // No gathering, no photons; the gather counts are then not checked.
    Scene("global_settings { photons { gather -5, 0 } }");
    // A maximum of 0 turns photons off. The -5 beside it would otherwise end the parse with
    // "min_gather_count cannot be negative."
    EXPECT_FALSE(ps().photonsEnabled);
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{W("A photons{}-block has been found but photons remain "
                                          "disabled because the output quality is set to 8 or "
                                          "less.")}));
}

TEST_F(GlobalSettingsTest, PhotonFileNames)
{
    const std::string toLoad = W("Cannot both load and save photon map. Now switching to load mode.");
    const std::string toSave = W("Cannot both load and save photon map. Now switching to save mode.");
    const std::string again = W("Filename already given, using new name");
    // The later file item sets both the name and the mode. A change between load and save gives
    // the switching message for the new mode, and a repeated item of the same kind gives the
    // new-name message, so no row expects both.
    const struct
    {
        const char* items;
        const char* name;
        bool load;
        std::vector<std::string> warnings;
    } cases[] = {
        {"load_file \"a.ph\"", "a.ph", true, {}},
        {"save_file \"b.ph\"", "b.ph", false, {}},
        {"load_file \"a.ph\" save_file \"b.ph\"", "b.ph", false, {toSave}},
        {"save_file \"a.ph\" load_file \"b.ph\"", "b.ph", true, {toLoad}},
        {"save_file \"a.ph\" save_file \"b.ph\"", "b.ph", false, {again}},
        {"load_file \"a.ph\" load_file \"b.ph\"", "b.ph", true, {again}},
        // An empty name is a name given too.
        {"save_file \"\" load_file \"b.ph\"", "b.ph", true, {toLoad}},
        // The name is kept as UTF-8.
        {"save_file \"d\xc3\xa9j\xc3\xa0.ph\"", "d\xc3\xa9j\xc3\xa0.ph", false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items);
        // charset utf8 lets the two bytes c3 a9 in the last row be read as one character. The name
        // kept in the settings must come out as the same bytes.
        Scene(std::string("global_settings { charset utf8 photons { ") + c.items + " } }");
        EXPECT_EQ(scene->photonSettings.fileName, c.name);
        EXPECT_TRUE(scene->photonSettings.fileGiven);
        EXPECT_EQ(scene->photonSettings.loadFile, c.load);
        EXPECT_EQ(Texts(kWarning), c.warnings);
    }
}

TEST_F(GlobalSettingsTest, PhotonFilesPassTheSessionsAccessCheck)
{
    // A policy that allows reading and writing only names starting with "ok".
    qel_base::SessionHooks hooks{};
    // The second character is looked at only if the first one matched, so an empty name is refused
    // without reading past its terminator.
    hooks.allowFileRead = [](const qel_base::UCS2* name, unsigned int)
    { return name[0] == u'o' && name[1] == u'k'; };
    hooks.allowFileWrite = hooks.allowFileRead;
    // Has to come before the first scene is opened. The policy then holds for the rest of this
    // test, until the fixture is destroyed.
    qel_base::InstallSessionHooks(hooks);

    // Both names begin with "ok", so neither item is stopped, and the later one stays as the file
    // name.
    Scene("global_settings { photons { save_file \"ok.ph\" load_file \"ok2.ph\" } }");
    EXPECT_EQ(scene->photonSettings.fileName, "ok2.ph");

    // The text before the item is 28 characters long, so the quote after save_file stands at
    // column 38, and the error for a plain string is at 39, just behind it. With concat it is at
    // the closing parenthesis, column 56: the check sees the joined name "no.ph", not its pieces.
    const struct
    {
        const char* items;
        std::string error;
        int column;
    } cases[] = {
        {"save_file \"/etc/x.ph\"", "IO Restrictions prohibit write access to '/etc/x.ph'", 39},
        {"load_file \"in.ph\"", "IO Restrictions prohibit read access to 'in.ph'", 39},
        {"save_file concat(\"n\", \"o.ph\")", "IO Restrictions prohibit write access to 'no.ph'", 56},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items);
        const Failure f = SceneError(std::string("global_settings { photons { ") + c.items + " } }");
        EXPECT_EQ(f.text, E(c.error));
        EXPECT_EQ(f.line, 1);
        EXPECT_EQ(f.column, c.column);
    }
}

TEST_F(GlobalSettingsTest, PhotonBlockErrors)
{
    // Counts too large for an integer are refused, not cut down, and this holds for -1e300 as
    // well. The media spacing factor must be above 0, so both 0 and -1 fail, with or without a
    // space before the comma.
    const struct
    {
        const char* items;
        std::string error;
    } cases[] = {
        {"spacing 0", "Photon spacing must be a positive number."},
        {"spacing -0.1", "Photon spacing must be a positive number."},
        {"gather 50, 10", "min_gather_count must be less than max_gather_count."},
        {"gather -1, 10", "min_gather_count cannot be negative."},
        // The gather counts are checked before the block's closing brace.
        {"gather 50, 10 ior 1", "min_gather_count must be less than max_gather_count."},
        {"gather 1e10, 10", "Photon gather count is out of integer range."},
        {"count -1e300", "Photon count is out of integer range."},
        {"media -1", "max media steps must be non-negative."},
        {"media 1, 0", "media spacing factor must be greater than zero."},
        {"media 1 , -1", "media spacing factor must be greater than zero."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items);
        const Failure f = SceneError(std::string("global_settings { photons { ") + c.items + " } }");
        EXPECT_EQ(f.text, E(c.error));
        EXPECT_EQ(f.line, 1);
    }
}

TEST_F(GlobalSettingsTest, DefaultChangesWhatLaterStatementsStartFrom)
{
    Scene("#default { finish { ambient 1 diffuse 0 } pigment { rgb <1, 0.5, 0> } }\n"
          "#default { finish { phong 0.5 } normal { bumps 0.25 } }\n"
          "sphere { 0, 1 }\n");
    // Points at the parser's current default texture. It is fetched again after the next scene
    // below.
    const Texture_Struct* t = parser->Default_Texture;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->finish->ambient[0], 1.0f);
    EXPECT_EQ(t->finish->diffuse, 0.0f);
    EXPECT_EQ(t->finish->phong, 0.5f); // the second block goes on from the first
    EXPECT_EQ(t->pigment->colour.green(), 0.5f);
    ASSERT_NE(t->tnormal, nullptr);
    EXPECT_EQ(t->tnormal->amount, 0.25f);
    // Must be true again once the #default blocks are over, or later statements would be handled
    // as if they still stood inside one.
    EXPECT_TRUE(parser->Not_In_Default);

    // An object without texture gets the default.
    ASSERT_EQ(scene->objects.size(), 1u);
    const Texture_Struct* own = scene->objects[0]->texture;
    ASSERT_NE(own, nullptr);
    // The object must hold a texture of its own with the default's values, not the parser's
    // default texture itself.
    EXPECT_NE(own, t);
    EXPECT_EQ(own->finish->ambient[0], 1.0f);
    EXPECT_EQ(own->pigment->colour.red(), 1.0f);

    // The statement form, a whole texture, and a pigment without a type,
    // which warns nowhere but here.
    Scene("default { texture { pigment { rgb 0.25 } finish { diffuse 0.3 } } }\n"
          "#default { pigment { scale 2 } }\n");
    // Read anew, since the earlier pointer was taken before this scene was parsed. The colour 0.25
    // comes from the first statement and must survive the second pigment, which only scales.
    t = parser->Default_Texture;
    EXPECT_EQ(t->pigment->colour.blue(), 0.25f);
    EXPECT_EQ(t->finish->diffuse, 0.3f);
    EXPECT_TRUE(Texts(kWarning).empty());

    // The default camera, from which every later camera and frame starts.
    Scene("#default { camera { angle 45 } }\ncamera { location <0, 0, -1> }\n");
    // The camera statement gives a location but no angle, so 45 can only come from the default
    // camera.
    EXPECT_EQ(scene->parsedCamera.angle, 45.0);
    EXPECT_EQ(scene->parsedCamera.location[2], -1.0);
    // Starts the next frame's camera from the default one: the angle stays at 45, while the
    // location set by the camera statement is gone and z is back at 0.
    parser->Frame_Init();
    EXPECT_EQ(scene->parsedCamera.angle, 45.0);
    EXPECT_EQ(scene->parsedCamera.location[2], 0.0);

    // The default radiosity importance; an empty block.
    Scene("#default { radiosity { importance 0.5 importance 0.25 } radiosity { } }");
    // Of two importance values in a block the last one counts, and the empty block after it must
    // not put the setting back.
    EXPECT_EQ(scene->radiositySettings.defaultImportance, 0.25f);
}

TEST_F(GlobalSettingsTest, DefaultErrors)
{
    // A texture that cannot be a default is reported at the closing brace of the texture block,
    // once it has been read: column 23 in "#default { texture { L } }". An item that does not
    // belong in a block is reported at its first character, as with interior at column 11. L has
    // two textures in a row, which makes it layered.
    const struct
    {
        const char* text;
        std::string error;
        int column;
    } cases[] = {
        {"#default { texture { checker texture { pigment { rgb 1 } } texture { pigment { rgb 0 } } } }",
         "Default texture cannot be material map or tiles.", 89},
        {"#default { texture { tiles { texture { pigment { rgb 1 } } tile2 texture { pigment { rgb 0 } } } } "
         "}",
         "Default texture cannot be material map or tiles.", 97},
        {"#declare L = texture { pigment { rgb 1 } } texture { pigment { rgbt 0.5 } }\n"
         "#default { texture { L } }",
         "Default texture cannot be layered.", 23},
        {"#default { radiosity { importance 0 } }",
         "Radiosity importance must be greater than 0.0 and at most 1.0.", 36},
        {"#default { radiosity { importance 1.5 } }",
         "Radiosity importance must be greater than 0.0 and at most 1.0.", 38},
        {"#default { interior { } }", "No matching } in 'default', interior found instead", 11},
        {"#default { radiosity { importance 0.5 brightness 1 } }",
         "No matching } in 'radiosity', brightness found instead", 38},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = SceneError(c.text);
        EXPECT_EQ(f.text, E(c.error));
        // On the last line of the text.
        EXPECT_EQ(f.line, 1 + std::count(c.text, c.text + std::strlen(c.text), '\n'));
        EXPECT_EQ(f.column, c.column);
    }
}

} // namespace
