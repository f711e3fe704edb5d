// Faults: a decision process killed in the middle of a stalled rating, a
// stalled rating server while cached pages keep flowing, and reload
// storms under load, with the real daemon and real processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

class FaultsTest : public OriginTest {
protected:
    void add_pages() override
    {
        for (const char *name : {"index.html", "stalled", "after", "slow-one", "slow-two"})
            std::ofstream(docroot_ + "/" + name) << "<p>the origin's page</p>\n";
    }
    void TearDown() override { rating_.hold_answers(false); }

    std::string get(const std::string &path) const
    {
        return "GET " + httpd_->url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    int ask(const std::string &path)
    {
        int fd = connect_to(kelpd_.proxy_port());
        if (fd >= 0) send_all(fd, get(path));
        return fd;
    }
    bool wait_ratings(int n)
    {
        for (int k = 0; k < 500; ++k) {
            if (rating_.requests() >= n) return true;
            usleep(10000);
        }
        return false;
    }
};

// The request held by a decision process that dies gets the answer of the
// deny_on_error rule, and the pool is whole again.
TEST_F(FaultsTest, KilledDecisionProcessLeavesNoRequestHanging)
{
    struct Case {
        const char *deny_on_error;
        int status;
    } cases[] = {{"1", 403}, {"0", 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("deny_on_error ") + c.deny_on_error);
        zvtest::clear_ipc();
        rating_.reset();
        rating_.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
        write_store(filtering_store(rating_.port(), kBlocked, {{"url_filtering.deny_on_error", c.deny_on_error}}));
        ASSERT_TRUE(kelpd_.start({"--deciders=2"})) << kelpd_.log();
        ASSERT_EQ(kelpd_.children().size(), 2u);

        rating_.hold_answers(true);
        int fd = ask("/stalled");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_ratings(1)) << "the rating never started";
        // Both quick processes and the slow one that holds the rating.
        std::vector<pid_t> before = kelpd_.children();
        ASSERT_EQ(before.size(), 3u);
        for (pid_t p : before) kill(p, SIGKILL);
        Response r = read_response(fd, 10000);
        rating_.hold_answers(false);
        EXPECT_TRUE(r.complete) << kelpd_.log();
        EXPECT_EQ(r.status, c.status) << r.head;
        close(fd);

        // A killed process is still listed for a while as it exits (long
        // for a sanitizer build, whose mappings take time to go): the wait
        // is for two processes of which none is one of the killed.
        auto replaced = [&before](const std::vector<pid_t> &now) {
            for (pid_t p : now)
                if (std::count(before.begin(), before.end(), p) != 0) return false;
            return now.size() >= 2;
        };
        std::vector<pid_t> after;
        for (int k = 0; k < 1000; ++k) {
            after = kelpd_.children();
            if (replaced(after)) break;
            usleep(10000);
        }
        ASSERT_GE(after.size(), 2u);
        EXPECT_TRUE(kelpd_.wait_log("was killed by signal 9", 3)) << kelpd_.log();
        EXPECT_NE(kelpd_.log().find(std::string("it held the request for 127.0.0.1 of 127.0.0.1, answered ") +
                                    (c.status == 403 ? "blocked" : "allowed")),
                  std::string::npos)
            << kelpd_.log();
        for (pid_t p : after) EXPECT_EQ(std::count(before.begin(), before.end(), p), 0) << "a replaced process";
        // The fresh processes decide as before.
        int again = ask("/after");
        Response a = read_response(again);
        close(again);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(kelpd_.stop());
    }
}

