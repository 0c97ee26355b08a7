// The recursive ray tracer of one render thread: the nearest hit of a ray
// through its scene query (scenequery.h), the trace level and ADC bailout
// rules, texture evaluation at a hit, surface lighting, and the sky, fog and
// rainbow of the open atmosphere.
//
// Each render thread owns its tracers with all their scratch storage; a
// tracer only reads the scene. Stop and pause requests reach it through its
// cooperate functor, called for every primary ray and every 16th other ray.
#ifndef QEL_BACKEND_RENDER_TRACE_H
#define QEL_BACKEND_RENDER_TRACE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/render/scenequery.h"
#include "backend/shape/objectbase.h"
#include "backend/support/randomsequences.h"
#include "backend/support/refpool.h"
#include "backend/support/simplevector.h"

namespace qel
{

class Interior;
class LightSource;
class Media;
class PhotonGatherer;
class SceneData;
class SceneThreadData;
struct Finish_Struct;
struct Fog_Struct;
struct Texture_Struct;

// The textures of a hit whose warps a nested texture evaluation carries down.
typedef std::vector<const Texture_Struct*> TextureVector;
// The media lists the media functor walks.
typedef FixedSimpleVector<Media*, 256> MediaVector;

class Trace
{
public:
    // The state of one ray tree, passed by reference through every TraceRay.
    struct TraceTicket
    {
        TraceTicket(unsigned int maxTraceLevel, double adcBailout, bool transparentBackground)
            : maxAllowedTraceLevel(maxTraceLevel), adcBailout(adcBailout),
              transparentBackground(transparentBackground)
        {
        }

        // Depth of the current ray in the tree; raised while a hit is shaded.
        unsigned int traceLevel = 0;
        // Rays are traced only while traceLevel is below it.
        unsigned int maxAllowedTraceLevel;
        // The deepest traceLevel reached in this tree.
        unsigned int maxFoundTraceLevel = 0;
        // Rays whose weight falls below it are not traced.
        double adcBailout;
        // A ray that misses shows a transparent background.
        bool transparentBackground;
        int radiosityRecursionDepth = 0;
        // Importance a radiosity sample asks for; negative means none.
        float radiosityImportanceQueried = -1.0f;
        // Importance of the surface the query ray found.
        float radiosityImportanceFound = -1.0f;
        float radiosityQuality = 1.0f;
        int subsurfaceRecursionDepth = 0;
        // Nesting of stochastic sampling and the product of the enclosing
        // sample counts (0: none).
        int stochasticDepth = 0;
        unsigned int stochasticCount = 0;
        // The blink value given to rays created for this tree.
        float blinkValue = 0.0f;
    };

    // Called for every primary ray and every 16th other ray: returns to let
    // tracing go on; a task that must stop throws its stop exception from
    // it, a paused task waits inside it.
    class CooperateFunctor
    {
    public:
        virtual ~CooperateFunctor() = default;
        virtual void operator()() = 0;
    };

    // Participating media along a ray: each form changes the colour and the
    // transmittance of what lies behind the ray's segment up to the hit.
    class MediaFunctor
    {
    public:
        virtual ~MediaFunctor() = default;
        // The atmosphere's media.
        virtual void ComputeMedia(std::vector<Media>& mediasource, const Ray& ray, Intersection& isect,
                                  RGBColour& colour, float& transmit, TraceTicket& ticket) = 0;
        // The media of the interiors the ray travels in.
        virtual void ComputeMedia(const RayInteriorVector& mediasource, const Ray& ray, Intersection& isect,
                                  RGBColour& colour, float& transmit, TraceTicket& ticket) = 0;
        virtual void ComputeMedia(MediaVector& mediasource, const Ray& ray, Intersection& isect,
                                  RGBColour& colour, float& transmit, TraceTicket& ticket) = 0;
    };

    // Indirect light. The base versions add nothing.
    class RadiosityFunctor
    {
    public:
        virtual ~RadiosityFunctor() = default;
        virtual void ComputeAmbient(const Vector3d& point, const Vector3d& rawNormal,
                                    const Vector3d& layerNormal, RGBColour& ambientColour, double weight,
                                    TraceTicket& ticket);
        virtual bool CheckRadiosityTraceLevel(const TraceTicket& ticket);
    };

