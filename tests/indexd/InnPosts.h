// Files posted to the local INN for tests that scan it: made and posted by scripts/post-to-news.py,
// the originals kept beside them to compare downloads against.
#pragma once

#include "support/CliRunner.h"
#include "support/LocalInn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

// Posts `files` files of 3 parts each to the local INN, in the given subject styles in turn.
// Returns the files' names (their run token first) and where the originals are.
struct Post {
    std::vector<std::string> names;
    std::filesystem::path originals;
    std::string token; // the run's own word in every name
};

inline Post post(const std::filesystem::path& folder, int files, const std::string& styles,
                 const std::string& skip = "") {
    std::vector<std::string> args = {std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py",
                                     "--out",
                                     folder.string(),
                                     "--files",
                                     std::to_string(files),
                                     "--size",
                                     "5000",
                                     "--part-size",
                                     "2000",
                                     "--styles",
                                     styles,
                                     "--port",
                                     std::to_string(test::InnReaderPort)};
    if (!skip.empty())
        args.insert(args.end(), {"--skip-part", skip});
    auto posted = test::RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(posted.exitCode, 0) << posted.out << posted.err;
    Post result;
    result.originals = folder / "originals";
    for (const auto& entry : std::filesystem::directory_iterator(result.originals))
        result.names.push_back(entry.path().filename().string());
    std::sort(result.names.begin(), result.names.end());
    // "tarvik-test-<token>-01.bin"
    if (!result.names.empty())
        result.token = result.names[0].substr(12, 12);
    return result;
}

} // namespace tarvik::test
