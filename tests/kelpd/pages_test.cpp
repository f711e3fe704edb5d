// The daemon's pages: complete responses, every inserted value escaped and
// bounded, the installed templates self-contained, and the built-in pages
// when a template is missing.
#include "kelpd_pages.h"
#include "zvfilter.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kHtmlDir = KELPD_HTML_DIR;
const std::string ellipsis = "\xE2\x80\xA6";

struct Response {
    int rc;
    std::string head;
    std::string body;
};

Response split(int rc, const std::vector<char> &buf)
{
    if (rc < 0) return {rc, "", ""};
    std::string all(buf.data(), static_cast<size_t>(rc));
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {rc, all, ""};
    return {rc, all.substr(0, end + 4), all.substr(end + 4)};
}

Response block(const KelpdBlockInfo &info, int keep_alive = 1, size_t cap = 65536)
{
    std::vector<char> buf(cap);
    return split(kelpd_block_response(buf.data(), cap, &info, keep_alive), buf);
}

Response login(int result, const char *host, const char *path, size_t cap = 65536)
{
    std::vector<char> buf(cap);
    return split(kelpd_login_needed_response(buf.data(), cap, result, host, path, inet_addr("192.168.1.23"), 0),
                 buf);
}

Response error(int status, const char *host, size_t cap = 65536)
{
    std::vector<char> buf(cap);
    return split(kelpd_error_response(buf.data(), cap, status, host, 1), buf);
}

// The service number that maps to the category of this name.
int service_of(const std::string &category)
{
    for (int s = 0; s < ZV_SERVICE_NUMBER_COUNT; s++)
        if (gZvUrlFilterCatName[gZvUrlFilterDefinedCatMap[s]] == category) return s;
    return -1;
}

// A response as a client reads it: the status line, the fixed headers and
// a Content-Length that is the body's.
void expect_well_formed(const Response &r, const std::string &status, bool keep_alive)
{
    ASSERT_GT(r.rc, 0);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 " + status + "\r\n", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(r.head.find(keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"),
              std::string::npos);
    EXPECT_EQ(r.body.find("$$"), std::string::npos) << "a marker was left in the page";
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kelpd_pages_load(kHtmlDir.c_str()), 0); }
};

TEST_F(Pages, BlockPageSaysSiteCategoryWhoAndWhen)
{
    int gambling = service_of("Gambling");
    ASSERT_GE(gambling, 0);
    struct Case {
        const char *user;
        int result;
        bool keep_alive;
        std::vector<std::string> says;
    } cases[] = {
        {nullptr, ZV_DECISION_BLOCK_GLOBAL, true,
         {"casino.example", "/poker", "Gambling", "everyone on this network", "schedule applies right now"}},
        {"", ZV_DECISION_BLOCK_GLOBAL, false, {"everyone on this network"}},
        {"Alice", ZV_DECISION_BLOCK_USER_IDLE, true,
         {">Alice<", "schedule of Alice applies right now", "ends after a while without use"}},
        {"Bob", ZV_DECISION_BLOCK_USER_FIXED, false, {">Bob<", "lasts a fixed time"}},
    };
    for (const Case &c : cases) {
        KelpdBlockInfo info{"casino.example", "/poker", c.result, gambling, c.user, inet_addr("192.168.1.23")};
        Response r = block(info, c.keep_alive);
        SCOPED_TRACE(c.user ? c.user : "(null)");
        expect_well_formed(r, "403 Forbidden", c.keep_alive);
        for (const std::string &s : c.says) EXPECT_NE(r.body.find(s), std::string::npos) << s;
        EXPECT_NE(r.body.find("192.168.1.23"), std::string::npos);
        EXPECT_NE(r.body.find("--accent"), std::string::npos) << "the settings page's style is inline";
    }
}

TEST_F(Pages, BlockPageCategoryForUnknownAndUnusedServices)
{
    int unused = -1;
    for (int s = 0; s < ZV_SERVICE_NUMBER_COUNT && unused < 0; s++)
        if (gZvUrlFilterDefinedCatMap[s] == ZV_CATEGORY_UNUSED) unused = s;
    ASSERT_GE(unused, 0);
    for (int service : {-1, 100, 12345, unused}) {
        KelpdBlockInfo info{"x.example", "/", 2, service, nullptr, 0};
        Response r = block(info);
        expect_well_formed(r, "403 Forbidden", true);
        EXPECT_NE(r.body.find("category blocked by the filter"), std::string::npos) << service;
        EXPECT_EQ(r.body.find("Unused"), std::string::npos);
    }
}

