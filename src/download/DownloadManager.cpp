#include "download/DownloadManager.h"

#include "core/settings/Settings.h"
#include "core/tables/QueueStatus.h"
#include "core/tables/SegmentList.h"
#include "core/threads/SelfOwningWorker.h"
#include "download/DiskRoom.h"
#include "download/DownloadThread.h"
#include "download/InPlaceStore.h"
#include "download/OutputPaths.h"
#include "download/PartFolders.h"
#include "download/ServerPools.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace tarvik {
namespace {

const std::string& Enqueued = StatusText(QueueState::Enqueued);
const std::string& Stopping = StatusText(QueueState::Stopping);
const std::string& Clearing = StatusText(QueueState::Clearing);

// One running worker, as the manager keeps it.
struct TThreadHandleUnit {
    std::shared_ptr<TDownloadThread> Thread;
    std::string SubjectID;
    std::string State; // "" or "Stopping"
};

void stopWorker(TDownloadThread& worker) {
    worker.Resume();
    worker.Terminate();
}

// The program's end: unfinished entries keep their part files for the next run.
void abandonWorker(TDownloadThread& worker) {
    worker.Resume();
    worker.TerminateKeepingPartFiles();
}

std::uint64_t ListedBytes(const QueueRecord& entry) {
    return entry.FileSize > 0 ? static_cast<std::uint64_t>(entry.FileSize) * 1024 : 0;
}

EntryRoom RoomOf(const std::filesystem::path& downloadFolder, const QueueRecord& entry) {
    EntryRoom room;
    room.outputFolder = EntryOutputFolder(downloadFolder, entry.NewsGroups);
    room.partFolder = PartialDirFor(downloadFolder, entry.SubjectID);
    return room;
}

// An entry about to start, perhaps after an earlier run: what its part folder holds is measured.
EntryRoom WaitingRoom(const std::filesystem::path& downloadFolder, const QueueRecord& entry) {
    auto room = RoomOf(downloadFolder, entry);
    // Once an article is in place, the post itself tells the file's size; the listed size is the
    // NZB's or the index's word.
    room.expectedBytes = InPlaceStore::RecordedFileSize(room.partFolder).value_or(ListedBytes(entry));
    room.keptBytes = BytesOnDisk(room.partFolder);
    return room;
}

// A running entry, from its row alone: its part folder changes as it is looked at.
EntryRoom RunningRoom(const std::filesystem::path& downloadFolder, const QueueRecord& entry) {
    auto room = RoomOf(downloadFolder, entry);
    room.expectedBytes = ListedBytes(entry);
    room.keptBytes = room.expectedBytes *
                     static_cast<std::uint64_t>(std::clamp(entry.Progress, 0, ProgressComplete)) /
                     ProgressComplete;
    return room;
}

} // namespace

