// Daily time budgets through the built daemon: a Games budget of two
// minutes for the default rules, spent, refuses Games over HTTP and
// CONNECT with the page in words while News and the background hosts stay
// open; minutes added today let the next request through; and a busy
// tunnel that uses up the added minute is closed at the end of that minute
// (the one case that waits in real time, at most a minute).
#include <gtest/gtest.h>

#include <ctype.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvbudget.h"
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kGambling = 0x0B, kGames = 0x21, kNews = 0x2E;

std::string md5_hex(const std::string &text) { return zvtest::capture("printf %s '" + text + "' | md5sum").substr(0, 32); }

std::string html_unescape(std::string s)
{
    const std::pair<const char *, const char *> kRefs[] = {{"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
    for (const auto &r : kRefs)
        for (size_t at = s.find(r.first); at != std::string::npos; at = s.find(r.first, at + 1)) s.replace(at, strlen(r.first), r.second);
    return s;
}

// The value="..." of the input named name.
std::string input_value(const std::string &html, const std::string &name)
{
    size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    size_t v = html.find("value=\"", at);
    if (v == std::string::npos) return "";
    v += 7;
    return html_unescape(html.substr(v, html.find('"', v) - v));
}

std::string enc(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

class BudgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        std::string why = zvtest::Httpd::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        zvtest::clear_ipc();
        zvtest::write_file("etc/TZ", "UTC0\n");
        zvtest::write_file("etc/Daylight", "0\n");
        std::string docroot = zvtest::path("docroot");
        zvtest::run("mkdir -p '" + docroot + "'");
        zvtest::write_file("docroot/index.html", "<p>the origin's page</p>\n");
        zvtest::write_file("docroot/big.bin", std::string(64 * 1024, 'v'));
        httpd_ = std::make_unique<zvtest::Httpd>(zvtest::path("httpd"));
        ASSERT_TRUE(httpd_->start(docroot)) << httpd_->error_log();
        zvtest::write_file("etc/hosts", "127.0.0.1 games.example news.example more.games.example "
                                        "connectivitycheck.gstatic.com\n");
        rating_.reply(dectest::RatingServer::rated(hex2(kGames)));
        char scope[8];
        snprintf(scope, sizeof scope, "%02d", gZvUrlFilterDefinedCatMap[kGames]);
        write_store(filtering_store(rating_.port(), kGambling,
                                    {{"time_budgets.default_budget_0", std::string("2 2 2 2 2 2 2;") + scope},
                                     {"url_filtering.superuser_pass", md5_hex("parentpw")}}));
        std::string html = zvtest::path("html");
        zvtest::run("mkdir -p " + html + " && cp " KELPD_HTML_DIR "/*.htm " PORTAL_HTML_DIR "/*.htm " + html + "/");
        ASSERT_TRUE(kelpd_.start({"--deciders=2", "--html_dir=" + html})) << kelpd_.log();
    }

    Response get(const std::string &host, const std::string &path = "/index.html")
    {
        Response r;
        int fd = connect_to(kelpd_.proxy_port());
        if (fd < 0) return r;
        std::string port = std::to_string(httpd_->port());
        send_all(fd, "GET http://" + host + ":" + port + path + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n");
        r = read_response(fd);
        close(fd);
        return r;
    }

    // A tunnel to the web server; -1 when it was refused.
    int tunnel(const std::string &host, Response *answer)
    {
        int fd = connect_to(kelpd_.proxy_port());
        if (fd < 0) return -1;
        std::string target = host + ":" + std::to_string(httpd_->port());
        send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        *answer = read_response(fd);
        if (answer->status == 200) return fd;
        close(fd);
        return -1;
    }

    dectest::RatingServer rating_;
    std::unique_ptr<zvtest::Httpd> httpd_;
    Kelpd kelpd_;
};

TEST_F(BudgetTest, SpentRefusesInWordsAddedTimeLetsThroughBusyTunnelIsClosed)
{
    Response first = get("games.example");
    EXPECT_EQ(first.status, 200) << first.head;

    // Two minutes of Games are used (as the daemon counts them).
    int64_t now = time(nullptr);
    ASSERT_EQ(zv_budget_count(-1, 1, now), 0);
    ASSERT_EQ(zv_budget_count(-1, 1, now), 0);

    Response refused = get("games.example");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Today&#39;s time for Games is used up: 2 of 2 minutes. It comes back tomorrow at "
                                "00:00."),
              std::string::npos)
        << refused.body;
    StatisticsBlock stats;
    zvGetURLStatisticCount(&stats, sizeof stats);
    EXPECT_EQ(stats.global_counts[gZvUrlFilterDefinedCatMap[kGames]].blocked, 1u) << "counted as blocked";

    Response answer;
    EXPECT_EQ(tunnel("games.example", &answer), -1);
    EXPECT_EQ(answer.status, 403) << "HTTPS is refused as a block is";

    Response background = get("connectivitycheck.gstatic.com");
    EXPECT_EQ(background.status, 200) << "a background host is not in the budget";
    rating_.reply(dectest::RatingServer::rated(hex2(kNews)));
    Response news = get("news.example");
    EXPECT_EQ(news.status, 200) << "News is outside the budget";

    // The page's form adds time with the parents' password only.
    ASSERT_NE(refused.body.find("id=\"topup_form\""), std::string::npos) << refused.body;
    auto topup = [&](const std::string &password) {
        std::string body = "token=" + enc(input_value(refused.body, "token")) +
                           "&to=" + enc(input_value(refused.body, "to")) + "&sig=" + enc(input_value(refused.body, "sig")) +
                           "&topup_profile=" + input_value(refused.body, "topup_profile") +
                           "&topup_budget=" + input_value(refused.body, "topup_budget") + "&topup=15&password=" + password;
        std::string portal = "127.0.0.1:" + std::to_string(kelpd_.http_port());
        int fd = connect_to(kelpd_.http_port());
        send_all(fd, "POST /pause HTTP/1.1\r\nHost: " + portal + "\r\nOrigin: null\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        Response r = read_response(fd);
        close(fd);
        return r;
    };
    Response wrong = topup("kidpw");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("not the parents"), std::string::npos) << wrong.body;
    EXPECT_EQ(get("games.example").status, 403) << "a wrong password adds nothing";
    Response added = topup("parentpw");
    EXPECT_EQ(added.status, 303) << added.head << added.body;
    rating_.reply(dectest::RatingServer::rated(hex2(kGames)));
    EXPECT_EQ(get("games.example").status, 200) << "15 minutes added";

    // 14 of them are used; a busy tunnel uses the last.
    for (int i = 0; i < 14; ++i) ASSERT_EQ(zv_budget_count(-1, 1, time(nullptr)), 0);
    int fd = tunnel("more.games.example", &answer);
    ASSERT_GE(fd, 0) << answer.status << answer.body;

    // A busy tunnel uses the added minute; at its end the tunnel closes.
    bool closed = false;
    for (int round = 0; round < 80 && !closed; ++round) {
        std::string req = "GET /big.bin HTTP/1.1\r\nHost: games.example\r\n\r\n";
        if (!send_all(fd, req)) {
            closed = true;
            break;
        }
        Response r = read_response(fd, 10000);
        if (!r.complete) {
            // Ended by the daemon, or only slow: a closed connection reads
            // its end at once.
            struct pollfd p = {fd, POLLIN, 0};
            char byte;
            closed = poll(&p, 1, 1000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
        } else {
            sleep(1);
        }
    }
    close(fd);
    EXPECT_TRUE(closed) << kelpd_.log();
    EXPECT_TRUE(kelpd_.wait_log("their time is used up", 1)) << kelpd_.log();
    ZvBudgetRules rules;
    zv_budget_rules_load_path(zvtest::path("etc/zv.conf").c_str(), &rules);
    ZvBudgetToday t;
    zv_budget_today(&rules, -1, 0, time(nullptr), &t);
    EXPECT_EQ(t.used, 17);
    EXPECT_EQ(t.allowed, 17);
}

} // namespace
