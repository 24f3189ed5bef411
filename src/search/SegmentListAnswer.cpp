/*
 * Builds the request body for a posted file's segment list, sends it through the service client as
 * a form POST, and reads the binary answer into a segment table. The answer is read from one
 * memory stream by two packet readers in turn: the header reader consumes the leading fixed
 * fields, then the record reader is reset and run once per record at the position the previous
 * read left.
 */
#include "search/SegmentListAnswer.h"

#include "core/util/ByteStream.h"
#include "packet/DataPacket.h"
#include "search/SearchRequest.h"

namespace tarvik {
namespace {

// Reads up to four bytes, lowest first; fewer bytes leave the high bytes zero, so the bytes 01 02
// give 513.
std::int32_t littleEndian32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string SegmentListRequestBody(std::string_view subjectId) {
    return "sid=" + EncodeSearchWords(subjectId) + "\r\n";
}

std::string FetchSegmentList(const ServiceClient& client, std::string_view subjectId) {
    return client.PostForm(kSegmentListPath, SegmentListRequestBody(subjectId));
}

std::string FetchSegmentList(const Settings& settings, std::string_view subjectId,
                             ServiceClientOptions options) {
    return FetchSegmentList(ServiceClient::FromSettings(settings, std::move(options)), subjectId);
}

TSegmentList ParseSegmentList(std::string_view body, std::stop_token stop) {
    MemoryStream response{std::string(body)};

    // Four fields of 4, 4, 4 and 33 bytes make up the 45-byte header; their values are not kept,
    // the read only moves the stream past them.
    TFIRMDataPacket HeaderParser;
    for (std::int32_t size : {4, 4, 4, 33})
        HeaderParser.DataFormat.add().MaxSize = size;
    HeaderParser.SetStream(&response);
    HeaderParser.Reset();
    HeaderParser.Parse();

    TSegmentList segments;
    // Each record is five 4-byte fields and a NUL-terminated text; only the fourth and fifth
    // numbers and the text are stored.
    TFIRMDataPacket RecordParser;
    for (int i = 0; i < 5; ++i)
        RecordParser.DataFormat.add().MaxSize = 4;
    RecordParser.DataFormat.add().setRawEndString(std::string(1, '\0'));
    RecordParser.OnParsingComplete = [&segments](TFIRMDataPacket& packet) {
        auto& segment = segments.add();
        segment.Number = littleEndian32(packet.DataFormat[3].ParsedData);
        segment.Bytes = std::to_string(littleEndian32(packet.DataFormat[4].ParsedData));
        segment.MessageID = packet.DataFormat[5].ParsedData;
    };
    RecordParser.SetStream(&response);
    // Reset before each Parse so every record starts with empty fields; a Parse that returns false
    // ends the loop.
    while (!stop.stop_requested() && response.position() < response.size()) {
        RecordParser.Reset();
        if (!RecordParser.Parse())
            break;
    }
    return segments;
}

} // namespace tarvik
