// The built settings page program, run the way the web server runs it: form
// in, store file, hook log, daemon signal and page out. The page templates
// are the fixtures, which show every marker's value between <m id=...>
// tags so that each can be read back exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "qDecoder.h"
#include "zvClientInfo.h"
#include "zvPageGuard.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvtest.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Keys = std::map<std::string, std::string>;

const std::string kPlaceholder = "5e0f7a91c3d84b62e1a09f7d3c6b2e45";
const std::string kHashA = "0123456789abcdef0123456789abcdef";

// A stand-in daemon: its own process group, records every SIGHUP.
class StandInDaemon {
public:
    StandInDaemon()
    {
        if (pipe(report_) != 0) abort();
        int ready[2];
        if (pipe(ready) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_NAME, "kelpd"); // the page signals only the filtering daemon
            g_fd = report_[1];
            signal(SIGHUP, [](int) { (void)!write(g_fd, "H", 1); });
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(report_[1]);
        char r;
        (void)!read(ready[0], &r, 1);
        close(ready[0]);
        close(ready[1]);
        zvtest::write_file("var/run/kelpd.pid", std::to_string(pid_) + "\n");
    }
    ~StandInDaemon()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(report_[0]);
        zvtest::remove_file("var/run/kelpd.pid");
    }
    // How many SIGHUPs arrived so far: waits (up to 3 s) for at least
    // `expected` of them, then a little longer for any extra one.
    int hups(int expected)
    {
        fcntl(report_[0], F_SETFL, O_NONBLOCK);
        for (int waited = 0;; waited += 10) {
            char buf[16];
            ssize_t n;
            while ((n = read(report_[0], buf, sizeof buf)) > 0) count_ += static_cast<int>(n);
            if (waited >= 3000 || (count_ >= expected && waited >= 50)) return count_;
            usleep(10 * 1000);
        }
    }

private:
    static inline int g_fd = -1;
    pid_t pid_;
    int report_[2];
    int count_ = 0;
};

// The base store every test starts from: filtering on, one user (1) with a
// two-entry schedule, the default schedule with a gap.
const Keys kBaseStore = {
    {"url_filter_enable", "1"},
    {"per_user_setting", "1"},
    {"idle_timeout", "1800"},
    {"superuser_pass", kHashA},
    {"user0_pass", kHashA},
    {"default_category_preset", "5"},
    {"default_category_custom", "0001"},
    {"default_schedule_day_0", "1"},
    {"default_schedule_time_start_0", "16"},
    {"default_schedule_time_end_0", "36"},
    {"default_schedule_day_1", "7"},
    {"default_schedule_time_start_1", "0"},
    {"default_schedule_time_end_1", "0"},
    {"default_schedule_day_4", "6"},
    {"default_schedule_time_start_4", "2"},
    {"default_schedule_time_end_4", "3"},
    {"user1_name", "kid"},
    {"user1_pass", kHashA},
    {"user1_status", "1"},
    {"user1_category_preset", "2"},
    {"user1_category_custom", ""},
    {"user1_schedule_day_0", "0"},
    {"user1_schedule_time_start_0", "10"},
    {"user1_schedule_time_end_0", "20"},
    {"user1_schedule_day_4", "7"},
    {"user1_schedule_day_5", "3"},
    {"user1_schedule_time_start_5", "1"},
    {"user1_schedule_time_end_5", "2"},
};

class GuardpanelCgi : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::clear_ipc();
        gp::make_www(FIXTURE_DIR);
        zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
        zvtest::remove_file("var/run/kelpd.pid");
        zvtest::write_file("etc/TZ", "UTC0");
        gp::store_put(kBaseStore);
        gp::clear_hook_log();
    }

    static std::string page_kind(const gp::Response &r)
    {
        if (r.body.find("<title>fixture main</title>") != std::string::npos) return "main";
        if (r.body.find("<title>fixture edit</title>") != std::string::npos) return "edit";
        if (r.body.find("<title>fixture error</title>") != std::string::npos) return "error";
        return r.body.empty() ? "empty" : "other";
    }

    // Every response is the header and exactly one whole page, with every
    // marker replaced.
    static void expect_one_page(const gp::Response &r, const std::string &kind)
    {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.header.find("text/html"), std::string::npos) << r.header;
        EXPECT_EQ(page_kind(r), kind) << r.body.substr(0, 400);
        size_t pages = 0;
        for (size_t p = 0; (p = r.body.find("<!DOCTYPE html>", p)) != std::string::npos; ++p) ++pages;
        EXPECT_EQ(pages, 1u);
        EXPECT_EQ(r.body.find("$$"), std::string::npos) << "marker left in the page";
        EXPECT_EQ(r.body.find("<!--ERROR_"), std::string::npos);
        EXPECT_EQ(r.body.find("HOOK-STDOUT-LEAK"), std::string::npos);
    }

    // The "_old" inputs a page made from the current store carries beside
    // the fields in f: for every stored user and every stored schedule
    // entry that f names, what the store holds now.
    static Fields as_page_from_store(Fields f)
    {
        const Keys now = gp::store_module("url_filtering");
        auto has = [&](const std::string &name) {
            for (const auto &[n, v] : f)
                if (n == name) return true;
            return false;
        };
        auto value = [&](const std::string &key) {
            auto it = now.find(key);
            return it == now.end() ? std::string() : it->second;
        };
        Fields olds;
        for (const auto &[name, v] : f) {
            for (int u = 0; u < 10; ++u) {
                std::string p = "user" + std::to_string(u);
                if (name != p + "_name" || value(p + "_name").empty()) continue;
                for (const char *part : {"_name", "_status", "_category_preset", "_category_custom"})
                    if (!has(p + part + std::string("_old"))) olds.push_back({p + part + "_old", value(p + part)});
            }
            size_t at = name.find("_schedule_day_");
            if (at == std::string::npos || name.rfind("new_", 0) == 0) continue;
            std::string owner = name.substr(0, at), slot = name.substr(at + 14);
            std::string day = value(name);
            if (day.empty() || zv_read_number(day.c_str()) == 7) continue;
            for (const char *part : {"_schedule_day_", "_schedule_time_start_", "_schedule_time_end_"}) {
                std::string key = owner + part + slot;
                if (!has(key + "_old")) olds.push_back({key + "_old", value(key)});
            }
        }
        f.insert(f.end(), olds.begin(), olds.end());
        return f;
    }

    static std::string error_message(const gp::Response &r) { return gp::html_unescape(gp::markers(r.body)["ERROR_STR"]); }

    static Fields general(const std::string &enable, const std::string &pass = kPlaceholder)
    {
        return {{"Submit", "save_settings"},           {"url_filter_enable", enable},
                {"per_user_setting", "0"},             {"idle_timeout", "600"},
                {"superuser_pass", pass},              {"default_category_preset", "3"},
                {"default_category_custom", "0203"}};
    }
};

// ----------------------------------------------------------------------
// Dispatch
// ----------------------------------------------------------------------
TEST_F(GuardpanelCgi, DispatchTableChoosesPageAndValueSource)
{
    struct Case {
        const char *submit; // nullptr: no "Submit" field
        const char *page;
        bool submitted;
    } cases[] = {
        {nullptr, "main", false},
        {"cancel_parental_setting", "main", false},
        {"save_settings", "main", false},
        {"delete_schedule", "main", true},
        {"add_edit_schedule", "main", true},
        {"delete_existing_user_schedule", "edit", true},
        {"add_edit_existing_user_schedule", "edit", true},
        {"delete_new_user_schedule", "edit", true},
        {"add_edit_new_user_schedule", "edit", true},
        {"reset_log", "main", true},
        {"remove_user", "main", true},
        {"save_add_or_edit_existing_user", "main", true},
        {"save_add_or_edit_new_user", "main", true},
        {"add_user", "edit", true},
        {"edit_user", "edit", true},
        {"cancel_add_or_edit_user", "main", true},
        // Outside the table: the main page from the store, nothing done.
        {"bogus", "main", false},
        {"", "main", false},
        {"SAVE_SETTINGS", "main", false},
    };
    for (const Case &c : cases) {
        SetUp();
        Fields f = general("1");
        f.erase(f.begin());
        if (c.submit) f.insert(f.begin(), {"Submit", c.submit});
        f.insert(f.end(), {{"pcpwd1", "typed-one"},
                           {"pcpwd2", "typed-two"},
                           {"new_schedule_index", "-1"},
                           {"ParentalControlsEditUserIndex", "1"},
                           {"relogin", "0"}});
        gp::Response r = gp::run_cgi(gp::form(f));
        SCOPED_TRACE(c.submit ? c.submit : "(absent)");
        expect_one_page(r, c.page);
        auto m = gp::markers(r.body);
        EXPECT_EQ(m["PARENTALCONTROLSSUPERPWDINPUT1"], c.submitted ? "typed-one" : kPlaceholder);
        EXPECT_EQ(m["PARENTALCONTROLSSUPERPWDINPUT2"], c.submitted ? "typed-two" : kPlaceholder);
        // Only save_settings writes the general settings.
        bool saved = c.submit && std::string(c.submit) == "save_settings";
        EXPECT_EQ(gp::store_module("url_filtering")["idle_timeout"], saved ? "600" : "1800");
    }
}

