// The parser and render statistics that a scene and a view send to the front
// end, built from the per-thread data of their tasks once those have ended.
#ifndef QEL_BACKEND_SCENE_STATISTICSMESSAGE_H
#define QEL_BACKEND_SCENE_STATISTICSMESSAGE_H

#include <vector>

#include "backend/scene/threaddata.h"
#include "base/qelmscpp.h"

namespace qel
{

typedef std::vector<const SceneThreadData*> ThreadDataList;

// The thread data of any list of (derived) thread data pointers.
template <class Container> ThreadDataList MakeThreadDataList(const Container& threads)
{
    ThreadDataList list;
    list.reserve(threads.size());
    for (const auto* td : threads)
        list.push_back(td);
    return list;
}

// The times of one kind of work: the largest real time, the summed CPU time
// and the number of threads that did it.
struct TimeStatistics
{
    std::int64_t realTime = 0;
    std::int64_t cpuTime = 0;
    int samples = 0;
};

TimeStatistics GatherTimes(const ThreadDataList& threads, int timeType);

// Element-wise sum of every thread's counters (null entries skipped).
RenderStatistics SumStatistics(const ThreadDataList& threads);

// Adds the parser statistics keys of a scene's parse and bounding threads.
void AddParserStatistics(QELMS_Object& obj, const SceneData& scene, const ThreadDataList& threads);

// What the render statistics report of the view besides its threads.
struct ViewStatisticsInfo
{
    unsigned int width = 0;
    unsigned int height = 0;
    int highestTraceLevel = 0;
    int maxTraceLevel = 0;
};

// Adds the render statistics keys of a view's render threads.
void AddRenderStatistics(QELMS_Object& obj, const ViewStatisticsInfo& view, const ThreadDataList& threads);

} // namespace qel

#endif
