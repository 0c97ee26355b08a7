// Directives: the dispatch after '#', the conditional stack with the skipping
// of branches not taken, loops, include files, #version and #patch, #undef
// and the message directives.
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

// A condition holds when its value is farther than this from zero; case
// values match and #for bounds are met within it.
constexpr double kCondEpsilon = 1e-10;

// The longest texts of #warning and #error, and of #debug, before they are
// cut to a head followed by "...".
constexpr std::size_t kMaxWarningText = 160;
// A text of 160 bytes is passed whole, while one of 161 is cut to 124 bytes plus "...", 127 in
// all. Cut texts therefore come out shorter than the longest uncut ones.
constexpr std::size_t kWarningHead = 124;
constexpr std::size_t kMaxDebugText = 200;
constexpr std::size_t kDebugHead = 156;

// Whether two file names are the same text.
bool SameText(const qel_base::UCS2* a, const qel_base::UCS2* b)
{
    // Both names must be non-null and zero-terminated. If b is the shorter one, its terminator
    // differs from the character in a and stops the loop, so neither name is read past its end.
    for (; *a != 0 && *a == *b; ++a, ++b)
    {
    }
    return *a == *b;
}

// The kinds of declared values that #for may reuse as its variable and
// #undef may remove.
bool IsValueIdentifier(int kind)
{
    return IsDeclarableKind(kind) || kind == FLOAT_ID_TOKEN || kind == VECTOR_ID_TOKEN;
}

// Cuts a message text that is longer than max to its first head bytes
// followed by "...".
std::string CutText(const std::string& text, std::size_t max, std::size_t head)
{
    if (text.size() <= max)
        return text;
    return text.substr(0, head) + "...";
}

} // namespace

// ---- The conditional stack ----

void Parser::Inc_CS_Index()
{
    if (Cond_Stack == nullptr)
        Error("Internal error: no conditional stack");
    // The test comes before the increment, so the highest index ever used is COND_STACK_SIZE - 1.
    // Running macros take entries from this stack too, and so share its limit.
    if (CS_Index >= COND_STACK_SIZE - 1)
        Error("Too many nested conditionals or macros.");
    CondStackEntry& entry = Cond_Stack[++CS_Index];
    // Until its directive gives it a state, the entry closes nothing: an
    // #end or #else inside the directive's own header is mismatched.
    entry = CondStackEntry{};
    // No directive handler accepts ROOT_COND, so #else, #elseif, #case and #end all end in their
    // mismatch error while this state is on top.
    entry.Cond_Type = ROOT_COND;
}

// Pops the top entry and gives up what it owns: the #for variable's name and one reference to the
// macro entry. Entry 0 is the root and stays, so popping at index 0 is reported as a stray #end.
// The pointers are cleared before the reference is released, so the popped slot no longer points
// to the macro by then. PMac is merely forgotten, not freed.
void Parser::Dec_CS_Index()
{
    if (Cond_Stack == nullptr || CS_Index < 1)
        Error("Mis-matched '#end'.");
    CondStackEntry& entry = Cond_Stack[CS_Index--];
    delete[] entry.Loop_Identifier;
    entry.Loop_Identifier = nullptr;
    Sym_Table_Entry* macro = entry.Macro_Entry;
    entry.Macro_Entry = nullptr;
    entry.PMac = nullptr;
    Release_Entry_Reference(1, macro);
}

// Folds each part of the key into one value by xor and multiply. The casts through 32 bits keep a
// negative number from filling the upper half with ones. The stack index and the directive depth
// share one word, index high and depth low, so swapping their values gives a different word. The
// last shift brings the well-mixed high bits down to the low ones.
std::size_t Parser::Skip_Key_Hash::operator()(const Skip_Key& k) const
{
    std::uint64_t h = k.mark.serial;
    for (const std::uint64_t v :
         {k.mark.fills, k.mark.offset, static_cast<std::uint64_t>(k.mark.lineno),
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.mark.unget)),
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.column)),
          static_cast<std::uint64_t>(k.csIndex) << 32 | static_cast<std::uint32_t>(k.directiveDepth),
          static_cast<std::uint64_t>(k.cond)})
        h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Describes the point where a skip begins, for looking up or storing its span. It returns false
// and leaves key untouched when the reading state is not plain; Skip_Tokens then neither jumps nor
// records.
bool Parser::Skip_Start_Key(cond_type cond, Skip_Key& key) const
{
    qel_base::ITextStream* stream = Input_File->In_File;
    // Only the plain reading state: directives run, nothing pushed back
    // among the tokens, no end of stream given, and no memory reading per
    // token (which a kept span would pass over).
    if (stream == nullptr || !Ok_To_Declare || Inside_Ifdef || Token.Unget_Token || Token.End_Of_File ||
        Got_EOF || Memory_Gauge != nullptr)
        return false;
    // The stack index and directive depth belong to the key because skipped text still pushes
    // entries for its nested conditionals: the same text may fit at one depth and hit the nesting
    // limit at another.
    key = Skip_Key{stream->mark(), Echo_Column, CS_Index, Directive_Depth, static_cast<int>(cond)};
    return true;
}

// Replaces the reading of a known skipped stretch by a seek to the '#' that ended it last time.
// That '#' is then read normally, so the closing directive itself runs again and its condition is
// evaluated afresh. A false return means that nothing was changed and the caller must read the
// text token by token.
bool Parser::Jump_Over_Span(const Skip_Span& span)
{
    // The progress check (stop requests, the token budget) runs where it
    // would have run: a span that reaches it is read again.
    if (span.tokens > kProgressWindow - Current_Token_Count)
        return false;
    if (!Input_File->In_File->seekInBuffer(span.hash))
        return false;
    Echo_Column = span.hashColumn;
    // Both counters advance as if the tokens had been read, so token totals and the distance to
    // the next progress check do not depend on whether a jump took place.
    Token_Count += span.tokens;
    Current_Token_Count += static_cast<std::uint32_t>(span.tokens);
    ++Skip_Jumps;
    return true;
}

