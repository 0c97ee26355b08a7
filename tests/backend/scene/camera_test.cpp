/*
 * Checks how a camera starts out, how it owns its normal, bokeh, transform and meshes through
 * copying and assignment, and how transforms move its vectors. One helper fills a camera with
 * every kind of part, and two comparison helpers split the result into values that must match and
 * pointers that must differ. Meshes are scripted objects that report copies and destructions to
 * counters, so leaks and double copies appear as wrong numbers. Counters are declared before the
 * cameras that use them, because the meshes still report to them while a camera is being
 * destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/scene/camera.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "testsupport/scriptedobject.h"

namespace
{

using qel::Camera;
using qel::Vector3d;
using qel_test::ScriptedObject;

// Allows 1e-12 per component, since rotations go through trigonometric functions and do not land
// on exact values.
void ExpectNear(const Vector3d& actual, const Vector3d& expected, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << what << " component " << i;
}

// Compares exactly and looks at the inverse as well, so a transform whose two halves have drifted
// apart does not count as identity.
bool IsIdentity(const qel::Transform_Struct* t)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            const double want = r == c ? 1.0 : 0.0;
            if (t->matrix[r][c] != want || t->inverse[r][c] != want)
                return false;
        }
    return true;
}

// A mesh stand-in whose copy fails.
class UncopyableMesh : public ScriptedObject
{
public:
    using ScriptedObject::ScriptedObject;
    // Throws before touching the counters, so a failed copy is not counted as a copy.
    qel::ObjectBase* Copy() override { throw std::runtime_error("copy failed"); }
};

// A camera with every owned part and list filled in, its meshes counted in
// counters.
void Furnish(Camera& camera, ScriptedObject::Counters* counters)
{
    // The values set here differ from the camera's defaults, so a field forgotten by copying or
    // assignment would show its default instead.
    camera.location = Vector3d(1.0, 2.0, 3.0);
    camera.type = qel::MESH_CAMERA;
    camera.aperture = 0.5;
    camera.blur_samples_min = 4;
    camera.blur_samples_max = 16;
    camera.h_angle = 270.0;
    camera.mesh_distribution = 3;
    camera.rays_per_pixel = 2;
    camera.smooth = true;
    camera.max_ray_distance = 100.0;
    camera.normal = qel::Create_Tnormal();
    camera.normal->amount = 0.25f;
    camera.bokeh = qel::Create_Pigment();
    camera.bokeh->quick_colour = qel::RGBFTColour(0.1f, 0.2f, 0.3f);
    // Writes into the transform the camera already owns, so it must not be null here.
    qel::Compute_Translation_Transform(camera.transform, Vector3d(4.0, 5.0, 6.0));
    for (int i = 0; i < 2; ++i)
    {
        // The camera takes ownership of the mesh. Tags 10 and 11 identify the two meshes and their
        // copies.
        ScriptedObject* mesh = new ScriptedObject(counters);
        mesh->tag = 10 + i;
        camera.meshes.push_back(mesh);
    }
    camera.mesh_face_counts = {12, 20};
    // One bin in each of the two arrays is filled, at different indices, so mixing up the arrays
    // or their positions is noticed.
    camera.u_bins[0] = {0x5u};
    camera.v_bins[9] = {0xFFFF0000u};
}

// Covers the plain values and lists that Furnish sets; a field added there needs a line here as
// well. Owned pointers are left to ExpectOwnCopies, because they must not be equal.
void ExpectSameValues(const Camera& a, const Camera& b)
{
    EXPECT_EQ(a.location, b.location);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.aperture, b.aperture);
    EXPECT_EQ(a.blur_samples_min, b.blur_samples_min);
    EXPECT_EQ(a.blur_samples_max, b.blur_samples_max);
    EXPECT_EQ(a.h_angle, b.h_angle);
    EXPECT_EQ(a.mesh_distribution, b.mesh_distribution);
    EXPECT_EQ(a.rays_per_pixel, b.rays_per_pixel);
    EXPECT_EQ(a.smooth, b.smooth);
    EXPECT_EQ(a.max_ray_distance, b.max_ray_distance);
    EXPECT_EQ(a.mesh_face_counts, b.mesh_face_counts);
    for (int k = 0; k < qel::kCameraMeshBins; ++k)
    {
        EXPECT_EQ(a.u_bins[k], b.u_bins[k]) << "u bin " << k;
        EXPECT_EQ(a.v_bins[k], b.v_bins[k]) << "v bin " << k;
    }
}

// The copy owns parts of its own with the source's contents.
void ExpectOwnCopies(const Camera& copy, const Camera& source)
{
    // Both cameras need a normal and a bokeh, as the source's are dereferenced unchecked. A
    // failing ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_NE(copy.normal, nullptr);
    EXPECT_NE(copy.normal, source.normal);
    EXPECT_EQ(copy.normal->amount, source.normal->amount);
    ASSERT_NE(copy.bokeh, nullptr);
    EXPECT_NE(copy.bokeh, source.bokeh);
    EXPECT_EQ(copy.bokeh->quick_colour.blue(), source.bokeh->quick_colour.blue());
    ASSERT_NE(copy.transform, nullptr);
    EXPECT_NE(copy.transform, source.transform);
    EXPECT_EQ(copy.transform->matrix[3][2], source.transform->matrix[3][2]);
    // Equal sizes are required before the loop indexes both lists with the same counter.
    ASSERT_EQ(copy.meshes.size(), source.meshes.size());
    for (std::size_t i = 0; i < copy.meshes.size(); ++i)
    {
        EXPECT_NE(copy.meshes[i], source.meshes[i]);
        EXPECT_EQ(static_cast<ScriptedObject*>(copy.meshes[i])->tag,
                  static_cast<ScriptedObject*>(source.meshes[i])->tag);
    }
}

TEST(Camera, Defaults)
{
    const Camera c;
    // A perspective camera at the origin looking along +z, 1.33 wide at
    // distance 1.
    EXPECT_EQ(c.location, Vector3d(0.0, 0.0, 0.0));
    EXPECT_EQ(c.direction, Vector3d(0.0, 0.0, 1.0));
    EXPECT_EQ(c.up, Vector3d(0.0, 1.0, 0.0));
    EXPECT_EQ(c.right, Vector3d(1.33, 0.0, 0.0));
    EXPECT_EQ(c.sky, Vector3d(0.0, 1.0, 0.0));
    EXPECT_EQ(c.look_at, Vector3d(0.0, 0.0, 1.0));
    EXPECT_EQ(c.focal_point, Vector3d(0.0, 0.0, 1.0));
    // Negative by default, although focal_point lies at distance 1 in front of the camera.
    EXPECT_EQ(c.focal_distance, -1.0);
    EXPECT_EQ(c.aperture, 0.0);
    EXPECT_EQ(c.blur_samples_max, 0);
    EXPECT_EQ(c.blur_samples_min, 0);
    EXPECT_EQ(c.confidence, 0.9);
    EXPECT_EQ(c.variance, 0.0001);
    EXPECT_EQ(c.type, qel::PERSPECTIVE_CAMERA);
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.angle, 90.0);
    EXPECT_EQ(c.h_angle, 360.0);
    EXPECT_EQ(c.v_angle, 180.0);
    EXPECT_EQ(c.normal, nullptr);
    ASSERT_NE(c.transform, nullptr);
    EXPECT_TRUE(IsIdentity(c.transform));
    EXPECT_EQ(c.bokeh, nullptr);
    EXPECT_EQ(c.mesh_distribution, 0u);
    EXPECT_EQ(c.rays_per_pixel, 1u);
    EXPECT_FALSE(c.smooth);
    EXPECT_TRUE(c.meshes.empty());
    EXPECT_TRUE(c.mesh_face_counts.empty());
    for (int k = 0; k < qel::kCameraMeshBins; ++k)
        EXPECT_TRUE(c.u_bins[k].empty() && c.v_bins[k].empty()) << "bin " << k;
    EXPECT_EQ(c.max_ray_distance, 0.0);

    // Pins the numeric values, so inserting or reordering camera types is caught here.
    EXPECT_EQ(qel::MESH_CAMERA, 12);
    EXPECT_EQ(qel::SPHERICAL_CAMERA, 11);
}

TEST(Camera, CopyOwnsItsParts)
{
    ScriptedObject::Counters counters;
    Camera source;
    Furnish(source, &counters);
    {
        // The inner scope ends the copy's life early, which makes its destructions countable while
        // the source still exists.
        const Camera copy(source);
        ExpectSameValues(copy, source);
        ExpectOwnCopies(copy, source);
        // One copy for each of the two meshes, none made twice.
        EXPECT_EQ(counters.copies, 2);
    }
    // The copy's meshes went with it; the source's are intact.
    EXPECT_EQ(counters.destroyed, 2);
    // Tag 11 belongs to the second mesh; reading it shows that the source's meshes outlived the
    // copy.
    EXPECT_EQ(static_cast<ScriptedObject*>(source.meshes[1])->tag, 11);
    EXPECT_EQ(source.normal->amount, 0.25f);

    // Copies of a camera without normal and bokeh have none either.
    const Camera plain;
    const Camera plainCopy(plain);
    EXPECT_EQ(plainCopy.normal, nullptr);
    EXPECT_EQ(plainCopy.bokeh, nullptr);
    // The transform is the exception: even a plain camera has one, so the copy must have its own.
    ASSERT_NE(plainCopy.transform, nullptr);
    EXPECT_NE(plainCopy.transform, plain.transform);
    EXPECT_TRUE(IsIdentity(plainCopy.transform));
}

TEST(Camera, AssignmentReplacesOwnParts)
{
    // Separate counters distinguish the target's old meshes from the copies made out of the
    // source's.
    ScriptedObject::Counters sourceCounters;
    ScriptedObject::Counters targetCounters;
    Camera source;
    Furnish(source, &sourceCounters);

    Camera target;
    Furnish(target, &targetCounters);
    // A third mesh makes the target's list longer than the source's, so assignment must drop
    // surplus entries as well as replace matching ones.
    target.meshes.push_back(new ScriptedObject(&targetCounters));
    // The source leaves bin 3 empty, so this content must vanish; merging the bins would fail the
    // comparison.
    target.u_bins[3] = {1u, 2u};
    target = source;
    // All three of the target's former meshes are gone: two from Furnish and the extra one.
    EXPECT_EQ(targetCounters.destroyed, 3);
    EXPECT_EQ(sourceCounters.copies, 2);
    ExpectSameValues(target, source);
    ExpectOwnCopies(target, source);

    // Assigning a plain camera drops every owned part.
    target = Camera();
    // Copied meshes report to the source's counters. These two are the copies held by the target;
    // the source's own meshes are still alive.
    EXPECT_EQ(sourceCounters.destroyed, 2);
    EXPECT_EQ(target.normal, nullptr);
    EXPECT_EQ(target.bokeh, nullptr);
    EXPECT_TRUE(target.meshes.empty());
    EXPECT_TRUE(target.mesh_face_counts.empty());
    EXPECT_TRUE(target.u_bins[0].empty());
    EXPECT_TRUE(IsIdentity(target.transform));
}

TEST(Camera, SelfAssignmentKeepsEverything)
{
    ScriptedObject::Counters counters;
    Camera camera;
    Furnish(camera, &counters);
    // A snapshot taken in advance, because afterwards there is no second camera to compare with.
    const Camera before(camera);
    const qel::Tnormal_Struct* normal = camera.normal;
    const qel::ObjectBase* firstMesh = camera.meshes[0];
    // Clears the two copies counted for the snapshot, so that the zeros below refer to the
    // assignment alone.
    counters = ScriptedObject::Counters();

    // Assigning through a reference reaches the self-assignment path without writing camera =
    // camera, which some compilers warn about.
    Camera& alias = camera;
    camera = alias;
    EXPECT_EQ(counters.copies, 0);
    EXPECT_EQ(counters.destroyed, 0);
    // The same addresses as before: parts must be kept, not replaced by equal duplicates.
    EXPECT_EQ(camera.normal, normal);
    EXPECT_EQ(camera.meshes[0], firstMesh);
    ExpectSameValues(camera, before);
    // Every owned part is still alive and readable.
    EXPECT_EQ(camera.normal->amount, 0.25f);
    EXPECT_EQ(camera.bokeh->quick_colour.green(), 0.2f);
    EXPECT_EQ(camera.transform->matrix[3][0], 4.0);
    EXPECT_EQ(static_cast<ScriptedObject*>(camera.meshes[1])->tag, 11);
}

TEST(Camera, FailedAssignmentLeavesTargetAlone)
{
    ScriptedObject::Counters counters;
    Camera source;
    Furnish(source, &counters);
    // Placed last, so two meshes have been copied successfully by the time the exception is
    // thrown.
    source.meshes.push_back(new UncopyableMesh(&counters));

    ScriptedObject::Counters targetCounters;
    Camera target;
    target.location = Vector3d(7.0, 8.0, 9.0);
    target.meshes.push_back(new ScriptedObject(&targetCounters));
    // The assignment has to finish every copy before it changes the target, or the checks below
    // would find a half-replaced camera.
    EXPECT_THROW(target = source, std::runtime_error);
    // The two meshes copied before the failure are gone again; the target
    // kept its values and parts.
    EXPECT_EQ(counters.copies, 2);
    EXPECT_EQ(counters.destroyed, 2);
    EXPECT_EQ(target.location, Vector3d(7.0, 8.0, 9.0));
    // The source has a normal and the target never had one, so a part handed over early would be
    // visible here.
    EXPECT_EQ(target.normal, nullptr);
    ASSERT_EQ(target.meshes.size(), 1u);
    EXPECT_EQ(targetCounters.destroyed, 0);
}

// The expected vectors belong to a camera at (1, 2, 3) with default direction, up and right.
struct TransformCase
{
    const char* name;
    std::function<void(Camera&)> apply;
    Vector3d location;
    Vector3d direction;
    Vector3d up;
    Vector3d right;
};

TEST(Camera, TransformsMoveTheCameraVectors)
{
    // A shear adding z to x, then a move by (5, 6, 7).
    qel::MATRIX shear = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 1, 0}, {5, 6, 7, 1}};
    qel::Transform_Struct general;
    qel::Compute_Matrix_Transform(&general, shear);

    // In the general case the location becomes (1 + 3 + 5, 2 + 6, 3 + 7) = (9, 8, 10), while the
    // direction (0, 0, 1) only picks up the shear and becomes (1, 0, 1). Scaling acts per axis,
    // also on directions: right goes from 1.33 to 2.66 and is not normalised again.
    const TransformCase cases[] = {
        {"translate", [](Camera& c) { c.Translate(Vector3d(1.0, -1.0, 2.0)); }, Vector3d(2.0, 1.0, 5.0),
         Vector3d(0.0, 0.0, 1.0), Vector3d(0.0, 1.0, 0.0), Vector3d(1.33, 0.0, 0.0)},
        // About y by 90 degrees: +z turns to +x, +x to -z.
        {"rotate", [](Camera& c) { c.Rotate(Vector3d(0.0, 90.0, 0.0)); }, Vector3d(3.0, 2.0, -1.0),
         Vector3d(1.0, 0.0, 0.0), Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, 0.0, -1.33)},
        {"scale", [](Camera& c) { c.Scale(Vector3d(2.0, 3.0, 4.0)); }, Vector3d(2.0, 6.0, 12.0),
         Vector3d(0.0, 0.0, 4.0), Vector3d(0.0, 3.0, 0.0), Vector3d(2.66, 0.0, 0.0)},
        // Directions take the shear but not the move.
        {"general", [&general](Camera& c) { c.Transform(&general); }, Vector3d(9.0, 8.0, 10.0),
         Vector3d(1.0, 0.0, 1.0), Vector3d(0.0, 1.0, 0.0), Vector3d(1.33, 0.0, 0.0)},
    };
    for (const TransformCase& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        Camera c;
        c.location = Vector3d(1.0, 2.0, 3.0);
        // Sky, look_at and focal_point get values that the transforms would alter, so their
        // staying equal below means something. Scaling, for instance, would stretch this sky to
        // (0, 0, 4).
        c.sky = Vector3d(0.0, 0.0, 1.0);
        c.look_at = Vector3d(4.0, 5.0, 6.0);
        c.focal_point = Vector3d(-1.0, -2.0, -3.0);
        tc.apply(c);
        ExpectNear(c.location, tc.location, "location");
        ExpectNear(c.direction, tc.direction, "direction");
        ExpectNear(c.up, tc.up, "up");
        ExpectNear(c.right, tc.right, "right");
        // What the parser keeps is left alone, the transform field included.
        EXPECT_EQ(c.sky, Vector3d(0.0, 0.0, 1.0));
        EXPECT_EQ(c.look_at, Vector3d(4.0, 5.0, 6.0));
        EXPECT_EQ(c.focal_point, Vector3d(-1.0, -2.0, -3.0));
        EXPECT_TRUE(IsIdentity(c.transform));
    }
}

} // namespace
