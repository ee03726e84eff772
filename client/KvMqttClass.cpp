// TKVMQTT: construction, destruction and the library's own texts.
#include "client/KvMqttClass.h"

#include "platform/codepage.h"

namespace kvtq::client {

namespace texts {
// Kept in the source as UTF-8 and handed to the host in code page 936.
std::string LoginServiceError() { return platform::Utf8ToAnsi("登录服务异常:"); }
std::string LoginAnswerMalformed() { return platform::Utf8ToAnsi("返回json串格式有误"); }
std::string NotJsonAnswer() { return platform::Utf8ToAnsi("返回内容不是JSON"); }
std::string StationLockedText() { return platform::Utf8ToAnsi("其他点已启动本服务，本机不再启动"); }
std::string InitFailedPrefix() { return platform::Utf8ToAnsi("TQ启动失败"); }
std::string InitCreateFailed() { return platform::Utf8ToAnsi("TQ启动失败:无法创建连接"); }
std::string GetRegistrationFailed() { return platform::Utf8ToAnsi("获取注册信息意外失败"); }
std::string RegisterFailed() { return platform::Utf8ToAnsi("注册意外失败"); }
std::string PhoneCodeFailedPrefix() { return platform::Utf8ToAnsi("获取验证码失败:"); }
}  // namespace texts

TKVMQTT::TKVMQTT() : HttpClient(std::make_unique<platform::THttpCli>()) { HttpClient->Timeout = 3; }

TKVMQTT::~TKVMQTT() {
    // The field is emptied before the connection goes, so the disconnect the
    // release reports finds nothing to reconnect and the worker can end.
    ReleaseConnection();
    HttpClient.reset();
}

std::unique_ptr<broker::TMQTTConnection> TKVMQTT::TakeConnection() {
    std::lock_guard<std::mutex> lock(ConnectionGuard);
    return std::move(BrokerConnection);
}

void TKVMQTT::ReleaseConnection() { TakeConnection().reset(); }

std::string_view Trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return text.substr(begin, end - begin);
}

std::string TKVMQTT::CurrentOwnTopic() const {
    std::lock_guard<std::mutex> lock(ParaGuard);
    return ClientPara.OwnTopic;
}

}  // namespace kvtq::client
