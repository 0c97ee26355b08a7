/*
 * Checks the messages that AddRenderStatistics and AddParserStatistics fill from a scene, a view
 * and a list of threads. The fixture makes thread data with known counters and times, List() hands
 * them over as raw pointers it does not own, and the tests read the filled object back by key.
 * Counters and CPU times are summed over the threads, real time is the longest one, and a time
 * group appears only if some thread carries its time type.
 */
#include <gtest/gtest.h>

#include <memory>

#include "backend/lighting/lightsource.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/statisticsmessage.h"
#include "intersectionstats.h"

namespace
{

using qel_base::FourCC;

class StatisticsMessageTest : public ::testing::Test
{
protected:
    // Two threads whose counter i holds i + 1 and 1000 * (i + 1): every
    // summed counter is 1001 * (i + 1), so each key shows which index it read.
    void FillThreads(int timeType)
    {
        // Thread 0 gets CPU time 10 and real time 100, thread 1 gets 11 and 99, so a sum (21), a
        // maximum (100) and a single thread's value can be told apart.
        for (int t = 0; t < 2; ++t)
        {
            auto td = std::make_unique<qel::SceneThreadData>(scene);
            for (unsigned i = 0; i < qel::IntStatistics::size(); ++i)
                td->Stats().intStats[i] = (t == 0 ? 1 : 1000) * (i + 1);
            td->timeType = timeType;
            td->cpuTime = 10 + t;
            td->realTime = 100 - t;
            threads.push_back(std::move(td));
        }
    }

    qel::ThreadDataList List() const { return qel::MakeThreadDataList(rawThreads()); }
    std::vector<qel::SceneThreadData*> rawThreads() const
    {
        std::vector<qel::SceneThreadData*> v;
        for (const auto& t : threads)
            v.push_back(t.get());
        return v;
    }

