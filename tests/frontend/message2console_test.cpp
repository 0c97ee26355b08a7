/*
 * Checks the exact text that the Message2Console functions print for option summaries, statistics,
 * elapsed times, diagnostics and the connect banner. A typical test fills a QELMS object under
 * four-character keys, runs one function on it through Print, and compares what a Collector
 * gathered with a whole expected text or a fragment of it. Keys that a test leaves out matter as
 * much as those it sets, because a missing key selects a default or drops a line. Tests build
 * their own objects and share just the small builder functions and constant strings, so they can
 * run in any order. Spaces, padding and line ends count in the comparisons, so a change of layout
 * in the printing code has to be matched here.
 */
#include "frontend/message2console.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/types.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using ::testing::HasSubstr;
using ::testing::Not;
namespace M2C = qel_frontend::Message2Console;

// The newline is part of the constant, so expected texts can join it without adding one. Two of
// these in a row in an expected text mean that the section between them printed nothing.
const std::string D = "----------------------------------------------------------------------------\n";

// Collects every printed text exactly as formatted, before any wrapping.
class Collector : public qel_base::TextStreamBuffer
{
public:
    Collector() : qel_base::TextStreamBuffer(8192, 80) {}
    std::string text;

protected:
    // Deliberately empty: text is gathered in rawoutput alone. Appending here as well would mix
    // line output into the result, and the comparisons expect the raw form.
    void lineoutput(const char*, unsigned int) override {}
    // The length comes from chars, so the append does not depend on a terminator after the piece.
    void rawoutput(const char* str, unsigned int chars) override { text.append(str, chars); }
};

// Fits functions that take the object first and the stream second; those with the stream first
// need their own Collector in the test. No flush is made before the text is returned, so printed
// text must have reached rawoutput by the time fn returns. An exception from fn passes straight
// through to the caller, which the gamma mode test relies on.
template <typename F> std::string Print(F fn, const QELMS_Object& obj)
{
    Collector c;
    fn(obj, &c);
    return c.text;
}

// Starts with no keys set, so whatever a test does not add is printed from the default of the
// function under test.
QELMS_Object Options()
{
    return QELMS_Object(FourCC("ROpt"));
}

// Keeps the order of the items, which the printed path list must follow. Only a pointer is handed
// over, without a length, so the end of a string is found by its terminator. The cast relies on
// QELMSUCS2 being a 16-bit unit like char16_t.
QELMS_List U2List(const std::vector<std::u16string>& items)
{
    QELMS_List list;
    for (const std::u16string& s : items)
    {
        QELMS_Attribute a(reinterpret_cast<const QELMSUCS2*>(s.c_str()));
        list.Append(a);
    }
    return list;
}

