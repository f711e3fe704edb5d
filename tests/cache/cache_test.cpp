// The rating cache against the real segment 1926 and lock 1927 of the
// test's private IPC namespace: the bytes that every process on the router
// must read the same way, the list behaviour, expiry to the second, and
// segments left broken (by hand here, as a killed process leaves them).
#include "cache_fixture.h"

#include <climits>
#include <random>
#include <set>

using namespace cachetest;

namespace {

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        g_now = 1700000000;
        zv_cache_set_clock(test_clock);
    }
    void TearDown() override
    {
        zv_cache_set_clock(nullptr);
        zvtest::clear_ipc();
    }
};

TEST_F(CacheTest, InitLinksEveryNodeInAddressOrder)
{
    Segment seg(3);
    ASSERT_TRUE(seg.ok());
    memset(seg.bytes(), 0x5a, static_cast<size_t>(segment_size(3)));
    ASSERT_EQ(zvUrlCacheInit(3), 0);

    // Byte for byte: zeros everywhere except free_head and the three links.
    std::vector<unsigned char> expected(static_cast<size_t>(segment_size(3)), 0);
    auto put32 = [&](size_t at, int32_t v) { memcpy(&expected[at], &v, 4); };
    put32(116, 120);           // free_head
    put32(120 + 96, 228);      // node 0 chain_next
    put32(228 + 96, 336);      // node 1 chain_next
    put32(336 + 96, 0);        // node 2 chain_next
    EXPECT_EQ(memcmp(seg.bytes(), expected.data(), expected.size()), 0);
    EXPECT_EQ(zv_cache_check(3), 0);
}

struct BucketCase {
    const char *key;
    int bucket;
};

const BucketCase kBuckets[] = {
    {"apple.com", 0},         {"Apple.com", 0},        {"zebra.org", 25},
    {"Zebra.org", 25},        {"www.example.com", 4},  {"WWW.Example.com", 4},
    {"wWw.xy", 23},           {"www.x", 22},           {"www.", 22},
    {"www.7a", 26},           {"www..a", 26},          {"ww.abc", 22},
    {"www-abc.com", 22},      {"wwwa.bc", 22},         {"192.168.1.1/x", 26},
    {"", 26},                 {"-dash", 26},           {"\x80high", 26},
    {"[Bracket", 26},         {"`tick", 26},           {"@at", 26},
    {"{brace", 26},           {"www.\xc3\xa9t\xc3\xa9", 26},
};

TEST_F(CacheTest, KeysGoToTheBucketOfTheirFirstLetter)
{
    ASSERT_EQ(zvUrlCacheInit(64), 0);
    for (const BucketCase &c : kBuckets) {
        SCOPED_TRACE(testing::Message() << '"' << c.key << '"');
        EXPECT_EQ(zv_cache_bucket(c.key), c.bucket);
        // And the entry is where every other process will look for it.
        ASSERT_EQ(add(64, c.key), 0);
        Segment seg(64);
        int32_t at = seg.find(c.key);
        EXPECT_NE(at, 0);
        std::vector<int32_t> chain = seg.chain(c.bucket);
        EXPECT_FALSE(chain.empty());
        if (!chain.empty()) {
            EXPECT_EQ(chain.back(), at) << "appended at the end of its chain";
        }
    }
    EXPECT_EQ(zv_cache_bucket(nullptr), 26);
    EXPECT_EQ(zv_cache_check(64), 0);
}

