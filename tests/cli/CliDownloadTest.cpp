// tarvik-cli get as a user runs it: a real process, the real index service for the login check,
// a news server on loopback, and a Ctrl-C in the middle of the download.
#include "core/settings/Settings.h"
#include "core/tables/QueueFile.h"
#include "core/tables/SegmentList.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using test::ReadFileOrEmpty;

// A program running beside the test, its output going to files.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args,
          const std::filesystem::path& outputFolder)
        : out_(outputFolder / "out.txt"), err_(outputFolder / "err.txt") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) { ::kill(pid_, number); }
    // The exit code, or -1 when the program did not end by itself within `limit`.
    int wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string output() const { return ReadFileOrEmpty(out_) + ReadFileOrEmpty(err_); }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The complete part files below the download folder (bodies still arriving have another ending).
std::vector<std::filesystem::path> partFilesIn(const std::filesystem::path& downloads) {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (std::filesystem::recursive_directory_iterator file(downloads / "PartialDownloads", ignored), end;
         file != end; file.increment(ignored))
        if (file->path().extension() == ".tmp")
            found.push_back(file->path());
    return found;
}

std::string bodyOf(const std::string& messageId) {
    return "line 1 of " + messageId + "\r\nline 2 of " + messageId + "\r\n";
}

class CliDownload : public ::testing::Test {
protected:
    void SetUp() override {
        service.addUser("reader", "reader-password");
        test::WriteClientSettings(profile / "tarvik.INI", service.url(), "reader", "reader-password");
        SettingsStore store(profile / "tarvik.INI");
        auto& server = store.settings().Servers[0];
        server.Hostname = news.host();
        server.Port = news.port();
        server.Connect = 1;
        store.SaveSettings();

        news.addGroup("alt.binaries.test");
        test::NzbFileSpec file;
        file.subject = "interrupted \"post.txt\" yEnc (1/6)";
        for (int i = 1; i <= 6; ++i) {
            ids.push_back("seg" + std::to_string(i) + ".cli@test");
            news.addArticle("alt.binaries.test", ids.back(), bodyOf(ids.back()));
            file.segments.push_back({i, 100, ids.back()});
        }
        nzb = files / "post.nzb";
        std::ofstream(nzb) << test::MakeNzb({file});
    }

    std::vector<std::string> get() const {
        return {"--profile", profile.path().string(), "get", "-o", downloads().string(), nzb.string()};
    }
    std::filesystem::path downloads() const { return files / "downloads"; }

    test::IndexServer service;
    test::NntpTestServer news;
    test::TempDir profile;
    test::TempDir files;
    std::filesystem::path nzb;
    std::vector<std::string> ids;
};

