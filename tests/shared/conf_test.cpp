// The filter configuration record and its loader, against configuration
// stores built for each case through the store's own interface, with the
// shared record read back by other processes.
#include "zvShm.h"
#include "zvplatform.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using Record = struct UrlFilterConfig;

struct Setting {
    std::string module, key, value;
};
using Settings = std::vector<Setting>;

// Builds a store file through the store interface: open for writing, set,
// flush, close. Returns its path.
std::string make_store(const std::string &name, const Settings &settings)
{
    std::string path = zvtest::path("etc/" + name);
    unlink(path.c_str());
    zvcfg_handle *h = zvcfg_open(path.c_str(), 1);
    EXPECT_NE(h, nullptr);
    if (!h) return path;
    for (const Setting &s : settings)
        EXPECT_EQ(zvcfg_set_param_value(h, s.module.c_str(), s.key.c_str(), s.value.c_str(), 0), 0) << s.key;
    zvcfg_flush(h);
    zvcfg_close(h);
    return path;
}

const char *UF = "url_filtering";

// Every global key with a valid value that is not its default.
Settings full_globals()
{
    return {
        {UF, "vendor_id", "VendorX"},
        {UF, ZV_SECOND_ID_KEY, "second-7"},
        {UF, "user_id", "user-42"},
        {UF, "origin_protocol", "0"},
        {UF, "url_filter_host", "rate.example.test"},
        {UF, "url_filter_enable", "0"},
        {UF, "url_filter_host_port", "8080"},
        {UF, "drtr_mode", "1"},
        {UF, "deny_on_error", "1"},
        {UF, "url_cache_size", "1000"},
        {UF, "url_cache_expire_time", "7200"},
        {UF, "url_rating_timeout", "10"},
        {"proxy", "proxy_enable", "1"},
        {"proxy", "proxy_host", "proxy.example.test"},
        {"proxy", "proxy_port", "3128"},
        {"proxy", "proxy_username", "pu"},
        {"proxy", "proxy_password", "pp"},
        {"hardwareinfo", "vendor_id", "HWV123"},
        {"hardwareinfo", "box_ip", "10.0.0.1"},
        {UF, "idle_timeout", "600"},
        {UF, "per_user_setting", "1"},
        {UF, "default_category_preset", "2"},
    };
}

// The store with one global setting replaced, or removed (nullopt).
Settings with(Settings base, const std::string &module, const std::string &key,
              const std::optional<std::string> &value)
{
    Settings out;
    bool replaced = false;
    for (Setting &s : base) {
        if (s.module == module && s.key == key) {
            replaced = true;
            if (value) out.push_back({module, key, *value});
        } else {
            out.push_back(s);
        }
    }
    if (!replaced && value) out.push_back({module, key, *value});
    return out;
}

void set_profile(FilterProfile &p, const char *codes)
{
    ASSERT_EQ(zv_category_list_to_flags(p.category_flags, codes, static_cast<int>(strlen(codes))), 0);
    zv_category_flags_to_list(p.service_list, p.category_flags);
}

// The record the loader publishes with nothing in the store.
Record expected_defaults(bool with_identity)
{
    Record r;
    memset(&r, 0, sizeof r);
    strcpy(r.vendor_id, "Talvoro02");
    strcpy(r.second_id, ZV_SECOND_ID_DEFAULT);
    strcpy(r.user_id, "-");
    strcpy(r.origin_protocol, "0");
    strcpy(r.url_filter_host, ZV_RATING_HOST_DEFAULT);
    r.url_filter_enable = 1;
    r.url_filter_host_port = 80;
    r.drtr_mode = 0;
    r.deny_on_error = 0;
    r.url_cache_size = 500;
    r.url_cache_expire_time = 3600;
    r.url_rating_timeout = 3;
    r.proxy_enable = 0;
    r.proxy_port = 80;
    r.idle_timeout = 1800;
    r.per_user_setting = 0;
    if (with_identity) {
        strcpy(r.hw_vendor_id, "USS1003002");
        strcpy(r.box_ip, "192.168.0.1");
    }
    set_profile(r.default_profile, "000102030405060708091425");
    return r;
}

// Writes a text into a field, the rest of the field zero, as the loader
// leaves it.
template <size_t N> void put(char (&field)[N], const char *value)
{
    memset(field, 0, N);
    strncpy(field, value, N - 1);
}

std::string text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }
#define TEXT(r, f) text((r).f, sizeof((r).f))