class TDownloadManager::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(DownloadManagerConfig config) : config_(std::move(config)), pools_(config_.nntpTimeouts) {}

    void Run();

    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool IsHeld() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void Terminate() {
        stop_.request_stop();
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    bool StopRequested() const { return stop_.stop_requested(); }
    bool IsEntryRunning(const std::string& subjectId) {
        std::lock_guard lock(mutex_);
        return FindRecord(subjectId, [](auto&) { return true; }) != nullptr;
    }
    const DownloadManagerConfig& config() const { return config_; }
    // A worker found the disk full: every running entry holds where it is. Any thread.
    void OutOfRoom() {
        std::lock_guard lock(mutex_);
        outOfRoom_ = true;
        for (auto& record : threads_)
            if (record.Thread && record.State != Stopping)
                record.Thread->HoldForRoom(); // the one that found it holds already
        changed_.notify_all();
    }

    std::atomic<bool> running{true};
    std::atomic<int> threadLimit{0};
    std::atomic<std::size_t> workerCount{0};

private:
    // Waits while held; false when the manager must stop instead of taking its next step.
    bool NextStep();
    void Wait(std::chrono::milliseconds pause);
    // Runs a step on the UI thread; false when the window has gone.
    bool OnUiThread(const std::function<void()>& step);

    void Lamp(LampStep step);
    // Hands what went wrong with a news server to config_.serverTrouble on the UI thread, without
    // waiting; empty when nobody listens.
    std::function<void(const std::string&)> TroubleReporter() const;
    bool BuildServerPools();
    void ProcessQueue();
    // Starts entries while worker places are free; false when the manager must stop.
    bool StartWaitingEntries();
    // Waits until `until`; true when a worker ended meanwhile.
    bool WaitForWorkerEnd(std::chrono::steady_clock::time_point until);
    void CountEnqueued();
    // True when a worker was started.
    bool StartNextDownload();
    void ProcessRequests(const std::string& request, const std::string& done,
                         const std::function<bool(TThreadHandleUnit&)>& condition,
                         const std::function<void(TThreadHandleUnit&)>& action);
    void ProcessClearRequests();
    // Ends the workers of entries whose Status says they were stopped with a reason.
    void StopEntriesStoppedWithReason();
    void DownloadThreadTerminated(const std::shared_ptr<TDownloadThread>& worker);
    void StopAllWorkers();
    TThreadHandleUnit* FindRecord(const std::string& subjectId,
                                  const std::function<bool(TThreadHandleUnit&)>& also);
    // What the disk lacks for `candidate` beside the entries that run; none when it fits. Called
    // with mutex_ held.
    std::optional<RoomShortage> ShortageBefore(const QueueRecord& candidate) const;
    // What the disk lacks for every entry still to download, the running ones with what they have
    // yet to write; none when all fit. Called on the UI thread with mutex_ held.
    std::optional<RoomShortage> QueueShortage() const;
    std::set<std::string> RunningEntries(const std::string& except = {}) const;
    // Says on the UI thread what the disk lacks, unless that was the last word said.
    void TellDiskFull(const RoomShortage& shortage);
    // Held for want of room with no worker left: says what the waiting entries need, and the
    // manager ends. False while there is no such hold or a worker still runs.
    bool EndHoldForRoom();
    void Shutdown();

    DownloadManagerConfig config_;
    std::stop_source stop_;
    mutable std::mutex mutex_; // the hold, and the worker records (added and removed on the UI thread)
    std::condition_variable changed_;
    bool held_ = false;
    bool workerEnded_ = false;
    std::vector<TThreadHandleUnit> threads_;
    ServerPools pools_;
    DownloadContext workerContext_;
    std::size_t enqueuedCount_ = 0;
    bool outOfRoom_ = false; // mutex_; no entry starts any more
    std::string roomTold_;   // UI thread
};

bool TDownloadManager::Impl::NextStep() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    return !stop_.stop_requested();
}

void TDownloadManager::Impl::Wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pause, [&] { return stop_.stop_requested(); });
}

bool TDownloadManager::Impl::OnUiThread(const std::function<void()>& step) {
    try {
        config_.ui->runAndWait(step);
        return true;
    } catch (const UiDispatcherClosed&) {
        stop_.request_stop();
        return false;
    }
}

void TDownloadManager::Impl::Lamp(LampStep step) {
    if (!config_.indicator)
        return;
    OnUiThread([&] {
        switch (step) {
        case LampStep::On:
            config_.indicator->LedOn();
            break;
        case LampStep::Toggle:
            config_.indicator->LedToggle();
            break;
        case LampStep::Green:
            config_.indicator->LedGreen();
            break;
        }
    });
}

std::function<void(const std::string&)> TDownloadManager::Impl::TroubleReporter() const {
    if (!config_.serverTrouble)
        return {};
    return [ui = config_.ui, report = config_.serverTrouble](const std::string& text) {
        ui->post([report, text] { report(text); });
    };
}

