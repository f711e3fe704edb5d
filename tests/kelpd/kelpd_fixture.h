// Shared pieces of the daemon's tests: the built kelpd started as a real
// process (through the emulator in a cross build) against the test's
// private root and IPC namespace, a store to point it at the stand-in
// rating server, a test's lighttpd origin on loopback before it, and small
// loopback HTTP clients.
#ifndef KELPD_FIXTURE_H
#define KELPD_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decision_fixture.h"
#include "zvhttpd.h"
#include "zvtest.h"

namespace kelpdtest {

// One running kelpd, stopped (SIGTERM, then SIGKILL) when it goes away.
class Kelpd {
public:
    Kelpd() = default;
    ~Kelpd();
    Kelpd(const Kelpd &) = delete;
    Kelpd &operator=(const Kelpd &) = delete;

    // Starts kelpd -f on 127.0.0.1 with free ports and the extra
    // "--key=value" arguments; waits until it serves. False with the log
    // in log() when it did not come up.
    [[nodiscard]] bool start(const std::vector<std::string> &args = {});
    // SIGTERM and wait (at most timeout_ms); true when it exited by itself
    // with status 0.
    bool stop(int timeout_ms = 10000);
    // Runs the program once more with the same setup and returns its exit
    // status (for a start that must be refused).
    int run_again(const std::vector<std::string> &args = {}, int timeout_ms = 10000) const;

    pid_t pid() const { return pid_; }
    int proxy_port() const { return proxy_; }
    int http_port() const { return http_; }
    int tls_port() const { return tls_; }
    std::string log() const;
    // Waits until the log holds text count times (at most timeout_ms).
    bool wait_log(const std::string &text, int count = 1, int timeout_ms = 10000) const;

    // The processes whose parent is kelpd (its decision processes).
    std::vector<pid_t> children() const;
    // Open descriptors of the process.
    int descriptors(pid_t pid) const;

private:
    pid_t pid_ = -1;
    int proxy_ = -1, http_ = -1, tls_ = -1;
    std::string log_path_;
};

// A small origin of the test's own on 127.0.0.1 (a forked child), for
// what a static web server does not do: a chunked answer of `chunks`
// pieces to every request on a keep-alive connection, silence, a line
// that is not HTTP, or an answer to the first request of each connection
// and a close, without a word, when the second arrives (an origin ending
// an idle keep-alive connection just as the next request comes).
class Origin {
public:
    enum Mode { kChunked, kSilent, kGarbage, kOneThenClose };
    explicit Origin(Mode mode, int chunks = 200);
    ~Origin();
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;
    int port() const { return port_; }
    // The body every chunked answer decodes to.
    static std::string body(int chunks);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = -1;
};

// The program's command line prefix (the emulator in a cross build).
std::string program();

// Writes etc/zv.conf of the private root from module/key/value rows.
using Rows = std::vector<std::pair<std::string, std::string>>; // "module.key", value
void write_store(const Rows &rows);

// A store that filters with the default profile, rates at 127.0.0.1:port,
// blocks the category of service number blocked_service all week, and
// keeps ratings for an hour.
Rows filtering_store(int rating_port, int blocked_service, const Rows &more = {});
// A service number whose category is not blocked by filtering_store.
int allowed_service(int blocked_service);
// Two lowercase hex digits of a service number, as the rating reply has it.
std::string hex2(int service);

// Loopback TCP to 127.0.0.1:port; -1 on failure. Blocking, with 10 s
// send and receive limits.
int connect_to(int port);
bool send_all(int fd, const std::string &data);

// One HTTP/1.1 response read with llhttp (Content-Length, chunked or up to
// the end of the connection).
struct Response {
    int status = 0;
    std::string head; // status line and headers as received
    std::string body; // decoded body
    bool keep_alive = false;
    bool complete = false;
    bool closed = false; // the connection ended after it
};
// Reads one response of a request with the given method; complete is
// false when none arrived within timeout_ms. Bytes after it stay for the
// next call (rest).
Response read_response(int fd, int timeout_ms = 10000, bool head_request = false);
// What arrives until the peer closes or timeout_ms pass.
std::string read_until_close(int fd, int timeout_ms = 5000, bool *closed = nullptr);

// Keep-alive load: `connections` clients at once, each sending the
// requests of `requests` in turn, `per_connection` in all, on one
// connection each, through one poll loop. Counts what was not a complete
// 200 answer (or what the check refused), and stops at the deadline.
struct LoadResult {
    int answered = 0;
    int errors = 0;
    bool timed_out = false;
    std::string first_error;
};
LoadResult drive_load(int port, const std::vector<std::string> &requests, int connections, int per_connection,
                      int deadline_ms);

// Runs curl with the arguments (shell-quoted by the caller) and returns
// its standard output; the exit status goes to *status.
std::string curl(const std::string &args, int *status = nullptr);

// A test of the daemon with a lighttpd origin on loopback serving the
// test's docroot and the stand-in rating server rating every page in a
// category that is not blocked. Skipped without a private IPC namespace or
// lighttpd; the IPC objects are cleared first. A test adds its pages (and
// the origin's settings) in add_pages(), before the origin starts.
class OriginTest : public ::testing::Test {
protected:
    static constexpr int kBlocked = 0x27; // service number of the blocked category

    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        std::string why = zvtest::Httpd::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        zvtest::clear_ipc();
        docroot_ = zvtest::path("docroot");
        zvtest::run("mkdir -p '" + docroot_ + "'");
        httpd_ = std::make_unique<zvtest::Httpd>(zvtest::path("httpd"));
        add_pages();
        ASSERT_TRUE(httpd_->start(docroot_)) << httpd_->error_log();
        rating_.reply(dectest::RatingServer::rated(hex2(allowed_service(kBlocked))));
    }

    // True when SetUp went through: a test's own SetUp goes on only then.
    bool origin_up() const { return !IsSkipped() && !HasFatalFailure(); }

    virtual void add_pages() {}

    dectest::RatingServer rating_;
    std::unique_ptr<zvtest::Httpd> httpd_;
    Kelpd kelpd_;
    std::string docroot_;
};

} // namespace kelpdtest

#endif
