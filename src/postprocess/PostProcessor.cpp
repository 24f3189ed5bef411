#include "postprocess/PostProcessor.h"

#include "core/tables/QueueStatus.h"
#include "core/threads/SelfOwningWorker.h"
#include "core/util/DamagedFile.h"
#include "core/util/SafePath.h"
#include "postprocess/DirectUnpack.h"
#include "postprocess/HopelessRelease.h"
#include "postprocess/ReleaseStage.h"
#include "postprocess/Releases.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stop_token>

namespace tarvik::postprocess {
namespace {

namespace fs = std::filesystem;

// Thrown from a progress report when the program ends, to leave the repair between two chunks.
struct Stopped {};

// A release as the worker sees it: its entries, with whether their workers still run.
struct Snapshot {
    Release release;
    std::vector<bool> running; // per entry
};

bool isPar2(const ReleaseEntry& entry) {
    return entry.kind.role == FileRole::Par2Index || entry.kind.role == FileRole::RecoveryVolume;
}

bool isHeld(const ReleaseEntry& entry) {
    return HasState(entry.status, QueueState::Held);
}

bool isUnfinished(const ReleaseEntry& entry, bool running) {
    // A row that shows a server's reply is still tried on the next server while its worker runs.
    return IsUnfinished(entry.status) || (running && !isHeld(entry));
}

bool isStopped(const ReleaseEntry& entry) {
    return HasState(entry.status, QueueState::Stopped) ||
           HasState(entry.status, QueueState::StoppedWithReason);
}

// Ended without its file: a missing article, a missing group, a decoding failure.
bool hasFailed(const ReleaseEntry& entry, bool running) {
    return !isUnfinished(entry, running) && !isHeld(entry) && !isStopped(entry) &&
           !HasState(entry.status, QueueState::Complete);
}

ReleaseView viewOf(const Snapshot& s) {
    ReleaseView view;
    view.phase = ParseReleaseState(s.release.state).phase;
    for (std::size_t i = 0; i < s.release.entries.size(); ++i) {
        const auto& entry = s.release.entries[i];
        if (isUnfinished(entry, s.running[i]))
            ++view.unfinished;
        if (isPar2(entry) && HasState(entry.status, QueueState::Complete))
            view.hasPar2 = true;
        if (entry.kind.role == FileRole::Archive)
            view.hasArchives = true;
    }
    return view;
}

std::string stoppedReason(std::uint32_t lacking) {
    return StatusWithReason(QueueState::StoppedWithReason,
                            "not repairable, " + std::to_string(lacking) + " blocks short");
}

} // namespace

class PostProcessor::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(PostProcessorConfig config) : config_(std::move(config)) {}

    void Run();

