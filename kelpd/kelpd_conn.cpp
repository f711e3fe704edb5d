/*
 * kelpd_loop - the event process.
 *
 * One process multiplexes, through one epoll set:
 *   - the three listening sockets (explicit proxy, intercepted HTTP,
 *     intercepted TLS),
 *   - every client connection and the origin connection it opened,
 *   - one socketpair per decision process (kelpd_decider.h),
 *   - a self-pipe that turns SIGHUP, SIGTERM, SIGINT and SIGCHLD into
 *     events.
 * Nothing in it blocks: names are resolved and requests decided by the
 * decision processes, sockets are non-blocking, and the time limits are
 * deadlines checked on every turn of the loop.
 *
 * Every connection is one record of a fixed table with an explicit state:
 *
 *   kHead       reading a request head (llhttp); a complete head is
 *               decided, an origin-form request on the proxy port or a
 *               request to the daemon's own address gets kelpd's own answer
 *   kHello      reading the first bytes of an intercepted TLS connection
 *               until the server name is known
 *   kDeciding   the request waits in the decision queue or in a decision
 *               process; the client is not read meanwhile
 *   kConnecting connecting to the origin
 *   kRelay      the request (head, then its body as it arrives) goes to the
 *               origin and the response (parsed by a second llhttp) comes
 *               back; when both messages are complete the connection
 *               returns to kHead, keeping the origin connection for the
 *               next request to the same address
 *   kTunnel     bytes both ways unparsed (CONNECT, intercepted TLS, a 101
 *               upgrade)
 *   kAnswer     writing the daemon's own page, then kHead or close
 *   kClosing    writing what is left, then a lingering close: our side is
 *               shut and what the client still sends is read and dropped
 *               until it closes (at most two seconds), so that a reset
 *               never destroys the answer before the client has read it
 *
 * Each record owns two fixed buffers: `in` (client to origin: the head is
 * held whole there, bounded by its size, and a body streams through it)
 * and `out` (origin to client). No body is ever held whole; a side whose
 * buffer is full is simply not read until the other side drains it, so a
 * slow reader slows only its own connection.
 *
 * Every request of a keep-alive connection is decided on its own. An HTTPS
 * connection (CONNECT or intercepted TLS) is decided once, with its host
 * and the path "/": what happens inside the encrypted stream is not seen.
 */
#include "kelpd_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kelpd_decider.h"
#include "kelpd_log.h"
#include "kelpd_pages.h"
#include "kelpd_sni.h"
#include "kelpd_target.h"
#include "llhttp.h"
#include "zvfilter.h"
#include "zvportal.h"

