// One owner per profile, whatever the environment each process was started with: a window in a
// desktop session, tarvik-cli from cron (no runtime folder), a shell with a temporary folder of its
// own. Every such process must meet the same lock, and a sender must find the owner's socket even
// where its own environment would look elsewhere.
#include "core/settings/Profile.h"
#include "desktop/OpenRequestChannel.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The variables that decide where the socket goes; none set means unset.
struct Environment {
    const char* name;
    std::optional<fs::path> runtime;
    std::optional<fs::path> tmp;
};

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& environment) {
        for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"})
            if (const char* value = std::getenv(variable))
                saved_.emplace_back(variable, value);
            else
                saved_.emplace_back(variable, std::nullopt);
        set("XDG_RUNTIME_DIR", environment.runtime);
        set("TMPDIR", environment.tmp);
    }
    ~ScopedEnvironment() {
        for (const auto& [variable, value] : saved_)
            set(variable, value ? std::optional<fs::path>(*value) : std::nullopt);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void set(const char* variable, const std::optional<fs::path>& value) {
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class ProfileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"runtime", "tmp-a", "tmp-b"}) {
            fs::create_directories(folders / folder);
            fs::permissions(folders / folder, fs::perms::owner_all);
        }
        fs::create_directories(profile.path());
    }
    std::vector<Environment> environments() const {
        return {
            {"desktop session", folders / "runtime", folders / "tmp-a"},
            {"no runtime folder (cron)", std::nullopt, folders / "tmp-a"},
            {"no runtime folder, another TMPDIR", std::nullopt, folders / "tmp-b"},
            {"runtime folder, another TMPDIR", folders / "runtime", folders / "tmp-b"},
        };
    }
    OpenRequestAddress addressIn(const Environment& environment) const {
        ScopedEnvironment scoped(environment);
        return OpenRequestAddressOf(profile.path());
    }

    test::TempDir folders;
    test::TempDir profile;
};

TEST_F(ProfileLockTest, EveryEnvironmentMeetsTheOneLockInTheProfileFolder) {
    for (const auto& owner : environments()) {
        SCOPED_TRACE(std::string("owner: ") + owner.name);
        auto held = WindowLock::TryAcquire(addressIn(owner).lock);
        ASSERT_TRUE(held);
        EXPECT_EQ(addressIn(owner).lock.parent_path(), profile.path());
        for (const auto& other : environments()) {
            SCOPED_TRACE(std::string("other: ") + other.name);
            const auto address = addressIn(other);
            EXPECT_TRUE(WindowLock::IsHeld(address.lock));
            EXPECT_FALSE(WindowLock::TryAcquire(address.lock)) << "a second owner of the profile";
        }
    }
}

TEST_F(ProfileLockTest, SendersFindTheSocketTheOwnerListensOn) {
    const auto owner = environments().front();
    const auto ownAddress = addressIn(owner);
    auto held = WindowLock::TryAcquire(ownAddress.lock);
    ASSERT_TRUE(held);
    held->announce(ownAddress.socket);
    for (const auto& other : environments()) {
        SCOPED_TRACE(other.name);
        EXPECT_EQ(ListeningSocket(addressIn(other)), ownAddress.socket);
    }
    // An owner that stops listening names no socket; senders fall back on their own.
    held->announce({});
    const auto cron = addressIn(environments()[1]);
    EXPECT_EQ(ListeningSocket(cron), cron.socket);

    // A socket named by an owner that has gone is forgotten by the next one.
    held->announce(ownAddress.socket);
    held.reset();
    auto next = WindowLock::TryAcquire(cron.lock);
    ASSERT_TRUE(next);
    EXPECT_EQ(WindowLock::AnnouncedSocket(cron.lock), std::nullopt);
}

} // namespace
} // namespace tarvik
