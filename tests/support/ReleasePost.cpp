#include "support/ReleasePost.h"

#include "support/CliRunner.h"
#include "support/LocalInn.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <fstream>

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

std::string failure(const CliResult& run) {
    return run.exitCode == 0 ? std::string()
                             : run.out + run.err + " (exit " + std::to_string(run.exitCode) + ")";
}

} // namespace

std::string MakePlainRelease(const fs::path& folder, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> args{
        "create", "-q", "-r10", "-s2000", "-B", folder.string(), (folder / "rel.par2").string()};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = (i < 9 ? "x0" : "x") + std::to_string(i + 1) + ".bin";
        std::ofstream(folder / name, std::ios::binary)
            << RandomBytes(sizes[i], static_cast<std::uint32_t>(1000 + i));
        args.push_back((folder / name).string());
    }
    return failure(RunProgram("/usr/bin/par2", args));
}

std::string MakeArchiveRelease(const fs::path& folder, const std::string& content) {
    TempDir source;
    std::ofstream(source / "movie.mkv", std::ios::binary) << content;
    auto packed =
        RunProgram("/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", source.path().string(), "7zz",
                               "a", "-bd", "-mx0", "-v20k", (folder / "movie.7z").string(), "movie.mkv"});
    if (packed.exitCode != 0)
        return failure(packed);
    std::vector<std::string> create{
        "create", "-q", "-r40", "-s2000", "-B", folder.string(), (folder / "movie.par2").string()};
    for (const auto& file : fs::directory_iterator(folder))
        create.push_back(file.path().string());
    return failure(RunProgram("/usr/bin/par2", create));
}

std::string PostReleaseToLocalInn(const fs::path& folder, const fs::path& out, std::size_t partSize,
                                  const std::vector<std::string>& leftOut) {
    std::vector<std::string> args{std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py",
                                  "--out",
                                  out.string(),
                                  "--from-dir",
                                  folder.string(),
                                  "--part-size",
                                  std::to_string(partSize),
                                  "--port",
                                  std::to_string(InnReaderPort)};
    for (const auto& article : leftOut) {
        args.push_back("--skip-file");
        args.push_back(article);
    }
    return failure(RunProgram("/usr/bin/python3", args));
}

} // namespace tarvik::test
