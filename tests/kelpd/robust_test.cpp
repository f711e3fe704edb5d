// One device or one server misbehaving, against the real daemon: a device
// holding hundreds of idle connections, a full table of idle keep-alive
// connections, ratings and name lookups that never end while other devices
// browse, and a descriptor limit below what the clients ask for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;
const uint32_t kDeviceA = 0x7f000001, kDeviceB = 0x7f000002, kDeviceC = 0x7f000003; // host order

// A connection to the proxy port from one loopback address (a device).
int connect_from(uint32_t source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(source);
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool enough_descriptors(rlim_t n)
{
    struct rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur < n) {
        l.rlim_cur = l.rlim_max < n ? l.rlim_max : n;
        setrlimit(RLIMIT_NOFILE, &l);
    }
    return l.rlim_cur >= n;
}

// The process's CPU time in clock ticks (user and system).
long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) stime = std::stol(field);
    }
    return utime + stime;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RobustTest : public ::testing::Test {
protected:
    // The stalled name server needs port 53 of a loopback address: in a
    // network namespace of the test program's own, made before any server
    // of the fixture binds.
    static void SetUpTestSuite() { s_network = dectest::private_network(); }

    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        if (!s_network) GTEST_SKIP() << "no private network namespace";
        std::string why = zvtest::Httpd::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/zvclients.tbl");
        docroot_ = zvtest::path("docroot");
        zvtest::run("mkdir -p '" + docroot_ + "'");
        for (const char *name : {"page", "logo.png", "stalled"})
            std::ofstream(docroot_ + "/" + name) << "<p>the origin's page</p>\n";
        httpd_ = std::make_unique<zvtest::Httpd>(zvtest::path("httpd"));
        ASSERT_TRUE(httpd_->start(docroot_)) << httpd_->error_log();
        rating_ = std::make_unique<dectest::RatingServer>();
        rating_->reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
        // Names of the house: these resolve from the hosts file at once;
        // any other goes to a name server that never answers.
        zvtest::write_file("etc/hosts", "127.0.0.1 cached.example static.example paused.example\n");
        zvtest::write_file("etc/resolv.conf", "nameserver 127.0.0.53\n");
    }
    void TearDown() override
    {
        if (rating_) rating_->hold_answers(false);
    }

    std::string get(const std::string &host, const std::string &path) const
    {
        std::string authority = host + ":" + std::to_string(httpd_->port());
        return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    }
    // One request from a device on a fresh connection; its status.
    int status_from(uint32_t device, const std::string &request, int timeout_ms = 10000)
    {
        int fd = connect_from(device, kelpd_.proxy_port());
        if (fd < 0) return -1;
        send_all(fd, request);
        Response r = read_response(fd, timeout_ms);
        close(fd);
        return r.complete ? r.status : 0;
    }

    static bool s_network;
    std::unique_ptr<zvtest::Httpd> httpd_;
    std::unique_ptr<dectest::RatingServer> rating_;
    Kelpd kelpd_;
    std::string docroot_;
};

bool RobustTest::s_network = false;

