// zvcheck, the integrators' question "what would the filter say?": the
// built program (through the emulator in a cross build) against published
// settings made for the case, the real client table, cache and statistics
// segments, and the decision tests' stand-in rating server on loopback.
#include "decision_fixture.h"
#include "portal_support.h"

#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace portaltest;

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun zvcheck(const std::string &args)
{
    std::string out_file = zvtest::path("zvcheck.out");
    std::string command =
        std::string(ZV_TEST_EMULATOR) + " '" + ZVCHECK_TOOL + "' " + args + " > '" + out_file + "' 2>&1";
    int status = zvtest::run(command);
    return {status, zvtest::read_file(out_file)};
}

class Zvcheck : public ::testing::Test {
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
        server_->reset();
        ASSERT_EQ(zvci_AddClient(client(), kMac, "tablet"), 0);
    }

    void store(bool per_user, bool enabled = true)
    {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"url_filter_enable", enabled ? "1" : "0"},
            {"per_user_setting", per_user ? "1" : "0"},
            {"url_filter_host", "127.0.0.1"},
            {"url_filter_host_port", std::to_string(server_->port())},
            {"url_cache_size", "64"},
            {"url_rating_timeout", "2"},
            {"user0_name", "kid"},
            {"user0_status", "1"},
            {"user0_category_preset", "5"},
            {"user0_category_custom", "07"},
            {"default_category_preset", "5"},
            {"default_category_custom", "0725"},
        };
        for (int d = 0; d < 7; ++d) {
            std::string n = std::to_string(d);
            keys.push_back({"user0_schedule_day_" + n, n});
            keys.push_back({"user0_schedule_time_start_" + n, "0"});
            keys.push_back({"user0_schedule_time_end_" + n, "47"});
            keys.push_back({"default_schedule_day_" + n, n});
            keys.push_back({"default_schedule_time_start_" + n, "0"});
            keys.push_back({"default_schedule_time_end_" + n, "47"});
        }
        make_store(keys);
        ASSERT_EQ(zvUrlCacheInit(64), 0);
    }

    static dectest::RatingServer *server_;
};

dectest::RatingServer *Zvcheck::server_ = nullptr;

bool has(const ToolRun &r, const std::string &text) { return r.out.find(text) != std::string::npos; }

TEST_F(Zvcheck, GlobalModeSaysTheCodeTheCategoriesAndWhetherTheCacheAnswered)
{
    store(false);
    server_->reply(dectest::RatingServer::rated("0b27"));
    ToolRun first = zvcheck("192.168.0.10 http://casino.example/play?x=1");
    EXPECT_EQ(first.status, ZV_DECISION_BLOCK_GLOBAL) << first.out;
    EXPECT_TRUE(has(first, "mode:       global")) << first.out;
    EXPECT_TRUE(has(first, "decision:   2 block (global mode)"));
    EXPECT_TRUE(has(first, std::string("categories: ") + gZvUrlFilterCatName[7] + " (service 0x0b), " +
                               gZvUrlFilterCatName[25] + " (service 0x27)"))
        << first.out;
    EXPECT_TRUE(has(first, "schedule:   the default profile's, filtering active now; 2 categories blocked"));
    EXPECT_TRUE(has(first, "rated by the rating service"));
    EXPECT_EQ(server_->requests(), 1);

    ToolRun second = zvcheck("192.168.0.10 casino.example/play?y=2");
    EXPECT_EQ(second.status, ZV_DECISION_BLOCK_GLOBAL);
    EXPECT_TRUE(has(second, "answered from the cache (key casino.example/play)")) << second.out;
    EXPECT_EQ(server_->requests(), 1) << "the second answer came from the cache";

    // A static file is decided before any rating.
    ToolRun gif = zvcheck("192.168.0.10 http://casino.example/a.gif");
    EXPECT_EQ(gif.status, ZV_DECISION_ALLOW);
    EXPECT_TRUE(has(gif, "not consulted"));
    EXPECT_TRUE(has(gif, "categories: not rated"));
}

TEST_F(Zvcheck, PerUserModeSaysWhoIsLoggedInAndWhoseScheduleGoverns)
{
    store(true);
    server_->reply(dectest::RatingServer::rated("0b"));
    ToolRun nobody = zvcheck("192.168.0.10 http://casino.example/");
    EXPECT_EQ(nobody.status, ZV_DECISION_NO_LOGIN);
    EXPECT_TRUE(has(nobody, "user:       nobody logged in")) << nobody.out;
    EXPECT_TRUE(has(nobody, "login needed: nobody is logged in"));

    ASSERT_EQ(zvci_LoginAt(kMac, "kid", 0, 0, 0, static_cast<int32_t>(time(nullptr))), 0);
    ToolRun kid = zvcheck("192.168.0.10 http://casino.example/");
    EXPECT_EQ(kid.status, ZV_DECISION_BLOCK_USER_IDLE) << kid.out;
    EXPECT_TRUE(has(kid, "user:       kid (index 0), logged in"));
    EXPECT_TRUE(has(kid, "schedule:   kid's own, filtering active now; 1 categories blocked"));
    EXPECT_TRUE(has(kid, "blocked by: ")) << kid.out;

    // An HTTPS URL is decided for its host and "/", as a TLS connection is.
    ToolRun tls = zvcheck("192.168.0.10 https://casino.example:8443/deep/path");
    EXPECT_TRUE(has(tls, "request:    host casino.example, port 8443, path /")) << tls.out;
    EXPECT_TRUE(has(tls, "answered from the cache"));
}

TEST_F(Zvcheck, FilteringOffAndBadArgumentsGiveTheirAnswers)
{
    store(false, false);
    ToolRun off = zvcheck("192.168.0.10 http://casino.example/");
    EXPECT_EQ(off.status, ZV_DECISION_ALLOW);
    EXPECT_TRUE(has(off, "mode:       filtering off"));
    EXPECT_EQ(server_->requests(), 0);

    const char *bad[] = {"", "192.168.0.10", "nothing http://x.example/", "192.168.0.10 ftp://x.example/",
                         "192.168.0.10 http://", "192.168.0.10 http://x.example:80a/", "1.2.3.4 a b"};
    for (const char *args : bad) EXPECT_EQ(zvcheck(args).status, 10) << args;
    // A client the table does not know is said so.
    ToolRun stranger = zvcheck("192.168.0.99 http://casino.example/");
    EXPECT_TRUE(has(stranger, "not in the client table"));
}

} // namespace
