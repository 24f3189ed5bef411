/*
 * Builds yEnc test data: repeatable random bytes, a table-driven CRC-32, encoded data lines, and
 * whole articles with their keyword lines. YEncPostArticles either returns one single-part
 * article, when the file fits a part, or cuts the file into part articles through YEncPartArticle.
 * Both article forms share BeginLine and EncodeYEncLines, and end in an =yend line carrying CRCs
 * of the bytes they cover.
 */
#include "support/YEncPost.h"

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace tarvik::test {
namespace {

std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[n] = value;
    }
    return table;
}

std::string BeginLine(std::string_view name, std::size_t fileSize, std::string_view partFields) {
    // A non-empty partFields must end in a space, since line= follows it directly.
    return "=ybegin " + std::string(partFields) + "line=" + std::to_string(kYEncLineLength) +
           " size=" + std::to_string(fileSize) + " name=" + std::string(name) + "\r\n";
}

} // namespace

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::uint32_t TestCrc32(std::string_view data) {
    // Built once, on the first call; initialisation of a function-local static is thread-safe.
    static const auto table = MakeCrcTable();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data)
        crc = table[(crc ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string CrcHex(std::uint32_t crc) {
    char text[9];
    // Nine characters: eight hex digits and the terminating null.
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

std::string EncodeYEncLines(std::string_view data, std::size_t lineLength) {
    std::string encoded;
    // An estimate of escapes plus a CR LF per line; it is only a reservation, and the string grows
    // past it if needed.
    encoded.reserve(data.size() + data.size() / 32 + 2 * (data.size() / lineLength + 1));
    std::size_t column = 0;
    for (char c : data) {
        // Each byte is shifted by 42 modulo 256, so 214 becomes 0, which is then escaped.
        auto value = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) + 42);
        // A leading dot, space or tab would be changed by NNTP's dot-stuffing or by line trimming.
        bool critical = value == 0 || value == '\n' || value == '\r' || value == '=' ||
                        (column == 0 && (value == '.' || value == ' ' || value == '\t'));
        if (critical) {
            encoded.push_back('=');
            // An escaped value is written as '=' followed by the value plus 64, so 0 becomes "=@".
            // The '=' counts toward the line's columns.
            value = static_cast<std::uint8_t>(value + 64);
            ++column;
        }
        encoded.push_back(static_cast<char>(value));
        // The break comes once the column count, escapes included, reaches lineLength. An escape
        // at column 127 of 128 moves the count to 128, the value then moves it to 129, and only
        // then does the line end, one character longer.
        if (++column >= lineLength) {
            encoded += "\r\n";
            column = 0;
        }
    }
    // Ends a last partial line. Data filling whole lines already ends in CR LF, and empty data
    // gives an empty string.
    if (column > 0)
        encoded += "\r\n";
    return encoded;
}

std::string YEncSinglePartArticle(std::string_view name, std::string_view data) {
    return BeginLine(name, data.size(), "") + EncodeYEncLines(data) +
           "=yend size=" + std::to_string(data.size()) + " crc32=" + CrcHex(TestCrc32(data)) + "\r\n";
}

std::string YEncPartArticle(std::string_view name, std::string_view data, std::size_t number,
                            std::size_t total, std::size_t partSize) {
    // Rejects parts that would start at or past the end. With 10 bytes in parts of 4, only parts 1
    // to 3 exist; part 4 would begin at byte 12.
    if (number < 1 || number > total || partSize == 0 || (number - 1) * partSize >= data.size())
        throw std::invalid_argument("no such part");
    const std::size_t begin = (number - 1) * partSize;
    // substr clips at the end, so the last part may be shorter: part 3 in that example holds bytes
    // 8 and 9 only.
    const std::string_view bytes = data.substr(begin, partSize);
    std::string article = BeginLine(
        name, data.size(), "part=" + std::to_string(number) + " total=" + std::to_string(total) + " ");
    article +=
        "=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(begin + bytes.size()) + "\r\n";
    article += EncodeYEncLines(bytes);
    article += "=yend size=" + std::to_string(bytes.size()) + " part=" + std::to_string(number) +
               " pcrc32=" + CrcHex(TestCrc32(bytes));
    // Only the last part carries the whole file's crc32 beside its own pcrc32.
    if (number == total)
        article += " crc32=" + CrcHex(TestCrc32(data));
    return article + "\r\n";
}

std::vector<std::string> YEncPostArticles(std::string_view name, std::string_view data,
                                          std::size_t partSize) {
    if (partSize == 0)
        throw std::invalid_argument("parts of 0 bytes");
    // Data of exactly partSize bytes still fits one part; empty data gives a single-part article
    // too.
    if (data.size() <= partSize)
        return {YEncSinglePartArticle(name, data)};
    // Ceiling division: 10 bytes in parts of 4 make 3 parts.
    const std::size_t total = (data.size() + partSize - 1) / partSize;
    std::vector<std::string> articles;
    articles.reserve(total);
    for (std::size_t number = 1; number <= total; ++number)
        articles.push_back(YEncPartArticle(name, data, number, total, partSize));
    return articles;
}

} // namespace tarvik::test
