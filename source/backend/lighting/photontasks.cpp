/*
 * Aims photons from each light at the objects marked as photon targets, traces them on worker
 * threads, and turns the result into balanced photon maps that can be saved to or loaded from a
 * file. The steps depend on one another: the estimate settles the photon spacing, the strategy
 * task cuts the work into one unit per light and target, shooting tasks draw units until none are
 * left, and the sorting task collects the photons and builds the trees. The strategy object is the
 * shared state, and its mutex guards the unit list and cursor. Each unit has its own random seed
 * and photon lists, so the final maps do not depend on which thread shot what.
 */
#include "backend/lighting/photontasks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "backend/control/messagefactory.h"
#include "backend/control/renderbackend.h"
#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/photontrace.h"
#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/precomputedsequences.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Each mask covers both the ON and the OFF bit. The tests below compare the masked value with ON
// alone, so an OFF bit from either the light or the target overrides an ON bit from the other once
// their flags are merged.
constexpr unsigned int kReflectionBits = FLAG_PHOTON_REFLECTION_ON | FLAG_PHOTON_REFLECTION_OFF;
constexpr unsigned int kRefractionBits = FLAG_PHOTON_REFRACTION_ON | FLAG_PHOTON_REFRACTION_OFF;

bool ReflectionOn(unsigned int flags)
{
    return (flags & kReflectionBits) == FLAG_PHOTON_REFLECTION_ON;
}

bool RefractionOn(unsigned int flags)
{
    return (flags & kRefractionBits) == FLAG_PHOTON_REFRACTION_ON;
}

// Records the kind of work and the task's times in its thread data.
void RecordTimes(Task& task, SceneThreadData::TimeType type)
{
    // Thread data of another type gives a null pointer here, and the times are then simply not
    // recorded.
    auto* td = dynamic_cast<SceneThreadData*>(task.GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = type;
    td->cpuTime = task.ConsumedCPUTime();
    td->realTime = task.ConsumedRealTime();
}

std::unique_ptr<MessageFactory> PhotonMessages(const ViewData& vd)
{
    const SceneData& scene = *vd.GetSceneData();
    return std::make_unique<MessageFactory>(10, 370, "Photon", scene.backendAddress, scene.frontendAddress,
                                            scene.sceneId, vd.GetViewId());
}

// Sends the photon progress message with the count, at most once a second.
void SendPhotonProgress(qel_base::vovTimer& timer, const ViewData& vd, std::size_t count)
{
    // The timer restarts only when a message really goes out, so calls made in between do not push
    // the next message back. Each task passes its own timer, which makes the limit one per task.
    if (timer.ElapsedRealTime() <= 1000)
        return;
    timer.Reset();
    QELMS_Object obj(qel_base::Protocol::kProgress_Photons);
    // The count is clamped before the conversion, so a very large map reports the largest message
    // integer instead of a wrapped value.
    obj.SetInt(qel_base::Protocol::kAttrPhotonCount,
               QELMSInt(std::min<std::size_t>(count, std::numeric_limits<QELMSInt>::max())));
    RenderBackend::SendViewOutput(vd.GetViewId(), vd.GetSceneData()->frontendAddress,
                                  qel_base::Protocol::kIdentProgress, obj);
}

// Moves every photon out of the map and drops them.
void Empty(PhotonMap& map)
{
    // Merging leaves the source empty but usable, and the blocks are released when the local map
    // goes out of scope.
    PhotonMap discard;
    discard.mergeMap(map);
}

// Moves the map's photons to the end of the list, in map order.
void MovePhotons(PhotonMap& map, std::vector<Photon>& list)
{
    // The one reservation keeps the loop from reallocating the list. The photons are copied, so
    // the map is emptied only afterwards.
    list.reserve(list.size() + map.numPhotons);
    for (std::size_t i = 0; i < map.numPhotons; ++i)
        list.push_back(map.photon(i));
    Empty(map);
}

// The start of a unit's jitter and ring-offset stream in the task's table of
// random values: spread out so that neighbouring units draw different values.
std::uint64_t UnitSeed(std::uint32_t serial)
{
    // The 32-bit product wraps on purpose. The multiplier is odd, so different serials give
    // different values before the bits are spread; serial 0 gives 0x3C6EF372. The seed depends on
    // nothing but the serial, so a unit repeats its values on any thread.
    return SpreadSeedBits(serial * 0x9E3779B9u + 0x3C6EF372u);
}

// Signed, because it is compared with byte counts in which a negative value means that the length
// is unknown.
constexpr std::int64_t kRecordBytes = std::int64_t(sizeof(Photon));

// Reads one count and its records into map; false for a count that is
// negative or larger than the bytes left can hold, or a record cut short.
bool ReadSection(qel_base::IStream& in, std::int64_t& available, PhotonMap& map, std::int32_t count)
{
    // A negative available means the stream length is unknown, and then only a failed read can
    // stop a count that is too large. Otherwise the division rounds down: with 45 bytes left, 45 /
    // 20 allows 2 records and a count of 3 is refused before anything is read.
    if (count < 0)
        return false;
    if (available >= 0)
    {
        if (std::int64_t(count) > available / kRecordBytes)
            return false;
        available -= std::int64_t(count) * kRecordBytes;
    }
    // Photons are appended as they are read, so memory grows only with the
    // data that is really there.
    for (std::int32_t i = 0; i < count; ++i)
    {
        // The record is read into a local first, so one that is cut short never becomes a photon
        // of the map.
        Photon p;
        in.read(&p, sizeof(p));
        if (in.fail())
            return false;
        *map.AllocatePhoton() = p;
    }
    return true;
}

bool WriteSection(qel_base::OStream& out, const PhotonMap& map)
{
    // The count is stored in 32 bits, so a map too large for that is refused before any byte is
    // written.
    if (map.numPhotons > std::size_t(std::numeric_limits<std::int32_t>::max()))
        return false;
    const std::int32_t count = std::int32_t(map.numPhotons);
    out.write(&count, sizeof(count));
    // An empty map still writes its zero count, which keeps the section readable.
    if (count == 0 || map.blockCapacity() == 0)
        return !out.fail();
    std::size_t left = map.numPhotons;
    for (std::size_t k = 0; left > 0 && !out.fail(); ++k)
    {
        const Photon* block = map.block(k);
        if (block == nullptr)
            return false;
        // Only the last block can be partly filled: 20000 photons are written as 16384 records and
        // then 3616.
        const std::size_t n = std::min(left, PhotonMap::kBlockSize);
        out.write(block, n * sizeof(Photon));
        left -= n;
    }
    return !out.fail();
}

} // namespace

