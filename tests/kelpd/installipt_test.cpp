// The hook script against the real nftables of a network namespace of the
// test's own, with a stand-in daemon beside it: install starts or signals
// kelpd and puts the rules in, remove takes them out and signals; both are
// idempotent, read kelpd's settings from the store, refuse malformed ones
// and leave every other table alone. The router's dnsmasq is a stand-in
// restart program here (the namespace house runs the real one): install
// gives it our file once, remove takes it away, a failed restart is tried
// again.
#include "zvtest.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The dnsmasq restart program at its default place under the root: it
// logs each call, and fails while the file restart-fails exists.
const char kRestartStandin[] = R"(#!/bin/sh
echo "$*" >> "$ZV_ROOT/restarts.log"
[ ! -e "$ZV_ROOT/restart-fails" ]
)";

std::string bin() { return zvtest::path("bin"); }
std::string dns_file() { return zvtest::path("tmp/dnsmasq.d/kelpd.conf"); }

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
                    "/zvcfg && ln -sf " KELPD_ZVRESOLVE " " + bin() + "/zvresolve && mkdir -p " +
                    zvtest::path("etc/init.d"));
        std::ofstream(bin() + "/kelpd") << kStandin;
        chmod((bin() + "/kelpd").c_str(), 0755);
        std::ofstream(zvtest::path("etc/init.d/dnsmasq")) << kRestartStandin;
        chmod(zvtest::path("etc/init.d/dnsmasq").c_str(), 0755);
        ready_ = true;
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << "needs root, nft and network namespaces";
        zvtest::remove_file("standin.log");
        zvtest::remove_file("etc/zv.conf");
        zvtest::remove_file("restarts.log");
        zvtest::remove_file("restart-fails");
        // No name server in this namespace: the safe-search names resolve
        // through the hosts file or not at all.
        zvtest::write_file("etc/hosts", "");
        zvtest::run("rm -rf " + zvtest::path("tmp"));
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

    // The script's standard error too.
    static std::string script_log(const std::string &verb, const std::string &env = "")
    {
        return zvtest::capture(env + " " + bin() + "/installipt.sh " + verb + " 2>&1");
    }

    static std::string table() { return zvtest::capture("nft list table inet kelpd 2>/dev/null"); }
    static std::string ruleset() { return zvtest::capture("nft list ruleset"); }
    static std::string log() { return zvtest::read_file(zvtest::path("standin.log")); }
    static std::string restarts() { return zvtest::read_file(zvtest::path("restarts.log")); }

    // The lines of our dnsmasq file that are not comments.
    static std::vector<std::string> directives(const std::string &file)
    {
        std::vector<std::string> out;
        std::istringstream in(zvtest::read_file(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') out.push_back(line);
        return out;
    }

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
        std::string quoted;
        for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        ASSERT_EQ(zvtest::run(bin() + "/zvcfg -f " + zvtest::path("etc/zv.conf") + " set kelpd " + key + " '" +
                              quoted + "'"),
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
                             "iifname \"br0\" meta nfproto ipv4 tcp dport { 8000, 8008, 8080, 8081, 8443, 8888 } "
                             "redirect to :3131",
                             "iifname \"br0\" meta l4proto { tcp, udp } th dport 53 redirect to :53",
                             "iifname \"br0\" udp dport { 443, 853, 8000, 8008, 8080, 8081, 8443, 8888 } reject",
                             "iifname \"br0\" tcp dport 853 reject with tcp reset",
                             "tcp dport { 80, 443, 8000, 8008, 8080, 8081, 8443, 8888 } reject with tcp reset",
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
        std::string lan, http, tls, alt, dns;
        std::string want_lan, want_http, want_tls, want_alt, want_dns;
    } cases[] = {
        {"lan7", "8081", "8443", "9131", "5353", "lan7", "8081", "8443", "9131", "5353"},
        {"eth0.2", "1", "65535", "2", "65534", "eth0.2", "1", "65535", "2", "65534"},
        // Malformed values take the defaults and never reach nft as text.
        {"br0\" accept; flush ruleset; \"", "80 redirect to :1", "70000", "1 accept", "53;", "br0", "3129", "3130",
         "3131", "53"},
        {"-x", "0", "08443", "-1", "0x35", "br0", "3129", "3130", "3131", "53"},
        {"averyveryverylongname", "", "443x", "", "", "br0", "3129", "3130", "3131", "53"},
    };
    ASSERT_EQ(zvtest::run("nft add table inet bystander"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lan);
        set("lan_interface", c.lan);
        set("http_port", c.http);
        set("tls_port", c.tls);
        set("alt_port", c.alt);
        set("dns_port", c.dns);
        ASSERT_EQ(script("install"), 0);
        std::string rules = table();
        std::string lan = "iifname \"" + c.want_lan + "\"";
        EXPECT_EQ(count(rules, lan), 8) << rules;
        EXPECT_NE(rules.find("tcp dport 80 redirect to :" + c.want_http + "\n"), std::string::npos) << rules;
        EXPECT_NE(rules.find("tcp dport 443 redirect to :" + c.want_tls + "\n"), std::string::npos) << rules;
        EXPECT_NE(rules.find("8888 } redirect to :" + c.want_alt + "\n"), std::string::npos) << rules;
        EXPECT_NE(rules.find("th dport 53 redirect to :" + c.want_dns + "\n"), std::string::npos) << rules;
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

// Two saves of the settings page in a row run the script twice at once:
// the runs take turns, so a remove that starts while an install is still
// at work takes the rules and the DNS settings away both, after it.
TEST_F(InstallIpt, RunsAtOnceTakeTurns)
{
    // Lookups that take a while, as over a slow uplink, put the rules and
    // the DNS settings of one run far apart.
    std::ofstream(bin() + "/slow-lookup") << "#!/bin/sh\nsleep 0.2\nexit 1\n";
    chmod((bin() + "/slow-lookup").c_str(), 0755);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        // The remove starts while the install looks names up.
        std::string run = "KELPD_ZVRESOLVE=" + bin() + "/slow-lookup " + bin() + "/installipt.sh ";
        zvtest::run(run + "install 2>/dev/null & sleep 0.05; " + run + "remove 2>/dev/null & wait");
        EXPECT_EQ(table(), "");
        EXPECT_EQ(zvtest::read_file(dns_file()), "") << "the DNS settings of the install after the remove";
        ASSERT_EQ(script("install"), 0);
    }
    EXPECT_NE(standin_pid(), 0);
}

// The safe-search names, each at an address of its own in the hosts file.
const char kSafeHosts[] = "192.0.2.50 forcesafesearch.google.com\n"
                          "192.0.2.51 restrict.youtube.com\n"
                          "192.0.2.52 strict.bing.com\n"
                          "192.0.2.53 safe.duckduckgo.com\n";

TEST_F(InstallIpt, DnsmasqGetsOurFileOnceAndLosesItOnRemove)
{
    zvtest::write_file("etc/hosts", kSafeHosts);
    ASSERT_EQ(script("install"), 0);
    EXPECT_EQ(restarts(), "restart\n");
    std::vector<std::string> lines = directives(dns_file());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "filter-rr=HTTPS");
    EXPECT_EQ(lines[1], "address=/use-application-dns.net/");
    EXPECT_EQ(lines[2], "address=/mask.icloud.com/");
    EXPECT_EQ(lines[3], "address=/mask-h2.icloud.com/");
    // Nothing else but the safe-search names: each engine's published
    // name at its address, and the engine's names pointed at it.
    std::string cnames;
    for (size_t i = 4; i < lines.size(); i++) {
        EXPECT_TRUE(lines[i].rfind("host-record=", 0) == 0 || lines[i].rfind("cname=", 0) == 0) << lines[i];
        if (lines[i].rfind("cname=", 0) == 0) cnames += lines[i] + "\n";
    }
    std::string text = zvtest::read_file(dns_file());
    for (const char *record : {"\nhost-record=forcesafesearch.google.com,192.0.2.50\n",
                               "\nhost-record=restrict.youtube.com,192.0.2.51\n",
                               "\nhost-record=strict.bing.com,192.0.2.52\n",
                               "\nhost-record=safe.duckduckgo.com,192.0.2.53\n"})
        EXPECT_NE(text.find(record), std::string::npos) << record;
    for (const char *name : {"=www.google.com,", ",www.google.co.uk,", ",www.google.de,", "=www.youtube.com,",
                             ",m.youtube.com,", "=www.bing.com,strict.bing.com\n", "=duckduckgo.com,"})
        EXPECT_NE(cnames.find(name), std::string::npos) << name;
    // dnsmasq itself takes it.
    if (zvtest::run("command -v dnsmasq >/dev/null") == 0) {
        EXPECT_EQ(zvtest::run("dnsmasq --test --conf-file=" + dns_file() + " 2>/dev/null"), 0);
    }

    // The same file again: dnsmasq is not restarted for nothing.
    ASSERT_EQ(script("install"), 0);
    EXPECT_EQ(zvtest::read_file(dns_file()), text);
    EXPECT_EQ(restarts(), "restart\n");

    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(zvtest::read_file(dns_file()), "");
    EXPECT_EQ(zvtest::capture("ls -A " + zvtest::path("tmp/dnsmasq.d")), "") << "scratch files left behind";
    EXPECT_EQ(restarts(), "restart\nrestart\n");
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(restarts(), "restart\nrestart\n");
}

TEST_F(InstallIpt, SafeSearchSettingAndFailedLookups)
{
    // Only Google's name resolves: the others are left as they are, each
    // with a line in the log.
    zvtest::write_file("etc/hosts", "192.0.2.50 forcesafesearch.google.com\n");
    std::string out = script_log("install");
    EXPECT_NE(out.find("restrict.youtube.com did not resolve; youtube left as it is"), std::string::npos) << out;
    EXPECT_NE(out.find("strict.bing.com did not resolve; bing left as it is"), std::string::npos) << out;
    EXPECT_NE(out.find("safe.duckduckgo.com did not resolve; duckduckgo left as it is"), std::string::npos) << out;
    std::string text = zvtest::read_file(dns_file());
    EXPECT_NE(text.find("host-record=forcesafesearch.google.com,192.0.2.50\n"), std::string::npos);
    EXPECT_EQ(text.find("youtube"), std::string::npos);
    EXPECT_EQ(text.find("bing"), std::string::npos);

    // Google's name stops resolving (or resolves to nothing usable): the
    // address the file had stands; Bing's now resolves.
    zvtest::write_file("etc/hosts", "0.0.0.0 forcesafesearch.google.com\n192.0.2.52 strict.bing.com\n");
    out = script_log("install");
    EXPECT_NE(out.find("forcesafesearch.google.com did not resolve; google keeps the address it had, 192.0.2.50"),
              std::string::npos)
        << out;
    text = zvtest::read_file(dns_file());
    EXPECT_NE(text.find("host-record=forcesafesearch.google.com,192.0.2.50\n"), std::string::npos);
    EXPECT_NE(text.find("host-record=strict.bing.com,192.0.2.52\n"), std::string::npos);
    EXPECT_EQ(restarts(), "restart\nrestart\n");

    // Off: no safe-search names at all, nothing looked up.
    set("safe_search", "0");
    out = script_log("install");
    EXPECT_EQ(out.find("safe search"), std::string::npos) << out;
    EXPECT_EQ(directives(dns_file()).size(), 4u);
    EXPECT_EQ(restarts(), "restart\nrestart\nrestart\n");
    // Anything but 0 and 1 is the default, on.
    set("safe_search", "no");
    zvtest::write_file("etc/hosts", kSafeHosts);
    ASSERT_EQ(script("install"), 0);
    EXPECT_NE(zvtest::read_file(dns_file()).find("host-record=strict.bing.com,192.0.2.52\n"), std::string::npos);
}

TEST_F(InstallIpt, FailedRestartIsReportedAndTriedAgain)
{
    zvtest::write_file("restart-fails", "");
    EXPECT_EQ(script("install"), 1);
    EXPECT_NE(table().find("th dport 53 redirect"), std::string::npos) << "the rules must go in all the same";
    EXPECT_NE(zvtest::read_file(dns_file()), "");
    zvtest::remove_file("restart-fails");
    // The file is the same, but dnsmasq never read it: restarted now.
    EXPECT_EQ(script("install"), 0);
    EXPECT_EQ(restarts(), "restart\nrestart\n");
    EXPECT_EQ(script("install"), 0);
    EXPECT_EQ(restarts(), "restart\nrestart\n");

    // The same for remove.
    zvtest::write_file("restart-fails", "");
    EXPECT_EQ(script("remove"), 1);
    EXPECT_EQ(zvtest::read_file(dns_file()), "");
    zvtest::remove_file("restart-fails");
    EXPECT_EQ(script("remove"), 0);
    EXPECT_EQ(restarts(), "restart\nrestart\nrestart\nrestart\n");
    EXPECT_EQ(script("remove"), 0);
    EXPECT_EQ(restarts(), "restart\nrestart\nrestart\nrestart\n");

    // A dnsmasq that refuses the file (one older than the options it
    // uses): the file is not put in place, dnsmasq keeps answering.
    EXPECT_EQ(script("install", "KELPD_DNSMASQ=/bin/false"), 1);
    EXPECT_EQ(zvtest::read_file(dns_file()), "");
    EXPECT_EQ(restarts(), "restart\nrestart\nrestart\nrestart\n");
    EXPECT_NE(table().find("th dport 53 redirect"), std::string::npos);

    // No restart program at all.
    zvtest::remove_file("etc/init.d/dnsmasq");
    std::string out = script_log("install");
    EXPECT_NE(out.find("no dnsmasq restart program at " + zvtest::path("etc/init.d/dnsmasq")), std::string::npos)
        << out;
    std::ofstream(zvtest::path("etc/init.d/dnsmasq")) << kRestartStandin;
    chmod(zvtest::path("etc/init.d/dnsmasq").c_str(), 0755);
}

TEST_F(InstallIpt, DnsmasqFolderAndRestartComeFromTheStore)
{
    std::string folder = zvtest::path("custom.d");
    std::string restart = zvtest::path("etc/init.d/dnsmasq");
    set("dnsmasq_conf_dir", folder);
    set("dnsmasq_restart", restart + " reload --now");
    ASSERT_EQ(script("install"), 0);
    EXPECT_NE(zvtest::read_file(folder + "/kelpd.conf"), "");
    EXPECT_EQ(restarts(), "reload --now\n");
    ASSERT_EQ(script("remove"), 0);
    EXPECT_EQ(zvtest::read_file(folder + "/kelpd.conf"), "");
    EXPECT_EQ(restarts(), "reload --now\nreload --now\n");

    // none: the file alone (the integrator restarts dnsmasq).
    set("dnsmasq_restart", "none");
    ASSERT_EQ(script("install"), 0);
    EXPECT_NE(zvtest::read_file(folder + "/kelpd.conf"), "");
    EXPECT_EQ(restarts(), "reload --now\nreload --now\n");
    ASSERT_EQ(script("remove"), 0);

    // Malformed values take the defaults; none of them runs anything.
    std::string pwned = zvtest::path("pwned");
    struct Case {
        std::string key, value;
    } cases[] = {
        {"dnsmasq_conf_dir", folder + "; touch " + pwned},
        {"dnsmasq_conf_dir", "$(touch " + pwned + ")"},
        {"dnsmasq_conf_dir", "`touch " + pwned + "`"},
        {"dnsmasq_conf_dir", "relative/dir"},
        {"dnsmasq_conf_dir", zvtest::path("a/../b")},
        {"dnsmasq_conf_dir", folder + " " + folder},
        {"dnsmasq_conf_dir", folder + "'"},
        {"dnsmasq_restart", restart + "; touch " + pwned},
        {"dnsmasq_restart", restart + " $(touch " + pwned + ")"},
        {"dnsmasq_restart", restart + " `touch " + pwned + "`"},
        {"dnsmasq_restart", restart + " > " + pwned},
        {"dnsmasq_restart", restart + " | touch " + pwned},
        {"dnsmasq_restart", restart + " *"},
        {"dnsmasq_restart", "dnsmasq restart"},
        {"dnsmasq_restart", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " " + c.value);
        zvtest::remove_file("restarts.log");
        set("dnsmasq_conf_dir", "");
        set("dnsmasq_restart", "");
        set(c.key, c.value);
        ASSERT_EQ(script("install"), 0);
        EXPECT_NE(zvtest::read_file(dns_file()), "") << "not the default folder";
        EXPECT_EQ(restarts(), "restart\n") << "not the default restart";
        ASSERT_EQ(script("remove"), 0);
        EXPECT_EQ(zvtest::read_file(pwned), "");
        EXPECT_NE(zvtest::run("test -e " + pwned), 0);
    }
}

}  // namespace
