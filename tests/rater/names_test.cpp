// Tests that need a network of their own: name resolution against a hosts
// table the test writes (inside private network and mount namespaces, so
// no lookup leaves the machine and the machine's own files stay as they
// are), and a rating on port 8080, which on the shared loopback might
// belong to someone else.
#include "rating_server.h"
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zvtest.h"

using namespace ratertest;

namespace {

uint32_t ip(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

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

int name_checks()
{
    const char *hosts = "127.0.0.1 localhost\n"
                        "127.0.0.9 rater.test rater\n"
                        "10.1.2.3 far.test\n";
    // name2addr and addr2name read the hosts file under ZV_ROOT;
    // name2hostent is the platform's own lookup and reads /etc/hosts (bound
    // over in the private mount namespace).
    zvtest::write_file("etc/hosts", hosts);
    zvtest::write_file("etc/resolv.conf", "");
    zvtest::write_file("hosts.test", hosts);
    zvtest::write_file("nsswitch.test", "hosts: files\n");
    zvtest::write_file("resolv.test", "");
    if (bind_file(zvtest::path("hosts.test"), "/etc/hosts") != 0 ||
        bind_file(zvtest::path("nsswitch.test"), "/etc/nsswitch.conf") != 0 ||
        bind_file(zvtest::path("resolv.test"), "/etc/resolv.conf") != 0)
        return 77;

    ChildChecks c;
    uint32_t a = 0;
    c.check(name2addr("rater.test", &a) == 0 && a == ip("127.0.0.9"), "name2addr of a listed name");
    a = 0;
    c.check(name2addr("127.0.0.5", &a) == 0 && a == ip("127.0.0.5"), "name2addr of a dotted address");
    a = 0x11223344;
    c.check(name2addr("nothing.test", &a) == -1 && a == 0x11223344, "name2addr of an unknown name");
    c.check(name2addr(nullptr, &a) == -1, "name2addr of no name");
    c.check(name2addr("rater.test", nullptr) == -1, "name2addr without output");

    char name[256];
    c.check(addr2name(ip("127.0.0.9"), name, sizeof name) == 0 && std::string(name) == "rater.test",
            "addr2name of a listed address");
    c.check(addr2name(ip("10.1.2.3"), name, sizeof name) == 0 && std::string(name) == "far.test",
            "addr2name of another listed address");
    c.check(addr2name(ip("127.0.0.77"), name, sizeof name) == 0 && std::string(name) == "127.0.0.77",
            "addr2name of an address without a name gives its dotted form");
    char exact[11];
    c.check(addr2name(ip("127.0.0.77"), exact, sizeof exact) == 0 && std::string(exact) == "127.0.0.77",
            "addr2name into a buffer just large enough");
    char small[6];
    memset(small, 'q', sizeof small);
    c.check(addr2name(ip("127.0.0.77"), small, sizeof small) == 0 && small[5] == '\0',
            "addr2name into a buffer too small: 0, terminated");
    c.check(addr2name(ip("127.0.0.77"), nullptr, 10) == -1, "addr2name without a buffer");

    // The hosts file is kept between lookups; every kind of change to it
    // is seen at the next one: rewritten in place with the same size,
    // replaced by another file, grown past what is kept (then read line by
    // line), removed.
    zvtest::write_file("etc/hosts", "127.0.0.1 localhost\n127.0.0.9 rater.test rater\n10.1.2.4 far.test\n");
    a = 0;
    c.check(name2addr("far.test", &a) == 0 && a == ip("10.1.2.4"), "name2addr after a rewrite of the same size");
    zvtest::write_file("hosts.next", "10.9.9.9 new.test\n");
    c.check(rename(zvtest::path("hosts.next").c_str(), zvtest::path("etc/hosts").c_str()) == 0, "rename");
    a = 0;
    c.check(name2addr("new.test", &a) == 0 && a == ip("10.9.9.9"), "name2addr after the file was replaced");
    c.check(name2addr("far.test", &a) == -1, "a name of the replaced file is gone");
    c.check(addr2name(ip("10.9.9.9"), name, sizeof name) == 0 && std::string(name) == "new.test",
            "addr2name after the file was replaced");
    std::string big;
    while (big.size() < 70 * 1024) big += "10.0.0.1 filler-" + std::to_string(big.size()) + ".test\n";
    zvtest::write_file("etc/hosts", big + "10.5.5.5 last.test\n");
    a = 0;
    c.check(name2addr("last.test", &a) == 0 && a == ip("10.5.5.5"), "name2addr on the last line of a large file");
    zvtest::remove_file("etc/hosts");
    c.check(name2addr("last.test", &a) == -1, "no hosts file, no name");
    zvtest::write_file("etc/hosts", hosts);

    struct hostent *h = name2hostent("rater.test");
    uint32_t first = 0;
    if (h && h->h_addrtype == AF_INET && h->h_addr_list[0]) memcpy(&first, h->h_addr_list[0], 4);
    c.check(first == ip("127.0.0.9"), "name2hostent of a listed name");
    c.check(name2hostent("nothing.test") == nullptr, "name2hostent of an unknown name");
    c.check(name2hostent(nullptr) == nullptr, "name2hostent of no name");
    return c.result();
}

TEST(Names, AgainstAHostsTableOfTheTest)
{
    int rc = in_private_network(name_checks, true);
    if (rc == 77) GTEST_SKIP() << "no private network and mount namespaces";
    EXPECT_EQ(rc, 0) << "failed checks (see stderr)";
}

int port_8080_checks()
{
    Script s;
    s.pieces = {{"HTTP/1.1 200 OK\r\n\r\n<DomC>2A</DomC>\r\n"}};
    RatingServer server(s, 8080);
    if (!server.ok()) return 77;
    ChildChecks c;
    Rating rating(8080);
    rating.request.site_port = "8080";
    rating.request.site_port_len = 4;
    RatingResult result;
    c.check(rating.run(&result) == 1 && result.categories[0] == 0x2A, "rating on port 8080");
    server.finish();
    std::vector<uint8_t> wire = server.wire_port();
    c.check(wire.size() == 2 && wire[0] == 0x1F && wire[1] == 0x90, "port bytes 0x1F 0x90");
    std::string seen = server.request();
    c.check(seen.find("\r\nHost:  rater:8080\r\n") != std::string::npos, "Host line with 8080: " + seen);
    c.check(seen.find("/site/8080/") != std::string::npos, "site port in the path: " + seen);
    return c.result();
}

TEST(Names, Port8080OnTheWire)
{
    int rc = in_private_network(port_8080_checks);
    if (rc == 77) GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(rc, 0) << "failed checks (see stderr)";
}

} // namespace
