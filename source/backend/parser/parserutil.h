// Small pieces shared by the parser's source files: the file types under
// which scene and include files are looked for, the kinds of identifiers
// that declarations assign, copies of name texts, the check of an expected
// token, tables from keyword tokens to constants and a held symbol-table
// entry.
#ifndef QEL_BACKEND_PARSER_PARSERUTIL_H
#define QEL_BACKEND_PARSER_PARSERUTIL_H

#include <cstddef>
#include <cstring>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "base/types.h"

namespace qel
{

constexpr unsigned int kSceneFileType = 13;
constexpr unsigned int kIncludeFileType = 14;
// User data files have no extensions: they are looked for as written.
constexpr unsigned int kUserDataFileType = 18;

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

// Whether a token begins a string expression: a literal, a string
// identifier or a string function.
inline bool StartsStringExpression(int tokenId)
{
    switch (tokenId)
    {
    case STRING_LITERAL_TOKEN:
    case DATETIME_TOKEN:
    case STR_TOKEN:
    case VSTR_TOKEN:
    case CONCAT_TOKEN:
    case CHR_TOKEN:
    case SUBSTR_TOKEN:
    case STRING_ID_TOKEN:
    case STRUPR_TOKEN:
    case STRLWR_TOKEN:
        return true;
    default:
        return false;
    }
}

// Kinds whose values are not numbers: a lone identifier of these kinds is
// Whether a token can begin a float expression where a keyword or a vector
// could stand instead: a number, float identifier or float function, a
// function identifier, a sign, '!' or '('.
inline bool StartsFloatExpression(int tokenId)
{
    switch (tokenId)
    {
    case FLOAT_FUNCT_TOKEN:
    case FUNCT_ID_TOKEN:
    case PLUS_TOKEN:
    case DASH_TOKEN:
    case EXCLAMATION_TOKEN:
    case LEFT_PAREN_TOKEN:
        return true;
    default:
        return false;
    }
}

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

// Reads the next token, which must be tokenId ('(' or ')' around arguments,
// for instance); any other is the parse error that expects it.
inline void RequireToken(Parser& parser, int tokenId)
{
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != tokenId)
        parser.Parse_Error(tokenId);
}

// Holds one reference on a symbol-table entry of a level for a scope, so
// that a directive or macro run meanwhile cannot free it; a null entry is
// ignored.
class EntryReference
{
public:
    EntryReference(Parser& parser, int level, Sym_Table_Entry* entry)
        : parser(parser), level(level), entry(entry)
    {
        parser.Acquire_Entry_Reference(entry);
    }
    ~EntryReference()
    {
        try
        {
            parser.Release_Entry_Reference(level, entry);
        }
        catch (...)
        {
            // A destructor must not throw; an underflow here follows an
            // error that ends the parse anyway.
        }
    }
    EntryReference(const EntryReference&) = delete;
    EntryReference& operator=(const EntryReference&) = delete;

private:
    Parser& parser;
    int level;
    Sym_Table_Entry* entry;
};

// The object of the current token, an object identifier with a value, held
// while the rest of a call is read: its entry cannot be freed meanwhile, and
// Object() takes the object from the identifier's slot again. An argument
// that #undefs the identifier thus leaves the object named; one that
// redeclares it as another kind is an error, never a stale object.
class HeldObjectIdentifier
{
public:
    explicit HeldObjectIdentifier(Parser& parser)
        : parser(parser), numberPtr(parser.CurrentToken().NumberPtr), dataPtr(parser.CurrentToken().DataPtr),
          object(parser.CurrentToken().Data), entry(FindEntry(parser)),
          hold(parser, parser.CurrentToken().Table_Index, entry)
    {
    }

    ObjectBase* Object() const
    {
        // Without an entry (a token that names none) there is no slot to
        // read again.
        if (entry == nullptr)
            return static_cast<ObjectBase*>(object);
        if (*numberPtr != OBJECT_ID_TOKEN || *dataPtr == nullptr)
            parser.Error("Object identifier expected.");
        return static_cast<ObjectBase*>(*dataPtr);
    }

private:
    static Sym_Table_Entry* FindEntry(Parser& parser)
    {
        const auto& token = parser.CurrentToken();
        if (token.Token_String == nullptr || token.NumberPtr == nullptr || token.DataPtr == nullptr)
            return nullptr;
        return parser.Find_Symbol(token.Table_Index, token.Token_String);
    }

    Parser& parser;
    int* const numberPtr;
    void** const dataPtr;
    void* const object;
    Sym_Table_Entry* const entry;
    const EntryReference hold;
};

// A record being read: freed with Free (which takes null) when a parse
// error unwinds, unless released. The parsers that read into it may
// replace the record through Slot().
// One row of a table mapping keyword tokens to the constants they select.
template <typename T> struct TokenValue
{
    int tokenId;
    T value;
};

// The value a table gives a token, or nullptr when the token has no row.
template <typename T, std::size_t N>
constexpr const T* FindTokenValue(const TokenValue<T> (&table)[N], int tokenId)
{
    for (const TokenValue<T>& row : table)
        if (row.tokenId == tokenId)
            return &row.value;
    return nullptr;
}

template <typename T, void (*Free)(T*)> class Pending
{
public:
    explicit Pending(T* value) : value(value) {}
    ~Pending() { Free(value); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    T** Slot() { return &value; }
    T* Get() const { return value; }
    T* Release()
    {
        T* done = value;
        value = nullptr;
        return done;
    }

private:
    T* value;
};

// Restores a flag on every way out of a scope.
template <typename T> class Restore
{
public:
    explicit Restore(T& flag) : flag(flag), saved(flag) {}
    ~Restore() { flag = saved; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& flag;
    T saved;
};

} // namespace qel

#endif
