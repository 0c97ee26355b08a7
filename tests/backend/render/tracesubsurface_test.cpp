// Subsurface light transport on a tracer over small in-memory scenes: the
// Fresnel transmittance, the refracted direction, the tangent frame, the
// dipole profile against its formula evaluated here, the base point and the
// surface samples against the geometry, the sample counts, the CSG
// membership test, and a surface without subsurface data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/csg.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/texture/texture.h"
#include "qelmem.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Interior;
using qel::Intersection;
using qel::Ray;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::Trace;
using qel::Vector3d;

constexpr double kPi = 3.14159265358979323846;
// Passed as a scattering or absorption coefficient to reach the limits of the dipole profile.
constexpr double kInf = std::numeric_limits<double>::infinity();

void ExpectVector(const Vector3d& v, const Vector3d& expected, double tolerance = 1e-12)
{
    EXPECT_NEAR(v.x(), expected.x(), tolerance);
    EXPECT_NEAR(v.y(), expected.y(), tolerance);
    EXPECT_NEAR(v.z(), expected.z(), tolerance);
}

// Opens the steps that need a tracer with a scene. The formula tests below need neither, as they
// call static functions of Trace directly.
class SubsurfaceTrace : public Trace
{
public:
    using Trace::ComputeDiffuseContribution;
    using Trace::ComputeDiffuseSampleBase;
    using Trace::ComputeDiffuseSamplePoint;
    using Trace::ComputeSubsurfaceScattering;
    using Trace::Trace;
};

// Counts the indirect-light queries, one per diffuse sample that lands on
// the object, and the stochastic count each one sees.
class CountingRadiosity : public Trace::RadiosityFunctor
{
public:
    // Leaves the colour alone, so a query adds no light and the tests can look at the calls by
    // themselves. The ticket is read during the call, because the counts in it are raised for the
    // samples and restored afterwards.
    void ComputeAmbient(const Vector3d&, const Vector3d&, const Vector3d&, RGBColour&, double,
                        Trace::TraceTicket& ticket) override
    {
        ++calls;
        counts.push_back(ticket.stochasticCount);
        depths.push_back(ticket.stochasticDepth);
    }
    // Never refuses on account of the trace level, so that the number of calls depends on the
    // sampling alone.
    bool CheckRadiosityTraceLevel(const Trace::TraceTicket&) override { return true; }

    int calls = 0;
    std::vector<unsigned int> counts;
    std::vector<int> depths;
};

TEST(SubsurfaceFormulaTest, FresnelTransmittance)
{
    struct Case
    {
        double angle, eta, expected;
    };
    // Normal incidence: 1 - ((eta - 1) / (eta + 1))^2. Beyond the critical
    // angle (eta < 1, sin angle > eta) nothing passes.
    for (const Case& c : {Case{0.0, 1.0, 1.0}, Case{0.0, 1.5, 0.96}, Case{std::acos(0.17), 0.5, 0.0},
                          Case{kPi / 3.0, 0.8, 0.0}})
        EXPECT_NEAR(Trace::ComputeFt(c.angle, c.eta), c.expected, 1e-12) << c.angle << " " << c.eta;

    // 60 degrees into eta 1.5, by the Fresnel formula worked out here.
    const double ci = 0.5, g = std::sqrt(0.25 + 2.25 - 1.0);
    // Here g^2 = eta^2 + cos^2 - 1 = 1.5. The reflected fraction f comes to about 0.089, so about
    // 0.911 is transmitted.
    const double f = 0.5 * std::pow((g - ci) / (g + ci), 2) *
                     (1.0 + std::pow(ci * (g + ci) - 1.0, 2) / std::pow(ci * (g - ci) + 1.0, 2));
    EXPECT_NEAR(Trace::ComputeFt(kPi / 3.0, 1.5), 1.0 - f, 1e-12);
}

