// The vocabulary of the render protocol between front end and back end:
// message classes, object classes, message identifiers and attribute keys,
// the keys of the statistics messages, and the tags of the render-state
// records. Both ends and the session read them from here.
//
// Each list names a constant and its four characters. The lists expand into
// the constants, and into the tables with which the tests look for two keys
// given one code. The options object, which the protocol also carries, has
// its keys in base/renderoptionkeys.h.
#ifndef QEL_BASE_PROTOCOLKEYS_H
#define QEL_BASE_PROTOCOLKEYS_H

#include "base/qelms.h"
#include "base/types.h"

// Message classes: where a message goes or where it comes from.
#define QEL_MESSAGE_CLASS_KEYS(X)                                                                            \
    X(kClassBackendControl, "BCtr")                                                                          \
    X(kClassSceneControl, "SCtr")                                                                            \
    X(kClassViewControl, "VCtr")                                                                             \
    X(kClassFileAccess, "FAcc")                                                                              \
    X(kClassSceneOutput, "SOut")                                                                             \
    X(kClassViewOutput, "VOut")                                                                              \
    X(kClassViewImage, "VImg")

// Object classes. A message whose object class is not listed here carries
// its identifier as its object class (the options and statistics messages).
#define QEL_OBJECT_CLASS_KEYS(X)                                                                             \
    X(kObjectResult, "ResD")                                                                                 \
    X(kObjectFileData, "FilD")                                                                               \
    X(kObjectControl, "CtrD")                                                                                \
    X(kObjectPixelData, "PixD")                                                                              \
    X(kObjectTimes, "ETim")                                                                                  \
    X(kObjectIntersectionStats, "ISta")                                                                      \
    X(kProgress_Bounding, "BouP")                                                                            \
    X(kProgress_Parsing, "ParP")                                                                             \
    X(kProgress_Photons, "PhoP")                                                                             \
    X(kProgress_Radiosity, "RadP")                                                                           \
    X(kProgress_Render, "RenP")

// Message identifiers. No handler takes Wake: the back end sends it to
// itself only to end its main thread's wait for messages.
#define QEL_MESSAGE_IDENT_KEYS(X)                                                                            \
    X(kIdentInfo, "Info")                                                                                    \
    X(kIdentDone, "Done")                                                                                    \
    X(kIdentFailed, "Fail")                                                                                  \
    X(kIdentWake, "Wake")                                                                                    \
    X(kIdentCreateScene, "CreS")                                                                             \
    X(kIdentCloseScene, "CloS")                                                                              \
    X(kIdentStartParser, "StaP")                                                                             \
    X(kIdentPauseParser, "PauP")                                                                             \
    X(kIdentResumeParser, "ResP")                                                                            \
    X(kIdentStopParser, "StpP")                                                                              \
    X(kIdentCreateView, "CreV")                                                                              \
    X(kIdentCloseView, "CloV")                                                                               \
    X(kIdentStartRender, "StaR")                                                                             \
    X(kIdentPauseRender, "PauR")                                                                             \
    X(kIdentResumeRender, "ResR")                                                                            \
    X(kIdentStopRender, "StpR")                                                                              \
    X(kIdentParserOptions, "POpt")                                                                           \
    X(kIdentParserStatistics, "PSta")                                                                        \
    X(kIdentRenderOptions, "ROpt")                                                                           \
    X(kIdentRenderStatistics, "RSta")                                                                        \
    X(kIdentProgress, "Prog")                                                                                \
    X(kIdentWarning, "Warn")                                                                                 \
    X(kIdentPossibleError, "ErrW")                                                                           \
    X(kIdentError, "ErrF")                                                                                   \
    X(kIdentDebug, "Dbug")                                                                                   \
    X(kIdentFindFile, "FinF")                                                                                \
    X(kIdentReadFile, "ReaF")                                                                                \
    X(kIdentCreatedFile, "CreF")                                                                             \
    X(kIdentPixelSet, "PxSe")                                                                                \
    X(kIdentPixelBlockSet, "PxBS")                                                                           \
    X(kIdentPixelRowSet, "RxRS")                                                                             \
    X(kIdentRectangleFrameSet, "ReFS")                                                                       \
    X(kIdentFilledRectangleSet, "FiRS")

