#include "download/InPlaceStore.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/Records.h"
#include "core/util/DamagedFile.h"
#include "core/util/FileIo.h"
#include "decoding/Crc32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace tarvik {
namespace {

constexpr const char* kDataName = "in-place.data";
constexpr const char* kRecordName = "in-place.record";
constexpr char kHeaderFrame = 'H';
constexpr char kArticleFrame = 'A';
constexpr std::size_t kHeaderReadBytes = 64 * 1024;

[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(error), error);
}

template <typename T> void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(std::string& out, std::string_view text) {
    Put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads what Put and PutText wrote; every read fails once the bytes run out.
class FrameReader {
public:
    explicit FrameReader(std::string_view bytes) : bytes_(bytes) {}
    template <typename T> bool get(T& value) {
        if (bytes_.size() < sizeof value)
            return false;
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_.remove_prefix(sizeof value);
        return true;
    }
    bool getText(std::string& text) {
        std::uint32_t size = 0;
        if (!get(size) || bytes_.size() < size)
            return false;
        text.assign(bytes_.substr(0, size));
        bytes_.remove_prefix(size);
        return true;
    }
    std::string_view rest() const { return bytes_; }

private:
    std::string_view bytes_;
};

// A record line: its length, its bytes and their CRC, so that a line cut off by a kill is known.
std::string Frame(std::string_view payload) {
    std::string frame;
    Put(frame, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    Put(frame, Crc32(payload));
    return frame;
}

// The payload of the frame at `at`, which then moves past it; none when the frame is cut off or damaged.
std::optional<std::string_view> NextFrame(std::string_view bytes, std::size_t& at) {
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    if (bytes.size() - at < sizeof size)
        return std::nullopt;
    std::memcpy(&size, bytes.data() + at, sizeof size);
    if (bytes.size() - at - sizeof size < std::uint64_t{size} + sizeof crc)
        return std::nullopt;
    auto payload = bytes.substr(at + sizeof size, size);
    std::memcpy(&crc, bytes.data() + at + sizeof size + size, sizeof crc);
    if (Crc32(payload) != crc)
        return std::nullopt;
    at += sizeof size + size + sizeof crc;
    return payload;
}

void WriteAll(int fd, const void* data, std::size_t size, std::int64_t offset,
              const std::filesystem::path& path) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = offset >= 0 ? ::pwrite(fd, bytes, size, offset) : ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError("Cannot write", path, errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        if (offset >= 0)
            offset += written;
    }
}

std::mutex registryMutex;
std::map<std::filesystem::path, std::weak_ptr<InPlaceStore>>& Registry() {
    static auto* stores = new std::map<std::filesystem::path, std::weak_ptr<InPlaceStore>>;
    return *stores;
}

} // namespace

std::shared_ptr<InPlaceStore> InPlaceStore::Open(const std::filesystem::path& partFolder) {
    std::lock_guard lock(registryMutex);
    auto& stores = Registry();
    for (auto it = stores.begin(); it != stores.end();)
        it = it->second.expired() ? stores.erase(it) : std::next(it);
    if (auto found = stores.find(partFolder); found != stores.end())
        if (auto store = found->second.lock()) {
            std::lock_guard storeLock(store->mutex_);
            if (!store->removed_)
                return store;
        }
    std::shared_ptr<InPlaceStore> store(new InPlaceStore(partFolder));
    store->load();
    stores[partFolder] = store;
    return store;
}

InPlaceStore::InPlaceStore(std::filesystem::path partFolder) : folder_(std::move(partFolder)) {}

InPlaceStore::~InPlaceStore() {
    closeFiles();
}

bool InPlaceStore::IsStoreFile(const std::filesystem::path& file) {
    auto name = file.filename().string();
    return name == kDataName || name.rfind(kRecordName, 0) == 0;
}

void InPlaceStore::closeFiles() {
    if (dataFd_ >= 0)
        ::close(dataFd_);
    if (recordFd_ >= 0)
        ::close(recordFd_);
    dataFd_ = recordFd_ = -1;
}

