// Bad input and limits: each gets a defined answer, the daemon keeps
// serving everyone else, and no descriptor or process is left behind.
#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

class LimitsTest : public OriginTest {
protected:
    void add_pages() override { std::ofstream(docroot_ + "/index.html") << "<p>the origin's page</p>\n"; }
    void SetUp() override
    {
        OriginTest::SetUp();
        if (!origin_up()) return;
        write_store(filtering_store(rating_.port(), kBlocked));
    }

    void start(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"--deciders=2", "--head_timeout=1", "--idle_timeout=2", "--connect_timeout=2"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(kelpd_.start(args)) << kelpd_.log();
    }

    std::string get(const std::string &url) const { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
    std::string page() const { return get(httpd_->url("/index.html")); }

    // Sends bytes on a new connection and reads one response.
    Response exchange(const std::string &bytes, int timeout_ms = 10000)
    {
        int fd = connect_to(kelpd_.proxy_port());
        if (fd < 0) return Response();
        send_all(fd, bytes);
        Response r = read_response(fd, timeout_ms);
        if (r.complete && !r.closed) {
            bool closed = false;
            read_until_close(fd, 300, &closed);
            r.closed = closed;
        }
        close(fd);
        return r;
    }
};

TEST_F(LimitsTest, BadRequestsGetTheirAnswerAndAClose)
{
    start();
    struct Case {
        const char *what;
        std::string bytes;
        int status;
    } cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"two lengths", "POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"head over the bound", "GET http://127.0.0.1/ HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"many small headers", "GET http://127.0.0.1/ HTTP/1.1\r\n" + [] {
             std::string h;
             for (int k = 0; k < 1200; ++k) h += "X-" + std::to_string(k) + ": v\r\n";
             return h;
         }() + "\r\n", 431},
        {"IPv6 literal", "GET http://[::1]/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT without a port", "CONNECT example.test HTTP/1.1\r\n\r\n", 400},
        {"other scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", 400},
        {"control byte in the host", "GET http://a\x01b/ HTTP/1.1\r\n\r\n", 400},
        {"Host folded onto the next line", "GET http://127.0.0.1/ HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\n\r\n", 400},
        {"other header folded", "GET http://127.0.0.1/ HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        Response r = exchange(c.bytes);
        EXPECT_TRUE(r.complete) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
        EXPECT_TRUE(r.closed) << c.what << ": the connection stays open";
    }
    // And the next client is served as usual.
    EXPECT_EQ(exchange(page()).status, 200) << kelpd_.log();
    EXPECT_EQ(rating_.requests(), 1);
}

TEST_F(LimitsTest, SlowHeadIsAnsweredWhileOthersAreServed)
{
    start();
    int slow = connect_to(kelpd_.proxy_port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(exchange(page()).status, 200);
    Response r = read_response(slow, 10000);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 400);
    bool closed = r.closed;
    if (!closed) read_until_close(slow, 3000, &closed);
    EXPECT_TRUE(closed);
    close(slow);
}

TEST_F(LimitsTest, ConnectionsOverTheLimitAreTurnedAway)
{
    start({"--max_connections=3"});
    // A reload keeps what the command line says.
    kill(kelpd_.pid(), SIGHUP);
    ASSERT_TRUE(kelpd_.wait_log("filter settings loaded", 2));
    std::vector<int> held;
    for (int k = 0; k < 3; ++k) {
        held.push_back(connect_to(kelpd_.proxy_port()));
        ASSERT_GE(held.back(), 0);
    }
    // An exchange on one of them makes sure all three were taken in.
    ASSERT_TRUE(send_all(held[0], page()));
    ASSERT_EQ(read_response(held[0]).status, 200);
    Response over = exchange(page());
    EXPECT_EQ(over.status, 503);
    EXPECT_TRUE(over.closed);
    for (int fd : held) close(fd);
    Response r;
    for (int attempt = 0; attempt < 50 && r.status != 200; ++attempt) {
        r = exchange(page());
        if (r.status != 200) usleep(20000);
    }
    EXPECT_EQ(r.status, 200) << "the freed places are used again";
}

TEST_F(LimitsTest, RefusingAndSilentOriginsGive502And504)
{
    start();
    Origin silent(Origin::kSilent);
    int closed_port = 0;
    {
        Origin gone(Origin::kSilent);
        closed_port = gone.port();
    } // its socket is closed now: connections are refused
    Response refused = exchange(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_EQ(refused.status, 502);
    Response quiet = exchange(get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), 15000);
    EXPECT_EQ(quiet.status, 504);
    Origin garbage(Origin::kGarbage);
    EXPECT_EQ(exchange(get("http://127.0.0.1:" + std::to_string(garbage.port()) + "/")).status, 502);
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_response(fd).status, 502);
    close(fd);
    EXPECT_EQ(exchange(page()).status, 200);
}

