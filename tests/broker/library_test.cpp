// libmosquitto's start-up and shut-down around the whole broker suite, as the
// library does at load and unload.
#include <gtest/gtest.h>

#include "broker/mqttclass.h"

namespace {

class BrokerLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { kvtq::broker::InitializeBrokerLibrary(); }
    void TearDown() override { kvtq::broker::FinalizeBrokerLibrary(); }
};

::testing::Environment* const broker_environment =
    ::testing::AddGlobalTestEnvironment(new BrokerLibraryEnvironment);

TEST(BrokerLibrary, StartUpInitialisesLibmosquittoAndInstallsTheNullSink) {
    EXPECT_TRUE(kvtq::broker::MosquittoLibReady);
    EXPECT_EQ(kvtq::broker::MQTTLogProc.load(), &kvtq::broker::NullLogProc);
}

}  // namespace
