// Tests of the verbeacon program as the web server runs it: the built
// program with its environment and standard input, byte-exact replies for a
// table of requests and stores, the box identifier of a real bridge in a
// private network namespace, and the program behind a real lighttpd.
#include "zvGetHardwareInfo.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
    int status = -1; // exit status, -1 when it did not exit
    std::string out;
};

// Runs argv with CONTENT_LENGTH set (or unset) and input on standard input.
// With hold_open the writing end stays open until the program has exited,
// as a client that announced more than it sends keeps its connection; the
// program is killed after 20 s (it then reports status -1).
ProgramRun run_program(const std::vector<std::string> &argv, const std::optional<std::string> &content_length,
                const std::string &input, bool hold_open = false)
{
    int in[2], out[2];
    ProgramRun r;
    if (pipe(in) != 0 || pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        if (content_length) setenv("CONTENT_LENGTH", content_length->c_str(), 1);
        else unsetenv("CONTENT_LENGTH");
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN); // the program may stop reading early
    (void)!write(in[1], input.data(), input.size());
    if (!hold_open) close(in[1]);
    char buf[4096];
    for (int waited = 0;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0) {
            if ((waited += 100) >= 20000) {
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (hold_open) close(in[1]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The program as words of a command line, and as a shell command: through
// the emulator in a cross build.
std::vector<std::string> verbeacon_argv()
{
    std::vector<std::string> argv;
    std::string emulator = ZV_TEST_EMULATOR, word;
    for (char c : emulator + " ") {
        if (c != ' ') {
            word.push_back(c);
        } else if (!word.empty()) {
            argv.push_back(word);
            word.clear();
        }
    }
    argv.push_back(VERBEACON_PROGRAM);
    return argv;
}

std::string verbeacon_shell()
{
    const std::string emulator = ZV_TEST_EMULATOR;
    return (emulator.empty() ? "" : emulator + " ") + "'" + VERBEACON_PROGRAM + "'";
}

ProgramRun run_verbeacon(const std::optional<std::string> &content_length, const std::string &input)
{
    return run_program(verbeacon_argv(), content_length, input);
}

std::string header(size_t body_length)
{
    return "Content-Length: " + std::to_string(body_length) +
           "\r\nContent-Type: text/plain\r\nServer: KORVA router\r\nConnection: Close\r\n\r\n";
}

const std::string kEmptyReply = header(0);

struct Values {
    std::string vid, box_id, ip, build = "1000", url;
};

std::string default_url(const Values &v)
{
    std::string u = "http://" ZV_DASHBOARD_HOST "/dashboard/redirect.aspx?BOXID=" + v.box_id + "&VID=" + v.vid;
    return u.substr(0, 254);
}

std::string full_reply(const Values &v)
{
    std::string body = "[routerversion]\r\nversion=1.1\r\nbuild=1034/" + v.build + "\r\nconfigurl=" + v.ip +
                       "\r\nvid=" + v.vid + "\r\nboxid=" + v.box_id + "\r\nspyware=0\r\nurl=" +
                       (v.url.empty() ? default_url(v) : v.url);
    return header(body.size()) + body;
}

// The box identifier in this process's network namespace, which the
// program shares (the namespace test below checks a real address).
std::string local_box_id()
{
    char id[17];
    zvGetBoxID(id);
    return id;
}

class Verbeacon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::remove_file("etc/zv.conf");
        zvtest::remove_file("etc/version");
    }
    void TearDown() override
    {
        zvtest::remove_file("etc/zv.conf");
        zvtest::remove_file("etc/version");
    }
    // Writes the store and publishes the record from it, as the daemon's
    // loader does on the router.
    static void store_and_load(const std::string &text)
    {
        zvtest::write_file("etc/zv.conf", text);
        zvLoadUrlFilterConf(zvtest::path("etc/zv.conf").c_str());
    }
};

TEST_F(Verbeacon, RequestsByContentLengthAndBody)
{
    store_and_load("[hardwareinfo]\nvendor_id=USS1003002\nbox_ip=192.168.0.1\n");
    Values v{"USS1003002", local_box_id(), "192.168.0.1"};
    const std::string full = full_reply(v);
    struct Case {
        const char *name;
        std::optional<std::string> content_length;
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"exact", "15", "GetBuildVersion", 0, full},
        {"missing_length", std::nullopt, "GetBuildVersion", 1, ""},
        {"empty_length", "", "GetBuildVersion", 0, kEmptyReply},
        {"zero_length", "0", "GetBuildVersion", 0, kEmptyReply},
        {"negative_length", "-15", "GetBuildVersion", 0, kEmptyReply},
        {"not_a_number", "abc", "GetBuildVersion", 0, kEmptyReply},
        {"huge_length", "99999999999999999999999", "GetBuildVersion", 0, full},
        {"huge_negative", "-99999999999999999999999", "GetBuildVersion", 0, kEmptyReply},
        {"blank_and_sign", " +15", "GetBuildVersion", 0, full},
        {"number_then_text", "15abc", "GetBuildVersion", 0, full},
        {"five_reads_getbu", "5", "GetBuildVersion", 0, kEmptyReply},
        {"fourteen", "14", "GetBuildVersion", 0, kEmptyReply},
        {"body_longer_than_announced", "15", "GetBuildVersion and much more text follows here", 0, full},
        {"long_length_long_body", "4000", "GetBuildVersion" + std::string(4000, 'x'), 0, full},
        {"word_after_byte_30", "40", std::string(30, ' ') + "GetBuildVersion", 0, kEmptyReply},
        {"body_shorter_than_announced", "15", "GetBuild", 0, kEmptyReply},
        {"announced_more_word_complete", "30", "GetBuildVersion", 0, full},
        {"empty_body", "15", "", 0, kEmptyReply},
        {"wrong_word", "15", "GetBuildVersioN", 0, kEmptyReply},
        {"lower_case", "15", "getbuildversion", 0, kEmptyReply},
        {"zero_byte_inside", "15", std::string("GetBuild\0ersion", 15), 0, kEmptyReply},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_verbeacon(c.content_length, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.reply) << c.name;
    }
}

TEST_F(Verbeacon, BodyArrivingInPiecesIsGathered)
{
    // The web server may hand the body over in more than one write.
    store_and_load("[hardwareinfo]\nvendor_id=USS1003002\nbox_ip=192.168.0.1\n");
    ProgramRun r = run_program({"sh", "-c", "(printf GetBuild; sleep 0.3; printf Version) | " + verbeacon_shell()},
                               "15", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, full_reply({"USS1003002", local_box_id(), "192.168.0.1"}));
}

TEST_F(Verbeacon, RepliesForStoresAndVersionFiles)
{
    const std::string forty = "0123456789012345678901234567890123456789";
    const std::string u255 = "http://act/" + std::string(244, 'u');
    struct Case {
        const char *name;
        std::optional<std::string> store; // loaded into the record, and read for the action address
        std::optional<std::string> version;
        Values v;                         // box_id filled in below
    };
    std::vector<Case> cases = {
        {"nothing_loaded_no_files", std::nullopt, std::nullopt, {"", "", "", "1000", ""}},
        {"store_without_hardware_keys_uses_defaults", "[url_filtering]\nurl_filter_enable=1\n", std::nullopt,
         {"USS1003002", "", "192.168.0.1", "1000", ""}},
        {"damaged_store", std::string("\x01\xff[hardwareinfo\nvendor_id=X\n\0\0junk", 30), std::nullopt,
         {"USS1003002", "", "192.168.0.1", "1000", ""}},
        {"version_empty", "[hardwareinfo]\nvendor_id=V\nbox_ip=1.2.3.4\n", "", {"V", "", "1.2.3.4", "", ""}},
        {"version_line_end", "[hardwareinfo]\nvendor_id=V\n", "V7.1\n", {"V", "", "192.168.0.1", "V7.1\n", ""}},
        {"version_31", std::nullopt, forty.substr(0, 31), {"", "", "", forty.substr(0, 31), ""}},
        {"version_40", std::nullopt, forty, {"", "", "", forty.substr(0, 31), ""}},
        {"version_zero_byte", std::nullopt, std::string("AB\0CD\n", 6), {"", "", "", "AB", ""}},
        {"action_url_with_percent", "[summary]\nbox_action_url=http://x/a%2Fb?id=%s%n%d\n", std::nullopt,
         {"USS1003002", "", "192.168.0.1", "1000", "http://x/a%2Fb?id=%s%n%d"}},
        {"action_url_255", "[summary]\nbox_action_url=" + u255 + "\n", std::nullopt,
         {"USS1003002", "", "192.168.0.1", "1000", u255}},
        {"action_url_256_is_absent", "[summary]\nbox_action_url=" + u255 + "x\n", std::nullopt,
         {"USS1003002", "", "192.168.0.1", "1000", ""}},
        {"longest_values", "[hardwareinfo]\nvendor_id=VVVVVVVVVVVVVVVVVVVV\nbox_ip=255.255.255.255\n[summary]\nbox_action_url=" + u255 + "\n",
         forty, {"VVVVVVVVVVVVVVVV", "", "255.255.255.255", forty.substr(0, 31), u255}},
        {"percent_in_every_value", "[hardwareinfo]\nvendor_id=%s%s%s%n\nbox_ip=%n%n%n\n", "%s%n%x\n",
         {"%s%s%s%n", "", "%n%n%n", "%s%n%x\n", ""}},
    };
    const std::string id = local_box_id();
    for (Case &c : cases) {
        zvtest::clear_ipc();
        zvtest::remove_file("etc/zv.conf");
        zvtest::remove_file("etc/version");
        if (c.store) store_and_load(*c.store);
        if (c.version) zvtest::write_file("etc/version", *c.version);
        c.v.box_id = id;
        ProgramRun r = run_verbeacon("15", "GetBuildVersion");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, full_reply(c.v)) << c.name;
        // Content-Length always counts the bytes that follow the header.
        size_t end = r.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")),
                  "Content-Length: " + std::to_string(r.out.size() - end - 4))
            << c.name;
        EXPECT_LE(r.out.size() - end - 4, 417u) << c.name;
    }
}

