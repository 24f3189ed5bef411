#include "gui/MainWindow.h"

#include "core/settings/Settings.h"
#include "download/OutputPaths.h"
#include "download/QueueCommands.h"
#include "gui/AreaSplitter.h"
#include "gui/BackgroundWait.h"
#include "gui/ColumnFitter.h"
#include "gui/DownloadWatch.h"
#include "gui/FreedesktopNotices.h"
#include "gui/GridFooter.h"
#include "gui/InputHold.h"
#include "gui/LedLabel.h"
#include "gui/MessageBoxPrompter.h"
#include "gui/MonitorCommands.h"
#include "gui/NzbOpenMacro.h"
#include "gui/OpenRequestServer.h"
#include "gui/PictureButton.h"
#include "gui/ProgramIcon.h"
#include "gui/SearchAreaCommands.h"
#include "gui/SettingsDialog.h"
#include "gui/ShellCommands.h"
#include "gui/SpentRecovery.h"
#include "gui/StaleRefusalEraser.h"
#include "gui/StatusLineLabel.h"
#include "gui/TrayController.h"
#include "gui/WaitCursor.h"
#include "nzb/NzbImporter.h"
#include "postprocess/HeldRecovery.h"

#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

namespace tarvik {
namespace {

const QString kTitle = QStringLiteral("Tarvik Newsgroup Client v.1.0.0");
// The areas' side margins, and the room a grid cell leaves beside its text.
constexpr int kAreaSideMargin = 9;
constexpr int kCellTextMargin = 8;

// Stands in for the service check when the program was given none: nothing that needs the
// service may run.
class NoServiceLoginCheck final : public LoginCheck {
public:
    bool CheckLogin() override { return false; }
};

QString chooseNzbFileWithDialog(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                        QStringLiteral("NZB files (*.nzb *.NZB)"));
}

bool isExistingNzbFile(const QString& path) {
    if (path.isEmpty())
        return false;
    const QFileInfo file(path);
    return file.isFile() && path.endsWith(QStringLiteral(".nzb"), Qt::CaseInsensitive);
}

} // namespace

QRect WindowPlace(const Settings& settings) {
    const QRect saved(settings.WindowLeft, settings.WindowTop, settings.WindowWidth, settings.WindowHeight);
    for (const QScreen* screen : QGuiApplication::screens())
        if (saved.isValid() && screen->availableGeometry().contains(saved))
            return saved;
    const Settings defaults;
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect area = primary ? primary->availableGeometry() : QRect(0, 0, 0, 0);
    const QPoint corner(defaults.WindowLeft, defaults.WindowTop);
    QSize size(defaults.WindowWidth, defaults.WindowHeight);
    if (!area.isEmpty())
        size = size.boundedTo(area.size() - QSize(corner.x(), corner.y()));
    return QRect(area.topLeft() + corner, size);
}

double LayoutScale(double lineSpacing) {
    return std::max(1.0, lineSpacing / kDesignedLineSpacing);
}

bool HoldsSavedLayout(const Settings& settings) {
    const Settings design;
    if (settings.WindowMaximized != design.WindowMaximized || settings.WindowTop != design.WindowTop ||
        settings.WindowLeft != design.WindowLeft || settings.WindowWidth != design.WindowWidth ||
        settings.WindowHeight != design.WindowHeight || settings.PanelHeight != design.PanelHeight)
        return true;
    for (auto columns : {ResultGridColumns(), QueueGridColumns()})
        for (const auto& column : columns)
            if (column.widthField && settings.*(column.widthField) != design.*(column.widthField))
                return true;
    return false;
}

int RoundHalfEven(double value) {
    // The default floating-point rounding mode rounds halves to the even neighbour.
    return static_cast<int>(std::nearbyint(value));
}

