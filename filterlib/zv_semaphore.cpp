// One-semaphore System V sets used as locks between processes.
//
// The semaphore is 1 while the block is free and 0 while a process holds
// it. Both operations carry SEM_UNDO, so the kernel gives the lock back
// when its holder exits or is killed.
//
// The statistics lock's set is removed after an operation when nobody
// waits for it. It is removed while it is still held (zv_unlock_and_close):
// removing it after the unlock would let a process that took the lock in
// between (and so was never counted as waiting) be inside the block while
// the next process creates a fresh set and enters as well.
#include "zvfilter.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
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

} // namespace

extern "C" int zv_lock_create(int key, ShmLock *lock)
{
    if (!lock) return -1;
    lock->key = key;
    lock->sem_id = semget(key, 1, IPC_CREAT | IPC_EXCL | ZV_IPC_MODE);
    int setval = 0;
    if (lock->sem_id != -1) {
        SemArg arg;
        arg.val = 1;
        setval = semctl(lock->sem_id, 0, SETVAL, arg);
    } else if (errno == EEXIST) {
        // An existing set keeps its value: a lock held now stays held.
        lock->sem_id = semget(key, 1, 0);
    } else {
        lock->sem_id = -1;
    }
    if (lock->sem_id == -1 || setval == -1) return -1;
    return lock->sem_id;
}

extern "C" int zv_lock(ShmLock *lock)
{
    if (!lock) return -1;
    for (;;) {
        struct sembuf op = lock_record();
        if (semop(lock->sem_id, &op, 1) == 0) return 0;
        if (errno != EINTR) return -1;
        sleep(1);
    }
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
