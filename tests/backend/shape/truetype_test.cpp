/*
 * Checks the font reader in two ways: against values recorded from fontTools, and against damaged
 * fonts that must be refused. OpenFont makes a font record over bytes in memory, ReadFontTables
 * then fills it, and only after that do the tests look up characters or extract glyphs. Fixture
 * bytes are kept in a static map, so they outlive the font records opened over them. Glyphs
 * extracted directly belong to the test, while glyphs from ProcessCharacter stay in the font's own
 * list and are held as plain pointers.
 */
#include "backend/shape/truetype.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/scene/scenedata.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"

namespace
{

using qel::FontFileInfo;
using qel::GlyphStruct;

// fontTools' reading of a font, as written by make-truetype-fixtures.
struct ExpectedPoint
{
    double x, y; // font units
    int onCurve;
};
struct ExpectedGlyph
{
    int index, contours, xMin, yMin, xMax, yMax, metricsIndex;
    // Index of each contour's last point, counted through the whole glyph: end points 3 and 6 mean
    // a contour of points 0 to 3 and one of points 4 to 6.
    std::vector<int> endPoints;
    std::vector<ExpectedPoint> points;
};
struct ExpectedPair
{
    int left, right, value;
};
struct ExpectedSubtable
{
    int coverage;
    std::vector<ExpectedPair> pairs;
};
struct ExpectedMapping
{
    int encoding, code, glyph;
};
struct ExpectedFont
{
    const char* file; // null for a built-in font
    int builtin;
    int unitsPerEm, numGlyphs, numberOfHMetrics;
    // Advance width and left side bearing, one pair for each glyph even where numberOfHMetrics is
    // smaller.
    std::vector<std::pair<int, int>> hmtx;
    std::vector<ExpectedSubtable> kern;
    std::vector<ExpectedMapping> mappings; // every other code checked maps to 0
    std::vector<ExpectedGlyph> glyphs;
};

// Builds the table on the first call from the included initializer list and hands out the same one
// afterwards.
const std::vector<ExpectedFont>& Expected()
{
    static const std::vector<ExpectedFont> fonts = {
#include "truetype/expected.inc"
    };
    return fonts;
}

// The codes whose lookups the script recorded.
std::vector<int> CheckedCodes(bool builtin)
{
    std::vector<int> codes;
    // Half-open: the code `to` itself is not added, so range(0, 0x180) gives 384 codes.
    auto range = [&](int from, int to)
    {
        for (int c = from; c < to; ++c)
            codes.push_back(c);
    };
    if (builtin)
    {
        range(0, 0x250);
        range(0x400, 0x500);
        range(0xF000, 0xF100);
    }
    else
    {
        range(0, 0x180);
        codes.insert(codes.end(), {0x0416, 0x2010, 0xF041, 0xF05A, 0xFFFF});
    }
    return codes;
}

// String encodings of the scene: 0 ascii, 1 utf8, 3 one the map order does
// not know.
constexpr int kAscii = 0;
constexpr int kUtf8 = 1;
constexpr int kOtherEncoding = 3;

// Reads each fixture from disk once. A file that cannot be opened records a test failure but does
// not stop the caller, which then gets an empty vector. The returned reference stays valid when
// more fixtures are added, because a std::map does not move its elements.
const std::vector<unsigned char>& FixtureBytes(const std::string& name)
{
    static std::map<std::string, std::vector<unsigned char>> cache;
    auto it = cache.find(name);
    if (it == cache.end())
    {
        std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/backend/shape/truetype/" + name,
                         std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        it = cache.emplace(name, std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})).first;
    }
    return it->second;
}

// Lets unique_ptr release a record through the reader's own function instead of a plain delete,
// also when a test leaves early through an ASSERT or an exception.
struct FontDeleter
{
    void operator()(FontFileInfo* f) const { qel::FreeFontInfo(f); }
};
using FontPtr = std::unique_ptr<FontFileInfo, FontDeleter>;

