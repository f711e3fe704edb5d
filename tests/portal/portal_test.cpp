// The portal answered in-process: the login, logout and pause actions
// against the real client table stand-in and a store made for the case,
// the tokens and the Origin check, the wrong-password limit, bad fields,
// return addresses, odd client records and clocks set back.
#include "portal_support.h"
#include "zvportal_internal.h"

#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace portaltest;

namespace {

constexpr time_t kNow = 1700000000;

ClientRecord record(const uint8_t *mac = kMac)
{
    ClientRecord r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(zvci_GetClient(mac, &r), 0);
    return r;
}

// The login state of a record, for "nothing was written" comparisons.
std::string login_state(const ClientRecord &r)
{
    char text[200];
    snprintf(text, sizeof text, "%s|%d|%d|%d|%d|%d|%d|%d", r.user_name, r.user_index, r.last_access_time, r.login_time,
             r.login_limited, r.login_duration, r.bypass_active, r.bypass_end_time);
    return text;
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/zvclients.tbl");
        zvportal_reset_tries();
        per_user_store();
        ASSERT_EQ(zvci_AddClient(client(), kMac, "tablet"), 0);
        ASSERT_EQ(zvci_AddClient(other_client(), kMac2, "phone"), 0);
    }

    void per_user_store(const std::string &login_duration = "")
    {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"per_user_setting", "1"},
            {"idle_timeout", "1800"},
            {"user0_name", "kid"},
            {"user0_status", "1"},
            {"user0_pass", md5_hex("kidpw")},
            {"user0_category_preset", "1"},
            {"user1_name", "<b>\"Mo\"</b>"},
            {"user1_status", "1"},
            {"user1_pass", md5_hex("m\xC3\xB6 pw+")}, // UTF-8, as the settings page hashes it
            {"user1_category_preset", "1"},
            {"user2_name", "away"},
            {"user2_status", "0"},
            {"user2_pass", md5_hex("awaypw")},
            {"user2_category_preset", "1"},
            {"superuser_pass", md5_hex("parentpw")},
            {"kelpd.pause_durations", "5, 60,bad,0,7200"},
        };
        if (!login_duration.empty()) keys.push_back({"kelpd.login_duration", login_duration});
        make_store(keys);
    }

    void global_store()
    {
        make_store({{"per_user_setting", "0"},
                    {"superuser_pass", md5_hex("parentpw")},
                    {"user0_name", "kid"},
                    {"user0_status", "1"},
                    {"user0_pass", md5_hex("kidpw")},
                    {"user0_category_preset", "1"},
                    {"kelpd.pause_durations", "5,60"}});
    }

    // The login page as the device gets it after a redirect for url.
    Response login_page_for(const std::string &url, time_t now = kNow, uint32_t who = 0)
    {
        static char out[ZVPORTAL_ANSWER_MAX];
        int n = zvportal_login_redirect(who ? who : client(), ZV_DECISION_NO_LOGIN, url.c_str(), kBase, out, sizeof out);
        Response redirect = parse(out, n);
        EXPECT_EQ(redirect.status, 302);
        std::string location = redirect.headers["location"];
        EXPECT_EQ(location.compare(0, strlen(kBase), kBase), 0) << location;
        Call c;
        c.target = location.substr(strlen(kBase));
        c.now = now;
        c.client = who;
        return handle(c);
    }

    Response post_login(const Response &page, const std::string &user, const std::string &password, time_t now = kNow)
    {
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.now = now;
        c.body = "token=" + form_escape(input_value(page.body, "token")) + "&to=" + form_escape(input_value(page.body, "to")) +
                 "&sig=" + form_escape(input_value(page.body, "sig")) + "&user=" + form_escape(user) +
                 "&password=" + form_escape(password);
        return handle(c);
    }

    std::string login_token(time_t now = kNow)
    {
        Call c;
        c.target = "/login";
        c.now = now;
        return input_value(handle(c).body, "token");
    }
};

TEST_F(Portal, EveryAnswerCarriesTheSafetyHeadersAndItsLength)
{
    const char *targets[] = {"/", "/login?why=7", "/pause", "/nowhere", "/logout"};
    for (const char *t : targets) {
        Call c;
        c.target = t;
        Response r = handle(c);
        SCOPED_TRACE(t);
        ASSERT_GT(r.length, 0);
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["x-frame-options"], "DENY");
        EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    }
    // HEAD: the same headers, no body.
    Call h;
    h.method = "HEAD";
    h.target = "/login";
    Response r = handle(h);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_GT(std::stoi(r.headers["content-length"]), 1000);
}

