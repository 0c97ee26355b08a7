// The rows through which every kind of object counts its intersection tests
// and successes in the render statistics of its thread.
#ifndef QEL_INTERSECTIONSTATS_H
#define QEL_INTERSECTIONSTATS_H

namespace qel
{

struct intersection_stats_info
{
    int qelms_id;
    // Indexes of the integer render statistics counters.
    unsigned int stat_test_id;
    unsigned int stat_suc_id;
    // Null in the closing row.
    const char* infotext;
};

// 46 rows, then a closing row with a null label.
constexpr int kIntersectionStatsRows = 46;
extern const intersection_stats_info intersection_stats[kIntersectionStatsRows + 1];

} // namespace qel

#endif
