// Monitors in the real window against a real index service: adding one under the Search Area's
// guard rules, the views of the Search Area and of a monitor, closing one with the later ones
// moving up, and the hourly refresh, which waits without blocking the window and keeps every
// monitor's results in that monitor's table.
#include "GuiTestSupport.h"

#include "core/threads/BackgroundThreads.h"
#include "gui/MonitorCommands.h"
#include "gui/PictureButton.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StaleRefusalEraser.h"
#include "gui/StatusLineLabel.h"
#include "search/SearchThread.h"
#include "support/AnswerBytes.h"
#include "support/CannedHttpServer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

// A service that answers each search with records of its own words and holds back the searches
// for the words it is told to, until its gate opens.
class WordsService {
public:
    // Each answer's subjects read "<words> <tag> <n>".
    explicit WordsService(std::string tag) : tag_(std::move(tag)) {
        server_ = std::make_unique<CannedHttpServer>([this](const std::string& request) {
            std::lock_guard lock(mutex_);
            for (const auto& [words, base] : records_)
                if (request.find("search=" + words) != std::string::npos) {
                    std::string body = AnswerHeader();
                    for (int i = 0; i < 3; ++i) {
                        RecordSpec record;
                        record.subjectId = base + i;
                        record.subject = words + " " + tag_ + " " + std::to_string(i + 1);
                        body += AnswerRecord(record);
                    }
                    return CannedHttpServer::Reply{CannedHttpServer::Answer("HTTP/1.1 200 OK", body),
                                                   gated_.count(words) > 0};
                }
            return CannedHttpServer::Reply{CannedHttpServer::Answer("HTTP/1.1 200 OK", AnswerHeader()),
                                           false};
        });
    }
    void answer(const std::string& words, int firstId, bool gated) {
        std::lock_guard lock(mutex_);
        records_.emplace_back(words, firstId);
        if (gated)
            gated_.insert(words);
    }
    CannedHttpServer& server() { return *server_; }

private:
    std::string tag_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> records_;
    std::set<std::string> gated_;
    std::unique_ptr<CannedHttpServer> server_;
};

class MonitorTest : public WindowTest {
protected:
    void SetUp() override {
        // Posts for each monitor's words: two rivers, one mountains, three forests, one lakes.
        const std::pair<const char*, int> posts[] = {
            {"rivers", 2}, {"mountains", 1}, {"forests", 3}, {"lakes", 1}, {"deserts", 1}};
        std::vector<NzbFileSpec> files;
        long long date = 1700000000;
        for (const auto& [word, count] : posts)
            for (int i = 0; i < count; ++i) {
                NzbFileSpec file;
                file.subject = std::string(word) + " collection " + std::to_string(i + 1);
                file.date = date += 3600;
                file.segments = {{1, 2048, std::string(word) + std::to_string(i) + "@x"}};
                files.push_back(file);
            }
        service_.addNzb(MakeNzb(files));
    }