    // One entry of the light-colour cache: the colour of a light once
    // computed at the current texture-evaluation level.
    struct LightColorCache
    {
        bool tested = false;
        RGBColour colour;
    };

    // One texture layer's reflection data.
    struct WNRX
    {
        WNRX() = default;
        WNRX(double w, const Vector3d& n, const RGBColour& r, float x, float b, int c)
            : weight(w), normal(n), reflectivity(r), reflectionExponent(x), blurExponent(b), blurCount(c)
        {
        }
        double weight = 0.0;
        Vector3d normal;
        RGBColour reflectivity;
        float reflectionExponent = 1.0f;
        float blurExponent = 0.0f;
        int blurCount = 0;
    };
    typedef std::vector<WNRX> WNRXVector;

    // The thread data and the scene must outlive the tracer, and so must the
    // three functors.
    Trace(const std::shared_ptr<SceneData>& sceneData, SceneThreadData* threadData, unsigned int qualityFlags,
          CooperateFunctor& cooperate, MediaFunctor& media, RadiosityFunctor& radiosity);
    virtual ~Trace();

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Traces the ray and adds what it sees to colour (an accumulator: the
    // caller clears it). Returns the depth of the hit, or +infinity. A ray at
    // or beyond the maximum trace level, or lighter than the ADC bailout,
    // gives black. A maximum depth below 1e-10 means no limit. A continued
    // ray leaves the trace level as it is.
    virtual double TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket,
                            bool continuedRay, double maxDepth = 0.0);
    virtual double TraceRay(const Ray& ray, RGBColour& colour, float weight, TraceTicket& ticket,
                            bool continuedRay, double maxDepth = 0.0);

    // Nearest hit of the ray with the scene, nearer than best's depth, by the
    // scene's bounding method (SceneQuery): true when best was replaced. The
    // conditions choose the objects (pre, tested at depth 0) and the hits
    // (post).
    bool FindIntersection(Intersection& best, const Ray& ray, const RayObjectCondition& precondition,
                          const RayObjectCondition& postcondition);
    bool FindIntersection(Intersection& best, const Ray& ray);
    // Nearest hit of the ray with one object, nearer than maxDepth and not
    // nearer than 1e-4 (any depth for subsurface rays); honours the object's
    // box, bounding objects and blink range.
    bool FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth);
    bool FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray,
                          const RayObjectCondition& postcondition, double maxDepth);

    unsigned int GetHighestTraceLevel() const { return highestTraceLevel; }

    // Starts a block of the image: restarts every random stream the tracer
    // and its thread draw from while tracing (blink values, sampling
    // positions, area-light and reflection jitter, crand graininess) at a
    // point derived from the block's serial number, and forgets the last
    // blocker of every light. What a block shows then depends on the block
    // alone, never on the blocks its thread traced before (another thread
    // count, a continued render).
    void StartBlock(std::uint32_t serial);

    unsigned int GetQualityFlags() const { return qualityFlags; }

    // Texture evaluation at a hit.

    // Resolves the hit's textures and adds their colour to colour; with
    // photonPass the colour carries a photon's colour into the textures.
    void ComputeTextureColour(Intersection& isect, RGBFTColour& colour, const Ray& ray, float weight,
                              bool photonPass, TraceTicket& ticket);
    void ComputeOneTextureColour(RGBFTColour& resultColour, const Texture_Struct* texture,
                                 TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                 const Ray& ray, float weight, Intersection& isect, bool shadowflag,
                                 bool photonPass, TraceTicket& ticket);
    void ComputeAverageTextureColours(RGBFTColour& resultColour, const Texture_Struct* texture,
                                      TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                      const Ray& ray, float weight, Intersection& isect, bool shadowflag,
                                      bool photonPass, TraceTicket& ticket);
    // The filter colour a shadow ray keeps when it passes the layers.
    void ComputeShadowTexture(RGBFTColour& filtercolour, const Texture_Struct* layers, TextureVector& warps,
                              const Vector3d& ipoint, const Vector3d& rawnormal, const Ray& ray,
                              Intersection& isect);

    // Atmosphere.

    // Fog between the ray's origin and the hit (or the search limit).
    void ComputeFog(const Ray& ray, const Intersection& isect, RGBColour& colour, float& transmit);
    double ComputeConstantFogDepth(const Ray& ray, double depth, double width, const Fog_Struct* fog);
    double ComputeGroundFogDepth(const Ray& ray, double depth, double width, const Fog_Struct* fog);
    void ComputeRainbow(const Ray& ray, const Intersection& isect, RGBFTColour& colour);
    // The sky sphere and background seen by a ray that hit nothing.
    void ComputeSky(const Ray& ray, RGBFTColour& colour, TraceTicket& ticket);

