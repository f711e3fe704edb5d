/*
 * guardpanel_devices - the devices section of the settings page: the rows
 * of the client table's devices and the commands that log a device out and
 * start or end a pause of filtering for it.
 *
 * The rows are read from the table while the page is made and never travel
 * with the form: every run shows the table as it is. Each text in a row
 * (host name, user name, addresses, words about times) is escaped for
 * HTML; the buttons carry what a command needs in data- attributes, and
 * the page's script copies those into the form's fields zv_device,
 * zv_device_user and zv_device_login (and the chosen duration into
 * zv_pause_duration) before it sends the command.
 *
 * A command writes one record through the client table's own calls, under
 * the table's lock: the logout only while the login the page showed is
 * still there, so a parent never logs out a child who logged in at that
 * device after the page was made; a pause only for a duration the block
 * page offers too, which is never 0 (the filter reads a stored duration of
 * 0 as a pause without end), and only where the block page offers one:
 * while every device has the same rules. Where each child logs in, the
 * record's duration is the login's, and the filter looks at no pause.
 */
#include "guardpanel_devices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>
#include <time.h>

#include "guardpanel_budgets.h"
#include "guardpanel_page.h"
#include "zvCGICommon.h"
#include "zvClientInfo.h"
#include "zvURLFilterSchedule_internal.h"
#include "zvplatform.h"

