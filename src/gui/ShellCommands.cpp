#include "gui/ShellCommands.h"

#include "core/interfaces/Prompter.h"
#include "core/tables/QueueStatus.h"
#include "core/threads/SelfOwningWorker.h"
#include "core/settings/Settings.h"
#include "download/OutputPaths.h"
#include "gui/AboutDialog.h"
#include "gui/MainWindowUi.h"
#include "gui/PictureButton.h"
#include "search/LatestVersion.h"

#include <QAction>
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTableView>
#include <QWheelEvent>

#include <iostream>

namespace tarvik {
namespace {

// One notch of an ordinary mouse wheel; touch pads send it in smaller steps.
constexpr int kWheelNotch = 120;

Settings ReadSettings(const std::filesystem::path& file) {
    try {
        SettingsStore store(file);
        return store.settings();
    } catch (const std::exception& error) {
        std::cerr << "settings: " << error.what() << '\n';
        return Settings{};
    }
}

// The grid scrolls only to cells it shows, and its first columns may be hidden.
int FirstShownColumn(const QTableView& grid) {
    for (int column = 0; column < grid.model()->columnCount(); ++column)
        if (!grid.isColumnHidden(column))
            return column;
    return 0;
}

} // namespace

ShellCommands::ShellCommands(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
    if (!context_.openUrl)
        context_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    connectControls();
}

ShellCommands::~ShellCommands() = default;

void ShellCommands::connectControls() {
    auto& ui = *context_.ui;
    connect(ui.About1, &QAction::triggered, this, &ShellCommands::About1Click);
    connect(ui.TarvikHomePage1, &QAction::triggered, this, &ShellCommands::TarvikHomePage1Click);
    connect(ui.File2, &QAction::triggered, this, &ShellCommands::File2Click);
    connect(ui.Directory1, &QAction::triggered, this, &ShellCommands::Directory1Click);
    queueViewport_ = ui.cxGrid2->viewport();
    queueGrid_ = ui.cxGrid2;
    resultGrid_ = ui.cxGrid1;
    queueViewport_->installEventFilter(this);
    queueGrid_->installEventFilter(this);
    resultGrid_->installEventFilter(this);
    connect(ui.cxGrid2->model(), &QAbstractItemModel::dataChanged, this, &ShellCommands::queueRowsChanged);
    connect(ui.cxGrid2->verticalScrollBar(), &QScrollBar::valueChanged, this, &ShellCommands::queueScrolled);
}

void ShellCommands::About1Click() {
    ShowAboutBox(context_.window);
}

std::string ShellCommands::serviceUrl() const {
    return ReadSettings(context_.settingsFile).ServiceURL;
}

void ShellCommands::TarvikHomePage1Click() {
    context_.openUrl(QUrl(QString::fromStdString(serviceUrl())));
}

std::filesystem::path ShellCommands::downloadFolder() const {
    return EffectiveDownloadFolder(ReadSettings(context_.settingsFile).DownloadDirectory,
                                   context_.fallbackDownloadFolder);
}

std::optional<std::size_t> ShellCommands::singleSelectedQueueRow() const {
    const auto rows = context_.ui->cxGrid2->selectionModel()->selectedRows();
    if (rows.size() != 1)
        return std::nullopt;
    const auto row = static_cast<std::size_t>(rows.front().row());
    if (row >= context_.queue->count())
        return std::nullopt;
    return row;
}

void ShellCommands::open(const std::filesystem::path& path) {
    context_.openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

void ShellCommands::File2Click() {
    const auto row = singleSelectedQueueRow();
    if (!row)
        return;
    const QueueRecord& entry = context_.queue->at(*row);
    const auto file = EntryOutputFile(downloadFolder(), entry.NewsGroups, entry.Filename);
    std::error_code error;
    if (file && std::filesystem::is_regular_file(*file, error))
        open(*file);
}

void ShellCommands::Directory1Click() {
    const auto row = singleSelectedQueueRow();
    if (!row)
        return;
    const auto folder = EntryOutputFolder(downloadFolder(), context_.queue->at(*row).NewsGroups);
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        open(folder);
}

void ShellCommands::cxGrid2DBTableView1MouseWheelUp() {
    moveQueueFocus(-1);
}

void ShellCommands::cxGrid2DBTableView1MouseWheelDown() {
    moveQueueFocus(+1);
}

void ShellCommands::moveQueueFocus(int step) {
    QTableView* grid = context_.ui->cxGrid2;
    const int rows = grid->model()->rowCount();
    if (rows == 0)
        return;
    const QModelIndex current = grid->currentIndex();
    int row = current.isValid() ? current.row() + step : (step > 0 ? 0 : rows - 1);
    if (row < 0 || row >= rows)
        return;
    const QModelIndex target =
        grid->model()->index(row, current.isValid() ? current.column() : FirstShownColumn(*grid));
    grid->selectionModel()->setCurrentIndex(target,
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    grid->scrollTo(target);
}

bool ShellCommands::eventFilter(QObject* watched, QEvent* event) {
    // Compared by the addresses kept at the start: the grids also send events while they are being
    // destroyed, when nothing may be asked of them.
    auto& ui = *context_.ui;
    if (watched == queueViewport_ && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        wheelAngle_ += wheel->angleDelta().y();
        while (wheelAngle_ >= kWheelNotch) {
            wheelAngle_ -= kWheelNotch;
            cxGrid2DBTableView1MouseWheelUp();
        }
        while (wheelAngle_ <= -kWheelNotch) {
            wheelAngle_ += kWheelNotch;
            cxGrid2DBTableView1MouseWheelDown();
        }
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (watched == queueGrid_ && key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
            ui.Clear1->trigger();
            return true;
        }
        if (watched == resultGrid_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // As a double-click on the row does.
            if (ui.GrabMsgIDButton->isEnabled() && ui.cxGrid1->currentIndex().isValid())
                ui.GrabMsgIDButton->click();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ShellCommands::queueRowsChanged(const QModelIndex& first, const QModelIndex& last) {
    const std::string& downloading = StatusText(QueueState::Downloading);
    for (int row = first.row(); row <= last.row(); ++row) {
        const auto at = static_cast<std::size_t>(row);
        if (at >= context_.queue->count() || context_.queue->at(at).Status != downloading)
            continue;
        if (followedRow_ == at)
            continue;
        followedRow_ = at;
        if (userScrolledAway_)
            continue;
        QTableView* grid = context_.ui->cxGrid2;
        scrollingForUser_ = true;
        grid->scrollTo(grid->model()->index(row, FirstShownColumn(*grid)), QAbstractItemView::EnsureVisible);
        scrollingForUser_ = false;
    }
}

void ShellCommands::queueScrolled() {
    if (scrollingForUser_ || !followedRow_)
        return;
    // Following stops while the user looks elsewhere and resumes once the entry is in view again.
    QTableView* grid = context_.ui->cxGrid2;
    const int row = static_cast<int>(*followedRow_);
    const int top = grid->rowAt(0);
    const int bottom = grid->rowAt(grid->viewport()->height() - 1);
    userScrolledAway_ = top >= 0 && (row < top || (bottom >= 0 && row > bottom));
}

void ShellCommands::CheckLatestVersion() {
    struct Check {
        std::string serviceUrl;
        ServiceClientOptions limits;
        std::optional<std::string> latest;
    };
    auto check = std::make_shared<Check>(Check{serviceUrl(), context_.versionCheckLimits, std::nullopt});
    QPointer<ShellCommands> self(this);
    try {
        StartSelfOwningWorker(
            check, context_.dispatcher,
            [](Check& c) { c.latest = FetchLatestRelease(c.serviceUrl, c.limits); },
            [self, check] {
                if (self && check->latest)
                    self->LatestVersionArrived(*check->latest);
            });
    } catch (const std::exception& error) {
        std::cerr << "update check: " << error.what() << '\n';
    }
}

void ShellCommands::LatestVersionArrived(const std::string& latest) {
    if (!IsNewerRelease(latest))
        return;
    if (context_.prompter->askYesNo(kLatestVersionText, kLatestVersionCaption))
        TarvikHomePage1Click();
}

} // namespace tarvik
