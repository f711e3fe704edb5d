// The built zvrated against the filter library's own rating client over
// loopback: every tag the client reads, the 404 path, the proxy form, a
// urls entry beating its domain, a parent domain, 400; then bad input on
// raw sockets, slow and vanishing clients, and reloads.
#include "process.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>

using namespace zvrtest;

#define ZVTEST_IS_NATIVE (ZV_TEST_EMULATOR[0] == '\0')

namespace {

std::map<std::string, std::string> small_db()
{
    return {
        {"categories", "gambling 11\ngames 33\nkids 87\nnews 46\nsports 65\nadult 1\n"},
        {"gambling/domains", "casino.example\n"},
        {"games/domains", "games.example\nkidsgames.example\n"},
        {"kids/domains", "kidsgames.example\n"},
        {"news/domains", "news.example\n"},
        {"sports/urls", "news.example/sport\n"},
        {"adult/urls", "search.example/images/adult\n"},
    };
}

struct Rated {
    int outcome = -9;
    RatingResult result{};
};

struct Ask {
    const char *host;
    const char *path;
    const char *site_port = nullptr; // null: "80"
    bool proxy = false;
    int drtr_mode = 0;
    const char *user_id = "kid 1";
};

Rated rate(uint16_t port, const Ask &ask)
{
    uint32_t address = htonl(INADDR_LOOPBACK);
    RatingRequest request{};
    struct UrlFilterConfig config {};
    request.vendor_id = "V1";
    request.second_id = "S2";
    request.user_id = ask.user_id;
    request.extra_segment = "-";
    request.site_host = ask.host;
    request.site_host_len = static_cast<uint32_t>(strlen(ask.host));
    request.site_port = ask.site_port;
    request.site_port_len = ask.site_port ? static_cast<uint32_t>(strlen(ask.site_port)) : 0;
    request.protocol = "0";
    request.drtr_mode = static_cast<uint32_t>(ask.drtr_mode);
    request.server_host = "rating.zvguard.example";
    request.server_addr = &address;
    request.path = ask.path;
    request.path_len = static_cast<int32_t>(strlen(ask.path));
    config.url_rating_timeout = 3;
    if (ask.proxy) {
        // The service itself takes the proxy's place: it must read the
        // absolute form the client sends to a proxy.
        config.proxy_enable = 1;
        config.proxy_port = port;
        request.server_port = 80;
    } else {
        request.server_port = port;
    }
    Rated r;
    memset(&r.result, 0x5a, sizeof r.result);
    r.outcome = zv_url_filter_zvufsaci_cmr(&request, &r.result, &config);
    return r;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = zvtest::path("db-" + std::to_string(getpid()));
        write_db(db_, small_db());
    }
    std::string db_;
};

struct ClientCase {
    const char *what;
    Ask ask;
    int outcome;
    int32_t status;
    uint32_t code, dom_t, blk_c;
    std::array<int32_t, 4> categories;
};

