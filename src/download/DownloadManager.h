// The one background thread that runs the download queue: it opens the server connections, starts
// the first "Enqueued" entry once a round while a worker may be added and the disk has room for
// it, and carries out the requests that the Download Area leaves in the entries' Status
// ("Stopping", "Pausing", "Resuming", "Clearing"); it also ends the workers of entries stopped
// with a reason ("Stopped - ") by whoever found them not worth finishing.
#pragma once

#include "core/interfaces/ManagerHold.h"
#include "core/settings/Settings.h"
#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "core/util/CrcBook.h"
#include "download/DownloadIndicator.h"
#include "download/DownloadTiming.h"
#include "nntp/NntpTimeouts.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarvik {

struct DownloadManagerConfig {
    QueueTable* queue = nullptr; // the window's queue; touched only on the UI thread
    // Hand-over to the UI thread. Shared: the manager and its workers may outlive the window that
    // started them, and must then find a closed dispatcher rather than a freed one.
    std::shared_ptr<UiDispatcher> ui;
    DownloadIndicator* indicator = nullptr;       // may be null
    std::filesystem::path settingsFile;           // read afresh when the connections are opened
    std::filesystem::path fallbackDownloadFolder; // when the settings name no existing folder
    std::filesystem::path downloadFolder;         // if set, used instead of the settings' folder
    DownloadTiming timing;
    NntpTimeouts nntpTimeouts; // how long a news server connection waits for the network
    // Per news server: several body requests on their way at once on each connection, where the
    // server's Pipelining setting also allows it. A server that answers them wrongly gets them one
    // at a time from then on by itself; false here does so from the start.
    std::array<bool, kServerCount> pipelining{true, true, true};
    std::function<void()> onTerminated; // runs on the UI thread when the manager has ended
    // Runs on the UI thread with why a news server could not be used: it could not be opened, it
    // refused the login, or an entry passed it over after it stopped answering. One line, which
    // names the server.
    std::function<void(const std::string& text)> serverTrouble;
    // Runs on the UI thread when the disk has no room for the next entry with none running, or a
    // write found it full: "Disk full: 1.2 GB more needed in /data/news", what the entries still to
    // download need. The manager then starts nothing more and holds its running entries where they
    // are, keeping what they wrote, their rows "Enqueued" again; once none runs it ends, and the
    // next Download goes on from there. An entry that does not fit beside running ones waits.
    std::function<void(const std::string& text)> diskFull;
    // An entry whose every server was passed over for want of an answer goes back to "Enqueued"
    // with its part files, to be tried at a later round, rather than failing: what a window left
    // running over a network outage wants. A run from the command line ends instead.
    bool waitForUnreachableServers = false;
    // Runs on every new worker's thread before the worker does anything; tests put events that no
    // real peer can order on demand into a fixed order with it.
    std::function<void(const std::string& subjectId)> workerStarting;
    // Runs on the UI thread when an entry's worker has ended, its row holding the outcome: what
    // comes after the download (verify, repair, unpack) is told here.
    std::function<void(const std::string& subjectId)> entryFinished;
    // Where workers note the CRC-32 runs of the files they write, for the verify that follows, and
    // learn the slice size of an entry's recovery set; none: nothing is noted.
    std::shared_ptr<CrcBook> crcBook;
};

class TDownloadManager : public ManagerHold {
public:
    // Starts the manager's thread. The manager lives while its thread runs or someone holds it.
    static std::shared_ptr<TDownloadManager> Start(DownloadManagerConfig config);
    ~TDownloadManager() override;

    // Called on the UI thread.
    void Hold() override;
    void Release() override;
    bool IsHeld() const override;

    // Asks the manager to stop: the program's end. It tells every worker to stop, unfinished entries
    // keeping their part files for the next run, and closes the connections. Any thread.
    void Terminate();
    bool IsRunning() const;

    // The most workers that may run at once, known once the connections are open.
    int ThreadLimit() const;
    // Workers whose end has not been handled yet.
    std::size_t RunningWorkers() const;
    // Whether a worker runs for the entry. Any thread.
    bool IsEntryRunning(const std::string& subjectId) const;

    class Impl;

private:
    explicit TDownloadManager(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvik
