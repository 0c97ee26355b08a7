// Global settings and #default: the scene-wide settings of the
// global_settings statement with its radiosity, photon and subsurface
// blocks, the parser's defaults that #default changes, and gamma values.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backend/lighting/photons.h"
#include "backend/lighting/radiosity.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/view.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/image/gamma.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Largest nearest count and recursion limit of radiosity.
constexpr int kMaxNearestCount = 20;
constexpr int kMaxRadiosityRecursion = 20;
// Photon files are looked for as written: no extensions.
constexpr unsigned int kPhotonFileType = kUserDataFileType;

// The string encodings that charset selects.
constexpr TokenValue<int> kStringEncodings[] = {{ASCII_TOKEN, 0}, {UTF8_TOKEN, 1}, {SYS_TOKEN, 2}};

// Switches written as a number: on when the truncated value is not 0.
bool Truncated_Non_Zero(double value)
{
    // Only the whole part counts, so 0.5 and -0.9 both mean off, while 1 and -1 both mean on.
    return std::trunc(value) != 0.0;
}

// The checks of single settings, written so that NaN fails each.
bool Positive(double value)
{
    // Infinity passes here. Settings that must also be finite use PositiveFinite instead.
    return value > 0.0;
}
bool PositiveFinite(double value)
{
    return value > 0.0 && std::isfinite(value);
}
bool NotNegative(double value)
{
    return value >= 0.0;
}
bool FromZeroToOne(double value)
{
    return value >= 0.0 && value <= 1.0;
}
bool AboveZeroToOne(double value)
{
    return value > 0.0 && value <= 1.0;
}

// A float that must pass valid, else the error message.
double CheckedFloat(Parser& parser, bool (*valid)(double), const char* message)
{
    // The check is passed in as a plain function, so each setting names its range and its message
    // in one call. The value comes back only once it has passed, and callers can store it without
    // a further test.
    const double value = parser.Parse_Float();
    // The message goes through "%s", so a percent sign in it would be printed and not read as a
    // format.
    if (!valid(value))
        parser.Error("%s", message);
    return value;
}

// ---- global_settings items ----

void ParseNumberOfWaves(Parser& parser, SceneData& sd)
{
    // Truncation comes before the test, so 0.9 becomes 0 and is replaced by 1 with a warning,
    // while 3.7 becomes 3. A number below 1 does not stop the parse; one beyond INT_MAX is an
    // error.
    const double value = std::trunc(parser.Parse_Float());
    if (!(value >= 1.0))
    {
        parser.Warning(0, "Illegal Value: number_of_waves must be greater than 0.\nChanged to 1.");
        sd.numberOfWaves = 1;
    }
    else
        sd.numberOfWaves = parser.Float_To_Int(value, 1, INT_MAX, "number_of_waves is out of integer range.");
    // A table built for an earlier number is built anew.
    if (sd.waveTable != nullptr)
        parser.Use_Wave_Table();
}

// The word after charset is looked up in kStringEncodings, so a further encoding needs only a new
// row there.
void ParseCharset(Parser& parser, SceneData& sd)
{
    parser.Get_Token();
    const int* encoding = FindTokenValue(kStringEncodings, parser.CurrentToken().Token_Id);
    // The dereference below relies on this call not returning when the word is unknown.
    if (encoding == nullptr)
        parser.Found_Instead_Error("Expected", "charset type");
    sd.stringEncoding = *encoding;
}

void ParseNoiseGenerator(Parser& parser, SceneData& sd)
{
    sd.noiseGenerator = parser.Float_To_Int(
        parser.Parse_Float(), 1, 3, "Value for noise_generator in global_settings must be 1, 2, or 3.");
    // Kept apart from the number itself, so that a generator chosen by the scene can be told from
    // one that was never mentioned.
    sd.explicitNoiseGenerator = true;
}

