// The sites allowed or blocked by name on the settings page, through the
// built program run as a CGI program: the rows it shows, adding and
// removing on the main page and on a user's page, every refusal in words
// with nothing written, stale pages, and the page token.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "zvcfg.h"
#include "zvplatform.h"
#include "zvtest.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Lists : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::clear_ipc();
        gp::make_www(FIXTURE_DIR);
        for (const char *name : {"parental1.htm", "parental_pcedit.htm"}) {
            std::string file = gp::www_dir() + "/html/" + name;
            std::string page = zvtest::read_file(file);
            size_t at = page.find("</form>");
            ASSERT_NE(at, std::string::npos);
            page.insert(at, "<m id=\"ZVLISTROWS\">$$ZVLISTROWS$$</m>\n<m id=\"ZVLISTPROFILE\">$$ZVLISTPROFILE$$</m>\n"
                            "<m id=\"ZVDONE\">$$ZVDONE$$</m>\n");
            std::ofstream(file, std::ios::trunc) << page;
        }
        zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
        zvtest::write_file("etc/TZ", "UTC0");
        gp::store_put({{"url_filter_enable", "1"}, {"per_user_setting", "1"}, {"idle_timeout", "1800"},
                       {"user1_name", "kid"}, {"user1_status", "1"}});
        zvcfg_handle *h = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
        zvcfg_set_param_value(h, "hardwareinfo", "box_ip", "192.168.0.1", 0);
        zvcfg_flush(h);
        zvcfg_close(h);
    }

    // A command as the page's script sends it, with the whole form.
    static gp::Response command(const std::string &submit, const std::string &profile, const std::string &kind,
                                const std::string &entry, const Fields &more = {})
    {
        Fields f = {{"Submit", submit},         {"zv_list_profile", profile}, {"zv_list_kind", kind},
                    {"zv_list_entry", entry},   {"pcpwd1", "a"},              {"pcpwd2", "b"},
                    {"url_filter_enable", "1"}, {"per_user_setting", "1"},    {"idle_timeout", "1800"}};
        f.insert(f.end(), more.begin(), more.end());
        return gp::run_cgi(gp::form(f));
    }
    static gp::Response user_command(const std::string &submit, const std::string &kind, const std::string &entry,
                                     const std::string &old_name = "kid")
    {
        return command(submit, "1", kind, entry,
                       {{"zv_list_user_old", old_name}, {"ParentalControlsEditUserIndex", "1"}});
    }
    static std::string marker(const gp::Response &r, const char *name) { return gp::markers(r.body)[name]; }
    static bool is_error(const gp::Response &r) { return r.body.find("<title>fixture error</title>") != std::string::npos; }
    static std::string error_message(const gp::Response &r) { return gp::html_unescape(marker(r, "ERROR_STR")); }
    static std::map<std::string, std::string> lists() { return gp::store_module("site_lists"); }
};

TEST_F(Lists, AddShowAndRemoveForEveryDevice)
{
    gp::Response r = command("zv_list_add", "-1", "allow", "  School.Example ");
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(marker(r, "ZVDONE"), "list_add");
    EXPECT_EQ(marker(r, "ZVLISTPROFILE"), "-1");
    r = command("zv_list_add", "-1", "block", "b\xc3\xbc" "cher.example/a&b/");
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_EQ(lists(), (std::map<std::string, std::string>{{"default_allow_0", "school.example"},
                                                          {"default_block_0", "xn--bcher-kva.example/a&b/"}}));
    std::string rows = marker(r, "ZVLISTROWS");
    EXPECT_NE(rows.find("<tr data-kind=\"block\" data-entry=\"xn--bcher-kva.example/a&amp;b/\">"), std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<td class=\"list_entry\">school.example</td>"), std::string::npos) << rows;
    // Blocked sites first.
    EXPECT_LT(rows.find("xn--bcher"), rows.find("school.example"));

    // Already there, or already gone (another page was first): no error.
    EXPECT_FALSE(is_error(command("zv_list_add", "-1", "allow", "school.example")));
    EXPECT_FALSE(is_error(command("zv_list_remove", "-1", "allow", "school.example")));
    r = command("zv_list_remove", "-1", "allow", "school.example");
    EXPECT_FALSE(is_error(r));
    EXPECT_EQ(marker(r, "ZVLISTROWS").find("school.example"), std::string::npos);
    EXPECT_EQ(lists().count("default_allow_0"), 0u);

    // The plain page shows the rows too.
    gp::Response page = gp::run_cgi("", "", "GET");
    EXPECT_NE(marker(page, "ZVLISTROWS").find("xn--bcher-kva.example"), std::string::npos);
}