    MonitorCommands& monitors() { return window_->monitors(); }
    SearchAreaCommands& area() { return window_->searchArea(); }
    QLineEdit* edit() { return find<QLineEdit>("SearchEdit"); }
    QCheckBox* autoDownload() { return find<QCheckBox>("AutoDownloadCheckBox"); }
    PictureButton* monitorButton(int n) {
        return find<PictureButton>(("MonitorButton" + std::to_string(n)).c_str());
    }
    std::string status() { return find<StatusLineLabel>("StatusBar1")->text().toStdString(); }
    // The table the result grid shows now.
    const ResultTable* shownTable() {
        auto* proxy = qobject_cast<QSortFilterProxyModel*>(find<QTableView>("cxGrid1")->model());
        return dynamic_cast<ResultModel*>(proxy->sourceModel())->table();
    }
    std::vector<std::string> subjects(const ResultTable& table) {
        std::vector<std::string> texts;
        for (const auto& row : table.rows())
            texts.push_back(row.record.Subject);
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    void waitUntilIdle() {
        for (int i = 0; i < 600 && !area().SearchIdle(); ++i)
            QTest::qWait(25);
        ASSERT_TRUE(area().SearchIdle()) << "the search did not end";
    }
    template <class Condition> void waitFor(Condition done, const char* what) {
        for (int i = 0; i < 800 && !done(); ++i)
            QTest::qWait(25);
        ASSERT_TRUE(done()) << what;
    }
    // Adds a monitor from the Search Area, its spacing over, and lets its first search end.
    void addMonitor(const std::string& words, bool withAutoDownload = false) {
        click("SpeedButton6");
        clock_ += 20s;
        edit()->setText(QString::fromStdString(words));
        autoDownload()->setChecked(withAutoDownload);
        click("MonitorButton");
        waitUntilIdle();
    }
    // What the Search Area view or a monitor's view shows, control by control.
    void expectView(bool monitorShown, const char* where) {
        EXPECT_EQ(find<QLabel>("Label1")->text(), monitorShown ? "Monitoring" : "Search Area") << where;
        for (const char* name : {"SearchButton", "CancelSearchButton", "ClearSearchButton", "MonitorButton"})
            EXPECT_EQ(find<PictureButton>(name)->isEnabled(), !monitorShown) << where << ": " << name;
        EXPECT_EQ(edit()->isEnabled(), !monitorShown) << where;
        EXPECT_EQ(autoDownload()->isEnabled(), !monitorShown) << where;
        EXPECT_EQ(find<PictureButton>("CloseMonitorButton")->isEnabled(), monitorShown) << where;
        // At start the picture is only hidden; from then on it is disabled with the button too.
        if (monitorShown) {
            EXPECT_TRUE(find<QLabel>("Image11")->isEnabled()) << where;
        }
        EXPECT_EQ(find<QLabel>("Image11")->isHidden(), !monitorShown) << where;
    }
    void expectButton(int n, const std::string& caption, const std::string& hint, const char* where) {
        EXPECT_EQ(monitorButton(n)->text().toStdString(), caption) << where << ": button " << n;
        EXPECT_EQ(monitorButton(n)->toolTip().toStdString(), hint) << where << ": button " << n;
        EXPECT_EQ(monitorButton(n)->isEnabled(), !caption.empty()) << where << ": button " << n;
    }
    // Points the settings, which every search reads when it starts, at another service.
    void useService(const std::string& url, const std::string& password = "open sesame") {
        WriteClientSettings(profile_.settingsFile(), url, "reader", password);
    }
};

TEST_F(MonitorTest, AddingShowsTheMonitorAndItsFirstSearchCountsAsASearchOfTheArea) {
    auto manager = std::make_shared<RecordingManager>();
    managerFactory_ = [&](DownloadManagerConfig) { return manager; };
    open();
    click("DownloadSpeedButton");
    expectView(false, "at start");
    for (int n = 1; n <= 4; ++n)
        expectButton(n, "", "", "at start");

    // The Search Area's own last search, to come back to.
    edit()->setText("lakes");
    click("SearchButton");
    waitUntilIdle();
    const auto managerHolds = manager->holds;

    clock_ += 20s;
    edit()->setText("  rivers");
    autoDownload()->setChecked(true);
    click("MonitorButton");
    expectButton(1, "rivers", "rivers", "rivers added");
    expectView(true, "rivers added");
    EXPECT_EQ(edit()->text(), "  rivers");
    EXPECT_TRUE(autoDownload()->isChecked());
    EXPECT_EQ(status(), "Searching for   rivers...");
    EXPECT_FALSE(area().SearchIdle());
    EXPECT_EQ(area().LastSearchTime(), clock_);
    EXPECT_TRUE(manager->held);
    ASSERT_EQ(monitors().MonitorList().Count(), 1u);
    const auto& rivers = monitors().MonitorList().Items(0);
    EXPECT_EQ(rivers.SearchText, "rivers");
    EXPECT_TRUE(rivers.AutoDownload);
    // The first search is the area's search, not the monitor's refresh worker.
    EXPECT_NE(area().SearchThread(), nullptr);
    EXPECT_EQ(rivers.Worker, nullptr);
    EXPECT_EQ(shownTable(), &monitors().MonitorTable(1));
    clock_ += 3s;
    waitUntilIdle();
    EXPECT_EQ(status(), "Search took 3 seconds.");
    EXPECT_FALSE(manager->held);
    EXPECT_EQ(manager->holds, managerHolds + 1);
    EXPECT_EQ(subjects(monitors().MonitorTable(1)),
              (std::vector<std::string>{"rivers collection 1", "rivers collection 2"}));
    EXPECT_EQ(subjects(window_->resultTable()), (std::vector<std::string>{"lakes collection 1"}));
    EXPECT_EQ(window_->queueTable().count(), 2u);
    // The area's last words and setting stay the area's.
    EXPECT_EQ(area().LastSearchText(), "lakes");
    EXPECT_FALSE(area().LastAutoDownload());

    click("SpeedButton6");
    expectView(false, "back to the Search Area");
    EXPECT_EQ(edit()->text(), "lakes");
    EXPECT_FALSE(autoDownload()->isChecked());
    EXPECT_EQ(shownTable(), &window_->resultTable());

    clock_ += 20s;
    edit()->setText("mountains");
    click("MonitorButton");
    waitUntilIdle();
    expectButton(2, "mountain...", "mountains", "mountains added");
    EXPECT_FALSE(autoDownload()->isChecked());

    click("MonitorButton1");
    expectView(true, "monitor 1 shown");
    EXPECT_EQ(edit()->text(), "rivers");
    EXPECT_TRUE(autoDownload()->isChecked());
    EXPECT_EQ(shownTable(), &monitors().MonitorTable(1));
    click("MonitorButton2");
    EXPECT_EQ(edit()->text(), "mountains");
    EXPECT_FALSE(autoDownload()->isChecked());
    EXPECT_EQ(subjects(*shownTable()), (std::vector<std::string>{"mountains collection 1"}));
}

TEST_F(MonitorTest, TheSearchAreasGuardRulesAndTheLimitOfFour) {
    clock_ = 10h;
    open();
    const auto refusedWith = [&](const std::string& words, const std::string& expected, const char* name) {
        const auto before = monitors().MonitorList().Count();
        edit()->setText(QString::fromStdString(words));
        click("MonitorButton");
        EXPECT_EQ(status(), expected) << name;
        EXPECT_EQ(monitors().MonitorList().Count(), before) << name;
        expectView(false, name);
    };

    useService(service_.url(), "wrong");
    edit()->setText("rivers");
    click("MonitorButton");
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{NotAuthenticatedMessage}));
    EXPECT_EQ(monitors().MonitorList().Count(), 0u);
    useService(service_.url());

    refusedWith("  abc ", "Search must be greater than 3 characters!", "three characters");
    edit()->setText("lakes");
    click("SearchButton");
    waitUntilIdle();
    clock_ += 10s;
    refusedWith("rivers", "Search must be 15 seconds apart!", "10 s after a search");

    // While a search runs, past the spacing: nothing is said and nothing added.
    auto gated = std::make_unique<WordsService>("late");
    gated->answer("deserts", 500, true);
    useService(gated->server().url());
    clock_ += 20s;
    edit()->setText("deserts");
    click("SearchButton");
    clock_ += 20s;
    refusedWith("rivers", "Searching for deserts...", "during a search");
    gated->server().openGate();
    waitUntilIdle();
    useService(service_.url());

    for (const char* words : {"rivers", "mountains", "forests", "lakes"})
        addMonitor(words);
    ASSERT_EQ(monitors().MonitorList().Count(), 4u);
    click("SpeedButton6");
    clock_ += 20s;
    const auto lastSearch = area().LastSearchTime();
    refusedWith("deserts", "Maximum of 4 items can be monitored!", "a fifth, other words");
    refusedWith("rivers", "Maximum of 4 items can be monitored!", "a fifth, same words");
    EXPECT_EQ(area().LastSearchTime(), lastSearch);
    EXPECT_TRUE(area().SearchIdle());
}

