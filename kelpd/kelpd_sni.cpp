// kelpd_sni - the server name of an intercepted TLS connection.
//
// A TLS connection opens with records of five-byte headers (type 22 for a
// handshake, version 3.x, a payload length of at most 2^14); the payloads,
// joined, carry the handshake messages, the first of which must be the
// ClientHello (type 1, a 24-bit length). A client may split that message
// over several records, and the network over several reads, so the reader
// walks the records in place through a small cursor that hides their
// boundaries, and starts over on every call: the caller keeps the bytes,
// the reader keeps nothing.
//
// Every length read from the client is checked against the length that
// encloses it (record, message, extension list, extension) before it is
// used, so a lie in any of them ends the walk with -1, and no read goes
// past the bytes that arrived: when the walk runs out of them the answer is
// 0 (more needed), never a guess.
#include "kelpd_sni.h"

#include <stdint.h>

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kRecordMaxPayload = 16384;
constexpr uint16_t kExtensionServerName = 0;
constexpr uint16_t kExtensionEch = 0xfe0d;
constexpr uint8_t kEchOuter = 0;
constexpr uint8_t kEchInner = 1;
constexpr uint8_t kNameTypeHost = 0;
constexpr size_t kHostNameMax = 253;
constexpr size_t kLabelMax = 63;

enum class Step { ok, more, bad };

// The handshake bytes of the records in data, read in order as one stream.
class HandshakeCursor {
public:
    HandshakeCursor(const unsigned char *data, size_t len) : data_(data), len_(len) {}

    Step byte(uint8_t *out)
    {
        if (record_left_ == 0) {
            Step s = next_record();
            if (s != Step::ok) return s;
        }
        if (pos_ >= len_) return Step::more;
        *out = data_[pos_++];
        record_left_--;
        return Step::ok;
    }

    Step number(size_t width, size_t *out)
    {
        size_t v = 0;
        for (size_t i = 0; i < width; i++) {
            uint8_t b = 0;
            Step s = byte(&b);
            if (s != Step::ok) return s;
            v = (v << 8) | b;
        }
        *out = v;
        return Step::ok;
    }

    Step skip(size_t n)
    {
        while (n > 0) {
            if (record_left_ == 0) {
                Step s = next_record();
                if (s != Step::ok) return s;
            }
            size_t here = len_ - pos_;
            if (here == 0) return Step::more;
            size_t take = n < record_left_ ? n : record_left_;
            if (take > here) take = here;
            pos_ += take;
            record_left_ -= take;
            n -= take;
        }
        return Step::ok;
    }

private:
    // Steps over the next record header. Bytes of a header that has not
    // fully arrived are checked as far as they go, so that garbage is
    // refused from its first byte.
    Step next_record()
    {
        size_t have = len_ - pos_;
        const unsigned char *h = data_ + pos_;
        if (have >= 1 && h[0] != kRecordHandshake) return Step::bad;
        if (have >= 2 && h[1] != 3) return Step::bad;
        if (have >= 3 && h[2] > 4) return Step::bad;
        if (have < kRecordHeader) return Step::more;
        size_t length = (static_cast<size_t>(h[3]) << 8) | h[4];
        // An empty handshake record is forbidden; a longer one cannot be
        // plain text.
        if (length == 0 || length > kRecordMaxPayload) return Step::bad;
        pos_ += kRecordHeader;
        record_left_ = length;
        return Step::ok;
    }

    const unsigned char *data_;
    size_t len_;
    size_t pos_ = 0;
    size_t record_left_ = 0;
};

int answer(Step s) { return s == Step::more ? 0 : -1; }

bool host_char(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads the host name of n bytes into name (lower case). False when it is
// not a host name (empty label, a character outside letters, digits, '-'
// and '_', a trailing dot, too long) or does not fit name_cap - 1; the
// bytes are consumed either way.
Step read_host(HandshakeCursor &c, size_t n, char *name, size_t name_cap, bool *usable)
{
    bool ok = n >= 1 && n <= kHostNameMax && n < name_cap;
    size_t label = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = 0;
        Step s = c.byte(&b);
        if (s != Step::ok) return s;
        if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
        if (b == '.') {
            if (label == 0) ok = false;
            label = 0;
        } else if (host_char(b)) {
            if (++label > kLabelMax) ok = false;
        } else {
            ok = false;
        }
        if (ok) name[i] = static_cast<char>(b);
    }
    if (label == 0) ok = false;  // empty name or a trailing dot
    if (ok) name[n] = '\0';
    *usable = ok;
    return Step::ok;
}

// The ECH extension's body of n bytes: its type byte, and for an outer
// hello the cipher suite (two 16-bit ids), the key's id, then two vectors
// (the encapsulated key, possibly empty after a retry, and the encrypted
// inner hello, never empty) that fill the extension exactly. An inner one
// carries nothing after its type.
Step read_ech(HandshakeCursor &c, size_t n, int *kind)
{
    Step s;
    size_t type = 0;
    if (n < 1) return Step::bad;
    if ((s = c.number(1, &type)) != Step::ok) return s;
    if (type == kEchInner) {
        if (n != 1) return Step::bad;
        *kind = KELPD_ECH_INNER;
        return Step::ok;
    }
    if (type != kEchOuter) return Step::bad;
    size_t left = n - 1;
    if (left < 2 + 2 + 1 + 2) return Step::bad;
    if ((s = c.skip(2 + 2 + 1)) != Step::ok) return s;
    left -= 5;
    size_t enc = 0, payload = 0;
    if ((s = c.number(2, &enc)) != Step::ok) return s;
    left -= 2;
    if (enc > left) return Step::bad;
    if ((s = c.skip(enc)) != Step::ok) return s;
    left -= enc;
    if (left < 2) return Step::bad;
    if ((s = c.number(2, &payload)) != Step::ok) return s;
    left -= 2;
    if (payload == 0 || payload != left) return Step::bad;
    if ((s = c.skip(payload)) != Step::ok) return s;
    *kind = KELPD_ECH_OUTER;
    return Step::ok;
}