// ---------------------------------------------------------------------------
// Frame and rings

ShootingDirection::ShootingDirection(LightSource* l, ObjectBase* t)
    : light(l), target(t), up(0.0, 0.0, 1.0), left(0.0, 1.0, 0.0), centre(0.0, 0.0, 0.0),
      to_centre(0.0, 0.0, 1.0), half_size(0.0, 0.0, 0.0), distance(0.0), radius(0.0)
{
}

void ShootingDirection::compute()
{
    // Without a light or a target the frame keeps the values given by the constructor.
    if (light == nullptr || target == nullptr)
        return;
    const Bounding_Box_Struct& box = target->bbox;
    for (int i = 0; i < 3; ++i)
    {
        half_size[i] = double(box.lengths[i]) / 2.0;
        centre[i] = double(box.corner[i]) + half_size[i];
    }
    // Half the box diagonal, the radius of the sphere around the whole box. A box of 2 by 4 by 4
    // has half sizes 1, 2, 2 and radius 3.
    radius = half_size.length();
    computeFrom(light->center, light->parallel);
}

// Rebuilds only the direction, the distance and the side vectors. The centre and radius must
// already have been set by compute, since the area-light path comes here without measuring the box
// again.
void ShootingDirection::computeFrom(const Vector3d& origin, bool useLightDirection)
{
    to_centre = centre - origin;
    distance = to_centre.length();
    // An origin exactly at the centre leaves a zero direction instead of dividing by zero; callers
    // deal with that case through distance.
    if (distance > 0.0)
        to_centre /= distance;
    // The cross product below vanishes when its two vectors are parallel, so a direction within
    // 0.1 of vertical in z (a z of 0.95, say) takes y as its up vector instead.
    up = std::fabs(std::fabs(to_centre.z()) - 1.0) < 0.1 ? Vector3d(0.0, 1.0, 0.0) : Vector3d(0.0, 0.0, 1.0);
    // For a parallel light the rays run along the light's direction, not toward the centre, so
    // left has to be perpendicular to that direction for the ring offsets to lie across the beam.
    const Vector3d axis = useLightDirection ? light->direction : to_centre;
    left = cross(axis, up);
    const double length = left.length();
    if (length > 0.0)
        left /= length;
}

// Moves the ray's origin to grid point i, j of an area light and aims the frame from there. The
// offset is added to the origin the ray already has, so the caller must put the light's centre
// there before each call.
void ShootingDirection::recomputeForAreaLight(Ray& ray, int i, int j)
{
    if (light == nullptr || target == nullptr)
        return;
    // The grid runs from -0.5 to +0.5 of each axis: with 5 points, index 1 gives 1/4 - 0.5 =
    // -0.25. A side with a single point stays at the centre, which also avoids a division by zero.
    Vector3d origin = ray.Origin();
    if (light->area_size1 > 1)
        origin += light->axis1 * (double(i) / double(light->area_size1 - 1) - 0.5);
    if (light->area_size2 > 1)
        origin += light->axis2 * (double(j) / double(light->area_size2 - 1) - 0.5);
    ray.Origin() = origin;
    computeFrom(origin, false);
    // A grid point practically at the target's centre has no direction to aim along, so a fixed
    // set of perpendicular axes stands in and the rotation about to_centre still has an axis.
    if (distance < 1e-10)
    {
        up = Vector3d(1.0, 0.0, 0.0);
        left = Vector3d(0.0, 1.0, 0.0);
        to_centre = Vector3d(0.0, 0.0, 1.0);
    }
}

LightTargetCombo::LightTargetCombo(LightSource* l, ObjectBase* t)
    : light(l), target(t), min_theta(0.0), max_theta(0.0), delta_theta(0.0), spread(0.0), direction(l, t)
{
}

// The union of both flag sets; a missing light or target adds no bits. ReflectionOn and
// RefractionOn then settle any conflict between the two.
unsigned int LightTargetCombo::computeMergedFlags() const
{
    const unsigned int own = target != nullptr ? target->Flags : 0u;
    return own | (light != nullptr ? light->Flags : 0u);
}