TEST_F(Portal, LoginPageSaysWhyAndListsTheEnabledUsersEscaped)
{
    struct Case {
        const char *target;
        const char *reason;
    } cases[] = {
        {"/login", "Nobody is logged in on this device."},
        {"/login?why=6", "Nobody is logged in on this device."},
        {"/login?why=7", "The login time on this device is up"},
        {"/login?why=8", "not used for a while"},
        {"/login?why=<script>", "Nobody is logged in on this device."},
        {"/", "Nobody is logged in on this device."},
    };
    for (const auto &k : cases) {
        Call c;
        c.target = k.target;
        Response r = handle(c);
        SCOPED_TRACE(k.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(k.reason), std::string::npos);
        EXPECT_NE(r.body.find("<option value=\"kid\">kid</option>"), std::string::npos);
        EXPECT_NE(r.body.find("<option value=\"&lt;b&gt;&quot;Mo&quot;&lt;/b&gt;\">&lt;b&gt;&quot;Mo&quot;&lt;/b&gt;</option>"),
                  std::string::npos);
        EXPECT_EQ(r.body.find("away"), std::string::npos) << "a disabled user is not listed";
        EXPECT_EQ(r.body.find("<b>"), std::string::npos);
        EXPECT_EQ(r.body.find("$$"), std::string::npos) << "every marker replaced";
    }
}

TEST_F(Portal, TenLongNamesOfMarkupAllFitTheList)
{
    std::vector<std::pair<std::string, std::string>> keys = {{"per_user_setting", "1"}};
    for (int u = 0; u < 10; ++u) {
        std::string n = std::to_string(u);
        keys.push_back({"user" + n + "_name", std::string(31, '"') + n});
        keys.push_back({"user" + n + "_status", "1"});
        keys.push_back({"user" + n + "_category_preset", "1"});
    }
    make_store(keys);
    Call c;
    Response r = handle(c);
    EXPECT_EQ(r.status, 200);
    std::string quotes;
    for (int i = 0; i < 31; ++i) quotes += "&quot;";
    for (int u = 0; u < 10; ++u)
        EXPECT_NE(r.body.find("<option value=\"" + quotes + std::to_string(u) + "\">" + quotes + std::to_string(u) + "</option>"),
                  std::string::npos)
            << u;
    EXPECT_NE(r.body.find("</select>"), std::string::npos);
}

TEST_F(Portal, LoginWritesTheRecordAndSendsTheDeviceOnToTheAddressItWanted)
{
    const std::string wanted = "http://example.com/a/b?x=1&y=<2>";
    Response page = login_page_for(wanted);
    EXPECT_EQ(input_value(page.body, "to"), "http://example.com/a/b?x=1&y=%3C2%3E");
    Response r = post_login(page, "kid", "kidpw");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers["location"], "http://example.com/a/b?x=1&y=%3C2%3E");
    ClientRecord rec = record();
    EXPECT_STREQ(rec.user_name, "kid");
    EXPECT_EQ(rec.user_index, 0);
    EXPECT_EQ(rec.login_time, kNow);
    EXPECT_EQ(rec.last_access_time, kNow);
    EXPECT_EQ(rec.login_limited, 0) << "a login ends on idleness unless the setting says otherwise";
    EXPECT_EQ(rec.login_duration, 0);
    EXPECT_STREQ(rec.host_name, "tablet") << "the table's own fields stay";

    // The device's page now shows the login, with the way out.
    Call c;
    c.now = kNow + 60;
    Response home = handle(c);
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("Logged in as <span class=\"name\" id=\"user_name\">kid</span>"), std::string::npos);
    EXPECT_NE(home.body.find("30 minutes without use"), std::string::npos);
    EXPECT_NE(home.body.find("id=\"logout_form\""), std::string::npos);
    // The other device is untouched.
    EXPECT_EQ(record(kMac2).user_name[0], '\0');
}

TEST_F(Portal, TheLoginDurationSettingMakesAFixedTimeLogin)
{
    per_user_store("3600");
    // The password as a browser sends it: UTF-8, a blank as "+".
    Response page = login_page_for("http://example.com/");
    Call post;
    post.method = "POST";
    post.target = "/login";
    post.body = "token=" + form_escape(input_value(page.body, "token")) + "&to=" + form_escape(input_value(page.body, "to")) +
                "&sig=" + input_value(page.body, "sig") + "&user=" + form_escape("<b>\"Mo\"</b>") + "&password=m%C3%B6+pw%2B";
    Response r = handle(post);
    EXPECT_EQ(r.status, 303);
    ClientRecord rec = record();
    EXPECT_STREQ(rec.user_name, "<b>\"Mo\"</b>");
    EXPECT_EQ(rec.user_index, 1);
    EXPECT_EQ(rec.login_limited, 1);
    EXPECT_EQ(rec.login_duration, 3600);
    Call c;
    c.now = kNow + 600;
    Response home = handle(c);
    EXPECT_NE(home.body.find("Your login ends in 50 minutes."), std::string::npos);
    EXPECT_EQ(home.body.find("<b>"), std::string::npos);
    // Past its time, the device's page asks for a login again, saying why.
    c.now = kNow + 3601;
    home = handle(c);
    EXPECT_NE(home.body.find("The login time on this device is up"), std::string::npos);
}

