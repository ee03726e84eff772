// The host's database connection as the station lock uses it: a query object
// over the KvDbConnection the host hands in, and the per-thread apartment
// initialisation that wraps the statements.
//
// Nothing here owns the connection. The query object is attached for the
// length of one call and keeps no reference once detached or destroyed.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "KvTQ.h"

namespace kvtq::platform {

// A failure of the connection or of a statement on it.
class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection string of `connection`. Throws DbError when there is no
// connection or its string cannot be read.
std::string ReadConnectionString(const KvDbConnection* connection);

// A query on the host's connection: a statement text, then either Open (a
// statement that returns rows, counted) or ExecSql (one that returns none).
class TDbQuery {
public:
    TDbQuery() = default;
    ~TDbQuery() { Close(); }
    TDbQuery(const TDbQuery&) = delete;
    TDbQuery& operator=(const TDbQuery&) = delete;

    // Throws DbError when there is no connection to attach to.
    void Attach(const KvDbConnection* connection);
    void Detach() noexcept;

    void SetSql(std::string sql) { Statement = std::move(sql); }
    const std::string& Sql() const noexcept { return Statement; }

    // Runs the text as a row-returning query; RecordCount is then the number
    // of rows. Throws DbError when not attached, when the connection cannot
    // run queries, or when the statement fails.
    void Open();
    bool Active() const noexcept { return Opened; }
    long long RecordCount() const noexcept { return Opened ? Rows : 0; }
    void Close() noexcept;

    // Runs the text as a statement without rows. Throws DbError as Open does.
    void ExecSql();

private:
    const KvDbConnection* Connection = nullptr;
    std::string Statement;
    bool Opened = false;
    long long Rows = 0;
};

// The apartment initialisation of the calling thread, counted as the system
// counts it: every successful initialisation, the first or a repeated one,
// is matched by one release.
bool ComInitialize() noexcept;
void ComUninitialize() noexcept;
// How many initialisations of the calling thread are not yet released.
int ComInitDepth() noexcept;

// Initialises on construction and releases on destruction if that succeeded.
class ComApartment {
public:
    ComApartment() noexcept : InitSucceeded(ComInitialize()) {}
    ~ComApartment() {
        if (InitSucceeded) ComUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool Initialized() const noexcept { return InitSucceeded; }

private:
    bool InitSucceeded;
};

}  // namespace kvtq::platform
