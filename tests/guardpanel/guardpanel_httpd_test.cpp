// The installed settings page behind a real web server: lighttpd with
// mod_cgi on a free loopback port serves an installed www/ tree, and curl
// saves the settings and fetches the page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cgi_harness.h"
#include "zvtest.h"

namespace {

const char *find_lighttpd()
{
    for (const char *p : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd", "/usr/local/sbin/lighttpd"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

bool port_open(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string capture(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class GuardpanelHttpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *lighttpd = find_lighttpd();
        if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
        if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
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

        port_ = free_port();
        ASSERT_GT(port_, 0);
        std::string conf = zvtest::path("lighttpd.conf");
        std::ofstream(conf) << "server.document-root = \"" << prefix_ << "/www\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << zvtest::path("lighttpd.err") << "\"\n"
                            << "server.modules = ( \"mod_cgi\", \"mod_setenv\" )\n"
                            << "setenv.add-environment = ( \"ZV_ROOT\" => \"" << zvtest::root() << "\" )\n"
                            << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \"\" => \"\" ) }\n";
        server_ = fork();
        if (server_ == 0) {
            execl(lighttpd, "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && !port_open(port_); ++i) usleep(50 * 1000);
        ASSERT_TRUE(port_open(port_)) << zvtest::read_file(zvtest::path("lighttpd.err"));
    }

    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

    void use_templates(const std::string &dir)
    {
        zvtest::run("cp '" + dir + "'/*.htm '" + prefix_ + "/www/html/'");
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/guardpanel"; }

    std::string prefix_;
    int port_ = -1;
    pid_t server_ = -1;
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
                                 {"default_category_custom", "0102"}});
    std::string saved = capture("curl -s -i --max-time 10 --data-binary '" + body + "' '" + url() + "'");
    EXPECT_NE(saved.find("200 OK"), std::string::npos) << saved;
    EXPECT_NE(saved.find("text/html"), std::string::npos);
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
