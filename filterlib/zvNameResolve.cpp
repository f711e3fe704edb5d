// Name resolution of the filter library: host name to IPv4 address (the
// rating server or the proxy), IPv4 address to host name (a site requested
// by address), and a pass-through to the platform's classic host lookup.
//
// The first two run inside a decision, so they must end in time whatever
// the name servers do. The platform's resolver cannot promise that: glibc
// and the router's libc each wait by their own rules (seconds per server,
// several tries), and nothing about them can be bounded from outside
// without threads or signals. So the library carries a small stub resolver
// of its own:
//
//   - a dotted address needs no lookup; then the hosts file (ZV_PATH_HOSTS)
//     is read, first match wins, as the platform's "files" source does;
//   - otherwise one recursive query goes over UDP to each name server of
//     resolv.conf (ZV_PATH_RESOLV_CONF; 127.0.0.1 when it names none),
//     port 53, one after another within one deadline, twice round;
//   - each server has its own connected socket, so the kernel drops
//     datagrams from any other source; an answer counts only with the
//     query's random id and the query's own question; its records are
//     read by a bounded parser (zvNameResolve_internal.h);
//   - waits are poll() calls against the deadline, resumed after EINTR;
//     everything lives in fixed buffers on the stack.
//
// The deadline of name2addr and addr2name is the rating time limit of the
// process's own configuration copy (url_rating_timeout, 1 to 120 seconds;
// 3 before any load); the _timed forms take it from the caller. Names are
// looked up as given (no search domains), and a truncated answer counts as
// a failure of that server (no TCP retry): address and pointer answers fit
// a UDP message.
//
// Only IPv4. Nothing is kept between calls but the hosts file: a decision
// process looks a name up for nearly every allowed request of the explicit
// proxy, so the file (when it is at most kHostsCacheBytes) is kept in
// memory and read again only when a stat() shows another file, size,
// modification or change time. Results go to the caller's buffers, except
// name2hostent, whose entry belongs to the platform and is
// overwritten by its next lookup (it is the platform's own, unbounded
// lookup, and no decision calls it).
#include "zvNameResolve_internal.h"
#include "zv_internal.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint16_t kClassIn = 1;
constexpr uint16_t kDnsPort = 53;
constexpr int kMaxServers = 3;       // as many as the platform resolvers use
constexpr int kRounds = 2;           // each server is asked at most twice
constexpr int kMaxAliases = 8;       // CNAME links followed in one answer
constexpr int kMaxNameLength = 253;  // dotted, without the final dot
constexpr int kDefaultSeconds = 3;   // before any configuration is loaded
constexpr int kMaxSeconds = 120;

// ---------------------------------------------------------------------------
// Small text helpers (locale-free).
// ---------------------------------------------------------------------------

