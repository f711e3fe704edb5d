// What every test of the namespace house (house.sh, KELPD_HOUSE_SCRIPT)
// uses: commands run in one of the house's namespaces, a guard that enters
// one for the sockets made while it lives, a socket bound where the house's
// traffic reaches it, and kelpd stopped at a suite's end.
#ifndef KELPD_HOUSE_NAMESPACES_H
#define KELPD_HOUSE_NAMESPACES_H

#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kHouse = KELPD_HOUSE_SCRIPT;

std::string house_dir() { return zvtest::path("house"); }
std::string tree() { return zvtest::path("tree"); }

// Runs a command in one of the house's namespaces, returns its output.
std::string in(const std::string &ns, const std::string &command)
{
    return zvtest::capture(kHouse + " in " + house_dir() + " " + ns + " sh -c '" + command + "' 2>&1");
}

// Enters a namespace of the house for the sockets made while it lives.
class InNamespace {
public:
    explicit InNamespace(const std::string &ns)
    {
        own_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        std::string pid = zvtest::capture(kHouse + " pid " + house_dir() + " " + ns);
        int fd = open(("/proc/" + std::to_string(atoi(pid.c_str())) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = own_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace()
    {
        if (own_ >= 0) {
            setns(own_, CLONE_NEWNET);
            close(own_);
        }
    }
    bool ok() const { return ok_; }

private:
    int own_ = -1;
    bool ok_ = false;
};

// A socket bound in the internet namespace; reads what reaches it.
int bound(int family, int type, const char *address, uint16_t port)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 8);
    return fd;
}

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// kelpd, started by installipt.sh in the router, asked to end and then
// killed with its process group.
void stop_kelpd()
{
    std::string text = zvtest::read_file(zvtest::path("var/run/kelpd.pid"));
    pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
    if (pid <= 1) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) usleep(25000);
    kill(-pid, SIGKILL);
}

} // namespace

#endif
