// The parser, render and file message handlers and the stream-file buffer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "frontend/console.h"
#include "frontend/filemessagehandler.h"
#include "frontend/filetextstreambuffer.h"
#include "frontend/parsermessagehandler.h"
#include "frontend/renderfrontend.h"
#include "frontend/rendermessagehandler.h"
#include "testsupport/tempdir.h"
#include "testsupport/testconsole.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::SceneData;
using qel_frontend::ViewData;
using qel_test::TestConsole;
using namespace qel_base::Protocol;

// A stream file that keeps its lines.
class TestBuffer : public qel_base::TextStreamBuffer
{
public:
    // Reading ends a pending line: flush() pushes unfinished text through lineoutput() first. A
    // test that must see whether the handler itself ended the line reads the text field directly
    // instead.
    std::string All()
    {
        flush();
        return text;
    }
    std::string text;

protected:
    // The length is passed explicitly, so the text is taken by count and not up to a terminator.
    // The line end is added here, which is why flushed text "pending" is later compared as
    // "pending\n".
    void lineoutput(const char* str, unsigned int chars) override { text += std::string(str, chars) + "\n"; }
};

// A scene record whose streams 2 to 7 all have buffers.
struct Scene
{
    // Each slot gets a buffer of its own, so a message that lands in a wrong stream shows up as
    // text in that slot. Slots below kStreamDebug stay null in buffers, and the loops over the
    // streams therefore start at kStreamDebug.
    Scene()
    {
        data.console = console;
        for (int i = qel_frontend::kStreamDebug; i <= qel_frontend::kStreamAll; ++i)
        {
            buffers[i] = std::make_shared<TestBuffer>();
            data.streams[i] = buffers[i];
        }
    }
    // Ownership is shared with data.console, so a test can read through this pointer what a
    // handler wrote through the scene record.
    std::shared_ptr<TestConsole> console = std::make_shared<TestConsole>();
    std::shared_ptr<TestBuffer> buffers[qel_frontend::kStreamSlots];
    SceneData data;
};

