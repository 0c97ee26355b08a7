/*
 * Turns TrueType font data into cached glyph contours measured in em units. A font is found in the
 * scene's list or opened and added to it, its tables are read into a FontFileInfo, and
 * ProcessCharacter then maps a character code to a glyph index through cmap, builds the outline
 * and keeps the result in the font's own list. The font's stream is shared state: functions seek
 * before they read, or expect the stream where their caller left it. ReadFontTables has to succeed
 * before characters are looked up, since counts, offsets and units come from it. Bad font data
 * raises qel_base::Exception, and arrays already attached to the font stay there until they are
 * replaced or FreeFontInfo runs.
 */
#include "backend/shape/truetype.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/unicode.h"
#include "qelmem.h"

namespace qel
{

using qel_base::IStream;

namespace
{

constexpr const char* kCannotReadFile = "Cannot read TrueType font file.";
constexpr const char* kCannotReadFont = "Cannot read TrueType font.";
constexpr const char* kCannotReadTag = "Cannot read TrueType font file table tag";
constexpr unsigned int kTrueTypeFileType = 23;
// ProcessHeadTable compares the fourth 32-bit field of the head table with this value and rejects
// the font when they differ.
constexpr std::uint32_t kHeadMagic = 0x5F0F3CF5;

[[noreturn]] void Fail(const char* fn, const char* text)
{
    throw qel_base::Exception(fn, __FILE__, __LINE__, qel_base::CannotAccessFileData, text);
}

// The check used on values read from the font. It does not return when ok is false, so the code
// after a call may rely on the condition.
void Require(bool ok, const char* fn, const char* text = kCannotReadFile)
{
    if (!ok)
        Fail(fn, text);
}

// True when [start, start + length) lies within [0, end).
bool Within(std::uint64_t start, std::uint64_t length, std::uint64_t end)
{
    // Written as a subtraction so that start + length is not formed and cannot overflow; the first
    // test keeps end - start from wrapping. With start 90, length 20 and end 100, 20 is compared
    // with 10 and the answer is false.
    return start <= end && length <= end - start;
}

void ReadBytes(IStream* stream, void* buffer, std::size_t count, const char* fn,
               const char* text = kCannotReadFile)
{
    // The stream state is tested after the read, so a short read raises an exception instead of
    // leaving the caller with a partly filled buffer.
    stream->read(buffer, count);
    if (stream->fail())
        Fail(fn, text);
}

void Seek(IStream* stream, std::uint64_t position)
{
    stream->seekg(static_cast<std::int64_t>(position), qel_base::IOBase::seek_set);
}

// A count of zero still asks for one element. No constructor runs, so T has to be a plain type
// that is usable as raw memory.
template <typename T> T* NewArray(std::size_t count, const char* label = "ttf")
{
    return static_cast<T*>(QEL_CALLOC(std::max<std::size_t>(count, 1), sizeof(T), label));
}

// Nulling the pointer lets the same field be released again without harm, which ReleaseTables and
// the retry path of ProcessFormat4Glyph depend on.
template <typename T> void FreeArray(T*& p)
{
    if (p != nullptr)
        QEL_FREE(p);
    p = nullptr;
}

// Reduces a value modulo 65536: -1 becomes 65535 and 65541 becomes 5. Going through an unsigned
// type keeps the result defined for negative input.
std::uint16_t Wrap16(std::int64_t v)
{
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
}

// Reads 16 bits as two's complement by arithmetic, so no out-of-range value is cast: 65534 gives
// 65534 - 65536 = -2.
std::int16_t Signed16(std::uint16_t v)
{
    return static_cast<std::int16_t>(v >= 0x8000u ? static_cast<int>(v) - 0x10000 : static_cast<int>(v));
}

// A cursor over one glyph's data in the stream, which refuses to read past
// the glyph's end.
class GlyphData
{
public:
    GlyphData(IStream* stream, std::uint64_t start, std::uint64_t length)
        : m_Stream(stream), m_Start(start), m_Length(length)
    {
        Resume();
    }