// Attributes of the control, file, text, progress, pixel and connect
// messages. The image size travels under the option keys.
#define QEL_ATTRIBUTE_KEYS(X)                                                                                \
    X(kAttrSceneId, "ScId")                                                                                  \
    X(kAttrViewId, "ViId")                                                                                   \
    X(kAttrErrorNumber, "ErrN")                                                                              \
    X(kAttrEnglishText, "ETxt")                                                                              \
    X(kAttrReadFile, "RFil")                                                                                 \
    X(kAttrCreatedFile, "CFil")                                                                              \
    X(kAttrLocalFile, "LFil")                                                                                \
    X(kAttrFileURL, "FURL")                                                                                  \
    X(kAttrFileName, "File")                                                                                 \
    X(kAttrLine, "Line")                                                                                     \
    X(kAttrColumn, "Colu")                                                                                   \
    X(kAttrFilePosition, "FPos")                                                                             \
    X(kAttrWarning, "Warn")                                                                                  \
    X(kAttrError, "Erro")                                                                                    \
    X(kAttrRealTime, "ReaT")                                                                                 \
    X(kAttrNodeCount, "CNCo")                                                                                \
    X(kAttrTokenCount, "CTCo")                                                                               \
    X(kAttrPhotonCount, "CPCo")                                                                              \
    X(kAttrPixels, "Pixe")                                                                                   \
    X(kAttrPixelsCompleted, "PCom")                                                                          \
    X(kAttrPixelsPending, "PPen")                                                                            \
    X(kAttrPixelId, "PiId")                                                                                  \
    X(kAttrPixelSize, "PiSi")                                                                                \
    X(kAttrPixelPositions, "PPos")                                                                           \
    X(kAttrPixelColors, "PCol")                                                                              \
    X(kAttrPixelBlock, "PBlo")                                                                               \
    X(kAttrLeft, "Left")                                                                                     \
    X(kAttrTop, "Top ")                                                                                      \
    X(kAttrRight, "Righ")                                                                                    \
    X(kAttrBottom, "Bott")                                                                                   \
    X(kAttrPlatform, "Plat")                                                                                 \
    X(kAttrCoreVersion, "Core")                                                                              \
    X(kAttrOfficial, "Offi")                                                                                 \
    X(kAttrPrimaryDevs, "Prim")                                                                              \
    X(kAttrAssistingDevs, "Asst")                                                                            \
    X(kAttrContributingDevs, "Cont")                                                                         \
    X(kAttrEditionDevs, "BPri")                                                                              \
    X(kAttrEditionContributors, "BCon")                                                                      \
    X(kAttrLibraryVersions, "ILVe")

