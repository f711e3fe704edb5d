// The category catalogue: the system's category codes 0..52 with their
// names, the map from the rating service's numbers 0..99 to codes, the
// presets, and the conversions between a category set and its two text
// forms (the category code list kept in the store, and the service list
// derived from it). Pure functions over read-only tables; no lock.
#include "zv_internal.h"
#include "zvfilter.h"

#include <array>

namespace {

struct CatalogueEntry {
    const char *name;
    int service_number;
};

// Code order: entry c is category code c.
constexpr std::array<CatalogueEntry, ZV_CATEGORY_COUNT> kCatalogue = {{
    {"Adult/Mature Content", 1},
    {"Pornography", 3},
    {"Sex Education", 4},
    {"Intimate Apparel/Swimsuit", 5},
    {"Nudity", 6},
    {"Alcohol/Tobacco", 8},
    {"Illegal/Questionable", 9},
    {"Gambling", 11},
    {"Violence/Hate/Racism", 14},
    {"Weapons", 15},
    {"Abortion", 16},
    {"Arts/Entertainment", 20},
    {"Business/Economy", 21},
    {"Cult/Occult", 22},
    {"Illegal Drugs", 25},
    {"Education", 27},
    {"Cultural Institutions", 29},
    {"Financial Services", 31},
    {"Brokerage/Trading", 32},
    {"Games", 33},
    {"Government/Legal", 34},
    {"Millitary", 35},
    {"Political/Activist Group", 36},
    {"Health", 37},
    {"Computers/Internet", 38},
    {"Hacking/Proxy Avoidance", 39},
    {"Search Engines/Portals", 40},
    {"Web Communications", 42},
    {"Job Search/Careers", 45},
    {"News/Media", 46},
    {"Personals/Dating", 47},
    {"Reference", 49},
    {"Chat/Instant Messaging", 51},
    {"Email", 52},
    {"Newsgroups", 53},
    {"Religion", 54},
    {"Shopping", 58},
    {"Auctions", 59},
    {"Real Estate", 60},
    {"Society/Lifestyle", 61},
    {"Gay/Lesbian", 62},
    {"Restaurants/Dining/Food", 64},
    {"Sports/Recreation/Hobbies", 65},
    {"Travel", 66},
    {"Vehicles", 67},
    {"Humor/Jokes", 68},
    {"Streaming Media/MP3", 69},
    {"Software Downloads", 71},
    {"Pay to Surf", 72},
    {"For Kids", 87},
    {"Web Advertisement", 88},
    {"Web Hosting", 89},
    {"Unused", -1},
}};

constexpr std::array<int32_t, ZV_SERVICE_NUMBER_COUNT> make_map()
{
    std::array<int32_t, ZV_SERVICE_NUMBER_COUNT> map{};
    for (auto &code : map) code = ZV_CATEGORY_UNUSED;
    for (int code = 0; code < ZV_CATEGORY_UNUSED; ++code)
        map[static_cast<size_t>(kCatalogue[static_cast<size_t>(code)].service_number)] = code;
    return map;
}

constexpr auto kMap = make_map();

constexpr int count_unused()
{
    int n = 0;
    for (auto code : kMap) n += code == ZV_CATEGORY_UNUSED;
    return n;
}
// One-to-one between the 52 defined codes and 52 service numbers.
static_assert(count_unused() == 48);
static_assert(kMap[1] == 0 && kMap[89] == 51 && kMap[0] == ZV_CATEGORY_UNUSED);

constexpr std::array<const char *, 5> kPresets = {
    "000102030405060708091425",
    "000102040607081425",
    "01060814",
    "01060814",
    "",
};

// strtol in base 10 over a two-character text: white space, a sign,
// digits up to the first non-digit; no digit at all gives 0.
int read_pair(char first, char second)
{
    char pair[3] = {first, second, '\0'};
    return static_cast<int>(zv_read_number(pair));
}

} // namespace