    std::uint8_t Byte()
    {
        Require(m_Pos < m_Length, "ExtractGlyphOutline");
        std::uint8_t b;
        ReadBytes(m_Stream, &b, 1, "ExtractGlyphOutline");
        ++m_Pos;
        return b;
    }
    std::uint16_t UShort()
    {
        // m_Pos does not pass m_Length, because each advance is checked first; the difference
        // therefore cannot wrap below zero.
        Require(m_Length - m_Pos >= 2, "readUSHORT");
        m_Pos += 2;
        return readUSHORT(m_Stream);
    }
    std::int16_t Short()
    {
        Require(m_Length - m_Pos >= 2, "readSHORT");
        m_Pos += 2;
        return readSHORT(m_Stream);
    }
    void Skip(std::uint64_t count)
    {
        Require(count <= m_Length - m_Pos, "ExtractGlyphOutline");
        m_Pos += count;
        // m_Pos has moved without the stream, so the two are brought back into step before the
        // next read.
        Resume();
    }
    std::uint64_t Left() const { return m_Length - m_Pos; }
    // Puts the stream back where this glyph's reading stands, after a
    // component has been read elsewhere.
    void Resume() { Seek(m_Stream, m_Start + m_Pos); }

private:
    IStream* m_Stream;
    std::uint64_t m_Start;
    std::uint64_t m_Length;
    // Bytes consumed so far, counted from m_Start. It already has its initial 0 when the
    // constructor body calls Resume.
    std::uint64_t m_Pos = 0;
};

// An outline while it is read; components append to it.
struct OutlineBuild
{
    // The box is in font units, while x and y below are in em units.
    std::int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    // Index of the last point of each contour, counted through the whole outline, so contours
    // share one run of points in flags, x and y.
    std::vector<std::uint16_t> endPoints;
    std::vector<std::uint8_t> flags;
    std::vector<double> x, y;
    // The glyph whose metrics go with this outline: the glyph itself, unless a component flagged
    // 0x200 replaces it.
    std::uint16_t metricsIndex = 0;
};

// The state of one glyph's extraction through its components.
struct ExtractState
{
    // Glyph indices from the outermost glyph down to the one being read at chain[depth]. The extra
    // entry is for the outermost glyph, which is not a component.
    std::uint16_t chain[kMaxGlyphNesting + 1];
    int depth = 0;
    // Counts components over the whole extraction and is not lowered on return, so it limits wide
    // composites as well as deep ones.
    int components = 0;
};

// Converts back to font units, dropping the fraction: 0.0306 em at 1000 units gives 30.6, hence
// 30. The clamp comes before the cast because casting a double outside the 16-bit range is
// undefined.
std::int16_t FontUnits(double emValue, std::uint16_t unitsPerEm)
{
    const double v = std::trunc(emValue * unitsPerEm);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

void Widen(OutlineBuild& o, std::int16_t x, std::int16_t y)
{
    o.xMin = std::min(o.xMin, x);
    o.xMax = std::max(o.xMax, x);
    o.yMin = std::min(o.yMin, y);
    o.yMax = std::max(o.yMax, y);
}

// The span of glyph index's data within glyf: [start, end).
void GlyphSpan(const FontFileInfo* font, std::uint16_t index, std::uint32_t& start, std::uint32_t& end)
{
    // Loca_Offsets has numGlyphs + 1 entries, so index + 1 is valid for an index below numGlyphs,
    // which ReadGlyph checks before calling.
    start = font->Loca_Offsets[index];
    end = font->Loca_Offsets[index + 1];
    Require(start <= end && end <= font->Glyf_Length, "ExtractGlyphOutline");
}

// Expects the cursor just after the glyph header and contours above zero. The data is taken
// strictly in stream order: end points, instructions, flags, x coordinates, y coordinates.
void ReadSimpleGlyph(FontFileInfo* font, GlyphData& data, int contours, OutlineBuild& o)
{
    o.endPoints.resize(static_cast<std::size_t>(contours));
    for (int k = 0; k < contours; ++k)
    {
        o.endPoints[k] = data.UShort();
        // Each contour ends after the previous one: no empty or wrapped contour.
        Require(k == 0 || o.endPoints[k] > o.endPoints[k - 1], "ExtractGlyphOutline", kCannotReadFont);
    }
    // A last index of at most 65534 means at most 65535 points, which still fits the 16-bit
    // Point_Count of the finished outline.
    Require(o.endPoints.back() < 0xFFFF, "ExtractGlyphOutline", kCannotReadFont);
    // The instructions are not used, but their length has to be read to find where the flags
    // begin.
    data.Skip(data.UShort());

    const std::size_t count = std::size_t(o.endPoints.back()) + 1;
    // Two bytes of flags (a flag and its repeat count) cover 256 points at
    // most: more points than that cannot be in the data left.
    Require(count <= 128 * data.Left(), "ExtractGlyphOutline");
    o.flags.assign(count, 0);
    // Flags are run-length packed: a byte with bit 0x8 is followed by a repeat count. The bytes
    // 0x09 and 3 give four points the flag 0x09.
    for (std::size_t i = 0; i < count;)
    {
        const std::uint8_t f = data.Byte();
        o.flags[i++] = f;
        if ((f & 0x8) != 0)
        {
            const std::size_t n = data.Byte();
            for (std::size_t k = 0; k < n && i < count; ++k)
                o.flags[i++] = f;
            // A repeat count past the last point only advances past it.
        }
    }

    const double scale = 1.0 / font->unitsPerEm;
    // Decodes one axis as differences from the previous point. With byteBit set, one byte follows
    // and sameBit gives its sign; without it, sameBit means no change and otherwise a signed
    // 16-bit difference follows. From x = 100 with a byte of 30, flag 0x12 gives 130 and 0x02
    // gives 70, while flag 0x10 reads nothing and keeps 100.
    auto coordinates = [&](std::vector<double>& out, std::uint8_t byteBit, std::uint8_t sameBit, bool isX)
    {
        out.assign(count, 0.0);
        // The running value carries on across contour boundaries; it is reset per axis, not per
        // contour.
        std::int16_t v = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint8_t f = o.flags[i];
            if ((f & byteBit) != 0)
            {
                const int d = data.Byte();
                v = Signed16(Wrap16((f & sameBit) != 0 ? v + d : v - d));
            }
            else if ((f & sameBit) == 0)
                v = Signed16(Wrap16(v + data.Short()));
            // The box read from the glyph header is widened by the actual points, so it encloses
            // them even when the header's figures are too small.
            if (isX)
            {
                o.xMin = std::min(o.xMin, v);
                o.xMax = std::max(o.xMax, v);
            }
            else
            {
                o.yMin = std::min(o.yMin, v);
                o.yMax = std::max(o.yMax, v);
            }
            out[i] = v * scale;
        }
    };
    // Both calls consume the same cursor and the x values are stored before the y values, so their
    // order matters.
    coordinates(o.x, 0x2, 0x10, true);
    coordinates(o.y, 0x4, 0x20, false);
}

// Declared ahead because ReadGlyph and ReadCompositeGlyph call each other.
void ReadGlyph(FontFileInfo* font, std::uint16_t index, ExtractState& state, OutlineBuild& o);

// Reads component records until one lacks flag 0x20. Each placed component is read into an outline
// of its own, moved by its matrix and offset, and appended to o with its end points renumbered.
void ReadCompositeGlyph(FontFileInfo* font, GlyphData& data, ExtractState& state, OutlineBuild& o)
{
    const double em = 1.0 / font->unitsPerEm;
    std::uint16_t flags;
    do
    {
        flags = data.UShort();
        const std::uint16_t glyphIndex = data.UShort();
        double e, f;
        // Flag 0x1 selects 16-bit offsets instead of signed bytes. Either way they are consumed
        // even if the component is then left out, so the cursor reaches the next record.
        if ((flags & 0x1) != 0)
        {
            e = data.Short();
            f = data.Short();
        }
        else
        {
            // The cast restores the sign: a byte of 0xFE means -2.
            e = static_cast<std::int8_t>(data.Byte());
            f = static_cast<std::int8_t>(data.Byte());
        }
        double a = 1.0, b = 0.0, c = 0.0, d = 1.0;
        // Matrix entries are fixed-point numbers with 14 fraction bits, so a raw 8192 is 0.5. Flag
        // 0x8 gives one scale for both axes, 0x40 one for each axis and 0x80 all four entries;
        // without them the matrix stays the identity.
        if ((flags & 0x8) != 0)
            a = d = data.Short() / 16384.0;
        else if ((flags & 0x40) != 0)
        {
            a = data.Short() / 16384.0;
            d = data.Short() / 16384.0;
        }
        else if ((flags & 0x80) != 0)
        {
            a = data.Short() / 16384.0;
            b = data.Short() / 16384.0;
            c = data.Short() / 16384.0;
            d = data.Short() / 16384.0;
        }
        // Components anchored by point numbers are not placed.
        if ((flags & 0x2) == 0)
            continue;

        Require(glyphIndex < font->numGlyphs, "ExtractGlyphOutline", kCannotReadFont);
        if ((flags & 0x200) != 0)
            o.metricsIndex = glyphIndex;
        // The depth test comes first because chain[depth + 1] is written below and must stay
        // inside the array.
        Require(state.depth < kMaxGlyphNesting && ++state.components <= kMaxGlyphComponents,
                "ExtractGlyphOutline", kCannotReadFont);
        // A glyph that occurs among its own parents is an error. The same component used twice
        // side by side is allowed, since the chain holds just the glyphs still being read.
        for (int k = 0; k <= state.depth; ++k)
            Require(state.chain[k] != glyphIndex, "ExtractGlyphOutline", kCannotReadFont);

        // The part's own header box is not merged into o; the box grows from the transformed
        // points further down.
        OutlineBuild part;
        state.chain[++state.depth] = glyphIndex;
        ReadGlyph(font, glyphIndex, state, part);
        --state.depth;
        data.Resume();

        // Here continue goes to the test of flags at the foot of the loop, so an empty component
        // does not cut the list short.
        if (part.endPoints.empty())
            continue;
        // Shift for the part's end points: with 4 points already in o, an end point 3 of the part
        // becomes 7.
        const std::size_t base = o.flags.size();
        // Keeps the totals within the 16-bit unsigned point count and the signed contour count
        // that ExtractGlyphOutline casts them to.
        Require(base + part.flags.size() <= 0xFFFF && o.endPoints.size() + part.endPoints.size() <= 0x7FFF,
                "ExtractGlyphOutline", kCannotReadFont);
        for (std::uint16_t end : part.endPoints)
            o.endPoints.push_back(static_cast<std::uint16_t>(end + base));
        for (std::size_t i = 0; i < part.flags.size(); ++i)
        {
            const double px = part.x[i], py = part.y[i];
            // The offset is added after the matrix and is not scaled by it. With a = 0.5, c = 0, e
            // = 512 and 2048 units per em, px = 0.5 gives 0.25 + 0.25 = 0.5.
            const double nx = a * px + c * py + e * em;
            const double ny = b * px + d * py + f * em;
            o.flags.push_back(part.flags[i]);
            o.x.push_back(nx);
            o.y.push_back(ny);
            Widen(o, FontUnits(nx, font->unitsPerEm), FontUnits(ny, font->unitsPerEm));
        }
    } while ((flags & 0x20) != 0);
}

// Reads one glyph, simple or composite, into a fresh OutlineBuild. It leaves the stream wherever
// the glyph's reading ended, so a caller in the middle of another glyph has to call Resume.
void ReadGlyph(FontFileInfo* font, std::uint16_t index, ExtractState& state, OutlineBuild& o)
{
    Require(index < font->numGlyphs, "ExtractGlyphOutline", kCannotReadFont);
    // Set before the data is read, so that an empty glyph has it too and a component can still
    // override it.
    o.metricsIndex = index;
    std::uint32_t start, end;
    GlyphSpan(font, index, start, end);
    // Glyph data of length 0 is an empty glyph.
    if (start == end)
        return;
    // GlyphSpan has checked that start does not exceed end, so the length cannot wrap.
    GlyphData data(font->Stream, std::uint64_t(font->Glyf_Offset) + start, end - start);
    const std::int16_t contours = data.Short();
    o.xMin = data.Short();
    o.yMin = data.Short();
    o.xMax = data.Short();
    o.yMax = data.Short();
    // The sign of the contour count tells the two layouts apart. A count of zero keeps the
    // header's box but adds no points.
    if (contours > 0)
        ReadSimpleGlyph(font, data, contours, o);
    else if (contours < 0)
        ReadCompositeGlyph(font, data, state, o);
}

std::uint16_t Format4Lookup(FontFileInfo* font, std::uint32_t c)
{
    std::uint32_t j = 0;
    // Takes the first segment whose end is not below c, which relies on the segments being stored
    // in ascending order of their ends.
    while (j < font->segCount && font->endCount[j] < c)
        ++j;
    // Either c lies beyond the last segment or it falls in a gap before the segment found; both
    // give glyph 0.
    if (j == font->segCount || c < font->startCount[j])
        return 0;
    // The sum is meant to wrap, which is how a delta can be negative: c = 65 with idDelta 65500
    // gives 65565 - 65536 = 29.
    if (font->idRangeOffset[j] == 0)
        return Wrap16(c + font->idDelta[j]);
    // The stored offset counts bytes from its own entry in the idRangeOffset array, hence the 2 *
    // j. With the array at 1000, j = 2, an offset of 8 and c three past the segment's start, the
    // position is 1000 + 4 + 8 + 6 = 1018.
    const std::uint64_t position = std::uint64_t(font->Range_Offset_Position) + 2 * j +
                                   font->idRangeOffset[j] + 2 * (c - font->startCount[j]);
    Require(Within(position, 2, font->Format4_End), "ProcessFormat4Glyph");
    Seek(font->Stream, position);
    const std::uint16_t g = readUSHORT(font->Stream);
    // A stored 0 means no glyph and is returned as it is, without the delta.
    return g == 0 ? 0 : Wrap16(g + font->idDelta[j]);
}

// Works on a font whose tables were read in part, as null arrays are passed over. The stream, the
// name, the cached glyphs and Cmap_Offset are left alone.
void ReleaseTables(FontFileInfo* font)
{
    FreeArray(font->Loca_Offsets);
    FreeArray(font->Hmtx);
    for (unsigned k = 0; font->Kern_Subtables != nullptr && k < font->Kern_Subtable_Count; ++k)
        FreeArray(font->Kern_Subtables[k].Pairs);
    FreeArray(font->Kern_Subtables);
    font->Kern_Subtable_Count = 0;
    FreeArray(font->startCount);
    FreeArray(font->endCount);
    FreeArray(font->idDelta);
    FreeArray(font->idRangeOffset);
    // A count of zero makes ProcessFormat4Glyph load the segment arrays again at its next call.
    font->segCount = 0;
}

// These deleters let a unique_ptr release a half-built outline or glyph, nested arrays included,
// when an exception leaves the function building it.
struct OutlineDeleter
{
    void operator()(GlyphOutline* o) const { FreeGlyphOutline(o); }
};
struct GlyphDeleter
{
    void operator()(GlyphStruct* g) const { FreeGlyph(g); }
};

} // namespace

// ---- Big-endian readers ----

std::int16_t readSHORT(IStream* stream)
{
    std::uint8_t b[2];
    ReadBytes(stream, b, 2, "readSHORT");
    // The high byte comes first: the bytes FF FE form 0xFFFE, which is -2.
    return Signed16(static_cast<std::uint16_t>((b[0] << 8) | b[1]));
}

std::uint16_t readUSHORT(IStream* stream)
{
    std::uint8_t b[2];
    ReadBytes(stream, b, 2, "readUSHORT");
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::int32_t readLONG(IStream* stream)
{
    std::uint8_t b[4];
    ReadBytes(stream, b, 4, "readLONG");
    // Each byte is widened to unsigned before the shift, so that moving the top byte up by 24 bits
    // cannot overflow a signed int.
    const std::uint32_t v =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    return static_cast<std::int32_t>(v);
}

std::uint32_t readULONG(IStream* stream)
{
    std::uint8_t b[4];
    ReadBytes(stream, b, 4, "readULONG");
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// ---- Opening and the tables ----

FontFileInfo* NewFontFileInfo(IStream* stream, int stringEncoding)
{
    // The stream belongs to this function from here on; an exception before it is handed to the
    // font deletes it.
    std::unique_ptr<IStream> owned(stream);
    auto* font = static_cast<FontFileInfo*>(QEL_CALLOC(1, sizeof(FontFileInfo), "FontFileInfo"));
    // An empty string rather than null, allocated with new[] to match the delete[] in OpenFontFile
    // and FreeFontInfo.
    font->File_Name = new qel_base::UCS2[1]{0};
    font->Stream = owned.release();
    // String encodings: 0 ascii, 1 utf8, 2 sys.
    static constexpr std::uint16_t kUnicodeFirst[4] = {0, 3, 1, 3};
    // Platform numbers in the order ProcessCharMap tries them. Repeated entries fill up the four
    // places; trying a platform again after it gave nothing changes no result.
    static constexpr std::uint16_t kMacintoshFirst[4] = {1, 3, 0, 3};
    static constexpr std::uint16_t kUnicodeOnly[4] = {0, 0, 0, 0};
    const std::uint16_t* order = (stringEncoding == 1 || stringEncoding == 2) ? kUnicodeFirst
                                 : stringEncoding == 0                        ? kMacintoshFirst
                                                                              : kUnicodeOnly;
    std::copy(order, order + 4, font->Platform_Order);
    // The font is not linked into a scene here; OpenFontFile does that, and until then the caller
    // has to free it.
    return font;
}

FontFileInfo* OpenFontFile(const char* fileName, int fontNumber, Parser* parser,
                           const std::shared_ptr<SceneData>& sceneData)
{
    qel_base::UCS2String name;
    if (fileName != nullptr)
    {
        if (!qel_base::UTF8toUCS2(fileName, name))
            throw qel_base::Exception("OpenFontFile", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                      "Cannot open font file.");
        // A built-in font has an empty name and is never found by one.
        for (FontFileInfo* font = sceneData->TTFonts; font != nullptr && !name.empty(); font = font->Next)
        {
            if (Parser::UCS2_strcmp(font->File_Name, name.c_str()) != 0)
                continue;
            // A known font may have had its stream closed. Opening it again keeps the tables and
            // glyphs already read.
            if (font->Stream == nullptr)
            {
                qel_base::UCS2String found;
                font->Stream =
                    Parser::Locate_File(parser, sceneData, font->File_Name, kTrueTypeFileType, found, true);
                if (font->Stream == nullptr)
                    throw qel_base::Exception("OpenFontFile", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                              "Cannot open font file.");
            }
            return font;
        }
    }

    qel_base::UCS2String found;
    IStream* stream = fileName != nullptr
                          ? Parser::Locate_File(parser, sceneData, name, kTrueTypeFileType, found, true)
                          : Parser::Internal_Font_File(fontNumber, found);
    if (stream == nullptr)
        throw qel_base::Exception("OpenFontFile", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                  "Cannot open font file.");
    FontFileInfo* font = NewFontFileInfo(stream, sceneData->stringEncoding);
    delete[] font->File_Name;
    // Nulled before the copy is attempted, so that FreeFontInfo does not delete the old name a
    // second time if the copy throws.
    font->File_Name = nullptr;
    try
    {
        font->File_Name = Parser::UCS2_strdup(found.c_str());
    }
    catch (...)
    {
        // The font is not in the scene's list yet and its Next is still null, so this frees just
        // the one font.
        FreeFontInfo(font);
        throw;
    }
    font->Next = sceneData->TTFonts;
    sceneData->TTFonts = font;
    return font;
}

FontFileInfo* ProcessFontFile(const char* fileName, int fontNumber, Parser* parser,
                              const std::shared_ptr<SceneData>& sceneData)
{
    FontFileInfo* font = OpenFontFile(fileName, fontNumber, parser, sceneData);
    // ReadFontTables sets Cmap_Offset as its last step, so zero means the tables were not read or
    // a read failed part way. The next call then starts again from the beginning.
    if (font->Cmap_Offset == 0)
        ReadFontTables(font);
    return font;
}

void ReadFontTables(FontFileInfo* font)
{
    IStream* s = font->Stream;
    ReleaseTables(font);

    s->seekg(0, qel_base::IOBase::seek_end);
    const std::int64_t size = s->tellg();
    Seek(s, 0);
    // Upper limit for the table checks below. A negative position from tellg counts as an empty
    // file, so those checks fail.
    font->File_Length = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size, 0, 0xFFFFFFFF));

    char tag[4];
    ReadBytes(s, tag, 4, "ProcessFontFile", kCannotReadTag);
    if (std::memcmp(tag, "ttcf", 4) == 0)
    {
        // A collection starts with its tag, a version and a font count; the offsets of its fonts
        // follow.
        readLONG(s);
        readULONG(s);
        // Only the first font of a collection is used.
        const std::uint32_t first = readULONG(s);
        Seek(s, first);
    }
    else
        Seek(s, 0);

    readLONG(s);
    const std::uint16_t numTables = readUSHORT(s);
    readUSHORT(s);
    readUSHORT(s);
    readUSHORT(s);

    // Indexes kTags as well as offset, length and present, so the order here and the order of the
    // tags must stay in step.
    enum
    {
        kCmap,
        kGlyf,
        kHead,
        kHhea,
        kHmtx,
        kKern,
        kLoca,
        kMaxp,
        kTableCount
    };
    static constexpr const char* kTags[kTableCount] = {"cmap", "glyf", "head", "hhea",
                                                       "hmtx", "kern", "loca", "maxp"};
    std::uint32_t offset[kTableCount] = {};
    std::uint32_t length[kTableCount] = {};
    bool present[kTableCount] = {};
    // Tables listed after the 40th are not looked at.
    for (int i = 0; i < std::min<int>(numTables, 40); ++i)
    {
        // A directory record holds the tag, a checksum that is not verified, the offset from the
        // start of the file and the length. If a tag occurs twice, the later record wins.
        ReadBytes(s, tag, 4, "ProcessFontFile", kCannotReadTag);
        readULONG(s);
        const std::uint32_t off = readULONG(s);
        const std::uint32_t len = readULONG(s);
        for (int t = 0; t < kTableCount; ++t)
        {
            if (std::memcmp(tag, kTags[t], 4) != 0)
                continue;
            offset[t] = off;
            length[t] = len;
            present[t] = true;
        }
    }
    for (int t = 0; t < kTableCount; ++t)
    {
        // Only kern may be absent; its offset and length then stay 0 and pass the range check.
        Require(present[t] || t == kKern, "ProcessFontFile", kCannotReadFont);
        Require(Within(offset[t], length[t], font->File_Length), "ProcessFontFile");
    }
    // An offset of zero would be taken for unread tables by ProcessFontFile.
    Require(offset[kCmap] != 0, "ProcessFontFile", kCannotReadFont);

    // glyf is needed by loca's checks.
    font->Glyf_Offset = offset[kGlyf];
    font->Glyf_Length = length[kGlyf];

    // The order follows the dependencies: head gives the loca entry size, maxp the glyph count
    // that sizes loca and hmtx, and hhea the number of full metrics that hmtx starts with.
    ProcessHeadTable(font, offset[kHead], length[kHead]);
    font->numGlyphs = ProcessMaxpTable(font, offset[kMaxp], length[kMaxp]);
    Require(font->numGlyphs != 0, "ProcessMaxpTable", kCannotReadFont);
    ProcessLocaTable(font, offset[kLoca], length[kLoca]);
    font->numberOfHMetrics = ProcessHheaTable(font, offset[kHhea], length[kHhea]);
    // Keeps the unsigned glyphs - metrics in ProcessHmtxTable from wrapping.
    Require(font->numberOfHMetrics <= font->numGlyphs, "ProcessHheaTable", kCannotReadFont);
    ProcessHmtxTable(font, offset[kHmtx], length[kHmtx]);
    if (present[kKern])
        ProcessKernTable(font, offset[kKern], length[kKern]);

    font->Cmap_Length = length[kCmap];
    font->Cmap_Offset = offset[kCmap];
}

void ProcessHeadTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    // The reads below take exactly 54 bytes: 16 up to the magic number, 4 ending with unitsPerEm,
    // 16 and 8 that are skipped, and 10 at the end.
    Require(length >= 54, "ProcessHeadTable", kCannotReadFont);
    IStream* s = font->Stream;
    Seek(s, offset);
    readLONG(s);
    readLONG(s);
    readULONG(s);
    const std::uint32_t magic = readULONG(s);
    readUSHORT(s);
    font->unitsPerEm = readUSHORT(s);
    for (int k = 0; k < 4; ++k)
        readULONG(s);
    for (int k = 0; k < 4; ++k)
        readSHORT(s);
    readUSHORT(s);
    readUSHORT(s);
    readSHORT(s);
    font->indexToLocFormat = readSHORT(s);
    readSHORT(s);
    Require(magic == kHeadMagic, "ProcessHeadTable", kCannotReadFont);
    // Coordinates are divided by it.
    Require(font->unitsPerEm != 0, "ProcessHeadTable", kCannotReadFont);
}

