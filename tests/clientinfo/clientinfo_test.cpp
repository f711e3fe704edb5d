// The client information table: lookups, login state, ending logins by
// name, damaged files, and many real processes changing it at once.
#include "zvClientInfo.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

const char *kTable = "var/run/zvclients.tbl";

uint32_t ip(const char *dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

struct Mac {
    uint8_t b[6];
};

Mac mac_of(int n)
{
    return Mac{{0x02, 0x00, 0x5e, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}};
}

ClientRecord get(const Mac &m)
{
    ClientRecord r;
    memset(&r, 0xA5, sizeof r);
    EXPECT_EQ(zvci_GetClient(m.b, &r), 0);
    return r;
}

std::string table_path() { return zvtest::path(kTable); }

off_t table_size()
{
    struct stat st;
    if (stat(table_path().c_str(), &st) != 0) return -1;
    return st.st_size;
}

class ClientTable : public ::testing::Test {
protected:
    void SetUp() override { zvtest::remove_file(kTable); }
};

TEST_F(ClientTable, MissingFileIsAnEmptyTableAndReadersDoNotCreateIt)
{
    uint32_t a = ip("192.168.1.10");
    uint8_t mac[6];
    ClientRecord r;
    ClientRecord list[4];
    Mac m = mac_of(1);
    EXPECT_EQ(IP_MAC(&a, mac), -1);
    EXPECT_EQ(zvci_GetClient(m.b, &r), -1);
    EXPECT_EQ(zvci_ListClients(list, 4), 0);
    EXPECT_EQ(table_size(), -1) << "reading made no file";
    EXPECT_EQ(zvci_CleanParentalbyName("kid"), 0);
    EXPECT_EQ(zvci_Logout(m.b), -1);
    EXPECT_EQ(zvci_RemoveClient(m.b), -1);
}

TEST_F(ClientTable, AddFindAndRemove)
{
    Mac a = mac_of(1), b = mac_of(2);
    ASSERT_EQ(zvci_AddClient(ip("192.168.1.10"), a.b, "laptop"), 0);
    ASSERT_EQ(zvci_AddClient(ip("192.168.1.11"), b.b, nullptr), 0);
    EXPECT_EQ(table_size(), static_cast<off_t>(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS));

    uint32_t addr = ip("192.168.1.11");
    uint8_t mac[6] = {0};
    ASSERT_EQ(IP_MAC(&addr, mac), 0);
    EXPECT_EQ(memcmp(mac, b.b, 6), 0);
    addr = htonl(ntohl(addr) + 1);
    EXPECT_EQ(IP_MAC(&addr, mac), -1);
    addr = 0;
    EXPECT_EQ(IP_MAC(&addr, mac), -1) << "0.0.0.0 is no client's";

    ClientRecord r = get(a);
    EXPECT_EQ(r.ip_addr, ip("192.168.1.10")) << "network byte order as given";
    EXPECT_STREQ(r.host_name, "laptop");
    EXPECT_NE(r.in_use, 0);
    EXPECT_EQ(r.user_name[0], '\0');
    EXPECT_STREQ(get(b).host_name, "");

    ClientRecord list[ZVCI_MAX_CLIENTS];
    EXPECT_EQ(zvci_ListClients(list, ZVCI_MAX_CLIENTS), 2);
    EXPECT_EQ(zvci_ListClients(list, 1), 1);
    EXPECT_EQ(memcmp(list[0].mac, a.b, 6), 0);

    ASSERT_EQ(zvci_RemoveClient(a.b), 0);
    EXPECT_EQ(zvci_GetClient(a.b, &r), -1);
    addr = ip("192.168.1.10");
    EXPECT_EQ(IP_MAC(&addr, mac), -1);
    EXPECT_EQ(zvci_RemoveClient(a.b), -1);
    EXPECT_EQ(zvci_ListClients(list, ZVCI_MAX_CLIENTS), 1);
}

TEST_F(ClientTable, AddingAgainUpdatesAndAnAddressHasOneOwner)
{
    Mac a = mac_of(1), b = mac_of(2);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.5"), a.b, "old"), 0);
    ASSERT_EQ(zvci_Login(a.b, "kid", 3, 0, 0), 0);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.6"), a.b, "new"), 0);
    ClientRecord r = get(a);
    EXPECT_EQ(r.ip_addr, ip("10.0.0.6"));
    EXPECT_STREQ(r.host_name, "new");
    EXPECT_STREQ(r.user_name, "kid") << "the login survives a new lease";
    ClientRecord list[4];
    EXPECT_EQ(zvci_ListClients(list, 4), 1);

    // The lease moves to another client: the address finds that one only.
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.6"), b.b, "phone"), 0);
    uint32_t addr = ip("10.0.0.6");
    uint8_t mac[6];
    ASSERT_EQ(IP_MAC(&addr, mac), 0);
    EXPECT_EQ(memcmp(mac, b.b, 6), 0);
    EXPECT_EQ(get(a).ip_addr, 0u);
}

TEST_F(ClientTable, RefusesBadArgumentsAndAFullTable)
{
    uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(zvci_AddClient(ip("10.0.0.1"), zero, "x"), -1);
    EXPECT_EQ(zvci_AddClient(ip("10.0.0.1"), nullptr, "x"), -1);
    ClientRecord r;
    EXPECT_EQ(zvci_GetClient(nullptr, &r), -1);
    EXPECT_EQ(zvci_GetClient(zero, &r), -1);
    EXPECT_EQ(IP_MAC(nullptr, r.mac), -1);
    EXPECT_EQ(zvci_SetParental(nullptr, "x"), -1);
    EXPECT_EQ(zvci_CleanParentalbyName(nullptr), -1);
    EXPECT_EQ(zvci_PutClient(nullptr), -1);

    for (int i = 0; i < ZVCI_MAX_CLIENTS; ++i) {
        Mac m = mac_of(i + 1);
        ASSERT_EQ(zvci_AddClient(htonl(0x0a000001 + static_cast<uint32_t>(i)), m.b, "h"), 0) << i;
    }
    Mac extra = mac_of(1000);
    EXPECT_EQ(zvci_AddClient(ip("10.1.0.1"), extra.b, "h"), -1) << "no free slot";
    Mac first = mac_of(1);
    EXPECT_EQ(zvci_AddClient(ip("10.1.0.2"), first.b, "h"), 0) << "a known client still updates";
    ASSERT_EQ(zvci_RemoveClient(first.b), 0);
    EXPECT_EQ(zvci_AddClient(ip("10.1.0.1"), extra.b, "h"), 0) << "a freed slot is used again";

    std::string long_host(100, 'h');
    Mac m = mac_of(1000);
    ASSERT_EQ(zvci_AddClient(ip("10.1.0.1"), m.b, long_host.c_str()), 0);
    EXPECT_EQ(strlen(get(m).host_name), 63u) << "host names are cut within their field";
}

TEST_F(ClientTable, LoginLogoutAndBypassFields)
{
    Mac m = mac_of(7);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.7"), m.b, "pc"), 0);
    int32_t before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(zvci_Login(m.b, "kid", 3, 1, 3600), 0);
    int32_t after = static_cast<int32_t>(time(nullptr));
    ClientRecord r = get(m);
    EXPECT_STREQ(r.user_name, "kid");
    EXPECT_EQ(r.user_index, 3);
    EXPECT_GE(r.login_time, before);
    EXPECT_LE(r.login_time, after);
    EXPECT_EQ(r.last_access_time, r.login_time);
    EXPECT_EQ(r.login_limited, 1);
    EXPECT_EQ(r.login_duration, 3600);

    // A name the field cannot hold is refused rather than cut.
    EXPECT_EQ(zvci_Login(m.b, std::string(34, 'n').c_str(), 0, 0, 0), -1);
    EXPECT_EQ(zvci_Login(m.b, std::string(33, 'n').c_str(), 0, 0, 0), 0);
    EXPECT_EQ(zvci_Login(m.b, "", 0, 0, 0), -1);
    Mac unknown = mac_of(8);
    EXPECT_EQ(zvci_Login(unknown.b, "kid", 0, 0, 0), -1);

    ASSERT_EQ(zvci_Logout(m.b), 0);
    r = get(m);
    EXPECT_EQ(r.user_name[0], '\0');
    EXPECT_STREQ(r.host_name, "pc");

    before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(zvci_SetBypass(m.b, 900), 0);
    after = static_cast<int32_t>(time(nullptr));
    r = get(m);
    EXPECT_EQ(r.bypass_active, 1);
    EXPECT_EQ(r.login_duration, 900);
    EXPECT_GE(r.bypass_end_time, before + 900);
    EXPECT_LE(r.bypass_end_time, after + 900);
    EXPECT_EQ(zvci_SetBypass(m.b, -1), -1);
    ASSERT_EQ(zvci_SetBypass(m.b, INT32_MAX), 0);
    EXPECT_EQ(get(m).bypass_end_time, INT32_MAX) << "the end time saturates instead of wrapping";
}

// A pause and a fixed login share login_duration, and the filter reads a
// pause of duration 0 as one without end: a login ends the pause, so
// neither a login's duration (0 for an open login) becomes the pause's nor
// a pause survives the login and its logout.
TEST_F(ClientTable, ALoginEndsThePauseOfItsDevice)
{
    Mac m = mac_of(9);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.9"), m.b, "pc"), 0);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    struct Case {
        const char *what;
        int16_t limited;
        int32_t duration;
        bool with_clock;
    } cases[] = {
        {"open login", 0, 0, false},
        {"fixed login", 1, 1, false},
        {"fixed login without end", 1, 0, true},
        {"fixed login with the caller's clock", 1, 3600, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(zvci_SetBypassAt(m.b, 3600, now), 0);
        ASSERT_EQ(get(m).bypass_active, 1);
        if (c.with_clock) ASSERT_EQ(zvci_LoginAt(m.b, "kid", 1, c.limited, c.duration, now), 0);
        else ASSERT_EQ(zvci_Login(m.b, "kid", 1, c.limited, c.duration), 0);
        ClientRecord r = get(m);
        EXPECT_EQ(r.bypass_active, 0);
        EXPECT_EQ(r.login_duration, c.duration);
        ASSERT_EQ(zvci_Logout(m.b), 0);
        EXPECT_EQ(get(m).bypass_active, 0);
    }
}

TEST_F(ClientTable, SetParentalStoresTheLoginStateOnly)
{
    Mac m = mac_of(9);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.9"), m.b, "tablet"), 0);
    ASSERT_EQ(zvci_Login(m.b, "kid", 3, 0, 0), 0);

    ClientRecord r = get(m);
    r.last_access_time += 100;
    r.bypass_active = 1;
    r.bypass_end_time = 12345;
    r.login_duration = 60;
    r.user_index = 4;
    // Fields that are the table's own are not taken from the caller.
    strcpy(r.host_name, "forged");
    r.ip_addr = ip("10.9.9.9");
    memset(r.table_private, 0x77, sizeof r.table_private);
    ASSERT_EQ(zvci_SetParental(&r, r.user_name), 0);

    ClientRecord s = get(m);
    EXPECT_STREQ(s.user_name, "kid");
    EXPECT_EQ(s.last_access_time, r.last_access_time);
    EXPECT_EQ(s.bypass_active, 1);
    EXPECT_EQ(s.bypass_end_time, 12345);
    EXPECT_EQ(s.login_duration, 60);
    EXPECT_EQ(s.user_index, 4);
    EXPECT_STREQ(s.host_name, "tablet");
    EXPECT_EQ(s.ip_addr, ip("10.0.0.9"));
    EXPECT_EQ(s.table_private[0], 0);

    // Logging out the way the decision does: first byte of the name only.
    r = get(m);
    r.user_name[0] = '\0';
    ASSERT_EQ(zvci_SetParental(&r, r.user_name), 0);
    s = get(m);
    EXPECT_EQ(s.user_name[0], '\0');
    for (char c : s.user_name) EXPECT_EQ(c, '\0') << "no rest of the old name is left";

    Mac unknown = mac_of(10);
    memcpy(r.mac, unknown.b, 6);
    EXPECT_EQ(zvci_SetParental(&r, ""), -1);
}

TEST_F(ClientTable, SetParentalNeverRevivesAnEndedLogin)
{
    Mac m = mac_of(11);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.11"), m.b, "pc"), 0);
    ASSERT_EQ(zvci_Login(m.b, "kid", 3, 0, 0), 0);

    // A decision reads the record, the settings page ends the login, then
    // the decision writes its refreshed copy back.
    ClientRecord stale = get(m);
    ASSERT_EQ(zvci_CleanParentalbyName("kid"), 1);
    stale.last_access_time += 5;
    EXPECT_EQ(zvci_SetParental(&stale, stale.user_name), -1);
    EXPECT_EQ(get(m).user_name[0], '\0') << "the logout stands";

    // Somebody else logs in meanwhile: a stale logout of the old login
    // does not end the new one, nor does a stale refresh take it over.
    ASSERT_EQ(zvci_Login(m.b, "kid", 3, 0, 0), 0);
    ClientRecord old_login = get(m);
    old_login.login_time -= 10;
    ASSERT_EQ(zvci_Login(m.b, "other", 5, 0, 0), 0);
    ClientRecord refresh = old_login;
    EXPECT_EQ(zvci_SetParental(&refresh, refresh.user_name), -1);
    old_login.user_name[0] = '\0';
    EXPECT_EQ(zvci_SetParental(&old_login, old_login.user_name), -1);
    EXPECT_STREQ(get(m).user_name, "other");

    // The decision's own sequence on the current login works.
    ClientRecord now = get(m);
    now.last_access_time += 1;
    EXPECT_EQ(zvci_SetParental(&now, now.user_name), 0);
    now.user_name[0] = '\0';
    EXPECT_EQ(zvci_SetParental(&now, now.user_name), 0);
    EXPECT_EQ(get(m).user_name[0], '\0');
}

TEST_F(ClientTable, CleanParentalByNameEndsExactlyThoseLogins)
{
    struct Client {
        const char *user; // nullptr: nobody logged in
        bool cleared;
    };
    const Client clients[] = {
        {"kid", true}, {"Kid", false}, {"kid2", false}, {"kid", true}, {nullptr, false}, {"Parents", false}, {"ki", false},
    };
    int n = 0;
    for (const Client &c : clients) {
        Mac m = mac_of(100 + n);
        ASSERT_EQ(zvci_AddClient(htonl(0x0a000100 + static_cast<uint32_t>(n)), m.b, "h"), 0);
        if (c.user) {
            ASSERT_EQ(zvci_Login(m.b, c.user, 2, 1, 600), 0);
        }
        ++n;
    }
    EXPECT_EQ(zvci_CleanParentalbyName("kid"), 2);
    n = 0;
    for (const Client &c : clients) {
        ClientRecord r = get(mac_of(100 + n++));
        if (!c.user || c.cleared) {
            EXPECT_EQ(r.user_name[0], '\0') << n;
        } else {
            EXPECT_STREQ(r.user_name, c.user);
        }
        if (c.user) {
            EXPECT_EQ(r.login_duration, 600) << "only the name is emptied";
        }
        EXPECT_STREQ(r.host_name, "h");
    }
    EXPECT_EQ(zvci_CleanParentalbyName("kid"), 0) << "nothing left under that name";
    EXPECT_EQ(zvci_CleanParentalbyName(""), 0) << "the empty name is nobody's login";
    EXPECT_EQ(zvci_CleanParentalbyName(std::string(40, 'k').c_str()), 0);
    EXPECT_EQ(zvci_CleanParentalbyName("Parents"), 1);
}

TEST_F(ClientTable, PutClientStoresTheWholeRecord)
{
    Mac m = mac_of(12);
    ClientRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.mac, m.b, 6);
    r.ip_addr = ip("10.0.0.12");
    strcpy(r.host_name, "put");
    strcpy(r.user_name, "kid");
    r.user_index = 9;
    r.table_private[10] = 0x42;
    memset(r.reserved1, 0x11, sizeof r.reserved1);
    ASSERT_EQ(zvci_PutClient(&r), 0) << "an unknown client takes a free slot";
    ClientRecord s = get(m);
    r.in_use = s.in_use;
    EXPECT_NE(s.in_use, 0) << "a stored client is live";
    EXPECT_EQ(memcmp(&r, &s, sizeof r), 0);

    r.user_index = -1;
    memset(r.host_name, 'x', sizeof r.host_name); // not terminated
    ASSERT_EQ(zvci_PutClient(&r), 0);
    s = get(m);
    EXPECT_EQ(s.user_index, -1);
    EXPECT_EQ(strlen(s.host_name), 63u);
    ClientRecord list[4];
    EXPECT_EQ(zvci_ListClients(list, 4), 1);
}