// Field by field, so a difference names its field; then every byte.
void expect_same_record(const Record &got, const Record &want)
{
    EXPECT_EQ(TEXT(got, vendor_id), TEXT(want, vendor_id));
    EXPECT_EQ(TEXT(got, second_id), TEXT(want, second_id));
    EXPECT_EQ(TEXT(got, user_id), TEXT(want, user_id));
    EXPECT_EQ(TEXT(got, origin_protocol), TEXT(want, origin_protocol));
    EXPECT_EQ(TEXT(got, url_filter_host), TEXT(want, url_filter_host));
    EXPECT_EQ(got.url_filter_enable, want.url_filter_enable);
    EXPECT_EQ(got.url_filter_host_port, want.url_filter_host_port);
    EXPECT_EQ(got.drtr_mode, want.drtr_mode);
    EXPECT_EQ(got.deny_on_error, want.deny_on_error);
    EXPECT_EQ(got.url_cache_size, want.url_cache_size);
    EXPECT_EQ(got.url_cache_expire_time, want.url_cache_expire_time);
    EXPECT_EQ(got.url_rating_timeout, want.url_rating_timeout);
    EXPECT_EQ(got.proxy_enable, want.proxy_enable);
    EXPECT_EQ(TEXT(got, proxy_host), TEXT(want, proxy_host));
    EXPECT_EQ(got.proxy_port, want.proxy_port);
    EXPECT_EQ(TEXT(got, proxy_username), TEXT(want, proxy_username));
    EXPECT_EQ(TEXT(got, proxy_password), TEXT(want, proxy_password));
    EXPECT_EQ(got.idle_timeout, want.idle_timeout);
    EXPECT_EQ(got.per_user_setting, want.per_user_setting);
    EXPECT_EQ(TEXT(got, default_profile.service_list), TEXT(want, default_profile.service_list));
    EXPECT_EQ(0, memcmp(got.default_profile.schedule, want.default_profile.schedule, ZV_SCHEDULE_SIZE));
    for (int u = 0; u < ZV_USER_COUNT; ++u) EXPECT_EQ(TEXT(got, users[u].name), TEXT(want, users[u].name)) << u;
    EXPECT_EQ(TEXT(got, hw_vendor_id), TEXT(want, hw_vendor_id));
    EXPECT_EQ(TEXT(got, box_ip), TEXT(want, box_ip));
    const unsigned char *g = reinterpret_cast<const unsigned char *>(&got);
    const unsigned char *w = reinterpret_cast<const unsigned char *>(&want);
    size_t first = 0;
    while (first < sizeof got && g[first] == w[first]) ++first;
    EXPECT_EQ(first, sizeof got) << "first differing byte at offset " << first;
}

// The shared record as it is now, read with plain System V calls.
std::optional<Record> shared_bytes()
{
    int id = shmget(ZV_CONF_SHM_KEY, ZV_CONF_SHM_SIZE, 0);
    if (id < 0) return std::nullopt;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) return std::nullopt;
    Record r;
    memcpy(&r, p, sizeof r);
    shmdt(p);
    return r;
}

// CopyUrlConfToLocal in a child process; the record comes back through a
// pipe.
std::optional<Record> read_in_child()
{
    int fd[2];
    if (pipe(fd) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        Record r;
        memset(&r, 0xEE, sizeof r);
        int rc = CopyUrlConfToLocal(&r);
        bool ok = rc == 0 && write(fd[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(ok ? 0 : 1);
    }
    close(fd[1]);
    Record r;
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = read(fd[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return r;
}

class ConfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        memset(&UrlFilterConfig, 0, sizeof UrlFilterConfig);
    }
    void TearDown() override { zvtest::clear_ipc(); }

    static Record load(const Settings &settings, int expected_result, const char *name = "case.conf")
    {
        std::string path = make_store(name, settings);
        EXPECT_EQ(zvLoadUrlFilterConf(path.c_str()), expected_result);
        return UrlFilterConfig;
    }
};

// --- Before any load -------------------------------------------------------------

TEST_F(ConfTest, CopyBeforeAnyLoadGivesTheAllZeroRecord)
{
    Record r;
    memset(&r, 0xAA, sizeof r);
    ASSERT_EQ(CopyUrlConfToLocal(&r), 0);
    Record zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&r, &zero, sizeof r));
    EXPECT_EQ(r.url_filter_enable, 0);
    EXPECT_EQ(r.per_user_setting, 0);
    EXPECT_EQ(r.users[0].name[0], '\0');
    EXPECT_EQ(CopyUrlConfToLocal(nullptr), -1);
    EXPECT_EQ(CopyLocalToUrlConf(nullptr), -1);
}

// --- Whole stores ------------------------------------------------------------------

TEST_F(ConfTest, StoreWithoutKeysGivesEveryDefault)
{
    // One store written through the interface with nothing of ours in it,
    // and one empty file.
    Record a = load({{"other", "unrelated", "1"}}, -22, "empty1.conf");
    expect_same_record(a, expected_defaults(true));
    zvtest::write_file("etc/empty2.conf", "");
    ASSERT_EQ(zvLoadUrlFilterConf(zvtest::path("etc/empty2.conf").c_str()), -22);
    expect_same_record(UrlFilterConfig, expected_defaults(true));
    auto shared = shared_bytes();
    ASSERT_TRUE(shared);
    EXPECT_EQ(0, memcmp(&*shared, &UrlFilterConfig, sizeof UrlFilterConfig)) << "the caller's copy is refreshed";
}

TEST_F(ConfTest, StoreThatDoesNotOpenGivesDefaultsWithoutIdentity)
{
    load(full_globals(), 0, "full.conf"); // something else in the record first
    EXPECT_EQ(zvLoadUrlFilterConf(zvtest::path("etc/no-such-store.conf").c_str()), -1);
    expect_same_record(UrlFilterConfig, expected_defaults(false));
    auto shared = shared_bytes();
    ASSERT_TRUE(shared);
    expect_same_record(*shared, expected_defaults(false));
    EXPECT_EQ(zvLoadUrlFilterConf(nullptr), -1);
    expect_same_record(UrlFilterConfig, expected_defaults(false));
}

