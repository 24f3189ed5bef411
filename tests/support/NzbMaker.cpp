#include "support/NzbMaker.h"

namespace tarvik::test {
namespace {

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::vector<std::string> NzbFileSpec::messageIds() const {
    std::vector<std::string> ids;
    for (const auto& segment : segments)
        ids.push_back(segment.messageId);
    return ids;
}

std::string MakeNzb(const std::vector<NzbFileSpec>& files) {
    std::string nzb = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    for (const auto& file : files) {
        nzb += " <file poster=\"" + XmlEscaped(file.poster) + "\" date=\"" + std::to_string(file.date) +
               "\" subject=\"" + XmlEscaped(file.subject) + "\">\n  <groups>\n";
        for (const auto& group : file.groups)
            nzb += "   <group>" + XmlEscaped(group) + "</group>\n";
        nzb += "  </groups>\n  <segments>\n";
        for (const auto& segment : file.segments)
            nzb += "   <segment bytes=\"" + std::to_string(segment.bytes) + "\" number=\"" +
                   std::to_string(segment.number) + "\">" + XmlEscaped(segment.messageId) + "</segment>\n";
        nzb += "  </segments>\n </file>\n";
    }
    return nzb + "</nzb>\n";
}

} // namespace tarvik::test
