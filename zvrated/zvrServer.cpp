// zvrServer - the rating service's one event loop.
//
// What it multiplexes, with one poll() per turn and no threads:
//  - the self-pipe, written by the signal handlers (SIGHUP: load the
//    database again; SIGCHLD: the loader ended; SIGTERM/SIGINT: stop);
//  - the listening socket, watched only while a connection record is free;
//  - every connection, a fixed record in one table with an explicit state:
//
//      reading  --request complete-->  writing  --keep-alive-->  reading
//                                         |
//                                         +--close--> draining --> free
//
//    A request is parsed by llhttp as its bytes arrive; the parser pauses
//    after each complete request, so pipelined requests are answered one
//    at a time, in order. Each connection has one deadline: a request must
//    arrive whole within the time limit (else 408 and close), an idle
//    keep-alive connection is closed after it, an answer that cannot be
//    written within it is dropped. "draining" is the lingering close: after
//    the last answer the write side is shut and what the client still
//    sends is read and dropped for a moment, so that the kernel does not
//    reset the connection under the answer.
//
// One sender cannot take the table from the others: each source address
// holds at most `per_address` records (counted in a small open-addressing
// table beside the records); a connection over that share is answered 503
// and closed at once, so it never waits in the listen queue in front of
// other senders. A new connection that sends nothing gets a shorter time
// (`silent_seconds`) than one that has begun a request. Repeated log lines
// (refused senders, a lack of descriptors) come out at most once per ten
// seconds each, with the count of those left out.
//
// The database is one read-only block (zvrIndex.h). A reload forks a
// loader child that builds the new block into an anonymous memory file;
// when the child exits 0 the loop maps the file and copies it, a few
// megabytes per turn between events, into memory of its own on huge pages
// (lookups jump all over the block; on small pages each jump is also a
// page-table walk), then swaps the block in between two events. Every answer is written whole within the event that
// completed its request, so nothing refers to the old block after the swap
// and it is unmapped at once. The child closes every socket it inherited
// first: a client waiting for the end of its answer must not wait for the
// loader.
#include "zvrServer.h"
#include "zvrRequest.h"

#include <errno.h>
#include <fcntl.h>
#include <llhttp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kInput = 4096;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr int64_t kDrainMs = 1000;

enum class State : uint8_t { free, reading, writing, draining };

struct Conn {
    int fd;
    uint32_t peer;     // source address, network order
    State state;
    bool in_request;   // bytes of a request have arrived
    bool target_long;
    bool headers_long;
    bool complete;     // the parser paused after a request
    bool keep_alive;
    bool is_get;
    bool silent;       // a new connection that has sent nothing yet
    llhttp_t parser;
    int64_t deadline;
    size_t target_len;
    size_t header_bytes;
    size_t in_off, in_len;
    size_t out_len, out_sent;
    char target[ZVR_MAX_TARGET];
    char in[kInput];
    char out[ZVR_ANSWER_SIZE];
};

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_hup = 0, g_chld = 0, g_stop = 0;

void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP) g_hup = 1;
    else if (sig == SIGCHLD) g_chld = 1;
    else g_stop = 1;
    char c = 0;
    ssize_t ignored = write(g_signal_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- The loader -------------------------------------------------------

struct Loader {
    pid_t pid = -1;
    int fd = -1;
    int64_t started = 0;
};

// Fds the loader child must not keep: set by the loop.
Conn *g_conns = nullptr;
int g_conn_count = 0;
int g_listen_fd = -1;

pid_t start_loader(const char *db, int *memfd)
{
    int fd = memfd_create("zvrated-index", MFD_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "zvrated: database %s not loaded: memfd_create: %s\n", db, strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "zvrated: database %s not loaded: fork: %s\n", db, strerror(errno));
        close(fd);
        return -1;
    }
    if (pid == 0) {
        signal(SIGHUP, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        if (g_listen_fd >= 0) close(g_listen_fd);
        for (int i = 0; i < g_conn_count; ++i)
            if (g_conns[i].state != State::free) close(g_conns[i].fd);
        if (g_signal_pipe[0] >= 0) close(g_signal_pipe[0]);
        if (g_signal_pipe[1] >= 0) close(g_signal_pipe[1]);
        ZvrBuildError error;
        int rc = zvr_build_index_fd(zvr_folder_source(db), fd, &error);
        if (rc != 0) {
            fprintf(stderr, "zvrated: database %s not loaded: %s\n", db, error.text);
            _exit(1);
        }
        zvr_report_query_entries(db, error);
        _exit(0);
    }
    *memfd = fd;
    return pid;
}

// Maps what a loader that exited 0 wrote. Returns 0 or -1.
int map_loaded(const char *db, int fd, ZvrLoaded *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        fprintf(stderr, "zvrated: database %s not loaded: empty index\n", db);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        fprintf(stderr, "zvrated: database %s not loaded: mmap: %s\n", db, strerror(errno));
        return -1;
    }
    ZvrLoaded loaded;
    loaded.map = map;
    loaded.size = size;
    loaded.mapped = size;
    if (zvr_index_open(map, size, &loaded.index) != 0) {
        fprintf(stderr, "zvrated: database %s not loaded: damaged index\n", db);
        munmap(map, size);
        return -1;
    }
    *out = loaded;
    return 0;
}

