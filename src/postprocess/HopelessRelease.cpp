#include "postprocess/HopelessRelease.h"

#include "core/util/SafePath.h"

namespace tarvik::postprocess {

std::uint32_t BlocksLostAtLeast(const par2::Par2Set& set, const std::vector<FailedFile>& failed) {
    std::uint64_t lost = 0;
    for (const auto& file : failed) {
        for (const auto& known : set.files) {
            if (known.description.name != file.name && SafePathComponent(known.description.name) != file.name)
                continue;
            const auto slices = static_cast<std::uint64_t>(known.slices.size());
            lost += file.onDisk ? std::min<std::uint64_t>(1, slices) : slices;
            break;
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, UINT32_MAX));
}

} // namespace tarvik::postprocess