// ----------------------------------------------------------------------
// Renderer
// ----------------------------------------------------------------------
// A store without idle_timeout (a firmware's first store may leave it
// out) is filtered with the loader's default; the page shows that value,
// not 0, which would make every save of the page fail.
TEST_F(GuardpanelCgi, MissingIdleTimeoutShowsTheDefault)
{
    struct Case {
        const char *stored; // nullptr: absent
        const char *shown;
    } cases[] = {{nullptr, "1800"}, {"", "1800"}, {"600", "600"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        SetUp();
        Keys keys = kBaseStore;
        keys.erase("idle_timeout");
        if (c.stored) keys["idle_timeout"] = c.stored;
        zvtest::run("rm -rf '" + zvtest::path("etc/zv.conf") + "'");
        gp::store_put(keys);
        gp::Response r = gp::run_cgi("", "", "GET");
        expect_one_page(r, "main");
        EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSLIDLETIMEOUT"], c.shown);
    }
}

TEST_F(GuardpanelCgi, MainPageFromTheStore)
{
    gp::Response r = gp::run_cgi("", "", "GET");
    expect_one_page(r, "main");
    auto m = gp::markers(r.body);
    for (const char *k : {"PARENTALCONTROLSPASS1DISABLED", "PARENTALCONTROLSPASS2DISABLED",
                          "PARENTALCONTROLSMODEGDISABLED", "PARENTALCONTROLSMODEUDISABLED"})
        EXPECT_EQ(m[k], "") << k;
    EXPECT_EQ(m["PARENTALCONTROLSENABLE"], "1");
    EXPECT_EQ(m["PARENTALCONTROLSSUPERPWD"], kPlaceholder);
    EXPECT_EQ(m["PARENTALCONTROLSSUPERPWDINPUT1"], kPlaceholder);
    EXPECT_EQ(m["PARENTALCONTROLSSUPERPWDINPUT2"], kPlaceholder);
    EXPECT_EQ(m["PARENTALCONTROLSPERUSERSETTING"], "1");
    EXPECT_EQ(m["PARENTALCONTROLSLIDLETIMEOUT"], "1800");
    EXPECT_EQ(m["PARENTALCONTROLSDEFAULTCATPRESET"], "5");
    EXPECT_EQ(m["PARENTALCONTROLSDEFAULTCATCUSTOM"], "0001");
    EXPECT_EQ(m["PARENTALCONTROLSRELOGIN"], "0");
    EXPECT_EQ(m["SCHEDULE_U_NEW"], "");
    // Slot 1 (day 7) and the absent slots are left out; slot 4 comes after the gap.
    EXPECT_EQ(m["SCHEDULE_G"],
              "<input type=\"hidden\" name=\"default_schedule_day_0\" value=\"1\">"
              "<input type=\"hidden\" name=\"default_schedule_time_start_0\" value=\"16\">"
              "<input type=\"hidden\" name=\"default_schedule_time_end_0\" value=\"36\">"
              "<input type=\"hidden\" name=\"default_schedule_day_0_old\" value=\"1\">"
              "<input type=\"hidden\" name=\"default_schedule_time_start_0_old\" value=\"16\">"
              "<input type=\"hidden\" name=\"default_schedule_time_end_0_old\" value=\"36\">"
              "<input type=\"hidden\" name=\"default_schedule_day_4\" value=\"6\">"
              "<input type=\"hidden\" name=\"default_schedule_time_start_4\" value=\"2\">"
              "<input type=\"hidden\" name=\"default_schedule_time_end_4\" value=\"3\">"
              "<input type=\"hidden\" name=\"default_schedule_day_4_old\" value=\"6\">"
              "<input type=\"hidden\" name=\"default_schedule_time_start_4_old\" value=\"2\">"
              "<input type=\"hidden\" name=\"default_schedule_time_end_4_old\" value=\"3\">");
    EXPECT_EQ(gp::input_names(m["USER1"]),
              (std::vector<std::string>{"user1_name", "user1_name_old", "user1_pass", "user1_pass_old", "user1_status",
                                        "user1_status_old", "user1_category_preset", "user1_category_custom",
                                        "user1_category_preset_old", "user1_category_custom_old",
                                        "user1_schedule_day_0", "user1_schedule_time_start_0",
                                        "user1_schedule_time_end_0", "user1_schedule_day_0_old",
                                        "user1_schedule_time_start_0_old", "user1_schedule_time_end_0_old",
                                        "user1_schedule_day_5", "user1_schedule_time_start_5",
                                        "user1_schedule_time_end_5", "user1_schedule_day_5_old",
                                        "user1_schedule_time_start_5_old", "user1_schedule_time_end_5_old"}));
    auto u1 = gp::inputs(m["USER1"]);
    EXPECT_EQ(u1["user1_name"], "kid");
    EXPECT_EQ(u1["user1_name_old"], "kid");
    // The stored password never reaches the page.
    EXPECT_EQ(u1["user1_pass"], kPlaceholder);
    EXPECT_EQ(u1["user1_pass_old"], kPlaceholder);
    EXPECT_EQ(r.body.find(kHashA), std::string::npos);
    EXPECT_EQ(u1["user1_category_preset"], "2");
    EXPECT_EQ(u1["user1_schedule_time_end_5"], "2");
    for (int w = 2; w <= 9; ++w) EXPECT_EQ(m["USER" + std::to_string(w)], "") << w;
}

TEST_F(GuardpanelCgi, FilteringOffDisablesThePasswordAndModeInputs)
{
    for (const char *enable : {"0", "65536", "", "x"}) {
        gp::store_put({{"url_filter_enable", enable}});
        auto m = gp::markers(gp::run_cgi("", "", "GET").body);
        EXPECT_EQ(m["PARENTALCONTROLSPASS1DISABLED"], "disabled") << enable;
        EXPECT_EQ(m["PARENTALCONTROLSMODEUDISABLED"], "disabled") << enable;
        EXPECT_EQ(m["PARENTALCONTROLSENABLE"], "0") << enable;
    }
    gp::store_put({{"url_filter_enable", "65535"}}); // low 16 bits, signed
    auto m = gp::markers(gp::run_cgi("", "", "GET").body);
    EXPECT_EQ(m["PARENTALCONTROLSENABLE"], "-1");
    EXPECT_EQ(m["PARENTALCONTROLSMODEGDISABLED"], "");
}

TEST_F(GuardpanelCgi, SubmittedRenderCarriesUnsavedUsersAndRelogin)
{
    Fields f = {{"Submit", "add_user"},        {"pcpwd1", "p1"},       {"pcpwd2", "p2"},
         {"url_filter_enable", "0"},    {"per_user_setting", "1"}, {"idle_timeout", "99999999999"},
         {"relogin", "1"},              {"user2_name", "new one"}, {"user2_status", "0"},
         {"user2_category_preset", "4"}, {"user2_category_custom", "0102"},
         {"ParentalControlsEditUserIndex", "2"}};
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "edit");
    auto m = gp::markers(r.body);
    EXPECT_EQ(m["PARENTALCONTROLSENABLE"], "0");
    EXPECT_EQ(m["PARENTALCONTROLSLIDLETIMEOUT"], "2147483647"); // read as the router's int
    EXPECT_EQ(m["PARENTALCONTROLSRELOGIN"], "1");
    EXPECT_EQ(m["USER1"], ""); // the form carries no user 1
    auto u2 = gp::inputs(m["USER2"]);
    EXPECT_EQ(u2["user2_name"], "new one");
    EXPECT_EQ(u2["user2_name_old"], "");
    EXPECT_EQ(u2["user2_category_custom"], "0102");
    EXPECT_EQ(m["PARENTALCONTROLSEDITUSERINDEX"], "2");
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERINDEX"], "-1");
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERPAS1"], "");
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERSTATUS"], "1");
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERCATEGORYPRESET"], "0");

    // After a users command the blocks are the stored ones and relogin is 0.
    f = {{"Submit", "cancel_add_or_edit_user"}, {"pcpwd1", "p1"}, {"pcpwd2", "p2"}, {"relogin", "1"},
         {"user2_name", "new one"}};
    m = gp::markers(gp::run_cgi(gp::form(f)).body);
    EXPECT_EQ(m["PARENTALCONTROLSRELOGIN"], "0");
    EXPECT_EQ(m["USER2"], "");
    EXPECT_EQ(gp::inputs(m["USER1"])["user1_name"], "kid");
}

TEST_F(GuardpanelCgi, EditUserPutsTheEditedPasswordFieldIntoBothMarkers)
{
    Fields f = {{"Submit", "edit_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                {"ParentalControlsEditUserIndex", "3"}, {"user3_pass", kPlaceholder}};
    auto m = gp::markers(gp::run_cgi(gp::form(f)).body);
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERPAS1"], kPlaceholder);
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERPAS2"], kPlaceholder);
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERINDEX"], "-1");
    EXPECT_EQ(m["PARENTALCONTROLSEDITUSERINDEX"], "3");
}

TEST_F(GuardpanelCgi, MissingRenderFieldsGiveTheErrorPage)
{
    struct Case {
        Fields fields;
        const char *message;
    } cases[] = {
        {{{"Submit", "add_user"}, {"pcpwd2", "x"}, {"ParentalControlsEditUserIndex", "1"}}, "Read html variable failed."},
        {{{"Submit", "reset_log"}, {"pcpwd1", "x"}}, "Read html variable failed."},
        {{{"Submit", "add_user"}, {"pcpwd1", "x"}, {"pcpwd2", "x"}}, "Read html variable failed."},
    };
    for (const Case &c : cases) {
        gp::Response r = gp::run_cgi(gp::form(c.fields));
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), c.message);
        EXPECT_EQ(gp::markers(r.body)["ERROR_TITLE"], "Parental Controls");
    }
}

TEST_F(GuardpanelCgi, NewUserScheduleTravelsInTheEditPage)
{
    Fields f = {{"Submit", "add_edit_new_user_schedule"},
                {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"ParentalControlsEditUserIndex", "-1"},
                {"new_user_schedule_day_0", "2"}, {"new_user_schedule_time_start_0", "4"},
                {"new_user_schedule_time_end_0", "8"},
                {"new_user_schedule_day_1", "7"}, {"new_user_schedule_time_start_1", "1"},
                {"new_user_schedule_time_end_1", "1"},
                {"new_user_schedule_day_3", "5"},
                {"new_schedule_index", "3"}, {"new_schedule_day", "6"}, {"new_schedule_time_start", "9"},
                {"new_schedule_time_end", "10"},
                {"new_user_name", "a&b"}, {"new_user_index", "4"}};
    Keys before = gp::store_module("url_filtering");
    StandInDaemon daemon;
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "edit");
    EXPECT_EQ(daemon.hups(0), 0); // nothing stored, nobody told
    EXPECT_EQ(gp::store_module("url_filtering"), before);
    auto m = gp::markers(r.body);
    EXPECT_EQ(gp::input_names(m["SCHEDULE_U_NEW"]),
              (std::vector<std::string>{"new_user_schedule_day_0", "new_user_schedule_time_start_0",
                                        "new_user_schedule_time_end_0", "new_user_schedule_day_3",
                                        "new_user_schedule_time_start_3", "new_user_schedule_time_end_3",
                                        "new_user_schedule_day_3", "new_user_schedule_time_start_3",
                                        "new_user_schedule_time_end_3"}));
    auto in = gp::inputs(m["SCHEDULE_U_NEW"]); // the later copy of slot 3 wins in the map
    EXPECT_EQ(in["new_user_schedule_day_3"], "6");
    EXPECT_EQ(in["new_user_schedule_time_end_0"], "8");
    EXPECT_EQ(gp::html_unescape(m["PARENTALCONTROLSNEWUSERNAME"]), "a&b");
    EXPECT_EQ(m["PARENTALCONTROLSNEWUSERINDEX"], "4");

    // With index -1 only the carried slots appear; for the delete command
    // the entered slot is never added.
    for (auto [submit, index] : {std::pair{"add_edit_new_user_schedule", "-1"}, {"delete_new_user_schedule", "3"}}) {
        Fields g = f;
        g[0].second = submit;
        for (auto &p : g)
            if (p.first == "new_schedule_index") p.second = index;
        m = gp::markers(gp::run_cgi(gp::form(g)).body);
        EXPECT_EQ(gp::input_names(m["SCHEDULE_U_NEW"]).size(), 6u) << submit;
    }
}