protected:
    // The colour of one plain layer list at a hit: every layer lit by the
    // scene's lights, the light of lower layers shining through the filter
    // and transmit of upper ones.
    virtual void ComputeLightedTexture(RGBFTColour& resultColour, const Texture_Struct* texture,
                                       TextureVector& warps, const Vector3d& ipoint,
                                       const Vector3d& rawnormal, const Ray& ray, float weight,
                                       Intersection& isect, TraceTicket& ticket);

    // The hit's raw normal turned against the direction (true when it had to
    // be turned: the ray meets the back side), stored in the hit with its
    // uv coordinates; ipoint is the point textures are evaluated at (the uv
    // point for uv-mapped objects).
    bool PrepareHitSurface(Intersection& isect, const Vector3d& direction, Vector3d& rawNormal,
                           Vector3d& ipoint) const;

    // The layer's normal at the point: the raw normal perturbed by the layer's
    // normal pattern (with normal quality), through the warps of every
    // enclosing texture.
    Vector3d LayerNormal(const Texture_Struct* layer, const TextureVector& warps, const Vector3d& ipoint,
                         const Vector3d& rawnormal, const Ray& ray, Intersection& isect) const;

    // Direct light from the thread's lights and the object's own lights.
    void ComputeDiffuseLight(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                             const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                             RGBColour& colour, double attenuation, ObjectBase* object, TraceTicket& ticket);
    void ComputeDiffuseColour(const Finish_Struct* finish, const Ray& lightsource_ray,
                              const Vector3d& layer_normal, RGBColour& colour, const RGBColour& light_colour,
                              const RGBColour& layer_pigment_colour, double attenuation, bool backside);

    // ==== Lights and shadows ====
    // Adds the light's contribution at the point to colour; lightIndex is
    // the light's place in the scene's light list, or -1 (no light-colour
    // cache).
    void ComputeOneDiffuseLight(const LightSource& light, const Vector3d& reye, const Finish_Struct* finish,
                                const Vector3d& ipoint, const Ray& eye, const Vector3d& layerNormal,
                                const RGBColour& layerPigmentColour, RGBColour& colour, double attenuation,
                                ObjectBase* object, TraceTicket& ticket, int lightIndex = -1);
    // Diffuse, phong, specular and iridescence of every area sample, each
    // with its own direction, sharing the arriving (already shadowed) light.
    void ComputeFullAreaDiffuseLight(const LightSource& light, const Vector3d& reye,
                                     const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                     const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                                     RGBColour& colour, double attenuation, double lightSourceDepth,
                                     Ray& lightSourceRay, const RGBColour& lightColour, bool doubleIlluminate,
                                     TraceTicket& ticket);
    // The ray from ipoint towards the light's centre moved by offset, and
    // the distance to the light.
    void ComputeOneWhiteLightRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                 const Vector3d& ipoint, const Vector3d& offset = Vector3d());
    // The light ray towards the centre and the light's colour along it.
    void ComputeOneLightRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                            const Vector3d& ipoint, RGBColour& lightColour, bool forceAttenuate = false);
    // Filters colour by everything between the point and the light.
    void TraceShadowRay(const LightSource& light, double depth, const Ray& lightSourceRay, const Vector3d& p,
                        RGBColour& colour, TraceTicket& ticket);
    // One shadow ray towards one position of the light; shortens the depth
    // and moves the ray past the transparent objects it passes.
    void TracePointLightShadowRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                  RGBColour& lightColour, TraceTicket& ticket);
    void TraceAreaLightShadowRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                 const Vector3d& ipoint, RGBColour& lightColour, TraceTicket& ticket);
    // One rectangle of the adaptive sample grid.
    void TraceAreaLightSubsetShadowRay(const LightSource& light, double& lightSourceDepth,
                                       Ray& lightSourceRay, const Vector3d& ipoint, RGBColour& lightColour,
                                       int u1, int v1, int u2, int v2, int level, const Vector3d& axis1,
                                       const Vector3d& axis2, TraceTicket& ticket);
    // Filters colour by one object the shadow ray hit.
    void ComputeShadowColour(const LightSource& light, Intersection& isect, Ray& lightSourceRay,
                             RGBColour& colour, TraceTicket& ticket);
    // Media and fog on the stretch up to the hit; then moves the ray into or
    // out of the hit object's interior.
    void ComputeShadowMedia(Ray& lightSourceRay, Intersection& isect, RGBColour& resultColour,
                            bool mediaAttenuationAndInteraction, TraceTicket& ticket);

