// The daemon in a small house (tests/kelpd/house.sh): a LAN client with no
// proxy settings, the router running kelpd behind the rules of
// installipt.sh install, and origin servers and the stand-in rating server
// in the internet namespace. What a family sees: allowed pages arrive byte
// for byte, blocked ones are the block page, TLS is spliced or refused with
// an alert, QUIC and IPv6 web traffic do not get past while filtering is
// on, and installipt.sh remove ends all of it.
#include "decision_fixture.h"
#include "zvbudget.h"
#include "zvfilter.h"
#include "house_support.h"
#include "zvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {

class House : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip_ = open_house(built_, rating_, "");
        if (!skip_.empty()) return;

        // The page every allowed fetch must bring back unchanged.
        std::mt19937 random(7);
        std::string blob(300000, '\0');
        for (char &c : blob) c = static_cast<char>(random());
        std::ofstream(house_dir() + "/www/blob.bin", std::ios::binary) << blob;
        std::ofstream(house_dir() + "/www/index.html") << "<p>the origin's own page</p>\n";

        ready_ = install() == 0;
        if (!ready_) skip_ = "installipt.sh install did not start kelpd";
    }

    static void TearDownTestSuite()
    {
        stop_kelpd();
        close_house(built_, rating_);
    }

    void SetUp() override
    {
        if (!ready_) GTEST_SKIP() << skip_;
    }

    static int install() { return filter("install"); }
    static int filter(const std::string &verb) { return installipt(verb, 3130); }

    // Every fetch is for a host never asked before, so that the rating
    // server's current answer decides it. The name leads to the origin
    // (the daemon forwards only where a decided name leads).
    static std::string fresh(const std::string &what, const std::string &address = "10.0.2.2")
    {
        return fresh_name(what, address);
    }

    static void rate_allowed() { rating_->reply(dectest::RatingServer::rated("")); }
    static void rate_gambling() { rating_->reply(dectest::RatingServer::rated("0b")); }

    static inline dectest::RatingServer *rating_ = nullptr;
    static inline bool built_ = false;
    static inline bool ready_ = false;
    static inline std::string skip_;
};

TEST_F(House, AllowedPageArrivesByteForByte)
{
    rate_allowed();
    std::string host = fresh("allowed");
    std::string got = house_dir() + "/got.bin";
    std::string status = in("lan", "curl -s --max-time 10 -o " + got + " -w %{http_code} -H \"Host: " + host +
                                       "\" http://10.0.2.2/blob.bin");
    EXPECT_EQ(status, "200");
    EXPECT_EQ(zvtest::read_file(got), zvtest::read_file(house_dir() + "/www/blob.bin"));
    EXPECT_GE(rating_->requests(), 1) << "the request was not rated: not intercepted?";
    EXPECT_NE(rating_->last_request().find(host), std::string::npos);
}

