// Store-method RAR 5 archives for tests, written from the format's public description: the
// signature, a main header (with the volume flag and number for volumes), a file header per piece
// of a member (CRC-32 of its data, split flags across volumes), optional extra records
// (encryption, a symbolic link's target) and an end header. No compression, no service headers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::test {

struct Rar5Member {
    Rar5Member(std::string memberName, std::string memberData = {})
        : name(std::move(memberName)), data(std::move(memberData)) {}

    std::string name; // written as given, so hostile names can be tested
    std::string data;
    bool directory = false;
    std::string symlinkTarget; // a Unix symbolic link when not empty
    bool encrypted = false;    // an encryption record in the file header (the data stays plain)
    bool hardlink = false;     // with symlinkTarget: a hard link to that member instead
};

inline Rar5Member Rar5Folder(std::string name) {
    Rar5Member m(std::move(name));
    m.directory = true;
    return m;
}

inline Rar5Member Rar5Encrypted(std::string name, std::string data) {
    Rar5Member m(std::move(name), std::move(data));
    m.encrypted = true;
    return m;
}

inline Rar5Member Rar5Symlink(std::string name, std::string target) {
    Rar5Member m(std::move(name));
    m.symlinkTarget = std::move(target);
    return m;
}

struct Rar5Options {
    std::size_t volumeData = 0;    // data bytes per volume; 0 for one archive
    bool encryptedHeaders = false; // an archive encryption header, as when names are enciphered
};

// Writes `folder/base.rar`, or `folder/base.partN.rar` volumes, and returns them in order.
std::vector<std::filesystem::path> WriteRar5(const std::filesystem::path& folder, const std::string& base,
                                             const std::vector<Rar5Member>& members,
                                             const Rar5Options& options = {});

// The bytes of one store-method archive in memory, for the header reader's tests.
std::string Rar5Bytes(const std::vector<Rar5Member>& members, bool encryptedHeaders = false);

} // namespace tarvik::test
