// Tests of the configuration store: values survive the file, writers do not
// lose each other's keys, a crash in the middle of a flush leaves the old
// file, and damaged or hand-edited files neither crash a reader nor lose
// the lines the store does not understand.
#include "zvcfg.h"
#include "zvcfg_internal.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the flush hook does in this process (children set it after fork).
enum class HookAction { None, Exit, SignalAndWait };
HookAction g_hook = HookAction::None;
int g_hook_fd = -1;

} // namespace

extern "C" void zvcfg_test_hook_before_rename(const char *, const char *)
{
    switch (g_hook) {
    case HookAction::None: return;
    case HookAction::Exit: _exit(3);
    case HookAction::SignalAndWait: {
        char c = 'w';
        (void)!write(g_hook_fd, &c, 1);
        for (;;) pause(); // the parent kills us with SIGKILL
    }
    }
}

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // "module.key", value

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char &c : name)
            if (c == '/') c = '_';
        // The store works beside the real path of the file (it follows
        // links), so the test names files by their real folder too.
        char *etc = realpath(zvtest::path("etc").c_str(), nullptr);
        ASSERT_NE(etc, nullptr);
        path_ = std::string(etc) + "/" + name + ".conf";
        free(etc);
        unlink(path_.c_str());
        unlink((path_ + ".tmp").c_str());
        unlink((path_ + ".lock").c_str());
    }

    void write_raw(const std::string &content)
    {
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    std::string read_raw() const { return zvtest::read_file(path_); }

    static Entries entries(zvcfg_handle *h)
    {
        Entries out;
        const char *m, *k, *v;
        for (size_t i = 0; zvcfg_entry_at(h, i, &m, &k, &v) == 0; ++i)
            out.emplace_back(std::string(m) + "." + k, v);
        return out;
    }

    Entries entries_on_disk() const
    {
        zvcfg_handle *h = zvcfg_open(path_.c_str(), 0);
        if (!h) return {};
        Entries e = entries(h);
        zvcfg_close(h);
        return e;
    }

    std::string path_;
};

std::string all_bytes()
{
    std::string s;
    for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
}

// ---------------------------------------------------------------------------
// Values

TEST_F(Store, HostileValuesRoundTripAndTouchNoOtherKey)
{
    std::string ten_kb;
    for (int i = 0; i < 10 * 1024; ++i) ten_kb.push_back(static_cast<char>('a' + i % 26));
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"lf", "one\ntwo"},
        {"cr", "one\rtwo"},
        {"crlf_end", "value\r\n"},
        {"trailing_cr", "value\r"},
        {"only_lf", "\n"},
        {"equals", "a=b=c"},
        {"fake_section", "\n[url_filtering]\nvendor_id=evil"},
        {"fake_entry", "x\nsummary.box_action_url=evil"},
        {"bracket", "[x]"},
        {"backslash", "\\"},
        {"escape_like", "\\n\\x41\\\\"},
        {"quotes", "\"'`"},
        {"comment_like", "#not a comment"},
        {"blanks", "  lead and trail  "},
        {"tab", "a\tb"},
        {"del", "\x7f"},
        {"high", "\xc3\xa9\xff\x80"},
        {"all_bytes", all_bytes()},
        {"ten_kb", ten_kb},
        {"empty", ""},
        {"percent", "%s%n%2F"},
    };

    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zvcfg_set_param_value(w, "guard", "before", "B", 0), 0);
    for (const auto &[key, value] : cases)
        ASSERT_EQ(zvcfg_set_param_value(w, "hostile", key, value.c_str(), 0), 0) << key;
    ASSERT_EQ(zvcfg_set_param_value(w, "guard", "after", "A", 0), 0);
    zvcfg_flush(w);
    zvcfg_close(w);

    // Every line of the file is a section, an entry or nothing at all: no
    // value spilled onto a line of its own.
    std::string text = read_raw();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, cases.size() + 4); // [guard], before, after, [hostile]

    Entries expected = {{"guard.before", "B"}, {"guard.after", "A"}};
    for (const auto &[key, value] : cases) expected.emplace_back(std::string("hostile.") + key, value);
    EXPECT_EQ(entries_on_disk(), expected);

    zvcfg_handle *r = zvcfg_open(path_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    for (const auto &[key, value] : cases) {
        const char *got = zvcfg_get_param_value(r, "hostile", key, 0);
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(std::string(got), value) << key;
    }
    EXPECT_EQ(zvcfg_get_param_value(r, "url_filtering", "vendor_id", 0), nullptr);
    EXPECT_EQ(zvcfg_get_param_value(r, "summary", "box_action_url", 0), nullptr);
    zvcfg_close(r);
}

