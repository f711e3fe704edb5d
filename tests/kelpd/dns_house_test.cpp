// The router's DNS in the namespace house (tests/kelpd/house.sh): the LAN
// client asks with dig, the router runs the real dnsmasq behind the rules
// and the DNS settings of installipt.sh install, and a second dnsmasq in
// the internet namespace is the world's DNS (an HTTPS record with an ECH
// key, the canary and relay names, the search engines). What a device
// sees: no HTTPS records, the same addresses, NXDOMAIN for the canary and
// the relay, safe-search names for the search engines, its own choice of
// DNS server answered by the router, DNS over TLS and UDP to the
// alternative web ports refused at once; installipt.sh remove takes all of
// it away. Each case prints what it measured ("figure:" lines).
#include "house_namespaces.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kAltPorts[] = {8000, 8008, 8080, 8081, 8443, 8888};

// dig in a namespace; the whole answer as dig prints it.
std::string dig(const std::string &ns, const std::string &args)
{
    return in(ns, "dig +time=2 +tries=1 " + args);
}

std::string status_of(const std::string &answer)
{
    size_t at = answer.find("status: ");
    if (at == std::string::npos) return "no answer";
    return answer.substr(at + 8, answer.find(',', at) - at - 8);
}

// The records of the answer section, one per line, blanks squeezed.
std::vector<std::string> records(const std::string &answer)
{
    std::vector<std::string> out;
    size_t at = answer.find(";; ANSWER SECTION:\n");
    if (at == std::string::npos) return out;
    std::istringstream lines(answer.substr(at + 19));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream words(line);
        std::string word, squeezed;
        while (words >> word) squeezed += (squeezed.empty() ? "" : " ") + word;
        out.push_back(squeezed);
    }
    return out;
}

std::string query_time(const std::string &answer)
{
    size_t at = answer.find("Query time: ");
    return at == std::string::npos ? "?" : answer.substr(at + 12, answer.find('\n', at) - at - 12);
}

void figure(const std::string &what) { std::printf("figure: %s\n", what.c_str()); }

sockaddr_in address(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket of the internet namespace at 10.0.2.2:port, listening for TCP.
int bound(int type, uint16_t port)
{
    InNamespace inet("inet");
    if (!inet.ok()) return -1;
    return bound(AF_INET, type, "10.0.2.2", port);
}

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Outcome {
    int error = 0;     // errno of the refusal, 0 when it went through
    double ms = 0;     // how long until the outcome
};

// A TCP connection from the LAN client to 10.0.2.2:port, bounded by 3 s.
Outcome tcp_from_lan(uint16_t port)
{
    InNamespace lan("lan");
    Outcome o;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = address("10.0.2.2", port);
    double start = now_ms();
    o.error = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    o.ms = now_ms() - start;
    close(fd);
    return o;
}

// A datagram from the LAN client to 10.0.2.2:port on a connected socket,
// whose refusal (ICMP port unreachable) comes back as ECONNREFUSED;
// EAGAIN when nothing came back within 2 s.
Outcome udp_from_lan(uint16_t port)
{
    InNamespace lan("lan");
    Outcome o;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address("10.0.2.2", port);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    double start = now_ms();
    send(fd, "hello?", 6, 0);
    pollfd p{fd, POLLIN, 0};
    char b[16];
    if (poll(&p, 1, 2000) == 1 && recv(fd, b, sizeof b, 0) < 0)
        o.error = errno;
    else
        o.error = EAGAIN;
    o.ms = now_ms() - start;
    close(fd);
    return o;
}

class DnsHouse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0 ||
            zvtest::run("command -v nft lighttpd openssl dnsmasq dig nsenter unshare >/dev/null") != 0) {
            skip_ = "needs root, nft, lighttpd, openssl, dnsmasq and dig";
            return;
        }
        mkdir(house_dir().c_str(), 0755);
        if (zvtest::run("HOUSE_OWNER=" + std::to_string(getpid()) + " " + kHouse + " up " + house_dir()) != 0) {
            skip_ = "the house could not be built";
            return;
        }
        built_ = true;
        zvtest::run("mkdir -p " + tree() + "/bin " + tree() + "/www/html && cp " KELPD_PROGRAM " " KELPD_INSTALLIPT
                    " " KELPD_ZVCFG " " KELPD_ZVRESOLVE " " + tree() + "/bin/ && cp " KELPD_HTML_DIR "/*.htm " +
                    tree() + "/www/html/");
        // The router looks names up at the internet's DNS.
        zvtest::write_file("etc/resolv.conf", "nameserver 10.0.2.2\n");
        // The kernel sends at most one ICMP error a second to a host after
        // a burst of six; the cases send more refusals than that at once.
        in("router", "sysctl -qw net.ipv4.icmp_ratelimit=0");
        set("url_filtering", "url_filter_enable", "1");
        set("kelpd", "dnsmasq_conf_dir", house_dir() + "/router-dns.d");
        set("kelpd", "dnsmasq_restart", "\"" + kHouse + " dns-restart " + house_dir() + "\"");
        ready_ = filter("install") == 0;
        if (!ready_) skip_ = "installipt.sh install failed: " + zvtest::read_file(house_dir() + "/install.log");
    }

    static void TearDownTestSuite()
    {
        stop_kelpd();
        if (built_) zvtest::run(kHouse + " down " + house_dir());
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << skip_;
    }

    static void set(const std::string &module, const std::string &key, const std::string &value)
    {
        zvtest::run(tree() + "/bin/zvcfg -f " + zvtest::path("etc/zv.conf") + " set " + module + " " + key + " " +
                    value);
    }

    // installipt.sh in the router, as the settings page runs it there; its
    // log in house/install.log.
    static int filter(const std::string &verb)
    {
        double start = now_ms();
        int rc = zvtest::run(kHouse + " in " + house_dir() + " router " + tree() + "/bin/installipt.sh " + verb +
                             " 2>" + house_dir() + "/install.log");
        char took[120];
        snprintf(took, sizeof took, "installipt.sh %s took %.0f ms (exit %d)", verb.c_str(), now_ms() - start, rc);
        figure(took);
        std::string pid = zvtest::read_file(zvtest::path("var/run/kelpd.pid"));
        if (!pid.empty()) zvtest::write_file("house/kelpd.pid", pid);
        return rc;
    }

    static std::string upstream_log() { return zvtest::read_file(house_dir() + "/upstream-dns.log"); }
    static std::string router_log() { return zvtest::read_file(house_dir() + "/router-dns.log"); }

    static inline bool built_ = false;
    static inline bool ready_ = false;
    static inline std::string skip_;
};

