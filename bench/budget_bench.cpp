// budget_bench: what the daily time budgets add to a request and to the
// bytes relayed after it. One decision of a cached rating with and without
// a budget of the request's category (the budget is checked against the
// usage block: one lock operation), the usage operation alone, and one
// note of relayed bytes in the daemon's minute meter (kelpd notes every
// read of up to 4 KiB from either side, so a relayed MiB is at most 256
// notes and a minute's end one count per budget). Runs in private IPC and
// network namespaces, against a temporary root folder.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zvbudget.h"
#include "zvfilter.h"

namespace {

constexpr int kCacheSize = 64;
ZvBudgetRules g_rules;
uint32_t g_client;

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0) {
        fprintf(stderr, "budget_bench: private IPC and network namespaces (run as root)\n");
        exit(77);
    }
    char root[] = "/tmp/budget-bench.XXXXXX";
    if (!mkdtemp(root)) exit(1);
    setenv("ZV_ROOT", root, 1);
    std::string etc = std::string(root) + "/etc";
    mkdir(etc.c_str(), 0755);
    FILE *f = fopen((etc + "/TZ").c_str(), "w");
    if (f) fputs("UTC0\n", f), fclose(f);
    struct UrlFilterConfig &c = UrlFilterConfig;
    memset(&c, 0, sizeof c);
    c.url_filter_enable = 1;
    c.url_cache_size = kCacheSize;
    c.url_cache_expire_time = 3600;
    c.url_rating_timeout = 1;
    strcpy(c.url_filter_host, "127.0.0.1");
    c.default_profile.category_flags[gZvUrlFilterDefinedCatMap[0x0B]] = 1;
    memset(c.default_profile.schedule, 0xFF, sizeof c.default_profile.schedule);
    zvUrlCacheInit(kCacheSize);
    const uint16_t games[4] = {0x21, 0, 0, 0};
    zvUrlCacheAddNode(kCacheSize, "games.example/", 3600, 1, games);
    char scope[40];
    snprintf(scope, sizeof scope, "1440 1440 1440 1440 1440 1440 1440;%02d", gZvUrlFilterDefinedCatMap[0x21]);
    memset(&g_rules, 0, sizeof g_rules);
    zv_budget_parse(scope, &g_rules.budget[0][0]);
    g_rules.any = 1;
    g_client = inet_addr("192.168.0.20");
}

void decide(benchmark::State &state, const ZvBudgetRules *rules)
{
    setup();
    for (auto _ : state) {
        RatingResult r;
        ZvDecisionNote note;
        int code = zvUrlFilterCheckFull(g_client, "/", "games.example", "80", &r, nullptr, rules, 1, &note);
        benchmark::DoNotOptimize(code);
        if (code != ZV_DECISION_ALLOW) state.SkipWithError("not allowed");
    }
}

void BM_DecisionBudgetsOff(benchmark::State &state) { decide(state, nullptr); }
void BM_DecisionGamesBudget(benchmark::State &state) { decide(state, &g_rules); }

void BM_UsageSpentMask(benchmark::State &state)
{
    setup();
    int64_t wall = zv_budget_wall_now();
    for (auto _ : state) benchmark::DoNotOptimize(zv_budget_spent_mask(&g_rules, -1, wall));
}

void BM_MeterNoteOf4KiB(benchmark::State &state)
{
    setup();
    ZvBudgetMeter m;
    int64_t mono = zv_budget_mono_now();
    zv_budget_meter_init(&m, mono);
    for (auto _ : state) {
        zv_budget_meter_note(&m, -1, 1, 0, 4096, mono, 0);
        benchmark::DoNotOptimize(m.bytes[0][0]);
    }
}

BENCHMARK(BM_DecisionBudgetsOff);
BENCHMARK(BM_DecisionGamesBudget);
BENCHMARK(BM_UsageSpentMask);
BENCHMARK(BM_MeterNoteOf4KiB);

} // namespace

BENCHMARK_MAIN();
