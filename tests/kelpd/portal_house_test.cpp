// Logging in and the parents' pause through the daemon, in the small house
// of tests/kelpd/house.sh: a LAN client with no proxy settings, the router
// running kelpd behind the rules of installipt.sh install, origins and the
// stand-in rating server in the internet namespace. What a child and a
// parent see: a page wanted before a login is redirected to the login
// page, the login (curl, and Chromium in the LAN namespace) sends the
// device on and the child's own profile filters it, a login left idle is
// sent back with the reason, a captive-portal probe is redirected only
// while a login is needed, wrong passwords hit the limit, and in global
// mode the block page's pause lets the site through until it ends.
#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvClientInfo.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kHouse = KELPD_HOUSE_SCRIPT;
const std::string kPortal = "http://10.0.1.1:3129";
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x03};

std::string house_dir() { return zvtest::path("house"); }
std::string tree() { return zvtest::path("tree"); }

std::string in(const std::string &ns, const std::string &command)
{
    return zvtest::capture(kHouse + " in " + house_dir() + " " + ns + " sh -c '" + command + "' 2>&1");
}

std::string md5_hex(const std::string &text)
{
    std::string out = zvtest::capture("printf %s '" + text + "' | md5sum");
    return out.substr(0, 32);
}

// One answer as curl -i gives it.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string &name) const
    {
        std::string lower = head;
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find("\n" + name + ":");
        if (at == std::string::npos) return "";
        size_t start = head.find_first_not_of(' ', at + name.size() + 2);
        size_t end = head.find('\r', start);
        return head.substr(start, end - start);
    }
};

Answer parse(const std::string &raw)
{
    Answer a;
    size_t split = raw.find("\r\n\r\n");
    a.head = raw.substr(0, split);
    if (split != std::string::npos) a.body = raw.substr(split + 4);
    if (raw.rfind("HTTP/1.1 ", 0) == 0) a.status = atoi(raw.c_str() + 9);
    return a;
}

// A request from the LAN client (or from another of its addresses).
// extra: curl options, double quotes only.
Answer lan(const std::string &url, const std::string &extra = "", const std::string &from = "")
{
    std::string iface = from.empty() ? "" : " --interface " + from;
    return parse(in("lan", "curl -s -i --max-time 10" + iface + " " + extra + " \"" + url + "\""));
}