TEST_F(Store, NamesTheFormatCannotHoldAreRefused)
{
    const std::vector<std::pair<std::string, bool>> names = {
        {"url_filtering", true}, {"user3_schedule_day_9", true}, {"a.b-c", true},
        {"\xc3\xa9", true},      {"", false},                  {"a=b", false},
        {"a\nb", false},         {"a\rb", false},              {"[a", false},
        {"a]", false},           {"a b", false},               {"a\tb", false},
        {"\x01", false},         {"\x7f", false},              {"#a", false},
        {";a", false},
    };
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    for (const auto &[name, ok] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zvcfg_name_ok(name.c_str()), ok ? 1 : 0);
        EXPECT_EQ(zvcfg_set_param_value(w, name.c_str(), "k", "v", 0) == 0, ok);
        EXPECT_EQ(zvcfg_set_param_value(w, "m", name.c_str(), "v", 0) == 0, ok);
        if (!ok) {
            EXPECT_EQ(zvcfg_get_param_value(w, "m", name.c_str(), 0), nullptr);
            EXPECT_EQ(zvcfg_del_param(w, "m", name.c_str()), 0);
        }
    }
    EXPECT_NE(zvcfg_set_param_value(w, "m", "k", nullptr, 0), 0);
    EXPECT_NE(zvcfg_set_param_value(w, nullptr, "k", "v", 0), 0);
    zvcfg_flush(w);
    zvcfg_close(w);

    // What was accepted comes back, and nothing else.
    Entries on_disk = entries_on_disk();
    size_t accepted = 0;
    for (const auto &[name, ok] : names) accepted += ok ? 2 : 0;
    EXPECT_EQ(on_disk.size(), accepted);
}

TEST_F(Store, ReturnedValuesStayUntilClose)
{
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "a", "first-a", 0), 0);
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "b", "first-b", 0), 0);
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "c", "first-c", 0), 0);
    const char *a = zvcfg_get_param_value(w, "url_filtering", "a", 0);
    const char *b = zvcfg_get_param_value(w, "url_filtering", "b", 0);
    const char *c = zvcfg_get_param_value(w, "url_filtering", "c", 0);
    ASSERT_TRUE(a && b && c);
    // Replace, delete and add many keys so that every internal array moves.
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "a", "second-a-longer-than-before", 0), 0);
    ASSERT_EQ(zvcfg_del_param(w, "url_filtering", "b"), 0);
    for (int i = 0; i < 500; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(zvcfg_set_param_value(w, ("m" + std::to_string(i % 7)).c_str(), k.c_str(), k.c_str(), 0), 0);
    }
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "c", "third-c", 0), 0);
    zvcfg_flush(w);
    EXPECT_STREQ(a, "first-a");
    EXPECT_STREQ(b, "first-b");
    EXPECT_STREQ(c, "first-c");
    EXPECT_STREQ(zvcfg_get_param_value(w, "url_filtering", "a", 0), "second-a-longer-than-before");
    EXPECT_EQ(zvcfg_get_param_value(w, "url_filtering", "b", 0), nullptr);
    EXPECT_STREQ(zvcfg_get_param_value(w, "url_filtering", "c", 0), "third-c");
    zvcfg_close(w);
}

TEST_F(Store, MissingFileAndReadOnlyHandles)
{
    EXPECT_EQ(zvcfg_open(path_.c_str(), 0), nullptr);
    EXPECT_EQ(zvcfg_open(zvtest::path("no-such-folder/zv.conf").c_str(), 1), nullptr);
    EXPECT_EQ(zvcfg_open(path_.c_str(), 2), nullptr);
    EXPECT_EQ(zvcfg_open(nullptr, 0), nullptr);
    EXPECT_EQ(zvcfg_open(zvtest::path("etc").c_str(), 0), nullptr); // a folder

    // A writer starts a store that is not there; the first flush creates it.
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zvcfg_get_param_value(w, "summary", "box_action_url", 0), nullptr);
    EXPECT_EQ(zvcfg_flush(w), 0);
    zvcfg_close(w);
    EXPECT_EQ(read_raw(), "");

    zvcfg_handle *r = zvcfg_open(path_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(zvcfg_set_param_value(r, "m", "k", "v", 0), 0);
    EXPECT_LT(zvcfg_del_param(r, "m", "k"), 0);
    EXPECT_NE(zvcfg_flush(r), 0);
    zvcfg_close(r);
    EXPECT_EQ(read_raw(), "");
}

