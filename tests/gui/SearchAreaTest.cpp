// The Search Area in the real window against a real index service: search by button and Enter,
// the guard rules, stop and clear, auto-download, and sending chosen results to the queue.
#include "GuiTestSupport.h"

#include "core/threads/BackgroundThreads.h"
#include "core/settings/Settings.h"
#include "gui/PictureButton.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StatusLineLabel.h"
#include "search/MarkPictures.h"
#include "search/SearchThread.h"
#include "support/AnswerBytes.h"
#include "support/CannedHttpServer.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

// Fixture for the Search Area: SetUp seeds the shared index service with four posts, and ids_
// keeps the identifiers it hands back. The helpers type into SearchEdit, press Enter or
// SearchButton and spin the event loop until the area reports idle. gatedService swaps in a server
// that holds each search, so a test can act while one is still in flight.
class SearchAreaTest : public WindowTest {
protected:
    void SetUp() override {
        // Each NzbFileSpec becomes one file entry of a single NZB document, which is added to the
        // service in one call at the end.
        std::vector<NzbFileSpec> files;
        // Three complete posts of different sizes, and one with a segment missing.
        const int sizes[] = {3000, 1000, 2000};
        for (int i = 0; i < 3; ++i) {
            NzbFileSpec file;
            // For i = 0 this gives: Linux ISO part 1 "linux-1.iso". The three subjects share the
            // words that the "linux iso part" searches below match, and the broken post's subject
            // does not contain them.
            file.subject =
                "Linux ISO part " + std::to_string(i + 1) + " \"linux-" + std::to_string(i + 1) + ".iso\"";
            // Dates lie one hour apart starting at 1700000000, so each post carries a distinct
            // date.
            file.date = 1700000000 + i * 3600;
            // One segment per post, number 1, sized sizes[i] * 1024 bytes; for i = 0 that is
            // 3072000 bytes with the message id linux0@x.
            file.segments = {{1, sizes[i] * 1024, "linux" + std::to_string(i) + "@x"}};
            files.push_back(file);
        }
        NzbFileSpec broken;
        broken.subject = "Linux ISO broken \"broken.iso\"";
        broken.date = 1600000000;
        // Segments 1 and 3 are present and 2 is not, which makes this post the one with a gap.
        broken.segments = {{1, 1024, "b1@x"}, {3, 1024, "b3@x"}};
        files.push_back(broken);
        // ids_[i] follows the order of files, so id(0) to id(2) are the three parts and ids_[3] is
        // the broken post.
        ids_ = service_.addNzb(MakeNzb(files));
    }