std::uint16_t ProcessMaxpTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    Require(length >= 6, "ProcessMaxpTable", kCannotReadFont);
    Seek(font->Stream, std::uint64_t(offset) + 4);
    return readUSHORT(font->Stream);
}

void ProcessLocaTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    // The short format stores half of each offset in 16 bits, so the values are doubled when read:
    // 300 means byte 600.
    const std::uint32_t entrySize = font->indexToLocFormat != 0 ? 4 : 2;
    const std::uint32_t glyphs = font->numGlyphs;
    // Entries for the glyphs themselves are required, but the closing one is optional. With 10
    // glyphs in the short format, 20 bytes are enough and 22 include the end.
    Require(std::uint64_t(glyphs) * entrySize <= length, "ProcessLocaTable");
    // The entry after the last glyph ends its data; without one the glyph
    // data runs to the end of glyf.
    const bool hasEnd = std::uint64_t(glyphs + 1) * entrySize <= length;
    font->Loca_Offsets = NewArray<std::uint32_t>(glyphs + 1);
    IStream* s = font->Stream;
    Seek(s, offset);
    for (std::uint32_t i = 0; i < glyphs + (hasEnd ? 1 : 0); ++i)
        font->Loca_Offsets[i] = entrySize == 4 ? readULONG(s) : 2u * readUSHORT(s);
    if (!hasEnd)
        font->Loca_Offsets[glyphs] = font->Glyf_Length;
}