namespace {

constexpr int kMaxConnections = 4096; // the table; the setting limits its use
constexpr int kMaxDeciders = 32;
constexpr size_t kInCap = 8192;  // a request head must fit here whole (else 431)
constexpr size_t kOutCap = 4096;
constexpr int kStopGraceMs = 3000;

enum class St : uint8_t { kFree, kHead, kHello, kDeciding, kConnecting, kRelay, kTunnel, kAnswer, kClosing };

// Which header of the request head is being read.
enum class Hdr : uint8_t { kOther, kHost, kDrop };

struct Conn {
    int cfd;
    int ufd;
    uint16_t gen;
    uint8_t kind; // KelpdListener
    St st;
    bool own;          // addressed to the daemon itself (not intercepted)
    bool head_done;
    bool req_done;     // the whole request has been parsed
    bool resp_done;
    bool resp_started; // the origin has sent some of its response
    bool resp_sent;    // some of it has gone to the client
    bool reused;       // this request went on an origin connection kept from the last one
    bool retried;      // and was sent once more on a fresh one
    bool head_ready;   // the head in `in` is the one for the origin (rewritten)
    uint16_t retry_from, retry_to; // where that head lies in `in`
    bool keep_alive;   // the client connection stays open after this exchange
    bool up_keep;      // the origin connection may carry the next request
    bool client_eof;
    bool up_eof;
    bool is_head;      // a HEAD request: the response has no body
    bool is_connect;
    bool has_body;
    bool up_connected;
    bool shut_wr;      // our side of the client connection is shut (closing)
    bool in_field;
    bool in_value;
    bool own_wait;     // a request to the daemon itself waits for the rest of its body
    Hdr hdr;
    uint8_t ndrop;
    uint32_t client;   // network byte order
    uint32_t dst_ip;   // the origin, network byte order
    uint16_t dst_port;
    uint32_t up_ip;    // what the open origin connection leads to
    uint16_t up_port;
    uint16_t url_off, url_len;
    uint16_t host_off, host_len;
    uint16_t path_off, path_len; // the path for the decision (in `in`)
    uint16_t field_off, field_len, value_off, value_len;
    uint16_t drop_off[4], drop_end[4];
    uint16_t head_end;
    uint16_t in_len, in_sent, in_fwd, in_parsed;
    uint16_t out_start, out_len;
    char port[6];
    char host[KELPD_HOST_MAX]; // the request's host, for the decision and the pages
    char up_name[KELPD_HOST_MAX]; // the host the open origin connection was made for (explicit proxy)
    bool reuse_up;     // the decision was asked without a name lookup: the open connection serves
    uint32_t reuse_ip; // and leads to this address (kept even if that connection closes meanwhile)
    int64_t deadline;
    uint32_t cev, uev; // the events epoll watches on each side now
    bool dirty;        // the buffers hold pages that a trim can give back
    int64_t freed_at;
    llhttp_t req;
    llhttp_t resp;
    char *in;  // kInCap bytes of the record's pages in g_buffers
    char *out; // kOutCap bytes, right after
};

// The buffers of every record, whole pages each, apart from the records
// themselves so that a trim gives all of them back.
constexpr size_t kBufferBytes = kInCap + kOutCap;
static_assert(kBufferBytes % 4096 == 0);
alignas(4096) char g_buffers[kMaxConnections][kBufferBytes];

struct Decider {
    pid_t pid;
    int fd;
    uint32_t ticket;  // the request it holds, 0 when idle
    uint8_t type;     // what that request asked
    int64_t since;
    bool refreshing;  // a refresh was sent and not yet answered
    bool refresh_again;
};

// Tags of epoll events: connection index and side, or one of these.
constexpr uint64_t kTagListen = 1ull << 40;
constexpr uint64_t kTagDecider = 2ull << 40;
constexpr uint64_t kTagSignal = 3ull << 40;
constexpr uint64_t kTagUp = 1ull << 32;

Conn g_conn[kMaxConnections];
Decider g_dec[kMaxDeciders];
int g_ndec = 0;
int g_epoll = -1;
int g_sigpipe[2] = {-1, -1};
int g_listen[KELPD_LISTEN_COUNT] = {-1, -1, -1};
KelpdSettings *g_set = nullptr;
const char *g_store = nullptr;
const char *g_html = nullptr;
int g_active = 0;
int g_table = 0; // records usable: the connection limit plus room for refusals
bool g_stopping = false;
int64_t g_stop_deadline = 0;
int64_t g_now = 0;
pid_t g_main_pid = 0;
int g_cache_n = 0;      // the size the cache was last initialised with
int g_cache_want = 0;   // the size the settings ask for
char g_page[32768];     // rendering room for the daemon's own pages
char g_portal_base[40]; // the portal's origin, "http://address:port" of the HTTP listener

// The queue of connections waiting for a decision process (tickets).
constexpr int kQueueCap = kMaxConnections + 1;
uint32_t g_queue[kQueueCap];
int g_qhead = 0, g_qtail = 0;

volatile sig_atomic_t g_sig_hup = 0, g_sig_term = 0, g_sig_chld = 0;

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

void set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

uint32_t ticket_of(int i) { return (static_cast<uint32_t>(g_conn[i].gen) << 16) | static_cast<uint32_t>(i); }

Conn *by_ticket(uint32_t t)
{
    uint32_t i = t & 0xFFFFu;
    if (i >= static_cast<uint32_t>(g_table)) return nullptr;
    Conn *c = &g_conn[i];
    if (c->st != St::kDeciding || c->gen != (t >> 16)) return nullptr;
    return c;
}

int index_of(const Conn *c) { return static_cast<int>(c - g_conn); }

// ---------------------------------------------------------------------------
// epoll interest
// ---------------------------------------------------------------------------

void watch(int fd, uint64_t tag, uint32_t events, bool add)
{
    struct epoll_event ev;
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(g_epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

bool out_pending(const Conn *c) { return c->out_start < c->out_len; }
bool in_pending(const Conn *c) { return c->in_sent < c->in_fwd; }

void update_interest(Conn *c)
{
    int i = index_of(c);
    uint32_t ce = 0;
    switch (c->st) {
    case St::kHead:
    case St::kHello:
        if (c->in_len < kInCap) ce |= EPOLLIN;
        break;
    case St::kRelay:
        if (!c->req_done && !c->client_eof && c->in_len < kInCap) ce |= EPOLLIN;
        break;
    case St::kTunnel:
        if (!c->client_eof && c->in_len < kInCap) ce |= EPOLLIN;
        break;
    case St::kClosing:
        if (c->shut_wr) ce |= EPOLLIN;
        break;
    default:
        break;
    }
    if (out_pending(c)) ce |= EPOLLOUT;
    if (!c->client_eof) ce |= EPOLLRDHUP;
    if (ce != c->cev) {
        watch(c->cfd, static_cast<uint64_t>(i), ce, false);
        c->cev = ce;
    }
    if (c->ufd >= 0) {
        uint32_t ue = 0;
        if (!c->up_connected) {
            ue |= EPOLLOUT;
        } else {
            if (in_pending(c)) ue |= EPOLLOUT;
            bool reading = false;
            if (c->st == St::kRelay) reading = !c->resp_done && !c->up_eof && c->out_len < kOutCap;
            else if (c->st == St::kTunnel) reading = !c->up_eof && c->out_len < kOutCap;
            else reading = !c->up_eof; // idle kept connection: notice when the origin closes it
            if (reading) ue |= EPOLLIN;
        }
        if (ue != c->uev) {
            watch(c->ufd, kTagUp | static_cast<uint64_t>(i), ue, false);
            c->uev = ue;
        }
    }
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

void close_upstream(Conn *c)
{
    if (c->ufd >= 0) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->ufd, nullptr);
        close(c->ufd);
        c->ufd = -1;
    }
    c->up_connected = false;
    c->up_eof = false;
    c->up_ip = 0;
    c->up_port = 0;
    c->up_name[0] = '\0';
}

void close_conn(Conn *c)
{
    close_upstream(c);
    if (c->cfd >= 0) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->cfd, nullptr);
        close(c->cfd);
        c->cfd = -1;
    }
    c->st = St::kFree;
    c->freed_at = g_now;
    ++c->gen;
    --g_active;
}

