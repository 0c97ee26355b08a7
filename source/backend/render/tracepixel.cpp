#include "backend/render/tracepixel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "backend/bounding/bbox.h"
#include "backend/math/chi2.h"
#include "backend/math/matrices.h"
#include "backend/pattern/noise.h"
#include "backend/render/jitter.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/shape/mesh.h"
#include "backend/support/precomputedsequences.h"
#include "backend/support/randomsequences.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Mesh camera: a face whose uv triangle has less than this (twice its
// area) holds no image position, and a camera direction z below minus
// this turns its rays round.
constexpr double kMeshCameraMinUVArea = 1e-12;
constexpr double kCameraEpsilon = 1e-10;

// Omnimax lens: the image aspect ratio above which the picture is fitted to
// the width, and the height of the fitted picture.
constexpr double kOmnimaxWideAspect = 1.283458;
constexpr double kOmnimaxWideScale = 0.7791450908405262;

// Direction of a lens projection from the polar angle phi around the image
// centre and the angle theta from the view direction.
Vector3d LensDirection(const Vector3d& right, const Vector3d& up, const Vector3d& direction, double phi,
                       double theta)
{
    const double sinTheta = std::sin(theta);
    return right * (std::cos(phi) * sinTheta) + up * (std::sin(phi) * sinTheta) + direction * std::cos(theta);
}

// Polar angle of the image point (x, y) at distance rad from the centre.
double PolarAngle(double x, double y, double rad)
{
    double phi = rad > 0.0 ? std::asin(y / rad) : 0.0;
    if (x < 0.0)
        phi = kPi - phi;
    return phi;
}

// The size by which containing objects are ordered: the volume of the box,
// infinite for an object without bounds or one whose inside reaches beyond
// its box.
double EnclosingSize(const ObjectBase* object)
{
    if ((object->Flags & FLAG_UNBOUNDED) != 0 || Inside_Beyond_BBox(object))
        return std::numeric_limits<double>::infinity();
    const Bounding_Box_Struct& box = object->bbox;
    return double(box.lengths[0]) * double(box.lengths[1]) * double(box.lengths[2]);
}

// Orders the objects that contain a point from the outermost to the innermost:
// the larger box first (an object holding another has a box at least as
// large), equal sizes in the order found. The innermost interior ends on top
// of a ray's interior stack, the one a ray leaves first. Insertion sort: the
// lists are short, and it is stable and allocates nothing.
void OrderOutermostFirst(ContainingObjectVector& list)
{
    double sizes[ContainingObjectVector::capacity()];
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const ObjectBase* const object = list[i];
        const double size = EnclosingSize(object);
        std::size_t j = i;
        while (j > 0 && sizes[j - 1] < size)
        {
            list[j] = list[j - 1];
            sizes[j] = sizes[j - 1];
            --j;
        }
        list[j] = object;
        sizes[j] = size;
    }
}

} // namespace

