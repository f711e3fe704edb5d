// zvBudget - daily time budgets: the stored budgets, the background hosts
// that never cost a minute, the usage block (segment 1928, lock 1929) and
// the daemon's minute meter. zvbudget.h states the rules; the essentials:
//
//   - Usage is one record per budget place (11 profiles x 3), each holding
//     its local day, the minutes counted and the minutes parents added that
//     day, and a check word over those and the record's place. A record
//     whose check fails (its writer died halfway) reads as empty and is
//     written whole at the next change.
//   - Only the daemon's event process counts; the settings page and the
//     block page's parents' form add minutes; the decision processes read.
//     Every one of them takes the usage lock for one short operation and
//     holds no other lock meanwhile.
//   - A record moves only to a later day. Day 0 (the wall clock not set)
//     joins the first real day.
#include "zvbudget.h"

#include "zvShm.h"
#include "zvURLFilterSchedule_internal.h"
#include "zv_internal.h"
#include "zvfilter.h"

#include <string.h>
#include <time.h>

#include <limits>
#include <type_traits>

namespace {

constexpr int kSlots = ZV_BUDGET_PROFILES * ZV_BUDGET_MAX;
constexpr uint32_t kMagic = 0x7A764231u; // "zvB1"

/* Usage record (12 bytes):
 *   offset  size  field
 *        0     4  day     local day number, 0 = clock not set
 *        4     2  used    minutes counted that day
 *        6     2  added   minutes parents added that day
 *        8     4  check   record_check() of the above and the place
 */
struct UsageRecord {
    uint32_t day;
    uint16_t used;
    uint16_t added;
    uint32_t check;
};
static_assert(sizeof(UsageRecord) == 12 && offsetof(UsageRecord, check) == 8);

/* Usage block (400 bytes):
 *   offset  size  field
 *        0     4  magic    kMagic once the block was filled (restore done)
 *        4   396  records  33 x UsageRecord, place = 3 * slot + index
 */
struct UsageBlock {
    uint32_t magic;
    UsageRecord records[kSlots];
};
static_assert(sizeof(UsageBlock) == 400 && offsetof(UsageBlock, records) == 4);
static_assert(std::is_standard_layout_v<UsageBlock> && std::is_trivially_copyable_v<UsageBlock>);
constexpr int kBlockSize = sizeof(UsageBlock);

uint32_t record_check(const UsageRecord &r, int place)
{
    uint32_t h = 2166136261u ^ kMagic;
    uint32_t words[3] = {r.day, static_cast<uint32_t>(r.used) | (static_cast<uint32_t>(r.added) << 16),
                         static_cast<uint32_t>(place)};
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) h = (h ^ ((w >> (8 * i)) & 0xFF)) * 16777619u;
    return h | 1u; // never 0, so a zero-filled record never checks
}

bool record_valid(const UsageRecord &r, int place) { return r.check == record_check(r, place); }

void record_seal(UsageRecord &r, int place) { r.check = record_check(r, place); }

int slot_of(int profile) { return profile >= -1 && profile < ZV_BUDGET_PROFILES - 1 ? profile + 1 : -1; }

// The record as it stands for day `today`: moved forward to today when it
// belongs to an earlier day (or to day 0 when the clock is set now), kept
// as it is when it belongs to a later day (the clock went back).
UsageRecord record_for(const UsageRecord &stored, int place, uint32_t today)
{
    UsageRecord r = stored;
    if (!record_valid(r, place)) r = UsageRecord{today, 0, 0, 0};
    if (r.day == today || (today == 0 && r.day != 0)) return r;
    if (r.day == 0) {
        r.day = today; // minutes before the time arrived join the first day
        return r;
    }
    if (r.day < today) r = UsageRecord{today, 0, 0, 0};
    return r;
}

template <typename Work> int with_usage(Work &&work)
{
    zv::ShmOp op(ZV_BUDGET_SHM_KEY, kBlockSize, ZV_BUDGET_SEM_KEY);
    UsageBlock *block = op.as<UsageBlock>();
    if (!block) return -1;
    work(*block);
    return op.finish() == 0 ? 0 : -1;
}

int64_t system_mono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}
int64_t system_wall() { return static_cast<int64_t>(time(nullptr)); }

zv_budget_clock_fn g_mono = system_mono;
zv_budget_clock_fn g_wall = system_wall;

