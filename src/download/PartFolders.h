// Where an entry's part files live and what they are called, and who uses an entry's part folder.
// A restarted entry gets a new worker while the old one still winds down; the old one must then
// leave the part files to the new one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvik {

// download folder + "PartialDownloads" + the entry's identifier as one safe path component.
std::filesystem::path PartialDirFor(const std::filesystem::path& downloadFolder, std::string_view subjectId);

// The longest part file name; a worker appends a suffix of its own while a body arrives, and the
// whole must stay within the 255 bytes that file systems allow.
inline constexpr std::size_t kMaxPartFileNameBytes = 200;

// The part file name of a message-id: the id and ".tmp" when the id is a plain file name that
// fits; otherwise the cleaned id, cut short, "~" and a digest of the whole id. Different ids never
// share a name, and an id always gets the same one, so that part files outlive the program.
std::string PartFileName(std::string_view messageId);

// What the user that leaves a part folder does with it.
enum class PartFolderLeft {
    InUse,         // others still use it: nothing
    KeepPartFiles, // the last user, and an entry of the folder goes on at the next run
    DeleteAll,     // the last user, and nobody needs the part files any more
};

class PartFolders {
public:
    // The one registry of the process: workers of different managers may overlap too.
    static PartFolders& shared();

    void enter(const std::filesystem::path& folder);
    // `keepPartFiles`: the leaving user's entry goes on at the program's next run from its part
    // files. Whichever user leaves last then keeps them.
    PartFolderLeft leave(const std::filesystem::path& folder, bool keepPartFiles);

private:
    struct Users {
        int count = 0;
        bool keepPartFiles = false;
    };
    std::mutex mutex_;
    std::map<std::filesystem::path, Users> users_;
};

// One worker's use of an entry's part folder, counted from the moment it is made: whoever starts a
// worker makes it first, so that no other worker of the entry can take itself for the last user
// in between.
class PartFolderUse {
public:
    explicit PartFolderUse(std::filesystem::path folder);
    ~PartFolderUse();
    PartFolderUse(PartFolderUse&& other) noexcept;
    PartFolderUse(const PartFolderUse&) = delete;
    PartFolderUse& operator=(const PartFolderUse&) = delete;
    PartFolderUse& operator=(PartFolderUse&&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Ends the use (PartFolders::leave). A use that ends without this call (a worker that never
    // started) leaves the folder as it is.
    PartFolderLeft Leave(bool keepPartFiles);

private:
    std::filesystem::path folder_;
    bool counted_ = false;
};

} // namespace tarvik
