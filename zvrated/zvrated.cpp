// zvrated - the URL rating service the router's filter library asks.
//
//   zvrated --db DIR [--listen ADDR:PORT] [--max-connections N]
//           [--per-address N] [--timeout SECONDS] [--silent-timeout SECONDS]
//           [--pid-file PATH] [--port-file PATH]
//   zvrated --check --db DIR
//
// DIR holds the mapping file "categories" and a folder per category with
// "domains" and "urls" files. The service keeps no state between requests,
// so several instances can stand behind one TCP load balancer.
#include "zvrIndex.h"
#include "zvrServer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

void usage()
{
    fprintf(stderr,
            "usage: zvrated --db DIR [--listen ADDR:PORT] [--max-connections N] [--per-address N]\n"
            "               [--timeout SECONDS] [--silent-timeout SECONDS] [--pid-file PATH] [--port-file PATH]\n"
            "       zvrated --check --db DIR\n");
}

bool read_int(const char *text, long low, long high, long *out)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool read_listen(const char *text, ZvrOptions *opt)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon - text > 15) return false;
    char host[16];
    memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) return false;
    long port;
    if (!read_int(colon + 1, 0, 65535, &port)) return false;
    opt->address = a.s_addr;
    opt->port = static_cast<uint16_t>(port);
    return true;
}

int check(const char *db)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    unsigned char *block = nullptr;
    size_t size = 0;
    ZvrBuildError error;
    if (zvr_build_index_mem(zvr_folder_source(db), &block, &size, &error) != 0) {
        fprintf(stderr, "zvrated: database %s not loaded: %s\n", db, error.text);
        return 1;
    }
    zvr_report_query_entries(db, error);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ZvrIndex index;
    if (zvr_index_open(block, size, &index) != 0) {
        fprintf(stderr, "zvrated: database %s gives a damaged index\n", db);
        free(block);
        return 1;
    }
    const ZvrIndexHeader &h = *index.header;
    double ms = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
    uint64_t entries = static_cast<uint64_t>(h.domain_entries) + h.url_entries;
    printf("domains %u\nurls %u\ncategories %u\nskipped_lines %u\nindex_bytes %zu\nbytes_per_entry %.1f\n"
           "build_ms %.0f\n",
           h.domain_entries, h.url_entries, h.categories, h.skipped_lines, size,
           entries ? static_cast<double>(size) / static_cast<double>(entries) : 0.0, ms);
    free(block);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ZvrOptions opt;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n;
        if (strcmp(a, "--check") == 0) {
            check_only = true;
            continue;
        }
        if (!v) {
            usage();
            return 2;
        }
        ++i;
        if (strcmp(a, "--db") == 0) {
            opt.db = v;
        } else if (strcmp(a, "--listen") == 0) {
            if (!read_listen(v, &opt)) {
                fprintf(stderr, "zvrated: --listen wants ADDR:PORT (IPv4), not %s\n", v);
                return 2;
            }
        } else if (strcmp(a, "--max-connections") == 0 && read_int(v, 1, 65536, &n)) {
            opt.max_connections = static_cast<int>(n);
        } else if (strcmp(a, "--per-address") == 0 && read_int(v, 0, 65536, &n)) {
            opt.per_address = static_cast<int>(n);
        } else if (strcmp(a, "--timeout") == 0 && read_int(v, 1, 3600, &n)) {
            opt.timeout_seconds = static_cast<int>(n);
        } else if (strcmp(a, "--silent-timeout") == 0 && read_int(v, 1, 3600, &n)) {
            opt.silent_seconds = static_cast<int>(n);
        } else if (strcmp(a, "--pid-file") == 0) {
            opt.pid_file = v;
        } else if (strcmp(a, "--port-file") == 0) {
            opt.port_file = v;
        } else {
            usage();
            return 2;
        }
    }
    if (!opt.db) {
        usage();
        return 2;
    }
    if (check_only) return check(opt.db);
    return zvr_serve(opt);
}
