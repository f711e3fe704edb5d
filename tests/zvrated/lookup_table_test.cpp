// Lookups over a generated table of hosts against a plain model of the
// lookup rule, and against the digest of every answer as the index first
// gave them: a faster index must give the very same answers.
//
// Every scenario has a top-level label of its own ("t17"), so scenarios do
// not meet. A scenario is a host of 1 to 8 labels, at most one domain
// entry on the host or on one of its parents, perhaps a second one on the
// top-level label, and at most one urls entry on the host or one of its
// parents (above, below or on the rated name). Each host is asked in two
// spellings with six paths, with no path at all among them. Label lengths
// vary so that names and their parents take every length modulo 8.
#include "memdb.h"
#include "zvrIndex.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using zvrtest::Built;
using zvrtest::MemDb;

namespace {

// The categories, in the order of the mapping file: the model appends a
// name's service numbers in the order the build reads the files.
struct Category {
    const char *folder;
    int service;
};
constexpr Category kCategories[] = {{"c1", 11}, {"c2", 33}, {"c3", 46}, {"c4", 65}, {"c5", 8}};
constexpr int kCategoryCount = sizeof kCategories / sizeof kCategories[0];

struct Entry {
    int category;
    std::string host, path; // path unused for domain entries
};

// The lookup rule, written plainly over the entries: the longest name
// first, a urls entry of that name whose path is a prefix of the asked
// path at a "/" or "#" (or the whole path, or the empty path) wins, longest
// path first; else the nearest domain entry.
struct Model {
    std::map<std::string, std::vector<int>> domains;
    std::map<std::pair<std::string, std::string>, std::vector<int>> urls;
    std::set<std::string> url_hosts;

    static void add(std::vector<int> &v, int service)
    {
        for (int s : v)
            if (s == service) return;
        if (v.size() < 4) v.push_back(service);
    }

    void build(const std::vector<Entry> &domain_entries, const std::vector<Entry> &url_entries)
    {
        for (int c = 0; c < kCategoryCount; ++c) {
            for (const Entry &e : domain_entries)
                if (e.category == c) add(domains[e.host], kCategories[c].service);
            for (const Entry &e : url_entries)
                if (e.category == c) {
                    add(urls[{e.host, e.path}], kCategories[c].service);
                    url_hosts.insert(e.host);
                }
        }
    }

    static std::string strip_slashes(std::string p)
    {
        while (!p.empty() && p.back() == '/') p.pop_back();
        return p;
    }

    ZvrRating lookup(const std::string &host, const char *path) const
    {
        ZvrRating r{};
        std::string name;
        for (char c : host) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (name.empty() || name.size() > 255) return r;
        std::string p = path ? path : "";
        if (p.find('?') != std::string::npos) p.resize(p.find('?'));
        std::vector<std::string> cuts;
        cuts.push_back(strip_slashes(p));
        for (size_t i = p.size(); i-- > 0;)
            if (p[i] == '/' || p[i] == '#') cuts.push_back(strip_slashes(p.substr(0, i)));
        cuts.push_back("");
        const std::vector<int> *domain = nullptr;
        int domain_depth = 0;
        int depth = 0;
        for (size_t start = 0;;) {
            std::string suffix = name.substr(start);
            if (path && url_hosts.count(suffix)) {
                for (const std::string &cut : cuts) {
                    auto u = urls.find({suffix, cut});
                    if (u == urls.end()) continue;
                    r.match = ZVR_URL;
                    r.services_count = static_cast<int>(u->second.size());
                    for (size_t i = 0; i < u->second.size(); ++i) r.services[i] = static_cast<uint8_t>(u->second[i]);
                    r.depth = depth;
                    return r;
                }
            }
            auto d = domains.find(suffix);
            if (d != domains.end() && !domain) {
                domain = &d->second;
                domain_depth = depth;
            }
            size_t dot = name.find('.', start);
            if (dot == std::string::npos || dot + 1 >= name.size()) break;
            start = dot + 1;
            ++depth;
        }
        if (domain) {
            r.match = ZVR_DOMAIN;
            r.services_count = static_cast<int>(domain->size());
            for (size_t i = 0; i < domain->size(); ++i) r.services[i] = static_cast<uint8_t>((*domain)[i]);
            r.depth = domain_depth;
        }
        return r;
    }
};

std::string label(int scenario, int j)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t len = 1 + static_cast<size_t>(scenario * 7 + j * 3) % 12;
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kChars[static_cast<size_t>(scenario * 31 + j * 17 + static_cast<int>(i) * 5) % 38];
    if (s[0] == '-' || s[0] == '_') s[0] = 'q';
    return s;
}

// The name of the scenario's host with `drop` labels dropped.
std::string parent(const std::vector<std::string> &labels, size_t drop)
{
    std::string s;
    for (size_t j = drop; j < labels.size(); ++j) s += (s.empty() ? "" : ".") + labels[j];
    return s;
}