// Attributes of the parser and render statistics. A time record (class
// kObjectTimes) holds kAttrRealTime, kStatCPUTime and kStatTimeSamples; the
// render statistics count pixels under kAttrPixels and give the image size
// under the option keys.
#define QEL_STATISTICS_KEYS(X)                                                                               \
    X(kStatCPUTime, "CPUT")                                                                                  \
    X(kStatTimeSamples, "TSam")                                                                              \
    X(kStatParseTime, "ParT")                                                                                \
    X(kStatBoundingTime, "BouT")                                                                             \
    X(kStatPhotonTime, "PhoT")                                                                               \
    X(kStatRadiosityTime, "RadT")                                                                            \
    X(kStatTraceTime, "TraT")                                                                                \
    X(kStatFiniteObjects, "FiOb")                                                                            \
    X(kStatInfiniteObjects, "InOb")                                                                          \
    X(kStatLightSources, "LiSo")                                                                             \
    X(kStatCameras, "Cama")                                                                                  \
    X(kStatBSPNodes, "BNod")                                                                                 \
    X(kStatBSPSplitNodes, "BSNo")                                                                            \
    X(kStatBSPObjectNodes, "BONo")                                                                           \
    X(kStatBSPEmptyNodes, "BENo")                                                                            \
    X(kStatBSPMaxObjects, "BMOb")                                                                            \
    X(kStatBSPAverageObjects, "BAOb")                                                                        \
    X(kStatBSPMaxDepth, "BMDe")                                                                              \
    X(kStatBSPAverageDepth, "BADe")                                                                          \
    X(kStatBSPAborts, "BAbo")                                                                                \
    X(kStatBSPAverageAborts, "BAAb")                                                                         \
    X(kStatBSPAverageAbortObjects, "BAAO")                                                                   \
    X(kStatIntersections, "OISt")                                                                            \
    X(kStatObjectName, "ONam")                                                                               \
    X(kStatObjectId, "OIde")                                                                                 \
    X(kStatTests, "ITst")                                                                                    \
    X(kStatSucceeded, "ISuc")                                                                                \
    X(kStatSamples, "PixS")                                                                                  \
    X(kStatRays, "Rays")                                                                                     \
    X(kStatRaysSaved, "RSav")                                                                                \
    X(kStatShadowTests, "ShdT")                                                                              \
    X(kStatShadowSucceeded, "ShdS")                                                                          \
    X(kStatShadowCacheHits, "ShdC")                                                                          \
    X(kStatMediaSamples, "MeSa")                                                                             \
    X(kStatMediaIntervals, "MeIn")                                                                           \
    X(kStatReflectedRays, "RflR")                                                                            \
    X(kStatInternalReflectedRays, "IReR")                                                                    \
    X(kStatRefractedRays, "RfrT")                                                                            \
    X(kStatTransmittedRays, "TraR")                                                                          \
    X(kStatIsoFindRoot, "IFRo")                                                                              \
    X(kStatFunctionVMCalls, "FVMC")                                                                          \
    X(kStatFunctionVMInstructions, "FVMI")                                                                   \
    X(kStatPolynomialsTested, "PnmT")                                                                        \
    X(kStatRootsEliminated, "REli")                                                                          \
    X(kStatNoiseCalls, "CTNo")                                                                               \
    X(kStatDNoiseCalls, "CTDN")                                                                              \
    X(kStatCrackleCacheTests, "CrCT")                                                                        \
    X(kStatCrackleCacheSucceeded, "CrCS")                                                                    \
    X(kStatHighestTraceLevel, "TLev")                                                                        \
    X(kStatMaxTraceLevel, "MaxL")                                                                            \
    X(kStatRadiosityGathered, "RGCt")                                                                        \
    X(kStatRadiosityUnsaved, "RUCo")                                                                         \
    X(kStatRadiosityReused, "RRCt")                                                                          \
    X(kStatRadiosityRays, "RYCt")                                                                            \
    X(kStatRadiosityTopGathered, "RGCT")                                                                     \
    X(kStatRadiosityTopReused, "RRCT")                                                                       \
    X(kStatRadiosityTopRays, "RYCT")                                                                         \
    X(kStatRadiosityFinalGathered, "RGCF")                                                                   \
    X(kStatRadiosityFinalReused, "RRCF")                                                                     \
    X(kStatRadiosityFinalRays, "RYCF")                                                                       \
    X(kStatRadiosityOctreeNodes, "ROcN")                                                                     \
    X(kStatRadiosityOctreeLookups, "ROcL")                                                                   \
    X(kStatPhotonsShot, "PSho")                                                                              \
    X(kStatPhotonsStored, "PSto")                                                                            \
    X(kStatGlobalPhotonsStored, "GPSt")                                                                      \
    X(kStatMediaPhotonsStored, "MPSt")                                                                       \
    X(kStatPriorityQueueInserts, "PPQI")                                                                     \
    X(kStatPriorityQueueRemoves, "PPQR")                                                                     \
    X(kStatGatherCalls, "GPCn")                                                                              \
    X(kStatGatherExpansions, "GECn")                                                                         \
    X(kStatSmallestAllocation, "MinA")                                                                       \
    X(kStatLargestAllocation, "MaxA")                                                                        \
    X(kStatAllocationCalls, "CTAl")                                                                          \
    X(kStatFreeCalls, "CTFr")                                                                                \
    X(kStatPeakMemory, "PMUs")

// Tags of the records of a render-state file.
#define QEL_RECORD_KEYS(X)                                                                                   \
    X(kRecordRaw, "RAWS")                                                                                    \
    X(kRecordZip, "GZIP")