// The narrow-character counterpart of U2List, used for the name and library lists of the banner.
QELMS_List CList(const std::vector<std::string>& items)
{
    QELMS_List list;
    for (const std::string& s : items)
    {
        QELMS_Attribute a(s.c_str());
        list.Append(a);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Option summaries

TEST(Message2ConsoleOptions, AnimationOffOrFullBlock)
{
    // With no animation key at all, the summary shrinks to a single clock line.
    QELMS_Object off = Options();
    EXPECT_EQ(Print(M2C::AnimationOptions, off), "  Clock value:    0.000  (Animation off)\n");

    // A clock value alone is enough to switch to the full block, yet 0.5 itself is not printed
    // there: the initial and final clocks come from their own keys and stay at 0.000, and the
    // frame numbers fall back to 1.
    QELMS_Object clocked = Options();
    clocked.SetFloat(FourCC("Clck"), 0.5f);
    EXPECT_EQ(Print(M2C::AnimationOptions, clocked),
              "Animation Options\n"
              "  Initial Frame:        1  Final Frame:        1\n"
              "  Frame Step:           1\n"
              "  Initial Clock:    0.000  Final Clock:    0.000\n"
              "  Cyclic Animation.....Off  Field render.........Off  Odd lines/frames.....Off\n");

    QELMS_Object frames = Options();
    frames.SetInt(FourCC("IFrm"), 1);
    frames.SetInt(FourCC("FFrm"), 30);
    frames.SetInt(FourCC("FStp"), 0); // a step of 0 or less shows 1
    frames.SetFloat(FourCC("IClk"), 0.0f);
    frames.SetFloat(FourCC("FClk"), 2.5f);
    // A switch that is on prints as "On " with a trailing blank, as wide as "Off", so the columns
    // line up. The blank before the line end after the last switch is therefore expected.
    frames.SetBool(FourCC("CylA"), true);
    frames.SetBool(FourCC("OddF"), true);
    EXPECT_EQ(Print(M2C::AnimationOptions, frames),
              "Animation Options\n"
              "  Initial Frame:        1  Final Frame:       30\n"
              "  Frame Step:           1\n"
              "  Initial Clock:    0.000  Final Clock:    2.500\n"
              "  Cyclic Animation.....On   Field render.........Off  Odd lines/frames.....On \n");
}

TEST(Message2ConsoleOptions, ParserOptionsListInputAndLibraryPaths)
{
    // The name is stored as UCS-2 and printed as UTF-8, so U+00E8 becomes the two bytes C3 A8.
    // RmBd is not set and shows its default, On. The closing clock line is the same one that
    // AnimationOptions prints for an object without animation keys.
    QELMS_Object o = Options();
    o.SetUCS2String(FourCC("IFNa"), u"sc\u00e8ne.qel");
    o.SetFloat(FourCC("Vers"), 3.7f);
    o.SetBool(FourCC("SplU"), true);
    QELMS_List paths = U2List({u"/usr/share/inc/", u"lib"});
    o.Set(FourCC("LibP"), paths);
    EXPECT_EQ(Print(M2C::ParserOptions, o), "Parser Options\n"
                                            "  Input file: sc\xc3\xa8ne.qel (compatible to version 3.70)\n"
                                            "  Remove bounds........On \n"
                                            "  Split unions.........On \n"
                                            "  Library paths:\n"
                                            "    /usr/share/inc/\n"
                                            "    lib\n"
                                            "  Clock value:    0.000  (Animation off)\n");

    // Without Vers the part in brackets disappears, while the heading for library paths stays even
    // when no list is set. Here RmBd is set to false to override its default, and SplU shows that
    // its own default is Off.
    QELMS_Object plain = Options();
    plain.SetUCS2String(FourCC("IFNa"), u"a.qel");
    plain.SetBool(FourCC("RmBd"), false);
    EXPECT_EQ(Print(M2C::ParserOptions, plain), "Parser Options\n"
                                                "  Input file: a.qel\n"
                                                "  Remove bounds........Off\n"
                                                "  Split unions.........Off\n"
                                                "  Library paths:\n"
                                                "  Clock value:    0.000  (Animation off)\n");
}

TEST(Message2ConsoleOptions, RenderOptionsClampAndAntialiasing)
{
    const std::string head = D + "Render Options\n";
    const std::string bounding = "  Bounding boxes.......On   Bounding threshold: 3\n";
    // The empty object pins the defaults: quality 9, bounding on with threshold 3, antialiasing
    // off.
    QELMS_Object o = Options();
    EXPECT_EQ(Print(M2C::RenderOptions, o),
              head + "  Quality:  9\n" + bounding + "  Antialiasing.........Off\n");

    // Quality -4 is raised to 0, and switching bounding off also removes the threshold from its
    // line. Turning antialiasing on with no other key set brings out its defaults, from method 1
    // to gamma 2.50.
    o.SetInt(FourCC("Qual"), -4);
    o.SetBool(FourCC("Boun"), false);
    o.SetBool(FourCC("Anti"), true);
    EXPECT_EQ(
        Print(M2C::RenderOptions, o),
        head + "  Quality:  0\n  Bounding boxes.......Off\n"
               "  Antialiasing.........On  (Method 1, Threshold 0.300, Depth 3, Jitter 1.00, Gamma 2.50)\n");

    // Raw option values on the input side, and the line they must produce after limiting.
    struct Case
    {
        int method, depth;
        float threshold, jitter;
        bool jitterOn;
        const char* line;
    };
    // The first two rows go past the limits from both sides: method 7 becomes 3 and -1 becomes 0,
    // depth 0 becomes 1 and 12 becomes 9, threshold 2.0 becomes 1 and -0.5 becomes 0, and jitter
    // 1.5 becomes 1. The last two rows reach "Jitter Off" in different ways, once through an
    // amount of 0 and once through the switch.
    const Case cases[] = {
        {7, 0, 2.0f, 1.5f, true,
         "  Antialiasing.........On  (Method 3, Threshold 1.000, Depth 1, Jitter 1.00, Gamma 1.00)\n"},
        {-1, 12, -0.5f, 0.25f, true,
         "  Antialiasing.........On  (Method 0, Threshold 0.000, Depth 9, Jitter 0.25, Gamma 1.00)\n"},
        // A negative depth shows as 1, though the back end renders it with 9.
        {2, -2, 0.1f, 0.5f, true,
         "  Antialiasing.........On  (Method 2, Threshold 0.100, Depth 1, Jitter 0.50, Gamma 1.00)\n"},
        {2, 4, 0.1f, 0.0f, true,
         "  Antialiasing.........On  (Method 2, Threshold 0.100, Depth 4, Jitter Off, Gamma 1.00)\n"},
        {2, 4, 0.1f, 0.5f, false,
         "  Antialiasing.........On  (Method 2, Threshold 0.100, Depth 4, Jitter Off, Gamma 1.00)\n"},
    };
    for (const Case& c : cases)
    {
        QELMS_Object aa = Options();
        // Quality 12 is lowered to 9, the upper limit, whereas the bounding threshold of 25 below
        // is printed unchanged.
        aa.SetInt(FourCC("Qual"), 12);
        aa.SetInt(FourCC("BdTh"), 25);
        aa.SetBool(FourCC("Anti"), true);
        aa.SetInt(FourCC("AASM"), c.method);
        aa.SetInt(FourCC("AADe"), c.depth);
        aa.SetFloat(FourCC("AATh"), c.threshold);
        aa.SetFloat(FourCC("AAJA"), c.jitter);
        aa.SetBool(FourCC("AAJi"), c.jitterOn);
        aa.SetFloat(FourCC("AAGa"), 1.0f);
        EXPECT_EQ(Print(M2C::RenderOptions, aa),
                  head + "  Quality:  9\n  Bounding boxes.......On   Bounding threshold: 25\n" + c.line);
    }
}

// Base object for the output tests. The size is chosen so that the fractions used for render areas
// give whole pixels, for example 0.25 * 640 = 160.
QELMS_Object Image640()
{
    QELMS_Object o = Options();
    o.SetInt(FourCC("Widt"), 640);
    o.SetInt(FourCC("Heig"), 480);
    return o;
}

TEST(Message2ConsoleOptions, OutputOptionsWholeText)
{
    // Compares the complete summary once; the later output tests look for fragments and leave the
    // rest to this one. No file type is set, so the default PNG with 8 bits for each of three
    // colors gives 24 bpp, and the streams show as On by default.
    QELMS_Object o = Image640();
    o.SetUCS2String(FourCC("OFNa"), u"out.png");
    EXPECT_EQ(Print(M2C::OutputOptions, o),
              "Image Output Options\n"
              "  Image resolution.....640 by 480 (rows 1 to 480, columns 1 to 640).\n"
              "  Output file..........out.png, 24 bpp PNG\n"
              "  Dithering............Off\n"
              "  Graphic display......Off\n"
              "  Mosaic preview.......Off\n"
              "  Continued trace......Off\n"
              "Information Output Options\n"
              "  All Streams to console..........On \n"
              "  Debug Stream to console.........On \n"
              "  Fatal Stream to console.........On \n"
              "  Render Stream to console........On \n"
              "  Statistics Stream to console....On \n"
              "  Warning Stream to console.......On \n");
}

TEST(Message2ConsoleOptions, OutputOptionsRenderArea)
{
    // Edges as given in the options, either as a fraction of the image or as a pixel number, with
    // the resolution line they lead to.
    struct Case
    {
        float left, top, right, bottom;
        const char* line;
    };
    // Row one has fractions: 0.25 * 640 + 1 = 161 for the left edge and 0.5 * 480 + 1 = 241 for
    // the top. The value 1.0 depends on the side: for right and bottom it means the full 640 or
    // 480, but for the top edge in row two it is pixel 1. Also in row two, 1.5 is cut to 1, so the
    // columns run from 10 to 1 and are printed that way without being swapped. In the last row NaN
    // comes out as 0.
    const Case cases[] = {
        {0.25f, 0.5f, 1.0f, 1.0f,
         "  Image resolution.....640 by 480 (rows 241 to 480, columns 161 to 640).\n"},
        {10.0f, 1.0f, 1.5f, 100.0f, "  Image resolution.....640 by 480 (rows 1 to 100, columns 10 to 1).\n"},
        {0.0f, 0.0f, 0.5f, 0.25f, "  Image resolution.....640 by 480 (rows 1 to 120, columns 1 to 320).\n"},
        // Values beyond the int range are limited rather than converted.
        {1e30f, -1e30f, NAN, 0.0f,
         "  Image resolution.....640 by 480 (rows -2147483648 to 0, columns 2147483647 to 0).\n"},
    };
    for (const Case& c : cases)
    {
        QELMS_Object o = Image640();
        o.SetFloat(FourCC("Left"), c.left);
        // The blank belongs to the key, which needs four characters.
        o.SetFloat(FourCC("Top "), c.top);
        o.SetFloat(FourCC("Righ"), c.right);
        o.SetFloat(FourCC("Bott"), c.bottom);
        EXPECT_THAT(Print(M2C::OutputOptions, o), HasSubstr(c.line)) << c.left;
    }
}

TEST(Message2ConsoleOptions, OutputOptionsFileLines)
{
    // The first six inputs go into the options as they are; ditherMethod 0 instead leaves the DitM
    // key unset.
    struct Case
    {
        int type, bits, quality;
        bool grey, alpha, dither;
        int ditherMethod;
        const char* file;
        const char* dithering; // null: no dithering line at all
    };
    // The bpp figure is bits per color times the number of channels, three or four with alpha: 16
    // * 4 = 64 and 5 * 3 = 15. JPEG is the exception and counts 8 bits even when 16 are set. JPEG
    // quality 0 and 1 both show 85, 60 is kept and 150 is limited to 100. Grayscale prints no bpp
    // figure. The JPEG and EXR rows expect no dithering line, even where dithering is switched on.
    const Case cases[] = {
        {4, 16, 0, false, false, false, 0, "  Output file..........o, 24 bpp, quality 85% JPEG\n", nullptr},
        {4, 8, 150, false, true, true, 3, "  Output file..........o, 32 bpp, quality 100% with alpha JPEG\n",
         nullptr},
        {4, 8, 1, false, false, false, 0, "  Output file..........o, 24 bpp, quality 85% JPEG\n", nullptr},
        {4, 8, 60, false, false, false, 0, "  Output file..........o, 24 bpp, quality 60% JPEG\n", nullptr},
        {7, 16, 0, false, true, true, 1, "  Output file..........o, 64 bpp with alpha EXR\n", nullptr},
        {3, 16, 0, true, true, true, 7, "  Output file..........o, grayscale with alpha PNG\n",
         "  Dithering............(unknown)\n"},
        {1, 8, 0, false, false, true, 3, "  Output file..........o, 24 bpp Targa\n",
         "  Dithering............Floyd-Steinberg error diffusion\n"},
        {9, 8, 0, false, false, true, 6, "  Output file..........o, 24 bpp (system format)\n",
         "  Dithering............4x4 Bayer pattern\n"},
        {12, 5, 0, false, false, true, 1, "  Output file..........o, 15 bpp (none)\n",
         "  Dithering............simple 1-D error diffusion\n"},
        // A bit count from the options cannot overflow the product.
        {2, 2000000000, 0, false, true, false, 0,
         "  Output file..........o, 8000000000 bpp with alpha RLE Targa\n", "  Dithering............Off\n"},
    };
    for (const Case& c : cases)
    {
        QELMS_Object o = Image640();
        o.SetUCS2String(FourCC("OFNa"), u"o");
        o.SetInt(FourCC("OFTy"), c.type);
        o.SetInt(FourCC("BPCo"), c.bits);
        if (c.quality != 0)
            o.SetInt(FourCC("OFCo"), c.quality);
        else
            o.SetInt(FourCC("OFCo"), 0);
        o.SetBool(FourCC("GOut"), c.grey);
        o.SetBool(FourCC("OAlp"), c.alpha);
        o.SetBool(FourCC("Dith"), c.dither);
        if (c.ditherMethod != 0)
            o.SetInt(FourCC("DitM"), c.ditherMethod);
        // Reading the text once lets the checks below look at the same output for both the file
        // line and the dithering line.
        const std::string text = Print(M2C::OutputOptions, o);
        EXPECT_THAT(text, HasSubstr(c.file)) << c.type;
        // Joining the two strings also checks that the dithering line comes directly after the
        // file line.
        if (c.dithering != nullptr)
            EXPECT_THAT(text, HasSubstr(std::string(c.file) + c.dithering)) << c.type;
        else
            EXPECT_THAT(text, Not(HasSubstr("Dithering"))) << c.type;
    }

    // With file output off, one short line replaces the file details. The dithering line goes too
    // although Dith is on, which the expected text shows by having the graphic display line follow
    // at once.
    QELMS_Object disabled = Image640();
    disabled.SetBool(FourCC("OToF"), false);
    disabled.SetBool(FourCC("Dith"), true);
    const std::string text = Print(M2C::OutputOptions, disabled);
    EXPECT_THAT(
        text,
        HasSubstr(
            "(rows 1 to 480, columns 1 to 640).\n  Output file: Disabled\n  Graphic display......Off\n"));

    // A name longer than its room is cut without splitting a character.
    QELMS_Object longName = Image640();
    // In UTF-8 this name takes 1025 bytes, and U+00E9 fills bytes 1023 and 1024. A cut after 1023
    // bytes would leave half a character, so the output has to stop at 1022. The b behind it must
    // not move up into the free byte.
    longName.SetUCS2String(FourCC("OFNa"), std::u16string(1022, u'a') + u"\u00e9b");
    EXPECT_THAT(Print(M2C::OutputOptions, longName),
                HasSubstr("  Output file.........." + std::string(1022, 'a') + ", 24 bpp PNG\n"));

    // An explicit true behaves like the missing key in the tests above. No name is set either, so
    // the dots run straight into the comma.
    QELMS_Object enabled = Image640();
    enabled.SetBool(FourCC("OToF"), true);
    EXPECT_THAT(Print(M2C::OutputOptions, enabled), HasSubstr("  Output file.........., 24 bpp PNG\n"));
}

TEST(Message2ConsoleOptions, OutputOptionsDisplayPreviewAndStreams)
{
    // Pairs a gamma type with its display line while DGam stays at 2.2 for each row.
    struct Case
    {
        int gammaType;
        const char* line;
    };
    // Only type 2 prints the DGam value. Types 3 and 1 print fixed words, sRGB and 1.0, and ignore
    // the 2.2 that the loop sets.
    const Case cases[] = {
        {3, "  Graphic display......On  (gamma: sRGB)\n"},
        {2, "  Graphic display......On  (gamma: 2.2)\n"},
        {1, "  Graphic display......On  (gamma: 1.0)\n"},
    };
    for (const Case& c : cases)
    {
        QELMS_Object o = Image640();
        o.SetBool(FourCC("Disp"), true);
        o.SetInt(FourCC("DGaT"), c.gammaType);
        o.SetFloat(FourCC("DGam"), 2.2f);
        EXPECT_THAT(Print(M2C::OutputOptions, o), HasSubstr(c.line));
    }
    // With neither gamma key set the display counts as sRGB. Choosing type 2 further down, still
    // without DGam, shows that the default value is 1.8.
    QELMS_Object defaultGamma = Image640();
    defaultGamma.SetBool(FourCC("Disp"), true);
    EXPECT_THAT(Print(M2C::OutputOptions, defaultGamma),
                HasSubstr("  Graphic display......On  (gamma: sRGB)\n"));
    defaultGamma.SetInt(FourCC("DGaT"), 2);
    EXPECT_THAT(Print(M2C::OutputOptions, defaultGamma),
                HasSubstr("  Graphic display......On  (gamma: 1.8)\n"));

    // The accepted types tested above are 1 to 3, so 4 has to raise an exception instead of
    // printing a made-up gamma.
    QELMS_Object bad = Image640();
    bad.SetBool(FourCC("Disp"), true);
    bad.SetInt(FourCC("DGaT"), 4);
    // Written with try and catch because the message is compared as well as the type. ADD_FAILURE
    // records a failure without throwing in the usual setup, and is reached only if the call
    // returns normally.
    try
    {
        Print(M2C::OutputOptions, bad);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Unknown gamma mode in OutputOptions()");
    }

    QELMS_Object o = Image640();
    o.SetInt(FourCC("PStS"), 8);
    o.SetInt(FourCC("PEnS"), 1);
    o.SetBool(FourCC("ConT"), true);
    // Switching off the line for all streams does not affect the others: the debug line still
    // reads On, and the warning line is Off because of its own key.
    o.SetBool(FourCC("ACon"), false);
    o.SetBool(FourCC("WCon"), false);
    const std::string text = Print(M2C::OutputOptions, o);
    EXPECT_THAT(text, HasSubstr("  Mosaic preview.......On  (pixel sizes 8 to 1)\n"
                                "  Continued trace......On \n"
                                "Information Output Options\n"
                                "  All Streams to console..........Off\n"
                                "  Debug Stream to console.........On \n"));
    EXPECT_THAT(text, HasSubstr("  Warning Stream to console.......Off\n"));
}

// ---------------------------------------------------------------------------
// Statistics and times

TEST(Message2ConsoleStatistics, ParserStatistics)
{
    // The total is the sum of the three counts, 3 + 1 + 2 = 6. No BSP key is set yet, so the
    // report ends with the rule after the total.
    QELMS_Object s(FourCC("PSta"));
    s.SetInt(FourCC("FiOb"), 3);
    s.SetInt(FourCC("InOb"), 1);
    s.SetInt(FourCC("LiSo"), 2);
    const std::string counts = D + "Parser Statistics\n" + D +
                               "Finite Objects:            3\n"
                               "Infinite Objects:          1\n"
                               "Light Sources:             2\n"
                               "Total:                     6\n";
    EXPECT_EQ(Print(M2C::ParserStatistics, s), counts + D);

    // Adding BSP figures to the same object makes the tree section appear between the counts and
    // the closing rule. The sample values fit together, 10 + 11 + 2 = 23 nodes.
    s.SetInt(FourCC("BNod"), 23);
    s.SetInt(FourCC("BSNo"), 10);
    s.SetInt(FourCC("BONo"), 11);
    s.SetInt(FourCC("BENo"), 2);
    s.SetInt(FourCC("BMOb"), 7);
    s.SetFloat(FourCC("BAOb"), 1.5f);
    s.SetInt(FourCC("BMDe"), 9);
    s.SetFloat(FourCC("BADe"), 4.25f);
    s.SetInt(FourCC("BAbo"), 3);
    // Stored as a fraction and printed as a percentage, so 0.125 shows as 12.5%. The averages
    // around it are printed as they are, with two decimals.
    s.SetFloat(FourCC("BAAb"), 0.125f);
    s.SetFloat(FourCC("BAAO"), 2.0f);
    EXPECT_EQ(Print(M2C::ParserStatistics, s),
              counts + D +
                  "BSP Split Nodes:          10\n"
                  "BSP Object Nodes:         11\n"
                  "BSP Empty Nodes:           2\n"
                  "BSP Total Nodes:          23\n" +
                  D +
                  "BSP Objects/Node Average:           1.50          Maximum:               7\n"
                  "BSP Tree Depth Average:             4.25          Maximum:               9\n"
                  "BSP Max Depth Stopped Nodes:           3 (12.5%)   Objects/Node:       2.00\n" +
                  D);

    // Counts that would overflow a 32-bit sum still add up.
    QELMS_Object big(FourCC("PSta"));
    // LiSo is left out and adds 0, so the total is exactly 4000000000, above the signed 32-bit
    // limit of 2147483647.
    big.SetInt(FourCC("FiOb"), 2000000000);
    big.SetInt(FourCC("InOb"), 2000000000);
    EXPECT_THAT(Print(M2C::ParserStatistics, big), HasSubstr("Total:            4000000000\n"));
}

// Builds one row of the intersection table. The printed percentage is not stored but worked out
// from the two counts.
QELMS_Object ShapeRow(const char* name, QELMSLong tests, QELMSLong succeeded)
{
    QELMS_Object row(FourCC("ISta"));
    row.SetString(FourCC("ONam"), name);
    row.SetLong(FourCC("ITst"), tests);
    row.SetLong(FourCC("ISuc"), succeeded);
    return row;
}

// A small render that is complete, with 4 pixels for a 2 x 2 image, so the heading does not say
// partial. Other tests add counters to it to bring out one section at a time, and changing these
// numbers would change the minimal report below.
QELMS_Object SmallRender()
{
    QELMS_Object s(FourCC("RSta"));
    s.SetInt(FourCC("Widt"), 2);
    s.SetInt(FourCC("Heig"), 2);
    s.SetLong(FourCC("Pixe"), 4);
    s.SetLong(FourCC("PixS"), 8);
    s.SetLong(FourCC("Rays"), 10);
    s.SetLong(FourCC("RSav"), 1);
    s.SetInt(FourCC("TLev"), 2);
    s.SetInt(FourCC("MaxL"), 5);
    QELMS_List rows;
    QELMS_Object sphere = ShapeRow("Sphere", 100, 25);
    QELMS_Object box = ShapeRow("Box", 0, 0);
    rows.Append(sphere);
    rows.Append(box);
    s.Set(FourCC("OISt"), rows);
    return s;
}

TEST(Message2ConsoleStatistics, RenderStatisticsMinimal)
{
    // Ratios come from the stored counts: 8 samples / 4 pixels = 2.00 and 25 / 100 tests = 25.00
    // percent. Box has no tests and gets no row, which also avoids dividing by zero. The three
    // rules at the end enclose sections that have nothing to show.
    EXPECT_EQ(Print(M2C::RenderStatistics, SmallRender()),
              D + "Render Statistics\nImage Resolution 2 x 2\n" + D +
                  "Pixels:                4   Samples:               8   Smpls/Pxl: 2.00\n"
                  "Rays:                 10   Saved:                 1   Max Level: 2/5\n" +
                  D + "Ray->Shape Intersection          Tests       Succeeded  Percentage\n" + D +
                  "Sphere                             100              25     25.00\n" + D + D + D);
}

TEST(Message2ConsoleStatistics, RenderStatisticsPartialAndEmpty)
{
    // The image has 10 * 12 = 120 pixels. With 100 rendered the heading is marked as partial, and
    // at exactly 120 the mark has to go.
    QELMS_Object partial(FourCC("RSta"));
    partial.SetInt(FourCC("Widt"), 10);
    partial.SetInt(FourCC("Heig"), 12);
    partial.SetLong(FourCC("Pixe"), 100);
    EXPECT_THAT(Print(M2C::RenderStatistics, partial),
                HasSubstr(D + "Render Statistics (Partial Image Rendered)\nImage Resolution 10 x 12\n"));
    partial.SetLong(FourCC("Pixe"), 120);
    EXPECT_THAT(Print(M2C::RenderStatistics, partial),
                HasSubstr(D + "Render Statistics\nImage Resolution 10 x 12\n"));

    // Nothing rendered: no ratio and no NaN anywhere.
    QELMS_Object empty(FourCC("RSta"));
    // The ratio of samples to pixels would be 0 / 0 here, so a dash is printed in its place.
    const std::string text = Print(M2C::RenderStatistics, empty);
    EXPECT_THAT(text, HasSubstr("Pixels:                0   Samples:               0   Smpls/Pxl: -\n"));
    EXPECT_THAT(text, Not(HasSubstr("nan")));
}

TEST(Message2ConsoleStatistics, RenderStatisticsCountersAndSharesOfNothing)
{
    QELMS_Object s = SmallRender();
    s.SetLong(FourCC("IFRo"), 7);
    s.SetLong(FourCC("CrCS"), 5); // hits without queries
    s.SetLong(FourCC("PnmT"), 40);
    s.SetLong(FourCC("REli"), 4);
    // Media samples per interval are shown in brackets, 10 / 4 = 2.50.
    s.SetLong(FourCC("MeIn"), 4);
    s.SetLong(FourCC("MeSa"), 10);
    s.SetLong(FourCC("ShdT"), 6);
    s.SetLong(FourCC("ShdS"), 2);
    s.SetLong(FourCC("RflR"), 9);
    s.SetLong(FourCC("TraR"), 3);
    const std::string text = Print(M2C::RenderStatistics, s);
    EXPECT_THAT(text, HasSubstr(D + "Isosurface roots:                 7\n" + D));
    EXPECT_THAT(text, HasSubstr(D + "Crackle Cache Hits:                  5 (  0 percent)\n" + D));
    EXPECT_THAT(text,
                HasSubstr("Roots tested:                    40   eliminated:                    4\n"
                          "Media Intervals:                  4   Media Samples:                10 (2.50)\n"
                          "Shadow Ray Tests:                 6   Succeeded:                     2\n"
                          "Reflected Rays:                   9\n"
                          "Transmitted Rays:                 3\n" +
                          D));
    // Counters that are not set leave no line behind. For the crackle cache this means that the
    // hits are shown without a line for the queries.
    EXPECT_THAT(text, Not(HasSubstr("Function VM calls")));
    EXPECT_THAT(text, Not(HasSubstr("Crackle Cache Queries")));

    // Once there are 20 queries, the 5 hits become 25 percent. IReR adds a second column to the
    // reflected rays line, while ShdC adds a line of its own before it.
    s.SetLong(FourCC("CrCT"), 20);
    s.SetLong(FourCC("IReR"), 1);
    s.SetLong(FourCC("ShdC"), 1);
    const std::string more = Print(M2C::RenderStatistics, s);
    EXPECT_THAT(more, HasSubstr("Crackle Cache Queries:              20\n"
                                "Crackle Cache Hits:                  5 ( 25 percent)\n"));
    EXPECT_THAT(more, HasSubstr("Shadow Cache Hits:                1\n"
                                "Reflected Rays:                   9   Total Internal:                1\n"));
}

TEST(Message2ConsoleStatistics, RenderStatisticsRadiosity)
{
    QELMS_Object s = SmallRender();
    const struct
    {
        // Room for four characters and the terminator, since the key is passed on as a C string.
        const char key[5];
        QELMSLong value;
    } counters[] = {
        {"RGCt", 90},  {"RUCo", 10}, {"RRCt", 10}, {"RYCt", 500}, {"ROcN", 4},  {"ROcL", 100},
        {"ROc0", 100}, {"ROc1", 80}, {"ROc5", 60}, {"RGCF", 30},  {"RRCF", 10}, {"RYCF", 7},
        {"RS10", 40},  {"RS11", 5},  {"RS21", 3},  {"RSF0", 2},
    };
    // The expected report derives several figures from these. The calculated share is 90 / (90 +
    // 10) = 90 percent, 90 - 10 = 80 samples are retained, and 80 / 4 nodes = 20.00. Rejected
    // blocks are 100 - 60 = 40, and the final pass gives 30 / (30 + 10) = 75 percent. Tests 2 to 4
    // have no counter and so no line. In the pass table RS21 is pass 2 at depth 1, RSF0 is the
    // final pass at depth 0, and a dash marks an empty cell.
    for (const auto& c : counters)
        s.SetLong(FourCC(c.key), c.value);
    s.SetFloat(FourCC("RWt0"), 0.5f);
    s.SetFloat(FourCC("RWt1"), 0.25f);

    // Depth 0 saw no samples at all: its share prints 0, not NaN.
    const std::string radiosity = D +
                                  "Radiosity samples calculated:               90 (90.00 %)\n"
                                  "  discarded due to low quality:             10\n"
                                  "  retained for re-use:                      80\n"
                                  "Radiosity samples reused:                   10\n"
                                  "Radiosity sample rays shot:                500\n"
                                  "Radiosity octree nodes:                      4\n"
                                  "Radiosity octree samples/node:           20.00\n"
                                  "Radiosity blocks examined:                 100\n"
                                  "Radiosity blocks passed test 0:            100 (100.00 %)\n"
                                  "Radiosity blocks passed test 1:             80 (80.00 %)\n"
                                  "Radiosity blocks passed test 5:             60 (60.00 %)\n"
                                  "Radiosity blocks rejected:                  40 (40.00 %)\n" +
                                  D +
                                  "Radiosity Depth 0 calculated:                0 (0.00 %)\n"
                                  "Radiosity Depth 0 reused:                    0\n"
                                  "Radiosity Depth 0 rays shot:                 0\n" +
                                  D +
                                  "Radiosity (final) calculated:               30 (75.00 %)\n"
                                  "Radiosity (final) reused:                   10\n"
                                  "Radiosity (final) rays shot:                 7\n" +
                                  D + "  Pass     Depth 0    Depth 1           Total\n" + D +
                                  "  1             40          5              45\n"
                                  "  2              -          3               3\n"
                                  "  Final          2          -               2\n" +
                                  D +
                                  "  Total         42          8              50\n"
                                  "  Weight     0.500      0.250 \n" +
                                  D + D;
    EXPECT_THAT(Print(M2C::RenderStatistics, s), HasSubstr(radiosity));

    // Only reused samples, blocks that passed without any examined, a final
    // pass with nothing: every share of an empty sum is 0.
    QELMS_Object reuse = SmallRender();
    // The calculated share is 0 / (0 + 5). ROc2 has no number of examined blocks to be divided by,
    // so its share is 0 as well, and the lines for examined and rejected blocks are left out.
    reuse.SetLong(FourCC("RRCt"), 5);
    reuse.SetLong(FourCC("ROc2"), 3);
    // Falls into the open-ended row "5+" and column "4+". The table shows just the rows and
    // columns that hold a count, and a depth without a weight gets a dash.
    reuse.SetLong(FourCC("RS54"), 2);
    const std::string text = Print(M2C::RenderStatistics, reuse);
    EXPECT_THAT(text, HasSubstr("Radiosity samples calculated:                0 (0.00 %)\n"
                                "Radiosity samples reused:                    5\n"
                                "Radiosity blocks passed test 2:              3 (0.00 %)\n" +
                                D));
    EXPECT_THAT(text, HasSubstr("Radiosity (final) calculated:                0 (0.00 %)\n"));
    EXPECT_THAT(text, HasSubstr("  Pass    Depth 4+           Total\n" + D +
                                "  5+             2               2\n" + D +
                                "  Total          2               2\n"
                                "  Weight         - \n"));
    EXPECT_THAT(text, Not(HasSubstr("nan")));
    EXPECT_THAT(text, Not(HasSubstr("inf")));
}

TEST(Message2ConsoleStatistics, RenderStatisticsPhotonsAndMemory)
{
    QELMS_Object s = SmallRender();
    s.SetLong(FourCC("PSho"), 1000);
    s.SetLong(FourCC("PSto"), 900);
    s.SetLong(FourCC("GECn"), 3);
    s.SetLong(FourCC("MinA"), 16);
    // The 1 has to be widened before the shift, because shifting a 32-bit int by 40 is undefined.
    // The result is 1099511627776.
    s.SetLong(FourCC("MaxA"), QELMSLong(1) << 40);
    // Both call counts lie above the 32-bit range and differ by one, so a value cut short or
    // rounded on the way would show.
    s.SetLong(FourCC("CTAl"), 5000000000LL);
    s.SetLong(FourCC("CTFr"), 4999999999LL);
    s.SetLong(FourCC("PMUs"), 123456789);
    EXPECT_THAT(Print(M2C::RenderStatistics, s),
                HasSubstr(D +
                          "Number of photons shot:            1000\n"
                          "Surface photons stored:             900\n"
                          "Gather radius expanded:               3\n" +
                          D +
                          "Smallest Alloc:                  16 bytes\n"
                          "Largest  Alloc:       1099511627776 bytes\n"
                          "Total Alloc calls:       5000000000         Free calls:     4999999999\n"
                          "Peak memory used:         123456789 bytes\n" +
                          D));
}

// Times are in milliseconds. The flag keeps a missing CPU time apart from one that is zero or
// negative, and a thread count of 0 or less leaves its key out.
QELMS_Object Phase(QELMSLong real, bool withCpu, QELMSLong cpu, int threads)
{
    QELMS_Object t(FourCC("ETim"));
    t.SetLong(FourCC("ReaT"), real);
    if (withCpu)
        t.SetLong(FourCC("CPUT"), cpu);
    if (threads > 0)
        t.SetInt(FourCC("TSam"), threads);
    return t;
}

TEST(Message2ConsoleStatistics, ParserAndRenderTimes)
{
    QELMS_Object parser(FourCC("PSta"));
    // 3723456 ms is 3723.456 s, which splits into 3600 + 120 + 3 seconds, or 1 hour, 2 minutes and
    // 3 seconds. The CPU time of 7005 ms prints as 7.005. No bounding phase is set, so its line
    // says so in words.
    QELMS_Object parse = Phase(3723456, true, 7005, 4);
    parser.Set(FourCC("ParT"), parse);
    EXPECT_EQ(Print(M2C::ParserTime, parser),
              "Parser Time\n"
              "  Parse Time:       1 hours  2 minutes  3 seconds (3723.456 seconds)\n"
              "              using 4 thread(s) with 7.005 CPU-seconds total\n"
              "  Bounding Time:    No bounding\n");

    QELMS_Object render(FourCC("RSta"));
    // The seconds are cut and not rounded: 59.999 s stays at 59 and does not become a full minute.
    // Without a CPU time the second line ends after the thread count, which defaults to 1.
    QELMS_Object trace = Phase(59999, false, 0, 0);
    render.Set(FourCC("TraT"), trace);
    QELMS_Object radiosity = Phase(-5, true, -1, 2); // a negative time counts as 0
    // This phase is set after the trace phase but printed before it, so the order of the report
    // does not depend on the order of setting.
    render.Set(FourCC("RadT"), radiosity);
    EXPECT_EQ(Print(M2C::RenderTime, render),
              "Render Time:\n"
              "  Photon Time:      No photons\n"
              "  Radiosity Time:   0 hours  0 minutes  0 seconds (0.000 seconds)\n"
              "              using 2 thread(s) with 0.000 CPU-seconds total\n"
              "  Trace Time:       0 hours  0 minutes 59 seconds (59.999 seconds)\n"
              "              using 1 thread(s)\n");

    // One object without any phase serves both functions, and each of them names its missing
    // phases in words.
    QELMS_Object none(FourCC("PSta"));
    EXPECT_EQ(Print(M2C::ParserTime, none),
              "Parser Time\n  Parse Time:       No parsing\n  Bounding Time:    No bounding\n");
    EXPECT_EQ(Print(M2C::RenderTime, none), "Render Time:\n  Photon Time:      No photons\n  Radiosity Time: "
                                            "  No radiosity\n  Trace Time:       No trace\n");

    // Times beyond 32-bit seconds keep their value.
    QELMS_Object longRun(FourCC("RSta"));
    // 5000000000000 ms is 5000000000 s. Of these, 1388888 hours take 4999996800 s, and the
    // remaining 3200 s are 53 minutes and 20 seconds. The hours grow past their usual width and
    // are not cut.
    QELMS_Object huge = Phase(QELMSLong(5000000000000LL), false, 0, 1);
    longRun.Set(FourCC("TraT"), huge);
    EXPECT_THAT(
        Print(M2C::RenderTime, longRun),
        HasSubstr("  Trace Time:     1388888 hours 53 minutes 20 seconds (5000000000.000 seconds)\n"));
}

// ---------------------------------------------------------------------------
// Diagnostics

QELMS_Object Diagnostic(const char* text)
{
    // A null text leaves ETxt out completely, which is not the same as an empty text. The object
    // is tagged Warn even where a test passes it to the error or debug functions.
    QELMS_Object m(FourCC("Warn"));
    if (text != nullptr)
        m.SetString(FourCC("ETxt"), text);
    return m;
}

TEST(Message2ConsoleDiagnostics, FilePositionByStream)
{
    QELMS_Object m = Diagnostic("Something odd.");
    m.SetUCS2String(FourCC("File"), u"scene.qel");
    m.SetLong(FourCC("Line"), 12);
    const std::string withLine = "File: scene.qel  Line: 12\nSomething odd.\n";
    EXPECT_EQ(Print(M2C::Warning, m), withLine);
    EXPECT_EQ(Print(M2C::Error, m), withLine);
    // FileMessage takes the stream first, so Print cannot call it. For stream number 4 the text
    // appears without the file position that Warning and Error put in front of it.
    Collector other;
    M2C::FileMessage(&other, 4, m);
    EXPECT_EQ(other.text, "Something odd.\n");

    // The position needs both a file name and a line number. A line of 0 here, or an empty name
    // below, drops the entire prefix and does not leave half of it.
    QELMS_Object noLine = Diagnostic("Text only.");
    noLine.SetUCS2String(FourCC("File"), u"scene.qel");
    noLine.SetLong(FourCC("Line"), 0);
    EXPECT_EQ(Print(M2C::Warning, noLine), "Text only.\n");
    QELMS_Object noName = Diagnostic("Text only.");
    noName.SetUCS2String(FourCC("File"), u"");
    noName.SetLong(FourCC("Line"), 3);
    EXPECT_EQ(Print(M2C::Warning, noName), "Text only.\n");
    EXPECT_EQ(Print(M2C::Warning, Diagnostic("Bare.")), "Bare.\n");
}

TEST(Message2ConsoleDiagnostics, FatalErrorShowsFileContext)
{
    qel_test::TempDir dir("qelm2c");
    ASSERT_TRUE(dir.Write("s.qel", "line1\nline2\nline3\nline4\nline5\nline6\nline7\n"));
    const std::string path = dir.At("s.qel");

    QELMS_Object m = Diagnostic("Parse error: expected object.");
    // Widens the path one char at a time, which gives the right name as long as the path is plain
    // ASCII.
    m.SetUCS2String(FourCC("File"), qel_base::UCS2String(path.begin(), path.end()));
    m.SetLong(FourCC("Line"), 6);
    m.SetLong(FourCC("FPos"), 33); // within line 6, after "lin"

    // The text buffer's five lines before the error's offset, then a line
    // end and the text.
    Collector context;
    // The expected context comes from the same printfile routine that the text buffer offers. The
    // test therefore fixes the offset and the line count that FatalError has to use, not the
    // layout of the context itself.
    context.printfile(path.c_str(), 33, -5);
    // Guards the comparison that follows: if printfile had produced nothing, an output without any
    // context could match.
    ASSERT_THAT(context.text, HasSubstr("line5"));
    EXPECT_EQ(Print(M2C::FatalError, m), "File: " + path + "  Line: 6\nFile Context (5 lines):\n" +
                                             context.text + "\nParse error: expected object.\n");

    // Warnings never show the context.
    EXPECT_EQ(Print(M2C::Warning, m), "File: " + path + "  Line: 6\nParse error: expected object.\n");
}

TEST(Message2ConsoleDiagnostics, MissingOrOverlongTextThrows)
{
    // Turns the outcome into a number that can be compared. Both return statements must have the
    // same type for the lambda's return type to be deduced, so error_code() has to yield an int
    // like the literal at the end.
    auto codeOf = [](const QELMS_Object& m)
    {
        Collector c;
        try
        {
            M2C::Error(m, &c);
        }
        catch (const qel_base::Exception& e)
        {
            return e.error_code();
        }
        // Reached only when nothing was thrown, so a missing exception shows up as a mismatch with
        // the expected code.
        return 12345;
    };
    EXPECT_EQ(codeOf(Diagnostic(nullptr)), qel_base::InvalidParameter);
    // The limit lies between the two lengths tested here: 1024 characters are rejected, while 1023
    // still print in full.
    EXPECT_EQ(codeOf(Diagnostic(std::string(1024, 'x').c_str())), qel_base::InvalidDataSize);

    const std::string longest(1023, 'y');
    EXPECT_EQ(Print(M2C::Error, Diagnostic(longest.c_str())), longest + "\n");
}

TEST(Message2ConsoleDiagnostics, DebugInfo)
{
    EXPECT_EQ(Print(M2C::DebugInfo, Diagnostic("value = 3")), "value = 3\n");
    // Unlike Error, which throws when the text is missing, DebugInfo prints a substitute line.
    EXPECT_EQ(Print(M2C::DebugInfo, Diagnostic(nullptr)), "<Error retrieving debug output>\n");
}

// ---------------------------------------------------------------------------
// Connect banner and helpers

TEST(Message2ConsoleBanner, FullBanner)
{
    // Sets some of the banner's lists and leaves others out. The headings for assistance and past
    // contributors are expected even with no names below them.
    QELMS_Object reply(FourCC("ResD"));
    reply.SetString(FourCC("Core"), "QelTrace 3.7 core");
    reply.SetString(FourCC("ETxt"), "Edition notice.");
    QELMS_List edition = CList({"Ann"});
    reply.Set(FourCC("BPri"), edition);
    // Four names go on a row. The one with 1024 characters is skipped and takes up no column, so
    // Delta becomes the fourth name on the first row and Echo starts the next. Names are padded to
    // a fixed width, hence the blanks before the line ends.
    QELMS_List primary = CList({"Alpha", "Bravo", "Charlie", std::string(1024, 'z'), "Delta", "Echo"});
    reply.Set(FourCC("Prim"), primary);
    QELMS_List libraries = CList({"zlib 1.2", "libpng 1.6"});
    reply.Set(FourCC("ILVe"), libraries);

    Collector c;
    M2C::InitInfo(reply, &c);
    EXPECT_EQ(c.text, "QelTrace 3.7 core\n"
                      "Edition notice.\n"
                      "\n"
                      "Primary Vantor Developers: (Alphabetically)\n"
                      "  Ann               \n"
                      "\n"
                      "Primary QelTrace Architects/Developers: (Alphabetically)\n"
                      "  Alpha               Bravo               Charlie             Delta             \n"
                      "  Echo              \n"
                      "\n"
                      "With Assistance From: (Alphabetically)\n"
                      "\n"
                      "Past Contributors: (Alphabetically)\n"
                      "\n"
                      "Other contributors are listed in the documentation.\n"
                      "\n"
                      "Support libraries used by Vantor:\n"
                      "  zlib 1.2\n"
                      "  libpng 1.6\n");
}

TEST(Message2ConsoleBanner, EmptyReply)
{
    QELMS_Object reply(FourCC("ResD"));
    // The library list is present but empty, and its heading must then be missing. The Vantor
    // developers heading is missing too, because BPri is not set, whereas the other headings stay
    // without names.
    QELMS_List none;
    reply.Set(FourCC("ILVe"), none);
    Collector c;
    M2C::InitInfo(reply, &c);
    EXPECT_EQ(c.text, "\n"
                      "Primary QelTrace Architects/Developers: (Alphabetically)\n"
                      "\n"
                      "With Assistance From: (Alphabetically)\n"
                      "\n"
                      "Past Contributors: (Alphabetically)\n"
                      "\n"
                      "Other contributors are listed in the documentation.\n"
                      "\n");
}

TEST(Message2ConsoleHelpers, ProgressTimeAndSwitchWords)
{
    // When present is false the key is left out and ms is not used.
    struct Case
    {
        bool present;
        QELMSLong ms;
        const char* text;
    };
    // Fractions of a second are dropped, so 3723456 ms gives 1:02:03, and a negative time counts
    // as 0. Hours are padded to three places and do not turn into days, so 1234 hours widen the
    // text. The LL suffix is needed there because 3600000 * 1234 = 4442400000 does not fit into 32
    // bits.
    const Case cases[] = {
        {false, 0, "  0:00:00"},
        {true, 61000, "  0:01:01"},
        {true, 3723456, "  1:02:03"},
        {true, -20, "  0:00:00"},
        {true, 3600000LL * 1234 + 59999, "1234:00:59"},
    };
    for (const Case& c : cases)
    {
        QELMS_Object m(FourCC("Prog"));
        if (c.present)
            m.SetLong(FourCC("ReaT"), c.ms);
        EXPECT_EQ(M2C::GetProgressTime(m, FourCC("ReaT")), c.text);
    }

    // The optional last argument is the default for a missing key and does not override a stored
    // value: Boun is false and stays Off although the default passed is true. Disp is not set, so
    // it follows the default, which is Off when none is passed. The leading dot continues the row
    // of dots in the summaries.
    QELMS_Object o = Options();
    o.SetBool(FourCC("Anti"), true);
    o.SetBool(FourCC("Boun"), false);
    EXPECT_STREQ(M2C::GetOptionSwitchString(o, FourCC("Anti")), ".On ");
    EXPECT_STREQ(M2C::GetOptionSwitchString(o, FourCC("Boun"), true), ".Off");
    EXPECT_STREQ(M2C::GetOptionSwitchString(o, FourCC("Disp"), true), ".On ");
    EXPECT_STREQ(M2C::GetOptionSwitchString(o, FourCC("Disp")), ".Off");

    Collector c;
    // Neither function writes anything to the stream, even when given an object that holds
    // options.
    M2C::RenderDone(&c, o);
    M2C::Progress(&c, o);
    EXPECT_EQ(c.text, "");
}

} // namespace
