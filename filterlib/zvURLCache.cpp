// zvURLCache - the rating cache every filtering process shares: a fixed
// number of entries in the System V segment 1926, guarded by the lock 1927
// (whose semaphore set is never removed).
//
// The segment is a 120-byte header and n nodes of 108 bytes; node k lies at
// byte 120 + 108 k. Links between nodes are byte offsets from the start of
// the segment, so they mean the same in every process whatever address the
// segment is mapped at; 0 means "none" (the header fills offset 0).
//
// Every node is in exactly one of two states:
//   free    in the free list (from free_head, through chain_next), with
//           both recency links 0;
//   in use  in the chain of its key's bucket (from buckets[b], through
//           chain_next, oldest first) and in the recency list, which runs
//           from lru_head (least recently used) through lru_next to
//           lru_tail, with lru_prev running back.
// A new entry takes a free node, or evicts the least recently used entry
// when none is free; a lookup that meets a stale entry frees it; nothing
// else sweeps the cache.
//
// The lock keeps the lists from being seen half-changed by a live process,
// but a process killed in the middle of an update leaves them so: the kernel
// gives its lock back, not its half-done work. So nothing read from the
// segment is trusted. Every link is checked before it is followed (0 or the
// offset of a node), every walk stops after n steps, and an operation that
// finds the lists broken re-initialises the cache in place while it still
// holds the lock: the cache holds only ratings, which the rating service
// gives again.
//
// The diagnostic dump, which the decision runs before every lookup, checks
// a bounded slice: the header's links, and the links and key of the next
// kSliceNodes nodes in address order (a cursor of this process moves on
// with each dump), so damage anywhere is found within n / kSliceNodes
// dumps and the per-request cost does not grow with n. A cache of at most
// kWholeCheckNodes entries is small enough to be checked in full (each
// node exactly once in the free list or a chain, the recency list agreeing
// in both directions, the counts adding up to n) by every dump. What the
// slices cannot see (a node lost from every list, say) costs one entry of
// room and nothing else; every lookup, insert and release still checks each
// link it follows.
#include "zvShm.h"
#include "zvURLCache_internal.h"
#include "zv_internal.h"

#include <signal.h>
#include <string.h>
#include <time.h>

namespace {

constexpr int32_t kHeaderSize = ZV_CACHE_HEADER_SIZE;
constexpr int32_t kNodeSize = ZV_CACHE_NODE_SIZE;
constexpr int kNoBucket = 26;

static_assert(ZV_CACHE_BUCKETS == 27);
static_assert(ZV_CACHE_KEY_SIZE == 80);
// The largest segment still fits an int, as shm_init takes it.
static_assert(static_cast<int64_t>(ZV_CACHE_MAX_ENTRIES) * kNodeSize + kHeaderSize <= INT32_MAX);

int64_t system_clock() { return static_cast<int64_t>(time(nullptr)); }

zv_cache_clock_fn g_clock = system_clock;
unsigned g_repairs = 0;
int g_crash_after = 0; // link writes left before the process kills itself; 0: never

// Every step of an update (each write of a link, the filling of a node)
// ends here, so that a test can stop the process after any one of them, as
// a kill would.
void update_step()
{
    if (g_crash_after > 0 && --g_crash_after == 0) raise(SIGKILL);
}

void set_link(int32_t &field, int32_t value)
{
    field = value;
    update_step();
}

// The dump checks the whole cache up to this many entries, and this many
// nodes of a larger one.
constexpr int kWholeCheckNodes = 64;
constexpr int kSliceNodes = 16;
// The first node of this process's next slice.
int g_slice_cursor = 0;

// One bit per node for the full check. Static because the library takes
// nothing from the heap; no threads share it.
uint8_t g_marks[(ZV_CACHE_MAX_ENTRIES + 7) / 8];

bool entries_ok(int n) { return n >= 1 && n <= ZV_CACHE_MAX_ENTRIES; }
int segment_size(int n) { return n * kNodeSize + kHeaderSize; }

bool key_terminated(const UrlCacheNode &node)
{
    return memchr(node.key, '\0', sizeof node.key) != nullptr;
}

// The segment of n nodes, attached and locked by the caller. Every list
// primitive returns false, having written nothing outside the segment,
// when what it read shows that the lists are broken.
class Cache {
public:
    Cache(void *base, int n) : base_(static_cast<unsigned char *>(base)), n_(n) {}

