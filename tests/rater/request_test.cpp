// The rating request: byte-exact building, escaping, the limit of every
// piece, the buffer bound, and the static-file test.
#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The inputs of one request as plain values; texts are handed to the
// builder as exact-size heap copies, so a read past a text's end is caught
// by the address sanitizer.
struct Inputs {
    std::string vendor = "V1";
    std::string second = "S2";
    bool has_user = true;
    std::string user = "kid 1";
    std::string extra = "-";
    std::string protocol = "0";
    std::string site_host = "site";
    std::optional<uint32_t> site_host_len;
    bool has_site_port = false;
    std::string site_port;
    std::optional<uint32_t> site_port_len;
    uint32_t drtr = 0;
    std::string server_host = "rater";
    uint16_t server_port = 80;
    std::string path = "/a b/c.html?x=1";
    std::optional<int32_t> path_len;
    uint16_t proxy = 0;
};

class Owned {
public:
    const char *text(const std::string &s)
    {
        texts_.emplace_back(new char[s.size() + 1]);
        memcpy(texts_.back().get(), s.c_str(), s.size() + 1);
        return texts_.back().get();
    }

private:
    std::vector<std::unique_ptr<char[]>> texts_;
};

struct Built {
    int length;
    std::string text;
};

Built build(const Inputs &in)
{
    Owned own;
    uint32_t address = 0x0100007f;
    RatingRequest r{};
    r.vendor_id = own.text(in.vendor);
    r.second_id = own.text(in.second);
    r.user_id = in.has_user ? own.text(in.user) : nullptr;
    r.extra_segment = own.text(in.extra);
    r.site_host = own.text(in.site_host);
    r.site_host_len = in.site_host_len.value_or(static_cast<uint32_t>(in.site_host.size()));
    r.site_port = in.has_site_port ? own.text(in.site_port) : nullptr;
    r.site_port_len = in.site_port_len.value_or(static_cast<uint32_t>(in.site_port.size()));
    r.protocol = own.text(in.protocol);
    r.drtr_mode = in.drtr;
    r.server_host = own.text(in.server_host);
    r.server_addr = &address;
    r.server_port = in.server_port;
    r.path = own.text(in.path);
    r.path_len = in.path_len.value_or(static_cast<int32_t>(in.path.size()));
    struct UrlFilterConfig config {};
    config.proxy_enable = in.proxy;
    config.proxy_port = 3128;
    config.url_rating_timeout = 3;
    char buffer[ZV_RATING_REQUEST_SIZE];
    memset(buffer, 0x5A, sizeof buffer);
    int n = zv_url_filter_zvufsaci_build_request(&r, &config, buffer, sizeof buffer);
    return {n, n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string()};
}

std::string first_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }

const char kExampleDirect[] =
    "GET /N/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1 HTTP/1.1\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-us\r\n"
    "User-Agent: ZVUFSATP/1.0\r\n"
    "Host:  rater:80\r\n"
    "Connection: close\r\n"
    "\r\n";

const char kExampleProxy[] =
    "GET http://rater:80/C/V1/S2/kid%201/-/0/site/8080/a%20b%2Fc.html%3Fx%3D1 HTTP/1.1\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-us\r\n"
    "User-Agent: ZVUFSATP/1.0\r\n"
    "Host:  rater:80\r\n"
    "Proxy-Connection: close\r\n"
    "\r\n";

TEST(RatingRequest, DirectExampleIsByteExact)
{
    Built b = build(Inputs{});
    EXPECT_EQ(b.length, 167);
    EXPECT_EQ(b.text.size(), 167u);
    EXPECT_EQ(b.text, kExampleDirect);
}

TEST(RatingRequest, ProxyExampleIsByteExact)
{
    Inputs in;
    in.proxy = 1;
    in.drtr = 1;
    in.has_site_port = true;
    in.site_port = "8080";
    Built b = build(in);
    EXPECT_EQ(b.length, 190);
    EXPECT_EQ(b.text, kExampleProxy);
}