// The buffers of a record that has been free for a while go back to the
// kernel, so that the memory of a past burst of connections does not stay
// with the daemon. Off the hot path: a few records per turn of the loop.
void trim_free_records()
{
    static int next = 0;
    const long page = sysconf(_SC_PAGESIZE);
    for (int n = 0; n < 64 && g_table > 0; ++n, next = (next + 1) % g_table) {
        Conn *c = &g_conn[next];
        if (c->st != St::kFree || !c->dirty || g_now - c->freed_at < 2000) continue;
        uintptr_t from = (reinterpret_cast<uintptr_t>(c->in) + page - 1) & ~static_cast<uintptr_t>(page - 1);
        uintptr_t to = (reinterpret_cast<uintptr_t>(c->in) + kBufferBytes) & ~static_cast<uintptr_t>(page - 1);
        if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
        c->dirty = false;
    }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Writes what `out` holds to the client. False when the client is gone.
bool flush_out(Conn *c)
{
    while (out_pending(c)) {
        ssize_t n = send(c->cfd, c->out + c->out_start, c->out_len - c->out_start, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        c->out_start = static_cast<uint16_t>(c->out_start + n);
        c->deadline = g_now + g_set->idle_timeout * 1000LL;
        c->resp_sent = true;
    }
    c->out_start = c->out_len = 0;
    return true;
}

// Writes the forwardable part of `in` to the origin. False on a failure.
bool flush_in(Conn *c)
{
    while (in_pending(c)) {
        ssize_t n = send(c->ufd, c->in + c->in_sent, c->in_fwd - c->in_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        c->in_sent = static_cast<uint16_t>(c->in_sent + n);
        c->deadline = g_now + g_set->idle_timeout * 1000LL;
    }
    // Everything parsed has gone: the buffer starts over.
    if (c->in_sent == c->in_len) c->in_len = c->in_sent = c->in_fwd = c->in_parsed = 0;
    return true;
}

// Puts a whole response of the daemon's own into the client's queue.
// Returns false when it does not fit (the connection is then closed).
bool queue_response(Conn *c, const char *data, int len)
{
    if (len < 0) return false;
    c->out_start = c->out_len = 0;
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(c->cfd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        sent += static_cast<int>(n);
    }
    size_t rest = static_cast<size_t>(len - sent);
    if (rest > kOutCap) return false;
    memcpy(c->out, data + sent, rest);
    c->out_len = static_cast<uint16_t>(rest);
    return true;
}

void start_next_request(Conn *c);
void advance(Conn *c);

// Sends a page and then keeps the connection for the next request, or
// closes it. The rest of a request with a body is never read, so such a
// connection always closes.
void answer(Conn *c, int len, bool keep)
{
    if (!queue_response(c, g_page, len)) {
        close_conn(c);
        return;
    }
    close_upstream(c);
    c->keep_alive = keep && !g_stopping;
    c->st = St::kAnswer;
    c->deadline = g_now + g_set->idle_timeout * 1000LL;
    if (!out_pending(c)) {
        advance(c);
        return;
    }
    update_interest(c);
}

void answer_error(Conn *c, int status, bool keep)
{
    int len = kelpd_error_response(g_page, sizeof g_page, status, c->host[0] ? c->host : nullptr, keep ? 1 : 0);
    answer(c, len, keep);
}

bool request_keeps(Conn *c) { return c->head_done && !c->has_body && llhttp_should_keep_alive(&c->req); }

// The one place that answers the login results 6, 7 and 8. A plain-HTTP
// request is sent to the portal's login page with the address it wanted
// (a captive-portal probe without one: after the login the device has
// nothing to go back to). A CONNECT cannot be redirected: it gets the page
// that says why.
void answer_login(Conn *c, int code)
{
    char path[512];
    size_t n = c->path_len < sizeof path - 1 ? c->path_len : sizeof path - 1;
    memcpy(path, c->in + c->path_off, n);
    path[n] = '\0';
    bool keep = !c->is_connect && request_keeps(c);
    if (!c->is_connect && g_portal_base[0]) {
        static char wanted[ZVPORTAL_URL_MAX + 1];
        const char *to = nullptr;
        if (!zvportal_is_probe(c->host, path)) {
            bool default_port = strcmp(c->port, "80") == 0;
            int w = snprintf(wanted, sizeof wanted, "http://%s%s%s%.*s", c->host, default_port ? "" : ":",
                             default_port ? "" : c->port, static_cast<int>(c->path_len), c->in + c->path_off);
            if (c->path_len > 0 && c->in[c->path_off] == '/' && w > 0 && static_cast<size_t>(w) < sizeof wanted)
                to = wanted;
        }
        int len = zvportal_login_redirect(c->client, code, to, g_portal_base, g_page, sizeof g_page);
        if (len > 0) {
            answer(c, len, keep);
            return;
        }
    }
    int len = kelpd_login_needed_response(g_page, sizeof g_page, code, c->host, path, c->client, keep ? 1 : 0);
    answer(c, len, keep);
}

// The value of a header of the request head (the first one of that name),
// or nullptr; leading and trailing blanks are not part of it.
const char *head_value(Conn *c, const char *name, char *out, size_t cap)
{
    size_t nl = strlen(name);
    const char *line_end = static_cast<const char *>(memchr(c->in, '\n', c->head_end));
    size_t pos = line_end ? static_cast<size_t>(line_end - c->in) + 1 : c->head_end;
    while (pos < c->head_end) {
        const char *e = static_cast<const char *>(memchr(c->in + pos, '\n', c->head_end - pos));
        size_t end = e ? static_cast<size_t>(e - c->in) : c->head_end;
        if (end - pos > nl && c->in[pos + nl] == ':' && strncasecmp(c->in + pos, name, nl) == 0) {
            size_t a = pos + nl + 1, b = end;
            while (a < b && (c->in[a] == ' ' || c->in[a] == '\t')) ++a;
            while (b > a && (c->in[b - 1] == ' ' || c->in[b - 1] == '\t' || c->in[b - 1] == '\r')) --b;
            if (b - a >= cap) return nullptr;
            memcpy(out, c->in + a, b - a);
            out[b - a] = '\0';
            return out;
        }
        pos = end + 1;
    }
    return nullptr;
}

// The one place that answers requests addressed to the daemon itself: the
// login and pause portal, answered here in the event process (the
// wrong-password counts live in this process). Nothing in it waits on
// the network: the portal reads the store and the client table only. A
// form's body is read whole first; it must fit the request buffer with
// its head.
void answer_own(Conn *c)
{
    static char target[4096], host[KELPD_HOST_MAX], origin[256], referer[1024];
    size_t hn = c->host_len < sizeof host ? c->host_len : 0;
    memcpy(host, c->in + c->host_off, hn);
    host[hn] = '\0';
    // The proxy port is not the portal: only a request that names the
    // portal's own address is answered by it there.
    const char *authority = strstr(g_portal_base, "://");
    if (c->kind == KELPD_LISTEN_PROXY && (!authority || strcasecmp(host, authority + 3) != 0)) {
        static const char body[] =
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not found</title></head>"
            "<body><h1>Not found</h1><p>This address is the router's web filter.</p></body></html>";
        bool keep = request_keeps(c);
        int len = snprintf(g_page, sizeof g_page,
                           "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                           "Cache-Control: no-store\r\nConnection: %s\r\n\r\n%s",
                           sizeof body - 1, keep ? "keep-alive" : "close", body);
        answer(c, len, keep);
        return;
    }
    size_t body = 0;
    if (c->has_body) {
        if ((c->req.flags & F_CHUNKED) || c->req.content_length > kInCap - c->head_end) {
            c->own_wait = false;
            answer_error(c, 400, false);
            return;
        }
        body = static_cast<size_t>(c->req.content_length);
        if (c->in_len < c->head_end + body) {
            c->own_wait = true; // parse_head comes back here as the body arrives
            update_interest(c);
            return;
        }
    }
    c->own_wait = false;
    size_t tn = c->path_len < sizeof target ? c->path_len : 0; // too long: "" is refused
    memcpy(target, c->in + c->path_off, tn);
    target[tn] = '\0';
    char method[8];
    snprintf(method, sizeof method, "%s", llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&c->req))));
    zvportal_request r;
    memset(&r, 0, sizeof r);
    r.client = c->client;
    r.method = method;
    r.target = target;
    r.host = hn ? host : nullptr;
    r.origin = head_value(c, "origin", origin, sizeof origin);
    r.referer = head_value(c, "referer", referer, sizeof referer);
    r.body = c->in + c->head_end;
    r.body_len = body;
    r.now = time(nullptr);
    r.portal_base = g_portal_base;
    r.html_dir = g_html;
    r.store = g_store;
    // The body is part of the request just answered: the next one starts after it.
    c->head_end = static_cast<uint16_t>(c->head_end + body);
    bool keep = c->head_done && llhttp_should_keep_alive(&c->req) && !c->is_connect;
    const char conn_close[] = "Connection: close\r\n";
    int len = zvportal_handle(&r, g_page, sizeof g_page - (sizeof conn_close - 1));
    if (len <= 0) {
        answer_error(c, 503, false);
        return;
    }
    if (!keep) {
        // Said after the status line: the connection ends with this answer.
        char *eol = static_cast<char *>(memchr(g_page, '\n', static_cast<size_t>(len)));
        if (eol) {
            size_t at = static_cast<size_t>(eol - g_page) + 1;
            memmove(g_page + at + sizeof conn_close - 1, g_page + at, static_cast<size_t>(len) - at);
            memcpy(g_page + at, conn_close, sizeof conn_close - 1);
            len += static_cast<int>(sizeof conn_close - 1);
        }
    }
    answer(c, len, keep);
}