TEST_F(ConfTest, FullStoreIsReadIntoEveryField)
{
    Record r = load(full_globals(), 0);
    Record want = expected_defaults(true);
    put(want.vendor_id, "VendorX");
    put(want.second_id, "second-7");
    put(want.user_id, "user-42");
    put(want.url_filter_host, "rate.example.test");
    want.url_filter_enable = 0;
    want.url_filter_host_port = 8080;
    want.drtr_mode = 1;
    want.deny_on_error = 1;
    want.url_cache_size = 1000;
    want.url_cache_expire_time = 7200;
    want.url_rating_timeout = 10;
    want.proxy_enable = 1;
    put(want.proxy_host, "proxy.example.test");
    want.proxy_port = 3128;
    put(want.proxy_username, "pu");
    put(want.proxy_password, "pp");
    put(want.hw_vendor_id, "HWV123");
    put(want.box_ip, "10.0.0.1");
    want.idle_timeout = 600;
    want.per_user_setting = 1;
    memset(&want.default_profile, 0, sizeof want.default_profile);
    set_profile(want.default_profile, "01060814");
    expect_same_record(r, want);
    EXPECT_STREQ(r.default_profile.service_list, "03090e19");
}

TEST_F(ConfTest, ALoadReplacesTheWholeRecord)
{
    Settings s = full_globals();
    s.push_back({UF, "user0_name", "kid"});
    s.push_back({UF, "user0_status", "1"});
    s.push_back({UF, "user0_category_preset", "1"});
    s.push_back({UF, "default_schedule_day_0", "1"});
    s.push_back({UF, "default_schedule_time_start_0", "0"});
    s.push_back({UF, "default_schedule_time_end_0", "47"});
    Record first = load(s, 0, "first.conf");
    ASSERT_STREQ(first.users[0].name, "kid");
    Record second = load({}, -22, "second.conf");
    expect_same_record(second, expected_defaults(true));
}

// --- One global key at a time ---------------------------------------------------------

TEST_F(ConfTest, GlobalValuesAreCheckedAgainstTheirRanges)
{
    using Get = std::function<std::string(const Record &)>;
#define NUM(f) Get([](const Record &r) { return std::to_string(r.f); })
#define TXT(f) Get([](const Record &r) { return TEXT(r, f); })
    struct Case {
        const char *module;
        const char *key;
        std::optional<std::string> value; // nullopt: key absent
        Get field;
        std::string stored;
        int result;
    };
    const std::string long40(40, 'v');
    const std::string long200(200, 'h');
    const Case cases[] = {
        {UF, "url_cache_size", "0", NUM(url_cache_size), "500", -1},
        {UF, "url_cache_size", "1", NUM(url_cache_size), "1", 0},
        {UF, "url_cache_size", "65535", NUM(url_cache_size), "65535", 0},
        {UF, "url_cache_size", "65536", NUM(url_cache_size), "500", -1},
        {UF, "url_cache_size", "4294967297", NUM(url_cache_size), "500", -1}, // no 32-bit wrap
        {UF, "url_cache_size", std::nullopt, NUM(url_cache_size), "500", -1},
        {UF, "url_cache_expire_time", "259200", NUM(url_cache_expire_time), "259200", 0},
        {UF, "url_cache_expire_time", "259201", NUM(url_cache_expire_time), "3600", -1},
        {UF, "url_cache_expire_time", "10", NUM(url_cache_expire_time), "10", 0},
        {UF, "url_cache_expire_time", "9", NUM(url_cache_expire_time), "3600", -1},
        {UF, "url_filter_host_port", "70000", NUM(url_filter_host_port), "4464", 0},
        {UF, "url_filter_host_port", "-1", NUM(url_filter_host_port), "65535", 0},
        {UF, "url_filter_enable", "abc", NUM(url_filter_enable), "0", 0},
        {UF, "url_filter_enable", "65537", NUM(url_filter_enable), "1", 0},
        {UF, "url_filter_enable", "2", NUM(url_filter_enable), "1", -1},
        {UF, "url_filter_enable", "  1xyz", NUM(url_filter_enable), "1", 0},
        {UF, "url_filter_enable", std::nullopt, NUM(url_filter_enable), "1", -1},
        {UF, "url_rating_timeout", "0", NUM(url_rating_timeout), "3", -1},
        {UF, "url_rating_timeout", "120", NUM(url_rating_timeout), "120", 0},
        {UF, "url_rating_timeout", "121", NUM(url_rating_timeout), "3", -1},
        {UF, "idle_timeout", "59", NUM(idle_timeout), "1800", -1},
        {UF, "idle_timeout", "43200", NUM(idle_timeout), "43200", 0},
        {UF, "idle_timeout", "-600", NUM(idle_timeout), "1800", -1},
        {UF, "drtr_mode", "2", NUM(drtr_mode), "0", -1},
        {UF, "deny_on_error", "65536", NUM(deny_on_error), "0", 0},
        {"proxy", "proxy_port", "65536", NUM(proxy_port), "0", 0},
        {"proxy", "proxy_enable", "3", NUM(proxy_enable), "0", -1},
        {UF, "per_user_setting", "x", NUM(per_user_setting), "0", 0},
        {UF, "origin_protocol", "0", TXT(origin_protocol), "0", 0},
        {UF, "origin_protocol", "7", TXT(origin_protocol), "0", -1},
        {UF, "origin_protocol", "x1", TXT(origin_protocol), "x", 0},
        {UF, "origin_protocol", "00", TXT(origin_protocol), "0", 0},
        {UF, "origin_protocol", "-0", TXT(origin_protocol), "-", 0},
        {UF, "origin_protocol", std::nullopt, TXT(origin_protocol), "0", -1},
        {UF, "vendor_id", long40, TXT(vendor_id), long40.substr(0, 31), 0},
        {UF, "vendor_id", "", TXT(vendor_id), "", 0},
        {UF, "vendor_id", std::nullopt, TXT(vendor_id), "Talvoro02", -1},
        {UF, ZV_SECOND_ID_KEY, std::nullopt, TXT(second_id), ZV_SECOND_ID_DEFAULT, -1},
        {UF, "user_id", std::nullopt, TXT(user_id), "-", -1},
        {UF, "url_filter_host", long200, TXT(url_filter_host), long200.substr(0, 127), 0},
        {UF, "url_filter_host", std::nullopt, TXT(url_filter_host), ZV_RATING_HOST_DEFAULT, -1},
        {"proxy", "proxy_password", long200, TXT(proxy_password), long200.substr(0, 127), 0},
        {"hardwareinfo", "vendor_id", "0123456789ABCDEFGH", TXT(hw_vendor_id), "0123456789ABCDEF", 0},
        {"hardwareinfo", "vendor_id", std::nullopt, TXT(hw_vendor_id), "USS1003002", -1},
        {"hardwareinfo", "box_ip", "255.255.255.255X", TXT(box_ip), "255.255.255.255", 0},
        {"hardwareinfo", "box_ip", std::nullopt, TXT(box_ip), "192.168.0.1", -1},
        {UF, "default_category_preset", "6", TXT(default_profile.service_list), "010304050608090b0e0f1927", -1},
        {UF, "default_category_preset", "4", TXT(default_profile.service_list), "", 0},
        {UF, "default_category_preset", std::nullopt, TXT(default_profile.service_list),
         "010304050608090b0e0f1927", -1},
    };
#undef NUM
#undef TXT
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + "/" + c.key + " = " + (c.value ? "\"" + *c.value + "\"" : "(absent)"));
        Record r = load(with(full_globals(), c.module, c.key, c.value), c.result);
        EXPECT_EQ(c.field(r), c.stored);
    }
}

