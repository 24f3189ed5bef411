#include "gui/SearchAreaCommands.h"

#include "core/interfaces/Prompter.h"
#include "core/settings/Settings.h"
#include "core/threads/SelfOwningWorker.h"
#include "gui/MainWindowServices.h"
#include "gui/MainWindowUi.h"
#include "gui/PictureButton.h"
#include "gui/StatusLineLabel.h"
#include "gui/WaitCursor.h"
#include "nzb/NzbImporter.h"
#include "postprocess/HeldRecovery.h"
#include "search/MarkPictures.h"
#include "search/NewznabClient.h"
#include "search/ResultQueueing.h"
#include "search/SearchThread.h"

#include <QAbstractProxyModel>
#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>

#include <algorithm>

namespace tarvik {

SearchAreaCommands::SearchAreaCommands(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
    if (!context_.timeOfDay)
        context_.timeOfDay = CurrentTimeOfDay;
    // The first search after start-up is never refused for its spacing.
    guard_.LastSearchTime = TimeOfDayBefore(context_.timeOfDay(), std::chrono::minutes(2));
    guard_.SearchSpacing = kSearchSpacing;
    connectControls();
}

SearchAreaCommands::~SearchAreaCommands() {
    StopForClose();
}

void SearchAreaCommands::connectControls() {
    auto& ui = *context_.ui;
    connect(ui.SearchButton, &QAbstractButton::clicked, this, &SearchAreaCommands::SearchButtonClick);
    connect(ui.CancelSearchButton, &QAbstractButton::clicked, this,
            &SearchAreaCommands::CancelSearchButtonClick);
    connect(ui.ClearSearchButton, &QAbstractButton::clicked, this,
            &SearchAreaCommands::ClearSearchButtonClick);
    connect(ui.ClearResults1, &QAction::triggered, this, &SearchAreaCommands::ClearSearchButtonClick);
    connect(ui.GrabMsgIDButton, &QAbstractButton::clicked, this, &SearchAreaCommands::GrabMsgIDButtonClick);
    connect(ui.DownloadItems1, &QAction::triggered, this, &SearchAreaCommands::GrabMsgIDButtonClick);
    connect(ui.DownloadItemsFirst1, &QAction::triggered, this, &SearchAreaCommands::DownloadItemsFirst1Click);
    connect(ui.cxGrid1, &QAbstractItemView::doubleClicked, this, [this] {
        if (context_.ui->GrabMsgIDButton->isEnabled())
            GrabMsgIDButtonClick();
    });
    ui.SearchEdit->installEventFilter(this);
}

bool SearchAreaCommands::eventFilter(QObject* watched, QEvent* event) {
    if (watched == context_.ui->SearchEdit && event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->isAutoRepeat())
            SearchEditKeyUp(key->key());
    }
    return QObject::eventFilter(watched, event);
}

void SearchAreaCommands::SearchEditKeyUp(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        SearchButtonClick();
}

void SearchAreaCommands::setStatus(const std::string& text) {
    context_.ui->StatusBar1->setStatusText(text);
}

void SearchAreaCommands::SearchButtonClick() {
    if (!context_.checkLogin())
        return;
    WaitCursor wait;
    const std::string typed = context_.ui->SearchEdit->text().toStdString();
    const std::string words = TrimSearchWords(typed);
    if (MayStartSearch(words))
        startSearch(typed, words);
}

bool SearchAreaCommands::MayStartSearch(const std::string& trimmedWords) {
    const auto refusal = CheckSearchStart(guard_, trimmedWords, context_.timeOfDay());
    if (refusal == SearchRefusal::None)
        return true;
    if (auto text = RefusalText(refusal, guard_.SearchSpacing); !text.empty())
        setStatus(text);
    return false;
}

void SearchAreaCommands::startSearch(const std::string& wordsAsTyped, const std::string& trimmed) {
    context_.results->clear();
    LastSearchText_ = trimmed;
    LastAutoDownload_ = context_.ui->AutoDownloadCheckBox->isChecked();
    launch(wordsAsTyped, context_.results, nullptr, LastAutoDownload_);
}

void SearchAreaCommands::StartMonitorSearch(const std::string& words,
                                            const std::shared_ptr<ResultTable>& table, bool autoDownload) {
    launch(words, table.get(), table, autoDownload);
}

