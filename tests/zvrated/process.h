// The built zvrated and zvorigin as real processes for the tests (started
// through the emulator in a cross build), stopped by their pid only; a
// database written to a folder; raw loopback exchanges.
#ifndef ZVRATED_TEST_PROCESS_H
#define ZVRATED_TEST_PROCESS_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zvrtest {

// Writes a database folder: `files` maps "categories", "games/domains"...
// to their text. The folder is emptied first.
void write_db(const std::string &dir, const std::map<std::string, std::string> &files);

class Program {
public:
    // Starts `program` with `args` plus "--port-file FILE"; stderr goes to
    // a log file. Waits (bounded) until the port file appears.
    Program(const std::string &name, const std::string &program, const std::vector<std::string> &args);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // Waits (bounded by `seconds`) until the log holds `text` `count` times.
    bool wait_log(const std::string &text, int count, double seconds) const;
    void signal(int sig) const;
    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop();

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_path_;
};

// zvrated on `db` (any free port on 127.0.0.1) with extra flags.
Program start_zvrated(const std::string &db, const std::vector<std::string> &extra = {});

// Sends `bytes` to 127.0.0.1:port and returns everything received until the
// peer closes or `seconds` pass.
std::string exchange(uint16_t port, const std::string &bytes, double seconds = 5);

int connect_loopback(uint16_t port);
// The same from the loopback source address `source` (host order, such as
// 127.0.0.2), so that one test can play several senders.
int connect_loopback_from(uint16_t port, uint32_t source);
std::string exchange_from(uint32_t source, uint16_t port, const std::string &bytes, double seconds = 5);

} // namespace zvrtest

#endif
