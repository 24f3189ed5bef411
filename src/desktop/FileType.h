// Registers the program as the desktop's handler of one file type, in the freedesktop form: a
// desktop entry that opens the file with the program, the type's default handler in mimeapps.list,
// and a MIME package when the MIME database does not know the extension. The properties and their
// defaults are those of the shell registration the program has always described, so the settings
// and the tests speak of the same keys.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik {

// Missing properties, and files of the registration that cannot be read or written (the message
// names the file and the reason).
class FileTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFileType {
public:
    // "nzb" and ".nzb" both store ".nzb"; an empty text stays empty.
    void SetFileExtension(std::string_view extension);
    const std::string& FileExtension() const { return FileExtension_; }

    std::string Description, OpenWith, Verb, MenuText;
    bool UseDde = false;
    std::string DdeCommand, DdeApplication, DdeIfExec, DdeTopic;

    // Fills the defaults; throws FileTypeError("TFileType.FileExtension has not been set") or
    // FileTypeError("TFileType.OpenWith has not been set"). Returns true.
    bool CompleteDefaults();

    // The shell's key/value pairs of the type, in the order they are written (keys relative to the
    // root of the file classes). Runs CompleteDefaults.
    std::vector<std::pair<std::string, std::string>> ShellEntries();

    // Writes the desktop entry, the default handler and, for an extension the MIME database does
    // not know, a MIME package; then refreshes the desktop's caches where their tools exist.
    // Folders that do not exist are created; nothing outside $XDG_DATA_HOME and $XDG_CONFIG_HOME
    // is written. Throws FileTypeError. Returns true.
    bool RegisterType();

    // Removes what RegisterType wrote for the extension, and only that: another program's desktop
    // entry or handler stays. Nothing registered is no failure. Throws
    // FileTypeError("TFileType.FileExtension property has not been set") for an empty extension.
    bool UnregisterType();

    // Where the registration lives, read from the environment at the time of the call.
    static std::filesystem::path DataHome();   // $XDG_DATA_HOME, else ~/.local/share
    static std::filesystem::path ConfigHome(); // $XDG_CONFIG_HOME, else ~/.config

    // The desktop entry's file name (its desktop id) for an extension, e.g. "tarvik-nzb.desktop".
    static std::string DesktopId(std::string_view extension);

    // The MIME type the database gives the extension ("application/x-nzb" for ".nzb"), or empty.
    static std::string KnownMimeType(std::string_view extension);

private:
    std::string FileExtension_;
};

} // namespace tarvik