// Records the state at a '#' met during a skip. Skip_Target must be set. Each call overwrites the
// one before, so when the skip ends the frame describes the last '#' seen. A '#' from another
// stream clears seen, which keeps the span from being stored.
void Parser::Note_Skip_Hash(int column)
{
    Skip_Frame& frame = *Skip_Target;
    qel_base::ITextStream* stream = Input_File->In_File;
    frame.seen = stream != nullptr && stream == frame.stream;
    if (!frame.seen)
        return;
    frame.seenIteration = frame.iteration;
    // The '#' was just taken from the buffer: it stands one byte back.
    frame.span.hash = qel_base::ITextStream::FilePos(stream->tellg().offset - 1, stream->line());
    frame.span.hashColumn = column;
    // This is the absolute count for now; Skip_Tokens subtracts the count at its start once the
    // span is kept.
    frame.span.tokens = Token_Count;
    frame.fills = stream->fillCount();
    frame.effects = Skip_Effects;
    frame.eof = Got_EOF;
}

// Reads and drops tokens until a directive pops the entry at the current index or moves it out of
// state cond. The directives run inside Get_Token, so the loop sees their work only through the
// conditional stack. Returns true when Token holds something the caller must deliver, and false
// when the skip ended on the bare HASH_TOKEN of Signal_Token.
bool Parser::Skip_Tokens(cond_type cond)
{
    const int index = CS_Index;
    // The outer value is restored rather than set to false, because a skip can run inside another:
    // an #if in a branch not taken starts its own, and the outer one must go on after it.
    const bool saved = Skipping;
    Skipping = true;

    Skip_Key key;
    const bool keyed = Skip_Start_Key(cond, key);
    bool jumped = false;
    if (keyed)
    {
        const auto found = Skip_Spans.find(key);
        jumped = found != Skip_Spans.end() && Jump_Over_Span(found->second);
    }

    Skip_Frame frame;
    frame.stream = Input_File->In_File;
    const std::uint64_t tokens = Token_Count;
    const std::uint64_t effects = Skip_Effects;
    // Get_Token can enter a nested Skip_Tokens, which sets Skip_Target for itself. The destructor
    // puts the outer frame back on every way out, so a later '#' of the same outer token is noted
    // in the right frame.
    struct Target_Scope
    {
        Skip_Frame*& target;
        Skip_Frame* const outer;
        ~Target_Scope() { target = outer; }
    } scope{Skip_Target, Skip_Target};

    bool ended = false;
    // A higher index means a conditional nested in the skipped text is still open. At the same
    // index the state decides: for example, #else turns IF_FALSE_COND into ELSE_COND and so ends
    // the loop without a pop.
    while (CS_Index > index || (CS_Index == index && Cond_Stack[CS_Index].Cond_Type == cond))
    {
        ++frame.iteration;
        // After a jump there is nothing to record, since the span is already known.
        Skip_Target = keyed && !jumped ? &frame : nullptr;
        Get_Token();
        Skip_Target = nullptr;
        // The end of the scene inside a conditional has already been an
        // error; a stream whose end ends the token sequence stops here.
        if (Token.End_Of_File)
        {
            ended = true;
            break;
        }
    }
    Skipping = saved;

    // A span is kept when the directive that ended it was the last '#' of
    // the last token, read from the same buffer, after nothing but reading.
    if (keyed && !jumped && !ended && frame.seen && frame.seenIteration == frame.iteration &&
        frame.fills == key.mark.fills && frame.effects == effects && !frame.eof)
    {
        // A full table is emptied as a whole. The spans serve speed alone, so losing them costs a
        // second reading and changes no result.
        if (Skip_Spans.size() >= kMaxSkipSpans)
            Skip_Spans.clear();
        // Turns the absolute count into a length: a skip begun at 1000 tokens whose last '#' came
        // at 1040 has a span of 40.
        frame.span.tokens -= tokens;
        Skip_Spans.emplace(key, frame.span);
    }
    return Token.Token_Id != HASH_TOKEN;
}

// ---- Conditions ----

double Parser::Parse_Cond_Param()
{
    // Counts as an effect, so that a skip in which a condition was evaluated before its last '#'
    // is not remembered as a span.
    ++Skip_Effects;
    const short directives = Ok_To_Declare;
    const bool skipping = Skipping;
    // With directives off, Parse_Directive hands a '#' in the condition back as a plain token.
    // Skipping is turned off as well, because an #elseif or #case is evaluated in the middle of a
    // skipped branch and its expression must be read for real. Both are put back afterwards.
    Ok_To_Declare = 0;
    Skipping = false;
    const double value = Parse_Float_Param();
    Ok_To_Declare = directives;
    Skipping = skipping;
    return value;
}

void Parser::Parse_Cond_Param2(double* V1, double* V2)
{
    ++Skip_Effects;
    const short directives = Ok_To_Declare;
    const bool skipping = Skipping;
    Ok_To_Declare = 0;
    Skipping = false;
    Parse_Float_Param2(V1, V2);
    Ok_To_Declare = directives;
    Skipping = skipping;
}

