/*
 * Tests the main window's start-up, close and everyday commands: the saved queue comes back only
 * after an accepted login, interrupted statuses reset, and the queue file is saved, removed or
 * left alone at close; also saved geometry, the first-start layout, dropped and menu-imported NZB
 * files, icons, grid columns and footers, status-line contrast and header sorting. MainWindowTest
 * adds two kinds of helper to WindowTest: seeding the queue file before open(), and delivering
 * drag-and-drop events as a desktop would. Tests that read files back call closeWindow() first,
 * because the close sequence is what writes the queue and settings.
 */
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/tables/QueueFile.h"
#include "gui/GridFooter.h"
#include "gui/MessageBoxPrompter.h"
#include "gui/PictureButton.h"
#include "gui/StatusLineLabel.h"
#include "gui/TrayController.h"

#include <QApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

// Places and sizes read as numbers in failure messages.
void PrintTo(const QRect& rect, std::ostream* out) {
    *out << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
}
// Like the QRect overload above, these sit at global scope, beside QRect and QPoint, so googletest
// finds them by argument-dependent lookup when an EXPECT_EQ fails; QPoint(30, 40) prints as
// "30,40".
void PrintTo(const QPoint& point, std::ostream* out) {
    *out << point.x() << "," << point.y();
}

namespace tarvik::test {
namespace {

// Seeds the profile's queue file and delivers drops on top of the shared window fixture.
class MainWindowTest : public WindowTest {
protected:
    // Writes the rows through a QueueTable into the profile's queue file, so it must run before
    // open() for the window to find them as the saved queue.
    void saveQueue(const std::vector<QueueRecord>& rows) {
        QueueTable table;
        for (const auto& row : rows)
            table.append(row);
        SaveQueueFile(profile_.queueFile(), table);
    }
    // Delivers a drop as a desktop does and returns whether the window took it; the import it
    // starts runs once the event loop gets to it.
    bool dropOnly(const std::vector<std::filesystem::path>& files) {
        // The mime data and the URL list live on this frame, and both events point at them, so
        // they must outlive both sendEvent calls.
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& file : files)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        data.setUrls(urls);
        // As a desktop delivers a drop: the window is entered first, and the drop goes to whoever
        // took the entering.
        QDragEnterEvent enter(QPoint(100, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent is synchronous: the window's enter handler has run, and accepted or refused,
        // before the drop is built.
        QCoreApplication::sendEvent(window_.get(), &enter);
        QDropEvent event(QPointF(100, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_.get(), &event);
        // Acceptance is read straight after delivery; the import itself is queued, so a caller can
        // check the window before it runs.
        return event.isAccepted();
    }
    // One processEvents pass runs the import that the accepted drop queued.
    void drop(const std::vector<std::filesystem::path>& files) {
        dropOnly(files);
        QCoreApplication::processEvents();
    }
    // The search area's status line, where import results such as "Import Successful!" and "File
    // not found!" appear.
    QString searchStatus() { return find<StatusLineLabel>("StatusBar1")->text(); }
};

// Two saved rows come back in file order, and an accepted login turns on drop handling with no
// message shown.
TEST_F(MainWindowTest, WithAValidLoginTheSavedQueueComesBackAndDropsAreTaken) {
    saveQueue({QueueRow("11", "Enqueued"), QueueRow("12", "Complete")});
    open(true);
    EXPECT_EQ(window_->windowTitle(), "Tarvik Newsgroup Client v.1.0.0");
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"11", "12"}));
    EXPECT_TRUE(window_->acceptsDroppedFiles());
    EXPECT_TRUE(prompter_->messages.empty());
}

// A copy run from its build folder, on a desktop whose icon theme knows no Tarvik icon, shows
// Tarvik's own icon on the window, in the tray and on its message boxes.
TEST_F(MainWindowTest, TheWindowTrayAndMessageBoxesCarryTheProgramsOwnIcon) {
    // Icon theme settings are process-wide, so they are kept here and put back at the end of the
    // test.
    const QStringList themePaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    // Pointing the theme lookup at the profile folder under a theme named "none" leaves the window
    // no themed Tarvik icon to pick.
    QIcon::setThemeSearchPaths({QString::fromStdString(dir_.path().string())});
    QIcon::setThemeName(QStringLiteral("none"));
    // Compared as pixmaps hold them, premultiplied.
    const QImage expected = QImage(QStringLiteral(TARVIK_SOURCE_DIR "/data/icons/32/tarvik.png"))
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(expected.isNull());
    // Renders at 32x32 and converts to the same premultiplied format as the expected image, so
    // equality compares pixels.
    const auto drawn = [](const QIcon& icon) {
        return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    open();
    EXPECT_EQ(drawn(window_->windowIcon()), expected);
    EXPECT_EQ(drawn(window_->tray().icon().icon()), expected);

    QIcon onTheBox;
    // A zero-delay timer fires inside the message box's own event loop, since showMessage blocks;
    // it takes the modal box's icon and closes the box so showMessage returns.
    QTimer::singleShot(0, window_.get(), [&] {
        if (auto* box = QApplication::activeModalWidget()) {
            onTheBox = box->windowIcon();
            box->close();
        }
    });
    MessageBoxPrompter(window_.get()).showMessage("Import Successful!");
    EXPECT_EQ(drawn(onTheBox), expected);
    QIcon::setThemeSearchPaths(themePaths);
    QIcon::setThemeName(theme);
}

// With a refused login the queue is not read, drops are refused, and closing must leave the file
// byte for byte as it was.
TEST_F(MainWindowTest, WithoutAValidLoginTheQueueStaysUnreadAndItsFileUntouched) {
    saveQueue({QueueRow("11", "Enqueued")});
    // The raw bytes before start-up, to show that closing did not rewrite the file.
    const auto savedBytes = ReadFileOrEmpty(profile_.queueFile());
    open(false);
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{NotAuthenticatedMessage}));
    EXPECT_TRUE(window_->queueTable().empty());
    EXPECT_FALSE(window_->acceptsDroppedFiles());
    // The drop is refused because acceptsDroppedFiles is false, so the queue stays empty.
    drop({WriteNzb(dir_.path(), "a.nzb", "a", 5000)});
    EXPECT_TRUE(window_->queueTable().empty());
    closeWindow();
    EXPECT_EQ(ReadFileOrEmpty(profile_.queueFile()), savedBytes);
}

