/*
 * zvClientInfo.h - the router's client information table (stand-in for
 * libzvClientInfo).
 *
 * One ClientRecord per LAN client, keyed by its hardware address, shared by
 * every process on the router. The filter library reads a client's login
 * state, refreshes its last access time and logs users out; the settings
 * page ends the logins under a user name. The tool zvclient adds, lists
 * and removes clients and logs users in and out.
 *
 * Record layout (3312 bytes; times are signed 32-bit seconds since the
 * epoch, integers in host byte order):
 *
 *   offset  size  field
 *        0     6  mac
 *        6     2  (reserved)
 *        8     4  ip_addr            IPv4, network byte order
 *       12     4  in_use             non-zero for a live record
 *       16    64  host_name
 *       80  3156  (the table's own, unused here)
 *     3236    34  user_name          empty when nobody is logged in
 *     3270     2  user_index         i16
 *     3272     4  last_access_time
 *     3276     4  login_time
 *     3280     2  login_limited      i16
 *     3282     2  (alignment)
 *     3284     4  login_duration
 *     3288     2  bypass_active      i16
 *     3290     2  (alignment)
 *     3292     4  bypass_end_time
 *     3296    16  (reserved)
 */
#ifndef ZVCLIENTINFO_H
#define ZVCLIENTINFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVCI_MAX_CLIENTS 64

typedef struct ClientRecord {
    uint8_t mac[6];
    uint8_t reserved0[2];
    uint32_t ip_addr;
    int32_t in_use;
    char host_name[64];
    uint8_t table_private[3156];
    char user_name[34];
    int16_t user_index;
    int32_t last_access_time;
    int32_t login_time;
    int16_t login_limited;
    uint8_t pad0[2];
    int32_t login_duration;
    int16_t bypass_active;
    uint8_t pad1[2];
    int32_t bypass_end_time;
    uint8_t reserved1[16];
} ClientRecord;

/* The calls the filter library and the settings page rely on.
 *
 * IP_MAC: 0 and the hardware address of the live client holding that
 * address (0.0.0.0 is nobody's), else -1. zvci_GetClient: 0 and a copy of
 * the record, else -1; texts in the copy are always terminated.
 * zvci_SetParental stores the login state of the record (user_name from
 * the argument, which may point into the record; user_index, the times,
 * login_limited, login_duration, bypass_active, bypass_end_time from the
 * record) for the client with the record's mac; the table's own fields
 * stay. It returns -1 without storing when the login the caller read was
 * ended or replaced since (the stored user name or login_time differ), so
 * a stale copy never undoes a logout made in between.
 * zvci_CleanParentalbyName empties user_name in every live record logged
 * in under exactly that name: the number cleared (0 for none or for the
 * empty name), -1 when the table cannot be changed. */
int IP_MAC(const uint32_t *ip_addr, uint8_t *mac);
int zvci_GetClient(const uint8_t *mac, ClientRecord *out);
int zvci_SetParental(const ClientRecord *record, const char *user_name);
int zvci_CleanParentalbyName(const char *user_name);

/* Administration, for the tool, tests and the demo. All return 0 or -1.
 * AddClient adds a client or updates the address and host name of a known
 * one (its login stays); the address is taken from any other record that
 * held it. PutClient stores the record as given (marked live) over the one
 * with its mac, or in a free slot. Login refuses a name that does not fit
 * user_name (34 bytes with its NUL); SetBypass refuses a negative
 * duration and saturates the end time. The all-zero mac is nobody's. */
int zvci_AddClient(uint32_t ip_addr, const uint8_t *mac, const char *host_name);
int zvci_RemoveClient(const uint8_t *mac);
/* Stores a whole record (found by its mac) as given. */
int zvci_PutClient(const ClientRecord *record);
/* Copies up to max live records out; returns how many were copied. */
int zvci_ListClients(ClientRecord *out, int max);
int zvci_Login(const uint8_t *mac, const char *user_name, int16_t user_index,
               int16_t login_limited, int32_t login_duration);
int zvci_Logout(const uint8_t *mac);
int zvci_SetBypass(const uint8_t *mac, int32_t duration);

#ifdef __cplusplus
#define ZVCI_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZVCI_ASSERT(cond) _Static_assert(cond, #cond)
#endif
ZVCI_ASSERT(sizeof(ClientRecord) == 3312);
ZVCI_ASSERT(offsetof(ClientRecord, user_name) == 3236);
ZVCI_ASSERT(offsetof(ClientRecord, user_index) == 3270);
ZVCI_ASSERT(offsetof(ClientRecord, last_access_time) == 3272);
ZVCI_ASSERT(offsetof(ClientRecord, login_time) == 3276);
ZVCI_ASSERT(offsetof(ClientRecord, login_limited) == 3280);
ZVCI_ASSERT(offsetof(ClientRecord, login_duration) == 3284);
ZVCI_ASSERT(offsetof(ClientRecord, bypass_active) == 3288);
ZVCI_ASSERT(offsetof(ClientRecord, bypass_end_time) == 3292);

/* As zvci_Login and zvci_SetBypass, with the caller's clock instead of a
 * reading of its own (the login portal uses one "now" for a whole request).
 * Both refuse a time below 0; SetBypassAt also a duration below 1, since a
 * stored pause of 0 seconds would never end. A login (either call) ends a
 * pause of that device: the two share login_duration. */
int zvci_LoginAt(const uint8_t *mac, const char *user_name, int16_t user_index,
                 int16_t login_limited, int32_t login_duration, int32_t now);
int zvci_SetBypassAt(const uint8_t *mac, int32_t duration, int32_t now);

/* For the settings page's devices section. zvci_EndLogin ends the login of
 * the client with that mac only when it is still the login the page showed
 * (the same user name and login time): 0 ended, or nobody was logged in
 * any more (nothing written); 1 when another login stands there now
 * (nothing written); -1 for no such client or a table that cannot be
 * changed. zvci_EndBypass ends a pause of filtering (bypass_active 0, the
 * other fields stay): 0 ended or none was running, -1 as above. */
int zvci_EndLogin(const uint8_t *mac, const char *user_name, int32_t login_time);
int zvci_EndBypass(const uint8_t *mac);

#ifdef __cplusplus
}
#endif

#endif /* ZVCLIENTINFO_H */
