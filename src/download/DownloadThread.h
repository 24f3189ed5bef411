// The worker that downloads one queue entry: it gets the entry's segment list (from the index
// service or the entry's Segments field) and fetches every article body, falling back from server
// to server (ServerPass). yEnc articles that place themselves are decoded into the entry's file as
// they arrive (InPlaceStore); the others go to part files, joined and decoded at the end.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "core/util/CrcBook.h"
#include "download/ArticleBuffers.h"
#include "download/DownloadTiming.h"
#include "download/InPlaceStore.h"
#include "download/PartFolders.h"
#include "download/ServerPools.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvik {

// The entry as the manager read it from its row.
struct DownloadJob {
    std::string SubjectID;
    std::int64_t TotalSegments = 0;
    std::int64_t AvailableSegments = 0;
    std::string ImportFile;
    std::string NewsGroup;
    std::vector<std::string> SegmentLines;
};

// What every worker of one manager shares.
struct DownloadContext {
    QueueTable* queue = nullptr;
    std::shared_ptr<UiDispatcher> ui;
    DownloadTiming timing;
    std::string serviceUrl;
    std::string serviceUsername;
    std::string servicePassword;
    std::filesystem::path downloadFolder;
    std::function<void(const std::string& subjectId)> workerStarting; // see DownloadManagerConfig
    // The pools' free connections, which a worker borrows for its server pass; none: it uses only
    // the connections it was handed.
    std::shared_ptr<ConnectionLending> lending;
    // Why a news server could not be used, for the person (see DownloadManagerConfig); any thread.
    std::function<void(const std::string& text)> serverTrouble;
    // A write of the entry found the disk full (or the quota used up); the worker holds, keeping
    // what it wrote. Runs on the worker's thread.
    std::function<void()> outOfRoom;
    bool waitForUnreachableServers = false; // see DownloadManagerConfig
    std::shared_ptr<CrcBook> crcBook;       // see DownloadManagerConfig
    // Article buffers that the lanes of every worker share in turn; none: each lane grows its own.
    std::shared_ptr<ArticleBuffers> articleBuffers;
};

class TDownloadThread : public std::enable_shared_from_this<TDownloadThread> {
public:
    using EndNotice = std::function<void(const std::shared_ptr<TDownloadThread>&)>;

    // Starts the worker's thread; `onEnd` runs on the UI thread when the worker has ended.
    // `partFolder` is the worker's use of the entry's part folder (PartialDirFor), made by the
    // caller before anything could make another worker of the entry end.
    static std::shared_ptr<TDownloadThread> Start(DownloadJob job, TNewsgroupList connections,
                                                  DownloadContext context, PartFolderUse partFolder,
                                                  EndNotice onEnd);

    const std::string& SubjectID() const { return job_.SubjectID; }
    // The clients of the slots the worker was given, to free those very slots at its end.
    const std::vector<const NntpClient*>& HeldClients() const { return heldClients_; }
    // The worker has made its first write to the row ("Downloading"); until then the row still
    // reads "Enqueued" although its worker runs.
    bool HasWritten() const { return hasWritten_.load(); }

    // Any thread. A stop is seen at the worker's next check; a pause holds it there. Terminate is
    // Stop, Clear and Restart: the part files and the in-place file with its record go. At the
    // program's end an unfinished entry keeps them instead, as after a kill, and its next run goes
    // on from them.
    void Terminate();
    void TerminateKeepingPartFiles();
    // The disk is full: the worker stops where it is, keeping everything it wrote, and its row
    // goes back to "Enqueued" for the next Download. False (and nothing happens) when it is
    // already on its way out: stopped, or writing its outcome.
    bool HoldForRoom();
    bool Terminated() const { return stop_.stop_requested(); }
    void Pause();
    void Resume();
    bool Paused() const;

    // Progress units per segment: 10000 / available segments, halves to even, so 0 from 20,000
    // segments on; none when there are no available segments.
    static std::optional<std::int32_t> ProgressStepFor(std::int64_t availableSegments);

private:
    friend class ServerPass;

