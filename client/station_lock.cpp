// The station lock: a global temporary table in the SQL Server behind the
// host's own connection. The table lives as long as the connection that
// created it, so the lock is held until the host closes that connection.
#include <memory>
#include <string>
#include <string_view>

#include "client/KvMqttClass.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/db.h"

namespace kvtq::client {

namespace {

constexpr std::string_view kTablePrefix = "##TQKVX";
constexpr std::string_view kProvider = "SQLOLEDB";
constexpr std::string_view kLookupPrefix = "select name from tempdb.dbo.sysobjects where name=";

// `utf8` enclosed in `open` and `close`, each `close` inside it doubled. The
// text is UTF-8, where every byte below 0x80 is a character of its own, so
// the quoting holds whether the host's driver reads the statement as UTF-8,
// as Latin-1 or byte by byte.
std::string Enclose(std::string_view utf8, char open, char close) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += open;
    for (const char c : utf8) {
        if (c == close) out += close;
        out += c;
    }
    out += close;
    return out;
}

// The connection string is UTF-8, so the provider's name may begin at any byte.
bool NamesProvider(std::string_view connection_string) {
    return platform::ContainsNoCase(connection_string, kProvider);
}

// The statements reach the host's connection as UTF-8; the table name is
// converted before it is quoted, so no lead byte can take a quote with it.
std::string LookupStatement(const std::string& table) {
    return std::string(kLookupPrefix) + Enclose(platform::AnsiToUtf8(table), '\'', '\'');
}

std::string CreateStatement(const std::string& table) {
    return "create table " + Enclose(platform::AnsiToUtf8(table), '[', ']') + " (iId integer)";
}

bool TableExists(platform::TDbQuery& query, const std::string& table) {
    query.Close();
    query.SetSql(LookupStatement(table));
    query.Open();
    // The exact count is required: a cursor that cannot count its rows (-1)
    // would make a held lock look free.
    const long long rows = query.RecordCount();
    if (rows < 0) throw platform::DbError("the lookup did not count its rows");
    return rows >= 1;
}

}  // namespace

std::string LockTableName(const std::string& lock_name) {
    std::string table(kTablePrefix);
    table += Trimmed(lock_name);
    return table;
}

void TKVMQTT::LockSingleLink(const std::string& lock_name, const KvDbConnection* connection) {
    // Every outcome but a table found is "not locked", whatever went wrong:
    // a station whose lock statements fail still starts its connection.
    StationLocked = false;
    try {
        if (!NamesProvider(platform::ReadConnectionString(connection))) return;

        platform::ComApartment apartment;
        auto query = std::make_unique<platform::TDbQuery>();
        query->Attach(connection);

        const std::string table = LockTableName(lock_name);
        if (TableExists(*query, table)) {
            StationLocked = true;
            return;
        }
        query->Close();
        query->SetSql(CreateStatement(table));
        try {
            query->ExecSql();
        } catch (const platform::DbError&) {
            // Lookup and create are two statements: another station may have
            // created the table in between. Then it holds the lock.
            StationLocked = TableExists(*query, table);
        }
    } catch (...) {
        StationLocked = false;
    }
}

}  // namespace kvtq::client
