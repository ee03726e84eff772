// The fourteen exports and the library's load and unload.
//
// Each export copies its text arguments (a null pointer is the empty text),
// runs one operation of the client object or of the QR writer, and copies the
// result text with its NUL into the host's buffer. Nothing unwinds out of an
// export: the operations catch their own failures, and a last guard here turns
// anything else (memory exhaustion) into a failure result.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "KvTQ.h"
#include "broker/mqttclass.h"
#include "client/KvMqttClass.h"
#include "platform/codepage.h"
#include "platform/http_client.h"
#include "platform/message_pump.h"
#include "qrbitmap/qrenc.h"

// The unload goes on the C++ runtime's exit list against this library's own
// DSO handle, so it runs at dlclose and at process exit alike. It is put there
// at load, after libcurl's and libmosquitto's start-up (which may register exit
// handlers of its own, OpenSSL's clean-up among them), and the list runs last
// in, first out: the unload comes before that start-up is undone. A destructor
// attribute would run at exit only after the whole list, too late; a static
// destructor would need a static object, and the library keeps none. Declared
// by hand: the C++ ABI defines both, but no public header declares them.
extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso_handle);

namespace kvtq::client {

TKVMQTT* ClientInstance = nullptr;

namespace {

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

// The client object; only missing when the load itself failed (no memory).
TKVMQTT& Client() {
    if (!ClientInstance) throw std::runtime_error("library not initialised");
    return *ClientInstance;
}

// The buffer has no size: the host supplies room for the longest text the call
// can return. A null buffer is skipped rather than written through.
void CopyOut(const std::string& text, char* out) {
    if (!out) return;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

template <typename Op>
KvBool RunWithText(char* out, Op&& op) {
    std::string text;
    bool ok = false;
    try {
        ok = op(text);
    } catch (...) {
        ok = false;
    }
    try {
        CopyOut(text, out);
    } catch (...) {
    }
    return ok ? 1 : 0;
}

template <typename Op>
void Guarded(Op&& op) noexcept {
    try {
        op();
    } catch (...) {
    }
}

// Unload: the client object first (its broker connection is disconnected
// without reconnecting and its worker ended), then libmosquitto. Registered
// with the C++ runtime for this library, so it runs at dlclose and at process
// exit alike, before anything that was set up earlier during load is torn
// down.
void UnloadLibrary(void*) {
    // Cleared first, then freed: the global holds the object, not an owner.
    std::unique_ptr<TKVMQTT> client(ClientInstance);
    ClientInstance = nullptr;
    client.reset();
    kvtq::broker::FinalizeBrokerLibrary();
    kvtq::platform::THttpCli::GlobalCleanup();
    kvtq::platform::ReleaseAllQueues();
    kvtq::platform::ReleaseCodePageHandles();
}

__attribute__((constructor)) void LoadLibrary() {
    // Nothing may unwind out of the loader's call; a client object that
    // cannot be made leaves every export failing instead.
    try {
        kvtq::platform::THttpCli::GlobalInit();
        kvtq::broker::InitializeBrokerLibrary();
        ClientInstance = std::make_unique<TKVMQTT>().release();
    } catch (...) {
    }
    __cxa_atexit(&UnloadLibrary, nullptr, &__dso_handle);
}

}  // namespace
}  // namespace kvtq::client

using kvtq::client::Client;
using kvtq::client::Guarded;
using kvtq::client::RunWithText;
using kvtq::client::Text;

namespace {

// How GetQrBmp draws: one symbol of the text, converted to UTF-8, at the
// lowest error correction, black on white with a quiet zone of two modules.
constexpr std::int32_t kQrMargin = 2;            // modules of quiet zone on each side
constexpr std::int32_t kQrEightBit = 0;          // mixed modes by content, not all 8-bit data
constexpr std::int32_t kQrCaseSensitive = 1;     // letters keep their case
constexpr std::int32_t kQrStructured = 0;        // one symbol, not a numbered series
constexpr std::int32_t kQrLevel = QR_ECLEVEL_L;  // the lowest error correction
constexpr std::int32_t kQrRaw = 0;               // the ANSI text goes in as UTF-8
constexpr std::int32_t kQrForeColor = 0x000000;  // modules black (0x00BBGGRR)
constexpr std::int32_t kQrBackColor = 0xFFFFFF;  // background white

}  // namespace

extern "C" {

KVTQ_API void ClearDLL(void) {
    Guarded([] { Client().ClearClient(); });
}

KVTQ_API void GetThisTopic(char* Out) {
    RunWithText(Out, [](std::string& text) {
        text = Client().GetOwnTopic();
        return true;
    });
}

KVTQ_API void SetMsgInFun(TMsgInFun handler, void* context) {
    Guarded([&] { Client().SetMsgHandler(handler, context); });
}

KVTQ_API KvBool TQInit(char* Out) {
    return RunWithText(Out, [](std::string& text) { return Client().Init(text); });
}

KVTQ_API KvBool TQLogin(const char* user_name, const char* password, char* Out) {
    return RunWithText(Out, [&](std::string& text) {
        return Client().Login(Text(user_name), Text(password), text);
    });
}

KVTQ_API KvBool TQGetReg(const char* c_id, const char* c_uname, const char* verification_code,
                         char* Out) {
    return RunWithText(Out, [&](std::string& text) {
        return Client().GetRegistration(Text(c_id), Text(c_uname), Text(verification_code), text);
    });
}

KVTQ_API KvBool TQRegEx(const char* c_id, const char* c_uname, const char* verification_code,
                        const char* spec_flag, char* Out) {
    return RunWithText(Out, [&](std::string& text) {
        return Client().RegisterEx(Text(c_id), Text(c_uname), Text(verification_code),
                                   Text(spec_flag), text);
    });
}

KVTQ_API KvBool TQReg(const char* c_id, const char* c_uname, const char* verification_code,
                      char* Out) {
    return RunWithText(Out, [&](std::string& text) {
        return Client().Register(Text(c_id), Text(c_uname), Text(verification_code), text);
    });
}

KVTQ_API void SetRegUrl(const char* url) {
    Guarded([&] { Client().SetBaseUrl(Text(url)); });
}

KVTQ_API void SetSingleLink(const char* lock_name, const KvDbConnection* connection) {
    Guarded([&] { Client().LockSingleLink(Text(lock_name), connection); });
}

KVTQ_API KvBool GetPhoneCode(const char* c_id, const char* c_uname, char* Out) {
    return RunWithText(Out, [&](std::string& text) {
        return Client().RequestVerificationCode(Text(c_id), Text(c_uname), text);
    });
}

KVTQ_API void _SetSingleLinkX(int flag) {
    Guarded([&] { Client().SetStationLocked((static_cast<unsigned>(flag) & 0xFFu) != 0); });
}

KVTQ_API void SetBusinessPhone(const char* value) {
    Guarded([&] { Client().SetSpecId(Text(value)); });
}

KVTQ_API KvBool GetQrBmp(const char* file_name, const char* text, int module_size) {
    Guarded([&] {
        // The file system's names are UTF-8: the file gets the name the host
        // means, not its code page bytes.
        kvtq::qrbitmap::MakeQrBitmap(Text(text), kvtq::platform::AnsiToUtf8(Text(file_name)),
                                     kQrMargin, module_size, kQrEightBit, kQrCaseSensitive,
                                     kQrStructured, kQrLevel, kQrRaw, kQrForeColor, kQrBackColor);
    });
    return 1;
}

}  // extern "C"
