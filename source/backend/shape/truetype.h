// TrueType font reader: the table directory, the tables text layout needs
// (head, maxp, loca, hhea, hmtx, kern, cmap, glyf), character maps of
// formats 0, 4 and 6, and glyph outlines, simple and composite, turned into
// closed contours of straight and quadratic segments in em units.
//
// Fonts and their glyphs are cached per scene in SceneData::TTFonts and freed
// with the scene data. Everything is read on the parsing thread; the cached
// glyphs are then shared read-only by render threads.
//
// Font files are outside input: every count, offset and index read from one
// is checked against the table that holds it and against the file before it
// is used, so a damaged font raises qel_base::Exception (code -17) instead of
// reading out of bounds, recursing without end or allocating what the file
// cannot hold.
#ifndef QEL_BACKEND_SHAPE_TRUETYPE_H
#define QEL_BACKEND_SHAPE_TRUETYPE_H

#include <cstdint>
#include <memory>

#include "base/types.h"

namespace qel_base
{
class IStream;
}

namespace qel
{

class Parser;
class SceneData;

struct Kern_Pair
{
    std::uint16_t Left;
    std::uint16_t Right;
    std::int16_t Value; // font units
};

struct Kern_Subtable
{
    std::uint16_t Coverage;
    std::uint16_t Pair_Count;
    Kern_Pair* Pairs; // null when Pair_Count is 0 (also for formats other than 0)
};

// Horizontal metrics of one glyph, in font units.
struct Hmtx_Entry
{
    std::uint16_t advanceWidth;
    std::int16_t lsb;
};

// One closed contour: entry Point_Count repeats entry 0. Bit 0x1 of a flag
// marks an on-curve point; the others are quadratic control points.
struct Glyph_Contour
{
    std::uint16_t Point_Count;
    std::uint8_t* Point_Flags; // Point_Count + 1
    double* X;                 // Point_Count + 1, em units
    double* Y;                 // Point_Count + 1, em units
};

// A glyph as read from glyf; lives only while the glyph is extracted.
struct GlyphOutline
{
    std::int16_t numberOfContours;
    std::int16_t xMin, yMin, xMax, yMax;
    std::uint16_t Point_Count;
    std::uint16_t* End_Points; // numberOfContours entries: each contour's last point
    std::uint8_t* Point_Flags; // Point_Count entries
    double* X;                 // Point_Count entries, em units
    double* Y;                 // Point_Count entries, em units
    std::uint16_t Metrics_Index;
};

// A cached glyph. The box is in font units; the contours in em units.
struct GlyphStruct
{
    std::int16_t numberOfContours;
    std::int16_t xMin, yMin, xMax, yMax;
    std::uint16_t Glyph_Index;
    Glyph_Contour* Contours; // numberOfContours entries, null when there are none
    std::uint16_t Units_Per_Em;
    GlyphStruct* Next;
    std::uint16_t Char_Code;
    std::uint16_t Metrics_Index; // the glyph whose horizontal metrics apply
};

// One cached font of a scene.
struct FontFileInfo
{
    qel_base::UCS2* File_Name; // the name it was found under; empty for a built-in font
    qel_base::IStream* Stream; // null while the font is closed
    std::uint16_t Platform_Order[4];
    std::uint32_t Cmap_Offset; // non-zero once the tables have been read
    std::uint32_t Glyf_Offset;
    std::uint16_t numGlyphs;
    std::uint16_t unitsPerEm;
    std::int16_t indexToLocFormat;
    std::uint32_t* Loca_Offsets; // numGlyphs + 1 entries, relative to glyf: glyph i spans [i], [i + 1]
    GlyphStruct* Glyphs;         // newest first
    std::uint16_t Kern_Subtable_Count;
    Kern_Subtable* Kern_Subtables;
    std::uint16_t numberOfHMetrics;
    Hmtx_Entry* Hmtx; // numGlyphs entries