int read_hello(const unsigned char *data, size_t len, char *name, size_t name_cap, int *ech)
{
    if (name_cap > 0) name[0] = '\0';
    if (ech) *ech = KELPD_ECH_NONE;
    if (data == nullptr && len > 0) return -1;
    HandshakeCursor c(data, len);
    Step s;
    size_t type = 0, hello_len = 0;
    if ((s = c.number(1, &type)) != Step::ok) return answer(s);
    if (type != kHandshakeClientHello) return -1;
    if ((s = c.number(3, &hello_len)) != Step::ok) return answer(s);
    // The fixed part: version, random, and at least one byte each of the
    // session id, cipher suite and compression vectors.
    if (hello_len < 2 + 32 + 1 + 2 + 2 + 1 + 1 || hello_len > KELPD_SNI_MAX_HELLO) return -1;

    size_t used = 0;  // bytes of the hello body read so far
    size_t major = 0;
    if ((s = c.number(1, &major)) != Step::ok) return answer(s);
    if (major != 3) return -1;
    if ((s = c.skip(1 + 32)) != Step::ok) return answer(s);
    used += 2 + 32;

    size_t session = 0, suites = 0, compression = 0;
    if ((s = c.number(1, &session)) != Step::ok) return answer(s);
    if (session > 32) return -1;
    used += 1 + session;
    if (used + 2 > hello_len) return -1;
    if ((s = c.skip(session)) != Step::ok) return answer(s);
    if ((s = c.number(2, &suites)) != Step::ok) return answer(s);
    if (suites < 2 || suites % 2 != 0) return -1;
    used += 2 + suites;
    if (used + 1 > hello_len) return -1;
    if ((s = c.skip(suites)) != Step::ok) return answer(s);
    if ((s = c.number(1, &compression)) != Step::ok) return answer(s);
    if (compression < 1) return -1;
    used += 1 + compression;
    if (used > hello_len) return -1;
    if ((s = c.skip(compression)) != Step::ok) return answer(s);
    if (used == hello_len) return -2;  // a hello without extensions

    size_t ext_total = 0;
    if (used + 2 > hello_len) return -1;
    if ((s = c.number(2, &ext_total)) != Step::ok) return answer(s);
    used += 2;
    if (used + ext_total != hello_len) return -1;

    bool seen_name = false, seen_ech = false;
    bool found = false;  // a usable name was read
    while (used < hello_len) {
        size_t ext_type = 0, ext_len = 0;
        if (used + 4 > hello_len) return -1;
        if ((s = c.number(2, &ext_type)) != Step::ok) return answer(s);
        if ((s = c.number(2, &ext_len)) != Step::ok) return answer(s);
        used += 4;
        if (used + ext_len > hello_len) return -1;
        used += ext_len;
        if (ext_type == kExtensionEch && ech && !seen_ech) {
            seen_ech = true;
            if ((s = read_ech(c, ext_len, ech)) != Step::ok) return answer(s);
            continue;
        }
        if (ext_type != kExtensionServerName || seen_name) {
            if ((s = c.skip(ext_len)) != Step::ok) return answer(s);
            continue;
        }
        // server_name: a list of (type, 16-bit length, name) entries; the
        // first host name entry counts.
        seen_name = true;
        size_t list_len = 0;
        if (ext_len < 2) return -1;
        if ((s = c.number(2, &list_len)) != Step::ok) return answer(s);
        if (list_len + 2 != ext_len) return -1;
        size_t left = list_len;
        bool taken = false;
        while (left > 0) {
            size_t name_type = 0, name_len = 0;
            if (left < 3) return -1;
            if ((s = c.number(1, &name_type)) != Step::ok) return answer(s);
            if ((s = c.number(2, &name_len)) != Step::ok) return answer(s);
            left -= 3;
            if (name_len > left) return -1;
            left -= name_len;
            if (name_type == kNameTypeHost && !taken) {
                taken = true;
                bool usable = false;
                char *out = name_cap > 0 ? name : nullptr;
                if ((s = read_host(c, name_len, out, name_cap, &usable)) != Step::ok) return answer(s);
                if (usable && !ech) return 1;
                found = usable;
                if (!usable && name_cap > 0) name[0] = '\0';
            } else if ((s = c.skip(name_len)) != Step::ok) {
                return answer(s);
            }
        }
    }
    return found ? 1 : -2;
}

}  // namespace

int kelpd_sni_read(const unsigned char *data, size_t len, char *name, size_t name_cap)
{
    return read_hello(data, len, name, name_cap, nullptr);
}

int kelpd_hello_read(const unsigned char *data, size_t len, char *name, size_t name_cap, int *ech)
{
    int scratch = KELPD_ECH_NONE;
    return read_hello(data, len, name, name_cap, ech ? ech : &scratch);
}

size_t kelpd_tls_alert(unsigned char *out, size_t cap)
{
    // A fatal access_denied alert in a TLS 1.2 record: every client version
    // reads it before any key is agreed.
    static const unsigned char alert[] = {kRecordAlert, 3, 3, 0, 2, 2, 49};
    if (out == nullptr || cap < sizeof alert) return 0;
    for (size_t i = 0; i < sizeof alert; i++) out[i] = alert[i];
    return sizeof alert;
}