bool TDownloadManager::Impl::BuildServerPools() {
    SettingsStore store(config_.settingsFile);
    const auto& settings = store.settings();
    bool opened = pools_.Build(
        settings, [&] { return stop_.stop_requested(); }, [&](LampStep step) { Lamp(step); },
        TroubleReporter());
    if (!opened) {
        stop_.request_stop();
        Lamp(LampStep::On);
        return false;
    }
    threadLimit = pools_.ThreadLimit();

    workerContext_.queue = config_.queue;
    workerContext_.ui = config_.ui;
    workerContext_.timing = config_.timing;
    workerContext_.workerStarting = config_.workerStarting;
    workerContext_.lending = pools_.Lending();
    workerContext_.serverTrouble = TroubleReporter();
    workerContext_.outOfRoom = [manager = weak_from_this()] {
        if (auto self = manager.lock())
            self->OutOfRoom();
    };
    workerContext_.waitForUnreachableServers = config_.waitForUnreachableServers;
    workerContext_.crcBook = config_.crcBook;
    if (!workerContext_.articleBuffers)
        workerContext_.articleBuffers = std::make_shared<ArticleBuffers>();
    // Read with the rest of the server's settings, as the connections open.
    for (std::size_t server = 0; server < kServerCount; ++server)
        pools_.Lending()->SetPipelining(server,
                                        config_.pipelining[server] && settings.Servers[server].Pipelining);
    workerContext_.serviceUrl = settings.ServiceURL;
    workerContext_.serviceUsername = settings.Username;
    workerContext_.servicePassword = settings.Password;
    workerContext_.downloadFolder =
        !config_.downloadFolder.empty()
            ? config_.downloadFolder
            : EffectiveDownloadFolder(settings.DownloadDirectory, config_.fallbackDownloadFolder);
    return true;
}

void TDownloadManager::Impl::Run() {
    auto lastIdleKeepAlive = std::chrono::steady_clock::now();
    if (BuildServerPools()) {
        while (NextStep()) {
            if (EndHoldForRoom())
                break;
            ProcessQueue();
            // A worker that ends frees its connections: the next entry need not wait for the round.
            auto roundEnd = std::chrono::steady_clock::now() + config_.timing.round;
            while (WaitForWorkerEnd(roundEnd) && NextStep())
                StartWaitingEntries();
            auto now = std::chrono::steady_clock::now();
            if (now - lastIdleKeepAlive >= config_.timing.keepAlive &&
                workerCount.load() < static_cast<std::size_t>(threadLimit.load())) {
                lastIdleKeepAlive = now;
                pools_.KeepIdleConnectionsAlive([&] { return stop_.stop_requested(); });
            }
        }
    }
    Shutdown();
}

void TDownloadManager::Impl::ProcessQueue() {
    bool empty = true;
    if (!OnUiThread([&] { empty = config_.queue->empty(); }))
        return;
    if (empty) {
        StopAllWorkers();
        return;
    }
    if (!StartWaitingEntries())
        return;
    struct Pass {
        QueueState request;
        std::function<bool(TThreadHandleUnit&)> condition;
        std::function<void(TThreadHandleUnit&)> action;
    };
    static const Pass passes[] = {
        {QueueState::Stopping, [](TThreadHandleUnit& r) { return r.State != Stopping; },
         [](TThreadHandleUnit& r) {
             r.State = Stopping;
             stopWorker(*r.Thread);
         }},
        {QueueState::Pausing, [](TThreadHandleUnit& r) { return !r.Thread->Paused(); },
         [](TThreadHandleUnit& r) { r.Thread->Pause(); }},
        {QueueState::Resuming, [](TThreadHandleUnit& r) { return r.Thread->Paused(); },
         [](TThreadHandleUnit& r) { r.Thread->Resume(); }},
    };
    for (const auto& pass : passes)
        if (!NextStep() || !OnUiThread([&] {
                ProcessRequests(StatusText(pass.request), StatusText(*RequestDone(pass.request)),
                                pass.condition, pass.action);
            }))
            return;
    if (!NextStep() || !OnUiThread([&] { StopEntriesStoppedWithReason(); }))
        return;
    if (!NextStep())
        return;
    OnUiThread([&] { ProcessClearRequests(); });
}

