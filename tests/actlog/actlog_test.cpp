// The activity log's ring: records read back newest first as written, the
// host kept without port or path, cleared records hidden, the ring's wrap,
// damaged records skipped, a damaged file made anew; and real processes
// writing bursts, killed with SIGKILL at random moments, while a reader
// checks that every record it shows is one that some writer wrote whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "zvactivitylog.h"
#include "zvfilter.h"
#include "zvtest.h"

namespace {

std::string log_path() { return zvtest::path("var/run/zvactivity.log"); }

std::vector<ZvLogRecord> read_all(const ZvLog &log)
{
    std::vector<ZvLogRecord> out(ZV_LOG_CAPACITY);
    out.resize(static_cast<size_t>(zv_log_read(&log, out.data(), static_cast<int>(out.size()))));
    return out;
}

TEST(ActivityLog, WrittenReadNewestFirstAndCleared)
{
    zvtest::remove_file("var/run/zvactivity.log");
    ZvLog log;
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x11};
    zv_log_write(&log, 1000, 0x0201000a, mac, ZV_LOG_BLOCKED_LIST, ZV_LOG_VIA_TLS, 3, -1, 4, "kid", "Unrated.Example");
    zv_log_write(&log, 1001, 0x0201000a, nullptr, ZV_LOG_ALLOWED, ZV_LOG_VIA_HTTP, -1, -1, 1, nullptr,
                 "school.example:8080/secret/path?q=name");
    std::string long_host(300, 'a');
    zv_log_write(&log, 1002, 0, nullptr, ZV_LOG_BLOCKED_CATEGORY, ZV_LOG_VIA_CONNECT, -1, 0x21, 2, "", long_host.c_str());

    ZvLog reader;
    ASSERT_EQ(zv_log_open_reader(&reader, log_path().c_str()), 0);
    std::vector<ZvLogRecord> r = read_all(reader);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].time, 1002);
    EXPECT_EQ(r[0].host_cut, 1);
    EXPECT_EQ(std::string(r[0].host), std::string(ZV_LOG_HOST_MAX, 'a'));
    EXPECT_EQ(r[0].service, 0x21);
    EXPECT_EQ(std::string(r[1].host), "school.example") << "no port, path or query is kept";
    EXPECT_EQ(r[1].mac_known, 0);
    EXPECT_EQ(r[1].service, 255);
    EXPECT_EQ(std::string(r[2].host), "unrated.example");
    EXPECT_EQ(std::string(r[2].user), "kid");
    EXPECT_EQ(r[2].profile, 3);
    EXPECT_EQ(r[2].via, ZV_LOG_VIA_TLS);
    EXPECT_EQ(r[2].result, ZV_LOG_BLOCKED_LIST);
    EXPECT_EQ(memcmp(r[2].mac, mac, 6), 0);
    // Nothing of the path is anywhere in the file.
    EXPECT_EQ(zvtest::read_file(log_path()).find("secret"), std::string::npos);

    zv_log_clear(&reader);
    EXPECT_TRUE(read_all(reader).empty());
    zv_log_write(&log, 1003, 0, nullptr, ZV_LOG_LOGIN_NEEDED, ZV_LOG_VIA_HTTP, -2, -1, 6, "", "news.example");
    r = read_all(reader);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].host), "news.example");

    // A writer started again keeps what is there.
    zv_log_close(&log);
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    EXPECT_EQ(read_all(reader).size(), 1u);
    zv_log_close(&log);
    zv_log_close(&reader);
}

