// tarvik: the desktop client.
#include "core/settings/Settings.h"
#include "core/threads/BackgroundThreads.h"
#include "core/util/FileIo.h"
#include "desktop/OpenRequestChannel.h"
#include "gui/EngineDownloadManager.h"
#include "gui/MainWindow.h"
#include "search/Authenticate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::optional<std::filesystem::path> profile;
    QString screenshot;
    int screenshotAfter = 0; // seconds after the window shows
    bool screenshotScreen = false;
    bool download = false;
    std::vector<std::string> files; // absolute paths
};

void printHelp() {
    std::fputs(
        "Usage: tarvik [--profile DIR] [--download] [--screenshot FILE.png [--screenshot-after SECONDS]\n"
        "              [--screenshot-screen]] [FILE.nzb...]\n\n"
        "Tarvik finds and downloads binary files posted to Usenet.\n\n"
        "NZB files given are imported into the download queue. When a window is open on the\n"
        "profile already, they go to that window (and without files it comes to the front);\n"
        "the new start then ends at once.\n\n"
        "Options:\n"
        "  --profile DIR        folder that holds tarvik.INI (settings) and tarvik.DAT (the queue);\n"
        "                       default: the program's folder when writable, else ~/.config/tarvik\n"
        "  --download           start the download manager once the window is up, as the\n"
        "                       \"Download\" button does (for a start without anybody at the window)\n"
        "  --screenshot FILE    draw the window into a PNG file once it is shown, then close it\n"
        "  --screenshot-after SECONDS\n"
        "                       draw it that long after the window shows (a download under way)\n"
        "  --screenshot-screen  draw the whole screen (with the desktop's notices) instead\n"
        "  --help               show this text\n",
        stdout);
}

// Returns false (after a message) for arguments it does not know.
bool readOptions(const QStringList& args, Options& options) {
    bool optionsEnd = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!optionsEnd && arg == QLatin1String("--")) {
            optionsEnd = true;
            continue;
        }
        if (optionsEnd || !arg.startsWith(QLatin1Char('-'))) {
            std::error_code error;
            auto file = std::filesystem::absolute(std::filesystem::path(arg.toStdString()), error);
            options.files.push_back((error ? std::filesystem::path(arg.toStdString()) : file).string());
            continue;
        }
        if (arg == QLatin1String("--download")) {
            options.download = true;
            continue;
        }
        if (arg == QLatin1String("--screenshot-screen")) {
            options.screenshotScreen = true;
            continue;
        }
        if (arg == QLatin1String("--screenshot-after") && i + 1 < args.size()) {
            bool number = false;
            options.screenshotAfter = args[++i].toInt(&number);
            if (number && options.screenshotAfter >= 0)
                continue;
        }
        if ((arg == QLatin1String("--profile") || arg == QLatin1String("--screenshot")) &&
            i + 1 < args.size()) {
            if (arg == QLatin1String("--profile"))
                options.profile = std::filesystem::path(args[++i].toStdString());
            else
                options.screenshot = args[++i];
            continue;
        }
        std::fprintf(stderr, "tarvik: unknown or incomplete argument \"%s\" (see --help)\n",
                     arg.toLocal8Bit().constData());
        return false;
    }
    return true;
}

// Once the main window shows (and `after` seconds more), draws it, or the whole screen, into
// `file` and closes it; message boxes on the way (a failed login at start-up) are answered with
// their default.
void takeScreenshot(const QString& file, int after, bool wholeScreen) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, file, after, wholeScreen] {
        if (auto* box = QApplication::activeModalWidget()) {
            box->close();
            return;
        }
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != QLatin1String("MainWindow") || !widget->isVisible())
                continue;
            poll->stop();
            QTimer::singleShot(after * 1000, widget, [widget, file, wholeScreen] {
                const QPixmap picture =
                    wholeScreen && widget->screen() ? widget->screen()->grabWindow(0) : widget->grab();
                if (!picture.save(file, "PNG"))
                    std::fprintf(stderr, "tarvik: cannot write %s\n", file.toLocal8Bit().constData());
                widget->close();
            });
            return;
        }
    });
    poll->start(300);
}