    SearchAreaCommands& area() { return window_->searchArea(); }
    QLineEdit* edit() { return find<QLineEdit>("SearchEdit"); }
    std::string status() { return find<StatusLineLabel>("StatusBar1")->text().toStdString(); }
    // Focus is set first so that the later Return key press reaches this edit; setText replaces
    // the whole text at once, without per-key events.
    void type(const std::string& words) {
        edit()->setFocus();
        edit()->setText(QString::fromStdString(words));
    }
    void pressEnter() { QTest::keyClick(edit(), Qt::Key_Return); }
    // Lets the search end: its rows and its completion arrive through the event loop.
    void waitUntilIdle() {
        // Polls at most 600 times at 50 ms each, about 30 seconds; qWait keeps the event loop
        // running so the rows and the completion can be delivered.
        for (int i = 0; i < 600 && !area().SearchIdle(); ++i)
            QTest::qWait(50);
        // An ASSERT inside a void helper ends only the helper, so the calling test carries on and
        // reports its own later failures as well.
        ASSERT_TRUE(area().SearchIdle()) << "the search did not end";
    }
    void search(const std::string& words) {
        type(words);
        click("SearchButton");
        waitUntilIdle();
    }
    // clearSelection runs first, so only the listed rows end up selected; Select | Rows adds each
    // whole row without dropping the rows chosen before it.
    void selectResults(const std::vector<int>& rows) {
        auto* grid = find<QTableView>("cxGrid1");
        grid->clearSelection();
        for (int row : rows)
            grid->selectionModel()->select(grid->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Queue rows carry subject identifiers as text, so the number is turned into a string for
    // direct comparison with subjectIds().
    std::string id(int i) const { return std::to_string(ids_[static_cast<std::size_t>(i)]); }

    // A service that answers the account check at once and holds every search at a gate. The
    // settings point at it from here on; searches read them when they start.
    std::unique_ptr<CannedHttpServer> gatedService() {
        // Two records come back for any search. The second has available set to 9, and the manager
        // test below expects it to carry the incomplete mark.
        RecordSpec whole, partial;
        whole.subjectId = 77;
        whole.subject = "held back, whole";
        partial.subjectId = 78;
        partial.subject = "held back, segments missing";
        partial.available = 9;
        const std::string answer = CannedHttpServer::Answer(
            "HTTP/1.1 200 OK", AnswerHeader() + AnswerRecord(whole) + AnswerRecord(partial));
        // The second field of Reply is true only for requests containing "search=". Those requests
        // are held, and heldAtGate counts them, so the account check is answered at once.
        auto server = std::make_unique<CannedHttpServer>([answer](const std::string& request) {
            const bool isSearch = request.find("search=") != std::string::npos;
            return CannedHttpServer::Reply{answer, isSearch};
        });
        // From here on the settings file points at this server. Only searches started after this
        // call use it, and the caller must keep the returned server alive until the gate is
        // opened.
        WriteClientSettings(profile_.settingsFile(), server->url(), "reader", "open sesame");
        return server;
    }
    void waitForGate(CannedHttpServer& server) {
        // Waits at most 400 × 25 ms, about 10 seconds, for the search to reach the server; exactly
        // one held request is required.
        for (int i = 0; i < 400 && server.heldAtGate() == 0; ++i)
            QTest::qWait(25);
        ASSERT_EQ(server.heldAtGate(), 1);
    }

    std::vector<std::int32_t> ids_;
};

// The status shows the words exactly as typed, blanks included, while LastSearchText keeps them
// trimmed: "  linux iso  " becomes "linux iso".
TEST_F(SearchAreaTest, EnterSearchesLikeTheButtonAndShowsResultsWithTheirMarks) {
    open();
    type("  linux iso  ");
    pressEnter();
    EXPECT_EQ(status(), "Searching for   linux iso  ...");
    EXPECT_FALSE(area().SearchIdle());
    EXPECT_EQ(area().LastSearchText(), "linux iso");
    waitUntilIdle();
    // clock_ is not moved during this test, so the measured duration reads 0 seconds.
    EXPECT_EQ(status(), "Search took 0 seconds.");
    // All four seeded posts match "linux iso", the broken one included.
    ASSERT_EQ(window_->resultTable().count(), 4u);
    for (const auto& row : window_->resultTable().rows())
        EXPECT_EQ(row.record.Image, CompleteMarkPicture()) << row.record.Subject;
}

TEST_F(SearchAreaTest, WithoutAValidLoginEnterOnlyTellsTheMessage) {
    open();
    // Switched off after open(), so the window is already up when the login is refused; no search
    // starts and the status line stays empty.
    useAccount(false);
    type("linux iso");
    pressEnter();
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{NotAuthenticatedMessage}));
    EXPECT_TRUE(area().SearchIdle());
    EXPECT_EQ(status(), "");
}

