// Weekly schedule bitmaps, and the test of a given instant against them in
// the router's local time (its time-zone and daylight files under the
// private root).
#include "zvURLFilterSchedule_internal.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

// The bitmap with guard bytes on both sides: any write outside it shows.
struct Guarded {
    std::array<uint8_t, 8> before;
    std::array<uint8_t, ZV_SCHEDULE_SIZE> bits;
    std::array<uint8_t, 8> after;
    Guarded()
    {
        before.fill(0x5A);
        bits.fill(0);
        after.fill(0xA5);
    }
    bool guards_intact() const
    {
        for (uint8_t b : before)
            if (b != 0x5A) return false;
        for (uint8_t b : after)
            if (b != 0xA5) return false;
        return true;
    }
};

struct Entry {
    int day, start, end;
    int result;
};

TEST(Schedule, EntriesSetTheirBits)
{
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        std::vector<std::pair<int, uint8_t>> bytes; // every non-zero byte
    };
    const Case cases[] = {
        {"Monday 08:00 to 18:00", {{1, 16, 35, 0}}, {{8, 0xFF}, {9, 0xFF}, {10, 0xF0}}},
        {"all of Sunday", {{0, 0, 47, 0}}, {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}}},
        {"last slot of Saturday", {{6, 47, 47, 0}}, {{41, 0x01}}},
        {"first slot of Sunday", {{0, 0, 0, 0}}, {{0, 0x80}}},
        {"slot 7 of Sunday", {{0, 7, 7, 0}}, {{0, 0x01}}},
        {"slot 8 of Monday", {{1, 8, 8, 0}}, {{7, 0x80}}},
        {"end before start", {{2, 10, 9, -1}}, {}},
        {"one slot", {{2, 9, 9, 0}}, {{13, 0x40}}},
        {"two entries of one day add up", {{3, 0, 3, 0}, {3, 8, 9, 0}}, {{18, 0xF0}, {19, 0xC0}}},
        {"overlapping entries", {{4, 0, 9, 0}, {4, 4, 5, 0}}, {{24, 0xFF}, {25, 0xC0}}},
        {"a start below 0 counts from slot 0", {{5, -5, 1, 0}}, {{30, 0xC0}}},
        {"an end above 47 stops at 47", {{5, 46, 400, 0}}, {{35, 0x03}}},
        {"a start above 47 sets nothing", {{5, 48, 60, 0}}, {}},
        {"a day below 0 is refused", {{-1, 0, 47, -1}}, {}},
        {"a day above 6 is refused", {{7, 0, 47, -1}}, {}},
        {"a far day is refused", {{1000000, 0, 47, -1}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded g;
        for (const Entry &e : c.entries) EXPECT_EQ(zv_convert_time(e.day, e.start, e.end, g.bits.data()), e.result);
        std::array<uint8_t, ZV_SCHEDULE_SIZE> expected{};
        for (auto [index, value] : c.bytes) expected[static_cast<size_t>(index)] = value;
        EXPECT_EQ(g.bits, expected);
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(Schedule, RangeTest)
{
    Guarded g;
    ASSERT_EQ(zv_convert_time(1, 16, 35, g.bits.data()), 0);
    const Entry cases[] = {
        {1, 0, 15, 0},  {1, 15, 16, 1}, {1, 35, 47, 1}, {1, 36, 47, 0}, {1, 20, 20, 1},
        {0, 0, 47, 0},  {2, 16, 35, 0}, {1, 16, 15, -1}, {1, -10, 16, 1}, {1, 35, 500, 1},
        {1, 48, 90, 0}, {-1, 0, 47, -1}, {7, 0, 47, -1},
    };
    for (const Entry &e : cases)
        EXPECT_EQ(zv_is_range_in_time_setting(e.day, e.start, e.end, g.bits.data()), e.result)
            << "day " << e.day << " slots " << e.start << ".." << e.end;
    EXPECT_TRUE(g.guards_intact());
}

TEST(Schedule, NullBitmapIsRefused)
{
    EXPECT_EQ(zv_convert_time(1, 0, 1, nullptr), -1);
    EXPECT_EQ(zv_is_range_in_time_setting(1, 0, 1, nullptr), -1);
    EXPECT_EQ(zv_is_time_in_time_setting(nullptr, 0), 0);
}

// --- Local time ------------------------------------------------------------------

// Saturday 19 December 2026, 23:45:00 UTC, and other instants of that week.
time_t utc(int mday, int hour, int minute, int second = 0)
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::remove_file("etc/TZ");
        zvtest::remove_file("etc/Daylight");
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        zvtest::remove_file("etc/TZ");
        zvtest::remove_file("etc/Daylight");
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    // The one (day, slot) the instant falls in: its bit alone answers 1,
    // every other bit set answers 0.
    static void expect_slot(time_t now, int day, int slot)
    {
        std::array<uint8_t, ZV_SCHEDULE_SIZE> only{};
        ASSERT_EQ(zv_convert_time(day, slot, slot, only.data()), 0);
        EXPECT_EQ(zv_is_time_in_time_setting(only.data(), now), 1) << "day " << day << " slot " << slot;
        std::array<uint8_t, ZV_SCHEDULE_SIZE> others;
        for (size_t i = 0; i < others.size(); ++i) others[i] = static_cast<uint8_t>(~only[i]);
        EXPECT_EQ(zv_is_time_in_time_setting(others.data(), now), 0) << "day " << day << " slot " << slot;
    }
};

TEST_F(LocalTime, InstantsInTheRouterTimeZoneAndDaylightShift)
{
    struct Case {
        const char *what;
        std::optional<std::string> tz;       // nullopt: no file
        std::optional<std::string> daylight; // nullopt: no file
        time_t now;
        int day, slot;
    };
    const time_t sat_2345 = utc(19, 23, 45);
    const Case cases[] = {
        {"no shift", "UTC0", "0", sat_2345, 6, 47},
        {"one hour on: Sunday 00:45", "UTC0", "1", sat_2345, 0, 1},
        {"a shift of 5 counts as 0", "UTC0", "5", sat_2345, 6, 47},
        {"a shift of 2 counts as 0", "UTC0", "2", sat_2345, 6, 47},
        {"minus one hour: 22:45", "UTC0", "-1", sat_2345, 6, 45},
        {"minus three hours: 20:45", "UTC0", "-3", sat_2345, 6, 41},
        {"blanks and a line end around the number", "UTC0", "  1\n", sat_2345, 0, 1},
        {"no number in the file", "UTC0", "x1", sat_2345, 6, 47},
        {"empty daylight file", "UTC0", "", sat_2345, 6, 47},
        {"no daylight file", "UTC0", std::nullopt, sat_2345, 6, 47},
        {"a huge negative shift does not overflow", "UTC0", "-99999999999999999999", sat_2345, -1, -1},
        {"five hours west", "EST5", "0", sat_2345, 6, 37},
        {"nine hours east, Sunday morning", "JST-9", "0", sat_2345, 0, 17},
        {"zone and shift together", "EST5", "1", sat_2345, 6, 39},
        {"the zone file's line end is kept and still read", "JST-9\n", "0", sat_2345, 0, 17},
        {"minute 30 starts the second half", "UTC0", "0", utc(19, 23, 30), 6, 47},
        {"minute 29 is still the first half", "UTC0", "0", utc(19, 23, 29, 59), 6, 46},
        {"midnight is slot 0", "UTC0", "0", utc(20, 0, 0), 0, 0},
        {"Monday noon", "UTC0", "0", utc(21, 12, 10), 1, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tz) zvtest::write_file("etc/TZ", *c.tz);
        else zvtest::remove_file("etc/TZ");
        if (c.daylight) zvtest::write_file("etc/Daylight", *c.daylight);
        else zvtest::remove_file("etc/Daylight");
        if (c.day < 0) {
            // Only that it answers without overflow (the sanitizer build
            // checks the arithmetic).
            std::array<uint8_t, ZV_SCHEDULE_SIZE> all;
            all.fill(0xFF);
            int r = zv_is_time_in_time_setting(all.data(), c.now);
            EXPECT_TRUE(r == 0 || r == 1);
            continue;
        }
        expect_slot(c.now, c.day, c.slot);
    }
}

TEST_F(LocalTime, MissingZoneFileKeepsTheProcessZone)
{
    zvtest::write_file("etc/Daylight", "0");
    setenv("TZ", "JST-9", 1);
    expect_slot(utc(19, 23, 45), 0, 17);
    EXPECT_STREQ(getenv("TZ"), "JST-9");
    setenv("TZ", "EST5", 1);
    expect_slot(utc(19, 23, 45), 6, 37);
}

TEST_F(LocalTime, FilesAreReadAfreshOnEveryCall)
{
    zvtest::write_file("etc/TZ", "UTC0");
    zvtest::write_file("etc/Daylight", "0");
    expect_slot(utc(19, 23, 45), 6, 47);
    zvtest::write_file("etc/Daylight", "1");
    expect_slot(utc(19, 23, 45), 0, 1);
    zvtest::write_file("etc/TZ", "EST5");
    expect_slot(utc(19, 23, 45), 6, 39);
}

TEST_F(LocalTime, RouterZoneIsTheFirstTenBytesExactly)
{
    struct Case {
        std::optional<std::string> file;
        const char *tz;
    };
    const Case cases[] = {
        {std::string("UTC0\n"), "UTC0\n"},
        {std::string(""), ""},
        {std::string("CET-1CEST,M3.5.0,M10.5.0/3"), "CET-1CEST,"},
        {std::string("0123456789"), "0123456789"},
        {std::nullopt, "kept-value"},
    };
    for (const Case &c : cases) {
        setenv("TZ", "kept-value", 1);
        if (c.file) zvtest::write_file("etc/TZ", *c.file);
        else zvtest::remove_file("etc/TZ");
        zv_apply_router_timezone();
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_EQ(std::string(getenv("TZ")), c.tz);
    }
}

TEST_F(LocalTime, DaylightShiftValues)
{
    struct Case {
        std::optional<std::string> file;
        int shift;
    };
    const Case cases[] = {
        {std::string("1"), 1},   {std::string("0"), 0},    {std::string("-1"), -1}, {std::string("-7\n"), -7},
        {std::string("2"), 0},   {std::string("5"), 0},    {std::string("+1"), 1},  {std::string("abc"), 0},
        {std::string(""), 0},    {std::nullopt, 0},        {std::string("99999999999"), 0},
        {std::string("-99999999999"), -2147483647 - 1},
    };
    for (const Case &c : cases) {
        if (c.file) zvtest::write_file("etc/Daylight", *c.file);
        else zvtest::remove_file("etc/Daylight");
        EXPECT_EQ(zv_router_daylight_shift(), c.shift) << (c.file ? *c.file : std::string("(no file)"));
    }
}

TEST_F(LocalTime, NowUsesTheCurrentTime)
{
    std::array<uint8_t, ZV_SCHEDULE_SIZE> all;
    all.fill(0xFF);
    std::array<uint8_t, ZV_SCHEDULE_SIZE> none{};
    EXPECT_EQ(zv_is_now_in_time_setting(all.data()), 1);
    EXPECT_EQ(zv_is_now_in_time_setting(none.data()), 0);
    EXPECT_EQ(zv_is_now_in_time_setting(nullptr), 0);
}

} // namespace
