// Many processes use one small cache at once, in the decision's order
// (dump, lookup, on a miss dump, insert, dump) or with bare lookups and
// inserts, while the test kills them with SIGKILL at random moments, some
// inside an update. No hit may ever carry another key's values, nobody may
// hang, and afterwards the repair path leaves a sound cache that works.
#include "cache_fixture.h"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <random>

using namespace cachetest;

namespace {

constexpr int kN = 16;
constexpr int kKeyPool = 48;
constexpr int kWorkers = 4;

// Shared with the workers through an anonymous shared mapping.
struct Board {
    std::atomic<uint32_t> wrong_values;
    std::atomic<uint32_t> operations;
    std::atomic<uint32_t> repairs[1024];
    std::atomic<uint32_t> next_slot;
};

std::string pool_key(unsigned i)
{
    // Keys spread over a few buckets, with and without the three-w prefix,
    // so that chains are long and shared.
    static const char *const stems[] = {"www.alpha", "alpha", "beta", "www.beta", "9.9.9.9", "gamma"};
    return std::string(stems[i % 6]) + ".example/" + std::to_string(i);
}

[[noreturn]] void worker(Board *board, unsigned seed)
{
    alarm(60);
    uint32_t slot = board->next_slot.fetch_add(1) % 1024;
    std::mt19937 rng(seed);
    bool decision_order = seed % 2 == 0;
    for (;;) {
        std::string key = pool_key(rng() % kKeyPool);
        if (decision_order) zvDumpUrlCache(kN, 3);
        bool right = true;
        int r = query(kN, key, &right);
        if (!right) board->wrong_values.fetch_add(1);
        if (r != 0) {
            if (decision_order) zvDumpUrlCache(kN, 0);
            add(kN, key, static_cast<int>(rng() % 3)); // some go stale at once
            if (decision_order) zvDumpUrlCache(kN, 1);
        }
        board->repairs[slot].store(zv_cache_repair_count());
        board->operations.fetch_add(1);
    }
}

class CacheStressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
    }
    void TearDown() override { zvtest::clear_ipc(); }
};

