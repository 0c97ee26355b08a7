#include "backend/scene/statisticsmessage.h"

#include <algorithm>

#include "intersectionstats.h"
#include "base/types.h"

namespace qel
{

using qel_base::FourCC;

namespace
{

void AddTimes(QELMS_Object& obj, QELMSType key, const ThreadDataList& threads, int timeType)
{
    const TimeStatistics t = GatherTimes(threads, timeType);
    if (t.samples == 0)
        return;
    QELMS_Object times(FourCC("ETim"));
    times.SetLong(FourCC("ReaT"), t.realTime);
    times.SetLong(FourCC("CPUT"), t.cpuTime);
    times.SetInt(FourCC("TSam"), t.samples);
    obj.Set(key, times);
}

// A key of four characters, the last one or two being digits.
QELMSType Key(const char* prefix, int a, int b = -1)
{
    char s[5] = {prefix[0], prefix[1], prefix[2], prefix[3], 0};
    if (b < 0)
        s[3] = static_cast<char>('0' + a);
    else
    {
        s[2] = static_cast<char>('0' + a);
        s[3] = static_cast<char>('0' + b);
    }
    return FourCC(s);
}

QELMSLong Value(const RenderStatistics& stats, unsigned index)
{
    return static_cast<QELMSLong>(stats.intStats[index]);
}

struct KeyedCounter
{
    char key[5];
    IntCounterIndex index;
};

// Step 4 of the render statistics, in sending order.
const KeyedCounter kRenderCounters[] = {
    {"Pixe", Number_Of_Pixels},
    {"PixS", Number_Of_Samples},
    {"Rays", Number_Of_Rays},
    {"RSav", ADC_Saves},
    {"ShdT", Shadow_Ray_Tests},
    {"ShdS", Shadow_Rays_Succeeded},
    {"ShdC", Shadow_Cache_Hits},
    {"MeSa", Media_Samples},
    {"MeIn", Media_Intervals},
    {"RflR", Reflected_Rays_Traced},
    {"IReR", Internal_Reflected_Rays_Traced},
    {"RfrT", Refracted_Rays_Traced},
    {"TraR", Transmitted_Rays_Traced},
    {"IFRo", Ray_IsoSurface_Find_Root},
    {"FVMC", Ray_Function_VM_Calls},
    {"FVMI", Ray_Function_VM_Instruction_Est},
    {"PnmT", Polynomials_Tested},
    {"REli", Roots_Eliminated},
    {"CTNo", Calls_To_Noise},
    {"CTDN", Calls_To_DNoise},
    {"CrCT", CrackleCache_Tests},
    {"CrCS", CrackleCache_Tests_Succeeded},
};

// Step 6.
const KeyedCounter kRadiosityCounters[] = {
    {"RGCt", Radiosity_GatherCount},
    {"RUCo", Radiosity_UnsavedCount},
    {"RRCt", Radiosity_ReuseCount},
    {"RYCt", Radiosity_RayCount},
    {"RGCT", Radiosity_TopLevel_GatherCount},
    {"RRCT", Radiosity_TopLevel_ReuseCount},
    {"RYCT", Radiosity_TopLevel_RayCount},
    {"RGCF", Radiosity_Final_GatherCount},
    {"RRCF", Radiosity_Final_ReuseCount},
    {"RYCF", Radiosity_Final_RayCount},
    {"ROcN", Radiosity_OctreeNodes},
    {"ROcL", Radiosity_OctreeLookups},
    {"ROc0", Radiosity_OctreeAccepts0},
    {"ROc1", Radiosity_OctreeAccepts1},
    {"ROc2", Radiosity_OctreeAccepts2},
    {"ROc3", Radiosity_OctreeAccepts3},
    {"ROc4", Radiosity_OctreeAccepts4},
    {"ROc5", Radiosity_OctreeAccepts5},
};

// Step 8.
const KeyedCounter kPhotonCounters[] = {
    {"PSho", Number_Of_Photons_Shot},
    {"PSto", Number_Of_Photons_Stored},
    {"GPSt", Number_Of_Global_Photons_Stored},
    {"MPSt", Number_Of_Media_Photons_Stored},
    {"PPQI", Priority_Queue_Add},
    {"PPQR", Priority_Queue_Remove},
    {"GPCn", Gather_Performed_Count},
    {"GECn", Gather_Expanded_Count},
};

template <std::size_t N>
void AddCounters(QELMS_Object& obj, const RenderStatistics& stats, const KeyedCounter (&table)[N])
{
    for (const KeyedCounter& c : table)
        obj.SetLong(FourCC(c.key), Value(stats, c.index));
}

} // namespace

TimeStatistics GatherTimes(const ThreadDataList& threads, int timeType)
{
    TimeStatistics t;
    for (const SceneThreadData* td : threads)
    {
        if (td == nullptr || td->timeType != timeType)
            continue;
        t.realTime = std::max(t.realTime, td->realTime);
        t.cpuTime += td->cpuTime;
        ++t.samples;
    }
    return t;
}

RenderStatistics SumStatistics(const ThreadDataList& threads)
{
    RenderStatistics sum;
    for (const SceneThreadData* td : threads)
        if (td != nullptr)
            sum += td->Stats();
    return sum;
}

void AddParserStatistics(QELMS_Object& obj, const SceneData& scene, const ThreadDataList& threads)
{
    AddTimes(obj, FourCC("ParT"), threads, SceneThreadData::kParseTime);
    AddTimes(obj, FourCC("BouT"), threads, SceneThreadData::kBoundingTime);

    obj.SetInt(FourCC("FiOb"), scene.numberOfFiniteObjects);
    obj.SetInt(FourCC("InOb"), scene.numberOfInfiniteObjects);
    obj.SetInt(FourCC("LiSo"), static_cast<QELMSInt>(scene.lightSources.size()));
    obj.SetInt(FourCC("Cama"), static_cast<QELMSInt>(scene.cameras.size()));

    if (scene.boundingMethod == 2)
    {
        obj.SetInt(FourCC("BNod"), scene.nodes);
        obj.SetInt(FourCC("BSNo"), scene.splitNodes);
        obj.SetInt(FourCC("BONo"), scene.objectNodes);
        obj.SetInt(FourCC("BENo"), scene.emptyNodes);
        obj.SetInt(FourCC("BMOb"), scene.maxObjects);
        obj.SetFloat(FourCC("BAOb"), scene.averageObjects);
        obj.SetInt(FourCC("BMDe"), scene.maxDepth);
        obj.SetFloat(FourCC("BADe"), scene.averageDepth);
        obj.SetInt(FourCC("BAbo"), scene.aborts);
        obj.SetFloat(FourCC("BAAb"), scene.averageAborts);
        obj.SetFloat(FourCC("BAAO"), scene.averageAbortObjects);
    }
}

void AddRenderStatistics(QELMS_Object& obj, const ViewStatisticsInfo& view, const ThreadDataList& threads)
{
    const RenderStatistics stats = SumStatistics(threads);

    QELMS_List list;
    for (const intersection_stats_info* row = intersection_stats; row->infotext != nullptr; ++row)
    {
        QELMS_Object item(FourCC("ISta"));
        item.SetString(FourCC("ONam"), row->infotext);
        item.SetInt(FourCC("OIde"), row->qelms_id);
        item.SetLong(FourCC("ITst"), Value(stats, row->stat_test_id));
        item.SetLong(FourCC("ISuc"), Value(stats, row->stat_suc_id));
        list.Append(item);
    }
    obj.Set(FourCC("OISt"), list);

    obj.SetInt(FourCC("Heig"), static_cast<QELMSInt>(view.height));
    obj.SetInt(FourCC("Widt"), static_cast<QELMSInt>(view.width));

    AddCounters(obj, stats, kRenderCounters);

    obj.SetInt(FourCC("TLev"), view.highestTraceLevel);
    obj.SetInt(FourCC("MaxL"), view.maxTraceLevel);

    AddCounters(obj, stats, kRadiosityCounters);

    for (int d = 0; d < 5; ++d)
    {
        const QELMSLong queries = Value(stats, Radiosity_Query_Count_R0 + d);
        obj.SetLong(Key("RQC_", d), queries);
        for (int p = 1; p <= 5; ++p)
            obj.SetLong(Key("RS__", p, d), Value(stats, Radiosity_SamplesTaken_PTS1_R0 + 5 * (p - 1) + d));
        obj.SetLong(Key("RSF_", d), Value(stats, Radiosity_SamplesTaken_Final_R0 + d));
        const double weight = stats.floatStats[Radiosity_Weight_R0 + d];
        obj.SetFloat(Key("RWt_", d), queries > 0 ? static_cast<QELMSFloat>(weight / static_cast<double>(queries)) : 0.0f);
    }

    AddCounters(obj, stats, kPhotonCounters);

    AddTimes(obj, FourCC("PhoT"), threads, SceneThreadData::kPhotonTime);
    AddTimes(obj, FourCC("RadT"), threads, SceneThreadData::kRadiosityTime);
    AddTimes(obj, FourCC("TraT"), threads, SceneThreadData::kTraceTime);
}

} // namespace qel
