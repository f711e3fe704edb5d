// The settings page's building blocks in-process: validators, HTML
// escaping and hidden inputs, the daemon reload by pid file (against real
// processes in a PID namespace of the test's own) and the hook script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <functional>
#include <random>
#include <vector>
#include <string>

#include "cgi_harness.h"
#include "guardpanel_page.h"
#include "zvCGICommon.h"
#include "zvStoreView.h"
#include "zvcfg.h"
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
// Daemon reload. Every case runs inside a PID namespace of its own (with its
// own /proc, in a mount namespace of its own), so that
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
    unlink(zvtest::path("var/run/kelpd.pid").c_str());
    int fd = open(zvtest::path("var/run/kelpd.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

struct ReloadOutcome {
    bool ran = false;
    std::string signalled; // letters of the processes that received SIGHUP
    int result = 99;       // ReloadKelpdConf's result
};

struct ReloadWorld {
    bool daemon_in_init_group = false;
    bool caller_in_daemon_group = false; // the page shares the daemon's group
    const char *daemon_name = "kelpd";
    bool pid_file_is_link = false;       // a symbolic link to a file with the text
};

ReloadOutcome reload_case(const std::function<std::string(pid_t daemon, pid_t dead)> &pid_text,
                          const ReloadWorld &world = {})
{
    int report[2];
    if (pipe(report) != 0) return {};
    pid_t c = fork();
    if (c == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
        pid_t init = fork();
        if (init == 0) {
            // A /proc of the namespace's own, so that the page reads the
            // names of the case's processes by their ids here.
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(77);
            g_report_fd = report[1];
            setpgid(0, 0);
            become('I');
            int ready[2];
            if (pipe(ready) != 0) _exit(1);
            pid_t daemon = fork();
            if (daemon == 0) {
                setpgid(0, world.daemon_in_init_group ? 1 : 0);
                prctl(PR_SET_NAME, world.daemon_name);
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
            if (world.pid_file_is_link) {
                zvtest::write_file("pid-elsewhere", pid_text(daemon, dead));
                unlink(zvtest::path("var/run/kelpd.pid").c_str());
                if (symlink(zvtest::path("pid-elsewhere").c_str(), zvtest::path("var/run/kelpd.pid").c_str()) != 0)
                    _exit(1);
            } else {
                write_pid_file(pid_text(daemon, dead));
            }
            pid_t caller = fork();
            if (caller == 0) {
                setpgid(0, world.caller_in_daemon_group ? daemon : 0);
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
        {"daemon pid alone", [](pid_t d, pid_t) { return std::to_string(d); }, "D"},
        // Only digits and one line end make a pid file.
        {"leading blanks", [](pid_t d, pid_t) { return "  " + std::to_string(d) + "\n"; }, ""},
        {"trailing text", [](pid_t d, pid_t) { return std::to_string(d) + "abc"; }, ""},
        {"two line ends", [](pid_t d, pid_t) { return std::to_string(d) + "\n\n"; }, ""},
        {"a second line", [](pid_t d, pid_t) { return std::to_string(d) + "\n7\n"; }, ""},
        {"plus sign", [](pid_t d, pid_t) { return "+" + std::to_string(d); }, ""},
        {"carriage return", [](pid_t d, pid_t) { return std::to_string(d) + "\r\n"; }, ""},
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
    auto daemon_pid = [](pid_t d, pid_t) { return std::to_string(d) + "\n"; };
    ReloadWorld in_init;
    in_init.daemon_in_init_group = true;
    ReloadOutcome out = reload_case(daemon_pid, in_init);
    EXPECT_EQ(out.signalled, "");
    EXPECT_EQ(out.result, 0);
}

TEST(GuardpanelReload, NeverThePagesOwnGroupNorAnotherProcess)
{
    auto daemon_pid = [](pid_t d, pid_t) { return std::to_string(d) + "\n"; };
    struct Case {
        const char *what;
        ReloadWorld world;
        const char *signalled;
        int result;
    } cases[] = {
        // A stale pid reused by a process of the web server's group, which
        // is the page's own: the page would kill itself and the server.
        {"the page's own group", {false, true, "kelpd", false}, "", 0},
        {"a process of another name", {false, false, "lighttpd", false}, "", 0},
        {"a name that only begins like it", {false, false, "kelpd2", false}, "", 0},
        // The link is not followed: as if there were no pid file.
        {"a symbolic link to a pid file", {false, false, "kelpd", true}, "", -1},
        {"the daemon", {false, false, "kelpd", false}, "D", 0},
    };
    for (const Case &c : cases) {
        ReloadOutcome out = reload_case(daemon_pid, c.world);
        if (!out.ran) GTEST_SKIP() << "no PID namespace available";
        EXPECT_EQ(out.signalled, c.signalled) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
    }
    unlink(zvtest::path("var/run/kelpd.pid").c_str());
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

namespace {

// ---------------------------------------------------------------------
// The renderer's view of the store reads as the store does.
// ---------------------------------------------------------------------
void expect_view_reads_as_store(const std::string &file, const std::vector<std::string> &modules,
                                const std::vector<std::string> &keys)
{
    const std::string path = zvtest::path("etc/view.conf");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << file;
    }
    zvcfg_handle *h = zvcfg_open(path.c_str(), 0);
    zv_store_view *v = zv_store_view_open(path.c_str());
    EXPECT_EQ(h != nullptr, v != nullptr) << file;
    for (const std::string &m : modules)
        for (const std::string &k : keys) {
            const char *a = h ? zvcfg_get_param_value(h, m.c_str(), k.c_str(), 0) : nullptr;
            const char *b = zv_store_view_get(v, m.c_str(), k.c_str());
            EXPECT_EQ(a != nullptr, b != nullptr) << m << "." << k << " in\n" << file;
            if (a && b) {
                EXPECT_STREQ(a, b) << m << "." << k << " in\n" << file;
            }
            // The same in two steps: the module's number, then the key.
            const char *c = zv_store_view_get_in(v, zv_store_view_module(v, m.c_str()), k.c_str(), k.size());
            EXPECT_EQ(b, c) << m << "." << k << " in\n" << file;
        }
    if (h) zvcfg_close(h);
    zv_store_view_close(v);
}

TEST(GuardpanelStoreView, ReadsEveryFileAsTheStoreDoes)
{
    const std::vector<std::string> modules = {"url_filtering", "summary", "m", "", "url_filteringx"};
    const std::vector<std::string> keys = {"k", "key", "user1_name", "", "k2", "x"};
    const std::string files[] = {
        "",
        "k=before-any-module\n[m]\nk=1",
        "[m]\r\nk=crlf\r\nkey=a\\x41\\n\\r\\t\\\\b\n",
        "[m]\nk=first\nk=second\n[summary]\nk=other-module\n[m]\nk=third\nkey=later-section\n",
        "[m]\nk=bad\\q\nk=after-bad-escape\nkey=\\x00\nkey=\\x0\nkey=\\\nkey=ok\n",
        "[m]\n[bad name]\nk=under-bad-header\n[m\nkey=under-unclosed\n[]\nx=empty-header\n",
        "[m]\n k=indented\nk =blank\n#k=comment\n;k=c2\nk=real\n=novalue\nnoequals\n",
        std::string("[m]\nk=with\0nul\nk=after\nkey=a\0", 30),
        "[url_filtering]\nuser1_name=kid\nuser1_name=shadow\n[url_filteringx]\nuser1_name=other\n",
        "\xef\xbb\xbf[m]\nk=bom\n[m]\nk=later\n",
        "[m]\nk=\nkey==x=y\nk2=\xff\xfe\n",
        "[#m]\nk=hash-header\n[m]]\nk=two-brackets\n[m]\n",
    };
    for (const std::string &f : files) expect_view_reads_as_store(f, modules, keys);
}

TEST(GuardpanelStoreView, ReadsRandomFilesAsTheStoreDoes)
{
    const char *pieces[] = {"[m]", "[summary]", "[bad x]", "[m", "k=", "key=", "k2=", "x=", "=", "v", "\\x41",
                            "\\x00", "\\q", "\\\\", "\\n", "\r", " ", "#", ";", "]", "[", "\xff"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        std::string file;
        int lines = static_cast<int>(rng() % 12);
        for (int l = 0; l < lines; ++l) {
            int n = static_cast<int>(rng() % 4) + 1;
            for (int i = 0; i < n; ++i) file += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            if (rng() % 8) file += "\n";
        }
        expect_view_reads_as_store(file, {"m", "summary"}, {"k", "key", "k2", "x"});
        if (HasFailure()) break;
    }
    // Not there, or not a plain file: both refuse.
    EXPECT_EQ(zv_store_view_open(zvtest::path("etc/none.conf").c_str()), nullptr);
    EXPECT_EQ(zv_store_view_open(zvtest::path("etc").c_str()), nullptr);
}

} // namespace