// Derives the ring step and the ring range. For a parallel light both are distances across the
// beam; for other lights they are angles at the light. With density 1, spacing 0.1 and distance
// 10, s is 0.01 and the step is atan(0.01), about 0.01 radians.
void LightTargetCombo::computeAnglesAndDeltas(double spacing)
{
    if (light == nullptr || target == nullptr)
        return;
    direction.compute();
    double s = double(target->photonDensity) * spacing;
    if (!light->parallel)
        s /= direction.distance;
    // Each direction is shot once from every grid point, so the step grows to keep the photon
    // density about the same: a 4 by 4 grid multiplies s by 4, giving a sixteenth of the
    // directions with 16 photons each.
    if (light->area_light && light->photon_area_light)
        s *= std::sqrt(double(light->area_size1) * double(light->area_size2));
    // A light at the target's centre, or a spread that cannot be measured,
    // shoots nothing.
    if (!std::isfinite(s))
        s = 0.0;
    spread = s;
    delta_theta = light->parallel ? s : std::atan(s);
    // Leaving here keeps both ends of the ring range at 0, so the unit exists but has no rings.
    if (!(s > 0.0))
        return;
    // The outermost ring just touches the sphere around the target: radius 5 at distance 10 gives
    // asin(0.5), or 30 degrees. A light inside that sphere can meet the target in any direction,
    // so the range becomes the full half turn. This branch also keeps asin's argument at 1 or
    // less.
    min_theta = 0.0;
    if (light->parallel)
        max_theta = direction.radius;
    else if (direction.distance >= direction.radius)
        max_theta = std::asin(direction.radius / direction.distance);
    else
        max_theta = kPi;
}

// ---------------------------------------------------------------------------
// Strategy

PhotonShootingStrategy::PhotonShootingStrategy() : cursor(0) {}

PhotonShootingStrategy::~PhotonShootingStrategy() {}

// The serial is the unit's place in the list. It later seeds the unit's random stream, and the
// same list order decides where its photons go in the final map.
void PhotonShootingStrategy::createUnitsForCombo(ObjectBase* object, LightSource* light, double spacing)
{
    auto unit = std::make_unique<PhotonShootingUnit>(light, object, std::uint32_t(units.size()));
    unit->computeAnglesAndDeltas(spacing);
    std::lock_guard<std::mutex> lock(mutex);
    units.push_back(std::move(unit));
}

// Rewinds the cursor without touching the units, so the whole list is handed out from the
// beginning.
void PhotonShootingStrategy::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    cursor = 0;
}

// Taking the unit and advancing the cursor under one lock gives each unit to just one caller. The
// strategy keeps ownership, so the pointer is good only while the strategy lives; null means the
// list is used up.
PhotonShootingUnit* PhotonShootingStrategy::getNextUnit()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (cursor >= units.size())
        return nullptr;
    return units[cursor++].get();
}

void PhotonShootingStrategy::movePhotonsTo(PhotonMap& surface, PhotonMap& media)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& unit : units)
    {
        for (const Photon& p : unit->surfacePhotons)
            *surface.AllocatePhoton() = p;
        for (const Photon& p : unit->mediaPhotons)
            *media.AllocatePhoton() = p;
        // Swapping with a temporary vector really frees the memory, which clear would not have to
        // do. Releasing unit by unit means that only one unit's photons exist twice at a time.
        std::vector<Photon>().swap(unit->surfacePhotons);
        std::vector<Photon>().swap(unit->mediaPhotons);
    }
}

std::size_t PhotonShootingStrategy::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return units.size();
}

