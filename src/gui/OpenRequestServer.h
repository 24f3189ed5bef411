// The window's end of the local socket through which other starts of the program and tarvik-cli
// hand it NZB files: it listens while the window owns the profile, takes one line per connection
// from processes of the same user only, answers "OK" and passes the line on.
#pragma once

#include "desktop/OpenRequestChannel.h"

#include <QObject>

#include <functional>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace tarvik {

class OpenRequestServer : public QObject {
    Q_OBJECT

public:
    // `onLine` runs on the GUI thread from the event loop, after the sender has had its answer, so
    // that a message box of the import never keeps the sender waiting.
    OpenRequestServer(std::function<void(const std::string& line)> onLine, QObject* parent = nullptr);
    ~OpenRequestServer() override;

    // Listens on the profile's socket and names it in the lock file. Without `lock` the server
    // takes the profile's lock itself; false when another window holds it or the socket cannot be
    // made (the lock, once had, is kept all the same: the window owns the profile's queue).
    bool listen(const OpenRequestAddress& address, std::optional<WindowLock> lock = std::nullopt);
    // Stops listening and removes the socket, but keeps the lock: a closing window still writes
    // the queue, and nobody else may take the profile before it has.
    void stopListening();
    // The lock, for whoever ends last.
    std::optional<WindowLock> takeLock();
    // Stops listening, removes the socket and lets go of the lock.
    void close();
    bool isListening() const;
    bool ownsProfile() const { return lock_.has_value(); }

private:
    void accept();
    void read(QLocalSocket* socket);

    std::function<void(const std::string&)> onLine_;
    QLocalServer* server_ = nullptr;
    std::optional<WindowLock> lock_;
};

} // namespace tarvik
