/*
 * Keeps the index in one SQLite file: accounts with their API keys and daily NZB counts, files
 * with their segments, releases that group files, and scan sources with the articles each one
 * holds. Each method that touches the database takes a pooled connection through a Lease for the
 * call, prepares Statements that throw DatabaseError (or SearchTimedOut when interrupted), and
 * wraps writes that must hold together in a Transaction begun IMMEDIATE. The constructor must run
 * first: it creates the file, switches it to WAL and brings its layout up to kSqliteSchemaVersion,
 * refusing newer ones. Subject words live in a contentless FTS5 table under wordKey, date and file
 * id in one integer, so moving a file's date or deleting it must first delete its words under the
 * old key with the stored subject. StoreScanBatch records which source holds each segment at which
 * article number, and ExpireBelow later drops segments no source holds and files left empty.
 */
#include "indexd/store/SqliteStore.h"

#include "indexd/ApiKeys.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <unistd.h>

namespace tarvik::indexd {
namespace {

// Time a statement waits on a lock held by another connection or process before failing as busy;
// with BEGIN IMMEDIATE this is how long a second writer waits for the first.
constexpr int kBusyTimeoutMs = 5000;
// Returned by Version() while meta has no 'version' row; nothing stores it.
constexpr const char* kDefaultVersion = "1.0.0";

// The current layout, created where missing; upgradeUnversioned runs it on every index at version
// 0, a new empty file included. Columns added later are listed here too, so on a fresh file the
// ALTERs in upgradeUnversioned find their columns and do nothing. The subject_index declared here
// is replaced by the versioned steps below.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS accounts(
    name TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    daily_nzbs INTEGER,
    suspended INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS files(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_key TEXT NOT NULL UNIQUE,
    subject TEXT NOT NULL,
    poster TEXT NOT NULL,
    posted INTEGER NOT NULL,
    newsgroup TEXT NOT NULL,
    segment_count INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    total_segments INTEGER,
    release_id INTEGER);
CREATE INDEX IF NOT EXISTS files_by_date ON files(posted DESC, id DESC);
CREATE TABLE IF NOT EXISTS segments(
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    number INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    source INTEGER,
    article INTEGER,
    PRIMARY KEY(file_id, position)) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS subject_index
    USING fts5(subject, content='files', content_rowid='id', tokenize='ascii');
CREATE TABLE IF NOT EXISTS scan_sources(
    id INTEGER PRIMARY KEY,
    server TEXT NOT NULL,
    newsgroup TEXT NOT NULL,
    last_article INTEGER NOT NULL DEFAULT 0,
    UNIQUE(server, newsgroup));
CREATE TABLE IF NOT EXISTS releases(
    id INTEGER PRIMARY KEY,
    release_key TEXT NOT NULL,
    name TEXT NOT NULL,
    poster TEXT NOT NULL,
    newsgroup TEXT NOT NULL,
    posted INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS releases_by_key ON releases(release_key, posted);
CREATE INDEX IF NOT EXISTS releases_by_date ON releases(posted DESC, id DESC);
CREATE TABLE IF NOT EXISTS api_keys(
    account TEXT PRIMARY KEY REFERENCES accounts(name) ON DELETE CASCADE,
    digest TEXT NOT NULL UNIQUE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS nzb_counts(
    account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
    day INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY(account, day)) WITHOUT ROWID;
)sql";

// Files posted this close in time to a release with their key join it; further apart, the same
// subject is a repost, a release of its own.
constexpr std::int64_t kReleaseWindowSeconds = 24 * 60 * 60;

// Files of scanned posts are keyed by a digest that no message-id can equal ("<" is not allowed in
// one). A segment of a scanned post is held by every scan source (a server's group) that has its
// article, each under its own article number; it expires when the last of them has let it go.
// Databases made before kept one source in the segment's row: it becomes the segment's first
// holder, in the same transaction that makes the table.
constexpr const char* kSegmentSources = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE segment_sources(
    file_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    source INTEGER NOT NULL,
    article INTEGER NOT NULL,
    PRIMARY KEY(file_id, position, source),
    FOREIGN KEY(file_id, position) REFERENCES segments(file_id, position) ON DELETE CASCADE) WITHOUT ROWID;
CREATE INDEX segment_sources_by_article ON segment_sources(source, article);
INSERT INTO segment_sources(file_id, position, source, article)
    SELECT file_id, position, source, article FROM segments
    WHERE source IS NOT NULL AND article IS NOT NULL;
DROP INDEX IF EXISTS segments_by_article;
COMMIT;
)sql";

// A prepared statement that is finalized on every path.
class Statement {
public:
    // Only the first statement in sql is compiled, the tail is ignored; a failure throws through
    // fail, so a constructed Statement always holds a prepared statement.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            fail("prepare");
    }
    // Runs on every exit, also when a step threw, so no prepared statement outlives its call.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as std::string(table) in
    // hasTable may end before step runs. The text is bound by its length, so embedded NUL bytes
    // are kept.
    Statement& bind(int index, const std::string& text) {
        check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // Used where the column must become NULL rather than a value, as SetDailyNzbLimit does to lift
    // a limit.
    Statement& bindNull(int index) {
        check(sqlite3_bind_null(statement_, index));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        // For a statement that writes, the first call runs it to completion and returns false; any
        // code other than ROW or DONE throws, the progress handler's interrupt included.
        int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            fail("step");
        return false;
    }
    // Clearing the bindings after the reset makes a parameter left unbound on the next use read as
    // NULL instead of the previous value; every statement reused in a loop calls this before
    // binding again.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // NULL reads as 0; callers that must tell NULL apart check sqlite3_column_type through
    // statementOf first, as StoreScanBatch and TakeNzb do.
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    friend sqlite3_stmt* statementOf(Statement& statement) { return statement.statement_; }
    // The bytes are copied into a std::string because the pointer stays valid only until the next
    // step or reset; NULL gives an empty string.
    std::string text(int column) const {
        auto* data = sqlite3_column_text(statement_, column);
        int size = sqlite3_column_bytes(statement_, column);
        return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                    : std::string{};
    }

private:
    void check(int result) {
        if (result != SQLITE_OK)
            fail("bind");
    }
    // With extended result codes on (see open), masking with 0xFF yields the primary code, so
    // every extended form of an interrupt becomes SearchTimedOut; the limit reported is
    // SearchTimeLimit(), not the connection's own.
    [[noreturn]] void fail(const char* what) {
        // Only a search sets a time limit, and the progress handler interrupts it when it is up.
        if ((sqlite3_errcode(db_) & 0xFF) == SQLITE_INTERRUPT)
            throw SearchTimedOut(SearchOutOfTime(SearchTimeLimit()));
        throw DatabaseError(std::string("database ") + what + " failed: " + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Commits at the end of a scope unless an exception left it; then rolls back.
class Transaction {
public:
    // IMMEDIATE takes the write lock when the transaction starts, so two writers queue at BEGIN,
    // waiting up to kBusyTimeoutMs, instead of one failing later when a read turns into a write.
    explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
    // ROLLBACK's own result is ignored, since a destructor must not throw.
    ~Transaction() {
        if (!committed_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // committed_ is set only after COMMIT succeeded, so a COMMIT that throws still leaves the
    // destructor to roll back.
    void commit() {
        run("COMMIT");
        committed_ = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw DatabaseError(std::string(sql) + " failed: " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    bool committed_ = false;
};

// The file holds password digests: it is created readable by its owner only.
void createOwnerOnly(const std::filesystem::path& path) {
    // O_EXCL creates the file only when absent and fails with EEXIST otherwise, so an existing
    // index keeps its mode. The new file stays empty: SQLite reads an empty file as a new
    // database, and open() passes no create flag, so the file must exist before the first open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw DatabaseError("cannot create \"" + path.string() + "\": " + std::strerror(errno));
}

// sqlite3_exec runs every statement in sql in turn and stops at the first error; the message
// SQLite allocated is copied and freed before the throw.
void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw DatabaseError("database setup failed: " + text);
    }
}

// The name is bound as a parameter rather than spliced into the SQL.
bool hasTable(sqlite3* db, const char* table) {
    Statement find(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    return find.bind(1, std::string(table)).step();
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    Statement columns(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (columns.step())
        if (columns.text(1) == column)
            return true;
    return false;
}

// The version table holds one row; an index made before it has none, and counts as version 0.
int schemaVersion(sqlite3* db) {
    if (!hasTable(db, "schema_version"))
        return 0;
    // max() over an empty table still yields one row holding NULL, which integer(0) reads as 0, so
    // a table without a row also counts as version 0.
    Statement find(db, "SELECT max(version) FROM schema_version");
    return find.step() ? static_cast<int>(find.integer(0)) : 0;
}

// An identifier for a new file, inside a transaction.
std::int64_t newFileId(sqlite3* db);
// Puts the file into the release with the tag's key: the one posted closest in time within a day
// when `nearInTime`, else the one with the key.
void joinRelease(sqlite3* db, std::int64_t fileId, const ReleaseTag& tag, const std::string& poster,
                 const std::string& groups, std::int64_t posted, bool nearInTime);
// Files of indexes made before releases existed get theirs.
void groupUngroupedFiles(sqlite3* db);

// Indexes made before the version table: each change was recognised by what it adds.
void upgradeUnversioned(sqlite3* db) {
    // Every CREATE in kSchema is IF NOT EXISTS, so on an older file this adds only the missing
    // tables and indexes; existing tables keep their columns, which the checks below complete.
    execute(db, kSchema);
    // Databases made before the header scan lack its columns.
    if (!hasColumn(db, "files", "total_segments"))
        execute(db, "ALTER TABLE files ADD COLUMN total_segments INTEGER");
    if (!hasColumn(db, "segments", "source"))
        execute(db, "ALTER TABLE segments ADD COLUMN source INTEGER");
    if (!hasColumn(db, "segments", "article"))
        execute(db, "ALTER TABLE segments ADD COLUMN article INTEGER");
    // kSegmentSources begins and commits its own transaction, so it must run here, outside any
    // Transaction; its copy reads the source and article columns the two steps above ensured.
    if (!hasTable(db, "segment_sources"))
        execute(db, kSegmentSources);
    // Databases made before releases and per-account NZB limits.
    if (!hasColumn(db, "accounts", "daily_nzbs"))
        execute(db, "ALTER TABLE accounts ADD COLUMN daily_nzbs INTEGER");
    if (!hasColumn(db, "accounts", "suspended"))
        execute(db, "ALTER TABLE accounts ADD COLUMN suspended INTEGER NOT NULL DEFAULT 0");
    if (!hasColumn(db, "files", "release_id"))
        execute(db, "ALTER TABLE files ADD COLUMN release_id INTEGER");
    // ExpireBelow, Release and SearchReleases look files up by release_id.
    execute(db, "CREATE INDEX IF NOT EXISTS files_by_release ON files(release_id)");
    // Runs last because it needs release_id and the releases table. It opens its own Transaction,
    // and SQLite has no nested BEGIN, so this must run before upgrade opens its transaction.
    groupUngroupedFiles(db);
}

// The steps from one version to the next, each run in the transaction that records it.
struct SchemaStep {
    int version;
    const char* sql;
};
// Steps apply in array order to each index whose recorded version is below theirs: an index at 1
// gets step 2, then step 3. The static_assert ties the step count to kSqliteSchemaVersion. Step
// 3's rowid expression must stay equal to wordKey, because later writes delete words under the key
// wordKey computes.
constexpr SchemaStep kSchemaSteps[] = {
    {1, "CREATE TABLE schema_version(version INTEGER NOT NULL)"},
    // Prefixes of three and four bytes from an index of their own: without it a short prefix reads
    // the entries of every word that starts with it.
    {2, "DROP TABLE subject_index;"
        "CREATE VIRTUAL TABLE subject_index USING fts5(subject, content='files', content_rowid='id', "
        "tokenize='ascii', prefix='3 4');"
        "INSERT INTO subject_index(subject_index) VALUES('rebuild')"},
    // The subjects' words keyed by date, then file (see wordKey): a search reads its matches newest
    // first straight from the index and stops at its limit, where sorting every match by date took
    // seconds for a common word in an index of millions. The index keeps no copy of the subjects.
    {3, "DROP TABLE subject_index;"
        "CREATE VIRTUAL TABLE subject_index USING fts5(subject, content='', tokenize='ascii', prefix='3 4 5 "
        "6 7 8');"
        "INSERT INTO subject_index(rowid, subject) SELECT "
        "min(max(posted, -2147483648), 4294967295) * 2147483648 + id, subject FROM files"},
};
static_assert(std::size(kSchemaSteps) == kSqliteSchemaVersion);

// Called both before and inside the upgrade transaction, so a file at a higher layout is left
// unwritten.
[[noreturn]] void refuseNewer(const std::filesystem::path& path, int version) {
    throw DatabaseError("the index \"" + path.string() + "\" has layout version " + std::to_string(version) +
                        ", newer than this tarvik-indexd knows (" + std::to_string(kSqliteSchemaVersion) +
                        "): a newer release of tarvik-indexd upgraded it; run that one");
}

// The key of a file's words in the subject index: its date, then its identifier, in one number
// (dates beyond 2106 or before 1902 count as those years).
std::int64_t wordKey(std::int64_t posted, std::int64_t id) {
    // Clamping to [-2^31, 2^32-1] keeps the product in range: (2^32-1)·2^31 = 2^63-2^31, and an id
    // of at most 2^31-1 brings it to exactly 2^63-1. Any multiple of 2^31, negatives included, has
    // zero low 31 bits, so key & 2147483647 gives the id back: posted 1000 and id 42 give
    // 2147483648042, whose low bits are 42. Keys sort by date first, then id.
    return std::clamp<std::int64_t>(posted, -2147483648LL, 4294967295LL) * 2147483648LL + id;
}

// Checks the time limit of a search every so many virtual machine steps.
constexpr int kProgressSteps = 1000;

} // namespace

// One pooled SQLite connection plus the deadline its progress handler reads; open() registers this
// object's address as the handler's context, and it stays valid while the unique_ptr moves between
// leases and the pool.
struct SqliteStore::Connection {
    sqlite3* db = nullptr;
    // Only a search sets one: the progress handler ends the statement when it has passed.
    std::atomic<bool> limited{false};
    // Read by checkDeadline only while limited is true; limit is kept for the message of
    // TimeLimit::check.
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds limit{0};

    // Also runs after a failed sqlite3_open_v2, whose handle must be closed too; a null handle is
    // ignored.
    ~Connection() { sqlite3_close(db); }
};

namespace {

// Returning nonzero makes SQLite abandon the running statement with SQLITE_INTERRUPT, which
// Statement::fail turns into SearchTimedOut. While limited is false, as it is for every call but a
// search, it never interrupts.
int checkDeadline(void* context) {
    auto* connection = static_cast<SqliteStore::Connection*>(context);
    return connection->limited && std::chrono::steady_clock::now() > connection->deadline ? 1 : 0;
}

// Sets a time limit on the connection for the life of a search.
class TimeLimit {
public:
    // The deadline is written before limited is set, so the handler never compares against the
    // deadline of an earlier search.
    TimeLimit(SqliteStore::Connection& connection, std::chrono::milliseconds limit)
        : connection_(connection) {
        connection_.deadline = std::chrono::steady_clock::now() + limit;
        connection_.limit = limit;
        connection_.limited = true;
    }
    // Cleared on every exit; callers declare the TimeLimit after the Lease, so it ends first and
    // the connection goes back to the pool without a limit.
    ~TimeLimit() { connection_.limited = false; }
    // The progress handler looks at the time every so many steps; a search that ended past its
    // time between two looks is out of time all the same.
    void check() const {
        // Reached only after the last row was read; a search interrupted midway has already thrown
        // from step.
        if (std::chrono::steady_clock::now() > connection_.deadline)
            throw SearchTimedOut(SearchOutOfTime(connection_.limit));
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

private:
    SqliteStore::Connection& connection_;
};

} // namespace

SqliteStore::Lease::Lease(SqliteStore& store, std::unique_ptr<Connection> connection)
    : store_(store), connection_(std::move(connection)) {}

// Every lease gives its connection back, also when the call threw; the pool has no size bound and
// keeps as many idle connections as calls once ran at the same time.
SqliteStore::Lease::~Lease() {
    std::lock_guard lock(store_.poolMutex_);
    store_.idle_.push_back(std::move(connection_));
}

sqlite3* SqliteStore::Lease::db() const {
    return connection_->db;
}

// The most recently returned connection is reused first. The mutex covers only the pool; a new
// connection is opened after the lock is released, so a slow open holds up no other call.
SqliteStore::Lease SqliteStore::take() {
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, open());
}

// READWRITE without CREATE fails on a missing file, which the constructor's createOwnerOnly rules
// out. NOMUTEX drops SQLite's per-connection locking; a Lease hands a connection to one call at a
// time.
std::unique_ptr<SqliteStore::Connection> SqliteStore::open() {
    auto connection = std::make_unique<Connection>();
    if (sqlite3_open_v2(path_.c_str(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = connection->db ? sqlite3_errmsg(connection->db) : "out of memory";
        throw DatabaseError("cannot open \"" + path_.string() + "\": " + message);
    }
    sqlite3* db = connection->db;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Extended result codes are what Statement::fail masks down with 0xFF.
    sqlite3_extended_result_codes(db, 1);
    // With WAL a commit stays atomic and the file consistent on a crash without a sync per
    // commit; the scan commits a batch at a time.
    execute(db, "PRAGMA synchronous=NORMAL");
    // Foreign keys are off by default on each SQLite connection; the ON DELETE CASCADE clauses, an
    // account's key and counts or a segment's holders, act only with this.
    execute(db, "PRAGMA foreign_keys=ON");
    // Called every kProgressSteps virtual machine steps on every statement of this connection;
    // checkDeadline returns 0 unless a TimeLimit is active.
    sqlite3_progress_handler(db, kProgressSteps, checkDeadline, connection.get());
    return connection;
}

// Must finish before any other method: it makes the file, then switches it to WAL and upgrades it
// on the first pooled connection, which the Lease returns to the pool for later calls.
SqliteStore::SqliteStore(const std::filesystem::path& path) : path_(path) {
    createOwnerOnly(path);
    Lease lease = take();
    // Readers (the running service) and writers (a scan, add-nzb) work side by side.
    execute(lease.db(), "PRAGMA journal_mode=WAL");
    upgrade(lease.db());
}

SqliteStore::~SqliteStore() = default;

// The version is read twice: once without a lock to skip the usual up-to-date case and to decide
// on upgradeUnversioned, and again inside the IMMEDIATE transaction. All steps of one call share
// that transaction, so a step that throws undoes the steps before it as well.
void SqliteStore::upgrade(sqlite3* db) {
    int version = schemaVersion(db);
    if (version > kSqliteSchemaVersion)
        refuseNewer(path_, version);
    if (version == kSqliteSchemaVersion)
        return;
    // A version-0 file first gets the unversioned layout in steps that commit on their own; step 1
    // then creates schema_version inside the transaction.
    if (version == 0)
        upgradeUnversioned(db);
    Transaction transaction(db);
    // Another process may have upgraded the file meanwhile.
    version = schemaVersion(db);
    if (version > kSqliteSchemaVersion)
        refuseNewer(path_, version);
    for (const auto& step : kSchemaSteps) {
        if (step.version <= version)
            continue;
        execute(db, step.sql);
        // Deleting before inserting keeps a single row, which schemaVersion reads with max().
        Statement record(db, "DELETE FROM schema_version");
        record.step();
        Statement put(db, "INSERT INTO schema_version(version) VALUES(?1)");
        put.bind(1, std::int64_t{step.version}).step();
    }
    transaction.commit();
}

// The existence check and the upsert share one transaction, so the answer matches what the upsert
// did. True only for a new account; an existing one gets the new hash and keeps its limit,
// suspension and key.
bool SqliteStore::PutAccount(const std::string& name, const std::string& passwordHash) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    Statement find(db, "SELECT 1 FROM accounts WHERE name = ?1");
    bool existed = find.bind(1, name).step();
    Statement put(db, "INSERT INTO accounts(name, password_hash) VALUES(?1, ?2) "
                      "ON CONFLICT(name) DO UPDATE SET password_hash = excluded.password_hash");
    put.bind(1, name).bind(2, passwordHash).step();
    transaction.commit();
    return !existed;
}

// With foreign keys on, the account's API key and NZB counts go with it; sqlite3_changes counts
// only the accounts row, so the answer says whether the name existed.
bool SqliteStore::RemoveAccount(const std::string& name) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement remove(db, "DELETE FROM accounts WHERE name = ?1");
    remove.bind(1, name).step();
    return sqlite3_changes(db) > 0;
}

// A suspended account reads as absent here, while HasAccount still finds it.
std::optional<std::string> SqliteStore::PasswordHashOf(const std::string& name) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT password_hash FROM accounts WHERE name = ?1 AND suspended = 0");
    if (!find.bind(1, name).step())
        return std::nullopt;
    return find.text(0);
}

bool SqliteStore::HasAccount(const std::string& name) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT 1 FROM accounts WHERE name = ?1");
    return find.bind(1, name).step();
}

// True whenever the name exists: SQLite counts a matched row as changed even when it already had
// that value.
bool SqliteStore::SetSuspended(const std::string& name, bool suspended) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement put(db, "UPDATE accounts SET suspended = ?2 WHERE name = ?1");
    put.bind(1, name).bind(2, std::int64_t{suspended ? 1 : 0}).step();
    return sqlite3_changes(db) > 0;
}

void SqliteStore::SetVersion(const std::string& version) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement put(db, "INSERT INTO meta(key, value) VALUES('version', ?1) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    put.bind(1, version).step();
}

std::string SqliteStore::Version() {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT value FROM meta WHERE key = 'version'");
    return find.step() ? find.text(0) : kDefaultVersion;
}

// A single file goes through AddFiles as a batch of one, so it follows the same duplicate and
// release rules; front() is its outcome.
SqliteStore::AddOutcome SqliteStore::AddFile(const PostedFile& file, const ReleaseTag& release) {
    return AddFiles({file}, release).front();
}

// Files are keyed by their first segment's message-id; a key already present is reported with its
// existing id and false and left unchanged. New files get an id from newFileId, their words under
// wordKey, segments numbered by position from 0, and all of them one release. Everything commits
// together, or nothing on a throw.
std::vector<SqliteStore::AddOutcome> SqliteStore::AddFiles(const std::vector<PostedFile>& files,
                                                           const ReleaseTag& release) {
    RequireIndexable(files);
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    Statement known(db, "SELECT id FROM files WHERE file_key = ?1");
    // The id is ?8 so it can be bound apart from the chain; an explicit id overrides
    // AUTOINCREMENT's choice, and newFileId has already set the counter.
    Statement insert(db, "INSERT INTO files(id, file_key, subject, poster, posted, newsgroup, segment_count, "
                         "total_bytes) VALUES(?8, ?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement text(db, "INSERT INTO subject_index(rowid, subject) VALUES(?1, ?2)");
    Statement segment(db, "INSERT INTO segments(file_id, position, number, bytes, message_id) "
                          "VALUES(?1, ?2, ?3, ?4, ?5)");
    Statement join(db, "UPDATE files SET release_id = ?2 WHERE id = ?1");
    Statement earlier(db, "UPDATE releases SET posted = min(posted, ?2) WHERE id = ?1");
    std::optional<std::int64_t> releaseId;
    // Stays at the maximum when only the first new file was added, since joinRelease already
    // lowered the release date for it; the final update then does not run.
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    std::vector<AddOutcome> outcomes;
    outcomes.reserve(files.size());
    for (const auto& file : files) {
        const std::string& key = file.segments.front().messageId;
        known.reset();
        // A file repeated within the same batch is found here as well, because the earlier insert
        // is visible inside the transaction.
        if (known.bind(1, key).step()) {
            // Ids stay within 32-bit range (see newFileId), so the cast keeps their value.
            outcomes.push_back({static_cast<std::int32_t>(known.integer(0)), false});
            continue;
        }
        const std::int64_t id = newFileId(db);
        insert.reset();
        insert.bind(8, id);
        insert.bind(1, key)
            .bind(2, file.subject)
            .bind(3, file.poster)
            .bind(4, file.posted)
            .bind(5, file.group)
            .bind(6, static_cast<std::int64_t>(file.segments.size()))
            .bind(7, file.totalBytes())
            .step();
        text.reset();
        // Stored under wordKey so Search reads newest first; ExpireBelow recomputes the same key
        // from posted to delete these words.
        text.bind(1, wordKey(file.posted, id)).bind(2, file.subject).step();
        std::int64_t position = 0;
        for (const auto& s : file.segments) {
            segment.reset();
            segment.bind(1, id)
                .bind(2, position++)
                .bind(3, std::int64_t{s.number})
                .bind(4, std::int64_t{s.bytes});
            segment.bind(5, s.messageId).step();
        }
        // The release is found or made for the first file; the others join the same one.
        if (!releaseId) {
            // nearInTime is false: an added NZB joins any release with its key however far apart
            // in time, unlike a scanned post. joinRelease returns nothing, so the release is read
            // back from the file's row.
            joinRelease(db, id, release, file.poster, file.group, file.posted, false);
            Statement joined(db, "SELECT release_id FROM files WHERE id = ?1");
            joined.bind(1, id).step();
            releaseId = joined.integer(0);
        } else {
            join.reset();
            join.bind(1, id).bind(2, *releaseId).step();
            earliest = std::min(earliest, file.posted);
        }
        outcomes.push_back({static_cast<std::int32_t>(id), true});
    }
    if (releaseId && earliest != std::numeric_limits<std::int64_t>::max())
        earlier.bind(1, *releaseId).bind(2, earliest).step();
    transaction.commit();
    return outcomes;
}

namespace {

std::int64_t newFileId(sqlite3* db) {
    // Identifiers travel as 32-bit signed numbers, and an index that scans every day lets go of
    // files as fast as it finds them: the identifiers go round, each one taken after the last one
    // given, so that a freed identifier comes back only after all the others have been used (a
    // client that still holds it is long gone). The last one given is the AUTOINCREMENT counter,
    // as in databases made before; after going round it is set back to the one given.
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    // Without a sqlite_sequence row for files, which exists only after a first insert, the search
    // starts at 1.
    std::int64_t last = 0;
    Statement counter(db, "SELECT seq FROM sqlite_sequence WHERE name = 'files'");
    if (counter.step())
        last = counter.integer(0);
    Statement taken(db, "SELECT 1 FROM files WHERE id = ?1");
    // f.id < ?2 keeps f.id + 1 at most the largest 32-bit value; the result is the first free id
    // after the run of taken ids that begins at from.
    Statement gap(db, "SELECT f.id + 1 FROM files AS f WHERE f.id >= ?1 AND f.id < ?2 AND NOT EXISTS("
                      "SELECT 1 FROM files AS g WHERE g.id = f.id + 1) ORDER BY f.id LIMIT 1");
    auto freeFrom = [&](std::int64_t from) -> std::optional<std::int64_t> {
        if (from < 1 || from > largest)
            return std::nullopt;
        taken.reset();
        if (!taken.bind(1, from).step())
            return from;
        gap.reset();
        if (gap.bind(1, from).bind(2, largest).step())
            return gap.integer(0);
        return std::nullopt;
    };
    // Example: with the counter at 7 and ids 1 to 10 taken, freeFrom(8) finds 8 taken, then the
    // gap query walks 8, 9, 10 and returns 11. With the counter at 2147483647,
    // freeFrom(2147483648) is out of range and the search goes round from 1.
    auto id = freeFrom(last + 1);
    if (!id)
        id = freeFrom(1);
    if (!id)
        throw DatabaseError("the index is full: every 32-bit identifier is in use");
    // The insert that follows raises the counter to the identifier, never lowers it.
    Statement keep(db, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'files'");
    // After going round this lowers the counter to the id given, so the next call continues from
    // there; with no files row in sqlite_sequence it changes nothing, and the insert creates the
    // row.
    keep.bind(1, *id).step();
    return *id;
}

} // namespace

// The inner query takes the limit highest word keys matching query.match straight from the index,
// which is newest date first and then highest id; the outer join recovers each file's id from the
// key's low 31 bits. A negative limit reads every match, as SQLite treats a negative LIMIT as
// none. total_segments falls back to the held count when unknown.
std::vector<FoundFile> SqliteStore::Search(const SearchQuery& query, int limit) {
    Lease lease = take();
    sqlite3* db = lease.db();
    TimeLimit timeLimit(lease.connection(), SearchTimeLimit());
    Statement search(db,
                     "SELECT f.id, f.segment_count, f.total_bytes, f.subject, f.poster, f.posted, "
                     "f.newsgroup, COALESCE(f.total_segments, f.segment_count) "
                     "FROM (SELECT rowid AS word_key FROM subject_index WHERE subject_index MATCH ?1 "
                     "ORDER BY rowid DESC LIMIT ?2) AS m JOIN files AS f ON f.id = (m.word_key & 2147483647) "
                     "ORDER BY m.word_key DESC");
    search.bind(1, query.match).bind(2, std::int64_t{limit});
    std::vector<FoundFile> found;
    while (search.step()) {
        FoundFile file;
        file.id = static_cast<std::int32_t>(search.integer(0));
        file.segmentCount = static_cast<std::int32_t>(search.integer(1));
        file.totalBytes = search.integer(2);
        file.subject = search.text(3);
        file.poster = search.text(4);
        file.posted = search.integer(5);
        file.group = search.text(6);
        file.totalSegments = static_cast<std::int32_t>(search.integer(7));
        found.push_back(std::move(file));
    }
    // Rows already read are dropped when this throws.
    timeLimit.check();
    return found;
}

// nullopt marks an unknown id, apart from a file with no segments left, which gives an empty list.
// Segments come in position order; for scanned files the position is the part number.
std::optional<std::vector<IndexedSegment>> SqliteStore::Segments(std::int64_t id) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement known(db, "SELECT 1 FROM files WHERE id = ?1");
    if (!known.bind(1, id).step())
        return std::nullopt;
    Statement list(db, "SELECT number, bytes, message_id FROM segments WHERE file_id = ?1 ORDER BY position");
    list.bind(1, id);
    std::vector<IndexedSegment> segments;
    while (list.step())
        segments.push_back({static_cast<std::int32_t>(list.integer(0)),
                            static_cast<std::int32_t>(list.integer(1)), list.text(2)});
    return segments;
}

// Inserting first with DO NOTHING makes the call repeatable and lets two processes open one source
// at once; the row is read back either way, a new one with last_article 0.
ScanSource SqliteStore::OpenScanSource(const std::string& server, const std::string& group) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement put(db, "INSERT INTO scan_sources(server, newsgroup) VALUES(?1, ?2) "
                      "ON CONFLICT(server, newsgroup) DO NOTHING");
    put.bind(1, server).bind(2, group).step();
    Statement find(db, "SELECT id, last_article FROM scan_sources WHERE server = ?1 AND newsgroup = ?2");
    if (!find.bind(1, server).bind(2, group).step())
        throw DatabaseError("the scan source was not stored");
    return {find.integer(0), find.integer(1)};
}

namespace {

// A lock on one byte of a file beside the index, at the source's number: open-file-description
// locks hold between threads of one process as between processes, and go with a dead process.
class FileScanClaim final : public ScanClaim {
public:
    // The claim owns the descriptor; closing it in the destructor drops the lock, which belongs to
    // that descriptor's open file description.
    explicit FileScanClaim(int fd) : fd_(fd) {}
    ~FileScanClaim() override { ::close(fd_); }
    FileScanClaim(const FileScanClaim&) = delete;
    FileScanClaim& operator=(const FileScanClaim&) = delete;

private:
    int fd_;
};

} // namespace

// Each claim opens the lock file afresh, so each has its own open file description and two claims
// on one source conflict even inside one process. F_OFD_SETLK does not wait: a lock held elsewhere
// gives nullptr at once, other errors throw. The byte at offset sourceId stands for the source; a
// lock may lie beyond the file's end.
std::unique_ptr<ScanClaim> SqliteStore::ClaimScanSource(std::int64_t sourceId) {
    const auto lockPath = path_.string() + "-scans";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DatabaseError("cannot open \"" + lockPath + "\": " + std::strerror(errno));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(sourceId);
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES)
            return nullptr;
        throw DatabaseError("cannot lock \"" + lockPath + "\": " + std::strerror(error));
    }
    return std::make_unique<FileScanClaim>(fd);
}

// Sorts the caller's vector in place, then stores each file key's parts as one file: new segments
// are inserted under their part number, and this source is recorded as a holder of each segment
// whose message-id matches. The source's last_article is written in the same transaction as the
// parts, so both are kept or neither.
ScanBatchOutcome SqliteStore::StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                             std::int64_t lastArticle) {
    // The parts of one file together, lowest part first: the first part gives the file its date.
    std::stable_sort(parts.begin(), parts.end(), [](const ScannedPart& a, const ScannedPart& b) {
        // The stable sort keeps parts with equal key and part number in the order read, so the
        // first copy is the one inserted.
        return a.fileKey != b.fileKey ? a.fileKey < b.fileKey : a.part < b.part;
    });
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    // The subquery is NULL for a file without segments.
    Statement find(db, "SELECT id, (SELECT min(position) FROM segments WHERE file_id = files.id) "
                       "FROM files WHERE file_key = ?1");
    Statement insertFile(db,
                         "INSERT INTO files(id, file_key, subject, poster, posted, newsgroup, segment_count, "
                         "total_bytes, total_segments) VALUES(?7, ?1, ?2, ?3, ?4, ?5, 0, 0, ?6)");
    Statement insertText(db, "INSERT INTO subject_index(rowid, subject) VALUES(?1, ?2)");
    Statement forgetText(db,
                         "INSERT INTO subject_index(subject_index, rowid, subject) VALUES('delete', ?1, ?2)");
    Statement dateOf(db, "SELECT posted, subject FROM files WHERE id = ?1");
    // Position and number both take the part number (?2 twice); OR IGNORE leaves an existing
    // segment at that position untouched, and sqlite3_changes then reads 0.
    Statement insertSegment(db,
                            "INSERT OR IGNORE INTO segments(file_id, position, number, bytes, message_id, "
                            "source, article) VALUES(?1, ?2, ?2, ?3, ?4, ?5, ?6)");
    Statement knownId(db, "SELECT message_id FROM segments WHERE file_id = ?1 AND position = ?2");
    // A part read again (a renumbered group) is held under its new number.
    Statement hold(db,
                   "INSERT INTO segment_sources(file_id, position, source, article) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(file_id, position, source) DO UPDATE SET article = excluded.article");
    Statement grow(db, "UPDATE files SET segment_count = segment_count + ?2, total_bytes = total_bytes + ?3, "
                       "posted = CASE WHEN ?4 THEN ?5 ELSE posted END WHERE id = ?1");

    ScanBatchOutcome outcome;
    std::size_t i = 0;
    // Each pass handles one file key; the inner loop advances i past all of that key's parts.
    while (i < parts.size()) {
        const ScannedPart& first = parts[i];
        find.reset();
        std::int64_t id = 0;
        // The maximum stands for no segments yet, so any added part counts as earlier.
        std::int64_t lowestKnown = std::numeric_limits<std::int64_t>::max();
        bool isNew = false;
        if (find.bind(1, first.fileKey).step()) {
            id = find.integer(0);
            if (sqlite3_column_type(statementOf(find), 1) != SQLITE_NULL)
                lowestKnown = find.integer(1);
        } else {
            insertFile.reset();
            id = newFileId(db);
            insertFile.bind(7, id);
            insertFile.bind(1, first.fileKey)
                .bind(2, first.subject)
                .bind(3, first.poster)
                .bind(4, first.posted)
                .bind(5, first.groups)
                .bind(6, std::int64_t{first.total})
                .step();
            insertText.reset();
            insertText.bind(1, wordKey(first.posted, id)).bind(2, first.subject).step();
            // A new scanned file joins the release whose key ReleaseOfPost derives from poster and
            // subject, only one posted within kReleaseWindowSeconds of it; otherwise a new release
            // is made.
            joinRelease(db, id, ReleaseOfPost(first.poster, first.subject), first.poster, first.groups,
                        first.posted, true);
            isNew = true;
        }
        std::int64_t added = 0;
        std::int64_t bytes = 0;
        std::int64_t lowestAdded = std::numeric_limits<std::int64_t>::max();
        std::int64_t lowestAddedDate = 0;
        for (; i < parts.size() && parts[i].fileKey == first.fileKey; ++i) {
            const ScannedPart& part = parts[i];
            insertSegment.reset();
            insertSegment.bind(1, id)
                .bind(2, std::int64_t{part.part})
                .bind(3, std::int64_t{part.bytes})
                .bind(4, part.messageId)
                .bind(5, sourceId)
                .bind(6, part.article)
                .step();
            // sqlite3_changes reports only the latest write, so it is read right after this insert
            // and before the hold below.
            const bool inserted = sqlite3_changes(db) > 0;
            bool held = inserted;
            if (!inserted) {
                // Another server's copy of the same article holds the segment too; a repost under
                // the same part number is not the article the segment list names.
                knownId.reset();
                // Holding needs the stored segment at that position to carry this part's
                // message-id: the same article read from a second server is held by both sources,
                // while a different post reusing part 3 counts as known but is not held.
                held = knownId.bind(1, id).bind(2, std::int64_t{part.part}).step() &&
                       knownId.text(0) == part.messageId;
            }
            if (held) {
                hold.reset();
                hold.bind(1, id)
                    .bind(2, std::int64_t{part.part})
                    .bind(3, sourceId)
                    .bind(4, part.article)
                    .step();
            }
            // Known segments add nothing to the file's count or bytes.
            if (!inserted) {
                ++outcome.knownSegments;
                continue;
            }
            ++added;
            bytes += part.bytes;
            if (part.part < lowestAdded) {
                lowestAdded = part.part;
                lowestAddedDate = part.posted;
            }
        }
        // i has already passed this file's parts; a file that gained nothing counts as neither new
        // nor grown.
        if (added == 0)
            continue;
        // Example: the file holds parts 2 to 5 and the batch adds part 1, so 1 < 2 and the file
        // takes part 1's date; adding part 6 instead leaves the date alone.
        const bool earlier = lowestAdded < lowestKnown;
        std::optional<std::pair<std::int64_t, std::string>> dated; // the date and subject before
        // Read before grow changes posted, because the index delete needs the key and the subject
        // the words were stored under.
        if (earlier) {
            dateOf.reset();
            if (dateOf.bind(1, id).step())
                dated.emplace(dateOf.integer(0), dateOf.text(1));
        }
        grow.reset();
        // The CASE sets posted only when earlier is 1; count and bytes grow by what this batch
        // inserted.
        grow.bind(1, id)
            .bind(2, added)
            .bind(3, bytes)
            .bind(4, std::int64_t{earlier ? 1 : 0})
            .bind(5, lowestAddedDate)
            .step();
        // An earlier part gave the file an earlier date: its words move to their new key.
        if (dated && dated->first != lowestAddedDate) {
            // The contentless index deletes a row only given its old rowid and the exact text it
            // stored; both come from dated. For a new file the date usually equals its first
            // part's, so nothing moves.
            forgetText.reset();
            forgetText.bind(1, wordKey(dated->first, id)).bind(2, dated->second).step();
            insertText.reset();
            insertText.bind(1, wordKey(lowestAddedDate, id)).bind(2, dated->second).step();
        }
        outcome.newSegments += added;
        if (isNew)
            ++outcome.newFiles;
        else
            ++outcome.grownFiles;
    }
    // Written even when every part was known or the batch is empty.
    Statement mark(db, "UPDATE scan_sources SET last_article = ?2 WHERE id = ?1");
    mark.bind(1, sourceId).bind(2, lastArticle).step();
    transaction.commit();
    return outcome;
}

// low is raised to at least 1, so article numbers set to 0 by ForgetArticleNumbers are never
// returned.
std::optional<HeldArticle> SqliteStore::HighestHeldArticle(std::int64_t sourceId, std::int64_t low,
                                                           std::int64_t high) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT h.article, s.message_id FROM segment_sources AS h "
                       "JOIN segments AS s ON s.file_id = h.file_id AND s.position = h.position "
                       "WHERE h.source = ?1 AND h.article BETWEEN ?2 AND ?3 ORDER BY h.article DESC LIMIT 1");
    if (!find.bind(1, sourceId).bind(2, std::max<std::int64_t>(low, 1)).bind(3, high).step())
        return std::nullopt;
    return HeldArticle{find.integer(0), find.text(1)};
}

