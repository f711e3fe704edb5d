// The explicit proxy end to end: curl and raw sockets on loopback through
// the built kelpd to a real web server (lighttpd), with every request
// decided against the stand-in rating server.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

class ProxyTest : public OriginTest {
protected:
    void add_pages() override
    {
        zvtest::run("mkdir -p '" + docroot_ + "/cgi-bin'");
        std::mt19937 rng(7);
        big_.resize(300 * 1024 + 17);
        for (char &c : big_) c = static_cast<char>(rng());
        std::ofstream(docroot_ + "/big.bin", std::ios::binary) << big_;
        std::ofstream(docroot_ + "/index.html") << "<p>the origin's page</p>\n";
        std::ofstream(docroot_ + "/cgi-bin/echo")
            << "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec cat\n";
        zvtest::run("chmod 755 '" + docroot_ + "/cgi-bin/echo'");
        // The origin itself never closes a kept connection while a test
        // runs: the test about kelpd keeping one counts on that.
        httpd_->set_keep_alive_idle(600);
    }
    void SetUp() override
    {
        OriginTest::SetUp();
        if (!origin_up()) return;
        write_store(filtering_store(rating_.port(), kBlocked));
        ASSERT_TRUE(kelpd_.start({"--deciders=2"})) << kelpd_.log();
    }

    void allow_all() { rating_.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked)))); }
    void block_all() { rating_.reply(dectest::RatingServer::rated(hex2(kBlocked))); }

    std::string proxy() const { return "-x http://127.0.0.1:" + std::to_string(kelpd_.proxy_port()); }
    std::string origin(const std::string &path) const { return httpd_->url(path); }

    std::string get(const std::string &path) const
    {
        return "GET " + origin(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpd_->port()) +
               "\r\nUser-Agent: kelpd-test\r\n\r\n";
    }

    std::string big_;
};

TEST_F(ProxyTest, AllowedPageArrivesByteForByte)
{
    std::string out = zvtest::path("big.out");
    int status = -1;
    curl(proxy() + " -o '" + out + "' " + origin("/big.bin"), &status);
    ASSERT_EQ(status, 0) << kelpd_.log();
    EXPECT_TRUE(zvtest::read_file(out) == big_) << "the body changed on its way";
    EXPECT_EQ(rating_.requests(), 1);
    EXPECT_NE(rating_.last_request().find("/big.bin"), std::string::npos) << rating_.last_request();
}

TEST_F(ProxyTest, BlockedPageIsTheBlockPage)
{
    block_all();
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/index.html")));
    Response r = read_response(fd);
    close(fd);
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << r.head;
    EXPECT_EQ(r.body.find("the origin's page"), std::string::npos);
    EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << "the page names the site";
}