TEST_F(Portal, LogoutEndsTheLoginOfThisDeviceOnly)
{
    ASSERT_EQ(post_login(login_page_for("http://example.com/"), "kid", "kidpw").status, 303);
    ASSERT_EQ(zvci_LoginAt(kMac2, "kid", 0, 0, 0, kNow), 0);
    Call home;
    Response page = handle(home);
    Call c;
    c.method = "POST";
    c.target = "/logout";
    c.body = "token=" + form_escape(input_value(page.body, "token"));
    Response r = handle(c);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers["location"], std::string(kBase) + "/");
    EXPECT_EQ(record().user_name[0], '\0');
    EXPECT_STREQ(record(kMac2).user_name, "kid");
    // The device's page is the login form again.
    EXPECT_NE(handle(home).body.find("id=\"login_form\""), std::string::npos);
}

TEST_F(Portal, AnAddressTheDeviceDidNotAskForIsNeverFollowed)
{
    Response page = login_page_for("http://example.com/");
    std::string token = form_escape(input_value(page.body, "token"));
    std::string good_sig = input_value(page.body, "sig");
    // Another device's signed address: signed for 192.168.0.11.
    Response other = login_page_for("http://elsewhere.example/", kNow, other_client());
    std::string other_sig = input_value(other.body, "sig");
    struct Case {
        std::string to, sig;
    } cases[] = {
        {"http://evil.example/", good_sig},
        {"http://evil.example/", ""},
        {"http://elsewhere.example/", other_sig},
        {"javascript:alert(1)", good_sig},
        {"http://example.com/\r\nSet-Cookie: x=1", good_sig},
        {std::string(2000, 'a'), good_sig},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.to);
        zvci_Logout(kMac);
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.body = "token=" + token + "&to=" + form_escape(k.to) + "&sig=" + k.sig + "&user=kid&password=kidpw";
        Response r = handle(c);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.headers["location"], std::string(kBase) + "/");
    }
    // A login page reached with a forged address carries none.
    zvci_Logout(kMac);
    Call g;
    g.target = "/login?why=6&to=" + form_escape("http://evil.example/") + "&sig=" + good_sig;
    Response forged = handle(g);
    EXPECT_EQ(input_value(forged.body, "to"), "");
    EXPECT_EQ(forged.body.find("evil.example"), std::string::npos);
}

TEST_F(Portal, RedirectTargetsAreCleanedOrDropped)
{
    struct Case {
        const char *wanted;
        const char *to; // what the login page carries, "" for none
    } cases[] = {
        {"http://example.com/a", "http://example.com/a"},
        {"HTTPS://Example.COM:8443/x?q=1#f", "https://example.com:8443/x?q=1#f"},
        {"http://example.com", "http://example.com/"},
        {"http://example.com/\"><script>alert(1)</script>", "http://example.com/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
        {"http://example.com/a b\\c'd", "http://example.com/a%20b%5Cc%27d"},
        {"http://example.com/%41%zz", "http://example.com/%41%25zz"},
        {"http://evil.example@example.com/", ""},
        {"http://example.com\\@evil.example/", ""},
        {"javascript:alert(1)", ""},
        {"data:text/html,<script>", ""},
        {"//evil.example/", ""},
        {"ftp://example.com/", ""},
        {"http:///path", ""},
        {"http://[::1]/", ""},
        {"http://example.com:0/", ""},
        {"http://example.com:65536/", ""},
        {"http://example.com:80x/", ""},
        {"http://.example.com/", ""},
        {"", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.wanted);
        Response page = login_page_for(k.wanted);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(input_value(page.body, "to"), k.to);
        EXPECT_EQ(page.body.find("<script>"), std::string::npos);
        char cleaned[ZVPORTAL_URL_MAX + 1];
        int n = zvp::clean_url(k.to, strlen(k.to), cleaned, sizeof cleaned);
        if (k.to[0]) {
            EXPECT_STREQ(cleaned, k.to) << "cleaning a clean address changes nothing (n=" << n << ")";
        }
    }
    // Codes other than the three login codes get no redirect.
    char out[4096];
    for (int code : {0, 1, 2, 4, 5, 9, -1})
        EXPECT_EQ(zvportal_login_redirect(client(), code, "http://example.com/", kBase, out, sizeof out), -1) << code;
    EXPECT_EQ(zvportal_login_redirect(client(), 6, "http://example.com/", kBase, out, 100), -1) << "too small";
}

TEST_F(Portal, WrongPasswordsLeadToAWaitSaidInWords)
{
    Response page = login_page_for("http://example.com/");
    for (int i = 0; i < ZVPORTAL_MAX_TRIES - 1; ++i) {
        Response r = post_login(page, "kid", "wrong", kNow + i);
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_NE(r.body.find("That name and password do not match."), std::string::npos);
        EXPECT_EQ(r.body.find("Please wait"), std::string::npos);
    }
    Response last = post_login(page, "kid", "wrong", kNow + 10);
    EXPECT_NE(last.body.find("Please wait 5 minutes before trying again."), std::string::npos) << last.body;
    // Even the right password waits now; the wait shrinks with time.
    Response blocked = post_login(page, "kid", "kidpw", kNow + 100);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.headers["retry-after"], "200");
    EXPECT_NE(blocked.body.find("Please wait 4 minutes before trying again."), std::string::npos);
    EXPECT_EQ(record().user_name[0], '\0');
    // A clock set back an hour does not make the wait longer than a window.
    Response back = post_login(login_page_for("http://example.com/", kNow - 3600), "kid", "kidpw", kNow - 3600);
    EXPECT_EQ(back.status, 429);
    EXPECT_LE(std::stoi(back.headers["retry-after"]), ZVPORTAL_TRY_WINDOW);
    // Another device may try meanwhile.
    Response other = login_page_for("http://example.com/", kNow + 100, other_client());
    Call c;
    c.method = "POST";
    c.target = "/login";
    c.client = other_client();
    c.now = kNow + 100;
    c.body = "token=" + form_escape(input_value(other.body, "token")) + "&user=kid&password=kidpw";
    EXPECT_EQ(handle(c).status, 303);
    // After the window the device may try again.
    time_t later = kNow - 3600 + ZVPORTAL_TRY_WINDOW;
    Response again = post_login(login_page_for("http://example.com/", later), "kid", "kidpw", later);
    EXPECT_EQ(again.status, 303);
    EXPECT_STREQ(record().user_name, "kid");
}

