#include "decision_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

// Every time() of this program, the library's included, comes here (the
// test is linked with --wrap=time).
extern "C" time_t __real_time(time_t *t);

namespace {
std::atomic<int32_t> g_frozen{0};
}

extern "C" time_t __wrap_time(time_t *t)
{
    int32_t frozen = g_frozen.load();
    time_t now = frozen ? frozen : __real_time(nullptr);
    if (t) *t = now;
    return now;
}

namespace dectest {

void freeze_clock(int32_t now) { g_frozen.store(now); }
void thaw_clock() { g_frozen.store(0); }
int32_t real_now() { return static_cast<int32_t>(__real_time(nullptr)); }

bool private_network()
{
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    state = up ? 1 : 0;
    return up;
}

struct RatingServer::Shared {
    std::atomic<int> requests;
    std::atomic<int> silent;
    std::atomic<int> hold;
    std::atomic<int> reply_length;
    char reply[8192];
    char last_request[16384];
    std::atomic<int> last_length;
};

RatingServer::RatingServer() : shared_(nullptr), listen_fd_(-1), pid_(-1), port_(0)
{
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) abort();
    shared_ = new (memory) Shared();
    reply(rated(""));

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0)
        abort();
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
        Shared *s = shared_;
        for (;;) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) continue;
                _exit(1);
            }
            // Read the request up to its blank line (or until the peer
            // stops sending for a moment).
            char request[sizeof s->last_request];
            size_t got = 0;
            for (;;) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0) break;
                ssize_t n = recv(fd, request + got, sizeof request - 1 - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                request[got] = '\0';
                if (strstr(request, "\r\n\r\n") || got + 1 >= sizeof request) break;
            }
            memcpy(s->last_request, request, got);
            s->last_length.store(static_cast<int>(got));
            s->requests.fetch_add(1);
            for (int waited = 0; s->hold.load() && waited < 1000; ++waited) usleep(10000);
            if (!s->silent.load()) {
                int n = s->reply_length.load();
                ssize_t off = 0;
                while (off < n) {
                    ssize_t w = send(fd, s->reply + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
            }
            shutdown(fd, SHUT_WR);
            // Let the client read the reply before the socket goes away.
            char drain[512];
            struct pollfd p = {fd, POLLIN, 0};
            while (poll(&p, 1, 1000) > 0 && recv(fd, drain, sizeof drain, 0) > 0) {
            }
            close(fd);
        }
    }
}

RatingServer::~RatingServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    munmap(shared_, sizeof(Shared));
}

int RatingServer::requests() const { return shared_->requests.load(); }

std::string RatingServer::last_request() const
{
    return std::string(shared_->last_request, static_cast<size_t>(shared_->last_length.load()));
}

void RatingServer::reset()
{
    shared_->requests.store(0);
    shared_->silent.store(0);
    shared_->hold.store(0);
    shared_->last_length.store(0);
    reply(rated(""));
}

void RatingServer::reply(const std::string &text)
{
    size_t n = text.size() < sizeof shared_->reply ? text.size() : sizeof shared_->reply;
    memcpy(shared_->reply, text.data(), n);
    shared_->reply_length.store(static_cast<int>(n));
    shared_->silent.store(0);
}

void RatingServer::close_without_answer() { shared_->silent.store(1); }

void RatingServer::hold_answers(bool hold) { shared_->hold.store(hold ? 1 : 0); }

std::string RatingServer::rated(const std::string &categories, const std::string &blkc)
{
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    if (!blkc.empty()) r += "<BlkC>" + blkc + "</BlkC>\r\n";
    if (!categories.empty()) r += "<DomC>" + categories + "</DomC>\r\n";
    return r;
}

} // namespace dectest
