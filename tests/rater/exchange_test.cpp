// Whole ratings: the request on the wire, the reply from a stand-in rating
// server on loopback, the outcome; directly, through a proxy, and against
// a server that never answers the connection.
#include "rating_server.h"
#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "zvtest.h"

using namespace ratertest;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Script replying(std::vector<Piece> pieces, End end = End::close, int stall_ms = 0)
{
    Script s;
    s.pieces = std::move(pieces);
    s.end = end;
    s.stall_ms = stall_ms;
    return s;
}

struct Fields {
    int32_t status = 0;
    uint32_t code = 0;
    uint32_t dom_t = 0;
    uint32_t blk_c = 0;
    std::array<int32_t, 4> categories{};
};

struct OutcomeCase {
    const char *what;
    Script script;
    int outcome;
    Fields fields;
};

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

Fields f_status(int32_t s)
{
    Fields f;
    f.status = s;
    return f;
}

TEST(Rating, OutcomesAgainstStandInServer)
{
    Fields rated = f_status(1);
    rated.code = 1;
    rated.dom_t = 2;
    rated.categories = {10, 27, 0, 0};
    Fields blocked = f_status(1);
    blocked.blk_c = 100;
    Fields below = f_status(1);
    below.blk_c = 99;
    Fields exact = f_status(1);
    exact.categories = {0x33, 0, 0, 0};
    Fields split = f_status(1);
    split.code = 0x1234;
    split.categories = {1, 2, 0, 0};
    const std::string at_1023 = reply_of_size(ok + "<DirC>33</DirC>\r\n", 1023);
    const std::string at_1024 = reply_of_size(ok + "<DirC>33</DirC>\r\n", 1024);

    const std::vector<OutcomeCase> cases = {
        {"200 without tags", replying({{"HTTP/1.1 200 OK\r\n\r\n"}}), 1, f_status(1)},
        {"200 with tags",
         replying({{ok + "<Code>1</Code>\r\n<DomT>2</DomT>\r\n<DomC>0A1B</DomC>\r\n"}}), 1, rated},
        {"block category 0x64 fails", replying({{ok + "<BlkC>64</BlkC>\r\n"}}), -1, blocked},
        {"block category 0x63 rates", replying({{ok + "<BlkC>63</BlkC>\r\n"}}), 1, below},
        {"1.0 404", replying({{"HTTP/1.0 404 Not Found\r\n\r\n"}}), 0, f_status(0)},
        {"500", replying({{"HTTP/1.1 500 Internal Server Error\r\n\r\n"}}), -1, f_status(4064)},
        {"401", replying({{"HTTP/1.1 401 Unauthorized\r\n\r\n"}}), -1, f_status(28)},
        {"other status", replying({{"HTTP/1.1 302 Found\r\n\r\n"}}), -1, f_status(0x40000)},
        {"garbage: no status line fails, tags not read",
         replying({{"garbage\r\n<DomC>1B</DomC>\r\n"}}), -1, Fields{}},
        {"binary garbage fails", replying({{std::string("\x00\xff\x01<Code>", 9)}}), -1, Fields{}},
        {"status line without a number fails", replying({{"HTTP/1.1 OK\r\n<Code>5</Code>\r\n"}}), -1,
         Fields{}},
        {"reply of 1023 bytes", replying({{at_1023}}), 1, exact},
        {"reply of 1024 bytes", replying({{at_1024}}), -1, Fields{}},
        {"reply of 4000 bytes", replying({{reply_of_size(ok, 4000)}}), -1, Fields{}},
        {"close without reply", replying({}), -1, Fields{}},
        {"reset without reply", replying({}, End::reset), -1, Fields{}},
        {"part then stall", replying({{"HTTP/1.1 200 OK\r\n"}}, End::stall, 6000), -1, Fields{}},
        {"pieces split inside the status line and a tag",
         replying({{"HTT"}, {"P/1.1 2", 60}, {"00 OK\r\n\r\n<Co", 60}, {"de>1234</Code>\r\n<DomC>01", 60},
                   {"02</DomC>\r\n", 60}}),
         1, split},
        {"zero byte ends the reply",
         replying({{std::string("HTTP/1.1 200 OK\r\n\0<BlkC>64</BlkC>\r\n", 35)}}), 1, f_status(1)},
    };
    for (const OutcomeCase &c : cases) {
        RatingServer server(c.script);
        ASSERT_TRUE(server.ok());
        Rating rating(server.port());
        RatingResult result;
        memset(&result, 0x5A, sizeof result);
        EXPECT_EQ(rating.run(&result), c.outcome) << c.what;
        EXPECT_EQ(result.status, c.fields.status) << c.what;
        EXPECT_EQ(result.code, c.fields.code) << c.what;
        EXPECT_EQ(result.dom_t, c.fields.dom_t) << c.what;
        EXPECT_EQ(result.blk_c, c.fields.blk_c) << c.what;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(result.categories[i], c.fields.categories[i]) << c.what;
        EXPECT_EQ(result.reserved0 | result.reserved1 | result.reserved2 | result.reserved3, 0u) << c.what;
        server.finish();
        EXPECT_EQ(server.accepted(), 1) << c.what;
        EXPECT_EQ(server.request(), rating.expected_request()) << c.what;
    }
}