// A font record over the fixture's bytes (or a built-in font), tables unread.
FontPtr OpenFont(const char* file, int builtin, int encoding)
{
    qel_base::IStream* stream;
    if (file != nullptr)
    {
        const auto& bytes = FixtureBytes(file);
        stream = new qel_base::IMemStream(bytes.data(), bytes.size(), 23);
    }
    else
        stream = new qel_base::IMemStream(builtin);
    return FontPtr(qel::NewFontFileInfo(stream, encoding));
}

// The usual start for tests that expect sound tables. If reading throws, the record is still freed
// and the exception passes on to the test.
FontPtr ReadFont(const char* file, int encoding = kUtf8)
{
    FontPtr font = OpenFont(file, 0, encoding);
    qel::ReadFontTables(font.get());
    return font;
}

// For glyphs returned by ExtractGlyphInfo only. One returned by ProcessCharacter is linked into
// the font's list and must not be given to this deleter.
struct GlyphDeleter
{
    void operator()(GlyphStruct* g) const { qel::FreeGlyph(g); }
};

std::string FontLabel(const ExpectedFont& e)
{
    return e.file != nullptr ? e.file : "built-in font " + std::to_string(e.builtin);
}

// Tables, kerning, character maps and outlines equal fontTools' reading, for
// the fixtures (a collection among them) and for the four built-in fonts.
TEST(TrueTypeReader, ReadsWhatFontToolsReads)
{
    // The try block sits inside the loop, so a font that throws is reported and the next is still
    // checked. A failed ASSERT, in contrast, leaves the whole test.
    for (const ExpectedFont& e : Expected())
        try
        {
            SCOPED_TRACE(FontLabel(e));
            FontPtr font = OpenFont(e.file, e.builtin, kUtf8);
            qel::ReadFontTables(font.get());
            EXPECT_NE(font->Cmap_Offset, 0u);
            ASSERT_EQ(font->unitsPerEm, e.unitsPerEm);
            ASSERT_EQ(font->numGlyphs, e.numGlyphs);
            EXPECT_EQ(font->numberOfHMetrics, e.numberOfHMetrics);

            // Sizes are asserted before the loops, here and for the kerning tables, because the
            // loops index the expected and the read arrays together.
            ASSERT_EQ(e.hmtx.size(), std::size_t(e.numGlyphs));
            for (int i = 0; i < e.numGlyphs; ++i)
            {
                EXPECT_EQ(font->Hmtx[i].advanceWidth, e.hmtx[i].first) << "glyph " << i;
                EXPECT_EQ(font->Hmtx[i].lsb, e.hmtx[i].second) << "glyph " << i;
            }

            ASSERT_EQ(font->Kern_Subtable_Count, e.kern.size());
            for (std::size_t k = 0; k < e.kern.size(); ++k)
            {
                const qel::Kern_Subtable& sub = font->Kern_Subtables[k];
                EXPECT_EQ(sub.Coverage, e.kern[k].coverage);
                ASSERT_EQ(sub.Pair_Count, e.kern[k].pairs.size());
                for (std::size_t p = 0; p < e.kern[k].pairs.size(); ++p)
                {
                    EXPECT_EQ(sub.Pairs[p].Left, e.kern[k].pairs[p].left);
                    EXPECT_EQ(sub.Pairs[p].Right, e.kern[k].pairs[p].right);
                    EXPECT_EQ(sub.Pairs[p].Value, e.kern[k].pairs[p].value);
                }
            }

            for (int encoding : {kAscii, kUtf8, kOtherEncoding})
            {
                // The encoding is given when the record is made, so each of the three encodings
                // needs a record of its own with its tables read again.
                FontPtr mapped = OpenFont(e.file, e.builtin, encoding);
                qel::ReadFontTables(mapped.get());
                // The expected mappings of all three encodings share one list. Only those of the
                // current encoding are taken, and a checked code missing from them must give glyph
                // 0.
                std::map<int, int> want;
                for (const ExpectedMapping& m : e.mappings)
                    if (m.encoding == encoding)
                        want[m.code] = m.glyph;
                for (int code : CheckedCodes(e.file == nullptr))
                {
                    const auto it = want.find(code);
                    EXPECT_EQ(qel::ProcessCharMap(mapped.get(), std::uint16_t(code)),
                              it == want.end() ? 0 : it->second)
                        << "encoding " << encoding << " code " << code;
                }
            }

            // Contour points are read in fractions of the em, while the bounding box stays in font
            // units. With 1000 units per em, an expected x of 500 must come out as 0.5.
            const double em = 1.0 / e.unitsPerEm;
            for (const ExpectedGlyph& g : e.glyphs)
            {
                SCOPED_TRACE("glyph " + std::to_string(g.index));
                // The index selects the glyph and the character is checked only as a recorded
                // value. It must not be 32 here, since the space loses its contours.
                const std::unique_ptr<GlyphStruct, GlyphDeleter> glyph(
                    qel::ExtractGlyphInfo(font.get(), std::uint16_t(g.index), 0x41));
                EXPECT_EQ(glyph->Glyph_Index, g.index);
                EXPECT_EQ(glyph->Char_Code, 0x41);
                EXPECT_EQ(glyph->Units_Per_Em, e.unitsPerEm);
                EXPECT_EQ(glyph->Metrics_Index, g.metricsIndex);
                EXPECT_EQ(glyph->xMin, g.xMin);
                EXPECT_EQ(glyph->yMin, g.yMin);
                EXPECT_EQ(glyph->xMax, g.xMax);
                EXPECT_EQ(glyph->yMax, g.yMax);
                ASSERT_EQ(glyph->numberOfContours, g.contours);
                EXPECT_EQ(glyph->Contours == nullptr, g.contours == 0);
                int first = 0;
                for (int k = 0; k < g.contours; ++k)
                {
                    const qel::Glyph_Contour& c = glyph->Contours[k];
                    // Both ends are included, hence the plus 1. With end points 3 and 6 the first
                    // contour has 3 - 0 + 1 = 4 points, then first becomes 4 and the second has 6
                    // - 4 + 1 = 3.
                    const int n = g.endPoints[k] - first + 1;
                    ASSERT_EQ(c.Point_Count, n) << "contour " << k;
                    for (int i = 0; i <= n; ++i)
                    {
                        // Entry n closes the contour with a copy of entry 0.
                        const ExpectedPoint& p = g.points[first + (i == n ? 0 : i)];
                        EXPECT_NEAR(c.X[i], p.x * em, 1e-12) << "contour " << k << " point " << i;
                        EXPECT_NEAR(c.Y[i], p.y * em, 1e-12) << "contour " << k << " point " << i;
                        // Only the lowest flag bit, on or off the curve, is compared; the other
                        // bits may hold anything.
                        EXPECT_EQ(c.Point_Flags[i] & 1, p.onCurve) << "contour " << k << " point " << i;
                    }
                    first = g.endPoints[k] + 1;
                }
            }
        }
        catch (const qel_base::Exception& ex)
        {
            // The trace set inside the try block is gone by now, so the message names the font
            // itself.
            ADD_FAILURE() << FontLabel(e) << ": " << ex.function_name() << ": " << ex.what();
        }
}

