// Test support: a real lighttpd with mod_cgi on a free 127.0.0.1 port, for
// the tests that run a CGI program the way the router's web server does.
// The server serves a document root the test has filled, runs everything
// under /cgi-bin/ as a CGI program, hands those programs the environment
// variables given to start() (ZV_ROOT, so they meet the test's private
// root), and is stopped when the object goes away. Its config, error log
// and pid file live in a folder of the test's private root, so two runs of
// the suite at once never share a file or a port.
#ifndef ZVHTTPD_H
#define ZVHTTPD_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zvtest {

class Httpd {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Empty when lighttpd (with mod_cgi) and curl are installed; otherwise
    // why not, for GTEST_SKIP().
    static std::string missing();

    // state_dir: absolute folder for lighttpd.conf, error.log and the pid
    // file; it is created when missing.
    explicit Httpd(std::string state_dir);
    ~Httpd();
    Httpd(const Httpd &) = delete;
    Httpd &operator=(const Httpd &) = delete;

    // Starts the server on a free loopback port and waits until it accepts
    // a connection. A port another process takes between the search and the
    // bind makes the server exit; a few ports are tried then.
    // REQUIRES: missing() is empty; not running.
    [[nodiscard]] bool start(const std::string &document_root, const Environment &environment = {});

    // How long the server keeps an idle keep-alive connection open, for a
    // test about connections kept to it: lighttpd's own 5 s can pass on a
    // busy machine between two steps of a test. 0: lighttpd's default.
    // REQUIRES: before start().
    void set_keep_alive_idle(int seconds) { keep_alive_idle_ = seconds; }

    // Stops the server (SIGTERM, then waits for it). Idempotent.
    void stop();

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }

    // "http://127.0.0.1:<port>" + path (path starts with '/').
    std::string url(const std::string &path) const;

    // The server's error log, for a failure message.
    std::string error_log() const;

private:
    bool start_once(const std::string &document_root, const Environment &environment);

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    int keep_alive_idle_ = 0;
};

} // namespace zvtest

#endif
