#include "par2/Par2Verify.h"

#include "core/util/SafePath.h"
#include "decoding/Crc32.h"
#include "par2/FileReader.h"
#include "par2/QuickVerify.h"
#include "par2/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdio.h>
#include <unistd.h>

namespace tarvik::par2 {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::size_t kFirstBlock = 16384;

class Fd {
public:
    explicit Fd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint32_t CrcWithZeros(std::uint32_t crc, std::uint64_t zeros) {
    static const std::vector<char> kZeros(1 << 16);
    while (zeros > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, kZeros.size()));
        crc = Crc32Update(crc, kZeros.data(), n);
        zeros -= n;
    }
    return crc;
}

void Md5Zeros(Md5& md5, std::uint64_t zeros) {
    static const std::vector<char> kZeros(1 << 16);
    while (zeros > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, kZeros.size()));
        md5.update(kZeros.data(), n);
        zeros -= n;
    }
}

std::optional<Md5Digest> First16kMd5(const std::filesystem::path& path) {
    Fd fd(path);
    if (fd.get() < 0)
        return std::nullopt;
    std::vector<char> block(kFirstBlock);
    auto n = ReadAt(fd.get(), 0, block.data(), block.size());
    return Md5Of(block.data(), n);
}

bool IsRecoveryFileName(const std::filesystem::path& path) {
    auto ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".par2";
}

// Whether slice `index` of the open file holds its bytes: its CRC-32 and MD5 as the set has them.
bool SliceIsSound(int fd, const SetFile& file, std::uint64_t sliceSize, std::size_t index) {
    const std::uint64_t start = index * sliceSize;
    const std::uint64_t bytes = std::min(sliceSize, file.description.length - start);
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kReadBlock)));
    Md5 md5;
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    while (done < bytes) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        if (ReadAt(fd, start + done, block.data(), n) != n)
            return false;
        crc = Crc32Update(crc, block.data(), n);
        md5.update(block.data(), n);
        done += n;
    }
    Md5Zeros(md5, sliceSize - bytes);
    return CrcWithZeros(crc, sliceSize - bytes) == file.slices[index].crc &&
           md5.finish() == file.slices[index].md5;
}

// Whether the CRC runs that the file's download noted, with a read of only the slices they say
// nothing of (articles placed before the set's slice size was known), show every slice sound; the
// file being as long as the set says. False sends the file to the whole read.
bool IntactByRuns(const std::filesystem::path& path, const SetFile& file, std::uint64_t sliceSize,
                  const KnownCrcRuns& known, const std::stop_token& stop) {
    if (!known || file.description.length == 0)
        return false;
    auto runs = known(path);
    if (!runs)
        return false;
    std::error_code error;
    if (std::filesystem::file_size(path, error) != file.description.length || error)
        return false;
    const auto crcs = SliceCrcsFromArticles(*runs, sliceSize, file.description.length);
    if (crcs.size() != file.slices.size())
        return false;
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < crcs.size(); ++i) {
        if (!crcs[i])
            unknown.push_back(i);
        else if (*crcs[i] != file.slices[i].crc)
            return false; // damaged: the whole read finds out where
    }
    if (unknown.size() == crcs.size())
        return false;
    if (unknown.empty())
        return true;
    Fd fd(path);
    if (fd.get() < 0)
        return false;
    for (auto index : unknown)
        if (stop.stop_requested() || !SliceIsSound(fd.get(), file, sliceSize, index))
            return false;
    return true;
}

} // namespace

std::uint32_t FileVerdict::badSlices() const {
    return static_cast<std::uint32_t>(std::count(goodSlices.begin(), goodSlices.end(), false));
}

bool VerifyResult::intact() const {
    return std::all_of(files.begin(), files.end(),
                       [](const FileVerdict& v) { return v.state == FileState::Intact; });
}

