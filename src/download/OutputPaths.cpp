#include "download/OutputPaths.h"

#include "core/util/SafePath.h"

#include <system_error>

namespace tarvik {

std::filesystem::path EffectiveDownloadFolder(const std::filesystem::path& settingsFolder,
                                              const std::filesystem::path& fallback) {
    std::error_code error;
    return !settingsFolder.empty() && std::filesystem::is_directory(settingsFolder, error) ? settingsFolder
                                                                                           : fallback;
}

std::optional<std::string> RefusedDownloadFolder(const std::filesystem::path& folder) {
    if (folder.empty())
        return std::nullopt;
    const std::string quoted = "The download directory \"" + folder.string() + "\"";
    if (!folder.is_absolute())
        return quoted + " is not a full path";
    std::error_code error;
    auto status = std::filesystem::status(folder, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return quoted + " does not exist";
    if (error)
        return quoted + " cannot be reached: " + error.message();
    if (status.type() != std::filesystem::file_type::directory)
        return quoted + " is not a folder";
    return std::nullopt;
}

std::filesystem::path EntryOutputFolder(const std::filesystem::path& downloadFolder,
                                        std::string_view newsGroups) {
    return downloadFolder / SafePathComponent(newsGroups);
}

std::optional<std::filesystem::path> EntryOutputFile(const std::filesystem::path& downloadFolder,
                                                     std::string_view newsGroups, std::string_view filename) {
    if (filename.empty() || filename == "???")
        return std::nullopt;
    // The decoders write safe names already; a hand-edited queue file must not lead elsewhere.
    return EntryOutputFolder(downloadFolder, newsGroups) / SafePathComponent(filename);
}

} // namespace tarvik
