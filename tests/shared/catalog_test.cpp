// The category catalogue: codes, names and the service-number map, the
// presets, and the two conversions between a category set and its texts.
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

struct CatalogueRow {
    int code;
    const char *name;
    int service_number;
    const char *in_list;
};

// Every defined category: code, display name, its one service number and
// that number as written in a service list.
const CatalogueRow kCatalogue[] = {
    {0, "Adult/Mature Content", 1, "01"},
    {1, "Pornography", 3, "03"},
    {2, "Sex Education", 4, "04"},
    {3, "Intimate Apparel/Swimsuit", 5, "05"},
    {4, "Nudity", 6, "06"},
    {5, "Alcohol/Tobacco", 8, "08"},
    {6, "Illegal/Questionable", 9, "09"},
    {7, "Gambling", 11, "0b"},
    {8, "Violence/Hate/Racism", 14, "0e"},
    {9, "Weapons", 15, "0f"},
    {10, "Abortion", 16, "10"},
    {11, "Arts/Entertainment", 20, "14"},
    {12, "Business/Economy", 21, "15"},
    {13, "Cult/Occult", 22, "16"},
    {14, "Illegal Drugs", 25, "19"},
    {15, "Education", 27, "1b"},
    {16, "Cultural Institutions", 29, "1d"},
    {17, "Financial Services", 31, "1f"},
    {18, "Brokerage/Trading", 32, "20"},
    {19, "Games", 33, "21"},
    {20, "Government/Legal", 34, "22"},
    {21, "Millitary", 35, "23"},
    {22, "Political/Activist Group", 36, "24"},
    {23, "Health", 37, "25"},
    {24, "Computers/Internet", 38, "26"},
    {25, "Hacking/Proxy Avoidance", 39, "27"},
    {26, "Search Engines/Portals", 40, "28"},
    {27, "Web Communications", 42, "2a"},
    {28, "Job Search/Careers", 45, "2d"},
    {29, "News/Media", 46, "2e"},
    {30, "Personals/Dating", 47, "2f"},
    {31, "Reference", 49, "31"},
    {32, "Chat/Instant Messaging", 51, "33"},
    {33, "Email", 52, "34"},
    {34, "Newsgroups", 53, "35"},
    {35, "Religion", 54, "36"},
    {36, "Shopping", 58, "3a"},
    {37, "Auctions", 59, "3b"},
    {38, "Real Estate", 60, "3c"},
    {39, "Society/Lifestyle", 61, "3d"},
    {40, "Gay/Lesbian", 62, "3e"},
    {41, "Restaurants/Dining/Food", 64, "40"},
    {42, "Sports/Recreation/Hobbies", 65, "41"},
    {43, "Travel", 66, "42"},
    {44, "Vehicles", 67, "43"},
    {45, "Humor/Jokes", 68, "44"},
    {46, "Streaming Media/MP3", 69, "45"},
    {47, "Software Downloads", 71, "47"},
    {48, "Pay to Surf", 72, "48"},
    {49, "For Kids", 87, "57"},
    {50, "Web Advertisement", 88, "58"},
    {51, "Web Hosting", 89, "59"},
};
static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == 52);

const std::set<int> kUndefinedNumbers = {0,  2,  7,  10, 12, 13, 17, 18, 19, 23, 24, 26, 28, 30, 41, 43,
                                         44, 48, 50, 55, 56, 57, 63, 70, 73, 74, 75, 76, 77, 78, 79, 80,
                                         81, 82, 83, 84, 85, 86, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99};

std::vector<int> selected(const uint16_t *flags)
{
    std::vector<int> codes;
    for (int c = 0; c < ZV_CATEGORY_COUNT; ++c)
        if (flags[c] == 1) codes.push_back(c);
    return codes;
}

