// Fuzzes the client table with a table file of arbitrary bytes: every call
// must cope (no crash, texts terminated), and a writer must leave a table
// of the right size that reads back.
#include "zvClientInfo.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_root[64];
char g_path[256];

// The private folder goes when the fuzzer ends.
void remove_root()
{
    char p[256];
    unlink(g_path);
    snprintf(p, sizeof p, "%s/var/run", g_root);
    rmdir(p);
    snprintf(p, sizeof p, "%s/var", g_root);
    rmdir(p);
    rmdir(g_root);
}

void check_terminated(const ClientRecord &r)
{
    if (strnlen(r.host_name, sizeof r.host_name) == sizeof r.host_name) abort();
    if (strnlen(r.user_name, sizeof r.user_name) == sizeof r.user_name) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    snprintf(g_root, sizeof g_root, "/tmp/zvci-fuzz.XXXXXX");
    if (!mkdtemp(g_root)) abort();
    const char *root = g_root;
    char dir[200];
    snprintf(dir, sizeof dir, "%s/var", root);
    mkdir(dir, 0700);
    snprintf(dir, sizeof dir, "%s/var/run", root);
    mkdir(dir, 0700);
    setenv("ZV_ROOT", root, 1);
    snprintf(g_path, sizeof g_path, "%s/var/run/zvclients.tbl", root);
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_path, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    static ClientRecord list[ZVCI_MAX_CLIENTS];
    int n = zvci_ListClients(list, ZVCI_MAX_CLIENTS);
    for (int i = 0; i < n; ++i) check_terminated(list[i]);
    if (n > 0) {
        ClientRecord r;
        uint8_t mac[6];
        if (zvci_GetClient(list[0].mac, &r) == 0) check_terminated(r);
        uint32_t ip = list[0].ip_addr;
        IP_MAC(&ip, mac);
        zvci_SetParental(&list[0], list[0].user_name);
        if (list[0].user_name[0]) zvci_CleanParentalbyName(list[0].user_name);
    }
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x42};
    int added = zvci_AddClient(0x0100000a, mac, "fuzz");
    struct stat st;
    if (stat(g_path, &st) != 0) abort();
    if (added == 0 && st.st_size != static_cast<off_t>(sizeof(ClientRecord) * ZVCI_MAX_CLIENTS)) abort();
    ClientRecord r;
    if (added == 0 && zvci_GetClient(mac, &r) != 0) abort();
    return 0;
}
