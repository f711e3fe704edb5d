// The CGI layer behind a real web server: lighttpd with mod_cgi on a free
// loopback port runs a small program over the layer, and curl sends the
// requests. This shows the layer reading what a web server really hands a
// CGI program (environment, a body piped in) and writing a header the
// server accepts.
#include "qDecoder.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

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
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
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
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class QdecoderHttpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *lighttpd = find_lighttpd();
        if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
        if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
        www_ = zvtest::path("www");
        zvtest::run("mkdir -p '" + www_ + "/cgi-bin' '" + www_ + "/html' && cp '" QDECODER_ECHO_CGI "' '" + www_ +
                    "/cgi-bin/echo'");
        zvtest::write_file("www/html/echo.htm", "<pre>$$V$$</pre>$$V$$\n");

        port_ = free_port();
        ASSERT_GT(port_, 0);
        std::string conf = zvtest::path("lighttpd-qdecoder.conf");
        std::ofstream(conf) << "server.document-root = \"" << www_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << zvtest::path("lighttpd-qdecoder.err") << "\"\n"
                            << "server.modules = ( \"mod_cgi\" )\n"
                            << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \"\" => \"\" ) }\n";
        server_ = fork();
        if (server_ == 0) {
            execl(lighttpd, "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && !port_open(port_); ++i) usleep(50 * 1000);
        ASSERT_TRUE(port_open(port_)) << zvtest::read_file(zvtest::path("lighttpd-qdecoder.err"));
    }

    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

    std::string url(const std::string &query) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/echo?" + query;
    }

    // Posts the body (from a file, so any size) and returns the reply with
    // its header.
    std::string post(const std::string &query, const std::string &body)
    {
        std::string file = zvtest::path("body.txt");
        zvtest::write_file("body.txt", body);
        return capture("curl -s -i --max-time 20 -H 'Content-Type: application/x-www-form-urlencoded' "
                       "--data-binary @'" + file + "' '" + url(query) + "'");
    }

    static std::string body_of(const std::string &reply)
    {
        size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }

    std::string www_;
    int port_ = -1;
    pid_t server_ = -1;
};

TEST_F(QdecoderHttpd, GetDecodesTheQueryString)
{
    std::string reply = capture("curl -s -i --max-time 10 '" + url("show=a,b,c&a=x%20y+z&b&a=second") + "'");
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << reply;
    EXPECT_EQ(body_of(reply), "a=5:x y z\nb=0:\nc=absent\n");
}

TEST_F(QdecoderHttpd, LargePostBodyIsReadWhole)
{
    std::string body = "Submit=save_settings&big=" + std::string(200000, 'x') + "&end=1";
    std::string reply = post("show=Submit,big,end", body);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(body_of(reply), "Submit=13:save_settings\nbig=200000:xxxxxxxxxxxxxxxx\nend=1:1\n");
}

TEST_F(QdecoderHttpd, BodyOverTheBoundGivesNoBodyFields)
{
    std::string body = "Submit=save_settings&big=" + std::string(QDECODER_MAX_BODY, 'x') + "&end=1";
    std::string reply = post("show=Submit,end,q&q=kept", body);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(body_of(reply), "Submit=absent\nend=absent\nq=4:kept\n");
}

TEST_F(QdecoderHttpd, TemplateWithALargeValueFromTheForm)
{
    std::string value(100 * 1024, 'v');
    std::string reply = post("tmpl=1", "v=" + value);
    EXPECT_EQ(body_of(reply), "<pre>" + value + "</pre>" + value + "\n");
}

} // namespace