std::string format(const uint16_t *flags)
{
    // Guard bytes after the 201-byte buffer show any overrun.
    std::array<char, ZV_SERVICE_LIST_SIZE + 16> buffer;
    buffer.fill('#');
    zv_category_flags_to_list(buffer.data(), flags);
    for (size_t i = ZV_SERVICE_LIST_SIZE; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "overrun";
    return std::string(buffer.data());
}

TEST(Catalogue, EveryCodeHasItsNameAndItsOneServiceNumber)
{
    for (const CatalogueRow &row : kCatalogue) {
        EXPECT_STREQ(gZvUrlFilterCatName[row.code], row.name) << "code " << row.code;
        EXPECT_EQ(gZvUrlFilterDefinedCatMap[row.service_number], row.code) << row.name;
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", row.service_number);
        EXPECT_STREQ(hex, row.in_list);
    }
    EXPECT_STREQ(gZvUrlFilterCatName[ZV_CATEGORY_UNUSED], "Unused");
}

TEST(Catalogue, TheOtherFortyEightNumbersMapToUnused)
{
    int unused = 0;
    for (int n = 0; n < ZV_SERVICE_NUMBER_COUNT; ++n) {
        bool undefined = kUndefinedNumbers.count(n) == 1;
        if (undefined) EXPECT_EQ(gZvUrlFilterDefinedCatMap[n], ZV_CATEGORY_UNUSED) << "number " << n;
        else EXPECT_NE(gZvUrlFilterDefinedCatMap[n], ZV_CATEGORY_UNUSED) << "number " << n;
        unused += gZvUrlFilterDefinedCatMap[n] == ZV_CATEGORY_UNUSED;
    }
    EXPECT_EQ(unused, 48);
    EXPECT_EQ(kUndefinedNumbers.size(), 48u);
}

TEST(Catalogue, AllCategoryListIsEveryDefinedNumberInUppercase)
{
    uint16_t flags[ZV_CATEGORY_COUNT] = {};
    for (int c = 0; c < ZV_CATEGORY_UNUSED; ++c) flags[c] = 1;
    std::string list = format(flags);
    std::transform(list.begin(), list.end(), list.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(list, gZvUrlFilterAllCatList);
    EXPECT_EQ(strlen(gZvUrlFilterAllCatList), 104u);
    EXPECT_STREQ(gZvUrlFilterAllCatList,
                 "010304050608090B0E0F10141516191B1D1F2021222324252627282A2D2E2F31333435363A3B3C3D3E40414243444547"
                 "48575859");
}

TEST(Catalogue, PresetLists)
{
    struct Case {
        int preset;
        const char *list;
    };
    const Case cases[] = {
        {0, "000102030405060708091425"}, {1, "000102040607081425"}, {2, "01060814"},
        {3, "01060814"},                 {4, ""},                   {5, "000102030405060708091425"},
        {-1, "000102030405060708091425"}, {99, "000102030405060708091425"},
    };
    for (const Case &c : cases) EXPECT_STREQ(zv_category_preset_list(c.preset), c.list) << "preset " << c.preset;
}

// One table for the parse and the formatting of its result.
TEST(Catalogue, CodeListToFlagsAndServiceList)
{
    struct Case {
        const char *list;
        int length;
        std::vector<int> codes;
        const char *service_list;
    };
    const Case cases[] = {
        {"000102030405060708091425", 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 25}, "010304050608090b0e0f1927"},
        {"000102040607081425", 18, {0, 1, 2, 4, 6, 7, 8, 14, 25}, "01030406090b0e1927"},
        {"01060814", 8, {1, 6, 8, 14}, "03090e19"},
        {"", 0, {}, ""},
        {"5152", 4, {51}, "59"},
        {"-199", 4, {}, ""},           // a negative pair and 99 select nothing
        {"52", 2, {}, ""},             // 52 is never set by a list
        {"0B1B", 4, {0, 1}, "0103"},   // a digit then a letter reads as the digit
        {"ab", 2, {0}, "01"},          // no digit at all reads as 0
        {" 5+7", 4, {5, 7}, "080b"},   // blank and sign as strtol takes them
        {"00011425", 4, {0, 1}, "0103"}, // only the first length/2 pairs
        {"0251", 4, {2, 51}, "0459"},   // any order, the service list ascends
        {"5100", 4, {0, 51}, "0159"},
        {"01", 10, {1}, "03"},          // a length beyond the text stops at its end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\" length " + std::to_string(c.length));
        uint16_t flags[ZV_CATEGORY_COUNT];
        std::fill(std::begin(flags), std::end(flags), uint16_t{1});
        EXPECT_EQ(zv_category_list_to_flags(flags, c.list, c.length), 0);
        EXPECT_EQ(selected(flags), c.codes);
        EXPECT_EQ(flags[ZV_CATEGORY_UNUSED], 0);
        EXPECT_EQ(format(flags), c.service_list);
    }
}

TEST(Catalogue, OddLengthIsRefusedAndLeavesTheFlags)
{
    for (int length : {1, 3, 23, -1}) {
        uint16_t flags[ZV_CATEGORY_COUNT];
        for (int c = 0; c < ZV_CATEGORY_COUNT; ++c) flags[c] = static_cast<uint16_t>(c * 7);
        EXPECT_EQ(zv_category_list_to_flags(flags, "000102030405060708091425", length), -1) << length;
        for (int c = 0; c < ZV_CATEGORY_COUNT; ++c) EXPECT_EQ(flags[c], c * 7) << "length " << length;
    }
}

TEST(Catalogue, OnlyTheValueOneSelects)
{
    uint16_t flags[ZV_CATEGORY_COUNT] = {};
    flags[0] = 2;
    flags[1] = 0xFFFF;
    flags[2] = 1;
    EXPECT_EQ(format(flags), "04");
}

TEST(Catalogue, UnusedEntryFormatsAsTheFortyEightUndefinedNumbers)
{
    uint16_t flags[ZV_CATEGORY_COUNT] = {};
    flags[ZV_CATEGORY_UNUSED] = 1;
    std::string expected;
    char hex[3];
    for (int n : kUndefinedNumbers) {
        snprintf(hex, sizeof hex, "%02x", n);
        expected += hex;
    }
    std::string list = format(flags);
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.substr(0, 12), "0002070a0c0d"); // 7 is undefined too
    EXPECT_EQ(list.size(), 96u);
}

TEST(Catalogue, EverySelectedGivesTwoHundredCharactersWithinTheBuffer)
{
    uint16_t flags[ZV_CATEGORY_COUNT];
    std::fill(std::begin(flags), std::end(flags), uint16_t{1});
    std::string list = format(flags);
    ASSERT_EQ(list.size(), 200u);
    for (int n = 0; n < ZV_SERVICE_NUMBER_COUNT; ++n) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", n);
        EXPECT_EQ(list.substr(static_cast<size_t>(2 * n), 2), hex);
    }
}

} // namespace
