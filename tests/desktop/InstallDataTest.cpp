// What the installation puts on the desktop: the menu entry and the software-centre description
// pass the desktop's own validators, and every PNG size of the icon is the size its folder names.
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <unistd.h>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The source tree's data folder, from TARVIK_SOURCE_DIR, so the files are checked as shipped, not
// as installed.
const fs::path kData = fs::path(TARVIK_SOURCE_DIR) / "data";

bool installed(const std::string& program) {
    return ::access(program.c_str(), X_OK) == 0;
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// Skipped without the validators. desktop-file-validate must exit cleanly and also print nothing,
// so warnings fail the test. The metainfo check runs without network and looks only at the exit
// code.
TEST(InstallData, DesktopEntryAndMetainfoValidate) {
    if (!installed("/usr/bin/desktop-file-validate") || !installed("/usr/bin/appstreamcli"))
        GTEST_SKIP() << "desktop-file-utils or appstream is not installed";
    auto entry = test::RunProgram("/usr/bin/desktop-file-validate", {(kData / "tarvik.desktop").string()});
    EXPECT_EQ(entry.exitCode, 0) << entry.out << entry.err;
    EXPECT_EQ(entry.out, "");
    auto metainfo =
        test::RunProgram("/usr/bin/appstreamcli",
                         {"validate", "--no-net", (kData / "org.tarvik.Tarvik.metainfo.xml").string()});
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out << metainfo.err;
}

// A PNG has an 8-byte signature, then the IHDR chunk's length and type, so the width sits at
// offset 16 and the height at 20. That is why at least 24 bytes are required; bytes 1 to 3 of the
// signature read "PNG".
TEST(InstallData, EveryIconSizeIsTheSizeItsFolderNames) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const auto png = test::ReadFileOrEmpty(kData / "icons" / std::to_string(size) / "tarvik.png");
        ASSERT_GE(png.size(), 24u) << size;
        EXPECT_EQ(png.substr(1, 3), "PNG") << size;
        EXPECT_EQ(bigEndian(png, 16), static_cast<std::uint32_t>(size)) << "width of " << size;
        EXPECT_EQ(bigEndian(png, 20), static_cast<std::uint32_t>(size)) << "height of " << size;
    }
    EXPECT_TRUE(fs::exists(kData / "icons" / "tarvik.svg"));
}

} // namespace
} // namespace tarvik
