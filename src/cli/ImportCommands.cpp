// `import` and `queue`: NZB files into the saved download queue, and the saved queue as text.
#include "cli/CliServices.h"
#include "cli/Command.h"
#include "cli/JsonWriter.h"
#include "cli/SavedQueue.h"
#include "core/tables/QueueFile.h"
#include "core/tables/SegmentList.h"
#include "nzb/NzbImporter.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>

namespace tarvik::cli {
namespace {

// The person at the terminal: questions are answered by the --repair switch, messages go to
// standard error, the status text is kept for the caller to print once the file's rows are listed.
class TerminalConsole : public Prompter, public StatusLine {
public:
    TerminalConsole(std::ostream& err, bool repair) : err_(err), repair_(repair) {}

    void beginFile(std::string name) {
        name_ = std::move(name);
        status_.reset();
        shown_.clear();
    }

    void showMessage(const std::string& text) override {
        err_ << name_ << ": " << text << "\n";
        shown_.push_back(text);
    }

    // A terminal has no title bar for the caption; the text says it all.
    bool askYesNo(const std::string& text, const std::string&) override {
        err_ << name_ << ": " << text << (repair_ ? " Yes (--repair)" : " No (give --repair to encode it)")
             << "\n";
        return repair_;
    }

    void setStatusText(const std::string& text) override { status_ = text; }

