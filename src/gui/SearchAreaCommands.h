// The Search Area's commands: search, stop and clear with their guard rules and status texts, and
// sending chosen results to the download queue at its end or head. It keeps the search state of
// the window (`SearchThread`, `SearchIdle`, `SearchAllowed`, `LastSearchTime`, ...).
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "search/NewznabGrab.h"
#include "search/SearchGuard.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvik {

class DownloadManagerHandle;
class Prompter;
class TSearchThread;
struct MainWindowUi;

class SearchAreaCommands : public QObject {
    Q_OBJECT

public:
    struct Context {
        MainWindowUi* ui = nullptr;
        ResultTable* results = nullptr; // dxMemData1
        QueueTable* queue = nullptr;    // dxMemData2
        Prompter* prompter = nullptr;
        std::shared_ptr<UiDispatcher> dispatcher;
        std::filesystem::path settingsFile;
        // The service login check; when it fails, it has told the person why.
        std::function<bool()> checkLogin;
        // The running download manager at the moment of asking, or null.
        std::function<std::shared_ptr<DownloadManagerHandle>()> downloadManager;
        std::function<TimeOfDay()> timeOfDay;
    };

    SearchAreaCommands(Context context, QObject* parent);
    ~SearchAreaCommands() override;

    void SearchButtonClick();
    // Enter in the edit; other keys do nothing.
    void SearchEditKeyUp(int key);
    void CancelSearchButtonClick();
    void ClearSearchButtonClick();
    // The completion of a search worker started here, on the UI thread.
    // `indexerFailure`: what newznab indexers answered instead of releases, shown in place of the
    // search's time.
    void SearchFinished(const std::string& indexerFailure = {});
    void GrabMsgIDButtonClick();
    void DownloadItemsFirst1Click();
    // The window closes: a running search is asked to stop.
    void StopForClose();

    // The guard rules at this moment, for the adding of a monitor as well: true when a search may
    // start; otherwise the refusal's status text, if it has one, is shown.
    bool MayStartSearch(const std::string& trimmedWords);
    // The first search of a new monitor. It counts as a search of this area (it holds the manager,
    // blocks other searches and ends through SearchFinished) but fills the monitor's table, which
    // it keeps alive, and leaves the area's last words and auto-download setting alone.
    void StartMonitorSearch(const std::string& words, const std::shared_ptr<ResultTable>& table,
                            bool autoDownload);

    // Imports a newznab release's fetched NZB file into the queue, at its end or its head (on the
    // UI thread); what auto-download of the area and of the monitors queues releases with.
    ReleaseImporter releaseImporter(bool atHead);

    // The state the commands keep.
    const std::shared_ptr<TSearchThread>& SearchThread() const { return SearchThread_; }
    bool SearchIdle() const { return guard_.SearchIdle; }
    bool SearchAllowed() const { return guard_.SearchAllowed; }
    TimeOfDay LastSearchTime() const { return guard_.LastSearchTime; }
    int SearchSpacing() const { return guard_.SearchSpacing; }
    const std::string& LastSearchText() const { return LastSearchText_; }
    bool LastAutoDownload() const { return LastAutoDownload_; }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void connectControls();
    void startSearch(const std::string& wordsAsTyped, const std::string& trimmed);
    // Starts the worker as `SearchThread`, holds the manager and tells of it. `keepAlive` is
    // held by the worker until its end.
    void launch(const std::string& searchText, ResultTable* table, std::shared_ptr<void> keepAlive,
                bool autoDownload);
    void stopRunningSearch();
    void releaseHeldManager();
    void setStatus(const std::string& text);
    std::vector<ResultRecord> selectedResultsInDisplayOrder() const;
    void queueSelectedResults(bool atHead);
    // Newznab releases: their NZB files fetched in the background and imported one by one.
    void startReleaseGrab(std::vector<ResultRecord> releases, bool atHead);
    void ReleaseGrabFinished(const ReleaseGrabOutcome& outcome);

    Context context_;
    SearchGuardState guard_;
    std::shared_ptr<TSearchThread> SearchThread_;
    std::shared_ptr<std::stop_source> releaseGrab_; // the running fetch of releases' NZB files
    std::string LastSearchText_;
    bool LastAutoDownload_ = false;
};

} // namespace tarvik