// ---- Damaged files.

std::string record_bytes(const Mac &m, uint32_t address, const char *host, const char *user)
{
    ClientRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.mac, m.b, 6);
    r.ip_addr = address;
    r.in_use = 1;
    strcpy(r.host_name, host);
    strcpy(r.user_name, user);
    return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

TEST_F(ClientTable, DamagedFilesNeverCrashAndAreCleanedByTheNextWriter)
{
    const std::string one = record_bytes(mac_of(1), ip("10.0.0.1"), "one", "kid");
    const std::string two = record_bytes(mac_of(2), ip("10.0.0.2"), "two", "");
    const std::string full = std::string(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS, '\0');
    std::string unterminated = two;
    memset(&unterminated[offsetof(ClientRecord, host_name)], 'H', 64);
    memset(&unterminated[offsetof(ClientRecord, user_name)], 'U', 34);

    struct Damage {
        const char *label;
        std::string content;
        int live_records;       // what a reader finds
        bool second_readable;   // mac_of(2) found
    };
    const Damage cases[] = {
        {"empty file", "", 0, false},
        {"one whole record and half of another", one + two.substr(0, 1000), 1, false},
        {"a few bytes", "garbage", 0, false},
        {"texts not terminated", one + unterminated, 2, true},
        {"longer than the table", one + full + two, 1, false},
        {"all bytes set", std::string(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS, '\xff'), ZVCI_MAX_CLIENTS, false},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.label);
        zvtest::write_file(kTable, d.content);
        ClientRecord list[ZVCI_MAX_CLIENTS];
        int n = zvci_ListClients(list, ZVCI_MAX_CLIENTS);
        EXPECT_EQ(n, d.live_records);
        for (int i = 0; i < n; ++i) {
            EXPECT_LT(strnlen(list[i].host_name, sizeof list[i].host_name), sizeof list[i].host_name);
            EXPECT_LT(strnlen(list[i].user_name, sizeof list[i].user_name), sizeof list[i].user_name);
        }
        ClientRecord r;
        EXPECT_EQ(zvci_GetClient(mac_of(2).b, &r) == 0, d.second_readable);
        if (d.second_readable) {
            EXPECT_EQ(strlen(r.host_name), 63u);
            EXPECT_EQ(strlen(r.user_name), 33u);
        }
        uint32_t a = ip("10.0.0.1");
        uint8_t mac[6];
        EXPECT_EQ(IP_MAC(&a, mac) == 0, d.live_records > 0 && d.content.size() >= one.size() && d.content[0] == 0x02);

        // The next writer leaves a table of the right size, whole records kept.
        Mac m = mac_of(50);
        int added = zvci_AddClient(ip("10.0.0.50"), m.b, "new");
        EXPECT_EQ(table_size(), static_cast<off_t>(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS));
        if (d.live_records < ZVCI_MAX_CLIENTS) {
            EXPECT_EQ(added, 0);
            EXPECT_EQ(zvci_ListClients(list, ZVCI_MAX_CLIENTS), d.live_records + 1);
        } else {
            EXPECT_EQ(added, -1) << "a table whose every slot is live is full";
        }
        if (d.content.size() >= one.size() && d.content[0] == 0x02) {
            ClientRecord first = get(mac_of(1));
            EXPECT_STREQ(first.user_name, "kid");
        }
    }
}

