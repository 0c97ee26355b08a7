// Render statistics counters of one thread. Each thread counts into its own
// object with plain, unlocked adds; the owner sums them after the tasks end.
#ifndef QEL_BACKEND_SUPPORT_STATISTICS_H
#define QEL_BACKEND_SUPPORT_STATISTICS_H

#include <cstddef>
#include <cstdint>

namespace qel
{

// One value with a virtual destructor, so a derived counter can be deleted through a base pointer.
// The default constructor starts it at T(), which is zero for the arithmetic types.
template <class T> class Counter
{
public:
    Counter() : value(T()) {}
    explicit Counter(T v) : value(v) {}
    virtual ~Counter() = default;
    Counter(const Counter&) = default;
    Counter& operator=(const Counter&) = default;

    T value;
};

// A fixed array of N counters held inside the object, so making, copying or summing one never
// allocates. T needs a value T() to start from and a += to be summed with.
template <class T, std::size_t N> class StatisticsBase
{
public:
    // Plain arrays of numbers start out indeterminate, so the constructor clears them before the
    // first add.
    StatisticsBase() { clear(); }
    virtual ~StatisticsBase() = default;
    StatisticsBase(const StatisticsBase&) = default;
    StatisticsBase& operator=(const StatisticsBase&) = default;

    static constexpr std::size_t size() { return N; }

    // The index is not checked: it must be below N. This form returns a reference to count
    // through; the const form returns a copy.
    T& operator[](std::size_t index) { return counters[index]; }
    T operator[](std::size_t index) const { return counters[index]; }

    // Adds slot by slot, so both sides must give an index the same meaning; the shared T and N in
    // the type only ensure equal length. Unsigned counters wrap on overflow.
    StatisticsBase& operator+=(const StatisticsBase& other)
    {
        for (std::size_t i = 0; i < N; ++i)
            counters[i] += other.counters[i];
        return *this;
    }
    StatisticsBase operator+(const StatisticsBase& other) const
    {
        StatisticsBase result(*this);
        result += other;
        return result;
    }
    void clear()
    {
        for (std::size_t i = 0; i < N; ++i)
            counters[i] = T();
    }

private:
    T counters[N];
};

// Indexes of the integer counters.
enum IntCounterIndex
{
    // Counting starts at 0 and each name without a value takes the next index, so a name inserted
    // here moves those after it up to the next explicit value.
    Number_Of_Pixels = 0,
    Number_Of_Pixels_Supersampled,
    Number_Of_Samples,
    Number_Of_Rays,
    Calls_To_DNoise,
    Calls_To_Noise,
    ADC_Saves,
    // Holds index 7, so that the pairs below start at the even index 8.
    Unused_Counter_7,