extern "C" {

const int32_t gZvUrlFilterDefinedCatMap[ZV_SERVICE_NUMBER_COUNT] = {
#define ZV_M(i) kMap[i]
    ZV_M(0),  ZV_M(1),  ZV_M(2),  ZV_M(3),  ZV_M(4),  ZV_M(5),  ZV_M(6),  ZV_M(7),  ZV_M(8),  ZV_M(9),
    ZV_M(10), ZV_M(11), ZV_M(12), ZV_M(13), ZV_M(14), ZV_M(15), ZV_M(16), ZV_M(17), ZV_M(18), ZV_M(19),
    ZV_M(20), ZV_M(21), ZV_M(22), ZV_M(23), ZV_M(24), ZV_M(25), ZV_M(26), ZV_M(27), ZV_M(28), ZV_M(29),
    ZV_M(30), ZV_M(31), ZV_M(32), ZV_M(33), ZV_M(34), ZV_M(35), ZV_M(36), ZV_M(37), ZV_M(38), ZV_M(39),
    ZV_M(40), ZV_M(41), ZV_M(42), ZV_M(43), ZV_M(44), ZV_M(45), ZV_M(46), ZV_M(47), ZV_M(48), ZV_M(49),
    ZV_M(50), ZV_M(51), ZV_M(52), ZV_M(53), ZV_M(54), ZV_M(55), ZV_M(56), ZV_M(57), ZV_M(58), ZV_M(59),
    ZV_M(60), ZV_M(61), ZV_M(62), ZV_M(63), ZV_M(64), ZV_M(65), ZV_M(66), ZV_M(67), ZV_M(68), ZV_M(69),
    ZV_M(70), ZV_M(71), ZV_M(72), ZV_M(73), ZV_M(74), ZV_M(75), ZV_M(76), ZV_M(77), ZV_M(78), ZV_M(79),
    ZV_M(80), ZV_M(81), ZV_M(82), ZV_M(83), ZV_M(84), ZV_M(85), ZV_M(86), ZV_M(87), ZV_M(88), ZV_M(89),
    ZV_M(90), ZV_M(91), ZV_M(92), ZV_M(93), ZV_M(94), ZV_M(95), ZV_M(96), ZV_M(97), ZV_M(98), ZV_M(99),
#undef ZV_M
};

const char *const gZvUrlFilterCatName[ZV_CATEGORY_COUNT] = {
#define ZV_N(i) kCatalogue[i].name
    ZV_N(0),  ZV_N(1),  ZV_N(2),  ZV_N(3),  ZV_N(4),  ZV_N(5),  ZV_N(6),  ZV_N(7),  ZV_N(8),
    ZV_N(9),  ZV_N(10), ZV_N(11), ZV_N(12), ZV_N(13), ZV_N(14), ZV_N(15), ZV_N(16), ZV_N(17),
    ZV_N(18), ZV_N(19), ZV_N(20), ZV_N(21), ZV_N(22), ZV_N(23), ZV_N(24), ZV_N(25), ZV_N(26),
    ZV_N(27), ZV_N(28), ZV_N(29), ZV_N(30), ZV_N(31), ZV_N(32), ZV_N(33), ZV_N(34), ZV_N(35),
    ZV_N(36), ZV_N(37), ZV_N(38), ZV_N(39), ZV_N(40), ZV_N(41), ZV_N(42), ZV_N(43), ZV_N(44),
    ZV_N(45), ZV_N(46), ZV_N(47), ZV_N(48), ZV_N(49), ZV_N(50), ZV_N(51), ZV_N(52),
#undef ZV_N
};

const char gZvUrlFilterAllCatList[] =
    "010304050608090B0E0F10141516191B1D1F2021222324252627282A2D2E2F31333435363A3B3C3D3E40414243444547"
    "48575859";
static_assert(sizeof(gZvUrlFilterAllCatList) == 105);

const char *zv_category_preset_list(int preset)
{
    if (preset < 0 || preset >= static_cast<int>(kPresets.size())) return kPresets[0];
    return kPresets[static_cast<size_t>(preset)];
}

int zv_category_list_to_flags(uint16_t *flags, const char *list, int length)
{
    if (length % 2 != 0) return -1;
    if (!flags) return -1;
    for (int c = 0; c < ZV_CATEGORY_COUNT; ++c) flags[c] = 0;
    if (!list || length <= 0) return 0;
    // A list shorter than its announced length ends at its terminator.
    for (int k = 0; k < length / 2; ++k) {
        char first = list[2 * k];
        if (first == '\0') break;
        char second = list[2 * k + 1];
        int code = read_pair(first, second);
        if (code >= 0 && code <= 51) flags[code] = 1;
        if (second == '\0') break;
    }
    return 0;
}

void zv_category_flags_to_list(char *list, const uint16_t *flags)
{
    if (!list) return;
    zv::TextBuilder out(list, ZV_SERVICE_LIST_SIZE);
    if (!flags) return;
    for (int n = 0; n < ZV_SERVICE_NUMBER_COUNT; ++n) {
        int code = gZvUrlFilterDefinedCatMap[n];
        if (flags[code] == 1) out.appendf("%02x", static_cast<unsigned>(n));
    }
}

} // extern "C"