// A client that shuts its sending side after the request still gets the
// answer, while it is decided and while the origin is asked.
TEST_F(LimitsTest, HalfClosedClientGetsItsAnswer)
{
    start();
    const std::pair<std::string, int> cases[] = {{page(), 200}, {get(httpd_->url("/no-such-page")), 404}};
    for (const auto &[request, status] : cases) {
        int fd = connect_to(kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, request));
        shutdown(fd, SHUT_WR);
        Response r = read_response(fd, 10000);
        close(fd);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, status);
    }
}

TEST_F(LimitsTest, NonTlsBytesOnTheTlsPortAreClosed)
{
    start();
    int fd = connect_to(kelpd_.tls_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string got = read_until_close(fd, 5000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    EXPECT_EQ(exchange(page()).status, 200);
}

// Many connections, failures of every kind among them: afterwards the
// daemon holds the descriptors and processes it held before.
TEST_F(LimitsTest, NothingLeaksAfterManyConnections)
{
    start();
    Origin silent(Origin::kSilent);
    const std::string allowed = page();
    // The ratings are cached first: one allowed page, one blocked.
    ASSERT_EQ(exchange(allowed).status, 200);
    const std::string refused = get("http://127.0.0.1:1/");
    ASSERT_EQ(exchange(refused).status, 502);
    rating_.reply(dectest::RatingServer::rated(hex2(kBlocked)));
    const std::string blocked = get(httpd_->url("/blocked"));
    ASSERT_EQ(exchange(blocked).status, 403);

    // The quick lane's two and the slow lane's one that rated.
    std::vector<pid_t> deciders = kelpd_.children();
    ASSERT_EQ(deciders.size(), 3u);
    // The daemon's own descriptors, less the one it holds per decision
    // process (the slow lane grows and shrinks with the work).
    auto counts = [&] {
        std::vector<int> c = {kelpd_.descriptors(kelpd_.pid()) - static_cast<int>(kelpd_.children().size())};
        for (pid_t p : deciders) c.push_back(kelpd_.descriptors(p));
        return c;
    };
    // The connections above are closed by now or soon: start from rest.
    std::vector<int> before = counts();
    for (int attempt = 0; attempt < 50; ++attempt) {
        usleep(100000);
        std::vector<int> again = counts();
        if (again == before) break;
        before = again;
    }

#ifdef KELPD_LEAK_CONNECTIONS
    const int total = KELPD_LEAK_CONNECTIONS;
#else
    const int total = 10000;
#endif
    int unexpected = 0;
    for (int k = 0; k < total; ++k) {
        int fd = connect_to(kelpd_.proxy_port());
        ASSERT_GE(fd, 0) << "connection " << k;
        int want = 0;
        switch (k % 6) {
        case 0: send_all(fd, allowed); want = 200; break;
        case 1: send_all(fd, blocked); want = 403; break;
        case 2: send_all(fd, "BAD\r\n\r\n"); want = 400; break;
        case 3: send_all(fd, refused); want = 502; break;
        case 4: send_all(fd, "POST " + httpd_->url("/index.html") + " HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"); break;
        case 5: break; // connects and goes
        }
        if (want) {
            Response r = read_response(fd);
            if (r.status != want && ++unexpected < 5) ADD_FAILURE() << "connection " << k << ": " << r.status;
        }
        if (k % 500 == 499) {
            // A few to the silent origin, left before the daemon answers.
            send_all(fd, get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
        }
        close(fd);
    }
    EXPECT_EQ(unexpected, 0);
    std::vector<int> after;
    for (int attempt = 0; attempt < 300; ++attempt) {
        after = counts();
        if (after == before) break;
        usleep(20000);
    }
    EXPECT_EQ(after, before) << "descriptors of kelpd and its decision processes";
    std::vector<pid_t> now = kelpd_.children();
    for (pid_t p : deciders) EXPECT_EQ(std::count(now.begin(), now.end(), p), 1) << "the same decision processes";
    EXPECT_LE(now.size(), 2u + 8u) << "the slow lane within its bound";
    EXPECT_EQ(exchange(allowed).status, 200);
}

} // namespace