void ParseHfGray16(Parser& parser)
{
    parser.PossibleError("In QelTrace 3.7 and later 'hf_gray_16' has to be specified as\n"
                         "an option on the command-line (e.g. '+FNg'), in an INI file\n"
                         "(e.g. 'Grayscale_Output=true'), or (on some platforms) in a dialog.\n"
                         "The 'hf_gray_16' setting here is ignored. See the documentation\n"
                         "for more details.");
    // The optional value is read and dropped, which leaves the parser at the next item of the
    // block.
    parser.Allow_Float(1.0);
}

void ParseAssumedGamma(Parser& parser, SceneData& sd)
{
    // Modes 1 and 2 are the two values stored below, so the first assumed_gamma wins and a second
    // one ends up in this branch.
    if (sd.gammaMode == 1 || sd.gammaMode == 2)
    {
        parser.Warning(0, "New instance of assumed_gamma ignored");
        // The value must still be read, or its tokens would be taken for the next item. Its own
        // checks apply too, so a value of 0 is an error even in an ignored statement.
        parser.Parse_Gamma();
        return;
    }
    // The mode first: the value's own check depends on it.
    sd.gammaMode = sd.languageVersionSet && sd.languageVersion >= 370 ? 2 : 1;
    // The mode set just above is 2 only when the scene has set a language version of 370 or later.
    // A scene with version 360, or with none set, gets 1.
    sd.workingGamma = parser.Parse_Gamma();
    // This curve is derived from workingGamma and has to be made again whenever that changes.
    sd.workingGammaToSRGB =
        qel_base::TranscodingGammaCurve::Get(sd.workingGamma, qel_base::SRGBGammaCurve::Get());
}

// ---- subsurface items ----

void ParseSubsurfaceSamples(Parser& parser, SceneData& sd)
{
    sd.subsurfaceSamplesDiffuse =
        parser.Float_To_Int(parser.Parse_Float(), "Subsurface samples value is out of integer range.");
    parser.Parse_Comma();
    sd.subsurfaceSamplesRotations =
        parser.Float_To_Int(parser.Parse_Float(), "Subsurface samples value is out of integer range.");
}

// ---- radiosity items ----

void ParseRadiosityCount(Parser& parser, SceneRadiositySettings& rs)
{
    // The fraction is dropped before the test, so 0.9 counts as 0 and is refused.
    const double count = std::trunc(parser.Parse_Float());
    if (!(count >= 1.0))
        parser.Error("Radiosity count must be a positive number.");
    rs.count = parser.Float_To_Int(count, 1, INT_MAX, "Radiosity count is out of integer range.");
    parser.Parse_Comma();
    // The pool size may be left out. It is then 1600 or the count, whichever is larger: a count of
    // 35 gives 1600 and a count of 2000 gives 2000. An omitted pool therefore passes the check
    // below.
    const double pool = parser.Allow_Float(static_cast<double>(std::max<std::int64_t>(rs.count, 1600)));
    // The truncated pool is compared because that is the size in whole directions. With a count of
    // 100, a pool of 100.5 is accepted and one of 99.9 is refused.
    if (!(std::trunc(pool) >= static_cast<double>(rs.count)))
        parser.Error("Radiosity count can not be more than direction pool size (count 2nd value).");
    rs.directionPoolSize =
        parser.Float_To_Int(pool, 1, INT_MAX, "Radiosity direction pool size is out of integer range.");
}

void ParseMaximumReuse(Parser& parser, SceneRadiositySettings& rs)
{
    // The flag goes with the value, so that a limit given by the scene can be told from a default.
    // Both must be set together.
    rs.maximumReuseSet = true;
    rs.maximumReuse = CheckedFloat(parser, Positive, "Radiosity maximum reuse must be a positive number.");
}

void ParseMinimumReuse(Parser& parser, SceneRadiositySettings& rs)
{
    // Works like ParseMaximumReuse, except that 0 is a valid minimum.
    rs.minimumReuseSet = true;
    rs.minimumReuse =
        CheckedFloat(parser, NotNegative, "Radiosity minimum reuse can not be a negative number.");
}

