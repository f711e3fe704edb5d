// Fuzzes the CGI entry of the form decoder as a web server drives it:
// REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE and CONTENT_LENGTH from the
// input, and a body on standard input that may be shorter or longer than
// announced. Every field asked for must be a terminated text, and a body
// is decoded only when the request is a form POST of a plain length that
// arrived whole.
#include "qDecoder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void set_or_clear(const char *name, FuzzedDataProvider &in)
{
    if (in.ConsumeBool()) {
        std::string v = in.ConsumeRandomLengthString(64);
        setenv(name, v.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    setenv("REQUEST_METHOD", in.ConsumeBool() ? "POST" : in.ConsumeBool() ? "GET" : "post", 1);
    set_or_clear("QUERY_STRING", in);
    set_or_clear("CONTENT_TYPE", in);
    if (in.ConsumeBool()) {
        setenv("CONTENT_LENGTH", std::to_string(in.ConsumeIntegralInRange<int>(0, 70000)).c_str(), 1);
    } else {
        set_or_clear("CONTENT_LENGTH", in);
    }
    std::string body = in.ConsumeRemainingBytesAsString();
    if (body.size() > 32768) body.resize(32768);

    // The body on standard input, its end closed: a short body ends at once.
    int fds[2];
    if (pipe(fds) != 0) return 0;
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
    size_t put = 0;
    while (put < body.size()) {
        ssize_t n = write(fds[1], body.data() + put, body.size() - put);
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    close(fds[1]);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);

    int count = qDecoder();
    if (count < -1) abort();
    // Names from the input and a few fixed ones.
    const char *names[] = {"a", "Submit", "user", "", "%00"};
    for (const char *name : names) {
        char *v = qValue("%s", name);
        if (v && strlen(v) > body.size() + 4096) abort();
    }
    for (size_t at = 0; at + 1 < body.size() && at < 256; at += 7) {
        std::string name = body.substr(at, 4).c_str();
        char *v = qValue("%s", name.c_str());
        if (v) (void)strlen(v);
    }
    qFree();
    dup2(saved, STDIN_FILENO);
    close(saved);
    return 0;
}