FileCheck CheckFile(const std::filesystem::path& path, const SetFile& file, std::uint64_t sliceSize,
                    const std::function<void(std::uint64_t)>& advanced, std::stop_token stop) {
    FileCheck check;
    const auto length = file.description.length;
    const std::size_t sliceCount = file.slices.size();
    check.goodSlices.assign(sliceCount, false);
    Fd fd(path);
    if (fd.get() < 0)
        return check;
    auto size = static_cast<std::uint64_t>(::lseek(fd.get(), 0, SEEK_END));

    // One pass: the whole file's MD5 and every slice's CRC; slice MD5s only where needed.
    Md5 whole;
    std::vector<bool> crcGood(sliceCount, false);
    std::vector<char> block(kReadBlock);
    std::uint64_t readable = std::min(size, length);
    std::uint64_t pos = 0;
    std::size_t slice = 0;
    std::uint64_t inSlice = 0;
    std::uint32_t crc = 0;
    while (pos < readable) {
        if (stop.stop_requested())
            return check;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), readable - pos));
        auto got = ReadAt(fd.get(), pos, block.data(), want);
        if (got == 0)
            break;
        whole.update(block.data(), got);
        std::size_t at = 0;
        while (at < got) {
            std::uint64_t sliceBytes = std::min(sliceSize, length - slice * sliceSize);
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(got - at, sliceBytes - inSlice));
            crc = Crc32Update(crc, block.data() + at, take);
            at += take;
            inSlice += take;
            if (inSlice == sliceBytes) {
                crcGood[slice] = CrcWithZeros(crc, sliceSize - sliceBytes) == file.slices[slice].crc;
                ++slice;
                inSlice = 0;
                crc = 0;
            }
        }
        pos += got;
        if (advanced)
            advanced(got);
    }
    if (pos == length && size == length && whole.finish() == file.description.fileMd5) {
        check.exact = true;
        check.goodSlices.assign(sliceCount, true);
        return check;
    }
    std::vector<char> sliceData;
    for (std::size_t i = 0; i < sliceCount; ++i) {
        if (!crcGood[i])
            continue;
        std::uint64_t start = i * sliceSize;
        auto bytes = static_cast<std::size_t>(std::min(sliceSize, length - start));
        sliceData.resize(std::min<std::size_t>(bytes, kReadBlock));
        Md5 md5;
        std::size_t done = 0;
        while (done < bytes) {
            auto n = std::min(sliceData.size(), bytes - done);
            if (ReadAt(fd.get(), start + done, sliceData.data(), n) != n)
                break;
            md5.update(sliceData.data(), n);
            done += n;
        }
        if (done != bytes)
            continue;
        Md5Zeros(md5, sliceSize - bytes);
        check.goodSlices[i] = md5.finish() == file.slices[i].md5;
    }
    return check;
}

