#include "backend/shape/textobject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/truetype.h"
#include "backend/support/statistics.h"
#include "base/fileinputoutput.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::GlyphStruct;
using qel::TrueType;
using qel::Vector3d;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<TrueType> TrueTypePtr;

// A glyph built by hand: contours of (x, y, on-curve) points in em units,
// with the box in font units of 1000 per em.
class HandGlyph
{
public:
    struct Point
    {
        double x, y;
        bool on;
    };

    HandGlyph(const std::vector<std::vector<Point>>& contours, int xMin, int yMin, int xMax, int yMax)
    {
        for (const auto& points : contours)
        {
            flags.emplace_back();
            xs.emplace_back();
            ys.emplace_back();
            // Entry n repeats entry 0, as the font reader leaves it.
            for (std::size_t i = 0; i <= points.size(); ++i)
            {
                const Point& p = points[i % points.size()];
                flags.back().push_back(p.on ? 1 : 0);
                xs.back().push_back(p.x);
                ys.back().push_back(p.y);
            }
        }
        for (std::size_t i = 0; i < contours.size(); ++i)
            records.push_back({static_cast<std::uint16_t>(contours[i].size()), flags[i].data(), xs[i].data(),
                               ys[i].data()});
        glyph.numberOfContours = static_cast<std::int16_t>(contours.size());
        glyph.xMin = static_cast<std::int16_t>(xMin);
        glyph.yMin = static_cast<std::int16_t>(yMin);
        glyph.xMax = static_cast<std::int16_t>(xMax);
        glyph.yMax = static_cast<std::int16_t>(yMax);
        glyph.Contours = records.empty() ? nullptr : records.data();
        glyph.Units_Per_Em = 1000;
    }

    const GlyphStruct* Get() const { return &glyph; }

private:
    std::vector<std::vector<std::uint8_t>> flags;
    std::vector<std::vector<double>> xs, ys;
    std::vector<qel::Glyph_Contour> records;
    GlyphStruct glyph{};
};

// The unit square with a square hole 0.25..0.75, both straight.
const HandGlyph kFrame({{{0, 0, true}, {1, 0, true}, {1, 1, true}, {0, 1, true}},
                        {{0.25, 0.25, true}, {0.25, 0.75, true}, {0.75, 0.75, true}, {0.75, 0.25, true}}},
                       0, 0, 1000, 1000);

// The unit square whose corner (1, 1) is rounded by a quadratic from (1, 0)
// to (0, 1); the control point (1, 1) is the contour's point 0.
const HandGlyph kRounded({{{1, 1, false}, {0, 1, true}, {0, 0, true}, {1, 0, true}}}, 0, 0, 1000, 1000);

// Four control points and no on-curve point: a closed curve through the
// implied points (1, 0), (0, 1), (-1, 0) and (0, -1).
const HandGlyph kRing({{{1, 1, false}, {-1, 1, false}, {-1, -1, false}, {1, -1, false}}}, -1000, -1000, 1000,
                      1000);

// No contours, as for the space.
const HandGlyph kBlank({}, 0, 0, 0, 0);

class TrueTypeTest : public ShapeTest
{
protected:
    static TrueTypePtr Make(const HandGlyph& glyph, double depth)
    {
        TrueTypePtr t(new TrueType());
        t->Glyph = glyph.Get();
        t->Depth = depth;
        t->Compute_BBox();
        return t;
    }
};

