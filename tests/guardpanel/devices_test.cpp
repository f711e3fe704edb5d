// The devices section of the settings page, through the built program run
// as a CGI program: the rows it shows for client table records (written as
// the login portal writes them), the logout and pause commands, and what it
// refuses. The templates are the fixtures with the section's marker and the
// action word added, so both can be read back exactly.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cgi_harness.h"
#include "guardpanel_devices.h"
#include "zvClientInfo.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvplatform.h"
#include "zvtest.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const uint8_t kLaptop[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
const uint8_t kTablet[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
const char kLaptopText[] = "02:00:00:00:00:11";
const char kTabletText[] = "02:00:00:00:00:22";

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t o[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, o, 4);
    return v;
}

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

ClientRecord record_of(const uint8_t *mac)
{
    ClientRecord r{};
    EXPECT_EQ(zvci_GetClient(mac, &r), 0);
    return r;
}

void set_store(const char *module, const char *key, const char *value)
{
    zvcfg_handle *h = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    ASSERT_NE(h, nullptr);
    zvcfg_set_param_value(h, module, key, value, 0);
    zvcfg_flush(h);
    zvcfg_close(h);
}

void set_pause_durations(const char *value) { set_store("kelpd", "pause_durations", value); }

// The record of a device read straight from the table file, without the
// table's lock (for a test that holds it elsewhere).
ClientRecord record_of_unlocked(const uint8_t *mac)
{
    std::string t = zvtest::read_file(zv_path(ZV_PATH_CLIENT_TABLE));
    ClientRecord r{};
    for (size_t off = 0; off + sizeof r <= t.size(); off += sizeof r) {
        memcpy(&r, t.data() + off, sizeof r);
        if (r.in_use && memcmp(r.mac, mac, 6) == 0) return r;
    }
    ADD_FAILURE() << "no such record";
    return ClientRecord{};
}

std::string table_bytes() { return zvtest::read_file(zv_path(ZV_PATH_CLIENT_TABLE)); }

class Devices : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::clear_ipc();
        gp::make_www(FIXTURE_DIR);
        // The section's rows and the action word, each in a marker of its own.
        std::string main_page = gp::www_dir() + "/html/parental1.htm";
        std::string page = zvtest::read_file(main_page);
        size_t at = page.find("</form>");
        ASSERT_NE(at, std::string::npos);
        page.insert(at, "<m id=\"ZVDEVICEROWS\">$$ZVDEVICEROWS$$</m>\n<m id=\"ZVDONE\">$$ZVDONE$$</m>\n");
        std::ofstream(main_page, std::ios::trunc) << page;

        zvtest::run("rm -rf '" + zvtest::path("etc") + "' && mkdir -p '" + zvtest::path("etc") + "'");
        zvtest::write_file("etc/TZ", "UTC0");
        zvtest::remove_file("var/run/zvclients.tbl");
        gp::store_put({{"url_filter_enable", "1"}, {"per_user_setting", "1"}, {"idle_timeout", "1800"},
                       {"user1_name", "kid"}, {"user1_status", "1"}});
        ASSERT_EQ(zvci_AddClient(ip(192, 168, 1, 20), kLaptop, "laptop"), 0);
        ASSERT_EQ(zvci_AddClient(ip(192, 168, 1, 21), kTablet, "tablet"), 0);
    }

    // A command as the page's script sends it: the main form with the
    // device fields.
    static gp::Response command(const Fields &device_fields)
    {
        Fields f = {{"pcpwd1", "a"}, {"pcpwd2", "b"}, {"url_filter_enable", "1"}, {"per_user_setting", "1"},
                    {"idle_timeout", "1800"}};
        f.insert(f.begin(), device_fields.begin(), device_fields.end());
        return gp::run_cgi(gp::form(f));
    }

    static std::string rows(const gp::Response &r) { return gp::markers(r.body)["ZVDEVICEROWS"]; }
    static std::string error_message(const gp::Response &r)
    {
        return gp::html_unescape(gp::markers(r.body)["ERROR_STR"]);
    }
    static bool is_error(const gp::Response &r)
    {
        return r.body.find("<title>fixture error</title>") != std::string::npos;
    }
    static bool is_main(const gp::Response &r)
    {
        return r.body.find("<title>fixture main</title>") != std::string::npos;
    }
    // The row of one device, from its <tr> to its </tr>.
    static std::string row_of(const std::string &all, const char *mac)
    {
        size_t b = all.find(std::string("<tr data-mac=\"") + mac + "\"");
        if (b == std::string::npos) return "";
        return all.substr(b, all.find("</tr>", b) + 5 - b);
    }
};

