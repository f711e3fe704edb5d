// Counts requests into the statistics block, as the filtering daemon does
// for each rated request, so that the settings page has numbers to show:
//
//   zv_browser_stat_count SERVICE_NUMBER BLOCKED(0|1) USER_NAME USER_INDEX TIMES
//
// An empty USER_NAME counts into the global counters. It uses whatever IPC
// namespace it runs in; the browser test runs it inside its private one.
#include "zvfilter.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SERVICE BLOCKED USER_NAME USER_INDEX TIMES\n", argv[0]);
        return 2;
    }
    const unsigned service = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const bool blocked = std::atoi(argv[2]) != 0;
    const auto index = static_cast<int16_t>(std::atoi(argv[4]));
    const int times = std::atoi(argv[5]);
    CategoryFlags flags = {};
    if (blocked && service < ZV_SERVICE_NUMBER_COUNT) flags[gZvUrlFilterDefinedCatMap[service]] = 1;
    for (int i = 0; i < times; i++)
        zvAddUrlFilterStatisticCount(service, gZvUrlFilterDefinedCatMap, flags, argv[3], index);
    return 0;
}
