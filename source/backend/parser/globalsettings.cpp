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
constexpr int kMaxTraceLevel = 256;
// Photon files are looked for as written: no extensions.
constexpr unsigned int kPhotonFileType = kUserDataFileType;

// Switches written as a number: on when the truncated value is not 0.
bool Truncated_Non_Zero(double value)
{
    return std::trunc(value) != 0.0;
}

} // namespace

void Parser::Use_Wave_Table()
{
    SceneData& sd = *sceneData;
    auto* thread = static_cast<SceneThreadData*>(GetDataPtr());
    const unsigned int count = sd.numberOfWaves > 0 ? static_cast<unsigned int>(sd.numberOfWaves) : 0u;
    if (sd.waveTable == nullptr || sd.waveTable->size() != count)
    {
        if (!Wave_Table_Fits(count, UsableMemory()))
            Error("number_of_waves %u is too large for this machine's memory.", count);
        // A table for another number goes before the new one is built.
        sd.waveTable.reset();
        if (thread != nullptr)
            thread->waves.reset();
        sd.waveTable = Make_Wave_Table(count);
    }
    if (thread != nullptr)
        thread->waves = sd.waveTable;
}

void Parser::Parse_Global_Settings()
{
    SceneData& sd = *sceneData;
    Parse_Begin();
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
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
        {
            const double value = std::trunc(Parse_Float());
            if (!(value >= 1.0))
            {
                Warning(0, "Illegal Value: number_of_waves must be greater than 0.\nChanged to 1.");
                sd.numberOfWaves = 1;
            }
            else
                sd.numberOfWaves =
                    Float_To_Int(value, 1, INT_MAX, "number_of_waves is out of integer range.");
            // A table built for an earlier number is built anew.
            if (sd.waveTable != nullptr)
                Use_Wave_Table();
            break;
        }
        case CHARSET_TOKEN:
            Get_Token();
            switch (Token.Token_Id)
            {
            case ASCII_TOKEN:
                sd.stringEncoding = 0;
                break;
            case UTF8_TOKEN:
                sd.stringEncoding = 1;
                break;
            case SYS_TOKEN:
                sd.stringEncoding = 2;
                break;
            default:
                Found_Instead_Error("Expected", "charset type");
            }
            break;
        case MAX_INTERSECTIONS_TOKEN:
            Parse_Float();
            if (sd.languageVersion >= 370)
                Warning(0, "'max_intersections' is no longer needed and has no effect in QelTrace 3.7 or "
                           "later.");
            break;
        case MAX_TRACE_LEVEL_TOKEN:
        {
            // Clamped as a double, so that no value is converted out of range.
            const double value = std::trunc(Parse_Float());
            if (!(value >= 1.0))
                Max_Trace_Level = 1;
            else if (value > kMaxTraceLevel)
            {
                const int given = value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
                Warning(
                    0,
                    "Maximum max_trace_level is %d but %d was specified.\nGoing to use max_trace_level %d.",
                    kMaxTraceLevel, given, kMaxTraceLevel);
                Max_Trace_Level = kMaxTraceLevel;
            }
            else
                Max_Trace_Level = static_cast<int>(value);
            break;
        }
        case MM_PER_UNIT_TOKEN:
        {
            // The subsurface code divides by it.
            const double value = Parse_Float();
            if (!(value > 0.0 && std::isfinite(value)))
                Error("mm_per_unit must be a positive number.");
            sd.mmPerUnit = value;
            break;
        }
        case NOISE_GENERATOR_TOKEN:
            sd.noiseGenerator = Float_To_Int(
                Parse_Float(), 1, 3, "Value for noise_generator in global_settings must be 1, 2, or 3.");
            sd.explicitNoiseGenerator = true;
            break;
        case HF_GRAY_16_TOKEN:
            PossibleError("In QelTrace 3.7 and later 'hf_gray_16' has to be specified as\n"
                          "an option on the command-line (e.g. '+FNg'), in an INI file\n"
                          "(e.g. 'Grayscale_Output=true'), or (on some platforms) in a dialog.\n"
                          "The 'hf_gray_16' setting here is ignored. See the documentation\n"
                          "for more details.");
            Allow_Float(1.0);
            break;
        case ASSUMED_GAMMA_TOKEN:
            if (sd.gammaMode == 1 || sd.gammaMode == 2)
            {
                Warning(0, "New instance of assumed_gamma ignored");
                Parse_Gamma();
            }
            else
            {
                // The mode first: the value's own check depends on it.
                sd.gammaMode = sd.languageVersionSet && sd.languageVersion >= 370 ? 2 : 1;
                sd.workingGamma = Parse_Gamma();
                sd.workingGammaToSRGB =
                    qel_base::TranscodingGammaCurve::Get(sd.workingGamma, qel_base::SRGBGammaCurve::Get());
            }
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
            more = false;
            break;
        }
    }
    Unget_Token();
    Parse_End();
}

