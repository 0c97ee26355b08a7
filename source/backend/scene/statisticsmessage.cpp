/*
 * Turns the counters and times that threads collected into keyed entries of a message object, one
 * set for the parser and one for a render. The data of the threads is merged first, counters by
 * SumStatistics and times by GatherTimes, and the merged values are then written under their
 * protocol keys. Plain counters are driven by tables that pair a key with a counter index; values
 * that need a list, index arithmetic or an average are written by loops of their own. Nothing is
 * locked here, so the caller must keep the thread list and its entries unchanged during a call.
 */
#include "backend/scene/statisticsmessage.h"

#include <algorithm>

#include "backend/scene/scenedata.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"
#include "intersectionstats.h"

namespace qel
{

using namespace qel_base::Protocol;
using namespace qel_base::OptionKeys;

namespace
{

// Writes real time, CPU time and thread count as one nested object under key.
void AddTimes(QELMS_Object& obj, QELMSType key, const ThreadDataList& threads, int timeType)
{
    const TimeStatistics t = GatherTimes(threads, timeType);
    // No thread did this kind of work, so the key is left out altogether; a receiver must treat it
    // as optional rather than expect zeros.
    if (t.samples == 0)
        return;
    QELMS_Object times(kObjectTimes);
    times.SetLong(kAttrRealTime, t.realTime);
    times.SetLong(kStatCPUTime, t.cpuTime);
    times.SetInt(kStatTimeSamples, t.samples);
    obj.Set(key, times);
}

// Converts a counter to the integer type messages carry. The index is not checked, so it must be a
// valid position in intStats.
QELMSLong Value(const RenderStatistics& stats, unsigned index)
{
    return static_cast<QELMSLong>(stats.intStats[index]);
}

// One table row: the counter at index is sent under key. A further plain counter needs just a new
// row in one of the tables below.
struct KeyedCounter
{
    QELMSType key;
    IntCounterIndex index;
};

// Step 4 of the render statistics, in sending order.
const KeyedCounter kRenderCounters[] = {
    {kAttrPixels, Number_Of_Pixels},
    {kStatSamples, Number_Of_Samples},
    {kStatRays, Number_Of_Rays},
    {kStatRaysSaved, ADC_Saves},
    {kStatShadowTests, Shadow_Ray_Tests},
    {kStatShadowSucceeded, Shadow_Rays_Succeeded},
    {kStatShadowCacheHits, Shadow_Cache_Hits},
    {kStatMediaSamples, Media_Samples},
    {kStatMediaIntervals, Media_Intervals},
    {kStatReflectedRays, Reflected_Rays_Traced},
    {kStatInternalReflectedRays, Internal_Reflected_Rays_Traced},
    {kStatRefractedRays, Refracted_Rays_Traced},
    {kStatTransmittedRays, Transmitted_Rays_Traced},
    {kStatIsoFindRoot, Ray_IsoSurface_Find_Root},
    {kStatFunctionVMCalls, Ray_Function_VM_Calls},
    {kStatFunctionVMInstructions, Ray_Function_VM_Instruction_Est},
    {kStatPolynomialsTested, Polynomials_Tested},
    {kStatRootsEliminated, Roots_Eliminated},
    {kStatNoiseCalls, Calls_To_Noise},
    {kStatDNoiseCalls, Calls_To_DNoise},
    {kStatCrackleCacheTests, CrackleCache_Tests},
    {kStatCrackleCacheSucceeded, CrackleCache_Tests_Succeeded},
};

// Step 6.
const KeyedCounter kRadiosityCounters[] = {
    {kStatRadiosityGathered, Radiosity_GatherCount},
    {kStatRadiosityUnsaved, Radiosity_UnsavedCount},
    {kStatRadiosityReused, Radiosity_ReuseCount},
    {kStatRadiosityRays, Radiosity_RayCount},
    {kStatRadiosityTopGathered, Radiosity_TopLevel_GatherCount},
    {kStatRadiosityTopReused, Radiosity_TopLevel_ReuseCount},
    {kStatRadiosityTopRays, Radiosity_TopLevel_RayCount},
    {kStatRadiosityFinalGathered, Radiosity_Final_GatherCount},
    {kStatRadiosityFinalReused, Radiosity_Final_ReuseCount},
    {kStatRadiosityFinalRays, Radiosity_Final_RayCount},
    {kStatRadiosityOctreeNodes, Radiosity_OctreeNodes},
    {kStatRadiosityOctreeLookups, Radiosity_OctreeLookups},
    {StatRadiosityOctreeAccepts(0), Radiosity_OctreeAccepts0},
    {StatRadiosityOctreeAccepts(1), Radiosity_OctreeAccepts1},
    {StatRadiosityOctreeAccepts(2), Radiosity_OctreeAccepts2},
    {StatRadiosityOctreeAccepts(3), Radiosity_OctreeAccepts3},
    {StatRadiosityOctreeAccepts(4), Radiosity_OctreeAccepts4},
    {StatRadiosityOctreeAccepts(5), Radiosity_OctreeAccepts5},
};

// Step 8.
const KeyedCounter kPhotonCounters[] = {
    {kStatPhotonsShot, Number_Of_Photons_Shot},
    {kStatPhotonsStored, Number_Of_Photons_Stored},
    {kStatGlobalPhotonsStored, Number_Of_Global_Photons_Stored},
    {kStatMediaPhotonsStored, Number_Of_Media_Photons_Stored},
    {kStatPriorityQueueInserts, Priority_Queue_Add},
    {kStatPriorityQueueRemoves, Priority_Queue_Remove},
    {kStatGatherCalls, Gather_Performed_Count},
    {kStatGatherExpansions, Gather_Expanded_Count},
};

// N is deduced from the array, so the loop follows the table's length without a separate count.
// Counters that are zero are sent too.
template <std::size_t N>
void AddCounters(QELMS_Object& obj, const RenderStatistics& stats, const KeyedCounter (&table)[N])
{
    for (const KeyedCounter& c : table)
        obj.SetLong(c.key, Value(stats, c.index));
}

} // namespace

// Merges the times of the threads whose type is timeType. The threads are taken to run side by
// side, so the longest real time stands for the whole, while CPU times add up: real times 4, 5 and
// 3 with CPU times 4, 4 and 3 give 5 real, 11 CPU and 3 samples.
TimeStatistics GatherTimes(const ThreadDataList& threads, int timeType)
{
    TimeStatistics t;
    for (const SceneThreadData* td : threads)
    {
        // The list may hold null entries; SumStatistics passes over them as well.
        if (td == nullptr || td->timeType != timeType)
            continue;
        t.realTime = std::max(t.realTime, td->realTime);
        t.cpuTime += td->cpuTime;
        ++t.samples;
    }
    return t;
}

// Adds up the counters of every thread whatever its timeType, so work done in the photon and
// radiosity phases counts towards the render totals along with tracing.
RenderStatistics SumStatistics(const ThreadDataList& threads)
{
    RenderStatistics sum;
    for (const SceneThreadData* td : threads)
        if (td != nullptr)
            sum += td->Stats();
    return sum;
}

// The thread list supplies just the two times here; all other figures are read from the scene, so
// they are meaningful once parsing and bounding have filled it in.
void AddParserStatistics(QELMS_Object& obj, const SceneData& scene, const ThreadDataList& threads)
{
    AddTimes(obj, kStatParseTime, threads, SceneThreadData::kParseTime);
    AddTimes(obj, kStatBoundingTime, threads, SceneThreadData::kBoundingTime);

    obj.SetInt(kStatFiniteObjects, scene.numberOfFiniteObjects);
    obj.SetInt(kStatInfiniteObjects, scene.numberOfInfiniteObjects);
    obj.SetInt(kStatLightSources, static_cast<QELMSInt>(scene.lightSources.size()));
    obj.SetInt(kStatCameras, static_cast<QELMSInt>(scene.cameras.size()));

    // These entries exist for the BSP method alone. With methods 0 and 1 the keys are absent, not
    // zero. The test looks at the chosen method, not at whether a tree was built.
    if (scene.boundingMethod == BOUNDING_BSP_TREE)
    {
        obj.SetInt(kStatBSPNodes, scene.nodes);
        obj.SetInt(kStatBSPSplitNodes, scene.splitNodes);
        obj.SetInt(kStatBSPObjectNodes, scene.objectNodes);
        obj.SetInt(kStatBSPEmptyNodes, scene.emptyNodes);
        obj.SetInt(kStatBSPMaxObjects, scene.maxObjects);
        obj.SetFloat(kStatBSPAverageObjects, scene.averageObjects);
        obj.SetInt(kStatBSPMaxDepth, scene.maxDepth);
        obj.SetFloat(kStatBSPAverageDepth, scene.averageDepth);
        obj.SetInt(kStatBSPAborts, scene.aborts);
        obj.SetFloat(kStatBSPAverageAborts, scene.averageAborts);
        obj.SetFloat(kStatBSPAverageAbortObjects, scene.averageAbortObjects);
    }
}

// Sums the threads once at the start, so all counter sections below come from the same totals.
// Size and trace levels come from the view instead, since they are not per-thread counters.
void AddRenderStatistics(QELMS_Object& obj, const ViewStatisticsInfo& view, const ThreadDataList& threads)
{
    const RenderStatistics stats = SumStatistics(threads);

    QELMS_List list;
    // The table has no stored length: a row with a null infotext ends it, and without that row the
    // loop would run past the end.
    for (const intersection_stats_info* row = intersection_stats; row->infotext != nullptr; ++row)
    {
        QELMS_Object item(kObjectIntersectionStats);
        item.SetString(kStatObjectName, row->infotext);
        item.SetInt(kStatObjectId, row->qelms_id);
        // Each row names its own pair of counters, one for tests made and one for tests that
        // succeeded.
        item.SetLong(kStatTests, Value(stats, row->stat_test_id));
        item.SetLong(kStatSucceeded, Value(stats, row->stat_suc_id));
        list.Append(item);
    }
    obj.Set(kStatIntersections, list);

    obj.SetInt(kOpt_Height, static_cast<QELMSInt>(view.height));
    obj.SetInt(kOpt_Width, static_cast<QELMSInt>(view.width));

    AddCounters(obj, stats, kRenderCounters);

    obj.SetInt(kStatHighestTraceLevel, view.highestTraceLevel);
    obj.SetInt(kStatMaxTraceLevel, view.maxTraceLevel);

    AddCounters(obj, stats, kRadiosityCounters);

    // d selects one of five neighbouring counters in each group. Adding it to the first index
    // works as long as the enumerators of a group stay consecutive and in order.
    for (int d = 0; d < 5; ++d)
    {
        const QELMSLong queries = Value(stats, Radiosity_Query_Count_R0 + d);
        obj.SetLong(StatRadiosityQueries(d), queries);
        // The sample counters form a 5 by 5 block, with p choosing the row and d the place within
        // it. For p = 3 and d = 2 the offset is 5 * 2 + 2 = 12, and the last one, p = 5 and d = 4,
        // is 24. Reordering those enumerators would send values under the wrong keys.
        for (int p = 1; p <= 5; ++p)
            obj.SetLong(StatRadiositySamples(p, d),
                        Value(stats, Radiosity_SamplesTaken_PTS1_R0 + 5 * (p - 1) + d));
        obj.SetLong(StatRadiosityFinalSamples(d), Value(stats, Radiosity_SamplesTaken_Final_R0 + d));
        // The threads accumulate a sum of weights; the average is formed here, after merging,
        // because averages of single threads could not simply be added.
        const double weight = stats.floatStats[Radiosity_Weight_R0 + d];
        // A weight sum of 6.0 over 4 queries is sent as 1.5. With no queries 0 is sent, which
        // avoids dividing by zero.
        obj.SetFloat(StatRadiosityWeight(d),
                     queries > 0 ? static_cast<QELMSFloat>(weight / static_cast<double>(queries)) : 0.0f);
    }

    AddCounters(obj, stats, kPhotonCounters);

    // Each phase is picked out of the same list by its type, so a render that skipped photons, for
    // example, sends no photon time.
    AddTimes(obj, kStatPhotonTime, threads, SceneThreadData::kPhotonTime);
    AddTimes(obj, kStatRadiosityTime, threads, SceneThreadData::kRadiosityTime);
    AddTimes(obj, kStatTraceTime, threads, SceneThreadData::kTraceTime);
}

} // namespace qel
