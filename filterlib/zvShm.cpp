// System V shared segments: find or create by key, attach, detach, remove.
//
// Segments are created zero-filled by the first process that asks for them
// and live until the machine restarts; nothing here keeps an id or address
// between operations.
#include "zvShm.h"

#include <errno.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" int shm_init(int key, int size)
{
    int id = shmget(key, size, 0);
    if (id != -1) return id;
    id = shmget(key, size, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
    // Two processes that ask for a new segment at once: the one whose
    // exclusive creation lost the race finds the winner's segment. (A
    // segment that exists but is too small still fails the lookup.)
    if (id == -1 && errno == EEXIST) id = shmget(key, size, 0);
    return id;
}

extern "C" void *shm_attach(int id)
{
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) return nullptr;
    return address;
}

extern "C" int shm_detach(void *address)
{
    if (!address) return 0;
    return shmdt(address) == 0 ? 0 : -1;
}

extern "C" int shm_remove(int id)
{
    return shmctl(id, IPC_RMID, nullptr);
}

namespace zv {

namespace {
// A set removed under a waiter is found again (or created afresh) by the
// next lookup; this bounds the pathological case of a set that keeps
// vanishing.
constexpr int kLockLookups = 100;
// Sets that vanish under a process while it only tries for the lock
// before it sleeps on the next one. Sleeping makes the lock a queue that
// moves one wake-up at a time, so it is the last resort against a process
// that keeps losing the race for the new set.
constexpr int kBusyVanishings = 64;
// A fresh mapping has no page mapped yet, and the first touch of a page
// costs a fault: taken inside the lock, it holds every other process up.
// The first page, which every operation touches (the cache's header, the
// global counters, the record's start), is faulted in writable before the
// lock by an atomic add of 0 to its first word: it changes no byte, and
// an update by the lock's holder cannot be lost under it.
void prefault(void *mapped)
{
    __atomic_fetch_add(static_cast<int32_t *>(mapped), 0, __ATOMIC_RELAXED);
}

} // namespace

int lock_by_key(int sem_key, ShmLock *lock, bool busy)
{
    int vanished = 0;
    for (int attempt = 0; attempt < kLockLookups;) {
        if (zv_lock_create(sem_key, lock) < 0) {
            // A creation that raced with a removal can fail once; look again.
            if (errno == ENOENT || errno == EIDRM || errno == EINVAL) {
                ++attempt;
                continue;
            }
            return -1;
        }
        // A process that only tries is not counted as waiting, so a set
        // that is removed when nobody waits (the statistics lock's) can
        // vanish under it again and again; after a few times it sleeps on
        // the set, is counted, and is handed the lock.
        bool trying = busy && vanished < kBusyVanishings;
        if ((trying ? zv_lock_busy(lock) : zv_lock(lock)) == 0) return 0;
        if (errno != EIDRM && errno != EINVAL) return -1;
        if (trying)
            ++vanished;
        else
            ++attempt;
    }
    return -1;
}

ShmOp::ShmOp(int shm_key, int size, int sem_key, End end)
    : lock_{-1, sem_key}, address_(nullptr), end_(end), locked_(false), finished_(false), result_(-1)
{
    int id = shm_init(shm_key, size);
    // Mapping and unmapping touch nothing in the block, so they stay
    // outside the lock: every other process waits only for the work.
    void *mapped = id < 0 ? nullptr : shm_attach(id);
    if (mapped) prefault(mapped);
    if (lock_by_key(sem_key, &lock_, true) != 0) {
        shm_detach(mapped);
        return;
    }
    locked_ = true;
    address_ = mapped;
}

int ShmOp::finish()
{
    if (finished_) return result_;
    finished_ = true;
    void *mapped = address_;
    address_ = nullptr;
    if (locked_) {
        locked_ = false;
        result_ = end_ == End::kUnlockAndClose ? zv_unlock_and_close(&lock_) : zv_unlock(&lock_);
    }
    shm_detach(mapped);
    return result_;
}

} // namespace zv
