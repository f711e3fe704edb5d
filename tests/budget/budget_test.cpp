// Daily time budgets with a moved clock: what a minute costs, the day
// boundary, the wall clock set back and forward or arriving late, a
// record left half-written, the usage over a daemon and a router restart,
// and the decision's refusal of a request in a spent budget's scope.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zvClientInfo.h"
#include "zvactivitylog.h"
#include "zvbudget.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

namespace {

int64_t g_mono = 100000;
int64_t g_wall = 1772445600; // Monday 2026-03-02 10:00 UTC
int64_t mono_clock() { return g_mono; }
int64_t wall_clock() { return g_wall; }
constexpr uint32_t kMonday = 20514; // that day's number

int code_of(int service) { return gZvUrlFilterDefinedCatMap[service]; }
constexpr int kGames = 0x21, kNews = 0x2E, kGambling = 0x0B;

ZvBudgetRules rules_with(const char *default_0, const char *default_1 = nullptr)
{
    ZvBudgetRules r;
    memset(&r, 0, sizeof r);
    if (default_0) {
        EXPECT_EQ(zv_budget_parse(default_0, &r.budget[0][0]), 0) << default_0;
    }
    if (default_1) {
        EXPECT_EQ(zv_budget_parse(default_1, &r.budget[0][1]), 0) << default_1;
    }
    r.any = 1;
    return r;
}

std::string games_scope()
{
    char s[8];
    snprintf(s, sizeof s, "%02d", code_of(kGames));
    return s;
}

class Budget : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::write_file("etc/TZ", "UTC0\n");
        zvtest::write_file("etc/Daylight", "0\n");
        g_mono = 100000 * 60; // the start of a monotonic minute
        g_wall = 1772445600;
        zv_budget_set_clock(mono_clock, wall_clock);
    }
    void TearDown() override { zv_budget_set_clock(nullptr, nullptr); }

    ZvBudgetToday today(const ZvBudgetRules &r, int profile = -1, int index = 0)
    {
        ZvBudgetToday t;
        EXPECT_EQ(zv_budget_today(&r, profile, index, g_wall, &t), 0);
        return t;
    }

    // Runs the meter over `seconds`, calling step(second) every second.
    template <typename Step> void run(ZvBudgetMeter &m, int seconds, Step step)
    {
        for (int s = 0; s < seconds; ++s, ++g_mono, ++g_wall) {
            step(s);
            zv_budget_meter_tick(&m, g_mono, g_wall);
        }
        zv_budget_meter_tick(&m, g_mono, g_wall); // the last minute is over
    }
};

TEST_F(Budget, StoredFormReadsBackAndRefusesWhatDoesNotRead)
{
    struct Case {
        const char *value;
        bool ok;
    } cases[] = {
        {"60 60 60 60 60 60 120;all", true},
        {"120 60 60 60 60 60 120;1929", true},
        {"0 0 0 0 0 0 0;all", true},
        {"1440 1440 1440 1440 1440 1440 1440;00", true},
        {"1441 60 60 60 60 60 60;all", false}, // more than a day
        {"60 60 60 60 60 60;all", false},      // six days
        {"60 60 60 60 60 60 60;", false},       // no scope
        {"60 60 60 60 60 60 60;192", false},    // an odd digit
        {"60 60 60 60 60 60 60;52", false},     // "Unused" is no category
        {"60 60 60 60 60 60 -1;all", false},
        {"60 60 60 60 60 60 60 all", false},
        {"", false},
    };
    for (const Case &c : cases) {
        ZvBudget b;
        EXPECT_EQ(zv_budget_parse(c.value, &b) == 0, c.ok) << c.value;
        EXPECT_EQ(b.in_use != 0, c.ok) << c.value;
        if (!c.ok) continue;
        char out[200];
        ASSERT_EQ(zv_budget_format(&b, out, sizeof out), 0);
        EXPECT_STREQ(out, c.value);
    }
    ZvBudget all;
    memset(&all, 0, sizeof all);
    for (int d = 0; d < 7; ++d) all.minutes[d] = 1440;
    for (int c = 0; c < ZV_CATEGORY_UNUSED; ++c) all.categories[c / 32] |= 1u << (c % 32);
    char out[256];
    ASSERT_EQ(zv_budget_format(&all, out, sizeof out), 0);
    EXPECT_LT(strlen(out), 160u) << "well under the store's value limit";

    char key[32];
    EXPECT_EQ(zv_budget_key(key, sizeof key, -1, 2), 0);
    EXPECT_STREQ(key, "default_budget_2");
    EXPECT_EQ(zv_budget_key(key, sizeof key, 9, 0), 0);
    EXPECT_STREQ(key, "user9_budget_0");
    EXPECT_EQ(zv_budget_key(key, sizeof key, 10, 0), -1);
    EXPECT_EQ(zv_budget_key(key, sizeof key, -1, ZV_BUDGET_MAX), -1);
}

