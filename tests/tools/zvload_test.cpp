// zvload publishes the store into the shared record exactly as the daemon's
// loader does: another process (this test) then reads what it published.
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvtest.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun zvload(const std::string &args)
{
    std::string out_file = zvtest::path("zvload.out");
    std::string command = std::string(ZV_TEST_EMULATOR) + " '" + ZVLOAD_TOOL + "' " + args + " > '" + out_file + "'";
    int status = zvtest::run(command);
    return {status, zvtest::read_file(out_file)};
}

void make_store(const std::vector<std::pair<std::string, std::string>> &keys)
{
    zvcfg_handle *h = zvcfg_open(zvtest::path("etc/zv.conf").c_str(), 1);
    ASSERT_NE(h, nullptr);
    for (const auto &[key, value] : keys) {
        std::string module = "url_filtering", name = key;
        size_t dot = key.find('.');
        if (dot != std::string::npos) {
            module = key.substr(0, dot);
            name = key.substr(dot + 1);
        }
        ASSERT_EQ(zvcfg_set_param_value(h, module.c_str(), name.c_str(), value.c_str(), 0), 0);
    }
    zvcfg_flush(h);
    zvcfg_close(h);
}

class Zvload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVTEST_REQUIRE_PRIVATE_IPC();
        zvtest::clear_ipc();
        zvtest::remove_file("etc/zv.conf");
    }
};

TEST_F(Zvload, MissingStorePublishesTheBuiltInDefaults)
{
    ToolRun r = zvload("");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(": the store cannot be opened, every setting took its default\n"), std::string::npos)
        << r.out;

    struct UrlFilterConfig c;
    ASSERT_EQ(CopyUrlConfToLocal(&c), 0);
    EXPECT_EQ(c.url_filter_enable, 1);
    EXPECT_EQ(c.url_cache_size, 500);
    EXPECT_STREQ(c.url_filter_host, ZV_RATING_HOST_DEFAULT);
    EXPECT_STREQ(c.hw_vendor_id, "");
}

TEST_F(Zvload, PublishedRecordIsWhatAnotherProcessReads)
{
    std::vector<std::pair<std::string, std::string>> keys = {
        {"vendor_id", "V1"}, {"second_id", "S2"}, {"user_id", "U3"}, {"origin_protocol", "0"},
        {"url_filter_host", "127.0.0.1"}, {"url_filter_enable", "1"}, {"url_filter_host_port", "10080"},
        {"drtr_mode", "1"}, {"deny_on_error", "1"}, {"url_cache_size", "64"},
        {"url_cache_expire_time", "600"}, {"url_rating_timeout", "5"}, {"proxy.proxy_enable", "0"},
        {"proxy.proxy_host", "p"}, {"proxy.proxy_port", "3128"}, {"proxy.proxy_username", "u"},
        {"proxy.proxy_password", "pw"}, {"hardwareinfo.vendor_id", "HW"}, {"hardwareinfo.box_ip", "10.0.0.1"},
        {"idle_timeout", "900"}, {"per_user_setting", "1"}, {"default_category_preset", "2"},
        {"default_schedule_day_0", "1"}, {"default_schedule_time_start_0", "16"},
        {"default_schedule_time_end_0", "35"}, {"user1_name", "kid"}, {"user1_status", "1"},
        {"user1_category_preset", "5"}, {"user1_category_custom", "5152"},
    };
    make_store(keys);
    ToolRun r = zvload("");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(": every setting as stored\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("user1 name=kid status=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("services=59"), std::string::npos) << r.out;

    struct UrlFilterConfig c;
    ASSERT_EQ(CopyUrlConfToLocal(&c), 0);
    EXPECT_STREQ(c.vendor_id, "V1");
    EXPECT_STREQ(c.second_id, "S2");
    EXPECT_EQ(c.url_filter_host_port, 10080);
    EXPECT_EQ(c.url_cache_size, 64);
    EXPECT_EQ(c.idle_timeout, 900);
    EXPECT_EQ(c.per_user_setting, 1);
    EXPECT_STREQ(c.default_profile.service_list, "03090e19");
    EXPECT_EQ(c.default_profile.schedule[6 + 2], 0xFF); // Monday 08:00
    EXPECT_STREQ(c.users[1].name, "kid");
    EXPECT_EQ(c.users[1].profile.category_flags[51], 1);
    EXPECT_STREQ(c.hw_vendor_id, "HW");
    EXPECT_STREQ(c.box_ip, "10.0.0.1");
}

TEST_F(Zvload, SettingsThatTookTheirDefaultsAreCounted)
{
    make_store({{"url_filter_enable", "1"}, {"url_cache_size", "0"}});
    ToolRun r = zvload("");
    EXPECT_EQ(r.status, 1);
    // 22 global keys, two present, one of them rejected.
    EXPECT_NE(r.out.find(": 21 settings took their defaults (absent from the store or out of range)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Zvload, OneSettingThatTookItsDefaultIsNotAStoreThatCannotBeOpened)
{
    // The loader answers -1 here too, as for a store it cannot open.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"vendor_id", "V1"}, {"second_id", "S2"}, {"user_id", "U3"}, {"origin_protocol", "0"},
        {"url_filter_host", "127.0.0.1"}, {"url_filter_enable", "1"}, {"url_filter_host_port", "10080"},
        {"drtr_mode", "1"}, {"deny_on_error", "1"}, {"url_cache_size", "64"},
        {"url_cache_expire_time", "600"}, {"url_rating_timeout", "5"}, {"proxy.proxy_enable", "0"},
        {"proxy.proxy_host", "p"}, {"proxy.proxy_port", "3128"}, {"proxy.proxy_username", "u"},
        {"proxy.proxy_password", "pw"}, {"hardwareinfo.vendor_id", "HW"}, {"hardwareinfo.box_ip", "10.0.0.1"},
        {"idle_timeout", "30"}, {"per_user_setting", "1"}, {"default_category_preset", "2"},
    };
    make_store(keys);
    ToolRun r = zvload("");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(": 1 setting took its default (absent from the store or out of range)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Zvload, RefusesOptions)
{
    EXPECT_EQ(zvload("-x 2>/dev/null").status, 2);
    EXPECT_EQ(zvload("a b 2>/dev/null").status, 2);
}

} // namespace

// A foreign segment under the record's key: the loader can publish nothing,
// and the tool says so instead of counting a default.
TEST(ZvloadRecord, ARecordThatCannotBeReachedIsSaidAndExitsAsAStoreThatCannotBeOpened)
{
    ZVTEST_REQUIRE_PRIVATE_IPC();
    zvtest::clear_ipc();
    make_store({{"url_filter_enable", "1"}});
    int id = shmget(ZV_CONF_SHM_KEY, 100, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    ToolRun r = zvload("");
    shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(": nothing published, the shared configuration record (segment 1924) cannot be reached\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("took"), std::string::npos) << r.out;
}
