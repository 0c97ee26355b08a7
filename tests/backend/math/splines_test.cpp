// Splines.

#include "backend/math/splines.h"

#include <climits>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace qel
{
namespace
{

// A spline through (t, y) points, y in the first component and 10 * y in the
// second.
SPLINE* Make(int type, std::initializer_list<std::pair<double, double>> points)
{
    // The new spline belongs to the caller, who hands it back to Destroy_Spline.
    SPLINE* sp = Create_Spline(type);
    for (const auto& p : points)
    {
        const double v[5] = {p.second, 10 * p.second, 0, 0, 0};
        Insert_Spline_Entry(sp, p.first, v);
    }
    return sp;
}

// Evaluates one component of the spline at t. terms starts at -1, so a Get_Spline_Val that left it
// unset would fail the comparison with the spline's own Terms.
double Eval(SPLINE* sp, double t, int component = 0)
{
    double v[5];
    int terms = -1;
    Get_Spline_Val(sp, t, v, &terms);
    EXPECT_EQ(terms, sp->Terms);
    return v[component];
}

TEST(SplineTest, InsertionKeepsEntriesSortedAndUnique)
{
    // The points come out of order on purpose: 2 goes into the empty spline, 0 goes in front of it
    // and 1 lands between the two.
    SPLINE* sp = Make(LINEAR_SPLINE, {{2, 20}, {0, 0}, {1, 10}});
    ASSERT_EQ(sp->Number_Of_Entries, 3);
    EXPECT_EQ(sp->SplineEntries[0].par, 0.0);
    EXPECT_EQ(sp->SplineEntries[1].par, 1.0);
    EXPECT_EQ(sp->SplineEntries[2].par, 2.0);
    // A new spline has room for 16 entries, so slot 3 exists although only three are used. Unused
    // slots hold the preset parameter -1e6.
    EXPECT_EQ(sp->SplineEntries[3].par, -1e6); // an unused slot

    // The same parameter again replaces the values: in the middle, first and last.
    const double a[5] = {7, 8, 9, 10, 11};
    for (double t : {1.0, 0.0, 2.0})
        Insert_Spline_Entry(sp, t, a);
    ASSERT_EQ(sp->Number_Of_Entries, 3);
    // Make left component 4 at zero, so reading 11 there shows that the whole vector was replaced
    // and not just the leading components.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sp->SplineEntries[i].vec[4], 11.0);

    Destroy_Spline(sp);
}

// The first insertion into an empty spline has no entry to compare with.
TEST(SplineTest, FirstInsertionIntoAnEmptySpline)
{
    SPLINE* sp = Create_Spline(NATURAL_SPLINE);
    // A stale value in the slot before the first: the insertion must not look at it.
    const double v[5] = {1, 2, 3, 4, 5};
    Insert_Spline_Entry(sp, -1e6, v); // equal to the preset of unused slots
    // If the search compared the new parameter with the preset of an unused slot, it would take it
    // for a duplicate and the count would stay 0.
    ASSERT_EQ(sp->Number_Of_Entries, 1);
    EXPECT_EQ(sp->SplineEntries[0].par, -1e6);
    EXPECT_EQ(Eval(sp, 123.0, 2), 3.0);
    Destroy_Spline(sp);
}

TEST(SplineTest, CapacityGrowsBySixteen)
{
    SPLINE* sp = Create_Spline(LINEAR_SPLINE);
    EXPECT_EQ(sp->Max_Entries, 16);
    const double v[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 16; i++)
        Insert_Spline_Entry(sp, i, v);
    EXPECT_EQ(sp->Max_Entries, 16);
    // The seventeenth entry no longer fits into 16 slots. The added slots must get the preset too,
    // which slot 31, the last one, shows.
    Insert_Spline_Entry(sp, 16, v);
    EXPECT_EQ(sp->Max_Entries, 32);
    EXPECT_EQ(sp->SplineEntries[31].par, -1e6);
    Destroy_Spline(sp);

    SPLINE* five = Make(CATMULL_ROM_SPLINE, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}});
    five->Terms = 3;
    SPLINE* copy = Copy_Spline(five);
    // A copy gets just the slots in use, here 5 and not the source's 16. The next insertion then
    // finds it full and grows it by 16 to 21.
    EXPECT_EQ(copy->Max_Entries, 5);
    EXPECT_EQ(copy->Number_Of_Entries, 5);
    EXPECT_EQ(copy->Type, CATMULL_ROM_SPLINE);
    EXPECT_EQ(copy->Terms, 3);
    EXPECT_EQ(copy->ref_count, 1);
    EXPECT_NE(copy->SplineEntries, five->SplineEntries);
    Insert_Spline_Entry(copy, 5, v);
    EXPECT_EQ(copy->Max_Entries, 21);
    EXPECT_EQ(five->Number_Of_Entries, 5); // independent
    Destroy_Spline(copy);
    Destroy_Spline(five);

    SPLINE* empty = Create_Spline(LINEAR_SPLINE);
    SPLINE* emptyCopy = Copy_Spline(empty);
    // Copying an empty spline gives capacity 0, so the first insertion has to grow from nothing: 0
    // + 16 = 16.
    EXPECT_EQ(emptyCopy->Max_Entries, 0);
    Insert_Spline_Entry(emptyCopy, 1, v);
    EXPECT_EQ(emptyCopy->Max_Entries, 16);
    Destroy_Spline(emptyCopy);
    Destroy_Spline(empty);
}

