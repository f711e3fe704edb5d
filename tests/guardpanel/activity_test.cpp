// The activity log on the settings page, through the built program run as
// a CGI program against a log file written by the log's own writer: lines
// newest first in the router's local time, hosts with markup or control
// bytes escaped, the filters, bounded pages, the buttons of a line, and
// clearing (an action of the page).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "zvactivitylog.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvtest.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const uint8_t kLaptop[6] = {0x02, 0, 0, 0, 0, 0x11};
const uint8_t kTablet[6] = {0x02, 0, 0, 0, 0, 0x22};
constexpr int64_t kT = 1797850000; // 21 Dec 2026 10:46:40 UTC

class Activity : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::clear_ipc();
        gp::make_www(FIXTURE_DIR);
        std::string file = gp::www_dir() + "/html/parental1.htm";
        std::string page = zvtest::read_file(file);
        size_t at = page.find("</form>");
        ASSERT_NE(at, std::string::npos);
        std::string m;
        for (const char *name : {"ZVLOGROWS", "ZVLOGDEVICES", "ZVLOGUSERS", "ZVLOGBLOCKED", "ZVLOGPAGE", "ZVLOGPAGES",
                                 "ZVLOGCOUNT", "ZVDONE", "ZVOTHERCOUNTS"})
            m += std::string("<m id=\"") + name + "\">$$" + name + "$$</m>\n";
        page.insert(at, m);
        std::ofstream(file, std::ios::trunc) << page;
        zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
        zvtest::write_file("etc/TZ", "CET-1");
        zvtest::write_file("etc/Daylight", "0");
        gp::store_put({{"url_filter_enable", "1"}, {"per_user_setting", "1"}, {"user1_name", "kid"},
                       {"user1_status", "1"}});
        zvtest::remove_file("var/run/zvactivity.log");
        ASSERT_EQ(zv_log_open_writer(&log_, zv_path(ZV_PATH_ACTIVITY_LOG)), 0);
    }
    void TearDown() override { zv_log_close(&log_); }

    void write(int64_t t, const uint8_t *mac, int result, int profile, const char *user, const char *host,
               int service = -1, int via = ZV_LOG_VIA_HTTP)
    {
        zv_log_write(&log_, t, inet_addr(mac == kLaptop ? "192.168.1.20" : "192.168.1.21"), mac, result, via,
                     profile, service, 1, user, host);
    }
    static gp::Response show(const Fields &filters)
    {
        Fields f = {{"Submit", "zv_log_show"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}};
        f.insert(f.end(), filters.begin(), filters.end());
        return gp::run_cgi(gp::form(f));
    }
    static std::string marker(const gp::Response &r, const char *name) { return gp::markers(r.body)[name]; }
    static int rows_in(const std::string &rows)
    {
        int n = 0;
        for (size_t at = rows.find("<tr "); at != std::string::npos; at = rows.find("<tr ", at + 1)) ++n;
        return n;
    }

    ZvLog log_;
};

TEST_F(Activity, LinesNewestFirstInLocalTimeEscaped)
{
    write(kT, kLaptop, ZV_LOG_ALLOWED_LIST, 0, "kid", "school.example");
    write(kT + 1, kLaptop, ZV_LOG_BLOCKED_CATEGORY, 0, "kid", "games.example", 0x21, ZV_LOG_VIA_TLS);
    write(kT + 2, kTablet, ZV_LOG_BLOCKED_LIST, -1, "", "<i \"q\">x\x01\x1b.example");
    write(kT + 3, kTablet, ZV_LOG_LOGIN_NEEDED, -2, "", "news.example", -1, ZV_LOG_VIA_CONNECT);

    gp::Response r = gp::run_cgi("", "", "GET");
    std::string rows = marker(r, "ZVLOGROWS");
    ASSERT_EQ(rows_in(rows), 4) << rows;
    EXPECT_LT(rows.find("news.example"), rows.find("school.example"));
    // 10:46:40 UTC is 11:46:40 in the router's zone.
    EXPECT_NE(rows.find("<td class=\"log_time\">21 Dec 2026 11:46:43</td>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("&lt;i &quot;q&quot;&gt;x\\x01\\x1B.example"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("<i "), std::string::npos);
    EXPECT_EQ(rows.find('\x01'), std::string::npos);
    EXPECT_NE(rows.find("Blocked: Games"), std::string::npos) << rows;
    EXPECT_NE(rows.find("Blocked by your list"), std::string::npos);
    EXPECT_NE(rows.find("Allowed by your list"), std::string::npos);
    EXPECT_NE(rows.find("Login needed"), std::string::npos);
    EXPECT_NE(rows.find("<td class=\"log_via\">https</td>"), std::string::npos);
    EXPECT_NE(rows.find("<span class=\"log_mac\">02:00:00:00:00:11</span> <span class=\"log_ip\">192.168.1.20</span>"),
              std::string::npos);

    // The buttons: on a line whose site can be listed, for the profile that
    // decided it; none for the markup host or a line before any profile.
    auto row_of = [&](const char *host) {
        size_t at = rows.find(std::string("data-host=\"") + host + "\"");
        return at == std::string::npos ? std::string() : rows.substr(at, rows.find("</tr>", at) - at);
    };
    EXPECT_NE(row_of("games.example").find("log_allow"), std::string::npos);
    EXPECT_NE(rows.find("data-profile=\"0\" data-host=\"games.example\" data-user=\"kid\""), std::string::npos);
    EXPECT_EQ(row_of("news.example").find("log_allow"), std::string::npos);
    EXPECT_EQ(row_of("&lt;i &quot;q&quot;&gt;x\\x01\\x1B.example").find("log_allow"), std::string::npos);
    EXPECT_NE(row_of("&lt;i &quot;q&quot;&gt;x\\x01\\x1B.example"), "");

    // The filters offer each device and user once.
    std::string devices = marker(r, "ZVLOGDEVICES");
    EXPECT_NE(devices.find("<option value=\"02:00:00:00:00:22\">02:00:00:00:00:22 (192.168.1.21)</option>"),
              std::string::npos) << devices;
    EXPECT_EQ(devices.find("02:00:00:00:00:22", devices.find("02:00:00:00:00:22") + 40), std::string::npos);
    EXPECT_NE(marker(r, "ZVLOGUSERS").find("<option value=\"kid\">kid</option>"), std::string::npos);
}

TEST_F(Activity, FiltersAndPages)
{
    for (int i = 0; i < 120; ++i)
        write(kT + i, i % 2 ? kLaptop : kTablet, i % 3 ? ZV_LOG_ALLOWED : ZV_LOG_BLOCKED_CATEGORY, i % 2 ? 0 : -1,
              i % 2 ? "kid" : "", ("s" + std::to_string(i) + ".example").c_str(), 0x21);
    gp::Response r = show({});
    EXPECT_EQ(rows_in(marker(r, "ZVLOGROWS")), 50);
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "120");
    EXPECT_EQ(marker(r, "ZVLOGPAGES"), "3");
    r = show({{"zv_log_page", "2"}});
    EXPECT_EQ(rows_in(marker(r, "ZVLOGROWS")), 20);
    EXPECT_NE(marker(r, "ZVLOGROWS").find("s0.example"), std::string::npos);
    r = show({{"zv_log_page", "99"}});
    EXPECT_EQ(marker(r, "ZVLOGPAGE"), "2") << "a page past the end shows the last";

    r = show({{"zv_log_device", "02:00:00:00:00:11"}});
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "60");
    EXPECT_EQ(marker(r, "ZVLOGROWS").find("192.168.1.21"), std::string::npos);
    EXPECT_NE(marker(r, "ZVLOGDEVICES").find("value=\"02:00:00:00:00:11\" selected"), std::string::npos);
    r = show({{"zv_log_user", "kid"}, {"zv_log_blocked", "1"}});
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "20"); // odd i that are multiples of 3
    EXPECT_EQ(marker(r, "ZVLOGBLOCKED"), "checked");
    EXPECT_EQ(marker(r, "ZVLOGROWS").find("log_allowed"), std::string::npos);
    r = show({{"zv_log_user", "<nobody>"}});
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "0");
}