// A new user: no account yet at the first start, so no queue file either; the account is set, an
// NZB file imported, and its rows are still there at the next start.
TEST_F(MainWindowTest, AfterAFailedLoginWithoutAQueueFileTheQueueIsSavedAsUsual) {
    // A refused login with no queue file; later setting a good account must be enough for imports
    // and saving without a restart.
    open(false);
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{NotAuthenticatedMessage}));
    useAccount(true);
    chosenNzb_ = QString::fromStdString(WriteNzb(dir_.path(), "later.nzb", "later", 8000).string());
    window_->Import1Click();
    // The subject ID matches the date given to WriteNzb, as in the other import tests: 8000 gives
    // "8000".
    ASSERT_EQ(subjectIds(), (std::vector<std::string>{"8000"}));
    closeWindow();
    // closeWindow wrote the file even though start-up had skipped reading the queue.
    ASSERT_TRUE(std::filesystem::exists(profile_.queueFile()));
    QueueTable saved;
    LoadQueueFile(profile_.queueFile(), saved);
    ASSERT_EQ(saved.count(), 1u);
    EXPECT_EQ(saved.at(0).SubjectID, "8000");
}

// Only the five exact statuses listed first become Enqueued; "downloading" in lower case stays as
// saved, so the match is case-sensitive.
TEST_F(MainWindowTest, InterruptedEntriesWaitAgainAndOtherStatusesStayAsSaved) {
    const struct {
        const char* saved;
        const char* restored;
    } cases[] = {
        {"Downloading", "Enqueued"},
        {"Paused", "Enqueued"},
        {"Resumed", "Enqueued"},
        {"Pausing", "Enqueued"},
        {"Resuming", "Enqueued"},
        {"Complete", "Complete"},
        {"Stopping", "Stopping"},
        {"Decoding", "Decoding"},
        {"430 No such article", "430 No such article"},
        {"downloading", "downloading"},
    };
    std::vector<QueueRecord> rows;
    // Row i gets subject ID i, so the restored order lines up with the cases array.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows.push_back(QueueRow(std::to_string(i), cases[i].saved));
    saveQueue(rows);
    open(true);
    const auto restored = statuses();
    ASSERT_EQ(restored.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(restored[i], cases[i].restored) << "saved as " << cases[i].saved;
}

// The queue file exists before start-up; once the queue is cleared, closing removes it instead of
// writing an empty one.
TEST_F(MainWindowTest, ClosingWithAnEmptyQueueLeavesNoQueueFile) {
    saveQueue({QueueRow("1", "Complete")});
    open(true);
    window_->ClearMessageIDButtonClick();
    closeWindow();
    EXPECT_FALSE(std::filesystem::exists(profile_.queueFile()));
}

// Rows appended straight to the table after start-up are saved at close in append order.
TEST_F(MainWindowTest, ClosingSavesTheQueueInOrder) {
    open(true);
    window_->queueTable().append(QueueRow("5", "Enqueued"));
    window_->queueTable().append(QueueRow("3", "Stopped"));
    closeWindow();
    QueueTable saved;
    LoadQueueFile(profile_.queueFile(), saved);
    ASSERT_EQ(saved.count(), 2u);
    EXPECT_EQ(saved.at(0).SubjectID, "5");
    EXPECT_EQ(saved.at(1).Status, "Stopped");
}

// The damaged content is written as tarvik.DAT, the file the window reads as the queue, and the
// one message must name it.
TEST_F(MainWindowTest, ADamagedQueueFileIsReportedAndKept) {
    const std::string damaged = "not a queue file";
    dir_.write("tarvik.DAT", damaged);
    open(true);
    ASSERT_EQ(prompter_->messages.size(), 1u);
    EXPECT_NE(prompter_->messages[0].find("tarvik.DAT"), std::string::npos) << prompter_->messages[0];
    window_->queueTable().append(QueueRow("1", "Enqueued"));
    closeWindow();
    // Closing with a row in the queue still does not overwrite the damaged file.
    EXPECT_EQ(ReadFileOrEmpty(profile_.queueFile()), damaged);
}

TEST_F(MainWindowTest, AWindowSavedMaximisedOpensMaximised) {
    {
        // The block ends the store before open() reads the settings file.
        SettingsStore store(profile_.settingsFile());
        store.settings().WindowMaximized = true;
        store.settings().WindowLeft = 50;
        store.settings().WindowTop = 60;
        store.settings().WindowWidth = 400;
        store.settings().WindowHeight = 300;
        store.SaveSettings();
    }
    open(true);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    EXPECT_TRUE(window_->isMaximized());
    // Maximised, the window does not take the saved 400x300 normal size.
    EXPECT_NE(window_->size(), QSize(400, 300));
    closeWindow();
    // Closing keeps the maximised flag in the settings.
    EXPECT_TRUE(SettingsStore(profile_.settingsFile()).settings().WindowMaximized);
}

// Every layout value differs from the defaults, so a value that was not restored, or not saved
// back, shows as a mismatch.
TEST_F(MainWindowTest, GeometryPanelHeightAndColumnWidthsComeBackAsSaved) {
    Settings wanted;
    wanted.WindowLeft = 30;
    wanted.WindowTop = 40;
    wanted.WindowWidth = 700;
    wanted.WindowHeight = 500;
    wanted.PanelHeight = 333;
    wanted.Grid1SubjectWidth = 300;
    wanted.Grid1ImageWidth = 77;
    wanted.Grid2ProgessWidth = 150;
    wanted.Grid2FilenameWidth = 222;
    {
        SettingsStore store(profile_.settingsFile());
        store.settings() = wanted;
        store.SaveSettings();
    }
    open(true);
    EXPECT_EQ(window_->pos(), QPoint(30, 40));
    EXPECT_EQ(window_->size(), QSize(700, 500));
    EXPECT_EQ(window_->searchAreaHeight(), 333);
    closeWindow();
    const auto saved = SettingsStore(profile_.settingsFile()).settings();
    EXPECT_FALSE(saved.WindowMaximized);
    EXPECT_EQ(saved.WindowLeft, 30);
    EXPECT_EQ(saved.WindowTop, 40);
    EXPECT_EQ(saved.WindowWidth, 700);
    EXPECT_EQ(saved.WindowHeight, 500);
    EXPECT_EQ(saved.PanelHeight, 333);
    EXPECT_EQ(saved.Grid1SubjectWidth, 300);
    EXPECT_EQ(saved.Grid1ImageWidth, 77);
    EXPECT_EQ(saved.Grid2ProgessWidth, 150);
    EXPECT_EQ(saved.Grid2FilenameWidth, 222);
    // Grid2StatusWidth was left unset in wanted, yet must be saved back as 91.
    EXPECT_EQ(saved.Grid2StatusWidth, 91);
}

// The default place 10/10 is that of the whole window: shown, its title bar and frame lie on the
// screen too.
TEST_F(MainWindowTest, WithoutSavedGeometryTheWholeWindowOpensOnTheScreen) {
    // The frame includes the title bar, so a window whose client area alone sat at 10/10 would
    // fail the containment check.
    open(true); // the settings file holds the account only
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const QRect area = window_->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window_->frameGeometry()))
        << "frame at " << window_->frameGeometry().x() << "," << window_->frameGeometry().y();
    EXPECT_EQ(window_->frameGeometry().topLeft(), area.topLeft() + QPoint(10, 10));
    // The design's size at least (larger for a larger font), as far as the screen allows.
    EXPECT_GE(window_->width(), std::min(785, area.width() - 20));
    EXPECT_GE(window_->height(), std::min(580, area.height() - 20));
}