TEST_F(SearchAreaTest, TheGuardRulesOfLengthSpacingAndOneSearchAtATime) {
    clock_ = 10h;
    open();
    const struct {
        const char* name;
        std::string words;
        // Each case's clock is base + after, where base is the start time of the last accepted
        // search.
        std::chrono::milliseconds after; // since the last search started (start-up: since 10:00)
        std::string status;
        bool starts;
    } cases[] = {
        {"three characters", "abc", 0s, "Search must be greater than 3 characters!", false},
        {"three after blanks", "    abc", 0s, "Search must be greater than 3 characters!", false},
        {"first after start-up", "linux", 0s, "Searching for linux...", true},
        {"10 s later", "linux", 10s, "Search must be 15 seconds apart!", false},
        {"15.9 s later", "linux", 15900ms, "Search must be 15 seconds apart!", false},
        {"16 s later", "linux", 16s, "Searching for linux...", true},
    };
    auto base = clock_;
    // The first search at 10:00 is accepted because the start-up value lies 2 minutes earlier,
    // well beyond 15 seconds.
    auto lastSearch = clock_ - 2min; // as start-up sets it
    for (const auto& c : cases) {
        clock_ = base + c.after;
        type(c.words);
        click("SearchButton");
        EXPECT_EQ(status(), c.status) << c.name;
        // Only a search that starts moves base and lastSearch. The check that follows proves that
        // a refused attempt leaves LastSearchTime unchanged.
        if (c.starts) {
            base = lastSearch = clock_;
            waitUntilIdle();
        }
        EXPECT_EQ(area().LastSearchTime(), lastSearch) << c.name;
    }
}

TEST_F(SearchAreaTest, SearchWhileASearchRunsDoesNothingAtAll) {
    clock_ = 12h;
    open();
    auto gated = gatedService();
    type("linux");
    click("SearchButton");
    const auto running = area().SearchThread();
    ASSERT_NE(running, nullptr);
    // Advanced 20 s so that the spacing rule would let the second search through; the refusal
    // therefore comes from the running search alone.
    clock_ += 20s;
    type("other words");
    click("SearchButton");
    EXPECT_EQ(status(), "Searching for linux...");
    EXPECT_EQ(area().SearchThread(), running);
    EXPECT_EQ(area().LastSearchText(), "linux");
    gated->openGate();
    waitUntilIdle();
    // The duration is measured from the first search's start, since the second attempt never
    // replaced it.
    EXPECT_EQ(status(), "Search took 20 seconds.");
}

TEST_F(SearchAreaTest, StopDuringTheRequestShowsNoRowsAndTheClosingText) {
    open();
    auto gated = gatedService();
    type("linux");
    click("SearchButton");
    waitForGate(*gated);
    click("CancelSearchButton");
    EXPECT_EQ(status(), "Cancelling Search");
    // SearchAllowed stays false until the stopped search has actually ended, not just been asked
    // to stop.
    EXPECT_FALSE(area().SearchAllowed());
    // Until the stopped search has ended, a new one is refused without a word.
    clock_ += 30s;
    click("SearchButton");
    EXPECT_EQ(status(), "Cancelling Search");
    gated->openGate();
    waitUntilIdle();
    EXPECT_TRUE(area().SearchAllowed());
    EXPECT_TRUE(window_->resultTable().empty());
    // The stopped search still ends with its closing text, timed from its own start; no result
    // rows are shown.
    EXPECT_EQ(status(), "Search took 30 seconds.");
}

TEST_F(SearchAreaTest, StopWithoutASearchChangesNothing) {
    open();
    search("linux");
    const auto before = status();
    click("CancelSearchButton");
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(area().SearchAllowed());
    EXPECT_EQ(window_->resultTable().count(), 4u);
}

TEST_F(SearchAreaTest, ClearEmptiesTheAreaWithOrWithoutARunningSearch) {
    open();
    auto gated = gatedService();
    auto* autoDownload = find<QCheckBox>("AutoDownloadCheckBox");
    // Auto-download is ticked before the search starts, so LastAutoDownload records it for that
    // search.
    autoDownload->setChecked(true);
    type("linux");
    click("SearchButton");
    EXPECT_TRUE(area().LastAutoDownload());
    waitForGate(*gated);
    click("ClearSearchButton");
    EXPECT_EQ(status(), "");
    EXPECT_EQ(edit()->text(), "");
    EXPECT_FALSE(autoDownload->isChecked());
    EXPECT_TRUE(autoDownload->isEnabled());
    EXPECT_EQ(area().LastSearchText(), "");
    EXPECT_FALSE(area().LastAutoDownload());
    // The held search is still running, so new searches stay barred until it ends.
    EXPECT_FALSE(area().SearchAllowed());
    gated->openGate();
    waitUntilIdle();
    // Once the gate opens, the late answer adds no rows and queues nothing, even though
    // auto-download was on when the search began.
    EXPECT_TRUE(window_->resultTable().empty());
    EXPECT_TRUE(window_->queueTable().empty());

    // Without a search: the pop-up item does the same.
    WriteClientSettings(profile_.settingsFile(), service_.url(), "reader", "open sesame");
    // Moves past the 15-second spacing so that the next search is accepted.
    clock_ += 1min;
    search("linux");
    ASSERT_FALSE(window_->resultTable().empty());
    find<QAction>("ClearResults1")->trigger();
    EXPECT_TRUE(window_->resultTable().empty());
    EXPECT_EQ(status(), "");
}

