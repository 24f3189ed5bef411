#include "download/DownloadThread.h"

#include "core/BackgroundThreads.h"
#include "core/FileIo.h"
#include "core/SafePath.h"
#include "core/SegmentList.h"
#include "decoding/JoinAndDecode.h"
#include "download/PartFolders.h"
#include "download/ServiceSegments.h"
#include "nntp/BodySink.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"

#include <cmath>
#include <thread>

namespace tarvik {
namespace {

const std::string Downloading = "Downloading";

// Why a worker ends early: told to stop, or the row is gone. Never shown.
struct StopRun {};

} // namespace

TDownloadThread::TDownloadThread(DownloadJob job, TNewsgroupList connections, DownloadContext context)
    : job_(std::move(job)), connections_(std::move(connections)), context_(std::move(context)) {
    for (const auto& connection : connections_)
        heldClients_.push_back(connection.Client.get());
}

std::shared_ptr<TDownloadThread> TDownloadThread::Start(DownloadJob job, TNewsgroupList connections,
                                                        DownloadContext context, EndNotice onEnd) {
    std::shared_ptr<TDownloadThread> worker(
        new TDownloadThread(std::move(job), std::move(connections), std::move(context)));
    auto running = std::make_shared<BackgroundThreads::Running>();
    std::thread([worker, running, onEnd = std::move(onEnd)]() mutable {
        worker->Run();
        auto ui = worker->context_.ui;
        if (onEnd)
            ui->post([worker, onEnd] { onEnd(worker); });
        worker.reset();
        running.reset();
    }).detach();
    return worker;
}

void TDownloadThread::Terminate() {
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

std::int32_t TDownloadThread::ProgressStepFor(std::int64_t availableSegments) {
    if (availableSegments <= 0)
        return 0;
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
    } catch (...) {
    }
    if (!found)
        stop_.request_stop(); // the row is gone, or the window is
}

void TDownloadThread::Run() {
    lastKeepAlive_ = std::chrono::steady_clock::now();
    partialDir_ = context_.downloadFolder / "PartialDownloads" / SafePathComponent(job_.SubjectID);
    outputDir_ = context_.downloadFolder / SafePathComponent(job_.NewsGroup);
    PartFolders::shared().enter(partialDir_);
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
        SetQueueField(QueueRecord::fStatus, std::string("Error in Download"));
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
    } catch (const std::exception& error) {
        // Without its segment list the entry cannot go on; the row says why instead of
        // showing "Downloading" for ever.
        SetQueueField(QueueRecord::fStatus, std::string(error.what()));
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
    return partialDir_ / SafePathComponent(messageId + ".tmp");
}

void TDownloadThread::DownloadSegments() {
    if (CheckStop())
        return;
    if (messageIds_.empty()) {
        SetQueueField(QueueRecord::fStatus, std::string("No Segments"));
        stop_.request_stop();
        return;
    }
    progressStep_ = ProgressStepFor(job_.AvailableSegments);
    if (progressStep_ == 0)
        throw std::runtime_error("no available segments");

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
                else if (std::find(partFiles_.begin(), partFiles_.end(), partFile) == partFiles_.end())
                    partFiles_.push_back(partFile);
                if (CheckStop())
                    return;
                if (!have)
                    break;
                ++fetched;
                progressTotal_ += progressStep_;
                SetQueueField(QueueRecord::fProgress, std::int64_t{progressTotal_});
            }
        } else {
            auto reply = connection.Client->lastReplyText();
            SetQueueField(QueueRecord::fStatus, reply.empty() ? std::string("Missing Group") : reply);
            Wait(context_.timing.retryWait);
        }
        if (CheckStop())
            return;
        complete = groupSelected && fetched == messageIds_.size();
        if (!complete)
            Wait(context_.timing.retryWait);
    }
    if (!complete) {
        stop_.request_stop(); // the row keeps the last server's reply
        return;
    }
    // Part files in segment order, each once.
    partFiles_.clear();
    for (const auto& messageId : messageIds_) {
        auto partFile = PartFileFor(messageId);
        if (std::find(partFiles_.begin(), partFiles_.end(), partFile) == partFiles_.end())
            partFiles_.push_back(partFile);
    }
    SetQueueField(QueueRecord::fStatus, std::string("Decoding"));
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
            partFiles_.push_back(partFile);
        }
        return true;
    }
    auto reply = connection.Client->lastReplyText();
    SetQueueField(QueueRecord::fStatus, reply.empty() ? std::string("Missing Segment") : reply);
    Wait(context_.timing.retryWait);
    return false;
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
    SetQueueField(QueueRecord::fStatus, result.Status);
    SetQueueField(QueueRecord::fFilename, result.Filename);
    if (result.Progress)
        SetQueueField(QueueRecord::fProgress, std::int64_t{*result.Progress});
}

void TDownloadThread::Cleanup() {
    std::error_code ignored;
    // A restarted entry's new worker may be using these files already.
    if (PartFolders::shared().leave(partialDir_)) {
        for (const auto& partFile : partFiles_)
            std::filesystem::remove(partFile, ignored);
        // Bodies cut off while arriving are of no use to anyone.
        for (std::filesystem::directory_iterator file(partialDir_, ignored), end; file != end;
             file.increment(ignored))
            if (file->path().extension().string().rfind(".part", 0) == 0)
                std::filesystem::remove(file->path(), ignored);
        std::filesystem::remove(partialDir_, ignored);
    }
    for (auto& connection : connections_)
        connection.Client.reset();
}

} // namespace tarvik