// Reads "(name)" or "(name[index])" and tells whether it is defined, without requiring that it has
// a value. For an array followed by a subscript the answer concerns that one element.
bool Parser::Parse_Ifdef_Param()
{
    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);

    // The flag covers the name token alone, so the tokens after it, subscripts included, are read
    // in the usual way.
    Inside_Ifdef = true;
    Get_Token();
    Inside_Ifdef = false;
    const std::string name = Token.Token_String != nullptr ? Token.Token_String : "";

    bool defined = false;
    // The search runs from the innermost table outwards and the first table holding the name
    // decides. Table 0 is left out, so a name found there alone counts as not defined.
    for (int level = Table_Index_Top; level >= 1; --level)
    {
        Sym_Table_Entry* entry = Find_Symbol(level, name.c_str());
        if (entry == nullptr)
            continue;

        int* numberPtr = &entry->Token_Number;
        void** dataPtr = &entry->Data;
        // A macro parameter may refer to another parameter, so the chain is followed to the real
        // value. The bound ends a chain that loops; if a parameter is still left after it, the
        // name counts as undefined.
        for (int follow = 0; follow < MAX_NUMBER_OF_TABLES && *numberPtr == PARAMETER_ID_TOKEN; ++follow)
        {
            auto* ref = static_cast<Param_Reference*>(*dataPtr);
            if (ref == nullptr || ref->NumberPtr == nullptr || ref->DataPtr == nullptr)
                Error("Invalid parameter reference.");
            numberPtr = ref->NumberPtr;
            dataPtr = ref->DataPtr;
        }
        defined = *numberPtr != PARAMETER_ID_TOKEN;

        if (*numberPtr == ARRAY_ID_TOKEN)
        {
            // The next character is peeked at and put back, not read as a token, so a ')' remains
            // for the check at the end. The -1 stands when no character follows, which leaves the
            // answer for the whole array.
            int next = -1;
            if (Skip_Spaces())
            {
                next = Echo_getc();
                Echo_ungetc(next);
            }
            if (next == '[')
            {
                auto* array = static_cast<QEL_ARRAY*>(*dataPtr);
                if (array == nullptr)
                    Error("Attempt to access uninitialized array element.");
                const std::int64_t slot = Subscript_Array(array);
                // Subscript_Array reads the subscripts and yields a slot; an element that was
                // never set has a null pointer there.
                defined = array->DataPtrs[slot] != nullptr;
            }
        }
        break;
    }

    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
        Parse_Error(RIGHT_PAREN_TOKEN);
    return defined;
}

// ---- #for ----

bool Parser::Parse_For_Param(char** IdentName, double* EndPtr, double* StepPtr)
{
    *IdentName = nullptr;
    // Reads the whole header "(name, start, end, step)", makes the variable a float holding start,
    // and returns whether the first pass runs. On success the caller owns the name put in
    // IdentName.
    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);

    Allow_Undefined_Elem = true;
    Get_Token();
    Allow_Undefined_Elem = false;

    if (Token.is_array_elem)
        Error("#for loop variable must not be an array element");

    const std::string name = Token.Token_String != nullptr ? Token.Token_String : "";
    Sym_Table_Entry* entry = nullptr;
    // A known name is accepted when it holds a value, and an unknown one is created. Functions get
    // their own message, and other kinds such as macros fall through to the parse error.
    if (Token.Function_Id == FUNCT_ID_TOKEN || Token.Function_Id == VECTFUNCT_ID_TOKEN)
        Error("Redeclaring functions is not allowed - #undef the function first!");
    else if (Token.Function_Id == IDENTIFIER_TOKEN ||
             (IsValueIdentifier(Token.Function_Id) && Token.Token_Id != IDENTIFIER_TOKEN))
    {
        // An existing entry is reused only if it is in the top table. A variable of the same name
        // further out is left alone and hidden by a new one, which is also where #end looks for
        // it.
        if (Token.Function_Id != IDENTIFIER_TOKEN && Token.Table_Index == Table_Index_Top)
            entry = Find_Symbol(Table_Index_Top, name.c_str());
        if (entry == nullptr)
            entry = Add_Symbol(Table_Index_Top, name.c_str(), IDENTIFIER_TOKEN);
    }
    else
        Parse_Error(IDENTIFIER_TOKEN);

    // The old value goes before the variable becomes a float.
    void* old = entry->Data;
    const int oldKind = entry->Token_Number;
    // The entry lets go of its old data before that is destroyed, so it does not point to freed
    // memory at any moment. It gets a valid float at once, since the start expression read below
    // may itself use the variable.
    entry->Data = nullptr;
    entry->Token_Number = FLOAT_ID_TOKEN;
    Destroy_Ident_Data(old, oldKind);
    auto* value = new double(0.0);
    entry->Data = value;

    const std::size_t n = name.size();
    // The name is held by a smart pointer until the header is complete, so an exception from one
    // of the expressions below does not leak it.
    std::unique_ptr<char[]> ident(new char[n + 1]);
    std::memcpy(ident.get(), name.c_str(), n + 1);

    Parse_Comma();
    const double start = Parse_Float();
    // A bound that is not finite would run the loop without end.
    if (!std::isfinite(start))
        Error("#for loop start must be finite.");
    // The entry may have gone while the expression was read (an #undef
    // inside a macro call): store only into the variable that is still there.
    if (Sym_Table_Entry* now = Find_Symbol(Table_Index_Top, ident.get());
        now != nullptr && now->Token_Number == FLOAT_ID_TOKEN && now->Data != nullptr)
        *static_cast<double*>(now->Data) = start;
    Parse_Comma();
    const double end = Parse_Float();
    if (!std::isfinite(end))
        Error("#for loop end must be finite.");
    Parse_Comma();
    const double step = Allow_Float(1.0);
    if (!std::isfinite(step))
        Error("#for loop increment must be finite.");
    if (std::fabs(step) < kCondEpsilon)
        Error("#for loop increment must be non-zero.");

    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
        Parse_Error(RIGHT_PAREN_TOKEN);

    *EndPtr = end;
    *StepPtr = step;
    *IdentName = ident.release();
    // Both bounds are included, so equal start and end give one pass. From 1 to 3 with step 1 the
    // loop runs; from 3 to 1 with step 1 it does not, and needs a negative step.
    return (step > 0.0 && start < end + kCondEpsilon) || (step < 0.0 && start > end - kCondEpsilon);
}

// ---- #break ----

bool Parser::Break()
{
    // Leaves the innermost loop, taken case or running macro. Conditionals opened inside it are
    // first read to their #end with skipping on, which pops them one at a time. With WHILE_COND
    // below IF_TRUE_COND, the #end of the #if brings the loop to the top. Returns whether a token
    // is left to deliver.
    const bool saved = Skipping;
    Skipping = true;
    while (CS_Index > 0)
    {
        const cond_type state = Cond_Stack[CS_Index].Cond_Type;
        if (state == WHILE_COND || state == FOR_COND || state == CASE_TRUE_COND ||
            state == INVOKING_MACRO_COND)
            break;
        Get_Token();
        if (Token.End_Of_File)
            break;
    }
    if (CS_Index <= 0)
    {
        Skipping = saved;
        Error("Invalid context for #break");
    }

    // In a macro, #break acts as an early return. Return_From_Macro comes before the pop because
    // Dec_CS_Index clears the entry's macro pointers.
    if (Cond_Stack[CS_Index].Cond_Type == INVOKING_MACRO_COND)
    {
        Skipping = saved;
        Return_From_Macro();
        Dec_CS_Index();
        return false;
    }

    // The loop entry changes state so that its #end merely pops it. Left as WHILE_COND or
    // FOR_COND, that #end would seek back and start another pass.
    Cond_Stack[CS_Index].Cond_Type = SKIP_TIL_END_COND;
    const bool deliver = Skip_Tokens(SKIP_TIL_END_COND);
    Skipping = saved;
    return deliver;
}

