// The controls of the main window, built in the designed layout: the Search Area over the
// Download Area, their header strips, grids with footers and status bars, the menus and the
// pop-up menus. Controls carry their designed names as object names.
#pragma once

#include "gui/RecordTableModel.h"

#include <array>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMenuBar;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class QToolButton;
class QWidget;

namespace tarvik {

class AreaSplitter;
class GridFooter;
class LedLabel;
class PictureButton;
class StatusLineLabel;

struct MainWindowUi {
    // Menus.
    QMenuBar* MainMenu1 = nullptr;
    QAction* Settings1 = nullptr;
    QAction* Import1 = nullptr;
    QAction* Exit1 = nullptr;
    // Stand-ins for the system menu's entries: Linux windows have no system menu to extend.
    QAction* MinimizeToTray1 = nullptr; // "Minimize to S&ystem Tray"
    QAction* Minimize1 = nullptr;       // the ordinary minimise command
    QAction* TarvikHomePage1 = nullptr;
    QAction* About1 = nullptr;
    QMenu* PopupMenu1 = nullptr; // the tray icon's
    QAction* Exit2 = nullptr;
    QMenu* PopupMenu2 = nullptr; // the queue grid's
    QAction* File2 = nullptr;
    QAction* Directory1 = nullptr;
    QAction* Restart1 = nullptr;
    QAction* Stop1 = nullptr;
    QAction* Pause1 = nullptr;
    QAction* Resume1 = nullptr;
    QAction* Clear1 = nullptr;
    QMenu* PopupMenu3 = nullptr; // the result grid's
    QAction* DownloadItemsFirst1 = nullptr;
    QAction* DownloadItems1 = nullptr;
    QAction* ClearResults1 = nullptr;

    AreaSplitter* Areas = nullptr;

    // Search Area.
    QWidget* Panel10 = nullptr;
    QLabel* Image15 = nullptr;        // mark of a complete post
    QLabel* Image16 = nullptr;        // mark of an incomplete post
    QToolButton* Titlebtn1 = nullptr; // minimises to the tray, from the window's header strip
    QLabel* Label1 = nullptr;
    QLineEdit* SearchEdit = nullptr;
    PictureButton* SearchButton = nullptr;
    PictureButton* MonitorButton = nullptr;
    PictureButton* CancelSearchButton = nullptr;
    PictureButton* ClearSearchButton = nullptr;
    PictureButton* CloseMonitorButton = nullptr;
    QLabel* Image11 = nullptr;
    QCheckBox* AutoDownloadCheckBox = nullptr;
    QTableView* cxGrid1 = nullptr;
    GridFooter* cxGrid1Footer = nullptr;
    StatusLineLabel* StatusBar1 = nullptr;
    QWidget* GrabStrip = nullptr;
    QLabel* Image10 = nullptr;
    PictureButton* GrabMsgIDButton = nullptr;

    // Download Area.
    QWidget* DownloadArea = nullptr;
    QLabel* DownloadAreaLabel = nullptr;
    PictureButton* DownloadSpeedButton = nullptr;
    PictureButton* RestartSpeedButton = nullptr;
    PictureButton* CancelDownloadButton = nullptr;
    PictureButton* PauseDownloadButton = nullptr;
    PictureButton* ResumeDownloadButton = nullptr;
    PictureButton* ClearSelectedButton = nullptr;
    PictureButton* ClearMessageIDButton = nullptr;
    PictureButton* ClearCompleteButton = nullptr;
    QTableView* cxGrid2 = nullptr;
    GridFooter* cxGrid2Footer = nullptr;
    StatusLineLabel* StatusBar2 = nullptr;
    QLabel* MonitoringLabel = nullptr;
    std::array<PictureButton*, 4> MonitorButtons{}; // MonitorButton1 to MonitorButton4
    PictureButton* SpeedButton6 = nullptr;          // back to the Search Area
    LedLabel* LEDLabel1 = nullptr;

    QTimer* Timer1 = nullptr; // monitor refresh

    // `results` is the result grid's sorting view of `resultModel`.
    void build(QMainWindow* window, QSortFilterProxyModel* results, const ResultModel& resultModel,
               QueueModel* queueModel);
};

} // namespace tarvik