bool host_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Compares two names ignoring case and one final dot on either side.
bool same_name(const char *a, const char *b)
{
    size_t na = strlen(a), nb = strlen(b);
    if (na && a[na - 1] == '.') --na;
    if (nb && b[nb - 1] == '.') --nb;
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ---------------------------------------------------------------------------
// Names in messages.
// ---------------------------------------------------------------------------

// Reads the name at *pos of the message into dotted text (no final dot;
// the root is the empty text). Compression pointers are followed only
// backwards, each below the one before, so a walk always ends. *plain
// tells whether every label is a plain host-name label (only such names
// are compared or handed out: a label holding a dot would otherwise read
// as two). On success *pos is just past the name where it began.
bool read_name(const uint8_t *m, size_t length, size_t *pos, char *out, size_t capacity, bool *plain)
{
    size_t p = *pos;
    size_t resume = 0;
    size_t floor = length; // every jump must land below the previous one
    size_t n = 0;
    *plain = true;
    for (;;) {
        if (p >= length) return false;
        uint8_t c = m[p];
        if ((c & 0xC0) == 0xC0) {
            if (p + 1 >= length) return false;
            size_t target = (static_cast<size_t>(c & 0x3F) << 8) | m[p + 1];
            if (target >= p || target >= floor) return false;
            if (floor == length) resume = p + 2;
            floor = target;
            p = target;
            continue;
        }
        if (c & 0xC0) return false; // label types other than plain labels
        if (c == 0) {
            ++p;
            break;
        }
        if (p + 1 + c > length) return false;
        size_t grow = (n ? 1u : 0u) + c;
        if (n + grow > static_cast<size_t>(kMaxNameLength) || n + grow >= capacity) return false;
        if (n) out[n++] = '.';
        for (size_t i = 0; i < c; ++i) {
            unsigned char ch = m[p + 1 + i];
            if (!host_char(ch)) *plain = false;
            out[n++] = static_cast<char>(ch);
        }
        p += 1 + c;
    }
    out[n] = '\0';
    *pos = floor == length ? p : resume;
    return true;
}

struct Question {
    char name[ZV_DNS_NAME_SIZE];
    uint16_t type;
    uint16_t klass;
};

// The one question of a message, from offset 12; false when malformed.
bool read_question(const uint8_t *m, size_t length, size_t *pos, Question *q)
{
    bool plain = false;
    if (!read_name(m, length, pos, q->name, sizeof q->name, &plain) || !plain) return false;
    if (*pos + 4 > length) return false;
    q->type = get16(m + *pos);
    q->klass = get16(m + *pos + 2);
    *pos += 4;
    return true;
}

// ---------------------------------------------------------------------------
// Random query ids.
// ---------------------------------------------------------------------------

uint16_t random_id()
{
    uint16_t id = 0;
#ifdef SYS_getrandom
    if (syscall(SYS_getrandom, &id, sizeof id, 0x0001 /* GRND_NONBLOCK */) == static_cast<long>(sizeof id))
        return id;
#endif
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &id, sizeof id);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof id)) return id;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint16_t>(ts.tv_nsec ^ (ts.tv_nsec >> 16) ^ getpid());
}

// ---------------------------------------------------------------------------
// Files: the hosts table and the name servers.
// ---------------------------------------------------------------------------

