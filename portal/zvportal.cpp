/*
 * zvportal.cpp - the portal's pages and actions: the login page, the
 * device's own page with "Log out", the parents' pause, the redirect to
 * the login page and the captive-portal probes.
 *
 * Every answer is built in this process's static buffers (a template, a
 * body) and then written whole, with its headers, into the caller's
 * buffer; nothing is kept between requests except the wrong-password
 * counts and the loaded secret (zvportal_util.cpp).
 *
 * What the client table gets from here, and nothing else:
 *   - a login: the name and index of an enabled user of the configuration
 *     (the name is the configuration's own, so it always fits and is never
 *     what the form sent), login_time and last_access_time now,
 *     login_limited and login_duration from the "login_duration" setting;
 *   - a logout: the empty user name;
 *   - a pause: bypass_active 1, login_duration the chosen number of seconds
 *     (one of the setting's, never 0, which the decision would read as a
 *     pause without end), bypass_end_time now + that.
 * The request's clock is used for every time written and compared, so one
 * request never sees two different "now"s.
 */
#include "zvportal.h"
#include "zvportal_internal.h"

#include "zvClientInfo.h"
#include "zvMd5.h"
#include "zvbudget.h"
#include "zvcfg.h"
#include "zvfile.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvsitelist.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

using zv::TextBuilder;

constexpr size_t kTemplateSize = 16384;
constexpr size_t kBodySize = 32768;
constexpr size_t kTargetMax = 2048;
char g_template[kTemplateSize];
char g_body[kBodySize];

// --- Answers --------------------------------------------------------------

const char *status_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

struct Answer {
    int status = 200;
    const char *location = nullptr;  // a clean URL
    int64_t retry_after = 0;
    const char *type = "text/html; charset=utf-8";
    bool head = false;
};

// The headers every answer carries, then the body.
int respond(const Answer &a, const char *body, size_t body_len, char *out, size_t cap)
{
    TextBuilder b(out, cap);
    b.appendf("HTTP/1.1 %d %s\r\n", a.status, status_text(a.status));
    b.appendf("Content-Type: %s\r\n", a.type);
    b.appendf("Content-Length: %zu\r\n", body_len);
    b.append("Cache-Control: no-store\r\n"
             "X-Frame-Options: DENY\r\n"
             "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
             "frame-ancestors 'none'\r\n"
             "Referrer-Policy: same-origin\r\n"
             "X-Content-Type-Options: nosniff\r\n");
    if (a.location) b.append("Location: ").append(a.location).append("\r\n");
    if (a.retry_after > 0) b.appendf("Retry-After: %lld\r\n", static_cast<long long>(a.retry_after));
    b.append("\r\n");
    if (!a.head) b.append(body, body_len);
    // The answer's end must be there: one cut short would be a different answer.
    if (b.truncated() || b.size() + 1 >= cap) return -1;
    return static_cast<int>(b.size());
}

struct Marker {
    const char *name;
    const char *value;
    bool raw; // a fragment this module built, already escaped
};

// Loads html_dir/name into g_template; its length or -1.
int load_template(const char *dir, const char *name)
{
    char path[600];
    TextBuilder p(path, sizeof path);
    p.append(dir).append("/").append(name);
    if (p.truncated()) return -1;
    // Room for the terminating zero: a template that fills the buffer is
    // too long.
    ssize_t got = zv_file_read(path, g_template, kTemplateSize - 1, 0);
    if (got < 0) return -1;
    g_template[got] = '\0';
    return static_cast<int>(got);
}

// The template with its "$$NAME$$" markers replaced: values escaped for
// HTML, fragments as they are. An unknown marker stays as it is.
bool render(const char *dir, const char *name, const Marker *markers, int count, size_t *len)
{
    int n = load_template(dir, name);
    if (n < 0) return false;
    TextBuilder b(g_body, kBodySize);
    const char *p = g_template;
    while (*p) {
        const char *m = strstr(p, "$$");
        if (!m) {
            b.append(p);
            break;
        }
        b.append(p, static_cast<size_t>(m - p));
        const char *end = strstr(m + 2, "$$");
        const Marker *found = nullptr;
        if (end && end - m - 2 > 0 && end - m - 2 < 32) {
            for (int i = 0; i < count; ++i) {
                size_t l = strlen(markers[i].name);
                if (static_cast<size_t>(end - m - 2) == l && memcmp(m + 2, markers[i].name, l) == 0) found = &markers[i];
            }
        }
        if (!found) {
            b.append("$$");
            p = m + 2;
            continue;
        }
        if (found->raw)
            b.append(found->value);
        else
            zvp::append_html(b, found->value);
        p = end + 2;
    }
    if (b.truncated()) return false;
    *len = b.size();
    return true;
}

// --- One request ----------------------------------------------------------

struct Request {
    const zvportal_request *r;
    int64_t now;
    bool head;
    const char *path;    // copy of the target's path
    const char *query;   // the target's query, "" when none
    bool known;          // the device is in the client table
    uint8_t mac[6];
    ClientRecord record;
};

// Whose wrong passwords these are: the device's hardware address when the
// client table knows it, else the address it came from.
uint64_t try_key(const Request &q)
{
    return q.known ? zvp::try_key_of_mac(q.mac) : zvp::try_key_of_address(q.r->client);
}

char g_path[kTargetMax + 1];

