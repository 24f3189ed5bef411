// The search worker end to end: the real index service, the hand-over to the UI thread, delivery
// into the window's tables, auto-download, stop requests and failures.
#include "search/SearchThread.h"

#include "core/threads/BackgroundThreads.h"

#include "support/AnswerBytes.h"
#include "support/CannedHttpServer.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarvik {
namespace {

const std::string kTick = "tick";
const std::string kCross = "cross";

// The event loop of the test thread, with a hook after every step a worker hands over.
class HookedDispatcher final : public UiDispatcher {
public:
    void runAndWait(const std::function<void()>& step) override {
        loop->runAndWait([&] {
            step();
            ++handedOver;
            if (afterStep)
                afterStep(handedOver);
        });
    }
    void post(std::function<void()> step) override { loop->post(std::move(step)); }
    bool isUiThread() const override { return loop->isUiThread(); }

    std::shared_ptr<EventLoopDispatcher> loop = std::make_shared<EventLoopDispatcher>();
    int handedOver = 0;
    std::function<void(int)> afterStep;
};

class SearchThreadTest : public test::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        std::vector<test::NzbFileSpec> files;
        for (int i = 1; i <= 5; ++i) {
            test::NzbFileSpec file;
            file.subject =
                "Linux ISO disc " + std::to_string(i) + " \"debian-" + std::to_string(i) + ".iso\"";
            file.date = 1700000000 + i * 3600;
            file.groups = {"alt.binaries.linux", "alt.binaries.other"};
            for (int s = 1; s <= i; ++s)
                file.segments.push_back(
                    {s, 1024 * 512, "seg" + std::to_string(s) + ".file" + std::to_string(i) + "@x"});
            files.push_back(file);
        }
        test::NzbFileSpec unrelated;
        unrelated.subject = "Holiday pictures";
        unrelated.segments = {{1, 100, "holiday@x"}};
        files.push_back(unrelated);
        ids = server.addNzb(test::MakeNzb(files));
        ASSERT_EQ(ids.size(), 6u);
    }

    // Runs one search to its completion on this (the UI) thread.
    std::shared_ptr<TSearchThread> search(const std::string& words, bool autoDownload,
                                          std::filesystem::path settings = {},
                                          std::shared_ptr<UiDispatcher> ui = nullptr) {
        finishedOnUiThread = false;
        bool finished = false;
        TSearchThread::Arguments arguments;
        arguments.SearchText = words;
        arguments.ResultTable = &results;
        arguments.QueueTable = &queue;
        arguments.AutoDownload = autoDownload;
        arguments.CompletePicture = kTick;
        arguments.IncompletePicture = kCross;
        arguments.SettingsFile = settings.empty() ? settingsFile() : settings;
        arguments.Ui = ui ? ui : dispatcher->loop;
        arguments.OnFinished = [&](TSearchThread&) {
            finished = true;
            finishedOnUiThread = dispatcher->loop->isUiThread();
        };
        auto worker = TSearchThread::Start(std::move(arguments));
        EXPECT_TRUE(dispatcher->loop->runUntil([&] { return finished; }, std::chrono::seconds(60)));
        return worker;
    }

    std::vector<std::int32_t> ids;
    std::shared_ptr<HookedDispatcher> dispatcher = std::make_shared<HookedDispatcher>();
    ResultTable results;
    QueueTable queue;
    bool finishedOnUiThread = false;
};

TEST_F(SearchThreadTest, ResultsReachTheResultTableNewestFirst) {
    auto worker = search("linux deb", false);
    EXPECT_TRUE(worker->FailureText().empty()) << worker->FailureText();
    EXPECT_TRUE(finishedOnUiThread);
    ASSERT_EQ(results.count(), 5u);
    EXPECT_EQ(worker->DeliveredResults(), 5u);
    EXPECT_TRUE(queue.empty());
    const auto& newest = results.at(0);
    EXPECT_EQ(newest.SubjectID, ids[4]);
    EXPECT_EQ(newest.Subject, "Linux ISO disc 5 \"debian-5.iso\"");
    EXPECT_EQ(newest.Newsgroups, "alt.binaries.linux");
    EXPECT_EQ(newest.Poster, "poster@example.com");
    EXPECT_EQ(newest.Date, "2023-11-15 03:13:20");
    EXPECT_EQ(newest.AvailableSegments, 5);
    EXPECT_EQ(newest.TotalSegments, 5);
    EXPECT_EQ(newest.FileSize, 5 * 512);
    EXPECT_EQ(newest.EntryType, 1);
    EXPECT_GT(newest.EntrySize, 24);
    EXPECT_EQ(newest.Image, kTick);
    EXPECT_EQ(results.at(4).SubjectID, ids[0]);
    EXPECT_TRUE(BackgroundThreads::waitForAll(std::chrono::seconds(10))) << "the worker thread did not end";
}

TEST_F(SearchThreadTest, EveryWordMustMatchAndPrefixesMatch) {
    const struct {
        std::string words;
        std::size_t found;
    } cases[] = {
        {"linux", 5}, {"LIN", 5}, {"disc 3", 1}, {"debian-2.iso", 1}, {"linux holiday", 0},
        {"holi", 1},  {"zzz", 0}, {"  ", 0},     {"a/b&c=d", 0},
    };
    for (const auto& c : cases) {
        results.clear();
        search(c.words, false);
        EXPECT_EQ(results.count(), c.found) << c.words;
    }
}

