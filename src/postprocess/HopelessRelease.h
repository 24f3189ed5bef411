// Whether a release is past saving while it still downloads: the files whose articles are gone on
// every server already need more recovery blocks than the release has in all its volumes.
#pragma once

#include "par2/Par2Set.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::postprocess {

// A run of a file's bytes, [begin, end).
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct FailedFile {
    std::string name;    // as the entry names it
    bool onDisk = false; // written with gaps, rather than not at all
    // Where the gaps are, when the file system tells (the holes of a sparse file); none: unknown.
    std::vector<ByteRange> gaps;
};

// The fewest input blocks the failed files take from the set: every slice of a file that was not
// written; of a file written with gaps, every slice a known gap touches, and at least one. Files
// the set does not know count nothing.
std::uint32_t BlocksLostAtLeast(const par2::Par2Set& set, const std::vector<FailedFile>& failed);

// The holes of a sparse file, which a download that pre-sizes its file leaves where articles never
// came; none when the file system does not keep holes or the file cannot be read.
std::vector<ByteRange> HolesOf(const std::filesystem::path& file);

} // namespace tarvik::postprocess