    // What becomes of the part files (and the in-place file) when the run ends; the first decision
    // stands, except that a full disk turns Finishing (the outcome is being written) into Keep.
    enum class PartFilesAtEnd { Undecided, Finishing, Delete, Keep };

    TDownloadThread(DownloadJob job, TNewsgroupList connections, DownloadContext context,
                    PartFolderUse partFolder);
    void Run();

    // Stop check: true when told to stop; while paused, waits here until resumed or stopped.
    bool CheckStop();
    void Wait(std::chrono::milliseconds pause);

    void FetchSegmentIds();
    void LoadSegmentsFromField();
    void DownloadSegments();
    // Selects the entry's group on `connection`; false when the server did not select it, with its
    // last answer (if any) in `reply`. Only an answer counts against the server: a connection
    // that drops or is refused for now is opened again and asked again, as often as an article
    // would be, unless it could not be opened or got no answer serverFailures times in a row.
    bool SelectGroup(TNewsgroupUnit& connection, std::string& reply);
    // The server of `connection` is passed over for this entry: `reason` goes to the person.
    void PassOver(const TNewsgroupUnit& connection, const std::string& reason);
    // No server could be reached: nothing said the group or the articles are missing, so the entry
    // is not failed. It goes back to "Enqueued" with what it fetched, for a later round.
    void WaitForServers();
    // One pass over `connection`'s server for every segment neither in place nor in a part file, over that
    // connection and whatever connections of the server it can borrow meanwhile; true when every
    // segment is on disk afterwards. A segment the server fails to give is written into the
    // Status, the others are fetched on.
    bool FetchOnServer(TNewsgroupUnit& connection);
    void KeepConnectionsAlive(int active);
    void JoinAndDecode();
    // The entry failed for want of articles: what came in is kept for a repair.
    void KeepDamaged();
    // Articles placed from now on note their CRC-32 runs at the recovery set's slices, if known.
    void LearnSliceSize();
    void ReportDecoded(const JoinDecodeResult& result);
    void SetQueueField(std::size_t field, FieldValue value);
    // True when `decision` is the one that stands.
    bool DecidePartFiles(PartFilesAtEnd decision);
    // The entry has its final outcome (written, or not to be had): its part files are of no more
    // use. False when a stop came first, whose decision stands.
    bool EndsForGood();
    // A write found the disk full: true when the worker keeps what it wrote and holds.
    bool KeepForRoom();
    // The held entry's row waits again, unless a command's request or a reason stands in it.
    void ReturnToQueue();
    void Cleanup();

    std::filesystem::path PartFileFor(const std::string& messageId) const;
    // Adds a part file to PartFiles unless it is listed already.
    void ListPartFile(const std::filesystem::path& partFile);

    DownloadJob job_;
    TNewsgroupList connections_;
    std::vector<const NntpClient*> heldClients_;
    DownloadContext context_;
    std::stop_source stop_;
    std::atomic<PartFilesAtEnd> partFilesAtEnd_{PartFilesAtEnd::Undecided};
    std::atomic<bool> hasWritten_{false};
    std::atomic<bool> heldForRoom_{false};
    std::size_t serversPassedOver_ = 0; // for want of an answer, in this run
    PartFolderUse partFolder_;
    mutable std::mutex pauseMutex_;
    std::condition_variable_any pauseChanged_;
    bool paused_ = false;

    std::vector<std::string> messageIds_;
    std::vector<std::filesystem::path> partFiles_;
    std::unordered_set<std::string> listedPartFiles_;
    std::filesystem::path partialDir_;
    std::shared_ptr<InPlaceStore> inPlace_;
    std::filesystem::path outputDir_;
    std::int32_t progressStep_ = 0;
    std::int64_t progressTotal_ = 0; // more segments than AvailableSegments said must not overflow it
    std::chrono::steady_clock::time_point lastKeepAlive_;
};

} // namespace tarvik