TEST_F(TrueTypeTest, CapsSidesAndTheHole)
{
    TrueTypePtr t = Make(kFrame, 0.5);
    ExpectCases(
        *t,
        {
            {"along z through the frame: both caps",
             {0.1, 0.5, -2},
             {0, 0, 1},
             {{2, Vector3d(0, 0, -1)}, {2.5, Vector3d(0, 0, 1)}}},
            {"along z through the hole", {0.5, 0.5, -2}, {0, 0, 1}, {}},
            {"level: the four sides",
             {-2, 0.5, 0.25},
             {1, 0, 0},
             {{2, Vector3d(-1, 0, 0)}, {2.25, Vector3d(1, 0, 0)}, {2.75}, {3, Vector3d(1, 0, 0)}}},
            {"level along y", {0.1, -1, 0.25}, {0, 1, 0}, {{1, Vector3d(0, -1, 0)}, {2}}},
            // Depths are in units of the direction as given.
            {"level, a direction of length 2", {-2, 0.5, 0.25}, {2, 0, 0}, {{1}, {1.125}, {1.375}, {1.5}}},
            {"level above the depth", {-2, 0.5, 0.6}, {1, 0, 0}, {}},
            // In through the side x = 0 at z 0.2, across the hole
            // (no cap there) and out of the side x = 0.25 at z 0.45.
            {"slanted", {-1, 0.5, -0.8}, {1, 0, 1}, {{1, Vector3d(-1, 0, 0)}, {1.25}}},
            {"from inside", {0.1, 0.5, 0.25}, {0, 0, 1}, {{0.25, Vector3d(0, 0, 1)}}},
        });
    ExpectInside(*t, {
                         {"in the frame", {0.1, 0.5, 0.25}, true},
                         {"in the hole", {0.5, 0.5, 0.25}, false},
                         {"below z = 0", {0.1, 0.5, -0.01}, false},
                         {"above the depth", {0.1, 0.5, 0.51}, false},
                         {"beside it", {1.1, 0.5, 0.25}, false},
                     });
    t->Invert();
    ExpectInside(*t, {
                         {"in the frame, inverted", {0.1, 0.5, 0.25}, false},
                         {"in the hole, inverted", {0.5, 0.5, 0.25}, true},
                         {"above the depth, inverted", {0.1, 0.5, 0.51}, true},
                     });
    EXPECT_TRUE(qel_test::InBox(t->bbox, {0, 0, 0}));
    EXPECT_TRUE(qel_test::InBox(t->bbox, {1, 1, 0.5}));
    EXPECT_NEAR(t->bbox.lengths[2], 0.5 + 2e-6, 1e-7);
    EXPECT_NEAR(t->bbox.corner[2], -1e-6, 1e-9);
}

TEST_F(TrueTypeTest, ContoursThatStartOffTheCurveKeepTheirShape)
{
    // The rounded corner's curve: x = 1 - s^2, y = 2s - s^2; at y = 0.9,
    // s = 1 - sqrt(0.1); its normal there points along (1 - s, s).
    const double s = 1.0 - std::sqrt(0.1);
    TrueTypePtr rounded = Make(kRounded, 1);
    ExpectCases(*rounded, {{"level across the curve",
                            {-5, 0.9, 0.5},
                            {1, 0, 0},
                            {{5, Vector3d(-1, 0, 0)}, {6 - s * s, Vector3d(1 - s, s, 0)}}}});
    ExpectInside(*rounded, {
                               {"inside the curve", {0.7, 0.7, 0.5}, true},
                               {"cut off by the curve", {0.9, 0.9, 0.5}, false},
                               {"near the straight corner", {0.05, 0.05, 0.5}, true},
                           });

    // The ring: at y = 0.5 the curves from (1, 0) to (0, 1) and from (0, 1)
    // to (-1, 0) lie at x = +-(1 - s^2) with s = 1 - sqrt(0.5).
    const double r = 1.0 - std::sqrt(0.5);
    TrueTypePtr ring = Make(kRing, 1);
    ExpectCases(*ring, {{"level across the ring", {-5, 0.5, 0.5}, {1, 0, 0}, {{4 + r * r}, {6 - r * r}}},
                        {"along z at the centre", {0, 0, -1}, {0, 0, 1}, {{1}, {2}}},
                        {"along z beyond the curve", {0.8, 0.8, -1}, {0, 0, 1}, {}}});
    ExpectInside(*ring, {
                            {"centre", {0, 0, 0.5}, true},
                            {"inside the curve", {0.7, 0.7, 0.5}, true},
                            {"beyond the curve", {0.8, 0.8, 0.5}, false},
                        });
}

TEST_F(TrueTypeTest, GlyphWithoutContoursHoldsNothing)
{
    TrueTypePtr t = Make(kBlank, 1);
    ExpectCases(*t, {{"along z", {0, 0, -1}, {0, 0, 1}, {}}, {"level", {-1, 0, 0.5}, {1, 0, 0}, {}}});
    ExpectInside(*t, {{"at the origin", {0, 0, 0.5}, false}});
    t->Invert();
    ExpectInside(*t, {{"at the origin, inverted", {0, 0, 0.5}, true}});
}

