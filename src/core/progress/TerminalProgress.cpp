#include "core/progress/TerminalProgress.h"

#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvik {

TerminalProgress::TerminalProgress(std::ostream& out, Mode mode, std::function<int()> width,
                                   ProgressClock::time_point start, std::string noun, std::string counted)
    : out_(out), mode_(mode), width_(std::move(width)), view_(start, std::move(noun), std::move(counted)) {}

void TerminalProgress::clear() {
    if (drawnLines_ == 0)
        return;
    // Back to the first column of the first bar, and everything below it away.
    out_ << '\r';
    if (drawnLines_ > 1)
        out_ << "\033[" << drawnLines_ - 1 << 'A';
    out_ << "\033[J" << std::flush;
    drawnLines_ = 0;
}

void TerminalProgress::printFinishedLines() {
    for (const auto& line : view_.takeFinishedLines())
        out_ << line << '\n';
}

void TerminalProgress::show(const std::vector<ProgressItem>& items, ProgressClock::time_point now) {
    view_.observe(items, now);
    if (mode_ == Mode::Quiet)
        return;
    if (mode_ == Mode::Plain) {
        printFinishedLines();
        out_ << std::flush;
        return;
    }
    clear();
    printFinishedLines();
    // The cursor stays at the end of the last bar, so that the next redraw knows where it is.
    const auto lines = view_.liveLines(width_());
    for (std::size_t i = 0; i < lines.size(); ++i)
        out_ << (i > 0 ? "\n" : "") << lines[i];
    out_ << std::flush;
    drawnLines_ = lines.size();
}

void TerminalProgress::finish(const std::vector<ProgressItem>& items, ProgressClock::time_point now) {
    view_.observe(items, now);
    clear();
    if (mode_ != Mode::Quiet)
        printFinishedLines();
    out_ << view_.summary() << '\n' << std::flush;
}

TerminalProgress::Mode ProgressModeFor(int fd, bool quiet) {
    if (quiet)
        return TerminalProgress::Mode::Quiet;
    return ::isatty(fd) == 1 ? TerminalProgress::Mode::Live : TerminalProgress::Mode::Plain;
}

int TerminalWidth(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value < 10000)
            return static_cast<int>(value);
    }
    return 80;
}

} // namespace tarvik
