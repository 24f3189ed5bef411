// The window's open command as the desktop and other starts of the program send it:
// "[open(<path>)]" imports an NZB file into the queue, through a copy in the download folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

struct OpenMacroContext {
    std::filesystem::path settingsFile;
    // Where the copy goes when the settings name no download folder.
    std::filesystem::path fallbackDownloadFolder;
    // The window's NZB import.
    std::function<void(const std::string& path)> importNzbFile;
};

// Only the first line counts. It must start with "[open(" and end with ")]" (letter case
// ignored); the text between is an existing file whose extension is ".nzb" in any case. A file
// that lies in the download folder already is imported where it is; any other is copied there
// under a name no other file has, the copy is imported and then deleted. When the copy fails the
// file itself is imported. Anything else is passed over without a message.
void TarvikExecuteMacro(const std::vector<std::string>& lines, const OpenMacroContext& context);

} // namespace tarvik
