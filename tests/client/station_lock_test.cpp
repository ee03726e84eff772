// The station lock against the fake SQL Server: who finds the table, who
// creates it, and that every failure leaves the station free to start.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KvTQ.h"
#include "client/KvMqttClass.h"
#include "platform/db.h"
#include "tests/support/client_access.h"
#include "tests/support/fake_sql_server.h"

namespace {

using kvtq::client::ClientInstance;
using kvtq::client::LockTableName;
using kvtq::client::TKVMQTTTestAccess;
using kvtq::platform::ComInitDepth;
using kvtq::testing::FakeSqlConnection;
using kvtq::testing::FakeSqlServer;

using Names = std::vector<std::string>;

class StationLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(ClientInstance, nullptr); }
    // Other tests in this program start connections; leave the flag clear.
    void TearDown() override { _SetSingleLinkX(0); }

    static bool Locked() { return TKVMQTTTestAccess::StationLocked(*ClientInstance); }

    // Runs SetSingleLink with the flag set to the opposite of `expected`
    // first, so that both a set and a cleared flag show.
    static void ExpectLock(const char* name, const KvDbConnection* connection, bool expected) {
        _SetSingleLinkX(expected ? 0 : 1);
        SetSingleLink(name, connection);
        EXPECT_EQ(Locked(), expected) << "lock name \"" << (name ? name : "(null)") << "\"";
        EXPECT_EQ(ComInitDepth(), 0) << "apartment left initialised";
    }
    static void ExpectLock(const std::string& name, const FakeSqlConnection& c, bool expected) {
        ExpectLock(name.c_str(), c.Handle(), expected);
    }

    FakeSqlServer server;
};

TEST_F(StationLockTest, OnlyConnectionsNamingTheOleDbProviderTakePart) {
    struct Case {
        const char* connection_string;
        bool takes_part;
    };
    const Case cases[] = {
        {FakeSqlServer::kOleDbConnectionString, true},
        {"provider=sqloledb;data source=127.0.0.1", true},
        {"Provider=SqlOleDb.1;Data Source=127.0.0.1", true},
        {"Provider=MSOLEDBSQL;Application Name=via sqloledb", true},
        {"Data Source=127.0.0.1;Provider=SQLOLEDB", true},
        {"Provider=MSOLEDBSQL;Data Source=127.0.0.1", false},
        {"Provider=SQLNCLI11;Data Source=127.0.0.1", false},
        {"Provider=SQL OLEDB;Data Source=127.0.0.1", false},
        {"", false},
        // Read as UTF-8, where 0xB0 is no character that could hold the "s".
        {"Provider=\xB0sQLOLEDB", true},
    };
    // Another station holds the lock, so taking part shows as a set flag.
    auto holder = server.Connect();
    ExpectLock("station", *holder, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection_string);
        auto station = server.Connect(c.connection_string);
        ExpectLock("station", *station, c.takes_part);
        EXPECT_EQ(station->Statements().size(), c.takes_part ? 1u : 0u);
    }
}

