// kelpd_pages - the block, login-needed and error pages of the daemon.
//
// A page is a template with markers "$$NAME$$" and a small table of the
// values for them. Values are escaped for HTML text and double-quoted
// attribute values alike (& < > " ' become entities, control bytes '?'),
// after being cut to the marker's length in bytes of the original: the cut
// falls before a whole character, so that no entity or UTF-8 sequence is
// ever split, and a cut value ends in an ellipsis. A response is rendered
// twice, once to count the body for Content-Length and once to write it, so
// that a response either fits the caller's buffer whole or is not written.
//
// The templates are read once into static buffers (at start and on every
// reload); an unreadable one is replaced by a plain built-in page with the
// same markers, so the answer never depends on a file being there.
#include "kelpd_pages.h"

#include "zvfilter.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// The longest part of each value that a page shows, in bytes.
constexpr size_t kHostShown = 120;
constexpr size_t kPathShown = 160;
constexpr size_t kUserShown = 40;
constexpr size_t kTextShown = 400;
constexpr size_t kMarkerNameMax = 24;

// A bounded writer; with a null buffer it only counts.
class Out {
public:
    Out(char *buffer, size_t capacity) : buf_(buffer), cap_(capacity) {}
    bool put(const char *text, size_t n)
    {
        if (!fits(n)) return false;
        if (buf_ != nullptr) memcpy(buf_ + len_, text, n);
        len_ += n;
        return true;
    }
    bool put(const char *text) { return put(text, strlen(text)); }
    bool fits(size_t n)
    {
        if (buf_ != nullptr && n > cap_ - len_) {
            overflow_ = true;
            return false;
        }
        return !overflow_;
    }
    bool number(unsigned long v)
    {
        char digits[24];
        size_t n = 0;
        do {
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return put(digits + sizeof digits - n, n);
    }
    size_t length() const { return len_; }
    bool overflowed() const { return overflow_; }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
    bool overflow_ = false;
};

// The length of the UTF-8 character that starts with byte b (1 for a byte
// that cannot start one: it is shown as it is).
size_t utf8_length(unsigned char b)
{
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
}

// Writes the value escaped, cut to at most limit bytes of the original.
void put_escaped(Out &out, const char *value, size_t limit)
{
    if (value == nullptr) return;
    size_t n = strnlen(value, limit + 1);
    bool cut = n > limit;
    if (cut) n = limit;
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        size_t w = utf8_length(c);
        if (w > 1) {
            // A character that runs past the cut, or whose continuation
            // bytes are missing, is not written in part.
            bool whole = i + w <= n;
            for (size_t k = 1; whole && k < w; k++)
                whole = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
            if (!whole) {
                if (i + w > n && cut) break;
                out.put("?", 1);
                i++;
                continue;
            }
            out.put(value + i, w);
            i += w;
            continue;
        }
        switch (c) {
        case '&': out.put("&amp;"); break;
        case '<': out.put("&lt;"); break;
        case '>': out.put("&gt;"); break;
        case '"': out.put("&quot;"); break;
        case '\'': out.put("&#39;"); break;
        default:
            if (c < 0x20 || c == 0x7F || c >= 0x80)
                out.put("?", 1);
            else
                out.put(value + i, 1);
        }
        i++;
    }
    if (cut) out.put("\xE2\x80\xA6");  // ellipsis
}

struct Marker {
    const char *name;
    const char *value;
    size_t limit;
    bool raw = false; // markup its maker escaped: copied as it is
};

