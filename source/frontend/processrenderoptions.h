// The render options processor: the INI keyword table and the switch table
// of the render options, and the handlers of the options whose values need
// more than a plain number, flag or text. It fills one options object from
// INI files, INI switch lines and command-line words, and writes such an
// object back as an INI file.
#ifndef QEL_FRONTEND_PROCESSRENDEROPTIONS_H
#define QEL_FRONTEND_PROCESSRENDEROPTIONS_H

#include "base/processoptions.h"
#include "base/qelms.h"
#include "base/textstream.h"

namespace qel_frontend
{

// One output file type; the table ends with a row whose letter is 0.
struct Output_FileType_Table
{
    char ftype;             // upper-case type letter
    QELMSType attribute;    // 0: the row serves every attribute
    int internalId;         // the file type number stored in "OFTy"
    bool has16BitGrayscale; // 16-bit grey output is allowed
    bool hasAlpha;          // an alpha channel is allowed
};

// A keyword and its code; the table ends with a null keyword.
struct Parameter_Code_Table
{
    const char* keyword;
    int value;
};

// 114 keywords and 85 switches, each table ended by a null row.
extern const qel_base::ProcessOptions::INI_Parser_Table RenderOptions_INI_Table[];
extern const qel_base::ProcessOptions::Cmd_Parser_Table RenderOptions_Cmd_Table[];

extern const Output_FileType_Table FileTypeTable[];
// Gamma type codes of "DGaT" and "FGaT": 1 neutral, 2 power law, 3 sRGB.
extern const Parameter_Code_Table GammaTypeTable[];
// Dither method codes of "DitM", 1 to 6.
extern const Parameter_Code_Table DitherMethodTable[];

class ProcessRenderOptions : public qel_base::ProcessOptions
{
public:
    ProcessRenderOptions();
    virtual ~ProcessRenderOptions();

    int ReadSpecialOptionHandler(const INI_Parser_Table* option, const char* param,
                                 QELMSObjectPtr obj) override;
    int ReadSpecialSwitchHandler(const Cmd_Parser_Table* option, const char* param, QELMSObjectPtr obj,
                                 bool is_on) override;
    int WriteSpecialOptionHandler(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                  qel_base::OTextStream* file) override;
    // Every row except "Bits_Per_Colour", so that "BPCo" is written once.
    bool WriteOptionFilter(const INI_Parser_Table* option) override;
    // A bare word: a scene file (".qel"), a library path (ending in "/") or
    // an INI file, which is read at once.
    int ProcessUnknownString(const char* text, QELMSObjectPtr obj) override;
    qel_base::ITextStream* OpenFileForRead(const char* filename, QELMSObjectPtr obj) override;
    // Reports through WriteError why a file cannot be opened for writing:
    // not a regular file, or the cause of the failed open.
    qel_base::OTextStream* OpenFileForWrite(const char* filename, QELMSObjectPtr obj) override;

    using qel_base::ProcessOptions::WriteFile;
    // Writes obj as the INI file filename, with the processor's results
    // (0, -1, -8 when the file is refused or cannot be opened, -17 when
    // writing fails). Every failure is also reported through WriteError with
    // its text, a refusal as "IO Restrictions prohibit write access to
    // '<name>'", so that the reason reaches the user along with the code.
    int WriteFile(const char* filename, QELMSObjectPtr obj);

    // Finds an INI file by its name, the name with each extension of the
    // file type, and the same below every library path of obj. Null when
    // nothing is found or the read-access check refuses the name.
    qel_base::ITextStream* OpenINIFileStream(const char* filename, unsigned int stype, QELMSObjectPtr obj);

    // Upper-cases text in place and looks it up exactly: 0, or -1.
    static int ParseParameterCode(const Parameter_Code_Table* codes, char* text, int* result);
    // The file type number of a type letter (any case) among the rows that
    // serve attribute: 0, or a report and -1.
    int ParseFileType(char type, QELMSType attribute, int* result, bool* has16BitGrayscale = nullptr);
    // Upper-cases text in place: 0, or a report and -1.
    int ParseGammaType(char* text, int* result);
    // The keyword or letter of the first row with the code; null or 0 when
    // no row has it.
    static const char* UnparseParameterCode(const Parameter_Code_Table* codes, int code);
    static const char* UnparseGammaType(int code);
    static char UnparseFileType(int type);

private:
    int AppendToStringList(QELMSObjectPtr obj, QELMSType key, const char* text);
    int ReadGamma(const INI_Parser_Table* option, const char* param, QELMSObjectPtr obj);
    int ReadDeclare(const char* param, QELMSObjectPtr obj);
    int ReadShelloutEvent(const INI_Parser_Table* option, const char* param, QELMSObjectPtr obj);
    int ReadIncludeIni(const char* param, QELMSObjectPtr obj);
    int ReadFileTypeSwitch(const Cmd_Parser_Table* option, const char* param, QELMSObjectPtr obj);
    void WriteShelloutEvent(const INI_Parser_Table* option, QELMSObjectPtr obj, qel_base::OTextStream* file);
    void WriteDeclares(const INI_Parser_Table* option, QELMSObjectPtr obj, qel_base::OTextStream* file);
    void WriteLibraryPaths(const INI_Parser_Table* option, QELMSObjectPtr obj, qel_base::OTextStream* file);
    void WriteGamma(const INI_Parser_Table* option, QELMSObjectPtr obj, qel_base::OTextStream* file);
};

} // namespace qel_frontend

#endif