// The first start showed two and a half result rows and cut the Date, because the designed pixel
// sizes were drawn for a smaller font than the desktop's.
TEST_F(MainWindowTest, TheFirstStartShowsSixResultRowsAndWholeDates) {
    // The application font is process-wide, so it is kept and restored after the first close.
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPixelSize(16); // a line spacing well above the design's
    QApplication::setFont(large);
    open(true); // the settings file holds the account only
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const QRect area = window_->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window_->frameGeometry()));
    auto* grid = find<QTableView>("cxGrid1");
    // Twenty rows are more than the grid can show, so the viewport is full.
    for (int i = 0; i < 20; ++i) {
        ResultRecord result;
        result.Subject = "result " + std::to_string(i);
        result.Newsgroups = "alt.binaries.test";
        result.Date = "2026-12-14 05:55:00";
        window_->resultTable().append(result);
    }
    // Lets the view lay out the new rows before sizes are read.
    QCoreApplication::processEvents();
    const int rowHeight = grid->verticalHeader()->defaultSectionSize();
    // Whole visible rows are viewport height divided by row height; a 200-pixel viewport with
    // 30-pixel rows shows 6.
    EXPECT_GE(grid->viewport()->height() / rowHeight, 6) << "viewport " << grid->viewport()->height();
    // The index counts the hidden AvailableSegments column, so Date is model column 4 although it
    // is the fourth visible header.
    const int date = 4; // Subject, Group, Size, (AvailableSegments), Date
    ASSERT_EQ(grid->model()->headerData(date, Qt::Horizontal).toString(), "Date");
    // Eight pixels beyond the text width leave room for the cell's margins around the date.
    EXPECT_GE(grid->columnWidth(date), grid->fontMetrics().horizontalAdvance("2026-12-14 05:55:00") + 8);
    closeWindow();
    QApplication::setFont(before);

    // What the window saved is a layout of its own: the next start applies it as it is.
    {
        // Changing these two values makes the settings hold a saved layout, which the next start
        // must apply unscaled.
        SettingsStore store(profile_.settingsFile());
        store.settings().PanelHeight = 222;
        store.settings().Grid1DateWidth = 60;
        store.SaveSettings();
    }
    // Read before reopening, so the second start's size can be checked against what the first
    // close saved.
    const Settings saved = SettingsStore(profile_.settingsFile()).settings();
    open(true);
    EXPECT_EQ(window_->searchAreaHeight(), 222);
    EXPECT_EQ(window_->size(), QSize(saved.WindowWidth, saved.WindowHeight));
}

