#include "core/settings/Profile.h"

#include "core/util/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tarvik {
namespace {

std::filesystem::path programFolder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : program.parent_path();
}

std::filesystem::path userConfigFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "tarvik";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "tarvik";
    return std::filesystem::current_path() / ".tarvik";
}

} // namespace

bool IsSystemProgramFolder(const std::filesystem::path& folder) {
    const auto normal = folder.lexically_normal();
    auto part = normal.begin();
    if (part == normal.end() || *part != "/")
        return false;
    if (++part == normal.end())
        return true; // the root itself
    return *part == "usr" || *part == "bin" || *part == "sbin";
}

Profile Profile::Default() {
    auto beside = programFolder();
    if (!beside.empty() && !IsSystemProgramFolder(beside) && ::access(beside.c_str(), W_OK) == 0)
        return Profile(beside);
    return Profile(userConfigFolder());
}

void Profile::ensureExists() const {
    std::error_code error;
    if (std::filesystem::is_directory(folder_, error))
        return;
    std::filesystem::create_directories(folder_, error);
    if (error)
        throw FileError("Cannot create \"" + folder_.string() + "\": " + error.message());
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
}

} // namespace tarvik
