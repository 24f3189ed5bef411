#include "DownloadFixture.h"

#include "core/threads/BackgroundThreads.h"

namespace tarvik::test {

using namespace std::chrono_literals;

DownloadFixture::DownloadFixture() {
    downloads = profile / "downloads";
    std::filesystem::create_directories(downloads);
    for (auto& server : servers)
        server = std::make_unique<NntpTestServer>();
    settings.DownloadDirectory = downloads.string();
    for (auto& server : settings.Servers)
        server.Connect = 0;
    timing.round = 20ms;
    timing.retryWait = 5ms;
    timing.attempts = 2;
    timing.keepAlive = 60s;
}

DownloadFixture::~DownloadFixture() {
    if (manager)
        stopManager();
}

void DownloadFixture::configureServer(std::size_t n, int connections) {
    auto& server = settings.Servers.at(n);
    server.Hostname = connections > 0 ? servers[n]->host() : "";
    server.Port = servers[n]->port();
    server.Connect = connections;
}

void DownloadFixture::writeSettings() {
    SettingsStore store(profile / "tarvik.INI");
    store.settings() = settings;
    store.SaveSettings();
}

DownloadFixture::PostedFile DownloadFixture::postFile(const std::string& prefix, int parts,
                                                      const std::string& group, std::vector<std::size_t> on) {
    PostedFile file{
        prefix + ".bin", RandomBytes(static_cast<std::size_t>(parts) * kPartSize, nextSeed_++), {}};
    for (int i = 1; i <= parts; ++i)
        file.ids.push_back(prefix + "." + std::to_string(i) + "@test");
    for (auto n : on)
        servers[n]->postFile(group, file.name, file.data, file.ids);
    return file;
}

bool DownloadFixture::arrivedWhole(const std::string& group, const PostedFile& file) const {
    return ReadFileOrEmpty(downloads / group / file.name) == file.data;
}

void DownloadFixture::addNzbRow(const std::string& subjectId, const std::string& group,
                                const std::vector<std::string>& ids, const std::string& status) {
    QueueRecord record;
    record.SubjectID = subjectId;
    record.AvailableSegments = static_cast<std::int64_t>(ids.size());
    record.TotalSegments = static_cast<std::int64_t>(ids.size());
    record.FileSize = 1;
    record.Subject = "subject " + subjectId;
    record.Status = status;
    record.Filename = "???";
    record.ImportFile = (profile / "post.nzb").string();
    record.NewsGroups = group;
    record.Segments = WriteSegmentsField(ids);
    queue.append(record);
}

const QueueRecord& DownloadFixture::row(const std::string& subjectId) {
    auto at = queue.locate(QueueRecord::fSubjectID, subjectId);
    if (!at)
        throw std::runtime_error("no row " + subjectId);
    return queue.at(*at);
}

void DownloadFixture::startManager() {
    writeSettings();
    DownloadManagerConfig config;
    config.queue = &queue;
    config.ui = dispatcher;
    config.indicator = &lamp;
    config.settingsFile = profile / "tarvik.INI";
    config.fallbackDownloadFolder = profile.path();
    config.timing = timing;
    config.nntpTimeouts = nntpTimeouts;
    config.serverTrouble = [this](const std::string& text) { serverTrouble.push_back(text); };
    config.diskFull = [this](const std::string& text) { diskFull.push_back(text); };
    config.waitForUnreachableServers = waitForUnreachableServers;
    config.onTerminated = [this] { managerEnded = true; };
    config.workerStarting = workerStarting;
    config.entryFinished = [this](const std::string& subjectId) { finishedEntries.push_back(subjectId); };
    config.pipelining = pipelining;
    config.crcBook = crcBook;
    managerEnded = false;
    manager = TDownloadManager::Start(config);
}

bool DownloadFixture::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool held = ui.runUntil(done, limit);
    EXPECT_TRUE(held) << "gave up waiting";
    return held;
}

void DownloadFixture::stopManager() {
    manager->Release();
    manager->Terminate();
    EXPECT_TRUE(ui.runUntil([&] { return managerEnded && BackgroundThreads::count() == 0; }, 20s))
        << "the manager or a worker did not end";
    manager.reset();
}

} // namespace tarvik::test
