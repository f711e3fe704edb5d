#include "zvhttpd.h"

#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace zvtest {
namespace {

// The program's path: the usual sbin folders first (a non-root PATH often
// lacks them), then PATH.
std::string find_program(const char *name)
{
    std::string found;
    for (const char *d : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        found = std::string(d) + "/" + name;
        if (access(found.c_str(), X_OK) == 0) return found;
    }
    const char *path = getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        found = std::string(dir) + "/" + name;
        if (access(found.c_str(), X_OK) == 0) return found;
    }
    return "";
}

bool have_mod_cgi()
{
    return capture("ls /usr/lib/lighttpd/mod_cgi.so /usr/lib/*/lighttpd/mod_cgi.so "
                   "/usr/local/lib/lighttpd/mod_cgi.so 2>/dev/null")
               .size() > 0;
}

// A port the kernel hands out for 127.0.0.1 right now; -1 on failure.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// lighttpd's config strings are double-quoted; the paths and values the
// tests pass carry no quote or backslash, but one would break the file.
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string Httpd::missing()
{
    if (find_program("lighttpd").empty()) return "lighttpd is not installed";
    if (!have_mod_cgi()) return "lighttpd without mod_cgi";
    if (find_program("curl").empty()) return "curl is not installed";
    return "";
}

Httpd::Httpd(std::string state_dir) : dir_(std::move(state_dir)) {}

Httpd::~Httpd() { stop(); }

bool Httpd::start(const std::string &document_root, const Environment &environment)
{
    if (running()) return true;
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start_once(document_root, environment)) return true;
    return false;
}

bool Httpd::start_once(const std::string &document_root, const Environment &environment)
{
    const std::string lighttpd = find_program("lighttpd");
    if (lighttpd.empty()) return false;
    if (run("mkdir -p '" + dir_ + "'") != 0) return false;
    const int port = free_loopback_port();
    if (port <= 0) return false;

    std::string conf = "server.document-root = " + quoted(document_root) + "\n" +
                       "server.bind = \"127.0.0.1\"\n" +
                       "server.port = " + std::to_string(port) + "\n" +
                       "server.errorlog = " + quoted(dir_ + "/error.log") + "\n" +
                       "server.pid-file = " + quoted(dir_ + "/lighttpd.pid") + "\n";
    if (environment.empty()) {
        conf += "server.modules = ( \"mod_cgi\" )\n";
    } else {
        conf += "server.modules = ( \"mod_cgi\", \"mod_setenv\" )\n";
        conf += "setenv.add-environment = ( ";
        for (size_t i = 0; i < environment.size(); ++i)
            conf += (i ? ", " : "") + quoted(environment[i].first) + " => " + quoted(environment[i].second);
        conf += " )\n";
    }
    if (keep_alive_idle_ > 0) conf += "server.max-keep-alive-idle = " + std::to_string(keep_alive_idle_) + "\n";
    conf += "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \"\" => \"\" ) }\n";
    const std::string conf_path = dir_ + "/lighttpd.conf";
    {
        FILE *f = fopen(conf_path.c_str(), "w");
        if (!f) return false;
        bool ok = fwrite(conf.data(), 1, conf.size(), f) == conf.size();
        if (fclose(f) != 0 || !ok) return false;
    }

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The error log is a file; the terminal stays quiet.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(lighttpd.c_str(), "lighttpd", "-D", "-f", conf_path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        if (port_answers(port)) {
            pid_ = pid;
            port_ = port;
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false; // port taken meanwhile
        usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

void Httpd::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Httpd::url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string Httpd::error_log() const { return read_file(dir_ + "/error.log"); }

} // namespace zvtest
