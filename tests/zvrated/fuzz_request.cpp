// Any bytes as a rating request's target, through the same steps the
// service takes (take apart, unescape, look up, answer) over a small
// database; the answer must always be one whole, short HTTP answer.
#include "memdb.h"
#include "zvrRequest.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

zvrtest::Built *database()
{
    static zvrtest::MemDb db;
    static zvrtest::Built *built = nullptr;
    if (!built) {
        db.files["categories"] = "a 11\nb 33\n";
        db.files["a/domains"] = "casino.example\nexample\n";
        db.files["b/domains"] = "games.example\ncasino.example\n";
        db.files["b/urls"] = "casino.example/games\nnews.example/a/b?c\nx.example\n";
        built = new zvrtest::Built(db);
        if (built->rc != 0) abort();
    }
    return built;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvrtest::Built *built = database();
    char out[ZVR_ANSWER_SIZE];
    int status = 0;
    bool get = size == 0 || (data[0] & 1) == 0;
    size_t n = zvr_answer_request(built->index, get, reinterpret_cast<const char *>(data), size, size % 3 == 0, out,
                                  sizeof out, &status);
    if (n == 0 || n >= sizeof out || memcmp(out, "HTTP/1.1 ", 9) != 0) abort();
    if (status != 200 && status != 400 && status != 404 && status != 405 && status != 414) abort();
    if (memmem(out, n, "\r\n\r\n", 4) == nullptr) abort();
    return 0;
}