namespace qel_base::Protocol
{

// Turns one row of a key list into a typed constant. The semicolon is part of the macro because
// the rows follow each other with no separator. FourCC must be usable in a constant expression,
// since the constant is constexpr. Such constants have internal linkage at namespace scope, so
// several source files can include this header without clashing definitions. The helper is
// undefined again after the last list, while the lists themselves stay defined so that other code
// can expand them with a macro of its own.
#define QEL_PROTOCOL_KEY_CONSTANT(name, code) constexpr QELMSType name = qel_base::FourCC(code);
// The first row expands to constexpr QELMSType kClassBackendControl = qel_base::FourCC("BCtr"). A
// row added to one of the six lists gets its constant here without further work, but a new list
// needs its own line. All the names share this namespace, so a repeated name does not compile. A
// repeated code does compile: kIdentWarning and kAttrWarning are both "Warn" and compare equal,
// one naming a message and the other an attribute. Case and blanks count as well: "RGCt" and
// "RGCT" are different keys, and "Top " needs its trailing blank to make four characters.
QEL_MESSAGE_CLASS_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
QEL_OBJECT_CLASS_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
QEL_MESSAGE_IDENT_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
QEL_ATTRIBUTE_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
QEL_STATISTICS_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
QEL_RECORD_KEYS(QEL_PROTOCOL_KEY_CONSTANT)
#undef QEL_PROTOCOL_KEY_CONSTANT

// The radiosity statistics per recursion depth (0 to 4) and per pretrace
// pass (1 to 5): keys whose last one or two characters are digits, the
// digit added to a code that ends in '0'.

// Queries of the radiosity cache at a depth ("RQC0".."RQC4").
constexpr QELMSType StatRadiosityQueries(int depth)
{
    // The last character of a code sits in the lowest byte, so adding the depth changes that
    // character alone: for depth 2, '0' (0x30) becomes '2' (0x32) and the key is "RQC2". The depth
    // is not checked. From 10 on the character is no longer a digit, as 0x30 + 10 is ':', and the
    // result is a key that no reader of the documented range asks for. These computed keys are not
    // rows of the lists above, so a table expanded from those lists does not hold them, and a new
    // code there must be compared with them separately.
    return qel_base::FourCC("RQC0") + QELMSType(depth);
}

// Samples taken in a pretrace pass at a depth ("RS10".."RS54").
constexpr QELMSType StatRadiositySamples(int pass, int depth)
{
    // Two digits are set at once. The third character lies eight bits above the last, so the pass
    // is shifted by 8 and the depth is added as it is. For pass 3 and depth 2 the low bytes go
    // from 0x3030 to 0x3330 and then to 0x3332, which gives "RS32". Passes count from 1 but depths
    // from 0, so a loop over passes that starts at 0 would make "RS0x" keys outside the documented
    // set. The order of the arguments matters: (2, 3) gives "RS23", which is also a valid key, so
    // swapped arguments go unnoticed. Neither argument is checked.
    return qel_base::FourCC("RS00") + (QELMSType(pass) << 8) + QELMSType(depth);
}

// Samples taken in the final pass at a depth ("RSF0".."RSF4").
constexpr QELMSType StatRadiosityFinalSamples(int depth)
{
    // The letter 'F' stands where StatRadiositySamples puts the digit of the pass, which keeps the
    // final pass apart from the pretrace passes: depth 4 gives "RSF4", while pass 5 at depth 4
    // gives "RS54". The two families stay distinct only while the pass is small. 'F' is 0x46,
    // which is '0' plus 22, so StatRadiositySamples(22, 0) would yield the same key as depth 0
    // here. As there, the depth goes unchecked into the last character.
    return qel_base::FourCC("RSF0") + QELMSType(depth);
}

// The mean weight of the samples at a depth ("RWt0".."RWt4").
constexpr QELMSType StatRadiosityWeight(int depth)
{
    // Takes the same depth index as StatRadiosityQueries and StatRadiosityFinalSamples, so one
    // loop over depths 0 to 4 can address all three families; depth 3 gives "RWt3" here, next to
    // "RQC3" and "RSF3". The function computes only the key. The mean itself has to be worked out
    // by whoever stores the attribute, and sender and receiver must both use this function or the
    // same code for the value to be found. The lower-case 't' is part of the code.
    return qel_base::FourCC("RWt0") + QELMSType(depth);
}

// Octree lookups that passed test n of the radiosity cache ("ROc0".."ROc5").
constexpr QELMSType StatRadiosityOctreeAccepts(int n)
{
    // The argument is the number of a test, not a depth, and it runs to 5: six keys, where the
    // depth families have five. A loop that borrows the depth limit of 4 would leave out "ROc5",
    // which is 0x30 + 5 = 0x35 in the last byte. The family shares its first three letters with
    // kStatRadiosityOctreeLookups ("ROcL") and kStatRadiosityOctreeNodes ("ROcN"). The digits keep
    // clear of both, but an unchecked n of 28 would reach 'L' (0x4C) and one of 30 would reach 'N'
    // (0x4E), so n must stay within its range.
    return qel_base::FourCC("ROc0") + QELMSType(n);
}

} // namespace qel_base::Protocol

#endif
