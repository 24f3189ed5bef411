// Recovery files come from the network: every length and count in them is checked against what
// the file can hold before anything is allocated, and a packet whose MD5 does not match is passed
// over (a damaged volume must not stop a repair that other volumes can do).
#include "par2/FileReader.h"
#include "par2/Par2Set.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace tarvik::par2 {
namespace {

// Every packet starts with these 8 bytes; a scan that loses step searches for them to find the
// next packet.
constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
// Header as scan reads it: magic at 0, packet length at 8, packet MD5 at 16, set id at 32, type at
// 48.
constexpr std::size_t kHeaderSize = 64;
// Larger than any index packet a set of 32768 slices needs; recovery packets are never read whole.
constexpr std::uint64_t kMaxIndexPacket = 8u << 20;

constexpr char kMainType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'M', 'a', 'i', 'n', 0, 0, 0, 0};
constexpr char kFileDescType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                    'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
constexpr char kSliceChecksumType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                         'I', 'F', 'S', 'C', 0,   0,   0,   0};
constexpr char kRecoveryType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                    'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
constexpr char kCreatorType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                   'C', 'r', 'e', 'a', 't', 'o', 'r', 0};

// The loop starts at the last byte so that it ends up most significant: bytes {0x10, 0x02} give
// 0x0210.
std::uint64_t ReadLe(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

Md5Digest DigestAt(const std::uint8_t* p) {
    Md5Digest d{};
    std::memcpy(d.data(), p, d.size());
    return d;
}

// The bytes of one recovery file, read at any offset.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to `count` bytes at `offset`; returns how many were read.
    virtual std::size_t read(std::uint64_t offset, void* out, std::size_t count) const = 0;
};

// Takes the size once from the end position; copying is deleted so that only one destructor closes
// the descriptor.
class FileSource : public Source {
public:
    explicit FileSource(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0)
            throw Par2Error("cannot open " + path.string() + ": " + std::strerror(errno));
        size_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t offset, void* out, std::size_t count) const override {
        return ReadAt(fd_, offset, out, count);
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Holds a reference, so the string must outlive the source; reads are clipped at the end, and an
// offset at or past it reads nothing.
class MemorySource : public Source {
public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (offset >= bytes_.size())
            return 0;
        std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }

private:
    const std::string& bytes_;
};

// Everything seen of one set so far.
struct SetPackets {
    std::optional<std::vector<std::uint8_t>> mainBody;
    std::map<Md5Digest, FileDescription> descriptions;
    // Keyed by file id; for descriptions and checksums the first packet per id is kept, while each
    // later creator packet replaces the creator.
    std::map<Md5Digest, std::vector<SliceChecksum>> checksums;
    // Keyed by exponent, located but not yet checked against their MD5; the first packet seen per
    // exponent is kept.
    std::map<std::uint32_t, RecoverySliceRef> recovery;
    std::string creator;
};

class PacketGatherer {
public:
    // Walks packet by packet; a header without the magic, with an impossible length, or whose
    // checks fail makes it search for the next magic from one byte on instead of trusting the
    // length. It stops when no whole header is left or a header read comes up short.
    void scan(const Source& source, const std::filesystem::path& name) {
        std::uint64_t pos = 0;
        std::uint8_t header[kHeaderSize];
        while (pos + kHeaderSize <= source.size()) {
            if (source.read(pos, header, kHeaderSize) != kHeaderSize)
                return;
            if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
                pos = findMagic(source, pos + 1);
                continue;
            }
            std::uint64_t length = ReadLe(header + 8, 8);
            // pos + 64 <= size holds here, so size - pos cannot wrap.
            if (length < kHeaderSize || length % 4 != 0 || length > source.size() - pos) {
                pos = findMagic(source, pos + 1);
                continue;
            }
            auto setId = DigestAt(header + 32);
            const auto* type = header + 48;
            // A recovery packet holds a whole slice, so only the exponent after the header is read
            // here; its MD5 over the whole packet is checked by the repair.
            if (std::memcmp(type, kRecoveryType, 16) == 0) {
                std::uint8_t exponent[4];
                if (length < kHeaderSize + 4 || source.read(pos + kHeaderSize, exponent, 4) != 4) {
                    pos = findMagic(source, pos + 1);
                    continue;
                }
                noteSet(setId);
                auto e = static_cast<std::uint32_t>(ReadLe(exponent, 4));
                sets_[setId].recovery.try_emplace(e, RecoverySliceRef{e, name, pos, length});
                pos += length;
                continue;
            }
            if (length > kMaxIndexPacket) {
                pos = findMagic(source, pos + 1);
                continue;
            }
            // rest is the packet from offset 32 (set id, type, body), which is what the header's
            // MD5 covers; the body is rest + 32, length - 64 bytes.
            std::vector<std::uint8_t> rest(length - 32);
            if (source.read(pos + 32, rest.data(), rest.size()) != rest.size() ||
                Md5Of(rest.data(), rest.size()) != DigestAt(header + 16)) {
                pos = findMagic(source, pos + 1);
                continue;
            }
            take(setId, type, rest.data() + 32, rest.size() - 32);
            pos += length;
        }
    }

    Par2Set finish() {
        // The set of the first packet read, when its main packet turned up anywhere: the named
        // file's own set even if its main packet was damaged and another set's came first.
        if (firstSeen_ && sets_[*firstSeen_].mainBody)
            return Build(*firstSeen_, sets_[*firstSeen_]);
        // Otherwise the set whose main packet was taken first; with none there is nothing to build
        // from.
        if (!chosen_)
            throw Par2Error("no main packet: the set's index is missing or damaged");
        return Build(*chosen_, sets_[*chosen_]);
    }

