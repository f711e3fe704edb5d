// The platform module's whole-file reads and writes and the secret file
// with its tokens, against real files in the test's private folder.
#include <gtest/gtest.h>

#include "zvfile.h"
#include "zvplatform.h"
#include "zvsecret.h"
#include "zvtest.h"

#include <errno.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// Decimal numbers are written as "%lld" writes them, and cut as any text.
TEST(TextBuilder, DecimalIsWhatPrintfWrites)
{
    const int64_t cases[] = {0, 7, -7, 10, 99, -100, 2147483647, -2147483647 - 1, INT64_MAX, INT64_MIN};
    for (int64_t v : cases) {
        char expected[32], text[32];
        snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
        zv::TextBuilder b(text, sizeof text);
        b.append("x").append_decimal(v);
        EXPECT_EQ(std::string(text), std::string("x") + expected) << v;
        EXPECT_FALSE(b.truncated());
    }
    char small[4];
    zv::TextBuilder b(small, sizeof small);
    b.append_decimal(-12345);
    EXPECT_STREQ(small, "-12");
    EXPECT_TRUE(b.truncated());
}

TEST(WholeFile, ReadGivesTheLengthOrSaysWhyNot)
{
    char buf[8];
    zvtest::write_file("f8", "12345678");
    EXPECT_EQ(zv_file_read(zvtest::path("f8").c_str(), buf, sizeof buf, 1), 8);
    zvtest::write_file("f0", "");
    EXPECT_EQ(zv_file_read(zvtest::path("f0").c_str(), buf, sizeof buf, 1), 0);
    zvtest::write_file("f9", "123456789");
    EXPECT_EQ(zv_file_read(zvtest::path("f9").c_str(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(zv_file_read(zvtest::path("none").c_str(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zv_file_read(zvtest::path("var").c_str(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    unlink(zvtest::path("link").c_str());
    ASSERT_EQ(symlink(zvtest::path("f8").c_str(), zvtest::path("link").c_str()), 0);
    EXPECT_EQ(zv_file_read(zvtest::path("link").c_str(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(zv_file_read(zvtest::path("link").c_str(), buf, sizeof buf, 0), 8);
}

TEST(WholeFile, PublishPutsAWholeFileInPlaceAndLeavesNoTemporary)
{
    const std::string p = zvtest::path("pub");
    unlink(p.c_str());
    ASSERT_EQ(zv_file_publish(p.c_str(), "one", 3, 0640, ZV_PUBLISH_NEW), 0);
    EXPECT_EQ(zvtest::read_file(p), "one");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A new file never replaces one that is there.
    EXPECT_EQ(zv_file_publish(p.c_str(), "two", 3, 0600, ZV_PUBLISH_NEW), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(zvtest::read_file(p), "one");
    ASSERT_EQ(zv_file_publish(p.c_str(), "three", 5, 0600, ZV_PUBLISH_REPLACE), 0);
    EXPECT_EQ(zvtest::read_file(p), "three");
    EXPECT_EQ(zvtest::capture("ls '" + zvtest::root() + "' | grep -c 'pub\\.' || true"), "0\n");
}

class Secret : public ::testing::Test {
protected:
    void SetUp() override { unlink(path.c_str()); }
    const std::string path = zvtest::path("var/run/test.secret");
};

TEST_F(Secret, MadeOnceThenReadBack)
{
    uint8_t a[ZV_SECRET_SIZE], b[ZV_SECRET_SIZE];
    char why[200];
    ASSERT_EQ(zv_secret_load(path.c_str(), a, why, sizeof why), 0) << why;
    EXPECT_STREQ(why, "");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, ZV_SECRET_SIZE);
    ASSERT_EQ(zv_secret_load(path.c_str(), b, why, sizeof why), 0);
    EXPECT_EQ(hex(a, sizeof a), hex(b, sizeof b));
    EXPECT_EQ(zvtest::read_file(path), std::string(reinterpret_cast<char *>(a), sizeof a));
}

TEST_F(Secret, DamagedFilesAndLinksAreReplaced)
{
    zvtest::write_file("var/run/other", std::string(32, 'k'));
    struct Case {
        const char *what;
        std::string content;  // empty with link: a symbolic link instead
        bool link;
    } cases[] = {
        {"short", "short", false}, {"empty", "", false}, {"long", std::string(33, 'x'), false},
        {"a link to a file of the right size", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.link) ASSERT_EQ(symlink(zvtest::path("var/run/other").c_str(), path.c_str()), 0);
        else zvtest::write_file("var/run/test.secret", c.content);
        uint8_t key[ZV_SECRET_SIZE];
        char why[200];
        ASSERT_EQ(zv_secret_load(path.c_str(), key, why, sizeof why), 0) << why;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, ZV_SECRET_SIZE);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(zvtest::read_file(path), std::string(reinterpret_cast<char *>(key), sizeof key));
    }
    EXPECT_EQ(zvtest::read_file(zvtest::path("var/run/other")), std::string(32, 'k'));
    EXPECT_EQ(zvtest::capture("ls '" + zvtest::path("var/run") + "' | grep -c 'test.secret.' || true"), "0\n");
}

TEST_F(Secret, OneThatCannotBeMadeNamesTheFileAndTheReason)
{
    uint8_t key[ZV_SECRET_SIZE];
    char why[200];
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(zv_secret_load(path.c_str(), key, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "Cannot replace " + path + ": Is a directory");
    EXPECT_EQ(hex(key, sizeof key), std::string(64, '0'));
    rmdir(path.c_str());

    // A folder the program may not write: run as another user, which only
    // root can become.
    const std::string folder = zvtest::path("locked");
    mkdir(folder.c_str(), 0755);
    struct stat root_st;
    ASSERT_EQ(stat(zvtest::root().c_str(), &root_st), 0);
    chmod(zvtest::root().c_str(), 0711);  // the other user may pass through
    const std::string inside = folder + "/x.secret";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        uint8_t k[ZV_SECRET_SIZE];
        char w[200];
        int rc = zv_secret_load(inside.c_str(), k, w, sizeof w);
        (void)!write(fds[1], w, strlen(w));
        _exit(rc == -1 ? 0 : 1);
    }
    close(fds[1]);
    char buf[200] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(zvtest::root().c_str(), root_st.st_mode & 07777);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Cannot create " + inside + ": Permission denied");
}

TEST(Token, IsHmacMd5InHexAndMatchesOnlyItself)
{
    uint8_t key[ZV_SECRET_SIZE];
    for (int i = 0; i < ZV_SECRET_SIZE; ++i) key[i] = static_cast<uint8_t>(i);
    char out[ZV_TOKEN_HEX + 1];
    static const char kText[] = "guardpanel settings page token";
    zv_token_sign(key, kText, sizeof kText - 1, out);
    EXPECT_STREQ(out, "5fb3729046c67c892b3af777da019337");
    zv_token_sign(key, "", 0, out);
    EXPECT_STREQ(out, "4f5c72675d9d0a90b810152b8b22d462");
    EXPECT_TRUE(zv_token_matches(key, "", 0, "4f5c72675d9d0a90b810152b8b22d462"));
    for (const char *wrong : {"4f5c72675d9d0a90b810152b8b22d463", "4F5C72675D9D0A90B810152B8B22D462",
                              "4f5c72675d9d0a90b810152b8b22d46", "4f5c72675d9d0a90b810152b8b22d4620", ""})
        EXPECT_FALSE(zv_token_matches(key, "", 0, wrong)) << wrong;
    EXPECT_FALSE(zv_token_matches(key, "", 0, nullptr));
}

} // namespace
