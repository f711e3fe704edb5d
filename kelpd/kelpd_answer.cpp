/*
 * kelpd_answer - kelpd's own answers.
 *
 * Everything the daemon says itself instead of the origin: the block page
 * (with the parents' pause form in global mode), the way to the login page,
 * the error pages, the login and pause portal for requests addressed to the
 * daemon itself, and the fatal alert that refuses an intercepted TLS
 * connection. A page is rendered into one buffer of the event process
 * (g_page), sent at once as far as the socket takes it, and the rest queued
 * in the connection's `out` buffer; the connection then writes it in
 * kAnswer and goes on to the next request or closes.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include "kelpd_internal.h"
#include "kelpd_pages.h"
#include "kelpd_sni.h"
#include "llhttp.h"
#include "zvfilter.h"
#include "zvportal.h"

namespace kelpd {

char g_page[32768];
char g_portal_base[40];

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

// Sends a page and then keeps the connection for the next request, or
// closes it. The rest of a request with a body is never read, so such a
// connection always closes.
void answer(Conn *c, int len, bool keep)
{
    if (!queue_response(c, g_page, len)) {
        close_conn(c);
        return;
    }
    // Between two exchanges the origin connection is idle and stays for the
    // client's next request (a block page in between costs it nothing);
    // one that an exchange was using when it failed is closed.
    if (c->st != St::kHead && c->st != St::kDeciding) close_upstream(c);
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

// The path of the request, cut where it does not fit path (cap bytes).
static void request_path(const Conn *c, char *path, size_t cap)
{
    size_t n = c->path_len < cap - 1 ? c->path_len : cap - 1;
    memcpy(path, c->in + c->path_off, n);
    path[n] = '\0';
}

// The address the request asked for, "http://HOST[:PORT]PATH", in out of
// cap bytes; false, and out empty, when it does not fit.
static bool request_url(const Conn *c, char *out, size_t cap)
{
    bool default_port = strcmp(c->port, "80") == 0;
    int w = snprintf(out, cap, "http://%s%s%s%.*s", c->host, default_port ? "" : ":", default_port ? "" : c->port,
                     static_cast<int>(c->path_len), c->in + c->path_off);
    if (w > 0 && static_cast<size_t>(w) < cap) return true;
    out[0] = '\0';
    return false;
}

// The parents' part of a block page: a section around a form of the portal.
// The form is written at buf + the open tag's length, in section_room bytes
// (the close tag's room kept); section_wrap then adds the tags around a form
// of f bytes and gives buf, or nullptr when there is no form.
static const char kSectionClose[] = "</section>\n";

static size_t section_room(size_t cap, const char *open_tag) { return cap - strlen(open_tag) - sizeof kSectionClose; }

static const char *section_wrap(char *buf, const char *open_tag, int f)
{
    if (f <= 0) return nullptr;
    size_t open_len = strlen(open_tag);
    memcpy(buf, open_tag, open_len);
    memcpy(buf + open_len + f, kSectionClose, sizeof kSectionClose);
    return buf;
}

// The one place that answers the login results 6, 7 and 8. A plain-HTTP
// request is sent to the portal's login page with the address it wanted
// (a captive-portal probe without one: after the login the device has
// nothing to go back to). A CONNECT cannot be redirected: it gets the page
// that says why.
void answer_login(Conn *c, int code)
{
    char path[512];
    request_path(c, path, sizeof path);
    bool keep = !c->is_connect && request_keeps(c);
    if (!c->is_connect && g_portal_base[0]) {
        static char wanted[ZVPORTAL_URL_MAX + 1];
        const char *to = nullptr;
        if (!zvportal_is_probe(c->host, path)) {
            if (request_url(c, wanted, sizeof wanted) && c->path_len > 0 && c->in[c->path_off] == '/') to = wanted;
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
static const char *head_value(Conn *c, const char *name, char *out, size_t cap)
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
    // Parents allowed a site from the block page: the store is taken up,
    // and the decision processes told, before the device asks again.
    if (zvportal_take_reload()) reload();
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
    // "http://HOST:PORT", any case, compared in its pieces (every request
    // of the explicit proxy asks).
    const char *b = g_portal_base;
    size_t n = strlen(b), hl = strlen(c->host), pl = strlen(c->port);
    return n > 0 && n == 7 + hl + 1 + pl && strncasecmp(b, "http://", 7) == 0 && strncasecmp(b + 7, c->host, hl) == 0 &&
           b[7 + hl] == ':' && strncasecmp(b + 8 + hl, c->port, pl) == 0;
}

void answer_block(Conn *c, int code, int service, const char *user)
{
    char path[512];
    request_path(c, path, sizeof path);
    KelpdBlockInfo info;
    info.host = c->host;
    info.path = path;
    info.result = code;
    info.service = service;
    info.user = user;
    info.client = c->client;
    info.extra_html = nullptr;
    info.reason = nullptr;
    info.scope = nullptr;
    // In global mode parents may pause the filter for this device from here.
    static char pause[8192];
    if (code == ZV_DECISION_BLOCK_GLOBAL && !c->is_connect && !UrlFilterConfig.per_user_setting && g_portal_base[0]) {
        static char blocked[ZVPORTAL_URL_MAX + 1];
        request_url(c, blocked, sizeof blocked);
        static const char open_tag[] = "<section id=\"pause\">\n<h2>Parents</h2>\n";
        int f = zvportal_pause_form_from(pause + sizeof open_tag - 1, section_room(sizeof pause, open_tag), c->client,
                                         blocked, g_portal_base, g_store, time(nullptr));
        if (const char *section = section_wrap(pause, open_tag, f)) info.extra_html = section;
    }
    // Where each child logs in, parents may allow the site for good for the
    // user logged in here, with their password.
    if ((code == ZV_DECISION_BLOCK_USER_IDLE || code == ZV_DECISION_BLOCK_USER_FIXED) && !c->is_connect &&
        UrlFilterConfig.per_user_setting && g_portal_base[0] && user && user[0] && c->why == KELPD_WHY_RATED) {
        static char blocked[ZVPORTAL_URL_MAX + 1];
        if (request_url(c, blocked, sizeof blocked)) {
            static const char open_tag[] = "<section id=\"allow\">\n<h2>Parents</h2>\n";
            int f = zvportal_allow_form(pause + sizeof open_tag - 1, section_room(sizeof pause, open_tag), c->client,
                                        blocked, g_portal_base, user, time(nullptr));
            if (const char *section = section_wrap(pause, open_tag, f)) info.extra_html = section;
        }
    }
    // A refusal for what the request names rather than for its rating says why.
    static char reasoned[sizeof pause + 512];
    const char *why = nullptr;
    if (c->why == KELPD_WHY_ENCRYPTED_DNS)
        why = "<p>This service hides which sites a device visits (encrypted DNS or a private relay), so it is "
              "blocked while the filter applies to this device.</p>\n";
    else if (c->why == KELPD_WHY_ADDRESS_ONLY)
        why = "<p>This request names no site, only an address, so the filter cannot tell what it is.</p>\n";
    if (why) {
        snprintf(reasoned, sizeof reasoned, "%s%s", why, info.extra_html ? info.extra_html : "");
        info.extra_html = reasoned;
    }
    bool keep = !c->is_connect && request_keeps(c);
    answer(c, kelpd_block_response(g_page, sizeof g_page, &info, keep ? 1 : 0), keep);
}

// A request in the scope of a spent time budget: the block page with the
// budget's figures in words.
void answer_budget(Conn *c, int code, int profile, int budget, const char *user)
{
    static char reason[256], scope[256];
    budget_words(profile, budget, reason, sizeof reason, scope, sizeof scope);
    char path[512];
    request_path(c, path, sizeof path);
    KelpdBlockInfo info;
    memset(&info, 0, sizeof info);
    info.host = c->host;
    info.path = path;
    info.result = code;
    info.service = KELPD_SERVICE_BUDGET;
    info.user = user;
    info.client = c->client;
    info.reason = reason;
    info.scope = scope;
    // Parents may add time for today from here, with their password.
    static char topup[4096];
    if (!c->is_connect && g_portal_base[0]) {
        static char blocked[ZVPORTAL_URL_MAX + 1];
        request_url(c, blocked, sizeof blocked);
        static const char open_tag[] = "<section id=\"topup\">\n<h2>Parents</h2>\n";
        int f = zvportal_topup_form(topup + sizeof open_tag - 1, section_room(sizeof topup, open_tag), c->client,
                                    blocked, g_portal_base, profile, budget, time(nullptr));
        if (const char *section = section_wrap(topup, open_tag, f)) info.extra_html = section;
    }
    bool keep = !c->is_connect && request_keeps(c);
    answer(c, kelpd_block_response(g_page, sizeof g_page, &info, keep ? 1 : 0), keep);
}

// An intercepted TLS connection that is refused: a fatal alert, then close.
void refuse_tls(Conn *c)
{
    if (c->raw) { // neither TLS nor HTTP: nothing it could read
        close_conn(c);
        return;
    }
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

} // namespace kelpd