TEST(RatingRequest, FiveDigitPortInTargetAndHostLine)
{
    Inputs in;
    in.proxy = 1;
    in.server_port = 10080;
    Built b = build(in);
    EXPECT_EQ(first_line(b.text).substr(0, 26), "GET http://rater:10080/N/V");
    EXPECT_NE(b.text.find("\r\nHost:  rater:10080\r\n"), std::string::npos) << b.text;

    in.proxy = 0;
    in.server_port = 65535;
    b = build(in);
    EXPECT_NE(b.text.find("\r\nHost:  rater:65535\r\n"), std::string::npos) << b.text;
    in.server_port = 0;
    b = build(in);
    EXPECT_NE(b.text.find("\r\nHost:  rater:0\r\n"), std::string::npos) << b.text;
}

// One piece changed from the direct example; the first line shows it.
struct LineCase {
    const char *what;
    std::function<void(Inputs &)> change;
    std::string line;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(RatingRequest, PiecesLimitsAndEscaping)
{
    const std::string tail = " HTTP/1.1";
    const std::string head = "GET /N/V1/S2/kid%201/-/0/site/80/";
    const std::vector<LineCase> cases = {
        {"no user gives -", [](Inputs &i) { i.has_user = false; },
         "GET /N/V1/S2/-/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"kind C", [](Inputs &i) { i.drtr = 7; },
         "GET /C/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"path without slash sent whole", [](Inputs &i) { i.path = "a.html?q"; },
         head + "a.html%3Fq" + tail},
        {"path / gives an empty segment", [](Inputs &i) { i.path = "/"; }, head + tail},
        {"empty path", [](Inputs &i) { i.path = ""; }, head + tail},
        {"escape kept", [](Inputs &i) { i.path = "/%41b"; }, head + "%41b" + tail},
        {"% kept with any two characters", [](Inputs &i) { i.path = "/%zz/"; }, head + "%zz%2F" + tail},
        {"%4 at the end", [](Inputs &i) { i.path = "/x%4"; }, head + "x%254" + tail},
        {"% at the end", [](Inputs &i) { i.path = "/x%"; }, head + "x%25" + tail},
        {"% whose third character the limit cuts",
         [](Inputs &i) { i.path = "/a%41"; i.path_len = 4; }, head + "a%254" + tail},
        {"tilde escaped, star kept", [](Inputs &i) { i.path = "/~*"; }, head + "%7E*" + tail},
        {"unreserved kept", [](Inputs &i) { i.path = "/Az09-_.*"; }, head + "Az09-_.*" + tail},
        {"control and high bytes", [](Inputs &i) { i.path = "/\x01\x7f\x80\xff"; },
         head + "%01%7F%80%FF" + tail},
        {"reserved characters", [](Inputs &i) { i.path = "/?=&#+:;"; },
         head + "%3F%3D%26%23%2B%3A%3B" + tail},
        {"path limit cuts", [](Inputs &i) { i.path = "/abcdef"; i.path_len = 4; }, head + "abc" + tail},
        {"path limit past the text", [](Inputs &i) { i.path = "/ab"; i.path_len = 1000; }, head + "ab" + tail},
        {"path limit 0", [](Inputs &i) { i.path = "/ab"; i.path_len = 0; }, head + tail},
        {"negative path limit", [](Inputs &i) { i.path = "ab"; i.path_len = -5; }, head + tail},
        {"user escaped", [](Inputs &i) { i.user = "a/b c%"; },
         "GET /N/V1/S2/a%2Fb%20c%25/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"user limit 32 source characters", [](Inputs &i) { i.user = repeat('u', 31) + "~~~"; },
         "GET /N/V1/S2/" + repeat('u', 31) + "%7E/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"vendor limit 64, not escaped", [](Inputs &i) { i.vendor = "a b/" + repeat('v', 100); },
         "GET /N/a b/" + repeat('v', 60) + "/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"second id limit 64", [](Inputs &i) { i.second = repeat('s', 65); },
         "GET /N/V1/" + repeat('s', 64) + "/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"extra segment limit 256", [](Inputs &i) { i.extra = repeat('e', 300); },
         "GET /N/V1/S2/kid%201/" + repeat('e', 256) + "/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"protocol limit 64", [](Inputs &i) { i.protocol = repeat('p', 70); },
         "GET /N/V1/S2/kid%201/-/" + repeat('p', 64) + "/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"site host cut by its length", [](Inputs &i) { i.site_host_len = 2; },
         "GET /N/V1/S2/kid%201/-/0/si/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"site host length past the text", [](Inputs &i) { i.site_host_len = 4000; },
         "GET /N/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"site port text", [](Inputs &i) { i.has_site_port = true; i.site_port = "8443"; },
         "GET /N/V1/S2/kid%201/-/0/site/8443/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"site port cut by its length", [](Inputs &i) { i.has_site_port = true; i.site_port = "8443"; i.site_port_len = 1; },
         "GET /N/V1/S2/kid%201/-/0/site/8/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"site port length past the text", [](Inputs &i) { i.has_site_port = true; i.site_port = "81"; i.site_port_len = 99; },
         "GET /N/V1/S2/kid%201/-/0/site/81/a%20b%2Fc.html%3Fx%3D1" + tail},
        {"proxy target host limit 64",
         [](Inputs &i) { i.proxy = 1; i.server_host = repeat('h', 80); },
         "GET http://" + repeat('h', 64) + ":80/N/V1/S2/kid%201/-/0/site/80/a%20b%2Fc.html%3Fx%3D1" + tail},
    };
    for (const LineCase &c : cases) {
        Inputs in;
        c.change(in);
        Built b = build(in);
        ASSERT_GT(b.length, 0) << c.what;
        EXPECT_EQ(first_line(b.text), c.line) << c.what;
        // Every request ends its header the same way.
        EXPECT_EQ(b.text.substr(b.text.size() - 4), "\r\n\r\n") << c.what;
    }
}

TEST(RatingRequest, HostLineKeepsTwoSpacesAndItsLimit)
{
    Inputs in;
    in.server_host = repeat('h', 70);
    Built b = build(in);
    EXPECT_NE(b.text.find("\r\nHost:  " + repeat('h', 64) + ":80\r\n"), std::string::npos) << b.text;
}

// The proxy is "on" for the absolute target only at 1, while any non-zero
// value names the proxy's connection header: both as the record says.
TEST(RatingRequest, ProxyValueOtherThanOne)
{
    Inputs in;
    in.proxy = 2;
    Built b = build(in);
    EXPECT_EQ(first_line(b.text).substr(0, 7), "GET /N/");
    EXPECT_NE(b.text.find("\r\nProxy-Connection: close\r\n\r\n"), std::string::npos);
}

// The request of the direct example with a path of n plain characters is
// this long; find the path length at which it fills 1023 bytes exactly.
TEST(RatingRequest, RequestThatDoesNotFitIsNotBuilt)
{
    Inputs in;
    in.path = "/";
    const int base = build(in).length; // empty last segment
    ASSERT_GT(base, 0);
    const size_t fits = static_cast<size_t>(1023 - base);

    in.path = "/" + repeat('a', fits);
    Built b = build(in);
    EXPECT_EQ(b.length, 1023);
    EXPECT_EQ(b.text.size(), 1023u);

    in.path = "/" + repeat('a', fits + 1);
    EXPECT_EQ(build(in).length, -1);

    // Escaping triples the path: the bound holds for the escaped text too.
    in.path = "/" + repeat('~', 5000);
    EXPECT_EQ(build(in).length, -1);
}

TEST(RatingRequest, FailedBuildLeavesBufferZeroAndNothingBeyond)
{
    std::string path = "/" + std::string(3000, '~');
    uint32_t address = 0;
    RatingRequest r{};
    r.vendor_id = "V";
    r.second_id = "S";
    r.extra_segment = "-";
    r.protocol = "0";
    r.site_host = "h";
    r.site_host_len = 1;
    r.server_host = "rater";
    r.server_addr = &address;
    r.path = path.c_str();
    r.path_len = static_cast<int32_t>(path.size());
    struct UrlFilterConfig config {};
    // The request buffer sits inside a larger block whose tail must stay.
    std::vector<char> block(ZV_RATING_REQUEST_SIZE + 64, '\x77');
    EXPECT_EQ(zv_url_filter_zvufsaci_build_request(&r, &config, block.data(), ZV_RATING_REQUEST_SIZE), -1);
    for (size_t i = 0; i < ZV_RATING_REQUEST_SIZE; ++i) ASSERT_EQ(block[i], 0) << i;
    for (size_t i = ZV_RATING_REQUEST_SIZE; i < block.size(); ++i) ASSERT_EQ(block[i], '\x77') << i;
}

TEST(RatingRequest, AppendStopsAtLimitAndTextEnd)
{
    char buf[32];
    zv::TextBuilder b(buf, sizeof buf);
    zv_url_filter_append(b, "abc", 0, true);
    zv_url_filter_append(b, nullptr, 10, true);
    EXPECT_STREQ(buf, "");
    zv_url_filter_append(b, "a b", 2, true);
    EXPECT_STREQ(buf, "a%20");
    zv_url_filter_append(b, "x y", 99, false);
    EXPECT_STREQ(buf, "a%20x y");
    EXPECT_FALSE(b.truncated());
    zv_url_filter_append(b, "~~~~~~~~~~~~~~~~", 99, true);
    EXPECT_TRUE(b.truncated());
    EXPECT_EQ(strlen(buf), sizeof buf - 1);
}

constexpr int kWhole = -1000;

struct MimeCase {
    const char *path;
    int length; // kWhole: the text's length
    int expected;
};

TEST(StaticFileTest, Table)
{
    const MimeCase cases[] = {
        {"/img/a.png?x=1", kWhole, 0},
        {"/.gif", kWhole, 0},
        {"/a.gif?b.html", kWhole, 0},
        {"/a.GIF", kWhole, 1},
        {"/x.jpeg", kWhole, 1},
        {".gif", 4, 1},
        {"/?a.gif", kWhole, 1},
        {"/a.jpg", kWhole, 0},
        {"/a.jpe", kWhole, 0},
        {"/a.tif", kWhole, 0},
        {"/a.bmp", kWhole, 0},
        {"/a.crl", kWhole, 0},
        {"/a.css", kWhole, 0},
        {"/a.html", kWhole, 1},
        {"/agif", kWhole, 1},
        {"a.gif", 5, 0},
        {"/a.gif.html", 6, 0},   // the length ends the file part
        {"/a.gif", 1000, 0},     // the text's end ends it too
        {"/a.html?x.gif", kWhole, 1},
        {"/ab.c?.gif", kWhole, 1},
        {"/a.gif", 0, 1},
        {"/a.gif", -3, 1},
    };
    for (const MimeCase &c : cases) {
        int length = c.length == kWhole ? static_cast<int>(strlen(c.path)) : c.length;
        EXPECT_EQ(zv_url_filter_zvufsaci_check_mimetype(c.path, length), c.expected)
            << c.path << " length " << length;
    }
    EXPECT_EQ(zv_url_filter_zvufsaci_check_mimetype(nullptr, 10), 1);
}

// A length past the end of an exact-size text never reads past it.
TEST(StaticFileTest, LengthPastTextStaysInside)
{
    std::unique_ptr<char[]> text(new char[7]);
    memcpy(text.get(), "/a.gif", 7);
    EXPECT_EQ(zv_url_filter_zvufsaci_check_mimetype(text.get(), 1 << 30), 0);
}

} // namespace
