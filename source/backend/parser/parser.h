// The parse task of one scene and the shell of the scene language: the
// diagnostics through which every parse error and warning reaches the front
// end, the grammar helpers for braces, commas and semicolons, the #debug
// channel, the tokenizer with its symbol tables, the directives with the
// conditional stack, and the expression entry points.
//
// The task's Run reads the include header and the scene file, hands each
// statement to the scene-description parsers that build objects, lights,
// textures, media, the camera and the global settings from the tokens, and
// finishes the scene for rendering. Each parser is a dispatcher whose cases
// call one helper each; keyword blocks are read with Parse_Keyword_Block.
#ifndef QEL_BACKEND_PARSER_PARSER_H
#define QEL_BACKEND_PARSER_PARSER_H

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/control/messagefactory.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/camera.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/objectlist.h"
#include "backend/support/task.h"
#include "base/errors.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/qelms.h"
#include "base/textstream.h"
#include "base/textstreambuffer.h"
#include "base/types.h"

namespace qel_base
{
class IStream;
class ITextStream;
} // namespace qel_base

namespace qel
{

struct FPUContext;
struct ExprNode;
struct FunctionID;
struct ImageData;
class FunctionVM;
class ObjectBase;
struct Black_Hole_Warp;
struct Blob_Element;
struct Finish_Struct;
struct Fog_Struct;
class Interior;
class Media;
struct Rainbow_Struct;
struct Skysphere_Struct;
struct Material_Struct;
struct Pattern_Struct;
struct Pigment_Struct;
struct Texture_Struct;
struct Tnormal_Struct;
struct Transform_Struct;
struct Turb_Struct;
struct Warps_Struct;

// One row of the table of optional language patches.
struct Patch_Entry
{
    const char* name;
    float version;
};

// The patch table, ended by a row with a null name whose version is that of
// the patch interface.
extern const Patch_Entry patch_data[];

// The version of a patch in hundredths (case is ignored), 0 for an unknown
// name; a null name gives the version of the patch interface.
int GetPatchVersion(const char* name);

// An expression value: one to five components (float, uv, vector, 4-d
// vector, colour with filter and transmit).
typedef double EXPRESS[5];

// An identifier's entry in a symbol table. The value in Data depends on the
// kind (Token_Number):
//   FLOAT_ID_TOKEN      double*        (new double)
//   VECTOR_ID_TOKEN     Vector3d*      (new Vector3d)
//   COLOUR_ID_TOKEN     RGBFTColour*   (new RGBFTColour; five floats)
//   UV_ID_TOKEN         Vector2d*      (new Vector2d)
//   VECTOR_4D_ID_TOKEN  double*        (new double[4])
//   STRING_ID_TOKEN     UCS2*          (new UCS2[], zero-terminated)
//   PARAMETER_ID_TOKEN  Param_Reference* (new Param_Reference)
//   ARRAY_ID_TOKEN      Parser::QEL_ARRAY* (new QEL_ARRAY)
// Destroy_Ident_Data frees a value by its kind.
struct Sym_Table_Entry
{
    Sym_Table_Entry* next;
    // Owned copy, except in level 0 where it points into Reserved_Words.
    char* Token_Name;
    // Owned text shown when a deprecated identifier is used, or null.
    char* Deprecation_Message;
    void* Data;
    int Token_Number;
    std::uint16_t Flags;
    std::uint16_t ref_count;
    // The name's hash before it is reduced to a slot: a cheap test that
    // skips most other names of a chain.
    std::uint32_t Name_Hash;
};

// Flags of a symbol-table entry.
constexpr std::uint16_t SYM_ENTRY_FLAG_DEPRECATED = 1;
constexpr std::uint16_t SYM_ENTRY_FLAG_DEPRECATED_ONCE = 2;
constexpr std::uint16_t SYM_ENTRY_FLAG_WARNED = 4;

// The value of a macro parameter that names another identifier: where that
// identifier's kind and value pointer live. Entry is the named identifier's
// symbol-table entry (of level Table_Index), on which the parameter holds one
// reference, so that an #undef of the identifier while the parameter lives
// leaves the kind and value slots valid; Destroy_Ident_Data releases it.
// Null when no reference is held.
struct Param_Reference
{
    int* NumberPtr;
    void** DataPtr;
    int Table_Index;
    Sym_Table_Entry* Entry;
};

class Parser : public Task
{
public:
    // ---- Sizes of the language core ----
    static constexpr int SYMBOL_TABLE_SIZE = 257;
    static constexpr int MAX_NUMBER_OF_TABLES = 100;
    static constexpr int MAX_INCLUDE_FILES = 32;
    static constexpr int MAX_BRACES = 200;
    // Token texts, terminating zero included.
    static constexpr int MAX_STRING_INDEX = 256;
    static constexpr int MAX_ARRAY_DIMENSIONS = 5;
    // Tokens between two progress checks.
    static constexpr std::uint32_t kProgressWindow = 2500;
    // Least time between two progress reports.
    static constexpr std::int64_t kProgressIntervalMs = 1001;

    // Beta-feature bit: the scene is ray traced in real time.
    static constexpr std::uint32_t kBetaFeatureRealTimeRaytracing = 0x2;

    // The current token.
    struct TokenState
    {
        int Token_Id;    // category
        int Function_Id; // raw id; for identifiers the kind of their value
        std::uint64_t Token_File_Pos;
        std::int64_t Token_Line_No;
        int Token_Col_No;
        int Table_Index;
        char* Token_String;
        double Token_Float;
        int Unget_Token;
        int End_Of_File;
        qel_base::ITextStream* FileHandle;
        void* Data;
        int* NumberPtr;
        void** DataPtr;
        bool is_array_elem;
    };

    // An array identifier's value. Elements are kept in row-major order;
    // Mags[i] is the stride of dimension i. An empty slot is null.
    struct QEL_ARRAY
    {
        int Dims;
        int Type; // kind of every element
        int Total;
        int Sizes[MAX_ARRAY_DIMENSIONS];
        int Mags[MAX_ARRAY_DIMENSIONS];
        void** DataPtrs;
    };

    // The state of a conditional-stack entry.
    enum cond_type
    {
        ROOT_COND = 0,         // entry 0, never popped
        WHILE_COND = 1,        // inside a #while loop
        FOR_COND = 2,          // inside a #for loop
        IF_TRUE_COND = 3,      // taken branch of #if, #ifdef, #ifndef or #elseif
        IF_FALSE_COND = 4,     // skipping an untaken branch until #else, #elseif or #end
        ELSE_COND = 5,         // inside the #else branch
        SWITCH_COND = 6,       // after #switch, before its first #case or #range
        CASE_TRUE_COND = 7,    // inside a matching #case or #range (or a #switch's #else)
        CASE_FALSE_COND = 8,   // skipping a #case or #range that does not match
        SKIP_TIL_END_COND = 9, // skipping everything up to the matching #end
        INVOKING_MACRO_COND = 10,
        DECLARING_MACRO_COND = 11
    };

    // Defined with the macros below.
    struct QEL_MACRO;

    // One entry of the conditional stack: an open conditional, loop, macro
    // declaration or running macro.
    struct CondStackEntry
    {
        cond_type Cond_Type;
        double Switch_Value;
        // Stream in which a #while or #for started.
        qel_base::ITextStream* Loop_File;
        // The caller's stream while a macro from another file runs (owned
        // by the entry until the macro returns).
        qel_base::ITextStream* Prev_File;
        // The running macro lives in the caller's stream.
        bool Macro_Same_Flag;
        // A #case or #range followed the #switch.
        bool Switch_Case_Ok_Flag;
        // The macro being run or declared.
        QEL_MACRO* PMac;
        // The running macro's level-1 symbol entry, on which the entry holds
        // one reference so that an #undef or a redeclaration of the macro
        // in its own body cannot free it; released when the entry is popped.
        Sym_Table_Entry* Macro_Entry;
        // Where a loop starts again, or where a macro returns to, and the
        // column there.
        qel_base::ITextStream::FilePos Pos;
        int Pos_Column;
        // Owned name of the #for variable, or null.
        char* Loop_Identifier;
        double For_Loop_End;
        double For_Loop_Step;
    };

    static constexpr int COND_STACK_SIZE = 200;

    // The #debug channel: word-wraps at 160 columns and sends every finished
    // line to the front end as the scene's debug output.
    class DebugTextStreamBuffer : public qel_base::TextStreamBuffer
    {
    public:
        DebugTextStreamBuffer(QELMSAddress ba, QELMSAddress fa, int sid);
        ~DebugTextStreamBuffer() override;

    protected:
        void lineoutput(const char* str, unsigned int chars) override;
        void directoutput(const char* str, unsigned int chars) override;

    private:
        QELMSAddress backendAddress;
        QELMSAddress frontendAddress;
        int sceneId;
    };

    Parser(const std::shared_ptr<SceneData>& sd, bool clockGiven, double clock);
    ~Parser() override;

    // The fatal-error handler: an exception not yet reported reaches the
    // front end once, as a possible error of the parse.
    void SendFatalError(qel_base::Exception& e);

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    bool ClockGiven() const { return clockGiven; }
    double Clock() const { return clock; }
    // Bytes of the scene file read by the last run.
    std::uint64_t BytesRead() const { return bytesRead; }

