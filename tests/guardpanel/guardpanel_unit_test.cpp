// The settings page's building blocks in-process: validators, HTML
// escaping and hidden inputs, the daemon reload by pid file (against real
// processes in a PID namespace of the test's own) and the hook script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <functional>
#include <string>

#include "cgi_harness.h"
#include "guardpanel_page.h"
#include "zvCGICommon.h"
#include "zvtest.h"

namespace {

using Validator = int (*)(const char *);

struct ValidatorCase {
    const char *validator_name;
    Validator check;
    const char *value; // nullptr: field absent
    int expected;
};

const std::string k32(32, 'x');
const std::string k31(31, 'x');
const std::string k33(33, 'x');
const std::string kSpaces32(32, ' ');
const std::string kQuote32 = std::string(31, 'a') + "\"";
// Codes 00 to 51, each once (104 characters), and the same with one pair more.
const std::string kAllCodesOnce = [] {
    std::string t;
    for (int c = 0; c < 52; ++c) t += std::to_string(c / 10) + std::to_string(c % 10);
    return t;
}();
const std::string kAllCodesAndOneMore = kAllCodesOnce + "00";

const ValidatorCase kValidatorCases[] = {
    {"schedule_day", zv_check_schedule_day, "7", 0},
    {"schedule_day", zv_check_schedule_day, "0", 0},
    {"schedule_day", zv_check_schedule_day, "8", -1},
    {"schedule_day", zv_check_schedule_day, "-1", -1},
    {"schedule_day", zv_check_schedule_day, "", 0},
    {"schedule_day", zv_check_schedule_day, " 6x", 0},
    {"schedule_day", zv_check_schedule_day, "4294967296", -1},
    {"schedule_day", zv_check_schedule_day, nullptr, -1},
    {"half_hour", zv_check_half_hour, "47", 0},
    {"half_hour", zv_check_half_hour, "48", -1},
    {"half_hour", zv_check_half_hour, "-0", 0},
    {"half_hour", zv_check_half_hour, "-47", -1},
    {"half_hour", zv_check_half_hour, nullptr, -1},
    {"flag", zv_check_flag, "1", 0},
    {"flag", zv_check_flag, "0", 0},
    {"flag", zv_check_flag, "1x", 0},
    {"flag", zv_check_flag, "2", -1},
    {"flag", zv_check_flag, "-1", -1},
    {"flag", zv_check_flag, "65537", -1},
    {"flag", zv_check_flag, nullptr, -1},
    {"idle_timeout", zv_check_idle_timeout, "59", -1},
    {"idle_timeout", zv_check_idle_timeout, "60", 0},
    {"idle_timeout", zv_check_idle_timeout, "43200", 0},
    {"idle_timeout", zv_check_idle_timeout, "43201", -1},
    {"idle_timeout", zv_check_idle_timeout, "", -1},
    {"idle_timeout", zv_check_idle_timeout, "-60", -1},
    {"idle_timeout", zv_check_idle_timeout, "99999999999999999999999", -1},
    {"idle_timeout", zv_check_idle_timeout, nullptr, -1},
    {"category_preset", zv_check_category_preset, "5", 0},
    {"category_preset", zv_check_category_preset, "6", -1},
    {"category_preset", zv_check_category_preset, "-1", -1},
    {"category_preset", zv_check_category_preset, "65536", 0},
    {"category_preset", zv_check_category_preset, "65541", 0},
    {"category_preset", zv_check_category_preset, "65542", -1},
    {"category_preset", zv_check_category_preset, nullptr, -1},
    {"password_hash", zv_check_password_hash, k32.c_str(), 0},
    {"password_hash", zv_check_password_hash, kSpaces32.c_str(), 0},
    {"password_hash", zv_check_password_hash, kQuote32.c_str(), 0},
    {"password_hash", zv_check_password_hash, k31.c_str(), -1},
    {"password_hash", zv_check_password_hash, k33.c_str(), -1},
    {"password_hash", zv_check_password_hash, "", -1},
    {"password_hash", zv_check_password_hash, nullptr, -1},
    {"user_name", zv_check_user_name, k32.c_str(), 0},
    {"user_name", zv_check_user_name, k33.c_str(), -1},
    {"user_name", zv_check_user_name, "", 0},
    {"user_name", zv_check_user_name, "a\"b", -1},
    {"user_name", zv_check_user_name, "<b>'&", 0},
    {"user_name", zv_check_user_name, nullptr, -1},
    {"category_list", zv_check_category_list, "", 0},
    {"category_list", zv_check_category_list, "0", -1},
    {"category_list", zv_check_category_list, "0051", 0},
    {"category_list", zv_check_category_list, "0152", -1},
    {"category_list", zv_check_category_list, "-1", -1},
    {"category_list", zv_check_category_list, "ab", 0},
    {"category_list", zv_check_category_list, " 7", 0},
    {"category_list", zv_check_category_list, "+5", 0},
    {"category_list", zv_check_category_list, "000102030405060708091425", 0},
    {"category_list", zv_check_category_list, "0099", -1},
    // One pair per code is the longest list any choice needs.
    {"category_list", zv_check_category_list, kAllCodesOnce.c_str(), 0},
    {"category_list", zv_check_category_list, kAllCodesAndOneMore.c_str(), -1},
    {"category_list", zv_check_category_list, nullptr, -1},
};

TEST(GuardpanelValidators, TableOfCases)
{
    for (const ValidatorCase &c : kValidatorCases) {
        EXPECT_EQ(c.check(c.value), c.expected)
            << c.validator_name << "(" << (c.value ? "\"" + std::string(c.value) + "\"" : "NULL") << ")";
    }
}

std::string escape(const std::string &text, size_t capacity = 4096, size_t max_length = 4095, bool *whole = nullptr)
{
    std::string buffer(capacity, '\x7f');
    zv::TextBuilder b(buffer.data(), capacity);
    bool all = zv_html_escape(b, text.c_str(), max_length);
    if (whole) *whole = all;
    return b.c_str();
}

TEST(GuardpanelEscape, EveryMarkupCharacterBecomesAReferenceAndDecodesBack)
{
    const std::string cases[] = {
        "\"><s>", "'", "&amp;", "<script>alert(1)</script>", "line\r\nend\n", "\xff\xfe\x80 bytes", "plain text 123",
        "",
    };
    for (const std::string &text : cases) {
        std::string out = escape(text);
        EXPECT_EQ(out.find_first_of("<>\"'\r\n"), std::string::npos) << out;
        // Every '&' in the output starts one of our references.
        EXPECT_EQ(gp::html_unescape(out), text);
    }
    EXPECT_EQ(escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

TEST(GuardpanelEscape, CutNeverFallsInsideAReference)
{
    // Room for "ab" and not for the whole "&quot;": the reference is left out.
    bool whole = true;
    EXPECT_EQ(escape("ab\"cd", 64, 7, &whole), "ab");
    EXPECT_FALSE(whole);
    EXPECT_EQ(escape("ab\"cd", 64, 8, &whole), "ab&quot;");
    // The builder's capacity bounds it too.
    EXPECT_EQ(escape("&&&&", 12, 100, &whole), "&amp;&amp;");
    EXPECT_FALSE(whole);
}

TEST(GuardpanelHiddenInput, LongValueIsCutInsideTheValueAndTheInputStaysWellFormed)
{
    struct Case {
        std::string name, value;
    } cases[] = {
        {"user1_name", std::string(250, 'n')},
        {"user1_name", std::string(300, '"')},
        {"user1_name", std::string(40, '&') + std::string(200, 'z')},
        {"new_user_schedule_day_" + std::string(400, '9'), "3"},
        {"x\"><script>", "y'><b>"},
    };
    for (const Case &c : cases) {
        char text[ZV_BLOCK_SIZE];
        zv::TextBuilder block(text, sizeof text);
        zv_append_hidden_input(block, c.name.c_str(), c.value.c_str());
        std::string out = block.c_str();
        ASSERT_LE(out.size(), 254u);
        auto names = gp::input_names(out);
        ASSERT_EQ(names.size(), 1u) << out;
        ASSERT_NE(names[0], "<malformed>") << out;
        auto parsed = gp::inputs(out);
        const std::string &value = parsed.begin()->second;
        // What survives is a prefix of the real value (and of the real name).
        EXPECT_EQ(c.value.compare(0, value.size(), value), 0) << out;
        EXPECT_EQ(c.name.compare(0, names[0].size(), names[0]), 0) << out;
        EXPECT_EQ(out.find('<', 1), std::string::npos) << out;
    }
    // A short input is whole.
    char text[ZV_BLOCK_SIZE];
    zv::TextBuilder block(text, sizeof text);
    zv_append_hidden_input(block, "default_schedule_day_0", "3");
    EXPECT_STREQ(block.c_str(), "<input type=\"hidden\" name=\"default_schedule_day_0\" value=\"3\">");
}

TEST(GuardpanelHiddenInput, FullBlockTakesNoHalfInput)
{
    char text[100];
    zv::TextBuilder block(text, sizeof text);
    zv_append_hidden_input(block, "a", "1"); // 40 characters
    zv_append_hidden_input(block, "b", "2");
    zv_append_hidden_input(block, "c", "3"); // no longer fits whole
    EXPECT_EQ(gp::input_names(block.c_str()), (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------------
// Daemon reload. Every case runs inside a PID namespace of its own, so that
// even a faulty reload (a signal to group 0 or to -1) reaches only the
// processes of the case: its init I, the stand-in daemon D (its own process
// group) and the caller X (its own group too), which runs ReloadKelpdConf.
// Each of them writes its letter to a pipe when it receives SIGHUP.
// ---------------------------------------------------------------------
int g_report_fd = -1;
char g_tag = '?';
void record_hup(int) { (void)!write(g_report_fd, &g_tag, 1); }

void become(char tag)
{
    g_tag = tag;
    struct sigaction sa {};
    sa.sa_handler = record_hup;
    sigaction(SIGHUP, &sa, nullptr);
}

void write_pid_file(const std::string &text)
{
    int fd = open(zvtest::path("var/run/kelpd.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

struct ReloadOutcome {
    bool ran = false;
    std::string signalled; // letters of the processes that received SIGHUP
    int result = 99;       // ReloadKelpdConf's result
};

ReloadOutcome reload_case(const std::function<std::string(pid_t daemon, pid_t dead)> &pid_text,
                          bool daemon_in_init_group = false)
{
    int report[2];
    if (pipe(report) != 0) return {};
    pid_t c = fork();
    if (c == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        pid_t init = fork();
        if (init == 0) {
            g_report_fd = report[1];
            setpgid(0, 0);
            become('I');
            int ready[2];
            if (pipe(ready) != 0) _exit(1);
            pid_t daemon = fork();
            if (daemon == 0) {
                setpgid(0, daemon_in_init_group ? 1 : 0);
                become('D');
                (void)!write(ready[1], "r", 1);
                for (int i = 0; i < 50; ++i) usleep(100 * 1000);
                _exit(0);
            }
            char r;
            (void)!read(ready[0], &r, 1);
            pid_t dead = fork();
            if (dead == 0) _exit(0);
            waitpid(dead, nullptr, 0);
            write_pid_file(pid_text(daemon, dead));
            pid_t caller = fork();
            if (caller == 0) {
                setpgid(0, 0);
                become('X');
                int result = ReloadKelpdConf();
                usleep(200 * 1000);
                _exit(result + 1);
            }
            int status = 0;
            waitpid(caller, &status, 0);
            usleep(100 * 1000);
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    close(report[1]);
    int status = 0;
    waitpid(c, &status, 0);
    ReloadOutcome out;
    char buf[64];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) out.signalled.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    if (code == 77) return out;
    out.ran = true;
    out.result = code - 1;
    return out;
}

TEST(GuardpanelReload, SignalsOnlyTheDaemonsOwnGroup)
{
    struct Case {
        const char *what;
        std::function<std::string(pid_t, pid_t)> text;
        const char *signalled;
    } cases[] = {
        {"daemon pid and line end", [](pid_t d, pid_t) { return std::to_string(d) + "\n"; }, "D"},
        {"leading blanks, trailing text", [](pid_t d, pid_t) { return "  " + std::to_string(d) + "xyz\n"; }, "D"},
        {"0", [](pid_t, pid_t) { return std::string("0\n"); }, ""},
        {"1 (init)", [](pid_t, pid_t) { return std::string("1\n"); }, ""},
        {"-1", [](pid_t, pid_t) { return std::string("-1\n"); }, ""},
        {"negative daemon pid", [](pid_t d, pid_t) { return "-" + std::to_string(d); }, ""},
        {"dead process", [](pid_t, pid_t dead) { return std::to_string(dead) + "\n"; }, ""},
        {"garbage", [](pid_t, pid_t) { return std::string("kelpd\n"); }, ""},
        {"empty", [](pid_t, pid_t) { return std::string(); }, ""},
        {"huge", [](pid_t, pid_t) { return std::string("99999999999999999999999\n"); }, ""},
        // 2^32 + daemon pid would wrap to the daemon's id in 32 bits.
        {"wraps to the daemon", [](pid_t d, pid_t) { return std::to_string((1LL << 32) + d); }, ""},
    };
    for (const Case &c : cases) {
        ReloadOutcome out = reload_case(c.text);
        if (!out.ran) GTEST_SKIP() << "no PID namespace available";
        EXPECT_EQ(out.signalled, c.signalled) << c.what;
        EXPECT_EQ(out.result, 0) << c.what;
    }
    // A live process whose group is 1: signalling "its group" would be
    // kill(-1), every process there is.
    ReloadOutcome out = reload_case([](pid_t d, pid_t) { return std::to_string(d) + "\n"; }, true);
    EXPECT_EQ(out.signalled, "");
    EXPECT_EQ(out.result, 0);
}

TEST(GuardpanelReload, NoPidFileGivesMinusOne)
{
    zvtest::remove_file("var/run/kelpd.pid");
    EXPECT_EQ(ReloadKelpdConf(), -1);
}

TEST(GuardpanelHook, InstallOrRemoveByTheTwoFlags)
{
    gp::make_www(FIXTURE_DIR);
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir((gp::www_dir() + "/cgi-bin").c_str()), 0);
    const struct {
        int a, b;
        const char *arg;
    } cases[] = {{1, 0, "install\n"}, {0, 0, "remove\n"}, {0, 1, "install\n"}, {-5, 0, "install\n"}};
    for (const auto &c : cases) {
        gp::clear_hook_log();
        EXPECT_EQ(zvApplySettingToDaemons(c.a, c.b), 0);
        EXPECT_EQ(gp::hook_log(), c.arg) << c.a << "," << c.b;
    }
    // A missing script is not detected.
    unlink(zvtest::path("bin/installipt.sh").c_str());
    EXPECT_EQ(zvApplySettingToDaemons(1, 0), 0);
    ASSERT_EQ(chdir(old_cwd), 0);
}

} // namespace

namespace {

TEST(GuardpanelMessages, DeletionMessageIsCutAfterTheEightyFourthCharacter)
{
    char message[ZV_MESSAGE_SIZE];
    memset(message, 'Z', sizeof message);
    zv_compose_delete_failed(message, "default_schedule_time_start_9");
    const std::string full =
        "Write config file (module: url_filtering, parameter: default_schedule_time_start_9) failed.";
    EXPECT_EQ(std::string(message), full.substr(0, 84));
    // A short key fits whole.
    zv_compose_delete_failed(message, "user1_schedule_day_0");
    EXPECT_STREQ(message, "Write config file (module: url_filtering, parameter: user1_schedule_day_0) failed.");
}

} // namespace