// Reads a file line by line through one fixed buffer. A line longer than
// the buffer is skipped whole.
class LineReader {
public:
    explicit LineReader(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~LineReader()
    {
        if (fd_ >= 0) close(fd_);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line without its end, zero-terminated; nullptr at the end.
    char *next()
    {
        for (;;) {
            char *begin = buf_ + start_;
            char *nl = static_cast<char *>(memchr(begin, '\n', end_ - start_));
            if (nl) {
                *nl = '\0';
                start_ = static_cast<size_t>(nl - buf_) + 1;
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                return begin;
            }
            if (start_) {
                memmove(buf_, buf_ + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            if (end_ == kCapacity) { // longer than the buffer: drop it
                skipping_ = true;
                end_ = 0;
                continue;
            }
            if (eof_ || fd_ < 0) {
                if (end_ == 0 || skipping_) return nullptr;
                buf_[end_] = '\0'; // a last line without its end
                start_ = end_;
                return buf_;
            }
            ssize_t n = read(fd_, buf_ + end_, kCapacity - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                eof_ = true;
            else
                end_ += static_cast<size_t>(n);
        }
    }

private:
    static constexpr size_t kCapacity = 1024;
    int fd_;
    char buf_[kCapacity + 1];
    size_t start_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line (comments after '#' dropped) into at most max words.
int split_words(char *line, char **words, int max)
{
    char *hash = strchr(line, '#');
    if (hash) *hash = '\0';
    int count = 0;
    char *p = line;
    while (*p && count < max) {
        while (blank(*p)) ++p;
        if (!*p) break;
        words[count++] = p;
        while (*p && !blank(*p)) ++p;
        if (*p) *p++ = '\0';
    }
    return count;
}

constexpr int kMaxWords = 36;

// The hosts file in memory, with what identifies the version read.
constexpr size_t kHostsCacheBytes = 64 * 1024;

struct HostsCache {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    size_t length = 0;
    char text[kHostsCacheBytes];
};
HostsCache g_hosts;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const HostsCache &c, const struct stat &st)
{
    return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && same_time(c.mtime, st.st_mtim) &&
           same_time(c.ctime, st.st_ctim);
}

// The hosts file's text, read again only when it changed; nullptr when it
// cannot be read or is too large to keep (then it is read line by line).
const char *hosts_text(size_t *length)
{
    const char *path = zv_path(ZV_PATH_HOSTS);
    struct stat st;
    if (stat(path, &st) != 0) {
        g_hosts.valid = false;
        return nullptr;
    }
    if (g_hosts.valid && same_file(g_hosts, st)) {
        *length = g_hosts.length;
        return g_hosts.text;
    }
    g_hosts.valid = false;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kHostsCacheBytes) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // What is read is described by the descriptor's own stat, so that a
    // change after it shows on the next lookup.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= kHostsCacheBytes;
    size_t got = 0;
    while (ok && got < kHostsCacheBytes) {
        ssize_t n = read(fd, g_hosts.text + got, kHostsCacheBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that grew past what fstat said is not the one described.
    if (!ok || got != static_cast<size_t>(st.st_size)) return nullptr;
    g_hosts.dev = st.st_dev;
    g_hosts.ino = st.st_ino;
    g_hosts.size = st.st_size;
    g_hosts.mtime = st.st_mtim;
    g_hosts.ctime = st.st_ctim;
    g_hosts.length = got;
    g_hosts.valid = true;
    *length = got;
    return g_hosts.text;
}

// The lines of a text in memory, by the rules of LineReader: each line is
// copied out to be split, and a line longer than its buffer is skipped.
class TextLines {
public:
    TextLines(const char *text, size_t length) : text_(text), length_(length) {}
    TextLines(const TextLines &) = delete;
    TextLines &operator=(const TextLines &) = delete;

    char *next()
    {
        while (pos_ < length_) {
            const char *begin = text_ + pos_;
            const char *nl = static_cast<const char *>(memchr(begin, '\n', length_ - pos_));
            size_t n = nl ? static_cast<size_t>(nl - begin) : length_ - pos_;
            pos_ += n + (nl ? 1 : 0);
            if (n >= kCapacity) continue;
            memcpy(line_, begin, n);
            line_[n] = '\0';
            return line_;
        }
        return nullptr;
    }

private:
    static constexpr size_t kCapacity = 1024;
    const char *text_;
    size_t length_;
    size_t pos_ = 0;
    char line_[kCapacity];
};

// Calls visit(line) for each line of the hosts file until it returns true.
template <typename Visit> bool each_hosts_line(Visit visit)
{
    size_t length = 0;
    if (const char *text = hosts_text(&length)) {
        TextLines lines(text, length);
        while (char *line = lines.next())
            if (visit(line)) return true;
        return false;
    }
    LineReader file(zv_path(ZV_PATH_HOSTS));
    while (char *line = file.next())
        if (visit(line)) return true;
    return false;
}

// The address of the first hosts line that lists the name.
bool hosts_address(const char *name, uint32_t *address)
{
    return each_hosts_line([&](char *line) {
        char *words[kMaxWords];
        int n = split_words(line, words, kMaxWords);
        struct in_addr in;
        if (n < 2 || inet_pton(AF_INET, words[0], &in) != 1) return false;
        for (int i = 1; i < n; ++i) {
            if (same_name(words[i], name)) {
                *address = in.s_addr;
                return true;
            }
        }
        return false;
    });
}

// The first name of the first hosts line for the address; false when there
// is none. *fits tells whether it fitted the buffer.
bool hosts_name(uint32_t address, char *buffer, size_t size, bool *fits)
{
    return each_hosts_line([&](char *line) {
        char *words[2];
        int n = split_words(line, words, 2);
        struct in_addr in;
        if (n < 2 || inet_pton(AF_INET, words[0], &in) != 1 || in.s_addr != address) return false;
        size_t len = strlen(words[1]);
        *fits = len < size;
        if (*fits) memcpy(buffer, words[1], len + 1);
        return true;
    });
}

struct Servers {
    uint32_t address[kMaxServers];
    int count = 0;
};

Servers name_servers()
{
    Servers s;
    LineReader file(zv_path(ZV_PATH_RESOLV_CONF));
    while (char *line = file.next()) {
        char *words[2];
        if (split_words(line, words, 2) != 2 || strcmp(words[0], "nameserver") != 0) continue;
        struct in_addr in;
        if (inet_pton(AF_INET, words[1], &in) != 1) continue; // IPv6 servers are not used
        if (s.count < kMaxServers) s.address[s.count++] = in.s_addr;
    }
    if (s.count == 0) s.address[s.count++] = htonl(INADDR_LOOPBACK);
    return s;
}

// ---------------------------------------------------------------------------
// Asking the name servers.
// ---------------------------------------------------------------------------

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int limit_seconds(int seconds)
{
    if (seconds < 1) return 1;
    return seconds > kMaxSeconds ? kMaxSeconds : seconds;
}

int configured_seconds()
{
    int t = UrlFilterConfig.url_rating_timeout;
    return (t >= 1 && t <= kMaxSeconds) ? t : kDefaultSeconds;
}

struct Server {
    int fd = -1;
    bool asked = false;
    bool done = false; // refused, unreachable or failed: not asked again
    int query_length = 0;
    uint8_t query[ZV_DNS_MESSAGE_SIZE];
};

class ServerSockets {
public:
    ServerSockets() = default;
    ~ServerSockets()
    {
        for (Server &s : servers)
            if (s.fd >= 0) close(s.fd);
    }
    ServerSockets(const ServerSockets &) = delete;
    ServerSockets &operator=(const ServerSockets &) = delete;
    Server servers[kMaxServers];
};

// One lookup of (name, type) within timeout_ms: FOUND, NO_NAME (a server
// said so) or FAILED (no usable answer in time).
zv_dns_outcome parse_answer(const uint8_t *m, size_t length, const uint8_t *query, size_t query_length,
                            uint32_t *addresses, int cap, int *count, char *name, size_t name_size);

// The A records asked for go to addresses (room for cap, *count set); a
// PTR name to out.
zv_dns_outcome ask_servers(const char *name, uint16_t type, int timeout_ms, uint32_t *addresses, int cap, int *count,
                           char *out, size_t out_size)
{
    const int64_t deadline = now_ms() + timeout_ms;
    Servers list = name_servers();
    ServerSockets sockets;
    int usable = 0;
    for (int i = 0; i < list.count; ++i) {
        Server &s = sockets.servers[i];
        s.query_length = zv_dns_build_query(s.query, sizeof s.query, random_id(), name, type);
        if (s.query_length < 0) return ZV_DNS_FAILED; // not a plain host name
        s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kDnsPort);
        sa.sin_addr.s_addr = list.address[i];
        // Connected: the kernel hands us only datagrams from this server.
        if (s.fd < 0 || connect(s.fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
            s.done = true;
        else
            ++usable;
    }
    if (usable == 0) return ZV_DNS_FAILED;

    const int sends = kRounds * list.count;
    const int64_t slice = timeout_ms / sends > 0 ? timeout_ms / sends : 1;
    int sent = 0;
    int64_t next_send = now_ms();
    for (;;) {
        int64_t t = now_ms();
        if (t >= deadline) return ZV_DNS_FAILED;
        int live = 0;
        for (int i = 0; i < list.count; ++i) live += sockets.servers[i].done ? 0 : 1;
        if (live == 0) return ZV_DNS_FAILED;
        if (sent < sends && t >= next_send) {
            Server &s = sockets.servers[sent % list.count];
            ++sent;
            if (s.done) continue; // its turn passes to the next server at once
            if (send(s.fd, s.query, static_cast<size_t>(s.query_length), MSG_NOSIGNAL) < 0) {
                s.done = true; // the next server is asked at once
                continue;
            }
            s.asked = true;
            next_send = t + slice;
            continue;
        }
        struct pollfd fds[kMaxServers];
        int index[kMaxServers];
        int nfds = 0;
        for (int i = 0; i < list.count; ++i) {
            Server &s = sockets.servers[i];
            if (s.done || !s.asked) continue;
            fds[nfds].fd = s.fd;
            fds[nfds].events = POLLIN;
            fds[nfds].revents = 0;
            index[nfds++] = i;
        }
        int64_t until = sent < sends && next_send < deadline ? next_send : deadline;
        int wait = static_cast<int>(until - t);
        int ready = poll(fds, static_cast<nfds_t>(nfds), wait < 0 ? 0 : wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ZV_DNS_FAILED;
        }
        for (int k = 0; k < nfds; ++k) {
            if (!fds[k].revents) continue;
            Server &s = sockets.servers[index[k]];
            uint8_t answer[ZV_DNS_MESSAGE_SIZE];
            ssize_t n = recv(s.fd, answer, sizeof answer, 0);
            if (n < 0) {
                // A refusal (ICMP port unreachable) or other error of this
                // server: the next server is asked now.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    s.done = true;
                    next_send = now_ms();
                }
                continue;
            }
            uint32_t scratch[1];
            int found = 0;
            zv_dns_outcome r = parse_answer(answer, static_cast<size_t>(n), s.query, static_cast<size_t>(s.query_length),
                                            addresses ? addresses : scratch, addresses ? cap : 1,
                                            count ? count : &found, out, out_size);
            if (r == ZV_DNS_FOUND || r == ZV_DNS_NO_NAME) return r;
            if (r == ZV_DNS_SERVER_FAILED) {
                s.done = true;
                next_send = now_ms();
            }
            // Anything else is not an answer to this query: ignored.
        }
    }
}

// The dotted form of an address into a buffer with room for size - 1
// characters (the fallback of addr2name): 1 when written, else 0.
int dotted_fallback(uint32_t address, char *buffer, int size)
{
    struct in_addr in;
    in.s_addr = address;
    const char *text = size > 1 ? inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size - 1)) : nullptr;
    buffer[size - 1] = '\0';
    return text ? 1 : 0;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Messages.
// ---------------------------------------------------------------------------

int zv_dns_build_query(uint8_t *out, size_t capacity, uint16_t id, const char *name, uint16_t type)
{
    if (!out || !name) return -1;
    size_t len = strlen(name);
    if (len && name[len - 1] == '.') --len;
    if (len == 0 || len > static_cast<size_t>(kMaxNameLength)) return -1;
    // Header, the name's labels (len + 2 bytes), type and class.
    if (capacity < 12 + len + 2 + 4) return -1;
    memset(out, 0, 12);
    out[0] = static_cast<uint8_t>(id >> 8);
    out[1] = static_cast<uint8_t>(id);
    out[2] = 0x01; // recursion desired
    out[5] = 1;    // one question
    size_t p = 12;
    size_t label_start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || name[i] == '.') {
            size_t label = i - label_start;
            if (label == 0 || label > 63) return -1;
            out[p++] = static_cast<uint8_t>(label);
            memcpy(out + p, name + label_start, label);
            p += label;
            label_start = i + 1;
        } else if (!host_char(static_cast<unsigned char>(name[i]))) {
            return -1;
        }
    }
    out[p++] = 0;
    out[p++] = static_cast<uint8_t>(type >> 8);
    out[p++] = static_cast<uint8_t>(type);
    out[p++] = 0;
    out[p++] = kClassIn;
    return static_cast<int>(p);
}

} // extern "C"

namespace {

// The answer's A records (up to cap of them into addresses, *count set) or
// its first PTR name; zv_dns_parse_answer is this with room for one.
zv_dns_outcome parse_answer(const uint8_t *m, size_t length, const uint8_t *query, size_t query_length,
                            uint32_t *addresses, int cap, int *count, char *name, size_t name_size)
{
    int found = 0;
    if (!m || !query || length < 12 || query_length < 12) return ZV_DNS_FAILED;
    if (m[0] != query[0] || m[1] != query[1]) return ZV_DNS_FAILED; // another query's id
    if (!(m[2] & 0x80) || ((m[2] >> 3) & 0x0F) != 0) return ZV_DNS_FAILED; // not a standard answer
    if (get16(m + 4) != 1) return ZV_DNS_FAILED;

    Question asked;
    Question echoed;
    size_t qpos = 12;
    size_t pos = 12;
    if (!read_question(query, query_length, &qpos, &asked)) return ZV_DNS_FAILED;
    if (!read_question(m, length, &pos, &echoed)) return ZV_DNS_FAILED;
    if (!same_name(asked.name, echoed.name) || asked.type != echoed.type || asked.klass != echoed.klass)
        return ZV_DNS_FAILED; // an answer to some other question

    // From here on the message answers this very query.
    if (m[2] & 0x02) return ZV_DNS_SERVER_FAILED; // truncated
    int rcode = m[3] & 0x0F;
    if (rcode == 3) return ZV_DNS_NO_NAME;
    if (rcode != 0) return ZV_DNS_SERVER_FAILED;

    char target[ZV_DNS_NAME_SIZE];
    memcpy(target, asked.name, sizeof target);
    int aliases = 0;
    const unsigned records = get16(m + 6);
    for (unsigned r = 0; r < records; ++r) {
        char owner[ZV_DNS_NAME_SIZE];
        bool plain = false;
        if (!read_name(m, length, &pos, owner, sizeof owner, &plain)) break;
        if (pos + 10 > length) break;
        uint16_t type = get16(m + pos);
        uint16_t klass = get16(m + pos + 2);
        size_t rdlength = get16(m + pos + 8);
        size_t rdata = pos + 10;
        if (rdata + rdlength > length) break;
        pos = rdata + rdlength;
        if (klass != kClassIn || !plain || !same_name(owner, target)) continue;
        if (type == ZV_DNS_TYPE_CNAME) {
            char alias[ZV_DNS_NAME_SIZE];
            size_t at = rdata;
            bool alias_plain = false;
            if (++aliases > kMaxAliases) break;
            if (!read_name(m, rdata + rdlength, &at, alias, sizeof alias, &alias_plain) || !alias_plain) continue;
            memcpy(target, alias, sizeof target);
        } else if (type == asked.type && type == ZV_DNS_TYPE_A) {
            if (rdlength != 4) continue;
            if (addresses && found < cap) memcpy(addresses + found, m + rdata, 4);
            ++found;
            if (count) *count = found < cap ? found : cap;
            if (found >= cap) return ZV_DNS_FOUND;
        } else if (type == asked.type && type == ZV_DNS_TYPE_PTR) {
            char host[ZV_DNS_NAME_SIZE];
            size_t at = rdata;
            bool host_plain = false;
            // Only a plain host name is handed out: the name ends up in
            // the rating request.
            if (!read_name(m, rdata + rdlength, &at, host, sizeof host, &host_plain) || !host_plain ||
                host[0] == '\0')
                continue;
            size_t n = strlen(host);
            if (!name || n >= name_size) continue;
            memcpy(name, host, n + 1);
            return ZV_DNS_FOUND;
        }
    }
    if (found > 0) return ZV_DNS_FOUND;
    return ZV_DNS_NO_NAME; // the name exists, but without such a record
}

} // namespace

extern "C" {

zv_dns_outcome zv_dns_parse_answer(const uint8_t *m, size_t length, const uint8_t *query, size_t query_length,
                                   uint32_t *address, char *name, size_t name_size)
{
    uint32_t scratch = 0;
    int count = 0;
    zv_dns_outcome r = parse_answer(m, length, query, query_length, &scratch, 1, &count, name, name_size);
    if (r == ZV_DNS_FOUND && count > 0 && address) *address = scratch;
    return r;
}

void zv_dns_reverse_name(uint32_t address, char *out, size_t size)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
    zv::TextBuilder(out, size).appendf("%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
}

// ---------------------------------------------------------------------------
// The entry points.
// ---------------------------------------------------------------------------

int zv_name2addr_timed(const char *name, uint32_t *address, int timeout_seconds)
{
    if (!name || !address) return -1;
    struct in_addr in;
    if (inet_pton(AF_INET, name, &in) == 1) {
        *address = in.s_addr;
        return 0;
    }
    uint32_t found = 0;
    int count = 0;
    if (hosts_address(name, &found) ||
        ask_servers(name, ZV_DNS_TYPE_A, limit_seconds(timeout_seconds) * 1000, &found, 1, &count, nullptr, 0) ==
            ZV_DNS_FOUND) {
        *address = found;
        return 0;
    }
    return -1;
}

int zv_name2addrs_timed(const char *name, uint32_t *addresses, int cap, int timeout_seconds)
{
    if (!name || !addresses || cap < 1) return -1;
    struct in_addr in;
    if (inet_pton(AF_INET, name, &in) == 1) {
        addresses[0] = in.s_addr;
        return 1;
    }
    if (hosts_address(name, addresses)) return 1;
    int count = 0;
    if (ask_servers(name, ZV_DNS_TYPE_A, limit_seconds(timeout_seconds) * 1000, addresses, cap, &count, nullptr, 0) ==
            ZV_DNS_FOUND &&
        count > 0)
        return count;
    return -1;
}

// 0 when the name (or, for an address without a name, its dotted form)
// was written; otherwise the outcome of the dotted fallback into size - 1
// characters: 1 when written, 0 when the buffer is too small for it. -1
// for no buffer at all.
int zv_addr2name_timed(uint32_t address, char *buffer, int size, int timeout_seconds)
{
    if (!buffer || size <= 0) return -1;
    bool fits = false;
    if (hosts_name(address, buffer, static_cast<size_t>(size), &fits)) return fits ? 0 : dotted_fallback(address, buffer, size);
    char reverse[ZV_DNS_NAME_SIZE];
    zv_dns_reverse_name(address, reverse, sizeof reverse);
    char host[ZV_DNS_NAME_SIZE];
    if (ask_servers(reverse, ZV_DNS_TYPE_PTR, limit_seconds(timeout_seconds) * 1000, nullptr, 0, nullptr, host,
                    sizeof host) ==
        ZV_DNS_FOUND) {
        size_t n = strlen(host);
        if (n < static_cast<size_t>(size)) {
            memcpy(buffer, host, n + 1);
            return 0;
        }
        return dotted_fallback(address, buffer, size);
    }
    // No name: the dotted form, as the platform's reverse lookup gives it.
    struct in_addr in;
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) return 0;
    return dotted_fallback(address, buffer, size);
}

int name2addr(const char *name, uint32_t *address)
{
    return zv_name2addr_timed(name, address, configured_seconds());
}

int addr2name(uint32_t address, char *buffer, int size)
{
    return zv_addr2name_timed(address, buffer, size, configured_seconds());
}

struct hostent *name2hostent(const char *name)
{
    if (!name) return nullptr;
    return gethostbyname(name);
}

} // extern "C"
