// Fuzzes the service's own reading of a connection: the llhttp callbacks
// that gather a target across reads, bound the headers and pause after
// each request, and the loop's handling of what follows (pipelined
// requests, keep-alive, 400/414). The loop's code is compiled in whole;
// the input is fed to one connection record in pieces whose sizes the
// input chooses, as the network would deliver it, and each answer must be
// one short HTTP answer of a status the service gives.
#include "memdb.h"

#include "../../zvrated/zvrServer.cpp"

namespace {

zvrtest::Built *database()
{
    static zvrtest::MemDb db;
    static zvrtest::Built *built = nullptr;
    if (!built) {
        db.files["categories"] = "a 11\nb 33\n";
        db.files["a/domains"] = "casino.example\nexample\n";
        db.files["b/urls"] = "casino.example/games\n";
        built = new zvrtest::Built(db);
        if (built->rc != 0) abort();
    }
    return built;
}

void check_answer(const Conn &c)
{
    if (c.out_len == 0 || c.out_len > sizeof c.out || memcmp(c.out, "HTTP/1.1 ", 9) != 0) abort();
    int status = atoi(c.out + 9);
    if (status != 200 && status != 400 && status != 404 && status != 405 && status != 414) abort();
    if (memmem(c.out, c.out_len, "\r\n\r\n", 4) == nullptr) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZvrOptions opt;
    static Loop *loop = nullptr;
    static Conn *c = nullptr;
    if (!loop) {
        settings_init();
        loop = new Loop(opt);
        loop->db.index = database()->index;
        c = static_cast<Conn *>(calloc(1, sizeof(Conn)));
    }
    if (size < 1) return 0;
    size_t piece = data[0] % 64 + 1; // bytes per read
    ++data;
    --size;

    memset(c, 0, sizeof *c);
    c->fd = -1;
    llhttp_init(&c->parser, HTTP_REQUEST, &g_settings);
    c->parser.data = c;
    loop->start_reading(*c, 0);
    int answers = 0;
    size_t at = 0;
    while (at < size && c->state == State::reading) {
        // As on_readable: into the room after what is buffered.
        if (c->in_off >= c->in_len) c->in_off = c->in_len = 0;
        size_t room = sizeof c->in - c->in_len;
        size_t n = size - at < piece ? size - at : piece;
        if (n > room) n = room;
        if (n == 0) abort(); // a reading connection always has room
        memcpy(c->in + c->in_len, data + at, n);
        at += n;
        c->in_len += n;
        loop->parse(*c);
        // As on_writable, with every byte sent at once.
        while (c->state == State::writing) {
            check_answer(*c);
            if (++answers > 10000) abort();
            if (!c->keep_alive) {
                c->state = State::draining;
                break;
            }
            loop->start_reading(*c, 0);
            if (c->in_off < c->in_len) loop->parse(*c);
        }
        if (c->target_len > sizeof c->target || c->header_bytes > kMaxHeaderBytes + sizeof c->in) abort();
    }
    return 0;
}
