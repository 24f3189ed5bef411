// The window's small commands on the real window: opening a downloaded file or its folder through
// the desktop, the home page, the About box, the queue's wheel and keys, the tray behaviour, and
// the update check against the real index service.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/tables/QueueStatus.h"
#include "core/util/SafePath.h"
#include "gui/AboutDialog.h"
#include "gui/ShellCommands.h"
#include "gui/TrayController.h"
#include "support/Loopback.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QWheelEvent>

#include <fstream>

namespace tarvik::test {
namespace {

class ShellCommandsTest : public WindowTest {
protected:
    // Only the path is set here; the folder itself is created by useDownloadFolder or
    // writeDownloaded, so a test that never calls them has no Downloads folder on disk.
    void SetUp() override { downloads_ = dir_.path() / "Downloads"; }

    // Creates the folder and saves it as DownloadDirectory in the profile's settings file; the
    // tests call this before open(), so the window starts with that folder in its settings.
    void useDownloadFolder() {
        std::filesystem::create_directories(downloads_);
        SettingsStore store(profile_.settingsFile());
        store.settings().DownloadDirectory = downloads_.string();
        store.SaveSettings();
    }

    // The group passes through SafePathComponent, so "alt.binaries/../evil" becomes a single
    // folder directly inside downloads_ rather than a climb out of it. The file gets four bytes of
    // content and its full path is returned for comparison.
    std::filesystem::path writeDownloaded(const std::string& group, const std::string& name) {
        const auto folder = downloads_ / SafePathComponent(group);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name) << "data";
        return folder / name;
    }

    // Appends a row already marked Complete with the given group and filename; nothing checks that
    // such a file exists on disk.
    void addRow(const std::string& id, const std::string& group, const std::string& filename) {
        QueueRecord row = QueueRow(id, StatusText(QueueState::Complete));
        row.NewsGroups = group;
        row.Filename = filename;
        window_->queueTable().append(row);
    }

    // Local file URLs come back as plain paths so they compare with std::filesystem strings; any
    // other URL, such as the service address, is kept whole as text.
    std::vector<std::string> openedPaths() const {
        std::vector<std::string> paths;
        for (const auto& url : opened_)
            paths.push_back(url.isLocalFile() ? url.toLocalFile().toStdString()
                                              : url.toString().toStdString());
        return paths;
    }

    std::filesystem::path downloads_;
};

// Rows 0 to 4 cover a present file, a filename the desktop cannot find, a file that is gone, an
// empty filename, and a group whose folder was never made. A missing file still opens its existing
// folder, but two selected rows, no selection or a missing folder open nothing at all.
TEST_F(ShellCommandsTest, OpenFileAndDirectoryNeedOneRowAndSomethingThere) {
    useDownloadFolder();
    const auto cleanedFile = writeDownloaded("alt.binaries/../evil", "movie.mkv");
    writeDownloaded("alt.test", "known.bin");
    open();
    addRow("1", "alt.binaries/../evil", "movie.mkv");
    addRow("2", "alt.test", "???");
    addRow("3", "alt.test", "gone.bin");
    addRow("4", "alt.test", "");
    addRow("5", "alt.missing", "x.bin");
    auto& shell = window_->shellCommands();

    const struct {
        std::vector<int> rows;
        std::vector<std::string> file, directory; // what the desktop is asked to open
    } cases[] = {
        {{0}, {cleanedFile.string()}, {cleanedFile.parent_path().string()}},
        {{0, 2}, {}, {}},
        {{}, {}, {}},
        {{1}, {}, {(downloads_ / "alt.test").string()}},
        {{2}, {}, {(downloads_ / "alt.test").string()}},
        {{3}, {}, {(downloads_ / "alt.test").string()}},
        {{4}, {}, {}},
    };
    // opened_ is cleared before each command so one case's results do not leak into the next. The
    // failure message names the first selected row, or -1 when nothing is selected.
    for (const auto& c : cases) {
        selectQueueRows(c.rows);
        opened_.clear();
        shell.File2Click();
        EXPECT_EQ(openedPaths(), c.file) << "File, first row " << (c.rows.empty() ? -1 : c.rows[0]);
        opened_.clear();
        shell.Directory1Click();
        EXPECT_EQ(openedPaths(), c.directory) << "Directory, first row " << (c.rows.empty() ? -1 : c.rows[0]);
    }
    // The cleaned group stays inside the download folder.
    EXPECT_EQ(cleanedFile.parent_path().parent_path(), downloads_);
}

// downloads_ is pointed at the profile's Downloads folder without calling useDownloadFolder, so
// the setting stays unset and the file is written where the fallback should look.
TEST_F(ShellCommandsTest, WithoutADownloadFolderTheFilesAreWhereTheEngineWroteThem) {
    downloads_ = profile_.folder() / "Downloads"; // the fallback of an unset folder
    const auto file = writeDownloaded("alt.test", "a.bin");
    open();
    addRow("1", "alt.test", "a.bin");
    selectQueueRows({0});
    window_->shellCommands().File2Click();
    EXPECT_EQ(openedPaths(), std::vector<std::string>{file.string()});
}

// The address is not a local file, so openedPaths returns it as the full URL string.
TEST_F(ShellCommandsTest, HomePageIsTheServiceAddress) {
    open();
    window_->shellCommands().TarvikHomePage1Click();
    EXPECT_EQ(openedPaths(), std::vector<std::string>{service_.url()});
}

TEST_F(ShellCommandsTest, AboutBoxIsModalAndSaysWhatItIs) {
    open();
    QString caption, text;
    bool modal = false;
    // About1Click blocks in the dialog's own event loop, so this zero timer fires inside it. It
    // reads the title, the modal flag and the first label's text, then accepts the box so the call
    // returns. If no modal dialog is active when the timer fires, nothing is read and the checks
    // below fail.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box)
            return;
        caption = box->windowTitle();
        modal = box->isModal();
        if (auto* label = box->findChild<QLabel*>())
            text = label->text();
        box->accept();
    });
    window_->shellCommands().About1Click();
    EXPECT_EQ(caption.toStdString(), "About Tarvik");
    EXPECT_EQ(text.toStdString(), kAboutText);
    EXPECT_TRUE(modal);
}

