// A door to the client object's fields for tests, benchmarks and fuzz
// targets: they set up the message connection's parameters without a
// sign-in and look at what an operation left behind.
#pragma once

#include <string>

#include "broker/mqttclass.h"
#include "client/KvMqttClass.h"
#include "platform/http_client.h"

namespace kvtq::client {

class TKVMQTTTestAccess {
public:
    // Written before the connection starts (the worker reads it under its
    // guard once it runs).
    static RMqttClientPara& ClientPara(TKVMQTT& c) { return c.ClientPara; }
    static const RloginInfo& LoginInfo(const TKVMQTT& c) { return c.LoginInfo; }
    static RloginInfo& LoginInfo(TKVMQTT& c) { return c.LoginInfo; }
    static const std::string& AccessToken(const TKVMQTT& c) { return c.AccessToken; }
    static std::string& AccessToken(TKVMQTT& c) { return c.AccessToken; }
    static const RMqttClientPara& ClientPara(const TKVMQTT& c) { return c.ClientPara; }
    static bool StationLocked(const TKVMQTT& c) { return c.StationLocked.load(); }
    static broker::TMQTTConnection* BrokerConnection(const TKVMQTT& c) {
        return c.BrokerConnection.get();
    }
    static platform::THttpCli& HttpClient(TKVMQTT& c) { return *c.HttpClient; }
};

}  // namespace kvtq::client
