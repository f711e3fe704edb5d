/*
 * zvClientInfo.cpp - the client information table: one ClientRecord per
 * LAN client, shared by every process on the router through one file.
 *
 * The file (zv_path(ZV_PATH_CLIENT_TABLE), "/var/run/zvclients.tbl" on the
 * router, which lives in memory) is a plain array of ZVCI_MAX_CLIENTS
 * records of 3312 bytes in the layout of zvClientInfo.h, slot i at byte
 * i * 3312, in the router's own byte order. A slot whose in_use is 0 is
 * free. The file has no header, so any process of the same build can read
 * it with nothing but the record layout.
 *
 * Promises to other processes:
 *   - Readers take a shared flock on the file for the whole read, writers
 *     an exclusive one from reading the table to the last byte written, so
 *     no change is ever lost between two writers and no reader sees a
 *     half-written record. flock is released by the kernel when a holder
 *     dies, so a writer killed halfway leaves no lock behind.
 *   - Changes are written in place, one record at a time (the decision
 *     refreshes a login on every request, so rewriting the whole table each
 *     time would cost far more). A writer killed by SIGKILL in the middle of
 *     writing one record can leave that record part old and part new: the
 *     cleaning below keeps such a record harmless, and every other record
 *     stays whole.
 *   - A missing file is an empty table; writers create it with mode
 *     ZV_IPC_MODE (like the shared blocks), whatever the umask.
 *   - A damaged file never crashes a caller: a short file reads as if the
 *     missing slots were free (a slot cut short is free too), bytes past the
 *     last slot are ignored, and the texts of every record read are
 *     terminated within their fields before anyone sees them. A writer that
 *     finds the file of the wrong size rewrites it whole, cleaned that way.
 *   - A client is known by its hardware address: at most one live record
 *     per address, and an IPv4 address belongs to at most one live record
 *     (adding a client with an address that another record held takes it
 *     away from that record, as a DHCP lease moves).
 *   - zvci_SetParental never revives a login that was ended or replaced
 *     since the caller read the record: a decision that refreshes the last
 *     access time must not undo the settings page's logout that ran in
 *     between. See store_login_state.
 *
 * The stand-in may use malloc (the table is 207 KiB) but nothing of the
 * C++ runtime.
 */
#include "zvClientInfo.h"

#include "zvplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kRecordSize = sizeof(ClientRecord);
constexpr size_t kTableSize = kRecordSize * ZVCI_MAX_CLIENTS;
static_assert(kRecordSize == 3312, "the table's slot size is the record's");

// The whole table in memory while one operation runs.
struct Table {
    ClientRecord slot[ZVCI_MAX_CLIENTS];
};

// An open table file with its flock held; released in reverse order.
class TableFile {
public:
    TableFile() = default;
    TableFile(const TableFile &) = delete;
    TableFile &operator=(const TableFile &) = delete;
    // Closing the file gives its flock back.
    ~TableFile()
    {
        if (fd_ >= 0) close(fd_);
    }

