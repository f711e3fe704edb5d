// The box's identity values: the box identifier from the LAN bridge's
// hardware address, the vendor identifier and LAN address from the shared
// configuration record, the version, the firmware build text and the
// dashboard action address from the store. Nothing here prints or keeps
// state; every getter writes exactly the bytes its header gives.
#include "zvGetHardwareInfo.h"

#include "zvMd5.h"
#include "zv_internal.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char kLanInterface[] = "br0";
constexpr size_t kMacTextSize = 13; // twelve hex characters and a zero

// Copies a text field of a record that another process wrote (so perhaps
// not terminated) into a caller's buffer of size bytes: at most
// field_size - 1 characters, then zeros up to size.
void copy_record_text(char *buffer, size_t size, const char *field, size_t field_size)
{
    size_t n = strnlen(field, field_size - 1);
    if (n > size - 1) n = size - 1;
    memcpy(buffer, field, n);
    memset(buffer + n, 0, size - n);
}

} // namespace

extern "C" int zv_get_box_mac(char *buffer, size_t size)
{
    // The socket is only a handle for the interface request; it is never
    // connected.
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    if (fd < 0) return -1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    static_assert(sizeof kLanInterface <= sizeof request.ifr_name);
    memcpy(request.ifr_name, kLanInterface, sizeof kLanInterface);
    int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (rc != 0) return -1;
    const unsigned char *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
    zv::TextBuilder text(buffer, size);
    text.appendf("%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

extern "C" int MakeCheckSum(const char *text, char *output)
{
    // The digest covers exactly twelve bytes, the filling zeros of a
    // shorter text included, never the text's length.
    char mac[kMacTextSize] = {};
    if (text) memcpy(mac, text, strnlen(text, kMacTextSize - 1));
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    zv_md5(mac, kMacTextSize - 1, digest);
    memcpy(output, mac, kMacTextSize - 1);
    static const char kHex[] = "0123456789ABCDEF";
    output[12] = kHex[digest[0] >> 4];
    output[13] = kHex[digest[0] & 15];
    output[14] = kHex[digest[1] >> 4];
    output[15] = kHex[digest[1] & 15];
    output[16] = '\0';
    return 0;
}

extern "C" int zvGetBoxID(char *buffer)
{
    char mac[kMacTextSize] = {};
    zv_get_box_mac(mac, sizeof mac); // after a failure mac stays empty
    char sum[ZV_BOX_ID_SIZE] = {};
    MakeCheckSum(mac, sum);
    // An empty address gives a text that starts with a zero byte: the
    // identifier is then empty.
    zv::copy_field(buffer, ZV_BOX_ID_SIZE, sum);
    return 0;
}

extern "C" int zvGetVendorID(char *buffer)
{
    CopyUrlConfToLocal(&UrlFilterConfig);
    copy_record_text(buffer, ZV_VENDOR_ID_SIZE, UrlFilterConfig.hw_vendor_id,
                     sizeof UrlFilterConfig.hw_vendor_id);
    return 0;
}

extern "C" int zvGetBoxIp(char *buffer)
{
    CopyUrlConfToLocal(&UrlFilterConfig);
    copy_record_text(buffer, ZV_BOX_IP_SIZE, UrlFilterConfig.box_ip, sizeof UrlFilterConfig.box_ip);
    return 0;
}

extern "C" int zvGetBoxVersion(char *buffer)
{
    zv::copy_field(buffer, ZV_BOX_VERSION_SIZE, "1.1");
    return 0;
}

extern "C" int zvGetBoxBuild(char *buffer)
{
    int fd = open(zv_path(ZV_PATH_VERSION), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zv::copy_field(buffer, ZV_BOX_BUILD_SIZE - 1, "1000");
        return 0;
    }
    // One read of at most 31 bytes, used as read: a line end stays part of
    // the text and a zero byte ends it.
    memset(buffer, 0, ZV_BOX_BUILD_SIZE);
    while (read(fd, buffer, ZV_BOX_BUILD_SIZE - 1) < 0 && errno == EINTR) {}
    close(fd);
    return 0;
}

extern "C" int zvGetBoxActionURL(char *buffer)
{
    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 0);
    if (!store) return -1;
    const char *value = zvcfg_get_param_value(store, "summary", "box_action_url", 0);
    int rc = -1;
    if (value) {
        size_t n = strlen(value);
        // A longer address does not fit; cutting it would send the browser
        // to some other address, so it counts as absent.
        if (n < ZV_BOX_ACTION_URL_SIZE) {
            memcpy(buffer, value, n + 1);
            rc = 0;
        }
    }
    zvcfg_close(store);
    return rc;
}
