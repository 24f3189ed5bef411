/*
 * Keeps every write of an unpack below one destination folder by working through descriptors. The
 * root is opened once, and each folder on a path is opened relative to its parent with O_NOFOLLOW,
 * so a link or a file in the way fails the walk. A caller writes a file as a temporary in the root
 * with createTemporary, then moves it into place with placeFile or drops it with removeTemporary.
 * OutputTree records each file, link and folder it creates, so undo can take them away newest
 * first. CheckEntryPath and LinkTargetStaysInside check names and link targets as strings before
 * anything on disk is touched.
 */
#include "unpack/OutputTree.h"

#include "unpack/Unpack.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::unpack {
namespace {

// Entry name components longer than this are refused before any system call is made; 255 is the
// usual per-component name limit (NAME_MAX) of Linux file systems.
constexpr std::size_t MaxComponent = 255;

// Unpacks of one process may run side by side into the same folder: their temporary names differ.
std::atomic<std::uint64_t> temporaryCounter{0};

// Whether the process that made a temporary file (its number follows the prefix) may still be
// writing it: this process's own are, another one's are while it runs.
bool WriterMayBeAlive(std::string_view name) {
    // The number is read from after the prefix up to the first '-'. For a name of the prefix
    // followed by "4321-7", the digits are "4321". A name whose number cannot be read counts as
    // having no live writer, so it is removed as stale.
    name.remove_prefix(std::string_view(UnpackTemporaryPrefix).size());
    long pid = 0;
    for (char c : name.substr(0, name.find('-'))) {
        // Stopping once the value passes a billion keeps the next multiplication bounded; a longer
        // number counts as no writer.
        if (c < '0' || c > '9' || pid > 1'000'000'000)
            return false;
        pid = pid * 10 + (c - '0');
    }
    // An empty number gives 0, and kill with pid 0 would address the whole process group, so 0
    // counts as no writer.
    if (pid <= 0)
        return false;
    if (pid == ::getpid())
        return true;
    // Signal 0 only tests whether the process exists. EPERM means it exists but belongs to another
    // user. A pid reused by an unrelated process also reads as alive, which only keeps the file.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Splits on '/' and keeps empty parts. "a//b/" gives "a", "", "b", "", and "" gives a single empty
// part. The <= in the loop is what yields the part after a trailing slash.
std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Takes the error number as an argument rather than reading errno, so it still names the right
// error after later calls have changed errno.
TreeError SystemError(int error, const std::string& what) {
    return TreeError{error, what + ": " + std::strerror(error)};
}

// Every component but the last, which is the folder holding an entry; an empty path stays empty.
std::span<const std::string> Parent(const std::vector<std::string>& parts) {
    return std::span<const std::string>(parts).first(parts.empty() ? 0 : parts.size() - 1);
}

} // namespace

// Joins the checked components with '/'. This is the cleaned name used in results and messages:
// "./a//b" comes back as "a/b".
std::string EntryPath::joined() const {
    std::string path;
    for (const auto& p : parts) {
        if (!path.empty())
            path += '/';
        path += p;
    }
    return path;
}

// Empty and "." components are dropped, so "dir/" becomes "dir", while "./" or "." alone leaves
// nothing and is refused as empty. Any ".." is refused, even one that would stay inside, as in
// "a/../b". Length is checked per component.
EntryPath CheckEntryPath(std::string_view name) {
    EntryPath path;
    if (name.empty()) {
        path.refusal = "empty name";
        return path;
    }
    if (name.front() == '/') {
        path.refusal = "absolute name";
        return path;
    }
    for (auto& part : Split(name)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            path.refusal = "leaves the folder";
            // A refused path carries no components, so a caller cannot go on with a partial one.
            path.parts.clear();
            return path;
        }
        if (part.size() > MaxComponent) {
            path.refusal = "name too long";
            path.parts.clear();
            return path;
        }
        path.parts.push_back(std::move(part));
    }
    if (path.parts.empty())
        path.refusal = "empty name";
    return path;
}

// Resolves the target from the link's own folder. "at" starts as the link's path without its name,
// and "." and empty parts are skipped. Example: link a/l with target ../b/c gives ["a"], then [],
// then ["b"], which is checked against the links, then ["b","c"], which is last and accepted. A
// ".." above the root refuses. Every component passed through, including one followed by a
// trailing slash, must not be another link of the archive.
bool LinkTargetStaysInside(const std::vector<std::string>& link, std::string_view target,
                           const std::vector<std::vector<std::string>>& links) {
    if (target.empty() || target.front() == '/' || link.empty())
        return false;
    std::vector<std::string> at(link.begin(), link.end() - 1);
    auto parts = Split(target);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        bool last = i + 1 == parts.size();
        if (!last)
            for (const auto& other : links)
                if (other == at)
                    return false;
    }
    return true;
}

// Closes only a descriptor it still owns; release() hands ownership away by setting -1.
Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The self-check keeps an object from closing the descriptor it is about to take from itself.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// The error from making the folders is only kept for the report; whether the open succeeds
// decides. The root path itself is opened as given, links included; only what lies below it is
// walked without following links.
OutputTree::OutputTree(const std::filesystem::path& root) : root_(root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    rootFd_ = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd_)
        throw std::filesystem::filesystem_error(
            "cannot open the folder", root,
            std::error_code(ec ? ec.value() : errno, std::generic_category()));
}

