// Photon maps and the scene's photon settings. The map holds for now only an
// empty block store; shooting, sorting and gathering join it with the
// photon code.
#ifndef QEL_BACKEND_LIGHTING_PHOTONS_H
#define QEL_BACKEND_LIGHTING_PHOTONS_H

#include <string>
#include <vector>

namespace qel
{

class PhotonMap
{
public:
    PhotonMap() : numPhotons(0), gatherRadiusEstimated(false) {}
    ~PhotonMap() = default;

    PhotonMap(const PhotonMap&) = delete;
    PhotonMap& operator=(const PhotonMap&) = delete;

    std::size_t numPhotons;
    bool gatherRadiusEstimated;

private:
    std::vector<std::vector<float>> blocks;
};

struct ScenePhotonSettings
{
    bool photonsEnabled = false;
    double surfaceSeparation = 0.1;
    double globalSeparation = 0.1;
    int surfaceCount = 0;
    double expandTolerance = 0.0;
    int minExpandCount = 0;
    int minGatherCount = 10;
    int maxGatherCount = 100;
    int Max_Trace_Level = 10;
    double adcBailout = 0.001;
    double jitter = 0.25;
    double autoStopPercent = 1.0;
    // Empty: no photon file.
    std::string fileName;
    bool fileGiven = false;
    bool loadFile = false;
    double mediaSpacingFactor = 0.0;
    int maxMediaSteps = 0;
};

} // namespace qel

#endif
