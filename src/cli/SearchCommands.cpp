// `login` and `search`: the account check and a search at the index service.
#include "cli/CliServices.h"
#include "cli/Command.h"
#include "core/BackgroundThreads.h"
#include "core/UiDispatcher.h"
#include "search/MarkPictures.h"
#include "search/SearchThread.h"

#include <chrono>
#include <ostream>

namespace tarvik::cli {
namespace {

// A search ends within the request's own time limit; this only guards against a worker that hangs.
constexpr auto kSearchWaitLimit = kServiceTotalTimeout + std::chrono::seconds(30);

// Texts from the service go to a terminal: control bytes become "?".
std::string printable(std::string text) {
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

int LoginCommand(CommandContext& context, CommandArgs args) {
    if (!args.empty()) {
        context.err << "tarvik-cli login: takes no arguments\n";
        return ExitError;
    }
    if (!MakeLoginCheck(context.profile)->CheckLogin()) {
        context.err << NotAuthenticatedMessage << "\n";
        return ExitFailed;
    }
    context.out << "Authentication Passed!\n";
    return ExitOk;
}

int SearchCommand(CommandContext& context, CommandArgs args) {
    if (args.empty()) {
        context.err << "tarvik-cli search: give the words to search for\n";
        return ExitError;
    }
    std::string words;
    for (const auto& arg : args)
        words += (words.empty() ? "" : " ") + arg;
    if (!MakeLoginCheck(context.profile)->CheckLogin()) {
        context.err << NotAuthenticatedMessage << "\n";
        return ExitFailed;
    }

    EventLoopDispatcher ui;
    ResultTable results;
    QueueTable queue;
    bool finished = false;
    TSearchThread::Arguments arguments;
    arguments.SearchText = words;
    arguments.ResultTable = &results;
    arguments.QueueTable = &queue;
    arguments.CompletePicture = CompleteMarkPicture();
    arguments.IncompletePicture = IncompleteMarkPicture();
    arguments.SettingsFile = context.profile.settingsFile();
    arguments.Ui = &ui;
    arguments.OnFinished = [&finished](TSearchThread&) { finished = true; };
    auto worker = TSearchThread::Start(std::move(arguments));
    if (!ui.runUntil([&] { return finished; }, kSearchWaitLimit)) {
        worker->Terminate();
        ui.runUntil([&] { return finished; }, kSearchWaitLimit);
        context.err << "tarvik-cli search: the search did not end in time\n";
        return ExitFailed;
    }
    // The worker's thread ends right after its completion; the program must not end under it.
    BackgroundThreads::waitForAll(std::chrono::seconds(5));
    if (auto failure = worker->FailureText(); !failure.empty()) {
        context.err << "tarvik-cli search: " << failure << "\n";
        return ExitFailed;
    }

    context.out << "ID\tSubject\tGroup\tSize (KB)\tDate\tComplete\n";
    for (const auto& row : results.rows()) {
        const auto& r = row.record;
        context.out << r.SubjectID << "\t" << printable(r.Subject) << "\t" << printable(r.Newsgroups) << "\t"
                    << r.FileSize << "\t" << printable(r.Date) << "\t"
                    << (r.AvailableSegments == r.TotalSegments ? "yes" : "no") << "\n";
    }
    return ExitOk;
}

const CommandRegistration loginCommand(Command{
    40, "login", "", "check the index service account of the settings (exit 0: accepted)", &LoginCommand});
const CommandRegistration searchCommand(Command{
    41, "search", "WORDS...", "search the index service and print the results", &SearchCommand});

} // namespace
} // namespace tarvik::cli
