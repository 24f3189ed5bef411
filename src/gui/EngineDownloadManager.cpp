#include "gui/EngineDownloadManager.h"

namespace tarvik {
namespace {

class EngineManagerHandle final : public DownloadManagerHandle {
public:
    explicit EngineManagerHandle(std::shared_ptr<TDownloadManager> manager) : manager_(std::move(manager)) {}
    void Hold() override { manager_->Hold(); }
    void Release() override { manager_->Release(); }
    bool IsHeld() const override { return manager_->IsHeld(); }
    void Terminate() override { manager_->Terminate(); }

private:
    std::shared_ptr<TDownloadManager> manager_;
};

} // namespace

std::shared_ptr<DownloadManagerHandle> StartEngineDownloadManager(DownloadManagerConfig config) {
    return std::make_shared<EngineManagerHandle>(TDownloadManager::Start(std::move(config)));
}

} // namespace tarvik