void ParseNearestCount(Parser& parser, SceneRadiositySettings& rs)
{
    // The limit in the text comes from the same constant as the check below, so changing
    // kMaxNearestCount keeps the two in step.
    char message[128];
    std::snprintf(message, sizeof(message), "Radiosity nearest count must be a value from 1 to %d.",
                  kMaxNearestCount);
    const int nearest = parser.Float_To_Int(parser.Parse_Float(), 1, kMaxNearestCount, message);
    rs.nearestCount = nearest;
    parser.Parse_Comma();
    // The upper bound depends on the first number, which must therefore be read and checked before
    // this one. With a nearest count of 5 the second value may be 0 to 4; with 1 only 0 is left,
    // which is also the value used when it is omitted.
    rs.nearestCountAPT = parser.Float_To_Int(parser.Allow_Float(0.0), 0, nearest - 1,
                                             "Radiosity nearest count for adaptive pretrace must be "
                                             "non-negative and smaller than general nearest count.");
}

void ParseRecursionLimit(Parser& parser, SceneRadiositySettings& rs)
{
    char message[128];
    std::snprintf(message, sizeof(message), "Radiosity recursion limit must be in the range 1 to %d.",
                  kMaxRadiosityRecursion);
    rs.recursionLimit = parser.Float_To_Int(parser.Parse_Float(), 1, kMaxRadiosityRecursion, message);
}

// load_file or save_file: cache files are named by the render options now,
// so the name is read and dropped.
void ParseRadiosityCacheFile(Parser& parser, int tokenId)
{
    if (tokenId == LOAD_FILE_TOKEN)
        parser.PossibleError("In QelTrace 3.7 and later 'load_file' has to be specified as\n"
                             "an option on the command-line, in an INI file or in a dialog\n"
                             "(on some platforms). The 'load_file' setting here will be ignored!\n"
                             "Read the documentation to find out more about radiosity changes!");
    else
        parser.PossibleError("In QelTrace 3.7 and later 'save_file' has to be specified as\n"
                             "an option on the command-line, in an INI file or in a dialog\n"
                             "(on some platforms). The 'save_file' setting here will be ignored!\n"
                             "Read the documentation to find out more about radiosity changes!");
    // The returned array belongs to the caller, and the unique_ptr frees it at the end of this
    // function.
    std::unique_ptr<qel_base::UCS2[]> dropped(parser.Parse_String(true, true));
}

// One item of a radiosity block; false for a token that is none.
bool ParseRadiosityItem(Parser& parser, SceneRadiositySettings& rs, int tokenId)
{
    // Each case reads its own value and writes it straight into rs, so an item given twice keeps
    // the later value. An unknown token returns before anything more is read, which leaves its
    // handling to the keyword loop that called.
    switch (tokenId)
    {
    case ADC_BAILOUT_TOKEN:
        rs.adcBailout = CheckedFloat(parser, Positive, "ADC Bailout must be a positive number.");
        break;
    case ALWAYS_SAMPLE_TOKEN:
        rs.alwaysSample = Truncated_Non_Zero(parser.Parse_Float());
        break;
    case BRIGHTNESS_TOKEN:
        rs.brightness = CheckedFloat(parser, Positive, "Radiosity brightness must be a positive number.");
        break;
    case COUNT_TOKEN:
        ParseRadiosityCount(parser, rs);
        break;
    case ERROR_BOUND_TOKEN:
        rs.errorBound = CheckedFloat(parser, Positive, "Radiosity error bound must be a positive number.");
        break;
    case GRAY_THRESHOLD_TOKEN:
        rs.grayThreshold =
            CheckedFloat(parser, FromZeroToOne, "Radiosity gray threshold must be from 0.0 to 1.0.");
        break;
    case LOW_ERROR_FACTOR_TOKEN:
        rs.lowErrorFactor =
            CheckedFloat(parser, Positive, "Radiosity low error factor must be a positive number.");
        break;
    case MAXIMUM_REUSE_TOKEN:
        ParseMaximumReuse(parser, rs);
        break;
    case MINIMUM_REUSE_TOKEN:
        ParseMinimumReuse(parser, rs);
        break;
    case MAX_SAMPLE_TOKEN:
        // Taken as written, without a range check, unlike its neighbours.
        rs.maxSample = parser.Parse_Float();
        break;
    case MEDIA_TOKEN:
        rs.media = Truncated_Non_Zero(parser.Parse_Float());
        break;
    case NORMAL_TOKEN:
        rs.normal = Truncated_Non_Zero(parser.Parse_Float());
        break;
    case SUBSURFACE_TOKEN:
        rs.subsurface = Truncated_Non_Zero(parser.Parse_Float());
        break;
    case NEAREST_COUNT_TOKEN:
        ParseNearestCount(parser, rs);
        break;
    case PRETRACE_START_TOKEN:
        rs.pretraceStart = CheckedFloat(
            parser, AboveZeroToOne, "Radiosity pretrace start must be greater than 0 and no higher than 1.");
        break;
    case PRETRACE_END_TOKEN:
        rs.pretraceEnd = CheckedFloat(parser, AboveZeroToOne,
                                      "Radiosity pretrace end must be greater than 0 and no higher than 1.");
        break;
    case RECURSION_LIMIT_TOKEN:
        ParseRecursionLimit(parser, rs);
        break;
    case LOAD_FILE_TOKEN:
    case SAVE_FILE_TOKEN:
        ParseRadiosityCacheFile(parser, tokenId);
        break;
    default:
        return false;
    }
    return true;
}