TEST(SubsurfaceFormulaTest, RefractedDirectionFollowsSnellAndReportsTotalReflection)
{
    const double s = std::sqrt(0.5);
    // The ray arrives at 45 degrees and eta is 1 / 1.5, the near index over the far one, so the
    // sine falls from 0.707 to 0.471.
    const double sinT = s / 1.5;
    const Vector3d bent(sinT, -std::sqrt(1.0 - sinT * sinT), 0.0);
    struct Case
    {
        Vector3d v, n;
        double eta;
        Vector3d expected;
    };
    // The first case has an eta other than 1 but runs along the normal, where there is nothing to
    // bend. The last has a direction of length 3 and a normal of length 4, and must still give the
    // same unit vector.
    for (const Case& c : {
             Case{Vector3d(0, -1, 0), Vector3d(0, 1, 0), 0.8, Vector3d(0, -1, 0)},
             Case{Vector3d(s, -s, 0), Vector3d(0, 1, 0), 1.0 / 1.5, bent},
             // A normal on the ray's side is turned; lengths do not matter.
             Case{Vector3d(s, -s, 0), Vector3d(0, -1, 0), 1.0 / 1.5, bent},
             Case{Vector3d(3 * s, -3 * s, 0), Vector3d(0, 4, 0), 1.0 / 1.5, bent},
         })
    {
        Vector3d t;
        // Stops on failure, since t is written only when a refracted direction exists, as the
        // check after the loop shows.
        ASSERT_TRUE(Trace::SSLTComputeRefractedDirection(c.v, c.n, c.eta, t));
        ExpectVector(t, c.expected);
    }

    // Out of glass at 60 degrees: sin 60 x 1.5 > 1.
    Vector3d untouched(7, 7, 7);
    EXPECT_FALSE(Trace::SSLTComputeRefractedDirection(Vector3d(std::sqrt(0.75), -0.5, 0), Vector3d(0, 1, 0),
                                                      1.5, untouched));
    // On total reflection the output keeps its old value, so a caller has to look at the returned
    // flag before using it.
    ExpectVector(untouched, Vector3d(7, 7, 7));
}

TEST(SubsurfaceFormulaTest, OrthogonalZeroesTheSmallestComponent)
{
    const double r2 = std::sqrt(2.0), r13 = std::sqrt(13.0);
    struct Case
    {
        Vector3d v, expected;
    };
    // The component of smallest magnitude becomes zero, the other two change places and one of
    // them changes sign: (1, 2, 3) gives (0, 3, -2). The sign is ignored in the comparison, so -1
    // is the smallest of (3, -1, 2). The zero vector must stay zero instead of being divided by
    // its length.
    for (const Case& c : {
             Case{Vector3d(1, 1, 1), Vector3d(0, 1, -1) / r2},
             // Neither |y| > |x| nor |y| > |z|: the third rule.
             Case{Vector3d(1, 0, 0), Vector3d(0, 0, 1)},
             Case{Vector3d(0, 0, 0), Vector3d(0, 0, 0)},
             Case{Vector3d(1, 2, 3), Vector3d(0, 3, -2) / r13},
             Case{Vector3d(2, 3, 1), Vector3d(3, -2, 0) / r13},
             Case{Vector3d(3, -1, 2), Vector3d(-2, 0, 3) / r13},
         })
    {
        ExpectVector(c.v.orthogonal(), c.expected);
        EXPECT_NEAR(dot(c.v.orthogonal(), c.v), 0.0, 1e-12);
    }

    // Three different nonzero components, so that no axis of the frame comes out right by
    // accident. The frame has to be orthonormal, but its handedness is not fixed here.
    const Vector3d n = Vector3d(0.3, -0.4, 0.866).normalized();
    Vector3d u, w;
    Trace::ComputeSurfaceTangents(n, u, w);
    EXPECT_NEAR(u.length(), 1.0, 1e-12);
    EXPECT_NEAR(w.length(), 1.0, 1e-12);
    EXPECT_NEAR(dot(u, n), 0.0, 1e-12);
    EXPECT_NEAR(dot(w, n), 0.0, 1e-12);
    EXPECT_NEAR(dot(u, w), 0.0, 1e-12);
}

