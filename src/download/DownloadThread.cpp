#include "download/DownloadThread.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/SegmentList.h"
#include "core/threads/SelfOwningWorker.h"
#include "core/util/DamagedFile.h"
#include "core/util/FileIo.h"
#include "core/util/SafePath.h"
#include "decoding/JoinAndDecode.h"
#include "download/PartFolders.h"
#include "download/ServerPass.h"
#include "download/ServiceSegments.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <unordered_map>

namespace tarvik {
namespace {

const std::string& Downloading = StatusText(QueueState::Downloading);
// Inside the part folder: where decoding writes before the files get their names.
constexpr const char* kStagingFolder = "decoding";

// Why a worker ends early: told to stop, or the row is gone. Never shown.
struct StopRun {};

} // namespace

TDownloadThread::TDownloadThread(DownloadJob job, TNewsgroupList connections, DownloadContext context,
                                 PartFolderUse partFolder)
    : job_(std::move(job)), connections_(std::move(connections)), context_(std::move(context)),
      partFolder_(std::move(partFolder)) {
    for (const auto& connection : connections_)
        heldClients_.push_back(connection.Client.get());
}

std::shared_ptr<TDownloadThread> TDownloadThread::Start(DownloadJob job, TNewsgroupList connections,
                                                        DownloadContext context, PartFolderUse partFolder,
                                                        EndNotice onEnd) {
    std::shared_ptr<TDownloadThread> worker(new TDownloadThread(std::move(job), std::move(connections),
                                                                std::move(context), std::move(partFolder)));
    std::function<void()> endNotice;
    if (onEnd)
        endNotice = [worker, onEnd = std::move(onEnd)] { onEnd(worker); };
    StartSelfOwningWorker(
        worker, worker->context_.ui,
        [](TDownloadThread& self) {
            if (self.context_.workerStarting)
                self.context_.workerStarting(self.job_.SubjectID);
            self.Run();
        },
        std::move(endNotice));
    return worker;
}

void TDownloadThread::Terminate() {
    DecidePartFiles(PartFilesAtEnd::Delete);
    stop_.request_stop();
    std::lock_guard lock(pauseMutex_);
    pauseChanged_.notify_all();
}

void TDownloadThread::TerminateKeepingPartFiles() {
    DecidePartFiles(PartFilesAtEnd::Keep);
    stop_.request_stop();
    std::lock_guard lock(pauseMutex_);
    pauseChanged_.notify_all();
}

bool TDownloadThread::HoldForRoom() {
    if (!DecidePartFiles(PartFilesAtEnd::Keep))
        return false;
    heldForRoom_ = true;
    stop_.request_stop();
    std::lock_guard lock(pauseMutex_);
    pauseChanged_.notify_all();
    return true;
}

void TDownloadThread::Pause() {
    std::lock_guard lock(pauseMutex_);
    paused_ = true;
}

void TDownloadThread::Resume() {
    std::lock_guard lock(pauseMutex_);
    paused_ = false;
    pauseChanged_.notify_all();
}

bool TDownloadThread::Paused() const {
    std::lock_guard lock(pauseMutex_);
    return paused_;
}

std::optional<std::int32_t> TDownloadThread::ProgressStepFor(std::int64_t availableSegments) {
    if (availableSegments <= 0)
        return std::nullopt;
    return static_cast<std::int32_t>(std::nearbyint(10000.0 / static_cast<double>(availableSegments)));
}

bool TDownloadThread::CheckStop() {
    // A pause takes hold here, where the worker holds nothing that another thread waits for.
    std::unique_lock lock(pauseMutex_);
    pauseChanged_.wait(lock, stop_.get_token(), [&] { return !paused_; });
    return stop_.stop_requested();
}

void TDownloadThread::Wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(pauseMutex_);
    pauseChanged_.wait_for(lock, stop_.get_token(), pause, [] { return false; });
}

