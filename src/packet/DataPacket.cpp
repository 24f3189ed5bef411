/*
 * Turns escaped delimiter text into raw bytes and back, and drives a packet's fields over a byte
 * stream. Parse feeds each byte to the current field's ProcessByte until that field reports
 * completion; advance then fires the field's callbacks and makes the next field current, and after
 * the last field OnParsingComplete runs. For a two-field packet the order is start 0, parsed 0,
 * end 0, start 1, parsed 1, end 1, complete. The current index is all the packet keeps between
 * Parse calls, so a stream that ran dry can be resumed.
 */
#include "packet/DataPacket.h"

#include <algorithm>

namespace tarvik {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void ThrowConvertError(std::string_view sequence) {
    throw EDelimiterConvertError("Error Converting: " + std::string(sequence));
}

// Room reserved up front for a fixed-size field, so that small fields never grow byte by byte.
constexpr std::int32_t kMaxReserve = 64 * 1024;

} // namespace

// Example: "%0D%0A" yields bytes 13 and 10, "%%41" yields the three bytes "%41", and a final "%7"
// yields byte 7. Both "%4Z" and a final "%G" throw, with up to three bytes from the "%" in the
// message.
std::string UnescapeDelimiter(std::string_view escaped) {
    std::string raw;
    raw.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size();) {
        if (escaped[i] != '%') {
            raw.push_back(escaped[i++]);
            continue;
        }
        std::string_view rest = escaped.substr(i + 1);
        if (!rest.empty() && rest[0] == '%') {
            raw.push_back('%');
            i += 2;
        } else if (rest.size() >= 2 && HexValue(rest[0]) >= 0 && HexValue(rest[1]) >= 0) {
            raw.push_back(static_cast<char>(HexValue(rest[0]) * 16 + HexValue(rest[1])));
            i += 3;
        } else if (rest.size() == 1 && HexValue(rest[0]) >= 0) {
            raw.push_back(static_cast<char>(HexValue(rest[0])));
            i += 2;
        } else {
            ThrowConvertError(escaped.substr(i, 3));
        }
    }
    return raw;
}

std::string EscapeDelimiter(std::string_view raw) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(raw.size());
    for (char c : raw) {
        auto byte = static_cast<std::uint8_t>(c);
        // Each byte is read as unsigned, so 0x80..0xFF are escaped too: 0x0A becomes "%0A" and
        // 0xFF becomes "%FF".
        if (byte < 32 || byte > 126) {
            escaped.push_back('%');
            escaped.push_back(kHexDigits[byte >> 4]);
            escaped.push_back(kHexDigits[byte & 0x0F]);
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

void TFIRMDataSubUnit::setStartString(std::string_view escaped) {
    setRawStartString(UnescapeDelimiter(escaped));
}

void TFIRMDataSubUnit::setEndString(std::string_view escaped) {
    setRawEndString(UnescapeDelimiter(escaped));
}

void TFIRMDataSubUnit::setRawStartString(std::string raw) {
    startString_ = std::move(raw);
    // A match counted against the old string means nothing for the new one (and could index past it).
    startMatched_ = 0;
    // An empty start string means the field collects from its first byte without waiting.
    waitingForStart_ = !startString_.empty();
}

void TFIRMDataSubUnit::setRawEndString(std::string raw) {
    endString_ = std::move(raw);
    // Resetting the count keeps ProcessByte's endString_[endMatched_] inside the new string.
    endMatched_ = 0;
}

void TFIRMDataSubUnit::Reset() {
    ParsedData.clear();
    // Reserves min(MaxSize, 64 KiB): a 10-byte field reserves 10 bytes, and a 1 MiB field reserves
    // 64 KiB.
    if (MaxSize > 0)
        ParsedData.reserve(static_cast<std::size_t>(std::min(MaxSize, kMaxReserve)));
    pending_.clear();
    startMatched_ = 0;
    endMatched_ = 0;
    byteCount_ = 0;
    waitingForStart_ = !startString_.empty();
}

void TFIRMDataPacket::Reset() {
    // current_ is set directly rather than through makeCurrent, so no OnEndSubUnit fires for a
    // field left half read.
    current_ = kNone;
    for (auto& subUnit : DataFormat)
        subUnit.Reset();
}

TFIRMDataSubUnit* TFIRMDataPacket::CurrentSubUnit() {
    return current_ == kNone ? nullptr : &DataFormat[current_];
}

const TFIRMDataSubUnit* TFIRMDataPacket::CurrentSubUnit() const {
    return current_ == kNone ? nullptr : &DataFormat[current_];
}

bool TFIRMDataPacket::Parse() {
    // A packet with no fields, or one with no stream, yields no complete packet.
    if (DataFormat.empty() || stream_ == nullptr)
        return false;
    if (current_ == kNone)
        makeCurrent(0);
    ByteStream& stream = *stream_;
    // current_ is none here only when a handler reset the packet; that abandons it.
    while (current_ != kNone) {
        TFIRMDataSubUnit& subUnit = DataFormat[current_];
        int byte;
        do {
            // A negative value means end of input. The function returns before advance, so the
            // field and its partial matches stay current for the next Parse.
            byte = stream.readByte();
            if (byte < 0)
                return false;
        } while (!subUnit.ProcessByte(static_cast<std::uint8_t>(byte)));
        if (advance())
            return true;
    }
    return false;
}

void TFIRMDataPacket::makeCurrent(std::size_t index) {
    // The old field is ended before the new one starts, and kNone on either side skips that side's
    // callback.
    if (current_ != kNone) {
        auto& ending = DataFormat[current_];
        if (ending.OnEndSubUnit)
            ending.OnEndSubUnit(ending);
    }
    current_ = index;
    if (current_ != kNone) {
        auto& starting = DataFormat[current_];
        if (starting.OnStartSubUnit)
            starting.OnStartSubUnit(starting);
    }
}

bool TFIRMDataPacket::advance() {
    std::size_t completed = current_;
    auto& subUnit = DataFormat[completed];
    // Parsed data is reported before the field's end callback, which makeCurrent fires next.
    if (subUnit.OnParsedDataSubUnit)
        subUnit.OnParsedDataSubUnit(subUnit, subUnit.ParsedData);
    if (completed + 1 < DataFormat.count()) {
        makeCurrent(completed + 1);
        return false;
    }
    makeCurrent(kNone);
    if (OnParsingComplete)
        OnParsingComplete(*this);
    return true;
}

} // namespace tarvik