TEST_F(Service, TheLibrarysClientReadsEveryTag)
{
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    const ClientCase cases[] = {
        {"domain entry", {"casino.example", "/"}, 1, 1, 1, 0, 0x0b, {11, 0, 0, 0}},
        {"parent domain", {"a.b.games.example", "/x.html"}, 1, 1, 1, 2, 0x21, {33, 0, 0, 0}},
        {"two categories", {"kidsgames.example", "/play"}, 1, 1, 1, 0, 0x21, {33, 87, 0, 0}},
        {"url entry beats its domain", {"news.example", "/sport/today?x=1"}, 1, 1, 2, 0, 0x41, {65, 0, 0, 0}},
        {"url entry of a parent", {"m.news.example", "/sport"}, 1, 1, 2, 1, 0x41, {65, 0, 0, 0}},
        {"path not at a boundary", {"news.example", "/sports"}, 1, 1, 1, 0, 0x2e, {46, 0, 0, 0}},
        {"url entry, escaped path", {"search.example", "/images/adult/a b.html"}, 1, 1, 2, 0, 1, {1, 0, 0, 0}},
        {"unknown host: 404", {"library.example", "/"}, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
        {"url host without domain entry", {"search.example", "/images"}, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
        {"kind C, port 8080, no user", {"casino.example", "/a", "8080", false, 1, nullptr}, 1, 1, 1, 0, 0x0b, {11, 0, 0, 0}},
        {"through a proxy", {"news.example", "/sport", nullptr, true}, 1, 1, 2, 0, 0x41, {65, 0, 0, 0}},
        {"proxy, parent domain", {"x.casino.example", "/", "443", true, 1}, 1, 1, 1, 1, 0x0b, {11, 0, 0, 0}},
        {"odd escapes in the path", {"casino.example", "/%zz%"}, 1, 1, 1, 0, 0x0b, {11, 0, 0, 0}},
        {"upper case host", {"CASINO.EXAMPLE.", "/"}, 1, 1, 1, 0, 0x0b, {11, 0, 0, 0}},
        {"no host: 400", {"", "/"}, -1, 0x4000, 0, 0, 0, {0, 0, 0, 0}},
        {"port not a number: 400", {"casino.example", "/", "8o"}, -1, 0x4000, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const ClientCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rated r = rate(rated.port(), c.ask);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.result.status, c.status);
        EXPECT_EQ(r.result.code, c.code);
        EXPECT_EQ(r.result.dom_t, c.dom_t);
        EXPECT_EQ(r.result.blk_c, c.blk_c);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.result.categories[i], c.categories[i]) << i;
    }
}

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST_F(Service, BehindARealProxy)
{
    const char *binary = access("/usr/bin/tinyproxy", X_OK) == 0    ? "/usr/bin/tinyproxy"
                         : access("/usr/sbin/tinyproxy", X_OK) == 0 ? "/usr/sbin/tinyproxy"
                                                                    : nullptr;
    if (!binary) GTEST_SKIP() << "tinyproxy is not installed";
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();

    // tinyproxy on a loopback port of its own; it forwards the absolute
    // target to the service in origin form.
    pid_t proxy = -1;
    uint16_t proxy_port = 0;
    for (int attempt = 0; attempt < 3 && proxy < 0; ++attempt) {
        proxy_port = free_port();
        zvtest::write_file("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                                 "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\n"
                                                 "MaxClients 4\nPidFile \"" + zvtest::path("tinyproxy.pid") + "\"\n");
        std::string conf = zvtest::path("tinyproxy.conf");
        pid_t pid = fork();
        if (pid == 0) {
            execl(binary, "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 50 && proxy < 0; ++i) {
            int fd = connect_loopback(proxy_port);
            if (fd >= 0) {
                close(fd);
                proxy = pid;
            } else {
                usleep(100000);
            }
        }
        if (proxy < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ASSERT_GT(proxy, 0);

    uint32_t address = htonl(INADDR_LOOPBACK);
    RatingRequest request{};
    struct UrlFilterConfig config {};
    request.vendor_id = "V1";
    request.second_id = "S2";
    request.extra_segment = "-";
    request.site_host = "m.news.example";
    request.site_host_len = 14;
    request.protocol = "0";
    request.drtr_mode = 1;
    request.server_host = "127.0.0.1"; // the proxy resolves it
    request.server_port = rated.port();
    request.server_addr = &address;
    request.path = "/sport/x?y=1";
    request.path_len = 12;
    config.url_rating_timeout = 5;
    config.proxy_enable = 1;
    config.proxy_port = proxy_port;
    RatingResult result;
    EXPECT_EQ(zv_url_filter_zvufsaci_cmr(&request, &result, &config), 1);
    EXPECT_EQ(result.code, 2u);
    EXPECT_EQ(result.dom_t, 1u);
    EXPECT_EQ(result.blk_c, 0x41u);
    EXPECT_EQ(result.categories[0], 65);
    request.site_host = "nowhere.example";
    request.site_host_len = 15;
    EXPECT_EQ(zv_url_filter_zvufsaci_cmr(&request, &result, &config), 0);
    kill(proxy, SIGTERM);
    waitpid(proxy, nullptr, 0);
}

struct RawCase {
    const char *what;
    std::string bytes;
    const char *status_line;
};

std::string get(const std::string &target, const std::string &headers = "Host: r\r\n")
{
    return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

TEST_F(Service, BadInputGetsADefinedAnswer)
{
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    const std::string casino = "/N/V/S/-/-/0/casino.example/80/";
    const RawCase cases[] = {
        {"not a rating target", get("/index.html"), "HTTP/1.1 400 "},
        {"asterisk", get("*"), "HTTP/1.1 400 "},
        {"another method", "POST " + casino + " HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
         "HTTP/1.1 405 "},
        {"HEAD", "HEAD " + casino + " HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
        {"overlong target", get("/" + std::string(3000, 'a')), "HTTP/1.1 414 "},
        {"overlong headers", get(casino, "X-A: " + std::string(9000, 'b') + "\r\n"), "HTTP/1.1 400 "},
        {"no request line", "garbage\r\n\r\n", "HTTP/1.1 400 "},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "HTTP/1.1 400 "},
        {"zero byte in the target", get(std::string("/N/V/S/-/-/0/casino\0.example/80/", 33)), "HTTP/1.1 400 "},
        {"%zz and % at the end", get(casino + "%zz%"), "HTTP/1.1 200 "},
        {"%00", get(casino + "a%00b"), "HTTP/1.1 200 "},
        {"%00 in the host", get("/N/V/S/-/-/0/casino%00.example/80/"), "HTTP/1.1 404 "},
        {"non-ASCII host", get("/N/V/S/-/-/0/\xc3\xa9.example/80/"), "HTTP/1.1 404 "},
        {"host of 256 characters", get("/N/V/S/-/-/0/" + std::string(256, 'h') + "/80/"), "HTTP/1.1 400 "},
        {"HTTP/1.0", "GET " + casino + " HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
        {"bad version", "GET " + casino + " HTTP/7.0\r\n\r\n", "HTTP/1.1 400 "},
        {"chunked body on GET", "GET " + casino + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = exchange(rated.port(), c.bytes);
        EXPECT_EQ(reply.substr(0, strlen(c.status_line)), c.status_line) << reply;
        EXPECT_LT(reply.size(), 1024u);
    }
    // Still serving after all of it.
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).outcome, 1);
}

TEST_F(Service, RequestsInPiecesAndPipelined)
{
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    const std::string request = get("/N/V/S/-/-/0/casino.example/80/");
    // Split at every position: the network delivers pieces.
    for (size_t cut = 1; cut < request.size(); cut += 7) {
        int fd = connect_loopback(rated.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(send(fd, request.data() + cut, request.size() - cut, MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size() - cut));
        std::string reply;
        char buf[2048];
        for (int i = 0; i < 100; ++i) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_NE(reply.find("<BlkC>0b</BlkC>"), std::string::npos) << cut;
    }

    // Three requests in one write on a kept-alive connection: three answers
    // in order, then the close the last one asked for.
    std::string three = "GET /N/V/S/-/-/0/casino.example/80/ HTTP/1.1\r\n\r\n"
                        "GET /N/V/S/-/-/0/unknown.example/80/ HTTP/1.1\r\n\r\n"
                        "GET /N/V/S/-/-/0/news.example/80/sport HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string reply = exchange(rated.port(), three);
    size_t a = reply.find("HTTP/1.1 200");
    size_t b = reply.find("HTTP/1.1 404");
    size_t c = reply.find("HTTP/1.1 200", a + 1);
    ASSERT_NE(a, std::string::npos) << reply;
    ASSERT_NE(b, std::string::npos) << reply;
    ASSERT_NE(c, std::string::npos) << reply;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(reply.find("<DirC>41</DirC>", c), std::string::npos);
    EXPECT_NE(reply.find("Connection: close", c), std::string::npos);
}

TEST_F(Service, SlowAndVanishingClients)
{
    // One sender plays every client here: no share per sender.
    Program rated = start_zvrated(db_, {"--timeout", "1", "--max-connections", "8", "--per-address", "0"});
    ASSERT_TRUE(rated.ok()) << rated.log();

    // Half a request, then silence: 408 and the close, after the time limit.
    auto start = std::chrono::steady_clock::now();
    std::string reply = exchange(rated.port(), "GET /N/V/S/-/-/0/casino.exa", 5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 408 ") << reply;
    EXPECT_LT(took, 4.5);
    // An idle connection is closed without a word.
    EXPECT_EQ(exchange(rated.port(), "", 5), "");

    // Clients that leave halfway, or reset, in numbers above the table.
    for (int i = 0; i < 40; ++i) {
        int fd = connect_loopback(rated.port());
        ASSERT_GE(fd, 0);
        std::string part = get("/N/V/S/-/-/0/casino.example/80/").substr(0, static_cast<size_t>(i % 30));
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        if (i % 2) {
            struct linger l = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    // A client that never reads a long run of pipelined requests.
    int fd = connect_loopback(rated.port());
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET /N/V/S/-/-/0/casino.example/80/ HTTP/1.1\r\n\r\n";
    send(fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

    // More connections than records: the rest wait in the queue and are
    // served once records are free.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(connect_loopback(rated.port()));
    Rated r = rate(rated.port(), {"casino.example", "/"});
    EXPECT_EQ(r.outcome, 1);
    for (int f : idle) close(f);
    close(fd);
    EXPECT_EQ(rate(rated.port(), {"games.example", "/"}).result.blk_c, 0x21u);
    EXPECT_EQ(rated.stop(), 0);
}

TEST_F(Service, AFullTableServesTheQueueOnceIdleConnectionsTimeOut)
{
    // Every record taken by an idle client, more clients in the queue: when
    // the idle ones time out together, the queue must be served at once.
    Program rated = start_zvrated(db_, {"--timeout", "1", "--max-connections", "4", "--per-address", "0"});
    ASSERT_TRUE(rated.ok()) << rated.log();
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(connect_loopback(rated.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    std::string reply = exchange(rated.port(), get("/N/V/S/-/-/0/casino.example/80/"), 8);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
    EXPECT_LT(took, 5.0);
    for (int fd : idle) close(fd);
}

TEST_F(Service, OneSenderHoldingIdleConnectionsLeavesTheOthersServed)
{
    // 1100 idle connections from one address: more than the 1000 records.
    // Its share (a tenth) is held until its silent connections time out;
    // the rest are refused at once, and another sender is answered within
    // the first second, long before any idle one would have timed out.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1400) {
        limit.rlim_cur = limit.rlim_max < 1400 ? limit.rlim_max : 1400;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1400) GTEST_SKIP() << "not enough descriptors for 1100 connections";
    Program rated = start_zvrated(db_, {"--silent-timeout", "2"});
    ASSERT_TRUE(rated.ok()) << rated.log();

    const uint32_t hog = 0x7f000001, other = 0x7f000002;
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        int fd = connect_loopback_from(rated.port(), hog);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    std::string reply = exchange_from(other, rated.port(), get("/N/V/S/-/-/0/casino.example/80/"), 1.0);
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.5);

    // What the hog's connections got: 503 and the close for all but its
    // share, nothing yet for the share.
    int refused = 0;
    for (int fd : idle) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) continue;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 13 && std::string(buf, 13) == "HTTP/1.1 503 ") ++refused;
    }
    EXPECT_EQ(refused, 1000);
    // The refusals are one log line, not a thousand.
    EXPECT_TRUE(rated.wait_log("holds its 100 connections", 1, 2));
    std::string log = rated.log();
    size_t lines = 0;
    for (size_t at = log.find("holds its"); at != std::string::npos; at = log.find("holds its", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // The share that sent nothing is closed after the silent time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    int closed = 0;
    for (int fd : idle) {
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0) ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, 1100);
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).outcome, 1);
    EXPECT_EQ(rated.stop(), 0);
}

TEST_F(Service, ReloadSwapsOrKeepsTheOldDatabase)
{
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).result.blk_c, 0x0bu);

    // A database that does not load: the old one keeps answering, and the
    // log says why.
    auto broken = small_db();
    broken["categories"] = "gambling 11\nmissing 12\n";
    write_db(db_, broken);
    rated.signal(SIGHUP);
    ASSERT_TRUE(rated.wait_log("keeping the database loaded before", 1, 20)) << rated.log();
    EXPECT_NE(rated.log().find("folder missing (in categories) has neither"), std::string::npos) << rated.log();
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).result.blk_c, 0x0bu);

    // A good one is swapped in.
    auto moved = small_db();
    moved["gambling/domains"] = "";
    moved["games/domains"] += "casino.example\n";
    write_db(db_, moved);
    rated.signal(SIGHUP);
    ASSERT_TRUE(rated.wait_log(" ready: ", 2, 20)) << rated.log();
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).result.blk_c, 0x21u);

    // Reloads asked for faster than they load all end in a loaded database.
    for (int i = 0; i < 5; ++i) rated.signal(SIGHUP);
    ASSERT_TRUE(rated.wait_log(" ready: ", 3, 20)) << rated.log();
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).outcome, 1);
    EXPECT_EQ(rated.stop(), 0);
}

