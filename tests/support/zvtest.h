// Test support: every test program runs in its own IPC namespace (so the
// system's keys 1922 to 1927 are private to it) and against its own root
// folder (ZV_ROOT), so two runs of the suite at once never meet.
#ifndef ZVTEST_H
#define ZVTEST_H

#include <string>

namespace zvtest {

// True when the process has a private IPC namespace; tests that touch the
// shared segments or semaphores must GTEST_SKIP() otherwise.
bool ipc_private();

// Skips the current test unless the IPC namespace is private.
#define ZVTEST_REQUIRE_PRIVATE_IPC()                                            \
    do {                                                                        \
        if (!::zvtest::ipc_private()) GTEST_SKIP() << "no private IPC namespace"; \
    } while (0)

// The private root folder (ZV_ROOT), with etc/ and var/run/ in it.
const std::string &root();

// root() + relative ("etc/zv.conf" gives <root>/etc/zv.conf).
std::string path(const std::string &relative);

// Writes (replacing) or removes a file under the root.
void write_file(const std::string &relative, const std::string &content);
void remove_file(const std::string &relative);
std::string read_file(const std::string &absolute_path);

// Directory holding the built programs (the test binary's own folder's
// parent tree): ZV_BUILD_DIR from the environment or the compile-time one.
std::string build_dir();

// Runs a shell command, returns its exit status (-1 when it did not exit).
int run(const std::string &command);

// Runs a shell command and returns what it wrote on standard output.
std::string capture(const std::string &command);

// Removes every System V object of the private namespace (between tests).
void clear_ipc();

} // namespace zvtest

#endif
