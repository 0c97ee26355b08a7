// The shared key tables: within one group no two keys share a code, every
// code is four printable characters, the computed statistics keys stay clear
// of the fixed ones, and the image-size reader falls back to the defaults.
#include "base/optionreaders.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using qel_base::FourCC;

namespace
{

// The code decides the comparison; the name is the stringised table name and serves the failure
// messages.
struct Key
{
    const char* name;
    QELMSType code;
};

// Uniqueness is checked inside one group, so two groups may use the same code without failing.
struct Group
{
    const char* name;
    std::vector<Key> keys;
};

// The code argument goes unused: the value is read from the constant of that name, so the test
// checks what the program compiles with. The trailing comma lets expanded rows sit side by side in
// a braced list, even two joined tables as in the statistics group.
#define QEL_OPTION_ROW(name, code) {#name, qel_base::OptionKeys::name},
#define QEL_PROTOCOL_ROW(name, code) {#name, qel_base::Protocol::name},

// Attributes and statistics share the statistics messages, so they form one
// group.
const std::vector<Group>& Groups()
{
    // Built on the first call and kept, so the returned reference stays valid for both tests.
    static const std::vector<Group> groups = {
        {"render options", {QEL_RENDER_OPTION_KEYS(QEL_OPTION_ROW)}},
        {"option entries", {QEL_OPTION_ENTRY_KEYS(QEL_OPTION_ROW)}},
        {"message classes", {QEL_MESSAGE_CLASS_KEYS(QEL_PROTOCOL_ROW)}},
        {"object classes", {QEL_OBJECT_CLASS_KEYS(QEL_PROTOCOL_ROW)}},
        {"message identifiers", {QEL_MESSAGE_IDENT_KEYS(QEL_PROTOCOL_ROW)}},
        {"attributes and statistics",
         {QEL_ATTRIBUTE_KEYS(QEL_PROTOCOL_ROW) QEL_STATISTICS_KEYS(QEL_PROTOCOL_ROW)}},
        {"record tags", {QEL_RECORD_KEYS(QEL_PROTOCOL_ROW)}},
    };
    return groups;
}

#undef QEL_OPTION_ROW
#undef QEL_PROTOCOL_ROW

// Takes the bytes from the highest down: 0x52514334 gives "RQC4". The result has four characters
// even if a byte is zero, so the printable check sees that byte too.
std::string Text(QELMSType code)
{
    return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

TEST(SharedKeys, NoTwoKeysOfAGroupShareACode)
{
    for (const Group& group : Groups())
    {
        std::map<QELMSType, const char*> seen;
        for (const Key& key : group.keys)
        {
            // On a duplicate, emplace keeps the old entry and returns it, so the message can name
            // both keys.
            const auto [it, fresh] = seen.emplace(key.code, key.name);
            EXPECT_TRUE(fresh) << group.name << ": " << key.name << " and " << it->second << " are both \""
                               << Text(key.code) << "\"";
            // A space counts as printable, so a padded code passes.
            for (char c : Text(key.code))
                EXPECT_TRUE(c >= ' ' && c <= '~') << group.name << ": " << key.name << " is not printable";
        }
    }
}

TEST(SharedKeys, ComputedStatisticsKeysAreTheirOwn)
{
    using namespace qel_base::Protocol;
    EXPECT_EQ(StatRadiosityQueries(4), FourCC("RQC4"));
    // The unequal arguments 5 and 3 pin their order: the first one becomes the third character.
    EXPECT_EQ(StatRadiositySamples(5, 3), FourCC("RS53"));
    EXPECT_EQ(StatRadiosityFinalSamples(0), FourCC("RSF0"));
    EXPECT_EQ(StatRadiosityWeight(2), FourCC("RWt2"));
    EXPECT_EQ(StatRadiosityOctreeAccepts(5), FourCC("ROc5"));

    // Holds std::string rather than pointers, because the computed names are temporaries that are
    // gone after each add.
    std::map<QELMSType, std::string> seen;
    for (const Group& group : Groups())
        if (std::string(group.name) == "attributes and statistics")
            for (const Key& key : group.keys)
                seen.emplace(key.code, key.name);
    auto add = [&](QELMSType code, const std::string& name)
    {
        const auto [it, fresh] = seen.emplace(code, name);
        EXPECT_TRUE(fresh) << name << " and " << it->second << " are both \"" << Text(code) << "\"";
    };
    // Five depths with three single keys and five sample keys each give 40 codes; the loop below
    // adds six more.
    for (int d = 0; d < 5; ++d)
    {
        add(StatRadiosityQueries(d), "queries " + std::to_string(d));
        add(StatRadiosityFinalSamples(d), "final samples " + std::to_string(d));
        add(StatRadiosityWeight(d), "weight " + std::to_string(d));
        for (int p = 1; p <= 5; ++p)
            add(StatRadiositySamples(p, d), "samples " + std::to_string(p) + "/" + std::to_string(d));
    }
    for (int n = 0; n <= 5; ++n)
        add(StatRadiosityOctreeAccepts(n), "octree accepts " + std::to_string(n));
}

TEST(ReadImageSize, TakesEachMissingSideFromItsDefault)
{
    using namespace qel_base::OptionKeys;
    // No option is set yet, so both sides come from the defaults.
    QELMS_Object options(qel_base::Protocol::kIdentRenderOptions);
    qel_base::ImageSize size = qel_base::ReadImageSize(options);
    EXPECT_EQ(size.width, kDefaultWidth);
    EXPECT_EQ(size.height, kDefaultHeight);

    options.SetInt(kOpt_Width, 640);
    size = qel_base::ReadImageSize(options);
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, kDefaultHeight);

    // Unchecked: the callers refuse sizes below 1 themselves.
    options.SetInt(kOpt_Height, -3);
    size = qel_base::ReadImageSize(options);
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, -3);
}

} // namespace