// ---- Include files ----

void Parser::Push_Include(const qel_base::UCS2String& name, const char* failMessage)
{
    if (Include_File_Index >= MAX_INCLUDE_FILES - 1)
        Error("Too many nested include files.");
    Echo_Column = 0;

    qel_base::UCS2String found;
    qel_base::ITextStream* text = Open_Text_File(name, kIncludeFileType, found, true);
    if (text == nullptr)
        Error(failMessage, qel_base::UCS2toUTF8(name).c_str());

    // The including stream's end-of-stream newline, if it was given, is
    // given again when reading returns to it.
    ++Include_File_Index;
    // Input_File moves on after the open has succeeded, so a failed open is reported while the
    // including file is still the current one.
    Input_File = &Include_Files[Include_File_Index];
    Input_File->In_File = text;
    Input_File->R_Flag = false;
    Got_EOF = false;

    Add_Sym_Table();
}

void Parser::Open_Include()
{
    if (!Skip_Spaces())
        Error("Expecting a string after INCLUDE.");
    const std::string name = Parse_Directive_String(true);
    qel_base::UCS2String wide;
    // The name must convert to UCS2 before any file is looked for; one that does not is reported
    // through UTF8ForMessage rather than printed as it stands.
    if (!qel_base::UTF8toUCS2(name, wide))
        Error("Cannot open include file %s.", qel_base::UTF8ForMessage(name).c_str());
    Push_Include(wide, "Cannot open include file %s.");
}

void Parser::IncludeHeader(const qel_base::UCS2String& name)
{
    // No header name means no header, and the input stays as it was.
    if (name.empty())
        return;
    Push_Include(name, "Cannot open include header file %s.");
}

// ---- Strings of directives ----

std::string Parser::Parse_Directive_String(bool path_name)
{
    Get_Token();
    // A file name keeps the literal's bytes as written.
    if (path_name && Token.Token_Id == STRING_LITERAL_TOKEN)
        return Token.Token_String != nullptr ? Token.Token_String : "";
    // The token goes back so that Parse_String sees the expression from its beginning, and not
    // just what follows its first token.
    Unget_Token();
    // Everything else, literals included, as the string expressions read it
    // (the scene's charset and escapes), in the UTF-8 of the messages.
    std::unique_ptr<qel_base::UCS2[]> s(Parse_String(path_name, true));
    return s ? qel_base::UCS2toUTF8(qel_base::UCS2String(s.get())) : std::string();
}

// ---- The dispatch ----

namespace
{

// The kinds #undef removes besides the value kinds.
bool IsRemovableIdentifier(int kind)
{
    return IsValueIdentifier(kind) || kind == MACRO_ID_TOKEN || kind == PARAMETER_ID_TOKEN ||
           kind == FILE_ID_TOKEN || kind == FUNCT_ID_TOKEN || kind == VECTFUNCT_ID_TOKEN;
}

} // namespace

// Leaves a bare HASH_TOKEN as the sign that a directive has ended a skip. Without it Get_Token
// would read on past the #end or #else, and Skip_Tokens would swallow the first token of the live
// text behind it.
void Parser::Signal_Token()
{
    Bare_Token(HASH_TOKEN);
}

// Runs the directive at the current position and any that follow directly through a token read too
// far. Returns true when Token is to be handed to the caller of Get_Token, and false when
// everything was consumed and reading should go on. A nonzero After_Hash says the '#' has just
// been taken.
bool Parser::Parse_Directive(int After_Hash)
{
    // A directive inside the value of another (#declare A = #declare A = ...)
    // runs inside it.
    Depth_Guard depth(*this, Directive_Depth, kMaxBlockDepth, "Directives are nested too deeply.");
    bool afterHash = After_Hash != 0;
    // After #patch the next token is read as a keyword without a '#'.
    bool keywordOnly = false;
    for (;;)
    {
        qel_base::ITextStream* stream = Input_File->In_File;
        // Taken after the '#' and before the keyword. End_Directive stores the same measure in
        // Macro_End while the macro is defined, so the comparison below is between like positions.
        const std::uint64_t hashOffset = stream != nullptr ? stream->tellg().offset : 0;

        // A running macro ends at the '#' of its final #end.
        if (afterHash && !keywordOnly && stream != nullptr && CS_Index > 0 &&
            Cond_Stack[CS_Index].Cond_Type == INVOKING_MACRO_COND && Cond_Stack[CS_Index].PMac != nullptr)
        {
            const QEL_MACRO* macro = Cond_Stack[CS_Index].PMac;
            // The file name is compared too, since a '#' in another file may stand at the same
            // offset.
            if (macro->Macro_End == static_cast<std::int64_t>(hashOffset) &&
                macro->Macro_Filename != nullptr && SameText(macro->Macro_Filename, stream->name()))
            {
                Return_From_Macro();
                Dec_CS_Index();
                return false;
            }
        }

        if (!Ok_To_Declare)
        {
            if (afterHash && !keywordOnly)
            {
                Write_Token(HASH_TOKEN);
                String[0] = '#';
                String[1] = 0;
                Token.Token_String = String;
            }
            Token.Unget_Token = false;
            return true;
        }

        Get_Token();
        keywordOnly = false;
        const DirectiveResult result = Run_Directive(After_Hash, hashOffset);
        if (result == DirectiveResult::NextKeyword)
        {
            keywordOnly = true;
            continue;
        }

        if (Token.Unget_Token)
        {
            // The directive read one token too many.
            Token.Unget_Token = false;
            // The extra token is itself the start of a directive, so the loop runs it here instead
            // of passing on a '#'.
            if (Token.Token_Id == HASH_TOKEN)
            {
                afterHash = true;
                After_Hash = 1;
                continue;
            }
            // A macro name read too far has not been invoked yet, so that happens now; handed on
            // as it is, the caller would get the name instead of the macro's content.
            if (Token.Function_Id == MACRO_ID_TOKEN && Ok_To_Declare)
            {
                Invoke_Macro();
                return false;
            }
            return true;
        }
        return result == DirectiveResult::Deliver;
    }
}