// True for an absolute-form request of the explicit proxy that names the
// portal itself: answered by the portal, never decided or forwarded.
bool names_portal(Conn *c)
{
    size_t n = strlen(g_portal_base);
    char authority[KELPD_HOST_MAX + 16];
    int w = snprintf(authority, sizeof authority, "http://%s:%s", c->host, c->port);
    return n > 0 && w > 0 && static_cast<size_t>(w) < sizeof authority && strcasecmp(authority, g_portal_base) == 0;
}

void answer_block(Conn *c, int code, int service, const char *user)
{
    char path[512];
    size_t n = c->path_len < sizeof path - 1 ? c->path_len : sizeof path - 1;
    memcpy(path, c->in + c->path_off, n);
    path[n] = '\0';
    KelpdBlockInfo info;
    info.host = c->host;
    info.path = path;
    info.result = code;
    info.service = service;
    info.user = user;
    info.client = c->client;
    info.extra_html = nullptr;
    // In global mode parents may pause the filter for this device from here.
    static char pause[8192];
    if (code == ZV_DECISION_BLOCK_GLOBAL && !c->is_connect && !UrlFilterConfig.per_user_setting && g_portal_base[0]) {
        static char blocked[ZVPORTAL_URL_MAX + 1];
        bool default_port = strcmp(c->port, "80") == 0;
        int w = snprintf(blocked, sizeof blocked, "http://%s%s%s%.*s", c->host, default_port ? "" : ":",
                         default_port ? "" : c->port, static_cast<int>(c->path_len), c->in + c->path_off);
        if (w < 0 || static_cast<size_t>(w) >= sizeof blocked) blocked[0] = '\0';
        static const char open_tag[] = "<section id=\"pause\">\n<h2>Parents</h2>\n";
        static const char close_tag[] = "</section>\n";
        size_t room = sizeof pause - (sizeof open_tag - 1) - sizeof close_tag;
        int f = zvportal_pause_form_from(pause + sizeof open_tag - 1, room, c->client, blocked, g_portal_base, g_store,
                                         time(nullptr));
        if (f > 0) {
            memcpy(pause, open_tag, sizeof open_tag - 1);
            memcpy(pause + sizeof open_tag - 1 + f, close_tag, sizeof close_tag);
            info.extra_html = pause;
        }
    }
    bool keep = !c->is_connect && request_keeps(c);
    answer(c, kelpd_block_response(g_page, sizeof g_page, &info, keep ? 1 : 0), keep);
}

// An intercepted TLS connection that is refused: a fatal alert, then close.
void refuse_tls(Conn *c)
{
    unsigned char alert[16];
    size_t n = kelpd_tls_alert(alert, sizeof alert);
    close_upstream(c);
    if (!queue_response(c, reinterpret_cast<char *>(alert), static_cast<int>(n))) {
        close_conn(c);
        return;
    }
    c->st = St::kClosing;
    c->deadline = g_now + 2000;
    advance(c);
}

// ---------------------------------------------------------------------------
// Request head parsing (llhttp callbacks)
// ---------------------------------------------------------------------------

Conn *conn_of(llhttp_t *p) { return static_cast<Conn *>(p->data); }
uint16_t off_in(Conn *c, const char *at) { return static_cast<uint16_t>(at - c->in); }

int rq_url(llhttp_t *p, const char *at, size_t len)
{
    Conn *c = conn_of(p);
    if (c->url_len == 0) c->url_off = off_in(c, at);
    c->url_len = static_cast<uint16_t>(c->url_len + len);
    return 0;
}

int rq_field(llhttp_t *p, const char *at, size_t len)
{
    Conn *c = conn_of(p);
    if (!c->in_field) {
        c->in_field = true;
        c->field_off = off_in(c, at);
        c->field_len = 0;
        c->value_len = 0;
        c->value_off = 0;
    }
    c->field_len = static_cast<uint16_t>(c->field_len + len);
    return 0;
}

bool field_is(Conn *c, const char *name)
{
    size_t n = strlen(name);
    return c->field_len == n && strncasecmp(c->in + c->field_off, name, n) == 0;
}

int rq_field_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->in_field = false;
    c->hdr = Hdr::kOther;
    if (field_is(c, "host")) c->hdr = Hdr::kHost;
    // Hop-by-hop headers meant for a proxy: they stop here.
    else if (c->kind == KELPD_LISTEN_PROXY && (field_is(c, "proxy-connection") || field_is(c, "proxy-authorization")))
        c->hdr = Hdr::kDrop;
    return 0;
}

int rq_value(llhttp_t *p, const char *at, size_t len)
{
    Conn *c = conn_of(p);
    if (!c->in_value) {
        c->in_value = true;
        c->value_off = off_in(c, at);
        c->value_len = 0;
    }
    c->value_len = static_cast<uint16_t>(c->value_len + len);
    return 0;
}

int rq_value_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->in_value = false;
    if (c->hdr == Hdr::kHost && c->host_len == 0) {
        c->host_off = c->value_off;
        c->host_len = c->value_len;
    } else if (c->hdr == Hdr::kDrop && c->ndrop < 4) {
        c->drop_off[c->ndrop] = c->field_off;
        c->drop_end[c->ndrop] = static_cast<uint16_t>(c->value_len ? c->value_off + c->value_len : c->field_off + c->field_len);
        ++c->ndrop;
    }
    c->hdr = Hdr::kOther;
    return 0;
}

