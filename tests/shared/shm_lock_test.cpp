// Shared segments and their one-semaphore locks, between real processes:
// creation and lookup by key, mutual exclusion, a holder killed with
// kill -9, a waiter interrupted by a signal, removal of a set only when
// nobody waits, and the unlock-and-remove of the statistics lock.
#include "zvShm.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSegKey = 4101;
constexpr int kSemKey = 4102;

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int sem_value(int id) { return semctl(id, 0, GETVAL); }
int sem_waiters(int id) { return semctl(id, 0, GETNCNT); }

bool sem_exists(int key) { return semget(key, 1, 0) != -1; }

// Runs fn in a child process that ends with _exit(fn()). A child that
// hangs is killed by its alarm, so a broken lock fails the test instead of
// stopping the suite.
pid_t spawn(const std::function<int()> &fn, unsigned alarm_seconds = 30)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(alarm_seconds);
        _exit(fn());
    }
    return pid;
}

// The child's exit status, or -1 when it did not exit normally.
int reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until cond() holds or about five seconds passed.
bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        usleep(10 * 1000);
    }
    return cond();
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void put(char c) const { EXPECT_EQ(write(fd[1], &c, 1), 1); }
    // -1 when nothing came within timeout_ms.
    int get(int timeout_ms) const
    {
        struct pollfd p = {fd[0], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        char c = 0;
        return read(fd[0], &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    }
};

class ShmLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
    }
    void TearDown() override { zvtest::clear_ipc(); }
};

// --- Segments ---------------------------------------------------------------

TEST_F(ShmLockTest, FirstInitCreatesAZeroFilledSegmentWithTheBuildMode)
{
    int id = shm_init(kSegKey, 4668);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 4668u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, static_cast<unsigned>(ZV_IPC_MODE));
    unsigned char *p = static_cast<unsigned char *>(shm_attach(id));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4668; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
    EXPECT_EQ(shm_detach(p), 0);
}

