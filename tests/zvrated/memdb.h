// A rating database held in memory (file name -> bytes), as a build
// source for tests and fuzzers, and a writer that puts one on disk.
#ifndef ZVRATED_TEST_MEMDB_H
#define ZVRATED_TEST_MEMDB_H

#include "zvrIndex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

namespace zvrtest {

struct MemDb {
    std::map<std::string, std::string> files;

    static const char *open(void *context, const char *relative, size_t *size, int *error)
    {
        MemDb *db = static_cast<MemDb *>(context);
        auto it = db->files.find(relative);
        if (it == db->files.end()) {
            *error = ENOENT;
            return nullptr;
        }
        *size = it->second.size();
        return it->second.data();
    }
    static void release(void *, const char *, size_t) {}

    ZvrSource source()
    {
        ZvrSource s;
        s.open = open;
        s.release = release;
        s.context = this;
        return s;
    }
};

// A built index that frees its block.
struct Built {
    unsigned char *block = nullptr;
    size_t size = 0;
    ZvrIndex index{};
    int rc = -1;
    ZvrBuildError error{};

    explicit Built(MemDb &db)
    {
        rc = zvr_build_index_mem(db.source(), &block, &size, &error);
        if (rc == 0) rc = zvr_index_open(block, size, &index);
    }
    ~Built() { free(block); }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;

    ZvrRating lookup(const std::string &host, const std::string &path = "") const
    {
        ZvrRating r;
        zvr_lookup(index, host.data(), host.size(), path.data(), path.size(), &r);
        return r;
    }
};

} // namespace zvrtest

#endif
