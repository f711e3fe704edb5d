// The decision's small pure parts: the dotted-address reader, the cache
// key, the hardware address text and the profile copy.
#include "zvfilter.h"

#include <string.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct DottedCase {
    const char *text;
    bool accepted;
    uint8_t bytes[4];
};

TEST(DottedIpv4, Table)
{
    const DottedCase cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"010.0.0.1", true, {10, 0, 0, 1}},
        {"1..2.3", true, {1, 0, 2, 3}},
        {"...", true, {0, 0, 0, 0}},
        {"1.2.3.", true, {1, 2, 3, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"000.000.000.000", true, {0, 0, 0, 0}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4.", false, {}},
        {"256.1.1.1", false, {}},
        {"1.1.1.256", false, {}},
        {"999.1.1.1", false, {}},
        {"0001.1.1.1", false, {}},
        {"1.1.1.0001", false, {}},
        {"a.b.c.d", false, {}},
        {"1.2.3.4 ", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.-4", false, {}},
        {"1.2.3.4:80", false, {}},
        {"", false, {}},
        {"1", false, {}},
    };
    for (const DottedCase &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        int r = zv_parse_dotted_ipv4(c.text, out);
        if (c.accepted) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(memcmp(out, c.bytes, 4), 0);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out[0], 0xAA) << "a rejected text leaves the output alone";
        }
    }
    uint8_t out[4];
    EXPECT_EQ(zv_parse_dotted_ipv4(nullptr, out), 0);
}

TEST(DottedIpv4, AddressIsInNetworkOrder)
{
    const uint8_t bytes[4] = {192, 168, 0, 1};
    uint32_t a = zv_ipv4_from_bytes(bytes);
    const auto *p = reinterpret_cast<const uint8_t *>(&a);
    EXPECT_EQ(p[0], 192);
    EXPECT_EQ(p[1], 168);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 1);
}

struct KeyCase {
    std::string host, path;
    int capacity;
    int expected;
    std::string key;
};

TEST(CacheKey, Table)
{
    const std::string h79(79, 'h'), h80(80, 'h'), h70(70, 'h');
    const KeyCase cases[] = {
        {"site.example", "/a/b?x=1", 80, 0, "site.example/a/b"},
        {"site.example", "/a/b", 80, 0, "site.example/a/b"},
        {"site.example", "?only", 80, 0, "site.example"},
        {"site.example", "", 80, 0, "site.example"},
        {"", "", 80, 0, ""},
        {h79, "", 80, 0, h79},
        {h79, "?q", 80, 0, h79},
        {h80, "", 80, 1, ""},
        {h79, "/", 80, 1, ""},
        {h70, "/" + std::string(8, 'p'), 80, 0, h70 + "/" + std::string(8, 'p')},
        {h70, "/" + std::string(9, 'p'), 80, 1, ""},
        {h70, "/" + std::string(8, 'p') + "?" + std::string(5000, 'q'), 80, 0, h70 + "/" + std::string(8, 'p')},
        {"ab", "/cd", 6, 0, "ab/cd"},
        {"ab", "/cde", 6, 1, ""},
        {"", "", 1, 0, ""},
        {"a", "", 1, 1, ""},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.host.substr(0, 20) + " " + c.path.substr(0, 20) + " cap " + std::to_string(c.capacity));
        std::string out(static_cast<size_t>(c.capacity) + 16, '\x7f');
        int r = RemoveOptionalArgInURL(c.host.c_str(), static_cast<int>(c.host.size()), c.path.c_str(),
                                       static_cast<int>(c.path.size()), out.data(), c.capacity);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(std::string(out.c_str()), c.key);
        for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i)
            ASSERT_EQ(out[i], '\x7f') << "written past the capacity at " << i;
    }
}

TEST(CacheKey, LengthsBoundTheCopy)
{
    char out[80];
    // Only the given number of characters of each text is used.
    EXPECT_EQ(RemoveOptionalArgInURL("site.example.more", 12, "/a/bcdef", 4, out, sizeof out), 0);
    EXPECT_STREQ(out, "site.example/a/b");
    EXPECT_EQ(RemoveOptionalArgInURL(nullptr, 5, nullptr, 5, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(RemoveOptionalArgInURL("ab", -3, "/c", -1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    char untouched = 'z';
    EXPECT_EQ(RemoveOptionalArgInURL("ab", 2, "/c", 2, &untouched, 0), 1);
    EXPECT_EQ(untouched, 'z');
}

TEST(MacText, Format)
{
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    char out[32];
    memset(out, 0x7f, sizeof out);
    EXPECT_EQ(zv_mac_to_text(mac, out), out);
    EXPECT_STREQ(out, "00-1A-2B-3C-4D-5E ");
    EXPECT_EQ(strlen(out), 18u);
    EXPECT_EQ(out[19], '\x7f') << "19 bytes are enough";
    const uint8_t ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_STREQ(zv_mac_to_text(ff, out), "FF-FF-FF-FF-FF-FF ");
}

class ProfileCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&config_, 0, sizeof config_);
        fill(&config_.default_profile, 0x11);
        for (int u = 0; u < ZV_USER_COUNT; ++u) fill(&config_.users[u].profile, static_cast<uint8_t>(0x20 + u));
    }
    static void fill(FilterProfile *p, uint8_t v) { memset(p, v, sizeof *p); }
    static uint8_t tag(const FilterProfile &p, size_t offset) { return reinterpret_cast<const uint8_t *>(&p)[offset]; }
    struct UrlFilterConfig config_;
};

TEST_F(ProfileCopy, UserGetsOwnCategoriesAndOwnSchedule)
{
    FilterProfile out;
    for (int16_t u = 0; u < ZV_USER_COUNT; ++u) {
        zv_get_filter_profile("kid", u, &config_, &out);
        EXPECT_EQ(memcmp(&out, &config_.users[u].profile, sizeof out), 0) << u;
        EXPECT_EQ(tag(out, offsetof(FilterProfile, schedule)), 0x20 + u) << "the user's own schedule";
    }
}

TEST_F(ProfileCopy, DefaultForEmptyNameAndForIndicesOutsideTheUsers)
{
    FilterProfile out;
    struct {
        const char *name;
        int16_t index;
    } cases[] = {{"", 3}, {nullptr, 3}, {"kid", -1}, {"kid", 10}, {"kid", -2}, {"kid", 32767}, {"kid", -32768}};
    for (auto &c : cases) {
        memset(&out, 0, sizeof out);
        zv_get_filter_profile(c.name, c.index, &config_, &out);
        EXPECT_EQ(memcmp(&out, &config_.default_profile, sizeof out), 0) << c.index;
    }
}

} // namespace
