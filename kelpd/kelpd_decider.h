/*
 * kelpd_decider - the decision processes and the messages the event loop
 * exchanges with them.
 *
 * The event process never calls the filter library's decision: a rating
 * can take three times url_rating_timeout, and every connection's I/O runs
 * in that one process. A fixed pool of decision processes does it instead,
 * each with one end of a SOCK_SEQPACKET socketpair. A decision process
 * holds at most one request at a time and answers in the order it was
 * asked; the event loop sends a request only to an idle one and queues
 * the rest, so a stalled rating holds one decision process and nothing
 * else.
 *
 * The pool has two lanes. The quick lane's processes only ever decide what
 * needs no network (zvUrlFilterCheckQuick: filtering off, logins, pauses,
 * service hosts, static files, cached ratings): nothing they do can stall.
 * What needs the rating service, a reverse lookup or the origin's address
 * goes on to the slow lane, whose processes decide in full and resolve
 * the origin's name (name lookups block too; the library's resolver bounds
 * them). On a refresh message every process copies the configuration
 * record the event process has just published (CopyUrlConfToLocal) and
 * reads the parents' site lists from the store again, so that it decides
 * with the settings of the last load.
 *
 * The messages are fixed-layout records between processes of one build;
 * a request carries its path and host as texts within their bounds.
 */
#ifndef KELPD_DECIDER_H
#define KELPD_DECIDER_H

#include <stdint.h>

enum : uint8_t {
    KELPD_MSG_DECIDE = 1,  /* decide, then resolve the host when allowed */
    KELPD_MSG_RESOLVE = 2, /* the request is allowed: only resolve the host */
    KELPD_MSG_REFRESH = 3, /* copy the published configuration record */
    KELPD_MSG_QUICK = 4,   /* decide without waiting on the network; code
                              ZV_DECISION_NEEDS_RATING when that cannot be done */
};

/* Why a request is refused for a filtered device without asking the
 * rating service (the decision process checks only that the filter
 * applies to the device now); also the reason an answer gives. */
enum : uint8_t {
    KELPD_WHY_RATED = 0,         /* an ordinary decision */
    KELPD_WHY_ENCRYPTED_DNS = 1, /* a known encrypted-DNS service or relay */
    KELPD_WHY_ECH = 2,           /* an encrypted ClientHello behind a known public name */
    KELPD_WHY_ADDRESS_ONLY = 3,  /* only an address names the site */
    KELPD_WHY_NAME_MISMATCH = 4, /* a TLS name inside a tunnel that is not the tunnel's site */
};

#define KELPD_HOST_MAX 256
#define KELPD_ADDRESS_MAX 8 /* addresses of a name kept and compared */
#define KELPD_PATH_MAX 8192

struct KelpdDecideMsg {
    uint8_t type;
    uint8_t need_address; /* 1: resolve the host after an allow */
    uint16_t path_len;
    uint32_t ticket;     /* the connection's ticket, echoed in the answer */
    uint32_t client;     /* IPv4, network byte order */
    uint8_t why;         /* KELPD_WHY_: not RATED: refused while the filter applies to the client */
    uint8_t padding[3];
    char port[8];
    char host[KELPD_HOST_MAX];
    uint8_t via;               /* how the request came: ZV_LOG_VIA_ of zvactivitylog.h */
    uint8_t pad[3];
    char path[KELPD_PATH_MAX]; /* path_len bytes, zero-terminated */
};

struct KelpdDecideReply {
    uint32_t ticket;
    int32_t code;    /* ZV_DECISION_ code; 0 for the answer to a refresh */
    int32_t service; /* the blocking service number, KELPD_SERVICE_LIST for a list block, or -1 */
    uint32_t address; /* resolved origin, network byte order; 0 when it did not resolve */
    char user[36];   /* the logged-in user in per-user mode */
    uint8_t why;     /* the request's why, when that refused it; else RATED */
    uint8_t naddr;   /* addresses of the name found (0..KELPD_ADDRESS_MAX); address is the first */
    int8_t profile;  /* -1 the default rules, 0..9 a user, -2 none */
    uint8_t budget_mask; /* allowed: the time budgets its traffic counts against */
    int8_t budget_spent; /* refused by a spent time budget: its index, else -1 */
    uint8_t padding[3];
    uint32_t addresses[KELPD_ADDRESS_MAX];
};

/* The store the decision processes read the parents' site lists from, at
 * their start and on every refresh, and whether they write every decision
 * to the activity log (mapped here, once, before the first is made; the
 * processes made later share the mapping). */
void kelpd_decider_setup(const char *store, bool activity_log);

/* Runs one decision process on fd until the peer closes it; never returns.
 * Origin names are looked up within lookup_timeout seconds. */
[[noreturn]] void kelpd_decider_main(int fd, int lookup_timeout);

#endif
