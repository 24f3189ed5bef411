/*
 * Unpacks one archive set into a destination folder with libarchive, writing only through an
 * OutputTree. UnpackArchiveSet builds an Unpacker, whose run first refuses sets with missing
 * volumes, then scans RAR volumes' headers for encryption and CRCs. It does this before reading
 * when the volumes are files, and after reading when they arrive through a VolumeFeed during
 * download. It then opens the archive and passes each entry to entry(). That step refuses bad
 * names, makes hard links and folders at once, writes regular files with writeFile, and keeps
 * symbolic links for makeLinks at the end. Each step writes its outcome into result_, and finish
 * sets the final outcome, undoes the tree when asked, and sends the last progress report.
 */
#include "unpack/Unpack.h"

#include "unpack/OutputTree.h"
#include "unpack/Rar5Headers.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

namespace tarvik::unpack {
namespace {

namespace fs = std::filesystem;

// The block size given to archive_read_open_filenames for reading volume files.
constexpr std::size_t ReadBlockSize = 1 << 20;

// archive_read_free closes the reader and frees it, so an ArchivePtr reset or destroyed ends that
// reader.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
// change.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// libarchive tells of encryption it cannot read only in its messages.
bool SpeaksOfEncryption(const std::string& message) {
    // A case-insensitive search: any message containing one of the three words counts as
    // encryption.
    auto lower = Lower(message);
    return lower.find("encrypt") != std::string::npos || lower.find("passphrase") != std::string::npos ||
           lower.find("password") != std::string::npos;
}

// archive_error_string gives null when no message was set.
std::string ArchiveMessage(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// Divides by 1024 up to TiB. 1023 prints "1023 bytes", 1536 prints "1.5 KiB", and larger values
// stay in TiB. The longest text, a 20-digit count plus " bytes", fits in 32 characters.
std::string ShowBytes(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// An exceeded quota is reported the same way as a full disk.
bool IsDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Keeps references to the set and the options, which must outlive run; each Unpacker is used for
// one run.
class Unpacker {
public:
    Unpacker(const ArchiveSet& set, const fs::path& destination, const UnpackOptions& options)
        : set_(set), destination_(destination), options_(options) {}

    UnpackResult run();

private:
    UnpackResult finish(UnpackOutcome outcome, std::string message);
    bool open();
    bool openFeed();
    // A set read while it downloads: its RAR 5 headers are looked at once every volume was read.
    bool checkRar5AfterReading();
    // Each returns false when the unpack must end; result_ then says why.
    bool entry(archive_entry* entry);
    bool writeFile(archive_entry* entry, const EntryPath& path);
    bool skipData(const std::string& name);
    bool readFailed(int status, const std::string& name);
    void makeLinks();
    void refuse(const std::string& name, std::string reason) {
        result_.refused.push_back({name, std::move(reason)});
    }
    bool stopRequested() const {
        return options_.stop.stop_requested() || (options_.shouldStop && options_.shouldStop());
    }
    void reportProgress(bool last = false);
    std::string diskFullText(std::uint64_t stillNeeded) const;

    const ArchiveSet& set_;
    fs::path destination_;
    const UnpackOptions& options_;
    UnpackResult result_;
    // Made in run only after the volume checks; when it is still empty, finish has nothing to
    // undo.
    std::optional<OutputTree> tree_;
    ArchivePtr archive_;
    // total_ is the volumes' size in bytes (or the feed's expected size), done_ is how far the
    // reader has got, and reported_ is the last value sent to the progress callback.
    std::uint64_t total_ = 0, done_ = 0, reported_ = 0;
    // Entries that were refused or failed are not added, so a hard link pointing at one of them is
    // refused.
    std::set<std::vector<std::string>> files_; // made by this unpack: hard links may point to them
    struct Link {
        std::string name;
        EntryPath path;
        std::string target;
    };
    std::vector<Link> symlinks_; // made last, when every folder of the archive is there
    // RAR 5 files' checksums by name, in archive order, for the data libarchive does not check.
    std::map<std::string, std::deque<std::uint32_t>> rar5Checksums_;
    // Read through a feed: the CRC-32 of every file written, by name in archive order, and whether
    // its data came in order.
    std::map<std::string, std::deque<std::pair<std::uint32_t, bool>>> writtenChecksums_;
};

// The three callbacks pass libarchive's read, seek and skip requests on to the VolumeFeed that
// openFeed sets as the callback data.
la_ssize_t FeedRead(archive*, void* feed, const void** block) {
    return static_cast<VolumeFeed*>(feed)->Read(block);
}
la_int64_t FeedSeek(archive*, void* feed, la_int64_t offset, int whence) {
    return static_cast<VolumeFeed*>(feed)->Seek(offset, whence);
}
la_int64_t FeedSkip(archive*, void* feed, la_int64_t request) {
    return static_cast<VolumeFeed*>(feed)->Skip(request);
}

// Called once at the end. The final progress report goes out even after a failure, and the result
// is moved out.
UnpackResult Unpacker::finish(UnpackOutcome outcome, std::string message) {
    result_.outcome = outcome;
    result_.message = std::move(message);
    if (outcome != UnpackOutcome::Unpacked && options_.undoUnlessUnpacked && tree_) {
        tree_->undo();
        result_.files.clear();
        result_.bytes = 0;
    }
    reportProgress(true);
    return std::move(result_);
}

// All four formats are enabled whatever the set's kind. A volume whose size cannot be read adds
// nothing to the progress total. names keeps the strings alive while the null-terminated pointer
// list is in use.
bool Unpacker::open() {
    archive_.reset(archive_read_new());
    archive_read_support_format_rar(archive_.get());
    archive_read_support_format_rar5(archive_.get());
    archive_read_support_format_7zip(archive_.get());
    archive_read_support_format_zip(archive_.get());
    std::vector<std::string> names;
    for (const auto& v : set_.volumes) {
        names.push_back(v.string());
        std::error_code ec;
        auto size = fs::file_size(v, ec);
        if (!ec)
            total_ += size;
    }
    std::vector<const char*> pointers;
    for (const auto& n : names)
        pointers.push_back(n.c_str());
    pointers.push_back(nullptr);
    return archive_read_open_filenames(archive_.get(), pointers.data(), ReadBlockSize) == ARCHIVE_OK;
}

// Only the formats of the set's kind are enabled. The reader pulls data through the feed, and the
// seek and skip callbacks let it jump within the volumes.
bool Unpacker::openFeed() {
    archive_.reset(archive_read_new());
    switch (set_.kind) {
    case ArchiveKind::Rar:
        archive_read_support_format_rar(archive_.get());
        archive_read_support_format_rar5(archive_.get());
        break;
    case ArchiveKind::SevenZip:
        archive_read_support_format_7zip(archive_.get());
        break;
    case ArchiveKind::Zip:
        archive_read_support_format_zip(archive_.get());
        break;
    }
    auto* a = archive_.get();
    archive_read_set_read_callback(a, FeedRead);
    archive_read_set_seek_callback(a, FeedSeek);
    archive_read_set_skip_callback(a, FeedSkip);
    archive_read_set_callback_data(a, options_.feed);
    return archive_read_open1(a) == ARCHIVE_OK;
}

// Matches each header CRC against the front entry of the queue for that file name, so a name that
// occurs twice is compared first with first. Files whose data came with holes or out of order are
// passed over. Encryption found this late still sets Encrypted, and run then undoes what was
// written.
bool Unpacker::checkRar5AfterReading() {
    for (const auto& volume : set_.volumes) {
        auto headers = ScanRar5Volume(volume);
        if (headers.any()) {
            result_.outcome = UnpackOutcome::Encrypted;
            result_.message = EncryptedArchiveText;
            return false;
        }
        for (const auto& c : headers.checksums) {
            auto it = writtenChecksums_.find(c.name);
            if (it == writtenChecksums_.end() || it->second.empty())
                continue;
            const auto [crc, inOrder] = it->second.front();
            it->second.pop_front();
            if (inOrder && crc != c.crc) {
                result_.outcome = UnpackOutcome::Damaged;
                result_.message = "damaged archive: checksum error (" + c.name + ")";
                return false;
            }
        }
    }
    return true;
}

// archive_filter_bytes with index -1 gives the raw bytes read from the input. done_ is capped at
// total_ and never goes down. Reports are sent every thousandth of the total: for 500000000 bytes,
// every 500000 bytes; for a total under 1000, every byte.
void Unpacker::reportProgress(bool last) {
    if (!options_.progress)
        return;
    if (options_.feed)
        total_ = std::max(total_, options_.feed->ExpectedSize());
    if (archive_) {
        auto position = archive_filter_bytes(archive_.get(), -1);
        if (position > 0)
            done_ = std::max(done_, std::min<std::uint64_t>(static_cast<std::uint64_t>(position), total_));
    }
    // A successful end, including one with refused entries, reports the full total even if the
    // reader's count fell short of it.
    if (last && (result_.outcome == UnpackOutcome::Unpacked || result_.outcome == UnpackOutcome::Refused))
        done_ = total_;
    const std::uint64_t step = std::max<std::uint64_t>(total_ / 1000, 1);
    if (last || done_ >= reported_ + step) {
        reported_ = done_;
        options_.progress(done_, total_);
    }
}

std::string Unpacker::diskFullText(std::uint64_t stillNeeded) const {
    // 0 means the amount still needed is not known.
    if (stillNeeded == 0)
        return "disk full: no room left in " + destination_.string();
    return "disk full: at least " + ShowBytes(stillNeeded) + " more needed in " + destination_.string();
}

// Returns false in every case. libarchive's encryption flag counts only when above 0, since a
// negative value means it does not know.
bool Unpacker::readFailed(int status, const std::string& name) {
    auto message = ArchiveMessage(archive_.get());
    if (SpeaksOfEncryption(message) || archive_read_has_encrypted_entries(archive_.get()) > 0) {
        result_.outcome = UnpackOutcome::Encrypted;
        result_.message = EncryptedArchiveText;
    } else {
        result_.outcome = UnpackOutcome::Damaged;
        result_.message = "damaged archive: " + message + (name.empty() ? "" : " (" + name + ")");
    }
    (void)status;
    return false;
}

bool Unpacker::skipData(const std::string& name) {
    // Folders and links have no data to read (libarchive's RAR 5 reader fails when asked for it);
    // a refused file's data is passed over, which a solid archive still decompresses.
    int r = archive_read_data_skip(archive_.get());
    // A failed skip is judged like any read failure: either encrypted or damaged.
    if (r != ARCHIVE_OK)
        return readFailed(r, name);
    reportProgress();
    return true;
}

// The data goes into a temporary in the root, block by block at each block's offset, so the gaps
// of a sparse file stay holes. The file then gets its CRC check, its final size, a close, and a
// rename into place. Any execute bit gives 0755, anything else 0644; setuid and other bits are
// dropped.
bool Unpacker::writeFile(archive_entry* entry, const EntryPath& path) {
    const std::string name = path.joined();
    TreeError error;
    std::string temporary;
    unsigned mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    Fd fd = tree_->createTemporary(temporary, mode, error);
    if (!fd) {
        result_.outcome = IsDiskFull(error.error) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed;
        result_.message = IsDiskFull(error.error) ? diskFullText(0) : "unpack failed: " + error.text;
        return false;
    }
    const bool sizeKnown = archive_entry_size_is_set(entry) != 0;
    // An unknown size counts as 0, and a negative size is clamped to 0.
    const auto size =
        sizeKnown ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    std::uint64_t end = 0;
    const void* block;
    std::size_t length;
    la_int64_t offset;
    std::optional<std::uint32_t> expectedCrc;
    // Takes the next CRC queued for this name, so files of the same name use their checksums in
    // archive order.
    if (auto it = rar5Checksums_.find(archive_entry_pathname(entry));
        it != rar5Checksums_.end() && !it->second.empty()) {
        expectedCrc = it->second.front();
        it->second.pop_front();
    }
    // A RAR set read through a feed has not had its headers scanned yet, so CRCs are recorded here
    // for checkRar5AfterReading.
    const bool checkLater = options_.feed && set_.kind == ArchiveKind::Rar;
    uLong crc = ::crc32(0L, nullptr, 0);
    bool inOrder = true; // a checksum over data that came with holes or out of order says nothing
    auto fail = [&](UnpackOutcome outcome, std::string message) {
        fd = Fd();
        tree_->removeTemporary(temporary);
        result_.outcome = outcome;
        result_.message = std::move(message);
        return false;
    };
    for (;;) {
        if (stopRequested())
            return fail(UnpackOutcome::Stopped, UnpackStoppedText);
        int r = archive_read_data_block(archive_.get(), &block, &length, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            readFailed(r, name);
            return fail(result_.outcome, result_.message);
        }
        auto at = static_cast<std::uint64_t>(std::max<la_int64_t>(0, offset));
        const char* bytes = static_cast<const char*>(block);
        if (expectedCrc || checkLater) {
            // For example, blocks at 0 (100 bytes) and then at 100 keep inOrder true; a block at
            // 200 after an end of 100 leaves a hole and makes it false.
            inOrder = inOrder && at == end;
            crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length));
        }
        std::size_t written = 0;
        // Stored data straight from a volume file: the system copies it without passing it
        // through this process (several times faster than writing it from here).
        auto place = options_.feed ? options_.feed->PlaceOf(block, length) : std::nullopt;
        while (written < length) {
            ssize_t n;
            if (place) {
                auto from = static_cast<loff_t>(place->offset + written);
                auto to = static_cast<loff_t>(at + written);
                n = ::copy_file_range(place->file, &from, fd.get(), &to, length - written, 0);
                // Any other error drops to pwrite for the rest of this block; disk full falls
                // through and is reported below.
                if (n < 0 && errno != EINTR && !IsDiskFull(errno)) {
                    place.reset(); // not between these files: written from here
                    continue;
                }
            } else {
                n = ::pwrite(fd.get(), bytes + written, length - written, static_cast<off_t>(at + written));
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that moves no bytes is treated as a full disk.
                int e = n < 0 ? errno : ENOSPC;
                if (IsDiskFull(e)) {
                    // Example: a 10 MiB file failing at 4 MiB reports "at least 6.0 MiB more
                    // needed".
                    auto have = at + written;
                    return fail(UnpackOutcome::DiskFull, diskFullText(size > have ? size - have : 0));
                }
                return fail(UnpackOutcome::Failed,
                            "unpack failed: cannot write " + name + ": " + std::strerror(e));
            }
            written += static_cast<std::size_t>(n);
        }
        // end is the highest byte written so far; the blocks are not assumed to arrive in order.
        end = std::max<std::uint64_t>(end, at + length);
        reportProgress();
    }
    if (checkLater)
        writtenChecksums_[archive_entry_pathname(entry)].emplace_back(static_cast<std::uint32_t>(crc),
                                                                      inOrder);
    // A mismatch counts only when the data came in order, since otherwise the CRC was not taken
    // over the file as it stands.
    if (expectedCrc && inOrder && static_cast<std::uint32_t>(crc) != *expectedCrc)
        return fail(UnpackOutcome::Damaged, "damaged archive: checksum error (" + name + ")");
    // A sparse file's hole at the end.
    if (sizeKnown && size > end && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return fail(IsDiskFull(errno) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed,
                    IsDiskFull(errno) ? diskFullText(size - end)
                                      : "unpack failed: " + std::string(std::strerror(errno)));
    // A write error that is only reported at close is caught here. release() keeps the Fd
    // destructor from closing the descriptor a second time.
    if (::close(fd.release()) != 0) {
        int e = errno;
        tree_->removeTemporary(temporary);
        result_.outcome = IsDiskFull(e) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed;
        result_.message = IsDiskFull(e) ? diskFullText(0) : "unpack failed: cannot write " + name;
        return false;
    }
    // A link or a file where a folder should be refuses only this entry, and the unpack goes on;
    // any other error ends it.
    if (!tree_->placeFile(temporary, path.parts, error)) {
        tree_->removeTemporary(temporary);
        if (error.error == ELOOP || error.error == ENOTDIR) {
            refuse(archive_entry_pathname(entry), error.text);
            return true;
        }
        result_.outcome = IsDiskFull(error.error) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed;
        result_.message = IsDiskFull(error.error) ? diskFullText(0) : "unpack failed: " + error.text;
        return false;
    }
    // Recorded as a possible hard-link target. The byte count takes the larger of the declared
    // size and the written end.
    files_.insert(path.parts);
    result_.files.push_back(name);
    result_.bytes += std::max(size, end);
    return true;
}

// The UTF-8 name is preferred and the raw name is the fallback; with neither, the name is "",
// which CheckEntryPath refuses. Any sign of encryption ends the whole unpack instead of refusing
// one entry.
bool Unpacker::entry(archive_entry* entry) {
    const char* rawName = archive_entry_pathname_utf8(entry);
    if (!rawName)
        rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    if (archive_entry_is_encrypted(entry) || archive_read_has_encrypted_entries(archive_.get()) > 0) {
        result_.outcome = UnpackOutcome::Encrypted;
        result_.message = EncryptedArchiveText;
        return false;
    }
    auto path = CheckEntryPath(name);
    if (!path.refusal.empty()) {
        refuse(name, path.refusal);
        return skipData(name);
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = CheckEntryPath(hardlink);
        // The target must be a file this unpack placed. Hard links are not added to files_, so a
        // link to a link is refused.
        if (!target.refusal.empty() || !files_.count(target.parts)) {
            refuse(name, "link target leaves the folder");
            return skipData(name);
        }
        TreeError error;
        if (!tree_->makeHardlink(path.parts, target.parts, error))
            refuse(name, error.text);
        return skipData(name);
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return writeFile(entry, path);
    // A folder entry creates every missing folder on its path and records them for undo.
    case AE_IFDIR: {
        TreeError error;
        if (!tree_->openFolder(path.parts, true, error)) {
            if (error.error == ELOOP || error.error == ENOTDIR) {
                refuse(name, error.text);
            } else {
                result_.outcome = IsDiskFull(error.error) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed;
                result_.message = IsDiskFull(error.error) ? diskFullText(0) : "unpack failed: " + error.text;
                return false;
            }
        }
        return skipData(name);
    }
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // A missing target is kept as "", which LinkTargetStaysInside refuses later. Deferring
        // links keeps one from standing where a later folder entry needs to go, which openFolder
        // would refuse.
        symlinks_.push_back({name, path, target ? target : ""});
        return skipData(name);
    }
    default:
        refuse(name, "not a file, folder or link");
        return skipData(name);
    }
}

// The list holds every link of the archive, so a target that passes through any of them is
// refused.
void Unpacker::makeLinks() {
    std::vector<std::vector<std::string>> all;
    for (const auto& link : symlinks_)
        all.push_back(link.path.parts);
    for (const auto& link : symlinks_) {
        if (!LinkTargetStaysInside(link.path.parts, link.target, all)) {
            refuse(link.name, "link target leaves the folder");
            continue;
        }
        TreeError error;
        // One that cannot be made (a folder of that name is there) is left out: the files are whole.
        tree_->makeSymlink(link.path.parts, link.target, error);
    }
}

UnpackResult Unpacker::run() {
    if (!set_.missingVolumes.empty()) {
        std::string names;
        for (const auto& m : set_.missingVolumes)
            names += (names.empty() ? "" : ", ") + m;
        return finish(UnpackOutcome::Failed, "missing volume: " + names);
    }
    // For RAR volumes on disk, encryption is checked before anything is written, and the CRCs are
    // queued by file name. Volumes that are not RAR 5 give an empty scan.
    if (set_.kind == ArchiveKind::Rar && !options_.feed)
        for (const auto& volume : set_.volumes) {
            auto headers = ScanRar5Volume(volume);
            if (headers.any())
                return finish(UnpackOutcome::Encrypted, EncryptedArchiveText);
            for (auto& c : headers.checksums)
                rar5Checksums_[c.name].push_back(c.crc);
        }
    std::error_code existsEc;
    // Remembered so that an encrypted result removes the destination folder if this run made it;
    // rmdir only removes it when it is empty.
    const bool destinationWasThere = fs::exists(destination_, existsEc);
    try {
        tree_.emplace(destination_);
    } catch (const fs::filesystem_error& e) {
        return finish(IsDiskFull(e.code().value()) ? UnpackOutcome::DiskFull : UnpackOutcome::Failed,
                      IsDiskFull(e.code().value())
                          ? diskFullText(0)
                          : "unpack failed: cannot make the folder " + destination_.string());
    }
    // Clears temporaries left by killed unpacks before new ones are written.
    tree_->removeStaleTemporaries();
    if (!(options_.feed ? openFeed() : open())) {
        // readFailed sorts an open failure into Encrypted or Damaged.
        readFailed(ARCHIVE_FATAL, "");
        return finish(result_.outcome, result_.message);
    }
    // Stays Unpacked unless a step replaces it; each step that ends the unpack returns false,
    // which breaks the loop.
    result_.outcome = UnpackOutcome::Unpacked;
    for (;;) {
        if (stopRequested())
            return finish(UnpackOutcome::Stopped, UnpackStoppedText);
        archive_entry* e = nullptr;
        int r = archive_read_next_header(archive_.get(), &e);
        if (r == ARCHIVE_EOF)
            break;
        // OK and WARN go on; FAILED and FATAL end the reading.
        if (r < ARCHIVE_WARN) {
            readFailed(r, "");
            break;
        }
        if (!entry(e))
            break;
    }
    // Volumes past the archive's end, or a reader that stopped short, say the set is not what it seems.
    if (result_.outcome == UnpackOutcome::Unpacked && options_.feed && !options_.feed->AllReady()) {
        result_.outcome = UnpackOutcome::Damaged;
        result_.message = "damaged archive: it ends before its last volume";
    }
    // Runs only when nothing has failed so far, so the files it checks are all written.
    if (result_.outcome == UnpackOutcome::Unpacked && options_.feed && set_.kind == ArchiveKind::Rar)
        checkRar5AfterReading();
    // An encrypted archive is undone even when undoUnlessUnpacked is off; made_ is cleared, so a
    // second undo in finish removes nothing.
    if (result_.outcome == UnpackOutcome::Encrypted) {
        tree_->undo();
        if (!destinationWasThere)
            ::rmdir(destination_.c_str());
        result_.files.clear();
        result_.bytes = 0;
        return finish(UnpackOutcome::Encrypted, EncryptedArchiveText);
    }
    // Other failures keep what was written unless undoUnlessUnpacked asks finish to remove it.
    if (result_.outcome != UnpackOutcome::Unpacked)
        return finish(result_.outcome, result_.message);
    // Links are made only after every entry has been read without failure.
    makeLinks();
    // Example: three refusals give "3 of the archive's entries refused", and the files that were
    // written stay.
    if (!result_.refused.empty())
        return finish(UnpackOutcome::Refused,
                      std::to_string(result_.refused.size()) + " of the archive's entries refused");
    return finish(UnpackOutcome::Unpacked, "unpacked");
}

} // namespace

UnpackResult UnpackArchiveSet(const ArchiveSet& set, const fs::path& destination,
                              const UnpackOptions& options) {
    return Unpacker(set, destination, options).run();
}

// The name after the switch covers values outside the enumeration.
const char* UnpackOutcomeName(UnpackOutcome outcome) {
    switch (outcome) {
    case UnpackOutcome::Unpacked:
        return "unpacked";
    case UnpackOutcome::Refused:
        return "refused";
    case UnpackOutcome::Encrypted:
        return "encrypted";
    case UnpackOutcome::Damaged:
        return "damaged";
    case UnpackOutcome::DiskFull:
        return "disk full";
    case UnpackOutcome::Stopped:
        return "stopped";
    case UnpackOutcome::Failed:
        return "failed";
    }
    return "failed";
}

} // namespace tarvik::unpack
