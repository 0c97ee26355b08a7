/*
 * Checks how warnings, possible errors and errors are formatted, filtered and sent as messages,
 * and how an error also ends in an exception. Each factory made by the fixture sends to the
 * fixture's own collector, so a test first calls the factory, then drains the queue through
 * Received and inspects the messages in the order sent. The collected messages pile up within a
 * test, so loops over several cases clear them first. The last two tests need no collector: one
 * cleans a string in place and the other uses a factory without addresses.
 */
#include "backend/control/messagefactory.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/messagecollector.h"

namespace
{

using qel::MessageFactory;
using qel_base::FourCC;
using qel_test::MessageCollector;

class MessageFactoryTest : public ::testing::Test
{
protected:
    // The collector is set up for both message classes, scene output and view output, since the
    // view id decides which one a factory uses.
    MessageFactoryTest() : frontend({FourCC("SOut"), FourCC("VOut")}) {}

    // The defaults let a warning of level 0 through, so only the filter tests need to pass other
    // values. The collector is both source and destination, and 12 is the scene id the tests look
    // for. A view id of 0 stands for no view.
    MessageFactory Make(unsigned int warningLevel = 10, unsigned int version = 370, int viewId = 0)
    {
        return MessageFactory(warningLevel, version, "Parse", frontend.Address(), frontend.Address(), 12,
                              viewId);
    }

    // Draining moves the pending messages into the collector, so this has to be called after the
    // sends it is meant to show. The result refers to the collector's own list and is not a copy.
    std::vector<QELMS_Message>& Received()
    {
        frontend.Drain();
        return frontend.messages;
    }

    MessageCollector frontend;
};

TEST_F(MessageFactoryTest, PrefixesIdentifiersAndFlags)
{
    MessageFactory f = Make();
    f.Warning(0, "w %d", 1);
    f.PossibleError("p %s", "two");
    // The error is sent before the exception leaves the call, which is why a third message is
    // expected below.
    EXPECT_THROW(f.Error("e %c", '3'), qel_base::Exception);

    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].GetIdentifier(), FourCC("Warn"));
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "Parse Warning: w 1");
    // The warning carries its level under this key, while possible errors and errors carry a
    // number under "Erro" instead.
    EXPECT_EQ(msgs[0].GetInt(FourCC("Warn")), 0);
    EXPECT_FALSE(msgs[0].Exist(FourCC("Erro")));
    EXPECT_EQ(msgs[1].GetIdentifier(), FourCC("ErrW"));
    EXPECT_EQ(msgs[1].GetString(FourCC("ETxt")), "Possible Parse Error: p two");
    EXPECT_EQ(msgs[1].GetInt(FourCC("Erro")), 0);
    EXPECT_EQ(msgs[2].GetIdentifier(), FourCC("ErrF"));
    EXPECT_EQ(msgs[2].GetString(FourCC("ETxt")), "Parse Error: e 3");
    for (auto& m : msgs)
    {
        EXPECT_EQ(m.GetType(kQELMSObjectClassID), FourCC("CtrD"));
        EXPECT_EQ(m.GetClass(), FourCC("SOut"));
        EXPECT_EQ(m.GetInt(FourCC("ScId")), 12);
        EXPECT_FALSE(m.Exist(FourCC("ViId")));
        EXPECT_FALSE(m.Exist(FourCC("File")));
        EXPECT_EQ(m.GetSourceAddress(), frontend.Address());
    }
}

TEST_F(MessageFactoryTest, ViewFactorySendsViewOutput)
{
    MessageFactory f = Make(10, 370, 5);
    f.Warning(0, "x");
    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    // A nonzero view id changes the class and replaces the scene id with the view id, so a message
    // holds one of the two and not both.
    EXPECT_EQ(msgs[0].GetClass(), FourCC("VOut"));
    EXPECT_EQ(msgs[0].GetInt(FourCC("ViId")), 5);
    EXPECT_FALSE(msgs[0].Exist(FourCC("ScId")));
}

TEST_F(MessageFactoryTest, LongTextsAreCutAndLineFeedsBecomeBlanks)
{
    MessageFactory f = Make();
    const std::string longText(2000, 'x');
    f.Warning(0, "%s", longText.c_str());
    f.Warning(0, "one\ntwo\n%s", "three\n");

    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 2u);
    const std::string cut = msgs[0].GetString(FourCC("ETxt"));
    EXPECT_EQ(cut.size(), 1023u);
    // The limit of 1023 covers the prefix too: "Parse Warning: " takes 15 characters, leaving 1008
    // for the text.
    EXPECT_EQ(cut, "Parse Warning: " + std::string(1023 - 15, 'x'));
    // The line feed that came in through the argument is replaced as well, so the cleaning must
    // follow the formatting. It leaves the blank at the end.
    EXPECT_EQ(msgs[1].GetString(FourCC("ETxt")), "Parse Warning: one two three ");
}