    void EntryFinished(const std::string& subjectId) {
        auto& queue = *config_.queue;
        for (std::size_t row = 0; row < queue.count(); ++row) {
            const auto& record = queue.at(row);
            if (record.SubjectID != subjectId)
                continue;
            Reconsider(row);
            FeedDirectUnpack(row);
            Enqueue(ReleaseKeyOf(queue.at(row)));
        }
    }
    bool Busy() const {
        std::lock_guard lock(mutex_);
        return !pending_.empty() || working_;
    }
    void Terminate() {
        stop_.request_stop();
        {
            std::lock_guard lock(directMutex_);
            for (auto& [key, direct] : direct_)
                direct->GiveUp();
        }
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    const PostProcessorConfig& config() const { return config_; }
    std::atomic<bool> running{true};

private:
    void Enqueue(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (std::find(pending_.begin(), pending_.end(), key) == pending_.end())
            pending_.push_back(key);
        changed_.notify_all();
    }
    // On the UI thread, for an entry whose worker just ended.
    void Reconsider(std::size_t row);
    std::optional<std::string> NextKey();
    bool OnUiThread(const std::function<void()>& step);
    std::optional<Snapshot> Take(const std::string& key);
    Snapshot SnapshotOf(Release release);
    void Process(Snapshot snapshot);
    void StopIfHopeless(const Snapshot& s);
    void LearnSliceSize(const Snapshot& s);
    void VerifyAndRepair(const Snapshot& s);
    // `verified`: the verify found every file intact without a repair, or there was nothing to
    // verify with; only then is a direct unpack's result taken.
    void Unpack(const Snapshot& s, bool verified);
    // UI thread: starts the release's direct unpack or hands it the entry's volume.
    void FeedDirectUnpack(std::size_t row);
    std::shared_ptr<DirectUnpack> TakeDirectUnpack(const std::string& key);
    // Whether the release's direct unpack came out whole, which then stands for the unpack.
    bool TakeDirectResult(const Snapshot& s, const ReleaseFiles& files, bool verified);
    void SetState(const Snapshot& s, const ReleaseState& state, bool wait = true);
    // Entries whose files the verify found whole: Complete, whatever their download said.
    void MarkWhole(const Snapshot& s, const par2::VerifyResult& result);

    fs::path FolderOf(const Release& release) const {
        return config_.downloadFolder / SafePathComponent(release.newsGroup);
    }
    fs::path FileOf(const Release& release, const ReleaseEntry& entry) const {
        return FolderOf(release) / SafePathComponent(entry.fileName);
    }

    PostProcessorConfig config_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;
    bool working_ = true;               // from the start: the first look at every release is work
    std::set<std::string> slicesKnown_; // releases whose slice size the book has; worker thread only
    std::mutex directMutex_;
    std::map<std::string, std::shared_ptr<DirectUnpack>> direct_; // by release key
};

void PostProcessor::Impl::FeedDirectUnpack(std::size_t row) {
    if (!config_.directUnpack || stop_.stop_requested())
        return;
    auto& queue = *config_.queue;
    const auto key = ReleaseKeyOf(queue.at(row));
    const auto id = queue.rows()[row].id;
    auto release = FindRelease(queue, key);
    if (!release)
        return;
    std::shared_ptr<DirectUnpack> direct;
    {
        std::lock_guard lock(directMutex_);
        if (auto at = direct_.find(key); at != direct_.end())
            direct = at->second;
    }
    const bool final = IsFinal(ParseReleaseState(release->state).phase);
    if (direct) {
        if (final) {
            direct->GiveUp();
            return;
        }
        for (const auto& entry : release->entries)
            if (entry.id == id && entry.kind.role == FileRole::Archive)
                direct->EntryEnded(id, HasState(entry.status, QueueState::Complete), FileOf(*release, entry));
        return;
    }
    // It starts with a volume that came in, while others are still to come.
    const auto ended = std::find_if(release->entries.begin(), release->entries.end(),
                                    [&](const ReleaseEntry& entry) { return entry.id == id; });
    const bool volumeIn = ended != release->entries.end() && ended->kind.role == FileRole::Archive &&
                          HasState(ended->status, QueueState::Complete);
    const bool more =
        std::any_of(release->entries.begin(), release->entries.end(), [](const ReleaseEntry& entry) {
            return entry.kind.role == FileRole::Archive && IsUnfinished(entry.status);
        });
    if (final || !volumeIn || !more)
        return;
    auto plan = PlanDirectUnpack(*release, FolderOf(*release));
    if (!plan)
        return;
    std::vector<RecId> ids;
    for (const auto& entry : release->entries)
        ids.push_back(entry.id);
    // Shown as the unpack's state while the release's state is not final.
    auto progress = [queue = config_.queue, ui = config_.ui, ids, shown = -1](int percent) mutable {
        if (percent == shown)
            return;
        shown = percent;
        try {
            ui->post([queue, ids, percent] {
                for (auto entry : ids)
                    if (auto at = queue->indexOf(entry);
                        at && !IsFinal(ParseReleaseState(queue->at(*at).Release).phase))
                        queue->setField(*at, QueueRecord::fRelease,
                                        ReleaseStateText(StateOf(ReleasePhase::Unpacking, percent)));
            });
        } catch (const UiDispatcherClosed&) {
        }
    };
    // Given up, it no longer shows: the release waits for its entries as before.
    auto gaveUp = [queue = config_.queue, ui = config_.ui, ids] {
        try {
            ui->post([queue, ids] {
                for (auto entry : ids)
                    if (auto at = queue->indexOf(entry);
                        at && ParseReleaseState(queue->at(*at).Release).phase == ReleasePhase::Unpacking)
                        queue->setField(*at, QueueRecord::fRelease, std::string());
            });
        } catch (const UiDispatcherClosed&) {
        }
    };
    direct = std::make_shared<DirectUnpack>(*plan, FolderOf(*release) / release->name, config_.directUnpack,
                                            std::move(progress), std::move(gaveUp));
    for (const auto& entry : release->entries)
        if (entry.kind.role == FileRole::Archive && HasState(entry.status, QueueState::Complete))
            direct->EntryEnded(entry.id, true, FileOf(*release, entry));
    std::lock_guard lock(directMutex_);
    direct_[key] = std::move(direct);
}

std::shared_ptr<DirectUnpack> PostProcessor::Impl::TakeDirectUnpack(const std::string& key) {
    std::lock_guard lock(directMutex_);
    auto at = direct_.find(key);
    if (at == direct_.end())
        return nullptr;
    auto direct = std::move(at->second);
    direct_.erase(at);
    return direct;
}

bool PostProcessor::Impl::TakeDirectResult(const Snapshot& s, const ReleaseFiles& files, bool verified) {
    std::shared_ptr<DirectUnpack> direct;
    {
        std::lock_guard lock(directMutex_);
        if (auto at = direct_.find(s.release.key); at != direct_.end())
            direct = at->second;
    }
    if (!direct)
        return false;
    // Left where the program's end finds it until it ends.
    auto outcome = direct->Finish();
    TakeDirectUnpack(s.release.key);
    if (stop_.stop_requested())
        throw Stopped{};
    if (outcome.result != UnpackOutcome::Result::Ok)
        return false;
    if (verified && direct->Whole()) {
        if (config_.unpackCleanup)
            config_.unpackCleanup(files);
        return true;
    }
    // Read from volumes a repair has changed since: the unpack is done again from them.
    for (const auto& file : direct->Made()) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    return false;
}

void PostProcessor::Impl::Reconsider(std::size_t row) {
    auto& queue = *config_.queue;
    const auto& record = queue.at(row);
    const auto state = ParseReleaseState(record.Release);
    if (!IsFinal(state.phase))
        return;
    const auto key = ReleaseKeyOf(record);
    bool stoppedEarly = false;
    for (const auto& other : queue.rows())
        if (HasState(other.record.Status, QueueState::StoppedWithReason) && ReleaseKeyOf(other.record) == key)
            stoppedEarly = true;
    if (!HasState(record.Status, QueueState::Complete)) {
        // A worker stopped because its release cannot be repaired may have written its last reply
        // after the stop: the row keeps saying why it stopped.
        if (state.phase == ReleasePhase::NotRepairable && stoppedEarly &&
            !HasState(record.Status, QueueState::StoppedWithReason) &&
            !HasState(record.Status, QueueState::Stopped) && !IsUnfinished(record.Status))
            queue.setField(row, QueueRecord::fStatus, stoppedReason(state.lacking));
        return;
    }
    // An entry of a finished release was downloaded again (Restart): the release is looked at
    // afresh. One that finished while its release was being stopped early changes nothing.
    if (stoppedEarly)
        return;
    for (std::size_t other = 0; other < queue.count(); ++other)
        if (ReleaseKeyOf(queue.at(other)) == key)
            queue.setField(other, QueueRecord::fRelease, std::string());
}

bool PostProcessor::Impl::OnUiThread(const std::function<void()>& step) {
    try {
        config_.ui->runAndWait(step);
        return true;
    } catch (const UiDispatcherClosed&) {
        stop_.request_stop();
        return false;
    }
}

std::optional<std::string> PostProcessor::Impl::NextKey() {
    std::unique_lock lock(mutex_);
    working_ = false;
    changed_.wait(lock, [&] { return stop_.stop_requested() || !pending_.empty(); });
    if (stop_.stop_requested())
        return std::nullopt;
    auto key = std::move(pending_.front());
    pending_.pop_front();
    working_ = true;
    return key;
}

Snapshot PostProcessor::Impl::SnapshotOf(Release release) {
    Snapshot s;
    s.running.reserve(release.entries.size());
    for (const auto& entry : release.entries)
        s.running.push_back(config_.entryRunning && config_.entryRunning(entry.subjectId));
    s.release = std::move(release);
    return s;
}

std::optional<Snapshot> PostProcessor::Impl::Take(const std::string& key) {
    std::optional<Snapshot> taken;
    OnUiThread([&] {
        if (auto release = FindRelease(*config_.queue, key))
            taken = SnapshotOf(std::move(*release));
    });
    return taken;
}

void PostProcessor::Impl::Run() {
    // Releases cut off at the last end of the program, and those whose entries ended meanwhile.
    std::vector<Snapshot> everything;
    OnUiThread([&] {
        for (auto& release : GroupReleases(*config_.queue))
            everything.push_back(SnapshotOf(std::move(release)));
    });
    for (auto& snapshot : everything) {
        if (stop_.stop_requested())
            break;
        Process(std::move(snapshot));
    }
    while (auto key = NextKey()) {
        if (auto snapshot = Take(*key))
            Process(std::move(*snapshot));
    }
    // Each direct unpack removes what it made as it ends; the release goes on at the next start.
    {
        std::map<std::string, std::shared_ptr<DirectUnpack>> ending;
        std::lock_guard lock(directMutex_);
        ending.swap(direct_);
    }
    std::lock_guard lock(mutex_);
    working_ = false;
}

void PostProcessor::Impl::LearnSliceSize(const Snapshot& s) {
    if (!config_.crcBook || slicesKnown_.count(s.release.key))
        return;
    // The index file, or else the smallest recovery file: any of them names the slice size.
    std::optional<fs::path> smallest;
    std::uintmax_t smallestSize = 0;
    for (const auto& entry : s.release.entries) {
        if (!isPar2(entry) || !HasState(entry.status, QueueState::Complete))
            continue;
        std::error_code ec;
        const auto path = FileOf(s.release, entry);
        const auto size = fs::file_size(path, ec);
        if (!ec && (!smallest || size < smallestSize)) {
            smallest = path;
            smallestSize = size;
        }
    }
    if (!smallest)
        return;
    try {
        const auto set = par2::ReadPar2Set({*smallest});
        for (const auto& entry : s.release.entries)
            config_.crcBook->SetSliceSize(entry.subjectId, set.sliceSize);
        slicesKnown_.insert(s.release.key);
    } catch (const par2::Par2Error&) {
        // A damaged index says nothing; the verify reads the files instead.
    }
}

void PostProcessor::Impl::Process(Snapshot snapshot) {
    LearnSliceSize(snapshot);
    try {
        switch (ChooseNextStage(viewOf(snapshot))) {
        case NextStage::Nothing:
            return;
        case NextStage::Wait:
            StopIfHopeless(snapshot);
            return;
        case NextStage::Verify:
            VerifyAndRepair(snapshot);
            return;
        case NextStage::Unpack:
            Unpack(snapshot, true);
            return;
        }
    } catch (const Stopped&) {
        // Taken up again at the next start.
    } catch (const par2::Par2Error& error) {
        SetState(snapshot, UnpackFailedState(error.what()));
    } catch (const std::exception& error) {
        if (!stop_.stop_requested())
            SetState(snapshot, UnpackFailedState(error.what()));
    }
}

void PostProcessor::Impl::SetState(const Snapshot& s, const ReleaseState& state, bool wait) {
    if (IsFinal(state.phase))
        TakeDirectUnpack(s.release.key); // gives up and ends there
    auto step = [queue = config_.queue,
                 ids =
                     [&] {
                         std::vector<RecId> ids;
                         for (const auto& entry : s.release.entries)
                             ids.push_back(entry.id);
                         return ids;
                     }(),
                 text = ReleaseStateText(state)] {
        for (auto id : ids)
            if (auto row = queue->indexOf(id))
                queue->setField(*row, QueueRecord::fRelease, text);
    };
    if (wait) {
        OnUiThread(step);
        return;
    }
    try {
        config_.ui->post(step);
    } catch (const UiDispatcherClosed&) {
        stop_.request_stop();
    }
}

void PostProcessor::Impl::StopIfHopeless(const Snapshot& s) {
    const auto& entries = s.release.entries;
    std::vector<FailedFile> failed;
    std::vector<fs::path> par2Files;
    std::uint64_t recoveryLeft = 0; // blocks of the volumes that did not fail
    bool anyPar2 = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const bool entryFailed = hasFailed(entry, s.running[i]);
        anyPar2 = anyPar2 || isPar2(entry);
        if (entry.kind.role == FileRole::RecoveryVolume && !entryFailed && !isStopped(entry))
            recoveryLeft += entry.kind.recoveryBlocks;
        if (isPar2(entry)) {
            if (HasState(entry.status, QueueState::Complete))
                par2Files.push_back(FileOf(s.release, entry));
            continue;
        }
        if (entryFailed) {
            FailedFile file;
            file.name = SafePathComponent(entry.fileName);
            std::error_code ec;
            const auto path = FileOf(s.release, entry);
            if (const auto damaged = DamagedPathOf(path); fs::is_regular_file(damaged, ec)) {
                file.onDisk = true;
                file.gaps = HolesOf(damaged);
            } else {
                file.onDisk = fs::is_regular_file(path, ec);
            }
            failed.push_back(std::move(file));
        }
    }
    // Without recovery files nothing says how much is lost; such a release is never stopped early.
    if (!anyPar2 || failed.empty() || par2Files.empty())
        return;
    par2::Par2Set set;
    try {
        set = par2::ReadPar2Set(par2Files);
    } catch (const par2::Par2Error&) {
        return;
    }
    const std::uint32_t lost = BlocksLostAtLeast(set, failed);
    if (lost <= recoveryLeft)
        return;
    const auto lacking = static_cast<std::uint32_t>(lost - recoveryLeft);
    OnUiThread([&] {
        auto& queue = *config_.queue;
        const auto reason = stoppedReason(lacking);
        const auto text = ReleaseStateText(NotRepairableState(lacking));
        for (const auto& entry : entries) {
            auto row = queue.indexOf(entry.id);
            if (!row)
                continue;
            const auto& status = queue.at(*row).Status;
            // The running and waiting entries stop (the manager ends their workers); held ones too.
            if (IsUnfinished(status) || HasState(status, QueueState::Held))
                queue.setField(*row, QueueRecord::fStatus, reason);
            queue.setField(*row, QueueRecord::fRelease, text);
        }
    });
}