// A default Settings holds no layout, nor does one with only an account; moving any one of the
// four layout fields by one does.
TEST(FirstStartLayoutTest, OnlyTheDesignsOwnNumbersCountAsNoLayout) {
    Settings settings;
    EXPECT_FALSE(HoldsSavedLayout(settings));
    settings.Username = "reader";
    EXPECT_FALSE(HoldsSavedLayout(settings)) << "an account is no layout";
    // A pointer to an int member of Settings, so each listed field must be an int and is changed
    // through .* on a fresh default copy.
    for (int Settings::*field : {&Settings::WindowWidth, &Settings::PanelHeight, &Settings::Grid1DateWidth,
                                 &Settings::Grid2FilenameWidth}) {
        Settings changed;
        changed.*field += 1;
        EXPECT_TRUE(HoldsSavedLayout(changed));
    }
    // A font below the design's keeps scale 1.0; 19.5 gives 1.5.
    EXPECT_EQ(LayoutScale(10.0), 1.0) << "a smaller font keeps the design";
    EXPECT_EQ(LayoutScale(19.5), 1.5);
}

TEST_F(MainWindowTest, SavedGeometryThatDoesNotFitTheScreenTakesTheDefault) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Where a rejected saved geometry sends the window: 10/10 into the available area, at the
    // design size.
    const QRect defaultPlace(area.topLeft() + QPoint(10, 10), QSize(785, 580));
    const struct {
        const char* what;
        QRect saved;
        QRect opened;
    } cases[] = {
        {"fits", QRect(area.topLeft() + QPoint(50, 60), QSize(400, 300)),
         QRect(area.topLeft() + QPoint(50, 60), QSize(400, 300))},
        {"wider than the screen", QRect(area.topLeft(), QSize(area.width() + 1, 300)), defaultPlace},
        {"taller than the screen", QRect(area.topLeft(), QSize(400, area.height() + 1)), defaultPlace},
        {"right of the screen", QRect(area.right() + 10, area.top(), 400, 300), defaultPlace},
        {"above the screen", QRect(area.left(), area.top() - 40, 400, 300), defaultPlace},
        {"partly below the screen", QRect(area.left(), area.bottom() - 100, 400, 300), defaultPlace},
    };
    // Each case rewrites only the geometry in the same settings file, then opens and closes the
    // window; SCOPED_TRACE names the case on failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SettingsStore store(profile_.settingsFile());
            store.settings().WindowLeft = c.saved.left();
            store.settings().WindowTop = c.saved.top();
            store.settings().WindowWidth = c.saved.width();
            store.settings().WindowHeight = c.saved.height();
            store.SaveSettings();
        }
        open(true);
        EXPECT_EQ(QRect(window_->pos(), window_->size()), c.opened);
        closeWindow();
    }
}

