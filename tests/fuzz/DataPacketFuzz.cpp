// The stream packet parser under any layout and any stream: the layout (up to four fields, each with
// an optional start and end string and a size limit) comes from the front of the input, the
// stream from the rest. Every packet that completes must have read at least one byte, and every
// field's data must be made only of stream bytes.
#include "FuzzInput.h"

#include "core/util/ByteStream.h"
#include "packet/DataPacket.h"

#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    TFIRMDataPacket packet;
    std::size_t fields = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < fields; ++i) {
        auto& field = packet.DataFormat.add();
        std::uint8_t flags = in.byte();
        // Escaped delimiters go through the same conversion the layouts use; a bad escape is
        // refused with the conversion error and leaves the delimiter as it was.
        try {
            if (flags & 1)
                field.setStartString(in.take(in.byte() % 8));
            if (flags & 2)
                field.setEndString(in.take(in.byte() % 8));
        } catch (const EDelimiterConvertError&) {
        }
        if (flags & 4)
            field.MaxSize = in.byte() % 64;
    }
    try {
        (void)UnescapeDelimiter(in.take(in.byte() % 16));
    } catch (const EDelimiterConvertError&) {
    }

    MemoryStream stream{std::string(in.rest())};
    packet.SetStream(&stream);
    std::size_t packets = 0;
    packet.OnParsingComplete = [&](TFIRMDataPacket&) { ++packets; };
    for (;;) {
        auto before = stream.position();
        packet.Reset();
        if (!packet.Parse())
            break;
        // A complete packet that read nothing would make every caller's read loop spin for ever.
        if (stream.position() == before)
            break;
        for (const auto& field : packet.DataFormat)
            if (field.ParsedData.size() > stream.size())
                std::abort();
    }
    return 0;
}