    // Opens for reading (a missing file is fine: missing() tells) or for
    // writing (created when missing). False on any other failure.
    bool open_locked(bool write)
    {
        const char *path = zv_path(ZV_PATH_CLIENT_TABLE);
        fd_ = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd_ < 0 && write && errno == ENOENT) fd_ = create(path);
        if (fd_ < 0) {
            missing_ = !write && errno == ENOENT;
            return missing_;
        }
        int op = write ? LOCK_EX : LOCK_SH;
        while (flock(fd_, op) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    bool missing() const { return missing_; }
    int fd() const { return fd_; }

private:
    // A new table gets the mode of the shared blocks whatever the umask.
    // When another writer creates it first, its file is opened instead.
    static int create(const char *path)
    {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ZV_IPC_MODE);
        if (fd >= 0) {
            if (fchmod(fd, ZV_IPC_MODE) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
        return open(path, O_RDWR | O_CLOEXEC);
    }

    int fd_ = -1;
    bool missing_ = false;
};

bool read_all(int fd, void *buffer, size_t size, off_t offset, size_t *got)
{
    size_t done = 0;
    while (done < size) {
        ssize_t r = pread(fd, static_cast<char *>(buffer) + done, size - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

bool write_all(int fd, const void *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t w = pwrite(fd, static_cast<const char *>(buffer) + done, size - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Texts are terminated within their fields whatever the file held.
void clean(ClientRecord *r)
{
    r->host_name[sizeof r->host_name - 1] = '\0';
    r->user_name[sizeof r->user_name - 1] = '\0';
}

// Reads the table of an open file into a table that is all zero (from
// calloc: the 207 KiB come zeroed from the kernel, so nothing is cleared
// twice). *exact tells whether the file had the table's size (a writer
// rewrites it whole otherwise).
bool load(const TableFile &file, Table *table, bool *exact)
{
    *exact = false;
    if (file.missing()) return true;
    size_t got = 0;
    if (!read_all(file.fd(), table, kTableSize, 0, &got)) return false;
    // A slot cut short by the end of the file is free; past `got` nothing
    // was read, so it is still zero.
    size_t whole = got / kRecordSize;
    memset(reinterpret_cast<char *>(table) + whole * kRecordSize, 0, got - whole * kRecordSize);
    for (auto &r : table->slot) clean(&r);
    struct stat st;
    *exact = fstat(file.fd(), &st) == 0 && static_cast<size_t>(st.st_size) == kTableSize;
    return true;
}

bool live(const ClientRecord &r) { return r.in_use != 0; }

bool valid_mac(const uint8_t *mac)
{
    if (!mac) return false;
    for (int i = 0; i < 6; ++i)
        if (mac[i]) return true;
    return false; // the all-zero address is nobody's
}

int find_mac(const Table &t, const uint8_t *mac)
{
    for (int i = 0; i < ZVCI_MAX_CLIENTS; ++i)
        if (live(t.slot[i]) && memcmp(t.slot[i].mac, mac, 6) == 0) return i;
    return -1;
}

int find_free(const Table &t)
{
    for (int i = 0; i < ZVCI_MAX_CLIENTS; ++i)
        if (!live(t.slot[i])) return i;
    return -1;
}

int32_t now_seconds() { return static_cast<int32_t>(time(nullptr)); }

// Reads are done in pieces of growing size, so that a lookup of a client
// near the start of the table reads little more than its record. Static:
// no threads share it, and no caller holds a record across a call.
constexpr int kPieceRecords = 16;
ClientRecord g_piece[kPieceRecords];

// The first live record, in slot order, for which match(record) holds,
// copied to *out (texts terminated), read from a file whose lock the
// caller holds, stopping at the match or at the end of the file (a slot
// cut short by it is free). Returns the record's slot, or -1 when there is
// none or the table cannot be read.
template <typename Match> int scan(const TableFile &file, Match match, ClientRecord *out)
{
    if (file.missing()) return -1;
    int slot = 0;
    int piece = 1;
    while (slot < ZVCI_MAX_CLIENTS) {
        int count = piece < ZVCI_MAX_CLIENTS - slot ? piece : ZVCI_MAX_CLIENTS - slot;
        size_t got = 0;
        if (!read_all(file.fd(), g_piece, kRecordSize * static_cast<size_t>(count),
                      static_cast<off_t>(slot) * static_cast<off_t>(kRecordSize), &got))
            return -1;
        int whole = static_cast<int>(got / kRecordSize);
        for (int i = 0; i < whole; ++i) {
            ClientRecord &r = g_piece[i];
            if (!live(r)) continue;
            clean(&r);
            if (!match(r)) continue;
            memcpy(out, &r, sizeof *out);
            return slot + i;
        }
        if (whole < count) return -1;
        slot += count;
        if (piece < kPieceRecords) piece *= 2;
    }
    return -1;
}

// The same under a shared lock of its own: 0 and the record, or -1.
template <typename Match> int find_record(Match match, ClientRecord *out)
{
    TableFile file;
    if (!file.open_locked(false)) return -1;
    return scan(file, match, out) >= 0 ? 0 : -1;
}

// A change of the one live record with the given hardware address, in a
// table file of the table's size: under the exclusive lock the file is
// read up to the record, change(record) changes the copy (or returns below
// 0 to write nothing) and the record alone is written back. Returns
// change's result, -1 when there is no such record or the file cannot be
// read or written, kNotWhole when the file is not of the table's size (the
// caller then changes the table whole, which rewrites it).
constexpr int kNotWhole = -1000;

template <typename Change> int change_record(const uint8_t *mac, Change change)
{
    TableFile file;
    if (!file.open_locked(true)) return -1;
    struct stat st;
    if (fstat(file.fd(), &st) != 0) return -1;
    if (static_cast<size_t>(st.st_size) != kTableSize) return kNotWhole;
    ClientRecord record;
    int slot = scan(file, [&](const ClientRecord &r) { return memcmp(r.mac, mac, 6) == 0; }, &record);
    if (slot < 0) return -1;
    int result = change(record);
    if (result < 0) return result;
    if (!write_all(file.fd(), &record, kRecordSize, static_cast<off_t>(slot) * static_cast<off_t>(kRecordSize)))
        return -1;
    return result;
}

// One change: the table under the exclusive lock, change(table, changed)
// marks the slots it changed (or returns below 0 to write nothing), and
// those slots are written back before the lock goes. A file of the wrong
// size is rewritten whole. Returns change's result, or -1 when the table
// could not be read or written.
template <typename Change> int change_table(Change change)
{
    Table *table = static_cast<Table *>(calloc(1, sizeof(Table)));
    if (!table) return -1;
    int result = -1;
    {
        TableFile file;
        bool exact = false;
        if (file.open_locked(true) && load(file, table, &exact)) {
            bool changed[ZVCI_MAX_CLIENTS] = {};
            result = change(*table, changed);
            if (result >= 0) {
                bool ok = true;
                if (!exact) {
                    ok = write_all(file.fd(), table, kTableSize, 0) && ftruncate(file.fd(), kTableSize) == 0;
                } else {
                    for (int i = 0; ok && i < ZVCI_MAX_CLIENTS; ++i)
                        if (changed[i])
                            ok = write_all(file.fd(), &table->slot[i], kRecordSize,
                                           static_cast<off_t>(i) * static_cast<off_t>(kRecordSize));
                }
                if (!ok) result = -1;
            }
        }
    }
    free(table);
    return result;
}

// Copies the login state of the caller's record into the stored one.
void copy_login_state(ClientRecord *stored, const ClientRecord &from, const char *user_name)
{
    zv::copy_field(stored->user_name, sizeof stored->user_name, user_name);
    stored->user_index = from.user_index;
    stored->last_access_time = from.last_access_time;
    stored->login_time = from.login_time;
    stored->login_limited = from.login_limited;
    stored->login_duration = from.login_duration;
    stored->bypass_active = from.bypass_active;
    stored->bypass_end_time = from.bypass_end_time;
}

// The caller read the record, changed its login state and hands it back.
// In the meantime the settings page may have ended that login, or the
// user logged out and someone else logged in. A login is the pair of its
// user name and login time; the stored state is taken over only when it
// is still the login the caller read:
//   - ending a login (empty name) is stored when the stored login began
//     at the caller's login time (or nobody is logged in any more);
//   - keeping a login (non-empty name) is stored only when that very
//     login is still there, so a logout made in between stands.
bool same_login(const ClientRecord &stored, const ClientRecord &from, const char *user_name)
{
    if (user_name[0] == '\0') return stored.user_name[0] == '\0' || stored.login_time == from.login_time;
    if (stored.user_name[0] == '\0') return false;
    return strcmp(stored.user_name, user_name) == 0 && stored.login_time == from.login_time;
}

} // namespace

extern "C" {

int IP_MAC(const uint32_t *ip_addr, uint8_t *mac)
{
    if (!ip_addr || !mac || *ip_addr == 0) return -1;
    uint32_t ip = *ip_addr;
    ClientRecord found;
    if (find_record([&](const ClientRecord &r) { return r.ip_addr == ip; }, &found) != 0) return -1;
    memcpy(mac, found.mac, 6);
    return 0;
}

int zvci_GetClient(const uint8_t *mac, ClientRecord *out)
{
    if (!valid_mac(mac) || !out) return -1;
    return find_record([&](const ClientRecord &r) { return memcmp(r.mac, mac, 6) == 0; }, out);
}

int zvci_SetParental(const ClientRecord *record, const char *user_name)
{
    if (!record || !valid_mac(record->mac)) return -1;
    // The name may point into the record itself; copy it first.
    char name[sizeof record->user_name];
    zv::copy_field(name, sizeof name, user_name ? user_name : record->user_name);
    // Every decision of a logged-in user refreshes its login here, under
    // the exclusive lock: only the file up to the record is read.
    int result = change_record(record->mac, [&](ClientRecord &stored) {
        if (!same_login(stored, *record, name)) return -1;
        copy_login_state(&stored, *record, name);
        return 0;
    });
    if (result != kNotWhole) return result;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, record->mac);
        if (i < 0) return -1;
        if (!same_login(t.slot[i], *record, name)) return -1;
        copy_login_state(&t.slot[i], *record, name);
        changed[i] = true;
        return 0;
    });
}

int zvci_CleanParentalbyName(const char *user_name)
{
    if (!user_name) return -1;
    // A name that does not fit the field is nobody's login.
    if (user_name[0] == '\0' || strlen(user_name) >= sizeof(ClientRecord{}.user_name)) return 0;
    return change_table([&](Table &t, bool *changed) {
        int cleared = 0;
        for (int i = 0; i < ZVCI_MAX_CLIENTS; ++i) {
            ClientRecord &r = t.slot[i];
            if (!live(r) || strcmp(r.user_name, user_name) != 0) continue;
            memset(r.user_name, 0, sizeof r.user_name);
            changed[i] = true;
            ++cleared;
        }
        return cleared;
    });
}

int zvci_AddClient(uint32_t ip_addr, const uint8_t *mac, const char *host_name)
{
    if (!valid_mac(mac)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) {
            i = find_free(t);
            if (i < 0) return -1;
            memset(&t.slot[i], 0, sizeof t.slot[i]);
            memcpy(t.slot[i].mac, mac, 6);
            t.slot[i].in_use = 1;
        }
        // The address belongs to this client alone from now on.
        for (int j = 0; j < ZVCI_MAX_CLIENTS; ++j) {
            if (j != i && live(t.slot[j]) && ip_addr != 0 && t.slot[j].ip_addr == ip_addr) {
                t.slot[j].ip_addr = 0;
                changed[j] = true;
            }
        }
        t.slot[i].ip_addr = ip_addr;
        zv::copy_field(t.slot[i].host_name, sizeof t.slot[i].host_name, host_name);
        changed[i] = true;
        return 0;
    });
}

int zvci_RemoveClient(const uint8_t *mac)
{
    if (!valid_mac(mac)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        memset(&t.slot[i], 0, sizeof t.slot[i]);
        changed[i] = true;
        return 0;
    });
}

int zvci_PutClient(const ClientRecord *record)
{
    if (!record || !valid_mac(record->mac)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, record->mac);
        if (i < 0) i = find_free(t);
        if (i < 0) return -1;
        memcpy(&t.slot[i], record, sizeof t.slot[i]);
        t.slot[i].in_use = 1;
        clean(&t.slot[i]);
        for (int j = 0; j < ZVCI_MAX_CLIENTS; ++j) {
            if (j != i && live(t.slot[j]) && record->ip_addr != 0 && t.slot[j].ip_addr == record->ip_addr) {
                t.slot[j].ip_addr = 0;
                changed[j] = true;
            }
        }
        changed[i] = true;
        return 0;
    });
}

