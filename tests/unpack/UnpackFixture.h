// Archives made for the unpack tests by Debian's 7-Zip (7zz), bsdtar and zip, and by the RAR 5
// writer of test support; and what a folder holds afterwards.
#pragma once

#include "support/CliRunner.h"
#include "support/TempDir.h"
#include "unpack/ArchiveSets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarvik::unpack::test {

namespace fs = std::filesystem;

inline std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// Runs an archiver in `folder`; the test fails when it does.
inline void Archive(const fs::path& folder, const std::string& program, std::vector<std::string> args) {
    // The archivers store names as given, relative to where they run: a fixed script changes there.
    std::vector<std::string> all{"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder.string(), program};
    all.insert(all.end(), args.begin(), args.end());
    auto made = tarvik::test::RunProgram("/bin/sh", all);
    ASSERT_EQ(made.exitCode, 0) << program << ": " << made.out << made.err;
}

// How Tree shows a file: its size and a hash of its bytes, so that a failure prints a short line.
inline std::string FileEntry(const std::string& bytes) {
    return "f " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file, folder and link below `root`: FileEntry(bytes), "d", "l <target>".
inline std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(root).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[rel] = "l " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            tree[rel] = "d";
        else
            tree[rel] = FileEntry(tarvik::test::ReadFileOrEmpty(it->path()));
    }
    return tree;
}

inline ArchiveSet OnlySet(const fs::path& folder) {
    auto sets = FindArchiveSetsIn(folder);
    EXPECT_EQ(sets.size(), 1u) << folder;
    return sets.empty() ? ArchiveSet{} : sets.front();
}

} // namespace tarvik::unpack::test
