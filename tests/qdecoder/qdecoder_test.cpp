// The CGI layer: form decoding (from texts, and the CGI way from the
// environment and standard input of a real child process), the body bound,
// the response header and template substitution.
#include "qDecoder.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> field(const char *name)
{
    const char *v = qValue("%s", name);
    if (!v) return std::nullopt;
    return std::string(v);
}

struct DecodeCase {
    const char *query;
    const char *name;
    const char *expected; // nullptr: no such field
};

const DecodeCase kDecodeCases[] = {
    {"a=1&b=2", "a", "1"},
    {"a=1&b=2", "b", "2"},
    {"a=x+y+", "a", "x y "},
    {"a=%41%62%7e", "a", "Ab~"},
    {"a=%4a%4A", "a", "JJ"},
    {"a=%2B%26%3D", "a", "+&="},                // encoded separators are data
    {"a=%", "a", "%"},                          // bad "%" kept literally
    {"a=%4", "a", "%4"},
    {"a=%zz1", "a", "%zz1"},
    {"a=%%41", "a", "%A"},
    {"a=%4%41", "a", "%4A"},
    {"a=1%002", "a", "1"},                      // values are cut at a NUL
    {"a=%00", "a", ""},
    {"a=%ff%80", "a", "\xff\x80"},              // any byte survives
    {"a", "a", ""},                             // no "=": empty value
    {"a=", "a", ""},
    {"a=b=c", "a", "b=c"},                      // first "=" splits
    {"=v&a=1", "", nullptr},                    // empty name dropped
    {"=v&a=1", "a", "1"},
    {"&&a=1&&", "a", "1"},
    {"a=1&a=2", "a", "1"},                      // first wins
    {"n%61me=v", "name", "v"},                  // names are decoded too
    {"a+b=1", "a b", "1"},
    {"x%00y=1", "x", nullptr},                  // name with a NUL dropped
    {"x%00y=1&x=2", "x", "2"},
    {"Submit=save_settings", "submit", nullptr}, // names are case-sensitive
    {"", "a", nullptr},
    {"a=1", "b", nullptr},
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {
protected:
    void TearDown() override { qFree(); }
};

TEST_P(DecodeTable, QueryString)
{
    const DecodeCase &c = GetParam();
    qDecoderParse(c.query, nullptr, 0);
    auto got = field(c.name);
    if (!c.expected) {
        EXPECT_FALSE(got.has_value()) << "query " << c.query << " gave " << got.value_or("");
    } else {
        ASSERT_TRUE(got.has_value()) << "query " << c.query;
        EXPECT_EQ(*got, c.expected) << "query " << c.query;
    }
}

// The same decoding applies to the body, which need not be terminated.
TEST_P(DecodeTable, Body)
{
    const DecodeCase &c = GetParam();
    std::string body = std::string(c.query) + "GARBAGE-NOT-PART";
    qDecoderParse(nullptr, body.data(), strlen(c.query));
    auto got = field(c.name);
    if (!c.expected) {
        EXPECT_FALSE(got.has_value()) << "body " << c.query;
    } else {
        ASSERT_TRUE(got.has_value()) << "body " << c.query;
        EXPECT_EQ(*got, c.expected) << "body " << c.query;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(kDecodeCases));

TEST(Decode, QueryComesBeforeBodyAndBothCount)
{
    const char body[] = "Submit=from_body&only_body=1";
    EXPECT_EQ(qDecoderParse("Submit=from_query&only_query=2", body, sizeof body - 1), 4);
    EXPECT_EQ(field("Submit"), "from_query");
    EXPECT_EQ(field("only_body"), "1");
    EXPECT_EQ(field("only_query"), "2");
    qFree();
    EXPECT_EQ(qValue("%s", "Submit"), nullptr) << "nothing survives qFree";
}

TEST(Decode, ParseReplacesAnEarlierForm)
{
    qDecoderParse("a=1", nullptr, 0);
    qDecoderParse("b=2", nullptr, 0);
    EXPECT_EQ(qValue("a"), nullptr);
    EXPECT_EQ(field("b"), "2");
    qFree();
}

TEST(Decode, NamesAreFormattedAndBounded)
{
    std::string longname(600, 'n');
    std::string query = "user3_name=kid&pre_schedule_day_7=2&" + longname.substr(0, 512) + "=cut";
    qDecoderParse(query.c_str(), nullptr, 0);
    EXPECT_STREQ(qValue("user%d_name", 3), "kid");
    EXPECT_STREQ(qValue("%s_schedule_day_%d", "pre", 7), "2");
    EXPECT_EQ(qValue("user%d_name", 4), nullptr);
    EXPECT_STREQ(qValue("%s", longname.substr(0, 512).c_str()), "cut");
    // A longer name must not be cut down to one that happens to exist.
    EXPECT_EQ(qValue("%s", longname.c_str()), nullptr);
    qFree();
}

TEST(Decode, BodyBound)
{
    // A body of exactly the bound is read; one byte more gives no body fields.
    std::string body = "big=";
    body.append(QDECODER_MAX_BODY - body.size() - 4, 'x');
    body += "&e=1";
    ASSERT_EQ(body.size(), static_cast<size_t>(QDECODER_MAX_BODY));
    qDecoderParse("q=1", body.data(), body.size());
    EXPECT_EQ(field("e"), "1");
    EXPECT_EQ(field("big")->size(), QDECODER_MAX_BODY - 8u);

    body += "x";
    qDecoderParse("q=1", body.data(), body.size());
    EXPECT_EQ(qValue("e"), nullptr);
    EXPECT_EQ(qValue("big"), nullptr);
    EXPECT_EQ(field("q"), "1") << "the query string still counts";
    qFree();
}

TEST(Decode, ManyFieldsKeepFirstWins)
{
    // Many small fields (a full body of them) decode without trouble, and a
    // name repeated late does not replace the first one.
    std::string body;
    for (int i = 0; body.size() < QDECODER_MAX_BODY - 64; ++i) body += "f" + std::to_string(i) + "=" + std::to_string(i) + "&";
    body += "f0=late";
    int n = qDecoderParse(nullptr, body.data(), body.size());
    EXPECT_GT(n, 15000);
    EXPECT_EQ(field("f0"), "0");
    EXPECT_EQ(field("f15000"), "15000");
    qFree();
}

// ---- The CGI way: a real child with its environment and standard input.

struct ChildResult {
    int status = -1;
    std::string out;
};

// Runs fn in a child whose standard input carries `input` (then closed
// unless keep_open) and whose standard output is captured.
template <typename Fn> ChildResult in_child(const std::string &input, Fn fn)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        fn();
        fflush(stdout);
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    // The child may stop reading early: writes beyond that fail quietly.
    size_t at = 0;
    while (at < input.size()) {
        ssize_t w = write(in[1], input.data() + at, input.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    close(in[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

struct CgiCase {
    const char *label;
    const char *method;        // nullptr: unset
    const char *content_type;  // nullptr: unset
    const char *content_length; // nullptr: unset
    std::string body;
    const char *expected;      // fields seen, "name=value;" in order asked
};

const char *kAsked[] = {"q", "Submit", "x"};

std::string seen_fields()
{
    std::string s;
    for (const char *name : kAsked) {
        const char *v = qValue("%s", name);
        if (v) s += std::string(name) + "=" + v + ";";
    }
    return s;
}

class CgiRequest : public ::testing::TestWithParam<CgiCase> {};

TEST_P(CgiRequest, FieldsSeen)
{
    const CgiCase &c = GetParam();
    ChildResult r = in_child(c.body, [&] {
        clearenv();
        setenv("QUERY_STRING", "q=1", 1);
        if (c.method) setenv("REQUEST_METHOD", c.method, 1);
        if (c.content_type) setenv("CONTENT_TYPE", c.content_type, 1);
        if (c.content_length) setenv("CONTENT_LENGTH", c.content_length, 1);
        qDecoder();
        qDecoder(); // a second call changes nothing
        fputs(seen_fields().c_str(), stdout);
        qFree();
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.label;
    EXPECT_EQ(r.out, c.expected) << c.label;
}

const std::string kBody = "Submit=save_settings&x=%41";
const std::string kBodyLength = std::to_string(kBody.size());
const std::string kBodyShort = std::to_string(kBody.size() + 5);
const std::string kTooLarge = std::to_string(QDECODER_MAX_BODY + 1);

const CgiCase kCgiCases[] = {
    {"post", "POST", "application/x-www-form-urlencoded", kBodyLength.c_str(), kBody,
     "q=1;Submit=save_settings;x=A;"},
    {"post, charset parameter", "POST", "application/x-www-form-urlencoded; charset=UTF-8", kBodyLength.c_str(),
     kBody, "q=1;Submit=save_settings;x=A;"},
    {"post, no content type", "POST", nullptr, kBodyLength.c_str(), kBody, "q=1;Submit=save_settings;x=A;"},
    {"post, only part of the body is taken", "POST", nullptr, "6", kBody, "q=1;Submit=;"},
    {"post, length stops inside a field", "POST", nullptr, "15", kBody, "q=1;Submit=save_set;"},
    {"short body", "POST", nullptr, kBodyShort.c_str(), kBody, "q=1;"},
    {"too large", "POST", nullptr, kTooLarge.c_str(), kBody, "q=1;"},
    {"huge length", "POST", nullptr, "99999999999999999999999", kBody, "q=1;"},
    {"negative length", "POST", nullptr, "-5", kBody, "q=1;"},
    {"length with junk", "POST", nullptr, "26abc", kBody, "q=1;"},
    {"empty length", "POST", nullptr, "", kBody, "q=1;"},
    {"no length", "POST", nullptr, nullptr, kBody, "q=1;"},
    {"zero length", "POST", nullptr, "0", kBody, "q=1;"},
    {"multipart", "POST", "multipart/form-data; boundary=x", kBodyLength.c_str(), kBody, "q=1;"},
    {"type that only begins alike", "POST", "application/x-www-form-urlencodedX", kBodyLength.c_str(), kBody,
     "q=1;"},
    {"get ignores the body", "GET", nullptr, kBodyLength.c_str(), kBody, "q=1;"},
    {"no method", nullptr, nullptr, kBodyLength.c_str(), kBody, "q=1;"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CgiRequest, ::testing::ValuesIn(kCgiCases));

TEST(Cgi, BodyArrivingInPiecesIsReadWhole)
{
    // A web server may hand the body over in several writes.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string body = "Submit=" + std::string(100000, 'v') + "&x=end";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        clearenv();
        setenv("REQUEST_METHOD", "POST", 1);
        setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
        qDecoder();
        const char *x = qValue("x");
        const char *s = qValue("Submit");
        printf("%s %zu", x ? x : "-", s ? strlen(s) : 0);
        fflush(stdout);
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    for (size_t at = 0; at < body.size(); at += 7000) {
        size_t n = std::min<size_t>(7000, body.size() - at);
        ASSERT_EQ(write(in[1], body.data() + at, n), static_cast<ssize_t>(n));
        usleep(1000);
    }
    close(in[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "end 100000");
}

TEST(Cgi, ContentTypeHeaderIsWrittenOnceBeforeTheBody)
{
    ChildResult r = in_child("", [] {
        qContentType("text/html");
        qContentType("text/html");
        qContentType("text/plain");
        fputs("<p>", stdout);
    });
    EXPECT_EQ(r.out, "Content-Type: text/html\r\n\r\n<p>");
}

// ---- Templates.

class Sed : public ::testing::Test {
protected:
    void SetUp() override { dir_ = zvtest::path("html"); mkdir(dir_.c_str(), 0755); }

    std::string write_template(const std::string &name, const std::string &content)
    {
        std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return p;
    }

    // Runs qSedFile into a temporary file and returns what was written.
    std::string render(SubstitutionList *list, const std::string &path, int *result = nullptr)
    {
        FILE *out = tmpfile();
        int r = qSedFile(list, path.c_str(), out);
        if (result) *result = r;
        fflush(out);
        std::string s;
        rewind(out);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        fclose(out);
        return s;
    }

    std::string dir_;
};

TEST_F(Sed, EveryOccurrenceOfEveryMarker)
{
    std::string p = write_template("t.htm",
                                   "$$X$$<title><!--ERROR_TITLE--></title>$$X$$$$X$$ $$Y$$\n"
                                   "<b>$$X$$</b>$$ $$X$ <!--ERROR_TITLE--><!--ERROR_STR-->$$X$$");
    SubstitutionList *list = qSedArgAdd(nullptr, "$$X$$", "%d", 42);
    list = qSedArgAdd(list, "<!--ERROR_TITLE-->", "%s", "Parental Controls");
    list = qSedArgAdd(list, "$$Y$$", "%s", "");
    int result = -1;
    EXPECT_EQ(render(list, p, &result),
              "42<title>Parental Controls</title>4242 \n"
              "<b>42</b>$$ $$X$ Parental Controls<!--ERROR_STR-->42");
    EXPECT_EQ(result, 0);
    qSedArgFree(list);
}

TEST_F(Sed, ValuesAreNotScannedAgain)
{
    std::string p = write_template("t.htm", "[$$A$$][$$B$$]");
    SubstitutionList *list = qSedArgAdd(nullptr, "$$A$$", "%s", "$$B$$");
    list = qSedArgAdd(list, "$$B$$", "%s", "$$A$$");
    EXPECT_EQ(render(list, p), "[$$B$$][$$A$$]");
    qSedArgFree(list);
}

TEST_F(Sed, LongerMarkerWinsThenFirstAdded)
{
    std::string p = write_template("t.htm", "<!--E--> <!--E-->X <!--D-->");
    SubstitutionList *list = qSedArgAdd(nullptr, "<!--E-->", "%s", "short");
    list = qSedArgAdd(list, "<!--E-->X", "%s", "long");
    list = qSedArgAdd(list, "<!--D-->", "%s", "first");
    list = qSedArgAdd(list, "<!--D-->", "%s", "second");
    EXPECT_EQ(render(list, p), "short long first");
    qSedArgFree(list);
}

TEST_F(Sed, ValueIsCopiedWhenAdded)
{
    // Callers rebuild the same buffer for the next marker right away.
    std::string p = write_template("t.htm", "$$A$$,$$B$$,$$C$$");
    char buffer[32];
    strcpy(buffer, "first");
    SubstitutionList *list = qSedArgAdd(nullptr, "$$A$$", "%s", buffer);
    strcpy(buffer, "second");
    list = qSedArgAdd(list, "$$B$$", "%s", buffer);
    char marker[16];
    strcpy(marker, "$$C$$");
    list = qSedArgAdd(list, marker, "%s", "third");
    strcpy(marker, "$$Z$$");
    strcpy(buffer, "gone");
    EXPECT_EQ(render(list, p), "first,second,third");
    qSedArgFree(list);
}

TEST_F(Sed, HugeValuesAreSubstitutedWhole)
{
    for (size_t size : {size_t{10 * 1024}, size_t{100 * 1024}, size_t{1024 * 1024}}) {
        std::string value;
        for (size_t i = 0; value.size() < size; ++i) value += "<option value=\"" + std::to_string(i) + "\">";
        value.resize(size);
        std::string p = write_template("big.htm", "<select>$$OPTIONS$$</select>$$OPTIONS$$");
        SubstitutionList *list = qSedArgAdd(nullptr, "$$OPTIONS$$", "%s", value.c_str());
        std::string got = render(list, p);
        EXPECT_EQ(got.size(), 2 * size + 17) << size;
        EXPECT_EQ(got, "<select>" + value + "</select>" + value) << size;
        qSedArgFree(list);
    }
}

// Small and large values in turn, around the sizes where a value no
// longer shares its allocation with others: every one is kept whole.
TEST_F(Sed, ValuesOfEverySizeInTurn)
{
    const size_t sizes[] = {3, 9000, 5, 8100, 8200, 0, 16384, 7, 40000, 16000, 1, 12000, 9};
    std::string tmpl, expected;
    SubstitutionList *list = nullptr;
    int m = 0;
    for (size_t size : sizes) {
        std::string value;
        while (value.size() < size) value += static_cast<char>('a' + (value.size() + m) % 26);
        std::string marker = "$$V" + std::to_string(m++) + "$$";
        list = qSedArgAdd(list, marker.c_str(), "%s", value.c_str());
        tmpl = marker + "|" + tmpl;
        expected = value + "|" + expected;
    }
    std::string p = write_template("sizes.htm", tmpl);
    EXPECT_EQ(render(list, p), expected);
    qSedArgFree(list);
}

// A stream without a descriptor gets the page through the stream itself,
// after what it held already.
TEST_F(Sed, StreamWithoutDescriptor)
{
    std::string p = write_template("m.htm", "a$$X$$b$$X$$c");
    SubstitutionList *list = qSedArgAdd(nullptr, "$$X$$", "%s", "<x>");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fileno(out), -1);
    fputs("head;", out);
    EXPECT_EQ(qSedFile(list, p.c_str(), out), 0);
    fclose(out);
    EXPECT_EQ(std::string(text, size), "head;a<x>b<x>c");
    free(text);
    qSedArgFree(list);
}

TEST_F(Sed, LargeTemplateWithManyMarkers)
{
    // A template much larger than any read buffer, markers everywhere
    // (also across every power-of-two boundary).
    std::string tmpl, expected;
    SubstitutionList *list = nullptr;
    for (int m = 0; m < 300; ++m) {
        std::string marker = "$$M" + std::to_string(m) + "$$";
        list = qSedArgAdd(list, marker.c_str(), "<%d>", m);
    }
    for (int i = 0; tmpl.size() < 300000; ++i) {
        int m = (i * 7) % 300;
        std::string filler(static_cast<size_t>(i % 13), '<');
        tmpl += filler + "$$M" + std::to_string(m) + "$$";
        expected += filler + "<" + std::to_string(m) + ">";
    }
    tmpl += "$$M";
    expected += "$$M";
    std::string p = write_template("many.htm", tmpl);
    EXPECT_EQ(render(list, p), expected);
    qSedArgFree(list);
}

TEST_F(Sed, WithoutListTheTemplateIsCopied)
{
    std::string content("bin\0ary $$X$$\r\n", 15);
    std::string p = write_template("plain.htm", content);
    EXPECT_EQ(render(nullptr, p), content);
    SubstitutionList *list = qSedArgAdd(nullptr, "$$X$$", "%s", "v");
    EXPECT_EQ(render(list, p), std::string("bin\0ary v\r\n", 11)) << "NUL bytes in a template survive";
    qSedArgFree(list);
}

TEST_F(Sed, MissingTemplateWritesNothing)
{
    SubstitutionList *list = qSedArgAdd(nullptr, "$$X$$", "%s", "v");
    int result = 0;
    EXPECT_EQ(render(list, dir_ + "/no-such.htm", &result), "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(render(list, dir_, &result), "") << "a folder is no template";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(qSedFile(list, nullptr, stdout), -1);
    qSedArgFree(list);
}

TEST_F(Sed, RelativeTemplatePath)
{
    // The programs name their templates relative to their working folder.
    std::string cgi = zvtest::path("www/cgi-bin");
    zvtest::run("mkdir -p '" + cgi + "' '" + zvtest::path("www/html") + "'");
    zvtest::write_file("www/html/errormessage.htm", "<h1><!--ERROR_TITLE--></h1><p><!--ERROR_STR--></p>");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cgi.c_str()), 0);
    SubstitutionList *list = qSedArgAdd(nullptr, "<!--ERROR_TITLE-->", "%s", "Parental Controls");
    list = qSedArgAdd(list, "<!--ERROR_STR-->", "%s", "Open config file failed.");
    std::string got = render(list, "../html/errormessage.htm");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(got, "<h1>Parental Controls</h1><p>Open config file failed.</p>");
    qSedArgFree(list);
}

TEST(SedList, EdgeArguments)
{
    qSedArgFree(nullptr);
    // An empty or missing marker is not added (it would match everywhere).
    EXPECT_EQ(qSedArgAdd(nullptr, "", "%s", "x"), nullptr);
    EXPECT_EQ(qSedArgAdd(nullptr, nullptr, "%s", "x"), nullptr);
    SubstitutionList *list = qSedArgAdd(nullptr, "$$A$$", "%s", "a");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(qSedArgAdd(list, "$$B$$", "%s", "b"), list) << "the list stays the same object";
    qSedArgFree(list);
}

} // namespace