int zvci_ListClients(ClientRecord *out, int max)
{
    if (!out || max <= 0) return max == 0 ? 0 : -1;
    // Read in pieces under the shared lock, live records straight to the
    // caller: the settings page lists the devices on every view, and the
    // whole table in memory would cost it more than the rest of the page.
    TableFile file;
    if (!file.open_locked(false)) return -1;
    if (file.missing()) return 0;
    int n = 0;
    for (int slot = 0; slot < ZVCI_MAX_CLIENTS && n < max; slot += kPieceRecords) {
        int count = kPieceRecords < ZVCI_MAX_CLIENTS - slot ? kPieceRecords : ZVCI_MAX_CLIENTS - slot;
        size_t got = 0;
        if (!read_all(file.fd(), g_piece, kRecordSize * static_cast<size_t>(count),
                      static_cast<off_t>(slot) * static_cast<off_t>(kRecordSize), &got))
            return -1;
        int whole = static_cast<int>(got / kRecordSize);
        for (int i = 0; i < whole && n < max; ++i) {
            if (!live(g_piece[i])) continue;
            clean(&g_piece[i]);
            memcpy(&out[n++], &g_piece[i], sizeof g_piece[i]);
        }
        if (whole < count) break; // the end of the file: the rest is free
    }
    return n;
}

