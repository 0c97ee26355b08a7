// Reads arbitrary bytes as a TrueType font from memory, then maps characters
// through its character maps and extracts glyphs through the glyph cache and
// by glyph index, checking that every glyph read is a set of closed contours.
#include <cmath>
#include <cstdint>

#include "backend/shape/truetype.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"

namespace
{

void CheckGlyph(const qel::GlyphStruct* g)
{
    if (g->numberOfContours < 0 || (g->numberOfContours == 0) != (g->Contours == nullptr))
        __builtin_trap();
    for (int k = 0; k < g->numberOfContours; ++k)
    {
        const qel::Glyph_Contour& c = g->Contours[k];
        const int n = c.Point_Count;
        if (n == 0 || c.X[n] != c.X[0] || c.Y[n] != c.Y[0] || c.Point_Flags[n] != c.Point_Flags[0])
            __builtin_trap();
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(c.X[i]) || !std::isfinite(c.Y[i]))
                __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The three character-map search orders: ascii, utf8, any other encoding.
    qel::FontFileInfo* font =
        qel::NewFontFileInfo(new qel_base::IMemStream(data, size, 23), int(size % 3) * 3 / 2);
    try
    {
        qel::ReadFontTables(font);
        if (font->numberOfHMetrics > font->numGlyphs || font->numGlyphs == 0 || font->unitsPerEm == 0)
            __builtin_trap();
        static const std::uint16_t codes[] = {0,    32,    'A',   'a',    'Z',    0xE9,
                                              0xFF, 0x100, 0x416, 0x2010, 0xF041, 0xFFFF};
        for (std::uint16_t code : codes)
        {
            try
            {
                std::uint16_t index = 0;
                const qel::GlyphStruct* g = qel::ProcessCharacter(font, code, &index);
                if (index >= font->numGlyphs || g->Metrics_Index >= font->numGlyphs)
                    __builtin_trap();
                CheckGlyph(g);
            }
            catch (const qel_base::Exception&)
            {
            }
        }
        for (unsigned index = 0; index < font->numGlyphs && index < 64; ++index)
        {
            try
            {
                qel::GlyphStruct* g = qel::ExtractGlyphInfo(font, std::uint16_t(index), 0x41);
                CheckGlyph(g);
                qel::FreeGlyph(g);
            }
            catch (const qel_base::Exception&)
            {
            }
        }
    }
    catch (const qel_base::Exception&)
    {
        // A refused font keeps no tables marked as read.
        if (font->Cmap_Offset != 0)
            __builtin_trap();
    }
    qel::FreeFontInfo(font);
    return 0;
}