constexpr size_t kHuge = 2u << 20;
constexpr size_t kCopyStep = 4u << 20; // bytes copied per turn of the loop

// An anonymous region for `size` bytes, aligned for huge pages when large.
void *huge_region(size_t size, size_t *mapped)
{
    size_t len = (size + kHuge - 1) & ~(kHuge - 1);
    void *raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kHuge - 1) & ~static_cast<uintptr_t>(kHuge - 1);
    if (aligned > start) munmap(raw, aligned - start);
    if (start + kHuge > aligned) munmap(reinterpret_cast<void *>(aligned + len), start + kHuge - aligned);
    void *p = reinterpret_cast<void *>(aligned);
    madvise(p, len, MADV_HUGEPAGE);
    *mapped = len;
    return p;
}

// Moving a mapped index into memory of the process's own.
struct Copy {
    ZvrLoaded from;
    unsigned char *to = nullptr;
    size_t mapped = 0;
    size_t done = 0;
    int64_t started = 0;
    bool active = false;

    bool start(const ZvrLoaded &source, int64_t when)
    {
        void *p = huge_region(source.size, &mapped);
        if (!p) return false;
        from = source;
        to = static_cast<unsigned char *>(p);
        done = 0;
        started = when;
        active = true;
        return true;
    }

    // Copies one step; true when the copy is whole and `out` holds it.
    bool step(size_t bytes, ZvrLoaded *out)
    {
        size_t n = from.size - done < bytes ? from.size - done : bytes;
        memcpy(to + done, static_cast<const unsigned char *>(from.map) + done, n);
        done += n;
        if (done < from.size) return false;
        munmap(from.map, from.mapped);
        active = false;
        mprotect(to, mapped, PROT_READ);
        ZvrLoaded copy;
        copy.map = to;
        copy.size = from.size;
        copy.mapped = mapped;
        if (zvr_index_open(to, from.size, &copy.index) != 0) {
            munmap(to, mapped);
            return false;
        }
        *out = copy;
        return true;
    }
};

void report_loaded(const char *db, const ZvrLoaded &l, int64_t ms)
{
    const ZvrIndexHeader &h = *l.index.header;
    uint64_t entries = static_cast<uint64_t>(h.domain_entries) + h.url_entries;
    fprintf(stderr,
            "zvrated: database %s ready: %u domains, %u urls, %u categories, %u lines skipped; "
            "index %zu bytes (%.1f bytes per entry), %lld ms\n",
            db, h.domain_entries, h.url_entries, h.categories, h.skipped_lines, l.size,
            entries ? static_cast<double>(l.size) / static_cast<double>(entries) : 0.0,
            static_cast<long long>(ms));
}

// --- Repeated log lines -------------------------------------------------

// One kind of line that may repeat: printed at most once per interval; the
// lines left out in between are counted and reported with the next one, or
// on their own once the interval has passed.
struct Repeated {
    const char *what;      // "connections refused", for the count line
    int64_t quiet_until = 0;
    unsigned left_out = 0;

    explicit Repeated(const char *w) : what(w) {}

    static constexpr int64_t kIntervalMs = 10000;

    // True when the caller may print its line now.
    bool may_print(int64_t now)
    {
        if (now < quiet_until) {
            ++left_out;
            return false;
        }
        flush(now);
        quiet_until = now + kIntervalMs;
        return true;
    }

    void flush(int64_t now)
    {
        if (left_out == 0 || now < quiet_until) return;
        fprintf(stderr, "zvrated: %u more %s in the last %lld s\n", left_out, what,
                static_cast<long long>(kIntervalMs / 1000));
        left_out = 0;
    }
};

