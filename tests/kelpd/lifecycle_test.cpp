// The daemon's life as the router sees it: the pid file, its own process
// group with every process named kelpd, reloads that change the decision
// and the cache size, and a stop that lets a request in flight finish.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "kelpd_fixture.h"
#include "zvfilter.h"
#include "zvhttpd.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

constexpr int kBlocked = 0x27;

std::string comm(pid_t pid)
{
    std::string name = zvtest::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Bytes of the rating cache's segment, -1 when there is none.
long cache_segment_size()
{
    int id = shmget(ZV_CACHE_SHM_KEY, 0, 0);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_segsz);
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        std::string why = zvtest::Httpd::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        zvtest::clear_ipc();
        zvtest::remove_file("var/run/kelpd.pid");
        docroot_ = zvtest::path("docroot");
        zvtest::run("mkdir -p '" + docroot_ + "'");
        for (const char *name : {"a", "b", "c", "d"}) std::ofstream(docroot_ + "/" + name) << name << "\n";
        httpd_ = std::make_unique<zvtest::Httpd>(zvtest::path("httpd"));
        ASSERT_TRUE(httpd_->start(docroot_)) << httpd_->error_log();
        rating_.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
    }
    void TearDown() override { rating_.hold_answers(false); }

    int status_of(const std::string &path)
    {
        int fd = connect_to(kelpd_.proxy_port());
        if (fd < 0) return -1;
        send_all(fd, "GET " + httpd_->url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Response r = read_response(fd);
        close(fd);
        return r.status;
    }
    void reload_and_wait()
    {
        int before = count(kelpd_.log(), "filter settings loaded");
        kill(kelpd_.pid(), SIGHUP);
        ASSERT_TRUE(kelpd_.wait_log("filter settings loaded", before + 1)) << kelpd_.log();
    }
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    dectest::RatingServer rating_;
    std::unique_ptr<zvtest::Httpd> httpd_;
    Kelpd kelpd_;
    std::string docroot_;
};

TEST_F(LifecycleTest, PidFileGroupAndNames)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    ASSERT_TRUE(kelpd_.start({"--deciders=3"})) << kelpd_.log();
    const std::string pid_file = zvtest::path("var/run/kelpd.pid");
    EXPECT_EQ(zvtest::read_file(pid_file), std::to_string(kelpd_.pid()) + "\n");
    EXPECT_EQ(getpgid(kelpd_.pid()), kelpd_.pid()) << "a process group of its own";
    EXPECT_NE(getpgid(kelpd_.pid()), getpgid(0));
    EXPECT_EQ(comm(kelpd_.pid()), "kelpd");
    std::vector<pid_t> children = kelpd_.children();
    EXPECT_EQ(children.size(), 3u);
    for (pid_t p : children) {
        EXPECT_EQ(comm(p), "kelpd");
        EXPECT_EQ(getpgid(p), kelpd_.pid());
    }

    // A second daemon is refused while this one holds the pid file.
    EXPECT_EQ(kelpd_.run_again(), 1);
    EXPECT_EQ(zvtest::read_file(pid_file), std::to_string(kelpd_.pid()) + "\n");
    EXPECT_EQ(status_of("/a"), 200) << "the first one still serves";

    EXPECT_TRUE(kelpd_.stop(5000)) << "a clean stop within a few seconds\n" << kelpd_.log();
    EXPECT_NE(access(pid_file.c_str(), F_OK), 0) << "the pid file is removed";
    for (pid_t p : children) EXPECT_NE(kill(p, 0), 0) << "decision process " << p << " outlived the daemon";

    // A pid file naming a process that is not kelpd does not stop a start.
    zvtest::write_file("var/run/kelpd.pid", std::to_string(getpid()) + "\n");
    ASSERT_TRUE(kelpd_.start()) << kelpd_.log();
    EXPECT_EQ(zvtest::read_file(pid_file), std::to_string(kelpd_.pid()) + "\n");
}