    static QELMSLong Summed(unsigned index) { return 1001 * QELMSLong(index + 1); }

    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::vector<std::unique_ptr<qel::SceneThreadData>> threads;
};

TEST_F(StatisticsMessageTest, IntersectionTableHas46RowsAndACloser)
{
    // A null infotext ends the table, so the loop stops at index 46. The first 41 rows use
    // neighbouring counters, 8 + 2i for tests and 9 + 2i for successes: row 0 has 8 and 9, row 40
    // has 88 and 89.
    int rows = 0;
    while (qel::intersection_stats[rows].infotext != nullptr)
        ++rows;
    EXPECT_EQ(rows, 46);
    EXPECT_EQ(qel::intersection_stats[46].qelms_id, 47);
    EXPECT_EQ(qel::intersection_stats[46].stat_test_id, 183u);
    EXPECT_EQ(qel::intersection_stats[46].stat_suc_id, 183u);
    for (int i = 0; i < 41; ++i)
    {
        EXPECT_EQ(qel::intersection_stats[i].stat_test_id, 8u + 2 * i);
        EXPECT_EQ(qel::intersection_stats[i].stat_suc_id, 9u + 2 * i);
    }
}

TEST_F(StatisticsMessageTest, RenderStatisticsSendEveryCounterUnderItsKey)
{
    FillThreads(qel::SceneThreadData::kTraceTime);
    qel::ViewStatisticsInfo view;
    view.width = 320;
    view.height = 240;
    view.highestTraceLevel = 3;
    view.maxTraceLevel = 5;
    QELMS_Object obj(FourCC("RSta"));
    qel::AddRenderStatistics(obj, view, List());

    struct Row
    {
        char key[5];
        unsigned index;
    };
    // The index is the counter the key must report. The keys from RS10 to RS54 follow 148 + 5 *
    // (first digit - 1) + second digit: RS21 is 148 + 5 + 1 = 154 and RS53 is 148 + 20 + 3 = 171.
    const Row rows[] = {
        {"Pixe", 0},   {"PixS", 2},   {"Rays", 3},   {"CTDN", 4},   {"CTNo", 5},   {"RSav", 6},
        {"CrCT", 90},  {"CrCS", 91},  {"IFRo", 96},  {"FVMC", 97},  {"FVMI", 98},  {"MeSa", 103},
        {"MeIn", 104}, {"RflR", 105}, {"RfrT", 106}, {"TraR", 107}, {"IReR", 108}, {"ShdC", 109},
        {"ShdS", 110}, {"ShdT", 111}, {"PnmT", 117}, {"REli", 118}, {"PSho", 122}, {"PSto", 123},
        {"GPSt", 124}, {"MPSt", 125}, {"PPQI", 126}, {"PPQR", 127}, {"GPCn", 128}, {"GECn", 129},
        {"RRCt", 130}, {"RGCt", 131}, {"RUCo", 132}, {"RYCt", 133}, {"ROcN", 134}, {"ROcL", 135},
        {"ROc0", 136}, {"ROc5", 141}, {"RRCT", 142}, {"RGCT", 143}, {"RYCT", 144}, {"RRCF", 145},
        {"RGCF", 146}, {"RYCF", 147}, {"RS10", 148}, {"RS14", 152}, {"RS21", 154}, {"RS53", 171},
        {"RS54", 172}, {"RSF0", 173}, {"RSF4", 177}, {"RQC0", 178}, {"RQC4", 182},
    };
    for (const Row& r : rows)
        EXPECT_EQ(obj.GetLong(FourCC(r.key)), Summed(r.index)) << r.key;

    EXPECT_EQ(obj.GetInt(FourCC("Widt")), 320);
    EXPECT_EQ(obj.GetInt(FourCC("Heig")), 240);
    EXPECT_EQ(obj.GetInt(FourCC("TLev")), 3);
    EXPECT_EQ(obj.GetInt(FourCC("MaxL")), 5);

    QELMS_List list;
    obj.Get(FourCC("OISt"), list);
    ASSERT_EQ(list.GetListSize(), 46);
    for (int i = 0; i < 46; ++i)
    {
        QELMS_Object item;
        // GetNth counts from 1, the table from 0. Row 0 uses counters 8 and 9, so its item must
        // hold 1001 * 9 = 9009 tests and 1001 * 10 = 10010 successes.
        list.GetNth(i + 1, item);
        const qel::intersection_stats_info& row = qel::intersection_stats[i];
        EXPECT_EQ(item.GetString(FourCC("ONam")), row.infotext);
        EXPECT_EQ(item.GetInt(FourCC("OIde")), row.qelms_id);
        EXPECT_EQ(item.GetLong(FourCC("ITst")), Summed(row.stat_test_id));
        EXPECT_EQ(item.GetLong(FourCC("ISuc")), Summed(row.stat_suc_id));
    }

    // Only the trace group did any work.
    ASSERT_TRUE(obj.Exist(FourCC("TraT")));
    EXPECT_FALSE(obj.Exist(FourCC("PhoT")));
    EXPECT_FALSE(obj.Exist(FourCC("RadT")));
    QELMS_Object times;
    obj.Get(FourCC("TraT"), times);
    EXPECT_EQ(times.GetLong(FourCC("ReaT")), 100) << "the longest real time";
    EXPECT_EQ(times.GetLong(FourCC("CPUT")), 21) << "the summed CPU time";
    EXPECT_EQ(times.GetInt(FourCC("TSam")), 2);
}

TEST_F(StatisticsMessageTest, RadiosityWeightIsAnAverageOrZero)
{
    auto td = std::make_unique<qel::SceneThreadData>(scene);
    // The weight at a depth is its float sum divided by its query count: depth 1 gives 2.0 / 4 =
    // 0.5. Depth 0 has a sum of 3.0 but no queries and must give 0 rather than a division by zero.
    td->Stats()[qel::IntCounterIndex(qel::Radiosity_Query_Count_R0 + 1)] = 4;
    td->Stats()[qel::FloatCounterIndex(0)] = 3.0; // no queries at depth 0
    td->Stats()[qel::FloatCounterIndex(1)] = 2.0;
    threads.push_back(std::move(td));
    QELMS_Object obj(FourCC("RSta"));
    qel::AddRenderStatistics(obj, qel::ViewStatisticsInfo(), List());
    EXPECT_EQ(obj.GetFloat(FourCC("RWt0")), 0.0f);
    EXPECT_FLOAT_EQ(obj.GetFloat(FourCC("RWt1")), 0.5f);
    EXPECT_EQ(obj.GetFloat(FourCC("RWt4")), 0.0f);
    EXPECT_FALSE(obj.Exist(FourCC("TraT"))) << "time type 0 is never reported";
}

TEST_F(StatisticsMessageTest, ParserStatisticsReportParseAndBoundingTimes)
{
    FillThreads(qel::SceneThreadData::kParseTime);
    // Moving the second thread to another time type splits the pair: parse time comes from thread
    // 0 alone (CPU 10) and bounding time from thread 1 alone (real 99, one sample).
    threads[1]->timeType = qel::SceneThreadData::kBoundingTime;
    auto* light = new qel::LightSource;
    scene->objects.push_back(light);
    scene->lightSources.push_back(light);
    scene->cameras.resize(2);
    scene->numberOfFiniteObjects = 7;
    scene->numberOfInfiniteObjects = 1;

    for (int method : {1, 2})
    {
        // The node count and average are set under both methods, so their keys are missing for
        // method 1 because of the method and not because of zero values.
        scene->boundingMethod = method;
        scene->nodes = 9;
        scene->averageAborts = 0.25f;
        QELMS_Object obj(FourCC("PSta"));
        qel::AddParserStatistics(obj, *scene, List());
        QELMS_Object parse, bounding;
        obj.Get(FourCC("ParT"), parse);
        obj.Get(FourCC("BouT"), bounding);
        EXPECT_EQ(parse.GetLong(FourCC("CPUT")), 10);
        EXPECT_EQ(bounding.GetLong(FourCC("ReaT")), 99);
        EXPECT_EQ(bounding.GetInt(FourCC("TSam")), 1);
        EXPECT_EQ(obj.GetInt(FourCC("FiOb")), 7);
        EXPECT_EQ(obj.GetInt(FourCC("InOb")), 1);
        EXPECT_EQ(obj.GetInt(FourCC("LiSo")), 1);
        EXPECT_EQ(obj.GetInt(FourCC("Cama")), 2);
        EXPECT_EQ(obj.Exist(FourCC("BNod")), method == 2);
        EXPECT_EQ(obj.Exist(FourCC("BAAO")), method == 2);
        if (method == 2)
        {
            EXPECT_EQ(obj.GetInt(FourCC("BNod")), 9);
            EXPECT_FLOAT_EQ(obj.GetFloat(FourCC("BAAb")), 0.25f);
        }
    }
    // The threads go first, while the scene they were built from is still whole. The light is in
    // both objects and lightSources but is freed once, through objects.
    threads.clear();
    qel::Destroy_Object(scene->objects);
}

} // namespace
