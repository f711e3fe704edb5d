// The installed settings page behind a real web server: lighttpd with
// mod_cgi on a free loopback port serves an installed www/ tree, and curl
// saves the settings and fetches the page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cgi_harness.h"
#include "zvhttpd.h"
#include "zvtest.h"

namespace {

using zvtest::capture;

class GuardpanelHttpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = zvtest::Httpd::missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        zvtest::clear_ipc();
        prefix_ = zvtest::path("prefix");
        // The installed tree; a build whose other targets are not all built
        // cannot install whole, then the program is put in place by hand.
        zvtest::run("cmake --install '" CMAKE_BINARY_DIR "' --prefix '" + prefix_ + "' >/dev/null 2>&1");
        std::string cgi = prefix_ + "/www/cgi-bin/guardpanel";
        if (access(cgi.c_str(), X_OK) != 0) {
            zvtest::run("mkdir -p '" + prefix_ + "/www/cgi-bin' && cp '" GUARDPANEL_PROGRAM "' '" + cgi + "'");
        }
        installed_by_cmake_ = access((prefix_ + "/include/zvfilter.h").c_str(), R_OK) == 0;
        zvtest::run("mkdir -p '" + prefix_ + "/www/html' '" + prefix_ + "/bin'");
        use_templates(FIXTURE_DIR);
        std::ofstream(prefix_ + "/bin/installipt.sh")
            << "#!/bin/sh\necho \"$1\" >> '" << zvtest::path("hook.log") << "'\necho HOOK-STDOUT-LEAK\n";
        chmod((prefix_ + "/bin/installipt.sh").c_str(), 0755);

        zvtest::write_file("etc/zv.conf", "");
        gp::store_put({{"url_filter_enable", "0"}, {"idle_timeout", "1800"}, {"user1_name", "kid"}});

        ASSERT_TRUE(httpd_.start(prefix_ + "/www", {{"ZV_ROOT", zvtest::root()}})) << httpd_.error_log();
    }

    void TearDown() override { httpd_.stop(); }

    void use_templates(const std::string &dir)
    {
        zvtest::run("cp '" + dir + "'/*.htm '" + prefix_ + "/www/html/'");
    }

    std::string url() const { return httpd_.url("/cgi-bin/guardpanel"); }

    std::string prefix_;
    zvtest::Httpd httpd_{zvtest::path("httpd")};
    bool installed_by_cmake_ = false;
};

TEST_F(GuardpanelHttpd, SaveThroughTheWebServerThenShowThePage)
{
    std::string body = gp::form({{"Submit", "save_settings"},
                                 {"url_filter_enable", "1"},
                                 {"per_user_setting", "1"},
                                 {"idle_timeout", "900"},
                                 {"superuser_pass", "5e0f7a91c3d84b62e1a09f7d3c6b2e45"},
                                 {"default_category_preset", "2"},
                                 {"default_category_custom", "0102"},
                                 {"zv_token", gp::page_token()}});
    std::string saved = capture("curl -s -i --max-time 10 --data-binary '" + body + "' '" + url() + "'");
    EXPECT_NE(saved.find("200 OK"), std::string::npos) << saved;
    EXPECT_NE(saved.find("text/html"), std::string::npos);
    // The page may be neither framed nor kept by a cache.
    EXPECT_NE(saved.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << saved.substr(0, 300);
    EXPECT_NE(saved.find("Content-Security-Policy: frame-ancestors 'self'\r\n"), std::string::npos);
    EXPECT_NE(saved.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(saved.find("HOOK-STDOUT-LEAK"), std::string::npos);
    auto m = gp::markers(saved);
    EXPECT_EQ(m["PARENTALCONTROLSENABLE"], "1");
    EXPECT_EQ(m["PARENTALCONTROLSLIDLETIMEOUT"], "900");
    // Filtering was switched on: the hook ran with "install" in cgi-bin.
    EXPECT_EQ(zvtest::read_file(zvtest::path("hook.log")), "install\n");
    auto store = gp::store_module("url_filtering");
    EXPECT_EQ(store["idle_timeout"], "900");
    EXPECT_EQ(store["default_category_custom"], "0102");

    std::string page = capture("curl -s --max-time 10 '" + url() + "'");
    m = gp::markers(page);
    EXPECT_EQ(m["PARENTALCONTROLSDEFAULTCATPRESET"], "2");
    EXPECT_EQ(gp::inputs(m["USER1"])["user1_name"], "kid");
    EXPECT_EQ(page.find("$$"), std::string::npos);
    if (!installed_by_cmake_) std::cerr << "note: the program was copied, cmake --install did not complete\n";
}

TEST_F(GuardpanelHttpd, RealTemplatesThroughTheWebServer)
{
    const std::string real = REAL_TEMPLATE_DIR;
    if (access((real + "/parental1.htm").c_str(), R_OK) != 0) GTEST_SKIP() << "no real templates yet";
    use_templates(real);
    gp::store_put({{"user2_name", "\"><script>x</script>"}, {"user2_status", "1"}});
    std::string page = capture("curl -s --max-time 10 '" + url() + "'");
    EXPECT_FALSE(page.empty());
    EXPECT_EQ(page.find("$$"), std::string::npos);
    EXPECT_EQ(page.find("\"><script>x"), std::string::npos);
    std::string edit = capture("curl -s --max-time 10 --data-binary "
                               "'Submit=edit_user&pcpwd1=a&pcpwd2=b&ParentalControlsEditUserIndex=2' '" +
                               url() + "'");
    EXPECT_FALSE(edit.empty());
    EXPECT_EQ(edit.find("$$"), std::string::npos);
}

} // namespace
