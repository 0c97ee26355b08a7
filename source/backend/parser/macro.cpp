// Macros (declaration, invocation and return) and arrays (declaration and
// initialiser).
#include <cstring>
#include <memory>
#include <new>

#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

// Compares two zero-terminated names unit by unit, case included. A null name equals only another
// null, so Invoke_Macro can pass null for a missing stream and still get a plain yes or no.
bool SameName(const qel_base::UCS2* a, const qel_base::UCS2* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    // The loop stops at the first difference or at the end of a. The final comparison then tells
    // the cases apart: "ab" against "abc" stops at 0 against 'c' and is unequal.
    for (; *a != 0 && *a == *b; ++a, ++b)
    {
    }
    return *a == *b;
}

// Kinds whose identifiers may be reused as parameter names.
bool IsParameterNameKind(int kind)
{
    return IsDeclarableKind(kind) || kind == FUNCT_ID_TOKEN || kind == VECTFUNCT_ID_TOKEN ||
           kind == MACRO_ID_TOKEN || kind == PARAMETER_ID_TOKEN || kind == FILE_ID_TOKEN;
}

// Reads the arguments of a call of macro up to its ')', each into a new
// entry of entries named after its parameter; the entries made so far
// belong to the caller also when this fails.
void ReadMacroArguments(Parser& parser, const Parser::QEL_MACRO& macro, Sym_Table_Entry** entries)
{
    const int count = macro.Num_Of_Pars;
    for (int i = 0; i < count; ++i)
    {
        entries[i] = parser.Create_Entry(1, macro.Par_Name[i], IDENTIFIER_TOKEN);
        // Each argument fills the Token_Number and Data of its own entry, so the kind of a
        // parameter comes from the value passed and not from the declaration. With three
        // parameters and two arguments, the third round fails with i at 2 and reports "Expected 3
        // parameters but only 2 found."
        if (!parser.Parse_RValue(IDENTIFIER_TOKEN, &entries[i]->Token_Number, &entries[i]->Data, nullptr,
                                 true, false, true, true, parser.Table_Index()))
            parser.Error("Expected %d parameters but only %d found.", count, i);
        parser.Parse_Comma();
    }

    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != RIGHT_PAREN_TOKEN)
        parser.Parse_Error(RIGHT_PAREN_TOKEN);
}

} // namespace

// ---- Macros ----

void Parser::Check_Macro_Vers()
{
    const unsigned int version = static_cast<unsigned int>(sceneData->languageVersion);
    if (version < kMacroLanguageVersion)
        Error("Macros require #version 3.1 or later but #version %x.%02d is set.", version / 100,
              version % 100);
}

// Frees the record with the strings it owns. Only the first Num_Of_Pars names are touched, so a
// record whose parameter list was read halfway can also be destroyed.
void Parser::Destroy_Macro(QEL_MACRO* PMac)
{
    if (PMac == nullptr)
        return;
    delete[] PMac->Macro_Name;
    delete[] PMac->Macro_Filename;
    for (int i = 0; i < PMac->Num_Of_Pars; ++i)
        delete[] PMac->Par_Name[i];
    delete PMac;
}