void PostProcessor::Impl::MarkWhole(const Snapshot& s, const par2::VerifyResult& result) {
    std::set<std::string> whole;
    for (const auto& verdict : result.files)
        if (verdict.state == par2::FileState::Intact)
            whole.insert(verdict.name);
    OnUiThread([&] {
        auto& queue = *config_.queue;
        for (const auto& entry : s.release.entries) {
            auto row = queue.indexOf(entry.id);
            if (!row || isPar2(entry) || !whole.count(SafePathComponent(entry.fileName)))
                continue;
            const auto& record = queue.at(*row);
            if (HasState(record.Status, QueueState::Complete) || IsUnfinished(record.Status))
                continue;
            queue.setField(*row, QueueRecord::fStatus, StatusText(QueueState::Complete));
            queue.setField(*row, QueueRecord::fProgress, std::int64_t{ProgressComplete});
            if (record.Filename.empty() || record.Filename == "???")
                queue.setField(*row, QueueRecord::fFilename, SafePathComponent(entry.fileName));
        }
    });
}

void PostProcessor::Impl::VerifyAndRepair(const Snapshot& s) {
    const auto folder = FolderOf(s.release);
    std::vector<fs::path> par2Files;
    VerifyView view;
    std::vector<RecId> heldIds;
    for (const auto& entry : s.release.entries) {
        if (!isPar2(entry))
            continue;
        if (isHeld(entry) && entry.kind.role == FileRole::RecoveryVolume) {
            view.heldVolumeBlocks.push_back(entry.kind.recoveryBlocks);
            heldIds.push_back(entry.id);
            continue;
        }
        std::error_code ec;
        if (auto path = FileOf(s.release, entry); fs::is_regular_file(path, ec))
            par2Files.push_back(path);
    }
    if (par2Files.empty()) {
        Unpack(s, true);
        return;
    }
    SetState(s, StateOf(ReleasePhase::Verifying));
    auto set = par2::ReadPar2Set(par2Files);
    par2::KnownCrcRuns known;
    if (config_.crcBook)
        known = [book = config_.crcBook](const fs::path& file) { return book->RunsOf(file); };
    auto result = par2::VerifySet(set, folder, par2Files, {}, known, stop_.get_token());
    if (stop_.stop_requested())
        throw Stopped{};
    view.missingBlocks = result.missingSlices;
    view.recoveryAtHand =
        static_cast<std::uint32_t>(par2::SoundRecoverySlices(set, result.missingSlices).size());
    const auto after = DecideAfterVerify(view);
    // Damage in volumes it may be reading: its result would not be taken, and a repair must not
    // change a volume under it.
    if (after.step != AfterVerify::Step::Intact)
        TakeDirectUnpack(s.release.key);
    switch (after.step) {
    case AfterVerify::Step::Intact:
        par2::RenameFoundFiles(result, folder, {});
        MarkWhole(s, result);
        Unpack(s, true);
        return;
    case AfterVerify::Step::Repair: {
        SetState(s, StateOf(ReleasePhase::Repairing, 0));
        int shown = 0;
        par2::RepairSet(set, folder, result, config_.repair,
                        [&](std::string_view, std::uint64_t done, std::uint64_t total) {
                            if (stop_.stop_requested())
                                throw Stopped{};
                            const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
                            if (percent != shown) {
                                shown = percent;
                                SetState(s, StateOf(ReleasePhase::Repairing, percent), false);
                            }
                        });
        // A file kept with gaps, or found under another name, has its own name once it is whole.
        par2::RenameFoundFiles(result, folder, {});
        MarkWhole(s, result);
        Unpack(s, false);
        return;
    }
    case AfterVerify::Step::Fetch:
        OnUiThread([&] {
            auto& queue = *config_.queue;
            for (auto index : after.fetch)
                if (auto row = queue.indexOf(heldIds[index]);
                    row && HasState(queue.at(*row).Status, QueueState::Held))
                    queue.setField(*row, QueueRecord::fStatus, StatusText(QueueState::Enqueued));
        });
        SetState(s, StateOf(ReleasePhase::FetchingRecovery));
        return;
    case AfterVerify::Step::NotRepairable:
        SetState(s, NotRepairableState(after.lacking));
        return;
    }
}

