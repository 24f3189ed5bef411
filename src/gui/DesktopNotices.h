// Desktop notifications of the Download Area (the queue is done, an entry failed): through the
// desktop's notification service where there is one, else as a message of the tray icon; none
// while the person looks at the window, and none when switched off in the settings.
#pragma once

#include <QString>

#include <functional>

namespace tarvik {

// Where a notice can go.
class NoticeChannels {
public:
    virtual ~NoticeChannels() = default;
    virtual bool serviceAvailable() = 0;
    virtual void notifyByService(const QString& title, const QString& body) = 0;
    virtual void showTrayMessage(const QString& title, const QString& body) = 0;
};

enum class NoticeRoute { None, Service, TrayMessage };

class DesktopNotices {
public:
    DesktopNotices(NoticeChannels& channels, std::function<bool()> windowActive,
                   std::function<bool()> switchedOn)
        : channels_(channels), windowActive_(std::move(windowActive)), switchedOn_(std::move(switchedOn)) {}

    NoticeRoute tell(const QString& title, const QString& body);

private:
    NoticeChannels& channels_;
    std::function<bool()> windowActive_;
    std::function<bool()> switchedOn_;
};

} // namespace tarvik
