#include "postprocess/DirectUnpack.h"

#include "core/tables/QueueStatus.h"
#include "core/util/SafePath.h"
#include "unpack/ArchiveSets.h"

#include <algorithm>
#include <map>

namespace tarvik::postprocess {

std::optional<DirectUnpackPlan> PlanDirectUnpack(const Release& release,
                                                 const std::filesystem::path& folder) {
    std::map<std::filesystem::path, RecId> byPath;
    std::vector<std::filesystem::path> archives;
    for (const auto& entry : release.entries) {
        if (entry.kind.role != FileRole::Archive)
            continue;
        if (!IsUnfinished(entry.status) && !HasState(entry.status, QueueState::Complete))
            return std::nullopt;
        auto path = folder / SafePathComponent(entry.fileName);
        byPath.emplace(path, entry.id);
        archives.push_back(std::move(path));
    }
    const auto sets = unpack::FindArchiveSets(archives);
    if (sets.size() != 1 || !sets[0].missingVolumes.empty() || sets[0].volumes.size() < 2 ||
        sets[0].volumes.size() != archives.size())
        return std::nullopt;
    DirectUnpackPlan plan;
    plan.volumes = sets[0].volumes;
    for (const auto& volume : plan.volumes)
        plan.entries.push_back(byPath.at(volume));
    return plan;
}

DirectUnpack::DirectUnpack(DirectUnpackPlan plan, std::filesystem::path destination,
                           const DirectUnpackHook& unpack, UnpackProgress progress,
                           std::function<void()> gaveUp)
    : plan_(std::move(plan)), feed_(plan_.volumes) {
    thread_ =
        std::jthread([this, destination = std::move(destination), unpack, progress = std::move(progress),
                      gaveUp = std::move(gaveUp)](std::stop_token stop) {
            try {
                std::filesystem::create_directories(destination);
                outcome_ = unpack(
                    feed_, destination, progress, [stop] { return stop.stop_requested(); }, made_);
            } catch (const std::exception& error) {
                outcome_ = {UnpackOutcome::Result::Failed, error.what()};
            }
            if (outcome_.result != UnpackOutcome::Result::Ok && !stop.stop_requested() && gaveUp)
                gaveUp();
        });
}

DirectUnpack::~DirectUnpack() {
    if (thread_.joinable()) {
        thread_.request_stop();
        feed_.GiveUp();
        thread_.join();
    }
}

void DirectUnpack::EntryEnded(RecId entry, bool complete, const std::filesystem::path& file) {
    auto at = std::find(plan_.entries.begin(), plan_.entries.end(), entry);
    if (at == plan_.entries.end())
        return;
    const auto index = static_cast<std::size_t>(at - plan_.entries.begin());
    // A file that came out under another name than its subject said is left to the usual way.
    if (!complete || file != plan_.volumes[index])
        feed_.GiveUp();
    else
        feed_.VolumeReady(index);
}

void DirectUnpack::GiveUp() {
    feed_.GiveUp();
}

UnpackOutcome DirectUnpack::Finish() {
    feed_.NoMoreVolumes();
    if (thread_.joinable())
        thread_.join();
    return outcome_;
}

bool DirectUnpack::Whole() const {
    return !feed_.GivenUp() && feed_.AllReady();
}

} // namespace tarvik::postprocess
