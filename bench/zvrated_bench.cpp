// zvrated_bench: the rating service's figures.
//
//   zvrated_bench [--entries N] [--seconds S] [--no-wrk]
//   zvrated_bench --count [--entries N]
//
// Generates a database of N domain entries (default one million) in a
// private temporary folder, then prints:
//  - load time: the index built in-process and through the forked loader;
//  - memory: index bytes per entry;
//  - in-process lookups per second on one core (hits of a listed name,
//    hits of a parent domain, misses, urls entries);
//  - the service's own answer time (take apart, look up, write the answer);
//  - the library's rating client's whole exchange against the running
//    service over loopback, and the share of it the service takes;
//  - rated requests per second over loopback at 1 and 50 connections
//    (wrk, when installed).
// Everything runs on 127.0.0.1; the folder is removed at the end.
//
// With --count it builds the index, looks each kind's queries up once and
// exits: run under callgrind (bench/zvrated_callgrind.sh), each kind's
// lookups are dumped apart, so their instructions per lookup can be read
// without the build's.
#include "zvrIndex.h"
#include "zvrRequest.h"
#include "zvrServer.h"
#include "zvfilter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr int kCategories = 10;
const int kService[kCategories] = {1, 3, 11, 14, 25, 33, 39, 46, 58, 61};

void name_of(char *out, size_t cap, long i) { snprintf(out, cap, "site%07ld.c%ld.example", i, i % kCategories); }

void write_db(const std::string &dir, long entries, long urls)
{
    std::string cats;
    for (int c = 0; c < kCategories; ++c) cats += "cat" + std::to_string(c) + " " + std::to_string(kService[c]) + "\n";
    FILE *f = fopen((dir + "/categories").c_str(), "w");
    fputs(cats.c_str(), f);
    fclose(f);
    std::vector<FILE *> domains, url_files;
    for (int c = 0; c < kCategories; ++c) {
        std::string folder = dir + "/cat" + std::to_string(c);
        mkdir(folder.c_str(), 0755);
        domains.push_back(fopen((folder + "/domains").c_str(), "w"));
        url_files.push_back(fopen((folder + "/urls").c_str(), "w"));
    }
    char name[64];
    for (long i = 0; i < entries; ++i) {
        name_of(name, sizeof name, i);
        fprintf(domains[static_cast<size_t>(i % kCategories)], "%s\n", name);
    }
    for (long i = 0; i < urls; ++i) {
        name_of(name, sizeof name, i);
        fprintf(url_files[static_cast<size_t>((i + 1) % kCategories)], "%s/path%ld\n", name, i);
    }
    for (FILE *x : domains) fclose(x);
    for (FILE *x : url_files) fclose(x);
}

struct Query {
    std::string host, path;
};

void lookups(const ZvrIndex &index, const char *what, const std::vector<Query> &queries, double seconds)
{
    long n = 0, hits = 0;
    double start = now_s(), elapsed = 0;
    while ((elapsed = now_s() - start) < seconds) {
        for (const Query &q : queries) {
            ZvrRating r;
            zvr_lookup(index, q.host.data(), q.host.size(), q.path.data(), q.path.size(), &r);
            hits += r.match != ZVR_NONE;
        }
        n += static_cast<long>(queries.size());
    }
    printf("  %-34s %10.0f lookups/s  %7.1f ns each  (%.0f%% matched)\n", what, static_cast<double>(n) / elapsed,
           elapsed * 1e9 / static_cast<double>(n), 100.0 * static_cast<double>(hits) / static_cast<double>(n));
}

double client_exchange_us(uint16_t port, long entries, int count)
{
    uint32_t address = htonl(INADDR_LOOPBACK);
    char host[64];
    double start = now_s();
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        name_of(host, sizeof host, (i * 7919L) % entries);
        RatingRequest request{};
        struct UrlFilterConfig config {};
        request.vendor_id = "V";
        request.second_id = "S";
        request.user_id = "kid";
        request.extra_segment = "-";
        request.site_host = host;
        request.site_host_len = static_cast<uint32_t>(strlen(host));
        request.protocol = "0";
        request.server_host = "rating.zvguard.example";
        request.server_addr = &address;
        request.server_port = port;
        request.path = "/index.html";
        request.path_len = 11;
        config.url_rating_timeout = 3;
        RatingResult result;
        ok += zv_url_filter_zvufsaci_cmr(&request, &result, &config) == 1;
    }
    double us = (now_s() - start) * 1e6 / count;
    if (ok != count) printf("  (%d of %d ratings failed)\n", count - ok, count);
    return us;
}

