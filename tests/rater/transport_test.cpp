// The socket transport against real peers on loopback: connect (plain and
// timed), the one send, the bounded read with its single budget.
#include "rating_server.h"
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace ratertest;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int connect_to(const RatingServer &server)
{
    uint32_t address = RatingServer::loopback();
    return zv_url_filter_tcp_connect(&address, server.port());
}

Script raw(std::vector<Piece> pieces, End end = End::close, int stall_ms = 0)
{
    Script s;
    s.pieces = std::move(pieces);
    s.end = end;
    s.stall_ms = stall_ms;
    s.read_request = false;
    return s;
}

// A port on loopback where nothing listens (bound, then released).
uint16_t closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = RatingServer::loopback();
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

struct ReadCase {
    const char *what;
    Script script;
    int expected; // count, or -1
    std::string data;
};

TEST(Transport, ReadGathersUntilCloseWithinBuffer)
{
    const std::string b1023(1023, 'r');
    const std::vector<ReadCase> cases = {
        {"1023 bytes then close", raw({{b1023}}), 1023, b1023},
        {"1023 bytes in pieces", raw({{b1023.substr(0, 500)}, {b1023.substr(500), 50}}), 1023, b1023},
        {"1024 bytes", raw({{std::string(1024, 'r')}}), -1, ""},
        {"far more than the buffer", raw({{std::string(5000, 'r')}}), -1, ""},
        {"close without a byte", raw({}), -1, ""},
        {"reset without a byte", raw({}, End::reset), -1, ""},
        {"several pieces in order", raw({{"abc"}, {"def", 80}, {"ghi", 80}}), 9, "abcdefghi"},
        {"one byte", raw({{"z"}}), 1, "z"},
    };
    for (const ReadCase &c : cases) {
        RatingServer server(c.script);
        ASSERT_TRUE(server.ok());
        int fd = connect_to(server);
        ASSERT_GE(fd, 0) << c.what;
        char buffer[1024];
        memset(buffer, 0, sizeof buffer);
        int n = zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 3);
        EXPECT_EQ(n, c.expected) << c.what;
        if (n > 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.data) << c.what;
        }
        // The read leaves the socket to its caller.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.what;
        close(fd);
    }
}

TEST(Transport, ReadOfSilentPeerEndsAtTheLimit)
{
    RatingServer server(raw({}, End::stall, 8000));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    char buffer[1024];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 1), -1);
    EXPECT_LT(seconds_since(start), 1 + 3.0);
    close(fd);
}

TEST(Transport, ReadOfPartThenStallEndsAtTheLimit)
{
    RatingServer server(raw({{"HTTP/1.1 200 OK\r\n"}}, End::stall, 8000));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    char buffer[1024];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 1), -1);
    EXPECT_LT(seconds_since(start), 1 + 3.0);
    close(fd);
}

// A peer that sends a byte every 250 ms for 7.5 s and then closes: a wait
// that restarted its limit for every piece would gather the lot and report
// success; one budget for the whole reply ends it after 2 s.
TEST(Transport, TricklingPeerCannotStretchTheBudget)
{
    std::vector<Piece> pieces;
    for (int i = 0; i < 30; ++i) pieces.push_back({"x", 250});
    RatingServer server(raw(pieces));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    char buffer[1024];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 2), -1);
    EXPECT_LT(seconds_since(start), 2 + 3.0);
    close(fd);
}