int page(const Request &q, Answer a, const char *tmpl, const Marker *m, int count, char *out, size_t cap)
{
    size_t len = 0;
    a.head = q.head;
    if (!render(q.r->html_dir, tmpl, m, count, &len)) {
        static const char kMissing[] = "The portal's pages are not installed on this router.\n";
        Answer e;
        e.status = 500;
        e.type = "text/plain; charset=utf-8";
        e.head = q.head;
        return respond(e, kMissing, sizeof kMissing - 1, out, cap);
    }
    return respond(a, g_body, len, out, cap);
}

int message(const Request &q, int status, const char *title, const char *text, char *out, size_t cap)
{
    char link[300];
    TextBuilder l(link, sizeof link);
    l.append(q.r->portal_base).append("/");
    const Marker m[] = {{"TITLE", title, false}, {"MESSAGE", text, false}, {"LINK", link, false}};
    Answer a;
    a.status = status;
    return page(q, a, "portal_message.htm", m, 3, out, cap);
}

int redirect(const Request &q, int status, const char *location, char *out, size_t cap)
{
    Answer a;
    a.status = status;
    a.location = location;
    a.head = q.head;
    char body[ZVPORTAL_URL_MAX * 5 + 128];
    TextBuilder b(body, sizeof body);
    b.append("<!DOCTYPE html><html><body><p><a href=\"");
    zvp::append_html(b, location);
    b.append("\">Continue</a></p></body></html>\n");
    return respond(a, body, b.size(), out, cap);
}

// The portal's own address with a path, for links and redirects.
void portal_url(const Request &q, const char *path, char *out, size_t cap)
{
    TextBuilder b(out, cap);
    b.append(q.r->portal_base).append(path);
}

const char *authority_of(const char *base)
{
    const char *p = strstr(base, "://");
    return p ? p + 3 : base;
}

bool from_portal(const zvportal_request *r)
{
    const char *base = r->portal_base;
    if (r->origin) return strcasecmp(r->origin, base) == 0;
    if (r->referer) {
        size_t n = strlen(base);
        return strncasecmp(r->referer, base, n) == 0 && r->referer[n] == '/';
    }
    return false;
}

void wanted(const Request &q, const char *data, size_t len, char *to, size_t cap, char sig[zvp::kSigSize]);

// The pause form of the block page posts from the blocked site's page: its
// Origin is that site (signed for this device as the address to go back
// to), or "null", since the block page sends no referrer. The form's token
// and the parents' password still decide.
bool from_block_page(const Request &q)
{
    const zvportal_request *r = q.r;
    if (!r->origin) return false;
    if (strcmp(r->origin, "null") == 0) return true;
    char to[ZVPORTAL_URL_MAX + 1], sig[zvp::kSigSize];
    wanted(q, r->body, r->body_len, to, sizeof to, sig);
    if (!to[0]) return false;
    const char *rest = strstr(to, "://");
    if (!rest) return false;
    size_t n = strcspn(rest + 3, "/?#") + static_cast<size_t>(rest + 3 - to);
    return strlen(r->origin) == n && strncasecmp(r->origin, to, n) == 0;
}

// A login as the decision would judge it now: 0 live, 7 its fixed time is
// up, 8 idle too long, 6 nobody.
// Seconds by which another process's clock reading may follow this
// request's.
constexpr int64_t kLastUseSkew = 5;

int login_state(const ClientRecord &rec, int64_t now)
{
    if (rec.user_name[0] == '\0') return 6;
    if (rec.login_limited) {
        if (rec.login_duration != 0 && static_cast<int64_t>(rec.login_duration) < now - rec.login_time) return 7;
        return 0;
    }
    // The request's clock was read before the record: a decision process
    // of the same device may have written its last use a moment later
    // since. That is use just now, not a clock set back.
    if (rec.last_access_time > now && rec.last_access_time - now <= kLastUseSkew) return 0;
    // Compared as unsigned 32-bit numbers, as the decision does: a last use
    // further "later" than now (a clock set back) counts as idle too long.
    uint32_t idle = static_cast<uint32_t>(now) - static_cast<uint32_t>(rec.last_access_time);
    if (static_cast<int64_t>(idle) > static_cast<int64_t>(UrlFilterConfig.idle_timeout)) return 8;
    return 0;
}

bool pause_on(const ClientRecord &rec, int64_t now)
{
    return rec.bypass_active && (rec.login_duration == 0 || now < rec.bypass_end_time);
}

// "to" and "sig" of a query or form: the clean address when its signature
// is this device's, else empty (the device is then sent to its own page).
void wanted(const Request &q, const char *data, size_t len, char *to, size_t cap, char sig[zvp::kSigSize])
{
    char raw[ZVPORTAL_URL_MAX + 1];
    to[0] = '\0';
    sig[0] = '\0';
    int n = zvp::form_field(data, len, "to", raw, sizeof raw);
    if (n <= 0) return;
    if (zvp::form_field(data, len, "sig", sig, zvp::kSigSize) != 32) {
        sig[0] = '\0';
        return;
    }
    if (zvp::clean_url(raw, static_cast<size_t>(n), to, cap) < 0 || !zvp::sig_check(q.r->client, to, sig)) {
        to[0] = '\0';
        sig[0] = '\0';
    }
}

const char *reason_text(int why)
{
    switch (why) {
    case 7: return "The login time on this device is up, so you have been logged out.";
    case 8: return "You were logged out because this device was not used for a while.";
    default: return "Nobody is logged in on this device.";
    }
}

