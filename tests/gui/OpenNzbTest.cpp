// Opening NZB files from outside the window: the open macro on real files, and the window's local
// socket, reached as another start of the program reaches it.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "desktop/OpenRequestChannel.h"
#include "gui/NzbOpenMacro.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

// Every path the macro imports, with what the file held at that moment.
struct RecordedImport {
    std::string path;
    std::string content;
};

class OpenMacroTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(downloads());
        fs::create_directories(elsewhere());
        setDownloadFolder(downloads().string());
    }
    void setDownloadFolder(const std::string& folder) {
        SettingsStore store(settingsFile());
        store.settings().DownloadDirectory = folder;
        store.SaveSettings();
    }
    fs::path settingsFile() const { return dir / "tarvik.INI"; }
    fs::path downloads() const { return dir / "downloads"; }
    fs::path elsewhere() const { return dir / "elsewhere"; }
    fs::path fallback() const { return dir / "fallback"; }

    std::vector<RecordedImport> run(const std::vector<std::string>& lines) {
        std::vector<RecordedImport> imports;
        OpenMacroContext context;
        context.settingsFile = settingsFile();
        context.fallbackDownloadFolder = fallback();
        context.importNzbFile = [&imports](const std::string& path) {
            imports.push_back({path, ReadFileOrEmpty(path)});
        };
        TarvikExecuteMacro(lines, context);
        return imports;
    }
    std::vector<RecordedImport> run(const std::string& line) { return run(std::vector<std::string>{line}); }

    std::vector<fs::path> filesIn(const fs::path& folder) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
        return files;
    }

    TempDir dir;
};

TEST_F(OpenMacroTest, WhatIsIgnoredWithoutAMessage) {
    const auto nzb = dir.write("elsewhere/a.nzb", "<nzb/>");
    const auto text = dir.write("elsewhere/a.txt", "<nzb/>");
    const std::vector<std::string> ignored{
        "[open(" + nzb.string() + ")] ", // a blank after the closing bracket
        " [open(" + nzb.string() + ")]", // a blank before the opening one
        "[open(" + (elsewhere() / "missing.nzb").string() + ")]",
        "[open(" + text.string() + ")]",        // another extension
        "[open(" + elsewhere().string() + ")]", // a folder
        "[open()]",
        "[open(",
        "[print(" + nzb.string() + ")]",
        "",
    };
    for (const auto& line : ignored)
        EXPECT_TRUE(run(line).empty()) << line;
    // Only the first line counts.
    EXPECT_TRUE(run({"[nothing]", "[open(" + nzb.string() + ")]"}).empty());
    EXPECT_EQ(run({"[open(" + nzb.string() + ")]", "[nothing]"}).size(), 1u);
    EXPECT_TRUE(run(std::vector<std::string>{}).empty());
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(OpenMacroTest, AFileFromElsewhereIsImportedFromACopyThatIsGoneAfterwards) {
    const std::pair<const char*, const char*> cases[] = {
        {"[open(%)]", "a.nzb"}, {"[OPEN(%)]", "b.nzb"}, {"[Open(%)]", "C.NZB"}, // the extension in capitals
    };
    for (const auto& [form, name] : cases) {
        const auto nzb = dir.write(std::string("elsewhere/") + name, std::string("<nzb>") + name + "</nzb>");
        std::string line = form;
        line.replace(line.find('%'), 1, nzb.string());
        auto imports = run(line);
        ASSERT_EQ(imports.size(), 1u) << line;
        EXPECT_EQ(imports[0].path, (downloads() / name).string());
        EXPECT_EQ(imports[0].content, std::string("<nzb>") + name + "</nzb>")
            << "the copy was there while importing";
        EXPECT_FALSE(fs::exists(downloads() / name)) << "the copy is deleted";
        EXPECT_EQ(ReadFileOrEmpty(nzb), std::string("<nzb>") + name + "</nzb>") << "the original stays";
    }
}

TEST_F(OpenMacroTest, AFileInTheDownloadFolderIsImportedInPlaceAndKept) {
    const auto nzb = dir.write("downloads/here.nzb", "<nzb/>");
    // The second spelling names the same file through a detour; copying it onto itself and
    // deleting "the copy" would delete it.
    for (const auto& path : {nzb.string(), (downloads() / "." / "here.nzb").string(),
                             (elsewhere() / ".." / "downloads" / "here.nzb").string()}) {
        auto imports = run("[open(" + path + ")]");
        ASSERT_EQ(imports.size(), 1u) << path;
        EXPECT_EQ(imports[0].path, path);
        EXPECT_EQ(ReadFileOrEmpty(nzb), "<nzb/>") << path;
    }
}

TEST_F(OpenMacroTest, AFailedCopyImportsTheOriginal) {
    const auto nzb = dir.write("elsewhere/a.nzb", "<nzb/>");
    setDownloadFolder((dir / "no such folder").string());
    auto imports = run("[open(" + nzb.string() + ")]");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].path, nzb.string());
    EXPECT_EQ(imports[0].content, "<nzb/>");
    EXPECT_TRUE(fs::exists(nzb));
}

