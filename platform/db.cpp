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
    connection_ = connection;
}

void TDbQuery::Detach() noexcept {
    Close();
    connection_ = nullptr;
}

void TDbQuery::Open() {
    Close();
    if (!connection_ || !connection_->open_query)
        throw DbError("the connection cannot run queries");
    long long rows = 0;
    if (connection_->open_query(connection_->context, sql_.c_str(), &rows) != 0)
        throw DbError("query failed: " + sql_);
    rows_ = rows;
    active_ = true;
}

void TDbQuery::Close() noexcept {
    active_ = false;
    rows_ = 0;
}

void TDbQuery::ExecSql() {
    Close();
    if (!connection_ || !connection_->execute)
        throw DbError("the connection cannot run statements");
    if (connection_->execute(connection_->context, sql_.c_str()) != 0)
        throw DbError("statement failed: " + sql_);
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
