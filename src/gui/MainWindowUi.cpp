/*
 * Builds the main window's controls in code and hands them to the window. It first builds the menu
 * bar and the three pop-up menus. It then builds the Search Area panel (logo strip, search header,
 * result grid with footer and status line, grab strip) and the Download Area panel (command
 * header, queue grid with footer and status line, monitor strip). The two panels are joined in a
 * splitter that becomes the window's central widget. Helpers in the anonymous namespace set each
 * widget's object name, background colour and the settings both grids share. `build` needs the
 * models first, because the grids and footers are bound to them here.
 */
#include "gui/MainWindowUi.h"

#include "gui/AreaSplitter.h"
#include "gui/GridDelegates.h"
#include "gui/GridFooter.h"
#include "gui/LedLabel.h"
#include "gui/PictureButton.h"
#include "gui/Pictures.h"
#include "gui/StatusLineLabel.h"
#include "search/MarkPictures.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarvik {
namespace {

// The dark background of both areas, their strips and the splitter; `areaTitle` also uses it as
// the title text colour, which reads against the lighter header strips.
const QColor kPanelColour(0x18, 0x3A, 0x5D);
const QColor kSearchHeaderColour(0xE6, 0xEA, 0xF3);
const QColor kDownloadHeaderColour(0xB7, 0xC0, 0xCF);
// Only the left and right edges of an area get this margin, so the strips inside it run flush to
// the top and bottom.
constexpr int kSideMargin = 9;

void paint(QWidget* widget, const QColor& background) {
    // A plain QWidget does not fill its background by default, so without this the Window colour
    // set below would never be drawn.
    widget->setAutoFillBackground(true);
    QPalette colours = widget->palette();
    colours.setColor(QPalette::Window, background);
    widget->setPalette(colours);
}

// A band of fixed height, so that only the grid, which is added with stretch 1, takes the area's
// spare height.
QWidget* strip(const char* name, int height, const QColor& background, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromUtf8(name));
    widget->setFixedHeight(height);
    paint(widget, background);
    return widget;
}

// An area of the window: the background panel with the side margins, its parts stacked in a column.
QVBoxLayout* areaColumn(QWidget* area, const char* name) {
    // Gives the area its object name, the panel colour and a spacing-free column, so the stacked
    // strips touch.
    area->setObjectName(QString::fromUtf8(name));
    paint(area, kPanelColour);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    column->setSpacing(0);
    return column;
}

QLabel* areaTitle(const char* name, const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromUtf8(name));
    QFont font = label->font();
    font.setBold(true);
    // The title is bold and three points larger than the label's default font, for example 9 pt
    // becomes 12 pt.
    font.setPointSize(font.pointSize() + 3);
    label->setFont(font);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, kPanelColour);
    label->setPalette(colours);
    return label;
}

PictureButton* button(const char* name, const char* caption, const char* hint, QWidget* parent) {
    return new PictureButton(QString::fromUtf8(name), QString::fromUtf8(caption), QString::fromUtf8(hint),
                             parent);
}

// Adds the entry to `menu` and names it, so it can be found by its designed name like every other
// control.
QAction* action(QMenu* menu, const char* name, const char* text) {
    auto* item = menu->addAction(QString::fromUtf8(text));
    item->setObjectName(QString::fromUtf8(name));
    return item;
}

// The pop-up menus are made with an empty title, since a context menu shows none.
QMenu* menu(const char* name, const char* title, QWidget* parent) {
    auto* created = new QMenu(QString::fromUtf8(title), parent);
    created->setObjectName(QString::fromUtf8(name));
    return created;
}

// What both grids share: read-only, whole rows, several rows at once, no row numbers, fixed row
// heights (which keeps long queues quick to lay out), columns that cannot be moved.
void setUpGrid(QTableView* grid, const char* name) {
    grid->setObjectName(QString::fromUtf8(name));
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setWordWrap(false);
    grid->setShowGrid(true);
    grid->setAlternatingRowColors(true);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A fixed row height of the font's height plus 6 pixels, for example a 16-pixel font gives
    // 22-pixel rows; with Fixed mode no row is measured from its contents.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->horizontalHeader()->setSectionsMovable(false);
    grid->horizontalHeader()->setHighlightSections(false);
    // With CustomContextMenu the grid emits `customContextMenuRequested` instead of showing a
    // default menu, which leaves room for the window's own pop-up menus.
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    grid->setFrameShape(QFrame::NoFrame);
}

