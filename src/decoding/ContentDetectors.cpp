#include "decoding/ContentDetectors.h"

namespace tarvik {

YEncDetector::YEncDetector() {
    packet_.DataFormat.add().setRawEndString("=ybegin");
    packet_.OnParsingComplete = [this](TFIRMDataPacket&) { found_ = true; };
}

bool YEncDetector::Run(ByteStream& stream) {
    found_ = false;
    packet_.SetStream(&stream);
    packet_.Reset();
    packet_.Parse();
    packet_.SetStream(nullptr);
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
    packet_.SetStream(&stream);
    packet_.Reset();
    packet_.Parse();
    packet_.SetStream(nullptr);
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