void InPlaceStore::load() {
    const auto dataPath = folder_ / kDataName;
    const auto recordPath = folder_ / kRecordName;
    std::error_code error;
    auto forget = [&] {
        std::filesystem::remove(dataPath, error);
        std::filesystem::remove(recordPath, error);
        placed_.clear();
        ranges_.clear();
        name_.clear();
        fileSize_ = -1;
    };
    if (!std::filesystem::exists(recordPath, error)) {
        std::filesystem::remove(dataPath, error); // written by a run killed before its first record
        return;
    }
    std::string bytes;
    try {
        bytes = ReadWholeFile(recordPath);
    } catch (const FileError&) {
        forget();
        return;
    }
    std::size_t at = 0;
    auto header = NextFrame(bytes, at);
    FrameReader headerReader(header.value_or(std::string_view{}));
    char kind = 0;
    if (!header || !headerReader.get(kind) || kind != kHeaderFrame || !headerReader.get(fileSize_)) {
        forget();
        return;
    }
    name_ = headerReader.rest();
    auto dataSize = std::filesystem::file_size(dataPath, error);
    if (error || name_.empty() || fileSize_ < 1 || dataSize != static_cast<std::uintmax_t>(fileSize_)) {
        forget();
        return;
    }
    std::size_t valid = at;
    while (auto payload = NextFrame(bytes, at)) {
        FrameReader reader(*payload);
        Placed article;
        if (!reader.get(kind) || kind != kArticleFrame || !reader.get(article.begin) ||
            !reader.get(article.end) || !reader.get(article.part) || !reader.get(article.crc) ||
            !reader.getText(article.beginLine) || !reader.getText(article.partLine) ||
            !reader.getText(article.endLine))
            break;
        valid = at;
        std::string messageId(reader.rest());
        if (article.begin < 1 || article.end < article.begin || article.end > fileSize_ ||
            placed_.count(messageId))
            continue;
        ranges_[article.begin] = article.end;
        placed_.emplace(std::move(messageId), std::move(article));
    }
    dataFd_ = ::open(dataPath.c_str(), O_RDWR | O_CLOEXEC);
    recordFd_ = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // What a kill cut off is dropped, so that the next line follows a whole one.
    if (dataFd_ < 0 || recordFd_ < 0 || ::ftruncate(recordFd_, static_cast<off_t>(valid)) != 0) {
        closeFiles();
        forget();
    }
}

void InPlaceStore::create(const YEncArticle& article) {
    const auto dataPath = folder_ / kDataName;
    dataFd_ = ::open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dataFd_ < 0)
        ThrowFileError("Cannot create", dataPath, errno);
    // Full size at once: the parts land where they belong, and what is missing takes no room.
    if (::ftruncate(dataFd_, static_cast<off_t>(article.fileSize)) != 0)
        ThrowFileError("Cannot size", dataPath, errno);
    std::string header;
    header.push_back(kHeaderFrame);
    Put(header, article.fileSize);
    header.append(article.name);
    const auto recordPath = folder_ / kRecordName;
    WriteFileAtomically(recordPath, Frame(header));
    recordFd_ = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (recordFd_ < 0)
        ThrowFileError("Cannot open", recordPath, errno);
    name_ = article.name;
    fileSize_ = article.fileSize;
}

std::optional<std::int64_t> InPlaceStore::RecordedFileSize(const std::filesystem::path& partFolder) {
    const auto recordPath = partFolder / kRecordName;
    int fd = ::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The header comes first and holds a file name, so a short read has all of it.
    std::string bytes(kHeaderReadBytes, '\0');
    ssize_t got;
    do
        got = ::read(fd, bytes.data(), bytes.size());
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    std::size_t at = 0;
    auto header = NextFrame(bytes, at);
    FrameReader reader(header.value_or(std::string_view{}));
    char kind = 0;
    std::int64_t fileSize = 0;
    if (!header || !reader.get(kind) || kind != kHeaderFrame || !reader.get(fileSize) || fileSize < 1)
        return std::nullopt;
    return fileSize;
}

bool InPlaceStore::Holds(const std::string& messageId) const {
    std::lock_guard lock(mutex_);
    return placed_.count(messageId) > 0;
}

bool InPlaceStore::Empty() const {
    std::lock_guard lock(mutex_);
    return placed_.empty();
}

// The store as the decoder sees it while it decodes one article.
class InPlaceStore::Placement final : public YEncPlacement {
public:
    explicit Placement(InPlaceStore& store) : store_(store), cut_(store.cutRunsAt_.load()) {}
    bool claim(const YEncArticle& article) override { return claimed_ = store_.claim(article); }
    void write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        {
            std::shared_lock files(store_.filesMutex_);
            if (store_.dataFd_ < 0)
                throw FileError("The entry's file was closed: " + (store_.folder_ / kDataName).string());
            WriteAll(store_.dataFd_, data, size, static_cast<std::int64_t>(offset),
                     store_.folder_ / kDataName);
        }
        if (cut_ != 0)
            addToRuns(offset, data, size);
    }
    bool claimed() const { return claimed_; }
    std::vector<CrcRun> takeRuns() { return std::move(runs_); }

