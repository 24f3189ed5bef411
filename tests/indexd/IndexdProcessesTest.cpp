// Many processes on one index: serving processes that share one address, scans in processes of
// their own, and never two scans of one group at once.
#include "ScanFixture.h"
#include "StoreFixture.h"

#include "support/NntpTestServer.h"

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tarvik {
namespace {

const std::string kGroup = "alt.binaries.processes";

class IndexdProcesses : public test::ScanFixture {
protected:
    std::string address() const { return news.host() + ":" + std::to_string(news.port()); }
    void post(int from, int to, const std::string& stem) {
        for (int n = from; n <= to; ++n)
            news.addOverview(kGroup, n,
                             "\"" + stem + "-" + std::to_string(n) +
                                 ".bin\" yEnc (1/1)\tposter <p@example>\t"
                                 "Sun, 13 Dec 2026 12:00:00 +0000\t<" +
                                 stem + std::to_string(n) + "@x>\t\t1000\t10\t");
    }
    // A scan in a process of its own, still running on return.
    pid_t startScan(const std::vector<std::string>& more) {
        std::vector<std::string> args = {test::BuiltProgram("src/tarvik-indexd"),
                                         "--db",
                                         service.location(),
                                         "scan",
                                         "--server",
                                         address()};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int exitOf(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test::NntpTestServer news;
};

TARVIK_ON_EVERY_STORE(IndexdProcesses);

TEST_P(IndexdProcesses, ASecondScanOfAGroupBeingScannedIsRefusedAndTheFirstStoresEachFileOnce) {
    constexpr int kArticles = 40;
    post(1, kArticles, "claimed");
    news.setReplyDelay(std::chrono::milliseconds(40));
    // Small batches: the first scan is still reading when the second one asks for the group.
    pid_t first = startScan({"--batch", "2", kGroup});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (news.commandCount("OVER") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto second = scan(address(), {"--batch", "5", kGroup});
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("another scan of this group on this server is running"), std::string::npos)
        << second.out;

    EXPECT_EQ(exitOf(first), 0);
    news.setReplyDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(search("claimed").records.size(), static_cast<std::size_t>(kArticles));
    // Once the first has ended, the group is free again; nothing is read twice.
    auto again = scan(address(), {kGroup});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("0 new files"), std::string::npos) << again.out;
}

TEST_P(IndexdProcesses, TwoServingProcessesShareAnAddressAndOneGoesOnWhenTheOtherIsKilled) {
    test::IndexServer::Options options = onStore();
    options.database = service.location();
    options.port = service.port();
    test::IndexServer second(options);
    ASSERT_EQ(second.url(), service.url());

    // The scan stores from its own process; both serving processes find what it stored.
    post(1, 5, "shared");
    auto scanned = scan(address(), {kGroup});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;
    EXPECT_EQ(search(service, "shared").records.size(), 5u);

    service.kill();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(search(second, "shared").records.size(), 5u);
    EXPECT_NE(second.log().find("msgsearch"), std::string::npos) << "the other process answered";
}

} // namespace
} // namespace tarvik