// ---- photon items ----

void ParsePhotonGather(Parser& parser, ScenePhotonSettings& ps)
{
    // The two counts are not compared here. Parse_Photon_Settings does that after the whole block,
    // because a maximum of 0 switches photons off and the comparison then does not apply.
    ps.minGatherCount =
        parser.Float_To_Int(parser.Parse_Float(), "Photon gather count is out of integer range.");
    parser.Parse_Comma();
    ps.maxGatherCount =
        parser.Float_To_Int(parser.Parse_Float(), "Photon gather count is out of integer range.");
}

void ParseExpandThresholds(Parser& parser, ScenePhotonSettings& ps)
{
    // Both numbers are read before either is checked, so the warnings come once the item is
    // complete. Negative values are raised to 0 and the parse goes on.
    ps.expandTolerance = parser.Parse_Float();
    parser.Parse_Comma();
    // Because of the truncation, -0.5 turns into a zero and passes without a warning, while -1
    // gives the warning. The first parameter is not truncated, so there -0.5 does warn.
    const double minimum = std::trunc(parser.Parse_Float());
    if (ps.expandTolerance < 0.0)
    {
        parser.Warning(100, "The first parameter of expand_thresholds must be greater than or equal to 0.\n"
                            "Setting it to 0 now.");
        ps.expandTolerance = 0.0;
    }
    if (minimum < 0.0)
    {
        parser.Warning(100, "The second parameter of expand_thresholds must be greater than or equal to 0.\n"
                            "Setting it to 0 now.");
        ps.minExpandCount = 0;
    }
    else
        ps.minExpandCount = parser.Float_To_Int(minimum, "Photon expand count is out of integer range.");
}

void ParsePhotonRadius(Parser& parser, SceneData& sd)
{
    // Up to four values follow in a fixed order: radius and multiplier for surfaces, then the same
    // pair for media. An omitted radius becomes -1.0, the value that Parse_Photon_Settings also
    // puts into the surface map before reading a block, and an omitted multiplier becomes 1.0.
    sd.surfacePhotonMap.gather_radius = parser.Allow_Float(-1.0);
    parser.Parse_Comma();
    sd.surfacePhotonMap.radius_multiplier = parser.Allow_Float(1.0);
    parser.Parse_Comma();
    sd.mediaPhotonMap.gather_radius = parser.Allow_Float(-1.0);
    parser.Parse_Comma();
    sd.mediaPhotonMap.radius_multiplier = parser.Allow_Float(1.0);
}

void ParsePhotonMedia(Parser& parser, ScenePhotonSettings& ps)
{
    // Truncated first, so -0.5 is accepted as 0 steps and -1 is an error.
    const double steps = std::trunc(parser.Parse_Float());
    if (steps < 0.0)
        parser.Error("max media steps must be non-negative.");
    ps.maxMediaSteps = parser.Float_To_Int(steps, "Photon media steps value is out of integer range.");
    parser.Parse_Comma();
    const double factor = parser.Allow_Float(1.0);
    // Written as a negated comparison so that NaN is refused along with 0 and negative factors.
    if (!(factor > 0.0))
        parser.Error("media spacing factor must be greater than zero.");
    ps.mediaSpacingFactor = factor;
}