TEST_F(Store, DeleteAbsentKeyIsFineAndDeleteRemovesEveryCopy)
{
    write_raw("[m]\nk=first\nother=1\nk=second copy\n[n]\nk=kept\n");
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(zvcfg_get_param_value(w, "m", "k", 0), "first");
    EXPECT_EQ(zvcfg_del_param(w, "m", "absent"), 0);
    EXPECT_EQ(zvcfg_del_param(w, "no_module", "absent"), 0);
    EXPECT_EQ(zvcfg_del_param(w, "m", "k"), 0);
    EXPECT_EQ(zvcfg_del_param(w, "m", "k"), 0);
    zvcfg_flush(w);
    zvcfg_close(w);
    EXPECT_EQ(read_raw(), "[m]\nother=1\n[n]\nk=kept\n");
}

TEST_F(Store, NewKeysJoinTheirModuleAndFlushWritesOnlyChanges)
{
    write_raw("# router settings\n[a]\nx=1\n\n[b]\ny=2\n");
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zvcfg_flush(w), 0); // nothing changed: the file stays the same inode
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(zvcfg_set_param_value(w, "a", "x", "1", 0), 0); // same value: no change
    EXPECT_EQ(zvcfg_set_param_value(w, "a", "z", "3", 0), 0);
    EXPECT_EQ(zvcfg_set_param_value(w, "c", "w", "4", 0), 0);
    EXPECT_EQ(zvcfg_set_param_value(w, "b", "y", "5", 0), 0);
    zvcfg_flush(w);
    zvcfg_close(w);
    EXPECT_EQ(read_raw(), "# router settings\n[a]\nx=1\nz=3\n\n[b]\ny=5\n[c]\nw=4\n");
}

// ---------------------------------------------------------------------------
// Damaged and hand-edited files

struct DamagedCase {
    const char *name;
    std::string content;
    std::map<std::string, std::string> present; // "module.key" -> value
    std::vector<std::string> absent;
};

std::vector<DamagedCase> damaged_cases()
{
    std::string garbage;
    unsigned seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        garbage.push_back(static_cast<char>(seed >> 16));
    }
    std::string huge_line(1 << 20, 'x');
    std::string huge_value = "[m]\nbig=" + std::string(300000, 'v') + "\nafter=1\n";
    return {
        {"binary_garbage", garbage, {}, {}},
        {"garbage_then_store", std::string("\x00\xff\x01[\n", 5) + "[m]\nk=v\n", {{"m.k", "v"}}, {}},
        {"no_equals", "[m]\njust words\nk=v\n", {{"m.k", "v"}}, {"m.just words"}},
        {"no_newline_at_end", "[m]\na=1\nk=v", {{"m.a", "1"}, {"m.k", "v"}}, {}},
        {"huge_line", "[m]\n" + huge_line + "\nk=v\n", {{"m.k", "v"}}, {}},
        {"huge_value", huge_value, {{"m.big", std::string(300000, 'v')}, {"m.after", "1"}}, {}},
        {"entries_before_any_section", "k=v\n[m]\nj=w\n", {{"m.j", "w"}}, {"m.k"}},
        {"bad_header_hides_its_entries", "[m]\na=1\n[bad name]\nb=2\n[m]\nc=3\n",
         {{"m.a", "1"}, {"m.c", "3"}}, {"m.b", "bad name.b"}},
        {"unclosed_header", "[m\nk=v\n", {}, {"m.k"}},
        {"bad_escapes", "[m]\na=\\q\nb=\\x4\nc=\\x00\nd=end\\\ne=\\x41\\X\n", {}, {"m.a", "m.b", "m.c", "m.d", "m.e"}},
        {"good_escapes", "[m]\na=\\x41\\x7f\\t\\\\\n", {{"m.a", "A\x7f\t\\"}}, {}},
        {"zero_byte_in_value", std::string("[m]\nk=a\0b\nj=1\n", 14), {{"m.j", "1"}}, {"m.k"}},
        {"crlf_file", "[m]\r\nk=v\r\nj=\r\n", {{"m.k", "v"}, {"m.j", ""}}, {}},
        {"blank_and_comments", "\n\n# c\n; c\n[m]\n#k=v\nk=w\n", {{"m.k", "w"}}, {"m.#k"}},
        {"duplicate_key_first_wins", "[m]\nk=1\nk=2\n", {{"m.k", "1"}}, {}},
        {"empty_file", "", {}, {"m.k"}},
        {"only_newlines", "\n\n\n", {}, {}},
    };
}

