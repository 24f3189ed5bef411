// The program's one main window: the Search Area over the Download Area, the start-up that
// restores the settings and the saved queue behind the service login check, the close that saves
// them and tells the download manager to stop, dropped NZB files, and the Download Area commands.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/util/CrcBook.h"
#include "gui/MainWindowServices.h"
#include "gui/MainWindowUi.h"
#include "gui/QueueFileKeeper.h"

#include <QMainWindow>
#include <QRect>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QSortFilterProxyModel;

namespace tarvik {

struct Settings;
class ColumnFitter;
class DesktopNotices;
class DownloadWatch;
class MonitorCommands;
class OpenRequestServer;
class SearchAreaCommands;
class ShellCommands;
class TrayController;

// Rounds to the nearest integer, a half to the even neighbour.
int RoundHalfEven(double value);

// Where the window opens when it is not maximised: the top left corner of the whole window (its
// title bar included, as the default 10/10 means it) and the size of its client area. A saved
// place that no screen's work area holds wholly gives way to the default, 10/10 into the primary
// screen's work area.
QRect WindowPlace(const Settings& settings);

// The designed pixel sizes were drawn for a font of this line spacing; a larger desktop font scales
// the first start's layout by the ratio.
inline constexpr double kDesignedLineSpacing = 13.0;
double LayoutScale(double lineSpacing);

// Whether the settings hold a layout of the person's own: anything but the design's numbers.
bool HoldsSavedLayout(const Settings& settings);

// The result grid's first start shows at least this many rows.
inline constexpr int kFirstStartResultRows = 6;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Runs the start-up sequence; show the window afterwards.
    explicit MainWindow(MainWindowServices services, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the engine's operations on the window take.
    QueueTable& queueTable() { return queue_; }     // dxMemData2
    ResultTable& resultTable() { return results_; } // dxMemData1
    Prompter& prompter() { return *prompter_; }
    StatusLine& searchStatusLine();
    DownloadIndicator& downloadIndicator();
    LoginCheck* authenticator() { return Authenticator.get(); }
    // The running download manager, or null.
    DownloadManagerHandle* downloadManager() const { return DownloadManager.get(); }
    const Profile& profile() const { return services_.profile; }
    const MainWindowUi& ui() const { return ui_; }
    SearchAreaCommands& searchArea() { return *searchArea_; }
    MonitorCommands& monitors() { return *monitors_; }
    ShellCommands& shellCommands() { return *shell_; }
    TrayController& tray() { return *tray_; }
    DownloadWatch& downloadWatch() { return *downloadWatch_; }

    int firstHeight() const { return FirstHeight; }
    int searchAreaHeight() const;
    void setSearchAreaHeight(int height);
    bool acceptsDroppedFiles() const { return acceptDrops(); }
    QueueFileKeeper::FileState queueFileState() const { return queueFile_->state(); }
    bool queueSaveScheduled() const { return queueFile_->saveScheduled(); }

    // Commands.
    void DownloadSpeedButtonClick();
    void RestartSpeedButtonClick();
    void CancelDownloadButtonClick();
    void PauseDownloadButtonClick();
    void ResumeDownloadButtonClick();
    void ClearSelectedButtonClick();
    void ClearMessageIDButtonClick();
    void ClearCompleteButtonClick();
    void Import1Click();
    void Exit1Click();
    void Exit2Click();
    // The NZB import, from the menu, a dropped file or another start of the program.
    void ImportNzbFile(const std::string& path);
    // The download manager's end notice: the window forgets it.
    void DownloadManagerTerminated();
    // A line another start of the program sent: a file to open, or (empty) a call to the front.
    void OpenRequest(const std::string& line);
    // Whether other starts of the program can reach the window.
    bool receivesOpenRequests() const;
    // The profile's lock, for the program to hold past the window's end until its workers are done
    // (their clean-up must not meet the next owner's files). Without this the window lets go of it
    // as it is destroyed, after its close has written the queue.
    std::optional<WindowLock> takeProfileLock();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void FormResize();
    void connectCommands();
    void applySettings(const Settings& settings);
    // Without a saved layout: the design, scaled to the desktop's font and fitted to the screen.
    void applyFirstStartLayout();
    void takeSettings(Settings& settings) const;
    // The login check of a guarded command, asked in the background with the hourglass while the
    // window goes on painting and the person's input waits. True when the service accepted the
    // account; otherwise the person has been told why, and `status` names a service that could not
    // be asked.
    bool passLoginCheck(StatusLine& status);
    void tellLoginFailure(const LoginAnswer& login, StatusLine& status);
    SearchAreaCommands* makeSearchArea();
    MonitorCommands* makeMonitors();
    ShellCommands* makeShellCommands();
    void startOpenRequests();
    std::vector<std::size_t> selectedQueueRows() const;
    void requestForSelectedRows(const std::string& status);

    MainWindowServices services_;
    std::unique_ptr<Prompter> prompter_;
    // Tables before the models that follow them, so that the models go first.
    QueueTable queue_;
    ResultTable results_;
    std::unique_ptr<ResultModel> resultModel_;
    std::unique_ptr<QSortFilterProxyModel> sortedResults_;
    std::unique_ptr<QueueModel> queueModel_;
    std::unique_ptr<QueueFileKeeper> queueFile_;
    MainWindowUi ui_;
    ColumnFitter* resultColumns_ = nullptr;
    ColumnFitter* queueColumns_ = nullptr;

    std::unique_ptr<LoginCheck> Authenticator;
    std::shared_ptr<DownloadManagerHandle> DownloadManager;
    // Verifies, repairs and unpacks releases whose entries are done; runs while the window is open.
    std::shared_ptr<postprocess::PostProcessor> postProcessor_;
    // Shared by the download manager and the post-processor: a verify after the download needs no
    // second read of a file whose articles came in whole.
    std::shared_ptr<CrcBook> crcBook_ = std::make_shared<CrcBook>();
    std::filesystem::path postProcessorFolder_; // where it finds the releases' files
    int FirstHeight = -1;
    // The Search Area's commands and their state (`SearchThread`, `LastSearchTime`, ...).
    SearchAreaCommands* searchArea_ = nullptr;
    // The monitors (`MonitorList`) and their hourly refresh.
    MonitorCommands* monitors_ = nullptr;
    // The About box, home page, opening downloads, the queue's wheel and keys, the update check.
    ShellCommands* shell_ = nullptr;
    // Minimising to the notification area (`Systray1`, `MinimzeToTray`).
    TrayController* tray_ = nullptr;
    // The local socket of the open command (the desktop's and other starts' way in).
    OpenRequestServer* openRequests_ = nullptr;
    std::unique_ptr<DesktopNotices> notices_;
    // The speed and time left, and the notices, while the download manager runs.
    DownloadWatch* downloadWatch_ = nullptr;
    bool closed_ = false;

    // The download folder the settings name (or the profile's own when they name none that exists).
    std::filesystem::path settingsDownloadFolder() const;
    // Where a new download manager puts its files: the settings' folder, with post-processing
    // (re)started to look there, unless post-processing is still at work in the folder before.
    std::filesystem::path downloadFolderForManager();
    // Starts the post-processing worker for releases in `downloadFolder` unless one runs.
    void startPostProcessor(const std::filesystem::path& downloadFolder);
};

} // namespace tarvik