// CONNECT is decided once, for its host and "/", and then spliced.
TEST_F(ProxyTest, ConnectAllowedIsTunnelledBlockedIsRefused)
{
    int status = -1;
    std::string body = curl("-p " + proxy() + " " + origin("/index.html"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "<p>the origin's page</p>\n");
    // Rated once for the host and the path "/".
    EXPECT_NE(rating_.last_request().find("/" + std::to_string(httpd_->port()) + "/ HTTP/1.1"), std::string::npos)
        << rating_.last_request();

    // Another host is not in the cache yet: this one is rated, and blocked.
    block_all();
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.2:" + std::to_string(httpd_->port()) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = read_response(fd);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 403);
    bool closed = false;
    read_until_close(fd, 5000, &closed);
    EXPECT_TRUE(closed) << "a refused tunnel is closed";
    close(fd);
    EXPECT_EQ(rating_.requests(), 2);
}

// Every request of one keep-alive connection is decided on its own.
TEST_F(ProxyTest, KeepAliveRequestsAreDecidedOneByOne)
{
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    struct Step {
        const char *path;
        bool blocked;
    } steps[] = {{"/index.html?1", false}, {"/big.bin", true}, {"/index.html?2", false}, {"/cgi-bin/echo", false}};
    int rated = 0;
    for (const Step &s : steps) {
        if (s.blocked) block_all();
        else allow_all();
        ASSERT_TRUE(send_all(fd, get(s.path))) << s.path;
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << s.path << "\n" << kelpd_.log();
        EXPECT_EQ(r.status, s.blocked ? 403 : 200) << s.path << "\n" << rating_.last_request() << r.body.substr(0, 3000);
        EXPECT_FALSE(r.closed) << s.path;
        EXPECT_TRUE(r.keep_alive) << s.path;
        if (std::string(s.path) == "/index.html?2") EXPECT_EQ(rating_.requests(), rated) << "the query is not part of the key";
        else ++rated;
    }
    EXPECT_EQ(rating_.requests(), rated);
    close(fd);
}

TEST_F(ProxyTest, ChunkedBodiesPassBothWays)
{
    Origin streamed(Origin::kChunked, 3000);
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    // The second target has no path: the origin is asked for "/?q".
    for (const char *path : {"/s", "?q"}) {
        ASSERT_TRUE(send_all(fd, "GET http://127.0.0.1:" + std::to_string(streamed.port()) + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos) << r.head;
        EXPECT_TRUE(r.body == Origin::body(3000)) << r.body.size();
        EXPECT_FALSE(r.closed);
    }

    // A chunked upload, larger than any buffer of the daemon, comes back.
    std::string upload;
    for (int k = 0; k < 9; ++k) upload += big_.substr(static_cast<size_t>(k) * 9000, 7777);
    std::string req = "POST " + origin("/cgi-bin/echo") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < upload.size(); at += 7777) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(7777, upload.size() - at));
        req += size + upload.substr(at, 7777) + "\r\n";
    }
    req += "0\r\n\r\n";
    ASSERT_TRUE(send_all(fd, req));
    Response e = read_response(fd);
    ASSERT_TRUE(e.complete) << e.head;
    EXPECT_EQ(e.status, 200);
    EXPECT_TRUE(e.body == upload) << "echoed " << e.body.size() << " of " << upload.size();
    close(fd);
}

// The local ports of the established connections to a port of this
// network namespace's loopback, from /proc/net/tcp.
std::vector<int> connections_to(int port)
{
    std::vector<int> ports;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line); // the heading
    while (std::getline(f, line)) {
        unsigned local_port = 0, remote_port = 0, state = 0;
        if (sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x", &local_port, &remote_port, &state) == 3 &&
            state == 1 && static_cast<int>(remote_port) == port)
            ports.push_back(static_cast<int>(local_port));
    }
    return ports;
}

// kelpd's own answer between two exchanges (a block page) leaves the idle
// origin connection open: the next allowed request goes out on it.
TEST_F(ProxyTest, OwnAnswerKeepsTheOriginConnection)
{
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/index.html?a")));
    Response first = read_response(fd);
    ASSERT_TRUE(first.complete) << kelpd_.log();
    EXPECT_EQ(first.status, 200);
    std::vector<int> before = connections_to(httpd_->port());
    ASSERT_EQ(before.size(), 1u);

    block_all();
    ASSERT_TRUE(send_all(fd, get("/big.bin")));
    Response blocked = read_response(fd);
    ASSERT_TRUE(blocked.complete);
    EXPECT_EQ(blocked.status, 403);
    EXPECT_FALSE(blocked.closed);
    EXPECT_EQ(connections_to(httpd_->port()), before) << "the block page closed the origin connection";

    // Allowed from the cache (the query is not part of the key).
    ASSERT_TRUE(send_all(fd, get("/index.html?b")));
    Response again = read_response(fd);
    ASSERT_TRUE(again.complete) << kelpd_.log();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "<p>the origin's page</p>\n");
    EXPECT_EQ(connections_to(httpd_->port()), before) << "a new origin connection was opened";
    close(fd);
}

