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
        if (!sets.empty() && deleteAfterUnpack && deleteAfterUnpack()) {
            for (std::size_t i = 0; i < sets.size(); ++i)
                unpack::DeleteArchiveFiles(
                    sets[i], i + 1 == sets.size() ? files.par2 : std::vector<std::filesystem::path>{});
        }
        return {};
    };
}

} // namespace tarvik::postprocess
