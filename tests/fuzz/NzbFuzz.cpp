// NZB reading and repair: the reader on the input as it is, the repair on the input, and the reader
// again on what the repair made of it. Neither may crash, leak, or fail with anything but its own
// errors.
#include "nzb/NzbReader.h"
#include "nzb/NzbRepair.h"

#include <cstdint>
#include <string_view>

using namespace tarvik;

namespace {

void readQuietly(std::string_view text) {
    try {
        (void)ReadNzbText(text);
    } catch (const NzbParseError&) {
    } catch (const NzbFormatError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    readQuietly(text);
    std::string repaired = RepairNzbText(text);
    readQuietly(repaired);
    return 0;
}
