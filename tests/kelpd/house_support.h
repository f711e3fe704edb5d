// What the namespace house's suites share besides house_namespaces.h: the
// suites' set-up: the house built, the router's install tree, the stand-in
// rating server, the store as a family has it, kelpd started and stopped
// through installipt.sh, and names never asked before. The house itself is
// made and torn down by house.sh (KELPD_HOUSE_SCRIPT).
#ifndef KELPD_HOUSE_SUPPORT_H
#define KELPD_HOUSE_SUPPORT_H

#include "decision_fixture.h"
#include "house_namespaces.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// A command's exit status in one of the house's namespaces.
int in_status(const std::string &ns, const std::string &command)
{
    return zvtest::run(kHouse + " in " + house_dir() + " " + ns + " sh -c '" + command + "' >/dev/null 2>&1");
}

// Builds the house and what a suite runs in it: the install tree (the
// daemon, the script and the store tool in bin/, the pages in www/html/, as
// the router has them; `more_tree` is a shell command that adds to it, or
// empty), the stand-in rating server, and the store. Returns why the suite
// is skipped, or "" when all stands. `built` is set once the house is up (the
// suite's tear-down takes it down), `rating` once the server runs.
std::string open_house(bool &built, dectest::RatingServer *&rating, const std::string &more_tree)
{
    if (geteuid() != 0 || zvtest::run("command -v nft lighttpd openssl curl nsenter unshare >/dev/null") != 0)
        return "needs root, nft, lighttpd, openssl and curl";
    mkdir(house_dir().c_str(), 0755);
    if (zvtest::run("HOUSE_OWNER=" + std::to_string(getpid()) + " " + kHouse + " up " + house_dir()) != 0)
        return "the house could not be built";
    built = true;

    zvtest::run("mkdir -p " + tree() + "/bin " + tree() + "/www/html && cp " KELPD_PROGRAM " " KELPD_INSTALLIPT
                " " KELPD_ZVCFG " " KELPD_ZVRESOLVE " " + tree() + "/bin/ && cp " KELPD_HTML_DIR "/*.htm " + tree() +
                "/www/html/" + (more_tree.empty() ? "" : " && " + more_tree));

    // The stand-in rating server listens on the internet namespace's
    // loopback; the origin address forwards its port there.
    {
        InNamespace inet("inet");
        if (!inet.ok()) return "cannot enter the internet namespace";
        rating = new dectest::RatingServer();
    }
    std::string port = std::to_string(rating->port());
    in("inet", "sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.eth0.route_localnet=1 && "
               "nft add table ip rating && "
               "nft add chain ip rating pre \"{ type nat hook prerouting priority dstnat; }\" && "
               "nft add rule ip rating pre ip daddr 10.0.2.2 tcp dport " + port +
               " dnat to 127.0.0.1:" + port);

    // Filtering on, the default profile blocks Gambling (category code
    // 07, service number 11) all week.
    std::string store = zvtest::path("etc/zv.conf");
    std::string set = tree() + "/bin/zvcfg -f " + store + " set ";
    // The router's dnsmasq takes our DNS settings from the house's
    // folder and is restarted by the house.
    std::string cmds = set + "kelpd dnsmasq_conf_dir " + house_dir() + "/router-dns.d && " + set +
                       "kelpd dnsmasq_restart \"" + kHouse + " dns-restart " + house_dir() + "\" && " + set +
                       "url_filtering url_filter_enable 1 && " + set +
                       "url_filtering url_filter_host 10.0.2.2 && " + set +
                       "url_filtering url_filter_host_port " + port + " && " + set +
                       "url_filtering url_rating_timeout 2 && " + set +
                       "url_filtering default_category_preset 5 && " + set +
                       "url_filtering default_category_custom 07";
    for (int day = 0; day < 7; day++) {
        std::string n = std::to_string(day);
        cmds += " && " + set + "url_filtering default_schedule_day_" + n + " " + n + " && " + set +
                "url_filtering default_schedule_time_start_" + n + " 0 && " + set +
                "url_filtering default_schedule_time_end_" + n + " 47";
    }
    if (zvtest::run(cmds) != 0) return "the store could not be written";
    return "";
}

// The rest of a suite's tear-down, after kelpd is stopped: the rating
// server goes, and the house if it was built.
void close_house(bool built, dectest::RatingServer *&rating)
{
    delete rating;
    rating = nullptr;
    if (built) zvtest::run(kHouse + " down " + house_dir());
}

// installipt.sh in the router, as the settings page runs it there. After
// an install it waits (5 s at most) until kelpd listens on `port` there.
int installipt(const std::string &verb, int port)
{
    int rc = zvtest::run(kHouse + " in " + house_dir() + " router " + tree() + "/bin/installipt.sh " + verb);
    // The daemon is the house's to stop as well, should the test end
    // early.
    std::string pid = zvtest::read_file(zvtest::path("var/run/kelpd.pid"));
    if (!pid.empty()) zvtest::write_file("house/kelpd.pid", pid);
    if (rc == 0 && verb == "install") {
        for (int i = 0; i < 100; i++) {
            if (in_status("router", "ss -Htln sport = :" + std::to_string(port) + " | grep -q .") == 0) break;
            usleep(50000);
        }
    }
    return rc;
}

// A host name never asked before, leading to `address` through the root's
// hosts file, so that the rating server's current answer decides it.
std::string fresh_name(const std::string &what, const std::string &address)
{
    static int n = 0;
    std::string name = what + std::to_string(++n) + ".test";
    std::ofstream(zvtest::path("etc/hosts"), std::ios::app) << address << " " << name << "\n";
    return name;
}

} // namespace

#endif
