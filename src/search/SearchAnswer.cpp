/*
 * Reads the answer with two packet parsers over one stream: the header parser once, then the
 * record parser reset and re-run for each record. Each parsed record gets its six integers decoded
 * and its four texts cut at the first NUL. The record then goes to the caller's handler, which
 * decides whether reading goes on.
 */
#include "search/SearchAnswer.h"

namespace tarvik {
namespace {

constexpr int kIntegerFields = 6;

// Least significant byte first: bytes 01 02 00 00 give 513. Missing bytes of a short field count
// as zero, and a set top bit gives a negative value.
std::int32_t littleEndian32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<std::int32_t>(value);
}

// Without a NUL, find gives npos and the whole text is kept.
std::string upToNul(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

} // namespace

SearchAnswerReader::SearchAnswerReader(ByteStream& response) : response_(response) {
    HeaderPacket.DataFormat.add().setRawEndString("TRVK");
    HeaderPacket.DataFormat.add().MaxSize = 4;
    HeaderPacket.DataFormat.add().MaxSize = 4;
    HeaderPacket.DataFormat.add().setRawEndString(std::string(2, '\0'));

    for (int i = 0; i < kIntegerFields; ++i)
        RecordPacket.DataFormat.add().MaxSize = 4;
    for (int i = 0; i < 3; ++i)
        RecordPacket.DataFormat.add().setRawEndString(std::string(1, '\0'));
    RecordPacket.DataFormat.add().setRawEndString(std::string(3, '\0'));
}

bool SearchAnswerReader::ReadHeader() {
    HeaderPacket.SetStream(&response_);
    // The header is always read from the start, wherever the stream stood.
    response_.seek(0);
    HeaderPacket.Reset();
    return HeaderPacket.Parse();
}

void SearchAnswerReader::ReadRecords(const RecordHandler& onRecord) {
    RecordPacket.SetStream(&response_);
    bool goOn = true;
    RecordPacket.OnParsingComplete = [&](TFIRMDataPacket& packet) {
        auto& fields = packet.DataFormat;
        SearchAnswerRecord record;
        record.EntryType = littleEndian32(fields[0].ParsedData);
        record.EntrySize = littleEndian32(fields[1].ParsedData);
        record.SubjectID = littleEndian32(fields[2].ParsedData);
        record.AvailableSegments = littleEndian32(fields[3].ParsedData);
        record.TotalSegments = littleEndian32(fields[4].ParsedData);
        record.Size = littleEndian32(fields[5].ParsedData);
        record.Subject = upToNul(fields[6].ParsedData);
        record.Poster = upToNul(fields[7].ParsedData);
        record.Date = upToNul(fields[8].ParsedData);
        record.Newsgroups = upToNul(fields[9].ParsedData);
        // Reading also ends once the stream is used up, so no parse is tried at its end.
        goOn = onRecord(record) && response_.position() < response_.size();
    };
    while (goOn) {
        RecordPacket.Reset();
        if (!RecordPacket.Parse())
            break;
    }
    // The callback captures this call's locals by reference, so it and the streams are detached
    // before those locals go.
    RecordPacket.OnParsingComplete = nullptr;
    RecordPacket.SetStream(nullptr);
    HeaderPacket.SetStream(nullptr);
}

} // namespace tarvik
