// The shared configuration record against writers killed at any moment:
// every record a reader accepts is one that was published whole, a reader
// that finds the record half-written fails and keeps its copy, and the next
// complete load makes the record readable again. Also the lock sets made by
// older processes that know only the lock (one semaphore).
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {

using Record = struct UrlFilterConfig;

// Two stores whose records differ from the first field to the last.
const char *kStoreA = "[url_filtering]\n"
                      "vendor_id=VENDOR-AAAA\n"
                      "url_filter_host=a.rating.test\n"
                      "url_filter_enable=1\n"
                      "per_user_setting=1\n"
                      "default_category_preset=1\n"
                      "user9_name=anna\nuser9_status=1\nuser9_category_preset=2\n"
                      "[hardwareinfo]\nvendor_id=HW-A\nbox_ip=10.0.0.1\n";
const char *kStoreB = "[url_filtering]\n"
                      "vendor_id=OTHERVENDOR-B\n"
                      "url_filter_host=b.rating.test\n"
                      "url_filter_enable=0\n"
                      "per_user_setting=0\n"
                      "default_category_preset=3\n"
                      "user9_name=bert\nuser9_status=1\nuser9_category_preset=4\n"
                      "[hardwareinfo]\nvendor_id=HW-B\nbox_ip=10.0.0.2\n";

// Seven of the 22 global keys are in each store.
constexpr int kLoadResult = -15;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class ConfKillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::write_file("etc/a.conf", kStoreA);
        zvtest::write_file("etc/b.conf", kStoreB);
        path_a = zvtest::path("etc/a.conf");
        path_b = zvtest::path("etc/b.conf");
        ASSERT_EQ(zvLoadUrlFilterConf(path_b.c_str()), kLoadResult); // every absent global key counts
        rec_b = UrlFilterConfig;
        ASSERT_EQ(zvLoadUrlFilterConf(path_a.c_str()), kLoadResult);
        rec_a = UrlFilterConfig;
        ASSERT_NE(0, memcmp(rec_a.vendor_id, rec_b.vendor_id, 4));
        ASSERT_NE(0, memcmp(rec_a.box_ip, rec_b.box_ip, sizeof rec_a.box_ip));
    }
    void TearDown() override { zvtest::clear_ipc(); }

    bool published(const Record &r) const
    {
        return memcmp(&r, &rec_a, sizeof r) == 0 || memcmp(&r, &rec_b, sizeof r) == 0;
    }

    // What one read after a kill saw.
    enum class Seen { kWhole, kRefused, kTorn, kCopyTouched };

    Seen read_once()
    {
        Record r;
        memset(&r, 0x5A, sizeof r);
        Record sentinel = r;
        if (CopyUrlConfToLocal(&r) == 0) return published(r) ? Seen::kWhole : Seen::kTorn;
        return memcmp(&r, &sentinel, sizeof r) == 0 ? Seen::kRefused : Seen::kCopyTouched;
    }

    // Forks writers that publish A and B in turn until killed, kills each
    // with SIGKILL after a random delay, and reads after every kill.
    // Bounded by the number of kills and by the time.
    void kill_loop(bool through_loader, int kills, double seconds, int max_delay_us)
    {
        std::mt19937 random(20261221);
        std::uniform_int_distribution<int> delay(0, max_delay_us);
        int done = 0, whole = 0, refused = 0, torn = 0, touched = 0, restored = 0;
        const double end = now() + seconds;
        for (; done < kills && now() < end; ++done) {
            pid_t writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                alarm(30);
                Record next[2] = {rec_a, rec_b};
                for (unsigned i = 0;; ++i) {
                    if (through_loader)
                        zvLoadUrlFilterConf(i % 2 ? path_b.c_str() : path_a.c_str());
                    else
                        CopyLocalToUrlConf(&next[i % 2]);
                }
            }
            usleep(static_cast<useconds_t>(delay(random)));
            kill(writer, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
            switch (read_once()) {
            case Seen::kWhole: ++whole; break;
            case Seen::kTorn: ++torn; break;
            case Seen::kCopyTouched: ++touched; break;
            case Seen::kRefused:
                ++refused;
                // Refused until the next complete load, and readable after it.
                EXPECT_EQ(read_once(), Seen::kRefused);
                zvLoadUrlFilterConf(path_a.c_str());
                if (read_once() == Seen::kWhole) ++restored;
                break;
            }
        }
        printf("%s kill loop: %d kills, %d whole, %d refused (writer killed while publishing), "
               "%d restored by the next load, %d torn\n",
               through_loader ? "loader" : "CopyLocalToUrlConf", done, whole, refused, restored, torn);
        EXPECT_EQ(torn, 0) << "torn records accepted in " << done << " kills";
        EXPECT_EQ(touched, 0) << "failed reads that changed the caller's copy";
        EXPECT_EQ(restored, refused) << "every refusal ends with the next load";
        EXPECT_GE(done, 200) << "too few kills to mean anything";
    }

    std::string path_a, path_b;
    Record rec_a, rec_b;
};

TEST_F(ConfKillTest, LoadersKilledAtRandomMomentsNeverLeaveATornRecordForReaders)
{
    kill_loop(true, 3000, 20.0, 1500);
}

TEST_F(ConfKillTest, WritersKilledWhileCopyingNeverLeaveATornRecordForReaders)
{
    kill_loop(false, 2000, 15.0, 400);
}