// Copies the template to out with every known marker replaced by its
// escaped value; anything else, unknown markers included, is copied as it
// is.
void render(Out &out, const char *tpl, size_t tpl_len, const Marker *markers, size_t count)
{
    size_t i = 0;
    while (i < tpl_len) {
        const char *start = static_cast<const char *>(memchr(tpl + i, '$', tpl_len - i));
        if (start == nullptr) {
            out.put(tpl + i, tpl_len - i);
            return;
        }
        size_t at = static_cast<size_t>(start - tpl);
        out.put(tpl + i, at - i);
        i = at;
        const Marker *hit = nullptr;
        size_t name_len = 0;
        if (at + 1 < tpl_len && tpl[at + 1] == '$') {
            const char *name = tpl + at + 2;
            size_t room = tpl_len - at - 2;
            while (name_len < room && name_len <= kMarkerNameMax &&
                   ((name[name_len] >= 'A' && name[name_len] <= 'Z') || name[name_len] == '_'))
                name_len++;
            if (name_len > 0 && name_len + 2 <= room && name[name_len] == '$' && name[name_len + 1] == '$') {
                for (size_t m = 0; m < count; m++) {
                    if (strlen(markers[m].name) == name_len && memcmp(markers[m].name, name, name_len) == 0) {
                        hit = &markers[m];
                        break;
                    }
                }
            }
        }
        if (hit != nullptr) {
            if (hit->raw) {
                if (hit->value != nullptr) out.put(hit->value);
            } else {
                put_escaped(out, hit->value, hit->limit);
            }
            i += name_len + 4;
        } else {
            out.put("$", 1);
            i++;
        }
    }
}

// ---- templates ---------------------------------------------------------

enum PageId { kBlockPage = 0, kLoginPage, kErrorPage, kPageCount };

constexpr const char *kTemplateFile[kPageCount] = {"kelpd_block.htm", "kelpd_login.htm", "kelpd_error.htm"};

// Built-in pages: the same markers, no style.
constexpr char kBuiltinBlock[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Site blocked</title></head><body>"
    "<h1>This site is blocked</h1><p><strong>$$SITE$$</strong>$$PATH$$</p>"
    "<p>Category: <strong>$$CATEGORY$$</strong>. Blocked for: <strong>$$WHO$$</strong>.</p>"
    "<p>$$RULE$$</p><p>$$ADVICE$$</p><p>Device: $$CLIENT$$</p>$$EXTRA$$</body></html>\n";
constexpr char kBuiltinLogin[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>$$TITLE$$</title></head><body>"
    "<h1>$$TITLE$$</h1><p>$$REASON$$</p><p>$$ADVICE$$</p>"
    "<p>Requested: $$SITE$$$$PATH$$</p><p>Device: $$CLIENT$$</p></body></html>\n";
constexpr char kBuiltinError[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>$$TITLE$$</title></head><body>"
    "<h1>$$TITLE$$</h1><p>$$MESSAGE$$</p><p>Site: $$SITE$$ (error $$STATUS$$)</p></body></html>\n";

struct Template {
    const char *text;
    size_t length;
};

char g_template_store[kPageCount][KELPD_PAGE_TEMPLATE_MAX];
Template g_templates[kPageCount] = {
    {kBuiltinBlock, sizeof kBuiltinBlock - 1},
    {kBuiltinLogin, sizeof kBuiltinLogin - 1},
    {kBuiltinError, sizeof kBuiltinError - 1},
};
constexpr Template kBuiltins[kPageCount] = {
    {kBuiltinBlock, sizeof kBuiltinBlock - 1},
    {kBuiltinLogin, sizeof kBuiltinLogin - 1},
    {kBuiltinError, sizeof kBuiltinError - 1},
};

// Reads a whole file of at most cap bytes; -1 when it is missing, cannot be
// read or is larger.
long read_file(const char *path, char *buffer, size_t cap)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    for (;;) {
        char extra;
        char *into = got < cap ? buffer + got : &extra;
        size_t want = got < cap ? cap - got : 1;
        ssize_t n = read(fd, into, want);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > cap) {
            close(fd);
            return -1;
        }
    }
    close(fd);
    return static_cast<long>(got);
}

// ---- responses ---------------------------------------------------------

const char *reason_phrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 511: return "Network Authentication Required";
    default: return "Error";
    }
}

