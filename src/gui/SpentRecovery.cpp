#include "gui/SpentRecovery.h"

#include "core/tables/QueueStatus.h"
#include "postprocess/ReleaseStage.h"
#include "postprocess/Releases.h"

#include <map>
#include <memory>
#include <set>

namespace tarvik {
namespace {

bool cameOutWhole(const std::string& releaseField) {
    const auto phase = postprocess::ParseReleaseState(releaseField).phase;
    return phase == postprocess::ReleasePhase::Done || phase == postprocess::ReleasePhase::Encrypted;
}

} // namespace

std::function<bool(const QueueRecord&)>
SpentRecoveryVolumes(const QueueTable& queue, const std::function<bool(const std::string&)>& entryRunning) {
    std::map<std::string, bool> finished; // per release key
    for (const auto& row : queue.rows()) {
        const auto& entry = row.record;
        const bool held = HasState(entry.Status, QueueState::Held);
        // A row showing a server's reply may still be tried on the next server while its worker runs.
        const bool stillComing =
            IsUnfinished(entry.Status) || (!held && entryRunning && entryRunning(entry.SubjectID));
        auto& whole = finished.emplace(postprocess::ReleaseKeyOf(entry), true).first->second;
        whole = whole && cameOutWhole(entry.Release) && !stillComing;
    }
    auto spent = std::make_shared<std::set<std::string>>();
    for (const auto& [key, done] : finished)
        if (done)
            spent->insert(key);
    return [spent](const QueueRecord& entry) {
        return HasState(entry.Status, QueueState::Held) && spent->count(postprocess::ReleaseKeyOf(entry)) > 0;
    };
}

} // namespace tarvik
