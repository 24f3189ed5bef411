// An archive set's volumes as one stream for the unpacker while they are still being downloaded:
// a read of a volume that is not yet in place waits until it is, so the unpack can keep pace with
// the download. The reader sees the volumes end to end, as libarchive sees a list of files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvik::unpack {

class VolumeFeed {
public:
    // `volumes` in reading order; none is in place yet.
    explicit VolumeFeed(std::vector<std::filesystem::path> volumes);
    ~VolumeFeed();
    VolumeFeed(const VolumeFeed&) = delete;
    VolumeFeed& operator=(const VolumeFeed&) = delete;

    // Any thread: the volume is whole under its name and will not change. Gives the feed up when
    // the volume's size is not the one a read already counted on.
    void VolumeReady(std::size_t index);
    // Any thread: no more volumes will come (the download failed or the program ends); every
    // waiting read fails, and so does every read after.
    void GiveUp();
    // Any thread: the volumes not in place by now never will be; a read that would wait fails.
    void NoMoreVolumes();
    bool GivenUp() const;
    bool AllReady() const;

    const std::vector<std::filesystem::path>& volumes() const { return volumes_; }
    // The set's size as far as it is known or presumed, for progress.
    std::uint64_t ExpectedSize() const;

    // The reader's side, one thread. Each returns a negative value when the feed was given up or a
    // volume cannot be read.
    long Read(const void** block);
    // Where a block the reader was handed lies in a volume file, when it lies in one whole: the
    // bytes can then be copied file to file. Valid until the next Read.
    struct Place {
        int file = -1;
        std::uint64_t offset = 0;
    };
    std::optional<Place> PlaceOf(const void* block, std::size_t length) const;
    std::int64_t Seek(std::int64_t offset, int whence);
    std::int64_t Skip(std::int64_t request);

private:
    // The volume's size: its own once in place; before that, for any but the last volume, the
    // first volume's (volumes are cut to one size); else waits. None when the feed was given up.
    std::optional<std::uint64_t> SizeOf(std::size_t index, std::unique_lock<std::mutex>& lock);
    bool WaitReady(std::size_t index, std::unique_lock<std::mutex>& lock);
    // The volume's bytes, mapped: the reader gets them without a copy. Maps one volume at a time
    // besides the first (readers go back to its start after the end).
    const char* MappedOf(std::size_t index, std::uint64_t size);

    std::vector<std::filesystem::path> volumes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::uint64_t>> sizes_;    // of the volumes in place
    std::vector<std::optional<std::uint64_t>> presumed_; // sizes a read counted on before
    bool givenUp_ = false;
    bool noMore_ = false;

    // Reader thread only.
    std::uint64_t position_ = 0;
    struct Mapping {
        void* data = nullptr;
        std::size_t size = 0;
        int file = -1;
    };
    void Unmap(Mapping& mapping);
    std::vector<Mapping> mapped_;
};

} // namespace tarvik::unpack