// The refusal stood under the grid after the next command, as if it answered that one too.
TEST_F(MonitorTest, ARefusalGoesWithTheNextCommand) {
    open();
    for (const char* command : {"ClearCompleteButton", "MonitorButton"}) {
        edit()->setText("abc");
        click("MonitorButton");
        ASSERT_EQ(status(), "Search must be greater than 3 characters!");
        edit()->setText("rivers");
        click(command);
        EXPECT_NE(status(), "Search must be greater than 3 characters!") << command;
    }
    const std::vector<std::pair<std::string, bool>> texts = {
        {"Maximum of 4 items can be monitored!", true},
        {"Search must be greater than 3 characters!", true},
        {"Search must be 15 seconds apart!", true},
        {"Search must be 120 seconds apart!", true},
        {"Search must be  seconds apart!", false},
        {"Searching for rivers...", false},
        {"Cancelling Search", false},
        {"", false},
    };
    for (const auto& [text, refusal] : texts)
        EXPECT_EQ(IsSearchAreaRefusal(QString::fromStdString(text)), refusal) << text;
}

TEST_F(MonitorTest, ClosingAMonitorMovesTheLaterOnesUpWithTheirRows) {
    open();
    addMonitor("rivers");
    addMonitor("mountains");
    addMonitor("forests");
    const auto riversTable = &monitors().MonitorTable(1);
    const auto forestsRows = subjects(monitors().MonitorTable(3));
    ASSERT_EQ(forestsRows.size(), 3u);

    click("MonitorButton2");
    click("CloseMonitorButton");
    expectView(false, "after closing B");
    EXPECT_EQ(shownTable(), &window_->resultTable());
    ASSERT_EQ(monitors().MonitorList().Count(), 2u);
    expectButton(1, "rivers", "rivers", "after closing B");
    expectButton(2, "forests", "forests", "after closing B");
    expectButton(3, "", "", "after closing B");
    expectButton(4, "", "", "after closing B");
    EXPECT_EQ(&monitors().MonitorTable(1), riversTable);
    EXPECT_EQ(subjects(monitors().MonitorTable(1)),
              (std::vector<std::string>{"rivers collection 1", "rivers collection 2"}));
    EXPECT_EQ(subjects(monitors().MonitorTable(2)), forestsRows);
    EXPECT_TRUE(monitors().MonitorTable(3).empty());
    EXPECT_TRUE(monitors().MonitorTable(4).empty());
    click("MonitorButton2");
    EXPECT_EQ(edit()->text(), "forests");
    EXPECT_EQ(subjects(*shownTable()), forestsRows);

    // The last two: the strip ends empty and disabled.
    click("CloseMonitorButton");
    click("MonitorButton1");
    click("CloseMonitorButton");
    EXPECT_EQ(monitors().MonitorList().Count(), 0u);
    expectView(false, "all closed");
    for (int n = 1; n <= 4; ++n)
        expectButton(n, "", "", "all closed");
}

