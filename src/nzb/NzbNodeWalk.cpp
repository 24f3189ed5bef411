/*
 * Fills the import's file records from a parsed NZB document. ParseNzbNodes visits every element
 * in document order and hands file, group and segment elements to their readers. Group and segment
 * elements attach to the file read last, so they must come after a file element. The reader leaves
 * references unresolved, so each value is expanded here as it is read. Each failure throws
 * NzbFormatError, prefixed with the node's line when the source is known.
 */
#include "nzb/NzbNodeWalk.h"

#include "nzb/NzbReader.h"
#include "nzb/NzbText.h"

#include <algorithm>
#include <limits>

namespace tarvik {
namespace {

// `lowerName` must already be lower case: only the node's name is folded, and only A to Z. The
// four-iterator equal also requires equal lengths, so "FILE" matches "file" but "files" does not.
bool nameIs(pugi::xml_node node, std::string_view lowerName) {
    std::string_view name = node.name();
    return std::equal(name.begin(), name.end(), lowerName.begin(), lowerName.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

bool isText(pugi::xml_node node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

} // namespace

std::string OffsetPosition(std::ptrdiff_t offset, std::string_view source) {
    if (offset < 0 || static_cast<std::size_t>(offset) > source.size())
        return {};
    auto line = 1 + std::count(source.begin(), source.begin() + offset, '\n');
    return "line " + std::to_string(line) + ": ";
}

std::string NodePosition(pugi::xml_node node, std::string_view source) {
    return OffsetPosition(node.offset_debug(), source);
}

std::optional<std::string> FirstChildValue(pugi::xml_node node) {
    pugi::xml_node child = node.first_child();
    if (!child)
        return std::nullopt;
    std::string value;
    // Stops at the first child that is not text, so an element whose first child is an element
    // gives an empty string rather than nullopt. CDATA is taken as written; plain text has its
    // references expanded.
    for (; child && isText(child); child = child.next_sibling())
        value += child.type() == pugi::node_cdata ? std::string(child.value())
                                                  : ExpandXmlReferences(child.value());
    return value;
}

void NzbNodeWalk::ParseNzbNodes(pugi::xml_node first) {
    ForEachNodeFrom(first, [this](pugi::xml_node node) {
        if (node.type() != pugi::node_element)
            return;
        if (nameIs(node, "file"))
            readFile(node);
        else if (nameIs(node, "group"))
            readGroup(node);
        else if (nameIs(node, "segment"))
            readSegment(node);
    });
}

void NzbNodeWalk::readFile(pugi::xml_node node) {
    TImportFileUnit& item = files_.add();
    item.Subject = UnescapeNzbText(requiredAttribute(node, "file", "subject"));
    item.SubjectID = subjectIdFor(node);
}

// The first file's date, and for every later file that date plus the number of files so far,
// this one included: a second reading of the same file gives the same identifiers.
std::string NzbNodeWalk::subjectIdFor(pugi::xml_node node) const {
    // When the first file is being read, files_[0] is that new item with no SubjectID yet, so its
    // date is used. Later files count from it: with a date of "1000", the second file gets "1002"
    // and the third "1003".
    const std::string& firstId = files_[0].SubjectID;
    if (firstId.empty())
        return requiredAttribute(node, "file", "date");
    auto base = ParseDecimal64(firstId);
    auto count = static_cast<std::int64_t>(files_.count());
    if (!base)
        fail(node, "the first file's date \"" + firstId + "\" is not a decimal number");
    // Keeps the sum within 64 bits, so a huge date fails instead of wrapping.
    if (*base > std::numeric_limits<std::int64_t>::max() - count)
        fail(node, "the first file's date \"" + firstId + "\" is too large");
    return std::to_string(*base + count);
}

void NzbNodeWalk::readGroup(pugi::xml_node node) {
    TImportFileUnit& item = lastFile(node, "group");
    auto name = FirstChildValue(node);
    if (!name)
        fail(node, "a group element has no text");
    item.Groups.push_back(std::move(*name));
}

void NzbNodeWalk::readSegment(pugi::xml_node node) {
    TImportFileUnit& item = lastFile(node, "segment");
    std::string bytes = requiredAttribute(node, "segment", "bytes");
    std::string numberText = requiredAttribute(node, "segment", "number");
    auto number = ParseDecimal32(numberText);
    if (!number)
        fail(node, "the segment number \"" + numberText + "\" is not a decimal number");
    auto messageId = FirstChildValue(node);
    if (!messageId)
        fail(node, "a segment element has no message-id");
    // The segment is added only after its number and message-id have been read, so a rejected
    // segment adds no record.
    TSegmentUnit& segment = item.Segments.add();
    segment.Bytes = std::move(bytes);
    segment.Number = *number;
    segment.MessageID = UnescapeNzbText(*messageId);
}

TImportFileUnit& NzbNodeWalk::lastFile(pugi::xml_node node, const char* element) {
    if (files_.empty())
        fail(node, std::string("a ") + element + " element stands before the first file element");
    return files_[files_.count() - 1];
}

std::string NzbNodeWalk::requiredAttribute(pugi::xml_node node, const char* element, const char* name) const {
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
        fail(node, std::string("a ") + element + " element has no \"" + name + "\" attribute");
    return ExpandXmlReferences(attribute.value());
}

void NzbNodeWalk::fail(pugi::xml_node node, const std::string& what) const {
    throw NzbFormatError(NodePosition(node, source_) + what);
}

} // namespace tarvik
