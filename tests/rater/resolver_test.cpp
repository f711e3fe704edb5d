// The library's stub resolver against name servers of the test's own, in
// a private network namespace: a tiny UDP responder on 127.0.0.53:53 (and
// .54) that answers, lies, fails or keeps silent as each case scripts, with
// resolv.conf and the hosts file under the test's ZV_ROOT.
#include "rating_server.h"
#include "zvNameResolve_internal.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ratertest;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t ip(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes encode_name(const std::string &name)
{
    Bytes b;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// An answer built record by record on top of a query's header and question.
struct Answer {
    Bytes b;
    int records = 0;

    // flags: the second header byte's low bits (rcode); tc sets truncation.
    Answer(const Bytes &query, int rcode = 0, bool tc = false)
    {
        b.assign(query.begin(), query.end());
        b[2] = static_cast<uint8_t>(0x81 | (tc ? 0x02 : 0));
        b[3] = static_cast<uint8_t>(0x80 | rcode);
    }
    // Adds a record; owner is a name or, when empty, a pointer to the
    // question's name. Returns the offset of its data.
    size_t add(const Bytes &owner, unsigned type, const Bytes &data)
    {
        if (owner.empty()) {
            b.push_back(0xC0);
            b.push_back(12);
        } else {
            b.insert(b.end(), owner.begin(), owner.end());
        }
        put16(b, type);
        put16(b, 1);
        put16(b, 0);
        put16(b, 300);
        put16(b, static_cast<unsigned>(data.size()));
        size_t at = b.size();
        b.insert(b.end(), data.begin(), data.end());
        ++records;
        b[6] = static_cast<uint8_t>(records >> 8);
        b[7] = static_cast<uint8_t>(records);
        return at;
    }
    Bytes done() const { return b; }
};

Bytes a_data(const char *dotted)
{
    uint32_t a = ip(dotted);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
    return Bytes(p, p + 4);
}

Bytes pointer_to(size_t offset) { return Bytes{static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)}; }

struct Reply {
    Bytes bytes;
    bool from_stranger = false; // sent from another address than the server's
};
using Behaviour = std::function<std::vector<Reply>(const Bytes &query)>;

