// Where the settings file and the saved queue live.
#pragma once

#include <filesystem>

namespace tarvik {

class Profile {
public:
    explicit Profile(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The folder of the running program when it is writable and not a system folder of installed
    // programs, otherwise the user's configuration folder ($XDG_CONFIG_HOME/tarvik or
    // ~/.config/tarvik), created when missing.
    static Profile Default();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path settingsFile() const { return folder_ / "tarvik.INI"; }
    std::filesystem::path queueFile() const { return folder_ / "tarvik.DAT"; }
    // Held by whichever process owns the queue: the window, or tarvik-cli while it works on it. It
    // lives with the files it guards, so that processes started with different environments (a
    // desktop session, a cron job) all meet the same one.
    std::filesystem::path lockFile() const { return folder_ / "tarvik.lock"; }

    // Creates the folder (owner-only) if it does not exist yet; throws FileError on failure.
    void ensureExists() const;

private:
    std::filesystem::path folder_;
};

// True for the folders installed programs live in (/usr/..., /bin, /sbin): writable there as root,
// but one user's settings and queue do not belong beside every user's program.
bool IsSystemProgramFolder(const std::filesystem::path& folder);

} // namespace tarvik
