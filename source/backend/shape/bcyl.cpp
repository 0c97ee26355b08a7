/*
 * Reduces the radii and heights of a profile's segments to tables of distinct values and
 * intersects a ray with the rings they describe. Create_BCyl gives each segment indices into these
 * tables. Intersect_BCyl then works in two stages: it meets the ray with each distinct plane and
 * cylinder once, then picks every segment's candidates out of those results by the same indices.
 * The structure is only read during a query, so the working state lies in the record arrays passed
 * by the caller. Allocate_BCyl_Lists replaces a thread's lists of such records.
 */
#include "backend/shape/bcyl.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>

#include "backend/scene/threaddata.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Direction components and radii below this count as zero; candidate depths
// must exceed it to lie ahead of the origin.
constexpr double kEpsilon = 1e-10;

// Returns uninitialised memory for count objects of a plain type, since no constructor runs; the
// owner releases it with QEL_FREE.
template <class T> T* Allocate(std::size_t count, const char* what)
{
    // An empty table still gets one element, so a profile without segments ends up with allocated
    // arrays like any other.
    if (count == 0)
        count = 1;
    // Without this test the product below could wrap round and yield a block that is too small.
    // With a 64-bit size and 8-byte doubles the largest accepted count is 2^61 - 1.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw qel_base::Exception("Create_BCyl", __FILE__, __LINE__, qel_base::OutOfMemory);
    return static_cast<T*>(QEL_MALLOC(count * sizeof(T), what));
}

// The distinct values met so far, in order of first appearance, with their
// positions for an exact-match look-up.
class DistinctValues
{
public:
    // The capacity must cover each distinct value to come, because Find writes into the array
    // without a bounds check.
    explicit DistinctValues(int capacity)
        : values(Allocate<double>(static_cast<std::size_t>(capacity), "temp lathe data")), count(0)
    {
        positions.reserve(static_cast<std::size_t>(capacity));
    }
    ~DistinctValues() { QEL_FREE(values); }
    DistinctValues(const DistinctValues&) = delete;
    DistinctValues& operator=(const DistinctValues&) = delete;

    // Returns the position of the value, adding it at the end when it is new: 2, 5, 2 give 0, 1,
    // 0. The look-up uses ==, so 0.0 and -0.0 share the entry of whichever came first.
    int Find(double value)
    {
        // NaN never equals an entry; it gets one of its own, as with a list.
        if (value == value)
        {
            const auto found = positions.find(value);
            if (found != positions.end())
                return found->second;
            positions.emplace(value, count);
        }
        values[count] = value;
        return count++;
    }

    const double* Values() const { return values; }
    int Count() const { return count; }

private:
    double* values;
    int count;
    std::unordered_map<double, int> positions;
};

// Inserts the interval record of segment s at the depth, keeping the list
// sorted: before the first record whose depth is not less.
void Insert_Interval(BCyl_Intersection_Struct* intervals, int& count, int s, double depth)
{
    // Equal depths do not advance i, so a new record goes before those already there. The caller
    // provides room for one more record.
    int i = 0;
    while (i < count && intervals[i].depths[0] < depth)
        ++i;
    // Moving from the end copies each record before its place is overwritten.
    for (int j = count; j > i; --j)
        intervals[j] = intervals[j - 1];
    // Here number is the segment index, while in the ring and plane records it is the count of
    // hits.
    intervals[i].number = s;
    intervals[i].depths[0] = depth;
    intervals[i].depths[1] = 0.0;
    intervals[i].values[0] = 0.0;
    intervals[i].values[1] = 0.0;
    ++count;
}

} // namespace

