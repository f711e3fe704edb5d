/*
 * guardpanel_activity - the activity log on the settings page. The log is
 * read once per page through its own reader (records that are being
 * written, or were left half-written by a process that died, are skipped)
 * and never travels with the form; the filters do.
 */
#include "guardpanel_activity.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "guardpanel_page.h"
#include "zvURLFilterSchedule_internal.h"
#include "zvactivitylog.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvsitelist.h"

namespace {

ZvLogRecord g_records[ZV_LOG_CAPACITY];
int g_shown[ZV_LOG_CAPACITY];

constexpr size_t kRowSize = 4096;
char g_rows[ZV_ACTIVITY_PAGE * kRowSize];
constexpr size_t kOptionsSize = 64 * 1024;
char g_devices[kOptionsSize];
char g_users[kOptionsSize];

const char *form(const char *name) { return qValue("%s", name); }

void mac_text(const uint8_t mac[6], char out[18])
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
        out[i * 3] = kHex[mac[i] >> 4];
        out[i * 3 + 1] = kHex[mac[i] & 15];
        out[i * 3 + 2] = i < 5 ? ':' : '\0';
    }
}

void ip_text(uint32_t network_order, char out[16])
{
    const uint8_t *o = reinterpret_cast<const uint8_t *>(&network_order);
    zv::TextBuilder b(out, 16);
    b.appendf("%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
}

// A host as the log holds it, for the eye: control bytes and bytes that
// are not text are written out as \xHH, then the whole is escaped.
void append_host(zv::TextBuilder &row, const char *host)
{
    char shown[ZV_LOG_HOST_MAX * 4 + 1];
    zv::TextBuilder s(shown, sizeof shown);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 0x20 || *p >= 0x7F || *p == '\\') s.appendf("\\x%02X", *p);
        else s.append_char(static_cast<char>(*p));
    }
    zv_html_escape(row, shown, row.capacity() - 1);
}

void append_escaped(zv::TextBuilder &row, const char *text) { zv_html_escape(row, text, row.capacity() - 1); }

const char *category_of(int service)
{
    if (service < 0 || service >= ZV_SERVICE_NUMBER_COUNT) return "a blocked category";
    int code = gZvUrlFilterDefinedCatMap[service];
    if (code < 0 || code >= ZV_CATEGORY_COUNT) return "a blocked category";
    return gZvUrlFilterCatName[code];
}

void append_result(zv::TextBuilder &row, const ZvLogRecord &r)
{
    switch (r.result) {
    case ZV_LOG_ALLOWED: row.append("Allowed"); break;
    case ZV_LOG_ALLOWED_LIST: row.append("Allowed by your list"); break;
    case ZV_LOG_ALLOWED_PAUSE: row.append("Allowed: filtering paused"); break;
    case ZV_LOG_BLOCKED_CATEGORY:
        row.append("Blocked: ");
        append_escaped(row, category_of(r.service == 255 ? -1 : r.service));
        break;
    case ZV_LOG_BLOCKED_LIST: row.append("Blocked by your list"); break;
    case ZV_LOG_BLOCKED_DNS: row.append("Blocked as encrypted DNS"); break;
    case ZV_LOG_LOGIN_NEEDED: row.append("Login needed"); break;
    case ZV_LOG_BLOCKED_HIDDEN: row.append("Blocked: the request hides which site it is for"); break;
    case ZV_LOG_BLOCKED_TIME: row.append("Refused: today's time is used up"); break;
    default: row.append("Blocked: the rating service did not answer"); break;
    }
}

bool blocked(const ZvLogRecord &r)
{
    return r.result != ZV_LOG_ALLOWED && r.result != ZV_LOG_ALLOWED_LIST && r.result != ZV_LOG_ALLOWED_PAUSE;
}

void append_time(zv::TextBuilder &row, int64_t when, int shift)
{
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t shifted = when + int64_t{shift} * 3600;
    time_t t = static_cast<time_t>(shifted);
    struct tm local;
    if (static_cast<int64_t>(t) != shifted || !localtime_r(&t, &local)) {
        row.append("?");
        return;
    }
    row.appendf("%d %s %04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
}

// Whether the site of a line can go on a list as it is.
bool listable(const ZvLogRecord &r)
{
    if (r.host_cut || r.profile < -1) return false;
    char entry[ZV_SITE_ENTRY_MAX + 1];
    return zv_site_entry_normalize(r.host, strlen(r.host), nullptr, entry) == ZV_SITE_OK &&
           strcmp(entry, r.host) == 0;
}

void append_row(zv::TextBuilder &rows, const ZvLogRecord &r, int shift)
{
    static char text[kRowSize];
    zv::TextBuilder row(text, sizeof text);
    char mac[18] = "", ip[16];
    if (r.mac_known) mac_text(r.mac, mac);
    ip_text(r.client, ip);
    row.appendf("<tr class=\"%s\" data-profile=\"%d\" data-host=\"", blocked(r) ? "log_blocked" : "log_allowed",
                r.profile);
    append_host(row, r.host);
    row.append("\" data-user=\"");
    append_escaped(row, r.user);
    row.append("\"><td class=\"log_time\">");
    append_time(row, r.time, shift);
    row.appendf("</td><td class=\"log_device\"><span class=\"log_mac\">%s</span> <span class=\"log_ip\">%s</span>"
                "</td><td class=\"log_user\">",
                mac, ip);
    append_escaped(row, r.user);
    row.append("</td><td class=\"log_host\">");
    append_host(row, r.host);
    if (r.host_cut) row.append("\xE2\x80\xA6");
    row.append("</td><td class=\"log_result\">");
    append_result(row, r);
    static const char *const kVia[] = {"", "http", "https", "https (proxy)"};
    row.appendf("</td><td class=\"log_via\">%s</td><td class=\"log_actions\">", kVia[r.via < 4 ? r.via : 0]);
    if (listable(r))
        row.append("<button type=\"button\" class=\"log_allow\">Allow this site</button> "
                   "<button type=\"button\" class=\"log_block\">Block this site</button>");
    row.append("</td></tr>\n");
    if (!row.truncated() && rows.size() + row.size() < rows.capacity()) rows.append(row.c_str(), row.size());
}

// The options of a filter: "every ..." and each value seen, once.
void append_option(zv::TextBuilder &options, const char *value, const char *shown, const char *chosen)
{
    options.append("<option value=\"");
    zv_html_escape(options, value, options.capacity() - 1);
    options.append(strcmp(value, chosen) == 0 ? "\" selected>" : "\">");
    zv_html_escape(options, shown, options.capacity() - 1);
    options.append("</option>");
}

} // namespace

