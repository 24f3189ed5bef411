// One article body of a yEnc post, held in memory and read the way the file decoder reads a part
// file: its keyword lines, its data decoded, and whether the article places itself beyond doubt.
// Only such an article may be written straight into its place in the posted file; every other one
// goes through a part file, where the decoder gives its own verdict.
#pragma once

#include "decoding/Crc32.h"
#include "decoding/YEncKernel.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct YEncArticle {
    // One file, one part with its range inside the declared size, data that fills the range
    // exactly and agrees with the part's CRC, and nothing else the decoder would read.
    bool placeable = false;
    std::string name; // as the decoder cleans it
    std::int64_t fileSize = -1;
    std::int32_t part = -1;
    std::int64_t begin = -1; // counted from 1, inclusive
    std::int64_t end = -1;
    std::uint32_t crc = 0; // of the decoded data
    // The three keyword lines as they stand, without their line ends.
    std::string beginLine;
    std::string partLine;
    std::string endLine;
};

// Where the data of an article goes while it is decoded, piece by piece, so that no article needs
// a buffer of its decoded size.
class YEncPlacement {
public:
    virtual ~YEncPlacement() = default;
    // The keyword lines place the article (name, size, part and range are filled in); false keeps
    // its data out. A claimed article that turns out not placeable is written all the same, in
    // part or whole: what was claimed is the placement's to give up.
    virtual bool claim(const YEncArticle& article) = 0;
    // `size` decoded bytes at `offset` (from 0) of the file, inside the claimed range.
    virtual void write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
};

// Reads `body`, decoding its data through `scratch` (its room is reused from article to article)
// into `placement` when one is given and it claims the article.
YEncArticle ReadYEncArticle(std::string_view body, std::vector<std::uint8_t>& scratch,
                            YEncPlacement* placement = nullptr, YEncDecodePath path = FastestYEncDecodePath(),
                            Crc32Method crcMethod = FastestCrc32Method());

// The article of a placed part written anew from its keyword lines and its decoded data: the
// decoder reads it exactly as the article it came from.
std::string WriteYEncArticle(const YEncArticle& lines, const std::uint8_t* data, std::size_t size);

} // namespace tarvik
