// tarvik: the desktop client.
#include "core/BackgroundThreads.h"
#include "core/FileIo.h"
#include "gui/EngineDownloadManager.h"
#include "gui/MainWindow.h"
#include "search/Authenticate.h"

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Options {
    std::optional<std::filesystem::path> profile;
    QString screenshot;
};

void printHelp() {
    std::fputs("Usage: tarvik [--profile DIR] [--screenshot FILE.png]\n\n"
               "Tarvik finds and downloads binary files posted to Usenet.\n\n"
               "Options:\n"
               "  --profile DIR        folder that holds tarvik.INI (settings) and tarvik.DAT (the queue);\n"
               "                       default: the program's folder when writable, else ~/.config/tarvik\n"
               "  --screenshot FILE    draw the window into a PNG file once it is shown, then close it\n"
               "  --help               show this text\n",
               stdout);
}

// Returns false (after a message) for arguments it does not know.
bool readOptions(const QStringList& args, Options& options) {
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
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

// Once the main window shows, draws it into `file` and closes it; message boxes on the way (a
// failed login at start-up) are answered with their default.
void takeScreenshot(const QString& file) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, file] {
        if (auto* box = QApplication::activeModalWidget()) {
            box->close();
            return;
        }
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != QLatin1String("MainWindow") || !widget->isVisible())
                continue;
            poll->stop();
            if (!widget->grab().save(file, "PNG"))
                std::fprintf(stderr, "tarvik: cannot write %s\n", file.toLocal8Bit().constData());
            widget->close();
        }
    });
    poll->start(300);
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

    auto ui = std::make_shared<tarvik::QtUiDispatcher>();
    int exitCode = 0;
    {
        tarvik::MainWindowServices services(profile);
        services.ui = ui;
        services.startDownloadManager = tarvik::StartEngineDownloadManager;
        services.makeAuthenticator = [](const tarvik::Profile& where) {
            return std::make_unique<tarvik::TAuthenticate>(where.settingsFile());
        };
        if (!options.screenshot.isEmpty())
            takeScreenshot(options.screenshot);
        tarvik::MainWindow window(std::move(services));
        window.show();
        exitCode = QApplication::exec();
    }
    // Workers that still run are turned away from the GUI thread and asked to end; the process
    // waits a little for them and then ends regardless.
    ui->close();
    if (!tarvik::BackgroundThreads::waitForAll(std::chrono::seconds(5))) {
        std::fflush(nullptr);
        std::quick_exit(exitCode);
    }
    return exitCode;
}
