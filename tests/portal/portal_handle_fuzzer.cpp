// One whole portal request of any bytes. The process moves into its own
// IPC namespace and root folder first, so the fuzzer never touches the
// system's keys or files.
//
// Input: one mode byte, then method, target, Host, Origin, Referer and
// body separated by zero bytes (an empty Origin or Referer is absent).
// Mode bit 0 selects per-user mode, bits 1-2 the device's login state,
// bit 3 a client the table does not know. "@T@" in the body becomes a
// valid token of the target's action, so the actions are reached past
// their token check.
#include "zvportal.h"
#include "zvportal_internal.h"

#include "zvClientInfo.h"
#include "zvMd5.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const uint8_t kMac[6] = {2, 0, 0, 0, 0, 1};
const char *const kBase = "http://192.168.0.1:8081";
constexpr time_t kNow = 1700000000;
char g_out[ZVPORTAL_ANSWER_MAX];

std::string md5_hex(const char *text)
{
    uint8_t d[ZV_MD5_DIGEST_SIZE];
    zv_md5(text, strlen(text), d);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("portal_handle_fuzzer needs a private IPC namespace (run as root)");
        exit(1);
    }
    char root[] = "/tmp/zvportalfuzz.XXXXXX";
    if (!mkdtemp(root)) exit(1);
    setenv("ZV_ROOT", root, 1);
    std::string etc = std::string(root) + "/etc", var = std::string(root) + "/var";
    mkdir(etc.c_str(), 0755);
    mkdir(var.c_str(), 0755);
    mkdir((var + "/run").c_str(), 0755);
    zvcfg_handle *h = zvcfg_open((etc + "/zv.conf").c_str(), 1);
    if (!h) exit(1);
    zvcfg_set_param_value(h, "url_filtering", "user0_pass", md5_hex("kidpw").c_str(), 0);
    zvcfg_set_param_value(h, "url_filtering", "superuser_pass", md5_hex("parentpw").c_str(), 0);
    zvcfg_set_param_value(h, "kelpd", "pause_durations", "5,60", 0);
    zvcfg_flush(h);
    zvcfg_close(h);
    memset(&UrlFilterConfig, 0, sizeof UrlFilterConfig);
    UrlFilterConfig.url_filter_enable = 1;
    UrlFilterConfig.idle_timeout = 1800;
    strcpy(UrlFilterConfig.users[0].name, "kid");
    UrlFilterConfig.users[0].status = 1;
    strcpy(UrlFilterConfig.users[1].name, "<b>x</b>");
    UrlFilterConfig.users[1].status = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string fields[6];
    size_t f = 0;
    for (size_t i = 1; i < size && f < 6; ++i) {
        if (data[i] == 0 && f < 5)
            ++f;
        else
            fields[f] += static_cast<char>(data[i]);
    }
    UrlFilterConfig.per_user_setting = mode & 1;
    uint32_t ip = inet_addr("192.168.0.10");
    unlink(zv_path(ZV_PATH_CLIENT_TABLE));
    zvci_AddClient(ip, kMac, "fuzz");
    switch ((mode >> 1) & 3) {
    case 1: zvci_LoginAt(kMac, "kid", 0, 0, 0, kNow - 10); break;
    case 2: zvci_LoginAt(kMac, "kid", 12, 1, 60, kNow + 500); break;
    case 3: zvci_SetBypassAt(kMac, 60, kNow - 30); break;
    default: break;
    }
    if (mode & 8) ip = inet_addr("192.168.0.99");
    std::string &body = fields[5];
    size_t at = body.find("@T@");
    if (at != std::string::npos) {
        const char *action = fields[1].find("logout") != std::string::npos ? "logout"
                             : fields[1].find("pause") != std::string::npos  ? "pause"
                                                                             : "login";
        char token[zvp::kTokenSize];
        if (zvp::token_make(action, ip, kNow, token)) body.replace(at, 3, token);
    }
    zvportal_reset_tries();
    zvportal_request req;
    memset(&req, 0, sizeof req);
    req.client = ip;
    req.method = fields[0].c_str();
    req.target = fields[1].c_str();
    req.host = fields[2].c_str();
    req.origin = fields[3].empty() ? nullptr : fields[3].c_str();
    req.referer = fields[4].empty() ? nullptr : fields[4].c_str();
    req.body = body.data();
    req.body_len = body.size();
    req.now = kNow;
    req.portal_base = kBase;
    req.html_dir = PORTAL_HTML_DIR;
    int n = zvportal_handle(&req, g_out, sizeof g_out);
    if (n >= 0 && (static_cast<size_t>(n) >= sizeof g_out || memcmp(g_out, "HTTP/1.1 ", 9) != 0)) abort();
    // The redirect and the pause form take the same bytes as an address.
    zvportal_login_redirect(ip, 6 + (mode >> 4) % 3, fields[1].c_str(), kBase, g_out, sizeof g_out);
    zvportal_pause_form_from(g_out, sizeof g_out, ip, fields[1].c_str(), kBase, nullptr, kNow);
    zvportal_is_probe(fields[2].c_str(), fields[1].c_str());
    return 0;
}
