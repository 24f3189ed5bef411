// Archive sets of a release: the volumes that make one archive, recognised by their names, in the
// order a reader needs them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::unpack {

enum class ArchiveKind { Rar, SevenZip, Zip };

struct ArchiveSet {
    std::string name; // the base name as one safe path component: where its files go by default
    ArchiveKind kind = ArchiveKind::Rar;
    std::vector<std::filesystem::path> volumes; // in reading order
    // Numbered volumes absent from the sequence ("name.part03.rar"); a set with gaps cannot be read.
    std::vector<std::string> missingVolumes;
};

// Groups the archive volumes among `files` into sets: name.partNN.rar, name.rar + name.r00..,
// name.7z and name.7z.001.., name.zip, name.z01.. + name.zip and name.zip.001..; other files are
// left out. Sets come sorted by name.
std::vector<ArchiveSet> FindArchiveSets(const std::vector<std::filesystem::path>& files);

// The same for the regular files directly in `folder` (not below it).
std::vector<ArchiveSet> FindArchiveSetsIn(const std::filesystem::path& folder);

// Deletes the set's volumes and `alsoDelete` (the release's recovery files, given by the caller)
// after a successful unpack. Returns the names that could not be deleted; files already gone are
// not an error.
std::vector<std::string> DeleteArchiveFiles(const ArchiveSet& set,
                                            const std::vector<std::filesystem::path>& alsoDelete = {});

const char* ArchiveKindName(ArchiveKind kind);

} // namespace tarvik::unpack