void TDownloadThread::SetQueueField(std::size_t field, FieldValue value) {
    if (stop_.stop_requested())
        return;
    bool found = false;
    try {
        context_.ui->runAndWait([&] {
            auto& queue = *context_.queue;
            UpdateHold hold(queue);
            if (auto row = queue.locate(QueueRecord::fSubjectID, job_.SubjectID)) {
                queue.setField(*row, field, std::move(value));
                found = true;
            }
            hasWritten_ = true;
        });
    } catch (const UiDispatcherClosed&) {
        // The program is ending: the entry goes on at its next run.
        DecidePartFiles(PartFilesAtEnd::Keep);
        stop_.request_stop();
        return;
    } catch (...) {
    }
    if (!found)
        stop_.request_stop(); // the row is gone: cleared
}

bool TDownloadThread::DecidePartFiles(PartFilesAtEnd decision) {
    auto undecided = PartFilesAtEnd::Undecided;
    return partFilesAtEnd_.compare_exchange_strong(undecided, decision) || undecided == decision;
}

bool TDownloadThread::EndsForGood() {
    // A stop that came first decides instead: the outcome may be one the stop brought about.
    return !stop_.stop_requested() && DecidePartFiles(PartFilesAtEnd::Finishing);
}

bool TDownloadThread::KeepForRoom() {
    // An outcome that could not be written for want of room is no outcome: the entry goes on.
    auto finishing = PartFilesAtEnd::Finishing;
    if (!partFilesAtEnd_.compare_exchange_strong(finishing, PartFilesAtEnd::Keep) &&
        !DecidePartFiles(PartFilesAtEnd::Keep))
        return false;
    heldForRoom_ = true;
    stop_.request_stop();
    return true;
}

void TDownloadThread::ReturnToQueue() {
    try {
        context_.ui->runAndWait([&] {
            auto& queue = *context_.queue;
            auto row = queue.locate(QueueRecord::fSubjectID, job_.SubjectID);
            if (!row)
                return;
            const auto& status = queue.at(*row).Status;
            if (IsRequest(status) || HasState(status, QueueState::StoppedWithReason) ||
                HasState(status, QueueState::Held))
                return;
            UpdateHold hold(queue);
            queue.setField(*row, QueueRecord::fStatus, StatusText(QueueState::Enqueued));
        });
    } catch (...) {
        // The program is ending: the row's "Downloading" waits again at the next start.
    }
}

void TDownloadThread::Run() {
    lastKeepAlive_ = std::chrono::steady_clock::now();
    partialDir_ = partFolder_.folder();
    outputDir_ = context_.downloadFolder / SafePathComponent(job_.NewsGroup);
    try {
        std::filesystem::create_directories(partialDir_);
        inPlace_ = InPlaceStore::Open(partialDir_);
        LearnSliceSize();
        SetQueueField(QueueRecord::fStatus, Downloading);
        SetQueueField(QueueRecord::fProgress, std::int64_t{0});
        // A slot just handed out may still be lent to another worker, which gives it back after
        // the article it is receiving. One that dropped is opened again when its server's pass
        // selects the group.
        if (context_.lending)
            for (const auto& connection : connections_)
                if (!context_.lending->AwaitOwn(connection.Client.get(),
                                                [&] { return stop_.stop_requested(); }))
                    break;
        if (!CheckStop()) {
            if (job_.ImportFile.empty())
                FetchSegmentIds();
            else
                LoadSegmentsFromField();
        }
        if (!CheckStop())
            DownloadSegments();
    } catch (const std::exception& failure) {
        if (IsOutOfSpace(failure) && KeepForRoom()) {
            if (context_.outOfRoom)
                context_.outOfRoom();
        } else {
            EndsForGood();
            SetQueueField(QueueRecord::fStatus, StatusText(QueueState::ErrorInDownload));
            stop_.request_stop();
        }
    }
    if (heldForRoom_ && partFilesAtEnd_.load() == PartFilesAtEnd::Keep)
        ReturnToQueue();
    Cleanup();
}

void TDownloadThread::FetchSegmentIds() {
    TSegmentList segments;
    try {
        segments = FetchServiceSegments(
            context_, job_.SubjectID, [&] { return stop_.stop_requested(); },
            [&] { KeepConnectionsAlive(-1); });
    } catch (const SegmentListFailed& failure) {
        // Without its segment list the entry cannot go on; the row says why in a few words instead
        // of showing "Downloading" for ever, and the whole text goes to standard error.
        std::cerr << "Segment List Failed for entry " + job_.SubjectID + ": " + failure.what() + "\n"
                  << std::flush;
        EndsForGood();
        SetQueueField(QueueRecord::fStatus, failure.StatusText());
        stop_.request_stop();
        return;
    }
    messageIds_.clear();
    for (const auto& segment : segments)
        messageIds_.push_back(segment.MessageID);
    KeepConnectionsAlive(-1);
}

