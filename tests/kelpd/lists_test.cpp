// The parents' site lists through the built daemon: a site on the allow
// list goes through although its rating is blocked (and the rating service
// is not asked), one on the block list gets the list's block page over
// HTTP and CONNECT alike, and a reload takes changed lists up.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "decision_fixture.h"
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
}

} // namespace
