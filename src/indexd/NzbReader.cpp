#include "indexd/NzbReader.h"

#include "core/tables/Fields.h"
#include "core/util/FileIo.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvik::indexd {
namespace {

// Element names without a namespace prefix: NZB files come with and without one.
std::string_view localName(const pugi::xml_node& node) {
    // Cuts at the first colon, so "nzb:segment" and "segment" both give "segment".
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns pugixml's empty node when nothing matches; it tests false and has no children, so a
// missing <segments> ends in the "no segments" rejection.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
    for (auto node : parent.children())
        if (node.type() == pugi::node_element && localName(node) == name)
            return node;
    return {};
}

std::string_view trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Control characters become spaces, so that a text stays one line in every answer.
std::string cleanText(std::string_view text, std::size_t limit) {
    // Trimming comes before the replacement, so a tab inside the text becomes a space while one at
    // either end is dropped.
    std::string clean(trimmed(text));
    for (auto& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return FitText(std::move(clean), limit);
}

// Succeeds only when the whole trimmed text is the number: " 42 " gives 42, while "", "42a", "+42"
// and a value outside Int's range give false.
template <typename Int> bool parseInteger(std::string_view text, Int& value) {
    text = trimmed(text);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

std::string readFile(const pugi::xml_node& file, PostedFile& posted) {
    // The texts are filled before any check can fail, so ReadNzb can still name a rejected file by
    // its subject.
    posted.subject = cleanText(file.attribute("subject").as_string(), kMaxSubjectBytes);
    posted.poster = cleanText(file.attribute("poster").as_string(), kMaxPosterBytes);
    if (!parseInteger(file.attribute("date").as_string(), posted.posted))
        posted.posted = 0;

    // Only the first <group> of the first <groups> is kept.
    if (auto groups = child(file, "groups"))
        if (auto group = child(groups, "group"))
            posted.group = std::string(trimmed(group.child_value()));
    if (!IsValidGroupName(posted.group))
        return "no valid newsgroup";

    auto segments = child(file, "segments");
    for (auto node : segments.children()) {
        if (node.type() != pugi::node_element || localName(node) != "segment")
            continue;
        IndexedSegment segment;
        if (!parseInteger(node.attribute("number").as_string(), segment.number))
            return "a segment without a valid number";
        std::string_view bytes = node.attribute("bytes").as_string();
        // A missing or blank bytes attribute leaves the size at 0; a present one must be a
        // non-negative number.
        if (!trimmed(bytes).empty() && (!parseInteger(bytes, segment.bytes) || segment.bytes < 0))
            return "segment " + std::to_string(segment.number) + " has an invalid size";
        std::string_view id = trimmed(node.child_value());
        // "<abc@host>" becomes "abc@host"; an id without both brackets is checked as it stands.
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        if (!IsValidMessageId(id))
            return "segment " + std::to_string(segment.number) + " has an invalid message-id";
        segment.messageId = std::string(id);
        posted.segments.push_back(std::move(segment));
    }
    if (posted.segments.empty())
        return "no segments";
    // Duplicate numbers are kept; the stable sort leaves them in the order the file listed them.
    std::stable_sort(posted.segments.begin(), posted.segments.end(),
                     [](const IndexedSegment& a, const IndexedSegment& b) { return a.number < b.number; });
    return {};
}

} // namespace

NzbReadResult ReadNzb(std::string_view xml) {
    pugi::xml_document document;
    auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed)
        throw NzbError(std::string("not a readable NZB file: ") + parsed.description() + " at byte " +
                       std::to_string(parsed.offset));
    auto root = document.document_element();
    if (!root || localName(root) != "nzb")
        throw NzbError("not an NZB file: the root element is not <nzb>");

    NzbReadResult result;
    std::size_t position = 0;
    for (auto node : root.children()) {
        if (node.type() != pugi::node_element || localName(node) != "file")
            continue;
        ++position;
        PostedFile posted;
        auto problem = readFile(node, posted);
        if (problem.empty())
            result.files.push_back(std::move(posted));
        else
            result.rejected.push_back("file " + std::to_string(position) + " (\"" + posted.subject +
                                      "\"): " + problem);
    }
    return result;
}

NzbReadResult ReadNzbFile(const std::filesystem::path& path) {
    std::string bytes;
    // A file that cannot be read surfaces as NzbError too, so callers catch a single error type.
    try {
        bytes = ReadWholeFile(path);
    } catch (const FileError& error) {
        throw NzbError(error.what());
    }
    return ReadNzb(bytes);
}

} // namespace tarvik::indexd