void TDownloadManager::Impl::StopEntriesStoppedWithReason() {
    const auto& queue = *config_.queue;
    std::lock_guard lock(mutex_);
    if (threads_.empty())
        return;
    for (const auto& row : queue.rows()) {
        if (!HasState(row.record.Status, QueueState::StoppedWithReason))
            continue;
        if (auto* record = FindRecord(row.record.SubjectID, [](auto& r) { return r.State != Stopping; })) {
            record->State = Stopping;
            stopWorker(*record->Thread);
        }
    }
}

bool TDownloadManager::Impl::EndHoldForRoom() {
    {
        std::lock_guard lock(mutex_);
        if (!outOfRoom_ || !threads_.empty())
            return false;
    }
    OnUiThread([&] {
        std::optional<RoomShortage> shortage;
        {
            std::lock_guard lock(mutex_);
            shortage = QueueShortage();
        }
        // A write found the disk full although the sizes known said it would do: at least the
        // margin, where the entries go.
        TellDiskFull(shortage.value_or(RoomShortage{RoomMargin(0), workerContext_.downloadFolder}));
    });
    stop_.request_stop();
    return true;
}

std::set<std::string> TDownloadManager::Impl::RunningEntries(const std::string& except) const {
    std::set<std::string> entries;
    for (const auto& record : threads_)
        if (record.Thread && record.State != Stopping && record.SubjectID != except)
            entries.insert(record.SubjectID);
    return entries;
}

std::optional<RoomShortage> TDownloadManager::Impl::ShortageBefore(const QueueRecord& candidate) const {
    const auto& folder = workerContext_.downloadFolder;
    RoomLedger ledger(folder);
    ledger.Add(WaitingRoom(folder, candidate));
    // What the running entries still write takes room that the disk shows free now. The old worker
    // of a restarted entry is the candidate itself.
    auto busy = RunningEntries(candidate.SubjectID);
    for (const auto& row : config_.queue->rows())
        if (busy.erase(row.record.SubjectID) > 0)
            ledger.Add(RunningRoom(folder, row.record));
    return ledger.Shortage();
}

std::optional<RoomShortage> TDownloadManager::Impl::QueueShortage() const {
    const auto& folder = workerContext_.downloadFolder;
    RoomLedger ledger(folder);
    auto busy = RunningEntries();
    for (const auto& row : config_.queue->rows())
        if (busy.erase(row.record.SubjectID) > 0)
            ledger.Add(RunningRoom(folder, row.record));
        else if (row.record.Status == Enqueued)
            ledger.Add(WaitingRoom(folder, row.record));
    return ledger.Shortage();
}

void TDownloadManager::Impl::TellDiskFull(const RoomShortage& shortage) {
    auto text = DiskFullText(shortage);
    if (text == roomTold_ || !config_.diskFull)
        return;
    roomTold_ = text;
    config_.diskFull(text);
}

bool TDownloadManager::Impl::StartWaitingEntries() {
    {
        std::lock_guard lock(mutex_);
        if (outOfRoom_)
            return true; // nothing more starts; the round goes on with the requests
    }
    // Every free worker place is filled at once: entries that wait a round each would leave the
    // connections idle.
    while (workerCount.load() < static_cast<std::size_t>(threadLimit.load())) {
        enqueuedCount_ = 0;
        if (!NextStep() || !OnUiThread([&] { CountEnqueued(); }))
            return false;
        if (enqueuedCount_ == 0)
            break;
        bool started = false;
        if (!NextStep() || !OnUiThread([&] { started = StartNextDownload(); }))
            return false;
        if (!started)
            break;
    }
    return true;
}

bool TDownloadManager::Impl::WaitForWorkerEnd(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return stop_.stop_requested() || workerEnded_; });
    bool ended = workerEnded_;
    workerEnded_ = false;
    return ended && !stop_.stop_requested();
}

void TDownloadManager::Impl::CountEnqueued() {
    enqueuedCount_ = config_.queue->countWhere(QueueRecord::fStatus, Enqueued);
}