TEST_F(Devices, RowsShowTheLoginAndThePauseInWords)
{
    set_store("url_filtering", "per_user_setting", "0");
    int32_t t = now();
    // The portal's login: name, index, login and access time now.
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 0, 0, t - 1490), 0);
    ASSERT_EQ(zvci_SetBypassAt(kTablet, 3600, t), 0);

    gp::Response r = gp::run_cgi("", "", "GET");
    ASSERT_TRUE(is_main(r)) << r.body.substr(0, 300);
    std::string all = rows(r);
    std::string laptop = row_of(all, kLaptopText), tablet = row_of(all, kTabletText);
    ASSERT_FALSE(laptop.empty()) << all;
    ASSERT_FALSE(tablet.empty()) << all;

    EXPECT_NE(laptop.find("<span class=\"dev_name\">laptop</span>"), std::string::npos) << laptop;
    EXPECT_NE(laptop.find("<td class=\"dev_ip\">192.168.1.20</td>"), std::string::npos) << laptop;
    EXPECT_NE(laptop.find("<strong class=\"dev_user\">kid</strong>, logged in since "), std::string::npos) << laptop;
    EXPECT_NE(laptop.find(" (for 25 minutes)"), std::string::npos) << laptop;
    EXPECT_NE(laptop.find("data-user=\"kid\" data-login=\"" + std::to_string(t - 1490) + "\">Log out</button>"),
              std::string::npos)
        << laptop;
    EXPECT_NE(laptop.find(">Filtered<"), std::string::npos) << laptop;
    EXPECT_NE(laptop.find("class=\"dev_pause\" data-mac=\"02:00:00:00:00:11\">Pause filtering"), std::string::npos);

    // Nobody at the tablet; its pause runs for the hour.
    EXPECT_NE(tablet.find("Nobody is logged in"), std::string::npos) << tablet;
    EXPECT_EQ(tablet.find("dev_logout"), std::string::npos) << tablet;
    EXPECT_NE(tablet.find("<strong>Filtering paused</strong> until "), std::string::npos) << tablet;
    EXPECT_NE(tablet.find("(1 hour left)"), std::string::npos) << tablet;
    EXPECT_NE(tablet.find("class=\"dev_pause_end\""), std::string::npos) << tablet;
    EXPECT_EQ(tablet.find("dev_duration"), std::string::npos) << tablet;
}

// The filtering daemon's record of refused hiding attempts marks a device
// for an hour; other reasons, older lines and broken lines do not.
TEST_F(Devices, ADeviceThatHidesItsBrowsingIsMarked)
{
    set_store("url_filtering", "per_user_setting", "0");
    auto marked = [&](const std::string &record) {
        zvtest::write_file("var/run/kelpd.hiding", record);
        gp::Response r = gp::run_cgi("", "", "GET");
        std::string all = rows(r);
        return std::make_pair(row_of(all, kLaptopText).find("dev_hiding") != std::string::npos,
                              row_of(all, kTabletText).find("dev_hiding") != std::string::npos);
    };
    const std::string t = std::to_string(now() - 600), old = std::to_string(now() - 3700);
    const std::string head = "kelpd-hiding 1\n";
    EXPECT_EQ(marked(head + "02:00:00:00:00:11 192.168.1.20 " + t + " encrypted-dns\n"), std::make_pair(true, false));
    EXPECT_EQ(marked(head + "02:00:00:00:00:11 192.168.1.20 " + t + " ech\n"), std::make_pair(true, false));
    // Without a hardware address the device is found by its address.
    EXPECT_EQ(marked(head + "- 192.168.1.21 " + t + " name-mismatch\n"), std::make_pair(false, true));
    EXPECT_EQ(marked(head + "02:00:00:00:00:11 192.168.1.20 " + old + " encrypted-dns\n"), std::make_pair(false, false));
    EXPECT_EQ(marked(head + "02:00:00:00:00:11 192.168.1.20 " + t + " address-only\n"), std::make_pair(false, false));
    EXPECT_EQ(marked("kelpd-hiding 2\n02:00:00:00:00:11 192.168.1.20 " + t + " ech\n"), std::make_pair(false, false));
    EXPECT_EQ(marked(head + "garbage\n02:00:00:00:00:11 192.168.1.20 " + t + " ech"), std::make_pair(false, false));
    EXPECT_EQ(marked(head + std::string(300, 'x') + "\n- 192.168.1.21 " + t + " ech\n"), std::make_pair(false, true));
    unlink(zvtest::path("var/run/kelpd.hiding").c_str());
    EXPECT_EQ(marked(""), std::make_pair(false, false));
}

