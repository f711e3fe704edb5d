// What the portal writes is what the real decision reads in another
// process: a login makes the next request of the device filtered with the
// user's profile and counted for that user, a logout brings the login code
// back, and a parents' pause lets a blocked site through until its end.
// The decisions run in forked processes against the real client table,
// cache and statistics segments and a stand-in rating server on loopback.
#include "decision_fixture.h"
#include "portal_support.h"

#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace portaltest;

namespace {

constexpr int kGamblingService = 0x0B; // category code 7
constexpr int kGamblingCode = 7;

// One decision in a process of its own, which takes the published
// configuration as a daemon's decision process does. Its exit code is the
// decision's result.
int decide(const char *host, const char *path)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct UrlFilterConfig copy;
        if (CopyUrlConfToLocal(&copy) != 0) _exit(100);
        memcpy(&UrlFilterConfig, &copy, sizeof copy);
        RatingResult result;
        memset(&result, 0, sizeof result);
        _exit(zvUrlFilterCheck(client(), path, host, "80", &result));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::pair<std::string, std::string>> base_keys(uint16_t port)
{
    std::vector<std::pair<std::string, std::string>> keys = {
        {"url_filter_enable", "1"},
        {"url_filter_host", "127.0.0.1"},
        {"url_filter_host_port", std::to_string(port)},
        {"url_cache_size", "64"},
        {"url_rating_timeout", "2"},
        {"superuser_pass", md5_hex("parentpw")},
        {"user0_name", "kid"},
        {"user0_status", "1"},
        {"user0_pass", md5_hex("kidpw")},
        {"user0_category_preset", "5"},
        {"user0_category_custom", "07"},
        {"default_category_preset", "5"},
        {"default_category_custom", "0107"},
        {"kelpd.pause_durations", "2"},
    };
    for (int d = 0; d < 7; ++d) {
        std::string n = std::to_string(d);
        for (std::string who : {"default", "user0"}) {
            keys.push_back({who + "_schedule_day_" + n, n});
            keys.push_back({who + "_schedule_time_start_" + n, "0"});
            keys.push_back({who + "_schedule_time_end_" + n, "47"});
        }
    }
    return keys;
}

class PortalProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dectest::private_network();
        server_ = new dectest::RatingServer();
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
        zvportal_reset_tries();
        server_->reset();
        ASSERT_EQ(zvci_AddClient(client(), kMac, "tablet"), 0);
    }

    void store(bool per_user)
    {
        auto keys = base_keys(server_->port());
        keys.push_back({"per_user_setting", per_user ? "1" : "0"});
        make_store(keys);
        ASSERT_EQ(zvUrlCacheInit(64), 0);
    }

    static dectest::RatingServer *server_;
};

dectest::RatingServer *PortalProcess::server_ = nullptr;

StatisticsBlock stats()
{
    StatisticsBlock block;
    memset(&block, 0, sizeof block);
    zvGetURLStatisticCount(&block, sizeof block);
    return block;
}

TEST_F(PortalProcess, ALoginWrittenByThePortalIsFilteredWithTheUsersProfile)
{
    store(true);
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", kGamblingService);
    server_->reply(dectest::RatingServer::rated(hex));
    EXPECT_EQ(decide("casino.example", "/"), ZV_DECISION_NO_LOGIN);

    // The device is sent to the login page, logs in there as "kid".
    time_t now = time(nullptr);
    static char out[ZVPORTAL_ANSWER_MAX];
    Response redirect = parse(out, zvportal_login_redirect(client(), ZV_DECISION_NO_LOGIN, "http://casino.example/",
                                                           kBase, out, sizeof out));
    ASSERT_EQ(redirect.status, 302);
    Call page;
    page.target = redirect.headers["location"].substr(strlen(kBase));
    page.now = now;
    Response form = handle(page);
    Call login;
    login.method = "POST";
    login.target = "/login";
    login.now = now;
    login.body = "token=" + form_escape(input_value(form.body, "token")) + "&to=" +
                 form_escape(input_value(form.body, "to")) + "&sig=" + input_value(form.body, "sig") +
                 "&user=kid&password=kidpw";
    Response done = handle(login);
    ASSERT_EQ(done.status, 303);
    EXPECT_EQ(done.headers["location"], "http://casino.example/");

    // Another process now decides with kid's profile: gambling blocked,
    // while the category the default profile also blocks passes.
    EXPECT_EQ(decide("casino.example", "/"), ZV_DECISION_BLOCK_USER_IDLE);
    StatisticsBlock s = stats();
    EXPECT_EQ(s.user_counts[0][kGamblingCode].blocked, 1u);
    EXPECT_EQ(s.global_counts[kGamblingCode].blocked, 0u);
    server_->reply(dectest::RatingServer::rated("01"));
    EXPECT_EQ(decide("news.example", "/"), ZV_DECISION_ALLOW);

    // Logged out through the portal: the login code again.
    Call home;
    home.now = now;
    Response device = handle(home);
    Call logout;
    logout.method = "POST";
    logout.target = "/logout";
    logout.now = now;
    logout.body = "token=" + form_escape(input_value(device.body, "token"));
    ASSERT_EQ(handle(logout).status, 303);
    EXPECT_EQ(decide("news.example", "/"), ZV_DECISION_NO_LOGIN);
}

TEST_F(PortalProcess, AParentsPauseLetsABlockedSiteThroughUntilItsEnd)
{
    store(false);
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", kGamblingService);
    server_->reply(dectest::RatingServer::rated(hex));
    EXPECT_EQ(decide("casino.example", "/"), ZV_DECISION_BLOCK_GLOBAL);

    time_t now = time(nullptr);
    char fragment[8192];
    int n = zvportal_pause_form_from(fragment, sizeof fragment, client(), "http://casino.example/", kBase, nullptr, now);
    ASSERT_GT(n, 0);
    Call pause;
    pause.method = "POST";
    pause.target = "/pause";
    pause.now = now;
    pause.body = "token=" + form_escape(input_value(fragment, "token")) + "&to=" + form_escape(input_value(fragment, "to")) +
                 "&sig=" + input_value(fragment, "sig") + "&duration=2&password=parentpw";
    Response r = handle(pause);
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.headers["location"], "http://casino.example/");

    EXPECT_EQ(decide("casino.example", "/"), ZV_DECISION_ALLOW);
    // The pause ends on time; the decision then clears it and filters again.
    while (time(nullptr) <= now + 2) usleep(100 * 1000);
    EXPECT_EQ(decide("casino.example", "/"), ZV_DECISION_BLOCK_GLOBAL);
    ClientRecord rec;
    ASSERT_EQ(zvci_GetClient(kMac, &rec), 0);
    EXPECT_EQ(rec.bypass_active, 0);
}

} // namespace