TEST(SubsurfaceFormulaTest, SampleCountsShareTheEnclosingStochasticSampling)
{
    struct Case
    {
        int scene;
        unsigned int stochastic;
        int expected;
    };
    // The scene's count is divided by the enclosing count and rounded up: 50 / 4 = 12.5 gives 13,
    // and 53 / 4 gives 14, so one sample is left even for 1 / 9. An enclosing count of 0 means
    // that there is none and does not divide; a negative scene count gives 0.
    for (const Case& c : {Case{50, 0, 50}, Case{50, 4, 13}, Case{50, 1, 50}, Case{52, 4, 13}, Case{53, 4, 14},
                          Case{1, 9, 1}, Case{0, 0, 0}, Case{-3, 4, 0}})
        EXPECT_EQ(Trace::SubsurfaceSampleCount(c.scene, c.stochastic), c.expected)
            << c.scene << " / " << c.stochastic;
}

TEST(SubsurfaceFormulaTest, ObjectInCsgWalksEveryLevel)
{
    // The sphere sits two levels down and the box one level down, so a search of the direct
    // children alone would miss the sphere. The inner objects are freed through outer, while stray
    // belongs to no union and has its own pointer.
    qel_test::ObjectPtr<qel::CSGUnion> outer(new qel::CSGUnion());
    auto* inner = new qel::CSGUnion();
    auto* sphere = new qel::Sphere();
    auto* box = new qel::Box();
    inner->children.push_back(sphere);
    outer->children.push_back(inner);
    outer->children.push_back(box);
    qel_test::ObjectPtr<qel::Sphere> stray(new qel::Sphere());

    EXPECT_TRUE(Trace::IsObjectInCSG(sphere, outer.get()));
    EXPECT_TRUE(Trace::IsObjectInCSG(sphere, inner));
    // An object counts as a member of itself, whether it is a plain shape or a union. The search
    // goes downwards only, so a union is not found in its own child, and a null tree contains
    // nothing.
    EXPECT_TRUE(Trace::IsObjectInCSG(sphere, sphere));
    EXPECT_TRUE(Trace::IsObjectInCSG(outer.get(), outer.get()));
    EXPECT_FALSE(Trace::IsObjectInCSG(box, inner));
    EXPECT_FALSE(Trace::IsObjectInCSG(outer.get(), sphere));
    EXPECT_FALSE(Trace::IsObjectInCSG(stray.get(), outer.get()));
    EXPECT_FALSE(Trace::IsObjectInCSG(box, sphere));
    EXPECT_FALSE(Trace::IsObjectInCSG(sphere, nullptr));
}

// Tests add shapes, call Start and then use the steps of the tracer. The scene has no light
// sources, so indirect-light queries are the one sign of diffuse sampling.
class SubsurfaceTraceTest : public qel_test::TraceFixture<>
{
protected:
    void SetUp() override
    {
        NewScene();
        scene->useSubsurface = true;
        // One scene unit is 10 mm. Positions in the tests are in units, while the profile and the
        // sample areas are in millimetres, hence the factors of 10 below.
        scene->mmPerUnit = 10.0;
        scene->atmosphereIOR = 1.0;
        scene->atmosphereDispersion = 1.0;
        scene->backgroundColour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        finish = qel::Create_Finish();
        finish->use_subsurface = true;
        finish->raw_diffuse = 1.0f;
        for (float& t : finish->subsurface_translucency)
            t = 1.0f;
    }
    // One test runs this by hand between its cases, and the framework runs it again at the end.
    // The object list is therefore cleared and finish set to null. The tracer and the thread go
    // before the objects they refer to.
    void TearDown() override
    {
        trace.reset();
        thread.reset();
        qel::Destroy_Object(scene->objects);
        scene->objects.clear();
        QEL_FREE(finish);
        finish = nullptr;
    }

