/*
 * qDecoder.cpp - the CGI layer of the settings page: form decoding and
 * template substitution, the seven operations of qDecoder.h.
 *
 * Form fields. qDecoder reads the request the CGI way (REQUEST_METHOD,
 * QUERY_STRING, CONTENT_LENGTH, CONTENT_TYPE, the body on standard input)
 * and hands the texts to qDecoderParse, the one door for untrusted form
 * data. Both sources are application/x-www-form-urlencoded: fields are
 * separated by "&", a name from its value by the first "=", "+" is a blank
 * and "%XX" (either letter case) is the byte XX. What the decoder promises:
 *   - A "%" not followed by two hexadecimal digits is kept as it is.
 *   - A field without "=" has the empty value; empty pieces ("&&") and
 *     fields with an empty name are skipped.
 *   - Values are C strings: a value that decodes to a NUL byte ("%00") ends
 *     there, and the rest of that value is dropped. A name that decodes to
 *     a NUL byte can never be asked for exactly, so that field is dropped.
 *   - A name given twice: the first one wins, and the query string comes
 *     before the body.
 *   - The body is read only for a POST whose content type is
 *     application/x-www-form-urlencoded (parameters after ";" allowed) or
 *     absent. A CONTENT_LENGTH that is not plain decimal digits, one above
 *     QDECODER_MAX_BODY, or a body that ends before CONTENT_LENGTH bytes
 *     or has not arrived whole within QDECODER_BODY_DEADLINE_MS gives no
 *     body fields at all; the query string still counts.
 * Decoded text never grows, so every parse stores its names and values in
 * one block sized from its input, and lookups walk the fields in order
 * (first wins by construction, with no quadratic work on insert).
 *
 * Templates. qSedArgAdd copies the marker and the formatted value at once
 * (the value is measured first, so values of any size are kept whole).
 * qSedFile reads the whole template and writes it with every occurrence of
 * every marker replaced; where two markers match at one place the longer
 * one wins, then the one added first. Replacement values are written as
 * they are and never scanned for markers again. A template that cannot be
 * read writes nothing.
 *
 * This layer may use malloc and free, but nothing of the C++ runtime.
 */
#include "qDecoder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Field {
    const char *name;
    const char *value;
};

// The decoded form: fields point into blocks owned here, one block per
// parsed source text.
struct Form {
    Field *fields;
    size_t count;
    size_t capacity;
    char *blocks[2];
    bool decoded; // qDecoder has run since the last qFree
};

Form g_form = {nullptr, 0, 0, {nullptr, nullptr}, false};
bool g_header_written = false;

