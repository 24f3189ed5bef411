// How a second start of the program, or tarvik-cli, reaches the window that has a profile open: a
// local socket per user and profile that only the user's own processes may talk to, and the
// profile's lock file, which its owner holds for as long as it owns the profile and in which a
// listening window names its socket. One message is one line; the window answers "OK" once it has
// taken the line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class Profile;

// A line longer than this (a macro around the longest path the system allows) is refused.
inline constexpr std::size_t kMaxOpenRequestLine = 4096 + 16;
inline constexpr std::string_view kOpenRequestAnswer = "OK";

struct OpenRequestAddress {
    // Where this process would listen; empty when there is no private folder for it
    // (`socketProblem` says why). Another process of the same profile may have started with
    // another environment and listen elsewhere: senders ask the lock file (ListeningSocket).
    std::filesystem::path socket;
    std::string socketProblem;
    // The profile's lock, in the profile folder whatever the environment.
    std::filesystem::path lock;
};

// The socket and lock of a profile. The socket goes into $XDG_RUNTIME_DIR when it is the user's own
// private folder, otherwise into a folder "tarvik-<uid>" of our own under the temporary folder,
// created owner-only and refused when someone else owns it or may enter it.
OpenRequestAddress OpenRequestAddressOf(const std::filesystem::path& profileFolder);
OpenRequestAddress OpenRequestAddressOf(const Profile& profile);

// The socket the owner of the profile has announced in the lock file, else the address's own.
std::filesystem::path ListeningSocket(const OpenRequestAddress& address);

// The lock of a profile's owner (its window, or tarvik-cli while it works on the queue), held while
// the object lives.
class WindowLock {
public:
    // The lock when nobody holds it; none when another process holds it. A socket announced by an
    // earlier owner is forgotten as the lock is taken. Throws FileError when the file cannot be
    // opened.
    static std::optional<WindowLock> TryAcquire(const std::filesystem::path& lockFile);
    // Whether a window holds the lock, without taking it for longer than the look.
    static bool IsHeld(const std::filesystem::path& lockFile);
    // The socket the holder announced, if any.
    static std::optional<std::filesystem::path> AnnouncedSocket(const std::filesystem::path& lockFile);

    // Names the socket this owner listens on (an empty path: none), for senders whose environment
    // would lead them elsewhere.
    void announce(const std::filesystem::path& socket);

    WindowLock(WindowLock&& other) noexcept;
    WindowLock& operator=(WindowLock&& other) noexcept;
    WindowLock(const WindowLock&) = delete;
    WindowLock& operator=(const WindowLock&) = delete;
    ~WindowLock();

private:
    explicit WindowLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

enum class HandOverResult {
    Delivered, // the window took the line
    NoWindow,  // nobody listens on the socket
    Refused,   // somebody listens but did not take the line (another user's socket, a hang-up)
};

// Sends one line (without its line end) to the window listening on `socket` and waits at most
// `timeout` for its answer.
HandOverResult SendOpenRequest(const std::filesystem::path& socket, std::string_view line,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The window's macro for opening a file.
std::string OpenMacro(const std::filesystem::path& file);

// Hands files to the window that owns the profile, waiting up to `patience` for a window that is
// still starting to listen. Returns Delivered when every line was taken.
HandOverResult HandOverToWindow(const OpenRequestAddress& address, const std::vector<std::string>& lines,
                                std::chrono::milliseconds patience = std::chrono::seconds(10));

} // namespace tarvik