Parser::QEL_MACRO* Parser::Parse_Macro()
{
    Check_Macro_Vers();

    // Declaring is switched off while the header is read, and the earlier setting comes back once
    // the ')' is reached.
    const short Old_Ok = Ok_To_Declare;
    Ok_To_Declare = 0;

    Get_Token();
    if (Token.Token_Id == MACRO_ID_TOKEN)
        // A macro of that name is replaced (macros live in level 1).
        Remove_Symbol(1, Token.Token_String, false, nullptr, 0);
    else if (Token.Token_Id != IDENTIFIER_TOKEN)
        Parse_Error(IDENTIFIER_TOKEN);

    // The temporary kind marks a macro whose header is still open. If its own name turns up in the
    // parameter list, the checks below recognise it and refuse the call; the entry becomes a real
    // MACRO_ID_TOKEN only after the ')'.
    Sym_Table_Entry* Table_Entry = Add_Symbol(1, Token.Token_String, TEMPORARY_MACRO_ID_TOKEN);
    auto* New = new QEL_MACRO{};
    Table_Entry->Data = New;
    New->Macro_Name = CopyText(Token.Token_String);
    New->Macro_End = -1;
    New->Entry = Table_Entry;

    Get_Token();
    if (Token.Token_Id == TEMPORARY_MACRO_ID_TOKEN)
        Error("Can't invoke a macro while declaring its parameters");
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Expectation_Error("identifier or expression.");

    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == RIGHT_PAREN_TOKEN)
            break;

        // Names already in use may be parameters too. Float and vector function tokens cover more
        // than identifiers, so Function_Id must also say that the token is a plain float or vector
        // identifier.
        bool name = Token.Token_Id == IDENTIFIER_TOKEN || IsParameterNameKind(Token.Token_Id);
        if (Token.Token_Id == FLOAT_FUNCT_TOKEN)
            name = Token.Function_Id == FLOAT_ID_TOKEN;
        else if (Token.Token_Id == VECTOR_FUNCT_TOKEN)
            name = Token.Function_Id == VECTOR_ID_TOKEN;
        else if (Token.Token_Id == TEMPORARY_MACRO_ID_TOKEN)
            Error("Can't invoke a macro while declaring its parameters");
        if (!name)
            Expectation_Error("identifier or expression.");

        // This keeps the count below MAX_PARAMETER_LIST, the size of the Table_Entries array in
        // Invoke_Macro, which is indexed by the same count.
        if (New->Num_Of_Pars >= MAX_PARAMETER_LIST - 1)
            Error("Too many parameters");
        // The name is stored before the count goes up, so the count covers finished names only.
        New->Par_Name[New->Num_Of_Pars] = CopyText(Token.Token_String);
        ++New->Num_Of_Pars;

        Parse_Comma();
    }

    // The ')' is read again and dropped by the skip over the body.
    Unget_Token();
    Ok_To_Declare = Old_Ok;
    Table_Entry->Token_Number = MACRO_ID_TOKEN;

    qel_base::ITextStream* stream = Input_File->In_File;
    if (stream == nullptr)
        Error("Error in Invoke_Macro");
    // File name, position and column together let Invoke_Macro find the body again, even from
    // another file.
    New->Macro_Filename = CopyUCS2(stream->name());
    New->Macro_File_Pos = stream->tellg();
    New->Macro_File_Column = Echo_Column;

    Check_Macro_Vers();
    return New;
}

// Destroys the entries not yet handed to a symbol table. Unfilled slots are null and skipped, and
// each slot is cleared afterwards, so a second call does nothing.
void Parser::Destroy_Parameter_Entries(Sym_Table_Entry** entries, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (entries[i] != nullptr)
            Destroy_Entry(1, entries[i]);
        entries[i] = nullptr;
    }
}