// Longest field name qValue composes; a longer formatted name is not asked
// for at all (a cut name could match a different field).
constexpr size_t kMaxNameLength = 512;

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes text[0..n) into out and returns the decoded length. out has room
// for n bytes: decoding never grows the text.
size_t url_decode(const char *text, size_t n, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            out[o++] = ' ';
        } else if (c == '%' && i + 2 < n &&
                   hex_digit(static_cast<unsigned char>(text[i + 1])) >= 0 &&
                   hex_digit(static_cast<unsigned char>(text[i + 2])) >= 0) {
            out[o++] = static_cast<char>(hex_digit(static_cast<unsigned char>(text[i + 1])) * 16 +
                                         hex_digit(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    return o;
}

bool add_field(const char *name, const char *value)
{
    if (g_form.count == g_form.capacity) {
        size_t capacity = g_form.capacity ? g_form.capacity * 2 : 32;
        void *grown = realloc(g_form.fields, capacity * sizeof(Field));
        if (!grown) return false;
        g_form.fields = static_cast<Field *>(grown);
        g_form.capacity = capacity;
    }
    g_form.fields[g_form.count].name = name;
    g_form.fields[g_form.count].value = value;
    ++g_form.count;
    return true;
}

// Parses one urlencoded text of n bytes into fields, its decoded names and
// values kept in a new block stored at *block. Returns false only when
// memory ran out (the fields added so far stay).
bool parse_source(const char *text, size_t n, char **block)
{
    if (!text || n == 0) return true;
    // Each piece of length L decodes into at most L bytes plus two NULs,
    // and there are at most n + 1 pieces: 2n + 2 bytes always suffice.
    char *out = static_cast<char *>(malloc(2 * n + 2));
    if (!out) return false;
    *block = out;

    size_t at = 0;
    while (at <= n) {
        const char *piece = text + at;
        const char *amp = static_cast<const char *>(memchr(piece, '&', n - at));
        size_t len = amp ? static_cast<size_t>(amp - piece) : n - at;
        at += len + 1;
        if (len == 0) continue;

        const char *eq = static_cast<const char *>(memchr(piece, '=', len));
        size_t name_len = eq ? static_cast<size_t>(eq - piece) : len;
        size_t value_len = eq ? len - name_len - 1 : 0;

        char *name = out;
        size_t decoded_name = url_decode(piece, name_len, name);
        name[decoded_name] = '\0';
        out += decoded_name + 1;
        char *value = out;
        size_t decoded_value = eq ? url_decode(eq + 1, value_len, value) : 0;
        value[decoded_value] = '\0';
        out += decoded_value + 1;

        // A name with a NUL inside, or an empty one, cannot be asked for.
        if (decoded_name == 0 || strlen(name) != decoded_name) continue;
        if (!add_field(name, value)) return false;
    }
    return true;
}

void release_form()
{
    free(g_form.fields);
    free(g_form.blocks[0]);
    free(g_form.blocks[1]);
    g_form = Form{nullptr, 0, 0, {nullptr, nullptr}, false};
}

// CONTENT_LENGTH as plain decimal digits no larger than the body bound;
// -1 for anything else.
long read_content_length(const char *text)
{
    if (!text || !*text) return -1;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > static_cast<long>(QDECODER_MAX_BODY)) return -1;
    }
    return value;
}

// The body is form data when the content type says so or says nothing.
bool form_content_type(const char *type)
{
    if (!type) return true;
    while (*type == ' ' || *type == '\t') ++type;
    if (!*type) return true;
    static const char kForm[] = "application/x-www-form-urlencoded";
    size_t n = sizeof kForm - 1;
    if (strncasecmp(type, kForm, n) != 0) return false;
    const char *rest = type + n;
    while (*rest == ' ' || *rest == '\t') ++rest;
    return *rest == '\0' || *rest == ';';
}