std::uint16_t ProcessHheaTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    // The wanted count is the last 16-bit field of the 36 bytes, at offset 34.
    Require(length >= 36, "ProcessHheaTable", kCannotReadFont);
    Seek(font->Stream, std::uint64_t(offset) + 34);
    return readUSHORT(font->Stream);
}

void ProcessHmtxTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    const std::uint32_t metrics = font->numberOfHMetrics;
    const std::uint32_t glyphs = font->numGlyphs;
    // The first glyphs have an advance and a bearing, four bytes, and the rest a bearing alone.
    // With 2 metrics and 5 glyphs that is 8 + 6 = 14 bytes.
    Require(std::uint64_t(metrics) * 4 + std::uint64_t(glyphs - metrics) * 2 <= length, "ProcessHmtxTable");
    font->Hmtx = NewArray<Hmtx_Entry>(glyphs);
    IStream* s = font->Stream;
    Seek(s, offset);
    // Kept outside the loop so that glyphs after the last full metric repeat its advance; with 2
    // metrics, glyphs 2 and up use that of glyph 1.
    std::uint16_t advance = 0;
    for (std::uint32_t i = 0; i < glyphs; ++i)
    {
        if (i < metrics)
            advance = readUSHORT(s);
        font->Hmtx[i].advanceWidth = advance;
        font->Hmtx[i].lsb = readSHORT(s);
    }
}

void ProcessKernTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length)
{
    IStream* s = font->Stream;
    Require(length >= 4, "ProcessKernTable");
    Seek(s, std::uint64_t(offset) + 2);
    const std::uint16_t count = readUSHORT(s);
    // Each subtable has a header of six bytes at least.
    Require(std::uint64_t(count) * 6 <= length - 4, "ProcessKernTable");
    const std::uint64_t end = std::uint64_t(offset) + length;
    font->Kern_Subtables = NewArray<Kern_Subtable>(count, "ProcessKernTable");
    // Set as soon as the array exists, so that ReleaseTables finds the pair lists already attached
    // if a later subtable raises an exception.
    font->Kern_Subtable_Count = count;
    std::uint64_t position = std::uint64_t(offset) + 4;
    for (std::uint32_t k = 0; k < count; ++k)
    {
        Kern_Subtable& sub = font->Kern_Subtables[k];
        Require(Within(position, 6, end), "ProcessKernTable");
        Seek(s, position);
        readUSHORT(s);
        const std::uint16_t subLength = readUSHORT(s);
        sub.Coverage = readUSHORT(s);
        // The high byte of the coverage word is the subtable's format. Formats other than 0 are
        // stepped over by their own length, which must be at least the header's 6 bytes so that
        // the position moves on, and their pair list stays empty.
        if (sub.Coverage > 255)
        {
            Require(subLength >= 6 && Within(position, subLength, end), "ProcessKernTable");
            position += subLength;
            continue;
        }
        Require(Within(position + 6, 8, end), "ProcessKernTable");
        const std::uint16_t pairs = readUSHORT(s);
        readUSHORT(s);
        readUSHORT(s);
        readUSHORT(s);
        // The pairs are bounded by the table rather than by the subtable's
        // 16-bit length, which a large pair list overflows.
        Require(Within(position + 14, std::uint64_t(pairs) * 6, end), "ProcessKernTable");
        sub.Pairs = NewArray<Kern_Pair>(pairs, "Kern Pairs");
        sub.Pair_Count = pairs;
        for (std::uint32_t p = 0; p < pairs; ++p)
        {
            sub.Pairs[p].Left = readUSHORT(s);
            sub.Pairs[p].Right = readUSHORT(s);
            sub.Pairs[p].Value = readSHORT(s);
        }
        // The 6-byte header and 8 bytes of counts come before the pairs: 10 pairs advance the
        // position by 14 + 60 = 74.
        position += 14 + std::uint64_t(pairs) * 6;
    }
}