// What the table may hold, and how each oddity reads on the page.
TEST_F(Devices, OddRecordsAreShownSafely)
{
    int32_t t = now();
    struct Case {
        const char *what;
        void (*put)(ClientRecord *r, int32_t t);
        const char *shown;  // must be in the row
        const char *absent; // must not be in the row ("" for none)
    } cases[] = {
        {"user index above 9",
         [](ClientRecord *r, int32_t t) {
             strcpy(r->user_name, "kid");
             r->user_index = 42;
             r->login_time = t;
         },
         "kid</strong> (not one of the users here: the rules for every device apply)", ""},
        {"user index below -1",
         [](ClientRecord *r, int32_t t) {
             strcpy(r->user_name, "kid");
             r->user_index = -32768;
             r->login_time = t;
         },
         "(not one of the users here", ""},
        {"markup in both names",
         [](ClientRecord *r, int32_t t) {
             strcpy(r->host_name, "<img src=x onerror=alert(1)>");
             strcpy(r->user_name, "\"><script>");
             r->user_index = 1;
             r->login_time = t;
         },
         "&lt;img src=x onerror=alert(1)&gt;", "<script>"},
        {"login in the future (clock set back)",
         [](ClientRecord *r, int32_t t) {
             strcpy(r->user_name, "kid");
             r->user_index = 1;
             r->login_time = t + 7200;
         },
         "(later than the router's clock)", ""},
        {"login a moment ago",
         [](ClientRecord *r, int32_t t) {
             strcpy(r->user_name, "kid");
             r->login_time = t;
         },
         "(just now)", "(for "},
        {"login at no time",
         [](ClientRecord *r, int32_t) {
             strcpy(r->user_name, "kid");
             r->login_time = -5;
         },
         "logged in at an unknown time", ""},
        {"pause without end",
         [](ClientRecord *r, int32_t) {
             r->bypass_active = 1;
             r->login_duration = 0;
         },
         "<strong>Filtering paused</strong>, with no end", ""},
        {"pause over but not cleared yet",
         [](ClientRecord *r, int32_t t) {
             r->bypass_active = 1;
             r->login_duration = 60;
             r->bypass_end_time = t - 10;
         },
         "Filtered: the pause ended at ", "dev_pause_end"},
        {"no host name, no address",
         [](ClientRecord *r, int32_t) {
             r->host_name[0] = '\0';
             r->ip_addr = 0;
         },
         "Unnamed device</span>", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientRecord r = record_of(kLaptop);
        c.put(&r, t);
        ASSERT_EQ(zvci_PutClient(&r), 0);
        gp::Response page = gp::run_cgi("", "", "GET");
        ASSERT_TRUE(is_main(page));
        std::string row = row_of(rows(page), kLaptopText);
        EXPECT_NE(row.find(c.shown), std::string::npos) << row;
        if (*c.absent) {
            EXPECT_EQ(row.find(c.absent), std::string::npos) << row;
        }
        EXPECT_EQ(page.body.find("<script>"), std::string::npos);
        EXPECT_EQ(page.body.find("<img"), std::string::npos);
        zvci_RemoveClient(kLaptop);
        ASSERT_EQ(zvci_AddClient(ip(192, 168, 1, 20), kLaptop, "laptop"), 0);
    }
}

// A full table of devices whose names take the most room escaped: every
// row is shown whole.
TEST_F(Devices, AFullTableOfLongNamesShowsEveryRow)
{
    set_store("url_filtering", "per_user_setting", "0");
    set_pause_durations("86399,86398,86397,86396,86395,86394");
    zvci_RemoveClient(kLaptop);
    zvci_RemoveClient(kTablet);
    for (int i = 0; i < ZVCI_MAX_CLIENTS; ++i) {
        ClientRecord r{};
        r.mac[0] = 0x02;
        r.mac[5] = static_cast<uint8_t>(i + 1);
        r.ip_addr = ip(10, 0, 0, static_cast<uint8_t>(i + 1));
        memset(r.host_name, '"', sizeof r.host_name - 1);
        memset(r.user_name, '"', sizeof r.user_name - 1);
        r.user_index = -300;
        r.login_time = -2000000000;
        r.login_limited = 1;
        r.login_duration = 86400;
        r.bypass_active = 1;
        r.bypass_end_time = -100;
        ASSERT_EQ(zvci_PutClient(&r), 0);
    }
    gp::Response page = gp::run_cgi("", "", "GET");
    ASSERT_TRUE(is_main(page));
    std::string all = rows(page);
    size_t count = 0;
    for (size_t p = 0; (p = all.find("<tr data-mac=", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, static_cast<size_t>(ZVCI_MAX_CLIENTS));
    // The last row whole: the name in full, escaped, and its buttons.
    std::string quotes;
    for (int i = 0; i < 63; ++i) quotes += "&quot;";
    EXPECT_NE(all.find("<tr data-mac=\"02:00:00:00:00:40\"><td><span class=\"dev_name\">" + quotes + "</span>"),
              std::string::npos);
    EXPECT_NE(all.find("</select> <button type=\"button\" class=\"dev_pause\" data-mac=\"02:00:00:00:00:40\">"),
              std::string::npos);
}

TEST_F(Devices, LogoutEndsTheLoginShownAndNoOther)
{
    int32_t t = now();
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 0, 0, t - 60), 0);
    ASSERT_EQ(zvci_LoginAt(kTablet, "kid", 1, 0, 0, t - 30), 0);

    gp::Response r = command({{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText},
                              {"zv_device_user", "kid"}, {"zv_device_login", std::to_string(t - 60)}});
    ASSERT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(gp::markers(r.body)["ZVDONE"], "device_logout");
    EXPECT_EQ(record_of(kLaptop).user_name[0], '\0');
    EXPECT_STREQ(record_of(kTablet).user_name, "kid");
    EXPECT_NE(row_of(rows(r), kLaptopText).find("Nobody is logged in"), std::string::npos);
    // The form's values come back as they were sent, as for every action.
    EXPECT_EQ(gp::markers(r.body)["PARENTALCONTROLSSUPERPWDINPUT1"], "a");

    // Logged out already: the same command again is done, nothing written.
    std::string before = table_bytes();
    r = command({{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
                 {"zv_device_login", std::to_string(t - 60)}});
    EXPECT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(table_bytes(), before);
}

TEST_F(Devices, LogoutOfALoginReplacedSinceThePageIsRefused)
{
    int32_t t = now();
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 0, 0, t - 60), 0);
    struct Case {
        const char *user;
        int32_t login;
    } cases[] = {{"kid", t - 61}, {"teen", t - 60}, {"ki", t - 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        std::string before = table_bytes();
        gp::Response r = command({{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText},
                                  {"zv_device_user", c.user}, {"zv_device_login", std::to_string(c.login)}});
        ASSERT_TRUE(is_error(r));
        EXPECT_EQ(error_message(r), "Someone else logged in at that device meanwhile. Reload the page.");
        EXPECT_EQ(table_bytes(), before);
    }
}

TEST_F(Devices, PauseStartsForAnOfferedDurationAndEnds)
{
    // A pause is for a network where every device has the same rules.
    set_store("url_filtering", "per_user_setting", "0");
    set_pause_durations("5, 60,bad,0,7200");

    // The rows offer exactly the setting's usable durations, in words.
    std::string row = row_of(rows(gp::run_cgi("", "", "GET")), kLaptopText);
    EXPECT_NE(row.find("<option value=\"5\">5 seconds</option><option value=\"60\">1 minute</option>"
                       "<option value=\"7200\">2 hours</option></select>"),
              std::string::npos)
        << row;

    int32_t before = now();
    gp::Response r = command({{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "60"}});
    ASSERT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(gp::markers(r.body)["ZVDONE"], "device_pause");
    ClientRecord c = record_of(kLaptop);
    EXPECT_EQ(c.bypass_active, 1);
    EXPECT_EQ(c.login_duration, 60);
    EXPECT_GE(c.bypass_end_time, before + 60);
    EXPECT_LE(c.bypass_end_time, now() + 60);
    EXPECT_EQ(record_of(kTablet).bypass_active, 0);
    EXPECT_NE(row_of(rows(r), kLaptopText).find("class=\"dev_pause_end\""), std::string::npos);

    r = command({{"Submit", "zv_device_pause_end"}, {"zv_device", kLaptopText}});
    ASSERT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(gp::markers(r.body)["ZVDONE"], "device_pause_end");
    EXPECT_EQ(record_of(kLaptop).bypass_active, 0);
    EXPECT_NE(row_of(rows(r), kLaptopText).find(">Filtered<"), std::string::npos);

    // Without the setting the block page's defaults are offered.
    zvcfg_handle *h = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    ASSERT_NE(h, nullptr);
    zvcfg_del_param(h, "kelpd", "pause_durations");
    zvcfg_flush(h);
    zvcfg_close(h);
    r = command({{"Submit", "zv_device_pause"}, {"zv_device", kTabletText}, {"zv_pause_duration", "1800"}});
    ASSERT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(record_of(kTablet).login_duration, 1800);
}

// Where each child logs in, the record's duration is the login's: the
// section offers no pause and refuses one with the block page's words, and
// a child's fixed login keeps its time.
TEST_F(Devices, NoPauseWhereEachChildLogsIn)
{
    int32_t t = now();
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 1, 3600, t - 2000), 0);
    std::string all = rows(gp::run_cgi("", "", "GET"));
    for (const char *mac : {kLaptopText, kTabletText}) {
        std::string row = row_of(all, mac);
        EXPECT_EQ(row.find("Pause filtering"), std::string::npos) << row;
        EXPECT_EQ(row.find("dev_duration"), std::string::npos) << row;
        EXPECT_NE(row.find("No pause: each child logs in"), std::string::npos) << row;
    }
    std::string before = table_bytes();
    gp::Response r = command({{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "1800"}});
    ASSERT_TRUE(is_error(r));
    EXPECT_EQ(error_message(r), "Each child logs in on this network, so filtering is not paused per device.");
    EXPECT_EQ(table_bytes(), before);
    EXPECT_EQ(record_of(kLaptop).login_duration, 3600);

    // A pause left from the other mode can still be ended.
    set_store("url_filtering", "per_user_setting", "0");
    ASSERT_EQ(zvci_SetBypassAt(kTablet, 600, t), 0);
    set_store("url_filtering", "per_user_setting", "1");
    EXPECT_NE(row_of(rows(gp::run_cgi("", "", "GET")), kTabletText).find("dev_pause_end"), std::string::npos);
    r = command({{"Submit", "zv_device_pause_end"}, {"zv_device", kTabletText}});
    ASSERT_TRUE(is_main(r)) << error_message(r);
    EXPECT_EQ(record_of(kTablet).bypass_active, 0);
}