// The result owns its three arrays and is released with Destroy_BCyl. Two segments with radii 1 to
// 2 and 2 to 3 give the squared table 1, 4, 9 and the index pairs 0, 1 and 1, 2.
BCyl_Struct* Create_BCyl(int number, const double* r1, const double* r2, const double* h1, const double* h2)
{
    if (number < 0)
        number = 0;
    const std::size_t n = static_cast<std::size_t>(number);
    // Each segment adds at most two radii and two heights.
    const int most =
        number > std::numeric_limits<int>::max() / 2 ? std::numeric_limits<int>::max() : 2 * number;

    // Allocated before the try block: if this fails, nothing else has to be released.
    BCyl_Entry* entries = Allocate<BCyl_Entry>(n, "bounding cylinder data");
    double* radii = nullptr;
    double* heights = nullptr;
    BCyl_Struct* bcyl = nullptr;
    try
    {
        DistinctValues distinctRadii(most), distinctHeights(most);
        for (int i = 0; i < number; ++i)
        {
            entries[i].inner = distinctRadii.Find(r1[i]);
            entries[i].outer = distinctRadii.Find(r2[i]);
            entries[i].bottom = distinctHeights.Find(h1[i]);
            entries[i].top = distinctHeights.Find(h2[i]);
        }

        radii = Allocate<double>(static_cast<std::size_t>(distinctRadii.Count()), "bounding cylinder data");
        heights =
            Allocate<double>(static_cast<std::size_t>(distinctHeights.Count()), "bounding cylinder data");
        // Squares are stored because Intersect_BCyl compares them with squared distances from the
        // axis.
        for (int i = 0; i < distinctRadii.Count(); ++i)
            radii[i] = distinctRadii.Values()[i] * distinctRadii.Values()[i];
        for (int i = 0; i < distinctHeights.Count(); ++i)
            heights[i] = distinctHeights.Values()[i];

        // The last step that could throw; after it the arrays belong to the structure, so the
        // handler below does not have to free bcyl.
        bcyl = static_cast<BCyl_Struct*>(QEL_MALLOC(sizeof(BCyl_Struct), "bounding cylinder"));
        bcyl->segment_count = number;
        bcyl->radius_count = distinctRadii.Count();
        bcyl->height_count = distinctHeights.Count();
        bcyl->radii = radii;
        bcyl->heights = heights;
        bcyl->entries = entries;
    }
    catch (...)
    {
        QEL_FREE(entries);
        if (radii != nullptr)
            QEL_FREE(radii);
        if (heights != nullptr)
            QEL_FREE(heights);
        throw;
    }
    return bcyl;
}

void Destroy_BCyl(BCyl_Struct* bcyl)
{
    if (bcyl == nullptr)
        return;
    QEL_FREE(bcyl->radii);
    QEL_FREE(bcyl->heights);
    QEL_FREE(bcyl->entries);
    QEL_FREE(bcyl);
}

int Intersect_BCyl(const BCyl_Struct* bcyl, BCyl_Intersection_Struct* intervals,
                   BCyl_Intersection_Struct* ring_hits, BCyl_Intersection_Struct* plane_hits,
                   const Vector3d& origin, const Vector3d& direction)
{
    const double Px = origin[0], Py = origin[1], Pz = origin[2];
    const double Dx = direction[0], Dy = direction[1], Dz = direction[2];
    // The squared distance from the axis at depth t is a t^2 + 2 b t + c.
    const double a = Dx * Dx + Dz * Dz;
    // Half the linear coefficient, which lets the roots below be (-b ± root) / a without factors
    // of 2 and 4.
    const double b = Dx * Px + Dz * Pz;
    const double c = Px * Px + Pz * Pz;

    const double* radii = bcyl->radii;
    const double* heights = bcyl->heights;

    // The planes of the distinct heights.
    if (Dy < -kEpsilon || Dy > kEpsilon)
    {
        for (int j = 0; j < bcyl->height_count; ++j)
        {
            const double t = (heights[j] - Py) / Dy;
            plane_hits[j].number = 1;
            plane_hits[j].depths[0] = t;
            // The squared axis distance where the ray crosses the plane, ready for comparison with
            // squared radii. From (3, 5, 0) along (0, -1, 0) the plane at height 1 gives t = 4 and
            // the value 9, which lies in a ring of radii 2 to 4.
            plane_hits[j].values[0] = (a * t + 2.0 * b) * t + c;
        }
    }
    else
    {
        // A ray level with the planes gets no plane hits; clearing number also hides records left
        // from an earlier query.
        for (int j = 0; j < bcyl->height_count; ++j)
            plane_hits[j].number = 0;
    }

    // The cylinders of the distinct radii. A ray along the axis (a = 0)
    // never gets a positive q.
    for (int i = 0; i < bcyl->radius_count; ++i)
    {
        ring_hits[i].number = 0;
        // The table holds squares, so radii up to 1e-5 have no wall here; the planes can still
        // give candidates for such a ring.
        if (radii[i] > kEpsilon)
        {
            // A quarter of the discriminant. From (-5, 0, 0) along (1, 0, 0), a = 1, b = -5 and c
            // = 25; the squared radius 4 gives q = 4, root 2 and the depths 7 and 3. A tangent ray
            // has q = 0 and gets no hit.
            const double q = (radii[i] - c) * a + b * b;
            if (q > 0.0)
            {
                const double root = std::sqrt(q);
                ring_hits[i].number = 2;
                ring_hits[i].depths[0] = (root - b) / a;
                ring_hits[i].values[0] = ring_hits[i].depths[0] * Dy + Py;
                ring_hits[i].depths[1] = (-b - root) / a;
                ring_hits[i].values[1] = ring_hits[i].depths[1] * Dy + Py;
            }
        }
    }

    int count = 0;
    for (int s = 0; s < bcyl->segment_count; ++s)
    {
        const BCyl_Entry& entry = bcyl->entries[s];
        const double rInner = radii[entry.inner], rOuter = radii[entry.outer];
        const double hBottom = heights[entry.bottom], hTop = heights[entry.top];

        // Room for two planes and two crossings of each of two cylinders.
        double candidates[6];
        int k = 0;
        for (const int plane : {entry.top, entry.bottom})
        {
            const BCyl_Intersection_Struct& hit = plane_hits[plane];
            // Both limits are inclusive, so a ray through a rim can be counted by the plane and by
            // the cylinder.
            if (hit.number > 0 && hit.values[0] >= rInner && hit.values[0] <= rOuter)
                candidates[k++] = hit.depths[0];
        }
        for (const int ring : {entry.inner, entry.outer})
        {
            const BCyl_Intersection_Struct& hit = ring_hits[ring];
            if (hit.number == 0)
                continue;
            for (int m = 0; m < 2; ++m)
                if (hit.values[m] >= hBottom && hit.values[m] <= hTop)
                    candidates[k++] = hit.depths[m];
        }
        if (k == 0)
            continue;

        // Insertion sort of at most six values.
        for (int i = 1; i < k; ++i)
        {
            const double v = candidates[i];
            int j = i;
            for (; j > 0 && candidates[j - 1] > v; --j)
                candidates[j] = candidates[j - 1];
            candidates[j] = v;
        }

        double depth;
        if (k == 2 || k == 4)
        {
            // Entries and exits alternate: a stretch ahead, or the origin
            // inside one.
            int i = 0;
            // Candidates -5, -3, 2, 4 skip the first pair and give 2; -2, 3 give 0, as the origin
            // lies between them.
            for (; i < k; i += 2)
            {
                if (candidates[i] > kEpsilon)
                {
                    depth = candidates[i];
                    break;
                }
                if (candidates[i + 1] > kEpsilon)
                {
                    depth = 0.0;
                    break;
                }
            }
            if (i >= k)
                continue;
        }
        else
        {
            // A crossing counted twice or a touching ray leaves an odd count
            // (or six): the nearest candidate ahead, or 0 when the origin
            // lies in the ring; none when every candidate lies behind.
            int first = 0;
            // The negated comparison also passes over a NaN.
            while (first < k && !(candidates[first] > kEpsilon))
                ++first;
            if (first == k)
                continue;
            if (first == 0)
                depth = candidates[0];
            else
            {
                // c is the squared axis distance of the origin, so this tests the origin itself
                // against the ring.
                const bool inside = Py >= hBottom && Py <= hTop && c >= rInner && c <= rOuter;
                depth = inside ? 0.0 : candidates[first];
            }
        }
        // Each segment adds at most one record, which is why segment_count records are enough.
        Insert_Interval(intervals, count, s, depth);
    }
    return count;
}