TEST_F(TrueTypeTest, TransformsCopiesAndCounters)
{
    TrueTypePtr t = Make(kFrame, 0.5);
    ScaleBy(t.get(), 2, 2, 2);
    TranslateBy(t.get(), 0, 0, 1);
    // The frame now spans x 0..2 and z 1..2; the normals follow.
    const std::vector<qel_test::RayCase> cases = {
        {"along z", {0.2, 1, -2}, {0, 0, 1}, {{3, Vector3d(0, 0, -1)}, {4, Vector3d(0, 0, 1)}}},
        {"level", {-1, 1, 1.5}, {1, 0, 0}, {{1, Vector3d(-1, 0, 0)}, {1.5}, {2.5}, {3}}},
    };
    ExpectCases(*t, cases);
    EXPECT_TRUE(qel_test::InBox(t->bbox, {2, 2, 2}));
    EXPECT_TRUE(qel_test::InBox(t->bbox, {0, 0, 1}));

    // A copy shares the glyph and the depth but moves on its own.
    TrueTypePtr copy(static_cast<TrueType*>(qel::Copy_Object(t.get())));
    EXPECT_EQ(copy->Glyph, t->Glyph);
    EXPECT_EQ(copy->Depth, 0.5);
    ExpectCases(*copy, cases);
    TranslateBy(copy.get(), 10, 0, 0);
    ExpectCases(*t, cases);

    ExpectCounts(*t, qel::TrueType_Tests, qel::TrueType_Tests_Succeeded,
                 {{"hit", {0.2, 1, -2}, {0, 0, 1}, 2, 1}, {"miss", {5, 5, -2}, {0, 0, 1}, 0, 0}});

    // A clipping box over z >= 1.5 keeps the far cap and the sides' points
    // there; each hit point is tested once.
    copy->clippedBy.push_back(qel_test::BoxClip(Vector3d(-20, -20, 1.5), Vector3d(20, 20, 20)));
    ExpectCases(*copy, {{"clipped", {10.2, 1, -2}, {0, 0, 1}, {{4, Vector3d(0, 0, 1)}}},
                        {"clipped level", {9, 1, 1.4}, {1, 0, 0}, {}}});
    ExpectCounts(*copy, qel::TrueType_Tests, qel::TrueType_Tests_Succeeded,
                 {{"clipped hit", {10.2, 1, -2}, {0, 0, 1}, 1, 1, 2, 1}});
}

// fontTools' reading of the rectangles font.
struct RectsGlyph
{
    int code, index, advance, lsb, xMin, yMin, xMax, yMax;
};
struct RectsKern
{
    int left, right, value;
};
#include "text/rects.inc"

const RectsGlyph& RectsMetrics(char c)
{
    for (const RectsGlyph& g : kRectsGlyphs)
        if (g.code == c)
            return g;
    // Unmapped characters take glyph 0, read for 'C'.
    return RectsMetrics('C');
}

int RectsKerning(int left, int right)
{
    for (const RectsKern& k : kRectsKerning)
        if (k.left == left && k.right == right)
            return k.value;
    return 0;
}

// Lays text out in a font file through the scene's font cache, which holds
// the font under the name "rects.ttf": by default the rectangles font.
class TextLayoutTest : public ShapeTest
{
protected:
    explicit TextLayoutTest(const char* path = QEL_TEST_SOURCE_DIR "/scenes/text_rects.ttf")
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        font = qel::NewFontFileInfo(Stream(), scene->stringEncoding);
        qel::ReadFontTables(font);
        delete[] font->File_Name;
        font->File_Name = qel::Parser::UCS2_strdup(u"rects.ttf");
        font->Next = scene->TTFonts;
        scene->TTFonts = font;
    }

    qel_base::IStream* Stream()
    {
        return new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        23);
    }

    qel_test::ObjectPtr<qel::CSGUnion> Layout(const std::u16string& text, Vector3d offset, double depth = 1)
    {
        // The layout closes the font's stream; the cache finds it open.
        if (font->Stream == nullptr)
            font->Stream = Stream();
        qel_test::ObjectPtr<qel::CSGUnion> csg(new qel::CSGUnion());
        TrueType::ProcessNewTTF(csg.get(), "rects.ttf", 0, text.c_str(), depth, offset.data(), nullptr,
                                scene);
        EXPECT_EQ(font->Stream, nullptr);
        return csg;
    }

    static const TrueType& Glyph(const qel::CSGUnion& csg, std::size_t i)
    {
        return *static_cast<const TrueType*>(csg.children.at(i));
    }

    std::string bytes;
    qel::FontFileInfo* font = nullptr;
};