void SearchAreaCommands::launch(const std::string& searchText, ResultTable* table,
                                std::shared_ptr<void> keepAlive, bool autoDownload) {
    guard_.LastSearchTime = context_.timeOfDay();
    guard_.SearchIdle = false;
    TSearchThread::Arguments arguments;
    arguments.SearchText = searchText;
    arguments.ResultTable = table;
    arguments.QueueTable = context_.queue;
    arguments.AutoDownload = autoDownload;
    arguments.CompletePicture = CompleteMarkPicture();
    arguments.IncompletePicture = IncompleteMarkPicture();
    arguments.SettingsFile = context_.settingsFile;
    arguments.Ui = context_.dispatcher;
    arguments.ImportRelease = releaseImporter(false);
    QPointer<SearchAreaCommands> self(this);
    arguments.OnFinished = [self, keepAlive = std::move(keepAlive)](TSearchThread& worker) {
        if (self)
            self->SearchFinished(worker.IndexerFailureText());
    };
    try {
        SearchThread_ = TSearchThread::Start(std::move(arguments));
    } catch (const std::exception&) {
        // The settings could not be read: the search ends at once, as a failed request does.
        SearchThread_.reset();
        SearchFinished();
        return;
    }
    if (auto manager = context_.downloadManager(); manager && !manager->IsHeld())
        manager->Hold();
    // The edit's text as it stands, also when a monitor searches for its trimmed words.
    setStatus(SearchingForText(context_.ui->SearchEdit->text().toStdString()));
}

void SearchAreaCommands::SearchFinished(const std::string& indexerFailure) {
    guard_.SearchIdle = true;
    guard_.SearchAllowed = true;
    setStatus(indexerFailure.empty()
                  ? SearchTookText(SecondsBetween(guard_.LastSearchTime, context_.timeOfDay()))
                  : indexerFailure);
    releaseHeldManager();
}

void SearchAreaCommands::releaseHeldManager() {
    try {
        if (auto manager = context_.downloadManager(); manager && manager->IsHeld())
            manager->Release();
    } catch (...) {
        // Releasing is best effort; the manager may be on its way out.
    }
}

void SearchAreaCommands::stopRunningSearch() {
    if (!SearchThread_ || guard_.SearchIdle)
        return;
    try {
        setStatus(kCancellingSearchText);
        SearchThread_->Terminate();
        guard_.SearchAllowed = false;
        releaseHeldManager();
    } catch (...) {
    }
}

void SearchAreaCommands::CancelSearchButtonClick() {
    WaitCursor wait;
    stopRunningSearch();
}

void SearchAreaCommands::ClearSearchButtonClick() {
    WaitCursor wait;
    stopRunningSearch();
    auto& ui = *context_.ui;
    ui.SearchEdit->clear();
    LastSearchText_.clear();
    LastAutoDownload_ = false;
    ui.AutoDownloadCheckBox->setEnabled(true);
    ui.AutoDownloadCheckBox->setChecked(false);
    setStatus({});
    context_.results->clear();
}

void SearchAreaCommands::StopForClose() {
    if (SearchThread_ && !guard_.SearchIdle)
        SearchThread_->Terminate();
    if (releaseGrab_)
        releaseGrab_->request_stop();
}

std::vector<ResultRecord> SearchAreaCommands::selectedResultsInDisplayOrder() const {
    auto* grid = context_.ui->cxGrid1;
    auto* selection = grid->selectionModel();
    if (!selection)
        return {};
    auto rows = selection->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    // The grid shows a sorting view of a table model; the records come from the table it follows.
    auto* proxy = qobject_cast<QAbstractProxyModel*>(grid->model());
    auto* model = dynamic_cast<const ResultModel*>(proxy ? proxy->sourceModel() : grid->model());
    if (!model || !model->table())
        return {};
    std::vector<ResultRecord> chosen;
    chosen.reserve(static_cast<std::size_t>(rows.size()));
    for (const auto& index : rows) {
        const auto source = proxy ? proxy->mapToSource(index) : index;
        if (source.isValid() && static_cast<std::size_t>(source.row()) < model->table()->count())
            chosen.push_back(model->table()->at(static_cast<std::size_t>(source.row())));
    }
    return chosen;
}