// ---- Character maps ----

std::uint16_t ProcessCharMap(FontFileInfo* font, std::uint16_t code)
{
    // Tries the platforms in order of preference and scans the whole cmap directory for each. The
    // first subtable with a supported format decides, even when it has no glyph for the code; the
    // choice does not depend on the code.
    IStream* s = font->Stream;
    const std::uint64_t cmap = font->Cmap_Offset;
    Require(font->Cmap_Length >= 4, "ProcessCharMap");
    Seek(s, cmap + 2);
    const std::uint16_t tables = readUSHORT(s);
    if (tables == 0)
        return 0;
    Require(Within(4, std::uint64_t(tables) * 8, font->Cmap_Length), "ProcessCharMap");
    for (std::uint16_t platform : font->Platform_Order)
    {
        Seek(s, cmap + 4);
        for (std::uint32_t t = 0; t < tables; ++t)
        {
            const std::uint16_t platformID = readUSHORT(s);
            readUSHORT(s);
            const std::uint32_t subtable = readULONG(s);
            if (platformID != platform)
                continue;
            // The subtable is read elsewhere in the stream, so the place in the directory is kept
            // for the case that its format is not supported.
            const std::int64_t remembered = s->tellg();
            Require(Within(subtable, 6, font->Cmap_Length), "ProcessCharMap");
            Seek(s, cmap + subtable);
            const std::uint16_t format = readUSHORT(s);
            const std::uint16_t subLength = readUSHORT(s);
            // Skips the last header field; the format functions take the stream position they are
            // called at as the start of their data.
            readUSHORT(s);
            if (format == 0 || format == 4 || format == 6)
            {
                Require(subLength >= 6 && Within(subtable, subLength, font->Cmap_Length), "ProcessCharMap");
                // An absolute file position. It fits 32 bits because the subtable lies within cmap
                // and cmap within File_Length.
                const auto end = static_cast<std::uint32_t>(cmap + subtable + subLength);
                const std::uint16_t glyph = format == 0   ? ProcessFormat0Glyph(font, code, end)
                                            : format == 4 ? ProcessFormat4Glyph(font, code, end)
                                                          : ProcessFormat6Glyph(font, code, end);
                // Lets ProcessCharacter pass the index on without testing it against the tables'
                // sizes.
                Require(glyph < font->numGlyphs, "ProcessCharMap", kCannotReadFont);
                return glyph;
            }
            Seek(s, static_cast<std::uint64_t>(remembered));
        }
    }
    return 0;
}

