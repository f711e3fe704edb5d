// The statistics block against the real segment 1922 and lock 1923 of the
// test's private IPC namespace: what each operation changes, byte for byte,
// and what many processes counting, reading, resetting and dying at once
// leave behind.
#include "zvShm.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <vector>

namespace {

constexpr size_t kBlockSize = sizeof(StatisticsBlock);
static_assert(kBlockSize == 4668);

// The block as the test sees it, mapped directly (no lock: only while no
// other process works on it).
StatisticsBlock *map_block()
{
    int id = shmget(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<StatisticsBlock *>(p);
}

bool segment_exists() { return shmget(ZV_STAT_SHM_KEY, 0, 0) != -1; }

bool lock_set_exists()
{
    errno = 0;
    return semget(ZV_STAT_SEM_KEY, 1, 0) != -1;
}

std::vector<unsigned char> bytes_of(const StatisticsBlock *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b);
    return std::vector<unsigned char>(p, p + kBlockSize);
}

// Fills every byte with a pattern that no operation writes by itself.
void fill_pattern(StatisticsBlock *b)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(b);
    for (size_t i = 0; i < kBlockSize; ++i) p[i] = static_cast<unsigned char>(0x40 + i % 61);
}

// Runs fn in a child process; the child's exit status, 128 + signal when
// it was killed (for instance by the alarm that ends a hang).
int run_child(const std::function<int()> &fn, unsigned timeout_seconds = 20)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(timeout_seconds);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
    }
    void TearDown() override { zvtest::clear_ipc(); }

    // Flags with 1 at the codes listed, the value v elsewhere.
    static std::vector<uint16_t> flags_with(int code, uint16_t value)
    {
        std::vector<uint16_t> f(ZV_CATEGORY_COUNT, 0);
        if (code >= 0) f[code] = value;
        return f;
    }
};

// Where a count lands: the block (-1 global, 0..9 a user, or none) and the
// growth of attempts and blocked at the service number's code.
struct CountCase {
    const char *what;
    uint32_t service;
    uint16_t flag; // flag value at the service's code
    const char *name;
    int16_t index;
    int target; // -1 global, 0..9 user, -2 nothing changes
    uint32_t attempts;
    uint32_t blocked;
};

const CountCase kCountCases[] = {
    {"unselected code, no name", 1, 0, nullptr, 3, -1, 1, 0},
    {"selected code, empty name", 1, 1, "", 5, -1, 1, 1},
    {"flag 2 is not selected", 1, 2, "kid", 2, 2, 1, 0},
    {"named user gets its own block", 3, 1, "kid", 4, 4, 1, 1},
    {"user 0", 4, 1, "kid", 0, 0, 1, 1},
    {"user 9", 5, 0, "kid", 9, 9, 1, 0},
    {"index -1 is the global block", 3, 1, "kid", -1, -1, 1, 1},
    {"no name: global whatever the index", 3, 1, nullptr, 42, -1, 1, 1},
    {"service 99 is counted (code 52)", 99, 1, "", 0, -1, 1, 1},
    {"service 0 (code 52)", 0, 0, "", 0, -1, 1, 0},
    {"service 100 is not counted", 100, 1, "", 0, -2, 0, 0},
    {"service far above 99", 0xffffffffu, 1, "kid", 1, -2, 0, 0},
    {"index 10 with a name", 3, 1, "kid", 10, -2, 0, 0},
    {"index -2 with a name", 3, 1, "kid", -2, -2, 0, 0},
    {"index 32767 with a name", 3, 1, "kid", 32767, -2, 0, 0},
    {"index -32768 with a name", 3, 1, "kid", -32768, -2, 0, 0},
};

TEST_F(StatsTest, CountLandsInExactlyOneCounter)
{
    for (const CountCase &c : kCountCases) {
        SCOPED_TRACE(c.what);
        StatisticsBlock *b = map_block();
        ASSERT_NE(b, nullptr);
        fill_pattern(b);
        std::vector<unsigned char> before = bytes_of(b);

        int code = c.service < 100 ? gZvUrlFilterDefinedCatMap[c.service] : -1;
        std::vector<uint16_t> flags = flags_with(code, c.flag);
        int r = zvAddUrlFilterStatisticCount(c.service, gZvUrlFilterDefinedCatMap, flags.data(), c.name,
                                             c.index);
        if (c.service > 99) {
            EXPECT_EQ(r, 0);
        }

        StatisticsBlock expected;
        memcpy(&expected, before.data(), kBlockSize);
        if (c.target != -2) {
            CategoryCounter *blk = c.target < 0 ? expected.global_counts : expected.user_counts[c.target];
            blk[code].attempts += c.attempts;
            blk[code].blocked += c.blocked;
        }
        EXPECT_EQ(memcmp(b, &expected, kBlockSize), 0);
        shmdt(b);
        EXPECT_FALSE(lock_set_exists()) << "the lock's set stays after the operation";
    }
}