// Every malformed field: the error page, and the table's bytes as they were.
// (A value ends at a %00 as the form decoder reads it, so %00 stands where
// what comes before it is not a valid value.)
TEST_F(Devices, BadInputIsRefusedAndNothingIsWritten)
{
    int32_t t = now();
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 0, 0, t - 60), 0);
    ASSERT_EQ(zvci_SetBypassAt(kTablet, 600, t), 0);
    const std::string login = std::to_string(t - 60);
    const std::string big(10240, 'a');
    const std::string big_mac = std::string(kLaptopText) + std::string(10240, ':');
    const char *kRead = "Read html variable failed.";
    const char *kGone = "That device is no longer in the router's list of devices. Reload the page.";
    struct Case {
        Fields fields;
        const char *message;
    } cases[] = {
        // The device, for each command.
        {{{"Submit", "zv_device_logout"}, {"zv_device_user", "kid"}, {"zv_device_login", login}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_pause_duration", "1800"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", ""}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "0"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "1"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "-1"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", big}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", big_mac}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "<b>02:00:00:00:00:22</b>"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", std::string("02:00:00:00:00:2\0" "2", 17)}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "02-00-00-00-00-22"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "02:00:00:00:00:2g"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", " 02:00:00:00:00:22"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "00:00:00:00:00:00"}}, kRead},
        {{{"Submit", "zv_device_pause_end"}, {"zv_device", "02:00:00:00:00:33"}}, kGone},
        {{{"Submit", "zv_device_pause"}, {"zv_device", "02:00:00:00:00:33"}, {"zv_pause_duration", "1800"}}, kGone},
        {{{"Submit", "zv_device_logout"}, {"zv_device", "02:00:00:00:00:33"}, {"zv_device_user", "kid"},
          {"zv_device_login", login}},
         kGone},
        // The login shown.
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_login", login}}, kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", std::string("\0kid", 4)},
          {"zv_device_login", login}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", ""},
          {"zv_device_login", login}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", big},
          {"zv_device_login", login}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"}}, kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
          {"zv_device_login", big}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
          {"zv_device_login", login + "<b>"}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
          {"zv_device_login", std::string("\0", 1) + login}},
         kRead},
        {{{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
          {"zv_device_login", "99999999999"}},
         kRead},
        // The duration: only one the block page offers.
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "0"}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "-1800"}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "1801"}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "01800"}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", big}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "<b>1800</b>"}}, kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText},
          {"zv_pause_duration", std::string("\0" "1800", 5)}},
         kRead},
        {{{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "4294969096"}}, kRead},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &f : c.fields) trace += f.first + "=" + f.second.substr(0, 40) + " ";
        SCOPED_TRACE(trace);
        std::string before = table_bytes();
        gp::Response r = command(c.fields);
        ASSERT_TRUE(is_error(r)) << r.body.substr(0, 300);
        EXPECT_EQ(error_message(r), c.message);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(table_bytes(), before);
    }
}

