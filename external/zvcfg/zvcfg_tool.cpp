/*
 * zvcfg - the operator's tool over the configuration store.
 *
 *   zvcfg [-f FILE] get MODULE KEY         prints the value and a line feed;
 *                                          exit 1 when the key is absent
 *   zvcfg [-f FILE] set MODULE KEY VALUE   stores the value
 *   zvcfg [-f FILE] del MODULE KEY         removes the key (absent is fine)
 *   zvcfg [-f FILE] show [MODULE]          prints "module.key=value" lines,
 *                                          values escaped as in the file
 *
 * FILE defaults to the router's store. Exit status 2 means a usage error or
 * a store that could not be opened or written.
 */
#include "zvcfg.h"
#include "zvcfg_internal.h"
#include "zvplatform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int usage()
{
    fputs("usage: zvcfg [-f FILE] get MODULE KEY\n"
          "       zvcfg [-f FILE] set MODULE KEY VALUE\n"
          "       zvcfg [-f FILE] del MODULE KEY\n"
          "       zvcfg [-f FILE] show [MODULE]\n",
          stderr);
    return 2;
}

zvcfg_handle *open_or_complain(const char *path, int mode)
{
    zvcfg_handle *h = zvcfg_open(path, mode);
    if (!h) fprintf(stderr, "zvcfg: cannot open %s\n", path);
    return h;
}

int show(const char *path, const char *only_module)
{
    zvcfg_handle *h = open_or_complain(path, 0);
    if (!h) return 2;
    char *scratch = nullptr;
    size_t scratch_cap = 0;
    int rc = 0;
    const char *module, *key, *value;
    for (size_t i = 0; zvcfg_entry_at(h, i, &module, &key, &value) == 0; ++i) {
        if (only_module && strcmp(module, only_module) != 0) continue;
        size_t need = 4 * strlen(value) + 1;
        if (need > scratch_cap) {
            char *p = static_cast<char *>(realloc(scratch, need));
            if (!p) {
                rc = 2;
                break;
            }
            scratch = p;
            scratch_cap = need;
        }
        zvcfg_escape(value, scratch);
        printf("%s.%s=%s\n", module, key, scratch);
    }
    free(scratch);
    zvcfg_close(h);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = zv_path(ZV_PATH_CONF);
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-f") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    const char *command = argv[i++];
    int rest = argc - i;
    char **args = argv + i;

    if (strcmp(command, "get") == 0 && rest == 2) {
        zvcfg_handle *h = open_or_complain(path, 0);
        if (!h) return 2;
        const char *value = zvcfg_get_param_value(h, args[0], args[1], 0);
        if (value) printf("%s\n", value);
        zvcfg_close(h);
        return value ? 0 : 1;
    }
    if ((strcmp(command, "set") == 0 && rest == 3) || (strcmp(command, "del") == 0 && rest == 2)) {
        zvcfg_handle *h = open_or_complain(path, 1);
        if (!h) return 2;
        bool set = command[0] == 's';
        int rc = set ? zvcfg_set_param_value(h, args[0], args[1], args[2], 0)
                     : zvcfg_del_param(h, args[0], args[1]);
        if (rc != 0) fprintf(stderr, "zvcfg: cannot %s %s.%s\n", command, args[0], args[1]);
        int flushed = zvcfg_flush(h);
        if (flushed != 0) fprintf(stderr, "zvcfg: cannot write %s\n", path);
        zvcfg_close(h);
        return rc == 0 && flushed == 0 ? 0 : 2;
    }
    if (strcmp(command, "show") == 0 && rest <= 1) return show(path, rest ? args[0] : nullptr);
    return usage();
}