// A scenario on a small cache: "+k" inserts k, "?k" looks k up (a hit
// refreshes it). Afterwards the keys listed as present hit and the others
// miss.
struct EvictionCase {
    const char *what;
    int n;
    std::vector<std::string> steps;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

const EvictionCase kEvictions[] = {
    {"fourth insert evicts the oldest", 3, {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
    {"a hit protects its entry", 3, {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
    {"two hits reorder", 3, {"+a", "+b", "+c", "?b", "?a", "+d", "+e"}, {"a", "d", "e"}, {"b", "c"}},
    {"a miss refreshes nothing", 3, {"+a", "+b", "+c", "?x", "+d"}, {"b", "c", "d"}, {"a"}},
    {"n = 1 keeps only the last", 1, {"+a", "+b", "+c"}, {"c"}, {"a", "b"}},
    {"free nodes before eviction", 4, {"+a", "+b", "+c", "+d"}, {"a", "b", "c", "d"}, {}},
};

TEST_F(CacheTest, LeastRecentlyUsedIsEvicted)
{
    for (const EvictionCase &c : kEvictions) {
        SCOPED_TRACE(c.what);
        zvtest::clear_ipc();
        ASSERT_EQ(zvUrlCacheInit(c.n), 0);
        for (const std::string &s : c.steps) {
            if (s[0] == '+')
                ASSERT_EQ(add(c.n, s.substr(1)), 0);
            else
                query(c.n, s.substr(1));
        }
        // Look in the segment, so that checking does not refresh anything.
        Segment seg(c.n);
        for (const std::string &k : c.present) EXPECT_NE(seg.find(k), 0) << k;
        for (const std::string &k : c.absent) EXPECT_EQ(seg.find(k), 0) << k;
        EXPECT_EQ(zv_cache_check(c.n), 0);
    }
}

TEST_F(CacheTest, EvictedNodeIsReusedInPlace)
{
    ASSERT_EQ(zvUrlCacheInit(3), 0);
    ASSERT_EQ(add(3, "alpha"), 0);
    ASSERT_EQ(add(3, "bravo"), 0);
    ASSERT_EQ(add(3, "charlie"), 0);
    Segment seg(3);
    EXPECT_EQ(seg.header().free_head, 0);
    EXPECT_EQ(seg.recency(), (std::vector<int32_t>{120, 228, 336}));
    EXPECT_EQ(seg.header().lru_tail, 336);

    EXPECT_EQ(query(3, "alpha"), 0);
    EXPECT_EQ(seg.recency(), (std::vector<int32_t>{228, 336, 120}));
    EXPECT_EQ(seg.node(120).lru_prev, 336);
    EXPECT_EQ(seg.node(228).lru_prev, 0);

    // bravo (node 228) is the least recent: delta takes its node, and its
    // bucket loses it.
    ASSERT_EQ(add(3, "delta"), 0);
    EXPECT_EQ(seg.find("delta"), 228);
    EXPECT_TRUE(seg.chain(zv_cache_bucket("bravo")).empty());
    EXPECT_EQ(seg.chain(zv_cache_bucket("delta")), (std::vector<int32_t>{228}));
    EXPECT_EQ(seg.recency(), (std::vector<int32_t>{336, 120, 228}));
    EXPECT_EQ(seg.header().free_head, 0);
    EXPECT_EQ(query(3, "bravo"), -1);
}

struct ExpiryCase {
    int lifetime;
    int later; // seconds after the insert when the lookup runs
    int result;
};

const ExpiryCase kExpiry[] = {
    {10, 0, 0}, {10, 10, 0}, {10, 11, -2}, {0, 0, 0}, {0, 1, -2}, {3600, 3601, -2}, {-5, -5, 0}, {-5, -4, -2},
};

TEST_F(CacheTest, FreshUpToAndIncludingTheExpirySecond)
{
    for (const ExpiryCase &c : kExpiry) {
        SCOPED_TRACE(testing::Message() << "lifetime " << c.lifetime << " after " << c.later);
        zvtest::clear_ipc();
        ASSERT_EQ(zvUrlCacheInit(4), 0);
        g_now = 1700000000;
        ASSERT_EQ(add(4, "example.com/a", c.lifetime), 0);
        Segment seg(4);
        int32_t at = seg.find("example.com/a");
        ASSERT_NE(at, 0);
        EXPECT_EQ(seg.node(at).expire_time, 1700000000 + c.lifetime);
        g_now = 1700000000 + c.later;
        bool right = false;
        EXPECT_EQ(query(4, "example.com/a", &right), c.result);
        EXPECT_TRUE(right);
        if (c.result == -2) {
            // Freed at once: back at the head of the free list, out of its chain.
            EXPECT_EQ(seg.header().free_head, at);
            EXPECT_EQ(seg.find("example.com/a"), 0);
            EXPECT_EQ(query(4, "example.com/a"), -1);
        }
        EXPECT_EQ(zv_cache_check(4), 0);
    }
}

TEST_F(CacheTest, LifetimeNearTheEndOfTimeDoesNotWrap)
{
    ASSERT_EQ(zvUrlCacheInit(2), 0);
    g_now = INT32_MAX - 5;
    ASSERT_EQ(add(2, "late.example", 100), 0);
    Segment seg(2);
    EXPECT_EQ(seg.node(seg.find("late.example")).expire_time, INT32_MAX);
    EXPECT_EQ(query(2, "late.example"), 0);
}

TEST_F(CacheTest, StaleEntryStaysUntilMetOrEvicted)
{
    ASSERT_EQ(zvUrlCacheInit(2), 0);
    ASSERT_EQ(add(2, "old.example", 10), 0);
    g_now += 1000;
    Segment seg(2);
    int32_t old_at = seg.find("old.example");
    EXPECT_NE(old_at, 0) << "nothing sweeps the cache";
    ASSERT_EQ(add(2, "new.example"), 0);
    ASSERT_EQ(add(2, "newer.example"), 0);
    EXPECT_EQ(seg.find("old.example"), 0) << "evicted as least recent";
    EXPECT_EQ(seg.find("newer.example"), old_at);
}

TEST_F(CacheTest, SameKeyTwiceLeavesTwoNodesAndTheFirstAnswers)
{
    ASSERT_EQ(zvUrlCacheInit(4), 0);
    uint16_t first[4] = {1, 2, 3, 4};
    uint16_t second[4] = {5, 6, 7, 8};
    ASSERT_EQ(zvUrlCacheAddNode(4, "dup.example", 3600, 11, first), 0);
    ASSERT_EQ(zvUrlCacheAddNode(4, "dup.example", 3600, 22, second), 0);
    Segment seg(4);
    EXPECT_EQ(seg.chain(zv_cache_bucket("dup.example")).size(), 2u);
    uint16_t rating = 0;
    uint16_t cats[4] = {};
    EXPECT_EQ(zvQueryUrlCache(4, "dup.example", 3600, &rating, cats), 0);
    EXPECT_EQ(rating, 11);
    EXPECT_EQ(std::vector<uint16_t>(cats, cats + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST_F(CacheTest, PrefixAndCaseShareABucketNotAnEntry)
{
    ASSERT_EQ(zvUrlCacheInit(8), 0);
    const char *keys[] = {"www.example.com/", "example.com/", "Example.com/", "WWW.example.com/"};
    for (int i = 0; i < 4; ++i) {
        uint16_t cats[4] = {static_cast<uint16_t>(i), 0, 0, 0};
        ASSERT_EQ(zvUrlCacheAddNode(8, keys[i], 3600, 100 + i, cats), 0);
    }
    Segment seg(8);
    EXPECT_EQ(seg.chain(zv_cache_bucket("example.com/")).size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(keys[i]);
        uint16_t rating = 0;
        uint16_t cats[4] = {};
        EXPECT_EQ(zvQueryUrlCache(8, keys[i], 3600, &rating, cats), 0);
        EXPECT_EQ(rating, 100 + i);
        EXPECT_EQ(cats[0], i);
    }
    EXPECT_EQ(query(8, "EXAMPLE.COM/"), -1);
    EXPECT_EQ(query(8, "example.com"), -1) << "no prefix match";
}

TEST_F(CacheTest, KeyIsCutTo79Characters)
{
    ASSERT_EQ(zvUrlCacheInit(4), 0);
    std::string long_key = "k" + std::string(120, 'x');
    ASSERT_EQ(add(4, long_key), 0);
    Segment seg(4);
    std::string stored = long_key.substr(0, 79);
    int32_t at = seg.find(stored);
    ASSERT_NE(at, 0);
    EXPECT_EQ(seg.node(at).key[79], '\0');
    EXPECT_EQ(query(4, long_key), -1) << "the full key is not what was stored";
    EXPECT_EQ(query(4, long_key.substr(0, 80)), -1);
    uint16_t rating = 0;
    EXPECT_EQ(zvQueryUrlCache(4, stored.c_str(), 0, &rating, nullptr), 0);
    EXPECT_EQ(rating, rating_of(long_key));

    std::string exact(79, 'e');
    ASSERT_EQ(add(4, exact), 0);
    EXPECT_EQ(query(4, exact), 0);
}

TEST_F(CacheTest, StoresTheLow16BitsOfTheRating)
{
    ASSERT_EQ(zvUrlCacheInit(2), 0);
    uint16_t cats[4] = {99, 0, 65535, 7};
    ASSERT_EQ(zvUrlCacheAddNode(2, "r.example", 3600, 0x12345, cats), 0);
    Segment seg(2);
    const UrlCacheNode &node = seg.node(seg.find("r.example"));
    EXPECT_EQ(node.rating, 0x2345);
    EXPECT_EQ(node.reserved, 0);
    uint16_t rating = 0;
    uint16_t out[4] = {};
    EXPECT_EQ(zvQueryUrlCache(2, "r.example", 3600, &rating, out), 0);
    EXPECT_EQ(rating, 0x2345);
    EXPECT_EQ(memcmp(out, cats, sizeof cats), 0);
}

TEST_F(CacheTest, MissWritesNoOutput)
{
    ASSERT_EQ(zvUrlCacheInit(2), 0);
    uint16_t rating = 0xbeef;
    uint16_t cats[4] = {1, 2, 3, 4};
    EXPECT_EQ(zvQueryUrlCache(2, "nothing.example", 3600, &rating, cats), -1);
    EXPECT_EQ(rating, 0xbeef);
    EXPECT_EQ(cats[3], 4);
}

TEST_F(CacheTest, EntryCountOutsideTheRangeIsRefusedWithoutSystemCalls)
{
    for (int n : {0, -1, 65536, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(n);
        uint16_t rating = 0;
        uint16_t cats[4] = {};
        EXPECT_EQ(zvUrlCacheInit(n), -1);
        EXPECT_EQ(zvUrlCacheAddNode(n, "a.example", 3600, 1, cats), -1);
        EXPECT_EQ(zvQueryUrlCache(n, "a.example", 3600, &rating, cats), -1);
        EXPECT_EQ(zvDumpUrlCache(n, 3), -1);
        EXPECT_EQ(zv_cache_check(n), -1);
    }
    EXPECT_EQ(shmget(ZV_CACHE_SHM_KEY, 0, 0), -1);
    EXPECT_EQ(semget(ZV_CACHE_SEM_KEY, 1, 0), -1);
}

TEST_F(CacheTest, LargestCacheWorks)
{
    ASSERT_EQ(zvUrlCacheInit(65535), 0);
    ASSERT_EQ(add(65535, "big.example"), 0);
    EXPECT_EQ(zvDumpUrlCache(65535, 3), 0);
    EXPECT_EQ(query(65535, "big.example"), 0);
    EXPECT_EQ(zv_cache_check(65535), 0);
    Segment seg(65535);
    EXPECT_EQ(seg.free_list().size(), 65534u);
}

TEST_F(CacheTest, NeverInitialisedSegmentIsNotTakenForNodes)
{
    // The segment is created zero-filled by the insert itself: free_head
    // and lru_head are both 0, so there is no node to take until the cache
    // is set up.
    ASSERT_EQ(add(3, "first.example"), 0);
    Segment seg(3);
    for (int b = 0; b < ZV_CACHE_BUCKETS; ++b)
        for (int32_t at : seg.chain(b)) EXPECT_GE(at, ZV_CACHE_HEADER_SIZE);
    EXPECT_NE(seg.find("first.example"), 0);
    EXPECT_EQ(zv_cache_check(3), 0);
    EXPECT_EQ(query(3, "first.example"), 0);
}

TEST_F(CacheTest, DumpSetsUpANeverInitialisedSegment)
{
    EXPECT_EQ(query(3, "a.example"), -1);
    EXPECT_EQ(zv_cache_check(3), 1);
    EXPECT_EQ(zvDumpUrlCache(3, 3), 0);
    EXPECT_EQ(zv_cache_check(3), 0);
}

TEST_F(CacheTest, DumpChangesNothingInAHealthyCache)
{
    ASSERT_EQ(zvUrlCacheInit(5), 0);
    for (const char *k : {"a.example", "b.example", "www.a.example", "9.example"}) ASSERT_EQ(add(5, k), 0);
    query(5, "a.example");
    Segment seg(5);
    std::vector<unsigned char> before(seg.bytes(), seg.bytes() + segment_size(5));
    unsigned repairs = zv_cache_repair_count();
    EXPECT_EQ(zvDumpUrlCache(5, 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(seg.bytes(), seg.bytes() + segment_size(5)), before);
    EXPECT_EQ(zv_cache_repair_count(), repairs);
}

// ---- Broken segments ------------------------------------------------------

constexpr int kN = 8;
// Six entries in use, two nodes free. "apple" and "avocado" share bucket 0.
const char *const kKeys[] = {"apple.example", "avocado.example", "berry.example",
                             "cherry.example", "date.example", "elder.example"};

struct Damage {
    const char *what;
    std::function<void(Segment &)> apply;
};

int32_t at(Segment &s, const char *key) { return s.find(key); }

const Damage kDamage[] = {
    {"free_head misaligned", [](Segment &s) { s.header().free_head += 4; }},
    {"free_head past the end", [](Segment &s) { s.header().free_head = node_offset(kN); }},
    {"free_head negative", [](Segment &s) { s.header().free_head = -108; }},
    {"free_head into the header", [](Segment &s) { s.header().free_head = 12; }},
    {"free list cycle",
     [](Segment &s) {
         std::vector<int32_t> f = s.free_list();
         s.node(f.back()).chain_next = f.front();
     }},
    {"free list lost", [](Segment &s) { s.header().free_head = 0; }},
    {"chain points at itself", [](Segment &s) { s.node(at(s, "berry.example")).chain_next = at(s, "berry.example"); }},
    {"two-node chain cycle",
     [](Segment &s) { s.node(at(s, "avocado.example")).chain_next = at(s, "apple.example"); }},
    {"bucket head far away", [](Segment &s) { s.header().buckets[2] = 0x7fffff00; }},
    {"chain link into a node's middle", [](Segment &s) { s.node(at(s, "apple.example")).chain_next += 40; }},
    {"chain into a free node",
     [](Segment &s) { s.node(at(s, "cherry.example")).chain_next = s.header().free_head; }},
    {"lru_head garbage", [](Segment &s) { s.header().lru_head = 3; }},
    {"lru_tail at a free node", [](Segment &s) { s.header().lru_tail = s.header().free_head; }},
    {"recency cycle", [](Segment &s) { s.node(s.header().lru_tail).lru_next = s.header().lru_head; }},
    {"recency self link", [](Segment &s) { s.node(at(s, "date.example")).lru_next = at(s, "date.example"); }},
    {"prev disagrees with next", [](Segment &s) { s.node(at(s, "date.example")).lru_prev = at(s, "apple.example"); }},
    {"node lost from its chain", [](Segment &s) { s.header().buckets[4] = 0; }},
    {"node in a chain and the free list",
     [](Segment &s) {
         int32_t e = at(s, "elder.example");
         s.node(s.free_list().back()).chain_next = e;
     }},
    {"key without its terminator", [](Segment &s) { memset(s.node(at(s, "elder.example")).key, 'e', 80); }},
    {"key in the wrong bucket", [](Segment &s) { s.node(at(s, "cherry.example")).key[0] = 'z'; }},
    {"every byte 0xff", [](Segment &s) { memset(s.bytes(), 0xff, static_cast<size_t>(segment_size(kN))); }},
    {"random bytes",
     [](Segment &s) {
         std::mt19937 rng(7);
         for (int i = 0; i < segment_size(kN); ++i) s.bytes()[i] = static_cast<unsigned char>(rng());
     }},
    {"random links",
     [](Segment &s) {
         std::mt19937 rng(11);
         int32_t *links = reinterpret_cast<int32_t *>(s.bytes());
         for (int i = 0; i < 30; ++i) links[rng() % 30] = static_cast<int32_t>(rng() % 1200) - 100;
     }},
};

void fill_cache()
{
    ASSERT_EQ(zvUrlCacheInit(kN), 0);
    for (const char *k : kKeys) ASSERT_EQ(add(kN, k), 0);
    ASSERT_EQ(query(kN, "berry.example"), 0);
    ASSERT_EQ(zv_cache_check(kN), 0);
}

// Every operation meets the damage in a child of its own: none may crash
// or hang, and every hit it reports must carry the key's own values.
struct Operation {
    const char *what;
    std::function<int()> run;
};

const Operation kOperations[] = {
    {"lookups",
     [] {
         for (const char *k : kKeys) {
             bool right = true;
             query(kN, k, &right);
             if (!right) return 3;
         }
         return query(kN, "missing.example") == 0 ? 4 : 0;
     }},
    {"inserts",
     [] {
         for (int i = 0; i < 12; ++i)
             if (add(kN, "new" + std::to_string(i) + ".example") != 0) return 5;
         return 0;
     }},
    {"dump", [] { return zvDumpUrlCache(kN, 3) == 0 ? 0 : 6; }},
    {"decision's order",
     [] {
         zvDumpUrlCache(kN, 3);
         if (query(kN, "fig.example") == 0) return 7;
         zvDumpUrlCache(kN, 0);
         add(kN, "fig.example");
         zvDumpUrlCache(kN, 1);
         return query(kN, "fig.example") == 0 ? 0 : 8;
     }},
};

TEST_F(CacheTest, BrokenSegmentIsRepairedWithoutCrashOrHang)
{
    for (const Damage &d : kDamage) {
        for (const Operation &op : kOperations) {
            SCOPED_TRACE(testing::Message() << d.what << " / " << op.what);
            zvtest::clear_ipc();
            fill_cache();
            {
                Segment seg(kN);
                d.apply(seg);
            }
            EXPECT_EQ(zv_cache_check(kN), 1) << "the damage breaks an invariant";
            EXPECT_EQ(run_child(op.run), 0);
            // Whatever the operation left, a dump leaves a sound cache that works.
            EXPECT_EQ(run_child([] { return zvDumpUrlCache(kN, 3) == 0 ? 0 : 1; }), 0);
            EXPECT_EQ(zv_cache_check(kN), 0);
            EXPECT_EQ(add(kN, "after.example"), 0);
            EXPECT_EQ(query(kN, "after.example"), 0);
            EXPECT_EQ(zv_cache_check(kN), 0);
        }
    }
}

TEST_F(CacheTest, RepairIsInPlaceAndCounted)
{
    fill_cache();
    {
        Segment seg(kN);
        seg.header().lru_head = 7;
    }
    unsigned before = zv_cache_repair_count();
    EXPECT_EQ(zvDumpUrlCache(kN, 3), 0);
    EXPECT_EQ(zv_cache_repair_count(), before + 1);
    Segment seg(kN);
    EXPECT_EQ(seg.free_list().size(), static_cast<size_t>(kN)) << "every entry dropped";
    EXPECT_EQ(seg.header().free_head, 120);
}


// ---- The dump of a large cache checks a bounded slice ---------------------

constexpr int kLarge = 1000; // above the size the dump checks whole

void fill_large()
{
    ASSERT_EQ(zvUrlCacheInit(kLarge), 0);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(add(kLarge, "k" + std::to_string(i) + ".example"), 0);
    ASSERT_EQ(zv_cache_check(kLarge), 0);
}

TEST_F(CacheTest, DumpsOfAHealthyLargeCacheChangeNothing)
{
    fill_large();
    Segment seg(kLarge);
    std::vector<unsigned char> before(seg.bytes(), seg.bytes() + segment_size(kLarge));
    unsigned repairs = zv_cache_repair_count();
    // More dumps than it takes the slices to go round the whole cache.
    for (int i = 0; i < 2 * kLarge; ++i) ASSERT_EQ(zvDumpUrlCache(kLarge, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(seg.bytes(), seg.bytes() + segment_size(kLarge)), before);
    EXPECT_EQ(zv_cache_repair_count(), repairs);
}

// Damage to a node that no lookup or insert reaches is found by the dumps'
// slices within one round of the cache, wherever the node lies; damage to
// the header by the next dump.
TEST_F(CacheTest, DumpSlicesFindDamageAnywhereInALargeCache)
{
    struct Case {
        const char *what;
        int node;
        std::function<void(Segment &, int)> apply;
        int max_dumps;
    };
    const int round = kLarge / 16 + 1;
    const Case cases[] = {
        {"free node's link misaligned", 990, [](Segment &s, int k) { s.node_k(k).chain_next = node_offset(3) + 2; }, round},
        {"used node's recency link past the end", 5,
         [](Segment &s, int k) { s.node_k(k).lru_next = node_offset(kLarge); }, round},
        {"used node linked to itself", 500, [](Segment &s, int k) { s.node_k(k).chain_next = node_offset(k); }, round},
        {"key without its terminator", 300, [](Segment &s, int k) { memset(s.node_k(k).key, 'x', 80); }, round},
        {"bucket head garbage", 0, [](Segment &s, int) { s.header().buckets[7] = 5; }, 1},
        {"neither free nor used nodes", 0,
         [](Segment &s, int) {
             s.header().free_head = 0;
             s.header().lru_head = 0;
             s.header().lru_tail = 0;
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::clear_ipc();
        fill_large();
        {
            Segment seg(kLarge);
            c.apply(seg, c.node);
        }
        ASSERT_EQ(zv_cache_check(kLarge), 1);
        unsigned repairs = zv_cache_repair_count();
        int dumps = 0;
        while (zv_cache_repair_count() == repairs && dumps < c.max_dumps) {
            ASSERT_EQ(zvDumpUrlCache(kLarge, 3), 0);
            ++dumps;
        }
        EXPECT_EQ(zv_cache_repair_count(), repairs + 1) << "found after " << dumps << " dumps";
        EXPECT_EQ(zv_cache_check(kLarge), 0);
        EXPECT_EQ(add(kLarge, "after.example"), 0);
        EXPECT_EQ(query(kLarge, "after.example"), 0);
    }
}

} // namespace