TThreadHandleUnit* TDownloadManager::Impl::FindRecord(const std::string& subjectId,
                                                      const std::function<bool(TThreadHandleUnit&)>& also) {
    for (auto& record : threads_)
        if (record.SubjectID == subjectId && record.Thread && also(record))
            return &record;
    return nullptr;
}

bool TDownloadManager::Impl::StartNextDownload() {
    auto& queue = *config_.queue;
    if (queue.empty())
        return false;
    UpdateHold hold(queue);
    try {
        // A row whose worker has only just started still reads "Enqueued": it is not started twice.
        std::optional<std::size_t> row;
        std::optional<RoomShortage> shortage;
        bool holdForRoom = false;
        {
            std::lock_guard lock(mutex_);
            if (outOfRoom_)
                return false;
            for (std::size_t at = 0; at < queue.count() && !row; ++at) {
                const auto& candidate = queue.at(at);
                if (candidate.Status == Enqueued &&
                    !FindRecord(candidate.SubjectID, [](auto& r) { return !r.Thread->HasWritten(); }))
                    row = at;
            }
            if (row)
                shortage = ShortageBefore(queue.at(*row));
            // The entry is not started: it would fill the disk and hold halfway. While others run,
            // whose rest is only estimated from their rows, it waits for a later round; with none
            // running the disk has the last word, and the manager holds. The person hears what the
            // whole queue ahead needs, not one entry after another.
            if (shortage && threads_.empty()) {
                holdForRoom = outOfRoom_ = true;
                shortage = QueueShortage().value_or(*shortage);
            }
        }
        if (!row)
            return false;
        if (shortage) {
            if (holdForRoom)
                TellDiskFull(*shortage);
            return false;
        }
        const auto& record = queue.at(*row);
        DownloadJob job;
        // The identifier is used as the text it is: "007" must keep matching its row.
        job.SubjectID = record.SubjectID;
        job.TotalSegments = record.TotalSegments;
        job.AvailableSegments = record.AvailableSegments;
        job.ImportFile = record.ImportFile;
        job.NewsGroup = record.NewsGroups;
        job.SegmentLines = SplitSegmentsField(record.Segments);

        std::lock_guard lock(mutex_);
        // The new worker counts as a user of the part folder before the old one of a restarted
        // entry is stopped: the old one must not take itself for the last and delete the files.
        PartFolderUse partFolder(PartialDirFor(workerContext_.downloadFolder, job.SubjectID));
        if (auto* older = FindRecord(job.SubjectID, [](auto& r) { return r.State != Stopping; })) {
            older->State = Stopping;
            stopWorker(*older->Thread);
        }
        auto connections = pools_.AcquireConnections(job.SubjectID, [&] { return stop_.stop_requested(); });
        if (!connections)
            return false;
        std::weak_ptr<Impl> manager = weak_from_this();
        auto worker = TDownloadThread::Start(std::move(job), std::move(*connections), workerContext_,
                                             std::move(partFolder),
                                             [manager](const std::shared_ptr<TDownloadThread>& ended) {
                                                 if (auto self = manager.lock())
                                                     self->DownloadThreadTerminated(ended);
                                             });
        threads_.push_back(TThreadHandleUnit{worker, worker->SubjectID(), ""});
        workerCount = threads_.size();
        return true;
    } catch (...) {
        // Tried again at a later round.
    }
    return false;
}

void TDownloadManager::Impl::ProcessRequests(const std::string& request, const std::string& done,
                                             const std::function<bool(TThreadHandleUnit&)>& condition,
                                             const std::function<void(TThreadHandleUnit&)>& action) {
    auto& queue = *config_.queue;
    if (queue.empty())
        return;
    UpdateHold hold(queue);
    try {
        for (auto n = queue.countWhere(QueueRecord::fStatus, request); n > 0; --n) {
            if (stop_.stop_requested())
                break;
            auto row = queue.locate(QueueRecord::fStatus, request);
            if (!row)
                break;
            std::string subjectId = queue.at(*row).SubjectID;
            {
                std::lock_guard lock(mutex_);
                if (auto* record = FindRecord(subjectId, condition))
                    action(*record);
            }
            queue.setField(*row, QueueRecord::fStatus, done);
        }
    } catch (...) {
        // The rest waits for a later round.
    }
}

