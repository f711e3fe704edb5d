// The host and port a request names: a table of targets and Host headers.
#include <gtest/gtest.h>

#include <string>

#include "kelpd_target.h"

namespace {

TEST(KelpdTarget, Authorities)
{
    struct Case {
        std::string text;
        const char *host; // nullptr: refused
        const char *port;
    } cases[] = {
        {"example.test", "example.test", "80"},
        {"example.test:8080", "example.test", "8080"},
        {"EXAMPLE.test:0443", "EXAMPLE.test", "443"},
        {"10.0.0.5:1", "10.0.0.5", "1"},
        {"example.test:65535", "example.test", "65535"},
        {"example.test:00080", "example.test", "80"},
        {"user:pw@example.test:81", "example.test", "81"},
        {"a@b@example.test", "example.test", "80"},
        {"example.test:", nullptr, nullptr},
        {"example.test:0", nullptr, nullptr},
        {"example.test:65536", nullptr, nullptr},
        {"example.test:123456", nullptr, nullptr},
        {"example.test:8o", nullptr, nullptr},
        {":80", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"@", nullptr, nullptr},
        {"[::1]:80", nullptr, nullptr},
        {"exa mple.test", nullptr, nullptr},
        {"exa\x01mple", nullptr, nullptr},
        {"a/b", nullptr, nullptr},
        {"a\\b", nullptr, nullptr},
        {"caf\xc3\xa9.test", nullptr, nullptr},
        {std::string(255, 'a'), nullptr, nullptr},
        {std::string(254, 'a'), "", "80"}, // the longest name that fits
    };
    for (const Case &c : cases) {
        char host[255] = "untouched";
        char port[6] = "";
        int r = kelpd_parse_authority(c.text.data(), c.text.size(), "80", host, sizeof host, port, sizeof port);
        SCOPED_TRACE(c.text.substr(0, 40));
        if (!c.host) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        if (*c.host) EXPECT_STREQ(host, c.host);
        else EXPECT_EQ(std::string(host).size(), 254u);
        EXPECT_STREQ(port, c.port);
    }
}

TEST(KelpdTarget, AbsoluteTargets)
{
    struct Case {
        const char *url;
        const char *authority; // nullptr: not an http URL
        const char *path;
    } cases[] = {
        {"http://example.test/a/b?x=1", "example.test", "/a/b?x=1"},
        {"HTTP://example.test:81", "example.test:81", ""},
        {"http://example.test?q", "example.test", "?q"},
        {"http://example.test#f", "example.test", "#f"},
        {"http:///x", "", "/x"},
        {"https://example.test/", nullptr, nullptr},
        {"http:/example.test", nullptr, nullptr},
        {"/index.html", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string u = c.url;
        size_t ao = 99, al = 99, po = 99;
        int r = kelpd_split_absolute(u.data(), u.size(), &ao, &al, &po);
        if (!c.authority) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(u.substr(ao, al), c.authority);
        EXPECT_EQ(u.substr(po), c.path);
    }
}

} // namespace