// Builds a message that carries nothing but its text, which is enough for the handlers to route
// and show it.
QELMS_Object Text(const char* text)
{
    QELMS_Object obj(kObjectControl);
    obj.SetString(kAttrEnglishText, text);
    return obj;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs each message kind with its console switch on and off. The switch may change what the
// console shows, but the message must reach its own stream and the common stream in both runs.
TEST(ParserMessageHandler, MessagesGoToTheirStreams)
{
    struct Case
    {
        QELMSType ident;
        int stream;
    };
    // A possible error shares the warning stream, and an error goes to the fatal stream, so four
    // kinds map to three streams.
    const Case cases[] = {
        {kIdentWarning, qel_frontend::kStreamWarning},
        {kIdentPossibleError, qel_frontend::kStreamWarning},
        {kIdentError, qel_frontend::kStreamFatal},
        {kIdentDebug, qel_frontend::kStreamDebug},
    };
    for (const Case& c : cases)
    {
        for (const bool shown : {true, false})
        {
            SCOPED_TRACE(std::to_string(c.stream) + (shown ? " shown" : " hidden"));
            Scene scene;
            // The switch is indexed by stream number. Setting just this one leaves the others at
            // their defaults, so the console result depends on the stream the handler chose.
            scene.data.consoleOutput[c.stream] = shown;
            qel_frontend::ParserMessageHandler handler;
            QELMS_Object msg = Text("something odd");
            handler.HandleMessage(scene.data, c.ident, msg);

            EXPECT_EQ(Has(scene.console->All(), "something odd"), shown);
            // Checks both directions: for a warning the right-hand side is true for the warning
            // stream and for kStreamAll, and the text must be absent from the remaining slots.
            for (int i = qel_frontend::kStreamDebug; i <= qel_frontend::kStreamAll; ++i)
                EXPECT_EQ(Has(scene.buffers[i]->All(), "something odd"),
                          i == c.stream || i == qel_frontend::kStreamAll)
                    << "stream " << i;
        }
    }
}

// Compares complete texts, not fragments: the options report must be identical on the render
// stream, the console and the common stream. The same handler then serves two more scenes, and its
// output has to follow the scene it is given.
TEST(ParserMessageHandler, OptionsAndStatisticsGoToTheirFiles)
{
    Scene scene;
    qel_frontend::ParserMessageHandler handler;
    QELMS_Object opts(kObjectControl);
    handler.HandleMessage(scene.data, kIdentParserOptions, opts);
    const std::string render = scene.buffers[qel_frontend::kStreamRender]->All();
    EXPECT_FALSE(render.empty());
    EXPECT_EQ(scene.console->All(), render);
    EXPECT_EQ(scene.buffers[qel_frontend::kStreamAll]->All(), render);
    EXPECT_TRUE(scene.buffers[qel_frontend::kStreamStatistics]->All().empty());

    Scene quiet;
    // Hiding a stream from the console must not stop its file output, so the statistics are
    // expected in the buffer while the console stays empty.
    quiet.data.consoleOutput[qel_frontend::kStreamStatistics] = false;
    QELMS_Object stats(kObjectControl);
    handler.HandleMessage(quiet.data, kIdentParserStatistics, stats);
    EXPECT_FALSE(quiet.buffers[qel_frontend::kStreamStatistics]->All().empty());
    EXPECT_TRUE(quiet.console->All().empty());
    EXPECT_TRUE(quiet.buffers[qel_frontend::kStreamRender]->All().empty());

    // Done and Fail are not the handler's.
    Scene idle;
    handler.HandleMessage(idle.data, kIdentDone, stats);
    handler.HandleMessage(idle.data, kIdentFailed, stats);
    EXPECT_TRUE(idle.console->All().empty());
    EXPECT_TRUE(idle.buffers[qel_frontend::kStreamAll]->All().empty());
}

// Debug text continues a debug line already begun, while a warning first closes it. Both halves
// leave unfinished text in the debug buffer and then look at what one message does to it.
TEST(ParserMessageHandler, DebugTextDoesNotEndThePendingDebugLine)
{
    Scene scene;
    qel_frontend::ParserMessageHandler handler;
    // Without a line end this text waits inside the buffer and has not reached the text field yet.
    scene.buffers[qel_frontend::kStreamDebug]->printf("pending");

    QELMS_Object debug = Text("more");
    handler.HandleMessage(scene.data, kIdentDebug, debug);
    // The pending text was not flushed on its own before the debug text.
    EXPECT_TRUE(Has(scene.buffers[qel_frontend::kStreamDebug]->text, "pendingmore"));
    // The pending part belongs to the debug stream alone, so the console shows just the text of
    // the message.
    EXPECT_EQ(scene.console->lines, std::vector<std::string>{"more"});

    Scene other;
    other.buffers[qel_frontend::kStreamDebug]->printf("pending");
    QELMS_Object warn = Text("warned");
    handler.HandleMessage(other.data, kIdentWarning, warn);
    // The warning is not written to the debug stream, yet it flushes the stream. The field is read
    // directly because All() would flush as well and hide whether the handler did.
    EXPECT_EQ(other.buffers[qel_frontend::kStreamDebug]->text, "pending\n");
}

// Checks the exact progress line for each progress class. Times are cut into hours, minutes and
// seconds, and counts are divided by 1000 without rounding up.
TEST(ParserMessageHandler, ProgressLines)
{
    struct Case
    {
        QELMSType progressClass;
        QELMSType countKey;
        long long count;
        long long millis;
        std::string expected;
    };
    // 61000 ms is 61 s, shown as 0:01:01, and 3723000 ms is 3600 + 120 + 3 s, shown as 1:02:03. A
    // count of 12345 gives 12K and 999 gives 0K. The third count does not fit in 32 bits. A class
    // this handler has no text for still yields one line, an empty one.
    const Case cases[] = {
        {FourCC("ParP"), FourCC("CTCo"), 12345, 61000, "  0:01:01 Parsing 12K tokens\r"},
        {FourCC("BouP"), FourCC("CNCo"), 999, 3723000, "  1:02:03 Bounding 0K nodes\r"},
        {FourCC("ParP"), FourCC("CTCo"), 50000000000LL, 0, "  0:00:00 Parsing 50000000K tokens\r"},
        {FourCC("RenP"), FourCC("CTCo"), 5, 0, ""},
    };
    for (const Case& c : cases)
    {
        Scene scene;
        scene.data.verbose = false; // progress is shown all the same
        qel_frontend::ParserMessageHandler handler;
        QELMS_Object msg(kObjectControl);
        // The message kind is the same for each row; the class stored here selects the wording and
        // the count key that is read.
        msg.SetType(FourCC("OCLA"), c.progressClass);
        msg.SetLong(c.countKey, c.count);
        msg.SetLong(FourCC("ReaT"), c.millis);
        handler.HandleMessage(scene.data, kIdentProgress, msg);
        EXPECT_EQ(scene.console->lines, std::vector<std::string>{c.expected});
        // Progress is meant for the console and must not fill the common stream.
        EXPECT_TRUE(scene.buffers[qel_frontend::kStreamAll]->All().empty());
    }
}

TEST(RenderMessageHandler, ProgressLines)
{
    struct Case
    {
        const char* progressClass;
        std::int64_t total, done, pending;
        std::string expected;
        bool wide = false; // the counts as 64-bit values
    };
    // The percentage is done * 100 / total, so 5 of 10 gives 50, and a total of 0 must give 0%
    // instead of a division by zero. The elapsed time is 2500 ms in each row and is cut to 2
    // seconds. The parser's class produces one empty line here.
    const Case cases[] = {
        {"RenP", 10, 5, 2, "  0:00:02Rendering completed 5 of 10 pixels (50%) and 2 pixels pending    \r"},
        {"RenP", 0, 0, 0, "  0:00:02Rendering completed 0 of 0 pixels (0%) and 0 pixels pending    \r"},
        // 30000000 * 100 does not fit in 32 bits.
        {"RadP", 40000000, 30000000, 0,
         "  0:00:02 Radiosity pretrace completed 30000000 of 40000000 pixels (75%)    \r"},
        {"PhoP", 0, 0, 0, "  0:00:02 Photons 77    \r"},
        {"ParP", 10, 5, 0, ""},
        // Counts beyond 32 bits come as 64-bit values.
        {"RenP", 6000000000, 4500000000, 3000000000,
         "  0:00:02Rendering completed 4500000000 of 6000000000 pixels (75%) and 3000000000 pixels pending   "
         " \r",
         true},
        {"RenP", 10, 5, 2, "  0:00:02Rendering completed 5 of 10 pixels (50%) and 2 pixels pending    \r",
         true},
    };
    for (const Case& c : cases)
    {
        QELMS_Object msg(kObjectControl);
        // Packs the four characters with the first in the highest byte, the layout of the other
        // codes. The cast to an unsigned byte keeps a character above 127 from spreading its sign
        // bit over the higher bytes.
        msg.SetType(FourCC("OCLA"), (QELMSType(std::uint8_t(c.progressClass[0])) << 24) |
                                        (QELMSType(std::uint8_t(c.progressClass[1])) << 16) |
                                        (QELMSType(std::uint8_t(c.progressClass[2])) << 8) |
                                        QELMSType(std::uint8_t(c.progressClass[3])));
        msg.SetLong(FourCC("ReaT"), 2500);
        for (auto [key, value] :
             {std::pair{FourCC("Pixe"), c.total}, {FourCC("PCom"), c.done}, {FourCC("PPen"), c.pending}})
        {
            // The handler has to accept the counts in either width. The last row repeats the first
            // one with 64-bit values and must give the same line.
            if (c.wide)
                msg.SetLong(key, value);
            else
                msg.SetInt(key, QELMSInt(value));
        }
        // The photon count is present in each message, but it may appear only in the line for
        // "PhoP".
        msg.SetInt(FourCC("CPCo"), 77);
        Scene scene;
        ViewData vd;
        qel_frontend::RenderMessageHandler handler;
        handler.HandleMessage(scene.data, vd, kIdentProgress, msg);
        EXPECT_EQ(scene.console->lines, std::vector<std::string>{c.expected});
    }
}

// The handler's view of the highest count must survive from one message to the next, so one scene,
// one view record and one handler are used throughout the test.
TEST(RenderMessageHandler, ProgressNeverGoesBackwards)
{
    const auto progress = [](std::int64_t total, std::int64_t done, QELMSType cls = FourCC("RenP"))
    {
        QELMS_Object msg(kObjectControl);
        msg.SetType(FourCC("OCLA"), cls);
        msg.SetLong(FourCC("Pixe"), total);
        msg.SetLong(FourCC("PCom"), done);
        msg.SetLong(FourCC("PPen"), 0);
        return msg;
    };
    Scene scene;
    ViewData vd;
    qel_frontend::RenderMessageHandler handler;
    // Collects the counts shown since the last call and then empties the console, so successive
    // checks do not see each other's lines. The offset 10 is the length of "completed ", and
    // std::stoll stops at the blank after the number. Lines without that word are skipped.
    const auto shown = [&]
    {
        std::vector<std::int64_t> counts;
        for (const std::string& line : scene.console->lines)
        {
            const std::size_t at = line.find("completed ");
            if (at != std::string::npos)
                counts.push_back(std::stoll(line.substr(at + 10)));
        }
        scene.console->lines.clear();
        return counts;
    };

    // Render threads report concurrently: a message overtaken by a later
    // one is not shown.
    for (std::int64_t done : {74240, 75264, 74752, 75264, 76800, 75776})
    {
        QELMS_Object msg = progress(76800, done);
        handler.HandleMessage(scene.data, vd, kIdentProgress, msg);
    }
    // 74752 comes after 75264 and is dropped, as is 75776 after 76800. The second 75264 equals the
    // highest count so far and is shown again, so the comparison must drop smaller counts only.
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{74240, 75264, 75264, 76800}));

    // Another progress class or total, or a new render, counts afresh.
    for (QELMS_Object msg : {progress(76800, 1024, FourCC("RadP")), progress(1000, 10), progress(1000, 5)})
        handler.HandleMessage(scene.data, vd, kIdentProgress, msg);
    // 1024 is below 76800 but belongs to another class, and 10 comes with a new total, so both are
    // shown. The final 5 has the class and total of the 10 before it and is dropped.
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{1024, 10}));
    QELMS_Object options(kObjectControl);
    // The options message marks a new render. After it the same 5 of 1000 that was just dropped
    // must be shown.
    handler.HandleMessage(scene.data, vd, kIdentRenderOptions, options);
    QELMS_Object first = progress(1000, 5);
    handler.HandleMessage(scene.data, vd, kIdentProgress, first);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{5}));
}

