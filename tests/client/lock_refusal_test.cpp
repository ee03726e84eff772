// TQInit refuses while another station holds the station lock.
#include <gtest/gtest.h>

#include <cstring>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "tests/support/client_access.h"
#include "tests/support/fake_sql_server.h"

using kvtq::client::TKVMQTTTestAccess;

namespace {

TEST(LockRefusalTest, TQInitRefusesWhileAnotherStationHoldsTheLock) {
    kvtq::testing::FakeSqlServer server;
    auto first_station_db = server.Connect();
    auto our_db = server.Connect();

    kvtq::client::TKVMQTT first_station;
    first_station.LockSingleLink("Shop 1", first_station_db->Handle());
    ASSERT_FALSE(TKVMQTTTestAccess::StationLocked(first_station));

    SetSingleLink("Shop 1", our_db->Handle());
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TQInit(out), 0);
    // 其他点已启动本服务，本机不再启动
    EXPECT_STREQ(out,
                 "\xC6\xE4\xCB\xFB\xB5\xE3\xD2\xD1\xC6\xF4\xB6\xAF\xB1\xBE\xB7\xFE\xCE\xF1"
                 "\xA3\xAC\xB1\xBE\xBB\xFA\xB2\xBB\xD4\xD9\xC6\xF4\xB6\xAF");

    // The lock ends with the first station's connection; the next test takes it.
    first_station_db->Close();
    SetSingleLink("Shop 1", our_db->Handle());
    EXPECT_FALSE(TKVMQTTTestAccess::StationLocked(*kvtq::client::ClientInstance));
    _SetSingleLinkX(0);
}

}  // namespace