// The photon pass opens the file long after the parse: a name the session's
// file-access policy refuses is refused here, where the scene names it.
void CheckPhotonFileAccess(Parser& parser, const qel_base::UCS2String& name, bool load)
{
    // Reading and writing are separate permissions, so the test has to follow the mode of this
    // mention and not that of an earlier one.
    const bool allowed = load ? vov::Allow_File_Read(name.c_str(), kPhotonFileType)
                              : vov::Allow_File_Write(name.c_str(), kPhotonFileType);
    if (!allowed)
        parser.Error("IO Restrictions prohibit %s access to '%s'", load ? "read" : "write",
                     qel_base::UCS2toUTF8(name).c_str());
}

// load_file or save_file: the photon map file, whose last mention decides
// between loading and saving.
void ParsePhotonFile(Parser& parser, ScenePhotonSettings& ps, int tokenId)
{
    const bool load = tokenId == LOAD_FILE_TOKEN;
    if (ps.fileGiven)
    {
        // Naming a file again in the same mode only replaces the name. Changing the mode, such as
        // save_file after load_file, replaces both, and the warning says which mode now holds.
        if (ps.loadFile == load)
            parser.Warning(100, "Filename already given, using new name");
        else if (load)
            parser.Warning(100, "Cannot both load and save photon map. Now switching to load mode.");
        else
            parser.Warning(100, "Cannot both load and save photon map. Now switching to save mode.");
    }
    // The parser hands over ownership of a raw array. It is copied into a string object for the
    // access check and the conversion below, and the array is freed on leaving.
    const std::unique_ptr<qel_base::UCS2[]> given(parser.Parse_String(true, true));
    const qel_base::UCS2String name(given.get());
    // The check comes before the settings are touched, so a refused name never reaches ps.
    CheckPhotonFileAccess(parser, name, load);
    ps.fileName = qel_base::UCS2toUTF8(name);
    ps.fileGiven = true;
    ps.loadFile = load;
}

// ---- #default items ----

void ParseDefaultTexture(Parser& parser)
{
    parser.Parse_Begin();
    // Pending owns the new texture as long as it can still be refused. Until both checks have
    // passed, Default_Texture stays as it was.
    Pending<Texture_Struct, Destroy_Textures> texture(parser.Parse_Texture());
    parser.Parse_End();
    // The pigment, normal and finish items work directly on the parts of a single plain texture,
    // so patterned and layered textures are kept out of the default.
    if (texture.Get()->pattern.type != PlainPattern)
        parser.Error("Default texture cannot be material map or tiles.");
    if (Next_Layer(texture.Get()) != nullptr)
        parser.Error("Default texture cannot be layered.");
    // The old default goes only now. Release then gives up Pending's ownership, without which the
    // new texture would be destroyed on return.
    Destroy_Textures(parser.Default_Texture);
    parser.Default_Texture = texture.Release();
}

void ParseDefaultPigment(Parser& parser)
{
    // Parsing starts from a copy of the present default, so whatever the block leaves unsaid keeps
    // its value. The copy also keeps the default whole while the block is being read.
    Pending<Pigment_Struct, Destroy_Pigment> pigment(Copy_Pigment(parser.Default_Texture->pigment));
    parser.Parse_Begin();
    parser.Parse_Pigment(pigment.Slot());
    parser.Parse_End();
    Destroy_Pigment(parser.Default_Texture->pigment);
    parser.Default_Texture->pigment = pigment.Release();
}