// --- Connections per sender -------------------------------------------

// Counts of open connections by source address: open addressing over a
// power-of-two table at most half full (one slot per record, doubled), a
// count of 0 is an empty slot, and removal shifts the run back so that no
// tombstones build up.
struct Senders {
    struct Slot {
        uint32_t address;
        uint32_t count;
    };
    Slot *slots = nullptr;
    uint32_t mask = 0;

    bool init(int records)
    {
        uint32_t size = 16;
        while (size < static_cast<uint32_t>(records) * 2) size <<= 1;
        slots = static_cast<Slot *>(calloc(size, sizeof(Slot)));
        mask = size - 1;
        return slots != nullptr;
    }

    static uint32_t hash(uint32_t a)
    {
        a ^= a >> 16;
        a *= 0x7feb352dU;
        a ^= a >> 15;
        return a;
    }

    uint32_t find(uint32_t address) const
    {
        uint32_t i = hash(address) & mask;
        while (slots[i].count != 0 && slots[i].address != address) i = (i + 1) & mask;
        return i;
    }

    uint32_t count(uint32_t address) const { return slots[find(address)].count; }

    void add(uint32_t address)
    {
        Slot &s = slots[find(address)];
        s.address = address;
        ++s.count;
    }

    void remove(uint32_t address)
    {
        uint32_t i = find(address);
        if (slots[i].count == 0) return;
        if (--slots[i].count != 0) return;
        // Backward shift: move later members of the run into the hole.
        uint32_t hole = i;
        for (uint32_t j = (i + 1) & mask; slots[j].count != 0; j = (j + 1) & mask) {
            uint32_t home = hash(slots[j].address) & mask;
            // j may fill the hole only if its home is not between hole and j.
            bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots[hole] = slots[j];
                slots[j].count = 0;
                hole = j;
            }
        }
    }
};

// --- Connections ------------------------------------------------------

Conn *conn_of(llhttp_t *p) { return static_cast<Conn *>(p->data); }

int on_message_begin(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->target_len = 0;
    c->target_long = false;
    c->header_bytes = 0;
    return 0;
}

int on_url(llhttp_t *p, const char *at, size_t n)
{
    Conn *c = conn_of(p);
    if (n > sizeof c->target - c->target_len) {
        c->target_long = true;
        return -1;
    }
    memcpy(c->target + c->target_len, at, n);
    c->target_len += n;
    return 0;
}

int on_header_bytes(llhttp_t *p, const char *, size_t n)
{
    Conn *c = conn_of(p);
    c->header_bytes += n;
    if (c->header_bytes > kMaxHeaderBytes) {
        c->headers_long = true;
        return -1;
    }
    return 0;
}

int on_message_complete(llhttp_t *p)
{
    Conn *c = conn_of(p);
    c->complete = true;
    c->keep_alive = llhttp_should_keep_alive(p) != 0;
    c->is_get = llhttp_get_method(p) == HTTP_GET;
    return HPE_PAUSED;
}

llhttp_settings_t g_settings;

void settings_init()
{
    llhttp_settings_init(&g_settings);
    g_settings.on_message_begin = on_message_begin;
    g_settings.on_url = on_url;
    g_settings.on_header_field = on_header_bytes;
    g_settings.on_header_value = on_header_bytes;
    g_settings.on_message_complete = on_message_complete;
}

struct Loop {
    const ZvrOptions &opt;
    Conn *conns;
    int used = 0;
    ZvrLoaded db;

    explicit Loop(const ZvrOptions &o) : opt(o), conns(nullptr), max_connections(o.max_connections) {}

    Senders senders;
    int per_address = 0; // 0: no limit
    Repeated refused{"connections refused over their sender's share"};
    Repeated no_fds{"accepts put off for want of descriptors"};

    void close_conn(Conn &c)
    {
        close(c.fd);
        c.fd = -1;
        c.state = State::free;
        senders.remove(c.peer);
        --used;
    }

    void start_reading(Conn &c, int64_t now)
    {
        c.state = State::reading;
        c.in_request = false;
        c.complete = false;
        c.target_long = false;
        c.headers_long = false;
        c.deadline = now + opt.timeout_seconds * 1000LL;
    }

    int max_connections;
    int64_t accept_after = 0; // out of descriptors: the queue waits until then

