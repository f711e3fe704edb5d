// The zvclient tool, run as its own process against the private root:
// one transcript of commands, their output and exit statuses, compared
// byte for byte with the golden file (ZVCLIENT_UPDATE_GOLDEN=1 rewrites it).
#include "zvClientInfo.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

struct ToolRun {
    std::string out;
    int status;
};

ToolRun run_tool(const std::string &args)
{
    std::string command = std::string(ZVCLIENT_TOOL) + " " + args + " 2>&1";
    ToolRun r{"", -1};
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override { zvtest::remove_file("var/run/zvclients.tbl"); }
};

TEST_F(Tool, Transcript)
{
    const std::vector<std::string> steps = {
        "list",
        "add 192.168.1.10 aa:bb:cc:dd:ee:01 laptop",
        "add 192.168.1.11 AA:BB:CC:DD:EE:02",
        "add 192.168.1.12 aa:bb:cc:dd:ee:03 phone",
        "list",
        "login aa:bb:cc:dd:ee:01 kid 3",
        "login aa:bb:cc:dd:ee:02 Parents -1 --fixed 3600",
        "login aa:bb:cc:dd:ee:03 teen 9 --fixed 0",
        "list",
        "logout aa:bb:cc:dd:ee:03",
        "bypass aa:bb:cc:dd:ee:03 900",
        "add 192.168.1.10 aa:bb:cc:dd:ee:03 phone2",
        "list",
        "remove aa:bb:cc:dd:ee:02",
        "remove aa:bb:cc:dd:ee:02",
        "logout aa:bb:cc:dd:ee:09",
        "login aa:bb:cc:dd:ee:09 kid 1",
        "bypass aa:bb:cc:dd:ee:09 10",
        "list",
        // Bad input: message on standard error, exit status 2.
        "",
        "frobnicate",
        "list extra",
        "add 192.168.1.300 aa:bb:cc:dd:ee:04",
        "add 0.0.0.0 aa:bb:cc:dd:ee:04",
        "add 192.168.1.13 aa:bb:cc:dd:ee",
        "add 192.168.1.13 aa-bb-cc-dd-ee-04",
        "add 192.168.1.13 aa:bb:cc:dd:ee:0g",
        "add 192.168.1.13 00:00:00:00:00:00",
        "add 192.168.1.13 aa:bb:cc:dd:ee:04 'two words'",
        "add 192.168.1.13 aa:bb:cc:dd:ee:04 host extra",
        "add 192.168.1.13",
        "login aa:bb:cc:dd:ee:01 kid",
        "login aa:bb:cc:dd:ee:01 kid x",
        "login aa:bb:cc:dd:ee:01 kid 32768",
        "login aa:bb:cc:dd:ee:01 kid 1 --fixed",
        "login aa:bb:cc:dd:ee:01 kid 1 --fixed -5",
        "login aa:bb:cc:dd:ee:01 kid 1 --idle 5",
        "login aa:bb:cc:dd:ee:01 0123456789012345678901234567890123 1",
        "bypass aa:bb:cc:dd:ee:01",
        "bypass aa:bb:cc:dd:ee:01 12s",
        "remove",
        "logout",
        "list",
    };
    std::string transcript;
    for (const std::string &s : steps) {
        ToolRun r = run_tool(s);
        transcript += "$ zvclient" + (s.empty() ? "" : " " + s) + "\n" + r.out + "[exit " + std::to_string(r.status) + "]\n";
    }
    const std::string golden_path = std::string(ZVCLIENT_GOLDEN_DIR) + "/tool.txt";
    if (getenv("ZVCLIENT_UPDATE_GOLDEN")) {
        FILE *f = fopen(golden_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(transcript.data(), 1, transcript.size(), f);
        fclose(f);
    }
    EXPECT_EQ(transcript, zvtest::read_file(golden_path));
}

TEST_F(Tool, ChangesAreTheLibrarysRecords)
{
    // What the tool writes is what the filter library's calls read.
    ASSERT_EQ(run_tool("add 10.1.2.3 02:00:00:00:00:07 pc").status, 0);
    int32_t before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(run_tool("login 02:00:00:00:00:07 kid 4 --fixed 1200").status, 0);
    uint32_t a;
    inet_pton(AF_INET, "10.1.2.3", &a);
    uint8_t mac[6];
    ASSERT_EQ(IP_MAC(&a, mac), 0);
    const uint8_t expected[6] = {2, 0, 0, 0, 0, 7};
    EXPECT_EQ(memcmp(mac, expected, 6), 0);
    ClientRecord r;
    ASSERT_EQ(zvci_GetClient(mac, &r), 0);
    EXPECT_STREQ(r.user_name, "kid");
    EXPECT_EQ(r.user_index, 4);
    EXPECT_EQ(r.login_limited, 1);
    EXPECT_EQ(r.login_duration, 1200);
    EXPECT_GE(r.login_time, before);

    ASSERT_EQ(run_tool("login 02:00:00:00:00:07 kid 4").status, 0);
    ASSERT_EQ(zvci_GetClient(mac, &r), 0);
    EXPECT_EQ(r.login_limited, 0);
    EXPECT_EQ(r.login_duration, 0);

    ASSERT_EQ(run_tool("bypass 02:00:00:00:00:07 600").status, 0);
    ASSERT_EQ(zvci_GetClient(mac, &r), 0);
    EXPECT_EQ(r.bypass_active, 1);
    EXPECT_EQ(r.login_duration, 600);
    EXPECT_GE(r.bypass_end_time, before + 600);

    EXPECT_EQ(zvci_CleanParentalbyName("kid"), 1);
    EXPECT_EQ(run_tool("list").out, "10.1.2.3 02:00:00:00:00:07 pc - -\n");
}

} // namespace
