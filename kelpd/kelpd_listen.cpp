/*
 * kelpd_listen - the listeners, the time limits and the reload.
 *
 * The three listening sockets (explicit proxy, intercepted HTTP,
 * intercepted TLS) are accepted from here into free records of the
 * connection table; past the connection limit a client gets a short 503
 * and a clean close, never a hang. An intercepted connection learns where
 * it meant to go from the packet filter (SO_ORIGINAL_DST); one that was not
 * redirected is addressed to the daemon itself. The portal's address is
 * the HTTP listener's own.
 *
 * Once a turn the time limits of every record are checked (a head that did
 * not come, an origin that did not answer, an idle connection), decision
 * processes that could not be made are tried again and stuck ones
 * replaced. SIGHUP publishes the store's settings again and passes them to
 * the decision processes.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "kelpd_log.h"
#include "kelpd_pages.h"
#include "zvfilter.h"

namespace kelpd {

int g_listen[KELPD_LISTEN_COUNT] = {-1, -1, -1};

// ---------------------------------------------------------------------------
// Accepting
// ---------------------------------------------------------------------------

static int free_slot()
{
    for (int i = 0; i < g_table; ++i)
        if (g_conn[i].st == St::kFree) return i;
    return -1;
}

static void refuse_busy(int fd, int kind)
{
    // Too many connections: a short answer, never a hang. What the client
    // sent already is read first, so that the close is not a reset that
    // could destroy the answer.
    if (kind != KELPD_LISTEN_TLS) {
        int len = kelpd_error_response(g_page, sizeof g_page, 503, nullptr, 0);
        if (len > 0) {
            ssize_t ignored = send(fd, g_page, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
        }
        shutdown(fd, SHUT_WR);
        char drop[4096];
        for (int k = 0; k < 4 && recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++k) {
        }
    }
    close(fd);
}

static void on_listen(int kind)
{
    for (int round = 0; round < 64; ++round) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int fd = accept4(g_listen[kind], reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE)
                kelpd_log("out of descriptors at %d connections", g_active);
            return;
        }
        if (g_active >= g_set->max_connections || peer.sin_family != AF_INET) {
            refuse_busy(fd, kind);
            continue;
        }
        int i = free_slot();
        if (i < 0) {
            refuse_busy(fd, kind);
            continue;
        }
        Conn *c = &g_conn[i];
        uint16_t gen = c->gen;
        memset(c, 0, offsetof(Conn, req));
        c->gen = gen;
        c->cfd = fd;
        c->ufd = -1;
        c->kind = static_cast<uint8_t>(kind);
        c->client = peer.sin_addr.s_addr;
        c->keep_alive = true;
        c->up_keep = true;
        ++g_active;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (kind != KELPD_LISTEN_PROXY) {
            // Where the client meant to go. A connection that was not
            // redirected is addressed to the daemon itself.
            struct sockaddr_in dst, self;
            socklen_t dl = sizeof dst, sl = sizeof self;
            memset(&dst, 0, sizeof dst);
            bool redirected = getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &dl) == 0;
            getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl);
            if (redirected && dst.sin_addr.s_addr == self.sin_addr.s_addr && dst.sin_port == self.sin_port)
                redirected = false;
            c->own = !redirected;
            c->dst_ip = dst.sin_addr.s_addr;
            c->dst_port = ntohs(dst.sin_port);
        }
        watch(fd, static_cast<uint64_t>(i), EPOLLIN | EPOLLRDHUP, true);
        c->cev = EPOLLIN | EPOLLRDHUP;
        c->dirty = true;
        if (kind == KELPD_LISTEN_TLS) {
            c->st = St::kHello;
            c->deadline = g_now + g_set->head_timeout * 1000LL;
        } else {
            c->in_fwd = 0;
            start_next_request(c);
            c->deadline = g_now + g_set->head_timeout * 1000LL;
        }
    }
}

// ---------------------------------------------------------------------------
// Time limits, reload, stop
// ---------------------------------------------------------------------------

void check_deadlines()
{
    for (int i = 0; i < g_table; ++i) {
        Conn *c = &g_conn[i];
        if (c->st == St::kFree || c->st == St::kDeciding || c->deadline > g_now) continue;
        switch (c->st) {
        case St::kHead:
            if (c->in_len == 0) close_conn(c);       // an idle keep-alive connection
            else answer_error(c, 400, false);        // a head that did not arrive in time
            break;
        case St::kConnecting:
            close_upstream(c);
            fail_origin(c, 504);
            break;
        case St::kRelay:
            if (!c->resp_started) {
                close_upstream(c);
                fail_origin(c, 504);
            } else {
                close_conn(c);
            }
            break;
        default:
            close_conn(c);
            break;
        }
    }
    // A slot whose process could not be created is tried again, once a second.
    static int64_t last_try = 0;
    if (!g_stopping && g_now - last_try >= 1000) {
        last_try = g_now;
        for (int d = 0; d < g_ndec; ++d)
            if (g_dec[d].fd < 0 && g_dec[d].pid < 0) spawn_decider(d);
    }
    // A decision process that holds a request far longer than any rating
    // can take is stuck: it is replaced like one that died.
    int64_t limit = (3LL * UrlFilterConfig.url_rating_timeout + 10) * 1000;
    for (int d = 0; d < g_ndec; ++d)
        if (g_dec[d].fd >= 0 && g_dec[d].ticket && g_now - g_dec[d].since > limit) {
            kelpd_log("decision process %d stuck; replacing it", static_cast<int>(g_dec[d].pid));
            decider_died(d);
        }
}

static void log_load(const char *what, int result)
{
    if (result == 0) kelpd_log("%s loaded", what);
    else kelpd_log("%s loaded, %d setting%s took %s default", what, -result, result == -1 ? "" : "s",
                   result == -1 ? "its" : "their");
}

void reload()
{
    // The settings are published once, here; only after that does every
    // decision process copy them.
    if (access(g_store, R_OK) != 0) kelpd_log("store %s does not open: built-in settings", g_store);
    int r = zvLoadUrlFilterConf(g_store);
    log_load("filter settings", r);
    // The daemon's own limits: the store's (or their defaults when it does
    // not open), the command line over them. Address, ports and the pool
    // size stay as they were started.
    KelpdSettings fresh;
    int own = kelpd_settings_reload(&fresh, g_store);
    if (own > 0) kelpd_log("daemon settings: %d took their defaults", own);
    g_set->connect_timeout = fresh.connect_timeout;
    g_set->idle_timeout = fresh.idle_timeout;
    g_set->head_timeout = fresh.head_timeout;
    g_set->max_connections = fresh.max_connections < g_table ? fresh.max_connections : g_table;
    kelpd_pages_load(g_html);
    for (int d = 0; d < g_ndec; ++d) {
        if (g_dec[d].fd < 0) continue;
        if (g_dec[d].refreshing) g_dec[d].refresh_again = true;
        else send_refresh(d);
    }
    g_cache_want = UrlFilterConfig.url_cache_size;
    maybe_reinit_cache();
}

static void on_listen_event(uint64_t tag, uint32_t)
{
    if (!g_stopping) on_listen(static_cast<int>(tag & 0xFF));
}

void listen_start(const int listen_fd[KELPD_LISTEN_COUNT])
{
    // The portal is the HTTP listener's own address.
    g_portal_base[0] = '\0';
    if (listen_fd[KELPD_LISTEN_HTTP] >= 0) {
        struct sockaddr_in self;
        socklen_t sl = sizeof self;
        char text[INET_ADDRSTRLEN];
        if (getsockname(listen_fd[KELPD_LISTEN_HTTP], reinterpret_cast<sockaddr *>(&self), &sl) == 0 &&
            self.sin_family == AF_INET && inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
            snprintf(g_portal_base, sizeof g_portal_base, "http://%s:%u", text, ntohs(self.sin_port));
    }
    loop_register(kTagListen, on_listen_event);
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k) {
        g_listen[k] = listen_fd[k];
        if (g_listen[k] >= 0) {
            set_nonblock(g_listen[k]);
            watch(g_listen[k], kTagListen | static_cast<uint64_t>(k), EPOLLIN, true);
        }
    }
}

} // namespace kelpd
