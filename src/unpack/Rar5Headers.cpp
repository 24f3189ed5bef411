/*
 * Walks the block headers of a RAR 5 volume, without decompressing anything, to find encryption
 * and the CRC-32 that file headers give for their data. ScanRar5Headers reads through a ReadAt
 * callback: it checks the signature, then for each block reads the header CRC and size field,
 * verifies the header with zlib's crc32, and reads type, flags and the extra and data sizes with a
 * bounded Cursor. It passes file headers to ParseFileHeader and then jumps over the data area to
 * the next block. A short, malformed or CRC-failing header ends the walk with complete left false;
 * an encryption header, an end header or the exact end of the volume ends it with complete true.
 */
#include "unpack/Rar5Headers.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <zlib.h>

namespace tarvik::unpack {
namespace {

// Compared whole against the first eight bytes; any difference means the volume is not RAR 5, and
// the result stays empty.
constexpr std::array<std::uint8_t, 8> Signature{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// Header types and flags of the format's description.
constexpr std::uint64_t TypeFile = 2;
constexpr std::uint64_t TypeEncryption = 4;
constexpr std::uint64_t TypeEnd = 5;
constexpr std::uint64_t FlagExtra = 0x0001;
constexpr std::uint64_t FlagData = 0x0002;
constexpr std::uint64_t FlagSplitAfter = 0x0010;
constexpr std::uint64_t FileFlagDirectory = 0x0001;
constexpr std::uint64_t FileFlagTime = 0x0002;
constexpr std::uint64_t FileFlagCrc = 0x0004;
constexpr std::uint64_t RecordEncryption = 0x01;
// Nine 7-bit groups hold 63 bits, so the tenth byte may only add the top bit.
constexpr std::size_t MaxVintBytes = 10;

// A bounded cursor over one header's bytes: every read fails once it would pass the end.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Each byte gives 7 bits, low group first, and a set high bit means another byte follows. For
    // example, 0x85 0x01 gives 5 | 1<<7 = 133. The read fails when the bytes run out or the tenth
    // byte still continues.
    std::optional<std::uint64_t> vint() {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < MaxVintBytes && pos_ < bytes_.size(); ++i) {
            std::uint8_t b = bytes_[pos_++];
            if (i == 9 && (b & 0x7e) != 0)
                return std::nullopt; // more than 64 bits
            value |= std::uint64_t{b & 0x7fu} << (7 * i);
            if ((b & 0x80) == 0)
                return value;
        }
        return std::nullopt;
    }
    // Compares n with the bytes left instead of adding it to pos_, so a huge n cannot wrap around;
    // pos_ never passes the end.
    bool skip(std::uint64_t n) {
        if (n > bytes_.size() - pos_)
            return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    // The returned span views the header's own bytes and is valid only while they live.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > bytes_.size() - pos_)
            return std::nullopt;
        auto part = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return part;
    }
    std::size_t position() const { return pos_; }
    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// zlib's CRC-32 started from 0. The cast to uInt holds because a header is at most 2 MiB plus
// three size bytes.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Little-endian, the byte order of the format's fixed-size fields.
std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The size field of a block: a vint of at most 3 bytes, so a header is at most 2 MiB; 0 is none.
std::optional<std::pair<std::uint64_t, std::size_t>> HeaderSizeField(std::span<const std::uint8_t> bytes) {
    // Example: 0x80 0x01 gives 0 | 1<<7 = 128 in 2 bytes. Three groups reach at most 2^21-1. A
    // third byte that still continues, a zero size or a size above Rar5MaxHeaderSize is refused.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 3 && i < bytes.size(); ++i) {
        value |= std::uint64_t{bytes[i] & 0x7fu} << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            if (value == 0 || value > Rar5MaxHeaderSize)
                return std::nullopt;
            return std::pair{value, i + 1};
        }
    }
    return std::nullopt;
}

struct FileHeader {
    bool encrypted = false;
    std::string name;
    std::optional<std::uint32_t> crc; // of a file's data, not of a folder
};

// The fields of a file header after the common ones, then its extra area (the last `extraSize`
// bytes of the header).
std::optional<FileHeader> ParseFileHeader(Cursor body, std::span<const std::uint8_t> header,
                                          std::uint64_t extraSize) {
    // Reads the fields in order: file flags, unpacked size, attributes, an optional 4-byte time,
    // an optional 4-byte CRC, compression information, host system, and name length and name.
    // Values not kept are read only to move past them.
    auto fileFlags = body.vint();
    if (!fileFlags || !body.vint() /* unpacked size */ || !body.vint() /* attributes */)
        return std::nullopt;
    if ((*fileFlags & FileFlagTime) && !body.skip(4))
        return std::nullopt;
    std::optional<std::uint32_t> crc;
    if (*fileFlags & FileFlagCrc) {
        auto field = body.take(4);
        if (!field)
            return std::nullopt;
        if (!(*fileFlags & FileFlagDirectory))
            crc = Le32(field->data());
    }
    if (!body.vint() /* compression information */ || !body.vint() /* host system */)
        return std::nullopt;
    auto nameLength = body.vint();
    if (!nameLength)
        return std::nullopt;
    auto name = body.take(*nameLength);
    // The extra area must fit in the header and start no earlier than where the name ended, so the
    // two never overlap.
    if (!name || extraSize > header.size() || header.size() - extraSize < body.position())
        return std::nullopt;
    FileHeader file;
    // The name's bytes are copied as they are, with no check of their encoding.
    file.name.assign(name->begin(), name->end());
    file.crc = crc;
    Cursor extra(header.subspan(header.size() - static_cast<std::size_t>(extraSize)));
    while (extra.left() > 0) {
        // Each record is a size vint followed by that many bytes, whose first vint is the record
        // type. A zero size or a record running past the area ends the parse.
        auto recordSize = extra.vint();
        if (!recordSize || *recordSize == 0)
            return std::nullopt;
        auto record = extra.take(*recordSize);
        if (!record)
            return std::nullopt;
        auto type = Cursor(*record).vint();
        if (!type)
            return std::nullopt;
        if (*type == RecordEncryption)
            file.encrypted = true;
    }
    return file;
}

} // namespace

