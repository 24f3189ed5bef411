/*
 * Parses a status line: three ASCII digits followed by the end of the line, a space or a tab. "211
 * 5 1 5 g" gives 211, but "2115" fails and leaves reply untouched.
 */
#include "nntp/NntpReply.h"

namespace tarvik {

bool NntpReply::Parse(std::string text, NntpReply& reply) {
    if (text.size() < 3)
        return false;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        char c = text[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        code = code * 10 + (c - '0');
    }
    if (text.size() > 3 && text[3] != ' ' && text[3] != '\t')
        return false;
    reply.code = code;
    reply.line = std::move(text);
    return true;
}

} // namespace tarvik