// The space has no contours whatever its glyph holds, and keeps its glyph's
// metrics.
TEST(TrueTypeReader, SpaceHasNoContours)
{
    FontPtr font = ReadFont("simple.ttf");
    const std::unique_ptr<GlyphStruct, GlyphDeleter> glyph(qel::ExtractGlyphInfo(font.get(), 2, 32));
    EXPECT_EQ(glyph->numberOfContours, 0);
    EXPECT_EQ(glyph->Contours, nullptr);
    EXPECT_EQ(glyph->xMin, 0);
    EXPECT_EQ(glyph->xMax, 0);
    EXPECT_EQ(glyph->Metrics_Index, 2);
    EXPECT_EQ(glyph->Glyph_Index, 2);
}

// The cache finds a glyph by character, then by glyph index, so characters
// of one glyph share it; the newest glyph heads the list.
TEST(TrueTypeReader, CharactersOfOneGlyphShareTheCachedGlyph)
{
    FontPtr font = ReadFont("composite.ttf");
    std::uint16_t index = 0;
    GlyphStruct* c = qel::ProcessCharacter(font.get(), 'C', &index);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(c->Char_Code, 'C');
    // 'd' maps to glyph 5 like 'C', so the same pointer must come back although the cached glyph
    // carries the character 'C'.
    EXPECT_EQ(qel::ProcessCharacter(font.get(), 'd', &index), c);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(qel::ProcessCharacter(font.get(), 'C', &index), c);
    GlyphStruct* a = qel::ProcessCharacter(font.get(), 'A', &index);
    EXPECT_EQ(index, 2);
    EXPECT_NE(a, c);
    EXPECT_EQ(font->Glyphs, a);
    EXPECT_EQ(a->Next, c);
    // The list is exactly a, then c: neither the lookup of 'd' nor the second one of 'C' added an
    // entry.
    EXPECT_EQ(c->Next, nullptr);
}