// A form POST to the portal, its body percent-encoded into a file.
std::string form_escape(const std::string &v)
{
    std::string out;
    char hex[4];
    for (unsigned char ch : v) {
        if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

Answer post(const std::string &path, const std::vector<std::pair<std::string, std::string>> &fields,
            const std::string &origin = kPortal, const std::string &from = "")
{
    std::string body;
    for (const auto &[k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + form_escape(v);
    std::ofstream(house_dir() + "/form.txt", std::ios::binary) << body;
    return lan(kPortal + path,
               "-H \"Origin: " + origin + "\" -H \"Content-Type: application/x-www-form-urlencoded\" --data-binary @" +
                   house_dir() + "/form.txt",
               from);
}

std::string html_unescape(std::string s)
{
    const std::pair<const char *, const char *> refs[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto &[from, to] : refs)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, strlen(from), to);
    return s;
}

// The value="..." of the input named name.
std::string input_value(const std::string &html, const std::string &name)
{
    size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    size_t v = html.find("value=\"", at);
    if (v == std::string::npos) return "";
    v += 7;
    return html_unescape(html.substr(v, html.find('"', v) - v));
}

// The login form's fields from a login page, with the child's password.
std::vector<std::pair<std::string, std::string>> login_fields(const std::string &page, const std::string &password)
{
    return {{"token", input_value(page, "token")},
            {"to", input_value(page, "to")},
            {"sig", input_value(page, "sig")},
            {"user", "kid"},
            {"password", password}};
}

class PortalHouse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0 || zvtest::run("command -v nft lighttpd openssl curl nsenter unshare >/dev/null") != 0) {
            skip_ = "needs root, nft, lighttpd, openssl and curl";
            return;
        }
        mkdir(house_dir().c_str(), 0755);
        if (zvtest::run("HOUSE_OWNER=" + std::to_string(getpid()) + " " + kHouse + " up " + house_dir()) != 0) {
            skip_ = "the house could not be built";
            return;
        }
        built_ = true;
        // The install tree as the router has it: the portal's pages beside
        // the daemon's in www/html.
        zvtest::run("mkdir -p " + tree() + "/bin " + tree() + "/www/html && cp " KELPD_PROGRAM " " KELPD_INSTALLIPT
                    " " KELPD_ZVCFG " " KELPD_ZVRESOLVE " " + tree() + "/bin/ && cp " KELPD_HTML_DIR "/*.htm " PORTAL_HTML_DIR
                    "/*.htm " + tree() + "/www/html/");
        {
            std::string pid = zvtest::capture(kHouse + " pid " + house_dir() + " inet");
            int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            int fd = open(("/proc/" + std::to_string(atoi(pid.c_str())) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            bool entered = own >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (entered) rating_ = new dectest::RatingServer();
            if (own >= 0) setns(own, CLONE_NEWNET);
            if (fd >= 0) close(fd);
            if (own >= 0) close(own);
            if (!entered) {
                skip_ = "cannot enter the internet namespace";
                return;
            }
        }
        std::string port = std::to_string(rating_->port());
        in("inet", "sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.eth0.route_localnet=1 && "
                   "nft add table ip rating && "
                   "nft add chain ip rating pre \"{ type nat hook prerouting priority dstnat; }\" && "
                   "nft add rule ip rating pre ip daddr 10.0.2.2 tcp dport " + port +
                   " dnat to 127.0.0.1:" + port);
        std::ofstream(house_dir() + "/www/index.html") << "<p>the origin's own page</p>\n";
        std::ofstream(house_dir() + "/www/generate_204") << "the probe answered by its server\n";

        // The LAN client is a known device of the client table; a second
        // address of it stands for another device.
        std::string link = in("lan", "ip -o link show eth0");
        size_t at = link.find("link/ether ");
        uint8_t mac[6] = {};
        if (at == std::string::npos ||
            sscanf(link.c_str() + at + 11, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                   &mac[5]) != 6) {
            skip_ = "no hardware address on the LAN client";
            return;
        }
        memcpy(mac_, mac, sizeof mac_);
        in("lan", "ip addr add 10.0.1.3/24 dev eth0");
        if (zvci_AddClient(inet_addr("10.0.1.2"), mac_, "tablet") != 0 ||
            zvci_AddClient(inet_addr("10.0.1.3"), kOtherMac, "phone") != 0) {
            skip_ = "the client table could not be written";
            return;
        }
        write_store(true);
        ready_ = zvtest::run(kHouse + " in " + house_dir() + " router " + tree() + "/bin/installipt.sh install") == 0;
        std::string pid = zvtest::read_file(zvtest::path("var/run/kelpd.pid"));
        if (!pid.empty()) zvtest::write_file("house/kelpd.pid", pid);
        for (int i = 0; ready_ && i < 100; i++) {
            if (in("router", "ss -Htln sport = :3129") != "") break;
            usleep(50000);
        }
        if (!ready_) skip_ = "installipt.sh install did not start kelpd";
    }

    static void TearDownTestSuite()
    {
        pid_t pid = static_cast<pid_t>(atoi(zvtest::read_file(zvtest::path("var/run/kelpd.pid")).c_str()));
        if (pid > 1) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) usleep(25000);
            kill(-pid, SIGKILL);
        }
        delete rating_;
        rating_ = nullptr;
        if (built_) zvtest::run(kHouse + " down " + house_dir());
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << skip_;
        ASSERT_EQ(zvci_Logout(mac_), 0);
        ClientRecord r;
        ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
        r.bypass_active = 0;
        r.bypass_end_time = 0;
        r.login_duration = 0;
        ASSERT_EQ(zvci_PutClient(&r), 0);
    }

    // Per-user mode: the child "kid" (password "kidpw") whose profile blocks
    // Gambling all week; the household's default blocks nothing. Global
    // mode: the default profile blocks Gambling. A pause lasts 4 seconds.
    static void write_store(bool per_user)
    {
        kelpdtest::Rows rows = {
            {"url_filtering.url_filter_enable", "1"},
            {"url_filtering.url_filter_host", "10.0.2.2"},
            {"url_filtering.url_filter_host_port", std::to_string(rating_->port())},
            {"url_filtering.url_rating_timeout", "2"},
            {"url_filtering.per_user_setting", per_user ? "1" : "0"},
            {"url_filtering.superuser_pass", md5_hex("parentpw")},
            {"url_filtering.user0_name", "kid"},
            {"url_filtering.user0_status", "1"},
            {"url_filtering.user0_pass", md5_hex("kidpw")},
            {"url_filtering.user0_category_preset", "5"},
            {"url_filtering.user0_category_custom", "07"},
            {"url_filtering.default_category_preset", "5"},
            {"url_filtering.default_category_custom", per_user ? "" : "07"},
            {"kelpd.pause_durations", "4"},
            // The router's dnsmasq is the house's.
            {"kelpd.dnsmasq_conf_dir", house_dir() + "/router-dns.d"},
            {"kelpd.dnsmasq_restart", kHouse + " dns-restart " + house_dir()},
        };
        for (int d = 0; d < 7; d++) {
            std::string n = std::to_string(d);
            for (std::string who : {"default", "user0"}) {
                rows.push_back({"url_filtering." + who + "_schedule_day_" + n, n});
                rows.push_back({"url_filtering." + who + "_schedule_time_start_" + n, "0"});
                rows.push_back({"url_filtering." + who + "_schedule_time_end_" + n, "47"});
            }
        }
        kelpdtest::write_store(rows);
        per_user_ = per_user;
    }

    // Switches the mode and has the running daemon take it up.
    static void mode(bool per_user)
    {
        if (per_user == per_user_) return;
        write_store(per_user);
        pid_t pid = static_cast<pid_t>(atoi(zvtest::read_file(zvtest::path("var/run/kelpd.pid")).c_str()));
        ASSERT_GT(pid, 1);
        kill(pid, SIGHUP);
        // Taken up once the portal answers in the new mode.
        for (int i = 0; i < 100; i++) {
            Answer a = lan(kPortal + "/");
            if ((a.body.find("nobody needs to log in") != std::string::npos) != per_user) return;
            usleep(50000);
        }
        FAIL() << "the daemon did not take the new mode up";
    }

    static std::string fresh(const std::string &what)
    {
        static int n = 0;
        std::string name = what + std::to_string(++n) + ".test";
        // The daemon forwards only where the decided name leads.
        std::ofstream(zvtest::path("etc/hosts"), std::ios::app) << "10.0.2.2 " << name << "\n";
        return "http://" + name + "/index.html";
    }

    // A fetch of url from the LAN, its name resolved to the origin.
    static Answer fetch(const std::string &url, const std::string &from = "")
    {
        std::string host = url.substr(7, url.find('/', 7) - 7);
        return lan(url, "--resolve " + host + ":80:10.0.2.2", from);
    }

    static void rate_allowed() { rating_->reply(dectest::RatingServer::rated("")); }
    static void rate_gambling() { rating_->reply(dectest::RatingServer::rated("0b")); }

    static inline dectest::RatingServer *rating_ = nullptr;
    static inline bool built_ = false;
    static inline bool ready_ = false;
    static inline bool per_user_ = false;
    static inline uint8_t mac_[6] = {};
    static inline std::string skip_;
};