// Entry i of `columns` describes model column i. Hidden columns keep their width, and model
// columns past the end of the list are left as they are.
void hideAndSize(QTableView* grid, std::span<const GridColumn> columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int column = static_cast<int>(i);
        grid->setColumnHidden(column, columns[i].hidden);
        if (!columns[i].hidden)
            grid->setColumnWidth(column, columns[i].designedWidth);
    }
}

} // namespace

// Expects `queueModel` not to be null, because it is dereferenced for the queue footer. `results`
// must already wrap `resultModel`, since the grid shows the one and the footer reads the other.
void MainWindowUi::build(QMainWindow* window, QSortFilterProxyModel* results, const ResultModel& resultModel,
                         QueueModel* queueModel) {
    // Menus.
    MainMenu1 = new QMenuBar(window);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    // Underlined letters, so that Alt opens the menus from the keyboard.
    auto* fileMenu = menu("File1", "&File", MainMenu1);
    Settings1 = action(fileMenu, "Settings1", "&Settings");
    Import1 = action(fileMenu, "Import1", "&Import NZB");
    fileMenu->addSeparator();
    MinimizeToTray1 = action(fileMenu, "MinimizeToTray1", "Minimize to S&ystem Tray");
    Minimize1 = action(fileMenu, "Minimize1", "Mi&nimize");
    fileMenu->addSeparator();
    Exit1 = action(fileMenu, "Exit1", "E&xit");
    MainMenu1->addMenu(fileMenu);
    auto* helpMenu = menu("Help1", "&Help", MainMenu1);
    TarvikHomePage1 = action(helpMenu, "TarvikHomePage1", "Tarvik &Home Page");
    About1 = action(helpMenu, "About1", "&About...");
    MainMenu1->addMenu(helpMenu);
    window->setMenuBar(MainMenu1);

    // The tray icon's menu holds a single Exit entry.
    PopupMenu1 = menu("PopupMenu1", "", window);
    Exit2 = action(PopupMenu1, "Exit2", "Exit");

    PopupMenu2 = menu("PopupMenu2", "", window);
    // "Open" is a submenu of the queue grid's menu, with File and Directory under it.
    auto* openMenu = menu("Open1", "Open", PopupMenu2);
    File2 = action(openMenu, "File2", "File");
    Directory1 = action(openMenu, "Directory1", "Directory");
    PopupMenu2->addMenu(openMenu);
    Restart1 = action(PopupMenu2, "Restart1", "Restart");
    Stop1 = action(PopupMenu2, "Stop1", "Stop");
    Pause1 = action(PopupMenu2, "Pause1", "Pause");
    Resume1 = action(PopupMenu2, "Resume1", "Resume");
    Clear1 = action(PopupMenu2, "Clear1", "Clear");

    PopupMenu3 = menu("PopupMenu3", "", window);
    DownloadItemsFirst1 = action(PopupMenu3, "DownloadItemsFirst1", "Download Items First");
    DownloadItems1 = action(PopupMenu3, "DownloadItems1", "Download Items Last");
    ClearResults1 = action(PopupMenu3, "ClearResults1", "Clear Results");

    // Search Area.
    Panel10 = new QWidget;
    // The panel is created without a parent; it gets one later, through the splitter built at the
    // end.
    auto* searchColumn = areaColumn(Panel10, "Panel10");

    auto* logoStrip = strip("LogoStrip", 44, kPanelColour, Panel10);
    auto* logoRow = new QHBoxLayout(logoStrip);
    logoRow->setContentsMargins(2, 0, 2, 0);
    auto* logo = new QLabel(
        QStringLiteral("<span style='font-size:20pt; font-weight:bold; color:#ffffff'>Tarvik</span>"
                       "<span style='font-size:10pt; color:#9fb8d8'>&nbsp;&nbsp;Newsgroup Client</span>"),
        logoStrip);
    logo->setObjectName(QStringLiteral("Logo"));
    logoRow->addWidget(logo);
    logoRow->addStretch(1);
    // Both mark labels are built hidden at 13 by 14 pixels, each holding its picture decoded from
    // bytes; nothing in this function shows them.
    Image15 = new QLabel(logoStrip);
    Image15->setObjectName(QStringLiteral("Image15"));
    Image15->setFixedSize(13, 14);
    Image15->setPixmap(PictureFromBytes(CompleteMarkPicture()));
    Image15->hide();
    Image16 = new QLabel(logoStrip);
    Image16->setObjectName(QStringLiteral("Image16"));
    Image16->setFixedSize(13, 14);
    Image16->setPixmap(PictureFromBytes(IncompleteMarkPicture()));
    Image16->hide();
    logoRow->addWidget(Image15);
    logoRow->addWidget(Image16);
    Titlebtn1 = new QToolButton(logoStrip);
    Titlebtn1->setObjectName(QStringLiteral("Titlebtn1"));
    // The style's own title-bar minimise icon is used. NoFocus keeps a click on it from taking
    // keyboard focus away from the widget that has it.
    Titlebtn1->setIcon(logoStrip->style()->standardIcon(QStyle::SP_TitleBarMinButton));
    Titlebtn1->setToolTip(QStringLiteral("Minimize to System Tray"));
    Titlebtn1->setAutoRaise(true);
    Titlebtn1->setFocusPolicy(Qt::NoFocus);
    logoRow->addWidget(Titlebtn1);
    searchColumn->addWidget(logoStrip);

    auto* searchHeader = strip("SearchHeader", 65, kSearchHeaderColour, Panel10);
    auto* searchHeaderRows = new QVBoxLayout(searchHeader);
    searchHeaderRows->setContentsMargins(8, 4, 8, 6);
    searchHeaderRows->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    Label1 = areaTitle("Label1", "Search Area", searchHeader);
    titleRow->addWidget(Label1);
    titleRow->addStretch(1);
    // The close button lies over its picture, which shows only while a monitor is shown.
    auto* closeHolder = new QWidget(searchHeader);
    closeHolder->setFixedSize(16, 16);
    Image11 = new QLabel(closeHolder);
    Image11->setObjectName(QStringLiteral("Image11"));
    Image11->setPixmap(CloseMonitorPicture());
    Image11->setGeometry(0, 0, 16, 16);
    // Both the picture and the button cover the 16-by-16 holder. With its own picture off, the
    // button shows the label beneath it, and it starts disabled.
    CloseMonitorButton = button("CloseMonitorButton", "", "Close Monitor", closeHolder);
    CloseMonitorButton->setPictureShown(false);
    CloseMonitorButton->setGeometry(0, 0, 16, 16);
    CloseMonitorButton->setEnabled(false);
    titleRow->addWidget(closeHolder);
    searchHeaderRows->addLayout(titleRow);
    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(6);
    SearchEdit = new QLineEdit(searchHeader);
    SearchEdit->setObjectName(QStringLiteral("SearchEdit"));
    // Stretch 1 gives the edit all the row's spare width, so the buttons keep their natural size.
    searchRow->addWidget(SearchEdit, 1);
    SearchButton = button("SearchButton", "Search", "Click to Start Search", searchHeader);
    MonitorButton = button("MonitorButton", "Monitor", "Add to Monitored Items", searchHeader);
    CancelSearchButton = button("CancelSearchButton", "Stop", "Stop Search", searchHeader);
    ClearSearchButton = button("ClearSearchButton", "Clear", "Clear Search Results", searchHeader);
    for (auto* each : {SearchButton, MonitorButton, CancelSearchButton, ClearSearchButton})
        searchRow->addWidget(each);
    AutoDownloadCheckBox = new QCheckBox(QStringLiteral("Auto-Download"), searchHeader);
    AutoDownloadCheckBox->setObjectName(QStringLiteral("AutoDownloadCheckBox"));
    AutoDownloadCheckBox->setToolTip(
        QStringLiteral("Automatically Place Search Results into Download Queue"));
    searchRow->addWidget(AutoDownloadCheckBox);
    searchHeaderRows->addLayout(searchRow);
    searchColumn->addWidget(searchHeader);

    cxGrid1 = new QTableView(Panel10);
    setUpGrid(cxGrid1, "cxGrid1");
    // The grid shows the sorting view rather than the model itself, so a header click reorders
    // only what is shown and leaves the model's order alone.
    cxGrid1->setModel(results);
    hideAndSize(cxGrid1, ResultGridColumns());
    // The delegate's column is looked up by field, so it follows the image field wherever it sits
    // in the column list.
    cxGrid1->setItemDelegateForColumn(ColumnOfField(ResultGridColumns(), ResultRecord::fImage),
                                      new CentredPictureDelegate(cxGrid1));
    // Enabling sorting sorts at once by the current indicator. Setting the indicator to -1 first
    // means no column is sorted, so results keep the model's order until a header is clicked.
    cxGrid1->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    cxGrid1->setSortingEnabled(true);
    searchColumn->addWidget(cxGrid1, 1);
    // The footer is given the model behind the view, together with the subject and file-size
    // columns, located by field as above.
    cxGrid1Footer =
        new GridFooter(cxGrid1, resultModel, ColumnOfField(ResultGridColumns(), ResultRecord::fSubject),
                       ColumnOfField(ResultGridColumns(), ResultRecord::fFileSize), Panel10);
    cxGrid1Footer->setObjectName(QStringLiteral("cxGrid1Footer"));
    searchColumn->addWidget(cxGrid1Footer);
    StatusBar1 = new StatusLineLabel(QStringLiteral("StatusBar1"), QColor(0xFF, 0x7B, 0x7B), Panel10);
    searchColumn->addWidget(StatusBar1);

    // The button's place is set on every resize of the window (centred); it lies over its picture.
    GrabStrip = strip("GrabStrip", 40, kPanelColour, Panel10);
    Image10 = new QLabel(GrabStrip);
    Image10->setObjectName(QStringLiteral("Image10"));
    // The 30-pixel picture and button sit at y = 5 in the 40-pixel strip, which leaves 5 pixels
    // above and below; only their x position changes on a resize.
    Image10->setPixmap(GrabPicture(QSize(150, 30)));
    Image10->setGeometry(0, 5, 150, 30);
    GrabMsgIDButton = button("GrabMsgIDButton", "", "Move Search Results to Download Area", GrabStrip);
    GrabMsgIDButton->setPictureShown(false);
    GrabMsgIDButton->setGeometry(0, 5, 150, 30);
    searchColumn->addWidget(GrabStrip);

    // Download Area.
    DownloadArea = new QWidget;
    auto* downloadColumn = areaColumn(DownloadArea, "DownloadArea");

    auto* downloadHeader = strip("DownloadHeader", 65, kDownloadHeaderColour, DownloadArea);
    auto* downloadHeaderRows = new QVBoxLayout(downloadHeader);
    downloadHeaderRows->setContentsMargins(8, 4, 8, 6);
    downloadHeaderRows->setSpacing(4);
    DownloadAreaLabel = areaTitle("DownloadAreaLabel", "Download Area", downloadHeader);
    downloadHeaderRows->addWidget(DownloadAreaLabel);
    auto* commandRow = new QHBoxLayout;
    commandRow->setSpacing(6);
    DownloadSpeedButton = button("DownloadSpeedButton", "Download", "Start Download Manager", downloadHeader);
    RestartSpeedButton = button("RestartSpeedButton", "Restart", "Restart Selected Item(s)", downloadHeader);
    CancelDownloadButton = button("CancelDownloadButton", "Stop", "Stop Selected Item(s)", downloadHeader);
    PauseDownloadButton = button("PauseDownloadButton", "Pause", "Pause Selected Item(s)", downloadHeader);
    ResumeDownloadButton =
        button("ResumeDownloadButton", "Resume", "Resume Selected Item(s)", downloadHeader);
    ClearSelectedButton = button("ClearSelectedButton", "Clear", "Clear Selected Item(s)", downloadHeader);
    ClearMessageIDButton = button("ClearMessageIDButton", "Clear All", "Clear All Downloads", downloadHeader);
    ClearCompleteButton =
        button("ClearCompleteButton", "Clear Complete", "Clear Completed Downloads", downloadHeader);
    for (auto* each : {DownloadSpeedButton, RestartSpeedButton, CancelDownloadButton, PauseDownloadButton,
                       ResumeDownloadButton, ClearSelectedButton, ClearMessageIDButton, ClearCompleteButton})
        commandRow->addWidget(each);
    commandRow->addStretch(1);
    downloadHeaderRows->addLayout(commandRow);
    downloadColumn->addWidget(downloadHeader);

    cxGrid2 = new QTableView(DownloadArea);
    // The same shared settings as the result grid, so both grids look and select alike.
    setUpGrid(cxGrid2, "cxGrid2");
    cxGrid2->setModel(queueModel);
    hideAndSize(cxGrid2, QueueGridColumns());
    cxGrid2->setItemDelegateForColumn(ColumnOfField(QueueGridColumns(), QueueRecord::fProgress),
                                      new ProgressDelegate(cxGrid2));
    // The queue keeps its order: no column sorts it.
    cxGrid2->setSortingEnabled(false);
    // Headers that cannot be clicked show no sort indicator either, so nothing suggests the queue
    // can be reordered from there.
    cxGrid2->horizontalHeader()->setSectionsClickable(false);
    downloadColumn->addWidget(cxGrid2, 1);
    // Unlike the result footer, this one reads the same model the grid shows, because the queue
    // grid has no sorting view between them.
    cxGrid2Footer =
        new GridFooter(cxGrid2, *queueModel, ColumnOfField(QueueGridColumns(), QueueRecord::fSubject),
                       ColumnOfField(QueueGridColumns(), QueueRecord::fFileSize), DownloadArea);
    cxGrid2Footer->setObjectName(QStringLiteral("cxGrid2Footer"));
    downloadColumn->addWidget(cxGrid2Footer);
    StatusBar2 = new StatusLineLabel(QStringLiteral("StatusBar2"), QColor(0xFF, 0xFF, 0xFF), DownloadArea);
    downloadColumn->addWidget(StatusBar2);

    auto* monitorStrip = strip("MonitorStrip", 42, kPanelColour, DownloadArea);
    auto* monitorRow = new QHBoxLayout(monitorStrip);
    monitorRow->setContentsMargins(0, 0, 0, 0);
    monitorRow->setSpacing(6);
    MonitoringLabel = new QLabel(QStringLiteral("Monitoring:"), monitorStrip);
    MonitoringLabel->setObjectName(QStringLiteral("MonitoringLabel"));
    MonitoringLabel->setToolTip(QStringLiteral("This is where your Monitored Items go."));
    // White bold text, so the label stands out against the dark panel colour of the strip.
    QPalette white = MonitoringLabel->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    MonitoringLabel->setPalette(white);
    QFont bold = MonitoringLabel->font();
    bold.setBold(true);
    MonitoringLabel->setFont(bold);
    monitorRow->addWidget(MonitoringLabel);
    // The buttons are named MonitorButton1 onward, from index plus one, for example index 0 gives
    // MonitorButton1. Each starts empty, 90 pixels wide and disabled.
    for (std::size_t i = 0; i < MonitorButtons.size(); ++i) {
        const QByteArray name = "MonitorButton" + QByteArray::number(static_cast<int>(i) + 1);
        MonitorButtons[i] = button(name.constData(), "", "", monitorStrip);
        MonitorButtons[i]->setFixedWidth(90);
        MonitorButtons[i]->setEnabled(false);
        monitorRow->addWidget(MonitorButtons[i]);
    }
    monitorRow->addStretch(1);
    SpeedButton6 = button("SpeedButton6", "Search", "Back to Search Area", monitorStrip);
    monitorRow->addWidget(SpeedButton6);
    LEDLabel1 = new LedLabel(QStringLiteral("LEDLabel1"), QStringLiteral("Ready"),
                             QStringLiteral("Download Ready Indicator"), monitorStrip);
    monitorRow->addWidget(LEDLabel1);
    downloadColumn->addWidget(monitorStrip);

    // The splitter puts the Search Area above the Download Area, and its top part starts 248
    // pixels high.
    Areas =
        new AreaSplitter(Panel10, DownloadArea, QStringLiteral("Splitter1"),
                         QStringLiteral("Click here and drag to change size of Top/Bottom Panels"), window);
    Areas->setObjectName(QStringLiteral("Areas"));
    paint(Areas, kPanelColour);
    Areas->setTopHeight(248);
    window->setCentralWidget(Areas);

    // The timer belongs to the window, so it is freed with it; no interval is set and it is not
    // started here.
    Timer1 = new QTimer(window);
    Timer1->setObjectName(QStringLiteral("Timer1"));
}

} // namespace tarvik
