// zvbench - what one request decision costs, and what its shared-block
// operations cost, beside floors: the very system calls each one makes, in
// the same order, with no work between them. The ratio operation / floor is
// the price of our own code. Before the table the program traces one
// cached decision and each floor (ptrace) and prints their system calls, so
// that a floor that no longer makes exactly the operation's calls shows.
// After the table it prints every ratio, and the throughput of one and of
// eight processes deciding at once.
//
// The program moves itself into a private IPC namespace (and a private
// network namespace with loopback up) before anything else, and works in
// its own ZV_ROOT folder, so it never meets the router's keys, files or
// network. It must run as root (or where user namespaces are allowed).
//
//   zvbench [--cgi] [Google Benchmark flags]    e.g. --benchmark_min_time=0.3
//   --cgi: also run bench/cgi_callgrind.sh on this build at the end.
#include "zvClientInfo.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
uint32_t g_client = 0;
pid_t g_server = -1;
uint16_t g_server_port = 0;
bool g_run_cgi = false;

void fail(const char *what)
{
    perror(what);
    exit(2);
}

void private_namespaces()
{
    if (unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0) fail("zvbench: private IPC and network namespaces");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) fail("zvbench: loopback");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) fail("zvbench: loopback up");
    close(fd);

    char root[] = "/tmp/zvbench.XXXXXX";
    if (!mkdtemp(root)) fail("zvbench: root folder");
    setenv("ZV_ROOT", root, 1);
    mkdir((std::string(root) + "/etc").c_str(), 0755);
    mkdir((std::string(root) + "/var").c_str(), 0755);
    mkdir((std::string(root) + "/var/run").c_str(), 0755);
    // The router's time settings, as a decision reads them.
    auto put = [&](const char *name, const char *text) {
        FILE *f = fopen((std::string(root) + name).c_str(), "w");
        if (!f) fail("zvbench: time file");
        fputs(text, f);
        fclose(f);
    };
    put("/etc/TZ", "UTC0\n");
    put("/etc/Daylight", "0\n");
}

// A stand-in rating server on loopback: a forked child that answers every
// request with one canned rating and closes.
void start_rating_server()
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 128) != 0)
        fail("zvbench: rating server");
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    g_server_port = ntohs(a.sin_port);
    g_server = fork();
    if (g_server < 0) fail("zvbench: fork");
    if (g_server > 0) {
        close(lfd);
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n<DomC>1B</DomC>\r\n";
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        char req[4096];
        size_t got = 0;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = recv(fd, req + got, sizeof req - 1 - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            req[got] = '\0';
            if (strstr(req, "\r\n\r\n") || got + 1 >= sizeof req) break;
        }
        ssize_t w = send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        (void)w;
        close(fd);
    }
}

void stop_rating_server()
{
    if (g_server > 0) {
        kill(g_server, SIGKILL);
        waitpid(g_server, nullptr, 0);
    }
}

void configure(int cache_size)
{
    struct UrlFilterConfig &c = UrlFilterConfig;
    memset(&c, 0, sizeof c);
    strcpy(c.vendor_id, "Talvoro02");
    strcpy(c.second_id, ZV_SECOND_ID_DEFAULT);
    strcpy(c.user_id, "-");
    strcpy(c.origin_protocol, "0");
    strcpy(c.url_filter_host, "127.0.0.1");
    c.url_filter_enable = 1;
    c.url_filter_host_port = g_server_port;
    c.url_cache_size = cache_size;
    c.url_cache_expire_time = 259200;
    c.url_rating_timeout = 3;
    c.idle_timeout = 1800;
    // Preset 0's categories, filtering at every hour.
    zv_category_list_to_flags(c.default_profile.category_flags, "000102030405060708091425", 24);
    zv_category_flags_to_list(c.default_profile.service_list, c.default_profile.category_flags);
    memset(c.default_profile.schedule, 0xFF, sizeof c.default_profile.schedule);
}