TEST_F(PortalHouse, LoginWithCurlSendsTheDeviceOnAndTheChildsProfileFilters)
{
    mode(true);
    rate_allowed();
    std::string wanted = fresh("homework");
    Answer first = fetch(wanted);
    ASSERT_EQ(first.status, 302) << first.head;
    std::string location = first.header("location");
    ASSERT_EQ(location.rfind(kPortal + "/login?why=6&to=", 0), 0u) << location;
    EXPECT_EQ(first.body.find("the origin"), std::string::npos);

    Answer page = lan(location);
    ASSERT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("Nobody is logged in on this device."), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"kid\">kid</option>"), std::string::npos) << page.body;
    EXPECT_EQ(input_value(page.body, "to"), wanted);

    Answer done = post("/login", login_fields(page.body, "kidpw"));
    ASSERT_EQ(done.status, 303) << done.head << done.body;
    EXPECT_EQ(done.header("location"), wanted);
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    EXPECT_STREQ(r.user_name, "kid");
    EXPECT_EQ(r.user_index, 0);

    Answer there = fetch(wanted);
    EXPECT_EQ(there.status, 200) << there.head;
    EXPECT_EQ(there.body, "<p>the origin's own page</p>\n");
    // The child's profile blocks Gambling, which the household's default does not.
    rate_gambling();
    std::string casino = fresh("casino");
    Answer blocked = fetch(casino);
    EXPECT_EQ(blocked.status, 403) << blocked.head;
    EXPECT_NE(blocked.body.find("kid"), std::string::npos);
    EXPECT_EQ(blocked.body.find("pause_form"), std::string::npos) << "a pause offered in per-user mode";

    // Instead the parents may allow the site for good for the child logged in.
    std::string host = casino.substr(7, casino.find('/', 7) - 7);
    ASSERT_NE(blocked.body.find("id=\"allow_site\">Always allow " + host + " for kid</button>"), std::string::npos)
        << blocked.body;
    auto allow_fields = [&](const std::string &password) {
        return std::vector<std::pair<std::string, std::string>>{{"token", input_value(blocked.body, "token")},
                                                                {"to", input_value(blocked.body, "to")},
                                                                {"sig", input_value(blocked.body, "sig")},
                                                                {"allow_site", "site"},
                                                                {"password", password}};
    };
    Answer refused = post("/pause", allow_fields("kidpw"), "null");
    EXPECT_NE(refused.body.find("not the parents&#39; password"), std::string::npos) << refused.body;
    Answer allowed = post("/pause", allow_fields("parentpw"), "null");
    ASSERT_EQ(allowed.status, 303) << allowed.head << allowed.body;
    EXPECT_EQ(fetch(casino).status, 200);
    EXPECT_NE(zvtest::read_file(zvtest::path("etc/zv.conf")).find("user0_allow_0=" + host + "\n"), std::string::npos);

    // The device's page names the login and logs out.
    Answer own = lan(kPortal + "/");
    EXPECT_NE(own.body.find("kid"), std::string::npos);
    Answer out = post("/logout", {{"token", input_value(own.body, "token")}});
    EXPECT_EQ(out.status, 303) << out.head << out.body;
    rate_allowed();
    EXPECT_EQ(fetch(fresh("after-logout")).status, 302);
}

