// The index stores the service's tests run on: an SQLite file in the test's folder, and a database
// of its own on the PostgreSQL server that scripts/test.sh starts for the whole test run and names
// in TARVIK_TEST_POSTGRES (a libpq address). A test of PostgreSQL skips with a message when no
// server was named, and fails instead when TARVIK_REQUIRE_POSTGRES=1.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvik::test {

enum class StoreKind { Sqlite, Postgres };

inline const auto kEveryStore = ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres);

// For the names of the parameterised tests: "Sqlite", "Postgres".
std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info);

// Why a store cannot be used here; nullopt when it can.
std::optional<std::string> MissingStore(StoreKind kind);
bool StoreRequired(StoreKind kind);

// An empty database on the test server, dropped at the end of the test.
class PostgresDatabase {
public:
    // Throws std::runtime_error when there is no test server or it refuses.
    PostgresDatabase();
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    // The libpq address of the database, as --db takes it.
    const std::string& address() const { return address_; }
    const std::string& name() const { return name_; }
    // Runs statements on the database as its owner; throws on failure.
    void execute(const std::string& sql) const;
    // Every row of every table, as text: what the database holds.
    std::string dump() const;

private:
    std::string name_;
    std::string address_;
};

} // namespace tarvik::test

// Skips (or fails, where the store is required) a test whose store is missing.
#define TARVIK_NEED_STORE(kind)                                                                              \
    do {                                                                                                     \
        if (auto missing = ::tarvik::test::MissingStore(kind)) {                                             \
            if (::tarvik::test::StoreRequired(kind))                                                         \
                FAIL() << *missing;                                                                          \
            GTEST_SKIP() << *missing;                                                                        \
        }                                                                                                    \
    } while (false)
