// Fuzzes verbeacon's CGI entry (its main, compiled in under another name)
// as the web server runs it: CONTENT_LENGTH from the input, any text, and
// a body on standard input shorter or longer than announced. Without
// CONTENT_LENGTH nothing may be written; otherwise the reply is a header
// whose Content-Length is exactly the length of the body after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int verbeacon_main(void);

namespace {

std::string run(const std::string &body, int *status)
{
    int in[2], out[2];
    if (pipe(in) != 0) abort();
    if (pipe(out) != 0) abort();
    fcntl(out[1], F_SETPIPE_SZ, 65536);
    if (write(in[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) abort();
    close(in[1]);
    int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(out[1]);
    *status = verbeacon_main();
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(out[0]);
    return reply;
}

std::string g_root;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The private folder goes when the fuzzer exits.
void remove_root() { nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // verbeacon reads the shared configuration record: never the system's
    // own segment and lock.
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("verbeacon fuzzer: a private IPC namespace is needed (run as root)");
        abort();
    }
    // A private root: no real /etc is read.
    char dir[] = "/tmp/verbeacon-fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_root = dir;
    atexit(remove_root);
    setenv("ZV_ROOT", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    int how = in.ConsumeIntegralInRange<int>(0, 2);
    std::string length = in.ConsumeRandomLengthString(24);
    std::string body = in.ConsumeRemainingBytesAsString();
    if (body.size() > 4096) body.resize(4096);
    if (how == 0) unsetenv("CONTENT_LENGTH");
    else if (how == 1) setenv("CONTENT_LENGTH", length.c_str(), 1);
    else setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);

    int status = 0;
    std::string reply = run(body, &status);
    if (how == 0) {
        if (status != 1 || !reply.empty()) abort();
        return 0;
    }
    if (status != 0) abort();
    size_t end = reply.find("\r\n\r\n");
    if (reply.compare(0, 16, "Content-Length: ") != 0 || end == std::string::npos) abort();
    long announced = strtol(reply.c_str() + 16, nullptr, 10);
    if (announced < 0 || static_cast<size_t>(announced) != reply.size() - end - 4) abort();
    if (announced > 0 && reply.compare(end + 4, 17, "[routerversion]\r\n") != 0) abort();
    return 0;
}