// A server that cannot be used is named with its reason on standard error, not only the summary
// that no connection could be opened.
TEST_F(CliDownload, AServerThatCannotBeOpenedIsNamedWithItsReason) {
    news.setGreeting(502);
    auto run = test::RunCli(get());
    EXPECT_NE(run.err.find("tarvik-cli get: News server 1 (" + news.host() +
                           ") could not be used: Connection explicitly refused by NNTP server.\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("no news server connection could be opened"), std::string::npos) << run.err;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Standard error going to a file, as from cron: a line per finished entry and the summary, nothing
// drawn over; --quiet leaves the summary, and on standard output only what did not complete.
TEST_F(CliDownload, ALogGetsALinePerFinishedEntryAndQuietOnlyTheSummary) {
    auto run = test::RunCli(get());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_TRUE(lines[0].starts_with("Complete  " + ids[0] + ".TXT  (")) << run.err;
    EXPECT_TRUE(lines[1].starts_with("1/1 entries, ")) << run.err;
    EXPECT_EQ(run.err.find_first_of("\r\033"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "Complete\t" + ids[0] + ".TXT\n");

    std::filesystem::remove_all(downloads());
    std::filesystem::remove(profile / "tarvik.DAT");
    auto args = get();
    args.insert(args.end() - 1, "--quiet");
    auto quiet = test::RunCli(args);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    lines = linesOf(quiet.err);
    ASSERT_EQ(lines.size(), 1u) << quiet.err;
    EXPECT_TRUE(lines[0].starts_with("1/1 entries, ")) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

// Ctrl-C or a polite kill during the download keeps what was fetched, as the end of the window
// does; the next run takes it up and fetches only the rest.
TEST_F(CliDownload, AnInterruptedGetKeepsItsPartFilesAndTheNextRunFinishes) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        std::filesystem::remove_all(downloads());
        std::filesystem::remove(profile / "tarvik.DAT");
        news.setBodyPace(8, 30ms);
        news.resetCounters();

        std::size_t kept = 0;
        {
            Child cli(test::BuiltProgram("src/tarvik-cli"), get(), files.path());
            ASSERT_TRUE(cli.started());
            ASSERT_TRUE(waitFor([&] { return partFilesIn(downloads()).size() >= 2; }, 30s)) << cli.output();
            cli.signal(signal);
            int exitCode = cli.wait(30s);
            EXPECT_EQ(exitCode, 128 + signal) << cli.output();
            kept = partFilesIn(downloads()).size();
            EXPECT_GE(kept, 2u) << cli.output();
            EXPECT_LT(kept, ids.size());
        }
        QueueTable saved;
        ASSERT_NO_THROW(LoadQueueFile(profile / "tarvik.DAT", saved));
        ASSERT_EQ(saved.count(), 1u);
        EXPECT_EQ(saved.at(0).Status, "Downloading") << "saved unfinished";

        // The server may still be reading body requests the first run had sent ahead when it ended.
        EXPECT_TRUE(waitFor([&] { return news.openConnectionCount() == 0; }, 30s));
        news.setBodyPace(0, 0ms);
        news.resetCounters();
        auto again = test::RunCli(get());
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("Complete\t"), std::string::npos) << again.out;
        EXPECT_EQ(news.commandCount("BODY"), static_cast<int>(ids.size() - kept))
            << "only what the first run lacked is fetched";
        EXPECT_EQ(ReadFileOrEmpty(downloads() / "alt.binaries.test" / (ids[0] + ".TXT")), bodyOf(ids[0]));
        EXPECT_TRUE(partFilesIn(downloads()).empty());
    }
}

// A kill gives no chance to save at the end: the entries of the NZB are saved as soon as they are
// imported, so that the next run finds them and finishes.
TEST_F(CliDownload, AKilledGetHasSavedTheEntriesItImported) {
    news.setBodyPace(8, 30ms);
    {
        Child cli(test::BuiltProgram("src/tarvik-cli"), get(), files.path());
        ASSERT_TRUE(cli.started());
        ASSERT_TRUE(waitFor([&] { return !partFilesIn(downloads()).empty(); }, 30s)) << cli.output();
        cli.signal(SIGKILL);
        cli.wait(30s);
    }
    QueueTable saved;
    ASSERT_NO_THROW(LoadQueueFile(profile / "tarvik.DAT", saved));
    ASSERT_EQ(saved.count(), 1u);

    news.setBodyPace(0, 0ms);
    auto again = test::RunCli({"--profile", profile.path().string(), "download", "-o", downloads().string()});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Complete\t"), std::string::npos) << again.out;
    EXPECT_EQ(ReadFileOrEmpty(downloads() / "alt.binaries.test" / (ids[0] + ".TXT")), bodyOf(ids[0]));
}

// An entry saved while it was being decoded (the window's autosave, or a run stopped during the
// step) has no worker left to finish it: the next run starts it again instead of waiting for it.
TEST_F(CliDownload, AnEntrySavedWhileDecodingIsDownloadedByTheNextRun) {
    QueueTable queue;
    QueueRecord record;
    record.SubjectID = "7";
    record.AvailableSegments = record.TotalSegments = static_cast<std::int64_t>(ids.size());
    record.FileSize = 1;
    record.Subject = "interrupted";
    record.Status = "Decoding";
    record.ImportFile = nzb.string();
    record.NewsGroups = "alt.binaries.test";
    record.Segments = WriteSegmentsField(ids);
    queue.append(record);
    SaveQueueFile(profile / "tarvik.DAT", queue);

    Child cli(test::BuiltProgram("src/tarvik-cli"),
              {"--profile", profile.path().string(), "download", "-o", downloads().string()}, files.path());
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.wait(30s), 0) << "the run waits for an entry nothing works on\n" << cli.output();
    EXPECT_NE(cli.output().find("Complete\t"), std::string::npos) << cli.output();
}

} // namespace
} // namespace tarvik
