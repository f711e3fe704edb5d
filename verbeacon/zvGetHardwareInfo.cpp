// The box's identity values: the box identifier from the LAN bridge's
// hardware address, the vendor identifier and LAN address from the shared
// configuration record, the version, the firmware build text and the
// dashboard action address from the store. Nothing here prints or keeps
// state; every getter writes exactly the bytes its header gives.
#include "zvGetHardwareInfo.h"

#include "zvMd5.h"
#include "zvplatform.h"
#include "zvcfg.h"
#include "zvfilter.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
    // Twelve uppercase hexadecimal digits, as "%2.2X" six times writes them.
    static const char kHex[] = "0123456789ABCDEF";
    char digits[12];
    for (int i = 0; i < 6; ++i) {
        digits[2 * i] = kHex[mac[i] >> 4];
        digits[2 * i + 1] = kHex[mac[i] & 15];
    }
    zv::TextBuilder text(buffer, size);
    text.append(digits, sizeof digits);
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

namespace {

/* One value of the store, read the way the store reads its file, without
 * building the whole store: verbeacon needs a single key, and parsing every
 * line of a large store cost most of its run. The rules are the store's own
 * (external/zvcfg): lines end at a line feed, a CR before it is part of the
 * line end; "[module]" with a usable name starts a module, any other
 * "[..." line leaves every module; "key=value" counts only under a module,
 * with a usable key and a value the store's escaping can decode; of two
 * such lines with one key the first is the value. The test suite compares
 * this reader with the store on damaged and unusual files. */
constexpr size_t kStoreMaxFileSize = 16u * 1024u * 1024u;

bool store_name_ok(const char *p, size_t n)
{
    if (n == 0 || p[0] == '#' || p[0] == ';') return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= ' ' || c == 0x7F || c == '=' || c == '[' || c == ']') return false;
    }
    return true;
}


// The value of key in module: 1 found and it fits in size bytes, 0 found
// but longer, -1 absent or the store cannot be read.
int store_read_one(const char *module, const char *key, char *out, size_t size)
{
    int fd = open(zv_path(ZV_PATH_CONF), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kStoreMaxFileSize) {
        close(fd);
        return -1;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return -1;
    const char *text = static_cast<const char *>(map);
    const char *const end = text + length;
    const size_t module_len = strlen(module), key_len = strlen(key);

    // Lines that start with "key=", in file order; each is the value when
    // the header line governing it names the module and the value decodes.
    // The search skips the lines in between instead of walking them.
    char needle[64];
    zv::TextBuilder nb(needle, sizeof needle);
    nb.append(key).append("=");
    int result = -1;
    for (const char *from = text; result < 0 && !nb.truncated();) {
        const char *hit = static_cast<const char *>(memmem(from, static_cast<size_t>(end - from), nb.c_str(), nb.size()));
        if (!hit) break;
        from = hit + 1;
        if (hit != text && hit[-1] != '\n') continue;

        // The nearest line above that starts with "[" decides the module.
        bool in_module = false;
        for (const char *line = hit; line > text;) {
            const char *nl = static_cast<const char *>(memrchr(text, '\n', static_cast<size_t>(line - 1 - text)));
            const char *start = nl ? nl + 1 : text;
            if (*start == '[') {
                size_t n = static_cast<size_t>(line - 1 - start);
                if (n && start[n - 1] == '\r') --n;
                bool usable = n >= 3 && start[n - 1] == ']' && store_name_ok(start + 1, n - 2);
                in_module = usable && n - 2 == module_len && memcmp(start + 1, module, module_len) == 0;
                break;
            }
            if (!nl) break;
            line = start;
        }
        if (!in_module) continue;

        const char *nl = static_cast<const char *>(memchr(hit, '\n', static_cast<size_t>(end - hit)));
        size_t n = nl ? static_cast<size_t>(nl - hit) : static_cast<size_t>(end - hit);
        if (n && hit[n - 1] == '\r') --n;
        {
            long decoded = zvcfg_unescape(hit + key_len + 1, n - key_len - 1, out, size);
            result = decoded < 0 ? -1 : static_cast<size_t>(decoded) < size ? 1 : 0;
        }
    }
    munmap(map, length);
    return result;
}

} // namespace

extern "C" int zvGetBoxActionURL(char *buffer)
{
    // A longer address does not fit; cutting it would send the browser to
    // some other address, so it counts as absent.
    char value[ZV_BOX_ACTION_URL_SIZE];
    if (store_read_one("summary", "box_action_url", value, sizeof value) != 1) return -1;
    memcpy(buffer, value, strlen(value) + 1);
    return 0;
}