    void accept_all(int64_t now)
    {
        while (used < max_connections) {
            struct sockaddr_in from;
            socklen_t from_len = sizeof from;
            memset(&from, 0, sizeof from);
            int fd = accept4(g_listen_fd, reinterpret_cast<sockaddr *>(&from), &from_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // EAGAIN, or a connection gone before we took it; without
                // descriptors the listening socket stays readable, so it is
                // left alone for a moment instead of being polled hot.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    accept_after = now + 100;
                    if (no_fds.may_print(now))
                        fprintf(stderr, "zvrated: cannot accept (%s): %d connections open, trying again in 100 ms\n",
                                strerror(errno), used);
                }
                return;
            }
            uint32_t peer = from.sin_addr.s_addr;
            if (per_address > 0 && senders.count(peer) >= static_cast<uint32_t>(per_address)) {
                char refusal[160];
                size_t n = zvr_write_answer(503, nullptr, false, refusal, sizeof refusal);
                send(fd, refusal, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                close(fd);
                if (refused.may_print(now)) {
                    uint32_t a = peer;
                    fprintf(stderr, "zvrated: %u.%u.%u.%u holds its %d connections, refusing more\n", a & 255,
                            (a >> 8) & 255, (a >> 16) & 255, a >> 24, per_address);
                }
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn *c = nullptr;
            for (int i = 0; i < max_connections; ++i)
                if (conns[i].state == State::free) {
                    c = &conns[i];
                    break;
                }
            c->fd = fd;
            c->peer = peer;
            senders.add(peer);
            llhttp_init(&c->parser, HTTP_REQUEST, &g_settings);
            c->parser.data = c;
            c->in_off = c->in_len = 0;
            ++used;
            start_reading(*c, now);
            // Until its first byte, a new connection has the shorter time.
            int silent = opt.silent_seconds < opt.timeout_seconds ? opt.silent_seconds : opt.timeout_seconds;
            c->deadline = now + silent * 1000LL;
            c->silent = true;
        }
    }

    void answer(Conn &c, int status_only)
    {
        int status = 0;
        if (status_only) {
            c.out_len = zvr_write_answer(status_only, nullptr, false, c.out, sizeof c.out);
            c.keep_alive = false;
        } else {
            c.out_len = zvr_answer_request(db.index, c.is_get, c.target, c.target_len, c.keep_alive, c.out,
                                           sizeof c.out, &status);
        }
        c.out_sent = 0;
        c.state = State::writing;
    }

    // Feeds what is buffered to the parser; stops at the end of a request.
    void parse(Conn &c)
    {
        if (c.in_off >= c.in_len) return;
        c.in_request = true;
        const char *start = c.in + c.in_off;
        llhttp_errno_t err = llhttp_execute(&c.parser, start, c.in_len - c.in_off);
        if (err == HPE_OK) {
            c.in_off = c.in_len = 0;
            return;
        }
        if (err == HPE_PAUSED && c.complete) {
            const char *pos = llhttp_get_error_pos(&c.parser);
            c.in_off += pos ? static_cast<size_t>(pos - start) : c.in_len - c.in_off;
            llhttp_resume(&c.parser);
            answer(c, 0);
            return;
        }
        answer(c, c.target_long ? 414 : 400);
    }

    void on_readable(Conn &c, int64_t now)
    {
        if (c.state == State::draining) {
            char sink[1024];
            ssize_t n = recv(c.fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_conn(c);
            return;
        }
        if (c.state != State::reading) return;
        if (c.in_off >= c.in_len) c.in_off = c.in_len = 0;
        ssize_t n = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) close_conn(c);
            return;
        }
        if (n == 0) {
            // The client went away: a half request gets no answer.
            close_conn(c);
            return;
        }
        c.in_len += static_cast<size_t>(n);
        if (c.silent) {
            c.silent = false;
            c.deadline = now + opt.timeout_seconds * 1000LL;
        }
        parse(c);
        if (c.state == State::writing) on_writable(c, now);
    }

    void on_writable(Conn &c, int64_t now)
    {
        while (c.state == State::writing) {
            while (c.out_sent < c.out_len) {
                ssize_t n = send(c.fd, c.out + c.out_sent, c.out_len - c.out_sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) return;
                    close_conn(c);
                    return;
                }
                c.out_sent += static_cast<size_t>(n);
            }
            if (!c.keep_alive) {
                shutdown(c.fd, SHUT_WR);
                c.state = State::draining;
                c.deadline = now + kDrainMs;
                return;
            }
            // The next request, perhaps already buffered.
            start_reading(c, now);
            if (c.in_off < c.in_len) parse(c);
        }
    }

    void on_deadline(Conn &c)
    {
        if (c.state == State::reading && c.in_request) {
            c.out_len = zvr_write_answer(408, nullptr, false, c.out, sizeof c.out);
            send(c.fd, c.out, c.out_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close_conn(c);
    }
};

bool write_small_file(const char *path, const char *text)
{
    char tmp[4200];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return false;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t n = strlen(text);
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    ok = (close(fd) == 0) && ok;
    return ok && rename(tmp, path) == 0;
}

} // namespace