// The whole response: head, then the page. Nothing is written unless all
// of it fits.
int respond(char *out, size_t cap, int status, PageId page, const Marker *markers, size_t count,
            int keep_alive)
{
    if (out == nullptr) return -1;
    const Template &tpl = g_templates[page];
    Out counter(nullptr, 0);
    render(counter, tpl.text, tpl.length, markers, count);
    size_t body = counter.length();

    Out w(out, cap);
    w.put("HTTP/1.1 ");
    w.number(static_cast<unsigned long>(status));
    w.put(" ");
    w.put(reason_phrase(status));
    w.put("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
    w.number(body);
    // The page stands in for a site the client asked for: it must not be
    // cached as that site, and nothing in it may run or load anything.
    w.put("\r\nCache-Control: no-store\r\n"
          "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:\r\n"
          "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: ");
    w.put(keep_alive ? "keep-alive" : "close");
    w.put("\r\n\r\n");
    if (w.overflowed() || body > cap - w.length()) return -1;
    Out rest(out + w.length(), body);
    render(rest, tpl.text, tpl.length, markers, count);
    if (rest.overflowed() || rest.length() != body) return -1;
    size_t total = w.length() + body;
    if (total > 0x7fffffff) return -1;
    return static_cast<int>(total);
}

void dotted(uint32_t address, char *text)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
    Out o(text, 16);
    for (int i = 0; i < 4; i++) {
        if (i > 0) o.put(".", 1);
        o.number(b[i]);
    }
    text[o.length()] = '\0';
}

// The path as shown after the site: empty for "/" or nothing, so that the
// page names the site alone.
const char *shown_path(const char *path)
{
    if (path == nullptr || path[0] == '\0' || (path[0] == '/' && path[1] == '\0')) return "";
    return path;
}

const char *category_name(int service)
{
    if (service == KELPD_SERVICE_LIST) return "None: blocked by your parents' list";
    if (service == KELPD_SERVICE_BUDGET) return "a time budget";
    if (service < 0 || service >= ZV_SERVICE_NUMBER_COUNT) return "a category blocked by the filter";
    int code = gZvUrlFilterDefinedCatMap[service];
    if (code < 0 || code >= ZV_CATEGORY_UNUSED) return "an unlisted category blocked by the filter";
    return gZvUrlFilterCatName[code];
}

}  // namespace

int kelpd_pages_load(const char *html_dir)
{
    int rc = 0;
    for (int p = 0; p < kPageCount; p++) {
        g_templates[p] = kBuiltins[p];
        if (html_dir == nullptr) {
            rc = -1;
            continue;
        }
        char path[512];
        Out o(path, sizeof path - 1);
        o.put(html_dir);
        o.put("/");
        o.put(kTemplateFile[p]);
        if (o.overflowed()) {
            rc = -1;
            continue;
        }
        path[o.length()] = '\0';
        long n = read_file(path, g_template_store[p], sizeof g_template_store[p]);
        if (n <= 0) {
            rc = -1;
            continue;
        }
        g_templates[p] = {g_template_store[p], static_cast<size_t>(n)};
    }
    return rc;
}

int kelpd_block_response(char *out, size_t cap, const KelpdBlockInfo *info, int keep_alive)
{
    if (info == nullptr) return -1;
    bool per_user = info->user != nullptr && info->user[0] != '\0';
    char client[16];
    dotted(info->client, client);

    // The rule sentence: the category is blocked because the schedule of
    // the profile in use covers this moment.
    char rule[kTextShown + 1];
    Out r(rule, sizeof rule - 1);
    bool listed = info->service == KELPD_SERVICE_LIST;
    bool budget = info->service == KELPD_SERVICE_BUDGET && info->reason != nullptr;
    if (budget) {
        r.put(info->reason);
    } else if (listed) {
        r.put("This site is blocked by your parents' list, at every hour");
        if (!per_user) r.put(", for every device on this network");
        r.put(".");
    } else if (per_user) {
        r.put("The filtering schedule of ");
        // The user name goes into the sentence as it is: the whole sentence
        // is escaped when it is inserted.
        size_t n = strnlen(info->user, kUserShown + 1);
        bool cut = n > kUserShown;
        if (cut) {
            // Back to the start of the character the cut falls in.
            n = kUserShown;
            while (n > 0 && (static_cast<unsigned char>(info->user[n]) & 0xC0) == 0x80) n--;
        }
        r.put(info->user, n);
        if (cut) r.put("\xE2\x80\xA6");
        r.put(" applies right now, so this category is blocked at this time.");
        if (info->result == ZV_DECISION_BLOCK_USER_FIXED)
            r.put(" The login on this device lasts a fixed time.");
        else if (info->result == ZV_DECISION_BLOCK_USER_IDLE)
            r.put(" The login on this device ends after a while without use.");
    } else {
        r.put("The household filtering schedule applies right now, so this category is blocked at this time "
              "for every device on this network.");
    }
    rule[r.length()] = '\0';

    const Marker markers[] = {
        {"SITE", info->host != nullptr && info->host[0] ? info->host : "(unknown site)", kHostShown},
        {"PATH", shown_path(info->path), kPathShown},
        {"CATEGORY", budget ? (info->scope ? info->scope : "a time budget") : category_name(info->service), kTextShown},
        {"WHO", per_user ? info->user : "everyone on this network", kUserShown},
        {"RULE", rule, kTextShown},
        {"ADVICE",
         budget ? "A parent can add time for today on the router's Parental Controls page, where the daily "
                  "times are set."
         : listed ? "If you think this site should be open, ask a parent: the sites they block or allow are "
                  "listed on the router's Parental Controls page."
                : "If you think this site should be open, ask a parent: the blocked categories and the times they "
                  "apply are set on the router's Parental Controls page.",
         kTextShown},
        {"CLIENT", client, 16},
        {"EXTRA", info->extra_html, 0, true},
    };
    return respond(out, cap, 403, kBlockPage, markers, sizeof markers / sizeof markers[0], keep_alive);
}