void message_block(TextBuilder &b, const char *text)
{
    if (!text || !*text) return;
    b.append("<p class=\"error\" role=\"alert\" id=\"portal_message\">");
    zvp::append_html(b, text);
    b.append("</p>");
}

// Ten names of 32 characters, each escaped (at most 6 bytes a character)
// twice, with their tags.
char g_users[10 * (2 * 32 * 6 + 32) + 1];

int login_page(const Request &q, int status, int why, const char *to, const char *sig, const char *msg, int64_t wait,
               char *out, size_t cap)
{
    TextBuilder u(g_users, sizeof g_users);
    int listed = 0;
    // The enabled users in index order, as the configuration lists them;
    // every name escaped, since the settings page allows any characters.
    for (int i = 0; i < ZV_USER_COUNT; ++i) {
        const UrlFilterUser &user = UrlFilterConfig.users[i];
        char name[sizeof user.name + 1];
        zv::copy_field(name, sizeof name, user.name);
        if (!name[0] || !user.status) continue;
        u.append("<option value=\"");
        zvp::append_html(u, name);
        u.append("\">");
        zvp::append_html(u, name);
        u.append("</option>");
        ++listed;
    }
    char msgbuf[512], msgtext[256];
    TextBuilder mt(msgtext, sizeof msgtext);
    if (msg) mt.append(msg);
    if (wait > 0) {
        mt.append("Too many wrong passwords on this device. Please wait ");
        zvp::append_duration(mt, wait);
        mt.append(" before trying again.");
    }
    if (!listed && !msg && wait <= 0) mt.append("No user is set up yet: parents can add users in the router's settings.");
    TextBuilder mb(msgbuf, sizeof msgbuf);
    message_block(mb, msgtext);
    char token[zvp::kTokenSize], action[300];
    if (!zvp::token_make("login", q.r->client, q.now, token)) token[0] = '\0';
    portal_url(q, "/login", action, sizeof action);
    const Marker m[] = {{"REASON", reason_text(why), false}, {"MESSAGE", msgbuf, true}, {"USERS", g_users, true},
                        {"ACTION", action, false},           {"TOKEN", token, false},   {"TO", to, false},
                        {"SIG", sig, false}};
    Answer a;
    a.status = status;
    a.retry_after = wait;
    return page(q, a, "portal_login.htm", m, 7, out, cap);
}

int device_page(const Request &q, const char *msg, char *out, size_t cap)
{
    const ClientRecord &rec = q.record;
    char state[256];
    TextBuilder s(state, sizeof state);
    if (rec.login_limited && rec.login_duration) {
        int64_t left = static_cast<int64_t>(rec.login_time) + rec.login_duration - q.now;
        s.append("Your login ends in ");
        zvp::append_duration(s, left > 0 ? left : 0);
        s.append(".");
    } else if (rec.login_limited) {
        s.append("Your login does not end by itself.");
    } else {
        s.append("You stay logged in while you use this device; after ");
        zvp::append_duration(s, UrlFilterConfig.idle_timeout);
        s.append(" without use you are logged out.");
    }
    int64_t since = q.now - rec.login_time;
    if (since >= 0) {
        s.append(" Logged in ");
        zvp::append_duration(s, since);
        s.append(" ago.");
    }
    char msgbuf[512];
    TextBuilder mb(msgbuf, sizeof msgbuf);
    message_block(mb, msg);
    char token[zvp::kTokenSize], action[300];
    if (!zvp::token_make("logout", q.r->client, q.now, token)) token[0] = '\0';
    portal_url(q, "/logout", action, sizeof action);
    const Marker m[] = {{"USER", rec.user_name, false}, {"LOGIN_STATE", state, false}, {"MESSAGE", msgbuf, true},
                        {"ACTION", action, false},      {"TOKEN", token, false}};
    return page(q, Answer{}, "portal_device.htm", m, 5, out, cap);
}

// The site of a signed blocked address, in the lists' form, when it can go
// on a list: "http://school.example:8080/x" gives "school.example".
bool site_of(const char *url, char *entry)
{
    entry[0] = '\0';
    const char *p = strstr(url, "://");
    if (!p) return false;
    p += 3;
    size_t n = strcspn(p, ":/?#");
    return zv_site_entry_normalize(p, n, nullptr, entry) == ZV_SITE_OK;
}

int g_reload_wanted = 0;

// The head every form posted to /pause opens with: the form itself and its
// hidden token, address to go back to and that address's signature. Ends
// after the signature's input.
void pause_form_head(TextBuilder &b, const char *cls, const char *id, const char *base, const char *token,
                     const char *to, const char *sig)
{
    b.append("<form class=\"");
    b.append(cls);
    b.append("\" id=\"");
    b.append(id);
    b.append("\" method=\"post\" action=\"");
    zvp::append_html(b, base);
    b.append("/pause\" accept-charset=\"utf-8\">\n<input type=\"hidden\" name=\"token\" value=\"");
    zvp::append_html(b, token);
    b.append("\">\n<input type=\"hidden\" name=\"to\" value=\"");
    zvp::append_html(b, to);
    b.append("\">\n<input type=\"hidden\" name=\"sig\" value=\"");
    zvp::append_html(b, sig);
    b.append("\">\n");
}

// The length of a finished form fragment, or -1 (and an empty fragment) when
// it did not fit.
int fragment_end(const TextBuilder &b, char *out, size_t cap)
{
    if (b.truncated()) {
        if (cap) out[0] = '\0';
        return -1;
    }
    return static_cast<int>(b.size());
}