// A cache of n entries, created afresh (a segment of another size cannot
// be reused under the same key).
void fresh_cache(int n)
{
    int id = shmget(ZV_CACHE_SHM_KEY, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (zvUrlCacheInit(n) != 0) {
        fprintf(stderr, "zvbench: cache of %d entries cannot be set up\n", n);
        exit(2);
    }
}

// A full cache of n entries, written straight into the segment in its
// shared layout (inserting 65535 entries one operation at a time takes
// minutes: every operation attaches the segment afresh and pays a page
// fault for each node its chain walk touches). Node k holds the key
// key_of(k) in bucket k % 26; chains and the recency list run in k order.
// Where the cached decision's page lies in the "s" chain: at its head, or
// in the middle (the chain walk the lookup makes grows with n).
enum Place { kChainHead = 0, kChainMiddle = 1 };
Place g_place = kChainMiddle;

std::string key_of(int k, int n)
{
    int page = g_place == kChainHead ? 18 : 18 + 26 * (n / 52);
    if (k == page) return "school.example/lessons/today";
    char key[ZV_CACHE_KEY_SIZE];
    snprintf(key, sizeof key, "%c%05d.example/index.html", 'a' + k % 26, k);
    return key;
}

void full_cache(int n)
{
    fresh_cache(n);
    const int size = n * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE;
    int id = shmget(ZV_CACHE_SHM_KEY, size, 0);
    auto *base = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    if (id < 0 || base == reinterpret_cast<unsigned char *>(-1)) fail("zvbench: cache segment");
    auto offset = [](int k) { return static_cast<int32_t>(ZV_CACHE_HEADER_SIZE + k * ZV_CACHE_NODE_SIZE); };
    auto *h = reinterpret_cast<UrlCacheHeader *>(base);
    memset(base, 0, static_cast<size_t>(size));
    int32_t last_in_bucket[ZV_CACHE_BUCKETS] = {};
    const int32_t expire = static_cast<int32_t>(time(nullptr)) + 259200;
    for (int k = 0; k < n; ++k) {
        auto *x = reinterpret_cast<UrlCacheNode *>(base + offset(k));
        std::string key = key_of(k, n);
        strncpy(x->key, key.c_str(), sizeof x->key - 1);
        x->expire_time = expire;
        x->categories[0] = 0x1B;
        int b = k % 26;
        if (last_in_bucket[b])
            reinterpret_cast<UrlCacheNode *>(base + last_in_bucket[b])->chain_next = offset(k);
        else
            h->buckets[b] = offset(k);
        last_in_bucket[b] = offset(k);
        x->lru_prev = k ? offset(k - 1) : 0;
        x->lru_next = k + 1 < n ? offset(k + 1) : 0;
    }
    h->lru_head = offset(0);
    h->lru_tail = offset(n - 1);
    h->free_head = 0;
    shmdt(base);
    uint16_t rating, cats[4];
    if (zvQueryUrlCache(n, key_of(n - 1, n).c_str(), 259200, &rating, cats) != 0) {
        fprintf(stderr, "zvbench: the filled cache of %d entries does not answer\n", n);
        exit(2);
    }
}

long minor_faults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

int cached_decision()
{
    RatingResult r;
    return zvUrlFilterCheck(g_client, "/lessons/today?week=3", "school.example", "80", &r);
}

// (1) A decision answered from the cache: the pause check in the client
// table, the time files, the cache's check and lookup, and the count; with
// a full cache, the page at its chain's head (0) or in its middle (1).
void BM_DecisionCached(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    g_place = static_cast<Place>(state.range(1));
    configure(n);
    full_cache(n);
    long faults = minor_faults();
    for (auto _ : state) {
        int code = cached_decision();
        if (code != ZV_DECISION_ALLOW) state.SkipWithError("not answered from the cache");
        benchmark::DoNotOptimize(code);
    }
    // Page faults per decision: each operation maps its block afresh.
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
    g_place = kChainMiddle;
}
BENCHMARK(BM_DecisionCached)->Args({500, kChainHead})->Args({65535, kChainHead})->Args({500, kChainMiddle})->Args({65535, kChainMiddle});

// (2) A decision that rates remotely against the loopback stand-in, and
// caches the answer (every iteration asks for a new URL).
void BM_DecisionRemote(benchmark::State &state)
{
    configure(500);
    full_cache(500);
    RatingResult r;
    char path[64];
    long i = 0;
    for (auto _ : state) {
        snprintf(path, sizeof path, "/page/%ld", i++);
        int code = zvUrlFilterCheck(g_client, path, "school.example", "80", &r);
        if (code != ZV_DECISION_ALLOW) state.SkipWithError("remote rating failed");
    }
}
BENCHMARK(BM_DecisionRemote)->UseRealTime();

// (3) Cache hits in a full cache, keys spread over all first letters,
// every key looked up in turn.
void BM_CacheQueryHit(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    full_cache(n);
    std::vector<std::string> keys;
    for (int k = 0; k < n; ++k) keys.push_back(key_of(k, n));
    size_t next = 0;
    uint16_t rating, out[4];
    for (auto _ : state) {
        if (zvQueryUrlCache(n, keys[next].c_str(), 259200, &rating, out) != 0)
            state.SkipWithError("lookup missed");
        next = (next + 7919) % keys.size();
    }
}
BENCHMARK(BM_CacheQueryHit)->Arg(500)->Arg(65535);

// Parts of a cached decision, to show where its time goes: the client
// table lookup of the pause check, and the cache's diagnostic walk that
// runs before every lookup.
void BM_PartClientLookup(benchmark::State &state)
{
    uint8_t mac[6];
    ClientRecord record;
    for (auto _ : state) {
        if (IP_MAC(&g_client, mac) != 0 || zvci_GetClient(mac, &record) != 0)
            state.SkipWithError("client not found");
    }
}
BENCHMARK(BM_PartClientLookup);

void BM_PartCacheDump(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    full_cache(n);
    for (auto _ : state) zvDumpUrlCache(n, 3);
}
BENCHMARK(BM_PartCacheDump)->Arg(500)->Arg(65535);

// (4) One count in the statistics block.
void BM_StatisticCount(benchmark::State &state)
{
    configure(500);
    for (auto _ : state)
        zvAddUrlFilterStatisticCount(0x27, gZvUrlFilterDefinedCatMap,
                                     UrlFilterConfig.default_profile.category_flags, "", 0);
}
BENCHMARK(BM_StatisticCount);

// ---- Floors: the system calls of each operation, in its order, no work.

// The lock is first tried without waiting, as the library does.
const struct sembuf kLock = {0, -1, SEM_UNDO | IPC_NOWAIT};
const struct sembuf kUnlock = {0, 1, SEM_UNDO};

// One cache operation (its lock's set exists): the segment looked up and
// mapped, the lock's set looked up, a timed wait, the unlock, the
// unmapping.
void floor_cache_operation(int n)
{
    int shm = shmget(ZV_CACHE_SHM_KEY, n * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE, 0);
    void *p = shmat(shm, nullptr, 0);
    int sem = semget(ZV_CACHE_SEM_KEY, 1, 0);
    struct sembuf lock = kLock, unlock = kUnlock;
    semop(sem, &lock, 1);
    semop(sem, &unlock, 1);
    shmdt(p);
}

// One statistics operation (nobody else counting): the lock's set created
// and given its value, the wait, then removed while held.
void floor_statistic_operation()
{
    int shm = shmget(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, 0);
    void *p = shmat(shm, nullptr, 0);
    int sem = semget(ZV_STAT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
    semctl(sem, 0, SETVAL, 1);
    struct sembuf lock = kLock;
    semop(sem, &lock, 1);
    if (semctl(sem, 0, GETNCNT) == 0) semctl(sem, 0, IPC_RMID);
    shmdt(p);
}

std::string g_table_path, g_tz_path, g_daylight_path;

// One lookup in the client table of one client: open, shared flock, one
// read of the first record, close.
void floor_client_lookup()
{
    static ClientRecord record;
    int fd = open(g_table_path.c_str(), O_RDONLY | O_CLOEXEC);
    flock(fd, LOCK_SH);
    ssize_t got = pread(fd, &record, sizeof record, 0);
    (void)got;
    close(fd);
}

// A small file kept by the decision: only its stat, as long as it is the
// same.
void floor_kept_file(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
}

// Every system call of a cached decision in global mode, in its order:
// the pause check (address, then record), the time-zone and daylight
// files (kept: a stat each), the dump and the lookup in the cache, the
// count.
void floor_cached_decision(int n)
{
    floor_client_lookup();
    floor_client_lookup();
    floor_kept_file(g_tz_path);
    floor_kept_file(g_daylight_path);
    floor_cache_operation(n);
    floor_cache_operation(n);
    floor_statistic_operation();
}

// Only the IPC calls of the same decision.
void floor_cached_decision_ipc(int n)
{
    floor_cache_operation(n);
    floor_cache_operation(n);
    floor_statistic_operation();
}

void BM_FloorCacheOperation(benchmark::State &state)
{
    fresh_cache(500);
    for (auto _ : state) floor_cache_operation(500);
}
BENCHMARK(BM_FloorCacheOperation);

// The cache floor with k pages of the fresh mapping touched inside the
// lock (one byte read and written back in each): what the attach and
// detach of every operation add to the work, a page fault per page.
void BM_FloorCacheOperationPages(benchmark::State &state)
{
    const int pages = static_cast<int>(state.range(0));
    fresh_cache(500);
    const int size = 500 * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE;
    for (auto _ : state) {
        int shm = shmget(ZV_CACHE_SHM_KEY, size, 0);
        auto *p = static_cast<volatile unsigned char *>(shmat(shm, nullptr, 0));
        int sem = semget(ZV_CACHE_SEM_KEY, 1, 0);
        struct sembuf lock = kLock, unlock = kUnlock;
        semop(sem, &lock, 1);
        for (int k = 0; k < pages; ++k) p[k * 4096 * 3] = p[k * 4096 * 3];
        semop(sem, &unlock, 1);
        shmdt(const_cast<unsigned char *>(p));
    }
}
BENCHMARK(BM_FloorCacheOperationPages)->Arg(1)->Arg(4);

void BM_FloorStatisticOperation(benchmark::State &state)
{
    zvDumpURLStatisticCount(); // the block exists
    for (auto _ : state) floor_statistic_operation();
}
BENCHMARK(BM_FloorStatisticOperation);

void BM_FloorCachedDecisionIpc(benchmark::State &state)
{
    fresh_cache(500);
    for (auto _ : state) floor_cached_decision_ipc(500);
}
BENCHMARK(BM_FloorCachedDecisionIpc);

void BM_FloorCachedDecision(benchmark::State &state)
{
    fresh_cache(500);
    for (auto _ : state) floor_cached_decision(500);
}
BENCHMARK(BM_FloorCachedDecision);

// ---- The system calls an operation makes, traced.

struct Call {
    long nr;
    unsigned long long args[3];
};

const char *call_name(long nr)
{
    switch (nr) {
#define ZV_NAME(x)                                                                                           \
    case SYS_##x: return #x;
#ifdef SYS_open
        ZV_NAME(open)
#endif
#ifdef SYS_fstat
        ZV_NAME(fstat)
#endif
        ZV_NAME(openat) ZV_NAME(read) ZV_NAME(pread64) ZV_NAME(close) ZV_NAME(flock) ZV_NAME(newfstatat)
        ZV_NAME(shmget) ZV_NAME(shmat) ZV_NAME(shmdt) ZV_NAME(shmctl) ZV_NAME(semget) ZV_NAME(semop)
        ZV_NAME(semtimedop) ZV_NAME(semctl) ZV_NAME(mmap) ZV_NAME(munmap) ZV_NAME(brk) ZV_NAME(write)
        ZV_NAME(getpid) ZV_NAME(clock_gettime) ZV_NAME(gettimeofday) ZV_NAME(exit_group)
#undef ZV_NAME
    default: return nullptr;
    }
}

// What the call is, with the argument that tells calls of one name apart
// (semget's flags, semctl's command).
std::string describe(const Call &c)
{
    const char *name = call_name(c.nr);
    std::string text = name ? name : "syscall " + std::to_string(c.nr);
    if (c.nr == SYS_semget) text += (c.args[2] & IPC_CREAT) ? "(create)" : "(lookup)";
    if (c.nr == SYS_semctl) {
        switch (static_cast<int>(c.args[2]) & 0xff) {
        case SETVAL: text += "(SETVAL)"; break;
        case GETNCNT: text += "(GETNCNT)"; break;
        case IPC_RMID: text += "(IPC_RMID)"; break;
        case IPC_STAT: text += "(IPC_STAT)"; break;
        case GETPID: text += "(GETPID)"; break;
        case GETVAL: text += "(GETVAL)"; break;
        default: break;
        }
    }
    return text;
}

// Runs work once in a traced child (after one untraced run, so that what
// happens only the first time is not counted) and returns its calls.
template <typename Work> std::vector<Call> trace(Work work)
{
    std::vector<Call> calls;
    pid_t pid = fork();
    if (pid < 0) fail("zvbench: fork");
    if (pid == 0) {
        work();
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
        work();
        syscall(SYS_exit_group, 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status)) return calls;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        struct __ptrace_syscall_info info;
        memset(&info, 0, sizeof info);
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid,
                   reinterpret_cast<void *>(sizeof info), &info) <= 0)
            continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        long nr = static_cast<long>(info.entry.nr);
        if (nr == SYS_exit_group) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
            continue;
        }
        calls.push_back({nr, {info.entry.args[0], info.entry.args[1], info.entry.args[2]}});
    }
    waitpid(pid, &status, 0);
    return calls;
}

