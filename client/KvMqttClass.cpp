// TKVMQTT: construction, destruction and the library's own texts.
#include "client/KvMqttClass.h"

namespace kvtq::client {

namespace texts {
// The code page 936 bytes themselves: a text of the library's own does not
// depend on a table being loaded.
std::string LoginServiceError() {
    return "\xB5\xC7\xC2\xBC\xB7\xFE\xCE\xF1\xD2\xEC\xB3\xA3:";  // 登录服务异常:
}
std::string LoginAnswerMalformed() {
    return "\xB7\xB5\xBB\xD8json\xB4\xAE\xB8\xF1\xCA\xBD\xD3\xD0\xCE\xF3";  // 返回json串格式有误
}
std::string NotJsonAnswer() {
    return "\xB7\xB5\xBB\xD8\xC4\xDA\xC8\xDD\xB2\xBB\xCA\xC7JSON";  // 返回内容不是JSON
}
std::string StationLockedText() {
    // 其他点已启动本服务，本机不再启动
    return "\xC6\xE4\xCB\xFB\xB5\xE3\xD2\xD1\xC6\xF4\xB6\xAF\xB1\xBE\xB7\xFE\xCE\xF1"
           "\xA3\xAC\xB1\xBE\xBB\xFA\xB2\xBB\xD4\xD9\xC6\xF4\xB6\xAF";
}
std::string InitFailedPrefix() { return "TQ\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC"; }  // TQ启动失败
std::string InitCreateFailed() {
    // TQ启动失败:无法创建连接
    return "TQ\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC:\xCE\xDE\xB7\xA8\xB4\xB4\xBD\xA8\xC1\xAC\xBD\xD3";
}
std::string InitOnWorker() {
    // TQ启动失败:消息处理中不能启动
    return "TQ\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC:\xCF\xFB\xCF\xA2\xB4\xA6\xC0\xED\xD6\xD0\xB2\xBB"
           "\xC4\xDC\xC6\xF4\xB6\xAF";
}
std::string GetRegistrationFailed() {
    // 获取注册信息意外失败
    return "\xBB\xF1\xC8\xA1\xD7\xA2\xB2\xE1\xD0\xC5\xCF\xA2\xD2\xE2\xCD\xE2\xCA\xA7\xB0\xDC";
}
std::string RegisterFailed() {
    return "\xD7\xA2\xB2\xE1\xD2\xE2\xCD\xE2\xCA\xA7\xB0\xDC";  // 注册意外失败
}
std::string PhoneCodeFailedPrefix() {
    return "\xBB\xF1\xC8\xA1\xD1\xE9\xD6\xA4\xC2\xEB\xCA\xA7\xB0\xDC:";  // 获取验证码失败:
}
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