MainWindow::MainWindow(MainWindowServices services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(kTitle);
    // Before the tray icon, which takes the window's; message boxes and dialogs take it from their parent.
    setWindowIcon(ProgramIcon());
    resize(785, 549);
    if (!services_.ui)
        services_.ui = std::make_shared<QtUiDispatcher>();
    prompter_ =
        services_.prompter ? std::move(services_.prompter) : std::make_unique<MessageBoxPrompter>(this);
    if (!services_.chooseNzbFile)
        services_.chooseNzbFile = chooseNzbFileWithDialog;

    resultModel_ = std::make_unique<ResultModel>(&results_, ResultGridColumns());
    sortedResults_ = std::make_unique<QSortFilterProxyModel>();
    sortedResults_->setSourceModel(resultModel_.get());
    sortedResults_->setSortRole(RawValueRole);
    queueModel_ = std::make_unique<QueueModel>(&queue_, QueueGridColumns());
    queueFile_ =
        std::make_unique<QueueFileKeeper>(services_.profile.queueFile(), queue_, services_.queueSaveDelay);

    ui_.build(this, sortedResults_.get(), *resultModel_, queueModel_.get());
    resultColumns_ = new ColumnFitter(ui_.cxGrid1);
    queueColumns_ = new ColumnFitter(ui_.cxGrid2);
    connectCommands();
    startOpenRequests();
    FormCreate();
    // Files of the command line arrive once the event loop runs, as those of another start would.
    for (const auto& file : services_.openAtStart)
        QMetaObject::invokeMethod(
            this, [this, line = OpenMacro(file)] { OpenRequest(line); }, Qt::QueuedConnection);
}

MainWindow::~MainWindow() {
    if (!closed_)
        FormClose();
}

StatusLine& MainWindow::searchStatusLine() {
    return *ui_.StatusBar1;
}

DownloadIndicator& MainWindow::downloadIndicator() {
    return *ui_.LEDLabel1;
}

int MainWindow::searchAreaHeight() const {
    return ui_.Areas->topHeight();
}

void MainWindow::setSearchAreaHeight(int height) {
    ui_.Areas->setTopHeight(height);
}

void MainWindow::connectCommands() {
    auto on = [this](auto* sender, auto signal, void (MainWindow::*handler)()) {
        connect(sender, signal, this, handler);
    };
    on(ui_.DownloadSpeedButton, &QAbstractButton::clicked, &MainWindow::DownloadSpeedButtonClick);
    on(ui_.RestartSpeedButton, &QAbstractButton::clicked, &MainWindow::RestartSpeedButtonClick);
    on(ui_.CancelDownloadButton, &QAbstractButton::clicked, &MainWindow::CancelDownloadButtonClick);
    on(ui_.PauseDownloadButton, &QAbstractButton::clicked, &MainWindow::PauseDownloadButtonClick);
    on(ui_.ResumeDownloadButton, &QAbstractButton::clicked, &MainWindow::ResumeDownloadButtonClick);
    on(ui_.ClearSelectedButton, &QAbstractButton::clicked, &MainWindow::ClearSelectedButtonClick);
    on(ui_.ClearMessageIDButton, &QAbstractButton::clicked, &MainWindow::ClearMessageIDButtonClick);
    on(ui_.ClearCompleteButton, &QAbstractButton::clicked, &MainWindow::ClearCompleteButtonClick);
    on(ui_.Restart1, &QAction::triggered, &MainWindow::RestartSpeedButtonClick);
    on(ui_.Stop1, &QAction::triggered, &MainWindow::CancelDownloadButtonClick);
    on(ui_.Pause1, &QAction::triggered, &MainWindow::PauseDownloadButtonClick);
    on(ui_.Resume1, &QAction::triggered, &MainWindow::ResumeDownloadButtonClick);
    on(ui_.Clear1, &QAction::triggered, &MainWindow::ClearSelectedButtonClick);
    on(ui_.Import1, &QAction::triggered, &MainWindow::Import1Click);
    on(ui_.Exit1, &QAction::triggered, &MainWindow::Exit1Click);
    on(ui_.Exit2, &QAction::triggered, &MainWindow::Exit2Click);
    connect(ui_.Settings1, &QAction::triggered, this,
            [this] { ShowSettingsDialog(this, SettingsDialogServices(services_.profile.settingsFile())); });
    new StaleRefusalEraser(this, ui_.StatusBar1, IsSearchAreaRefusal);
    // The tray icon shows no menu: activating it brings the window back.
    tray_ = new TrayController(this, services_.trayAvailable);
    tray_->setFocusOnRestore(ui_.SearchEdit);
    connect(ui_.MinimizeToTray1, &QAction::triggered, tray_, &TrayController::MinimzeToTray);
    connect(ui_.Titlebtn1, &QAbstractButton::clicked, tray_, &TrayController::MinimzeToTray);
    connect(ui_.Minimize1, &QAction::triggered, tray_, &TrayController::MinimizeToTaskbar);
    if (!services_.noticeChannels)
        services_.noticeChannels = std::make_unique<FreedesktopNoticeChannels>(
            QDBusConnection::sessionBus(), &tray_->icon(), [tray = tray_] { return tray->inTray(); });
    notices_ = std::make_unique<DesktopNotices>(
        *services_.noticeChannels, [this] { return isVisible() && !isMinimized() && isActiveWindow(); },
        [settingsFile = services_.profile.settingsFile()] {
            return SettingsStore(settingsFile).settings().DesktopNotices;
        });
    downloadWatch_ = new DownloadWatch(
        queue_, *notices_, [footer = ui_.cxGrid2Footer](const QString& pace) { footer->setNote(pace); },
        this);
    connect(ui_.cxGrid2, &QTableView::doubleClicked, this, &MainWindow::RestartSpeedButtonClick);
    connect(ui_.cxGrid2, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ui_.PopupMenu2->popup(ui_.cxGrid2->viewport()->mapToGlobal(at)); });
    connect(ui_.cxGrid1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ui_.PopupMenu3->popup(ui_.cxGrid1->viewport()->mapToGlobal(at)); });
}

