// Test posts made by encoders that are not ours (python3-sabyenc, uuenview), through
// tests/decoding/make_posts.py, and a small yEnc encoder of our own for posts shaped byte by byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::test {

// Debian's interpreter, which has the sabyenc3 module (a python3 earlier on PATH may not).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs make_posts.py with `args` (ENCODER SOURCE OUTDIR [options]) and returns the part files.
inline std::vector<std::filesystem::path> MakePosts(const std::vector<std::string>& args) {
    std::string command =
        std::string(kSystemPython) + " '" TARVIK_SOURCE_DIR "/tests/decoding/make_posts.py'";
    for (const auto& arg : args)
        command += " '" + arg + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command);
    std::vector<std::filesystem::path> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        parts.emplace_back(out.substr(start, end - start));
    return parts;
}

// Bytes that look like a compressed file: every value, in no order.
inline std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The yEnc data lines of `data` (without keyword lines), `lineLength` characters a line, with the
// usual critical characters escaped; each line ends in CR LF.
inline std::string EncodeYEncLines(std::string_view data, std::size_t lineLength = 128) {
    std::string encoded;
    std::size_t column = 0;
    for (char c : data) {
        auto value = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) + 42);
        bool critical = value == 0 || value == '\n' || value == '\r' || value == '=' ||
                        (column == 0 && (value == '.' || value == ' ' || value == '\t'));
        if (critical) {
            encoded.push_back('=');
            value = static_cast<std::uint8_t>(value + 64);
            ++column;
        }
        encoded.push_back(static_cast<char>(value));
        if (++column >= lineLength) {
            encoded += "\r\n";
            column = 0;
        }
    }
    if (column > 0)
        encoded += "\r\n";
    return encoded;
}

} // namespace tarvik::test