long elapsed_ms(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Reads exactly n bytes from standard input; false when it ends earlier or
// the whole body has not arrived within QDECODER_BODY_DEADLINE_MS (a client
// that sends less than it announced and keeps the connection open).
bool read_body(char *buffer, size_t n)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t got = 0;
    while (got < n) {
        long left = QDECODER_BODY_DEADLINE_MS - elapsed_ms(start);
        if (left <= 0) return false;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t r = read(STDIN_FILENO, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Writes v in decimal as "%d" does into out (room for 12 bytes and a zero);
// returns the length.
size_t format_int(int v, char out[16])
{
    char digits[12];
    size_t n = sizeof digits;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        digits[--n] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) digits[--n] = '-';
    size_t length = sizeof digits - n;
    memcpy(out, digits + n, length);
    out[length] = '\0';
    return length;
}

// One marker and its value, both in the node's own piece of a block.
struct SedNode {
    SedNode *next;
    SedNode *same_start; // next node whose marker starts alike (see bucket_of)
    size_t order;        // 0 for the first node added
    size_t marker_length;
    size_t value_length;
    char *marker;
    char *value;
};

// Markers of at least kBucketBytes bytes are found through a small table
// keyed by their first bytes, so a template place is compared only with
// the few markers that could start there; shorter ones are all tried.
constexpr size_t kBucketBytes = 4;
constexpr size_t kBuckets = 256;

size_t bucket_of(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return (v * 2654435761u) >> 24;
}

// Nodes are carved one after another from blocks the list owns: a page
// adds some fifty markers, and an allocation of its own for each cost more
// than copying them. A node too large for a block gets one of its own.
struct NodeBlock {
    NodeBlock *next;
    size_t used;
    size_t size;
    size_t pad; // keeps the nodes that follow the header aligned
    char *bytes() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(NodeBlock) % alignof(SedNode) == 0);
constexpr size_t kNodeBlockBytes = 16384;

// qSedFile's output: the pieces of the page (runs of the template, values)
// go to the stream's descriptor a few dozen at a time with writev, after
// what the stream holds already (the header): one call of the stream for
// each piece cost more than the rest of the substitution. A stream without
// a descriptor is written through the stream.
struct Output {
    FILE *stream;
    int fd; // -1: through the stream
    bool failed;
    int count;
    struct iovec pieces[64];
};

void flush(Output &out)
{
    struct iovec *piece = out.pieces;
    int left = out.count;
    out.count = 0;
    while (left > 0 && !out.failed) {
        ssize_t n = writev(out.fd, piece, left);
        if (n < 0) {
            if (errno != EINTR) out.failed = true;
            continue;
        }
        // A partial write: on from the first byte not written.
        size_t done = static_cast<size_t>(n);
        while (left > 0 && done >= piece->iov_len) {
            done -= piece->iov_len;
            ++piece;
            --left;
        }
        if (left > 0) {
            piece->iov_base = static_cast<char *>(piece->iov_base) + done;
            piece->iov_len -= done;
        }
    }
}

void put(Output &out, const char *text, size_t n)
{
    if (n == 0) return;
    if (out.fd < 0) {
        fwrite(text, 1, n, out.stream);
        return;
    }
    out.pieces[out.count].iov_base = const_cast<char *>(text);
    out.pieces[out.count].iov_len = n;
    if (++out.count == static_cast<int>(sizeof out.pieces / sizeof out.pieces[0])) flush(out);
}

// The markers of one bucket tend to share a long start ("$$PARENTAL..."):
// their last eight bytes tell most of them apart before the whole
// comparison. (A shorter marker is compared whole.)
bool same_tail(const char *at, const SedNode *node)
{
    if (node->marker_length < 8) return true;
    uint64_t a, b;
    memcpy(&a, at + node->marker_length - 8, 8);
    memcpy(&b, node->marker + node->marker_length - 8, 8);
    return a == b;
}

// Whether a beats b: the longer marker, then the one added first.
bool better(const SedNode *a, const SedNode *b)
{
    return !b || a->marker_length > b->marker_length || (a->marker_length == b->marker_length && a->order < b->order);
}

} // namespace

// The list the callers hold: the nodes in the order they were added, and
// a map of the bytes that start a marker so that plain text is skipped fast.
struct SubstitutionList {
    SedNode *head;
    SedNode *tail;
    size_t count;
    SedNode *short_markers;      // shorter than kBucketBytes, by same_start
    SedNode *buckets[kBuckets];  // the others, by same_start
    uint8_t first_byte[256];
    NodeBlock *blocks;           // the first is the one being filled
};

namespace {

// Room for size bytes from the list's blocks, or NULL when memory ran out.
void *node_room(SubstitutionList *list, size_t size)
{
    size = (size + alignof(SedNode) - 1) / alignof(SedNode) * alignof(SedNode);
    NodeBlock *current = list->blocks;
    if (current && current->size - current->used >= size) {
        void *room = current->bytes() + current->used;
        current->used += size;
        return room;
    }
    const size_t block_size = size > kNodeBlockBytes / 2 ? size : kNodeBlockBytes;
    NodeBlock *block = static_cast<NodeBlock *>(malloc(sizeof(NodeBlock) + block_size));
    if (!block) return nullptr;
    block->used = size;
    block->size = block_size;
    if (block_size == size && current) {
        // Full from the start: the current block stays the one filled.
        block->next = current->next;
        current->next = block;
    } else {
        block->next = current;
        list->blocks = block;
    }
    return block->bytes();
}

} // namespace

extern "C" {

int qDecoderParse(const char *query_string, const char *body, size_t body_length)
{
    release_form();
    bool ok = true;
    if (query_string) ok = parse_source(query_string, strlen(query_string), &g_form.blocks[0]);
    if (ok && body && body_length <= QDECODER_MAX_BODY) ok = parse_source(body, body_length, &g_form.blocks[1]);
    g_form.decoded = true;
    return ok ? static_cast<int>(g_form.count) : -1;
}

int qDecoder(void)
{
    if (g_form.decoded) return static_cast<int>(g_form.count);

    const char *method = getenv("REQUEST_METHOD");
    const char *query = getenv("QUERY_STRING");
    char *body = nullptr;
    size_t body_length = 0;

    if (method && strcasecmp(method, "POST") == 0 && form_content_type(getenv("CONTENT_TYPE"))) {
        long length = read_content_length(getenv("CONTENT_LENGTH"));
        if (length > 0) {
            body = static_cast<char *>(malloc(static_cast<size_t>(length)));
            if (body && read_body(body, static_cast<size_t>(length))) {
                body_length = static_cast<size_t>(length);
            } else {
                free(body);
                body = nullptr;
            }
        }
    }
    int result = qDecoderParse(query, body, body_length);
    free(body);
    return result;
}

void qContentTypeHeaders(const char *mime_type, const char *header_lines)
{
    if (g_header_written || !mime_type) return;
    g_header_written = true;
    fputs("Content-Type: ", stdout);
    fputs(mime_type, stdout);
    fputs("\r\n", stdout);
    if (header_lines) fputs(header_lines, stdout);
    fputs("\r\n", stdout);
}

void qContentType(const char *mime_type) { qContentTypeHeaders(mime_type, nullptr); }

char *qValue(const char *format, ...)
{
    if (!format) return nullptr;
    char buffer[kMaxNameLength + 1];
    const char *name = buffer;
    va_list ap;
    va_start(ap, format);
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        // The common case: the name as it is, without formatting it.
        name = va_arg(ap, const char *);
        va_end(ap);
        if (!name || strnlen(name, kMaxNameLength + 1) > kMaxNameLength) return nullptr;
    } else {
        int n = vsnprintf(buffer, sizeof buffer, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) > kMaxNameLength) return nullptr;
    }
    for (size_t i = 0; i < g_form.count; ++i) {
        if (strcmp(g_form.fields[i].name, name) == 0) return const_cast<char *>(g_form.fields[i].value);
    }
    return nullptr;
}