TEST_F(ShmLockTest, AnotherProcessFindsTheSameSegmentAndItsBytes)
{
    int id = shm_init(kSegKey, 5280);
    ASSERT_GE(id, 0);
    char *p = static_cast<char *>(shm_attach(id));
    ASSERT_NE(p, nullptr);
    strcpy(p, "written by the parent");
    pid_t child = spawn([id] {
        // Same id for the same size and for a smaller one; the child sees
        // the parent's bytes and the parent sees the child's.
        if (shm_init(kSegKey, 5280) != id || shm_init(kSegKey, 100) != id) return 1;
        char *q = static_cast<char *>(shm_attach(id));
        if (!q) return 2;
        if (strcmp(q, "written by the parent") != 0) return 3;
        strcpy(q + 100, "written by the child");
        return shm_detach(q) == 0 ? 0 : 4;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_STREQ(p + 100, "written by the child");
    EXPECT_EQ(shm_detach(p), 0);
}

TEST_F(ShmLockTest, InitAskingMoreThanTheSegmentHoldsFails)
{
    int id = shm_init(kSegKey, 120 + 108 * 10);
    ASSERT_GE(id, 0);
    EXPECT_EQ(shm_init(kSegKey, 120 + 108 * 11), -1);
    EXPECT_EQ(shm_init(kSegKey, 120 + 108 * 10), id); // the segment is still there
}

TEST_F(ShmLockTest, AttachDetachAndRemoveResults)
{
    EXPECT_EQ(shm_attach(-1), nullptr);
    EXPECT_EQ(shm_detach(nullptr), 0);
    int local = 0;
    EXPECT_EQ(shm_detach(&local), -1); // not a mapped segment
    int id = shm_init(kSegKey, 64);
    ASSERT_GE(id, 0);
    EXPECT_EQ(shm_remove(id), 0);
    EXPECT_EQ(shm_remove(id), -1);
    EXPECT_EQ(shmget(kSegKey, 64, 0), -1);
}

// --- Lock handles -------------------------------------------------------------

TEST_F(ShmLockTest, FirstLockCreateMakesAFreeSetWithTheBuildMode)
{
    ShmLock lock = {123, 0};
    int id = zv_lock_create(kSemKey, &lock);
    ASSERT_GE(id, 0);
    EXPECT_EQ(lock.sem_id, id);
    EXPECT_EQ(lock.key, kSemKey);
    EXPECT_EQ(sem_value(id), 1);
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_nsems, 1u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, static_cast<unsigned>(ZV_IPC_MODE));
}

TEST_F(ShmLockTest, LaterLockCreateFindsTheSetAndLeavesAHeldLockHeld)
{
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    ASSERT_EQ(zv_lock(&lock), 0);
    ASSERT_EQ(sem_value(lock.sem_id), 0);
    int id = lock.sem_id;
    pid_t child = spawn([id] {
        ShmLock other;
        if (zv_lock_create(kSemKey, &other) != id || other.sem_id != id) return 1;
        return sem_value(id) == 0 ? 0 : 2;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(sem_value(id), 0);
    EXPECT_EQ(zv_unlock(&lock), 0);
    EXPECT_EQ(sem_value(id), 1);
}

TEST_F(ShmLockTest, HandlesWithoutASetFail)
{
    EXPECT_EQ(zv_lock_create(kSemKey, nullptr), -1);
    EXPECT_FALSE(sem_exists(kSemKey));
    ShmLock none = {-1, kSemKey};
    EXPECT_EQ(zv_lock(&none), -1);
    EXPECT_EQ(zv_unlock(&none), -1);
    EXPECT_EQ(zv_lock_close(&none), -1);
    EXPECT_EQ(zv_unlock_and_close(&none), -1);
    EXPECT_EQ(zv_lock(nullptr), -1);
    EXPECT_EQ(zv_unlock(nullptr), -1);
    EXPECT_EQ(zv_lock_close(nullptr), -1);
}

// --- Exclusion between processes ---------------------------------------------

struct Counter {
    int32_t count;
    int32_t inside;     // processes in the block right now
    int32_t collisions; // times a process found another inside
};

// The increment is deliberately not atomic and sleeps in the middle, so
// any two processes in the block at once lose an increment.
void slow_increment(Counter *c)
{
    if (c->inside != 0) ++c->collisions;
    c->inside = 1;
    int32_t seen = c->count;
    usleep(300);
    c->count = seen + 1;
    c->inside = 0;
}

Counter read_counter(int shm_id)
{
    Counter copy = {};
    void *p = shm_attach(shm_id);
    EXPECT_NE(p, nullptr);
    if (p) {
        memcpy(&copy, p, sizeof copy);
        shm_detach(p);
    }
    return copy;
}

constexpr int kProcesses = 6;
constexpr int kIterations = 25;

void run_workers(const std::function<int()> &worker)
{
    std::vector<pid_t> pids;
    for (int k = 0; k < kProcesses; ++k) pids.push_back(spawn(worker, 60));
    for (pid_t pid : pids) EXPECT_EQ(reap(pid), 0);
}

TEST_F(ShmLockTest, LockExcludesOtherProcesses)
{
    int shm_id = shm_init(kSegKey, sizeof(Counter));
    ASSERT_GE(shm_id, 0);
    run_workers([] {
        for (int i = 0; i < kIterations; ++i) {
            int id = shm_init(kSegKey, sizeof(Counter));
            ShmLock lock;
            if (zv_lock_create(kSemKey, &lock) < 0) return 1;
            if (zv_lock(&lock) != 0) return 2;
            Counter *c = static_cast<Counter *>(shm_attach(id));
            if (!c) return 3;
            slow_increment(c);
            shm_detach(c);
            if (zv_unlock(&lock) != 0) return 4;
        }
        return 0;
    });
    Counter c = read_counter(shm_id);
    EXPECT_EQ(c.count, kProcesses * kIterations);
    EXPECT_EQ(c.collisions, 0);
}

// The statistics lock's set is removed at the end of every operation when
// nobody waits; processes that looked the old set up start over with a
// fresh one, and still never meet inside the block.
TEST_F(ShmLockTest, UnlockAndCloseNeverLetsTwoProcessesIn)
{
    int shm_id = shm_init(kSegKey, sizeof(Counter));
    ASSERT_GE(shm_id, 0);
    run_workers([] {
        for (int i = 0; i < kIterations; ++i) {
            int id = shm_init(kSegKey, sizeof(Counter));
            ShmLock lock;
            int tries = 0;
            for (;;) {
                if (++tries > 1000) return 1;
                if (zv_lock_create(kSemKey, &lock) < 0) continue; // raced with a removal
                if (zv_lock(&lock) == 0) break;
                if (errno != EIDRM && errno != EINVAL) return 2;
            }
            Counter *c = static_cast<Counter *>(shm_attach(id));
            if (!c) return 3;
            slow_increment(c);
            shm_detach(c);
            if (zv_unlock_and_close(&lock) != 0) return 4;
        }
        return 0;
    });
    Counter c = read_counter(shm_id);
    EXPECT_EQ(c.count, kProcesses * kIterations);
    EXPECT_EQ(c.collisions, 0);
    EXPECT_FALSE(sem_exists(kSemKey)) << "the last operation leaves no set behind";
}

// The same through the guard every owner uses, in both of its endings.
TEST_F(ShmLockTest, GuardedOperationsExcludeEachOther)
{
    for (auto end : {zv::ShmOp::End::kUnlock, zv::ShmOp::End::kUnlockAndClose}) {
        zvtest::clear_ipc();
        run_workers([end] {
            for (int i = 0; i < kIterations; ++i) {
                zv::ShmOp op(kSegKey, sizeof(Counter), kSemKey, end);
                if (!op.locked() || !op.address()) return 1;
                slow_increment(op.as<Counter>());
                if (op.finish() != 0) return 2;
            }
            return 0;
        });
        int shm_id = shm_init(kSegKey, sizeof(Counter));
        Counter c = read_counter(shm_id);
        EXPECT_EQ(c.count, kProcesses * kIterations);
        EXPECT_EQ(c.collisions, 0);
    }
}

TEST_F(ShmLockTest, GuardWithoutASegmentHoldsTheLockButNoAddress)
{
    ASSERT_GE(shm_init(kSegKey, 64), 0);
    {
        zv::ShmOp op(kSegKey, 1000, kSemKey); // larger than the segment
        EXPECT_TRUE(op.locked());
        EXPECT_EQ(op.address(), nullptr);
        ShmLock lock;
        ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
        EXPECT_EQ(sem_value(lock.sem_id), 0);
    }
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    EXPECT_EQ(sem_value(lock.sem_id), 1) << "the destructor gave the lock back";
}

// --- A dying holder, a signalled waiter ----------------------------------------

TEST_F(ShmLockTest, HolderKilledWithSigkillReleasesTheLock)
{
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    Pipe ready;
    pid_t holder = spawn([&] {
        ShmLock mine;
        if (zv_lock_create(kSemKey, &mine) < 0 || zv_lock(&mine) != 0) return 1;
        ready.put('L');
        pause();
        return 0;
    });
    ASSERT_EQ(ready.get(5000), 'L');
    EXPECT_EQ(sem_value(lock.sem_id), 0);
    kill(holder, SIGKILL);
    EXPECT_EQ(reap(holder), -1);
    EXPECT_EQ(sem_value(lock.sem_id), 1);
    EXPECT_EQ(zv_lock(&lock), 0);
    EXPECT_EQ(zv_unlock(&lock), 0);
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

// A wait broken by a signal (no SA_RESTART) is taken up again: zv_lock
// returns 0 only once the lock is really held.
TEST_F(ShmLockTest, LockWaitsAgainAfterASignal)
{
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    ASSERT_EQ(zv_lock(&lock), 0); // the parent holds it
    int id = lock.sem_id;
    Pipe report;
    pid_t waiter = spawn([&] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: semop fails with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        ShmLock mine;
        if (zv_lock_create(kSemKey, &mine) < 0) return 1;
        int rc = zv_lock(&mine);
        // Holding it: the value is 0 and this process made the last change.
        if (rc != 0) return 2;
        if (sem_value(id) != 0 || semctl(id, 0, GETPID) != getpid()) return 3;
        if (g_signals < 1) return 4;
        report.put('H');
        zv_unlock(&mine);
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return sem_waiters(id) == 1; }));
    kill(waiter, SIGUSR1);
    // The interrupted waiter must not come back without the lock.
    EXPECT_EQ(report.get(1500), -1);
    ASSERT_TRUE(eventually([&] { return sem_waiters(id) == 1; })) << "waits again after its pause";
    EXPECT_EQ(zv_unlock(&lock), 0);
    EXPECT_EQ(report.get(5000), 'H');
    EXPECT_EQ(reap(waiter), 0);
}

// --- Removal of the set --------------------------------------------------------

TEST_F(ShmLockTest, LockCloseRemovesNothingWhileAnotherProcessWaits)
{
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    ASSERT_EQ(zv_lock(&lock), 0);
    int id = lock.sem_id;
    Pipe report;
    // Held here, with another process queued: a close from a second
    // handle leaves the set alone.
    pid_t waiter2 = spawn([&] {
        ShmLock mine;
        if (zv_lock_create(kSemKey, &mine) != id || zv_lock(&mine) != 0) return 1;
        report.put('2');
        return zv_unlock(&mine) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(eventually([&] { return sem_waiters(id) == 1; }));
    ShmLock view;
    ASSERT_EQ(zv_lock_create(kSemKey, &view), id);
    EXPECT_EQ(zv_lock_close(&view), 0);
    EXPECT_TRUE(sem_exists(kSemKey));
    EXPECT_EQ(zv_unlock(&lock), 0);
    EXPECT_EQ(report.get(5000), '2');
    EXPECT_EQ(reap(waiter2), 0);

    // Nobody waits any more: the set goes, and the next create makes a
    // fresh, free one.
    EXPECT_EQ(zv_lock_close(&view), 0);
    EXPECT_FALSE(sem_exists(kSemKey));
    ShmLock fresh;
    int fresh_id = zv_lock_create(kSemKey, &fresh);
    ASSERT_GE(fresh_id, 0);
    EXPECT_NE(fresh_id, id);
    EXPECT_EQ(sem_value(fresh_id), 1);
}

TEST_F(ShmLockTest, UnlockAndCloseWithAWaiterHandsTheLockOver)
{
    ShmLock lock;
    ASSERT_GE(zv_lock_create(kSemKey, &lock), 0);
    ASSERT_EQ(zv_lock(&lock), 0);
    int id = lock.sem_id;
    Pipe report;
    pid_t waiter = spawn([&] {
        ShmLock mine;
        if (zv_lock_create(kSemKey, &mine) != id || zv_lock(&mine) != 0) return 1;
        report.put('H');
        return zv_unlock_and_close(&mine) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(eventually([&] { return sem_waiters(id) == 1; }));
    EXPECT_EQ(zv_unlock_and_close(&lock), 0);
    EXPECT_EQ(report.get(5000), 'H');
    EXPECT_EQ(reap(waiter), 0);
    EXPECT_FALSE(sem_exists(kSemKey)) << "the last holder removed it";
}

// --- A creator that died between creating the set and giving it its value ----

// The first step of a creation only: the set exists with value 0.
int create_without_value()
{
    return semget(kSemKey, 1, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE) >= 0 ? 0 : 1;
}

TEST_F(ShmLockTest, SetLeftByADeadCreatorIsReplaced)
{
    ASSERT_EQ(reap(spawn(create_without_value)), 0);
    int dead = semget(kSemKey, 1, 0);
    ASSERT_GE(dead, 0);
    ASSERT_EQ(sem_value(dead), 0);
    // Several processes find it at once; each gets the lock in turn.
    int shm_id = shm_init(kSegKey, sizeof(Counter));
    ASSERT_GE(shm_id, 0);
    std::vector<pid_t> pids;
    for (int k = 0; k < 4; ++k)
        pids.push_back(spawn(
            [] {
                int id = shm_init(kSegKey, sizeof(Counter));
                ShmLock lock;
                if (zv::lock_by_key(kSemKey, &lock) != 0) return 1;
                Counter *c = static_cast<Counter *>(shm_attach(id));
                if (!c) return 2;
                slow_increment(c);
                shm_detach(c);
                return zv_unlock(&lock) == 0 ? 0 : 3;
            },
            15));
    for (pid_t pid : pids) EXPECT_EQ(reap(pid), 0) << "hung on the dead creator's set";
    Counter c = read_counter(shm_id);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.collisions, 0);
    ShmLock lock;
    int fresh = zv_lock_create(kSemKey, &lock);
    ASSERT_GE(fresh, 0);
    EXPECT_NE(fresh, dead);
    EXPECT_EQ(sem_value(fresh), 1);
}

// A process that waited on a dead creator's set and was killed leaves its
// mark on the set (the kernel records an operation time when it undoes the
// waiter's nothing): the set is still replaced.
TEST_F(ShmLockTest, DeadCreatorsSetIsReplacedAfterAWaiterOnItWasKilled)
{
    ASSERT_EQ(reap(spawn(create_without_value)), 0);
    int dead = semget(kSemKey, 1, 0);
    ASSERT_GE(dead, 0);
    pid_t waiter = spawn(
        [] {
            ShmLock lock;
            return zv::lock_by_key(kSemKey, &lock) == 0 ? 0 : 1;
        },
        15);
    ASSERT_TRUE(eventually([&] { return sem_waiters(dead) == 1; }));
    kill(waiter, SIGKILL);
    EXPECT_EQ(reap(waiter), -1);
    pid_t taker = spawn(
        [] {
            ShmLock lock;
            if (zv::lock_by_key(kSemKey, &lock) != 0) return 1;
            return zv_unlock(&lock) == 0 ? 0 : 2;
        },
        15);
    EXPECT_EQ(reap(taker), 0) << "hung on the dead creator's set";
}

// A creator that is only slow is waited for, and its set is kept.
TEST_F(ShmLockTest, SlowCreatorKeepsItsSet)
{
    Pipe created;
    pid_t creator = spawn([&] {
        int id = semget(kSemKey, 1, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
        if (id < 0) return 1;
        created.put('C');
        usleep(400 * 1000);
        SemArg arg;
        arg.val = 1;
        return semctl(id, 0, SETVAL, arg) == 0 ? 0 : 2;
    });
    ASSERT_EQ(created.get(5000), 'C');
    int id = semget(kSemKey, 1, 0);
    ASSERT_GE(id, 0);
    ShmLock lock;
    EXPECT_EQ(zv_lock_create(kSemKey, &lock), id);
    // The wait for the lock outlasts the creator's delay.
    EXPECT_EQ(zv_lock(&lock), 0) << "taken once its creator gave it its value";
    EXPECT_EQ(reap(creator), 0);
    EXPECT_EQ(semget(kSemKey, 1, 0), id) << "the slow creator's set was kept";
    EXPECT_EQ(zv_unlock(&lock), 0);
    EXPECT_EQ(sem_value(id), 1);
}

// True while the process exists and is not a zombie.
bool running(pid_t pid)
{
    std::string stat = zvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

// Holders killed at random moments, creators among them (the statistics
// lock is created again around every operation): nobody hangs, and no two
// processes are ever inside together.
TEST_F(ShmLockTest, RandomKillsNeverBlockTheOthers)
{
    int shm_id = shm_init(kSegKey, sizeof(Counter));
    ASSERT_GE(shm_id, 0);
    auto worker = [] {
        for (;;) {
            zv::ShmOp op(kSegKey, sizeof(Counter), kSemKey, zv::ShmOp::End::kUnlockAndClose);
            if (!op.locked() || !op.address()) return 1;
            Counter *c = op.as<Counter>();
            // A holder killed inside leaves its pid behind; only a live
            // one is a second process in the block.
            if (c->inside != 0 && running(c->inside)) ++c->collisions;
            c->inside = getpid();
            ++c->count;
            c->inside = 0;
        }
    };
    std::vector<pid_t> live;
    for (int k = 0; k < 4; ++k) live.push_back(spawn(worker, 60));
    unsigned seed = 7;
    for (int round = 0; round < 40; ++round) {
        usleep(1000 + rand_r(&seed) % 15000);
        size_t victim = rand_r(&seed) % live.size();
        kill(live[victim], SIGKILL);
        EXPECT_EQ(reap(live[victim]), -1) << "a worker stopped by itself";
        live[victim] = spawn(worker, 60);
    }
    // The block still moves forward after all the kills.
    int before = read_counter(shm_id).count;
    EXPECT_TRUE(eventually([&] { return read_counter(shm_id).count > before + 100; }));
    for (pid_t pid : live) {
        kill(pid, SIGKILL);
        reap(pid);
    }
    EXPECT_EQ(read_counter(shm_id).collisions, 0);
}

} // namespace