Parser::DirectiveResult Parser::Run_Directive(int After_Hash, std::uint64_t hashOffset)
{
    using R = DirectiveResult;
    // Statement directives that are dropped while skipping and otherwise
    // consume everything they read.
    static constexpr TokenValue<void (Parser::*)()> kStatements[] = {
        {DEFAULT_TOKEN, &Parser::Parse_Default}, {FOPEN_TOKEN, &Parser::Parse_Fopen},
        {FCLOSE_TOKEN, &Parser::Parse_Fclose},   {WRITE_TOKEN, &Parser::Parse_Write},
        {READ_TOKEN, &Parser::Parse_Read},       {INCLUDE_TOKEN, &Parser::Open_Include},
        {MACRO_ID_TOKEN, &Parser::Invoke_Macro}};
    // While skipping, the keyword is delivered as an ordinary token and Skip_Tokens drops it,
    // followed by its arguments one by one. Nothing is parsed or evaluated.
    const auto unlessSkipping = [this](auto&& run)
    {
        if (Skipping)
            return R::Deliver;
        run();
        return R::NoToken;
    };

    // The end of the stream must reach the caller, because the loops in Skip_Tokens and Break stop
    // on it.
    if (Token.End_Of_File)
        return R::Deliver;

    const int id = Token.Token_Id;
    if (const auto* statement = FindTokenValue(kStatements, id))
        return unlessSkipping([this, statement] { (this->**statement)(); });

    switch (id)
    {
    case FLOAT_FUNCT_TOKEN:
        return Float_Word_Directive();
    case DECLARE_TOKEN:
    // A #declare and a #local differ here in the first flag alone; the second passes on whether a
    // '#' came before the word.
    case LOCAL_TOKEN:
        return unlessSkipping([&] { Parse_Declare(id == LOCAL_TOKEN, After_Hash != 0); });
    case IF_TOKEN:
    case IFDEF_TOKEN:
    case IFNDEF_TOKEN:
        return If_Directive(id);
    case SWITCH_TOKEN:
        return Switch_Directive();
    case WHILE_TOKEN:
        return While_Directive();
    case FOR_TOKEN:
        return For_Directive();
    case ELSE_TOKEN:
        return Else_Directive();
    case ELSEIF_TOKEN:
        return Elseif_Directive();
    case END_TOKEN:
        return End_Directive(hashOffset);
    case CASE_TOKEN:
    case RANGE_TOKEN:
        return Case_Directive(id);
    case BREAK_TOKEN:
        // A #break in a branch being skipped does nothing.
        return Skipping || !Break() ? R::NoToken : R::Deliver;
    case WARNING_TOKEN:
    case ERROR_TOKEN:
    case RENDER_TOKEN:
    case STATISTICS_TOKEN:
    case DEBUG_TOKEN:
        return Message_Directive(id);
    case UNDEF_TOKEN:
        return unlessSkipping([this] { Undef_Directive(); });
    case MACRO_TOKEN:
        return Macro_Directive();
    default:
        // Any other word: the '#' is dropped.
        return R::Deliver;
    }
}

// For directives that end or change a branch. In live text there is nothing to deliver and reading
// goes on; in a skip, the waiting Skip_Tokens needs the bare token to regain control at this exact
// point.
Parser::DirectiveResult Parser::Signal_When_Skipping()
{
    if (!Skipping)
        return DirectiveResult::NoToken;
    Signal_Token();
    return DirectiveResult::Deliver;
}

Parser::DirectiveResult Parser::Float_Word_Directive()
{
    if (Skipping)
        return DirectiveResult::Deliver;
    // The words version and patch arrive as float functions, which would otherwise begin an
    // expression. Requiring table 0 keeps entries of later tables from being taken for them.
    if (Token.Function_Id == VERSION_TOKEN && Token.Table_Index == 0)
        return Version_Directive();
    if (Token.Function_Id == PATCH_TOKEN && Token.Table_Index == 0)
        return Patch_Directive();
    Expectation_Error("object or directive.");
}

Parser::DirectiveResult Parser::If_Directive(int id)
{
    // The entry is pushed even while skipping, so that the matching #end closes this conditional
    // and not an outer one. Its condition is then not evaluated, and SKIP_TIL_END_COND makes its
    // #else and #elseif do nothing.
    Inc_CS_Index();
    const int index = CS_Index;
    if (Skipping)
        return Skip_Entry(index, SKIP_TIL_END_COND);
    bool taken;
    // The sign does not matter: 0.5 and -1 are taken, while 1e-11 lies within kCondEpsilon and
    // counts as false. For the other two, #ifndef of an unknown name compares false with false and
    // is taken.
    if (id == IF_TOKEN)
        taken = std::fabs(Parse_Cond_Param()) > kCondEpsilon;
    else
        taken = Parse_Ifdef_Param() == (id == IFDEF_TOKEN);
    return Enter_Or_Skip(index, taken, IF_TRUE_COND, IF_FALSE_COND);
}