// Start-up. The system menu entry, the tray icon and the update check are the window
// commands' own; this is the rest, in its order.
void MainWindow::FormCreate() {
    const auto settingsFile = services_.profile.settingsFile();
    std::error_code missing;
    bool savedLayout = false;
    if (std::filesystem::exists(settingsFile, missing)) {
        SettingsStore store(settingsFile);
        savedLayout = HoldsSavedLayout(store.settings());
        applySettings(store.settings());
    }
    if (!savedLayout)
        applyFirstStartLayout();
    FirstHeight = -1;
    searchArea_ = makeSearchArea();
    ui_.Timer1->setInterval(services_.monitorInterval);
    ui_.Timer1->start();
    monitors_ = makeMonitors();
    ui_.Image11->hide();
    shell_ = makeShellCommands();
    if (services_.checkLatestVersion)
        shell_->CheckLatestVersion();

    Authenticator = services_.makeAuthenticator ? services_.makeAuthenticator(services_.profile) : nullptr;
    if (!Authenticator)
        Authenticator = std::make_unique<NoServiceLoginCheck>();
    // The window is not shown yet: nothing would paint or answer during a wait in the background.
    LoginAnswer login;
    {
        WaitCursor wait;
        try {
            login = Authenticator->AskService();
        } catch (const std::exception&) {
            // A check that cannot run counts as a refusal.
        }
    }
    if (!login.accepted()) {
        queueFile_->skipRestore();
        tellLoginFailure(login, *ui_.StatusBar2);
        return;
    }
    if (auto damaged = queueFile_->restore())
        prompter().showMessage(*damaged + "\nThe file is left as it is, and the download queue is not saved "
                                          "until the program is started again.");
    ResetInterruptedEntries(queue_);
    setAcceptDrops(true);
    DownloadManager.reset();
    // A release that the last close cut off in its verify, repair or unpack goes on.
    startPostProcessor(settingsDownloadFolder());
}