TEST_F(Budget, BackgroundHostsAndTheIntegratorsAdditions)
{
    ZvBudgetRules r = rules_with("60 60 60 60 60 60 60;all");
    strcpy(r.background, "sync.vendor.example; tv-ping.example.");
    struct Case {
        const char *host;
        int background;
    } cases[] = {
        {"api.push.apple.com", 1},         {"API.PUSH.APPLE.COM:443", 1},
        {"connectivitycheck.gstatic.com.", 1}, {"www.msftconnecttest.com", 1},
        {"mtalk.google.com:5228", 1},      {"sync.vendor.example", 1},
        {"a.tv-ping.example", 1},          {"notpush.apple.com", 0},
        {"apple.com", 0},                  {"games.example", 0},
        {"", 0},                           {"vendor.example", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(zv_budget_is_background(&r, c.host), c.background) << c.host;
}

// A phone that checks its push channel and its mail every 30 s all hour
// costs nothing; a child browsing costs every minute; two devices of one
// profile in one minute cost one.
TEST_F(Budget, BackgroundPatternCostsNothingBrowsingCostsEveryMinute)
{
    ZvBudgetRules r = rules_with("600 600 600 600 600 600 600;all");
    ZvBudgetMeter m;
    zv_budget_meter_init(&m, g_mono);
    // Push goes to a background host: the decision notes no budget for it.
    // The mail check is one small request every 30 s.
    run(m, 3600, [&](int s) {
        if (s % 30 == 0) zv_budget_meter_note(&m, -1, zv_budget_is_background(&r, "api.push.apple.com") ? 0 : 1, 1, 20000, g_mono, g_wall);
        if (s % 30 == 5) zv_budget_meter_note(&m, -1, 1, 1, 3000, g_mono, g_wall);
    });
    EXPECT_EQ(today(r).used, 0) << "a simulated hour of background traffic";

    // Browsing: a page of 40 KB every 20 s from one device, and a second
    // device of the same profile in the same minutes.
    run(m, 3600, [&](int s) {
        if (s % 20 == 0) zv_budget_meter_note(&m, -1, 1, 1, 40000, g_mono, g_wall);
        if (s % 20 == 7) zv_budget_meter_note(&m, -1, 1, 1, 40000, g_mono, g_wall);
    });
    EXPECT_EQ(today(r).used, 60) << "every minute of an hour of browsing, once";

    // A video over one TLS connection: no new request, a steady stream.
    run(m, 600, [&](int) { zv_budget_meter_note(&m, -1, 1, 0, 300000, g_mono, g_wall); });
    EXPECT_EQ(today(r).used, 70);

    // Three small requests in a minute reach the threshold; two do not.
    run(m, 60, [&](int s) {
        if (s == 10 || s == 40) zv_budget_meter_note(&m, -1, 1, 1, 100, g_mono, g_wall);
    });
    run(m, 60, [&](int s) {
        if (s == 10 || s == 20 || s == 40) zv_budget_meter_note(&m, -1, 1, 1, 100, g_mono, g_wall);
    });
    run(m, 60, [](int) {});
    EXPECT_EQ(today(r).used, 71);
}

TEST_F(Budget, SpentAtTheLimitAddedMinutesAndOnlyItsScope)
{
    std::string games = "2 2 2 2 2 2 2;" + games_scope();
    ZvBudgetRules r = rules_with(games.c_str(), "5 5 5 5 5 5 5;all");
    int32_t gcode = code_of(kGames), ncode = code_of(kNews);
    EXPECT_EQ(zv_budget_scope_mask(&r, -1, &gcode, 1), 3u);
    EXPECT_EQ(zv_budget_scope_mask(&r, -1, &ncode, 1), 2u);
    EXPECT_EQ(zv_budget_scope_mask(&r, 0, &gcode, 1), 0u) << "user 0 has no budget";

    EXPECT_EQ(zv_budget_spent_mask(&r, -1, g_wall), 0u);
    ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);
    EXPECT_EQ(zv_budget_spent_mask(&r, -1, g_wall), 0u);
    ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);
    EXPECT_EQ(zv_budget_spent_mask(&r, -1, g_wall), 1u) << "2 of 2 minutes";
    ZvBudgetToday t = today(r);
    EXPECT_EQ(t.used, 2);
    EXPECT_EQ(t.allowed, 2);
    EXPECT_TRUE(t.spent);

    ASSERT_EQ(zv_budget_add(-1, 0, 15, g_wall), 0);
    EXPECT_EQ(zv_budget_spent_mask(&r, -1, g_wall), 0u);
    t = today(r);
    EXPECT_EQ(t.allowed, 17);
    EXPECT_EQ(t.added, 15);
    EXPECT_EQ(zv_budget_add(-1, 0, 0, g_wall), -1);
    EXPECT_EQ(zv_budget_add(-1, 0, 1441, g_wall), -1);
    EXPECT_EQ(zv_budget_add(10, 0, 15, g_wall), -1);
    for (int i = 0; i < 200; ++i) zv_budget_add(-1, 0, 60, g_wall);
    EXPECT_EQ(today(r).added, 1440) << "a day's additions stop at a day";

    zvtest::clear_ipc();
    ZvBudgetRules zero = rules_with("0 0 0 0 0 0 0;all");
    EXPECT_EQ(zv_budget_spent_mask(&zero, -1, g_wall), 1u) << "0 minutes: spent from the start";
}