enum class Owner { ThisStart, OtherWindow, Failed };

// Decides which start owns the profile's window: the first to take its lock. A later start hands
// its files (or, without files, a call to the front) to the owner; one that finds the lock held
// but nobody listening yet waits for the owner to finish starting.
Owner claimProfile(const tarvik::OpenRequestAddress& address, const std::vector<std::string>& files,
                   std::optional<tarvik::WindowLock>& lock) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    for (const auto& file : files)
        lines.push_back(tarvik::OpenMacro(file));
    if (lines.empty())
        lines.emplace_back();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t next = 0;
    for (;;) {
        if (next == 0) {
            lock = tarvik::WindowLock::TryAcquire(address.lock);
            if (lock)
                return Owner::ThisStart;
        }
        auto result = tarvik::SendOpenRequest(tarvik::ListeningSocket(address), lines[next]);
        if (result == tarvik::HandOverResult::Delivered && ++next == lines.size())
            return Owner::OtherWindow;
        if (result == tarvik::HandOverResult::Refused || std::chrono::steady_clock::now() > deadline)
            return Owner::Failed;
        if (result == tarvik::HandOverResult::NoWindow)
            std::this_thread::sleep_for(100ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            printHelp();
            return 0;
        }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvik"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvik Newsgroup Client v.1.0.0"));
    Options options;
    if (!readOptions(QApplication::arguments(), options))
        return 2;

    tarvik::Profile profile =
        options.profile ? tarvik::Profile(*options.profile) : tarvik::Profile::Default();
    try {
        profile.ensureExists();
    } catch (const tarvik::FileError& error) {
        std::fprintf(stderr, "tarvik: %s\n", error.what());
        return 1;
    }

    std::optional<tarvik::WindowLock> lock;
    const auto address = tarvik::OpenRequestAddressOf(profile);
    // Without a private folder for the socket the window still runs, only unreachable.
    if (!address.socketProblem.empty())
        std::fprintf(stderr, "tarvik: %s\n", address.socketProblem.c_str());
    try {
        switch (claimProfile(address, options.files, lock)) {
        case Owner::ThisStart:
            break;
        case Owner::OtherWindow:
            return 0;
        case Owner::Failed:
            std::fprintf(stderr,
                         "tarvik: another program has the profile %s open (a window, or tarvik-cli "
                         "downloading) and did not take the files\n",
                         profile.folder().c_str());
            return 1;
        }
    } catch (const tarvik::FileError& error) {
        // A profile folder where the lock cannot be made: the window runs, and its saves say what
        // fails there.
        std::fprintf(stderr, "tarvik: %s\n", error.what());
    }

    auto ui = std::make_shared<tarvik::QtUiDispatcher>();
    int exitCode = 0;
    {
        tarvik::MainWindowServices services(profile);
        services.ui = ui;
        services.windowLock = std::move(lock);
        services.openAtStart = options.files;
        services.startDownloadManager = tarvik::StartEngineDownloadManager;
        services.startPostProcessor = tarvik::EnginePostProcessor(profile.settingsFile());
        services.makeAuthenticator = [](const tarvik::Profile& where) {
            return std::make_unique<tarvik::TAuthenticate>(where.settingsFile());
        };
        if (!options.screenshot.isEmpty())
            takeScreenshot(options.screenshot, options.screenshotAfter, options.screenshotScreen);
        tarvik::MainWindow window(std::move(services));
        window.show();
        if (options.download)
            QTimer::singleShot(0, &window, [&window] {
                if (auto* button = window.findChild<QAbstractButton*>(QStringLiteral("DownloadSpeedButton")))
                    button->click();
            });
        exitCode = QApplication::exec();
        lock = window.takeProfileLock();
    }
    // Workers that still run are turned away from the GUI thread and asked to end; the process
    // waits a little for them and then ends regardless. The profile stays ours until then.
    ui->close();
    if (!tarvik::BackgroundThreads::waitForAll(std::chrono::seconds(5))) {
        std::fflush(nullptr);
        std::quick_exit(exitCode);
    }
    return exitCode;
}
