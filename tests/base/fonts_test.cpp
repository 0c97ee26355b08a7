// Checks the structure of the four built-in TrueType fonts: the table
// directory and checksums, head, maxp, hhea/hmtx, loca/glyf, cmap, kern and
// name, read straight from the constant arrays, and reading them back through
// the memory stream by font number.
#include "base/fileinputoutput.h"
#include "base/font/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Big-endian reads with a bounds check; a read past the end throws, which
// fails the test instead of reading outside the array.
class Bytes
{
public:
    Bytes(const unsigned char* data, std::size_t size) : p(data), n(size) {}
    Bytes sub(std::size_t off, std::size_t len) const
    {
        check(off, len);
        return Bytes(p + off, len);
    }
    std::uint8_t u8(std::size_t off) const
    {
        check(off, 1);
        return p[off];
    }
    std::uint16_t u16(std::size_t off) const
    {
        check(off, 2);
        return std::uint16_t((p[off] << 8) | p[off + 1]);
    }
    std::int16_t s16(std::size_t off) const { return std::int16_t(u16(off)); }
    std::uint32_t u32(std::size_t off) const { return (std::uint32_t(u16(off)) << 16) | u16(off + 2); }
    std::size_t size() const { return n; }

private:
    void check(std::size_t off, std::size_t len) const
    {
        if (off > n || len > n - off)
            throw std::out_of_range("read past the end of the font data");
    }
    const unsigned char* p;
    std::size_t n;
};

struct Table
{
    std::uint32_t checksum;
    std::uint32_t offset;
    std::uint32_t length;
};

std::uint32_t Tag(const char* t)
{
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

// Sum of big-endian 32-bit words, the last one zero-padded.
std::uint32_t Checksum(const Bytes& b)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 4)
    {
        std::uint32_t w = 0;
        for (std::size_t k = 0; k < 4; ++k)
            w = (w << 8) | (i + k < b.size() ? b.u8(i + k) : 0u);
        sum += w;
    }
    return sum;
}

struct Font
{
    Bytes all;
    std::map<std::uint32_t, Table> tables;

    explicit Font(Bytes b) : all(b) {}
    bool Has(const char* tag) const { return tables.count(Tag(tag)) != 0; }
    Bytes Get(const char* tag) const
    {
        auto it = tables.find(Tag(tag));
        if (it == tables.end())
            throw std::runtime_error(std::string("missing table ") + tag);
        return all.sub(it->second.offset, it->second.length);
    }
};

Font ParseDirectory(const unsigned char* data, std::size_t size)
{
    Font f(Bytes(data, size));
    const std::uint16_t numTables = f.all.u16(4);
    for (std::uint16_t i = 0; i < numTables; ++i)
    {
        const std::size_t rec = 12 + 16 * std::size_t(i);
        Table t{f.all.u32(rec + 4), f.all.u32(rec + 8), f.all.u32(rec + 12)};
        f.all.sub(t.offset, t.length); // throws when outside the file
        f.tables[f.all.u32(rec)] = t;
    }
    return f;
}

// Decodes a format-4 cmap subtable into code point -> glyph id.
std::map<std::uint32_t, std::uint16_t> DecodeFormat4(const Bytes& st)
{
    std::map<std::uint32_t, std::uint16_t> out;
    const std::size_t segX2 = st.u16(6);
    const std::size_t ends = 14, starts = ends + segX2 + 2, deltas = starts + segX2, ranges = deltas + segX2;
    for (std::size_t s = 0; s < segX2; s += 2)
    {
        const std::uint32_t end = st.u16(ends + s), start = st.u16(starts + s);
        const std::uint16_t delta = st.u16(deltas + s), range = st.u16(ranges + s);
        for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c)
        {
            std::uint16_t g;
            if (range == 0)
                g = std::uint16_t(c + delta);
            else
            {
                g = st.u16(ranges + s + range + 2 * (c - start));
                if (g != 0)
                    g = std::uint16_t(g + delta);
            }
            if (g != 0)
                out[c] = g;
        }
    }
    return out;
}

