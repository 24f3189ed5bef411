// The local news server that scripts/start-inn.sh runs on loopback for the end-to-end tests, and
// the poster that puts files on it, yEnc-encoded by an encoder that is not ours.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvik::test {

constexpr int InnReaderPort = 119;      // anonymous, may post
constexpr int InnAuthReaderPort = 1119; // asks for AUTHINFO
inline const std::string InnUser = "tarvik";
inline const std::string InnPassword = "tarvik-secret";
inline const std::string InnGroup = "alt.binaries.tarvik";

// True when both readers answer on loopback.
bool LocalInnRunning();
// Skips the test when the server is not there, or fails it when TARVIK_REQUIRE_INN is set.
#define TARVIK_REQUIRE_LOCAL_INN()                                                                           \
    do {                                                                                                     \
        if (!::tarvik::test::LocalInnRunning()) {                                                            \
            if (std::getenv("TARVIK_REQUIRE_INN"))                                                           \
                FAIL() << "INN is not running on loopback (scripts/start-inn.sh)";                           \
            GTEST_SKIP() << "INN is not running on loopback (scripts/start-inn.sh starts it)";               \
        }                                                                                                    \
    } while (false)

// Posts `files` random files of `size` bytes to the group; their originals land in
// `folder`/originals and their NZB in `folder`/post.nzb. Empty on success, else the poster's errors.
std::string PostFilesToLocalInn(const std::filesystem::path& folder, int files, int size);

// Points server 1 of the settings at the authenticating reader with `connections` connections.
void UseLocalInn(const std::filesystem::path& settingsFile, int connections);

} // namespace tarvik::test