TEST_F(Verbeacon, BoxIdOfTheBridgeInAPrivateNetwork)
{
    if (zvtest::run("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "unshare or ip not installed";
    if (zvtest::run("unshare --net true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces (needs root)";
    store_and_load("[hardwareinfo]\nvendor_id=USS1003002\nbox_ip=192.168.0.1\n");
    ProgramRun with = run_program({"unshare", "--net", "sh", "-c",
                                   "ip link add br0 type bridge && ip link set br0 address 00:11:22:aa:bb:cc && exec " +
                                       verbeacon_shell()},
                                  "15", "GetBuildVersion");
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.out, full_reply({"USS1003002", "001122AABBCC0B09", "192.168.0.1"}));
    EXPECT_NE(with.out.find("\r\nboxid=001122AABBCC0B09\r\n"), std::string::npos);
    EXPECT_NE(with.out.find("?BOXID=001122AABBCC0B09&VID=USS1003002"), std::string::npos);

    ProgramRun without = run_program({"unshare", "--net", "sh", "-c", "exec " + verbeacon_shell()}, "15", "GetBuildVersion");
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.out, full_reply({"USS1003002", "", "192.168.0.1"}));
    EXPECT_NE(without.out.find("\r\nboxid=\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Behind lighttpd

using zvtest::capture;

class BehindLighttpd : public Verbeacon {
protected:
    void SetUp() override
    {
        Verbeacon::SetUp();
        if (IsSkipped()) return;
        const std::string missing = zvtest::Httpd::missing();
        if (!missing.empty()) GTEST_SKIP() << missing;

        // The installed layout: www/cgi-bin/verbeacon.
        web_ = zvtest::path("web");
        ASSERT_EQ(zvtest::run("rm -rf '" + web_ + "' && mkdir -p '" + web_ + "/www/cgi-bin' && cp '" +
                              std::string(VERBEACON_PROGRAM) + "' '" + web_ + "/www/cgi-bin/verbeacon'"),
                  0);
        if (!std::string(ZV_TEST_EMULATOR).empty()) {
            // A router build cannot run here by itself: the installed name
            // becomes a script that runs it through the emulator.
            zvtest::write_file("web/www/cgi-bin/verbeacon",
                               "#!/bin/sh\nexec " + verbeacon_shell() + "\n");
            chmod((web_ + "/www/cgi-bin/verbeacon").c_str(), 0755);
        }
        if (!httpd_.start(web_ + "/www", {{"ZV_ROOT", zvtest::root()}}))
            GTEST_SKIP() << "lighttpd did not start: " << httpd_.error_log();
    }

    void TearDown() override
    {
        httpd_.stop();
        Verbeacon::TearDown();
    }

    // curl's whole answer, status line and headers included.
    std::string request(const std::string &curl_args)
    {
        return capture("curl -s -i --max-time 20 " + curl_args + " '" + httpd_.url("/cgi-bin/verbeacon") + "'");
    }

    static std::string header_value(const std::string &answer, const std::string &name)
    {
        size_t p = answer.find("\r\n" + name + ": ");
        if (p == std::string::npos) return "(none)";
        p += name.size() + 4;
        return answer.substr(p, answer.find("\r\n", p) - p);
    }

    static std::string body_of(const std::string &answer)
    {
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "(no header end)" : answer.substr(end + 4);
    }

    std::string web_;
    zvtest::Httpd httpd_{zvtest::path("web/httpd")};
};

TEST_F(BehindLighttpd, PostGetBuildVersionGetsTheBlock)
{
    store_and_load("[hardwareinfo]\nvendor_id=USS1003002\nbox_ip=192.168.0.1\n"
                   "[summary]\nbox_action_url=http://act.example/x%2Fy?q=%s\n");
    zvtest::write_file("etc/version", "B2026.12\n");
    Values v{"USS1003002", local_box_id(), "192.168.0.1", "B2026.12\n", "http://act.example/x%2Fy?q=%s"};
    std::string expected = full_reply(v);
    std::string expected_body = expected.substr(expected.find("\r\n\r\n") + 4);

    std::string answer = request("-X POST --data-binary GetBuildVersion");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(answer, "Content-Type"), "text/plain");
    EXPECT_EQ(header_value(answer, "Server"), "KORVA router");
    EXPECT_EQ(body_of(answer), expected_body);
    EXPECT_EQ(header_value(answer, "Content-Length"), std::to_string(body_of(answer).size()));

    // A body that goes on after the word gets the same block.
    std::string longer = request("-X POST --data-binary GetBuildVersion" + std::string(200, 'z'));
    EXPECT_EQ(body_of(longer), expected_body);
    EXPECT_EQ(header_value(longer, "Content-Length"), std::to_string(expected_body.size()));
}

TEST_F(BehindLighttpd, OtherRequestsGetTheEmptyAnswer)
{
    store_and_load("[hardwareinfo]\nvendor_id=USS1003002\n");
    struct Case {
        const char *name;
        std::string curl_args;
    };
    const std::vector<Case> cases = {
        {"get", ""},
        {"empty_body", "-X POST --data-binary ''"},
        {"getbu", "-X POST --data-binary GetBu"},
        {"other_word", "-X POST --data-binary GetBuildNumber"},
        {"word_late_in_long_body", "-X POST --data-binary " + std::string(40, 'a') + "GetBuildVersion"},
    };
    for (const Case &c : cases) {
        std::string answer = request(c.curl_args);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(header_value(answer, "Content-Length"), "0") << c.name;
        EXPECT_EQ(header_value(answer, "Content-Type"), "text/plain") << c.name;
        EXPECT_EQ(body_of(answer), "") << c.name;
    }
}

// A client that announces more than it sends and keeps the connection open:
// the program waits a few seconds at most, then answers as for the body that
// arrived.
TEST_F(Verbeacon, ABodyShorterThanAnnouncedIsAnsweredAfterTheDeadline)
{
    ProgramRun r = run_program(verbeacon_argv(), "30", "GetBuildVersion", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[routerversion]\r\n"), std::string::npos) << r.out;
    r = run_program(verbeacon_argv(), "15", "GetBu", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kEmptyReply);
}

} // namespace
