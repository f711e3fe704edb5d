// The lists of names the daemon treats apart (loading, bounds, matching)
// and the site rules: one registrable domain, an address for a name.
#include "kelpd_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace {

KelpdNames g_list;

int parse(const std::string &text, int *skipped = nullptr)
{
    return kelpd_names_parse(&g_list, text.data(), text.size(), skipped);
}

TEST(KelpdNames, MatchesTheNameAndWhatIsUnderIt)
{
    int skipped = -1;
    ASSERT_EQ(parse("# resolvers\ndns.example\n  Other.Example.  # with a comment\r\n\nbad name\nx..y\n*.wild.example\n",
                    &skipped),
              KELPD_NAMES_OK);
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(g_list.count, 2);
    struct {
        const char *host;
        int match;
    } cases[] = {
        {"dns.example", 1},     {"DNS.Example.", 1}, {"a.b.dns.example", 1}, {"other.example", 1},
        {"example", 0},         {"xdns.example", 0}, {"dns.example.org", 0}, {"", 0},
        {"wild.example", 0},    {"dns.example..", 0},
    };
    for (auto &c : cases) EXPECT_EQ(kelpd_names_match(&g_list, c.host), c.match) << c.host;
}

TEST(KelpdNames, RefusesWhatIsTooBigAndKeepsTheOldList)
{
    ASSERT_EQ(parse("kept.example\n"), KELPD_NAMES_OK);
    std::string many;
    for (int i = 0; i <= KELPD_NAMES_MAX; ++i) many += "n" + std::to_string(i) + ".example\n";
    ASSERT_LE(many.size(), static_cast<size_t>(KELPD_NAMES_MAX_BYTES));
    EXPECT_EQ(parse(many), KELPD_NAMES_TOO_BIG);
    EXPECT_EQ(parse(std::string(KELPD_NAMES_MAX_BYTES + 1, '#')), KELPD_NAMES_TOO_BIG);
    EXPECT_EQ(kelpd_names_match(&g_list, "kept.example"), 1);
    EXPECT_EQ(g_list.count, 1);
    // The largest list that is allowed loads whole.
    many.clear();
    for (int i = 0; i < KELPD_NAMES_MAX; ++i) many += "n" + std::to_string(i) + ".example\n";
    EXPECT_EQ(parse(many), KELPD_NAMES_OK);
    EXPECT_EQ(kelpd_names_match(&g_list, "x.n511.example"), 1);
    EXPECT_EQ(kelpd_names_match(&g_list, "kept.example"), 0);
}

TEST(KelpdNames, FilesAndTheShippedLists)
{
    char dir[] = "/tmp/kelpd_names_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/names.list";
    { std::ofstream(path) << "file.example\n"; }
    EXPECT_EQ(kelpd_names_load(&g_list, path.c_str(), nullptr), KELPD_NAMES_OK);
    EXPECT_EQ(kelpd_names_match(&g_list, "www.file.example"), 1);
    { std::ofstream(path) << std::string(KELPD_NAMES_MAX_BYTES + 10, 'a'); }
    EXPECT_EQ(kelpd_names_load(&g_list, path.c_str(), nullptr), KELPD_NAMES_TOO_BIG);
    EXPECT_EQ(kelpd_names_match(&g_list, "www.file.example"), 1);
    EXPECT_EQ(kelpd_names_load(&g_list, (std::string(dir) + "/gone.list").c_str(), nullptr), KELPD_NAMES_MISSING);
    EXPECT_EQ(g_list.count, 0);
    unlink(path.c_str());
    rmdir(dir);

    int skipped = -1;
    ASSERT_EQ(kelpd_names_load(&g_list, KELPD_LISTS_DIR "/encrypted_dns.list", &skipped), KELPD_NAMES_OK);
    EXPECT_EQ(skipped, 0);
    EXPECT_GE(g_list.count, 45);
    for (const char *h : {"dns.google", "mozilla.cloudflare-dns.com", "chrome.cloudflare-dns.com", "dns.quad9.net",
                          "mask-h2.icloud.com", "doh.opendns.com"})
        EXPECT_EQ(kelpd_names_match(&g_list, h), 1) << h;
    for (const char *h : {"google.com", "www.cloudflare.com", "quad9.net", "icloud.com", "www.example.com"})
        EXPECT_EQ(kelpd_names_match(&g_list, h), 0) << h;
    ASSERT_EQ(kelpd_names_load(&g_list, KELPD_LISTS_DIR "/ech_public_names.list", &skipped), KELPD_NAMES_OK);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(kelpd_names_match(&g_list, "cloudflare-ech.com"), 1);
}

TEST(KelpdNames, Addresses)
{
    for (const char *h : {"10.0.0.1", "127.1", "0x7f000001", "2130706433", "10.0.0.1.", "::1", "[::1]", "017700000001"})
        EXPECT_EQ(kelpd_host_is_address(h), 1) << h;
    for (const char *h : {"example.com", "10.0.0.1.example", "", "1.2.3.4.5", "localhost"})
        EXPECT_EQ(kelpd_host_is_address(h), 0) << h;
}

TEST(KelpdNames, SameSite)
{
    struct {
        const char *a, *b;
        int same;
    } cases[] = {
        {"example.com", "example.com", 1},
        {"www.example.com", "cdn.example.com", 1},
        {"Example.COM.", "a.example.com", 1},
        {"example.com", "other.com", 0},
        {"example.com", "example.org", 0},
        {"a.example.co.uk", "b.example.co.uk", 1},
        {"example.co.uk", "other.co.uk", 0},
        {"a.ne.jp", "b.ne.jp", 0},
        {"alice.github.io", "bob.github.io", 0},
        {"www.alice.github.io", "alice.github.io", 1},
        {"x.pages.dev", "y.pages.dev", 0},
        {"10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.1", "10.0.0.2", 0},
        {"1.0.0.10", "2.0.0.10", 0},
        {"", "", 0},
        {"bad name", "bad name", 0},
    };
    for (auto &c : cases) EXPECT_EQ(kelpd_same_site(c.a, c.b), c.same) << c.a << " / " << c.b;
}

} // namespace
