#include "gui/QueueFileKeeper.h"

#include "core/util/FileIo.h"
#include "core/tables/QueueFile.h"

#include <exception>
#include <system_error>

namespace tarvik {

QueueFileKeeper::QueueFileKeeper(std::filesystem::path file, QueueTable& queue,
                                 std::chrono::milliseconds saveDelay, QObject* parent)
    : QObject(parent), file_(std::move(file)), queue_(queue) {
    timer_.setSingleShot(true);
    timer_.setInterval(saveDelay);
    connect(&timer_, &QTimer::timeout, this, &QueueFileKeeper::saveNow);
    queue_.addObserver(this);
}

QueueFileKeeper::~QueueFileKeeper() {
    queue_.removeObserver(this);
}

std::optional<std::string> QueueFileKeeper::restore() {
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error) {
        state_ = FileState::Restored;
        return std::nullopt;
    }
    try {
        LoadQueueFile(file_, queue_);
        state_ = FileState::Restored;
        return std::nullopt;
    } catch (const std::exception& failure) {
        state_ = FileState::Damaged;
        timer_.stop();
        return std::string(failure.what());
    }
}

void QueueFileKeeper::skipRestore() {
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error)
        state_ = FileState::Restored;
}

void QueueFileKeeper::saveNow() {
    timer_.stop();
    if (state_ != FileState::Restored)
        return;
    try {
        if (queue_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        } else {
            SaveQueueFile(file_, queue_);
        }
    } catch (const std::exception&) {
        // Housekeeping: the next change or the close tries again.
    }
}

void QueueFileKeeper::stopSaving() {
    saving_ = false;
    timer_.stop();
}

void QueueFileKeeper::rowChanged(std::size_t, std::size_t field) {
    // Progress moves all the time while downloading and is worth nothing after a restart, which
    // starts interrupted entries again; every other change is worth keeping.
    if (field != QueueRecord::fProgress)
        scheduleSave();
}

void QueueFileKeeper::scheduleSave() {
    // The first change starts the clock and later ones ride along, so that a steady stream of
    // changes cannot put the save off for ever.
    if (saving_ && state_ == FileState::Restored && !timer_.isActive())
        timer_.start();
}

} // namespace tarvik