struct Cmaps
{
    std::map<std::uint32_t, std::uint16_t> windows; // format 4
    std::vector<std::uint16_t> mac;                 // format 0, 256 glyph ids
    int windowsEncoding = -1;
};

Cmaps ReadCmaps(const Bytes& cmap)
{
    Cmaps c;
    const std::uint16_t count = cmap.u16(2);
    for (std::uint16_t i = 0; i < count; ++i)
    {
        const std::size_t rec = 4 + 8 * std::size_t(i);
        const std::uint16_t platform = cmap.u16(rec), encoding = cmap.u16(rec + 2);
        const std::uint32_t off = cmap.u32(rec + 4);
        const std::uint16_t format = cmap.u16(off);
        if (platform == 1 && encoding == 0 && format == 0)
        {
            Bytes st = cmap.sub(off, 6 + 256);
            for (std::size_t k = 0; k < 256; ++k)
                c.mac.push_back(st.u8(6 + k));
        }
        else if (platform == 3 && format == 4)
        {
            c.windows = DecodeFormat4(cmap.sub(off, cmap.u16(off + 2)));
            c.windowsEncoding = encoding;
        }
    }
    return c;
}

// The name records as byte strings (UTF-16 records keep their low bytes;
// the fonts' names are ASCII).
std::multimap<std::uint16_t, std::string> ReadNames(const Bytes& name)
{
    std::multimap<std::uint16_t, std::string> out;
    const std::uint16_t count = name.u16(2), strings = name.u16(4);
    for (std::uint16_t i = 0; i < count; ++i)
    {
        const std::size_t rec = 6 + 12 * std::size_t(i);
        const std::uint16_t platform = name.u16(rec), id = name.u16(rec + 6);
        const std::uint16_t len = name.u16(rec + 8), off = name.u16(rec + 10);
        Bytes s = name.sub(std::size_t(strings) + off, len);
        std::string text;
        if (platform == 3)
            for (std::size_t k = 0; k + 1 < len; k += 2)
                text += char(s.u16(k) < 0x80 ? s.u16(k) : '?');
        else
            for (std::size_t k = 0; k < len; ++k)
                text += char(s.u8(k));
        out.emplace(id, text);
    }
    return out;
}

// The bytes of glyph g (empty for a glyph without outline).
Bytes GlyphData(const Font& f, std::size_t g)
{
    const Bytes head = f.Get("head"), loca = f.Get("loca"), glyf = f.Get("glyf");
    const bool longLoca = head.s16(50) == 1;
    auto at = [&](std::size_t i) { return longLoca ? loca.u32(4 * i) : 2u * loca.u16(2 * i); };
    if (at(g + 1) < at(g))
        throw std::runtime_error("loca offsets fall");
    return glyf.sub(at(g), at(g + 1) - at(g));
}

struct Point
{
    double x, y;
    bool on;
};

// Decodes a simple glyph into its contours; throws on data that runs past
// the glyph's bytes or end points that do not rise.
std::vector<std::vector<Point>> DecodeSimpleGlyph(const Bytes& gl)
{
    const int contours = gl.s16(0);
    if (contours < 1)
        throw std::runtime_error("not a simple glyph");
    std::vector<std::size_t> ends;
    for (int k = 0; k < contours; ++k)
    {
        ends.push_back(gl.u16(10 + 2 * std::size_t(k)));
        if (k > 0 && ends[k] <= ends[k - 1])
            throw std::runtime_error("end points do not rise");
    }
    const std::size_t points = ends.back() + 1;
    std::size_t pos = 10 + 2 * std::size_t(contours);
    pos += 2 + gl.u16(pos); // instructions
    std::vector<std::uint8_t> flags;
    while (flags.size() < points)
    {
        const std::uint8_t fl = gl.u8(pos++);
        std::size_t repeat = 1;
        if (fl & 0x08)
            repeat += gl.u8(pos++);
        for (std::size_t r = 0; r < repeat && flags.size() < points; ++r)
            flags.push_back(fl);
    }
    std::vector<int> xs(points), ys(points);
    for (int axis = 0; axis < 2; ++axis)
    {
        const std::uint8_t shortBit = axis == 0 ? 0x02 : 0x04, sameBit = axis == 0 ? 0x10 : 0x20;
        int v = 0;
        for (std::size_t i = 0; i < points; ++i)
        {
            if (flags[i] & shortBit)
            {
                const int d = gl.u8(pos++);
                v += (flags[i] & sameBit) ? d : -d;
            }
            else if (!(flags[i] & sameBit))
            {
                v += gl.s16(pos);
                pos += 2;
            }
            (axis == 0 ? xs : ys)[i] = v;
        }
    }
    std::vector<std::vector<Point>> out;
    std::size_t first = 0;
    for (std::size_t end : ends)
    {
        std::vector<Point> c;
        for (std::size_t i = first; i <= end; ++i)
            c.push_back({double(xs[i]), double(ys[i]), (flags[i] & 0x01) != 0});
        out.push_back(c);
        first = end + 1;
    }
    return out;
}

// A contour as a closed polyline: quadratic arcs (with their implied
// on-curve points) cut into short chords.
std::vector<Point> Flatten(const std::vector<Point>& c)
{
    const std::size_t n = c.size();
    auto mid = [](const Point& a, const Point& b) { return Point{(a.x + b.x) / 2, (a.y + b.y) / 2, true}; };
    // Start at the first on-curve point; a contour of control points only
    // starts at the implied point before its first one.
    std::size_t s = 0;
    while (s < n && !c[s].on)
        ++s;
    const Point start = s < n ? c[s] : mid(c[n - 1], c[0]);
    if (s == n)
        s = n - 1;
    std::vector<Point> out{start};
    Point from = start;
    for (std::size_t k = 1; k <= n; ++k)
    {
        const Point& p = c[(s + k) % n];
        if (p.on)
        {
            out.push_back(p);
            from = p;
            continue;
        }
        const Point& next = c[(s + k + 1) % n];
        const Point to = next.on ? next : mid(p, next);
        for (int i = 1; i <= 16; ++i)
        {
            const double t = i / 16.0, u = 1 - t;
            out.push_back({u * u * from.x + 2 * u * t * p.x + t * t * to.x,
                           u * u * from.y + 2 * u * t * p.y + t * t * to.y, true});
        }
        from = to;
        if (next.on)
            ++k;
    }
    return out; // ends where it started
}

// Whether two chords cross at points strictly inside both.
bool ChordsCross(const Point& a, const Point& b, const Point& c, const Point& d)
{
    const double den = (b.x - a.x) * (d.y - c.y) - (b.y - a.y) * (d.x - c.x);
    if (den == 0)
        return false;
    const double t = ((c.x - a.x) * (d.y - c.y) - (c.y - a.y) * (d.x - c.x)) / den;
    const double u = ((c.x - a.x) * (b.y - a.y) - (c.y - a.y) * (b.x - a.x)) / den;
    return t > 1e-9 && t < 1 - 1e-9 && u > 1e-9 && u < 1 - 1e-9;
}

// Twice the signed area of a closed polyline (negative when clockwise).
double SignedArea(const std::vector<Point>& p)
{
    double a = 0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
        a += p[i].x * p[i + 1].y - p[i + 1].x * p[i].y;
    return a;
}

// Whether a closed polyline contains a point (crossing parity).
bool Contains(const std::vector<Point>& p, const Point& q)
{
    bool in = false;
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
    {
        const Point& a = p[i];
        const Point& b = p[i + 1];
        if ((a.y > q.y) != (b.y > q.y) && q.x < a.x + (q.y - a.y) * (b.x - a.x) / (b.y - a.y))
            in = !in;
    }
    return in;
}

std::set<std::uint32_t> Range(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> spans)
{
    std::set<std::uint32_t> s;
    for (auto [a, b] : spans)
        for (std::uint32_t c = a; c <= b; ++c)
            s.insert(c);
    return s;
}

struct Expected
{
    const char* label;
    const unsigned char* data;
    std::size_t size;
    const char* family;
    std::uint16_t unitsPerEm;
    std::uint16_t numGlyphs;
    bool kern;
    bool symbol;
    std::set<std::uint32_t> codePoints;
};