int rq_headers_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->head_done = true;
    c->is_connect = llhttp_get_method(p) == HTTP_CONNECT;
    c->is_head = llhttp_get_method(p) == HTTP_HEAD;
    c->has_body = (p->flags & F_CHUNKED) || ((p->flags & F_CONTENT_LENGTH) && p->content_length > 0);
    // A request without a body is whole with its head (llhttp would say so
    // only on the next bytes, which may be a long time coming).
    if (!c->has_body && !c->is_connect && !(p->flags & F_UPGRADE)) c->req_done = true;
    return HPE_PAUSED;
}

int rq_message_done(llhttp_t *p)
{
    conn_of(p)->req_done = true;
    return HPE_PAUSED;
}

// ---------------------------------------------------------------------------
// Response parsing
// ---------------------------------------------------------------------------

int rs_headers_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    int status = llhttp_get_status_code(p);
    if (status == 101) return 2; // switched protocols: a tunnel from here
    if (status < 200) return 1;  // an interim answer: the real one follows
    if (c->is_head) return 1;
    return 0;
}

int rs_message_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    if (llhttp_get_status_code(p) < 200) return 0;
    c->resp_done = true;
    return HPE_PAUSED;
}

llhttp_settings_t g_req_settings;
llhttp_settings_t g_resp_settings;

void init_parsers()
{
    llhttp_settings_init(&g_req_settings);
    g_req_settings.on_url = rq_url;
    g_req_settings.on_header_field = rq_field;
    g_req_settings.on_header_field_complete = rq_field_done;
    g_req_settings.on_header_value = rq_value;
    g_req_settings.on_header_value_complete = rq_value_done;
    g_req_settings.on_headers_complete = rq_headers_done;
    g_req_settings.on_message_complete = rq_message_done;
    llhttp_settings_init(&g_resp_settings);
    g_resp_settings.on_headers_complete = rs_headers_done;
    g_resp_settings.on_message_complete = rs_message_done;
}

// ---------------------------------------------------------------------------
// The decision queue and the decision processes
// ---------------------------------------------------------------------------

void spawn_decider(int slot);

bool send_to_decider(int d, Conn *c, uint8_t type)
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
uint8_t g_wait_type[kMaxConnections];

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
void compact_queue()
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

int block_code_on_error()
{
    return UrlFilterConfig.per_user_setting ? ZV_DECISION_BLOCK_USER_IDLE : ZV_DECISION_BLOCK_GLOBAL;
}

void connect_origin(Conn *c);
void begin_forward(Conn *c);

void apply_decision(Conn *c, const KelpdDecideReply &r)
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

void on_decider(int d)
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

void close_all_but(int keep)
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

// ---------------------------------------------------------------------------
// Origin connections
// ---------------------------------------------------------------------------

void fail_origin(Conn *c, int status)
{
    if (c->kind == KELPD_LISTEN_TLS) {
        close_conn(c);
        return;
    }
    if (c->resp_sent) { // part of a response went out: all we can do is stop
        close_conn(c);
        return;
    }
    answer_error(c, status, false);
}

// A kept origin connection can be closed by the origin just as the next
// request goes out on it. A request without a body that got no answer at
// all is then sent once more on a fresh connection (its head is still in
// `in`: nothing is read from the client meanwhile); anything else gets the
// 502 page.
void origin_broke(Conn *c)
{
    if (c->st == St::kRelay && c->reused && !c->retried && !c->has_body && !c->resp_started) {
        c->retried = true;
        close_upstream(c);
        if (c->in_len < c->retry_to) c->in_len = c->in_parsed = c->retry_to;
        c->in_sent = c->retry_from;
        c->in_fwd = c->retry_to;
        connect_origin(c);
        return;
    }
    close_upstream(c);
    fail_origin(c, 502);
}

void connect_origin(Conn *c)
{
    if (c->ufd >= 0 && c->up_connected && !c->up_eof && c->up_ip == c->dst_ip && c->up_port == c->dst_port &&
        !c->is_connect) {
        c->reused = true;
        begin_forward(c);
        return;
    }
    c->reused = false;
    close_upstream(c);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_origin(c, 502);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = c->dst_ip;
    a.sin_port = htons(c->dst_port);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        fail_origin(c, 502);
        return;
    }
    c->ufd = fd;
    c->up_ip = c->dst_ip;
    snprintf(c->up_name, sizeof c->up_name, "%s", c->host);
    c->up_port = c->dst_port;
    c->up_connected = false;
    c->up_eof = false;
    c->st = St::kConnecting;
    c->deadline = g_now + g_set->connect_timeout * 1000LL;
    watch(fd, kTagUp | static_cast<uint64_t>(index_of(c)), EPOLLOUT, true);
    c->uev = EPOLLOUT;
    update_interest(c);
}

// Rewrites the head in place for the origin: the request target in
// origin form, the proxy's own headers left out. The new head is never
// longer than the old one, so it ends where the old one ended and the body
// bytes after it stay where they are.
void rewrite_head(Conn *c)
{
    char *h = g_page;
    size_t n = 0;
    const char *method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&c->req)));
    n += static_cast<size_t>(snprintf(h, sizeof g_page, "%s ", method));
    // "http://host" and "http://host?q" ask for "/" and "/?q".
    if (c->path_len == 0 || c->in[c->path_off] != '/') h[n++] = '/';
    memcpy(h + n, c->in + c->path_off, c->path_len);
    n += c->path_len;
    n += static_cast<size_t>(snprintf(h + n, sizeof g_page - n, " HTTP/%d.%d\r\n", llhttp_get_http_major(&c->req),
                                      llhttp_get_http_minor(&c->req)));
    // The header lines: from after the request line to the end of the head.
    const char *line_end = static_cast<const char *>(memchr(c->in, '\n', c->head_end));
    size_t pos = line_end ? static_cast<size_t>(line_end - c->in) + 1 : c->head_end;
    while (pos < c->head_end) {
        const char *e = static_cast<const char *>(memchr(c->in + pos, '\n', c->head_end - pos));
        size_t end = e ? static_cast<size_t>(e - c->in) + 1 : c->head_end;
        bool drop = false;
        for (int k = 0; k < c->ndrop; ++k)
            if (c->drop_off[k] == pos) drop = true;
        if (!drop) {
            memcpy(h + n, c->in + pos, end - pos);
            n += end - pos;
        }
        pos = end;
    }
    if (n > c->head_end) n = c->head_end; // cannot happen: the target only shrinks
    memcpy(c->in + c->head_end - n, h, n);
    c->in_sent = static_cast<uint16_t>(c->head_end - n);
}