// Hosts whose traffic is the devices' own upkeep, never a child's use:
// operating system and browser updates, push channels, time and
// connectivity checks. Each entry covers the name and every name under it.
// Where each comes from is listed in docs/budgets.md.
constexpr const char *kBackgroundHosts[] = {
    // Apple: software update, push, time, captive-network check
    "swscan.apple.com", "swdist.apple.com", "mesu.apple.com", "xp.apple.com", "push.apple.com",
    "time.apple.com", "captive.apple.com",
    // Google and Android: connectivity check, push (FCM), updates
    "connectivitycheck.gstatic.com", "connectivitycheck.android.com", "clients3.google.com",
    "mtalk.google.com", "update.googleapis.com", "android.clients.google.com",
    // Microsoft: connectivity check (NCSI), Windows Update, time
    "msftconnecttest.com", "msftncsi.com", "windowsupdate.com", "update.microsoft.com",
    "delivery.mp.microsoft.com", "time.windows.com",
    // Mozilla: captive-portal check, push, updates
    "detectportal.firefox.com", "push.services.mozilla.com", "aus5.mozilla.org",
    // Linux distributions: connectivity checks and package archives
    "connectivity-check.ubuntu.com", "nmcheck.gnome.org", "deb.debian.org", "security.debian.org",
    "security.ubuntu.com",
    // Time by HTTPS
    "pool.ntp.org",
};

// host (as asked) without ":port" and final dot, lower-cased, into out.
size_t bare_host(const char *host, char *out, size_t cap)
{
    size_t n = 0;
    for (const char *p = host; *p && *p != ':' && n + 1 < cap; ++p) {
        char c = *p;
        out[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (n > 0 && out[n - 1] == '.') --n;
    out[n] = '\0';
    return n;
}

// host is name, or ends in "." + name (name of length len, any case).
bool covers(const char *host, size_t host_len, const char *name, size_t len)
{
    while (len > 0 && name[len - 1] == '.') --len;
    if (len == 0 || len > host_len) return false;
    const char *tail = host + host_len - len;
    for (size_t i = 0; i < len; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (tail[i] != c) return false;
    }
    return host_len == len || tail[-1] == '.';
}

} // namespace

extern "C" {

int zv_budget_key(char *out, size_t cap, int profile, int index)
{
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (slot_of(profile) < 0 || index < 0 || index >= ZV_BUDGET_MAX) return -1;
    // Put together without printf: a page looks up every budget's key.
    zv::TextBuilder b(out, cap);
    if (profile < 0) b.append("default");
    else b.append("user").append_decimal(profile);
    b.append("_budget_").append_decimal(index);
    if (b.truncated()) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int zv_budget_parse(const char *value, ZvBudget *budget)
{
    if (!budget) return -1;
    memset(budget, 0, sizeof *budget);
    if (!value) return -1;
    const char *p = value;
    ZvBudget b;
    memset(&b, 0, sizeof b);
    for (int d = 0; d < 7; ++d) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return -1;
        int v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            if (v > ZV_BUDGET_DAY_MAX) return -1;
            ++p;
        }
        b.minutes[d] = static_cast<uint16_t>(v);
    }
    while (*p == ' ') ++p;
    if (*p++ != ';') return -1;
    if (strcmp(p, "all") == 0) {
        b.all_web = 1;
    } else {
        int n = 0;
        for (; p[0] && p[1]; p += 2) {
            if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
            int code = (p[0] - '0') * 10 + (p[1] - '0');
            if (code >= ZV_CATEGORY_UNUSED) return -1;
            b.categories[code / 32] |= 1u << (code % 32);
            ++n;
        }
        if (*p || n == 0) return -1; // an odd digit, or no scope at all
    }
    b.in_use = 1;
    *budget = b;
    return 0;
}

int zv_budget_format(const ZvBudget *budget, char *out, size_t cap)
{
    if (!budget || !out || cap == 0) return -1;
    zv::TextBuilder b(out, cap);
    for (int d = 0; d < 7; ++d) b.appendf(d ? " %u" : "%u", budget->minutes[d] % (ZV_BUDGET_DAY_MAX + 1));
    b.append_char(';');
    if (budget->all_web) {
        b.append("all");
    } else {
        for (int c = 0; c < ZV_CATEGORY_UNUSED; ++c)
            if (budget->categories[c / 32] & (1u << (c % 32))) b.appendf("%02d", c);
    }
    if (b.truncated()) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int zv_budget_rules_load(zvcfg_handle *store, ZvBudgetRules *rules)
{
    if (!rules) return -1;
    memset(rules, 0, sizeof *rules);
    if (!store) return -1;
    int total = 0;
    char key[32];
    for (int profile = -1; profile < ZV_BUDGET_PROFILES - 1; ++profile)
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            zv_budget_key(key, sizeof key, profile, i);
            const char *value = zvcfg_get_param_value(store, ZV_BUDGET_STORE_MODULE, key, 0);
            ZvBudget &b = rules->budget[profile + 1][i];
            if (value && zv_budget_parse(value, &b) == 0) ++total;
        }
    rules->any = total > 0;
    const char *extra = zvcfg_get_param_value(store, ZV_BUDGET_STORE_MODULE, "background_hosts", 0);
    zv::copy_field(rules->background, sizeof rules->background, extra);
    return total;
}

int zv_budget_rules_load_path(const char *path, ZvBudgetRules *rules)
{
    if (!rules) return -1;
    zvcfg_handle *store = path ? zvcfg_open(path, 0) : nullptr;
    if (!store) {
        memset(rules, 0, sizeof *rules);
        return -1;
    }
    int n = zv_budget_rules_load(store, rules);
    zvcfg_close(store);
    return n;
}

const ZvBudget *zv_budget_get(const ZvBudgetRules *rules, int profile, int index)
{
    int slot = slot_of(profile);
    if (!rules || slot < 0 || index < 0 || index >= ZV_BUDGET_MAX) return nullptr;
    const ZvBudget *b = &rules->budget[slot][index];
    return b->in_use ? b : nullptr;
}

unsigned zv_budget_scope_mask(const ZvBudgetRules *rules, int profile, const int32_t *codes, int count)
{
    unsigned mask = 0;
    for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
        const ZvBudget *b = zv_budget_get(rules, profile, i);
        if (!b) continue;
        if (b->all_web) {
            mask |= 1u << i;
            continue;
        }
        for (int k = 0; codes && k < count; ++k) {
            int32_t c = codes[k];
            if (c >= 0 && c < ZV_CATEGORY_UNUSED && (b->categories[c / 32] & (1u << (c % 32)))) {
                mask |= 1u << i;
                break;
            }
        }
    }
    return mask;
}