TEST_F(PortalHouse, LoginLeftIdleIsSentBackWithTheReason)
{
    mode(true);
    rate_allowed();
    ASSERT_EQ(zvci_Login(mac_, "kid", 0, 0, 0), 0);
    EXPECT_EQ(fetch(fresh("busy")).status, 200);
    // The device has not been used for longer than idle_timeout (1800 s).
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    r.last_access_time -= 1801;
    ASSERT_EQ(zvci_PutClient(&r), 0);

    std::string wanted = fresh("later");
    Answer back = fetch(wanted);
    ASSERT_EQ(back.status, 302) << back.head;
    std::string location = back.header("location");
    EXPECT_EQ(location.rfind(kPortal + "/login?why=8&to=", 0), 0u) << location;
    Answer page = lan(location);
    EXPECT_NE(page.body.find("You were logged out because this device was not used for a while."), std::string::npos)
        << page.body;
    Answer done = post("/login", login_fields(page.body, "kidpw"));
    EXPECT_EQ(done.header("location"), wanted) << done.head;
}

TEST_F(PortalHouse, ProbeIsRedirectedOnlyWhileALoginIsNeeded)
{
    mode(true);
    rate_allowed();
    const std::string probe = "http://connectivitycheck.gstatic.com/generate_204";
    std::ofstream(zvtest::path("etc/hosts"), std::ios::app) << "10.0.2.2 connectivitycheck.gstatic.com\n";
    Answer needed = fetch(probe);
    ASSERT_EQ(needed.status, 302) << needed.head;
    // Sent to the login page without an address to come back to.
    EXPECT_EQ(needed.header("location"), kPortal + "/login?why=6");

    ASSERT_EQ(zvci_Login(mac_, "kid", 0, 0, 0), 0);
    Answer free = fetch(probe);
    EXPECT_EQ(free.status, 200) << free.head;
    EXPECT_EQ(free.body, "the probe answered by its server\n");
}