    // An interior of index 1 with its albedo table.
    static Interior* Translucent()
    {
        auto* interior = new Interior();
        // The same index as the atmosphere, so light crosses the surface without bending and
        // without Fresnel loss, and the table below is built for the same value.
        interior->ior = 1.0f;
        interior->subsurface = std::make_shared<qel::SubsurfaceInterior>(1.0);
        return interior;
    }
    // The interior may be null, which leaves the shape without one. Geometry has to be set first,
    // as the bounding box is computed here, and the scene then keeps the object until TearDown.
    template <class Shape> Shape* Add(Shape* shape, Interior* interior)
    {
        shape->texture = qel_test::PlainTexture(RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f));
        shape->interior = interior;
        shape->Compute_BBox();
        scene->objects.push_back(shape);
        return shape;
    }
    qel::Box* Slab(double z0, double z1, Interior* interior)
    {
        auto* b = new qel::Box();
        b->corner1 = Vector3d(-5, -5, z0);
        b->corner2 = Vector3d(5, 5, z1);
        return Add(b, interior);
    }
    qel::Sphere* Ball(double radius, Interior* interior)
    {
        auto* s = new qel::Sphere();
        s->center = Vector3d(0, 0, 0);
        s->radius = radius;
        return Add(s, interior);
    }

    // Comes after the shapes are added. The functor is taken by reference, so a test can read its
    // own counter after tracing.
    SubsurfaceTrace& Start(Trace::RadiosityFunctor& functor)
    {
        StartThread();
        trace = std::make_unique<SubsurfaceTrace>(scene, thread.get(), qel_test::kFullQuality, cooperate,
                                                  media, functor);
        return *trace;
    }
    SubsurfaceTrace& Start() { return Start(radiosity); }

    Trace::TraceTicket Ticket() const { return Trace::TraceTicket(5, 1.0 / 255.0, false); }

    qel::Finish_Struct* finish = nullptr;
    std::unique_ptr<SubsurfaceTrace> trace;
};

TEST_F(SubsurfaceTraceTest, DipoleProfileWithIndexOneMatchesItsFormula)
{
    qel::Sphere* ball = Ball(1.0, Translucent());
    SubsurfaceTrace& t = Start();
    // Exit at the origin seen straight on, entry 1 mm away lit straight on.
    const Intersection out(1.0, Vector3d(0, 0, 0), Vector3d(0, 0, 1), ball);
    // 0.1 units at 10 mm per unit is the distance of 1 mm that stands as r^2 = 1 in the formula
    // below.
    const Vector3d up(0, 0, 1), entry(0.1, 0, 0);

    // With eta 1: no Fresnel loss, Fdr 0, A 1, so zv = 7 zr / 3.
    const auto profile = [](double sps, double sa)
    {
        // For coefficients 1 and 0.5, spt is 1.5, alpha 2/3 and tr the root of 3 x 0.5 x 1.5,
        // which is 1.5. The real source then lies at a depth of 0.667 mm and the virtual one at
        // 1.556 mm.
        const double spt = sps + sa, alpha = sps / spt, tr = std::sqrt(3.0 * sa * spt);
        const double zr = 1.0 / spt, zv = 7.0 * zr / 3.0;
        const double dr = std::sqrt(zr * zr + 1.0), dv = std::sqrt(zv * zv + 1.0);
        return alpha / (4.0 * kPi) *
               ((1.0 / dr + tr) * zr * std::exp(-tr * dr) / (dr * dr) +
                (1.0 / dv + tr) * zv * std::exp(-tr * dv) / (dv * dv));
    };
    struct Case
    {
        double sps, sa, expected;
    };
    for (const Case& c : {
             Case{1.0, 0.5, profile(1.0, 0.5)},
             Case{4.0, 0.01, profile(4.0, 0.01)},
             // No absorption: sigma_tr is 0, nothing to take the root of.
             Case{1.0, 0.0, profile(1.0, 0.0)},
             // The limits of a channel that does not scatter or absorbs
             // everything: no light, never a NaN.
             Case{kInf, 1.0, 0.0},
             Case{1.0, kInf, 0.0},
             Case{kInf, kInf, 0.0},
             Case{0.0, 1.0, 0.0},
         })
    {
        // A negative start cannot be taken for a result, so the cases that expect 0 show that zero
        // was really written.
        double sd = -1.0;
        t.ComputeDiffuseContribution(out, up, entry, up, up, sd, c.sps, c.sa, 1.0);
        // The tolerance is absolute for values up to 1 and grows with the expected value above
        // that.
        EXPECT_NEAR(sd, c.expected, 1e-12 * std::max(1.0, c.expected)) << c.sps << " " << c.sa;
        EXPECT_TRUE(std::isfinite(sd));
    }
}

