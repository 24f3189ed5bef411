/*
 * Reads a newsgroup's overview through an NntpClient: it selects a group, finds where Xref stands
 * in the overview format, and streams the overview lines of an article range. Multi-line answers
 * pass through LineSink, which splits the bytes into lines and calls a handler for each one.
 * Because of this, each parsed OverviewLine only views data that is valid during that call.
 * readFormat stores the Xref position, and fetch passes it to ParseOverviewLine. Once OVER is
 * answered with 500, fetch uses XOVER for the rest of the reader's life.
 */
#include "nntp/NntpOverview.h"

#include "nntp/NntpErrors.h"

#include <charconv>
#include <string>
#include <vector>

namespace tarvik {

namespace {

constexpr int kGroupSelected = 211;
constexpr int kFormatFollows = 215;
constexpr int kOverviewFollows = 224;
constexpr int kNoArticlesInRange = 423;
constexpr int kUnknownCommand = 500;

// A line longer than this is no overview line: it is passed on empty, so that it counts as bad
// without the reader holding an unbounded amount of a misbehaving server's data.
constexpr std::size_t kMaxOverviewLine = 256 * 1024;

constexpr std::size_t kSubjectField = 1;
constexpr std::size_t kFromField = 2;
constexpr std::size_t kDateField = 3;
constexpr std::size_t kMessageIdField = 4;
constexpr std::size_t kBytesField = 6;
constexpr std::size_t kStandardFields = 7;

// Accepts only a whole field of decimal digits with no sign. At most 18 characters keeps every
// value below 10^18, inside int64. For example, "123" gives 123, while "12a", "-5", "" or a
// 19-digit field fail.
bool ParseNumber(std::string_view text, std::int64_t& value) {
    if (text.empty() || text.size() > 18)
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= 0;
}

// Case folding covers A-Z only, so "XREF:" and "Xref:" both match "xref:"; every other byte must
// be equal.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// Only spaces are stripped; fields are already split on tabs, so a field holds none.
std::string_view TrimmedSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Cuts the data of a multi-line answer into lines without their line ends.
class LineSink final : public BodySink {
public:
    explicit LineSink(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}

    // A line that ends inside this chunk with nothing carried is handed on as a view straight into
    // the chunk. A piece without a '\n' is kept for the next write.
    void write(std::string_view bytes) override {
        while (!bytes.empty()) {
            auto newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                keep(bytes);
                return;
            }
            std::string_view piece = bytes.substr(0, newline);
            bytes.remove_prefix(newline + 1);
            // overlong_ is checked too: a line whose first chunk alone exceeded the limit sets it
            // while leaving carry_ empty.
            if (carry_.empty() && !overlong_) {
                emit(piece);
            } else {
                keep(piece);
                // Emitted before clearing, so emit still sees overlong_ and passes an empty line.
                emit(carry_);
                carry_.clear();
                overlong_ = false;
            }
        }
    }
    std::size_t lines() const { return lines_; }

private:
    // Once the carried line would pass kMaxOverviewLine, the piece is dropped and overlong_ set.
    // For example, 200 KiB carried plus a 100 KiB piece is over 256 KiB, so the whole line is
    // later emitted empty.
    void keep(std::string_view bytes) {
        if (carry_.size() + bytes.size() > kMaxOverviewLine)
            overlong_ = true;
        else
            carry_.append(bytes);
    }
    // Dropping a trailing CR makes CRLF and bare LF lines alike. An overlong line still counts in
    // lines_.
    void emit(std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        ++lines_;
        onLine_(overlong_ ? std::string_view() : line);
    }

    std::function<void(std::string_view)> onLine_;
    std::string carry_;
    bool overlong_ = false;
    std::size_t lines_ = 0;
};

} // namespace