TEST_F(ConfTest, EveryAbsentGlobalKeyCountsOnce)
{
    Settings all = full_globals();
    for (size_t i = 0; i < all.size(); ++i) {
        Settings missing_one = with(all, all[i].module, all[i].key, std::nullopt);
        SCOPED_TRACE(all[i].module + "/" + all[i].key);
        load(missing_one, -1);
    }
    // The same key name in two modules is two keys.
    Record r = load(with(all, UF, "vendor_id", std::nullopt), -1);
    EXPECT_STREQ(r.vendor_id, "Talvoro02");
    EXPECT_STREQ(r.hw_vendor_id, "HWV123");
}

// --- Category presets of the default profile --------------------------------------------

TEST_F(ConfTest, DefaultProfilePresets)
{
    struct Case {
        std::string preset;
        std::optional<std::string> custom;
        std::string service_list;
        int result;
    };
    const std::string long_custom = std::string(106, '0') + "51"; // 53 pairs "00", then 51 past the cut
    const Case cases[] = {
        {"0", std::nullopt, "010304050608090b0e0f1927", 0},
        {"1", std::nullopt, "01030406090b0e1927", 0},
        {"2", std::nullopt, "03090e19", 0},
        {"3", std::nullopt, "03090e19", 0},
        {"4", std::nullopt, "", 0},
        {"4", "5152", "", 0}, // a custom list counts only for preset 5
        {"5", "5152", "59", 0},
        {"5", std::nullopt, "010304050608090b0e0f1927", -1},
        {"5", "0102030", "", 0}, // odd length: nothing selected, not a failure
        {"5", "", "", 0},
        {"5", long_custom, "01", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("preset " + c.preset + " custom " + (c.custom ? "\"" + *c.custom + "\"" : "(absent)"));
        Settings s = with(full_globals(), UF, "default_category_preset", c.preset);
        if (c.custom) s.push_back({UF, "default_category_custom", *c.custom});
        Record r = load(s, c.result);
        EXPECT_STREQ(r.default_profile.service_list, c.service_list.c_str());
        // The flags and the service list always agree.
        char again[ZV_SERVICE_LIST_SIZE];
        zv_category_flags_to_list(again, r.default_profile.category_flags);
        EXPECT_STREQ(again, r.default_profile.service_list);
    }
}

// --- Schedules -----------------------------------------------------------------------

struct ScheduleEntry {
    int n;
    std::optional<std::string> day, start, end;
};

void add_schedule(Settings &s, const std::string &prefix, const std::vector<ScheduleEntry> &entries)
{
    for (const ScheduleEntry &e : entries) {
        std::string n = std::to_string(e.n);
        if (e.day) s.push_back({UF, prefix + "_schedule_day_" + n, *e.day});
        if (e.start) s.push_back({UF, prefix + "_schedule_time_start_" + n, *e.start});
        if (e.end) s.push_back({UF, prefix + "_schedule_time_end_" + n, *e.end});
    }
}

// One entry per case; each store holds every case at once, so an entry
// that leaks into another shows in the bitmap.
const std::vector<ScheduleEntry> kScheduleCases = {
    {0, "1", "16", "35"},          // Monday 08:00 to 18:00
    {1, "2", "20", "10"},          // end before start: nothing
    {2, "7", "0", "47"},           // day 7: an empty entry
    {3, "3", std::nullopt, "5"},   // no start: skipped
    {4, "4", "0", std::nullopt},   // no end: skipped
    {5, "8", "0", "47"},           // day out of range: skipped
    {6, "5", "48", "48"},          // slot out of range: skipped
    {7, std::nullopt, "0", "47"},  // no day: skipped
    {8, "65536", "0", "0"},        // the day wraps to 0: Sunday slot 0
    {9, "6", "47", "47"},          // the last entry is read
    {10, "0", "8", "15"},          // there is no entry 10
};

std::array<uint8_t, ZV_SCHEDULE_SIZE> expected_schedule()
{
    std::array<uint8_t, ZV_SCHEDULE_SIZE> b{};
    b[0] = 0x80;
    b[8] = 0xFF;
    b[9] = 0xFF;
    b[10] = 0xF0;
    b[41] = 0x01;
    return b;
}

std::array<uint8_t, ZV_SCHEDULE_SIZE> schedule_of(const FilterProfile &p)
{
    std::array<uint8_t, ZV_SCHEDULE_SIZE> b;
    memcpy(b.data(), p.schedule, b.size());
    return b;
}

TEST_F(ConfTest, DefaultScheduleEntriesAndTheirSkips)
{
    Settings s = full_globals();
    add_schedule(s, "default", kScheduleCases);
    Record r = load(s, 0); // schedule entries never count
    EXPECT_EQ(schedule_of(r.default_profile), expected_schedule());
}

// --- Users -----------------------------------------------------------------------------

TEST_F(ConfTest, UsersAndTheirInvalidFields)
{
    struct UserCase {
        int index;
        std::vector<std::pair<std::string, std::string>> keys; // suffix, value
        bool with_schedule;
        std::string name;
        uint16_t status;
        std::string service_list;
        bool schedule_set;
    };
    const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const UserCase cases[] = {
        {0, {{"name", "alice"}, {"status", "1"}, {"category_preset", "2"}}, true, "alice", 1, "03090e19", true},
        // Status absent: not in use, but its categories are built.
        {1, {{"name", "bob"}, {"category_preset", "2"}}, true, "", 0, "03090e19", false},
        {2, {{"name", name40}, {"status", "1"}, {"category_preset", "4"}}, false, name40.substr(0, 32), 1, "",
         false},
        // No name: the entry stays all zero whatever else is there.
        {3, {{"status", "1"}, {"category_preset", "1"}}, true, "", 0, "", false},
        {4, {{"name", "dan"}, {"status", "2"}, {"category_preset", "1"}}, true, "", 0, "01030406090b0e1927",
         false},
        {5, {{"name", "eve"}, {"status", "1"}, {"category_preset", "5"}}, true, "", 1, "010304050608090b0e0f1927",
         false},
        {6, {{"name", "fay"}, {"status", "1"}, {"category_preset", "5"}, {"category_custom", "0102030"}}, true,
         "fay", 1, "", true},
        {7, {{"name", "gus"}, {"status", "0"}, {"category_preset", "0"}}, false, "gus", 0,
         "010304050608090b0e0f1927", false},
        {8, {{"name", ""}, {"status", "1"}, {"category_preset", "1"}}, true, "", 0, "", false},
        {9, {{"name", "zed"}, {"status", "1"}, {"category_preset", "9"}}, true, "", 1, "010304050608090b0e0f1927",
         false},
    };
    Settings s = full_globals();
    for (const UserCase &c : cases) {
        std::string prefix = "user" + std::to_string(c.index);
        for (auto &[suffix, value] : c.keys) s.push_back({UF, prefix + "_" + suffix, value});
        if (c.with_schedule) add_schedule(s, prefix, kScheduleCases);
    }
    Record r = load(s, 0); // users never change the result
    for (const UserCase &c : cases) {
        SCOPED_TRACE("user " + std::to_string(c.index));
        const UrlFilterUser &u = r.users[c.index];
        EXPECT_EQ(TEXT(u, name), c.name);
        if (c.index == 3 || c.index == 8) {
            UrlFilterUser zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, memcmp(&u, &zero, sizeof u)) << "unused entry all zero";
            continue;
        }
        EXPECT_EQ(u.status, c.status);
        EXPECT_EQ(TEXT(u, profile.service_list), c.service_list);
        char again[ZV_SERVICE_LIST_SIZE];
        zv_category_flags_to_list(again, u.profile.category_flags);
        EXPECT_STREQ(again, u.profile.service_list);
        auto want = c.schedule_set ? expected_schedule() : std::array<uint8_t, ZV_SCHEDULE_SIZE>{};
        EXPECT_EQ(schedule_of(u.profile), want);
        EXPECT_EQ(u.pad0, 0);
    }
}

