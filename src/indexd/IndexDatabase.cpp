/*
 * Keeps accounts, indexed posted files and their segments in one SQLite database and answers
 * subject searches and segment lists. The constructor creates the file owner-only, opens it
 * serialized, turns on WAL and foreign keys and applies the schema. Each public method holds
 * mutex_ and uses the scoped Statement helper, so prepared statements are finalized even when a
 * step throws. PutAccount and AddFile also wrap their steps in a Transaction that rolls back
 * unless commit is reached. A file is keyed by its first segment's message ID, and its subject is
 * mirrored into subject_index under the same id.
 */
#include "indexd/IndexDatabase.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tarvik::indexd {
namespace {

// A statement waits up to 5000 ms for a lock held by another connection before failing as busy.
constexpr int kBusyTimeoutMs = 5000;
// Version answers this when meta holds no 'version' row.
constexpr const char* kDefaultVersion = "1.0.0";

// Every statement uses IF NOT EXISTS, so running the schema on each open leaves an existing
// database unchanged. subject_index is an external-content FTS5 table over files.subject; the
// schema has no triggers, so AddFile fills it explicitly.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS accounts(name TEXT PRIMARY KEY, password_hash TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS files(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_key TEXT NOT NULL UNIQUE,
    subject TEXT NOT NULL,
    poster TEXT NOT NULL,
    posted INTEGER NOT NULL,
    newsgroup TEXT NOT NULL,
    segment_count INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS files_by_date ON files(posted DESC, id DESC);
CREATE TABLE IF NOT EXISTS segments(
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    number INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    PRIMARY KEY(file_id, position)) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS subject_index
    USING fts5(subject, content='files', content_rowid='id', tokenize='ascii');
)sql";

// A prepared statement that is finalized on every path.
class Statement {
public:
    // A prepare error throws DatabaseError carrying the connection's current error message.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            fail("prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive
        // the step; the explicit length keeps embedded NUL bytes.
        check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        // Any result other than ROW or DONE, such as busy after the timeout or a constraint
        // violation, throws.
        int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            fail("step");
        return false;
    }
    // Clearing the bindings after the reset makes any parameter not bound again read as NULL on
    // the next step.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        // The byte count is read after sqlite3_column_text so it measures the UTF-8 text; a NULL
        // column gives an empty string.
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
    [[noreturn]] void fail(const char* what) {
        throw DatabaseError(std::string("database ") + what + " failed: " + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Commits at the end of a scope unless an exception left it; then rolls back.
class Transaction {
public:
    // IMMEDIATE takes the write lock at BEGIN, so a competing writer waits through the busy
    // timeout here rather than failing later.
    explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // The result is ignored. This also runs on AddFile's early return for a known file,
        // rolling back a transaction that only read.
        if (!committed_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        run("COMMIT");
        // Set only after COMMIT succeeds; if COMMIT throws, the destructor still tries ROLLBACK.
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
    // O_EXCL creates the file only when absent, so an existing file keeps its mode; EEXIST is not
    // an error. The 0600 mode is still narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw DatabaseError("cannot create \"" + path.string() + "\": " + std::strerror(errno));
}

} // namespace

IndexDatabase::IndexDatabase(const std::filesystem::path& path) {
    createOwnerOnly(path);
    // Without SQLITE_OPEN_CREATE the file must already exist, which createOwnerOnly ensures. A
    // failed open may still leave a handle, so it is closed; a null handle means SQLite could not
    // allocate one.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DatabaseError("cannot open \"" + path.string() + "\": " + message);
    }
    // A throwing constructor never reaches the destructor, so the handle is closed here before
    // rethrowing.
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        // Readers (the running service) and a writer (add-nzb) work side by side.
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA foreign_keys=ON");
        execute(kSchema);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

IndexDatabase::~IndexDatabase() {
    sqlite3_close(db_);
}

void IndexDatabase::execute(const char* sql) {
    char* message = nullptr;
    // sqlite3_exec runs each statement in sql in turn; its own message is preferred, then freed.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DatabaseError("database setup failed: " + text);
    }
}

// Returns true when the name was new and false when an existing digest was replaced. Lookup and
// upsert share one transaction, so no other writer can add the name between them.
bool IndexDatabase::PutAccount(const std::string& name, const std::string& passwordHash) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    Statement find(db_, "SELECT 1 FROM accounts WHERE name = ?1");
    bool existed = find.bind(1, name).step();
    Statement put(db_, "INSERT INTO accounts(name, password_hash) VALUES(?1, ?2) "
                       "ON CONFLICT(name) DO UPDATE SET password_hash = excluded.password_hash");
    put.bind(1, name).bind(2, passwordHash).step();
    transaction.commit();
    return !existed;
}