namespace {

constexpr const char kReadFailed[] = "Read html variable failed.";
constexpr const char kDeviceGone[] = "That device is no longer in the router's list of devices. Reload the page.";
constexpr const char kLoginChanged[] = "Someone else logged in at that device meanwhile. Reload the page.";
constexpr const char kTableFailed[] = "The router's list of devices could not be changed.";
constexpr const char kClockUnset[] = "The router's clock is not set: a pause cannot be timed.";
// As the block page says it (cut to the error page's 84 characters).
constexpr const char kNoPauseHere[] = "Each child logs in on this network, so filtering is not paused per device.";

constexpr int kUserCount = 10; // user indexes 0 to 9 name a user of the page

// One row at most; a block holds the rows of a full table.
constexpr size_t kRowSize = 2560;
char g_rows[ZVCI_MAX_CLIENTS * kRowSize];
ClientRecord g_records[ZVCI_MAX_CLIENTS];

const char *form(const char *name) { return qValue("%s", name); }

void refuse(int *error_flag, const char *message)
{
    ShowErrorPage(ZV_ERROR_TITLE, message);
    *error_flag = -1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A signed 32-bit number in plain decimal: an optional '-' and 1 to 10
// digits, nothing else.
bool read_int32(const char *text, int32_t *out)
{
    if (!text) return false;
    const char *p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    int64_t v = 0;
    int digits = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9' || ++digits > 10) return false;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

void append_mac(zv::TextBuilder &b, const uint8_t mac[6])
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
        char pair[3] = {kHex[mac[i] >> 4], kHex[mac[i] & 15], ':'};
        b.append(pair, i < 5 ? 3 : 2);
    }
}

// Two digits, "07".
void append_two(zv::TextBuilder &b, int v)
{
    char pair[2] = {static_cast<char>('0' + (v / 10) % 10), static_cast<char>('0' + v % 10)};
    b.append(pair, 2);
}

void append_ip(zv::TextBuilder &b, uint32_t network_order)
{
    const uint8_t *o = reinterpret_cast<const uint8_t *>(&network_order);
    for (int i = 0; i < 4; ++i) {
        if (i) b.append_char('.');
        b.append_decimal(o[i]);
    }
}

// An amount of time in words: "4 seconds", "25 minutes", "1 hour 30
// minutes", "2 hours"; minutes are rounded up, so "left" never says less
// than there is.
void append_duration(zv::TextBuilder &b, int64_t seconds)
{
    if (seconds < 60) {
        b.append_decimal(static_cast<int>(seconds));
        b.append(seconds == 1 ? " second" : " seconds");
        return;
    }
    int64_t minutes = (seconds + 59) / 60;
    int64_t hours = minutes / 60;
    minutes %= 60;
    if (hours > 0) {
        b.append_decimal(hours);
        b.append(hours == 1 ? " hour" : " hours");
    }
    if (hours > 0 && minutes > 0) b.append(" ");
    if (minutes > 0) {
        b.append_decimal(minutes);
        b.append(minutes == 1 ? " minute" : " minutes");
    }
}

// A moment in the router's local time, as the schedules take it (shift:
// the router's daylight shift in seconds, read once per page): "14:02"
// when it falls on today's date, else "20 Dec 2026, 14:02".
void append_moment(zv::TextBuilder &b, int32_t when, int32_t now, int64_t shift)
{
    static constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(int64_t{when} + shift);
    time_t n = static_cast<time_t>(int64_t{now} + shift);
    // Today's date is the same for every row of the page.
    static time_t today_of = 0;
    static bool today_known = false;
    static struct tm today;
    if (!today_known || today_of != n) {
        today_known = localtime_r(&n, &today) != nullptr;
        today_of = n;
    }
    struct tm at;
    if (!today_known || !localtime_r(&t, &at)) {
        b.append("an unknown time");
        return;
    }
    if (at.tm_year != today.tm_year || at.tm_yday != today.tm_yday) {
        b.append_decimal(at.tm_mday);
        b.append_char(' ').append(kMonths[at.tm_mon % 12]).append_char(' ');
        b.append_decimal(at.tm_year + 1900);
        b.append(", ");
    }
    append_two(b, at.tm_hour);
    b.append_char(':');
    append_two(b, at.tm_min);
}

// Set when a text did not fit its row whole.
bool g_row_cut = false;

void append_escaped(zv::TextBuilder &b, const char *text)
{
    if (!zv_html_escape(b, text, b.capacity() - 1)) g_row_cut = true;
}

void append_login_words(zv::TextBuilder &b, const ClientRecord &r, int32_t now, int64_t shift)
{
    if (r.user_name[0] == '\0') {
        b.append("Nobody is logged in");
        return;
    }
    b.append("<strong class=\"dev_user\">");
    append_escaped(b, r.user_name);
    b.append("</strong>");
    if (r.user_index < -1 || r.user_index >= kUserCount)
        b.append(" (not one of the users here: the rules for every device apply)");
    if (r.login_time <= 0) {
        b.append(", logged in at an unknown time");
    } else {
        b.append(", logged in since ");
        append_moment(b, r.login_time, now, shift);
        if (now >= r.login_time && now - r.login_time < 60) {
            b.append(" (just now)");
        } else if (now >= r.login_time) {
            b.append(" (for ");
            append_duration(b, int64_t{now} - r.login_time);
            b.append(")");
        } else {
            b.append(" (later than the router's clock)");
        }
    }
    if (r.login_limited != 0 && r.login_duration > 0 && r.login_time > 0) {
        b.append("; the login ends at ");
        append_moment(b, static_cast<int32_t>(INT32_MAX - r.login_duration < r.login_time
                                                  ? INT32_MAX
                                                  : r.login_time + r.login_duration),
                      now, shift);
    }
}

// Whether the filter still lets the device through for a pause.
bool pause_running(const ClientRecord &r, int32_t now)
{
    return r.bypass_active != 0 && (r.login_duration == 0 || now < r.bypass_end_time);
}

void append_pause_words(zv::TextBuilder &b, const ClientRecord &r, int32_t now, int64_t shift)
{
    if (r.bypass_active == 0) {
        b.append("Filtered");
    } else if (r.login_duration == 0) {
        b.append("<strong>Filtering paused</strong>, with no end");
    } else if (now < r.bypass_end_time) {
        b.append("<strong>Filtering paused</strong> until ");
        append_moment(b, r.bypass_end_time, now, shift);
        b.append(" (");
        append_duration(b, int64_t{r.bypass_end_time} - now);
        b.append(" left)");
    } else {
        b.append("Filtered: the pause ended at ");
        append_moment(b, r.bypass_end_time, now, shift);
    }
}

void append_button(zv::TextBuilder &b, const char *cls, const char *mac, const char *label)
{
    b.append("<button type=\"button\" class=\"").append(cls).append("\" data-mac=\"").append(mac);
    b.append("\">").append(label).append("</button>");
}

// The choice of pause durations, the same in every row.
void append_options(zv::TextBuilder &b, const int32_t *durations, int count)
{
    for (int i = 0; i < count; ++i) {
        b.append("<option value=\"");
        b.append_decimal(durations[i]);
        b.append("\">");
        append_duration(b, durations[i]);
        b.append("</option>");
    }
}

// The devices the filtering daemon refused in the last hour for hiding
// what they visit (its record, /var/run/kelpd.hiding: a header line, then
// "MAC ADDRESS TIME REASON" lines, replaced whole by the daemon). Read
// once per page, bounded; a line that does not parse is skipped.
constexpr int kHidingMax = 64;
constexpr int32_t kHidingWindow = 3600;
struct Hiding {
    uint8_t mac[6];
    bool has_mac;
    uint32_t ip; // network order
};
Hiding g_hiding[kHidingMax];
int g_nhiding = 0;

void read_hiding(int32_t now)
{
    g_nhiding = 0;
    static char text[8192];
    int fd = open(zv_path(ZV_PATH_KELPD_HIDING), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    text[n] = '\0';
    if (strncmp(text, "kelpd-hiding 1\n", 15) != 0) return;
    for (char *line = text + 15; *line && g_nhiding < kHidingMax;) {
        char *end = strchr(line, '\n');
        if (!end) break; // a cut last line
        *end = '\0';
        char mac[18] = {0}, ip[16] = {0}, why[16] = {0};
        long long when = 0;
        // Fields are bounded by the widths below; anything else is skipped.
        if (sscanf(line, "%17s %15s %lld %15s", mac, ip, &when, why) == 4 && when <= int64_t{now} + 60 &&
            when > int64_t{now} - kHidingWindow &&
            (strcmp(why, "encrypted-dns") == 0 || strcmp(why, "ech") == 0 || strcmp(why, "name-mismatch") == 0)) {
            Hiding &h = g_hiding[g_nhiding];
            h.has_mac = zv_read_mac(mac, h.mac) == 0;
            struct in_addr a;
            h.ip = inet_pton(AF_INET, ip, &a) == 1 ? a.s_addr : 0;
            if (h.has_mac || h.ip) ++g_nhiding;
        }
        line = end + 1;
    }
}

bool hides(const ClientRecord &r)
{
    for (int k = 0; k < g_nhiding; ++k) {
        const Hiding &h = g_hiding[k];
        if (h.has_mac ? memcmp(h.mac, r.mac, 6) == 0 : (r.ip_addr && h.ip == r.ip_addr)) return true;
    }
    return false;
}

void append_row(zv::TextBuilder &b, const ClientRecord &r, int32_t now, int64_t shift, const zv::TextBuilder &options,
                bool per_user, const ZvBudgetRules *budgets)
{
    char mac_text[18];
    zv::TextBuilder mac(mac_text, sizeof mac_text);
    append_mac(mac, r.mac);

    b.append("<tr data-mac=\"").append(mac.c_str()).append("\"><td><span class=\"dev_name\">");
    if (r.host_name[0]) append_escaped(b, r.host_name);
    else b.append("Unnamed device");
    b.append("</span><br><span class=\"hint dev_hw\">").append(mac.c_str()).append("</span>");
    if (hides(r))
        b.append("<br><span class=\"dev_hiding warn\">This device tries to hide its browsing (encrypted DNS, a "
                 "private relay or a hidden site name), so the filter cannot see everything it visits; see "
                 "&ldquo;What the filter cannot see&rdquo; in the router&rsquo;s guide.</span>");
    b.append("</td><td class=\"dev_ip\">");
    if (r.ip_addr) append_ip(b, r.ip_addr);
    else b.append("none");
    b.append("</td><td class=\"dev_login\">");
    append_login_words(b, r, now, shift);
    // The daily time of the profile the device's requests count against.
    int profile = per_user ? (r.user_name[0] && r.user_index >= 0 && r.user_index < ZV_BUDGET_PROFILES - 1 ? r.user_index : -2) : -1;
    if (profile >= -1) zv_append_budget_today(b, budgets, profile);
    b.append("</td><td class=\"dev_pause\">");
    append_pause_words(b, r, now, shift);
    b.append("</td><td class=\"dev_actions\">");
    if (r.user_name[0]) {
        b.append("<button type=\"button\" class=\"dev_logout\" data-mac=\"").append(mac.c_str());
        b.append("\" data-user=\"");
        append_escaped(b, r.user_name);
        b.append("\" data-login=\"");
        b.append_decimal(r.login_time);
        b.append("\">Log out</button> ");
    }
    if (pause_running(r, now)) {
        append_button(b, "dev_pause_end", mac.c_str(), "End the pause");
    } else if (per_user) {
        b.append("<span class=\"hint dev_nopause\">No pause: each child logs in</span>");
    } else {
        b.append("<span class=\"dev_pausebox\"><select class=\"dev_duration\" aria-label=\"How long\">");
        if (options.truncated()) g_row_cut = true;
        b.append(options.c_str(), options.size());
        b.append("</select> ");
        append_button(b, "dev_pause", mac.c_str(), "Pause filtering");
        b.append("</span>");
    }
    b.append("</td></tr>");
}

int32_t now_seconds()
{
    time_t t = time(nullptr);
    if (t <= 0 || t > INT32_MAX) return -1;
    return static_cast<int32_t>(t);
}

} // namespace

int zv_read_mac(const char *text, uint8_t mac[6])
{
    if (!text || strlen(text) != 17) return -1;
    uint8_t m[6];
    bool any = false;
    for (int i = 0; i < 6; ++i) {
        const char *p = text + i * 3;
        int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':')) return -1;
        m[i] = static_cast<uint8_t>(hi * 16 + lo);
        any = any || m[i] != 0;
    }
    if (!any) return -1;
    memcpy(mac, m, 6);
    return 0;
}

