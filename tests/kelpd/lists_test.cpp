// The parents' site lists through the built daemon: a site on the allow
// list goes through although its rating is blocked (and the rating service
// is not asked), one on the block list gets the list's block page over
// HTTP and CONNECT alike, and a reload takes changed lists up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "decision_fixture.h"
#include "zvactivitylog.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x21; // service number of the blocked category (Games)

class ListsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        std::string why = zvtest::Httpd::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/zvactivity.log");
        std::string docroot = zvtest::path("docroot");
        zvtest::run("mkdir -p '" + docroot + "'");
        zvtest::write_file("docroot/index.html", "<p>the origin's page</p>\n");
        httpd_ = std::make_unique<zvtest::Httpd>(zvtest::path("httpd"));
        ASSERT_TRUE(httpd_->start(docroot)) << httpd_->error_log();
        zvtest::write_file("etc/hosts", "127.0.0.1 school.example www.school.example unrated.example\n");
        rating_.reply(dectest::RatingServer::rated(hex2(kBlocked)));
        store({{"site_lists.default_allow_0", "school.example"}, {"site_lists.default_block_0", "unrated.example"}});
        ASSERT_TRUE(kelpd_.start({"--deciders=2"})) << kelpd_.log();
    }

    void store(const Rows &lists) { write_store(filtering_store(rating_.port(), kBlocked, lists)); }

    Response get(const std::string &host)
    {
        Response r;
        int fd = connect_to(kelpd_.proxy_port());
        if (fd < 0) return r;
        std::string port = std::to_string(httpd_->port());
        send_all(fd, "GET http://" + host + ":" + port + "/index.html HTTP/1.1\r\nHost: " + host + ":" + port +
                         "\r\n\r\n");
        r = read_response(fd);
        close(fd);
        return r;
    }

    void reload_and_wait()
    {
        std::string log = kelpd_.log();
        int before = 0;
        for (size_t at = log.find("filter settings loaded"); at != std::string::npos;
             at = log.find("filter settings loaded", at + 1))
            ++before;
        kill(kelpd_.pid(), SIGHUP);
        ASSERT_TRUE(kelpd_.wait_log("filter settings loaded", before + 1)) << kelpd_.log();
    }

    static std::vector<ZvLogRecord> log_lines()
    {
        std::vector<ZvLogRecord> out(ZV_LOG_CAPACITY);
        ZvLog log;
        if (zv_log_open_reader(&log, zvtest::path("var/run/zvactivity.log").c_str()) != 0) return {};
        out.resize(static_cast<size_t>(zv_log_read(&log, out.data(), static_cast<int>(out.size()))));
        zv_log_close(&log);
        return out;
    }

    dectest::RatingServer rating_;
    std::unique_ptr<zvtest::Httpd> httpd_;
    Kelpd kelpd_;
};

TEST_F(ListsTest, AllowedAndBlockedByTheListsAndReloaded)
{
    Response allowed = get("www.school.example");
    EXPECT_EQ(allowed.status, 200) << allowed.head;
    EXPECT_EQ(allowed.body, "<p>the origin's page</p>\n");
    EXPECT_EQ(rating_.requests(), 0) << "an allowed site is not rated";

    Response blocked = get("unrated.example");
    EXPECT_EQ(blocked.status, 403);
    EXPECT_NE(blocked.body.find("blocked by your parents&#39; list"), std::string::npos) << blocked.body;
    EXPECT_EQ(blocked.body.find("Games"), std::string::npos) << "a list block names no category";
    EXPECT_EQ(rating_.requests(), 0);

    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "CONNECT unrated.example:443 HTTP/1.1\r\nHost: unrated.example:443\r\n\r\n"));
    Response tunnel = read_response(fd);
    close(fd);
    EXPECT_EQ(tunnel.status, 403);
    EXPECT_NE(tunnel.body.find("parents&#39; list"), std::string::npos);

    // The lists change and the daemon is told: the school is rated again.
    store({{"site_lists.default_block_0", "unrated.example"}});
    reload_and_wait();
    Response rated = get("school.example");
    EXPECT_EQ(rated.status, 403);
    EXPECT_NE(rated.body.find("Games"), std::string::npos) << rated.body;
    EXPECT_EQ(rating_.requests(), 1);

    // Every decision is in the activity log, newest first, with its host
    // alone and how the request came.
    std::vector<ZvLogRecord> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    struct Want {
        const char *host;
        int result, via;
    } want[] = {
        {"school.example", ZV_LOG_BLOCKED_CATEGORY, ZV_LOG_VIA_HTTP},
        {"unrated.example", ZV_LOG_BLOCKED_LIST, ZV_LOG_VIA_CONNECT},
        {"unrated.example", ZV_LOG_BLOCKED_LIST, ZV_LOG_VIA_HTTP},
        {"www.school.example", ZV_LOG_ALLOWED_LIST, ZV_LOG_VIA_HTTP},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(lines[i].host, want[i].host) << i;
        EXPECT_EQ(lines[i].result, want[i].result) << i;
        EXPECT_EQ(lines[i].via, want[i].via) << i;
        EXPECT_EQ(lines[i].profile, -1) << i;
        EXPECT_EQ(lines[i].client, inet_addr("127.0.0.1"));
    }
    EXPECT_EQ(lines[0].service, kBlocked);
}

// The daemon and its decision processes killed with SIGKILL in the middle
// of a burst: every line the log shows is one of the decisions made.
TEST_F(ListsTest, AKilledDaemonLeavesOnlyRealDecisionsInTheLog)
{
    std::string port = std::to_string(httpd_->port());
    std::vector<std::string> requests;
    for (const char *host : {"school.example", "www.school.example"})
        requests.push_back(std::string("GET http://") + host + ":" + port + "/index.html HTTP/1.1\r\nHost: " + host +
                           ":" + port + "\r\n\r\n");
    pid_t load = fork();
    ASSERT_GE(load, 0);
    if (load == 0) {
        drive_load(kelpd_.proxy_port(), requests, 20, 100000, 20000);
        _exit(0);
    }
    // Once the burst is well under way.
    for (int i = 0; i < 200 && log_lines().size() < 500; ++i) usleep(10000);
    std::vector<pid_t> all = kelpd_.children();
    all.push_back(kelpd_.pid());
    for (pid_t pid : all) kill(pid, SIGKILL);
    kill(load, SIGKILL);
    waitpid(load, nullptr, 0);
    usleep(100000);

    std::vector<ZvLogRecord> lines = log_lines();
    EXPECT_GE(lines.size(), 500u);
    for (const ZvLogRecord &r : lines) {
        std::string host = r.host;
        ASSERT_TRUE(host == "school.example" || host == "www.school.example") << host;
        ASSERT_EQ(r.result, ZV_LOG_ALLOWED_LIST);
        ASSERT_EQ(r.via, ZV_LOG_VIA_HTTP);
        ASSERT_EQ(r.client, inet_addr("127.0.0.1"));
    }
}

} // namespace
