// The real tarvik-indexd for tests: started on a free loopback port with a database of its own (an
// SQLite file in a temporary folder, or a database on the test PostgreSQL server), fed with
// accounts and NZB files through its own commands, and stopped at the end of the test.
#pragma once

#include "support/CliRunner.h"
#include "support/NzbMaker.h" // MakeNzb, for the NZBs the tests index
#include "support/TempDir.h"
#include "support/TestStores.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvik::test {

// Writes a client settings file that points at `serviceUrl` with the given account.
void WriteClientSettings(const std::filesystem::path& settingsFile, const std::string& serviceUrl,
                         const std::string& userName, const std::string& password);

class IndexServer {
public:
    struct Options {
        int maxResults = 0;         // 0: the service's default
        std::string tlsCertificate; // both set: serve https
        std::string tlsKey;
        StoreKind store = StoreKind::Sqlite;
        // Set: serve this index (as --db names it) instead of one of its own, e.g. another
        // server's PostgreSQL database.
        std::string database;
        int port = 0; // 0: a free one; else shared with the service already there (SO_REUSEPORT)
    };

    // Starts the service and waits until it listens; throws std::runtime_error when it does not.
    // Without the store it asks for (see MissingStore), nothing is started: the test skips.
    IndexServer();
    explicit IndexServer(Options options);
    ~IndexServer();
    IndexServer(const IndexServer&) = delete;
    IndexServer& operator=(const IndexServer&) = delete;

    // "http://127.0.0.1:PORT" (https with a certificate).
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // The SQLite file; only for the SQLite store.
    const std::filesystem::path& databaseFile() const { return database_; }
    // As --db names it, whatever the store.
    const std::string& location() const { return location_; }
    // The database of a PostgreSQL store; nullptr for SQLite or a database given in the options.
    const PostgresDatabase* postgres() const { return postgres_.get(); }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // Everything the index holds as bytes or text, to look for what it must not keep.
    std::string storedBytes() const;

    // Commands of tarvik-indexd on this database; each throws std::runtime_error when it fails.
    void addUser(const std::string& name, const std::string& password);
    void removeUser(const std::string& name);
    void setVersion(const std::string& version);
    // Indexes the NZB and returns the identifiers of its files in file order.
    std::vector<std::int32_t> addNzb(const std::string& nzbText);

    // Any command of tarvik-indexd on this database, as it stands.
    CliResult run(const std::vector<std::string>& args, const std::string& input = {}) const;

    // What the service wrote to standard error so far (one line per request).
    std::string log() const;

    // Stops the service (SIGTERM, then SIGKILL after a bound); also done by the destructor.
    // Returns its exit code, 0 for a clean end; -1 when it was killed or had ended already.
    int stop();
    // Ends the service at once (SIGKILL), as a crash would.
    void kill();
    bool running() const { return pid_ > 0; }

private:
    TempDir folder_;
    std::filesystem::path database_;
    std::unique_ptr<PostgresDatabase> postgres_;
    std::string location_;
    std::string url_;
    int port_ = 0;
    pid_t pid_ = -1;
    int nzbCount_ = 0;
};

} // namespace tarvik::test
