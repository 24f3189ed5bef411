#include "nzb/NzbRepair.h"

#include "core/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvik {
namespace {

constexpr std::size_t AmpersandReach = 6;

// Positions count from 1 as in the rules of the angle-bracket step; 0 stands for "not found" and,
// as a start, for "from the beginning".
std::size_t findFrom(const std::string& line, std::string_view what, std::size_t from) {
    std::size_t start = from == 0 ? 0 : from - 1;
    if (start > line.size())
        return 0;
    auto at = line.find(what, start);
    return at == std::string::npos ? 0 : at + 1;
}

// The closing quote of an attribute value: a quote followed by a space, or where the rest of the
// line has none, a quote followed by the tag's ">".
std::size_t findClosingMark(const std::string& line, std::size_t from) {
    std::size_t at = findFrom(line, "\" ", from);
    return at != 0 ? at : findFrom(line, "\">", from);
}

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

// Escapes every `bracket` between c and the closing mark d; returns the closing mark as it stands
// after the replacements.
std::size_t escapeBracketsInValue(std::string& line, char bracket, std::string_view escaped, std::size_t c,
                                  std::size_t d, std::size_t e) {
    std::size_t f = findFrom(line, std::string_view(&bracket, 1), c);
    while (f != 0 && f < d) {
        line.replace(f - 1, 1, escaped);
        d = findClosingMark(line, e);
        if (d == 0)
            break;
        f = findFrom(line, std::string_view(&bracket, 1), f + 3);
    }
    return d;
}

void escapeBracketsInAttributes(std::string& line) {
    if (line.find("=\"") == std::string::npos)
        return;
    std::size_t e = 0;
    std::size_t c = findFrom(line, "=\"", e);
    std::size_t d = findClosingMark(line, e);
    while (c != 0 && d != 0) {
        d = escapeBracketsInValue(line, '<', "&lt;", c, d, e);
        d = escapeBracketsInValue(line, '>', "&gt;", c, d, e);
        std::size_t next = d + 2;
        if (line.size() <= next || next <= e)
            break;
        e = next;
        c = findFrom(line, "=\"", e);
        d = findClosingMark(line, e);
    }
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
    if (!prompter.askYesNo(EncodePromptText)) {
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
