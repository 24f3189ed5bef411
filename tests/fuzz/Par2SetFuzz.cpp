// The recovery-file reader over one to three files of any bytes: the first byte gives the number
// of files, then each file but the last is a 16-bit length and its bytes. Every refusal must be a
// Par2Error, and an accepted set must keep within what its files and the field allow.
#include "FuzzInput.h"

#include "par2/Par2Set.h"

#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    std::size_t count = 1 + in.byte() % 3;
    std::vector<std::string> files;
    for (std::size_t i = 0; i + 1 < count; ++i)
        files.emplace_back(in.take(in.u16()));
    files.emplace_back(in.rest());
    try {
        auto set = par2::ReadPar2SetFromMemory(files);
        if (set.sliceSize == 0 || set.sliceSize % 4 != 0 || set.sliceSize > par2::kMaxSliceSize ||
            set.sliceCount > par2::kMaxInputSlices)
            std::abort();
        std::uint64_t slices = 0;
        for (const auto& f : set.files) {
            if (f.firstSlice != slices)
                std::abort();
            if (f.slices.size() != (f.description.length + set.sliceSize - 1) / set.sliceSize)
                std::abort();
            slices += f.slices.size();
        }
        if (slices != set.sliceCount)
            std::abort();
        for (const auto& [exponent, ref] : set.recovery)
            if (ref.packetLength != 68 + set.sliceSize || exponent >= 65535)
                std::abort();
    } catch (const par2::Par2Error&) {
    }
    return 0;
}
