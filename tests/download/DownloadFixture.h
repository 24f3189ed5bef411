// Three news servers on loopback serving yEnc posts, a profile whose settings point at them, a
// queue, and the UI hand-over run by the test's own thread: the ground on which the download
// engine is tested.
#pragma once

#include "core/settings/Settings.h"
#include "core/tables/RecordTable.h"
#include "core/tables/SegmentList.h"
#include "core/threads/UiDispatcher.h"
#include "download/DownloadManager.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::test {

// Counts the lamp's calls as the window would show them.
struct LampLog : DownloadIndicator {
    bool lit = false;
    bool green = false;
    int toggles = 0;
    void LedOn() override { lit = true; }
    void LedToggle() override {
        lit = !lit;
        ++toggles;
    }
    void LedGreen() override { green = true; }
};

class DownloadFixture : public ::testing::Test {
protected:
    DownloadFixture();
    ~DownloadFixture() override;

    // Server n (0..2) with `connections` connections in the settings; 0 leaves it out.
    void configureServer(std::size_t n, int connections);
    void writeSettings();

    // A file of random bytes posted as yEnc in `parts` parts of kPartSize bytes, under the
    // message-ids "<prefix>.<n>@test", to `group` on the servers given.
    struct PostedFile {
        std::string name; // "<prefix>.bin", as the yEnc lines name it
        std::string data;
        std::vector<std::string> ids;
    };
    static constexpr std::size_t kPartSize = 64;
    PostedFile postFile(const std::string& prefix, int parts, const std::string& group,
                        std::vector<std::size_t> servers = {0, 1, 2});
    // Whether the decoded file in the group's folder holds exactly what was posted.
    bool arrivedWhole(const std::string& group, const PostedFile& file) const;
    // A row as the NZB import makes it.
    void addNzbRow(const std::string& subjectId, const std::string& group,
                   const std::vector<std::string>& ids, const std::string& status = "Enqueued");
    const QueueRecord& row(const std::string& subjectId);

    void startManager();
    // Runs the UI thread until `done` holds; fails the test after `limit`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Stops the manager and waits until it and its workers have ended.
    void stopManager();

    TempDir profile;
    std::filesystem::path downloads;
    std::array<std::unique_ptr<NntpTestServer>, 3> servers;
    Settings settings;
    QueueTable queue;
    std::shared_ptr<EventLoopDispatcher> dispatcher = std::make_shared<EventLoopDispatcher>();
    EventLoopDispatcher& ui = *dispatcher;
    LampLog lamp;
    std::shared_ptr<TDownloadManager> manager;
    bool managerEnded = false;
    DownloadTiming timing;
    std::vector<std::string> finishedEntries;                    // as the manager announced them, in order
    NntpTimeouts nntpTimeouts;                                   // handed to the manager
    std::vector<std::string> serverTrouble;                      // what the manager said
    std::shared_ptr<CrcBook> crcBook;                            // none: the workers note no CRC runs
    std::vector<std::string> diskFull;                           // what the manager said of the disk
    bool waitForUnreachableServers = false;                      // handed to the manager
    std::array<bool, kServerCount> pipelining{true, true, true}; // handed to the manager
    std::function<void(const std::string& subjectId)> workerStarting; // handed to the manager

private:
    std::uint32_t nextSeed_ = 1;
};

} // namespace tarvik::test