// The height at first show is remembered; a later resize halves the two areas only when the height
// differs from it.
TEST_F(MainWindowTest, ResizingCentresTheMoveButtonAndOnceTheHeightChangesHalvesTheAreas) {
    open(true);
    window_->resize(800, 600);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    EXPECT_EQ(window_->firstHeight(), window_->height());
    const int firstSearchHeight = window_->searchAreaHeight();

    auto* grab = find<PictureButton>("GrabMsgIDButton");
    auto* picture = find<QLabel>("Image10");
    window_->resize(901, window_->height());
    QCoreApplication::processEvents();
    // A width of 901 gives 450.5, rounded to 450, and a button 75 wide gives 37.5, rounded to 38,
    // so the left edge is 412; the picture shares it.
    const int expectedLeft = RoundHalfEven(window_->width() / 2.0) - RoundHalfEven(grab->width() / 2.0);
    EXPECT_EQ(grab->mapTo(window_.get(), QPoint(0, 0)).x(), expectedLeft);
    EXPECT_EQ(picture->mapTo(window_.get(), QPoint(0, 0)).x(), expectedLeft);
    // Only the width changed, so the height still equals the first height and the search area
    // keeps its size.
    EXPECT_EQ(window_->searchAreaHeight(), firstSearchHeight) << "same height: the areas stay";

    window_->resize(901, 651);
    QCoreApplication::processEvents();
    // 651 / 2 = 325.5, which rounds half-even to 326.
    EXPECT_EQ(window_->searchAreaHeight(), RoundHalfEven(window_->height() / 2.0));
}