// Lookups read the table in pieces of growing size and stop at the
// client's record: a client in any slot is found (the first live one of
// its address or hardware address wins), free slots before it are
// skipped, and a file that ends inside a slot ends the table there.
TEST_F(ClientTable, LookupsFindAClientInEverySlotAndStopAtACutSlot)
{
    const size_t kSlot = sizeof(ClientRecord);
    const int kSlots[] = {0, 1, 2, 3, 6, 7, 14, 15, 30, 31, 46, 47, 62, 63};
    for (int slot : kSlots) {
        SCOPED_TRACE(testing::Message() << "client in slot " << slot);
        // Free slots before it, a record of the same address after it.
        std::string table(kSlot * ZVCI_MAX_CLIENTS, '\0');
        table.replace(kSlot * slot, kSlot, record_bytes(mac_of(slot + 1), ip("10.1.0.1"), "h", "kid"));
        if (slot + 1 < ZVCI_MAX_CLIENTS)
            table.replace(kSlot * (slot + 1), kSlot, record_bytes(mac_of(99), ip("10.1.0.1"), "later", ""));
        zvtest::write_file(kTable, table);
        uint32_t a = ip("10.1.0.1");
        uint8_t mac[6] = {};
        ASSERT_EQ(IP_MAC(&a, mac), 0);
        EXPECT_EQ(memcmp(mac, mac_of(slot + 1).b, 6), 0) << "the first record of the address";
        ClientRecord r = get(mac_of(slot + 1));
        EXPECT_STREQ(r.user_name, "kid");

        // The same table cut one byte short of the client's record.
        zvtest::write_file(kTable, table.substr(0, kSlot * (slot + 1) - 1));
        EXPECT_EQ(IP_MAC(&a, mac), -1);
        EXPECT_EQ(zvci_GetClient(mac_of(slot + 1).b, &r), -1);
    }
}