public:
    // True when no light arrives (colour is then black); otherwise colour is
    // the light that reaches the point.
    bool TestShadow(const LightSource& light, double& depth, Ray& lightSourceRay, const Vector3d& p,
                    RGBColour& colour, TraceTicket& ticket);

protected:
    // The media of the last stretch of one shadow ray, from where it was
    // left to the light.
    void ComputeShadowMediaToLight(const LightSource& light, double lightSourceDepth, Ray& lightSourceRay,
                                   RGBColour& colour, TraceTicket& ticket);
    // The offset of grid sample (a, b) of an area light with axes a1, a2.
    static Vector3d AreaGridOffset(const LightSource& light, double a, double b, const Vector3d& axis1,
                                   const Vector3d& axis2);
    // The axes of an oriented area light facing along the light ray.
    static void OrientAreaAxes(const LightSource& light, const Vector3d& direction, Vector3d& axis1,
                               Vector3d& axis2);
    // (end of the lights and shadows block)

    // ==== Reflection, refraction and dispersion ====
    // Traces the ray mirrored about the normal (perturbed at random around
    // it with a non-zero blur exponent) and adds what it sees to colour.
    void ComputeReflection(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& ray,
                           const Vector3d& normal, const Vector3d& rawnormal, RGBFTColour& colour,
                           float weight, TraceTicket& ticket, double blurExponent = 0.0);
    // Traces the ray through the surface into the interior it enters or back
    // into the one it leaves, split into spectral bands for dispersion, into
    // colour (cleared by the caller). True when total internal reflection
    // happened.
    bool ComputeRefraction(const Finish_Struct* finish, Interior* interior, const Vector3d& ipoint,
                           const Ray& ray, const Vector3d& normal, const Vector3d& rawnormal,
                           RGBFTColour& colour, float weight, TraceTicket& ticket);
    // Traces newRay bent by the relative index; beyond the critical angle
    // adds the mirror reflection instead and returns true.
    bool TraceRefractionRay(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& ray, Ray& newRay,
                            double ior, double cosAngle, const Vector3d& normal, const Vector3d& rawnormal,
                            const Vector3d& localnormal, RGBFTColour& colour, float weight,
                            TraceTicket& ticket);
    // The reflectivity for the angle of incidence (type 0 plain with
    // falloff, 1 Fresnel); weight is scaled by the strongest reflection.
    void ComputeReflectivity(double& weight, RGBColour& reflectivity, const RGBColour& reflectionMax,
                             const RGBColour& reflectionMin, int reflectionType, double reflectionFalloff,
                             double cosAngle, const Ray& ray, const Interior* interior);
    // The reflectivity of one layer seen along the ray into entry (whose
    // weight it scales), tinted towards the layer's colour by a metallic
    // reflection.
    void ComputeLayerReflectivity(WNRX& entry, const Finish_Struct& finish, const RGBFTColour& layerColour,
                                  const Vector3d& layerNormal, const Ray& ray, const Interior* interior);
    // How much a metallic surface tints its highlight at the angle whose
    // cosine is given: 1 - Fresnel-like falloff, scaled by the metallic
    // amount.
    static double MetallicAmount(double cosAngle, double metallic);
    // The index of the medium beyond the surface over that of the medium the
    // ray travels in.
    void ComputeRelativeIOR(const Ray& ray, const Interior* interior, double& ior);
    // (end of the reflection and refraction block)

    // ==== Lighted texture and surface terms ====
    // The highlight of the light mirrored about the normal towards the eye.
    void ComputePhongColour(const Finish_Struct* finish, const Ray& lightsource_ray, const Vector3d& eye,
                            const Vector3d& layer_normal, RGBColour& colour, const RGBColour& light_colour,
                            const RGBColour& layer_pigment_colour);
    // The highlight around the direction halfway between eye and light.
    void ComputeSpecularColour(const Finish_Struct* finish, const Ray& lightsource_ray, const Vector3d& eye,
                               const Vector3d& layer_normal, RGBColour& colour, const RGBColour& light_colour,
                               const RGBColour& layer_pigment_colour);
    // Tints colour by thin-film interference for the two directions.
    void ComputeIridColour(const Finish_Struct* finish, const Vector3d& lightsource, const Vector3d& eye,
                           const Vector3d& layer_normal, const Vector3d& ipoint, RGBColour& colour);
    // Adds the light of the surface photons gathered around the point.
    void ComputePhotonDiffuseLight(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                   const Vector3d& layerNormal, const Vector3d& rawNormal,
                                   const RGBColour& layerPigmentColour, RGBColour& colour, double attenuation,
                                   const ObjectBase* object, PhotonGatherer& gatherer);
    // Surface photon gatherers kept for reuse, one per nesting depth of
    // ComputeLightedTexture (reflected and radiosity rays light surfaces
    // while an outer call still reads its gather), so that gathering
    // allocates only on first use.
    std::vector<std::shared_ptr<PhotonGatherer>> photonGatherers;
    std::size_t photonGathererDepth = 0;
    // (end of the lighted texture block)

    // ==== Subsurface light transport ====