    // ---- Diagnostics ----
    // Errors report file, line, column and offset of the current token and
    // throw the exception (code -7) marked as reported.
    [[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(unsigned int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void PossibleError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void Found_Instead_Error(const char* exstr, const char* extokstr);
    [[noreturn]] void Expectation_Error(const char* s);
    [[noreturn]] void Parse_Error(int tokenId);
    void Warn_Compat(int sure, const char* sym);
    // The language version (x100) by which warnings are shown: the scene's
    // when the parser is made; #version changes it.
    unsigned int MessageLanguageVersion() const { return messageFactory.GetLanguageVersion(); }
    void SetMessageLanguageVersion(unsigned int version) { messageFactory.SetLanguageVersion(version); }

    // ---- Grammar helpers ----
    void Parse_Begin();
    void Parse_End();
    // Records a '{' about to be read under the keyword tokenId, as
    // Parse_Begin does; Error when blocks are nested deeper than
    // kMaxBlockDepth.
    void Enter_Block(int tokenId);
    // Blocks nested past this depth are an error: every recursion of the
    // parser over the scene's structure, and of the copying, preparation,
    // tracing and destruction of what it builds, then stays within the
    // stack of the parse and render threads, under the sanitizers too.
    static constexpr int kMaxBlockDepth = 1000;
    // Reads keyword items: after each token is read, item(Token.Token_Id)
    // parses what follows it and returns false for a token it does not take,
    // which is put back for the caller.
    template <typename Item> void Parse_Keyword_Items(Item&& item)
    {
        do
            Get_Token();
        while (item(Token.Token_Id));
        Unget_Token();
    }
    // The same, then the block's closing brace.
    template <typename Item> void Parse_Keyword_Block(Item&& item)
    {
        Parse_Keyword_Items(item);
        Parse_End();
    }
    // The comma is optional: anything else is pushed back.
    void Parse_Comma();
    void Parse_Semi_Colon(bool force_semicolon);

    // ---- #debug output ----
    int Debug_Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FlushDebugMessageBuffer();

    // ---- Float-to-integer conversion ----
    // Truncates a scene value towards zero. NaN, infinities and values whose
    // truncation lies outside [lo, hi] are refused with Error("%s", message)
    // before any conversion.
    int Float_To_Int(double value, int lo, int hi, const char* message);
    int Float_To_Int(double value, const char* message)
    {
        return Float_To_Int(value, INT_MIN, INT_MAX, message);
    }

    // ---- Tokenizer ----
    void pre_init_tokenizer();
    // Opens the scene's input file through the file services and prepares
    // the symbol tables; "Cannot open input file." when it cannot be opened.
    void Initialize_Tokenizer();
    // The same over a stream that is already open (the tokenizer takes it
    // over): the entry point for text that does not come from a file.
    void Initialize_Tokenizer(qel_base::ITextStream* stream);
    void Terminate_Tokenizer();
    void Get_Token();
    void Unget_Token();
    // The word of a token id, or "" when no reserved word has that id.
    static const char* Get_Token_String(int tokenId);

    // Opens the include header to be read before the scene's first token;
    // an empty name does nothing.
    void IncludeHeader(const qel_base::UCS2String& name);

    const TokenState& CurrentToken() const { return Token; }
    // Tokens delivered since the tokenizer was initialised.
    std::uint64_t TokenCount() const { return Token_Count; }
    // Skips that went straight to the end of a span skipped before.
    std::uint64_t SkipJumps() const { return Skip_Jumps; }
    // Past this many tokens (0: no limit) the next progress check ends the
    // parse as a stop request does: a bound on the work of a scene whose
    // loops need not end, for the fuzzing of the scene reader.
    void SetTokenBudget(std::uint64_t tokens) { Token_Budget = tokens; }
    // Counts work done without reading tokens (such as the pixels of a
    // function image) against the token budget, before the work is done.
    void Charge_Work(std::uint64_t units);
    // The units of work of copying strings and of making arrays.
    static constexpr std::uint64_t kCharactersPerWork = 256;
    static constexpr std::uint64_t kElementsPerWork = 16;
    // A reading of the memory the process has in use, in bytes.
    using MemoryGauge = std::uint64_t (*)();
    // Past limit bytes by the gauge (a null gauge: no limit) the next token
    // fails as an allocation failure does: a bound on what a scene's copies
    // and loops can allocate, for the fuzzing of the scene reader.
    void SetMemoryBudget(MemoryGauge gauge, std::uint64_t limit)
    {
        Memory_Gauge = gauge;
        Memory_Limit = limit;
    }
    int CategoryOf(int tokenId) const;

    // ---- Symbol tables ----
    static int get_hash_value(const char* s);
    void init_sym_tables();
    void Add_Sym_Table();
    void Destroy_Table(int index);
    // An entry with one reference for level Index: the name is copied,
    // except for level 0 where it must outlive the table.
    Sym_Table_Entry* Create_Entry(int Index, const char* Name, int Number);
    void Add_Entry(int Index, Sym_Table_Entry* Table_Entry);
    Sym_Table_Entry* Add_Symbol(int Index, const char* Name, int Number);
    Sym_Table_Entry* Find_Symbol(int index, const char* s);
    void Remove_Symbol(int Index, const char* Name, bool is_array_elem, void** DataPtr, int ttype);
    Sym_Table_Entry* Destroy_Entry(int Index, Sym_Table_Entry* Entry);
    void Acquire_Entry_Reference(Sym_Table_Entry* Entry);
    void Release_Entry_Reference(int Index, Sym_Table_Entry* Entry);
    // Frees an identifier's value by its kind; null is ignored.
    void Destroy_Ident_Data(void* Data, int Type);
    void Free_Spare_Tables();
    int Table_Index() const { return Table_Index_Top; }

    // ---- Parser state read by the language core ----
    short Ok_To_Declare;           // directives enabled
    bool Allow_Undefined_Elem;     // an uninitialised array element may stand (#declare, #local, #for)
    bool Allow_Identifier_In_Call; // a function identifier may stand without argument list
    bool Identifier_In_Call_Seen;  // the last call had no argument list
    bool Skipping;                 // inside a false conditional branch
    bool Inside_Ifdef;             // reading the argument of #ifdef
    bool Inside_MacroDef;
    std::uint32_t experimentalFlags;
    std::uint32_t betaFlags;

    // ==== Expressions ====
    void Parse_Express(EXPRESS Express, int* Terms);
    void Parse_Logical(EXPRESS Express, int* Terms);
    void Parse_Rel_Term(EXPRESS Express, int* Terms);
    void Parse_Rel_String_Term(const qel_base::UCS2* lhs, EXPRESS Express, int Terms);
    void Parse_Rel_Factor(EXPRESS Express, int* Terms);
    void Parse_Num_Term(EXPRESS Express, int* Terms);
    void Parse_Num_Factor(EXPRESS Express, int* Terms);
    void Promote_Express(EXPRESS Express, int* Old_Terms, int New_Terms);
    double Parse_Float();
    double Parse_Float_Param();
    void Parse_Float_Param2(double* Val1, double* Val2);
    void Parse_Vector(double Vector[3]);
    void Parse_Vector4D(double Vector[4]);
    void Parse_UV_Vect(double UV_Vect[2]);
    void Parse_Scale_Vector(double Vector[3]);
    void Parse_Vector_Param2(double Val1[3], double Val2[3]);
    int Parse_Unknown_Vector(EXPRESS Express, bool allow_identifier = false, bool* had_identifier = nullptr);
    double Allow_Float(double defval);
    int Allow_Vector(double Vect[3]);
    double Parse_Signed_Float();

private:
    // Private helpers of the expression evaluator.
    // The right operand of a two-operand operator, read by level with the
    // left operand's count as its expected count; both are then widened to
    // the larger count, which is returned.
    int Right_Operand(void (Parser::*level)(EXPRESS, int*), EXPRESS Express, int* Terms, EXPRESS right);
    // Whether the current token can begin a numeric expression.
    bool Starts_Numeric_Expression() const;
    // The float and vector entry points' level: a sum from language
    // version 1.50, a single factor below.
    void Parse_Entry_Term(EXPRESS Express, int* Terms);
    // An entry point's value of count components (a float is replicated):
    // tooMany is the error for a value of more components.
    void Parse_Components(double* values, int count, const char* tooMany);
    // After '<': two to five components and the closing '>'.
    void Parse_Vector_Literal(EXPRESS Express, int* Terms);
    // The optional '.' member selection after a factor.
    void Parse_Member_Operator(EXPRESS Express, int* Terms);
    // The value of a word of the float category (constants, identifiers,
    // built-ins) and of the vector category; the current token is the word.
    double Parse_Float_Function(int Function_Id);
    void Parse_Vector_Function(int Function_Id, double Vector[3]);
    // A string expression standing here, owned by the caller (new UCS2[],
    // as string identifiers hold them), or null when none stands here and
    // none is required.
    qel_base::UCS2* Parse_String_Operand(bool required);
    // Nesting of expressions and factors being evaluated; bounded so that a
    // deeply nested text is an error, not a stack overflow.
    int Express_Depth = 0;
    static constexpr int kMaxExpressDepth = 1000;
    // Nesting of directives run while another one reads its value.
    int Directive_Depth = 0;

    // Counts one level of a nesting depth for the length of a scope; past
    // the limit, the message is a parse error at the current token.
    class Depth_Guard
    {
    public:
        Depth_Guard(Parser& parser, int& depth, int limit, const char* message) : depth(depth)
        {
            if (depth >= limit)
                parser.Error("%s", message);
            ++depth;
        }
        ~Depth_Guard() { --depth; }
        Depth_Guard(const Depth_Guard&) = delete;
        Depth_Guard& operator=(const Depth_Guard&) = delete;

    private:
        int& depth;
    };
    // (end of the expression block)

public:
    // ==== Strings ====
    // Strings are zero-terminated arrays of 16-bit units, byte strings
    // zero-terminated arrays of bytes; both are allocated with new[] and
    // owned by whoever receives them (delete[]), as string identifiers hold
    // them. In path-name mode escapes in literals are kept as they stand.

    // One string expression; null (the token pushed back) when none stands
    // here and none is required, else Expectation_Error("string expression").
    qel_base::UCS2* Parse_String(bool pathname = false, bool require = true);
    // Parse_String as bytes: units above 127 become blanks from language
    // version 3.50 on, their low byte below it.
    char* Parse_C_String(bool pathname = false, bool require = true);
    // Bytes of the scene's string encoding to a string, escapes interpreted
    // unless pathname is set.
    qel_base::UCS2* String_To_UCS2(const char* str, bool pathname);
    // The byte conversion of Parse_C_String; s stays the caller's.
    char* UCS2_To_String(const qel_base::UCS2* s);
    // Decodes count bytes of UTF-8 (no byte beyond them is read) into units,
    // not terminated; values above 0xFFFF become 0xFFFD. Null for no bytes,
    // no count pointer or a zero count; *unitCount receives the units.
    static qel_base::UCS2* Convert_UTF8_To_UCS2(const unsigned char* text, std::size_t count,
                                                std::size_t* unitCount);
    // The same decoding into 32-bit units, large values kept.
    static std::uint32_t* Convert_UTF8_To_UCS4(const unsigned char* text, std::size_t count,
                                               std::size_t* unitCount);
    static std::size_t UCS2_strlen(const qel_base::UCS2* s);
    // The difference of the first two units that differ, 0 when equal.
    static int UCS2_strcmp(const qel_base::UCS2* a, const qel_base::UCS2* b);
    static qel_base::UCS2* UCS2_strdup(const qel_base::UCS2* s);
    static void UCS2_strcpy(qel_base::UCS2* dst, const qel_base::UCS2* src);
    // Copies at most n units, then writes a terminator (dst holds n + 1).
    static void UCS2_strncpy(qel_base::UCS2* dst, const qel_base::UCS2* src, std::size_t n);
    // A new string of a followed by b; a is freed.
    static qel_base::UCS2* UCS2_strcat(qel_base::UCS2* a, const qel_base::UCS2* b);
    // Case changes in place, as strupr and strlwr do.
    void UCS2_strupr(qel_base::UCS2* s);
    void UCS2_strlwr(qel_base::UCS2* s);
    // chr(code), the word chr just read.
    qel_base::UCS2* Parse_Chr(bool pathname);

private:
    // The string functions; the function's word has just been read.
    qel_base::UCS2* Parse_Str(bool pathname);
    qel_base::UCS2* Parse_VStr(bool pathname);
    qel_base::UCS2* Parse_Concat(bool pathname);
    qel_base::UCS2* Parse_Substr(bool pathname);
    qel_base::UCS2* Parse_Change_Case(bool pathname, bool upper);
    qel_base::UCS2* Parse_Datetime(bool pathname);
    // Maps every unit through the C library's case mapping, warning once
    // about units above 127.
    void Change_Case(qel_base::UCS2* s, bool upper);
    // (end of the strings block)

public:
    // ==== Built-in float functions and random streams ====
    // Most random streams one parse may create.
    static constexpr std::size_t kMaxRandomStreams = std::size_t(1) << 24;
    // Empties the list of random streams (at the start of a parse).
    void Init_Random_Generators();
    // Frees the list of random streams (at the end of a parse or after a
    // failure).
    void Destroy_Random_Generators();
    // Appends a stream with that state and returns its index.
    int stream_seed(int state);
    // Advances the stream of that index (which must exist) and returns its
    // value in [0, 1].
    double stream_rand(int index);
    // The number of random streams.
    int Random_Stream_Count() const { return static_cast<int>(Random_Streams.size()); }
    // The inside(...) test: 1 when the point is inside the object, else 0.
    double Parse_Inside();

private:
    // '(' float { ',' float } ')' with at least one float: the floats.
    std::vector<double> Parse_Float_List();
    // One string argument in parentheses, as 16-bit units or as bytes.
    qel_base::UCS2String Parse_String_Param();
    std::string Parse_C_String_Param();
    std::vector<std::uint32_t> Random_Streams;

public:
    // (end of the built-in float functions block)

public:
    // ==== Function syntax and user functions ====
    // A node of a function body's expression tree (defined with the
    // function compiler, which reads the trees this syntax builds).
    using ExprNode = qel::ExprNode;

    // An anonymous function body in braces (no parameter list, not local,
    // no name), compiled and entered into the scene's table: a new handle.
    FunctionID* Parse_Function();
    // The same for a body whose braces the caller reads.
    FunctionID* Parse_FunctionContent();
    // The value of a function declaration after the keyword function: the
    // identifier kind (function or vector function identifier) into kind,
    // and a new handle.
    FunctionID* Parse_DeclareFunction(int* kind, const char* name, bool is_local);
    // A new handle on the same function, one more reference held.
    FunctionID* Copy_Function(FunctionID* handle);
    static FunctionID* Copy_Function(FunctionVM* vm, FunctionID* handle);
    // Drops the handle's reference and frees it; null is ignored.
    void Destroy_Function(FunctionID* handle);
    static void Destroy_Function(FunctionVM* vm, FunctionID* handle);
    // Parses an expression from the current token on and folds its
    // constants; the tree holds a reference on every user function it calls.
    ExprNode* FNSyntax_ParseExpression();
    // A lone internal-function node.
    ExprNode* FNSyntax_GetTrapExpression(unsigned int trap);
    // Frees a tree with its siblings and drops the references its call
    // nodes hold; null is ignored.
    void FNSyntax_DeleteExpression(ExprNode* node);
    // Writes a tree in brackets for debugging.
    static void dump_expr(FILE* f, ExprNode* node);
    // The stream the tokens come from now; null when none is open.
    qel_base::ITextStream* CurrentInputStream() const
    {
        return Input_File != nullptr ? Input_File->In_File : nullptr;
    }

    // One row of the operator-precedence table of function bodies: in the
    // stage, the token (kAnyExprToken for any) calls the handler with the
    // stage and the op, and parsing goes on at next_stage (-1: none).
    using ExprHandler = bool (Parser::*)(ExprNode*& current, int stage, int op);
    struct ExprParserRow
    {
        int stage;
        int token;
        ExprHandler handler;
        int next_stage;
        int op;
    };
    static constexpr int kAnyExprToken = LAST_TOKEN;

private:
    static const ExprParserRow* Expr_Parser_Table(int& rows);
    // One expression up to a ')', '}' or ',' (pushed back), as a tree.
    ExprNode* parse_expr();
    bool expr_grow(ExprNode*& current, int stage, int op);
    bool expr_put(ExprNode*& current, int stage, int op);
    bool expr_call(ExprNode*& current, int stage, int op);
    bool expr_new(ExprNode*& current, int stage, int op);
    bool expr_noop(ExprNode*& current, int stage, int op);
    bool expr_ret(ExprNode*& current, int stage, int op);
    bool expr_err(ExprNode*& current, int stage, int op);
    // Reads a token and classifies it for the table; a constant's value is
    // left in Expr_Token_Value.
    int expr_get_token();
    static ExprNode* new_expr_node(int stage, int op);
    void optimise_expr(ExprNode* node);
    void optimise_call(ExprNode* node);
    void optimise_level(ExprNode* head);
    static bool left_subtree_has_variable_expr(ExprNode* node);
    static bool right_subtree_has_variable_expr(ExprNode* node);
    double Expr_Token_Value = 0.0;

public:
    // (end of the function syntax block)

public:
    // ==== Built-in vector functions, trace and calls ====
    // A call of a user function, a vector function or a spline standing as a
    // factor; the current token is its identifier.
    void Parse_Call_Factor(EXPRESS Express, int* Terms);
    // trace(object, origin, direction [, normal identifier]): the nearest hit
    // of the ray with the object, <0,0,0> when it misses.
    void Parse_Trace(double Result[3]);
    // A call of the float function of the current token; its value.
    double Parse_Function_Call();
    // A call of the vector function or the spline of the current token:
    // the results into Express (five zeros first) and their count.
    void Parse_Vector_Function_Call(EXPRESS Express, int* Terms);
    void Parse_Spline_Call(EXPRESS Express, int* Terms);

private:
    // Reads the '(' or ')' (tokenId) around the arguments of a call.
    void Parse_Call_Paren(int tokenId);
    // Calls the function of the current function identifier: reads its
    // arguments into the parser's function context and runs it. A float
    // function's value goes to values[0] with count 1; a vector function's
    // results to values with their count. False when the identifier stands
    // without argument list where that is allowed.
    bool Call_User_Function(bool vectorResults, double* values, int* count);
    // min_extent and max_extent.
    void Parse_Extent(int Function_Id, double Vector[3]);
    // (end of the built-in vector functions block)

public:
    // ==== File location and user data files ====
    // Number of file types (0 to 23).
    static constexpr unsigned int kFileTypeCount = 24;
    // The image-format bit of each file type, 0 for types that are no image
    // format.
    static const int gFile_Type_To_Mask[kFileTypeCount];
    // The file type whose extensions hold ext (with its leading dot; case is
    // ignored), 0 when none does.
    static int InferFileTypeFromExt(const qel_base::UCS2String& ext);

    // Finds a file as the front end does for its type (the name as given and
    // with the type's extensions, along the library paths) and opens it for
    // reading; the caller owns the stream. Null when it is not found or
    // cannot be opened. foundName receives the path found, and stays as it
    // was when nothing is found. With reportErrors a failure is a possible
    // error of the parse.
    static qel_base::IStream* Locate_File(Parser* parser, const std::shared_ptr<SceneData>& sd,
                                          const qel_base::UCS2String& name, unsigned int fileType,
                                          qel_base::UCS2String& foundName, bool reportErrors);
    // The modification time of the file found as Locate_File finds it;
    // not-a-date-time when it is not found or its status cannot be read.
    static boost::posix_time::ptime Get_File_Time(Parser* parser, const std::shared_ptr<SceneData>& sd,
                                                  const qel_base::UCS2String& name, unsigned int fileType,
                                                  bool reportErrors);
    // A stream over built-in font fontNumber, owned by the caller; foundName
    // is left untouched.
    static qel_base::IStream* Internal_Font_File(int fontNumber, qel_base::UCS2String& foundName);

    // The value of a file identifier: a user data file opened by #fopen.
    struct DATA_FILE
    {
        // Owned; set when the file is open for reading, null otherwise and
        // while a value is read through the tokenizer (which owns it then).
        qel_base::ITextStream* In_File;
        // Owned; set when the file is open for writing or appending.
        qel_base::OTextStream* Out_File;
        // Open for reading: the end of the file ends the tokens read from it.
        bool R_Flag;
    };
    // Closes both streams and frees the record; null is ignored.
    static void Destroy_Data_File(DATA_FILE* file);

    // The directives, each called with its word just read.
    void Parse_Fopen();
    void Parse_Fclose();
    void Parse_Read();
    void Parse_Write();
    // Closes the files still open for writing; a failed close is a parse
    // error naming the file and the cause.
    void Close_Data_Files();
    // Reads one value of the file into the identifier whose kind and value
    // slots are given (Previous: its kind before), as a token in parse
    // mode or as the rest of a line in text mode; allowRedefine lets the
    // value change the identifier's kind. True when the end of the file was
    // reached.
    bool Parse_Read_Value(DATA_FILE* User_File, int Previous, int* NumberPtr, void** DataPtr, bool textMode,
                          bool allowRedefine);

private:
    // "Cannot write to file <name>: <cause>" as a parse error.
    [[noreturn]] void Data_File_Error(const char* fileName, int cause);
    void Check_Data_File_Write(const DATA_FILE* record, const char* fileName);
    // The value read in parse mode; the include entry reads the file.
    void Parse_Read_Token_Value(int Previous, int* NumberPtr, void** DataPtr, bool allowRedefine);
    // Stores a new value of the kind through the redefinition rule; the
    // value is freed when the rule refuses it.
    void Store_Read_Value(int Previous, int* NumberPtr, void** DataPtr, int kind, void* value,
                          bool allowRedefine);
    // Unlinks an entry from level 1 and destroys it; "Tried to free
    // undefined symbol" when it is not there.
    void Unlink_Global_Entry(Sym_Table_Entry* entry);
    // Writes the integers of one binary format word (the current token).
    void Write_Binary_Run(DATA_FILE* User_File, int format, const char* fileName);
    // Pieces of #read (files.cpp).
    // After '<' in the file: a vector of two to five components.
    void Read_Vector_Value(int Previous, int* NumberPtr, void** DataPtr, bool allowRedefine);
    // Reads a value of the file into a new global identifier named by the
    // current token; textMode as the file's next item says. True when the
    // end of the file was reached.
    bool Read_New_Identifier(DATA_FILE* record, bool& textMode);
    // The closing ')': a file whose end was reached is closed and its
    // identifier entry goes.
    void End_Read(DATA_FILE* record, Sym_Table_Entry* entry, bool endReached);

public:
    // (end of the file location block)

public:
    // ==== Colours, colour and blend maps, splines ====
    // Most entries of one blend map or colour map.
    static constexpr int kMaxBlendMapEntries = 256;
    // A colour standing as a factor of an expression: its five components,
    // count 5; the colour's first token is the next one.
    void Parse_Colour_Factor(EXPRESS Express, int* Terms);
    // A colour into red, green, blue, filter and transmit (all cleared
    // first). Without wantFT a filter or transmit that is not 0 only warns.
    void Parse_Colour(float colour[5], bool wantFT);
    void Parse_Colour(qel_base::GenericColour<float>& colour);
    void Parse_Colour(qel_base::GenericRGBColour<float>& colour);
    // A braced map body of the map type (a BlendMapType); patternType 2
    // (average) makes the entry values optional weights.
    struct Blend_Map_Struct* Parse_Blend_Map(int mapType, int patternType);
    // Up to count items of a list pattern (missing ones from the defaults,
    // colours from defaultMap); null for a normal list without items.
    struct Blend_Map_Struct* Parse_Blend_List(int count, const struct Blend_Map_Struct* defaultMap,
                                              int mapType);
    // One item as a one-entry map of value 0.
    struct Blend_Map_Struct* Parse_Item_Into_Blend_List(int mapType);
    // Levels of maps and pattern pigments below a pigment, normal or texture
    // list (0 when it has none), from the depths its maps keep.
    static int Texture_Nesting_Depth(const struct Pattern_Struct& pattern);
    static int Texture_Nesting_Depth(const struct Texture_Struct* list);
    // What the nestingDepth of a map with these entries is.
    static int Blend_Map_Nesting_Depth(const struct Blend_Map_Struct* map);
    // Sets the finished map's nestingDepth and returns it; when that is
    // deeper than blocks may nest, the map is destroyed and Error.
    struct Blend_Map_Struct* Finish_Blend_Map(struct Blend_Map_Struct* map);
    // A braced colour map body.
    struct Blend_Map_Struct* Parse_Colour_Map();
    // A spline body (the caller reads the braces).
    struct Spline_Struct* Parse_Spline();

private:
    // Whether the current token starts a colour expression.
    bool Starts_Colour_Expression() const;
    // The item of an entry of a pigment, normal, texture or density map.
    void Parse_Map_Item(int mapType, struct Blend_Map_Entry& entry);
    // The default item of a list entry left out.
    void Default_List_Item(int mapType, struct Blend_Map_Entry& entry);

public:
    // Copies of the default texture and of its parts, from which new
    // textures, pigments, normals and finishes start. Without a default
    // texture (or without its pigment or finish) a fresh record: a texture
    // then is a plain layer with a fresh pigment and finish. The normal copy
    // is null when the default texture has no normal.
    Texture_Struct* Default_Texture_Copy() const;
    Pigment_Struct* Default_Pigment_Copy() const;
    Tnormal_Struct* Default_Tnormal_Copy() const;
    Finish_Struct* Default_Finish_Copy() const;

public:
    // (end of the colours block)

public:
    // ==== The parse task's run ====
    // The whole parse task over input (owned; null opens the scene's input
    // file): the tokenizer and the defaults, the INI declarations, the
    // include header, the frame loop, then the checks and reports of the
    // parsed scene. Releases what it holds on every path. An allocation
    // failure while the scene is read ends the run with "Out of memory." and
    // code -2.
    void Run_Parse(qel_base::ITextStream* input);
    // Reads the scene whose tokenizer is initialised, to its end: sets up
    // the brace stack, the default texture and a new frame, declares the
    // scene's INI declarations as global identifiers, opens the include
    // header and runs the frame loop. The tokenizer stays open.
    void Parse_Scene();
    // The top-level statements up to the end of the scene: the forms of
    // declare, include and version written without '#' run as directives;
    // background, max_trace_level, max_intersections, the camera and the
    // scene-wide blocks are read here; everything else must be an object,
    // which is post-processed and linked to the frame.
    void Parse_Frame();

private:
    // Declares each INI declaration of the scene data with a value: a
    // quoted text as a string, anything else as a float.
    void Declare_Scene_Variables();
    // The frame loop's statements that are no objects.
    void Parse_Camera_Statement();
    void Parse_Background();
    // A sky_sphere statement: replaces the scene's sky sphere.
    void Parse_Sky_Sphere_Statement();
    void Parse_Max_Trace_Level();
    // -- Helpers of the frame loop and of global_settings (parser.cpp) --
    // The value of max_trace_level, inside global_settings or out: clamped
    // to 1 ... 256, with a warning above.
    void Read_Max_Trace_Level();
    // max_intersections: read and ignored, with a warning from 3.7.
    void Parse_Max_Intersections();
    // The current token read again as a directive, for #version and the
    // directives written without '#'.
    void Parse_Frame_Directive();
    // An object statement from the current token, finished and linked; a
    // token that starts none is an error.
    void Parse_Frame_Object();
    // The possible error for a setting written outside global_settings.
    void Global_Setting_Warn();
    // Puts a finished object into the scene's objects list; the object is
    // destroyed when it cannot be put there.
    void Append_To_Frame(ObjectBase* object);
    // The checks and reports after the scene was read and the tokenizer
    // closed: features, BSP, noise, gamma, versions, trace level, clockless
    // animation, radiosity.
    void Finish_Parsed_Scene();
    // Reports an allocation failure met while the scene was read, with the
    // position of the token then current, after releasing what the run
    // holds. A failure while reporting still ends the run with code -2.
    [[noreturn]] void Out_Of_Memory();
    // Releases the tokenizer, the default texture, the brace stack and the
    // random streams; each once.
    void Release_Run_Resources();

public:
    // ---- The frame and the shared parse helpers ----
    // Starts a frame: the default camera, no lights, a clear atmosphere.
    void Frame_Init();
    // Tears the frame down once: fogs, rainbows, the sky sphere, every
    // object and every light-group light.
    void Destroy_Frame();
    // Adds a finished top-level object to the scene, dropping useless bounds
    // and splitting unions; null is ignored. The frame owns the object from
    // the call on.
    void Link_To_Frame(ObjectBase* object);
    // After the keyword transform: a transform identifier's copy or a block,
    // into transform (reset first) or a new one, which is returned.
    Transform_Struct* Parse_Transform(Transform_Struct* transform = nullptr);
    // A braced list of transform items, composed in order; inverse inverts
    // the whole block.
    Transform_Struct* Parse_Transform_Block(Transform_Struct* transform = nullptr);
    // Twelve numbers in angle brackets; column 3 becomes 0, 0, 0, 1. A
    // column of zeros gets 1 on the diagonal, with a warning.
    void Parse_Matrix(double matrix[4][4]);
    // The transform modifier of the current token, or None for any other
    // token (nothing is read then).
    enum class TransformItem
    {
        None,
        Rotate,
        Scale,
        Translate,
        // matrix, or transform with its identifier or block.
        General
    };
    // Reads the transform modifier of the current token (rotate, scale,
    // translate, matrix or transform) into transform; for rotate, scale and
    // translate the vector read goes to vector as well, when given. A value
    // or a transform that is not finite is an error.
    TransformItem Parse_Transform_Item(Transform_Struct& transform, double* vector = nullptr);
    // The transform modifier of the current token applied to every target
    // object as Parse_Transform_Item reads it; false, reading nothing, for
    // any other token.
    bool Parse_Object_Transform_Item(std::span<ObjectBase* const> targets);
    // Refuses values of a shape, a light or a transform unless each is a
    // finite number: "Illegal value in <what>: not a finite number.". Each
    // value is a double, a Vector3d or a Transform_Struct (its matrix and
    // its inverse).
    template <typename... Values> void Check_Finite(const char* what, const Values&... values)
    {
        if (!(Is_Finite(values) && ...))
            Not_Finite(what);
    }
    static bool Is_Finite(double value) { return std::isfinite(value); }
    static bool Is_Finite(const Vector3d& v)
    {
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    }
    static bool Is_Finite(const Transform_Struct& transform);
    [[noreturn]] void Not_Finite(const char* what);
    // The value of the identifier token just read, of the kind its caller
    // tested; an identifier left without one is "<kind> identifier has no
    // value.".
    template <typename T> const T* Token_Value(const char* kind)
    {
        if (Token.Data == nullptr)
            Error("%s identifier has no value.", kind);
        return static_cast<const T*>(Token.Data);
    }
    [[noreturn]] void Not_With(const char* keyword, const char* what);
    [[noreturn]] void Only_In(const char* keyword, const char* what);
    // The old-syntax warning, for language versions below 1.50.
    void Warn_State(int found, int expected);
    // Moves filter into transmit in a plain pigment, and through the
    // entries of a patterned one's map.
    void Convert_Filter_To_Transmit(Pigment_Struct* pigment);
    // The parser's allocation-failure hook: throws std::bad_alloc.
    [[noreturn]] void MAError(const char* text, long size);
    // Releases what a run holds, each resource once.
    void Cleanup();

    // The texture objects get when they have none; changed by #default.
    Texture_Struct* Default_Texture = nullptr;
    // Finished copies of declared texture lists that objects share, each with
    // the list it copies; both held by one reference of the parser's.
    std::unordered_map<Texture_Struct*, Texture_Struct*> Finished_Shared_Textures;
    // A finished copy of Default_Texture that plain shapes without a texture
    // share, with the default it copies (one reference of the parser's to
    // each); both null until a shape needs it and again after every
    // #default.
    Texture_Struct* Finished_Default_Texture = nullptr;
    Texture_Struct* Finished_Default_Source = nullptr;
    // The parser's max trace level (1 to 256).
    int Max_Trace_Level = 5;
    bool Frame_Destroyed = false;
    // Cleared while #default is read: a pigment without type warns only
    // while it is set.
    bool Not_In_Default = true;
    // A camera statement was read in this frame.
    bool Had_Camera = false;
    // Transform blocks being read, one inside the other; bounded so that a
    // deeply nested text is an error, not a stack overflow.
    int Transform_Depth = 0;
    static constexpr int kMaxTransformDepth = 1000;

    // (end of the parse task block)

public:
    // ==== Object modifiers and CSG ====
    // CSG kinds of Parse_CSG.
    static constexpr int CSG_UNION_TYPE = 1;
    static constexpr int CSG_INTERSECTION_TYPE = 2;
    static constexpr int CSG_DIFFERENCE_TYPE = 4;
    static constexpr int CSG_MERGE_TYPE = 8;

    // Owns an object until it is handed on: Destroy_Object on destruction.
    struct Object_Destroyer
    {
        void operator()(ObjectBase* object) const;
    };
    using Object_Guard = std::unique_ptr<ObjectBase, Object_Destroyer>;

    // The object the current statement starts, or null (with the token
    // pushed back) when no object starts here.
    ObjectBase* Parse_Object();
    // After a shape's '{': an object identifier gives its modified copy;
    // otherwise null with the token pushed back.
    ObjectBase* Parse_Object_Id();
    ObjectBase* Parse_CSG(int csg_type);
    // Sets the object's nestingDepth from the objects now below it; Error
    // when that is deeper than blocks may nest, before anything recurses
    // over the object.
    void Note_Nesting_Depth(ObjectBase* object);
    // The modifiers that end an object statement, and its '}'. Takes the
    // object over whatever happens: on an error it is destroyed here, so the
    // caller hands it on without keeping a guard. Returns the object, which
    // inverse replaces for CSG objects.
    ObjectBase* Parse_Object_Mods(ObjectBase* object);
    // Appends the objects read to list; on an error the list is unchanged.
    void Parse_Bound_Clip(ObjectList<ObjectBase*>& list, bool plain_only);
    // Lays texture over the list; takes texture over (destroyed on the first
    // error, part of the list on the second).
    void Link_Textures(Texture_Struct** list, Texture_Struct* texture);
    void Set_CSG_Children_Flag(ObjectBase* csg, unsigned int value, unsigned int mask, unsigned int own);
    void Set_CSG_Tree_Flag(ObjectBase* csg, unsigned int mask, int set);
    void CheckPassThru(ObjectBase* object, int given);
    static void Link(ObjectBase* object, std::vector<ObjectBase*>& list);

private:
    // The object of an 'object { ... }' statement (the word read).
    ObjectBase* Parse_Object_Statement();
    // Whether the next token can begin a float expression (pushed back).
    bool Float_Follows();
    void Parse_Blink(ObjectBase* object);
    void Parse_Bounds_Or_Clips(ObjectBase* object, bool bounds);
    // pigment, normal and finish directly on an object (the first word read).
    void Parse_Texture_Parts(ObjectBase* object);
    // The same onto a texture slot: a plain texture in it is filled, any
    // other is first layered under a plain default one.
    void Parse_Texture_Parts(Texture_Struct*& slot);
    // A material block onto the object's texture, interior texture and
    // interior.
    void Parse_Object_Material(ObjectBase* object);
    void Parse_Radiosity_Mods(ObjectBase* object);
    void Parse_Photons_Mods(ObjectBase* object);
    // The common box of the non-inverted objects narrows the object's box.
    static void Narrow_BBox(ObjectBase* object, std::span<ObjectBase* const> list);

public:
    // (end of the object modifiers block)

public:
    // ==== Analytic shape parsers ====
    // Each is called with the shape's keyword read, consumes the statement
    // up to its '}' and returns the new object (never null).
    ObjectBase* Parse_Box();
    ObjectBase* Parse_Cone();
    ObjectBase* Parse_Cylinder();
    ObjectBase* Parse_Disc();
    ObjectBase* Parse_Ovus();
    ObjectBase* Parse_Plane();
    ObjectBase* Parse_Poly(int order);
    ObjectBase* Parse_Polynom();
    ObjectBase* Parse_Polygon();
    ObjectBase* Parse_Quadric();
    ObjectBase* Parse_Smooth_Triangle();
    ObjectBase* Parse_Sphere();
    ObjectBase* Parse_Superellipsoid();
    ObjectBase* Parse_Torus();
    ObjectBase* Parse_Triangle();
    // The parametric surface.
    ObjectBase* Parse_Parametric();
    // A poly's coefficient vector in angle brackets.
    void Parse_Coeffs(int order, double* coefficients);
    // Complex shapes, called the same way.
    ObjectBase* Parse_Isosurface();
    ObjectBase* Parse_Prism();
    // The mesh statements, after their keywords; the uv clause and the
    // texture clauses of one mesh triangle.
    ObjectBase* Parse_Mesh();
    ObjectBase* Parse_Mesh2();
    bool Parse_Three_UVCoords(double uv1[2], double uv2[2], double uv3[2]);
    Texture_Struct* Parse_Mesh_Texture(Texture_Struct** texture2, Texture_Struct** texture3);
    ObjectBase* Parse_Lathe();
    ObjectBase* Parse_Sor();
    ObjectBase* Parse_HField();
    // A lathe's or sor's number of points: below least is the error tooFew,
    // above what the render threads take the error range.
    int Parse_Point_Count(int least, const char* tooFew, const char* range);
    // Raises the scene's largest bounding-cylinder count to n (compared
    // unsigned) and grows the parse thread's lists to match.
    void Raise_Bounding_Cylinders(int n);
    // The end of a lathe or sor statement once its points are read: build
    // (which computes the segments and returns their number; its failure is
    // the scene error), the box, the object modifiers, then the points freed
    // before the bounding-cylinder lists grow.
    template <class Build>
    ObjectBase* Finish_Profile_Shape(Object_Guard& guard, std::vector<Vector2d>& points, Build build);
    ObjectBase* Parse_Blob();
    ObjectBase* Parse_Julia_Fractal();
    // A blob component's modifiers up to its closing '}': its texture and
    // its transforms.
    void Parse_Blob_Element_Mods(Blob_Element* element);
    ObjectBase* Parse_Sphere_Sweep();
    // The text statement: a union of glyph objects.
    ObjectBase* Parse_TrueType();
    ObjectBase* Parse_Bicubic_Patch();
    // A patch's u_steps or v_steps: values above the limit are capped with
    // a warning naming the value used; negative or non-finite ones refused.
    int Parse_Patch_Steps(const char* name);

public:
    // (end of the analytic shape parsers block)

public:
    // ==== Pattern, pigment and normal parsers ====
    // A pigment body after its '{' into *pigment (replaced by a copy of a
    // pigment identifier standing first).
    void Parse_Pigment(Pigment_Struct** pigment);
    // A normal body; a null *normal starts from the default texture's normal
    // or a new one.
    void Parse_Tnormal(Tnormal_Struct** normal);
    // The pattern keyword and every modifier up to the first token that is
    // neither (pushed back); kind 0 pigment, 1 normal, 4 texture, 7 density.
    void Parse_Pattern(Pattern_Struct* pattern, int kind);
    // The classic-turbulence warp at the tail of the list, made when absent.
    Turb_Struct* Check_Turb(Warps_Struct** warps);
    // A warp block (the keyword read) linked at the head of the list.
    void Parse_Warp(Warps_Struct** warps);
    void Check_BH_Parameters(Black_Hole_Warp* warp);
    // The pattern of a function pattern into a fresh record.
    void Parse_PatternFunction(Pattern_Struct* pattern);
    // Pattern modifiers and warps
    // One modifier of a pattern of the kind (turbulence, waves, warps,
    // transformations, maps, the per-pattern keywords): reads the next
    // token; when it starts a modifier, reads and applies it and returns
    // true; otherwise pushes the token back and returns false. With kind
    // kPatternFunctionModifiers only the modifiers of a function pattern are
    // taken (no maps or record fields; interior and exterior for fractals
    // only, exterior types 0 to 6; form for crackle only).
    static constexpr int kPatternFunctionModifiers = -1;
    bool Parse_Pattern_Modifier(Pattern_Struct* pattern, int kind);

    // Pattern keywords
    // The pattern keyword standing next, with its parameters: true when one
    // was read, else false with the token pushed back. A function pattern
    // accepts only its own keywords and reads no blend lists.
    bool Parse_Pattern_Keyword(Pattern_Struct* pattern, int kind, bool functionPattern);
    // The checks that end Parse_Pattern: maps required, fractal types,
    // pavement limits and forms, tiling numbers.
    void Close_Pattern(Pattern_Struct* pattern, int kind);
    void Close_Pavement(Pattern_Struct* pattern);
    // Frees what the record's type owns (object, pigment) before a keyword
    // gives it a new type or new data.
    void Release_Pattern_Data(Pattern_Struct* pattern);
    // After magnet: the type number, mandel or julia with its parameter, and
    // the iteration count.
    void Parse_Magnet(Pattern_Struct* pattern);
    // After slope: the direction, or a braced block with limits and
    // altitudes; the weights and axis codes.
    void Parse_Slope(Pattern_Struct* pattern);
    // After object: { object [list of 2] }.
    void Parse_Object_Pattern(Pattern_Struct* pattern, int kind, bool functionPattern);

public:
    // ==== Image and data patterns ====
    // The file-type bits an image statement may name; kOldStyleVectors
    // allows the old orientation vectors before it.
    static constexpr unsigned int kImageGIF = 0x1;
    static constexpr unsigned int kImagePOT = 0x2;
    static constexpr unsigned int kImageSYS = 0x4;
    static constexpr unsigned int kImageIFF = 0x8;
    static constexpr unsigned int kImageTGA = 0x10;
    static constexpr unsigned int kOldStyleVectors = 0x20;
    static constexpr unsigned int kImagePGM = 0x40;
    static constexpr unsigned int kImagePPM = 0x80;
    static constexpr unsigned int kImagePNG = 0x100;
    static constexpr unsigned int kImageJPEG = 0x200;
    static constexpr unsigned int kImageTIFF = 0x400;
    static constexpr unsigned int kImageBMP = 0x800;
    static constexpr unsigned int kImageEXR = 0x1000;
    static constexpr unsigned int kImageHDR = 0x2000;
    // Image maps, bump maps, image patterns and material maps.
    static constexpr unsigned int kMapImageTypes = 0x3FFD;
    // Height fields.
    static constexpr unsigned int kHeightFieldImageTypes = 0x3FD7;

    // An image statement (a file, or a function image) with its gamma
    // and premultiplication options: a new image-map record holding the
    // image. gammaCorrect: the image holds colours to bring into the
    // scene's working gamma.
    ImageData* Parse_Image(unsigned int acceptedTypes, bool gammaCorrect);
    // Fills the record's image from a user function of the kind (512 float,
    // 513 vector) and releases the handle.
    void Make_Pattern_Image(ImageData* image, FunctionID* function, int kind);
    // The blocks after image_map, bump_map and image_pattern, from '{' to
    // '}'; the record goes into the pattern's image slot.
    void Parse_Image_Map(Pigment_Struct* pigment);
    void Parse_Bump_Map(Tnormal_Struct* normal);
    void Parse_Image_Pattern(Pattern_Struct* pattern);
    // After density_file: df3 and the file name; the file is read.
    void Parse_Density_File_Pattern(Pattern_Struct* pattern);
    // After function in a pattern: the braced body; the pattern takes the
    // next function-pattern number.
    void Parse_Function_Pattern(Pattern_Struct* pattern);

public:
    // (end of the pattern parsers block)

public:
    // ==== Texture, finish and material parsers ====
    // A texture body after its '{': a new texture list. With shared given, a
    // body of a texture identifier alone gives one more reference to the
    // declared list itself, which the caller must not change, and sets
    // *shared; otherwise *shared is cleared.
    Texture_Struct* Parse_Texture(bool* shared = nullptr);
    Texture_Struct* Parse_Vers1_Texture();
    // A finish block from its '{' into *finish.
    void Parse_Finish(Finish_Struct** finish);
    // Transformations and no_bump_scale after a texture.
    void Parse_Texture_Transform(Texture_Struct* texture);
    Texture_Struct* Parse_Tiles();
    Texture_Struct* Parse_Material_Map();
    void Parse_Material(Material_Struct* material);

private:
    // Finish, normal and pigment identifiers at the start of a plain
    // texture, each replacing that part; whether any stood there.
    bool Parse_Plain_Texture_Ids(Texture_Struct* texture);
    // A pigment, normal or finish block when the current token starts one.
    bool Parse_Plain_Texture_Block(Texture_Struct* texture);
    // A transformation keyword (the current token) and its value applied
    // to the whole list; false for any other token.
    bool Parse_Texture_Transform_Item(Texture_Struct* texture);
    // texture blocks, each layered on top of the list, up to the first
    // other token.
    void Parse_Texture_List(Texture_Struct** list);
    // "First texture missing from tiles" when nothing preceded tile2.
    void Check_Tiles(const Texture_Struct* tiles);
    void Parse_Finish_Roughness(Finish_Struct* finish);
    // After reflection: a colour, a block, or nothing.
    void Parse_Finish_Reflection(Finish_Struct* finish);
    void Parse_Finish_Subsurface(Finish_Struct* finish);
    // One item of the flat texture syntax (the current token) for the
    // pigment, the normal or the finish; false for any other token.
    bool Parse_Vers1_Pigment_Item(Pigment_Struct* pigment);
    bool Parse_Vers1_Normal_Item(Texture_Struct* texture);
    bool Parse_Vers1_Finish_Item(Finish_Struct* finish);

public:
    // (end of the texture parsers block)

public:
    // ==== Camera parser ====
    // A camera block from its '{' into the camera.
    void Parse_Camera(Camera& camera);
    // One general modifier of the 3.5 camera syntax; false (the token
    // pushed back) when the token is none.
    bool Parse_Camera_Mods(Camera& camera);
    // The block after mesh_camera.
    void Parse_Mesh_Camera(Camera& camera);

private:
    // Which vectors the modifiers of the 3.5 syntax gave in the camera
    // statement being read (set by Parse_Camera_Mods).
    struct Camera_Given
    {
        bool look_at = false;
        bool up = false;
        bool right = false;
        bool focal_point = false;
    };
    Camera_Given Camera_Mods_Given;
    // The items of the syntax before 3.5, each acting at once.
    void Parse_Camera_Old_Syntax(Camera& camera, double& default_focal);
    // The projection, its modifiers and the camera built from them.
    void Parse_Camera_New_Syntax(Camera& camera, double& default_focal);

public:
    // (end of the camera parser block)

public:
    // ==== Light source and light group parsers ====
    // After the keyword: the statement to its '}'.
    ObjectBase* Parse_Light_Source();
    ObjectBase* Parse_Light_Group();

public:
    // (end of the light parsers block)

public:
    // ==== Interior, media and atmosphere parsers ====
    // An interior block from its '{' into *interior (a copy of an interior
    // identifier standing first replaces it; null becomes a new interior,
    // and one shared with other holders is replaced by a copy of its own).
    void Parse_Interior(Interior** interior);
    // A media block; the medium is appended to the list.
    void Parse_Media(std::vector<Media>& media);
    // A density body after its '{'; the new density goes to the head of the
    // list.
    void Parse_Media_Density_Pattern(Pigment_Struct** density);
    // The block after the keyword; a new record, owned by the caller (its
    // next link null). Unknown fog types become constant fog, a zero up
    // vector and a ground fog without a positive fog_alt are errors; the
    // rainbow's arc and falloff angles are kept as half the angle in
    // radians, given or not.
    Fog_Struct* Parse_Fog();
    Rainbow_Struct* Parse_Rainbow();
    Skysphere_Struct* Parse_Skysphere();

public:
    // (end of the interior, media and atmosphere block)

public:
    // ==== Global settings and defaults ====
    // After the keyword: '{' ... '}'.
    void Parse_Global_Settings();
    // A waves or ripples pattern or normal needs the scene's wave table: it
    // is built for the current number_of_waves (again when the number
    // changes later), refused with a parse error when it would not fit into
    // memory, and given to the parse thread.
    void Use_Wave_Table();
    // #default or the default statement: the default texture's parts, the
    // whole default texture, the default camera and the default radiosity
    // importance.
    void Parse_Default();
    // A gamma value: the shared curve, or none when a colour keyword other
    // than srgb stands there (the token is pushed back).
    qel_base::SimpleGammaCurvePtr Parse_Gamma();

private:
    // The blocks of global_settings, each after its keyword.
    void Parse_Subsurface_Settings();
    void Parse_Radiosity_Settings();
    void Parse_Photon_Settings();

public:
    // (end of the global settings block)

public:
    // ==== Object post-processing ====
    // Finishes a parsed object before it is linked: inheritance from the
    // parent (null for a top-level object), default texture, interiors,
    // light lists, unbounded and opaque flags.
    void Post_Process(ObjectBase* object, ObjectBase* parent);
    // For a declared texture list shared as it is: one more reference to a
    // finished copy of it, made once and shared by every object that takes
    // the same list. Drops the caller's reference to the declared list.
    Texture_Struct* Finished_Shared_Texture(Texture_Struct* declared);
    // One more reference to the finished copy of Default_Texture, made on
    // first use; null when there is no default texture.
    Texture_Struct* Shared_Default_Texture();
    // Drops the finished copy of the default texture: the default changes.
    void Forget_Default_Texture();
    // The object's box once its bounding objects are gone: its shape's own
    // box narrowed by its clips alone, with the unbounded flag to match.
    void Recompute_BBox_Without_Bounds(ObjectBase* object);

public:
    // (end of the object post-processing block)

public:
    // ==== Macros, arrays and declarations ====
    static constexpr int MAX_PARAMETER_LIST = 56;
    // The scene-language version from which macros exist (x100).
    static constexpr unsigned int kMacroLanguageVersion = 310;
    // Most elements an array may hold: sizes are multiplied in 64 bits and
    // refused above this before anything is allocated.
    static constexpr std::int64_t kMaxArrayElements = std::int64_t(1) << 24;

    // A macro identifier's value: where its body lies and its parameters.
    struct QEL_MACRO
    {
        char* Macro_Name;               // owned
        qel_base::UCS2* Macro_Filename; // owned name of the stream holding the body
        // Just after the ')' of the parameters.
        qel_base::ITextStream::FilePos Macro_File_Pos;
        // The column there, so that positions inside the body are right.
        int Macro_File_Column;
        // Byte offset just after the '#' of the final #end; -1 until known.
        std::int64_t Macro_End;
        int Num_Of_Pars;
        char* Par_Name[MAX_PARAMETER_LIST]; // owned
        // The level-1 entry whose value this is (a running invocation holds
        // a reference on it through its conditional entry).
        Sym_Table_Entry* Entry;
    };

    // Reads a #macro header (the word macro has been read) and returns the
    // new macro, registered in level 1 as a macro identifier. The ')' that
    // ends the parameters is pushed back.
    QEL_MACRO* Parse_Macro();
    // (Invoke_Macro, declared with the tokenizer, runs the macro of the
    // current token: it binds the arguments in a new symbol level, pushes a
    // conditional entry in the running-macro state and reads on at the body.)

    // Returns from the running macro of the top conditional entry; the
    // caller pops the entry.
    void Return_From_Macro();
    // "Macros require #version 3.1 or later ..." below that version.
    void Check_Macro_Vers();
    // Frees a macro; null is ignored.
    static void Destroy_Macro(QEL_MACRO* PMac);

    // Reads the dimensions and the optional initialiser after the word
    // array; returns the new array.
    QEL_ARRAY* Parse_Array_Declare();
    // Reads one brace level of an array initialiser into slots from Base on.
    void Parse_Initalizer(int Sub, int Base, QEL_ARRAY* a);

    // #declare and #local (the keyword is the current token); may push back
    // the token that follows.
    void Parse_Declare(bool is_local, bool after_hash);
    // Reads one value of any kind into a kind slot and a value slot; false
    // when no value stands there.
    bool Parse_RValue(int Previous, int* NumberPtr, void** DataPtr, Sym_Table_Entry* sym, bool ParFlag,
                      bool SemiFlag, bool is_local, bool allow_redefine, int old_table_index);
    // A new, independent copy of a value of the given kind; null for null.
    // Arrays held in arrays are copied at most kMaxBlockDepth deep (Error
    // past that), which also bounds how deep they can nest, and so the
    // recursion of their destruction.
    void* Copy_Identifier(void* Data, int Type);
    // Copy_Object, counting the objects the copy makes against the token
    // budget first.
    ObjectBase* Copy_Counted_Object(ObjectBase* object);
    int Array_Copy_Depth = 0;
    // The redefinition rule: frees the old value when allowed or when the
    // kinds agree; else restores the old kind and fails.
    void Test_Redefine(int Previous, int* NumberPtr, void* Data, bool allow_redefine);
    // The component keywords (red, green, blue, filter, transmit, alpha,
    // gray) after a colour identifier of the old colour syntax, each with
    // its float, applied to colour; the first other token is pushed back.
    void Parse_Colour_Components(RGBFTColour& colour);

private:
    // A string literal, a string identifier or a string expression standing
    // here, owned by the caller; null when none stands here and none is
    // required.
    qel_base::UCS2* Parse_Declared_String(bool required);
    // Frees the parameter entries of an invocation that never started.
    void Destroy_Parameter_Entries(Sym_Table_Entry** entries, int count);
    // Whether a macro parameter is an alias of one of the array's elements
    // (the array must then not be freed while the parameter lives).
    bool Array_Is_Referenced(const QEL_ARRAY* a) const;
    // (end of the macro block)

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    struct Include_File_Entry
    {
        qel_base::ITextStream* In_File;
        bool R_Flag; // the end of this stream ends the token sequence
    };

    MessageFactory messageFactory;
    std::shared_ptr<SceneData> sceneData;
    DebugTextStreamBuffer Debug_Message_Buffer;
    FPUContext* fnVMContext;
    bool clockGiven;
    double clock;
    std::uint64_t bytesRead;
    Camera Default_Camera;

    int Brace_Stack[MAX_BRACES];
    int Brace_Index;
    // Blocks open now, past the brace stack's records too.
    int Block_Depth = 0;

    // Token state and reader.
    TokenState Token;
    char String[MAX_STRING_INDEX];
    char* String2;      // owned string-literal text, or null
    char* String_Ifdef; // owned name read by #ifdef, or null
    int Token_Categories[LAST_TOKEN];
    Include_File_Entry Include_Files[MAX_INCLUDE_FILES];
    int Include_File_Index;
    Include_File_Entry* Input_File;
    int Echo_Column;
    bool Got_EOF; // the newline at the end of the current stream was given
    // The conditional stack (COND_STACK_SIZE entries while the tokenizer
    // runs) and its top: 0 at the root.
    CondStackEntry* Cond_Stack;
    int CS_Index;
    std::uint64_t Token_Count;
    std::uint64_t Token_Budget = 0;
    std::uint64_t Work_Charged = 0;
    MemoryGauge Memory_Gauge = nullptr;
    std::uint64_t Memory_Limit = 0;
    std::uint32_t Current_Token_Count;
    std::chrono::steady_clock::time_point Tokenizer_Start;
    std::int64_t Last_Progress_Ms;

    Sym_Table_Entry** Tables[MAX_NUMBER_OF_TABLES];
    int Table_Index_Top;
    // The slots of each table that have held an entry since the table was
    // made, one bit each: the ones its destruction visits.
    static constexpr int kSlotWords = (SYMBOL_TABLE_SIZE + 63) / 64;
    std::uint64_t Table_Slots[MAX_NUMBER_OF_TABLES][kSlotWords];
    // Emptied tables kept for the next levels (a macro call makes one).
    static constexpr std::size_t kMaxSpareTables = 16;
    std::vector<Sym_Table_Entry**> Spare_Tables;

    // Finds the file by its type as Locate_File does and opens it as a text
    // stream owned by the caller, named with the name found; null when it is
    // not found or cannot be opened (with Locate_File's possible errors when
    // reportErrors is set).
    qel_base::ITextStream* Open_Text_File(const qel_base::UCS2String& name, unsigned int fileType,
                                          qel_base::UCS2String& foundName, bool reportErrors);

    // Formats a message text into a buffer of MessageFactory::kBufferSize.
    void FormatMessage(char* text, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    bool HasPosition() const { return Token.FileHandle != nullptr; }

    // Tokenizer internals.
    void Start_Tokenizer(qel_base::ITextStream* stream);
    int Echo_getc();
    void Echo_ungetc(int c);
    bool Skip_Spaces();
    void Parse_C_Comments();
    void Parse_String_Literal();
    // Both start at the first character of their token, c, just read.
    void Read_Float(int c);
    // False when the word produced no token (a macro ran).
    bool Read_Symbol(int c);
    // The token made by the dispatch: position, stream, category.
    void Write_Token(int tokenId);
    // Makes the current token a bare token of tokenId, with no value.
    void Bare_Token(int tokenId);
    void Check_Progress();
    // Runs the macro of the current token (defined with the macros).
    void Invoke_Macro();
    // Pieces of Get_Token and Read_Symbol (tokenize.cpp).
    // Starts the current token at its first character c, read at column:
    // its text, stream and position, where errors while reading it point.
    void Begin_Token(int c, int column);
    // At the end of the current stream: false when the tokens end there;
    // otherwise the include file is closed and reading goes on in the file
    // that included it.
    bool End_Input_File();
    // After '/': the slash token (true), or a comment skipped (false).
    bool Read_Slash();
    // After '!', '<' or '>': the token alone, or withEquals before '='.
    void Read_Relational(int alone, int withEquals);
    // The token of the identifier of entry found at level; len is the
    // length of the name in String, column the token's column. False when
    // a macro ran.
    bool Identifier_Token(Sym_Table_Entry* entry, int level, int len, int column);
    // The token of a macro identifier, run when directives are enabled
    // (false then).
    bool Macro_Token(Sym_Table_Entry* entry);
    // After an array identifier: when '[' follows, reads the subscripts and
    // points the slots at the element (true).
    bool Select_Array_Element(int*& numberPtr, void**& dataPtr, int len, int level);

    // ---- Directives ----
    // Runs one directive: After_Hash is 1 after a '#' read by Get_Token, 0
    // for the old forms written without '#'. False when no token results
    // (Get_Token reads on); true when the current token is to be delivered.
    bool Parse_Directive(int After_Hash);
    // Pushes a conditional entry with cleared macro, loop name and streams.
    void Inc_CS_Index();
    // Pops the top conditional entry.
    void Dec_CS_Index();
    // Skips tokens while the top entry (or one above it) stays in state
    // cond; true when the skip stopped at a token to be delivered.
    bool Skip_Tokens(cond_type cond);
    // Reads "(" identifier ")"; whether the identifier is defined.
    bool Parse_Ifdef_Param();
    // One or two condition values, read with directives and skipping off.
    double Parse_Cond_Param();
    void Parse_Cond_Param2(double* V1, double* V2);
    // Reads the #for header; whether the loop body runs.
    bool Parse_For_Param(char** IdentName, double* EndPtr, double* StepPtr);
    bool Break();
    void Open_Include();
    // Pushes an include file opened by name; the error text has one %s.
    void Push_Include(const qel_base::UCS2String& name, const char* failMessage);
    // What one directive leaves behind.
    enum class DirectiveResult
    {
        NoToken,    // it consumed everything it read
        Deliver,    // the current token is delivered
        NextKeyword // the next token is read as a directive keyword
    };
    // The directive of the keyword just read; hashOffset is the stream
    // offset just after its '#'.
    DirectiveResult Run_Directive(int After_Hash, std::uint64_t hashOffset);
    DirectiveResult End_Directive(std::uint64_t hashOffset);
    // Gives the entry at index the state cond and skips while it lasts.
    DirectiveResult Skip_Entry(int index, cond_type cond);
    // Gives the entry at index the state inside when holds, and otherwise
    // the state skipped, skipping while it lasts.
    DirectiveResult Enter_Or_Skip(int index, bool holds, cond_type inside, cond_type skipped);
    // Reads the value of #case (tokenId CASE_TOKEN) or the bounds of
    // #range; whether the switch value matches.
    bool Parse_Case_Match(int tokenId, double value);
    // Returns to the start of a loop's body, which must end in the file
    // where it started; directive names the loop in the messages.
    void Seek_Loop_Start(const CondStackEntry& entry, const char* directive);
    DirectiveResult Version_Directive();
    DirectiveResult Patch_Directive();
    // -- The directives Run_Directive dispatches to (directives.cpp); each
    // starts with its keyword as the current token. --
    // A word of the float category after '#': #version or #patch.
    DirectiveResult Float_Word_Directive();
    // #if, #ifdef and #ifndef (id is the keyword), #switch, #while, #for.
    DirectiveResult If_Directive(int id);
    DirectiveResult Switch_Directive();
    DirectiveResult While_Directive();
    DirectiveResult For_Directive();
    DirectiveResult Else_Directive();
    DirectiveResult Elseif_Directive();
    // #case or #range (id is the keyword) inside a #switch.
    DirectiveResult Case_Directive(int id);
    // #warning, #error, #debug and the old #render and #statistics.
    DirectiveResult Message_Directive(int id);
    void Undef_Directive();
    DirectiveResult Macro_Directive();
    // After a change of the entry being skipped: while skipping, the '#'
    // signal that ends the skip loop is delivered.
    DirectiveResult Signal_When_Skipping();
    // Makes the current token the '#' that ends a skip loop.
    void Signal_Token();
    // A required string expression of a directive as UTF-8 bytes, read as
    // Parse_String reads it; a literal file name (path_name) keeps its bytes.
    std::string Parse_Directive_String(bool path_name);
    // Reads the subscripts of an array element; returns its slot.
    std::int64_t Subscript_Array(QEL_ARRAY* a);
    void Free_Token_Texts();

    // ---- Spans skipped before ----
    // A skip reads nothing but the characters of its stream as long as it
    // runs no condition and gives no warning, so a skip that starts again
    // in the same reading state (same stream, same buffer fill, offset,
    // line, column, pushed-back character, nesting and skip state) reads
    // the same tokens up to the same directive that ends it. Such a skip
    // goes straight to that directive's '#' and counts the tokens it
    // passed; the directive itself is read again.
    struct Skip_Key
    {
        qel_base::ITextStream::ReadMark mark;
        int column;
        int csIndex;
        int directiveDepth;
        int cond;

        bool operator==(const Skip_Key&) const = default;
    };
    struct Skip_Key_Hash
    {
        std::size_t operator()(const Skip_Key& k) const;
    };
    // Where a span ends: its final directive's '#' and the column before
    // it, and the tokens read before that '#'.
    struct Skip_Span
    {
        qel_base::ITextStream::FilePos hash;
        int hashColumn;
        std::uint64_t tokens;
    };
    // The skip being read: Get_Token notes each '#' that its own call
    // reads for the skip, the last of which ends the skip.
    struct Skip_Frame
    {
        qel_base::ITextStream* stream = nullptr;
        std::uint64_t iteration = 0;
        bool seen = false;
        std::uint64_t seenIteration = 0;
        Skip_Span span{};
        std::uint64_t fills = 0;
        std::uint64_t effects = 0;
        bool eof = false;
    };
    static constexpr std::size_t kMaxSkipSpans = 1u << 16;
    std::unordered_map<Skip_Key, Skip_Span, Skip_Key_Hash> Skip_Spans;
    Skip_Frame* Skip_Target = nullptr;
    // Warnings given and conditions evaluated: what makes a skip more than
    // reading.
    std::uint64_t Skip_Effects = 0;
    std::uint64_t Skip_Jumps = 0;
    // The key of a skip starting now in state cond; false when the state is
    // one no span is kept for.
    bool Skip_Start_Key(cond_type cond, Skip_Key& key) const;
    // Moves to the end of a span kept, when the tokens it passes leave the
    // progress check where it is; false (nothing changed) otherwise.
    bool Jump_Over_Span(const Skip_Span& span);
    // Get_Token's note of a '#' read for the skip being read, at column.
    void Note_Skip_Hash(int column);
};

// Reads the image of an image statement: the file of the file-type bit
// (one of Parser::kImageGIF ... kImageHDR) is looked for as the front end
// finds it and read by the reader of that type. Throws qel_base::Exception
// with "Unknown file type." for another bit and "Cannot find image file."
// when the file is not found; the reader's own failures pass through. The
// reader may answer no image (null).
qel_base::Image* Read_Image(Parser* parser, const std::shared_ptr<SceneData>& sd, unsigned int typeBit,
                            const qel_base::UCS2* name, const qel_base::Image::ReadOptions& options);

} // namespace qel

#endif