TEST_F(SubsurfaceTraceTest, BasePointStopsAtTheFarSideOrBeforeAnotherObject)
{
    struct Case
    {
        double radius;
        bool otherObject;
        double expectedZ;
    };
    // A slab from z = 0 to 1 seen from -z; with another object: a plane
    // across it at z = 0.3 of its own interior.
    for (const Case& c : {
             // The base point goes in by the radius unless something is closer. At 0.4 the far
             // side at 1 lies beyond 0.8, so the radius holds; at 0.6 it lies within 1.2 and half
             // the thickness is used. The plane at 0.3 matters for radius 0.6 but not for 0.2.
             Case{0.4, false, 0.4},        // the far side beyond 2 x radius
             Case{0.6, false, 0.5},        // halfway to the far side
             Case{0.6, true, 0.3 - 1e-10}, // just short of the other object
             Case{0.2, true, 0.2},         // the other object beyond the radius
         })
    {
        // Each case needs its own scene, since the plane must not stay behind for the next one.
        // The framework has already run SetUp once, so it is torn down first.
        TearDown();
        SetUp();
        qel::Box* slab = Slab(0.0, 1.0, Translucent());
        if (c.otherObject)
        {
            auto* plane = new qel::Plane();
            plane->normal = Vector3d(0, 0, 1);
            plane->distance = -0.3;
            Add(plane, Translucent());
        }
        SubsurfaceTrace& t = Start();
        const Intersection hit(5.0, Vector3d(0, 0, 0), Vector3d(0, 0, -1), slab);
        Vector3d base;
        t.ComputeDiffuseSampleBase(base, hit, Vector3d(0, 0, -1), c.radius, Ticket());
        // The tolerance is a thousandth of the 1e-10 gap kept before the other object, so a base
        // point lying on that object would fail.
        ExpectVector(base, Vector3d(0, 0, c.expectedZ), 1e-13);
    }
}

TEST_F(SubsurfaceTraceTest, SurfaceSampleWeightIsItsAreaWithGrazingCosinesHeldAtOneHundredth)
{
    // A base point just above the plane z = 0: half the directions escape,
    // the others hit at the cosine h / r, some of them grazing.
    auto* plane = new qel::Plane();
    plane->normal = Vector3d(0, 0, 1);
    plane->distance = 0.0;
    Add(plane, Translucent());
    SubsurfaceTrace& t = Start();
    Trace::TraceTicket ticket = Ticket();

    const double h = 0.01;
    const Vector3d base(0.0, 0.0, h);
    int escaped = 0, grazing = 0, hits = 0;
    // The bounds are loose enough for random directions. About 2000 draws should go each way, and
    // a cosine between 0 and 0.01 comes up in about one of 200, some 20 times in all.
    for (int i = 0; i < 4000; ++i)
    {
        Intersection sample;
        double weight = -1.0;
        t.ComputeDiffuseSamplePoint(base, sample, weight, ticket);
        // A direction that meets nothing leaves the object null and gives weight 0, so it counts
        // as a sample that brings no light.
        if (sample.object == nullptr)
        {
            EXPECT_EQ(weight, 0.0);
            ++escaped;
            continue;
        }
        ++hits;
        const double r = (sample.point - base).length();
        const double c = h / r;
        grazing += c < 0.01 ? 1 : 0;
        // The area of the sphere through the hit point, in square millimetres, divided by the
        // cosine there. Straight down, r is 0.1 mm and the weight about 0.126. The lower bound of
        // 0.01 keeps a grazing hit from receiving an enormous weight.
        const double expected = 4.0 * kPi * (r * 10.0) * (r * 10.0) / std::max(c, 0.01);
        // Compared as a ratio, because the weights differ by many orders of magnitude between a
        // hit straight below and a grazing one far away.
        EXPECT_NEAR(weight / expected, 1.0, 1e-9) << "cosine " << c;
        EXPECT_NEAR(std::fabs(sample.normal.z()), 1.0, 1e-12);
    }
    EXPECT_GT(escaped, 1500);
    EXPECT_GT(hits, 1500);
    EXPECT_GT(grazing, 0);
}