TEST(Rating, RequestOnTheWireIsTheDirectExample)
{
    RatingServer server(replying({{"HTTP/1.1 200 OK\r\n\r\n"}}));
    Rating rating(server.port());
    rating.request.server_port = server.port();
    RatingResult result;
    EXPECT_EQ(rating.run(&result), 1);
    server.finish();
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(server.request(),
              "GET /N/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Accept-Language: en-us\r\n"
              "User-Agent: ZVUFSATP/1.0\r\n"
              "Host:  rater:" + port + "\r\n"
              "Connection: close\r\n"
              "\r\n");
}

// A listener with nothing pending after the call proves that no
// connection was even attempted.
class QuietListener {
public:
    QuietListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = RatingServer::loopback();
        bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(fd_, 4);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~QuietListener() { close(fd_); }
    uint16_t port() const { return port_; }
    bool connected()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }

private:
    int fd_;
    uint16_t port_;
};

TEST(Rating, StaticFileIsNotSentAndResultUntouched)
{
    QuietListener listener;
    Rating rating(listener.port());
    rating.request.path = "/img/a.png?x=1";
    rating.request.path_len = static_cast<int32_t>(strlen(rating.request.path));
    RatingResult result;
    memset(&result, 0xAB, sizeof result);
    EXPECT_EQ(rating.run(&result), 1);
    for (size_t i = 0; i < sizeof result; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&result)[i], 0xAB) << i;
    EXPECT_FALSE(listener.connected());
}

TEST(Rating, RequestTooLongFailsWithoutSending)
{
    QuietListener listener;
    Rating rating(listener.port());
    std::string path = "/" + std::string(1100, 'p');
    rating.request.path = path.c_str();
    rating.request.path_len = static_cast<int32_t>(path.size());
    RatingResult result;
    memset(&result, 0xAB, sizeof result);
    EXPECT_EQ(rating.run(&result), -1);
    RatingResult zero{};
    EXPECT_EQ(memcmp(&result, &zero, sizeof result), 0);
    EXPECT_FALSE(listener.connected());
}

TEST(Rating, MissingArguments)
{
    Rating rating(80);
    RatingResult result;
    EXPECT_EQ(zv_url_filter_zvufsaci_cmr(&rating.request, &result, nullptr), -1);
    EXPECT_EQ(zv_url_filter_zvufsaci_cmr(nullptr, &result, &rating.config), -1);
    EXPECT_EQ(zv_url_filter_zvufsaci_cmr(&rating.request, nullptr, &rating.config), -1);
    // No address to connect to: the exchange fails.
    rating.request.server_addr = nullptr;
    EXPECT_EQ(rating.run(&result), -1);
}

TEST(Rating, RefusedConnectionFails)
{
    uint16_t port;
    {
        QuietListener gone;
        port = gone.port();
    }
    Rating rating(port);
    RatingResult result;
    memset(&result, 0xAB, sizeof result);
    EXPECT_EQ(rating.run(&result), -1);
    RatingResult zero{};
    EXPECT_EQ(memcmp(&result, &zero, sizeof result), 0);
}

// A rating server that never answers the SYN must not hold the decision
// for minutes: the connection attempt has the rating's time limit.
TEST(Rating, ServerThatNeverAcceptsFailsWithinTheLimit)
{
    FullAcceptQueue queue;
    if (!queue.full()) GTEST_SKIP() << "the accept queue did not fill";
    Rating rating(queue.port());
    rating.config.url_rating_timeout = 2;
    RatingResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rating.run(&result), -1);
    EXPECT_LT(seconds_since(start), 2 + 3.0);
}

