/*
 * zvresolve - prints the IPv4 address of a host name, as the filter
 * library's resolver finds it (the hosts file, then the name servers of
 * resolv.conf; both under ZV_ROOT if set).
 *
 *   zvresolve NAME [SECONDS]     default limit: 3 seconds (1 to 120)
 *
 * The hook script uses it to look the search engines' safe-search names up
 * when it writes the router's DNS settings: the router may have neither
 * nslookup nor getent, and their output differs between builds.
 *
 * Prints one dotted address and exits 0, or prints nothing and exits 1
 * when the name has no address within the limit; 2 for a usage error.
 */
#include "zvfilter.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || argv[1][0] == '\0' || argv[1][0] == '-') {
        fprintf(stderr, "usage: zvresolve NAME [SECONDS]\n");
        return 2;
    }
    int seconds = 3;
    if (argc == 3) {
        char *end = NULL;
        long v = strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || v < 1 || v > 120) {
            fprintf(stderr, "zvresolve: the limit is 1 to 120 seconds, not %s\n", argv[2]);
            return 2;
        }
        seconds = (int)v;
    }
    uint32_t address = 0;
    if (zv_name2addr_timed(argv[1], &address, seconds) != 0) return 1;
    struct in_addr in;
    in.s_addr = address;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in, text, sizeof text)) return 1;
    printf("%s\n", text);
    return 0;
}
