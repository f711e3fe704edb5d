// The rating reply: status line, status table and the tag walk, on replies
// as text (the network part is in the exchange tests).
#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct Expect {
    int32_t status = 0;
    uint32_t code = 0;
    uint32_t dom_t = 0;
    uint32_t blk_c = 0;
    std::array<int32_t, 4> categories{};
};

struct ReplyCase {
    const char *what;
    std::string reply;
    Expect expect;
};

const std::string ok = "HTTP/1.1 200 OK\r\n";

RatingResult parse(const std::string &reply)
{
    RatingResult r;
    memset(&r, 0xA5, sizeof r); // the parser must not rely on a cleared result
    zv_url_filter_zvufsaci_parse_reply(reply.c_str(), &r);
    return r;
}

void expect_result(const RatingResult &r, const Expect &e, const char *what)
{
    EXPECT_EQ(r.status, e.status) << what;
    EXPECT_EQ(r.code, e.code) << what;
    EXPECT_EQ(r.dom_t, e.dom_t) << what;
    EXPECT_EQ(r.blk_c, e.blk_c) << what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.categories[i], e.categories[i]) << what << " category " << i;
    EXPECT_EQ(r.reserved0, 0u) << what;
    EXPECT_EQ(r.reserved1, 0u) << what;
    EXPECT_EQ(r.reserved2, 0u) << what;
    EXPECT_EQ(r.reserved3, 0u) << what;
}

Expect status(int32_t s)
{
    Expect e;
    e.status = s;
    return e;
}

Expect with_code(uint32_t code)
{
    Expect e = status(1);
    e.code = code;
    return e;
}

Expect with_blk(uint32_t blk)
{
    Expect e = status(1);
    e.blk_c = blk;
    return e;
}

Expect with_categories(std::array<int32_t, 4> c)
{
    Expect e = status(1);
    e.categories = c;
    return e;
}

TEST(RatingReply, StatusLine)
{
    const std::vector<ReplyCase> cases = {
        {"1.1 200 without tags", "HTTP/1.1 200 OK\r\n\r\n", status(1)},
        {"1.0 404", "HTTP/1.0 404 Not Found\r\n\r\n", status(0)},
        {"1.1 500", "HTTP/1.1 500 Internal Server Error\r\n", status(4064)},
        {"no space before the number", "HTTP/1.1200 OK\r\n", status(1)},
        {"any white space before the number", "HTTP/1.0 \t\r\n 200\r\n", status(1)},
        {"plus sign", "HTTP/1.1 +200\r\n", status(1)},
        {"minus sign is another status", "HTTP/1.1 -200\r\n", status(0x40000)},
        {"huge number is another status", "HTTP/1.1 99999999999999999999999\r\n", status(0x40000)},
        {"number that wraps a 32-bit int is still another status", "HTTP/1.1 4294967496\r\n", status(0x40000)},
        {"no number", "HTTP/1.1 OK\r\n<Code>5</Code>\r\n", status(0)},
        {"sign without digits", "HTTP/1.1 -\r\n<Code>5</Code>\r\n", status(0)},
        {"leading space", " HTTP/1.1 200 OK\r\n<Code>5</Code>\r\n", status(0)},
        {"other version", "HTTP/2 200\r\n<Code>5</Code>\r\n", status(0)},
        {"lower case", "http/1.1 200\r\n<Code>5</Code>\r\n", status(0)},
        {"not a status line", "hello\r\nHTTP/1.1 200 OK\r\n<Code>5</Code>\r\n", status(0)},
        {"empty", "", status(0)},
        {"literal only", "HTTP/1.1", status(0)},
    };
    for (const ReplyCase &c : cases) expect_result(parse(c.reply), c.expect, c.what);
}

TEST(RatingReply, StatusTable)
{
    const std::pair<int, int32_t> table[] = {
        {200, 1},      {400, 0x4000},  {401, 28},     {402, 2},    {404, 0},  {405, 0x10000},
        {410, 0x3000}, {413, 0x20000}, {414, 0x8000}, {500, 4064}, {201, 0x40000},
        {302, 0x40000}, {403, 0x40000}, {503, 0x40000}, {0, 0x40000},
    };
    for (const auto &[http, code] : table) {
        std::string reply = "HTTP/1.0 " + std::to_string(http) + " X\r\n";
        EXPECT_EQ(parse(reply).status, code) << http;
    }
}