TEST_F(MonitorTest, WordsTypedWithATrailingSpaceCloseOnlyFromTheMonitorsButton) {
    open();
    clock_ += 20s;
    edit()->setText("rivers ");
    click("MonitorButton");
    waitUntilIdle();
    ASSERT_EQ(monitors().MonitorList().Count(), 1u);
    EXPECT_EQ(monitors().MonitorList().Items(0).SearchText, "rivers");
    expectButton(1, "rivers", "rivers", "added");
    EXPECT_EQ(edit()->text(), "rivers ");
    click("CloseMonitorButton");
    EXPECT_EQ(monitors().MonitorList().Count(), 1u);
    expectView(true, "close found nothing");

    click("MonitorButton1");
    EXPECT_EQ(edit()->text(), "rivers");
    click("CloseMonitorButton");
    EXPECT_EQ(monitors().MonitorList().Count(), 0u);
    expectView(false, "closed");
    expectButton(1, "", "", "closed");
}

TEST_F(MonitorTest, TheHourlyRefreshQueuesOnlyNewResultsAndLeavesTheSearchStateAlone) {
    monitorInterval_ = 300ms;
    monitorRefreshWait_ = 20ms;
    auto manager = std::make_shared<RecordingManager>();
    managerFactory_ = [&](DownloadManagerConfig) { return manager; };
    open();
    EXPECT_EQ(find<QTimer>("Timer1")->interval(), 300);
    click("DownloadSpeedButton");
    // No refresh beside the first search, which would queue the same results at the same time.
    auto* timer = find<QTimer>("Timer1");
    timer->stop();
    addMonitor("rivers", true);
    ASSERT_EQ(window_->queueTable().count(), 2u);
    timer->start();
    const auto holds = manager->holds;
    const auto lastSearch = area().LastSearchTime();
    const auto text = status();

    NzbFileSpec newer;
    newer.subject = "rivers collection 3";
    newer.date = 1800000000;
    newer.segments = {{1, 2048, "rivers-new@x"}};
    service_.addNzb(MakeNzb({newer}));
    waitFor([&] { return window_->queueTable().count() == 3u; }, "the new result was not queued");
    waitFor([&] { return monitors().MonitorTable(1).count() == 3u; },
            "the monitor's table was not refreshed");
    // Further refreshes find nothing new to queue.
    QTest::qWait(800);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Enqueued", "Enqueued", "Enqueued"}));
    std::set<std::string> ids;
    for (const auto& id : subjectIds())
        ids.insert(id);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(status(), text);
    EXPECT_TRUE(area().SearchIdle());
    EXPECT_TRUE(area().SearchAllowed());
    EXPECT_EQ(area().LastSearchTime(), lastSearch);
    EXPECT_EQ(manager->holds, holds);
    EXPECT_FALSE(manager->held);
}

