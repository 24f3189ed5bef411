// The worker that downloads one queue entry: it gets the entry's segment list (from the index
// service or the entry's Segments field), fetches every article body into a part file, falling back
// from server to server, and then joins and decodes the parts into the newsgroup's folder.
#pragma once

#include "core/RecordTable.h"
#include "core/UiDispatcher.h"
#include "download/DownloadTiming.h"
#include "download/NewsgroupList.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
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
};

class TDownloadThread : public std::enable_shared_from_this<TDownloadThread> {
public:
    using EndNotice = std::function<void(const std::shared_ptr<TDownloadThread>&)>;

    // Starts the worker's thread; `onEnd` runs on the UI thread when the worker has ended.
    static std::shared_ptr<TDownloadThread> Start(DownloadJob job, TNewsgroupList connections,
                                                  DownloadContext context, EndNotice onEnd);

    const std::string& SubjectID() const { return job_.SubjectID; }
    // The clients of the slots the worker was given, to free those very slots at its end.
    const std::vector<const NntpClient*>& HeldClients() const { return heldClients_; }

    // Any thread. A stop is seen at the worker's next check; a pause holds it there.
    void Terminate();
    bool Terminated() const { return stop_.stop_requested(); }
    void Pause();
    void Resume();
    bool Paused() const;

    // Segments per progress unit: 10000 / available segments, halves to even; 0 when unknown.
    static std::int32_t ProgressStepFor(std::int64_t availableSegments);

private:
    TDownloadThread(DownloadJob job, TNewsgroupList connections, DownloadContext context);
    void Run();

    // Stop check: true when told to stop; while paused, waits here until resumed or stopped.
    bool CheckStop();
    void Wait(std::chrono::milliseconds pause);

    void FetchSegmentIds();
    void LoadSegmentsFromField();
    void DownloadSegments();
    bool FetchSegment(const std::string& messageId, TNewsgroupUnit& connection);
    void KeepConnectionsAlive(int active);
    void JoinAndDecode();
    void SetQueueField(std::size_t field, FieldValue value);
    void Cleanup();

    std::filesystem::path PartFileFor(const std::string& messageId) const;

    DownloadJob job_;
    TNewsgroupList connections_;
    std::vector<const NntpClient*> heldClients_;
    DownloadContext context_;
    std::stop_source stop_;
    mutable std::mutex pauseMutex_;
    std::condition_variable_any pauseChanged_;
    bool paused_ = false;

    std::vector<std::string> messageIds_;
    std::vector<std::filesystem::path> partFiles_;
    std::filesystem::path partialDir_;
    std::filesystem::path outputDir_;
    std::int32_t progressStep_ = 0;
    std::int32_t progressTotal_ = 0;
    std::chrono::steady_clock::time_point lastKeepAlive_;
};

} // namespace tarvik
