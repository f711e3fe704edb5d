// zvURLFilterStatistic - the per-category counts of rated requests, shared
// by the filtering daemon (which counts) and the settings page (which reads
// and resets) in the System V segment 1922 under the lock 1923.
//
// Every operation looks the segment and the lock up by key, locks,
// attaches, works, detaches, and then removes the lock's semaphore set if
// nobody waits on it, else unlocks. The set is removed while it is still
// held, so nobody can be inside the block when it goes; a process that
// found the set just before and then sees it vanish starts over from the
// lookup (a bounded number of times) instead of losing its count.
//
// Block layout (host byte order):
//   offset  size
//        0   424  global_counts: 53 counters by category code
//      424  4240  user_counts: user u's 53 counters at 424 + 424 u
//     4664     4  reset_time: seconds since the epoch at the last reset
// User index -1 addresses global_counts, the block just before user 0's.
// An index outside -1..9 with a user name touches nothing.
#include "zvShm.h"

#include <string.h>
#include <time.h>

namespace {

static_assert(sizeof(CategoryCounter) * ZV_CATEGORY_COUNT == 424);

using End = zv::ShmOp::End;

bool has_name(const char *name) { return name && name[0] != '\0'; }
bool user_index_ok(int16_t index) { return index >= -1 && index < ZV_USER_COUNT; }

// The counters of user index -1..9 (-1: the global ones).
CategoryCounter *user_block(StatisticsBlock *block, int16_t index)
{
    return index < 0 ? block->global_counts : block->user_counts[index];
}

// One statistics operation: lookup, lock, attach, work, detach, then unlock
// and close. Returns the result of the unlock and close, -1 when no lock
// was held; work runs only on an attached block.
template <typename Work> int with_block(Work &&work)
{
    zv::ShmOp op(ZV_STAT_SHM_KEY, ZV_STAT_SHM_SIZE, ZV_STAT_SEM_KEY, End::kUnlockAndClose);
    if (StatisticsBlock *block = op.as<StatisticsBlock>()) work(*block);
    return op.finish();
}

} // namespace

extern "C" int zvAddUrlFilterStatisticCount(uint32_t service_number, const int32_t *category_map,
                                            const uint16_t *flags, const char *user_name,
                                            int16_t user_index)
{
    if (service_number >= ZV_SERVICE_NUMBER_COUNT) return 0;
    if (!category_map) return -1;
    int32_t code = category_map[service_number];
    // The map is the caller's: a code outside the catalogue has no counter.
    if (code < 0 || code >= ZV_CATEGORY_COUNT) return -1;
    bool named = has_name(user_name);
    if (named && !user_index_ok(user_index)) return -1;
    bool selected = flags && flags[code] == 1;

    return with_block([&](StatisticsBlock &block) {
        CategoryCounter &counter = (named ? user_block(&block, user_index) : block.global_counts)[code];
        ++counter.attempts;
        if (selected) ++counter.blocked;
    });
}

extern "C" int zvResetURLStatisticCount(void)
{
    return with_block([](StatisticsBlock &block) {
        memset(&block, 0, sizeof block);
        block.reset_time = static_cast<int32_t>(time(nullptr));
    });
}

extern "C" int zvResetUrlFilterCountByClient(const char *user_name, int16_t user_index)
{
    bool named = has_name(user_name);
    if (named && !user_index_ok(user_index)) return -1;
    return with_block([&](StatisticsBlock &block) {
        if (named) memset(user_block(&block, user_index), 0, sizeof block.global_counts);
    });
}

extern "C" void *zvGetURLStatisticCount(void *destination, int size)
{
    if (size != ZV_STAT_SHM_SIZE || !destination) return nullptr;
    bool copied = false;
    with_block([&](StatisticsBlock &block) {
        memcpy(destination, &block, sizeof block);
        copied = true;
    });
    // The page shows whatever it gets: zeros rather than stale bytes.
    if (!copied) memset(destination, 0, ZV_STAT_SHM_SIZE);
    return destination;
}

extern "C" int zvDumpURLStatisticCount(void)
{
    return with_block([](StatisticsBlock &block) {
        uint64_t attempts = 0;
        uint64_t blocked = 0;
        for (const CategoryCounter &c : block.global_counts) {
            attempts += c.attempts;
            blocked += c.blocked;
        }
        for (const auto &user : block.user_counts)
            for (const CategoryCounter &c : user) {
                attempts += c.attempts;
                blocked += c.blocked;
            }
        time_t reset = block.reset_time;
        struct tm local;
        (void)localtime_r(&reset, &local);
        (void)attempts;
        (void)blocked;
    });
}
