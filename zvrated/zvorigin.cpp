// zvorigin - a stand-in web origin for the demo: answers every host under
// ".example" with a small HTML page naming the host and the path, and 404
// for any other host.
//
//   zvorigin [--listen ADDR:PORT] [--port-file PATH]     (default 127.0.0.1:8090)
//
// It takes the host from an absolute-form target ("GET http://a.example/"),
// as a proxy forwards it, else from the Host header. HTTP/1.1 keep-alive;
// GET and HEAD; one poll() loop over a fixed table of connections.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <llhttp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kMaxConns = 256;
constexpr int64_t kIdleMs = 15000;

struct Conn {
    int fd;
    llhttp_t parser;
    bool complete, keep_alive, failed;
    uint8_t method;
    bool in_name, reading_host, host_seen; // the first Host header counts
    size_t target_len, host_len;
    char target[1024];
    char host[256];
    char field_name[8];
    size_t field_len;
    size_t in_off, in_len, out_len, out_sent;
    int64_t deadline;
    char in[4096];
    char out[2048];
};

Conn g_conns[kMaxConns];
volatile sig_atomic_t g_stop = 0;
llhttp_settings_t g_settings;

void on_stop(int) { g_stop = 1; }

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Conn *of(llhttp_t *p) { return static_cast<Conn *>(p->data); }

void append(char *buf, size_t cap, size_t *len, const char *at, size_t n, bool *failed)
{
    if (n > cap - *len) {
        *failed = true;
        return;
    }
    memcpy(buf + *len, at, n);
    *len += n;
}

int on_begin(llhttp_t *p)
{
    Conn *c = of(p);
    c->target_len = c->host_len = c->field_len = 0;
    c->in_name = c->reading_host = c->host_seen = false;
    c->failed = false;
    return 0;
}
int on_url(llhttp_t *p, const char *at, size_t n)
{
    Conn *c = of(p);
    append(c->target, sizeof c->target, &c->target_len, at, n, &c->failed);
    return 0;
}
int on_field(llhttp_t *p, const char *at, size_t n)
{
    Conn *c = of(p);
    if (!c->in_name) {
        c->field_len = 0;
        c->in_name = true;
    }
    bool ignored = false;
    append(c->field_name, sizeof c->field_name, &c->field_len, at, n, &ignored);
    if (ignored) c->field_len = sizeof c->field_name; // longer than "host"
    return 0;
}
int on_value(llhttp_t *p, const char *at, size_t n)
{
    Conn *c = of(p);
    if (c->in_name) {
        c->in_name = false;
        c->reading_host = !c->host_seen && c->field_len == 4 && strncasecmp(c->field_name, "host", 4) == 0;
    }
    if (c->reading_host) append(c->host, sizeof c->host, &c->host_len, at, n, &c->failed);
    return 0;
}
int on_value_done(llhttp_t *p)
{
    Conn *c = of(p);
    if (c->reading_host) c->host_seen = true;
    c->reading_host = false;
    c->in_name = false;
    return 0;
}
int on_complete(llhttp_t *p)
{
    Conn *c = of(p);
    c->complete = true;
    c->keep_alive = llhttp_should_keep_alive(p) != 0;
    c->method = llhttp_get_method(p);
    return HPE_PAUSED;
}

