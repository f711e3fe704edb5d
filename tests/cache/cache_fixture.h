// What the cache tests share: the segment mapped directly (to read and to
// break its bytes), a settable clock, and a way to run an operation in a
// child process so that a crash or a hang shows as a status, not as the
// end of the test program.
#ifndef CACHE_FIXTURE_H
#define CACHE_FIXTURE_H

#include "zvURLCache_internal.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>
#include <string>

namespace cachetest {

inline int segment_size(int n) { return n * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE; }
inline int32_t node_offset(int k) { return ZV_CACHE_HEADER_SIZE + ZV_CACHE_NODE_SIZE * k; }

// The cache segment of n entries, mapped by the test itself. Reads and
// writes through it take no lock: only while no other process works.
class Segment {
public:
    explicit Segment(int n) : n_(n)
    {
        int id = shmget(ZV_CACHE_SHM_KEY, segment_size(n), IPC_CREAT | 0600);
        void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
        base_ = p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<unsigned char *>(p);
    }
    ~Segment()
    {
        if (base_) shmdt(base_);
    }
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;

    bool ok() const { return base_ != nullptr; }
    int n() const { return n_; }
    unsigned char *bytes() { return base_; }
    UrlCacheHeader &header() { return *reinterpret_cast<UrlCacheHeader *>(base_); }
    UrlCacheNode &node(int32_t offset) { return *reinterpret_cast<UrlCacheNode *>(base_ + offset); }
    UrlCacheNode &node_k(int k) { return node(node_offset(k)); }

    // The offsets of a bucket's chain, in order (at most n + 1 of them).
    std::vector<int32_t> chain(int bucket)
    {
        std::vector<int32_t> out;
        for (int32_t cur = header().buckets[bucket]; cur != 0 && static_cast<int>(out.size()) <= n_;
             cur = node(cur).chain_next)
            out.push_back(cur);
        return out;
    }
    std::vector<int32_t> free_list()
    {
        std::vector<int32_t> out;
        for (int32_t cur = header().free_head; cur != 0 && static_cast<int>(out.size()) <= n_;
             cur = node(cur).chain_next)
            out.push_back(cur);
        return out;
    }
    // Least recent first.
    std::vector<int32_t> recency()
    {
        std::vector<int32_t> out;
        for (int32_t cur = header().lru_head; cur != 0 && static_cast<int>(out.size()) <= n_;
             cur = node(cur).lru_next)
            out.push_back(cur);
        return out;
    }
    // The offset of the node holding key, 0 when none holds it.
    int32_t find(const std::string &key)
    {
        for (int32_t cur : chain(zv_cache_bucket(key.c_str())))
            if (key == node(cur).key) return cur;
        return 0;
    }

private:
    int n_;
    unsigned char *base_;
};

// The clock the cache reads, set by the test.
inline int64_t g_now = 1700000000;
inline int64_t test_clock() { return g_now; }

// Runs fn in a child; its exit status, or 128 + the signal that ended it
// (SIGALRM when it hung past the timeout).
inline int run_child(const std::function<int()> &fn, unsigned timeout_seconds = 10)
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

// A rating and four service numbers that follow from the key alone, so a
// hit can be checked wherever it comes from.
inline uint16_t rating_of(const std::string &key)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    return static_cast<uint16_t>(h);
}
inline void categories_of(const std::string &key, uint16_t out[4])
{
    uint16_t r = rating_of(key);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint16_t>((r >> (i * 4)) % 100);
}

inline int add(int n, const std::string &key, int lifetime = 3600)
{
    uint16_t cats[4];
    categories_of(key, cats);
    return zvUrlCacheAddNode(n, key.c_str(), lifetime, rating_of(key), cats);
}

// The lookup result; on a hit, also checks that the values are the key's.
inline int query(int n, const std::string &key, bool *values_right = nullptr)
{
    uint16_t rating = 0xdead;
    uint16_t cats[4] = {0xdead, 0xdead, 0xdead, 0xdead};
    int r = zvQueryUrlCache(n, key.c_str(), 3600, &rating, cats);
    if (values_right) {
        uint16_t want[4];
        categories_of(key, want);
        *values_right = r != 0 || (rating == rating_of(key) && memcmp(cats, want, sizeof want) == 0);
    }
    return r;
}

} // namespace cachetest

#endif
