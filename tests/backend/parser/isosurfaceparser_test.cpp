/*
 * Checks what the parser makes of isosurface statements: the defaults, each setting, values
 * replaced with a warning, values refused with an error, and copies made from a declared
 * identifier. The tests hand a text to the fixture, which opens it in a ParserText, parses one
 * object and returns it as an IsoSurface whose fields are then compared. The fixture keeps
 * ownership, so a returned pointer is good only until the next parse. Messages, the scene and
 * declared identifiers are read back through the same ParserText.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/isosurface.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::IsoSurface;
using qel::ObjectBase;
using qel_test::parser_messages::kWarning;

// Lets unique_ptr release parsed objects through Destroy_Object in place of plain delete.
struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class IsosurfaceParserTest : public ::testing::Test
{
protected:
    // The one object statement of the text (declarations first).
    IsoSurface* Parse(const std::string& text)
    {
        // The former object is destroyed before another text is opened, so any pointer from an
        // earlier Parse dangles from here on.
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        // The cast gives null both for no object and for another kind of object. EXPECT only
        // records the failure and goes on, which is why callers assert the result before they use
        // it.
        auto* iso = dynamic_cast<IsoSurface*>(object.get());
        EXPECT_NE(iso, nullptr) << text;
        return iso;
    }

    // The box is held as its low corner plus edge lengths, not as two corners. The expected
    // doubles are narrowed to float before the comparison, and the axis number is printed on
    // failure.
    void ExpectBox(const IsoSurface& iso, const double low[3], const double lengths[3])
    {
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_FLOAT_EQ(iso.bbox.corner[k], static_cast<float>(low[k])) << k;
            EXPECT_FLOAT_EQ(iso.bbox.lengths[k], static_cast<float>(lengths[k])) << k;
        }
    }

    // Declared before object, so it is destroyed after it: the last parsed object goes while the
    // parser state still exists.
    qel_test::ParserText pt{u"iso.qel"};
    ObjectPtr object;
};

TEST_F(IsosurfaceParserTest, DefaultsAndTheFunctionOfTheScene)
{
    IsoSurface* iso = Parse("isosurface { function { x + y } }");
    ASSERT_NE(iso, nullptr);
    // The function is compiled into the virtual machine of the scene, not into one of its own, so
    // both pointers must be the same.
    EXPECT_EQ(iso->function_vm, pt.scene->functionVM);
    ASSERT_NE(iso->function_id, nullptr);
    EXPECT_EQ(iso->container_kind, IsoSurface::kContainerBox);
    // Six numbers hold the container box: the low corner in 0 to 2, the high corner in 3 to 5.
    const double box[6] = {-1, -1, -1, 1, 1, 1};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(iso->container[k], box[k]);
    EXPECT_EQ(iso->threshold, 0.0);
    EXPECT_EQ(iso->accuracy, 0.001);
    EXPECT_EQ(iso->max_gradient.load(), 1.1);
    EXPECT_EQ(iso->max_trace, 1);
    EXPECT_TRUE(iso->closed);
    EXPECT_FALSE(iso->evaluate);
    EXPECT_FALSE(iso->is_copy);
    // Each length is high minus low: 1 - (-1) = 2.
    const double low[3] = {-1, -1, -1}, lengths[3] = {2, 2, 2};
    ExpectBox(*iso, low, lengths);
    EXPECT_TRUE(pt.Texts(kWarning).empty());
}

TEST_F(IsosurfaceParserTest, SettingsInAnyOrder)
{
    // The commas between the numbers of evaluate are optional, as "1 2, 0.5" shows, and each box
    // axis is given with its ends in a different order to test the sorting.
    IsoSurface* iso =
        Parse("isosurface { function { x } max_trace 4 open threshold -0.5 evaluate 1 2, 0.5 "
              "accuracy 0.01 contained_by { box { <1, -2, 3>, <-1, 2, -3> } } max_gradient 3 }");
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->max_trace, 4);
    EXPECT_FALSE(iso->closed);
    EXPECT_EQ(iso->threshold, -0.5);
    EXPECT_TRUE(iso->evaluate);
    EXPECT_EQ(iso->eval_params[0], 1.0);
    EXPECT_EQ(iso->eval_params[1], 2.0);
    EXPECT_EQ(iso->eval_params[2], 0.5);
    EXPECT_EQ(iso->accuracy, 0.01);
    EXPECT_EQ(iso->max_gradient.load(), 3.0);
    // The corners are ordered per axis.
    const double box[6] = {-1, -2, -3, 1, 2, 3};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(iso->container[k], box[k]);
    // Taken from the sorted corners: 1 - (-1) = 2, 2 - (-2) = 4 and 3 - (-3) = 6.
    const double low[3] = {-1, -2, -3}, lengths[3] = {2, 4, 6};
    ExpectBox(*iso, low, lengths);

    iso = Parse("isosurface { function { x } contained_by { sphere { <1, 2, 3>, 0.5 } } all_intersections "
                "translate <10, 0, 0> }");
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->container_kind, IsoSurface::kContainerSphere);
    // The keyword all_intersections stands for the maximum count of 10, the same limit that
    // max_trace is cut down to.
    EXPECT_EQ(iso->max_trace, 10);
    // Centre minus radius gives <0.5, 1.5, 2.5>, and the translation adds 10 to x. Each length is
    // twice the radius, 2 * 0.5 = 1.
    const double sphereLow[3] = {10.5, 1.5, 2.5}, sphereLengths[3] = {1, 1, 1};
    ExpectBox(*iso, sphereLow, sphereLengths);

    // Anything else in contained_by leaves the container as it was.
    iso = Parse("isosurface { function { x } contained_by { } }");
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->container_kind, IsoSurface::kContainerBox);
    // Index 3 is the high x corner, still at its default.
    EXPECT_EQ(iso->container[3], 1.0);
}

TEST_F(IsosurfaceParserTest, SettingsOutOfRangeAreReplacedWithAWarning)
{
    // One row gives the settings, the expected warning and all three resulting values, so a
    // setting that disturbs another one is noticed too. An empty warning means that none may be
    // issued.
    struct Case
    {
        std::string settings;
        std::string warning;
        double accuracy, maxGradient;
        int maxTrace;
    };
    // Values that are not positive fall back to the default, while a count above 10 is cut to 10.
    // The fraction of a count is dropped before the limit is applied: 10.9 becomes 10 and passes
    // silently, whereas 11 warns.
    const std::vector<Case> cases = {
        {"accuracy 0", "Isosurface 'accuracy' is not positive. Using 0.001 (default).", 0.001, 1.1, 1},
        {"accuracy -2", "Isosurface 'accuracy' is not positive. Using 0.001 (default).", 0.001, 1.1, 1},
        {"max_gradient 0", "Isosurface 'max_gradient' is not positive. Using 1.1 (default).", 0.001, 1.1, 1},
        {"max_gradient -5", "Isosurface 'max_gradient' is not positive. Using 1.1 (default).", 0.001, 1.1, 1},
        {"max_trace 11", "Isosurface 'max_trace' exceeds maximum of 10. Using maximum.", 0.001, 1.1, 10},
        {"max_trace 0", "Isosurface 'max_trace' is not positive. Using 1 (default).", 0.001, 1.1, 1},
        {"max_trace -3.7", "Isosurface 'max_trace' is not positive. Using 1 (default).", 0.001, 1.1, 1},
        {"max_trace 10.9", "", 0.001, 1.1, 10},
        {"all_intersections accuracy 0.5 max_gradient 7", "", 0.5, 7.0, 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        IsoSurface* iso = Parse("isosurface { function { x } " + c.settings + " }");
        ASSERT_NE(iso, nullptr);
        EXPECT_EQ(iso->accuracy, c.accuracy);
        EXPECT_EQ(iso->max_gradient.load(), c.maxGradient);
        EXPECT_EQ(iso->max_trace, c.maxTrace);
        // Expecting exactly one warning relies on the list covering the current text only, since
        // earlier rows have warned as well.
        const std::vector<std::string> warnings = pt.Texts(kWarning);
        if (c.warning.empty())
        {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        // Only a part of the message has to match, so text around it, such as a position, does not
        // matter.
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
}

TEST_F(IsosurfaceParserTest, BadValuesAreErrors)
{
    struct Case
    {
        std::string text;
        std::string error;
    };
    // exp(1000) overflows a double to infinity, which is how the rows get a value that is not
    // finite. The first row shows that the function has to come before the settings. For
    // max_trace, 40000 is refused outright although 11 is merely reduced, and infinity is reported
    // as out of range.
    const std::vector<Case> cases = {
        {"isosurface { threshold 1 }", "Expected 'function'"},
        {"isosurface { function { x } threshold exp(1000) }",
         "Illegal value in isosurface threshold: not a finite number."},
        {"isosurface { function { x } accuracy -exp(1000) }",
         "Illegal value in isosurface accuracy: not a finite number."},
        {"isosurface { function { x } max_gradient exp(1000) }",
         "Illegal value in isosurface max_gradient: not a finite number."},
        {"isosurface { function { x } evaluate 1, exp(1000), 1 }",
         "Illegal value in isosurface evaluate: not a finite number."},
        {"isosurface { function { x } contained_by { sphere { 0, exp(1000) } } }",
         "Illegal value in isosurface container: not a finite number."},
        {"isosurface { function { x } contained_by { box { <0, 0, -exp(1000)>, 1 } } }",
         "Illegal value in isosurface container: not a finite number."},
        {"isosurface { function { x } max_trace 1e10 }", "Isosurface 'max_trace' is out of range."},
        {"isosurface { function { x } max_trace 40000 }", "Isosurface 'max_trace' is out of range."},
        {"isosurface { function { x } max_trace exp(1000) }", "Isosurface 'max_trace' is out of range."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Parser& p = pt.Open(c.text);
        // The result goes to the fixture, so a statement that parses against expectation is still
        // released.
        const qel_test::ParserText::Failure f = pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
    }
}

TEST_F(IsosurfaceParserTest, AnIdentifierGivesACopySharingItsStatistics)
{
    IsoSurface* iso = Parse("#declare I = isosurface { function { x } max_gradient 4 }\n"
                            "isosurface { I scale 2 }");
    ASSERT_NE(iso, nullptr);
    EXPECT_TRUE(iso->is_copy);
    // Scaling the copy by 2 leaves the declared gradient limit at 4.
    EXPECT_EQ(iso->max_gradient.load(), 4.0);
    // The symbol table still holds the declared object, so it can be compared with its copy.
    const auto* declared = static_cast<const IsoSurface*>(pt.Entry("I")->Data);
    EXPECT_EQ(iso->gradient_info, declared->gradient_info);
    // One reference belongs to the declared object and one to the copy.
    EXPECT_EQ(iso->gradient_info->refcount.load(), 2);
    EXPECT_EQ(iso->function_id->fn, declared->function_id->fn);
    // Both refer to the same function, but each object has its own function_id record, so neither
    // depends on the lifetime of the other's.
    EXPECT_NE(iso->function_id, declared->function_id);
    // The default box from -1 to 1, doubled: it starts at -2 and is 4 long.
    const double low[3] = {-2, -2, -2}, lengths[3] = {4, 4, 4};
    ExpectBox(*iso, low, lengths);
}

} // namespace