void Parser::Parse_Subsurface_Settings()
{
    SceneData& sd = *sceneData;
    sd.useSubsurface = true;
    Parse_Begin();
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case RADIOSITY_TOKEN:
            sd.subsurfaceUseRadiosity = Truncated_Non_Zero(Parse_Float());
            break;
        case SAMPLES_TOKEN:
            sd.subsurfaceSamplesDiffuse =
                Float_To_Int(Parse_Float(), "Subsurface samples value is out of integer range.");
            Parse_Comma();
            sd.subsurfaceSamplesRotations =
                Float_To_Int(Parse_Float(), "Subsurface samples value is out of integer range.");
            break;
        default:
            more = false;
            break;
        }
    }
    Unget_Token();
    Parse_End();
}

void Parser::Parse_Radiosity_Settings()
{
    SceneData& sd = *sceneData;
    SceneRadiositySettings& rs = sd.radiositySettings;
    if (!sd.radiositySettingsEnabled && sd.languageVersion < 350)
        Warning(0, "In QelTrace 3.5 and later a radiosity{}-block will automatically\n"
                   "turn on radiosity if the output quality is set to 9 or higher.\n"
                   "Read the documentation to find out more about radiosity changes!");
    sd.radiositySettingsEnabled = true;

    Parse_Begin();
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case ADC_BAILOUT_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0))
                Error("ADC Bailout must be a positive number.");
            rs.adcBailout = value;
            break;
        }
        case ALWAYS_SAMPLE_TOKEN:
            rs.alwaysSample = Truncated_Non_Zero(Parse_Float());
            break;
        case BRIGHTNESS_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0))
                Error("Radiosity brightness must be a positive number.");
            rs.brightness = value;
            break;
        }
        case COUNT_TOKEN:
        {
            const double count = std::trunc(Parse_Float());
            if (!(count >= 1.0))
                Error("Radiosity count must be a positive number.");
            rs.count = Float_To_Int(count, 1, INT_MAX, "Radiosity count is out of integer range.");
            Parse_Comma();
            const double pool = Allow_Float(static_cast<double>(std::max<std::int64_t>(rs.count, 1600)));
            if (!(std::trunc(pool) >= static_cast<double>(rs.count)))
                Error("Radiosity count can not be more than direction pool size (count 2nd value).");
            rs.directionPoolSize =
                Float_To_Int(pool, 1, INT_MAX, "Radiosity direction pool size is out of integer range.");
            break;
        }
        case ERROR_BOUND_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0))
                Error("Radiosity error bound must be a positive number.");
            rs.errorBound = value;
            break;
        }
        case GRAY_THRESHOLD_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value >= 0.0 && value <= 1.0))
                Error("Radiosity gray threshold must be from 0.0 to 1.0.");
            rs.grayThreshold = value;
            break;
        }
        case LOW_ERROR_FACTOR_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0))
                Error("Radiosity low error factor must be a positive number.");
            rs.lowErrorFactor = value;
            break;
        }
        case MAXIMUM_REUSE_TOKEN:
        {
            rs.maximumReuseSet = true;
            const double value = Parse_Float();
            if (!(value > 0.0))
                Error("Radiosity maximum reuse must be a positive number.");
            rs.maximumReuse = value;
            break;
        }
        case MINIMUM_REUSE_TOKEN:
        {
            rs.minimumReuseSet = true;
            const double value = Parse_Float();
            if (!(value >= 0.0))
                Error("Radiosity minimum reuse can not be a negative number.");
            rs.minimumReuse = value;
            break;
        }
        case MAX_SAMPLE_TOKEN:
            rs.maxSample = Parse_Float();
            break;
        case MEDIA_TOKEN:
            rs.media = Truncated_Non_Zero(Parse_Float());
            break;
        case NORMAL_TOKEN:
            rs.normal = Truncated_Non_Zero(Parse_Float());
            break;
        case SUBSURFACE_TOKEN:
            rs.subsurface = Truncated_Non_Zero(Parse_Float());
            break;
        case NEAREST_COUNT_TOKEN:
        {
            char message[128];
            std::snprintf(message, sizeof(message), "Radiosity nearest count must be a value from 1 to %d.",
                          kMaxNearestCount);
            const int nearest = Float_To_Int(Parse_Float(), 1, kMaxNearestCount, message);
            rs.nearestCount = nearest;
            Parse_Comma();
            rs.nearestCountAPT = Float_To_Int(Allow_Float(0.0), 0, nearest - 1,
                                              "Radiosity nearest count for adaptive pretrace must be "
                                              "non-negative and smaller than general nearest count.");
            break;
        }
        case PRETRACE_START_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0 && value <= 1.0))
                Error("Radiosity pretrace start must be greater than 0 and no higher than 1.");
            rs.pretraceStart = value;
            break;
        }
        case PRETRACE_END_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0 && value <= 1.0))
                Error("Radiosity pretrace end must be greater than 0 and no higher than 1.");
            rs.pretraceEnd = value;
            break;
        }
        case RECURSION_LIMIT_TOKEN:
        {
            char message[128];
            std::snprintf(message, sizeof(message), "Radiosity recursion limit must be in the range 1 to %d.",
                          kMaxRadiosityRecursion);
            rs.recursionLimit = Float_To_Int(Parse_Float(), 1, kMaxRadiosityRecursion, message);
            break;
        }
        case LOAD_FILE_TOKEN:
        case SAVE_FILE_TOKEN:
        {
            // Cache files are named by the render options now.
            if (Token.Token_Id == LOAD_FILE_TOKEN)
                PossibleError("In QelTrace 3.7 and later 'load_file' has to be specified as\n"
                              "an option on the command-line, in an INI file or in a dialog\n"
                              "(on some platforms). The 'load_file' setting here will be ignored!\n"
                              "Read the documentation to find out more about radiosity changes!");
            else
                PossibleError("In QelTrace 3.7 and later 'save_file' has to be specified as\n"
                              "an option on the command-line, in an INI file or in a dialog\n"
                              "(on some platforms). The 'save_file' setting here will be ignored!\n"
                              "Read the documentation to find out more about radiosity changes!");
            std::unique_ptr<qel_base::UCS2[]> dropped(Parse_String(true, true));
            break;
        }
        default:
            more = false;
            break;
        }
    }
    Unget_Token();
    Parse_End();
}