void TDownloadManager::Impl::ProcessClearRequests() {
    auto& queue = *config_.queue;
    if (queue.empty())
        return;
    UpdateHold hold(queue);
    try {
        auto n = queue.countWhere(QueueRecord::fStatus, Clearing);
        if (n == 0)
            return;
        if (n < queue.count()) {
            if (stop_.stop_requested())
                return;
            {
                std::lock_guard lock(mutex_);
                for (const auto& row : queue.rows()) {
                    if (row.record.Status != Clearing)
                        continue;
                    if (auto* record =
                            FindRecord(row.record.SubjectID, [](auto& r) { return r.State != Stopping; })) {
                        record->State = Stopping;
                        stopWorker(*record->Thread);
                    }
                }
            }
            queue.removeWhere([](const QueueRecord& record) { return record.Status == Clearing; });
        } else {
            StopAllWorkers();
            if (!stop_.stop_requested())
                queue.clear();
        }
    } catch (...) {
    }
}

void TDownloadManager::Impl::StopAllWorkers() {
    std::lock_guard lock(mutex_);
    for (auto& record : threads_)
        if (record.Thread)
            stopWorker(*record.Thread);
}

void TDownloadManager::Impl::DownloadThreadTerminated(const std::shared_ptr<TDownloadThread>& worker) {
    {
        std::lock_guard lock(mutex_);
        auto record = std::find_if(threads_.begin(), threads_.end(),
                                   [&](const TThreadHandleUnit& r) { return r.Thread == worker; });
        if (record == threads_.end())
            return;
        pools_.Release(worker->HeldClients());
        threads_.erase(record);
        workerCount = threads_.size();
        workerEnded_ = true;
        changed_.notify_all();
    }
    if (config_.entryFinished && !stop_.stop_requested()) {
        try {
            config_.entryFinished(worker->SubjectID());
        } catch (...) {
            // What comes after the download is looked at again at the next start.
        }
    }
}

void TDownloadManager::Impl::Shutdown() {
    try {
        std::lock_guard lock(mutex_);
        // Workers already told to stop (Stop, Clear, Restart) delete their part files as asked.
        for (auto& record : threads_)
            if (record.Thread && record.State != Stopping)
                abandonWorker(*record.Thread);
        threads_.clear();
        workerCount = 0;
    } catch (...) {
    }
    // Workers still running lose their connections here and end at their next network call.
    pools_.ReleaseServerPools();
}

TDownloadManager::TDownloadManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TDownloadManager::~TDownloadManager() = default;

std::shared_ptr<TDownloadManager> TDownloadManager::Start(DownloadManagerConfig config) {
    auto impl = std::make_shared<Impl>(std::move(config));
    std::shared_ptr<TDownloadManager> manager(new TDownloadManager(impl));
    const auto& started = impl->config();
    StartSelfOwningWorker(
        manager, started.ui,
        [](TDownloadManager& self) {
            self.impl_->Run();
            self.impl_->running = false;
        },
        started.onTerminated);
    return manager;
}

void TDownloadManager::Hold() {
    impl_->Hold();
}
void TDownloadManager::Release() {
    impl_->Release();
}
bool TDownloadManager::IsHeld() const {
    return impl_->IsHeld();
}
void TDownloadManager::Terminate() {
    impl_->Terminate();
}
bool TDownloadManager::IsRunning() const {
    return impl_->running.load();
}
int TDownloadManager::ThreadLimit() const {
    return impl_->threadLimit.load();
}
std::size_t TDownloadManager::RunningWorkers() const {
    return impl_->workerCount.load();
}
bool TDownloadManager::IsEntryRunning(const std::string& subjectId) const {
    return impl_->IsEntryRunning(subjectId);
}

} // namespace tarvik
