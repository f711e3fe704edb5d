/*
 * kelpd_loop - the event process: one epoll loop.
 *
 * One process multiplexes, through one epoll set:
 *   - the three listening sockets (explicit proxy, intercepted HTTP,
 *     intercepted TLS): kelpd_listen.cpp,
 *   - every client connection and the origin connection it opened:
 *     kelpd_conn.cpp and kelpd_origin.cpp,
 *   - one socketpair per decision process: kelpd_pool.cpp,
 *   - a self-pipe that turns SIGHUP, SIGTERM, SIGINT and SIGCHLD into
 *     events: here.
 * Nothing in it blocks: names are resolved and requests decided by the
 * decision processes, sockets are non-blocking, and the time limits are
 * deadlines checked on every turn of the loop.
 *
 * This file holds the events, the timers and the signals only. Every epoll
 * event carries a tag whose kind (kelpd_internal.h) names the module that
 * owns the socket; each module registers its handler here when it starts.
 * After the events of a turn come the signals (children ended, stop,
 * reload), the time limits, the trim of idle records, and the decision
 * queue.
 */
#include "kelpd_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "kelpd_log.h"
#include "zvfilter.h"

namespace kelpd {

int g_epoll = -1;
int g_sigpipe[2] = {-1, -1};
KelpdSettings *g_set = nullptr;
const char *g_store = nullptr;
const char *g_html = nullptr;
bool g_stopping = false;
int64_t g_stop_deadline = 0;
int64_t g_now = 0;
pid_t g_main_pid = 0;

namespace {

volatile sig_atomic_t g_sig_hup = 0, g_sig_term = 0, g_sig_chld = 0;

// How often the time limits of every connection and decision process are
// checked, and the buffers of free records trimmed (64 records a time).
constexpr int64_t kScanMs = 50;
constexpr int64_t kTrimMs = 100;

// The handler of each kind of tag.
constexpr int kKinds = 4;
EventFn g_handler[kKinds];

} // namespace

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void watch(int fd, uint64_t tag, uint32_t events, bool add)
{
    struct epoll_event ev;
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(g_epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void loop_register(uint64_t kind, EventFn fn) { g_handler[(kind >> 40) & (kKinds - 1)] = fn; }

namespace {

void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP) g_sig_hup = 1;
    else if (sig == SIGCHLD) g_sig_chld = 1;
    else g_sig_term = 1;
    char c = 0;
    ssize_t ignored = write(g_sigpipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

void on_signal_event(uint64_t, uint32_t)
{
    char buf[64];
    while (read(g_sigpipe[0], buf, sizeof buf) > 0) {
    }
}

void begin_stop()
{
    if (g_stopping) return;
    g_stopping = true;
    g_stop_deadline = g_now + kStopGraceMs;
    kelpd_log("stopping");
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k)
        if (g_listen[k] >= 0) {
            epoll_ctl(g_epoll, EPOLL_CTL_DEL, g_listen[k], nullptr);
            close(g_listen[k]);
            g_listen[k] = -1;
        }
    for (int i = 0; i < g_table; ++i)
        if (g_conn[i].st == St::kHead && g_conn[i].in_len == 0) close_conn(&g_conn[i]);
}

} // namespace

} // namespace kelpd

using namespace kelpd;

int kelpd_loop_run(KelpdSettings *settings, const int listen_fd[KELPD_LISTEN_COUNT], const char *store,
                   const char *html_dir)
{
    g_set = settings;
    g_store = store;
    g_html = html_dir;
    g_main_pid = getpid();
    conn_setup(settings->max_connections + 16 < kMaxConnections ? settings->max_connections + 16 : kMaxConnections);

    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0 || pipe2(g_sigpipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    loop_register(kTagSignal, on_signal_event);
    watch(g_sigpipe[0], kTagSignal, EPOLLIN, true);
    listen_start(listen_fd);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // What was held since the start was reported (kelpd_main) comes now,
    // to the handlers; the decision processes start with nothing held.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);

    budget_start();
    pool_start(settings->deciders, settings->slow_deciders);
    kelpd_log("serving with %d decision processes (and up to %d more for ratings and name lookups), up to %d connections",
              g_nquick, g_ndec - g_nquick, settings->max_connections);

    struct epoll_event events[64];
    int64_t last_scan = 0, last_trim = 0;
    for (;;) {
        g_now = now_ms();
        if (g_stopping && (g_active == 0 || g_now >= g_stop_deadline)) break;
        int n = epoll_wait(g_epoll, events, 64, 200);
        g_now = now_ms();
        for (int k = 0; k < n; ++k) {
            uint64_t tag = events[k].data.u64;
            if (EventFn fn = g_handler[(tag >> 40) & (kKinds - 1)]) fn(tag, events[k].events);
        }
        if (g_sig_chld) {
            g_sig_chld = 0;
            reap();
        }
        if (g_sig_term) begin_stop();
        if (g_sig_hup) {
            g_sig_hup = 0;
            if (!g_stopping) reload();
        }
        // The scans of the whole table run on a clock of their own, not on
        // every turn: under load a turn comes every few microseconds, and
        // the limits they check are whole seconds.
        if (g_now - last_scan >= kScanMs) {
            last_scan = g_now;
            check_deadlines();
            pool_tick();
        }
        listen_tick();
        budget_tick();
        if (g_now - last_trim >= kTrimMs) {
            last_trim = g_now;
            trim_free_records();
        }
        dispatch();
        kelpd_repeat_flush(g_now);
    }
    for (int i = 0; i < g_table; ++i)
        if (g_conn[i].st != St::kFree) close_conn(&g_conn[i]);
    stop_deciders();
    close(g_epoll);
    close(g_sigpipe[0]);
    close(g_sigpipe[1]);
    kelpd_log("stopped");
    return 0;
}
