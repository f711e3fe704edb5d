// The daily time budgets in the event process: the one place minutes are
// counted. Each allowed decision names the budgets its request falls in;
// the request and every byte relayed on its connection afterwards are
// noted in the minute meter, and when a minute of the monotonic clock is
// over the meter counts it once for each budget whose traffic reached the
// minimum (zvbudget.h). At the same moment the connections that belong to
// a budget now spent are closed, so a stream started in the last minute
// does not play on. The usage is written to the store at most every ten
// minutes (flash wears), and read back at start after a router restart.
#include "kelpd_internal.h"

#include <string.h>

#include "kelpd_log.h"
#include "zvbudget.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvplatform.h"

namespace kelpd {

namespace {

ZvBudgetRules g_rules;
ZvBudgetMeter g_meter;
int64_t g_last_minute = 0;
int64_t g_last_save = 0;   // monotonic seconds of the last write to the store
uint32_t g_saved_count = 0; // meter minutes at that write

void save_usage(int64_t mono)
{
    zvcfg_handle *h = zvcfg_open(g_store, 1);
    if (!h) return;
    if (zv_budget_usage_save(h) != 0) kelpd_log("time budgets: usage not saved to %s", g_store);
    zvcfg_flush(h);
    zvcfg_close(h);
    g_last_save = mono;
    g_saved_count = g_meter.counted;
}

// Closes every connection whose request counts against a spent budget.
void close_spent(int64_t wall)
{
    unsigned spent[ZV_BUDGET_PROFILES];
    bool known[ZV_BUDGET_PROFILES] = {};
    int closed = 0;
    for (int i = 0; i < g_table; ++i) {
        Conn *c = &g_conn[i];
        if (c->st == St::kFree || !c->bmask) continue;
        int slot = c->bprofile + 1;
        if (slot < 0 || slot >= ZV_BUDGET_PROFILES) continue;
        if (!known[slot]) {
            spent[slot] = zv_budget_spent_mask(&g_rules, c->bprofile, wall);
            known[slot] = true;
        }
        if (spent[slot] & c->bmask) {
            close_conn(c);
            ++closed;
        }
    }
    if (closed) kelpd_log("time budgets: %d connection%s closed, their time is used up", closed, closed == 1 ? "" : "s");
}

} // namespace

void budget_start()
{
    zv_budget_rules_load_path(g_store, &g_rules);
    int64_t mono = zv_budget_mono_now();
    zv_budget_meter_init(&g_meter, mono);
    g_last_minute = mono / 60;
    g_last_save = mono;
    zvcfg_handle *h = zvcfg_open(g_store, 0);
    int taken = h ? zv_budget_usage_restore(h) : 0;
    if (h) zvcfg_close(h);
    if (taken > 0) kelpd_log("time budgets: today's usage of %d budget%s read back from the store", taken, taken == 1 ? "" : "s");
}

void budget_words(int profile, int index, char *reason, size_t rcap, char *scope, size_t scap)
{
    zv::TextBuilder s(scope, scap);
    const ZvBudget *b = zv_budget_get(&g_rules, profile, index);
    if (!b || b->all_web) {
        s.append("the web");
    } else {
        bool first = true;
        for (int code = 0; code < ZV_CATEGORY_UNUSED; ++code) {
            if (!(b->categories[code / 32] & (1u << (code % 32)))) continue;
            s.append(first ? "" : ", ").append(gZvUrlFilterCatName[code]);
            first = false;
        }
    }
    int64_t wall = zv_budget_wall_now();
    ZvBudgetToday t;
    zv_budget_today(&g_rules, profile, index, wall, &t);
    int weekday = 0;
    zv_budget_local_day(wall, &weekday, nullptr);
    zv::TextBuilder r(reason, rcap);
    r.appendf("Today's time for %s is used up: %u of %u minutes.", scope, t.used, t.allowed);
    static const char *const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    int ahead = 1;
    while (b && ahead <= 7 && b->minutes[(weekday + ahead) % 7] == 0) ++ahead;
    if (!b || ahead == 1) r.append(" It comes back tomorrow at 00:00.");
    else if (ahead <= 7) r.appendf(" It comes back on %s at 00:00.", kDays[(weekday + ahead) % 7]);
    else r.append(" No day of the week gives it any time.");
}

void budget_reload() { zv_budget_rules_load_path(g_store, &g_rules); }

void budget_note(Conn *c, uint32_t requests, uint32_t bytes)
{
    if (!c->bmask) return;
    zv_budget_meter_note(&g_meter, c->bprofile, c->bmask, requests, bytes, zv_budget_mono_now(), zv_budget_wall_now());
}

void budget_tick()
{
    int64_t mono = zv_budget_mono_now();
    if (mono / 60 == g_last_minute) return;
    g_last_minute = mono / 60;
    int64_t wall = zv_budget_wall_now();
    zv_budget_meter_tick(&g_meter, mono, wall);
    if (g_rules.any) close_spent(wall);
    if (mono - g_last_save >= ZV_BUDGET_SAVE_SECONDS && g_meter.counted != g_saved_count) save_usage(mono);
}

} // namespace kelpd
