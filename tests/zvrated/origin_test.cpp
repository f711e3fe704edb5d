// zvorigin, the demo's stand-in web origin, over loopback.
#include "process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace zvrtest;

namespace {

struct OriginCase {
    const char *what;
    std::string request;
    const char *status_line;
    const char *names; // text the page must hold, or null
};

TEST(Origin, AnswersDemoHostsOnly)
{
    Program origin("zvorigin", ZVORIGIN_PROGRAM, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(origin.ok()) << origin.log();
    const OriginCase cases[] = {
        {"Host header", "GET / HTTP/1.1\r\nHost: casino.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
         "<h1>casino.example</h1>"},
        {"port and case", "GET /a HTTP/1.1\r\nHost: WWW.News.Example:8080\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 ", "<h1>www.news.example</h1>"},
        {"absolute form beats Host", "GET http://games.example/play?x=1 HTTP/1.1\r\nHost: other.test\r\n"
                                     "Connection: close\r\n\r\n", "HTTP/1.1 200 ", "page /play?x=1."},
        {"not a demo host", "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 ",
         nullptr},
        {"no host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404 ", nullptr},
        {"markup in the host", "GET / HTTP/1.1\r\nHost: <b>.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 ",
         nullptr},
        {"markup in the path", "GET /<script>x</script> HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 ", "page /_script_x_/script_."},
        {"POST", "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 ", nullptr},
        {"garbage", "\x01\x02\r\n\r\n", "HTTP/1.1 400 ", nullptr},
    };
    for (const OriginCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = exchange(origin.port(), c.request);
        EXPECT_EQ(reply.substr(0, strlen(c.status_line)), c.status_line) << reply;
        if (c.names) {
            EXPECT_NE(reply.find(c.names), std::string::npos) << reply;
        }
    }
}

TEST(Origin, KeepsTheConnectionAlive)
{
    Program origin("zvorigin", ZVORIGIN_PROGRAM, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(origin.ok()) << origin.log();
    int fd = connect_loopback(origin.port());
    ASSERT_GE(fd, 0);
    const char *hosts[] = {"one.example", "two.example", "three.example"};
    for (const char *host : hosts) {
        std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string reply;
        for (int i = 0; i < 100 && reply.find("</html>") == std::string::npos; ++i) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "closed before the answer to " << host;
            reply.append(buf, static_cast<size_t>(n));
        }
        EXPECT_NE(reply.find(std::string("<h1>") + host + "</h1>"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("Connection: close"), std::string::npos);
    }
    // HEAD: the headers without the page.
    std::string head = exchange(origin.port(), "HEAD / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_EQ(head.find("<html>"), std::string::npos);
    close(fd);
    EXPECT_EQ(origin.stop(), 0);
}

} // namespace