int zvci_Login(const uint8_t *mac, const char *user_name, int16_t user_index, int16_t login_limited,
               int32_t login_duration)
{
    return zvci_LoginAt(mac, user_name, user_index, login_limited, login_duration, now_seconds());
}

int zvci_Logout(const uint8_t *mac)
{
    if (!valid_mac(mac)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        memset(t.slot[i].user_name, 0, sizeof t.slot[i].user_name);
        changed[i] = true;
        return 0;
    });
}

namespace {

// Records a pause of filtering of `duration` seconds from `now`.
int set_bypass(const uint8_t *mac, int32_t duration, int32_t now)
{
    int64_t end = static_cast<int64_t>(now) + duration;
    if (end > INT32_MAX) end = INT32_MAX;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        ClientRecord &r = t.slot[i];
        r.bypass_active = 1;
        r.login_duration = duration;
        r.bypass_end_time = static_cast<int32_t>(end);
        changed[i] = true;
        return 0;
    });
}

} // namespace

int zvci_SetBypass(const uint8_t *mac, int32_t duration)
{
    if (!valid_mac(mac) || duration < 0) return -1;
    return set_bypass(mac, duration, now_seconds());
}

int zvci_LoginAt(const uint8_t *mac, const char *user_name, int16_t user_index, int16_t login_limited,
                 int32_t login_duration, int32_t now)
{
    if (!valid_mac(mac) || !user_name || user_name[0] == '\0' || now < 0) return -1;
    // A name cut to the field would log in somebody else.
    if (strlen(user_name) >= sizeof(ClientRecord{}.user_name)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        ClientRecord &r = t.slot[i];
        zv::copy_field(r.user_name, sizeof r.user_name, user_name);
        r.user_index = user_index;
        r.login_time = now;
        r.last_access_time = now;
        r.login_limited = login_limited;
        r.login_duration = login_duration;
        // The record has one duration for a fixed login and for a pause,
        // and the filter reads a pause of duration 0 as one without end:
        // a login ends the device's pause, or the login's duration would
        // become the pause's.
        r.bypass_active = 0;
        changed[i] = true;
        return 0;
    });
}

int zvci_SetBypassAt(const uint8_t *mac, int32_t duration, int32_t now)
{
    if (!valid_mac(mac) || duration < 1 || now < 0) return -1;
    return set_bypass(mac, duration, now);
}

int zvci_EndLogin(const uint8_t *mac, const char *user_name, int32_t login_time)
{
    if (!valid_mac(mac) || !user_name) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        ClientRecord &r = t.slot[i];
        if (r.user_name[0] == '\0') return 0;
        if (strcmp(r.user_name, user_name) != 0 || r.login_time != login_time) return 1;
        memset(r.user_name, 0, sizeof r.user_name);
        changed[i] = true;
        return 0;
    });
}

int zvci_EndBypass(const uint8_t *mac)
{
    if (!valid_mac(mac)) return -1;
    return change_table([&](Table &t, bool *changed) {
        int i = find_mac(t, mac);
        if (i < 0) return -1;
        if (t.slot[i].bypass_active == 0) return 0;
        t.slot[i].bypass_active = 0;
        changed[i] = true;
        return 0;
    });
}

} // extern "C"