// The router caches one rating per host and path whatever the query: the
// service, asked by the library's own client, answers every query of a
// path alike, and says at load that it refused the entry naming a query.
TEST_F(Service, TheAnswerDoesNotDependOnTheQuery)
{
    auto db = small_db();
    db["categories"] += "video 70\n";
    db["video/urls"] = "video.example/watch\n";
    db["adult/urls"] += "video.example/watch?v=bad\n";
    write_db(db_, db);
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    ASSERT_TRUE(rated.wait_log(" ready: ", 1, 20)) << rated.log();
    EXPECT_NE(rated.log().find("1 urls entry refused for naming a query (a rating never depends on the query), "
                               "the first adult/urls line 2: video.example/watch?v=bad"),
              std::string::npos)
        << rated.log();
    for (const char *path : {"/watch?v=bad", "/watch?v=good", "/watch", "/watch?"}) {
        SCOPED_TRACE(path);
        Rated r = rate(rated.port(), {"video.example", path});
        EXPECT_EQ(r.outcome, 1);
        EXPECT_EQ(r.result.code, 2u);
        EXPECT_EQ(r.result.blk_c, 70u);
    }
    EXPECT_EQ(rated.stop(), 0);
}

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::string text = zvtest::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream in(text);
    for (long c; in >> c;) out.push_back(static_cast<pid_t>(c));
    return out;
}