// Exact halves go to the even neighbour (392.5 to 392, 393.5 to 394); other fractions round to
// nearest (274.6 to 275).
TEST(RoundHalfEvenTest, HalvesGoToTheEvenNeighbour) {
    EXPECT_EQ(RoundHalfEven(392.5), 392);
    EXPECT_EQ(RoundHalfEven(393.5), 394);
    EXPECT_EQ(RoundHalfEven(75.0), 75);
    EXPECT_EQ(RoundHalfEven(274.6), 275);
}

// The program that the file was dragged from waits for the drop to be answered: the import (a
// login request, perhaps message boxes) runs after that, from the event loop.
TEST_F(MainWindowTest, ADropIsAnsweredBeforeTheImportRuns) {
    open(true);
    const auto nzb = WriteNzb(dir_.path(), "dropped.nzb", "dropped", 6000);
    // The drop is accepted, yet neither the queue nor the status line has changed until the event
    // loop runs.
    EXPECT_TRUE(dropOnly({nzb}));
    EXPECT_TRUE(window_->queueTable().empty());
    EXPECT_TRUE(searchStatus().isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"6000"}));
    EXPECT_EQ(searchStatus(), "Import Successful!");
}

// The queue gets the first file only; its path is kept in ImportFile.
TEST_F(MainWindowTest, OfThreeDroppedFilesOnlyTheFirstIsImported) {
    open(true);
    const auto first = WriteNzb(dir_.path(), "first.nzb", "first", 1000);
    const auto second = WriteNzb(dir_.path(), "second.nzb", "second", 2000);
    const auto third = WriteNzb(dir_.path(), "third.nzb", "third", 3000);
    drop({first, second, third});
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"1000"}));
    EXPECT_EQ(window_->queueTable().at(0).ImportFile, first.string());
    EXPECT_EQ(searchStatus(), "Import Successful!");
}

TEST_F(MainWindowTest, ADroppedFileCountsOnlyWhenItIsAnExistingNzbFile) {
    open(true);
    const auto upper = WriteNzb(dir_.path(), "UPPER.NZB", "upper", 4000);
    const auto notNzb = WriteNzb(dir_.path(), "list.xml", "xml", 5000);
    const struct {
        std::filesystem::path file;
        bool imported;
    } cases[] = {
        {upper, true}, {notNzb, false}, {dir_ / "missing.nzb", false}, {dir_.path(), false}, // a folder
    };
    for (const auto& c : cases) {
        // Cleared per case, so the count reflects this drop alone.
        window_->queueTable().clear();
        drop({c.file});
        EXPECT_EQ(window_->queueTable().count(), c.imported ? 1u : 0u) << c.file;
    }
    EXPECT_TRUE(prompter_->messages.empty());
}

// A cancelled dialog answers an empty path and gets the same "File not found!" as a path that does
// not exist.
TEST_F(MainWindowTest, ImportNzbFromTheMenuTakesTheChosenFile) {
    open(true);
    chosenNzb_.clear(); // the dialog cancelled
    window_->Import1Click();
    EXPECT_EQ(searchStatus(), "File not found!");
    chosenNzb_ = QString::fromStdString((dir_ / "gone.nzb").string());
    window_->Import1Click();
    EXPECT_EQ(searchStatus(), "File not found!");
    chosenNzb_ = QString::fromStdString(WriteNzb(dir_.path(), "menu.nzb", "menu", 7000).string());
    window_->Import1Click();
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"7000"}));
    EXPECT_EQ(searchStatus(), "Import Successful!");
}

