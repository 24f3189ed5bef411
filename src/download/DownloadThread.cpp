#include "download/DownloadThread.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/SegmentList.h"
#include "core/threads/SelfOwningWorker.h"
#include "core/util/FileIo.h"
#include "core/util/SafePath.h"
#include "decoding/JoinAndDecode.h"
#include "download/PartFolders.h"
#include "download/ServiceSegments.h"
#include "nntp/BodySink.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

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

// A server pass spread over connections: the worker's own connection of the server and every
// connection of it that no worker holds, borrowed while the pass needs them. Each connection has a
// lane, a thread that asks for bodies (several at once where the server takes pipelining) and
// receives them into part files in order. The worker's thread writes the row, keeps the other
// connections alive, borrows and gives back.
class ServerPass {
public:
    // One segment of the pass: its part file and how often this server was asked for it.
    struct Segment {
        std::string messageId;
        std::filesystem::path partFile;
        int segments = 1; // positions of the segment list that share this part file
        int attempts = 0;
    };

    ServerPass(TDownloadThread& worker, TNewsgroupUnit& own, std::vector<Segment> segments)
        : worker_(worker), own_(own), segments_(std::move(segments)), unresolved_(segments_.size()) {
        for (std::size_t i = 0; i < segments_.size(); ++i)
            ready_.push_back(i);
    }
    ~ServerPass() { stopLanes(); }

    // True when every segment arrived; false when one failed here or the worker was told to stop.
    bool run();

private:
    struct Lane {
        std::shared_ptr<NntpClient> client;
        bool borrowed = false;
        std::atomic<bool> giveBack{false};
        std::atomic<bool> finished{false};
        bool useless = false; // the group could not be selected on it
        std::thread thread;
    };
    struct Event {
        std::size_t segment;
        bool fetched;
        std::string reply;
    };
    using Clock = std::chrono::steady_clock;

    void startLane(std::shared_ptr<NntpClient> client, bool borrowed);
    void laneLoop(Lane& lane);
    void fetchOneByOne(NntpClient& client, std::size_t segment);
    // Sends the requests for `next`; those sent join `onTheirWay`.
    void askFor(NntpClient& client, const std::vector<std::size_t>& next,
                std::deque<std::size_t>& onTheirWay);
    // The body in `receiving` becomes the segment's part file, unless the worker was told to stop.
    void keep(const std::string& receiving, std::size_t segment);
    // Takes what the lane may ask for next; empty when nothing is ready.
    std::vector<std::size_t> take(std::size_t count);
    // Back to the pass, asked again at once (a request lost with its connection costs no attempt).
    void putBack(const std::deque<std::size_t>& segments);
    // This server failed to give the segment once more.
    void failedOnce(std::size_t segment, std::string reply);
    void report(Event event);
    // The server answered a request: its failures in a row start again from none.
    void answered();
    // A connection of the server could not be opened or got no answer in time; after
    // serverFailures of them in a row the server is given up for this entry.
    void noAnswer(const std::string& reason);
    // Opens `client` again if it dropped; a failure counts as noAnswer and is otherwise ignored.
    void reopen(NntpClient& client);
    bool stopRequested() const { return worker_.stop_.stop_requested(); }
    std::string receivingName(std::size_t segment) const;
    void handleEvents(std::deque<Event>& events);
    void borrowAndGiveBack();
    void reapLanes();
    void stopLanes();

    TDownloadThread& worker_;
    TNewsgroupUnit& own_;
    std::vector<Segment> segments_;
    std::list<Lane> lanes_;
    std::set<const NntpClient*> useless_; // borrowed once to no avail: not again in this pass (mutex_)

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> ready_;                                  // to be asked for
    std::vector<std::pair<Clock::time_point, std::size_t>> retries_; // asked again after the wait
    std::size_t unresolved_;                                         // neither on disk nor failed here
    std::deque<Event> events_;                                       // for the worker's thread
    std::exception_ptr fatal_;
    bool lanesStop_ = false;
    bool failedHere_ = false;
    int noAnswers_ = 0;   // in a row
    std::string givenUp_; // why the server was given up for this entry; empty while it is not
};

