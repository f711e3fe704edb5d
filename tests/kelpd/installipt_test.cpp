// The hook script against the real nftables of a network namespace of the
// test's own, with a stand-in daemon beside it: install starts or signals
// kelpd and puts the rules in, remove takes them out and signals; both are
// idempotent, read kelpd's settings from the store, refuse malformed ones
// and leave every other table alone.
#include "zvtest.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// A daemon stand-in: it puts itself in the background in a process group
// of its own, writes the pid file, and logs its start and every SIGHUP.
const char kStandin[] = R"(#!/bin/sh
if [ "${1:-}" != --run ]; then
    setsid "$0" --run "$@" </dev/null >/dev/null 2>&1 &
    exit 0
fi
echo $$ > "$ZV_ROOT/var/run/kelpd.pid"
echo start >> "$ZV_ROOT/standin.log"
trap 'echo hup >> "$ZV_ROOT/standin.log"' HUP
trap 'rm -f "$ZV_ROOT/var/run/kelpd.pid"; exit 0' TERM
while :; do sleep 1 & wait $!; done
)";

// Alive and not a zombie (a stand-in the script left behind is reaped by
// whoever inherits it, not by the test).
bool alive(pid_t pid)
{
    std::string stat = zvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(") ");
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

std::string bin() { return zvtest::path("bin"); }

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class InstallIpt : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The rules and the bridge exist only in this namespace.
        if (unshare(CLONE_NEWNET) != 0) return;
        if (zvtest::run("command -v nft >/dev/null && ip link add br0 type bridge && ip link set br0 up") != 0)
            return;
        mkdir(bin().c_str(), 0755);
        zvtest::run("cp " KELPD_INSTALLIPT " " + bin() + "/installipt.sh && ln -sf " KELPD_ZVCFG " " + bin() +
                    "/zvcfg");
        std::ofstream(bin() + "/kelpd") << kStandin;
        chmod((bin() + "/kelpd").c_str(), 0755);
        ready_ = true;
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << "needs root, nft and network namespaces";
        zvtest::remove_file("standin.log");
        zvtest::remove_file("etc/zv.conf");
    }

    void TearDown() override
    {
        stop_standin();
        zvtest::run("nft flush ruleset");
    }

    static int script(const std::string &verb, const std::string &env = "")
    {
        return zvtest::run(env + " " + bin() + "/installipt.sh " + verb + " 2>/dev/null");
    }

    static std::string table() { return zvtest::capture("nft list table inet kelpd 2>/dev/null"); }
    static std::string ruleset() { return zvtest::capture("nft list ruleset"); }
    static std::string log() { return zvtest::read_file(zvtest::path("standin.log")); }

    static pid_t standin_pid()
    {
        std::string text = zvtest::read_file(zvtest::path("var/run/kelpd.pid"));
        pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
        return pid > 1 && alive(pid) ? pid : 0;
    }

    // The stand-in was started by the script on the test's behalf: it is
    // stopped by its pid (and its group, which it made).
    static void stop_standin()
    {
        pid_t pid = standin_pid();
        if (pid == 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100 && alive(pid); i++) usleep(20000);
    }

    static void set(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(zvtest::run(bin() + "/zvcfg -f " + zvtest::path("etc/zv.conf") + " set kelpd " + key + " '" +
                              value + "'"),
                  0);
    }

    static inline bool ready_ = false;
};

TEST_F(InstallIpt, InstallStartsThenSignalsKelpdRemoveKeepsIt)
{
    ASSERT_EQ(script("install"), 0);
    pid_t pid = standin_pid();
    ASSERT_NE(pid, 0) << "install did not leave a running kelpd";
    EXPECT_EQ(log(), "start\n");
    std::string rules = table();
    for (const char *line : {"iifname \"br0\" fib daddr type local return",
                             "iifname \"br0\" meta nfproto ipv4 tcp dport 80 redirect to :3129",
                             "iifname \"br0\" meta nfproto ipv4 tcp dport 443 redirect to :3130",
                             "iifname \"br0\" udp dport 443 reject", "tcp dport { 80, 443 } reject with tcp reset",
                             "type nat hook prerouting", "type filter hook forward"})
        EXPECT_NE(rules.find(line), std::string::npos) << line << "\n" << rules;

    // Again: the same rules once, the same daemon, which reloads.
    ASSERT_EQ(script("install"), 0);
    EXPECT_EQ(table(), rules);
    EXPECT_EQ(count(ruleset(), "table inet kelpd"), 1);
    EXPECT_EQ(standin_pid(), pid);
    for (int i = 0; i < 100 && log() != "start\nhup\n"; i++) usleep(20000);
    EXPECT_EQ(log(), "start\nhup\n");

    // Remove: no rules, the daemon stays for the explicit proxy and reloads.
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(table(), "");
    EXPECT_EQ(ruleset().find("kelpd"), std::string::npos);
    EXPECT_EQ(standin_pid(), pid);
    for (int i = 0; i < 100 && log() != "start\nhup\nhup\n"; i++) usleep(20000);
    EXPECT_EQ(log(), "start\nhup\nhup\n");
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(table(), "");
}

