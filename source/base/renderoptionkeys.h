// The keys of the render options: every INI option and switch keeps its
// value in the options object under one of these, and every layer reads
// them from here. Defaults that several readers share stand below the keys.
//
// Each list names a constant and its four characters. The lists expand into
// the constants, and into the tables with which the tests look for two keys
// given one code.
#ifndef QEL_BASE_RENDEROPTIONKEYS_H
#define QEL_BASE_RENDEROPTIONKEYS_H

#include "base/qelms.h"
#include "base/types.h"

// The options themselves, by INI name. A few keys are set by the program
// rather than by an INI option or switch: OPat (the folder of the output
// file), PiId and PSLi (where a continued render resumes), SCam (a camera
// that replaces the scene's) and the gamma settings the parser reports
// (LGaM, WGaT, WGam).
#define QEL_RENDER_OPTION_KEYS(X)                                                                            \
    X(kOpt_AllConsole, "ACon")                                                                               \
    X(kOpt_AllFile, "AFNa")                                                                                  \
    X(kOpt_Antialias, "Anti")                                                                                \
    X(kOpt_AntialiasConfidence, "AACo")                                                                      \
    X(kOpt_AntialiasDepth, "AADe")                                                                           \
    X(kOpt_AntialiasGamma, "AAGa")                                                                           \
    X(kOpt_AntialiasThreshold, "AATh")                                                                       \
    X(kOpt_AppendConsoleFiles, "ACFi")                                                                       \
    X(kOpt_BackupTrace, "BacT")                                                                              \
    X(kOpt_BitsPerColour, "BPCo")                                                                            \
    X(kOpt_Bounding, "Boun")                                                                                 \
    X(kOpt_BoundingMethod, "BdMe")                                                                           \
    X(kOpt_BoundingThreshold, "BdTh")                                                                        \
    X(kOpt_BSPBaseAccessCost, "BspB")                                                                        \
    X(kOpt_BSPChildAccessCost, "BspC")                                                                       \
    X(kOpt_BSPIsectCost, "BspI")                                                                             \
    X(kOpt_BSPMaxDepth, "BspD")                                                                              \
    X(kOpt_BSPMissChance, "BspM")                                                                            \
    X(kOpt_Camera, "SCam")                                                                                   \
    X(kOpt_Clock, "Clck")                                                                                    \
    X(kOpt_ClocklessAnimation, "Ckla")                                                                       \
    X(kOpt_Compression, "OFCo")                                                                              \
    X(kOpt_ContinueTrace, "ConT")                                                                            \
    X(kOpt_CreateIni, "CIni")                                                                                \
    X(kOpt_CyclicAnimation, "CylA")                                                                          \
    X(kOpt_DebugConsole, "DCon")                                                                             \
    X(kOpt_DebugFile, "DFNa")                                                                                \
    X(kOpt_Declare, "Decl")                                                                                  \
    X(kOpt_Display, "Disp")                                                                                  \
    X(kOpt_DisplayGamma, "DGam")                                                                             \
    X(kOpt_DisplayGammaType, "DGaT")                                                                         \
    X(kOpt_Dither, "Dith")                                                                                   \
    X(kOpt_DitherMethod, "DitM")                                                                             \
    X(kOpt_DrawVistas, "DrVi")                                                                               \
    X(kOpt_EndColumn, "Righ")                                                                                \
    X(kOpt_EndRow, "Bott")                                                                                   \
    X(kOpt_FatalConsole, "FCon")                                                                             \
    X(kOpt_FatalErrorCommand, "FErC")                                                                        \
    X(kOpt_FatalFile, "FFNa")                                                                                \
    X(kOpt_FieldRender, "FldR")                                                                              \
    X(kOpt_FileGamma, "FGam")                                                                                \
    X(kOpt_FileGammaType, "FGaT")                                                                            \
    X(kOpt_FinalClock, "FClk")                                                                               \
    X(kOpt_FinalFrame, "FFrm")                                                                               \
    X(kOpt_FirstBlock, "PiId")                                                                               \
    X(kOpt_FrameStep, "FStp")                                                                                \
    X(kOpt_GlareDesaturation, "GDes")                                                                        \
    X(kOpt_GrayscaleOutput, "GOut")                                                                          \
    X(kOpt_HeaderFile, "IncH")                                                                               \
    X(kOpt_Height, "Heig")                                                                                   \
    X(kOpt_HighReproducibility, "HRep")                                                                      \
    X(kOpt_IncludeIni, "IncI")                                                                               \
    X(kOpt_InitialClock, "IClk")                                                                             \
    X(kOpt_InitialFrame, "IFrm")                                                                             \
    X(kOpt_InputFileName, "IFNa")                                                                            \
    X(kOpt_Jitter, "AAJi")                                                                                   \
    X(kOpt_JitterAmount, "AAJA")                                                                             \
    X(kOpt_LegacyGammaMode, "LGaM")                                                                          \
    X(kOpt_LibraryPath, "LibP")                                                                              \
    X(kOpt_LightBuffer, "LBuf")                                                                              \
    X(kOpt_MaxImageBufferMemory, "MIBM")                                                                     \
    X(kOpt_OddField, "OddF")                                                                                 \
    X(kOpt_OutputAlpha, "OAlp")                                                                              \
    X(kOpt_OutputFileName, "OFNa")                                                                           \
    X(kOpt_OutputFileType, "OFTy")                                                                           \
    X(kOpt_OutputPath, "OPat")                                                                               \
    X(kOpt_OutputToFile, "OToF")                                                                             \
    X(kOpt_Palette, "Palt")                                                                                  \
    X(kOpt_PauseWhenDone, "PWDo")                                                                            \
    X(kOpt_PostFrameCommand, "PoFC")                                                                         \
    X(kOpt_PostSceneCommand, "PoSc")                                                                         \
    X(kOpt_PreFrameCommand, "PrFC")                                                                          \
    X(kOpt_PreSceneCommand, "PrSC")                                                                          \
    X(kOpt_PreviewEndSize, "PEnS")                                                                           \
    X(kOpt_PreviewStartSize, "PStS")                                                                         \
    X(kOpt_Quality, "Qual")                                                                                  \
    X(kOpt_RadiosityFileName, "RaFN")                                                                        \
    X(kOpt_RadiosityFromFile, "RaFF")                                                                        \
    X(kOpt_RadiosityToFile, "RaTF")                                                                          \
    X(kOpt_RadiosityVainPretrace, "RaVP")                                                                    \
    X(kOpt_RealTimeRaytracing, "RTRa")                                                                       \
    X(kOpt_RemoveBounds, "RmBd")                                                                             \
    X(kOpt_RenderBlockSize, "RBSi")                                                                          \
    X(kOpt_RenderBlockStep, "RBSt")                                                                          \
    X(kOpt_RenderConsole, "RCon")                                                                            \
    X(kOpt_RenderFile, "RFNa")                                                                               \
    X(kOpt_RenderPattern, "RPat")                                                                            \
    X(kOpt_SamplingMethod, "AASM")                                                                           \
    X(kOpt_SkippedBlocks, "PSLi")                                                                            \
    X(kOpt_SplitUnions, "SplU")                                                                              \
    X(kOpt_StartColumn, "Left")                                                                              \
    X(kOpt_StartRow, "Top ")                                                                                 \
    X(kOpt_StatisticConsole, "SCon")                                                                         \
    X(kOpt_StatisticFile, "SFNa")                                                                            \
    X(kOpt_SubsetEndFrame, "SEnF")                                                                           \
    X(kOpt_SubsetStartFrame, "SStF")                                                                         \
    X(kOpt_TestAbort, "TstA")                                                                                \
    X(kOpt_TestAbortCount, "TsAC")                                                                           \
    X(kOpt_UserAbortCommand, "UAbC")                                                                         \
    X(kOpt_Verbose, "Verb")                                                                                  \
    X(kOpt_Version, "Vers")                                                                                  \
    X(kOpt_VideoMode, "VMod")                                                                                \
    X(kOpt_VistaBuffer, "VBuf")                                                                              \
    X(kOpt_WarningConsole, "WCon")                                                                           \
    X(kOpt_WarningFile, "WFNa")                                                                              \
    X(kOpt_WarningLevel, "WLev")                                                                             \
    X(kOpt_Width, "Widt")                                                                                    \
    X(kOpt_WorkingGamma, "WGam")                                                                             \
    X(kOpt_WorkingGammaType, "WGaT")                                                                         \
    X(kOpt_WorkThreads, "MRTh")

