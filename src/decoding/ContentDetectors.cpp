#include "decoding/ContentDetectors.h"

namespace tarvik {
namespace {

// Reads the stream from where it stands until the packet completes or the stream ends.
void ParseOnce(TFIRMDataPacket& packet, ByteStream& stream) {
    packet.SetStream(&stream);
    packet.Reset();
    packet.Parse();
    packet.SetStream(nullptr);
}

} // namespace

YEncDetector::YEncDetector() {
    packet_.DataFormat.add().setRawEndString("=ybegin");
    packet_.OnParsingComplete = [this](TFIRMDataPacket&) { found_ = true; };
}

bool YEncDetector::Run(ByteStream& stream) {
    found_ = false;
    ParseOnce(packet_, stream);
    return found_;
}

UUDetector::UUDetector() {
    packet_.DataFormat.add().setRawEndString("begin 64");
    packet_.DataFormat.add().MaxSize = 1;
    packet_.DataFormat.add().setRawEndString("\r\n");
    packet_.OnParsingComplete = [this](TFIRMDataPacket&) { found_ = true; };
}

bool UUDetector::Run(ByteStream& stream) {
    found_ = false;
    ParseOnce(packet_, stream);
    return found_;
}

const std::string& UUDetector::BeginLineRest() const {
    return packet_.DataFormat[2].ParsedData;
}

std::string UUDetector::PostedName() const {
    const std::string& rest = BeginLineRest();
    return !rest.empty() && rest.front() == ' ' ? rest.substr(1) : rest;
}

} // namespace tarvik