int zv_budget_is_background(const ZvBudgetRules *rules, const char *host)
{
    if (!host) return 0;
    char bare[256];
    size_t n = bare_host(host, bare, sizeof bare);
    if (n == 0) return 0;
    for (const char *name : kBackgroundHosts)
        if (covers(bare, n, name, strlen(name))) return 1;
    if (!rules) return 0;
    const char *p = rules->background;
    const char *end = p + strnlen(rules->background, sizeof rules->background);
    while (p < end) {
        const char *sep = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char *stop = sep ? sep : end;
        while (p < stop && *p == ' ') ++p;
        const char *last = stop;
        while (last > p && last[-1] == ' ') --last;
        if (covers(bare, n, p, static_cast<size_t>(last - p))) return 1;
        p = stop + 1;
    }
    return 0;
}

int64_t zv_budget_mono_now(void) { return g_mono(); }
int64_t zv_budget_wall_now(void) { return g_wall(); }

void zv_budget_set_clock(zv_budget_clock_fn mono, zv_budget_clock_fn wall)
{
    g_mono = mono ? mono : system_mono;
    g_wall = wall ? wall : system_wall;
}

uint32_t zv_budget_local_day(int64_t wall, int *weekday, int *seconds_left)
{
    if (weekday) *weekday = 0;
    if (seconds_left) *seconds_left = 86400;
    zv_apply_router_timezone();
    int64_t shifted = wall + static_cast<int64_t>(zv_router_daylight_shift()) * 3600;
    struct tm local;
    bool ok = shifted >= std::numeric_limits<time_t>::min() && shifted <= std::numeric_limits<time_t>::max();
    time_t t = static_cast<time_t>(shifted);
    if (ok) ok = localtime_r(&t, &local) != nullptr;
    if (!ok) return 0;
    if (weekday && local.tm_wday >= 0 && local.tm_wday < 7) *weekday = local.tm_wday;
    int into = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (seconds_left) *seconds_left = into >= 86400 ? 1 : 86400 - into;
    if (wall < ZV_BUDGET_CLOCK_SET) return 0;
    // Days from the civil date (proleptic Gregorian), 1970-01-01 = 0.
    int64_t y = local.tm_year + 1900, m = local.tm_mon + 1, d = local.tm_mday;
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days > 0 && days < 0x7FFFFFFF ? static_cast<uint32_t>(days) : 0;
}

