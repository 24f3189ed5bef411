// Where the profile goes by default: never beside a program installed for every user.
#include "core/settings/Profile.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(ProfileTest, InstalledProgramFoldersAreNotProfiles) {
    const struct {
        const char* folder;
        bool system;
    } cases[] = {
        {"/usr/bin", true},
        {"/usr/local/bin", true},
        {"/usr/games", true},
        {"/bin", true},
        {"/sbin", true},
        {"/", true},
        {"/usr/../usr/bin", true},
        {"/opt/tarvik/bin", false},
        {"/home/me/tarvik", false},
        {"/tmp/build/src", false},
        {"/usrlocal/bin", false},
        {"/work/usr/bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSystemProgramFolder(c.folder), c.system) << c.folder;
}

} // namespace
} // namespace tarvik