int zv_read_pause_durations(const zv_store_view *store, int32_t out[ZV_MAX_PAUSE_DURATIONS])
{
    int n = 0;
    const char *v = store ? zv_store_view_get(store, "kelpd", "pause_durations") : nullptr;
    for (const char *p = v ? v : ""; *p && n < ZV_MAX_PAUSE_DURATIONS;) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        int64_t value = 0;
        bool digits = false, bad = false;
        for (; *p && *p != ',' && *p != ' ' && *p != '\t'; ++p) {
            if (*p >= '0' && *p <= '9' && value <= 86400) {
                value = value * 10 + (*p - '0');
                digits = true;
            } else {
                bad = true;
            }
        }
        if (digits && !bad && value >= 1 && value <= 86400) out[n++] = static_cast<int32_t>(value);
    }
    if (n == 0) {
        out[0] = 1800;
        out[1] = 3600;
        out[2] = 7200;
        n = 3;
    }
    return n;
}

SubstitutionList *zv_device_action(SubstitutionList *list, int *error_flag)
{
    const char *submit = form("Submit");
    uint8_t mac[6];
    if (!submit || zv_read_mac(form("zv_device"), mac) != 0) {
        refuse(error_flag, kReadFailed);
        return list;
    }

    if (strcmp(submit, "zv_device_logout") == 0) {
        const char *user = form("zv_device_user");
        int32_t login_time = 0;
        if (!user || user[0] == '\0' || strlen(user) >= sizeof(ClientRecord{}.user_name) ||
            !read_int32(form("zv_device_login"), &login_time)) {
            refuse(error_flag, kReadFailed);
            return list;
        }
        ClientRecord record;
        if (zvci_GetClient(mac, &record) != 0) {
            refuse(error_flag, kDeviceGone);
            return list;
        }
        int r = zvci_EndLogin(mac, user, login_time);
        if (r == 1) refuse(error_flag, kLoginChanged);
        else if (r != 0) refuse(error_flag, kTableFailed);
        return list;
    }

    if (strcmp(submit, "zv_device_pause") == 0) {
        int32_t duration = 0;
        const char *text = form("zv_pause_duration");
        // Exactly as the page writes an offered duration: digits, no sign,
        // no leading zero.
        if (!read_int32(text, &duration) || text[0] == '-' || text[0] == '0') {
            refuse(error_flag, kReadFailed);
            return list;
        }
        int32_t offered[ZV_MAX_PAUSE_DURATIONS];
        zv_store_view *store = zv_store_view_open(zv_path(ZV_PATH_CONF));
        int count = zv_read_pause_durations(store, offered);
        const bool per_user =
            store && zv_read_i16(zv_store_view_get(store, "url_filtering", "per_user_setting")) != 0;
        if (store) zv_store_view_close(store);
        bool known = false;
        for (int i = 0; i < count; ++i) known = known || offered[i] == duration;
        if (!known) {
            refuse(error_flag, kReadFailed);
            return list;
        }
        int32_t now = now_seconds();
        if (now < 0) {
            refuse(error_flag, kClockUnset);
            return list;
        }
        ClientRecord record;
        if (zvci_GetClient(mac, &record) != 0) {
            refuse(error_flag, kDeviceGone);
            return list;
        }
        if (per_user) {
            refuse(error_flag, kNoPauseHere);
            return list;
        }
        if (zvci_SetBypassAt(mac, duration, now) != 0) refuse(error_flag, kTableFailed);
        return list;
    }

    if (strcmp(submit, "zv_device_pause_end") == 0) {
        ClientRecord record;
        if (zvci_GetClient(mac, &record) != 0) {
            refuse(error_flag, kDeviceGone);
            return list;
        }
        if (zvci_EndBypass(mac) != 0) refuse(error_flag, kTableFailed);
        return list;
    }

    refuse(error_flag, kReadFailed);
    return list;
}