std::filesystem::path MainWindow::settingsDownloadFolder() const {
    const auto fallback = services_.profile.folder() / "Downloads";
    try {
        return EffectiveDownloadFolder(
            SettingsStore(services_.profile.settingsFile()).settings().DownloadDirectory, fallback);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::filesystem::path MainWindow::downloadFolderForManager() {
    const auto chosen = settingsDownloadFolder();
    if (postProcessor_ && postProcessorFolder_ != chosen) {
        // A release under way lies in the folder it was downloaded to; until it is through, new
        // downloads go there too, so that post-processing finds every release where it is.
        if (postProcessor_->Busy())
            return postProcessorFolder_;
        postProcessor_->Terminate();
        postProcessor_.reset();
    }
    startPostProcessor(chosen);
    return chosen;
}

void MainWindow::startPostProcessor(const std::filesystem::path& downloadFolder) {
    if (postProcessor_ || !services_.startPostProcessor)
        return;
    postprocess::PostProcessorConfig config;
    config.queue = &queue_;
    config.ui = services_.ui;
    config.crcBook = crcBook_;
    config.downloadFolder = downloadFolder;
    QPointer<MainWindow> self(this);
    config.entryRunning = [self](const std::string& subjectId) {
        return self && self->DownloadManager && self->DownloadManager->IsEntryRunning(subjectId);
    };
    // The end notice must not forget a worker started after this one (another download folder).
    auto started = std::make_shared<const postprocess::PostProcessor*>(nullptr);
    auto ended = std::make_shared<bool>(false);
    config.onTerminated = [self, started, ended] {
        *ended = true;
        if (self && self->postProcessor_.get() == *started)
            self->postProcessor_.reset();
    };
    try {
        auto worker = services_.startPostProcessor(std::move(config));
        if (!*ended && worker) {
            *started = worker.get();
            postProcessor_ = std::move(worker);
            postProcessorFolder_ = downloadFolder;
        }
    } catch (const std::exception&) {
        // Releases stay as downloaded; the next Download tries again.
    }
}

void MainWindow::applySettings(const Settings& settings) {
    if (settings.WindowMaximized) {
        setWindowState(windowState() | Qt::WindowMaximized);
    } else {
        setWindowState(windowState() & ~Qt::WindowMaximized);
        const QRect place = WindowPlace(settings);
        resize(place.size());
        move(place.topLeft());
    }
    setSearchAreaHeight(settings.PanelHeight);
    const auto applyWidths = [&](ColumnFitter* fitter, std::span<const GridColumn> columns) {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].widthField)
                fitter->setColumnWidth(static_cast<int>(i), settings.*(columns[i].widthField));
    };
    applyWidths(resultColumns_, ResultGridColumns());
    applyWidths(queueColumns_, QueueGridColumns());
}

void MainWindow::applyFirstStartLayout() {
    const double scale = LayoutScale(fontMetrics().lineSpacing());
    const Settings design;
    QSize size(static_cast<int>(std::lround(design.WindowWidth * scale)),
               static_cast<int>(std::lround(design.WindowHeight * scale)));
    const QPoint corner(design.WindowLeft, design.WindowTop);
    QRect area;
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        area = primary->availableGeometry();
    // The corner's room on the far sides too, for the frame the desktop draws around the window.
    if (!area.isEmpty())
        size = size.boundedTo(area.size() - 2 * QSize(corner.x(), corner.y()));
    setWindowState(windowState() & ~Qt::WindowMaximized);
    resize(size);
    move(area.topLeft() + corner);

    // The areas halve the window, as after any change of its height; the Search Area takes more
    // where half would not show the grid's first rows.
    auto* grid = ui_.cxGrid1;
    int searchArea = 0;
    const auto* column = ui_.Panel10->layout();
    for (int i = 0; i < column->count(); ++i)
        if (column->itemAt(i)->widget() != grid)
            searchArea += column->itemAt(i)->sizeHint().height();
    searchArea += grid->horizontalHeader()->sizeHint().height() +
                  kFirstStartResultRows * grid->verticalHeader()->defaultSectionSize() +
                  2 * grid->frameWidth();
    setSearchAreaHeight(std::max(RoundHalfEven(size.height() / 2.0), searchArea));

    // The design's widths shared out over the grid's width; the Date column shows a whole date
    // and time, taken from the Subject beside it.
    const int gridWidth = size.width() - 2 * kAreaSideMargin;
    const auto fitWidths = [](ColumnFitter* fitter, std::span<const GridColumn> columns, int width,
                              int wholeColumn, int wholeWidth, int giver) {
        int designed = 0;
        for (const auto& each : columns)
            if (!each.hidden)
                designed += each.designedWidth;
        std::vector<int> widths;
        for (const auto& each : columns)
            widths.push_back(each.hidden ? 0 : each.designedWidth * width / std::max(designed, 1));
        if (wholeColumn >= 0 && widths[static_cast<std::size_t>(wholeColumn)] < wholeWidth) {
            widths[static_cast<std::size_t>(giver)] -=
                wholeWidth - widths[static_cast<std::size_t>(wholeColumn)];
            widths[static_cast<std::size_t>(wholeColumn)] = wholeWidth;
        }
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (!columns[i].hidden)
                fitter->setColumnWidth(static_cast<int>(i), widths[i]);
    };
    const int dateWidth =
        grid->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 2 * kCellTextMargin;
    fitWidths(resultColumns_, ResultGridColumns(), gridWidth,
              ColumnOfField(ResultGridColumns(), ResultRecord::fDate), dateWidth,
              ColumnOfField(ResultGridColumns(), ResultRecord::fSubject));
    fitWidths(queueColumns_, QueueGridColumns(), gridWidth, -1, 0, 0);
}

