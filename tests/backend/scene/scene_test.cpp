/*
 * Runs a Scene of the backend through its parser and checks what it leaves in its SceneData and
 * which messages it sends. A typical test writes scene files to a temporary folder, tells a
 * FileServer which names it may answer for, fills an options object and calls StartParser. The
 * parse goes on after that call returns, so tests wait for the "Done" or "Fail" message before
 * reading its results. Finish then destroys the scene and collects the messages sent, so that
 * their exact order and number can be compared. Fixture, scene and front end share the back end's
 * context, installed in RenderBackend::context for the length of a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/control/renderbackend.h"
#include "backend/scene/scene.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/view.h"
#include "base/image/gamma.h"
#include "base/platform.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/messagecollector.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::RenderBackend;
using qel::Scene;
using qel::SceneData;
using qel_base::FourCC;
using qel_base::UCS2String;
using qel_test::FileServer;

constexpr int kSceneId = 7;
const QELMSType kSOut = FourCC("SOut");

// The scene's back end is a context of the test thread: results and parse
// messages are sent through it to a front end on a thread of its own.
class SceneTest : public ::testing::Test
{
protected:
    SceneTest() : backend({qel_base::Protocol::kClassBackendControl}) {}

    // Runs before each test body. The old context is saved before it is replaced, since
    // RenderBackend::context is static and would otherwise outlive this fixture with a stale
    // value.
    void SetUp() override
    {
        temp = std::make_unique<qel_test::TempDir>("qelscene");
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
        savedContext = RenderBackend::context;
        RenderBackend::context = backend.Context();
    }
    // Scenes and front ends are locals of the test bodies, so they are already destroyed when this
    // runs. The platform and the context can therefore go without a parse still using them.
    void TearDown() override
    {
        RenderBackend::context = savedContext;
        platform.reset();
        qel_base::ResetSessionHooks();
        temp.reset();
    }

    // The scene takes the addresses of both ends: its own and that of the front end which receives
    // its messages. Callers declare the front end first, so that it is destroyed after the scene
    // that talks to it.
    std::unique_ptr<Scene> NewScene(FileServer& frontend)
    {
        return std::make_unique<Scene>(backend.Address(), frontend.Address(), kSceneId);
    }

    // Full path of a name inside the temporary folder, in the UCS2 form that options and
    // FileServer take. The file need not exist.
    UCS2String Path(const std::string& name) const { return qel_base::UTF8toUCS2Lenient(temp->At(name)); }

    // Waits for the scene's result ("Done" or "Fail") and returns it.
    static QELMS_Message WaitForResult(FileServer& frontend)
    {
        // Stays a default message if the wait does not succeed. The failure is only recorded by
        // EXPECT_TRUE, so callers must still check the identifier before they trust the other
        // fields.
        QELMS_Message found;
        EXPECT_TRUE(frontend.WaitFor(
            [&](const FileServer::MessageList& list)
            {
                // The list is searched from its start, so the first result wins; warnings and
                // statistics sent ahead of it are passed over.
                for (const QELMS_Message& m : list)
                {
                    if (m.GetClass() == kSOut &&
                        (m.GetIdentifier() == FourCC("Done") || m.GetIdentifier() == FourCC("Fail")))
                    {
                        found = m;
                        return true;
                    }
                }
                return false;
            }));
        return found;
    }

    // Ends the scene and returns every scene message the front end got.
    std::vector<QELMS_Message> Finish(std::unique_ptr<Scene>& scene, FileServer& frontend)
    {
        // The scene has to go first: once it is destroyed it can send nothing more, and the flush
        // after it then covers its last message. Flushing earlier could miss messages and make a
        // check for "sent once" pass wrongly. The caller's pointer is null afterwards.
        scene.reset();
        EXPECT_TRUE(frontend.Flush(backend.Context()));
        std::vector<QELMS_Message> list;
        for (const QELMS_Message& m : frontend.Messages())
            if (m.GetClass() == kSOut)
                list.push_back(m);
        return list;
    }

    // Reduces messages to their identifiers, so that a single comparison checks order, number and
    // kind.
    static std::vector<QELMSType> Identifiers(const std::vector<QELMS_Message>& list)
    {
        std::vector<QELMSType> ids;
        for (const QELMS_Message& m : list)
            ids.push_back(m.GetIdentifier());
        return ids;
    }

    // Checks that a scene without a finished, successful parse refuses to make a view. It must
    // throw NotNow; an exception of a type not caught here escapes and fails the test.
    static void ExpectNotNow(Scene& scene)
    {
        try
        {
            scene.NewView(160, 120, 1);
            ADD_FAILURE() << "NewView accepted an unparsed scene";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), qel_base::NotNow);
        }
    }

    // Owns the context that the scenes send through. It is declared first among the members and is
    // therefore destroyed last.
    qel_test::MessageCollector backend;
    std::unique_ptr<qel_test::TempDir> temp;
    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    QELMSContext savedContext = nullptr;
};

// One row of the option table: set fills the options before the start, check looks at the scene
// data after the parse has ended.
struct OptionCase
{
    const char* name;
    std::function<void(QELMS_Object&)> set;
    std::function<void(const SceneData&)> check;
};

// The front end knows no file, so the parse fails before the bounding runs
// and the scene data hold what the options made of them.
TEST_F(SceneTest, ParseOptionsWithDefaultsAndClamps)
{
    // Each row changes only the keys it is about, so the first row fixes the defaults that the
    // others start from.
    const OptionCase cases[] = {
        {"no keys", [](QELMS_Object&) {},
         [](const SceneData& sd)
         {
             // The version is held as an integer of hundredths: 3.7 becomes 370. The default has
             // the same value as an explicit 3.7, so languageVersionSet is what tells the two
             // apart.
             EXPECT_EQ(sd.languageVersion, 370);
             EXPECT_FALSE(sd.languageVersionSet);
             EXPECT_EQ(sd.warningLevel, 9);
             EXPECT_EQ(sd.inputFile, u"object.qel");
             EXPECT_EQ(sd.headerFile, u"");
             EXPECT_EQ(sd.outputFileType, 3);
             EXPECT_EQ(sd.boundingMethod, 1);
             EXPECT_TRUE(sd.removeBounds);
             EXPECT_FALSE(sd.splitUnions);
             EXPECT_FALSE(sd.clocklessAnimation);
             EXPECT_FALSE(sd.realTimeRaytracing);
             EXPECT_FALSE(sd.outputAlpha);
             EXPECT_EQ(sd.backgroundColour.transmit(), 0.0f);
             EXPECT_EQ(sd.bspMaxDepth, 0);
             EXPECT_EQ(sd.bspMissChance, 0.0f);
             EXPECT_TRUE(sd.declaredVariables.empty());
         }},
        {"version 3.7", [](QELMS_Object& o) { o.SetFloat(FourCC("Vers"), 3.7f); },
         [](const SceneData& sd)
         {
             // 3.7f is not exactly 3.7, so the conversion must still arrive at 370 and not at 369.
             // The rows after this one test the limits 100 and 10000: 0.5 would give 50 and is
             // raised to 100, 200 would give 20000 and is cut to 10000, and NaN ends at the lower
             // limit.
             EXPECT_EQ(sd.languageVersion, 370);
             EXPECT_TRUE(sd.languageVersionSet);
         }},
        {"version 0.5", [](QELMS_Object& o) { o.SetFloat(FourCC("Vers"), 0.5f); },
         [](const SceneData& sd) { EXPECT_EQ(sd.languageVersion, 100); }},
        {"version 200", [](QELMS_Object& o) { o.SetFloat(FourCC("Vers"), 200.0f); },
         [](const SceneData& sd) { EXPECT_EQ(sd.languageVersion, 10000); }},
        {"version huge", [](QELMS_Object& o) { o.SetFloat(FourCC("Vers"), 3e38f); },
         [](const SceneData& sd) { EXPECT_EQ(sd.languageVersion, 10000); }},
        {"version NaN",
         [](QELMS_Object& o) { o.SetFloat(FourCC("Vers"), std::numeric_limits<float>::quiet_NaN()); },
         [](const SceneData& sd) { EXPECT_EQ(sd.languageVersion, 100); }},
        {"warning level -3", [](QELMS_Object& o) { o.SetInt(FourCC("WLev"), -3); },
         [](const SceneData& sd) { EXPECT_EQ(sd.warningLevel, 0); }},
        {"warning level 12", [](QELMS_Object& o) { o.SetInt(FourCC("WLev"), 12); },
         [](const SceneData& sd) { EXPECT_EQ(sd.warningLevel, 9); }},
        {"bounding method 0", [](QELMS_Object& o) { o.SetInt(FourCC("BdMe"), 0); },
         [](const SceneData& sd) { EXPECT_EQ(sd.boundingMethod, 1); }},
        {"bounding method 5", [](QELMS_Object& o) { o.SetInt(FourCC("BdMe"), 5); },
         [](const SceneData& sd) { EXPECT_EQ(sd.boundingMethod, 2); }},
        {"bounding off",
         [](QELMS_Object& o)
         {
             // A valid method is set along with the switch, to show that "Boun" false wins over
             // "BdMe" and gives method 0, which "BdMe" alone cannot: there 0 is raised to 1.
             o.SetInt(FourCC("BdMe"), 2);
             o.SetBool(FourCC("Boun"), false);
         },
         [](const SceneData& sd) { EXPECT_EQ(sd.boundingMethod, 0); }},
        {"output alpha keeps the background", [](QELMS_Object& o) { o.SetBool(FourCC("OAlp"), true); },
         [](const SceneData& sd)
         {
             // The option changes the transmit value of the default background from 0 to 1.
             EXPECT_TRUE(sd.outputAlpha);
             EXPECT_EQ(sd.backgroundColour.transmit(), 1.0f);
         }},
        {"BSP settings",
         [](QELMS_Object& o)
         {
             // One value for each path: 7 and 2.5 are in range and kept, the negative cost and the
             // NaN cost both become 0, and the miss chance 1.5 is cut to 1.
             o.SetInt(FourCC("BspD"), 7);
             o.SetFloat(FourCC("BspI"), -5.0f);
             o.SetFloat(FourCC("BspB"), std::numeric_limits<float>::quiet_NaN());
             o.SetFloat(FourCC("BspC"), 2.5f);
             o.SetFloat(FourCC("BspM"), 1.5f);
         },
         [](const SceneData& sd)
         {
             EXPECT_EQ(sd.bspMaxDepth, 7);
             EXPECT_EQ(sd.bspObjectIsectCost, 0.0f);
             EXPECT_EQ(sd.bspBaseAccessCost, 0.0f);
             EXPECT_EQ(sd.bspChildAccessCost, 2.5f);
             EXPECT_EQ(sd.bspMissChance, 1.0f);
         }},
        {"BSP miss chance -0.2", [](QELMS_Object& o) { o.SetFloat(FourCC("BspM"), -0.2f); },
         [](const SceneData& sd) { EXPECT_EQ(sd.bspMissChance, 0.0f); }},
        {"flags and names",
         [](QELMS_Object& o)
         {
             // Every value here differs from its default in the first row, so an option that is
             // ignored shows up.
             o.SetUCS2String(FourCC("IFNa"), u"chess.qel");
             o.SetUCS2String(FourCC("IncH"), u"head.inc");
             o.SetInt(FourCC("OFTy"), 5);
             o.SetBool(FourCC("Ckla"), true);
             o.SetBool(FourCC("SplU"), true);
             o.SetBool(FourCC("RmBd"), false);
             o.SetBool(FourCC("RTRa"), true);
         },
         [](const SceneData& sd)
         {
             EXPECT_EQ(sd.inputFile, u"chess.qel");
             EXPECT_EQ(sd.headerFile, u"head.inc");
             EXPECT_EQ(sd.outputFileType, 5);
             EXPECT_TRUE(sd.clocklessAnimation);
             EXPECT_TRUE(sd.splitUnions);
             EXPECT_FALSE(sd.removeBounds);
             EXPECT_TRUE(sd.realTimeRaytracing);
         }},
    };

    for (const OptionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new front end and scene for each row, because a scene can be started only once and
        // messages of an earlier row must not count as this row's result.
        FileServer frontend;
        std::unique_ptr<Scene> scene = NewScene(frontend);
        QELMS_Object options(FourCC("SCtr"));
        c.set(options);
        scene->StartParser(options);
        // The wait also orders the threads: the scene data are read only after the parser has
        // reported its end.
        EXPECT_EQ(WaitForResult(frontend).GetIdentifier(), FourCC("Fail"));
        c.check(*scene->GetSceneData());
    }
}

TEST_F(SceneTest, DefaultInputFileIsAskedFor)
{
    FileServer frontend;
    std::unique_ptr<Scene> scene = NewScene(frontend);
    QELMS_Object options(FourCC("SCtr"));
    scene->StartParser(options);
    WaitForResult(frontend);
    // The name is tried as given, then with each extension appended. An extension already present
    // is not replaced, hence "object.qel.qel".
    EXPECT_EQ(frontend.Names(),
              (std::vector<UCS2String>{u"object.qel", u"object.qel.qel", u"object.qel.QEL"}));
}

// Appends one name and value pair in the form the "Decl" list uses. The type held by the attribute
// matters: strings are quoted, floats are written as numbers, and an integer is refused.
void AddDeclare(QELMS_List& list, const char* identifier, QELMS_Attribute value)
{
    QELMS_Object item(FourCC("****"));
    item.SetString(FourCC("Iden"), identifier);
    item.Set(FourCC("Valu"), value);
    list.Append(item);
}

TEST_F(SceneTest, DeclaresBecomeSceneText)
{
    FileServer frontend;
    std::unique_ptr<Scene> scene = NewScene(frontend);
    QELMS_Object options(FourCC("SCtr"));
    QELMS_List declares;
    AddDeclare(declares, "x", QELMS_Attribute("abc"));
    AddDeclare(declares, "y", QELMS_Attribute(QELMSFloat(2.5f)));
    // Neither a quote nor a backslash may end the string early.
    AddDeclare(declares, "q", QELMS_Attribute("a\"b"));
    // If the quote were passed through, it would close the string and leave the #declare as live
    // scene text. The backslash at the end would likewise escape the closing quote.
    AddDeclare(declares, "inject", QELMS_Attribute("x\" #declare z = 1 // \\"));
    // Unescaped, the "\n" and "\t" inside the path could be read as control characters.
    AddDeclare(declares, "path", QELMS_Attribute("C:\\new\\t.qel"));
    AddDeclare(declares, "empty", QELMS_Attribute(""));
    AddDeclare(declares, "small", QELMS_Attribute(QELMSFloat(1e-7f)));
    AddDeclare(declares, "big", QELMS_Attribute(QELMSFloat(123456789.0f)));
    // A repeated name does not replace the first: "x" stays "abc" in the expected map.
    AddDeclare(declares, "x", QELMS_Attribute("second"));
    options.Set(FourCC("Decl"), declares);

    scene->StartParser(options);
    WaitForResult(frontend);

    const SceneData::DeclaredVariablesMap expected = {
        {"x", "\"abc\""},
        {"y", "2.5"},
        {"q", "\"a\\u0022b\""},
        {"inject", "\"x\\u0022 #declare z = 1 // \\\\\""},
        {"path", "\"C:\\\\new\\\\t.qel\""},
        {"empty", "\"\""},
        {"small", "1e-07"},
        {"big", "1.23457e+08"},
    };
    EXPECT_EQ(scene->GetSceneData()->declaredVariables, expected);
}

TEST_F(SceneTest, DeclareOfAnotherTypeLeavesTheSceneFailed)
{
    FileServer frontend;
    std::unique_ptr<Scene> scene = NewScene(frontend);
    QELMS_Object options(FourCC("SCtr"));
    QELMS_List declares;
    // An integer is neither of the two types the list accepts, although its value could be written
    // as a number.
    AddDeclare(declares, "n", QELMS_Attribute(QELMSInt(3)));
    options.Set(FourCC("Decl"), declares);

    try
    {
        // The error is thrown to the caller of StartParser itself and is not reported later as a
        // "Fail" message.
        scene->StartParser(options);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
        EXPECT_STREQ(e.what(), "Invalid type passed in declare list");
        EXPECT_STREQ(e.function_name(), "StartParser");
    }

    // The exception leaves a definite state: failed and not parsing, so no thread is left for the
    // scene to wait on.
    EXPECT_TRUE(scene->Failed());
    EXPECT_FALSE(scene->IsParsing());
    ExpectNotNow(*scene);

    // The scene was started once: a sound second start does nothing.
    QELMS_Object plain(FourCC("SCtr"));
    scene->StartParser(plain);
    ExpectNotNow(*scene);

    // No message and no file request: the bad list is refused before the parser gets to its input
    // file.
    const std::vector<QELMS_Message> sent = Finish(scene, frontend);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(frontend.Names().empty());
}

TEST_F(SceneTest, ParseOfASceneFileReportsStatisticsThenDone)
{
    // The sphere adds a third object to the two that the test puts into the scene by hand, which
    // the statistics must count.
    ASSERT_TRUE(temp->Write("chess.qel", "#version 3.7;\nsphere { 0, 1 }\n"));
    ASSERT_TRUE(temp->Write("head.inc", "#declare Size = 2;\n"));

    // Both passes parse the same files; they differ only in whether a working gamma is in the
    // scene data before the start.
    for (const bool gamma : {false, true})
    {
        SCOPED_TRACE(gamma ? "with working gamma" : "without working gamma");
        FileServer frontend({Path("chess.qel"), Path("head.inc")});
        std::unique_ptr<Scene> scene = NewScene(frontend);
        const std::shared_ptr<SceneData> sd = scene->GetSceneData();
        sd->objects.push_back(new qel_test::ScriptedObject());
        sd->objects.push_back(new qel_test::ScriptedObject());
        if (gamma)
        {
            // Set before StartParser, as the parser decides by it whether the scene still needs a
            // gamma. The mode 2 given here must come back in "LGaM" unchanged.
            sd->workingGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f);
            sd->gammaMode = 2;
        }

        QELMS_Object options(FourCC("SCtr"));
        // Without its extension: the front end finds it with ".qel".
        options.SetUCS2String(FourCC("IFNa"), Path("chess"));
        // Also without its extension; the front end knows it only as "head.inc".
        options.SetUCS2String(FourCC("IncH"), Path("head"));
        scene->StartParser(options);

        const QELMS_Message result = WaitForResult(frontend);
        ASSERT_EQ(result.GetIdentifier(), FourCC("Done"));
        EXPECT_EQ(result.GetInt(FourCC("ScId")), kSceneId);
        // The scene's #version 3.7 without assumed_gamma gives mode 3.
        EXPECT_EQ(result.GetInt(FourCC("LGaM")), gamma ? 2 : 3);
        // Mode 3 works in the neutral curve.
        EXPECT_TRUE(result.Exist(FourCC("WGaT")));
        if (gamma)
        {
            EXPECT_EQ(result.GetInt(FourCC("WGaT")), sd->workingGamma->GetTypeId());
            EXPECT_EQ(result.GetFloat(FourCC("WGam")), sd->workingGamma->GetParam());
        }

        EXPECT_FALSE(scene->Failed());
        EXPECT_FALSE(scene->IsParsing());
        // The name that was found replaces the one that was asked for: "chess" has become
        // "chess.qel".
        EXPECT_EQ(sd->inputFile, Path("chess.qel"));
        // The default bounding slabs were built over the two objects.
        EXPECT_EQ(sd->boundingMethod, 1);
        EXPECT_NE(sd->boundingSlabs, nullptr);

        std::shared_ptr<qel::View> view = scene->NewView(64, 48, 3);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->GetViewId(), 3);
        // Let go here, so that no view is left when Finish destroys the scene.
        view.reset();

        // A second start does nothing.
        QELMS_Object again(FourCC("SCtr"));
        scene->StartParser(again);

        const std::vector<QELMS_Message> sent = Finish(scene, frontend);
        // The header's declaration precedes the scene's #version: a warning;
        // without assumed_gamma the 3.7 scene also gets a possible error.
        std::vector<QELMSType> expected{FourCC("Warn"), FourCC("PSta"), FourCC("Done")};
        if (!gamma)
            expected.insert(expected.begin(), FourCC("ErrW"));
        ASSERT_EQ(Identifiers(sent), expected);
        // Counted from the end, because the possible error shifts the front: the statistics are at
        // index 1 of 3 with gamma and at index 2 of 4 without.
        const QELMS_Message& stats = sent[sent.size() - 2];
        EXPECT_EQ(stats.GetInt(FourCC("ScId")), kSceneId);
        // The two objects put there and the sphere.
        EXPECT_EQ(stats.GetInt(FourCC("FiOb")), 3);
        EXPECT_EQ(stats.GetInt(FourCC("InOb")), 0);
        // Parsing and bounding each report their times as a nested object with one sample. The
        // elapsed time may be 0 on a fast machine, so only negative values are wrong.
        for (const QELMSType key : {FourCC("ParT"), FourCC("BouT")})
        {
            QELMS_Object times;
            stats.Get(key, times);
            EXPECT_EQ(times.GetInt(FourCC("TSam")), 1);
            EXPECT_GE(times.GetLong(FourCC("ReaT")), 0);
        }
    }
}

// The bounding threshold: scenes with fewer objects get no structure; a
// negative threshold counts as none rather than as a huge one.
TEST_F(SceneTest, BoundingThresholdDecidesWhetherSlabsAreBuilt)
{
    // Threshold and expected method for a scene of two objects. At 2 the slabs are still built,
    // since two is not fewer than two; at 3 the method drops to 0. If -1 were compared as unsigned
    // it would be huge and give 0 as well.
    const struct
    {
        int threshold;
        int method;
    } cases[] = {{-1, 1}, {0, 1}, {2, 1}, {3, 0}};
    // The file declares no object of its own, so the count stays at the two added below.
    ASSERT_TRUE(temp->Write("chess.qel", "#version 3.7;\n"));
    ASSERT_TRUE(temp->Write("head.inc", "\n"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        FileServer frontend({Path("chess.qel"), Path("head.inc")});
        std::unique_ptr<Scene> scene = NewScene(frontend);
        const std::shared_ptr<SceneData> sd = scene->GetSceneData();
        sd->objects.push_back(new qel_test::ScriptedObject());
        sd->objects.push_back(new qel_test::ScriptedObject());

        QELMS_Object options(FourCC("SCtr"));
        options.SetUCS2String(FourCC("IFNa"), Path("chess"));
        options.SetUCS2String(FourCC("IncH"), Path("head"));
        options.SetInt(FourCC("BdTh"), c.threshold);
        scene->StartParser(options);

        ASSERT_EQ(WaitForResult(frontend).GetIdentifier(), FourCC("Done"));
        EXPECT_EQ(sd->boundingMethod, c.method);
        Finish(scene, frontend);
    }
}

// One way for a scene to be unreadable. The known names are those the front end claims to have,
// whether or not the files exist. An empty known name or input stands for the temporary folder
// itself, while an empty header means that the option is not set.
struct MissingCase
{
    const char* name;
    std::vector<std::string> known;
    std::string input;
    std::string header;
    std::string text;
};

TEST_F(SceneTest, SceneThatCannotBeReadFailsOnce)
{
    ASSERT_TRUE(temp->Write("chess.qel", "sphere { 0, 1 }\n"));
    // The rows fail at different stages: the front end does not know the name, it knows a name for
    // which no file was written, it names a folder, or the scene opens but its header does not.
    const MissingCase cases[] = {
        {"not found", {}, "chess2.qel", "", "Parse Error: Cannot open input file."},
        {"found but gone", {"gone.qel"}, "gone.qel", "", "Parse Error: Cannot open input file."},
        {"a folder", {""}, "", "", "Parse Error: Cannot open input file."},
        {"header not found",
         {"chess.qel"},
         "chess.qel",
         "head.inc",
         "Parse Error: Cannot open include header file " + temp->At("head.inc") + "."},
    };

    for (const MissingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<UCS2String> known;
        for (const std::string& k : c.known)
            known.push_back(k.empty() ? qel_base::UTF8toUCS2Lenient(temp->path()) : Path(k));
        FileServer frontend(known);
        std::unique_ptr<Scene> scene = NewScene(frontend);
        QELMS_Object options(FourCC("SCtr"));
        options.SetUCS2String(FourCC("IFNa"),
                              c.input.empty() ? qel_base::UTF8toUCS2Lenient(temp->path()) : Path(c.input));
        if (!c.header.empty())
            options.SetUCS2String(FourCC("IncH"), Path(c.header));
        scene->StartParser(options);

        // The result carries a general error only; the text that tells the rows apart comes in the
        // "ErrF" message before it.
        const QELMS_Message result = WaitForResult(frontend);
        ASSERT_EQ(result.GetIdentifier(), FourCC("Fail"));
        EXPECT_EQ(result.GetInt(FourCC("ErrN")), qel_base::CannotParseInput);
        EXPECT_EQ(result.GetString(FourCC("ETxt")), "Cannot parse input.");
        EXPECT_TRUE(scene->Failed());
        ExpectNotNow(*scene);

        // The control thread goes on polling the failed queue.
        qel_base::Delay(40);
        // A missing include header is first named as looked for, as every
        // include file is.
        std::vector<QELMS_Message> sent = Finish(scene, frontend);
        if (!c.header.empty())
        {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0].GetIdentifier(), FourCC("ErrW"));
            EXPECT_EQ(sent[0].GetString(FourCC("ETxt")),
                      "Possible Parse Error: Cannot find file '" + temp->At(c.header) +
                          "', even after trying to append file type extension.");
            // Removed so that the fatal error is at index 0 for every row and the checks below fit
            // them all.
            sent.erase(sent.begin());
        }
        // Compared as a whole list: a second "Fail" sent while the failed queue is polled would
        // make it longer.
        ASSERT_EQ(Identifiers(sent), (std::vector<QELMSType>{FourCC("ErrF"), FourCC("Fail")}));
        EXPECT_EQ(sent[0].GetString(FourCC("ETxt")), c.text);
        EXPECT_EQ(sent[0].GetInt(FourCC("ScId")), kSceneId);
        EXPECT_EQ(sent[0].GetInt(FourCC("Erro")), 0);
    }
}

TEST_F(SceneTest, StopDuringTheParseReportsHalted)
{
    ASSERT_TRUE(temp->Write("chess.qel", "sphere { 0, 1 }\n"));
    FileServer frontend({Path("chess.qel")});
    std::unique_ptr<Scene> scene = NewScene(frontend);
    QELMS_Object options(FourCC("SCtr"));
    options.SetUCS2String(FourCC("IFNa"), Path("chess.qel"));

    // The parse waits for the front end's answer; paused meanwhile, it
    // holds at its next cooperation point once the answer comes.
    frontend.Hold();
    // Must come before the start, otherwise the request could be answered and the parse finished
    // before the pause.
    scene->StartParser(options);
    // From here on the parser is known to be inside the parse and blocked on its request, which
    // makes the next checks independent of timing.
    ASSERT_TRUE(frontend.WaitForHeldRequest());
    EXPECT_TRUE(scene->IsParsing());
    scene->PauseParser();
    EXPECT_TRUE(scene->IsPaused());
    frontend.Release();
    ExpectNotNow(*scene);

    // Has to end a parse that is paused, without a resume first; if it did not, the wait for the
    // result would fail.
    scene->StopParser();
    const QELMS_Message result = WaitForResult(frontend);
    ASSERT_EQ(result.GetIdentifier(), FourCC("Fail"));
    EXPECT_EQ(result.GetInt(FourCC("ScId")), kSceneId);
    EXPECT_EQ(result.GetInt(FourCC("ErrN")), qel_base::FrontEndHaltedRender);
    EXPECT_EQ(result.GetString(FourCC("ETxt")), "Frontend halted render.");
    EXPECT_FALSE(scene->IsParsing());
    // A halt on request is not a failure of the scene, even though it is reported with a "Fail"
    // message. Views are refused all the same, as nothing was parsed to the end.
    EXPECT_FALSE(scene->Failed());
    ExpectNotNow(*scene);

    const std::vector<QELMS_Message> sent = Finish(scene, frontend);
    // No "ErrF" comes before it, unlike with an input that cannot be read.
    EXPECT_EQ(Identifiers(sent), (std::vector<QELMSType>{FourCC("Fail")}));
}

TEST_F(SceneTest, DestroyingAPausedParseEnds)
{
    ASSERT_TRUE(temp->Write("chess.qel", "sphere { 0, 1 }\n"));
    FileServer frontend({Path("chess.qel")});
    std::unique_ptr<Scene> scene = NewScene(frontend);
    QELMS_Object options(FourCC("SCtr"));
    options.SetUCS2String(FourCC("IFNa"), Path("chess.qel"));

    frontend.Hold();
    scene->StartParser(options);
    ASSERT_TRUE(frontend.WaitForHeldRequest());
    scene->PauseParser();
    // Released while the pause is in force, so the parser is held by the pause alone and no longer
    // by the missing answer.
    frontend.Release();

    // Destroying the scene must end the paused parser by itself; a destructor that waited for a
    // resume would hang here.
    const std::vector<QELMS_Message> sent = Finish(scene, frontend);
    // Nothing is reported, not even the "Fail" that StopParser leads to.
    EXPECT_TRUE(sent.empty());
}

} // namespace
