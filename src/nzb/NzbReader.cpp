#include "nzb/NzbReader.h"

#include "core/util/FileIo.h"
#include "nzb/NzbNodeWalk.h"
#include "nzb/NzbText.h"

#include <pugixml.hpp>

namespace tarvik {
namespace {

// References are left as written so that a bare "&" can still be told from "&amp;"; the walk
// resolves them. Comments and processing instructions are dropped, CDATA is kept as its own node
// and read as text. White space alone is kept only as the whole content of an element, so that
// "<segment> </segment>" has a value while the layout between elements makes no nodes.
constexpr unsigned ParseOptions =
    pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single;

// pugixml accepts some text that is not well-formed XML: a "&" that starts no reference and a "<"
// inside an attribute value. Both are what the repair mends, so they must count as parse errors.
void checkReferencesAndBrackets(const pugi::xml_document& document, std::string_view source) {
    ForEachNodeFrom(document.first_child(), [&](pugi::xml_node node) {
        if (node.type() == pugi::node_pcdata && FindBareAmpersand(node.value()))
            throw NzbParseError(NodePosition(node, source) + "an \"&\" in the text starts no reference");
        if (node.type() != pugi::node_element)
            return;
        for (pugi::xml_attribute attribute : node.attributes()) {
            std::string_view value = attribute.value();
            const char* fault = value.find('<') != std::string_view::npos ? " holds a \"<\""
                                : FindBareAmpersand(value) ? " holds an \"&\" that starts no reference"
                                                           : nullptr;
            if (fault)
                throw NzbParseError(NodePosition(node, source) + "the value of attribute \"" +
                                    attribute.name() + "\"" + fault);
        }
    });
}

} // namespace

TImportFileList ReadNzbText(std::string_view bytes) {
    pugi::xml_document document;
    pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), ParseOptions);
    // Offsets in messages only mean something when the parser read the bytes as they are.
    std::string_view source = result.encoding == pugi::encoding_utf8 ? bytes : std::string_view{};
    if (result.status == pugi::status_out_of_memory || result.status == pugi::status_internal_error)
        throw NzbFormatError(std::string("the XML reader failed: ") + result.description());
    if (!result)
        throw NzbParseError(OffsetPosition(result.offset, source) + result.description());
    // pugixml passes bytes through unchecked; a conforming reader rejects what is not UTF-8.
    if (result.encoding == pugi::encoding_utf8) {
        if (auto bad = FindInvalidUtf8(bytes))
            throw NzbParseError(OffsetPosition(static_cast<std::ptrdiff_t>(*bad), source) +
                                "the bytes are not valid UTF-8 text");
    }
    checkReferencesAndBrackets(document, source);

    NzbNodeWalk walk(source);
    walk.ParseNzbNodes(document.first_child());
    return std::move(walk.files());
}

TImportFileList ReadNzbFile(const std::filesystem::path& path) {
    return ReadNzbText(ReadWholeFile(path));
}

} // namespace tarvik
