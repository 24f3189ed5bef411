// The two markers that tell how a downloaded part is encoded: "=ybegin" for yEnc and a "begin 64x"
// line for UU. Each detector reads a stream byte by byte with the stream packet parser and stops at
// its marker or at the end of the stream.
#pragma once

#include "packet/DataPacket.h"

#include <string>

namespace tarvik {

class YEncDetector {
public:
    YEncDetector();
    // Reads from the stream's position; true when "=ybegin" was seen.
    bool Run(ByteStream& stream);

private:
    TFIRMDataPacket packet_;
    bool found_ = false;
};

// Completes on a line holding "begin 64", one more character (the mode's last digit) and, later,
// CR LF; the stream then stands just after that CR LF.
class UUDetector {
public:
    UUDetector();
    bool Run(ByteStream& stream);
    // The rest of the begin line after the mode, its leading blank included.
    const std::string& BeginLineRest() const;
    // The posted file name: the rest of the begin line without one leading blank.
    std::string PostedName() const;

private:
    TFIRMDataPacket packet_;
    bool found_ = false;
};

} // namespace tarvik