TEST_F(Portal, ANewAddressGivesTheSameDeviceNoNewTries)
{
    // Five wrong passwords from the tablet; it then takes another address
    // (the client table moves its record): its sixth try, even with the
    // right password, waits like the fifth.
    auto try_login = [&](uint32_t who, const char *password, time_t now) {
        Response page = login_page_for("http://example.com/", now, who);
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.client = who;
        c.now = now;
        c.body = "token=" + form_escape(input_value(page.body, "token")) + "&user=kid&password=" + password;
        return handle(c);
    };
    for (int i = 0; i < ZVPORTAL_MAX_TRIES; ++i) EXPECT_EQ(try_login(client(), "wrong", kNow + i).status, 200) << i;
    const uint32_t moved = htonl(0xC0A80063); // 192.168.0.99
    ASSERT_EQ(zvci_AddClient(moved, kMac, "tablet"), 0);
    Response sixth = try_login(moved, "kidpw", kNow + 10);
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.headers["retry-after"], std::to_string(ZVPORTAL_TRY_WINDOW - 10));
    EXPECT_EQ(record().user_name[0], '\0');
    // The phone is another device and still has its tries.
    EXPECT_EQ(try_login(other_client(), "kidpw", kNow + 11).status, 303);
    // Once the window is over the tablet may log in at its new address.
    EXPECT_EQ(try_login(moved, "kidpw", kNow + ZVPORTAL_TRY_WINDOW).status, 303);
    EXPECT_STREQ(record().user_name, "kid");
}

TEST_F(Portal, TheWholeRouterHasACeilingOfWrongPasswords)
{
    // Devices that each stay under their own limit (or a device making up
    // hardware addresses) reach the router's ceiling; then every device
    // waits, a new one too, until the window of the first wrong try ends.
    zvp::tries_reset();
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0};
    for (int i = 0; i < ZVPORTAL_ROUTER_TRIES; ++i) {
        mac[5] = static_cast<uint8_t>(i);
        EXPECT_EQ(zvp::tries_wait(zvp::try_key_of_mac(mac), kNow + i), 0) << i;
        zvp::tries_fail(zvp::try_key_of_mac(mac), kNow + i);
    }
    mac[5] = 0xEE;
    EXPECT_EQ(zvp::tries_wait(zvp::try_key_of_mac(mac), kNow + 30), ZVPORTAL_TRY_WINDOW - 30);
    EXPECT_EQ(zvp::tries_wait(zvp::try_key_of_address(client()), kNow + 30), ZVPORTAL_TRY_WINDOW - 30);
    EXPECT_EQ(zvp::tries_wait(zvp::try_key_of_mac(mac), kNow + ZVPORTAL_TRY_WINDOW), 0);
    // A hardware address and an IPv4 address with the same low bytes are
    // different devices.
    const uint8_t low[6] = {0, 0, 0xC0, 0xA8, 0, 0x0A};
    EXPECT_NE(zvp::try_key_of_mac(low), zvp::try_key_of_address(0xC0A8000A));
}

