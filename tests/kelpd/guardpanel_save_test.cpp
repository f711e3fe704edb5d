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
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;

std::string url_encode(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char t[4];
            snprintf(t, sizeof t, "%%%02X", c);
            out += t;
        }
    }
    return out;
}

std::string attribute(const std::string &tag, const std::string &name)
{
    std::smatch m;
    std::regex re("\\b" + name + "=\"([^\"]*)\"");
    return std::regex_search(tag, m, re) ? m[1].str() : std::string();
}

std::string html_unescape(std::string v)
{
    const std::pair<const char *, const char *> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (size_t at; (at = v.find(from)) != std::string::npos;) v.replace(at, strlen(from), to);
    return v;
}

// The fields a browser would send from the main page: every named input
// that is not an unticked box (hidden ones with their values, the form
// token among them once the page has one).
std::map<std::string, std::string> page_fields(const std::string &page)
{
    std::map<std::string, std::string> fields;
    std::regex input("<input[^>]*>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        std::string name = attribute(tag, "name");
        std::string type = attribute(tag, "type");
        if (name.empty()) continue;
        if ((type == "checkbox" || type == "radio") && tag.find(" checked") == std::string::npos) continue;
        fields[name] = html_unescape(attribute(tag, "value"));
    }
    return fields;
}

TEST(GuardpanelSaveTest, SaveSignalsKelpdAndTheNextRequestUsesIt)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    std::string why = zvtest::Httpd::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string templates = GUARDPANEL_TEMPLATES;
    if (access((templates + "/parental1.htm").c_str(), R_OK) != 0) GTEST_SKIP() << "no settings page templates";
    zvtest::clear_ipc();

    // The settings page installed as the router has it, and an origin.
    const std::string www = zvtest::path("www");
    zvtest::run("mkdir -p '" + www + "/cgi-bin' '" + www + "/html' '" + www + "/site' && cp '" GUARDPANEL_PROGRAM
                "' '" + www + "/cgi-bin/guardpanel' && cp '" + templates + "'/*.htm '" + www + "/html/'");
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
