#include "rating_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace ratertest {

namespace {

// Waits on fd and the stop pipe; true when fd is ready, false on stop or
// time-out.
bool wait_readable(int fd, int stop_fd, int timeout_ms)
{
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(p, 2, timeout_ms);
    if (r <= 0) return false;
    if (p[1].revents) return false;
    return p[0].revents != 0;
}

int mount_private() { return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); }

} // namespace

int bind_file(const std::string &source, const std::string &target)
{
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
}

uint32_t RatingServer::loopback() { return htonl(INADDR_LOOPBACK); }

RatingServer::RatingServer(Script script, uint16_t port, int connections)
    : script_(std::move(script)), connections_(connections)
{
    if (pipe(stop_pipe_) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = loopback();
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

RatingServer::~RatingServer()
{
    if (stop_pipe_[1] >= 0) {
        char c = 1;
        (void)!write(stop_pipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : stop_pipe_)
        if (fd >= 0) close(fd);
}

void RatingServer::finish()
{
    if (thread_.joinable()) thread_.join();
}

int RatingServer::accepted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

std::string RatingServer::request(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < static_cast<int>(requests_.size()) ? requests_[index] : std::string();
}

std::vector<uint8_t> RatingServer::wire_port(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < static_cast<int>(wire_ports_.size()) ? wire_ports_[index] : std::vector<uint8_t>();
}

void RatingServer::serve()
{
    for (int served = 0; served < connections_; ++served) {
        // A test that expects no connection at all ends the wait by
        // destroying the server.
        if (!wait_readable(listen_fd_, stop_pipe_[0], 30000)) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        serve_one(fd);
    }
}

void RatingServer::serve_one(int fd)
{
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    std::vector<uint8_t> port_bytes(2);
    memcpy(port_bytes.data(), &local.sin_port, 2);

    std::string request;
    if (script_.read_request) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !wait_readable(fd, stop_pipe_[0], left)) break;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        wire_ports_.push_back(port_bytes);
    }
    for (const Piece &piece : script_.pieces) {
        if (piece.delay_ms > 0) {
            struct pollfd p = {stop_pipe_[0], POLLIN, 0};
            if (poll(&p, 1, piece.delay_ms) > 0) break;
        }
        if (send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    switch (script_.end) {
    case End::close:
        break;
    case End::stall: {
        // Silent, reading nothing, until the time is up, the client goes
        // away or the test ends.
        struct pollfd p[2] = {{fd, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
        poll(p, 2, script_.stall_ms);
        break;
    }
    case End::reset: {
        struct linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
    }
    }
    close(fd);
}

FullAcceptQueue::FullAcceptQueue()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = RatingServer::loopback();
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 0) != 0)
        return;
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Connections that are never accepted, until one no longer completes
    // (a loopback handshake is done at once; a second is plenty of margin).
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        fillers_.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0) {
            full_ = true;
            return;
        }
    }
}

FullAcceptQueue::~FullAcceptQueue()
{
    for (int fd : fillers_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

std::string reply_of_size(const std::string &head, size_t size)
{
    std::string r = head;
    if (r.size() < size) r.append(size - r.size(), 'x');
    r.resize(size);
    return r;
}

int in_private_network(const std::function<int()> &body, bool private_mounts)
{
    pid_t pid = fork();
    if (pid < 0) return 77;
    if (pid == 0) {
        int flags = CLONE_NEWNET | (private_mounts ? CLONE_NEWNS : 0);
        if (unshare(flags) != 0) _exit(77);
        if (private_mounts && mount_private() != 0) _exit(77);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(77);
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(77);
        close(s);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace ratertest