TEST_F(InstallIpt, OtherTablesAreNeverTouched)
{
    ASSERT_EQ(zvtest::run("nft -f - <<'EOF'\n"
                          "table ip nat { chain pre { type nat hook prerouting priority dstnat; "
                          "tcp dport 8080 redirect to :80; }; }\n"
                          "table inet filter { chain forward { type filter hook forward priority filter; "
                          "policy accept; udp dport 53 counter accept; }; }\n"
                          "table inet kelpd_other { chain c { tcp dport 443 counter; }; }\n"
                          "EOF"),
              0);
    std::string before = ruleset();
    ASSERT_EQ(script("install"), 0);
    ASSERT_EQ(script("install"), 0);
    std::string installed = ruleset();
    EXPECT_NE(installed.find(before), std::string::npos) << "the other tables changed";
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(ruleset(), before);
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(ruleset(), before);
}

TEST_F(InstallIpt, PortsAndInterfaceComeFromTheStore)
{
    struct Case {
        std::string lan, http, tls;
        std::string want_lan, want_http, want_tls;
    } cases[] = {
        {"lan7", "8081", "8443", "lan7", "8081", "8443"},
        {"eth0.2", "1", "65535", "eth0.2", "1", "65535"},
        // Malformed values take the defaults and never reach nft as text.
        {"br0\" accept; flush ruleset; \"", "80 redirect to :1", "70000", "br0", "3129", "3130"},
        {"-x", "0", "08443", "br0", "3129", "3130"},
        {"averyveryverylongname", "", "443x", "br0", "3129", "3130"},
    };
    ASSERT_EQ(zvtest::run("nft add table inet bystander"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lan);
        set("lan_interface", c.lan);
        set("http_port", c.http);
        set("tls_port", c.tls);
        ASSERT_EQ(script("install"), 0);
        std::string rules = table();
        std::string lan = "iifname \"" + c.want_lan + "\"";
        EXPECT_EQ(count(rules, lan), 5) << rules;
        EXPECT_NE(rules.find("tcp dport 80 redirect to :" + c.want_http + "\n"), std::string::npos) << rules;
        EXPECT_NE(rules.find("tcp dport 443 redirect to :" + c.want_tls + "\n"), std::string::npos) << rules;
        EXPECT_NE(ruleset().find("table inet bystander"), std::string::npos);
    }
}

TEST_F(InstallIpt, PidFileOfAnotherProcessIsNotSignalled)
{
    // A process of the test's own whose pid a stale pid file holds.
    pid_t other = fork();
    if (other == 0) {
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    zvtest::write_file("var/run/kelpd.pid", std::to_string(other) + "\n");
    ASSERT_EQ(script("install"), 0);
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other process was signalled";
    pid_t pid = standin_pid();
    EXPECT_NE(pid, 0);
    EXPECT_NE(pid, other);
    EXPECT_EQ(log(), "start\n");
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
}

// A kelpd that does not lead its process group (started by hand inside
// another program's group): only kelpd is signalled, not the others.
TEST_F(InstallIpt, GroupNotLedByKelpdIsNotSignalled)
{
    pid_t leader = fork();
    if (leader == 0) {
        setpgid(0, 0);
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(leader, 0);
    setpgid(leader, leader);
    pid_t daemon = fork();
    if (daemon == 0) {
        setpgid(0, leader);
        std::string program = bin() + "/kelpd";
        execl(program.c_str(), "kelpd", "--run", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 100 && standin_pid() != daemon; i++) usleep(20000);
    ASSERT_EQ(standin_pid(), daemon);
    ASSERT_EQ(getpgid(daemon), leader);

    ASSERT_EQ(script("install"), 0);
    for (int i = 0; i < 100 && log() != "start\nhup\n"; i++) usleep(20000);
    EXPECT_EQ(log(), "start\nhup\n");
    int status = 0;
    EXPECT_EQ(waitpid(leader, &status, WNOHANG), 0) << "the group's leader was signalled";
    kill(daemon, SIGTERM);
    waitpid(daemon, &status, 0);
    kill(leader, SIGKILL);
    waitpid(leader, &status, 0);
}

TEST_F(InstallIpt, FailuresAreReported)
{
    EXPECT_EQ(script(""), 2);
    EXPECT_EQ(script("reload"), 2);
    EXPECT_EQ(script("install", "KELPD_NFT=/nonexistent/nft"), 1);
    EXPECT_EQ(script("remove", "KELPD_NFT=/nonexistent/nft"), 1);
    stop_standin();
    // No daemon to start: the rules still go in (the web stays closed, not
    // open without a filter), and the failure is reported.
    EXPECT_EQ(script("install", "KELPD_PROGRAM=/nonexistent/kelpd"), 1);
    EXPECT_NE(table().find("redirect to :3129"), std::string::npos);
}

}  // namespace
