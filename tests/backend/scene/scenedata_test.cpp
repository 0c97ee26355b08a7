/*
 * Tests how SceneData finds, dates, reads and creates files, which values it starts with, and that
 * it destroys its objects. FindFile asks a front end by address, so those tests point
 * frontendAddress at a FileServer and compare the names it was asked for, or the answer. The disk
 * tests use real files in a temporary directory, with a MessageCollector as the front end that
 * receives the notice of a created file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/control/renderbackend.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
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
using qel::SceneData;
using qel_base::FourCC;
using qel_base::UCS2String;

class SceneDataFiles : public ::testing::Test
{
protected:
    SceneDataFiles() : caller({qel_base::Protocol::kClassFileAccess}) {}
    qel_test::MessageCollector caller;
};

struct FindCase
{
    const char16_t* name;
    unsigned fileType;
    std::vector<UCS2String> candidates;
};

// A name that already ends in an extension of its type is tried unchanged first, then with each
// extension added; otherwise the extensions come first and the bare name last. For type 13,
// "scene.qel" starts with itself, while "scene" is asked for last, after scene.qel and scene.QEL.
TEST_F(SceneDataFiles, FindFileListsCandidatesInOrder)
{
    const FindCase cases[] = {
        {u"scene.qel", 13, {u"scene.qel", u"scene.qel.qel", u"scene.qel.QEL"}},
        {u"scene", 13, {u"scene.qel", u"scene.QEL", u"scene"}},
        {u"scene.QEL", 13, {u"scene.QEL", u"scene.QEL.qel", u"scene.QEL.QEL"}},
        // Case matters: ".Qel" is no extension of the type.
        {u"scene.Qel", 13, {u"scene.Qel.qel", u"scene.Qel.QEL", u"scene.Qel"}},
        {u"lib/x.y/photo",
         7,
         {u"lib/x.y/photo.jpg", u"lib/x.y/photo.JPG", u"lib/x.y/photo.jpeg", u"lib/x.y/photo.JPEG",
          u"lib/x.y/photo"}},
        {u"data", 18, {u"data"}},
        // A type outside the table has no extensions.
        {u"odd.qel", 99, {u"odd.qel"}},
    };
    qel_test::FileServer server;
    SceneData sd;
    sd.sceneId = 4;
    sd.frontendAddress = server.Address();
    for (const FindCase& c : cases)
    {
        // The server was given no files, so no candidate is accepted and the search runs through
        // the whole list. One server serves every row, so Names() has to give just the names of
        // the latest lookup.
        EXPECT_TRUE(sd.FindFile(caller.Context(), c.name, c.fileType).empty());
        EXPECT_EQ(server.Names(), c.candidates) << qel_base::UCS2toUTF8(c.name);
    }
}

TEST_F(SceneDataFiles, FindFileReturnsTheFrontEndsAnswer)
{
    qel_test::FileServer server({u"/lib/chairs.inc"});
    SceneData sd;
    sd.frontendAddress = server.Address();
    EXPECT_EQ(sd.FindFile(caller.Context(), u"/lib/chairs", 14), u"/lib/chairs.inc");
    EXPECT_EQ(sd.FindFile(caller.Context(), u"/lib/tables", 14), u"");
}

TEST(SceneData, InitialValues)
{
    SceneData sd;
    ASSERT_NE(sd.functionVM, nullptr);
    EXPECT_EQ(sd.languageVersion, 370);
    EXPECT_EQ(sd.warningLevel, 10);
    EXPECT_EQ(sd.noiseGenerator, 2);
    EXPECT_EQ(sd.backgroundColour.transmit(), 1.0f);
    EXPECT_EQ(sd.iridWavelengths.green(), 0.52f);
    EXPECT_EQ(sd.parsedMaxTraceLevel, 5);
    EXPECT_DOUBLE_EQ(sd.parsedAdcBailout, 0.00392156862745098);
    EXPECT_EQ(sd.radiositySettings.count, 35);
    EXPECT_EQ(sd.radiositySettings.directionPoolSize, 1600);
    EXPECT_EQ(sd.photonSettings.maxGatherCount, 100);
    EXPECT_EQ(sd.Max_Blob_Components, 1000);
    EXPECT_TRUE(sd.removeBounds);
    EXPECT_EQ(sd.parsedCamera.angle, 90.0);
    EXPECT_EQ(sd.parsedCamera.right.x(), 1.33);
}

TEST(SceneData, DestroysItsObjects)
{
    qel_test::ScriptedObject::Counters counters;
    {
        SceneData sd;
        // The scene owns the raw pointers put into objects. The counters sit outside the block
        // because the destructors still write to them and they are read once sd is gone.
        sd.objects.push_back(new qel_test::ScriptedObject(&counters));
        sd.objects.push_back(new qel_test::ScriptedObject(&counters));
    }
    EXPECT_EQ(counters.destroyed, 2);
}

class SceneDataDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        temp = std::make_unique<qel_test::TempDir>("qelscenedata");
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
    }
    void TearDown() override
    {
        platform.reset();
        qel_base::ResetSessionHooks();
        temp.reset();
    }
    UCS2String At(const std::string& name) const
    {
        return qel_base::UTF8toUCS2Lenient(temp->path() + "/" + name);
    }

    std::unique_ptr<qel_test::TempDir> temp;
    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
};

TEST_F(SceneDataDisk, FileTimeHoldsDatesPast2038)
{
    const std::string path = temp->path() + "/late.inc";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // 2^33 seconds: the year 2242.
    const struct timespec times[2] = {{8589934592LL, 0}, {8589934592LL, 0}};
    // utimensat takes the access time first and the modification time second; both are set alike.
    // The low 32 bits of 2^33 are all zero, so a time cut to 32 bits would come out as 1970
    // instead of 2242.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    SceneData sd;
    const boost::posix_time::ptime t = sd.GetFileTime(nullptr, u"late.inc", At("late.inc"));
    ASSERT_FALSE(t.is_special());
    EXPECT_EQ(t.date().year(), 2242);
    EXPECT_EQ((t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds(),
              8589934592LL);

    EXPECT_TRUE(sd.GetFileTime(nullptr, u"none.inc", At("none.inc")).is_not_a_date_time());
}

TEST_F(SceneDataDisk, ReadAndCreateFiles)
{
    qel_test::MessageCollector frontend({qel_base::Protocol::kClassFileAccess});
    RenderBackend::context = frontend.Context();
    SceneData sd;
    sd.sceneId = 2;
    sd.frontendAddress = frontend.Address();

    // CreateFile and ReadFile return a raw pointer that the caller owns, hence the unique_ptr;
    // resetting it closes the file before it is read back below.
    std::unique_ptr<qel_base::OStream> out(sd.CreateFile(frontend.Context(), At("out.txt"), 17, false));
    ASSERT_NE(out, nullptr);
    out.reset();
    frontend.Drain();
    ASSERT_EQ(frontend.messages.size(), 1u);
    EXPECT_EQ(frontend.messages[0].GetUCS2String(FourCC("CFil")), At("out.txt"));

    std::unique_ptr<qel_base::IStream> in(sd.ReadFile(frontend.Context(), u"out.txt", At("out.txt"), 17));
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(sd.ReadFile(frontend.Context(), u"gone.txt", At("gone.txt"), 17), nullptr);

    // A folder that does not exist cannot hold the file: null, and no notice.
    EXPECT_EQ(sd.CreateFile(frontend.Context(), At("no/such/out.txt"), 17, false), nullptr);
    frontend.Drain();
    // The collected messages add up over the test, so a size still at 1 shows that neither the
    // reads nor the failed creation sent anything.
    EXPECT_EQ(frontend.messages.size(), 1u);
    // The context is static and outlives this test, whereas the collector it came from is a local.
    RenderBackend::context = nullptr;
}

} // namespace