TEST_F(CacheStressTest, KilledWritersLeaveARepairableCache)
{
    void *mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Board *board = new (mem) Board();

    // The daemon sets the cache up before its first decision; the lock's
    // set is created here once and never removed.
    ASSERT_EQ(zvUrlCacheInit(kN), 0);

    std::mt19937 rng(20240601);
    unsigned seed = 1;
    auto spawn = [&] {
        unsigned s = seed++;
        pid_t pid = fork();
        if (pid == 0) worker(board, s);
        return pid;
    };
    std::vector<pid_t> live;
    for (int i = 0; i < kWorkers; ++i) live.push_back(spawn());

    constexpr int kKills = 150;
    int killed = 0;
    for (int k = 0; k < kKills; ++k) {
        usleep(std::uniform_int_distribution<int>(200, 8000)(rng));
        size_t victim = std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng);
        kill(live[victim], SIGKILL);
        int status = 0;
        waitpid(live[victim], &status, 0);
        // A worker that ended any other way crashed or hung (its alarm).
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "worker status " << status;
        ++killed;
        live[victim] = spawn();
    }
    for (pid_t pid : live) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    uint32_t repairs = 0;
    for (auto &r : board->repairs) repairs += r.load();
    printf("cache stress: %u operations, %d processes killed, %u repairs seen\n", board->operations.load(),
           killed, repairs);
    EXPECT_EQ(board->wrong_values.load(), 0u);
    EXPECT_GT(board->operations.load(), 0u);

    // The repair path: one dump, in a child so that a hang shows.
    EXPECT_EQ(run_child([] { return zvDumpUrlCache(kN, 3) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(zv_cache_check(kN), 0);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(add(kN, "after" + std::to_string(i)), 0);
    for (int i = 0; i < kN; ++i) EXPECT_EQ(query(kN, "after" + std::to_string(i)), 0) << i;
    EXPECT_EQ(zv_cache_check(kN), 0);
    munmap(mem, sizeof(Board));
}

// The same work without kills: every lookup and insert keeps the lists
// whole, so no process ever needs a repair.
TEST_F(CacheStressTest, LiveWritersNeverBreakTheLists)
{
    ASSERT_EQ(zvUrlCacheInit(kN), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            std::mt19937 rng(static_cast<unsigned>(w) + 100);
            for (int i = 0; i < 3000; ++i) {
                std::string key = pool_key(rng() % kKeyPool);
                bool right = true;
                if (query(kN, key, &right) != 0) add(kN, key, static_cast<int>(rng() % 3));
                if (!right) _exit(3);
                if (i % 50 == 0 && zv_cache_check(kN) != 0) _exit(4);
            }
            _exit(zv_cache_repair_count() == 0 ? 0 : 5);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    EXPECT_EQ(zv_cache_check(kN), 0);
}

// A writer stopped after each single step of an update in turn (a link
// written, a node filled), as a kill at exactly that moment would leave it.
// Whatever it leaves, later lookups and inserts neither crash nor hang nor
// answer with another key's values, and one dump leaves a sound cache.
struct Update {
    const char *what;
    int n;
    std::vector<std::string> before;   // inserted first
    std::function<void()> update;      // what the writer was doing
    std::vector<std::string> keys;     // looked up afterwards
};

const Update kUpdates[] = {
    {"insert into a free node", 4, {"apple", "berry"}, [] { add(4, "cherry"); }, {"apple", "berry", "cherry"}},
    {"insert evicting the oldest", 3, {"apple", "berry", "cherry"}, [] { add(3, "date"); },
     {"apple", "berry", "cherry", "date"}},
    {"evicting within one bucket", 3, {"apple", "avocado", "anise"}, [] { add(3, "almond"); },
     {"apple", "avocado", "anise", "almond"}},
    {"hit moving to the recent end", 3, {"apple", "berry", "cherry"}, [] { query(3, "berry"); },
     {"apple", "berry", "cherry"}},
    {"stale entry freed", 3, {"apple", "berry", "cherry"},
     [] {
         g_now += 7200;
         query(3, "berry");
     },
     {"apple", "berry", "cherry"}},
    {"repair itself", 3, {"apple", "berry"},
     [] {
         zvDumpUrlCache(3, 3); // the segment was broken by hand below
     },
     {"apple", "berry"}},
};

TEST_F(CacheStressTest, WriterStoppedAtEveryStepLeavesARepairableCache)
{
    zv_cache_set_clock(test_clock);
    int stopped = 0;
    int broken = 0;
    for (const Update &u : kUpdates) {
        for (int step = 1;; ++step) {
            SCOPED_TRACE(testing::Message() << u.what << ", stopped after step " << step);
            ASSERT_LT(step, 200) << "the update never ends";
            zvtest::clear_ipc();
            g_now = 1700000000;
            ASSERT_EQ(zvUrlCacheInit(u.n), 0);
            for (const std::string &k : u.before) ASSERT_EQ(add(u.n, k), 0);
            if (std::string(u.what) == "repair itself") {
                Segment seg(u.n);
                seg.header().lru_tail = 5;
            }
            int status = run_child([&] {
                zv_cache_crash_after(step);
                u.update();
                return 0;
            });
            if (status == 0) break; // the update has fewer steps: all covered
            ASSERT_EQ(status, 128 + SIGKILL);
            ++stopped;
            if (zv_cache_check(u.n) != 0) ++broken;

            // Before any dump: the other operations' own checks.
            EXPECT_EQ(run_child([&] {
                          for (const std::string &k : u.keys) {
                              bool right = true;
                              query(u.n, k, &right);
                              if (!right) return 3;
                          }
                          for (int i = 0; i < 2 * u.n; ++i)
                              if (add(u.n, "new" + std::to_string(i)) != 0) return 4;
                          return 0;
                      }),
                      0);
            EXPECT_EQ(run_child([&] { return zvDumpUrlCache(u.n, 3) == 0 ? 0 : 1; }), 0);
            EXPECT_EQ(zv_cache_check(u.n), 0);
            ASSERT_EQ(add(u.n, "last"), 0);
            EXPECT_EQ(query(u.n, "last"), 0);
        }
    }
    printf("writers stopped: %d, of which %d left the lists broken\n", stopped, broken);
    EXPECT_GT(broken, 0) << "no step left anything to repair: the test shows nothing";
    zv_cache_set_clock(nullptr);
}

} // namespace
