// TKVMQTT: the one client object behind the library's exports. It keeps the
// host's settings, what sign-in returned, the current broker connection and
// the HTTP client through which every web-service request goes.
//
// The operations live in files by concern:
//   KvMqttClass.h     ClearClient, SetBaseUrl, SetSpecId, SetStationLocked (inline)
//   KvMqttClass.cpp   construction, destruction, TakeConnection, ReleaseConnection,
//                     CurrentOwnTopic, Trimmed, the library's own texts
//   request_frame.cpp PostServiceRequest, ReadServiceAnswer, AddRequestHeaders,
//                     DecodeUnicodeEscapes
//   login.cpp         Login, ApplySignInAnswer, GetOwnTopic, ReadPortText
//   dispatch.cpp      SetMsgHandler, Init, StartConnection, HandleMessage,
//                     HandleConnect, HandleDisconnect
//   registration.cpp  RunRegistration, GetRegistration, Register, RegisterEx,
//                     RequestVerificationCode
//   station_lock.cpp  LockSingleLink, LockTableName
//   MqttDllMain.cpp   ClientInstance, the fourteen exports, load and unload
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KvTQ.h"
#include "broker/mqttclass.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace kvtq::client {

// The sign-in answer, ten ANSI texts.
struct RloginInfo {
    std::string id, cid, cuname, cuid, ctype;
    std::string access_token, msgserverhost, msgserverport, msgserveruser, msgserverpswd;
};

// What the message connection is built from.
struct RMqttClientPara {
    std::string Host;
    std::int32_t Port = 0;
    std::string User;
    std::string Password;
    std::string OwnTopic;
};

// The host's request handler with its context.
struct TMsgInFunEntry {
    TMsgInFun Entry = nullptr;
    void* Context = nullptr;
};

// A failure of a web-service request; what() is the message reported to the
// host (ANSI).
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ordered members of a request body: name, ANSI text value.
using BodyMembers = std::vector<std::pair<std::string, std::string>>;

// Reads the sign-in's port text as a 32-bit integer; 1883 when it is not one.
std::int32_t ReadPortText(const std::string& text);

// "##TQKVX" + the trimmed lock name.
std::string LockTableName(const std::string& lock_name);

// `text` without its leading and trailing bytes 0 to 32 (the library's one
// notion of trimming, for lock names and the own topic alike).
std::string_view Trimmed(std::string_view text);

// The library's own host-facing texts, in code page 936. Functions rather
// than objects: the library keeps no static object with a destructor.
namespace texts {
std::string LoginServiceError();     // 登录服务异常:
std::string LoginAnswerMalformed();  // 返回json串格式有误
std::string NotJsonAnswer();         // 返回内容不是JSON (the words after a failure prefix)
std::string StationLockedText();     // 其他点已启动本服务，本机不再启动
std::string InitFailedPrefix();      // TQ启动失败
std::string InitCreateFailed();      // TQ启动失败:无法创建连接
std::string InitOnWorker();  // TQ启动失败:消息处理中不能启动 (TQInit from a handler)
std::string GetRegistrationFailed();  // 获取注册信息意外失败
std::string RegisterFailed();         // 注册意外失败
std::string PhoneCodeFailedPrefix();  // 获取验证码失败:
}  // namespace texts

class TKVMQTT {
public:
    TKVMQTT();
    ~TKVMQTT();
    TKVMQTT(const TKVMQTT&) = delete;
    TKVMQTT& operator=(const TKVMQTT&) = delete;

    void ClearClient() {}

    // The host's settings, as the exports hand them in (texts ANSI).
    void SetBaseUrl(std::string url) { BaseUrl = std::move(url); }
    void SetSpecId(std::string spec_id) { SpecId = std::move(spec_id); }
    void SetStationLocked(bool locked) { StationLocked = locked; }

    // Sign-in.
    bool Login(const std::string& user_name, const std::string& password, std::string& out);
    // What a sign-in answer leaves in the client (everything after the
    // request); false with the host's text when it is a refusal or malformed.
    bool ApplySignInAnswer(const platform::JsonValue& answer, std::string& out);
    std::string GetOwnTopic() const;

    // Message connection.
    bool Init(std::string& out);
    void SetMsgHandler(TMsgInFun entry, void* context);

    // Account calls.
    bool GetRegistration(const std::string& c_id, const std::string& c_uname,
                         const std::string& verification_code, std::string& msg);
    bool Register(const std::string& c_id, const std::string& c_uname,
                  const std::string& verification_code, std::string& msg);
    bool RegisterEx(const std::string& c_id, const std::string& c_uname,
                    const std::string& verification_code, const std::string& spec_flag,
                    std::string& msg);
    bool RequestVerificationCode(const std::string& c_id, const std::string& c_uname,
                                 std::string& msg);

    // Station lock.
    void LockSingleLink(const std::string& lock_name, const KvDbConnection* connection);

    // The request frame: posts the members as a JSON body to BaseUrl + path
    // and returns the parsed answer. Throws RequestError (with the message to
    // report) on any failure of the exchange, the decoding or the parse.
    platform::JsonValue PostServiceRequest(const std::string& path, const BodyMembers& members);
    void AddRequestHeaders(platform::THttpCli& sender, const std::string& method,
                           std::vector<std::string>& lines);
    // Throws RequestError("'$<group>' is not a valid integer value") on a bad escape.
    static std::string DecodeUnicodeEscapes(const std::string& text);
    // An answer body as the request frame reads it: escapes decoded, then
    // checked as JSON in the code page (members convert as they are read).
    // Throws RequestError when it yields no value.
    static platform::JsonValue ReadServiceAnswer(const std::string& body);

    // The entries hooked to every broker connection's events (context = the
    // client object). Run on the connection's worker thread.
    static void HandleMessage(void* self, const mosquitto_message* message);
    static void HandleConnect(void* self, int rc);
    static void HandleDisconnect(void* self, int rc);

private:
    friend class TKVMQTTTestAccess;  // sets up and inspects the fields directly

    void StartConnection();
    void ReleaseConnection();
    // Empties BrokerConnection under its guard and hands over what it held.
    std::unique_ptr<broker::TMQTTConnection> TakeConnection();
    bool RunRegistration(const std::string& path, const BodyMembers& members,
                         const std::string& failure_text, std::string& msg);

    // The own topic as the worker sees it (copied under ParaGuard).
    std::string CurrentOwnTopic() const;

    // Fields. Texts are ANSI.
    std::int32_t QoS = 1;
    std::string SpecId;
    std::string AccessToken;
    std::atomic<bool> StationLocked{false};
    std::string BaseUrl;
    RMqttClientPara ClientPara;  // guarded by ParaGuard
    RloginInfo LoginInfo;
    std::unique_ptr<broker::TMQTTConnection> BrokerConnection;  // guarded by ConnectionGuard
    TMsgInFunEntry MsgHandler;                                  // guarded by HandlerGuard
    std::unique_ptr<platform::THttpCli> HttpClient;

    // Guards BrokerConnection against the worker's test-and-reconnect.
    mutable std::mutex ConnectionGuard;
    mutable std::mutex HandlerGuard;
    // Guards ClientPara: the worker reads the own topic while a careless host
    // might sign in again.
    mutable std::mutex ParaGuard;
};

// The one client object, set at library load and cleared at unload.
extern TKVMQTT* ClientInstance;

}  // namespace kvtq::client
