// The header scan: reads the overview of a news server's groups from the article after the last
// one it has stored, in bounded batches, groups the parts of binary posts into posted files and
// stores each batch together with its high-water mark, so that a scan that is stopped or killed
// resumes without gaps or doubles. Segments below a group's low-water mark expire first.
#pragma once

#include "indexd/store/IndexStore.h"
#include "nntp/NntpOverview.h"
#include "nntp/NntpServer.h"
#include "nntp/NntpTimeouts.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::indexd {

// Articles asked for with one overview command and stored in one transaction.
inline constexpr std::int64_t kDefaultScanBatch = 20'000;

struct ScanCounts {
    std::int64_t headers = 0;    // overview lines read
    std::int64_t parts = 0;      // of them parts of binary posts
    std::int64_t notBinary = 0;  // subjects without a part counter
    std::int64_t badCounter = 0; // counters that name no part: (0/5), (6/5), (1/0), a huge n
    std::int64_t malformed = 0;  // no article number, no valid message-id, texts beyond the limits
    ScanBatchOutcome stored;
    ExpiryOutcome expired;

    void add(const ScanCounts& other);
};

struct GroupScanResult {
    std::string group;
    bool ok = false;
    std::string error; // why the group was not (wholly) scanned
    ScanCounts counts;
    std::int64_t lastArticle = 0; // the high-water mark stored
    double seconds = 0;
    bool compressed = false; // the overview came through COMPRESS DEFLATE
};

struct ScanProgress {
    const std::string& group;
    std::int64_t articlesDone = 0;
    std::int64_t articlesToDo = 0;
    const ScanCounts& counts;
    double seconds = 0;
};

// Connections one scan may open to a server; providers limit them per account.
inline constexpr int kMaxScanConnections = 8;

// Whether the scan's connections are compressed (COMPRESS DEFLATE) where the server offers it.
// Overviews are text that deflate shrinks to a fraction, so a scan over a slow link reads several
// times the headers a second.
enum class ScanCompression {
    // On connections without TLS only: under encryption, the length of what was compressed beside
    // guessable data can give away the rest, so the standard leaves that to the user's choice.
    WithoutTls,
    Always,
    Never,
};

struct ScanOptions {
    std::int64_t batchArticles = kDefaultScanBatch;
    // The most connections open at once (the server, not the scan, is what limits the pace).
    // Several groups are scanned side by side, one connection each; with more connections than
    // groups left, a group's batches are read side by side on its share, still stored in article
    // order.
    int connections = 1;
    ScanCompression compression = ScanCompression::WithoutTls;
    NntpTimeouts timeouts;
    // When a group's reading starts and after each of its batches is stored; from the scan's
    // threads, one call at a time.
    std::function<void(const ScanProgress&)> onProgress;
    // When a group's scan has ended, whether or not it was read wholly; one call at a time.
    std::function<void(const GroupScanResult&)> onGroupEnded;
};

// "host:port" in lower case: the scan marks of a server are kept under it.
std::string ServerKey(const NntpServer& server);

// One line that sums up the scan of a group, for the log and the end of a scan.
std::string DescribeScan(const GroupScanResult& result);

// Turns one overview line into a part, or counts why not. Exposed for the scan's own checks.
class PartCollector {
public:
    PartCollector(std::string group, ScanCounts& counts) : group_(std::move(group)), counts_(counts) {}
    // Lines outside first..last are counted as malformed.
    void setRange(std::int64_t first, std::int64_t last) {
        first_ = first;
        last_ = last;
    }
    void take(const OverviewLine& line);
    std::vector<ScannedPart>& parts() { return parts_; }

private:
    std::string group_;
    ScanCounts& counts_;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    std::vector<ScannedPart> parts_;
};

class HeaderScanner {
public:
    HeaderScanner(IndexStore& database, NntpServer server, ScanOptions options = {});
    ~HeaderScanner();
    HeaderScanner(const HeaderScanner&) = delete;
    HeaderScanner& operator=(const HeaderScanner&) = delete;

    // Scans the groups, side by side as the connections allow, each claimed for the scan's time;
    // a group named twice is scanned once. The results are in the groups' order. A group that
    // cannot be scanned (it does not exist, the connection broke) has its error in its result and
    // the next group is tried on a new connection; what was stored before stays. A database
    // failure ends the scan with DatabaseError.
    std::vector<GroupScanResult> Scan(const std::vector<std::string>& groups);

    // Ends a running Scan soon (from any thread); the batch under way is not stored.
    void Abort();

private:
    // One connection that scans groups one after the other.
    struct Lane;

    // Scans the groups given out by `next` on a lane with `share` connections until none is left.
    void runLane(const std::vector<std::string>& groups, std::vector<GroupScanResult>& results,
                 std::atomic<std::size_t>& next, int share);
    GroupScanResult scanGroup(const std::string& group, Lane& lane, int share);
    // Connects the client, compressed when the options ask for it.
    void open(NntpClient& client);
    void ensureConnected(Lane& lane);
    bool compresses() const;
    // The server's high-water mark is below the source's mark: whether the group was renumbered
    // or the server merely lags behind the one read before.
    bool renumbered(const ScanSource& source, const GroupRange& range, OverviewReader& reader);
    // Reads and stores first..high. A failure throws after every batch before the failed one is
    // stored.
    void readBatches(const std::string& group, const ScanSource& source, std::int64_t first,
                     std::int64_t high, GroupScanResult& result,
                     std::chrono::steady_clock::time_point started, OverviewReader& reader);
    // The same with the reading on threads of its own, on `reader` and `connections` - 1 further
    // connections, a few batches ahead of the one being stored: the network and the database work
    // at once.
    void readBatchesSideBySide(const std::string& group, const ScanSource& source, std::int64_t first,
                               std::int64_t high, GroupScanResult& result,
                               std::chrono::steady_clock::time_point started, OverviewReader& reader,
                               int connections);
    void progress(const ScanProgress& progress);
    void ended(const GroupScanResult& result);
    // Every open client is known, so that Abort reaches it.
    void enlist(NntpClient& client);
    void dismiss(NntpClient& client);

    IndexStore& database_;
    NntpServer server_;
    ScanOptions options_;
    std::string serverKey_;
    std::atomic<bool> aborted_{false};
    std::mutex clientsMutex_;
    std::vector<NntpClient*> clients_;
    std::mutex reportMutex_; // one report call at a time
};

} // namespace tarvik::indexd
