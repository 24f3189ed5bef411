#include "gui/NzbOpenMacro.h"

#include "core/util/SafePath.h"
#include "core/settings/Settings.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

namespace tarvik {
namespace fs = std::filesystem;

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

fs::path downloadFolder(const OpenMacroContext& context) {
    std::string folder;
    try {
        folder = SettingsStore(context.settingsFile).settings().DownloadDirectory;
    } catch (const std::exception&) {
        // Unreadable settings leave the default folder.
    }
    return folder.empty() ? context.fallbackDownloadFolder : fs::path(folder);
}

// The copy never takes the place of a file that is there already: the copy is deleted after the
// import, and that file would be lost with it.
fs::path freeName(const fs::path& wanted) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(wanted, error)))
        return wanted;
    const auto stem = wanted.stem().string();
    const auto extension = wanted.extension().string();
    for (int n = 1;; ++n) {
        fs::path candidate = wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!fs::exists(fs::symlink_status(candidate, error)))
            return candidate;
    }
}

// Deletes the copy however the import ends.
class CopyRemover {
public:
    explicit CopyRemover(fs::path copy) : copy_(std::move(copy)) {}
    ~CopyRemover() {
        std::error_code ignored;
        fs::remove(copy_, ignored);
    }
    CopyRemover(const CopyRemover&) = delete;
    CopyRemover& operator=(const CopyRemover&) = delete;

private:
    fs::path copy_;
};

} // namespace

void TarvikExecuteMacro(const std::vector<std::string>& lines, const OpenMacroContext& context) {
    if (lines.empty())
        return;
    const std::string_view line = lines.front();
    constexpr std::string_view prefix = "[open(";
    constexpr std::string_view suffix = ")]";
    if (line.size() < prefix.size() + suffix.size() ||
        !equalIgnoringCase(line.substr(0, prefix.size()), prefix) ||
        !equalIgnoringCase(line.substr(line.size() - suffix.size()), suffix))
        return;
    const std::string path(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
    const fs::path file(path);
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(file, error) ||
        !equalIgnoringCase(file.extension().string(), ".nzb"))
        return;

    const fs::path folder = downloadFolder(context);
    const fs::path inFolder = folder / SafePathComponent(file.filename().string());
    // The same file under another spelling of its path is in the folder too: copying it onto
    // itself and deleting "the copy" would delete the file that was opened.
    if (inFolder.string() == path || fs::equivalent(inFolder, file, error)) {
        context.importNzbFile(path);
        return;
    }
    const fs::path copy = freeName(inFolder);
    if (!fs::copy_file(file, copy, fs::copy_options::none, error)) {
        // Without a copy the import reads the file where it is; half a copy is not left behind.
        std::error_code ignored;
        if (error != std::errc::file_exists)
            fs::remove(copy, ignored);
        context.importNzbFile(path);
        return;
    }
    CopyRemover remover(copy);
    context.importNzbFile(copy.string());
}

} // namespace tarvik
