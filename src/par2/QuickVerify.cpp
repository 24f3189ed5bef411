#include "par2/QuickVerify.h"

#include "decoding/Crc32.h"

#include <algorithm>

namespace tarvik::par2 {
namespace {

std::uint32_t CrcOfZeros(std::uint64_t count) {
    static const std::vector<char> kZeros(1 << 16);
    std::uint32_t crc = 0;
    while (count > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
        crc = Crc32Update(crc, kZeros.data(), n);
        count -= n;
    }
    return crc;
}

} // namespace

std::vector<std::optional<std::uint32_t>>
SliceCrcsFromArticles(std::span<const ArticleCrc> articles, std::uint64_t sliceSize, std::uint64_t length) {
    std::uint64_t slices = sliceSize == 0 ? 0 : (length + sliceSize - 1) / sliceSize;
    std::vector<std::optional<std::uint32_t>> crcs(static_cast<std::size_t>(slices));
    // The articles must lie end to end over the whole file, or none of their CRCs says anything.
    std::uint64_t expected = 0;
    for (const auto& a : articles) {
        if (a.offset != expected)
            return crcs;
        expected += a.size;
    }
    if (expected != length)
        return crcs;

    std::size_t next = 0;
    for (std::uint64_t i = 0; i < slices; ++i) {
        const std::uint64_t start = i * sliceSize;
        const std::uint64_t end = std::min(start + sliceSize, length);
        while (next < articles.size() && articles[next].offset < start)
            ++next;
        if (next == articles.size() || articles[next].offset != start)
            continue;
        std::uint32_t crc = 0;
        std::size_t k = next;
        for (; k < articles.size() && articles[k].offset + articles[k].size <= end; ++k)
            crc = Crc32Combine(crc, articles[k].crc, articles[k].size);
        if (k > next && articles[k - 1].offset + articles[k - 1].size == end) {
            if (end - start < sliceSize)
                crc = Crc32Combine(crc, CrcOfZeros(sliceSize - (end - start)), sliceSize - (end - start));
            crcs[static_cast<std::size_t>(i)] = crc;
        }
    }
    return crcs;
}

std::optional<bool> QuickVerify(const SetFile& file, std::uint64_t sliceSize,
                                std::span<const ArticleCrc> articles) {
    auto crcs = SliceCrcsFromArticles(articles, sliceSize, file.description.length);
    if (crcs.size() != file.slices.size())
        return std::nullopt;
    bool unknown = false;
    for (std::size_t i = 0; i < crcs.size(); ++i) {
        if (!crcs[i])
            unknown = true;
        else if (*crcs[i] != file.slices[i].crc)
            return false;
    }
    if (unknown)
        return std::nullopt;
    return true;
}

} // namespace tarvik::par2
