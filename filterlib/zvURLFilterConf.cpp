// The filter configuration record and its loader.
//
// The loader reads every setting from the configuration store once, checks
// it against its range, fills in defaults, turns category lists and
// schedules into their compact forms and publishes the whole 5280-byte
// record in the shared segment (key 1924). Every process keeps a private
// copy in the global UrlFilterConfig and refreshes it with
// CopyUrlConfToLocal; the per-request path reads only that copy.
//
// Promises to other processes:
//   - The record is written only while the configuration lock (key 1925)
//     is held, so a reader never sees a half-filled record. The loader
//     builds the new record aside and replaces the segment's bytes in one
//     copy at the end, so a loader killed while it reads the store leaves
//     the previous record in place.
//   - A writer killed during that copy leaves a record that is part old,
//     part new. The lock set therefore carries a publish flag (semaphore 1
//     of the set under key 1925, beside the lock itself): a writer raises
//     it, without SEM_UNDO, before it touches the segment and lowers it
//     once the copy is complete. A reader that finds it raised while it
//     holds the lock knows that the last writer died in the middle: it
//     fails and leaves the caller's copy alone, until the next complete
//     load lowers the flag again.
//   - A lock set made by an older process has only the lock. Readers use
//     it as it is (no writer of ours ever copies under such a set). A
//     writer that finds one replaces it, while holding its lock, by a set
//     with the flag; a process waiting on the old set then sees its wait
//     fail and looks the key up again. Processes that know only the lock
//     find the new set by key with one semaphore and keep working.
//   - The configuration lock is the only lock taken here, and no other
//     lock is ever taken while it is held.
//   - When the configuration lock can be neither created nor found (or
//     the wait for it fails) nothing reads or writes the segment: the copy
//     operations and the loader return -1 and leave every record as it was.
//
// Nothing here allocates or prints.
#include "zvShm.h"
#include "zv_internal.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <array>
#include <errno.h>
#include <string.h>

extern "C" {
struct UrlFilterConfig UrlFilterConfig;
}

namespace {

using Record = struct UrlFilterConfig;

// ---------------------------------------------------------------------------
// One operation on the shared record: lock, attach, work, detach, unlock.
// ---------------------------------------------------------------------------

// A lock set with the publish flag has two semaphores.
constexpr int kConfSemaphores = 2;
// How often a writer replaces an older one-semaphore set before it gives
// up on the flag (another older process may keep creating such sets).
constexpr int kSetReplacements = 3;

// One operation on the shared record: the segment and its lock looked up
// by key, the lock taken, the segment attached. The destructor detaches
// before it unlocks.
class RecordOp {
public:
    enum class Role { kReader, kWriter };

    explicit RecordOp(Role role) : lock_{-1, ZV_CONF_SEM_KEY}
    {
        for (int replaced = 0;; ++replaced) {
            int id = shm_init(ZV_CONF_SHM_KEY, ZV_CONF_SHM_SIZE);
            zv_lock_prepare(ZV_CONF_SEM_KEY, kConfSemaphores);
            if (zv::lock_by_key(ZV_CONF_SEM_KEY, &lock_) != 0) return;
            locked_ = true;
            flag_ = zv_publish_flag_read(&lock_);
            if (flag_ == -1 && errno == EINVAL) {
                // An older set without the flag.
                if (role == Role::kWriter && replaced < kSetReplacements) {
                    // Held by us, so nobody is inside: replace it.
                    zv_lock_remove_held(&lock_);
                    locked_ = false;
                    continue;
                }
                flag_ = kNoFlag;
            }
            address_ = shm_attach(id);
            return;
        }
    }
    ~RecordOp() { finish(); }
    RecordOp(const RecordOp &) = delete;
    RecordOp &operator=(const RecordOp &) = delete;

    Record *record() const { return static_cast<Record *>(address_); }

    // True when the record in the segment is whole: no writer died while
    // replacing it (or the set is an older one without the flag).
    bool whole() const { return flag_ == 0 || flag_ == kNoFlag; }