Parser::DirectiveResult Parser::Switch_Directive()
{
    Inc_CS_Index();
    const int index = CS_Index;
    if (Skipping)
        return Skip_Entry(index, SKIP_TIL_END_COND);
    const double value = Parse_Cond_Param();
    // The state is set after the value has been read, so a #case inside the value's expression
    // would still be mismatched.
    Cond_Stack[index].Switch_Value = value;
    Cond_Stack[index].Cond_Type = SWITCH_COND;
    Cond_Stack[index].Switch_Case_Ok_Flag = false;

    // The keyword's own directive only notes that it came.
    Get_Token();
    if ((Token.Token_Id != CASE_TOKEN && Token.Token_Id != RANGE_TOKEN) || CS_Index != index ||
        !Cond_Stack[index].Switch_Case_Ok_Flag)
        Error("#switch not followed by #case or #range.");

    // The first case is judged here because its directive has read no value. With a switch value
    // of 2, #case (1) gives CASE_FALSE_COND and starts a skip; a later #case (2) is matched by
    // Case_Directive and ends it.
    return Enter_Or_Skip(index, Parse_Case_Match(Token.Token_Id, value), CASE_TRUE_COND, CASE_FALSE_COND);
}

Parser::DirectiveResult Parser::While_Directive()
{
    Inc_CS_Index();
    const int index = CS_Index;
    if (Skipping)
        return Skip_Entry(index, SKIP_TIL_END_COND);
    qel_base::ITextStream* stream = Input_File->In_File;
    if (stream == nullptr)
        Error("Unable to seek in input file for #while directive.");
    Cond_Stack[index].Loop_File = stream;
    // The position lies before the condition, so that #end can return to it and evaluate the
    // condition again on each pass.
    Cond_Stack[index].Pos = stream->tellg();
    Cond_Stack[index].Pos_Column = Echo_Column;
    return Enter_Or_Skip(index, std::fabs(Parse_Cond_Param()) > kCondEpsilon, WHILE_COND, SKIP_TIL_END_COND);
}

Parser::DirectiveResult Parser::For_Directive()
{
    Inc_CS_Index();
    const int index = CS_Index;
    if (Skipping)
        return Skip_Entry(index, SKIP_TIL_END_COND);
    char* name = nullptr;
    double end = 0.0;
    double step = 0.0;
    const bool runs = Parse_For_Param(&name, &end, &step);
    CondStackEntry& entry = Cond_Stack[index];
    qel_base::ITextStream* stream = Input_File->In_File;
    // If the first pass does not run, the name is freed here, as the entry has not taken it over.
    // Otherwise the entry owns it until the loop ends.
    if (!runs || stream == nullptr)
    {
        delete[] name;
        return Skip_Entry(index, SKIP_TIL_END_COND);
    }
    entry.Cond_Type = FOR_COND;
    entry.Loop_File = stream;
    // Unlike in #while, the position lies behind the header: start, end and step are evaluated
    // once, and each later pass begins directly with the body.
    entry.Pos = stream->tellg();
    entry.Pos_Column = Echo_Column;
    entry.Loop_Identifier = name;
    entry.For_Loop_End = end;
    entry.For_Loop_Step = step;
    return DirectiveResult::NoToken;
}

Parser::DirectiveResult Parser::Else_Directive()
{
    CondStackEntry& entry = Cond_Stack[CS_Index];
    // Reaching #else in IF_TRUE_COND means the taken branch is finished, so the rest is skipped.
    // In IF_FALSE_COND a skip is waiting and is released. In CASE_TRUE_COND reading simply goes
    // on, so a case without #break falls through into the #else.
    switch (entry.Cond_Type)
    {
    case IF_TRUE_COND:
        return Skip_Entry(CS_Index, SKIP_TIL_END_COND);
    case IF_FALSE_COND:
        entry.Cond_Type = ELSE_COND;
        Signal_Token();
        return DirectiveResult::Deliver;
    case CASE_FALSE_COND:
        entry.Cond_Type = CASE_TRUE_COND;
        return Signal_When_Skipping();
    case CASE_TRUE_COND:
    case SKIP_TIL_END_COND:
        return DirectiveResult::NoToken;
    default:
        Error("Mis-matched '#else'.");
    }
}

Parser::DirectiveResult Parser::Elseif_Directive()
{
    const int index = CS_Index;
    // The condition is evaluated only while no branch has been taken yet. After a taken branch it
    // is not read at all, and the remaining branches are skipped up to #end.
    switch (Cond_Stack[index].Cond_Type)
    {
    case SKIP_TIL_END_COND:
        return DirectiveResult::NoToken;
    case IF_FALSE_COND:
        if (std::fabs(Parse_Cond_Param()) > kCondEpsilon)
        {
            Cond_Stack[index].Cond_Type = IF_TRUE_COND;
            Signal_Token();
            return DirectiveResult::Deliver;
        }
        return DirectiveResult::NoToken;
    case IF_TRUE_COND:
        return Skip_Entry(index, SKIP_TIL_END_COND);
    default:
        Error("Mis-matched '#elseif'.");
    }
}

Parser::DirectiveResult Parser::Case_Directive(int id)
{
    const int index = CS_Index;
    const cond_type state = Cond_Stack[index].Cond_Type;
    switch (state)
    {
    // The switch is already decided or lies in skipped text, so the value after the keyword passes
    // as ordinary skipped tokens.
    case SKIP_TIL_END_COND:
        return DirectiveResult::NoToken;
    case SWITCH_COND:
        Cond_Stack[index].Switch_Case_Ok_Flag = true;
        return DirectiveResult::Deliver;
    case CASE_TRUE_COND:
    case CASE_FALSE_COND:
    {
        const double value = Cond_Stack[index].Switch_Value;
        // The value is read in either state.
        const bool match = Parse_Case_Match(id, value);
        // A match in CASE_TRUE_COND changes nothing, since the text is already live and falls
        // through to this case.
        if (state == CASE_FALSE_COND && match)
        {
            Cond_Stack[index].Cond_Type = CASE_TRUE_COND;
            return Signal_When_Skipping();
        }
        return DirectiveResult::NoToken;
    }
    default:
        Error("Mis-matched '#case' or '#range'.");
    }
}

