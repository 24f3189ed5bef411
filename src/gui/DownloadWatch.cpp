#include "gui/DownloadWatch.h"

#include "core/tables/QueueStatus.h"
#include "gui/DesktopNotices.h"
#include "postprocess/ReleaseFiles.h"
#include "postprocess/ReleaseStage.h"

#include <QTimer>

#include <optional>
#include <string>

namespace tarvik {
namespace {

// A server's reply or a missing article is where an entry ends once no server is left to try, but
// a running worker shows them on its way too: they count once nothing is coming any more.
bool endedWithoutFile(const std::string& status) {
    const auto state = StateOfStatus(status);
    return !state || *state == QueueState::MissingGroup || *state == QueueState::MissingSegment;
}

bool failed(const std::string& status) {
    for (auto state : {QueueState::Corrupt, QueueState::CorruptWithReason, QueueState::Empty,
                       QueueState::ErrorInDownload, QueueState::SegmentListFailed, QueueState::NoSegments})
        if (HasState(status, state))
            return true;
    return false;
}

// "name\nstate" of an entry's release when its post-processing failed; none otherwise. Every entry
// of a release carries its state, so the text names the release once.
std::optional<std::string> failedRelease(const QueueRecord& entry) {
    if (entry.Release.empty())
        return std::nullopt;
    const auto phase = postprocess::ParseReleaseState(entry.Release).phase;
    if (phase != postprocess::ReleasePhase::NotRepairable && phase != postprocess::ReleasePhase::Encrypted &&
        phase != postprocess::ReleasePhase::UnpackFailed)
        return std::nullopt;
    const auto name = entry.ImportFile.empty()
                          ? postprocess::ReleaseBaseName(postprocess::EntryFileName(entry))
                          : postprocess::ReleaseNameOfImport(entry.ImportFile);
    return name + "\n" + entry.Release;
}

} // namespace

DownloadWatch::DownloadWatch(const QueueTable& queue, DesktopNotices& notices,
                             std::function<void(const QString&)> showPace, QObject* parent)
    : QObject(parent), queue_(queue), notices_(notices), showPace_(std::move(showPace)),
      timer_(new QTimer(this)) {
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { look(QueueThroughput::Clock::now()); });
}

void DownloadWatch::start() {
    throughput_.reset();
    failed_.clear();
    releasesFailed_.clear();
    for (const auto& row : queue_.rows()) {
        if (failed(row.record.Status))
            failed_.insert(row.id);
        if (auto release = failedRelease(row.record))
            releasesFailed_.insert(*release);
    }
    somethingComing_ = false;
    for (const auto& row : queue_.rows())
        somethingComing_ = somethingComing_ || IsUnfinished(row.record.Status);
    timer_->start();
}

void DownloadWatch::stop(bool lastLook) {
    if (!timer_->isActive())
        return;
    timer_->stop();
    if (lastLook)
        look(QueueThroughput::Clock::now());
    showPace_(QString());
}

bool DownloadWatch::running() const {
    return timer_->isActive();
}

void DownloadWatch::look(QueueThroughput::Clock::time_point now) {
    bool coming = false;
    for (const auto& row : queue_.rows())
        coming = coming || IsUnfinished(row.record.Status);
    for (const auto& row : queue_.rows()) {
        const auto& entry = row.record;
        if (failed(entry.Status) || (!coming && !entry.Status.empty() && endedWithoutFile(entry.Status))) {
            if (failed_.insert(row.id).second)
                notices_.tell(QStringLiteral("Download failed"),
                              QString::fromStdString(entry.Subject + "\n" + entry.Status));
        } else {
            // Restarted: it may fail again.
            failed_.erase(row.id);
        }
        if (auto release = failedRelease(entry); release && releasesFailed_.insert(*release).second)
            notices_.tell(QStringLiteral("Release failed"), QString::fromStdString(*release));
    }
    if (somethingComing_ && !coming)
        notices_.tell(QStringLiteral("Download done"), QString::fromUtf8(kQueueDoneNotice));
    somethingComing_ = coming;
    throughput_.addSample(now, MeasureQueue(queue_));
    showPace_(QString::fromStdString(ThroughputText(throughput_)));
}

} // namespace tarvik
