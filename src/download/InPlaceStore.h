// An entry's articles written straight into their place in the posted file, and the record that
// says which are there. The file is made at its full size in the entry's part folder (holes where
// articles are still missing) and gets its name in the output folder only when the entry is done.
// Data goes to the file before the record claims it, so a kill at any moment leaves the record
// true of the file; a torn last record line is cut off at the next start.
#pragma once

#include "core/util/CrcBook.h"
#include "decoding/JoinAndDecode.h"
#include "decoding/YEncArticle.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

class InPlaceStore {
public:
    // The store of the part folder, shared by every worker of the entry in this process (a
    // restarted entry's old and new worker overlap); what an earlier run recorded is loaded.
    static std::shared_ptr<InPlaceStore> Open(const std::filesystem::path& partFolder);
    ~InPlaceStore();
    InPlaceStore(const InPlaceStore&) = delete;
    InPlaceStore& operator=(const InPlaceStore&) = delete;

    // The names of the store's files inside a part folder: whoever clears the folder removes them.
    static bool IsStoreFile(const std::filesystem::path& file);

    // The size of the posted file as an earlier run of the entry recorded it in `partFolder`,
    // read without opening the store; none before the entry's first article was placed.
    static std::optional<std::int64_t> RecordedFileSize(const std::filesystem::path& partFolder);

    bool Holds(const std::string& messageId) const;
    bool Empty() const;

    // Decodes the article body into its place and records it; false when it is not placeable or does
    // not fit what the store holds (another file, or a range another article already fills), and it
    // must go to a part file instead. `scratch` is the caller's decoding room, reused. Throws
    // FileError when the file or the record cannot be written.
    bool Place(const std::string& messageId, std::string_view body, std::vector<std::uint8_t>& scratch);

    // Every article of the entry is in place: the file gets its name in `outputDir`; the Status,
    // Filename and Progress are what the decoder gives for the same articles in this order.
    JoinDecodeResult Finish(const std::vector<std::string>& messageIds,
                            const std::filesystem::path& outputDir);

    // Articles are missing for good: what came in goes to `outputDir` as "<name>.damaged", at the
    // file's full length with holes where the missing articles belong, for a repair to fill in.
    // The name says it is not the file; none when nothing is in place.
    std::optional<std::filesystem::path> KeepDamaged(const std::filesystem::path& outputDir);

    // Some articles went to part files: the ones in place become part files as well, so that the
    // decoder reads all of them in order as it always does.
    void WritePartFile(const std::string& messageId, const std::filesystem::path& partFile);

    // From now on, the CRC-32 of each article's bytes is also kept in runs cut at multiples of
    // `sliceSize` (the recovery set's slices), so that a verify can check the slices from them.
    // 0: one run per article.
    void CutRunsAt(std::uint64_t sliceSize) { cutRunsAt_ = sliceSize; }
    // The CRC-32 runs of the articles in place, in file order.
    std::vector<CrcRun> Runs() const;

    // The CRC-32 of the file from the articles' own, combined in the order of their ranges; none
    // while the articles in place do not cover the file from its start to its end.
    std::optional<std::uint32_t> WholeFileCrc() const;

    // The file and the record go (Stop, Clear, a finished entry).
    void Remove();

private:
    struct Placed {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        std::int32_t part = 0;
        std::uint32_t crc = 0;
        std::string beginLine;
        std::string partLine;
        std::string endLine;
        std::vector<CrcRun> runs; // cut at slice bounds; none: the article is one run
    };

    class Placement;

    explicit InPlaceStore(std::filesystem::path partFolder);
    // Takes the article's range for it, making the file with the first article; false when it
    // does not fit.
    bool claim(const YEncArticle& article);
    void release(const YEncArticle& article);
    void record(const std::string& messageId, const YEncArticle& article, std::vector<CrcRun> runs);
    void load();
    void create(const YEncArticle& article);
    void appendRecord(const std::string& frame);
    void closeFiles();

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    // Held shared while data is written, alone while the files close: the old worker of a
    // restarted entry may still be writing an article when the new one finishes the entry.
    std::shared_mutex filesMutex_;
    bool removed_ = false;
    std::atomic<std::uint64_t> cutRunsAt_{0};
    std::string name_;
    std::int64_t fileSize_ = -1;
    int dataFd_ = -1;
    int recordFd_ = -1;
    std::unordered_map<std::string, Placed> placed_;
    std::map<std::int64_t, std::int64_t> ranges_; // begin -> end of every article in place
};

} // namespace tarvik
