/*
 * Implements the monitor list and the monitor button caption. The list holds each monitor through
 * a shared_ptr, so a monitor's address stays the same while the vector grows or shifts. IndexOf
 * and HoldingWorker depend on that when they look up a monitor or its worker by pointer after
 * other monitors were added or closed.
 */
#include "search/MonitorList.h"

#include "search/SearchThread.h"

#include <stdexcept>

namespace tarvik {

// Counts UTF-8 lead bytes, which are all bytes other than 10xxxxxx. The post-increment makes the
// test true at the ninth character, and the text is cut just before it. For "Übersetzung", whose Ü
// takes two bytes, the ninth character "u" starts at byte 9, so the result is "Übersetz...".
std::string ButtonCaptionFor(std::string_view words) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool startsCharacter = (static_cast<unsigned char>(words[i]) & 0xC0) != 0x80;
        if (startsCharacter && characters++ == kButtonCaptionLength)
            return std::string(words.substr(0, i)) + "...";
    }
    return std::string(words);
}

bool TMonitorUnit::WorkerRunning() const {
    return Worker && !Worker->Finished();
}

// emplace_back returns the new shared_ptr. Earlier monitors keep their addresses even when the
// vector reallocates.
TMonitorUnit& TMonitorList::Add() {
    return *items_.emplace_back(std::make_shared<TMonitorUnit>());
}

// Erasing drops only the list's share, so a unit stays alive while a worker or a locked Watch
// still holds it.
void TMonitorList::Delete(std::size_t index) {
    if (index >= items_.size())
        throw std::out_of_range("no monitor at this position");
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> TMonitorList::IndexOf(const TMonitorUnit* monitor) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == monitor)
            return i;
    return std::nullopt;
}

// A null worker is turned away first; otherwise it would match the first monitor that has no
// worker, whose Worker.get() is also null.
TMonitorUnit* TMonitorList::HoldingWorker(const TSearchThread* worker) {
    if (!worker)
        return nullptr;
    for (auto& item : items_)
        if (item->Worker.get() == worker)
            return item.get();
    return nullptr;
}

} // namespace tarvik