// Splitting on every tab gives N+1 fields for N tabs, and an empty line gives one empty field.
// Field 0 must be the article number, or the result is returned with valid false.
OverviewLine ParseOverviewLine(std::string_view line, std::size_t xrefField) {
    OverviewLine parsed;
    std::vector<std::string_view> fields;
    fields.reserve(10);
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (!ParseNumber(fields[0], parsed.number))
        return parsed;
    parsed.valid = true;
    parsed.fieldCount = fields.size() - 1;
    // A field past the end of the line reads as empty, so short lines leave the later members
    // empty.
    auto field = [&](std::size_t index) {
        return index < fields.size() ? fields[index] : std::string_view();
    };
    parsed.subject = field(kSubjectField);
    parsed.from = field(kFromField);
    parsed.date = field(kDateField);
    parsed.messageId = TrimmedSpaces(field(kMessageIdField));
    std::int64_t bytes = 0;
    if (ParseNumber(TrimmedSpaces(field(kBytesField)), bytes))
        parsed.bytes = bytes;

    std::string_view xref;
    // The position from readFormat counts from 1 after the number, matching the index here. For
    // example, an eighth format line "Xref:full" selects fields[8].
    if (xrefField > 0) {
        xref = field(xrefField);
    } else {
        // Without a known position, only fields after the seven standard ones are searched, and
        // the first with the prefix wins. A line with nine fields after the number checks fields 8
        // and 9.
        for (std::size_t i = kStandardFields + 1; i < fields.size(); ++i)
            if (StartsWithNoCase(fields[i], "xref:")) {
                xref = fields[i];
                break;
            }
    }
    // The prefix is removed only when present, so a positional field sent without it is kept
    // whole. "Xref: host a:1" becomes "host a:1".
    if (StartsWithNoCase(xref, "xref:"))
        xref.remove_prefix(5);
    parsed.xref = TrimmedSpaces(xref);
    return parsed;
}

GroupRange OverviewReader::selectGroup(std::string_view group) {
    NntpReply reply = client_.sendCommand("GROUP " + std::string(group));
    if (reply.code != kGroupSelected)
        throw NntpReplyError(reply.code, client_.lastReplyText());
    // "211 count low high group"
    std::vector<std::string_view> words;
    // Skips the three code digits; the reply was 211, so the line has them.
    std::string_view rest = std::string_view(reply.line).substr(3);
    // Only count, low and high are taken; the group name after them is not read.
    while (!rest.empty() && words.size() < 3) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        auto end = rest.find_first_of(" \t");
        words.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    GroupRange range;
    if (words.size() < 3 || !ParseNumber(words[0], range.count) || !ParseNumber(words[1], range.low) ||
        !ParseNumber(words[2], range.high)) {
        // The client is disconnected before the throw.
        client_.disconnect();
        throw NntpConnectionError("The server gave no article numbers for the group: " +
                                  client_.lastReplyText());
    }
    return range;
}

void OverviewReader::readFormat() {
    NntpReply reply = client_.sendCommand("LIST OVERVIEW.FMT");
    // Any reply other than 215 leaves xrefField_ unchanged.
    if (reply.code != kFormatFollows)
        return;
    std::size_t position = 0;
    std::size_t xref = 0;
    // Format lines are counted from 1, as fields after the article number are. Only an Xref line
    // after the seven standard ones is used, and the first one wins.
    LineSink sink([&](std::string_view line) {
        ++position;
        if (xref == 0 && position > kStandardFields && StartsWithNoCase(line, "xref:"))
            xref = position;
    });
    client_.readMultiLineAnswer(sink);
    // Stored only after the whole answer is read, so if readMultiLineAnswer throws, the old value
    // stays.
    xrefField_ = xref;
}

std::size_t OverviewReader::fetch(std::int64_t first, std::int64_t last, const LineHandler& onLine) {
    std::string range = std::to_string(first) + "-" + std::to_string(last);
    NntpReply reply = client_.sendCommand((useXover_ ? "XOVER " : "OVER ") + range);
    // The switch is kept in useXover_. fetch(1, 100) sends "OVER 1-100", gets 500, and resends
    // "XOVER 1-100"; later calls send XOVER first.
    if (!useXover_ && reply.code == kUnknownCommand) {
        useXover_ = true;
        reply = client_.sendCommand("XOVER " + range);
    }
    // Checked after any retry, so 423 to XOVER also means an empty range.
    if (reply.code == kNoArticlesInRange)
        return 0;
    if (reply.code != kOverviewFollows)
        throw NntpReplyError(reply.code, client_.lastReplyText());
    LineSink sink([&](std::string_view line) { onLine(ParseOverviewLine(line, xrefField_)); });
    client_.readMultiLineAnswer(sink);
    // The count includes invalid and overlong lines, which were handed on too.
    return sink.lines();
}

} // namespace tarvik