TEST_F(StatsTest, ServiceNumbersOfOneCodeShareItsCounter)
{
    // 0, 2, 7 and 99 are all undefined: code 52.
    std::vector<uint16_t> flags = flags_with(ZV_CATEGORY_UNUSED, 1);
    for (uint32_t s : {0u, 2u, 7u, 99u})
        zvAddUrlFilterStatisticCount(s, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->global_counts[ZV_CATEGORY_UNUSED].attempts, 4u);
    EXPECT_EQ(b->global_counts[ZV_CATEGORY_UNUSED].blocked, 4u);
    shmdt(b);
}

TEST_F(StatsTest, RejectionsMakeNoSystemCall)
{
    // Before anything else: no segment and no set may come into being.
    std::vector<uint16_t> flags = flags_with(-1, 0);
    EXPECT_EQ(zvAddUrlFilterStatisticCount(100, gZvUrlFilterDefinedCatMap, flags.data(), "kid", 1), 0);
    unsigned char dest[kBlockSize + 1];
    EXPECT_EQ(zvGetURLStatisticCount(dest, 4667), nullptr);
    EXPECT_FALSE(segment_exists());
    EXPECT_FALSE(lock_set_exists());
}

TEST_F(StatsTest, MapCodeOutsideTheCatalogueTouchesNothing)
{
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    fill_pattern(b);
    std::vector<unsigned char> before = bytes_of(b);
    int32_t bad_map[ZV_SERVICE_NUMBER_COUNT];
    for (int i = 0; i < ZV_SERVICE_NUMBER_COUNT; ++i) bad_map[i] = i % 2 ? 53 : -1;
    std::vector<uint16_t> flags = flags_with(-1, 0);
    zvAddUrlFilterStatisticCount(1, bad_map, flags.data(), "", 0);
    zvAddUrlFilterStatisticCount(2, bad_map, flags.data(), "kid", 9);
    zvAddUrlFilterStatisticCount(3, nullptr, flags.data(), "", 0);
    EXPECT_EQ(bytes_of(b), before);
    shmdt(b);
}

TEST_F(StatsTest, ResetAllClearsEveryCounterAndStampsTheTime)
{
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->reset_time, 0) << "a block never reset";
    fill_pattern(b);
    time_t before = time(nullptr);
    zvResetURLStatisticCount();
    time_t after = time(nullptr);
    StatisticsBlock zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(b, &zero, offsetof(StatisticsBlock, reset_time)), 0);
    EXPECT_GE(b->reset_time, before);
    EXPECT_LE(b->reset_time, after);
    EXPECT_FALSE(lock_set_exists());
    shmdt(b);
}

struct ClearCase {
    const char *name;
    int16_t index;
    size_t first; // first byte cleared
    size_t end;   // one past the last, first == end: nothing
};

const ClearCase kClearCases[] = {
    {"kid", 3, 1696, 2120},
    {"kid", 0, 424, 848},
    {"kid", 9, 4240, 4664},
    {"kid", -1, 0, 424},
    {"", 3, 0, 0},
    {nullptr, 3, 0, 0},
    {"kid", 10, 0, 0},
    {"kid", -2, 0, 0},
    {"kid", 30000, 0, 0},
};

TEST_F(StatsTest, ResetOneUserClearsExactlyItsBytes)
{
    for (const ClearCase &c : kClearCases) {
        SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " index " << c.index);
        StatisticsBlock *b = map_block();
        ASSERT_NE(b, nullptr);
        fill_pattern(b);
        std::vector<unsigned char> expected = bytes_of(b);
        for (size_t i = c.first; i < c.end; ++i) expected[i] = 0;
        zvResetUrlFilterCountByClient(c.name, c.index);
        EXPECT_EQ(bytes_of(b), expected);
        shmdt(b);
    }
}

