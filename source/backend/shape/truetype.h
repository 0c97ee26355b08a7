// Cached TrueType font information of a scene. Holds for now only the list
// link and its release; the font tables and glyph outlines join it with the
// text shape.
#ifndef QEL_BACKEND_SHAPE_TRUETYPE_H
#define QEL_BACKEND_SHAPE_TRUETYPE_H

namespace qel
{

struct FontFileInfo
{
    FontFileInfo* next = nullptr;
};

// Frees the whole list (null allowed).
inline void FreeFontInfo(FontFileInfo* info)
{
    while (info != nullptr)
    {
        FontFileInfo* next = info->next;
        delete info;
        info = next;
    }
}

} // namespace qel

#endif
