// verbeacon - the router's build-information responder, a CGI program.
//
// A POST body that begins with "GetBuildVersion" is answered with a short
// text/plain "[routerversion]" block of the router's identity values; any
// other request gets the empty answer (the header with a length of 0).
// Without CONTENT_LENGTH nothing is written and the exit status is 1.
// There is no status line: the web server's default status applies.
//
// The whole reply is built in fixed buffers before anything is written:
// values are appended as they are (a "%" in a value is never a format
// directive), and Content-Length is the byte count of the body built.
#include "zvGetHardwareInfo.h"
#include "zvfile.h"
#include "zvplatform.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef ZV_DASHBOARD_HOST
#define ZV_DASHBOARD_HOST "dashboard.zvguard.example"
#endif

namespace {

constexpr char kDashboardBase[] = "http://" ZV_DASHBOARD_HOST "/dashboard/redirect.aspx";
constexpr char kRequestWord[] = "GetBuildVersion";
constexpr size_t kRequestWordLength = sizeof kRequestWord - 1;
constexpr size_t kBodyReadSize = 30;

// The largest body: 76 bytes of fixed text, version 3, "1034" 4, build 31,
// address 15, vendor 16, box identifier 16, "0" 1, dashboard address 255.
constexpr size_t kReplyBodyMax = 76 + 3 + 4 + 31 + 15 + 16 + 16 + 1 + 255;
static_assert(kReplyBodyMax == 417);
// The header with the longest length text, "Content-Length: 417\r\n".
constexpr size_t kReplyHeaderMax = 21 + 26 + 22 + 21;

// Appends the header lines; finish adds the last line and the empty line
// that ends the header.
void zv_print_reply_header(zv::TextBuilder &out, int body_length, int finish)
{
    // The length in decimal, as "%d" writes it (the body is at most 417).
    char digits[12];
    size_t n = sizeof digits;
    unsigned v = body_length < 0 ? 0u : static_cast<unsigned>(body_length);
    do {
        digits[--n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    out.append("Content-Length: ").append(digits + n, sizeof digits - n).append("\r\n");
    out.append("Content-Type: text/plain\r\n");
    out.append("Server: KORVA router\r\n");
    if (finish) out.append("Connection: Close\r\n\r\n");
}


// How long the body may take to arrive: a client that announces more than
// it sends and keeps the connection open is answered as if its body had
// ended where the time ran out.
constexpr long kBodyDeadlineMs = 3000;

long elapsed_ms(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Reads up to want bytes of the request body; a body delivered in pieces
// is gathered until want bytes, the end of input or the deadline.
size_t read_body(char *body, size_t want)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t got = 0;
    while (got < want) {
        long left = kBodyDeadlineMs - elapsed_ms(start);
        if (left <= 0) break;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t r = read(STDIN_FILENO, body + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

} // namespace

int main(void)
{
    const char *content_length = getenv("CONTENT_LENGTH");
    if (!content_length) return 1;

    int64_t announced = zv_read_number(content_length);
    char body[kBodyReadSize] = {};
    size_t want = announced <= 0 ? 0
                  : static_cast<uint64_t>(announced) < kBodyReadSize ? static_cast<size_t>(announced)
                                                                    : kBodyReadSize;
    size_t got = want ? read_body(body, want) : 0;

    char reply[kReplyHeaderMax + kReplyBodyMax + 1];
    zv::TextBuilder out(reply, sizeof reply);

    // The zeroed rest of the buffer takes part in the comparison, so a
    // shorter body never matches; bytes after the word are ignored.
    if (got == 0 || memcmp(body, kRequestWord, kRequestWordLength) != 0) {
        zv_print_reply_header(out, 0, 1);
        zv_write_full(STDOUT_FILENO, out.c_str(), out.size());
        return 0;
    }

    char vendor[20] = {};
    char box_id[20] = {};
    char box_ip[64] = {};
    char version[32] = {};
    char build[32] = {};
    char url[256] = {};
    if (zvGetVendorID(vendor) < 0) vendor[0] = '\0';
    if (zvGetBoxID(box_id) < 0) box_id[0] = '\0';
    if (zvGetBoxIp(box_ip) < 0) box_ip[0] = '\0';
    if (zvGetBoxVersion(version) < 0) version[0] = '\0';
    if (zvGetBoxBuild(build) < 0) build[0] = '\0';
    const char *spyware = "0";
    if (zvGetBoxActionURL(url) < 0) {
        // At most 254 characters, as the address field of the dashboard
        // has always been filled.
        zv::TextBuilder address(url, sizeof url - 1);
        address.append(kDashboardBase).append("?BOXID=").append(box_id).append("&VID=").append(vendor);
    }
    url[sizeof url - 1] = '\0';

    char text[kReplyBodyMax + 1];
    zv::TextBuilder reply_body(text, sizeof text);
    reply_body.append("[routerversion]\r\nversion=").append(version);
    reply_body.append("\r\nbuild=1034/").append(build);
    reply_body.append("\r\nconfigurl=").append(box_ip);
    reply_body.append("\r\nvid=").append(vendor);
    reply_body.append("\r\nboxid=").append(box_id);
    reply_body.append("\r\nspyware=").append(spyware);
    reply_body.append("\r\nurl=").append(url);

    zv_print_reply_header(out, static_cast<int>(reply_body.size()), 0);
    out.append("Connection: Close\r\n\r\n");
    out.append(reply_body.c_str(), reply_body.size());
    zv_write_full(STDOUT_FILENO, out.c_str(), out.size());
    return 0;
}