TEST_F(PortalHouse, WrongPasswordsHitTheLimit)
{
    mode(true);
    rate_allowed();
    // Another device (the client's second address): this one's tries stay its own.
    const std::string phone = "10.0.1.3";
    Answer page = lan(kPortal + "/login", "", phone);
    ASSERT_EQ(page.status, 200);
    for (int i = 0; i < 5; i++) {
        Answer wrong = post("/login", login_fields(page.body, "guess" + std::to_string(i)), kPortal, phone);
        EXPECT_NE(wrong.body.find("do not match"), std::string::npos) << i << wrong.body;
    }
    Answer right = post("/login", login_fields(page.body, "kidpw"), kPortal, phone);
    EXPECT_EQ(right.status, 429) << right.head;
    EXPECT_NE(right.body.find("Too many wrong passwords on this device. Please wait"), std::string::npos);
    EXPECT_NE(right.header("retry-after"), "");
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(kOtherMac, &r), 0);
    EXPECT_STREQ(r.user_name, "") << "a login made past the limit";
    // The first device is not held up by the other's tries.
    Answer mine = lan(kPortal + "/login");
    Answer ok = post("/login", login_fields(mine.body, "kidpw"));
    EXPECT_EQ(ok.status, 303) << ok.body;
}

// Global mode: the block page carries the pause form; the parents'
// password lets this device through for the chosen time, then filtering
// returns. The form posts from the blocked site's page: Origin is that
// site, or "null" since the block page sends no referrer.
TEST_F(PortalHouse, ParentsPauseLetsTheSiteThroughAndEndsOnTime)
{
    mode(false);
    rate_gambling();
    std::string url = fresh("casino");
    Answer blocked = fetch(url);
    ASSERT_EQ(blocked.status, 403) << blocked.head;
    ASSERT_NE(blocked.body.find("id=\"pause_form\""), std::string::npos) << blocked.body;
    EXPECT_NE(blocked.body.find("action=\"" + kPortal + "/pause\""), std::string::npos);
    EXPECT_NE(blocked.body.find("<option value=\"4\">"), std::string::npos);
    EXPECT_EQ(input_value(blocked.body, "to"), url);

    auto fields = [&](const std::string &password) {
        return std::vector<std::pair<std::string, std::string>>{{"token", input_value(blocked.body, "token")},
                                                                {"to", input_value(blocked.body, "to")},
                                                                {"sig", input_value(blocked.body, "sig")},
                                                                {"duration", "4"},
                                                                {"password", password}};
    };
    Answer wrong = post("/pause", fields("kidpw"), "null");
    EXPECT_NE(wrong.body.find("not the parents&#39; password"), std::string::npos) << wrong.body;
    // A form from another site is refused.
    Answer foreign = post("/pause", fields("parentpw"), "http://elsewhere.test");
    EXPECT_EQ(foreign.status, 403);

    // The right password, posted from the blocked site's own page.
    Answer paused = post("/pause", fields("parentpw"), url.substr(0, url.find('/', 7)));
    ASSERT_EQ(paused.status, 303) << paused.head << paused.body;
    EXPECT_EQ(paused.header("location"), url);
    time_t started = time(nullptr);
    Answer through = fetch(url);
    EXPECT_EQ(through.status, 200) << through.head;
    EXPECT_EQ(through.body, "<p>the origin's own page</p>\n");

    // Past its end the site is blocked again.
    while (time(nullptr) < started + 6) usleep(200000);
    Answer again = fetch(fresh("casino"));
    EXPECT_EQ(again.status, 403) << again.head;
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    EXPECT_EQ(r.bypass_active, 0);
}

