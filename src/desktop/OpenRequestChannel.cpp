#include "desktop/OpenRequestChannel.h"

#include "core/settings/Profile.h"
#include "core/util/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvik {
namespace fs = std::filesystem;

namespace {

// A folder only the user may enter: owned by the user, a real folder (no symbolic link), and
// closed to group and others.
bool isPrivateFolder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

fs::path temporaryPrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path folder = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("tarvik-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileError("Cannot create \"" + folder.string() + "\": " + std::strerror(errno));
    if (!isPrivateFolder(folder))
        throw FileError("\"" + folder.string() + "\" is not a private folder of this user");
    return folder;
}

// FNV-1a: a short stable name for the profile folder.
std::string profileKey(const fs::path& profileFolder) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(profileFolder, error), error);
    if (error)
        canonical = profileFolder;
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : canonical.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool fitsSocketAddress(const fs::path& socket) {
    return socket.string().size() < sizeof(sockaddr_un{}.sun_path);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

OpenRequestAddress OpenRequestAddressOf(const fs::path& profileFolder) {
    OpenRequestAddress address;
    address.lock = Profile(profileFolder).lockFile();
    const std::string name = "tarvik-" + profileKey(profileFolder) + ".sock";
    try {
        fs::path folder;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // A runtime folder too deep for a socket address gives way to the temporary one.
        if (runtime && *runtime == '/' && isPrivateFolder(runtime) &&
            fitsSocketAddress(fs::path(runtime) / name))
            folder = runtime;
        else
            folder = temporaryPrivateFolder();
        if (!fitsSocketAddress(folder / name))
            throw FileError("No folder short enough for the socket of \"" + profileFolder.string() + "\"");
        address.socket = folder / name;
    } catch (const FileError& error) {
        address.socketProblem = error.what();
    }
    return address;
}

OpenRequestAddress OpenRequestAddressOf(const Profile& profile) {
    return OpenRequestAddressOf(profile.folder());
}

fs::path ListeningSocket(const OpenRequestAddress& address) {
    if (auto announced = WindowLock::AnnouncedSocket(address.lock))
        return *announced;
    return address.socket;
}

std::optional<WindowLock> WindowLock::TryAcquire(const fs::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw FileError("Cannot open \"" + lockFile.string() + "\": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A socket named by an owner that has gone is not this owner's.
    if (::ftruncate(fd, 0) != 0) {
        // Senders then try a dead socket and wait for the announcement; nothing is lost.
    }
    return WindowLock(fd);
}

void WindowLock::announce(const fs::path& socket) {
    if (fd_ < 0)
        return;
    // Readers take the name only with its line end, so a half-written one is never used.
    const std::string line = socket.empty() ? std::string() : socket.string() + "\n";
    if (::ftruncate(fd_, 0) != 0)
        return;
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t put =
            ::pwrite(fd_, line.data() + written, line.size() - written, static_cast<off_t>(written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        written += static_cast<std::size_t>(put);
    }
}

std::optional<fs::path> WindowLock::AnnouncedSocket(const fs::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    Descriptor closer(fd);
    char buffer[sizeof(sockaddr_un{}.sun_path) + 1];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t read = ::pread(fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    const std::string_view text(buffer, got);
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end == 0 || text.front() != '/')
        return std::nullopt;
    return fs::path(std::string(text.substr(0, end)));
}

bool WindowLock::IsHeld(const fs::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared lock is enough to look: it fails only while a window holds the exclusive one, and
    // it never keeps a starting window from taking it.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

WindowLock::WindowLock(WindowLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

WindowLock& WindowLock::operator=(WindowLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WindowLock::~WindowLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

HandOverResult SendOpenRequest(const fs::path& socketPath, std::string_view line,
                               std::chrono::milliseconds timeout) {
    if (line.size() > kMaxOpenRequestLine || line.find('\n') != std::string_view::npos)
        return HandOverResult::Refused;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return HandOverResult::Refused;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return HandOverResult::NoWindow;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno == ENOENT || errno == ECONNREFUSED ? HandOverResult::NoWindow : HandOverResult::Refused;
    // The file names go only to a window of the same user.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        return HandOverResult::Refused;

    std::string message = std::string(line) + "\n";
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!waitFor(fd.get(), POLLOUT, deadline))
            return HandOverResult::Refused;
        ssize_t put = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return HandOverResult::Refused;
        sent += static_cast<std::size_t>(put);
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < 64) {
        if (!waitFor(fd.get(), POLLIN, deadline))
            return HandOverResult::Refused;
        char buffer[64];
        ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer.starts_with(std::string(kOpenRequestAnswer) + "\n") ? HandOverResult::Delivered
                                                                      : HandOverResult::Refused;
}

std::string OpenMacro(const fs::path& file) {
    return "[open(" + file.string() + ")]";
}

HandOverResult HandOverToWindow(const OpenRequestAddress& address, const std::vector<std::string>& lines,
                                std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (std::size_t next = 0; next < lines.size();) {
        auto result = SendOpenRequest(ListeningSocket(address), lines[next]);
        if (result == HandOverResult::Delivered) {
            ++next;
            continue;
        }
        // A window that holds the profile but does not listen yet is still starting.
        if (result == HandOverResult::Refused || !WindowLock::IsHeld(address.lock) ||
            std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return HandOverResult::Delivered;
}

} // namespace tarvik
