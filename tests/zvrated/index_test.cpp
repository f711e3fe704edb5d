// The rating database in-process: reading the lists, the lookup order, a
// damaged index, the request target and the answer's bytes.
#include "memdb.h"
#include "zvrIndex.h"
#include "zvrRequest.h"
#include "zvrText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zvrtest::Built;
using zvrtest::MemDb;

namespace {

std::string services(const ZvrRating &r)
{
    std::string s;
    for (int i = 0; i < r.services_count; ++i) s += std::to_string(r.services[i]) + (i + 1 < r.services_count ? "," : "");
    return s;
}

MemDb sample()
{
    MemDb db;
    db.files["categories"] = "# folder number\ngambling 11\ngames\t33  # Games\nkids 87\nnews 46\nsports 65\n"
                             "adult 1\nshopping 58\nalcohol 8\n";
    db.files["gambling/domains"] = "casino.example\r\n# comment\n\n  poker.example  \n.lotto.example\n";
    db.files["games/domains"] = "games.example\nkidsgames.example\n*.arcade.example\nGAMES.example.\n";
    db.files["kids/domains"] = "kidsgames.example\nkids.games.example\n";
    db.files["news/domains"] = "news.example\nexample\n";
    db.files["sports/urls"] = "news.example/sport\nhttp://www.news.example/live/\n";
    db.files["adult/urls"] = "search.example/images/adult\nnews.example/sport/boxing?x=1\n";
    db.files["shopping/domains"] = "shop.example\n";
    db.files["alcohol/urls"] = "https://shop.example:8080/wine\nbar.example\n";
    return db;
}

struct LookupCase {
    const char *host;
    const char *path;
    int match;
    const char *services;
    int depth;
};

TEST(Lookup, OrderOfEntries)
{
    MemDb db = sample();
    Built built(db);
    ASSERT_EQ(built.rc, 0) << built.error.text;
    const LookupCase cases[] = {
        {"casino.example", "", ZVR_DOMAIN, "11", 0},
        {"CASINO.Example.", "x", ZVR_DOMAIN, "11", 0},          // case and final dot
        {"poker.example", "", ZVR_DOMAIN, "11", 0},             // blanks around the entry
        {"www.lotto.example", "", ZVR_DOMAIN, "11", 1},         // leading "." in the list
        {"a.b.games.example", "", ZVR_DOMAIN, "33", 2},         // parent domain
        {"kids.games.example", "", ZVR_DOMAIN, "87", 0},        // the most specific entry wins
        {"x.kids.games.example", "", ZVR_DOMAIN, "87", 1},
        {"kidsgames.example", "", ZVR_DOMAIN, "33,87", 0},      // two folders, two numbers
        {"arcade.example", "", ZVR_DOMAIN, "33", 0},            // "*." in the list
        {"unknown.example", "", ZVR_DOMAIN, "46", 1},           // the list's "example" itself
        {"news.example", "", ZVR_DOMAIN, "46", 0},
        {"news.example", "sport", ZVR_URL, "65", 0},            // url entry beats its domain
        {"news.example", "sport/today", ZVR_URL, "65", 0},
        {"news.example", "sport?team=a", ZVR_URL, "65", 0},
        {"news.example", "sports", ZVR_DOMAIN, "46", 0},        // not at a "/": no url match
        {"news.example", "spor", ZVR_DOMAIN, "46", 0},
        {"news.example", "Sport", ZVR_DOMAIN, "46", 0},         // paths keep their case
        {"news.example", "sport/boxing?x=1", ZVR_URL, "65", 0}, // the query is no part of it
        {"news.example", "sport/boxing", ZVR_URL, "65", 0},
        {"m.news.example", "sport", ZVR_URL, "65", 1},          // url entry of a parent domain
        {"news.example", "live", ZVR_URL, "65", 0},             // "www." and final "/" dropped
        {"news.example", "live/x", ZVR_URL, "65", 0},
        {"search.example", "images/adult/x.html", ZVR_URL, "1", 0},
        {"search.example", "images", ZVR_DOMAIN, "46", 1},      // the url host has no domain entry
        {"shop.example", "wine", ZVR_URL, "8", 0},              // scheme and port dropped
        {"shop.example", "wine/red", ZVR_URL, "8", 0},
        {"shop.example", "", ZVR_DOMAIN, "58", 0},
        {"bar.example", "", ZVR_URL, "8", 0},                   // a url entry for the whole host
        {"bar.example", "any/thing", ZVR_URL, "8", 0},
        {"localhost", "", ZVR_NONE, "", 0},
        {"", "", ZVR_NONE, "", 0},
        {".", "", ZVR_NONE, "", 0},
        {"..example", "", ZVR_DOMAIN, "46", 2},
    };
    for (const LookupCase &c : cases) {
        ZvrRating r = built.lookup(c.host, c.path);
        SCOPED_TRACE(std::string(c.host) + " /" + c.path);
        EXPECT_EQ(r.match, c.match);
        EXPECT_EQ(services(r), c.services);
        if (c.match != ZVR_NONE) {
            EXPECT_EQ(r.depth, c.depth);
        }
    }
    EXPECT_EQ(built.index.header->categories, 8u);
    EXPECT_EQ(built.index.header->skipped_lines, 0u);
    EXPECT_EQ(built.error.query_entries, 1u);
    EXPECT_STREQ(built.error.query_first, "adult/urls line 2: news.example/sport/boxing?x=1");
}

// The router caches one rating per host and path, whatever the query; the
// answer must be the same for every query, or the first one asked would
// decide for all. Entries that name a query are refused at load.
TEST(Lookup, AnswerDoesNotDependOnTheQuery)
{
    MemDb db;
    db.files["categories"] = "adult 1\nvideo 70\n";
    db.files["video/urls"] = "video.example/watch\nvideo.example/list/\n";
    db.files["adult/urls"] = "# one of these names a query\nvideo.example/watch?v=bad\nvideo.example/watch%3Fv=bad2\n"
                             "video.example/clip\nhttps://video.example/list?page=2\n";
    Built built(db);
    ASSERT_EQ(built.rc, 0) << built.error.text;
    EXPECT_EQ(built.error.query_entries, 3u);
    EXPECT_STREQ(built.error.query_first, "adult/urls line 2: video.example/watch?v=bad");
    EXPECT_EQ(built.index.header->url_entries, 3u);

    struct Case {
        const char *path, *services;
    } cases[] = {
        {"watch", "70"},    {"watch?v=bad", "70"}, {"watch?v=good", "70"}, {"watch?", "70"},
        {"watch?v=bad2", "70"}, {"list?page=2", "70"}, {"clip?v=bad", "1"},   {"clip", "1"},
        {"?v=bad", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(services(built.lookup("video.example", c.path)), c.services);
    }

    // Byte for byte the same answer, as the client sends the two requests.
    auto answer = [&](const std::string &path) {
        std::string target = "/N/V/S/-/-/0/video.example/80/" + path;
        char out[ZVR_ANSWER_SIZE];
        int status = 0;
        size_t n = zvr_answer_request(built.index, true, target.data(), target.size(), true, out, sizeof out, &status);
        return std::string(out, n);
    };
    EXPECT_EQ(answer("watch%3Fv%3Dbad"), answer("watch"));
    EXPECT_EQ(answer("watch%3Fv%3Dgood"), answer("watch"));
    EXPECT_EQ(answer("clip%3Fv%3Dbad"), answer("clip"));
    EXPECT_NE(answer("watch"), answer("clip"));
}

TEST(Lookup, AtMostFourServicesAndSkippedLines)
{
    MemDb db;
    std::string cats;
    for (int i = 1; i <= 6; ++i) {
        cats += "c" + std::to_string(i) + " " + std::to_string(10 + i) + "\n";
        db.files["c" + std::to_string(i) + "/domains"] = "many.example\n";
    }
    db.files["categories"] = cats;
    db.files["c1/domains"] += "bad host.example\nbad/slash.example\nx..example\n" + std::string(300, 'a') + "\n" +
                              std::string(5000, 'b') + ".example\n%41.example\n";
    db.files["c2/urls"] = "/nohost\nhttp://\nhost.example:80x/path\n";
    Built built(db);
    ASSERT_EQ(built.rc, 0) << built.error.text;
    EXPECT_EQ(services(built.lookup("many.example")), "11,12,13,14");
    EXPECT_EQ(built.index.header->skipped_lines, 9u);
    EXPECT_EQ(built.index.header->domain_entries, 1u);
}

TEST(Lookup, EmptyAndLargeDatabases)
{
    MemDb db;
    db.files["categories"] = "games 33\n";
    db.files["games/domains"] = "";
    Built empty(db);
    ASSERT_EQ(empty.rc, 0) << empty.error.text;
    EXPECT_EQ(empty.lookup("games.example").match, ZVR_NONE);

    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "site" + std::to_string(i) + ".example\n";
    db.files["games/domains"] = lines;
    Built big(db);
    ASSERT_EQ(big.rc, 0);
    EXPECT_EQ(big.index.header->domain_entries, 20000u);
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(big.lookup("www.site" + std::to_string(i) + ".example").match, ZVR_DOMAIN);
    EXPECT_EQ(big.lookup("site20000.example").match, ZVR_NONE);
    // The compact layout: well under 48 bytes per entry for names this long.
    EXPECT_LT(big.size, 48u * 20000u);
}

TEST(Database, RefusedWithAReason)
{
    struct Case {
        const char *categories;
        const char *needle;
    };
    const Case cases[] = {
        {nullptr, "categories: "},
        {"", "names no folder"},
        {"# only a comment\n", "names no folder"},
        {"games\n", "line 1"},
        {"games 0\n", "outside 1 to 99"},
        {"games 100\n", "line 1"},
        {"games 33\ngames 34\n", "named twice"},
        {"../etc 33\n", "line 1"},
        {"games 33 extra\n", "line 1"},
        {"games x33\n", "line 1"},
        {"missing 33\n", "neither a domains nor a urls file"},
    };
    for (const Case &c : cases) {
        MemDb db;
        if (c.categories) db.files["categories"] = c.categories;
        db.files["games/domains"] = "games.example\n";
        Built built(db);
        SCOPED_TRACE(c.categories ? c.categories : "(no file)");
        EXPECT_NE(built.rc, 0);
        EXPECT_NE(std::string(built.error.text).find(c.needle), std::string::npos) << built.error.text;
    }
}

TEST(Index, DamagedBlocksAreRefusedOrMiss)
{
    MemDb db = sample();
    Built built(db);
    ASSERT_EQ(built.rc, 0);
    std::vector<unsigned char> copy(built.block, built.block + built.size);
    ZvrIndex ix;
    EXPECT_EQ(zvr_index_open(copy.data(), copy.size() - 1, &ix), -1);
    std::vector<unsigned char> bad = copy;
    bad[0] ^= 1;
    EXPECT_EQ(zvr_index_open(bad.data(), bad.size(), &ix), -1);
    bad = copy;
    ZvrIndexHeader h;
    memcpy(&h, bad.data(), sizeof h);
    h.arena_bytes += 1000;
    memcpy(bad.data(), &h, sizeof h);
    EXPECT_EQ(zvr_index_open(bad.data(), bad.size(), &ix), -1);

    // Slots that point anywhere: lookups stay inside the block and miss.
    bad = copy;
    memcpy(&h, bad.data(), sizeof h);
    for (uint32_t i = 0; i < h.domain_slots; ++i) {
        ZvrSlot s;
        memcpy(&s, bad.data() + h.domain_slots_at + 8 * i, 8);
        if (s.ref) s.ref = 0xfffffff0u - i;
        memcpy(bad.data() + h.domain_slots_at + 8 * i, &s, 8);
    }
    ASSERT_EQ(zvr_index_open(bad.data(), bad.size(), &ix), 0);
    ZvrRating r;
    zvr_lookup(ix, "casino.example", 14, "", 0, &r);
    EXPECT_EQ(r.match, ZVR_NONE);
}

TEST(Text, Unescape)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a%20b", "a b"}, {"%2Fx%2f", "/x/"}, {"%zz", "%zz"},     {"%", "%"},
        {"a%4", "a%4"},   {"%00", std::string(1, '\0')}, {"%%41", "%A"}, {"%2541", "%41"},
    };
    for (const Case &c : cases) {
        char out[16];
        int n = zvr_unescape(c.in.data(), c.in.size(), out, sizeof out);
        ASSERT_GE(n, 0) << c.in;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.in;
    }
    char small[2];
    EXPECT_EQ(zvr_unescape("abc", 3, small, sizeof small), -1);
}

