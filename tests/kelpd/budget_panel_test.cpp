// Daily time with the real parts: the settings page run by lighttpd sets a
// Games budget of one minute for every device, the running kelpd takes it
// up, a client that fetches a Games page every two seconds is refused once
// that minute is used (with the page in words) while News and a background
// host stay open, the page shows the minute used, and "add 15 minutes"
// from the page lets the next request through. The one real-time wait is
// the budget's minute.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "panel_support.h"
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kGambling = 0x0B, kGames = 0x21, kNews = 0x2E;

TEST(BudgetPanelTest, PageSetsTheBudgetDaemonEndsItPageAddsTime)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    std::string why = panel_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    zvtest::clear_ipc();
    zvtest::write_file("etc/TZ", "UTC0\n");
    zvtest::write_file("etc/Daylight", "0\n");

    const std::string www = zvtest::path("www");
    install_panel(www);
    std::ofstream(www + "/site/page") << std::string(20000, 'g');
    zvtest::Httpd panel(zvtest::path("panel"));
    ASSERT_TRUE(panel.start(www, {{"ZV_ROOT", zvtest::root()}})) << panel.error_log();
    std::string port = std::to_string(panel.port());
    zvtest::write_file("etc/hosts", "127.0.0.1 games.example more.games.example news.example connectivitycheck.gstatic.com\n");

    dectest::RatingServer rating;
    rating.reply(dectest::RatingServer::rated(hex2(kGames)));
    write_store(filtering_store(rating.port(), kGambling, {{"url_filtering.idle_timeout", "1800"}}));
    Kelpd kelpd;
    ASSERT_TRUE(kelpd.start()) << kelpd.log();
    auto fetch = [&](const std::string &host, std::string *body = nullptr) {
        int fd = connect_to(kelpd.proxy_port());
        send_all(fd, "GET http://" + host + ":" + port + "/site/page HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n");
        Response r = read_response(fd);
        close(fd);
        if (body) *body = r.body;
        return r.status;
    };
    auto post = [&](std::map<std::string, std::string> fields) {
        std::string body;
        for (const auto &[k, v] : fields) body += (body.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
        zvtest::write_file("form.txt", body);
        int st = -1;
        std::string out = curl("-H 'Referer: " + panel.url("/cgi-bin/guardpanel") + "' -H 'Origin: " + panel.url("") +
                                   "' --data-binary @'" + zvtest::path("form.txt") + "' '" +
                                   panel.url("/cgi-bin/guardpanel") + "'",
                               &st);
        EXPECT_EQ(st, 0);
        return out;
    };
    auto page = [&]() {
        int st = -1;
        std::string p = curl("'" + panel.url("/cgi-bin/guardpanel") + "'", &st);
        EXPECT_EQ(st, 0);
        return p;
    };

    // The parents give every device one minute of Games a day.
    auto fields = page_fields(page());
    ASSERT_FALSE(fields["zv_token"].empty());
    fields["Submit"] = "zv_budget_save";
    fields["zv_budget_profile"] = "-1";
    fields["zv_budget_index"] = "0";
    for (int d = 0; d < 7; ++d) fields["zv_budget_day_" + std::to_string(d)] = "1";
    fields["zv_budget_scope"] = std::to_string(gZvUrlFilterDefinedCatMap[kGames]);
    fields["zv_budget_old"] = "";
    std::string saved = post(fields);
    EXPECT_NE(saved.find("Every device"), std::string::npos) << saved.substr(0, 2000);
    ASSERT_TRUE(kelpd.wait_log("filter settings loaded", 2)) << kelpd.log();

    // A Games page every two seconds, and the phone's connectivity check.
    std::string refused;
    int tries = 0;
    for (; tries < 75; ++tries) {
        EXPECT_EQ(fetch("connectivitycheck.gstatic.com"), 200);
        if (fetch("games.example", &refused) == 403) break;
        sleep(2);
    }
    ASSERT_LT(tries, 75) << "never refused\n" << kelpd.log();
    EXPECT_NE(refused.find("Today&#39;s time for Games is used up: 1 of 1 minutes. It comes back tomorrow at 00:00."),
              std::string::npos)
        << refused;
    rating.reply(dectest::RatingServer::rated(hex2(kNews)));
    EXPECT_EQ(fetch("news.example"), 200) << "News is outside the budget";

    // The page shows the minute used, and adds 15.
    std::string shown = page();
    EXPECT_NE(shown.find("<td class=\"budget_used\">1 of 1 minutes</td>"), std::string::npos);
    EXPECT_NE(shown.find("(used up)"), std::string::npos);
    fields = page_fields(shown);
    fields["Submit"] = "zv_budget_add";
    fields["zv_budget_profile"] = "-1";
    fields["zv_budget_index"] = "0";
    fields["zv_budget_minutes"] = "15";
    std::string added = post(fields);
    EXPECT_NE(added.find("<td class=\"budget_used\">1 of 16 minutes</td>"), std::string::npos) << added.substr(0, 2000);
    rating.reply(dectest::RatingServer::rated(hex2(kGames)));
    EXPECT_EQ(fetch("more.games.example"), 200) << "15 minutes added";
}

} // namespace
