// Looks at the queue about once a second while the download manager runs: the speed and the time
// left go into the Download Area's footer, and a desktop notice tells of an entry or a release that
// failed and of the queue being done.
#pragma once

#include "core/tables/RecordTable.h"
#include "download/QueueThroughput.h"

#include <QObject>

#include <functional>
#include <set>
#include <string>

class QTimer;

namespace tarvik {

class DesktopNotices;

inline constexpr const char* kQueueDoneNotice = "The download queue is done.";

class DownloadWatch : public QObject {
    Q_OBJECT

public:
    // `showPace` takes the footer's text, empty once the manager has ended.
    DownloadWatch(const QueueTable& queue, DesktopNotices& notices,
                  std::function<void(const QString&)> showPace, QObject* parent);

    void start();
    // `lastLook`: one more look, so that an end between two looks is still told.
    void stop(bool lastLook);
    bool running() const;
    // One look at the queue; the timer's, and the tests'.
    void look(QueueThroughput::Clock::time_point now);

private:
    const QueueTable& queue_;
    DesktopNotices& notices_;
    std::function<void(const QString&)> showPace_;
    QTimer* timer_;
    QueueThroughput throughput_;
    // Entries whose failure has been told (or was there before the manager started).
    std::set<RecId> failed_;
    // Releases (their name and state) whose failure has been told, or was there at the start.
    std::set<std::string> releasesFailed_;
    bool somethingComing_ = false;
};

} // namespace tarvik
