#include "nntp/DotUnstuffer.h"

#include <cstring>
#include <string_view>

namespace tarvik {

void DotUnstuffer::reset() {
    state_ = State::LineStart;
    previousWasCr_ = false;
}

std::size_t DotUnstuffer::feed(char* data, std::size_t size, BodySink& sink) {
    std::size_t pos = 0; // next input byte
    // The data not yet handed on, [runBegin, runEnd): a stuffing dot left out ends a run. Handing
    // on runs instead of closing the gaps in place spares a copy of nearly every byte after the
    // first stuffed line of a piece.
    std::size_t runBegin = 0;
    std::size_t runEnd = 0;
    auto keep = [&](std::size_t length) {
        if (runEnd != pos) {
            if (runEnd > runBegin)
                sink.write(std::string_view(data + runBegin, runEnd - runBegin));
            runBegin = pos;
        }
        pos += length;
        runEnd = pos;
    };

    while (pos < size && state_ != State::Finished) {
        switch (state_) {
        case State::LineStart:
            if (data[pos] != '.') {
                state_ = State::InLine;
                previousWasCr_ = false;
            } else if (pos + 1 == size) {
                ++pos;
                state_ = State::Dot;
            } else if (data[pos + 1] == '.') {
                ++pos; // the stuffing dot; the second one is data
                state_ = State::InLine;
                previousWasCr_ = false;
            } else if (data[pos + 1] == '\r' && pos + 2 == size) {
                pos += 2;
                state_ = State::DotCr;
            } else if (data[pos + 1] == '\r' && data[pos + 2] == '\n') {
                pos += 3;
                state_ = State::Finished;
            } else {
                // A single leading dot before anything else is not stuffing: it stays.
                state_ = State::InLine;
                previousWasCr_ = false;
            }
            break;
        case State::Dot: // only ever at the start of a piece, so nothing is kept yet
            if (data[pos] == '.') {
                state_ = State::InLine;
                previousWasCr_ = false;
            } else if (data[pos] == '\r') {
                ++pos;
                state_ = State::DotCr;
            } else {
                sink.write(".");
                state_ = State::InLine;
                previousWasCr_ = false;
            }
            break;
        case State::DotCr: // only ever at the start of a piece
            if (data[pos] == '\n') {
                ++pos;
                state_ = State::Finished;
            } else {
                sink.write(".\r");
                state_ = State::InLine;
                previousWasCr_ = true;
            }
            break;
        case State::InLine: {
            const void* found = std::memchr(data + pos, '\n', size - pos);
            if (found == nullptr) {
                previousWasCr_ = data[size - 1] == '\r';
                keep(size - pos);
                break;
            }
            std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            bool lineEnd = lf > pos ? data[lf - 1] == '\r' : previousWasCr_;
            keep(lf + 1 - pos);
            previousWasCr_ = false;
            if (lineEnd)
                state_ = State::LineStart;
            break;
        }
        case State::Finished:
            break;
        }
    }
    if (runEnd > runBegin)
        sink.write(std::string_view(data + runBegin, runEnd - runBegin));
    return pos;
}

} // namespace tarvik
