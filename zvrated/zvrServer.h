/*
 * zvrServer.h - the rating service's event loop and its database loader.
 */
#ifndef ZVR_SERVER_H
#define ZVR_SERVER_H

#include "zvrIndex.h"

#include <stddef.h>
#include <stdint.h>

struct ZvrOptions {
    const char *db = nullptr;           /* database folder */
    uint32_t address = 0x0100007f;      /* listening IPv4 address, network order (127.0.0.1) */
    uint16_t port = 8088;               /* listening port (0: any, reported on stderr) */
    int max_connections = 1000;
    int timeout_seconds = 10;           /* a request must arrive whole within this */
    int per_address = -1;               /* connections per source address; 0: no limit,
                                           -1: a tenth of max_connections (at least 1) */
    int silent_seconds = 2;             /* a new connection must send its first byte within
                                           this (at most timeout_seconds) */
    const char *pid_file = nullptr;
    const char *port_file = nullptr;    /* written with the port once listening */
};

/* A database loaded by a forked loader: the index block, read-only, in
 * memory of this process's own (huge pages where the system offers them). */
struct ZvrLoaded {
    void *map = nullptr;
    size_t size = 0;     /* bytes of the index */
    size_t mapped = 0;   /* bytes mapped at `map` */
    ZvrIndex index{};
};

/* Builds the index of `db` in a forked child into an anonymous memory file
 * and maps the result. Blocks until the child ends. Returns 0, or -1 (the
 * child has said why on stderr). */
int zvr_load_blocking(const char *db, ZvrLoaded *out);

/* Serves until SIGTERM or SIGINT. SIGHUP loads the database again in the
 * background and swaps it in when it loaded; one that does not load
 * leaves the old one serving. Returns the exit status. */
int zvr_serve(const ZvrOptions &options);

#endif