int zv_budget_today(const ZvBudgetRules *rules, int profile, int index, int64_t wall, ZvBudgetToday *out)
{
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    const ZvBudget *b = zv_budget_get(rules, profile, index);
    if (!b) return -1;
    int weekday = 0;
    uint32_t today = zv_budget_local_day(wall, &weekday, nullptr);
    int place = slot_of(profile) * ZV_BUDGET_MAX + index;
    UsageRecord r{today, 0, 0, 0};
    with_usage([&](UsageBlock &block) { r = record_for(block.records[place], place, today); });
    int allowed = b->minutes[weekday] + r.added;
    if (allowed > 0xFFFF) allowed = 0xFFFF;
    out->used = r.used;
    out->added = r.added;
    out->allowed = static_cast<uint16_t>(allowed);
    out->spent = r.used >= allowed;
    return 0;
}

unsigned zv_budget_spent_mask(const ZvBudgetRules *rules, int profile, int64_t wall)
{
    int slot = slot_of(profile);
    if (!rules || !rules->any || slot < 0) return 0;
    bool any = false;
    for (int i = 0; i < ZV_BUDGET_MAX; ++i) any = any || rules->budget[slot][i].in_use;
    if (!any) return 0;
    int weekday = 0;
    uint32_t today = zv_budget_local_day(wall, &weekday, nullptr);
    UsageRecord r[ZV_BUDGET_MAX] = {};
    int place0 = slot * ZV_BUDGET_MAX;
    int got = with_usage([&](UsageBlock &block) {
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) r[i] = record_for(block.records[place0 + i], place0 + i, today);
    });
    unsigned mask = 0;
    for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
        const ZvBudget &b = rules->budget[slot][i];
        if (!b.in_use) continue;
        // No usage block at all: nothing is known to be used, and a budget
        // of 0 minutes for the day is spent from its start.
        uint16_t used = got == 0 ? r[i].used : 0;
        uint16_t added = got == 0 ? r[i].added : 0;
        if (used >= b.minutes[weekday] + added) mask |= 1u << i;
    }
    return mask;
}

int zv_budget_count(int profile, unsigned mask, int64_t wall)
{
    int slot = slot_of(profile);
    if (slot < 0) return -1;
    mask &= (1u << ZV_BUDGET_MAX) - 1;
    if (!mask) return 0;
    uint32_t today = zv_budget_local_day(wall, nullptr, nullptr);
    return with_usage([&](UsageBlock &block) {
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            if (!(mask & (1u << i))) continue;
            int place = slot * ZV_BUDGET_MAX + i;
            UsageRecord r = record_for(block.records[place], place, today);
            if (r.used < ZV_BUDGET_DAY_MAX) ++r.used;
            record_seal(r, place);
            block.records[place] = r;
        }
    });
}

int zv_budget_add(int profile, int index, int minutes, int64_t wall)
{
    int slot = slot_of(profile);
    if (slot < 0 || index < 0 || index >= ZV_BUDGET_MAX || minutes < 1 || minutes > ZV_BUDGET_DAY_MAX) return -1;
    uint32_t today = zv_budget_local_day(wall, nullptr, nullptr);
    int place = slot * ZV_BUDGET_MAX + index;
    return with_usage([&](UsageBlock &block) {
        UsageRecord r = record_for(block.records[place], place, today);
        int added = r.added + minutes;
        r.added = static_cast<uint16_t>(added > ZV_BUDGET_DAY_MAX ? ZV_BUDGET_DAY_MAX : added);
        record_seal(r, place);
        block.records[place] = r;
    });
}

int zv_budget_usage_save(zvcfg_handle *store)
{
    if (!store) return -1;
    UsageBlock copy;
    if (with_usage([&](UsageBlock &block) { copy = block; }) != 0) return -1;
    int result = 0;
    for (int slot = 0; slot < ZV_BUDGET_PROFILES; ++slot) {
        char key[16], value[96];
        zv::TextBuilder k(key, sizeof key);
        if (slot == 0) k.append("default");
        else k.appendf("user%d", slot - 1);
        zv::TextBuilder v(value, sizeof value);
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            int place = slot * ZV_BUDGET_MAX + i;
            UsageRecord r = copy.records[place];
            if (!record_valid(r, place)) r = UsageRecord{0, 0, 0, 0};
            v.appendf(i ? " %u %u %u" : "%u %u %u", r.day, r.used, r.added);
        }
        if (zvcfg_set_param_value(store, ZV_BUDGET_USAGE_MODULE, key, value, 0) != 0) result = -1;
    }
    return result;
}

