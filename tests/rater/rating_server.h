// A stand-in rating server on loopback for the rating client's tests: a
// real TCP listener served by a thread, whose behaviour each test scripts
// (the reply in pieces with pauses, then close, stall or reset), and which
// keeps what it saw (the request bytes, the local port of the connection).
#ifndef RATER_TEST_RATING_SERVER_H
#define RATER_TEST_RATING_SERVER_H

#include <stdint.h>
#include <string.h>

#include "zvURLRater_internal.h"
#include "zvfilter.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ratertest {

struct Piece {
    std::string bytes;
    int delay_ms = 0; // pause before this piece
};

enum class End {
    close, // orderly close after the last piece
    stall, // keep the connection open, silent, for stall_ms, then close
    reset, // close with a reset (SO_LINGER 0)
};

struct Script {
    std::vector<Piece> pieces;
    End end = End::close;
    int stall_ms = 0;
    bool read_request = true; // read up to the blank line before replying
};

class RatingServer {
public:
    // Listens on 127.0.0.1 (port 0: any free port) and serves up to
    // `connections` connections with the same script.
    explicit RatingServer(Script script, uint16_t port = 0, int connections = 1);
    ~RatingServer();
    RatingServer(const RatingServer &) = delete;
    RatingServer &operator=(const RatingServer &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    // 127.0.0.1 in network byte order.
    static uint32_t loopback();

    // Waits until the scripted connections are served (or the server is
    // told to stop), then the getters below are stable.
    void finish();
    int accepted();
    std::string request(int index = 0);
    // The two bytes of the accepted socket's local port, as on the wire.
    std::vector<uint8_t> wire_port(int index = 0);

private:
    void serve();
    void serve_one(int fd);

    Script script_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    int connections_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::vector<uint8_t>> wire_ports_;
    std::thread thread_;
};

// A listener on loopback whose accept queue is full, so that it drops
// further SYNs as a rating server that never answers would.
class FullAcceptQueue {
public:
    FullAcceptQueue();
    ~FullAcceptQueue();
    FullAcceptQueue(const FullAcceptQueue &) = delete;
    FullAcceptQueue &operator=(const FullAcceptQueue &) = delete;
    bool full() const { return full_; }
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

// One rating of the direct example, aimed at a port on loopback.
struct Rating {
    uint32_t address = RatingServer::loopback();
    RatingRequest request{};
    struct UrlFilterConfig config {};

    explicit Rating(uint16_t port)
    {
        request.vendor_id = "V1";
        request.second_id = "S2";
        request.user_id = "kid 1";
        request.extra_segment = "-";
        request.site_host = "site";
        request.site_host_len = 4;
        request.site_port = nullptr;
        request.protocol = "0";
        request.drtr_mode = 0;
        request.server_host = "rater";
        request.server_addr = &address;
        request.server_port = port;
        request.path = "/a b/c.html?x=1";
        request.path_len = static_cast<int32_t>(strlen(request.path));
        config.url_rating_timeout = 2;
    }

    int run(RatingResult *result) { return zv_url_filter_zvufsaci_cmr(&request, result, &config); }

    std::string expected_request() const
    {
        char buffer[ZV_RATING_REQUEST_SIZE];
        int n = zv_url_filter_zvufsaci_build_request(&request, &config, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

// A reply of exactly `size` bytes: status line, tags, then padding.
std::string reply_of_size(const std::string &head, size_t size);

// Runs `body` in a forked child that has a network namespace of its own
// (only its loopback, brought up) and, with `private_mounts`, a mount
// namespace of its own. Returns the child's exit status, or 77 when the
// namespaces cannot be made (the caller skips then).
int in_private_network(const std::function<int()> &body, bool private_mounts = false);

// Inside a private mount namespace: shows `source` at `target` (a file).
int bind_file(const std::string &source, const std::string &target);

} // namespace ratertest

#endif