private:
    void addToRuns(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const bool continues = !runs_.empty() && runs_.back().offset + runs_.back().size == offset;
            if (!continues || (offset % cut_ == 0 && runs_.back().size != 0))
                runs_.push_back({offset, 0, 0});
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, cut_ - offset % cut_));
            auto& run = runs_.back();
            run.crc = Crc32Update(run.crc, data, take);
            run.size += take;
            data += take;
            offset += take;
            size -= take;
        }
    }

    InPlaceStore& store_;
    const std::uint64_t cut_;
    bool claimed_ = false;
    std::vector<CrcRun> runs_;
};

bool InPlaceStore::Place(const std::string& messageId, std::string_view body,
                         std::vector<std::uint8_t>& scratch) {
    if (Holds(messageId))
        return true;
    Placement placement(*this);
    YEncArticle article;
    try {
        article = ReadYEncArticle(body, scratch, &placement);
        if (article.placeable && placement.claimed()) {
            // The data first: a record line never claims bytes that are not in the file.
            record(messageId, article, placement.takeRuns());
            return true;
        }
    } catch (...) {
        if (placement.claimed())
            release(article);
        throw;
    }
    // What a damaged article wrote lies in a range no record claims: the next article of that range
    // writes over it, and a post that never gets one is joined from part files.
    if (placement.claimed())
        release(article);
    return false;
}

bool InPlaceStore::claim(const YEncArticle& article) {
    std::lock_guard lock(mutex_);
    if (removed_)
        return false;
    if (name_.empty())
        create(article);
    else if (article.name != name_ || article.fileSize != fileSize_)
        return false;
    // Ranges that overlap would make the result depend on which article came last.
    auto next = ranges_.upper_bound(article.end);
    if (next != ranges_.begin() && std::prev(next)->second >= article.begin)
        return false;
    ranges_[article.begin] = article.end; // taken now, so that no other lane takes it meanwhile
    return true;
}

void InPlaceStore::release(const YEncArticle& article) {
    std::lock_guard lock(mutex_);
    ranges_.erase(article.begin);
}

void InPlaceStore::record(const std::string& messageId, const YEncArticle& article,
                          std::vector<CrcRun> runs) {
    Placed placed{article.begin,     article.end,      article.part,    article.crc,
                  article.beginLine, article.partLine, article.endLine, {}};
    // Runs that do not cover the article exactly (a write the decoder split oddly) say nothing.
    std::uint64_t covered = 0;
    for (const auto& run : runs)
        covered += run.size;
    if (!runs.empty() && runs.front().offset + 1 == static_cast<std::uint64_t>(article.begin) &&
        covered == static_cast<std::uint64_t>(article.end - article.begin + 1))
        placed.runs = std::move(runs);
    std::string payload;
    payload.push_back(kArticleFrame);
    Put(payload, placed.begin);
    Put(payload, placed.end);
    Put(payload, placed.part);
    Put(payload, placed.crc);
    PutText(payload, placed.beginLine);
    PutText(payload, placed.partLine);
    PutText(payload, placed.endLine);
    payload.append(messageId);
    auto frame = Frame(payload);
    std::lock_guard lock(mutex_);
    if (removed_)
        return; // the entry ended meanwhile (the old worker of a restarted entry)
    const off_t before = ::lseek(recordFd_, 0, SEEK_END);
    try {
        WriteAll(recordFd_, frame.data(), frame.size(), -1, folder_ / kRecordName);
    } catch (const FileError&) {
        // A line cut short by a full disk would hide every line written after it from the next
        // start: the record ends with the last whole line again.
        if (before >= 0 && ::ftruncate(recordFd_, before) != 0) {
        }
        throw;
    }
    placed_.emplace(messageId, std::move(placed));
}

JoinDecodeResult InPlaceStore::Finish(const std::vector<std::string>& messageIds,
                                      const std::filesystem::path& outputDir) {
    std::lock_guard lock(mutex_);
    // The decoder's count over the same articles in the same order: a file is whole once its last
    // part was seen and as many parts as its highest number; it says so once.
    std::set<std::string_view> seen;
    std::int32_t highestPart = 0;
    std::int32_t partCount = 0;
    bool lastPartSeen = false;
    bool whole = false;
    std::int64_t length = 0;
    for (const auto& messageId : messageIds) {
        if (!seen.insert(messageId).second)
            continue;
        const auto& article = placed_.at(messageId);
        highestPart = std::max(highestPart, article.part);
        ++partCount;
        lastPartSeen = lastPartSeen || article.end == fileSize_;
        whole = whole || (lastPartSeen && partCount == highestPart);
        length = std::max(length, article.end);
    }
    const auto dataPath = folder_ / kDataName;
    std::filesystem::create_directory(outputDir);
    const auto target = outputDir / name_;
    // As long as the decoder's file would be: up to the end of the last part written.
    std::unique_lock files(filesMutex_);
    if (::ftruncate(dataFd_, static_cast<off_t>(length)) != 0)
        ThrowFileError("Cannot size", dataPath, errno);
    try {
        MoveFileIntoPlace(dataPath, target);
    } catch (const FileError&) {
        // Another file system without room for the copy: the store stays as it was, for the
        // entry's next run. What lay beyond `length` no article had written.
        if (::ftruncate(dataFd_, static_cast<off_t>(fileSize_)) != 0) {
        }
        throw;
    }
    closeFiles();
    files.unlock();
    std::error_code error;
    std::filesystem::remove(folder_ / kRecordName, error);
    removed_ = true;

    JoinDecodeResult result;
    result.Finished = true;
    result.Status = whole ? StatusText(QueueState::Complete)
                          : StatusWithReason(QueueState::CorruptWithReason, kReasonIncomplete);
    result.Filename = name_;
    result.Progress = ProgressComplete;
    result.Reports.push_back({result.Status, result.Filename});
    return result;
}