int zvr_load_blocking(const char *db, ZvrLoaded *out)
{
    int64_t start = now_ms();
    int fd = -1;
    pid_t pid = start_loader(db, &fd);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    int rc = -1;
    ZvrLoaded mapped;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && map_loaded(db, fd, &mapped) == 0) {
        Copy copy;
        if (!copy.start(mapped, 0)) {
            *out = mapped; // no memory for a copy: serve from the mapping itself
            rc = 0;
        } else if (copy.step(mapped.size, out)) {
            rc = 0;
        }
    }
    else if (!WIFEXITED(status))
        fprintf(stderr, "zvrated: database %s not loaded: the loader died of signal %d\n", db, WTERMSIG(status));
    close(fd);
    if (rc == 0) report_loaded(db, *out, now_ms() - start);
    return rc;
}

int zvr_serve(const ZvrOptions &opt)
{
    settings_init();
    if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        fprintf(stderr, "zvrated: pipe: %s\n", strerror(errno));
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Loop loop(opt);
    // Every connection is a descriptor: make room for them, or serve fewer.
    struct rlimit limit;
    rlim_t need = static_cast<rlim_t>(opt.max_connections) + 32;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < need) {
        limit.rlim_cur = limit.rlim_max < need ? limit.rlim_max : need;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < need) {
            loop.max_connections = limit.rlim_cur > 33 ? static_cast<int>(limit.rlim_cur - 32) : 1;
            fprintf(stderr, "zvrated: %d connections at most (descriptor limit %lu)\n", loop.max_connections,
                    static_cast<unsigned long>(limit.rlim_cur));
        }
    }
    if (zvr_load_blocking(opt.db, &loop.db) != 0) {
        fprintf(stderr, "zvrated: no database to serve, stopping\n");
        return 1;
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opt.port);
    addr.sin_addr.s_addr = opt.address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
        fprintf(stderr, "zvrated: cannot listen on port %u: %s\n", opt.port, strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen);
    unsigned port = ntohs(addr.sin_port);
    g_listen_fd = fd;

    loop.conns = static_cast<Conn *>(calloc(static_cast<size_t>(loop.max_connections), sizeof(Conn)));
    struct pollfd *fds =
        static_cast<struct pollfd *>(calloc(static_cast<size_t>(loop.max_connections) + 2, sizeof(struct pollfd)));
    int *which = static_cast<int *>(calloc(static_cast<size_t>(loop.max_connections) + 2, sizeof(int)));
    if (!loop.conns || !fds || !which || !loop.senders.init(loop.max_connections)) {
        fprintf(stderr, "zvrated: out of memory for %d connections\n", loop.max_connections);
        return 1;
    }
    for (int i = 0; i < loop.max_connections; ++i) loop.conns[i].fd = -1;
    loop.per_address = opt.per_address >= 0 ? opt.per_address
                                            : (loop.max_connections / 10 > 0 ? loop.max_connections / 10 : 1);
    g_conns = loop.conns;
    g_conn_count = loop.max_connections;

    char text[32];
    if (opt.pid_file) {
        snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        if (!write_small_file(opt.pid_file, text))
            fprintf(stderr, "zvrated: cannot write %s: %s\n", opt.pid_file, strerror(errno));
    }
    if (opt.port_file) {
        snprintf(text, sizeof text, "%u\n", port);
        write_small_file(opt.port_file, text);
    }
    fprintf(stderr, "zvrated: listening on %u.%u.%u.%u:%u\n", opt.address & 255, (opt.address >> 8) & 255,
            (opt.address >> 16) & 255, opt.address >> 24, port);

    Loader loader;
    Copy copy;
    bool reload_again = false;
    while (!g_stop) {
        int64_t now = now_ms();
        if (g_hup) {
            g_hup = 0;
            if (loader.pid > 0 || copy.active) {
                reload_again = true;
            } else {
                fprintf(stderr, "zvrated: loading database %s again\n", opt.db);
                loader.pid = start_loader(opt.db, &loader.fd);
                loader.started = now;
            }
        }
        if (g_chld) {
            g_chld = 0;
            int status = 0;
            if (loader.pid > 0 && waitpid(loader.pid, &status, WNOHANG) == loader.pid) {
                ZvrLoaded fresh;
                bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && map_loaded(opt.db, loader.fd, &fresh) == 0;
                close(loader.fd);
                loader.pid = -1;
                loader.fd = -1;
                if (ok && !copy.start(fresh, loader.started)) {
                    // No memory for a copy: serve from the mapping itself.
                    munmap(loop.db.map, loop.db.mapped);
                    loop.db = fresh;
                    report_loaded(opt.db, loop.db, now - loader.started);
                } else if (!ok) {
                    if (!WIFEXITED(status))
                        fprintf(stderr, "zvrated: the loader died of signal %d\n", WTERMSIG(status));
                    fprintf(stderr, "zvrated: keeping the database loaded before (%u domains, %u urls)\n",
                            loop.db.index.header->domain_entries, loop.db.index.header->url_entries);
                }
            }
            while (waitpid(-1, &status, WNOHANG) > 0) {
            }
        }
        if (copy.active) {
            ZvrLoaded fresh;
            if (copy.step(kCopyStep, &fresh)) {
                munmap(loop.db.map, loop.db.mapped);
                loop.db = fresh;
                report_loaded(opt.db, loop.db, now_ms() - copy.started);
            } else if (!copy.active) {
                fprintf(stderr, "zvrated: database %s not loaded: the copy is damaged\n", opt.db);
            }
        }
        loop.refused.flush(now);
        loop.no_fds.flush(now);
        if (reload_again && loader.pid < 0 && !copy.active) {
            reload_again = false;
            g_hup = 1;
            continue;
        }

        int n = 0;
        fds[n] = {g_signal_pipe[0], POLLIN, 0};
        which[n++] = -1;
        int64_t next = now + 60000;
        if (loop.accept_after > now) next = loop.accept_after;
        const Repeated *repeated[] = {&loop.refused, &loop.no_fds};
        for (const Repeated *r : repeated)
            if (r->left_out && r->quiet_until < next) next = r->quiet_until;
        for (int i = 0; i < loop.max_connections; ++i) {
            Conn &c = loop.conns[i];
            if (c.state == State::free) continue;
            if (c.deadline <= now) {
                loop.on_deadline(c);
                continue;
            }
            if (c.deadline < next) next = c.deadline;
            fds[n] = {c.fd, static_cast<short>(c.state == State::writing ? POLLOUT : POLLIN), 0};
            which[n++] = i;
        }
        // After the deadlines: a connection closed just now frees a record.
        if (loop.used < loop.max_connections && loop.accept_after <= now) {
            fds[n] = {g_listen_fd, POLLIN, 0};
            which[n++] = -2;
        }
        int wait = copy.active ? 0 : static_cast<int>(next - now) + 1;
        int ready = poll(fds, static_cast<nfds_t>(n), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "zvrated: poll: %s\n", strerror(errno));
            break;
        }
        now = now_ms();
        for (int k = 0; k < n && ready > 0; ++k) {
            if (!fds[k].revents) continue;
            --ready;
            if (which[k] == -1) {
                char sink[64];
                while (read(g_signal_pipe[0], sink, sizeof sink) > 0) {
                }
            } else if (which[k] == -2) {
                loop.accept_all(now);
            } else {
                Conn &c = loop.conns[which[k]];
                if (c.state == State::free || c.fd != fds[k].fd) continue;
                if (c.state == State::writing) loop.on_writable(c, now);
                else loop.on_readable(c, now);
            }
        }
    }

    fprintf(stderr, "zvrated: stopping\n");
    if (loader.pid > 0) {
        kill(loader.pid, SIGKILL);
        waitpid(loader.pid, nullptr, 0);
    }
    for (int i = 0; i < loop.max_connections; ++i)
        if (loop.conns[i].state != State::free) loop.close_conn(loop.conns[i]);
    close(g_listen_fd);
    g_listen_fd = -1;
    g_conns = nullptr;
    g_conn_count = 0;
    free(loop.conns);
    free(loop.senders.slots);
    free(fds);
    free(which);
    munmap(loop.db.map, loop.db.mapped);
    if (copy.active) {
        munmap(copy.from.map, copy.from.mapped);
        munmap(copy.to, copy.mapped);
    }
    if (opt.pid_file) unlink(opt.pid_file);
    return 0;
}
