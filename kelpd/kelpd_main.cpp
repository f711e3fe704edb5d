/*
 * kelpd - the filtering daemon of the house: every web request of the LAN
 * is decided by the filter library before it reaches the internet.
 *
 * Lifecycle, as the settings page and the hook script expect it:
 *   - the process id is kept in /var/run/kelpd.pid; a start is refused
 *     while a live kelpd holds that file (it keeps a lock on it while it
 *     runs), and a clean stop removes it;
 *   - the daemon runs in a process group of its own (setsid), so the
 *     settings page's SIGHUP to that group reaches every process of it and
 *     nothing else;
 *   - at start the store is published (zvLoadUrlFilterConf) and the rating
 *     cache initialised at url_cache_size; SIGHUP publishes the store again
 *     (kelpd_loop.cpp: then the decision processes copy it, then the cache
 *     changes size when it must); SIGTERM or SIGINT stop it within a few
 *     seconds.
 * Every process of the daemon is named "kelpd".
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpd_decider.h"
#include "kelpd_log.h"
#include "kelpd_loop.h"
#include "kelpd_pages.h"
#include "kelpd_settings.h"
#include "zvplatform.h"
#include "zvcfg.h"
#include "zvfilter.h"

namespace {

KelpdSettings g_settings;
char g_store[256];
char g_html[300];
char g_pid_path[512];

// True when pid is a live process named kelpd.
bool is_kelpd(long pid)
{
    if (pid <= 1 || pid > INT_MAX || kill(static_cast<pid_t>(pid), 0) != 0) return false;
    char path[64], name[32] = {0};
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    bool yes = fgets(name, sizeof name, f) && strncmp(name, "kelpd\n", 6) == 0;
    fclose(f);
    return yes;
}

// Opens and locks the pid file. -1 when a live kelpd holds it.
int claim_pid_file()
{
    int fd = open(g_pid_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        kelpd_log("cannot open %s: %s", g_pid_path, strerror(errno));
        return -1;
    }
    char text[32] = {0};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (pid != getpid() && is_kelpd(pid))) {
        kelpd_log("already running (pid %ld in %s)", pid, g_pid_path);
        close(fd);
        return -1;
    }
    return fd;
}

void write_pid(int fd)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n)
        kelpd_log("cannot write %s", g_pid_path);
}

bool lan_address(const char *ifname, char *out, size_t cap)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool ok = ioctl(s, SIOCGIFADDR, &ifr) == 0;
    close(s);
    if (!ok) return false;
    return inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr, out,
                     static_cast<socklen_t>(cap)) != nullptr;
}

int listen_on(const char *address, int port, int *bound_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 256) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *bound_port = ntohs(a.sin_port);
    return fd;
}

void default_html_dir(char *out, size_t cap)
{
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        snprintf(out, cap, "../www/html");
        return;
    }
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash) *slash = '\0';
    snprintf(out, cap, "%s/../www/html", exe);
}

} // namespace

int main(int argc, char **argv)
{
    prctl(PR_SET_NAME, "kelpd");
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0) foreground = true;
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            kelpd_settings_usage(argv[0]);
            return 0;
        }
    }

    // The command line may name the store; its settings come first, the
    // command line over them.
    kelpd_settings_defaults(&g_settings);
    if (kelpd_settings_args(&g_settings, argc, argv) != 0) return 2;
    snprintf(g_store, sizeof g_store, "%s", g_settings.store[0] ? g_settings.store : zv_path(ZV_PATH_CONF));
    int own = kelpd_settings_load(&g_settings, g_store);
    kelpd_settings_args(&g_settings, argc, argv);
    if (own < 0) kelpd_log("store %s does not open: built-in daemon settings", g_store);
    else if (own > 0) kelpd_log_load("daemon settings", own);
    if (g_settings.html_dir[0]) snprintf(g_html, sizeof g_html, "%s", g_settings.html_dir);
    else default_html_dir(g_html, sizeof g_html);
    snprintf(g_pid_path, sizeof g_pid_path, "%s", zv_path(ZV_PATH_KELPD_PID));

    char address[16];
    if (g_settings.listen_address[0]) {
        snprintf(address, sizeof address, "%s", g_settings.listen_address);
    } else if (!lan_address(g_settings.lan_interface, address, sizeof address)) {
        kelpd_log("no IPv4 address on %s to listen on", g_settings.lan_interface);
        return 1;
    }

    // Two descriptors per connection and a few of our own.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        rlim_t want = static_cast<rlim_t>(g_settings.max_connections) * 2 + 64;
        if (nofile.rlim_cur < want) {
            nofile.rlim_cur = want < nofile.rlim_max ? want : nofile.rlim_max;
            setrlimit(RLIMIT_NOFILE, &nofile);
        }
    }

    int pid_fd = claim_pid_file();
    if (pid_fd < 0) return 1;

    int fds[KELPD_LISTEN_COUNT];
    int ports[KELPD_LISTEN_COUNT] = {g_settings.proxy_port, g_settings.http_port, g_settings.tls_port, g_settings.alt_port};
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k) {
        fds[k] = listen_on(address, ports[k], &ports[k]);
        if (fds[k] < 0) {
            kelpd_log("cannot listen on %s:%d: %s", address, ports[k], strerror(errno));
            return 1;
        }
    }

    const char *root = getenv("ZV_ROOT");
    const bool private_root = root && *root;
    int ready[2] = {-1, -1};
    if (!foreground) {
        if (pipe2(ready, O_CLOEXEC) != 0) return 1;
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            // The parent reports the start once the daemon runs.
            close(ready[1]);
            char c = 0;
            ssize_t n = read(ready[0], &c, 1);
            return n == 1 && c == 'k' ? 0 : 1;
        }
        close(ready[0]);
        // Under a private root (tests, the demo) the log stays on the
        // standard error it was given, off the machine's system log.
        if (!private_root) kelpd_log_to_syslog();
    }
    if (setsid() < 0 && errno != EPERM) kelpd_log("setsid: %s", strerror(errno));
    // The lock was taken before the fork: the child holds the same lock.
    write_pid(pid_fd);

    if (access(g_store, R_OK) != 0) kelpd_log("store %s does not open: built-in filter settings", g_store);
    kelpd_log_load("filter settings", -zvLoadUrlFilterConf(g_store));
    if (zvUrlCacheInit(UrlFilterConfig.url_cache_size) != 0)
        kelpd_log("rating cache of %d entries could not be initialised", UrlFilterConfig.url_cache_size);
    if (kelpd_pages_load(g_html) != 0) kelpd_log("page templates under %s incomplete: built-in pages", g_html);
    kelpd_log("listening on %s: proxy %d, http %d, tls %d, alt %d", address, ports[0], ports[1], ports[2], ports[3]);

    if (!foreground) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            if (!private_root) dup2(null, 2);
            if (null > 2) close(null);
        }
        // The start is reported before the loop has its signal handlers:
        // a stop or reload sent at once is held until it has them, never
        // taken by the default action (which would leave the pid file and
        // the log without a word).
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGHUP);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        ssize_t ignored = write(ready[1], "k", 1);
        (void)ignored;
        close(ready[1]);
        if (chdir("/") != 0) kelpd_log("chdir /: %s", strerror(errno));
    }

    kelpd_decider_setup(g_store, g_settings.activity_log != 0);
    int rc = kelpd_loop_run(&g_settings, fds, g_store, g_html);
    unlink(g_pid_path);
    close(pid_fd);
    return rc == 0 ? 0 : 1;
}
