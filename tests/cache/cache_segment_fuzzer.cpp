// Any bytes in the cache segment (as a process killed mid-update, or one
// with another idea of the layout, may leave them) followed by any run of
// lookups, inserts, dumps and set-ups with any keys: nothing may crash,
// hang or read or write outside the segment, and after one dump every
// invariant holds. The process moves into its own IPC namespace first, so
// the fuzzer never touches the system's keys.
//
// Input: the segment image (up to its size), then operations of one byte
// each: the low 2 bits pick lookup, insert, dump or set-up; the rest, a
// key length (0..63) whose bytes follow; an insert also takes its lifetime
// from the byte after the key.
#include "zvURLCache_internal.h"
#include "zvfilter.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

namespace {

constexpr int kN = 13; // 1524 bytes, within one page
constexpr int kSize = kN * ZV_CACHE_NODE_SIZE + ZV_CACHE_HEADER_SIZE;

int64_t g_now = 1700000000;
int64_t fuzz_clock() { return g_now; }

unsigned char *g_segment = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("cache_segment_fuzzer needs a private IPC namespace (run as root)");
        exit(1);
    }
    int id = shmget(ZV_CACHE_SHM_KEY, kSize, IPC_CREAT | 0600);
    void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) exit(1);
    g_segment = static_cast<unsigned char *>(p);
    zv_cache_set_clock(fuzz_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t image = size < static_cast<size_t>(kSize) ? size : static_cast<size_t>(kSize);
    memset(g_segment, 0, kSize);
    memcpy(g_segment, data, image);
    data += image;
    size -= image;
    g_now = 1700000000;

    while (size > 0) {
        uint8_t op = data[0];
        size_t length = op >> 2;
        ++data;
        --size;
        if (length > size) length = size;
        std::string key(reinterpret_cast<const char *>(data), length);
        data += length;
        size -= length;
        uint16_t rating = 0;
        uint16_t cats[4] = {};
        switch (op & 3) {
        case 0:
            zvQueryUrlCache(kN, key.c_str(), 0, &rating, cats);
            break;
        case 1: {
            int lifetime = 0;
            if (size > 0) {
                lifetime = static_cast<int8_t>(data[0]);
                ++data;
                --size;
            }
            cats[0] = static_cast<uint16_t>(length);
            if (zvUrlCacheAddNode(kN, key.c_str(), lifetime, static_cast<int>(length) * 7, cats) != 0) abort();
            break;
        }
        case 2:
            zvDumpUrlCache(kN, 3);
            break;
        default:
            zvUrlCacheInit(kN);
            break;
        }
        ++g_now;
    }
    zvDumpUrlCache(kN, 3);
    if (zv_cache_check(kN) != 0) abort();
    return 0;
}