TEST(ActivityLog, TheRingKeepsTheLastRecordsAndSkipsDamagedOnes)
{
    zvtest::remove_file("var/run/zvactivity.log");
    ZvLog log;
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    for (int i = 0; i < 3000; ++i)
        zv_log_write(&log, i, static_cast<uint32_t>(i), nullptr, ZV_LOG_ALLOWED, ZV_LOG_VIA_HTTP, -1, -1, 1, "",
                     ("site" + std::to_string(i) + ".example").c_str());
    std::vector<ZvLogRecord> r = read_all(log);
    ASSERT_EQ(r.size(), ZV_LOG_CAPACITY);
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(r[k].time, static_cast<int64_t>(2999 - k));

    // A byte changed in one record, another being written (sequence 0).
    ZvLogRecord &a = log.records[(log.header->head - 5) % ZV_LOG_CAPACITY];
    a.host[0] ^= 1;
    ZvLogRecord &b = log.records[(log.header->head - 9) % ZV_LOG_CAPACITY];
    b.seq = 0;
    r = read_all(log);
    EXPECT_EQ(r.size(), ZV_LOG_CAPACITY - 2);
    for (const ZvLogRecord &x : r) EXPECT_TRUE(x.time != 2995 && x.time != 2991);

    // A file of another size or without the log's mark is made anew.
    zv_log_close(&log);
    zvtest::write_file("var/run/zvactivity.log", "not a log");
    ZvLog reader;
    EXPECT_EQ(zv_log_open_reader(&reader, log_path().c_str()), -1);
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    EXPECT_TRUE(read_all(log).empty());
    EXPECT_EQ(zvtest::read_file(log_path()).size(), ZV_LOG_FILE_SIZE);

    // So is a log of the earlier version (its check sums are taken a byte
    // at a time): the page does not read it, the daemon starts it afresh.
    zv_log_write(&log, 7, 0, nullptr, ZV_LOG_ALLOWED, ZV_LOG_VIA_HTTP, -1, -1, 1, "", "old.example");
    log.header->version = 1;
    zv_log_close(&log);
    EXPECT_EQ(zv_log_open_reader(&reader, log_path().c_str()), -1);
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    EXPECT_EQ(log.header->version, 2);
    EXPECT_TRUE(read_all(log).empty());
    zv_log_close(&log);
}

// What a writer of the burst writes: every field follows from its number,
// so a record that mixes two writes is seen at once.
void write_burst(int writer, int count)
{
    ZvLog log;
    if (zv_log_open_writer(&log, log_path().c_str()) != 0) _exit(2);
    for (int k = 0; k < count; ++k) {
        uint32_t id = static_cast<uint32_t>(writer) << 24 | static_cast<uint32_t>(k);
        std::string host = "w" + std::to_string(writer) + "-n" + std::to_string(k) + ".example";
        std::string user = "u" + std::to_string(id % 9973);
        zv_log_write(&log, id, id, nullptr, 1 + static_cast<int>(id % 8), 1 + static_cast<int>(id % 3),
                     static_cast<int>(id % 10), static_cast<int>(id % 100), 1, user.c_str(), host.c_str());
    }
    _exit(0);
}

bool consistent(const ZvLogRecord &r)
{
    uint32_t id = r.client;
    std::string host = "w" + std::to_string(id >> 24) + "-n" + std::to_string(id & 0xFFFFFF) + ".example";
    std::string user = "u" + std::to_string(id % 9973);
    return r.time == id && host == r.host && user == r.user && r.result == 1 + id % 8 && r.via == 1 + id % 3 &&
           r.profile == static_cast<int>(id % 10) && r.service == id % 100;
}

TEST(ActivityLog, WritersKilledDuringABurstLeaveOnlyWholeRecords)
{
    zvtest::remove_file("var/run/zvactivity.log");
    ZvLog log;
    ASSERT_EQ(zv_log_open_writer(&log, log_path().c_str()), 0);
    std::mt19937 rng(18);
    int shown = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<pid_t> writers;
        for (int w = 0; w < 4; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) write_burst(round * 4 + w, 1000000);
            writers.push_back(pid);
        }
        // Read while they write, then kill them at a moment of their burst.
        for (int look = 0; look < 20; ++look) {
            for (const ZvLogRecord &r : read_all(log)) {
                ASSERT_TRUE(consistent(r)) << r.host << " " << r.user << " " << r.client;
                ++shown;
            }
            usleep(static_cast<useconds_t>(rng() % 2000));
        }
        for (pid_t pid : writers) kill(pid, SIGKILL);
        for (pid_t pid : writers) waitpid(pid, nullptr, 0);
        std::vector<ZvLogRecord> after = read_all(log);
        EXPECT_GT(after.size(), ZV_LOG_CAPACITY - 16u) << "at most a record per writer is lost";
        for (const ZvLogRecord &r : after) ASSERT_TRUE(consistent(r)) << r.host;
    }
    EXPECT_GT(shown, 0);
    zv_log_close(&log);
}

} // namespace