TEST_F(SearchAreaTest, AutoDownloadAppendsTheResultsNotQueuedYet) {
    open();
    // id(1) is queued already with status Complete, so auto-download must skip that result.
    window_->queueTable().append(QueueRow(id(1), "Complete"));
    find<QCheckBox>("AutoDownloadCheckBox")->setChecked(true);
    search("linux iso part");
    ASSERT_EQ(window_->resultTable().count(), 3u);
    auto queued = subjectIds();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0], id(1));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Enqueued", "Enqueued"}));
    // Only the first position is fixed, since it is the row that was already queued. The order of
    // the two new rows is not checked, so both lists are sorted before being compared.
    std::sort(queued.begin() + 1, queued.end());
    std::vector<std::string> expected{id(0), id(2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<std::string>(queued.begin() + 1, queued.end()), expected);
}

TEST_F(SearchAreaTest, ChosenResultsGoToTheEndOrTheHeadInDisplayOrder) {
    open();
    search("linux iso part");
    ASSERT_EQ(window_->resultTable().count(), 3u);
    std::vector<std::string> shown;
    for (const auto& row : window_->resultTable().rows())
        shown.push_back(std::to_string(row.record.SubjectID));

    const struct {
        const char* name;
        std::function<void()> command;
        // "shown" is the result order as displayed, captured once, so each case's expected order
        // follows the grid.
        std::vector<std::string> expected; // A, B and the results r1 r2 r3 as shown
    } cases[] = {
        {"button", [&] { click("GrabMsgIDButton"); }, {"A", "B", shown[0], shown[1], shown[2]}},
        {"Download Items Last",
         [&] { find<QAction>("DownloadItems1")->trigger(); },
         {"A", "B", shown[0], shown[1], shown[2]}},
        {"Download Items First",
         [&] { find<QAction>("DownloadItemsFirst1")->trigger(); },
         {shown[2], shown[1], shown[0], "A", "B"}},
    };
    for (const auto& c : cases) {
        // The queue is reset to the same two rows before every case, so each case starts from A
        // (Complete) and B (Enqueued).
        window_->queueTable().clear();
        window_->queueTable().append(QueueRow("A", "Complete"));
        window_->queueTable().append(QueueRow("B", "Enqueued"));
        selectResults({0, 1, 2});
        c.command();
        EXPECT_EQ(subjectIds(), c.expected) << c.name;
        // Again: every identifier is queued already.
        selectResults({0, 1, 2});
        // The identical command run again adds nothing, because every identifier is already in the
        // queue.
        c.command();
        EXPECT_EQ(subjectIds(), c.expected) << c.name << " repeated";
    }
    // A double-click chooses the row under the pointer and queues it like the button.
    window_->queueTable().clear();
    // The window is shown only now, because real mouse events need a mapped viewport.
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* grid = find<QTableView>("cxGrid1");
    const auto cell = grid->model()->index(0, ColumnOfField(ResultGridColumns(), ResultRecord::fSubject));
    // The target cell must lie inside the viewport; otherwise the double click would land on
    // nothing.
    ASSERT_TRUE(grid->viewport()->rect().contains(grid->visualRect(cell).center()));
    // As the desktop delivers it: a click, then the second press as a double click.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{shown[0]}));

    // A row queued from a search result starts with these placeholder values: no file name, one
    // empty segment line, and neither import file nor server.
    const auto& row = window_->queueTable().at(0);
    EXPECT_EQ(row.Status, "Enqueued");
    EXPECT_EQ(row.Progress, 0);
    EXPECT_EQ(row.Filename, "???");
    EXPECT_EQ(row.Segments, "\r\n");
    EXPECT_EQ(row.ImportFile, "");
    EXPECT_EQ(row.Server, "");
}