// Keeps every holder row, so no segment loses its source, but drops the numbers:
// HighestHeldArticle then finds none, and 0 lies below any positive low water in ExpireBelow.
void SqliteStore::ForgetArticleNumbers(std::int64_t sourceId) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement forget(db, "UPDATE segment_sources SET article = 0 WHERE source = ?1");
    forget.bind(1, sourceId).step();
}

// In one transaction: finds the files with a segment this source holds below lowWater, drops those
// holds, deletes the segments of those files that no source holds any longer, then shrinks each
// file's totals or deletes the file with its words and, once empty, its release. With nothing
// touched it returns before any write and the transaction rolls back.
ExpiryOutcome SqliteStore::ExpireBelow(std::int64_t sourceId, std::int64_t lowWater) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    std::vector<std::int64_t> touched;
    {
        // Read into a vector first because the holds it reads are deleted next.
        Statement find(db, "SELECT DISTINCT file_id FROM segment_sources WHERE source = ?1 AND article < ?2");
        find.bind(1, sourceId).bind(2, lowWater);
        while (find.step())
            touched.push_back(find.integer(0));
    }
    ExpiryOutcome outcome;
    if (touched.empty())
        return outcome;
    Statement release(db, "DELETE FROM segment_sources WHERE source = ?1 AND article < ?2");
    release.bind(1, sourceId).bind(2, lowWater).step();
    // Segments of NZB files have no source and never expire.
    Statement drop(db, "DELETE FROM segments WHERE file_id = ?1 AND source IS NOT NULL AND NOT EXISTS("
                       "SELECT 1 FROM segment_sources AS h "
                       "WHERE h.file_id = segments.file_id AND h.position = segments.position)");
    for (auto id : touched) {
        drop.reset();
        drop.bind(1, id).step();
        outcome.segments += sqlite3_changes(db);
    }

    Statement left(db, "SELECT count(*), total(bytes) FROM segments WHERE file_id = ?1");
    Statement shrink(db, "UPDATE files SET segment_count = ?2, total_bytes = ?3 WHERE id = ?1");
    Statement subject(db, "SELECT subject, release_id, posted FROM files WHERE id = ?1");
    Statement forgetRelease(db, "DELETE FROM releases WHERE id = ?1 AND NOT EXISTS("
                                "SELECT 1 FROM files WHERE release_id = ?1)");
    Statement forgetText(db,
                         "INSERT INTO subject_index(subject_index, rowid, subject) VALUES('delete', ?1, ?2)");
    Statement forgetFile(db, "DELETE FROM files WHERE id = ?1");
    for (auto id : touched) {
        left.reset();
        left.bind(1, id).step();
        std::int64_t count = left.integer(0);
        // total() yields a float, 0.0 over no rows, so the bytes are read as double and truncated.
        auto bytes = static_cast<std::int64_t>(sqlite3_column_double(statementOf(left), 1));
        // A file with segments left keeps its row with the recounted totals.
        if (count > 0) {
            shrink.reset();
            shrink.bind(1, id).bind(2, count).bind(3, bytes).step();
            continue;
        }
        // The index holds the subject's words by the file's row: they go with it.
        subject.reset();
        std::optional<std::int64_t> releaseOfFile;
        if (subject.bind(1, id).step()) {
            forgetText.reset();
            // The words were stored under wordKey of the file's current date; StoreScanBatch moves
            // them whenever that date changes.
            forgetText.bind(1, wordKey(subject.integer(2), id)).bind(2, subject.text(0)).step();
            releaseOfFile = subject.integer(1);
        }
        forgetFile.reset();
        forgetFile.bind(1, id).step();
        if (releaseOfFile) {
            forgetRelease.reset();
            // Deletes the release only when no file still points to it; ?1 appears twice and one
            // binding covers both.
            forgetRelease.bind(1, *releaseOfFile).step();
        }
        ++outcome.files;
    }
    transaction.commit();
    return outcome;
}