// Built-in fonts come through the scene's font list; each text object with
// one adds an entry (no name to find it by), and the scene frees them all.
TEST(TrueTypeReader, BuiltInFontsAreReadIntoTheScenesList)
{
    auto scene = std::make_shared<qel::SceneData>();
    scene->stringEncoding = kAscii;
    // The scene owns both records, so they are held as plain pointers; a FontPtr would free them a
    // second time.
    FontFileInfo* first = qel::ProcessFontFile(nullptr, 2, nullptr, scene);
    FontFileInfo* second = qel::ProcessFontFile(nullptr, 2, nullptr, scene);
    EXPECT_NE(first, second);
    EXPECT_EQ(scene->TTFonts, second);
    EXPECT_EQ(second->Next, first);
    ASSERT_NE(second->Cmap_Offset, 0u);
    EXPECT_EQ(second->File_Name[0], 0);
    // Platform ids in the order in which character maps are tried for ascii text: Macintosh (1)
    // comes before Microsoft (3) and Unicode (0).
    const std::uint16_t macintoshFirst[4] = {1, 3, 0, 3};
    EXPECT_TRUE(std::equal(macintoshFirst, macintoshFirst + 4, second->Platform_Order));
    std::uint16_t index = 0;
    EXPECT_NE(qel::ProcessCharacter(second, 'Q', &index)->numberOfContours, 0);
    // Glyph 0 stands for a missing character, so a nonzero index shows that 'Q' was really mapped.
    EXPECT_NE(index, 0);
}

// A named font is found in the scene's list by the name it was found under,
// and its tables are read once however often it is asked for.
TEST(TrueTypeReader, NamedFontsAreFoundInTheCacheAndReadOnce)
{
    auto scene = std::make_shared<qel::SceneData>();
    // The record is made by hand and given a name, so that the lookup can succeed from the list
    // without a font file of that name.
    FontPtr owned = OpenFont("simple.ttf", 0, kUtf8);
    delete[] owned->File_Name;
    const std::u16string name = u"fonts/a.ttf";
    // One unit more than the 11 of the name, for the terminating zero that the copy below
    // includes.
    owned->File_Name = new qel_base::UCS2[name.size() + 1];
    std::copy(name.c_str(), name.c_str() + name.size() + 1, owned->File_Name);
    // Ownership passes to the scene here; keeping it in the FontPtr as well would free the record
    // twice.
    FontFileInfo* font = owned.release();
    scene->TTFonts = font;
    EXPECT_EQ(qel::ProcessFontFile("fonts/a.ttf", 0, nullptr, scene), font);
    ASSERT_NE(font->Cmap_Offset, 0u);
    const std::uint32_t* loca = font->Loca_Offsets;
    EXPECT_EQ(qel::ProcessFontFile("fonts/a.ttf", 0, nullptr, scene), font);
    // An unchanged pointer shows that the second request did not read the table into a new array.
    EXPECT_EQ(font->Loca_Offsets, loca);
    EXPECT_EQ(scene->TTFonts, font);
    EXPECT_EQ(font->Next, nullptr);
}