void Parser::Parse_Photon_Settings()
{
    SceneData& sd = *sceneData;
    ScenePhotonSettings& ps = sd.photonSettings;
    ps = ScenePhotonSettings::BlockDefaults();
    sd.surfacePhotonMap.gather_radius = -1.0;

    Parse_Begin();
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case SPACING_TOKEN:
        {
            const double value = Parse_Float();
            if (!(value > 0.0 && std::isfinite(value)))
                Error("Photon spacing must be a positive number.");
            ps.surfaceSeparation = value;
            break;
        }
        case COUNT_TOKEN:
            ps.surfaceCount = Float_To_Int(Parse_Float(), "Photon count is out of integer range.");
            break;
        case GATHER_TOKEN:
            ps.minGatherCount = Float_To_Int(Parse_Float(), "Photon gather count is out of integer range.");
            Parse_Comma();
            ps.maxGatherCount = Float_To_Int(Parse_Float(), "Photon gather count is out of integer range.");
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
        {
            ps.expandTolerance = Parse_Float();
            Parse_Comma();
            const double minimum = std::trunc(Parse_Float());
            if (ps.expandTolerance < 0.0)
            {
                Warning(100, "The first parameter of expand_thresholds must be greater than or equal to 0.\n"
                             "Setting it to 0 now.");
                ps.expandTolerance = 0.0;
            }
            if (minimum < 0.0)
            {
                Warning(100, "The second parameter of expand_thresholds must be greater than or equal to 0.\n"
                             "Setting it to 0 now.");
                ps.minExpandCount = 0;
            }
            else
                ps.minExpandCount = Float_To_Int(minimum, "Photon expand count is out of integer range.");
            break;
        }
        case RADIUS_TOKEN:
            sd.surfacePhotonMap.gather_radius = Allow_Float(-1.0);
            Parse_Comma();
            sd.surfacePhotonMap.radius_multiplier = Allow_Float(1.0);
            Parse_Comma();
            sd.mediaPhotonMap.gather_radius = Allow_Float(-1.0);
            Parse_Comma();
            sd.mediaPhotonMap.radius_multiplier = Allow_Float(1.0);
            break;
        case MEDIA_TOKEN:
        {
            const double steps = std::trunc(Parse_Float());
            if (steps < 0.0)
                Error("max media steps must be non-negative.");
            ps.maxMediaSteps = Float_To_Int(steps, "Photon media steps value is out of integer range.");
            Parse_Comma();
            const double factor = Allow_Float(1.0);
            if (!(factor > 0.0))
                Error("media spacing factor must be greater than zero.");
            ps.mediaSpacingFactor = factor;
            break;
        }
        case LOAD_FILE_TOKEN:
        case SAVE_FILE_TOKEN:
        {
            const bool load = Token.Token_Id == LOAD_FILE_TOKEN;
            if (ps.fileGiven)
            {
                if (ps.loadFile == load)
                    Warning(100, "Filename already given, using new name");
                else if (load)
                    Warning(100, "Cannot both load and save photon map. Now switching to load mode.");
                else
                    Warning(100, "Cannot both load and save photon map. Now switching to save mode.");
            }
            const std::unique_ptr<qel_base::UCS2[]> given(Parse_String(true, true));
            const qel_base::UCS2String name(given.get());
            Check_Photon_File_Access(name, load);
            ps.fileName = qel_base::UCS2toUTF8(name);
            ps.fileGiven = true;
            ps.loadFile = load;
            break;
        }
        default:
            more = false;
            break;
        }
    }

    // Without gathering there are no photon maps.
    ps.photonsEnabled = ps.maxGatherCount > 0;
    if (ps.photonsEnabled)
    {
        if (ps.minGatherCount < 0)
            Error("min_gather_count cannot be negative.");
        if (ps.minGatherCount > ps.maxGatherCount)
            Error("min_gather_count must be less than max_gather_count.");
    }
    Unget_Token();
    Parse_End();
    if (!ps.photonsEnabled)
        Warning(0, "A photons{}-block has been found but photons remain disabled because\n"
                   "the output quality is set to 8 or less.");
}

