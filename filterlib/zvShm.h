/*
 * zvShm.h - one operation on a shared block, in the one order every owner
 * uses: look the segment up by key, find or create its lock, lock, attach,
 * work, detach, unlock (and, for the statistics block, remove the lock's
 * semaphore set when nobody waits for it).
 *
 * A ShmOp lives for one operation; it holds exactly one lock, so no
 * operation can hold two. The block is mapped before the lock is taken and
 * unmapped after it is given back (the mapping calls touch no byte of it),
 * so the lock is held for the work alone; address() is null whenever the
 * lock is not held, so the block is never touched without it.
 *
 * A lock whose semaphore set vanished between lookup and wait (another
 * process's statistics operation removed it) is looked up again, a bounded
 * number of times, instead of skipping the operation.
 */
#ifndef ZVSHM_H
#define ZVSHM_H

#include "zvfilter.h"

/* zv_lock for a busy lock: a lock found held is tried
 * again without sleeping (the processor given away between tries) for up
 * to 2 ms before the process sleeps on it as zv_lock does, so that a busy
 * lock is handed from holder to holder without waiting for wake-ups. */
extern "C" int zv_lock_busy(ShmLock *lock);

namespace zv {

class ShmOp {
public:
    enum class End { kUnlock, kUnlockAndClose };

    ShmOp(int shm_key, int size, int sem_key, End end = End::kUnlock);
    ~ShmOp() { finish(); }
    ShmOp(const ShmOp &) = delete;
    ShmOp &operator=(const ShmOp &) = delete;

    /* True when the lock is held (the block may still fail to attach). */
    bool locked() const { return locked_; }
    /* The attached block, or nullptr when the lock or the attach failed. */
    void *address() const { return address_; }
    template <typename T> T *as() const { return static_cast<T *>(address_); }

    /* Detaches and gives the lock back now; returns the result of the
     * unlock (or unlock-and-close), -1 when no lock was held. Later calls
     * return the first result. */
    int finish();

private:
    ShmLock lock_;
    void *address_;
    End end_;
    bool locked_;
    bool finished_;
    int result_;
};

/* Takes the lock of key sem_key, retrying when its set vanished between
 * lookup and wait. Returns 0 with the lock held, or -1. busy: the lock is
 * taken with zv_lock_busy, and with zv_lock once the set has vanished
 * under the process a few times (a process that only tries is not counted
 * as waiting, so a set removed when nobody waits can go again and again). */
int lock_by_key(int sem_key, ShmLock *lock, bool busy = false);

} // namespace zv

#endif
