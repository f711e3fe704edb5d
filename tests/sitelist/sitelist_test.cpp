// The parents' site lists: entries read into their normal form or refused
// in words, punycode against RFC 3492's own samples, matching of a host and
// the names under it with an optional path prefix, and the lists kept in a
// real store file (gap-free keys, the 200 limit, one list at a time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvcfg.h"
#include "zvsitelist.h"
#include "zvtest.h"

namespace {

struct EntryCase {
    const char *in;
    int result;
    const char *out;
};

TEST(SiteEntry, NormalFormAndRefusals)
{
    const std::string ten_k(10 * 1024, 'a');
    const std::string long_label = std::string(64, 'a') + ".example";
    std::string long_name;
    for (int i = 0; i < 64; ++i) long_name += "abc.";
    long_name += "example";
    const EntryCase cases[] = {
        {"school.example", ZV_SITE_OK, "school.example"},
        {"  School.EXAMPLE.  ", ZV_SITE_OK, "school.example"},
        {"*.school.example", ZV_SITE_OK, "school.example"},
        {"video.example/learn/", ZV_SITE_OK, "video.example/learn/"},
        {"video.example/Learn/Maths", ZV_SITE_OK, "video.example/Learn/Maths"},
        {"video.example/", ZV_SITE_OK, "video.example"},
        {"b\xc3\xbc" "cher.example", ZV_SITE_OK, "xn--bcher-kva.example"},
        {"M\xc3\xbcnchen.example", ZV_SITE_OK, "xn--mnchen-3ya.example"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82jp", ZV_SITE_OK, "xn--wgv71a119e.jp"},
        {"xn--bcher-kva.example", ZV_SITE_OK, "xn--bcher-kva.example"},
        {"site.example/caf\xc3\xa9", ZV_SITE_OK, "site.example/caf%C3%A9"},
        {"10.0.1.7", ZV_SITE_OK, "10.0.1.7"},
        {"my_host.example", ZV_SITE_OK, "my_host.example"},
        {"", ZV_SITE_EMPTY, ""},
        {"   \t ", ZV_SITE_EMPTY, ""},
        {ten_k.c_str(), ZV_SITE_TOO_LONG, ""},
        {long_name.c_str(), ZV_SITE_TOO_LONG, ""},
        {"http://school.example/", ZV_SITE_SCHEME, ""},
        {"HTTPS://school.example", ZV_SITE_SCHEME, ""},
        {"school.example:8080", ZV_SITE_PORT, ""},
        {"school.example/a?b=1", ZV_SITE_QUERY, ""},
        {"school.example#top", ZV_SITE_QUERY, ""},
        {"<script>x</script>.example", ZV_SITE_BAD_CHAR, ""},
        {"school.example/\"onmouseover=", ZV_SITE_BAD_CHAR, ""},
        {"a b.example", ZV_SITE_BAD_CHAR, ""},
        {"a\x01.example", ZV_SITE_BAD_CHAR, ""},
        {"caf\xc3.example", ZV_SITE_BAD_CHAR, ""},
        {"..", ZV_SITE_BAD_NAME, ""},
        {"a..example", ZV_SITE_BAD_NAME, ""},
        {".example", ZV_SITE_BAD_NAME, ""},
        {"-a.example", ZV_SITE_BAD_NAME, ""},
        {"a-.example", ZV_SITE_BAD_NAME, ""},
        {long_label.c_str(), ZV_SITE_BAD_NAME, ""},
        {"a.123", ZV_SITE_BAD_NAME, ""},
        {"site.example/a/../admin", ZV_SITE_DOT_DOT, ""},
        {"site.example/..", ZV_SITE_DOT_DOT, ""},
        {"site.example/a..b", ZV_SITE_OK, "site.example/a..b"},
        {"com", ZV_SITE_TOP_LEVEL, ""},
        {"COM.", ZV_SITE_TOP_LEVEL, ""},
        {"192.168.0.1", ZV_SITE_OWN, ""},
        {"192.168.0.1/cgi-bin/guardpanel", ZV_SITE_OWN, ""},
        {"127.0.0.1", ZV_SITE_OWN, ""},
        {"localhost.", ZV_SITE_TOP_LEVEL, ""},
        {"router.localhost", ZV_SITE_OWN, ""},
    };
    for (const EntryCase &c : cases) {
        char out[ZV_SITE_ENTRY_MAX + 1];
        memset(out, 'x', sizeof out);
        int r = zv_site_entry_normalize(c.in, strlen(c.in), "192.168.0.1", out);
        EXPECT_EQ(r, c.result) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        // Every refusal is a sentence for the parent.
        if (r != ZV_SITE_OK) {
            EXPECT_GT(strlen(zv_site_result_text(r)), 10u);
            EXPECT_LE(strlen(zv_site_result_text(r)), 84u) << "the error page shows 84 characters";
        }
    }
    char out[ZV_SITE_ENTRY_MAX + 1];
    EXPECT_EQ(zv_site_entry_normalize("a\0b.example", 11, nullptr, out), ZV_SITE_BAD_CHAR);
    EXPECT_EQ(zv_site_entry_normalize(nullptr, 0, nullptr, out), ZV_SITE_EMPTY);
}

TEST(SiteEntry, PunycodeSamples)
{
    // RFC 3492 section 7.1, (L) and (S), and two well-known names.
    struct {
        std::vector<uint32_t> in;
        const char *out;
    } cases[] = {
        {{0x33, 0x5E74, 0x42, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}, "3B-ww4c5e180e575a65lsy2b"},
        {{0x2D, 0x3E, 0x20, 0x24, 0x31, 0x2E, 0x30, 0x30, 0x20, 0x3C, 0x2D}, "-> $1.00 <--"},
        {{0x43F, 0x440, 0x438, 0x43C, 0x435, 0x440}, "e1afmkfd"},
        {{'b', 0xFC, 'c', 'h', 'e', 'r'}, "bcher-kva"},
    };
    for (auto &c : cases) {
        char out[64];
        int n = zv_punycode_encode(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    uint32_t cp[] = {0x43F, 0x440, 0x438};
    EXPECT_EQ(zv_punycode_encode(cp, 3, small, sizeof small), -1);
    uint32_t bad[] = {0x110000};
    char out[16];
    EXPECT_EQ(zv_punycode_encode(bad, 1, out, sizeof out), -1);
}

ZvSiteLists g_lists;

TEST(SiteLists, Matching)
{
    zv_site_lists_clear(&g_lists);
    ASSERT_EQ(zv_site_lists_put(&g_lists, -1, ZV_SITE_BLOCK, "unrated.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_lists, 2, ZV_SITE_ALLOW, "school.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_lists, 2, ZV_SITE_ALLOW, "video.example/learn/"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_lists, 2, ZV_SITE_BLOCK, "games.example"), 0);
    // Not in normal form, or after another list began: never taken.
    EXPECT_EQ(zv_site_lists_put(&g_lists, 2, ZV_SITE_BLOCK, "Upper.Example"), -1);
    EXPECT_EQ(zv_site_lists_put(&g_lists, 2, ZV_SITE_ALLOW, "late.example"), -1);
    EXPECT_EQ(zv_site_lists_put(&g_lists, 10, ZV_SITE_ALLOW, "x.example"), -1);

    struct {
        int profile, kind;
        const char *host, *path;
        int index;
    } cases[] = {
        {2, ZV_SITE_ALLOW, "school.example", "/", 0},
        {2, ZV_SITE_ALLOW, "WWW.School.Example.", "/a", 0},
        {2, ZV_SITE_ALLOW, "a.b.school.example:80", "/", 0},
        {2, ZV_SITE_ALLOW, "myschool.example", "/", -1},
        {2, ZV_SITE_ALLOW, "school.example.evil", "/", -1},
        {2, ZV_SITE_ALLOW, "video.example", "/learn/maths", 1},
        {2, ZV_SITE_ALLOW, "video.example", "http://video.example/learn/x", 1},
        {2, ZV_SITE_ALLOW, "video.example", "/watch", -1},
        {2, ZV_SITE_ALLOW, "video.example", "/", -1},
        {2, ZV_SITE_ALLOW, "video.example", "/Learn/", -1},
        {2, ZV_SITE_BLOCK, "games.example", "/", 0},
        {2, ZV_SITE_BLOCK, "unrated.example", "/", -1},
        {-1, ZV_SITE_BLOCK, "unrated.example", "/", 0},
        {-1, ZV_SITE_ALLOW, "school.example", "/", -1},
        {3, ZV_SITE_ALLOW, "school.example", "/", -1},
        {11, ZV_SITE_ALLOW, "school.example", "/", -1},
        {2, ZV_SITE_ALLOW, "", "/", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(zv_site_lists_match(&g_lists, c.profile, c.kind, c.host, c.path), c.index)
            << c.profile << " " << c.host << c.path;
    EXPECT_EQ(zv_site_lists_match(nullptr, 2, ZV_SITE_ALLOW, "school.example", "/"), -1);
    char entry[ZV_SITE_ENTRY_MAX + 1];
    ASSERT_EQ(zv_site_lists_entry(&g_lists, 2, ZV_SITE_ALLOW, 1, entry), 0);
    EXPECT_STREQ(entry, "video.example/learn/");
    EXPECT_EQ(zv_site_lists_entry(&g_lists, 2, ZV_SITE_ALLOW, 2, entry), -1);
}

TEST(SiteKeys, Names)
{
    char key[32];
    ASSERT_EQ(zv_site_key(key, sizeof key, -1, ZV_SITE_ALLOW, 0), 0);
    EXPECT_STREQ(key, "default_allow_0");
    ASSERT_EQ(zv_site_key(key, sizeof key, 9, ZV_SITE_BLOCK, 199), 0);
    EXPECT_STREQ(key, "user9_block_199");
    EXPECT_EQ(zv_site_key(key, sizeof key, 10, ZV_SITE_BLOCK, 0), -1);
    EXPECT_EQ(zv_site_key(key, sizeof key, 0, 2, 0), -1);
    EXPECT_EQ(zv_site_key(key, sizeof key, 0, ZV_SITE_BLOCK, 200), -1);
    EXPECT_STREQ(key, "");
}

class SiteStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = zvtest::path("etc/zv.conf");
        zvtest::write_file("etc/zv.conf", "[url_filtering]\nenable_parental_ctrl=1\n");
    }
    zvcfg_handle *open_rw() { return zvcfg_open(path_.c_str(), 1); }
    void done(zvcfg_handle *h)
    {
        zvcfg_flush(h);
        zvcfg_close(h);
    }
    std::string path_;
};

TEST_F(SiteStore, AddRemoveAndReload)
{
    zvcfg_handle *h = open_rw();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zv_site_list_add(h, 1, ZV_SITE_ALLOW, "a.example"), ZV_SITE_OK);
    EXPECT_EQ(zv_site_list_add(h, 1, ZV_SITE_ALLOW, "b.example"), ZV_SITE_OK);
    EXPECT_EQ(zv_site_list_add(h, 1, ZV_SITE_ALLOW, "c.example/x/"), ZV_SITE_OK);
    EXPECT_EQ(zv_site_list_add(h, 1, ZV_SITE_ALLOW, "b.example"), ZV_SITE_PRESENT);
    EXPECT_EQ(zv_site_list_add(h, -1, ZV_SITE_BLOCK, "b.example"), ZV_SITE_OK);
    EXPECT_EQ(zv_site_list_remove(h, 1, ZV_SITE_ALLOW, "a.example"), ZV_SITE_OK);
    EXPECT_EQ(zv_site_list_remove(h, 1, ZV_SITE_ALLOW, "a.example"), ZV_SITE_ABSENT);
    done(h);

    // Gap-free after the removal: the later entries moved down.
    std::string file = zvtest::read_file(path_);
    EXPECT_NE(file.find("[site_lists]"), std::string::npos);
    EXPECT_NE(file.find("user1_allow_0=b.example\n"), std::string::npos) << file;
    EXPECT_NE(file.find("user1_allow_1=c.example/x/\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("user1_allow_2"), std::string::npos) << file;
    EXPECT_NE(file.find("default_block_0=b.example\n"), std::string::npos) << file;

    EXPECT_EQ(zv_site_lists_load_path(path_.c_str(), &g_lists), 3);
    EXPECT_EQ(zv_site_lists_match(&g_lists, 1, ZV_SITE_ALLOW, "www.b.example", "/"), 0);
    EXPECT_EQ(zv_site_lists_match(&g_lists, 1, ZV_SITE_ALLOW, "c.example", "/x/y"), 1);
    EXPECT_EQ(zv_site_lists_match(&g_lists, -1, ZV_SITE_BLOCK, "b.example", "/"), 0);
    EXPECT_EQ(zv_site_lists_match(&g_lists, 1, ZV_SITE_BLOCK, "b.example", "/"), -1);

    // On one list at a time: allowing takes the site off the block list.
    h = open_rw();
    EXPECT_EQ(zv_site_list_add(h, -1, ZV_SITE_ALLOW, "b.example"), ZV_SITE_OK);
    done(h);
    EXPECT_EQ(zv_site_lists_load_path(path_.c_str(), &g_lists), 3);
    EXPECT_EQ(zv_site_lists_match(&g_lists, -1, ZV_SITE_BLOCK, "b.example", "/"), -1);
    EXPECT_EQ(zv_site_lists_match(&g_lists, -1, ZV_SITE_ALLOW, "b.example", "/"), 0);

    // A user taken away takes both lists along.
    h = open_rw();
    EXPECT_EQ(zv_site_list_clear_profile(h, 1), 0);
    done(h);
    EXPECT_EQ(zv_site_lists_load_path(path_.c_str(), &g_lists), 1);
    EXPECT_EQ(zv_site_lists_load_path("/nonexistent/zv.conf", &g_lists), -1);
}

TEST_F(SiteStore, TwoHundredAndNoMore)
{
    zvcfg_handle *h = open_rw();
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < ZV_SITE_LIST_MAX; ++i) {
        std::string e = "site" + std::to_string(i) + ".example";
        ASSERT_EQ(zv_site_list_add(h, 4, ZV_SITE_BLOCK, e.c_str()), ZV_SITE_OK) << i;
    }
    EXPECT_EQ(zv_site_list_add(h, 4, ZV_SITE_BLOCK, "one-more.example"), ZV_SITE_FULL);
    // The other list and the other profiles have room of their own.
    EXPECT_EQ(zv_site_list_add(h, 4, ZV_SITE_ALLOW, "one-more.example"), ZV_SITE_OK);
    done(h);
    std::string file = zvtest::read_file(path_);
    EXPECT_NE(file.find("user4_allow_0=one-more.example\n"), std::string::npos);
    EXPECT_EQ(file.find("user4_block_200"), std::string::npos);
    EXPECT_EQ(zv_site_lists_load_path(path_.c_str(), &g_lists), 201);
    EXPECT_EQ(zv_site_lists_match(&g_lists, 4, ZV_SITE_BLOCK, "site199.example", "/"), 199);

    // A hand-edited value that is not an entry is skipped, not matched.
    zvtest::write_file("etc/zv.conf", "[site_lists]\ndefault_block_0=<b>.example\ndefault_block_1=ok.example\n");
    EXPECT_EQ(zv_site_lists_load_path(path_.c_str(), &g_lists), 1);
    EXPECT_EQ(zv_site_lists_match(&g_lists, -1, ZV_SITE_BLOCK, "ok.example", "/"), 0);
}

} // namespace
