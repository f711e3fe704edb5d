// The TLS server-name reader: real ClientHellos of openssl s_client (kept
// as fixtures and captured live from a loopback listener), the same hellos
// cut into many records and fed a few bytes at a time, and hand-made broken
// ones.
#include "kelpd_sni.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_fixture(const std::string &name)
{
    std::ifstream in(std::string(KELPD_SNI_CORPUS) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Read {
    int rc;
    std::string name;
};

Read sni(const Bytes &b, size_t len, size_t cap = 256)
{
    std::vector<char> name(cap + 1, 'X');
    int rc = kelpd_sni_read(b.data(), len, cap ? name.data() : nullptr, cap);
    return {rc, rc == 1 ? std::string(name.data()) : std::string()};
}

// The handshake bytes of a stream of records (the fixture's records joined).
Bytes handshake_of(const Bytes &records)
{
    Bytes hs;
    size_t i = 0;
    while (i + 5 <= records.size()) {
        size_t n = (records[i + 3] << 8) | records[i + 4];
        hs.insert(hs.end(), records.begin() + i + 5, records.begin() + i + 5 + n);
        i += 5 + n;
    }
    return hs;
}

// Frames handshake bytes into records of at most piece bytes.
Bytes frame(const Bytes &hs, size_t piece, unsigned char minor = 1)
{
    Bytes out;
    for (size_t i = 0; i < hs.size(); i += piece) {
        size_t n = std::min(piece, hs.size() - i);
        out.insert(out.end(), {22, 3, minor, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
        out.insert(out.end(), hs.begin() + i, hs.begin() + i + n);
    }
    return out;
}

void put16(Bytes &b, size_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

Bytes server_name_ext(const std::vector<std::pair<int, std::string>> &entries)
{
    Bytes list;
    for (auto &[type, name] : entries) {
        list.push_back(static_cast<unsigned char>(type));
        put16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes ext;
    put16(ext, 0);
    put16(ext, list.size() + 2);
    put16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
    return ext;
}

// A ClientHello message (header included) with the given extension bytes;
// no_extensions leaves the extension block out entirely.
Bytes hello(const Bytes &extensions, bool no_extensions = false)
{
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0xAB);  // random
    body.push_back(0);                  // session id
    put16(body, 2);
    body.insert(body.end(), {0x13, 0x01});
    body.insert(body.end(), {1, 0});  // compression: null
    if (!no_extensions) {
        put16(body, extensions.size());
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    Bytes msg = {1, static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
                 static_cast<unsigned char>(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every prefix of a hello reads 0 until the name is complete, then the
// same answer as the whole; more bytes never change a final answer.
void expect_prefixes(const Bytes &b, int rc, const std::string &name)
{
    Read whole = sni(b, b.size());
    ASSERT_EQ(whole.rc, rc);
    ASSERT_EQ(whole.name, name);
    bool final_seen = false;
    for (size_t n = 0; n < b.size(); n++) {
        Read r = sni(b, n);
        if (final_seen) {
            ASSERT_EQ(r.rc, rc) << "prefix " << n;
            continue;
        }
        if (r.rc == 0) continue;
        ASSERT_EQ(r.rc, rc) << "prefix " << n << " of " << b.size();
        ASSERT_EQ(r.name, name);
        final_seen = true;
    }
}

TEST(SniFixtures, RealHellosWholeSplitAndCut)
{
    struct Case {
        const char *file;
        int rc;
        std::string name;
    } cases[] = {
        {"tls13_example.bin", 1, "www.example.com"},
        {"tls12_mixed_case.bin", 1, "mixed.case.example.org"},
        {"no_sni.bin", -2, ""},
        {"long_label_alpn.bin", 1, std::string(63, 'a') + ".example.net"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes b = read_fixture(c.file);
        ASSERT_GT(b.size(), 100u);
        expect_prefixes(b, c.rc, c.name);
        Bytes hs = handshake_of(b);
        for (size_t piece : {1, 2, 3, 7, 64, 100}) {
            SCOPED_TRACE(piece);
            expect_prefixes(frame(hs, piece), c.rc, c.name);
        }
    }
}

TEST(SniFixtures, NameLongerThanTheCallersBufferIsNotUsable)
{
    Bytes b = read_fixture("tls13_example.bin");
    EXPECT_EQ(sni(b, b.size(), 15).rc, -2);  // 15 characters need 16 bytes
    EXPECT_EQ(sni(b, b.size(), 16).rc, 1);
    EXPECT_EQ(sni(b, b.size(), 0).rc, -2);
}

TEST(SniHandMade, Table)
{
    Bytes good = hello(server_name_ext({{0, "Site.Example"}}));
    auto with = [&](size_t at, unsigned char v) {
        Bytes b = frame(good, 1 << 14);
        b.at(at) = v;
        return b;
    };
    Bytes huge_record = frame(good, 1 << 14);
    huge_record[3] = 0x40;  // 16385
    huge_record[4] = 0x01;
    Bytes empty_record = {22, 3, 1, 0, 0};
    Bytes second_not_handshake = frame(good, 10);
    second_not_handshake[15] = 23;  // the second record's type
    Bytes lying_ext_total = good;
    lying_ext_total[4 + 2 + 32 + 1 + 2 + 2 + 2] ^= 0x01;  // extension block length off by one
    Bytes alpn = {0, 16, 0, 5, 0, 3, 2, 'h', '2'};

    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
        const char *name;
    } cases[] = {
        {"plain", frame(good, 1 << 14), 1, "site.example"},
        {"record version 3.3", frame(good, 1 << 14, 3), 1, "site.example"},
        {"name after another extension", frame(hello(cat(alpn, server_name_ext({{0, "b.example"}}))), 50), 1,
         "b.example"},
        {"first host entry after an unknown type", frame(hello(server_name_ext({{7, "x"}, {0, "c.example"}})), 9),
         1, "c.example"},
        {"underscore and digits", frame(hello(server_name_ext({{0, "_dmarc.1x-2.example"}})), 99), 1,
         "_dmarc.1x-2.example"},
        {"no extensions", frame(hello({}, true), 99), -2, ""},
        {"extensions without a name", frame(hello(alpn), 99), -2, ""},
        {"space in the name", frame(hello(server_name_ext({{0, "a b.example"}})), 99), -2, ""},
        {"empty label", frame(hello(server_name_ext({{0, "a..example"}})), 99), -2, ""},
        {"trailing dot", frame(hello(server_name_ext({{0, "example.com."}})), 99), -2, ""},
        {"empty name", frame(hello(server_name_ext({{0, ""}})), 99), -2, ""},
        {"label of 64", frame(hello(server_name_ext({{0, std::string(64, 'a') + ".example"}})), 99), -2, ""},
        {"zero byte in the name", frame(hello(server_name_ext({{0, std::string("a\0b.example", 11)}})), 99), -2,
         ""},
        {"only a non-host entry", frame(hello(server_name_ext({{1, "x.example"}})), 99), -2, ""},
        {"SSL 2 hello", {0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15}, -1, ""},
        {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, -1, ""},
        {"first byte alone is enough", {'G'}, -1, ""},
        {"alert record", with(0, 21), -1, ""},
        {"record major 2", with(1, 2), -1, ""},
        {"record minor 5", with(2, 5), -1, ""},
        {"record of 16385", huge_record, -1, ""},
        {"empty record", empty_record, -1, ""},
        {"second record not a handshake", second_not_handshake, -1, ""},
        {"server hello", with(5, 2), -1, ""},
        {"hello version 2", with(9, 2), -1, ""},
        {"session id of 33", with(5 + 4 + 34, 33), -1, ""},
        {"odd cipher suite length", with(5 + 4 + 35 + 1, 3), -1, ""},
        {"no compression method", with(5 + 4 + 35 + 4, 0), -1, ""},
        {"extension block longer than the hello", frame(lying_ext_total, 1 << 14), -1, ""},
        {"hello of 16385 bytes", {22, 3, 1, 0, 4, 1, 0, 0x40, 0x01}, -1, ""},
        {"tiny hello", {22, 3, 1, 0, 4, 1, 0, 0, 10}, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = sni(c.bytes, c.bytes.size());
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.name, c.name);
    }
}

TEST(SniHandMade, NeedsMoreUntilTheHelloEnds)
{
    // The first bytes of a valid record are not yet an answer, and a record
    // header cut anywhere asks for more.
    Bytes b = frame(hello(server_name_ext({{0, "x.example"}})), 1 << 14);
    for (size_t n = 0; n < 5; n++) EXPECT_EQ(sni(b, n).rc, 0) << n;
    EXPECT_EQ(kelpd_sni_read(nullptr, 0, nullptr, 0), 0);
}

TEST(SniAlert, IsAFatalAccessDeniedRecord)
{
    unsigned char out[16] = {};
    ASSERT_EQ(kelpd_tls_alert(out, sizeof out), 7u);
    const unsigned char expected[] = {21, 3, 3, 0, 2, 2, 49};
    EXPECT_EQ(0, memcmp(out, expected, 7));
    EXPECT_EQ(kelpd_tls_alert(out, 6), 0u);
}

// A ClientHello as openssl s_client sends it, read from a loopback
// listener a few bytes at a time the way the daemon meets it.
Read live_hello(const std::vector<std::string> &options)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al) != 0)
        return {-99, "listener"};
    std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<const char *> argv = {"openssl", "s_client", "-connect", target.c_str()};
        for (auto &o : options) argv.push_back(o.c_str());
        argv.push_back(nullptr);
        execvp("openssl", const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    Read r{-99, "no connection"};
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        int c = accept(ls, nullptr, nullptr);
        Bytes got;
        r = {0, ""};
        for (int rounds = 0; rounds < 10000 && r.rc == 0; rounds++) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) != 1) break;
            unsigned char chunk[13];  // small reads: the hello arrives in many pieces
            ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
            r = sni(got, got.size());
        }
        close(c);
    }
    close(ls);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return r;
}

TEST(SniLive, OpensslClientHellos)
{
    struct Case {
        std::vector<std::string> options;
        int rc;
        const char *name;
    } cases[] = {
        {{"-servername", "live.example.com"}, 1, "live.example.com"},
        {{"-servername", "UPPER.example", "-tls1_2"}, 1, "upper.example"},
        {{"-servername", "v13.example", "-tls1_3", "-groups", "P-384"}, 1, "v13.example"},
        {{"-noservername"}, -2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        Read r = live_hello(c.options);
        EXPECT_EQ(r.rc, c.rc) << r.name;
        EXPECT_EQ(r.name, c.name);
    }
}

}  // namespace

// Encrypted Client Hello: the extension 0xfe0d as browsers send it, an
// outer hello (type 0, HPKE suite, key id, encapsulated key, payload), the
// inner type, and extensions whose own lengths lie.
Bytes ech_ext(const Bytes &body)
{
    Bytes e;
    put16(e, 0xfe0d);
    put16(e, body.size());
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

Bytes ech_outer(size_t enc, size_t payload)
{
    Bytes b = {0, 0x00, 0x01, 0x00, 0x01, 0x2a}; // outer, HKDF-SHA256, AES-128-GCM, config id 42
    put16(b, enc);
    b.insert(b.end(), enc, 0x11);
    put16(b, payload);
    b.insert(b.end(), payload, 0x22);
    return b;
}

int read_ech(const Bytes &records, std::string *name, int *ech)
{
    char out[256];
    int rc = kelpd_hello_read(records.data(), records.size(), out, sizeof out, ech);
    *name = rc == 1 ? out : "";
    return rc;
}

TEST(SniEch, KindsAndLies)
{
    const Bytes sn = server_name_ext({{0, "cloudflare-ech.com"}});
    struct Case {
        const char *what;
        Bytes extensions;
        int rc;
        int ech;
    } cases[] = {
        {"no ECH", sn, 1, KELPD_ECH_NONE},
        {"outer after the name", cat(sn, ech_ext(ech_outer(32, 200))), 1, KELPD_ECH_OUTER},
        {"outer before the name", cat(ech_ext(ech_outer(32, 200)), sn), 1, KELPD_ECH_OUTER},
        {"outer after a retry (no key)", cat(sn, ech_ext(ech_outer(0, 150))), 1, KELPD_ECH_OUTER},
        {"inner type on the wire", cat(sn, ech_ext({1})), 1, KELPD_ECH_INNER},
        {"outer without a name", ech_ext(ech_outer(32, 200)), -2, KELPD_ECH_OUTER},
        {"empty extension", cat(sn, ech_ext({})), -1, KELPD_ECH_NONE},
        {"unknown type", cat(sn, ech_ext({7})), -1, KELPD_ECH_NONE},
        {"inner with bytes after it", cat(sn, ech_ext({1, 0})), -1, KELPD_ECH_NONE},
        {"empty payload", cat(sn, ech_ext(ech_outer(32, 0))), -1, KELPD_ECH_NONE},
        {"key longer than the extension", cat(sn, ech_ext([] { Bytes b = ech_outer(32, 20); b[6] = 0x7f; return b; }())), -1, KELPD_ECH_NONE},
        {"payload shorter than the extension", cat(sn, ech_ext(cat(ech_outer(32, 20), {0}))), -1, KELPD_ECH_NONE},
        {"cut inside the suite", cat(sn, ech_ext({0, 0, 1})), -1, KELPD_ECH_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes records = frame(hello(c.extensions), 16384);
        std::string name;
        int ech = -1;
        EXPECT_EQ(read_ech(records, &name, &ech), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(name, "cloudflare-ech.com");
        }
        if (c.rc != -1) {
            EXPECT_EQ(ech, c.ech);
        }
        // The name alone is read as before, whatever follows it.
        if (c.rc == 1 && c.extensions[0] == 0 && c.extensions[1] == 0) {
            EXPECT_EQ(sni(records, records.size()).rc, 1);
        }
    }
}

TEST(SniEch, NeedsTheWholeHelloAndSplitsAnywhere)
{
    Bytes records = frame(hello(cat(server_name_ext({{0, "a.example"}}), ech_ext(ech_outer(32, 300)))), 7);
    for (size_t n = 0; n < records.size(); ++n) {
        char out[256];
        int ech = -1;
        ASSERT_EQ(kelpd_hello_read(records.data(), n, out, sizeof out, &ech), 0) << "prefix " << n;
    }
    std::string name;
    int ech = -1;
    EXPECT_EQ(read_ech(records, &name, &ech), 1);
    EXPECT_EQ(name, "a.example");
    EXPECT_EQ(ech, KELPD_ECH_OUTER);
}

TEST(SniEch, RealHellosCarryNone)
{
    for (const char *f : {"tls13_example.bin", "tls12_mixed_case.bin", "no_sni.bin", "long_label_alpn.bin"}) {
        Bytes b = read_fixture(f);
        ASSERT_FALSE(b.empty()) << f;
        std::string name;
        int ech = -1;
        int rc = read_ech(b, &name, &ech);
        EXPECT_EQ(rc, sni(b, b.size()).rc) << f;
        EXPECT_EQ(ech, KELPD_ECH_NONE) << f;
    }
}
