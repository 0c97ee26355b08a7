// Small pieces shared by the parser's source files: the file types under
// which scene and include files are looked for, the kinds of identifiers
// that declarations assign, and copies of name texts.
#ifndef QEL_BACKEND_PARSER_PARSERUTIL_H
#define QEL_BACKEND_PARSER_PARSERUTIL_H

#include <cstddef>
#include <cstring>

#include "backend/parser/reservedwords.h"
#include "base/types.h"

namespace qel
{

constexpr unsigned int kSceneFileType = 13;
constexpr unsigned int kIncludeFileType = 14;

// Whether a token begins a numeric value that is no colour and has no
// leading '+': the start set the expression, colour and data-file readers
// share, each adding its own tokens.
inline bool StartsNumericValue(int tokenId)
{
    switch (tokenId)
    {
    case FLOAT_FUNCT_TOKEN:
    case VECTOR_FUNCT_TOKEN:
    case DASH_TOKEN:
    case EXCLAMATION_TOKEN:
    case LEFT_ANGLE_TOKEN:
    case LEFT_PAREN_TOKEN:
    case U_TOKEN:
    case V_TOKEN:
    case UV_ID_TOKEN:
    case VECTOR_4D_ID_TOKEN:
    case FUNCT_ID_TOKEN:
    case VECTFUNCT_ID_TOKEN:
    case SPLINE_ID_TOKEN:
        return true;
    default:
        return false;
    }
}

// Kinds whose values are not numbers: a lone identifier of these kinds is
// copied, or passed by reference to a macro.
inline bool IsBlockIdentifierKind(int kind)
{
    switch (kind)
    {
    case CAMERA_ID_TOKEN:
    case COLOUR_MAP_ID_TOKEN:
    case FINISH_ID_TOKEN:
    case OBJECT_ID_TOKEN:
    case PIGMENT_ID_TOKEN:
    case TEXTURE_ID_TOKEN:
    case TNORMAL_ID_TOKEN:
    case TRANSFORM_ID_TOKEN:
    case PIGMENT_MAP_ID_TOKEN:
    case NORMAL_MAP_ID_TOKEN:
    case SLOPE_MAP_ID_TOKEN:
    case TEXTURE_MAP_ID_TOKEN:
    case RAINBOW_ID_TOKEN:
    case FOG_ID_TOKEN:
    case SKYSPHERE_ID_TOKEN:
    case STRING_ID_TOKEN:
    case MEDIA_ID_TOKEN:
    case DENSITY_ID_TOKEN:
    case INTERIOR_ID_TOKEN:
    case ARRAY_ID_TOKEN:
    case DENSITY_MAP_ID_TOKEN:
    case MATERIAL_ID_TOKEN:
        return true;
    default:
        return false;
    }
}

// Kinds that a declaration may assign besides floats, vectors and
// functions.
inline bool IsDeclarableKind(int kind)
{
    return IsBlockIdentifierKind(kind) || kind == COLOUR_ID_TOKEN || kind == UV_ID_TOKEN ||
           kind == VECTOR_4D_ID_TOKEN || kind == SPLINE_ID_TOKEN;
}

// A copy of a text, owned by the caller (delete[]).
inline char* CopyText(const char* s)
{
    const std::size_t n = std::strlen(s);
    char* copy = new char[n + 1];
    std::memcpy(copy, s, n + 1);
    return copy;
}

// A copy of a 16-bit text, owned by the caller (delete[]).
inline qel_base::UCS2* CopyUCS2(const qel_base::UCS2* s)
{
    std::size_t n = 0;
    while (s[n] != 0)
        ++n;
    auto* copy = new qel_base::UCS2[n + 1];
    std::memcpy(copy, s, (n + 1) * sizeof(qel_base::UCS2));
    return copy;
}

} // namespace qel

#endif