TEST_F(SearchAreaTest, ASortedGridQueuesInTheOrderItShows) {
    open();
    search("linux iso part");
    auto* grid = find<QTableView>("cxGrid1");
    // Sorting changes only the view. selectResults picks view rows 0 to 2, so the queue follows
    // the sorted order and not the order of the result table.
    grid->sortByColumn(ColumnOfField(ResultGridColumns(), ResultRecord::fFileSize), Qt::AscendingOrder);
    selectResults({0, 1, 2});
    click("GrabMsgIDButton");
    std::vector<std::int64_t> sizes;
    for (const auto& row : window_->queueTable().rows())
        sizes.push_back(row.record.FileSize);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{1000, 2000, 3000}));
}

TEST_F(SearchAreaTest, AResultQueuedByAnNzbImportWithTheSameIdentifierIsSkipped) {
    open();
    search("linux iso part");
    // An NZB file's identifier is its first file's date: this one carries the result's number.
    const auto nzb = WriteNzb(dir_.path(), "same.nzb", "from an NZB", ids_[0]);
    window_->ImportNzbFile(nzb.string());
    ASSERT_EQ(subjectIds(), (std::vector<std::string>{id(0)}));
    selectResults({0, 1, 2});
    click("GrabMsgIDButton");
    auto queued = subjectIds();
    EXPECT_EQ(queued.size(), 3u);
    // id(0) appears once and keeps the NZB's subject, which shows that the row already in the
    // queue won over the search result.
    EXPECT_EQ(std::count(queued.begin(), queued.end(), id(0)), 1);
    EXPECT_EQ(window_->queueTable().at(0).Subject, "from an NZB");
}

TEST_F(SearchAreaTest, TheManagerIsHeldWhileASearchRunsAndWhileResultsAreQueued) {
    auto manager = std::make_shared<RecordingManager>();
    // Every manager the window creates is this RecordingManager, which counts holds and releases.
    managerFactory_ = [&](DownloadManagerConfig) { return manager; };
    open();
    auto gated = gatedService();
    click("DownloadSpeedButton");
    ASSERT_EQ(window_->downloadManager(), manager.get());
    type("linux");
    click("SearchButton");
    EXPECT_TRUE(manager->held);
    gated->openGate();
    waitUntilIdle();
    EXPECT_FALSE(manager->held);
    // One hold is taken for the whole search and given back once the search ends.
    EXPECT_EQ(manager->holds, 1);
    EXPECT_EQ(manager->releases, 1);
    // The rows come with their marks: every segment there, or not.
    ASSERT_EQ(window_->resultTable().count(), 2u);
    EXPECT_EQ(window_->resultTable().at(0).Image, CompleteMarkPicture());
    EXPECT_EQ(window_->resultTable().at(1).Image, IncompleteMarkPicture());

    selectResults({0});
    click("GrabMsgIDButton");
    EXPECT_FALSE(manager->held);
    // Queuing chosen results takes and gives back a second hold.
    EXPECT_EQ(manager->holds, 2);
    EXPECT_EQ(manager->releases, 2);
}

TEST_F(SearchAreaTest, ClosingTheWindowDuringASearchStopsItWithoutHarm) {
    open();
    auto gated = gatedService();
    type("linux");
    click("SearchButton");
    waitForGate(*gated);
    // The worker is taken before closing so it can be inspected after the window is gone; at this
    // point it is still held at the server.
    auto worker = area().SearchThread();
    closeWindow();
    // Closing only asks the worker to end. It finishes after the gate opens and the held request
    // returns.
    EXPECT_TRUE(worker->Terminated());
    gated->openGate();
    EXPECT_TRUE(BackgroundThreads::waitForAll(30s));
    EXPECT_TRUE(worker->Finished());
}

} // namespace
} // namespace tarvik::test
