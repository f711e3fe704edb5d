// The pages the program writes for a fixed store, statistics block and
// template set, compared byte for byte with the pages kept beside this
// test (golden/*.page). The renderer and the template engine may change
// how they work; the bytes of a page may not. ZV_GOLDEN_WRITE=1 in the
// environment writes the pages afresh instead of comparing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "zvfilter.h"
#include "zvtest.h"

#ifndef GOLDEN_DIR
#error "GOLDEN_DIR must name the folder of the golden pages"
#endif

namespace {

using Keys = std::map<std::string, std::string>;

const std::string kHashA = "0123456789abcdef0123456789abcdef";

// Nine users of every kind the page shows differently, a full default
// schedule and values that need escaping.
Keys golden_store()
{
    Keys k = {
        {"url_filter_enable", "1"},          {"per_user_setting", "1"},
        {"idle_timeout", "1800"},            {"superuser_pass", kHashA},
        {"user0_pass", kHashA},              {"default_category_preset", "5"},
        {"default_category_custom", "000102031425"},
    };
    for (int i = 0; i < 10; ++i) {
        std::string s = std::to_string(i);
        k["default_schedule_day_" + s] = std::to_string(i % 8);
        k["default_schedule_time_start_" + s] = std::to_string(i * 4);
        k["default_schedule_time_end_" + s] = std::to_string(i * 4 + 3);
    }
    const char *names[] = {"", "kid", "Tom & <Jerry>", "it's", "teen", "guest", "", "x", "longname-abcdefghijklmnopqrstuv"};
    for (int u = 1; u <= 9; ++u) {
        std::string p = "user" + std::to_string(u);
        const char *name = names[u - 1];
        if (!*name) continue;
        k[p + "_name"] = name;
        k[p + "_pass"] = kHashA;
        k[p + "_status"] = u == 5 ? "0" : "1";
        k[p + "_category_preset"] = std::to_string(u % 6);
        k[p + "_category_custom"] = u % 2 ? "0507" : "";
        for (int i = 0; i < u; ++i) {
            std::string s = std::to_string(i);
            k[p + "_schedule_day_" + s] = std::to_string((i + u) % 8);
            k[p + "_schedule_time_start_" + s] = std::to_string(i);
            k[p + "_schedule_time_end_" + s] = std::to_string(i + 10);
        }
    }
    return k;
}

void count_requests()
{
    // Global and per-user counts at shown and hidden categories.
    CategoryFlags none = {};
    CategoryFlags all = {};
    for (auto &f : all) f = 1;
    for (uint32_t s = 0; s < 30; ++s)
        for (uint32_t t = 0; t < s % 7; ++t) {
            zvAddUrlFilterStatisticCount(s, gZvUrlFilterDefinedCatMap, t % 2 ? all : none, "", -1);
            zvAddUrlFilterStatisticCount(s, gZvUrlFilterDefinedCatMap, t % 3 ? all : none, "kid", 1);
            zvAddUrlFilterStatisticCount(s, gZvUrlFilterDefinedCatMap, none, "teen", 4);
        }
}

struct Page {
    const char *file;
    std::string body;
    std::string query;
    const char *method;
};

std::vector<Page> golden_requests()
{
    std::string users;
    for (int u = 1; u <= 9; ++u) {
        std::string p = "user" + std::to_string(u);
        users += "&" + p + "_name=n" + std::to_string(u) + "&" + p + "_status=1&" + p + "_category_preset=2&" + p +
                 "_category_custom=0102";
    }
    std::string pw = "&pcpwd1=" + kHashA + "&pcpwd2=" + kHashA;
    return {
        {"main_stored.page", "", "", "GET"},
        {"main_submitted.page",
         "Submit=cancel_parental_setting&url_filter_enable=0&per_user_setting=0&idle_timeout=77" + pw, "", "POST"},
        {"main_users.page",
         "Submit=cancel_add_or_edit_user&url_filter_enable=1&per_user_setting=1&idle_timeout=600&relogin=1"
         "&default_category_preset=3&default_category_custom=%22%3E" + pw + users, "", "POST"},
        {"edit_add.page",
         "Submit=add_user&url_filter_enable=1&per_user_setting=1&idle_timeout=600&relogin=1"
         "&ParentalControlsEditUserIndex=-1" + pw + users, "", "POST"},
        {"edit_user.page",
         "Submit=edit_user&url_filter_enable=1&per_user_setting=1&idle_timeout=600&relogin=0"
         "&ParentalControlsEditUserIndex=3&user3_pass=" + kHashA + pw + users, "", "POST"},
        {"error.page", "Submit=add_user", "", "POST"},
    };
}

TEST(GuardpanelGolden, PagesAreByteForByteThoseKept)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    zvtest::clear_ipc();
    gp::make_www(GOLDEN_DIR);
    zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
    zvtest::write_file("etc/TZ", "UTC0");
    gp::store_put(golden_store());
    count_requests();

    const bool write = getenv("ZV_GOLDEN_WRITE") && *getenv("ZV_GOLDEN_WRITE") == '1';
    for (const Page &p : golden_requests()) {
        gp::Response r = gp::run_cgi(p.body, p.query, p.method);
        ASSERT_EQ(r.exit_status, 0) << p.file;
        std::string page = r.body;
        std::string kept = std::string(GOLDEN_DIR) + "/" + p.file;
        if (write) {
            std::ofstream(kept, std::ios::binary | std::ios::trunc) << page;
            continue;
        }
        std::string expected = zvtest::read_file(kept);
        ASSERT_FALSE(expected.empty()) << kept;
        EXPECT_EQ(page.size(), expected.size()) << p.file;
        EXPECT_TRUE(page == expected) << p.file << ": the page differs from the kept one";
    }
}

} // namespace
