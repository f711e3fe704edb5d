// The whole decision with filtering on, a cache and a rating host that
// cannot be resolved. The process moves into its own IPC and network
// namespaces first, so the fuzzer never touches the system's keys and no
// name lookup leaves the machine.
//
// Input: one mode byte, then host, path and port separated by zero bytes,
// then up to 8 bytes of cached service numbers. Mode bit 0 selects per-user
// mode, bit 1 seeds the cache with the request's key first, bits 2-3 pick
// the client's login state.
#include "zvClientInfo.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kCacheSize = 16;
const uint8_t kMac[6] = {2, 0, 0, 0, 0, 1};

uint32_t client() { return inet_addr("192.168.0.10"); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0) {
        perror("decision_check_fuzzer needs private IPC and network namespaces (run as root)");
        exit(1);
    }
    char root[] = "/tmp/zvfuzz.XXXXXX";
    if (!mkdtemp(root)) exit(1);
    setenv("ZV_ROOT", root, 1);
    std::string etc = std::string(root) + "/etc", run = std::string(root) + "/var";
    mkdir(etc.c_str(), 0755);
    mkdir(run.c_str(), 0755);
    mkdir((run + "/run").c_str(), 0755);

    struct UrlFilterConfig &c = UrlFilterConfig;
    memset(&c, 0, sizeof c);
    strcpy(c.vendor_id, "Talvoro02");
    strcpy(c.url_filter_host, "no-such-rating-host.invalid");
    c.url_filter_enable = 1;
    c.url_filter_host_port = 80;
    c.url_cache_size = kCacheSize;
    c.url_cache_expire_time = 3600;
    c.url_rating_timeout = 1;
    c.idle_timeout = 1800;
    c.deny_on_error = 1;
    for (int code = 0; code < ZV_CATEGORY_COUNT; code += 2) c.default_profile.category_flags[code] = 1;
    memset(c.default_profile.schedule, 0xFF, sizeof c.default_profile.schedule);
    for (int u = 0; u < ZV_USER_COUNT; ++u) {
        snprintf(c.users[u].name, sizeof c.users[u].name, "user%d", u);
        c.users[u].status = 1;
        c.users[u].profile = c.default_profile;
        c.users[u].profile.category_flags[1] = static_cast<uint16_t>(u);
    }
    zvUrlCacheInit(kCacheSize);
    zvci_AddClient(client(), kMac, "fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = rest.find('\0', at);
        parts[i] = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() : end + 1;
    }
    uint16_t cats[4] = {0, 0, 0, 0};
    memcpy(cats, rest.data() + at, rest.size() - at < sizeof cats ? rest.size() - at : sizeof cats);

    UrlFilterConfig.per_user_setting = mode & 1;

    ClientRecord r;
    if (zvci_GetClient(kMac, &r) == 0) {
        int32_t now = static_cast<int32_t>(time(nullptr));
        memset(r.user_name, 0, sizeof r.user_name);
        r.bypass_active = 0;
        switch ((mode >> 2) & 3) {
        case 0: break;
        case 1:
            strcpy(r.user_name, "kid");
            r.user_index = static_cast<int16_t>(cats[3]);
            r.login_limited = 0;
            r.last_access_time = now - static_cast<int32_t>(cats[2]);
            break;
        case 2:
            strcpy(r.user_name, "kid");
            r.user_index = static_cast<int16_t>(cats[3]);
            r.login_limited = 1;
            r.login_time = now - static_cast<int32_t>(cats[2]);
            r.login_duration = 3600;
            break;
        case 3:
            r.bypass_active = 1;
            r.login_duration = cats[2] & 1;
            r.bypass_end_time = now + static_cast<int32_t>(cats[2]) - 30000;
            break;
        }
        zvci_PutClient(&r);
    }

    if (mode & 2) {
        char key[ZV_CACHE_KEY_SIZE];
        if (RemoveOptionalArgInURL(parts[0].c_str(), static_cast<int>(parts[0].size()), parts[1].c_str(),
                                   static_cast<int>(parts[1].size()), key, sizeof key) == 0)
            zvUrlCacheAddNode(kCacheSize, key, 3600, cats[0] % 100, cats);
    }

    RatingResult result;
    memset(&result, 0, sizeof result);
    int code = zvUrlFilterCheck(client(), parts[1].c_str(), parts[0].c_str(), parts[2].c_str(), &result);
    if (code < 1 || code > 8 || code == 3) abort();
    return 0;
}