int zv_budget_usage_restore(zvcfg_handle *store)
{
    if (!store) return -1;
    UsageRecord saved[kSlots];
    bool have[kSlots] = {};
    for (int slot = 0; slot < ZV_BUDGET_PROFILES; ++slot) {
        char key[16];
        zv::TextBuilder k(key, sizeof key);
        if (slot == 0) k.append("default");
        else k.appendf("user%d", slot - 1);
        const char *value = zvcfg_get_param_value(store, ZV_BUDGET_USAGE_MODULE, key, 0);
        if (!value) continue;
        const char *p = value;
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            uint32_t f[3] = {0, 0, 0};
            bool ok = true;
            for (uint32_t &x : f) {
                while (*p == ' ') ++p;
                if (*p < '0' || *p > '9') {
                    ok = false;
                    break;
                }
                uint64_t v = 0;
                while (*p >= '0' && *p <= '9' && v <= 0xFFFFFFFFull) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
                if (v > 0xFFFFFFFFull) ok = false;
                x = static_cast<uint32_t>(v);
            }
            if (!ok) break;
            int place = slot * ZV_BUDGET_MAX + i;
            if (f[1] > ZV_BUDGET_DAY_MAX || f[2] > ZV_BUDGET_DAY_MAX || (f[1] == 0 && f[2] == 0)) continue;
            saved[place] = UsageRecord{f[0], static_cast<uint16_t>(f[1]), static_cast<uint16_t>(f[2]), 0};
            record_seal(saved[place], place);
            have[place] = true;
        }
    }
    int taken = 0;
    if (with_usage([&](UsageBlock &block) {
            if (block.magic == kMagic) return; // the block outlived the daemon: it is newer
            for (int place = 0; place < kSlots; ++place) {
                if (!have[place]) continue;
                const UsageRecord &cur = block.records[place];
                if (record_valid(cur, place) && (cur.used || cur.added)) continue;
                block.records[place] = saved[place];
                ++taken;
            }
            block.magic = kMagic;
        }) != 0)
        return -1;
    return taken;
}

void zv_budget_meter_init(ZvBudgetMeter *meter, int64_t mono)
{
    if (!meter) return;
    memset(meter, 0, sizeof *meter);
    meter->minute = mono / 60;
    meter->wall = zv_budget_wall_now();
}

int zv_budget_meter_tick(ZvBudgetMeter *meter, int64_t mono, int64_t wall)
{
    if (!meter || mono / 60 <= meter->minute) return 0;
    int counted = 0;
    for (int slot = 0; slot < ZV_BUDGET_PROFILES; ++slot) {
        unsigned mask = 0;
        for (int i = 0; i < ZV_BUDGET_MAX; ++i)
            if (meter->requests[slot][i] >= ZV_BUDGET_MIN_REQUESTS || meter->bytes[slot][i] >= ZV_BUDGET_MIN_BYTES)
                mask |= 1u << i;
        if (mask && zv_budget_count(slot - 1, mask, meter->wall) == 0)
            for (int i = 0; i < ZV_BUDGET_MAX; ++i) counted += (mask >> i) & 1;
    }
    memset(meter->requests, 0, sizeof meter->requests);
    memset(meter->bytes, 0, sizeof meter->bytes);
    meter->minute = mono / 60;
    meter->wall = wall;
    meter->counted += static_cast<uint32_t>(counted);
    return counted;
}

void zv_budget_meter_note(ZvBudgetMeter *meter, int profile, unsigned mask, uint32_t requests, uint32_t bytes,
                          int64_t mono, int64_t wall)
{
    int slot = slot_of(profile);
    if (!meter || slot < 0 || !mask) return;
    zv_budget_meter_tick(meter, mono, wall);
    for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
        if (!(mask & (1u << i))) continue;
        uint32_t &r = meter->requests[slot][i];
        uint32_t &b = meter->bytes[slot][i];
        r = r + requests < r ? 0xFFFFFFFFu : r + requests;
        b = b + bytes < b ? 0xFFFFFFFFu : b + bytes;
    }
}

} // extern "C"