    UrlCacheHeader &header() { return *reinterpret_cast<UrlCacheHeader *>(base_); }
    UrlCacheNode &node(int32_t offset) { return *reinterpret_cast<UrlCacheNode *>(base_ + offset); }

    bool is_node(int32_t offset) const
    {
        return offset >= kHeaderSize && offset < kHeaderSize + kNodeSize * n_ &&
               (offset - kHeaderSize) % kNodeSize == 0;
    }
    bool is_link(int32_t offset) const { return offset == 0 || is_node(offset); }

    // Empties the cache: every node free, linked in address order.
    void format()
    {
        memset(base_, 0, static_cast<size_t>(segment_size(n_)));
        update_step();
        for (int k = 0; k < n_; ++k) {
            int32_t offset = kHeaderSize + kNodeSize * k;
            set_link(node(offset).chain_next, k + 1 < n_ ? offset + kNodeSize : 0);
        }
        set_link(header().free_head, kHeaderSize);
    }

    void repair()
    {
        format();
        ++g_repairs;
    }

    [[nodiscard]] bool lru_unlink(int32_t offset)
    {
        UrlCacheHeader &h = header();
        UrlCacheNode &x = node(offset);
        int32_t prev = x.lru_prev;
        int32_t next = x.lru_next;
        if (!is_link(prev) || !is_link(next) || prev == offset || next == offset) return false;
        if (prev == 0 && next == 0 && h.lru_head != offset) return true; // not in the list
        if (prev ? node(prev).lru_next != offset : h.lru_head != offset) return false;
        if (next ? node(next).lru_prev != offset : h.lru_tail != offset) return false;
        set_link(prev ? node(prev).lru_next : h.lru_head, next);
        set_link(next ? node(next).lru_prev : h.lru_tail, prev);
        set_link(x.lru_prev, 0);
        set_link(x.lru_next, 0);
        return true;
    }

    [[nodiscard]] bool lru_append(int32_t offset)
    {
        UrlCacheHeader &h = header();
        int32_t tail = h.lru_tail;
        if (!is_link(tail) || tail == offset) return false;
        if (tail ? node(tail).lru_next != 0 : h.lru_head != 0) return false;
        UrlCacheNode &x = node(offset);
        set_link(x.lru_next, 0);
        set_link(x.lru_prev, tail);
        set_link(tail ? node(tail).lru_next : h.lru_head, offset);
        set_link(h.lru_tail, offset);
        return true;
    }

    // Removes the node from the chain of the bucket; *found tells whether it
    // was there.
    [[nodiscard]] bool chain_unlink(int32_t offset, int bucket, bool *found)
    {
        int32_t *link = &header().buckets[bucket];
        for (int steps = 0; steps <= n_; ++steps) {
            int32_t cur = *link;
            if (cur == 0) {
                *found = false;
                return true;
            }
            if (!is_node(cur)) return false;
            if (cur == offset) {
                int32_t next = node(cur).chain_next;
                if (!is_link(next)) return false;
                set_link(*link, next);
                set_link(node(cur).chain_next, 0);
                *found = true;
                return true;
            }
            link = &node(cur).chain_next;
        }
        return false; // longer than n: a cycle
    }