TEST_F(SubsurfaceTraceTest, DiffuseSampleCountsFollowThePretraceAndStochasticRules)
{
    qel::Sphere* ball = Ball(1.0, Translucent());
    scene->radiositySettingsEnabled = true;
    scene->subsurfaceUseRadiosity = true;
    scene->subsurfaceSamplesDiffuse = 50;
    scene->subsurfaceSamplesRotations = 50;
    CountingRadiosity counting;
    SubsurfaceTrace& t = Start(counting);
    const Intersection hit(4.0, Vector3d(0, 0, -1), Vector3d(0, 0, -1), ball);

    struct Case
    {
        bool pretrace;
        unsigned int stochastic;
        int samples;
    };
    // From inside a sphere every sample lands on it and asks for indirect
    // light once.
    for (const Case& c : {Case{false, 0, 50}, Case{false, 4, 13}, Case{true, 0, 1}, Case{true, 4, 1}})
    {
        // Reset by assignment, in place, because the tracer was given this very object in Start
        // and goes on calling it.
        counting = CountingRadiosity();
        const Ray ray(Vector3d(0, 0, -5), Vector3d(0, 0, 1), Ray::PrimaryRay, false, false, false, false,
                      c.pretrace);
        Trace::TraceTicket ticket = Ticket();
        ticket.stochasticCount = c.stochastic;
        RGBColour colour;
        t.ComputeSubsurfaceScattering(finish, RGBColour(0.5f), hit, ray, hit.normal, colour, 1.0, ticket);
        EXPECT_EQ(counting.calls, c.samples) << c.pretrace << " " << c.stochastic;
        // During the samples the count is the enclosing one times the number taken: 4 x 13 = 52,
        // or 4 for a pretrace ray. Without enclosing sampling it stays 0.
        for (unsigned int seen : counting.counts)
            EXPECT_EQ(seen, c.stochastic * unsigned(c.samples));
        for (int depth : counting.depths)
            EXPECT_EQ(depth, 1);
        // The ticket goes on to serve the caller, so the count, the depth and the recursion depth
        // must all be back at their earlier values.
        EXPECT_EQ(ticket.stochasticCount, c.stochastic);
        EXPECT_EQ(ticket.stochasticDepth, 0);
        EXPECT_EQ(ticket.subsurfaceRecursionDepth, 0);
    }
}

TEST_F(SubsurfaceTraceTest, SurfaceWithoutSubsurfaceDataAddsNothing)
{
    // Indirect light is switched on so that a query would be counted if one were made; with it
    // off, zero calls would prove nothing.
    scene->radiositySettingsEnabled = true;
    scene->subsurfaceUseRadiosity = true;
    qel::Sphere* bare = Ball(1.0, nullptr);
    auto* plain = new Interior();
    plain->ior = 1.5f;
    qel::Box* clear = Slab(3.0, 4.0, plain);
    CountingRadiosity counting;
    SubsurfaceTrace& t = Start(counting);
    const Ray ray(Vector3d(0, 0, -5), Vector3d(0, 0, 1), Ray::PrimaryRay);

    // A shape without an interior, a shape whose interior has no subsurface data, and a hit
    // without an object. The hit is otherwise the same, so the object alone decides.
    for (qel::ObjectBase* object : {static_cast<qel::ObjectBase*>(bare), static_cast<qel::ObjectBase*>(clear),
                                    static_cast<qel::ObjectBase*>(nullptr)})
    {
        const Intersection hit(4.0, Vector3d(0, 0, -1), Vector3d(0, 0, -1), object);
        Trace::TraceTicket ticket = Ticket();
        // Three different nonzero values show that the colour is neither cleared nor added to.
        RGBColour colour(0.25f, 0.5f, 0.75f);
        t.ComputeSubsurfaceScattering(finish, RGBColour(0.5f), hit, ray, hit.normal, colour, 1.0, ticket);
        EXPECT_EQ(colour, RGBColour(0.25f, 0.5f, 0.75f));
        EXPECT_EQ(ticket.stochasticDepth, 0);
    }
    EXPECT_EQ(counting.calls, 0);
}

} // namespace
