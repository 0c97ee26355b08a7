/*
 * Sets the values a scene has before anything is parsed, frees what it holds through raw pointers,
 * and gives the parse its file lookups and streams. Reading takes two steps: FindFile sends
 * candidate names to the front end and gets one back, and that name is what ReadFile and
 * GetFileTime take as foundFile. CreateFile works the other way round, opening the file here first
 * and telling the front end afterwards. The messages use sceneId and frontendAddress, which start
 * as 0 and the invalid address, so both must be set before FindFile or CreateFile is called.
 */
#include "backend/scene/scenedata.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "backend/bounding/bbox.h"
#include "backend/control/renderbackend.h"
#include "backend/lighting/media.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/shape/truetype.h"
#include "backend/support/bsptree.h"
#include "backend/support/fileutil.h"
#include "backend/vm/fnpcode.h"
#include "base/fileinputoutput.h"
#include "base/path.h"
#include "base/unicode.h"

namespace qel
{

// The owning raw pointers start null, which ends the list loops in the destructor at once for a
// scene that was never filled. A boundingMethod of 0 is BOUNDING_NONE, so every object is tested
// until an option selects another method.
SceneData::SceneData()
    : sceneId(0), backendAddress(QELMSInvalidAddress), frontendAddress(QELMSInvalidAddress),
      functionVM(nullptr), atmosphereIOR(1.0), atmosphereDispersion(1.0),
      backgroundColour(0.0f, 0.0f, 0.0f, 0.0f, 1.0f), ambientLight(1.0f, 1.0f, 1.0f),
      iridWavelengths(0.7f, 0.52f, 0.48f), fog(nullptr), rainbow(nullptr), skysphere(nullptr),
      languageVersion(370), languageVersionSet(false), languageVersionLate(false), warningLevel(10),
      stringEncoding(0), noiseGenerator(2), explicitNoiseGenerator(false), boundingMethod(0), gammaMode(0),
      inputFileGammaSet(false), inputFileGamma(qel_base::SRGBGammaCurve::Get()), mmPerUnit(10.0),
      outputAlpha(false), useSubsurface(false), subsurfaceSamplesDiffuse(50), subsurfaceSamplesRotations(50),
      subsurfaceUseRadiosity(false), bspMaxDepth(0), bspObjectIsectCost(0.0f), bspBaseAccessCost(0.0f),
      bspChildAccessCost(0.0f), bspMissChance(0.0f), realTimeRaytracing(false), numberOfWaves(10),
      parsedMaxTraceLevel(5), parsedAdcBailout(1.0 / 255.0), radiositySettingsEnabled(false),
      TTFonts(nullptr), outputFileType(0), clocklessAnimation(false), Fractal_Iteration_Stack_Length(0),
      Max_Blob_Components(1000), functionPatternCount(0), Max_Bounding_Cylinders(100), boundingSlabs(nullptr),
      splitUnions(false), removeBounds(true), tree(nullptr), numberOfFiniteObjects(0),
      numberOfInfiniteObjects(0), nodes(0), splitNodes(0), objectNodes(0), emptyNodes(0), maxObjects(0),
      averageObjects(0.0f), maxDepth(0), averageDepth(0.0f), aborts(0), averageAborts(0.0f),
      averageAbortObjects(0.0f)
{
    // Allocated after the initializer list: if this throws, the destructor does not run, and no
    // other raw pointer owns anything yet that could leak.
    functionVM = new FunctionVM();
}

SceneData::~SceneData()
{
    // Clearing these lists frees no light, since they hold plain pointers. It is done before the
    // objects are destroyed so that neither list is left pointing at a freed light.
    lightSources.clear();
    lightGroupLightSources.clear();
    Destroy_Skysphere(skysphere);
    while (fog != nullptr)
    {
        // The link has to be read before the record that holds it is destroyed; the rainbow loop
        // below does the same.
        Fog_Struct* next = fog->next;
        Destroy_Fog(fog);
        fog = next;
    }
    while (rainbow != nullptr)
    {
        Rainbow_Struct* next = rainbow->next;
        Destroy_Rainbow(rainbow);
        rainbow = next;
    }
    Destroy_BBox_Tree(boundingSlabs);
    FreeFontInfo(TTFonts);
    Destroy_Object(objects);
    delete functionVM;
    // Still null if no BSP tree was ever assigned, which delete accepts.
    delete tree;
    // Cameras, declared variables, strings, photon maps, gamma handles and
    // media go with their members.
}

// Builds the candidates in order of preference and leaves the search to the front end. With the
// extensions .a and .b, the name "x" gives x.a, x.b, x, while "x.a" gives x.a, x.a.a, x.a.b.
qel_base::UCS2String SceneData::FindFile(QELMSContext ctx, const qel_base::UCS2String& filename,
                                         unsigned int stype)
{
    // A type outside the table has no extensions: only the name as given.
    static const qel_base::UCS2* const kNoExtensions[kQelFileTypeExtensions] = {u"", u"", u"", u""};
    // stype is unsigned, so this one comparison also keeps a converted negative value from
    // indexing outside the table.
    const qel_base::UCS2* const* extensions =
        stype < kQelFileTypeCount ? gQEL_File_Extensions[stype] : kNoExtensions;

    std::vector<qel_base::UCS2String> filenames;
    bool hasExtension = false;

    // The last dot decides, even when it belongs to a directory: "dir.v2/scene" yields the tail
    // ".v2/scene", which matches no ordinary extension, so the name counts as having none.
    const std::size_t dot = filename.rfind(u'.');
    if (dot != qel_base::UCS2String::npos)
    {
        const qel_base::UCS2String tail = filename.substr(dot);
        for (unsigned i = 0; i < kQelFileTypeExtensions; ++i)
        {
            // Unused slots are empty strings and are skipped. The comparison is exact, so a
            // difference in case is no match.
            if (extensions[i][0] != 0 && tail == extensions[i])
            {
                filenames.push_back(filename);
                hasExtension = true;
                break;
            }
        }
    }

    // Runs for a name with a known extension too, so such a name is also tried with a further one
    // added.
    for (unsigned i = 0; i < kQelFileTypeExtensions; ++i)
    {
        if (extensions[i][0] != 0)
            filenames.push_back(filename + extensions[i]);
    }

    // A name with a known extension already stands first; any other goes last, so the name as
    // given is in the list exactly once.
    if (!hasExtension)
        filenames.push_back(filename);

    qel_base::UCS2String foundFile;
    RenderBackend::SendFindFile(ctx, sceneId, frontendAddress, filenames, foundFile);
    return foundFile;
}

// Opens by foundFile alone; the context and the original name are ignored. The stream is handed to
// the caller and nothing here keeps track of it.
qel_base::IStream* SceneData::ReadFile(QELMSContext, const qel_base::UCS2String&,
                                       const qel_base::UCS2String& foundFile, unsigned int stype)
{
    return qel_base::NewIStream(qel_base::Path(foundFile), stype);
}

boost::posix_time::ptime SceneData::GetFileTime(QELMSContext, const qel_base::UCS2String&,
                                                const qel_base::UCS2String& foundFile)
{
    struct stat st;
    // The empty name FindFile returns for a missing file ends here, before stat is called.
    if (foundFile.empty() || stat(qel_base::UCS2toUTF8(foundFile).c_str(), &st) != 0)
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    // The full 64-bit time: a 32-bit one would wrap in 2038.
    const std::int64_t seconds = static_cast<std::int64_t>(st.st_mtime);
    try
    {
        // st_mtime counts seconds from the start of 1970 in UTC, so the result is UTC as well:
        // 86400 becomes midnight on 2 January 1970.
        return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
               boost::posix_time::seconds(seconds);
    }
    catch (const std::out_of_range&)
    {
        // Beyond the dates the time point can hold.
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
}

qel_base::OStream* SceneData::CreateFile(QELMSContext ctx, const qel_base::UCS2String& filename,
                                         unsigned int stype, bool append)
{
    // Held by a unique_ptr so that the stream is closed and freed if sending the message raises.
    std::unique_ptr<qel_base::OStream> file(qel_base::NewOStream(qel_base::Path(filename), stype, append));
    if (file)
        RenderBackend::SendCreatedFile(ctx, sceneId, frontendAddress, filename);
    // Ownership passes to the caller; when the open failed this returns null and no message has
    // gone out.
    return file.release();
}

} // namespace qel