public:
    // Three doubles per colour channel: the optical coefficients (per mm).
    typedef qel_base::GenericRGBColour<double> SubsurfaceCoefficients;

    // Fresnel transmittance at the angle (radians) into a medium of relative
    // index eta; 0 beyond the critical angle.
    static double ComputeFt(double phi, double eta);
    // The direction v refracted through the surface of normal n with the
    // relative index eta; false (t untouched) on total internal reflection.
    static bool SSLTComputeRefractedDirection(const Vector3d& v, const Vector3d& n, double eta, Vector3d& t);
    // Two unit vectors that make a frame with the unit normal n.
    static void ComputeSurfaceTangents(const Vector3d& n, Vector3d& u, Vector3d& w);
    // Both objects exist and share one interior.
    static bool IsSameSSLTObject(const ObjectBase* a, const ObjectBase* b);
    // The object is the parent or, through compound objects, inside it.
    static bool IsObjectInCSG(const ObjectBase* object, const ObjectBase* parent);
    // The samples taken for a scene's sample count inside stochastic
    // sampling whose enclosing sample counts multiply to stochasticCount
    // (0: none); never below 0.
    static int SubsurfaceSampleCount(int sceneCount, unsigned int stochasticCount);

protected:
    // Adds the light that enters the hit object elsewhere and leaves it at
    // the hit: diffuse multiple scattering, single scattering and the light
    // passing straight through. Adds nothing when the object has no
    // interior or its interior no subsurface data.
    void ComputeSubsurfaceScattering(const Finish_Struct* finish, const RGBColour& layerColour,
                                     const Intersection& isect, const Ray& ray, const Vector3d& layerNormal,
                                     RGBColour& colour, double attenuation, TraceTicket& ticket);
    // The point inside the surface around which surface samples are taken.
    void ComputeDiffuseSampleBase(Vector3d& base, const Intersection& out, const Vector3d& vOut,
                                  double radius, const TraceTicket& ticket);
    // One surface sample seen from the base and its area weight (0 when
    // nothing was hit).
    void ComputeDiffuseSamplePoint(const Vector3d& base, Intersection& in, double& weight,
                                   const TraceTicket& ticket);
    // The dipole diffusion profile between the entry point and the exit.
    void ComputeDiffuseContribution(const Intersection& out, const Vector3d& vOut, const Vector3d& pIn,
                                    const Vector3d& nIn, const Vector3d& vIn, double& sd, double sigmaPrimeS,
                                    double sigmaA, double eta) const;
    // One light's diffuse transport through one surface sample.
    void ComputeDiffuseContribution1(const LightSource& light, const Intersection& out, const Vector3d& vOut,
                                     const Intersection& in, RGBColour& colour,
                                     const SubsurfaceCoefficients& sigmaPrimeS,
                                     const SubsurfaceCoefficients& sigmaA, double eta, double weight,
                                     TraceTicket& ticket);
    // The indirect light's diffuse transport through one surface sample.
    void ComputeDiffuseAmbientContribution1(const Intersection& out, const Vector3d& vOut,
                                            const Intersection& in, RGBColour& colour,
                                            const SubsurfaceCoefficients& sigmaPrimeS,
                                            const SubsurfaceCoefficients& sigmaA, double eta, double weight,
                                            TraceTicket& ticket);
    // Single scattering at one random depth along the refracted direction
    // inside the object, summed over the lights, into lo.
    void ComputeSingleScatteringContribution(const Intersection& out, double dist, double thetaOut,
                                             double cosOutPrime, const Vector3d& refractedDirection,
                                             double sigmaT, double sigmaS, RGBColour& lo, double eta,
                                             TraceTicket& ticket);
    // One light's single scattering at one bend point, added to lo.
    void ComputeOneSingleScatteringContribution(const LightSource& light, const Intersection& out,
                                                double sigmaT, double sigmaS, double sPrimeOut, RGBColour& lo,
                                                double eta, const Vector3d& bendPoint, double phiOut,
                                                double cosOutPrime, TraceTicket& ticket);
    // The hit's normal and perturbed normal from its object's surface.
    void ComputeSSLTNormal(Intersection& isect) const;
    // (end of the subsurface block)

    // Per texture-evaluation level and per light: the light colour once
    // computed. ComputeTextureColour raises the level in use on entry and
    // lowers it on exit.
    std::vector<std::vector<LightColorCache>> lightColorCache;
    int lightColorCacheIndex;

    std::shared_ptr<SceneData> sceneData;
    // The highest trace level any ray tree of this tracer reached.
    unsigned int highestTraceLevel;
    unsigned int qualityFlags;

    // What rays and points meet in the scene.
    SceneQuery sceneQuery;

    std::vector<RGBColour> areaLightColours;

    // Warp lists of texture evaluation and layer lists of lighting, lent for
    // one evaluation and handed back empty.
    RefPool<TextureVector> textureListPool;
    RefPool<WNRXVector> wnrxListPool;

    // The last object that blocked each light: at trace level 2, and at
    // every other level.
    std::vector<ObjectBase*> level1ShadowCache;
    std::vector<ObjectBase*> otherShadowCache;

    std::uint32_t crandSeed;

    RandomDoubleSequence randomNumbers;
    RandomDoubleSequence::Generator randomNumberGenerator;
    SeedableVectorGeneratorPtr ssltUniformDirectionGenerator;
    SeedableDoubleGeneratorPtr stochasticRandomGenerator;

    SceneThreadData* threadData;

    CooperateFunctor& cooperate;
    MediaFunctor& media;
    RadiosityFunctor& radiosity;
};

// The fade of light along a distance travelled inside the interior, per
// channel: exponential from a fade power of 1000 on, rational below.
RGBColour InteriorFade(const Interior& interior, double distance);

// Whether light fades inside the interior at all: only with a fade power
// above 0 and a fade distance of a size above 1e-10. The refraction, shadow
// and photon paths all fade by this one rule.
bool InteriorFades(const Interior& interior);

// Accepts every object and depth.
class TrueRayObjectCondition : public RayObjectCondition
{
public:
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const override;
};

// Accepts objects that cast shadows.
class NoShadowFlagRayObjectCondition : public RayObjectCondition
{
public:
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const override;
};

// Accepts depths greater than 0.001.
class SmallToleranceRayObjectCondition : public RayObjectCondition
{
public:
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const override;
};

// Leaves out the objects the ray may not see: no_image objects for image
// rays, no_reflection objects for reflection rays, no_radiosity objects for
// radiosity rays and no_shadow objects for photon rays.
class NoSomethingFlagRayObjectCondition : public RayObjectCondition
{
public:
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const override;
};

} // namespace qel

#endif
