// What a set of recovery files says about the files it protects, gathered from the packets of
// every recovery file read.
#pragma once

#include "par2/Md5.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::par2 {

// A set that cannot be used: what is wrong, for the user.
class Par2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No set may have more input slices: there are no more distinct slice constants.
inline constexpr std::uint32_t kMaxInputSlices = 32768;
// Far beyond any set posted (32768 such slices would protect 32 TiB).
inline constexpr std::uint64_t kMaxSliceSize = std::uint64_t{1} << 30;

struct FileDescription {
    Md5Digest fileId{};
    Md5Digest fileMd5{};
    Md5Digest first16kMd5{};
    std::uint64_t length = 0;
    std::string name; // as the set gives it, not yet a safe path component
};

struct SliceChecksum {
    Md5Digest md5{};
    std::uint32_t crc = 0;
};

// Where one recovery slice's bytes are: a slice-size run in one recovery file.
struct RecoverySliceRef {
    std::uint32_t exponent = 0;
    std::filesystem::path file;
    std::uint64_t packetOffset = 0; // start of the packet, whose MD5 covers it from byte 32 on
    std::uint64_t packetLength = 0;
    std::uint64_t dataOffset() const { return packetOffset + 68; }
};

// One protected file with everything known about it, in the order its slices are numbered.
struct SetFile {
    FileDescription description;
    std::vector<SliceChecksum> slices;
    std::uint32_t firstSlice = 0; // index of its first slice across the set
};

struct Par2Set {
    Md5Digest setId{};
    std::uint64_t sliceSize = 0;
    std::vector<SetFile> files;
    std::map<std::uint32_t, RecoverySliceRef> recovery; // by exponent
    std::string creator;
    std::uint32_t sliceCount = 0;
};

// Reads the packets of the given recovery files. The set is that of the first file's main
// packet; packets of other sets, unknown packets and damaged packets are passed over. Throws
// Par2Error when the set cannot be used.
Par2Set ReadPar2Set(const std::vector<std::filesystem::path>& files);

// The same over recovery files already in memory (for the fuzz target and tests): each string is
// one file, whose recovery slices are referred to under the name "<index>".
Par2Set ReadPar2SetFromMemory(const std::vector<std::string>& files);

} // namespace tarvik::par2