TEST_F(MessageFactoryTest, OutsideTextTravelsVerbatimAsAnArgument)
{
    MessageFactory f = Make();
    // The percent signs would be taken as conversions if this text were used as the format or
    // formatted a second time. It has to come out unchanged in both the message and the exception.
    const char* sceneText = "100%s %n %d%%";
    f.PossibleError("%s", sceneText);
    try
    {
        f.Error("%s", sceneText);
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Parse Error: 100%s %n %d%%");
    }
    auto& msgs = Received();
    // Both sends are counted, so the error's message is covered although only its exception text
    // is compared.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "Possible Parse Error: 100%s %n %d%%");
}

struct FilterCase
{
    unsigned int warningLevel;
    unsigned int version;
    unsigned int level;
    bool shown;
};

TEST_F(MessageFactoryTest, WarningFilter)
{
    // A warning's level must be below the version: 369 passes at version 370, but 370 does not,
    // and 350 fails at version 310. A level of 0 also needs warning level 10, as 9 drops it. The
    // nonzero levels pass from warning level 5 upwards and are dropped at 4.
    const FilterCase cases[] = {
        {10, 370, 0, true},    {10, 370, 350, true}, {10, 370, 369, true}, {10, 370, 370, false},
        {10, 370, 400, false}, {7, 370, 0, false},   {7, 370, 100, true},  {9, 370, 0, false},
        {5, 370, 100, true},   {4, 370, 100, false}, {4, 370, 0, false},   {0, 370, 100, false},
        {10, 310, 350, false}, {10, 100, 0, true},   {10, 0, 0, false},
    };
    for (const FilterCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "warning level " << c.warningLevel << ", version " << c.version
                                          << ", level " << c.level);
        frontend.messages.clear();
        MessageFactory f = Make(c.warningLevel, c.version);
        f.Warning(c.level, "plain");
        // The form with a position must obey the same filter, so each case yields two messages or
        // none.
        f.WarningAt(c.level, u"a.qel", 1, 2, 3, "at");
        EXPECT_EQ(Received().size(), c.shown ? 2u : 0u);
    }
}

TEST_F(MessageFactoryTest, PossibleErrorsAreDroppedOnlyAtLevelZero)
{
    for (unsigned int level : {0u, 1u, 4u, 10u})
    {
        frontend.messages.clear();
        Make(level).PossibleError("p");
        EXPECT_EQ(Received().size(), level == 0 ? 0u : 1u) << "warning level " << level;
    }
    // Errors are never filtered.
    frontend.messages.clear();
    // Even at warning level 0 the error is both thrown and sent.
    EXPECT_THROW(Make(0).Error("e"), qel_base::Exception);
    EXPECT_EQ(Received().size(), 1u);
}

TEST_F(MessageFactoryTest, Positions)
{
    MessageFactory f = Make();
    f.WarningAt(0, u"scene.qel", 10, 4, 222, "w");
    // A missing file name travels as an empty string, and the unknown numbers travel as -1.
    f.PossibleErrorAt(nullptr, -1, -1, -1, "p");
    // Only the column is unknown here, so it alone is left out and the other three keys remain.
    EXPECT_THROW(f.ErrorAt(u"inc.inc", 3, -1, 77, "e"), qel_base::Exception);
    EXPECT_THROW(f.ErrorAt(nullptr, -1, -1, -1, "bare"), qel_base::Exception);

    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].GetUCS2String(FourCC("File")), u"scene.qel");
    EXPECT_EQ(msgs[0].GetLong(FourCC("Line")), 10);
    EXPECT_EQ(msgs[0].GetLong(FourCC("Colu")), 4);
    EXPECT_EQ(msgs[0].GetLong(FourCC("FPos")), 222);
    // Warnings and possible errors with a position carry all four keys.
    EXPECT_EQ(msgs[1].GetUCS2String(FourCC("File")), u"");
    EXPECT_EQ(msgs[1].GetLong(FourCC("Line")), -1);
    // Errors carry only the known parts.
    EXPECT_EQ(msgs[2].GetUCS2String(FourCC("File")), u"inc.inc");
    EXPECT_EQ(msgs[2].GetLong(FourCC("Line")), 3);
    EXPECT_FALSE(msgs[2].Exist(FourCC("Colu")));
    EXPECT_EQ(msgs[2].GetLong(FourCC("FPos")), 77);
    for (QELMSType key : {FourCC("File"), FourCC("Line"), FourCC("Colu"), FourCC("FPos")})
        EXPECT_FALSE(msgs[3].Exist(key));
    EXPECT_EQ(msgs[3].GetString(FourCC("ETxt")), "Parse Error: bare");
    EXPECT_EQ(msgs[3].GetInt(FourCC("Erro")), 0);
    EXPECT_EQ(msgs[3].GetInt(FourCC("ScId")), 12);
}