int kelpd_login_needed_response(char *out, size_t cap, int result, const char *host, const char *path,
                                uint32_t client, int keep_alive)
{
    struct Words {
        const char *title;
        const char *reason;
        const char *advice;
    };
    static constexpr Words kWords[3] = {
        {"Please log in",
         "Nobody is logged in on this device. Parental controls are set per person here, so web pages open "
         "only once someone has logged in.",
         "Ask a parent to log you in on this device, then load this page again."},
        {"Your time is up",
         "The time your login on this device was given has run out, and you have been logged out.",
         "Ask a parent for more time: they can log you in again. Then load this page again."},
        {"You were logged out",
         "This device was not used for a while, so you were logged out.",
         "Log in again (ask a parent if you need help), then load this page again."},
    };
    int k = result == ZV_DECISION_LOGIN_EXPIRED ? 1 : result == ZV_DECISION_LOGIN_IDLE ? 2 : 0;
    char address[16];
    dotted(client, address);
    const Marker markers[] = {
        {"TITLE", kWords[k].title, kTextShown},
        {"REASON", kWords[k].reason, kTextShown},
        {"ADVICE", kWords[k].advice, kTextShown},
        {"SITE", host != nullptr && host[0] ? host : "(unknown site)", kHostShown},
        {"PATH", shown_path(path), kPathShown},
        {"CLIENT", address, 16},
    };
    return respond(out, cap, 511, kLoginPage, markers, sizeof markers / sizeof markers[0], keep_alive);
}

int kelpd_error_response(char *out, size_t cap, int status, const char *host, int keep_alive)
{
    struct Words {
        int status;
        const char *title;
        const char *message;
    };
    static constexpr Words kWords[] = {
        {400, "Request not understood", "The browser sent a request that the filter could not read."},
        {403, "Not allowed", "This kind of request is not allowed through the filter."},
        {431, "Request too large",
         "The request's headers are larger than the filter accepts. Clearing this site's cookies often "
         "helps."},
        {502, "Site not reachable",
         "The site could not be reached: its name was not found, or it refused the connection."},
        {503, "Filter busy", "The filter is busy with too many connections. Please try again in a moment."},
        {504, "Site did not answer", "The site did not answer in time. Please try again later."},
    };
    const Words *w = &kWords[3];
    for (const Words &e : kWords)
        if (e.status == status) w = &e;
    char code[8];
    Out c(code, sizeof code - 1);
    c.number(static_cast<unsigned long>(w->status));
    code[c.length()] = '\0';
    const Marker markers[] = {
        {"STATUS", code, 8},
        {"TITLE", w->title, kTextShown},
        {"MESSAGE", w->message, kTextShown},
        {"SITE", host != nullptr && host[0] ? host : "(unknown site)", kHostShown},
    };
    return respond(out, cap, w->status, kErrorPage, markers, sizeof markers / sizeof markers[0], keep_alive);
}