// A UDP name server on address:53, served by a thread, counting queries.
class Responder {
public:
    Responder(const char *address, Behaviour behaviour) : behaviour_(std::move(behaviour))
    {
        fd_ = bound(address, 53);
        stranger_ = bound("127.0.0.99", 0);
        if (pipe(stop_) != 0) return;
        if (fd_ >= 0 && stranger_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {fd_, stranger_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return thread_.joinable(); }
    int queries() const { return queries_; }

private:
    static int bound(const char *address, uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = ip(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    void serve()
    {
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 30000) <= 0 || p[1].revents) return;
            uint8_t buf[600];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            ++queries_;
            if (!behaviour_) continue; // silent
            for (const Reply &r : behaviour_(Bytes(buf, buf + n)))
                sendto(r.from_stranger ? stranger_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                       reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    Behaviour behaviour_;
    int fd_ = -1;
    int stranger_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Child-side checks report on stderr and count failures in the exit code.
struct ChildChecks {
    int failures = 0;
    void check(bool ok, const std::string &what)
    {
        if (!ok) {
            fprintf(stderr, "child check failed: %s\n", what.c_str());
            ++failures;
        }
    }
    int result() const { return failures > 76 ? 76 : failures; }
};

// In private network and mount namespaces: the files the test writes under
// ZV_ROOT are also bound over /etc/hosts and /etc/resolv.conf there, so the
// platform's own resolver (which the library does not use) would meet the
// same servers.
int run_in_network(const std::function<int()> &body)
{
    return in_private_network(body, true);
}

#define RUN_IN_NETWORK(...)                                                    \
    do {                                                                       \
        int rc = run_in_network(__VA_ARGS__);                                        \
        if (rc == 77) GTEST_SKIP() << "no private network namespace";          \
        EXPECT_EQ(rc, 0) << "failed checks (see stderr)";                      \
    } while (0)

void use_servers(const std::string &lines)
{
    zvtest::write_file("etc/resolv.conf", lines);
    zvtest::write_file("etc/hosts", "127.0.0.1 localhost\n10.7.7.7 listed.test listed\n");
    static bool bound = false;
    if (!bound) {
        bound = true;
        bind_file(zvtest::path("etc/resolv.conf"), "/etc/resolv.conf");
        bind_file(zvtest::path("etc/hosts"), "/etc/hosts");
    }
}

Bytes with_id(Bytes reply, uint16_t id)
{
    reply[0] = static_cast<uint8_t>(id >> 8);
    reply[1] = static_cast<uint8_t>(id);
    return reply;
}

// --- Forward lookups -------------------------------------------------------------

struct ForwardCase {
    const char *what;
    const char *name;
    Behaviour first;        // 127.0.0.53
    Behaviour second;       // 127.0.0.54, listed second when set
    int result;
    const char *address;    // expected when result is 0
};

Behaviour answer_a(const char *dotted)
{
    return [dotted](const Bytes &q) {
        Answer a(q);
        a.add({}, ZV_DNS_TYPE_A, a_data(dotted));
        return std::vector<Reply>{{a.done()}};
    };
}

Behaviour rcode(int code, bool tc = false)
{
    return [code, tc](const Bytes &q) { return std::vector<Reply>{{Answer(q, code, tc).done()}}; };
}

const ForwardCase kForward[] = {
    {"an address answer", "rater.test", answer_a("10.9.8.7"), nullptr, 0, "10.9.8.7"},
    {"an alias, then the address of its target (compressed names)", "alias.test",
     [](const Bytes &q) {
         Answer a(q);
         size_t target = a.add({}, ZV_DNS_TYPE_CNAME, encode_name("real.test"));
         a.add(pointer_to(target), ZV_DNS_TYPE_A, a_data("10.1.1.1"));
         return std::vector<Reply>{{a.done()}};
     },
     nullptr, 0, "10.1.1.1"},
    {"a reply with another id is ignored, the right one taken", "rater.test",
     [](const Bytes &q) {
         Answer bad(q);
         bad.add({}, ZV_DNS_TYPE_A, a_data("6.6.6.6"));
         uint16_t id = static_cast<uint16_t>(((q[0] << 8) | q[1]) ^ 0x5555);
         Answer good(q);
         good.add({}, ZV_DNS_TYPE_A, a_data("10.2.2.2"));
         return std::vector<Reply>{{with_id(bad.done(), id)}, {good.done()}};
     },
     nullptr, 0, "10.2.2.2"},
    {"a reply from another address is never seen", "rater.test",
     [](const Bytes &q) {
         Answer bad(q);
         bad.add({}, ZV_DNS_TYPE_A, a_data("6.6.6.6"));
         Answer good(q);
         good.add({}, ZV_DNS_TYPE_A, a_data("10.3.3.3"));
         return std::vector<Reply>{{bad.done(), true}, {good.done()}};
     },
     nullptr, 0, "10.3.3.3"},
    {"an answer to another question is ignored", "rater.test",
     [](const Bytes &q) {
         Bytes other_query(q.begin(), q.begin() + 12);
         Bytes other = encode_name("evil.test");
         other_query.insert(other_query.end(), other.begin(), other.end());
         put16(other_query, ZV_DNS_TYPE_A);
         put16(other_query, 1);
         Answer bad(other_query);
         bad.add({}, ZV_DNS_TYPE_A, a_data("6.6.6.6"));
         Answer good(q);
         good.add({}, ZV_DNS_TYPE_A, a_data("10.4.4.4"));
         return std::vector<Reply>{{bad.done()}, {good.done()}};
     },
     nullptr, 0, "10.4.4.4"},
    {"records of another name do not count", "rater.test",
     [](const Bytes &q) {
         Answer a(q);
         a.add(encode_name("other.test"), ZV_DNS_TYPE_A, a_data("6.6.6.6"));
         return std::vector<Reply>{{a.done()}};
     },
     nullptr, -1, nullptr},
    {"an alias that points to itself ends", "loop.test",
     [](const Bytes &q) {
         Answer a(q);
         for (int i = 0; i < 12; ++i) a.add({}, ZV_DNS_TYPE_CNAME, pointer_to(12));
         return std::vector<Reply>{{a.done()}};
     },
     nullptr, -1, nullptr},
    {"no such name", "nothing.test", rcode(3), answer_a("6.6.6.6"), -1, nullptr},
    {"a failing server, then the next one", "rater.test", rcode(2), answer_a("10.5.5.5"), 0, "10.5.5.5"},
    {"a refusing server, then the next one", "rater.test", rcode(5), answer_a("10.5.5.6"), 0, "10.5.5.6"},
    {"a truncated answer, then the next server", "rater.test", rcode(0, true), answer_a("10.5.5.7"), 0,
     "10.5.5.7"},
    {"a silent server, then the next one", "rater.test", [](const Bytes &) { return std::vector<Reply>{}; },
     answer_a("10.6.6.6"), 0, "10.6.6.6"},
    {"a name that is not a host name is not asked", "bad name.test", answer_a("6.6.6.6"), nullptr, -1, nullptr},
    {"the hosts file comes first", "LISTED.test.", answer_a("6.6.6.6"), nullptr, 0, "10.7.7.7"},
    {"a dotted address needs no server", "192.0.2.44", answer_a("6.6.6.6"), nullptr, 0, "192.0.2.44"},
};

TEST(Resolver, ForwardLookupsAgainstScriptedServers)
{
    RUN_IN_NETWORK([] {
        ChildChecks c;
        for (const ForwardCase &fc : kForward) {
            Responder first("127.0.0.53", fc.first);
            std::unique_ptr<Responder> second;
            if (fc.second) second = std::make_unique<Responder>("127.0.0.54", fc.second);
            if (!first.ok() || (second && !second->ok())) return 77;
            use_servers(std::string("nameserver 127.0.0.53\n") + (second ? "nameserver 127.0.0.54\n" : ""));
            uint32_t a = 0x01020304;
            int rc = zv_name2addr_timed(fc.name, &a, 2);
            c.check(rc == fc.result, std::string(fc.what) + ": result " + std::to_string(rc));
            if (fc.result == 0) c.check(a == ip(fc.address), std::string(fc.what) + ": address");
            else c.check(a == 0x01020304, std::string(fc.what) + ": address untouched");
        }
        return c.result();
    });
}

// Every address of a name: the A records of the answer (after an alias, and
// past records of other names and types), cut at the caller's room; a
// dotted address and the hosts file give one.
TEST(Resolver, EveryAddressOfAName)
{
    RUN_IN_NETWORK([] {
        ChildChecks c;
        Responder server("127.0.0.53", [](const Bytes &q) {
            Answer a(q);
            size_t target = a.add({}, ZV_DNS_TYPE_CNAME, encode_name("real.test"));
            a.add(encode_name("other.test"), ZV_DNS_TYPE_A, a_data("6.6.6.6"));
            a.add(pointer_to(target), ZV_DNS_TYPE_A, a_data("10.1.1.1"));
            a.add(pointer_to(target), ZV_DNS_TYPE_A, a_data("10.1.1.2"));
            a.add(pointer_to(target), ZV_DNS_TYPE_A, a_data("10.1.1.3"));
            return std::vector<Reply>{{a.done()}};
        });
        if (!server.ok()) return 77;
        use_servers("nameserver 127.0.0.53\n");
        uint32_t got[8] = {};
        int n = zv_name2addrs_timed("many.test", got, 8, 2);
        c.check(n == 3, "three addresses: " + std::to_string(n));
        c.check(got[0] == ip("10.1.1.1") && got[1] == ip("10.1.1.2") && got[2] == ip("10.1.1.3"), "in order");
        uint32_t two[2] = {};
        c.check(zv_name2addrs_timed("many.test", two, 2, 2) == 2 && two[1] == ip("10.1.1.2"), "cut at the room");
        uint32_t one = 0;
        c.check(zv_name2addr_timed("many.test", &one, 2) == 0 && one == ip("10.1.1.1"), "the first for one");
        c.check(zv_name2addrs_timed("10.5.5.5", got, 8, 2) == 1 && got[0] == ip("10.5.5.5"), "a dotted address");
        c.check(zv_name2addrs_timed("listed.test", got, 8, 2) == 1 && got[0] == ip("10.7.7.7"), "the hosts file");
        c.check(zv_name2addrs_timed("many.test", got, 0, 2) == -1, "no room");
        return c.result();
    });
}

// --- Reverse lookups -------------------------------------------------------------

Behaviour answer_ptr(const std::string &host)
{
    return [host](const Bytes &q) {
        Answer a(q);
        a.add({}, ZV_DNS_TYPE_PTR, encode_name(host));
        return std::vector<Reply>{{a.done()}};
    };
}

TEST(Resolver, ReverseLookupsAgainstScriptedServers)
{
    struct Case {
        const char *what;
        Behaviour server;
        int size;
        int result;
        std::string text;
    };
    const std::string long_host = std::string(60, 'h') + ".example.test";
    const Case cases[] = {
        {"a pointer answer", answer_ptr("host.example.test"), 256, 0, "host.example.test"},
        {"a pointer to a name with a line break gives the dotted form", answer_ptr("evil\r\nX: y.test"), 256, 0,
         "10.20.30.40"},
        {"a pointer to a name with a blank gives the dotted form", answer_ptr("two words.test"), 256, 0,
         "10.20.30.40"},
        {"no such name gives the dotted form", rcode(3), 256, 0, "10.20.30.40"},
        {"a failing server gives the dotted form", rcode(2), 256, 0, "10.20.30.40"},
        {"a name too long for the buffer falls back to the dotted form", answer_ptr(long_host), 40, 1, "10.20.30.40"},
        {"an alias of the reverse name (classless delegation)",
         [](const Bytes &q) {
             Answer a(q);
             size_t target = a.add({}, ZV_DNS_TYPE_CNAME, encode_name("40.32-63.30.20.10.in-addr.arpa"));
             a.add(pointer_to(target), ZV_DNS_TYPE_PTR, encode_name("delegated.test"));
             return std::vector<Reply>{{a.done()}};
         },
         256, 0, "delegated.test"},
    };
    RUN_IN_NETWORK([&] {
        ChildChecks c;
        for (const Case &rc : cases) {
            std::string asked;
            Responder server("127.0.0.53", [&](const Bytes &q) {
                char name[256];
                size_t pos = 12, n = 0;
                while (pos < q.size() && q[pos]) {
                    if (n) name[n++] = '.';
                    memcpy(name + n, &q[pos + 1], q[pos]);
                    n += q[pos];
                    pos += 1 + q[pos];
                }
                name[n] = '\0';
                asked = name;
                return rc.server(q);
            });
            if (!server.ok()) return 77;
            use_servers("nameserver 127.0.0.53\n");
            std::vector<char> buffer(static_cast<size_t>(rc.size), 'q');
            int result = zv_addr2name_timed(ip("10.20.30.40"), buffer.data(), rc.size, 2);
            c.check(result == rc.result, std::string(rc.what) + ": result " + std::to_string(result));
            c.check(std::string(buffer.data()) == rc.text, std::string(rc.what) + ": text " + buffer.data());
            c.check(asked == "40.30.20.10.in-addr.arpa", std::string(rc.what) + ": asked " + asked);
        }
        // The hosts file answers first.
        use_servers("nameserver 127.0.0.53\n");
        char name[64];
        c.check(zv_addr2name_timed(ip("10.7.7.7"), name, sizeof name, 2) == 0 && std::string(name) == "listed.test",
                "reverse lookup from the hosts file");
        return c.result();
    });
}

// --- Name servers that never reply ----------------------------------------------

// A name server that takes every query and never answers: each lookup ends
// within its limit (the rating time limit of the configuration copy for
// name2addr and addr2name), having asked every listed server.
TEST(Resolver, SilentServersCannotHoldALookupPastItsLimit)
{
    RUN_IN_NETWORK([] {
        ChildChecks c;
        Responder first("127.0.0.53", nullptr);
        Responder second("127.0.0.54", nullptr);
        if (!first.ok() || !second.ok()) return 77;
        use_servers("nameserver 127.0.0.53\nnameserver 127.0.0.54\n");
        UrlFilterConfig.url_rating_timeout = 1;

        struct Case {
            const char *what;
            std::function<bool()> lookup;
            double limit;
        };
        const Case cases[] = {
            {"name2addr with the configured limit of 1 s",
             [] {
                 uint32_t a = 7;
                 return name2addr("rater.test", &a) == -1 && a == 7;
             },
             1.0},
            {"addr2name with the configured limit of 1 s",
             [] {
                 char name[256];
                 return addr2name(ip("10.20.30.40"), name, sizeof name) == 0 && std::string(name) == "10.20.30.40";
             },
             1.0},
            {"zv_name2addr_timed with 2 s",
             [] {
                 uint32_t a = 7;
                 return zv_name2addr_timed("rater.test", &a, 2) == -1;
             },
             2.0},
        };
        for (const Case &k : cases) {
            int before_first = first.queries(), before_second = second.queries();
            double start = now();
            c.check(k.lookup(), std::string(k.what) + ": result");
            double took = now() - start;
            printf("%s: %.3f s\n", k.what, took);
            fflush(stdout);
            // Generous slack for a loaded machine or an emulator; the fault
            // this guards against took ten seconds and more.
            c.check(took < k.limit + 2.0, std::string(k.what) + ": took " + std::to_string(took) + " s");
            c.check(first.queries() > before_first && second.queries() > before_second,
                    std::string(k.what) + ": every server asked");
        }
        // Before any load the limit is 3 s.
        UrlFilterConfig.url_rating_timeout = 0;
        double start = now();
        uint32_t a = 0;
        c.check(name2addr("rater.test", &a) == -1, "unloaded: result");
        double took = now() - start;
        printf("name2addr before any load: %.3f s\n", took);
        fflush(stdout);
        c.check(took < 3.0 + 2.0, "unloaded: took " + std::to_string(took) + " s");
        return c.result();
    });
}

// The whole decision for a site requested by address, with a rating server
// known by name and name servers that never reply: the reverse lookup and
// the server's lookup each end within the rating time limit, and the
// failed rating is handled as any other.
TEST(Resolver, ADecisionWithSilentServersEndsWithinItsLimits)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    RUN_IN_NETWORK([] {
        ChildChecks c;
        Responder server("127.0.0.53", nullptr);
        if (!server.ok()) return 77;
        use_servers("nameserver 127.0.0.53\n");
        struct UrlFilterConfig &conf = UrlFilterConfig;
        memset(&conf, 0, sizeof conf);
        strcpy(conf.vendor_id, "Talvoro02");
        strcpy(conf.user_id, "-");
        strcpy(conf.origin_protocol, "0");
        strcpy(conf.url_filter_host, "rater.test");
        conf.url_filter_enable = 1;
        conf.url_filter_host_port = 80;
        conf.url_cache_size = 16;
        conf.url_cache_expire_time = 3600;
        conf.url_rating_timeout = 1;
        conf.idle_timeout = 1800;
        conf.default_profile.category_flags[7] = 1;
        zv_category_flags_to_list(conf.default_profile.service_list, conf.default_profile.category_flags);
        memset(conf.default_profile.schedule, 0xFF, sizeof conf.default_profile.schedule);
        c.check(zvUrlCacheInit(16) == 0, "cache");
        RatingResult result;
        memset(&result, 0, sizeof result);
        double start = now();
        int decision = zvUrlFilterCheck(inet_addr("192.168.0.10"), "/p", "10.20.30.40", "80", &result);
        double took = now() - start;
        printf("decision with silent name servers, limit 1 s: %.3f s, %d queries\n", took, server.queries());
        fflush(stdout);
        c.check(decision == ZV_DECISION_ALLOW, "a failed rating allows without deny_on_error: " + std::to_string(decision));
        // Two lookups of at most 1 s each; slack for a loaded machine.
        c.check(took < 2.0 + 2.0, "took " + std::to_string(took) + " s");
        c.check(server.queries() >= 2, "both lookups asked the server");
        return c.result();
    });
}

// Without any name server listening, the refusal ends the lookup at once.
TEST(Resolver, NoServerListeningFailsWithoutWaiting)
{
    RUN_IN_NETWORK([] {
        ChildChecks c;
        use_servers("# none\n");
        uint32_t a = 0;
        double start = now();
        c.check(zv_name2addr_timed("rater.test", &a, 30) == -1, "result");
        c.check(now() - start < 10.0, "refused well before the limit");
        return c.result();
    });
}

} // namespace