TEST(SplineTest, ValuesAtAndBetweenPoints)
{
    struct Case
    {
        const char* name;
        int type;
        std::initializer_list<std::pair<double, double>> points;
        std::vector<std::pair<double, double>> samples; // (t, expected)
    };
    // Outside the range the end values hold, except for Catmull-Rom. With two entries it gives
    // their mean, (2 + 4) / 2 = 3; with three, the middle entry; with four, it interpolates only
    // between the second and third, so t = 0.5 gives 1 and t = 2.5 gives 4. Quadratic with two
    // points falls back to a line. In the later-segment case only the last three points lie on t *
    // t, so 2.5 gives 6.25 only if the first point is left out.
    const Case cases[] = {
        {"linear", LINEAR_SPLINE, {{0, 0}, {1, 10}}, {{0.5, 5}, {-3, 0}, {0, 0}, {1, 10}, {7, 10}}},
        {"linear three", LINEAR_SPLINE, {{0, 0}, {1, 10}, {3, 0}}, {{2, 5}, {1, 10}, {0.25, 2.5}}},
        {"quadratic",
         QUADRATIC_SPLINE,
         {{0, 0}, {1, 1}, {2, 4}},
         {{1.5, 2.25}, {0.5, 0.25}, {1, 1}, {-1, 0}, {5, 4}}},
        {"quadratic two", QUADRATIC_SPLINE, {{0, 0}, {2, 4}}, {{1, 2}}},
        {"quadratic later segment",
         QUADRATIC_SPLINE,
         {{0, 5}, {1, 1}, {2, 4}, {3, 9}},
         {{2.5, 6.25}, {3, 9}}},
        {"natural two", NATURAL_SPLINE, {{0, 0}, {1, 10}}, {{0.5, 5}, {0.1, 1}, {2, 10}}},
        {"natural three",
         NATURAL_SPLINE,
         {{0, 0}, {1, 1}, {2, 0}},
         {{0.5, 0.6875}, {1.5, 0.6875}, {1, 1}, {-1, 0}}},
        {"catmull-rom two", CATMULL_ROM_SPLINE, {{0, 2}, {1, 4}}, {{-5, 3}, {0.5, 3}, {9, 3}}},
        {"catmull-rom three",
         CATMULL_ROM_SPLINE,
         {{0, 1}, {1, 2}, {2, 7}},
         {{-1, 2}, {0.5, 2}, {1.5, 2}, {3, 2}}},
        {"catmull-rom four",
         CATMULL_ROM_SPLINE,
         {{0, 0}, {1, 1}, {2, 4}, {3, 9}},
         {{0.5, 1}, {1, 1}, {2, 4}, {2.5, 4}, {1.5, 2.25}, {1.000001, 1.000002}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SPLINE* sp = Make(c.type, c.points);
        for (const auto& s : c.samples)
        {
            EXPECT_NEAR(Eval(sp, s.first), s.second, 1e-5) << "t = " << s.first;
            // The second component is ten times the first and interpolation is linear in the
            // values, so both the expected value and the tolerance scale by ten.
            EXPECT_NEAR(Eval(sp, s.first, 1), 10 * s.second, 1e-4) << "t = " << s.first;
        }
        Destroy_Spline(sp);
    }
}

TEST(SplineTest, OneEntryGivesThatEntryForEveryType)
{
    // 99 is no known type. A single entry has to be answered before the type is looked at,
    // otherwise this would throw as two entries of type 7 do.
    for (int type :
         {int(LINEAR_SPLINE), int(QUADRATIC_SPLINE), int(NATURAL_SPLINE), int(CATMULL_ROM_SPLINE), 99})
    {
        SPLINE* sp = Make(type, {{3, 4}});
        for (double t : {-10.0, 3.0, 10.0})
            EXPECT_EQ(Eval(sp, t), 4.0);
        // Even the natural spline needs no coefficients for one entry, so none are marked as
        // computed.
        EXPECT_EQ(sp->Coeffs_Computed, 0);
        Destroy_Spline(sp);
    }
}

TEST(SplineTest, NaturalCoefficientsFollowTheEntries)
{
    SPLINE* sp = Make(NATURAL_SPLINE, {{0, 0}, {1, 1}, {2, 0}});
    EXPECT_NEAR(Eval(sp, 0.5), 0.6875, 1e-12);
    EXPECT_EQ(sp->Coeffs_Computed, 1);
    // coeff holds the second derivatives, zero at both ends. For the middle, 2 * (1 + 1) * m = 6 *
    // (-1 - 1) gives m = -3, and at t = 0.5 the value is 0.5 + 3 * 0.375 / 6 = 0.6875.
    EXPECT_NEAR(sp->SplineEntries[1].coeff[0], -3.0, 1e-12);

    // Moving the middle point invalidates and recomputes them.
    const double v[5] = {2, 20, 0, 0, 0};
    Insert_Spline_Entry(sp, 1, v);
    EXPECT_EQ(sp->Coeffs_Computed, 0);
    // The evaluation finds the flag cleared and computes the coefficients again. Doubling the
    // middle value doubles the curve; stale coefficients would give 1 + 0.1875 instead of 1.375.
    EXPECT_NEAR(Eval(sp, 0.5), 2 * 0.6875, 1e-12);

    // Precomputing up front gives the same.
    SPLINE* other = Make(NATURAL_SPLINE, {{0, 0}, {1, 2}, {2, 0}});
    Precompute_Cubic_Coeffs(other);
    EXPECT_EQ(other->Coeffs_Computed, 1);
    EXPECT_NEAR(Eval(other, 0.5), 2 * 0.6875, 1e-12);
    Destroy_Spline(other);
    Destroy_Spline(sp);
}

// Render threads evaluating a natural spline whose coefficients are missing.
TEST(SplineTest, NaturalSplineFromSeveralThreads)
{
    SPLINE* sp = Create_Spline(NATURAL_SPLINE);
    for (int i = 0; i < 200; i++)
    {
        const double v[5] = {double(i % 7), double(i % 3), 0, 0, 0};
        Insert_Spline_Entry(sp, i * 0.5, v);
    }
    // The copy is taken before anything is evaluated and gets its coefficients on this thread
    // alone, so it doesn't depend on how the threads below interleave.
    SPLINE* reference = Copy_Spline(sp);
    Precompute_Cubic_Coeffs(reference);

    // One result vector per thread, sized before the threads start, so that no two threads append
    // to the same vector.
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; k++)
        threads.emplace_back(
            [&, k]
            {
                for (int i = 0; i < 400; i++)
                {
                    double v[5];
                    int terms;
                    // The first calls find no coefficients and may all want to compute them at
                    // once. Samples run from 0.1 to 99.85, so the last two lie past the final
                    // entry at 99.5.
                    Get_Spline_Val(sp, i * 0.25 + 0.1, v, &terms);
                    results[k].push_back(v[0]);
                }
            });
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < 400; i++)
    {
        double v[5];
        int terms;
        Get_Spline_Val(reference, i * 0.25 + 0.1, v, &terms);
        // Exact equality is wanted: the same entries through the same arithmetic give the same
        // bits, and a half-filled coefficient table would show up here.
        for (int k = 0; k < 8; k++)
            ASSERT_EQ(results[k][i], v[0]) << "thread " << k << " sample " << i;
    }
    Destroy_Spline(reference);
    Destroy_Spline(sp);
}

