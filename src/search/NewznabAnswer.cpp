/*
 * Reads a newznab indexer's answer with pugixml and sorts it by the root element's unprefixed
 * name. An error root fills Error, rss fills releases plus paging and API limits, and caps fills
 * the capabilities. A parse failure or any other root leaves Kind as Unreadable with a Problem
 * text. Numbers go through numberOf, so a malformed value ends up as an empty optional or a
 * default rather than an exception. The remaining functions sort error codes into key refusals and
 * limits and word them for a status line.
 */
#include "search/NewznabAnswer.h"

#include <ctime>

#include "search/MailDate.h"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <cstring>

namespace tarvik {
namespace {

// rfind takes the last colon: "newznab:attr" gives "attr", and a name without a colon is returned
// whole.
std::string_view localName(const char* name) {
    std::string_view text(name);
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool isPrefixed(const char* name) {
    return std::strchr(name, ':') != nullptr;
}

// Spaces and tabs around the number are dropped, but anything else must be part of it. "12 " gives
// 12, while "12kb" and "" give nothing because from_chars must consume the whole text.
template <typename Number> std::optional<Number> numberOf(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A child by its name without prefix; `prefixed` asks for the namespaced one (newznab:attr) and
// not the plain RSS element of the same name.
pugi::xml_node child(pugi::xml_node parent, std::string_view name, bool prefixed = false) {
    // Returns the first match in document order. A miss gives pugixml's null node, whose children
    // and attributes read as empty, so lookups chained on it are harmless.
    for (auto node : parent.children())
        if (node.type() == pugi::node_element && localName(node.name()) == name &&
            (!prefixed || isPrefixed(node.name())))
            return node;
    return {};
}

// Text made only of whitespace becomes empty.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string textOf(pugi::xml_node node) {
    return trimmed(node.text().get());
}

// The attribute value, its name matched without letter case ("apiCurrent" and "apicurrent").
std::optional<std::int64_t> attributeNumber(pugi::xml_node node, std::string_view name) {
    for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view attr = a.name();
        if (attr.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < attr.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(attr[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return numberOf<std::int64_t>(a.value());
    }
    return std::nullopt;
}

// The newznab attributes are read last, so they override what came from plain RSS: a size
// attribute replaces the enclosure length, and a guid attribute replaces the <guid> text.
NewznabRelease releaseOf(pugi::xml_node item) {
    NewznabRelease release;
    release.Title = textOf(child(item, "title"));
    release.Guid = textOf(child(item, "guid"));
    release.NzbUrl = trimmed(child(item, "enclosure").attribute("url").value());
    if (release.NzbUrl.empty())
        release.NzbUrl = textOf(child(item, "link"));
    // With no enclosure or an unreadable length, Size stays 0.
    if (auto length = numberOf<std::int64_t>(child(item, "enclosure").attribute("length").value()))
        release.Size = *length;
    // A pubDate that ParseMailDate cannot read leaves Published empty.
    if (auto date = child(item, "pubDate"))
        release.Published = ParseMailDate(textOf(date));
    for (auto node : item.children()) {
        // Only prefixed attr elements count, so a plain <attr> is ignored.
        if (node.type() != pugi::node_element || localName(node.name()) != "attr" || !isPrefixed(node.name()))
            continue;
        const std::string_view name = node.attribute("name").value();
        const std::string_view value = node.attribute("value").value();
        if (name == "size") {
            if (auto size = numberOf<std::int64_t>(value))
                release.Size = *size;
        } else if (name == "group") {
            release.Group = std::string(value);
        } else if (name == "poster") {
            release.Poster = std::string(value);
        } else if (name == "guid") {
            release.Guid = std::string(value);
        } else if (name == "completion") {
            // The percentage is cut toward zero, so "99.7" becomes 99; values outside 0..100 or
            // unreadable text leave Completion empty.
            if (auto percent = numberOf<double>(value); percent && *percent >= 0 && *percent <= 100)
                release.Completion = static_cast<int>(*percent);
        }
    }
    return release;
}

// With no channel, every lookup below meets a null node: Kind is still Releases, and the list,
// Offset and Total stay empty or zero.
void readReleases(pugi::xml_node rss, NewznabAnswer& answer) {
    answer.Kind = NewznabAnswerKind::Releases;
    auto channel = child(rss, "channel");
    if (auto response = child(channel, "response", true)) {
        answer.Offset = numberOf<std::int64_t>(response.attribute("offset").value()).value_or(0);
        answer.Total = numberOf<std::int64_t>(response.attribute("total").value());
    }
    // Limits is set only when the element exists, and each of its four numbers may still be empty
    // on its own.
    if (auto limits = child(channel, "apilimits", true))
        answer.Limits =
            NewznabApiLimits{attributeNumber(limits, "apiCurrent"), attributeNumber(limits, "apiMax"),
                             attributeNumber(limits, "grabCurrent"), attributeNumber(limits, "grabMax")};
    for (auto item : channel.children())
        if (item.type() == pugi::node_element && localName(item.name()) == "item")
            answer.Releases.push_back(releaseOf(item));
}

// Only the exact value "yes" marks search as available. Categories without a numeric id are
// skipped, and nested subcategories are not visited.
void readCaps(pugi::xml_node caps, NewznabAnswer& answer) {
    answer.Kind = NewznabAnswerKind::Caps;
    auto search = child(child(caps, "searching"), "search");
    answer.Caps.SearchAvailable = std::string_view(search.attribute("available").value()) == "yes";
    answer.Caps.SearchParams = search.attribute("supportedParams").value();
    auto limits = child(caps, "limits");
    answer.Caps.LimitMax = numberOf<int>(limits.attribute("max").value());
    answer.Caps.LimitDefault = numberOf<int>(limits.attribute("default").value());
    for (auto category : child(caps, "categories").children())
        if (category.type() == pugi::node_element && localName(category.name()) == "category")
            if (auto id = numberOf<int>(category.attribute("id").value()))
                answer.Caps.CategoryIds.push_back(*id);
}

} // namespace

NewznabAnswer ReadNewznabAnswer(std::string_view bytes) {
    NewznabAnswer answer;
    pugi::xml_document document;
    // No entity or DOCTYPE expansion beyond XML's own five: pugixml never fetches or expands DTDs.
    const auto parsed =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    // Kind stays Unreadable; Problem carries pugixml's own description of the parse failure.
    if (!parsed) {
        answer.Problem = std::string("not XML: ") + parsed.description();
        return answer;
    }
    auto root = document.document_element();
    const auto name = localName(root.name());
    if (name == "error") {
        answer.Kind = NewznabAnswerKind::Error;
        // A missing or non-numeric code becomes 0; the description attribute is preferred over the
        // element's text.
        answer.Error.Code = numberOf<int>(root.attribute("code").value()).value_or(0);
        answer.Error.Description = trimmed(root.attribute("description").value());
        if (answer.Error.Description.empty())
            answer.Error.Description = textOf(root);
    } else if (name == "rss") {
        readReleases(root, answer);
    } else if (name == "caps") {
        readCaps(root, answer);
    } else {
        // The root name is quoted with its prefix, as written in the document.
        answer.Problem = "no newznab answer: the document is <" + std::string(root.name()) + ">";
    }
    return answer;
}

bool IsNewznabKeyRefusal(int code) {
    return code == 100 || code == 101 || code == 102;
}

bool IsNewznabLimit(int code) {
    return code == 429 || code == 500 || code == 501;
}

// Code 429 with RetryAt set and the description "Request limit reached" gives "API limit reached,
// try after 14:00 (newznab error 429: Request limit reached)", with the time in local time.
// Unknown codes read "the indexer failed".
std::string NewznabErrorText(const NewznabError& error) {
    std::string_view what;
    switch (error.Code) {
    case 100:
        what = "wrong API key";
        break;
    case 101:
        what = "account suspended";
        break;
    case 102:
        what = "the API key may not do this";
        break;
    case 429:
    case 500:
        what = "API limit reached";
        break;
    case 501:
        what = "download limit reached";
        break;
    case 200:
    case 201:
        what = "the indexer refused the request";
        break;
    case 202:
    case 203:
        what = "the indexer does not offer this";
        break;
    case 300:
        what = "no such release";
        break;
    case 910:
        what = "the indexer's API is switched off";
        break;
    default:
        what = "the indexer failed";
        break;
    }
    std::string text(what);
    if (error.RetryAt) {
        const auto at = static_cast<std::time_t>(*error.RetryAt);
        std::tm local{};
        char clock[16] = {};
        // If the local-time conversion or the formatting fails, the retry part is left out and the
        // rest of the text is still built.
        if (localtime_r(&at, &local) && std::strftime(clock, sizeof clock, "%H:%M", &local) > 0)
            text += std::string(", try after ") + clock;
    }
    text += " (newznab error " + std::to_string(error.Code);
    if (!error.Description.empty())
        text += ": " + error.Description;
    return text + ")";
}

} // namespace tarvik