class Damaged : public Store, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(Damaged, ReadsWhatItCanAndKeepsTheRestThroughAFlush)
{
    const DamagedCase &c = GetParam();
    write_raw(c.content);

    zvcfg_handle *r = zvcfg_open(path_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    for (const auto &[mk, value] : c.present) {
        size_t dot = mk.find('.');
        const char *got = zvcfg_get_param_value(r, mk.substr(0, dot).c_str(), mk.substr(dot + 1).c_str(), 0);
        ASSERT_NE(got, nullptr) << mk;
        EXPECT_EQ(got, value) << mk;
    }
    for (const auto &mk : c.absent) {
        size_t dot = mk.find('.');
        EXPECT_EQ(zvcfg_get_param_value(r, mk.substr(0, dot).c_str(), mk.substr(dot + 1).c_str(), 0), nullptr)
            << mk;
    }
    zvcfg_close(r);

    // A writer adds a key: every line of the old file is still there, in
    // its order, and a line end is added after a last line that had none.
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zvcfg_set_param_value(w, "added", "key", "v", 0), 0);
    zvcfg_flush(w);
    zvcfg_close(w);
    std::string old = c.content;
    if (!old.empty() && old.back() != '\n') old.push_back('\n');
    std::string now = read_raw();
    ASSERT_GE(now.size(), old.size());
    EXPECT_TRUE(now.compare(0, old.size(), old) == 0) << c.name;
    EXPECT_EQ(now.substr(old.size()), "[added]\nkey=v\n");

    // And what could be read still reads the same.
    r = zvcfg_open(path_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    for (const auto &[mk, value] : c.present) {
        size_t dot = mk.find('.');
        const char *got = zvcfg_get_param_value(r, mk.substr(0, dot).c_str(), mk.substr(dot + 1).c_str(), 0);
        ASSERT_NE(got, nullptr) << mk;
        EXPECT_EQ(got, value) << mk;
    }
    zvcfg_close(r);
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, ::testing::ValuesIn(damaged_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Store, ChangingAKeyKeepsNeighbouringDamageInPlace)
{
    write_raw("[m]\na=1\n???\nb=2\n[bad]]\nc=3\n[m]\nd=4\n");
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zvcfg_set_param_value(w, "m", "b", "two", 0), 0);
    EXPECT_EQ(zvcfg_set_param_value(w, "m", "e", "5", 0), 0);
    EXPECT_EQ(zvcfg_del_param(w, "m", "a"), 0);
    zvcfg_flush(w);
    zvcfg_close(w);
    EXPECT_EQ(read_raw(), "[m]\n???\nb=two\n[bad]]\nc=3\n[m]\nd=4\ne=5\n");
}

TEST_F(Store, StoreBehindASymbolicLinkStaysALink)
{
    const std::string target = path_ + ".target";
    unlink(target.c_str());
    {
        FILE *f = fopen(target.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("[m]\nk=old\n", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zvcfg_set_param_value(w, "m", "k", "new", 0), 0);
    EXPECT_EQ(zvcfg_flush(w), 0);
    zvcfg_close(w);
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(zvtest::read_file(target), "[m]\nk=new\n");
    unlink(path_.c_str());
    unlink(target.c_str());
    unlink((target + ".lock").c_str());
}

TEST_F(Store, OversizedFileIsNotOpened)
{
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 17 * 1024 * 1024), 0); // sparse: costs no disk
    close(fd);
    EXPECT_EQ(zvcfg_open(path_.c_str(), 0), nullptr);
    EXPECT_EQ(zvcfg_open(path_.c_str(), 1), nullptr);
}

// ---------------------------------------------------------------------------
// Crashes and concurrent processes

// Waits for a child and returns its wait status.
int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

TEST_F(Store, ProcessDyingBeforeTheRenameLeavesTheOldFileWhole)
{
    const std::string old = "[url_filtering]\nvendor_id=old\nuser0_name=alice\n";
    write_raw(old);

    for (HookAction how : {HookAction::Exit, HookAction::SignalAndWait}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            g_hook = how;
            g_hook_fd = fds[1];
            zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
            if (!w) _exit(10);
            zvcfg_set_param_value(w, "url_filtering", "vendor_id", "new", 0);
            for (int i = 0; i < 2000; ++i)
                zvcfg_set_param_value(w, "bulk", ("k" + std::to_string(i)).c_str(), "xxxxxxxxxxxxxxxx", 0);
            zvcfg_flush(w);
            _exit(11); // the hook never returns
        }
        close(fds[1]);
        int status;
        if (how == HookAction::SignalAndWait) {
            char c;
            ASSERT_EQ(read(fds[0], &c, 1), 1);
            kill(pid, SIGKILL);
            status = reap(pid);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            status = reap(pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 3);
        }
        close(fds[0]);

        // The old file is untouched; the temporary file holds the new text.
        EXPECT_EQ(read_raw(), old);
        std::string temp = zvtest::read_file(path_ + ".tmp");
        EXPECT_NE(temp.find("vendor_id=new"), std::string::npos);

        // The dead writer's lock went with it: the next writer gets in,
        // and its flush replaces the leftover temporary file.
        zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(zvcfg_get_param_value(w, "url_filtering", "vendor_id", 0), "old");
        EXPECT_EQ(zvcfg_get_param_value(w, "bulk", "k0", 0), nullptr);
        zvcfg_close(w);
    }

    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zvcfg_set_param_value(w, "url_filtering", "vendor_id", "newer", 0), 0);
    EXPECT_EQ(zvcfg_flush(w), 0);
    zvcfg_close(w);
    EXPECT_EQ(read_raw(), "[url_filtering]\nvendor_id=newer\nuser0_name=alice\n");
    EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0);
}