TEST_F(Service, ALoaderKilledHalfwayLeavesTheOldDatabase)
{
    // Big enough that loading takes a moment.
    auto big = small_db();
    std::string lines;
    for (int i = 0; i < 300000; ++i) lines += "filler" + std::to_string(i) + ".example\n";
    big["news/domains"] += lines;
    write_db(db_, big);
    Program rated = start_zvrated(db_);
    ASSERT_TRUE(rated.ok()) << rated.log();
    if (!ZVTEST_IS_NATIVE) GTEST_SKIP() << "the emulator stands between the service and its children";

    bool killed = false;
    for (int attempt = 0; attempt < 20 && !killed; ++attempt) {
        rated.signal(SIGHUP);
        for (int i = 0; i < 2000 && !killed; ++i) {
            std::vector<pid_t> kids = children_of(rated.pid());
            if (!kids.empty()) {
                kill(kids[0], SIGKILL);
                killed = true;
            }
        }
        if (!killed) {
            ASSERT_TRUE(rated.wait_log(" ready: ", attempt + 2, 20));
        }
    }
    ASSERT_TRUE(killed);
    ASSERT_TRUE(rated.wait_log("the loader died of signal 9", 1, 20)) << rated.log();
    EXPECT_TRUE(rated.wait_log("keeping the database loaded before", 1, 5)) << rated.log();
    EXPECT_EQ(rate(rated.port(), {"casino.example", "/"}).result.blk_c, 0x0bu);
    EXPECT_EQ(rate(rated.port(), {"filler299999.example", "/"}).result.blk_c, 0x2eu);
    EXPECT_EQ(rated.stop(), 0);
}