TEST(RenderMessageHandler, MessagesGoToTheirStreams)
{
    struct Case
    {
        QELMSType ident;
        int stream;
        bool consoleShown;
    };
    // The middle row hides its stream from the console, so this one table covers both switch
    // settings as well as the routing.
    const Case cases[] = {
        {kIdentWarning, qel_frontend::kStreamWarning, true},
        {kIdentPossibleError, qel_frontend::kStreamWarning, false},
        {kIdentError, qel_frontend::kStreamFatal, true},
    };
    for (const Case& c : cases)
    {
        Scene scene;
        scene.data.consoleOutput[c.stream] = c.consoleShown;
        ViewData vd;
        qel_frontend::RenderMessageHandler handler;
        QELMS_Object msg = Text("render trouble");
        handler.HandleMessage(scene.data, vd, c.ident, msg);
        EXPECT_EQ(Has(scene.console->All(), "render trouble"), c.consoleShown);
        for (int i = qel_frontend::kStreamDebug; i <= qel_frontend::kStreamAll; ++i)
            EXPECT_EQ(Has(scene.buffers[i]->All(), "render trouble"),
                      i == c.stream || i == qel_frontend::kStreamAll)
                << "stream " << i;
    }

    // Statistics get a fresh scene, because the comparisons below are for equality and text from
    // an earlier message would break them.
    Scene scene;
    ViewData vd;
    qel_frontend::RenderMessageHandler handler;
    QELMS_Object stats(kObjectControl);
    handler.HandleMessage(scene.data, vd, kIdentRenderStatistics, stats);
    const std::string statistics = scene.buffers[qel_frontend::kStreamStatistics]->All();
    EXPECT_FALSE(statistics.empty());
    EXPECT_EQ(scene.buffers[qel_frontend::kStreamAll]->All(), statistics);
    EXPECT_EQ(scene.console->All(), statistics);
}

