// Shared pieces of the decision tests: a stand-in rating server on
// loopback (a forked child answering canned replies and counting the
// requests it saw), a private network namespace so that name lookups that
// fail never leave the machine, and a clock the tests can stop.
#ifndef DECISION_FIXTURE_H
#define DECISION_FIXTURE_H

#include <stdint.h>
#include <time.h>

#include <string>

namespace dectest {

// Moves the process into a network namespace of its own with loopback up,
// once. False when that is not possible (then lookups of names that do
// not exist could reach a real name server, and tests that need them skip).
bool private_network();

// The clock the library sees (every time() call of the test program is
// routed here). Frozen at a value, or the real time when 0.
void freeze_clock(int32_t now);
void thaw_clock();
int32_t real_now();

// A stand-in rating server: a forked child that accepts on 127.0.0.1,
// reads one request up to its blank line, answers the canned reply (or
// closes without a word) and counts the request.
class RatingServer {
public:
    RatingServer();
    ~RatingServer();
    RatingServer(const RatingServer &) = delete;
    RatingServer &operator=(const RatingServer &) = delete;

    uint16_t port() const { return port_; }
    int requests() const;
    std::string last_request() const;
    void reset();

    // The reply sent to every following request.
    void reply(const std::string &text);
    // Following requests are accepted and closed without an answer.
    void close_without_answer();
    // While held, a request is read and counted but its answer waits
    // (at most ten seconds).
    void hold_answers(bool hold);

    // A reply of status 200 with the given category tag text (two hex
    // characters per service number) and optional block category.
    static std::string rated(const std::string &categories, const std::string &blkc = "");

private:
    struct Shared;
    Shared *shared_;
    int listen_fd_;
    int pid_;
    uint16_t port_;
};

} // namespace dectest

#endif
