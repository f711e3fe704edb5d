// The request decision end to end: the real client table stand-in, the
// real cache and statistics segments (in the test's own IPC namespace), and
// a stand-in rating server on loopback that counts what it was asked.
#include "decision_fixture.h"
#include "zvtest.h"

#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvsitelist.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dectest::RatingServer;

constexpr int kCacheSize = 64;
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const char *const kClientIp = "192.168.0.10";

uint32_t client_address() { return inet_addr(kClientIp); }

// Service numbers and their category codes used below.
constexpr int kHacking = 0x27;  // code 25
constexpr int kGambling = 0x0B; // code 7
constexpr int kCodeHacking = 25;
constexpr int kCodeGambling = 7;

void set_profile(FilterProfile *p, std::vector<int> codes, bool active)
{
    memset(p, 0, sizeof *p);
    for (int c : codes) p->category_flags[c] = 1;
    zv_category_flags_to_list(p->service_list, p->category_flags);
    memset(p->schedule, active ? 0xFF : 0x00, sizeof p->schedule);
}

StatisticsBlock stats()
{
    StatisticsBlock block;
    memset(&block, 0xEE, sizeof block);
    EXPECT_EQ(zvGetURLStatisticCount(&block, sizeof block), &block);
    return block;
}

// Sum of every counter of the block: "nothing was counted" is 0.
uint64_t total_counts(const StatisticsBlock &b)
{
    uint64_t sum = 0;
    for (const auto &c : b.global_counts) sum += c.attempts + c.blocked;
    for (const auto &u : b.user_counts)
        for (const auto &c : u) sum += c.attempts + c.blocked;
    return sum;
}

ClientRecord record()
{
    ClientRecord r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(zvci_GetClient(kMac, &r), 0);
    return r;
}

void put(const ClientRecord &r) { ASSERT_EQ(zvci_PutClient(&r), 0); }

bool cache_has(const std::string &key, uint16_t *rating = nullptr, uint16_t *cats = nullptr)
{
    uint16_t r = 0, c[4] = {0, 0, 0, 0};
    bool hit = zvQueryUrlCache(kCacheSize, key.c_str(), 3600, &r, c) == 0;
    if (rating) *rating = r;
    if (cats) memcpy(cats, c, sizeof c);
    return hit;
}

class Decision : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dectest::private_network();
        server_ = new RatingServer();
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/zvclients.tbl");
        dectest::thaw_clock();
        server_->reset();

        struct UrlFilterConfig &c = UrlFilterConfig;
        memset(&c, 0, sizeof c);
        strcpy(c.vendor_id, "Talvoro02");
        strcpy(c.second_id, ZV_SECOND_ID_DEFAULT);
        strcpy(c.user_id, "-");
        strcpy(c.origin_protocol, "0");
        strcpy(c.url_filter_host, "127.0.0.1");
        c.url_filter_enable = 1;
        c.url_filter_host_port = server_->port();
        c.url_cache_size = kCacheSize;
        c.url_cache_expire_time = 3600;
        c.url_rating_timeout = 2;
        c.idle_timeout = 1800;
        set_profile(&c.default_profile, {kCodeHacking, kCodeGambling}, true);
        strcpy(c.users[3].name, "kid");
        c.users[3].status = 1;
        set_profile(&c.users[3].profile, {kCodeGambling}, true);
        ASSERT_EQ(zvUrlCacheInit(kCacheSize), 0);
        ASSERT_EQ(zvci_AddClient(client_address(), kMac, "laptop"), 0);
    }

    void TearDown() override { dectest::thaw_clock(); }

    // Logs "kid" (user 3) in at the client with the given login fields.
    void login(int16_t index, int16_t limited, int32_t duration, int32_t login_time, int32_t last_access)
    {
        ClientRecord r = record();
        strcpy(r.user_name, "kid");
        r.user_index = index;
        r.login_limited = limited;
        r.login_duration = duration;
        r.login_time = login_time;
        r.last_access_time = last_access;
        put(r);
    }

    int check(const char *host, const char *path = "/", const char *port = "80", RatingResult *out = nullptr)
    {
        RatingResult local;
        memset(&local, 0, sizeof local);
        return zvUrlFilterCheck(client_address(), path, host, port, out ? out : &local);
    }

    static RatingServer *server_;
};

RatingServer *Decision::server_ = nullptr;