TracePixel::FocalBlurData::FocalBlurData(const Camera& camera, SceneThreadData* threadData)
    : focalDistance(0.0), sampleGroupSizes(nullptr), sampleJitter(0.0)
{
    const int samples = camera.blur_samples_max;
    if (samples < 1 || samples > kMaxBlurSamples)
        throw qel_base::Exception("FocalBlurData", __FILE__, __LINE__, "Too many focal blur samples.");
    const std::size_t count = std::size_t(samples);

    // The variance threshold grows with the sample count as the chi-square
    // quantile of the camera's confidence, scaled so that the full count
    // meets the camera's variance.
    sampleThreshold.assign(count, 0.0);
    if (samples >= 2)
    {
        const double full = chdtri(double(samples - 1), camera.confidence);
        for (std::size_t i = 0; i < count; ++i)
            sampleThreshold[i] = chdtri(double(i + 1), camera.confidence) * camera.variance / full;
    }

    sampleGrid.assign(count, Vector2d());
    std::size_t fixed = 0;
    if (camera.bokeh != nullptr)
    {
        // Sub-random points of the square, kept with a probability that is
        // the aperture pigment's brightness there; the growing allowance of
        // attempts makes even a black aperture end.
        sampleJitter = 0.5 / std::sqrt(double(samples));
        const SeedableVector2dGeneratorPtr points = GetSubRandom2dGenerator(0, -0.5, 0.5, -0.5, 0.5, 0);
        const SeedableDoubleGeneratorPtr chance = GetRandomDoubleGenerator(0.0, 1.0);
        const double allowance = double(samples) * double(samples);
        double attempts = 0.0;
        for (std::size_t i = 0; i < count; ++i)
        {
            Vector2d q;
            bool accepted = false;
            while (!accepted)
            {
                q = (*points)();
                const double point[3] = {q.x() + 0.5, q.y() + 0.5, 0.0};
                RGBFTColour c;
                Compute_Pigment(c, camera.bokeh, point, nullptr, nullptr, threadData);
                const double weight = float(0.297 * c.red() + 0.589 * c.green() + 0.114 * c.blue());
                accepted = (*chance)() <= weight + attempts / allowance;
                attempts += 1.0;
            }
            sampleGrid[i] = q;
        }
        fixed = count;
    }
    else
    {
        const Vector2d* grid = Grid1;
        std::size_t size = kGrid1Size;
        if (samples >= kHexGrid4Size)
        {
            grid = HexGrid4;
            size = kHexGrid4Size;
            sampleGroupSizes = HexGrid4Samples;
        }
        else if (samples >= kHexGrid3Size)
        {
            grid = HexGrid3;
            size = kHexGrid3Size;
            sampleGroupSizes = HexGrid3Samples;
        }
        else if (samples >= kHexGrid2Size)
        {
            grid = HexGrid2;
            size = kHexGrid2Size;
            sampleGroupSizes = HexGrid2Samples;
        }
        // A grid used whole keeps its samples inside their hexagonal cells.
        if (samples == kHexGrid4Size)
            sampleJitter = 0.0721688;
        else if (samples == kHexGrid3Size)
            sampleJitter = 0.096225;
        else if (samples == kHexGrid2Size)
            sampleJitter = 0.144338;
        else
            sampleJitter = 0.5 / std::sqrt(double(samples));
        fixed = std::min(size, count);
        std::copy(grid, grid + fixed, sampleGrid.begin());
    }

    if (count > fixed)
    {
        // The rest from a sub-random disc, each in a cell of a coarse grid
        // that no sample took yet, while the budget of draws lasts.
        const int half = int(std::ceil(std::sqrt(double(samples) / kPi)));
        const int cells = 2 * half + 1;
        std::vector<std::uint8_t> occupied(std::size_t(cells) * std::size_t(cells), 0);
        const auto cellOf = [cells, half](const Vector2d& p)
        {
            const int column = std::clamp(int((p.x() + 0.5) * cells), 0, 2 * half);
            const int row = std::clamp(int((p.y() + 0.5) * cells), 0, 2 * half);
            return std::size_t(row) * std::size_t(cells) + std::size_t(column);
        };
        const auto occupy = [&occupied](std::size_t cell)
        {
            if (occupied[cell] < 255)
                ++occupied[cell];
        };
        for (std::size_t i = 0; i < fixed; ++i)
            occupy(cellOf(sampleGrid[i]));

        const std::uint64_t draws = std::uint64_t(10) * count;
        const SeedableVector2dGeneratorPtr disc = GetSubRandomOnDiscGenerator(0, 0.5, draws);
        std::uint64_t budget = draws;
        for (std::size_t k = fixed; k < count; ++k)
        {
            Vector2d p;
            for (;;)
            {
                p = (*disc)();
                if (occupied[cellOf(p)] == 0 && p.x() * p.x() + p.y() * p.y() <= 0.25)
                    break;
                if (budget - 1 <= count - k)
                    break;
                --budget;
            }
            sampleGrid[k] = p;
            occupy(cellOf(p));
            --budget;
        }
    }

    xPerp = cross(camera.up, camera.direction).normalized();
    yPerp = cross(camera.direction, xPerp).normalized();
    focalDistance = camera.focal_distance / camera.direction.length();
}

TracePixel::TracePixel(ViewData* vd, SceneThreadData* td, unsigned int mtl, double adc, unsigned int qf,
                       CooperateFunctor& cf, MediaFunctor& mf, RadiosityFunctor& rf, bool pt)
    : Trace(vd->GetSceneData(), td, qf, cf, mf, rf), useFocalBlur(false), raysPerPosition(1),
      precomputeContainingInteriors(true), cameraLengthRight(0.0), cameraLengthUp(0.0), aspectRatio(0.0),
      maxTraceLevel(mtl), adcBailout(adc), pretrace(pt)
{
    SetupCamera(vd->GetCamera());
}