void TDownloadThread::LoadSegmentsFromField() {
    messageIds_ = job_.SegmentLines;
}

std::filesystem::path TDownloadThread::PartFileFor(const std::string& messageId) const {
    return partialDir_ / PartFileName(messageId);
}

void TDownloadThread::DownloadSegments() {
    if (CheckStop())
        return;
    if (messageIds_.empty()) {
        EndsForGood();
        SetQueueField(QueueRecord::fStatus, StatusText(QueueState::NoSegments));
        stop_.request_stop();
        return;
    }
    // A step of 0 (20,000 segments or more) is a step all the same; decoding writes the full 10000.
    auto step = ProgressStepFor(job_.AvailableSegments);
    if (!step)
        throw std::runtime_error("no available segments");
    progressStep_ = *step;

    bool complete = false;
    for (std::size_t position = 0; position < connections_.size() && !complete; ++position) {
        auto& connection = connections_[position];
        connection.Index = static_cast<int>(position);
        progressTotal_ = 0;
        SetQueueField(QueueRecord::fProgress, std::int64_t{0});
        SetQueueField(QueueRecord::fServer, connection.Host);
        SetQueueField(QueueRecord::fStatus, Downloading);

        KeepConnectionsAlive(connection.Index);
        LearnSliceSize(); // the recovery set may have come in meanwhile
        std::string reply;
        const auto passedOverBefore = serversPassedOver_;
        if (SelectGroup(connection, reply)) {
            complete = FetchOnServer(connection);
        } else if (!(context_.waitForUnreachableServers && serversPassedOver_ > passedOverBefore)) {
            // Only a server that answered tells of the group; one passed over for want of an answer does not.
            SetQueueField(QueueRecord::fStatus, reply.empty() ? StatusText(QueueState::MissingGroup) : reply);
            Wait(context_.timing.retryWait);
        }
        if (CheckStop())
            return;
        if (!complete)
            Wait(context_.timing.retryWait);
    }
    if (!complete && context_.waitForUnreachableServers && serversPassedOver_ >= connections_.size()) {
        WaitForServers();
        return;
    }
    if (!complete) {
        EndsForGood();
        KeepDamaged();
        stop_.request_stop(); // the row keeps the last server's reply
        return;
    }
    SetQueueField(QueueRecord::fStatus, StatusText(QueueState::Decoding));
    JoinAndDecode();
}

namespace {

// Replies to GROUP that say nothing about the group: the server cannot serve just now.
bool IsPassingRefusal(int code) {
    constexpr int kServiceUnavailable = 400;
    constexpr int kInternalFault = 403;
    return code == kServiceUnavailable || code == kInternalFault;
}

} // namespace

bool TDownloadThread::SelectGroup(TNewsgroupUnit& connection, std::string& reply) {
    auto& client = *connection.Client;
    reply.clear();
    int noAnswers = 0; // in a row
    for (int attempt = 1;; ++attempt) {
        bool passing = false;
        std::string noAnswer; // why the server could not be opened or did not answer in time
        // A connection that dropped while it waited for this pass, or that still owes body
        // answers, is opened anew first; a failed opening counts as a failed attempt.
        if (client.pendingBodies() > 0)
            client.disconnect();
        try {
            if (!client.connected()) {
                try {
                    client.connect();
                } catch (const NntpAborted&) {
                    throw;
                } catch (const NntpError& failed) {
                    noAnswer = failed.what();
                    throw;
                }
            }
            client.selectGroup(job_.NewsGroup);
            return true;
        } catch (const NntpAborted&) {
            return false; // the program is ending
        } catch (const NntpTimeout& silent) {
            if (noAnswer.empty())
                noAnswer = silent.what();
            passing = true;
        } catch (const NntpConnectionError&) {
            passing = true;
        } catch (const NntpReplyError& refused) {
            // A refused greeting is the opening failing, whatever its code.
            passing = !client.connected() || IsPassingRefusal(refused.code());
        } catch (const NntpError&) {
            // The name cannot be sent: no server will take it.
        }
        // The words of the last answer that came, also when the tries after it got none.
        if (auto text = client.lastReplyText(); !text.empty())
            reply = std::move(text);
        noAnswers = noAnswer.empty() ? 0 : noAnswers + 1;
        if (noAnswers >= context_.timing.serverFailures) {
            PassOver(connection, noAnswer);
            return false;
        }
        if (!passing || attempt >= context_.timing.attempts)
            return false;
        client.disconnect();
        Wait(context_.timing.retryWait);
        if (CheckStop())
            return false;
    }
}

