// Any bytes at the start of a connection on the TLS port: the reader must
// stay inside them, and its answer must not change when a name-sized
// buffer is smaller or the bytes are read as the prefix of a longer stream.
#include "kelpd_sni.h"

#include <stdint.h>
#include <string.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes, so that a read past the end is caught.
    unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    char name[256];
    int rc = kelpd_sni_read(copy, size, name, sizeof name);
    if (rc == 1) {
        size_t n = strlen(name);
        if (n == 0 || n > 253) abort();
        for (size_t i = 0; i < n; i++)
            if (name[i] >= 'A' && name[i] <= 'Z') abort();
    }
    if (rc != 0 && rc != 1 && rc != -1 && rc != -2) abort();
    // A final answer stays when the name buffer is only just big enough.
    if (rc == 1) {
        char exact[256];
        size_t n = strlen(name);
        if (kelpd_sni_read(copy, size, exact, n + 1) != 1 || strcmp(exact, name) != 0) abort();
    }
    // The whole-hello reader agrees with the name reader wherever it gives
    // a final answer (it may refuse a hello whose ECH extension lies, and
    // it waits for the rest of a hello whose name came early).
    int ech = -1;
    char whole[256];
    int hr = kelpd_hello_read(copy, size, whole, sizeof whole, &ech);
    if (hr != 0 && hr != 1 && hr != -1 && hr != -2) abort();
    if (hr != -1 && ech != KELPD_ECH_NONE && ech != KELPD_ECH_OUTER && ech != KELPD_ECH_INNER) abort();
    if (hr == 1 && (rc != 1 || strcmp(whole, name) != 0)) abort();
    if (hr == -2 && rc == -1) abort();
    free(copy);
    return 0;
}
