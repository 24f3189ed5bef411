/*
 * Runs the monitors of the window: repeated searches that each keep their own result table and a
 * numbered button. Adding one trims the edit's words, passes the Search Area's guard and the
 * limit, appends a unit to MonitorList_ and starts its first search through the Search Area. The
 * numbered buttons and SpeedButton6 switch the grid and the search controls between a monitor's
 * table and the Search Area's. A Timer1 tick queues weak pointers to every monitor in
 * refreshTurns_, and each turn stops the old worker, waits on refreshWait_, then starts a new
 * TSearchThread. StopForClose sets closed_, so no later turn starts a worker.
 */
#include "gui/MonitorCommands.h"

#include "core/interfaces/Prompter.h"
#include "gui/MainWindowUi.h"
#include "gui/PictureButton.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StatusLineLabel.h"
#include "gui/WaitCursor.h"
#include "search/MarkPictures.h"
#include "search/SearchGuard.h"
#include "search/SearchThread.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

namespace tarvik {

MonitorCommands::MonitorCommands(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
    // Single-shot, so each refresh turn starts it once; its timeout leads to refreshMonitor. It is
    // parented to this object and goes with it.
    refreshWait_ = new QTimer(this);
    refreshWait_->setObjectName(QStringLiteral("MonitorRefreshWait"));
    refreshWait_->setSingleShot(true);
    connect(refreshWait_, &QTimer::timeout, this, &MonitorCommands::refreshMonitor);
    connectControls();
}

MonitorCommands::~MonitorCommands() {
    // Monitor workers are asked to stop even when the window never called StopForClose itself.
    StopForClose();
}

void MonitorCommands::connectControls() {
    auto& ui = *context_.ui;
    connect(ui.MonitorButton, &QAbstractButton::clicked, this, &MonitorCommands::MonitorButtonClick);
    // Button index i gets position i + 1, so the first button opens position 1, which is list item
    // 0.
    for (std::size_t i = 0; i < ui.MonitorButtons.size(); ++i)
        connect(ui.MonitorButtons[i], &QAbstractButton::clicked, this,
                [this, position = i + 1] { MonitorButtonNClick(position); });
    connect(ui.SpeedButton6, &QAbstractButton::clicked, this, &MonitorCommands::SpeedButton6Click);
    connect(ui.CloseMonitorButton, &QAbstractButton::clicked, this,
            &MonitorCommands::CloseMonitorButtonClick);
    connect(ui.Timer1, &QTimer::timeout, this, &MonitorCommands::Timer1Timer);
}

// Positions are 1-based: with two monitors, position 3 or position 0 gives the empty noMonitor_
// table.
const ResultTable& MonitorCommands::MonitorTable(std::size_t position) const {
    if (position >= 1 && position <= MonitorList_.Count())
        return *MonitorList_.Items(position - 1).Table;
    return noMonitor_;
}

void MonitorCommands::setStatus(const std::string& text) {
    context_.ui->StatusBar1->setStatusText(text);
}

void MonitorCommands::showTable(ResultTable* table) {
    context_.resultModel->setTable(table);
}

void MonitorCommands::setButton(std::size_t position, const TMonitorUnit* monitor) {
    // at() throws for a position beyond the row of buttons. A null monitor empties the caption and
    // hint and disables the button.
    auto* button = context_.ui->MonitorButtons.at(position - 1);
    button->setText(monitor ? QString::fromStdString(monitor->ButtonCaption) : QString());
    button->setToolTip(monitor ? QString::fromStdString(monitor->SearchText) : QString());
    button->setEnabled(monitor != nullptr);
}

// The controls of the monitor view; the edit's text is the caller's.
void MonitorCommands::showMonitorView(const TMonitorUnit& monitor) {
    auto& ui = *context_.ui;
    ui.Label1->setText(QStringLiteral("Monitoring"));
    // The monitor's words and its download choice are shown but cannot be edited or searched from
    // here.
    for (QWidget* control :
         std::initializer_list<QWidget*>{ui.SearchEdit, ui.SearchButton, ui.CancelSearchButton,
                                         ui.ClearSearchButton, ui.MonitorButton, ui.AutoDownloadCheckBox})
        control->setEnabled(false);
    ui.AutoDownloadCheckBox->setChecked(monitor.AutoDownload);
    ui.CloseMonitorButton->setEnabled(true);
    ui.Image11->setEnabled(true);
    ui.Image11->show();
}

void MonitorCommands::MonitorButtonClick() {
    if (!context_.checkLogin())
        return;
    WaitCursor wait;
    // The words are trimmed before they are stored, so the stored text can differ from what the
    // edit shows.
    const std::string words = TrimSearchWords(context_.ui->SearchEdit->text().toStdString());
    // When the Search Area's guard refuses the words, no monitor is added.
    if (!context_.searchArea->MayStartSearch(words))
        return;
    // The limit is checked only after the guard, so a refused search never reaches this message.
    if (MonitorList_.Count() >= kMonitorLimit) {
        setStatus(kTooManyMonitorsText);
        return;
    }
    auto& monitor = MonitorList_.Add();
    monitor.SearchText = words;
    monitor.ButtonCaption = ButtonCaptionFor(words);
    monitor.AutoDownload = context_.ui->AutoDownloadCheckBox->isChecked();
    // A new monitor has no worker until its first search is started below.
    monitor.Worker.reset();
    ShowNewMonitor();
}

// Always shows the last monitor in the list: with three monitors it fills button 3 from item 2.
void MonitorCommands::ShowNewMonitor() {
    if (MonitorList_.Count() == 0)
        return;
    const std::size_t position = MonitorList_.Count();
    auto& monitor = MonitorList_.Items(position - 1);
    setButton(position, &monitor);
    showMonitorView(monitor);
    // The table is emptied before the grid shows it and before the first search fills it.
    monitor.Table->clear();
    showTable(monitor.Table.get());
    // The first search runs as a search of the Search Area, sharing the monitor's table.
    context_.searchArea->StartMonitorSearch(monitor.SearchText, monitor.Table, monitor.AutoDownload);
}

void MonitorCommands::MonitorButtonNClick(std::size_t position) {
    if (position < 1 || position > MonitorList_.Count())
        return;
    const auto& monitor = MonitorList_.Items(position - 1);
    showTable(monitor.Table.get());
    // CloseMonitorButtonClick later finds the monitor by this exact text.
    context_.ui->SearchEdit->setText(QString::fromStdString(monitor.SearchText));
    showMonitorView(monitor);
}

void MonitorCommands::SpeedButton6Click() {
    auto& ui = *context_.ui;
    auto& area = *context_.searchArea;
    // Back to the Search Area: the grid shows the Search Area's table again, and the edit and
    // check box take the Search Area's last search.
    showTable(context_.results);
    ui.Label1->setText(QStringLiteral("Search Area"));
    ui.SearchEdit->setText(QString::fromStdString(area.LastSearchText()));
    ui.MonitorButton->setEnabled(true);
    ui.AutoDownloadCheckBox->setEnabled(true);
    ui.AutoDownloadCheckBox->setChecked(area.LastAutoDownload());
    for (QWidget* control : std::initializer_list<QWidget*>{ui.SearchEdit, ui.SearchButton,
                                                            ui.CancelSearchButton, ui.ClearSearchButton})
        control->setEnabled(true);
    ui.CloseMonitorButton->setEnabled(false);
    ui.Image11->setEnabled(false);
    ui.Image11->hide();
}

void MonitorCommands::CloseMonitorButtonClick() {
    WaitCursor wait;
    // The monitor whose words the edit holds exactly, which right after adding is not the case
    // for words typed with blanks around them.
    const std::string text = context_.ui->SearchEdit->text().toStdString();
    // Linear search for an exact match. When nothing matches, nothing is closed.
    std::size_t index = 0;
    while (index < MonitorList_.Count() && MonitorList_.Items(index).SearchText != text)
        ++index;
    if (index == MonitorList_.Count())
        return;
    // Held until the grid has let go of its table.
    const auto closing = MonitorList_.Watch(index).lock();
    // Errors from stopping the worker are swallowed, so the monitor is closed all the same.
    if (closing->WorkerRunning()) {
        try {
            closing->Worker->Terminate();
        } catch (...) {
        }
    }
    // Later monitors move up one place: closing position 2 of 4 leaves the old 3 and 4 at
    // positions 2 and 3 and empties position 4.
    MonitorList_.Delete(index);
    // The grid changes to the Search Area's table while `closing` still holds the unit.
    SpeedButton6Click();
    // Each table goes with its monitor, so the buttons from the closed position on follow them.
    for (std::size_t position = index + 1; position <= kMonitorLimit; ++position)
        setButton(position, position <= MonitorList_.Count() ? &MonitorList_.Items(position - 1) : nullptr);
}

// Queues one turn for each monitor, in list order; three monitors give three turns.
void MonitorCommands::Timer1Timer() {
    // A tick that comes while the last refresh still takes its turns adds no second one.
    if (closed_ || RefreshUnderWay())
        return;
    for (std::size_t i = 0; i < MonitorList_.Count(); ++i)
        refreshTurns_.push_back(MonitorList_.Watch(i));
    nextRefreshTurn();
}

// A monitor's turn: its running worker is asked to stop, then the wait, then the new search.
// Monitors closed meanwhile have no turn.
void MonitorCommands::nextRefreshTurn() {
    // Monitors closed since the tick have expired pointers and are dropped without a turn.
    while (!refreshTurns_.empty() && refreshTurns_.front().expired())
        refreshTurns_.pop_front();
    if (refreshTurns_.empty())
        return;
    // The front is known not to have expired, so lock() gives a unit here.
    const auto monitor = refreshTurns_.front().lock();
    // The old worker is stopped first, so it has the whole wait to end before the new search
    // starts.
    if (monitor->WorkerRunning()) {
        try {
            monitor->Worker->Terminate();
        } catch (...) {
        }
    }
    // The turn stays at the front during the wait, so RefreshUnderWay stays true and a tick in the
    // meantime is ignored.
    refreshWait_->start(context_.refreshWait);
}

void MonitorCommands::refreshMonitor() {
    if (refreshTurns_.empty())
        return;
    // A null result means the monitor was closed during the wait. The turn is removed either way.
    const auto monitor = refreshTurns_.front().lock();
    refreshTurns_.pop_front();
    if (monitor && !closed_) {
        monitor->Table->clear();
        TSearchThread::Arguments arguments;
        arguments.SearchText = monitor->SearchText;
        arguments.ResultTable = monitor->Table.get();
        arguments.QueueTable = context_.queue;
        arguments.AutoDownload = monitor->AutoDownload;
        arguments.CompletePicture = CompleteMarkPicture();
        arguments.IncompletePicture = IncompleteMarkPicture();
        arguments.SettingsFile = context_.settingsFile;
        arguments.Ui = context_.dispatcher;
        // The release importer is passed only when a Search Area is set.
        if (context_.searchArea)
            arguments.ImportRelease = context_.searchArea->releaseImporter(false);
        // A worker that finishes after this object is gone does nothing through `self`.
        QPointer<MonitorCommands> self(this);
        // The worker keeps the table it fills, so a monitor closed meanwhile takes its rows along.
        arguments.OnFinished = [self, table = monitor->Table](TSearchThread& worker) {
            if (self)
                self->RefreshFinished(worker);
        };
        try {
            // The new worker replaces the stopped one in the unit.
            monitor->Worker = TSearchThread::Start(std::move(arguments));
        } catch (const std::exception&) {
            // Settings that cannot be read fail the request: the table stays empty until the next hour.
            monitor->Worker.reset();
        }
    }
    // The next monitor takes its turn whether or not this start succeeded. After the last turn the
    // deque is empty and the refresh is over.
    nextRefreshTurn();
}

void MonitorCommands::RefreshFinished(TSearchThread& worker) {
    // Only the monitor that still holds this worker forgets it; a newer worker stays.
    if (auto* monitor = MonitorList_.HoldingWorker(&worker))
        monitor->Worker.reset();
}

void MonitorCommands::StopForClose() {
    // Set first, so a Timer1 tick or a turn that comes later starts nothing.
    closed_ = true;
    if (refreshWait_)
        refreshWait_->stop();
    refreshTurns_.clear();
    for (std::size_t i = 0; i < MonitorList_.Count(); ++i) {
        auto& monitor = MonitorList_.Items(i);
        if (monitor.WorkerRunning()) {
            try {
                monitor.Worker->Terminate();
            } catch (...) {
            }
        }
    }
}

} // namespace tarvik