// The refresh of a monitor that is closed while its worker waits for the answer: the rows it has
// read go to the closed monitor's own table, never to the monitor that took its place; a worker's
// end forgets it in the monitor that holds it, wherever that monitor has moved.
TEST_F(MonitorTest, AClosedMonitorsRefreshNeverFillsAnotherMonitorsTable) {
    monitorRefreshWait_ = 10ms;
    open();
    addMonitor("rivers");
    addMonitor("mountains", true);
    addMonitor("forests");
    auto first = std::make_unique<WordsService>("late");
    first->answer("rivers", 100, false);
    first->answer("mountains", 200, true);
    first->answer("forests", 300, false);
    useService(first->server().url());

    monitors().Timer1Timer();
    auto& list = monitors().MonitorList();
    waitFor([&] { return first->server().heldAtGate() == 1 && !monitors().RefreshUnderWay(); },
            "the refresh did not reach the gate");
    // Their end notices have run too: the next step on the GUI thread is the closed one's.
    waitFor([&] { return list.Items(0).Worker == nullptr && list.Items(2).Worker == nullptr; },
            "the other refreshes did not end");
    const auto closedTable = list.Items(1).Table;
    const auto closedWorker = list.Items(1).Worker;
    ASSERT_NE(closedWorker, nullptr);

    // The moment the worker is reading the answer (its first look into the queue), the monitor
    // is closed: the worker stops after the rows it has read, and they are delivered.
    struct CloseOnFirstStep : QObject {
        std::function<void()> close;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MetaCall && close)
                std::exchange(close, nullptr)();
            return false;
        }
    } closeOnFirstStep;
    closeOnFirstStep.close = [&] {
        monitors().MonitorButtonNClick(2);
        monitors().CloseMonitorButtonClick();
    };
    dispatcher_->installEventFilter(&closeOnFirstStep);
    first->server().openGate();
    waitFor([&] { return closedWorker->Finished(); }, "the closed monitor's worker did not end");
    QTest::qWait(100);
    dispatcher_->removeEventFilter(&closeOnFirstStep);
    ASSERT_EQ(closeOnFirstStep.close, nullptr);
    EXPECT_TRUE(closedWorker->Terminated());

    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(subjects(*closedTable), (std::vector<std::string>{"mountains late 1"}));
    EXPECT_EQ(subjects(monitors().MonitorTable(1)),
              (std::vector<std::string>{"rivers late 1", "rivers late 2", "rivers late 3"}));
    EXPECT_EQ(subjects(monitors().MonitorTable(2)),
              (std::vector<std::string>{"forests late 1", "forests late 2", "forests late 3"}));

    // Now the first is closed while the other's worker waits: it moves up, and its worker's end
    // still finds it.
    auto second = std::make_unique<WordsService>("later");
    second->answer("rivers", 100, false);
    second->answer("forests", 300, true);
    useService(second->server().url());
    monitors().Timer1Timer();
    waitFor([&] { return second->server().heldAtGate() == 1 && !monitors().RefreshUnderWay(); },
            "the second refresh did not reach the gate");
    click("MonitorButton1");
    click("CloseMonitorButton");
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Items(0).SearchText, "forests");
    EXPECT_TRUE(list.Items(0).WorkerRunning());
    second->server().openGate();
    waitFor([&] { return list.Items(0).Worker == nullptr; }, "the moved monitor kept its ended worker");
    EXPECT_EQ(subjects(monitors().MonitorTable(1)),
              (std::vector<std::string>{"forests later 1", "forests later 2", "forests later 3"}));
}

