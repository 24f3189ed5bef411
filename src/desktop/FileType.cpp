/*
 * Associates a file extension with a program on a freedesktop desktop, and also yields the same
 * association as backslash-separated shell key/value pairs. CompleteDefaults fills unset fields
 * and throws on a missing extension or program; ShellEntries and RegisterType call it first, and
 * the defaults it fills stay in the object. RegisterType writes a shared-mime-info package when
 * the extension's type is unknown or already ours, writes a desktop entry tagged with an owner
 * key, puts that entry first in mimeapps.list, then runs the cache tools. UnregisterType undoes
 * these steps, deleting the entry only when its owner key names this extension.
 */
#include "desktop/FileType.h"

#include "core/util/FileIo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the cache tools inherit this process's environment.
extern char** environ;

namespace tarvik {
namespace fs = std::filesystem;

namespace {

// Group headers are compared with whole lines, so a header line with trailing blanks does not
// count as the group.
const std::string kDesktopEntryGroup = "[Desktop Entry]";
const std::string kDefaultsGroup = "[Default Applications]";
const std::string kAddedGroup = "[Added Associations]";
// Marks a desktop entry as one this class wrote, so that unregistering never deletes another
// program's entry that happens to carry the same name.
const std::string kOwnerKey = "X-Tarvik-FileType";

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first so unequal lengths skip both lowercase copies.
    return a.size() == b.size() && lower(a) == lower(b);
}

fs::path xdgFolder(const char* variable, const char* belowHome) {
    // Only absolute values are accepted, as the XDG base directory rules require; a relative one
    // falls back to HOME.
    if (const char* value = std::getenv(variable); value && *value == '/')
        return fs::path(value);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / belowHome;
    throw FileTypeError(std::string("Cannot find the user's folders: neither ") + variable +
                        " nor HOME is set");
}

// The extension without its dot, as it may stand in a file name and a MIME type.
std::string extensionName(std::string_view extension) {
    // E.g. ".tar.gz" gives "tar.gz" and ".my file" gives "my_file"; dots, "-", "_" and "+" are
    // kept.
    std::string name(extension.starts_with('.') ? extension.substr(1) : extension);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '+' && c != '.')
            c = '_';
    return name;
}

