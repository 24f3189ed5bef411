// The service's SQLite database: accounts, the release number, and the posted files with their
// segments and a full-text index over their subjects. Safe to use from several threads.
#pragma once

#include "indexd/PostedFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tarvik::indexd {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One posted file of a search answer.
struct FoundFile {
    std::int32_t id = 0;
    std::int32_t segmentCount = 0;
    std::int64_t totalBytes = 0;
    std::string subject;
    std::string poster;
    std::int64_t posted = 0;
    std::string group;
};

class IndexDatabase {
public:
    // Opens the database, creating the file (owner-only) and its tables when missing.
    explicit IndexDatabase(const std::filesystem::path& path);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    // Creates the account or replaces its password digest; true when it was created.
    bool PutAccount(const std::string& name, const std::string& passwordHash);
    // False when there was no such account.
    bool RemoveAccount(const std::string& name);
    std::optional<std::string> PasswordHashOf(const std::string& name);

    void SetVersion(const std::string& version);
    // The release number given by SetVersion, "1.0.0" before any.
    std::string Version();

    struct AddOutcome {
        std::int32_t id;
        bool added; // false: the file was indexed before and keeps its identifier
    };
    // A file is known by the message-id of its first segment.
    AddOutcome AddFile(const PostedFile& file);

    // `match` is an FTS5 query over the subjects; newest first, at most `limit` files.
    std::vector<FoundFile> Search(const std::string& match, int limit);

    // The segments in fetch order; nullopt for an unknown identifier.
    std::optional<std::vector<IndexedSegment>> Segments(std::int64_t id);

private:
    void execute(const char* sql);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

} // namespace tarvik::indexd