void PostProcessor::Impl::Unpack(const Snapshot& s, bool verified) {
    ReleaseFiles files;
    files.name = s.release.name;
    files.folder = FolderOf(s.release);
    for (const auto& entry : s.release.entries) {
        auto path = FileOf(s.release, entry);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            continue;
        if (entry.kind.role == FileRole::Archive)
            files.archives.push_back(path);
        else if (isPar2(entry))
            files.par2.push_back(path);
        else
            files.others.push_back(path);
    }
    std::sort(files.archives.begin(), files.archives.end());
    if (TakeDirectResult(s, files, verified)) {
        SetState(s, StateOf(ReleasePhase::Done));
        return;
    }
    if (files.archives.empty() || !config_.unpack) {
        SetState(s, StateOf(ReleasePhase::Done));
        return;
    }
    const auto destination = files.folder / files.name;
    fs::create_directories(destination);
    SetState(s, StateOf(ReleasePhase::Unpacking, 0));
    int shown = 0;
    auto outcome = config_.unpack(
        files, destination,
        [&](int percent) {
            if (percent != shown) {
                shown = percent;
                SetState(s, StateOf(ReleasePhase::Unpacking, percent), false);
            }
        },
        [&] { return stop_.stop_requested(); });
    if (stop_.stop_requested())
        throw Stopped{};
    switch (outcome.result) {
    case UnpackOutcome::Result::Ok:
        SetState(s, StateOf(ReleasePhase::Done));
        return;
    case UnpackOutcome::Result::Encrypted:
        SetState(s, StateOf(ReleasePhase::Encrypted));
        return;
    case UnpackOutcome::Result::Failed:
        SetState(s, UnpackFailedState(outcome.text));
        return;
    }
}

PostProcessor::PostProcessor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostProcessor::~PostProcessor() = default;

std::shared_ptr<PostProcessor> PostProcessor::Start(PostProcessorConfig config) {
    auto impl = std::make_shared<Impl>(std::move(config));
    std::shared_ptr<PostProcessor> worker(new PostProcessor(impl));
    const auto& started = impl->config();
    StartSelfOwningWorker(
        worker, started.ui,
        [](PostProcessor& self) {
            self.impl_->Run();
            self.impl_->running = false;
        },
        started.onTerminated);
    return worker;
}

void PostProcessor::EntryFinished(const std::string& subjectId) {
    impl_->EntryFinished(subjectId);
}
bool PostProcessor::Busy() const {
    return impl_->Busy();
}
void PostProcessor::Terminate() {
    impl_->Terminate();
}
bool PostProcessor::IsRunning() const {
    return impl_->running.load();
}

} // namespace tarvik::postprocess
