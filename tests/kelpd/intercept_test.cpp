// Intercepted HTTP, in a network namespace of the test's own: a packet
// filter rule redirects the client's connections to kelpd's http_port, and
// kelpd takes the host from the Host header and the address and port to
// forward to from the original destination.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;

// A connection from 127.0.0.3, the address the redirect rule matches.
int connect_from_client(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(InterceptTest, RedirectedHttpIsDecidedByItsHostAndForwardedToItsDestination)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    std::string why = zvtest::Httpd::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    if (zvtest::run("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is not installed";
    if (!dectest::private_network()) GTEST_SKIP() << "no network namespace of our own";
    zvtest::clear_ipc();

    std::string docroot = zvtest::path("docroot");
    zvtest::run("mkdir -p '" + docroot + "'");
    std::ofstream(docroot + "/index.html") << "<p>the origin's page</p>\n";
    std::ofstream(docroot + "/other.html") << "<p>another page</p>\n";
    zvtest::Httpd httpd(zvtest::path("httpd"));
    ASSERT_TRUE(httpd.start(docroot)) << httpd.error_log();
    dectest::RatingServer rating;
    rating.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
    write_store(filtering_store(rating.port(), kBlocked));
    // A request goes only where its name leads: these names lead to the origin.
    zvtest::write_file("etc/hosts", "127.0.0.1 site.test blocked.test\n");
    Kelpd kelpd;
    ASSERT_TRUE(kelpd.start()) << kelpd.log();

    std::string rules = "table ip kelpdtest {\n chain out {\n  type nat hook output priority -100;\n"
                        "  ip saddr 127.0.0.3 tcp dport " + std::to_string(httpd.port()) +
                        " redirect to :" + std::to_string(kelpd.http_port()) + "\n }\n}\n";
    zvtest::write_file("rules.nft", rules);
    ASSERT_EQ(zvtest::run("nft -f '" + zvtest::path("rules.nft") + "'"), 0);

    struct Case {
        const char *what;
        std::string request;
        bool blocked;
        int status;
        const char *rated_host;
    } cases[] = {
        {"with a Host header", "GET /index.html HTTP/1.1\r\nHost: site.test\r\n\r\n", false, 200, "site.test"},
        // The bare address is rated by its name in the hosts file.
        {"HTTP/1.0 without one", "GET /other.html HTTP/1.0\r\n\r\n", false, 200, "site.test"},
        {"blocked", "GET /index.html?b HTTP/1.1\r\nHost: blocked.test\r\n\r\n", true, 403, "blocked.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rating.reply(dectest::RatingServer::rated(hex2(c.blocked ? kBlocked : allowed_service(kBlocked))));
        int fd = connect_from_client(httpd.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        Response r = read_response(fd);
        close(fd);
        EXPECT_EQ(r.status, c.status) << r.head << kelpd.log();
        if (c.status == 200) {
            EXPECT_NE(r.body.find("page</p>"), std::string::npos);
        }
        EXPECT_NE(rating.last_request().find(std::string("/") + c.rated_host + "/" + std::to_string(httpd.port()) + "/"),
                  std::string::npos)
            << rating.last_request();
    }

    // Straight to the interception port, not redirected: for kelpd itself,
    // whose pages (the login portal) send a foreign Host to their own address.
    int fd = connect_to(kelpd.http_port());
    ASSERT_TRUE(send_all(fd, "GET /index.html HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    Response own = read_response(fd);
    EXPECT_EQ(own.status, 302) << own.head;
    EXPECT_NE(own.head.find(":" + std::to_string(kelpd.http_port())), std::string::npos) << own.head;
    close(fd);
}

} // namespace
