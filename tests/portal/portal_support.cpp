#include "portal_support.h"

#include "zvMd5.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace portaltest {

const char *const kBase = "http://192.168.0.1:8081";
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const uint8_t kMac2[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};

uint32_t client() { return inet_addr("192.168.0.10"); }
uint32_t other_client() { return inet_addr("192.168.0.11"); }

std::string md5_hex(const std::string &text)
{
    uint8_t d[ZV_MD5_DIGEST_SIZE];
    zv_md5(text.data(), text.size(), d);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

void make_store(const std::vector<std::pair<std::string, std::string>> &keys)
{
    std::string path = zvtest::path("etc/zv.conf");
    zvtest::remove_file("etc/zv.conf");
    zvcfg_handle *h = zvcfg_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    for (const auto &[key, value] : keys) {
        std::string module = "url_filtering", name = key;
        size_t dot = key.find('.');
        if (dot != std::string::npos) {
            module = key.substr(0, dot);
            name = key.substr(dot + 1);
        }
        ASSERT_EQ(zvcfg_set_param_value(h, module.c_str(), name.c_str(), value.c_str(), 0), 0) << key;
    }
    ASSERT_EQ(zvcfg_flush(h), 0);
    zvcfg_close(h);
    zvLoadUrlFilterConf(path.c_str());
}

Response parse(const char *out, int length)
{
    Response r;
    r.length = length;
    if (length < 0) return r;
    r.raw.assign(out, static_cast<size_t>(length));
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = r.raw.substr(0, end);
    r.body = r.raw.substr(end + 4);
    sscanf(head.c_str(), "HTTP/1.1 %d", &r.status);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            r.headers[name] = line.substr(v);
        }
        pos = next;
    }
    return r;
}

Response handle(const Call &c)
{
    static char out[ZVPORTAL_ANSWER_MAX];
    zvportal_request req;
    memset(&req, 0, sizeof req);
    req.client = c.client ? c.client : client();
    req.method = c.method.c_str();
    req.target = c.target.c_str();
    req.host = c.host.c_str();
    req.origin = c.origin;
    req.referer = c.referer;
    req.body = c.body.data();
    req.body_len = c.body.size();
    req.now = c.now;
    req.portal_base = kBase;
    req.html_dir = PORTAL_HTML_DIR;
    req.store = nullptr;
    int n = zvportal_handle(&req, out, sizeof out);
    return parse(out, n);
}

std::string html_unescape(const std::string &text)
{
    static const std::pair<const char *, char> kRefs[] = {{"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'}, {"&quot;", '"'},
                                                         {"&#39;", '\''}, {"&#13;", '\r'}, {"&#10;", '\n'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        for (const auto &[ref, ch] : kRefs) {
            size_t l = strlen(ref);
            if (text.compare(i, l, ref) == 0) {
                out += ch;
                i += l;
                done = true;
                break;
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

std::string input_value(const std::string &html, const std::string &name)
{
    size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "<absent>";
    size_t v = html.find("value=\"", at);
    if (v == std::string::npos) return "<absent>";
    v += 7;
    size_t end = html.find('"', v);
    return html_unescape(html.substr(v, end - v));
}

std::string form_escape(const std::string &text)
{
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string query_value(const std::string &url, const std::string &name)
{
    size_t q = url.find('?');
    if (q == std::string::npos) return "";
    std::string query = url.substr(q + 1);
    size_t at = 0;
    while (at < query.size()) {
        size_t amp = query.find('&', at);
        std::string field = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (field.compare(0, name.size() + 1, name + "=") == 0) {
            std::string raw = field.substr(name.size() + 1), out;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    out += raw[i];
                }
            }
            return out;
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return "";
}

} // namespace portaltest