void SearchAreaCommands::queueSelectedResults(bool atHead) {
    auto chosen = selectedResultsInDisplayOrder();
    // A newznab result is a release whose files are known only from its NZB; queued as an entry of
    // the index service it would fetch another file or none.
    std::vector<ResultRecord> releases;
    std::erase_if(chosen, [&releases](const ResultRecord& result) {
        if (!IsNewznabRelease(result))
            return false;
        releases.push_back(result);
        return true;
    });
    if (!releases.empty())
        startReleaseGrab(std::move(releases), atHead);
    if (chosen.empty())
        return;
    WaitCursor wait;
    auto manager = context_.downloadManager();
    if (manager && !manager->IsHeld())
        manager->Hold();
    QueueResults(*context_.queue, chosen, atHead ? QueuePlacement::First : QueuePlacement::Last);
    // Whoever held it: a hold placed by a running search ends here too. The manager may have
    // ended meanwhile; the one running now is asked.
    releaseHeldManager();
}

ReleaseImporter SearchAreaCommands::releaseImporter(bool atHead) {
    QPointer<SearchAreaCommands> self(this);
    // Runs on the UI thread for each fetched file, as an import from the menu would.
    return [self, atHead](const std::filesystem::path& nzb) {
        ReleaseImportCount count;
        if (!self) {
            count.failure = "the window closed";
            return count;
        }
        auto& context = self->context_;
        NzbImporter importer(*context.queue, *context.prompter, *context.ui->StatusBar1, nullptr,
                             context.downloadManager());
        auto report = importer.ImportNzbFile(nzb);
        if (report.outcome == NzbImportOutcome::Repaired)
            report = importer.ImportNzbFile(nzb);
        bool hold = true;
        try {
            hold = SettingsStore(context.settingsFile).settings().HoldRecoveryFiles;
        } catch (const std::exception&) {
        }
        std::vector<std::string> added;
        for (const auto& file : report.added)
            added.push_back(file.SubjectID);
        postprocess::ArrangeImportedRows(*context.queue, added, hold);
        if (atHead)
            MoveLastRowsToHead(*context.queue, report.added.size());
        count.added = report.added.size();
        count.skipped = report.skipped.size();
        if (report.outcome != NzbImportOutcome::Imported)
            count.failure = report.reason.empty() ? ImportFailedText : report.reason;
        return count;
    };
}

void SearchAreaCommands::startReleaseGrab(std::vector<ResultRecord> releases, bool atHead) {
    if (releaseGrab_) {
        setStatus(kReleaseGrabBusyText);
        return;
    }
    std::vector<NewznabIndexer> indexers;
    try {
        indexers = NewznabIndexersOf(SettingsStore(context_.settingsFile).settings());
    } catch (const std::exception& error) {
        setStatus(error.what());
        return;
    }
    auto stop = std::make_shared<std::stop_source>();
    releaseGrab_ = stop;
    QPointer<SearchAreaCommands> self(this);
    auto import = releaseImporter(atHead);
    auto outcome = std::make_shared<ReleaseGrabOutcome>();
    auto options = ServiceClientOptions{};
    setStatus(FetchingReleasesText(releases.size()));
    try {
        StartSelfOwningWorker(
            stop, context_.dispatcher,
            [releases = std::move(releases), indexers = std::move(indexers), import = std::move(import),
             outcome, options, ui = context_.dispatcher](std::stop_source& source) {
                *outcome = GrabReleases(releases, indexers, options, *ui, import, source.get_token());
            },
            [self, outcome] {
                if (self)
                    self->ReleaseGrabFinished(*outcome);
            });
    } catch (const std::exception& error) {
        releaseGrab_.reset();
        setStatus(error.what());
    }
}

void SearchAreaCommands::ReleaseGrabFinished(const ReleaseGrabOutcome& outcome) {
    releaseGrab_.reset();
    setStatus(outcome.failures.empty() ? ReleasesQueuedText(outcome.releases, outcome.added, outcome.skipped)
                                       : outcome.failures);
}

void SearchAreaCommands::GrabMsgIDButtonClick() {
    queueSelectedResults(false);
}

void SearchAreaCommands::DownloadItemsFirst1Click() {
    queueSelectedResults(true);
}

} // namespace tarvik
