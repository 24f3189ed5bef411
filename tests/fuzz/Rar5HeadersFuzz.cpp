// The RAR 5 header reader over any bytes: the first byte chooses whether the signature is put in
// front (so that most runs reach the headers). The walk must stay within the bytes and its
// bounds, and what it reports must agree with itself.
#include "FuzzInput.h"

#include "unpack/Rar5Headers.h"

#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    std::string bytes = (in.byte() & 1) ? std::string("Rar!\x1a\x07\x01\x00", 8) : std::string();
    bytes += in.rest();
    auto result =
        unpack::ScanRar5Headers(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!result.rar5 && (result.any() || result.complete || !result.checksums.empty()))
        std::abort();
    if (result.encryptedNames.size() > unpack::Rar5MaxNamesKept ||
        result.encryptedNames.size() > result.encryptedFiles)
        std::abort();
    std::size_t names = 0;
    for (const auto& c : result.checksums)
        names += c.name.size();
    if (names > bytes.size() || result.checksums.size() > unpack::Rar5MaxHeaders)
        std::abort();
    return 0;
}
