#include "download/DownloadThread.h"

#include "core/FileIo.h"
#include "core/QueueStatus.h"
#include "core/SafePath.h"
#include "core/SegmentList.h"
#include "core/SelfOwningWorker.h"
#include "decoding/JoinAndDecode.h"
#include "download/PartFolders.h"
#include "download/ServiceSegments.h"
#include "nntp/BodySink.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"

#include <cmath>
#include <iostream>

namespace tarvik {
namespace {

const std::string& Downloading = StatusText(QueueState::Downloading);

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

void TDownloadThread::DecidePartFiles(PartFilesAtEnd decision) {
    auto undecided = PartFilesAtEnd::Undecided;
    partFilesAtEnd_.compare_exchange_strong(undecided, decision);
}

void TDownloadThread::EndsForGood() {
    // A stop that came first decides instead: the outcome may be one the stop brought about.
    if (!stop_.stop_requested())
        DecidePartFiles(PartFilesAtEnd::Delete);
}

void TDownloadThread::Run() {
    lastKeepAlive_ = std::chrono::steady_clock::now();
    partialDir_ = partFolder_.folder();
    outputDir_ = context_.downloadFolder / SafePathComponent(job_.NewsGroup);
    try {
        std::filesystem::create_directories(partialDir_);
        SetQueueField(QueueRecord::fStatus, Downloading);
        SetQueueField(QueueRecord::fProgress, std::int64_t{0});
        if (!CheckStop()) {
            if (job_.ImportFile.empty())
                FetchSegmentIds();
            else
                LoadSegmentsFromField();
        }
        if (!CheckStop())
            DownloadSegments();
    } catch (const std::exception&) {
        EndsForGood();
        SetQueueField(QueueRecord::fStatus, StatusText(QueueState::ErrorInDownload));
        stop_.request_stop();
    }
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
        bool groupSelected = false;
        try {
            connection.Client->selectGroup(job_.NewsGroup);
            groupSelected = true;
        } catch (const NntpError&) {
        }
        std::size_t fetched = 0;
        if (groupSelected) {
            for (const auto& messageId : messageIds_) {
                auto partFile = PartFileFor(messageId);
                bool have = std::filesystem::exists(partFile);
                if (!have)
                    have = FetchSegment(messageId, connection);
                else
                    ListPartFile(partFile);
                if (CheckStop())
                    return;
                if (!have)
                    break;
                ++fetched;
                progressTotal_ += progressStep_;
                SetQueueField(QueueRecord::fProgress, progressTotal_);
            }
        } else {
            auto reply = connection.Client->lastReplyText();
            SetQueueField(QueueRecord::fStatus, reply.empty() ? StatusText(QueueState::MissingGroup) : reply);
            Wait(context_.timing.retryWait);
        }
        if (CheckStop())
            return;
        complete = groupSelected && fetched == messageIds_.size();
        if (!complete)
            Wait(context_.timing.retryWait);
    }
    if (!complete) {
        EndsForGood();
        stop_.request_stop(); // the row keeps the last server's reply
        return;
    }
    // Part files in segment order, each once.
    partFiles_.clear();
    listedPartFiles_.clear();
    for (const auto& messageId : messageIds_)
        ListPartFile(PartFileFor(messageId));
    SetQueueField(QueueRecord::fStatus, StatusText(QueueState::Decoding));
    JoinAndDecode();
}

bool TDownloadThread::FetchSegment(const std::string& messageId, TNewsgroupUnit& connection) {
    auto partFile = PartFileFor(messageId);
    // A body goes to a temporary name first: a part file cut off by a crash must never count as
    // fetched at the next start.
    // The name is the worker's own: the old worker of a restarted entry may still be receiving the
    // same article.
    auto receiving = partFile;
    receiving += ".part" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    bool fetched = false;
    for (int attempt = 0; attempt < context_.timing.attempts && !fetched; ++attempt) {
        if (CheckStop())
            return false;
        KeepConnectionsAlive(connection.Index);
        // A connection that broke during the previous attempt is opened again at once.
        ReopenIfDropped(*connection.Client);
        try {
            FileBodySink sink(receiving);
            fetched = connection.Client->fetchBody(messageId, sink);
        } catch (const FileError&) {
            std::filesystem::remove(receiving);
            throw; // a part file that cannot be written ends the entry
        } catch (const NntpError&) {
            fetched = false;
        }
        if (!fetched) {
            std::error_code ignored;
            std::filesystem::remove(receiving, ignored);
            Wait(context_.timing.retryWait);
        }
    }
    if (fetched) {
        std::error_code error;
        if (stop_.stop_requested() || !std::filesystem::is_directory(partialDir_, error)) {
            std::filesystem::remove(receiving, error);
        } else {
            std::filesystem::rename(receiving, partFile);
            ListPartFile(partFile);
        }
        return true;
    }
    auto reply = connection.Client->lastReplyText();
    SetQueueField(QueueRecord::fStatus, reply.empty() ? StatusText(QueueState::MissingSegment) : reply);
    Wait(context_.timing.retryWait);
    return false;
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
        auto& client = *connections_[position].Client;
        if (static_cast<int>(position) != active) {
            try {
                client.keepAlive();
            } catch (...) {
            }
        }
        ReopenIfDropped(client);
    }
}

void TDownloadThread::JoinAndDecode() {
    JoinDecodeOptions options;
    options.StopRequested = [&] { return CheckStop(); };
    options.KeepAlive = [&] { KeepConnectionsAlive(-1); };
    auto result = tarvik::JoinAndDecode(partFiles_, outputDir_, options);
    if (!result.Finished)
        return; // stopped: nothing more is written
    EndsForGood();
    SetQueueField(QueueRecord::fStatus, result.Status);
    SetQueueField(QueueRecord::fFilename, result.Filename);
    if (result.Progress)
        SetQueueField(QueueRecord::fProgress, std::int64_t{*result.Progress});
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
            if (cutOff || (left == PartFolderLeft::DeleteAll && extension == ".tmp"))
                unwanted.push_back(file->path());
        }
        for (const auto& file : unwanted)
            std::filesystem::remove(file, ignored);
        std::filesystem::remove(partialDir_, ignored); // only when nothing is kept in it
    }
    for (auto& connection : connections_)
        connection.Client.reset();
}

} // namespace tarvik
