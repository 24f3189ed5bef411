// The walk over a parsed NZB document that fills the file records: element names compared
// ignoring letter case, attribute names exactly.
#pragma once

#include "core/tables/SegmentList.h"

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace tarvik {

// Visits `first`, its following siblings and all their descendants, in document order. Written as
// a loop: a deeply nested file must not exhaust the stack.
template <class Visit> void ForEachNodeFrom(pugi::xml_node first, Visit&& visit) {
    if (!first)
        return;
    const pugi::xml_node stop = first.parent();
    pugi::xml_node node = first;
    while (node) {
        visit(node);
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        while (!node.next_sibling()) {
            node = node.parent();
            if (!node || node == stop)
                return;
        }
        node = node.next_sibling();
    }
}

// "line N: " for a node of a document parsed from `source`; empty when the parser's offsets do
// not point into `source` (a file it converted from another encoding).
std::string NodePosition(pugi::xml_node node, std::string_view source);
std::string OffsetPosition(std::ptrdiff_t offset, std::string_view source);

class NzbNodeWalk {
public:
    // `source`: the parsed bytes, for positions in messages (may be empty).
    explicit NzbNodeWalk(std::string_view source) : source_(source) {}

    // Reads `first` and its following siblings with all their descendants; throws NzbFormatError.
    // The document must have been parsed without resolving references: the walk resolves them in
    // the values it reads.
    void ParseNzbNodes(pugi::xml_node first);

    TImportFileList& files() { return files_; }

private:
    void readFile(pugi::xml_node node);
    void readGroup(pugi::xml_node node);
    void readSegment(pugi::xml_node node);
    std::string subjectIdFor(pugi::xml_node node) const;
    TImportFileUnit& lastFile(pugi::xml_node node, const char* element);
    std::string requiredAttribute(pugi::xml_node node, const char* element, const char* name) const;
    [[noreturn]] void fail(pugi::xml_node node, const std::string& what) const;

    std::string_view source_;
    TImportFileList files_;
};

// The value a DOM without CDATA markers gives the node's first child: the text of the run of text
// and CDATA nodes it starts, references resolved; empty for another kind of node; nullopt when the
// node has no child.
std::optional<std::string> FirstChildValue(pugi::xml_node node);

} // namespace tarvik
