/*
 * Listens on a local socket for the open requests of other processes. listen takes the profile's
 * WindowLock, or is handed one, and replaces any leftover socket file. It then listens with
 * user-only access and names the socket in the lock. accept refuses peers whose uid differs and
 * gives the others a time limit. read gathers bytes in the socket's "buffer" property until a
 * newline. It then answers once, disconnects and queues the line for onLine_. The lock outlives
 * the socket through stopListening and can be handed on with takeLock.
 */
#include "gui/OpenRequestServer.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tarvik {
namespace {

// A sender that connects and says nothing is not waited for longer than this.
constexpr int kConnectionTimeoutMs = 5000;

bool fromThisUser(const QLocalSocket& socket) {
    // SO_PEERCRED gives the uid of the connected process. An invalid descriptor or a failing call
    // counts as another user.
    ucred peer{};
    socklen_t size = sizeof peer;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

} // namespace

OpenRequestServer::OpenRequestServer(std::function<void(const std::string&)> onLine, QObject* parent)
    : QObject(parent), onLine_(std::move(onLine)) {}

OpenRequestServer::~OpenRequestServer() {
    close();
}

bool OpenRequestServer::listen(const OpenRequestAddress& address, std::optional<WindowLock> lock) {
    // Drops any earlier socket and lock before starting over.
    close();
    // A lock that cannot be taken, or taking it throws, means false and no lock is held.
    if (!lock) {
        try {
            lock = WindowLock::TryAcquire(address.lock);
        } catch (const std::exception&) {
            return false;
        }
        if (!lock)
            return false;
    }
    // The lock is kept from here on, even if the socket below cannot be made.
    lock_ = std::move(lock);
    if (address.socket.empty())
        return false;
    // Holding the lock, a socket file left over is a dead window's.
    const QString name = QString::fromStdString(address.socket.string());
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    // Restricts the socket file to the user, before the peer check in accept.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        // The server is discarded, so isListening stays false.
        delete server_;
        server_ = nullptr;
        return false;
    }
    // The socket is named in the lock only once it listens.
    lock_->announce(address.socket);
    connect(server_, &QLocalServer::newConnection, this, &OpenRequestServer::accept);
    return true;
}

void OpenRequestServer::stopListening() {
    if (server_) {
        // The lock's record of the socket is cleared before the socket goes.
        if (lock_)
            lock_->announce({});
        server_->close(); // removes the socket file
        delete server_;
        server_ = nullptr;
    }
}

std::optional<WindowLock> OpenRequestServer::takeLock() {
    // lock_ is left empty, so close and the destructor no longer release it.
    return std::exchange(lock_, std::nullopt);
}

void OpenRequestServer::close() {
    // Needs lock_ still set, so the socket can be cleared from the lock first.
    stopListening();
    lock_.reset();
}

bool OpenRequestServer::isListening() const {
    return server_ && server_->isListening();
}

void OpenRequestServer::accept() {
    // Takes every pending connection in one go, and none once the server is gone.
    while (QLocalSocket* socket = server_ ? server_->nextPendingConnection() : nullptr) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!fromThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The timer's context is the socket, so it is dropped when the socket is deleted.
        QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that arrived before readyRead was connected would otherwise wait for more data.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void OpenRequestServer::read(QLocalSocket* socket) {
    // After the answer, further data on the socket is ignored.
    if (socket->property("answered").toBool())
        return;
    QByteArray buffer = socket->property("buffer").toByteArray();
    // Reads no more than needed, so the buffer never grows past kMaxOpenRequestLine + 2 bytes: a
    // full line plus "\r\n".
    buffer += socket->read(static_cast<qint64>(kMaxOpenRequestLine) + 2 - buffer.size());
    const auto end = buffer.indexOf('\n');
    if (end < 0) {
        // Longer than one line of a path: refused, nothing of it is used.
        if (buffer.size() > static_cast<qsizetype>(kMaxOpenRequestLine) + 1)
            socket->abort();
        else
            socket->setProperty("buffer", buffer);
        return;
    }
    // Bytes after the first newline are thrown away.
    QByteArray line = buffer.left(end);
    if (line.endsWith('\r'))
        line.chop(1);
    // A line one byte over the limit that ends in "\n" passes the check above and is caught here.
    if (line.size() > static_cast<qsizetype>(kMaxOpenRequestLine)) {
        socket->abort();
        return;
    }
    socket->setProperty("answered", true);
    socket->write(QByteArray(kOpenRequestAnswer.data(), static_cast<qsizetype>(kOpenRequestAnswer.size())) +
                  "\n");
    socket->flush();
    socket->disconnectFromServer();
    // Queued, so onLine_ runs after this call has returned and the sender has been answered.
    QMetaObject::invokeMethod(
        this, [this, text = line.toStdString()] { onLine_(text); }, Qt::QueuedConnection);
}

} // namespace tarvik