TEST_F(Portal, EveryActionNeedsItsOwnFreshTokenAndThePortalsOrigin)
{
    std::string login = login_token();
    Call home;
    std::string other_action;
    {
        ASSERT_EQ(zvci_LoginAt(kMac2, "kid", 0, 0, 0, kNow), 0);
        Call c;
        c.client = other_client();
        other_action = input_value(handle(c).body, "token"); // a logout token of the other device
        zvci_Logout(kMac2);
    }
    std::string before = login_state(record());
    struct Case {
        const char *what;
        std::string token;
        const char *origin;
        const char *referer;
        time_t now;
        int status;
    } cases[] = {
        {"no token", "", kBase, nullptr, kNow, 403},
        {"damaged token", "123.abc", kBase, nullptr, kNow, 403},
        {"token of another device and action", other_action, kBase, nullptr, kNow, 403},
        {"token an hour old", login, kBase, nullptr, kNow + 3601, 403},
        {"clock set back past the token", login, kBase, nullptr, kNow - 301, 403},
        {"no Origin, no Referer", login, nullptr, nullptr, kNow, 403},
        {"another site's Origin", login, "http://evil.example", nullptr, kNow, 403},
        {"Origin null", login, "null", nullptr, kNow, 403},
        {"an Origin that merely begins like the portal", login, "http://192.168.0.1:8081.evil.example", nullptr, kNow, 403},
        {"a Referer on another site", login, nullptr, "http://192.168.0.1:8081.evil.example/login", kNow, 403},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.origin = k.origin;
        c.referer = k.referer;
        c.now = k.now;
        c.body = "token=" + form_escape(k.token) + "&user=kid&password=kidpw";
        Response r = handle(c);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(login_state(record()), before) << "nothing written";
    }
    // The same token through a Referer of the portal's own page is taken.
    Call ok;
    ok.method = "POST";
    ok.target = "/login";
    ok.origin = nullptr;
    ok.referer = "http://192.168.0.1:8081/login?why=6";
    ok.body = "token=" + form_escape(login) + "&user=kid&password=kidpw";
    EXPECT_EQ(handle(ok).status, 303);
    EXPECT_STREQ(record().user_name, "kid");
}

TEST_F(Portal, BadFieldsGetADefinedAnswerAndWriteNothing)
{
    std::string token = form_escape(login_token());
    std::string big(10240, 'k');
    struct Case {
        const char *what;
        std::string fields;
        int status;
    } cases[] = {
        {"no user", "&password=kidpw", 400},
        {"empty user", "&user=&password=kidpw", 400},
        {"10 KB user", "&user=" + big + "&password=kidpw", 400},
        {"markup user", "&user=%3Cscript%3Ealert(1)%3C%2Fscript%3E&password=kidpw", 200},
        {"user with %00", "&user=kid%00&password=kidpw", 400},
        {"user cut by %00", "&user=%00kid&password=kidpw", 400},
        {"user as an index", "&user=0&password=kidpw", 200},
        {"user index out of range", "&user_index=12&user=kid12&password=kidpw", 200},
        {"disabled user", "&user=away&password=awaypw", 200},
        {"no password", "&user=kid", 400},
        {"empty password", "&user=kid&password=", 400},
        {"10 KB password", "&user=kid&password=" + big, 400},
        {"password with %00", "&user=kid&password=kidpw%00", 400},
        {"bad escape", "&user=kid&password=%zz", 400},
        {"the stored hash as the password", "&user=kid&password=" + md5_hex("kidpw"), 200},
        {"another user's password", "&user=kid&password=m%C3%B6+pw%2B", 200},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        zvportal_reset_tries();
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.body = "token=" + token + k.fields;
        Response r = handle(c);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(record().user_name[0], '\0');
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        EXPECT_NE(r.body.find("id=\"login_form\""), std::string::npos) << "the form again";
    }
    // A whole body of garbage, and methods and targets outside the pages.
    Call g;
    g.method = "POST";
    g.target = "/login";
    g.body = std::string("\0\0&&==%%\xff", 9);
    EXPECT_EQ(handle(g).status, 403);
    Call m;
    m.method = "DELETE";
    EXPECT_EQ(handle(m).status, 405);
    Call t;
    t.target = "nothing";
    EXPECT_EQ(handle(t).status, 400);
    t.target = "/" + std::string(5000, 'a');
    EXPECT_EQ(handle(t).status, 400);
    t.target = "/etc/passwd";
    EXPECT_EQ(handle(t).status, 404);
}

