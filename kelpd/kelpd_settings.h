/*
 * kelpd_settings - the daemon's own settings: module "kelpd" of the
 * configuration store (so the store tool sets them), then the command line
 * ("--key=value" of the same names) over them.
 *
 * One table lists every key with its kind, range and default; one loop
 * reads the store and one reads the command line. A value out of range or
 * absent takes its default, and the count of those is returned so that the
 * log can say how many settings took their defaults.
 */
#ifndef KELPD_SETTINGS_H
#define KELPD_SETTINGS_H

#include <stdint.h>

struct KelpdSettings {
    char listen_address[16];   /* dotted IPv4; empty: the LAN interface's address */
    char lan_interface[16];
    int32_t proxy_port;        /* explicit proxy (absolute-form and CONNECT) */
    int32_t http_port;         /* intercepted HTTP (port 80 redirected here) */
    int32_t tls_port;          /* intercepted TLS (port 443 redirected here) */
    int32_t deciders;          /* decision processes for quick decisions */
    int32_t slow_deciders;     /* at most this many more for ratings and name lookups */
    int32_t connect_timeout;   /* seconds to connect to an origin */
    int32_t idle_timeout;      /* seconds without traffic before a connection is closed */
    int32_t head_timeout;      /* seconds for a request head (or a ClientHello) to arrive */
    int32_t max_connections;   /* client connections open at once */
    int32_t alt_port;          /* intercepted traffic of the other web ports: TLS or HTTP told by its first bytes */
    char resolver_list[256];   /* the shipped list of encrypted-DNS services; empty: ../share/kelpd/encrypted_dns.list */
    char resolver_list_local[256]; /* the integrator's additions to it; empty: none */
    char ech_names_list[256];  /* public names of ECH providers; empty: ../share/kelpd/ech_public_names.list */
    char ech_policy[12];       /* "strict": refuse ECH behind a listed public name; "lenient": decide by that name */
    char address_only[12];     /* "refuse" or "rate": a request that names only an address, for filtered devices */
    char router_destinations[12]; /* "refuse" or "allow": the router's own addresses as a destination */
    int32_t name_cache_seconds; /* how long the addresses of a decided name are kept; 0: looked up every time */
    int32_t device_share;      /* connections of one client address; 0: automatic */
    int32_t activity_log;      /* 1: write the activity log (taken up at start) */
    char html_dir[256];        /* the page templates; empty: ../www/html beside the program */
    char store[256];           /* the configuration store; empty: /etc/zv.conf */
};

/* Fills every field with its default. */
void kelpd_settings_defaults(KelpdSettings *s);

/* Reads module "kelpd" of the store at path over s. Returns the number of
 * settings that took their default (absent or out of range), or -1 when the
 * store does not open (then every setting is its default). */
int kelpd_settings_load(KelpdSettings *s, const char *path);

/* Applies "--key=value" arguments. Returns 0, or -1 with a message on
 * stderr for an unknown key or a value out of range. "-f" and "-h" are
 * left to the caller (the function skips them). */
int kelpd_settings_args(KelpdSettings *s, int argc, char **argv);

/* The settings again, as at start: the store, then the command line last
 * given to kelpd_settings_args over it (a reload must not undo what the
 * operator asked for on the command line). Results as kelpd_settings_load. */
int kelpd_settings_reload(KelpdSettings *s, const char *path);

/* Writes the usage text with every key, range and default. */
void kelpd_settings_usage(const char *program);

#endif