// --- The shared record between processes -----------------------------------------------

TEST_F(ConfTest, AnotherProcessReadsThePublishedRecord)
{
    Settings s = full_globals();
    s.push_back({UF, "user4_name", "kid"});
    s.push_back({UF, "user4_status", "1"});
    s.push_back({UF, "user4_category_preset", "3"});
    add_schedule(s, "user4", kScheduleCases);
    load(s, 0);
    auto theirs = read_in_child();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(0, memcmp(&*theirs, &UrlFilterConfig, sizeof UrlFilterConfig));

    // A record published with CopyLocalToUrlConf reaches the other side too.
    Record mine = UrlFilterConfig;
    strcpy(mine.vendor_id, "published");
    mine.users[9].status = 7;
    ASSERT_EQ(CopyLocalToUrlConf(&mine), 0);
    theirs = read_in_child();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(0, memcmp(&*theirs, &mine, sizeof mine));
}

// A reader never sees a record that is half one load and half another.
TEST_F(ConfTest, ReadersNeverSeeAHalfWrittenRecord)
{
    Settings a = full_globals();
    Settings b = with(with(full_globals(), UF, "vendor_id", "Other"), UF, "default_category_preset", "1");
    b.push_back({UF, "user0_name", "kid"});
    b.push_back({UF, "user0_status", "1"});
    std::string path_a = make_store("a.conf", a);
    std::string path_b = make_store("b.conf", b);
    ASSERT_EQ(zvLoadUrlFilterConf(path_a.c_str()), 0);
    Record rec_a = UrlFilterConfig;
    ASSERT_EQ(zvLoadUrlFilterConf(path_b.c_str()), 0);
    Record rec_b = UrlFilterConfig;
    ASSERT_NE(0, memcmp(&rec_a, &rec_b, sizeof rec_a));

    // The loader and the reader go on until each has done its share while
    // the other runs: on a busy machine one of them may otherwise finish
    // before the other is first scheduled, and nothing overlaps.
    struct Progress {
        std::atomic<int> loads;
        std::atomic<int> stop;
    };
    void *mem = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Progress *progress = new (mem) Progress{{0}, {0}};
    constexpr int kLoads = 60, kReads = 200;
    pid_t loader = fork();
    if (loader == 0) {
        alarm(60);
        for (int i = 0; !progress->stop.load(); ++i) {
            zvLoadUrlFilterConf(i % 2 ? path_b.c_str() : path_a.c_str());
            progress->loads.fetch_add(1);
        }
        _exit(0);
    }
    int reads = 0, torn = 0, failed = 0, reads_under_loads = 0;
    for (;;) {
        int status = 0;
        bool done = waitpid(loader, &status, WNOHANG) == loader;
        int loads_before = progress->loads.load();
        Record r;
        if (CopyUrlConfToLocal(&r) != 0) ++failed;
        else if (memcmp(&r, &rec_a, sizeof r) != 0 && memcmp(&r, &rec_b, sizeof r) != 0) ++torn;
        ++reads;
        // A read that began after the first load and before the last.
        if (loads_before > 0 && !done) ++reads_under_loads;
        if (reads_under_loads >= kReads && progress->loads.load() >= kLoads) progress->stop.store(1);
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    munmap(mem, sizeof(Progress));
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(failed, 0);
    EXPECT_GE(reads_under_loads, kReads);
}

// --- When the shared record cannot be reached --------------------------------------------

// Makes the configuration segment impossible to attach: a smaller segment
// under its key.
bool occupy_segment_key()
{
    return shmget(ZV_CONF_SHM_KEY, 100, IPC_CREAT | IPC_EXCL | 0600) >= 0;
}

// Makes the configuration lock impossible to create: no semaphore set may
// exist in this IPC namespace. Returns the old limits, or "" when the
// limits cannot be changed here.
std::string forbid_semaphore_sets()
{
    std::string old = zvtest::read_file("/proc/sys/kernel/sem");
    if (old.empty()) return "";
    unsigned msl = 0, mns = 0, opm = 0, mni = 0;
    if (sscanf(old.c_str(), "%u %u %u %u", &msl, &mns, &opm, &mni) != 4) return "";
    FILE *f = fopen("/proc/sys/kernel/sem", "w");
    if (!f) return "";
    bool ok = fprintf(f, "%u %u %u 0\n", msl, mns, opm) > 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) return "";
    if (semget(IPC_PRIVATE, 1, IPC_CREAT | 0600) != -1) return "";
    return old;
}