TEST_F(Portal, AnotherHostNameIsSentToThePortalsOwn)
{
    for (const char *host : {"evil.example", "192.168.0.1", "192.168.0.1:8081.evil.example", ""}) {
        Call c;
        c.host = host;
        c.target = "/login";
        Response r = handle(c);
        EXPECT_EQ(r.status, 302) << host;
        EXPECT_EQ(r.headers["location"], std::string(kBase) + "/");
        EXPECT_EQ(r.body.find("token"), std::string::npos);
    }
    Call upper;
    upper.host = "192.168.0.1:8081";
    EXPECT_EQ(handle(upper).status, 200);
}

TEST_F(Portal, OddClientRecordsAreShownSafely)
{
    struct Case {
        const char *name;
        int16_t index;
        int32_t login, last;
        const char *expect;
    } cases[] = {
        {"kid", 300, kNow - 10, kNow - 10, "Logged in as"},
        {"kid", -5, kNow - 10, kNow - 10, "Logged in as"},
        {"<i>ghost</i>", 3, kNow - 10, kNow - 10, "&lt;i&gt;ghost&lt;/i&gt;"},
        // Clock set back: the last use lies in the future, as the decision sees it: idle.
        {"kid", 0, kNow + 5000, kNow + 5000, "not used for a while"},
        // A decision process wrote the last use a second after this
        // request read its clock: in use just now.
        {"kid", 0, kNow - 10, kNow + 1, "Logged in as"},
        {"kid", 0, kNow - 10, kNow + 5, "Logged in as"},
        {"kid", 0, kNow - 10, kNow + 6, "not used for a while"},
        {"kid", 0, kNow - 10, kNow - 1801, "not used for a while"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ClientRecord r = record();
        strcpy(r.user_name, k.name);
        r.user_index = k.index;
        r.login_time = k.login;
        r.last_access_time = k.last;
        ASSERT_EQ(zvci_PutClient(&r), 0);
        std::string before = login_state(record());
        Call c;
        Response page = handle(c);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(k.expect), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find("<i>"), std::string::npos);
        EXPECT_EQ(login_state(record()), before) << "showing a page writes nothing";
    }
    // A device the table does not know is told so, and nothing is written.
    Call stranger;
    stranger.client = inet_addr("192.168.0.99");
    Response s = handle(stranger);
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.body.find("does not know this device"), std::string::npos);
}

TEST_F(Portal, TheClockOutsideTheTablesTimesWritesNothing)
{
    for (time_t now : {static_cast<time_t>(0), static_cast<time_t>(-5)}) {
        Call c;
        c.method = "POST";
        c.target = "/login";
        c.now = now;
        c.body = "token=" + form_escape(login_token()) + "&user=kid&password=kidpw";
        EXPECT_EQ(handle(c).status, 503);
        EXPECT_EQ(record().user_name[0], '\0');
    }
}

TEST_F(Portal, ParentsPauseRecordsTheChosenTimeBehindTheirPassword)
{
    global_store();
    char fragment[8192];
    std::string blocked = "http://casino.example/play?x=\"1\"";
    int n = zvportal_pause_form_from(fragment, sizeof fragment, client(), blocked.c_str(), kBase, nullptr, kNow);
    ASSERT_GT(n, 0);
    std::string form(fragment, static_cast<size_t>(n));
    EXPECT_NE(form.find("action=\"http://192.168.0.1:8081/pause\""), std::string::npos);
    EXPECT_NE(form.find("<option value=\"5\">5 seconds</option><option value=\"60\">1 minute</option>"), std::string::npos);
    EXPECT_EQ(input_value(form, "to"), "http://casino.example/play?x=%221%22");
    EXPECT_EQ(form.find("\"1\""), std::string::npos);

    auto post = [&](const std::string &password, const std::string &duration, time_t now) {
        Call c;
        c.method = "POST";
        c.target = "/pause";
        c.now = now;
        c.body = "token=" + form_escape(input_value(form, "token")) + "&to=" + form_escape(input_value(form, "to")) +
                 "&sig=" + input_value(form, "sig") + "&duration=" + duration + "&password=" + form_escape(password);
        return handle(c);
    };
    std::string before = login_state(record());
    struct Bad {
        const char *password, *duration;
        int status;
    } bad[] = {
        {"wrong", "5", 200},     {"kidpw", "5", 200},     {"parentpw", "7", 400}, {"parentpw", "0", 400},
        {"parentpw", "-5", 400}, {"parentpw", "", 400},   {"parentpw", "05", 400}, {"", "5", 400},
        {"parentpw", "99999999999", 400},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b.password) + "/" + b.duration);
        zvportal_reset_tries();
        Response r = post(b.password, b.duration, kNow);
        EXPECT_EQ(r.status, b.status);
        EXPECT_EQ(login_state(record()), before);
        EXPECT_NE(r.body.find("id=\"pause_form\""), std::string::npos);
    }
    Response ok = post("parentpw", "60", kNow + 1);
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.headers["location"], "http://casino.example/play?x=%221%22");
    ClientRecord rec = record();
    EXPECT_EQ(rec.bypass_active, 1);
    EXPECT_EQ(rec.login_duration, 60);
    EXPECT_EQ(rec.bypass_end_time, kNow + 61);
    EXPECT_EQ(record(kMac2).bypass_active, 0);
    // The device's page says the pause and its end.
    Call home;
    home.now = kNow + 31;
    EXPECT_NE(handle(home).body.find("paused on this device for 30 seconds more"), std::string::npos);

    // The same wrong-password limit as the login.
    zvportal_reset_tries();
    for (int i = 0; i < ZVPORTAL_MAX_TRIES; ++i) post("wrong", "5", kNow + 2);
    Response waits = post("parentpw", "5", kNow + 3);
    EXPECT_EQ(waits.status, 429);
    EXPECT_NE(waits.body.find("Please wait 5 minutes"), std::string::npos);
}