// The day starts at 00:00 local time; the wall clock set back gives no
// minutes back, set forward burns none; minutes before the time arrives
// join the first day.
TEST_F(Budget, DayBoundaryAndClockJumps)
{
    ZvBudgetRules r = rules_with("60 30 60 60 60 60 120;all");
    int weekday = -1, left = 0;
    EXPECT_EQ(zv_budget_local_day(g_wall, &weekday, &left), kMonday);
    EXPECT_EQ(weekday, 1);
    EXPECT_EQ(left, 14 * 3600);
    EXPECT_EQ(today(r).allowed, 30) << "Monday's own value";

    ZvBudgetMeter m;
    zv_budget_meter_init(&m, g_mono);
    auto browse = [&](int minutes) {
        run(m, minutes * 60, [&](int s) {
            if (s % 20 == 0) zv_budget_meter_note(&m, -1, 1, 1, 40000, g_mono, g_wall);
        });
    };
    browse(10);
    EXPECT_EQ(today(r).used, 10);

    // Forward by five hours (the time arrived late): nothing burnt.
    g_wall += 5 * 3600;
    browse(1);
    EXPECT_EQ(today(r).used, 11);

    // Back by a day: the later day's usage stays.
    g_wall -= 24 * 3600;
    browse(1);
    EXPECT_EQ(today(r).used, 12) << "no refund when the clock goes back a day";
    g_wall += 24 * 3600;
    EXPECT_EQ(today(r).used, 12);

    // The day boundary: at 00:00 local time the new day starts empty.
    g_wall = 1772445600 + 14 * 3600 - 30; // Monday 23:59:30
    browse(1);
    EXPECT_EQ(zv_budget_local_day(g_wall, &weekday, nullptr), kMonday + 1);
    browse(1);
    EXPECT_EQ(today(r).used, 1);
    EXPECT_EQ(today(r).allowed, 60) << "Tuesday's value";
    ASSERT_EQ(zv_budget_add(-1, 0, 30, g_wall), 0);
    g_wall += 24 * 3600;
    EXPECT_EQ(today(r).added, 0) << "added minutes are for their day only";

    // The daylight file shifts the day as the schedules do.
    g_wall = 1772445600 + 14 * 3600 - 1800; // Monday 23:30 UTC
    zvtest::write_file("etc/Daylight", "1\n");
    EXPECT_EQ(zv_budget_local_day(g_wall, nullptr, &left), kMonday + 1);
    EXPECT_EQ(left, 24 * 3600 - 1800);
    zvtest::write_file("etc/Daylight", "0\n");
}

TEST_F(Budget, MinutesBeforeTheTimeArrivesJoinTheFirstDay)
{
    ZvBudgetRules r = rules_with("60 60 60 60 60 60 60;all");
    g_wall = 946684800; // 2000: the router has not got the time yet
    EXPECT_EQ(zv_budget_local_day(g_wall, nullptr, nullptr), 0u);
    ZvBudgetMeter m;
    zv_budget_meter_init(&m, g_mono);
    run(m, 5 * 60 + 1, [&](int s) {
        if (s % 20 == 0) zv_budget_meter_note(&m, -1, 1, 1, 40000, g_mono, g_wall);
    });
    EXPECT_EQ(today(r).used, 5);
    g_wall = 1772445600; // the time arrives
    EXPECT_EQ(today(r).used, 5);
    ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);
    EXPECT_EQ(today(r).used, 6) << "the early minutes count on the first day";
}

