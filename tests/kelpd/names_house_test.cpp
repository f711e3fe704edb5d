// The names a request gives, in the house (tests/kelpd/house.sh): a shared
// host in the internet namespace serves every site at two addresses (the
// allowed sites' and the blocked sites') and says which site it served and
// at which address, so that each way of naming one site while sending the
// bytes to another shows where the bytes went. Also: the known
// encrypted-DNS services, Encrypted Client Hello in both policies and its
// placeholder, requests that name only an address, the router's own
// services through the proxy, and the alternative web ports.
#include "decision_fixture.h"
#include "kelpd_sni.h"
#include "house_support.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// ClientHellos from bytes: a server name, and an ECH extension (0xfe0d) of
// the outer type as browsers send it (with a key, or as the placeholder of
// a browser without one: the same layout, random bytes).
// ---------------------------------------------------------------------------

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

Bytes client_hello(const std::string &name, bool ech)
{
    Bytes ext;
    if (!name.empty()) {
        put16(ext, 0);
        put16(ext, name.size() + 5);
        put16(ext, name.size() + 3);
        ext.push_back(0);
        put16(ext, name.size());
        ext.insert(ext.end(), name.begin(), name.end());
    }
    // supported_versions: TLS 1.3
    ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04});
    if (ech) {
        Bytes body = {0, 0x00, 0x01, 0x00, 0x01, 0x07}; // outer, HKDF-SHA256, AES-128-GCM, config 7
        put16(body, 32);
        body.insert(body.end(), 32, 0x5a); // the encapsulated key
        put16(body, 180);
        body.insert(body.end(), 180, 0xa5); // the encrypted inner hello
        put16(ext, 0xfe0d);
        put16(ext, body.size());
        ext.insert(ext.end(), body.begin(), body.end());
    }
    Bytes hello = {3, 3};
    hello.insert(hello.end(), 32, 0x42);
    hello.push_back(0);
    put16(hello, 2);
    hello.insert(hello.end(), {0x13, 0x01});
    hello.insert(hello.end(), {1, 0});
    put16(hello, ext.size());
    hello.insert(hello.end(), ext.begin(), ext.end());
    Bytes msg = {1, 0, static_cast<unsigned char>(hello.size() >> 8), static_cast<unsigned char>(hello.size())};
    msg.insert(msg.end(), hello.begin(), hello.end());
    Bytes rec = {22, 3, 1};
    put16(rec, msg.size());
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
}

// ---------------------------------------------------------------------------
// The shared host: 10.0.2.3 (the allowed sites) and 10.0.2.4 (the blocked
// ones) on the web ports. An HTTP request is served as the site of its
// absolute target, else of its Host; a TLS connection as its server name
// (the answer is plain text after the ClientHello: what matters is where
// the bytes arrived). Every answer is "served SITE at ADDRESS".
// ---------------------------------------------------------------------------

const char *const kShared[] = {"10.0.2.3", "10.0.2.4"};
const uint16_t kSharedPorts[] = {80, 443, 8080, 8443};

std::string served_site(const std::string &got, bool *complete)
{
    *complete = false;
    if (!got.empty() && static_cast<unsigned char>(got[0]) == 22) {
        char name[256];
        int rc = kelpd_sni_read(reinterpret_cast<const unsigned char *>(got.data()), got.size(), name, sizeof name);
        if (rc == 0) return "";
        *complete = true;
        return rc == 1 ? name : "(no name)";
    }
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    *complete = true;
    size_t sp = got.find(' ');
    size_t sp2 = got.find(' ', sp + 1);
    std::string target = got.substr(sp + 1, sp2 - sp - 1);
    if (target.rfind("http://", 0) == 0) {
        std::string a = target.substr(7);
        return a.substr(0, a.find_first_of("/?#"));
    }
    std::string head = got.substr(0, end + 2);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > 5 && strncasecmp(line.c_str(), "host:", 5) == 0) {
            size_t v = line.find_first_not_of(' ', 5);
            return line.substr(v);
        }
    }
    return "(no host)";
}

[[noreturn]] void shared_host(const std::vector<int> &fds)
{
    for (;;) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) <= 0) continue;
        for (size_t k = 0; k < p.size(); ++k) {
            if (!(p[k].revents & POLLIN)) continue;
            sockaddr_in self{};
            socklen_t sl = sizeof self;
            int c = accept(p[k].fd, nullptr, nullptr);
            if (c < 0) continue;
            getsockname(c, reinterpret_cast<sockaddr *>(&self), &sl);
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &self.sin_addr, address, sizeof address);
            std::string got;
            bool complete = false;
            std::string site;
            while (!complete && readable(c, 3000)) {
                char b[4096];
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0) break;
                got.append(b, static_cast<size_t>(n));
                site = served_site(got, &complete);
            }
            std::string body = "served " + site + " at " + address + "\n";
            std::string answer = !got.empty() && static_cast<unsigned char>(got[0]) == 22
                                     ? body
                                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\nConnection: close\r\n\r\n" + body;
            if (complete) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
}