TEST_F(FaultsTest, CachedPagesFlowWhileTheRatingServerStalls)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=3"})) << kelpd_.log();
    int warm = ask("/index.html?cached");
    ASSERT_EQ(read_response(warm).status, 200);
    close(warm);
    ASSERT_EQ(rating_.requests(), 1);

    rating_.hold_answers(true);
    int slow1 = ask("/slow-one");
    int slow2 = ask("/slow-two");
    ASSERT_TRUE(wait_ratings(2));
    // Two ratings stall; the cached page is answered all the same, while
    // neither stalled request has had an answer.
    for (int k = 0; k < 5; ++k) {
        int fd = ask("/index.html?cached");
        Response r = read_response(fd, 10000);
        close(fd);
        EXPECT_EQ(r.status, 200);
    }
    struct pollfd p[2] = {{slow1, POLLIN, 0}, {slow2, POLLIN, 0}};
    EXPECT_EQ(poll(p, 2, 0), 0) << "a stalled request was answered before its rating";
    EXPECT_EQ(rating_.requests(), 2) << "the cached page was rated again";
    rating_.hold_answers(false);
    EXPECT_EQ(read_response(slow1, 15000).status, 200);
    EXPECT_EQ(read_response(slow2, 15000).status, 200);
    close(slow1);
    close(slow2);
}

// While every decision process is stalled, clients that ask and leave
// must not fill the decision queue for good: more of them than the queue
// has places, and the next request is still answered.
TEST_F(FaultsTest, ClientsLeavingWhileDecisionsStallDoNotFillTheQueue)
{
    if (std::string(KELPD_EMULATOR).size()) GTEST_SKIP() << "thousands of connections: native only";
    write_store(filtering_store(rating_.port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=1"})) << kelpd_.log();
    rating_.hold_answers(true);
    int first = ask("/stalled");
    ASSERT_TRUE(wait_ratings(1));
    // Two that wait in the queue, then many that ask and go.
    int waiting[2] = {ask("/after"), ask("/slow-one")};
    usleep(200000);
    for (int k = 0; k < 5000; ++k) {
        int fd = ask("/slow-two");
        ASSERT_GE(fd, 0);
        close(fd);
    }
    rating_.hold_answers(false);
    EXPECT_EQ(read_response(first, 15000).status, 200);
    close(first);
    for (int fd : waiting) {
        Response r = read_response(fd, 15000);
        close(fd);
        EXPECT_EQ(r.status, 200) << "a waiting request was lost\n" << kelpd_.log();
    }
}

TEST_F(FaultsTest, ReloadStormUnderLoad)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=2"})) << kelpd_.log();
    std::vector<pid_t> deciders = kelpd_.children();
    pid_t stormer = fork();
    if (stormer == 0) {
        for (int k = 0; k < 200; ++k) {
            kill(-kelpd_.pid(), SIGHUP); // the group, as the settings page does
            usleep(5000);
        }
        _exit(0);
    }
    std::vector<std::string> requests;
    for (int k = 0; k < 20; ++k) requests.push_back(get("/index.html?" + std::to_string(k % 5)));
    requests.push_back(get("/index.html"));
    LoadResult r = drive_load(kelpd_.proxy_port(), requests, 20, 60, 60000);
    waitpid(stormer, nullptr, 0);
    EXPECT_EQ(r.errors, 0) << r.first_error << "\n" << kelpd_.log().substr(0, 2000);
    EXPECT_EQ(r.answered, 20 * 60);
    std::vector<pid_t> now = kelpd_.children();
    for (pid_t p : deciders)
        EXPECT_EQ(std::count(now.begin(), now.end(), p), 1) << "the decision processes lived through it";
    EXPECT_TRUE(kelpd_.wait_log("filter settings loaded", 2));

    // After the storm the last settings are the ones in use: the category
    // of the cached rating is now blocked.
    write_store(filtering_store(rating_.port(), allowed_service(kBlocked)));
    int loads = 0;
    for (size_t at = kelpd_.log().find("filter settings loaded"); at != std::string::npos;
         at = kelpd_.log().find("filter settings loaded", at + 1))
        ++loads;
    kill(kelpd_.pid(), SIGHUP);
    ASSERT_TRUE(kelpd_.wait_log("filter settings loaded", loads + 1));
    int fd = ask("/index.html");
    Response b = read_response(fd);
    close(fd);
    EXPECT_EQ(b.status, 403);
}

} // namespace