// A login refresh reads the table only up to the client's record and
// writes that record alone; in a file of the wrong size it rewrites the
// table whole, as every writer does.
TEST_F(ClientTable, SetParentalInAWholeAndInAShortFile)
{
    const size_t kSlot = sizeof(ClientRecord);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "file of the table's size" : "file cut short");
        std::string table(kSlot * ZVCI_MAX_CLIENTS, '\0');
        table.replace(kSlot * 5, kSlot, record_bytes(mac_of(6), ip("10.2.0.6"), "six", "kid"));
        table.replace(kSlot * 9, kSlot, record_bytes(mac_of(10), ip("10.2.0.10"), "ten", "dad"));
        zvtest::write_file(kTable, whole ? table : table.substr(0, kSlot * 10 + 100));
        ClientRecord r = get(mac_of(10));
        r.last_access_time = 12345;
        r.host_name[0] = 'X'; // the table's own fields are not the caller's to change
        ASSERT_EQ(zvci_SetParental(&r, r.user_name), 0);
        EXPECT_EQ(table_size(), static_cast<off_t>(kSlot * ZVCI_MAX_CLIENTS));
        ClientRecord after = get(mac_of(10));
        EXPECT_EQ(after.last_access_time, 12345);
        EXPECT_STREQ(after.host_name, "ten");
        EXPECT_STREQ(get(mac_of(6)).user_name, "kid");
        std::string now = zvtest::read_file(table_path());
        if (whole) {
            // Every byte but the refreshed field is as it was.
            ASSERT_EQ(now.size(), table.size());
            size_t field = kSlot * 9 + offsetof(ClientRecord, last_access_time);
            EXPECT_EQ(now.substr(0, field), table.substr(0, field));
            EXPECT_EQ(now.substr(field + 4), table.substr(field + 4));
        }
    }
}