TEST_F(RobustTest, ADeviceHoldingSixHundredIdleConnectionsLeavesTheOthersServed)
{
    if (!enough_descriptors(2048)) GTEST_SKIP() << "not enough descriptors for 600 connections";
    write_store(filtering_store(rating_->port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=2"})) << kelpd_.log(); // 512 connections, a share of 128
    std::vector<int> idle;
    for (int k = 0; k < 600; ++k) {
        int fd = connect_from(kDeviceA, kelpd_.proxy_port());
        ASSERT_GE(fd, 0) << k;
        idle.push_back(fd);
    }
    EXPECT_EQ(status_from(kDeviceB, get("cached.example", "/page")), 200) << kelpd_.log();
    // The refusals have come by the time the other device is answered, or
    // within moments.
    std::vector<struct pollfd> p;
    for (int fd : idle) p.push_back({fd, POLLIN, 0});
    for (int k = 0; k < 30 && poll(p.data(), p.size(), 0) < 600 - 128; ++k) usleep(100000);
    int refused = 0;
    for (int fd : idle) {
        char head[16] = {};
        if (recv(fd, head, 12, MSG_DONTWAIT) == 12 && std::string(head, 12) == "HTTP/1.1 503") ++refused;
    }
    EXPECT_EQ(refused, 600 - 128) << "all over the device's share, no more";
    EXPECT_LE(count_of(kelpd_.log(), "holds its share"), 1) << kelpd_.log();
    for (int fd : idle) close(fd);
    EXPECT_TRUE(kelpd_.stop());
}

TEST_F(RobustTest, IdleKeepAliveConnectionsMakeRoomWhenTheTableIsFull)
{
    write_store(filtering_store(rating_->port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=2", "--max_connections=6", "--device_share=3"})) << kelpd_.log();
    // Two devices, three kept-alive connections each: the table is full.
    std::vector<int> kept;
    for (uint32_t device : {kDeviceA, kDeviceB})
        for (int k = 0; k < 3; ++k) {
            int fd = connect_from(device, kelpd_.proxy_port());
            ASSERT_GE(fd, 0);
            send_all(fd, get("cached.example", "/page"));
            Response r = read_response(fd);
            ASSERT_EQ(r.status, 200);
            ASSERT_TRUE(r.keep_alive);
            kept.push_back(fd);
        }
    // A third device is served all the same: an idle one gave way.
    EXPECT_EQ(status_from(kDeviceC, get("cached.example", "/page")), 200) << kelpd_.log();
    int closed = 0;
    for (int fd : kept) {
        bool was_closed = false;
        read_until_close(fd, 200, &was_closed);
        closed += was_closed;
        close(fd);
    }
    EXPECT_GE(closed, 1);
    EXPECT_TRUE(kelpd_.stop());
}

TEST_F(RobustTest, QuickAnswersDoNotWaitBehindStalledRatingsAndLookups)
{
    if (!enough_descriptors(512)) GTEST_SKIP() << "not enough descriptors";
    // A name server that takes every question and never answers.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in ns;
    memset(&ns, 0, sizeof ns);
    ns.sin_family = AF_INET;
    ns.sin_port = htons(53);
    ns.sin_addr.s_addr = htonl(0x7f000035);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&ns), sizeof ns), 0);

    write_store(filtering_store(rating_->port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=2", "--connect_timeout=20"})) << kelpd_.log();
    // The page device B wants is rated and cached first.
    ASSERT_EQ(status_from(kDeviceB, get("cached.example", "/page")), 200) << kelpd_.log();
    ASSERT_EQ(rating_->requests(), 1);
    // Device C is paused by the parents.
    const uint8_t mac_c[6] = {0x02, 0, 0, 0, 0, 0x0c};
    ASSERT_EQ(zvci_AddClient(htonl(kDeviceC), mac_c, "tablet"), 0);
    ASSERT_EQ(zvci_SetBypass(mac_c, 600), 0);
    StatisticsBlock before;
    zvGetURLStatisticCount(&before, sizeof before);

    // Device A: 32 pages whose rating stalls, 32 static files whose name
    // lookup stalls.
    rating_->hold_answers(true);
    std::vector<int> stalled;
    for (int k = 0; k < 64; ++k) {
        int fd = connect_from(kDeviceA, kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        std::string host = "stall" + std::to_string(k) + ".example";
        send_all(fd, get(host, k % 2 ? "/stalled" : "/stalled.png"));
        stalled.push_back(fd);
    }
    usleep(300000);

    // Meanwhile: B's cached page, the paused device's unrated page, and a
    // static file of a host not seen before.
    EXPECT_EQ(status_from(kDeviceB, get("cached.example", "/page?again"), 5000), 200) << kelpd_.log();
    EXPECT_EQ(status_from(kDeviceC, get("paused.example", "/page"), 5000), 200) << kelpd_.log();
    EXPECT_EQ(status_from(kDeviceB, get("static.example", "/logo.png"), 5000), 200) << kelpd_.log();
    EXPECT_EQ(rating_->requests() >= 1 && rating_->requests() <= 1 + 8, true) << "only device A's ratings went out";

    // The cached page was counted like any rated request.
    StatisticsBlock after;
    zvGetURLStatisticCount(&after, sizeof after);
    uint32_t attempts_before = 0, attempts_after = 0;
    for (int k = 0; k < ZV_CATEGORY_COUNT; ++k) {
        attempts_before += before.global_counts[k].attempts;
        attempts_after += after.global_counts[k].attempts;
    }
    EXPECT_EQ(attempts_after, attempts_before + 1);

    // None of the stalled ones has had an answer meanwhile.
    int answered = 0;
    for (int fd : stalled) {
        struct pollfd p = {fd, POLLIN, 0};
        answered += poll(&p, 1, 0) == 1;
    }
    EXPECT_EQ(answered, 0);
    rating_->hold_answers(false);
    for (int fd : stalled) close(fd);
    close(dns);
    EXPECT_TRUE(kelpd_.stop(20000));
}

TEST_F(RobustTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog)
{
    if (!enough_descriptors(512)) GTEST_SKIP() << "not enough descriptors";
    if (system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    write_store(filtering_store(rating_->port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=1"})) << kelpd_.log();
    ASSERT_EQ(status_from(kDeviceB, get("cached.example", "/page")), 200);
    const std::string pid = std::to_string(kelpd_.pid());
    ASSERT_EQ(zvtest::run("prlimit --pid " + pid + " --nofile=48:"), 0);

    std::vector<int> clients;
    for (int k = 0; k < 60; ++k) {
        int fd = connect_from(kDeviceA, kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(kelpd_.wait_log("cannot accept", 1, 5000)) << kelpd_.log();
    size_t lines_before = static_cast<size_t>(count_of(kelpd_.log(), "\n"));
    long t0 = cpu_ticks(kelpd_.pid());
    sleep(1);
    long used = cpu_ticks(kelpd_.pid()) - t0;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks in one second without descriptors";
    size_t lines_after = static_cast<size_t>(count_of(kelpd_.log(), "\n"));
    EXPECT_LE(lines_after - lines_before, 2u) << kelpd_.log();

    // The limit lifted (the soft one: the test may not raise a hard one
    // again), the waiting clients and new ones are served.
    ASSERT_EQ(zvtest::run("prlimit --pid " + pid + " --nofile=4096:"), 0);
    for (size_t k = 0; k < clients.size(); ++k) close(clients[k]);
    EXPECT_EQ(status_from(kDeviceB, get("cached.example", "/page?after")), 200) << kelpd_.log();
    EXPECT_TRUE(kelpd_.stop());
}

// What reaches the origin of an allowed request through the explicit
// proxy, for heads a device may shape oddly: an origin of the test's own
// that records the head and answers 200.
TEST_F(RobustTest, OddHeadsReachTheOriginAsOneCleanHead)
{
    write_store(filtering_store(rating_->port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=1"})) << kelpd_.log();
    int origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(origin, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(origin, 8), 0);
    getsockname(origin, reinterpret_cast<sockaddr *>(&a), &alen);
    const std::string at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string auth;
    for (int k = 0; k < 6; ++k) auth += "Proxy-Authorization: Basic c2VjcmV0\r\nProxy-Connection: keep-alive\r\n";

    struct Case {
        const char *what;
        std::string request;
        int status;           // kelpd's answer
        std::string head;     // what the origin must receive ("" for nothing)
        size_t piece = 0;     // sent in pieces of this many bytes (0: at once)
    } cases[] = {
        {"empty line before the request line", "\r\nGET http://" + at + "/a HTTP/1.1\r\nHost: x\r\nA: 1\r\n\r\n", 200,
         "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + at.substr(10) + "\r\nA: 1\r\n\r\n"},
        {"no path and no Host", "GET http://" + at + "?q HTTP/1.1\r\n\r\n", 200,
         "GET /?q HTTP/1.1\r\nHost:127.0.0.1:" + at.substr(10) + "\r\n\r\n"},
        {"six of each proxy header", "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n" + auth + "B: 2\r\n\r\n",
         200, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + at.substr(10) + "\r\nB: 2\r\n\r\n"},
        {"no version", "GET http://" + at + "/\r\nHost: " + at + "\r\n\r\n", 400, ""},
        {"a folded header line", "GET http://" + at + "/ HTTP/1.1\r\nProxy-Connection: x\r\n evil\r\nHost: " + at +
                                     "\r\n\r\n",
         400, ""},
        // The parser reads a lone CR differently when a piece of the head
        // ends on it: sent whole or in pieces, such a head goes nowhere.
        {"a lone CR, at once", "GET http://" + at + "/ HTTP/1.1\r\nHost:x\r\nProxy-C:\r~Proxy-Authorization: Basic eDp1\r\n\r\n",
         400, ""},
        {"a lone CR, in pieces", "GET http://" + at + "/ HTTP/1.1\r\nHost:x\r\nProxy-C:\r~Proxy-Authorization: Basic eDp1\r\n\r\n",
         400, "", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(kelpd_.proxy_port());
        ASSERT_GE(fd, 0);
        if (c.piece == 0) send_all(fd, c.request);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (size_t k = 0; c.piece && k < c.request.size(); k += c.piece) {
            send_all(fd, c.request.substr(k, c.piece));
            usleep(3000);
        }
        std::string got;
        struct pollfd p = {origin, POLLIN, 0};
        if (poll(&p, 1, c.head.empty() ? 300 : 5000) == 1) {
            int o = accept(origin, nullptr, nullptr);
            struct timeval tv = {5, 0};
            setsockopt(o, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(o, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            send_all(o, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close(o);
        }
        EXPECT_EQ(got, c.head);
        Response r = read_response(fd, 5000);
        EXPECT_EQ(r.status, c.status) << r.head;
        close(fd);
    }
    close(origin);
    EXPECT_TRUE(kelpd_.stop());
}

} // namespace
