// Turns the data of a multi-line answer, as it arrives in pieces of any size, back into what the
// server meant: finds the terminating line ".", and turns a doubled leading dot into a single one.
// Lines end with CR LF; every other byte (a lone CR or LF, NUL, any 8-bit value) is data. The
// bytes of each line, its CR LF included, are passed on unchanged.
#pragma once

#include "nntp/BodySink.h"

#include <cstddef>

namespace tarvik {

class DotUnstuffer {
public:
    // Consumes data[0, size) up to the end of the terminating line, or all of it when the terminating
    // line has not come yet; returns the number of bytes consumed. The unstuffed data is handed to
    // `sink` in runs, in order: a stuffing dot ends one (a dot held back from the previous piece
    // may come as a run of its own). `data` is not changed.
    std::size_t feed(char* data, std::size_t size, BodySink& sink);

    bool finished() const { return state_ == State::Finished; }
    void reset();

private:
    enum class State {
        LineStart, // at the first byte of a line
        InLine,
        Dot,   // a line began with "." at the end of the previous piece
        DotCr, // a line began with ".\r" at the end of the previous piece
        Finished,
    };

    State state_ = State::LineStart;
    bool previousWasCr_ = false; // in InLine: the byte before the current piece was CR
};

} // namespace tarvik