// With the proxy on, the connection goes to the proxy's port and the
// request names the rating server in an absolute target.
TEST(Rating, ProxyModeConnectsToTheProxyPort)
{
    RatingServer proxy(replying({{ok + "<DomC>05</DomC>\r\n"}}));
    Rating rating(10080);
    rating.config.proxy_enable = 1;
    rating.config.proxy_port = proxy.port();
    rating.request.drtr_mode = 1;
    rating.request.site_port = "8080";
    rating.request.site_port_len = 4;
    RatingResult result;
    EXPECT_EQ(rating.run(&result), 1);
    EXPECT_EQ(result.categories[0], 5);
    proxy.finish();
    std::string seen = proxy.request();
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")),
              "GET http://rater:10080/C/V1/S2/kid%201/-/0/site/8080/a%20b%2Fc.html%3Fx%3D1 HTTP/1.1");
    EXPECT_NE(seen.find("\r\nHost:  rater:10080\r\n"), std::string::npos);
    EXPECT_NE(seen.find("\r\nProxy-Connection: close\r\n\r\n"), std::string::npos);
}

// --- Through a real proxy ------------------------------------------------

const char *tinyproxy_binary()
{
    static const char *const candidates[] = {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"};
    for (const char *c : candidates)
        if (access(c, X_OK) == 0) return c;
    return nullptr;
}

uint16_t free_port()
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

bool port_answers(uint16_t port)
{
    uint32_t address = RatingServer::loopback();
    int fd = zv_url_filter_tcp_connect_timed(&address, port, 1);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// tinyproxy in the foreground on a loopback port of its own, with a
// configuration written here: clients from 127.0.0.1 only, no upstream,
// no filter. Its port restrictions (ConnectPort) concern CONNECT only, so
// plain GETs reach any port of the stand-in server.
class Tinyproxy {
public:
    explicit Tinyproxy(const char *binary)
    {
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) start(binary);
    }
    ~Tinyproxy()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string log() const { return zvtest::read_file(zvtest::path("tinyproxy.out")); }

private:
    void start(const char *binary)
    {
        port_ = free_port();
        std::string conf = "Port " + std::to_string(port_) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 10\n"
                           "Allow 127.0.0.1\n"
                           "MaxClients 4\n"
                           "LogLevel Info\n"
                           "PidFile \"" + zvtest::path("tinyproxy.pid") + "\"\n";
        zvtest::write_file("tinyproxy.conf", conf);
        std::string conf_path = zvtest::path("tinyproxy.conf");
        std::string out_path = zvtest::path("tinyproxy.out");
        pid_t pid = fork();
        if (pid < 0) return;
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl(binary, "tinyproxy", "-d", "-c", conf_path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 50; ++i) {
            if (port_answers(port_)) {
                pid_ = pid;
                return;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) return; // it gave up (port taken?)
            usleep(100 * 1000);
        }
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

TEST(Rating, ThroughTinyproxy)
{
    const char *binary = tinyproxy_binary();
    if (!binary) GTEST_SKIP() << "tinyproxy is not installed";

    const std::string body = "<Code>1</Code>\r\n<DomT>4</DomT>\r\n<DomC>0A1B</DomC>\r\n";
    RatingServer server(replying({{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body}}));
    ASSERT_TRUE(server.ok());
    Tinyproxy proxy(binary);
    ASSERT_TRUE(proxy.running()) << proxy.log();

    Rating rating(server.port());
    rating.request.server_host = "127.0.0.1"; // the proxy resolves it
    rating.request.drtr_mode = 1;
    rating.request.site_port = "8080";
    rating.request.site_port_len = 4;
    rating.config.proxy_enable = 1;
    rating.config.proxy_port = proxy.port();
    RatingResult result;
    EXPECT_EQ(rating.run(&result), 1) << proxy.log();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.code, 1u);
    EXPECT_EQ(result.dom_t, 4u);
    EXPECT_EQ(result.categories[0], 10);
    EXPECT_EQ(result.categories[1], 27);

    server.finish();
    // The proxy turned the absolute target into the origin form and kept
    // the path as escaped.
    std::string seen = server.request();
    EXPECT_EQ(seen.rfind("GET /C/V1/S2/kid%201/-/0/site/8080/a%20b%2Fc.html%3Fx%3D1 HTTP/1.", 0), 0u)
        << seen;
    EXPECT_NE(seen.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << seen;
}

} // namespace