TEST_F(Pages, MarkupInEveryValueIsEscaped)
{
    const char *evil = "<script>alert(1)</script>\"'&x";
    KelpdBlockInfo info{evil, evil, 4, 0, evil, 0};
    for (const Response &r : {block(info), login(6, evil, evil), error(502, evil)}) {
        ASSERT_GT(r.rc, 0);
        EXPECT_EQ(r.body.find("<script"), std::string::npos);
        EXPECT_EQ(r.body.find("\"'&x"), std::string::npos);
        EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;x"), std::string::npos);
    }
    // Control bytes and broken UTF-8 become '?'; whole characters stay.
    KelpdBlockInfo odd{"a\r\nSet-Cookie: x\x01.example", "/\xC3(\xE2\x82\xAC", 2, 0, nullptr, 0};
    Response r = block(odd);
    EXPECT_NE(r.body.find("a??Set-Cookie: x?.example"), std::string::npos);
    EXPECT_NE(r.body.find("/?(\xE2\x82\xAC"), std::string::npos);
}

// Every value is cut to a fixed length, never inside an entity or a UTF-8
// character; the cut is marked with an ellipsis.
TEST_F(Pages, OversizedValuesAreCutWhole)
{
    struct Case {
        std::string host;
        std::string shown;
    } cases[] = {
        {std::string(10000, 'h'), std::string(120, 'h') + ellipsis},
        {std::string(121, 'h'), std::string(120, 'h') + ellipsis},
        {std::string(120, 'h'), std::string(120, 'h') + "<"},
        {std::string(300, '&'), [] {
             std::string s;
             for (int i = 0; i < 120; i++) s += "&amp;";
             return s + ellipsis;
         }()},
        // 3-byte characters: the 41st would cross the 120-byte cut.
        {[] {
             std::string s;
             for (int i = 0; i < 50; i++) s += "\xE2\x82\xAC";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 40; i++) s += "\xE2\x82\xAC";
             return s;
         }() + ellipsis},
        {std::string(119, 'h') + "\xC3\xA9", std::string(119, 'h') + ellipsis},
    };
    for (const Case &c : cases) {
        KelpdBlockInfo info{c.host.c_str(), "/", 2, 0, nullptr, 0};
        Response r = block(info);
        ASSERT_GT(r.rc, 0);
        EXPECT_NE(r.body.find(">" + c.shown), std::string::npos) << c.host.substr(0, 20);
        EXPECT_EQ(r.body.find(std::string(121, 'h')), std::string::npos);
    }
    std::string long_path = "/" + std::string(5000, 'p');
    Response r = login(7, "x.example", long_path.c_str());
    ASSERT_GT(r.rc, 0);
    EXPECT_NE(r.body.find("/" + std::string(159, 'p') + ellipsis), std::string::npos);
    EXPECT_LT(r.body.size(), 20000u);
}

TEST_F(Pages, LongUserNameIsCutBeforeAWholeCharacter)
{
    std::string user = std::string(39, 'u') + "\xC3\xA9" + std::string(20, 'v');
    KelpdBlockInfo info{"x.example", "/", 4, 0, user.c_str(), 0};
    Response r = block(info);
    ASSERT_GT(r.rc, 0);
    std::string shown = std::string(39, 'u') + ellipsis;
    EXPECT_NE(r.body.find(">" + shown + "<"), std::string::npos);
    EXPECT_NE(r.body.find("schedule of " + shown + " applies"), std::string::npos);
    EXPECT_EQ(r.body.find("\xC3<"), std::string::npos);
}