    // 8 to 89: tests and successes per kind of object, in the order of the
    // intersection statistics table.
    Bezier_Tests = 8,
    // Up to index 89 a kind's tests sit at an even index and its successes at the next odd one:
    // here 8 and 9, for the last kind 88 and 89.
    Bezier_Tests_Succeeded,
    Bicubic_Patch_Tests,
    Bicubic_Patch_Tests_Succeeded,
    Blob_Tests,
    Blob_Tests_Succeeded,
    Blob_Element_Tests,
    Blob_Element_Tests_Succeeded,
    Blob_Bound_Tests,
    Blob_Bound_Tests_Succeeded,
    Box_Tests,
    Box_Tests_Succeeded,
    Cone_Cylinder_Tests,
    Cone_Cylinder_Tests_Succeeded,
    CSG_Intersection_Tests,
    CSG_Intersection_Tests_Succeeded,
    CSG_Merge_Tests,
    CSG_Merge_Tests_Succeeded,
    CSG_Union_Tests,
    CSG_Union_Tests_Succeeded,
    Disc_Tests,
    Disc_Tests_Succeeded,
    Fractal_Tests,
    Fractal_Tests_Succeeded,
    HField_Tests,
    HField_Tests_Succeeded,
    HField_Box_Tests,
    HField_Box_Tests_Succeeded,
    HField_Triangle_Tests,
    HField_Triangle_Tests_Succeeded,
    HField_Block_Tests,
    HField_Block_Tests_Succeeded,
    HField_Cell_Tests,
    HField_Cell_Tests_Succeeded,
    Isosurface_Tests,
    Isosurface_Tests_Succeeded,
    Isosurface_Bound_Tests,
    Isosurface_Bound_Tests_Succeeded,
    Isosurface_Cache,
    Isosurface_Cache_Succeeded,
    Lathe_Tests,
    Lathe_Tests_Succeeded,
    Lathe_Bound_Tests,
    Lathe_Bound_Tests_Succeeded,
    Mesh_Tests,
    Mesh_Tests_Succeeded,
    Ovus_Tests,
    Ovus_Tests_Succeeded,
    Plane_Tests,
    Plane_Tests_Succeeded,
    Polygon_Tests,
    Polygon_Tests_Succeeded,
    Prism_Tests,
    Prism_Tests_Succeeded,
    Prism_Bound_Tests,
    Prism_Bound_Tests_Succeeded,
    Parametric_Tests,
    Parametric_Tests_Succeeded,
    Parametric_Bound_Tests,
    Parametric_Bound_Tests_Succeeded,
    Quadric_Tests,
    Quadric_Tests_Succeeded,
    Poly_Tests,
    Poly_Tests_Succeeded,
    Sphere_Tests,
    Sphere_Tests_Succeeded,
    Sphere_Sweep_Tests,
    Sphere_Sweep_Tests_Succeeded,
    Superellipsoid_Tests,
    Superellipsoid_Tests_Succeeded,
    Sor_Tests,
    Sor_Tests_Succeeded,
    Sor_Bound_Tests,
    Sor_Bound_Tests_Succeeded,
    Torus_Tests,
    Torus_Tests_Succeeded,
    Torus_Bound_Tests,
    Torus_Bound_Tests_Succeeded,
    Triangle_Tests,
    Triangle_Tests_Succeeded,
    TrueType_Tests,
    TrueType_Tests_Succeeded,

    // The explicit value restarts the numbering just after the last pair at 88 and 89.
    CrackleCache_Tests = 90,
    CrackleCache_Tests_Succeeded,
    Bounding_Region_Tests,
    Bounding_Region_Tests_Succeeded,
    Clipping_Region_Tests,
    Clipping_Region_Tests_Succeeded,
    Ray_IsoSurface_Find_Root,
    Ray_Function_VM_Calls,
    Ray_Function_VM_Instruction_Est,
    // Index 99: the three single counters before it end the even and odd pattern, so from here a
    // pair's tests can have an odd index.
    VBuffer_Tests,
    VBuffer_Tests_Succeeded,
    LBuffer_Tests,
    LBuffer_Tests_Succeeded,
    Media_Samples,
    Media_Intervals,
    Reflected_Rays_Traced,
    Refracted_Rays_Traced,
    Transmitted_Rays_Traced,
    Internal_Reflected_Rays_Traced,
    Shadow_Cache_Hits,
    // This pair is reversed: the successes at 110 come before the tests at 111, so "tests + 1"
    // does not find them.
    Shadow_Rays_Succeeded,
    Shadow_Ray_Tests,
    BBox_Tests,
    BBox_Tests_Succeeded,
    // 114 to 116 are not sent; 115 counts the node tests of mesh trees.
    nChecked,
    nEnqueued,
    totalQueues,
    Polynomials_Tested,
    Roots_Eliminated,
    MemStat_Smallest_Alloc,
    MemStat_Largest_Alloc,
    MemStat_Largest_Mem_Usage,
    Number_Of_Photons_Shot,
    Number_Of_Photons_Stored,
    Number_Of_Global_Photons_Stored,
    Number_Of_Media_Photons_Stored,
    Priority_Queue_Add,
    Priority_Queue_Remove,
    Gather_Performed_Count,
    Gather_Expanded_Count,
    Radiosity_ReuseCount,
    Radiosity_GatherCount,
    Radiosity_UnsavedCount,
    Radiosity_RayCount,
    Radiosity_OctreeNodes,
    Radiosity_OctreeLookups,
    // The six accept counters are consecutive, 136 to 141.
    Radiosity_OctreeAccepts0,
    Radiosity_OctreeAccepts1,
    Radiosity_OctreeAccepts2,
    Radiosity_OctreeAccepts3,
    Radiosity_OctreeAccepts4,
    Radiosity_OctreeAccepts5,
    Radiosity_TopLevel_ReuseCount,
    Radiosity_TopLevel_GatherCount,
    Radiosity_TopLevel_RayCount,
    Radiosity_Final_ReuseCount,
    Radiosity_Final_GatherCount,
    Radiosity_Final_RayCount,
    // Samples by pretrace pass p (1 to 5) and depth d (0 to 4):
    // Radiosity_SamplesTaken_PTS1_R0 + 5 * (p - 1) + d.
    Radiosity_SamplesTaken_PTS1_R0 = 148,
    // The 5 by 5 block before it fills 148 to 172; pass 3 at depth 2, for example, is 148 + 10 + 2
    // = 160.
    Radiosity_SamplesTaken_Final_R0 = 173,
    Radiosity_Query_Count_R0 = 178,