TEST_F(Lists, BadInputIsRefusedInWordsAndNothingIsWritten)
{
    ASSERT_FALSE(is_error(command("zv_list_add", "-1", "block", "kept.example")));
    const std::string store_before = zvtest::read_file(zv_path(ZV_PATH_CONF));
    const std::string big(10 * 1024, 'a');
    const char *kRead = "Read html variable failed.";
    struct Case {
        std::string submit, profile, kind, entry;
        std::string message; // the start of the message
    } cases[] = {
        {"zv_list_add", "-1", "block", big, "The entry is too long"},
        {"zv_list_add", "-1", "block", "<script>alert(1)</script>", "The entry holds"},
        {"zv_list_add", "-1", "block", "http://casino.example/", "Give the site without http://"},
        {"zv_list_add", "-1", "block", "casino.example:8080", "Give the site without a port"},
        {"zv_list_add", "-1", "block", "casino.example/a?b", "Give the site without \"?\""},
        {"zv_list_add", "-1", "block", "..", "That is not a site name"},
        {"zv_list_add", "-1", "block", "casino.example/../x", "A path with \"..\""},
        {"zv_list_add", "-1", "block", "com", "A whole top-level domain"},
        {"zv_list_add", "-1", "block", "", "The entry is empty"},
        {"zv_list_add", "-1", "block", "192.168.0.1/cgi-bin/guardpanel", "The router itself"},
        {"zv_list_add", "-1", "other", "a.example", kRead},
        {"zv_list_add", "10", "block", "a.example", kRead},
        {"zv_list_add", "1", "block", "a.example", "User 1 changed elsewhere"},  // no name shown
        {"zv_list_user_add", "-1", "block", "a.example", kRead},
        {"zv_list_add", "-1 ", "block", "a.example", kRead},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40) + " " + c.profile + " " + c.kind);
        gp::Response r = command(c.submit, c.profile, c.kind, c.entry);
        ASSERT_TRUE(is_error(r)) << r.body.substr(0, 300);
        EXPECT_EQ(error_message(r).rfind(c.message, 0), 0u) << error_message(r);
        EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), store_before);
    }
    // Missing fields.
    gp::Response r = gp::run_cgi(gp::form({{"Submit", "zv_list_add"}, {"zv_list_kind", "block"}}));
    EXPECT_TRUE(is_error(r));
    EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), store_before);

    // The 201st entry.
    for (int i = 1; i < 200; ++i) {
        zvcfg_handle *h = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
        zvcfg_set_param_value(h, "site_lists", ("default_block_" + std::to_string(i)).c_str(),
                              ("s" + std::to_string(i) + ".example").c_str(), 0);
        zvcfg_flush(h);
        zvcfg_close(h);
    }
    const std::string full = zvtest::read_file(zv_path(ZV_PATH_CONF));
    r = command("zv_list_add", "-1", "block", "one-more.example");
    ASSERT_TRUE(is_error(r));
    EXPECT_EQ(error_message(r), "The list is full: it holds 200 sites. Remove one first.");
    EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), full);
}

TEST_F(Lists, AUserHasListsOfTheirOwnOnTheirPage)
{
    gp::Response r = user_command("zv_list_user_add", "allow", "school.example");
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_NE(r.body.find("<title>fixture edit</title>"), std::string::npos);
    EXPECT_EQ(marker(r, "ZVLISTPROFILE"), "1");
    EXPECT_NE(marker(r, "ZVLISTROWS").find("school.example"), std::string::npos);
    EXPECT_EQ(lists(), (std::map<std::string, std::string>{{"user1_allow_0", "school.example"}}));
    // The main page shows the rules for every device, not the user's.
    EXPECT_EQ(marker(gp::run_cgi("", "", "GET"), "ZVLISTROWS"), "");

    // Opening the user's page shows them; a user being added has none.
    r = gp::run_cgi(gp::form({{"Submit", "edit_user"}, {"ParentalControlsEditUserIndex", "1"}, {"pcpwd1", "a"},
                              {"pcpwd2", "b"}}));
    EXPECT_NE(marker(r, "ZVLISTROWS").find("school.example"), std::string::npos);
    r = gp::run_cgi(gp::form({{"Submit", "add_user"}, {"ParentalControlsEditUserIndex", "2"}, {"pcpwd1", "a"},
                              {"pcpwd2", "b"}}));
    EXPECT_EQ(marker(r, "ZVLISTPROFILE"), "");

    // A page made before the user was renamed or replaced changes nothing.
    const std::string before = zvtest::read_file(zv_path(ZV_PATH_CONF));
    r = user_command("zv_list_user_add", "block", "games.example", "Tom");
    ASSERT_TRUE(is_error(r));
    EXPECT_EQ(error_message(r), "User 1 changed elsewhere meanwhile; reload");
    r = command("zv_list_user_add", "2", "block", "games.example",
                {{"zv_list_user_old", ""}, {"ParentalControlsEditUserIndex", "2"}});
    ASSERT_TRUE(is_error(r));
    EXPECT_EQ(zvtest::read_file(zv_path(ZV_PATH_CONF)), before);

    // Removing the user takes their lists along.
    r = gp::run_cgi(gp::form({{"Submit", "remove_user"}, {"pcpwd1", "a"}, {"pcpwd2", "b"}, {"user1_name", ""},
                              {"user1_pass", "x"}, {"user1_status", "1"}, {"user1_category_preset", "0"},
                              {"user1_category_custom", ""}, {"user1_name_old", "kid"}}));
    ASSERT_FALSE(is_error(r)) << error_message(r);
    EXPECT_TRUE(lists().empty());
}

TEST_F(Lists, CommandsNeedAPostWithThePageToken)
{
    std::string body = gp::form({{"Submit", "zv_list_add"}, {"zv_list_profile", "-1"}, {"zv_list_kind", "block"},
                                 {"zv_list_entry", "games.example"}});
    gp::with_token = false;
    gp::Response no_token = gp::run_cgi(body);
    gp::Response get = gp::run_cgi("", body + "&zv_token=" + gp::page_token(), "GET");
    gp::Response other = gp::run_cgi(body + "&zv_token=" + gp::page_token(), "", "POST",
                                     {"HTTP_ORIGIN=http://evil.example", "HTTP_HOST=router"});
    gp::with_token = true;
    for (const gp::Response *r : {&no_token, &get, &other}) EXPECT_TRUE(is_error(*r));
    EXPECT_TRUE(lists().empty());
}

} // namespace
