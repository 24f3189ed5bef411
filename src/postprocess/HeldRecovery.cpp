#include "postprocess/HeldRecovery.h"

#include "core/tables/QueueStatus.h"
#include "postprocess/Releases.h"

#include <algorithm>
#include <map>
#include <set>

namespace tarvik::postprocess {

void HoldRecoveryVolumes(QueueTable& queue, const std::vector<std::string>& subjectIds) {
    const std::set<std::string> added(subjectIds.begin(), subjectIds.end());
    struct Volumes {
        bool hasIndex = false;
        std::vector<std::pair<std::uint32_t, std::size_t>> volumes; // blocks, row
    };
    std::map<std::string, Volumes> byRelease;
    for (std::size_t row = 0; row < queue.count(); ++row) {
        const auto& record = queue.at(row);
        if (!added.count(record.SubjectID) || !HasState(record.Status, QueueState::Enqueued))
            continue;
        const auto kind = KindOfFileName(EntryFileName(record));
        auto& release = byRelease[ReleaseKeyOf(record)];
        if (kind.role == FileRole::Par2Index)
            release.hasIndex = true;
        else if (kind.role == FileRole::RecoveryVolume)
            release.volumes.emplace_back(kind.recoveryBlocks, row);
    }
    UpdateHold hold(queue);
    for (auto& [key, release] : byRelease) {
        if (release.volumes.empty())
            continue;
        std::sort(release.volumes.begin(), release.volumes.end());
        const std::size_t kept = release.hasIndex ? 0 : 1;
        for (std::size_t i = kept; i < release.volumes.size(); ++i)
            queue.setField(release.volumes[i].second, QueueRecord::fStatus, StatusText(QueueState::Held));
    }
}

} // namespace tarvik::postprocess