namespace {

// With nearInTime the release with the key whose date is closest to posted within
// ±kReleaseWindowSeconds is taken, lowest id on a tie: with a release dated 1000, a file dated
// 50000 (49000 apart) joins it, one dated 100000 (99000 apart) starts another. Otherwise any
// release with the key is taken. A joined release's date drops to the file's when that is earlier.
void joinRelease(sqlite3* db, std::int64_t fileId, const ReleaseTag& tag, const std::string& poster,
                 const std::string& groups, std::int64_t posted, bool nearInTime) {
    std::optional<std::int64_t> release;
    if (nearInTime) {
        Statement find(db, "SELECT id FROM releases WHERE release_key = ?1 AND posted BETWEEN ?2 - ?3 AND "
                           "?2 + ?3 ORDER BY abs(posted - ?2), id LIMIT 1");
        if (find.bind(1, tag.key).bind(2, posted).bind(3, kReleaseWindowSeconds).step())
            release = find.integer(0);
    } else {
        Statement find(db, "SELECT id FROM releases WHERE release_key = ?1 LIMIT 1");
        if (find.bind(1, tag.key).step())
            release = find.integer(0);
    }
    if (release) {
        Statement earlier(db, "UPDATE releases SET posted = min(posted, ?2) WHERE id = ?1");
        earlier.bind(1, *release).bind(2, posted).step();
    } else {
        Statement insert(db, "INSERT INTO releases(release_key, name, poster, newsgroup, posted) "
                             "VALUES(?1, ?2, ?3, ?4, ?5)");
        insert.bind(1, tag.key).bind(2, tag.name).bind(3, poster).bind(4, groups).bind(5, posted).step();
        // last_insert_rowid is per connection, so this is the release just inserted here.
        release = sqlite3_last_insert_rowid(db);
    }
    Statement join(db, "UPDATE files SET release_id = ?2 WHERE id = ?1");
    join.bind(1, fileId).bind(2, *release).step();
}

} // namespace