TEST_F(ShellCommandsTest, WheelMovesTheFocusedRowOneRecordWithoutWrapping) {
    open();
    for (const char* id : {"1", "2", "3"})
        window_->queueTable().append(QueueRow(id, StatusText(QueueState::Enqueued)));
    auto* grid = find<QTableView>("cxGrid2");
    grid->show();
    // Each call sends a vertical wheel event to the viewport at (5, 5); 120 is one notch. A
    // positive delta moves toward row 0, and the current row is returned after the event.
    auto wheel = [&](int delta) {
        QWheelEvent event(QPointF(5, 5), grid->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(grid->viewport(), &event);
        return grid->currentIndex().row();
    };
    // Trace from row 0: +120 stays at 0, three -120 steps give 1, 2 and 2 again, then +60 moves
    // nothing until a second +60 completes a notch and gives 1.
    grid->setCurrentIndex(grid->model()->index(0, 0));
    EXPECT_EQ(wheel(120), 0) << "no wrap at the first row";
    EXPECT_EQ(wheel(-120), 1);
    EXPECT_EQ(wheel(-120), 2);
    EXPECT_EQ(wheel(-120), 2) << "no wrap at the last row";
    EXPECT_EQ(wheel(60), 2) << "half a notch moves nothing yet";
    EXPECT_EQ(wheel(60), 1);
    EXPECT_EQ(grid->selectionModel()->selectedRows().size(), 1);
}

TEST_F(ShellCommandsTest, TheEntryBeingDownloadedStaysInViewUnlessTheUserLooksElsewhere) {
    open();
    window_->show();
    // Two hundred rows push row 150 and beyond below the viewport, so following can be observed.
    for (int i = 0; i < 200; ++i)
        window_->queueTable().append(QueueRow(std::to_string(i), StatusText(QueueState::Enqueued)));
    QTest::qWait(20); // the grid lays out its new rows
    auto* grid = find<QTableView>("cxGrid2");
    // rowAt gives -1 for a point below the last row, so a negative bottom counts everything from
    // the top row onward as visible.
    auto visible = [&](int row) {
        const int top = grid->rowAt(0);
        const int bottom = grid->rowAt(grid->viewport()->height() - 1);
        return row >= top && (bottom < 0 || row <= bottom);
    };
    // Setting the status to Downloading and then processing events lets the window react to the
    // change before the check.
    auto download = [&](std::size_t row) {
        window_->queueTable().setField(row, QueueRecord::fStatus, StatusText(QueueState::Downloading));
        QCoreApplication::processEvents();
    };
    ASSERT_FALSE(visible(150));
    download(150);
    EXPECT_TRUE(visible(150)) << "followed";

    // Scrolling away from the followed row counts as the user looking elsewhere, so the next
    // download must not move the view.
    grid->verticalScrollBar()->setValue(0); // the user looks at the top
    download(180);
    EXPECT_TRUE(visible(0)) << "the user's place is kept";
    EXPECT_FALSE(visible(180));

    // scrollTo needs an index in a shown column, so the first column that is not hidden is found
    // first.
    int shown = 0;
    while (grid->isColumnHidden(shown))
        ++shown;
    // Bringing the previous download at row 180 back into view tells the window the user has
    // returned, so the download at row 190 is followed again.
    grid->scrollTo(grid->model()->index(180, shown)); // the user comes back to the entry
    download(190);
    EXPECT_TRUE(visible(190)) << "followed again once the user came back to it";
}

TEST_F(ShellCommandsTest, DeleteClearsTheSelectedQueueRows) {
    open();
    for (const char* id : {"1", "2", "3"})
        window_->queueTable().append(QueueRow(id, StatusText(QueueState::Enqueued)));
    selectQueueRows({1});
    auto* grid = find<QTableView>("cxGrid2");
    // Delete is sent to the grid itself, so the grid needs no keyboard focus; only the selected
    // middle row is removed.
    QTest::keyClick(grid, Qt::Key_Delete);
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"1", "3"}));
}