void ServerPass::startLane(std::shared_ptr<NntpClient> client, bool borrowed) {
    auto& lane = lanes_.emplace_back();
    lane.client = std::move(client);
    lane.borrowed = borrowed;
    lane.thread = std::thread([this, &lane] {
        try {
            laneLoop(lane);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!fatal_)
                fatal_ = std::current_exception();
            lanesStop_ = true;
        }
        // A borrowed connection goes back as soon as its lane is done, not when the worker's thread
        // next looks: a paused worker's thread holds still, and the slot may have been handed to a
        // newly started entry that waits for it.
        if (lane.borrowed) {
            {
                std::lock_guard lock(mutex_);
                if (lane.useless)
                    useless_.insert(lane.client.get());
            }
            if (auto* lending = worker_.context_.lending.get())
                lending->GiveBack(lane.client.get());
        }
        lane.finished = true;
        changed_.notify_all();
    });
}

std::vector<std::size_t> ServerPass::take(std::size_t count) {
    std::vector<std::size_t> taken;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto retry = retries_.begin(); retry != retries_.end();) {
        if (retry->first <= now) {
            ready_.push_back(retry->second);
            retry = retries_.erase(retry);
        } else {
            ++retry;
        }
    }
    while (taken.size() < count && !ready_.empty() && !lanesStop_) {
        taken.push_back(ready_.front());
        ready_.pop_front();
    }
    return taken;
}

void ServerPass::putBack(const std::deque<std::size_t>& segments) {
    {
        std::lock_guard lock(mutex_);
        ready_.insert(ready_.begin(), segments.begin(), segments.end());
    }
    changed_.notify_all();
}

void ServerPass::failedOnce(std::size_t segment, std::string reply) {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = ++segments_[segment].attempts < worker_.context_.timing.attempts;
        if (again)
            retries_.emplace_back(Clock::now() + worker_.context_.timing.retryWait, segment);
    }
    if (again)
        changed_.notify_all();
    else
        report(Event{segment, false, std::move(reply)});
}

void ServerPass::answered() {
    std::lock_guard lock(mutex_);
    noAnswers_ = 0;
}

void ServerPass::noAnswer(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (++noAnswers_ < worker_.context_.timing.serverFailures || !givenUp_.empty())
            return;
        // Each further try could wait the whole time limits again: the next server takes over.
        givenUp_ = reason;
        lanesStop_ = true;
    }
    changed_.notify_all();
}

void ServerPass::reopen(NntpClient& client) {
    if (client.connected())
        return;
    try {
        client.connect();
    } catch (const NntpAborted&) {
    } catch (const NntpError& failed) {
        noAnswer(failed.what());
    }
}

