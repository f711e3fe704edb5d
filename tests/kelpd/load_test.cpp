// Load, bounded in count and time: 200 keep-alive clients at once, 50
// requests each, through kelpd to lighttpd with every request decided
// (from the cache after the first of each page), without one error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;

TEST(LoadTest, TwoHundredKeepAliveClientsFiftyRequestsEach)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    std::string why = zvtest::Httpd::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    zvtest::clear_ipc();
    std::string docroot = zvtest::path("docroot");
    zvtest::run("mkdir -p '" + docroot + "'");
    std::vector<std::string> requests;
    zvtest::Httpd httpd(zvtest::path("httpd"));
    for (int k = 0; k < 8; ++k) std::ofstream(docroot + "/page" + std::to_string(k)) << std::string(1000 + 700 * k, 'p');
    ASSERT_TRUE(httpd.start(docroot)) << httpd.error_log();
    for (int k = 0; k < 8; ++k)
        requests.push_back("GET " + httpd.url("/page" + std::to_string(k)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    dectest::RatingServer rating;
    rating.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
    write_store(filtering_store(rating.port(), kBlocked));
    Kelpd kelpd;
    // Every client is one address here: the whole table is its share.
    ASSERT_TRUE(kelpd.start({"--deciders=4", "--device_share=4096"})) << kelpd.log();

    LoadResult r = drive_load(kelpd.proxy_port(), requests, 200, 50, 120000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.errors, 0) << r.first_error << "\n" << kelpd.log();
    EXPECT_EQ(r.answered, 200 * 50);
    EXPECT_LE(rating.requests(), 8 * 4) << "pages are rated once each, give or take the races of a cold cache";
    EXPECT_TRUE(kelpd.stop());
}

} // namespace