// ----------------------------------------------------------------------
// Save general settings
// ----------------------------------------------------------------------
TEST_F(GuardpanelCgi, SaveSettingsReloadsOrRunsTheHook)
{
    struct Case {
        const char *stored_enable; // nullptr: absent
        const char *submitted_enable;
        const char *avenforcer; // nullptr: absent
        int hups;
        const char *hook;
    } cases[] = {
        {"1", "1", nullptr, 1, ""},
        {"0", "1", nullptr, 0, "install\n"},
        {nullptr, "1", nullptr, 0, "install\n"},
        {"1", "0", nullptr, 0, "remove\n"},
        {"1", "0", "1", 1, ""},
        {"0", "1", "0", 0, "install\n"},
        {"0", "0", nullptr, 1, ""},
        {"1", "1x", nullptr, 1, ""},
    };
    for (const Case &c : cases) {
        SetUp();
        Keys store = kBaseStore;
        if (c.stored_enable)
            store["url_filter_enable"] = c.stored_enable;
        else
            store.erase("url_filter_enable");
        zvtest::remove_file("etc/zv.conf");
        gp::store_put(store, c.avenforcer ? Keys{{"enable", c.avenforcer}} : Keys{});
        StandInDaemon daemon;
        gp::Response r = gp::run_cgi(gp::form(general(c.submitted_enable)));
        SCOPED_TRACE(std::string(c.stored_enable ? c.stored_enable : "-") + " -> " + c.submitted_enable);
        expect_one_page(r, "main");
        EXPECT_EQ(daemon.hups(c.hups), c.hups);
        EXPECT_EQ(gp::hook_log(), c.hook);
        Keys after = gp::store_module("url_filtering");
        EXPECT_EQ(after["url_filter_enable"], c.submitted_enable); // the text as submitted
        EXPECT_EQ(after["per_user_setting"], "0");
        EXPECT_EQ(after["idle_timeout"], "600");
        EXPECT_EQ(after["default_category_preset"], "3");
        EXPECT_EQ(after["default_category_custom"], "0203");
        EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSLIDLETIMEOUT"], "600");
    }
}

TEST_F(GuardpanelCgi, SuperuserPasswordIsWrittenOnlyWhenChanged)
{
    gp::run_cgi(gp::form(general("1", kPlaceholder)));
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["superuser_pass"], kHashA);
    EXPECT_EQ(after["user0_pass"], kHashA);

    std::string fresh(32, ' ');
    gp::run_cgi(gp::form(general("1", fresh)));
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after["superuser_pass"], fresh);
    EXPECT_EQ(after["user0_pass"], fresh);
    // Exactly the six general keys changed, nothing else was added.
    Keys expected = kBaseStore;
    expected["url_filter_enable"] = "1";
    expected["per_user_setting"] = "0";
    expected["idle_timeout"] = "600";
    expected["default_category_preset"] = "3";
    expected["default_category_custom"] = "0203";
    expected["superuser_pass"] = fresh;
    expected["user0_pass"] = fresh;
    EXPECT_EQ(after, expected);
}

TEST_F(GuardpanelCgi, SaveSettingsFailures)
{
    struct Case {
        const char *what;
        std::string drop_field;                  // removed from the form
        std::pair<std::string, std::string> set; // changed in the form
        const char *message;
        int hups;
    } cases[] = {
        {"per_user_setting absent", "per_user_setting", {}, "Error: NULL Input.", 0},
        {"superuser_pass absent", "superuser_pass", {}, "Error: NULL Input.", 0},
        {"idle 30", "", {"idle_timeout", "30"}, "Read html variable failed.", 1},
        {"idle empty", "", {"idle_timeout", ""}, "Read html variable failed.", 1},
        {"pass 31", "", {"superuser_pass", std::string(31, 'a')}, "Read html variable failed.", 1},
        {"list odd", "", {"default_category_custom", "012"}, "Read html variable failed.", 1},
        {"preset 6", "", {"default_category_preset", "6"}, "Read html variable failed.", 1},
        {"enable 2", "", {"url_filter_enable", "2"}, "Read html variable failed.", 1},
    };
    for (const Case &c : cases) {
        SetUp();
        Fields f = general("0");
        for (auto it = f.begin(); it != f.end(); ++it)
            if (it->first == c.drop_field) {
                f.erase(it);
                break;
            }
        for (auto &p : f)
            if (p.first == c.set.first) p.second = c.set.second;
        f.push_back({"relogin", "1"});
        f.push_back({"ParentalControlsEditUserIndex", "-1"});
        zvci_AddClient(0x0100007f, reinterpret_cast<const uint8_t *>("\x02\x00\x00\x00\x00\x01"), "pc");
        zvci_Login(reinterpret_cast<const uint8_t *>("\x02\x00\x00\x00\x00\x01"), "Parents", -1, 0, 0);
        StandInDaemon daemon;
        gp::Response r = gp::run_cgi(gp::form(f));
        SCOPED_TRACE(c.what);
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), c.message);
        EXPECT_EQ(gp::store_module("url_filtering"), kBaseStore); // nothing written
        EXPECT_EQ(daemon.hups(c.hups), c.hups);
        EXPECT_EQ(gp::hook_log(), "");
        // Re-login is honoured after a failed validation, not after a NULL input.
        ClientRecord rec[4];
        ASSERT_EQ(zvci_ListClients(rec, 4), 1);
        EXPECT_STREQ(rec[0].user_name, c.hups ? "" : "Parents");
        zvci_RemoveClient(reinterpret_cast<const uint8_t *>("\x02\x00\x00\x00\x00\x01"));
    }
}

// ----------------------------------------------------------------------
// Forced re-login
// ----------------------------------------------------------------------
TEST_F(GuardpanelCgi, ForcedReloginEndsTheEditedAccountsLoginsAndStatistics)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    static int32_t identity_map[100];
    for (int i = 0; i < 100; ++i) identity_map[i] = i < 52 ? i : 52;
    static const uint16_t no_flags[ZV_CATEGORY_COUNT] = {};
    const uint8_t mac_kid[6] = {2, 0, 0, 0, 0, 3};
    const uint8_t mac_parent[6] = {2, 0, 0, 0, 0, 4};
    struct Case {
        const char *index;
        const char *name_old; // nullptr: no user3_name_old field
        bool kid_out, parent_out, stats3_cleared;
    } cases[] = {
        {"3", "kid3", true, false, true},
        {"-1", "kid3", false, true, false},
        {"65535", "kid3", false, true, false}, // reads as -1 in 16 bits
        {"3", nullptr, false, false, false},
        // Outside the ten slots: the logins under the named account end, the
        // statistics stay as they are.
        {"10", "kid3", true, false, false},
        {"-2", "kid3", true, false, false},
        {"40000", "kid3", false, false, false}, // -25536: no such name field
        {"abc", "kid3", false, false, false}, // reads as 0: no user0_name_old field
    };
    for (const Case &c : cases) {
        SetUp();
        zvtest::remove_file("var/run/zvclients.tbl");
        zvci_AddClient(0x0200007f, mac_kid, "kid-pc");
        zvci_AddClient(0x0300007f, mac_parent, "parent-pc");
        zvci_Login(mac_kid, "kid3", 3, 0, 0);
        zvci_Login(mac_parent, "Parents", -1, 0, 0);
        zvAddUrlFilterStatisticCount(4, identity_map, no_flags, "kid3", 3);
        zvAddUrlFilterStatisticCount(4, identity_map, no_flags, "x", 2);
        zvAddUrlFilterStatisticCount(4, identity_map, no_flags, nullptr, 0);

        Fields f = general("1");
        f.push_back({"relogin", "1"});
        f.push_back({"ParentalControlsEditUserIndex", c.index});
        if (c.name_old) {
            f.push_back({"user3_name_old", c.name_old});
            f.push_back({"user10_name_old", c.name_old});
            f.push_back({"user-2_name_old", c.name_old});
        }
        gp::Response r = gp::run_cgi(gp::form(f));
        SCOPED_TRACE(c.index);
        expect_one_page(r, "main");
        ClientRecord kid{}, parent{};
        ASSERT_EQ(zvci_GetClient(mac_kid, &kid), 0);
        ASSERT_EQ(zvci_GetClient(mac_parent, &parent), 0);
        EXPECT_STREQ(kid.user_name, c.kid_out ? "" : "kid3");
        EXPECT_STREQ(parent.user_name, c.parent_out ? "" : "Parents");
        StatisticsBlock s{};
        ASSERT_NE(zvGetURLStatisticCount(&s, sizeof s), nullptr);
        EXPECT_EQ(s.user_counts[3][4].attempts, c.stats3_cleared ? 0u : 1u);
        EXPECT_EQ(s.user_counts[2][4].attempts, 1u);
        EXPECT_EQ(s.global_counts[4].attempts, 1u);
    }
}

// ----------------------------------------------------------------------
// User editor
// ----------------------------------------------------------------------
Fields user_fields(int u, const std::string &name, const std::string &pass = kPlaceholder)
{
    std::string p = "user" + std::to_string(u);
    return {{p + "_name", name}, {p + "_pass", pass}, {p + "_status", "1"}, {p + "_category_preset", "1"},
            {p + "_category_custom", "0405"}};
}

TEST_F(GuardpanelCgi, NewUserIsWrittenWithItsSchedule)
{
    Fields f = {{"Submit", "save_add_or_edit_new_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                {"new_user_index", "4"},          {"new_user_name", "Ann \"A\"'s"}, // quote: invalid
                {"new_user_pass", kHashA},        {"new_user_status", "1"},
                {"new_user_category_preset", "5"}, {"new_user_category_custom", "0708"},
                {"new_user_schedule_day_0", "1"}, {"new_user_schedule_time_start_0", "2"},
                {"new_user_schedule_time_end_0", "3"},
                {"new_user_schedule_day_2", "7"}, {"new_user_schedule_time_start_2", "2"},
                {"new_user_schedule_time_end_2", "3"},
                {"new_user_schedule_day_6", "6"}, {"new_user_schedule_time_start_6", "0"},
                {"new_user_schedule_time_end_6", "47"},
                {"new_user_schedule_day_8", "2"}, {"new_user_schedule_time_start_8", "5"}};
    for (const Fields &u : {user_fields(1, "kid")}) f.insert(f.end(), u.begin(), u.end());

    f = as_page_from_store(f);
    StandInDaemon daemon;
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "Read html variable failed.");
    EXPECT_EQ(daemon.hups(1), 1);

    for (auto &p : f)
        if (p.first == "new_user_name") p.second = "Ann <&>'s";
    r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "main");
    EXPECT_EQ(daemon.hups(2), 2);
    Keys expected = kBaseStore;
    expected["user1_category_preset"] = "1";
    expected["user1_category_custom"] = "0405";
    expected["user4_name"] = "Ann <&>'s";
    expected["user4_pass"] = kHashA;
    expected["user4_status"] = "1";
    expected["user4_category_preset"] = "5";
    expected["user4_category_custom"] = "0708";
    expected["user4_schedule_day_0"] = "1";
    expected["user4_schedule_time_start_0"] = "2";
    expected["user4_schedule_time_end_0"] = "3";
    expected["user4_schedule_day_6"] = "6";
    expected["user4_schedule_time_start_6"] = "0";
    expected["user4_schedule_time_end_6"] = "47";
    EXPECT_EQ(gp::store_module("url_filtering"), expected);
    // The page shows the stored users, with the new one escaped and intact.
    auto m = gp::markers(r.body);
    EXPECT_EQ(gp::inputs(m["USER4"])["user4_name"], "Ann <&>'s");
    EXPECT_EQ(m["PARENTALCONTROLSRELOGIN"], "0");
    EXPECT_EQ(r.body.find("Ann <"), std::string::npos);
}

