// A parser that splits a byte stream into packets, each a fixed sequence of fields that end at a
// delimiter string or after a fixed number of bytes, reporting every field and every packet.
#pragma once

#include "core/util/ByteStream.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// Raised when an escaped delimiter text holds an invalid "%" sequence.
class EDelimiterConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Delimiters are written with "%XX" escapes so that control bytes can be given as text.
// Unescaping turns "%%" into "%" and "%XX" into byte XX; one hex digit after a final "%" is that
// digit's value. Throws EDelimiterConvertError for anything else after a "%".
std::string UnescapeDelimiter(std::string_view escaped);
// Writes every byte outside 32..126 as "%XX" (upper case); "%" itself is not doubled.
std::string EscapeDelimiter(std::string_view raw);

class TFIRMDataPacket;

// One field of a packet layout: skips input up to its start string, then collects bytes until its
// end string has been seen or MaxSize bytes have been counted.
class TFIRMDataSubUnit {
public:
    using ParsedDataEvent = std::function<void(TFIRMDataSubUnit& sender, const std::string& szParsedData)>;
    using NotifyEvent = std::function<void(TFIRMDataSubUnit& sender)>;

    explicit TFIRMDataSubUnit(std::size_t index) : index_(index) {}
    TFIRMDataSubUnit(const TFIRMDataSubUnit&) = delete;
    TFIRMDataSubUnit& operator=(const TFIRMDataSubUnit&) = delete;

    // The delimiters in their escaped form; a failing set keeps the previous value.
    void setStartString(std::string_view escaped);
    std::string startString() const { return EscapeDelimiter(startString_); }
    void setEndString(std::string_view escaped);
    std::string endString() const { return EscapeDelimiter(endString_); }

    // The delimiters as the bytes that are matched.
    void setRawStartString(std::string raw);
    const std::string& rawStartString() const { return startString_; }
    void setRawEndString(std::string raw);
    const std::string& rawEndString() const { return endString_; }

    // Position in the packet's layout.
    std::size_t index() const { return index_; }

    // Forgets all collected data and match progress; waits for the start string if there is one.
    void Reset();

    // Feeds one byte of input; true when the field is complete.
    bool ProcessByte(std::uint8_t b) {
        if (waitingForStart_) {
            matchStart(b);
            return false;
        }
        bool complete = false;
        if (!endString_.empty()) {
            if (b == static_cast<std::uint8_t>(endString_[endMatched_])) {
                ++endMatched_;
                pending_.push_back(static_cast<char>(b));
            } else {
                endMatched_ = 0;
            }
            if (endMatched_ == endString_.size()) {
                endMatched_ = 0;
                complete = true;
            }
        }
        if (endMatched_ == 0 && !complete) {
            if (!pending_.empty()) {
                // The bytes of a failed partial match were data after all.
                ParsedData += pending_;
                pending_.clear();
            }
            ParsedData.push_back(static_cast<char>(b));
        }
        ++byteCount_;
        if (MaxSize != 0 && byteCount_ >= MaxSize)
            complete = true;
        return complete;
    }

    // Ends the field after this many counted bytes; 0 means no limit.
    std::int32_t MaxSize = 0;
    // The field's data without delimiters; valid from the field's completion until the next Reset.
    std::string ParsedData;

    ParsedDataEvent OnParsedDataSubUnit;
    NotifyEvent OnStartSubUnit;
    NotifyEvent OnEndSubUnit;

private:
    void matchStart(std::uint8_t b) {
        if (b == static_cast<std::uint8_t>(startString_[startMatched_]))
            ++startMatched_;
        else
            startMatched_ = 0;
        if (startMatched_ == startString_.size()) {
            startMatched_ = 0;
            waitingForStart_ = false;
        }
    }

    std::size_t index_;
    std::string startString_;
    std::string endString_;
    std::string pending_; // bytes held while they match the start of the end string
    std::size_t startMatched_ = 0;
    std::size_t endMatched_ = 0;
    bool waitingForStart_ = false;
    std::int64_t byteCount_ = 0;
};

// The ordered fields of a packet, owned by the packet. Fields are only ever added, so a reference
// returned by add stays valid for the packet's life.
class TFIRMDataFormat {
public:
    explicit TFIRMDataFormat(TFIRMDataPacket& owner) : owner_(owner) {}
    TFIRMDataFormat(const TFIRMDataFormat&) = delete;
    TFIRMDataFormat& operator=(const TFIRMDataFormat&) = delete;

    TFIRMDataSubUnit& add() { return items_.emplace_back(items_.size()); }
    TFIRMDataSubUnit& at(std::size_t index) { return items_.at(index); }
    const TFIRMDataSubUnit& at(std::size_t index) const { return items_.at(index); }
    TFIRMDataSubUnit& operator[](std::size_t index) { return items_[index]; }
    const TFIRMDataSubUnit& operator[](std::size_t index) const { return items_[index]; }
    std::size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    TFIRMDataPacket& owner() const { return owner_; }

private:
    TFIRMDataPacket& owner_;
    std::deque<TFIRMDataSubUnit> items_;
};

// Reads one packet at a time from a stream. To read many packets, loop Reset and Parse; each Parse
// stops right after the byte that completed its packet.
class TFIRMDataPacket {
public:
    using NotifyEvent = std::function<void(TFIRMDataPacket& sender)>;

    TFIRMDataPacket() : DataFormat(*this) {}
    TFIRMDataPacket(const TFIRMDataPacket&) = delete;
    TFIRMDataPacket& operator=(const TFIRMDataPacket&) = delete;

    // The input, read from its current position; not owned, never sought.
    void SetStream(ByteStream* stream) { stream_ = stream; }
    ByteStream* Stream() const { return stream_; }

    // Leaves any packet in progress and resets every field.
    void Reset();

    // Reads until the packet is complete (true, after OnParsingComplete has run) or the stream has
    // no more bytes (false; the state is kept, and a later Parse continues the same field).
    bool Parse();

    // The field being filled, or nullptr between packets.
    TFIRMDataSubUnit* CurrentSubUnit();
    const TFIRMDataSubUnit* CurrentSubUnit() const;

    TFIRMDataFormat DataFormat;
    NotifyEvent OnParsingComplete;

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void makeCurrent(std::size_t index);
    bool advance();

    ByteStream* stream_ = nullptr;
    std::size_t current_ = kNone;
};

} // namespace tarvik