    // The last status text, unless the same text was shown as a message already: the window shows
    // a failure in both places, a terminal needs it once.
    std::optional<std::string> takeStatus() {
        auto status = std::move(status_);
        status_.reset();
        if (status && std::find(shown_.begin(), shown_.end(), *status) != shown_.end())
            return std::nullopt;
        return status;
    }

private:
    std::ostream& err_;
    bool repair_;
    std::string name_;
    std::optional<std::string> status_;
    std::vector<std::string> shown_;
};

// A queue value on one line of tab-separated output.
std::string cell(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return text;
}

void printFileLines(std::ostream& out, const std::string& name, const NzbImportReport& report) {
    for (const auto& file : report.added)
        out << name << ": added " << file.SubjectID << " \"" << cell(file.Subject) << "\" (" << file.Segments
            << (file.Segments == 1 ? " segment, " : " segments, ") << file.FileSize << " KB)\n";
    for (const auto& file : report.skipped)
        out << name << ": skipped " << file.SubjectID << " \"" << cell(file.Subject)
            << "\" (already queued)\n";
}

bool hasNzbExtension(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".nzb";
}

// While a window has the queue, it imports: the files go to it as the desktop sends them, and it
// saves them with its queue instead of overwriting an import written behind its back. A window
// that closes meanwhile leaves the files it did not take in `notTaken`, for the queue file.
int handToWindow(CommandContext& context, const OpenRequestAddress& address,
                 const std::vector<std::string>& names, std::vector<std::string>& notTaken) {
    bool everyFileHanded = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        std::error_code error;
        if (!std::filesystem::is_regular_file(name, error)) {
            context.err << name << ": File not found!\n";
            everyFileHanded = false;
            continue;
        }
        if (!hasNzbExtension(name)) {
            context.err << name << ": not handed to the window, which opens only files named *.nzb\n";
            everyFileHanded = false;
            continue;
        }
        const auto result = HandOverToWindow(address, {OpenMacro(std::filesystem::absolute(name))});
        if (result == HandOverResult::NoWindow && !WindowLock::IsHeld(address.lock)) {
            notTaken.assign(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
            return everyFileHanded ? ExitOk : ExitFailed;
        }
        if (result != HandOverResult::Delivered) {
            context.err
                << "tarvik-cli import: the window has the queue of this profile open but did not take "
                << name << "\n";
            return ExitFailed;
        }
        context.out << name << ": handed to the window\n";
    }
    return everyFileHanded ? ExitOk : ExitFailed;
}

int ImportCommand(CommandContext& context, CommandArgs args) {
    bool repair = false;
    bool optionsEnd = false;
    std::vector<std::string> names;
    for (const auto& arg : args) {
        if (!optionsEnd && arg == "--repair") {
            repair = true;
        } else if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && arg.size() > 1 && arg.starts_with('-')) {
            context.err << "tarvik-cli import: unknown option \"" << arg << "\"\n";
            return ExitError;
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty()) {
        context.err << "tarvik-cli import: give one or more NZB files\n";
        return ExitError;
    }

    auto claim = ClaimProfile(context.profile);
    int handed = ExitOk;
    // A window that ends while it is handed files lets go of the profile once its queue is written;
    // the files it did not take then go into the queue file.
    for (int windows = 0; claim.windowOpen() && windows < 3; ++windows) {
        std::vector<std::string> notTaken;
        handed = std::max(handed, handToWindow(context, claim.address, names, notTaken));
        if (notTaken.empty())
            return handed;
        names = std::move(notTaken);
        claim = ClaimProfile(context.profile);
    }
    if (claim.windowOpen()) {
        context.err << "tarvik-cli import: the window has the queue of this profile open but did not take "
                       "the files\n";
        return ExitFailed;
    }

    QueueTable queue;
    if (!LoadSavedQueue(context, "import", queue))
        return ExitError;

    // A local import into the queue file: no service account is involved, so no login check.
    TerminalConsole console(context.err, repair);
    NzbImporter importer(queue, console, console, nullptr, nullptr);
    std::size_t added = 0;
    std::size_t skipped = 0;
    bool everyFileImported = true;
    for (const auto& name : names) {
        console.beginFile(name);
        std::error_code error;
        if (!std::filesystem::is_regular_file(name, error)) {
            context.err << name << ": File not found!\n";
            everyFileImported = false;
            continue;
        }
        auto report = importer.ImportNzbFile(std::filesystem::absolute(name));
        printFileLines(context.out, name, report);
        if (auto status = console.takeStatus())
            context.out << name << ": " << *status << "\n";
        if (report.outcome == NzbImportOutcome::Failed)
            context.err << name << ": " << report.reason << "\n";
        else if (report.outcome == NzbImportOutcome::RepairDeclined)
            context.err << name << ": not well-formed XML: " << report.reason << "\n";
        added += report.added.size();
        skipped += report.skipped.size();
        everyFileImported = everyFileImported && report.outcome == NzbImportOutcome::Imported;
    }

    const auto queueFile = context.profile.queueFile();
    if (added > 0) {
        context.profile.ensureExists();
        SaveQueueFile(queueFile, queue);
    }
    context.out << added << " added, " << skipped << " skipped; " << queue.count() << " entries in "
                << queueFile.string() << "\n";
    return everyFileImported ? handed : ExitFailed;
}

// Entries from searches get their segment list from the index service when they start.
std::optional<std::size_t> segmentCount(const QueueRecord& entry) {
    if (entry.ImportFile.empty())
        return std::nullopt;
    return SplitSegmentsField(entry.Segments).size();
}

void printQueueJson(std::ostream& out, const QueueTable& queue) {
    JsonWriter json(out);
    json.beginObject();
    json.key("entries");
    json.beginArray();
    for (const auto& row : queue.rows()) {
        const QueueRecord& entry = row.record;
        json.beginObject();
        json.member("SubjectID", entry.SubjectID);
        json.member("Subject", entry.Subject);
        json.member("FileSize", entry.FileSize);
        json.member("Status", entry.Status);
        json.member("Progress", entry.Progress);
        json.member("Filename", entry.Filename);
        json.member("NewsGroups", entry.NewsGroups);
        json.member("AvailableSegments", entry.AvailableSegments);
        json.member("TotalSegments", entry.TotalSegments);
        json.key("Segments");
        if (auto count = segmentCount(entry))
            json.value(*count);
        else
            json.null();
        json.endObject();
    }
    json.endArray();
    json.endObject();
}

int QueueCommand(CommandContext& context, CommandArgs args) {
    bool asJson = false;
    for (const auto& arg : args) {
        if (arg != "--json") {
            context.err << "tarvik-cli queue: unexpected \"" << arg << "\" (takes only --json)\n";
            return ExitError;
        }
        asJson = true;
    }
    QueueTable queue;
    if (!LoadSavedQueue(context, "queue", queue))
        return ExitError;
    if (asJson) {
        printQueueJson(context.out, queue);
        return ExitOk;
    }
    context.out << "SubjectID\tSubject\tSize (KB)\tStatus\tFilename\tGroup\tSegments\n";
    for (const auto& row : queue.rows()) {
        const QueueRecord& entry = row.record;
        auto count = segmentCount(entry);
        std::string segments = count ? std::to_string(*count) : "-";
        context.out << cell(entry.SubjectID) << '\t' << cell(entry.Subject) << '\t' << entry.FileSize << '\t'
                    << cell(entry.Status) << '\t' << cell(entry.Filename) << '\t' << cell(entry.NewsGroups)
                    << '\t' << segments << '\n';
    }
    return ExitOk;
}

const CommandRegistration importCommand(Command{
    20, "import", "[--repair] NZB...",
    "queue the files of NZB files; --repair mends files that are not well-formed", &ImportCommand});
const CommandRegistration queueCommand(Command{
    21, "queue", "[--json]", "print the saved queue, one tab-separated line per entry (--json: as JSON)",
    &QueueCommand});

} // namespace
} // namespace tarvik::cli