SubstitutionList *qSedArgAdd(SubstitutionList *list, const char *marker, const char *format, ...)
{
    if (!marker || !*marker) return list;
    if (!format) format = "";

    // "%s" and "%d", nearly every call, are filled without printf: the
    // value is measured or written once instead of formatted twice.
    va_list ap;
    va_start(ap, format);
    const char *text = nullptr;
    char number[16];
    size_t value_length;
    va_list again;
    va_copy(again, ap);
    if (strcmp(format, "%s") == 0) {
        text = va_arg(ap, const char *);
        if (!text) text = "(null)";
        value_length = strlen(text);
    } else if (strcmp(format, "%d") == 0) {
        value_length = format_int(va_arg(ap, int), number);
        text = number;
    } else {
        int n = vsnprintf(nullptr, 0, format, ap);
        if (n < 0) {
            va_end(ap);
            va_end(again);
            return list;
        }
        value_length = static_cast<size_t>(n);
    }
    va_end(ap);

    if (!list) {
        list = static_cast<SubstitutionList *>(calloc(1, sizeof(SubstitutionList)));
        if (!list) {
            va_end(again);
            return nullptr;
        }
    }
    size_t marker_length = strlen(marker);
    SedNode *node = static_cast<SedNode *>(node_room(list, sizeof(SedNode) + marker_length + 1 + value_length + 1));
    if (!node) {
        va_end(again);
        return list;
    }
    node->next = nullptr;
    node->marker = reinterpret_cast<char *>(node + 1);
    node->value = node->marker + marker_length + 1;
    node->marker_length = marker_length;
    node->value_length = value_length;
    memcpy(node->marker, marker, marker_length + 1);
    if (text) {
        memcpy(node->value, text, value_length);
        node->value[value_length] = '\0';
    } else {
        vsnprintf(node->value, value_length + 1, format, again);
    }
    va_end(again);

    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    node->order = list->count++;
    SedNode **chain = marker_length >= kBucketBytes ? &list->buckets[bucket_of(marker)] : &list->short_markers;
    node->same_start = *chain;
    *chain = node;
    list->first_byte[static_cast<unsigned char>(marker[0])] = 1;
    return list;
}