// Calls f for each target in the object tree. A compound object that is itself a target is passed
// as a whole and its children are not visited, so no part of it is shot at twice through its
// parent. Targets reserved for light groups are passed over, though cooperate still runs for them.
void ForEachPhotonTarget(const std::vector<ObjectBase*>& objects, LightSource* light,
                         const std::function<void(ObjectBase*, LightSource*)>& f,
                         const std::function<void()>& cooperate)
{
    // The parser bounds the nesting of objects, and with it this recursion.
    for (ObjectBase* object : objects)
    {
        if (object == nullptr)
            continue;
        if ((object->Flags & FLAG_PHOTON_TARGET) != 0 && (object->Type & OBJ_LIGHT_SOURCE) == 0)
        {
            if ((object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0)
                f(object, light);
            cooperate();
        }
        else if (object->IsCompound())
            ForEachPhotonTarget(static_cast<CompoundObject*>(object)->children, light, f, cooperate);
    }
}

// ---------------------------------------------------------------------------
// Photon map file

bool ReadPhotonMaps(qel_base::IStream& in, std::int64_t available, PhotonMap& surface, PhotonMap& media)
{
    // Everything is read into local maps first, so a bad or short file leaves the caller's maps as
    // they were. The layout is a 32-bit count and its records for the surface map, then the same
    // for the media map.
    PhotonMap readSurface;
    PhotonMap readMedia;
    std::int32_t count = 0;
    in.read(&count, sizeof(count));
    if (in.fail())
        return false;
    // With a known length the remaining bytes tell where the file ends: 64 bytes holding 3 surface
    // photons use 4 + 60 and leave 0, so no second count is looked for.
    if (available >= 0)
        available -= std::int64_t(sizeof(count));
    if (!ReadSection(in, available, readSurface, count))
        return false;
    // A file that ends right after its surface photons has no media photons.
    bool atEnd = available == 0;
    // With an unknown length the end can only be found by trying one more byte, which is put back
    // because it is the first byte of the media count.
    if (available < 0)
    {
        const int next = in.Read_Byte();
        atEnd = next < 0;
        if (!atEnd)
            in.UnRead_Byte(next);
    }
    if (!atEnd)
    {
        in.read(&count, sizeof(count));
        if (in.fail())
            return false;
        if (available >= 0)
            available -= std::int64_t(sizeof(count));
        if (!ReadSection(in, available, readMedia, count))
            return false;
    }
    // mergeMap adds to what a map already holds, so the old photons must go before the new ones
    // are moved in.
    Empty(surface);
    Empty(media);
    surface.mergeMap(readSurface);
    media.mergeMap(readMedia);
    return true;
}

// The media section is not attempted once the surface section has failed.
bool WritePhotonMaps(qel_base::OStream& out, const PhotonMap& surface, const PhotonMap& media)
{
    return WriteSection(out, surface) && WriteSection(out, media);
}

// ---------------------------------------------------------------------------
// Estimation

PhotonEstimationTask::PhotonEstimationTask(ViewData* vd)
    : RenderTask(vd), photonCountEstimate(0.0), cooperate(*this)
{
}

PhotonEstimationTask::~PhotonEstimationTask()
{
    // Run uses members of this class, and those are destroyed before the base destructor begins,
    // so the task has to be stopped here. The other tasks do the same.
    Stop();
}

// Estimates the photons stored for one pair. x is the target's radius measured in photon spacings,
// so pi x squared is the number of photons across its disc; the light's distance plays no part.
// For x = 10, reflection alone gives about 314, refraction alone on a collecting target 628, and
// both together 1.5 x 3 x 314, about 1414.
double PhotonEstimationTask::EstimatePhotonsForObjectAndLight(ObjectBase* target, LightSource* light,
                                                              double spacing)
{
    const LightTargetCombo combo(light, target);
    const unsigned int flags = combo.computeMergedFlags();
    if (!RefractionOn(flags) && !ReflectionOn(flags))
        return 0.0;
    ShootingDirection frame(light, target);
    frame.compute();
    const double x = frame.radius / (double(target->photonDensity) * spacing);
    double estimate = x * x * ((ReflectionOn(flags) && RefractionOn(flags)) ? 1.5 * kPi : kPi);
    if (RefractionOn(flags) && (target->Flags & FLAG_PHOTON_NO_COLLECT) == 0)
        estimate *= ReflectionOn(flags) ? 3.0 : 2.0;
    // A density or spacing of zero makes x infinite or undefined; such a pair counts as nothing
    // rather than spoiling the sum for the others.
    return std::isfinite(estimate) ? estimate : 0.0;
}

// The photon count falls with the square of the spacing, hence the root. With spacing 0.1, an
// estimate of 40000 and a wanted count of 10000, the factor is sqrt(4) and the spacing becomes
// 0.2. Whenever the inputs or the result are unusable, the given spacing is returned unchanged.
double PhotonEstimationTask::AdjustedSpacing(double spacing, double total, int count)
{
    if (count <= 0 || !(total > 0.0) || !std::isfinite(total))
        return spacing;
    const double adjusted = spacing * std::sqrt(total / double(count));
    return adjusted > 0.0 && std::isfinite(adjusted) ? adjusted : spacing;
}

// Replaces the spacing in the view's settings with one that aims at surfaceCount photons. It has
// to finish before PhotonStrategyTask reads that spacing; a surfaceCount of 0 leaves the spacing
// as it was set.
void PhotonEstimationTask::Run()
{
    const SceneData& scene = *GetSceneData();
    // This is a copy, so the new spacing takes effect only through SetSceneSettings at the end.
    ViewData::SceneSettings settings = viewData->GetSceneSettings();
    if (!settings.photonsEnabled || scene.photonSettings.surfaceCount == 0)
        return;
    Cooperate();
    photonCountEstimate = 0.0;
    const double spacing = settings.photonSpacing;
    for (LightSource* light : scene.lightSources)
    {
        // Shadowless lights get no units in PhotonStrategyTask either, so counting them would make
        // the spacing too wide.
        if (light == nullptr || light->light_type == ShadowlessSource)
            continue;
        ForEachPhotonTarget(
            scene.objects, light,
            [&](ObjectBase* target, LightSource* l)
            { photonCountEstimate += EstimatePhotonsForObjectAndLight(target, l, spacing) / 2.0; },
            [this] { Cooperate(); });
    }
    settings.photonSpacing = AdjustedSpacing(spacing, photonCountEstimate, scene.photonSettings.surfaceCount);
    viewData->SetSceneSettings(settings);
    Cooperate();
}

void PhotonEstimationTask::Stopped() {}

void PhotonEstimationTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Strategy task

PhotonStrategyTask::PhotonStrategyTask(ViewData* vd, PhotonShootingStrategy* s)
    : RenderTask(vd), messageFactory(PhotonMessages(*vd)), strategy(s), cooperate(*this)
{
    if (strategy == nullptr)
        throw qel_base::Exception("PhotonStrategyTask", __FILE__, __LINE__, qel_base::NullPointer);
}

PhotonStrategyTask::~PhotonStrategyTask()
{
    Stop();
}

void PhotonStrategyTask::SendProgress()
{
    const SceneData& scene = *GetSceneData();
    // Units are only being created at this stage, so the count is that of the photons the scene's
    // own maps already hold.
    SendPhotonProgress(timer, *viewData, scene.surfacePhotonMap.numPhotons + scene.mediaPhotonMap.numPhotons);
}

// Creates the units light by light and, within a light, in object-tree order. That order fixes the
// serials and so the random streams, which means that reordering these loops changes the photons
// of a render.
void PhotonStrategyTask::Run()
{
    const SceneData& scene = *GetSceneData();
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    const double spacing = viewData->GetSceneSettings().photonSpacing;
    for (LightSource* light : scene.lightSources)
    {
        if (light == nullptr)
            continue;
        // This only warns; the light still gets its units, and PhotonAxisDistance has a case of
        // its own for it.
        if (light->light_type == CylinderSource && !light->parallel)
            messageFactory->Warning(0, "Cylinder lights should be parallel when used with photons.");
        if (light->light_type != ShadowlessSource)
            ForEachPhotonTarget(
                scene.objects, light,
                [&](ObjectBase* target, LightSource* l)
                { strategy->createUnitsForCombo(target, l, spacing); },
                [this]
                {
                    Cooperate();
                    SendProgress();
                });
        Cooperate();
    }
    Cooperate();
    // The cursor is set once the list is complete. Shooting tasks must not draw units earlier,
    // because one that finds the list used up ends its loop and does not come back for units added
    // later.
    strategy->start();
}

void PhotonStrategyTask::Stopped() {}

void PhotonStrategyTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Shooting

PhotonShootingTask::PhotonShootingTask(ViewData* vd, PhotonShootingStrategy* s)
    : RenderTask(vd), strategy(s), messageFactory(PhotonMessages(*vd)), cooperate(*this),
      randomNumbers(0.0, 1.0, 32768), randomNumberGenerator(&randomNumbers), photonsKept(0)
{
    if (strategy == nullptr)
        throw qel_base::Exception("PhotonShootingTask", __FILE__, __LINE__, qel_base::NullPointer);
}

PhotonShootingTask::~PhotonShootingTask()
{
    Stop();
}

PhotonMap* PhotonShootingTask::getSurfacePhotonMap()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    return td != nullptr ? td->surfacePhotonMap : nullptr;
}