SubstitutionList *zv_add_device_markers(SubstitutionList *list, const zv_store_view *store, const ZvBudgetRules *budgets)
{
    int32_t durations[ZV_MAX_PAUSE_DURATIONS];
    int count = zv_read_pause_durations(store, durations);
    int n = zvci_ListClients(g_records, ZVCI_MAX_CLIENTS);
    const bool per_user = store && zv_read_i16(zv_store_view_get(store, "url_filtering", "per_user_setting")) != 0;
    int32_t now = now_seconds();
    if (now < 0) now = 0;
    zv_apply_router_timezone();
    const int64_t shift = int64_t{zv_router_daylight_shift()} * 3600;
    read_hiding(now);

    zv::TextBuilder rows(g_rows, sizeof g_rows);
    static char options_text[kRowSize];
    zv::TextBuilder options(options_text, sizeof options_text);
    append_options(options, durations, count);
    static char row_text[kRowSize];
    for (int i = 0; i < n; ++i) {
        zv::TextBuilder row(row_text, sizeof row_text);
        g_row_cut = false;
        append_row(row, g_records[i], now, shift, options, per_user, budgets);
        // Only whole rows: a row cut short would break the table.
        if (!row.truncated() && !g_row_cut && rows.size() + row.size() < rows.capacity()) rows.append(row.c_str(), row.size());
    }
    return qSedArgAdd(list, "$$ZVDEVICEROWS$$", "%s", rows.c_str());
}
