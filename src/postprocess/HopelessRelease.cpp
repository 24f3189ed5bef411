#include "postprocess/HopelessRelease.h"

#include "core/util/SafePath.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::postprocess {
namespace {

std::uint64_t SlicesTouched(const std::vector<ByteRange>& gaps, std::uint64_t sliceSize, std::uint64_t length,
                            std::uint64_t slices) {
    if (sliceSize == 0)
        return slices;
    std::vector<bool> touched(static_cast<std::size_t>(slices), false);
    for (const auto& gap : gaps) {
        const auto end = std::min(gap.end, length);
        if (gap.begin >= end)
            continue;
        const auto first = gap.begin / sliceSize;
        const auto last = std::min((end - 1) / sliceSize, slices - 1);
        for (auto slice = first; slice <= last; ++slice)
            touched[static_cast<std::size_t>(slice)] = true;
    }
    return static_cast<std::uint64_t>(std::count(touched.begin(), touched.end(), true));
}

} // namespace

std::uint32_t BlocksLostAtLeast(const par2::Par2Set& set, const std::vector<FailedFile>& failed) {
    std::uint64_t lost = 0;
    for (const auto& file : failed) {
        for (const auto& known : set.files) {
            if (known.description.name != file.name && SafePathComponent(known.description.name) != file.name)
                continue;
            const auto slices = static_cast<std::uint64_t>(known.slices.size());
            if (!file.onDisk)
                lost += slices;
            else
                lost += std::min<std::uint64_t>(
                    slices, std::max<std::uint64_t>(1, SlicesTouched(file.gaps, set.sliceSize,
                                                                     known.description.length, slices)));
            break;
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, UINT32_MAX));
}

std::vector<ByteRange> HolesOf(const std::filesystem::path& file) {
    std::vector<ByteRange> holes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return holes;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    off_t at = 0;
    while (size > 0 && at < size) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= size)
            break;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0) // no data after it: the hole runs to the end
            data = size;
        holes.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
        at = data;
    }
    ::close(fd);
    return holes;
}

} // namespace tarvik::postprocess
