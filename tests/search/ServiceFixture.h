// A running tarvik-indexd with one account, and a client profile whose settings point at it.
#pragma once

#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik::test {

class ServiceFixture : public ::testing::Test {
protected:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "s3cret:with colon";

    void SetUp() override {
        server.addUser(kUser, kPassword);
        WriteClientSettings(settingsFile(), server.url(), kUser, kPassword);
    }

    std::filesystem::path settingsFile() const { return profile / "tarvik.INI"; }

    IndexServer server;
    TempDir profile;
};

} // namespace tarvik::test
