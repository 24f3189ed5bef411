#include "nzb/NzbRepair.h"

#include "core/util/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvik {
namespace {

constexpr std::size_t AmpersandReach = 6;

// The next occurrence of a mark at or after a position. The positions asked for only grow, so an
// answer that still lies ahead is given again without a search: the line is scanned once for each
// mark however many attribute values it holds.
class MarkFinder {
public:
    MarkFinder(std::string_view line, std::string_view mark) : line_(line), mark_(mark) {}

    std::size_t from(std::size_t position) {
        if (!searched_ || (found_ != std::string_view::npos && found_ < position)) {
            found_ = line_.find(mark_, position);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view line_;
    std::string_view mark_;
    std::size_t found_ = std::string_view::npos;
    bool searched_ = false;
};

void replaceNonAscii(std::string& line) {
    for (char& c : line)
        if (static_cast<unsigned char>(c) > 127)
            c = '~';
}

void escapeBareAmpersands(std::string& line) {
    if (line.find('&') == std::string::npos)
        return;
    std::string out;
    out.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '&' && line.substr(i + 1, AmpersandReach).find(';') == std::string::npos)
            out += "&amp;";
        else
            out += line[i];
    }
    line = std::move(out);
}

// An attribute value runs from an opening mark (=") to its closing quote: the first quote followed
// by a space from where the search starts or, when the rest of the line has none, the first quote
// followed by ">". Both marks are looked for independently from the same place, which starts just
// after the previous closing mark; a closing mark before the opening one makes an empty value.
// Escaping a bracket moves the closing quote but never changes which one it is, so every bracket
// between the marks is escaped in one pass over the line as it was.
void escapeBracketsInAttributes(std::string& line) {
    MarkFinder opening(line, "=\"");
    MarkFinder quoteSpace(line, "\" ");
    MarkFinder quoteTag(line, "\">");
    std::string out;
    std::size_t copied = 0; // line[0, copied) is in `out`
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = opening.from(from);
        std::size_t close = quoteSpace.from(from);
        if (close == std::string::npos)
            close = quoteTag.from(from);
        if (open == std::string::npos || close == std::string::npos)
            break;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] != '<' && line[i] != '>')
                continue;
            out.append(line, copied, i - copied);
            out += line[i] == '<' ? "&lt;" : "&gt;";
            copied = i + 1;
        }
        from = close + 2;
    }
    if (copied == 0)
        return;
    out.append(line, copied, std::string::npos);
    line = std::move(out);
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Creates or empties `path` and writes `data` to disk, with the permission bits of `like`.
void writeWholeFile(const std::filesystem::path& path, std::string_view data,
                    const std::filesystem::path& like) {
    struct stat original {};
    mode_t mode = ::stat(like.c_str(), &original) == 0 ? (original.st_mode & 07777) : 0644;
    FileCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (file.fd < 0)
        throwFileError("cannot create", path);
    ::fchmod(file.fd, mode);
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(file.fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throwFileError("cannot write", path);
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(file.fd) != 0)
        throwFileError("cannot write", path);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        throwFileError("cannot write", path);
}

std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.string() + std::string(suffix));
}

} // namespace

std::string RepairNzbLine(std::string_view text) {
    std::string line(text);
    replaceNonAscii(line);
    escapeBareAmpersands(line);
    escapeBracketsInAttributes(line);
    return line;
}

std::string RepairNzbText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::string line;
    auto emit = [&] {
        out += RepairNzbLine(line);
        out += "\r\n";
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n')
            emit();
        else if (c != '\r')
            line += c;
        // A CR is never part of a line: before an LF the LF ends the line, alone it is dropped.
    }
    // Text after the last line end is a line of its own.
    std::size_t lastEnd = text.rfind('\n');
    if (lastEnd == std::string_view::npos ? !text.empty() : lastEnd + 1 < text.size())
        emit();
    return out;
}

bool RepairNzbFile(const std::filesystem::path& path, Prompter& prompter) {
    if (!prompter.askYesNo(EncodePromptText, EncodePromptCaption)) {
        prompter.showMessage(EncodingCancelledText);
        return false;
    }
    const std::string original = ReadWholeFile(path);
    const auto temporary = withSuffix(path, ".tmp");
    const auto backup = withSuffix(path, ".org");
    writeWholeFile(temporary, RepairNzbText(original), path);

    // The first backup is never replaced. The current file stays in place until the repaired text
    // replaces it in one step; if no backup can be made, it is not replaced at all.
    std::error_code ignored;
    bool backedUp = std::filesystem::exists(backup, ignored);
    if (!backedUp) {
        std::error_code linkError;
        std::filesystem::create_hard_link(path, backup, linkError);
        backedUp = !linkError;
        if (!backedUp && !std::filesystem::exists(backup, ignored)) {
            std::error_code copyError;
            backedUp = std::filesystem::copy_file(path, backup, copyError) && !copyError;
        }
    }
    if (backedUp)
        std::filesystem::rename(temporary, path, ignored);
    prompter.showMessage(EncodingCompleteText);
    return true;
}

} // namespace tarvik
