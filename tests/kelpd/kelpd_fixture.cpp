#include "kelpd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "llhttp.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

namespace kelpdtest {

namespace {

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> base_args()
{
    // The origins of these tests live on loopback and are named by address.
    return {"-f", "--listen_address=127.0.0.1", "--proxy_port=0", "--http_port=0", "--tls_port=0", "--alt_port=0",
            "--router_destinations=allow", "--address_only=rate", "--html_dir=" KELPD_HTML_DIR};
}

// Starts the program with stderr into log_path; returns the pid.
pid_t spawn(const std::vector<std::string> &args, const std::string &log_path)
{
    std::vector<std::string> argv;
    std::istringstream prefix(program());
    for (std::string w; prefix >> w;) argv.push_back(w);
    for (const std::string &a : args) argv.push_back(a);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    // Nothing of the test (its servers' sockets) goes with it.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char *> v;
    for (std::string &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
}

int port_in(const std::string &log, const char *name)
{
    size_t at = log.find(std::string(name) + " ");
    if (at == std::string::npos) return -1;
    return atoi(log.c_str() + at + strlen(name) + 1);
}

std::map<int, std::string> g_rest; // bytes read past a response, per descriptor

} // namespace

std::string program()
{
#ifdef KELPD_EMULATOR
    std::string e = KELPD_EMULATOR;
    if (!e.empty()) return e + " " + KELPD_PROGRAM;
#endif
    return KELPD_PROGRAM;
}

Kelpd::~Kelpd() { stop(); }

bool Kelpd::start(const std::vector<std::string> &args)
{
    static int serial = 0;
    log_path_ = zvtest::path("kelpd-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
    std::vector<std::string> all = base_args();
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn(all, log_path_);
    if (pid_ < 0) return false;
    for (int64_t until = now_ms() + 30000; now_ms() < until;) {
        std::string l = log();
        if (l.find("serving with") != std::string::npos) {
            proxy_ = port_in(l, "proxy");
            http_ = port_in(l, "http");
            tls_ = port_in(l, "tls");
            return proxy_ > 0;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(20000);
    }
    return false;
}

bool Kelpd::stop(int timeout_ms)
{
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    bool clean = false;
    for (int64_t until = now_ms() + timeout_ms;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r < 0 && errno == ECHILD) break; // the test reaped it itself
        if (r == pid_) {
            clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (now_ms() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    // A sanitizer build reports its findings in the log.
    std::string l = log();
    for (const char *finding : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        if (l.find(finding) != std::string::npos) ADD_FAILURE() << "kelpd: " << finding << "\n" << l;
    return clean;
}

int Kelpd::run_again(const std::vector<std::string> &args, int timeout_ms) const
{
    std::vector<std::string> all = base_args();
    all.insert(all.end(), args.begin(), args.end());
    pid_t p = spawn(all, log_path_ + ".again");
    int status = 0;
    for (int64_t until = now_ms() + timeout_ms;;) {
        if (waitpid(p, &status, WNOHANG) == p) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (now_ms() > until) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
            return -1;
        }
        usleep(10000);
    }
}

std::string Kelpd::log() const
{
    std::ifstream f(log_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Kelpd::wait_log(const std::string &text, int count, int timeout_ms) const
{
    for (int64_t until = now_ms() + timeout_ms; now_ms() < until; usleep(10000)) {
        std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        if (n >= count) return true;
    }
    return false;
}

std::vector<pid_t> Kelpd::children() const
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        int p = atoi(e->d_name);
        if (p <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(f, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_ && state != 'Z')
            out.push_back(p);
    }
    closedir(d);
    return out;
}

int Kelpd::descriptors(pid_t pid) const
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

void write_store(const Rows &rows)
{
    std::string path = zvtest::path("etc/zv.conf");
    unlink(path.c_str());
    zvcfg_handle *h = zvcfg_open(path.c_str(), 1);
    if (!h) return;
    for (const auto &[name, value] : rows) {
        size_t dot = name.find('.');
        zvcfg_set_param_value(h, name.substr(0, dot).c_str(), name.substr(dot + 1).c_str(), value.c_str(), 0);
    }
    zvcfg_flush(h);
    zvcfg_close(h);
}

std::string hex2(int service)
{
    char t[8];
    snprintf(t, sizeof t, "%02x", service);
    return t;
}

int allowed_service(int blocked_service)
{
    for (int s = 1; s < ZV_SERVICE_NUMBER_COUNT; ++s)
        if (gZvUrlFilterDefinedCatMap[s] != gZvUrlFilterDefinedCatMap[blocked_service] &&
            gZvUrlFilterDefinedCatMap[s] >= 0 && gZvUrlFilterDefinedCatMap[s] < ZV_CATEGORY_UNUSED)
            return s;
    return -1;
}

Rows filtering_store(int rating_port, int blocked_service, const Rows &more)
{
    char code[8];
    snprintf(code, sizeof code, "%02d", static_cast<int>(gZvUrlFilterDefinedCatMap[blocked_service]));
    Rows rows = {
        {"url_filtering.url_filter_enable", "1"},
        {"url_filtering.url_filter_host", "127.0.0.1"},
        {"url_filtering.url_filter_host_port", std::to_string(rating_port)},
        {"url_filtering.url_rating_timeout", "3"},
        {"url_filtering.url_cache_expire_time", "3600"},
        {"url_filtering.default_category_preset", "5"},
        {"url_filtering.default_category_custom", code},
    };
    for (int day = 0; day < 7; ++day) {
        rows.push_back({"url_filtering.default_schedule_day_" + std::to_string(day), std::to_string(day)});
        rows.push_back({"url_filtering.default_schedule_time_start_" + std::to_string(day), "0"});
        rows.push_back({"url_filtering.default_schedule_time_end_" + std::to_string(day), "47"});
    }
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

std::string Origin::body(int chunks)
{
    std::string b;
    for (int k = 0; k < chunks; ++k) b += "piece " + std::to_string(k) + " of a streamed answer\n";
    return b;
}

Origin::Origin(Mode mode, int chunks)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    if (mode == kSilent) return; // connections wait in the backlog, never answered
    pid_ = fork();
    if (pid_ != 0) return;
    for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[4096];
        int answered = 0;
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                // An origin expects its targets in origin form.
                size_t sp = got.find(' ');
                bool origin_form = sp != std::string::npos && sp + 1 < got.size() && got[sp + 1] == '/';
                got.erase(0, end + 4);
                if (!origin_form) {
                    send_all(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    break;
                }
                if (mode == kGarbage) {
                    send_all(c, "SSH-2.0-not-a-web-server\r\n");
                    break;
                }
                if (mode == kOneThenClose && answered++ == 1) break;
                std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
                for (int k = 0; k < chunks; ++k) {
                    std::string piece = "piece " + std::to_string(k) + " of a streamed answer\n";
                    char size[16];
                    snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    r += size + piece + "\r\n";
                }
                r += "0\r\n\r\n";
                send_all(c, r);
                continue;
            }
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(c);
    }
}

Origin::~Origin()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    g_rest.erase(fd);
    return fd;
}

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {
struct ParseState {
    Response *r;
    bool done = false;
    std::string field;
    bool in_value = false;
};
int on_status_done(llhttp_t *) { return 0; }
int on_body(llhttp_t *p, const char *at, size_t len)
{
    static_cast<ParseState *>(p->data)->r->body.append(at, len);
    return 0;
}
int on_headers(llhttp_t *p)
{
    ParseState *s = static_cast<ParseState *>(p->data);
    s->r->status = llhttp_get_status_code(p);
    return 0;
}
int on_done(llhttp_t *p)
{
    ParseState *s = static_cast<ParseState *>(p->data);
    s->done = true;
    s->r->keep_alive = llhttp_should_keep_alive(p);
    return HPE_PAUSED;
}
} // namespace

Response read_response(int fd, int timeout_ms, bool head_request)
{
    Response r;
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_body = on_body;
    settings.on_headers_complete = head_request ? [](llhttp_t *p) {
        on_headers(p);
        return 1;
    } : on_headers;
    settings.on_message_complete = on_done;
    settings.on_status_complete = on_status_done;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    ParseState state;
    state.r = &r;
    parser.data = &state;
    std::string pending = g_rest[fd];
    g_rest.erase(fd);
    std::string all;
    bool head_seen = false;
    for (int64_t until = now_ms() + timeout_ms;;) {
        if (!pending.empty()) {
            size_t before = all.size();
            all += pending;
            llhttp_errno_t e = llhttp_execute(&parser, pending.data(), pending.size());
            if (!head_seen) {
                size_t end = all.find("\r\n\r\n");
                if (end != std::string::npos) {
                    r.head = all.substr(0, end + 4);
                    head_seen = true;
                }
            }
            if (e == HPE_PAUSED && state.done) {
                size_t used = static_cast<size_t>(llhttp_get_error_pos(&parser) - pending.data());
                g_rest[fd] = pending.substr(used);
                // A 1xx answer is not the response.
                if (r.status >= 100 && r.status < 200) {
                    std::string again = g_rest[fd];
                    g_rest.erase(fd);
                    llhttp_init(&parser, HTTP_RESPONSE, &settings);
                    state.done = false;
                    r = Response();
                    all.clear();
                    head_seen = false;
                    pending = again;
                    continue;
                }
                r.complete = true;
                (void)before;
                return r;
            }
            if (e != HPE_OK) return r;
            pending.clear();
        }
        int left = static_cast<int>(until - now_ms());
        if (left <= 0) return r;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return r;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            if (llhttp_finish(&parser) == HPE_OK && state.done) r.complete = true;
            if (!head_seen) r.head = all;
            return r;
        }
        pending.assign(buf, static_cast<size_t>(n));
    }
}

std::string read_until_close(int fd, int timeout_ms, bool *closed)
{
    std::string out = g_rest[fd];
    g_rest.erase(fd);
    if (closed) *closed = false;
    for (int64_t until = now_ms() + timeout_ms;;) {
        int left = static_cast<int>(until - now_ms());
        if (left <= 0) return out;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return out;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

namespace {
struct LoadConn {
    int fd = -1;
    int done = 0;
    bool waiting = false;
    bool finished = false;
    llhttp_t parser;
    ParseState state;
    Response response;
};
} // namespace

LoadResult drive_load(int port, const std::vector<std::string> &requests, int connections, int per_connection,
                      int deadline_ms)
{
    LoadResult result;
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_body = on_body;
    settings.on_headers_complete = on_headers;
    settings.on_message_complete = on_done;
    std::vector<LoadConn> conns(static_cast<size_t>(connections));
    auto fail = [&](LoadConn &c, const std::string &why) {
        if (result.errors++ == 0) result.first_error = why;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.finished = true;
    };
    auto send_next = [&](LoadConn &c, size_t k) {
        const std::string &r = requests[(k + static_cast<size_t>(c.done)) % requests.size()];
        llhttp_init(&c.parser, HTTP_RESPONSE, &settings);
        c.response = Response();
        c.state = ParseState();
        c.state.r = &c.response;
        c.parser.data = &c.state;
        if (!send_all(c.fd, r)) fail(c, "send");
        c.waiting = true;
    };
    for (size_t k = 0; k < conns.size(); ++k) {
        conns[k].fd = connect_to(port);
        if (conns[k].fd < 0) {
            fail(conns[k], "connect");
            continue;
        }
        send_next(conns[k], k);
    }
    std::vector<struct pollfd> fds;
    for (int64_t until = now_ms() + deadline_ms;;) {
        fds.clear();
        std::vector<size_t> which;
        for (size_t k = 0; k < conns.size(); ++k)
            if (!conns[k].finished && conns[k].fd >= 0) {
                fds.push_back({conns[k].fd, POLLIN, 0});
                which.push_back(k);
            }
        if (fds.empty()) break;
        int left = static_cast<int>(until - now_ms());
        if (left <= 0) {
            result.timed_out = true;
            for (size_t k : which) fail(conns[k], "timeout");
            break;
        }
        if (poll(fds.data(), fds.size(), left) <= 0) continue;
        for (size_t j = 0; j < fds.size(); ++j) {
            if (!fds[j].revents) continue;
            LoadConn &c = conns[which[j]];
            char buf[16384];
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                fail(c, "closed after " + std::to_string(c.done));
                continue;
            }
            llhttp_errno_t e = llhttp_execute(&c.parser, buf, static_cast<size_t>(n));
            if (e == HPE_PAUSED && c.state.done) {
                if (c.response.status != 200 || !c.response.keep_alive) {
                    fail(c, "status " + std::to_string(c.response.status));
                    continue;
                }
                ++result.answered;
                if (++c.done == per_connection) {
                    close(c.fd);
                    c.fd = -1;
                    c.finished = true;
                } else {
                    send_next(c, which[j]);
                }
            } else if (e != HPE_OK) {
                fail(c, "parse");
            }
        }
    }
    for (LoadConn &c : conns)
        if (c.fd >= 0) close(c.fd);
    return result;
}

std::string curl(const std::string &args, int *status)
{
    std::string out;
    FILE *p = popen(("curl -s --max-time 20 " + args).c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

} // namespace kelpdtest
