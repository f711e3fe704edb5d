// Daily time budgets on the settings page, through the built program run
// as a CGI program: saving a budget in the stored form, the rows with
// today's figures from the usage block, adding time today, removing, and
// every refusal (bad minutes or scope, a stale page, a user changed
// meanwhile) with nothing written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "zvClientInfo.h"
#include "zvbudget.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvtest.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Budgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        gp::make_www(FIXTURE_DIR);
        std::string file = gp::www_dir() + "/html/parental1.htm";
        std::string page = zvtest::read_file(file);
        size_t at = page.find("</form>");
        ASSERT_NE(at, std::string::npos);
        page.insert(at, "<m id=\"ZVBUDGETROWS\">$$ZVBUDGETROWS$$</m>\n<m id=\"ZVBUDGETPROFILES\">$$ZVBUDGETPROFILES$$</m>\n"
                        "<m id=\"ZVDONE\">$$ZVDONE$$</m>\n<m id=\"ZVDEVICEROWS\">$$ZVDEVICEROWS$$</m>\n");
        std::ofstream(file, std::ios::trunc) << page;
        zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
        zvtest::write_file("etc/TZ", "UTC0");
        zvtest::remove_file("var/run/zvclients.tbl");
        gp::store_put({{"url_filter_enable", "1"}, {"per_user_setting", "0"}, {"idle_timeout", "1800"},
                       {"user1_name", "kid"}, {"user1_status", "1"}});
    }

    static Fields week(int weekday, int weekend)
    {
        Fields f;
        for (int d = 0; d < 7; ++d)
            f.push_back({"zv_budget_day_" + std::to_string(d), std::to_string(d == 0 || d == 6 ? weekend : weekday)});
        return f;
    }
    static gp::Response command(const std::string &submit, const std::string &profile, const std::string &index,
                                const Fields &more)
    {
        Fields f = {{"Submit", submit},         {"zv_budget_profile", profile}, {"zv_budget_index", index},
                    {"pcpwd1", "a"},            {"pcpwd2", "b"},                {"url_filter_enable", "1"},
                    {"per_user_setting", "0"},  {"idle_timeout", "1800"}};
        f.insert(f.end(), more.begin(), more.end());
        return gp::run_cgi(gp::form(f));
    }
    static gp::Response save(const std::string &profile, const std::string &scope, const std::string &old,
                             Fields more = {}, int weekday = 60)
    {
        Fields f = week(weekday, 120);
        f.push_back({"zv_budget_scope", scope});
        f.push_back({"zv_budget_old", old});
        f.insert(f.end(), more.begin(), more.end());
        return command("zv_budget_save", profile, "0", f);
    }
    static std::string marker(const gp::Response &r, const char *name) { return gp::markers(r.body)[name]; }
    static bool is_error(const gp::Response &r) { return r.body.find("<title>fixture error</title>") != std::string::npos; }
    static std::string error_message(const gp::Response &r) { return gp::html_unescape(marker(r, "ERROR_STR")); }
    static std::map<std::string, std::string> budgets() { return gp::store_module(ZV_BUDGET_STORE_MODULE); }
};

