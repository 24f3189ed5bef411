/*
 * Derives the release a post belongs to from its poster and subject, so that the parts and files
 * of one release fall together. ReleaseOfPost removes the part counter, replaces other counters by
 * their totals, and reduces a quoted file name through ReleaseBaseName to the name its volumes,
 * repair files and typed files share. The poster, a newline and that text form the tag's first
 * value; the base name, or a cleaned subject when none is quoted, forms the second.
 */
#include "indexd/ReleaseGrouping.h"

#include "indexd/PostHeaders.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvik::indexd {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Endings of archive volumes and repair files, lowercase.
bool isVolumeEnding(std::string_view ext) {
    // The patterned endings below take "r00", "001", "part01" and "vol00+01"; "part" or "vol"
    // alone fails, since allDigits refuses empty text.
    static constexpr std::array<std::string_view, 8> fixed = {"par2", "rar", "zip", "7z",
                                                              "sfv",  "nzb", "srr", "par"};
    if (std::find(fixed.begin(), fixed.end(), ext) != fixed.end())
        return true;
    if (ext.size() == 3 && ext[0] == 'r' && allDigits(ext.substr(1)))
        return true; // .r00
    if (ext.size() == 3 && allDigits(ext))
        return true; // .001
    if (ext.starts_with("part") && allDigits(ext.substr(4)))
        return true;
    if (ext.starts_with("vol")) {
        auto rest = ext.substr(3);
        auto sign = rest.find_first_of("+-");
        return sign != std::string_view::npos && allDigits(rest.substr(0, sign)) &&
               allDigits(rest.substr(sign + 1));
    }
    return false;
}

// The type of the file itself, lowercase: of the files a post is made of, not of words that
// happen to follow a dot ("Name.Set", "720p").
bool isTypeEnding(std::string_view ext) {
    static constexpr std::array<std::string_view, 36> types = {
        "mkv", "avi",  "mp4",  "m4v", "wmv", "mpg", "mpeg", "ts",  "iso", "img", "bin", "cue",
        "nfo", "jpg",  "jpeg", "png", "gif", "mp3", "flac", "ogg", "m4a", "wav", "aac", "epub",
        "pdf", "mobi", "azw3", "cbr", "cbz", "txt", "srt",  "sub", "idx", "exe", "dmg", "apk"};
    return std::find(types.begin(), types.end(), ext) != types.end();
}

// Takes out every "(k/n)" and "[k/n]"; with `keepTotal` "[/n]" stays, so that the files of posts of
// different sizes stay apart.
std::string withoutCounters(std::string_view text, bool keepTotal) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char open = text[i];
        if (open == '(' || open == '[') {
            char close = open == '(' ? ')' : ']';
            auto end = text.find(close, i + 1);
            if (end != std::string_view::npos) {
                auto inside = text.substr(i + 1, end - i - 1);
                auto slash = inside.find('/');
                if (slash != std::string_view::npos && allDigits(inside.substr(0, slash)) &&
                    allDigits(inside.substr(slash + 1))) {
                    // "(003/012)" leaves "(/12)" with keepTotal and nothing without it; a bracket
                    // pair that is not a counter has only its opening bracket copied before the
                    // scan moves on, so a counter inside it is still found.
                    auto total = inside.substr(slash + 1);
                    while (total.size() > 1 && total.front() == '0')
                        total.remove_prefix(1);
                    if (keepTotal) {
                        out.push_back(open);
                        out.push_back('/');
                        out.append(total);
                        out.push_back(close);
                    }
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

// The part counter, the last "(k/n)", differs between the files of a release: it goes whole.
std::string withoutPartCounter(std::string_view subject) {
    if (auto found = FindPartCounter(subject))
        return std::string(subject.substr(0, found->first)) + std::string(subject.substr(found->second + 1));
    return std::string(subject);
}

// Hyphens count as space here, so "- Name -" becomes "Name".
std::string trimmed(std::string_view text) {
    const std::string_view spaces = " -\t";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(spaces);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::string ReleaseBaseName(std::string_view fileName) {
    std::string_view base = fileName;
    // Up to four volume endings come off, then at most one type ending: "Show.part01.rar" gives
    // "Show" and "Movie.mkv.001" gives "Movie". A dot at position 0 stops it, so ".rar" stays
    // whole, and the base keeps its case.
    for (int layer = 0; layer < 4; ++layer) {
        auto dot = base.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || !isVolumeEnding(lower(base.substr(dot + 1))))
            break;
        base = base.substr(0, dot);
    }
    auto dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && isTypeEnding(lower(base.substr(dot + 1))))
        base = base.substr(0, dot);
    return std::string(base);
}

ReleaseTag ReleaseOfPost(std::string_view poster, std::string_view subject) {
    const std::string withoutPart = withoutPartCounter(subject);
    // For `[1/5] - "Name.part01.rar" yEnc (3/40)` this gives `[/5] - "Name.part01.rar" yEnc `; the
    // quoted text then becomes "name" and the name "Name", so "Name.vol00+01.par2" posted under
    // the same total gets the same tag.
    std::string shared = withoutCounters(withoutPart, true);
    std::string name;
    auto open = shared.find('"');
    auto close = open == std::string::npos ? std::string::npos : shared.find('"', open + 1);
    // Empty quotes are skipped; the name is lowercased only inside the key, so case differences
    // between files do not split a release.
    if (close != std::string::npos && close > open + 1) {
        name = trimmed(ReleaseBaseName(std::string_view(shared).substr(open + 1, close - open - 1)));
        shared = shared.substr(0, open + 1) + lower(name) + shared.substr(close);
    }
    // Without a quoted name, the name is the subject with all counters and its last "yEnc"
    // removed, then trimmed; if nothing is left, it is the whole trimmed subject.
    if (name.empty()) {
        // The encoding's name says nothing about the release.
        std::string text = withoutCounters(withoutPart, false);
        auto yenc = text.rfind("yEnc");
        if (yenc != std::string::npos)
            text.erase(yenc, 4);
        name = trimmed(text);
        if (name.empty())
            name = trimmed(subject);
    }
    return ReleaseTag{std::string(poster) + "\n" + shared, name};
}

} // namespace tarvik::indexd