void Allocate_BCyl_Lists(SceneThreadData* thread, int n)
{
    if (thread == nullptr)
        return;
    const std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 1;
    // Tests the largest of the three requests, which covers the smaller ones too.
    if (m > std::numeric_limits<std::size_t>::max() / (4 * sizeof(BCyl_Intersection_Struct)))
        throw qel_base::Exception("Allocate_BCyl_Lists", __FILE__, __LINE__, qel_base::OutOfMemory);
    const std::size_t record = sizeof(BCyl_Intersection_Struct);
    auto* first =
        static_cast<BCyl_Intersection_Struct*>(QEL_MALLOC(4 * m * record, "lathe intersection list"));
    BCyl_Intersection_Struct* second = nullptr;
    try
    {
        second =
            static_cast<BCyl_Intersection_Struct*>(QEL_MALLOC(2 * m * record, "lathe intersection list"));
        // The last step that could throw, so the handler needs to know about the first two blocks
        // only.
        auto* third =
            static_cast<BCyl_Intersection_Struct*>(QEL_MALLOC(2 * m * record, "lathe intersection list"));
        BCyl_Intersection_Struct** lists[] = {&thread->Lathe_Intervals, &thread->Lathe_Intervals_2,
                                              &thread->Sor_Intervals};
        // By now all three new lists exist; a failure earlier leaves the thread with its old ones.
        // Their contents are not carried over.
        for (BCyl_Intersection_Struct** list : lists)
            if (*list != nullptr)
                QEL_FREE(*list);
        thread->Lathe_Intervals = first;
        thread->Lathe_Intervals_2 = second;
        thread->Sor_Intervals = third;
    }
    catch (...)
    {
        QEL_FREE(first);
        if (second != nullptr)
            QEL_FREE(second);
        throw;
    }
}

} // namespace qel
