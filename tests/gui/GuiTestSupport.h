// What the window tests put in place of the person, and a window opened on a profile folder of its
// own against a real index service.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/interfaces/Prompter.h"
#include "core/settings/Profile.h"
#include "core/tables/Records.h"
#include "gui/MainWindow.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::test {

// Answers every question no. `whileAsking` stands for the person taking their time: it runs while
// a question waits for its answer, as the event loop of a message box would.
class ScriptedPrompter : public Prompter {
public:
    void showMessage(const std::string& text) override { messages.push_back(text); }
    bool askYesNo(const std::string& text, const std::string& caption) override {
        questions.push_back(text);
        captions.push_back(caption);
        if (whileAsking)
            whileAsking();
        return answerYes;
    }
    std::vector<std::string> messages;
    std::vector<std::string> questions;
    std::vector<std::string> captions;
    std::function<void()> whileAsking;
    bool answerYes = false;
};

QueueRecord QueueRow(const std::string& subjectId, const std::string& status, std::int64_t fileSize = 10);

// Writes an NZB file with one file element of `segments` segments into `folder`.
std::filesystem::path WriteNzb(const std::filesystem::path& folder, const std::string& name,
                               const std::string& subject, long long date, int segments = 2);

// A download manager that only keeps count of its holds, to see who holds it and who lets go.
class RecordingManager final : public DownloadManagerHandle {
public:
    void Hold() override {
        held = true;
        ++holds;
    }
    void Release() override {
        held = false;
        ++releases;
    }
    bool IsHeld() const override { return held; }
    void Terminate() override {}
    bool held = false;
    int holds = 0;
    int releases = 0;
};

// Takes down the desktop notices the window sends instead of showing them.
class RecordingNoticeChannels final : public NoticeChannels {
public:
    bool serviceAvailable() override { return service; }
    void notifyByService(const QString& title, const QString& body) override {
        sent.push_back("service: " + title.toStdString() + ": " + body.toStdString());
    }
    void showTrayMessage(const QString& title, const QString& body) override {
        sent.push_back("tray: " + title.toStdString() + ": " + body.toStdString());
    }
    bool service = false;
    std::vector<std::string> sent;
};

// A profile folder, a scripted person, a running index service, and the window opened on them.
class WindowTest : public ::testing::Test {
protected:
    // The service account that open() and useAccount() write into the settings.
    static const std::string kAccount;

    // Opens the window (running its start-up) with the settings holding an account that the service
    // accepts, or one that it refuses.
    MainWindow& open(bool loginAccepted = true);
    // Writes the account into the settings, keeping every other setting.
    void useAccount(bool accepted);
    // Writes a good account, the download folder and news server 1 (without a login) into the
    // settings, for a window that downloads.
    void useNewsServer(const std::string& host, int port, const std::filesystem::path& downloads,
                       int connections = 2);
    // Closes the window (running its close sequence) and destroys it.
    void closeWindow();
    // Selects the queue rows at these positions in the queue grid.
    void selectQueueRows(const std::vector<int>& rows);
    template <class Widget> Widget* find(const char* name) {
        auto* widget = window_->findChild<Widget*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void click(const char* buttonName);
    // Runs the window's events until `done` holds, for at most `limitMs`; whether it holds.
    static bool runUntil(const std::function<bool()>& done, int limitMs = 20000);
    std::vector<std::string> statuses() const;
    std::vector<std::string> subjectIds() const;

    void TearDown() override;

    TempDir dir_;
    Profile profile_{dir_.path()};
    IndexServer service_;
    ScriptedPrompter* prompter_ = nullptr;       // owned by the window
    RecordingNoticeChannels* notices_ = nullptr; // owned by the window
    QString chosenNzb_;                          // what the "Import NZB" dialog answers
    int managerStarts_ = 0;                      // calls of the download manager factory
    bool engineManager_ = false;                 // the factory starts the engine's manager, else none
    bool postProcessing_ = false;                // releases are post-processed as the program does it
    DownloadManagerFactory managerFactory_;      // when set, the factory used instead
    TimeOfDay clock_ = std::chrono::hours(12);   // the window's time of day
    std::chrono::milliseconds monitorInterval_ = kMonitorInterval;
    std::chrono::milliseconds monitorRefreshWait_ = kMonitorRefreshWait;
    // What the window asked the desktop to open, in order.
    std::vector<QUrl> opened_;
    std::function<bool()> trayAvailable_ = [] { return false; };
    bool checkLatestVersion_ = false; // the update check of the start-up
    // The service address the settings name, when not the running service's.
    std::string serviceUrl_;
    // The time limits of the window's login check.
    ServiceClientOptions loginLimits_;
    bool answerYes_ = false; // how the person answers questions
    // Waits (bounded) until every background thread has ended and their end notices have run.
    void waitForBackgroundWork();
    // The window's hand-over to the GUI thread, made by open(): tests may watch its steps.
    std::shared_ptr<QtUiDispatcher> dispatcher_;
    std::unique_ptr<MainWindow> window_;
};

} // namespace tarvik::test