// The pause form fragment, shared by the block page and the pause page.
int pause_fragment(char *out, size_t cap, uint32_t client, const char *to, const char *base, const char *store,
                   int64_t now)
{
    char token[zvp::kTokenSize], sig[zvp::kSigSize] = "";
    if (!zvp::token_make("pause", client, now, token)) token[0] = '\0';
    if (to[0] && !zvp::sign_url(client, to, sig)) sig[0] = '\0';
    int32_t durations[zvp::kMaxDurations];
    int n = zvp::pause_durations(store, durations);
    TextBuilder b(out, cap);
    pause_form_head(b, "zvpause", "pause_form", base, token, sig[0] ? to : "", sig);
    b.append("<p><label>Allow this device for <select name=\"duration\">");
    for (int i = 0; i < n; ++i) {
        b.appendf("<option value=\"%d\">", durations[i]);
        zvp::append_duration(b, durations[i]);
        b.append("</option>");
    }
    b.append("</select></label></p>\n<p><label>Parents' password <input type=\"password\" name=\"password\" "
             "autocomplete=\"current-password\" required></label>\n<button type=\"submit\" class=\"primary\">"
             "Allow</button></p>\n");
    // Or for good: the blocked site on the allow list of the rules for
    // every device, with the same password.
    char site[ZV_SITE_ENTRY_MAX + 1];
    if (sig[0] && site_of(to, site)) {
        b.append("<p><button type=\"submit\" name=\"allow_site\" value=\"site\" id=\"allow_site\">Always allow ");
        zvp::append_html(b, site);
        b.append(" for every device</button></p>\n");
    }
    b.append("</form>\n");
    return fragment_end(b, out, cap);
}

char g_fragment[8192];

// The block page's form of per-user mode: the blocked site, for good, on the
// allow list of the user logged in at the device, with the parents'
// password; posted to /pause as the pause's form is, under its token.
int allow_fragment(char *out, size_t cap, uint32_t client, const char *to, const char *base, const char *user,
                   int64_t now)
{
    char token[zvp::kTokenSize], sig[zvp::kSigSize] = "", site[ZV_SITE_ENTRY_MAX + 1];
    if (!to[0] || !site_of(to, site) || !user || !user[0]) return -1;
    if (!zvp::token_make("pause", client, now, token) || !zvp::sign_url(client, to, sig)) return -1;
    TextBuilder b(out, cap);
    pause_form_head(b, "zvpause", "allow_form", base, token, to, sig);
    b.append("<p><label>Parents' password <input type=\"password\" name=\"password\" "
             "autocomplete=\"current-password\" required></label></p>\n<p><button type=\"submit\" "
             "name=\"allow_site\" value=\"site\" id=\"allow_site\">Always allow ");
    zvp::append_html(b, site);
    b.append(" for ");
    zvp::append_html(b, user);
    b.append("</button></p>\n</form>\n");
    return fragment_end(b, out, cap);
}

// The block page's top-up form for a spent time budget: the pause's token,
// the signed blocked address to go back to, and the parents' password.
int topup_fragment(char *out, size_t cap, uint32_t client, const char *to, const char *base, int profile, int budget,
                   int64_t now)
{
    char token[zvp::kTokenSize], sig[zvp::kSigSize] = "";
    if (!zvp::token_make("pause", client, now, token)) token[0] = '\0';
    if (to[0] && !zvp::sign_url(client, to, sig)) sig[0] = '\0';
    TextBuilder b(out, cap);
    pause_form_head(b, "zvtopup", "topup_form", base, token, sig[0] ? to : "", sig);
    b.appendf("<input type=\"hidden\" name=\"topup_profile\" value=\"%d\">\n"
              "<input type=\"hidden\" name=\"topup_budget\" value=\"%d\">\n",
              profile, budget);
    b.append("<p><label>Add time today <select name=\"topup\"><option value=\"15\">15 minutes</option>"
             "<option value=\"30\">30 minutes</option><option value=\"60\">60 minutes</option></select></label></p>\n"
             "<p><label>Parents' password <input type=\"password\" name=\"password\" "
             "autocomplete=\"current-password\" required></label>\n<button type=\"submit\" class=\"primary\">"
             "Add time</button></p>\n</form>\n");
    return fragment_end(b, out, cap);
}

int pause_page(const Request &q, int status, const char *to, const char *msg, int64_t wait, char *out, size_t cap)
{
    if (pause_fragment(g_fragment, sizeof g_fragment, q.r->client, to, q.r->portal_base, q.r->store, q.now) < 0)
        g_fragment[0] = '\0';
    char msgbuf[512], msgtext[256];
    TextBuilder mt(msgtext, sizeof msgtext);
    if (msg) mt.append(msg);
    if (wait > 0) {
        mt.append("Too many wrong passwords on this device. Please wait ");
        zvp::append_duration(mt, wait);
        mt.append(" before trying again.");
    }
    TextBuilder mb(msgbuf, sizeof msgbuf);
    message_block(mb, msgtext);
    const Marker m[] = {{"BLOCKED", to, false}, {"PAUSE_FORM", g_fragment, true}, {"MESSAGE", msgbuf, true}};
    Answer a;
    a.status = status;
    a.retry_after = wait;
    return page(q, a, "portal_pause.htm", m, 3, out, cap);
}

