/*
 * Groups the file names of a folder into archive sets, one per numbering style and base name, and
 * lists each set's volumes in extraction order together with the names of volumes that are absent.
 * ParseName reads the style, base and volume number from each name; FindArchiveSets then moves
 * .zNN files to a zip set when the matching name.zip exists, collects them into ordered groups,
 * and MakeSet turns each group into an ArchiveSet. The sets are returned sorted by name, and
 * DeleteArchiveFiles removes a set's files once it is no longer needed.
 */
#include "unpack/ArchiveSets.h"

#include "core/util/SafePath.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <tuple>

namespace tarvik::unpack {
namespace {

namespace fs = std::filesystem;

// How a set numbers its volumes; each style is a set of its own even under the same base name.
enum class Style {
    RarParts,    // name.part01.rar ...
    RarOld,      // name.rar, name.r00 ... name.r99, name.s00 ...
    SevenZip,    // name.7z
    SevenZipNum, // name.7z.001 ...
    Zip,         // name.z01 ... name.zip
    ZipNum,      // name.zip.001 ...
};

// Lower than every real number, so the main volume sorts first in a group's map.
constexpr long MainVolume = -1; // name.rar of the old style, name.zip of the .zNN style
// Longer runs of digits are not taken as volume numbers, and this also keeps std::stol within
// range.
constexpr std::size_t MaxDigits = 6;

struct Parsed {
    Style style;
    std::string base;
    long number = 0;
    std::size_t digits = 0; // how the name pads its number, to name missing volumes alike
};

// Lowering one byte for one byte keeps the length, so cutting positions found in the lower-case
// text also cut the original name correctly.
std::string Lower(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower;
}

bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The number of the trailing digits of `s` (at most MaxDigits), and how many there are.
std::optional<std::pair<long, std::size_t>> TrailingNumber(std::string_view s) {
    // "name.part007" gives the number 7 with 3 digits; "name" gives none.
    std::size_t digits = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[s.size() - 1 - digits])))
        ++digits;
    if (digits == 0 || digits > MaxDigits)
        return std::nullopt;
    return std::pair{std::stol(std::string(s.substr(s.size() - digits))), digits};
}

// "Movie.Part02.RAR" gives RarParts with base "Movie", number 2 and 2 digits. A .rar name without
// ".partNN" is the main volume of the old style. The base is cut from the original name, so its
// case is kept.
std::optional<Parsed> ParseName(const std::string& name) {
    const auto lower = Lower(name);
    if (EndsWith(lower, ".rar")) {
        auto stem = std::string_view(lower).substr(0, lower.size() - 4);
        if (auto n = TrailingNumber(stem)) {
            auto head = stem.substr(0, stem.size() - n->second);
            if (EndsWith(head, ".part"))
                return Parsed{Style::RarParts, name.substr(0, head.size() - 5), n->first, n->second};
        }
        return Parsed{Style::RarOld, name.substr(0, stem.size()), MainVolume, 0};
    }
    if (EndsWith(lower, ".7z"))
        return Parsed{Style::SevenZip, name.substr(0, name.size() - 3), 0, 0};
    if (EndsWith(lower, ".zip"))
        return Parsed{Style::Zip, name.substr(0, name.size() - 4), MainVolume, 0};
    // name.7z.001, name.zip.001
    if (auto n = TrailingNumber(lower); n && n->second == 3) {
        auto head = std::string_view(lower).substr(0, lower.size() - 4);
        if (lower[lower.size() - 4] == '.' && EndsWith(head, ".7z"))
            return Parsed{Style::SevenZipNum, name.substr(0, head.size() - 3), n->first, 3};
        if (lower[lower.size() - 4] == '.' && EndsWith(head, ".zip"))
            return Parsed{Style::ZipNum, name.substr(0, head.size() - 4), n->first, 3};
    }
    // name.r00 .. name.z99: RAR's old numbering, or a zip's volumes when name.zip is there; the
    // caller decides which.
    if (lower.size() >= 5 && lower[lower.size() - 4] == '.' && lower[lower.size() - 3] >= 'r' &&
        lower[lower.size() - 3] <= 'z' && std::isdigit(static_cast<unsigned char>(lower[lower.size() - 2])) &&
        std::isdigit(static_cast<unsigned char>(lower[lower.size() - 1]))) {
        long number = (lower[lower.size() - 3] - 'r') * 100 + std::stol(lower.substr(lower.size() - 2));
        return Parsed{Style::RarOld, name.substr(0, name.size() - 4), number, 2};
    }
    return std::nullopt;
}

ArchiveKind KindOf(Style style) {
    switch (style) {
    case Style::RarParts:
    case Style::RarOld:
        return ArchiveKind::Rar;
    case Style::SevenZip:
    case Style::SevenZipNum:
        return ArchiveKind::SevenZip;
    case Style::Zip:
    case Style::ZipNum:
        return ArchiveKind::Zip;
    }
    return ArchiveKind::Rar;
}

// (7, 3) gives "007"; a number wider than `width` is kept whole.
std::string Padded(long n, std::size_t width) {
    auto s = std::to_string(n);
    if (s.size() < width)
        s.insert(0, width - s.size(), '0');
    return s;
}

