// The index in a PostgreSQL database: the store of a community service, where several serving
// processes and scanners share one database. Subjects are searched through a GIN index over their
// words, with a time limit on every search; a scan stores a batch in a few statements over arrays
// rather than one per header.
#pragma once

#include "indexd/store/IndexStore.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace tarvik::indexd {

// The layout this program writes; an index at a higher version is refused.
inline constexpr int kPostgresSchemaVersion = 2;

class PostgresStore final : public IndexStore {
public:
    // `address`: a "postgresql://" URL or a libpq keyword list such as "service=NAME". Creates the
    // tables when missing and upgrades them.
    explicit PostgresStore(std::string address);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    bool PutAccount(const std::string& name, const std::string& passwordHash) override;
    bool RemoveAccount(const std::string& name) override;
    std::optional<std::string> PasswordHashOf(const std::string& name) override;
    bool HasAccount(const std::string& name) override;
    bool SetSuspended(const std::string& name, bool suspended) override;
    void SetVersion(const std::string& version) override;
    std::string Version() override;
    AddOutcome AddFile(const PostedFile& file, const ReleaseTag& release) override;
    std::vector<AddOutcome> AddFiles(const std::vector<PostedFile>& files,
                                     const ReleaseTag& release) override;
    ReleasePage SearchReleases(const ReleaseQuery& query) override;
    std::optional<ReleaseContent> Release(std::int64_t id) override;
    bool SetApiKeyDigest(const std::string& account, const std::string& digest) override;
    bool HasApiKey(const std::string& account) override;
    std::optional<KeyHolder> AccountOfApiKey(const std::string& digest) override;
    bool SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit) override;
    bool TakeNzb(const std::string& account, std::int64_t day) override;
    std::vector<FoundFile> Search(const SearchQuery& query, int limit) override;
    std::optional<std::vector<IndexedSegment>> Segments(std::int64_t id) override;
    ScanSource OpenScanSource(const std::string& server, const std::string& group) override;
    std::unique_ptr<ScanClaim> ClaimScanSource(std::int64_t sourceId) override;
    ScanBatchOutcome StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                    std::int64_t lastArticle) override;
    std::optional<HeldArticle> HighestHeldArticle(std::int64_t sourceId, std::int64_t low,
                                                  std::int64_t high) override;
    void ForgetArticleNumbers(std::int64_t sourceId) override;
    ExpiryOutcome ExpireBelow(std::int64_t sourceId, std::int64_t lowWater) override;

    // Searches run on connections of their own, which carry the time limit.
    enum class Purpose { General, Search };
    // A connection taken from a pool for one call, given back at its end (dropped when broken).
    class Lease {
    public:
        Lease(PostgresStore& store, Purpose purpose, pg_conn* connection);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        pg_conn* get() const { return connection_; }

    private:
        PostgresStore& store_;
        Purpose purpose_;
        pg_conn* connection_;
    };

private:
    Lease take(Purpose purpose = Purpose::General);
    pg_conn* connect(Purpose purpose);
    void upgrade(pg_conn* connection);
    // Text as the database can hold it: a database in UTF-8 refuses other bytes, which older
    // posters' subjects carry, so those are read as Latin-1.
    std::string storable(const std::string& text) const;

    std::string address_;
    bool utf8_ = true;
    std::mutex poolMutex_;
    std::vector<pg_conn*> idle_[2];
};

} // namespace tarvik::indexd