// A writer killed halfway leaves a record that reads as nothing used (and
// is written whole at the next change), never as a wrong figure.
TEST_F(Budget, HalfWrittenRecordIsSkipped)
{
    ZvBudgetRules r = rules_with("60 60 60 60 60 60 60;all", "60 60 60 60 60 60 60;all");
    for (int i = 0; i < 7; ++i) ASSERT_EQ(zv_budget_count(-1, 3, g_wall), 0);
    pid_t child = fork();
    if (child == 0) {
        int id = shmget(ZV_BUDGET_SHM_KEY, 0, 0);
        auto *bytes = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        bytes[4 + 4] = 0x99; // record 0's minutes, without its check word
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(today(r, -1, 0).used, 0);
    EXPECT_EQ(today(r, -1, 1).used, 7) << "the other record is whole";
    ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);
    EXPECT_EQ(today(r, -1, 0).used, 1);
}

// The daemon's restart keeps the block; a router restart keeps what the
// store held at the last save.
TEST_F(Budget, UsageOverDaemonAndRouterRestart)
{
    ZvBudgetRules r = rules_with("60 60 60 60 60 60 60;all");
    const std::string store = zvtest::path("etc/zv.conf");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);
    ASSERT_EQ(zv_budget_add(-1, 0, 15, g_wall), 0);
    zvcfg_handle *h = zvcfg_open(store.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zv_budget_usage_save(h), 0);
    zvcfg_flush(h);
    zvcfg_close(h);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(zv_budget_count(-1, 1, g_wall), 0);

    // The daemon restarts: the block is newer than the store and stays.
    h = zvcfg_open(store.c_str(), 0);
    EXPECT_EQ(zv_budget_usage_restore(h), 0);
    zvcfg_close(h);
    EXPECT_EQ(today(r).used, 25);

    // The router restarts: the block is gone, the store gives 20 and 15.
    zvtest::clear_ipc();
    EXPECT_EQ(today(r).used, 0);
    h = zvcfg_open(store.c_str(), 0);
    EXPECT_EQ(zv_budget_usage_restore(h), 1);
    zvcfg_close(h);
    ZvBudgetToday t = today(r);
    EXPECT_EQ(t.used, 20);
    EXPECT_EQ(t.added, 15);

    // A stored value that does not read is no usage.
    zvtest::clear_ipc();
    h = zvcfg_open(store.c_str(), 1);
    zvcfg_set_param_value(h, ZV_BUDGET_USAGE_MODULE, "default", "20514 99999 0 x", 0);
    zvcfg_flush(h);
    zvcfg_close(h);
    h = zvcfg_open(store.c_str(), 0);
    EXPECT_EQ(zv_budget_usage_restore(h), 0);
    zvcfg_close(h);
    EXPECT_EQ(today(r).used, 0);
}

// The budgets as the store holds them.
TEST_F(Budget, RulesFromTheStore)
{
    const std::string store = zvtest::path("etc/zv.conf");
    zvcfg_handle *h = zvcfg_open(store.c_str(), 1);
    ASSERT_NE(h, nullptr);
    zvcfg_set_param_value(h, ZV_BUDGET_STORE_MODULE, "default_budget_0", "60 60 60 60 60 60 60;all", 0);
    zvcfg_set_param_value(h, ZV_BUDGET_STORE_MODULE, "user4_budget_2", ("60 60 60 60 60 60 60;" + games_scope()).c_str(), 0);
    zvcfg_set_param_value(h, ZV_BUDGET_STORE_MODULE, "user5_budget_0", "nonsense", 0);
    zvcfg_set_param_value(h, ZV_BUDGET_STORE_MODULE, "background_hosts", "tv.example", 0);
    zvcfg_flush(h);
    zvcfg_close(h);
    ZvBudgetRules r;
    EXPECT_EQ(zv_budget_rules_load_path(store.c_str(), &r), 2);
    EXPECT_TRUE(r.any);
    EXPECT_NE(zv_budget_get(&r, -1, 0), nullptr);
    EXPECT_NE(zv_budget_get(&r, 4, 2), nullptr);
    EXPECT_EQ(zv_budget_get(&r, 5, 0), nullptr);
    EXPECT_EQ(zv_budget_is_background(&r, "tv.example"), 1);
    EXPECT_EQ(zv_budget_rules_load_path(zvtest::path("etc/none.conf").c_str(), &r), -1);
    EXPECT_FALSE(r.any);
}