namespace {

// The check outside the transaction skips the work once every file has a release. Files go in date
// order, so a key's earliest file makes the release and later ones within the window join it.
void groupUngroupedFiles(sqlite3* db) {
    Statement any(db, "SELECT 1 FROM files WHERE release_id IS NULL LIMIT 1");
    if (!any.step())
        return;
    Transaction transaction(db);
    struct Ungrouped {
        std::int64_t id;
        std::string subject, poster, groups;
        std::int64_t posted;
    };
    std::vector<Ungrouped> files;
    {
        Statement list(db, "SELECT id, subject, poster, newsgroup, posted FROM files "
                           "WHERE release_id IS NULL ORDER BY posted, id");
        while (list.step())
            files.push_back({list.integer(0), list.text(1), list.text(2), list.text(3), list.integer(4)});
    }
    for (const auto& f : files)
        joinRelease(db, f.id, ReleaseOfPost(f.poster, f.subject), f.poster, f.groups, f.posted, true);
    transaction.commit();
}

} // namespace

// Each filter adds fixed text with a fixed parameter number, ?1 to ?3, only when it applies; ?4
// and ?5 appear only in the list statement. The total counts every matching release, the list
// reads one page, both under the same time limit.
ReleasePage SqliteStore::SearchReleases(const ReleaseQuery& query) {
    // Only fixed text goes into the statement; what the request asked for is bound.
    std::string where = " FROM releases AS r WHERE 1";
    const bool byWords = !query.words.phrases.empty();
    if (byWords)
        where += " AND r.id IN (SELECT f.release_id FROM subject_index JOIN files AS f "
                 "ON f.id = (subject_index.rowid & 2147483647) WHERE subject_index MATCH ?1)";
    if (!query.group.empty())
        where += " AND instr(',' || r.newsgroup || ',', ',' || ?2 || ',') > 0";
    // postedSince of 0 or less applies no date filter.
    if (query.postedSince > 0)
        where += " AND r.posted >= ?3";
    auto bindFilter = [&](Statement& statement) {
        if (byWords)
            statement.bind(1, query.words.match);
        if (!query.group.empty())
            statement.bind(2, query.group);
        if (query.postedSince > 0)
            statement.bind(3, query.postedSince);
    };
    Lease lease = take();
    sqlite3* db = lease.db();
    TimeLimit timeLimit(lease.connection(), SearchTimeLimit());
    ReleasePage page;
    Statement count(db, ("SELECT count(*)" + where).c_str());
    bindFilter(count);
    if (count.step())
        page.total = count.integer(0);
    // Paging happens in the inner select, so LIMIT and OFFSET count releases, not release-file
    // pairs; the LEFT JOIN keeps a release without files, which coalesce reports with zeros.
    Statement list(db, ("SELECT r.id, r.name, r.poster, r.newsgroup, r.posted, count(f.id), "
                        "coalesce(sum(f.total_bytes), 0), coalesce(sum(f.segment_count), 0), "
                        "coalesce(sum(COALESCE(f.total_segments, f.segment_count)), 0) "
                        "FROM (SELECT r.*" +
                        where +
                        " ORDER BY r.posted DESC, r.id DESC LIMIT ?4 OFFSET ?5) AS r "
                        "LEFT JOIN files AS f ON f.release_id = r.id "
                        "GROUP BY r.id ORDER BY r.posted DESC, r.id DESC")
                           .c_str());
    bindFilter(list);
    list.bind(4, query.limit).bind(5, query.offset);
    while (list.step()) {
        FoundRelease release;
        release.id = list.integer(0);
        release.name = list.text(1);
        release.poster = list.text(2);
        release.group = list.text(3);
        release.posted = list.integer(4);
        release.files = list.integer(5);
        release.bytes = list.integer(6);
        release.segments = list.integer(7);
        release.announcedSegments = list.integer(8);
        page.releases.push_back(std::move(release));
    }
    timeLimit.check();
    return page;
}