TEST_F(MessageFactoryTest, ErrorThrowsItsTextMarkedAsReported)
{
    try
    {
        Make().Error("broken %d", 7);
        // Without this the test would pass when nothing is thrown, because the checks sit in the
        // handler.
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Parse Error: broken 7");
        // The mark tells a handler further out that the user has already been told, so it need not
        // report the error again.
        EXPECT_TRUE(e.front_end_notified());
        // The exception is built from the text alone, so there is no error code to pass on.
        EXPECT_FALSE(e.error_code_set());
        EXPECT_STREQ(e.function_name(), "Error");
    }
}

TEST_F(MessageFactoryTest, AnExceptionIsReportedOnlyOnce)
{
    MessageFactory f = Make();
    qel_base::Exception ex("Parse", "p.cpp", 9, qel_base::CannotParseInput, "Cannot parse input.");
    // The first pass sends the message and marks ex. The second finds the mark and only throws,
    // which leaves one message in all.
    for (int i = 0; i < 2; ++i)
    {
        try
        {
            f.Error(ex, "%s", "syntax");
            FAIL() << "no exception";
        }
        catch (const qel_base::Exception& thrown)
        {
            EXPECT_TRUE(thrown.front_end_notified());
            EXPECT_EQ(thrown.error_code(), qel_base::CannotParseInput);
            // The exception thrown keeps its own text and code; the format arguments affect only
            // the message.
            EXPECT_STREQ(thrown.what(), "Cannot parse input.");
        }
    }
    EXPECT_TRUE(ex.front_end_notified());
    auto& msgs = Received();
    ASSERT_EQ(msgs.size(), 1u);
    // The message is built from the format, not from the exception's text.
    EXPECT_EQ(msgs[0].GetString(FourCC("ETxt")), "Parse Error: syntax");
}

TEST_F(MessageFactoryTest, ConstExceptionStaysUnchanged)
{
    MessageFactory f = Make();
    // A const exception cannot be marked, so the mark is expected on the thrown one while this
    // object stays as it was.
    const qel_base::Exception fresh("Parse", "p.cpp", 9, qel_base::CannotOpenFile, "missing");
    try
    {
        f.ErrorAt(fresh, u"a.qel", 1, 1, 0, "%s", "no file");
    }
    catch (const qel_base::Exception& thrown)
    {
        EXPECT_TRUE(thrown.front_end_notified());
        EXPECT_EQ(thrown.error_code(), qel_base::CannotOpenFile);
    }
    EXPECT_FALSE(fresh.front_end_notified());

    qel_base::Exception reported("Parse", "p.cpp", 9, "done before");
    // Already marked, so the call below throws without sending, and the total stays at the one
    // message from fresh.
    reported.set_front_end_notified(true);
    const qel_base::Exception& constReported = reported;
    EXPECT_THROW(f.Error(constReported, "again"), qel_base::Exception);
    EXPECT_EQ(Received().size(), 1u);
}

TEST(MessageFactoryCleanupTest, ReplacesLineFeedsInPlace)
{
    // An array and not a pointer to a literal, because the text is modified in place.
    char text[] = "a\nb\n\nc";
    MessageFactory::CleanupString(text);
    // Each line feed becomes one blank, so a double line feed gives two and the length does not
    // change.
    EXPECT_STREQ(text, "a b  c");
    MessageFactory::CleanupString(nullptr);
}

TEST(MessageFactoryUnsentTest, FactoryWithoutAddressesDoesNotFail)
{
    // With no valid address there is nowhere to send to. Warnings and possible errors must then
    // return quietly, while an error must still throw to stop its caller.
    MessageFactory f(10, 370, "Shutdown", QELMSInvalidAddress, QELMSInvalidAddress, 1, 0);
    EXPECT_NO_THROW(f.Warning(0, "dropped"));
    EXPECT_NO_THROW(f.PossibleError("dropped"));
    EXPECT_THROW(f.Error("still thrown"), qel_base::Exception);
}

} // namespace
