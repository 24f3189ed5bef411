// The window's small commands beside its two areas: the About box, the index service's home page,
// opening a downloaded file or its folder, moving through the queue with the mouse wheel and the
// keyboard, keeping the entry being downloaded in view, and the update check at start-up.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "search/ServiceClient.h"

#include <QObject>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QModelIndex;
class QWidget;

namespace tarvik {

class Prompter;
struct MainWindowUi;

inline constexpr const char* kLatestVersionCaption = "Latest Version Prompt";
inline constexpr const char* kLatestVersionText =
    "This is not the latest version of Tarvik. Would you like to go download the latest version now?";

class ShellCommands : public QObject {
    Q_OBJECT

public:
    struct Context {
        QWidget* window = nullptr;
        MainWindowUi* ui = nullptr;
        QueueTable* queue = nullptr; // dxMemData2
        Prompter* prompter = nullptr;
        std::shared_ptr<UiDispatcher> dispatcher;
        std::filesystem::path settingsFile;
        // The folder downloads go to when the settings name no existing one.
        std::filesystem::path fallbackDownloadFolder;
        // Hands a file, folder or web page to the desktop; QDesktopServices unless given.
        std::function<void(const QUrl&)> openUrl;
        ServiceClientOptions versionCheckLimits;
    };

    ShellCommands(Context context, QObject* parent);
    ~ShellCommands() override;

    void About1Click();
    void TarvikHomePage1Click();
    void File2Click();
    void Directory1Click();
    void cxGrid2DBTableView1MouseWheelUp();
    void cxGrid2DBTableView1MouseWheelDown();
    // Asks the service for its latest release in the background; a newer one is offered when the
    // answer comes. Every failure is silent.
    void CheckLatestVersion();
    // The answer of the update check, on the UI thread.
    void LatestVersionArrived(const std::string& latest);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connectControls();
    std::optional<std::size_t> singleSelectedQueueRow() const;
    std::filesystem::path downloadFolder() const;
    std::string serviceUrl() const;
    void open(const std::filesystem::path& path);
    void moveQueueFocus(int step);
    void queueRowsChanged(const QModelIndex& first, const QModelIndex& last);
    void queueScrolled();

    Context context_;
    QObject* queueViewport_ = nullptr;
    QObject* queueGrid_ = nullptr;
    QObject* resultGrid_ = nullptr;
    int wheelAngle_ = 0;
    // The row the grid follows while it is downloaded, and whether the user scrolled it away.
    std::optional<std::size_t> followedRow_;
    bool userScrolledAway_ = false;
    bool scrollingForUser_ = false;
};

} // namespace tarvik
