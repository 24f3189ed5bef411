#include "decoding/YEncArticle.h"

#include "decoding/YEncKeyword.h"

#include <algorithm>
#include <cstring>

namespace tarvik {
namespace {

constexpr std::string_view kKeywordStart = "=y";

// The "=" of the next "=y" at or after `from`, as the decoder's search finds it.
std::size_t FindKeyword(std::string_view body, std::size_t from) {
    return body.find(kKeywordStart, from);
}

// Where the line starting at `from` stops (its CR of a CR LF, or its LF) and where the next one
// starts; npos when the body ends first.
std::pair<std::size_t, std::size_t> LineAt(std::string_view body, std::size_t from) {
    std::size_t lf = body.find('\n', from);
    if (lf == std::string_view::npos)
        return {std::string_view::npos, std::string_view::npos};
    std::size_t stop = lf > from && body[lf - 1] == '\r' ? lf - 1 : lf;
    return {stop, stop};
}

bool NothingElse(const TKeyword& keyword) {
    return keyword.Unusable == 0 && keyword.Begin < 0 && keyword.End < 0;
}

// Input decoded at a time: the scratch buffer's size, whatever the article's.
constexpr std::size_t kPiece = 256 * 1024;

// Decodes from `from` up to the next keyword, piece by piece, handing each piece to `piece`; the
// position of the keyword's "=", npos when none follows.
template <typename Piece>
std::size_t DecodeUntilKeyword(std::string_view body, std::size_t from, YEncDecodePath path,
                               Crc32Method crcMethod, std::vector<std::uint8_t>& scratch, std::uint32_t& crc,
                               std::uint64_t& written, Piece&& piece) {
    scratch.resize(kPiece + kYEncOutputSlack);
    bool escapePending = false;
    crc = 0;
    written = 0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(body.data());
    for (std::size_t at = from; at < body.size();) {
        std::size_t size = std::min(kPiece, body.size() - at);
        auto step =
            DecodeYEncBytesWithCrc(path, crcMethod, in + at, size, scratch.data(), escapePending, crc);
        if (step.written > 0)
            piece(written, scratch.data(), step.written);
        written += step.written;
        if (step.keyword)
            return at + step.consumed - 1; // the "y" follows its "=", also across two pieces
        at += size;
    }
    return std::string_view::npos;
}

} // namespace

YEncArticle ReadYEncArticle(std::string_view body, std::vector<std::uint8_t>& scratch,
                            YEncPlacement* placement, YEncDecodePath path, Crc32Method crcMethod) {
    YEncArticle article;
    // The begin line, first of all keywords and at the start of a line, where the content
    // detection looks for it.
    std::size_t at = FindKeyword(body, 0);
    if (at == std::string_view::npos || (at > 0 && body[at - 1] != '\n'))
        return article;
    auto [beginStop, beginNext] = LineAt(body, at);
    if (beginStop == std::string_view::npos)
        return article;
    article.beginLine = body.substr(at, beginStop - at);
    TKeyword begin = ParseKeywordLine(std::string_view(article.beginLine).substr(1));
    if (begin.Kind != kwBegin || !NothingElse(begin) || begin.Part < 1 || begin.Size < 1 ||
        begin.Name.empty() || begin.Crc32 || begin.PCrc32)
        return article;

    // Between the begin and the part line no data: the decoder would write it somewhere.
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    at = DecodeUntilKeyword(body, beginNext, path, crcMethod, scratch, crc, written,
                            [](std::uint64_t, const std::uint8_t*, std::size_t) {});
    if (at == std::string_view::npos || written != 0)
        return article;
    auto [partStop, partNext] = LineAt(body, at);
    if (partStop == std::string_view::npos)
        return article;
    article.partLine = body.substr(at, partStop - at);
    TKeyword part = ParseKeywordLine(std::string_view(article.partLine).substr(1));
    if (part.Kind != kwPart || part.Unusable != 0 || part.Begin < 1 || part.End < part.Begin ||
        part.End > begin.Size || !part.Name.empty() || part.Part >= 0 || part.Total >= 0 || part.Size >= 0 ||
        part.Crc32 || part.PCrc32)
        return article;

    article.name = begin.Name;
    article.fileSize = begin.Size;
    article.part = begin.Part;
    article.begin = part.Begin;
    article.end = part.End;
    const auto length = static_cast<std::uint64_t>(part.End - part.Begin + 1);
    const bool claimed = placement && placement->claim(article);
    at = DecodeUntilKeyword(body, partNext, path, crcMethod, scratch, crc, written,
                            [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
                                // Never beyond the claimed range, however much the data runs over.
                                if (!claimed || offset >= length)
                                    return;
                                placement->write(
                                    static_cast<std::uint64_t>(part.Begin - 1) + offset, data,
                                    static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset)));
                            });
    if (at == std::string_view::npos || written != length)
        return article;
    auto [endStop, endNext] = LineAt(body, at);
    if (endStop == std::string_view::npos)
        endStop = endNext = body.size();
    article.endLine = body.substr(at, endStop - at);
    TKeyword end = ParseKeywordLine(std::string_view(article.endLine).substr(1));
    if (end.Kind != kwEnd || !NothingElse(end) || !end.Name.empty() ||
        (end.Size >= 0 && static_cast<std::uint64_t>(end.Size) != length) ||
        (end.Part >= 0 && end.Part != begin.Part) || (end.Total >= 0 && end.Total != begin.Total) ||
        (end.PCrc32 && *end.PCrc32 != crc))
        return article;
    // Whatever follows the end line is text the decoder passes over, unless it holds a keyword.
    if (FindKeyword(body, endNext) != std::string_view::npos)
        return article;

    article.placeable = true;
    article.crc = crc;
    return article;
}

std::string WriteYEncArticle(const YEncArticle& lines, const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLineLength = 128;
    std::string article;
    article.reserve(size + size / 32 + lines.beginLine.size() + lines.partLine.size() + lines.endLine.size() +
                    16);
    article.append(lines.beginLine).append("\r\n").append(lines.partLine).append("\r\n");
    std::size_t column = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto encoded = static_cast<unsigned char>(data[i] + 42);
        // The bytes the decoder drops or reads as an escape are escaped; the rest stand as they are.
        if (encoded == 0 || encoded == '\n' || encoded == '\r' || encoded == '=') {
            article.push_back('=');
            encoded = static_cast<unsigned char>(encoded + 64);
            ++column;
        }
        article.push_back(static_cast<char>(encoded));
        if (++column >= kLineLength) {
            article.append("\r\n");
            column = 0;
        }
    }
    if (column > 0)
        article.append("\r\n");
    article.append(lines.endLine).append("\r\n");
    return article;
}

} // namespace tarvik