// A writer that dies halfway through its copy, at a chosen point: the
// record is half A, half B, and no reader takes it.
TEST_F(ConfKillTest, AHalfCopiedRecordIsRefusedUntilTheNextLoad)
{
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ShmLock lock;
        int id = shm_init(ZV_CONF_SHM_KEY, ZV_CONF_SHM_SIZE);
        if (zv_lock_create(ZV_CONF_SEM_KEY, &lock) < 0 || zv_lock(&lock) != 0) _exit(2);
        if (zv_publish_flag_raise(&lock) != 0) _exit(3);
        char *p = static_cast<char *>(shm_attach(id));
        if (!p) _exit(4);
        memcpy(p, &rec_b, sizeof rec_b / 2);
        kill(getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;

    Record mine = rec_b;
    EXPECT_EQ(CopyUrlConfToLocal(&mine), -1);
    EXPECT_EQ(0, memcmp(&mine, &rec_b, sizeof mine)) << "the caller's copy stays";
    EXPECT_EQ(read_once(), Seen::kRefused) << "still refused on a second read";

    // The loader's own refresh fails too until its publish is complete;
    // after a load the record reads again.
    EXPECT_EQ(zvLoadUrlFilterConf(path_b.c_str()), kLoadResult);
    EXPECT_EQ(0, memcmp(&UrlFilterConfig, &rec_b, sizeof rec_b));
    Record r;
    EXPECT_EQ(CopyUrlConfToLocal(&r), 0);
    EXPECT_EQ(0, memcmp(&r, &rec_b, sizeof r));
}

// Sets made by processes that know only the lock have one semaphore.
int make_older_set()
{
    int id = semget(ZV_CONF_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -1;
    union {
        int val;
    } arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) != 0) return -1;
    return id;
}

int semaphores_of(int id)
{
    struct semid_ds ds;
    union {
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return -1;
    return static_cast<int>(ds.sem_nsems);
}

TEST_F(ConfKillTest, AnOlderOneSemaphoreSetIsReadAsItIsAndReplacedByTheNextWriter)
{
    zvtest::clear_ipc();
    int old_id = make_older_set();
    ASSERT_GE(old_id, 0);
    // Before any load: the all-zero record, read through the older set.
    Record r;
    memset(&r, 0x11, sizeof r);
    EXPECT_EQ(CopyUrlConfToLocal(&r), 0);
    Record zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&r, &zero, sizeof r));
    EXPECT_EQ(semget(ZV_CONF_SEM_KEY, 1, 0), old_id) << "a reader leaves the older set alone";

    // A load replaces the set with one that carries the flag, and publishes.
    EXPECT_EQ(zvLoadUrlFilterConf(path_a.c_str()), kLoadResult);
    EXPECT_EQ(0, memcmp(&UrlFilterConfig, &rec_a, sizeof rec_a));
    int new_id = semget(ZV_CONF_SEM_KEY, 1, 0);
    ASSERT_GE(new_id, 0) << "processes that know only the lock still find the set";
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(semaphores_of(new_id), 2);
    EXPECT_EQ(semctl(new_id, 0, GETVAL), 1) << "the lock is free";
    EXPECT_EQ(semctl(new_id, 1, GETVAL), 0) << "no publish in progress";

    // Such a process locks the new set through semaphore 0 as before: while
    // it holds it, our writer cannot publish (the child below waits).
    struct sembuf take = {0, -1, SEM_UNDO};
    ASSERT_EQ(semop(new_id, &take, 1), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(20);
        _exit(CopyLocalToUrlConf(&rec_b) == 0 ? 0 : 1);
    }
    // Wait until the writer is blocked on the lock (bounded).
    for (int i = 0; i < 2000 && semctl(new_id, 0, GETNCNT) == 0; ++i) usleep(1000);
    EXPECT_EQ(semctl(new_id, 0, GETNCNT), 1);
    Record shared;
    char *p = static_cast<char *>(shmat(shmget(ZV_CONF_SHM_KEY, ZV_CONF_SHM_SIZE, 0), nullptr, SHM_RDONLY));
    ASSERT_NE(p, reinterpret_cast<char *>(-1));
    memcpy(&shared, p, sizeof shared);
    EXPECT_EQ(0, memcmp(&shared, &rec_a, sizeof shared)) << "nothing written while the older process holds the lock";
    struct sembuf give = {0, 1, SEM_UNDO};
    ASSERT_EQ(semop(new_id, &give, 1), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    memcpy(&shared, p, sizeof shared);
    shmdt(p);
    EXPECT_EQ(0, memcmp(&shared, &rec_b, sizeof shared));
}

// A writer of ours waiting on an older set while it is replaced looks the
// key up again and publishes into the new set.
TEST_F(ConfKillTest, AWaiterOnAReplacedOlderSetCarriesOn)
{
    zvtest::clear_ipc();
    int old_id = make_older_set();
    ASSERT_GE(old_id, 0);
    struct sembuf take = {0, -1, SEM_UNDO};
    ASSERT_EQ(semop(old_id, &take, 1), 0);
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        alarm(20);
        _exit(CopyLocalToUrlConf(&rec_b) == 0 ? 0 : 1);
    }
    for (int i = 0; i < 2000 && semctl(old_id, 0, GETNCNT) == 0; ++i) usleep(1000);
    ASSERT_EQ(semctl(old_id, 0, GETNCNT), 1);
    // Another writer of ours would replace the set while holding it; the
    // test does what it does: remove the held set.
    ASSERT_EQ(semctl(old_id, 0, IPC_RMID), 0);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Record r;
    ASSERT_EQ(CopyUrlConfToLocal(&r), 0);
    EXPECT_EQ(0, memcmp(&r, &rec_b, sizeof r));
}

} // namespace