// Starts from a duplicate of the root descriptor, so replacing "current" step by step never closes
// rootFd_. With create, an existing name (EEXIST) is accepted whatever it is, and the following
// openat with O_NOFOLLOW|O_DIRECTORY then fails with ELOOP for a link or ENOTDIR for a file.
Fd OutputTree::openFolder(std::span<const std::string> parts, bool create, TreeError& error) {
    Fd current(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> sofar;
    for (const auto& part : parts) {
        sofar.push_back(part);
        if (create) {
            if (::mkdirat(current.get(), part.c_str(), 0755) == 0)
                madeFolders_.push_back(sofar);
            else if (errno != EEXIST) {
                error = SystemError(errno, "cannot make the folder " + part);
                return {};
            }
        }
        Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int e = errno;
            error = e == ELOOP || e == ENOTDIR ? TreeError{e, "goes through a link or a file: " + part}
                                               : SystemError(e, "cannot open the folder " + part);
            return {};
        }
        current = std::move(next);
    }
    return current;
}

// The name is the prefix, this process's id, "-" and a counter, e.g. the third file of pid 4321
// gets "4321-3" after the prefix. This is the form WriterMayBeAlive parses. O_EXCL makes the open
// fail rather than reuse a file that is already there.
Fd OutputTree::createTemporary(std::string& name, unsigned mode, TreeError& error) {
    name = std::string(UnpackTemporaryPrefix) + std::to_string(::getpid()) + "-" +
           std::to_string(++temporaryCounter);
    Fd fd(::openat(rootFd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
    if (!fd)
        error = SystemError(errno, "cannot create a file in " + root_.string());
    return fd;
}

// Missing folders on the way are created. renameat replaces a file or link of the target name in
// one step, so readers see either the old file or the whole new one.
bool OutputTree::placeFile(const std::string& temporary, const std::vector<std::string>& parts,
                           TreeError& error) {
    auto parent = openFolder(Parent(parts), true, error);
    if (!parent)
        return false;
    if (::renameat(rootFd_.get(), temporary.c_str(), parent.get(), parts.back().c_str()) != 0) {
        error = SystemError(errno, "cannot put " + parts.back() + " in place");
        return false;
    }
    made_.push_back(parts);
    return true;
}

// The result is not checked: a temporary that is already gone needs nothing.
void OutputTree::removeTemporary(const std::string& temporary) {
    ::unlinkat(rootFd_.get(), temporary.c_str(), 0);
}

// fdopendir takes over the descriptor only on success, so dirFd gives it up after that and closes
// it itself otherwise. Names are collected first and removed after closedir, so the folder is not
// changed while it is being read. Flag 0 leaves a folder of such a name in place.
void OutputTree::removeStaleTemporaries() {
    Fd dirFd(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = ::fdopendir(dirFd.get());
    if (!dir)
        return;
    dirFd.release();
    const std::string_view prefix = UnpackTemporaryPrefix;
    std::vector<std::string> stale;
    while (auto* entry = ::readdir(dir))
        if (std::string_view(entry->d_name).starts_with(prefix) && !WriterMayBeAlive(entry->d_name))
            stale.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : stale)
        ::unlinkat(rootFd_.get(), name.c_str(), 0);
}

// The target is stored as given; the caller checks it beforehand with LinkTargetStaysInside.
bool OutputTree::makeSymlink(const std::vector<std::string>& parts, const std::string& target,
                             TreeError& error) {
    auto parent = openFolder(Parent(parts), true, error);
    if (!parent)
        return false;
    const char* name = parts.back().c_str();
    if (::symlinkat(target.c_str(), parent.get(), name) != 0) {
        // A file or link of that name gives way, as files of the archive replace files; a folder stays.
        if (errno != EEXIST || ::unlinkat(parent.get(), name, 0) != 0 ||
            ::symlinkat(target.c_str(), parent.get(), name) != 0) {
            error = SystemError(errno, "cannot make the link " + parts.back());
            return false;
        }
    }
    made_.push_back(parts);
    return true;
}

// The target's folder is opened without creating anything, so a target in a folder that does not
// exist fails here. An existing file or link of the new name is removed and the link retried, the
// same way makeSymlink handles a clash.
bool OutputTree::makeHardlink(const std::vector<std::string>& parts, const std::vector<std::string>& target,
                              TreeError& error) {
    auto from = openFolder(Parent(target), false, error);
    if (!from)
        return false;
    auto parent = openFolder(Parent(parts), true, error);
    if (!parent)
        return false;
    const char* name = parts.back().c_str();
    // Flags 0: a link as the target's last component is linked itself, never followed.
    if (::linkat(from.get(), target.back().c_str(), parent.get(), name, 0) != 0) {
        if (errno != EEXIST || ::unlinkat(parent.get(), name, 0) != 0 ||
            ::linkat(from.get(), target.back().c_str(), parent.get(), name, 0) != 0) {
            error = SystemError(errno, "cannot make the link " + parts.back());
            return false;
        }
    }
    made_.push_back(parts);
    return true;
}

// Files and links go first, newest first, then folders newest first, so children go before their
// parents. AT_REMOVEDIR fails on a folder that still holds anything, which keeps folders holding
// other files. Opening with create false makes no new folders while undoing.
void OutputTree::undo() {
    TreeError ignored;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if (auto parent = openFolder(Parent(*it), false, ignored))
            ::unlinkat(parent.get(), it->back().c_str(), 0);
    made_.clear();
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it)
        if (auto parent = openFolder(Parent(*it), false, ignored))
            ::unlinkat(parent.get(), it->back().c_str(), AT_REMOVEDIR);
    madeFolders_.clear();
}

} // namespace tarvik::unpack