TEST_F(Store, WritersAtOnceLoseNoKey)
{
    constexpr int kWriters = 12;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kWriters; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1); // all start when the pipe closes
                zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
                if (!w) _exit(10);
                std::string key = "r" + std::to_string(round) + "_w" + std::to_string(i);
                int rc = zvcfg_set_param_value(w, i % 2 ? "odd" : "even", key.c_str(), key.c_str(), 0);
                rc |= zvcfg_flush(w);
                zvcfg_close(w);
                _exit(rc == 0 ? 0 : 11);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : pids) {
            int status = reap(pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
    zvcfg_handle *r = zvcfg_open(path_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kWriters; ++i) {
            std::string key = "r" + std::to_string(round) + "_w" + std::to_string(i);
            const char *v = zvcfg_get_param_value(r, i % 2 ? "odd" : "even", key.c_str(), 0);
            ASSERT_NE(v, nullptr) << key;
            EXPECT_EQ(key, v);
        }
    EXPECT_EQ(entries(r).size(), static_cast<size_t>(kWriters * kRounds));
    zvcfg_close(r);
}

TEST_F(Store, WriterReadsTheFileOnlyAfterTakingTheLock)
{
    // A holds the writer lock and changes a key; B opens for writing while
    // A still holds it. B must see A's change: it read the file after A
    // let go. (If B started later than A's close the test cannot fail.)
    write_raw("[m]\nfrom_a=no\n");
    int a_ready[2], a_go[2];
    ASSERT_EQ(pipe(a_ready), 0);
    ASSERT_EQ(pipe(a_go), 0);
    pid_t a = fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
        zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
        if (!w) _exit(10);
        char c = 'r';
        (void)!write(a_ready[1], &c, 1);
        (void)!read(a_go[0], &c, 1);
        zvcfg_set_param_value(w, "m", "from_a", "yes", 0);
        zvcfg_flush(w);
        zvcfg_close(w);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(a_ready[0], &c, 1), 1);

    int b_out[2];
    ASSERT_EQ(pipe(b_out), 0);
    pid_t b = fork();
    ASSERT_GE(b, 0);
    if (b == 0) {
        zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
        if (!w) _exit(10);
        const char *v = zvcfg_get_param_value(w, "m", "from_a", 0);
        char answer = v && strcmp(v, "yes") == 0 ? 'Y' : 'N';
        zvcfg_set_param_value(w, "m", "from_b", "yes", 0);
        zvcfg_flush(w);
        zvcfg_close(w);
        (void)!write(b_out[1], &answer, 1);
        _exit(0);
    }
    close(b_out[1]);
    // B must not get through while A holds the lock.
    struct pollfd p = {b_out[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "second writer got in while the first held the lock";
    ASSERT_EQ(write(a_go[1], "g", 1), 1);
    ASSERT_EQ(read(b_out[0], &c, 1), 1);
    EXPECT_EQ(c, 'Y');
    EXPECT_TRUE(WIFEXITED(reap(a)));
    EXPECT_TRUE(WIFEXITED(reap(b)));
    EXPECT_EQ(read_raw(), "[m]\nfrom_a=yes\nfrom_b=yes\n");
    for (int fd : {a_ready[0], a_ready[1], a_go[0], a_go[1], b_out[0]}) close(fd);
}

TEST_F(Store, ReadersNeverSeeATornFile)
{
    // A writer rewrites 200 keys, all with the same generation number, over
    // and over; readers without any lock must always find all 200 equal.
    constexpr int kKeys = 200;
    auto write_generation = [&](zvcfg_handle *w, int gen) {
        std::string v = std::to_string(gen) + std::string(gen % 50, '.');
        for (int k = 0; k < kKeys; ++k)
            zvcfg_set_param_value(w, "m", ("k" + std::to_string(k)).c_str(), v.c_str(), 0);
    };
    zvcfg_handle *w = zvcfg_open(path_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    write_generation(w, 0);
    zvcfg_flush(w);
    zvcfg_close(w);

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int gen = 1; gen <= 150; ++gen) {
            zvcfg_handle *h = zvcfg_open(path_.c_str(), 1);
            if (!h) _exit(10);
            write_generation(h, gen);
            zvcfg_flush(h);
            zvcfg_close(h);
        }
        _exit(0);
    }
    int reads = 0, bad = 0;
    for (;;) {
        int status;
        bool done = waitpid(writer, &status, WNOHANG) == writer;
        zvcfg_handle *r = zvcfg_open(path_.c_str(), 0);
        if (!r) {
            ++bad;
        } else {
            const char *first = zvcfg_get_param_value(r, "m", "k0", 0);
            for (int k = 0; k < kKeys; ++k) {
                const char *v = zvcfg_get_param_value(r, "m", ("k" + std::to_string(k)).c_str(), 0);
                if (!first || !v || strcmp(v, first) != 0) {
                    ++bad;
                    break;
                }
            }
            zvcfg_close(r);
        }
        ++reads;
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// ---------------------------------------------------------------------------
// The tool

// The tool as a shell command (through the emulator in a cross build).
std::string tool_command()
{
    const std::string emulator = ZV_TEST_EMULATOR;
    return (emulator.empty() ? "" : emulator + " ") + "'" + ZVCFG_TOOL + "'";
}

std::string run_capture(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST_F(Store, ToolMatchesItsGoldenTranscript)
{
    // Each step's command, and then its output and exit status, go into
    // one transcript that must match the golden file byte for byte.
    const std::string tool = tool_command() + " -f '" + path_ + "' ";
    const std::vector<std::string> steps = {
        "get url_filtering vendor_id",
        "show",
        "set url_filtering vendor_id Talvoro02",
        "set url_filtering url_filter_enable 1",
        "set summary box_action_url 'http://x/a%2Fb?q=%s'",
        "set url_filtering user0_name \"$(printf 'two\\nlines\\\\')\"",
        "set proxy 'bad key' v",
        "get url_filtering vendor_id",
        "get url_filtering user0_name",
        "get url_filtering absent",
        "show",
        "show summary",
        "del url_filtering url_filter_enable",
        "del url_filtering never_there",
        "show url_filtering",
        "get",
        "frobnicate a b",
    };
    std::string transcript;
    for (const auto &step : steps) {
        int status;
        std::string out = run_capture(tool + step + " 2>/dev/null", &status);
        transcript += "$ zvcfg " + step + "\n" + out + "[exit " + std::to_string(status) + "]\n";
    }
    transcript += "--- file\n" + read_raw();

    const std::string golden_path = std::string(ZVCFG_GOLDEN_DIR) + "/tool.txt";
    if (getenv("ZVCFG_UPDATE_GOLDEN")) {
        FILE *f = fopen(golden_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(transcript.data(), 1, transcript.size(), f);
        fclose(f);
    }
    EXPECT_EQ(transcript, zvtest::read_file(golden_path));
}

TEST_F(Store, ToolUsesTheRouterStoreByDefault)
{
    // Without -f the tool works on <ZV_ROOT>/etc/zv.conf.
    const std::string conf = zvtest::path("etc/zv.conf");
    unlink(conf.c_str());
    int status;
    run_capture(tool_command() + " set summary box_action_url http://a/", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zvtest::read_file(conf), "[summary]\nbox_action_url=http://a/\n");
    unlink(conf.c_str());
    unlink((conf + ".lock").c_str());
}

} // namespace
