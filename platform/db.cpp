#include "platform/db.h"

namespace kvtq::platform {

namespace {

// Per-thread and trivially destructible, so it is safe across dlclose.
thread_local int com_depth = 0;

}  // namespace

std::string ReadConnectionString(const KvDbConnection* connection) {
    if (!connection || !connection->connection_string) throw DbError("no database connection");
    const char* text = connection->connection_string(connection->context);
    if (!text) throw DbError("the connection string cannot be read");
    return std::string(text);
}

void TDbQuery::Attach(const KvDbConnection* connection) {
    if (!connection) throw DbError("no database connection");
    Close();
    Connection = connection;
}

void TDbQuery::Detach() noexcept {
    Close();
    Connection = nullptr;
}

void TDbQuery::Open() {
    Close();
    if (!Connection || !Connection->open_query) throw DbError("the connection cannot run queries");
    long long rows = 0;
    if (Connection->open_query(Connection->context, Statement.c_str(), &rows) != 0)
        throw DbError("query failed: " + Statement);
    Rows = rows;
    Opened = true;
}

void TDbQuery::Close() noexcept {
    Opened = false;
    Rows = 0;
}

void TDbQuery::ExecSql() {
    Close();
    if (!Connection || !Connection->execute) throw DbError("the connection cannot run statements");
    if (Connection->execute(Connection->context, Statement.c_str()) != 0)
        throw DbError("statement failed: " + Statement);
}

bool ComInitialize() noexcept {
    ++com_depth;
    return true;
}

void ComUninitialize() noexcept {
    if (com_depth > 0) --com_depth;
}

int ComInitDepth() noexcept { return com_depth; }

}  // namespace kvtq::platform