bool IndexDatabase::RemoveAccount(const std::string& name) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM accounts WHERE name = ?1");
    remove.bind(1, name).step();
    // Counts rows changed by the DELETE on this connection; holding mutex_ keeps this object's
    // other methods from running in between. An unknown name gives false.
    return sqlite3_changes(db_) > 0;
}

std::optional<std::string> IndexDatabase::PasswordHashOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    Statement find(db_, "SELECT password_hash FROM accounts WHERE name = ?1");
    if (!find.bind(1, name).step())
        return std::nullopt;
    return find.text(0);
}

void IndexDatabase::SetVersion(const std::string& version) {
    std::lock_guard lock(mutex_);
    Statement put(db_, "INSERT INTO meta(key, value) VALUES('version', ?1) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    put.bind(1, version).step();
}

std::string IndexDatabase::Version() {
    std::lock_guard lock(mutex_);
    Statement find(db_, "SELECT value FROM meta WHERE key = 'version'");
    return find.step() ? find.text(0) : kDefaultVersion;
}

// Adding a file whose first message ID is known returns its stored id with false and writes
// nothing. Otherwise a file with three segments gets segment positions 0, 1 and 2 and true.
IndexDatabase::AddOutcome IndexDatabase::AddFile(const PostedFile& file) {
    if (file.segments.empty())
        throw DatabaseError("a posted file without segments cannot be indexed");
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    const std::string& key = file.segments.front().messageId;
    Statement known(db_, "SELECT id FROM files WHERE file_key = ?1");
    if (known.bind(1, key).step())
        return {static_cast<std::int32_t>(known.integer(0)), false};

    Statement insert(db_, "INSERT INTO files(file_key, subject, poster, posted, newsgroup, segment_count, "
                          "total_bytes) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, key)
        .bind(2, file.subject)
        .bind(3, file.poster)
        .bind(4, file.posted)
        .bind(5, file.group)
        .bind(6, static_cast<std::int64_t>(file.segments.size()))
        .bind(7, file.totalBytes())
        .step();
    std::int64_t id = sqlite3_last_insert_rowid(db_);
    // Identifiers travel as 32-bit signed numbers.
    if (id <= 0 || id > std::numeric_limits<std::int32_t>::max())
        throw DatabaseError("the index is full: no more 32-bit identifiers");
    if (file.segments.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw DatabaseError("too many segments in one file");

    // An external-content index is not filled by the files insert; the subject goes in under the
    // file's id so Search can join on rowid.
    Statement text(db_, "INSERT INTO subject_index(rowid, subject) VALUES(?1, ?2)");
    text.bind(1, id).bind(2, file.subject).step();
    Statement segment(db_, "INSERT INTO segments(file_id, position, number, bytes, message_id) "
                           "VALUES(?1, ?2, ?3, ?4, ?5)");
    std::int64_t position = 0;
    for (const auto& s : file.segments) {
        segment.reset();
        segment.bind(1, id)
            .bind(2, position++)
            .bind(3, std::int64_t{s.number})
            .bind(4, std::int64_t{s.bytes});
        segment.bind(5, s.messageId).step();
    }
    transaction.commit();
    return {static_cast<std::int32_t>(id), true};
}

// match is an FTS5 query, so a malformed query fails in step and throws. Rows come newest first,
// ties going to the higher id, with at most limit rows.
std::vector<FoundFile> IndexDatabase::Search(const std::string& match, int limit) {
    std::lock_guard lock(mutex_);
    Statement search(db_, "SELECT f.id, f.segment_count, f.total_bytes, f.subject, f.poster, f.posted, "
                          "f.newsgroup FROM subject_index JOIN files AS f ON f.id = subject_index.rowid "
                          "WHERE subject_index MATCH ?1 ORDER BY f.posted DESC, f.id DESC LIMIT ?2");
    search.bind(1, match).bind(2, std::int64_t{limit});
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
        found.push_back(std::move(file));
    }
    return found;
}

std::optional<std::vector<IndexedSegment>> IndexDatabase::Segments(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // The existence check tells an unknown id (nullopt) apart from a file with no segment rows
    // (empty vector).
    Statement known(db_, "SELECT 1 FROM files WHERE id = ?1");
    if (!known.bind(1, id).step())
        return std::nullopt;
    Statement list(db_,
                   "SELECT number, bytes, message_id FROM segments WHERE file_id = ?1 ORDER BY position");
    list.bind(1, id);
    std::vector<IndexedSegment> segments;
    while (list.step())
        segments.push_back({static_cast<std::int32_t>(list.integer(0)),
                            static_cast<std::int32_t>(list.integer(1)), list.text(2)});
    return segments;
}

} // namespace tarvik::indexd