// Started as the hook script starts it: the command returns once the
// daemon serves, and the daemon is on its own.
TEST_F(LifecycleTest, DetachedStart)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    std::string cmd = program() + " --listen_address=127.0.0.1 --proxy_port=0 --http_port=0 --tls_port=0 --alt_port=0 --html_dir=" +
                      KELPD_HTML_DIR + " </dev/null >/dev/null 2>>'" + zvtest::path("detached.log") + "'";
    ASSERT_EQ(zvtest::run(cmd), 0);
    const std::string pid_file = zvtest::path("var/run/kelpd.pid");
    pid_t pid = atoi(zvtest::read_file(pid_file).c_str());
    ASSERT_GT(pid, 1);
    // Whatever happens below, the daemon this test started does not outlive it.
    // (Only while it still runs under its name: its number is not reused.)
    struct Reaper {
        pid_t pid;
        bool *done;
        ~Reaper()
        {
            if (!*done && comm(pid) == "kelpd") kill(pid, SIGKILL);
        }
    };
    bool stopped = false;
    Reaper reaper{pid, &stopped};
    auto alive = [](pid_t p) {
        std::string stat = zvtest::read_file("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(comm(pid), "kelpd");
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(zvtest::run(cmd), 0) << "a second start is refused";
    kill(pid, SIGTERM);
    for (int k = 0; k < 500 && alive(pid); ++k) usleep(10000);
    stopped = !alive(pid);
    EXPECT_TRUE(stopped);
    EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
    std::string log = zvtest::read_file(zvtest::path("detached.log"));
    EXPECT_NE(log.find("already running"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << "the detached daemon logs on the standard error it was given";
}

// A stop sent the moment the start returns (an init script's restart) is
// a clean stop: it never meets the daemon before its signal handlers.
TEST_F(LifecycleTest, StopRightAfterTheDetachedStartIsClean)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    const std::string pid_file = zvtest::path("var/run/kelpd.pid");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        zvtest::write_file("detached.log", "");
        std::string cmd = program() + " --listen_address=127.0.0.1 --proxy_port=0 --http_port=0 --tls_port=0 " +
                          "--alt_port=0 --html_dir=" + KELPD_HTML_DIR + " </dev/null >/dev/null 2>>'" +
                          zvtest::path("detached.log") + "'";
        ASSERT_EQ(zvtest::run(cmd), 0);
        pid_t pid = atoi(zvtest::read_file(pid_file).c_str());
        ASSERT_GT(pid, 1);
        ASSERT_EQ(comm(pid), "kelpd");
        kill(pid, SIGTERM);
        for (int k = 0; k < 1000 && kill(pid, 0) == 0 && comm(pid) == "kelpd"; ++k) usleep(10000);
        EXPECT_NE(comm(pid), "kelpd") << "still running";
        EXPECT_NE(access(pid_file.c_str(), F_OK), 0) << "the pid file stayed";
        EXPECT_NE(zvtest::read_file(zvtest::path("detached.log")).find("stopped"), std::string::npos)
            << zvtest::read_file(zvtest::path("detached.log"));
    }
}

TEST_F(LifecycleTest, StopLetsTheRequestInFlightFinish)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    ASSERT_TRUE(kelpd_.start()) << kelpd_.log();
    rating_.hold_answers(true);
    int fd = connect_to(kelpd_.proxy_port());
    ASSERT_TRUE(send_all(fd, "GET " + httpd_->url("/b") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (int k = 0; k < 500 && rating_.requests() < 1; ++k) usleep(10000);
    kill(kelpd_.pid(), SIGTERM);
    ASSERT_TRUE(kelpd_.wait_log("stopping"));
    EXPECT_EQ(connect_to(kelpd_.proxy_port()), -1) << "still accepting while stopping";
    rating_.hold_answers(false);
    Response r = read_response(fd, 10000);
    close(fd);
    EXPECT_EQ(r.status, 200) << kelpd_.log();
    EXPECT_EQ(r.body, "b\n");
    EXPECT_TRUE(kelpd_.stop(5000)) << "exits by itself, with status 0, after the request";
}

// A reload is taken up by the next request, and a new cache size by the
// cache itself: a larger one replaces the segment, which cannot grow.
TEST_F(LifecycleTest, ReloadChangesDecisionsAndCacheSize)
{
    write_store(filtering_store(rating_.port(), kBlocked, {{"url_filtering.url_cache_size", "50"}}));
    ASSERT_TRUE(kelpd_.start()) << kelpd_.log();
    EXPECT_EQ(cache_segment_size(), 50L * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE);
    EXPECT_EQ(status_of("/a"), 200);
    EXPECT_EQ(rating_.requests(), 1);

    // The rating of /a is cached; its category is blocked from now on.
    write_store(filtering_store(rating_.port(), allowed_service(kBlocked), {{"url_filtering.url_cache_size", "50"}}));
    reload_and_wait();
    EXPECT_EQ(status_of("/a"), 403);
    EXPECT_EQ(rating_.requests(), 1) << "answered from the cache";

    struct Step {
        int entries;
        long segment;
    } steps[] = {{2000, 2000L * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE},
                 {10, 2000L * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE}}; // a smaller cache fits the segment
    int rated = rating_.requests();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.entries);
        write_store(filtering_store(rating_.port(), kBlocked, {{"url_filtering.url_cache_size", std::to_string(s.entries)}}));
        int inits = count(kelpd_.log(), "rating cache initialised with " + std::to_string(s.entries) + " entries");
        reload_and_wait();
        ASSERT_TRUE(kelpd_.wait_log("rating cache initialised with " + std::to_string(s.entries) + " entries", inits + 1))
            << kelpd_.log();
        EXPECT_EQ(cache_segment_size(), s.segment);
        // The cache was emptied and works at its new size.
        EXPECT_EQ(status_of("/c"), 200);
        EXPECT_EQ(status_of("/c"), 200);
        EXPECT_EQ(rating_.requests(), rated + 1) << "rated once, then cached";
        rated = rating_.requests();
    }
}

} // namespace