TEST_F(DnsHouse, HttpsRecordArrivesWithoutEchAndTheAddressUnchanged)
{
    // The internet's DNS has the record with its key...
    std::string direct = dig("router", "@10.0.2.2 ech.test HTTPS");
    ASSERT_NE(direct.find("ech="), std::string::npos) << direct;
    // ...and the LAN gets no HTTPS record at all, from the router or from
    // "the internet's" server alike.
    for (const char *server : {"10.0.1.1", "10.0.2.2"}) {
        SCOPED_TRACE(server);
        std::string got = dig("lan", std::string("@") + server + " ech.test HTTPS");
        EXPECT_EQ(status_of(got), "NOERROR") << got;
        EXPECT_TRUE(records(got).empty()) << got;
        EXPECT_EQ(got.find("ech="), std::string::npos) << got;
        figure(std::string("HTTPS ech.test from the LAN @") + server + ": " + status_of(got) + ", " +
               std::to_string(records(got).size()) + " records, " + query_time(got));
    }
    std::string want = dig("router", "@10.0.2.2 ech.test A");
    std::string got = dig("lan", "@10.0.1.1 ech.test A");
    ASSERT_EQ(records(want).size(), 1u) << want;
    EXPECT_EQ(records(got), records(want)) << got;
    figure("A ech.test from the LAN: " + (records(got).empty() ? "none" : records(got)[0]) + ", " + query_time(got) +
           " (upstream directly: " + records(want)[0] + ")");
}

TEST_F(DnsHouse, CanaryAndRelayNamesAreNxdomain)
{
    for (const char *name : {"use-application-dns.net", "mask.icloud.com", "mask-h2.icloud.com"}) {
        SCOPED_TRACE(name);
        std::string upstream = dig("router", std::string("@10.0.2.2 ") + name + " A");
        EXPECT_EQ(records(upstream).size(), 1u) << "the name exists in the world's DNS: " << upstream;
        std::string got = dig("lan", std::string("@10.0.1.1 ") + name + " A");
        EXPECT_EQ(status_of(got), "NXDOMAIN") << got;
        EXPECT_TRUE(records(got).empty()) << got;
        figure(std::string(name) + " from the LAN: " + status_of(got) + ", " + query_time(got));
    }
}