// The origin connection is up: the request (or the tunnel) starts.
void begin_forward(Conn *c)
{
    c->deadline = g_now + g_set->idle_timeout * 1000LL;
    if (c->kind == KELPD_LISTEN_TLS) {
        // The ClientHello and whatever followed go first.
        c->in_sent = 0;
        c->in_fwd = c->in_len;
        c->st = St::kTunnel;
    } else if (c->is_connect) {
        static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        memcpy(c->out, ok, sizeof ok - 1);
        c->out_start = 0;
        c->out_len = sizeof ok - 1;
        c->in_sent = c->head_end;
        c->in_fwd = c->in_len;
        c->st = St::kTunnel;
    } else {
        if (!c->head_ready) {
            if (c->kind == KELPD_LISTEN_PROXY) rewrite_head(c);
            else c->in_sent = 0;
            c->head_ready = true;
            c->retry_from = c->in_sent;
            c->retry_to = c->head_end;
        }
        c->in_fwd = c->head_end;
        c->in_parsed = c->head_end;
        llhttp_init(&c->resp, HTTP_RESPONSE, &g_resp_settings);
        c->resp.data = c;
        c->resp_done = c->resp_started = c->resp_sent = false;
        c->st = St::kRelay;
        // Body bytes that came with the head.
        llhttp_resume(&c->req);
        advance(c);
        return;
    }
    advance(c);
}

// ---------------------------------------------------------------------------
// The request head and the ClientHello
// ---------------------------------------------------------------------------

// Splits an absolute-form target (explicit proxy): the authority becomes
// the host span, the rest the path.
bool split_absolute(Conn *c)
{
    size_t a_off, a_len, p_off;
    if (kelpd_split_absolute(c->in + c->url_off, c->url_len, &a_off, &a_len, &p_off) != 0) return false;
    c->host_off = static_cast<uint16_t>(c->url_off + a_off);
    c->host_len = static_cast<uint16_t>(a_len);
    c->path_off = static_cast<uint16_t>(c->url_off + p_off);
    c->path_len = static_cast<uint16_t>(c->url_len - p_off);
    return true;
}

// The host and port of [off, off+len) into c->host and c->port.
bool take_host(Conn *c, uint16_t off, uint16_t len, const char *default_port)
{
    return kelpd_parse_authority(c->in + off, len, default_port, c->host, sizeof c->host, c->port, sizeof c->port) == 0;
}

void head_complete(Conn *c)
{
    c->head_end = static_cast<uint16_t>(llhttp_get_error_pos(&c->req) - c->in);
    c->path_off = c->url_off;
    c->path_len = c->url_len;
    c->keep_alive = llhttp_should_keep_alive(&c->req) != 0;
    bool ok;
    if (c->is_connect) {
        ok = c->kind == KELPD_LISTEN_PROXY && take_host(c, c->url_off, c->url_len, "443");
        if (ok && !memchr(c->in + c->url_off, ':', c->url_len)) ok = false; // the port is not optional
    } else if (c->kind == KELPD_LISTEN_PROXY) {
        if (c->url_len > 0 && c->in[c->url_off] == '/') {
            // Origin form on the proxy port: a request to the daemon itself.
            c->host[0] = '\0';
            answer_own(c);
            return;
        }
        ok = split_absolute(c) && take_host(c, c->host_off, c->host_len, "80");
        if (ok && names_portal(c)) {
            answer_own(c);
            return;
        }
    } else {
        if (c->own) {
            answer_own(c);
            return;
        }
        char dport[6];
        snprintf(dport, sizeof dport, "%u", c->dst_port);
        if (c->host_len > 0) {
            ok = take_host(c, c->host_off, c->host_len, dport);
        } else {
            // No Host header (HTTP/1.0): the address the client connects to
            // is the host, as for TLS without a server name.
            struct in_addr a;
            a.s_addr = c->dst_ip;
            ok = inet_ntop(AF_INET, &a, c->host, sizeof c->host) != nullptr;
        }
        // The port decided is the one the client really connects to.
        snprintf(c->port, sizeof c->port, "%s", dport);
        if (c->url_len > 0 && c->in[c->url_off] != '/') {
            // An absolute-form target sent to an intercepted port.
            uint16_t ho = c->host_off, hl = c->host_len;
            if (split_absolute(c)) {
                c->host_off = ho;
                c->host_len = hl;
            }
        }
    }
    if (!ok) {
        c->host[0] = '\0';
        answer_error(c, 400, false);
        return;
    }
    if (c->kind == KELPD_LISTEN_PROXY) c->dst_port = static_cast<uint16_t>(strtol(c->port, nullptr, 10));
    enqueue(c, KELPD_MSG_DECIDE);
}

void parse_head(Conn *c)
{
    if (c->own_wait) {
        answer_own(c);
        return;
    }
    if (c->in_parsed >= c->in_len) {
        if (c->in_len >= kInCap) answer_error(c, 431, false);
        return;
    }
    llhttp_errno_t e = llhttp_execute(&c->req, c->in + c->in_parsed, c->in_len - c->in_parsed);
    if (e == HPE_PAUSED && c->head_done) {
        c->in_parsed = static_cast<uint16_t>(llhttp_get_error_pos(&c->req) - c->in);
        head_complete(c);
        return;
    }
    if (e != HPE_OK) {
        answer_error(c, 400, false);
        return;
    }
    c->in_parsed = c->in_len;
    if (c->in_len >= kInCap) answer_error(c, 431, false);
}

void parse_hello(Conn *c)
{
    char name[KELPD_HOST_MAX];
    int r = kelpd_sni_read(reinterpret_cast<const unsigned char *>(c->in), c->in_len, name, sizeof name);
    if (r == 0) {
        if (c->in_len >= kInCap) close_conn(c);
        return;
    }
    if (r == -1) { // not TLS on the TLS port
        close_conn(c);
        return;
    }
    if (c->own) {
        refuse_tls(c);
        return;
    }
    if (r == 1) {
        snprintf(c->host, sizeof c->host, "%s", name);
    } else {
        // No usable name: the address the client connects to is the host.
        struct in_addr a;
        a.s_addr = c->dst_ip;
        inet_ntop(AF_INET, &a, c->host, sizeof c->host);
    }
    snprintf(c->port, sizeof c->port, "%u", c->dst_port);
    c->path_off = 0;
    c->path_len = 0;
    enqueue(c, KELPD_MSG_DECIDE);
}

