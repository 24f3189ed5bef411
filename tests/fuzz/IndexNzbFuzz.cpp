// The index service's NZB reader: whatever it accepts must pass the checks of the values that
// reach its answers.
#include "indexd/NzbReader.h"

#include <cstdint>
#include <cstdlib>

using namespace tarvik::indexd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto result = ReadNzb(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& file : result.files) {
            if (file.subject.size() > kMaxSubjectBytes || file.poster.size() > kMaxPosterBytes ||
                !IsValidGroupName(file.group))
                std::abort();
            for (const auto& segment : file.segments)
                if (!IsValidMessageId(segment.messageId))
                    std::abort();
        }
    } catch (const NzbError&) {
    }
    return 0;
}
