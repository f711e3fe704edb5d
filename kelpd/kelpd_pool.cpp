/*
 * kelpd_pool - the decision queue and the decision processes.
 *
 * A request whose head is complete waits here for a decision process
 * (kelpd_decider.h): the event process itself never rates, looks up a name
 * or waits. A waiting connection is a ticket (its index and generation) in
 * the queue of one lane; a connection that closes while it waits leaves a
 * ticket that no longer matches, which is skipped. Each decision process
 * holds at most one request at a time over its socketpair; an idle one
 * takes the next ticket of its lane.
 *
 * Every request goes to the quick lane first (a fixed number of processes,
 * `deciders`), which answers it unless that needs the network. Only then
 * does it go on to the slow lane: processes made on demand up to
 * `slow_deciders`, ended after a minute without work. So a cached page, a
 * paused device, a static file never wait behind a stalled rating or name
 * lookup, however many there are. In the slow lane a device holds at most
 * half of the processes: with that many of its requests in progress, the
 * rest of them wait while other devices' requests go by. The origin addresses the slow lane finds are kept for
 * kAddressKeepMs, so that an allowed request to a host seen a moment ago
 * needs no lookup at all.
 *
 * The answer is applied here: an allowed request goes to its origin
 * (kelpd_origin.cpp), a refused one gets the block page, a request that
 * needs a login is sent to the portal (kelpd_answer.cpp). A decision
 * process that dies or is stuck answers its request by the deny_on_error
 * rule and is replaced (quick lane) or left to be made again on demand
 * (slow lane); the log says which, why, and how its request was answered. A reload is passed to every process as a refresh;
 * the rating cache is made anew at its new size only once every process
 * has taken the new settings.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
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
#include "zvactivitylog.h"
#include "zvfilter.h"

namespace kelpd {

Decider g_dec[kMaxDeciders];
int g_ndec = 0;
int g_nquick = 0;
int g_cache_n = 0;
int g_cache_want = 0;

namespace {

// The queues of connections waiting for a decision process (tickets),
// one per lane. A ticket taken out of the middle (a device let go first)
// leaves kTaken behind.
constexpr int kQueueCap = kMaxConnections + 1;
constexpr uint32_t kTaken = 0xFFFFFFFFu;
struct Queue {
    uint32_t t[kQueueCap];
    int head, tail;
    bool empty() const { return head == tail; }
};
Queue g_lane[2]; // 0 quick, 1 slow

constexpr int64_t kRetireMs = 60000;    // a slow process without work this long ends
constexpr int64_t kAddressKeepMs = 30000; // an origin address found is used this long

// Origin addresses the slow lane found, by host and port, direct-mapped.
struct Known {
    uint32_t address;
    int64_t until;
    char port[8];
    char host[KELPD_HOST_MAX];
};
constexpr int kKnown = 128;
Known g_known[kKnown];

unsigned known_slot(const char *host, const char *port)
{
    uint32_t h = 2166136261u;
    for (const char *p = host; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    for (const char *p = port; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h % kKnown;
}

uint32_t known_address(const Conn *c)
{
    const Known &k = g_known[known_slot(c->host, c->port)];
    if (k.address == 0 || k.until <= g_now || strcmp(k.host, c->host) != 0 || strcmp(k.port, c->port) != 0) return 0;
    return k.address;
}

void remember_address(const Conn *c, uint32_t address)
{
    Known &k = g_known[known_slot(c->host, c->port)];
    k.address = address;
    k.until = g_now + kAddressKeepMs;
    snprintf(k.host, sizeof k.host, "%s", c->host);
    snprintf(k.port, sizeof k.port, "%s", c->port);
}

KelpdRepeat g_rep_refuse = KELPD_REPEAT("decision processes replaced for refusing requests", 1);
KelpdRepeat g_rep_spawn = KELPD_REPEAT("failures to make a decision process", 1);
KelpdRepeat g_rep_died = KELPD_REPEAT("decision processes replaced", 8);

int lane_of(uint8_t type) { return type == KELPD_MSG_QUICK ? 0 : 1; }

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
    m.need_address = c->kind == KELPD_LISTEN_PROXY && !c->reuse_up && !c->tunnel_hello && type != KELPD_MSG_QUICK ? 1 : 0;
    // An intercepted request goes only where its decided name leads: the
    // name's addresses come from the cache or from this decision.
    if (c->kind != KELPD_LISTEN_PROXY) {
        c->naddr = static_cast<uint8_t>(name_cache_get(c->host, c->addrs));
        m.need_address = c->naddr == 0 && type != KELPD_MSG_QUICK ? 1 : 0;
    }
    m.why = c->why;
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
    m.via = c->is_connect ? ZV_LOG_VIA_CONNECT : c->kind == KELPD_LISTEN_TLS ? ZV_LOG_VIA_TLS : ZV_LOG_VIA_HTTP;
    size_t size = offsetof(KelpdDecideMsg, path) + plen + 1;
    if (send(g_dec[d].fd, &m, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) return false;
    g_dec[d].ticket = m.ticket;
    g_dec[d].type = type;
    g_dec[d].client = c->client;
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

// An idle process of the lane; in the slow lane one is made when there is
// room.
static int idle_decider(int lane)
{
    int from = lane ? g_nquick : 0, to = lane ? g_ndec : g_nquick;
    for (int k = from; k < to; ++k)
        if (g_dec[k].fd >= 0 && g_dec[k].ticket == 0) return k;
    if (!lane || g_stopping) return -1;
    for (int k = from; k < to; ++k)
        if (g_dec[k].fd < 0 && g_dec[k].pid < 0) {
            spawn_decider(k);
            return g_dec[k].fd >= 0 ? k : -1;
        }
    return -1;
}

// Slow requests of one client in progress.
static int slow_busy(uint32_t client)
{
    int n = 0;
    for (int k = g_nquick; k < g_ndec; ++k)
        if (g_dec[k].fd >= 0 && g_dec[k].ticket && g_dec[k].client == client) ++n;
    return n;
}

// The place in the lane's queue of the next request to send, or -1. In the
// slow lane a device holds at most its share of the processes (half of
// them, at least one): its further requests wait while those of other devices
// go by, so that one device's stalled lookups cannot hold up the rest.
static int next_place(int lane)
{
    Queue &q = g_lane[lane];
    while (!q.empty() && (q.t[q.head] == kTaken || !by_ticket(q.t[q.head]))) q.head = (q.head + 1) % kQueueCap;
    if (q.empty()) return -1;
    if (lane == 0) return q.head;
    int share = (g_ndec - g_nquick) / 2 > 0 ? (g_ndec - g_nquick) / 2 : 1;
    for (int k = q.head; k != q.tail; k = (k + 1) % kQueueCap) {
        Conn *c = q.t[k] == kTaken ? nullptr : by_ticket(q.t[k]);
        if (c && slow_busy(c->client) < share) return k;
    }
    return -1;
}

static uint32_t take_place(int lane, int place)
{
    Queue &q = g_lane[lane];
    uint32_t t = q.t[place];
    if (place == q.head) q.head = (q.head + 1) % kQueueCap;
    else q.t[place] = kTaken;
    return t;
}

static void dispatch_lane(int lane)
{
    for (;;) {
        int place = next_place(lane);
        if (place < 0) return;
        int d = idle_decider(lane);
        if (d < 0) return;
        Conn *c = by_ticket(take_place(lane, place));
        if (!c) continue;
        if (!send_to_decider(d, c, g_wait_type[index_of(c)])) {
            kelpd_log_repeat(&g_rep_refuse, g_now, "decision process %d does not take requests; replacing it",
                             static_cast<int>(g_dec[d].pid));
            kill(g_dec[d].pid, SIGKILL);
            answer_error(c, 503, false);
        }
    }
}

void dispatch()
{
    dispatch_lane(0);
    dispatch_lane(1);
}

// Drops the tickets of connections that closed while they waited.
static void compact_queue(Queue &q)
{
    int kept = 0;
    static uint32_t live[kQueueCap];
    for (int k = q.head; k != q.tail; k = (k + 1) % kQueueCap)
        if (q.t[k] != kTaken && by_ticket(q.t[k])) live[kept++] = q.t[k];
    memcpy(q.t, live, sizeof live[0] * static_cast<size_t>(kept));
    q.head = 0;
    q.tail = kept;
}

// Puts the connection in the queue of the lane its message goes to.
static void queue_for(Conn *c, uint8_t type)
{
    Queue &q = g_lane[lane_of(type)];
    if ((q.tail + 1) % kQueueCap == q.head) compact_queue(q);
    if ((q.tail + 1) % kQueueCap == q.head) { // cannot happen: one ticket per open connection
        answer_error(c, 503, false);
        return;
    }
    c->st = St::kDeciding;
    g_wait_type[index_of(c)] = type;
    q.t[q.tail] = ticket_of(index_of(c));
    q.tail = (q.tail + 1) % kQueueCap;
    update_interest(c);
}

// A new request is decided quickly first, unless its host is a dotted
// address: the decision names that by reverse lookup, so only the slow lane
// can decide it and the quick one is not asked in vain. A request allowed
// by the error rule only needs its address, which only the slow lane looks
// up.
void enqueue(Conn *c, uint8_t type)
{
    uint8_t bytes[4];
    if (type == KELPD_MSG_DECIDE && zv_parse_dotted_ipv4(c->host, bytes) == 0) type = KELPD_MSG_QUICK;
    queue_for(c, type);
    dispatch();
}

static int block_code_on_error()
{
    return UrlFilterConfig.per_user_setting ? ZV_DECISION_BLOCK_USER_IDLE : ZV_DECISION_BLOCK_GLOBAL;
}

// The router itself is no destination (a service on its loopback, its
// own addresses), except for test rigs whose origins live there.
static bool refuse_router(Conn *c)
{
    if (strcmp(g_set->router_destinations, "allow") == 0 || !is_router_address(c->dst_ip)) return false;
    if (c->kind == KELPD_LISTEN_TLS) refuse_tls(c);
    else answer_error(c, 403, !c->is_connect && request_keeps(c));
    return true;
}

// An intercepted request goes to the original destination only when the
// decided name resolves to it; otherwise to the name's own address. A name
// that does not resolve leads nowhere.
static bool follow_name(Conn *c, const KelpdDecideReply &r)
{
    const uint32_t *addrs = c->addrs;
    int n = c->naddr;
    if (n == 0) {
        n = r.naddr > KELPD_ADDRESS_MAX ? KELPD_ADDRESS_MAX : r.naddr;
        addrs = r.addresses;
        name_cache_put(c->host, addrs, n);
    }
    if (n == 0) {
        if (c->kind == KELPD_LISTEN_TLS) close_conn(c);
        else answer_error(c, 502, request_keeps(c));
        return false;
    }
    bool among = false;
    for (int k = 0; k < n; ++k) among = among || addrs[k] == c->dst_ip;
    if (!among) c->dst_ip = addrs[0];
    return true;
}

static void apply_decision(Conn *c, const KelpdDecideReply &r)
{
    bool tls_answer = c->kind == KELPD_LISTEN_TLS || c->tunnel_hello;
    if (r.why != KELPD_WHY_RATED && r.code != ZV_DECISION_ALLOW) note_name_rule(c->client, r.why, c->host, true);
    c->bprofile = r.profile;
    c->bmask = r.code == ZV_DECISION_ALLOW && r.profile >= -1 ? r.budget_mask : 0;
    budget_note(c, 1, 0);
    switch (r.code) {
    case ZV_DECISION_ALLOW:
        if (c->tunnel_hello) {
            connect_origin(c); // the tunnel's address was found for its CONNECT
            return;
        }
        if (c->kind == KELPD_LISTEN_PROXY) {
            if (r.address == 0 && c->reuse_up && c->reuse_ip) {
                c->dst_ip = c->reuse_ip;
            } else if (r.address == 0) {
                if (c->is_connect) answer_error(c, 502, false);
                else answer_error(c, 502, request_keeps(c));
                return;
            } else {
                c->dst_ip = r.address;
            }
            if (refuse_router(c)) return;
            if (c->is_connect && c->dst_port == 443) {
                open_tunnel_hello(c);
                return;
            }
        } else if (!c->own) {
            if (!follow_name(c, r) || refuse_router(c)) return;
        }
        connect_origin(c);
        return;
    case ZV_DECISION_NO_LOGIN:
    case ZV_DECISION_LOGIN_EXPIRED:
    case ZV_DECISION_LOGIN_IDLE:
        if (tls_answer) refuse_tls(c);
        else answer_login(c, r.code);
        return;
    default:
        c->why = r.why;
        if (tls_answer) refuse_tls(c);
        else if (r.budget_spent >= 0) answer_budget(c, r.code, r.profile, r.budget_spent, r.user);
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

// How the request of a process that is gone was answered, for the log.
static const char *answer_on_error(Conn *c, uint8_t type)
{
    if (type == KELPD_MSG_RESOLVE) {
        answer_error(c, 502, false);
        return "502 (its name was being looked up)";
    }
    if (UrlFilterConfig.deny_on_error) {
        KelpdDecideReply r;
        memset(&r, 0, sizeof r);
        r.code = block_code_on_error();
        r.service = -1;
        apply_decision(c, r);
        return "blocked (deny_on_error 1)";
    }
    if (c->kind == KELPD_LISTEN_PROXY) {
        queue_for(c, KELPD_MSG_RESOLVE);
        return "allowed (deny_on_error 0), its name looked up again";
    }
    KelpdDecideReply r;
    memset(&r, 0, sizeof r);
    r.code = ZV_DECISION_ALLOW;
    apply_decision(c, r);
    return "allowed (deny_on_error 0)";
}

// A decision process is gone (`why`: its exit status, the signal that
// ended it, or what the event process saw): the request it held is
// answered by the deny_on_error rule (an allow still needs the origin's
// address, which the slow lane looks up), and a quick process is replaced
// at once; a slow one is made again when there is work for it.
void decider_died(int d, const char *why, bool reaped)
{
    Decider &dec = g_dec[d];
    pid_t pid = dec.pid;
    if (dec.fd >= 0) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, dec.fd, nullptr);
        close(dec.fd);
        dec.fd = -1;
    }
    if (dec.pid > 0 && !reaped) kill(dec.pid, SIGKILL);
    uint32_t t = dec.ticket;
    uint8_t type = dec.type;
    dec.ticket = 0;
    dec.refreshing = dec.refresh_again = false;
    dec.pid = -1;
    if (!g_stopping && !dec.slow) spawn_decider(d);
    Conn *c = t ? by_ticket(t) : nullptr;
    char held[KELPD_HOST_MAX + 64];
    const char *answered = "";
    if (c) {
        char client[INET_ADDRSTRLEN] = "?";
        struct in_addr a;
        a.s_addr = c->client;
        inet_ntop(AF_INET, &a, client, sizeof client);
        snprintf(held, sizeof held, "%s for %s of %s", type == KELPD_MSG_RESOLVE ? "the name" : "the request",
                 c->host, client);
        answered = answer_on_error(c, type);
    }
    if (c)
        kelpd_log_repeat(&g_rep_died, g_now, "decision process %d (%s lane) %s; %s; it held %s, answered %s",
                         static_cast<int>(pid), dec.slow ? "slow" : "quick", why,
                         dec.slow ? "made again on demand" : "replaced", held, answered);
    else
        kelpd_log_repeat(&g_rep_died, g_now, "decision process %d (%s lane) %s; %s; it held no request",
                         static_cast<int>(pid), dec.slow ? "slow" : "quick", why,
                         dec.slow ? "made again on demand" : "replaced");
    maybe_reinit_cache();
    dispatch();
}

// The answer of a process: a quick decision that needs the network goes on
// to the slow lane, and so does an allowed request whose origin's address
// is not known yet; the rest is applied.
static void take_reply(uint8_t type, Conn *c, KelpdDecideReply &r)
{
    if (type == KELPD_MSG_QUICK) {
        if (r.code == ZV_DECISION_NEEDS_RATING) {
            queue_for(c, KELPD_MSG_DECIDE);
            return;
        }
        // An intercepted request whose name's addresses are not known yet
        // has them looked up (the name check), in the slow lane.
        if (r.code == ZV_DECISION_ALLOW && c->kind != KELPD_LISTEN_PROXY && !c->own && c->naddr == 0) {
            queue_for(c, KELPD_MSG_RESOLVE);
            return;
        }
        if (r.code == ZV_DECISION_ALLOW && c->kind == KELPD_LISTEN_PROXY && !c->tunnel_hello &&
            !(c->reuse_up && c->reuse_ip)) {
            r.address = known_address(c);
            if (r.address == 0) {
                queue_for(c, KELPD_MSG_RESOLVE);
                return;
            }
        }
    } else if (r.code == ZV_DECISION_ALLOW && r.address != 0) {
        remember_address(c, r.address);
    }
    apply_decision(c, r);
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
            // Its end of the socket closes as it exits: its status follows
            // within moments, and says why.
            char why[48];
            snprintf(why, sizeof why, "%s", n == 0 ? "closed its socket" : "sent a broken answer");
            int status = 0;
            bool reaped = false;
            for (int k = 0; k < 50 && dec.pid > 0 && !reaped; ++k) {
                pid_t got = waitpid(dec.pid, &status, WNOHANG);
                if (got == dec.pid) {
                    if (WIFSIGNALED(status)) snprintf(why, sizeof why, "was killed by signal %d", WTERMSIG(status));
                    else snprintf(why, sizeof why, "exited with status %d", WEXITSTATUS(status));
                    reaped = true;
                    break;
                }
                if (got < 0 || n != 0) break;
                usleep(1000);
            }
            decider_died(d, why, reaped);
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
        dec.idle_since = g_now;
        r.user[sizeof r.user - 1] = '\0';
        if (Conn *c = by_ticket(r.ticket)) take_reply(dec.type, c, r);
        // A decision process holds one request at a time: after its answer
        // nothing else waits on its socket but, rarely, a refresh's, which
        // the next turn of the loop reads. Reading on until the socket is
        // empty would cost every request one more system call.
        break;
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
        kelpd_log_repeat(&g_rep_spawn, g_now, "cannot create a decision process: %s", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        kelpd_log_repeat(&g_rep_spawn, g_now, "cannot create a decision process: %s", strerror(errno));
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
    g_dec[slot].idle_since = g_now;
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
                char why[48];
                if (WIFSIGNALED(status)) snprintf(why, sizeof why, "was killed by signal %d", WTERMSIG(status));
                else snprintf(why, sizeof why, "exited with status %d", WEXITSTATUS(status));
                decider_died(d, why, true);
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

void pool_start(int deciders, int slow_deciders)
{
    loop_register(kTagDecider, on_decider_event);
    g_cache_n = g_cache_want = UrlFilterConfig.url_cache_size;
    g_nquick = deciders < kMaxDeciders / 2 ? deciders : kMaxDeciders / 2;
    int slow = slow_deciders < kMaxDeciders / 2 ? slow_deciders : kMaxDeciders / 2;
    g_ndec = g_nquick + slow;
    for (int d = 0; d < g_ndec; ++d) {
        g_dec[d].fd = -1;
        g_dec[d].pid = -1;
        g_dec[d].slow = d >= g_nquick;
        if (!g_dec[d].slow) spawn_decider(d);
    }
}

void pool_tick()
{
    // A quick slot whose process could not be made is tried again, once a second.
    static int64_t last_try = 0;
    if (!g_stopping && g_now - last_try >= 1000) {
        last_try = g_now;
        for (int d = 0; d < g_nquick; ++d)
            if (g_dec[d].fd < 0 && g_dec[d].pid < 0) spawn_decider(d);
    }
    // A decision process that holds a request far longer than any rating
    // can take is stuck: it is replaced like one that died.
    int64_t limit = (3LL * UrlFilterConfig.url_rating_timeout + 10) * 1000;
    for (int d = 0; d < g_ndec; ++d)
        if (g_dec[d].fd >= 0 && g_dec[d].ticket && g_now - g_dec[d].since > limit) {
            char why[48];
            snprintf(why, sizeof why, "was stuck for %lld s", static_cast<long long>((g_now - g_dec[d].since) / 1000));
            decider_died(d, why, false);
        }
    // A slow process without work for a while ends: the lane shrinks back
    // to what the house needs.
    for (int d = g_nquick; d < g_ndec; ++d) {
        Decider &dec = g_dec[d];
        if (dec.fd < 0 || dec.ticket || dec.refreshing || dec.refresh_again || g_now - dec.idle_since < kRetireMs)
            continue;
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, dec.fd, nullptr);
        close(dec.fd); // it ends when it reads the close
        dec.fd = -1;
        dec.pid = -1;  // reaped without a word
    }
}

} // namespace kelpd