// The waits of a refresh of four monitors run on timers: the window handles its events all along.
// The largest gap between the ticks of a 10 ms timer is printed as the measure of the longest step
// on the GUI thread.
TEST_F(MonitorTest, TheWindowKeepsWorkingWhileARefreshWaits) {
    monitorRefreshWait_ = 250ms;
    open();
    for (const char* words : {"rivers", "mountains", "forests", "lakes"})
        addMonitor(words);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));

    int ticks = 0;
    int ticksDuringRefresh = 0;
    qint64 largestGap = 0;
    QElapsedTimer sinceTick;
    QTimer pulse;
    pulse.setInterval(10);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        largestGap = std::max(largestGap, sinceTick.restart());
        ++ticks;
        if (monitors().RefreshUnderWay())
            ++ticksDuringRefresh;
        window_->update();
    });
    QElapsedTimer whole;
    whole.start();
    sinceTick.start();
    pulse.start();
    monitors().Timer1Timer();
    EXPECT_TRUE(monitors().RefreshUnderWay()) << "the refresh must return at once and wait on timers";
    waitFor([&] { return !monitors().RefreshUnderWay(); }, "the refresh did not end");
    waitFor(
        [&] {
            for (std::size_t i = 0; i < monitors().MonitorList().Count(); ++i)
                if (monitors().MonitorList().Items(i).Worker)
                    return false;
            return true;
        },
        "the refresh workers did not end");
    pulse.stop();
    std::cout << "[ measure ] refresh of 4 monitors with " << monitorRefreshWait_.count() << " ms waits took "
              << whole.elapsed() << " ms; largest gap between 10 ms ticks on the GUI thread: " << largestGap
              << " ms over " << ticks << " ticks\n";
    EXPECT_GE(ticksDuringRefresh, 4) << "events were not handled while the refresh waited";
    for (std::size_t n = 1; n <= 4; ++n)
        EXPECT_FALSE(monitors().MonitorTable(n).empty()) << n;
}

TEST_F(MonitorTest, ClosingTheWindowAsksRunningRefreshWorkersToStop) {
    monitorRefreshWait_ = 10ms;
    open();
    addMonitor("rivers");
    auto gated = std::make_unique<WordsService>("late");
    gated->answer("rivers", 100, true);
    useService(gated->server().url());
    monitors().Timer1Timer();
    waitFor([&] { return gated->server().heldAtGate() == 1; }, "the refresh did not reach the gate");
    const auto worker = monitors().MonitorList().Items(0).Worker;
    ASSERT_NE(worker, nullptr);
    closeWindow();
    EXPECT_TRUE(worker->Terminated());
    gated->server().openGate();
    EXPECT_TRUE(BackgroundThreads::waitForAll(30s));
    EXPECT_TRUE(worker->Finished());
}

} // namespace
} // namespace tarvik::test