void zv_activity_clear(void)
{
    ZvLog log;
    if (zv_log_open_reader(&log, zv_path(ZV_PATH_ACTIVITY_LOG)) != 0) return;
    zv_log_clear(&log);
    zv_log_close(&log);
}

SubstitutionList *zv_add_activity_markers(SubstitutionList *list)
{
    const char *device = form("zv_log_device");
    const char *user = form("zv_log_user");
    const char *only_blocked = form("zv_log_blocked");
    const char *page_text = form("zv_log_page");
    if (!device) device = "";
    if (!user) user = "";
    bool blocked_only = only_blocked && strcmp(only_blocked, "1") == 0;
    int64_t page = page_text ? zv_read_number(page_text) : 0;
    if (page < 0) page = 0;

    int count = 0;
    ZvLog log;
    if (zv_log_open_reader(&log, zv_path(ZV_PATH_ACTIVITY_LOG)) == 0) {
        count = zv_log_read(&log, g_records, static_cast<int>(ZV_LOG_CAPACITY));
        zv_log_close(&log);
    }

    zv::TextBuilder devices(g_devices, sizeof g_devices);
    zv::TextBuilder users(g_users, sizeof g_users);
    append_option(devices, "", "Every device", device);
    append_option(users, "", "Everyone", user);
    int passing = 0;
    for (int i = 0; i < count; ++i) {
        const ZvLogRecord &r = g_records[i];
        char mac[18] = "";
        if (r.mac_known) mac_text(r.mac, mac);
        // Each device and user once, in the order of their latest line.
        bool seen_device = !r.mac_known, seen_user = r.user[0] == '\0';
        for (int j = 0; j < i && !(seen_device && seen_user); ++j) {
            if (!seen_device && g_records[j].mac_known && memcmp(g_records[j].mac, r.mac, 6) == 0) seen_device = true;
            if (!seen_user && strcmp(g_records[j].user, r.user) == 0) seen_user = true;
        }
        if (!seen_device) {
            char ip[16], shown[40];
            ip_text(r.client, ip);
            zv::TextBuilder s(shown, sizeof shown);
            s.appendf("%s (%s)", mac, ip);
            append_option(devices, mac, shown, device);
        }
        if (!seen_user) append_option(users, r.user, r.user, user);

        if (*device && strcmp(mac, device) != 0) continue;
        if (*user && strcmp(r.user, user) != 0) continue;
        if (blocked_only && !blocked(r)) continue;
        g_shown[passing++] = i;
    }
    int pages = passing == 0 ? 1 : (passing + ZV_ACTIVITY_PAGE - 1) / ZV_ACTIVITY_PAGE;
    if (page >= pages) page = pages - 1;

    zv_apply_router_timezone();
    int shift = zv_router_daylight_shift();
    zv::TextBuilder rows(g_rows, sizeof g_rows);
    for (int k = static_cast<int>(page) * ZV_ACTIVITY_PAGE; k < passing && k < (page + 1) * ZV_ACTIVITY_PAGE; ++k)
        append_row(rows, g_records[g_shown[k]], shift);

    list = qSedArgAdd(list, "$$ZVLOGROWS$$", "%s", rows.c_str());
    list = qSedArgAdd(list, "$$ZVLOGDEVICES$$", "%s", devices.c_str());
    list = qSedArgAdd(list, "$$ZVLOGUSERS$$", "%s", users.c_str());
    list = qSedArgAdd(list, "$$ZVLOGBLOCKED$$", "%s", blocked_only ? "checked" : "");
    list = qSedArgAdd(list, "$$ZVLOGPAGE$$", "%d", static_cast<int>(page));
    list = qSedArgAdd(list, "$$ZVLOGPAGES$$", "%d", pages);
    return qSedArgAdd(list, "$$ZVLOGCOUNT$$", "%d", passing);
}
