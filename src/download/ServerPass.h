// One pass of a download worker over one news server: the fetching side of the worker. Every
// connection of the server that the pass has (the worker's own, and free ones it borrows) gets a
// lane that asks for bodies and receives them in order; where a body goes is the lane's
// ArticleReceiver's business.
#pragma once

#include "download/DownloadThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {

class ArticleReceiver;

// A server pass spread over connections: the worker's own connection of the server and every
// connection of it that no worker holds, borrowed while the pass needs them. Each connection has a
// lane, a thread that asks for bodies (several at once where the server takes pipelining) and
// receives them in order into its place or its part file. The worker's thread writes the row,
// keeps the other connections alive, borrows and gives back.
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
    void fetchOneByOne(NntpClient& client, ArticleReceiver& receiver, std::size_t segment);
    // Sends the requests for `next`; those sent join `onTheirWay`.
    void askFor(NntpClient& client, const std::vector<std::size_t>& next,
                std::deque<std::size_t>& onTheirWay);
    // The body the receiver holds is kept, unless the worker was told to stop.
    void keep(ArticleReceiver& receiver, std::size_t segment);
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
    std::unique_ptr<ArticleReceiver> makeReceiver() const;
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

} // namespace tarvik
