// Reading the binary result list of a search: a header ("TRVK", two values, bytes up to two NULs)
// read once, then records of six little-endian 32-bit integers and four NUL-ended texts, each read
// with its own stream packet parser.
#pragma once

#include "core/util/ByteStream.h"
#include "packet/DataPacket.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tarvik {

// One record of the answer. The texts hold their bytes up to the first NUL.
struct SearchAnswerRecord {
    std::int32_t EntryType = 0;
    std::int32_t EntrySize = 0;
    std::int32_t SubjectID = 0;
    std::int32_t AvailableSegments = 0;
    std::int32_t TotalSegments = 0;
    std::int32_t Size = 0; // bytes of the posted file
    std::string Subject;
    std::string Poster;
    std::string Date;
    std::string Newsgroups;
};

class SearchAnswerReader {
public:
    // Returns true to go on with the next record, false to end the reading.
    using RecordHandler = std::function<bool(const SearchAnswerRecord& record)>;

    // Reads from the stream's current position; the stream is not owned.
    explicit SearchAnswerReader(ByteStream& response);
    SearchAnswerReader(const SearchAnswerReader&) = delete;
    SearchAnswerReader& operator=(const SearchAnswerReader&) = delete;

    // Consumes the header from the start of the stream; false when the stream ends first.
    bool ReadHeader();
    // Reads records from the current position until the handler ends the reading or the stream
    // ends. A record cut short by the end of the stream is dropped.
    void ReadRecords(const RecordHandler& onRecord);

private:
    ByteStream& response_;
    TFIRMDataPacket HeaderPacket;
    TFIRMDataPacket RecordPacket;
};

} // namespace tarvik