// The durations are kept between block pages and read again as soon as
// the store changes (a save of the settings page), even to the same size.
TEST_F(Portal, ThePauseFormFollowsTheStoresDurations)
{
    auto offered = [&]() {
        char fragment[8192];
        int n = zvportal_pause_form_from(fragment, sizeof fragment, client(), "http://a.example/", kBase, nullptr, kNow);
        std::string form(n > 0 ? std::string(fragment, static_cast<size_t>(n)) : "");
        std::string values;
        for (size_t at = form.find("<option value=\""); at != std::string::npos; at = form.find("<option value=\"", at + 1))
            values += form.substr(at + 15, form.find('"', at + 15) - at - 15) + " ";
        return values;
    };
    global_store();
    EXPECT_EQ(offered(), "5 60 ");
    EXPECT_EQ(offered(), "5 60 ");
    make_store({{"per_user_setting", "0"}, {"superuser_pass", md5_hex("parentpw")}, {"kelpd.pause_durations", "5,61"}});
    EXPECT_EQ(offered(), "5 61 ");
    make_store({{"per_user_setting", "0"}, {"superuser_pass", md5_hex("parentpw")}});
    EXPECT_EQ(offered(), "1800 3600 7200 ");
}

TEST_F(Portal, PauseAndLoginBelongToTheirOwnModes)
{
    // Per-user mode: no pause; global mode: no login. Neither writes.
    char fragment[8192];
    ASSERT_GT(zvportal_pause_form_from(fragment, sizeof fragment, client(), "http://x.example/", kBase, nullptr, kNow), 0);
    Call c;
    c.method = "POST";
    c.target = "/pause";
    c.body = "token=" + form_escape(input_value(fragment, "token")) + "&duration=5&password=parentpw";
    Response r = handle(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("log in instead"), std::string::npos);
    EXPECT_EQ(record().bypass_active, 0);

    std::string token = login_token();
    global_store();
    Call l;
    l.method = "POST";
    l.target = "/login";
    l.body = "token=" + form_escape(token) + "&user=kid&password=kidpw";
    EXPECT_NE(handle(l).body.find("nobody needs to log in"), std::string::npos);
    EXPECT_EQ(record().user_name[0], '\0');
}

TEST_F(Portal, ProbesOfTheCommonSystemsAreRecognised)
{
    struct Case {
        const char *host, *path;
        int probe;
    } cases[] = {
        {"connectivitycheck.gstatic.com", "/generate_204", 1},
        {"CONNECTIVITYCHECK.GSTATIC.COM:80", "/generate_204", 1},
        {"connectivitycheck.gstatic.com.", "/generate_204?x", 1},
        {"captive.apple.com", "/hotspot-detect.html", 1},
        {"captive.apple.com", "/", 1},
        {"www.apple.com", "/library/test/success.html", 1},
        {"www.msftconnecttest.com", "/connecttest.txt", 1},
        {"www.msftncsi.com", "/ncsi.txt", 1},
        {"detectportal.firefox.com", "/canonical.html", 1},
        {"nmcheck.gnome.org", "/check_network_status.txt", 1},
        {"connectivitycheck.gstatic.com", "/other", 0},
        {"www.apple.com", "/", 0},
        {"captive.apple.com.evil.example", "/", 0},
        {"evil.example", "/generate_204", 0},
        {"", "", 0},
    };
    for (const auto &k : cases) EXPECT_EQ(zvportal_is_probe(k.host, k.path), k.probe) << k.host << k.path;
    EXPECT_EQ(zvportal_is_probe(nullptr, "/"), 0);
    EXPECT_EQ(zvportal_is_probe("captive.apple.com", nullptr), 0);
}