// nullopt only for an unknown id; a release without files gives its name and an empty list.
std::optional<ReleaseContent> SqliteStore::Release(std::int64_t id) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT name FROM releases WHERE id = ?1");
    if (!find.bind(1, id).step())
        return std::nullopt;
    ReleaseContent content;
    content.name = find.text(0);
    // The segments statement is prepared once and reset for each file while files is still
    // stepping.
    Statement files(db, "SELECT id, subject, poster, newsgroup, posted FROM files WHERE release_id = ?1 "
                        "ORDER BY posted, id");
    Statement segments(db, "SELECT number, bytes, message_id FROM segments WHERE file_id = ?1 "
                           "ORDER BY position");
    files.bind(1, id);
    while (files.step()) {
        ReleaseFile file;
        file.subject = files.text(1);
        file.poster = files.text(2);
        file.groups = files.text(3);
        file.posted = files.integer(4);
        segments.reset();
        segments.bind(1, files.integer(0));
        while (segments.step())
            file.segments.push_back({static_cast<std::int32_t>(segments.integer(0)),
                                     static_cast<std::int32_t>(segments.integer(1)), segments.text(2)});
        content.files.push_back(std::move(file));
    }
    return content;
}

// An unknown account returns false with nothing written, the transaction rolling back. A new
// digest replaces the account's previous one; a digest held by another account breaks the UNIQUE
// rule and throws from step.
bool SqliteStore::SetApiKeyDigest(const std::string& account, const std::string& digest) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    Statement known(db, "SELECT 1 FROM accounts WHERE name = ?1");
    if (!known.bind(1, account).step())
        return false;
    Statement put(db, "INSERT INTO api_keys(account, digest) VALUES(?1, ?2) "
                      "ON CONFLICT(account) DO UPDATE SET digest = excluded.digest");
    put.bind(1, account).bind(2, digest).step();
    transaction.commit();
    return true;
}

