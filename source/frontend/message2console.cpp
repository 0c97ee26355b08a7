/*
 * Turns the messages of a render into console text: a handler takes one message object, looks its
 * values up by key and prints fixed-width lines to the text stream buffer it is given. Values pass
 * through small readers that settle absent keys, other types and long texts, then through helpers
 * that work out shares, times and pixel bounds. Statistics counters become doubles, and many
 * optional lines are dropped when their count is zero. No state is kept between calls, so the
 * handlers do not depend on one another's order. Warning, Error and FatalError share FileMessage,
 * whose stream number decides how much of the source position is shown.
 */
#include "frontend/message2console.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/optionreaders.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"
#include "base/unicode.h"

namespace qel_frontend
{

namespace Message2Console
{

using qel_base::TextStreamBuffer;
using namespace qel_base::Protocol;
using namespace qel_base::OptionKeys;

namespace
{

// Carries its own newline, so it is printed through "%s" with nothing added.
const char* const kDivider = "----------------------------------------------------------------------------\n";

// Room of the fixed text fields, in bytes without the terminator.
constexpr std::size_t kNameRoom = 1023;
// Larger than kNameRoom because FileMessage hands this name on to printfile as well as printing
// it; a name cut short would no longer name the same file.
constexpr std::size_t kFileNameRoom = 2047;
// Wider than the 22-column name field of the intersection table: a name of 23 to 39 bytes is still
// printed whole and pushes the numbers of its row to the right.
constexpr std::size_t kShapeNameRoom = 39;

// The UTF-8 form of a 16-bit string, cut to at most room bytes without
// splitting a character.
std::string Narrow(const qel_base::UCS2String& str, std::size_t room)
{
    std::string out = qel_base::UCS2toUTF8(str);
    if (out.size() > room)
    {
        // out[cut] is the first byte to go. While it is a continuation byte (10xxxxxx) the cut
        // would fall inside a character, so it moves back to that character's lead byte. With room
        // 1023 and a three-byte character in bytes 1022 to 1024, cut goes from 1023 to 1022 and
        // the whole character is dropped.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// A missing key reads as the empty string, so the summaries print a blank name instead of failing.
std::string NarrowAttribute(const QELMS_Object& obj, QELMSType key, std::size_t room)
{
    return Narrow(obj.TryGetUCS2String(key, qel_base::UCS2String()), room);
}

// A "CSTR" value of at most room bytes; false when it is absent, of another
// type or longer.
bool ReadText(const QELMS_Attribute& attr, std::size_t room, std::string& out)
{
    // Checked before GetString so that a value of another type is reported by the result. On both
    // false returns out keeps its old content, so a caller must not print it then.
    if (attr.Type() != kQELMSType_CString)
        return false;
    // An over-long text is refused as a whole, not cut as Narrow does; the caller decides what to
    // print in its place.
    std::string text = attr.GetString();
    if (text.size() > room)
        return false;
    out = std::move(text);
    return true;
}

// The form for a value inside an object: absence is settled first, so Get runs just for a key that
// exists, and the type and length rules are those of the attribute form above.
bool ReadText(const QELMS_Object& obj, QELMSType key, std::size_t room, std::string& out)
{
    if (!obj.Exist(key))
        return false;
    QELMS_Attribute attr;
    obj.Get(key, attr);
    return ReadText(attr, room, out);
}

// The list under key; false when it is absent or not a list.
bool ReadList(const QELMS_Object& obj, QELMSType key, QELMS_List& list)
{
    if (!obj.Exist(key))
        return false;
    obj.Get(key, list);
    // The type is known only after Get has filled list, so list may have been changed even when
    // the result is false; use it only on true.
    return list.Type() == kQELMSType_List;
}

// A statistics counter: 64-bit (a 32-bit value is accepted too), 0 when
// missing. A value of any other type throws the message system's exception.
QELMSLong Counter(const QELMS_Object& obj, QELMSType key)
{
    if (!obj.Exist(key))
        return 0;
    QELMS_Attribute attr;
    obj.Get(key, attr);
    // The 32-bit form is widened by the return type; what is neither absent nor an int goes to
    // GetLong, which does the type check.
    if (attr.Type() == kQELMSType_Int)
        return attr.GetInt();
    return attr.GetLong();
}

// Counters are handled as doubles so that sums, differences and ratios need no casts and fit the
// "%15.0f" columns. Whole numbers are exact up to 2^53. As the source is an integer, a test such
// as "> 0.5" means at least 1.
double Count(const QELMS_Object& obj, QELMSType key)
{
    return double(Counter(obj, key));
}

// 100 * part / whole, and 0 when nothing was counted at all.
double Share(double part, double whole)
{
    // For 30 calculated and 90 reused samples the callers pass 30 and 120, which gives 25. The
    // zero test keeps a render without such samples from printing a NaN.
    return whole != 0.0 ? 100.0 * part / whole : 0.0;
}

// Truncation of an option value towards zero, limited to the int range
// (NaN gives 0).
int TruncateToInt(double v)
{
    // NaN must go first: it compares false with both limits below and would reach the cast to int,
    // which is undefined for it.
    if (std::isnan(v))
        return 0;
    v = std::trunc(v);
    // The limits are compared as doubles, which hold both int limits exactly, and before the cast,
    // because converting an out-of-range double to int is undefined.
    if (v <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (v >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(v);
}

// The first column or row of the render area: an absolute 1-based pixel
// number, or a fraction of the image size.
int FirstBound(QELMSFloat v, int size)
{
    // Here 1.0 is pixel number 1, not the whole size; LastBound treats the same value as a
    // fraction. Values below 0 are cut towards zero and shown as they are, so a wrong option stays
    // visible in the printout.
    if (v < 0.0f || v >= 1.0f)
        return TruncateToInt(v);
    const int first = TruncateToInt(QELMSFloat(size) * v);
    // The fraction counts the pixels skipped before the area, hence the added 1: 0.25 of 800
    // columns skips 200 and starts at 201. At the largest int the 1 is left off, since adding it
    // would overflow.
    return first < std::numeric_limits<int>::max() ? first + 1 : first;
}

// The last column or row of the render area.
int LastBound(QELMSFloat v, int size)
{
    // 1.0 still counts as a fraction here, so it means the full size. Nothing is added: 0.25 of
    // 800 ends at 200, and an area starting at 0.25 begins at 201, so neighbouring parts neither
    // overlap nor leave a gap.
    if (v < 0.0f || v > 1.0f)
        return TruncateToInt(v);
    return TruncateToInt(QELMSFloat(size) * v);
}

// Both texts are four characters long, so whatever follows the switch on the same line stays in
// its column.
const char* OnOff(bool on)
{
    return on ? ".On " : ".Off";
}

// Credits names in rows of four.
void PrintNames(const QELMS_List& list, TextStreamBuffer* tsb)
{
    // List positions run from 1 to GetListSize(), not from 0.
    const int count = list.GetListSize();
    int column = 0;
    for (int i = 1; i <= count; ++i)
    {
        QELMS_Attribute item;
        list.GetNth(i, item);
        std::string name;
        // An item that is no text or is too long is passed over before column is counted, so it
        // leaves no hole in the row.
        if (!ReadText(item, kNameRoom, name))
            continue;
        // Two spaces and a field of 18 make 20 columns a name; a longer name is not cut and shifts
        // the rest of its row.
        tsb->printf("  %-18s", name.c_str());
        if (++column == 4)
        {
            tsb->printf("\n");
            column = 0;
        }
    }
    // Ends a row that is not full. Six names give one row of four and one of two, closed here;
    // after exactly four the loop has already written the newline and column is 0.
    if (column > 0)
        tsb->printf("\n");
}

// Without the list nothing is printed, and a heading written by the caller stands alone.
void PrintNamesOf(const QELMS_Object& obj, QELMSType key, TextStreamBuffer* tsb)
{
    QELMS_List list;
    if (ReadList(obj, key, list))
        PrintNames(list, tsb);
}

// One row of a time report: key names the nested object that holds the phase's times, and its
// absence selects the missing text.
struct PhaseText
{
    QELMSType key;
    const char* label;   // padded to one width
    const char* missing; // the line for a phase that did not run
};

// The order of the entries is the order in which ParserTime prints them.
const PhaseText kParserPhases[] = {
    {kStatParseTime, "  Parse Time:     ", "  Parse Time:       No parsing\n"},
    {kStatBoundingTime, "  Bounding Time:  ", "  Bounding Time:    No bounding\n"},
};

// Printed from top to bottom by RenderTime; a new phase needs a label of the same width to keep
// the figures aligned.
const PhaseText kRenderPhases[] = {
    {kStatPhotonTime, "  Photon Time:    ", "  Photon Time:      No photons\n"},
    {kStatRadiosityTime, "  Radiosity Time: ", "  Radiosity Time:   No radiosity\n"},
    {kStatTraceTime, "  Trace Time:     ", "  Trace Time:       No trace\n"},
};

// Milliseconds as a count of whole seconds and the milliseconds left over;
// a negative time counts as 0.
struct Seconds
{
    // Holds the result of SplitMillis, so whole is not negative and millis lies in 0 to 999, which
    // "%03d" needs for a correct decimal part.
    long long whole;
    int millis;
};

Seconds SplitMillis(QELMSLong ms)
{
    // Done before the division: the remainder of a negative number is negative in C++ and would
    // put a minus sign inside the decimals. 65432 ms splits into 65 and 432.
    if (ms < 0)
        ms = 0;
    return Seconds{static_cast<long long>(ms / 1000), static_cast<int>(ms % 1000)};
}

void PrintPhase(const QELMS_Object& stats, const PhaseText& phase, TextStreamBuffer* tsb)
{
    const QELMSType key = phase.key;
    // Stays default-constructed when the key is absent. The test below relies on such an object
    // not having the type kQELMSType_Object, so one check covers both an absent phase and a value
    // that is no object.
    QELMS_Object times;
    if (stats.Exist(key))
        stats.Get(key, times);
    if (times.Type() != kQELMSType_Object)
    {
        tsb->printf("%s", phase.missing);
        return;
    }

    const Seconds real = SplitMillis(Counter(times, kAttrRealTime));
    // The time is printed twice, broken down and as plain seconds. 3725250 ms gives s = 3725,
    // shown as 1 hours 2 minutes 5 seconds (3725.250 seconds). Hours are not wrapped into days.
    const long long s = real.whole;
    tsb->printf("%s%3lld hours %2d minutes %2d seconds (%lld.%03d seconds)\n", phase.label, s / 3600,
                int((s / 60) % 60), int(s % 60), s, real.millis);

    // The value under this key is printed as the number of threads; 1 is shown when the message
    // has none.
    const int threads = times.TryGetInt(kStatTimeSamples, 1);
    // CPU time is optional. Its absence is told apart from a time of zero, so a message without it
    // gets the shorter line instead of a false 0.000.
    if (times.Exist(kStatCPUTime))
    {
        const Seconds cpu = SplitMillis(Counter(times, kStatCPUTime));
        tsb->printf("              using %d thread(s) with %lld.%03d CPU-seconds total\n", threads, cpu.whole,
                    cpu.millis);
    }
    else
        tsb->printf("              using %d thread(s)\n", threads);
}

// Prints samples by pass and depth. All cells are read before the first line is printed, because
// whether a depth gets a column depends on its total over all passes, and the heading comes first.
void RadiosityPassTable(const QELMS_Object& stats, TextStreamBuffer* tsb)
{
    constexpr int kPasses = 6; // pretrace passes 1 to 5, then the final pass
    constexpr int kDepths = 5;
    double value[kPasses][kDepths];
    double rowTotal[kPasses] = {};
    double columnTotal[kDepths] = {};
    double grandTotal = 0.0;
    double weight[kDepths];
    bool shown[kDepths];

    for (int p = 0; p < kPasses; ++p)
        for (int d = 0; d < kDepths; ++d)
        {
            // The key functions count passes from 1 and depths from 0, so row 0 is pass 1; row 5
            // is the final pass, which has keys of its own.
            const QELMSType key = p < 5 ? StatRadiositySamples(p + 1, d) : StatRadiosityFinalSamples(d);
            value[p][d] = Count(stats, key);
            rowTotal[p] += value[p][d];
            columnTotal[d] += value[p][d];
            grandTotal += value[p][d];
        }
    for (int d = 0; d < kDepths; ++d)
    {
        // A depth without samples in all six passes loses its column in the heading, the rows and
        // the totals alike; testing the total once keeps these parts consistent.
        shown[d] = columnTotal[d] > 0.5;
        weight[d] = stats.TryGetFloat(StatRadiosityWeight(d), 0.0f);
    }

    tsb->printf("%s", kDivider);
    tsb->printf("  Pass ");
    for (int d = 0; d < kDepths; ++d)
    {
        if (!shown[d])
            continue;
        // Both headings are 11 characters wide, the width of the " %10.0f" cells below; keep them
        // equal when changing either.
        if (d < 4)
            tsb->printf("    Depth %i", d);
        else
            tsb->printf("   Depth 4+");
    }
    tsb->printf("           Total\n");
    tsb->printf("%s", kDivider);

    for (int p = 0; p < kPasses; ++p)
    {
        // A pass that took no samples gets no row at all, so the table has no line made of dashes
        // alone.
        if (!(rowTotal[p] > 0.0))
            continue;
        // The row starts, "  Pass " and "  Total" are all 7 characters wide, so the first cell
        // begins in the same column throughout. The '+' marks the fifth row as standing for pass 5
        // and later ones.
        if (p < 5)
            tsb->printf("  %i%c   ", p + 1, p == 4 ? '+' : ' ');
        else
            tsb->printf("  Final");
        for (int d = 0; d < kDepths; ++d)
        {
            // With counts that are not negative, a filled cell implies a shown column. An empty
            // cell in a shown column still needs its 11 characters, or the cells after it would
            // slide left.
            if (value[p][d] > 0.5)
                tsb->printf(" %10.0f", value[p][d]);
            else if (shown[d])
                tsb->printf("          -");
        }
        tsb->printf(" %15.0f\n", rowTotal[p]);
    }

    tsb->printf("%s", kDivider);
    tsb->printf("  Total");
    for (int d = 0; d < kDepths; ++d)
        if (shown[d])
            tsb->printf(" %10.0f", columnTotal[d]);
    tsb->printf(" %15.0f\n", grandTotal);

    // This label is one character longer than the other row starts, so the cells below put their
    // space after the number instead of before it; the digits then still end in the same columns.
    tsb->printf("  Weight");
    for (int d = 0; d < kDepths; ++d)
    {
        // A missing weight was read as 0 and, like one of at most a millionth, shows as a dash
        // rather than as 0.000.
        if (weight[d] > 0.000001)
            tsb->printf("%10.3f ", weight[d]);
        else if (shown[d])
            tsb->printf("         - ");
    }
    tsb->printf("\n");
}

void RadiosityStatistics(const QELMS_Object& stats, TextStreamBuffer* tsb)
{
    const double gathered = Count(stats, kStatRadiosityGathered);
    const double reused = Count(stats, kStatRadiosityReused);
    const double unsaved = Count(stats, kStatRadiosityUnsaved);

    tsb->printf("%s", kDivider);
    // The share is of all samples asked for, calculated plus reused: 30 calculated and 90 reused
    // print 25.00 %.
    tsb->printf("Radiosity samples calculated:  %15.0f (%.2f %%)\n", gathered,
                Share(gathered, reused + gathered));
    // Equal to gathered unless some samples were discarded. It is declared outside the block
    // because the samples-per-node average further down divides this value, not the number
    // calculated.
    double retained = gathered;
    if (unsaved > 0.5)
    {
        retained = gathered - unsaved;
        tsb->printf("  discarded due to low quality:%15.0f\n", unsaved);
        tsb->printf("  retained for re-use:         %15.0f\n", retained);
    }
    tsb->printf("Radiosity samples reused:      %15.0f\n", reused);
    const double rays = Count(stats, kStatRadiosityRays);
    if (rays > 0.5)
        tsb->printf("Radiosity sample rays shot:    %15.0f\n", rays);

    const double nodes = Count(stats, kStatRadiosityOctreeNodes);
    // Guards the division as well as the line. With 1000 samples gathered, 200 of them discarded
    // and 400 nodes, the average printed is 800 / 400 = 2.00.
    if (nodes > 0.5)
    {
        tsb->printf("Radiosity octree nodes:        %15.0f\n", nodes);
        tsb->printf("Radiosity octree samples/node: %15.2f\n", retained / nodes);
    }

    const double lookups = Count(stats, kStatRadiosityOctreeLookups);
    if (lookups > 0.5)
        tsb->printf("Radiosity blocks examined:     %15.0f\n", lookups);
    // The tests are numbered 0 to 5, and the share is of all blocks examined, not of those that
    // passed the test before, so the percentages of the lines do not add up to 100.
    for (int k = 0; k <= 5; ++k)
    {
        const double passed = Count(stats, StatRadiosityOctreeAccepts(k));
        if (passed > 0.5)
            tsb->printf("Radiosity blocks passed test %d:%15.0f (%.2f %%)\n", k, passed,
                        Share(passed, lookups));
    }
    // A block counts as rejected unless it passed test 5, the last one. 10000 examined with 2500
    // passing leaves 7500, or 75.00 %. Without lookups the difference is not positive and the line
    // is left out.
    const double rejected = lookups - Count(stats, StatRadiosityOctreeAccepts(5));
    if (rejected > 0.5)
        tsb->printf("Radiosity blocks rejected:     %15.0f (%.2f %%)\n", rejected, Share(rejected, lookups));

    // These lines and those of the final pass are printed even when their counts are zero; Share
    // then gives 0.00 % instead of dividing by zero.
    const double topGathered = Count(stats, kStatRadiosityTopGathered);
    const double topReused = Count(stats, kStatRadiosityTopReused);
    tsb->printf("%s", kDivider);
    tsb->printf("Radiosity Depth 0 calculated:  %15.0f (%.2f %%)\n", topGathered,
                Share(topGathered, topReused + topGathered));
    tsb->printf("Radiosity Depth 0 reused:      %15.0f\n", topReused);
    tsb->printf("Radiosity Depth 0 rays shot:   %15.0f\n", Count(stats, kStatRadiosityTopRays));

    // The same split as above, for the final pass: calculated as a share of calculated plus
    // reused.
    const double finalGathered = Count(stats, kStatRadiosityFinalGathered);
    const double finalReused = Count(stats, kStatRadiosityFinalReused);
    tsb->printf("%s", kDivider);
    tsb->printf("Radiosity (final) calculated:  %15.0f (%.2f %%)\n", finalGathered,
                Share(finalGathered, finalReused + finalGathered));
    tsb->printf("Radiosity (final) reused:      %15.0f\n", finalReused);
    tsb->printf("Radiosity (final) rays shot:   %15.0f\n", Count(stats, kStatRadiosityFinalRays));

    RadiosityPassTable(stats, tsb);
}

void PhotonStatistics(const QELMS_Object& stats, TextStreamBuffer* tsb)
{
    // The format is passed to printf with one double, so an entry must hold exactly one
    // floating-point conversion.
    struct Line
    {
        QELMSType key;
        const char* format;
    };
    static const Line kLines[] = {
        {kStatPhotonsStored, "Surface photons stored: %15.0f\n"},
        {kStatMediaPhotonsStored, "Media photons stored:   %15.0f\n"},
        {kStatGlobalPhotonsStored, "Global photons stored:  %15.0f\n"},
        {kStatPriorityQueueInserts, "Priority queue insert:  %15.0f\n"},
        {kStatPriorityQueueRemoves, "Priority queue remove:  %15.0f\n"},
        {kStatGatherCalls, "Gather function called: %15.0f\n"},
        {kStatGatherExpansions, "Gather radius expanded: %15.0f\n"},
    };

    tsb->printf("%s", kDivider);
    // The one line without a test of its own: RenderStatistics calls this function just when
    // photons were shot.
    tsb->printf("Number of photons shot: %15.0f\n", Count(stats, kStatPhotonsShot));
    for (const Line& line : kLines)
    {
        // Counters that are missing or zero leave out their line, so features the scene does not
        // use take no room.
        const double v = Count(stats, line.key);
        if (v > 0.5)
            tsb->printf(line.format, v);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Connect banner

void InitInfo(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    std::string text;
    // Each text is optional; one that is absent, too long or of another type leaves out its line.
    // The variable is reused, which is harmless because it is printed only after a successful
    // read.
    if (ReadText(cppmsg, kAttrCoreVersion, kNameRoom, text))
        tsb->printf("%s\n", text.c_str());
    if (ReadText(cppmsg, kAttrEnglishText, kNameRoom, text))
        tsb->printf("%s\n", text.c_str());

    QELMS_List list;
    // The heading is inside the condition here, so a core that sends no such list prints no Vantor
    // section. The QelTrace sections below print their headings in either case.
    if (ReadList(cppmsg, kAttrEditionDevs, list))
    {
        tsb->printf("\n");
        tsb->printf("Primary Vantor Developers: (Alphabetically)\n");
        PrintNames(list, tsb);
    }
    if (ReadList(cppmsg, kAttrEditionContributors, list))
    {
        tsb->printf("\n");
        tsb->printf("With Contributions From: (Alphabetically)\n");
        PrintNames(list, tsb);
    }

    tsb->printf("\n");
    // Unlike the two lists above, the heading comes before the lookup, so it appears even when the
    // list is missing.
    tsb->printf("Primary QelTrace Architects/Developers: (Alphabetically)\n");
    PrintNamesOf(cppmsg, kAttrPrimaryDevs, tsb);

    tsb->printf("\n");
    tsb->printf("With Assistance From: (Alphabetically)\n");
    PrintNamesOf(cppmsg, kAttrAssistingDevs, tsb);

    tsb->printf("\n");
    tsb->printf("Past Contributors: (Alphabetically)\n");
    PrintNamesOf(cppmsg, kAttrContributingDevs, tsb);

    tsb->printf("\n");
    tsb->printf("Other contributors are listed in the documentation.\n");
    tsb->printf("\n");

    // The size is tested too, so an empty list prints no heading without entries; it is read only
    // after ReadList has confirmed that the value is a list.
    if (ReadList(cppmsg, kAttrLibraryVersions, list) && list.GetListSize() > 0)
    {
        tsb->printf("Support libraries used by Vantor:\n");
        const int count = list.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            QELMS_Attribute item;
            list.GetNth(i, item);
            if (ReadText(item, kNameRoom, text))
                tsb->printf("  %s\n", text.c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// Option summaries

void ParserOptions(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    tsb->printf("Parser Options\n");

    const std::string input = NarrowAttribute(cppmsg, kOpt_InputFileName, kNameRoom);
    // The version has no default: without the option the remark about compatibility is left out
    // rather than showing a made-up number.
    if (cppmsg.Exist(kOpt_Version))
        tsb->printf("  Input file: %s (compatible to version %1.2f)\n", input.c_str(),
                    double(cppmsg.GetFloat(kOpt_Version)));
    else
        tsb->printf("  Input file: %s\n", input.c_str());

    // When the options do not say, bounds are shown as removed and unions as not split.
    tsb->printf("  Remove bounds.......%s\n  Split unions........%s\n",
                GetOptionSwitchString(cppmsg, kOpt_RemoveBounds, true),
                GetOptionSwitchString(cppmsg, kOpt_SplitUnions, false));

    tsb->printf("  Library paths:\n");
    QELMS_List paths;
    if (ReadList(cppmsg, kOpt_LibraryPath, paths))
    {
        const int count = paths.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            QELMS_Attribute item;
            paths.GetNth(i, item);
            // The type is tested before GetUCS2String is called on the item, so an entry that is
            // no 16-bit string is passed over and the rest of the paths still print.
            if (item.Type() != kQELMSType_UCS2String)
                continue;
            tsb->printf("    %s\n", Narrow(item.GetUCS2String(), kNameRoom).c_str());
        }
    }

    // The animation summary closes the parser summary, so a caller of ParserOptions does not call
    // AnimationOptions as well.
    AnimationOptions(cppmsg, tsb);
}

void AnimationOptions(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    const int initialFrame = cppmsg.TryGetInt(kOpt_InitialFrame, 1);
    const int finalFrame = cppmsg.TryGetInt(kOpt_FinalFrame, 1);
    const QELMSFloat clock = cppmsg.TryGetFloat(kOpt_Clock, 0.0f);

    // Off takes all three: first and last frame 1 and a clock of exactly 0. A single frame with a
    // clock of 0.5 therefore prints the full animation block.
    if (initialFrame == 1 && finalFrame == 1 && clock == 0.0f)
    {
        tsb->printf("  Clock value: %8.3f  (Animation off)", double(clock));
        tsb->printf("\n");
        return;
    }

    // A step of zero or less is shown as 1.
    int step = cppmsg.TryGetInt(kOpt_FrameStep, 1);
    if (step <= 0)
        step = 1;

    tsb->printf("Animation Options\n");
    tsb->printf("  Initial Frame: %8d  Final Frame: %8d\n", initialFrame, finalFrame);
    tsb->printf("  Frame Step: %11d\n", step);
    tsb->printf("  Initial Clock: %8.3f  Final Clock: %8.3f\n",
                double(cppmsg.TryGetFloat(kOpt_InitialClock, 0.0f)),
                double(cppmsg.TryGetFloat(kOpt_FinalClock, 0.0f)));
    tsb->printf("  Cyclic Animation....%s  Field render........%s  Odd lines/frames....%s",
                GetOptionSwitchString(cppmsg, kOpt_CyclicAnimation, false),
                GetOptionSwitchString(cppmsg, kOpt_FieldRender, false),
                GetOptionSwitchString(cppmsg, kOpt_OddField, false));
    tsb->printf("\n");
}

void RenderOptions(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    tsb->printf("%s", kDivider);
    tsb->printf("Render Options\n");

    // Out-of-range values are shown at the nearest limit: 12 prints as 9 and -1 as 0.
    tsb->printf("  Quality: %2d\n", std::clamp(cppmsg.TryGetInt(kOpt_Quality, 9), 0, 9));

    if (cppmsg.TryGetBool(kOpt_Bounding, true))
        tsb->printf("  Bounding boxes.......On   Bounding threshold: %d\n",
                    cppmsg.TryGetInt(kOpt_BoundingThreshold, 3));
    else
        tsb->printf("  Bounding boxes.......Off\n");

    // The antialiasing lines come last, so returning here leaves out nothing else; text added for
    // all renders must go above this test.
    if (!cppmsg.TryGetBool(kOpt_Antialias, kDefaultAntialias))
    {
        tsb->printf("  Antialiasing.........Off\n");
        return;
    }

    // Method and threshold are limited to the ranges 0 to 3 and 0 to 1 before printing, so the
    // text can differ from the raw option values.
    const int method = std::clamp(cppmsg.TryGetInt(kOpt_SamplingMethod, kDefaultSamplingMethod), 0, 3);
    const QELMSFloat threshold =
        std::clamp(cppmsg.TryGetFloat(kOpt_AntialiasThreshold, kDefaultAntialiasThreshold), 0.0f, 1.0f);
    // The depth is clamped as a signed number, so a negative depth shows as
    // 1, while the back end, which reads it unsigned, renders it with 9. The
    // printout is meant to show it so; the two are not to be aligned.
    const int depth = std::clamp(cppmsg.TryGetInt(kOpt_AntialiasDepth, kDefaultAntialiasDepth), 1, 9);
    // Gamma is printed as given, without limits, unlike the values around it.
    const QELMSFloat gamma = cppmsg.TryGetFloat(kOpt_AntialiasGamma, kDefaultAntialiasGamma);
    const QELMSFloat jitter = cppmsg.TryGetFloat(kOpt_JitterAmount, kDefaultJitterAmount);

    // Jitter shows as off both when its switch is off and when its amount is not above 0. The
    // printed amount is capped at 1, so 1.5 appears as 1.00.
    if (cppmsg.TryGetBool(kOpt_Jitter, kDefaultJitter) && jitter > 0.0f)
        tsb->printf(
            "  Antialiasing.........On  (Method %d, Threshold %.3f, Depth %d, Jitter %.2f, Gamma %.2f)\n",
            method, double(threshold), depth, double(std::min(jitter, 1.0f)), double(gamma));
    else
        tsb->printf(
            "  Antialiasing.........On  (Method %d, Threshold %.3f, Depth %d, Jitter Off, Gamma %.2f)\n",
            method, double(threshold), depth, double(gamma));
}

void OutputOptions(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    static const char* const kFileTypes[] = {"Targa", "RLE Targa", "PNG", "JPEG",           "PPM",
                                             "BMP",   "EXR",       "HDR", "(system format)"};
    static const char* const kDitherMethods[] = {
        "simple 1-D error diffusion", "simple 2-D error diffusion", "Floyd-Steinberg error diffusion",
        "2x2 Bayer pattern",          "3x3 Bayer pattern",          "4x4 Bayer pattern"};

    tsb->printf("Image Output Options\n");

    // The front end's image size when the options name none.
    const auto [width, height] = qel_base::ReadImageSize(cppmsg);
    // The size must be known first, as fractions are taken of it and the last bounds default to
    // it. With no area options an 800 by 600 image prints rows 1 to 600, columns 1 to 800.
    const int firstColumn = FirstBound(cppmsg.TryGetFloat(kOpt_StartColumn, 0.0f), width);
    const int firstRow = FirstBound(cppmsg.TryGetFloat(kOpt_StartRow, 0.0f), height);
    const int lastColumn = LastBound(cppmsg.TryGetFloat(kOpt_EndColumn, QELMSFloat(width)), width);
    const int lastRow = LastBound(cppmsg.TryGetFloat(kOpt_EndRow, QELMSFloat(height)), height);
    tsb->printf("  Image resolution.....%u by %u (rows %d to %d, columns %d to %d).\n", unsigned(width),
                unsigned(height), firstRow, lastRow, firstColumn, lastColumn);

    // A missing option counts as on; the file is shown as disabled only when the option exists and
    // is false.
    if (cppmsg.Exist(kOpt_OutputToFile) && !cppmsg.GetBool(kOpt_OutputToFile))
        tsb->printf("  Output file: Disabled\n");
    else
    {
        const int type = cppmsg.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType);
        const bool grey = cppmsg.TryGetBool(kOpt_GrayscaleOutput, false);
        const bool alpha = cppmsg.TryGetBool(kOpt_OutputAlpha, false);
        const std::string name = NarrowAttribute(cppmsg, kOpt_OutputFileName, kNameRoom);
        // The range test protects the table index: types count from 1 and the table from 0, so
        // type 3 picks entry 2, PNG. Other numbers print "(none)".
        const char* typeName = type >= 1 && type <= 9 ? kFileTypes[type - 1] : "(none)";
        const char* alphaText = alpha ? " with alpha" : "";
        // 64-bit, so that no bit count from the options can overflow.
        const long long bits = type == 4 ? 8 : cppmsg.TryGetInt(kOpt_BitsPerColour, 8);
        // Alpha adds a fourth channel: 8 bits a colour give 24 bpp without it and 32 with it. JPEG
        // is counted with 8 bits whatever the options say.
        const long long bitsPerPixel = bits * (alpha ? 4 : 3);

        if (type == 4)
        {
            // Values of 1 and below, 0 and negative numbers included, mean the default 85, while 2
            // is taken as a real quality of 2. Values above 100 are lowered to 100.
            int quality = cppmsg.TryGetInt(kOpt_Compression, 85);
            if (quality <= 1)
                quality = 85;
            else if (quality > 100)
                quality = 100;
            tsb->printf("  Output file..........%s, %lld bpp, quality %d%s%s %s\n", name.c_str(),
                        bitsPerPixel, quality, "%", alphaText, typeName);
        }
        else if (grey)
            tsb->printf("  Output file..........%s, grayscale%s %s\n", name.c_str(), alphaText, typeName);
        else
            tsb->printf("  Output file..........%s, %lld bpp%s %s\n", name.c_str(), bitsPerPixel, alphaText,
                        typeName);

        // JPEG (4) and EXR (7) get no line about dithering, whatever the option says.
        if (type != 4 && type != 7)
        {
            if (!cppmsg.TryGetBool(kOpt_Dither, false))
                tsb->printf("  Dithering............Off\n");
            else
            {
                // Methods count from 1, hence the shift by one below; the default 3 is
                // Floyd-Steinberg. An unknown number is named as such and does not stop the
                // summary, unlike an unknown display gamma.
                const int method = cppmsg.TryGetInt(kOpt_DitherMethod, 3);
                tsb->printf("  Dithering............%s\n",
                            method >= 1 && method <= 6 ? kDitherMethods[method - 1] : "(unknown)");
            }
        }
    }

    if (!cppmsg.TryGetBool(kOpt_Display, false))
        tsb->printf("  Graphic display......Off\n");
    else
    {
        // Read only when the display is on, so a bad gamma type does no harm without a display.
        switch (cppmsg.TryGetInt(kOpt_DisplayGammaType, kDefaultDisplayGammaType))
        {
        case 3:
            tsb->printf("  Graphic display......On  (gamma: sRGB)\n");
            break;
        case 2:
            tsb->printf("  Graphic display......On  (gamma: %g)\n",
                        double(cppmsg.TryGetFloat(kOpt_DisplayGamma, kDefaultDisplayGamma)));
            break;
        case 1:
            tsb->printf("  Graphic display......On  (gamma: 1.0)\n");
            break;
        default:
            // Thrown in the middle of the summary: the lines above are already in the stream
            // buffer, and the preview and stream lines below are not printed.
            throw qel_base::Exception("OutputOptions", __FILE__, __LINE__,
                                      "Unknown gamma mode in OutputOptions()");
        }
    }

    // A start size of 0 or 1 means no preview. From 2 on both sizes are printed as given, and a
    // missing end size shows as 0.
    const int previewStart = cppmsg.TryGetInt(kOpt_PreviewStartSize, 0);
    if (previewStart < 2)
        tsb->printf("  Mosaic preview.......Off\n");
    else
        tsb->printf("  Mosaic preview.......On  (pixel sizes %d to %d)\n", previewStart,
                    cppmsg.TryGetInt(kOpt_PreviewEndSize, 0));

    tsb->printf("  Continued trace.....%s\n", GetOptionSwitchString(cppmsg, kOpt_ContinueTrace, false));

    tsb->printf("Information Output Options\n");
    // As in the photon table, the format goes straight to printf, here with one string argument,
    // so an entry needs exactly one "%s". The newline is printed separately.
    static const struct
    {
        QELMSType key;
        const char* format;
    } kStreams[] = {
        {kOpt_AllConsole, "  All Streams to console.........%s"},
        {kOpt_DebugConsole, "  Debug Stream to console........%s"},
        {kOpt_FatalConsole, "  Fatal Stream to console........%s"},
        {kOpt_RenderConsole, "  Render Stream to console.......%s"},
        {kOpt_StatisticConsole, "  Statistics Stream to console...%s"},
        {kOpt_WarningConsole, "  Warning Stream to console......%s"},
    };
    for (const auto& stream : kStreams)
    {
        // A console stream the options do not mention is shown as on.
        tsb->printf(stream.format, GetOptionSwitchString(cppmsg, stream.key, true));
        tsb->printf("\n");
    }
}

// ---------------------------------------------------------------------------
// Statistics and times

void ParserStatistics(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    tsb->printf("%s", kDivider);
    tsb->printf("Parser Statistics\n");
    tsb->printf("%s", kDivider);

    // These counts are read as ints, not through Counter, since the three must be shown separately
    // before they are added up.
    const int finite = cppmsg.TryGetInt(kStatFiniteObjects, 0);
    const int infinite = cppmsg.TryGetInt(kStatInfiniteObjects, 0);
    const int lights = cppmsg.TryGetInt(kStatLightSources, 0);
    tsb->printf("Finite Objects:   %10d\n", finite);
    tsb->printf("Infinite Objects: %10d\n", infinite);
    tsb->printf("Light Sources:    %10d\n", lights);
    // Summed in 64 bits: three 32-bit counts cannot overflow it.
    tsb->printf("Total:            %10lld\n", static_cast<long long>(finite) + infinite + lights);

    // The presence of the node total decides on the whole block; a message without it gets none of
    // the BSP lines, while single values missing inside the block show as 0.
    if (cppmsg.Exist(kStatBSPNodes))
    {
        tsb->printf("%s", kDivider);
        tsb->printf("BSP Split Nodes:  %10d\n", cppmsg.TryGetInt(kStatBSPSplitNodes, 0));
        tsb->printf("BSP Object Nodes: %10d\n", cppmsg.TryGetInt(kStatBSPObjectNodes, 0));
        tsb->printf("BSP Empty Nodes:  %10d\n", cppmsg.TryGetInt(kStatBSPEmptyNodes, 0));
        tsb->printf("BSP Total Nodes:  %10d\n", cppmsg.TryGetInt(kStatBSPNodes, 0));
        tsb->printf("%s", kDivider);
        tsb->printf("BSP Objects/Node Average:       %8.2f          Maximum:      %10d\n",
                    double(cppmsg.TryGetFloat(kStatBSPAverageObjects, 0.0f)),
                    cppmsg.TryGetInt(kStatBSPMaxObjects, 0));
        tsb->printf("BSP Tree Depth Average:         %8.2f          Maximum:      %10d\n",
                    double(cppmsg.TryGetFloat(kStatBSPAverageDepth, 0.0f)),
                    cppmsg.TryGetInt(kStatBSPMaxDepth, 0));
        // The share of stopped nodes arrives as a fraction and is turned into a percentage here:
        // 0.125 prints as 12.5%.
        tsb->printf("BSP Max Depth Stopped Nodes:  %10d (%3.1f%%)   Objects/Node:   %8.2f\n",
                    cppmsg.TryGetInt(kStatBSPAborts, 0),
                    double(cppmsg.TryGetFloat(kStatBSPAverageAborts, 0.0f)) * 100.0,
                    double(cppmsg.TryGetFloat(kStatBSPAverageAbortObjects, 0.0f)));
    }

    tsb->printf("%s", kDivider);
}

void RenderStatistics(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    // A missing size reads as 0 by 0, which still prints but does not make the image count as
    // partial.
    const int width = cppmsg.TryGetInt(kOpt_Width, 0);
    const int height = cppmsg.TryGetInt(kOpt_Height, 0);
    const double pixels = Count(cppmsg, kAttrPixels);
    const double samples = Count(cppmsg, kStatSamples);

    tsb->printf("%s", kDivider);
    // Multiplied as doubles, since the product of two ints could overflow. A 100 by 100 image with
    // 5000 pixels rendered is partial; with 10000 or more it is not.
    if (double(width) * double(height) > pixels)
        tsb->printf("Render Statistics (Partial Image Rendered)\n");
    else
        tsb->printf("Render Statistics\n");
    tsb->printf("Image Resolution %d x %d\n", width, height);
    tsb->printf("%s", kDivider);

    // Guards the division by the pixel count; without pixels the average is shown as a dash.
    if (pixels != 0.0)
        tsb->printf("Pixels:  %15.0f   Samples: %15.0f   Smpls/Pxl: %.2f\n", pixels, samples,
                    samples / pixels);
    else
        tsb->printf("Pixels:  %15.0f   Samples: %15.0f   Smpls/Pxl: -\n", pixels, samples);
    tsb->printf("Rays:    %15.0f   Saved:   %15.0f   Max Level: %d/%d\n", Count(cppmsg, kStatRays),
                Count(cppmsg, kStatRaysSaved), cppmsg.TryGetInt(kStatHighestTraceLevel, 0),
                cppmsg.TryGetInt(kStatMaxTraceLevel, 0));

    tsb->printf("%s", kDivider);
    tsb->printf("Ray->Shape Intersection          Tests       Succeeded  Percentage\n");
    tsb->printf("%s", kDivider);
    QELMS_List shapes;
    if (ReadList(cppmsg, kStatIntersections, shapes))
    {
        const int count = shapes.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            QELMS_Object row;
            shapes.GetNth(i, row);
            // An entry that is no object is skipped before its keys are looked up.
            if (row.Type() != kQELMSType_Object)
                continue;
            const double tests = Count(row, kStatTests);
            // Shapes that were not tested get no row, and the division below can then not be by
            // zero.
            if (!(tests > 0.5))
                continue;
            const double succeeded = Count(row, kStatSucceeded);
            std::string name = row.TryGetString(kStatObjectName, "");
            // Cut by bytes, without the care for whole characters that Narrow takes.
            if (name.size() > kShapeNameRoom)
                name.resize(kShapeNameRoom);
            tsb->printf("%-22s  %14.0f  %14.0f  %8.2f\n", name.c_str(), tests, succeeded,
                        100.0 * succeeded / tests);
        }
    }

    const double isoRoots = Count(cppmsg, kStatIsoFindRoot);
    const double vmCalls = Count(cppmsg, kStatFunctionVMCalls);
    // The divider belongs to the group, so it is printed once when at least one of the two lines
    // follows.
    if (isoRoots > 0.5 || vmCalls > 0.5)
    {
        tsb->printf("%s", kDivider);
        if (isoRoots > 0.5)
            tsb->printf("Isosurface roots:   %15.0f\n", isoRoots);
        if (vmCalls > 0.5)
            tsb->printf("Function VM calls:  %15.0f\n", vmCalls);
    }

    const double crackleTests = Count(cppmsg, kStatCrackleCacheTests);
    const double crackleHits = Count(cppmsg, kStatCrackleCacheSucceeded);
    // The hits have a test of their own: if they came without a query count, Share would give 0
    // percent instead of dividing by zero.
    if (crackleTests > 0.5 || crackleHits > 0.5)
    {
        tsb->printf("%s", kDivider);
        if (crackleTests > 0.5)
            tsb->printf("Crackle Cache Queries: %15.0f\n", crackleTests);
        if (crackleHits > 0.5)
            tsb->printf("Crackle Cache Hits:    %15.0f (%3.0f percent)\n", crackleHits,
                        Share(crackleHits, crackleTests));
    }

    tsb->printf("%s", kDivider);
    const double rootsTested = Count(cppmsg, kStatPolynomialsTested);
    if (rootsTested > 0.5)
        tsb->printf("Roots tested:       %15.0f   eliminated:      %15.0f\n", rootsTested,
                    Count(cppmsg, kStatRootsEliminated));
    const double mediaIntervals = Count(cppmsg, kStatMediaIntervals);
    // From here on a counter's main value decides on its line, and the second value is read only
    // when that line is printed. It also guards the average: 200 samples over 50 intervals print
    // 4.00.
    if (mediaIntervals > 0.5)
    {
        const double mediaSamples = Count(cppmsg, kStatMediaSamples);
        tsb->printf("Media Intervals:    %15.0f   Media Samples:   %15.0f (%4.2f)\n", mediaIntervals,
                    mediaSamples, mediaSamples / mediaIntervals);
    }
    const double shadowTests = Count(cppmsg, kStatShadowTests);
    if (shadowTests > 0.5)
    {
        tsb->printf("Shadow Ray Tests:   %15.0f   Succeeded:       %15.0f\n", shadowTests,
                    Count(cppmsg, kStatShadowSucceeded));
        // Looked up inside the shadow block, so cache hits are shown only together with a count of
        // shadow tests.
        const double shadowCache = Count(cppmsg, kStatShadowCacheHits);
        if (shadowCache > 0.5)
            tsb->printf("Shadow Cache Hits:  %15.0f\n", shadowCache);
    }
    const double reflected = Count(cppmsg, kStatReflectedRays);
    if (reflected > 0.5)
    {
        const double internal = Count(cppmsg, kStatInternalReflectedRays);
        // Total internal reflections share the line of the reflected rays; without them the second
        // column is dropped instead of showing 0.
        if (internal > 0.0)
            tsb->printf("Reflected Rays:     %15.0f   Total Internal:  %15.0f\n", reflected, internal);
        else
            tsb->printf("Reflected Rays:     %15.0f\n", reflected);
    }
    const double refracted = Count(cppmsg, kStatRefractedRays);
    if (refracted > 0.5)
        tsb->printf("Refracted Rays:     %15.0f\n", refracted);
    const double transmitted = Count(cppmsg, kStatTransmittedRays);
    if (transmitted > 0.5)
        tsb->printf("Transmitted Rays:   %15.0f\n", transmitted);

    // Either count is enough: a render that calculated no samples but reused some still gets the
    // radiosity section.
    if (Count(cppmsg, kStatRadiosityGathered) > 0.5 || Count(cppmsg, kStatRadiosityReused) > 0.5)
        RadiosityStatistics(cppmsg, tsb);

    // The photon section hangs on the photons shot alone; stored or gathered counts without it are
    // not shown.
    if (Count(cppmsg, kStatPhotonsShot) > 0.5)
        PhotonStatistics(cppmsg, tsb);

    tsb->printf("%s", kDivider);
    // The memory lines stand on their own, so whichever values the message carries are shown,
    // between two dividers that are printed in any case.
    const double smallest = Count(cppmsg, kStatSmallestAllocation);
    if (smallest > 0.0)
        tsb->printf("Smallest Alloc:     %15.0f bytes\n", smallest);
    const double largest = Count(cppmsg, kStatLargestAllocation);
    if (largest > 0.0)
        tsb->printf("Largest  Alloc:     %15.0f bytes\n", largest);
    const double allocCalls = Count(cppmsg, kStatAllocationCalls);
    if (allocCalls > 0.5)
        tsb->printf("Total Alloc calls:  %15.0f         Free calls:%15.0f\n", allocCalls,
                    Count(cppmsg, kStatFreeCalls));
    const double peak = Count(cppmsg, kStatPeakMemory);
    if (peak > 0.5)
        tsb->printf("Peak memory used:   %15.0f bytes\n", peak);
    tsb->printf("%s", kDivider);
}

void ParserTime(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    tsb->printf("Parser Time\n");
    // A phase that did not run still takes a line, its missing text, so the report keeps the same
    // order of phases from run to run.
    for (const PhaseText& phase : kParserPhases)
        PrintPhase(cppmsg, phase, tsb);
}

void RenderTime(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    // Follows the pattern of ParserTime with the table of render phases.
    tsb->printf("Render Time:\n");
    for (const PhaseText& phase : kRenderPhases)
        PrintPhase(cppmsg, phase, tsb);
}

// ---------------------------------------------------------------------------
// Diagnostics

void Warning(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    // Stream 6 prints file and line but no lines of the file itself.
    FileMessage(tsb, 6, cppmsg);
}

void Error(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    FileMessage(tsb, 6, cppmsg);
}

void FatalError(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    // Stream 3 adds the file context to the file and line, if the message has a file position.
    FileMessage(tsb, 3, cppmsg);
}

// Prints the place in the source, as far as the message and stream allow, and then the text. The
// place is optional, the text is required: a message without one raises after the place has
// already been printed.
void FileMessage(TextStreamBuffer* tsb, int stream, const QELMS_Object& cppmsg)
{
    const QELMSType fileKey = kAttrFileName;
    if (cppmsg.Exist(fileKey))
    {
        const std::string file = NarrowAttribute(cppmsg, fileKey, kFileNameRoom);
        if (cppmsg.Exist(kAttrLine))
        {
            const QELMSLong line = Counter(cppmsg, kAttrLine);
            // Printed only for a line number above 0 and a file name that is not empty, so no
            // half-filled position appears. A message with a file but no line goes straight to the
            // text.
            if (line > 0 && !file.empty() && (stream == 3 || stream == 6))
                tsb->printf("File: %s  Line: %ld\n", file.c_str(), static_cast<long>(line));
        }
        // Does not depend on the line above: a file position is enough for the context, even when
        // no line number was printed.
        if (cppmsg.Exist(kAttrFilePosition) && stream == 3)
        {
            // The 5 in this heading and the -5 passed to printfile belong together; change them as
            // a pair.
            tsb->printf("File Context (%d lines):\n", 5);
            tsb->printfile(file.c_str(), Counter(cppmsg, kAttrFilePosition), -5);
            tsb->printf("\n");
        }
    }

    // At most 1023 characters: a longer or missing text throws the read's
    // error code.
    char text[1024];
    // The size handed over includes the terminator, which leaves room for 1023 characters.
    const int copied = cppmsg.GetString(kAttrEnglishText, text, int(sizeof(text)));
    // The length is bounded by the reported count and by 1023, and ends at the first zero byte, so
    // it does not matter whether the count includes the terminator. A negative count becomes 0
    // before the conversion to an unsigned type, where it would turn into a huge number.
    const std::size_t length = strnlen(text, std::min(sizeof(text) - 1, std::size_t(std::max(copied, 0))));
    tsb->printf("%s\n", std::string(text, length).c_str());
}

void DebugInfo(const QELMS_Object& cppmsg, TextStreamBuffer* tsb)
{
    std::string text;
    // A missing, over-long or wrongly typed text prints the placeholder line, where FileMessage
    // would raise; debug output does not stop the caller for that.
    if (ReadText(cppmsg, kAttrEnglishText, kNameRoom, text))
        tsb->printf("%s\n", text.c_str());
    else
        tsb->printf("%s\n", "<Error retrieving debug output>");
}

// ---------------------------------------------------------------------------
// Helpers of the handlers

const char* GetOptionSwitchString(const QELMS_Object& cppmsg, QELMSType key, bool defval)
{
    // defval is what gets printed when the option is absent, so callers must pass the default that
    // the program really uses.
    return OnOff(cppmsg.TryGetBool(key, defval));
}

std::string GetProgressTime(const QELMS_Object& cppmsg, QELMSType)
{
    // A missing time counts as 0 and a negative one is raised to 0, so the result is then "
    // 0:00:00".
    const Seconds elapsed = SplitMillis(Counter(cppmsg, kAttrRealTime));
    const long long s = elapsed.whole;
    char buffer[64];
    // 3725250 ms gives "  1:02:05", with milliseconds dropped, not rounded. Hours are padded to
    // three places and grow beyond that when needed; even the largest 64-bit time has 13 digits of
    // hours, so the buffer suffices.
    std::snprintf(buffer, sizeof(buffer), "%3lld:%02d:%02d", s / 3600, int((s / 60) % 60), int(s % 60));
    return buffer;
}

// This handler and Progress write nothing to the stream buffer, so these two messages leave no
// text on the console through it.
void RenderDone(TextStreamBuffer*, const QELMS_Object&) {}

void Progress(TextStreamBuffer*, const QELMS_Object&) {}

} // namespace Message2Console

} // namespace qel_frontend