    [[nodiscard]] bool chain_append(int32_t offset, int bucket)
    {
        int32_t *link = &header().buckets[bucket];
        for (int steps = 0; steps <= n_; ++steps) {
            int32_t cur = *link;
            if (cur == 0) {
                set_link(node(offset).chain_next, 0);
                set_link(*link, offset);
                return true;
            }
            if (!is_node(cur) || cur == offset) return false;
            link = &node(cur).chain_next;
        }
        return false;
    }

    [[nodiscard]] bool free_push(int32_t offset)
    {
        UrlCacheHeader &h = header();
        if (!is_link(h.free_head) || h.free_head == offset) return false;
        set_link(node(offset).chain_next, h.free_head);
        set_link(h.free_head, offset);
        return true;
    }

    [[nodiscard]] bool free_pop(int32_t *offset)
    {
        UrlCacheHeader &h = header();
        int32_t head = h.free_head;
        if (!is_node(head)) return false;
        UrlCacheNode &x = node(head);
        if (!is_link(x.chain_next) || x.lru_next != 0 || x.lru_prev != 0) return false;
        set_link(h.free_head, x.chain_next);
        set_link(x.chain_next, 0);
        *offset = head;
        return true;
    }

    // An entry in use goes back to the free list.
    [[nodiscard]] bool release(int32_t offset)
    {
        UrlCacheNode &x = node(offset);
        if (!key_terminated(x)) return false;
        bool found = false;
        if (!lru_unlink(offset)) return false;
        if (!chain_unlink(offset, zv_cache_bucket(x.key), &found) || !found) return false;
        return free_push(offset);
    }

    // A free node, evicting the least recently used entry when none is free.
    // A segment with neither a free node nor an entry in use was never
    // initialised (or lost its lists): it has no node to give.
    [[nodiscard]] bool take(int32_t *offset)
    {
        UrlCacheHeader &h = header();
        if (h.free_head == 0) {
            if (!is_node(h.lru_head) || !release(h.lru_head)) return false;
        }
        return free_pop(offset);
    }

    // The first node of the bucket's chain whose key is exactly key (of
    // length length, below the key field's width); *offset 0 when none.
    [[nodiscard]] bool find(const char *key, size_t length, int bucket, int32_t *offset)
    {
        int32_t cur = header().buckets[bucket];
        for (int steps = 0; steps <= n_; ++steps) {
            if (cur == 0) {
                *offset = 0;
                return true;
            }
            if (!is_node(cur)) return false;
            UrlCacheNode &x = node(cur);
            if (memcmp(x.key, key, length + 1) == 0) {
                *offset = cur;
                return true;
            }
            cur = x.chain_next;
        }
        return false;
    }

    // Every invariant of the lists; changes nothing in the segment.
    [[nodiscard]] bool check()
    {
        UrlCacheHeader &h = header();
        clear_marks();
        int free_count = 0;
        for (int32_t cur = h.free_head; cur != 0;) {
            if (!is_node(cur) || !mark(cur)) return false;
            UrlCacheNode &x = node(cur);
            if (x.lru_next != 0 || x.lru_prev != 0) return false;
            ++free_count;
            cur = x.chain_next;
        }
        int used = 0;
        for (int b = 0; b < ZV_CACHE_BUCKETS; ++b) {
            for (int32_t cur = h.buckets[b]; cur != 0;) {
                if (!is_node(cur) || !mark(cur)) return false;
                UrlCacheNode &x = node(cur);
                if (!key_terminated(x) || zv_cache_bucket(x.key) != b) return false;
                ++used;
                cur = x.chain_next;
            }
        }
        if (free_count + used != n_) return false;

        // Now mark the nodes in use only, and take each mark off as the
        // recency walk meets it: a node met twice, or one that is not in
        // use, finds no mark.
        clear_marks();
        for (int b = 0; b < ZV_CACHE_BUCKETS; ++b)
            for (int32_t cur = h.buckets[b]; cur != 0; cur = node(cur).chain_next) (void)mark(cur);
        int32_t prev = 0;
        int in_order = 0;
        for (int32_t cur = h.lru_head; cur != 0;) {
            if (!is_node(cur) || !unmark(cur)) return false;
            UrlCacheNode &x = node(cur);
            if (x.lru_prev != prev) return false;
            ++in_order;
            prev = cur;
            cur = x.lru_next;
        }
        return h.lru_tail == prev && in_order == used;
    }