TEST_F(GuardpanelCgi, UserEditorStopsAtTheFirstInvalidUser)
{
    Fields f = {{"Submit", "save_add_or_edit_existing_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}};
    for (int u : {0, 1, 2}) {
        Fields uf = user_fields(u, "u" + std::to_string(u), u == 2 ? kHashA : kPlaceholder);
        f.insert(f.end(), uf.begin(), uf.end());
    }
    Fields bad = user_fields(3, std::string(33, 'n'));
    Fields later = user_fields(5, "five");
    f.insert(f.end(), bad.begin(), bad.end());
    f.insert(f.end(), later.begin(), later.end());
    StandInDaemon daemon;
    gp::Response r = gp::run_cgi(gp::form(as_page_from_store(f)));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "Read html variable failed.");
    EXPECT_EQ(daemon.hups(1), 1);
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user0_name"], "u0");
    EXPECT_EQ(after["user0_pass"], kHashA); // placeholder: left as stored
    EXPECT_EQ(after["user1_name"], "u1");
    EXPECT_EQ(after["user1_pass"], kHashA);
    EXPECT_EQ(after["user2_pass"], kHashA);
    EXPECT_EQ(after.count("user3_name"), 0u);
    EXPECT_EQ(after.count("user5_name"), 0u);
}

TEST_F(GuardpanelCgi, EmptiedNameRemovesAllThirtyFiveKeysOfTheUser)
{
    Keys store;
    for (const char *part : {"_name", "_pass", "_status", "_category_preset", "_category_custom"})
        store[std::string("user1") + part] = "v";
    for (int i = 0; i < 10; ++i)
        for (const char *part : {"_schedule_day_", "_schedule_time_start_", "_schedule_time_end_"})
            store["user1" + std::string(part) + std::to_string(i)] = "1";
    gp::store_put(store);
    size_t user1_keys = 0;
    for (const auto &[k, v] : gp::store_module("url_filtering")) user1_keys += k.rfind("user1_", 0) == 0;
    ASSERT_EQ(user1_keys, 35u);

    Fields f = {{"Submit", "remove_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"user1_name", ""},
                {"user1_pass", "not checked"}, {"user1_status", "9"}, {"user1_category_preset", "x"},
                {"user1_category_custom", "1"}, {"user1_name_old", "v"}};
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "main");
    Keys after = gp::store_module("url_filtering");
    for (const auto &[k, v] : after) EXPECT_NE(k.rfind("user1_", 0), 0u) << k;
    EXPECT_EQ(gp::markers(r.body)["USER1"], "");
    // An emptied new-user name clears what is left in the new user's slot,
    // but never a user that another page has put there meanwhile.
    gp::store_put({{"user4_schedule_day_9", "1"}});
    f = {{"Submit", "save_add_or_edit_new_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"new_user_index", "4"},
         {"new_user_name", ""}};
    gp::run_cgi(gp::form(f));
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after.count("user4_schedule_day_9"), 0u);
    gp::store_put({{"user4_name", "x"}, {"user4_schedule_day_9", "1"}});
    r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "error");
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user4_name"], "x");
    EXPECT_EQ(after["user4_schedule_day_9"], "1");
}

TEST_F(GuardpanelCgi, BadNewUserScheduleStopsAfterTheUserKeys)
{
    // {day, start, end} of the new user's slot 0: a day past Saturday, and
    // an end before the start (22:00 until 02:30).
    for (auto entry : {std::array<const char *, 3>{"8", "1", "2"}, std::array<const char *, 3>{"6", "44", "4"}}) {
        SetUp();
        SCOPED_TRACE(std::string(entry[0]) + " " + entry[1] + " " + entry[2]);
        Fields f = {{"Submit", "save_add_or_edit_new_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                    {"new_user_index", "2"},  {"new_user_name", "two"},    {"new_user_pass", kHashA},
                    {"new_user_status", "0"}, {"new_user_category_preset", "0"}, {"new_user_category_custom", ""},
                    {"new_user_schedule_day_0", entry[0]}, {"new_user_schedule_time_start_0", entry[1]},
                    {"new_user_schedule_time_end_0", entry[2]}};
        gp::Response r = gp::run_cgi(gp::form(f));
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "Read html variable failed.");
        Keys after = gp::store_module("url_filtering");
        EXPECT_EQ(after["user2_name"], "two");
        EXPECT_EQ(after.count("user2_schedule_day_0"), 0u);
    }
}

// ----------------------------------------------------------------------
// Schedule editor
// ----------------------------------------------------------------------
Fields stored_default_schedule_fields()
{
    return {{"default_schedule_day_0", "1"}, {"default_schedule_time_start_0", "16"},
            {"default_schedule_time_end_0", "36"}, {"default_schedule_day_4", "6"},
            {"default_schedule_time_start_4", "2"}, {"default_schedule_time_end_4", "3"}};
}

TEST_F(GuardpanelCgi, ScheduleEditorAddsChangesAndDeletes)
{
    Fields f = {{"Submit", "add_edit_schedule"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "2"},
                {"new_schedule_day", "1"}, {"new_schedule_time_start", "16"}, {"new_schedule_time_end", "36"}};
    Fields s = stored_default_schedule_fields();
    f.insert(f.end(), s.begin(), s.end());
    f = as_page_from_store(f);
    f[8].second = "3"; // slot 0 changed in the page
    StandInDaemon daemon;
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "main");
    EXPECT_EQ(daemon.hups(1), 1);
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["default_schedule_day_2"], "1");
    EXPECT_EQ(after["default_schedule_time_start_2"], "16");
    EXPECT_EQ(after["default_schedule_time_end_2"], "36");
    EXPECT_EQ(after["default_schedule_day_0"], "3");
    EXPECT_EQ(gp::inputs(gp::markers(r.body)["SCHEDULE_G"])["default_schedule_day_2"], "1");

    // Deleting slot 4 by its day 7 ("7x" reads as 7).
    f = {{"Submit", "delete_schedule"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
         {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "-1"},
         {"default_schedule_day_4", "7x"}, {"default_schedule_time_start_4", "2"},
         {"default_schedule_time_end_4", "3"}};
    r = gp::run_cgi(gp::form(as_page_from_store(f)));
    expect_one_page(r, "main");
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after.count("default_schedule_day_4"), 0u);
    EXPECT_EQ(after.count("default_schedule_time_start_4"), 0u);
    EXPECT_EQ(after.count("default_schedule_time_end_4"), 0u);
    EXPECT_EQ(after["default_schedule_day_2"], "1");
}

TEST_F(GuardpanelCgi, ScheduleEditorForAnExistingUser)
{
    Fields f = {{"Submit", "add_edit_existing_user_schedule"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                {"ParentalControlsEditUserIndex", "4"}, {"new_schedule_index", "0"},
                {"new_schedule_day", "2"}, {"new_schedule_time_start", "3"}, {"new_schedule_time_end", "4"}};
    gp::Response r = gp::run_cgi(gp::form(f));
    expect_one_page(r, "edit");
    Keys expected = kBaseStore;
    expected["user4_schedule_day_0"] = "2";
    expected["user4_schedule_time_start_0"] = "3";
    expected["user4_schedule_time_end_0"] = "4";
    EXPECT_EQ(gp::store_module("url_filtering"), expected);
}

TEST_F(GuardpanelCgi, ScheduleEditorFailures)
{
    struct Case {
        const char *what;
        Fields fields;
        const char *message;
        Keys changed; // keys written before the failure
    } cases[] = {
        {"no new_schedule_index",
         {{"Submit", "add_edit_new_user_schedule"}, {"ParentalControlsEditUserIndex", "-1"}},
         "Read html variable failed.", {}},
        {"no edit index", {{"Submit", "add_edit_schedule"}, {"new_schedule_index", "1"}},
         "Read html variable failed.", {}},
        {"new slot without its new fields",
         {{"Submit", "add_edit_schedule"}, {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "3"},
          {"new_schedule_day", "1"}},
         "Read html variable failed.", {}},
        {"start 48 in slot 5",
         {{"Submit", "add_edit_schedule"}, {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "-1"},
          {"default_schedule_day_0", "2"}, {"default_schedule_time_start_0", "1"},
          {"default_schedule_time_end_0", "1"}, {"default_schedule_day_5", "2"},
          {"default_schedule_time_start_5", "48"}, {"default_schedule_time_end_5", "1"}},
         "Read html variable failed.",
         {{"default_schedule_day_0", "2"}, {"default_schedule_time_start_0", "1"},
          {"default_schedule_time_end_0", "1"}}},
        {"end before the start in slot 5",
         {{"Submit", "add_edit_schedule"}, {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "-1"},
          {"default_schedule_day_0", "2"}, {"default_schedule_time_start_0", "1"},
          {"default_schedule_time_end_0", "1"}, {"default_schedule_day_5", "6"},
          {"default_schedule_time_start_5", "44"}, {"default_schedule_time_end_5", "4"}},
         "Read html variable failed.",
         {{"default_schedule_day_0", "2"}, {"default_schedule_time_start_0", "1"},
          {"default_schedule_time_end_0", "1"}}},
        {"a new entry of a user ending before its start",
         {{"Submit", "add_edit_existing_user_schedule"}, {"ParentalControlsEditUserIndex", "1"},
          {"new_schedule_index", "2"}, {"new_schedule_day", "3"}, {"new_schedule_time_start", "20"},
          {"new_schedule_time_end", "19"}},
         "Read html variable failed.", {}},
    };
    for (const Case &c : cases) {
        SetUp();
        StandInDaemon daemon;
        Fields f = c.fields;
        f.push_back({"pcpwd1", "a"});
        f.push_back({"pcpwd2", "b"});
        gp::Response r = gp::run_cgi(gp::form(as_page_from_store(f)));
        SCOPED_TRACE(c.what);
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), c.message);
        EXPECT_EQ(daemon.hups(1), 1); // flushed and told to reload all the same
        Keys expected = kBaseStore;
        for (const auto &[k, v] : c.changed) expected[k] = v;
        EXPECT_EQ(gp::store_module("url_filtering"), expected);
    }
}

TEST_F(GuardpanelCgi, EditedUserIndexOutsideTheTenSlotsWritesNoKey)
{
    for (const char *index : {"10", "-2", "-1", "65535", "32767", "abc", "99999999999999999999"}) {
        SetUp();
        Fields f = {{"Submit", "add_edit_existing_user_schedule"}, {"pcpwd1", "a"}, {"pcpwd2", "b"},
                    {"ParentalControlsEditUserIndex", index}, {"new_schedule_index", "0"},
                    {"new_schedule_day", "2"}, {"new_schedule_time_start", "3"}, {"new_schedule_time_end", "4"},
                    {"user10_schedule_day_1", "1"}, {"user10_schedule_time_start_1", "1"},
                    {"user10_schedule_time_end_1", "1"}, {"user-2_schedule_day_1", "1"},
                    {"user-2_schedule_time_start_1", "1"}, {"user-2_schedule_time_end_1", "1"}};
        gp::Response r = gp::run_cgi(gp::form(f));
        SCOPED_TRACE(index);
        Keys after = gp::store_module("url_filtering");
        std::string idx(index);
        if (idx == "abc") {
            // Reads as 0: user 0's slot, a configured one.
            expect_one_page(r, "edit");
            EXPECT_EQ(after["user0_schedule_day_0"], "2");
            continue;
        }
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "Read html variable failed.");
        EXPECT_EQ(after, kBaseStore);
    }
}