void Parser::Check_Photon_File_Access(const qel_base::UCS2String& name, bool load)
{
    // The photon pass opens the file long after the parse: a name the
    // session's file-access policy refuses is refused here, where the scene
    // names it.
    const bool allowed = load ? vov::Allow_File_Read(name.c_str(), kPhotonFileType)
                              : vov::Allow_File_Write(name.c_str(), kPhotonFileType);
    if (!allowed)
        Error("IO Restrictions prohibit %s access to '%s'", load ? "read" : "write",
              qel_base::UCS2toUTF8(name).c_str());
}

void Parser::Parse_Default()
{
    // A pigment without a pattern is no mistake here.
    Restore<bool> outside(Not_In_Default);
    Not_In_Default = false;
    if (Default_Texture == nullptr)
    {
        Default_Texture = Default_Texture_Copy();
    }

    Parse_Begin();
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case TEXTURE_TOKEN:
        {
            Parse_Begin();
            Pending<Texture_Struct, Destroy_Textures> texture(Parse_Texture());
            Parse_End();
            if (texture.Get()->pattern.type != PlainPattern)
                Error("Default texture cannot be material map or tiles.");
            if (Next_Layer(texture.Get()) != nullptr)
                Error("Default texture cannot be layered.");
            Destroy_Textures(Default_Texture);
            Default_Texture = texture.Release();
            break;
        }
        case PIGMENT_TOKEN:
        {
            Pending<Pigment_Struct, Destroy_Pigment> pigment(Copy_Pigment(Default_Texture->pigment));
            Parse_Begin();
            Parse_Pigment(pigment.Slot());
            Parse_End();
            Destroy_Pigment(Default_Texture->pigment);
            Default_Texture->pigment = pigment.Release();
            break;
        }
        case NORMAL_TOKEN:
        {
            Pending<Tnormal_Struct, Destroy_Tnormal> normal(Copy_Tnormal(Default_Texture->tnormal));
            Parse_Begin();
            Parse_Tnormal(normal.Slot());
            Parse_End();
            Destroy_Tnormal(Default_Texture->tnormal);
            Default_Texture->tnormal = normal.Release();
            break;
        }
        case FINISH_TOKEN:
        {
            Pending<Finish_Struct, Destroy_Finish> finish(Copy_Finish(Default_Texture->finish));
            Parse_Finish(finish.Slot());
            Destroy_Finish(Default_Texture->finish);
            Default_Texture->finish = finish.Release();
            break;
        }
        case CAMERA_TOKEN:
            Parse_Camera(Default_Camera);
            break;
        case RADIOSITY_TOKEN:
            Parse_Begin();
            for (;;)
            {
                Get_Token();
                if (Token.Token_Id != IMPORTANCE_TOKEN)
                    break;
                const double importance = Parse_Float();
                if (!(importance > 0.0 && importance <= 1.0))
                    Error("Radiosity importance must be greater than 0.0 and at most 1.0.");
                sceneData->radiositySettings.defaultImportance = static_cast<float>(importance);
            }
            Unget_Token();
            Parse_End();
            break;
        default:
            more = false;
            break;
        }
    }
    Unget_Token();
    Parse_End();
}

qel_base::SimpleGammaCurvePtr Parser::Parse_Gamma()
{
    Get_Token();
    if (Token.Token_Id == COLOUR_KEY_TOKEN)
    {
        if (Token.Function_Id == SRGB_TOKEN)
            return qel_base::SRGBGammaCurve::Get();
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
    if (!(std::isfinite(gamma) && gamma > 0.0f && std::isfinite(1.0f / gamma) && 1.0f / gamma > 0.0f))
        Error("gamma value is out of range.");
    if (value < 1.0 && sceneData->gammaMode != 0)
        PossibleError("Suspicious value %g specified for gamma. Did you mean %g?\n", value, 1.0 / value);
    return qel_base::PowerLawGammaCurve::GetByDecodingGamma(gamma);
}

} // namespace qel
