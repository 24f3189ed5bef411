/*
 * Tells a posted file's role and its release's common name from the file name alone. splitLast
 * peels off one dotted ending at a time, in lower case, so KindOfFileName and ReleaseBaseName look
 * at the last ending and, where it calls for it, at the one before it. EntryFileName picks the
 * name to judge, and ReleaseNameOfImport names a release after its import file.
 */
#include "postprocess/ReleaseFiles.h"

#include "core/util/SafePath.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace tarvik::postprocess {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The text after the last dot, and the name before it; no ending for a name without a dot.
struct Split {
    std::string_view stem;
    std::string ending; // lower case, without the dot
};

Split splitLast(std::string_view name) {
    auto dot = name.rfind('.');
    // A dot at position 0 is not taken as an ending, so ".par2" keeps its whole text as stem,
    // while "x.part01.rar" splits into "x.part01" and "rar".
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), lower(name.substr(dot + 1))};
}

// "vol03+04" -> 4 blocks.
std::optional<std::uint32_t> volumeBlocks(std::string_view ending) {
    if (!ending.starts_with("vol"))
        return std::nullopt;
    auto plus = ending.find('+');
    // Both sides of the plus must be nonempty digits, so "vol+04" and "vol03+" are not volumes.
    if (plus == std::string_view::npos || !allDigits(ending.substr(3, plus - 3)) ||
        !allDigits(ending.substr(plus + 1)))
        return std::nullopt;
    std::uint32_t blocks = 0;
    auto digits = ending.substr(plus + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), blocks);
    // A block count too large for 32 bits fails here, and KindOfFileName then takes the file as
    // the set's index, not as a volume.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return blocks;
}

bool isArchiveEnding(const std::string& ending) {
    if (ending == "rar" || ending == "7z" || ending == "zip")
        return true;
    // "r00".."r99", "z01".., and "s00" for the volumes after r99.
    return ending.size() >= 3 && (ending[0] == 'r' || ending[0] == 'z' || ending[0] == 's') &&
           allDigits(std::string_view(ending).substr(1));
}

} // namespace

FileKind KindOfFileName(std::string_view name) {
    auto last = splitLast(name);
    if (last.ending == "par2") {
        auto inner = splitLast(last.stem);
        if (auto blocks = volumeBlocks(inner.ending))
            return {FileRole::RecoveryVolume, *blocks};
        return {FileRole::Par2Index, 0};
    }
    if (isArchiveEnding(last.ending))
        return {FileRole::Archive, 0};
    // "x.7z.001" and "x.zip.001": volumes cut by a splitter.
    if (allDigits(last.ending)) {
        auto inner = splitLast(last.stem);
        if (inner.ending == "7z" || inner.ending == "zip" || inner.ending == "rar")
            return {FileRole::Archive, 0};
    }
    // Any other name is FileRole::Other with no blocks.
    return {};
}

std::string ReleaseBaseName(std::string_view name) {
    auto last = splitLast(name);
    if (last.ending.empty())
        return std::string(name);
    auto inner = splitLast(last.stem);
    // "part" must be followed by at least one digit, so "x.part.rar" gives "x.part" rather than
    // "x".
    const bool innerIsPart =
        inner.ending.starts_with("part") && allDigits(std::string_view(inner.ending).substr(4));
    if (last.ending == "par2" && volumeBlocks(inner.ending))
        return std::string(inner.stem);
    if (last.ending == "rar" && innerIsPart)
        return std::string(inner.stem);
    if (allDigits(last.ending) && (inner.ending == "7z" || inner.ending == "zip" || inner.ending == "rar"))
        return std::string(inner.stem);
    return std::string(last.stem);
}

std::string EntryFileName(const QueueRecord& entry) {
    if (!entry.Filename.empty() && entry.Filename != "???")
        return entry.Filename;
    const auto& subject = entry.Subject;
    const auto open = subject.find('"');
    const auto close = open == std::string::npos ? open : subject.find('"', open + 1);
    // With no quote, only one quote or an empty pair, the whole subject is used; a subject such as
    // post "x.rar" yEnc gives x.rar.
    if (close == std::string::npos || close == open + 1)
        return subject;
    return subject.substr(open + 1, close - open - 1);
}

std::string ReleaseNameOfImport(std::string_view importFile) {
    // stem drops any folders and only the last extension, so "in/a.b.nzb" gives "a.b".
    auto stem = std::filesystem::path(importFile).stem().string();
    return SafePathComponent(stem);
}

} // namespace tarvik::postprocess