// ----------------------------------------------------------------------
// Statistics section
// ----------------------------------------------------------------------
void set_reset_time(int32_t t)
{
    int id = shm_init(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE);
    ASSERT_GE(id, 0);
    auto *block = static_cast<StatisticsBlock *>(shm_attach(id));
    ASSERT_NE(block, nullptr);
    block->reset_time = t;
    shm_detach(block);
}

TEST_F(GuardpanelCgi, StatisticsSectionShowsTwelveCategoriesAndActiveUsers)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    static int32_t identity_map[100];
    for (int i = 0; i < 100; ++i) identity_map[i] = i < 52 ? i : 52;
    static uint16_t flags[ZV_CATEGORY_COUNT] = {};
    flags[3] = 1;
    for (int i = 0; i < 17; ++i) {
        flags[3] = i < 5 ? 1 : 0;
        zvAddUrlFilterStatisticCount(3, identity_map, flags, nullptr, 0);
    }
    for (int code : {10, 13, 15, 24, 26, 51}) zvAddUrlFilterStatisticCount(code, identity_map, flags, nullptr, 0);
    zvAddUrlFilterStatisticCount(25, identity_map, flags, "kid", 1);
    zvAddUrlFilterStatisticCount(25, identity_map, flags, "p", 0);
    gp::store_put({{"user2_name", "off"}, {"user2_status", "0"}, {"user3_status", "1"},
                   {"user4_name", "<x y='1'>"}, {"user4_status", "65537"}});

    auto m = gp::markers(gp::run_cgi("", "", "GET").body);
    auto g = gp::inputs(m["STATISTICS_LOG_G"]);
    EXPECT_EQ(g.size(), 24u);
    EXPECT_EQ(g["ParentalControls_G_AttemptsCat3"], "17");
    EXPECT_EQ(g["ParentalControls_G_AccessedCat3"], "12");
    EXPECT_EQ(g["ParentalControls_G_AttemptsCat0"], "0");
    EXPECT_EQ(g.count("ParentalControls_G_AttemptsCat10"), 0u);
    EXPECT_EQ(gp::input_names(m["STATISTICS_LOG_G"]).front(), "ParentalControls_G_AttemptsCat0");
    EXPECT_EQ(gp::input_names(m["STATISTICS_LOG_G"]).back(), "ParentalControls_G_AccessedCat25");
    auto u1 = gp::inputs(m["STATISTICS_LOG_USER1"]);
    EXPECT_EQ(u1.size(), 25u);
    EXPECT_EQ(u1["ParentalControls_U1_Name"], "kid");
    EXPECT_EQ(u1["ParentalControls_U1_AttemptsCat25"], "1");
    EXPECT_EQ(u1["ParentalControls_U1_AccessedCat25"], "1");
    EXPECT_EQ(m["STATISTICS_LOG_USER2"], ""); // status 0
    EXPECT_EQ(m["STATISTICS_LOG_USER3"], ""); // no name
    EXPECT_EQ(gp::inputs(m["STATISTICS_LOG_USER4"])["ParentalControls_U4_Name"], "<x y='1'>");
    EXPECT_EQ(m["PARENTALCONTROLSLASTRESETON"], "01/01/1970  0:00:00");

    // The router's local time, as the schedules take it: the zone and the
    // daylight shift in hours (nullptr: no daylight file).
    struct TimeCase {
        const char *tz;
        const char *daylight;
        int32_t reset_time;
        const char *shown;
    } times[] = {
        {"UTC0", nullptr, 1709622489, "03/05/2024  7:08:09"},     // 2024-03-05 07:08:09 UTC
        {"CET-1", nullptr, 1709618889, "03/05/2024  7:08:09"},    // an hour earlier in UTC
        {"UTC0", nullptr, 1704027600, "12/31/2023 13:00:00"},
        {"EST5", nullptr, 1704027600, "12/31/2023  8:00:00"},
        {"CET-1", "1", 1709618889, "03/05/2024  8:08:09"},
        {"CET-1", "1\n", 1709618889, "03/05/2024  8:08:09"},
        {"CET-1", "0", 1709618889, "03/05/2024  7:08:09"},
        {"UTC0", "-1", 0, "12/31/1969 23:00:00"},
        {"UTC0", "2", 1709622489, "03/05/2024  7:08:09"},       // not a shift the router knows
        {"EST5", "1", 1704027600, "12/31/2023  9:00:00"},
    };
    for (const TimeCase &t : times) {
        zvtest::write_file("etc/TZ", t.tz);
        if (t.daylight)
            zvtest::write_file("etc/Daylight", t.daylight);
        else
            zvtest::remove_file("etc/Daylight");
        set_reset_time(t.reset_time);
        m = gp::markers(gp::run_cgi("", "", "GET").body);
        EXPECT_EQ(m["PARENTALCONTROLSLASTRESETON"], t.shown) << t.tz << " " << (t.daylight ? t.daylight : "-");
    }
    zvtest::remove_file("etc/Daylight");

    // reset_log clears everything and stamps the time.
    Fields f = {{"Submit", "reset_log"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}};
    time_t before = time(nullptr);
    m = gp::markers(gp::run_cgi(gp::form(f)).body);
    EXPECT_EQ(gp::inputs(m["STATISTICS_LOG_G"])["ParentalControls_G_AttemptsCat3"], "0");
    StatisticsBlock s{};
    ASSERT_NE(zvGetURLStatisticCount(&s, sizeof s), nullptr);
    EXPECT_GE(s.reset_time, before);
    EXPECT_EQ(s.user_counts[1][25].attempts, 0u);
}

// ----------------------------------------------------------------------
// Hostile and broken input
// ----------------------------------------------------------------------
TEST_F(GuardpanelCgi, MarkupInTheStoreAndTheFormNeverReachesThePageAsMarkup)
{
    const std::string hostile[] = {"\"><s>", "'", "&amp;", "<script>alert(1)</script>", "a\r\nb\nc",
                                   "\xff\xfe\x80", "x%00y"};
    for (const std::string &h : hostile) {
        SetUp();
        gp::store_put({{"user1_name", h}, {"default_category_custom", h}, {"default_schedule_day_0", h},
                       {"user1_status", h}});
        gp::Response r = gp::run_cgi("", "", "GET");
        expect_one_page(r, "main");
        EXPECT_EQ(r.body.find("<s>"), std::string::npos);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        auto m = gp::markers(r.body);
        EXPECT_EQ(gp::html_unescape(m["PARENTALCONTROLSDEFAULTCATCUSTOM"]), h);
        auto u1 = gp::inputs(m["USER1"]);
        EXPECT_EQ(u1["user1_name"], h);
        EXPECT_EQ(u1["user1_name_old"], h);
        EXPECT_EQ(u1["user1_status"], h);
        EXPECT_EQ(gp::inputs(m["SCHEDULE_G"])["default_schedule_day_0"], h);

        // The same through the form of a submitted render.
        Fields f = {{"Submit", "add_user"}, {"pcpwd1", h}, {"pcpwd2", h}, {"ParentalControlsEditUserIndex", h},
                    {"relogin", h}, {"user5_name", h}, {"user5_status", h}, {"default_category_custom", h}};
        r = gp::run_cgi(gp::form(f));
        expect_one_page(r, "edit");
        EXPECT_EQ(r.body.find("<s>"), std::string::npos);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        m = gp::markers(r.body);
        const std::string &sent = h;
        for (const char *k : {"PARENTALCONTROLSSUPERPWDINPUT1", "PARENTALCONTROLSEDITUSERINDEX",
                              "PARENTALCONTROLSRELOGIN", "PARENTALCONTROLSDEFAULTCATCUSTOM"})
            EXPECT_EQ(gp::html_unescape(m[k]), sent) << k;
        EXPECT_EQ(gp::inputs(m["USER5"])["user5_name"], sent);
    }
    // A real NUL byte in a field ends its value.
    gp::Response r = gp::run_cgi("Submit=add_user&pcpwd1=ab%00%22%3E%3Cs%3E&pcpwd2=x&ParentalControlsEditUserIndex=1");
    expect_one_page(r, "edit");
    EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSSUPERPWDINPUT1"], "ab");
}

TEST_F(GuardpanelCgi, LongValuesAreCutInsideTheirInputs)
{
    // A 250-character name and a 10 KB one, from the form and from the store.
    for (size_t n : {250u, 10240u}) {
        SetUp();
        std::string name(n, 'q');
        name[3] = '"';
        gp::store_put({{"user1_name", name}});
        Fields f = {{"Submit", "add_user"}, {"pcpwd1", std::string(n, 'p')}, {"pcpwd2", "b"},
                    {"ParentalControlsEditUserIndex", "1"}, {"user2_name", name}, {"user2_status", "1"},
                    {"new_schedule_index", std::string(n, '1')}};
        for (const std::string &body : {std::string(), gp::form(f)}) {
            gp::Response r = body.empty() ? gp::run_cgi("", "", "GET") : gp::run_cgi(body);
            expect_one_page(r, body.empty() ? "main" : "edit");
            auto m = gp::markers(r.body);
            for (const char *block : {"USER1", "USER2"}) {
                if (m[block].empty()) continue;
                for (const std::string &input_name : gp::input_names(m[block])) EXPECT_NE(input_name, "<malformed>");
                std::string shown = gp::inputs(m[block])[std::string("user") + block[4] + "_name"];
                EXPECT_LT(shown.size(), 254u);
                EXPECT_EQ(name.compare(0, shown.size(), shown), 0);
            }
            if (!body.empty()) {
                // Text markers are bounded too, and stay a prefix of the value.
                std::string pwd = gp::html_unescape(m["PARENTALCONTROLSSUPERPWDINPUT1"]);
                EXPECT_EQ(pwd, std::string(std::min<size_t>(n, 10239), 'p'));
            }
        }
    }
}

struct BadField {
    const char *what;
    std::string value; // "<absent>" drops the field
};