// Damaged fonts end with code -17 and the reader's texts, whichever step
// meets the damage; nothing is read outside the font's tables.
TEST(TrueTypeReader, DamagedFontsAreRefused)
{
    const char* kFile = "Cannot read TrueType font file.";
    const char* kFont = "Cannot read TrueType font.";
    const char* kTag = "Cannot read TrueType font file table tag";
    struct Case
    {
        const char* file;
        int character; // -1: the tables alone are refused
        int encoding;
        const char* message;
    };
    // Rows with a character must get through ReadFontTables and fail only when that character is
    // looked up; rows with -1 must already fail in ReadFontTables.
    const Case cases[] = {
        {"bad-cmap-index.ttf", 'Z', kAscii, kFont},
        {"bad-component-index.ttf", 'C', kUtf8, kFont},
        {"self-reference.ttf", 'C', kUtf8, kFont},
        {"reference-cycle.ttf", 'C', kUtf8, kFont},
        {"reference-cycle.ttf", 'D', kUtf8, kFont},
        {"nesting17.ttf", 'N', kUtf8, kFont},
        {"end-points-decrease.ttf", 'B', kUtf8, kFont},
        {"huge-point-count.ttf", 'A', kUtf8, kFile},
        {"glyph-past-glyf.ttf", 'C', kUtf8, kFile},
        {"huge-segment-count.ttf", 'A', kUtf8, kFile},
        {"range-offset-past-map.ttf", ' ', kUtf8, kFile},
        {"hmetrics-above-glyphs.ttf", -1, kUtf8, kFont},
        {"short-hmtx.ttf", -1, kUtf8, kFile},
        {"table-past-file.ttf", -1, kUtf8, kFile},
        {"huge-glyph-count.ttf", -1, kUtf8, kFile},
        {"huge-kern-pairs.ttf", -1, kUtf8, kFile},
        {"huge-kern-tables.ttf", -1, kUtf8, kFile},
        {"bad-magic.ttf", -1, kUtf8, kFont},
        {"zero-units-per-em.ttf", -1, kUtf8, kFont},
        {"no-glyf.ttf", -1, kUtf8, kFont},
        {"tables41.ttf", -1, kUtf8, kFont},
        {"truncated-directory.ttf", -1, kUtf8, kTag},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        FontPtr font = OpenFont(c.file, 0, c.encoding);
        try
        {
            qel::ReadFontTables(font.get());
            // Reached only when the tables were read without an exception, which for a -1 row
            // means that the damage went unnoticed.
            ASSERT_NE(c.character, -1) << "tables read";
            std::uint16_t index = 0;
            qel::ProcessCharacter(font.get(), std::uint16_t(c.character), &index);
            ADD_FAILURE() << "glyph read";
        }
        catch (const qel_base::Exception& ex)
        {
            EXPECT_EQ(ex.error_code(), qel_base::CannotAccessFileData);
            EXPECT_STREQ(ex.what(), c.message);
        }
    }
}

// The damage of a damaged font lies in one glyph or map entry: the rest of
// it reads as the undamaged font does.
TEST(TrueTypeReader, DamageStaysWithTheGlyphThatHoldsIt)
{
    for (const char* file : {"bad-component-index.ttf", "self-reference.ttf", "end-points-decrease.ttf"})
    {
        SCOPED_TRACE(file);
        // Reading the tables must succeed here: the damage shows only when the glyph that holds it
        // is extracted, and 'A' is a different one.
        FontPtr font = ReadFont(file);
        std::uint16_t index = 0;
        EXPECT_EQ(qel::ProcessCharacter(font.get(), 'A', &index)->numberOfContours, 1);
        EXPECT_EQ(index, 2);
    }
}

} // namespace
