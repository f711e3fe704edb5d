/*
 * kelpd_internal - what the rooms of the event process share.
 *
 * The event process is one epoll loop (kelpd_loop.cpp) and the modules that
 * own its sockets, each of which registers its own handler with the loop:
 *
 *   kelpd_conn.cpp    one connection's life: its record, every state and
 *                     every transition, the llhttp callbacks
 *   kelpd_origin.cpp  the origin connection: connect, reuse, the head for
 *                     the origin, the retry on a kept connection
 *   kelpd_pool.cpp    the decision queue and the decision processes
 *   kelpd_answer.cpp  kelpd's own answers: block, login, error pages, the
 *                     portal, the TLS alert
 *   kelpd_listen.cpp  the listeners, the time limits and the reload
 *
 * Everything here belongs to the one event process: no locks, no threads.
 * Nothing outside kelpd_loop.h is meant for the rest of the daemon.
 */
#ifndef KELPD_INTERNAL_H
#define KELPD_INTERNAL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kelpd_decider.h"
#include "kelpd_loop.h"
#include "kelpd_settings.h"
#include "llhttp.h"

namespace kelpd {

constexpr int kMaxConnections = 4096; // the table; the setting limits its use
constexpr int kMaxDeciders = 64; // both lanes
constexpr size_t kInCap = 8192;  // a request head must fit here whole (else 431)
constexpr size_t kOutCap = 4096;
constexpr int kStopGraceMs = 3000;

enum class St : uint8_t { kFree, kHead, kHello, kDeciding, kConnecting, kRelay, kTunnel, kAnswer, kClosing };

// Which header of the request head is being read.
enum class Hdr : uint8_t { kOther, kHost, kDrop };

// One connection (kelpd_conn.cpp draws its states).
struct Conn {
    int cfd;
    int ufd;
    uint16_t gen;
    uint8_t kind; // KelpdListener
    St st;
    bool own;          // addressed to the daemon itself (not intercepted)
    bool head_done;
    bool req_done;     // the whole request has been parsed
    bool resp_done;
    bool resp_started; // the origin has sent some of its response
    bool resp_sent;    // some of it has gone to the client
    bool resp_in_head; // the response parser is inside a head (a 1xx one or the final one)
    bool resp_cr;      // and the last byte it was given there was a CR
    bool reused;       // this request went on an origin connection kept from the last one
    bool retried;      // and was sent once more on a fresh one
    bool head_ready;   // the head in `in` is the one for the origin (rewritten)
    uint16_t retry_from, retry_to; // where that head lies in `in`
    bool keep_alive;   // the client connection stays open after this exchange
    bool up_keep;      // the origin connection may carry the next request
    bool client_eof;
    bool up_eof;
    bool is_head;      // a HEAD request: the response has no body
    bool is_connect;
    bool has_body;
    bool up_connected;
    bool shut_wr;      // our side of the client connection is shut (closing)
    bool in_field;
    bool in_value;
    bool own_wait;     // a request to the daemon itself waits for the rest of its body
    Hdr hdr;
    uint8_t ndrop;
    uint32_t client;   // network byte order
    uint32_t dst_ip;   // the origin, network byte order
    uint16_t dst_port;
    uint32_t up_ip;    // what the open origin connection leads to
    uint16_t up_port;
    uint16_t url_off, url_len;
    uint16_t host_off, host_len;
    uint16_t path_off, path_len; // the path for the decision (in `in`)
    uint16_t field_off, field_len, value_off, value_len;
    uint16_t drop_off[4], drop_end[4];
    uint16_t head_end;
    uint16_t in_len, in_sent, in_fwd, in_parsed;
    uint16_t out_start, out_len;
    char port[6];
    char host[KELPD_HOST_MAX]; // the request's host, for the decision and the pages
    char up_name[KELPD_HOST_MAX]; // the host the open origin connection was made for (explicit proxy)
    int8_t bprofile;   // the profile of the last allowed decision (-1 default, 0..9 a user)
    uint8_t bmask;     // and the time budgets (bits 0..2) its traffic counts against
    bool reuse_up;     // the decision was asked without a name lookup: the open connection serves
    uint32_t reuse_ip; // and leads to this address (kept even if that connection closes meanwhile)
    uint8_t why;       // KELPD_WHY_ of what the request names (kelpd_rules.cpp)
    bool sniff;        // alternative web port: the first bytes tell TLS from HTTP
    bool raw;          // alternative web port, neither: a tunnel to the destination
    bool tunnel_hello; // a CONNECT tunnel to 443: its ClientHello is read and decided before it opens
    bool absolute;     // an intercepted request in absolute form: sent on in origin form with its Host
    uint8_t nhost;     // Host headers in the head
    uint16_t hello_off; // where the ClientHello starts in `in`
    uint8_t naddr;     // the decided name's cached addresses (intercepted), when known before the decision
    uint32_t addrs[KELPD_ADDRESS_MAX];
    int64_t deadline;
    uint32_t cev, uev; // the events epoll watches on each side now
    bool dirty;        // the buffers hold pages that a trim can give back
    int64_t freed_at;
    llhttp_t req;
    llhttp_t resp;
    char *in;  // kInCap bytes of the record's pages in g_buffers
    char *out; // kOutCap bytes, right after
};

// The buffers of every record, whole pages each, apart from the records
// themselves so that a trim gives all of them back.
constexpr size_t kBufferBytes = kInCap + kOutCap;
static_assert(kBufferBytes % 4096 == 0);

struct Decider {
    pid_t pid;
    int fd;
    uint32_t ticket;  // the request it holds, 0 when idle
    uint8_t type;     // what that request asked
    bool slow;        // of the slow lane (made on demand)
    uint32_t client;  // whose request it holds
    int64_t since;    // when it took that request
    int64_t idle_since;
    bool refreshing;  // a refresh was sent and not yet answered
    bool refresh_again;
};

// Tags of epoll events: the kind in bits 40..47 picks the module whose
// handler gets the event; the rest is that module's (a connection index
// and side, a listener, a decision process).
constexpr uint64_t kTagConn = 0;
constexpr uint64_t kTagListen = 1ull << 40;
constexpr uint64_t kTagDecider = 2ull << 40;
constexpr uint64_t kTagSignal = 3ull << 40;
constexpr uint64_t kTagUp = 1ull << 32;

// ---- the loop (kelpd_loop.cpp) ----
extern int g_epoll;
extern int g_sigpipe[2];
extern KelpdSettings *g_set;
extern const char *g_store;
extern const char *g_html;
extern bool g_stopping;
extern int64_t g_stop_deadline;
extern int64_t g_now;
extern pid_t g_main_pid;

using EventFn = void (*)(uint64_t tag, uint32_t events);
// The module that owns the sockets of one kind of tag handles their events.
void loop_register(uint64_t kind, EventFn fn);
void watch(int fd, uint64_t tag, uint32_t events, bool add);
int64_t now_ms();
void set_nonblock(int fd);

// ---- one connection (kelpd_conn.cpp) ----
extern Conn g_conn[kMaxConnections];
extern int g_active;
extern int g_table; // records usable: the connection limit plus room for refusals
extern llhttp_settings_t g_req_settings;
extern llhttp_settings_t g_resp_settings;

inline int index_of(const Conn *c) { return static_cast<int>(c - g_conn); }
inline uint32_t ticket_of(int i) { return (static_cast<uint32_t>(g_conn[i].gen) << 16) | static_cast<uint32_t>(i); }
inline bool out_pending(const Conn *c) { return c->out_start < c->out_len; }
inline bool in_pending(const Conn *c) { return c->in_sent < c->in_fwd; }

void conn_setup(int table);
Conn *by_ticket(uint32_t t);
void update_interest(Conn *c);
void close_upstream(Conn *c);
void close_conn(Conn *c);
void trim_free_records();
bool flush_out(Conn *c);
bool flush_in(Conn *c);
void start_next_request(Conn *c);
void advance(Conn *c);
void parse_head(Conn *c);
void parse_hello(Conn *c);

// ---- the origin connection (kelpd_origin.cpp) ----
void fail_origin(Conn *c, int status);
void origin_broke(Conn *c);
void connect_origin(Conn *c);
void begin_forward(Conn *c);
// A CONNECT to 443 that was allowed: "200 Connection established" now, and
// the ClientHello that follows is read before the tunnel opens.
void open_tunnel_hello(Conn *c);

// ---- the decision pool (kelpd_pool.cpp) ----
extern Decider g_dec[kMaxDeciders];
extern int g_ndec;   // slots of both lanes: the quick lane first
extern int g_nquick; // slots of the quick lane
extern int g_cache_n;    // the size the cache was last initialised with
extern int g_cache_want; // the size the settings ask for

void pool_start(int deciders, int slow_deciders);
void enqueue(Conn *c, uint8_t type);
void dispatch();
void send_refresh(int d);
void maybe_reinit_cache();
void spawn_decider(int slot);
void decider_died(int d, const char *why, bool reaped); // reaped: its pid is gone already
void reap();
void stop_deciders();
void pool_tick(); // once a turn: quick slots made again, stuck ones replaced, idle slow ones ended

// ---- kelpd's own answers (kelpd_answer.cpp) ----
extern char g_page[32768];     // rendering room for the daemon's own pages
extern char g_portal_base[40]; // the portal's origin, "http://address:port" of the HTTP listener

void start_response(Conn *c);
bool queue_response(Conn *c, const char *data, int len);
void answer(Conn *c, int len, bool keep);
void answer_error(Conn *c, int status, bool keep);
bool request_keeps(Conn *c);
void answer_login(Conn *c, int code);
void answer_own(Conn *c);
bool names_portal(Conn *c);
void answer_block(Conn *c, int code, int service, const char *user);
void answer_budget(Conn *c, int code, int profile, int budget, const char *user); // a spent time budget
void refuse_tls(Conn *c);

// ---- the name rules (kelpd_rules.cpp) ----
void names_load();
// The KELPD_WHY_ a request naming host gets (ech: what its ClientHello says
// of ECH; KELPD_ECH_NONE for HTTP).
uint8_t classify_name(const char *host, int ech);
// An ECH hello behind a listed public name (decided by that name when the
// policy is lenient).
bool ech_behind_public_name(const char *host, int ech);
// Loopback, link-local, "this host" or an address of the router's own.
bool is_router_address(uint32_t address);
// The cached addresses of a decided name (0 when none are fresh).
int name_cache_get(const char *name, uint32_t *addresses);
void name_cache_put(const char *name, const uint32_t *addresses, int count);
// Logs what a name rule did (once a minute per device and reason) and
// records the devices that try to hide what they visit.
void note_name_rule(uint32_t client, uint8_t why, const char *host, bool refused);

// ---- listeners, time limits, reload (kelpd_listen.cpp) ----
extern int g_listen[KELPD_LISTEN_COUNT];

void listen_start(const int listen_fd[KELPD_LISTEN_COUNT]);
void listen_tick(); // once a turn: listeners put off for want of descriptors come back
void share_release(uint32_t client);
void check_deadlines();
void reload();

// ---- time budgets (kelpd_budget.cpp) ----
void budget_start();   // the budgets and the usage kept in the store
void budget_reload();
void budget_note(Conn *c, uint32_t requests, uint32_t bytes); // traffic of an allowed request
void budget_tick();
// The refusal's sentence ("Today's time for Games is used up: ...") and
// the budget's scope in words.
void budget_words(int profile, int index, char *reason, size_t rcap, char *scope, size_t scap);    // once a turn: a minute over is counted, spent budgets' connections closed

} // namespace kelpd

#endif