namespace {

std::vector<std::string> lines_with(const std::string &log, const std::string &what)
{
    std::vector<std::string> out;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        out.push_back(log.substr(begin, log.find('\n', at) - begin));
    }
    return out;
}

} // namespace

// The start and every reload say a load of the same settings in the same
// words.
TEST_F(LifecycleTest, StartAndReloadLogALoadInTheSameWords)
{
    write_store(filtering_store(rating_.port(), kBlocked, {{"kelpd.idle_timeout", "0"}}));
    ASSERT_TRUE(kelpd_.start({})) << kelpd_.log();
    reload_and_wait();
    for (const char *what : {"filter settings loaded", "daemon settings loaded"}) {
        SCOPED_TRACE(what);
        std::vector<std::string> lines = lines_with(kelpd_.log(), what);
        ASSERT_EQ(lines.size(), 2u) << kelpd_.log();
        EXPECT_EQ(lines[0], lines[1]);
        EXPECT_NE(lines[0].find(" settings took their defaults"), std::string::npos) << lines[0];
    }
}

// The integrator's list of encrypted-DNS services is read at start and on
// every reload; a file over the bound is refused with a log line and the
// list read before stays; a good file replaces it.
TEST_F(LifecycleTest, NameListsAreReadAgainAndABadOneKeepsTheOld)
{
    write_store(filtering_store(rating_.port(), kBlocked));
    const std::string list = zvtest::path("etc/local_doh.list");
    zvtest::write_file("etc/local_doh.list", "# ours\nresolver.home.example\n");
    ASSERT_TRUE(kelpd_.start({"--resolver_list_local=" + list})) << kelpd_.log();
    auto connect_status = [&](const std::string &host) {
        int fd = connect_to(kelpd_.proxy_port());
        send_all(fd, "CONNECT " + host + ":443 HTTP/1.1\r\n\r\n");
        Response r = read_response(fd);
        close(fd);
        return r.status;
    };
    EXPECT_EQ(connect_status("resolver.home.example"), 403);
    EXPECT_EQ(connect_status("a.resolver.home.example"), 403);
    EXPECT_EQ(connect_status("dns.google"), 403) << "the shipped list";

    zvtest::write_file("etc/local_doh.list", std::string(20000, '#'));
    reload_and_wait();
    ASSERT_TRUE(kelpd_.wait_log("refused: more than 16384 bytes")) << kelpd_.log();
    EXPECT_EQ(connect_status("resolver.home.example"), 403) << "the list read before stays";

    zvtest::write_file("etc/local_doh.list", "other.home.example\n");
    reload_and_wait();
    EXPECT_EQ(connect_status("other.home.example"), 403);
    // No longer listed: decided and looked up as any site (it has no address).
    EXPECT_EQ(connect_status("resolver.home.example"), 502);

    // Refused only while the filter applies to the device: with filtering
    // off a listed name is a site like any other.
    Rows off = filtering_store(rating_.port(), kBlocked);
    for (auto &row : off)
        if (row.first == "url_filtering.url_filter_enable") row.second = "0";
    write_store(off);
    reload_and_wait();
    EXPECT_EQ(connect_status("other.home.example"), 502);
    EXPECT_EQ(connect_status("dns.google"), 502);
}