TEST_F(Portal, SmallBuffersAndMissingPagesGiveDefinedAnswers)
{
    static char out[ZVPORTAL_ANSWER_MAX];
    zvportal_request req;
    memset(&req, 0, sizeof req);
    req.client = client();
    req.method = "GET";
    req.target = "/login";
    req.host = "192.168.0.1:8081";
    req.now = kNow;
    req.portal_base = kBase;
    req.html_dir = PORTAL_HTML_DIR;
    EXPECT_EQ(zvportal_handle(&req, out, 512), -1) << "an answer that does not fit is not cut";
    EXPECT_EQ(zvportal_handle(nullptr, out, sizeof out), -1);
    req.html_dir = "/nonexistent";
    Response r = parse(out, zvportal_handle(&req, out, sizeof out));
    EXPECT_EQ(r.status, 500);
    char fragment[64];
    EXPECT_EQ(zvportal_pause_form(fragment, sizeof fragment, client(), "http://x.example/", kBase), -1);
}

TEST_F(Portal, TheSecretIsPrivateAndKeptAcrossLoads)
{
    zvp::forget_secret();
    zvtest::remove_file("var/run/zvportal.key");
    std::string token = login_token();
    struct stat st;
    ASSERT_EQ(stat(zvtest::path("var/run/zvportal.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // Loaded again from the file, the token still holds.
    zvp::forget_secret();
    EXPECT_TRUE(zvp::token_check("login", client(), kNow, token.c_str()));
    // A damaged secret file is replaced, and old tokens stop holding.
    zvtest::write_file("var/run/zvportal.key", "short");
    zvp::forget_secret();
    EXPECT_FALSE(zvp::token_check("login", client(), kNow, token.c_str()));
    ASSERT_EQ(stat(zvtest::path("var/run/zvportal.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace

namespace {

TEST_F(Portal, TwoProcessesMakingTheSecretAtOnceEndWithOne)
{
    // Each child forgets the secret, makes a token as soon as all are
    // started, and writes it to a pipe; every token must hold in the parent.
    constexpr int kChildren = 6;
    for (int round = 0; round < 5; ++round) {
        zvp::forget_secret();
        zvtest::remove_file("var/run/zvportal.key");
        int go[2], back[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(back), 0);
        pid_t pids[kChildren];
        for (int i = 0; i < kChildren; ++i) {
            pids[i] = fork();
            if (pids[i] == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(2);
                char token[zvp::kTokenSize];
                if (!zvp::token_make("login", client(), kNow, token)) _exit(1);
                ssize_t w = write(back[1], token, sizeof token);
                _exit(w == static_cast<ssize_t>(sizeof token) ? 0 : 3);
            }
        }
        close(go[0]);
        close(go[1]); // all children start at once
        close(back[1]);
        for (int i = 0; i < kChildren; ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        zvp::forget_secret();
        char token[zvp::kTokenSize];
        int got = 0;
        while (read(back[0], token, sizeof token) == static_cast<ssize_t>(sizeof token)) {
            EXPECT_TRUE(zvp::token_check("login", client(), kNow, token)) << "round " << round << " token " << got;
            ++got;
        }
        close(back[0]);
        EXPECT_EQ(got, kChildren);
    }
}

TEST_F(Portal, AFullCountTableMakesNewDevicesWaitInsteadOfForgetting)
{
    zvp::tries_reset();
    const uint32_t guesser = 0x0A000001;
    for (int i = 0; i < ZVPORTAL_MAX_TRIES; ++i) zvp::tries_fail(guesser, kNow);
    EXPECT_GT(zvp::tries_wait(guesser, kNow), 0);
    // Many other addresses fail once each, more than the table holds.
    for (uint32_t a = 1; a <= 300; ++a) zvp::tries_fail(0x0B000000 + a, kNow + 1);
    EXPECT_EQ(zvp::tries_wait(guesser, kNow + 2), ZVPORTAL_TRY_WINDOW - 2) << "the guesser's count was kept";
    EXPECT_GT(zvp::tries_wait(0x0C000001, kNow + 2), 0) << "no slot: wait";
    // Once the windows are over, everyone may try again.
    EXPECT_EQ(zvp::tries_wait(0x0C000001, kNow + 1 + ZVPORTAL_TRY_WINDOW), 0);
    EXPECT_EQ(zvp::tries_wait(guesser, kNow + ZVPORTAL_TRY_WINDOW), 0);
}

} // namespace

namespace {

// The pages go to every device: the notes for their developers stay out.
TEST(PortalTemplates, CarryNoNotesForDevelopers)
{
    for (const char *name : {"portal_login.htm", "portal_device.htm", "portal_pause.htm", "portal_message.htm"}) {
        SCOPED_TRACE(name);
        std::string text = zvtest::read_file(std::string(PORTAL_HTML_DIR) + "/" + name);
        ASSERT_GT(text.size(), 500u);
        EXPECT_EQ(text.find("<!--"), std::string::npos);
    }
}

} // namespace