TEST_F(House, BlockedPageIsTheBlockPage)
{
    rate_gambling();
    std::string host = fresh("casino");
    std::string out = in("lan", "curl -s --max-time 10 -i -H \"Host: " + host + "\" http://10.0.2.2/poker");
    EXPECT_EQ(out.rfind("HTTP/1.1 403", 0), 0u) << out.substr(0, 300);
    EXPECT_NE(out.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_NE(out.find("This site is blocked"), std::string::npos);
    EXPECT_NE(out.find(host), std::string::npos);
    EXPECT_NE(out.find("Gambling"), std::string::npos);
    EXPECT_NE(out.find("10.0.1.2"), std::string::npos);
    EXPECT_EQ(out.find("the origin"), std::string::npos);
}

TEST_F(House, AllowedTlsHandshakeCompletesThroughTheSplice)
{
    rate_allowed();
    std::string host = fresh("tls-ok");
    std::string out = in("lan", "echo | timeout 10 openssl s_client -connect 10.0.2.2:443 -servername " + host);
    EXPECT_NE(out.find("Cipher is"), std::string::npos) << out;
    EXPECT_NE(out.find("CN = origin.test"), std::string::npos) << "not the origin's own certificate";
    EXPECT_NE(rating_->last_request().find(host), std::string::npos);
}

TEST_F(House, BlockedTlsHandshakeIsRefusedWithAnAlert)
{
    rate_gambling();
    std::string host = fresh("tls-bad");
    std::string out = in("lan", "echo | timeout 10 openssl s_client -connect 10.0.2.2:443 -servername " + host);
    EXPECT_EQ(out.find("Cipher is TLS"), std::string::npos) << out;
    EXPECT_NE(out.find("alert access denied"), std::string::npos) << out;
    EXPECT_EQ(out.find("CN = origin.test"), std::string::npos);
}

// The router's own web interface (where parents reach the settings page)
// is reached directly, not through the filter.
TEST_F(House, RoutersOwnAddressIsNotIntercepted)
{
    int web = -1;
    {
        InNamespace router("router");
        ASSERT_TRUE(router.ok());
        web = bound(AF_INET, SOCK_STREAM, "10.0.1.1", 80);
    }
    ASSERT_GE(web, 0);
    rate_gambling();
    int before = rating_->requests();
    pid_t client = fork();
    if (client == 0) {
        InNamespace lan("lan");
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        inet_pton(AF_INET, "10.0.1.1", &a.sin_addr);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        static const char request[] = "GET / HTTP/1.1\r\nHost: router.lan\r\n\r\n";
        if (rc == 0) send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        sleep(2);
        _exit(rc == 0 ? 0 : 1);
    }
    ASSERT_TRUE(readable(web, 5000)) << "the router's port 80 was not reached";
    int conn = accept(web, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(readable(conn, 5000));
    char got[64] = {};
    EXPECT_GT(recv(conn, got, sizeof got - 1, 0), 0);
    EXPECT_EQ(std::string(got).rfind("GET / HTTP/1.1", 0), 0u) << "not the client's own request";
    close(conn);
    close(web);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_EQ(rating_->requests(), before);
}

// While filtering is on, a QUIC datagram and an IPv6 connection from the
// LAN do not reach the internet; other UDP does (the path is there), and
// after installipt.sh remove all of it goes straight through. (UDP 53 is
// no longer "other UDP": it goes to the router's own DNS.)
TEST_F(House, QuicAndIPv6StayOutUntilRemove)
{
    int quic = -1, other = -1;
    {
        InNamespace inet("inet");
        ASSERT_TRUE(inet.ok());
        quic = bound(AF_INET, SOCK_DGRAM, "10.0.2.2", 443);
        other = bound(AF_INET, SOCK_DGRAM, "10.0.2.2", 9999);
    }
    ASSERT_GE(quic, 0);
    ASSERT_GE(other, 0);
    auto send_udp = [](uint16_t port) {
        InNamespace lan("lan");
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "10.0.2.2", &a.sin_addr);
        sendto(fd, "quic?", 5, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
    };
    auto drain = [](int fd) {
        char b[16];
        while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    };
    const std::string v6 = "curl -s -g --max-time 3 -o /dev/null -w %{http_code} http://[fd00:2::2]/index.html";

    send_udp(443);
    send_udp(9999);
    EXPECT_FALSE(readable(quic, 500)) << "a QUIC datagram got past the router";
    EXPECT_TRUE(readable(other, 2000)) << "no UDP at all crosses the router";
    EXPECT_NE(in("lan", v6), "200") << "IPv6 web traffic got past the router";
    drain(other);

    ASSERT_EQ(filter("remove"), 0);
    send_udp(443);
    EXPECT_TRUE(readable(quic, 2000)) << "remove left the QUIC drop in place";
    EXPECT_EQ(in("lan", v6), "200") << "remove left the IPv6 drop in place";
    // Not intercepted any more: a blocked rating no longer matters, the
    // origin answers itself.
    rate_gambling();
    int before = rating_->requests();
    std::string out = in("lan", "curl -s --max-time 10 -H \"Host: " + fresh("after") + "\" http://10.0.2.2/index.html");
    EXPECT_EQ(out, "<p>the origin's own page</p>\n");
    EXPECT_EQ(rating_->requests(), before);
    close(quic);
    close(other);

    // And back on: the interception returns at once.
    ASSERT_EQ(install(), 0);
    out = in("lan", "curl -s --max-time 10 -H \"Host: " + fresh("again") + "\" http://10.0.2.2/index.html");
    EXPECT_NE(out.find("This site is blocked"), std::string::npos) << out.substr(0, 200);
}

// Daily time in the house: a Games budget of two minutes for every device,
// used up (the minutes counted as the daemon counts them), refuses a Games
// site the LAN client asks for with the page in words and a TLS handshake
// with the alert, while News and a device's connectivity check stay open;
// minutes added today open Games again.
TEST_F(House, DailyTimeUsedUpRefusesGamesInWordsAndTimeAddedOpensIt)
{
    const std::string set = tree() + "/bin/zvcfg -f " + zvtest::path("etc/zv.conf") + " ";
    char scope[8];
    snprintf(scope, sizeof scope, "%02d", static_cast<int>(gZvUrlFilterDefinedCatMap[0x21]));
    ASSERT_EQ(zvtest::run(set + "set time_budgets default_budget_0 '2 2 2 2 2 2 2;" + scope + "'"), 0);
    zvtest::write_file("etc/TZ", "UTC0\n");
    pid_t pid = static_cast<pid_t>(atoi(zvtest::read_file(zvtest::path("var/run/kelpd.pid")).c_str()));
    ASSERT_GT(pid, 1);
    auto reload = [&]() {
        kill(pid, SIGHUP);
        usleep(500000);
    };
    reload();
    auto get = [&](const std::string &host) {
        return in("lan", "curl -s --max-time 10 -i -H \"Host: " + host + "\" http://10.0.2.2/index.html");
    };
    rating_->reply(dectest::RatingServer::rated("21")); // Games
    EXPECT_EQ(get(fresh("games")).rfind("HTTP/1.1 200", 0), 0u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(zv_budget_count(-1, 1, time(nullptr)), 0);

    std::string refused = get(fresh("games"));
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused.substr(0, 300);
    EXPECT_NE(refused.find("Today&#39;s time for Games is used up: 2 of 2 minutes. It comes back tomorrow at 00:00."),
              std::string::npos)
        << refused;
    std::string tls = in("lan", "echo | timeout 10 openssl s_client -connect 10.0.2.2:443 -servername " + fresh("games"));
    EXPECT_NE(tls.find("alert access denied"), std::string::npos) << tls;
    std::ofstream(zvtest::path("etc/hosts"), std::ios::app) << "10.0.2.2 connectivitycheck.gstatic.com\n";
    EXPECT_EQ(get("connectivitycheck.gstatic.com").rfind("HTTP/1.1 200", 0), 0u) << "a background host";
    rating_->reply(dectest::RatingServer::rated("2e")); // News
    EXPECT_EQ(get(fresh("news")).rfind("HTTP/1.1 200", 0), 0u) << "News is outside the budget";

    rating_->reply(dectest::RatingServer::rated("21"));
    ASSERT_EQ(zv_budget_add(-1, 0, 15, time(nullptr)), 0);
    EXPECT_EQ(get(fresh("games")).rfind("HTTP/1.1 200", 0), 0u) << "15 minutes added";

    // The other cases run without budgets.
    zvtest::run(set + "del time_budgets default_budget_0");
    reload();
}

}  // namespace
