/*
 * zvGetHardwareInfo.h - the box's identity values, each written into a
 * buffer of the caller.
 *
 * No getter takes the buffer's size: the caller provides at least the size
 * given below, and each getter writes exactly the bytes given (the value,
 * then zero bytes), never more.
 *
 *   getter              value                         buffer   writes
 *   zvGetBoxID          box identifier, 16 chars      >= 17    17
 *   zvGetVendorID       vendor identifier, <= 16      >= 19    19
 *   zvGetBoxIp          LAN address, dotted, <= 15    >= 63    63
 *   zvGetBoxVersion     "1.1"                         >= 31    31
 *   zvGetBoxBuild       firmware build text, <= 31    >= 32    32 (31 without the file)
 *   zvGetBoxActionURL   dashboard action address      256      value + zero, or nothing
 *
 * zvGetVendorID and zvGetBoxIp refresh the process's own UrlFilterConfig
 * from the shared record first (taking the configuration lock for the
 * copy), so within one process they must not run concurrently.
 */
#ifndef ZV_GET_HARDWARE_INFO_H
#define ZV_GET_HARDWARE_INFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Caller buffer sizes. */
#define ZV_BOX_ID_SIZE 17
#define ZV_VENDOR_ID_SIZE 19
#define ZV_BOX_IP_SIZE 63
#define ZV_BOX_VERSION_SIZE 31
#define ZV_BOX_BUILD_SIZE 32
#define ZV_BOX_ACTION_URL_SIZE 256

/* The hardware address of "br0" as 16 upper-case hex characters: its six
 * bytes, then the first two bytes of the MD5 digest of those twelve
 * characters. Empty when the address cannot be read. Returns 0. */
int zvGetBoxID(char *buffer);

/* The hardware vendor identifier and the LAN address from the shared
 * configuration record; empty before any load. Return 0. */
int zvGetVendorID(char *buffer);
int zvGetBoxIp(char *buffer);

/* "1.1". Returns 0. */
int zvGetBoxVersion(char *buffer);

/* At most 31 bytes of "/etc/version" as read (a line end included, a zero
 * byte ends the text), or "1000" when the file cannot be opened. Returns 0. */
int zvGetBoxBuild(char *buffer);

/* Module "summary", key "box_action_url" of the store: 0 with the value in
 * the buffer; -1, the buffer untouched, when the store cannot be opened, the
 * key is absent, or the value is longer than 255 characters (a cut address
 * would lead somewhere else; the caller then uses its default). */
int zvGetBoxActionURL(char *buffer);

/* Writes the first 12 characters of text (zero-filled when shorter), then
 * the first two bytes of the MD5 digest of exactly those 12 bytes as four
 * upper-case hex characters, then a zero: 17 bytes. Returns 0. */
int MakeCheckSum(const char *text, char *output);

/* The hardware address of "br0" as twelve upper-case hex characters, cut
 * to size (13 holds all of it and the zero). 0, or -1 when it cannot be
 * read (the buffer is then left as it was). */
int zv_get_box_mac(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZV_GET_HARDWARE_INFO_H */
