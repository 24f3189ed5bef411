/*
 * Builds each newznab answer as a pugixml document, then renders it either as indented UTF-8 XML
 * or, through writeJson, in the JSON shape newznab clients read. Each Write function starts from
 * startDocument and adds elements through attribute and textChild, which pass all text through
 * XmlSafeText. Each one ends in rendered, except WriteReleaseNzb, which is always saved as XML. A
 * release list shows each release as an RSS item whose link and enclosure point at the get
 * function with the caller's API key, and whose newznab attributes carry size, file count, poster,
 * group, date and completion.
 */
#include "indexd/NewznabAnswers.h"

#include "indexd/SearchQuery.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

namespace tarvik::indexd {
namespace {

constexpr const char* kTitle = "Tarvik index service";
constexpr const char* kNewznabNamespace = "http://www.newznab.com/DTD/2010/feeds/attributes/";
// These are the parameters the search route reads; the caps answer announces them as supported.
constexpr const char* kSearchParams = "q,group,cat,maxage,offset,limit";

std::string saved(const pugi::xml_document& document) {
    std::ostringstream out;
    document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

pugi::xml_document startDocument() {
    pugi::xml_document document;
    auto declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    return document;
}

// Every attribute value goes through XmlSafeText, so a subject with a control byte or Latin-1 text
// still yields a well-formed document.
void attribute(pugi::xml_node node, const char* name, const std::string& value) {
    node.append_attribute(name) = XmlSafeText(value).c_str();
}

pugi::xml_node textChild(pugi::xml_node parent, const char* name, const std::string& text) {
    auto child = parent.append_child(name);
    child.text() = XmlSafeText(text).c_str();
    return child;
}

// Drops a namespace prefix: "newznab:attr" becomes "attr", and "title" stays "title".
std::string localName(const char* name) {
    std::string text(name);
    auto colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

// The JSON form of an answer, as newznab clients read it: an element is an object with its
// attributes under "@attributes" and its child elements by name (several of one name, and every
// item and attr, as an array); an element with only text is that text.
void writeJson(pugi::xml_node element, std::string& out) {
    std::vector<std::string> names;
    std::vector<std::vector<pugi::xml_node>> children;
    for (auto child : element.children()) {
        if (child.type() != pugi::node_element)
            continue;
        auto name = localName(child.name());
        // Only the atom-prefixed link is skipped; the channel's own plain link element is kept.
        if (name == "link" && std::string(child.name()) == "atom:link")
            continue; // a pointer to itself, for feed readers
        // Children are grouped by local name in order of first appearance, so all item elements
        // land in one array even when other elements come between them.
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
            names.push_back(name);
            children.push_back({child});
        } else {
            children[static_cast<std::size_t>(at - names.begin())].push_back(child);
        }
    }
    // Text with attributes (a guid) is its text: the attributes say how to read it, not what it is.
    if (names.empty() && (element.first_attribute().empty() || *element.child_value() != '\0')) {
        // An element without child elements becomes a string when it has no attributes or has
        // text. "<title>x</title>" gives "x" and "<guid isPermaLink="false">5</guid>" gives "5".
        // An enclosure has attributes and no text, so it falls through to an object.
        out += JsonString(element.child_value());
        return;
    }
    out += '{';
    bool first = true;
    if (!element.first_attribute().empty()) {
        out += "\"@attributes\":{";
        bool firstAttribute = true;
        for (auto a = element.first_attribute(); a; a = a.next_attribute()) {
            // Namespace declarations such as xmlns:newznab are markup, not data, and are left out;
            // the other attribute names lose their prefix.
            if (std::string_view(a.name()).starts_with("xmlns"))
                continue;
            if (!firstAttribute)
                out += ',';
            firstAttribute = false;
            out += JsonString(localName(a.name())) + ":" + JsonString(a.value());
        }
        out += '}';
        first = false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!first)
            out += ',';
        first = false;
        out += JsonString(names[i]) + ":";
        // Item and attr always become arrays, even with one member, so a list holding a single
        // release still comes out as "item":[{...}].
        const bool array = children[i].size() > 1 || names[i] == "item" || names[i] == "attr";
        if (array)
            out += '[';
        for (std::size_t k = 0; k < children[i].size(); ++k) {
            if (k > 0)
                out += ',';
            writeJson(children[i][k], out);
        }
        if (array)
            out += ']';
    }
    out += '}';
}

std::string rendered(const pugi::xml_document& document, AnswerFormat format) {
    if (format == AnswerFormat::Xml)
        return saved(document);
    std::string out;
    auto root = document.document_element();
    // The root's name is left out, as newznab clients expect, except for an error.
    if (std::string(root.name()) == "error") {
        // An error comes out as {"error":{"@attributes":{"code":...,"description":...}}}, since
        // its root is an error element with attributes only.
        out = "{\"error\":";
        writeJson(root, out);
        out += "}";
    } else {
        writeJson(root, out);
    }
    return out + "\n";
}

} // namespace

std::string XmlSafeText(std::string_view text) {
    // AsUtf8 converts the text to UTF-8 first. The loop then works byte by byte, so multibyte
    // sequences pass through untouched except the two noncharacters below.
    std::string utf8 = AsUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // XML 1.0 cannot hold C0 controls other than tab, newline and carriage return. Those
        // controls, and DEL, become spaces: "a\x01b" gives "a b".
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
            out.push_back(' ');
            continue;
        }
        // U+FFFE and U+FFFF are no XML characters.
        if (b == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE) {
            // EF BF BE and EF BF BF encode U+FFFE and U+FFFF, and masking the third byte with FE
            // matches both. The bound check keeps both following bytes in range, and the whole
            // three-byte sequence becomes one '?'.
            out.push_back('?');
            i += 2;
            continue;
        }
        out.push_back(utf8[i]);
    }
    return out;
}