PhotonMap* PhotonShootingTask::getMediaPhotonMap()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    return td != nullptr ? td->mediaPhotonMap : nullptr;
}

// Returns the fraction of the light's colour sent along this ray, before it is shared over an area
// grid. Light types other than spotlight and cylinder give 1. The distance is used only for
// cylinders and comes from PhotonAxisDistance.
double PhotonShootingTask::computeAttenuation(const LightSource* light, const Ray& ray, double distance)
{
    double attenuation = 1.0;
    // Written so that a NaN fails every comparison and brings no light.
    switch (light->light_type)
    {
    case SpotlightSource:
    {
        // For unit vectors this is the cosine of the angle off the spotlight's axis. It is
        // compared with radius and falloff directly, so those are on the cosine scale too. Rays at
        // right angles or backward get nothing.
        const double c = dot(ray.Direction(), light->direction);
        if (!(c > 0.0))
            return 0.0;
        attenuation = std::pow(c, light->tightness);
        if (light->radius > 0.0)
            attenuation *= cubic_spline(light->falloff, light->radius, c);
        break;
    }
    case CylinderSource:
    {
        if (!(dot(ray.Direction(), light->direction) > 0.0) || !(distance < light->falloff))
            return 0.0;
        // Runs from 1 on the axis down to 0 at the falloff distance; the test above keeps it
        // positive for pow. With falloff 4 and distance 3 it is 0.25, and a radius of 2 makes the
        // spline fade over 0 to 0.5.
        const double base = 1.0 - distance / light->falloff;
        attenuation = std::pow(base, light->tightness);
        if (light->radius > 0.0 && distance > light->radius)
            attenuation *= cubic_spline(0.0, 1.0 - light->radius / light->falloff, base);
        break;
    }
    default:
        break;
    }
    return std::isfinite(attenuation) ? attenuation : 0.0;
}

// Distance of the photon's path from a cylinder light's axis. Other light types ignore the value
// and get 0.
double PhotonShootingTask::PhotonAxisDistance(const LightSource* light, const Ray& ray,
                                              const ShootingDirection& frame)
{
    if (light->light_type != CylinderSource)
        return 0.0;
    Vector3d axis = light->direction;
    if (axis.length() > 0.0)
        axis.normalize();
    Vector3d point = ray.Origin();
    // Rays of a light that is not parallel spread out, so their distance from the axis changes
    // along the way. It is measured where the ray passes nearest the target's centre, or at the
    // origin if that point lies behind it.
    if (!light->parallel)
    {
        const Vector3d& d = ray.Direction();
        const double dd = dot(d, d);
        const double t = dd > 0.0 ? dot(frame.centre - point, d) / dd : 0.0;
        if (t > 0.0)
            point += d * t;
    }
    // Removing the part along the axis leaves the sideways offset: for p = (3, 4, 7) and a z axis,
    // (3, 4, 0) remains and the distance is 5.
    const Vector3d p = point - light->center;
    return (p - axis * dot(p, axis)).length();
}

void PhotonShootingTask::SendProgress()
{
    const PhotonMap* surface = getSurfacePhotonMap();
    const PhotonMap* media = getMediaPhotonMap();
    // photonsKept covers the finished units and the thread's maps the unit in progress. The maps
    // are emptied after each unit, so nothing is counted twice. The total is this task's own, not
    // that of all threads.
    SendPhotonProgress(timer, *viewData,
                       photonsKept + (surface != nullptr ? surface->numPhotons : 0) +
                           (media != nullptr ? media->numPhotons : 0));
}

void PhotonShootingTask::Run()
{
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        throw qel_base::Exception("PhotonShootingTask", __FILE__, __LINE__, qel_base::NullPointer);
    // The tracer needs the thread data, so it is built here on the first run and kept. A negative
    // trace level becomes 0 first, since converting it to unsigned would give a huge limit.
    if (!tracer)
    {
        const ViewData::SceneSettings& settings = viewData->GetSceneSettings();
        tracer = std::make_unique<PhotonTrace>(
            GetSceneData(), td, unsigned(std::max(settings.photonMaxTraceLevel, 0)),
            settings.photonAdcBailout, viewData->GetQualityFeatureFlags(), cooperate);
    }
    // Tasks take one unit at a time instead of a fixed share, so a thread with cheap units goes on
    // to take more of them.
    while (PhotonShootingUnit* unit = strategy->getNextUnit())
        ShootUnit(*unit);
    SendProgress();
    Cooperate();
}