void TDownloadThread::WaitForServers() {
    // A network that is down for a while (a laptop waking up, a router restarting) must not fail the
    // whole queue and throw away what was fetched: the part files stay, as at the program's end.
    SetQueueField(QueueRecord::fStatus, StatusText(QueueState::Enqueued));
    DecidePartFiles(PartFilesAtEnd::Keep);
    stop_.request_stop();
}

void TDownloadThread::PassOver(const TNewsgroupUnit& connection, const std::string& reason) {
    ++serversPassedOver_;
    if (context_.serverTrouble && !stop_.stop_requested())
        context_.serverTrouble(ServerTroubleText(connection.Server, connection.Host,
                                                 "passed over for entry " + job_.SubjectID + ": " + reason));
}

bool TDownloadThread::FetchOnServer(TNewsgroupUnit& connection) {
    std::vector<ServerPass::Segment> missing;
    std::unordered_map<std::string, std::size_t> byPartFile;
    for (const auto& messageId : messageIds_) {
        auto partFile = PartFileFor(messageId);
        if (inPlace_->Holds(messageId)) {
            progressTotal_ += progressStep_;
            continue;
        }
        if (std::filesystem::exists(partFile)) {
            ListPartFile(partFile);
            progressTotal_ += progressStep_;
            continue;
        }
        auto [known, added] = byPartFile.emplace(partFile.native(), missing.size());
        if (added)
            missing.push_back(ServerPass::Segment{messageId, partFile});
        else
            ++missing[known->second].segments;
    }
    if (progressTotal_ > 0)
        SetQueueField(QueueRecord::fProgress, progressTotal_);
    if (missing.empty())
        return true;
    ServerPass pass(*this, connection, std::move(missing));
    return pass.run();
}
void TDownloadThread::ListPartFile(const std::filesystem::path& partFile) {
    // Looked up by name: an entry of tens of thousands of segments must not compare paths with
    // every part file listed so far.
    if (listedPartFiles_.insert(partFile.native()).second)
        partFiles_.push_back(partFile);
}

void TDownloadThread::KeepConnectionsAlive(int active) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastKeepAlive_ < context_.timing.keepAlive)
        return;
    lastKeepAlive_ = now;
    for (std::size_t position = 0; position < connections_.size(); ++position) {
        if (stop_.stop_requested())
            return;
        // The connection in use belongs to the pass's lanes, which reopen it themselves.
        if (static_cast<int>(position) == active)
            continue;
        auto& client = *connections_[position].Client;
        try {
            client.keepAlive();
        } catch (...) {
        }
        ReopenIfDropped(client);
    }
}

