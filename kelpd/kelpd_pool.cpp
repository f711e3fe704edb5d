/*
 * kelpd_pool - the decision queue and the decision processes.
 *
 * A request whose head is complete waits here for a decision process
 * (kelpd_decider.h): the event process itself never rates, looks up a name
 * or waits. A waiting connection is a ticket (its index and generation) in
 * one queue; a connection that closes while it waits leaves a ticket that
 * no longer matches, which is skipped. Each decision process holds at most
 * one request at a time over its socketpair; an idle one takes the next
 * ticket.
 *
 * The answer is applied here: an allowed request goes to its origin
 * (kelpd_origin.cpp), a refused one gets the block page, a request that
 * needs a login is sent to the portal (kelpd_answer.cpp). A decision
 * process that dies or is stuck answers its request by the deny_on_error
 * rule and is replaced. A reload is passed to every process as a refresh;
 * the rating cache is made anew at its new size only once every process
 * has taken the new settings.
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "kelpd_log.h"
#include "zvfilter.h"

namespace kelpd {

Decider g_dec[kMaxDeciders];
int g_ndec = 0;
int g_cache_n = 0;
int g_cache_want = 0;

namespace {

// The queue of connections waiting for a decision process (tickets).
constexpr int kQueueCap = kMaxConnections + 1;
uint32_t g_queue[kQueueCap];
int g_qhead = 0, g_qtail = 0;

} // namespace

static bool send_to_decider(int d, Conn *c, uint8_t type)
{
    static KelpdDecideMsg m;
    m.type = type;
    // A keep-alive request to the host the open origin connection serves
    // needs no name lookup: the address is the one already connected to.
    c->reuse_up = c->kind == KELPD_LISTEN_PROXY && !c->is_connect && c->ufd >= 0 && c->up_connected && !c->up_eof &&
                  c->up_port == static_cast<uint16_t>(strtol(c->port, nullptr, 10)) && strcmp(c->up_name, c->host) == 0;
    c->reuse_ip = c->reuse_up ? c->up_ip : 0;
    m.need_address = c->kind == KELPD_LISTEN_PROXY && !c->reuse_up ? 1 : 0;
    m.ticket = ticket_of(index_of(c));
    m.client = c->client;
    memcpy(m.port, c->port, sizeof c->port);
    m.port[sizeof m.port - 1] = '\0';
    memcpy(m.host, c->host, sizeof m.host);
    size_t plen = c->path_len < KELPD_PATH_MAX - 1 ? c->path_len : KELPD_PATH_MAX - 1;
    if (c->is_connect || c->kind == KELPD_LISTEN_TLS) {
        m.path[0] = '/';
        plen = 1;
    } else {
        memcpy(m.path, c->in + c->path_off, plen);
    }
    m.path[plen] = '\0';
    m.path_len = static_cast<uint16_t>(plen);
    size_t size = offsetof(KelpdDecideMsg, path) + plen + 1;
    if (send(g_dec[d].fd, &m, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) return false;
    g_dec[d].ticket = m.ticket;
    g_dec[d].type = type;
    g_dec[d].since = g_now;
    return true;
}

void send_refresh(int d)
{
    KelpdDecideMsg m;
    memset(&m, 0, offsetof(KelpdDecideMsg, path) + 1);
    m.type = KELPD_MSG_REFRESH;
    if (send(g_dec[d].fd, &m, offsetof(KelpdDecideMsg, path) + 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        g_dec[d].refreshing = true;
        g_dec[d].refresh_again = false;
    } else {
        g_dec[d].refresh_again = true;
    }
}

// The message type a waiting connection needs: a decision, or only the
// address of a request that was allowed by the error rule.
static uint8_t g_wait_type[kMaxConnections];

void dispatch()
{
    while (g_qhead != g_qtail) {
        int d = -1;
        for (int k = 0; k < g_ndec; ++k)
            if (g_dec[k].fd >= 0 && g_dec[k].ticket == 0) {
                d = k;
                break;
            }
        if (d < 0) return;
        uint32_t t = g_queue[g_qhead];
        g_qhead = (g_qhead + 1) % kQueueCap;
        Conn *c = by_ticket(t);
        if (!c) continue; // closed while it waited
        if (!send_to_decider(d, c, g_wait_type[index_of(c)])) {
            kelpd_log("decision process %d does not take requests; replacing it", static_cast<int>(g_dec[d].pid));
            kill(g_dec[d].pid, SIGKILL);
            answer_error(c, 503, false);
        }
    }
}

// Drops the tickets of connections that closed while they waited.
static void compact_queue()
{
    int kept = 0;
    static uint32_t live[kQueueCap];
    for (int k = g_qhead; k != g_qtail; k = (k + 1) % kQueueCap)
        if (by_ticket(g_queue[k])) live[kept++] = g_queue[k];
    memcpy(g_queue, live, sizeof live[0] * static_cast<size_t>(kept));
    g_qhead = 0;
    g_qtail = kept;
}

void enqueue(Conn *c, uint8_t type)
{
    if ((g_qtail + 1) % kQueueCap == g_qhead) compact_queue();
    if ((g_qtail + 1) % kQueueCap == g_qhead) { // cannot happen: one ticket per open connection
        answer_error(c, 503, false);
        return;
    }
    c->st = St::kDeciding;
    g_wait_type[index_of(c)] = type;
    g_queue[g_qtail] = ticket_of(index_of(c));
    g_qtail = (g_qtail + 1) % kQueueCap;
    update_interest(c);
    dispatch();
}

static int block_code_on_error()
{
    return UrlFilterConfig.per_user_setting ? ZV_DECISION_BLOCK_USER_IDLE : ZV_DECISION_BLOCK_GLOBAL;
}

static void apply_decision(Conn *c, const KelpdDecideReply &r)
{
    switch (r.code) {
    case ZV_DECISION_ALLOW:
        if (c->kind == KELPD_LISTEN_PROXY) {
            if (r.address == 0 && c->reuse_up && c->reuse_ip) {
                c->dst_ip = c->reuse_ip;
                connect_origin(c);
                return;
            }
            if (r.address == 0) {
                if (c->is_connect) answer_error(c, 502, false);
                else answer_error(c, 502, request_keeps(c));
                return;
            }
            c->dst_ip = r.address;
        }
        connect_origin(c);
        return;
    case ZV_DECISION_NO_LOGIN:
    case ZV_DECISION_LOGIN_EXPIRED:
    case ZV_DECISION_LOGIN_IDLE:
        if (c->kind == KELPD_LISTEN_TLS) refuse_tls(c);
        else answer_login(c, r.code);
        return;
    default:
        if (c->kind == KELPD_LISTEN_TLS) refuse_tls(c);
        else answer_block(c, r.code, r.service, r.user);
        return;
    }
}

void maybe_reinit_cache()
{
    if (g_cache_want == g_cache_n) return;
    for (int d = 0; d < g_ndec; ++d)
        if (g_dec[d].fd >= 0 && (g_dec[d].refreshing || g_dec[d].refresh_again)) return;
    // Every decision process now uses the new size. A segment that must
    // grow cannot be obtained at its new size while the old one exists.
    if (g_cache_want > g_cache_n) {
        int id = shmget(ZV_CACHE_SHM_KEY, 0, 0);
        if (id >= 0) shm_remove(id);
    }
    if (zvUrlCacheInit(g_cache_want) == 0) kelpd_log("rating cache initialised with %d entries", g_cache_want);
    else kelpd_log("rating cache of %d entries could not be initialised", g_cache_want);
    g_cache_n = g_cache_want;
}

// A decision process is gone: the request it held is answered by the
// deny_on_error rule (an allow still needs the origin's address, which a
// fresh decision process looks up), and the process is replaced.
void decider_died(int d)
{
    Decider &dec = g_dec[d];
    if (dec.fd >= 0) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, dec.fd, nullptr);
        close(dec.fd);
        dec.fd = -1;
    }
    if (dec.pid > 0) kill(dec.pid, SIGKILL);
    uint32_t t = dec.ticket;
    uint8_t type = dec.type;
    dec.ticket = 0;
    dec.refreshing = dec.refresh_again = false;
    dec.pid = -1;
    if (!g_stopping) spawn_decider(d);
    Conn *c = t ? by_ticket(t) : nullptr;
    if (c) {
        if (type == KELPD_MSG_RESOLVE) {
            answer_error(c, 502, false);
        } else if (UrlFilterConfig.deny_on_error) {
            KelpdDecideReply r;
            memset(&r, 0, sizeof r);
            r.code = block_code_on_error();
            r.service = -1;
            apply_decision(c, r);
        } else if (c->kind == KELPD_LISTEN_PROXY) {
            enqueue(c, KELPD_MSG_RESOLVE);
        } else {
            KelpdDecideReply r;
            memset(&r, 0, sizeof r);
            r.code = ZV_DECISION_ALLOW;
            apply_decision(c, r);
        }
    }
    maybe_reinit_cache();
    dispatch();
}

static void on_decider(int d)
{
    Decider &dec = g_dec[d];
    for (;;) {
        KelpdDecideReply r;
        ssize_t n = recv(dec.fd, &r, sizeof r, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n != static_cast<ssize_t>(sizeof r)) {
            decider_died(d);
            return;
        }
        if (r.ticket == 0) { // the answer to a refresh
            dec.refreshing = false;
            if (dec.refresh_again) send_refresh(d);
            maybe_reinit_cache();
            continue;
        }
        if (r.ticket != dec.ticket) continue;
        dec.ticket = 0;
        r.user[sizeof r.user - 1] = '\0';
        if (Conn *c = by_ticket(r.ticket)) apply_decision(c, r);
    }
    dispatch();
}

static void close_all_but(int keep)
{
    // The child must not hold any connection of the event process open.
    for (int i = 0; i < g_table; ++i) {
        if (g_conn[i].cfd >= 0) close(g_conn[i].cfd);
        if (g_conn[i].ufd >= 0) close(g_conn[i].ufd);
    }
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k)
        if (g_listen[k] >= 0) close(g_listen[k]);
    for (int d = 0; d < g_ndec; ++d)
        if (g_dec[d].fd >= 0 && g_dec[d].fd != keep) close(g_dec[d].fd);
    close(g_epoll);
    close(g_sigpipe[0]);
    close(g_sigpipe[1]);
}

void spawn_decider(int slot)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        kelpd_log("cannot create a decision process: %s", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        kelpd_log("cannot create a decision process: %s", strerror(errno));
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (pid == 0) {
        close(sv[0]);
        close_all_but(sv[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != g_main_pid) _exit(0);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &sa, nullptr);
        kelpd_decider_main(sv[1], g_set->connect_timeout);
    }
    close(sv[1]);
    set_nonblock(sv[0]);
    g_dec[slot].pid = pid;
    g_dec[slot].fd = sv[0];
    g_dec[slot].ticket = 0;
    g_dec[slot].refreshing = false;
    g_dec[slot].refresh_again = false;
    watch(sv[0], kTagDecider | static_cast<uint64_t>(slot), EPOLLIN, true);
}

void reap()
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (int d = 0; d < g_ndec; ++d)
            if (g_dec[d].pid == pid) {
                g_dec[d].pid = -1;
                kelpd_log("decision process %d ended; replacing it", static_cast<int>(pid));
                decider_died(d);
            }
    }
}

void stop_deciders()
{
    for (int d = 0; d < g_ndec; ++d) {
        if (g_dec[d].fd >= 0) {
            close(g_dec[d].fd);
            g_dec[d].fd = -1;
        }
        if (g_dec[d].pid > 0) kill(g_dec[d].pid, SIGTERM);
    }
    int64_t until = now_ms() + 2000;
    for (int d = 0; d < g_ndec; ++d) {
        if (g_dec[d].pid <= 0) continue;
        while (waitpid(g_dec[d].pid, nullptr, WNOHANG) == 0) {
            if (now_ms() > until) {
                kill(g_dec[d].pid, SIGKILL);
                waitpid(g_dec[d].pid, nullptr, 0);
                break;
            }
            usleep(10000);
        }
        g_dec[d].pid = -1;
    }
}

static void on_decider_event(uint64_t tag, uint32_t)
{
    int d = static_cast<int>(tag & 0xFF);
    if (d < g_ndec && g_dec[d].fd >= 0) on_decider(d);
}

void pool_start(int deciders)
{
    loop_register(kTagDecider, on_decider_event);
    g_cache_n = g_cache_want = UrlFilterConfig.url_cache_size;
    g_ndec = deciders < kMaxDeciders ? deciders : kMaxDeciders;
    for (int d = 0; d < g_ndec; ++d) {
        g_dec[d].fd = -1;
        g_dec[d].pid = -1;
        spawn_decider(d);
    }
}

} // namespace kelpd
