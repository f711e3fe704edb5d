// The portal's seams in the daemon, on loopback with raw sockets: a form
// whose body arrives in pieces is read whole and the connection carries
// the next request, a body the daemon will not hold is refused, the
// explicit proxy hands a request naming the portal to it (never decided or
// forwarded), and a page that needs a login is redirected through the
// proxy while a CONNECT gets the page that says why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvClientInfo.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;
const uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

std::string md5_hex(const std::string &text) { return zvtest::capture("printf %s '" + text + "' | md5sum").substr(0, 32); }

std::string input_value(const std::string &html, const std::string &name)
{
    size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    size_t v = html.find("value=\"", at) + 7;
    return html.substr(v, html.find('"', v) - v);
}

class PortalProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/zvclients.tbl");
        std::string html = zvtest::path("www/html");
        zvtest::run("mkdir -p " + html + " && cp " KELPD_HTML_DIR "/*.htm " PORTAL_HTML_DIR "/*.htm " + html + "/");
        write_store(filtering_store(rating_.port(), kBlocked,
                                    {{"url_filtering.per_user_setting", "1"},
                                     {"url_filtering.user0_name", "kid"},
                                     {"url_filtering.user0_status", "1"},
                                     {"url_filtering.user0_pass", md5_hex("kidpw")},
                                     {"url_filtering.user0_category_preset", "5"},
                                     {"url_filtering.user0_category_custom", "07"}}));
        ASSERT_EQ(zvci_AddClient(inet_addr("127.0.0.1"), kMac, "laptop"), 0);
        ASSERT_TRUE(kelpd_.start({"--deciders=1", "--html_dir=" + html})) << kelpd_.log();
        portal_ = "127.0.0.1:" + std::to_string(kelpd_.http_port());
    }

    // A request to the portal's own address on a connection of its own.
    std::string login_page()
    {
        int fd = connect_to(kelpd_.http_port());
        EXPECT_TRUE(send_all(fd, "GET /login HTTP/1.1\r\nHost: " + portal_ + "\r\n\r\n"));
        Response r = read_response(fd);
        close(fd);
        EXPECT_EQ(r.status, 200) << r.head;
        return r.body;
    }

    std::string login_post(const std::string &body, const std::string &length = "")
    {
        return "POST /login HTTP/1.1\r\nHost: " + portal_ + "\r\nOrigin: http://" + portal_ +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               (length.empty() ? std::to_string(body.size()) : length) + "\r\n\r\n";
    }

    dectest::RatingServer rating_;
    Kelpd kelpd_;
    std::string portal_;
};

TEST_F(PortalProxy, FormBodyInPiecesIsReadWholeAndTheConnectionGoesOn)
{
    std::string body = "token=" + input_value(login_page(), "token") + "&user=kid&password=kidpw";
    int fd = connect_to(kelpd_.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, login_post(body)));
    usleep(100000);
    ASSERT_TRUE(send_all(fd, body.substr(0, 10)));
    usleep(100000);
    ASSERT_TRUE(send_all(fd, body.substr(10)));
    Response r = read_response(fd);
    ASSERT_TRUE(r.complete) << kelpd_.log();
    EXPECT_EQ(r.status, 303) << r.head << r.body;
    ClientRecord rec;
    ASSERT_EQ(zvci_GetClient(kMac, &rec), 0);
    EXPECT_STREQ(rec.user_name, "kid");
    // The body was not taken for the start of a next request.
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: " + portal_ + "\r\n\r\n"));
    Response next = read_response(fd);
    EXPECT_EQ(next.status, 200) << next.head;
    EXPECT_NE(next.body.find("kid"), std::string::npos);
    close(fd);
}

TEST_F(PortalProxy, BodyTheDaemonWillNotHoldIsRefused)
{
    const struct {
        const char *what;
        std::string head;
    } cases[] = {
        {"larger than the request buffer", login_post("", "9000")},
        {"chunked", "POST /login HTTP/1.1\r\nHost: " + portal_ + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab=cd\r\n0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        int fd = connect_to(kelpd_.http_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.head));
        bool closed = false;
        std::string got = read_until_close(fd, 5000, &closed);
        close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << c.what << ": " << got.substr(0, 200);
        EXPECT_TRUE(closed) << c.what;
    }
    EXPECT_NE(login_page().find("Log in"), std::string::npos) << "the daemon stopped serving";
}

TEST_F(PortalProxy, ExplicitProxyHandsThePortalItsRequestsAndRedirectsLogins)
{
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    // Naming the portal through the proxy: the portal's page, not decided.
    ASSERT_TRUE(send_all(fd, "GET http://" + portal_ + "/login HTTP/1.1\r\nHost: " + portal_ + "\r\n\r\n"));
    Response own = read_response(fd);
    EXPECT_EQ(own.status, 200) << own.head;
    EXPECT_NE(own.body.find("name=\"password\""), std::string::npos);
    // Any other page needs the login first: the redirect carries it.
    ASSERT_TRUE(send_all(fd, "GET http://homework.test:8080/a?b=1 HTTP/1.1\r\nHost: homework.test:8080\r\n\r\n"));
    Response login = read_response(fd);
    EXPECT_EQ(login.status, 302) << login.head;
    EXPECT_NE(login.head.find("Location: http://" + portal_ + "/login?why=6&to=http%3A%2F%2Fhomework.test%3A8080%2Fa%3Fb%3D1&sig="),
              std::string::npos)
        << login.head;
    close(fd);
    EXPECT_EQ(rating_.requests(), 0);

    // A CONNECT cannot be redirected: the page that says why.
    fd = connect_to(kelpd_.proxy_port());
    ASSERT_TRUE(send_all(fd, "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n"));
    Response tunnel = read_response(fd);
    close(fd);
    EXPECT_EQ(tunnel.status, 511) << tunnel.head;
}

// The address wanted comes from the client: markup in it is never
// reflected as markup, in the redirect or on the login page.
TEST_F(PortalProxy, MarkupInTheWantedAddressStaysText)
{
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET http://homework.test/a\"><b>x</b>'?q=<i> HTTP/1.1\r\nHost: homework.test\r\n\r\n"));
    Response r = read_response(fd);
    close(fd);
    ASSERT_EQ(r.status, 302) << r.head;
    size_t at = r.head.find("Location: ");
    ASSERT_NE(at, std::string::npos);
    std::string location = r.head.substr(at + 10, r.head.find('\r', at) - at - 10);
    EXPECT_EQ(location.find_first_of("<>\"' "), std::string::npos) << location;
    ASSERT_EQ(location.rfind("http://" + portal_ + "/", 0), 0u) << location;

    fd = connect_to(kelpd_.http_port());
    ASSERT_TRUE(send_all(fd, "GET " + location.substr(7 + portal_.size()) + " HTTP/1.1\r\nHost: " + portal_ + "\r\n\r\n"));
    Response page = read_response(fd);
    close(fd);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_EQ(page.body.find("<b>x"), std::string::npos);
    EXPECT_EQ(page.body.find("<i>"), std::string::npos);
    EXPECT_NE(page.body.find("homework.test"), std::string::npos) << "the address was dropped";
}

}  // namespace