Parser::DirectiveResult Parser::Message_Directive(int id)
{
    // The old output streams still warn while their branch is skipped.
    if (id == RENDER_TOKEN || id == STATISTICS_TOKEN)
        Warning(0, "#render and #statistics streams are no longer available.\n"
                   "Redirecting output to #debug stream.");
    if (Skipping)
        return DirectiveResult::Deliver;
    if (id == WARNING_TOKEN || id == ERROR_TOKEN)
    {
        const std::string text = CutText(Parse_Directive_String(false), kMaxWarningText, kWarningHead);
        if (id == ERROR_TOKEN)
            Error("Parse halted by #error directive: %s", text.c_str());
        // The text goes in as an argument, not as the format, so percent signs in it are printed
        // as they are.
        Warning(0, "%s", text.c_str());
        return DirectiveResult::NoToken;
    }
    const std::string text = CutText(Parse_Directive_String(false), kMaxDebugText, kDebugHead);
    Debug_Info("%s", text.c_str());
    return DirectiveResult::NoToken;
}

void Parser::Undef_Directive()
{
    // With directives off a macro's name arrives as a token to be removed instead of calling the
    // macro. They are turned on again at the end.
    Ok_To_Declare = 0;
    Get_Token();
    const int kind = Token.Function_Id;
    // Names in table 0 are not removable and end in the parse error, whereas an unknown name gives
    // just a warning.
    if (Token.Table_Index >= 1 && Token.Token_Id != IDENTIFIER_TOKEN && IsRemovableIdentifier(kind))
    {
        const std::string name = Token.Token_String != nullptr ? Token.Token_String : "";
        Remove_Symbol(Token.Table_Index, name.c_str(), Token.is_array_elem, Token.DataPtr, Token.Token_Id);
        // The token may still refer to the removed symbol, so its pointers are cleared before
        // anyone uses them.
        Token.Data = nullptr;
        Token.NumberPtr = nullptr;
        Token.DataPtr = nullptr;
    }
    else if (Token.Token_Id == IDENTIFIER_TOKEN)
        Warning(0, "Attempt to undef unknown identifier");
    else
        Parse_Error(IDENTIFIER_TOKEN);
    Ok_To_Declare = 1;
}

// Parses the header and then skips the body, which runs later when the macro is invoked. The new
// entry carries the macro so that the matching #end can note where the body stops. In skipped text
// no macro is made, and the null PMac tells #end to note nothing.
Parser::DirectiveResult Parser::Macro_Directive()
{
    QEL_MACRO* macro = nullptr;
    if (!Skipping)
    {
        if (Inside_MacroDef)
            Error("Cannot nest macro definitions");
        Inside_MacroDef = true;
        macro = Parse_Macro();
        Inside_MacroDef = false;
    }
    Inc_CS_Index();
    Cond_Stack[CS_Index].PMac = macro;
    return Skip_Entry(CS_Index, DECLARING_MACRO_COND);
}

Parser::DirectiveResult Parser::End_Directive(std::uint64_t hashOffset)
{
    using R = DirectiveResult;
    const auto popped = [this]()
    {
        Dec_CS_Index();
        return Signal_When_Skipping();
    };

    const int index = CS_Index;
    CondStackEntry& entry = Cond_Stack[index];
    switch (entry.Cond_Type)
    {
    case WHILE_COND:
    {
        // The seek comes before the condition because that is read from the loop's start. When it
        // fails, reading stands in front of the body once more, so the body has to be skipped to
        // reach the #end again.
        Seek_Loop_Start(entry, "while");
        if (std::fabs(Parse_Cond_Param()) > kCondEpsilon)
            return R::NoToken;
        return Skip_Entry(index, SKIP_TIL_END_COND);
    }

    case FOR_COND:
    {
        Seek_Loop_Start(entry, "for");
        // The variable is looked up on each pass, because the body may have removed it, replaced
        // it or given it another type.
        Sym_Table_Entry* variable =
            entry.Loop_Identifier != nullptr ? Find_Symbol(Table_Index_Top, entry.Loop_Identifier) : nullptr;
        if (variable == nullptr || variable->Token_Number != FLOAT_ID_TOKEN || variable->Data == nullptr)
            Error("#for loop variable must remain defined and numerical during loop.");
        double& value = *static_cast<double*>(variable->Data);
        // Past 2^53 times the step a step no longer changes the variable:
        // the loop would never end.
        if (value + entry.For_Loop_Step == value)
            Error("#for loop increment is too small.");
        value += entry.For_Loop_Step;
        const double step = entry.For_Loop_Step;
        const double end = entry.For_Loop_End;
        // The tolerance absorbs rounding: from 0 in steps of 0.1 the fourth value is
        // 0.30000000000000004, which still counts as reaching an end of 0.3.
        if ((step > 0.0 && value > end + kCondEpsilon) || (step < 0.0 && value < end - kCondEpsilon))
        {
            delete[] entry.Loop_Identifier;
            entry.Loop_Identifier = nullptr;
            return Skip_Entry(index, SKIP_TIL_END_COND);
        }
        return R::NoToken;
    }

    case IF_TRUE_COND:
    case ELSE_COND:
    case CASE_TRUE_COND:
    case CASE_FALSE_COND:
    case SKIP_TIL_END_COND:
        return popped();

    // This state exists while its branch is being skipped, so the signal is given without asking.
    case IF_FALSE_COND:
        Dec_CS_Index();
        Signal_Token();
        return R::Deliver;

    case INVOKING_MACRO_COND:
        // The macro is left before the entry is popped, as the pop drops the macro it refers to.
        Return_From_Macro();
        return popped();

    case DECLARING_MACRO_COND:
        if (entry.PMac != nullptr)
            entry.PMac->Macro_End = static_cast<std::int64_t>(hashOffset);
        return popped();

    default:
        Error("Mis-matched '#end'.");
    }
}

Parser::DirectiveResult Parser::Skip_Entry(int index, cond_type cond)
{
    // The state is set first, since Skip_Tokens runs for as long as the entry keeps it.
    Cond_Stack[index].Cond_Type = cond;
    return Skip_Tokens(cond) ? DirectiveResult::Deliver : DirectiveResult::NoToken;
}

Parser::DirectiveResult Parser::Enter_Or_Skip(int index, bool holds, cond_type inside, cond_type skipped)
{
    if (!holds)
        return Skip_Entry(index, skipped);
    Cond_Stack[index].Cond_Type = inside;
    return DirectiveResult::NoToken;
}