TEST_F(Budgets, SaveShowAddAndRemove)
{
    gp::Response r = save("-1", "19,29", "");
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(marker(r, "ZVDONE"), "budget_saved");
    EXPECT_EQ(budgets(), (std::map<std::string, std::string>{{"default_budget_0", "120 60 60 60 60 60 120;1929"}}));
    std::string rows = marker(r, "ZVBUDGETROWS");
    EXPECT_NE(rows.find("data-old=\"120 60 60 60 60 60 120;1929\""), std::string::npos) << rows;
    EXPECT_NE(rows.find("Games, News/Media"), std::string::npos) << rows;
    EXPECT_NE(rows.find("60 minutes on weekdays, 120 at the weekend"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<td class=\"budget_used\">0 of "), std::string::npos) << rows;

    // Today's figures come from the usage block the daemon counts in.
    int64_t now = time(nullptr);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(zv_budget_count(-1, 1, now), 0);
    r = command("zv_budget_add", "-1", "0", {{"zv_budget_minutes", "15"}});
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(marker(r, "ZVDONE"), "budget_added");
    rows = marker(r, "ZVBUDGETROWS");
    int weekday = 0;
    zv_budget_local_day(now, &weekday, nullptr);
    int allowed = (weekday == 0 || weekday == 6 ? 120 : 60) + 15;
    EXPECT_NE(rows.find("7 of " + std::to_string(allowed) + " minutes"), std::string::npos) << rows;
    EXPECT_NE(rows.find(std::to_string(allowed - 7) + " minutes</td>"), std::string::npos) << rows;
    EXPECT_TRUE(is_error(command("zv_budget_add", "-1", "0", {{"zv_budget_minutes", "45"}})));
    EXPECT_TRUE(is_error(command("zv_budget_add", "-1", "1", {{"zv_budget_minutes", "15"}}))) << "no such budget";

    // Each day its own value, all web use, for a user.
    Fields days = week(30, 30);
    days[3].second = "0";
    days.push_back({"zv_budget_scope", "all"});
    days.push_back({"zv_budget_old", ""});
    days.push_back({"zv_budget_user_old", "kid"});
    r = command("zv_budget_save", "1", "2", days);
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(budgets()["user1_budget_2"], "30 30 30 0 30 30 30;all");
    EXPECT_NE(marker(r, "ZVBUDGETROWS").find("Mon 30, Tue 30, Wed 0"), std::string::npos);
    EXPECT_NE(marker(r, "ZVBUDGETROWS").find("<td class=\"budget_who\">kid</td>"), std::string::npos)
        << marker(r, "ZVBUDGETROWS");

    r = command("zv_budget_remove", "-1", "0", {{"zv_budget_old", "120 60 60 60 60 60 120;1929"}});
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(budgets().count("default_budget_0"), 0u);
    EXPECT_NE(marker(r, "ZVBUDGETPROFILES").find("data-free=\"0\""), std::string::npos);
}

// The devices section shows each device's daily time: in global mode the
// rules for every device.
TEST_F(Budgets, DevicesShowTheirDailyTime)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x31};
    ASSERT_EQ(zvci_AddClient(inet_addr("192.168.0.31"), mac, "tablet"), 0);
    ASSERT_FALSE(is_error(save("-1", "19", "")));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(zv_budget_count(-1, 1, time(nullptr)), 0);
    gp::Response page = gp::run_cgi("", "", "GET");
    int weekday = 0;
    zv_budget_local_day(time(nullptr), &weekday, nullptr);
    int allowed = weekday == 0 || weekday == 6 ? 120 : 60;
    EXPECT_NE(marker(page, "ZVDEVICEROWS")
                  .find("Daily time for Games: 4 of " + std::to_string(allowed) + " minutes used, " +
                        std::to_string(allowed - 4) + " left"),
              std::string::npos)
        << marker(page, "ZVDEVICEROWS");
}

TEST_F(Budgets, RefusalsWriteNothing)
{
    ASSERT_FALSE(is_error(save("-1", "all", "")));
    const std::string before = zvtest::read_file(zv_path(ZV_PATH_CONF));
    struct Case {
        gp::Response r;
        const char *words;
    } cases[] = {
        {save("-1", "all", ""), "changed elsewhere"},                          // the page did not know the budget
        {save("-1", "all", "1 1 1 1 1 1 1;all"), "changed elsewhere"},         // nor this one
        {save("-1", "", "120 60 60 60 60 60 120;all"), "at least one category"},
        {save("-1", "52", "120 60 60 60 60 60 120;all"), "at least one category"},
        {save("-1", "all", "120 60 60 60 60 60 120;all", {}, 1441), "0 to 1440"},
        {save("1", "all", "", {{"zv_budget_user_old", "someone"}}), "changed elsewhere meanwhile"},
        {save("4", "all", "", {{"zv_budget_user_old", ""}}), "changed elsewhere meanwhile"},
        {command("zv_budget_save", "-1", "3", week(1, 1)), "Read html variable failed"},
        {command("zv_budget_remove", "10", "0", {}), "Read html variable failed"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(is_error(c.r)) << c.words;
        EXPECT_NE(error_message(c.r).find(c.words), std::string::npos) << error_message(c.r);
    }
    EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), before);

    // Without the page token nothing is done at all.
    gp::with_token = false;
    gp::Response r = save("-1", "all", "120 60 60 60 60 60 120;all");
    gp::with_token = true;
    EXPECT_TRUE(is_error(r));
    EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), before);
}

} // namespace