// The stored hash of a password key: 32 hex characters in lower case, or
// false when the key holds no such hash (then nobody can log in with it).
bool stored_hash(const char *store, const char *key, char out[33])
{
    zvcfg_handle *h = zvcfg_open(store ? store : zv_path(ZV_PATH_CONF), 0);
    if (!h) return false;
    const char *v = zvcfg_get_param_value(h, "url_filtering", key, 0);
    bool ok = v && strlen(v) == 32;
    for (int i = 0; ok && i < 32; ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
        out[i] = c;
    }
    out[32] = '\0';
    zvcfg_close(h);
    return ok;
}

// Compares the password's MD5 with the stored hash in time that does not
// depend on where they differ (or on whether a hash is stored at all).
bool password_matches(const char *store, const char *key, const char *password)
{
    char want[33];
    bool have = stored_hash(store, key, want);
    if (!have) memset(want, 'x', 32);
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    zv_md5(password, strlen(password), digest);
    char got[33];
    for (int i = 0; i < ZV_MD5_DIGEST_SIZE; ++i) snprintf(got + 2 * i, 3, "%02x", digest[i]);
    bool same = zvp::same_bytes(want, got, 32);
    memset(got, 0, sizeof got);
    return have && same;
}

int32_t login_duration_setting(const char *store)
{
    zvcfg_handle *h = zvcfg_open(store ? store : zv_path(ZV_PATH_CONF), 0);
    if (!h) return 0;
    const char *v = zvcfg_get_param_value(h, "kelpd", "login_duration", 0);
    int64_t n = v ? zv_read_number(v) : 0;
    zvcfg_close(h);
    return n >= 1 && n <= 86400 ? static_cast<int32_t>(n) : 0;
}

constexpr char kNotKnown[] =
    "The router does not know this device yet. Wait a moment, then load this page again.";

int do_login(Request &q, char *out, size_t cap)
{
    const zvportal_request *r = q.r;
    char to[ZVPORTAL_URL_MAX + 1], sig[zvp::kSigSize];
    wanted(q, r->body, r->body_len, to, sizeof to, sig);
    char token[zvp::kTokenSize];
    if (zvp::form_field(r->body, r->body_len, "token", token, sizeof token) < 0 ||
        !zvp::token_check("login", r->client, q.now, token))
        return login_page(q, 403, 6, to, sig, "This page had expired. Please try again.", 0, out, cap);
    if (!UrlFilterConfig.per_user_setting)
        return message(q, 200, "No login needed", "Everyone on this network uses the same filter: nobody needs to log in.",
                       out, cap);
    if (!q.known) return message(q, 200, "Device not known", kNotKnown, out, cap);
    int64_t wait = zvp::tries_wait(try_key(q), q.now);
    if (wait > 0) return login_page(q, 429, 6, to, sig, nullptr, wait, out, cap);
    char name[64], password[256];
    int nl = zvp::form_field(r->body, r->body_len, "user", name, sizeof name);
    int pl = zvp::form_field(r->body, r->body_len, "password", password, sizeof password);
    if (nl <= 0 || pl <= 0)
        return login_page(q, 400, 6, to, sig, "Choose your name and type your password.", 0, out, cap);
    int index = -1;
    for (int i = 0; i < ZV_USER_COUNT && index < 0; ++i) {
        const UrlFilterUser &u = UrlFilterConfig.users[i];
        if (u.status && u.name[0] && strncmp(u.name, name, sizeof u.name) == 0 && strlen(name) < sizeof u.name)
            index = i;
    }
    char key[32];
    snprintf(key, sizeof key, "user%d_pass", index < 0 ? 0 : index);
    bool ok = password_matches(r->store, key, password) && index >= 0;
    memset(password, 0, sizeof password);
    if (!ok) {
        zvp::tries_fail(try_key(q), q.now);
        wait = zvp::tries_wait(try_key(q), q.now);
        return login_page(q, 200, 6, to, sig, "That name and password do not match.", wait, out, cap);
    }
    char user[sizeof UrlFilterConfig.users[0].name + 1];
    zv::copy_field(user, sizeof user, UrlFilterConfig.users[index].name);
    int32_t duration = login_duration_setting(r->store);
    if (zvci_LoginAt(q.mac, user, static_cast<int16_t>(index), duration ? 1 : 0, duration,
                     static_cast<int32_t>(q.now)) != 0)
        return message(q, 503, "Login not saved", "The router could not save the login. Please try again.", out, cap);
    char home[300];
    portal_url(q, "/", home, sizeof home);
    return redirect(q, 303, to[0] ? to : home, out, cap);
}

int do_logout(Request &q, char *out, size_t cap)
{
    const zvportal_request *r = q.r;
    char token[zvp::kTokenSize], home[300];
    portal_url(q, "/", home, sizeof home);
    if (zvp::form_field(r->body, r->body_len, "token", token, sizeof token) < 0 ||
        !zvp::token_check("logout", r->client, q.now, token))
        return message(q, 403, "Page expired", "This page had expired, so nothing was done. Load it again and retry.",
                       out, cap);
    if (!q.known) return message(q, 200, "Device not known", kNotKnown, out, cap);
    if (q.record.user_name[0] && zvci_Logout(q.mac) != 0)
        return message(q, 503, "Logout not saved", "The router could not save the logout. Please try again.", out, cap);
    return redirect(q, 303, home, out, cap);
}