void PhotonShootingTask::ShootUnit(PhotonShootingUnit& unit)
{
    auto& td = *static_cast<SceneThreadData*>(GetDataPtr());
    // The thread's maps are empty here: only units store photons, and each
    // unit's photons leave them when it is done.
    randomNumberGenerator.SetSeed(UnitSeed(unit.serial));
    // The tracer is told the serial as well as the generator above, so both start each unit from a
    // state that does not depend on earlier units.
    tracer->StartUnit(unit.serial);
    ShootPhotonsAtObject(unit);
    // The count must be taken before the two moves below, which empty the maps.
    photonsKept += td.surfacePhotonMap->numPhotons + td.mediaPhotonMap->numPhotons;
    MovePhotons(*td.surfacePhotonMap, unit.surfacePhotons);
    MovePhotons(*td.mediaPhotonMap, unit.mediaPhotons);
}

// Covers the target with rings about the line from the light to its centre. The outer loop widens
// the ring, the middle one goes round it, and the inner pair repeats each direction for every grid
// point of an area light. For a parallel light theta is a ring radius in scene units, not an
// angle.
void PhotonShootingTask::ShootPhotonsAtObject(const PhotonShootingUnit& unit)
{
    auto& td = *static_cast<SceneThreadData*>(GetDataPtr());
    const SceneData& scene = *GetSceneData();
    LightSource* light = unit.light;
    ObjectBase* target = unit.target;
    if (light == nullptr || target == nullptr)
        return;
    td.photonSourceLight = light;
    td.photonTargetObject = target;
    const unsigned int flags = unit.computeMergedFlags();
    if (!RefractionOn(flags) && !ReflectionOn(flags))
        return;
    td.photonSpread = unit.spread;

    const double deltaTheta = unit.delta_theta;
    // No positive step: no rings.
    if (!(deltaTheta > 0.0))
        return;

    const double jitter = scene.photonSettings.jitter;
    const double autostop = scene.photonSettings.autoStopPercent;
    const bool parallel = light->parallel;
    // Parallel lights are shot without the grid: all their rays share one direction, and the ring
    // offset alone places the origin.
    const bool areaGrid = light->area_light && light->photon_area_light && !parallel;
    const int gridU = areaGrid ? light->area_size1 : 1;
    const int gridV = areaGrid ? light->area_size2 : 1;
    const unsigned int maxLevel = tracer->MaxTraceLevel();
    const double bailout = tracer->AdcBailout();
    RenderStatistics& stats = td.Stats();
    std::uint64_t traced = 0;
    bool hitBefore = false;

    // A step too small to move theta or phi on ends its loop instead of
    // repeating one ring or direction forever.
    for (double theta = unit.min_theta; theta < unit.max_theta && theta + deltaTheta != theta;
         theta += deltaTheta)
    {
        Cooperate();
        SendProgress();
        // Cleared for each ring and read after it to learn whether the ring met the target.
        td.hitObject = 0;

        // Chosen so that the steps round the ring are as long as the step between rings. With
        // theta 0.1 and a step of 0.01, dphi is about 0.1, or some 63 directions. At the centre
        // the ring shrinks to a point, and a full turn gives it one direction.
        double dphi = 2.0 * kPi;
        if (theta >= 1e-10)
            dphi = parallel ? deltaTheta / theta : deltaTheta / std::sin(theta);
        if (!(dphi > 0.0) || !std::isfinite(dphi))
            dphi = 2.0 * kPi;

        ShootingDirection frame(light, target);
        frame.compute();

        // Each ring starts at a random place within its first half step, so the directions of
        // neighbouring rings do not line up. The end moves by the same amount, which keeps the
        // last direction more than half a step from the first; a dphi of a full turn gives exactly
        // one direction.
        const double r0 = randomNumberGenerator();
        const double phiEnd = kPi - dphi / 2.0 + r0 * dphi / 2.0;
        for (double phi = r0 * dphi / 2.0 - kPi; phi < phiEnd && phi + dphi != phi; phi += dphi)
        {
            // Both values are drawn once per direction and in this order, and all grid points
            // share them. Drawing more, fewer or in another order shifts the rest of the unit's
            // stream. With jitter 0.25 and a step of 0.01, theta moves by at most 0.00125 either
            // way.
            const double jp = randomNumberGenerator();
            const double jt = randomNumberGenerator();
            const double phiJ = (jp - 0.5) * dphi * jitter + phi;
            const double thetaJ = deltaTheta * (jt - 0.5) * jitter + theta;
            if (areaGrid && gridU <= 0)
                continue;
            const double gridPoints = double(gridU) * double(gridV);

            for (int i = 0; i < gridU; ++i)
                for (int j = 0; j < gridV; ++j)
                {
                    Ray ray;
                    // Set afresh for every grid point, because recomputeForAreaLight adds its
                    // offset to it.
                    ray.Origin() = light->center;
                    if (areaGrid)
                        frame.recomputeForAreaLight(ray, i, j);
                    if (!parallel)
                    {
                        // Tilts the direction to the centre by theta, then turns it about that
                        // line by phi. Since left is a unit vector perpendicular to to_centre, the
                        // result has unit length too.
                        const Vector3d v = frame.to_centre * std::cos(thetaJ) - frame.left * std::sin(thetaJ);
                        TRANSFORM rotation;
                        Compute_Axis_Rotation_Transform(&rotation, frame.to_centre, phiJ);
                        Vector3d d;
                        MTransPoint(d, v, &rotation);
                        ray.Direction() = d;
                    }
                    else
                    {
                        const Vector3d& dir = light->direction;
                        ray.Direction() = dir;
                        // Steps back from the target's centre along the light's direction until
                        // level with the light, so the beam starts at the light but is centred on
                        // the target. The ring offset is then added at right angles to the beam.
                        Vector3d origin = frame.centre - dir * (dot(frame.to_centre, dir) * frame.distance);
                        TRANSFORM rotation;
                        Compute_Axis_Rotation_Transform(&rotation, dir, phiJ);
                        Vector3d offset;
                        MTransPoint(offset, frame.left * thetaJ, &rotation);
                        ray.Origin() = origin + offset;
                    }

                    const double axisDistance = PhotonAxisDistance(light, ray, frame);
                    // The grid points share the light of one direction: on a 4 by 4 grid each ray
                    // carries a sixteenth.
                    const double attenuation = computeAttenuation(light, ray, axisDistance) / gridPoints;
                    td.passThruPrev = 1;
                    td.passThruThis = 0;
                    // These fields live in the thread data and would otherwise still hold values
                    // left by the previous photon.
                    td.photonDepth = 0.0;
                    ++stats[Number_Of_Photons_Shot];
                    RGBFTColour colour(light->colour * float(attenuation), 0.0f, 0.0f);
                    // Rays too dim to matter end here, as does an attenuation that is not a
                    // number. They have already been counted as shot.
                    if (!(attenuation >= 1e-5))
                        continue;

                    if (light->projected_through != nullptr)
                    {
                        // A light projected through an object sends only the rays that meet it. A
                        // ray that does starts again just behind the last surface hit, with the
                        // distance covered added to photonDepth; its colour does not change here.
                        Intersection isect;
                        isect.depth = 2e10;
                        if (!tracer->FindIntersection(light->projected_through, isect, ray, 2e10))
                            continue;
                        // Each hit lies at least the search's minimum depth
                        // further on; the bound only guards against a
                        // surface that keeps answering.
                        for (int k = 0; k < 100000; ++k)
                        {
                            ray.Origin() = isect.point + ray.Direction() * 1e-10;
                            td.photonDepth += isect.depth;
                            // The search starts from a fresh record each time, so that nothing
                            // from the previous hit is carried over.
                            isect = Intersection();
                            isect.depth = 2e10;
                            if (!tracer->FindIntersection(light->projected_through, isect, ray, 2e10))
                                break;
                        }
                    }
                    // Finds the interiors the ray starts in. This must come after the projection
                    // step, which can move the origin out of one object and into another.
                    for (ObjectBase* object : scene.objects)
                        if (object->interior != nullptr && object->Inside(ray.Origin().data(), &td))
                            ray.AppendInterior(object->interior);

                    // Each photon gets a new ticket, so its trace depth is counted from the start
                    // again.
                    Trace::TraceTicket ticket(maxLevel, bailout, true);
                    ticket.blinkValue = 0.5f;
                    ray.SetFlags(Ray::PrimaryRay, false, true, false, false, false);
                    tracer->TraceRay(ray, colour, 1.0f, ticket, false, 0.0);
                    // The first photon and every hundredth after it give way here, since a wide
                    // ring can hold far too many photons to wait for the check at its start.
                    if (traced++ % 100 == 0)
                    {
                        Cooperate();
                        SendProgress();
                    }
                }
        }

        // Once some ring has hit, the first ring without a hit beyond the given fraction of the
        // range ends the unit: with 0.5 and a range of 0.4, that is past 0.2. Empty rings before
        // the first hit never stop it, so a target with a hole in the middle is still reached. The
        // default of 1 never stops early, since theta stays below max_theta.
        if (td.hitObject != 0)
            hitBefore = true;
        else if (hitBefore && theta > autostop * unit.max_theta)
            break;
    }
}