private:
    // Searches 64 KiB at a time; each next block starts 7 bytes before the end of the last, so a
    // magic split across blocks is found whole: after a 65536-byte read at 0, the next starts at
    // 65529. Returns the source size when none is left, which ends the scan.
    static std::uint64_t findMagic(const Source& source, std::uint64_t from) {
        std::vector<char> block(1 << 16);
        while (from < source.size()) {
            std::size_t n = source.read(from, block.data(), block.size());
            if (n < sizeof kMagic)
                break;
            auto* end = block.data() + n;
            auto* hit = std::search(block.data(), end, kMagic, kMagic + sizeof kMagic);
            if (hit != end)
                return from + static_cast<std::uint64_t>(hit - block.data());
            from += n - (sizeof kMagic - 1);
        }
        return source.size();
    }

    void noteSet(const Md5Digest& setId) {
        if (!firstSeen_)
            firstSeen_ = setId;
    }

    // Parses an MD5-checked packet body into its set's entry, made even for an unknown type. A
    // main packet that fails its hash, or a description or checksum body too short, returns before
    // noteSet.
    void take(const Md5Digest& setId, const std::uint8_t* type, const std::uint8_t* body, std::size_t size) {
        auto& set = sets_[setId];
        if (std::memcmp(type, kMainType, 16) == 0) {
            // The set is named after its main packet: one that does not hash to its own set is not it.
            if (Md5Of(body, size) != setId)
                return;
            if (!set.mainBody)
                set.mainBody.emplace(body, body + size);
            if (!chosen_)
                chosen_ = setId;
        } else if (std::memcmp(type, kFileDescType, 16) == 0) {
            // Body: file id, file MD5, MD5 of the first 16 KiB, length at 48, name from 56; the
            // name is cut at its first NUL, which drops padding.
            if (size < 56)
                return;
            FileDescription d;
            d.fileId = DigestAt(body);
            d.fileMd5 = DigestAt(body + 16);
            d.first16kMd5 = DigestAt(body + 32);
            d.length = ReadLe(body + 48, 8);
            std::string name(reinterpret_cast<const char*>(body + 56), size - 56);
            name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
            d.name = std::move(name);
            set.descriptions.try_emplace(d.fileId, std::move(d));
        } else if (std::memcmp(type, kSliceChecksumType, 16) == 0) {
            // The file id takes 16 bytes, then each slice has a 16-byte MD5 and a 4-byte CRC: a
            // 76-byte body holds 3 slices.
            if (size < 16 || (size - 16) % 20 != 0)
                return;
            std::vector<SliceChecksum> slices((size - 16) / 20);
            for (std::size_t i = 0; i < slices.size(); ++i) {
                slices[i].md5 = DigestAt(body + 16 + 20 * i);
                slices[i].crc = static_cast<std::uint32_t>(ReadLe(body + 16 + 20 * i + 16, 4));
            }
            set.checksums.try_emplace(DigestAt(body), std::move(slices));
        } else if (std::memcmp(type, kCreatorType, 16) == 0) {
            std::string creator(reinterpret_cast<const char*>(body), size);
            creator.erase(std::find(creator.begin(), creator.end(), '\0'), creator.end());
            set.creator = std::move(creator);
        }
        noteSet(setId);
    }

    // Throws on anything that would leave the set inconsistent: a bad main body or slice size, a
    // file id listed twice, a missing description or checksum packet, or too many slices. Input
    // slices are numbered across files in the main packet's order.
    static Par2Set Build(const Md5Digest& setId, SetPackets& packets) {
        const auto& body = *packets.mainBody;
        if (body.size() < 12)
            throw Par2Error("main packet too short");
        Par2Set set;
        set.setId = setId;
        set.creator = packets.creator;
        // Main body: slice size in 8 bytes, file count in 4, then 16-byte file ids.
        set.sliceSize = ReadLe(body.data(), 8);
        if (set.sliceSize == 0 || set.sliceSize % 4 != 0)
            throw Par2Error("slice size " + std::to_string(set.sliceSize) +
                            " is not a positive multiple of 4");
        // A short last slice is hashed with its zero padding: a slice size no set needs would
        // make the check of a small file run for ever.
        if (set.sliceSize > kMaxSliceSize)
            throw Par2Error("slice size " + std::to_string(set.sliceSize) + " is larger than 1 GiB");
        std::uint64_t fileCount = ReadLe(body.data() + 8, 4);
        if ((body.size() - 12) % 16 != 0 || fileCount > (body.size() - 12) / 16)
            throw Par2Error("main packet lists " + std::to_string(fileCount) + " files but has room for " +
                            std::to_string((body.size() - 12) / 16));
        std::uint64_t sliceTotal = 0;
        std::vector<Md5Digest> seen;
        for (std::uint64_t f = 0; f < fileCount; ++f) {
            auto id = DigestAt(body.data() + 12 + 16 * f);
            if (std::find(seen.begin(), seen.end(), id) != seen.end())
                throw Par2Error("main packet lists file " + Md5Hex(id) + " twice");
            seen.push_back(id);
            auto d = packets.descriptions.find(id);
            if (d == packets.descriptions.end())
                throw Par2Error("no description of file " + Md5Hex(id) + " in the recovery files");
            SetFile file;
            file.description = d->second;
            if (file.description.name.empty())
                throw Par2Error("file " + Md5Hex(id) + " has no name");
            // Rounded up: a 10000-byte file in 4096-byte slices has 3 slices, the last one short;
            // an empty file has none and needs no checksum packet.
            std::uint64_t slices = file.description.length / set.sliceSize +
                                   (file.description.length % set.sliceSize != 0 ? 1 : 0);
            // Testing slices on its own first means the sum is only formed from two values each
            // within the limit.
            if (slices > kMaxInputSlices || sliceTotal + slices > kMaxInputSlices)
                throw Par2Error("file " + file.description.name + " of " +
                                std::to_string(file.description.length) +
                                " bytes needs more input slices than a set can have");
            if (slices > 0) {
                auto c = packets.checksums.find(id);
                if (c == packets.checksums.end())
                    throw Par2Error("no slice checksums for file " + file.description.name);
                if (c->second.size() != slices)
                    throw Par2Error("file " + file.description.name + " has " +
                                    std::to_string(c->second.size()) + " slice checksums for " +
                                    std::to_string(slices) + " slices");
                file.slices = c->second;
            }
            // The global index of the file's first slice, from which the repair gives each slice
            // its constant.
            file.firstSlice = static_cast<std::uint32_t>(sliceTotal);
            sliceTotal += slices;
            set.files.push_back(std::move(file));
        }
        set.sliceCount = static_cast<std::uint32_t>(sliceTotal);
        // A recovery packet is the 64-byte header, the 4-byte exponent and one slice: with
        // 4096-byte slices only 4164-byte packets are kept.
        for (auto& [exponent, ref] : packets.recovery)
            if (exponent < 65535 && ref.packetLength == 68 + set.sliceSize)
                set.recovery.emplace(exponent, ref);
        return set;
    }

    std::map<Md5Digest, SetPackets> sets_;
    std::optional<Md5Digest> chosen_;
    std::optional<Md5Digest> firstSeen_;
};

} // namespace

// All files feed one gatherer, so one set's packets may be spread over several volumes; a file
// that cannot be opened throws and ends the read.
Par2Set ReadPar2Set(const std::vector<std::filesystem::path>& files) {
    PacketGatherer gatherer;
    for (const auto& path : files)
        gatherer.scan(FileSource(path), path);
    return gatherer.finish();
}

// Each in-memory file is named by its index as text, which the recovery references keep as their
// file.
Par2Set ReadPar2SetFromMemory(const std::vector<std::string>& files) {
    PacketGatherer gatherer;
    for (std::size_t i = 0; i < files.size(); ++i)
        gatherer.scan(MemorySource(files[i]), std::to_string(i));
    return gatherer.finish();
}

} // namespace tarvik::par2
