// Line ends of heads: an origin whose response head ends its lines with a
// bare LF (old embedded servers, hand-written scripts) is read and relayed
// as the origin sent it, also when its bytes arrive one at a time; what
// else is wrong in a response head still gets 502; and a LAN client's
// request head with bare LFs is refused as before.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;

// An origin on 127.0.0.1 (a forked child) that answers every request head
// of a keep-alive connection with the same bytes, whole or one byte per
// send with a pause between them.
class CannedOrigin {
public:
    CannedOrigin(const std::string &reply, bool dribble)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        pid_ = fork();
        if (pid_ != 0) return;
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string got;
            char buf[2048];
            for (;;) {
                size_t end = got.find("\r\n\r\n");
                if (end != std::string::npos) {
                    got.erase(0, end + 4);
                    if (!dribble) {
                        send_all(c, reply);
                        continue;
                    }
                    for (char b : reply) {
                        send_all(c, std::string(1, b));
                        usleep(1000);
                    }
                    continue;
                }
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            close(c);
        }
    }
    ~CannedOrigin()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    CannedOrigin(const CannedOrigin &) = delete;
    CannedOrigin &operator=(const CannedOrigin &) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = -1;
};

// Exactly n bytes, or what came before the connection ended or 10 s passed.
std::string read_bytes(int fd, size_t n)
{
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

class LineEndsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        rating_.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
        write_store(filtering_store(rating_.port(), kBlocked));
        ASSERT_TRUE(kelpd_.start({"--deciders=2", "--idle_timeout=3"})) << kelpd_.log();
    }

    static std::string get(int port, const std::string &path)
    {
        return "GET http://127.0.0.1:" + std::to_string(port) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port) + "\r\n\r\n";
    }

    dectest::RatingServer rating_;
    Kelpd kelpd_;
};

TEST_F(LineEndsTest, OriginHeadsWithBareLineFeedsAreRelayedAsSent)
{
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"every line", "HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 19\n\nbare line feeds ok\n"},
        {"mixed with CR LF", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\nContent-Length: 5\r\n\nmixed"},
        {"only the last line", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\nlast"},
        {"a chunked body after it", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\r\nchunk\r\n0\r\n\r\n"},
        {"an interim answer first", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 7\n\ninterim"},
        {"no body", "HTTP/1.1 204 No Content\nX-Note: nothing\n\n"},
    };
    for (const Case &c : cases) {
        for (bool dribble : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (dribble ? ", a byte at a time" : ", whole"));
            CannedOrigin origin(c.reply, dribble);
            ASSERT_GT(origin.port(), 0);
            int fd = connect_to(kelpd_.proxy_port());
            ASSERT_GE(fd, 0);
            // Twice on one connection: the second answer is read only if
            // the first one's end was found where the origin put it.
            for (const char *path : {"/first", "/second"}) {
                ASSERT_TRUE(send_all(fd, get(origin.port(), path)));
                EXPECT_EQ(read_bytes(fd, c.reply.size()), c.reply) << path << "\n" << kelpd_.log();
            }
            close(fd);
        }
    }
}

// Leniency stops at the line feed: every other fault of a response head
// still gets the daemon's 502.
TEST_F(LineEndsTest, OtherFaultsOfOriginHeadsStillGet502)
{
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"a bare CR", "HTTP/1.1 200 OK\rContent-Length: 2\r\r\nok"},
        {"a space before the colon", "HTTP/1.1 200 OK\nContent-Length : 2\n\nok"},
        {"a control byte in a value", "HTTP/1.1 200 OK\nX-Bad: a\x01z\nContent-Length: 2\n\nok"},
        {"two lengths", "HTTP/1.1 200 OK\nContent-Length: 2\nContent-Length: 3\n\nok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CannedOrigin origin(c.reply, false);
        int fd = connect_to(kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get(origin.port(), "/")));
        Response r = read_response(fd);
        EXPECT_EQ(r.status, 502) << r.head << r.body.substr(0, 200);
        close(fd);
    }
}

// Requests from the LAN stay as strict as ever: a head with bare LFs is a
// bad request, and nothing of it reaches an origin.
TEST_F(LineEndsTest, ClientHeadsWithBareLineFeedsAreRefused)
{
    CannedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::string heads[] = {
        "GET " + target + " HTTP/1.1\nHost: 127.0.0.1\n\n",
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\n\r\n",
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\n\r\n",
    };
    for (const std::string &head : heads) {
        SCOPED_TRACE(head);
        int fd = connect_to(kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head));
        Response r = read_response(fd);
        EXPECT_EQ(r.status, 400) << r.head;
        bool closed = false;
        read_until_close(fd, 3000, &closed);
        EXPECT_TRUE(closed) << "the connection stays open";
        close(fd);
    }
    EXPECT_EQ(rating_.requests(), 0) << "a refused request was decided";
}

} // namespace
