// Whether a release is past saving while it still downloads: the files whose articles are gone on
// every server already need more recovery blocks than the release has in all its volumes.
#pragma once

#include "par2/Par2Set.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::postprocess {

struct FailedFile {
    std::string name;    // as the entry names it
    bool onDisk = false; // written with gaps, rather than not at all
};

// The fewest input blocks the failed files take from the set: every slice of a file that was not
// written, at least one of a file written with gaps. Files the set does not know count nothing.
std::uint32_t BlocksLostAtLeast(const par2::Par2Set& set, const std::vector<FailedFile>& failed);

} // namespace tarvik::postprocess
