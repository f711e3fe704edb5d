/*
 * kelpd_conn - one connection's life in the event process.
 *
 * Every connection is one record of a fixed table with an explicit state:
 *
 *   kHead       reading a request head (llhttp); a complete head is
 *               decided, an origin-form request on the proxy port or a
 *               request to the daemon's own address gets kelpd's own answer
 *   kHello      reading the first bytes of an intercepted TLS connection
 *               until the server name is known
 *   kDeciding   the request waits in the decision queue or in a decision
 *               process; what the client sends meanwhile is only read
 *               ahead into `in` (as in kConnecting, kAnswer and a kRelay
 *               whose request is whole), for the next request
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
 *
 * This file holds the record, its epoll interest, the llhttp callbacks, the
 * reading of a head or a ClientHello, the relay and the close. Where a
 * request goes once decided is kelpd_origin.cpp; what decides it is
 * kelpd_pool.cpp; the daemon's own pages are kelpd_answer.cpp.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "kelpd_names.h"
#include "kelpd_sni.h"
#include "kelpd_target.h"
#include "llhttp.h"

namespace kelpd {

Conn g_conn[kMaxConnections];
int g_active = 0;
int g_table = 0;

namespace {

alignas(4096) char g_buffers[kMaxConnections][kBufferBytes];

} // namespace

Conn *by_ticket(uint32_t t)
{
    uint32_t i = t & 0xFFFFu;
    if (i >= static_cast<uint32_t>(g_table)) return nullptr;
    Conn *c = &g_conn[i];
    if (c->st != St::kDeciding || c->gen != (t >> 16)) return nullptr;
    return c;
}

// ---------------------------------------------------------------------------
// epoll interest
// ---------------------------------------------------------------------------

void update_interest(Conn *c)
{
    int i = index_of(c);
    uint32_t ce = 0;
    switch (c->st) {
    case St::kHead:
    case St::kHello:
        if (c->in_len < kInCap) ce |= EPOLLIN;
        break;
    case St::kDeciding:
    case St::kConnecting:
    case St::kRelay:
    case St::kAnswer:
        // Also while a request waits or its answer goes out: what the
        // client sends meanwhile is read ahead (see on_client), so the
        // interest stays as it is through a whole exchange.
        if (!c->client_eof && c->in_len < kInCap) ce |= EPOLLIN;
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
    share_release(c->client);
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
    // Everything parsed has gone: the buffer starts over. Not once the
    // request is whole: its head stays for a retry on a fresh origin
    // connection, and what the client sent ahead stays behind it until the
    // next request starts.
    if (c->in_sent == c->in_len && !(c->st == St::kRelay && c->req_done))
        c->in_len = c->in_sent = c->in_fwd = c->in_parsed = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Request head parsing (llhttp callbacks)
// ---------------------------------------------------------------------------

static Conn *conn_of(llhttp_t *p) { return static_cast<Conn *>(p->data); }
static uint16_t off_in(Conn *c, const char *at) { return static_cast<uint16_t>(at - c->in); }

static int rq_url(llhttp_t *p, const char *at, size_t len)
{
    Conn *c = conn_of(p);
    if (c->url_len == 0) c->url_off = off_in(c, at);
    c->url_len = static_cast<uint16_t>(c->url_len + len);
    return 0;
}

static int rq_field(llhttp_t *p, const char *at, size_t len)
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

static bool field_is(Conn *c, const char *name)
{
    size_t n = strlen(name);
    return c->field_len == n && strncasecmp(c->in + c->field_off, name, n) == 0;
}

static int rq_field_done(llhttp_t *p)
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

static int rq_value(llhttp_t *p, const char *at, size_t len)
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

static int rq_value_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->in_value = false;
    // A line folded into the field's value ("Host:" then " site" on the
    // next line) is refused: the spans kept here would not be the value an
    // origin reads, so the name decided and the name sent could differ.
    size_t from = static_cast<size_t>(c->field_off) + c->field_len;
    size_t to = c->value_len ? static_cast<size_t>(c->value_off) + c->value_len : from;
    if (to > from && memchr(c->in + from, '\n', to - from)) return -1;
    if (c->hdr == Hdr::kHost) {
        if (c->nhost < 255) ++c->nhost;
        if (c->nhost == 1) {
            c->host_off = c->value_off;
            c->host_len = c->value_len;
        }
    } else if (c->hdr == Hdr::kDrop && c->ndrop < 4) {
        c->drop_off[c->ndrop] = c->field_off;
        c->drop_end[c->ndrop] = static_cast<uint16_t>(c->value_len ? c->value_off + c->value_len : c->field_off + c->field_len);
        ++c->ndrop;
    }
    c->hdr = Hdr::kOther;
    return 0;
}

static int rq_headers_done(llhttp_t *p)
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

static int rq_message_done(llhttp_t *p)
{
    conn_of(p)->req_done = true;
    return HPE_PAUSED;
}

// ---------------------------------------------------------------------------
// Response parsing
// ---------------------------------------------------------------------------

static int rs_headers_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->resp_in_head = false;
    int status = llhttp_get_status_code(p);
    if (status == 101) return 2; // switched protocols: a tunnel from here
    if (status < 200) return 1;  // an interim answer: the real one follows
    if (c->is_head) return 1;
    return 0;
}

static int rs_message_done(llhttp_t *p)
{
    Conn *c = conn_of(p);
    // After an interim answer the next bytes are a head again.
    c->resp_in_head = true;
    c->resp_cr = false;
    if (llhttp_get_status_code(p) < 200) return 0;
    c->resp_done = true;
    return HPE_PAUSED;
}

// The response of the request about to go to the origin starts.
void start_response(Conn *c)
{
    llhttp_init(&c->resp, HTTP_RESPONSE, &g_resp_settings);
    c->resp.data = c;
    c->resp_done = c->resp_started = c->resp_sent = false;
    c->resp_in_head = true;
    c->resp_cr = false;
}

// Feeds [p, end) of `out` to the response parser and sets *stop where it
// stopped when it paused. Origins may end the lines of a response head
// with a bare LF (old embedded servers and hand-written scripts do, and
// browsers read them; a recipient may accept it): inside a head, such an
// LF is given to the parser as CR LF, so that everything else about the
// head is still checked as strictly as ever (a bare CR, a space before a
// colon, control bytes in a value all still fail). The bytes relayed to
// the client are the origin's own. Request heads from the LAN get no such
// leniency: their parser never sees this function.
static llhttp_errno_t execute_response(Conn *c, const char *p, const char *end, const char **stop)
{
    static const char kCrLf[] = "\r\n";
    *stop = end;
    while (p < end) {
        if (!c->resp_in_head) {
            llhttp_errno_t e = llhttp_execute(&c->resp, p, static_cast<size_t>(end - p));
            if (e != HPE_OK) *stop = llhttp_get_error_pos(&c->resp);
            return e;
        }
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *piece_end = lf ? lf : end;
        if (lf && (lf > p ? lf[-1] == '\r' : c->resp_cr)) piece_end = lf + 1; // a proper CR LF
        if (piece_end > p) {
            llhttp_errno_t e = llhttp_execute(&c->resp, p, static_cast<size_t>(piece_end - p));
            c->resp_cr = piece_end[-1] == '\r';
            if (e != HPE_OK) {
                *stop = llhttp_get_error_pos(&c->resp);
                return e;
            }
            p = piece_end;
        }
        if (p == lf) {
            // The bare LF, as CR LF; a pause can only follow its LF.
            llhttp_errno_t e = llhttp_execute(&c->resp, kCrLf, 2);
            c->resp_cr = false;
            p = lf + 1;
            if (e != HPE_OK) {
                *stop = e == HPE_PAUSED || e == HPE_PAUSED_UPGRADE ? p : lf;
                return e;
            }
        }
    }
    return HPE_OK;
}

llhttp_settings_t g_req_settings;
llhttp_settings_t g_resp_settings;

static void init_parsers()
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
// The request head and the ClientHello
// ---------------------------------------------------------------------------

// Splits an absolute-form target (explicit proxy): the authority becomes
// the host span, the rest the path.
static bool split_absolute(Conn *c)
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
static bool take_host(Conn *c, uint16_t off, uint16_t len, const char *default_port)
{
    return kelpd_parse_authority(c->in + off, len, default_port, c->host, sizeof c->host, c->port, sizeof c->port) == 0;
}

// The decided name as the rules compare it: lower case, without a final
// dot ("Site.Example." and "site.example" are one site). False when it is
// not a host name or an IPv4 address (a Host that is no valid authority).
static bool clean_host(char *host)
{
    size_t n = strlen(host);
    if (n > 1 && host[n - 1] == '.') host[--n] = '\0';
    size_t label = 0;
    for (size_t k = 0; k < n; ++k) {
        char &ch = host[k];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == '.') {
            if (label == 0) return false;
            label = 0;
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return n > 0 && label > 0;
}

static void head_complete(Conn *c)
{
    c->head_end = static_cast<uint16_t>(llhttp_get_error_pos(&c->req) - c->in);
    c->path_off = c->url_off;
    c->path_len = c->url_len;
    c->keep_alive = llhttp_should_keep_alive(&c->req) != 0;
    // One request names one site: two Host headers, or one that is not a
    // host (with an optional port), are refused whatever else it says.
    bool ok = c->nhost <= 1;
    // A request line without a version (HTTP/0.9) cannot go on as it came,
    // nor be rewritten into one the origin would read: refused.
    if (llhttp_get_http_major(&c->req) != 1) ok = false;
    // The head ends in an empty line ("\r\n" or "\n" after the last line's
    // end); a lone "\r" that the parser lets end it would reach the origin
    // as a head it never sees the end of.
    const char *end = c->in + c->head_end;
    if (!(c->head_end >= 2 && end[-1] == '\n' &&
          (end[-2] == '\n' || (c->head_end >= 3 && end[-2] == '\r' && end[-3] == '\n'))))
        ok = false;
    // A header line folded onto the next (obs-fold) is refused, as HTTP
    // lets a proxy do: with the line before it left out or moved, the fold
    // would join another header on its way to the origin.
    for (const char *line = static_cast<const char *>(memchr(c->in + c->url_off, '\n', c->head_end - c->url_off));
         ok && line && line + 1 < end; line = static_cast<const char *>(memchr(line + 1, '\n', end - line - 1)))
        if (line[1] == ' ' || line[1] == '\t') ok = false;
    // A CR ends a line only before its LF. The parser reads a lone CR
    // differently depending on where a piece of the head ended, and so may
    // an origin: a head with one goes nowhere.
    for (const char *cr = static_cast<const char *>(memchr(c->in + c->url_off, '\r', c->head_end - c->url_off));
         ok && cr; cr = static_cast<const char *>(memchr(cr + 1, '\r', end - cr - 1)))
        if (cr + 1 >= end || cr[1] != '\n') ok = false;
    if (ok && c->nhost == 1) {
        char h[KELPD_HOST_MAX], p[6];
        ok = !memchr(c->in + c->host_off, '@', c->host_len) &&
             kelpd_parse_authority(c->in + c->host_off, c->host_len, "80", h, sizeof h, p, sizeof p) == 0 && clean_host(h);
    }
    if (!ok) {
    } else if (c->is_connect) {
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
        if (c->url_len > 0 && c->in[c->url_off] != '/') {
            // An absolute-form target sent to an intercepted port names the
            // site, whatever Host says: the origin follows the target too.
            // It goes on in origin form with a Host of the target's.
            ok = split_absolute(c) && take_host(c, c->host_off, c->host_len, dport);
            c->absolute = true;
        } else if (c->host_len > 0) {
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
    }
    if (ok) ok = clean_host(c->host);
    if (!ok) {
        c->host[0] = '\0';
        answer_error(c, 400, false);
        return;
    }
    if (c->kind == KELPD_LISTEN_PROXY) c->dst_port = static_cast<uint16_t>(strtol(c->port, nullptr, 10));
    c->why = classify_name(c->host, KELPD_ECH_NONE);
    enqueue(c, KELPD_MSG_DECIDE);
}

// The alternative web ports: a TLS record starts with 22, an HTTP request
// with the capital letters of its method; anything else is neither and,
// when its destination address is allowed, a tunnel to it.
static void sniff_first_bytes(Conn *c)
{
    c->sniff = false;
    unsigned char first = static_cast<unsigned char>(c->in[0]);
    if (first == 22) {
        c->kind = KELPD_LISTEN_TLS;
        c->st = St::kHello;
        return;
    }
    if (first >= 'A' && first <= 'Z') {
        c->kind = KELPD_LISTEN_HTTP;
        return;
    }
    c->kind = KELPD_LISTEN_TLS;
    c->raw = true;
    if (c->own) {
        close_conn(c);
        return;
    }
    struct in_addr a;
    a.s_addr = c->dst_ip;
    inet_ntop(AF_INET, &a, c->host, sizeof c->host);
    snprintf(c->port, sizeof c->port, "%u", c->dst_port);
    c->path_off = c->path_len = 0;
    c->why = classify_name(c->host, KELPD_ECH_NONE);
    enqueue(c, KELPD_MSG_DECIDE);
}

void parse_head(Conn *c)
{
    if (c->sniff && c->in_len > 0) {
        sniff_first_bytes(c);
        if (c->st == St::kHello) {
            parse_hello(c);
            return;
        }
        if (c->st != St::kHead) return;
    }
    if (c->sniff) return;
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

// The ClientHello inside a CONNECT tunnel to 443 is read before the tunnel
// opens: a name in it must belong to the site the CONNECT named (or the
// tunnel would carry another site under an allowed one's name), and one
// that is not that very name is decided too. Like every rule on names, the
// refusal holds only while the filter applies to the device: the decision
// process says.
static void tunnel_hello_read(Conn *c, const char *name, int ech)
{
    if (name && strcmp(name, c->host) != 0 && !kelpd_same_site(name, c->host)) {
        snprintf(c->host, sizeof c->host, "%s", name);
        c->why = KELPD_WHY_NAME_MISMATCH;
        enqueue(c, KELPD_MSG_DECIDE);
        return;
    }
    uint8_t why = name ? classify_name(name, ech) : static_cast<uint8_t>(KELPD_WHY_RATED);
    if (name && why == KELPD_WHY_RATED && ech_behind_public_name(name, ech))
        note_name_rule(c->client, KELPD_WHY_ECH, name, false);
    if (!name || (strcmp(name, c->host) == 0 && why == KELPD_WHY_RATED)) {
        connect_origin(c); // decided already, as the CONNECT
        return;
    }
    snprintf(c->host, sizeof c->host, "%s", name);
    c->why = why;
    enqueue(c, KELPD_MSG_DECIDE);
}

void parse_hello(Conn *c)
{
    char name[KELPD_HOST_MAX];
    const unsigned char *data = reinterpret_cast<const unsigned char *>(c->in) + c->hello_off;
    size_t len = c->in_len - c->hello_off;
    int ech = KELPD_ECH_NONE;
    int r = kelpd_hello_read(data, len, name, sizeof name, &ech);
    if (r == 0 && c->in_len >= kInCap) {
        // A hello larger than the buffer: its name alone, if that came first.
        ech = KELPD_ECH_NONE;
        r = kelpd_sni_read(data, len, name, sizeof name);
    }
    if (r == 0) {
        if (c->in_len >= kInCap) close_conn(c);
        return;
    }
    if (r == -1) { // not TLS on the TLS port (or inside a CONNECT to 443)
        close_conn(c);
        return;
    }
    if (c->own) {
        refuse_tls(c);
        return;
    }
    if (c->tunnel_hello) {
        tunnel_hello_read(c, r == 1 ? name : nullptr, ech);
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
    c->why = classify_name(c->host, ech);
    if (c->why == KELPD_WHY_RATED && ech_behind_public_name(c->host, ech))
        note_name_rule(c->client, KELPD_WHY_ECH, c->host, false);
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
    c->nhost = 0;
    c->why = KELPD_WHY_RATED;
    c->absolute = false;
    c->naddr = 0;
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
static bool parse_request_body(Conn *c)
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
static bool parse_response(Conn *c, uint16_t from)
{
    if (c->resp_done) {
        c->out_len = from;
        c->up_keep = false;
        return true;
    }
    const char *stop;
    llhttp_errno_t e = execute_response(c, c->out + from, c->out + c->out_len, &stop);
    if (e == HPE_PAUSED && c->resp_done) {
        uint16_t end = static_cast<uint16_t>(stop - c->out);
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

static void finish_exchange(Conn *c)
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

static void on_client(Conn *c, uint32_t ev)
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
        bool consuming = c->st == St::kHead || c->st == St::kHello || c->st == St::kTunnel ||
                         (c->st == St::kRelay && !c->req_done);
        // While a request waits for its decision, its origin or the end of
        // its answer, what the client sends is the next request (or the
        // end of the client): it is read ahead into `in`, up to its size,
        // and taken up when the next request starts.
        bool ahead = !consuming && !c->client_eof &&
                     (c->st == St::kDeciding || c->st == St::kConnecting || c->st == St::kRelay || c->st == St::kAnswer);
        bool reading = consuming || ahead;
        if (reading && c->in_len < kInCap) {
            ssize_t n = recv(c->cfd, c->in + c->in_len, kInCap - c->in_len, 0);
            if (n > 0) {
                if (c->in_len == 0 && c->st == St::kHead) c->deadline = g_now + g_set->head_timeout * 1000LL;
                else if (consuming && c->st != St::kHead && c->st != St::kHello)
                    c->deadline = g_now + g_set->idle_timeout * 1000LL;
                c->in_len = static_cast<uint16_t>(c->in_len + n);
                if (c->st == St::kTunnel) c->in_fwd = c->in_len;
                if (c->bmask && c->st != St::kHead) budget_note(c, 0, static_cast<uint32_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                // The client is gone (or half-closed). A tunnel passes the
                // end on; anything else ends here.
                if (c->st == St::kTunnel && n == 0) {
                    c->client_eof = true;
                } else if (ahead) {
                    // As below: the answer on its way still goes out.
                    c->client_eof = true;
                    c->keep_alive = false;
                    if (n != 0) {
                        close_conn(c);
                        return;
                    }
                } else {
                    close_conn(c);
                    return;
                }
            }
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
            close_conn(c);
            return;
        } else if ((ev & EPOLLRDHUP) && !consuming) {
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

static void on_upstream(Conn *c, uint32_t ev)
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
                if (c->bmask) budget_note(c, 0, static_cast<uint32_t>(n));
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

static void on_conn_event(uint64_t tag, uint32_t ev)
{
    int i = static_cast<int>(tag & 0xFFFF);
    Conn *c = &g_conn[i];
    if (c->st == St::kFree) return;
    if (tag & kTagUp) {
        if (c->ufd >= 0) on_upstream(c, ev);
    } else {
        on_client(c, ev);
    }
}

// Only the records in use are ever touched: the rest of the table costs
// no memory.
void conn_setup(int table)
{
    g_table = table;
    for (int i = 0; i < g_table; ++i) {
        g_conn[i].in = g_buffers[i];
        g_conn[i].out = g_buffers[i] + kInCap;
        g_conn[i].cfd = g_conn[i].ufd = -1;
        g_conn[i].st = St::kFree;
        g_conn[i].gen = 1;
    }
    init_parsers();
    loop_register(kTagConn, on_conn_event);
}

} // namespace kelpd