    // The header and the nodes first..first+count-1 (wrapping at n) on
    // their own: every link 0 or a node, no node linked to itself, keys
    // terminated, and a segment with neither a free node nor an entry in
    // use (one never initialised) taken for broken. Changes nothing.
    [[nodiscard]] bool check_slice(int first, int count)
    {
        UrlCacheHeader &h = header();
        for (int32_t head : h.buckets)
            if (!is_link(head)) return false;
        if (!is_link(h.lru_head) || !is_link(h.lru_tail) || !is_link(h.free_head)) return false;
        if ((h.lru_head == 0) != (h.lru_tail == 0)) return false;
        if (h.free_head == 0 && h.lru_head == 0) return false;
        for (int i = 0; i < count; ++i) {
            int32_t offset = kHeaderSize + kNodeSize * ((first + i) % n_);
            UrlCacheNode &x = node(offset);
            if (!key_terminated(x)) return false;
            const int32_t links[] = {x.chain_next, x.lru_next, x.lru_prev};
            for (int32_t link : links)
                if (!is_link(link) || link == offset) return false;
        }
        return true;
    }

    // The dump's check: the whole cache when it is small, else the next
    // slice.
    [[nodiscard]] bool check_some()
    {
        if (n_ <= kWholeCheckNodes) return check();
        int first = g_slice_cursor % n_;
        g_slice_cursor = (first + kSliceNodes) % n_;
        return check_slice(first, kSliceNodes);
    }

private:
    void clear_marks() { memset(g_marks, 0, static_cast<size_t>((n_ + 7) / 8)); }

    // Sets the node's mark; false when it was set already.
    bool mark(int32_t offset)
    {
        int k = (offset - kHeaderSize) / kNodeSize;
        uint8_t bit = static_cast<uint8_t>(1u << (k & 7));
        if (g_marks[k >> 3] & bit) return false;
        g_marks[k >> 3] |= bit;
        return true;
    }

    // Takes the node's mark off; false when it had none.
    bool unmark(int32_t offset)
    {
        int k = (offset - kHeaderSize) / kNodeSize;
        uint8_t bit = static_cast<uint8_t>(1u << (k & 7));
        if (!(g_marks[k >> 3] & bit)) return false;
        g_marks[k >> 3] &= static_cast<uint8_t>(~bit);
        return true;
    }

