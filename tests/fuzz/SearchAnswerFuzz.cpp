// The binary result list of a search, read as the search worker reads it.
#include "core/util/ByteStream.h"
#include "search/SearchAnswer.h"

#include <cstdint>
#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryStream stream{std::string(reinterpret_cast<const char*>(data), size)};
    SearchAnswerReader reader(stream);
    if (!reader.ReadHeader())
        return 0;
    std::size_t records = 0;
    reader.ReadRecords([&](const SearchAnswerRecord& record) {
        // Six integers and four ended texts: a record can never take fewer than 28 bytes.
        if (++records * 28 > size)
            std::abort();
        return record.Subject.size() <= size;
    });
    return 0;
}