void ParseDefaultNormal(Parser& parser)
{
    // The same sequence as for the pigment: copy, parse the copy, destroy the old part, store the
    // new one. Destroying earlier would leave a dangling pointer in the default texture if the
    // parse stopped in between.
    Pending<Tnormal_Struct, Destroy_Tnormal> normal(Copy_Tnormal(parser.Default_Texture->tnormal));
    parser.Parse_Begin();
    parser.Parse_Tnormal(normal.Slot());
    parser.Parse_End();
    Destroy_Tnormal(parser.Default_Texture->tnormal);
    parser.Default_Texture->tnormal = normal.Release();
}

void ParseDefaultFinish(Parser& parser)
{
    Pending<Finish_Struct, Destroy_Finish> finish(Copy_Finish(parser.Default_Texture->finish));
    // No braces are read here, unlike for pigment and normal; they are left to Parse_Finish.
    parser.Parse_Finish(finish.Slot());
    Destroy_Finish(parser.Default_Texture->finish);
    parser.Default_Texture->finish = finish.Release();
}

// A block of importance items: the last one given is the default.
void ParseDefaultRadiosity(Parser& parser, SceneRadiositySettings& rs)
{
    parser.Parse_Begin();
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            if (tokenId != IMPORTANCE_TOKEN)
                return false;
            const double importance = parser.Parse_Float();
            // 1.0 is allowed and 0.0 is not. The test runs on the double, before the value is
            // narrowed to float.
            if (!(importance > 0.0 && importance <= 1.0))
                parser.Error("Radiosity importance must be greater than 0.0 and at most 1.0.");
            rs.defaultImportance = static_cast<float>(importance);
            return true;
        });
}

} // namespace

// Brings the scene's wave table in line with numberOfWaves and lets the parser's own thread data
// share it. It can be called repeatedly: a table that already has the right size is kept.
void Parser::Use_Wave_Table()
{
    SceneData& sd = *sceneData;
    auto* thread = static_cast<SceneThreadData*>(GetDataPtr());
    // A number of 0 or less asks for an empty table; converting a negative number directly would
    // give a huge unsigned count.
    const unsigned int count = sd.numberOfWaves > 0 ? static_cast<unsigned int>(sd.numberOfWaves) : 0u;
    if (sd.waveTable == nullptr || sd.waveTable->size() != count)
    {
        // Tested before the old table is dropped, so a number that is too large is reported before
        // any memory is claimed for it.
        if (!Wave_Table_Fits(count, UsableMemory()))
            Error("number_of_waves %u is too large for this machine's memory.", count);
        // A table for another number goes before the new one is built.
        sd.waveTable.reset();
        // The thread data shares ownership of the old table. Unless it lets go as well, the old
        // memory stays in use while the new table is built, and both exist at once.
        if (thread != nullptr)
            thread->waves.reset();
        sd.waveTable = Make_Wave_Table(count);
    }
    // Done even when the table was kept, because this thread may not hold it yet.
    if (thread != nullptr)
        thread->waves = sd.waveTable;
}

// Reads the braces and hands each keyword to its handler. Items take effect as they are read, so
// those that look at other settings, as assumed_gamma does with the language version, see the
// state at that point of the scene.
void Parser::Parse_Global_Settings()
{
    SceneData& sd = *sceneData;
    Parse_Begin();
    // Returning false says that the token is not one of these items, and Parse_Keyword_Block then
    // deals with it. The same contract holds for the other blocks here.
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case ADC_BAILOUT_TOKEN:
                sd.parsedAdcBailout = Parse_Float();
                break;
            case AMBIENT_LIGHT_TOKEN:
                Parse_Colour(sd.ambientLight);
                break;
            case IRID_WAVELENGTH_TOKEN:
                Parse_Colour(sd.iridWavelengths);
                break;
            case NUMBER_OF_WAVES_TOKEN:
                ParseNumberOfWaves(*this, sd);
                break;
            case CHARSET_TOKEN:
                ParseCharset(*this, sd);
                break;
            case MAX_INTERSECTIONS_TOKEN:
                Parse_Max_Intersections();
                break;
            case MAX_TRACE_LEVEL_TOKEN:
                Read_Max_Trace_Level();
                break;
            case MM_PER_UNIT_TOKEN:
                // The subsurface code divides by it.
                sd.mmPerUnit = CheckedFloat(*this, PositiveFinite, "mm_per_unit must be a positive number.");
                break;
            case NOISE_GENERATOR_TOKEN:
                ParseNoiseGenerator(*this, sd);
                break;
            case HF_GRAY_16_TOKEN:
                ParseHfGray16(*this);
                break;
            case ASSUMED_GAMMA_TOKEN:
                ParseAssumedGamma(*this, sd);
                break;
            case SUBSURFACE_TOKEN:
                Parse_Subsurface_Settings();
                break;
            case RADIOSITY_TOKEN:
                Parse_Radiosity_Settings();
                break;
            case PHOTONS_TOKEN:
                Parse_Photon_Settings();
                break;
            default:
                return false;
            }
            return true;
        });
}