TEST_F(GuardpanelCgi, BadFieldsInEveryCommandGiveAPageAndWriteOnlyNamedKeys)
{
    const BadField bad[] = {
        {"absent", "<absent>"}, {"empty", ""}, {"10 KB", std::string(10240, '7')},
        {"quotes", "\"'\"'"}, {"angle brackets", "<b>>"}, {"line ends", "1\r\n2"},
        {"NUL", std::string("3\0x", 3)}, {"non-UTF-8", "\xc3\x28\xff"},
    };
    const char *submits[] = {"save_settings", "add_edit_schedule", "delete_existing_user_schedule",
                             "add_edit_new_user_schedule", "save_add_or_edit_new_user", "remove_user",
                             "add_user", "edit_user", "reset_log", "cancel_add_or_edit_user"};
    const char *names[] = {"url_filter_enable", "per_user_setting", "idle_timeout", "superuser_pass",
                           "default_category_preset", "default_category_custom", "pcpwd1", "pcpwd2",
                           "relogin", "ParentalControlsEditUserIndex", "new_schedule_index",
                           "new_schedule_day", "new_schedule_time_start", "new_schedule_time_end",
                           "new_user_index", "new_user_name", "new_user_pass", "new_user_status",
                           "new_user_category_preset", "new_user_category_custom", "user1_name",
                           "user1_status", "default_schedule_day_0", "new_user_schedule_day_0"};
    const Keys base_after = kBaseStore;
    int runs = 0;
    for (const char *submit : submits) {
        for (const BadField &b : bad) {
            // Every field carries the same bad value in one run.
            std::string body = "Submit=" + std::string(submit);
            for (const char *n : names) {
                if (b.value == "<absent>") continue;
                body += "&" + std::string(n) + "=";
                for (char c : b.value) body += gp::url_encode(std::string(1, c));
            }
            SetUp();
            gp::Response r = gp::run_cgi(body);
            ++runs;
            SCOPED_TRACE(std::string(submit) + " / " + b.what);
            EXPECT_EQ(r.exit_status, 0);
            std::string kind = page_kind(r);
            EXPECT_TRUE(kind == "main" || kind == "edit" || kind == "error") << kind;
            EXPECT_EQ(r.body.find("$$"), std::string::npos);
            EXPECT_EQ(r.body.find("<b>"), std::string::npos);
            // Every key in the store was there before or is one the form named
            // (user slots of the loop: 0..9 only; the new user's slot is 0 when
            // the index text reads as 0).
            // The one index the form gives (every field carries the same text)
            // names the user slot and the schedule slot that may be written.
            std::string value = b.value.substr(0, b.value.find('\0'));
            std::string n = std::to_string(zv_read_i16(value.c_str()));
            std::set<std::string> slot_keys;
            for (const char *part : {"_schedule_day_", "_schedule_time_start_", "_schedule_time_end_"})
                slot_keys.insert("default" + std::string(part) + n);
            for (const auto &[k, v] : gp::store_module("url_filtering")) {
                bool known = base_after.count(k) > 0 || k == "user0_pass" || k.rfind("user" + n + "_", 0) == 0 ||
                             slot_keys.count(k) > 0;
                for (const char *n : names) known = known || k == n;
                EXPECT_TRUE(known) << k;
            }
        }
    }
    EXPECT_EQ(runs, 80);
}

TEST_F(GuardpanelCgi, BodyLargerThanTheBoundGivesTheMainPageFromTheStore)
{
    std::string body = gp::form(general("0")) + "&pad=" + std::string(QDECODER_MAX_BODY, 'a');
    gp::Response r = gp::run_cgi(body);
    expect_one_page(r, "main");
    EXPECT_EQ(gp::store_module("url_filtering"), kBaseStore);
    EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSENABLE"], "1");
}

TEST_F(GuardpanelCgi, MissingOrDamagedStore)
{
    // No store at all: every page and every handler says so.
    for (const Fields &f : {Fields{}, general("1"), Fields{{"Submit", "remove_user"}},
                            Fields{{"Submit", "add_edit_schedule"}}}) {
        SetUp();
        zvtest::remove_file("etc/zv.conf");
        zvtest::run("mkdir '" + zvtest::path("etc/zv.conf") + "'"); // unreadable as a store, also for writers
        StandInDaemon daemon;
        gp::Response r = gp::run_cgi(gp::form(f));
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "Open config file failed.");
        EXPECT_EQ(daemon.hups(0), 0);
        EXPECT_EQ(gp::hook_log(), "");
    }
    SetUp();
    zvtest::remove_file("etc/zv.conf");
    gp::Response r = gp::run_cgi("", "", "GET");
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "Open config file failed.");

    // Damaged bytes: the page still renders what it can read.
    static const char damaged[] = "\x01\xff[url_filtering\n=\n[url_filtering]\nidle_timeout=77\n\0\0zz";
    zvtest::write_file("etc/zv.conf", std::string(damaged, sizeof damaged - 1));
    r = gp::run_cgi("", "", "GET");
    expect_one_page(r, "main");
    EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSLIDLETIMEOUT"], "77");
    EXPECT_EQ(gp::markers(r.body)["USER1"], "");
}

TEST_F(GuardpanelCgi, MissingTemplatesGiveAnEmptyBody)
{
    zvtest::run("rm -f '" + gp::www_dir() + "'/html/*.htm");
    for (const Fields &f : {Fields{}, Fields{{"Submit", "add_user"}}, general("0")}) {
        gp::Response r = gp::run_cgi(gp::form(f));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.header.find("text/html"), std::string::npos);
        EXPECT_EQ(r.body, "");
    }
}

#ifdef REAL_TEMPLATE_DIR
// The real templates: every marker they carry is replaced and no value the
// store holds can add markup.
TEST_F(GuardpanelCgi, RealTemplatesRenderWithEveryMarkerReplaced)
{
    for (const char *t : {"parental1.htm", "parental_pcedit.htm", "errormessage.htm"})
        if (access((std::string(REAL_TEMPLATE_DIR) + "/" + t).c_str(), R_OK) != 0)
            GTEST_SKIP() << "the real templates are not there yet";
    gp::make_www(REAL_TEMPLATE_DIR);
    gp::store_put({{"user2_name", "\"><s>x"}, {"user2_status", "1"}});
    const Fields forms[] = {
        {},
        {{"Submit", "edit_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"ParentalControlsEditUserIndex", "1"}},
        {{"Submit", "save_settings"}},
    };
    for (const Fields &f : forms) {
        gp::Response r = gp::run_cgi(gp::form(f));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(r.body.find("$$"), std::string::npos);
        EXPECT_EQ(r.body.find("<!--ERROR_TITLE-->"), std::string::npos);
        EXPECT_EQ(r.body.find("\"><s>"), std::string::npos);
    }
}
#endif


// ----------------------------------------------------------------------
// Requests from other web sites
// ----------------------------------------------------------------------
class GuardpanelForeign : public GuardpanelCgi {
protected:
    void TearDown() override { gp::with_token = true; }

    // A request that would switch filtering off and change the password,
    // as another site's page could post it.
    static std::string hostile_save(const std::string &token)
    {
        Fields f = general("0", std::string(32, 'e'));
        if (!token.empty()) f.push_back({"zv_token", token});
        return gp::form(f);
    }
};

TEST_F(GuardpanelForeign, ActionsNeedAPostWithThePageToken)
{
    StandInDaemon daemon;
    const std::string token = gp::page_token();
    std::string wrong = token;
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    std::string upper = token;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char *what;
        std::string body, query, method;
        std::vector<std::string> env;
    } cases[] = {
        {"no token", hostile_save(""), "", "POST", {}},
        {"empty token", hostile_save("") + "&zv_token=", "", "POST", {}},
        {"last character wrong", hostile_save(wrong), "", "POST", {}},
        {"other letter case", hostile_save(upper), "", "POST", {}},
        {"one character short", hostile_save(token.substr(0, 31)), "", "POST", {}},
        {"one character more", hostile_save(token + "0"), "", "POST", {}},
        {"the placeholder", hostile_save(kPlaceholder), "", "POST", {}},
        // An image or a link: the whole request in the query string.
        {"GET with the right token", "", hostile_save(token), "GET", {}},
        {"GET remove_user", "", "Submit=remove_user&user1_name=&user1_pass=x&user1_status=1"
                                "&user1_category_preset=0&user1_category_custom=&zv_token=" + token, "GET", {}},
        {"HEAD", "", hostile_save(token), "HEAD", {}},
        {"POST from another origin", hostile_save(token), "", "POST",
         {"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=http://evil.example"}},
        {"POST with a foreign referer", hostile_save(token), "", "POST",
         {"HTTP_HOST=192.168.1.1", "HTTP_REFERER=http://evil.example/page?x=http://192.168.1.1/"}},
        {"POST from a sandboxed frame", hostile_save(token), "", "POST",
         {"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=null"}},
        {"POST from the same host on another port", hostile_save(token), "", "POST",
         {"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=http://192.168.1.1:8080"}},
        {"POST from https to the http page", hostile_save(token), "", "POST",
         {"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=https://192.168.1.1"}},
        {"reset_log without token", "Submit=reset_log&pcpwd1=a&pcpwd2=b", "", "POST", {}},
    };
    gp::with_token = false;
    const Keys before = gp::store_module("url_filtering");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gp::Response r = gp::run_cgi(c.body, c.query, c.method, c.env);
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "Request refused: it did not come from this settings page. Reload the page.");
        EXPECT_EQ(gp::store_module("url_filtering"), before);
        EXPECT_EQ(gp::hook_log(), "");
    }
    EXPECT_EQ(daemon.hups(0), 0);

    // The same save with the token, from the page's own origin, goes through.
    gp::Response r = gp::run_cgi(hostile_save(token), "", "POST",
                                 {"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=http://192.168.1.1",
                                  "HTTP_REFERER=http://elsewhere.example/"});
    expect_one_page(r, "main");
    EXPECT_EQ(gp::store_module("url_filtering")["superuser_pass"], std::string(32, 'e'));
}

