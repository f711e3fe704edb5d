/*
 * kelpd_origin - the origin connection of a client connection.
 *
 * An allowed request goes to its origin on a non-blocking connect; the
 * connection stays open after the exchange and carries the client's next
 * request when it goes to the same address and port (never a CONNECT). A
 * kept connection that the origin closes just as the next request goes out
 * on it is retried once on a fresh one when nothing of the request but its
 * head was sent. On the explicit proxy the head is rewritten in place for
 * the origin: the target in origin form, the proxy's own headers left out.
 * When the origin cannot be reached the client gets the 502 or 504 page,
 * unless part of a response has already gone to it.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpd_internal.h"
#include "llhttp.h"

namespace kelpd {

// ---------------------------------------------------------------------------
// Origin connections
// ---------------------------------------------------------------------------

void fail_origin(Conn *c, int status)
{
    // A tunnel whose "200" already went out can only be closed.
    if (c->kind == KELPD_LISTEN_TLS || c->tunnel_hello) {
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
// origin form, the proxy's own headers left out, and one Host header that
// names the site the target named (whatever Host the client sent: the
// origin must serve the site that was decided). The new head is never
// longer than the old one, so it ends where the old one ended and the body
// bytes after it stay where they are: "http://" and the authority leave
// the request line, "Host: " and the host (never longer than the
// authority) come in, and a head that had no Host line to give its room
// gets "Host:" without the optional blank. Only a target without a path
// and a head without Host make it one byte longer; false when the buffer
// has no room for that byte.
static bool rewrite_head(Conn *c)
{
    // Written without printf: every request through the proxy comes here.
    // The page buffer holds a whole input buffer and more, so the new head
    // always fits in it.
    static_assert(sizeof g_page > kInCap + 64, "the rewritten head fits in the page buffer");
    char *h = g_page;
    size_t n = 0;
    auto put = [&](const char *text, size_t len) {
        memcpy(h + n, text, len);
        n += len;
    };
    const char *method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&c->req)));
    put(method, strlen(method));
    h[n++] = ' ';
    // "http://host" and "http://host?q" ask for "/" and "/?q".
    if (c->path_len == 0 || c->in[c->path_off] != '/') h[n++] = '/';
    put(c->in + c->path_off, c->path_len);
    // The version: major 1 (anything else was refused with the head),
    // minor one digit (the parser takes no more).
    put(" HTTP/1.", 8);
    h[n++] = static_cast<char>('0' + llhttp_get_http_minor(&c->req) % 10);
    put("\r\nHost:", 7);
    if (c->nhost > 0) h[n++] = ' ';
    put(c->host, strlen(c->host));
    if (strcmp(c->port, "80") != 0) {
        h[n++] = ':';
        put(c->port, strlen(c->port));
    }
    put("\r\n", 2);
    // The header lines: from after the request line (the line of the
    // target: empty lines before it are allowed) to the end of the head.
    const char *line_end = static_cast<const char *>(memchr(c->in + c->url_off, '\n', c->head_end - c->url_off));
    size_t pos = line_end ? static_cast<size_t>(line_end - c->in) + 1 : c->head_end;
    while (pos < c->head_end) {
        const char *e = static_cast<const char *>(memchr(c->in + pos, '\n', c->head_end - pos));
        size_t end = e ? static_cast<size_t>(e - c->in) + 1 : c->head_end;
        bool drop = end - pos >= 5 && strncasecmp(c->in + pos, "host:", 5) == 0;
        for (int k = 0; k < c->ndrop; ++k)
            if (c->drop_off[k] == pos) drop = true;
        // However many of them: the proxy's own headers (credentials among
        // them) never reach the origin.
        if (c->kind == KELPD_LISTEN_PROXY &&
            ((end - pos >= 17 && strncasecmp(c->in + pos, "proxy-connection:", 17) == 0) ||
             (end - pos >= 20 && strncasecmp(c->in + pos, "proxy-authorization:", 20) == 0)))
            drop = true;
        if (!drop) {
            memcpy(h + n, c->in + pos, end - pos);
            n += end - pos;
        }
        pos = end;
    }
    if (n > c->head_end) {
        // One byte longer at most: a target without a path ("http://host?q")
        // gains its "/" when no Host line gave up its room. What follows the
        // head moves up, if the buffer has the room.
        size_t grow = n - c->head_end;
        if (c->in_len + grow > kInCap) return false;
        memmove(c->in + c->head_end + grow, c->in + c->head_end, c->in_len - c->head_end);
        c->in_len = static_cast<uint16_t>(c->in_len + grow);
        c->head_end = static_cast<uint16_t>(c->head_end + grow);
    }
    memcpy(c->in + c->head_end - n, h, n);
    c->in_sent = static_cast<uint16_t>(c->head_end - n);
    return true;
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
        if (!c->tunnel_hello) {
            static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            memcpy(c->out, ok, sizeof ok - 1);
            c->out_start = 0;
            c->out_len = sizeof ok - 1;
        }
        c->in_sent = c->head_end;
        c->in_fwd = c->in_len;
        c->st = St::kTunnel;
    } else {
        if (!c->head_ready) {
            if (c->kind == KELPD_LISTEN_PROXY || c->absolute) {
                if (!rewrite_head(c)) {
                    close_upstream(c);
                    answer_error(c, 431, false);
                    return;
                }
            } else {
                c->in_sent = 0;
            }
            c->head_ready = true;
            c->retry_from = c->in_sent;
            c->retry_to = c->head_end;
        }
        c->in_fwd = c->head_end;
        c->in_parsed = c->head_end;
        start_response(c);
        c->st = St::kRelay;
        // Body bytes that came with the head.
        llhttp_resume(&c->req);
        advance(c);
        return;
    }
    advance(c);
}

void open_tunnel_hello(Conn *c)
{
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    memcpy(c->out, ok, sizeof ok - 1);
    c->out_start = 0;
    c->out_len = sizeof ok - 1;
    c->tunnel_hello = true;
    c->hello_off = c->head_end;
    c->st = St::kHello;
    c->deadline = g_now + g_set->head_timeout * 1000LL;
    update_interest(c);
    if (c->in_len > c->head_end) parse_hello(c);
}

} // namespace kelpd
