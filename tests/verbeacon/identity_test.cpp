// Tests of the identity getters and of MD5: the digest against RFC 1321's
// own suite and against md5sum, the check characters of the box
// identifier, the hardware address of a real bridge in a private network
// namespace, and the build text, action address and record fields.
#include "zvGetHardwareInfo.h"
#include "zvMd5.h"
#include "zvplatform.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

std::string md5_hex(const std::string &data)
{
    uint8_t d[ZV_MD5_DIGEST_SIZE];
    zv_md5(data.data(), data.size(), d);
    return hex(d, sizeof d);
}

// ---------------------------------------------------------------------------
// MD5

TEST(Md5, Rfc1321TestSuite)
{
    const std::vector<std::pair<std::string, std::string>> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[text, digest] : suite) EXPECT_EQ(md5_hex(text), digest) << '"' << text << '"';
}

TEST(Md5, PiecesGiveTheSameDigestAsOneBuffer)
{
    // Every split point of a 150-byte message, across the 56- and 64-byte
    // boundaries of the padding.
    std::string msg;
    for (int i = 0; i < 150; ++i) msg.push_back(static_cast<char>(i * 7 + 3));
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
        zv_md5_ctx ctx;
        zv_md5_init(&ctx);
        zv_md5_update(&ctx, msg.data(), cut);
        zv_md5_update(&ctx, msg.data() + cut, msg.size() - cut);
        uint8_t d[16];
        zv_md5_final(&ctx, d);
        ASSERT_EQ(hex(d, 16), md5_hex(msg)) << cut;
    }
}