TEST(SplineTest, ReferenceCounts)
{
    SPLINE* sp = Make(LINEAR_SPLINE, {{0, 0}});
    Acquire_Spline_Reference(sp);
    EXPECT_EQ(sp->ref_count, 2);
    Release_Spline_Reference(sp);
    EXPECT_EQ(sp->ref_count, 1);
    Acquire_Spline_Reference(nullptr);
    Release_Spline_Reference(nullptr);

    // The count is forced to its limit, since one more increment would overflow a signed int. The
    // throw has to come before the count changes.
    sp->ref_count = INT_MAX;
    try
    {
        Acquire_Spline_Reference(sp);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Too many unresolved references to single spline\n");
        EXPECT_STREQ(e.function_name(), "Acquire_Spline_Reference");
    }
    EXPECT_EQ(sp->ref_count, INT_MAX);

    sp->ref_count = 0;
    try
    {
        Release_Spline_Reference(sp);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Internal error: Invalid spline reference count\n");
        // The exception names Destroy_Spline although Release_Spline_Reference was called, so the
        // count is checked there.
        EXPECT_STREQ(e.function_name(), "Destroy_Spline");
    }
    // Destroy_Spline refuses a count of 0, so a valid one is put back before the spline is freed.
    sp->ref_count = 1;
    Destroy_Spline(sp);
}

TEST(SplineTest, UnknownTypeIsRefused)
{
    // Creation and insertion accept an unknown type; only evaluation refuses it. Two entries are
    // needed to get that far, as one entry is answered whatever the type.
    SPLINE* sp = Make(7, {{0, 0}, {1, 1}});
    double v[5];
    int terms;
    try
    {
        Get_Spline_Val(sp, 0.5, v, &terms);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Unknown spline type found.\n");
        EXPECT_STREQ(e.function_name(), "Get_Spline_Val");
    }
    Destroy_Spline(sp);
}

} // namespace
} // namespace qel