// A device set to a public resolver (here the internet namespace's DNS, or
// an address with no DNS at all) is answered by the router's dnsmasq; the
// world's DNS only ever hears the router.
TEST_F(DnsHouse, OtherResolversOnPort53AreAnsweredByTheRouter)
{
    struct Case {
        std::string server, flags, name, client;
    } cases[] = {
        {"10.0.2.2", "", "elsewhere1.test", "10.0.1.2"},
        {"10.0.2.2", "+tcp", "elsewhere2.test", "10.0.1.2"},
        {"203.0.113.53", "", "elsewhere3.test", "10.0.1.2"},
        {"203.0.113.53", "+tcp", "elsewhere4.test", "10.0.1.2"},
        {"fd00:2::2", "", "elsewhere5.test", "fd00:1::2"},
        {"2001:db8::53", "+tcp", "elsewhere6.test", "fd00:1::2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server + " " + c.flags);
        std::string got = dig("lan", "@" + c.server + " " + c.flags + " " + c.name + " A");
        EXPECT_EQ(status_of(got), "NXDOMAIN") << got;
        figure("A " + c.name + " @" + c.server + " " + (c.flags.empty() ? "UDP" : "TCP") + " from the LAN: " +
               status_of(got) + ", " + query_time(got));
        std::string asked = "query[A] " + c.name + " from " + c.client;
        EXPECT_NE(router_log().find(asked), std::string::npos) << "the router's dnsmasq did not answer it";
    }
    // The canary, asked of the internet's DNS, gets the router's answer.
    EXPECT_EQ(status_of(dig("lan", "@10.0.2.2 use-application-dns.net A")), "NXDOMAIN");

    std::string log = upstream_log();
    EXPECT_EQ(log.find("from 10.0.1.2"), std::string::npos) << "the LAN reached the world's DNS itself";
    EXPECT_EQ(log.find("from fd00:1::2"), std::string::npos) << "the LAN reached the world's DNS itself";
    for (const char *name : {"elsewhere1.test", "elsewhere2.test", "elsewhere3.test"})
        EXPECT_NE(log.find(std::string("query[A] ") + name + " from 10.0.2.1"), std::string::npos) << name;
}

TEST_F(DnsHouse, DnsOverTlsIsRefusedAtOnce)
{
    // Something listens there: only the router stands in the way.
    int tcp = bound(SOCK_STREAM, 853);
    int udp = bound(SOCK_DGRAM, 853);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    Outcome t = tcp_from_lan(853);
    EXPECT_EQ(t.error, ECONNREFUSED) << strerror(t.error);
    Outcome u = udp_from_lan(853);
    EXPECT_EQ(u.error, ECONNREFUSED) << strerror(u.error);
    EXPECT_FALSE(readable(udp, 200)) << "a DNS-over-QUIC datagram got past the router";
    char ms[160];
    snprintf(ms, sizeof ms, "TCP 853 refused in %.3f ms (%s), UDP 853 in %.3f ms (%s)", t.ms, strerror(t.error), u.ms,
             strerror(u.error));
    figure(ms);
    close(tcp);
    close(udp);
}

TEST_F(DnsHouse, UdpToTheAlternativeWebPortsIsRefused)
{
    for (int port : kAltPorts) {
        SCOPED_TRACE(port);
        int fd = bound(SOCK_DGRAM, static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
        Outcome u = udp_from_lan(static_cast<uint16_t>(port));
        EXPECT_EQ(u.error, ECONNREFUSED) << strerror(u.error);
        EXPECT_FALSE(readable(fd, 100)) << "UDP to an alternative web port got past the router";
        char ms[120];
        snprintf(ms, sizeof ms, "UDP %d refused in %.3f ms", port, u.ms);
        figure(ms);
        close(fd);
    }
    // Other UDP goes through.
    int fd = bound(SOCK_DGRAM, 9999);
    ASSERT_GE(fd, 0);
    udp_from_lan(9999);
    EXPECT_TRUE(readable(fd, 2000)) << "no UDP crosses the router at all";
    close(fd);
}

TEST_F(DnsHouse, SearchEnginesGetTheirSafeSearchNames)
{
    struct Case {
        const char *name, *target, *address;
    } cases[] = {
        {"www.google.com", "forcesafesearch.google.com.", "10.0.2.50"},
        {"www.google.co.uk", "forcesafesearch.google.com.", "10.0.2.50"},
        {"www.youtube.com", "restrict.youtube.com.", "10.0.2.51"},
        {"www.bing.com", "strict.bing.com.", "10.0.2.52"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = dig("lan", std::string("@10.0.1.1 ") + c.name + " A");
        std::vector<std::string> r = records(got);
        ASSERT_EQ(r.size(), 2u) << got;
        EXPECT_EQ(r[0], std::string(c.name) + ". 0 IN CNAME " + c.target);
        EXPECT_EQ(r[1], std::string(c.target) + " 0 IN A " + c.address);
        figure(std::string(c.name) + " from the LAN: " + r[0] + " / " + r[1] + ", " + query_time(got));
        // No IPv6 address around the pinning either.
        std::string six = dig("lan", std::string("@10.0.1.1 ") + c.name + " AAAA");
        EXPECT_EQ(records(six), std::vector<std::string>{std::string(c.name) + ". 0 IN CNAME " + c.target}) << six;
    }
    // DuckDuckGo's safe-search name does not resolve here: it is left as it
    // is, and the log says so.
    EXPECT_EQ(records(dig("lan", "@10.0.1.1 duckduckgo.com A")), std::vector<std::string>{"duckduckgo.com. 0 IN A 10.0.2.63"});
    EXPECT_NE(zvtest::read_file(house_dir() + "/install.log")
                  .find("safe.duckduckgo.com did not resolve; duckduckgo left as it is"),
              std::string::npos);

    // Off: the names are the world's again; on: pinned again.
    set("kelpd", "safe_search", "0");
    ASSERT_EQ(filter("install"), 0);
    EXPECT_EQ(records(dig("lan", "@10.0.1.1 www.google.com A")),
              std::vector<std::string>{"www.google.com. 0 IN A 10.0.2.60"});
    EXPECT_EQ(status_of(dig("lan", "@10.0.1.1 use-application-dns.net A")), "NXDOMAIN");
    set("kelpd", "safe_search", "1");
    ASSERT_EQ(filter("install"), 0);
    EXPECT_EQ(records(dig("lan", "@10.0.1.1 www.google.com A")).size(), 2u);
}

// remove takes the file, the redirect and the refusals away; install
// brings them back.
TEST_F(DnsHouse, RemoveTakesTheDnsSettingsTheRedirectAndTheRefusalsAway)
{
    std::string before = zvtest::read_file(house_dir() + "/router-dns.pid");
    ASSERT_EQ(filter("remove"), 0);
    EXPECT_EQ(in("router", "ls -A " + house_dir() + "/router-dns.d"), "");
    EXPECT_NE(zvtest::read_file(house_dir() + "/router-dns.pid"), before) << "dnsmasq was not restarted";
    EXPECT_EQ(in("router", "nft list table inet kelpd 2>/dev/null"), "");

    std::string https = dig("lan", "@10.0.1.1 ech.test HTTPS");
    EXPECT_NE(https.find("ech="), std::string::npos) << https;
    EXPECT_EQ(records(dig("lan", "@10.0.1.1 use-application-dns.net A")),
              std::vector<std::string>{"use-application-dns.net. 0 IN A 10.0.2.99"});
    EXPECT_EQ(records(dig("lan", "@10.0.1.1 www.google.com A")),
              std::vector<std::string>{"www.google.com. 0 IN A 10.0.2.60"});
    // The world's DNS answers the LAN itself now.
    dig("lan", "@10.0.2.2 direct.test A");
    EXPECT_NE(upstream_log().find("query[A] direct.test from 10.0.1.2"), std::string::npos);

    int tcp = bound(SOCK_STREAM, 853);
    int udp = bound(SOCK_DGRAM, 8080);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(tcp_from_lan(853).error, 0);
    udp_from_lan(8080);
    EXPECT_TRUE(readable(udp, 2000)) << "remove left UDP 8080 refused";
    close(tcp);
    close(udp);

    // Twice is the same, without a restart.
    std::string after = zvtest::read_file(house_dir() + "/router-dns.pid");
    ASSERT_EQ(filter("remove"), 0);
    EXPECT_EQ(zvtest::read_file(house_dir() + "/router-dns.pid"), after);

    ASSERT_EQ(filter("install"), 0);
    EXPECT_EQ(status_of(dig("lan", "@10.0.2.2 mask.icloud.com A")), "NXDOMAIN");
    EXPECT_EQ(tcp_from_lan(853).error, ECONNREFUSED);
}

}  // namespace
