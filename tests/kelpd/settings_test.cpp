// The daemon's own settings: the store's module "kelpd", then the command
// line over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelpd_fixture.h"
#include "kelpd_settings.h"
#include "zvtest.h"

using namespace kelpdtest;

namespace {

TEST(KelpdSettings, DefaultsSuitARouter)
{
    KelpdSettings s;
    kelpd_settings_defaults(&s);
    EXPECT_STREQ(s.listen_address, "") << "the LAN interface's address, never every interface";
    EXPECT_STREQ(s.lan_interface, "br0");
    EXPECT_EQ(s.proxy_port, 3128);
    EXPECT_EQ(s.http_port, 3129);
    EXPECT_EQ(s.tls_port, 3130);
    EXPECT_EQ(s.deciders, 4);
    EXPECT_EQ(s.max_connections, 512);
}

TEST(KelpdSettings, StoreValuesInRangeAreTakenOthersDefault)
{
    struct Case {
        const char *key;
        const char *value;
        bool taken;
    } cases[] = {
        {"proxy_port", "8118", true},     {"proxy_port", "70000", false}, {"proxy_port", "80x", false},
        {"deciders", "32", true},         {"deciders", "0", false},       {"deciders", " 7 ", true},
        {"max_connections", "4096", true}, {"max_connections", "4097", false},
        {"listen_address", "192.168.1.1", true}, {"listen_address", "192.168.1", false},
        {"listen_address", "", true},     {"lan_interface", "br-lan", true},
        {"lan_interface", "an-interface-name-far-too-long", false},
        {"connect_timeout", "-1", false}, {"head_timeout", "300", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        write_store({{std::string("kelpd.") + c.key, c.value}});
        KelpdSettings s;
        int defaulted = kelpd_settings_load(&s, zvtest::path("etc/zv.conf").c_str());
        // Every other key is absent: 21 of the 22 stored keys default.
        EXPECT_EQ(defaulted, c.taken ? 21 : 22);
    }
    write_store({{"kelpd.proxy_port", "8118"}, {"kelpd.idle_timeout", "30"}});
    KelpdSettings s;
    kelpd_settings_load(&s, zvtest::path("etc/zv.conf").c_str());
    EXPECT_EQ(s.proxy_port, 8118);
    EXPECT_EQ(s.idle_timeout, 30);
    EXPECT_EQ(kelpd_settings_load(&s, zvtest::path("etc/none.conf").c_str()), -1);
    EXPECT_EQ(s.proxy_port, 3128);
}

TEST(KelpdSettings, CommandLineOverridesAndRefusesWhatItDoesNotKnow)
{
    KelpdSettings s;
    kelpd_settings_defaults(&s);
    std::vector<std::string> good = {"kelpd", "-f", "--proxy_port=0", "--listen_address=127.0.0.1", "--deciders=2"};
    std::vector<char *> argv;
    for (std::string &a : good) argv.push_back(a.data());
    ASSERT_EQ(kelpd_settings_args(&s, static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(s.proxy_port, 0);
    EXPECT_STREQ(s.listen_address, "127.0.0.1");
    EXPECT_EQ(s.deciders, 2);
    for (std::string bad : {"--no_such=1", "--deciders=99", "proxy_port=1", "--listen_address=host.example"}) {
        std::string prog = "kelpd";
        char *v[] = {prog.data(), bad.data()};
        EXPECT_EQ(kelpd_settings_args(&s, 2, v), -1) << bad;
    }
}

} // namespace
