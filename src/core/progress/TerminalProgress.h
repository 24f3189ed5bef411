// The progress of a long run on standard error: bars redrawn in place on a terminal; in a log
// (a file, a pipe, cron's mail) one plain line per finished item and no control characters.
// Used by the commands that download, repair and scan, and by any other that works through a list
// of items.
#pragma once

#include "core/progress/ProgressView.h"

#include <functional>
#include <ostream>

namespace tarvik {

class TerminalProgress {
public:
    enum class Mode {
        Live,  // bars redrawn in place, finished items printed above them
        Plain, // a line per finished item
        Quiet, // nothing but the summary
    };

    // `width` is asked before each redraw: the terminal may have been resized.
    // `noun` names the items in the summary ("entries", "steps"); `counted` what their amounts
    // count ("articles"), empty for bytes.
    TerminalProgress(std::ostream& out, Mode mode, std::function<int()> width,
                     ProgressClock::time_point start, std::string noun = "entries", std::string counted = {});

    void show(const std::vector<ProgressItem>& items, ProgressClock::time_point now);
    // The last look: lines of items not yet reported, then the summary on a line of its own.
    void finish(const std::vector<ProgressItem>& items, ProgressClock::time_point now);
    // Takes the bars off the screen so that a message can be written; the next show draws them again.
    void clear();

private:
    void printFinishedLines();

    std::ostream& out_;
    Mode mode_;
    std::function<int()> width_;
    ProgressView view_;
    std::size_t drawnLines_ = 0;
};

// Live on a terminal, Plain otherwise; Quiet when asked for.
TerminalProgress::Mode ProgressModeFor(int fd, bool quiet);

// The columns of the terminal on `fd`; else the COLUMNS variable; else 80.
int TerminalWidth(int fd);

} // namespace tarvik
