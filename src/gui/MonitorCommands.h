// The monitors of the window: up to four searches that are repeated every hour, each with a button
// on the Download Area's bottom strip and a result table of its own that the result grid shows in
// place of the Search Area's. Adding one runs the Search Area's guard rules and its first search
// counts as a search of that area; the hourly refresh runs beside the Search Area's searches.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "gui/RecordTableModel.h"
#include "search/MonitorList.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace tarvik {

class Prompter;
class SearchAreaCommands;
class TSearchThread;
struct MainWindowUi;

class MonitorCommands : public QObject {
    Q_OBJECT

public:
    struct Context {
        MainWindowUi* ui = nullptr;
        SearchAreaCommands* searchArea = nullptr;
        ResultModel* resultModel = nullptr; // the model under the result grid
        ResultTable* results = nullptr;     // dxMemData1
        QueueTable* queue = nullptr;        // dxMemData2
        Prompter* prompter = nullptr;
        std::shared_ptr<UiDispatcher> dispatcher;
        std::filesystem::path settingsFile;
        // The service login check; when it fails, it has told the person why.
        std::function<bool()> checkLogin;
        std::chrono::milliseconds refreshWait = kMonitorRefreshWait;
    };

    MonitorCommands(Context context, QObject* parent);
    ~MonitorCommands() override;

    void MonitorButtonClick();
    void ShowNewMonitor();
    // MonitorButton1Click to MonitorButton4Click: `position` is 1 to 4.
    void MonitorButtonNClick(std::size_t position);
    void SpeedButton6Click();
    void CloseMonitorButtonClick();
    // The hourly refresh. Each monitor's turn waits on a timer, never on the UI thread, so the
    // window goes on working through the minutes a refresh of four monitors takes.
    void Timer1Timer();
    // The window closes: every running monitor worker is asked to stop; a refresh under way
    // starts no more workers.
    void StopForClose();

    const TMonitorList& MonitorList() const { return MonitorList_; }
    // Table N (1 to 4): the table of the monitor at position N, empty when there is none.
    const ResultTable& MonitorTable(std::size_t position) const;
    bool RefreshUnderWay() const { return !refreshTurns_.empty(); }

private:
    void connectControls();
    void showTable(ResultTable* table);
    void showMonitorView(const TMonitorUnit& monitor);
    void setButton(std::size_t position, const TMonitorUnit* monitor);
    void setStatus(const std::string& text);
    void nextRefreshTurn();
    void refreshMonitor();
    void RefreshFinished(TSearchThread& worker);

    Context context_;
    TMonitorList MonitorList_;
    ResultTable noMonitor_; // what an unused position shows
    // The monitors whose turn of the refresh under way is still to come, the first one waiting.
    std::deque<std::weak_ptr<TMonitorUnit>> refreshTurns_;
    QTimer* refreshWait_ = nullptr;
    bool closed_ = false;
};

} // namespace tarvik