std::uint16_t ProcessFormat0Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end)
{
    IStream* s = font->Stream;
    const auto start = static_cast<std::uint64_t>(s->tellg());
    // The table is one glyph byte for each code from 0 to 255, so its full size is checked
    // whatever the code is.
    Require(Within(start, 256, end), "ProcessFormat0Glyph");
    if (code > 255)
        return 0;
    Seek(s, start + code);
    std::uint8_t glyph;
    ReadBytes(s, &glyph, 1, "ProcessFormat0Glyph");
    return glyph;
}

std::uint16_t ProcessFormat4Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end)
{
    IStream* s = font->Stream;
    // The segment arrays are read once per font. That works because ProcessCharMap settles on the
    // same subtable for each code.
    if (font->segCount == 0)
    {
        const auto start = static_cast<std::uint64_t>(s->tellg());
        // The font stores twice the number of segments.
        const std::uint16_t segCount = readUSHORT(s) / 2;
        // Header, four arrays of segCount entries and the pad between them.
        Require(Within(start, 8 + std::uint64_t(segCount) * 8 + 2, end), "ProcessFormat4Glyph");
        font->searchRange = readUSHORT(s);
        font->entrySelector = readUSHORT(s);
        font->rangeShift = readUSHORT(s);
        // Arrays left by a read that failed part way are replaced.
        FreeArray(font->endCount);
        FreeArray(font->startCount);
        FreeArray(font->idDelta);
        FreeArray(font->idRangeOffset);
        font->endCount = NewArray<std::uint16_t>(segCount);
        font->startCount = NewArray<std::uint16_t>(segCount);
        font->idDelta = NewArray<std::uint16_t>(segCount);
        font->idRangeOffset = NewArray<std::uint16_t>(segCount);
        for (std::uint32_t j = 0; j < segCount; ++j)
            font->endCount[j] = readUSHORT(s);
        readUSHORT(s);
        for (std::uint32_t j = 0; j < segCount; ++j)
            font->startCount[j] = readUSHORT(s);
        for (std::uint32_t j = 0; j < segCount; ++j)
            font->idDelta[j] = readUSHORT(s);
        // Offsets in idRangeOffset are relative to the array's own place in the file, so
        // Format4Lookup needs this position later.
        font->Range_Offset_Position = static_cast<std::uint32_t>(s->tellg());
        for (std::uint32_t j = 0; j < segCount; ++j)
            font->idRangeOffset[j] = readUSHORT(s);
        font->Format4_End = end;
        // Set after the arrays are complete: a read that fails earlier leaves it at 0, and the
        // next call loads them afresh.
        font->segCount = segCount;
        if (segCount == 0)
        {
            FreeArray(font->endCount);
            FreeArray(font->startCount);
            FreeArray(font->idDelta);
            FreeArray(font->idRangeOffset);
            return 0;
        }
    }
    std::uint16_t glyph = Format4Lookup(font, code);
    // Symbol fonts place their characters at 0xF000 and up.
    if (glyph == 0 && code <= 255)
        glyph = Format4Lookup(font, code + 0xF000u);
    return glyph;
}

std::uint16_t ProcessFormat6Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end)
{
    IStream* s = font->Stream;
    const auto start = static_cast<std::uint64_t>(s->tellg());
    const std::uint16_t first = readUSHORT(s);
    const std::uint16_t count = readUSHORT(s);
    Require(Within(start + 4, std::uint64_t(count) * 2, end), "ProcessFormat6Glyph");
    // The table covers one dense range of codes: first = 32 with count = 95 holds 32 to 126, and
    // code 65 is then entry 33, 66 bytes in.
    if (code < first || code >= std::uint32_t(first) + count)
        return 0;
    Seek(s, start + 4 + 2 * std::uint64_t(code - first));
    return readUSHORT(s);
}

// ---- Glyphs ----

GlyphOutline* ExtractGlyphOutline(FontFileInfo* font, std::uint16_t index, std::uint16_t code)
{
    OutlineBuild build;
    // Needed for the space, which does not go through ReadGlyph.
    build.metricsIndex = index;
    Require(index < font->numGlyphs, "ExtractGlyphOutline", kCannotReadFont);
    // The space never has contours, whatever the font holds for it.
    if (code != 32)
    {
        ExtractState state;
        // The outermost glyph opens the chain, so a component that refers back to it is caught.
        state.chain[0] = index;
        ReadGlyph(font, index, state, build);
    }

    std::unique_ptr<GlyphOutline, OutlineDeleter> outline(
        static_cast<GlyphOutline*>(QEL_CALLOC(1, sizeof(GlyphOutline), "ttf")));
    const std::size_t contours = build.endPoints.size();
    const std::size_t points = build.flags.size();
    outline->numberOfContours = static_cast<std::int16_t>(contours);
    outline->xMin = build.xMin;
    outline->yMin = build.yMin;
    outline->xMax = build.xMax;
    outline->yMax = build.yMax;
    outline->Point_Count = static_cast<std::uint16_t>(points);
    outline->Metrics_Index = build.metricsIndex;
    // An outline without contours gets no arrays; ConvertOutlineToGlyph returns before it would
    // read them.
    if (contours != 0)
    {
        outline->End_Points = NewArray<std::uint16_t>(contours);
        outline->Point_Flags = NewArray<std::uint8_t>(points);
        outline->X = NewArray<double>(points);
        outline->Y = NewArray<double>(points);
        std::copy(build.endPoints.begin(), build.endPoints.end(), outline->End_Points);
        std::copy(build.flags.begin(), build.flags.end(), outline->Point_Flags);
        std::copy(build.x.begin(), build.x.end(), outline->X);
        std::copy(build.y.begin(), build.y.end(), outline->Y);
    }
    // Ownership passes to the caller, who frees the outline with FreeGlyphOutline.
    return outline.release();
}