TEST_F(SearchThreadTest, AutoDownloadQueuesOnlyWhatIsNotQueuedYet) {
    QueueRecord existing;
    existing.SubjectID = std::to_string(ids[2]);
    existing.Status = "Downloading";
    queue.append(existing);
    search("linux", true);
    EXPECT_EQ(results.count(), 5u);
    ASSERT_EQ(queue.count(), 5u);
    EXPECT_EQ(queue.at(0).Status, "Downloading");
    std::vector<std::string> queued;
    for (std::size_t i = 1; i < queue.count(); ++i) {
        queued.push_back(queue.at(i).SubjectID);
        EXPECT_EQ(queue.at(i).Status, "Enqueued");
        EXPECT_EQ(queue.at(i).Filename, "???");
        EXPECT_EQ(queue.at(i).Segments, "\r\n");
    }
    EXPECT_EQ(queued, (std::vector<std::string>{std::to_string(ids[4]), std::to_string(ids[3]),
                                                std::to_string(ids[1]), std::to_string(ids[0])}));
}

TEST_F(SearchThreadTest, AStopDuringTheRecordsDeliversTheRecordsHandledSoFar) {
    std::shared_ptr<TSearchThread> worker;
    // The second duplicate look-up is the second record: the stop arrives while it is handled.
    dispatcher->afterStep = [&](int step) {
        if (step == 2)
            worker->Terminate();
    };
    bool finished = false;
    TSearchThread::Arguments arguments;
    arguments.SearchText = "linux";
    arguments.ResultTable = &results;
    arguments.QueueTable = &queue;
    arguments.AutoDownload = true;
    arguments.SettingsFile = settingsFile();
    arguments.Ui = dispatcher;
    arguments.OnFinished = [&](TSearchThread&) { finished = true; };
    worker = TSearchThread::Start(std::move(arguments));
    ASSERT_TRUE(dispatcher->loop->runUntil([&] { return finished; }, std::chrono::seconds(60)));
    EXPECT_TRUE(worker->Terminated());
    EXPECT_EQ(results.count(), 2u);
    EXPECT_EQ(queue.count(), 2u);
}

TEST_F(SearchThreadTest, ARefusedAccountDeliversNothingAndStillFinishes) {
    test::WriteClientSettings(settingsFile(), server.url(), kUser, "wrong");
    auto worker = search("linux", true);
    EXPECT_TRUE(finishedOnUiThread);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(queue.empty());
    EXPECT_NE(worker->FailureText().find("401"), std::string::npos) << worker->FailureText();
}

TEST_F(SearchThreadTest, AnswersTheServiceNeverGivesAreReadAsLaidOut) {
    using test::AnswerHeader;
    using test::AnswerRecord;
    using test::RecordSpec;
    RecordSpec whole, cutShort, minusOne, zeroOfZero;
    whole.subjectId = 1;
    cutShort.subjectId = 2;
    minusOne.subjectId = 3;
    minusOne.size = -1;
    zeroOfZero.subjectId = 4;
    zeroOfZero.available = 0;
    zeroOfZero.total = 0;
    const struct {
        std::string name;
        std::string body;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"second record cut",
         AnswerHeader() + AnswerRecord(whole) + AnswerRecord(cutShort).substr(0, 40),
         {1}},
        {"size -1 then a record", AnswerHeader() + AnswerRecord(minusOne) + AnswerRecord(whole), {1}},
        {"0 of 0 segments", AnswerHeader() + AnswerRecord(zeroOfZero), {4}},
        {"no marker", AnswerRecord(whole), {}},
    };
    for (const auto& c : cases) {
        test::CannedHttpServer canned(test::CannedHttpServer::Answer("HTTP/1.1 200 OK", c.body));
        test::WriteClientSettings(settingsFile(), canned.url(), kUser, kPassword);
        results.clear();
        search("anything", true);
        std::vector<std::int64_t> found;
        for (const auto& row : results.rows()) {
            found.push_back(row.record.SubjectID);
            EXPECT_EQ(row.record.Image, kTick) << c.name;
        }
        EXPECT_EQ(found, c.ids) << c.name;
    }
}

TEST_F(SearchThreadTest, ARedirectDeliversNothing) {
    test::CannedHttpServer redirecting(test::CannedHttpServer::Answer(
        "HTTP/1.1 302 Found", "", "Location: " + server.url() + "/members/msgsearch.php?search=linux\r\n"));
    test::WriteClientSettings(settingsFile(), redirecting.url(), kUser, kPassword);
    auto worker = search("linux", false);
    EXPECT_TRUE(results.empty());
    EXPECT_NE(worker->FailureText().find("redirect"), std::string::npos) << worker->FailureText();
}

TEST_F(SearchThreadTest, AHandOverClosedAndDroppedDuringTheRequestIsNeverUsedAfterwards) {
    // The service holds the request until it stops; meanwhile the window closes its hand-over
    // and lets go of it, as a window closed during a search does.
    auto silent = std::make_unique<test::CannedHttpServer>("");
    test::WriteClientSettings(settingsFile(), silent->url(), kUser, kPassword);
    auto ui = std::make_shared<EventLoopDispatcher>();
    std::atomic<bool> finishedCalled{false};
    TSearchThread::Arguments arguments;
    arguments.SearchText = "linux";
    arguments.ResultTable = &results;
    arguments.QueueTable = &queue;
    arguments.AutoDownload = true;
    arguments.SettingsFile = settingsFile();
    arguments.Ui = ui;
    arguments.OnFinished = [&](TSearchThread&) { finishedCalled = true; };
    auto worker = TSearchThread::Start(std::move(arguments));
    ui->close();
    ui.reset();
    silent.reset();
    EXPECT_TRUE(BackgroundThreads::waitForAll(std::chrono::seconds(30))) << "the worker thread did not end";
    EXPECT_TRUE(worker->Finished());
    EXPECT_FALSE(finishedCalled);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace tarvik