// The host the request names, lower case, without port or final dot.
size_t request_host(Conn &c, char *out, size_t cap)
{
    const char *h = c.host;
    size_t n = c.host_len;
    if (c.target_len > 7 && strncasecmp(c.target, "http://", 7) == 0) {
        h = c.target + 7;
        const char *end = static_cast<const char *>(memchr(h, '/', c.target_len - 7));
        n = end ? static_cast<size_t>(end - h) : c.target_len - 7;
    }
    const char *colon = static_cast<const char *>(memchr(h, ':', n));
    if (colon) n = static_cast<size_t>(colon - h);
    while (n > 0 && h[n - 1] == '.') --n;
    if (n >= cap) return 0;
    for (size_t i = 0; i < n; ++i) {
        char ch = h[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
        if (!ok) return 0;
        out[i] = ch;
    }
    out[n] = '\0';
    return n;
}

// The path, for the page: only characters that need no escaping in HTML.
void safe_path(Conn &c, char *out, size_t cap)
{
    const char *t = c.target;
    size_t n = c.target_len;
    if (n > 7 && strncasecmp(t, "http://", 7) == 0) {
        const char *slash = static_cast<const char *>(memchr(t + 7, '/', n - 7));
        n = slash ? n - static_cast<size_t>(slash - t) : 0;
        t = slash ? slash : "/";
    }
    size_t o = 0;
    for (size_t i = 0; i < n && o + 1 < cap; ++i) {
        char ch = t[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  strchr("/-._~?=%+", ch) != nullptr;
        out[o++] = ok ? ch : '_';
    }
    if (o == 0) out[o++] = '/';
    out[o] = '\0';
}

void answer(Conn &c)
{
    char host[256], path[200];
    size_t hn = request_host(c, host, sizeof host);
    bool head = c.method == HTTP_HEAD;
    const char *conn = c.keep_alive ? "" : "Connection: close\r\n";
    if (c.failed || (c.method != HTTP_GET && c.method != HTTP_HEAD)) {
        c.keep_alive = false;
        c.out_len = static_cast<size_t>(snprintf(c.out, sizeof c.out,
            "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            c.failed ? "400 Bad Request" : "405 Method Not Allowed"));
    } else if (hn < 8 || strcmp(host + hn - 8, ".example") != 0) {
        static const char body[] = "<!doctype html><title>Not found</title><p>No such demo site.</p>\n";
        c.out_len = static_cast<size_t>(snprintf(c.out, sizeof c.out,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n%s\r\n%s",
            sizeof body - 1, conn, head ? "" : body));
    } else {
        safe_path(c, path, sizeof path);
        char body[1024];
        int bn = snprintf(body, sizeof body,
                          "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n"
                          "<body><h1>%s</h1><p>This is the demo site %s, page %s.</p></body></html>\n",
                          host, host, host, path);
        c.out_len = static_cast<size_t>(snprintf(c.out, sizeof c.out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n%s", bn,
            conn, head ? "" : body));
    }
    if (c.out_len >= sizeof c.out) c.out_len = sizeof c.out - 1;
    c.out_sent = 0;
}

void close_conn(Conn &c)
{
    close(c.fd);
    c.fd = -1;
}

// Parses what is buffered; answers one request at a time.
void serve(Conn &c, int64_t now)
{
    while (c.fd >= 0) {
        if (c.out_sent < c.out_len) {
            ssize_t n = send(c.fd, c.out + c.out_sent, c.out_len - c.out_sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) close_conn(c);
                return;
            }
            c.out_sent += static_cast<size_t>(n);
            if (c.out_sent < c.out_len) return;
            if (!c.keep_alive) {
                close_conn(c);
                return;
            }
            c.deadline = now + kIdleMs;
        }
        if (c.in_off >= c.in_len) return;
        c.complete = false;
        const char *start = c.in + c.in_off;
        llhttp_errno_t err = llhttp_execute(&c.parser, start, c.in_len - c.in_off);
        if (err == HPE_OK) {
            c.in_off = c.in_len = 0;
            return;
        }
        if (err == HPE_PAUSED && c.complete) {
            c.in_off += static_cast<size_t>(llhttp_get_error_pos(&c.parser) - start);
            llhttp_resume(&c.parser);
            answer(c);
            continue;
        }
        c.failed = true;
        c.keep_alive = false;
        answer(c);
        c.in_off = c.in_len = 0;
    }
}

bool parse_listen(const char *text, struct sockaddr_in *addr)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon - text > 15) return false;
    char host[16];
    memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = '\0';
    char *end;
    long port = strtol(colon + 1, &end, 10);
    if (*end || port < 0 || port > 65535 || inet_pton(AF_INET, host, &addr->sin_addr) != 1) return false;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8090);
    const char *port_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc && parse_listen(argv[i + 1], &addr)) {
            ++i;
        } else if (strcmp(argv[i], "--port-file") == 0 && i + 1 < argc) {
            port_file = argv[++i];
        } else {
            fprintf(stderr, "usage: zvorigin [--listen ADDR:PORT] [--port-file PATH]\n");
            return 2;
        }
    }
    llhttp_settings_init(&g_settings);
    g_settings.on_message_begin = on_begin;
    g_settings.on_url = on_url;
    g_settings.on_header_field = on_field;
    g_settings.on_header_value = on_value;
    g_settings.on_header_value_complete = on_value_done;
    g_settings.on_message_complete = on_complete;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 256) != 0) {
        fprintf(stderr, "zvorigin: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen);
    if (port_file) {
        FILE *f = fopen(port_file, "w");
        if (f) {
            fprintf(f, "%u\n", ntohs(addr.sin_port));
            fclose(f);
        }
    }
    fprintf(stderr, "zvorigin: listening on port %u\n", ntohs(addr.sin_port));
    for (Conn &c : g_conns) c.fd = -1;

    static struct pollfd fds[kMaxConns + 1];
    static int which[kMaxConns + 1];
    while (!g_stop) {
        int64_t now = now_ms();
        int n = 0, used = 0;
        for (int i = 0; i < kMaxConns; ++i) {
            Conn &c = g_conns[i];
            if (c.fd < 0) continue;
            if (c.deadline <= now) {
                close_conn(c);
                continue;
            }
            ++used;
            fds[n] = {c.fd, static_cast<short>(c.out_sent < c.out_len ? POLLOUT : POLLIN), 0};
            which[n++] = i;
        }
        if (used < kMaxConns) {
            fds[n] = {lfd, POLLIN, 0};
            which[n++] = -1;
        }
        if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 && errno != EINTR) break;
        now = now_ms();
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            if (which[k] < 0) {
                for (int i = 0; i < kMaxConns; ++i) {
                    if (g_conns[i].fd >= 0) continue;
                    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    Conn &c = g_conns[i];
                    c.fd = fd;
                    llhttp_init(&c.parser, HTTP_REQUEST, &g_settings);
                    c.parser.data = &c;
                    c.in_off = c.in_len = c.out_len = c.out_sent = 0;
                    c.deadline = now + kIdleMs;
                }
                continue;
            }
            Conn &c = g_conns[which[k]];
            if (c.fd != fds[k].fd) continue;
            if (c.out_sent < c.out_len) {
                serve(c, now);
                continue;
            }
            if (c.in_off >= c.in_len) c.in_off = c.in_len = 0;
            ssize_t r = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close_conn(c);
                continue;
            }
            if (r > 0) {
                c.in_len += static_cast<size_t>(r);
                serve(c, now);
            }
        }
    }
    for (Conn &c : g_conns)
        if (c.fd >= 0) close_conn(c);
    close(lfd);
    return 0;
}