void start_next_request(Conn *c)
{
    // What followed the last request is the start of the next one.
    uint16_t rest = static_cast<uint16_t>(c->in_len - c->in_fwd);
    if (rest) memmove(c->in, c->in + c->in_fwd, rest);
    c->in_len = rest;
    c->in_sent = c->in_fwd = c->in_parsed = 0;
    c->out_start = c->out_len = 0;
    c->url_off = c->url_len = c->host_off = c->host_len = c->path_off = c->path_len = 0;
    c->ndrop = 0;
    c->in_field = c->in_value = false;
    c->hdr = Hdr::kOther;
    c->head_done = c->req_done = c->resp_done = c->resp_started = c->resp_sent = false;
    c->reused = c->retried = c->head_ready = false;
    c->is_head = c->is_connect = c->has_body = false;
    c->host[0] = '\0';
    llhttp_init(&c->req, HTTP_REQUEST, &g_req_settings);
    c->req.data = c;
    c->st = St::kHead;
    c->deadline = g_now + (rest ? g_set->head_timeout : g_set->idle_timeout) * 1000LL;
    if (rest) parse_head(c);
}

// ---------------------------------------------------------------------------
// Relaying
// ---------------------------------------------------------------------------

// Feeds the request bytes not yet parsed; what belongs to this request
// becomes forwardable.
bool parse_request_body(Conn *c)
{
    if (c->req_done || c->in_parsed >= c->in_len) return true;
    llhttp_errno_t e = llhttp_execute(&c->req, c->in + c->in_parsed, c->in_len - c->in_parsed);
    if (e == HPE_PAUSED && c->req_done) {
        c->in_parsed = static_cast<uint16_t>(llhttp_get_error_pos(&c->req) - c->in);
    } else if (e == HPE_PAUSED_UPGRADE) {
        c->req_done = true;
        c->keep_alive = false;
        c->in_parsed = c->in_len; // after an upgrade, what follows belongs to the new protocol
    } else if (e != HPE_OK) {
        return false;
    } else {
        c->in_parsed = c->in_len;
    }
    c->in_fwd = c->in_parsed;
    return true;
}

// Feeds new response bytes [from, out_len); bytes after the end of the
// response are dropped.
bool parse_response(Conn *c, uint16_t from)
{
    if (c->resp_done) {
        c->out_len = from;
        c->up_keep = false;
        return true;
    }
    llhttp_errno_t e = llhttp_execute(&c->resp, c->out + from, c->out_len - from);
    if (e == HPE_PAUSED && c->resp_done) {
        uint16_t end = static_cast<uint16_t>(llhttp_get_error_pos(&c->resp) - c->out);
        if (end < c->out_len) c->up_keep = false;
        c->out_len = end;
        return true;
    }
    if (e == HPE_PAUSED_UPGRADE) {
        // 101: from here on both sides speak another protocol.
        c->st = St::kTunnel;
        c->in_fwd = c->in_len;
        c->keep_alive = false;
        return true;
    }
    return e == HPE_OK;
}

void finish_exchange(Conn *c)
{
    bool keep = c->keep_alive && llhttp_should_keep_alive(&c->resp) && !c->client_eof && !g_stopping;
    c->up_keep = c->up_keep && llhttp_should_keep_alive(&c->resp) && !c->up_eof;
    if (!c->up_keep) close_upstream(c);
    if (!keep) {
        close_conn(c);
        return;
    }
    start_next_request(c);
}

// Moves every byte that can move and settles the state; the one place that
// decides what happens next after any event.
void advance(Conn *c)
{
    for (int round = 0; round < 4 && c->st != St::kFree; ++round) {
        St before = c->st;
        switch (c->st) {
        case St::kRelay:
            if (!parse_request_body(c)) {
                close_conn(c);
                return;
            }
            if (c->up_connected && !flush_in(c)) {
                origin_broke(c);
                return;
            }
            if (!flush_out(c)) {
                close_conn(c);
                return;
            }
            if (c->st == St::kRelay && c->resp_done && !out_pending(c)) {
                if (c->req_done && !in_pending(c)) {
                    finish_exchange(c);
                } else {
                    // The origin answered before the request was whole.
                    close_conn(c);
                    return;
                }
            }
            break;
        case St::kTunnel:
            if (!flush_in(c) || !flush_out(c)) {
                close_conn(c);
                return;
            }
            // The client's end is passed on; the origin's end, once its last
            // bytes are delivered, ends the tunnel.
            if (c->client_eof && !in_pending(c) && c->ufd >= 0) shutdown(c->ufd, SHUT_WR);
            if (c->up_eof && !out_pending(c)) {
                close_conn(c);
                return;
            }
            break;
        case St::kAnswer:
            if (!flush_out(c)) {
                close_conn(c);
                return;
            }
            if (!out_pending(c)) {
                if (!c->keep_alive) {
                    c->st = St::kClosing;
                    c->deadline = g_now + 2000;
                    break;
                }
                c->in_fwd = c->head_end > c->in_len ? c->in_len : c->head_end;
                start_next_request(c);
            }
            break;
        case St::kClosing:
            if (!flush_out(c) || (c->client_eof && !out_pending(c))) {
                close_conn(c);
                return;
            }
            if (!out_pending(c) && !c->shut_wr) {
                shutdown(c->cfd, SHUT_WR);
                c->shut_wr = true;
            }
            break;
        default:
            break;
        }
        if (c->st == before) break;
    }
    if (c->st != St::kFree) update_interest(c);
}