TEST_F(StatsTest, CopyNeedsTheExactSize)
{
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    fill_pattern(b);
    for (int size : {4667, 4669, 0, -4668}) {
        std::vector<unsigned char> dest(kBlockSize + 8, 0xab);
        EXPECT_EQ(zvGetURLStatisticCount(dest.data(), size), nullptr) << size;
        EXPECT_EQ(dest, std::vector<unsigned char>(kBlockSize + 8, 0xab)) << size;
    }
    std::vector<unsigned char> dest(kBlockSize + 8, 0xab);
    EXPECT_EQ(zvGetURLStatisticCount(dest.data(), 4668), dest.data());
    EXPECT_EQ(memcmp(dest.data(), b, kBlockSize), 0);
    EXPECT_EQ(dest[kBlockSize], 0xab) << "copied past the block";
    shmdt(b);
}

TEST_F(StatsTest, EveryOperationRemovesTheLockWhenNobodyWaits)
{
    std::vector<uint16_t> flags = flags_with(-1, 0);
    unsigned char dest[kBlockSize];
    const std::pair<const char *, std::function<void()>> ops[] = {
        {"count", [&] { zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0); }},
        {"reset", [] { zvResetURLStatisticCount(); }},
        {"reset user", [] { zvResetUrlFilterCountByClient("kid", 1); }},
        {"copy", [&] { zvGetURLStatisticCount(dest, 4668); }},
        {"dump", [] { zvDumpURLStatisticCount(); }},
    };
    for (const auto &[what, op] : ops) {
        SCOPED_TRACE(what);
        // A set left by someone else is taken and removed as well.
        ShmLock lock;
        ASSERT_GE(zv_lock_create(ZV_STAT_SEM_KEY, &lock), 0);
        op();
        EXPECT_FALSE(lock_set_exists());
        EXPECT_EQ(errno, ENOENT);
        op(); // creates it afresh and removes it again
        EXPECT_FALSE(lock_set_exists());
    }
}

TEST_F(StatsTest, OperationWaitsForAHolderAndLeavesTheLockFree)
{
    // A holder keeps the lock for a moment; the count waits, then lands,
    // and the waiter's presence keeps the holder from removing the set.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        ShmLock lock;
        if (zv::lock_by_key(ZV_STAT_SEM_KEY, &lock) != 0) _exit(1);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        usleep(300 * 1000);
        _exit(zv_unlock_and_close(&lock) == 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::vector<uint16_t> flags = flags_with(0, 1);
    int rc = run_child([&] {
        zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->global_counts[0].attempts, 1u);
    EXPECT_FALSE(lock_set_exists());
    shmdt(b);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(StatsTest, HolderKilledWithTheLockReleasesIt)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        ShmLock lock;
        if (zv::lock_by_key(ZV_STAT_SEM_KEY, &lock) != 0) _exit(1);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::vector<uint16_t> flags = flags_with(0, 1);
    // A lock not given back would hang the child until its alarm.
    EXPECT_EQ(run_child([&] {
                  zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "kid", 2);
                  return 0;
              }),
              0);
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->user_counts[2][0].attempts, 1u);
    EXPECT_EQ(b->user_counts[2][0].blocked, 1u);
    shmdt(b);
    close(ready[0]);
    close(ready[1]);
}

// K processes start together and count M times each into one counter (and
// one user counter); nothing may be lost or doubled, and once they are all
// done the lock's set is gone. Readers take snapshots meanwhile: every
// increment raises attempts and blocked together, so a snapshot that falls
// between the two would show them apart.
TEST_F(StatsTest, ConcurrentCountsAddUpExactly)
{
    constexpr int kWriters = 8;
    constexpr int kCounts = 400;
    constexpr int kReaders = 2;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<uint16_t> flags = flags_with(0, 1);
    flags[1] = 1;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2);
            for (int i = 0; i < kCounts; ++i) {
                zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
                zvAddUrlFilterStatisticCount(3, gZvUrlFilterDefinedCatMap, flags.data(), "kid", 7);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (int r = 0; r < kReaders; ++r) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2);
            StatisticsBlock snap;
            uint32_t last = 0;
            for (int i = 0; i < 2000; ++i) {
                if (zvGetURLStatisticCount(&snap, sizeof snap) != &snap) _exit(3);
                const CategoryCounter &g = snap.global_counts[0];
                if (g.attempts != g.blocked) _exit(4);
                if (g.attempts < last) _exit(5);
                last = g.attempts;
                if (g.attempts == kWriters * kCounts) break;
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); // all start now
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process " << pid << " status " << status;
    }
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->global_counts[0].attempts, static_cast<uint32_t>(kWriters * kCounts));
    EXPECT_EQ(b->global_counts[0].blocked, static_cast<uint32_t>(kWriters * kCounts));
    EXPECT_EQ(b->user_counts[7][1].attempts, static_cast<uint32_t>(kWriters * kCounts));
    EXPECT_EQ(b->user_counts[7][1].blocked, static_cast<uint32_t>(kWriters * kCounts));
    shmdt(b);
    EXPECT_FALSE(lock_set_exists());
}