void Parser::Parse_Subsurface_Settings()
{
    SceneData& sd = *sceneData;
    // The block's presence is enough to turn subsurface on, even when it is empty.
    sd.useSubsurface = true;
    Parse_Begin();
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case RADIOSITY_TOKEN:
                sd.subsurfaceUseRadiosity = Truncated_Non_Zero(Parse_Float());
                break;
            case SAMPLES_TOKEN:
                ParseSubsurfaceSamples(*this, sd);
                break;
            default:
                return false;
            }
            return true;
        });
}

void Parser::Parse_Radiosity_Settings()
{
    SceneData& sd = *sceneData;
    SceneRadiositySettings& rs = sd.radiositySettings;
    // The flag is set just below, so the warning appears for the first radiosity block only, and
    // only when the language version is below 350. Moving the assignment up would silence it.
    if (!sd.radiositySettingsEnabled && sd.languageVersion < 350)
        Warning(0, "In QelTrace 3.5 and later a radiosity{}-block will automatically\n"
                   "turn on radiosity if the output quality is set to 9 or higher.\n"
                   "Read the documentation to find out more about radiosity changes!");
    sd.radiositySettingsEnabled = true;

    Parse_Begin();
    // The settings are not reset first, so a second radiosity block changes just the items it
    // names and keeps the rest from the first.
    Parse_Keyword_Block([&](int tokenId) { return ParseRadiosityItem(*this, rs, tokenId); });
}

void Parser::Parse_Photon_Settings()
{
    SceneData& sd = *sceneData;
    ScenePhotonSettings& ps = sd.photonSettings;
    // Every photons block starts afresh, unlike a radiosity block: what an earlier one set in ps
    // is replaced by the block defaults.
    ps = ScenePhotonSettings::BlockDefaults();
    // The radius lives in the photon map and not in ps, so the assignment above does not reach it.
    sd.surfacePhotonMap.gather_radius = -1.0;

    Parse_Begin();
    // This variant leaves the closing brace to the Parse_End below, which lets the gather counts
    // be checked before the block is closed.
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case SPACING_TOKEN:
                ps.surfaceSeparation =
                    CheckedFloat(*this, PositiveFinite, "Photon spacing must be a positive number.");
                break;
            case COUNT_TOKEN:
                ps.surfaceCount = Float_To_Int(Parse_Float(), "Photon count is out of integer range.");
                break;
            case GATHER_TOKEN:
                ParsePhotonGather(*this, ps);
                break;
            case MAX_TRACE_LEVEL_TOKEN:
                ps.Max_Trace_Level =
                    Float_To_Int(Parse_Float(), "Photon max_trace_level is out of integer range.");
                break;
            case ADC_BAILOUT_TOKEN:
                ps.adcBailout = Parse_Float();
                break;
            case JITTER_TOKEN:
                ps.jitter = Parse_Float();
                break;
            case AUTOSTOP_TOKEN:
                ps.autoStopPercent = Parse_Float();
                break;
            case EXPAND_THRESHOLDS_TOKEN:
                ParseExpandThresholds(*this, ps);
                break;
            case RADIUS_TOKEN:
                ParsePhotonRadius(*this, sd);
                break;
            case MEDIA_TOKEN:
                ParsePhotonMedia(*this, ps);
                break;
            case LOAD_FILE_TOKEN:
            case SAVE_FILE_TOKEN:
                ParsePhotonFile(*this, ps, tokenId);
                break;
            default:
                return false;
            }
            return true;
        });

    // Without gathering there are no photon maps.
    ps.photonsEnabled = ps.maxGatherCount > 0;
    // The counts matter only when photons are on. A gather of 20, 100 is accepted, as is 20, 20,
    // while 100, 20 is an error; 0, 0 skips the checks and leaves photons off.
    if (ps.photonsEnabled)
    {
        if (ps.minGatherCount < 0)
            Error("min_gather_count cannot be negative.");
        if (ps.minGatherCount > ps.maxGatherCount)
            Error("min_gather_count must be less than max_gather_count.");
    }
    Parse_End();
    if (!ps.photonsEnabled)
        Warning(0, "A photons{}-block has been found but photons remain disabled because\n"
                   "the output quality is set to 8 or less.");
}

