// The parsed scene shared by the parser, the bounding and every view of a
// scene: objects, lights, atmosphere, camera, global settings, the function
// table and the bounding structures, with the message addresses of the scene
// and the file services the parser uses.
#ifndef QEL_BACKEND_SCENE_SCENEDATA_H
#define QEL_BACKEND_SCENE_SCENEDATA_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "backend/colour/colour.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/radiosity.h"
#include "backend/scene/camera.h"
#include "base/image/gamma.h"
#include "base/qelms.h"
#include "base/types.h"

namespace qel_base
{
class IStream;
class OStream;
} // namespace qel_base

namespace qel
{

class ObjectBase;
class LightSource;
class FunctionVM;
class Media;
class BSPTree;
struct WaveTable;
struct BBox_Tree_Struct;
struct PackedBBoxTree;
struct Fog_Struct;
struct Rainbow_Struct;
struct Skysphere_Struct;
struct FontFileInfo;

// How the tracer finds the objects a ray meets (values of
// SceneData::boundingMethod, as the option numbers them).
enum BoundingMethod : int
{
    // Every object is tested.
    BOUNDING_NONE = 0,
    // One bounding-box tree over all objects.
    BOUNDING_SLABS = 1,
    // A BSP tree over the bounded objects; the unbounded ones are tested
    // one by one.
    BOUNDING_BSP_TREE = 2
};

class SceneData
{
public:
    typedef std::map<std::string, std::string> DeclaredVariablesMap;

    SceneData();
    ~SceneData();

    SceneData(const SceneData&) = delete;
    SceneData& operator=(const SceneData&) = delete;

    // The name under which the front end found the file (tried as given and
    // with the extensions of its type), or an empty string.
    qel_base::UCS2String FindFile(QELMSContext ctx, const qel_base::UCS2String& filename, unsigned int stype);
    // Opens foundFile for reading; null when it cannot be opened.
    qel_base::IStream* ReadFile(QELMSContext ctx, const qel_base::UCS2String& origname,
                                const qel_base::UCS2String& foundFile, unsigned int stype);
    // Modification time of foundFile; not-a-date-time when its status
    // cannot be read.
    boost::posix_time::ptime GetFileTime(QELMSContext ctx, const qel_base::UCS2String& origname,
                                         const qel_base::UCS2String& foundFile);
    // Opens an output file and tells the front end; null when it cannot be
    // opened.
    qel_base::OStream* CreateFile(QELMSContext ctx, const qel_base::UCS2String& filename, unsigned int stype,
                                  bool append);

    int sceneId;
    // Source of every message about the scene.
    QELMSAddress backendAddress;
    // Destination of every message about the scene.
    QELMSAddress frontendAddress;

    // Owned.
    std::vector<ObjectBase*> objects;
    // Not owned: the lights are also objects.
    std::vector<LightSource*> lightSources;
    std::vector<LightSource*> lightGroupLightSources;
    // Owned; created last by the constructor.
    FunctionVM* functionVM;

    double atmosphereIOR;
    double atmosphereDispersion;
    // Owned.
    std::vector<Media> atmosphere;
    RGBFTColour backgroundColour;
    RGBColour ambientLight;
    RGBColour iridWavelengths;
    // Owned lists and record.
    Fog_Struct* fog;
    Rainbow_Struct* rainbow;
    Skysphere_Struct* skysphere;

    int languageVersion;
    bool languageVersionSet;
    bool languageVersionLate;
    int warningLevel;
    int stringEncoding;
    int noiseGenerator;
    bool explicitNoiseGenerator;
    // A BoundingMethod.
    int boundingMethod;
    // The threads the bounding may build on: those the render will trace on.
    unsigned int boundingThreads = 1;

    int gammaMode;
    qel_base::SimpleGammaCurvePtr workingGamma;
    qel_base::GammaCurvePtr workingGammaToSRGB;
    bool inputFileGammaSet;
    qel_base::SimpleGammaCurvePtr inputFileGamma;

    double mmPerUnit;
    bool outputAlpha;

    bool useSubsurface;
    int subsurfaceSamplesDiffuse;
    int subsurfaceSamplesRotations;
    bool subsurfaceUseRadiosity;

    int bspMaxDepth;
    float bspObjectIsectCost;
    float bspBaseAccessCost;
    float bspChildAccessCost;
    float bspMissChance;

    bool realTimeRaytracing;
    int numberOfWaves;
    // The wave sources of the waves and ripples patterns and normals, built
    // by the parse once such a pattern exists (null until then) and read
    // only after it.
    std::shared_ptr<const WaveTable> waveTable;
    int parsedMaxTraceLevel;
    double parsedAdcBailout;

    bool radiositySettingsEnabled;
    SceneRadiositySettings radiositySettings;

    PhotonMap surfacePhotonMap;
    PhotonMap mediaPhotonMap;
    ScenePhotonSettings photonSettings;

    // Owned list.
    FontFileInfo* TTFonts;

    qel_base::UCS2String inputFile;
    qel_base::UCS2String headerFile;
    int outputFileType;
    DeclaredVariablesMap declaredVariables;

    Camera parsedCamera;
    bool clocklessAnimation;
    std::vector<Camera> cameras;

    int Fractal_Iteration_Stack_Length;
    int Max_Blob_Components;
    int functionPatternCount;
    int Max_Bounding_Cylinders;
    int Max_Sphere_Sweep_Segments = 0;

    // Owned; added by the bounding.
    BBox_Tree_Struct* boundingSlabs;
    // The child groups of boundingSlabs (Pack_BBox_Tree), kept with it.
    std::unique_ptr<PackedBBoxTree> boundingSlabsGroups;
    bool splitUnions;
    bool removeBounds;
    BSPTree* tree;

    int numberOfFiniteObjects;
    int numberOfInfiniteObjects;

    int nodes;
    int splitNodes;
    int objectNodes;
    int emptyNodes;
    int maxObjects;
    float averageObjects;
    int maxDepth;
    float averageDepth;
    int aborts;
    float averageAborts;
    float averageAbortObjects;
};

} // namespace qel

#endif
