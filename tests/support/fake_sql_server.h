// A stand-in for SQL Server behind KvDbConnection, enough for the station
// lock: global temporary tables shared by every connection to one server,
// each ending with the connection that created it.
//
// Only two statement forms run, parsed strictly, and each only through its
// own callback: the lookup of a name in tempdb's object list (open_query)
// and the creation of a global temporary table with one integer column iId
// (execute). Anything else fails, as a server would refuse a statement it
// cannot parse. Statements are UTF-8, as a host's driver reads them: one
// that is not well-formed UTF-8 fails, and the identifier limit counts
// characters, not bytes.
//
// The server must outlive its connections. All calls are serialised by the
// server's lock, so connections may be used from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KvTQ.h"

namespace kvtq::testing {

class FakeSqlServer;

// One session on the fake server.
class FakeSqlConnection {
    struct Key {};  // only the server opens connections

public:
    FakeSqlConnection(Key, FakeSqlServer& server, std::string connection_string);
    ~FakeSqlConnection();
    FakeSqlConnection(const FakeSqlConnection&) = delete;
    FakeSqlConnection& operator=(const FakeSqlConnection&) = delete;

    // What the library is handed. Copy it to take callbacks away.
    const KvDbConnection* Handle() const { return &HostHandle; }

    // Ends the session: the tables it created go, and from now on every
    // statement on it fails. The connection string stays readable.
    void Close();
    bool IsOpen() const;

    // nullopt: the connection string cannot be read (the callback gives NULL).
    void SetConnectionString(std::optional<std::string> text);

    // Every statement received, in order, failed ones included.
    std::vector<std::string> Statements() const;

    // The n-th statement from now (1 = the next one) fails before it runs.
    void FailStatement(std::size_t n);

    // Just before this connection's next create runs, `rival` runs the same
    // create, as another station would between this one's lookup and create.
    void RaceNextCreate(FakeSqlConnection& rival);

private:
    friend class FakeSqlServer;

    static const char* ConnectionStringOf(void* self);
    static int OpenQuery(void* self, const char* sql, long long* row_count);
    static int Execute(void* self, const char* sql);

    // Bookkeeping common to both statement callbacks; false: fail it.
    bool Admit(const char* sql);

    FakeSqlServer& Server;
    KvDbConnection HostHandle;
    std::optional<std::string> ConnectionString;
    bool Open = true;
    std::vector<std::string> Received;
    std::vector<std::size_t> FailAt;  // positions in Received, 1-based
    FakeSqlConnection* Rival = nullptr;
};

class FakeSqlServer {
public:
    static constexpr const char* kOleDbConnectionString =
        "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
        "Initial Catalog=Station;Data Source=127.0.0.1";

    FakeSqlServer() = default;
    FakeSqlServer(const FakeSqlServer&) = delete;
    FakeSqlServer& operator=(const FakeSqlServer&) = delete;

    std::unique_ptr<FakeSqlConnection> Connect(
        std::string connection_string = kOleDbConnectionString);

    bool HasTable(const std::string& name) const;
    // The connection that created `name`, or null.
    const FakeSqlConnection* OwnerOf(const std::string& name) const;
    std::vector<std::string> Tables() const;

    // The table name a lookup statement asks for; nullopt when the text is
    // not exactly that form.
    static std::optional<std::string> ParseLookup(const std::string& sql);
    // The table name a create statement creates; nullopt when the text is
    // not exactly that form or the name is not a global temporary table.
    static std::optional<std::string> ParseCreate(const std::string& sql);

private:
    friend class FakeSqlConnection;

    struct Table {
        std::string name;
        const FakeSqlConnection* owner;
    };
    // Both with Mutex held.
    bool Exists(const std::string& name) const;
    bool Create(const std::string& name, const FakeSqlConnection* owner);

    mutable std::mutex Mutex;
    std::vector<Table> TableList;
};

}  // namespace kvtq::testing