bool SqliteStore::HasApiKey(const std::string& account) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT 1 FROM api_keys WHERE account = ?1");
    return find.bind(1, account).step();
}

// Looked up by digest, then compared again with SameDigest before the account is returned. A
// suspended account is still returned, with its flag set.
std::optional<SqliteStore::KeyHolder> SqliteStore::AccountOfApiKey(const std::string& digest) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement find(db, "SELECT k.account, k.digest, a.suspended FROM api_keys AS k "
                       "JOIN accounts AS a ON a.name = k.account WHERE k.digest = ?1");
    if (!find.bind(1, digest).step() || !SameDigest(find.text(1), digest))
        return std::nullopt;
    return KeyHolder{find.text(0), find.integer(2) != 0};
}

bool SqliteStore::SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Statement put(db, "UPDATE accounts SET daily_nzbs = ?2 WHERE name = ?1");
    put.bind(1, account);
    if (limit)
        put.bind(2, *limit);
    else
        put.bindNull(2);
    put.step();
    return sqlite3_changes(db) > 0;
}

// Check and count share one IMMEDIATE transaction, so two requests cannot both take the last NZB.
// An unknown account gets false; a NULL limit gets true with nothing counted. With a limit of 3,
// counts 0, 1 and 2 pass and become 1, 2, 3, and a fourth request sees 3 ≥ 3 and is refused; a
// limit of 0 refuses all. Each take deletes the account's rows of earlier days.
bool SqliteStore::TakeNzb(const std::string& account, std::int64_t day) {
    Lease lease = take();
    sqlite3* db = lease.db();
    Transaction transaction(db);
    Statement limit(db, "SELECT daily_nzbs FROM accounts WHERE name = ?1");
    if (!limit.bind(1, account).step())
        return false;
    if (sqlite3_column_type(statementOf(limit), 0) == SQLITE_NULL)
        return true;
    const std::int64_t most = limit.integer(0);
    Statement used(db, "SELECT count FROM nzb_counts WHERE account = ?1 AND day = ?2");
    std::int64_t count = used.bind(1, account).bind(2, day).step() ? used.integer(0) : 0;
    if (count >= most)
        return false;
    Statement count1(db, "INSERT INTO nzb_counts(account, day, count) VALUES(?1, ?2, 1) "
                         "ON CONFLICT(account, day) DO UPDATE SET count = count + 1");
    count1.bind(1, account).bind(2, day).step();
    Statement forget(db, "DELETE FROM nzb_counts WHERE account = ?1 AND day < ?2");
    forget.bind(1, account).bind(2, day).step();
    transaction.commit();
    return true;
}

} // namespace tarvik::indexd