TEST(RatingReply, Tags)
{
    Expect all = status(1);
    all.code = 0x1F;
    all.dom_t = 3;
    all.blk_c = 0x20;
    all.categories = {10, 27, 0, 0};
    Expect code_and_cats = with_categories({0x33, 0, 0, 0});
    code_and_cats.code = 1;
    const std::vector<ReplyCase> cases = {
        {"every tag", ok + "Content-Type: text/xml\r\n\r\n<Code>1F</Code>\r\n<BlkC>20</BlkC>\r\n"
                           "<DomT>3</DomT>\r\n<DomC>0A1B</DomC>\r\n", all},
        {"block category 0x64", ok + "<BlkC>64</BlkC>\r\n", with_blk(100)},
        {"two tags on one line: only the first", ok + "<Code>7</Code> <BlkC>9</BlkC>\r\n", with_code(7)},
        {"a later tag overwrites", ok + "<Code>1</Code>\r\n<Code>2</Code>\r\n", with_code(2)},
        {"DirC after DomC supplies the categories",
         ok + "<DomC>0102</DomC>\r\n<Code>1</Code>\r\n<DirC>33</DirC>\r\n", code_and_cats},
        {"DomC after DirC", ok + "<DirC>33</DirC>\r\n<DomC>0102</DomC>\r\n", with_categories({1, 2, 0, 0})},
        {"four categories at most", ok + "<DomC>01020304050607</DomC>\r\n", with_categories({1, 2, 3, 4})},
        {"empty category tag", ok + "<DomC></DomC>\r\n", status(1)},
        {"one character is no pair", ok + "<DomC>7\r\n", status(1)},
        {"odd-length text misaligns the pairs", ok + "<DomC>7</DomC>\r\n",
         with_categories({7, 0, 0, 12})},
        {"odd length: whole pairs only", ok + "<DomC>ABC\r\n", with_categories({0xAB, 0, 0, 0})},
        {"pair stops at a non-digit", ok + "<DomC>1<</DomC>\r\n", with_categories({1, 0, 0, 0})},
        {"pair without digits is 0", ok + "<DomC>zz05</DomC>\r\n", with_categories({0, 5, 0, 0})},
        {"sign is no hex digit", ok + "<DomC>-105</DomC>\r\n", with_categories({0, 0x05, 0, 0})},
        {"lower case pairs", ok + "<DomC>ff0a</DomC>\r\n", with_categories({255, 10, 0, 0})},
        {"category tag of many characters: first 8 count",
         ok + "<DomC>" + std::string(600, 'F') + "</DomC>\r\n", with_categories({255, 255, 255, 255})},
        {"tag in a header line counts", "HTTP/1.1 200 OK <Code>3</Code>\r\n", with_code(3)},
        {"hex with 0x and blanks", ok + "<Code> 0x1f</Code>\r\n", with_code(0x1F)},
        {"hex value past 32 bits saturates", ok + "<Code>123456789ABC</Code>\r\n", with_code(0xFFFFFFFFu)},
        {"minus one is all bits", ok + "<BlkC>-1</BlkC>\r\n", with_blk(0xFFFFFFFFu)},
        {"0x alone reads 0 and counts", ok + "<Code>0x</Code> <Code>5</Code>\r\n", status(1)},
        {"a tag without a number does not count and the walk goes on",
         ok + "<Code>zz</Code><BlkC>5</BlkC>\r\n", with_blk(5)},
        {"closing text after the number is not checked", ok + "<Code>4 whatever\r\n", with_code(4)},
        {"the number may be on the next line", ok + "<Code>\r\n6</Code>\r\n", with_code(6)},
        {"case of the tag name matters", ok + "<code>5</code>\r\n", status(1)},
        {"tag at the very end without a line feed", ok + "<Code>9", with_code(9)},
        {"no line feed after a tag ends the walk", ok + "<Code>9</Code> <BlkC>1</BlkC>", with_code(9)},
    };
    for (const ReplyCase &c : cases) expect_result(parse(c.reply), c.expect, c.what);
}

// "%s" skips leading white space, line feeds included: the word after an
// empty category tag can be the next line, and the walk then goes on just
// after the tag's own line.
TEST(RatingReply, CategoryWordMaySpanToNextLine)
{
    RatingResult r = parse(ok + "<DomC>\r\n<Code>5</Code>\r\n");
    EXPECT_EQ(r.code, 5u);
    EXPECT_EQ(r.categories[0], 0); // the word was "<Code>5</Code>": begins with "<"
    r = parse(ok + "<DomC>\r\n0A</DomC>\r\n");
    EXPECT_EQ(r.categories[0], 10);
}

// The hexadecimal reader gives what the platform's "%lx" gives, for every
// value that fits in 32 bits.
TEST(RatingReply, HexTagsReadAsTheStandardConversion)
{
    const char *inputs[] = {"0", "1", "7f", "7F", "0x7f", "0X7F", "+10", "-10", "-0x10", " \t 42",
                            "\n 42", "ffffffff", "0x", "0xg", "+0x", "12z", "-", "+", "x1", "g",
                            "", "  ", "00000000000000001", "-0", "- 1"};
    for (const char *in : inputs) {
        unsigned long expected = 0;
        int n = sscanf(in, "%lx", &expected);
        std::string reply = ok + "<Code>" + in + "</Code>\r\n";
        RatingResult r = parse(reply);
        uint32_t want = n == 1 ? static_cast<uint32_t>(expected) : 0u;
        EXPECT_EQ(r.code, want) << "[" << in << "]";
    }
}

TEST(RatingReply, ZeroByteEndsTheReply)
{
    std::string reply = ok + "<Code>1</Code>\r\n";
    reply += '\0';
    reply += "<BlkC>64</BlkC>\r\n";
    RatingResult r;
    zv_url_filter_zvufsaci_parse_reply(reply.data(), &r);
    EXPECT_EQ(r.code, 1u);
    EXPECT_EQ(r.blk_c, 0u);
}

TEST(RatingReply, TagsClearTheirFieldsOnly)
{
    RatingResult r;
    memset(&r, 0xA5, sizeof r);
    zv_url_filter_zvufsaci_parse_tags("<DomT>2</DomT>\r\n", &r);
    EXPECT_EQ(r.dom_t, 2u);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.blk_c, 0u);
    EXPECT_EQ(r.reserved0, 0u);
    EXPECT_EQ(r.reserved1, 0u);
    for (int32_t c : r.categories) EXPECT_EQ(c, 0);
    // status and the last two reserved fields belong to the reply parser.
    EXPECT_EQ(static_cast<uint32_t>(r.status), 0xA5A5A5A5u);
    EXPECT_EQ(r.reserved2, 0xA5A5A5A5u);
}

TEST(RatingReply, NullArgumentsAreHarmless)
{
    zv_url_filter_zvufsaci_parse_reply("HTTP/1.1 200\r\n", nullptr);
    RatingResult r;
    memset(&r, 0xA5, sizeof r);
    zv_url_filter_zvufsaci_parse_reply(nullptr, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, 0u);
}

} // namespace
