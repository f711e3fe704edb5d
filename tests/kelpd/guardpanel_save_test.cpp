// Settings taken up: the real settings page, run as a CGI program by
// lighttpd, saves new settings and signals the running kelpd, and the next
// request is decided with them.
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

constexpr int kBlocked = 0x27;

TEST(GuardpanelSaveTest, SaveSignalsKelpdAndTheNextRequestUsesIt)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    std::string why = panel_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    zvtest::clear_ipc();

    // The settings page installed as the router has it, and an origin.
    const std::string www = zvtest::path("www");
    install_panel(www);
    std::ofstream(www + "/site/page") << "the page\n";
    zvtest::Httpd panel(zvtest::path("panel"));
    ASSERT_TRUE(panel.start(www, {{"ZV_ROOT", zvtest::root()}})) << panel.error_log();

    // Filtering on; the rating of every page is in a category the
    // parents have not blocked yet.
    dectest::RatingServer rating;
    const int service = allowed_service(kBlocked);
    rating.reply(dectest::RatingServer::rated(hex2(service)));
    write_store(filtering_store(rating.port(), kBlocked, {{"url_filtering.idle_timeout", "1800"}}));
    Kelpd kelpd;
    ASSERT_TRUE(kelpd.start()) << kelpd.log();
    auto status_of = [&](const std::string &path) {
        int fd = connect_to(kelpd.proxy_port());
        send_all(fd, "GET " + panel.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Response r = read_response(fd);
        close(fd);
        return r.status;
    };
    EXPECT_EQ(status_of("/site/page"), 200);

    // The parents open the page and block that category.
    int st = -1;
    std::string page = curl("'" + panel.url("/cgi-bin/guardpanel") + "'", &st);
    ASSERT_EQ(st, 0);
    auto fields = page_fields(page);
    ASSERT_EQ(fields["url_filter_enable"], "1") << page.substr(0, 2000);
    char code[8];
    snprintf(code, sizeof code, "%02d", static_cast<int>(gZvUrlFilterDefinedCatMap[service]));
    fields["Submit"] = "save_settings";
    fields["default_category_preset"] = "5";
    fields["default_category_custom"] = code;
    std::string body;
    for (const auto &[k, v] : fields) body += (body.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
    zvtest::write_file("form.txt", body);
    std::string saved = curl("-H 'Referer: " + panel.url("/cgi-bin/guardpanel") + "' -H 'Origin: " + panel.url("") +
                                 "' --data-binary @'" + zvtest::path("form.txt") + "' '" + panel.url("/cgi-bin/guardpanel") + "'",
                             &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(kelpd.wait_log("filter settings loaded", 2)) << "the settings page did not signal kelpd\n" << kelpd.log();
    EXPECT_EQ(status_of("/site/page"), 403) << "decided with the old settings";
    EXPECT_EQ(rating.requests(), 1) << "the rating came from the cache";
}

} // namespace
