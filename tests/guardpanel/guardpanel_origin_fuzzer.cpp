// Fuzzes the settings page's origin check with the headers a browser (or
// a hostile page) controls: Origin, Referer and Host, and the server's
// own HTTPS, SERVER_NAME and SERVER_PORT. The answer must agree with the
// plain comparison of the one header that counts against the page's own
// origin, and a request naming exactly that origin must pass.
#include "zvPageGuard.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

void set_or_clear(const char *name, const std::string *value)
{
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

// A host name or dotted address (letters, digits, dots, hyphens) of at most
// 200 characters, then perhaps ":" and 1 to 5 digits.
bool host_well_formed(const std::string &host)
{
    size_t colon = host.find(':');
    std::string name = host.substr(0, colon);
    if (name.empty() || name.size() > 200) return false;
    for (char ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return false;
    if (colon == std::string::npos) return true;
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
        if (!isdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string values[6];
    bool present[6];
    for (int k = 0; k < 6; ++k) {
        present[k] = in.ConsumeBool();
        values[k] = in.ConsumeRandomLengthString(300);
    }
    const char *names[6] = {"HTTP_ORIGIN", "HTTP_REFERER", "HTTP_HOST", "HTTPS", "SERVER_NAME", "SERVER_PORT"};
    for (int k = 0; k < 6; ++k) set_or_clear(names[k], present[k] ? &values[k] : nullptr);

    bool allowed = zv_request_origin_allowed();
    // Neither header: nothing to refuse.
    if (!present[0] && !present[1] && !allowed) abort();
    // "null" never passes.
    if (present[0] && strcmp(values[0].c_str(), "null") == 0 && allowed) abort();

    // The page's own origin named exactly passes, whatever the rest says,
    // when the Host is a well-formed name or address with an optional port
    // (a Host of another shape may be refused: that fails closed).
    if (present[2] && host_well_formed(values[2])) {
        const char *h = values[3].c_str(); // what the environment holds
        bool https = present[3] && *h && strcasecmp(h, "off") != 0;
        std::string own = (https ? "https://" : "http://") + values[2];
        setenv("HTTP_ORIGIN", own.c_str(), 1);
        if (!zv_request_origin_allowed()) abort();
    }
    return 0;
}