TEST_F(OpenMacroTest, TheCopyNeverReplacesAFileOfTheSameNameInTheDownloadFolder) {
    const auto nzb = dir.write("elsewhere/same.nzb", "<nzb>opened</nzb>");
    const auto present = dir.write("downloads/same.nzb", "<nzb>the user's own</nzb>");
    auto imports = run("[open(" + nzb.string() + ")]");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].path, (downloads() / "same (1).nzb").string());
    EXPECT_EQ(imports[0].content, "<nzb>opened</nzb>");
    EXPECT_EQ(ReadFileOrEmpty(present), "<nzb>the user's own</nzb>");
    EXPECT_EQ(filesIn(downloads()), std::vector<fs::path>{present});
    EXPECT_TRUE(fs::exists(nzb));
}

TEST_F(OpenMacroTest, WithoutADownloadFolderInTheSettingsTheProfilesFolderServes) {
    const auto nzb = dir.write("elsewhere/a.nzb", "<nzb/>");
    fs::create_directories(fallback());
    setDownloadFolder("");
    auto imports = run("[open(" + nzb.string() + ")]");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].path, (fallback() / "a.nzb").string());
    EXPECT_TRUE(fs::is_empty(fallback()));
}

// The window end of the socket, with senders on threads of their own while the test runs the
// window's event loop.
class OpenRequestTest : public WindowTest {
protected:
    template <typename T> T pumpUntilReady(std::future<T>& pending) {
        while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return pending.get();
    }
    HandOverResult send(const std::string& line) {
        auto pending = std::async(
            std::launch::async, [socket = address().socket, line] { return SendOpenRequest(socket, line); });
        return pumpUntilReady(pending);
    }
    OpenRequestAddress address() const { return OpenRequestAddressOf(profile_); }
    void useDownloadFolder() {
        fs::create_directories(dir_ / "downloads");
        SettingsStore store(profile_.settingsFile());
        store.settings().DownloadDirectory = (dir_ / "downloads").string();
        store.SaveSettings();
    }
};

TEST_F(OpenRequestTest, AFileSentThroughTheSocketLandsInTheQueue) {
    open(true);
    useDownloadFolder();
    ASSERT_TRUE(window_->receivesOpenRequests());
    fs::create_directories(dir_ / "elsewhere");
    const auto nzb = WriteNzb(dir_ / "elsewhere", "sent.nzb", "sent file", 4100);

    EXPECT_EQ(send(OpenMacro(nzb)), HandOverResult::Delivered);
    QCoreApplication::processEvents();
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"4100"}));
    EXPECT_EQ(window_->queueTable().at(0).ImportFile, (dir_ / "downloads" / "sent.nzb").string());
    EXPECT_TRUE(fs::is_empty(dir_ / "downloads"));
    EXPECT_TRUE(fs::exists(nzb));
    EXPECT_TRUE(prompter_->messages.empty());
}

TEST_F(OpenRequestTest, AnEmptyLineBringsTheWindowBack) {
    open(true);
    window_->showMinimized();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window_->isMinimized());
    EXPECT_EQ(send(""), HandOverResult::Delivered);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window_->isMinimized());
    EXPECT_TRUE(window_->queueTable().empty());
}