TEST_F(GuardpanelForeign, EveryResponseForbidsFramingAndCaching)
{
    gp::with_token = false;
    const gp::Response responses[] = {
        gp::run_cgi("", "", "GET"),
        gp::run_cgi(hostile_save("")),
        gp::run_cgi("", "", "GET", {"HTTP_HOST=192.168.1.1", "HTTP_REFERER=http://evil.example/"}),
    };
    for (const gp::Response &r : responses) {
        EXPECT_NE(r.header.find("Content-Type: text/html\r\n"), std::string::npos) << r.header;
        EXPECT_NE(r.header.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << r.header;
        EXPECT_NE(r.header.find("Content-Security-Policy: frame-ancestors 'self'\r\n"), std::string::npos);
        EXPECT_NE(r.header.find("Cache-Control: no-store"), std::string::npos);
    }
    // A page opened from another site's link is shown: a view changes
    // nothing, and the other site cannot read it.
    EXPECT_EQ(page_kind(responses[2]), "main");
}

TEST_F(GuardpanelForeign, PagesCarryTheTokenAndOwnOriginsPass)
{
    const std::string token = gp::page_token();
    struct Case {
        std::vector<std::string> env;
        const char *page;
    } cases[] = {
        {{}, "main"},
        {{"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=http://192.168.1.1"}, "main"},
        {{"HTTP_HOST=Router.LAN:8080", "HTTP_REFERER=http://router.lan:8080/cgi-bin/guardpanel"}, "main"},
        {{"HTTP_HOST=192.168.1.1:80", "HTTP_ORIGIN=http://192.168.1.1"}, "main"},
        {{"HTTPS=on", "HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=https://192.168.1.1:443"}, "main"},
        {{"SERVER_NAME=10.0.0.1", "SERVER_PORT=8080", "HTTP_ORIGIN=http://10.0.0.1:8080"}, "main"},
        {{"HTTP_HOST=192.168.1.1", "HTTP_ORIGIN=http://192.168.1.1.evil.example"}, "error"},
        {{"HTTP_HOST=192.168.1.1", "HTTP_REFERER=http://192.168.1.1@evil.example/"}, "error"},
        {{"HTTP_HOST=192.168.1.1", "HTTP_REFERER=file:///tmp/x.html"}, "error"},
        {{"HTTP_ORIGIN=http://192.168.1.1"}, "error"}, // no own origin to compare with
    };
    // The origin decides for actions; a view is shown whatever it says.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env.empty() ? "no headers" : c.env.back());
        gp::Response view = gp::run_cgi("", "", "GET", c.env);
        expect_one_page(view, "main");
        EXPECT_EQ(gp::markers(view.body)["ZVPAGETOKEN"], token);
        gp::Response r = gp::run_cgi("Submit=reset_log&pcpwd1=a&pcpwd2=b", "", "POST", c.env);
        expect_one_page(r, c.page);
        if (std::string(c.page) == "main") {
            EXPECT_EQ(gp::markers(r.body)["ZVPAGETOKEN"], token);
        } else {
            EXPECT_EQ(error_message(r), "Request refused: it did not come from this settings page. Reload the page.");
        }
    }
    Fields f = {{"Submit", "add_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"ParentalControlsEditUserIndex", "-1"}};
    EXPECT_EQ(gp::markers(gp::run_cgi(gp::form(f)).body)["ZVPAGETOKEN"], token);
}

TEST_F(GuardpanelForeign, TheSecretIsPrivateAndNeverFollowsALink)
{
    const std::string secret = zvtest::path("var/run/guardpanel.secret");
    unlink(secret.c_str());
    std::string first = gp::markers(gp::run_cgi("", "", "GET").body)["ZVPAGETOKEN"];
    ASSERT_EQ(first.size(), 32u);
    struct stat st;
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The same secret, the same token, on every later page.
    EXPECT_EQ(gp::markers(gp::run_cgi("", "", "GET").body)["ZVPAGETOKEN"], first);

    // A new secret: the old pages' token no longer verifies.
    unlink(secret.c_str());
    std::string second = gp::page_token();
    EXPECT_NE(second, first);
    gp::with_token = false;
    EXPECT_EQ(page_kind(gp::run_cgi(hostile_save(first))), "error");

    // A symbolic link in its place (to a file someone else can read) is
    // never followed: the link itself is replaced by a secret of the page's
    // own, and the file it named is left alone.
    unlink(secret.c_str());
    zvtest::write_file("elsewhere", std::string(32, 'k'));
    ASSERT_EQ(symlink(zvtest::path("elsewhere").c_str(), secret.c_str()), 0);
    std::string third = gp::markers(gp::run_cgi("", "", "GET").body)["ZVPAGETOKEN"];
    EXPECT_EQ(third.size(), 32u);
    EXPECT_NE(third, second);
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(zvtest::read_file(zvtest::path("elsewhere")), std::string(32, 'k'));
    EXPECT_EQ(page_kind(gp::run_cgi(hostile_save(second))), "error");
    EXPECT_EQ(gp::store_module("url_filtering")["url_filter_enable"], "1");

    // A damaged file (another size) is replaced the same way, and the page
    // and its saves work again at once.
    for (const std::string &damaged : {std::string("short"), std::string(), std::string(33, 'x')}) {
        zvtest::write_file("var/run/guardpanel.secret", damaged);
        std::string token = gp::markers(gp::run_cgi("", "", "GET").body)["ZVPAGETOKEN"];
        EXPECT_EQ(token.size(), 32u);
        ASSERT_EQ(lstat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(page_kind(gp::run_cgi(gp::form(general("0")) + "&zv_token=" + token)), "main");
        EXPECT_EQ(gp::store_module("url_filtering")["url_filter_enable"], "0");
        gp::store_put(kBaseStore);
    }
    EXPECT_EQ(zvtest::capture("ls '" + zvtest::path("var/run") + "' | grep -c 'guardpanel.secret.' || true"), "0\n");
    unlink(secret.c_str());
}

TEST_F(GuardpanelForeign, ASecretThatCannotBeMadeGivesAnErrorPageNamingIt)
{
    // A folder in the secret's place can be neither read nor replaced: every
    // request, view or save, gets the error page with the file and the
    // reason, and nothing is saved.
    const std::string secret = zvtest::path("var/run/guardpanel.secret");
    unlink(secret.c_str());
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    const std::string want = "Cannot replace " + secret + ": Is a directory";
    for (const std::string &method : {std::string("GET"), std::string("POST")}) {
        SCOPED_TRACE(method);
        gp::with_token = false;
        gp::Response r = gp::run_cgi(method == "POST" ? gp::form(general("0")) + "&zv_token=" + std::string(32, '0') : "",
                                     "", method);
        gp::with_token = true;
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), want.substr(0, 84));
        EXPECT_EQ(r.body.find("did not come from this settings page"), std::string::npos);
    }
    EXPECT_EQ(gp::store_module("url_filtering")["url_filter_enable"], "1");
    rmdir(secret.c_str());
}

TEST_F(GuardpanelForeign, PagesStartedTogetherAgreeOnOneSecret)
{
    const std::string secret = zvtest::path("var/run/guardpanel.secret");
    for (int round = 0; round < 5; ++round) {
        unlink(secret.c_str());
        int fds[8][2];
        pid_t pids[8];
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(pipe(fds[i]), 0);
            pids[i] = fork();
            if (pids[i] == 0) {
                char token[ZV_PAGE_TOKEN_LENGTH + 1];
                int rc = zv_page_token(token, nullptr, 0);
                (void)!write(fds[i][1], token, rc == 0 ? ZV_PAGE_TOKEN_LENGTH : 0);
                _exit(0);
            }
            close(fds[i][1]);
        }
        std::set<std::string> tokens;
        for (int i = 0; i < 8; ++i) {
            char buf[64];
            ssize_t n = read(fds[i][0], buf, sizeof buf);
            tokens.insert(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
            close(fds[i][0]);
            waitpid(pids[i], nullptr, 0);
        }
        EXPECT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens.begin()->size(), 32u);
    }
    // No temporary file is left behind.
    EXPECT_EQ(zvtest::capture("ls '" + zvtest::path("var/run") + "' | grep -c 'guardpanel.secret.' || true"), "0\n");
}

} // namespace

namespace {

// ----------------------------------------------------------------------
// Stale pages: two pages open at once, each saving what it shows
// ----------------------------------------------------------------------
class GuardpanelStale : public GuardpanelCgi {
protected:
    // What the browser would send back of a main page shown now: every
    // hidden input of the user blocks and the default schedule, and the
    // general fields a page change needs.
    static Fields open_page()
    {
        gp::Response r = gp::run_cgi("", "", "GET");
        EXPECT_EQ(page_kind(r), "main");
        auto m = gp::markers(r.body);
        Fields f = {{"pcpwd1", kPlaceholder}, {"pcpwd2", kPlaceholder}, {"relogin", "0"},
                    {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "-1"}};
        std::string blocks = m["SCHEDULE_G"];
        for (int u = 1; u <= 9; ++u) blocks += m["USER" + std::to_string(u)];
        for (const std::string &name : gp::input_names(blocks)) f.push_back({name, gp::inputs(blocks)[name]});
        return f;
    }
    static void set(Fields &f, const std::string &name, const std::string &value)
    {
        for (auto &[n, v] : f)
            if (n == name) {
                v = value;
                return;
            }
        f.push_back({name, value});
    }
    static Fields with(Fields f, const Fields &changes)
    {
        for (const auto &[n, v] : changes) set(f, n, v);
        return f;
    }
    static Fields new_user(const std::string &slot, const std::string &name, const std::string &pass)
    {
        return {{"Submit", "save_add_or_edit_new_user"}, {"new_user_index", slot}, {"new_user_name", name},
                {"new_user_pass", pass}, {"new_user_status", "1"}, {"new_user_category_preset", "1"},
                {"new_user_category_custom", ""}, {"new_user_schedule_day_0", "2"},
                {"new_user_schedule_time_start_0", "4"}, {"new_user_schedule_time_end_0", "8"}};
    }
};

TEST_F(GuardpanelStale, AStalePageNoLongerUndoesAnotherPagesSave)
{
    Fields a = open_page();
    Fields b = open_page();
    // Page B gives user 1 another preset and list.
    gp::Response r = gp::run_cgi(gp::form(with(b, {{"Submit", "save_add_or_edit_existing_user"},
                                                   {"user1_category_preset", "4"},
                                                   {"user1_category_custom", "0203"}})));
    expect_one_page(r, "main");
    ASSERT_EQ(gp::store_module("url_filtering")["user1_category_preset"], "4");

    // Page A, made before that save, adds a user: user 1 keeps B's values.
    StandInDaemon daemon;
    r = gp::run_cgi(gp::form(with(a, new_user("2", "second", kHashA))));
    expect_one_page(r, "main");
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user1_category_preset"], "4");
    EXPECT_EQ(after["user1_category_custom"], "0203");
    EXPECT_EQ(after["user2_name"], "second");
    EXPECT_EQ(after["user2_schedule_day_0"], "2");
    EXPECT_EQ(daemon.hups(1), 1);

    // Page A changes what B changed: refused, nothing written at all.
    const Keys before = after;
    for (const Fields &change : {Fields{{"user1_category_preset", "0"}}, Fields{{"user1_category_custom", "01"}}}) {
        SCOPED_TRACE(change[0].first + "=" + change[0].second);
        r = gp::run_cgi(gp::form(with(with(a, change), new_user("3", "third", kHashA))));
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "User 1 changed elsewhere meanwhile; reload");
        EXPECT_EQ(gp::store_module("url_filtering"), before);
    }

    // What B left alone, A may still change: only that key is written.
    r = gp::run_cgi(gp::form(with(a, {{"Submit", "save_add_or_edit_existing_user"}, {"user1_status", "0"}})));
    expect_one_page(r, "main");
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user1_status"], "0");
    EXPECT_EQ(after["user1_category_preset"], "4");
    EXPECT_EQ(after["user1_category_custom"], "0203");

    // A user renamed elsewhere takes no change from a page made before.
    Fields c = open_page();
    gp::store_put({{"user1_name", "other"}});
    r = gp::run_cgi(gp::form(with(c, {{"Submit", "save_add_or_edit_existing_user"}, {"user1_status", "1"}})));
    expect_one_page(r, "error");
    r = gp::run_cgi(gp::form(with(c, {{"Submit", "remove_user"}, {"user1_name", ""}})));
    expect_one_page(r, "error");
    EXPECT_EQ(gp::store_module("url_filtering")["user1_name"], "other");
}

