// TQInit refuses while another station holds the station lock.
#include <gtest/gtest.h>

#include <cstring>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "tests/support/fake_sql_server.h"

namespace {

TEST(LockRefusalTest, TQInitRefusesWhileAnotherStationHoldsTheLock) {
    kvtq::testing::FakeSqlServer server;
    auto first_station_db = server.Connect();
    auto our_db = server.Connect();

    kvtq::client::TKVMQTT first_station;
    first_station.LockSingleLink("Shop 1", first_station_db->Handle());
    ASSERT_FALSE(first_station.StationLocked);

    SetSingleLink("Shop 1", our_db->Handle());
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TQInit(out), 0);
    EXPECT_STREQ(out, kvtq::platform::Utf8ToAnsi("其他点已启动本服务，本机不再启动").c_str());

    // The lock ends with the first station's connection; the next test takes it.
    first_station_db->Close();
    SetSingleLink("Shop 1", our_db->Handle());
    EXPECT_FALSE(kvtq::client::ClientInstance->StationLocked);
    _SetSingleLinkX(0);
}

}  // namespace