// Writes raw bytes to the window's socket and returns what came back before the window hung up.
std::string rawExchange(const fs::path& socket, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

TEST_F(OpenRequestTest, AMessageLongerThanALineOfAPathIsRefused) {
    open(true);
    useDownloadFolder();
    const auto nzb = WriteNzb(dir_.path(), "long.nzb", "long", 4200);
    // The path padded with slashes to more than the longest path, as one line, and with no line
    // end at all.
    std::string padded = nzb.string();
    padded.insert(0, std::string(kMaxOpenRequestLine, '/'));
    for (const std::string& bytes : {"[open(" + padded + ")]\n", std::string(3 * kMaxOpenRequestLine, 'x')}) {
        auto pending = std::async(std::launch::async,
                                  [socket = address().socket, bytes] { return rawExchange(socket, bytes); });
        EXPECT_EQ(pumpUntilReady(pending), "");
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->queueTable().empty());
    // A line of ordinary length is still taken afterwards.
    auto pending = std::async(std::launch::async, [socket = address().socket, line = OpenMacro(nzb)] {
        return rawExchange(socket, line + "\r\n");
    });
    EXPECT_EQ(pumpUntilReady(pending), "OK\n");
    QCoreApplication::processEvents();
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"4200"}));
}

// A process whose effective user is another while it may still reach the socket's folder (its
// file-system user stays root): only the peer check can turn it away.
TEST_F(OpenRequestTest, AnotherUsersProcessIsTurnedAway) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    open(true);
    useDownloadFolder();
    const auto nzb = WriteNzb(dir_.path(), "other.nzb", "other", 4300);
    const std::string message = OpenMacro(nzb) + "\n";
    const std::string socket = address().socket.string();
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresuid(0, 65534, 0) != 0)
            ::_exit(3);
        ::setfsuid(0);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, socket.c_str(), socket.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            ::_exit(4);
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char answer[8];
        ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: no other user, 4: no connection";
    EXPECT_TRUE(window_->queueTable().empty());
}

TEST_F(OpenRequestTest, OneWindowPerProfileAndTheSocketGoesWithTheWindow) {
    open(true);
    MainWindowServices services(profile_);
    services.prompter = std::make_unique<ScriptedPrompter>();
    auto second = std::make_unique<MainWindow>(std::move(services));
    EXPECT_FALSE(second->receivesOpenRequests()) << "the first window owns the profile";
    second->close();
    second.reset();
    EXPECT_TRUE(window_->receivesOpenRequests());
    EXPECT_TRUE(WindowLock::IsHeld(address().lock));

    closeWindow();
    EXPECT_FALSE(fs::exists(address().socket));
    EXPECT_FALSE(WindowLock::IsHeld(address().lock));
    EXPECT_EQ(SendOpenRequest(address().socket, ""), HandOverResult::NoWindow);
}

// A tarvik-cli import or a new window in the middle of the close would write the queue beside the
// closing window: the profile stays the window's until its queue is written, and the program holds
// it past the window until its workers are done.
TEST_F(OpenRequestTest, TheProfileStaysTheWindowsUntilItsQueueIsWritten) {
    open(true);
    useDownloadFolder();
    const auto nzb = WriteNzb(dir_.path(), "kept.nzb", "kept", 4400);
    ASSERT_EQ(send(OpenMacro(nzb)), HandOverResult::Delivered);
    QCoreApplication::processEvents();
    ASSERT_EQ(subjectIds(), (std::vector<std::string>{"4400"}));

    window_->close();
    EXPECT_FALSE(window_->receivesOpenRequests());
    EXPECT_FALSE(fs::exists(address().socket));
    EXPECT_EQ(WindowLock::AnnouncedSocket(address().lock), std::nullopt) << "a socket nobody listens on";
    EXPECT_TRUE(WindowLock::IsHeld(address().lock)) << "let go before the queue was written";
    EXPECT_NE(ReadFileOrEmpty(profile_.queueFile()).find("4400"), std::string::npos);

    auto lock = window_->takeProfileLock();
    window_.reset();
    EXPECT_TRUE(WindowLock::IsHeld(address().lock)) << "the program's workers may still be cleaning up";
    lock.reset();
    EXPECT_FALSE(WindowLock::IsHeld(address().lock));
}

} // namespace
} // namespace tarvik::test
