// One-semaphore System V sets used as locks between processes.
//
// The semaphore is 1 while the block is free and 0 while a process holds
// it. Both operations carry SEM_UNDO, so the kernel gives the lock back
// when its holder exits or is killed.
//
// A set is created in two steps (exclusive semget, then SETVAL 1), and a
// process killed between the two leaves a set whose value stays 0: every
// later operation would wait on it for ever. A set that was never given
// its value (no process ever set it or operated on it) and is older than a
// creator can take between its two steps is therefore taken for the
// remains of a dead creator: it is removed and created afresh. Its value
// is never changed in place, so two processes that find it at once cannot
// both let themselves in. The question is asked only once a wait for the
// lock has stalled (a timed wait ran out): a lookup of a healthy set costs
// no system call beyond the lookup itself.
//
// The statistics lock's set is removed after an operation when nobody
// waits for it. It is removed while it is still held (zv_unlock_and_close):
// removing it after the unlock would let a process that took the lock in
// between (and so was never counted as waiting) be inside the block while
// the next process creates a fresh set and enters as well.
#include "zvfilter.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

namespace {

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

struct sembuf lock_record()
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    return op;
}

struct sembuf unlock_record()
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    return op;
}

// A creator needs microseconds between its two steps; a set still without
// its value after this many seconds has lost its creator.
constexpr time_t kCreatorGraceSeconds = 2;
// Bounds the lookups when sets keep vanishing under us.
constexpr int kCreateAttempts = 20;

// True when the set has never been given a value: no SETVAL and no
// operation ever succeeded on it (both record the process id), and its
// value is still the 0 it was created with. The time of the last operation
// is no evidence: a process that waited on the set with SEM_UNDO and died
// sets it on its way out without ever having held the lock.
bool never_initialised(int id, time_t *created)
{
    if (semctl(id, 0, GETPID) != 0) return false;
    if (semctl(id, 0, GETVAL) != 0) return false;
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
    *created = ds.sem_ctime;
    return true;
}

// True when the set is the remains of a creator that died before giving
// it its value.
bool left_by_dead_creator(int id)
{
    time_t created = 0;
    if (!never_initialised(id, &created)) return false;
    return time(nullptr) - created >= kCreatorGraceSeconds;
}

// How long a wait for the lock runs before it asks whether the set is a
// dead creator's. Holders keep the lock for microseconds.
constexpr long kStallNanoseconds = 200L * 1000 * 1000;

// A lock found held is tried again, giving the processor away between
// tries, for up to this long before the process sleeps on it. Holders keep
// a lock for microseconds; but a sleeper is handed the lock by the kernel
// before it runs again, so once one process sleeps, every hand-over waits
// for a wake-up, and a lock that many processes use turns into a queue that
// moves one wake-up at a time (eight deciding processes then get less done
// than one). On one processor the yield lets the holder finish. A process
// that tries is not counted as waiting: a set removed when nobody waits
// (the statistics lock's) can vanish under it, and its caller then sleeps
// on the next set instead (zv::lock_by_key).
constexpr long kTryNanoseconds = 2L * 1000 * 1000;

int64_t monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// True when the lock was taken without sleeping; else errno tells why
// (EAGAIN: still held after the tries).
bool take_without_sleeping(int id)
{
    int64_t deadline = 0;
    for (;;) {
        struct sembuf op = lock_record();
        op.sem_flg = static_cast<short>(op.sem_flg | IPC_NOWAIT);
        if (semop(id, &op, 1) == 0) return true;
        if (errno != EAGAIN) return false;
        int64_t now = monotonic_ns();
        if (deadline == 0) deadline = now + kTryNanoseconds;
        if (now >= deadline) return false;
        sched_yield();
    }
}

} // namespace

extern "C" int zv_lock_create(int key, ShmLock *lock)
{
    if (!lock) return -1;
    lock->key = key;
    lock->sem_id = -1;
    int setval = 0;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // The statistics lock's set is removed after every operation, so it
        // is created first; the other sets stay once made, so they are
        // looked up first and created only when missing (a refused
        // exclusive creation would cost every operation a call).
        if (key != ZV_STAT_SEM_KEY) {
            lock->sem_id = semget(key, 1, 0);
            if (lock->sem_id != -1 || errno != ENOENT) break;
        }
        lock->sem_id = semget(key, 1, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
        if (lock->sem_id != -1) {
            SemArg arg;
            arg.val = 1;
            setval = semctl(lock->sem_id, 0, SETVAL, arg);
            break;
        }
        if (errno != EEXIST) break;
        // An existing set keeps its value: a lock held now stays held.
        lock->sem_id = semget(key, 1, 0);
        if (lock->sem_id == -1 && errno == ENOENT) continue; // removed since: create it again
        break;
    }
    if (lock->sem_id == -1 || setval == -1) return -1;
    return lock->sem_id;
}

