/*
 * Pins the exact texts and flags that callers of the error types rely on. Exception::lookup_code
 * is checked first with a code alone, then with a file and line, then with codes outside its
 * table. The later tests build Exception through its different constructors and make
 * QELMS_AssertFunction raise a vov::vovCriticalError, reading the stored text, code and place back
 * through the accessors. The tests share no state, so their order does not matter.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

using qel_base::Exception;

// The rows run from 4 down to -32 without a gap, so a code added at either end needs a new row
// here and new neighbours in UnidentifiedCodes, which probes 5 and -33.
TEST(ErrorCodes, EveryCodeHasItsText)
{
    struct Row
    {
        int code;
        const char* text;
    };
    const Row rows[] = {
        {4, "Frontend halted render."},
        {3, "Queue is full."},
        {2, "Cannot perform this operation now."},
        {1, "Result was false but true was expected."},
        {0, "(Failed to determine error: no code found.)"},
        {-1, "Invalid parameter."},
        {-2, "Out of memory."},
        {-3, "Invalid data size."},
        {-4, "Cannot handle data of this type or kind."},
        {-5, "Unexpected null pointer."},
        {-6, "Corrupted data."},
        {-7, "Cannot parse input."},
        {-8, "Cannot open file."},
        {-9, "Invalid destination address."},
        {-10, "Cannot establish connection."},
        {-11, "Disconnection initiated from client."},
        {-12, "Disconnection initiated from host."},
        {-13, "Network data transmission failed."},
        {-14, "Network connection failed"},
        {-15, "Cannot access object."},
        {-16, "Invalid version."},
        {-17, "Cannot access data in file."},
        {-18, "Unauthorised access"},
        {-19, "Data type or kind does not match."},
        {-20, "Operation timed out."},
        {-21, "Context is invalid."},
        {-22, "Cannot handle data because it is incomplete."},
        {-23, "Invalid identifier."},
        {-24, "Cannot handle request."},
        {-25, "Image already rendered."},
        {-26, "Memory access violation."},
        {-27, "Divide by zero."},
        {-28, "Stack overflow."},
        {-29, "Native operating-system exception."},
        {-30, "A Vantor internal nesting limit was reached."},
        {-31, "Uncategorized error."},
        {-32, "A Vantor internal numerical limit was reached."},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Exception::lookup_code(r.code), r.text) << "code " << r.code;
}

TEST(ErrorCodes, PlaceQuotingForms)
{
    EXPECT_EQ(Exception::lookup_code(-2, "x", 5), "Memory allocation failure exception thrown at x line 5.");
    EXPECT_EQ(Exception::lookup_code(0, "x", 5),
              "(Failed to determine error: no code in exception thrown at x line 5.)");
    // The leading "../../source/" is cut before the path is quoted, which leaves "base/a.cpp". The
    // backslash form below is cut in the same way.
    EXPECT_EQ(Exception::lookup_code(-31, "../../source/base/a.cpp", 7),
              "Uncategorized error thrown at base/a.cpp line 7.");
    EXPECT_EQ(Exception::lookup_code(-31, "..\\..\\source\\a.cpp", 7),
              "Uncategorized error thrown at a.cpp line 7.");
    // Only a leading prefix is dropped.
    EXPECT_EQ(Exception::lookup_code(-2, "x/../../source/a.cpp", 1),
              "Memory allocation failure exception thrown at x/../../source/a.cpp line 1.");
    // Codes of the table that do not quote a place ignore the file.
    EXPECT_EQ(Exception::lookup_code(-1, "x", 5), "Invalid parameter.");
}

TEST(ErrorCodes, UnidentifiedCodes)
{
    // -33 lies one below the lowest table code and 5 one above the highest, so both edges of the
    // known range are covered.
    EXPECT_EQ(Exception::lookup_code(-33, "f.cpp", 9),
              "(Failed to determine error: unidentified code -33 in exception thrown at f.cpp line 9. Please "
              "report this.)");
    EXPECT_EQ(Exception::lookup_code(5, "f.cpp", 9),
              "(Failed to determine error: unidentified code 5 in exception thrown at f.cpp line 9. Please "
              "report this.)");
    // Without a file the message must still name the unknown number.
    EXPECT_NE(Exception::lookup_code(5).find("unidentified code 5"), std::string::npos);
    // A long file name is quoted whole.
    std::string longName(1000, 'a');
    // The 1000 characters would expose a message built in a small fixed buffer.
    EXPECT_NE(Exception::lookup_code(-2, longName.c_str(), 1).find(longName), std::string::npos);
}

TEST(ExceptionType, ConstructorsAndFlags)
{
    Exception fromCode("Get", "../../source/base/f.cpp", 12, qel_base::InvalidParameter);
    EXPECT_STREQ(fromCode.what(), "Invalid parameter.");
    EXPECT_TRUE(fromCode.error_code_set());
    EXPECT_EQ(fromCode.error_code(), -1);
    // The argument is a fallback for exceptions without a code. This one has -1, so -24 is
    // ignored.
    EXPECT_EQ(fromCode.error_code(-24), -1);
    EXPECT_STREQ(fromCode.function_name(), "Get");
    EXPECT_EQ(fromCode.line_number(), 12u);
    EXPECT_FALSE(fromCode.front_end_notified());

    Exception fromText("ErrorAt", "f.cpp", 3, "Parse error");
    EXPECT_STREQ(fromText.what(), "Parse error");
    // With text alone, error_code() reads 0. That is also a code in the table, so error_code_set()
    // is what tells the two cases apart.
    EXPECT_EQ(fromText.error_code(), 0);
    EXPECT_FALSE(fromText.error_code_set());
    EXPECT_EQ(fromText.error_code(-24), -24);

    // When both are given, the caller's text wins over the table's "Cannot open file." while the
    // code is kept.
    Exception both("F", "f.cpp", 3, -8, "Cannot open 'x'");
    EXPECT_STREQ(both.what(), "Cannot open 'x'");
    EXPECT_EQ(both.error_code(-24), -8);

    Exception fromString("F", "f.cpp", 3, std::string("text"));
    EXPECT_STREQ(fromString.what(), "text");

    // The flag is set before copying, so the copy has to carry it along with the code and the
    // text.
    fromCode.set_front_end_notified();
    Exception copy(fromCode);
    EXPECT_TRUE(copy.front_end_notified());
    EXPECT_EQ(copy.error_code(), -1);
    EXPECT_STREQ(copy.what(), "Invalid parameter.");
}

TEST(CriticalError, AssertRaisesWithPlace)
{
    try
    {
        // A zero condition raises the error, with the message, file and line passed through
        // unchanged.
        QELMS_AssertFunction(0, "QELMSAttr_Set failed, out of memory", "file.cpp", 42);
        FAIL() << "no critical error raised";
    }
    catch (const vov::vovCriticalError& e)
    {
        EXPECT_STREQ(e.what(), "QELMSAttr_Set failed, out of memory");
        EXPECT_EQ(e.File(), "file.cpp");
        EXPECT_EQ(e.Line(), 42);
    }
    // A condition that holds is handed back as the result, so the check can wrap an expression.
    EXPECT_EQ(QELMS_AssertFunction(1, "x", "f", 1), 1);

    vov::vovInvalidDataError bad("NULL data node in SysQNode::Receive");
    EXPECT_EQ(bad.File(), "");
    EXPECT_EQ(bad.Line(), 0);
}
