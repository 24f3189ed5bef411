// Releases as posters make them (7z volumes by 7zz, recovery sets by Debian's par2), posted to the
// local news server with chosen articles left out. Each returns empty on success, else what the
// tools printed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

// Files x01.bin, x02.bin, ... of the given sizes (random bytes) in `folder`, and their recovery set
// rel.par2 with 10% recovery in 2000-byte blocks.
std::string MakePlainRelease(const std::filesystem::path& folder, const std::vector<std::size_t>& sizes);

// `content` as movie.mkv in 7z volumes of 20 KiB (store method) in `folder`, and their recovery set
// movie.par2 with 40% recovery in 2000-byte blocks.
std::string MakeArchiveRelease(const std::filesystem::path& folder, const std::string& content);

// Posts the files of `folder` in name order to the local INN, `partSize` bytes an article, leaving
// out the articles named "file:part" (counted from 1). The NZB lands in `out`/post.nzb.
std::string PostReleaseToLocalInn(const std::filesystem::path& folder, const std::filesystem::path& out,
                                  std::size_t partSize, const std::vector<std::string>& leftOut);

} // namespace tarvik::test