TEST_F(Decision, FilterOffAllowsEverythingWithoutConsultingAnything)
{
    UrlFilterConfig.url_filter_enable = 0;
    UrlFilterConfig.per_user_setting = 1;
    server_->reply(RatingServer::rated("27"));
    // Per-user mode with nobody logged in would give 6: the table is not read.
    zvtest::remove_file("var/run/zvclients.tbl");
    RatingResult r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(zvUrlFilterCheck(client_address(), "/x", "site.example", "80", &r), ZV_DECISION_ALLOW);
    EXPECT_EQ(r.blk_c, 0x5A5A5A5Au) << "the result is not written";
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(total_counts(stats()), 0u);
}

// Per-user login checks at exact boundaries, with the clock stopped.
struct LoginCase {
    const char *name;
    int16_t limited;
    int32_t duration;
    int32_t since_login;  // now - login_time
    int32_t since_access; // now - last_access_time (negative: in the future)
    int expected;
    bool logged_out;
    bool access_refreshed;
};

void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

class Login : public Decision, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(Login, Boundaries)
{
    const LoginCase &t = GetParam();
    const int32_t now = 1800000000;
    UrlFilterConfig.per_user_setting = 1;
    login(3, t.limited, t.duration, now - t.since_login, now - t.since_access);
    dectest::freeze_clock(now);