void MainWindow::takeSettings(Settings& settings) const {
    settings.WindowMaximized = isMaximized();
    settings.WindowTop = pos().y();
    settings.WindowLeft = pos().x();
    settings.WindowWidth = width();
    settings.WindowHeight = height();
    settings.PanelHeight = searchAreaHeight();
    const auto takeWidths = [&](const ColumnFitter* fitter, std::span<const GridColumn> columns) {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].widthField)
                settings.*(columns[i].widthField) = fitter->columnWidth(static_cast<int>(i));
    };
    takeWidths(resultColumns_, ResultGridColumns());
    takeWidths(queueColumns_, QueueGridColumns());
}

SearchAreaCommands* MainWindow::makeSearchArea() {
    SearchAreaCommands::Context context;
    context.ui = &ui_;
    context.results = &results_;
    context.queue = &queue_;
    context.prompter = prompter_.get();
    context.dispatcher = services_.ui;
    context.settingsFile = services_.profile.settingsFile();
    context.checkLogin = [this] { return passLoginCheck(*ui_.StatusBar1); };
    // Looked up each time: the window may have started or lost a manager since.
    context.downloadManager = [this] { return DownloadManager; };
    context.timeOfDay = services_.timeOfDay;
    return new SearchAreaCommands(std::move(context), this);
}

ShellCommands* MainWindow::makeShellCommands() {
    ShellCommands::Context context;
    context.window = this;
    context.ui = &ui_;
    context.queue = &queue_;
    context.prompter = prompter_.get();
    context.dispatcher = services_.ui;
    context.settingsFile = services_.profile.settingsFile();
    context.fallbackDownloadFolder = services_.profile.folder() / "Downloads";
    context.openUrl = services_.openUrl;
    context.versionCheckLimits = services_.versionCheckLimits;
    return new ShellCommands(std::move(context), this);
}

MonitorCommands* MainWindow::makeMonitors() {
    MonitorCommands::Context context;
    context.ui = &ui_;
    context.searchArea = searchArea_;
    context.resultModel = resultModel_.get();
    context.results = &results_;
    context.queue = &queue_;
    context.prompter = prompter_.get();
    context.dispatcher = services_.ui;
    context.settingsFile = services_.profile.settingsFile();
    context.checkLogin = [this] { return passLoginCheck(*ui_.StatusBar1); };
    context.refreshWait = services_.monitorRefreshWait;
    return new MonitorCommands(std::move(context), this);
}

// From the window's creation to its close; a window that cannot listen (another owns the profile)
// still works, it only receives nothing.
void MainWindow::startOpenRequests() {
    openRequests_ = new OpenRequestServer([this](const std::string& line) { OpenRequest(line); }, this);
    try {
        openRequests_->listen(OpenRequestAddressOf(services_.profile), std::move(services_.windowLock));
    } catch (const std::exception&) {
        // No private folder for the socket: the window runs without it.
    }
    services_.windowLock.reset();
}

bool MainWindow::receivesOpenRequests() const {
    return openRequests_ && openRequests_->isListening();
}

std::optional<WindowLock> MainWindow::takeProfileLock() {
    return openRequests_ ? openRequests_->takeLock() : std::nullopt;
}