// The table file is created with the shared blocks' mode, whatever the
// creating process's umask.
TEST_F(ClientTable, NewTableFileHasTheSharedModeWhateverTheUmask)
{
    for (mode_t mask : {022, 077, 0}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        zvtest::remove_file(kTable);
        mode_t old = umask(mask);
        int added = zvci_AddClient(ip("10.0.0.1"), mac_of(1).b, "one");
        umask(old);
        ASSERT_EQ(added, 0);
        struct stat st;
        ASSERT_EQ(stat(table_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(ZV_IPC_MODE));
    }
}

TEST_F(ClientTable, UnreadableTableFileIsAFailureNotAnEmptyTable)
{
    // A folder where the file should be: lookups fail, writers fail.
    ASSERT_EQ(mkdir(table_path().c_str(), 0755), 0);
    Mac m = mac_of(1);
    ClientRecord r;
    EXPECT_EQ(zvci_GetClient(m.b, &r), -1);
    EXPECT_EQ(zvci_ListClients(&r, 1), -1);
    EXPECT_EQ(zvci_AddClient(ip("10.0.0.1"), m.b, "x"), -1);
    EXPECT_EQ(zvci_CleanParentalbyName("kid"), -1);
    rmdir(table_path().c_str());
}

// ---- Many processes at once.

// Waits for every child; true when each exited 0.
bool wait_all(const std::vector<pid_t> &children)
{
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

std::string host_for(const Mac &m)
{
    char h[32];
    snprintf(h, sizeof h, "host-%02x%02x%02x", m.b[3], m.b[4], m.b[5]);
    return h;
}

TEST_F(ClientTable, ConcurrentWritersLoseNoRecordAndReadersSeeNoTornOne)
{
    constexpr int kWriters = 8;
    constexpr int kPerWriter = ZVCI_MAX_CLIENTS / kWriters;
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kPerWriter; ++i) {
                Mac m = mac_of(w * 100 + i);
                if (zvci_AddClient(htonl(0x0a000000 + static_cast<uint32_t>(w * 100 + i)), m.b, host_for(m).c_str()) != 0)
                    ++bad;
            }
            // Then log in, refresh and log out again and again, each on
            // the writer's own clients, while the others do the same.
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kPerWriter; ++i) {
                    Mac m = mac_of(w * 100 + i);
                    char user[16];
                    snprintf(user, sizeof user, "u%d", w);
                    if (zvci_Login(m.b, user, static_cast<int16_t>(w), 0, 0) != 0) ++bad;
                    ClientRecord r;
                    if (zvci_GetClient(m.b, &r) != 0) { ++bad; continue; }
                    r.last_access_time = round;
                    if (zvci_SetParental(&r, r.user_name) != 0) ++bad;
                }
            }
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Readers alongside: every record they see is whole (its host name
    // matches its address) and its login belongs to its writer.
    for (int rd = 0; rd < 3; ++rd) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            ClientRecord *list = static_cast<ClientRecord *>(malloc(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS));
            for (int k = 0; k < 200; ++k) {
                int n = zvci_ListClients(list, ZVCI_MAX_CLIENTS);
                if (n < 0) ++bad;
                for (int i = 0; i < n; ++i) {
                    Mac m;
                    memcpy(m.b, list[i].mac, 6);
                    if (host_for(m) != list[i].host_name) ++bad;
                    int w = (m.b[4] * 256 + m.b[5]) / 100;
                    char user[16];
                    snprintf(user, sizeof user, "u%d", w);
                    if (list[i].user_name[0] && strcmp(list[i].user_name, user) != 0) ++bad;
                }
            }
            free(list);
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ASSERT_TRUE(wait_all(children));

    ClientRecord list[ZVCI_MAX_CLIENTS];
    ASSERT_EQ(zvci_ListClients(list, ZVCI_MAX_CLIENTS), ZVCI_MAX_CLIENTS) << "no record was lost";
    std::set<std::string> hosts;
    for (const ClientRecord &r : list) {
        hosts.insert(r.host_name);
        EXPECT_EQ(r.last_access_time, kRounds - 1) << r.host_name;
    }
    EXPECT_EQ(hosts.size(), static_cast<size_t>(ZVCI_MAX_CLIENTS));
}