void TDownloadThread::JoinAndDecode() {
    // Every article of a yEnc post that placed itself is in its file already: it only gets its name.
    const bool allInPlace =
        std::all_of(messageIds_.begin(), messageIds_.end(),
                    [&](const std::string& messageId) { return inPlace_->Holds(messageId); });
    if (allInPlace) {
        if (CheckStop() || !EndsForGood())
            return;
        auto runs = context_.crcBook ? inPlace_->Runs() : std::vector<CrcRun>{};
        auto result = inPlace_->Finish(messageIds_, outputDir_);
        if (context_.crcBook && HasState(result.Status, QueueState::Complete))
            context_.crcBook->Record(outputDir_ / result.Filename, std::move(runs));
        ReportDecoded(result);
        return;
    }
    // Part files in segment order, each once; an article in place among them becomes one again, so
    // that the decoder reads the post as it always does.
    partFiles_.clear();
    listedPartFiles_.clear();
    for (const auto& messageId : messageIds_) {
        auto partFile = PartFileFor(messageId);
        if (inPlace_->Holds(messageId) && !std::filesystem::exists(partFile))
            inPlace_->WritePartFile(messageId, partFile);
        ListPartFile(partFile);
    }
    JoinDecodeOptions options;
    options.StopRequested = [&] { return CheckStop(); };
    options.KeepAlive = [&] { KeepConnectionsAlive(-1); };
    // A folder of this worker's own: entries whose identifiers clean up alike share a part folder.
    options.StagingDir = partialDir_ / (std::string(kStagingFolder) + "." +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    auto result = tarvik::JoinAndDecode(partFiles_, outputDir_, options);
    if (!result.Finished || !EndsForGood())
        return; // stopped: nothing more is written
    inPlace_->Remove();
    ReportDecoded(result);
}

void TDownloadThread::LearnSliceSize() {
    if (context_.crcBook && inPlace_)
        inPlace_->CutRunsAt(context_.crcBook->SliceSizeFor(job_.SubjectID));
}

void TDownloadThread::KeepDamaged() {
    if (partFilesAtEnd_.load() != PartFilesAtEnd::Finishing || !inPlace_ || inPlace_->Empty())
        return;
    // Only a post that is all in place: articles in part files would leave the kept file short of
    // bytes that did come in.
    for (const auto& messageId : messageIds_) {
        std::error_code ignored;
        if (!inPlace_->Holds(messageId) && std::filesystem::exists(PartFileFor(messageId), ignored))
            return;
    }
    try {
        inPlace_->KeepDamaged(outputDir_);
    } catch (const std::exception&) {
        // The row already says that the entry failed; without the kept bytes a repair rebuilds
        // the whole file, as it would have anyway.
    }
}

void TDownloadThread::ReportDecoded(const JoinDecodeResult& result) {
    // What an earlier, failed download of the same file kept is of no use any more.
    if (HasState(result.Status, QueueState::Complete) && !result.Filename.empty()) {
        std::error_code ignored;
        std::filesystem::remove(DamagedPathOf(outputDir_ / result.Filename), ignored);
    }
    // The Status last: whoever sees the outcome sees its file name and full progress with it.
    SetQueueField(QueueRecord::fFilename, result.Filename);
    if (result.Progress)
        SetQueueField(QueueRecord::fProgress, std::int64_t{*result.Progress});
    SetQueueField(QueueRecord::fStatus, result.Status);
}

void TDownloadThread::Cleanup() {
    std::error_code ignored;
    // Workers of a restarted entry overlap: the last one to leave clears the folder, of the part
    // files any of them fetched, unless one of them ended with the program and keeps them.
    auto left = partFolder_.Leave(partFilesAtEnd_.load() == PartFilesAtEnd::Keep);
    if (left != PartFolderLeft::InUse) {
        std::vector<std::filesystem::path> unwanted;
        for (std::filesystem::directory_iterator file(partialDir_, ignored), end; file != end;
             file.increment(ignored)) {
            auto extension = file->path().extension().string();
            // Bodies cut off while arriving are of no use to anyone.
            bool cutOff = extension.rfind(".part", 0) == 0;
            bool ours = extension == ".tmp" || InPlaceStore::IsStoreFile(file->path());
            if (cutOff || (left == PartFolderLeft::DeleteAll && ours))
                unwanted.push_back(file->path());
        }
        if (left == PartFolderLeft::DeleteAll && inPlace_)
            inPlace_->Remove();
        if (left == PartFolderLeft::DeleteAll) // staging folders left by a kill
            for (std::filesystem::directory_iterator file(partialDir_, ignored), end; file != end;
                 file.increment(ignored))
                if (file->path().filename().string().rfind(kStagingFolder, 0) == 0)
                    unwanted.push_back(file->path());
        for (const auto& folder : unwanted)
            if (std::filesystem::is_directory(folder, ignored))
                std::filesystem::remove_all(folder, ignored);
        for (const auto& file : unwanted)
            std::filesystem::remove(file, ignored);
        std::filesystem::remove(partialDir_, ignored); // only when nothing is kept in it
    }
    for (auto& connection : connections_)
        connection.Client.reset();
}

} // namespace tarvik