// Minutes added today to a spent time budget from the block page's form,
// with the parents' password (the pause's limit of wrong tries).
int do_topup(Request &q, const char *to, const char *minutes_text, char *out, size_t cap)
{
    const zvportal_request *r = q.r;
    int64_t wait = zvp::tries_wait(try_key(q), q.now);
    if (wait > 0) return message(q, 429, "Too many wrong passwords", "Too many wrong passwords on this device. Please wait a while before trying again.", out, cap);
    char ptext[8], btext[8], password[256];
    int minutes = strcmp(minutes_text, "15") == 0 ? 15 : strcmp(minutes_text, "30") == 0 ? 30
                : strcmp(minutes_text, "60") == 0 ? 60 : 0;
    int pl = zvp::form_field(r->body, r->body_len, "password", password, sizeof password);
    bool placed = zvp::form_field(r->body, r->body_len, "topup_profile", ptext, sizeof ptext) > 0 &&
                  zvp::form_field(r->body, r->body_len, "topup_budget", btext, sizeof btext) > 0;
    int profile = placed ? static_cast<int>(zv_read_number(ptext)) : -2;
    int budget = placed ? static_cast<int>(zv_read_number(btext)) : -1;
    if (minutes == 0 || pl <= 0 || profile < -1 || profile > 9 || budget < 0 || budget >= ZV_BUDGET_MAX) {
        memset(password, 0, sizeof password);
        return message(q, 400, "No time added", "Choose how much time and type the parents' password.", out, cap);
    }
    bool ok = password_matches(r->store, "superuser_pass", password);
    memset(password, 0, sizeof password);
    if (!ok) {
        zvp::tries_fail(try_key(q), q.now);
        return message(q, 200, "No time added", "That password is not the parents' password.", out, cap);
    }
    if (zv_budget_add(profile, budget, minutes, q.now) != 0)
        return message(q, 503, "No time added", "The router could not add the time. Please try again.", out, cap);
    char home[300];
    portal_url(q, "/", home, sizeof home);
    return redirect(q, 303, to[0] ? to : home, out, cap);
}

int do_pause(Request &q, char *out, size_t cap)
{
    const zvportal_request *r = q.r;
    char to[ZVPORTAL_URL_MAX + 1], sig[zvp::kSigSize];
    wanted(q, r->body, r->body_len, to, sizeof to, sig);
    char token[zvp::kTokenSize];
    if (zvp::form_field(r->body, r->body_len, "token", token, sizeof token) < 0 ||
        !zvp::token_check("pause", r->client, q.now, token))
        return pause_page(q, 403, to, "This page had expired. Please try again.", 0, out, cap);
    char topup[8];
    if (zvp::form_field(r->body, r->body_len, "topup", topup, sizeof topup) > 0) return do_topup(q, to, topup, out, cap);
    char allow[8];
    bool allow_site = zvp::form_field(r->body, r->body_len, "allow_site", allow, sizeof allow) == 4 &&
                      memcmp(allow, "site", 4) == 0;
    if (UrlFilterConfig.per_user_setting && !allow_site)
        return message(q, 200, "No pause here",
                       "Each child logs in on this network, so filtering is not paused per device: log in instead.",
                       out, cap);
    if (!q.known) return message(q, 200, "Device not known", kNotKnown, out, cap);
    // Whose allow list: the rules for every device, or in per-user mode the
    // user logged in at this device now.
    int profile = -1;
    if (UrlFilterConfig.per_user_setting) {
        int16_t u = q.record.user_index;
        if (!q.record.user_name[0] || u < 0 || u >= ZV_USER_COUNT)
            return message(q, 200, "Nobody logged in", "Nobody is logged in on this device: log in first.", out,
                           cap);
        profile = u;
    }
    int64_t wait = zvp::tries_wait(try_key(q), q.now);
    if (wait > 0) return pause_page(q, 429, to, nullptr, wait, out, cap);
    char password[256], dtext[16];
    int pl = zvp::form_field(r->body, r->body_len, "password", password, sizeof password);
    int dl = zvp::form_field(r->body, r->body_len, "duration", dtext, sizeof dtext);
    int32_t durations[zvp::kMaxDurations];
    int n = zvp::pause_durations(r->store, durations);
    int32_t duration = 0;
    for (int i = 0; dl > 0 && i < n; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%d", durations[i]);
        if (strcmp(text, dtext) == 0) duration = durations[i];
    }
    char site[ZV_SITE_ENTRY_MAX + 1];
    if (allow_site && !site_of(to, site))
        return pause_page(q, 400, to, "This page had expired. Please try again.", 0, out, cap);
    if (pl <= 0 || (duration == 0 && !allow_site))
        return pause_page(q, 400, to, "Choose how long and type the parents' password.", 0, out, cap);
    bool ok = password_matches(r->store, "superuser_pass", password);
    memset(password, 0, sizeof password);
    if (!ok) {
        zvp::tries_fail(try_key(q), q.now);
        wait = zvp::tries_wait(try_key(q), q.now);
        return pause_page(q, 200, to, "That password is not the parents' password.", wait, out, cap);
    }
    if (allow_site) {
        zvcfg_handle *h = zvcfg_open(r->store ? r->store : zv_path(ZV_PATH_CONF), 1);
        int added = h ? zv_site_list_add(h, profile, ZV_SITE_ALLOW, site) : ZV_SITE_STORE;
        if (h) {
            zvcfg_flush(h);
            zvcfg_close(h);
        }
        if (added != ZV_SITE_OK && added != ZV_SITE_PRESENT)
            return message(q, 503, "Site not allowed", zv_site_result_text(added), out, cap);
        g_reload_wanted = 1;
        char home[300];
        portal_url(q, "/", home, sizeof home);
        return redirect(q, 303, to[0] ? to : home, out, cap);
    }
    if (zvci_SetBypassAt(q.mac, duration, static_cast<int32_t>(q.now)) != 0)
        return message(q, 503, "Pause not saved", "The router could not save the pause. Please try again.", out, cap);
    char home[300];
    portal_url(q, "/", home, sizeof home);
    return redirect(q, 303, to[0] ? to : home, out, cap);
}