void Parser::Parse_Default()
{
    // A pigment without a pattern is no mistake here.
    Restore<bool> outside(Not_In_Default);
    // The guard has saved the old value before this assignment and puts it back when the function
    // ends.
    Not_In_Default = false;
    // Objects after this take the default as it is once the block is read.
    Forget_Default_Texture();
    // The pigment, normal and finish items copy from the parts of this texture, so it has to exist
    // before the first of them is read.
    if (Default_Texture == nullptr)
    {
        Default_Texture = Default_Texture_Copy();
    }

    Parse_Begin();
    // Items act in the order written. A pigment after a texture changes that new texture, while a
    // texture after a pigment replaces the pigment as well.
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case TEXTURE_TOKEN:
                ParseDefaultTexture(*this);
                break;
            case PIGMENT_TOKEN:
                ParseDefaultPigment(*this);
                break;
            case NORMAL_TOKEN:
                ParseDefaultNormal(*this);
                break;
            case FINISH_TOKEN:
                ParseDefaultFinish(*this);
                break;
            case CAMERA_TOKEN:
                // The camera is parsed in place, without the working copy that the texture parts
                // use.
                Parse_Camera(Default_Camera);
                break;
            case RADIOSITY_TOKEN:
                // The default importance is kept with the scene's radiosity settings and not in
                // the default texture.
                ParseDefaultRadiosity(*this, sceneData->radiositySettings);
                break;
            default:
                return false;
            }
            return true;
        });
    // Forgotten a second time because reading the block may itself have taken the default, before
    // the later items had changed it.
    Forget_Default_Texture();
}

// Accepts either the srgb keyword or a positive number.
qel_base::SimpleGammaCurvePtr Parser::Parse_Gamma()
{
    Get_Token();
    if (Token.Token_Id == COLOUR_KEY_TOKEN)
    {
        if (Token.Function_Id == SRGB_TOKEN)
            return qel_base::SRGBGammaCurve::Get();
        // Another colour keyword is put back unread, and the empty pointer says that no curve was
        // made.
        Unget_Token();
        return qel_base::SimpleGammaCurvePtr();
    }
    Unget_Token();

    const double value = Parse_Float();
    if (!(value > 0.0))
        Error("gamma value must be positive.");
    // The curve is made of the single-precision value and its reciprocal,
    // both of which must be finite and not 0.
    const float gamma = static_cast<float>(value);
    // The test on the double is not enough: 1e-50 is positive but becomes 0 as a float, and 1e-40
    // survives as a float while its reciprocal overflows to infinity.
    if (!(std::isfinite(gamma) && gamma > 0.0f && std::isfinite(1.0f / gamma) && 1.0f / gamma > 0.0f))
        Error("gamma value is out of range.");
    // Values below 1 are usually the reciprocal of what was meant: 0.45 brings the suggestion
    // 2.22222. It is only a message, and the value is used as given. Since ParseAssumedGamma sets
    // the mode before calling, its own value is covered too.
    if (value < 1.0 && sceneData->gammaMode != 0)
        PossibleError("Suspicious value %g specified for gamma. Did you mean %g?\n", value, 1.0 / value);
    return qel_base::PowerLawGammaCurve::GetByDecodingGamma(gamma);
}

} // namespace qel