    unsigned char *base_;
    int n_;
};

// One operation on the cache segment: lookup, lock, attach, work, detach,
// unlock; the cache's lock is never closed. Returns whether work ran (on an
// attached block); *unlocked receives the result of the unlock, -1 when no
// lock was held.
template <typename Work> bool with_cache(int n, Work &&work, int *unlocked = nullptr)
{
    zv::ShmOp op(ZV_CACHE_SHM_KEY, segment_size(n), ZV_CACHE_SEM_KEY);
    bool attached = op.address() != nullptr;
    if (attached) {
        Cache cache(op.address(), n);
        work(cache);
    }
    int result = op.finish();
    if (unlocked) *unlocked = result;
    return attached;
}

int32_t expiry(int64_t now, int lifetime)
{
    int64_t t = now + lifetime;
    if (t > INT32_MAX) return INT32_MAX;
    if (t < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(t);
}

// Takes a node and fills it; false when the lists turned out broken.
bool insert(Cache &cache, const char *key, int32_t expire_time, int rating, const uint16_t *categories)
{
    int32_t offset = 0;
    if (!cache.take(&offset)) return false;
    UrlCacheNode &x = cache.node(offset);
    zv::copy_field(x.key, sizeof x.key, key);
    x.expire_time = expire_time;
    x.rating = static_cast<uint16_t>(rating);
    for (int i = 0; i < 4; ++i) x.categories[i] = categories ? categories[i] : 0;
    x.reserved = 0;
    update_step();
    // The node is filled before it is linked, so an entry that another
    // process can find is always whole.
    return cache.lru_append(offset) && cache.chain_append(offset, zv_cache_bucket(x.key));
}

} // namespace

extern "C" int zv_cache_bucket(const char *key)
{
    if (!key) return kNoBucket;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    auto is_w = [](unsigned char c) { return c == 'w' || c == 'W'; };
    if (is_w(p[0]) && is_w(p[1]) && is_w(p[2]) && p[3] == '.' && p[4] != '\0' && p[5] != '\0') p += 4;
    if (*p >= 'A' && *p <= 'Z') return *p - 'A';
    if (*p >= 'a' && *p <= 'z') return *p - 'a';
    return kNoBucket;
}

extern "C" int zv_cache_check(int n)
{
    if (!entries_ok(n)) return -1;
    int result = -1;
    with_cache(n, [&](Cache &cache) { result = cache.check() ? 0 : 1; });
    return result;
}

extern "C" unsigned zv_cache_repair_count(void) { return g_repairs; }

extern "C" void zv_cache_set_clock(zv_cache_clock_fn clock) { g_clock = clock ? clock : system_clock; }

extern "C" void zv_cache_crash_after(int writes) { g_crash_after = writes > 0 ? writes : 0; }

extern "C" int zvUrlCacheInit(int n)
{
    if (!entries_ok(n)) return -1;
    return with_cache(n, [](Cache &cache) { cache.format(); }) ? 0 : -1;
}

extern "C" int zvUrlCacheAddNode(int n, const char *key, int lifetime, int rating, const uint16_t *categories)
{
    if (!entries_ok(n) || !key) return -1;
    int result = -1;
    with_cache(n, [&](Cache &cache) {
        int32_t expire_time = expiry(g_clock(), lifetime);
        if (insert(cache, key, expire_time, rating, categories)) {
            result = 0;
            return;
        }
        // Broken lists (or a segment that was never initialised): start
        // afresh, where the insert cannot fail.
        cache.repair();
        result = insert(cache, key, expire_time, rating, categories) ? 0 : -1;
    });
    return result;
}

extern "C" int zvQueryUrlCache(int n, const char *key, int lifetime, uint16_t *rating, uint16_t *categories)
{
    (void)lifetime;
    if (!entries_ok(n) || !key) return -1;
    int bucket = zv_cache_bucket(key);
    size_t length = strnlen(key, ZV_CACHE_KEY_SIZE);
    // A stored key has at most 79 characters: a longer one is never found.
    bool storable = length < ZV_CACHE_KEY_SIZE;
    int result = -1;
    with_cache(n, [&](Cache &cache) {
        int32_t offset = 0;
        if (!storable) return;
        if (!cache.find(key, length, bucket, &offset)) {
            cache.repair();
            return;
        }
        if (offset == 0) return;
        UrlCacheNode &x = cache.node(offset);
        if (static_cast<int64_t>(x.expire_time) < g_clock()) {
            if (!cache.release(offset)) cache.repair();
            result = -2;
            return;
        }
        if (!cache.lru_unlink(offset) || !cache.lru_append(offset)) {
            cache.repair();
            return;
        }
        if (rating) *rating = x.rating;
        if (categories) memcpy(categories, x.categories, sizeof x.categories);
        result = 0;
    });
    return result;
}

extern "C" int zvDumpUrlCache(int n, int tag)
{
    (void)tag;
    if (!entries_ok(n)) return -1;
    int unlocked = -1;
    with_cache(
        n,
        [](Cache &cache) {
            if (!cache.check_some()) cache.repair();
            (void)g_clock();
        },
        &unlocked);
    return unlocked;
}
