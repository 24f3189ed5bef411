/*
 * Decides for each test whether the PostgreSQL store can be used, from two environment variables,
 * and gives each PostgreSQL test a database of its own. PostgresDatabase creates a uniquely named
 * database on the server named in TARVIK_TEST_POSTGRES and drops it on destruction. Every
 * statement goes through run, which opens a fresh connection per call and returns the first column
 * of each result row, one line each. dump builds on that: it lists the public base tables, then
 * every row of each.
 */
#include "support/TestStores.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace tarvik::test {
namespace {

std::optional<std::string> testServer() {
    const char* address = std::getenv("TARVIK_TEST_POSTGRES");
    // An unset variable and an empty one both count as no server.
    if (!address || !*address)
        return std::nullopt;
    return std::string(address);
}

// The first column of every row the statements answer, one a line.
std::string run(const std::string& address, const std::string& sql) {
    // Each call connects and disconnects, so no connection is held between statements.
    PGconn* connection = PQconnectdb(address.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string message = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error("cannot connect to the test PostgreSQL server: " + message);
    }
    PGresult* result = PQexec(connection, sql.c_str());
    // Both plain command results and row results count as success, and rows are read only then.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    std::string message = PQresultErrorMessage(result);
    std::string rows;
    // Only the first column is collected; a result with no columns yields an empty string.
    for (int row = 0; ok && row < PQntuples(result) && PQnfields(result) > 0; ++row)
        rows += std::string(PQgetvalue(result, row, 0)) + "\n";
    PQclear(result);
    PQfinish(connection);
    if (!ok)
        throw std::runtime_error("PostgreSQL refused \"" + sql + "\": " + message);
    return rows;
}

} // namespace

std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

std::optional<std::string> MissingStore(StoreKind kind) {
    if (kind == StoreKind::Postgres && !testServer())
        return "no PostgreSQL test server: scripts/test.sh starts one and names it in TARVIK_TEST_POSTGRES";
    return std::nullopt;
}

bool StoreRequired(StoreKind kind) {
    const char* required = std::getenv("TARVIK_REQUIRE_POSTGRES");
    // Only the exact value "1" turns a missing PostgreSQL store into a failure; any other value,
    // or the SQLite kind, leaves it a skip.
    return kind == StoreKind::Postgres && required && std::string(required) == "1";
}

PostgresDatabase::PostgresDatabase() {
    auto server = testServer();
    if (!server)
        throw std::runtime_error(*MissingStore(StoreKind::Postgres));
    // Test programs run side by side: the process and a counter make the name unique.
    static std::atomic<int> counter{0};
    // The clock count is taken modulo a million, so 1234567890 gives 567890. Together with the pid
    // and counter, this keeps names apart across runs that reuse a process id.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000;
    name_ = "tarvik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(stamp);
    run(*server, "CREATE DATABASE " + name_);
    address_ = *server + " dbname=" + name_;
}

PostgresDatabase::~PostgresDatabase() {
    try {
        // WITH (FORCE) drops the database even while other connections to it remain. Errors are
        // swallowed so the destructor never throws.
        run(*testServer(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The server ends with the test run anyway.
    }
}

void PostgresDatabase::execute(const std::string& sql) const {
    run(address_, sql);
}

std::string PostgresDatabase::dump() const {
    std::string all;
    std::string tables = run(address_, "SELECT quote_ident(table_name) FROM information_schema.tables "
                                       "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
    std::size_t start = 0;
    // run ends every name with a newline, so each find succeeds. quote_ident has already made each
    // name fit to splice into the query.
    while (start < tables.size()) {
        auto end = tables.find('\n', start);
        all += run(address_, "SELECT t::text FROM " + tables.substr(start, end - start) + " AS t");
        start = end + 1;
    }
    return all;
}

} // namespace tarvik::test
