// What the block headers of a RAR 5 volume say about encryption. The libarchive of Debian 12 flags
// RAR 4 encryption but not RAR 5's, so the headers are read here: a file header's extra area with
// an encryption record, or an archive encryption header (every header after it enciphered).
// Volumes come from the network: every length is checked against the bytes there are, a header
// is at most 2 MiB and the walk stops after a bounded number of headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarvik::unpack {

// A file's checksum as its last (or only) file header gives it: libarchive 3.6.2 does not check
// the data of stored RAR 5 files against it, so the unpacker does.
struct Rar5FileChecksum {
    std::string name;
    std::uint32_t crc = 0;
};

struct Rar5Encryption {
    bool rar5 = false;             // the volume starts with RAR 5's signature
    bool headersEncrypted = false; // an archive encryption header: even the names are enciphered
    std::size_t encryptedFiles = 0;
    std::vector<std::string> encryptedNames; // the first few names of encrypted files
    bool complete = false;                   // the walk reached the end header or the end of the volume
    std::vector<Rar5FileChecksum> checksums; // in the order of the headers
    bool any() const { return headersEncrypted || encryptedFiles > 0; }
};

// Reads up to `into.size()` bytes at `offset`; returns how many it read (fewer only at the end).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

inline constexpr std::size_t Rar5MaxHeaderSize = 2 * 1024 * 1024;
inline constexpr std::size_t Rar5MaxHeaders = 1 << 20;
inline constexpr std::size_t Rar5MaxNamesKept = 16;
inline constexpr std::size_t Rar5MaxNameKept = 64 * 1024; // longer names are no file's on Linux

Rar5Encryption ScanRar5Headers(const ReadAt& read, std::uint64_t size);
Rar5Encryption ScanRar5Headers(std::span<const std::uint8_t> bytes);
// A volume on disk; one that cannot be opened reads as no RAR 5 volume.
Rar5Encryption ScanRar5Volume(const std::filesystem::path& file);

} // namespace tarvik::unpack
