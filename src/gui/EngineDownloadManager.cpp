#include "gui/EngineDownloadManager.h"

#include "core/settings/Settings.h"
#include "gui/StatusLineLabel.h"
#include "postprocess/ArchiveUnpacker.h"

#include <QPointer>
#include <QWidget>

namespace tarvik {
namespace {

class EngineManagerHandle final : public DownloadManagerHandle {
public:
    explicit EngineManagerHandle(std::shared_ptr<TDownloadManager> manager) : manager_(std::move(manager)) {}
    void Hold() override { manager_->Hold(); }
    void Release() override { manager_->Release(); }
    bool IsHeld() const override { return manager_->IsHeld(); }
    void Terminate() override { manager_->Terminate(); }
    bool IsEntryRunning(const std::string& subjectId) const override {
        return manager_->IsEntryRunning(subjectId);
    }

private:
    std::shared_ptr<TDownloadManager> manager_;
};

// The Download Area's status line "StatusBar2", beside the lamp the window hands to the manager.
StatusLineLabel* DownloadStatusLine(DownloadIndicator* indicator) {
    auto* lamp = dynamic_cast<QWidget*>(indicator);
    return lamp != nullptr ? lamp->window()->findChild<StatusLineLabel*>(QStringLiteral("StatusBar2"))
                           : nullptr;
}

} // namespace

std::shared_ptr<DownloadManagerHandle> StartEngineDownloadManager(DownloadManagerConfig config) {
    config.waitForUnreachableServers = true;
    // Why a news server could not be used, and a full disk, go to the Download Area's status line.
    if (QPointer<StatusLineLabel> line = DownloadStatusLine(config.indicator)) {
        auto show = [line](const std::string& text) {
            if (line)
                line->setStatusText(text);
        };
        if (!config.serverTrouble)
            config.serverTrouble = show;
        if (!config.diskFull)
            config.diskFull = show;
    }
    return std::make_shared<EngineManagerHandle>(TDownloadManager::Start(std::move(config)));
}

PostProcessorFactory EnginePostProcessor(std::filesystem::path settingsFile) {
    return [settingsFile = std::move(settingsFile)](postprocess::PostProcessorConfig config) {
        const auto deleteAfterUnpack = [settingsFile] {
            return SettingsStore(settingsFile).settings().DeleteAfterUnpack;
        };
        config.unpack = postprocess::MakeArchiveUnpacker(deleteAfterUnpack);
        if (SettingsStore(settingsFile).settings().DirectUnpack) {
            config.directUnpack = postprocess::MakeDirectUnpacker();
            config.unpackCleanup = postprocess::MakeUnpackCleanup(deleteAfterUnpack);
        }
        return postprocess::PostProcessor::Start(std::move(config));
    };
}

} // namespace tarvik