std::vector<std::string> names(const std::vector<Call> &calls)
{
    std::vector<std::string> out;
    for (const Call &c : calls) out.push_back(describe(c));
    return out;
}

// Prints the operation's calls beside its floor's; says whether they are
// the same sequence.
void compare(const char *what, const std::vector<Call> &operation, const std::vector<Call> &floor)
{
    std::vector<std::string> a = names(operation), b = names(floor);
    printf("%s: %zu system calls, floor %zu: %s\n", what, a.size(), b.size(),
           a == b ? "the same sequence" : "DIFFERENT");
    size_t rows = std::max(a.size(), b.size());
    for (size_t i = 0; i < rows; ++i)
        printf("  %2zu  %-22s %s\n", i + 1, i < a.size() ? a[i].c_str() : "-", i < b.size() ? b[i].c_str() : "-");
}

void print_system_calls()
{
    g_place = kChainHead;
    configure(500);
    full_cache(500);
    uint16_t rating, cats[4];
    compare("cached decision", trace([] { cached_decision(); }), trace([] { floor_cached_decision(500); }));
    compare("cache hit", trace([&] { zvQueryUrlCache(500, "school.example/lessons/today", 259200, &rating, cats); }),
            trace([] { floor_cache_operation(500); }));
    compare("statistics count", trace([] {
                zvAddUrlFilterStatisticCount(0x27, gZvUrlFilterDefinedCatMap,
                                             UrlFilterConfig.default_profile.category_flags, "", 0);
            }),
            trace([] { floor_statistic_operation(); }));
    printf("\n");
    g_place = kChainMiddle;
    fflush(stdout);
}