void ServerPass::report(Event event) {
    {
        std::lock_guard lock(mutex_);
        --unresolved_;
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

std::string ServerPass::receivingName(std::size_t segment) const {
    // A body goes to a temporary name first: a part file cut off by a crash must never count as
    // fetched at the next start. The name is the worker's own: the old worker of a restarted entry
    // may still be receiving the same article.
    auto receiving = segments_[segment].partFile;
    receiving += ".part" + std::to_string(reinterpret_cast<std::uintptr_t>(&worker_));
    return receiving.string();
}

void ServerPass::laneLoop(Lane& lane) {
    auto& client = *lane.client;
    const std::size_t server = own_.Server;
    auto* lending = worker_.context_.lending.get();
    if (lane.borrowed) {
        reopen(client);
        try {
            client.selectGroup(worker_.job_.NewsGroup);
            answered();
        } catch (const NntpTimeout& silent) {
            noAnswer(silent.what());
            lane.useless = true;
            return;
        } catch (const NntpError&) {
            lane.useless = true; // the worker's own connection goes on
            return;
        }
    }
    std::deque<std::size_t> onTheirWay; // asked for, answers due in this order
    for (;;) {
        std::size_t depth = lending ? static_cast<std::size_t>(lending->PipelineDepth(server)) : 1;
        bool mayAsk = !stopRequested() && !lane.giveBack && !worker_.Paused();
        if (mayAsk && depth <= 1 && onTheirWay.empty()) {
            // One article at a time, each command on its own, with a login wherever the server
            // asks for one.
            if (auto next = take(1); !next.empty()) {
                fetchOneByOne(client, next.front());
                continue;
            }
        } else if (mayAsk && onTheirWay.size() < depth) {
            if (auto next = take(depth - onTheirWay.size()); !next.empty())
                askFor(client, next, onTheirWay);
        }
        if (onTheirWay.empty()) {
            if (stopRequested() || lane.giveBack)
                return;
            if (worker_.Paused()) {
                if (lane.borrowed)
                    return;          // a paused worker keeps only its own connections
                worker_.CheckStop(); // holds here, with nothing on its way
                continue;
            }
            std::unique_lock lock(mutex_);
            if (unresolved_ == 0 || lanesStop_)
                return;
            // A borrowed connection waits for no retry: another worker may want it.
            if (lane.borrowed && ready_.empty())
                return;
            if (ready_.empty())
                changed_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }

        std::size_t segment = onTheirWay.front();
        onTheirWay.pop_front();
        auto receiving = receivingName(segment);
        bool fetched = false;
        bool broke = false;
        try {
            FileBodySink sink(receiving);
            fetched = client.receiveBody(sink);
            answered();
        } catch (const FileError&) {
            std::error_code ignored;
            std::filesystem::remove(receiving, ignored);
            client.disconnect();
            throw; // a part file that cannot be written ends the entry
        } catch (const NntpReplyError&) {
            answered();
            // Neither a body nor "no such article" (a login demand, an unknown command): the
            // server does not bear pipelining, and is asked one article at a time from now on.
            if (lending)
                lending->PipelineMisbehaved(server);
            broke = !onTheirWay.empty();
        } catch (const NntpTimeout& silent) {
            noAnswer(silent.what());
            broke = true;
        } catch (const NntpError&) {
            if (!onTheirWay.empty() && lending)
                lending->PipelineBroke(server);
            broke = true;
        }
        std::string reply = client.lastReplyText();
        if (broke) {
            client.disconnect();
            putBack(onTheirWay);
            onTheirWay.clear();
        }
        if (!fetched) {
            std::error_code ignored;
            std::filesystem::remove(receiving, ignored);
            failedOnce(segment, std::move(reply));
            continue;
        }
        keep(receiving, segment);
        // Told to stop: the body that was arriving is complete; the rest on its way is not waited for.
        if (stopRequested() && !onTheirWay.empty()) {
            client.disconnect();
            return;
        }
    }
}

void ServerPass::askFor(NntpClient& client, const std::vector<std::size_t>& next,
                        std::deque<std::size_t>& onTheirWay) {
    // All in one go where possible: the server then has them together.
    std::vector<std::string_view> ids;
    for (auto segment : next)
        ids.push_back(segments_[segment].messageId);
    std::vector<std::size_t> oneByOne;
    try {
        // A connection that broke before is opened again at once.
        if (onTheirWay.empty())
            reopen(client);
        client.requestBodies(ids);
        onTheirWay.insert(onTheirWay.end(), next.begin(), next.end());
        return;
    } catch (const NntpConnectionError&) {
        putBack(onTheirWay);
        putBack(std::deque<std::size_t>(next.begin() + 1, next.end()));
        onTheirWay.clear();
        failedOnce(next.front(), client.lastReplyText());
        return;
    } catch (const NntpError&) {
        oneByOne = next; // an id among them cannot be sent
    }
    for (std::size_t at = 0; at < oneByOne.size(); ++at) {
        std::size_t segment = oneByOne[at];
        try {
            client.requestBodies({segments_[segment].messageId});
            onTheirWay.push_back(segment);
        } catch (const NntpConnectionError&) {
            putBack(onTheirWay);
            putBack(std::deque<std::size_t>(oneByOne.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                            oneByOne.end()));
            onTheirWay.clear();
            failedOnce(segment, client.lastReplyText());
            return;
        } catch (const NntpError&) {
            failedOnce(segment, client.lastReplyText());
        }
    }
}

void ServerPass::keep(const std::string& receiving, std::size_t segment) {
    std::error_code error;
    if (stopRequested() || !std::filesystem::is_directory(worker_.partialDir_, error))
        std::filesystem::remove(receiving, error);
    else
        std::filesystem::rename(receiving, segments_[segment].partFile);
    report(Event{segment, true, {}});
}

void ServerPass::fetchOneByOne(NntpClient& client, std::size_t segment) {
    auto receiving = receivingName(segment);
    bool fetched = false;
    reopen(client);
    try {
        FileBodySink sink(receiving);
        fetched = client.fetchBody(segments_[segment].messageId, sink);
        answered();
    } catch (const FileError&) {
        std::error_code ignored;
        std::filesystem::remove(receiving, ignored);
        throw; // a part file that cannot be written ends the entry
    } catch (const NntpReplyError&) {
        answered();
    } catch (const NntpTimeout& silent) {
        noAnswer(silent.what());
    } catch (const NntpError&) {
    }
    if (fetched) {
        keep(receiving, segment);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(receiving, ignored);
    failedOnce(segment, client.lastReplyText());
}

void ServerPass::handleEvents(std::deque<Event>& events) {
    for (auto& event : events) {
        const auto& segment = segments_[event.segment];
        if (event.fetched) {
            if (std::filesystem::exists(segment.partFile))
                worker_.ListPartFile(segment.partFile);
            worker_.progressTotal_ += static_cast<std::int64_t>(worker_.progressStep_) * segment.segments;
            worker_.SetQueueField(QueueRecord::fProgress, worker_.progressTotal_);
        } else {
            failedHere_ = true;
            worker_.SetQueueField(QueueRecord::fStatus,
                                  event.reply.empty() ? StatusText(QueueState::MissingSegment) : event.reply);
        }
    }
    events.clear();
}

void ServerPass::borrowAndGiveBack() {
    auto* lending = worker_.context_.lending.get();
    if (!lending)
        return;
    for (auto& lane : lanes_)
        if (lane.borrowed && !lane.finished && lending->Wanted(lane.client.get()))
            lane.giveBack = true;
    if (stopRequested() || worker_.Paused())
        return;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Only for more work than the lanes already running can have on their way.
            std::size_t depth = static_cast<std::size_t>(lending->PipelineDepth(own_.Server));
            if (lanesStop_ || ready_.size() <= lanes_.size() * depth)
                return;
        }
        auto client = lending->Borrow(own_.Server, &worker_);
        if (!client)
            return;
        bool useless = false;
        {
            std::lock_guard lock(mutex_);
            useless = useless_.count(client.get()) > 0;
        }
        if (useless) {
            lending->GiveBack(client.get());
            return;
        }
        startLane(std::move(client), true);
    }
}

void ServerPass::reapLanes() {
    for (auto lane = lanes_.begin(); lane != lanes_.end();) {
        if (!lane->finished || !lane->borrowed) {
            ++lane;
            continue;
        }
        lane->thread.join(); // it gave its connection back itself
        lane = lanes_.erase(lane);
    }
}

void ServerPass::stopLanes() {
    {
        std::lock_guard lock(mutex_);
        lanesStop_ = true;
    }
    changed_.notify_all();
    for (auto& lane : lanes_)
        if (lane.thread.joinable())
            lane.thread.join();
    lanes_.clear();
}

bool ServerPass::run() {
    startLane(own_.Client, false);
    std::deque<Event> events;
    for (;;) {
        bool ownFinished = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return !events_.empty() || fatal_; });
            events.swap(events_);
            ownFinished = lanes_.front().finished;
            if (fatal_) {
                auto fatal = fatal_;
                lock.unlock();
                stopLanes();
                std::rethrow_exception(fatal);
            }
        }
        handleEvents(events);
        if (worker_.CheckStop()) {
            stopLanes();
            return false;
        }
        worker_.KeepConnectionsAlive(own_.Index);
        reapLanes();
        if (ownFinished) {
            // The own lane ends when nothing is left unresolved (or at a stop, seen above).
            stopLanes();
            std::lock_guard lock(mutex_);
            events.swap(events_);
            break;
        }
        borrowAndGiveBack();
    }
    handleEvents(events);
    if (!givenUp_.empty()) {
        if (!worker_.context_.waitForUnreachableServers)
            worker_.SetQueueField(QueueRecord::fStatus, StatusText(QueueState::MissingSegment));
        worker_.PassOver(own_, givenUp_);
        return false;
    }
    return !failedHere_ && unresolved_ == 0;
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
