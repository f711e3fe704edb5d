/*
 * zvactivitylog.h - the activity log: the last decisions of the filtering
 * daemon, for the parents' settings page. A fixed ring of records in a file
 * on the router's memory file system ("/var/run/zvactivity.log", under
 * ZV_ROOT), mapped shared by the daemon's processes, which write it, and by
 * the settings page, which reads and clears it.
 *
 * File layout (little-endian on the router as on the host; every field at
 * its natural alignment):
 *
 *   offset  size  field
 *        0     4  magic "ZVAL"
 *        4     2  version (2)
 *        6     2  record size (256)
 *        8     4  capacity (2048 records)
 *       12     4  pad
 *       16     4  head: the next sequence number to hand out (atomic)
 *       20     4  cleared: records up to this sequence number are not shown
 *       24    40  pad
 *       64        capacity records of 256 bytes: 524 352 bytes in all
 *
 * What it promises:
 *   - Writing never waits: a writer takes a sequence number with one atomic
 *     add, marks the record unwritten (sequence 0), fills it, stores its
 *     check sum and last its sequence number. No lock exists, so no reader
 *     and no dead process can hold a writer up.
 *   - A record is shown only when its sequence number is the one its place
 *     in the ring stands for, is the same before and after it is copied,
 *     and its check sum matches: a writer killed halfway, two writers a whole
 *     ring apart on one place, or a reader that copied during a write all
 *     give a record that is skipped, never one that reads as another.
 *   - No path, no query: a record holds the host alone (paths can carry
 *     names, searches and other private data).
 */
#ifndef ZVACTIVITYLOG_H
#define ZVACTIVITYLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_LOG_CAPACITY 2048u
#define ZV_LOG_RECORD_SIZE 256u
#define ZV_LOG_HOST_MAX 187 /* characters kept of a host; host_cut says when more were asked */
#define ZV_LOG_FILE_SIZE (64u + ZV_LOG_CAPACITY * ZV_LOG_RECORD_SIZE)

/* What happened to a request. */
enum zv_log_result {
    ZV_LOG_ALLOWED = 1,          /* allowed by the filter (rated, unrated or a rule) */
    ZV_LOG_ALLOWED_LIST = 2,     /* on the parents' allow list */
    ZV_LOG_ALLOWED_PAUSE = 3,    /* the device's filtering was paused */
    ZV_LOG_BLOCKED_CATEGORY = 4, /* blocked by its category (service tells which) */
    ZV_LOG_BLOCKED_LIST = 5,     /* on the parents' block list */
    ZV_LOG_BLOCKED_DNS = 6,      /* blocked as encrypted DNS */
    ZV_LOG_LOGIN_NEEDED = 7,     /* nobody logged in, or the login ran out */
    ZV_LOG_BLOCKED_ERROR = 8,    /* the rating failed and the filter blocks then */
    ZV_LOG_BLOCKED_HIDDEN = 9,   /* the request hides its site (a bare address, hidden or mismatched names) */
    ZV_LOG_BLOCKED_TIME = 10,    /* a daily time budget of the profile is used up */
};

/* How the request came. */
enum zv_log_via { ZV_LOG_VIA_UNKNOWN = 0, ZV_LOG_VIA_HTTP = 1, ZV_LOG_VIA_TLS = 2, ZV_LOG_VIA_CONNECT = 3 };

typedef struct ZvLogRecord {
    uint32_t seq;        /*   0  0: unwritten */
    uint32_t check;      /*   4  FNV-1a of seq and the 62 words of bytes 8..255 */
    int64_t time;        /*   8  seconds since 1970 */
    uint32_t client;     /*  16  IPv4, network byte order */
    uint8_t mac[6];      /*  20 */
    uint8_t mac_known;   /*  26 */
    uint8_t result;      /*  27  zv_log_result */
    uint8_t via;         /*  28  zv_log_via */
    int8_t profile;      /*  29  -1 the rules for every device, 0..9 a user, -2 none */
    uint8_t service;     /*  30  blocking service number, 255 none */
    uint8_t code;        /*  31  the decision code */
    char user[34];       /*  32  logged-in user, or empty */
    uint8_t host_len;    /*  66 */
    uint8_t host_cut;    /*  67  1: the host was longer than ZV_LOG_HOST_MAX */
    char host[188];      /*  68  lower case, no port, no path */
} ZvLogRecord;

typedef struct ZvLogHeader {
    char magic[4];
    uint16_t version;
    uint16_t record_size;
    uint32_t capacity;
    uint32_t pad0;
    uint32_t head;
    uint32_t cleared;
    uint8_t pad1[40];
} ZvLogHeader;

/* A mapped log. */
typedef struct ZvLog {
    ZvLogHeader *header;
    ZvLogRecord *records;
} ZvLog;

/* Opens the log file at path for writing, making it (mode 0660) when it is
 * missing, of another size or not a log, and maps it. 0, or -1 (log then
 * unusable: every write is skipped). */
int zv_log_open_writer(ZvLog *log, const char *path);

/* Maps an existing log for reading (writable: the reader may clear it).
 * 0, or -1 when there is no usable log. */
int zv_log_open_reader(ZvLog *log, const char *path);

void zv_log_close(ZvLog *log);

/* Writes one record (what time, client, mac, result ... say; the host is
 * cut at its first ":" or "/" and lower-cased). Never blocks; nothing when
 * log is not open. */
void zv_log_write(ZvLog *log, int64_t time, uint32_t client, const uint8_t *mac, int result, int via,
                  int profile, int service, int code, const char *user, const char *host);

/* Copies up to max records, newest first, into out; records that do not
 * pass (torn, unwritten, cleared) are skipped. Returns the count. */
int zv_log_read(const ZvLog *log, ZvLogRecord *out, int max);

/* Hides every record written so far. */
void zv_log_clear(ZvLog *log);

/* The log's result for a decision: code and how it was decided (ZV_HOW_ of
 * zvfilter.h), service the blocking service number or -1. */
int zv_log_result_of(int code, int how);

#ifdef __cplusplus
}
static_assert(sizeof(ZvLogRecord) == ZV_LOG_RECORD_SIZE, "log record size");
static_assert(sizeof(ZvLogHeader) == 64, "log header size");
static_assert(offsetof(ZvLogRecord, time) == 8 && offsetof(ZvLogRecord, client) == 16 &&
                  offsetof(ZvLogRecord, mac) == 20 && offsetof(ZvLogRecord, result) == 27 &&
                  offsetof(ZvLogRecord, user) == 32 && offsetof(ZvLogRecord, host_len) == 66 &&
                  offsetof(ZvLogRecord, host) == 68,
              "log record layout");
static_assert(offsetof(ZvLogHeader, head) == 16 && offsetof(ZvLogHeader, cleared) == 20, "log header layout");
#endif

#endif /* ZVACTIVITYLOG_H */