// The host as lookups fold it, against the rule byte by byte: every
// length up to a few words, both spellings, bytes with the high bit set
// (0xc1 and 0xda are 'A' and 'Z' with that bit), dots anywhere.
TEST(Text, FoldHost)
{
    auto rule = [](std::string h, std::vector<int> *labels) {
        while (!h.empty() && h.back() == '.') h.pop_back();
        for (char &c : h)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        labels->clear();
        if (!h.empty()) labels->push_back(0);
        for (size_t i = 0; i + 1 < h.size(); ++i)
            if (h[i] == '.') labels->push_back(static_cast<int>(i + 1));
        return h;
    };
    const std::string pieces[] = {"Ab.", "z", "@[`{", "\xc1\xda", "..", "Q-_9", "\xe1x.Y", "."};
    std::vector<std::string> hosts = {"", ".", "...", std::string(255, 'A'), std::string(254, 'b') + ".",
                                      std::string(200, 'Z') + std::string(56, '.')};
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t k = 0; k < 8; ++k) {
            std::string h;
            for (size_t i = 0; h.size() < n; ++i) h += pieces[(k + i * (n % 5 + 1)) % 8];
            hosts.push_back(h.substr(0, n));
        }
    }
    for (const std::string &h : hosts) {
        SCOPED_TRACE(h);
        std::vector<int> want_labels;
        std::string want = rule(h, &want_labels);
        char out[256];
        unsigned char labels[256];
        int count = -1;
        int n = zvr_fold_host(h.data(), h.size(), out, labels, &count);
        if (want.size() > 255) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(want.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want);
        EXPECT_EQ(out[n], '\0');
        ASSERT_EQ(count, static_cast<int>(want_labels.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(labels[i], want_labels[static_cast<size_t>(i)]) << i;
    }
    // 256 characters that are not final dots: too long.
    std::string longest(256, 'a');
    char out[256];
    unsigned char labels[256];
    int count = 0;
    EXPECT_EQ(zvr_fold_host(longest.data(), longest.size(), out, labels, &count), -1);
}

struct TargetCase {
    const char *target;
    int rc;
    const char *host;
    const char *path;
};

TEST(Target, TakenApartAsTheClientBuildsIt)
{
    const TargetCase cases[] = {
        {"/N/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1", 0, "site", "a b/c.html?x=1"},
        {"http://rater:80/C/V1/S2/kid%201/-/0/site/8080/a%20b%2Fc.html%3Fx%3D1", 0, "site", "a b/c.html?x=1"},
        {"HTTP://rater/N/V/S/-/-/0/h.example/80/", 0, "h.example", ""},
        {"/N/V/S/-/-/0/h.example/80/a/b/c", 0, "h.example", "a/b/c"},    // the rest is one segment
        {"/N///-//0/h.example/443/%zz%", 0, "h.example", "%zz%"},         // empty identities
        {"/N/V/S/-/-/0/h.example/80/%00x", 0, "h.example", "\0x"},
        {"/X/V/S/-/-/0/h.example/80/", -1, nullptr, nullptr},             // kind letter
        {"/CN/V/S/-/-/0/h.example/80/", -1, nullptr, nullptr},
        {"/N/V/S/-/-/0//80/", -1, nullptr, nullptr},                      // no host
        {"/N/V/S/-/-/0/h.example/0/", -1, nullptr, nullptr},              // port 0
        {"/N/V/S/-/-/0/h.example/65536/", -1, nullptr, nullptr},
        {"/N/V/S/-/-/0/h.example/8o/", -1, nullptr, nullptr},
        {"/N/V/S/-/-/0/h.example/80", -1, nullptr, nullptr},              // no path segment
        {"/", -1, nullptr, nullptr},
        {"", -1, nullptr, nullptr},
        {"*", -1, nullptr, nullptr},
        {"http://", -1, nullptr, nullptr},
        {"http:///N/V/S/-/-/0/h/80/", -1, nullptr, nullptr},
        {"http://rater", -1, nullptr, nullptr},
    };
    for (const TargetCase &c : cases) {
        ZvrTarget t;
        SCOPED_TRACE(c.target);
        int rc = zvr_parse_target(c.target, strlen(c.target), &t);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0 || !c.host) continue;
        EXPECT_EQ(std::string(t.host.p, t.host.n), c.host);
        std::string want = c.path;
        if (std::string(c.target).find("%00") != std::string::npos) want = std::string("\0x", 2);
        EXPECT_EQ(std::string(t.path, t.path_len), want);
    }
    ZvrTarget t;
    std::string target = "/N/V1/S2/kid%201/extra/7/site/8080/p";
    ASSERT_EQ(zvr_parse_target(target.data(), target.size(), &t), 0);
    EXPECT_EQ(t.kind, 'N');
    EXPECT_EQ(std::string(t.vendor.p, t.vendor.n), "V1");
    EXPECT_EQ(std::string(t.second_id.p, t.second_id.n), "S2");
    EXPECT_EQ(std::string(t.user_id.p, t.user_id.n), "kid%201");
    EXPECT_EQ(std::string(t.extra.p, t.extra.n), "extra");
    EXPECT_EQ(std::string(t.protocol.p, t.protocol.n), "7");
    EXPECT_EQ(t.port_number, 8080u);

    std::string long_path = "/N/V/S/-/-/0/h/80/" + std::string(ZVR_MAX_PATH + 1, 'a');
    EXPECT_EQ(zvr_parse_target(long_path.data(), long_path.size(), &t), -2);
}

TEST(Answer, Bytes)
{
    ZvrRating r{};
    r.match = ZVR_URL;
    r.services_count = 2;
    r.services[0] = 0x41;
    r.services[1] = 0x0b;
    r.depth = 1;
    char out[ZVR_ANSWER_SIZE];
    size_t n = zvr_write_answer(200, &r, true, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 68\r\n\r\n"
                                   "<Code>2</Code>\r\n<DomT>1</DomT>\r\n<BlkC>41</BlkC>\r\n<DirC>410b</DirC>\r\n");
    n = zvr_write_answer(404, nullptr, false, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    n = zvr_write_answer(405, nullptr, true, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n\r\n");
}

} // namespace