    // The array length, not a counter: the last usable index is 182. A counter added at the end
    // needs this raised too, since the value is written out.
    MaxIntStat = 183
};

// Indexes of the double counters: the radiosity sample weights by depth.
enum FloatCounterIndex
{
    Radiosity_Weight_R0 = 0,
    MaxFloatStat = 5
};

// Stops the build when an inserted or removed name shifts one of these indexes. The last check
// matters for the block at 148: one more name before it would give two counters the same slot
// without any other error.
static_assert(TrueType_Tests_Succeeded == 89 && Shadow_Ray_Tests == 111 && BBox_Tests == 112 &&
                  Polynomials_Tested == 117 && Roots_Eliminated == 118 && Number_Of_Photons_Shot == 122 &&
                  Radiosity_Final_RayCount == 147,
              "integer counter indexes");

typedef StatisticsBase<std::uint64_t, MaxIntStat> IntStatistics;
typedef StatisticsBase<double, MaxFloatStat> FloatStatistics;

// Joins the integer and double counters behind one subscript. The enum type of the index picks the
// array, so Number_Of_Pixels and Radiosity_Weight_R0, both 0, reach different counters. A computed
// index such as a base plus a depth is a plain int and must be cast back to its enum, or used on
// the member array directly.
class RenderStatistics
{
public:
    RenderStatistics() = default;
    virtual ~RenderStatistics() = default;
    RenderStatistics(const RenderStatistics&) = default;
    RenderStatistics& operator=(const RenderStatistics&) = default;

    std::uint64_t& operator[](IntCounterIndex index) { return intStats[index]; }
    std::uint64_t operator[](IntCounterIndex index) const { return intStats[index]; }
    double& operator[](FloatCounterIndex index) { return floatStats[index]; }
    double operator[](FloatCounterIndex index) const { return floatStats[index]; }

    // Reads the other object without a lock, so its thread must have finished counting.
    RenderStatistics& operator+=(const RenderStatistics& other)
    {
        intStats += other.intStats;
        floatStats += other.floatStats;
        return *this;
    }
    // Copies all 188 counters into a new object; += avoids that when summing many threads.
    RenderStatistics operator+(const RenderStatistics& other) const
    {
        RenderStatistics result(*this);
        result += other;
        return result;
    }
    void clear()
    {
        intStats.clear();
        floatStats.clear();
    }

    IntStatistics intStats;
    FloatStatistics floatStats;
};

} // namespace qel

#endif