// A value of a desktop entry key: backslashes and line ends would otherwise change the file.
std::string desktopValue(std::string_view text) {
    // E.g. a tab becomes the two characters "\t", so the value stays on its own line.
    std::string result;
    for (char c : text) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// The program path as one quoted argument of an Exec line: inside the quotes ", `, $ and \ are
// escaped, and % is doubled because Exec gives it a meaning of its own.
std::string execArgument(std::string_view path) {
    // E.g. /opt/a$b/x becomes "/opt/a\$b/x" with the quotes; a path holding 50% gets 50%%.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Single quotes are left as they are; the package only uses double-quoted attributes and element
// text.
std::string xmlText(std::string_view text) {
    std::string result;
    for (char c : text) {
        switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// Each getline drops the "\n"; empty text gives no lines, and a last line without a line end is
// still kept.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    // Every line gets a "\n", so the written file always ends with a line end.
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

bool readIfExists(const fs::path& file, std::string& text) {
    std::error_code error;
    // An error from exists is treated like a missing file, and text is then left untouched.
    if (!fs::exists(file, error))
        return false;
    try {
        text = ReadWholeFile(file);
    } catch (const FileError& failure) {
        throw FileTypeError(failure.what());
    }
    return true;
}

void writeFile(const fs::path& file, std::string_view text) {
    std::error_code error;
    // An existing folder is no error; the file is then written with mode 0644.
    fs::create_directories(file.parent_path(), error);
    if (error)
        throw FileTypeError("Cannot create \"" + file.parent_path().string() + "\": " + error.message());
    try {
        ReplaceUserFile(file, text, 0644);
    } catch (const FileError& failure) {
        throw FileTypeError(failure.what());
    }
}

bool removeFile(const fs::path& file) {
    std::error_code error;
    // fs::remove gives false without an error when the file did not exist, so callers learn
    // whether anything was deleted.
    bool removed = fs::remove(file, error);
    if (error)
        throw FileTypeError("Cannot delete \"" + file.string() + "\": " + error.message());
    return removed;
}

// The value of `key` in the first group of a desktop entry, as written.
std::string desktopEntryValue(const std::string& text, std::string_view key) {
    // Lines before the first header belong to no group; the key must be followed directly by "=",
    // so "MimeType =" or "MimeTypeX=" do not match, and a missing key gives an empty string.
    bool inEntry = false;
    for (const auto& line : splitLines(text)) {
        if (line.starts_with('['))
            inEntry = line == kDesktopEntryGroup;
        else if (inEntry && line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return {};
}

// The list of desktop ids of a mimeapps.list line, without empty items.
std::vector<std::string> splitIds(std::string_view value) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    // E.g. "a.desktop;;b.desktop;" gives a.desktop and b.desktop; the <= lets the text after the
    // last ";" be read too.
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        if (end > start)
            ids.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

std::string joinIds(const std::vector<std::string>& ids) {
    std::string value;
    for (const auto& id : ids)
        value += id + ";";
    return value;
}

// Changes the desktop-id list of `mimeType` in one group of mimeapps.list, keeping every other
// line as it was: `change` gets the current list and edits it; an emptied list loses its line, a
// group that is missing is added only when the list is not empty.
template <typename Change>
void editAssociation(std::vector<std::string>& lines, const std::string& group, const std::string& mimeType,
                     Change change) {
    // lines.size() stands for "group not found".
    std::size_t groupStart = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == group) {
            groupStart = i;
            break;
        }
    if (groupStart == lines.size()) {
        std::vector<std::string> ids;
        change(ids);
        if (ids.empty())
            return;
        // A blank line parts the new group from the previous content unless the file is empty or
        // already ends blank.
        if (!lines.empty() && !lines.back().empty())
            lines.emplace_back();
        lines.push_back(group);
        lines.push_back(mimeType + "=" + joinIds(ids));
        return;
    }
    // The group runs up to the next header line or the end of the file.
    std::size_t groupEnd = groupStart + 1;
    while (groupEnd < lines.size() && !lines[groupEnd].starts_with('['))
        ++groupEnd;
    const std::string prefix = mimeType + "=";
    bool found = false;
    // Every line of the type in the group is edited, so duplicate lines are all handled.
    for (std::size_t i = groupStart + 1; i < groupEnd; ++i) {
        if (!lines[i].starts_with(prefix))
            continue;
        found = true;
        auto ids = splitIds(std::string_view(lines[i]).substr(prefix.size()));
        change(ids);
        if (ids.empty()) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            // i is always at least groupStart + 1 here, so the unsigned step back cannot wrap, and
            // the loop's ++i revisits the line that moved into place.
            --i;
            --groupEnd;
        } else {
            lines[i] = prefix + joinIds(ids);
        }
    }
    // The change runs on an empty list: removing an id leaves it empty and adds nothing, while
    // putFirst yields a one-id line.
    if (!found) {
        std::vector<std::string> ids;
        change(ids);
        if (ids.empty())
            return;
        // After the group's last entry, before the blank lines that part it from the next group.
        std::size_t at = groupEnd;
        // E.g. group lines "[X]", "a=b", "", "" give groupEnd 4 and at 2, so the new line follows
        // "a=b".
        while (at > groupStart + 1 && lines[at - 1].empty())
            --at;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), prefix + joinIds(ids));
    }
}

void removeId(std::vector<std::string>& ids, const std::string& id) {
    // Every copy of the id goes, not just the first.
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

bool findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Empty PATH items are skipped by the end > start test, and an empty PATH finds nothing.
    std::string_view folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos)
            end = folders.size();
        fs::path candidate = fs::path(std::string(folders.substr(start, end - start))) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs a cache tool when it is installed; its output and its failure do not matter, the caches
// are rebuilt by the desktop itself sooner or later.
void runToolIfPresent(const std::string& tool, const fs::path& folder) {
    // A missing tool is detected here, so no spawn is tried for it; posix_spawnp then searches
    // PATH itself.
    if (!findProgram(tool))
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv needs writable char pointers, so the strings are copied into locals that outlive the
    // spawn.
    std::string toolArg = tool;
    std::string folderArg = folder.string();
    char* argv[] = {toolArg.data(), folderArg.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, tool.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        // Waiting blocks until the tool ends, retried when a signal interrupts it, so registration
        // returns only after the caches are rebuilt.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

std::vector<fs::path> mimeDataFolders() {
    std::vector<fs::path> folders;
    try {
        // A missing home folder just leaves the user's database out instead of failing the lookup.
        folders.push_back(TFileType::DataHome());
    } catch (const FileTypeError&) {
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the usual system folders; the order sets which
    // database wins.
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > start)
            folders.emplace_back(std::string(list.substr(start, end - start)));
        start = end + 1;
    }
    return folders;
}

} // namespace

void TFileType::SetFileExtension(std::string_view extension) {
    // E.g. "txt" is stored as ".txt"; an empty extension stays empty so CompleteDefaults can
    // reject it.
    FileExtension_ = extension.empty() || extension.starts_with('.') ? std::string(extension)
                                                                     : "." + std::string(extension);
}

bool TFileType::CompleteDefaults() {
    if (FileExtension_.empty())
        throw FileTypeError("TFileType.FileExtension has not been set");
    // E.g. ".txt" gives "txt File".
    if (Description.empty())
        Description = FileExtension_.substr(1) + " File";
    if (OpenWith.empty())
        throw FileTypeError("TFileType.OpenWith has not been set");
    if (Verb.empty())
        Verb = "Open";
    if (MenuText.empty())
        MenuText = "&" + Verb;
    if (UseDde) {
        if (DdeCommand.empty())
            DdeCommand = "[Open(%1)]";
        // E.g. OpenWith "/usr/bin/editor.sh" gives "editor".
        if (DdeApplication.empty())
            DdeApplication = fs::path(OpenWith).stem().string();
        if (DdeTopic.empty())
            DdeTopic = "Server";
    }
    // Only ever returns true; every failure is thrown.
    return true;
}

std::vector<std::pair<std::string, std::string>> TFileType::ShellEntries() {
    CompleteDefaults();
    // E.g. Description "txt File" and Verb "Open" give "txt File\Shell\Open".
    const std::string verbKey = Description + "\\Shell\\" + Verb;
    // The extension maps to Description, which then serves as the key of the type's icon and
    // command.
    std::vector<std::pair<std::string, std::string>> entries{
        {FileExtension_, Description},
        {Description, Description},
        {Description + "\\DefaultIcon", OpenWith + ",0"},
        {verbKey, MenuText},
        {verbKey + "\\Command", "\"" + OpenWith + "\" \"%1\""},
    };
    if (UseDde) {
        entries.emplace_back(verbKey + "\\ddeexec", DdeCommand);
        entries.emplace_back(verbKey + "\\ddeexec\\Application", DdeApplication);
        entries.emplace_back(verbKey + "\\ddeexec\\IfExec", DdeIfExec);
        entries.emplace_back(verbKey + "\\ddeexec\\Topic", DdeTopic);
    }
    return entries;
}

fs::path TFileType::DataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

fs::path TFileType::ConfigHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string TFileType::DesktopId(std::string_view extension) {
    return "tarvik-" + lower(extensionName(extension)) + ".desktop";
}

std::string TFileType::KnownMimeType(std::string_view extension) {
    // E.g. "txt" and ".txt" both give the glob "*.txt".
    const std::string pattern =
        "*" + std::string(extension.starts_with('.') ? "" : ".") + std::string(extension);
    std::string best;
    int bestWeight = -1;
    for (const auto& folder : mimeDataFolders()) {
        std::ifstream globs(folder / "mime" / "globs2");
        for (std::string line; std::getline(globs, line);) {
            if (line.empty() || line.starts_with('#'))
                continue;
            // weight:type:glob[:flags]
            auto first = line.find(':');
            // E.g. "50:text/plain:*.txt" gives first 2 and second 13, so the glob is "*.txt" and
            // the type "text/plain".
            auto second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos)
                continue;
            auto third = line.find(':', second + 1);
            std::string glob =
                line.substr(second + 1, third == std::string::npos ? third : third - second - 1);
            // Case counts only when the flags after the third colon include "cs".
            bool caseSensitive = third != std::string::npos && line.find("cs", third) != std::string::npos;
            if (caseSensitive ? glob != pattern : !equalIgnoringCase(glob, pattern))
                continue;
            // A weight that is no number reads 0; on equal weight the earlier line wins.
            int weight = std::atoi(line.substr(0, first).c_str());
            if (weight > bestWeight) {
                bestWeight = weight;
                best = line.substr(first + 1, second - first - 1);
            }
        }
        // The user's own database comes first and overrides the system's.
        if (!best.empty())
            break;
    }
    return best;
}

bool TFileType::RegisterType() {
    CompleteDefaults();
    for (char c : FileExtension_)
        if (std::iscntrl(static_cast<unsigned char>(c)) || c == '/' || c == ' ')
            throw FileTypeError("TFileType.FileExtension \"" + FileExtension_ + "\" is no file extension");
    if (OpenWith.find_first_of("\r\n") != std::string::npos)
        throw FileTypeError("TFileType.OpenWith holds a line break");

    const fs::path dataHome = DataHome();
    const fs::path configHome = ConfigHome();
    const std::string id = DesktopId(FileExtension_);
    const fs::path packageFile =
        dataHome / "mime" / "packages" / ("tarvik-" + lower(extensionName(FileExtension_)) + ".xml");

    // An extension the database knows only through our own package is still ours to describe.
    std::string mimeType = KnownMimeType(FileExtension_);
    std::error_code error;
    // A package file left by an earlier registration means the known type came from us, so it is
    // written again with the current description.
    bool ownPackage = mimeType.empty() || fs::exists(packageFile, error);
    if (mimeType.empty())
        mimeType = "application/x-" + lower(extensionName(FileExtension_));
    if (ownPackage)
        writeFile(packageFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                               "  <mime-type type=\"" +
                                   xmlText(mimeType) + "\">\n    <comment>" + xmlText(Description) +
                                   "</comment>\n    <glob pattern=\"*" + xmlText(FileExtension_) +
                                   "\"/>\n  </mime-type>\n</mime-info>\n");

    // E.g. "/usr/bin/editor" gives "editor", used as Name and Icon.
    const std::string program = fs::path(OpenWith).stem().string();
    std::string menuText = MenuText;
    // Drops "&" accelerator marks, so "&Open" reads "Open".
    menuText.erase(std::remove(menuText.begin(), menuText.end(), '&'), menuText.end());
    std::string entry = kDesktopEntryGroup + "\n";
    entry += "Type=Application\n";
    entry += "Name=" + desktopValue(program.empty() ? Description : program) + "\n";
    entry += "Comment=" + desktopValue(menuText + " " + Description) + "\n";
    entry += "Icon=" + desktopValue(program) + "\n";
    // desktopValue is applied on top because an Exec value is first unescaped as a string and only
    // then split by its quoting.
    entry += "Exec=" + desktopValue(execArgument(OpenWith)) + " %f\n";
    entry += "MimeType=" + mimeType + ";\n";
    entry += "NoDisplay=true\n";
    entry += "Terminal=false\n";
    // UnregisterType compares this value, ignoring case, before it deletes the entry.
    entry += kOwnerKey + "=" + desktopValue(FileExtension_) + "\n";
    if (UseDde) {
        entry += "X-Tarvik-DdeCommand=" + desktopValue(DdeCommand) + "\n";
        entry += "X-Tarvik-DdeApplication=" + desktopValue(DdeApplication) + "\n";
        entry += "X-Tarvik-DdeIfExec=" + desktopValue(DdeIfExec) + "\n";
        entry += "X-Tarvik-DdeTopic=" + desktopValue(DdeTopic) + "\n";
    }
    writeFile(dataHome / "applications" / id, entry);

    const fs::path mimeapps = configHome / "mimeapps.list";
    std::string text;
    readIfExists(mimeapps, text);
    auto lines = splitLines(text);
    // Earlier copies of our id are removed before it is put first, so registering again adds no
    // duplicate.
    auto putFirst = [&id](std::vector<std::string>& ids) {
        removeId(ids, id);
        ids.insert(ids.begin(), id);
    };
    editAssociation(lines, kDefaultsGroup, mimeType, putFirst);
    editAssociation(lines, kAddedGroup, mimeType, putFirst);
    writeFile(mimeapps, joinLines(lines));

    // The MIME cache is rebuilt only when a package was written.
    if (ownPackage)
        runToolIfPresent("update-mime-database", dataHome / "mime");
    runToolIfPresent("update-desktop-database", dataHome / "applications");
    return true;
}

bool TFileType::UnregisterType() {
    // Unlike RegisterType, this needs only the extension, so CompleteDefaults is not called.
    if (FileExtension_.empty())
        throw FileTypeError("TFileType.FileExtension property has not been set");
    const fs::path dataHome = DataHome();
    const fs::path configHome = ConfigHome();
    const std::string id = DesktopId(FileExtension_);
    const fs::path entryFile = dataHome / "applications" / id;
    const fs::path packageFile =
        dataHome / "mime" / "packages" / ("tarvik-" + lower(extensionName(FileExtension_)) + ".xml");

    std::string mimeType;
    std::string entry;
    bool entryIsOurs = false;
    // The type is read from our own entry when possible, up to the first ";".
    if (readIfExists(entryFile, entry) &&
        equalIgnoringCase(desktopEntryValue(entry, kOwnerKey), desktopValue(FileExtension_))) {
        entryIsOurs = true;
        mimeType = desktopEntryValue(entry, "MimeType");
        if (auto end = mimeType.find(';'); end != std::string::npos)
            mimeType.resize(end);
    }
    // The package is still in place here, so the lookup can find a type that only our package
    // defines.
    if (mimeType.empty())
        mimeType = KnownMimeType(FileExtension_);

    const fs::path mimeapps = configHome / "mimeapps.list";
    std::string text;
    if (!mimeType.empty() && readIfExists(mimeapps, text)) {
        auto lines = splitLines(text);
        // The copy lets an unchanged mimeapps.list stay unwritten.
        auto before = lines;
        auto dropOurs = [&id](std::vector<std::string>& ids) { removeId(ids, id); };
        editAssociation(lines, kDefaultsGroup, mimeType, dropOurs);
        editAssociation(lines, kAddedGroup, mimeType, dropOurs);
        if (lines != before)
            writeFile(mimeapps, joinLines(lines));
    }
    // Short-circuit: an entry that is not ours is never passed to removeFile.
    bool entryRemoved = entryIsOurs && removeFile(entryFile);
    // The package goes whether or not the entry was ours; the MIME cache is rebuilt only when a
    // file was deleted.
    if (removeFile(packageFile))
        runToolIfPresent("update-mime-database", dataHome / "mime");
    if (entryRemoved)
        runToolIfPresent("update-desktop-database", dataHome / "applications");
    return true;
}

} // namespace tarvik
