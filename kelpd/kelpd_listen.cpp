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
 * Every device (client address) has a share of the connection limit, so
 * that no one device can take the daemon from the others: over its share
 * it gets the same 503. When the whole table is full, the idle keep-alive
 * connection nearest its time limit is closed to make room, before anyone
 * is turned away. Out of descriptors (or of kernel memory for a socket),
 * the listeners leave the epoll set for kAcceptPauseMs instead of waking
 * the loop for nothing, the connections already open are served, and the
 * log says so once per interval with a count.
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

int g_listen[KELPD_LISTEN_COUNT] = {-1, -1, -1, -1};

namespace {

constexpr int64_t kAcceptPauseMs = 100;
int64_t g_accept_resume = 0; // listeners out of the epoll set until then (0: in it)
KelpdRepeat g_rep_fds = KELPD_REPEAT("accepts put off for want of descriptors or memory", 1);
KelpdRepeat g_rep_share = KELPD_REPEAT("connections refused over their device's share", 1);
KelpdRepeat g_rep_full = KELPD_REPEAT("connections refused with the table full", 1);

// Open connections by client address: open addressing over a power-of-two
// table at most half full (two slots per record), a count of 0 an empty
// slot, removal by shifting the run back (no tombstones).
struct Share {
    uint32_t client;
    uint32_t count;
};
constexpr uint32_t kShareSlots = 2 * kMaxConnections;
static_assert((kShareSlots & (kShareSlots - 1)) == 0);
Share g_share[kShareSlots];

uint32_t share_hash(uint32_t a)
{
    a ^= a >> 16;
    a *= 0x7feb352dU;
    a ^= a >> 15;
    return a & (kShareSlots - 1);
}

uint32_t share_find(uint32_t client)
{
    uint32_t i = share_hash(client);
    while (g_share[i].count != 0 && g_share[i].client != client) i = (i + 1) & (kShareSlots - 1);
    return i;
}

void share_take(uint32_t client)
{
    Share &s = g_share[share_find(client)];
    s.client = client;
    ++s.count;
}

// What one device may hold: the setting, or a quarter of the limit with a
// floor, never more than the limit.
int device_share()
{
    int limit = g_set->max_connections;
    int share = g_set->device_share > 0 ? g_set->device_share : (limit / 4 > 64 ? limit / 4 : 64);
    return share < limit ? share : limit;
}

void listeners_in(bool in)
{
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k) {
        if (g_listen[k] < 0) continue;
        if (in) watch(g_listen[k], kTagListen | static_cast<uint64_t>(k), EPOLLIN, true);
        else epoll_ctl(g_epoll, EPOLL_CTL_DEL, g_listen[k], nullptr);
    }
}

// The idle keep-alive connection (waiting for its next request, nothing of
// it read) nearest its time limit, or null.
Conn *idle_to_close()
{
    Conn *best = nullptr;
    for (int i = 0; i < g_table; ++i) {
        Conn *c = &g_conn[i];
        if (c->st != St::kHead || c->in_len != 0 || c->own_wait) continue;
        if (!best || c->deadline < best->deadline) best = c;
    }
    return best;
}

} // namespace

void share_release(uint32_t client)
{
    uint32_t i = share_find(client);
    if (g_share[i].count == 0 || --g_share[i].count != 0) return;
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & (kShareSlots - 1); g_share[j].count != 0; j = (j + 1) & (kShareSlots - 1)) {
        uint32_t home = share_hash(g_share[j].client);
        bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            g_share[hole] = g_share[j];
            g_share[j].count = 0;
            hole = j;
        }
    }
}

void listen_tick()
{
    if (g_accept_resume && g_now >= g_accept_resume && !g_stopping) {
        g_accept_resume = 0;
        listeners_in(true);
    }
}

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
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The queue stays readable: the listeners wait out of the
                // epoll set, and the open connections go on.
                listeners_in(false);
                g_accept_resume = g_now + kAcceptPauseMs;
                kelpd_log_repeat(&g_rep_fds, g_now, "cannot accept (%s) at %d connections; new ones wait %d ms",
                                 strerror(errno), g_active, static_cast<int>(kAcceptPauseMs));
            }
            return;
        }
        if (peer.sin_family != AF_INET) {
            refuse_busy(fd, kind);
            continue;
        }
        uint32_t client = peer.sin_addr.s_addr;
        if (g_share[share_find(client)].count >= static_cast<uint32_t>(device_share())) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            kelpd_log_repeat(&g_rep_share, g_now, "%s holds its share of %d connections; refusing more", text,
                             device_share());
            refuse_busy(fd, kind);
            continue;
        }
        if (g_active >= g_set->max_connections) {
            Conn *idle = idle_to_close();
            if (idle) close_conn(idle);
        }
        if (g_active >= g_set->max_connections) {
            kelpd_log_repeat(&g_rep_full, g_now, "all %d connections busy; refusing more", g_set->max_connections);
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
        c->client = client;
        share_take(client);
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
        if (kind == KELPD_LISTEN_ALT) {
            // The first bytes tell what it is (kelpd_conn.cpp).
            c->sniff = true;
            c->in_fwd = 0;
            start_next_request(c);
            c->deadline = g_now + g_set->head_timeout * 1000LL;
        } else if (kind == KELPD_LISTEN_TLS) {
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
}

void reload()
{
    // The settings are published once, here; only after that does every
    // decision process copy them.
    if (access(g_store, R_OK) != 0) kelpd_log("store %s does not open: built-in filter settings", g_store);
    int r = zvLoadUrlFilterConf(g_store);
    kelpd_log_load("filter settings", -r);
    // The daemon's own limits: the store's (or their defaults when it does
    // not open), the command line over them. Address, ports and the pool
    // size stay as they were started.
    KelpdSettings fresh;
    int own = kelpd_settings_reload(&fresh, g_store);
    if (own > 0) kelpd_log_load("daemon settings", own);
    g_set->connect_timeout = fresh.connect_timeout;
    g_set->idle_timeout = fresh.idle_timeout;
    g_set->head_timeout = fresh.head_timeout;
    g_set->max_connections = fresh.max_connections < g_table ? fresh.max_connections : g_table;
    // The name rules and their lists are taken up at once.
    memcpy(g_set->resolver_list, fresh.resolver_list, sizeof fresh.resolver_list);
    memcpy(g_set->resolver_list_local, fresh.resolver_list_local, sizeof fresh.resolver_list_local);
    memcpy(g_set->ech_names_list, fresh.ech_names_list, sizeof fresh.ech_names_list);
    memcpy(g_set->ech_policy, fresh.ech_policy, sizeof fresh.ech_policy);
    memcpy(g_set->address_only, fresh.address_only, sizeof fresh.address_only);
    memcpy(g_set->router_destinations, fresh.router_destinations, sizeof fresh.router_destinations);
    g_set->name_cache_seconds = fresh.name_cache_seconds;
    names_load();
    kelpd_pages_load(g_html);
    budget_reload();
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
    names_load();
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
