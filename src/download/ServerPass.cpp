#include "download/ServerPass.h"

#include "core/tables/QueueStatus.h"
#include "core/util/FileIo.h"
#include "download/ArticleReceiver.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"

namespace tarvik {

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

std::unique_ptr<ArticleReceiver> ServerPass::makeReceiver() const {
    // The temporary name of a body arriving as a part file is the worker's own: the old worker of
    // a restarted entry may still be receiving the same article.
    return std::make_unique<ArticleReceiver>(
        worker_.inPlace_, ".part" + std::to_string(reinterpret_cast<std::uintptr_t>(&worker_)),
        worker_.context_.articleBuffers);
}

void ServerPass::laneLoop(Lane& lane) {
    auto& client = *lane.client;
    const std::size_t server = own_.Server;
    auto* lending = worker_.context_.lending.get();
    auto receiver = makeReceiver();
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
                fetchOneByOne(client, *receiver, next.front());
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
        const auto& expected = segments_[segment];
        receiver->expect(expected.messageId, expected.partFile);
        bool fetched = false;
        bool broke = false;
        try {
            fetched = client.receiveBody(*receiver);
            answered();
        } catch (const FileError&) {
            receiver->drop();
            client.disconnect();
            throw; // a body that cannot be written ends the entry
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
            receiver->drop();
            failedOnce(segment, std::move(reply));
            continue;
        }
        try {
            keep(*receiver, segment);
        } catch (...) {
            client.disconnect(); // the bodies still on their way would meet the next request
            throw;
        }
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

void ServerPass::keep(ArticleReceiver& receiver, std::size_t segment) {
    std::error_code error;
    if (stopRequested() || !std::filesystem::is_directory(worker_.partialDir_, error))
        receiver.drop();
    else
        receiver.keep();
    report(Event{segment, true, {}});
}

void ServerPass::fetchOneByOne(NntpClient& client, ArticleReceiver& receiver, std::size_t segment) {
    const auto& expected = segments_[segment];
    receiver.expect(expected.messageId, expected.partFile);
    bool fetched = false;
    reopen(client);
    try {
        fetched = client.fetchBody(expected.messageId, receiver);
        answered();
    } catch (const FileError&) {
        receiver.drop();
        throw; // a body that cannot be written ends the entry
    } catch (const NntpReplyError&) {
        answered();
    } catch (const NntpTimeout& silent) {
        noAnswer(silent.what());
    } catch (const NntpError&) {
    }
    if (fetched) {
        keep(receiver, segment);
        return;
    }
    receiver.drop();
    failedOnce(segment, client.lastReplyText());
}

void ServerPass::handleEvents(std::deque<Event>& events) {
    if (!events.empty())
        worker_.LearnSliceSize(); // the recovery set's index may have come in meanwhile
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

} // namespace tarvik