// ---------------------------------------------------------------------------
// File requests

class FileRequests : public ::testing::Test
{
protected:
    // Lays out the cases for the search: lib1 stays empty so that a hit must come from the second
    // path, and here.inc lies outside both libraries. The file under lib2/abs is there to catch a
    // search that simply joins an absolute name to a library path.
    void SetUp() override
    {
        ASSERT_EQ(::mkdir(dir.At("lib1").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.At("lib2").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.At("lib2/abs").c_str(), 0700), 0);
        ASSERT_TRUE(dir.Write("lib2/colours.inc", "// colours\n"));
        ASSERT_TRUE(dir.Write("lib2/abs/missing.inc", "// not to be found\n"));
        ASSERT_TRUE(dir.Write("here.inc", "// here\n"));
        sd.searchPaths.push_back(qel_base::Path(dir.At("lib1/")));
        sd.searchPaths.push_back(qel_base::Path(dir.At("lib2/")));
    }

    // Packs the candidate names into one list in the given order, since the handler prefers an
    // earlier name. An empty vector gives an empty list, which is also a valid request here.
    QELMS_Object FindRequest(const std::vector<std::string>& names)
    {
        QELMS_Object request(kObjectControl);
        QELMS_List list;
        for (const std::string& n : names)
        {
            QELMS_Attribute a(qel_base::UTF8toUCS2Lenient(n).c_str());
            list.Append(a);
        }
        request.Set(FourCC("RFil"), list);
        return request;
    }