// The decision: a request in a spent budget's scope is refused like a
// block and counted as blocked in its category; others are let through and
// note the budgets they count against; background hosts never do.
TEST_F(Budget, DecisionRefusesInASpentBudgetsScope)
{
    constexpr int kCacheSize = 32;
    struct UrlFilterConfig &c = UrlFilterConfig;
    memset(&c, 0, sizeof c);
    c.url_filter_enable = 1;
    c.url_cache_size = kCacheSize;
    c.url_cache_expire_time = 3600;
    c.url_rating_timeout = 1;
    strcpy(c.url_filter_host, "127.0.0.1");
    c.default_profile.category_flags[code_of(kGambling)] = 1;
    memset(c.default_profile.schedule, 0xFF, sizeof c.default_profile.schedule);
    ASSERT_EQ(zvUrlCacheInit(kCacheSize), 0);
    const uint16_t games[4] = {kGames, 0, 0, 0}, news[4] = {kNews, 0, 0, 0};
    ASSERT_EQ(zvUrlCacheAddNode(kCacheSize, "games.example/", 3600, 1, games), 0);
    ASSERT_EQ(zvUrlCacheAddNode(kCacheSize, "news.example/", 3600, 1, news), 0);
    uint32_t client = inet_addr("192.168.0.20");

    std::string scope = "2 2 2 2 2 2 2;" + games_scope();
    ZvBudgetRules r = rules_with(scope.c_str());
    auto decide = [&](const char *host, ZvDecisionNote *note, const ZvBudgetRules *rules) {
        RatingResult result;
        memset(&result, 0, sizeof result);
        return zvUrlFilterCheckFull(client, "/", host, "80", &result, nullptr, rules, 1, note);
    };
    ZvDecisionNote note;
    EXPECT_EQ(decide("games.example", &note, &r), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.budget_mask, 1);
    EXPECT_EQ(note.budget_spent, -1);
    EXPECT_EQ(decide("news.example", &note, &r), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.budget_mask, 0);

    zv_budget_count(-1, 1, g_wall);
    zv_budget_count(-1, 1, g_wall);
    StatisticsBlock before;
    zvGetURLStatisticCount(&before, sizeof before);
    EXPECT_EQ(decide("games.example", &note, &r), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(note.how, ZV_HOW_BUDGET);
    EXPECT_EQ(note.budget_spent, 0);
    EXPECT_EQ(zv_log_result_of(ZV_DECISION_BLOCK_GLOBAL, note.how), ZV_LOG_BLOCKED_TIME) << "the activity log says so";
    StatisticsBlock after;
    zvGetURLStatisticCount(&after, sizeof after);
    int g = code_of(kGames);
    EXPECT_EQ(after.global_counts[g].attempts, before.global_counts[g].attempts + 1);
    EXPECT_EQ(after.global_counts[g].blocked, before.global_counts[g].blocked + 1);
    EXPECT_EQ(decide("news.example", &note, &r), ZV_DECISION_ALLOW) << "outside the budget's scope";
    EXPECT_EQ(decide("games.example", &note, nullptr), ZV_DECISION_ALLOW) << "without budgets: as ever";

    // A profile that filters nothing now still has its Games budget.
    memset(c.default_profile.schedule, 0, sizeof c.default_profile.schedule);
    EXPECT_EQ(decide("games.example", &note, &r), ZV_DECISION_BLOCK_GLOBAL);
    zvGetURLStatisticCount(&before, sizeof before);
    EXPECT_EQ(decide("news.example", &note, &r), ZV_DECISION_ALLOW);
    zvGetURLStatisticCount(&after, sizeof after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "nothing filtered now: nothing counted";

    // All web use: everything but the background and service hosts.
    ZvBudgetRules all = rules_with("1 1 1 1 1 1 1;all");
    zv_budget_count(-1, 1, g_wall);
    EXPECT_EQ(decide("news.example", &note, &all), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(decide("unrated.example", &note, &all), ZV_DECISION_BLOCK_GLOBAL) << "nothing filtered now";
    EXPECT_EQ(decide("api.push.apple.com", &note, &all), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.budget_mask, 0);
    EXPECT_EQ(decide(ZV_RATING_HOST_DEFAULT, &note, &all), ZV_DECISION_ALLOW);
    RatingResult result;
    EXPECT_EQ(zvUrlFilterCheckFull(client, "/logo.png", "news.example", "80", &result, nullptr, &all, 1, &note),
              ZV_DECISION_BLOCK_GLOBAL);
}

} // namespace