void on_client(Conn *c, uint32_t ev)
{
    if (ev & EPOLLOUT) {
        if (!flush_out(c)) {
            close_conn(c);
            return;
        }
    }
    if (c->st == St::kClosing && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // Whatever still comes is dropped; the end of it ends the connection.
        for (int round = 0; round < 16; ++round) {
            ssize_t n = recv(c->cfd, g_page, sizeof g_page, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            close_conn(c);
            return;
        }
        advance(c);
        return;
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        bool reading = c->st == St::kHead || c->st == St::kHello || c->st == St::kTunnel ||
                       (c->st == St::kRelay && !c->req_done);
        if (reading && c->in_len < kInCap) {
            ssize_t n = recv(c->cfd, c->in + c->in_len, kInCap - c->in_len, 0);
            if (n > 0) {
                if (c->in_len == 0 && c->st == St::kHead) c->deadline = g_now + g_set->head_timeout * 1000LL;
                else if (c->st != St::kHead && c->st != St::kHello) c->deadline = g_now + g_set->idle_timeout * 1000LL;
                c->in_len = static_cast<uint16_t>(c->in_len + n);
                if (c->st == St::kTunnel) c->in_fwd = c->in_len;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                // The client is gone (or half-closed). A tunnel passes the
                // end on; anything else ends here.
                if (c->st == St::kTunnel && n == 0) {
                    c->client_eof = true;
                } else {
                    close_conn(c);
                    return;
                }
            }
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
            close_conn(c);
            return;
        } else if ((ev & EPOLLRDHUP) && !reading) {
            // The client will send nothing more (it may have shut only its
            // sending side): the answer on its way still goes out, and then
            // the connection closes. A client that is gone altogether shows
            // when that answer cannot be written.
            c->client_eof = true;
            c->keep_alive = false;
        }
        if (c->st == St::kHead) parse_head(c);
        else if (c->st == St::kHello) parse_hello(c);
    }
    if (c->st != St::kFree && c->st != St::kHead && c->st != St::kHello && c->st != St::kDeciding) advance(c);
    else if (c->st != St::kFree) update_interest(c);
}

void on_upstream(Conn *c, uint32_t ev)
{
    if (!c->up_connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->ufd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (EPOLLERR | EPOLLHUP))) {
            close_upstream(c);
            fail_origin(c, 502);
            return;
        }
        if (!(ev & EPOLLOUT)) return;
        c->up_connected = true;
        begin_forward(c);
        return;
    }
    if (c->st != St::kRelay && c->st != St::kTunnel) {
        // A kept origin connection that speaks or closes while no request
        // is in flight is of no further use.
        close_upstream(c);
        update_interest(c);
        return;
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (c->out_len < kOutCap && !c->up_eof) {
            uint16_t from = c->out_len;
            ssize_t n = recv(c->ufd, c->out + c->out_len, kOutCap - c->out_len, 0);
            if (n > 0) {
                c->out_len = static_cast<uint16_t>(c->out_len + n);
                c->deadline = g_now + g_set->idle_timeout * 1000LL;
                if (c->st == St::kRelay) {
                    c->resp_started = true;
                    if (!parse_response(c, from)) {
                        c->keep_alive = false;
                        c->up_keep = false;
                        fail_origin(c, 502);
                        return;
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                c->up_eof = true;
                if (c->st == St::kRelay) {
                    if (!c->resp_started) {
                        origin_broke(c);
                        return;
                    }
                    if (!c->resp_done) {
                        // A response that ends with the connection.
                        if (llhttp_finish(&c->resp) != HPE_OK || !c->resp_done) {
                            c->resp_done = true;
                            c->keep_alive = false;
                            if (!out_pending(c)) {
                                close_conn(c);
                                return;
                            }
                        }
                        c->keep_alive = false;
                    }
                    // Everything it sent is in `out`; the socket is of no further use.
                    close_upstream(c);
                }
            }
        }
    }
    if (c->st == St::kTunnel && c->up_eof && !out_pending(c) && !flush_out(c)) {
        close_conn(c);
        return;
    }
    advance(c);
}

// ---------------------------------------------------------------------------
// Accepting
// ---------------------------------------------------------------------------

int free_slot()
{
    for (int i = 0; i < g_table; ++i)
        if (g_conn[i].st == St::kFree) return i;
    return -1;
}

void refuse_busy(int fd, int kind)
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

void on_listen(int kind)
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

void log_load(const char *what, int result)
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

} // namespace

int kelpd_loop_run(KelpdSettings *settings, const int listen_fd[KELPD_LISTEN_COUNT], const char *store,
                   const char *html_dir)
{
    g_set = settings;
    g_store = store;
    g_html = html_dir;
    g_main_pid = getpid();
    g_table = settings->max_connections + 16 < kMaxConnections ? settings->max_connections + 16 : kMaxConnections;
    // Only the records in use are ever touched: the rest of the table costs
    // no memory.
    for (int i = 0; i < g_table; ++i) {
        g_conn[i].in = g_buffers[i];
        g_conn[i].out = g_buffers[i] + kInCap;
        g_conn[i].cfd = g_conn[i].ufd = -1;
        g_conn[i].st = St::kFree;
        g_conn[i].gen = 1;
    }
    init_parsers();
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

    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0 || pipe2(g_sigpipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    watch(g_sigpipe[0], kTagSignal, EPOLLIN, true);
    for (int k = 0; k < KELPD_LISTEN_COUNT; ++k) {
        g_listen[k] = listen_fd[k];
        if (g_listen[k] >= 0) {
            set_nonblock(g_listen[k]);
            watch(g_listen[k], kTagListen | static_cast<uint64_t>(k), EPOLLIN, true);
        }
    }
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

    g_cache_n = g_cache_want = UrlFilterConfig.url_cache_size;
    g_ndec = settings->deciders < kMaxDeciders ? settings->deciders : kMaxDeciders;
    for (int d = 0; d < g_ndec; ++d) {
        g_dec[d].fd = -1;
        g_dec[d].pid = -1;
        spawn_decider(d);
    }
    kelpd_log("serving with %d decision processes, up to %d connections", g_ndec, settings->max_connections);

    struct epoll_event events[64];
    for (;;) {
        g_now = now_ms();
        if (g_stopping && (g_active == 0 || g_now >= g_stop_deadline)) break;
        int n = epoll_wait(g_epoll, events, 64, 200);
        g_now = now_ms();
        for (int k = 0; k < n; ++k) {
            uint64_t tag = events[k].data.u64;
            uint32_t ev = events[k].events;
            uint64_t kind = tag & (0xFFull << 40);
            if (kind == kTagSignal) {
                char buf[64];
                while (read(g_sigpipe[0], buf, sizeof buf) > 0) {
                }
            } else if (kind == kTagListen) {
                if (!g_stopping) on_listen(static_cast<int>(tag & 0xFF));
            } else if (kind == kTagDecider) {
                int d = static_cast<int>(tag & 0xFF);
                if (d < g_ndec && g_dec[d].fd >= 0) on_decider(d);
            } else {
                int i = static_cast<int>(tag & 0xFFFF);
                Conn *c = &g_conn[i];
                if (c->st == St::kFree) continue;
                if (tag & kTagUp) {
                    if (c->ufd >= 0) on_upstream(c, ev);
                } else {
                    on_client(c, ev);
                }
            }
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
        check_deadlines();
        trim_free_records();
        dispatch();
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