void restore_semaphore_limits(const std::string &old)
{
    FILE *f = fopen("/proc/sys/kernel/sem", "w");
    if (!f) return;
    fputs(old.c_str(), f);
    fclose(f);
}

TEST_F(ConfTest, UnreachableRecordLeavesEveryCopyAlone)
{
    std::string path = make_store("full.conf", full_globals());
    struct Case {
        const char *what;
        std::function<bool()> break_it;
    };
    std::string old_limits;
    const Case cases[] = {
        {"segment too small to attach", occupy_segment_key},
        {"lock can be neither created nor found",
         [&] {
             old_limits = forbid_semaphore_sets();
             return !old_limits.empty();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::clear_ipc();
        if (!c.break_it()) {
            ADD_FAILURE() << "could not set the case up";
            continue;
        }
        Record before;
        memset(&before, 0x3C, sizeof before);
        UrlFilterConfig = before;
        Record r = before;
        EXPECT_EQ(CopyUrlConfToLocal(&r), -1);
        EXPECT_EQ(0, memcmp(&r, &before, sizeof r));
        EXPECT_EQ(CopyLocalToUrlConf(&r), -1);
        EXPECT_EQ(zvLoadUrlFilterConf(path.c_str()), -1);
        EXPECT_EQ(0, memcmp(&UrlFilterConfig, &before, sizeof before)) << "the caller's copy is untouched";
        if (!old_limits.empty()) restore_semaphore_limits(old_limits);
        old_limits.clear();
    }
    // Everything works again once the key is free.
    zvtest::clear_ipc();
    EXPECT_EQ(zvLoadUrlFilterConf(path.c_str()), 0);
}

// --- The value checks themselves ------------------------------------------------------------

// Numbers read as the router's 32-bit conversion reads them, on every CPU:
// past the range they stay at 2147483647 or -2147483648, and only then are
// u16 fields cut to their low 16 bits.
TEST(ConfNumbers, SaturateAtThirtyTwoBits)
{
    struct Case {
        const char *text;
        int64_t number;
        uint16_t low16;
    };
    const Case cases[] = {
        {"2147483647", 2147483647, 65535},
        {"2147483648", 2147483647, 65535},
        {"4294967297", 2147483647, 65535},
        {"99999999999", 2147483647, 65535},
        {"9223372036854775808", 2147483647, 65535},
        {"99999999999999999999999999", 2147483647, 65535},
        {"-2147483648", -2147483647 - 1, 0},
        {"-2147483649", -2147483647 - 1, 0},
        {"-99999999999", -2147483647 - 1, 0},
        {"-2147483647", -2147483647, 1},
        {"0000000000000000000000000042", 42, 42},
        {"65537", 65537, 1},
        {"-1", -1, 65535},
        {" \t+12abc", 12, 12},
        {"", 0, 0},
        {"-", 0, 0},
        {"x9", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(zv_read_number(c.text), c.number);
        EXPECT_EQ(zv_read_u16(c.text), c.low16);
    }
}

TEST_F(ConfTest, OutOfRangeNumbersLoadAsOnTheRouter)
{
    using Get = std::function<int64_t(const Record &)>;
#define NUM(f) Get([](const Record &r) { return static_cast<int64_t>(r.f); })
    struct Case {
        const char *module;
        const char *key;
        const char *value;
        Get field;
        int64_t stored;
        int result;
    };
    const Case cases[] = {
        {UF, "url_filter_host_port", "99999999999", NUM(url_filter_host_port), 65535, 0},
        {UF, "url_filter_host_port", "4294967297", NUM(url_filter_host_port), 65535, 0},
        {UF, "url_filter_host_port", "-99999999999", NUM(url_filter_host_port), 0, 0},
        {"proxy", "proxy_port", "2147483648", NUM(proxy_port), 65535, 0},
        {UF, "url_filter_enable", "4294967297", NUM(url_filter_enable), 1, -1},
        {UF, "url_filter_enable", "4294967296", NUM(url_filter_enable), 1, -1},
        {UF, "deny_on_error", "4294967297", NUM(deny_on_error), 0, -1},
        {UF, "url_rating_timeout", "4294967297", NUM(url_rating_timeout), 3, -1},
        {UF, "url_cache_size", "4294967297", NUM(url_cache_size), 500, -1},
        {UF, "idle_timeout", "4294968096", NUM(idle_timeout), 1800, -1},
        {UF, "url_cache_expire_time", "-4294967286", NUM(url_cache_expire_time), 3600, -1},
    };
#undef NUM
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + "/" + c.key + " = " + c.value);
        Record r = load(with(full_globals(), c.module, c.key, std::string(c.value)), c.result);
        EXPECT_EQ(c.field(r), c.stored);
    }
    // A user whose status reads past the range is not in use.
    Settings s = full_globals();
    s = with(s, UF, "user0_name", std::string("kid"));
    s = with(s, UF, "user0_status", std::string("4294967297"));
    s = with(s, UF, "user0_category_preset", std::string("1"));
    Record r = load(s, 0);
    EXPECT_STREQ(r.users[0].name, "");
}


TEST(ConfValueChecks, NumbersAndTheirDefaults)
{
    struct Case {
        const char *value;
        int32_t min, max, def;
        int32_t stored;
        int result;
    };
    const Case ints[] = {
        {"5", 1, 10, 7, 5, 0},         {nullptr, 1, 10, 7, 7, -1},   {"", 0, 10, 7, 0, 0},
        {"-3", -5, 5, 1, -3, 0},       {"-6", -5, 5, 1, 1, -1},
        {"2147483648", 0, 2147483647, 9, 2147483647, 0}, // reads as 2147483647, as on the router
        {"2147483648", 0, 2147483646, 9, 9, -1},
        {"-2147483648", -2147483647 - 1, 0, 9, -2147483647 - 1, 0}, {"  +8\n", 0, 10, 1, 8, 0},
    };
    for (const Case &c : ints) {
        int32_t field = 12345;
        EXPECT_EQ(zv_conf_get_int(&field, c.value, c.min, c.max, c.def), c.result) << (c.value ? c.value : "null");
        EXPECT_EQ(field, c.stored) << (c.value ? c.value : "null");
    }
    const Case shorts[] = {
        {"65537", 0, 1, 0, 1, 0},  {"-1", 0, 65535, 9, 65535, 0}, {"65536", 1, 5, 3, 3, -1},
        {nullptr, 0, 9, 4, 4, -1}, {"131075", 0, 5, 0, 3, 0},     {"99999999999999999999", 0, 65535, 2, 65535, 0},
    };
    for (const Case &c : shorts) {
        uint16_t field = 12345;
        EXPECT_EQ(zv_conf_get_ushort(&field, c.value, static_cast<uint16_t>(c.min), static_cast<uint16_t>(c.max),
                                     static_cast<uint16_t>(c.def)),
                  c.result)
            << (c.value ? c.value : "null");
        EXPECT_EQ(field, c.stored) << (c.value ? c.value : "null");
    }
}

TEST(ConfValueChecks, TextsStayWithinTheirField)
{
    struct Case {
        const char *value;
        const char *def;
        int size;
        std::string stored;
        int result;
    };
    const Case cases[] = {
        {"hello", "d", 8, "hello", 0}, {"hello world", "d", 8, "hello w", 0}, {nullptr, "default", 8, "default", -1},
        {nullptr, "defaults!", 4, "def", -1}, {"x", "d", 1, "", 0},          {nullptr, nullptr, 8, "", -1},
    };
    for (const Case &c : cases) {
        char field[16];
        memset(field, '#', sizeof field);
        EXPECT_EQ(zv_conf_get_string(field, c.value, c.def, c.size), c.result);
        EXPECT_EQ(std::string(field), c.stored);
        for (int i = static_cast<int>(c.stored.size()); i < c.size; ++i) EXPECT_EQ(field[i], '\0') << "zero fill";
        for (int i = c.size; i < 16; ++i) EXPECT_EQ(field[i], '#') << "past the field";
    }
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(zv_conf_get_string(untouched, "x", "y", 0), -1);
    EXPECT_EQ(zv_conf_get_number_text(untouched, "0", 0, 0, "0", 0), -1);
    EXPECT_EQ(untouched[0], 'a');

    char proto[2];
    EXPECT_EQ(zv_conf_get_number_text(proto, "12", 0, 20, "0", sizeof proto), 0);
    EXPECT_STREQ(proto, "1");
    EXPECT_EQ(zv_conf_get_number_text(proto, "21", 0, 20, "9", sizeof proto), -1);
    EXPECT_STREQ(proto, "9");
    EXPECT_EQ(zv_conf_get_number_text(proto, nullptr, 0, 20, "8", sizeof proto), -1);
    EXPECT_STREQ(proto, "8");
}

// --- The user option list --------------------------------------------------------------------

TEST(ConfOptions, AppendOption)
{
    struct Case {
        std::string before;
        unsigned size;
        const char *value;
        int result;
        std::string after;
    };
    const std::string name32(32, 'n');
    const std::string name33 = name32 + "x";
    const std::string option32 = "<option value=\"" + name32 + "\">" + name32 + "</option>";
    const Case cases[] = {
        {"", 31, "ab", -1, ""},
        {"", 32, "ab", 0, "<option value=\"ab\">ab</option>"},
        {"x", 32, "ab", -1, "x"},
        {"x", 33, "ab", 0, "x<option value=\"ab\">ab</option>"},
        {"", 92, name32.c_str(), 0, option32},
        {"", 91, name32.c_str(), -1, ""},
        {"", 200, name33.c_str(), -1, ""}, // longer than any user name: refused, not cut
        {"", 200, "", 0, "<option value=\"\"></option>"},
        {"", 200, nullptr, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("size ") + std::to_string(c.size) + " value " + (c.value ? c.value : "null"));
        std::vector<char> buffer(c.size + 8, '#');
        memcpy(buffer.data(), c.before.c_str(), c.before.size() + 1);
        EXPECT_EQ(zv_append_option(buffer.data(), c.size, c.value), c.result);
        EXPECT_EQ(std::string(buffer.data()), c.after);
        for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "past the buffer";
    }
    EXPECT_EQ(zv_append_option(nullptr, 100, "ab"), -1);
    // A buffer whose text is not terminated within its size is left alone.
    char full[8];
    memset(full, 'z', sizeof full);
    EXPECT_EQ(zv_append_option(full, sizeof full, ""), -1);
    EXPECT_EQ(full[7], 'z');
}

TEST(ConfOptions, UserOptionListTakesEnabledNamedUsersInOrder)
{
    Record saved = UrlFilterConfig;
    memset(&UrlFilterConfig, 0, sizeof UrlFilterConfig);
    auto user = [](int u, const char *name, uint16_t status) {
        strcpy(UrlFilterConfig.users[u].name, name);
        UrlFilterConfig.users[u].status = status;
    };
    user(0, "ann", 1);
    user(1, "ben", 0);  // disabled
    user(2, "", 1);     // empty entry
    user(4, "a-rather-long-user-name", 1);
    user(7, "cy", 1);
    auto opt = [](const std::string &v) { return "<option value=\"" + v + "\">" + v + "</option>"; };

    char big[1024];
    memset(big, '#', sizeof big);
    zvGetUserOptionList(big, sizeof big);
    EXPECT_EQ(std::string(big), opt("ann") + opt("a-rather-long-user-name") + opt("cy"));

    // The long one does not fit; the shorter one after it still does.
    std::string want = opt("ann") + opt("cy");
    std::vector<char> small(want.size() + 2 + 4, '#');
    zvGetUserOptionList(small.data(), static_cast<unsigned>(want.size() + 2));
    EXPECT_EQ(std::string(small.data()), want);
    for (size_t i = want.size() + 2; i < small.size(); ++i) EXPECT_EQ(small[i], '#');

    // A name that fills its field without a terminator reads as 32 bytes.
    memset(&UrlFilterConfig, 0, sizeof UrlFilterConfig);
    memset(UrlFilterConfig.users[3].name, 'q', ZV_USER_NAME_SIZE);
    UrlFilterConfig.users[3].pad0 = 'P';
    UrlFilterConfig.users[3].status = 1;
    zvGetUserOptionList(big, sizeof big);
    EXPECT_EQ(std::string(big), opt(std::string(32, 'q')));

    char one = '#';
    zvGetUserOptionList(&one, 0);
    EXPECT_EQ(one, '#');
    zvGetUserOptionList(&one, 1);
    EXPECT_EQ(one, '\0');
    UrlFilterConfig = saved;
}

} // namespace