TEST(Md5, AgreesWithMd5sumOnRandomInputs)
{
    if (zvtest::run("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "md5sum not installed";
    const std::string dir = zvtest::path("md5");
    ASSERT_EQ(zvtest::run("mkdir -p '" + dir + "'"), 0);
    std::mt19937 rng(20261220);
    constexpr int kInputs = 400;
    std::vector<std::string> inputs;
    for (int i = 0; i < kInputs; ++i) {
        std::string s(i < 201 ? static_cast<size_t>(i) : rng() % 201, '\0');
        for (char &c : s) c = static_cast<char>(rng());
        inputs.push_back(s);
        char name[32];
        snprintf(name, sizeof name, "/in%03d", i);
        FILE *f = fopen((dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
    }
    // One md5sum over all files; its lines come in the order of the names.
    FILE *p = popen(("cd '" + dir + "' && md5sum in*").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    int i = 0;
    while (fgets(line, sizeof line, p)) {
        ASSERT_LT(i, kInputs);
        EXPECT_EQ(std::string(line, 32), md5_hex(inputs[i])) << "input " << i << " of length " << inputs[i].size();
        ++i;
    }
    pclose(p);
    EXPECT_EQ(i, kInputs);
}

// ---------------------------------------------------------------------------
// MakeCheckSum and the box identifier

TEST(BoxId, CheckCharactersCoverExactlyTwelveBytes)
{
    struct Case {
        std::string text;       // what MakeCheckSum is given
        std::string digested;   // the 12 bytes it must digest
    };
    const std::vector<Case> cases = {
        {"001122AABBCC", "001122AABBCC"},
        {"001122AABBCCDDEE", "001122AABBCC"}, // only the first 12 characters
        {"ABC", std::string("ABC") + std::string(9, '\0')},
        {"", std::string(12, '\0')},
    };
    for (const Case &c : cases) {
        char out[32];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(MakeCheckSum(c.text.c_str(), out), 0);
        uint8_t d[16];
        zv_md5(c.digested.data(), 12, d);
        char check[5];
        snprintf(check, sizeof check, "%02X%02X", d[0], d[1]);
        std::string expected = c.digested + check + std::string(1, '\0');
        EXPECT_EQ(std::string(out, 17), expected) << c.text;
        EXPECT_EQ(out[17], 'Z') << "wrote past 17 bytes";
    }
    char out[17];
    MakeCheckSum("001122AABBCC", out);
    EXPECT_STREQ(out, "001122AABBCC0B09");
}

// Runs fn in a child process inside a fresh network namespace, optionally
// with bridge br0 of the given address; the child's text comes back.
// Returns false when no network namespace can be made.
bool in_private_network(const char *br0_address, std::string (*fn)(), std::string *result)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (br0_address) {
            std::string cmd = std::string("ip link add br0 type bridge && ip link set br0 address ") +
                              br0_address + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) _exit(78);
        }
        std::string s = fn();
        (void)!write(fds[1], s.data(), s.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *result = out;
    return true;
}

std::string box_id_bytes()
{
    char id[32];
    memset(id, 'Z', sizeof id);
    int rc = zvGetBoxID(id);
    return std::to_string(rc) + ":" + std::string(id, 18);
}

std::string mac_cut_to_seven()
{
    char mac[8];
    memset(mac, 'Z', sizeof mac);
    int rc = zv_get_box_mac(mac, 7);
    return std::to_string(rc) + ":" + std::string(mac, 8);
}

TEST(BoxId, FromTheBridgeOfAPrivateNetwork)
{
    std::string got;
    if (!in_private_network("00:11:22:aa:bb:cc", box_id_bytes, &got))
        GTEST_SKIP() << "cannot make a network namespace with a bridge (needs root and iproute2)";
    EXPECT_EQ(got, std::string("0:001122AABBCC0B09") + '\0' + 'Z');

    ASSERT_TRUE(in_private_network("00:11:22:aa:bb:cc", mac_cut_to_seven, &got));
    EXPECT_EQ(got, std::string("0:001122") + '\0' + 'Z');

    // Without br0: result 0 and an empty identifier, all 17 bytes written.
    ASSERT_TRUE(in_private_network(nullptr, box_id_bytes, &got));
    EXPECT_EQ(got, "0:" + std::string(17, '\0') + 'Z');
    ASSERT_TRUE(in_private_network(nullptr, mac_cut_to_seven, &got));
    EXPECT_EQ(got, "-1:" + std::string(8, 'Z'));
}

// ---------------------------------------------------------------------------
// Build text, version, action address

TEST(BoxBuild, FromTheVersionFileAsRead)
{
    struct Case {
        const char *name;
        bool present;
        std::string content;
        std::string expected; // the 32 bytes written
    };
    std::string forty(40, 'b');
    for (int i = 0; i < 40; ++i) forty[i] = static_cast<char>('A' + i % 26);
    const std::vector<Case> cases = {
        {"missing", false, "", "1000" + std::string(27, '\0') + 'Z'},
        {"empty", true, "", std::string(32, '\0')},
        {"line_end_kept", true, "V1.2.3\n", "V1.2.3\n" + std::string(25, '\0')},
        {"thirty_one", true, forty.substr(0, 31), forty.substr(0, 31) + '\0'},
        {"forty_cut", true, forty, forty.substr(0, 31) + '\0'},
        {"zero_byte", true, std::string("AB\0CD", 5), std::string("AB\0CD", 5) + std::string(27, '\0')},
    };
    for (const Case &c : cases) {
        zvtest::remove_file("etc/version");
        if (c.present) zvtest::write_file("etc/version", c.content);
        char buf[40];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(zvGetBoxBuild(buf), 0);
        EXPECT_EQ(std::string(buf, 32), c.expected) << c.name;
        EXPECT_EQ(std::string(buf + 32, 8), std::string(8, 'Z')) << c.name;
        EXPECT_EQ(strlen(buf) <= 31, true);
    }
    zvtest::remove_file("etc/version");
}

TEST(BoxVersion, IsOnePointOne)
{
    char buf[40];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(zvGetBoxVersion(buf), 0);
    EXPECT_EQ(std::string(buf, 32), "1.1" + std::string(28, '\0') + 'Z');
}

TEST(BoxActionUrl, FromTheStore)
{
    struct Case {
        const char *name;
        const char *store; // file content, nullptr for no file
        int rc;
        std::string value; // when rc is 0
    };
    const std::string u255 = "http://a/" + std::string(246, 'x');
    const std::string u256 = u255 + "y";
    const std::string s255 = "[summary]\nbox_action_url=" + u255 + "\n";
    const std::string s256 = "[summary]\nbox_action_url=" + u256 + "\n";
    const std::vector<Case> cases = {
        {"no_store", nullptr, -1, ""},
        {"no_key", "[summary]\nother=1\n", -1, ""},
        {"other_module", "[url_filtering]\nbox_action_url=http://x/\n", -1, ""},
        {"empty_value", "[summary]\nbox_action_url=\n", 0, ""},
        {"percent", "[summary]\nbox_action_url=http://x/%2F%s%n\n", 0, "http://x/%2F%s%n"},
        {"just_fits", s255.c_str(), 0, u255},
        {"too_long_is_absent", s256.c_str(), -1, ""},
        {"damaged_store", "\xff\xfe[summary\nbox_action_url=http://bad/\n\x00\x01", -1, ""},
    };
    for (const Case &c : cases) {
        zvtest::remove_file("etc/zv.conf");
        if (c.store) zvtest::write_file("etc/zv.conf", c.store);
        char buf[300];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(zvGetBoxActionURL(buf), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf), c.value) << c.name;
            EXPECT_EQ(buf[c.value.size() + 1], 'Z') << c.name << ": wrote past the value";
        } else {
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << c.name;
        }
    }
    zvtest::remove_file("etc/zv.conf");
}

// The address is read without building the whole store: on every file the
// store itself can be given, the result is the one the store gives.
TEST(BoxActionUrl, ReadsAsTheStoreReads)
{
    const std::string u255 = "http://a/" + std::string(246, 'x');
    const std::string files[] = {
        "",
        "box_action_url=http://before-any-module/\n",
        "[summary]\nbox_action_url=http://x/",                          // no last line end
        "[summary]\r\nbox_action_url=http://crlf/\r\n",
        "[summary]\nbox_action_url=http://first/\nbox_action_url=http://second/\n",
        "[summary]\nbox_action_url=bad\\q\nbox_action_url=http://after-a-bad-escape/\n",
        "[summary]\nbox_action_url=\\x00\nbox_action_url=http://after-x00/\n",
        "[summary]\nbox_action_url=a\\x4\n[summary]\nbox_action_url=http://second-section/\n",
        "[summary]\nbox_action_url=http://a/\\x41\\n\\r\\t\\\\b\n",
        "[summary]\n[bad name]\nbox_action_url=http://under-a-bad-header/\n",
        "[summary]\n[summary\nbox_action_url=http://under-an-unclosed-header/\n",
        "[summary]\n box_action_url=http://indented/\nbox_action_url =http://blank/\n",
        "[summary]\n#box_action_url=http://comment/\n;x\nbox_action_url=http://y/\n",
        "[summaryx]\nbox_action_url=http://other/\n[summary]\nbox_action_url=http://right/\n",
        "[summary]\nbox_action_url_2=http://longer-key/\nbox_action_urlx=1\n",
        "[summary]\nbox_action_url=" + u255 + "\n",
        "[summary]\nbox_action_url=" + u255 + "y\nbox_action_url=http://shadowed/\n",
        "[summary]\nbox_action_url=" + std::string(254, 'a') + "\\x41\n",
        "[summary]\nbox_action_url=" + std::string(255, 'a') + "\\x41\n",
        std::string("[summary]\nbox_action_url=http://nul/\0x\n", 36),
        std::string("[summary]\nbox_action_url=http://with\0nul/\nbox_action_url=http://ok/\n", 68),
        "\xef\xbb\xbf[summary]\nbox_action_url=http://bom/\n[summary]\nbox_action_url=http://later/\n",
    };
    for (const std::string &file : files) {
        zvtest::write_file("etc/zv.conf", file);
        int expected_rc = -1;
        std::string expected;
        zvcfg_handle *h = zvcfg_open(zv_path(ZV_PATH_CONF), 0);
        if (h) {
            const char *v = zvcfg_get_param_value(h, "summary", "box_action_url", 0);
            if (v && strlen(v) < ZV_BOX_ACTION_URL_SIZE) {
                expected_rc = 0;
                expected = v;
            }
            zvcfg_close(h);
        }
        char buf[300] = {};
        int rc = zvGetBoxActionURL(buf);
        EXPECT_EQ(rc, expected_rc) << file;
        if (rc == 0 && expected_rc == 0) {
            EXPECT_EQ(std::string(buf), expected) << file;
        }
    }
    zvtest::remove_file("etc/zv.conf");
}

// ---------------------------------------------------------------------------
// Fields of the shared configuration record

class RecordFields : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
    }
};