// The name a volume of the set would have, for the list of missing ones.
std::string VolumeName(Style style, const std::string& base, long number, std::size_t digits) {
    switch (style) {
    case Style::RarParts:
        return base + ".part" + Padded(number, digits) + ".rar";
    case Style::RarOld:
        if (number == MainVolume)
            return base + ".rar";
        // The inverse of ParseName's numbering: 105 gives ".s05".
        return base + "." + static_cast<char>('r' + number / 100) + Padded(number % 100, 2);
    case Style::SevenZip:
        return base + ".7z";
    case Style::SevenZipNum:
        return base + ".7z." + Padded(number, 3);
    case Style::Zip:
        if (number == MainVolume)
            return base + ".zip";
        return base + ".z" + Padded(number, 2);
    case Style::ZipNum:
        return base + ".zip." + Padded(number, 3);
    }
    return base;
}

// Volumes keyed by number, so they iterate in order; a second file with the same number is dropped
// by emplace.
struct Group {
    std::map<long, fs::path> volumes;
    std::size_t digits = 0;
};

ArchiveSet MakeSet(Style style, const std::string& base, const Group& group) {
    ArchiveSet set;
    set.name = SafePathComponent(base);
    set.kind = KindOf(style);
    // The first number of a sequence, and where the main volume goes.
    long first = style == Style::RarOld || group.volumes.count(0) ? 0 : 1;
    long last = group.volumes.empty() ? first - 1 : std::max(first - 1, group.volumes.rbegin()->first);
    bool hasMain = style == Style::RarOld || style == Style::Zip;
    // Old-style RAR extracts from name.rar first; the .zNN zip style puts name.zip last.
    if (hasMain && style == Style::RarOld) {
        if (auto it = group.volumes.find(MainVolume); it != group.volumes.end())
            set.volumes.push_back(it->second);
        else
            set.missingVolumes.push_back(VolumeName(style, base, MainVolume, 0));
    }
    if (style == Style::SevenZip) {
        // A group has at least one volume, because groups are only made when a volume is added; a
        // .7z group holds just the one with number 0.
        set.volumes.push_back(group.volumes.begin()->second);
        return set;
    }
    for (long n = first; n <= last; ++n) {
        if (auto it = group.volumes.find(n); it != group.volumes.end())
            set.volumes.push_back(it->second);
        else
            set.missingVolumes.push_back(VolumeName(style, base, n, group.digits));
    }
    if (hasMain && style == Style::Zip) {
        if (auto it = group.volumes.find(MainVolume); it != group.volumes.end())
            set.volumes.push_back(it->second);
        else
            set.missingVolumes.push_back(VolumeName(style, base, MainVolume, 0));
    }
    return set;
}

} // namespace

std::vector<ArchiveSet> FindArchiveSets(const std::vector<fs::path>& files) {
    std::vector<std::pair<Parsed, fs::path>> parsed;
    for (const auto& file : files)
        if (auto p = ParseName(file.filename().string()))
            parsed.emplace_back(std::move(*p), file);

    // A .zNN file is a zip's volume when its name.zip is there, otherwise RAR's old numbering.
    std::map<std::string, bool> zipMains;
    for (const auto& [p, file] : parsed)
        if (p.style == Style::Zip)
            zipMains[p.base] = true;

    std::map<std::tuple<Style, std::string>, Group> groups;
    for (auto& [p, file] : parsed) {
        // 'z' - 'r' is 8, so only .zNN numbers from 800 to 899 qualify: "a.z01" with "a.zip"
        // present becomes zip volume 1.
        if (p.style == Style::RarOld && p.number / 100 == 'z' - 'r' && zipMains.count(p.base)) {
            p.style = Style::Zip;
            p.number -= ('z' - 'r') * 100;
        }
        // The key holds the base in its original case, so names that differ only in case make
        // separate sets.
        auto& group = groups[{p.style, p.base}];
        group.volumes.emplace(p.number, file);
        group.digits = std::max(group.digits, p.digits);
    }

    std::vector<ArchiveSet> sets;
    for (const auto& [key, group] : groups)
        sets.push_back(MakeSet(std::get<0>(key), std::get<1>(key), group));
    // Stable, so sets with equal names keep the style order of the group map.
    std::stable_sort(sets.begin(), sets.end(),
                     [](const ArchiveSet& a, const ArchiveSet& b) { return a.name < b.name; });
    return sets;
}

std::vector<ArchiveSet> FindArchiveSetsIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, an unreadable folder yields no sets instead of throwing; entries whose
    // type cannot be read are skipped.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code typeEc;
        if (entry.is_regular_file(typeEc))
            files.push_back(entry.path());
    }
    return FindArchiveSets(files);
}

// Every file is tried even after a failure; each failure is returned as "file: reason". Missing
// volumes are not in set.volumes, so they are never touched.
std::vector<std::string> DeleteArchiveFiles(const ArchiveSet& set, const std::vector<fs::path>& alsoDelete) {
    std::vector<std::string> failed;
    auto remove = [&](const fs::path& file) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec)
            failed.push_back(file.filename().string() + ": " + ec.message());
    };
    for (const auto& v : set.volumes)
        remove(v);
    for (const auto& f : alsoDelete)
        remove(f);
    return failed;
}

// "?" covers a value outside the enum.
const char* ArchiveKindName(ArchiveKind kind) {
    switch (kind) {
    case ArchiveKind::Rar:
        return "rar";
    case ArchiveKind::SevenZip:
        return "7z";
    case ArchiveKind::Zip:
        return "zip";
    }
    return "?";
}

} // namespace tarvik::unpack