void PhotonShootingTask::Stopped() {}

void PhotonShootingTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Sorting

PhotonSortingTask::PhotonSortingTask(ViewData* vd, const std::vector<PhotonMap*>& surface,
                                     const std::vector<PhotonMap*>& media, PhotonShootingStrategy* s)
    : RenderTask(vd), surfaceMaps(surface), mediaMaps(media), strategy(s),
      messageFactory(PhotonMessages(*vd)), cooperate(*this)
{
}

PhotonSortingTask::~PhotonSortingTask()
{
    // The run must be over before the strategy goes.
    Stop();
}

// With a strategy or any task maps the photons were shot in this render and need sorting. With
// none of them the maps come from the photon file.
void PhotonSortingTask::Run()
{
    SceneData& scene = *GetSceneData();
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    if (strategy || !surfaceMaps.empty() || !mediaMaps.empty())
        sortPhotonMap();
    else
    {
        if (!load())
        {
            const std::string& name = scene.photonSettings.fileName;
            const std::string shown = qel_base::UTF8ForMessage(name);
            const qel_base::Exception failure("PhotonSortingTask", __FILE__, __LINE__,
                                              qel_base::CannotOpenFile,
                                              "Failed to load photon map from disk");
            // load answers only yes or no, so the name is converted again to tell a name that is
            // not valid UTF-8 from a file that could not be opened or read.
            qel_base::UCS2String wide;
            if (!qel_base::UTF8toUCS2(name, wide))
                messageFactory->Error(failure,
                                      "Could not load photon map (%s): the file name is not valid UTF-8",
                                      shown.c_str());
            messageFactory->Error(failure, "Could not load photon map (%s)", shown.c_str());
        }
        // The loaded maps are in tree order already.
        if (scene.surfacePhotonMap.numPhotons > 0)
            scene.surfacePhotonMap.setGatherOptions(scene.photonSettings, 0);
        if (scene.mediaPhotonMap.numPhotons > 0)
            scene.mediaPhotonMap.setGatherOptions(scene.photonSettings, 1);
    }
    Cooperate();
}