std::vector<Expected> Fonts()
{
    using namespace qel_base;
    return {
        {"font 1", font_timrom, font_timrom_size, "Time Roman", 1000, 144, true, false,
         Range({{0x20, 0x7E},
                {0xA1, 0xA7},
                {0xA9, 0xB6},
                {0xB9, 0xBF},
                {0x192, 0x192},
                {0x2C6, 0x2C6},
                {0x2DC, 0x2DC},
                {0x2013, 0x2014},
                {0x2018, 0x201A},
                {0x201C, 0x201E},
                {0x2020, 0x2022},
                {0x2026, 0x2026},
                {0x2030, 0x2030},
                {0x2039, 0x203A},
                {0x2122, 0x2122},
                {0x2219, 0x2219}})},
        {"font 2", font_cyrvetic, font_cyrvetic_size, "Cyrvetica", 1000, 165, true, false,
         Range({{0x20, 0x7E}, {0xC0, 0xFF}, {0x2013, 0x2014}, {0x2018, 0x2019}, {0x2212, 0x2212}})},
        {"font 3", font_crystal, font_crystal_size, "Crystal", 2048, 98, false, false, Range({{0x20, 0x7E}})},
        // Logo: sphere, ring, box, cone.
        {"logo", font_qellogo, font_qellogo_size, "QelTrace Logo", 512, 5, false, true,
         Range({{0xF041, 0xF044}})},
    };
}

TEST(BuiltinFonts, TableDirectoryAndChecksums)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        ASSERT_GT(e.size, 12u);
        Font f = ParseDirectory(e.data, e.size);
        EXPECT_EQ(f.all.u32(0), 0x00010000u); // TrueType outlines, not CFF
        for (const char* tag : {"head", "hhea", "hmtx", "maxp", "loca", "glyf", "cmap", "post", "name"})
            EXPECT_TRUE(f.Has(tag)) << tag;
        for (const char* tag : {"CFF ", "CFF2", "GPOS", "GSUB"})
            EXPECT_FALSE(f.Has(tag)) << tag;

        // Every table's checksum, and the whole file's adjustment in head.
        for (const auto& [tag, t] : f.tables)
            if (tag != Tag("head"))
            {
                EXPECT_EQ(Checksum(f.all.sub(t.offset, t.length)), t.checksum) << std::hex << tag;
            }
        const Bytes head = f.Get("head");
        EXPECT_EQ(head.u32(12), 0x5F0F3CF5u);
        EXPECT_EQ(std::uint32_t(0xB1B0AFBAu - (Checksum(f.all) - head.u32(8))), head.u32(8));
    }
}

TEST(BuiltinFonts, MetricsAndGlyphs)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        Font f = ParseDirectory(e.data, e.size);
        const Bytes head = f.Get("head"), maxp = f.Get("maxp"), hhea = f.Get("hhea");
        EXPECT_EQ(head.u16(18), e.unitsPerEm);
        EXPECT_EQ(maxp.u32(0), 0x00010000u);
        const std::uint16_t numGlyphs = maxp.u16(4);
        EXPECT_EQ(numGlyphs, e.numGlyphs);

        // hmtx holds numberOfHMetrics pairs and a side bearing per other glyph.
        const std::uint16_t hMetrics = hhea.u16(34);
        ASSERT_GE(hMetrics, 1);
        ASSERT_LE(hMetrics, numGlyphs);
        EXPECT_EQ(f.Get("hmtx").size(), 4u * hMetrics + 2u * (numGlyphs - hMetrics));

        // loca: numGlyphs + 1 offsets within glyf; every glyph with data is
        // a simple outline whose points fill its box, inside the font's box.
        const bool longLoca = head.s16(50) == 1;
        ASSERT_EQ(f.Get("loca").size(), (numGlyphs + 1u) * (longLoca ? 4u : 2u));
        for (std::size_t g = 0; g < numGlyphs; ++g)
        {
            SCOPED_TRACE("glyph " + std::to_string(g));
            const Bytes gl = GlyphData(f, g);
            if (gl.size() == 0)
                continue;
            double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
            for (const auto& c : DecodeSimpleGlyph(gl))
                for (const Point& p : c)
                {
                    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
                    x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
                }
            EXPECT_EQ(x0, gl.s16(2));
            EXPECT_EQ(y0, gl.s16(4));
            EXPECT_EQ(x1, gl.s16(6));
            EXPECT_EQ(y1, gl.s16(8));
            EXPECT_GE(gl.s16(2), head.s16(36));
            EXPECT_GE(gl.s16(4), head.s16(38));
            EXPECT_LE(gl.s16(6), head.s16(40));
            EXPECT_LE(gl.s16(8), head.s16(42));
        }
        EXPECT_GT(GlyphData(f, 0).size(), 0u) << ".notdef has an outline";
    }
}