TEST_F(TextLayoutTest, CharactersFollowAdvancesBearingsKerningAndTheOffset)
{
    struct Case
    {
        std::u16string text;
        Vector3d offset;
        // Each glyph object's translation, worked out by hand from the
        // reading: the first character's xMin goes to x = 0, each later one
        // to (lsb + kern - xMin) / 1000 + pen, the pen advancing by
        // (advance + kern) / 1000 (the first by advance - lsb) and then by
        // the offset.
        std::vector<Vector3d> moves;
    };
    const std::vector<Case> cases = {
        // A then B, kerned by -80: (60 - 80 - 100) / 1000 + 0.45.
        {u"AB", {0, 0, 0}, {{-0.05, 0, 0}, {0.33, 0, 0}}},
        {u"BA", {0, 0, 0}, {{-0.1, 0, 0}, {(50 + 30 - 50) / 1000.0 + 0.34, 0, 0}}},
        // Without kerning, a space and the missing-glyph shape for C.
        {u"C A", {0, 0, 0}, {{-0.1, 0, 0}, {0.4, 0, 0}, {0.65, 0, 0}}},
        // H H kerned by -100 moves the second and the third left by 0.1.
        {u"HHA", {0, 0, 0}, {{0, 0, 0}, {0.5, 0, 0}, {1.1, 0, 0}}},
        // The offset moves each later character by one more step, along x,
        // y and z alike.
        {u"ABA", {0.1, 0.2, 0.3}, {{-0.05, 0, 0}, {0.43, 0.2, 0.3}, {0.97 + 0.03, 0.4, 0.6}}},
        {u"AAA", {0, 0, -0.5}, {{-0.05, 0, 0}, {0.45, 0, -0.5}, {0.95, 0, -1.0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const auto csg = Layout(c.text, c.offset, 0.25);
        ASSERT_EQ(csg->children.size(), c.moves.size());
        for (std::size_t i = 0; i < c.moves.size(); ++i)
        {
            SCOPED_TRACE(i);
            const TrueType& glyph = Glyph(*csg, i);
            const RectsGlyph& metrics = RectsMetrics(static_cast<char>(c.text[i]));
            EXPECT_EQ(glyph.Glyph->Glyph_Index, metrics.index);
            EXPECT_EQ(glyph.Depth, 0.25);
            EXPECT_NE(glyph.Type & qel::OBJ_CHILD, 0);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(glyph.objectTransform->matrix[3][k], c.moves[i][k], 1e-12) << "axis " << k;
            // The box is the glyph's rectangle moved there.
            if (metrics.xMax > metrics.xMin)
            {
                EXPECT_NEAR(glyph.bbox.corner[0], c.moves[i][0] + metrics.xMin / 1000.0, 1e-6);
                EXPECT_NEAR(glyph.bbox.corner[1], c.moves[i][1] + metrics.yMin / 1000.0, 1e-6);
                EXPECT_NEAR(glyph.bbox.lengths[0], (metrics.xMax - metrics.xMin) / 1000.0, 1e-6);
            }
        }
    }
    // The hand-worked kerning values are those fontTools read.
    EXPECT_EQ(RectsKerning(RectsMetrics('A').index, RectsMetrics('B').index), -80);
    EXPECT_EQ(RectsKerning(RectsMetrics('B').index, RectsMetrics('A').index), 30);
    EXPECT_EQ(RectsKerning(RectsMetrics('H').index, RectsMetrics('H').index), -100);
    EXPECT_EQ(RectsMetrics('H').advance, 600);
    EXPECT_EQ(RectsMetrics('B').lsb, 60);
    EXPECT_EQ(RectsMetrics('B').xMin, 100);
}

TEST_F(TextLayoutTest, EmptyStringsSpacesAndSharedGlyphs)
{
    // An empty string opens, reads and closes the font and adds nothing.
    EXPECT_TRUE(Layout(u"", {0, 0, 0})->children.empty());

    // The space has no outline and nothing to hit; repeated characters share
    // the cached glyph, also across text objects.
    const auto first = Layout(u"A A", {0, 0, 0});
    ASSERT_EQ(first->children.size(), 3u);
    EXPECT_EQ(Glyph(*first, 1).Glyph->numberOfContours, 0);
    EXPECT_EQ(Glyph(*first, 0).Glyph, Glyph(*first, 2).Glyph);
    const auto second = Layout(u"A", {0, 0, 0});
    EXPECT_EQ(Glyph(*second, 0).Glyph, Glyph(*first, 0).Glyph);
    std::vector<qel::Intersection> hits =
        HitsOf(const_cast<TrueType&>(Glyph(*first, 1)), qel::Ray(Vector3d(0.55, 0.3, -1), Vector3d(0, 0, 1)));
    EXPECT_TRUE(hits.empty());
    // The A after the space is moved to 0.45 + 0.25: its rectangle spans x
    // 0.75 to 1.15, and a ray along z meets both its caps.
    hits =
        HitsOf(const_cast<TrueType&>(Glyph(*first, 2)), qel::Ray(Vector3d(0.9, 0.3, -1), Vector3d(0, 0, 1)));
    EXPECT_EQ(hits.size(), 2u);
}

// The rectangles' glyphs with kern subtables of every coverage.
struct KernEntry
{
    int subtable, coverage, left, right, value;
};
#include "text/kern.inc"

class KernCoverageTest : public TextLayoutTest
{
protected:
    KernCoverageTest() : TextLayoutTest(QEL_TEST_SOURCE_DIR "/backend/shape/text/kern.ttf") {}
};

TEST_F(KernCoverageTest, SubtablesAddOverrideLimitAndCrossTheLine)
{
    // A then B: -80, then -30 by override; 50 across the line; a minimum of
    // -20 along it; the vertical subtable's 500 is not used. kx = -20, ky =
    // 50: B moves to (60 - 20 - 100) / 1000 + 0.45 and 0.05 up, and the pen
    // on by (400 - 20) / 1000 to 0.83.
    // B then A: 40 along; 20 across, reset by -32768: A moves to
    // (50 + 40 - 50) / 1000 + 0.83 and stays on the line.
    // H then H: a cross-stream minimum of 10 lifts the second H by 0.01.
    struct Case
    {
        std::u16string text;
        std::vector<Vector3d> moves;
    };
    const std::vector<Case> cases = {
        {u"ABA", {{-0.05, 0, 0}, {0.39, 0.05, 0}, {0.87, 0, 0}}},
        {u"HH", {{0, 0, 0}, {0.6, 0.01, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const auto csg = Layout(c.text, {0, 0, 0});
        ASSERT_EQ(csg->children.size(), c.moves.size());
        for (std::size_t i = 0; i < c.moves.size(); ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(Glyph(*csg, i).objectTransform->matrix[3][k], c.moves[i][k], 1e-12)
                    << "character " << i << " axis " << k;
    }
    // The hand-worked values are those fontTools read, subtable by subtable.
    const std::vector<std::vector<int>> expected = {
        {0, 1, 1, 2, -80}, {0, 1, 2, 1, 40},     {1, 9, 1, 2, -30}, {2, 5, 1, 2, 50}, {2, 5, 2, 1, 20},
        {3, 3, 1, 2, -20}, {4, 5, 2, 1, -32768}, {5, 0, 1, 2, 500}, {6, 7, 4, 4, 10},
    };
    ASSERT_EQ(std::size(kKernEntries), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const KernEntry& e = kKernEntries[i];
        EXPECT_EQ(std::vector<int>({e.subtable, e.coverage, e.left, e.right, e.value}), expected[i]);
    }
}

} // namespace
