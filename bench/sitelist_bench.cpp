// sitelist_bench: what matching a request against a parents' list costs
// when the list is full (200 entries), for a host on no entry (the whole
// list is walked: every request of an unlisted site pays this), the last
// entry, the first entry, and a deep name under an entry; and what writing
// one decision to the activity log costs (a file in /tmp, mapped, as kelpd
// maps its own under /var/run).
#include <benchmark/benchmark.h>

#include <string>

#include "zvactivitylog.h"
#include "zvsitelist.h"

#include <stdlib.h>
#include <unistd.h>

namespace {

ZvSiteLists g_lists;

void fill()
{
    static bool done = false;
    if (done) return;
    done = true;
    zv_site_lists_clear(&g_lists);
    for (int i = 0; i < ZV_SITE_LIST_MAX; ++i) {
        std::string e = "site" + std::to_string(i) + ".school-district" + std::to_string(i % 7) + ".example";
        if (i % 10 == 9) e += "/learn/";
        zv_site_lists_put(&g_lists, 2, ZV_SITE_ALLOW, e.c_str());
    }
}

void run(benchmark::State &state, const char *host, const char *path, int expected)
{
    fill();
    for (auto _ : state) {
        int r = zv_site_lists_match(&g_lists, 2, ZV_SITE_ALLOW, host, path);
        benchmark::DoNotOptimize(r);
        if (r != expected) state.SkipWithError("unexpected match");
    }
}

void BM_List200_Unlisted(benchmark::State &s) { run(s, "www.news-of-the-day.example", "/today/index.html", -1); }
void BM_List200_Last(benchmark::State &s) { run(s, "site199.school-district3.example", "/learn/a", 199); }
void BM_List200_First(benchmark::State &s) { run(s, "site0.school-district0.example", "/", 0); }
void BM_List200_DeepName(benchmark::State &s) { run(s, "a.b.c.site100.school-district2.example", "/", 100); }

BENCHMARK(BM_List200_Unlisted);
BENCHMARK(BM_List200_Last);
BENCHMARK(BM_List200_First);
BENCHMARK(BM_List200_DeepName);

} // namespace

// An empty list (the default of every profile): the profile's count alone.
void BM_EmptyList(benchmark::State &state)
{
    fill();
    for (auto _ : state) {
        int r = zv_site_lists_match(&g_lists, 5, ZV_SITE_ALLOW, "www.news-of-the-day.example", "/");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EmptyList);

// One record of the activity log, as a decision process writes it.
void BM_ActivityLogWrite(benchmark::State &state)
{
    char path[] = "/tmp/zvactivity-bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    ZvLog log;
    if (zv_log_open_writer(&log, path) != 0) {
        unlink(path);
        state.SkipWithError("log not mapped");
        return;
    }
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    int64_t t = 1797850000;
    for (auto _ : state)
        zv_log_write(&log, ++t, 0x0201000a, mac, ZV_LOG_BLOCKED_CATEGORY, ZV_LOG_VIA_HTTP, 3, 0x21, 4, "kid",
                     "www.school-district-seven.example");
    zv_log_close(&log);
    unlink(path);
}
BENCHMARK(BM_ActivityLogWrite);

BENCHMARK_MAIN();