TEST_F(Service, StartsOnlyWithADatabase)
{
    write_db(db_, {{"categories", "games 300\n"}});
    Program rated = start_zvrated(db_);
    EXPECT_FALSE(rated.ok());
    EXPECT_NE(rated.log().find("service number"), std::string::npos) << rated.log();
}

TEST(DemoDatabase, LoadsAndRatesTheDemoHosts)
{
    Program rated = start_zvrated(ZVRATED_DEMO_DB);
    ASSERT_TRUE(rated.ok()) << rated.log();
    struct Demo {
        const char *host, *path;
        int outcome;
        uint32_t blk_c;
    };
    const Demo demo[] = {
        {"casino.example", "/", 1, 11}, {"games.example", "/", 1, 33},  {"news.example", "/", 1, 46},
        {"shop.example", "/", 1, 58},   {"social.example", "/", 1, 42}, {"news.example", "/sport", 1, 65},
        {"shop.example", "/wine", 1, 8}, {"social.example", "/dating/x", 1, 47},
        {"library.example", "/", 0, 0}, {"weather.example", "/", 0, 0},
    };
    for (const Demo &d : demo) {
        Rated r = rate(rated.port(), {d.host, d.path});
        EXPECT_EQ(r.outcome, d.outcome) << d.host << d.path;
        EXPECT_EQ(r.result.blk_c, d.blk_c) << d.host << d.path;
    }
}

} // namespace