// Counting processes are killed at random moments, some of them inside an
// operation. Each reports every finished count down a pipe; the block must
// hold at least the reported counts and at most one more per killed
// process (its last count may have landed before it could report), nobody
// may hang, and afterwards the lock is gone and counting still works.
// A process killed between creating the lock's semaphore set and giving
// it its first value leaves a set at 0 that nobody holds. Since the set is
// removed and created again around every operation, random kills hit that
// moment now and then; the lock module replaces such a set, and these two
// tests show that nobody waits on it for ever.

TEST_F(StatsTest, SetLeftByADeadCreatorDoesNotBlockForEver)
{
    // The creator's first step only: the set exists with value 0.
    EXPECT_EQ(run_child([] { return semget(ZV_STAT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1; }), 0);
    std::vector<uint16_t> flags = flags_with(0, 1);
    EXPECT_EQ(run_child(
                  [&] {
                      zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
                      return 0;
                  },
                  10),
              0)
        << "the count hung on the dead creator's set";
    StatisticsBlock *b = map_block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->global_counts[0].attempts, 1u);
    shmdt(b);
}

TEST_F(StatsTest, KilledCountersLoseAtMostTheirLastCount)
{
    constexpr int kProcesses = 6;
    constexpr int kRounds = 40;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::vector<uint16_t> flags = flags_with(0, 1);
    auto spawn = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            close(report[0]);
            for (;;) {
                zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
                char c = '+';
                if (write(report[1], &c, 1) != 1) _exit(2);
            }
        }
        return pid;
    };
    std::vector<pid_t> live;
    for (int i = 0; i < kProcesses; ++i) live.push_back(spawn());
    std::mt19937 rng(12345);
    uint64_t reported = 0;
    int killed = 0;
    auto drain = [&] {
        char buf[4096];
        for (;;) {
            struct timeval tv = {0, 0};
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(report[0], &fds);
            if (select(report[0] + 1, &fds, nullptr, nullptr, &tv) <= 0) return;
            ssize_t got = read(report[0], buf, sizeof buf);
            if (got <= 0) return;
            reported += static_cast<uint64_t>(got);
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        usleep(std::uniform_int_distribution<int>(2000, 30000)(rng));
        drain();
        size_t victim = std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng);
        kill(live[victim], SIGKILL);
        int status = 0;
        waitpid(live[victim], &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ++killed;
        live[victim] = spawn();
    }
    for (pid_t pid : live) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ++killed;
    }
    close(report[1]);
    for (;;) {
        char buf[4096];
        ssize_t got = read(report[0], buf, sizeof buf);
        if (got <= 0) break;
        reported += static_cast<uint64_t>(got);
    }
    close(report[0]);

    // A lock nobody can take would hang the copy: take it in a child first.
    ASSERT_EQ(run_child(
                  [] {
                      StatisticsBlock b;
                      return zvGetURLStatisticCount(&b, sizeof b) == &b ? 0 : 1;
                  },
                  10),
              0)
        << "the statistics lock cannot be taken after the kills";
    StatisticsBlock snap;
    ASSERT_EQ(zvGetURLStatisticCount(&snap, sizeof snap), &snap);
    const CategoryCounter g = snap.global_counts[0];
    EXPECT_GT(reported, 0u);
    EXPECT_GE(g.attempts, reported);
    EXPECT_LE(g.attempts, reported + static_cast<uint64_t>(killed));
    // A process killed between the two increments of its count leaves them
    // one apart; nothing else may.
    EXPECT_GE(g.attempts, g.blocked);
    EXPECT_LE(g.attempts - g.blocked, static_cast<uint32_t>(killed));
    EXPECT_FALSE(lock_set_exists());

    zvAddUrlFilterStatisticCount(1, gZvUrlFilterDefinedCatMap, flags.data(), "", 0);
    ASSERT_EQ(zvGetURLStatisticCount(&snap, sizeof snap), &snap);
    EXPECT_EQ(snap.global_counts[0].attempts, g.attempts + 1);
    EXPECT_FALSE(lock_set_exists());
}

} // namespace