void MainWindow::OpenRequest(const std::string& line) {
    if (closed_)
        return;
    if (line.empty()) {
        if (isMinimized())
            showNormal();
        show();
        raise();
        activateWindow();
        return;
    }
    OpenMacroContext context;
    context.settingsFile = services_.profile.settingsFile();
    context.fallbackDownloadFolder = services_.profile.folder() / "Downloads";
    context.importNzbFile = [this](const std::string& path) { ImportNzbFile(path); };
    TarvikExecuteMacro({line}, context);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!closed_)
        FormClose();
    event->accept();
}

// Close: settings first, then the download manager is told to stop (not waited for), then the
// running search and every running monitor worker are asked to stop, then the queue is saved.
void MainWindow::FormClose() {
    closed_ = true;
    // No more files are taken, but the profile stays this window's until its queue is written.
    if (openRequests_)
        openRequests_->stopListening();
    try {
        SettingsStore store(services_.profile.settingsFile());
        takeSettings(store.settings());
        store.SaveSettings();
    } catch (const std::exception&) {
        // The settings are written on a best-effort basis; closing goes on.
    }
    // From here on no worker step may change the queue behind the save below, and no worker may
    // wait for an event loop that is about to end.
    services_.ui->close();
    downloadWatch_->stop(false);
    if (DownloadManager) {
        try {
            if (DownloadManager->IsHeld())
                DownloadManager->Release();
            DownloadManager->Terminate();
        } catch (...) {
        }
    }
    if (postProcessor_)
        postProcessor_->Terminate();
    if (searchArea_)
        searchArea_->StopForClose();
    if (monitors_)
        monitors_->StopForClose();
    queueFile_->stopSaving();
    queueFile_->saveNow();
    ui_.Timer1->stop();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void MainWindow::FormResize() {
    const int left = RoundHalfEven(width() / 2.0) - RoundHalfEven(ui_.GrabMsgIDButton->width() / 2.0);
    const int inStrip = ui_.GrabStrip->mapFrom(this, QPoint(left, 0)).x();
    ui_.GrabMsgIDButton->move(inStrip, ui_.GrabMsgIDButton->y());
    ui_.Image10->move(inStrip, ui_.Image10->y());
    if (FirstHeight == -1)
        FirstHeight = height();
    else if (height() != FirstHeight)
        setSearchAreaHeight(RoundHalfEven(height() / 2.0));
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (acceptDrops() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

// Only the first file of a drop counts; anything but an existing NZB file is passed over quietly.
// The import (a login request, message boxes) runs from the event loop once the drop has been
// answered, so that the program the file was dragged from does not wait for it.
void MainWindow::dropEvent(QDropEvent* event) {
    if (!acceptDrops())
        return;
    event->acceptProposedAction();
    const auto urls = event->mimeData()->urls();
    if (urls.isEmpty())
        return;
    const QString path = urls.first().toLocalFile();
    if (!isExistingNzbFile(path))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, file = path.toStdString()] {
            if (!closed_)
                ImportNzbFile(file);
        },
        Qt::QueuedConnection);
}

// A service that accepts the connection but does not answer would otherwise freeze the window
// for the whole time limit of the request.
bool MainWindow::passLoginCheck(StatusLine& status) {
    LoginAnswer login;
    {
        WaitCursor wait;
        InputHold hold(this);
        try {
            RunWhileEventsGoOn([&login, check = Authenticator.get()] { login = check->AskService(); });
        } catch (const std::exception&) {
            // A check that cannot run counts as a refusal.
        }
    }
    // The window may have closed meanwhile: the command ends with it.
    if (closed_)
        return false;
    if (login.accepted())
        return true;
    tellLoginFailure(login, status);
    return false;
}

void MainWindow::tellLoginFailure(const LoginAnswer& login, StatusLine& status) {
    if (login.verdict == LoginAnswer::Verdict::Unavailable)
        status.setStatusText(ServiceUnavailableText(login.reason));
    else
        prompter().showMessage(NotAuthenticatedMessage);
}

void MainWindow::ImportNzbFile(const std::string& path) {
    if (services_.importNzbFile) {
        services_.importNzbFile(*this, path);
        return;
    }
    if (!passLoginCheck(*ui_.StatusBar1))
        return;
    WaitCursor wait;
    // Checked above; the importer asks the service no more.
    NzbImporter importer(queue_, prompter(), *ui_.StatusBar1, nullptr, DownloadManager);
    const auto report = importer.ImportNzbFile(path);
    bool hold = true;
    try {
        hold = SettingsStore(services_.profile.settingsFile()).settings().HoldRecoveryFiles;
    } catch (const std::exception&) {
    }
    std::vector<std::string> added;
    for (const auto& file : report.added)
        added.push_back(file.SubjectID);
    postprocess::ArrangeImportedRows(queue_, added, hold);
}

void MainWindow::Import1Click() {
    const QString path = services_.chooseNzbFile(this);
    if (!path.isEmpty() && QFileInfo(path).isFile())
        ImportNzbFile(path.toStdString());
    else
        ui_.StatusBar1->setStatusText("File not found!");
}

void MainWindow::Exit1Click() {
    close();
}

void MainWindow::Exit2Click() {
    close();
}

void MainWindow::DownloadSpeedButtonClick() {
    if (!passLoginCheck(*ui_.StatusBar2))
        return;
    if (DownloadManager || !services_.startDownloadManager)
        return;
    DownloadManagerConfig config;
    config.queue = &queue_;
    config.ui = services_.ui;
    config.indicator = ui_.LEDLabel1;
    config.settingsFile = services_.profile.settingsFile();
    config.fallbackDownloadFolder = services_.profile.folder() / "Downloads";
    // Read here rather than by the manager, so that downloads land where post-processing looks.
    config.downloadFolder = downloadFolderForManager();
    config.timing = services_.downloadTiming;
    config.crcBook = crcBook_;
    config.entryFinished = [post = std::weak_ptr(postProcessor_)](const std::string& subjectId) {
        if (auto worker = post.lock())
            worker->EntryFinished(subjectId);
    };
    // The end notice runs on the GUI thread; it must neither reach a window that is gone nor
    // forget a manager that it does not belong to.
    auto ended = std::make_shared<bool>(false);
    QPointer<MainWindow> self(this);
    config.onTerminated = [self, ended] {
        *ended = true;
        if (self)
            self->DownloadManagerTerminated();
    };
    try {
        auto manager = services_.startDownloadManager(std::move(config));
        if (!*ended) {
            DownloadManager = std::move(manager);
            downloadWatch_->start();
        }
    } catch (const std::exception&) {
        // A manager that cannot start leaves the window as it was; the lamp tells nothing ran.
    }
}

void MainWindow::DownloadManagerTerminated() {
    DownloadManager.reset();
    downloadWatch_->stop(true);
}

std::vector<std::size_t> MainWindow::selectedQueueRows() const {
    std::vector<std::size_t> rows;
    for (const auto& index : ui_.cxGrid2->selectionModel()->selectedRows())
        rows.push_back(static_cast<std::size_t>(index.row()));
    return rows;
}

void MainWindow::requestForSelectedRows(const std::string& status) {
    WaitCursor wait;
    WriteStatusToRows(queue_, selectedQueueRows(), status);
}

void MainWindow::RestartSpeedButtonClick() {
    requestForSelectedRows(StatusText(QueueState::Enqueued));
}

void MainWindow::CancelDownloadButtonClick() {
    requestForSelectedRows(StatusText(QueueState::Stopping));
}

void MainWindow::PauseDownloadButtonClick() {
    WaitCursor wait;
    WriteRequestToRows(queue_, selectedQueueRows(), QueueState::Pausing);
}

void MainWindow::ResumeDownloadButtonClick() {
    WaitCursor wait;
    WriteRequestToRows(queue_, selectedQueueRows(), QueueState::Resuming);
}

void MainWindow::ClearSelectedButtonClick() {
    WaitCursor wait;
    ClearRows(queue_, selectedQueueRows(), DownloadManager != nullptr);
}

void MainWindow::ClearMessageIDButtonClick() {
    WaitCursor wait;
    queue_.clear();
}

void MainWindow::ClearCompleteButtonClick() {
    WaitCursor wait;
    ClearCompleteRows(queue_, SpentRecoveryVolumes(queue_, [this](const std::string& subjectId) {
                          return DownloadManager && DownloadManager->IsEntryRunning(subjectId);
                      }));
}

} // namespace tarvik
