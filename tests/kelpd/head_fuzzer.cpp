// Fuzzes kelpd's reading of a request head as a device sends it: one
// connection record of the real table, on the explicit proxy port or an
// interception port, fed the input in pieces whose size the input chooses
// (llhttp's callbacks then see every split: the target, a header name or
// value cut anywhere). When the head asks for a decision, what is decided
// must be sound (a clean host, a numeric port, spans inside the head), and
// the head as it would go to the origin (rewritten for the explicit proxy
// and for absolute targets) must parse as one request with the same
// method, an origin-form target, exactly one Host naming the decided host
// and port, and none of the proxy's own headers. What follows three zero
// bytes in the input is then the origin's answer, fed in pieces through
// the response parser (interim answers, 101, HEAD, keep-alive), as the
// relay would between its sends.
#include "../../kelpd/kelpd_conn.cpp"
#include "../../kelpd/kelpd_origin.cpp"

#include <ftw.h>
#include <llhttp.h>
#include <sched.h>
#include <stdio.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using namespace kelpd;

namespace {

struct Seen {
    std::string url, field, value;
    std::vector<std::pair<std::string, std::string>> headers;
    bool done = false;
};

int s_url(llhttp_t *p, const char *at, size_t n)
{
    static_cast<Seen *>(p->data)->url.append(at, n);
    return 0;
}
int s_field(llhttp_t *p, const char *at, size_t n)
{
    static_cast<Seen *>(p->data)->field.append(at, n);
    return 0;
}
int s_value(llhttp_t *p, const char *at, size_t n)
{
    static_cast<Seen *>(p->data)->value.append(at, n);
    return 0;
}
int s_value_done(llhttp_t *p)
{
    Seen *s = static_cast<Seen *>(p->data);
    s->headers.push_back({s->field, s->value});
    s->field.clear();
    s->value.clear();
    return 0;
}
int s_headers_done(llhttp_t *p)
{
    static_cast<Seen *>(p->data)->done = true;
    return HPE_PAUSED;
}

void check_forwarded(const Conn *c, llhttp_method_t method, bool rewritten)
{
    if (c->in_sent > c->head_end) abort();
    llhttp_settings_t set;
    llhttp_settings_init(&set);
    set.on_url = s_url;
    set.on_header_field = s_field;
    set.on_header_value = s_value;
    set.on_header_value_complete = s_value_done;
    set.on_headers_complete = s_headers_done;
    llhttp_t p;
    llhttp_init(&p, HTTP_REQUEST, &set);
    Seen seen;
    p.data = &seen;
    llhttp_errno_t e = llhttp_execute(&p, c->in + c->in_sent, c->head_end - c->in_sent);
    if (!(e == HPE_PAUSED && seen.done)) abort();
    if (llhttp_get_method(&p) != method) abort();
    // An intercepted origin-form head goes on as the device sent it (its
    // one Host, if any, is what was decided).
    if (!rewritten) {
        int hosts = 0;
        for (auto &h : seen.headers) hosts += strcasecmp(h.first.c_str(), "host") == 0;
        if (hosts > 1) abort();
        return;
    }
    if (seen.url.empty() || seen.url[0] != '/') abort();
    std::string want = c->host;
    if (strcmp(c->port, "80") != 0) want += std::string(":") + c->port;
    int hosts = 0;
    for (auto &h : seen.headers) {
        if (strcasecmp(h.first.c_str(), "host") == 0) {
            ++hosts;
            if (h.second != want) abort();
        }
        if (c->kind == KELPD_LISTEN_PROXY && (strcasecmp(h.first.c_str(), "proxy-connection") == 0 ||
                                              strcasecmp(h.first.c_str(), "proxy-authorization") == 0))
            abort();
    }
    if (hosts != 1) abort();
}

std::string g_root;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The private folder goes when the fuzzer exits.
void remove_root() { nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The origin's answer in pieces, each appended to `out` after what the
// relay has not sent yet, as on_upstream does.
void feed_answer(Conn *c, const uint8_t *data, size_t size, size_t piece)
{
    c->st = St::kRelay;
    start_response(c);
    size_t at = 0;
    while (at < size) {
        uint16_t from = c->out_len;
        size_t room = kOutCap - c->out_len;
        size_t n = size - at < piece ? size - at : piece;
        if (n > room) n = room;
        if (n == 0) abort(); // the relay always empties `out` before it reads again
        memcpy(c->out + c->out_len, data + at, n);
        c->out_len = static_cast<uint16_t>(c->out_len + n);
        at += n;
        bool ok = parse_response(c, from);
        if (c->out_len > kOutCap || c->out_len < from) abort();
        if (!ok || c->resp_done || c->st == St::kTunnel) return;
        c->out_start = c->out_len = 0; // all of it sent
    }
}

void check_decided(const Conn *c)
{
    size_t n = strlen(c->host);
    if (n == 0 || n >= sizeof c->host) abort();
    for (size_t k = 0; k < n; ++k) {
        char ch = c->host[k];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.')) abort();
    }
    if (!c->port[0]) abort();
    for (const char *p = c->port; *p; ++p)
        if (*p < '0' || *p > '9') abort();
    if (c->head_end > c->in_len || c->path_off + c->path_len > c->in_len) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The daemon's answers reach the library and the portal, which may
    // touch the shared segments: never the system's own.
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("kelpd head fuzzer: a private IPC namespace is needed (run as root)");
        abort();
    }
    // A private root: no real /etc or /var/run is read or written.
    char dir[] = "/tmp/kelpd-head-fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_root = dir;
    atexit(remove_root);
    setenv("ZV_ROOT", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static KelpdSettings settings;
    if (!g_set) {
        kelpd_settings_defaults(&settings);
        g_set = &settings;
        g_epoll = epoll_create1(EPOLL_CLOEXEC);
        conn_setup(4);
        snprintf(g_portal_base, sizeof g_portal_base, "http://192.168.0.1:3129");
    }
    if (size < 2) return 0;
    int kind = data[0] & 1 ? KELPD_LISTEN_PROXY : KELPD_LISTEN_HTTP;
    size_t piece = data[1] % 97 + 1;
    data += 2;
    size -= 2;
    static const uint8_t kMark[3] = {0, 0, 0};
    const uint8_t *mark = static_cast<const uint8_t *>(memmem(data, size, kMark, sizeof kMark));
    const uint8_t *answer = mark ? mark + sizeof kMark : nullptr;
    size_t answer_size = mark ? size - static_cast<size_t>(answer - data) : 0;
    if (mark) size = static_cast<size_t>(mark - data);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // As an accept fills a record.
    Conn *c = &g_conn[0];
    uint16_t gen = c->gen;
    memset(c, 0, offsetof(Conn, req));
    c->gen = gen;
    c->cfd = sv[0];
    c->ufd = -1;
    c->kind = static_cast<uint8_t>(kind);
    c->client = htonl(0xC0A8000A);
    c->keep_alive = true;
    c->up_keep = true;
    c->dst_ip = htonl(0x0A000002);
    c->dst_port = 80;
    ++g_active;
    c->in_fwd = 0;
    start_next_request(c);

    size_t at = 0;
    while (at < size && c->st == St::kHead) {
        size_t room = kInCap - c->in_len;
        size_t n = size - at < piece ? size - at : piece;
        if (n > room) n = room;
        if (n == 0) break;
        memcpy(c->in + c->in_len, data + at, n);
        c->in_len = static_cast<uint16_t>(c->in_len + n);
        at += n;
        parse_head(c);
    }
    if (c->st == St::kDeciding) {
        check_decided(c);
        if (!c->is_connect) {
            llhttp_method_t method = static_cast<llhttp_method_t>(llhttp_get_method(&c->req));
            bool rewritten = c->kind == KELPD_LISTEN_PROXY || c->absolute;
            bool fits = true;
            if (rewritten) fits = rewrite_head(c);
            else c->in_sent = 0;
            if (fits) check_forwarded(c, method, rewritten);
            if (fits && answer) feed_answer(c, answer, answer_size, piece);
        }
    }
    if (c->st != St::kFree) close_conn(c);
    close(sv[1]);
    return 0;
}