VerifyResult VerifySet(const Par2Set& set, const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& ignored, const Par2Progress& progress,
                       const KnownCrcRuns& known, std::stop_token stop) {
    VerifyResult result;
    result.files.resize(set.files.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        auto& v = result.files[i];
        v.file = i;
        v.name = SafePathComponent(set.files[i].description.name);
        total += set.files[i].description.length;
    }
    std::atomic<std::uint64_t> done{0};
    std::mutex progressMutex;
    auto advanced = [&](std::uint64_t bytes) {
        auto now = done += bytes;
        if (progress) {
            std::lock_guard lock(progressMutex);
            progress("verifying", now, total);
        }
    };

    std::atomic<std::size_t> fromRuns{0};
    auto checkAll = [&](const std::vector<std::size_t>& which) {
        WorkerPool pool(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                              std::max<std::size_t>(1, which.size())));
        std::atomic<std::size_t> next{0};
        pool.run([&](std::size_t) {
            for (std::size_t k; (k = next++) < which.size() && !stop.stop_requested();) {
                auto& v = result.files[which[k]];
                const auto& file = set.files[v.file];
                if (IntactByRuns(v.at, file, set.sliceSize, known, stop)) {
                    v.goodSlices.assign(file.slices.size(), true);
                    v.state = FileState::Intact;
                    ++fromRuns;
                    advanced(file.description.length);
                    continue;
                }
                auto check = CheckFile(v.at, file, set.sliceSize, advanced, stop);
                v.goodSlices = std::move(check.goodSlices);
                v.state = check.exact ? FileState::Intact : FileState::Damaged;
            }
        });
    };

    std::vector<std::size_t> present;
    std::set<std::filesystem::path> taken;
    for (auto& v : result.files) {
        auto path = folder / v.name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            v.at = path;
            present.push_back(v.file);
            taken.insert(path);
        } else {
            v.goodSlices.assign(set.files[v.file].slices.size(), false);
        }
    }
    checkAll(present);

    // Missing files may be here under other names, as obfuscated posts have them.
    std::vector<std::size_t> lookFor;
    for (auto& v : result.files)
        if (v.at.empty() && set.files[v.file].description.length > 0)
            lookFor.push_back(v.file);
    if (!lookFor.empty()) {
        std::set<std::filesystem::path> skip(ignored.begin(), ignored.end());
        for (const auto& p : ignored) {
            std::error_code ec;
            auto canonical = std::filesystem::weakly_canonical(p, ec);
            if (!ec)
                skip.insert(canonical);
        }
        std::vector<std::size_t> found;
        std::vector<std::pair<std::filesystem::path, std::uint64_t>> unmatched;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code fileEc;
            if (!entry.is_regular_file(fileEc) || taken.count(entry.path()) || skip.count(entry.path()) ||
                IsRecoveryFileName(entry.path()))
                continue;
            auto canonical = std::filesystem::weakly_canonical(entry.path(), fileEc);
            if (!fileEc && skip.count(canonical))
                continue;
            auto size = entry.file_size(fileEc);
            if (fileEc)
                continue;
            std::optional<Md5Digest> head;
            bool matched = false;
            for (auto it = lookFor.begin(); it != lookFor.end(); ++it) {
                const auto& d = set.files[*it].description;
                if (d.length != size)
                    continue;
                if (!head)
                    head = First16kMd5(entry.path());
                if (head && *head == d.first16kMd5) {
                    auto& v = result.files[*it];
                    v.at = entry.path();
                    v.underOtherName = true;
                    found.push_back(*it);
                    lookFor.erase(it);
                    matched = true;
                    break;
                }
            }
            if (!matched)
                unmatched.emplace_back(entry.path(), size);
        }
        checkAll(found);

        // A lost first article leaves a renamed file without its first 16 KiB; one of the right
        // length that holds any of the file's slices is taken for it.
        for (auto index : lookFor) {
            const auto& file = set.files[index];
            for (auto it = unmatched.begin(); it != unmatched.end(); ++it) {
                if (it->second != file.description.length)
                    continue;
                if (stop.stop_requested())
                    break;
                auto check = CheckFile(it->first, file, set.sliceSize, advanced, stop);
                if (std::find(check.goodSlices.begin(), check.goodSlices.end(), true) ==
                    check.goodSlices.end())
                    continue;
                auto& v = result.files[index];
                v.at = it->first;
                v.underOtherName = true;
                v.state = check.exact ? FileState::Intact : FileState::Damaged;
                v.goodSlices = std::move(check.goodSlices);
                unmatched.erase(it);
                break;
            }
        }
    }
    for (auto& v : result.files)
        result.missingSlices += v.badSlices();
    result.verifiedFromRuns = fromRuns;
    return result;
}

void RenameFoundFiles(VerifyResult& result, const std::filesystem::path& folder,
                      const std::function<void(const FileVerdict&, const std::filesystem::path&)>& renamed) {
    for (auto& v : result.files) {
        if (!v.underOtherName || v.state != FileState::Intact)
            continue;
        auto target = folder / v.name;
        // Never over another file, even one that appeared since the check.
        if (::renameat2(AT_FDCWD, v.at.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            continue;
        auto from = v.at;
        v.at = target;
        v.underOtherName = false;
        if (renamed)
            renamed(v, from);
    }
}

} // namespace tarvik::par2
