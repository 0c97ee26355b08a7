/*
 * Checks how a blob statement becomes a Blob with its elements, textures, bounding tree and box,
 * and where its errors are reported. The fixture's parse owns the current object, so a blob
 * pointer is dead once the next such parse begins. Element positions matter throughout: components
 * are stored newest first, a cylinder takes three entries, and the texture list uses the same
 * indices as the element list. Declared blobs stay reachable through the parser text, which lets a
 * copy be compared with its source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/blob.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Blob;
using qel::ObjectBase;
using qel::Vector3d;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class BlobParserTest : public ::testing::Test
{
protected:
    // The one object statement of the text (declarations first).
    Blob* Parse(const std::string& text)
    {
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        auto* blob = dynamic_cast<Blob*>(object.get());
        // EXPECT rather than ASSERT, because the function returns a value; for an object of
        // another kind the caller gets null.
        EXPECT_NE(blob, nullptr) << text;
        return blob;
    }

    qel_test::ParserText pt{u"blob.qel"};
    ObjectPtr object;
};

TEST_F(BlobParserTest, ComponentsOfEveryFormNewestFirst)
{
    // The component keyword takes strength, radius, centre, whereas sphere takes centre, radius,
    // strength. Hence the first item ends as element 4 with squared radius 1.5 * 1.5 = 2.25 and
    // strength 2.
    Blob* blob =
        Parse("blob { threshold 0.6 component 2, 1.5, <1, 2, 3> sphere { <0, 0, 1>, 2, strength -1 }\n"
              "cylinder { <0, 0, 0>, <0, 0, 4>, 0.5, 3 } sturm hierarchy off }");
    ASSERT_NE(blob, nullptr);
    ASSERT_NE(blob->Data, nullptr);
    EXPECT_EQ(blob->Data->Threshold, 0.6);
    ASSERT_EQ(blob->Data->Element_Count, 5) << "a cylinder counts three";
    const std::vector<qel::Blob_Element>& e = blob->Data->Entry;
    const short kinds[5] = {qel::BLOB_CYLINDER, qel::BLOB_BASE_HEMISPHERE, qel::BLOB_APEX_HEMISPHERE,
                            qel::BLOB_SPHERE, qel::BLOB_SPHERE};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(e[i].Kind, kinds[i]) << i;
        EXPECT_EQ(e[i].Index, i);
    }
    // The cylinder: length, squared radius, s / R^2 and -2 s / R.
    EXPECT_EQ(e[0].Length, 4.0);
    EXPECT_EQ(e[0].Radius_Squared, 0.25);
    // With strength 3 and squared radius 0.25: 3 / (0.25 * 0.25) = 48, then -2 * 3 / 0.25 = -24,
    // then the strength itself.
    EXPECT_EQ(e[0].Coeffs[0], 48.0);
    EXPECT_EQ(e[0].Coeffs[1], -24.0);
    EXPECT_EQ(e[0].Coeffs[2], 3.0);
    EXPECT_EQ(e[2].Local_Transform, e[0].Local_Transform) << "the hemispheres share the cylinder's frame";
    EXPECT_EQ(e[3].Centre, Vector3d(0, 0, 1));
    EXPECT_EQ(e[3].Radius_Squared, 4.0);
    EXPECT_EQ(e[3].Coeffs[2], -1.0);
    EXPECT_EQ(e[4].Centre, Vector3d(1, 2, 3));
    EXPECT_EQ(e[4].Radius_Squared, 2.25);
    EXPECT_EQ(e[4].Coeffs[2], 2.0);
    EXPECT_NE(blob->Flags & qel::FLAG_STURM, 0u);
    EXPECT_EQ(blob->Data->Bounding_Tree, nullptr) << "hierarchy off";
    EXPECT_EQ(blob->Flags & qel::FLAG_COMPONENT_TEXTURES, 0u);

    // Nothing but a component is given, so this shows the defaults: threshold 1, no sturm, and a
    // bounding tree even for a single element.
    blob = Parse("blob { sphere { 0, 1, 1 } }");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->Data->Threshold, 1.0);
    EXPECT_NE(blob->Data->Bounding_Tree, nullptr);
    EXPECT_EQ(blob->Flags & qel::FLAG_STURM, 0u);
}

TEST_F(BlobParserTest, ComponentModifiersGiveTexturesAndTransforms)
{
    // Written last, the cylinder holds elements 0 to 2; the second sphere is element 3 and the
    // first one element 4. The uneven scale <2, 1, 1> is what turns the first sphere into an
    // ellipsoid.
    Blob* blob = Parse("blob { sphere { 0, 1, 1 pigment { rgb 1 } scale <2, 1, 1> translate x }\n"
                       "sphere { <5, 0, 0>, 1, 1 texture { pigment { rgb 0.5 } } scale 2 }\n"
                       "cylinder { 0, x, 1, 1 rotate 90 * y } }");
    ASSERT_NE(blob, nullptr);
    const std::vector<qel::Blob_Element>& e = blob->Data->Entry;
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].Kind, qel::BLOB_CYLINDER) << "a cylinder keeps its kind";
    EXPECT_EQ(blob->Element_Textures[0], nullptr);
    // Uniform scaling keeps a sphere, with its centre and radius scaled.
    EXPECT_EQ(e[3].Kind, qel::BLOB_SPHERE);
    EXPECT_EQ(e[3].Centre, Vector3d(10, 0, 0));
    EXPECT_EQ(e[3].Radius_Squared, 4.0);
    EXPECT_NE(blob->Element_Textures[3], nullptr);
    EXPECT_EQ(e[4].Kind, qel::BLOB_ELLIPSOID);
    EXPECT_NE(blob->Element_Textures[4], nullptr);
    EXPECT_NE(blob->Flags & qel::FLAG_COMPONENT_TEXTURES, 0u);
    // The scaled sphere reaches 12 along x.
    EXPECT_NEAR(blob->bbox.corner[0] + blob->bbox.lengths[0], 12.0, 1e-5);
}

TEST_F(BlobParserTest, TheLargestElementCountIsRecorded)
{
    // A new scene starts at 1000, so the blob must exceed that to show a change: 400 cylinders of
    // three elements make 1200.
    EXPECT_EQ(pt.scene->Max_Blob_Components, 1000);
    Blob* blob = Parse("blob { #declare I = 0; #while (I < 400) cylinder { <I, 0, 0>, <I, 1, 0>, 1, 1 } "
                       "#declare I = I + 1; #end }");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->Data->Element_Count, 1200);
    EXPECT_EQ(pt.scene->Max_Blob_Components, 1200);
    // A smaller blob of the same scene leaves the maximum.
    object.reset(pt.OpenOnScene("blob { sphere { 0, 1, 1 } }").Parse_Object());
    ASSERT_NE(object, nullptr);
    // OpenOnScene keeps the scene and its record; storing the latest count instead of the largest
    // would give 1 here.
    EXPECT_EQ(pt.scene->Max_Blob_Components, 1200);
}

TEST_F(BlobParserTest, AFarComponentKeepsTheBoxWithinItsLimit)
{
    Blob* blob =
        Parse("blob { sphere { <1e30, 0, 0>, 1, 1 } cylinder { <0, -1e30, 0>, <0, 1e30, 0>, 1, 1 } }");
    ASSERT_NE(blob, nullptr);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_GE(blob->bbox.corner[k], -1e10f) << k;
        // Corner plus length is subject to rounding, so the upper bound has a slack of one part in
        // ten thousand.
        EXPECT_LE(blob->bbox.corner[k] + blob->bbox.lengths[k], 1.0001e10f) << k;
    }
}

TEST_F(BlobParserTest, AnIdentifierGivesACopySharingTheElements)
{
    Blob* blob = Parse("#declare B = blob { sphere { 0, 1, 1 pigment { rgb 1 } } }\nblob { B translate x }");
    ASSERT_NE(blob, nullptr);
    const auto* declared = static_cast<const Blob*>(pt.Entry("B")->Data);
    // The copy was translated and still points at the same data, so the move cannot have been
    // written into the shared elements.
    EXPECT_EQ(blob->Data, declared->Data);
    EXPECT_EQ(blob->Data->References, 2);
    EXPECT_NE(blob->Element_Textures[0], declared->Element_Textures[0]);
}

TEST_F(BlobParserTest, ErrorsPointAtTheirToken)
{
    struct Case
    {
        std::string text;
        std::string error;
        // A line of -1 leaves the position unchecked.
        int line, column;
    };
    // 1e-170 is above zero, yet its square underflows to 0 and it is refused like a radius of 0.
    // The square of 1e-100 is still 1e-200, but its fourth power underflows; the square of 1e200
    // overflows. Both of these end in the message about a number that is not finite.
    const std::vector<Case> cases = {
        {"blob {\n  threshold 0.5\n}", "Need at least one component in a blob.", 3, 0},
        {"blob {\n  cylinder { <1, 1, 1>, <1, 1, 1>, 1, 1 }\n}", "Degenerate cylindrical component in blob.",
         2, 40},
        {"blob { sphere { 0, 0, 1 } }", "Blob component radius must be greater than zero.", 1, 24},
        // A radius whose square or fourth power leaves the doubles.
        {"blob { sphere { 0, 1e-170, 1 } }", "Blob component radius must be greater than zero.", -1, -1},
        {"blob { sphere { 0, 1e-100, 1 } }", "Illegal value in blob component: not a finite number.", -1, -1},
        {"blob { sphere { 0, 1e200, 1 } }", "Illegal value in blob component: not a finite number.", -1, -1},
        {"blob { component 1, 1, <exp(1000), 0, 0> }",
         "Illegal value in blob component: not a finite number.", -1, -1},
        {"blob { threshold exp(1000) sphere { 0, 1, 1 } }",
         "Illegal value in blob threshold: not a finite number.", -1, -1},
        {"blob { sphere { 0, 1, 1 sturm } }", "No matching } in 'sphere', sturm found instead", -1, -1},
        {"blob { sphere { 0, 1, 1 } sphere }", "{", -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Parser& p = pt.Open(c.text);
        const qel_test::ParserText::Failure f = pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
        if (c.line >= 0)
        {
            EXPECT_EQ(f.line, c.line);
            EXPECT_EQ(f.column, c.column);
        }
    }
}

} // namespace