    // Replaces the record, with the flag raised around the copy.
    int publish(const Record &next)
    {
        if (flag_ != kNoFlag && zv_publish_flag_raise(&lock_) != 0) return -1;
        memcpy(address_, &next, sizeof next);
        if (flag_ != kNoFlag && zv_publish_flag_lower(&lock_) != 0) return -1;
        flag_ = flag_ == kNoFlag ? kNoFlag : 0;
        return 0;
    }

    // Detaches and gives the lock back; the unlock's result, -1 without a lock.
    int finish()
    {
        shm_detach(address_);
        address_ = nullptr;
        if (!locked_) return -1;
        locked_ = false;
        return zv_unlock(&lock_);
    }

private:
    static constexpr int kNoFlag = -2;
    ShmLock lock_;
    void *address_ = nullptr;
    bool locked_ = false;
    int flag_ = -1;
};

int copy_to_local(Record *local)
{
    RecordOp op(RecordOp::Role::kReader);
    Record *shared = op.record();
    if (!shared) return -1; // not locked, or not attached
    // A record left half-written by a killed writer is never taken.
    if (!op.whole()) return -1;
    memcpy(local, shared, sizeof(Record));
    return op.finish();
}

int copy_to_shared(const Record *local)
{
    RecordOp op(RecordOp::Role::kWriter);
    if (!op.record()) return -1;
    if (op.publish(*local) != 0) return -1;
    return op.finish();
}

// ---------------------------------------------------------------------------
// The key table of the global settings, in the order the loader reads them.
// ---------------------------------------------------------------------------

enum class Kind : uint8_t { kText, kNumberText, kU16, kI32 };

// Where a row stores its value: a field of the record, or the loader's
// local preset of the default profile (which has no field of its own).
constexpr int kPresetTarget = -1;

struct KeyRow {
    const char *module;
    const char *key;
    Kind kind;
    int offset; // of the field in the record, or kPresetTarget
    int size;   // of the field in bytes
    int32_t minimum;
    int32_t maximum;
    const char *default_text; // kText, kNumberText
    int32_t default_number;   // kU16, kI32
    bool identity;            // left empty when the store does not open
};

#define ZV_FIELD(f) static_cast<int>(offsetof(Record, f)), static_cast<int>(sizeof(Record::f))
#define ZV_TEXT(module, key, f, def) {module, key, Kind::kText, ZV_FIELD(f), 0, 0, def, 0, false}
#define ZV_U16(module, key, f, lo, hi, def) {module, key, Kind::kU16, ZV_FIELD(f), lo, hi, nullptr, def, false}
#define ZV_I32(module, key, f, lo, hi, def) {module, key, Kind::kI32, ZV_FIELD(f), lo, hi, nullptr, def, false}

constexpr const char *kUF = "url_filtering";
constexpr const char *kProxy = "proxy";
constexpr const char *kHw = "hardwareinfo";

constexpr std::array<KeyRow, 22> kGlobalKeys = {{
    ZV_TEXT(kUF, "vendor_id", vendor_id, "Talvoro02"),
    ZV_TEXT(kUF, ZV_SECOND_ID_KEY, second_id, ZV_SECOND_ID_DEFAULT),
    ZV_TEXT(kUF, "user_id", user_id, "-"),
    {kUF, "origin_protocol", Kind::kNumberText, ZV_FIELD(origin_protocol), 0, 0, "0", 0, false},
    ZV_TEXT(kUF, "url_filter_host", url_filter_host, ZV_RATING_HOST_DEFAULT),
    ZV_U16(kUF, "url_filter_enable", url_filter_enable, 0, 1, 1),
    ZV_U16(kUF, "url_filter_host_port", url_filter_host_port, 0, 65535, 80),
    ZV_U16(kUF, "drtr_mode", drtr_mode, 0, 1, 0),
    ZV_U16(kUF, "deny_on_error", deny_on_error, 0, 1, 0),
    ZV_I32(kUF, "url_cache_size", url_cache_size, 1, 65535, 500),
    ZV_I32(kUF, "url_cache_expire_time", url_cache_expire_time, 10, 259200, 3600),
    ZV_U16(kUF, "url_rating_timeout", url_rating_timeout, 1, 120, 3),
    ZV_U16(kProxy, "proxy_enable", proxy_enable, 0, 1, 0),
    ZV_TEXT(kProxy, "proxy_host", proxy_host, ""),
    ZV_U16(kProxy, "proxy_port", proxy_port, 0, 65535, 80),
    ZV_TEXT(kProxy, "proxy_username", proxy_username, ""),
    ZV_TEXT(kProxy, "proxy_password", proxy_password, ""),
    {kHw, "vendor_id", Kind::kText, ZV_FIELD(hw_vendor_id), 0, 0, "USS1003002", 0, true},
    {kHw, "box_ip", Kind::kText, ZV_FIELD(box_ip), 0, 0, "192.168.0.1", 0, true},
    ZV_I32(kUF, "idle_timeout", idle_timeout, 60, 43200, 1800),
    ZV_U16(kUF, "per_user_setting", per_user_setting, 0, 1, 0),
    {kUF, "default_category_preset", Kind::kU16, kPresetTarget, 2, 0, 5, nullptr, 0, false},
}};

#undef ZV_I32
#undef ZV_U16
#undef ZV_TEXT
#undef ZV_FIELD

// Every row fits its field: numbers have their field's width, texts and
// number texts leave room for the terminator, offsets lie in the record.
constexpr bool rows_fit()
{
    for (const KeyRow &row : kGlobalKeys) {
        if (row.kind == Kind::kU16 && row.size != 2) return false;
        if (row.kind == Kind::kI32 && row.size != 4) return false;
        if ((row.kind == Kind::kText || row.kind == Kind::kNumberText) && row.size < 1) return false;
        if (row.offset != kPresetTarget &&
            (row.offset < 0 || row.offset + row.size > static_cast<int>(sizeof(Record))))
            return false;
        if (row.kind == Kind::kU16 && (row.minimum < 0 || row.maximum > 65535)) return false;
        if (row.offset != kPresetTarget && row.offset % (row.kind == Kind::kI32 ? 4 : row.kind == Kind::kU16 ? 2 : 1) != 0) return false;
    }
    return true;
}
static_assert(rows_fit());

// Per-profile rows: composed with the profile's prefix ("default" or
// "user<U>") as "<prefix>_<suffix>", so each key is spelled once.
constexpr const char *kCustomDefault = "000102030405060708091425";
constexpr int kCustomListSize = 107; // at most 106 characters
constexpr int kPresetCustom = 5;
constexpr int kScheduleEntries = 10;
constexpr uint16_t kDayEmpty = 7;

struct ScheduleRow {
    const char *suffix;
    uint16_t maximum;
    uint16_t default_value;
};
constexpr std::array<ScheduleRow, 3> kScheduleRows = {{
    {"schedule_day_", kDayEmpty, kDayEmpty},
    {"schedule_time_start_", 47, 0},
    {"schedule_time_end_", 47, 0},
}};

// ---------------------------------------------------------------------------
// Reading the store.
// ---------------------------------------------------------------------------

// A handle of null (the store did not open) reads every key as absent.
const char *get(zvcfg_handle *store, const char *module, const char *key)
{
    if (!store) return nullptr;
    return zvcfg_get_param_value(store, module, key, 0);
}

// Names are short: "user9_schedule_time_start_9" is 27 characters.
struct KeyName {
    char text[48];
};

KeyName key_name(const char *prefix, const char *suffix, int number = -1)
{
    KeyName name;
    zv::TextBuilder b(name.text, sizeof name.text);
    b.append(prefix).append_char('_').append(suffix);
    if (number >= 0) b.appendf("%d", number);
    return name;
}

// Returns 0 or -1 (the default was used), like the value checks.
int load_row(const KeyRow &row, Record &record, uint16_t &preset, zvcfg_handle *store)
{
    const char *value = get(store, row.module, row.key);
    char *field = row.offset == kPresetTarget ? nullptr : reinterpret_cast<char *>(&record) + row.offset;
    switch (row.kind) {
    case Kind::kText:
        // The identity texts have no default of their own without a store.
        return zv_conf_get_string(field, value, store || !row.identity ? row.default_text : "", row.size);
    case Kind::kNumberText:
        return zv_conf_get_number_text(field, value, row.minimum, row.maximum, row.default_text, row.size);
    case Kind::kU16: {
        uint16_t number = 0;
        int result = zv_conf_get_ushort(&number, value, static_cast<uint16_t>(row.minimum),
                                        static_cast<uint16_t>(row.maximum),
                                        static_cast<uint16_t>(row.default_number));
        if (field)
            memcpy(field, &number, sizeof number);
        else
            preset = number;
        return result;
    }
    case Kind::kI32: {
        int32_t number = 0;
        int result = zv_conf_get_int(&number, value, row.minimum, row.maximum, row.default_number);
        memcpy(field, &number, sizeof number);
        return result;
    }
    }
    return -1;
}

// Fills the category flags and service list of a profile from its preset;
// returns the check result of the custom list (0 when none was read).
int load_categories(FilterProfile &profile, const char *prefix, uint16_t preset, zvcfg_handle *store)
{
    char custom[kCustomListSize];
    const char *list = zv_category_preset_list(preset);
    int result = 0;
    if (preset == kPresetCustom) {
        result = zv_conf_get_string(custom, get(store, kUF, key_name(prefix, "category_custom").text),
                                    kCustomDefault, sizeof custom);
        list = custom;
    }
    // An odd-length list selects nothing; that is not a failure.
    if (zv_category_list_to_flags(profile.category_flags, list, static_cast<int>(strlen(list))) != 0)
        memset(profile.category_flags, 0, sizeof profile.category_flags);
    zv_category_flags_to_list(profile.service_list, profile.category_flags);
    return result;
}

// Entries that are absent, out of range or empty (day 7) are skipped.
void load_schedule(uint8_t *schedule, const char *prefix, zvcfg_handle *store)
{
    for (int n = 0; n < kScheduleEntries; ++n) {
        std::array<uint16_t, kScheduleRows.size()> v{};
        bool ok = true;
        for (size_t i = 0; i < kScheduleRows.size() && ok; ++i) {
            const ScheduleRow &row = kScheduleRows[i];
            ok = zv_conf_get_ushort(&v[i], get(store, kUF, key_name(prefix, row.suffix, n).text), 0,
                                    row.maximum, row.default_value) == 0;
        }
        if (!ok || v[0] == kDayEmpty) continue;
        zv_convert_time(v[0], v[1], v[2], schedule);
    }
}

void load_user(UrlFilterUser &user, int index, zvcfg_handle *store)
{
    char prefix[8];
    zv::TextBuilder(prefix, sizeof prefix).appendf("user%d", index);
    int failures = zv_conf_get_string(user.name, get(store, kUF, key_name(prefix, "name").text), "",
                                      sizeof user.name);
    if (user.name[0] == '\0') {
        memset(&user, 0, sizeof user);
        return;
    }
    uint16_t preset = 0;
    failures += zv_conf_get_ushort(&user.status, get(store, kUF, key_name(prefix, "status").text), 0, 1, 0);
    failures += zv_conf_get_ushort(&preset, get(store, kUF, key_name(prefix, "category_preset").text), 0,
                                   kPresetCustom, 0);
    failures += load_categories(user.profile, prefix, preset, store);
    if (failures != 0) {
        // Not in use; its flags and service list stay as built.
        user.name[0] = '\0';
        return;
    }
    load_schedule(user.profile.schedule, prefix, store);
}

// Builds the whole record from the store (or the built-in defaults when it
// is null); returns 0 or minus the number of global keys that failed.
int build_record(Record &record, zvcfg_handle *store)
{
    memset(&record, 0, sizeof record);
    int result = 0;
    uint16_t preset = 0;
    for (const KeyRow &row : kGlobalKeys) result += load_row(row, record, preset, store);
    result += load_categories(record.default_profile, "default", preset, store);
    load_schedule(record.default_profile.schedule, "default", store);
    for (int u = 0; u < ZV_USER_COUNT; ++u) load_user(record.users[u], u, store);
    return result;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Value checks: each stores into one field and returns 0 for a valid value
// or -1 when the default was stored instead.
// ---------------------------------------------------------------------------

int zv_conf_get_string(char *field, const char *value, const char *default_text, int field_size)
{
    if (!field || field_size <= 0) return -1;
    zv::copy_field(field, static_cast<size_t>(field_size), value ? value : default_text);
    return value ? 0 : -1;
}

int zv_conf_get_int(int32_t *field, const char *value, int32_t minimum, int32_t maximum, int32_t default_value)
{
    int64_t number = zv_read_number(value);
    bool ok = value && number >= minimum && number <= maximum;
    if (field) *field = ok ? static_cast<int32_t>(number) : default_value;
    return ok ? 0 : -1;
}

int zv_conf_get_ushort(uint16_t *field, const char *value, uint16_t minimum, uint16_t maximum,
                       uint16_t default_value)
{
    // The low 16 bits decide: "65537" reads as 1 and "-1" as 65535.
    uint16_t number = zv_read_u16(value);
    bool ok = value && number >= minimum && number <= maximum;
    if (field) *field = ok ? number : default_value;
    return ok ? 0 : -1;
}

int zv_conf_get_number_text(char *field, const char *value, int32_t minimum, int32_t maximum,
                            const char *default_text, int field_size)
{
    if (!field || field_size <= 0) return -1;
    int64_t number = zv_read_number(value);
    bool ok = value && number >= minimum && number <= maximum;
    zv::copy_field(field, static_cast<size_t>(field_size), ok ? value : default_text);
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The record.
// ---------------------------------------------------------------------------

int CopyUrlConfToLocal(struct UrlFilterConfig *destination)
{
    if (!destination) return -1;
    return copy_to_local(destination);
}

int CopyLocalToUrlConf(const struct UrlFilterConfig *source)
{
    if (!source) return -1;
    return copy_to_shared(source);
}

int zv_append_option(char *buffer, unsigned int size, const char *value)
{
    if (!buffer || !value || size == 0) return -1;
    // A 32-character user name gives 90 characters; a longer value is
    // refused rather than cut into a broken option.
    char option[91];
    zv::TextBuilder b(option, sizeof option);
    b.append("<option value=\"").append(value).append("\">").append(value).append("</option>");
    if (b.truncated()) return -1;
    size_t used = strnlen(buffer, size);
    if (used == size) return -1; // not a terminated text within its size
    if (used + b.size() + 2 > size) return -1;
    memcpy(buffer + used, option, b.size() + 1);
    return 0;
}

void zvGetUserOptionList(char *buffer, unsigned int size)
{
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    for (const UrlFilterUser &user : UrlFilterConfig.users) {
        if (user.status == 0) continue;
        // The copy came from a segment any process may write: never trust
        // the name to be terminated within its field.
        char name[ZV_USER_NAME_SIZE];
        zv::copy_field(name, sizeof name, user.name);
        if (name[0] == '\0') continue;
        zv_append_option(buffer, size, name);
    }
}

// ---------------------------------------------------------------------------
// The loader.
// ---------------------------------------------------------------------------

int zvLoadUrlFilterConf(const char *path)
{
    int result = -1;
    zvcfg_handle *store = nullptr;
    {
        RecordOp op(RecordOp::Role::kWriter);
        if (!op.record()) return -1; // not locked, or not attached
        // The store is read with the lock held, so a reader waits for a
        // running load; the record is built aside and copied in whole.
        static Record next;
        store = path ? zvcfg_open(path, 0) : nullptr;
        int loaded = build_record(next, store);
        if (store) result = loaded;
        if (op.publish(next) != 0) result = -1;
        op.finish();
    }
    if (store) zvcfg_close(store);
    CopyUrlConfToLocal(&UrlFilterConfig);
    return result;
}

} // extern "C"