    // The format-4 character map, read on first use.
    std::uint32_t Range_Offset_Position;
    std::uint16_t segCount;
    std::uint16_t searchRange;
    std::uint16_t entrySelector;
    std::uint16_t rangeShift;
    std::uint16_t* startCount;
    std::uint16_t* endCount;
    std::uint16_t* idDelta;
    std::uint16_t* idRangeOffset;

    FontFileInfo* Next;

    // Limits for the checks on outside data: the length of the font's data
    // (from the start of the stream, a collection's font included), the
    // lengths of the tables read on demand, and the end of the format-4 map.
    std::uint32_t File_Length;
    std::uint32_t Cmap_Length;
    std::uint32_t Glyf_Length;
    std::uint32_t Format4_End;
};

// Composite glyphs nest at most this deep, and one glyph takes at most this
// many components in all its levels; more is refused.
constexpr int kMaxGlyphNesting = 16;
constexpr int kMaxGlyphComponents = 1024;

// Big-endian readers; an end of stream raises code -17 with
// "Cannot read TrueType font file.".
std::int16_t readSHORT(qel_base::IStream* stream);
std::uint16_t readUSHORT(qel_base::IStream* stream);
std::int32_t readLONG(qel_base::IStream* stream);
std::uint32_t readULONG(qel_base::IStream* stream);

// Opens the font (file name, or null for built-in font fontNumber) through
// the scene's cache and reads its tables once.
FontFileInfo* ProcessFontFile(const char* fileName, int fontNumber, Parser* parser,
                              const std::shared_ptr<SceneData>& sceneData);
// Finds the font in the scene's cache or creates an entry; opens its stream.
FontFileInfo* OpenFontFile(const char* fileName, int fontNumber, Parser* parser,
                           const std::shared_ptr<SceneData>& sceneData);

// A new zero-filled font record over stream (owned by the record from now
// on), searching character maps in the order the string encoding chooses;
// not put on any list. FreeFontInfo frees it.
FontFileInfo* NewFontFileInfo(qel_base::IStream* stream, int stringEncoding);
// Reads the collection header, the table directory and the tables of an
// open font whose tables have not been read yet (steps after opening of
// ProcessFontFile).
void ReadFontTables(FontFileInfo* font);

// The table readers, each given the table's offset and length from the
// directory; a table too short for what it declares is refused.
void ProcessHeadTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);
std::uint16_t ProcessMaxpTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);
void ProcessLocaTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);
std::uint16_t ProcessHheaTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);
void ProcessHmtxTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);
void ProcessKernTable(FontFileInfo* font, std::uint32_t offset, std::uint32_t length);

// The glyph index of a character (UCS-2 unit), 0 when unmapped. Always below
// numGlyphs: a map that gives a larger index is refused.
std::uint16_t ProcessCharMap(FontFileInfo* font, std::uint16_t code);
// One character-map format each, the stream positioned behind the
// subtable's header; end is the file position where the subtable ends.
std::uint16_t ProcessFormat0Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end);
std::uint16_t ProcessFormat4Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end);
std::uint16_t ProcessFormat6Glyph(FontFileInfo* font, std::uint16_t code, std::uint32_t end);

// A new outline of glyph index; freed by FreeGlyphOutline.
GlyphOutline* ExtractGlyphOutline(FontFileInfo* font, std::uint16_t index, std::uint16_t code);
void FreeGlyphOutline(GlyphOutline* outline);
// A new glyph made of the outline's closed contours; freed by FreeGlyph.
GlyphStruct* ConvertOutlineToGlyph(FontFileInfo* font, const GlyphOutline* outline);
// Outline and conversion; the glyph is not put in the cache.
GlyphStruct* ExtractGlyphInfo(FontFileInfo* font, std::uint16_t index, std::uint16_t code);
void FreeGlyph(GlyphStruct* glyph);
// The cached glyph of a character (by character code, then by glyph index),
// extracted and cached on first use; index receives its glyph index.
GlyphStruct* ProcessCharacter(FontFileInfo* font, std::uint16_t code, std::uint16_t* index);

// Frees the whole list (null allowed).
void FreeFontInfo(FontFileInfo* info);

// ---- Glyph objects (text) below ----

} // namespace qel

#endif