// The commands are actions: only a POST with the page token runs them.
TEST_F(Devices, CommandsNeedAPostWithThePageToken)
{
    int32_t t = now();
    ASSERT_EQ(zvci_LoginAt(kLaptop, "kid", 1, 0, 0, t - 60), 0);
    ASSERT_EQ(zvci_SetBypassAt(kTablet, 600, t), 0);
    const Fields commands[] = {
        {{"Submit", "zv_device_logout"}, {"zv_device", kLaptopText}, {"zv_device_user", "kid"},
         {"zv_device_login", std::to_string(t - 60)}},
        {{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "1800"}},
        {{"Submit", "zv_device_pause_end"}, {"zv_device", kTabletText}},
    };
    const char *kRefused = "Request refused: it did not come from this settings page. Reload the page.";
    for (const Fields &c : commands) {
        SCOPED_TRACE(c[0].second);
        Fields f = c;
        f.insert(f.end(), {{"pcpwd1", "a"}, {"pcpwd2", "b"}});
        std::string before = table_bytes();
        std::string body = gp::form(f);
        struct Try {
            const char *what;
            gp::Response r;
        } tries[] = {
            {"GET", gp::run_cgi("", body + "&zv_token=" + gp::page_token(), "GET")},
            {"wrong token", gp::run_cgi(body + "&zv_token=" + std::string(32, '0'))},
            {"empty token", gp::run_cgi(body + "&zv_token=")},
            {"other origin", gp::run_cgi(body, "", "POST", {"HTTP_ORIGIN=http://evil.example", "HTTP_HOST=router"})},
        };
        gp::with_token = false;
        Try no_token = {"no token", gp::run_cgi(body)};
        gp::with_token = true;
        for (const Try *tr : {&tries[0], &tries[1], &tries[2], &tries[3], &no_token}) {
            SCOPED_TRACE(tr->what);
            ASSERT_TRUE(is_error(tr->r));
            EXPECT_EQ(error_message(tr->r), kRefused);
        }
        EXPECT_EQ(table_bytes(), before);
    }
}