// Builds the scene's maps from this render's photons, fixes their gather radii and, if a file name
// is set, saves them.
void PhotonSortingTask::sortPhotonMap()
{
    SceneData& scene = *GetSceneData();
    // The maps hold this render's photons only: a render that runs again on
    // the same scene replaces the photons of the last one instead of adding
    // to them.
    Empty(scene.surfacePhotonMap);
    Empty(scene.mediaPhotonMap);
    // The units' photons in unit order, so that the maps are the same
    // sequence whatever thread shot which unit; the units go with the
    // strategy. The shooting tasks' own maps then add whatever they hold.
    if (strategy)
    {
        strategy->movePhotonsTo(scene.surfacePhotonMap, scene.mediaPhotonMap);
        // Destroys the strategy and its units, so every shooting task must be done with them
        // before this runs.
        strategy.reset();
    }
    // The blocks move over whole and the source maps are left empty, so the lists may be kept
    // without holding photons.
    for (PhotonMap* map : surfaceMaps)
        if (map != nullptr)
            scene.surfacePhotonMap.mergeMap(*map);
    for (PhotonMap* map : mediaMaps)
        if (map != nullptr)
            scene.mediaPhotonMap.mergeMap(*map);
    if (scene.surfacePhotonMap.numPhotons > 0)
    {
        // The tree comes before the gather options, so the radius is always estimated on photons
        // in tree order, as it is for a loaded map. Empty maps skip both steps.
        scene.surfacePhotonMap.buildTree();
        scene.surfacePhotonMap.setGatherOptions(scene.photonSettings, 0);
    }
    if (scene.mediaPhotonMap.numPhotons > 0)
    {
        scene.mediaPhotonMap.buildTree();
        scene.mediaPhotonMap.setGatherOptions(scene.photonSettings, 1);
    }
    // Saving has to follow the tree build, because load uses the records in the order they were
    // written and builds no tree. Nothing is written when the scene asked for the file to be
    // loaded.
    if (scene.photonSettings.fileName.empty() || scene.photonSettings.loadFile)
        return;
    if (scene.surfacePhotonMap.numPhotons == 0 && scene.mediaPhotonMap.numPhotons == 0)
        messageFactory->Warning(0, "Could not save photon map - no photons!");
    else if (!save())
        messageFactory->Warning(0, "Could not save photon map.");
}

// Returns false when the name cannot be converted, the file cannot be opened, or writing or
// closing fails. One empty map is only reported; it is still written, as a zero count, so that the
// other can be saved.
bool PhotonSortingTask::save()
{
    const SceneData& scene = *GetSceneData();
    qel_base::UCS2String wide;
    if (!qel_base::UTF8toUCS2(scene.photonSettings.fileName, wide))
        return false;
    std::unique_ptr<qel_base::OStream> out;
    try
    {
        out.reset(qel_base::NewOStream(qel_base::Path(wide), kPhotonMapFileType, false));
    }
    catch (const qel_base::Exception&)
    {
        // A refused write is a failure to open.
        return false;
    }
    if (!out)
        return false;
    const PhotonMap& surface = scene.surfacePhotonMap;
    const PhotonMap& media = scene.mediaPhotonMap;
    if (surface.numPhotons == 0 || surface.blockCapacity() == 0)
        messageFactory->PossibleError("Photon map for surface is empty.");
    if (media.numPhotons == 0 || media.blockCapacity() == 0)
        messageFactory->PossibleError("Photon map for media is empty.");
    // The stream is closed even after a failed write, and both results count, since an error may
    // show up only at the close.
    const bool written = WritePhotonMaps(*out, surface, media);
    const bool closed = out->close();
    return written && closed;
}

// Replaces the scene's maps with those in the file, or returns false and leaves them unchanged.
// The gather radii are not part of the file, so Run must set them afterwards.
bool PhotonSortingTask::load()
{
    SceneData& scene = *GetSceneData();
    if (!viewData->GetSceneSettings().photonsEnabled)
        return false;
    const std::string& name = scene.photonSettings.fileName;
    messageFactory->Warning(0, "Starting the load of photon file %s\n",
                            qel_base::UTF8ForMessage(name).c_str());
    // The name comes from the scene: one that is not valid UTF-8 is refused,
    // never opened under a mangled name.
    qel_base::UCS2String wide;
    if (!qel_base::UTF8toUCS2(name, wide))
        return false;
    const qel_base::Path path(wide);
    std::unique_ptr<qel_base::IStream> in;
    try
    {
        in.reset(qel_base::NewIStream(path, kPhotonMapFileType));
    }
    catch (const qel_base::Exception&)
    {
        // A refused read is a failure to open.
        return false;
    }
    if (!in)
        return false;
    // The file length lets ReadPhotonMaps refuse counts the file cannot hold; a negative length
    // would make it rely on the reads alone.
    return ReadPhotonMaps(*in, qel_base::GetFileLength(path), scene.surfacePhotonMap, scene.mediaPhotonMap);
}

void PhotonSortingTask::Stopped() {}

void PhotonSortingTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

} // namespace qel
