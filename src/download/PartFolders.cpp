#include "download/PartFolders.h"

namespace tarvik {

PartFolders& PartFolders::shared() {
    static PartFolders* instance = new PartFolders; // outlives every worker, even at exit
    return *instance;
}

void PartFolders::enter(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    ++users_[folder];
}

bool PartFolders::leave(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    auto user = users_.find(folder);
    if (user == users_.end())
        return true;
    if (--user->second > 0)
        return false;
    users_.erase(user);
    return true;
}

} // namespace tarvik