bool Parser::Parse_Case_Match(int tokenId, double value)
{
    // A case matches within kCondEpsilon, a range exactly with both ends included. A value of
    // 2.00000000001 matches #case (2) but not #range (1, 2). A range whose first bound is the
    // larger matches nothing.
    if (tokenId == CASE_TOKEN)
        return std::fabs(Parse_Cond_Param() - value) < kCondEpsilon;
    double lo = 0.0;
    double hi = 0.0;
    Parse_Cond_Param2(&lo, &hi);
    return lo <= value && value <= hi;
}

void Parser::Seek_Loop_Start(const CondStackEntry& entry, const char* directive)
{
    qel_base::ITextStream* stream = Input_File->In_File;
    // The stored position has meaning only in the stream it was taken from, so a loop begun in one
    // file cannot be closed in another.
    if (stream == nullptr || stream != entry.Loop_File)
        Error("#%s loop did not end in file where it started.", directive);
    // The #end may have been the last text of the file. Reading resumes well before that point, so
    // a noted end of stream no longer holds.
    Got_EOF = false;
    if (!stream->seekg(entry.Pos))
        Error("Unable to seek in input file for #%s directive.", directive);
    Echo_Column = entry.Pos_Column;
}

// ---- #version and #patch ----

Parser::DirectiveResult Parser::Version_Directive()
{
    // Counted over the whole scene so far: the progress window restarts
    // every 2500 tokens and would hide declarations made before.
    if (!sceneData->languageVersionSet && Token_Count > 1)
        sceneData->languageVersionLate = true;
    sceneData->languageVersionSet = true;

    Ok_To_Declare = 0;
    Get_Token();
    if (Token.Token_String != nullptr && qel_base::qel_stricmp(Token.Token_String, "unofficial") == 0)
    {
        Get_Token();
        const char* text = Token.Token_String != nullptr ? Token.Token_String : "";
        if (qel_base::qel_stricmp(text, "patch") != 0)
            Error("This file was created for unofficial version '%s' and cannot work as-is with Vantor",
                  text);
    }
    else
        Unget_Token();

    const double v = Parse_Float();
    // The half rounds to the nearest hundredth before the fraction is cut off: 2.3 * 100 is
    // 229.99999999999997 in a double, and with 0.5 added it becomes 230 instead of 229.
    const double scaled = v * 100.0 + 0.5;
    // A version beyond every number is refused as a later version; one
    // below zero names no version at all.
    if (!(scaled < 2147483648.0))
        Error("Your scene file requires QelTrace version %g or later!\n", v);
    if (!(scaled >= 0.0))
        Error("Invalid #version value %g.", v);
    const unsigned int version = static_cast<unsigned int>(scaled);

    sceneData->languageVersion = static_cast<int>(version);
    SetMessageLanguageVersion(version);

    if (!sceneData->explicitNoiseGenerator)
        sceneData->noiseGenerator = version < 350 ? 1 : 2;

    // Modes 1 and 2 form one pair and 0 and 3 the other. Each #version moves within its pair, so a
    // scene that switches versions several times keeps the knowledge of whether a mode was given.
    const bool gammaGiven = sceneData->gammaMode == 1 || sceneData->gammaMode == 2;
    if (gammaGiven)
        sceneData->gammaMode = version >= 370 ? 2 : 1;
    else
        sceneData->gammaMode = version >= 370 ? 3 : 0;

    Parse_Semi_Colon(false);

    if (version > 370)
        Error("Your scene file requires QelTrace version %g or later!\n", version / 100.0);

    Ok_To_Declare = 1;
    return DirectiveResult::NoToken;
}

Parser::DirectiveResult Parser::Patch_Directive()
{
    std::string name;
    bool named = false;
    Get_Token();
    // The name is optional. The token is put back in either case, so the string or the number is
    // then read from its start.
    if (Token.Token_Id == STRING_LITERAL_TOKEN || Token.Function_Id == STRING_ID_TOKEN)
    {
        Unget_Token();
        name = Parse_Directive_String(false);
        named = true;
    }
    else
        Unget_Token();

    const double p = Parse_Float() * 100.0 + 0.5;
    // Far beyond every supported version, or no number at all, is still
    // compared as a number: the comparisons below give the messages.
    int required = 0;
    // Converting a double outside the range of int is undefined in C++, so large values are
    // clamped first. Not a number leaves required at 0.
    if (p >= 2147483647.0)
        required = INT_MAX;
    else if (p <= -2147483648.0)
        required = INT_MIN;
    else if (!std::isnan(p))
        required = static_cast<int>(p);

    // A null name asks for the version of the patch interface itself.
    const int supported = GetPatchVersion(named ? name.c_str() : nullptr);
    if (named)
    {
        if (supported < 1)
            Error("Your scene file requires the '%s' patch, which is not supported by this branch.",
                  name.c_str());
        if (supported < required)
            Error("Your scene file requires version %0.2f of the '%s' patch, but this branch only supports "
                  "version %0.2f.",
                  required / 100.0, name.c_str(), supported / 100.0);
        // Whole-number division leaves the part before the point: 1.20 against a required 1.10
        // compares 1 with 1 and stays silent, while 2.00 against 1.10 warns.
        if (supported / 100 != required / 100)
            Warning(0,
                    "Your scene file was designed for version %0.2f of the '%s' patch, but this branch is at "
                    "version %0.2f; backward compatibility may not be guaranteed.",
                    required / 100.0, name.c_str(), supported / 100.0);
    }
    else
    {
        if (supported < required)
            Error("Your scene file requires version %0.2f of the 'patch' interface, but this branch only "
                  "supports version %0.2f.",
                  required / 100.0, supported / 100.0);
        if (supported / 100 != required / 100)
            Warning(
                0,
                "Your scene file was designed for version %0.2f of the 'patch' interface, but this branch "
                "is at version %0.2f; backward compatibility may not be guaranteed.",
                required / 100.0, supported / 100.0);
    }

    Parse_Semi_Colon(false);
    // Makes Parse_Directive read the next word as a directive keyword although no '#' precedes it,
    // so another directive can follow on directly.
    return DirectiveResult::NextKeyword;
}

} // namespace qel