TEST(Transport, ReadRejectsUnusableArguments)
{
    char buffer[8];
    EXPECT_EQ(zv_url_filter_sock_srv_read(-1, buffer, sizeof buffer, 1), -1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(zv_url_filter_sock_srv_read(fds[0], nullptr, 8, 1), -1);
    EXPECT_EQ(zv_url_filter_sock_srv_read(fds[0], buffer, 0, 1), -1);
    // A buffer of one byte has no room for any reply.
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    EXPECT_EQ(zv_url_filter_sock_srv_read(fds[0], buffer, 1, 1), -1);
    close(fds[0]);
    close(fds[1]);
}

// Descriptors at or above FD_SETSIZE are ordinary in a busy daemon; the
// waits must handle them (an fd_set would be written out of bounds).
TEST(Transport, DescriptorAboveFdSetSize)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = FD_SETSIZE + 100;
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        struct rlimit raised = rl;
        raised.rlim_cur = high + 1;
        if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the file limit";
    }
    RatingServer server(raw({{"pong"}}));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, high), high);
    close(fd);
    EXPECT_EQ(zv_url_filter_sock_srv_write(high, "ping", 4, 2), 4);
    char buffer[64];
    EXPECT_EQ(zv_url_filter_sock_srv_read(high, buffer, sizeof buffer, 2), 4);
    close(high);
}

TEST(Transport, WriteSendsOnceAndReportsTheCount)
{
    Script s;
    s.pieces = {{"ok"}};
    RatingServer server(s);
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    std::string request = "GET / HTTP/1.1\r\n" + std::string(990, 'h') + "\r\n\r\n";
    EXPECT_EQ(zv_url_filter_sock_srv_write(fd, request.data(), static_cast<int>(request.size()), 2),
              static_cast<int>(request.size()));
    char buffer[64];
    EXPECT_EQ(zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 2), 2);
    close(fd);
    server.finish();
    EXPECT_EQ(server.request(), request);
}

// A peer that is gone must not kill the caller with SIGPIPE: the test
// program keeps the default disposition, so a raised SIGPIPE ends it.
TEST(Transport, WriteToClosedConnectionFailsWithoutSignal)
{
    RatingServer server(raw({}));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(zv_url_filter_sock_srv_write(fd, "GET", 3, 1), -1);
    close(fd);

    RatingServer resetting(raw({}, End::reset));
    fd = connect_to(resetting);
    ASSERT_GE(fd, 0);
    resetting.finish();
    // Wait for the reset to arrive, then write into the dead connection.
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 2000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zv_url_filter_sock_srv_write(fd, "GET", 3, 1), -1) << i;
    close(fd);
}

TEST(Transport, WriteToPeerThatNeverReadsEndsAtTheLimit)
{
    RatingServer server(raw({}, End::stall, 10000));
    int fd = connect_to(server);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Fill the send buffer and the peer's receive buffer.
    std::vector<char> chunk(65536, 'f');
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < 10000; ++i) {
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) break;
        }
    }
    fcntl(fd, F_SETFL, flags);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_url_filter_sock_srv_write(fd, "GET", 3, 1), -1);
    EXPECT_LT(seconds_since(start), 1 + 3.0);
    close(fd);
}

TEST(Transport, ConnectRefusedAndNoAddress)
{
    uint32_t address = RatingServer::loopback();
    uint16_t port = closed_port();
    EXPECT_EQ(zv_url_filter_tcp_connect(&address, port), -1);
    EXPECT_EQ(zv_url_filter_tcp_connect_timed(&address, port, 2), -1);
    EXPECT_EQ(zv_url_filter_tcp_connect(nullptr, 80), -1);
    EXPECT_EQ(zv_url_filter_tcp_connect_timed(nullptr, 80, 2), -1);
}

TEST(Transport, TimedConnectGivesAnOrdinaryBlockingSocket)
{
    RatingServer server(raw({{"hello"}}));
    uint32_t address = RatingServer::loopback();
    int fd = zv_url_filter_tcp_connect_timed(&address, server.port(), 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buffer[16];
    EXPECT_EQ(zv_url_filter_sock_srv_read(fd, buffer, sizeof buffer, 2), 5);
    close(fd);
}

TEST(Transport, TimedConnectToFullAcceptQueueEndsAtTheLimit)
{
    FullAcceptQueue queue;
    if (!queue.full()) GTEST_SKIP() << "the accept queue did not fill";
    uint32_t address = RatingServer::loopback();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_url_filter_tcp_connect_timed(&address, queue.port(), 1), -1);
    EXPECT_LT(seconds_since(start), 1 + 3.0);
}

} // namespace

