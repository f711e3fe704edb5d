// zvbench - what one request decision costs, and what its shared-block
// operations cost, beside a floor: the same segment and semaphore system
// calls with no work between them. The ratio decision / floor is the price
// of our own code.
//
// The program moves itself into a private IPC namespace (and a private
// network namespace with loopback up) before anything else, and works in
// its own ZV_ROOT folder, so it never meets the router's keys, files or
// network. It must run as root (or where user namespaces are allowed).
//
//   zvbench [Google Benchmark flags]    e.g. --benchmark_min_time=0.5s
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
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

const uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
uint32_t g_client = 0;
pid_t g_server = -1;
uint16_t g_server_port = 0;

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
std::string key_of(int k, int n)
{
    // One entry in the middle of the "s" chain is the page the cached
    // decision asks for.
    if (k == 18 + 26 * (n / 52)) return "school.example/lessons/today";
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

// (1) A decision answered from the cache: the pause check in the client
// table, the cache's check and lookup, and the count; with a full cache.
void BM_DecisionCached(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    configure(n);
    full_cache(n);
    RatingResult r;
    for (auto _ : state) {
        int code = zvUrlFilterCheck(g_client, "/lessons/today?week=3", "school.example", "80", &r);
        if (code != ZV_DECISION_ALLOW) state.SkipWithError("not answered from the cache");
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_DecisionCached)->Arg(500)->Arg(65535);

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

// (5) The floor: the system calls of one cache operation (the lock's set
// exists) with no work between them.
void BM_FloorCacheOperation(benchmark::State &state)
{
    const int size = 500 * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE;
    fresh_cache(500);
    struct sembuf lock = {0, -1, SEM_UNDO}, unlock = {0, 1, SEM_UNDO};
    for (auto _ : state) {
        int shm = shmget(ZV_CACHE_SHM_KEY, size, 0);
        int sem = semget(ZV_CACHE_SEM_KEY, 1, 0);
        semop(sem, &lock, 1);
        void *p = shmat(shm, nullptr, 0);
        shmdt(p);
        semop(sem, &unlock, 1);
    }
}
BENCHMARK(BM_FloorCacheOperation);

// ... and of one statistics operation, whose lock's set is created anew
// and removed again each time.
void BM_FloorStatisticOperation(benchmark::State &state)
{
    struct sembuf lock = {0, -1, SEM_UNDO}, unlock = {0, 1, SEM_UNDO};
    int first = shmget(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, 0);
    if (first < 0) shmget(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    for (auto _ : state) {
        int shm = shmget(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, 0);
        int sem = semget(ZV_STAT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (sem < 0) sem = semget(ZV_STAT_SEM_KEY, 1, 0);
        semctl(sem, 0, SETVAL, 1);
        semop(sem, &lock, 1);
        void *p = shmat(shm, nullptr, 0);
        shmdt(p);
        semop(sem, &unlock, 1);
        if (semctl(sem, 0, GETNCNT) <= 0) semctl(sem, 0, IPC_RMID);
    }
}
BENCHMARK(BM_FloorStatisticOperation);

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
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double cache = find("BM_FloorCacheOperation"), stat = find("BM_FloorStatisticOperation");
        if (cache <= 0 || stat <= 0) return;
        double decision_floor = 2 * cache + stat;
        printf("\nFloors: cache operation %.0f ns, statistics operation %.0f ns, cached decision %.0f ns\n",
               cache, stat, decision_floor);
        ratio("BM_DecisionCached/500", decision_floor, "cached decision (500) / its floor");
        ratio("BM_DecisionCached/65535", decision_floor, "cached decision (65535) / its floor");
        ratio("BM_DecisionRemote", decision_floor, "remote decision / cached-decision floor");
        ratio("BM_CacheQueryHit/500", cache, "cache hit (500) / cache floor");
        ratio("BM_CacheQueryHit/65535", cache, "cache hit (65535) / cache floor");
        ratio("BM_StatisticCount", stat, "statistics count / statistics floor");
        ratio("BM_PartCacheDump/500", cache, "cache check walk (500) / cache floor");
        ratio("BM_PartCacheDump/65535", cache, "cache check walk (65535) / cache floor");
    }

private:
    double find(const std::string &name) const
    {
        for (const auto &[k, v] : times_)
            if (k == name || k.rfind(name + "/", 0) == 0) return v;
        return -1;
    }
    void ratio(const std::string &name, double floor, const char *what) const
    {
        double t = find(name);
        if (t > 0) printf("  %-45s %8.2f\n", what, t / floor);
    }
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    private_namespaces();
    start_rating_server();
    g_client = inet_addr("192.168.0.10");
    zvci_AddClient(g_client, kMac, "bench");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stop_rating_server();
    return 0;
}
