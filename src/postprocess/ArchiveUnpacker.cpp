#include "postprocess/ArchiveUnpacker.h"

#include "unpack/ArchiveSets.h"
#include "unpack/Unpack.h"

#include <algorithm>
#include <string>

namespace tarvik::postprocess {

namespace {

UnpackOutcome failed(std::string text) {
    return {UnpackOutcome::Result::Failed, std::move(text)};
}

// A release folder with nothing in it would only look like an unpack that worked.
void removeIfEmpty(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (std::filesystem::is_empty(folder, ignored))
        std::filesystem::remove(folder, ignored);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

void deleteSets(const std::vector<unpack::ArchiveSet>& sets, const std::vector<std::filesystem::path>& par2) {
    for (std::size_t i = 0; i < sets.size(); ++i)
        unpack::DeleteArchiveFiles(sets[i],
                                   i + 1 == sets.size() ? par2 : std::vector<std::filesystem::path>{});
}

} // namespace

UnpackHook MakeArchiveUnpacker(std::function<bool()> deleteAfterUnpack) {
    return [deleteAfterUnpack = std::move(deleteAfterUnpack)](
               const ReleaseFiles& files, const std::filesystem::path& destination,
               const UnpackProgress& progress, const UnpackStop& stop) -> UnpackOutcome {
        const auto sets = unpack::FindArchiveSets(files.archives);
        for (const auto& set : sets)
            if (!set.missingVolumes.empty()) {
                removeIfEmpty(destination);
                return failed(set.name + ": missing volume: " + joined(set.missingVolumes));
            }
        // The sets share the percentage evenly: their sizes are known only to the unpacker.
        for (std::size_t i = 0; i < sets.size(); ++i) {
            unpack::UnpackOptions options;
            options.shouldStop = stop;
            options.progress = [&progress, i, count = sets.size()](std::uint64_t done, std::uint64_t total) {
                if (!progress || total == 0)
                    return;
                const double share =
                    (static_cast<double>(i) + static_cast<double>(done) / static_cast<double>(total)) /
                    static_cast<double>(count);
                progress(std::clamp(static_cast<int>(share * 100.0), 0, 100));
            };
            const auto result = unpack::UnpackArchiveSet(sets[i], destination, options);
            switch (result.outcome) {
            case unpack::UnpackOutcome::Unpacked:
                break;
            case unpack::UnpackOutcome::Encrypted:
                removeIfEmpty(destination);
                return {UnpackOutcome::Result::Encrypted, result.message};
            default:
                // Refused names, damage, a full disk, a stop: the volumes stay for another try.
                removeIfEmpty(destination);
                return failed(sets.size() > 1 ? sets[i].name + ": " + result.message : result.message);
            }
        }
        if (deleteAfterUnpack && deleteAfterUnpack())
            deleteSets(sets, files.par2);
        return {};
    };
}

DirectUnpackHook MakeDirectUnpacker() {
    return
        [](unpack::VolumeFeed& feed, const std::filesystem::path& destination, const UnpackProgress& progress,
           const UnpackStop& stop, std::vector<std::filesystem::path>& made) -> UnpackOutcome {
            const auto sets = unpack::FindArchiveSets(feed.volumes());
            if (sets.size() != 1 || !sets[0].missingVolumes.empty() || sets[0].volumes != feed.volumes())
                return failed("not one whole archive set");
            unpack::UnpackOptions options;
            options.feed = &feed;
            options.undoUnlessUnpacked = true;
            options.shouldStop = stop;
            options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
                if (progress && total > 0)
                    progress(std::clamp(static_cast<int>(done * 100 / total), 0, 100));
            };
            const auto result = unpack::UnpackArchiveSet(sets[0], destination, options);
            if (!result.ok()) {
                removeIfEmpty(destination);
                return failed(result.message);
            }
            for (const auto& file : result.files)
                made.push_back(destination / file);
            return {};
        };
}

UnpackCleanupHook MakeUnpackCleanup(std::function<bool()> deleteAfterUnpack) {
    return [deleteAfterUnpack = std::move(deleteAfterUnpack)](const ReleaseFiles& files) {
        if (deleteAfterUnpack && deleteAfterUnpack())
            deleteSets(unpack::FindArchiveSets(files.archives), files.par2);
    };
}

} // namespace tarvik::postprocess