void FreeGlyphOutline(GlyphOutline* outline)
{
    if (outline == nullptr)
        return;
    FreeArray(outline->End_Points);
    FreeArray(outline->Point_Flags);
    FreeArray(outline->X);
    FreeArray(outline->Y);
    QEL_FREE(outline);
}

// Splits the outline's single run of points into separate arrays per contour. The outline is only
// read, so the caller still has to free it.
GlyphStruct* ConvertOutlineToGlyph(FontFileInfo* font, const GlyphOutline* outline)
{
    std::unique_ptr<GlyphStruct, GlyphDeleter> glyph(
        static_cast<GlyphStruct*>(QEL_CALLOC(1, sizeof(GlyphStruct), "ttf")));
    glyph->xMin = outline->xMin;
    glyph->yMin = outline->yMin;
    glyph->xMax = outline->xMax;
    glyph->yMax = outline->yMax;
    glyph->Units_Per_Em = font->unitsPerEm;
    glyph->Metrics_Index = outline->Metrics_Index;
    const int contours = std::max<int>(outline->numberOfContours, 0);
    if (contours == 0)
        return glyph.release();
    glyph->Contours = NewArray<Glyph_Contour>(static_cast<std::size_t>(contours));
    glyph->numberOfContours = static_cast<std::int16_t>(contours);
    std::uint32_t first = 0;
    for (int k = 0; k < contours; ++k)
    {
        const std::uint32_t last = outline->End_Points[k];
        QEL_INTERNAL_ASSERT(last >= first && last < outline->Point_Count, "contour end points increase");
        const std::uint32_t n = last - first + 1;
        Glyph_Contour& c = glyph->Contours[k];
        // One extra entry repeats the contour's first point, so that point i + 1 exists for the
        // last point too; Point_Count leaves it out. With end points 3 and 7, the second contour
        // has first = 4 and n = 4, and its fifth entry copies point 4.
        c.Point_Flags = NewArray<std::uint8_t>(n + 1);
        c.X = NewArray<double>(n + 1);
        c.Y = NewArray<double>(n + 1);
        c.Point_Count = static_cast<std::uint16_t>(n);
        for (std::uint32_t i = 0; i <= n; ++i)
        {
            const std::uint32_t from = first + (i == n ? 0 : i);
            c.Point_Flags[i] = outline->Point_Flags[from];
            c.X[i] = outline->X[from];
            c.Y[i] = outline->Y[from];
        }
        first = last + 1;
    }
    return glyph.release();
}

GlyphStruct* ExtractGlyphInfo(FontFileInfo* font, std::uint16_t index, std::uint16_t code)
{
    std::unique_ptr<GlyphOutline, OutlineDeleter> outline(ExtractGlyphOutline(font, index, code));
    GlyphStruct* glyph = ConvertOutlineToGlyph(font, outline.get());
    glyph->Char_Code = code;
    glyph->Glyph_Index = index;
    glyph->Metrics_Index = outline->Metrics_Index;
    return glyph;
}

void FreeGlyph(GlyphStruct* glyph)
{
    if (glyph == nullptr)
        return;
    for (int k = 0; glyph->Contours != nullptr && k < glyph->numberOfContours; ++k)
    {
        FreeArray(glyph->Contours[k].Point_Flags);
        FreeArray(glyph->Contours[k].X);
        FreeArray(glyph->Contours[k].Y);
    }
    FreeArray(glyph->Contours);
    QEL_FREE(glyph);
}

// Returns the cached glyph for a code, reading it on first use. The glyph belongs to the font's
// list and must not be freed by the caller.
GlyphStruct* ProcessCharacter(FontFileInfo* font, std::uint16_t code, std::uint16_t* index)
{
    for (GlyphStruct* g = font->Glyphs; g != nullptr; g = g->Next)
    {
        if (g->Char_Code == code)
        {
            *index = g->Glyph_Index;
            return g;
        }
    }
    *index = ProcessCharMap(font, code);
    for (GlyphStruct* g = font->Glyphs; g != nullptr; g = g->Next)
    {
        // Several codes can share a glyph. It keeps the code it was first read for, so the others
        // reach it here, after a cmap lookup each time.
        if (g->Glyph_Index == *index)
            return g;
    }
    GlyphStruct* glyph = ExtractGlyphInfo(font, *index, code);
    // Linked once it is complete, so an exception during extraction leaves the list as it was.
    glyph->Next = font->Glyphs;
    font->Glyphs = glyph;
    return glyph;
}

// Frees the font given and those linked after it, so passing the head of a scene's list releases
// the whole list; null does nothing.
void FreeFontInfo(FontFileInfo* info)
{
    while (info != nullptr)
    {
        // Taken before the font's memory is released.
        FontFileInfo* next = info->Next;
        delete info->Stream;
        delete[] info->File_Name;
        ReleaseTables(info);
        for (GlyphStruct* g = info->Glyphs; g != nullptr;)
        {
            GlyphStruct* after = g->Next;
            FreeGlyph(g);
            g = after;
        }
        QEL_FREE(info);
        info = next;
    }
}

} // namespace qel
