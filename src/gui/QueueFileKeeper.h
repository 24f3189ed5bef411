// Keeps the saved queue file in step with the queue table: restores it at start-up, saves it a
// few seconds after the queue changes and once more at close, removes it when the queue is empty,
// and never touches a file that it did not read (start-up stopped before the queue was restored)
// or could not read (a damaged file stays for the person to look at). Without a file there is
// nothing to keep apart: the queue is saved as usual.
#pragma once

#include "core/tables/RecordTable.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

class QueueFileKeeper : public QObject, public TableObserver {
public:
    // Restored: the table started from what the file held, or from nothing when there was no file.
    enum class FileState { NotRead, Restored, Damaged };

    QueueFileKeeper(std::filesystem::path file, QueueTable& queue, std::chrono::milliseconds saveDelay,
                    QObject* parent = nullptr);
    ~QueueFileKeeper() override;

    // Loads the file into the table when it exists. Returns the reason when it cannot be read; the
    // table and the file are then left as they are and the queue is not saved in this run.
    std::optional<std::string> restore();
    // Start-up ended before the queue was restored: an existing file stays untouched in this run;
    // when there is none, the queue is saved as after a restore.
    void skipRestore();

    // Writes the queue now (atomically), or removes the file when the queue is empty. Only after a
    // restore; failures are ignored, as for any housekeeping.
    void saveNow();
    // No more saves after changes (the close sequence saves one last time itself).
    void stopSaving();

    FileState state() const { return state_; }
    bool saveScheduled() const { return timer_.isActive(); }
    const std::filesystem::path& file() const { return file_; }

    // TableObserver
    void beforeInsert(std::size_t, std::size_t) override {}
    void afterInsert() override { scheduleSave(); }
    void beforeRemove(std::size_t, std::size_t) override {}
    void afterRemove() override { scheduleSave(); }
    void rowChanged(std::size_t row, std::size_t field) override;
    void beforeReset() override {}
    void afterReset() override { scheduleSave(); }

private:
    void scheduleSave();

    std::filesystem::path file_;
    QueueTable& queue_;
    FileState state_ = FileState::NotRead;
    bool saving_ = true;
    QTimer timer_;
};

} // namespace tarvik
