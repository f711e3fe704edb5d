// zvSocketClient - the socket transport of one rating exchange: connect,
// send the request once, read the reply until the peer closes.
//
// Promises to callers:
//  - Every wait is bounded by the caller's time limit in whole seconds
//    (the timed connect included); the read spends one budget on the whole
//    reply, so a peer that trickles bytes cannot stretch it.
//  - Waits use poll() on the one descriptor, never select(): a daemon with
//    many open files may get a descriptor at or above FD_SETSIZE, and an
//    fd_set cannot hold it.
//  - A peer that closes or resets never raises SIGPIPE in the caller: the
//    send asks for no signal, call by call, so the daemon's own signal
//    handling is left alone.
//  - The write and read functions never close the socket; the connect
//    functions close what they opened when they fail.
//  - No state between calls, no locks, no heap.
#include "zvfilter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A time limit in seconds as a deadline on the monotonic clock. A negative
// limit counts as 0 (one look, no waiting), never as "wait for ever".
int64_t deadline_after(int seconds)
{
    return now_ms() + (seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : 0);
}

enum class Wait { ready, timed_out, failed };

// Waits until fd shows one of the events or the deadline passes. A signal
// that interrupts the wait does not end it: the wait goes on with what is
// left of the same deadline, so the limit still holds.
Wait wait_for(int fd, short events, int64_t deadline, short *revents)
{
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0) {
            if (p.revents & POLLNVAL) return Wait::failed;
            *revents = p.revents;
            return Wait::ready;
        }
        if (r == 0) return Wait::timed_out;
        if (errno != EINTR) return Wait::failed;
    }
}

struct sockaddr_in ipv4_address(const uint32_t *address, uint16_t port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr.s_addr, address, sizeof sa.sin_addr.s_addr);
    return sa;
}

// After a connect that is under way: waits for its end and reads its
// outcome. Returns true when the connection stands.
bool connect_finished(int fd, int64_t deadline)
{
    short revents = 0;
    if (wait_for(fd, POLLOUT, deadline, &revents) != Wait::ready) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

} // namespace

extern "C" int zv_url_filter_tcp_connect(const uint32_t *address, uint16_t port)
{
    if (!address) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa = ipv4_address(address, port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) return fd;
    // A signal that interrupts a blocking connect leaves the attempt going
    // on in the kernel; wait for it without a limit of our own, as the
    // blocking connect itself would have.
    if (errno == EINTR) {
        int64_t forever = INT64_MAX / 2;
        if (connect_finished(fd, forever)) return fd;
    }
    close(fd);
    return -1;
}

extern "C" int zv_url_filter_tcp_connect_timed(const uint32_t *address, uint16_t port,
                                               int timeout_seconds)
{
    if (!address) return -1;
    int64_t deadline = deadline_after(timeout_seconds);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // A rating server that never answers the SYN would otherwise hold the
    // decision for the platform's connection time-out, minutes long: the
    // attempt runs non-blocking and is waited for within the limit.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    struct sockaddr_in sa = ipv4_address(address, port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if ((errno != EINPROGRESS && errno != EINTR) || !connect_finished(fd, deadline)) {
            close(fd);
            return -1;
        }
    }
    // The write and read below expect the ordinary blocking socket.
    if (fcntl(fd, F_SETFL, flags) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int zv_url_filter_sock_srv_write(int sock, const char *data, int length,
                                            int timeout_seconds)
{
    if (sock < 0 || (!data && length > 0) || length < 0) return -1;
    int64_t deadline = deadline_after(timeout_seconds);
    for (;;) {
        short revents = 0;
        if (wait_for(sock, POLLOUT, deadline, &revents) != Wait::ready) return -1;
        // One send. It must not block past the limit when the socket has
        // less room than the data (a short count is the answer then), and
        // it must not raise SIGPIPE when the peer is gone.
        ssize_t n = send(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

extern "C" int zv_url_filter_sock_srv_read(int sock, char *buffer, int capacity,
                                           int timeout_seconds)
{
    if (sock < 0 || !buffer || capacity <= 0) return -1;
    int64_t deadline = deadline_after(timeout_seconds);
    int received = 0;
    for (;;) {
        short revents = 0;
        if (wait_for(sock, POLLIN, deadline, &revents) != Wait::ready) return -1;
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Non-blocking receive: a readiness report that turns out empty
        // sends us back to the wait instead of blocking past the budget.
        ssize_t n = recv(sock, buffer + received, static_cast<size_t>(capacity - received),
                         MSG_DONTWAIT);
        if (n == 0) return received > 0 ? received : -1;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        received += static_cast<int>(n);
        // A reply that fills the buffer may have been cut: not a reply.
        if (received >= capacity) return -1;
    }
}