// Text objects decide inside by the parity of crossings, while the outlines
// are drawn for the non-zero winding rule.  The two agree when no contours
// of a glyph cross and nested contours alternate in direction (outer ones
// clockwise, holes counter-clockwise, islands in holes clockwise, ...).
TEST(BuiltinFonts, ParityFillMatchesWinding)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        Font f = ParseDirectory(e.data, e.size);
        const std::uint16_t numGlyphs = f.Get("maxp").u16(4);
        for (std::size_t g = 0; g < numGlyphs; ++g)
        {
            const Bytes gl = GlyphData(f, g);
            if (gl.size() == 0)
                continue;
            std::vector<std::vector<Point>> lines;
            for (const auto& c : DecodeSimpleGlyph(gl))
                lines.push_back(Flatten(c));
            bool cross = false;
            for (std::size_t i = 0; i < lines.size() && !cross; ++i)
                for (std::size_t j = i + 1; j < lines.size() && !cross; ++j)
                    for (std::size_t a = 0; a + 1 < lines[i].size() && !cross; ++a)
                        for (std::size_t b = 0; b + 1 < lines[j].size() && !cross; ++b)
                            cross = ChordsCross(lines[i][a], lines[i][a + 1], lines[j][b], lines[j][b + 1]);
            EXPECT_FALSE(cross) << "glyph " << g << ": contours cross";

            for (std::size_t i = 0; i < lines.size(); ++i)
            {
                int depth = 0;
                for (std::size_t j = 0; j < lines.size(); ++j)
                    if (j != i && Contains(lines[j], lines[i][0]))
                        ++depth;
                const bool clockwise = SignedArea(lines[i]) < 0;
                EXPECT_EQ(clockwise, depth % 2 == 0) << "glyph " << g << ", contour " << i;
            }
        }
    }
}

TEST(BuiltinFonts, CharacterMaps)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        Font f = ParseDirectory(e.data, e.size);
        const std::uint16_t numGlyphs = f.Get("maxp").u16(4);
        const Cmaps c = ReadCmaps(f.Get("cmap"));
        EXPECT_EQ(c.windowsEncoding, e.symbol ? 0 : 1);
        ASSERT_EQ(c.mac.size(), 256u) << "Macintosh format-0 subtable";

        std::set<std::uint32_t> mapped;
        std::set<std::uint16_t> glyphs;
        for (auto [cp, g] : c.windows)
        {
            mapped.insert(cp);
            glyphs.insert(g);
            EXPECT_LT(g, numGlyphs);
        }
        EXPECT_EQ(mapped, e.codePoints);
        // The text shape treats only character 32 as blank and reads a glyph
        // header for any other, so every other mapped glyph has an outline.
        for (auto [cp, g] : c.windows)
        {
            if (cp != 0x20)
            {
                EXPECT_GT(GlyphData(f, g).size(), 0u) << std::hex << cp;
            }
        }
        // Distinct characters get distinct glyphs.
        EXPECT_EQ(glyphs.size(), mapped.size());

        // The Macintosh subtable agrees with the Windows one on the ASCII
        // letters (the low byte of the symbol code points for the logo).
        for (std::uint32_t cp : e.codePoints)
        {
            const std::uint32_t byte = e.symbol ? (cp & 0xFF) : cp;
            if (byte >= 0x20 && byte < 0x7F)
            {
                EXPECT_EQ(c.mac[byte], c.windows.at(cp)) << std::hex << cp;
            }
        }
        for (std::size_t b = 0; b < 0x20; ++b)
            EXPECT_EQ(c.mac[b], 0) << b;
    }
}