std::string shown(const ZvrRating &r)
{
    char b[96];
    snprintf(b, sizeof b, "%d %d %u,%u,%u,%u %d %d %u,%u,%u,%u", r.match, r.services_count, r.services[0], r.services[1],
             r.services[2], r.services[3], r.depth, r.domain_count, r.domain_services[0], r.domain_services[1],
             r.domain_services[2], r.domain_services[3]);
    return b;
}

struct Query {
    std::string host;
    const char *path; // null: no path at all
};

TEST(LookupTable, EveryLabelCountWithAndWithoutUrlsEntries)
{
    std::vector<Entry> domain_entries, url_entries;
    std::vector<Query> queries;
    const char *const kPaths[] = {nullptr, "", "p/q/r#s", "p/qr", "x?p/q", "P/Q/"};
    int scenario = 0;
    for (int labels = 1; labels <= 8; ++labels) {
        for (int rated = -1; rated < labels; ++rated) {       // labels dropped to the domain entry
            for (int urls = -1; urls < labels; ++urls) {      // labels dropped to the urls entry
                for (int top = 0; top < 2; ++top, ++scenario) { // a second entry on the top label
                    std::vector<std::string> name;
                    for (int j = 0; j + 1 < labels; ++j) name.push_back(label(scenario, j));
                    name.push_back("t" + std::to_string(scenario));
                    int c = scenario % kCategoryCount;
                    if (rated >= 0) domain_entries.push_back({c, parent(name, static_cast<size_t>(rated)), ""});
                    if (top) domain_entries.push_back({(c + 1) % kCategoryCount, parent(name, name.size() - 1), ""});
                    if (urls >= 0) {
                        // Every third scenario's urls entry is for the whole host.
                        const char *p = scenario % 3 == 0 ? "" : "p/q";
                        url_entries.push_back({(c + 2) % kCategoryCount, parent(name, static_cast<size_t>(urls)), p});
                    }
                    std::string host = parent(name, 0);
                    std::string loud;
                    for (char ch : host) loud += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
                    for (const char *p : kPaths) {
                        queries.push_back({host, p});
                        queries.push_back({loud + ".", p});
                    }
                }
            }
        }
    }
    // Long names, many labels and empty labels, under the first scenarios.
    std::string many;
    for (int i = 0; i < 120; ++i) many += "a.";
    for (const std::string &host : std::vector<std::string>
         {many + "t1", many + "t3", std::string(253, 'b') + ".t3", std::string(252, 'b') + ".t3",
          std::string(250, 'b') + ".t3.", "..t1", ".t3", "t3..", std::string(40, '.') + "t1"}) {
        queries.push_back({host, nullptr});
        queries.push_back({host, "p/q"});
    }

    MemDb db;
    for (const Category &c : kCategories) db.files["categories"] += std::string(c.folder) + " " + std::to_string(c.service) + "\n";
    for (const Entry &e : domain_entries) db.files[std::string(kCategories[e.category].folder) + "/domains"] += e.host + "\n";
    for (const Entry &e : url_entries)
        db.files[std::string(kCategories[e.category].folder) + "/urls"] += e.host + (e.path.empty() ? "" : "/" + e.path) + "\n";
    Built built(db);
    ASSERT_EQ(built.rc, 0) << built.error.text;
    ASSERT_EQ(built.index.header->skipped_lines, 0u);
    Model model;
    model.build(domain_entries, url_entries);

    // FNV-1a over every answer, in order.
    uint64_t digest = 0xcbf29ce484222325ull;
    int mismatches = 0;
    int kinds[3] = {0, 0, 0};
    int parent_hits = 0;
    for (const Query &q : queries) {
        ZvrRating got;
        zvr_lookup(built.index, q.host.data(), q.host.size(), q.path, q.path ? strlen(q.path) : 0, &got);
        std::string line = q.host + " /" + (q.path ? q.path : "(none)") + " " + shown(got) + "\n";
        for (char ch : line) digest = (digest ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
        kinds[got.match < 0 || got.match > 2 ? 0 : got.match]++;
        parent_hits += got.match != ZVR_NONE && got.depth > 0;
        std::string want = shown(model.lookup(q.host, q.path));
        if (shown(got) != want && ++mismatches <= 20)
            ADD_FAILURE() << q.host << " /" << (q.path ? q.path : "(no path)") << ": index " << shown(got) << ", model "
                          << want;
    }
    EXPECT_EQ(mismatches, 0);
    // The table holds every kind of answer, most of them many times.
    EXPECT_EQ(kinds[ZVR_NONE], 362);
    EXPECT_EQ(kinds[ZVR_DOMAIN], 4203);
    EXPECT_EQ(kinds[ZVR_URL], 2269);
    EXPECT_EQ(parent_hits, 5304);
    EXPECT_EQ(queries.size(), 6834u);
    // The digest of the answers as the first index gave them.
    EXPECT_EQ(digest, 0xdc2e48e572bc35f1ull) << std::hex << digest;
}

} // namespace