TEST_F(Pages, ResponseFitsWholeOrNotAtAll)
{
    KelpdBlockInfo info{"fit.example", "/a", 2, 0, nullptr, 0};
    Response full = block(info);
    ASSERT_GT(full.rc, 0);
    size_t n = static_cast<size_t>(full.rc);
    for (size_t cap : {n, n - 1, n / 2, size_t{10}, size_t{0}}) {
        std::vector<char> buf(cap + 64, '#');
        int rc = kelpd_block_response(buf.data(), cap, &info, 1);
        EXPECT_EQ(rc, cap >= n ? static_cast<int>(n) : -1) << cap;
        for (size_t i = cap; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << "written past cap " << cap;
    }
    EXPECT_EQ(kelpd_block_response(nullptr, 100, &info, 1), -1);
    char small[8];
    EXPECT_EQ(kelpd_block_response(small, sizeof small, nullptr, 1), -1);
}

TEST_F(Pages, LoginPageTellsTheThreeCasesApart)
{
    struct Case {
        int result;
        const char *title;
        const char *says;
    } cases[] = {
        {6, "Please log in", "Nobody is logged in on this device"},
        {7, "Your time is up", "has run out"},
        {8, "You were logged out", "not used for a while"},
        {1, "Please log in", "Nobody is logged in"},
    };
    for (const Case &c : cases) {
        Response r = login(c.result, "site.example", "/page");
        SCOPED_TRACE(c.result);
        expect_well_formed(r, "511 Network Authentication Required", false);
        EXPECT_NE(r.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
        EXPECT_NE(r.body.find(c.says), std::string::npos);
        EXPECT_NE(r.body.find("site.example/page"), std::string::npos);
        EXPECT_NE(r.body.find("192.168.1.23"), std::string::npos);
        EXPECT_NE(r.body.find("load this page again"), std::string::npos);
    }
}

TEST_F(Pages, ErrorPagesInWords)
{
    struct Case {
        int status;
        const char *line;
        const char *title;
    } cases[] = {
        {400, "400 Bad Request", "Request not understood"},
        {403, "403 Forbidden", "Not allowed"},
        {431, "431 Request Header Fields Too Large", "Request too large"},
        {502, "502 Bad Gateway", "Site not reachable"},
        {503, "503 Service Unavailable", "Filter busy"},
        {504, "504 Gateway Timeout", "Site did not answer"},
        {500, "502 Bad Gateway", "Site not reachable"},
    };
    for (const Case &c : cases) {
        Response r = error(c.status, c.status == 400 ? nullptr : "origin.example");
        SCOPED_TRACE(c.status);
        expect_well_formed(r, c.line, true);
        EXPECT_NE(r.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
        EXPECT_NE(r.body.find(c.status == 400 ? "(unknown site)" : "origin.example"), std::string::npos);
    }
}

// The installed pages load nothing from anywhere: no script, no outside
// style, image or frame, so they show the same on a blocked site's address.
TEST(PageTemplates, SelfContained)
{
    for (const char *name : {"kelpd_block.htm", "kelpd_login.htm", "kelpd_error.htm"}) {
        std::ifstream in(kHtmlDir + "/" + name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(name);
        ASSERT_GT(text.size(), 1000u);
        EXPECT_LT(text.size(), size_t{KELPD_PAGE_TEMPLATE_MAX});
        EXPECT_EQ(text.find("<script"), std::string::npos);
        EXPECT_EQ(text.find("@import"), std::string::npos);
        EXPECT_EQ(text.find("<!--"), std::string::npos) << "a note for developers goes to every device";
        EXPECT_FALSE(std::regex_search(text, std::regex(R"((src|href)\s*=\s*"(?!data:))")));
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(url\((?!data:))")));
    }
}

TEST(PageTemplates, MissingOrOversizedTemplateGivesTheBuiltInPage)
{
    std::string dir = ::testing::TempDir() + "/kelpd_pages_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::ofstream(dir + "/kelpd_block.htm") << "<p>custom $$SITE$$ $$NOSUCH$$ $$ $</p>";
    std::ofstream(dir + "/kelpd_login.htm") << std::string(KELPD_PAGE_TEMPLATE_MAX + 1, 'x');
    // kelpd_error.htm missing
    EXPECT_EQ(kelpd_pages_load(dir.c_str()), -1);
    KelpdBlockInfo info{"a<b", "/", 2, 0, nullptr, 0};
    EXPECT_EQ(block(info).body, "<p>custom a&lt;b $$NOSUCH$$ $$ $</p>");
    Response l = login(8, "x.example", "/");
    expect_well_formed(l, "511 Network Authentication Required", false);
    EXPECT_NE(l.body.find("You were logged out"), std::string::npos);
    Response e = error(504, "x.example");
    expect_well_formed(e, "504 Gateway Timeout", true);
    EXPECT_NE(e.body.find("Site did not answer"), std::string::npos);
    EXPECT_EQ(kelpd_pages_load(nullptr), -1);
    EXPECT_NE(block(info).body.find("This site is blocked"), std::string::npos);
    ASSERT_EQ(kelpd_pages_load(kHtmlDir.c_str()), 0);
    EXPECT_NE(block(info).body.find("--accent"), std::string::npos);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