TEST_F(ClientTable, ConcurrentRefreshesAndCleanByName)
{
    // Decisions refresh logins while the settings page ends them: once
    // the page has ended them, no refresh brings any back.
    constexpr int kClients = 16;
    for (int i = 0; i < kClients; ++i) {
        Mac m = mac_of(i + 1);
        ASSERT_EQ(zvci_AddClient(htonl(0x0a000001 + static_cast<uint32_t>(i)), m.b, "h"), 0);
        ASSERT_EQ(zvci_Login(m.b, "kid", 1, 0, 0), 0);
    }
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    std::vector<pid_t> children;
    for (int d = 0; d < 4; ++d) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sync[1]);
            // Refresh until told to stop (the pipe closes), then a few more.
            fcntl(sync[0], F_SETFL, O_NONBLOCK);
            for (int extra = 0; extra < 50;) {
                char c;
                if (read(sync[0], &c, 1) == 0) ++extra;
                for (int i = 0; i < kClients; ++i) {
                    Mac m = mac_of(i + 1);
                    ClientRecord r;
                    if (zvci_GetClient(m.b, &r) != 0 || !r.user_name[0]) continue;
                    r.last_access_time += 1;
                    zvci_SetParental(&r, r.user_name);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(sync[0]);
    usleep(50000);
    EXPECT_EQ(zvci_CleanParentalbyName("kid"), kClients);
    close(sync[1]);
    ASSERT_TRUE(wait_all(children));
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(get(mac_of(i + 1)).user_name[0], '\0') << i;
}

TEST_F(ClientTable, AHolderKilledWithTheLockHeldReleasesIt)
{
    Mac m = mac_of(1);
    ASSERT_EQ(zvci_AddClient(ip("10.0.0.1"), m.b, "h"), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(table_path().c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // While it holds the lock a writer would wait: check through a child.
    pid_t waiter = fork();
    if (waiter == 0) _exit(zvci_Login(m.b, "kid", 0, 0, 0) == 0 ? 0 : 1);
    usleep(100000);
    int status;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the writer waits for the lock";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_STREQ(get(m).user_name, "kid");
    close(ready[0]);
    close(ready[1]);
}

TEST_F(ClientTable, WritersKilledAtRandomLeaveAUsableTable)
{
    // Writers are killed with SIGKILL at arbitrary points of their work;
    // afterwards every record is whole and the table takes changes.
    for (int i = 0; i < 8; ++i) {
        Mac m = mac_of(i + 1);
        ASSERT_EQ(zvci_AddClient(htonl(0x0a000001 + static_cast<uint32_t>(i)), m.b, host_for(m).c_str()), 0);
    }
    for (int round = 0; round < 10; ++round) {
        std::vector<pid_t> children;
        for (int w = 0; w < 4; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int k = 0;; ++k) {
                    Mac m = mac_of(k % 8 + 1);
                    zvci_Login(m.b, "kid", 1, 0, 0);
                    zvci_AddClient(htonl(0x0a000001 + static_cast<uint32_t>(k % 8)), m.b, host_for(m).c_str());
                    zvci_CleanParentalbyName("kid");
                }
            }
            children.push_back(pid);
        }
        usleep(static_cast<useconds_t>(2000 + round * 1500));
        for (pid_t pid : children) kill(pid, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        ClientRecord list[ZVCI_MAX_CLIENTS];
        ASSERT_EQ(zvci_ListClients(list, ZVCI_MAX_CLIENTS), 8) << round;
        for (int i = 0; i < 8; ++i) {
            Mac m;
            memcpy(m.b, list[i].mac, 6);
            EXPECT_EQ(host_for(m), list[i].host_name);
        }
        Mac m = mac_of(1);
        EXPECT_EQ(zvci_Login(m.b, "after", 2, 0, 0), 0) << "no lock was left behind";
    }
}

} // namespace