TEST_F(MainWindowTest, TheGridsShowTheirDesignedColumnsAndFooters) {
    // US English makes the footer group thousands with a comma, as in "1,234 KB".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    open(true);
    const auto visibleHeaders = [&](const char* name) {
        auto* grid = find<QTableView>(name);
        std::vector<std::string> headers;
        // Hidden columns are skipped, so only the headers a person sees are compared.
        for (int column = 0; column < grid->model()->columnCount(); ++column)
            if (!grid->isColumnHidden(column))
                headers.push_back(grid->model()->headerData(column, Qt::Horizontal).toString().toStdString());
        return headers;
    };
    EXPECT_EQ(visibleHeaders("cxGrid1"),
              (std::vector<std::string>{"Subject", "Group", "Size (KB)", "Date", "Complete"}));
    EXPECT_EQ(visibleHeaders("cxGrid2"),
              (std::vector<std::string>{"Subject", "Size (KB)", "Progress", "Server", "Group", "Status",
                                        "Filename", "Release"}));
    // Sizes 1000 and 234 sum to 1,234 in the footer.
    window_->queueTable().append(QueueRow("1", "Enqueued", 1000));
    window_->queueTable().append(QueueRow("2", "Enqueued", 234));
    auto* footer = find<GridFooter>("cxGrid2Footer");
    EXPECT_EQ(footer->countText(), "2");
    EXPECT_EQ(footer->sizeText(), "1,234 KB");
}

// Relative luminance as defined by WCAG: each sRGB channel is linearised, then weighted by green's
// dominant share of perceived brightness.
double RelativeLuminance(const QColor& colour) {
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

// The WCAG contrast ratio (lighter + 0.05) / (darker + 0.05); white on black gives 1.05 / 0.05 =
// 21.
double ContrastRatio(const QColor& a, const QColor& b) {
    const double lighter = std::max(RelativeLuminance(a), RelativeLuminance(b));
    const double darker = std::min(RelativeLuminance(a), RelativeLuminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// The Search Area's red on its grey read at about 1.3:1.
TEST_F(MainWindowTest, TheStatusLinesReadWellAndTheSearchAreasStaysRed) {
    open(true);
    for (const char* name : {"StatusBar1", "StatusBar2"}) {
        const QPalette colours = find<StatusLineLabel>(name)->palette();
        // 4.5:1 is the WCAG AA minimum for normal-size text.
        EXPECT_GE(ContrastRatio(colours.color(QPalette::WindowText), colours.color(QPalette::Window)), 4.5)
            << name;
    }
    const QColor red = find<StatusLineLabel>("StatusBar1")->palette().color(QPalette::WindowText);
    // A full red channel with equal green and blue below 160 keeps the search area's line reading
    // as red.
    EXPECT_EQ(red.red(), 255);
    EXPECT_LT(red.green(), 160);
    EXPECT_EQ(red.green(), red.blue());
    EXPECT_EQ(ContrastRatio(Qt::white, Qt::black), 21.0);
}

// The sizes are added out of order; a text sort would show 10, 100, 9.
TEST_F(MainWindowTest, ClickingASizeHeaderSortsResultsByNumber) {
    open(true);
    for (std::int64_t size : {100, 9, 10}) {
        ResultRecord result;
        result.Subject = "size " + std::to_string(size);
        result.FileSize = size;
        window_->resultTable().append(result);
    }
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* grid = find<QTableView>("cxGrid1");
    auto* header = grid->horizontalHeader();
    const int sizeColumn = 2;
    // Clicks ten pixels into the Size section, halfway down the header.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(sizeColumn) + 10, header->height() / 2));
    std::vector<long long> shown;
    for (int row = 0; row < grid->model()->rowCount(); ++row)
        shown.push_back(grid->model()->index(row, sizeColumn).data(RawValueRole).toLongLong());
    EXPECT_EQ(shown, (std::vector<long long>{9, 10, 100}));
    // Sorting happens in the view's model; the result table keeps its append order.
    EXPECT_EQ(window_->resultTable().at(0).FileSize, 100) << "the table keeps its order";
}

} // namespace
} // namespace tarvik::test