// Global mode: the same form allows the blocked site for good, for every
// device, under the same token, origin and password checks; the daemon
// takes the list up before the device asks again, and no pause is made.
TEST_F(PortalHouse, ParentsAllowTheSiteForGoodFromTheBlockPage)
{
    mode(false);
    rate_gambling();
    std::string url = fresh("casino");
    std::string host = url.substr(7, url.find('/', 7) - 7);
    Answer blocked = fetch(url);
    ASSERT_EQ(blocked.status, 403) << blocked.head;
    ASSERT_NE(blocked.body.find("name=\"allow_site\" value=\"site\" id=\"allow_site\">Always allow " + host +
                                " for every device</button>"),
              std::string::npos)
        << blocked.body;
    auto fields = [&](const std::string &password, const std::string &to) {
        return std::vector<std::pair<std::string, std::string>>{{"token", input_value(blocked.body, "token")},
                                                                {"to", to},
                                                                {"sig", input_value(blocked.body, "sig")},
                                                                {"duration", "4"},
                                                                {"allow_site", "site"},
                                                                {"password", password}};
    };
    const std::string store_before = zvtest::read_file(zvtest::path("etc/zv.conf"));
    Answer wrong = post("/pause", fields("kidpw", url), "null");
    EXPECT_NE(wrong.body.find("not the parents&#39; password"), std::string::npos) << wrong.body;
    Answer foreign = post("/pause", fields("parentpw", url), "http://elsewhere.test");
    EXPECT_EQ(foreign.status, 403);
    // Another site than the one the page was made for is not signed.
    Answer other = post("/pause", fields("parentpw", "http://" + host + ".evil.test/"), "null");
    EXPECT_NE(other.status, 303);
    EXPECT_EQ(zvtest::read_file(zvtest::path("etc/zv.conf")), store_before);

    Answer allowed = post("/pause", fields("parentpw", url), "null");
    ASSERT_EQ(allowed.status, 303) << allowed.head << allowed.body;
    EXPECT_EQ(allowed.header("location"), url);
    Answer through = fetch(url);
    EXPECT_EQ(through.status, 200) << through.head;
    EXPECT_NE(zvtest::read_file(zvtest::path("etc/zv.conf")).find("default_allow_0=" + host + "\n"),
              std::string::npos);
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    EXPECT_EQ(r.bypass_active, 0) << "allowing the site pauses nothing";
    EXPECT_EQ(fetch(fresh("casino")).status, 403) << "only that site";
}

// Chromium in the LAN namespace, without proxy settings: the login page
// and the block page with its pause form, used as a child and a parent do
// (tests/kelpd/portal_browser.js). Screenshots stay in the build folder.
int chromium(const std::string &what, const std::string &url)
{
    if (zvtest::run("command -v node >/dev/null && command -v chromium >/dev/null") != 0 ||
        access(PORTAL_BROWSER_MODULES "/playwright-core", R_OK) != 0)
        return 77;
    std::string lan_pid = zvtest::capture(kHouse + " pid " + house_dir() + " lan");
    std::string wrapper = house_dir() + "/chromium-in-lan";
    std::ofstream(wrapper) << "#!/bin/sh\nexec nsenter --net=/proc/" << atoi(lan_pid.c_str())
                           << "/ns/net -- chromium \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    return zvtest::run("node " PORTAL_BROWSER_SCRIPT " " + what + " " + wrapper + " " + url + " " PORTAL_SHOT_DIR);
}

TEST_F(PortalHouse, ChromiumChildLogsInOnTheLoginPage)
{
    mode(true);
    rate_allowed();
    int rc = chromium("login", fresh("browser"));
    if (rc == 77) GTEST_SKIP() << "needs node, chromium and tests/browser/node_modules";
    EXPECT_EQ(rc, 0);
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    EXPECT_STREQ(r.user_name, "kid");
}

TEST_F(PortalHouse, ChromiumParentPausesFromTheBlockPage)
{
    mode(false);
    rate_gambling();
    int rc = chromium("pause", fresh("browser-casino"));
    if (rc == 77) GTEST_SKIP() << "needs node, chromium and tests/browser/node_modules";
    EXPECT_EQ(rc, 0);
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac_, &r), 0);
    EXPECT_EQ(r.bypass_active, 1);
}

}  // namespace