TEST_F(RecordFields, EmptyBeforeAnyLoad)
{
    char vid[24], ip[70];
    memset(vid, 'Z', sizeof vid);
    memset(ip, 'Z', sizeof ip);
    EXPECT_EQ(zvGetVendorID(vid), 0);
    EXPECT_EQ(zvGetBoxIp(ip), 0);
    EXPECT_EQ(std::string(vid, 20), std::string(19, '\0') + 'Z');
    EXPECT_EQ(std::string(ip, 64), std::string(63, '\0') + 'Z');
}

TEST_F(RecordFields, FromTheLoadedRecord)
{
    zvtest::write_file("etc/zv.conf", "[hardwareinfo]\nvendor_id=VEND0123456789AB\nbox_ip=10.11.12.13\n");
    zvLoadUrlFilterConf(zvtest::path("etc/zv.conf").c_str());
    memset(&UrlFilterConfig, 0, sizeof UrlFilterConfig); // the getters refresh it
    char vid[24], ip[70];
    memset(vid, 'Z', sizeof vid);
    memset(ip, 'Z', sizeof ip);
    EXPECT_EQ(zvGetVendorID(vid), 0);
    EXPECT_EQ(zvGetBoxIp(ip), 0);
    EXPECT_EQ(std::string(vid, 20), "VEND0123456789AB" + std::string(3, '\0') + 'Z');
    EXPECT_EQ(std::string(ip, 64), "10.11.12.13" + std::string(52, '\0') + 'Z');
    zvtest::remove_file("etc/zv.conf");
}

TEST_F(RecordFields, UnterminatedFieldsWrittenByAnotherProcessAreCut)
{
    // A foreign writer may leave the fields without their zero.
    struct UrlFilterConfig record;
    memset(&record, 0, sizeof record);
    memset(record.hw_vendor_id, 'V', sizeof record.hw_vendor_id);
    memset(record.box_ip, '9', sizeof record.box_ip);
    memset(record.pad2, 'P', sizeof record.pad2);
    ASSERT_EQ(CopyLocalToUrlConf(&record), 0);
    char vid[24], ip[70];
    memset(vid, 'Z', sizeof vid);
    memset(ip, 'Z', sizeof ip);
    zvGetVendorID(vid);
    zvGetBoxIp(ip);
    EXPECT_EQ(std::string(vid, 20), std::string(16, 'V') + std::string(3, '\0') + 'Z');
    EXPECT_EQ(std::string(ip, 64), std::string(15, '9') + std::string(48, '\0') + 'Z');
}

} // namespace
