// Shared pieces of the portal tests: a store made for the case, the
// client, and requests to the portal answered in-process and taken apart.
#ifndef PORTAL_SUPPORT_H
#define PORTAL_SUPPORT_H

#include "zvportal.h"

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace portaltest {

extern const char *const kBase;     // the portal's origin
extern const uint8_t kMac[6];       // the test device
uint32_t client();                  // its address, 192.168.0.10
uint32_t other_client();            // 192.168.0.11 (a second device, kMac2)
extern const uint8_t kMac2[6];

std::string md5_hex(const std::string &text);

// Writes the store (module.key -> value; "url_filtering" when no module)
// and publishes it into the configuration record and this process's copy.
void make_store(const std::vector<std::pair<std::string, std::string>> &keys);

struct Response {
    int length = -1;
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw;
};

Response parse(const char *out, int length);

struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::string host = "192.168.0.1:8081";
    const char *origin = "http://192.168.0.1:8081";
    const char *referer = nullptr;
    std::string body;
    time_t now = 1700000000;
    uint32_t client = 0; // 0: client()
};

Response handle(const Call &c);

// The value of the first input or attribute value="..." after name="NAME",
// with character references decoded.
std::string input_value(const std::string &html, const std::string &name);
std::string html_unescape(const std::string &text);
// Percent-encodes a form value.
std::string form_escape(const std::string &text);
// The value of a query field of a URL, percent-decoded.
std::string query_value(const std::string &url, const std::string &name);

} // namespace portaltest

#endif