void run_wrk(uint16_t port, const std::string &dir, int connections, int seconds, bool close_each)
{
    std::string script = dir + "/rate.lua";
    FILE *f = fopen(script.c_str(), "w");
    fprintf(f, "counter = 0\n"
               "request = function()\n"
               "  counter = counter + 1\n"
               "  local i = (counter * 7919) %% 1000000\n"
               "  local path = string.format(\"/N/V/S/kid/-/0/www.site%%07d.c%%d.example/80/index.html\", i, i %% 10)\n"
               "  return wrk.format(\"GET\", path)\n"
               "end\n");
    fclose(f);
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "wrk -t%d -c%d -d%ds %s -s %s http://127.0.0.1:%u/ 2>&1", connections > 1 ? 2 : 1,
             connections, seconds, close_each ? "-H 'Connection: close'" : "", script.c_str(), port);
    FILE *p = popen(cmd, "r");
    if (!p) return;
    char line[512];
    std::string rps = "?", latency = "?", errors = "0", socket_errors;
    while (fgets(line, sizeof line, p)) {
        char a[64];
        if (sscanf(line, " Requests/sec: %63s", a) == 1) rps = a;
        if (sscanf(line, " Latency %63s", a) == 1) latency = a;
        if (strstr(line, "Non-2xx")) errors = line;
        if (strstr(line, "Socket errors")) {
            line[strcspn(line, "\n")] = '\0';
            socket_errors = line;
        }
    }
    pclose(p);
    printf("  wrk, %2d connection%s, %-22s %10s requests/s  mean latency %s  non-2xx: %s\n", connections,
           connections > 1 ? "s" : " ", close_each ? "a connection each" : "kept alive", rps.c_str(), latency.c_str(),
           errors == "0" ? "0" : errors.c_str());
    if (!socket_errors.empty()) printf("    %s\n", socket_errors.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    long entries = 1000000;
    double seconds = 1.0;
    bool wrk = true;
    bool count_only = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--entries") == 0 && i + 1 < argc) entries = atol(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--no-wrk") == 0) wrk = false;
        else if (strcmp(argv[i], "--count") == 0) count_only = true;
        else {
            fprintf(stderr, "usage: zvrated_bench [--entries N] [--seconds S] [--no-wrk] [--count]\n");
            return 2;
        }
    }
    if (entries < 1000) entries = 1000;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvrated-bench.XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    std::string dir = templ;
    long urls = entries / 100;
    write_db(dir, entries, urls);
    printf("database: %ld domain entries, %ld urls entries, names like site0000001.c1.example\n", entries, urls);

    double t0 = now_s();
    unsigned char *block = nullptr;
    size_t size = 0;
    ZvrBuildError error;
    if (zvr_build_index_mem(zvr_folder_source(dir.c_str()), &block, &size, &error) != 0) {
        fprintf(stderr, "build failed: %s\n", error.text);
        return 1;
    }
    double build_s = now_s() - t0;
    ZvrIndex index;
    zvr_index_open(block, size, &index);
    const ZvrIndexHeader &h = *index.header;
    std::vector<Query> exact, parent, miss, url;
    char name[64];
    for (long k = 0; k < 4096; ++k) {
        long i = (k * 104729L) % entries;
        name_of(name, sizeof name, i);
        exact.push_back({name, "index.html"});
        parent.push_back({std::string("www.cdn.") + name, "a/b/index.html?x=1"});
        miss.push_back({"www.unlisted" + std::to_string(i) + ".example.org", "index.html"});
        long u = (k * 7919L) % urls;
        name_of(name, sizeof name, u);
        url.push_back({name, "path" + std::to_string(u) + "/page.html"});
    }
    if (count_only) {
        // One dump per kind; the first holds everything before it.
        struct Kind {
            const char *name;
            const std::vector<Query> *queries;
        } kinds[] = {{"listed", &exact}, {"parent", &parent}, {"unlisted", &miss}, {"url", &url}};
        for (const Kind &k : kinds) {
            CALLGRIND_ZERO_STATS;
            long hits = 0;
            for (const Query &q : *k.queries) {
                ZvrRating r;
                zvr_lookup(index, q.host.data(), q.host.size(), q.path.data(), q.path.size(), &r);
                hits += r.match != ZVR_NONE;
            }
            CALLGRIND_DUMP_STATS_AT(k.name);
            printf("%s: %zu lookups, %ld matched\n", k.name, k.queries->size(), hits);
        }
        free(block);
        std::string rm = "rm -rf '" + dir + "'";
        return system(rm.c_str()) == 0 ? 0 : 1;
    }
    double per_entry = static_cast<double>(size) / static_cast<double>(h.domain_entries + h.url_entries);
    printf("\nload and memory\n");
    printf("  index built in-process             %8.0f ms\n", build_s * 1e3);
    ZvrLoaded loaded;
    t0 = now_s();
    if (zvr_load_blocking(dir.c_str(), &loaded) == 0)
        printf("  index built by the forked loader    %8.0f ms (files read, child built, result mapped)\n",
               (now_s() - t0) * 1e3);
    printf("  index size                         %8zu bytes, %.1f bytes per entry (slots %.1f, arena %.1f)\n", size,
           per_entry, static_cast<double>(h.domain_slots + h.url_slots) * 8 / static_cast<double>(h.domain_entries + h.url_entries),
           static_cast<double>(h.arena_bytes) / static_cast<double>(h.domain_entries + h.url_entries));

    printf("\nin-process lookups, one core, block built in-process\n");
    lookups(index, "listed name", exact, seconds);
    lookups(index, "parent domain of www.cdn.NAME", parent, seconds);
    lookups(index, "unlisted, 4 labels", miss, seconds);
    lookups(index, "urls entry beating its domain", url, seconds);
    if (loaded.map) {
        printf("in-process lookups, one core, block as the service holds it (the loader's result copied to huge pages)\n");
        lookups(loaded.index, "listed name", exact, seconds);
        lookups(loaded.index, "parent domain of www.cdn.NAME", parent, seconds);
        lookups(loaded.index, "unlisted, 4 labels", miss, seconds);
        lookups(loaded.index, "urls entry beating its domain", url, seconds);
    }

    // The service's own work for one request: take apart, look up, answer.
    std::vector<std::string> targets;
    for (long k = 0; k < 4096; ++k) {
        long i = (k * 104729L) % entries;
        name_of(name, sizeof name, i);
        targets.push_back(std::string("/N/V/S/kid/-/0/www.") + name + "/80/index.html%3Fa%3D1");
    }
    long n = 0;
    double start = now_s(), elapsed;
    char out[ZVR_ANSWER_SIZE];
    while ((elapsed = now_s() - start) < seconds) {
        for (const std::string &t : targets) {
            int status;
            zvr_answer_request(index, true, t.data(), t.size(), false, out, sizeof out, &status);
        }
        n += static_cast<long>(targets.size());
    }
    double answer_us = elapsed * 1e6 / static_cast<double>(n);
    printf("\nthe service's answer (take apart, look up, write)  %.2f us\n", answer_us);

    // The running service.
    std::string port_file = dir + "/port";
    pid_t pid = fork();
    if (pid == 0) {
        ZvrOptions opt;
        opt.db = dir.c_str();
        opt.port = 0;
        opt.port_file = port_file.c_str();
        opt.max_connections = 256;
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) dup2(fd, 2);
        _exit(zvr_serve(opt));
    }
    unsigned port = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
        usleep(50000);
        FILE *pf = fopen(port_file.c_str(), "r");
        if (pf) {
            if (fscanf(pf, "%u", &port) != 1) port = 0;
            fclose(pf);
        }
    }
    if (port) {
        client_exchange_us(static_cast<uint16_t>(port), entries, 200); // warm up
        double exchange_us = client_exchange_us(static_cast<uint16_t>(port), entries, 3000);
        printf("the rating client's whole exchange (connect, send, read to close, parse)  %.1f us\n", exchange_us);
        printf("the service's answer is %.1f%% of the client's exchange\n", 100.0 * answer_us / exchange_us);
        if (wrk && system("command -v wrk >/dev/null 2>&1") == 0) {
            printf("\nrated requests over loopback (one service process, one core)\n");
            run_wrk(static_cast<uint16_t>(port), dir, 1, 5, false);
            run_wrk(static_cast<uint16_t>(port), dir, 50, 5, false);
            // As the router's client asks: one connection per rating.
            run_wrk(static_cast<uint16_t>(port), dir, 1, 5, true);
            run_wrk(static_cast<uint16_t>(port), dir, 50, 5, true);
        }
        kill(pid, SIGTERM);
    } else {
        printf("the service did not start\n");
        kill(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    free(block);
    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
