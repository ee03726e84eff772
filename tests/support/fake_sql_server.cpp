#include "tests/support/fake_sql_server.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kvtq::testing {

namespace {

constexpr std::string_view kLookupPrefix = "select name from tempdb.dbo.sysobjects where name=";
constexpr std::string_view kCreatePrefix = "create table ";
constexpr std::string_view kCreateSuffix = " (iId integer)";
// The server's limit on an identifier, in characters.
constexpr std::size_t kMaxIdentifier = 128;

// Length of the UTF-8 character at `at`, or 0 when none begins there.
std::size_t CharLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = CharLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

struct Quoted {
    std::string content;
    std::size_t characters = 0;
    std::size_t end = 0;  // just past the closing character
};

// Reads a text enclosed in `open` and `close` at `at`, where `close` doubled
// stands for itself. nullopt when it does not start there or never ends.
std::optional<Quoted> ReadQuoted(std::string_view text, std::size_t at, char open, char close) {
    if (at >= text.size() || text[at] != open) return std::nullopt;
    Quoted q;
    for (std::size_t i = at + 1; i < text.size();) {
        const std::size_t n = CharLength(text, i);
        if (n == 0) return std::nullopt;
        if (n == 1 && text[i] == close) {
            if (i + 1 < text.size() && text[i + 1] == close) {
                q.content += close;
                ++q.characters;
                i += 2;
                continue;
            }
            q.end = i + 1;
            return q;
        }
        q.content.append(text.substr(i, n));
        ++q.characters;
        i += n;
    }
    return std::nullopt;
}

}  // namespace

// --- FakeSqlServer --------------------------------------------------------

std::unique_ptr<FakeSqlConnection> FakeSqlServer::Connect(std::string connection_string) {
    return std::make_unique<FakeSqlConnection>(FakeSqlConnection::Key{}, *this,
                                               std::move(connection_string));
}

bool FakeSqlServer::HasTable(const std::string& name) const {
    std::lock_guard<std::mutex> lock(Mutex);
    return Exists(name);
}

const FakeSqlConnection* FakeSqlServer::OwnerOf(const std::string& name) const {
    std::lock_guard<std::mutex> lock(Mutex);
    for (const Table& t : TableList)
        if (t.name == name) return t.owner;
    return nullptr;
}

std::vector<std::string> FakeSqlServer::Tables() const {
    std::lock_guard<std::mutex> lock(Mutex);
    std::vector<std::string> names;
    for (const Table& t : TableList) names.push_back(t.name);
    return names;
}

std::optional<std::string> FakeSqlServer::ParseLookup(const std::string& sql) {
    const std::string_view text(sql);
    if (!IsUtf8(text)) return std::nullopt;
    if (text.substr(0, kLookupPrefix.size()) != kLookupPrefix) return std::nullopt;
    const auto literal = ReadQuoted(text, kLookupPrefix.size(), '\'', '\'');
    if (!literal || literal->end != text.size()) return std::nullopt;
    return literal->content;
}

std::optional<std::string> FakeSqlServer::ParseCreate(const std::string& sql) {
    const std::string_view text(sql);
    if (!IsUtf8(text)) return std::nullopt;
    if (text.substr(0, kCreatePrefix.size()) != kCreatePrefix) return std::nullopt;
    const auto name = ReadQuoted(text, kCreatePrefix.size(), '[', ']');
    if (!name || text.substr(name->end) != kCreateSuffix) return std::nullopt;
    // Only global temporary tables live in tempdb, which is all this server has.
    if (name->content.substr(0, 2) != "##" || name->content.size() == 2) return std::nullopt;
    if (name->characters > kMaxIdentifier) return std::nullopt;
    return name->content;
}

bool FakeSqlServer::Exists(const std::string& name) const {
    return std::any_of(TableList.begin(), TableList.end(),
                       [&](const Table& t) { return t.name == name; });
}

bool FakeSqlServer::Create(const std::string& name, const FakeSqlConnection* owner) {
    if (Exists(name)) return false;
    TableList.push_back(Table{name, owner});
    return true;
}

// --- FakeSqlConnection ----------------------------------------------------

FakeSqlConnection::FakeSqlConnection(Key, FakeSqlServer& server, std::string connection_string)
    : Server(server),
      HostHandle{this, &FakeSqlConnection::ConnectionStringOf, &FakeSqlConnection::OpenQuery,
                 &FakeSqlConnection::Execute},
      ConnectionString(std::move(connection_string)) {}

FakeSqlConnection::~FakeSqlConnection() { Close(); }

void FakeSqlConnection::Close() {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    Open = false;
    auto& tables = Server.TableList;
    tables.erase(std::remove_if(tables.begin(), tables.end(),
                                [&](const FakeSqlServer::Table& t) { return t.owner == this; }),
                 tables.end());
}

bool FakeSqlConnection::IsOpen() const {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    return Open;
}

void FakeSqlConnection::SetConnectionString(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    ConnectionString = std::move(text);
}

std::vector<std::string> FakeSqlConnection::Statements() const {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    return Received;
}

void FakeSqlConnection::FailStatement(std::size_t n) {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    FailAt.push_back(Received.size() + n);
}

void FakeSqlConnection::RaceNextCreate(FakeSqlConnection& rival) {
    std::lock_guard<std::mutex> lock(Server.Mutex);
    Rival = &rival;
}

const char* FakeSqlConnection::ConnectionStringOf(void* self) {
    auto* c = static_cast<FakeSqlConnection*>(self);
    std::lock_guard<std::mutex> lock(c->Server.Mutex);
    // The text stays valid until the next SetConnectionString, as a host's would.
    return c->ConnectionString ? c->ConnectionString->c_str() : nullptr;
}

bool FakeSqlConnection::Admit(const char* sql) {
    Received.emplace_back(sql ? sql : "");
    const std::size_t position = Received.size();
    if (std::find(FailAt.begin(), FailAt.end(), position) != FailAt.end()) return false;
    return Open && sql;
}

int FakeSqlConnection::OpenQuery(void* self, const char* sql, long long* row_count) {
    auto* c = static_cast<FakeSqlConnection*>(self);
    std::lock_guard<std::mutex> lock(c->Server.Mutex);
    if (!c->Admit(sql) || !row_count) return 1;
    const auto name = FakeSqlServer::ParseLookup(sql);
    if (!name) return 1;
    *row_count = c->Server.Exists(*name) ? 1 : 0;
    return 0;
}

int FakeSqlConnection::Execute(void* self, const char* sql) {
    auto* c = static_cast<FakeSqlConnection*>(self);
    std::lock_guard<std::mutex> lock(c->Server.Mutex);
    if (!c->Admit(sql)) return 1;
    const auto name = FakeSqlServer::ParseCreate(sql);
    if (!name) return 1;
    if (FakeSqlConnection* rival = std::exchange(c->Rival, nullptr)) {
        rival->Received.emplace_back(sql);
        if (rival->Open) c->Server.Create(*name, rival);
    }
    return c->Server.Create(*name, c) ? 0 : 1;
}

}  // namespace kvtq::testing