TEST_F(GuardpanelStale, TwoPagesAddingAUserNeverShareASlot)
{
    const std::string kHashB = std::string(32, 'b');
    Fields a = open_page();
    Fields b = open_page();
    // Both pages picked slot 2, the first free one when they were made.
    gp::Response r = gp::run_cgi(gp::form(with(a, new_user("2", "first", kHashA))));
    expect_one_page(r, "main");
    r = gp::run_cgi(gp::form(with(b, new_user("2", "second", kHashB))));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "User 2 changed elsewhere meanwhile; reload");
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user2_name"], "first");
    EXPECT_EQ(after["user2_pass"], kHashA);

    // The same through a removal of the slot the stale page thought free.
    EXPECT_EQ(page_kind(gp::run_cgi(gp::form(with(b, {{"Submit", "save_add_or_edit_new_user"},
                                                      {"new_user_index", "2"}, {"new_user_name", ""}})))),
              "error");
    EXPECT_EQ(gp::store_module("url_filtering"), after);
}

// A form made elsewhere (a script, the router's own interface) carries the
// users' and schedules' fields without "_old" inputs: it is taken as sent,
// the last writer winning.
TEST_F(GuardpanelStale, FormsWithoutOldInputsAreTakenAsSent)
{
    Keys store = kBaseStore;
    for (int u = 2; u <= 9; ++u) {
        std::string p = "user" + std::to_string(u);
        store[p + "_name"] = "child" + std::to_string(u);
        store[p + "_pass"] = kHashA;
        store[p + "_status"] = "1";
        store[p + "_category_preset"] = "1";
        store[p + "_category_custom"] = "";
    }
    gp::store_put(store);
    const Fields general = {{"pcpwd1", kPlaceholder}, {"pcpwd2", kPlaceholder}, {"relogin", "0"},
                            {"ParentalControlsEditUserIndex", "-1"}, {"new_schedule_index", "-1"}};
    auto plus = [&](Fields f) {
        f.insert(f.end(), general.begin(), general.end());
        return f;
    };

    Fields nine = {{"Submit", "save_add_or_edit_existing_user"}};
    for (int u = 1; u <= 9; ++u) {
        std::string p = "user" + std::to_string(u);
        nine.insert(nine.end(), {{p + "_name", "renamed" + std::to_string(u)}, {p + "_pass", kPlaceholder},
                                 {p + "_status", "0"}, {p + "_category_preset", "3"}, {p + "_category_custom", "02"}});
    }
    gp::Response r = gp::run_cgi(gp::form(plus(nine)));
    expect_one_page(r, "main");
    Keys after = gp::store_module("url_filtering");
    for (int u = 1; u <= 9; ++u) {
        std::string p = "user" + std::to_string(u);
        EXPECT_EQ(after[p + "_name"], "renamed" + std::to_string(u));
        EXPECT_EQ(after[p + "_pass"], kHashA);
        EXPECT_EQ(after[p + "_status"], "0");
        EXPECT_EQ(after[p + "_category_preset"], "3");
        EXPECT_EQ(after[p + "_category_custom"], "02");
    }

    // An emptied name removes every key of the user.
    r = gp::run_cgi(gp::form(plus({{"Submit", "remove_user"}, {"user1_name", ""}, {"user1_pass", kPlaceholder},
                                   {"user1_status", "1"}, {"user1_category_preset", "1"},
                                   {"user1_category_custom", ""}})));
    expect_one_page(r, "main");
    after = gp::store_module("url_filtering");
    for (const auto &[k, v] : after) EXPECT_NE(k.rfind("user1_", 0), 0u) << k;

    // A changed and a deleted entry of the default schedule.
    r = gp::run_cgi(gp::form(plus({{"Submit", "add_edit_schedule"}, {"default_schedule_day_4", "2"},
                                   {"default_schedule_time_start_4", "5"}, {"default_schedule_time_end_4", "9"}})));
    expect_one_page(r, "main");
    r = gp::run_cgi(gp::form(plus({{"Submit", "delete_schedule"}, {"default_schedule_day_0", "7"},
                                   {"default_schedule_time_start_0", "16"}, {"default_schedule_time_end_0", "36"}})));
    expect_one_page(r, "main");
    after = gp::store_module("url_filtering");
    EXPECT_EQ(after["default_schedule_day_4"], "2");
    EXPECT_EQ(after["default_schedule_time_start_4"], "5");
    EXPECT_EQ(after["default_schedule_time_end_4"], "9");
    EXPECT_EQ(after.count("default_schedule_day_0"), 0u);
}

// Entries the page adds into slots it showed free say so with empty "_old"
// inputs, and the new user's times saved with an existing user are checked
// against what the page showed: neither goes over a slot another page
// filled meanwhile.
TEST_F(GuardpanelStale, TimesAddedIntoFreeSlotsNeverGoOverAnotherPagesEntry)
{
    Fields a = open_page();
    // Another page fills slot 6 of the default schedule and slot 2 of user 1.
    gp::store_put({{"default_schedule_day_6", "3"}, {"default_schedule_time_start_6", "0"},
                   {"default_schedule_time_end_6", "1"}, {"user1_schedule_day_2", "4"},
                   {"user1_schedule_time_start_2", "6"}, {"user1_schedule_time_end_2", "7"}});
    const Keys before = gp::store_module("url_filtering");

    // A group of days: the first in the new-schedule fields, the second in
    // slot 6's own fields with empty "_old" inputs.
    Fields group = with(a, {{"Submit", "add_edit_schedule"}, {"new_schedule_index", "2"}, {"new_schedule_day", "1"},
                            {"new_schedule_time_start", "3"}, {"new_schedule_time_end", "4"},
                            {"default_schedule_day_6", "2"}, {"default_schedule_time_start_6", "3"},
                            {"default_schedule_time_end_6", "4"}, {"default_schedule_day_6_old", ""},
                            {"default_schedule_time_start_6_old", ""}, {"default_schedule_time_end_6_old", ""}});
    gp::Response r = gp::run_cgi(gp::form(group));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "The default schedule changed elsewhere meanwhile; reload");
    EXPECT_EQ(gp::store_module("url_filtering"), before);

    // Times picked for user 1 on its page and saved with the user.
    Fields times = with(a, {{"Submit", "save_add_or_edit_existing_user"}, {"new_user_index", "1"},
                            {"user1_status", "0"}, {"new_user_schedule_day_2", "5"},
                            {"new_user_schedule_time_start_2", "8"}, {"new_user_schedule_time_end_2", "9"}});
    r = gp::run_cgi(gp::form(times));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "The schedule of user 1 changed elsewhere meanwhile; reload");
    EXPECT_EQ(gp::store_module("url_filtering"), before);

    // Into a slot that is still free they go in.
    r = gp::run_cgi(gp::form(with(times, {{"new_user_schedule_day_2", "7"}, {"new_user_schedule_day_3", "5"},
                                          {"new_user_schedule_time_start_3", "8"},
                                          {"new_user_schedule_time_end_3", "9"}})));
    expect_one_page(r, "main");
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user1_schedule_day_2"], "4");
    EXPECT_EQ(after["user1_schedule_day_3"], "5");
    EXPECT_EQ(after["user1_status"], "0");
}

TEST_F(GuardpanelStale, DefaultScheduleSavesOnlyWhatThePageChanged)
{
    Fields a = open_page();
    Fields b = open_page();
    // Page B moves entry 4 and adds entry 2.
    gp::Response r = gp::run_cgi(gp::form(with(b, {{"Submit", "add_edit_schedule"},
                                                   {"default_schedule_time_end_4", "9"},
                                                   {"new_schedule_index", "2"},
                                                   {"new_schedule_day", "5"},
                                                   {"new_schedule_time_start", "1"},
                                                   {"new_schedule_time_end", "2"}})));
    expect_one_page(r, "main");
    // Page A deletes entry 0: B's entry 4 and entry 2 stay as B saved them.
    r = gp::run_cgi(gp::form(with(a, {{"Submit", "delete_schedule"}, {"default_schedule_day_0", "7"}})));
    expect_one_page(r, "main");
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after.count("default_schedule_day_0"), 0u);
    EXPECT_EQ(after["default_schedule_time_end_4"], "9");
    EXPECT_EQ(after["default_schedule_day_2"], "5");

    // Page A changes entry 4 or adds its own entry in slot 2: refused.
    const Keys before = after;
    const Fields refused[] = {
        with(a, {{"Submit", "add_edit_schedule"}, {"default_schedule_time_start_4", "1"}}),
        with(a, {{"Submit", "delete_schedule"}, {"default_schedule_day_4", "7"}}),
        with(a, {{"Submit", "add_edit_schedule"}, {"new_schedule_index", "2"}, {"new_schedule_day", "1"},
                 {"new_schedule_time_start", "3"}, {"new_schedule_time_end", "4"}}),
    };
    for (const Fields &f : refused) {
        r = gp::run_cgi(gp::form(f));
        expect_one_page(r, "error");
        EXPECT_EQ(error_message(r), "The default schedule changed elsewhere meanwhile; reload");
        EXPECT_EQ(gp::store_module("url_filtering"), before);
    }
}

TEST_F(GuardpanelStale, AUsersScheduleToo)
{
    Fields a = open_page();
    Fields b = open_page();
    auto edit = [](Fields f, const Fields &changes) {
        f = with(f, {{"Submit", "add_edit_existing_user_schedule"}, {"ParentalControlsEditUserIndex", "1"}});
        return with(f, changes);
    };
    expect_one_page(gp::run_cgi(gp::form(edit(b, {{"user1_schedule_time_end_5", "30"}}))), "edit");
    // A's other change goes through; its change of the same entry does not.
    expect_one_page(gp::run_cgi(gp::form(edit(a, {{"user1_schedule_time_end_0", "21"}}))), "edit");
    gp::Response r = gp::run_cgi(gp::form(edit(a, {{"user1_schedule_time_end_5", "31"}})));
    expect_one_page(r, "error");
    EXPECT_EQ(error_message(r), "The schedule of user 1 changed elsewhere meanwhile; reload");
    Keys after = gp::store_module("url_filtering");
    EXPECT_EQ(after["user1_schedule_time_end_0"], "21");
    EXPECT_EQ(after["user1_schedule_time_end_5"], "30");
}

} // namespace

namespace {

// A client that announces a longer body than it sends and keeps the
// connection open: the page waits a few seconds at most, then answers as for
// a body that ended there (no body fields: the main page from the store).
TEST_F(GuardpanelCgi, ABodyShorterThanAnnouncedIsAnsweredAfterTheDeadline)
{
    const std::string body = gp::form(general("0")) + "&zv_token=" + gp::page_token();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        if (chdir((gp::www_dir() + "/cgi-bin").c_str()) != 0) _exit(120);
        setenv("REQUEST_METHOD", "POST", 1);
        setenv("QUERY_STRING", "", 1);
        setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
        setenv("CONTENT_LENGTH", std::to_string(body.size() + 10).c_str(), 1);
        execl(GUARDPANEL_PROGRAM, "guardpanel", static_cast<char *>(nullptr));
        _exit(121);
    }
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    std::string reply;
    char buf[4096];
    for (int waited = 0;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) == 0) {
            if ((waited += 100) >= 20000) {
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "still waiting for the body";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(reply.find("<title>fixture main</title>"), std::string::npos);
    EXPECT_EQ(gp::store_module("url_filtering"), kBaseStore);
}

} // namespace
