#include "process.h"

#include "zvtest.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zvrtest {
namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

int g_serial = 0;

} // namespace

void write_db(const std::string &dir, const std::map<std::string, std::string> &files)
{
    zvtest::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    for (const auto &f : files) {
        std::string path = dir + "/" + f.first;
        std::string folder = path.substr(0, path.rfind('/'));
        zvtest::run("mkdir -p '" + folder + "'");
        std::ofstream(path, std::ios::binary) << f.second;
    }
}

Program::Program(const std::string &name, const std::string &program, const std::vector<std::string> &args)
{
    std::string base = zvtest::path(name + "." + std::to_string(getpid()) + "." + std::to_string(++g_serial));
    std::string port_file = base + ".port";
    log_path_ = base + ".log";
    unlink(port_file.c_str());
    std::vector<std::string> argv = split_words(ZV_TEST_EMULATOR);
    argv.push_back(program);
    for (const std::string &a : args) argv.push_back(a);
    argv.push_back("--port-file");
    argv.push_back(port_file);

    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char *> v;
        for (std::string &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    double deadline = now_s() + 60;
    while (now_s() < deadline) {
        std::ifstream in(port_file);
        unsigned port = 0;
        if (in >> port && port > 0) {
            port_ = static_cast<uint16_t>(port);
            break;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Program::~Program() { stop(); }

std::string Program::log() const
{
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Program::wait_log(const std::string &text, int count, double seconds) const
{
    double deadline = now_s() + seconds;
    do {
        std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (now_s() < deadline);
    return false;
}

void Program::signal(int sig) const
{
    if (pid_ > 0) kill(pid_, sig);
}

int Program::stop()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    double deadline = now_s() + 10;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (now_s() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Program start_zvrated(const std::string &db, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--db", db, "--listen", "127.0.0.1:0"};
    for (const std::string &e : extra) args.push_back(e);
    return Program("zvrated", ZVRATED_PROGRAM, args);
}

int connect_loopback(uint16_t port) { return connect_loopback_from(port, 0); }

int connect_loopback_from(uint16_t port, uint32_t source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != 0) {
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(uint16_t port, const std::string &bytes, double seconds)
{
    return exchange_from(0, port, bytes, seconds);
}

std::string exchange_from(uint32_t source, uint16_t port, const std::string &bytes, double seconds)
{
    int fd = connect_loopback_from(port, source);
    if (fd < 0) return "(no connection)";
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string out;
    double deadline = now_s() + seconds;
    while (now_s() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

} // namespace zvrtest