// Starts a macro call: reads the arguments in the caller's scope, saves the place to come back to
// on Cond_Stack, opens a new symbol level for the parameters and moves the input to the body.
// Return_From_Macro undoes the file switch, the level and the position.
void Parser::Invoke_Macro()
{
    QEL_MACRO* PMac = static_cast<QEL_MACRO*>(Token.Data);
    if (PMac == nullptr && Token.DataPtr != nullptr)
        PMac = static_cast<QEL_MACRO*>(*Token.DataPtr);
    if (PMac == nullptr)
        Error("Error in Invoke_Macro");

    Check_Macro_Vers();

    Get_Token();
    if (Token.Token_Id != LEFT_PAREN_TOKEN)
        Parse_Error(LEFT_PAREN_TOKEN);

    // The parameters are bound in the macro's own level, made below; until
    // then they belong to this call.
    Sym_Table_Entry* Table_Entries[MAX_PARAMETER_LIST] = {};
    const int count = PMac->Num_Of_Pars;
    // The record must outlive a redeclaration or #undef of the macro inside
    // its own arguments or body; the reference goes when the entry is popped.
    Sym_Table_Entry* const macroEntry = PMac->Entry;
    Acquire_Entry_Reference(macroEntry);
    try
    {
        // The arguments are read before the new level exists, so their expressions see the
        // caller's names and not the parameters being bound.
        ReadMacroArguments(*this, *PMac, Table_Entries);
        Inc_CS_Index();
    }
    catch (...)
    {
        Destroy_Parameter_Entries(Table_Entries, count);
        Release_Entry_Reference(1, macroEntry);
        throw;
    }

    CondStackEntry& entry = Cond_Stack[CS_Index];
    entry.Cond_Type = INVOKING_MACRO_COND;
    entry.PMac = PMac;
    entry.Macro_Same_Flag = true;
    // The ')' has been consumed by now, so the saved position is where the caller's text goes on
    // after the call.
    entry.Pos =
        Input_File->In_File != nullptr ? Input_File->In_File->tellg() : qel_base::ITextStream::FilePos();
    entry.Pos_Column = Echo_Column;

    entry.Macro_Entry = macroEntry;

    try
    {
        Add_Sym_Table();
    }
    catch (...)
    {
        // Only the parameter entries are given back here. The macro reference is already recorded
        // in the stack entry and goes with it.
        Destroy_Parameter_Entries(Table_Entries, count);
        throw;
    }
    for (int i = 0; i < count; ++i)
    {
        Add_Entry(Table_Index_Top, Table_Entries[i]);
        // The table owns the entry from here on, so the local pointer is dropped.
        Table_Entries[i] = nullptr;
    }

    if (!SameName(PMac->Macro_Filename,
                  Input_File->In_File != nullptr ? Input_File->In_File->name() : nullptr))
    {
        const qel_base::UCS2String name(PMac->Macro_Filename);
        qel_base::UCS2String found;
        qel_base::ITextStream* stream = Open_Text_File(name, kIncludeFileType, found, true);
        if (stream == nullptr)
            Error("Cannot open macro file '%s'.", qel_base::UCS2toUTF8(name).c_str());
        // The flag changes only after the file has opened. On failure the stack entry still
        // describes a call within one file, with no previous stream to restore.
        entry.Macro_Same_Flag = false;
        entry.Prev_File = Input_File->In_File;
        Input_File->In_File = stream;
        Input_File->R_Flag = false;
    }

    Got_EOF = false;
    if (Input_File->In_File == nullptr || !Input_File->In_File->seekg(PMac->Macro_File_Pos))
        Error("Unable to file seek in macro.");
    Echo_Column = PMac->Macro_File_Column;

    Check_Macro_Vers();
}

// Ends the call on top of Cond_Stack: restores the caller's stream, drops the symbol level and
// seeks to the saved position.
void Parser::Return_From_Macro()
{
    Check_Macro_Vers();

    CondStackEntry& entry = Cond_Stack[CS_Index];
    if (!entry.Macro_Same_Flag && entry.Prev_File != nullptr)
    {
        // The current token may still point at the stream about to be deleted. The handle is
        // cleared first and then set to the restored stream, so it does not dangle.
        if (Token.FileHandle == Input_File->In_File)
            Token.FileHandle = nullptr;
        delete Input_File->In_File;
        Input_File->In_File = entry.Prev_File;
        entry.Prev_File = nullptr;
        Input_File->R_Flag = false;
        if (Token.FileHandle == nullptr)
            Token.FileHandle = Input_File->In_File;
    }

    // The invocation's level goes: parameters and #local values vanish.
    if (Table_Index_Top > 1)
    {
        // The top index is lowered before the table is destroyed. Levels 0 and 1 stay, and macros
        // live in level 1.
        const int level = Table_Index_Top--;
        Destroy_Table(level);
    }

    Got_EOF = false;
    if (Input_File->In_File == nullptr || !Input_File->In_File->seekg(entry.Pos))
        Error("Unable to file seek in return from macro.");
    Echo_Column = entry.Pos_Column;
}

// ---- Arrays ----

