// The decoding step over a set of part files made from the input: the first byte gives the number of
// parts, the next two bytes per part its length; the rest of the input is cut into the parts in
// that order (the last part takes what is left). Whatever the parts claim as names, sizes or
// offsets, nothing may be written outside the output folder and the parts' own folder.
#include "FuzzInput.h"

#include "decoding/JoinAndDecode.h"
#include "decoding/YDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

using namespace tarvik;

namespace {

void writePart(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::uintmax_t kLargestCompared = 16 * 1024 * 1024;

struct Outcome {
    std::vector<JoinDecodeReport> reports;
    std::string error;
    std::map<std::string, std::string> files; // name in the output folder, contents
};

Outcome decodeInto(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& outDir,
                   std::optional<YEncDecodePath> path) {
    Outcome outcome;
    JoinDecodeOptions options;
    options.DecodePath = path;
    try {
        outcome.reports = JoinAndDecode(parts, outDir, options).Reports;
    } catch (const std::exception& e) {
        // Failing outright is allowed (an output that cannot be created); escaping is not.
        outcome.error = e.what();
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(outDir, ignored)) {
        auto& contents = outcome.files[entry.path().filename().string()];
        auto size = entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0;
        // A declared size far into the file leaves a hole: compare its size, not its zeros.
        if (size > kLargestCompared) {
            contents = "size " + std::to_string(size);
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        contents.assign(std::istreambuf_iterator<char>(file), {});
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const auto& root = fuzz::FuzzRoot();
    fuzz::EmptyFolder(root);
    auto partsDir = root / "PartialDownloads";
    auto outDir = root / "out";
    std::filesystem::create_directory(partsDir);

    std::size_t partCount = 1 + in.byte() % 6;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i + 1 < partCount; ++i)
        lengths.push_back(in.u16());
    std::vector<std::filesystem::path> parts;
    for (std::size_t i = 0; i < partCount; ++i) {
        auto bytes = i + 1 < partCount ? in.take(lengths[i]) : in.rest();
        parts.push_back(partsDir / ("part" + std::to_string(i)));
        writePart(parts.back(), bytes);
    }

    // The fastest decoder this processor has and the one-byte-at-a-time one must agree on every
    // input, in what they report and in every byte they write.
    auto scalar = decodeInto(parts, root / "out-scalar", YEncDecodePath::Scalar);
    auto fastest = decodeInto(parts, root / "out", std::nullopt);
    if (scalar.reports != fastest.reports || scalar.files != fastest.files) {
        std::fprintf(stderr, "the scalar and the fastest yEnc decoder disagree\n");
        std::abort();
    }

    for (const auto& entry : fuzz::ListTree(root)) {
        auto first = *entry.begin();
        if (first != "out" && first != "out-scalar" && first != "PartialDownloads") {
            std::fprintf(stderr, "written outside the output folder: %s\n", entry.c_str());
            std::abort();
        }
    }
    return 0;
}
