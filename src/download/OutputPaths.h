// Where downloads land, in one place for the workers that write them and the window that opens
// them: the download folder, a folder per newsgroup named as one safe path component, the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The settings' download folder when it names an existing folder, else `fallback`.
std::filesystem::path EffectiveDownloadFolder(const std::filesystem::path& settingsFolder,
                                              const std::filesystem::path& fallback);

// Why `folder` cannot be made the download folder, in words for the person choosing it; none when
// it can. Empty names the default folder. A folder that is not there, or a relative one (whose
// meaning depends on where the program happens to start), would have the downloads land elsewhere
// without a word, so the settings refuse it when it is chosen.
std::optional<std::string> RefusedDownloadFolder(const std::filesystem::path& folder);

// The folder an entry of `newsGroups` writes its decoded files into.
std::filesystem::path EntryOutputFolder(const std::filesystem::path& downloadFolder,
                                        std::string_view newsGroups);

// The decoded file of an entry; none for a file name that is empty or "???" (not known yet).
std::optional<std::filesystem::path> EntryOutputFile(const std::filesystem::path& downloadFolder,
                                                     std::string_view newsGroups, std::string_view filename);

} // namespace tarvik