// The entries of option values that are objects: one declaration of
// Declare (an identifier and its value), one shell-out command (the
// command line and what its return code does) and the camera of SCam.
#define QEL_OPTION_ENTRY_KEYS(X)                                                                             \
    X(kDecl_Identifier, "Iden")                                                                              \
    X(kDecl_Value, "Valu")                                                                                   \
    X(kShellout_Command, "ComS")                                                                             \
    X(kShellout_ReturnAction, "RAct")                                                                        \
    X(kCam_Location, "cloc")                                                                                 \
    X(kCam_Direction, "cdir")                                                                                \
    X(kCam_Up, "cup ")                                                                                       \
    X(kCam_Right, "crig")                                                                                    \
    X(kCam_Sky, "csky")                                                                                      \
    X(kCam_LookAt, "clat")

namespace qel_base::OptionKeys
{

// The lists take the name of a macro as X and put no separator between entries, so the semicolon
// has to be part of this definition. X(kOpt_Width, "Widt") becomes constexpr QELMSType kOpt_Width
// = qel_base::FourCC("Widt");. Because the result is constexpr, FourCC must be usable in a
// constant expression, and the keys can serve as case labels, where two equal codes in one switch
// fail to compile. The codes are case-sensitive and keep their padding: "Top " and "cup " end in a
// space that belongs to the key, and trimming it would leave only three characters.
#define QEL_OPTION_KEY_CONSTANT(name, code) constexpr QELMSType name = qel_base::FourCC(code);
// Both lists go through the same macro into the same namespace, so a constant name used twice,
// even once in each list, is a redefinition error. A code used twice under different names still
// compiles, and two options in one object would then share a single slot. The helper macro is
// undefined after the second expansion, while the list macros stay defined so that other code can
// expand them with an X of its own. A new entry needs a trailing backslash unless it is the last
// of its list; without it the macro ends early and the remaining entries become stray text.
QEL_RENDER_OPTION_KEYS(QEL_OPTION_KEY_CONSTANT)
QEL_OPTION_ENTRY_KEYS(QEL_OPTION_KEY_CONSTANT)
#undef QEL_OPTION_KEY_CONSTANT

// Defaults, for the readers that find no value under the key.
constexpr QELMSInt kDefaultWidth = 160;                // kOpt_Width
// With the default width this gives a 4:3 image of 160 * 120 = 19200 pixels. Nothing ties the two
// constants together: a reader that finds a width of 320 but no height, and falls back to this
// value, gets 320 by 120 and not a 4:3 image.
constexpr QELMSInt kDefaultHeight = 120;               // kOpt_Height
// This is a format number, not a four-character code like the keys. The 3 is unrelated to the 3 of
// the gamma types below, so the constants must not be exchanged even though they compare equal.
constexpr QELMSInt kDefaultOutputFileType = 3;         // kOpt_OutputFileType: PNG
// Measured in pixels, 32 divides the default width exactly (160 / 32 = 5) but not the default
// height: 120 leaves three full blocks and a remainder of 24. Code that walks an image in blocks
// of this size therefore has to cope with a short last row even when every size is left at its
// default.
constexpr QELMSInt kDefaultRenderBlockSize = 32;       // kOpt_RenderBlockSize
// The number has to be scaled before it is compared with a byte count: 128 * 1024 * 1024 =
// 134217728 bytes. That product fits a signed 32-bit integer, but 2048 MiB would already be 2^31
// and overflow it, so the scaling belongs in a wider type.
constexpr QELMSInt kDefaultMaxImageBufferMemory = 128; // kOpt_MaxImageBufferMemory, in MiB
// The type and the gamma value are stored under separate keys, DGaT and DGam, so either can be
// missing without the other and each needs its own fallback. sRGB is a fixed transfer curve and
// not a pure power law, so the number below does not describe it.
constexpr QELMSInt kDefaultDisplayGammaType = 3;       // kOpt_DisplayGammaType: sRGB
// The display default differs from the file default of 2.2, and the two must stay separate
// constants. The f suffix rounds the literal to the nearest float, about 1.79999995, so a
// comparison with the double literal 1.8 is false; compare with this constant instead.
constexpr QELMSFloat kDefaultDisplayGamma = 1.8f;      // kOpt_DisplayGamma
// It equals the display type today but belongs to another key, FGaT. Using one constant for both
// would make a change to the display default alter written files as well.
constexpr QELMSInt kDefaultFileGammaType = 3;          // kOpt_FileGammaType: sRGB
// Used as an encoding exponent, a linear 0.5 becomes 0.5^(1/2.2), about 0.73, whereas the display
// default of 1.8 would give about 0.68. Mixing up the two constants therefore shifts the midtones
// while black and white stay where they are, which makes the mistake easy to overlook.
constexpr QELMSFloat kDefaultFileGamma = 2.2f;         // kOpt_FileGamma
// Unlike the display and file types, this one is not sRGB. Its key is filled in from what the
// parser reports, so the default serves a reader that finds no such report in the options.
constexpr QELMSInt kDefaultWorkingGammaType = 1;       // kOpt_WorkingGammaType: neutral
// An exponent of 1 leaves a value unchanged (0.5^1 = 0.5), which agrees with the neutral type
// above. Keep the pair in step: a power-law type combined with this value would still change
// nothing.
constexpr QELMSFloat kDefaultWorkingGamma = 1.0f;      // kOpt_WorkingGamma

// Anti-aliasing, as the back end renders with it and the option printout
// shows it.
constexpr bool kDefaultAntialias = false;                // kOpt_Antialias
// The switch above is off by default, but it has a key of its own, so the options can turn
// anti-aliasing on and name no method. A reader then needs this value to complete the settings.
constexpr QELMSInt kDefaultSamplingMethod = 1;           // kOpt_SamplingMethod: non-adaptive
// The renderer and the printout have to take this from the same constant. If one of them held its
// own literal, a later change here would make the printed depth differ from the depth used.
constexpr QELMSInt kDefaultAntialiasDepth = 3;           // kOpt_AntialiasDepth
// As a float this is about 0.30000001, slightly above the decimal value. A difference computed in
// double as exactly 0.3 therefore lies below the threshold, not on it.
constexpr QELMSFloat kDefaultAntialiasThreshold = 0.3f;  // kOpt_AntialiasThreshold
// Here the float rounding goes the other way, to about 0.89999998, so 1 minus this value is
// slightly more than 0.1. Tests for equality with a double 0.9 fail.
constexpr QELMSFloat kDefaultAntialiasConfidence = 0.9f; // kOpt_AntialiasConfidence
// This has its own key, AAGa, and is independent of the display, file and working gammas; changing
// one of those does not carry over to it. 2.5 is exact in binary, so it compares equal as float
// and as double.
constexpr QELMSFloat kDefaultAntialiasGamma = 2.5f;      // kOpt_AntialiasGamma
// Jitter is on when the key is absent, the opposite of kDefaultAntialias. A reader must not treat
// a missing entry as false, and turning jitter off takes an explicit false under the key.
constexpr bool kDefaultJitter = true;                    // kOpt_Jitter
// The amount is kept apart from the switch, under AAJA instead of AAJi; the codes differ only in
// the last character. As a scale factor, 1.0 leaves an offset unchanged, so 0.25 stays 0.25.
constexpr QELMSFloat kDefaultJitterAmount = 1.0f;        // kOpt_JitterAmount

} // namespace qel_base::OptionKeys

#endif