    // A service host is allowed once the login check passed, so the result
    // shows the login check alone.
    EXPECT_EQ(check(ZV_RATING_HOST_DEFAULT), t.expected);
    ClientRecord after = record();
    EXPECT_EQ(after.user_name[0] == '\0', t.logged_out);
    EXPECT_EQ(after.last_access_time, t.access_refreshed ? now : now - t.since_access);
    if (t.logged_out) {
        EXPECT_EQ(check(ZV_RATING_HOST_DEFAULT), ZV_DECISION_NO_LOGIN);
    }
    EXPECT_EQ(server_->requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Decision, Login,
    ::testing::Values(LoginCase{"idle_1800_passes", 0, 0, 0, 1800, 1, false, true},
                      LoginCase{"idle_0_passes", 0, 0, 0, 0, 1, false, true},
                      LoginCase{"idle_1801_ends", 0, 0, 0, 1801, 8, true, false},
                      LoginCase{"idle_access_in_future_ends", 0, 0, 0, -5, 8, true, false},
                      LoginCase{"fixed_3600_passes", 1, 3600, 3600, 99999, 1, false, false},
                      LoginCase{"fixed_3601_ends", 1, 3600, 3601, 0, 7, true, false},
                      LoginCase{"fixed_duration_0_never_ends", 1, 0, 2000000000, 99999, 1, false, false},
                      LoginCase{"fixed_login_in_future_passes", 1, 60, -100, 0, 1, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Decision, PerUserModeWithoutLoginGivesSix)
{
    UrlFilterConfig.per_user_setting = 1;
    // A client with nobody logged in, and an address the table does not know.
    EXPECT_EQ(check("site.example"), ZV_DECISION_NO_LOGIN);
    EXPECT_EQ(zvUrlFilterCheck(inet_addr("192.168.0.99"), "/", "site.example", "80", nullptr),
              ZV_DECISION_NO_LOGIN);
    EXPECT_EQ(server_->requests(), 0);
}

TEST_F(Decision, UserIsFilteredWithOwnProfileAndCountedInOwnBlock)
{
    UrlFilterConfig.per_user_setting = 1;
    server_->reply(RatingServer::rated("0B"));
    login(3, 0, 0, 0, dectest::real_now());
    RatingResult r;
    EXPECT_EQ(check("casino.example", "/", "80", &r), ZV_DECISION_BLOCK_USER_IDLE);
    EXPECT_EQ(r.blk_c, static_cast<uint32_t>(kGambling));

    login(3, 1, 0, dectest::real_now(), 0);
    EXPECT_EQ(check("casino.example"), ZV_DECISION_BLOCK_USER_FIXED);

    // The default profile blocks hacking; user 3's does not.
    server_->reply(RatingServer::rated("27"));
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);

    StatisticsBlock s = stats();
    EXPECT_EQ(s.user_counts[3][kCodeGambling].attempts, 2u);
    EXPECT_EQ(s.user_counts[3][kCodeGambling].blocked, 2u);
    EXPECT_EQ(s.user_counts[3][kCodeHacking].attempts, 1u);
    EXPECT_EQ(s.user_counts[3][kCodeHacking].blocked, 0u);
    EXPECT_EQ(s.global_counts[kCodeGambling].attempts, 0u);
}

TEST_F(Decision, UserIndexOutsideTheTableUsesDefaultProfileAndGlobalCounts)
{
    UrlFilterConfig.per_user_setting = 1;
    server_->reply(RatingServer::rated("27"));
    int n = 0;
    for (int16_t index : {int16_t(10), int16_t(-2), int16_t(32767), int16_t(-32768), int16_t(-1)}) {
        SCOPED_TRACE(index);
        login(index, 0, 0, 0, dectest::real_now());
        // Hacking is blocked by the default profile only.
        EXPECT_EQ(check("tools.example", ("/" + std::to_string(index)).c_str()), ZV_DECISION_BLOCK_USER_IDLE);
        ++n;
    }
    StatisticsBlock s = stats();
    EXPECT_EQ(s.global_counts[kCodeHacking].attempts, static_cast<uint32_t>(n));
    EXPECT_EQ(s.global_counts[kCodeHacking].blocked, static_cast<uint32_t>(n));
    EXPECT_EQ(total_counts(s), 2u * n);
}

TEST_F(Decision, GlobalPause)
{
    server_->reply(RatingServer::rated("27"));
    const int32_t now = dectest::real_now();

    // A pause without an end: everything is allowed, nothing is rated.
    ClientRecord r = record();
    r.bypass_active = 1;
    r.login_duration = 0;
    r.bypass_end_time = now - 1000;
    put(r);
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);

    // A pause that still runs.
    r.login_duration = 600;
    r.bypass_end_time = now + 600;
    put(r);
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(record().bypass_active, 1);

    // A pause that is over is cleared and the request filtered.
    r.bypass_end_time = now - 1;
    put(r);
    EXPECT_EQ(check("tools.example"), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(record().bypass_active, 0);
    EXPECT_EQ(server_->requests(), 1);
    StatisticsBlock s = stats();
    EXPECT_EQ(s.global_counts[kCodeHacking].attempts, 1u);
    EXPECT_EQ(s.global_counts[kCodeHacking].blocked, 1u);

    // A client the table does not know is filtered with the default profile.
    EXPECT_EQ(zvUrlFilterCheck(inet_addr("192.168.0.99"), "/", "tools.example", "80", nullptr),
              ZV_DECISION_BLOCK_GLOBAL);
}

TEST_F(Decision, ServiceHostsAreAllowedInAnyCase)
{
    server_->reply(RatingServer::rated("27"));
    std::vector<std::string> hosts;
    std::string list = zvServiceHostList;
    for (size_t start = 0;;) {
        size_t end = list.find(';', start);
        hosts.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(hosts.size(), 11u);
    for (std::string h : hosts) {
        SCOPED_TRACE(h);
        for (auto &ch : h)
            if (&ch - &h[0] < 3) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(check(h.c_str()), ZV_DECISION_ALLOW);
        EXPECT_EQ(check((h + ":8080").c_str()), ZV_DECISION_ALLOW);
        EXPECT_EQ(check((h + ".").c_str()), ZV_DECISION_ALLOW);
    }
    EXPECT_EQ(check("RATING.ZVGUARD.EXAMPLE"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);

    // Also in per-user mode once the login check passed.
    UrlFilterConfig.per_user_setting = 1;
    login(3, 0, 0, 0, dectest::real_now());
    EXPECT_EQ(check("Update.ZvGuard.Example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
}

TEST_F(Decision, NameThatOnlyBeginsWithAServiceHostIsFiltered)
{
    server_->reply(RatingServer::rated("27"));
    for (const char *h : {"rating.zvguard.example.elsewhere.example", "rating.zvguard.examplex",
                          "update.zvguard.example-proxy.example"}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(check(h), ZV_DECISION_BLOCK_GLOBAL);
    }
    EXPECT_EQ(server_->requests(), 3);
}

TEST_F(Decision, EmptyProfileOrInactiveScheduleAllowsUnratedAndUncounted)
{
    server_->reply(RatingServer::rated("27"));
    set_profile(&UrlFilterConfig.default_profile, {}, true);
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    set_profile(&UrlFilterConfig.default_profile, {kCodeHacking}, false);
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(total_counts(stats()), 0u);

    // Any non-zero byte of the flags is a selection, even one the category
    // test never matches: the request is rated.
    set_profile(&UrlFilterConfig.default_profile, {}, true);
    UrlFilterConfig.default_profile.category_flags[ZV_CATEGORY_UNUSED] = 0x0100;
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_EQ(stats().global_counts[kCodeHacking].attempts, 1u);
}

// A logged-in user's own schedule governs, not the default profile's.
TEST_F(Decision, LoggedInUserFollowsOwnSchedule)
{
    UrlFilterConfig.per_user_setting = 1;
    server_->reply(RatingServer::rated("0B"));
    login(3, 0, 0, 0, dectest::real_now());

    set_profile(&UrlFilterConfig.default_profile, {kCodeGambling}, true);
    set_profile(&UrlFilterConfig.users[3].profile, {kCodeGambling}, false);
    EXPECT_EQ(check("casino.example", "/a"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);

    set_profile(&UrlFilterConfig.default_profile, {kCodeGambling}, false);
    set_profile(&UrlFilterConfig.users[3].profile, {kCodeGambling}, true);
    EXPECT_EQ(check("casino.example", "/b"), ZV_DECISION_BLOCK_USER_IDLE);
    EXPECT_EQ(server_->requests(), 1);
}

TEST_F(Decision, AbsolutePathLosesSchemeAndSite)
{
    server_->reply(RatingServer::rated("1B"));
    EXPECT_EQ(check("site.example", "http://site.example/a/b?x=1"), ZV_DECISION_ALLOW);
    EXPECT_TRUE(cache_has("site.example/a/b"));
    EXPECT_EQ(server_->last_request().find("http://"), std::string::npos) << server_->last_request();

    EXPECT_EQ(check("other.example", "http://other.example"), ZV_DECISION_ALLOW);
    EXPECT_TRUE(cache_has("other.example"));
    // Only a lower-case scheme is an absolute path; anything else is kept.
    EXPECT_EQ(check("third.example", "HTTP://x/y"), ZV_DECISION_ALLOW);
    EXPECT_TRUE(cache_has("third.exampleHTTP://x/y"));
    EXPECT_EQ(server_->requests(), 3);
}

// The library names addresses from the hosts file under ZV_ROOT (written
// by the test below) and then from the name servers, none of which answers
// in the private network.
std::string reverse_name(const char *dotted)
{
    return std::string(dotted) == "127.0.0.1" ? "localhost" : dotted;
}

TEST_F(Decision, DottedHostIsNamedByReverseLookup)
{
    if (!dectest::private_network()) GTEST_SKIP() << "no private network namespace for reverse lookups";
    server_->reply(RatingServer::rated("1B"));
    zvtest::write_file("etc/hosts", "127.0.0.1 localhost\n");
    for (const char *dotted : {"127.0.0.1", "127.0.0.77"}) {
        SCOPED_TRACE(dotted);
        std::string name = reverse_name(dotted);
        EXPECT_EQ(check(dotted, "/p"), ZV_DECISION_ALLOW);
        EXPECT_TRUE(cache_has(name + "/p")) << name;
    }
    // Leading zeros are read as decimal: 127.000.000.077 is 127.0.0.77.
    EXPECT_EQ(check("127.000.000.077", "/p"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 2);
}

TEST_F(Decision, StaticFilesAreNotRated)
{
    server_->reply(RatingServer::rated("27"));
    for (const char *p : {"/img/a.gif", "/a.gif?size=2", "http://tools.example/x.css", "/c.crl"})
        EXPECT_EQ(check("tools.example", p), ZV_DECISION_ALLOW) << p;
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(check("tools.example", "/a.GIF"), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(server_->requests(), 1);
}

TEST_F(Decision, CacheAnswersRepeatsAndQueriesShareAnEntry)
{
    server_->reply(RatingServer::rated("270A"));
    RatingResult first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    EXPECT_EQ(check("tools.example", "/p?a=1", "80", &first), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(check("tools.example", "/p?b=2", "80", &second), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(check("tools.example", "/p", "80", &second), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_EQ(second.blk_c, static_cast<uint32_t>(kHacking));
    uint16_t rating = 99, cats[4];
    ASSERT_TRUE(cache_has("tools.example/p", &rating, cats));
    EXPECT_EQ(rating, 0);
    EXPECT_EQ(cats[0], kHacking);
    EXPECT_EQ(cats[1], 0x0A);
    EXPECT_EQ(cats[2], 0);
    StatisticsBlock s = stats();
    EXPECT_EQ(s.global_counts[kCodeHacking].attempts, 3u);
    EXPECT_EQ(s.global_counts[kCodeHacking].blocked, 3u);
}

TEST_F(Decision, QuickDecisionNeverAsksTheNetwork)
{
    // What needs the rating service, or a reverse lookup, is left to the
    // whole decision, uncounted and uncached; everything else is answered
    // as the whole decision answers it.
    server_->reply(RatingServer::rated("27"));
    RatingResult r;
    memset(&r, 0, sizeof r);
    auto quick = [&](const char *host, const char *path) {
        return zvUrlFilterCheckQuick(client_address(), path, host, "80", &r);
    };
    EXPECT_EQ(quick("tools.example", "/p?a=1"), ZV_DECISION_NEEDS_RATING);
    EXPECT_EQ(quick("10.9.8.7", "/page"), ZV_DECISION_NEEDS_RATING);
    EXPECT_EQ(quick("10.9.8.7", "/logo.png"), ZV_DECISION_ALLOW);
    EXPECT_EQ(quick("tools.example", "/img/a.gif"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_FALSE(cache_has("tools.example/p"));
    EXPECT_EQ(total_counts(stats()), 0u);

    EXPECT_EQ(check("tools.example", "/p?a=1"), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(quick("tools.example", "/p?b=2"), ZV_DECISION_BLOCK_GLOBAL) << "cached now";
    EXPECT_EQ(r.blk_c, static_cast<uint32_t>(kHacking));
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_EQ(stats().global_counts[kCodeHacking].attempts, 2u);

    UrlFilterConfig.per_user_setting = 1;
    EXPECT_EQ(quick("other.example", "/"), ZV_DECISION_NO_LOGIN);
    UrlFilterConfig.url_filter_enable = 0;
    EXPECT_EQ(quick("other.example", "/"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 1);
}

TEST_F(Decision, CacheHitWritesRatingAndServiceNumbers)
{
    const uint16_t cats[4] = {0x1B, 0x1D, 0, 0};
    ASSERT_EQ(zvUrlCacheAddNode(kCacheSize, "school.example/", 3600, 7, cats), 0);
    RatingResult r;
    memset(&r, 0xFF, sizeof r);
    EXPECT_EQ(check("school.example", "/", "80", &r), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(r.blk_c, 7u);
    EXPECT_EQ(r.categories[0], 0x1B);
    EXPECT_EQ(r.categories[1], 0x1D);
    EXPECT_EQ(r.categories[2], 0);
    EXPECT_EQ(r.categories[3], 0);
    EXPECT_EQ(r.status, -1) << "other fields stay as the caller left them";
    EXPECT_EQ(stats().global_counts[15].attempts, 1u) << "0x1B is Education, code 15";
}

// The walk over the rating's service numbers.
struct WalkCase {
    const char *name;
    const char *categories; // the reply's <DomC> text
    std::vector<int> selected;
    int expected;
    uint32_t blk_c;                // in the result after the decision
    int counted_code;              // -1: nothing counted
    uint32_t attempts, blocked;    // of that code, in global_counts
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class Walk : public Decision, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(Walk, ServiceNumbers)
{
    const WalkCase &t = GetParam();
    set_profile(&UrlFilterConfig.default_profile, t.selected, true);
    server_->reply(RatingServer::rated(t.categories));
    RatingResult r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(check("walk.example", "/", "80", &r), t.expected);
    EXPECT_EQ(r.blk_c, t.blk_c);
    StatisticsBlock s = stats();
    if (t.counted_code < 0) {
        EXPECT_EQ(total_counts(s), 0u);
    } else {
        EXPECT_EQ(s.global_counts[t.counted_code].attempts, t.attempts);
        EXPECT_EQ(s.global_counts[t.counted_code].blocked, t.blocked);
        EXPECT_EQ(total_counts(s), t.attempts + t.blocked);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decision, Walk,
    ::testing::Values(
        WalkCase{"none_selected_counts_first", "270A00", {kCodeGambling}, 1, 0, kCodeHacking, 1, 0},
        WalkCase{"second_blocks", "270B", {kCodeGambling}, 2, 0x0B, kCodeGambling, 1, 1},
        WalkCase{"walk_stops_at_zero", "27000B", {kCodeGambling}, 1, 0, kCodeHacking, 1, 0},
        WalkCase{"fourth_is_tested", "2701020B", {kCodeGambling}, 2, 0x0B, kCodeGambling, 1, 1},
        WalkCase{"fifth_is_not_read", "0102030405", {3}, 1, 0, 0, 1, 0},
        WalkCase{"first_zero_is_not_counted", "0027", {kCodeHacking}, 1, 0, -1, 0, 0},
        WalkCase{"no_categories", "", {kCodeHacking}, 1, 0, -1, 0, 0},
        WalkCase{"hundred_never_matches", "6427", {kCodeHacking}, 2, 0x27, kCodeHacking, 1, 1},
        WalkCase{"hundred_alone_is_not_counted", "FF", {kCodeHacking}, 1, 0, -1, 0, 0},
        WalkCase{"undefined_number_counts_as_unused", "0A", {kCodeHacking}, 1, 0, ZV_CATEGORY_UNUSED, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Rating failures: deny_on_error decides, nothing is counted or cached.
struct FailureCase {
    const char *name;
    std::string reply; // empty: the server closes without answering
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class RatingFailure : public Decision, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RatingFailure, DenyOnErrorDecides)
{
    const FailureCase &t = GetParam();
    auto arm = [&] {
        if (t.reply.empty())
            server_->close_without_answer();
        else
            server_->reply(t.reply);
    };
    arm();
    UrlFilterConfig.deny_on_error = 0;
    EXPECT_EQ(check("fail.example", "/1"), ZV_DECISION_ALLOW);
    UrlFilterConfig.deny_on_error = 1;
    EXPECT_EQ(check("fail.example", "/1"), ZV_DECISION_BLOCK_GLOBAL);

    UrlFilterConfig.per_user_setting = 1;
    login(3, 0, 0, 0, dectest::real_now());
    EXPECT_EQ(check("fail.example", "/1"), ZV_DECISION_BLOCK_USER_IDLE);
    login(3, 1, 0, dectest::real_now(), 0);
    EXPECT_EQ(check("fail.example", "/1"), ZV_DECISION_BLOCK_USER_FIXED);

    EXPECT_EQ(server_->requests(), 4) << "a failed rating is not cached";
    EXPECT_FALSE(cache_has("fail.example/1"));
    EXPECT_EQ(total_counts(stats()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Decision, RatingFailure,
    ::testing::Values(FailureCase{"status_500", "HTTP/1.1 500 Internal Server Error\r\n\r\n<DomC>27</DomC>\r\n"},
                      FailureCase{"blkc_100", RatingServer::rated("27", "64")},
                      FailureCase{"no_answer", ""},
                      FailureCase{"not_http", "<html>Sign in to this network</html>\r\n<DomC>27</DomC>\r\n"},
                      FailureCase{"binary", std::string("\x16\x03\x01\x00\x2a<BlkC>1</BlkC>\r\n", 21)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Decision, UnratedAnswerIsCachedAndAllows)
{
    server_->reply("HTTP/1.0 404 Not Found\r\n\r\n");
    UrlFilterConfig.deny_on_error = 1;
    EXPECT_EQ(check("new.example", "/"), ZV_DECISION_ALLOW);
    EXPECT_EQ(check("new.example", "/"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_TRUE(cache_has("new.example/"));
}

TEST_F(Decision, UnresolvableServerAllowsWhateverDenyOnError)
{
    if (!dectest::private_network()) GTEST_SKIP() << "no private network namespace for failing lookups";
    UrlFilterConfig.deny_on_error = 1;
    strcpy(UrlFilterConfig.url_filter_host, "no-such-rating-host.invalid");
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);

    // With the proxy on, the proxy's name is the one resolved.
    strcpy(UrlFilterConfig.url_filter_host, "127.0.0.1");
    UrlFilterConfig.proxy_enable = 1;
    strcpy(UrlFilterConfig.proxy_host, "no-such-proxy.invalid");
    UrlFilterConfig.proxy_port = server_->port();
    EXPECT_EQ(check("tools.example"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(total_counts(stats()), 0u);
}

TEST_F(Decision, KeyOfSeventyNineCharactersIsCachedEightyIsNot)
{
    server_->reply(RatingServer::rated("1B"));
    const std::string host(70, 'h');
    const std::string fits = "/" + std::string(8, 'p');  // 70 + 9 = 79
    const std::string longer = fits + "q";               // 80
    EXPECT_EQ(check(host.c_str(), fits.c_str()), ZV_DECISION_ALLOW);
    EXPECT_EQ(check(host.c_str(), (fits + "?q=1").c_str()), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_TRUE(cache_has(host + fits));

    EXPECT_EQ(check(host.c_str(), longer.c_str()), ZV_DECISION_ALLOW);
    EXPECT_EQ(check(host.c_str(), longer.c_str()), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 3) << "a key too long is rated every time";
}

TEST_F(Decision, HostIsCutTo255Characters)
{
    server_->reply(RatingServer::rated("1B"));
    const std::string host(300, 'a');
    EXPECT_EQ(check(host.c_str(), "/"), ZV_DECISION_ALLOW);
    std::string req = server_->last_request();
    EXPECT_NE(req.find(std::string(255, 'a')), std::string::npos);
    EXPECT_EQ(req.find(std::string(256, 'a')), std::string::npos);
}

TEST_F(Decision, HostileInputGivesADecision)
{
    server_->reply(RatingServer::rated("27"));
    std::string big_path = "/" + std::string(10 * 1024, 'x');
    std::string binary_path = "/";
    for (int i = 1; i < 256; ++i) binary_path += static_cast<char>(i);
    std::string big_port(5000, '9');
    struct Input {
        const char *host, *path, *port;
    } inputs[] = {
        {"tools.example", big_path.c_str(), "80"},
        {"tools.example", binary_path.c_str(), "80"},
        {"tools.example", "http://", "80"},
        {"tools.example", "http://x", "80"},
        {"tools.example", "", "80"},
        {"tools.example", "/", big_port.c_str()},
        {"tools.example", "/", "-1"},
        {"tools.example", "/", "abc"},
        {"tools.example", "/", nullptr},
        {"", "/", "80"},
        {nullptr, nullptr, nullptr},
        {"1.2.3.4.5", "/", "80"},
        {"999.1.1.1", "/", "80"},
        {"\xff\xfe\x80", "/\xff", "\x01"},
    };
    for (const Input &in : inputs) {
        int code = zvUrlFilterCheck(client_address(), in.path, in.host, in.port, nullptr);
        EXPECT_TRUE(code == ZV_DECISION_ALLOW || code == ZV_DECISION_BLOCK_GLOBAL)
            << (in.host ? in.host : "(null)") << " " << code;
    }
}

TEST_F(Decision, ConcurrentProcessesShareCacheAndCounts)
{
    server_->reply(RatingServer::rated("27"));
    constexpr int kChildren = 4, kEach = 25;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string path = "/page" + std::to_string(i % 5);
                if (zvUrlFilterCheck(client_address(), path.c_str(), "tools.example", "80", nullptr) !=
                    ZV_DECISION_BLOCK_GLOBAL)
                    ++bad;
            }
            _exit(bad ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    StatisticsBlock s = stats();
    EXPECT_EQ(s.global_counts[kCodeHacking].attempts, static_cast<uint32_t>(kChildren * kEach));
    EXPECT_EQ(s.global_counts[kCodeHacking].blocked, static_cast<uint32_t>(kChildren * kEach));
    // Five keys; two processes may both miss one key at the same moment.
    EXPECT_GE(server_->requests(), 5);
    EXPECT_LE(server_->requests(), 5 * kChildren);
}

// A decision waiting for the rating service holds no lock: another process
// decides from the cache and counts meanwhile, and a decider killed while
// it waits leaves nothing behind.
TEST_F(Decision, NoLockIsHeldAcrossTheRemoteRating)
{
    server_->reply(RatingServer::rated("1B"));
    ASSERT_EQ(check("school.example", "/cached"), ZV_DECISION_ALLOW);
    ASSERT_EQ(server_->requests(), 1);

    server_->hold_answers(true);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zvUrlFilterCheck(client_address(), "/new", "school.example", "80", nullptr);
        _exit(0);
    }
    while (server_->requests() < 2) usleep(1000);

    // The child now waits for its answer (for up to url_rating_timeout).
    EXPECT_EQ(check("school.example", "/cached"), ZV_DECISION_ALLOW);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the cached decision waited for the remote one";

    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    server_->hold_answers(false);

    EXPECT_EQ(check("school.example", "/after"), ZV_DECISION_ALLOW);
    EXPECT_EQ(check("school.example", "/cached"), ZV_DECISION_ALLOW);
    EXPECT_EQ(server_->requests(), 3);
    EXPECT_EQ(stats().global_counts[15].attempts, 4u) << "0x1B is Education, code 15";
}

} // namespace

namespace {

ZvSiteLists g_site_lists;

int check_lists(const char *host, ZvDecisionNote *note, const char *path = "/")
{
    RatingResult r;
    memset(&r, 0, sizeof r);
    return zvUrlFilterCheckLists(client_address(), path, host, "80", &r, &g_site_lists, note);
}

// The parents' lists come after filtering off, a login needed, a pause and
// the service hosts, the block list before the allow list, both before any
// rating; neither is counted. Each step, in order.
TEST_F(Decision, SiteListsTakeTheirPlaceInTheOrder)
{
    zv_site_lists_clear(&g_site_lists);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, -1, ZV_SITE_ALLOW, "casino.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, -1, ZV_SITE_BLOCK, "unrated.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, -1, ZV_SITE_BLOCK, "casino.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, -1, ZV_SITE_BLOCK, ZV_RATING_HOST_DEFAULT), 0);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, 3, ZV_SITE_ALLOW, "school.example"), 0);
    ASSERT_EQ(zv_site_lists_put(&g_site_lists, 3, ZV_SITE_BLOCK, "video.example/watch"), 0);
    server_->reply(RatingServer::rated("0B"));
    ZvDecisionNote note;

    // Filtering off comes first.
    UrlFilterConfig.url_filter_enable = 0;
    EXPECT_EQ(check_lists("unrated.example", &note), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.how, ZV_HOW_RULE);
    UrlFilterConfig.url_filter_enable = 1;

    // Then a pause of the device (global mode).
    ClientRecord r = record();
    r.bypass_active = 1;
    r.login_duration = 600;
    r.bypass_end_time = dectest::real_now() + 600;
    put(r);
    EXPECT_EQ(check_lists("unrated.example", &note), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.how, ZV_HOW_PAUSE);
    EXPECT_EQ(note.mac_known, 1);
    EXPECT_EQ(memcmp(note.mac, kMac, 6), 0);
    r.bypass_active = 0;
    put(r);

    // Then the service hosts, whatever a list says.
    EXPECT_EQ(check_lists(ZV_RATING_HOST_DEFAULT, &note), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.how, ZV_HOW_RULE);

    // The default rules' block list: blocked at any hour, before its allow
    // list, without a rating, uncounted.
    EXPECT_EQ(check_lists("www.unrated.example", &note), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(note.how, ZV_HOW_LIST_BLOCK);
    EXPECT_EQ(note.profile, -1);
    EXPECT_EQ(check_lists("casino.example", &note), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(note.how, ZV_HOW_LIST_BLOCK);
    memset(UrlFilterConfig.default_profile.schedule, 0, sizeof UrlFilterConfig.default_profile.schedule);
    EXPECT_EQ(check_lists("unrated.example", &note), ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_EQ(check("unrated.example"), ZV_DECISION_ALLOW) << "without lists: the schedule is not active";
    memset(UrlFilterConfig.default_profile.schedule, 0xFF, sizeof UrlFilterConfig.default_profile.schedule);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(total_counts(stats()), 0u);

    // Per-user mode: a login needed comes before any list.
    UrlFilterConfig.per_user_setting = 1;
    EXPECT_EQ(check_lists("unrated.example", &note), ZV_DECISION_NO_LOGIN);
    EXPECT_EQ(note.how, ZV_HOW_LOGIN);
    EXPECT_EQ(note.profile, -2);

    // The logged-in user's own lists, not the default rules'.
    login(3, 0, 0, 0, dectest::real_now());
    EXPECT_EQ(check_lists("school.example", &note), ZV_DECISION_ALLOW);
    EXPECT_EQ(note.how, ZV_HOW_LIST_ALLOW);
    EXPECT_EQ(note.profile, 3);
    EXPECT_STREQ(note.user_name, "kid");
    EXPECT_EQ(check_lists("video.example", &note, "/watch?v=1"), ZV_DECISION_BLOCK_USER_IDLE);
    EXPECT_EQ(note.how, ZV_HOW_LIST_BLOCK);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(total_counts(stats()), 0u);

    // Not listed for this user: the rating decides, and counts.
    RatingResult rated;
    memset(&rated, 0, sizeof rated);
    EXPECT_EQ(zvUrlFilterCheckLists(client_address(), "/", "unrated.example", "80", &rated, &g_site_lists, &note),
              ZV_DECISION_BLOCK_USER_IDLE);
    EXPECT_EQ(note.how, ZV_HOW_RATED);
    EXPECT_EQ(rated.blk_c, static_cast<uint32_t>(kGambling));
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_EQ(stats().user_counts[3][kCodeGambling].blocked, 1u);
}

} // namespace
