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

/* The calls the filter library and the settings page rely on. */
int IP_MAC(const uint32_t *ip_addr, uint8_t *mac);
int zvci_GetClient(const uint8_t *mac, ClientRecord *out);
int zvci_SetParental(const ClientRecord *record, const char *user_name);
int zvci_CleanParentalbyName(const char *user_name);

/* Administration, for the tool, tests and the demo. All return 0 or -1. */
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

#ifdef __cplusplus
}
#endif

#endif /* ZVCLIENTINFO_H */
