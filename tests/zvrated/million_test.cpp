// One million generated entries: the service loads them, answers for
// them, and loads them again three times (SIGHUP) while client processes
// keep rating through the library's client; not one request may fail, and
// the last database loaded is the one answering. Bounded in requests and
// time; loopback only.
#include "process.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zvrtest;

namespace {

constexpr int kCategories = 10;
constexpr int kPerCategory = 100000;
constexpr int kUrls = 2000;
constexpr int kClients = 3;
constexpr int kMaxRequestsPerClient = 40000;
constexpr double kMaxSeconds = 60;

const int kService[kCategories] = {1, 3, 11, 14, 25, 33, 39, 46, 58, 61};

void host_name(char *out, size_t cap, int category, int i)
{
    snprintf(out, cap, "site%06d.c%d.example", i, category);
}

// The marker moves between two categories from one version to the next.
void write_lists(const std::string &dir, int version)
{
    std::string cats;
    for (int c = 0; c < kCategories; ++c) cats += "cat" + std::to_string(c) + " " + std::to_string(kService[c]) + "\n";
    write_db(dir, {{"categories", cats}});
    char name[64];
    for (int c = 0; c < kCategories; ++c) {
        std::string folder = dir + "/cat" + std::to_string(c);
        zvtest::run("mkdir -p '" + folder + "'");
        FILE *f = fopen((folder + "/domains").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "# generated\n");
        for (int i = 0; i < kPerCategory; ++i) {
            host_name(name, sizeof name, c, i);
            fprintf(f, "%s\n", name);
        }
        if (c == version % 2) fprintf(f, "marker.example\n");
        fclose(f);
        f = fopen((folder + "/urls").c_str(), "w");
        for (int i = 0; i < kUrls / kCategories; ++i) {
            host_name(name, sizeof name, (c + 1) % kCategories, i);
            fprintf(f, "%s/path%d\n", name, i);
        }
        fclose(f);
    }
}

struct Outcome {
    int outcome;
    uint32_t blk_c;
};

Outcome rate(uint16_t port, const char *host, const char *path)
{
    uint32_t address = htonl(INADDR_LOOPBACK);
    RatingRequest request{};
    struct UrlFilterConfig config {};
    request.vendor_id = "V";
    request.second_id = "S";
    request.extra_segment = "-";
    request.site_host = host;
    request.site_host_len = static_cast<uint32_t>(strlen(host));
    request.protocol = "0";
    request.server_host = "rating.zvguard.example";
    request.server_addr = &address;
    request.server_port = port;
    request.path = path;
    request.path_len = static_cast<int32_t>(strlen(path));
    config.url_rating_timeout = 5;
    RatingResult result;
    int outcome = zv_url_filter_zvufsaci_cmr(&request, &result, &config);
    return {outcome, result.blk_c};
}

// A client process: rates until the parent closes `stop` (or its bounds
// run out) and writes "requests failures" to `report`.
[[noreturn]] void client(uint16_t port, int stop, int report, unsigned seed)
{
    fcntl(stop, F_SETFL, O_NONBLOCK);
    auto start = std::chrono::steady_clock::now();
    long requests = 0, failures = 0;
    char host[64], path[32];
    std::string first_failure;
    while (requests < kMaxRequestsPerClient &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kMaxSeconds) {
        char c;
        if (read(stop, &c, 1) == 0) break;
        seed = seed * 1103515245u + 12345u;
        int cat = static_cast<int>((seed >> 8) % kCategories);
        int i = static_cast<int>((seed >> 12) % kPerCategory);
        uint32_t want;
        switch (requests % 4) {
        case 0: // an entry
            host_name(host, sizeof host, cat, i);
            snprintf(path, sizeof path, "/");
            want = static_cast<uint32_t>(kService[cat]);
            break;
        case 1: // a url entry beats its domain
            host_name(host, sizeof host, cat, i % (kUrls / kCategories));
            snprintf(path, sizeof path, "/path%d/x", i % (kUrls / kCategories));
            want = static_cast<uint32_t>(kService[(cat + kCategories - 1) % kCategories]);
            break;
        case 2: // unknown
            snprintf(host, sizeof host, "unknown%d.example", i);
            snprintf(path, sizeof path, "/");
            want = 0;
            break;
        default: // the marker: either version
            snprintf(host, sizeof host, "www.marker.example");
            snprintf(path, sizeof path, "/");
            want = 1000;
            break;
        }
        Outcome o = rate(port, host, path);
        bool ok = want == 0 ? (o.outcome == 0) :
                  want == 1000 ? (o.outcome == 1 && (o.blk_c == 1 || o.blk_c == 3)) :
                  (o.outcome == 1 && o.blk_c == want);
        ++requests;
        if (!ok) {
            if (failures == 0) first_failure = std::string(host) + path + " -> " + std::to_string(o.outcome) + "/" +
                                               std::to_string(o.blk_c);
            ++failures;
        }
    }
    char line[512];
    int n = snprintf(line, sizeof line, "%ld %ld %s\n", requests, failures, first_failure.c_str());
    ssize_t ignored = write(report, line, static_cast<size_t>(n));
    (void)ignored;
    _exit(0);
}

TEST(Million, LoadsAnswersAndReloadsUnderLoadWithoutAFailure)
{
    std::string db = zvtest::path("million");
    write_lists(db, 0);
    Program rated = start_zvrated(db);
    ASSERT_TRUE(rated.ok()) << rated.log();
    std::string first = rated.log();
    printf("first load: %s", first.substr(0, first.find('\n') + 1).c_str());
    ASSERT_NE(first.find(" 1000001 domains, 2000 urls"), std::string::npos) << first;

    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> clients;
    for (int k = 0; k < kClients; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            close(report[0]);
            client(rated.port(), stop[0], report[1], 77u + static_cast<unsigned>(k));
        }
        clients.push_back(pid);
    }
    close(stop[0]);
    close(report[1]);

    // Three reloads under load, each with the marker moved.
    for (int version = 1; version <= 3; ++version) {
        usleep(300000);
        write_lists(db, version);
        rated.signal(SIGHUP);
        EXPECT_TRUE(rated.wait_log(" ready: ", version + 1, 40)) << rated.log();
    }
    usleep(300000);
    close(stop[1]);

    long requests = 0, failures = 0;
    std::string text;
    char buf[2048];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    for (pid_t pid : clients) {
        int status;
        waitpid(pid, &status, 0);
    }
    size_t at = 0;
    for (int k = 0; k < kClients; ++k) {
        long r = 0, f = 0;
        char first_failure[400] = "";
        sscanf(text.c_str() + at, "%ld %ld %399[^\n]", &r, &f, first_failure);
        EXPECT_EQ(f, 0) << "client " << k << ": " << first_failure;
        requests += r;
        failures += f;
        at = text.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    printf("%ld requests during three reloads, %ld failed\n", requests, failures);
    EXPECT_GT(requests, 100);
    EXPECT_EQ(failures, 0);
    // Version 3 put the marker in the second category.
    EXPECT_EQ(rate(rated.port(), "marker.example", "/").blk_c, 3u);
    std::string log = rated.log();
    EXPECT_EQ(log.find("not loaded"), std::string::npos) << log;
    printf("%s", log.c_str());
    EXPECT_EQ(rated.stop(), 0);
}

} // namespace