// Fonts 1 and 2 carry a format-0 kern table; font 3 and the logo none.
TEST(BuiltinFonts, KerningTable)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        Font f = ParseDirectory(e.data, e.size);
        ASSERT_EQ(f.Has("kern"), e.kern);
        if (!e.kern)
            continue;
        const std::uint16_t numGlyphs = f.Get("maxp").u16(4);
        const Bytes kern = f.Get("kern");
        EXPECT_EQ(kern.u16(0), 0); // version 0
        ASSERT_GE(kern.u16(2), 1);
        const std::uint16_t coverage = kern.u16(8);
        EXPECT_EQ(coverage >> 8, 0) << "format 0";
        EXPECT_EQ(coverage & 0x0F, 1) << "horizontal kerning values";
        const std::uint16_t pairs = kern.u16(10);
        ASSERT_GT(pairs, 0);

        const Cmaps c = ReadCmaps(f.Get("cmap"));
        const std::uint32_t av = (std::uint32_t(c.windows.at('A')) << 16) | c.windows.at('V');
        bool foundAV = false;
        std::uint32_t prev = 0;
        for (std::size_t i = 0; i < pairs; ++i)
        {
            const std::size_t rec = 18 + 6 * i;
            const std::uint32_t key = kern.u32(rec);
            EXPECT_LT(kern.u16(rec), numGlyphs);
            EXPECT_LT(kern.u16(rec + 2), numGlyphs);
            if (i > 0)
            {
                EXPECT_GT(key, prev) << "pairs sorted for binary search";
            }
            prev = key;
            const int value = kern.s16(rec + 4);
            EXPECT_LT(value < 0 ? -value : value, e.unitsPerEm / 4);
            if (key == av)
            {
                foundAV = true;
                EXPECT_LT(value, 0);
            }
        }
        EXPECT_TRUE(foundAV) << "A-V is kerned";
    }
}

// Family names as listed; no name record keeps the source fonts' reserved
// names, which their license forbids for modified copies.
TEST(BuiltinFonts, NamesAreTheirOwn)
{
    for (const Expected& e : Fonts())
    {
        SCOPED_TRACE(e.label);
        Font f = ParseDirectory(e.data, e.size);
        const auto names = ReadNames(f.Get("name"));
        auto [first, last] = names.equal_range(1);
        ASSERT_NE(first, last);
        for (auto it = first; it != last; ++it)
            EXPECT_EQ(it->second, e.family);
        for (const auto& [id, text] : names)
        {
            for (const char* word : {"DejaVu", "Vera", "Arev"})
                EXPECT_EQ(text.find(word), std::string::npos) << id << ": " << text;
            if (id == 0) // the copyright notice names its holders
                continue;
            for (const char* word : {"Bitstream", "Tavmjong"})
                EXPECT_EQ(text.find(word), std::string::npos) << id << ": " << text;
        }
    }
}

// IMemStream(n) serves the whole font n; any number but 1 to 3 is the logo.
TEST(BuiltinFonts, ReadThroughMemoryStream)
{
    const std::vector<Expected> fonts = Fonts();
    const struct
    {
        int number;
        std::size_t font;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {7, 3}, {0, 3}};
    for (const auto& c : cases)
    {
        const Expected& e = fonts[c.font];
        SCOPED_TRACE("font number " + std::to_string(c.number));
        qel_base::IMemStream in(c.number);
        ASSERT_FALSE(in.fail());
        std::vector<unsigned char> bytes(e.size);
        in.read(bytes.data(), bytes.size());
        ASSERT_FALSE(in.fail());
        EXPECT_EQ(in.tellg(), std::int64_t(e.size));
        EXPECT_EQ(std::memcmp(bytes.data(), e.data, e.size), 0);
        const Font f = ParseDirectory(bytes.data(), bytes.size());
        EXPECT_EQ(f.Get("head").u16(18), e.unitsPerEm);
        EXPECT_EQ(f.Get("maxp").u16(4), e.numGlyphs);
        unsigned char extra;
        in.read(&extra, 1);
        EXPECT_TRUE(in.fail());
    }
}

} // namespace