// One connection from the LAN: sends the bytes, returns all that comes
// back until the other side closes (at most five seconds).
std::string exchange(const char *address, uint16_t port, const std::string &bytes, const std::string &then = "")
{
    int fd;
    {
        InNamespace lan("lan");
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "(no connection)";
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    bool sent_then = then.empty();
    for (int64_t waited = 0; waited < 5000 && readable(fd, 5000);) {
        char b[8192];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
        // A CONNECT's answer, then what goes through the tunnel.
        if (!sent_then && got.find("\r\n\r\n") != std::string::npos) {
            sent_then = true;
            send(fd, then.data(), then.size(), MSG_NOSIGNAL);
        }
    }
    close(fd);
    return got;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

const std::string kAlert = std::string("\x15\x03\x03\x00\x02\x02\x31", 7);

class NamesHouse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip_ = open_house(built_, rating_, "mkdir -p " + tree() + "/share/kelpd && cp " KELPD_LISTS_DIR "/*.list " +
                                                tree() + "/share/kelpd/");
        if (!skip_.empty()) return;

        // The shared host's two addresses, and the names that lead there.
        in("inet", "ip addr add 10.0.2.3/24 dev eth0 && ip addr add 10.0.2.4/24 dev eth0");
        {
            InNamespace inet("inet");
            std::vector<int> fds;
            for (const char *address : kShared)
                for (uint16_t port : kSharedPorts) fds.push_back(bound(AF_INET, SOCK_STREAM, address, port));
            for (int fd : fds)
                if (fd < 0) {
                    skip_ = "the shared host could not listen";
                    return;
                }
            shared_ = fork();
            if (shared_ == 0) shared_host(fds);
            for (int fd : fds) close(fd);
        }
        zvtest::write_file("house/shared.pid", std::to_string(shared_));
        zvtest::write_file("etc/hosts", "10.0.2.3 cloudflare-ech.com\n");

        ready_ = install() == 0;
        if (!ready_) skip_ = "installipt.sh install did not start kelpd";
    }

    static void TearDownTestSuite()
    {
        stop_kelpd();
        if (shared_ > 0) {
            kill(shared_, SIGKILL);
            waitpid(shared_, nullptr, 0);
        }
        close_house(built_, rating_);
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << skip_;
    }

    static int install() { return installipt("install", 3131); }

    // A kelpd setting, taken up by the daemon at once.
    static void setting(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(zvtest::run(tree() + "/bin/zvcfg -f " + zvtest::path("etc/zv.conf") + " set kelpd " + key + " " + value), 0);
        ASSERT_EQ(install(), 0);
        usleep(500000);
    }

    // A site never asked before, at one of the shared host's addresses.
    static std::string allowed() { return fresh_name("allowed", "10.0.2.3"); }
    static std::string blocked() { return fresh_name("blocked", "10.0.2.4"); }

    static void rate_allowed() { rating_->reply(dectest::RatingServer::rated("")); }
    static void rate_gambling() { rating_->reply(dectest::RatingServer::rated("0b")); }

    static inline dectest::RatingServer *rating_ = nullptr;
    static inline pid_t shared_ = -1;
    static inline bool built_ = false;
    static inline bool ready_ = false;
    static inline std::string skip_;
};

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Intercepted HTTP and TLS whose name is an allowed site while the bytes
// go to the blocked site's address reach the allowed site.
TEST_F(NamesHouse, InterceptedNameLeadsToItsOwnAddress)
{
    rate_allowed();
    std::string ok = allowed();
    std::string got = exchange("10.0.2.4", 80, "GET / HTTP/1.1\r\nHost: " + ok + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    ok = allowed();
    got = exchange("10.0.2.4", 443, text(client_hello(ok, false)));
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    // A browser, whose name and destination agree, goes where it went.
    ok = allowed();
    got = exchange("10.0.2.3", 80, "GET / HTTP/1.1\r\nHost: " + ok + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    // A name that leads nowhere leads nowhere.
    got = exchange("10.0.2.4", 80, "GET / HTTP/1.1\r\nHost: nowhere.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 502", 0), 0u) << got.substr(0, 200);
}

// Each way of naming one site and asking for another, against the shared
// host that serves the site its request names.
TEST_F(NamesHouse, EveryRequestNamesOneSite)
{
    // Through the proxy the URL names the site; the Host sent on is its.
    rate_allowed();
    std::string ok = allowed(), bad = blocked();
    std::string got = exchange("10.0.1.1", 3128, "GET http://" + ok + "/ HTTP/1.1\r\nHost: " + bad + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    // On the intercepted port an absolute target wins over Host, and is decided.
    rate_gambling();
    ok = allowed();
    bad = blocked();
    got = exchange("10.0.2.3", 80, "GET http://" + bad + "/ HTTP/1.1\r\nHost: " + ok + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(has(rating_->last_request(), bad));
    rate_allowed();
    ok = allowed();
    std::string other = allowed();
    got = exchange("10.0.2.3", 80, "GET http://" + ok + "/ HTTP/1.1\r\nHost: " + other + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(has(got, "served " + ok + " at")) << got;
    // Two Host headers, or one that is no authority: 400, on either port.
    for (const char *at : {"10.0.2.3:80", "10.0.1.1:3128"}) {
        bool proxy = std::string(at).find("3128") != std::string::npos;
        std::string target = proxy ? "http://" + allowed() + "/" : "/";
        for (const std::string &hosts : {"Host: " + allowed() + "\r\nHost: " + blocked() + "\r\n",
                                         std::string("Host: a b.test\r\n"), std::string("Host: user@site.test\r\n")}) {
            got = exchange(proxy ? "10.0.1.1" : "10.0.2.3", proxy ? 3128 : 80, "GET " + target + " HTTP/1.1\r\n" + hosts + "\r\n");
            EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << at << " " << hosts << got.substr(0, 100);
        }
    }
}

// Inside a CONNECT tunnel to 443 the ClientHello is read: a name of another
// site is refused, one of the same site decided too.
TEST_F(NamesHouse, ConnectTunnelCarriesOnlyItsSite)
{
    rate_allowed();
    std::string ok = allowed(), bad = blocked();
    std::string got = exchange("10.0.1.1", 3128, "CONNECT " + ok + ":443 HTTP/1.1\r\n\r\n", text(client_hello(bad, false)));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(has(got, kAlert)) << got;
    EXPECT_FALSE(has(got, "served")) << got;
    ok = allowed();
    got = exchange("10.0.1.1", 3128, "CONNECT " + ok + ":443 HTTP/1.1\r\n\r\n", text(client_hello(ok, false)));
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    // A name under the same site is decided on its own (the CONNECT's own
    // name is allowed from the cache).
    ok = allowed();
    exchange("10.0.1.1", 3128, "CONNECT " + ok + ":443 HTTP/1.1\r\n\r\n", text(client_hello(ok, false)));
    rate_gambling();
    got = exchange("10.0.1.1", 3128, "CONNECT " + ok + ":443 HTTP/1.1\r\n\r\n", text(client_hello("cdn." + ok, false)));
    EXPECT_TRUE(has(got, kAlert)) << got;
    EXPECT_TRUE(has(rating_->last_request(), "cdn." + ok));
}

// A request whose only name is an address is refused for a filtered device
// (address_only=refuse, the default), and rated as the address otherwise.
TEST_F(NamesHouse, AddressOnlyRequestsAsTheSettingSays)
{
    rate_allowed();
    struct Case {
        const char *what;
        const char *address;
        uint16_t port;
        std::string bytes;
        const char *refused;
    } cases[] = {
        {"HTTP/1.0 without Host", "10.0.2.4", 80, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 403"},
        {"TLS without a name", "10.0.2.4", 443, text(client_hello("", false)), "\x15\x03\x03"},
        {"a name with a final dot", "10.0.2.4", 443, text(client_hello("blocked.test.", false)), "\x15\x03\x03"},
        {"a wildcard name", "10.0.2.4", 443, text(client_hello("*.blocked.test", false)), "\x15\x03\x03"},
        {"the proxy, an address URL", "10.0.1.1", 3128, "GET http://10.0.2.4/ HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403"},
        {"the proxy, CONNECT to an address", "10.0.1.1", 3128, "CONNECT 10.0.2.4:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
    };
    for (const Case &c : cases) {
        std::string got = exchange(c.address, c.port, c.bytes);
        EXPECT_EQ(got.rfind(c.refused, 0), 0u) << c.what << ": " << got.substr(0, 100);
        EXPECT_FALSE(has(got, "served")) << c.what;
    }
    setting("address_only", "rate");
    std::string got = exchange("10.0.2.4", 80, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(has(got, "served (no host) at 10.0.2.4")) << got.substr(0, 200);
    setting("address_only", "refuse");
}

// The router's own services are no destination through the proxy.
TEST_F(NamesHouse, RoutersLoopbackIsUnreachableThroughTheProxy)
{
    int service;
    {
        InNamespace router("router");
        ASSERT_TRUE(router.ok());
        service = bound(AF_INET, SOCK_STREAM, "127.0.0.1", 8081);
    }
    ASSERT_GE(service, 0);
    setting("address_only", "rate"); // the address alone would be refused already
    // Refused (403); an address form the resolver does not take does not
    // resolve (502). Either way nothing reaches the service.
    for (const std::string &request :
         {std::string("GET http://127.0.0.1:8081/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
          std::string("CONNECT 127.0.0.1:8081 HTTP/1.1\r\n\r\n"),
          std::string("GET http://0x7f000001:8081/ HTTP/1.1\r\nConnection: close\r\n\r\n"),
          std::string("GET http://10.0.1.1:8081/ HTTP/1.1\r\nConnection: close\r\n\r\n"),
          std::string("GET http://localhost:8081/ HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
        std::string got = exchange("10.0.1.1", 3128, request);
        EXPECT_TRUE(got.rfind("HTTP/1.1 403", 0) == 0 || got.rfind("HTTP/1.1 502", 0) == 0) << request << got.substr(0, 100);
    }
    EXPECT_FALSE(readable(service, 200)) << "the router's loopback service was reached";
    close(service);
    setting("address_only", "refuse");
}

// The known encrypted-DNS services are refused like a block, with their own
// reason, and the device is recorded as one that hides its browsing.
TEST_F(NamesHouse, EncryptedDnsServicesAreRefused)
{
    rate_allowed();
    std::string got = exchange("10.0.1.1", 3128, "CONNECT dns.google:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got.substr(0, 100);
    got = exchange("10.0.2.3", 443, text(client_hello("mozilla.cloudflare-dns.com", false)));
    EXPECT_EQ(got, kAlert);
    got = exchange("10.0.2.3", 80, "GET /dns-query HTTP/1.1\r\nHost: doh.opendns.com\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_TRUE(has(got, "hides which sites")) << got.substr(0, 400);
    std::string record = zvtest::read_file(zvtest::path("var/run/kelpd.hiding"));
    EXPECT_TRUE(has(record, " 10.0.1.2 ") && has(record, " encrypted-dns")) << record;
}

// ECH behind a listed public name: refused (strict) or decided by that
// name (lenient); the placeholder of a browser without a key, whose outer
// name is the real site, is decided by it in both.
TEST_F(NamesHouse, EncryptedClientHelloInBothPolicies)
{
    rate_allowed();
    std::string got = exchange("10.0.2.3", 443, text(client_hello("cloudflare-ech.com", true)));
    EXPECT_EQ(got, kAlert) << "strict";
    rate_gambling();
    std::string bad = blocked();
    EXPECT_EQ(exchange("10.0.2.4", 443, text(client_hello(bad, true))), kAlert) << "placeholder, strict";
    rate_allowed();
    std::string ok = allowed();
    got = exchange("10.0.2.3", 443, text(client_hello(ok, true)));
    EXPECT_TRUE(has(got, "served " + ok)) << "placeholder, strict: " << got;

    setting("ech_policy", "lenient");
    got = exchange("10.0.2.3", 443, text(client_hello("cloudflare-ech.com", true)));
    EXPECT_TRUE(has(got, "served cloudflare-ech.com at 10.0.2.3")) << "lenient: " << got;
    rate_gambling();
    bad = blocked();
    EXPECT_EQ(exchange("10.0.2.4", 443, text(client_hello(bad, true))), kAlert) << "placeholder, lenient";
    setting("ech_policy", "strict");
}

// The alternative web ports reach kelpd and are decided as on their own
// ports; what is neither HTTP nor TLS goes through when its address is
// allowed.
TEST_F(NamesHouse, AlternativeWebPortsAreDecided)
{
    rate_gambling();
    std::string bad = blocked();
    std::string got = exchange("10.0.2.4", 8080, "GET / HTTP/1.1\r\nHost: " + bad + ":8080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(has(rating_->last_request(), bad));
    bad = blocked();
    EXPECT_EQ(exchange("10.0.2.4", 8443, text(client_hello(bad, false))), kAlert);
    rate_allowed();
    std::string ok = allowed();
    got = exchange("10.0.2.3", 8080, "GET / HTTP/1.1\r\nHost: " + ok + ":8080\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(has(got, "served " + ok + ":8080 at 10.0.2.3")) << got;
    ok = allowed();
    got = exchange("10.0.2.3", 8443, text(client_hello(ok, false)));
    EXPECT_TRUE(has(got, "served " + ok + " at 10.0.2.3")) << got;
    // Neither: refused by address for a filtered device, passed when rated.
    EXPECT_EQ(exchange("10.0.2.3", 8080, "\x01\x02hello\r\n\r\n"), "");
    setting("address_only", "rate");
    got = exchange("10.0.2.3", 8080, "\x01\x02hello\r\n\r\n");
    EXPECT_TRUE(has(got, "served (no host) at 10.0.2.3")) << got;
    setting("address_only", "refuse");
}

}  // namespace