TEST_F(ShellCommandsTest, UpdateCheckOffersOnlyANewerRelease) {
    const struct {
        const char* version;
        bool prompt;
    } cases[] = {{"1.0.1", true}, {"2.0.0", true}, {"1.0.0", false}, {"0.9.9", false}};
    for (const auto& c : cases) {
        service_.setVersion(c.version);
        // answerYes_ makes the prompt answer Yes, which should open the home page. Each pass opens
        // a fresh window, and closes it and clears opened_ at the end.
        answerYes_ = true;
        checkLatestVersion_ = true; // as the start-up runs it
        open();
        waitForBackgroundWork();
        if (c.prompt) {
            EXPECT_EQ(prompter_->captions, std::vector<std::string>{kLatestVersionCaption}) << c.version;
            EXPECT_EQ(prompter_->questions, std::vector<std::string>{kLatestVersionText}) << c.version;
            EXPECT_EQ(openedPaths(), std::vector<std::string>{service_.url()}) << "Yes opens the home page";
        } else {
            EXPECT_TRUE(prompter_->questions.empty()) << c.version;
            EXPECT_TRUE(openedPaths().empty()) << c.version;
        }
        // Whatever the version, the check shows no plain message, only the question or nothing.
        EXPECT_TRUE(prompter_->messages.empty()) << c.version;
        closeWindow();
        opened_.clear();
    }
}

TEST_F(ShellCommandsTest, UpdateCheckAgainstNothingSaysNothing) {
    // The settings are rewritten after open() to point at a closed loopback port, so the request
    // made by CheckLatestVersion fails to connect. The failure must be silent: no question and no
    // message.
    open();
    {
        SettingsStore store(profile_.settingsFile());
        store.settings().ServiceURL = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
        store.SaveSettings();
    }
    window_->shellCommands().CheckLatestVersion();
    waitForBackgroundWork();
    EXPECT_TRUE(prompter_->questions.empty());
    EXPECT_TRUE(prompter_->messages.empty());
}

TEST_F(ShellCommandsTest, TrayBehaviourFollowsTheLastMinimiseCommand) {
    // The sequence runs with and without a system tray. Without one, minimising must leave the
    // window visible, because no icon could bring it back.
    for (bool available : {true, false}) {
        trayAvailable_ = [available] { return available; };
        open();
        window_->show();
        auto& tray = window_->tray();
        // A window state change takes effect through the event loop, so each step waits 20 ms
        // before checking.
        auto settle = [] { QTest::qWait(20); };

        EXPECT_TRUE(tray.trayBehaviour()) << "on at start";
        window_->showMinimized(); // minimising by any other way
        settle();
        EXPECT_EQ(tray.inTray(), available);
        EXPECT_EQ(window_->isVisible(), !available) << "hidden only where the icon can bring it back";
        EXPECT_EQ(tray.icon().isVisible(), available);

        tray.Restore();
        settle();
        EXPECT_TRUE(window_->isVisible());
        EXPECT_FALSE(window_->isMinimized());
        EXPECT_FALSE(tray.icon().isVisible());

        // MinimizeToTaskbar switches tray behaviour off. The later showMinimized proves the choice
        // sticks until MinimzeToTray switches it back on.
        tray.MinimizeToTaskbar();
        settle();
        EXPECT_FALSE(tray.trayBehaviour());
        EXPECT_FALSE(tray.inTray());
        EXPECT_TRUE(window_->isVisible());
        window_->showNormal();
        window_->showMinimized(); // still to the taskbar
        settle();
        EXPECT_FALSE(tray.inTray());

        window_->showNormal();
        settle();
        tray.MinimzeToTray();
        settle();
        EXPECT_TRUE(tray.trayBehaviour());
        EXPECT_EQ(tray.inTray(), available);
        tray.Restore();
        settle();
        EXPECT_TRUE(window_->isVisible());
        closeWindow();
    }
}

// The focus was left wherever it had been, so typing after the return went nowhere useful.
TEST_F(ShellCommandsTest, AfterTheTrayTheKeyboardFocusIsInTheSearchBox) {
    trayAvailable_ = [] { return true; };
    open();
    window_->show();
    auto* queueGrid = find<QTableView>("cxGrid2");
    // Focus is put on the grid first, so the check after Restore shows that focus was moved rather
    // than merely left where it was.
    queueGrid->setFocus();
    ASSERT_EQ(window_->focusWidget(), queueGrid);
    auto& tray = window_->tray();
    tray.MinimzeToTray();
    // Hiding and showing happen asynchronously, so these checks poll for up to five seconds
    // instead of waiting a fixed time.
    QTRY_VERIFY_WITH_TIMEOUT(tray.inTray(), 5000);
    tray.Restore();
    QTRY_VERIFY_WITH_TIMEOUT(window_->isVisible(), 5000);
    EXPECT_EQ(window_->focusWidget(), find<QLineEdit>("SearchEdit"));
}

} // namespace
} // namespace tarvik::test