    // Converts to UTF-8 so that results compare with plain paths. The tests take an empty text to
    // mean that nothing was found.
    std::string Found(const QELMS_Object& reply, const char* key)
    {
        const QELMSType code = (QELMSType(std::uint8_t(key[0])) << 24) |
                               (QELMSType(std::uint8_t(key[1])) << 16) |
                               (QELMSType(std::uint8_t(key[2])) << 8) | QELMSType(std::uint8_t(key[3]));
        return qel_base::UCS2toUTF8(reply.GetUCS2String(code));
    }

    // Members are destroyed in reverse order, so the platform object declared first outlives the
    // directory, the scene and the handler.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    SceneData sd;
    qel_frontend::FileMessageHandler handler;
};

TEST_F(FileRequests, FindFileSearchesTheLibraryPathsInOrder)
{
    struct Case
    {
        std::vector<std::string> names;
        std::string expected;
    };
    // In the first row the first name fails everywhere and the second is found in lib2. In the
    // second row an existing absolute name wins and the later name plays no part.
    const Case cases[] = {
        {{"nowhere.inc", "colours.inc"}, dir.At("lib2/colours.inc")},
        {{dir.At("here.inc"), "colours.inc"}, dir.At("here.inc")},
        // An absolute name is not looked for along the library paths.
        {{"/abs/missing.inc"}, ""},
        {{"nowhere.inc"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases)
    {
        QELMS_Object request = FindRequest(c.names);
        QELMS_Object reply(kObjectResult);
        handler.HandleMessage(sd, kIdentFindFile, request, reply);
        EXPECT_EQ(Found(reply, "RFil"), c.expected);
    }
    // The relative form of that same name is found.
    QELMS_Object request = FindRequest({"abs/missing.inc"});
    QELMS_Object reply(kObjectResult);
    handler.HandleMessage(sd, kIdentFindFile, request, reply);
    EXPECT_EQ(Found(reply, "RFil"), dir.At("lib2/abs/missing.inc"));
    // Finding a file only answers a question; none of the requests above may enter a file in the
    // list of files read.
    EXPECT_TRUE(sd.readFiles.empty());
}

// A read request carries the wanted name under "RFil", and the path found comes back under "LFil".
// The same path must be noted in the scene.
TEST_F(FileRequests, ReadAndCreatedFilesAreNoted)
{
    QELMS_Object request(kObjectControl);
    request.SetUCS2String(FourCC("RFil"), qel_base::UTF8toUCS2Lenient("colours.inc"));
    QELMS_Object reply(kObjectResult);
    handler.HandleMessage(sd, kIdentReadFile, request, reply);
    EXPECT_EQ(Found(reply, "LFil"), dir.At("lib2/colours.inc"));
    ASSERT_EQ(sd.readFiles.size(), 1u);
    EXPECT_EQ(Found(sd.readFiles.front(), "LFil"), dir.At("lib2/colours.inc"));

    QELMS_Object missing(kObjectControl);
    missing.SetUCS2String(FourCC("RFil"), qel_base::UTF8toUCS2Lenient("nowhere.inc"));
    QELMS_Object noReply(kObjectResult);
    handler.HandleMessage(sd, kIdentReadFile, missing, noReply);
    // On failure the key itself is absent from the reply, and the list keeps its one entry from
    // the successful read.
    EXPECT_FALSE(noReply.Exist(FourCC("LFil")));
    EXPECT_EQ(sd.readFiles.size(), 1u);

    QELMS_Object created(kObjectControl);
    created.SetUCS2String(FourCC("CFil"), qel_base::UTF8toUCS2Lenient("out.txt"));
    QELMS_Object ignored(kObjectResult);
    handler.HandleMessage(sd, kIdentCreatedFile, created, ignored);
    ASSERT_EQ(sd.createdFiles.size(), 1u);
    // A created file is noted under the name it was given, with no search along the library paths.
    EXPECT_EQ(Found(sd.createdFiles.front(), "CFil"), "out.txt");
}

// ---------------------------------------------------------------------------
// Stream files

TEST(FileTextStreamBuffer, WritesWrappedLinesAndFlushesOnClose)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    const qel_base::UCS2String name = qel_base::UTF8toUCS2Lenient(dir.At("stream.out"));
    {
        qel_frontend::FileTextStreamBuffer buffer(name.c_str());
        buffer.printf("first line\n");
        // Each complete line reaches the file at once.
        EXPECT_EQ(dir.Read("stream.out"), "first line\n");
        buffer.printf("a tail without its line end");
        // The tail has no line end, so it stays in memory and the file is unchanged until the
        // buffer is destroyed at the end of this block.
        EXPECT_EQ(dir.Read("stream.out"), "first line\n");
    }
    EXPECT_EQ(dir.Read("stream.out"), "first line\na tail without its line end\n");

    {
        // With true as second argument the existing file is extended rather than replaced.
        qel_frontend::FileTextStreamBuffer again(name.c_str(), true);
        again.printf("appended\n");
    }
    // "appended\n" is 9 characters long, so its last occurrence must start 9 before the end. What
    // stands before it is left open.
    EXPECT_EQ(dir.Read("stream.out").rfind("appended\n"), dir.Read("stream.out").size() - 9);

    const qel_base::UCS2String bad = qel_base::UTF8toUCS2Lenient(dir.At("no/such/folder/x.out"));
    // The folder does not exist, so the file cannot be opened, and the constructor reports that by
    // throwing because it has no result to return.
    EXPECT_THROW(qel_frontend::FileTextStreamBuffer(bad.c_str()), qel_base::Exception);
}

} // namespace
