// Test posts made by encoders that are not ours (python3-sabyenc, uuenview), through
// tests/decoding/make_posts.py, so that our own encoder (support/YEncPost.h, included for the
// tests that use both) is never the only source of what the decoder is tested on.
#pragma once

#include "support/YEncPost.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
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

} // namespace tarvik::test