std::optional<std::filesystem::path> InPlaceStore::KeepDamaged(const std::filesystem::path& outputDir) {
    std::lock_guard lock(mutex_);
    if (removed_ || placed_.empty() || dataFd_ < 0)
        return std::nullopt;
    const auto dataPath = folder_ / kDataName;
    std::unique_lock files(filesMutex_);
    if (::ftruncate(dataFd_, static_cast<off_t>(fileSize_)) != 0)
        ThrowFileError("Cannot size", dataPath, errno);
    closeFiles();
    files.unlock();
    std::filesystem::create_directory(outputDir);
    const auto target = DamagedPathOf(outputDir / name_);
    std::error_code error;
    std::filesystem::rename(dataPath, target, error);
    if (error) { // another file system: copied under a name that says it is still coming
        auto copying = target;
        copying += ".tmp";
        std::filesystem::copy_file(dataPath, copying, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(copying, target);
        std::filesystem::remove(dataPath, error);
    }
    std::filesystem::remove(folder_ / kRecordName, error);
    removed_ = true;
    return target;
}

void InPlaceStore::WritePartFile(const std::string& messageId, const std::filesystem::path& partFile) {
    std::lock_guard lock(mutex_);
    const auto& placed = placed_.at(messageId);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(placed.end - placed.begin + 1));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t got = ::pread(dataFd_, data.data() + done, data.size() - done,
                              static_cast<off_t>(placed.begin - 1 + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ThrowFileError("Cannot read", folder_ / kDataName, got < 0 ? errno : EIO);
        done += static_cast<std::size_t>(got);
    }
    YEncArticle lines;
    lines.beginLine = placed.beginLine;
    lines.partLine = placed.partLine;
    lines.endLine = placed.endLine;
    auto article = WriteYEncArticle(lines, data.data(), data.size());
    auto receiving = partFile;
    receiving += ".part-in-place";
    int fd = ::open(receiving.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        ThrowFileError("Cannot create", receiving, errno);
    try {
        WriteAll(fd, article.data(), article.size(), -1, receiving);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    std::filesystem::rename(receiving, partFile);
}

std::vector<CrcRun> InPlaceStore::Runs() const {
    std::lock_guard lock(mutex_);
    std::map<std::int64_t, const Placed*> byBegin;
    for (const auto& [id, placed] : placed_)
        byBegin.emplace(placed.begin, &placed);
    std::vector<CrcRun> runs;
    for (const auto& [begin, placed] : byBegin) {
        if (placed->runs.empty())
            runs.push_back({static_cast<std::uint64_t>(placed->begin - 1),
                            static_cast<std::uint64_t>(placed->end - placed->begin + 1), placed->crc});
        else
            runs.insert(runs.end(), placed->runs.begin(), placed->runs.end());
    }
    return runs;
}

std::optional<std::uint32_t> InPlaceStore::WholeFileCrc() const {
    std::lock_guard lock(mutex_);
    std::map<std::int64_t, const Placed*> byBegin;
    for (const auto& [id, placed] : placed_)
        byBegin.emplace(placed.begin, &placed);
    std::uint32_t crc = 0;
    std::int64_t next = 1;
    for (const auto& [begin, placed] : byBegin) {
        if (begin != next)
            return std::nullopt;
        crc = Crc32Combine(crc, placed->crc, static_cast<std::uint64_t>(placed->end - placed->begin + 1));
        next = placed->end + 1;
    }
    if (next != fileSize_ + 1)
        return std::nullopt;
    return crc;
}

void InPlaceStore::Remove() {
    std::lock_guard lock(mutex_);
    std::unique_lock files(filesMutex_);
    closeFiles();
    files.unlock();
    std::error_code error;
    std::filesystem::remove(folder_ / kDataName, error);
    std::filesystem::remove(folder_ / kRecordName, error);
    placed_.clear();
    ranges_.clear();
    removed_ = true;
}

} // namespace tarvik
