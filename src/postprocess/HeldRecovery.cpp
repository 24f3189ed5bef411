#include "postprocess/HeldRecovery.h"

#include "core/tables/QueueStatus.h"
#include "postprocess/Releases.h"
#include "unpack/ArchiveSets.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace tarvik::postprocess {
namespace {

// Calls `visit(row, record, releaseKey)` for each row of the added entries, in queue order, but
// for those of the releases in `done`.
template <typename Visit>
void ForEachPendingRow(QueueTable& queue, const std::set<std::string>& added,
                       const std::set<std::string>& done, Visit visit) {
    for (std::size_t row = 0; row < queue.count(); ++row) {
        const auto& record = queue.at(row);
        if (!added.count(record.SubjectID))
            continue;
        auto key = ReleaseKeyOf(record);
        if (!done.count(key))
            visit(row, record, std::move(key));
    }
}

} // namespace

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

void PutIndexFilesFirst(QueueTable& queue, const std::vector<std::string>& subjectIds) {
    const std::set<std::string> added(subjectIds.begin(), subjectIds.end());
    // One move at a time, the rows looked at afresh after each: a move shifts the rows between its
    // ends, which may be another release's.
    std::set<std::string> done;
    UpdateHold hold(queue);
    for (;;) {
        std::map<std::string, std::pair<std::size_t, std::optional<std::size_t>>> byRelease; // first, index
        ForEachPendingRow(
            queue, added, done, [&](std::size_t row, const QueueRecord& record, std::string key) {
                auto [at, isNew] = byRelease.try_emplace(std::move(key), row, std::nullopt);
                if (!at->second.second && KindOfFileName(EntryFileName(record)).role == FileRole::Par2Index)
                    at->second.second = row;
            });
        auto move = std::find_if(byRelease.begin(), byRelease.end(),
                                 [](const auto& release) { return release.second.second.has_value(); });
        if (move == byRelease.end())
            return;
        done.insert(move->first);
        const auto [first, index] = move->second;
        if (*index == first)
            continue;
        auto record = queue.at(*index);
        queue.remove(*index);
        queue.insert(first, std::move(record));
    }
}

void PutLastVolumesEarly(QueueTable& queue, const std::vector<std::string>& subjectIds) {
    const std::set<std::string> added(subjectIds.begin(), subjectIds.end());
    std::set<std::string> done;
    UpdateHold hold(queue);
    for (;;) {
        struct Rows {
            std::size_t first = 0; // the release's first row, or the one after its index file
            std::map<std::filesystem::path, std::size_t> archives; // by name
        };
        std::map<std::string, Rows> byRelease;
        ForEachPendingRow(queue, added, done,
                          [&](std::size_t row, const QueueRecord& record, std::string key) {
                              const auto name = EntryFileName(record);
                              const auto role = KindOfFileName(name).role;
                              auto [at, isNew] = byRelease.try_emplace(std::move(key));
                              if (isNew)
                                  at->second.first = role == FileRole::Par2Index ? row + 1 : row;
                              if (role == FileRole::Archive)
                                  at->second.archives.emplace(name, row);
                          });
        if (byRelease.empty())
            return;
        auto& [key, rows] = *byRelease.begin();
        done.insert(key);
        std::vector<std::filesystem::path> names;
        for (const auto& [name, row] : rows.archives)
            names.push_back(name);
        const auto sets = unpack::FindArchiveSets(names);
        // Sets of several kinds or base names keep their order: which one goes first is a guess.
        if (sets.size() != 1 || sets[0].kind == unpack::ArchiveKind::Rar || sets[0].volumes.size() < 2)
            continue;
        const auto last = rows.archives.at(sets[0].volumes.back());
        if (last <= rows.first)
            continue;
        auto record = queue.at(last);
        queue.remove(last);
        queue.insert(rows.first, std::move(record));
    }
}

void ArrangeImportedRows(QueueTable& queue, const std::vector<std::string>& subjectIds, bool holdRecovery) {
    if (subjectIds.empty())
        return;
    PutIndexFilesFirst(queue, subjectIds);
    PutLastVolumesEarly(queue, subjectIds);
    if (holdRecovery)
        HoldRecoveryVolumes(queue, subjectIds);
}

} // namespace tarvik::postprocess