TEST_F(Activity, ClearingIsAnActionOfThePage)
{
    write(kT, kLaptop, ZV_LOG_ALLOWED, 0, "kid", "school.example");
    gp::with_token = false;
    gp::Response refused = gp::run_cgi(gp::form({{"Submit", "zv_log_clear"}}));
    gp::with_token = true;
    EXPECT_NE(refused.body.find("<title>fixture error</title>"), std::string::npos);
    EXPECT_EQ(marker(gp::run_cgi("", "", "GET"), "ZVLOGCOUNT"), "1");

    gp::Response r = gp::run_cgi(gp::form({{"Submit", "zv_log_clear"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}}));
    EXPECT_EQ(marker(r, "ZVDONE"), "log_cleared");
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "0");
    write(kT + 5, kLaptop, ZV_LOG_ALLOWED, 0, "kid", "after.example");
    std::string rows = marker(gp::run_cgi("", "", "GET"), "ZVLOGROWS");
    EXPECT_EQ(rows_in(rows), 1);
    EXPECT_NE(rows.find("after.example"), std::string::npos);

    // Without a log file the section is empty, not an error.
    zv_log_close(&log_);
    zvtest::remove_file("var/run/zvactivity.log");
    r = gp::run_cgi("", "", "GET");
    EXPECT_EQ(marker(r, "ZVLOGCOUNT"), "0");
    EXPECT_EQ(r.body.find("<title>fixture error</title>"), std::string::npos);
}

} // namespace

namespace {

// Below the statistics tables of the twelve main categories: every other
// category that has a count, for the devices without a user and per user,
// from the same statistics block.
TEST_F(Activity, OtherCategoriesWithCountsAreShown)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    uint16_t flags[ZV_CATEGORY_COUNT] = {};
    int games = gZvUrlFilterDefinedCatMap[0x21];
    flags[games] = 1;
    for (int i = 0; i < 3; ++i) zvAddUrlFilterStatisticCount(0x21, gZvUrlFilterDefinedCatMap, flags, "", 0);
    zvAddUrlFilterStatisticCount(0x21, gZvUrlFilterDefinedCatMap, flags, "kid", 1);
    zvAddUrlFilterStatisticCount(0x0B, gZvUrlFilterDefinedCatMap, flags, "", 0); // Gambling: a main category
    std::string page = gp::run_cgi("", "", "GET").body;
    size_t g = page.find("<div class=\"stat_other\" data-owner=\"G0\"><h3>Other categories: Devices without a logged-in user");
    ASSERT_NE(g, std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>Games</td><td>3</td><td>3</td></tr>", g), std::string::npos);
    size_t u = page.find("data-owner=\"U1\"><h3>Other categories: kid</h3>");
    ASSERT_NE(u, std::string::npos);
    EXPECT_NE(page.find("<tr><td>Games</td><td>1</td><td>1</td></tr>", u), std::string::npos);
    EXPECT_EQ(page.find("<td>Gambling</td>"), std::string::npos) << "the main categories keep their own tables";
}

} // namespace
