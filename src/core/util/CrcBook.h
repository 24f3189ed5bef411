// What the downloader learnt of the files it wrote, for the verify that follows: the CRC-32 of
// runs of each file's bytes, from the articles' own trailers. Where the release's recovery set
// was known while the articles came in, the runs are cut where the set cuts its slices, so that a
// file that came in whole is verified without being read again.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// A run of a file's bytes and its CRC-32.
struct CrcRun {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

class CrcBook {
public:
    // The slice size of the recovery set that an entry's file belongs to, as soon as it is known.
    void SetSliceSize(const std::string& subjectId, std::uint64_t sliceSize);
    // 0: not known (yet).
    std::uint64_t SliceSizeFor(const std::string& subjectId) const;

    // The runs of `file` as it is now (its size and time of change are noted with them).
    void Record(const std::filesystem::path& file, std::vector<CrcRun> runs);
    // The runs of `file`, while it is still the file they were noted for; none otherwise.
    std::optional<std::vector<CrcRun>> RunsOf(const std::filesystem::path& file) const;

private:
    struct Noted {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type changed;
        std::vector<CrcRun> runs;
    };
    // Bounds what is kept, however long the program runs: the oldest notes go first.
    static constexpr std::size_t kMaxRuns = 4'000'000;
    static constexpr std::size_t kMaxSliceSizes = 100'000;

    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> sliceSizes_;
    std::deque<std::string> sliceSizeOrder_;
    std::map<std::filesystem::path, Noted> files_;
    std::deque<std::filesystem::path> fileOrder_;
    std::size_t runs_ = 0;
};

} // namespace tarvik
