#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/threads/BackgroundThreads.h"
#include "gui/EngineDownloadManager.h"
#include "gui/PictureButton.h"
#include "search/Authenticate.h"

#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QTableView>

#include <fstream>

namespace tarvik::test {

QueueRecord QueueRow(const std::string& subjectId, const std::string& status, std::int64_t fileSize) {
    QueueRecord row;
    row.SubjectID = subjectId;
    row.Subject = "Subject " + subjectId;
    row.Status = status;
    row.FileSize = fileSize;
    row.Filename = "???";
    row.NewsGroups = "alt.binaries.test";
    row.Segments = "\r\n";
    return row;
}

std::filesystem::path WriteNzb(const std::filesystem::path& folder, const std::string& name,
                               const std::string& subject, long long date, int segments) {
    std::string text = "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
                       "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
                       " <file poster=\"someone\" date=\"" +
                       std::to_string(date) + "\" subject=\"" + subject +
                       "\">\n"
                       "  <groups><group>alt.binaries.test</group></groups>\n  <segments>\n";
    for (int i = 1; i <= segments; ++i)
        text += "   <segment bytes=\"1000\" number=\"" + std::to_string(i) + "\">part" + std::to_string(i) +
                "." + std::to_string(date) + "@example</segment>\n";
    text += "  </segments>\n </file>\n</nzb>\n";
    auto path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

namespace {

const std::string kPassword = "open sesame";

} // namespace

const std::string WindowTest::kAccount = "reader";

void WindowTest::useAccount(bool accepted) {
    service_.addUser(kAccount, kPassword);
    WriteClientSettings(profile_.settingsFile(), serviceUrl_.empty() ? service_.url() : serviceUrl_, kAccount,
                        accepted ? kPassword : "wrong");
}

void WindowTest::useNewsServer(const std::string& host, int port, const std::filesystem::path& downloads,
                               int connections) {
    useAccount(true);
    SettingsStore store(profile_.settingsFile());
    store.settings().DownloadDirectory = downloads.string();
    auto& news = store.settings().Servers[0];
    news.Hostname = host;
    news.Port = port;
    news.Connect = connections;
    store.SaveSettings();
}

MainWindow& WindowTest::open(bool loginAccepted) {
    useAccount(loginAccepted);
    MainWindowServices services(profile_);
    auto prompter = std::make_unique<ScriptedPrompter>();
    prompter_ = prompter.get();
    prompter_->answerYes = answerYes_;
    services.prompter = std::move(prompter);
    services.openUrl = [this](const QUrl& url) { opened_.push_back(url); };
    auto notices = std::make_unique<RecordingNoticeChannels>();
    notices_ = notices.get();
    services.noticeChannels = std::move(notices);
    services.trayAvailable = trayAvailable_;
    services.checkLatestVersion = checkLatestVersion_;
    services.makeAuthenticator = [limits = loginLimits_](const Profile& where) {
        return std::make_unique<TAuthenticate>(where.settingsFile(), limits);
    };
    services.chooseNzbFile = [this](QWidget*) { return chosenNzb_; };
    services.startDownloadManager = [this](DownloadManagerConfig config) {
        ++managerStarts_;
        if (managerFactory_)
            return managerFactory_(std::move(config));
        return engineManager_ ? StartEngineDownloadManager(std::move(config))
                              : std::shared_ptr<DownloadManagerHandle>();
    };
    if (postProcessing_)
        services.startPostProcessor = EnginePostProcessor(profile_.settingsFile());
    services.downloadTiming.round = std::chrono::milliseconds(50);
    services.downloadTiming.retryWait = std::chrono::milliseconds(20);
    services.queueSaveDelay = std::chrono::milliseconds(50);
    services.timeOfDay = [this] { return clock_; };
    services.monitorInterval = monitorInterval_;
    services.monitorRefreshWait = monitorRefreshWait_;
    dispatcher_ = std::make_shared<QtUiDispatcher>();
    services.ui = dispatcher_;
    window_ = std::make_unique<MainWindow>(std::move(services));
    return *window_;
}

void WindowTest::waitForBackgroundWork() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (BackgroundThreads::count() > 0 && std::chrono::steady_clock::now() < end)
        QTest::qWait(5);
    EXPECT_EQ(BackgroundThreads::count(), 0u);
    QCoreApplication::processEvents();
}

bool WindowTest::runUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

void WindowTest::closeWindow() {
    if (!window_)
        return;
    window_->close();
    window_.reset();
    prompter_ = nullptr;
}

void WindowTest::selectQueueRows(const std::vector<int>& rows) {
    auto* grid = find<QTableView>("cxGrid2");
    grid->clearSelection();
    auto* selection = grid->selectionModel();
    for (int row : rows)
        selection->select(grid->model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void WindowTest::click(const char* buttonName) {
    auto* button = find<PictureButton>(buttonName);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

std::vector<std::string> WindowTest::statuses() const {
    std::vector<std::string> texts;
    for (const auto& row : window_->queueTable().rows())
        texts.push_back(row.record.Status);
    return texts;
}

std::vector<std::string> WindowTest::subjectIds() const {
    std::vector<std::string> ids;
    for (const auto& row : window_->queueTable().rows())
        ids.push_back(row.record.SubjectID);
    return ids;
}

void WindowTest::TearDown() {
    closeWindow();
}

} // namespace tarvik::test