TracePixel::~TracePixel() = default;

void TracePixel::SetupCamera(const Camera& c)
{
    camera = c;
    useFocalBlur = false;
    precomputeContainingInteriors = true;

    // Distribution 1 numbers the faces of ray i from i times the face
    // total, so rays after the first never find one: they are not made.
    raysPerPosition = camera.rays_per_pixel;
    if (camera.type == MESH_CAMERA && camera.mesh_distribution == 1)
        raysPerPosition = std::min(raysPerPosition, 1u);

    cameraDirection = camera.direction;
    cameraRight = camera.right;
    cameraUp = camera.up;
    cameraLocation = camera.location;
    cameraLengthRight = cameraRight.length();
    cameraLengthUp = cameraUp.length();

    bool normalise = true;
    switch (camera.type)
    {
    case FISHEYE_CAMERA:
    case OMNIMAX_CAMERA:
        aspectRatio = cameraLengthRight / cameraLengthUp;
        break;
    case ULTRA_WIDE_ANGLE_CAMERA:
        aspectRatio = cameraLengthUp / cameraLengthRight;
        break;
    case CYL_1_CAMERA:
    case CYL_3_CAMERA:
        aspectRatio = cameraLengthUp;
        break;
    case CYL_2_CAMERA:
    case CYL_4_CAMERA:
        aspectRatio = cameraLengthRight;
        break;
    default:
        aspectRatio = cameraLengthRight / cameraLengthUp;
        normalise = false;
        break;
    }
    if (normalise)
    {
        for (Vector3d* v : {&cameraRight, &cameraUp, &cameraDirection})
        {
            const double length = v->length();
            if (length != 0.0)
                *v /= length;
        }
    }

    focalBlurData.reset();
    // A NaN aperture counts as none.
    if (camera.aperture != 0.0 && !std::isnan(camera.aperture) && camera.blur_samples_max >= 1)
    {
        useFocalBlur = true;
        focalBlurData = std::make_unique<FocalBlurData>(camera, threadData);
    }
}

unsigned int TracePixel::operator()(double x, double y, double width, double height, RGBFTColour& colour,
                                    unsigned int stochasticCount)
{
    if (useFocalBlur)
        return TraceRayWithFocalBlur(colour, x, y, width, height, stochasticCount);

    // Summed in double precision, so that many rays per pixel lose nothing.
    double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    unsigned int rays = 0;

    for (unsigned int i = 0; i < raysPerPosition; ++i)
    {
        Ray ray(Ray::PrimaryRay, false, false, false, false, pretrace);
        if (!CreateCameraRay(ray, x, y, width, height, i))
            continue;

        RGBFTColour c;
        TracePrimaryRay(ray, c, stochasticCount != 0 ? 1 : 0, stochasticCount);
        sum[0] += c.red();
        sum[1] += c.green();
        sum[2] += c.blue();
        sum[3] += c.filter();
        sum[4] += c.transmit();
        ++rays;
    }

    if (rays == 0)
    {
        colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
        return 0;
    }
    colour = RGBFTColour(static_cast<float>(sum[0] / rays), static_cast<float>(sum[1] / rays),
                         static_cast<float>(sum[2] / rays), static_cast<float>(sum[3] / rays),
                         static_cast<float>(sum[4] / rays));
    return rays;
}

void TracePixel::TracePrimaryRay(Ray& ray, RGBFTColour& colour, unsigned int stochasticDepth,
                                 unsigned int stochasticCount)
{
    TraceTicket ticket(maxTraceLevel, adcBailout, sceneData->outputAlpha);
    ticket.stochasticDepth = stochasticDepth;
    ticket.stochasticCount = stochasticCount;
    ticket.blinkValue = static_cast<float>((*threadData->randomNumberGenerator)());
    ray.blinkValue = ticket.blinkValue;
    TraceRay(ray, colour, 1.0f, ticket, false, camera.max_ray_distance);
}