extern "C" int zv_lock(ShmLock *lock)
{
    if (!lock) return -1;
    for (;;) {
        struct sembuf op = lock_record();
        struct timespec stall = {0, kStallNanoseconds};
        if (semtimedop(lock->sem_id, &op, 1, &stall) == 0) return 0;
        if (errno == EAGAIN) {
            // Still waiting: a set that never got its value never will.
            // Removal by id: a fresh set made by another process meanwhile
            // has another id and stays. The caller looks the lock up again.
            if (left_by_dead_creator(lock->sem_id)) {
                semctl(lock->sem_id, 0, IPC_RMID);
                errno = EIDRM;
                return -1;
            }
            continue;
        }
        if (errno != EINTR) return -1;
        sleep(1);
    }
}

extern "C" int zv_lock_busy(ShmLock *lock)
{
    if (!lock) return -1;
    if (take_without_sleeping(lock->sem_id)) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
    return zv_lock(lock);
}

extern "C" int zv_unlock(ShmLock *lock)
{
    if (!lock) return -1;
    struct sembuf op = unlock_record();
    return semop(lock->sem_id, &op, 1) == -1 ? -1 : 0;
}

extern "C" int zv_lock_close(ShmLock *lock)
{
    if (!lock) return -1;
    int waiting = semctl(lock->sem_id, 0, GETNCNT);
    if (waiting == 0 || waiting == -1) return semctl(lock->sem_id, 0, IPC_RMID);
    return 0;
}

extern "C" int zv_unlock_and_close(ShmLock *lock)
{
    if (!lock) return -1;
    int waiting = semctl(lock->sem_id, 0, GETNCNT);
    if (waiting == 0) {
        // Held by us and nobody waits: nobody else can be inside. A process
        // between its lookup and its wait sees the set vanish and starts
        // over with a fresh one.
        if (semctl(lock->sem_id, 0, IPC_RMID) == 0) return 0;
    }
    return zv_unlock(lock);
}

// ---------------------------------------------------------------------------
// The publish flag of a lock set.
//
// A block that is replaced by a long copy (the configuration record) keeps
// a second semaphore in its lock set: 1 while a writer is replacing the
// block, 0 otherwise. The writer sets it while it holds the lock and
// without SEM_UNDO, so a writer killed halfway through leaves it at 1 and
// readers can tell that the block is not whole; the next writer sets it
// again and clears it once its copy is complete. Both changes are SETVAL,
// which sets the value outright: a flag left over from a killed writer is
// never counted twice.
//
// Processes that know only the lock find the two-semaphore set with
// semget(key, 1, 0) and use semaphore 0 as before.
// ---------------------------------------------------------------------------

namespace {
constexpr int kLockSemaphore = 0;
constexpr int kPublishSemaphore = 1;

int set_publish_flag(const ShmLock *lock, int value)
{
    if (!lock) return -1;
    SemArg arg;
    arg.val = value;
    return semctl(lock->sem_id, kPublishSemaphore, SETVAL, arg) == 0 ? 0 : -1;
}
} // namespace

extern "C" int zv_lock_prepare(int key, int semaphores)
{
    if (semaphores < 1) return -1;
    int id = semget(key, semaphores, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
    if (id == -1) return errno == EEXIST ? 0 : -1;
    SemArg arg;
    arg.val = 1;
    // Until this SETVAL the set looks like the remains of a dead creator to
    // a process waiting in zv_lock, which keeps waiting (and replaces it
    // after a grace time if this process dies right here).
    return semctl(id, kLockSemaphore, SETVAL, arg) == 0 ? 0 : -1;
}

extern "C" int zv_publish_flag_raise(ShmLock *lock) { return set_publish_flag(lock, 1); }

extern "C" int zv_publish_flag_lower(ShmLock *lock) { return set_publish_flag(lock, 0); }

extern "C" int zv_publish_flag_read(ShmLock *lock)
{
    if (!lock) return -1;
    return semctl(lock->sem_id, kPublishSemaphore, GETVAL);
}

extern "C" int zv_lock_remove_held(ShmLock *lock)
{
    if (!lock) return -1;
    int result = semctl(lock->sem_id, kLockSemaphore, IPC_RMID);
    lock->sem_id = -1;
    return result;
}
