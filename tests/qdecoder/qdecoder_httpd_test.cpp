// The CGI layer behind a real web server: lighttpd with mod_cgi on a free
// loopback port runs a small program over the layer, and curl sends the
// requests. This shows the layer reading what a web server really hands a
// CGI program (environment, a body piped in) and writing a header the
// server accepts.
#include "qDecoder.h"
#include "zvhttpd.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zvtest::capture;

class QdecoderHttpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = zvtest::Httpd::missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        www_ = zvtest::path("www");
        zvtest::run("mkdir -p '" + www_ + "/cgi-bin' '" + www_ + "/html' && cp '" QDECODER_ECHO_CGI "' '" + www_ +
                    "/cgi-bin/echo'");
        zvtest::write_file("www/html/echo.htm", "<pre>$$V$$</pre>$$V$$\n");

        ASSERT_TRUE(httpd_.start(www_)) << httpd_.error_log();
    }

    void TearDown() override { httpd_.stop(); }

    std::string url(const std::string &query) const { return httpd_.url("/cgi-bin/echo?" + query); }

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
    zvtest::Httpd httpd_{zvtest::path("httpd-qdecoder")};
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