unsigned int TracePixel::TraceRayWithFocalBlur(RGBFTColour& colour, double x, double y, double width,
                                               double height, unsigned int stochasticCount)
{
    const FocalBlurData& blur = *focalBlurData;
    const unsigned int samples = unsigned(camera.blur_samples_max);
    // The sub-pixel positions come from the hash table, seeded by the
    // position, so that a position always gets the same ones.
    const std::uint32_t seed =
        std::uint32_t(TruncatedBits(313.0 * x + 11.0)) + std::uint32_t(TruncatedBits(311.0 * y + 17.0));
    unsigned int maxSamples = samples;
    unsigned int minSamples = unsigned(std::max(camera.blur_samples_min, 0));
    unsigned int index = 0;
    if (stochasticCount != 0)
    {
        // Stochastic anti-aliasing spreads a pixel's lens samples over its
        // samples, each starting at a random blur sample.
        if (minSamples > 0)
            minSamples = (minSamples - 1) / stochasticCount + 1;
        maxSamples = (maxSamples - 1) / stochasticCount + 1;
        index = std::min(unsigned((*threadData->randomNumberGenerator)() * samples), samples - 1);
    }
    const unsigned int ticketDepth = stochasticCount != 0 ? 2 : 1;
    const unsigned int ticketCount =
        stochasticCount != 0 ? std::max(1u, minSamples) * stochasticCount : std::max(1u, minSamples);

    double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double sumOfSquares[4] = {0.0, 0.0, 0.0, 0.0};
    unsigned int count = 0;
    std::size_t group = 0;
    bool more = true;
    while (more)
    {
        unsigned int groupSize = 4;
        if (blur.sampleGroupSizes != nullptr && blur.sampleGroupSizes[group] > 0)
            groupSize = unsigned(blur.sampleGroupSizes[group++]);
        for (unsigned int g = 0; g < groupSize && count < maxSamples; ++g)
        {
            const std::uint32_t t = seed + index;
            const int a = 2 * (hashTable[t & 4095u] & 15) + 1;
            const int b = 2 * (hashTable[(t + 1) & 4095u] & 15) + 1;
            const float jx = JitterTable[hashTable[(unsigned(int(31.84375 * b - 509.5)) ^
                                                    hashTable[int(31.90625 * a - 510.5) & 4095]) &
                                                   4095u] &
                                         255u];
            const float jy = JitterTable[hashTable[(unsigned(int(31.90625 * b - 510.5)) ^
                                                    hashTable[int(31.84375 * a - 509.5) & 4095]) &
                                                   4095u] &
                                         255u];
            const double px = x + (jx - 0.5) / 16.0 + a / 32.0 - 0.5;
            const double py = y + (jy - 0.5) / 16.0 + b / 32.0 - 0.5;

            // A lens ray outside the camera's field is a sample of
            // transparent black, in the colour as in the statistics, so a
            // pixel the field only partly covers darkens and turns
            // transparent by the part it misses.
            RGBFTColour c(0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
            Ray ray(Ray::PrimaryRay, false, false, false, false, pretrace);
            if (CreateCameraRay(ray, px, py, width, height, index))
            {
                c = RGBFTColour();
                TracePrimaryRay(ray, c, ticketDepth, ticketCount);
            }
            const double channels[4] = {c.red(), c.green(), c.blue(), c.transmit()};
            for (int k = 0; k < 4; ++k)
                sumOfSquares[k] += channels[k] * channels[k];
            sum[0] += c.red();
            sum[1] += c.green();
            sum[2] += c.blue();
            sum[3] += c.filter();
            sum[4] += c.transmit();
            index = (index + 1) % samples;
            ++count;
        }

        more = count < maxSamples;
        if (more && count >= minSamples)
        {
            double threshold = blur.sampleThreshold[count - 1];
            const double brightness = (0.297 * sum[0] + 0.589 * sum[1] + 0.114 * sum[2]) / count;
            if (brightness > 1.0)
                threshold *= brightness * brightness;
            const double channelSums[4] = {sum[0], sum[1], sum[2], sum[4]};
            bool converged = true;
            for (int k = 0; k < 4; ++k)
            {
                const double n = double(count);
                const float variance =
                    float((sumOfSquares[k] - channelSums[k] * channelSums[k] / n) / (n * n));
                if (variance >= threshold)
                    converged = false;
            }
            more = !converged;
        }
    }

    colour = RGBFTColour(float(sum[0] / count), float(sum[1] / count), float(sum[2] / count),
                         float(sum[3] / count), float(sum[4] / count));
    return count;
}

void TracePixel::JitterCameraRay(Ray& ray, double x, double y, unsigned int rayIndex)
{
    const FocalBlurData& blur = *focalBlurData;
    const Vector2d& sample = blur.sampleGrid[rayIndex % blur.sampleGrid.size()];
    const double radius = camera.aperture / 2.0;
    const double jitter = 2.0 * blur.sampleJitter;
    const double dx = (JitterX(x, y) * jitter + sample.x()) * radius;
    const double dy = (JitterY(x, y) * jitter + sample.y()) * radius;
    const Vector3d offset = blur.xPerp * dx - blur.yPerp * dy;
    // Projections whose rays start off the camera location keep their own
    // origin; the lens moves it by the same offset.
    ray.Origin() += offset;
    Vector3d& direction = ray.Direction();
    direction = direction * blur.focalDistance - offset;
    direction.normalize();
}

bool TracePixel::CreateCameraRay(Ray& ray, double x, double y, double width, double height,
                                 unsigned int rayIndex)
{
    ray.SetFlags(Ray::PrimaryRay, false, false, false, false, pretrace);
    ray.Origin() = cameraLocation;

    // Positions are shifted by half a pixel, then mapped to -0.5 .. 0.5
    // (x0, y0) and to -1 .. 1 (xs, ys) across the image, y upwards.
    x += 0.5;
    y -= 0.5;
    CameraRayPoint p;
    p.x = x;
    p.y = y;
    p.width = width;
    p.height = height;
    p.x0 = x / width - 0.5;
    p.y0 = (height - 1.0 - y) / height - 0.5;

    bool inside;
    switch (camera.type)
    {
    case PERSPECTIVE_CAMERA:
        inside = PerspectiveRay(ray, p);
        break;
    case ORTHOGRAPHIC_CAMERA:
        inside = OrthographicRay(ray, p);
        break;
    case FISHEYE_CAMERA:
        inside = FisheyeRay(ray, p);
        break;
    case ULTRA_WIDE_ANGLE_CAMERA:
        inside = UltraWideAngleRay(ray, p);
        break;
    case OMNIMAX_CAMERA:
        inside = OmnimaxRay(ray, p);
        break;
    case PANORAMIC_CAMERA:
        inside = PanoramicRay(ray, p);
        break;
    case CYL_1_CAMERA:
        inside = Cylinder1Ray(ray, p);
        break;
    case CYL_2_CAMERA:
        inside = Cylinder2Ray(ray, p);
        break;
    case CYL_3_CAMERA:
        inside = Cylinder3Ray(ray, p);
        break;
    case CYL_4_CAMERA:
        inside = Cylinder4Ray(ray, p);
        break;
    case SPHERICAL_CAMERA:
        inside = SphericalRay(ray, p);
        break;
    case MESH_CAMERA:
        inside = MeshRay(ray, p, rayIndex);
        break;
    default:
        throw qel_base::Exception("CreateCameraRay", __FILE__, __LINE__,
                                  "Unknown camera type in CreateCameraRay().");
    }
    if (!inside)
        return false;

    // The mesh camera's rays start on their faces, not on a lens.
    if (useFocalBlur && camera.type != MESH_CAMERA)
        JitterCameraRay(ray, x, y, rayIndex);

    InitRayContainerState(ray, p.recompute);

    Vector3d& direction = ray.Direction();
    if (camera.normal != nullptr)
    {
        direction.normalize();
        const double point[3] = {p.px, p.py, 0.0};
        Perturb_Normal(direction.data(), camera.normal, point, nullptr, nullptr, threadData);
    }
    direction.normalize();
    return true;
}

// The projections, in the order of the camera types.

bool TracePixel::PerspectiveRay(Ray& ray, CameraRayPoint& p) const
{
    ray.Direction() = cameraDirection + cameraRight * p.x0 + cameraUp * p.y0;
    p.px = p.x0;
    p.py = p.y0;
    p.recompute = useFocalBlur;
    return true;
}

bool TracePixel::OrthographicRay(Ray& ray, CameraRayPoint& p) const
{
    ray.Direction() = cameraDirection;
    ray.Origin() = cameraLocation + cameraRight * p.x0 + cameraUp * p.y0;
    p.px = p.x0;
    p.py = p.y0;
    p.recompute = true;
    return true;
}

bool TracePixel::FisheyeRay(Ray& ray, CameraRayPoint& p) const
{
    const double X = p.xs() * cameraLengthRight;
    const double Y = p.ys() * cameraLengthUp;
    const double rad = std::sqrt(X * X + Y * Y);
    if (rad > 1.0)
        return false;
    const double phi = PolarAngle(X, Y, rad);
    const double theta = rad * camera.angle * kPi / 360.0;
    ray.Direction() = LensDirection(cameraRight, cameraUp, cameraDirection, phi, theta);
    p.px = phi;
    p.py = theta;
    return true;
}

bool TracePixel::UltraWideAngleRay(Ray& ray, CameraRayPoint& p) const
{
    const double a = p.x0 * camera.angle * kPi / 180.0;
    const double b = p.y0 * aspectRatio * camera.angle * kPi / 180.0;
    ray.Direction() =
        cameraDirection * (std::cos(a) * std::cos(b)) + cameraRight * std::sin(a) + cameraUp * std::sin(b);
    p.px = a;
    p.py = b;
    return true;
}

bool TracePixel::OmnimaxRay(Ray& ray, CameraRayPoint& p) const
{
    double X = p.xs();
    double Y;
    if (aspectRatio <= 1.0)
        Y = p.ys() / aspectRatio;
    else if (aspectRatio > kOmnimaxWideAspect)
    {
        X = p.xs() * aspectRatio * kOmnimaxWideScale;
        Y = (p.ys() - 1.0) * kOmnimaxWideScale + 1.0;
    }
    else
        Y = (p.ys() - 1.0) / aspectRatio + 1.0;
    const double rad = std::sqrt(X * X + Y * Y);
    if (rad > 1.0)
        return false;
    const double phi = PolarAngle(X, Y, rad);
    const double rad2 = rad * rad;
    const double theta = rad * (1.411269 - 0.09439 * rad2 + 0.25674 * rad2 * rad2);
    // Directions bent back behind the lens plane are cut off.
    if (std::sin(phi) * std::sin(theta) < -(1.0 + DBL_EPSILON) * std::cos(theta))
        return false;
    ray.Direction() = LensDirection(cameraRight, cameraUp, cameraDirection, phi, theta);
    p.px = phi;
    p.py = theta;
    return true;
}

bool TracePixel::PanoramicRay(Ray& ray, CameraRayPoint& p) const
{
    const double a = (1.0 - p.x / p.width) * kPi;
    const double b = p.ys() * kPi / 2.0;
    // Straight up or down the tangent has no finite value.
    double slope;
    if (std::fabs(kPi / 2.0 - std::fabs(b)) < 1e-10)
        slope = b > 0.0 ? 2e10 : -2e10;
    else
        slope = std::tan(b);
    ray.Direction() = cameraRight * std::cos(a) + cameraUp * slope + cameraDirection * std::sin(a);
    p.px = a;
    p.py = b;
    return true;
}

// Cylinder 1: the cylinder's axis along up, the rays from the location.
bool TracePixel::Cylinder1Ray(Ray& ray, CameraRayPoint& p) const
{
    const double a = p.x0 * camera.angle * kPi / 180.0;
    const double v = p.y0 * aspectRatio;
    ray.Direction() = cameraRight * std::sin(a) + cameraUp * v + cameraDirection * std::cos(a);
    p.px = a;
    p.py = v;
    return true;
}

// Cylinder 2: the axis along right, the rays from the location.
bool TracePixel::Cylinder2Ray(Ray& ray, CameraRayPoint& p) const
{
    const double u = p.x0 * aspectRatio;
    const double b = p.y0 * camera.angle * kPi / 180.0;
    ray.Direction() = cameraRight * u + cameraUp * std::sin(b) + cameraDirection * std::cos(b);
    p.px = u;
    p.py = b;
    return true;
}

// Cylinder 3: the axis along up, the rays from points along it.
bool TracePixel::Cylinder3Ray(Ray& ray, CameraRayPoint& p) const
{
    const double a = p.x0 * camera.angle * kPi / 180.0;
    const double v = p.y0 * aspectRatio;
    ray.Direction() = cameraRight * std::sin(a) + cameraDirection * std::cos(a);
    ray.Origin() = cameraLocation + cameraUp * v;
    p.px = a;
    p.py = v;
    p.recompute = true;
    return true;
}

// Cylinder 4: the axis along right, the rays from points along it.
bool TracePixel::Cylinder4Ray(Ray& ray, CameraRayPoint& p) const
{
    const double u = p.x0 * aspectRatio;
    const double b = p.y0 * camera.angle * kPi / 180.0;
    ray.Direction() = cameraUp * std::sin(b) + cameraDirection * std::cos(b);
    ray.Origin() = cameraLocation + cameraRight * u;
    p.px = u;
    p.py = b;
    p.recompute = true;
    return true;
}

bool TracePixel::SphericalRay(Ray& ray, CameraRayPoint& p) const
{
    const double a = p.x0 * camera.h_angle * kPi / 180.0;
    const double b = p.y0 * camera.v_angle * kPi / 180.0;
    // Tilted about the right axis, then turned about the up axis.
    Vector3d& direction = ray.Direction();
    Transform_Struct rotation;
    Compute_Axis_Rotation_Transform(&rotation, cameraRight, -b);
    MTransPoint(direction.data(), cameraDirection.data(), &rotation);
    Compute_Axis_Rotation_Transform(&rotation, cameraUp, a);
    MTransPoint(direction.data(), direction.data(), &rotation);
    p.px = a;
    p.py = b;
    return true;
}

bool TracePixel::MeshRay(Ray& ray, CameraRayPoint& p, unsigned int rayIndex) const
{
    if (camera.meshes.empty() || !(p.width >= 1.0 && p.height >= 1.0))
        return false;
    // The position clamped into the image; int() truncates toward zero.
    const double cx = std::clamp(p.x, 0.0, std::max(p.width - 1.0, 0.0));
    const double cy = std::clamp(p.y, 0.0, std::max(p.height - 1.0, 0.0));
    const std::uint64_t column = std::uint64_t(cx);
    const std::uint64_t row = std::uint64_t(cy);
    const std::uint64_t width = std::uint64_t(p.width);

    const Mesh* mesh = nullptr;
    Vector3d origin;
    Vector3d direction;
    if (camera.mesh_distribution <= 2)
    {
        std::uint64_t n;
        switch (camera.mesh_distribution)
        {
        case 0:
            // One mesh per ray; a lens sample index may exceed the meshes.
            if (rayIndex >= camera.meshes.size())
                return false;
            mesh = static_cast<const Mesh*>(camera.meshes[rayIndex]);
            n = column + width * row;
            break;
        case 1:
        {
            // The faces of all meshes numbered in a row, ray after ray.
            const std::uint64_t total = camera.mesh_face_counts.empty() ? 0 : camera.mesh_face_counts.back();
            n = std::uint64_t(rayIndex) * total + column + width * row;
            if (n >= total)
                return false;
            std::size_t m = 0;
            while (m + 1 < camera.meshes.size() && m < camera.mesh_face_counts.size() &&
                   camera.mesh_face_counts[m] <= n)
                ++m;
            if (m > 0)
                n -= camera.mesh_face_counts[m - 1];
            mesh = static_cast<const Mesh*>(camera.meshes[m]);
            break;
        }
        default:
        {
            // The meshes side by side across the image, each as wide as the
            // image over their number.
            const std::size_t count = camera.meshes.size();
            const std::size_t m = std::min(std::size_t(double(count) * cx / p.width), count - 1);
            mesh = static_cast<const Mesh*>(camera.meshes[m]);
            n = column + (width / count) * row;
            break;
        }
        }
        const Mesh_Data& data = *mesh->data;
        if (n >= std::uint64_t(data.triangle_count))
            return false;
        const Mesh_Triangle_Struct& face = data.triangles[n];
        // The centroid in single precision.
        for (int k = 0; k < 3; ++k)
            origin[k] = (data.vertices[face.vertex[0]][k] + data.vertices[face.vertex[1]][k] +
                         data.vertices[face.vertex[2]][k]) *
                        (1.0f / 3.0f);
        for (int k = 0; k < 3; ++k)
            direction[k] = data.normals[face.face_normal][k];
    }
    else
    {
        // The face of the first mesh whose uv triangle holds the position.
        mesh = static_cast<const Mesh*>(camera.meshes.front());
        const Mesh_Data& data = *mesh->data;
        const double u = (cx - 0.5) / p.width;
        const double v = 1.0 - (cy + 0.5) / p.height;
        const std::vector<std::uint32_t>& uBin = camera.u_bins[MeshCameraBin(u)];
        const std::vector<std::uint32_t>& vBin = camera.v_bins[MeshCameraBin(v)];
        const std::uint64_t faces = std::uint64_t(std::max<std::int64_t>(data.triangle_count, 0));
        const std::size_t words = std::min({std::size_t((faces + 31) / 32), uBin.size(), vBin.size()});
        const Mesh_Triangle_Struct* found = nullptr;
        double w1 = 0.0;
        double w2 = 0.0;
        double w3 = 0.0;
        for (std::size_t i = 0; i < words && found == nullptr; ++i)
        {
            const std::uint32_t candidates = uBin[i] & vBin[i];
            for (unsigned int j = 0; j < 32 && found == nullptr; ++j)
            {
                if ((candidates & (1u << j)) == 0)
                    continue;
                const std::uint64_t t = 32 * std::uint64_t(i) + j;
                if (t >= faces)
                    break;
                const Mesh_Triangle_Struct& face = data.triangles[t];
                const double a1 = data.uvs[face.uv[0]][0], b1 = data.uvs[face.uv[0]][1];
                const double a2 = data.uvs[face.uv[1]][0], b2 = data.uvs[face.uv[1]][1];
                const double a3 = data.uvs[face.uv[2]][0], b3 = data.uvs[face.uv[2]][1];
                const double den = (a2 - a1) * (b3 - b1) - (a3 - a1) * (b2 - b1);
                // A face without uv area holds no position.
                if (!(std::fabs(den) >= kMeshCameraMinUVArea))
                    continue;
                w1 = ((a2 - u) * (b3 - v) - (a3 - u) * (b2 - v)) / den;
                w2 = ((a3 - u) * (b1 - v) - (b3 - v) * (a1 - u)) / den;
                w3 = ((a1 - u) * (b2 - v) - (a2 - u) * (b1 - v)) / den;
                if (w1 >= 0.0 && w2 >= 0.0 && w3 >= 0.0)
                    found = &face;
            }
        }
        if (found == nullptr)
            return false;
        Vector3d corner[3];
        for (int k = 0; k < 3; ++k)
            for (int axis = 0; axis < 3; ++axis)
                corner[k][axis] = data.vertices[found->vertex[k]][axis];
        origin = corner[0] * w1 + corner[1] * w2 + corner[2] * w3;
        for (int k = 0; k < 3; ++k)
            direction[k] = data.normals[found->face_normal][k];
        // Only a smooth face has vertex normals to interpolate.
        if (camera.smooth && found->Smooth())
            mesh->Smooth_Mesh_Normal(direction, found, origin);
    }

    // The camera's location z moves the origin along the normal; a
    // direction with negative z turns the rays round.
    origin += direction * camera.location[2];
    if (camera.direction[2] < -kCameraEpsilon)
        direction = -direction;
    if (mesh->objectTransform != nullptr)
    {
        Vector3d moved;
        MTransPoint(moved, origin, mesh->objectTransform);
        origin = moved;
        MTransNormal(moved, direction, mesh->objectTransform);
        direction = moved;
    }
    ray.Origin() = origin;
    ray.Direction() = direction;
    return true;
}

void TracePixel::InitRayContainerState(Ray& ray, bool recompute)
{
    if (!recompute && !precomputeContainingInteriors)
    {
        ray.AppendInteriors(containingInteriors);
        return;
    }

    // The flag is cleared only once the list is complete, so that a list cut
    // short by its limit is never reused.
    containingInteriors.clear();
    containingObjects.clear();

    sceneQuery.ContainingObjects(ray.Origin(), containingObjects);

    // Each traversal finds the objects in an order of its own; the interiors
    // a ray starts in must not depend on it.
    OrderOutermostFirst(containingObjects);
    for (const ObjectBase* object : containingObjects)
        containingInteriors.push_back(object->interior);
    precomputeContainingInteriors = false;

    ray.AppendInteriors(containingInteriors);
}

void TracePixel::InitRayContainerStateTree(Ray& ray, const BBox_Tree_Struct* node)
{
    sceneQuery.ContainingObjectsInTree(ray.Origin(), node, containingObjects);
}

} // namespace qel