// A command writes under the table's lock: while another process holds it
// the command waits, and once that process is killed it goes on.
TEST_F(Devices, ACommandWaitsForTheTableLockAndGoesOnWhenItsHolderIsKilled)
{
    set_store("url_filtering", "per_user_setting", "0");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(zv_path(ZV_PATH_CLIENT_TABLE), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    close(ready[1]);

    pid_t page = fork();
    ASSERT_GE(page, 0);
    if (page == 0) {
        gp::Response resp =
            command({{"Submit", "zv_device_pause"}, {"zv_device", kLaptopText}, {"zv_pause_duration", "1800"}});
        _exit(is_main(resp) ? 0 : 1);
    }
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(page, &status, WNOHANG), 0) << "the command did not wait for the lock";
    EXPECT_EQ(record_of_unlocked(kLaptop).bypass_active, 0);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Bounded: the command finishes within a few seconds once the lock is free.
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = waitpid(page, &status, WNOHANG)) == 0; ++i) usleep(10 * 1000);
    if (done == 0) {
        kill(page, SIGKILL);
        waitpid(page, &status, 0);
    }
    ASSERT_EQ(done, page);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(record_of(kLaptop).bypass_active, 1);
}

// The table's own calls behind the logout and the pause's end.
TEST(DeviceTableCalls, EndLoginAndEndBypass)
{
    zvtest::remove_file("var/run/zvclients.tbl");
    ASSERT_EQ(zvci_AddClient(ip(10, 0, 0, 1), kLaptop, "laptop"), 0);
    struct Case {
        const char *what;
        const char *stored; // "" for nobody
        const char *asked;
        int32_t asked_time;
        int result;
        bool ended;
    } cases[] = {
        {"the login shown", "kid", "kid", 100, 0, true},
        {"nobody logged in", "", "kid", 100, 0, false},
        {"another time", "kid", "kid", 101, 1, false},
        {"another name", "kid", "teen", 100, 1, false},
        {"a prefix of the name", "kid", "ki", 100, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.stored) ASSERT_EQ(zvci_LoginAt(kLaptop, c.stored, 1, 0, 0, 100), 0);
        else ASSERT_EQ(zvci_Logout(kLaptop), 0);
        EXPECT_EQ(zvci_EndLogin(kLaptop, c.asked, c.asked_time), c.result);
        EXPECT_EQ(record_of(kLaptop).user_name[0] == '\0', c.ended || !*c.stored);
    }
    EXPECT_EQ(zvci_EndLogin(kTablet, "kid", 100), -1);
    EXPECT_EQ(zvci_EndLogin(kLaptop, nullptr, 100), -1);
    uint8_t zero[6] = {};
    EXPECT_EQ(zvci_EndLogin(zero, "kid", 100), -1);

    ASSERT_EQ(zvci_SetBypassAt(kLaptop, 600, 1000), 0);
    EXPECT_EQ(zvci_EndBypass(kLaptop), 0);
    ClientRecord r = record_of(kLaptop);
    EXPECT_EQ(r.bypass_active, 0);
    EXPECT_EQ(r.login_duration, 600); // the rest of the record stays
    EXPECT_EQ(r.bypass_end_time, 1600);
    EXPECT_EQ(zvci_EndBypass(kLaptop), 0);
    EXPECT_EQ(zvci_EndBypass(kTablet), -1);
    EXPECT_EQ(zvci_EndBypass(zero), -1);
}

TEST(DeviceFields, HardwareAddressesAndPauseDurations)
{
    uint8_t mac[6];
    ASSERT_EQ(zv_read_mac("0A:bC:00:ff:10:01", mac), 0);
    const uint8_t want[6] = {0x0a, 0xbc, 0x00, 0xff, 0x10, 0x01};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    for (const char *bad : {"", "0a:bc:00:ff:10", "0a:bc:00:ff:10:01:", "0a:bc:00:ff:10:1", "0a:bc:00:ff:10:0x",
                            "0a-bc-00-ff-10-01", "0abc00ff1001xxxxx", "00:00:00:00:00:00", "+a:bc:00:ff:10:01"})
        EXPECT_EQ(zv_read_mac(bad, mac), -1) << bad;
    EXPECT_EQ(zv_read_mac(nullptr, mac), -1);

    int32_t d[ZV_MAX_PAUSE_DURATIONS];
    ASSERT_EQ(zv_read_pause_durations(nullptr, d), 3);
    EXPECT_EQ(d[0], 1800);
    EXPECT_EQ(d[2], 7200);
}

} // namespace