// curl asks "Expect: 100-continue" for a large upload: the interim answer
// passes and the real one follows.
// The origin closes its kept connection as the next request arrives:
// the request is sent again on a fresh connection, the client sees none
// of it.
TEST_F(ProxyTest, KeptOriginConnectionClosedUnderTheNextRequest)
{
    Origin origin(Origin::kOneThenClose, 3);
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/r HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << round;
        EXPECT_EQ(r.status, 200) << round;
        EXPECT_EQ(r.body, Origin::body(3));
        EXPECT_FALSE(r.closed);
    }
    close(fd);
}

// Requests sent together (pipelined) are read ahead while the one before
// them is decided and answered, and answered in order: through the origin,
// by a block page, and on a kept origin connection that the origin closes
// under the next request (sent again on a fresh one, with what was read
// ahead behind it untouched).
TEST_F(ProxyTest, PipelinedRequestsAreAnsweredInOrder)
{
    block_all();
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/big.bin")));
    ASSERT_EQ(read_response(fd).status, 403);
    allow_all();
    ASSERT_TRUE(send_all(fd, get("/index.html") + get("/big.bin") + get("/index.html?2") + get("/index.html?3")));
    const int want[] = {200, 403, 200, 200};
    for (int k = 0; k < 4; ++k) {
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << k << "\n" << kelpd_.log();
        EXPECT_EQ(r.status, want[k]) << k;
        if (want[k] == 200) {
            EXPECT_EQ(r.body, "<p>the origin's page</p>\n") << k;
        }
        EXPECT_FALSE(r.closed) << k;
    }
    close(fd);

    Origin origin(Origin::kOneThenClose, 3);
    std::string one = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/r HTTP/1.1\r\nHost: x\r\n\r\n";
    fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, one + one + one + one));
    for (int k = 0; k < 4; ++k) {
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << k << "\n" << kelpd_.log();
        EXPECT_EQ(r.status, 200) << k;
        EXPECT_EQ(r.body, Origin::body(3)) << k;
    }
    close(fd);
}

TEST_F(ProxyTest, UploadAfterAnInterimAnswer)
{
    zvtest::write_file("upload.bin", big_);
    int status = -1;
    std::string out = curl(proxy() + " -H 'Expect: 100-continue' --data-binary @'" + zvtest::path("upload.bin") + "' " +
                               origin("/cgi-bin/echo"),
                           &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == big_) << out.size();
}

// Per-user mode with nobody logged in at this client: plain HTTP is sent to
// the login page, a CONNECT gets the page that says why.
TEST_F(ProxyTest, NobodyLoggedInGetsTheLoginPage)
{
    ASSERT_TRUE(kelpd_.stop());
    write_store(filtering_store(rating_.port(), kBlocked, {{"url_filtering.per_user_setting", "1"}}));
    ASSERT_TRUE(kelpd_.start()) << kelpd_.log();
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_TRUE(send_all(fd, get("/index.html")));
    Response r = read_response(fd);
    EXPECT_EQ(r.status, 302) << r.head;
    EXPECT_NE(r.head.find("Location: http://127.0.0.1:" + std::to_string(kelpd_.http_port()) + "/login?why=6&to="),
              std::string::npos)
        << r.head;
    EXPECT_FALSE(r.closed);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n"));
    Response c = read_response(fd);
    EXPECT_EQ(c.status, 511);
    close(fd);
    EXPECT_EQ(rating_.requests(), 0);
}

// Origin names are looked up by the system's resolver (here its hosts
// file under the private root), in the decision process.
TEST_F(ProxyTest, OriginNamesAreResolved)
{
    zvtest::write_file("etc/hosts", "127.0.0.1 origin.test\n");
    int status = -1;
    std::string body = curl(proxy() + " http://origin.test:" + std::to_string(httpd_->port()) + "/index.html", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "<p>the origin's page</p>\n");
    EXPECT_NE(rating_.last_request().find("origin.test"), std::string::npos) << rating_.last_request();
}

TEST_F(ProxyTest, RequestToTheDaemonItselfIsNotForwarded)
{
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Response r = read_response(fd);
    close(fd);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(rating_.requests(), 0);
}

} // namespace
