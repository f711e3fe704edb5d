/*
 * zvclient_tool.cpp - the operator's tool over the client information
 * table (installed as "zvclient"):
 *
 *   zvclient add IP MAC [HOSTNAME]
 *   zvclient remove MAC
 *   zvclient list                 one line per live client:
 *                                 "IP MAC HOST USER INDEX", "-" for an empty
 *                                 host and, when nobody is logged in, for
 *                                 both USER and INDEX
 *   zvclient login MAC USER INDEX [--fixed SECONDS]
 *   zvclient logout MAC
 *   zvclient bypass MAC SECONDS
 *
 * MAC is written aa:bb:cc:dd:ee:ff (either letter case; listed in lower
 * case). Without --fixed a login ends when it is idle; with it the login
 * lasts SECONDS (0: no end). Exit status: 0 done, 1 the table refused (no
 * such client, table full, file not usable), 2 bad input (the message
 * goes to standard error).
 */
#include "zvClientInfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kBadInput = 2;

int usage(const char *problem)
{
    fprintf(stderr, "zvclient: %s\n", problem);
    fputs("usage: zvclient add IP MAC [HOSTNAME] | remove MAC | list |\n"
          "       login MAC USER INDEX [--fixed SECONDS] | logout MAC | bypass MAC SECONDS\n",
          stderr);
    return kBadInput;
}

int refused(const char *what)
{
    fprintf(stderr, "zvclient: %s failed\n", what);
    return kRefused;
}

int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly six pairs of hexadecimal digits separated by ":".
bool parse_mac(const char *text, uint8_t mac[6])
{
    if (!text || strlen(text) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char *p = text + i * 3;
        int hi = hex(p[0]), lo = hex(p[1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && p[2] != ':') return false;
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    for (int i = 0; i < 6; ++i)
        if (mac[i]) return true;
    return false;
}

// A whole decimal integer within [low, high]; nothing else accepted.
bool parse_int(const char *text, long low, long high, long *out)
{
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || end == text || text[0] == ' ' || text[0] == '+') return false;
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

// Host and user names are shown as one column: printable, no blanks.
bool plain_word(const char *text, size_t max)
{
    size_t n = strlen(text);
    if (n == 0 || n > max) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

int cmd_add(int argc, char **argv)
{
    if (argc < 4 || argc > 5) return usage("add takes IP MAC [HOSTNAME]");
    struct in_addr ip;
    if (inet_pton(AF_INET, argv[2], &ip) != 1 || ip.s_addr == 0) return usage("bad IP address");
    uint8_t mac[6];
    if (!parse_mac(argv[3], mac)) return usage("bad MAC address");
    const char *host = argc == 5 ? argv[4] : "";
    if (argc == 5 && !plain_word(host, sizeof(ClientRecord{}.host_name) - 1))
        return usage("bad host name (1 to 63 printable characters, no blanks)");
    return zvci_AddClient(ip.s_addr, mac, host) == 0 ? kOk : refused("add");
}

int cmd_remove(int argc, char **argv)
{
    if (argc != 3) return usage("remove takes MAC");
    uint8_t mac[6];
    if (!parse_mac(argv[2], mac)) return usage("bad MAC address");
    return zvci_RemoveClient(mac) == 0 ? kOk : refused("remove");
}

int cmd_list(int argc, char **)
{
    if (argc != 2) return usage("list takes no argument");
    ClientRecord *records = static_cast<ClientRecord *>(malloc(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS));
    if (!records) return refused("list");
    int n = zvci_ListClients(records, ZVCI_MAX_CLIENTS);
    if (n < 0) {
        free(records);
        return refused("list");
    }
    for (int i = 0; i < n; ++i) {
        const ClientRecord &r = records[i];
        char ip[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = r.ip_addr;
        if (!inet_ntop(AF_INET, &a, ip, sizeof ip)) strcpy(ip, "-");
        printf("%s %02x:%02x:%02x:%02x:%02x:%02x %s", ip, r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4],
               r.mac[5], r.host_name[0] ? r.host_name : "-");
        if (r.user_name[0])
            printf(" %s %d\n", r.user_name, r.user_index);
        else
            printf(" - -\n");
    }
    free(records);
    return fflush(stdout) == 0 ? kOk : kRefused;
}

int cmd_login(int argc, char **argv)
{
    if (argc != 5 && argc != 7) return usage("login takes MAC USER INDEX [--fixed SECONDS]");
    uint8_t mac[6];
    if (!parse_mac(argv[2], mac)) return usage("bad MAC address");
    if (!plain_word(argv[3], sizeof(ClientRecord{}.user_name) - 1))
        return usage("bad user name (1 to 33 printable characters, no blanks)");
    long index;
    if (!parse_int(argv[4], INT16_MIN, INT16_MAX, &index)) return usage("bad user index");
    int16_t limited = 0;
    long seconds = 0;
    if (argc == 7) {
        if (strcmp(argv[5], "--fixed") != 0) return usage("unknown option");
        if (!parse_int(argv[6], 0, INT32_MAX, &seconds)) return usage("bad number of seconds");
        limited = 1;
    }
    return zvci_Login(mac, argv[3], static_cast<int16_t>(index), limited, static_cast<int32_t>(seconds)) == 0
               ? kOk
               : refused("login");
}

int cmd_logout(int argc, char **argv)
{
    if (argc != 3) return usage("logout takes MAC");
    uint8_t mac[6];
    if (!parse_mac(argv[2], mac)) return usage("bad MAC address");
    return zvci_Logout(mac) == 0 ? kOk : refused("logout");
}

int cmd_bypass(int argc, char **argv)
{
    if (argc != 4) return usage("bypass takes MAC SECONDS");
    uint8_t mac[6];
    if (!parse_mac(argv[2], mac)) return usage("bad MAC address");
    long seconds;
    if (!parse_int(argv[3], 0, INT32_MAX, &seconds)) return usage("bad number of seconds");
    return zvci_SetBypass(mac, static_cast<int32_t>(seconds)) == 0 ? kOk : refused("bypass");
}

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

constexpr Command kCommands[] = {
    {"add", cmd_add},       {"remove", cmd_remove}, {"list", cmd_list},
    {"login", cmd_login},   {"logout", cmd_logout}, {"bypass", cmd_bypass},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 6, "one entry per command");

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return usage("no command");
    for (const Command &c : kCommands)
        if (strcmp(argv[1], c.name) == 0) return c.run(argc, argv);
    return usage("unknown command");
}
