#include "gui/DesktopNotices.h"

namespace tarvik {

NoticeRoute DesktopNotices::tell(const QString& title, const QString& body) {
    if (!switchedOn_() || windowActive_())
        return NoticeRoute::None;
    if (channels_.serviceAvailable()) {
        channels_.notifyByService(title, body);
        return NoticeRoute::Service;
    }
    channels_.showTrayMessage(title, body);
    return NoticeRoute::TrayMessage;
}

} // namespace tarvik
