// The segment and file records a download works from, and the queue's Segments field that carries
// a file's message-ids between the queue and the download worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// An ordered list that owns its items. Adding at the end never moves the items already held, so a
// reference to an item stays valid until that item is erased or the list is cleared.
template <typename Unit> class OwnedList {
public:
    using iterator = typename std::deque<Unit>::iterator;
    using const_iterator = typename std::deque<Unit>::const_iterator;

    // Appends a new, empty item and returns it for filling.
    Unit& add() { return items_.emplace_back(); }

    // Typed access by position; `at` throws std::out_of_range for a position past the end.
    Unit& at(std::size_t index) { return items_.at(index); }
    const Unit& at(std::size_t index) const { return items_.at(index); }
    Unit& operator[](std::size_t index) { return items_[index]; }
    const Unit& operator[](std::size_t index) const { return items_[index]; }

    std::size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // Removes the item at `index`; references to the remaining items are no longer valid.
    void erase(std::size_t index) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index)); }
    void clear() { items_.clear(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    std::deque<Unit> items_;
};

// One article of a posted file.
struct TSegmentUnit {
    std::string Bytes; // size as decimal text, empty when unknown
    std::int32_t Number = 0;
    std::string MessageID; // without angle brackets
};

// A file's segments in fetch order.
using TSegmentList = OwnedList<TSegmentUnit>;

// One posted file: what the NZB import produces and what a download worker holds for its entry.
struct TImportFileUnit {
    std::string SubjectID;
    std::string Subject;
    std::vector<std::string> Groups; // empty when the producer knows none
    TSegmentList Segments;
};

using TImportFileList = OwnedList<TImportFileUnit>;

// The Segments field: every message-id exactly as given, each followed by CR LF.
std::string WriteSegmentsField(const TSegmentList& segments);
std::string WriteSegmentsField(const std::vector<std::string>& messageIds);

// Splits a Segments field into its lines: a line ends at CR, LF or CR LF; a NUL byte ends the text;
// text after the last line end forms a last line; nothing is trimmed and empty lines are kept.
std::vector<std::string> SplitSegmentsField(std::string_view value);

// The segments of a Segments field: one per line, MessageID only (Bytes empty, Number 0).
TSegmentList ReadSegmentsField(std::string_view value);

} // namespace tarvik