int qSedFile(SubstitutionList *list, const char *path, FILE *stream)
{
    if (!path || !stream) return -1;
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;

    // The whole template first: markers may cross any read boundary, and
    // a template that cannot be read whole writes nothing.
    size_t length = 0, capacity = 0;
    char *text = nullptr;
    bool ok = true;
    struct stat st;
    // Sized from the file at once (one byte more, to see its end at once).
    if (fstat(in, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 26)) {
        capacity = static_cast<size_t>(st.st_size) + 1;
        text = static_cast<char *>(malloc(capacity));
        if (!text) capacity = 0;
    }
    for (;;) {
        if (length == capacity) {
            size_t grown = capacity ? capacity * 2 : 16384;
            char *bigger = static_cast<char *>(realloc(text, grown));
            if (!bigger) {
                ok = false;
                break;
            }
            text = bigger;
            capacity = grown;
        }
        ssize_t got = read(in, text + length, capacity - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) ok = false;
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(in);
    if (!ok) {
        free(text);
        return -1;
    }

    // The bytes that start a marker; with few of them the template is
    // searched with memchr, else byte by byte through the map.
    unsigned char starts[4];
    size_t start_count = 0;
    for (size_t b = 0; list && b < 256; ++b)
        if (list->first_byte[b]) {
            if (start_count < sizeof starts) starts[start_count] = static_cast<unsigned char>(b);
            ++start_count;
        }
    const char *next[4] = {};

    Output out;
    out.stream = stream;
    out.fd = fflush(stream) == 0 ? fileno(stream) : -1;
    out.failed = false;
    out.count = 0;
    size_t plain = 0; // start of the text not yet written
    for (size_t i = 0; list && i < length; ++i) {
        if (start_count <= sizeof starts) {
            const char *nearest = nullptr;
            for (size_t k = 0; k < start_count; ++k) {
                if (next[k] != text + length && (!next[k] || next[k] < text + i)) {
                    const void *hit = memchr(text + i, starts[k], length - i);
                    next[k] = hit ? static_cast<const char *>(hit) : text + length;
                }
                if (!nearest || next[k] < nearest) nearest = next[k];
            }
            if (!nearest || nearest == text + length) break;
            i = static_cast<size_t>(nearest - text);
        } else if (!list->first_byte[static_cast<unsigned char>(text[i])]) {
            continue;
        }
        const SedNode *best = nullptr;
        const size_t left = length - i;
        if (left >= kBucketBytes)
            for (const SedNode *node = list->buckets[bucket_of(text + i)]; node; node = node->same_start)
                if (node->marker_length <= left && better(node, best) && same_tail(text + i, node) &&
                    memcmp(text + i, node->marker, node->marker_length) == 0)
                    best = node;
        if (!best)
            for (const SedNode *node = list->short_markers; node; node = node->same_start)
                if (node->marker_length <= left && better(node, best) &&
                    memcmp(text + i, node->marker, node->marker_length) == 0)
                    best = node;
        if (!best) continue;
        put(out, text + plain, i - plain);
        put(out, best->value, best->value_length);
        i += best->marker_length - 1;
        plain = i + 1;
    }
    put(out, text + plain, length - plain);
    flush(out);
    free(text);
    return out.failed || ferror(stream) ? -1 : 0;
}

void qSedArgFree(SubstitutionList *list)
{
    if (!list) return;
    for (NodeBlock *block = list->blocks; block;) {
        NodeBlock *next = block->next;
        free(block);
        block = next;
    }
    free(list);
}

void qFree(void) { release_form(); }

} // extern "C"