int get_page(Request &q, char *out, size_t cap)
{
    const char *query = q.query;
    size_t qlen = strlen(query);
    char to[ZVPORTAL_URL_MAX + 1], sig[zvp::kSigSize];
    if (strcmp(q.path, "/pause") == 0) {
        wanted(q, query, qlen, to, sizeof to, sig);
        if (UrlFilterConfig.per_user_setting)
            return message(q, 200, "No pause here",
                           "Each child logs in on this network, so filtering is not paused per device: log in instead.",
                           out, cap);
        return pause_page(q, 200, to, nullptr, 0, out, cap);
    }
    if (!UrlFilterConfig.per_user_setting) {
        if (q.known && pause_on(q.record, q.now)) {
            char text[200];
            TextBuilder t(text, sizeof text);
            if (q.record.login_duration == 0) {
                t.append("Filtering is paused on this device.");
            } else {
                t.append("Filtering is paused on this device for ");
                zvp::append_duration(t, q.record.bypass_end_time - q.now);
                t.append(" more.");
            }
            return message(q, 200, "Filtering paused", text, out, cap);
        }
        return message(q, 200, "No login needed", "Everyone on this network uses the same filter: nobody needs to log in.",
                       out, cap);
    }
    if (!q.known) return message(q, 200, "Device not known", kNotKnown, out, cap);
    int state = login_state(q.record, q.now);
    if (state == 0) return device_page(q, nullptr, out, cap);
    int why = state;
    if (strcmp(q.path, "/login") == 0) {
        wanted(q, query, qlen, to, sizeof to, sig);
        char w[4];
        if (zvp::form_field(query, qlen, "why", w, sizeof w) == 1 && (w[0] == '7' || w[0] == '8') && state == 6)
            why = w[0] - '0';
    } else {
        to[0] = '\0';
        sig[0] = '\0';
    }
    return login_page(q, 200, why, to, sig, nullptr, 0, out, cap);
}

} // namespace

extern "C" int zvportal_handle(const zvportal_request *req, char *out, size_t cap)
{
    if (!req || !out || cap == 0 || !req->method || !req->target || !req->portal_base || !req->html_dir) return -1;
    Request q{};
    q.r = req;
    q.now = static_cast<int64_t>(req->now);
    q.head = strcmp(req->method, "HEAD") == 0;
    bool get = q.head || strcmp(req->method, "GET") == 0;
    bool post = strcmp(req->method, "POST") == 0;
    q.path = "/";
    q.query = "";
    if (!get && !post) {
        Answer a;
        a.status = 405;
        static const char kText[] = "Only GET and POST are answered here.\n";
        a.type = "text/plain; charset=utf-8";
        return respond(a, kText, sizeof kText - 1, out, cap);
    }
    // A request for another host name reaching the portal (a name that
    // resolves to the router, a page on another site probing it) is sent
    // to the portal's own name: its pages and tokens stay on one origin.
    if (!req->host || strcasecmp(req->host, authority_of(req->portal_base)) != 0) {
        char home[300];
        portal_url(q, "/", home, sizeof home);
        return redirect(q, 302, home, out, cap);
    }
    size_t tlen = strnlen(req->target, kTargetMax + 1);
    if (req->target[0] != '/' || tlen > kTargetMax) return message(q, 400, "Bad request", "That address is not one of the router's pages.", out, cap);
    memcpy(g_path, req->target, tlen);
    g_path[tlen] = '\0';
    char *mark = strchr(g_path, '?');
    if (mark) {
        *mark = '\0';
        q.query = mark + 1;
    }
    q.path = g_path;
    // Times in the client table are 32-bit: a clock outside them writes nothing.
    if (q.now <= 0 || q.now > INT32_MAX)
        return message(q, 503, "Clock not set", "The router's clock is not set. Try again in a minute.", out, cap);
    q.known = IP_MAC(&req->client, q.mac) == 0 && zvci_GetClient(q.mac, &q.record) == 0;
    if (!q.known) memset(&q.record, 0, sizeof q.record);

    bool action = strcmp(g_path, "/login") == 0 || strcmp(g_path, "/logout") == 0 || strcmp(g_path, "/pause") == 0;
    bool pagepath = strcmp(g_path, "/") == 0 || strcmp(g_path, "/login") == 0 || strcmp(g_path, "/pause") == 0;
    if (get) {
        if (pagepath) return get_page(q, out, cap);
        if (strcmp(g_path, "/logout") == 0) {
            char home[300];
            portal_url(q, "/", home, sizeof home);
            return redirect(q, 303, home, out, cap);
        }
        return message(q, 404, "Not found", "That address is not one of the router's pages.", out, cap);
    }
    if (!action) return message(q, 404, "Not found", "That address is not one of the router's pages.", out, cap);
    if (!req->body && req->body_len) return -1;
    if (!from_portal(req) && !(strcmp(g_path, "/pause") == 0 && from_block_page(q)))
        return message(q, 403, "Not sent from the router's page",
                       "This form was not sent from the router's own page, so nothing was done.", out, cap);
    if (strcmp(g_path, "/login") == 0) return do_login(q, out, cap);
    if (strcmp(g_path, "/logout") == 0) return do_logout(q, out, cap);
    return do_pause(q, out, cap);
}