Parser::QEL_ARRAY* Parser::Parse_Array_Declare()
{
    const auto destroy = [this](QEL_ARRAY* a) { Destroy_Ident_Data(a, ARRAY_ID_TOKEN); };
    std::unique_ptr<QEL_ARRAY, decltype(destroy)> New(new QEL_ARRAY{}, destroy);

    Ok_To_Declare = 0;

    int i = 0;
    std::int64_t product = 1;
    Get_Token();
    while (Token.Token_Id == LEFT_SQUARE_TOKEN)
    {
        if (i >= MAX_ARRAY_DIMENSIONS)
            Error("Too many array dimensions");
        const double size = Parse_Float();
        // The small addition absorbs rounding in computed sizes: 2.9999999999999996 ends up just
        // above 3 instead of just below it.
        const int dim = Float_To_Int(size + 1e-10, "Invalid dimension size for an array");
        // The running product: every prefix must be at least 1, and the
        // whole must fit before anything is allocated.
        product *= dim;
        if (product < 1)
            Error("Invalid dimension size for an array");
        if (product > kMaxArrayElements)
            Error("Array too large: more than %lld elements.", static_cast<long long>(kMaxArrayElements));
        New->Sizes[i] = dim;
        Get_Token();
        if (Token.Token_Id != RIGHT_SQUARE_TOKEN)
            Parse_Error(RIGHT_SQUARE_TOKEN);
        ++i;
        Get_Token();
    }
    Unget_Token();

    if (i == 0)
        Error("An array declaration must have at least one dimension");

    New->Dims = i;
    New->Type = EMPTY_ARRAY_TOKEN;
    New->Total = static_cast<int>(product);
    New->Mags[i - 1] = 1;
    // Mags holds the stride of each dimension, with the last one varying fastest. Sizes 2, 3, 4
    // give strides 12, 4, 1, so element [1][2][3] lies at 12 + 8 + 3 = 23, the last of 24.
    for (int j = i - 2; j >= 0; --j)
        New->Mags[j] = New->Mags[j + 1] * New->Sizes[j + 1];
    // The work is charged before the allocation. The division drops the remainder, so an array
    // with fewer than kElementsPerWork elements costs nothing.
    if (Token_Budget != 0)
        Charge_Work(static_cast<std::uint64_t>(product) / kElementsPerWork);
    // The trailing parentheses set every pointer to null, which marks elements without a value.
    // The nothrow form lets a failed allocation be reported as a parser error.
    New->DataPtrs = new (std::nothrow) void*[static_cast<std::size_t>(product)]();
    if (New->DataPtrs == nullptr)
        Error("Out of memory for an array of %lld elements.", static_cast<long long>(product));

    Get_Token();
    const bool initialiser = Token.Token_Id == LEFT_CURLY_TOKEN;
    Unget_Token();
    if (initialiser)
        Parse_Initalizer(0, 0, New.get());

    Ok_To_Declare = 1;
    return New.release();
}

// Reads one brace level per dimension. Base is the flat index of the first element below this
// level: with sizes 2 and 3 the strides are 3 and 1, so row 1 gets Base 3 and fills slots 3 to 5.
void Parser::Parse_Initalizer(int Sub, int Base, QEL_ARRAY* a)
{
    Parse_Begin();
    const int size = a->Sizes[Sub];
    if (Sub < a->Dims - 1)
    {
        for (int i = 0; i < size; ++i)
            Parse_Initalizer(Sub + 1, Base + i * a->Mags[Sub], a);
    }
    else
    {
        for (int i = 0; i < size; ++i)
        {
            // The array's type goes in as the expected kind and is also where the kind is stored.
            // It starts as EMPTY_ARRAY_TOKEN, so later elements are read against what earlier ones
            // left there.
            if (!Parse_RValue(a->Type, &a->Type, &a->DataPtrs[Base + i], nullptr, false, false, true, false,
                              MAX_NUMBER_OF_TABLES))
                Error("Insufficent number of initializers");
            Parse_Comma();
        }
    }
    Parse_End();
    Parse_Comma();
}

} // namespace qel
