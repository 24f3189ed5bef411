// The segment-list answer of the index service, read as the download worker reads it.
#include "search/SegmentListAnswer.h"

#include <cstdint>
#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TSegmentList segments = ParseSegmentList(std::string_view(reinterpret_cast<const char*>(data), size));
    // Every segment comes from bytes after the header.
    if (segments.count() > size)
        std::abort();
    return 0;
}