TEST_F(StationLockTest, TableNameIsTheTrimmedLockNameAndAllStationsAgreeOnIt) {
    struct Case {
        const char* lock_name;
        const char* table;
        const char* on_server = nullptr;  // the table's UTF-8 name, when not the same bytes
    };
    const Case cases[] = {
        {"", "##TQKVX"},
        {" \t\r\n\x01\x1F ", "##TQKVX"},
        {"\t lock 1 \r\n", "##TQKVXlock 1"},
        {"o'brien", "##TQKVXo'brien"},
        {"a]b", "##TQKVXa]b"},
        {"[x]]", "##TQKVX[x]]"},
        {"''", "##TQKVX''"},
        {"'; drop table t; --", "##TQKVX'; drop table t; --"},
        {"] (iId integer); drop table t; --", "##TQKVX] (iId integer); drop table t; --"},
        // 綸 ends in the byte of "]": one character, not a bracket.
        {"\xBE\x5D", "##TQKVX\xBE\x5D", "##TQKVX\xE7\xB6\xB8"},
        {" \xBE\x5D]'x ", "##TQKVX\xBE\x5D]'x", "##TQKVX\xE7\xB6\xB8]'x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock_name);
        EXPECT_EQ(LockTableName(c.lock_name), c.table);
        const std::string on_server = c.on_server ? c.on_server : c.table;

        FakeSqlServer fresh;
        auto first = fresh.Connect();
        auto second = fresh.Connect();
        ExpectLock(c.lock_name, *first, false);
        EXPECT_EQ(fresh.Tables(), Names{on_server});
        EXPECT_EQ(fresh.OwnerOf(on_server), first.get());
        // The same name with other padding is the same lock.
        ExpectLock(std::string("  ") + c.lock_name + "\t", *second, true);
        EXPECT_EQ(second->Statements().size(), 1u);
    }
}

TEST_F(StationLockTest, StatementsAreTheLookupAndTheCreateWithTheNameQuoted) {
    auto station = server.Connect();
    ExpectLock(" o'brien] ", *station, false);
    EXPECT_EQ(station->Statements(),
              (Names{"select name from tempdb.dbo.sysobjects where name='##TQKVXo''brien]'",
                     "create table [##TQKVXo'brien]]] (iId integer)"}));

    auto other = server.Connect();
    ExpectLock("\xBE\x5D'", *other, false);  // 綸', handed over in UTF-8
    EXPECT_EQ(other->Statements(),
              (Names{"select name from tempdb.dbo.sysobjects where name='##TQKVX\xE7\xB6\xB8'''",
                     "create table [##TQKVX\xE7\xB6\xB8'] (iId integer)"}));
}

TEST_F(StationLockTest, NullLockNameIsTheEmptyName) {
    auto first = server.Connect();
    ExpectLock(nullptr, first->Handle(), false);
    EXPECT_EQ(server.Tables(), Names{"##TQKVX"});
    auto second = server.Connect();
    ExpectLock("", *second, true);
}

TEST_F(StationLockTest, LocksAreIndependentPerNameAndPerServer) {
    auto a = server.Connect();
    auto b = server.Connect();
    ExpectLock("one", *a, false);
    ExpectLock("two", *b, false);
    ExpectLock("one", *b, true);
    ExpectLock("two", *a, true);
    ExpectLock("ONE", *b, false);  // names are compared exactly here
    EXPECT_EQ(server.OwnerOf("##TQKVXone"), a.get());
    EXPECT_EQ(server.OwnerOf("##TQKVXtwo"), b.get());

    FakeSqlServer elsewhere;
    auto c = elsewhere.Connect();
    ExpectLock("one", *c, false);
    EXPECT_EQ(elsewhere.Tables(), Names{"##TQKVXone"});
}

TEST_F(StationLockTest, OwnTableIsFoundAgainOnTheSameConnection) {
    auto station = server.Connect();
    ExpectLock("lock", *station, false);
    ExpectLock("lock", *station, true);
    EXPECT_EQ(station->Statements().size(), 3u);  // lookup, create, lookup
}

TEST_F(StationLockTest, LockEndsWithTheConnectionThatCreatedIt) {
    auto a = server.Connect();
    auto b = server.Connect();
    ExpectLock("lock", *a, false);
    ExpectLock("lock", *b, true);
    a->Close();
    EXPECT_TRUE(server.Tables().empty());
    ExpectLock("lock", *b, false);
    EXPECT_EQ(server.OwnerOf("##TQKVXlock"), b.get());
    auto c = server.Connect();
    ExpectLock("lock", *c, true);
}

TEST_F(StationLockTest, FailedStatementsLeaveTheStationFree) {
    struct Case {
        const char* what;
        std::function<void(FakeSqlConnection& station, FakeSqlConnection& rival)> arrange;
        bool locked;
        std::size_t statements;
        const FakeSqlConnection* (*owner)(FakeSqlConnection& station, FakeSqlConnection& rival);
    };
    auto none = [](FakeSqlConnection&, FakeSqlConnection&) -> const FakeSqlConnection* {
        return nullptr;
    };
    auto rival_owns = [](FakeSqlConnection&, FakeSqlConnection& r) -> const FakeSqlConnection* {
        return &r;
    };
    const std::string long_name(130, 'x');  // over the server's identifier limit
    const Case cases[] = {
        {"lookup fails", [](auto& s, auto&) { s.FailStatement(1); }, false, 1, none},
        {"create fails", [](auto& s, auto&) { s.FailStatement(2); }, false, 3, none},
        {"create and second lookup fail",
         [](auto& s, auto&) {
             s.FailStatement(2);
             s.FailStatement(3);
         },
         false, 3, none},
        {"another station creates between lookup and create",
         [](auto& s, auto& r) { s.RaceNextCreate(r); }, true, 3, rival_owns},
        {"race, then the second lookup fails",
         [](auto& s, auto& r) {
             s.RaceNextCreate(r);
             s.FailStatement(3);
         },
         false, 3, rival_owns},
        {"connection closed", [](auto& s, auto&) { s.Close(); }, false, 1, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSqlServer fresh;
        auto station = fresh.Connect();
        auto rival = fresh.Connect();
        c.arrange(*station, *rival);
        ExpectLock("lock", *station, c.locked);
        EXPECT_EQ(station->Statements().size(), c.statements);
        EXPECT_EQ(fresh.OwnerOf("##TQKVXlock"), c.owner(*station, *rival));
    }

    // The server refuses the table name itself.
    auto station = server.Connect();
    ExpectLock(long_name, *station, false);
    EXPECT_TRUE(server.Tables().empty());
    EXPECT_EQ(station->Statements().size(), 3u);
}

// The station's connection as a host with another cursor would hand it in:
// each lookup's row count as given here, in order (nullopt: as counted).
struct ReportedCounts {
    ReportedCounts(const FakeSqlConnection& station, std::vector<std::optional<long long>> counts)
        : real(station.Handle()), counts(std::move(counts)) {}

    static const char* ConnectionString(void* self) {
        const KvDbConnection* real = static_cast<ReportedCounts*>(self)->real;
        return real->connection_string(real->context);
    }
    static int OpenQuery(void* self, const char* sql, long long* rows) {
        auto* me = static_cast<ReportedCounts*>(self);
        const int rc = me->real->open_query(me->real->context, sql, rows);
        const std::size_t n = me->lookups++;
        if (rc == 0 && n < me->counts.size() && me->counts[n]) *rows = *me->counts[n];
        return rc;
    }
    static int Execute(void* self, const char* sql) {
        const KvDbConnection* real = static_cast<ReportedCounts*>(self)->real;
        return real->execute(real->context, sql);
    }

    const KvDbConnection* real;
    std::vector<std::optional<long long>> counts;
    std::size_t lookups = 0;
    KvDbConnection handle{this, &ConnectionString, &OpenQuery, &Execute};
};

// The exact row count is required: a count below zero (a cursor that cannot
// count) is a failed lookup, so the station is free and creates nothing.
TEST_F(StationLockTest, LookupWithoutAnExactCountIsAFailedLookup) {
    constexpr long long kUnknown = -1;
    struct Case {
        const char* what;
        bool held_elsewhere;
        bool race;  // another station creates between lookup and create
        std::vector<std::optional<long long>> counts;
        bool locked;
        std::size_t statements;
    };
    const Case cases[] = {
        {"held elsewhere, count unknown", true, false, {kUnknown}, false, 1},
        {"free, count unknown", false, false, {kUnknown}, false, 1},
        {"held elsewhere, lowest count",
         true,
         false,
         {std::numeric_limits<long long>::min()},
         false,
         1},
        {"race, second count unknown", false, true, {std::nullopt, kUnknown}, false, 3},
        {"held elsewhere, two rows", true, false, {2}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSqlServer fresh;
        auto holder = fresh.Connect();
        auto station = fresh.Connect();
        if (c.held_elsewhere) ExpectLock("lock", *holder, false);
        if (c.race) station->RaceNextCreate(*holder);
        ReportedCounts reported(*station, c.counts);
        ExpectLock("lock", &reported.handle, c.locked);
        EXPECT_EQ(station->Statements().size(), c.statements);
        EXPECT_NE(fresh.OwnerOf("##TQKVXlock"), station.get());
    }
}

TEST_F(StationLockTest, MissingConnectionPartsLeaveTheStationFree) {
    auto holder = server.Connect();
    ExpectLock("held", *holder, false);

    struct Case {
        const char* what;
        const char* lock_name;
        std::function<void(KvDbConnection& handle, FakeSqlConnection& station)> arrange;
        bool locked;
        std::size_t statements;
    };
    const Case cases[] = {
        {"no connection string callback", "held",
         [](KvDbConnection& h, auto&) { h.connection_string = nullptr; }, false, 0},
        {"connection string cannot be read", "held",
         [](auto&, FakeSqlConnection& s) { s.SetConnectionString(std::nullopt); }, false, 0},
        {"no query callback", "held", [](KvDbConnection& h, auto&) { h.open_query = nullptr; },
         false, 0},
        // A create that cannot run is a failed create: looked up once more.
        {"no statement callback, table missing", "free",
         [](KvDbConnection& h, auto&) { h.execute = nullptr; }, false, 2},
        // The statement callback is needed only to create.
        {"no statement callback, table held", "held",
         [](KvDbConnection& h, auto&) { h.execute = nullptr; }, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto station = server.Connect();
        KvDbConnection handle = *station->Handle();
        c.arrange(handle, *station);
        ExpectLock(c.lock_name, &handle, c.locked);
        EXPECT_EQ(station->Statements().size(), c.statements);
    }
    ExpectLock("held", nullptr, false);
    EXPECT_EQ(server.Tables(), Names{"##TQKVXheld"});
}

TEST_F(StationLockTest, ApartmentAlreadyInitialisedOnTheThreadStaysSo) {
    ASSERT_TRUE(kvtq::platform::ComInitialize());
    auto station = server.Connect();
    _SetSingleLinkX(1);
    SetSingleLink("lock", station->Handle());
    EXPECT_FALSE(Locked());
    EXPECT_EQ(ComInitDepth(), 1);
    kvtq::platform::ComUninitialize();
    EXPECT_EQ(ComInitDepth(), 0);
}

TEST_F(StationLockTest, SetSingleLinkXTakesTheLowByte) {
    struct Case {
        int flag;
        bool locked;
    };
    const Case cases[] = {{0, false}, {1, true},     {256, false},        {257, true}, {2, true},
                          {-1, true}, {-256, false}, {0x7FFFFF00, false}, {0x80, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        _SetSingleLinkX(c.locked ? 0 : 1);
        _SetSingleLinkX(c.flag);
        EXPECT_EQ(Locked(), c.locked);
    }
}

// The fake refuses every text but the two exact forms, so a wrongly quoted
// name above shows as a failed statement or another table.
TEST(FakeSqlServerTest, ParsesOnlyTheExactStatementForms) {
    const std::string lookup = "select name from tempdb.dbo.sysobjects where name=";
    struct Case {
        std::string sql;
        std::optional<std::string> table;
    };
    const Case lookups[] = {
        {lookup + "'##a''b'", "##a'b"},
        {lookup + "'##\xE7\xB6\xB8'", "##\xE7\xB6\xB8"},  // 綸
        {lookup + "'##\xBE\x5D'", std::nullopt},          // not UTF-8
        {lookup + "''", ""},
        {"SELECT name from tempdb.dbo.sysobjects where name='##a'", std::nullopt},
        {lookup + "N'##a'", std::nullopt},
        {lookup + "'##a''", std::nullopt},
        {lookup + "'##a' ", std::nullopt},
        {lookup + "'##a'b'", std::nullopt},
        {lookup + "##a", std::nullopt},
    };
    for (const Case& c : lookups) EXPECT_EQ(FakeSqlServer::ParseLookup(c.sql), c.table) << c.sql;

    const Case creates[] = {
        {"create table [##a]]b] (iId integer)", "##a]b"},
        {"create table [##\xE7\xB6\xB8] (iId integer)", "##\xE7\xB6\xB8"},
        {"create table [##\xE7\xB6\xB8]]] (iId integer)", "##\xE7\xB6\xB8]"},
        {"create table [##\xBE] (iId integer)", std::nullopt},
        {"create table ##a (iId integer)", std::nullopt},
        {"create table [##a]b] (iId integer)", std::nullopt},
        {"create table [a] (iId integer)", std::nullopt},
        {"create table [##] (iId integer)", std::nullopt},
        {"create table [##a] (iId int)", std::nullopt},
        {"create table [##a] (iId integer);", std::nullopt},
        {"create table [##a", std::nullopt},
        {"CREATE TABLE [##a] (iId integer)", std::nullopt},
        {"create table [##" + std::string(127, 'x') + "] (iId integer)", std::nullopt},
        {"create table [##" + std::string(126, 'x') + "] (iId integer)",
         "##" + std::string(126, 'x')},
    };
    for (const Case& c : creates) EXPECT_EQ(FakeSqlServer::ParseCreate(c.sql), c.table) << c.sql;

    // Each form runs only through its own callback.
    FakeSqlServer server;
    auto c = server.Connect();
    const KvDbConnection* h = c->Handle();
    long long rows = -1;
    EXPECT_NE(h->open_query(h->context, "create table [##a] (iId integer)", &rows), 0);
    EXPECT_NE(h->execute(h->context, (lookup + "'##a'").c_str()), 0);
    EXPECT_TRUE(server.Tables().empty());
}

}  // namespace
