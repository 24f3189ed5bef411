// Counts the workers that use each entry's part folder. A restarted entry gets a new worker while
// the old one still winds down; the old one must then leave the part files to the new one.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

namespace tarvik {

class PartFolders {
public:
    // The one registry of the process: workers of different managers may overlap too.
    static PartFolders& shared();

    void enter(const std::filesystem::path& folder);
    // True when the caller was the folder's last user: it may then delete the folder's files.
    bool leave(const std::filesystem::path& folder);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, int> users_;
};

} // namespace tarvik