// ---- Decisions of several processes at once.

// Decisions per second of `processes` processes deciding for `seconds`,
// each on its own; the count is summed through a shared mapping.
template <typename Work> double throughput(int processes, double seconds, Work work)
{
    auto *counts = static_cast<long *>(
        mmap(nullptr, sizeof(long) * 64, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (counts == MAP_FAILED) fail("zvbench: mmap");
    int go[2];
    if (pipe(go) != 0) fail("zvbench: pipe");
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid < 0) fail("zvbench: fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(1); // starts when the pipe closes
            struct timespec t0, t;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            long done = 0;
            for (;;) {
                for (int i = 0; i < 16; ++i)
                    if (!work()) _exit(2);
                done += 16;
                clock_gettime(CLOCK_MONOTONIC, &t);
                if ((t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9 >= seconds) break;
            }
            counts[p] = done;
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    long total = 0;
    for (int p = 0; p < processes; ++p) total += counts[p];
    munmap(counts, sizeof(long) * 64);
    return ok ? static_cast<double>(total) / seconds : 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of one process, then eight, interleaved; medians.
template <typename Work> void scaling(const char *what, Work work, bool goal)
{
    std::vector<double> one, eight;
    for (int round = 0; round < 5; ++round) {
        one.push_back(throughput(1, 0.4, work));
        eight.push_back(throughput(8, 0.4, work));
    }
    double a = median(one), b = median(eight);
    printf("  %-28s %10.0f %10.0f %8.2f%s\n", what, a, b, a > 0 ? b / a : 0.0, goal ? "   (goal >= 5)" : "");
}

void print_throughput()
{
    g_place = kChainHead;
    configure(500);
    full_cache(500);
    printf("\nOperations per second, 1 and 8 processes at once (500 entries; medians of 5 interleaved rounds of "
           "0.4 s; %ld processors online):\n",
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("  %-28s %10s %10s %8s\n", "", "1", "8", "8 / 1");
    scaling("cached decision", [] { return cached_decision() == ZV_DECISION_ALLOW; }, true);
    uint8_t mac[6];
    static ClientRecord record;
    scaling("client table lookups", [&] { return IP_MAC(&g_client, mac) == 0 && zvci_GetClient(mac, &record) == 0; },
            false);
    scaling("schedule test", [] { return zv_is_now_in_time_setting(UrlFilterConfig.default_profile.schedule) == 1; },
            false);
    uint16_t rating, cats[4];
    scaling("cache dump and hit", [&] {
        zvDumpUrlCache(500, 3);
        return zvQueryUrlCache(500, "school.example/lessons/today", 259200, &rating, cats) == 0;
    }, false);
    scaling("statistics count", [] {
        zvAddUrlFilterStatisticCount(0x27, gZvUrlFilterDefinedCatMap, UrlFilterConfig.default_profile.category_flags,
                                     "", 0);
        return true;
    }, false);
    g_place = kChainMiddle;
}

// Prints, after the table, how many floors each measured operation costs.
// A cached decision makes two cache operations (dump, lookup) and one
// statistics operation, so its floor is 2 cache floors + 1 statistics floor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved run reads as plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With --benchmark_repetitions the median stands for the run.
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || !(median || r.run_type == Run::RT_Iteration)) continue;
            std::string name = r.run_name.str();
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            times_[name] = r.GetAdjustedRealTime();
            auto f = r.counters.find("faults");
            if (f != r.counters.end()) faults_[name] = f->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double cache = find("BM_FloorCacheOperation"), stat = find("BM_FloorStatisticOperation");
        double ipc = find("BM_FloorCachedDecisionIpc"), all = find("BM_FloorCachedDecision");
        if (cache <= 0 || stat <= 0 || ipc <= 0 || all <= 0) return;
        printf("\nFloors: cache operation %.0f ns, statistics operation %.0f ns; cached decision: its IPC calls "
               "%.0f ns, all its calls %.0f ns\n",
               cache, stat, ipc, all);
        printf("Ratios (goal in brackets):\n");
        ratio("BM_DecisionCached/500/0", ipc, "cached decision (500) / its IPC calls with no work", "<= 1.5");
        ratio("BM_DecisionCached/500/0", all, "cached decision (500) / all its calls with no work", "<= 1.2");
        ratio2("BM_DecisionCached/65535/0", "BM_DecisionCached/500/0",
               "cached decision 65535 / 500 entries, key at its chain head", "<= 1.3");
        ratio2("BM_DecisionCached/65535/1", "BM_DecisionCached/500/1",
               "cached decision 65535 / 500 entries, key mid-chain", "");
        ratio("BM_DecisionCached/65535/0", all, "cached decision (65535, head) / all its calls", "");
        ratio("BM_DecisionRemote", all, "remote decision / cached-decision floor", "");
        ratio("BM_CacheQueryHit/500", cache, "cache hit (500) / cache floor", "");
        ratio("BM_CacheQueryHit/65535", cache, "cache hit (65535, mid-chain) / cache floor", "");
        ratio("BM_StatisticCount", stat, "statistics count / statistics floor", "");
        ratio("BM_PartCacheDump/500", cache, "cache dump (500) / cache floor", "");
        ratio("BM_PartCacheDump/65535", cache, "cache dump (65535) / cache floor", "");
        double one = find("BM_FloorCacheOperationPages/1"), four = find("BM_FloorCacheOperationPages/4");
        if (one > 0 && four > 0)
        {
            double first = one - cache, page = (four - one) / 3;
            printf("  a page first touched in a fresh mapping: %.0f ns (first), %.0f ns (each further)\n", first,
                   page);
            // Three operations map a block each (dump, lookup, count): the
            // first fault of each is a first page.
            for (const char *name : {"BM_DecisionCached/500/0", "BM_DecisionCached/65535/0"}) {
                auto f = faults_.find(name);
                double t = find(name);
                if (f == faults_.end() || t <= 0) continue;
                double firsts = std::min(f->second, 3.0);
                double with_faults = all + firsts * first + (f->second - firsts) * page;
                printf("  %s: %.1f page faults; / (all its calls + its faults, %.0f ns): %.2f\n", name, f->second,
                       with_faults, t / with_faults);
            }
        }
        fflush(stdout);
    }

private:
    double find(const std::string &name) const
    {
        for (const auto &[k, v] : times_)
            if (k == name || k.rfind(name + "/", 0) == 0) return v;
        return -1;
    }
    void ratio(const std::string &name, double floor, const char *what, const char *goal) const
    {
        double t = find(name);
        if (t > 0) printf("  %-58s %8.2f   %s\n", what, t / floor, goal);
    }
    void ratio2(const std::string &name, const std::string &base, const char *what, const char *goal) const
    {
        double b = find(base);
        if (b > 0) ratio(name, b, what, goal);
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> faults_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char **argv)
{
    private_namespaces();
    start_rating_server();
    g_client = inet_addr("192.168.0.10");
    zvci_AddClient(g_client, kMac, "bench");

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cgi") != 0) continue;
        g_run_cgi = true;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_table_path = std::string(getenv("ZV_ROOT")) + "/var/run/zvclients.tbl";
    g_tz_path = std::string(getenv("ZV_ROOT")) + "/etc/TZ";
    g_daylight_path = std::string(getenv("ZV_ROOT")) + "/etc/Daylight";
    print_system_calls();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_throughput();
    // The two CGI ratios come from callgrind runs of the installed
    // programs beside minimal C programs: with --cgi the script runs here.
    std::string script = std::string(ZV_SOURCE_DIR) + "/bench/cgi_callgrind.sh";
    std::string build = ZV_BINARY_DIR;
    printf("\nCGI programs (instructions under callgrind against minimal C programs): ");
    if (access(script.c_str(), R_OK) != 0) {
        printf("measured by bench/cgi_callgrind.sh (not in this tree)\n");
    } else if (!g_run_cgi) {
        printf("sh %s %s (or zvbench --cgi)\n", script.c_str(), build.c_str());
    } else {
        printf("\n");
        fflush(stdout);
        stop_rating_server();
        std::string command = "sh '" + script + "' '" + build + "'";
        return system(command.c_str()) == 0 ? 0 : 1;
    }
    stop_rating_server();
    return 0;
}