extern "C" int zvportal_login_redirect(uint32_t client, int code, const char *wanted_url, const char *portal_base,
                                       char *out, size_t cap)
{
    if (!portal_base || !out || cap == 0) return -1;
    if (code != ZV_DECISION_NO_LOGIN && code != ZV_DECISION_LOGIN_EXPIRED && code != ZV_DECISION_LOGIN_IDLE) return -1;
    char to[ZVPORTAL_URL_MAX + 1], sig[zvp::kSigSize] = "";
    if (!wanted_url || zvp::clean_url(wanted_url, strlen(wanted_url), to, sizeof to) < 0 ||
        !zvp::sign_url(client, to, sig))
        to[0] = '\0';
    static char location[ZVPORTAL_URL_MAX * 3 + 400];
    TextBuilder l(location, sizeof location);
    l.append(portal_base).appendf("/login?why=%d", code);
    if (to[0]) {
        l.append("&to=");
        zvp::append_query_value(l, to);
        l.append("&sig=").append(sig);
    }
    if (l.truncated()) return -1;
    Answer a;
    a.status = 302;
    a.location = location;
    static char body[sizeof location * 2 + 128];
    TextBuilder b(body, sizeof body);
    b.append("<!DOCTYPE html><html><body><p>A login is needed: <a href=\"");
    zvp::append_html(b, location);
    b.append("\">log in</a>.</p></body></html>\n");
    return respond(a, body, b.size(), out, cap);
}

namespace {

struct Probe {
    const char *host;
    const char *path; // exact path; nullptr: any path of the host
};

// The plain-HTTP addresses that phones and desktops fetch after joining a
// network to find out whether a login page stands in the way.
constexpr Probe kProbes[] = {
    {"connectivitycheck.gstatic.com", "/generate_204"},
    {"connectivitycheck.android.com", "/generate_204"},
    {"clients3.google.com", "/generate_204"},
    {"clients1.google.com", "/generate_204"},
    {"www.google.com", "/gen_204"},
    {"play.googleapis.com", "/generate_204"},
    {"captive.apple.com", nullptr},
    {"www.apple.com", "/library/test/success.html"},
    {"www.msftconnecttest.com", "/connecttest.txt"},
    {"www.msftconnecttest.com", "/redirect"},
    {"ipv6.msftconnecttest.com", "/connecttest.txt"},
    {"www.msftncsi.com", "/ncsi.txt"},
    {"detectportal.firefox.com", nullptr},
    {"connectivity-check.ubuntu.com", nullptr},
    {"nmcheck.gnome.org", "/check_network_status.txt"},
    {"network-test.debian.org", "/nm"},
    {"fedoraproject.org", "/static/hotspot.txt"},
};

} // namespace

extern "C" int zvportal_is_probe(const char *host, const char *path)
{
    if (!host || !path) return 0;
    size_t hl = strcspn(host, ":");
    if (hl && host[hl - 1] == '.') --hl;
    size_t pl = strcspn(path, "?#");
    for (const Probe &p : kProbes) {
        if (strlen(p.host) != hl || strncasecmp(p.host, host, hl) != 0) continue;
        if (!p.path) return 1;
        if (strlen(p.path) == pl && strncmp(p.path, path, pl) == 0) return 1;
    }
    return 0;
}

extern "C" int zvportal_pause_form_from(char *out, size_t cap, uint32_t client, const char *blocked_url,
                                        const char *portal_base, const char *store, time_t now)
{
    if (!out || !portal_base || cap == 0) return -1;
    char to[ZVPORTAL_URL_MAX + 1];
    if (!blocked_url || zvp::clean_url(blocked_url, strlen(blocked_url), to, sizeof to) < 0) to[0] = '\0';
    return pause_fragment(out, cap, client, to, portal_base, store, static_cast<int64_t>(now));
}

extern "C" int zvportal_allow_form(char *out, size_t cap, uint32_t client, const char *blocked_url,
                                   const char *portal_base, const char *user, time_t now)
{
    if (!out || !blocked_url || !portal_base || !user) return -1;
    char to[ZVPORTAL_URL_MAX + 1];
    if (zvp::clean_url(blocked_url, strlen(blocked_url), to, sizeof to) < 0) return -1;
    return allow_fragment(out, cap, client, to, portal_base, user, static_cast<int64_t>(now));
}

extern "C" int zvportal_take_reload(void)
{
    int r = g_reload_wanted;
    g_reload_wanted = 0;
    return r;
}

extern "C" int zvportal_topup_form(char *out, size_t cap, uint32_t client, const char *blocked_url,
                                   const char *portal_base, int profile, int budget, time_t now)
{
    if (!out || !portal_base || cap == 0) return -1;
    char to[ZVPORTAL_URL_MAX + 1];
    if (!blocked_url || zvp::clean_url(blocked_url, strlen(blocked_url), to, sizeof to) < 0) to[0] = '\0';
    return topup_fragment(out, cap, client, to, portal_base, profile, budget, static_cast<int64_t>(now));
}

extern "C" int zvportal_pause_form(char *out, size_t cap, uint32_t client, const char *blocked_url,
                                   const char *portal_base)
{
    return zvportal_pause_form_from(out, cap, client, blocked_url, portal_base, nullptr, time(nullptr));
}

extern "C" void zvportal_reset_tries(void) { zvp::tries_reset(); }