// Example: with pos at 8 after the signature, a single size byte of 13 means 14 header bytes are
// read at 12 and checked against the CRC at 8..11, so headerEnd is 8+4+1+13 = 26. The next block
// starts at 26 plus the data size. Reaching Rar5MaxHeaders blocks returns with complete false.
Rar5Encryption ScanRar5Headers(const ReadAt& read, std::uint64_t size) {
    Rar5Encryption result;
    std::array<std::uint8_t, Signature.size()> signature{};
    if (size < Signature.size() || read(0, signature) != Signature.size() || signature != Signature)
        return result;
    result.rar5 = true;

    std::vector<std::uint8_t> header;
    std::uint64_t pos = Signature.size();
    for (std::size_t count = 0; count < Rar5MaxHeaders; ++count) {
        // A volume that ends exactly on a block boundary counts as fully walked.
        if (pos == size) {
            result.complete = true; // a volume may end without an end header
            return result;
        }
        // CRC-32, then the header size as a vint of at most 3 bytes (2 MiB).
        std::array<std::uint8_t, 7> start{};
        auto got = read(
            pos, std::span(start).first(static_cast<std::size_t>(std::min<std::uint64_t>(7, size - pos))));
        // At least the 4 CRC bytes and one size byte are needed; HeaderSizeField then fails if the
        // size needs more bytes than were read.
        if (got < 5)
            return result;
        auto sizeField = HeaderSizeField(std::span<const std::uint8_t>(start).subspan(4, got - 4));
        if (!sizeField)
            return result;
        const auto [headerSize, sizeBytes] = *sizeField;
        const std::uint64_t headerEnd = pos + 4 + sizeBytes + headerSize;
        if (headerEnd > size)
            return result;
        header.resize(sizeBytes + static_cast<std::size_t>(headerSize));
        if (read(pos + 4, header) != header.size() || Crc32(header) != Le32(start.data()))
            return result;

        auto body = std::span<const std::uint8_t>(header).subspan(sizeBytes);
        Cursor fields(body);
        auto type = fields.vint();
        auto flags = fields.vint();
        if (!type || !flags)
            return result;
        std::uint64_t extraSize = 0, dataSize = 0;
        if (*flags & FlagExtra) {
            auto e = fields.vint();
            if (!e)
                return result;
            extraSize = *e;
        }
        if (*flags & FlagData) {
            auto d = fields.vint();
            if (!d)
                return result;
            dataSize = *d;
        }
        // Everything after this header is enciphered, so nothing more can be read; the walk counts
        // as complete.
        if (*type == TypeEncryption) {
            result.headersEncrypted = true;
            result.complete = true;
            return result;
        }
        // Other header types, such as the main header, are passed over by their data size below.
        if (*type == TypeEnd) {
            result.complete = true;
            return result;
        }
        if (*type == TypeFile) {
            auto file = ParseFileHeader(fields, body, extraSize);
            if (!file)
                return result;
            // Parts before the last carry the checksum of their own piece only.
            if (file->crc && !(*flags & FlagSplitAfter) && file->name.size() <= Rar5MaxNameKept)
                result.checksums.push_back({file->name, *file->crc});
            if (file->encrypted) {
                ++result.encryptedFiles;
                // Every encrypted file is counted, but only the first Rar5MaxNamesKept names are
                // kept.
                if (result.encryptedNames.size() < Rar5MaxNamesKept)
                    result.encryptedNames.push_back(std::move(file->name));
            }
        }
        // headerEnd is at most size here, so the subtraction cannot wrap, and a data size running
        // past the volume ends the walk.
        if (dataSize > size - headerEnd)
            return result;
        pos = headerEnd + dataSize;
    }
    return result;
}

// Reads from memory; an offset past the end yields 0 bytes, which the walk takes as a short
// volume.
Rar5Encryption ScanRar5Headers(std::span<const std::uint8_t> bytes) {
    return ScanRar5Headers(
        [bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            if (offset >= bytes.size())
                return 0;
            auto n = std::min<std::size_t>(into.size(), bytes.size() - static_cast<std::size_t>(offset));
            std::memcpy(into.data(), bytes.data() + offset, n);
            return n;
        },
        bytes.size());
}

// Closer closes the descriptor on every return path. The size comes from seeking to the end. The
// read callback repeats pread until the span is full and stops at end of file or an error,
// returning the bytes it got.
Rar5Encryption ScanRar5Volume(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0)
        return {};
    return ScanRar5Headers(
        [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            std::size_t done = 0;
            while (done < into.size()) {
                auto n =
                    ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            return done;
        },
        static_cast<std::uint64_t>(size));
}

} // namespace tarvik::unpack