std::string JsonString(std::string_view utf8) {
    // Only what JSON or JavaScript must not hold raw is escaped. Bytes from 0x80 up, other than
    // the two line separators, are copied, so UTF-8 input stays UTF-8 output.
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
                out += escaped;
            } else if (b == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 end a line in JavaScript.
                out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

std::string Rfc822Date(std::int64_t secondsSince1970) {
    // English day and month names come from these tables rather than from strftime, so the text
    // does not depend on the process's locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    // A time gmtime_r cannot convert, or one outside the years 0 to 9999, falls back to the epoch,
    // "Thu, 01 Jan 1970 00:00:00 +0000". This keeps the year at four digits and the text inside
    // its buffer.
    if (!::gmtime_r(&time, &parts) || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) {
        time = 0;
        ::gmtime_r(&time, &parts);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[parts.tm_wday % 7],
                  parts.tm_mday, months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

std::string WriteCaps(const CapsFigures& figures, AnswerFormat format) {
    auto document = startDocument();
    auto caps = document.append_child("caps");
    auto server = caps.append_child("server");
    attribute(server, "version", "1.0");
    attribute(server, "title", kTitle);
    attribute(server, "url", figures.base + "/");
    auto limits = caps.append_child("limits");
    attribute(limits, "max", std::to_string(figures.maxResults));
    attribute(limits, "default", std::to_string(figures.defaultResults));
    auto registration = caps.append_child("registration");
    // Registration is announced as unavailable, in line with the register function being refused
    // by the routes.
    attribute(registration, "available", "no");
    attribute(registration, "open", "no");
    auto searching = caps.append_child("searching");
    auto search = searching.append_child("search");
    attribute(search, "available", "yes");
    attribute(search, "supportedParams", kSearchParams);
    // Releases carry no series, film, music or book data: those searches are not offered.
    for (const char* kind : {"tv-search", "movie-search", "audio-search", "book-search"}) {
        auto other = searching.append_child(kind);
        attribute(other, "available", "no");
        attribute(other, "supportedParams", "q");
    }
    // This is the one category pair, kOtherCategory with kMiscCategory under it; the search route
    // accepts only these ids in cat.
    auto categories = caps.append_child("categories");
    auto other = categories.append_child("category");
    attribute(other, "id", std::to_string(kOtherCategory));
    attribute(other, "name", "Other");
    auto misc = other.append_child("subcat");
    attribute(misc, "id", std::to_string(kMiscCategory));
    attribute(misc, "name", "Misc");
    return rendered(document, format);
}

std::string WriteReleaseList(const ReleaseListFigures& figures, const ReleasePage& page,
                             AnswerFormat format) {
    auto document = startDocument();
    auto rss = document.append_child("rss");
    attribute(rss, "version", "2.0");
    attribute(rss, "xmlns:atom", "http://www.w3.org/2005/Atom");
    attribute(rss, "xmlns:newznab", kNewznabNamespace);
    auto channel = rss.append_child("channel");
    // The self link is for feed readers; writeJson drops it from the JSON form.
    auto self = channel.append_child("atom:link");
    attribute(self, "href", figures.base + "/api");
    attribute(self, "rel", "self");
    attribute(self, "type", "application/rss+xml");
    textChild(channel, "title", kTitle);
    textChild(channel, "description", "Releases of the Tarvik index service");
    textChild(channel, "link", figures.base + "/");
    // The response element carries the page's offset and the total of all matches, so a client can
    // page through results with offset.
    auto response = channel.append_child("newznab:response");
    attribute(response, "offset", std::to_string(figures.offset));
    attribute(response, "total", std::to_string(page.total));
    for (const auto& release : page.releases) {
        const std::string id = std::to_string(release.id);
        const std::string nzb = figures.base + "/api?t=get&id=" + id + "&apikey=" + figures.apiKey;
        const std::string date = Rfc822Date(release.posted);
        // Only the first of the comma-separated groups is used: "a.b,c.d" gives "a.b". With no
        // comma, find yields npos and the whole string is kept.
        const auto firstGroup = release.group.substr(0, release.group.find(','));
        auto item = channel.append_child("item");
        textChild(item, "title", release.name);
        auto guid = textChild(item, "guid", id);
        attribute(guid, "isPermaLink", "false");
        textChild(item, "link", nzb);
        textChild(item, "pubDate", date);
        textChild(item, "category", "Other > Misc");
        textChild(item, "description", release.name);
        auto enclosure = item.append_child("enclosure");
        attribute(enclosure, "url", nzb);
        attribute(enclosure, "length", std::to_string(release.bytes));
        attribute(enclosure, "type", "application/x-nzb");
        // Seen against announced segments, in whole percent; a poster's counters can be wrong
        // both ways, so it is kept within 0 to 100.
        std::int64_t completion = 100;
        if (release.announcedSegments > 0)
            completion = std::clamp<std::int64_t>(release.segments * 100 / release.announcedSegments, 0, 100);
        // Both the child and the parent category are attached, so clients filtering on either one
        // find the item.
        const std::pair<const char*, std::string> attributes[] = {
            {"category", std::to_string(kOtherCategory)},
            {"category", std::to_string(kMiscCategory)},
            {"size", std::to_string(release.bytes)},
            {"files", std::to_string(release.files)},
            {"poster", release.poster},
            {"group", firstGroup},
            {"usenetdate", date},
            {"completion", std::to_string(completion)},
            {"guid", id},
        };
        for (const auto& [name, value] : attributes) {
            auto attr = item.append_child("newznab:attr");
            attribute(attr, "name", name);
            attribute(attr, "value", value);
        }
    }
    return rendered(document, format);
}

std::string WriteApiError(int code, const std::string& description, AnswerFormat format) {
    auto document = startDocument();
    // Code and description are attributes of a root error element, which rendered treats specially
    // in the JSON form.
    auto error = document.append_child("error");
    attribute(error, "code", std::to_string(code));
    attribute(error, "description", description);
    return rendered(document, format);
}

std::string WriteReleaseNzb(const ReleaseContent& release) {
    // The NZB has no JSON form; it is always saved as XML with the NZB 1.1 doctype and namespace.
    auto document = startDocument();
    auto doctype = document.append_child(pugi::node_doctype);
    doctype.set_value(
        "nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\"");
    auto nzb = document.append_child("nzb");
    attribute(nzb, "xmlns", "http://www.newzbin.com/DTD/2003/nzb");
    auto head = nzb.append_child("head");
    auto name = textChild(head, "meta", release.name);
    attribute(name, "type", "name");
    for (const auto& file : release.files) {
        auto element = nzb.append_child("file");
        attribute(element, "poster", file.poster);
        attribute(element, "date", std::to_string(file.posted));
        attribute(element, "subject", file.subject);
        auto groups = element.append_child("groups");
        std::size_t start = 0;
        // Splits the comma-separated groups and skips empty pieces: "a,,b" gives a and b, "a,"
        // gives a alone, and an empty string gives an empty groups element. The <= test lets the
        // piece after a trailing comma be examined.
        while (start <= file.groups.size()) {
            auto comma = file.groups.find(',', start);
            auto group =
                file.groups.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!group.empty())
                textChild(groups, "group", group);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        auto segments = element.append_child("segments");
        for (const auto& segment : file.segments) {
            // Each segment element holds the message-id as its text, with the byte count and the
            // segment's number within the file as attributes.
            auto s = textChild(segments, "segment", segment.messageId);
            attribute(s, "bytes", std::to_string(segment.bytes));
            attribute(s, "number", std::to_string(segment.number));
        }
    }
    return saved(document);
}

} // namespace tarvik::indexd
