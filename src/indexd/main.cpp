// tarvik-indexd: the index service of the Tarvik client, backed by an SQLite file or a PostgreSQL
// database.
#include "core/progress/TerminalProgress.h"
#include "indexd/ApiKeys.h"
#include "indexd/HeaderScanner.h"
#include "indexd/HttpService.h"
#include "indexd/NzbReader.h"
#include "indexd/PasswordHash.h"
#include "indexd/ScanConfig.h"
#include "indexd/ScanSchedule.h"
#include "indexd/store/IndexStore.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarvik::indexd;

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t kMaxPasswordBytes = 1024;

void printHelp(std::ostream& out) {
    out << "Usage: tarvik-indexd --db FILE|ADDRESS COMMAND [ARGUMENTS]\n\n"
           "The index service of the Tarvik newsgroup client. The index is an SQLite FILE, made when\n"
           "missing, or a PostgreSQL database: ADDRESS is a postgresql:// URL or libpq keywords such\n"
           "as service=NAME; its password comes from the password file or the service file.\n\n"
           "Commands:\n"
           "  serve [--listen HOST:PORT] [--max-results N] [--tls-cert FILE --tls-key FILE] [--quiet]\n"
           "        [--scan-every MINUTES --scan-config FILE]\n"
           "                             answer requests (default 127.0.0.1:8119, 500 results);\n"
           "                             port 0 picks a free port; the bound address is printed;\n"
           "                             scans the servers and groups of FILE every MINUTES\n"
           "  scan --server HOST[:PORT] [--ssl] [--ca-file FILE] [--user NAME [--password-stdin]]\n"
           "       [--connections N] [--batch N] [--compress|--no-compress] [--quiet] GROUP...\n"
           "                             index the binary posts of the groups' headers, from where\n"
           "                             the last scan of the server and group stopped; groups side\n"
           "                             by side on up to N connections; COMPRESS DEFLATE where the\n"
           "                             server offers it (over --ssl only with --compress)\n"
           "  add-user NAME PASSWORD     add an account or change its password (\"-\": read the\n"
           "                             password from the first line of standard input)\n"
           "  remove-user NAME           remove an account\n"
           "  suspend-user NAME          refuse the account's logins and key until resume-user\n"
           "  resume-user NAME           let a suspended account in again\n"
           "  set-version X.Y.Z          the latest client release that /version.txt reports\n"
           "  add-nzb FILE...            index every file of the NZB files, each NZB one release\n"
           "  api-key NAME [--renew]     make the account's key for the /api requests and print it;\n"
           "                             the index keeps only its digest, so a key is shown once:\n"
           "                             --renew replaces it with a new one\n"
           "  nzb-limit NAME N|none      at most N NZBs a day (UTC) for the account from /api\n";
}

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT".
std::optional<ListenAddress> parseListen(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    ListenAddress address;
    address.host = text.substr(0, colon);
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    auto portText = std::string_view(text).substr(colon + 1);
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), address.port);
    if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() ||
        address.port < 0 || address.port > 65535)
        return std::nullopt;
    return address;
}

bool isReleaseNumber(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part =
            std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts == 3;
}

bool parseCount(const std::string& text, long long low, long long high, long long& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() && value >= low &&
           value <= high;
}

int serve(IndexStore& database, const std::vector<std::string>& args, const std::string& location) {
    ListenAddress listen{"127.0.0.1", 8119};
    ServiceOptions options;
    long long scanMinutes = 0;
    std::string scanConfig;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& option = args[i];
        if (option == "--quiet") {
            options.logRequests = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            std::cerr << "tarvik-indexd serve: unknown option or missing value: " << option << "\n";
            return ExitUsage;
        }
        const auto& value = args[++i];
        if (option == "--listen") {
            auto parsed = parseListen(value);
            if (!parsed) {
                std::cerr << "tarvik-indexd serve: --listen needs HOST:PORT, not \"" << value << "\"\n";
                return ExitUsage;
            }
            listen = *parsed;
        } else if (option == "--max-results") {
            auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.maxResults);
            if (error != std::errc{} || end != value.data() + value.size() || options.maxResults < 1 ||
                options.maxResults > 100000) {
                std::cerr << "tarvik-indexd serve: --max-results needs a number from 1 to 100000\n";
                return ExitUsage;
            }
        } else if (option == "--tls-cert") {
            options.tlsCertificate = value;
        } else if (option == "--tls-key") {
            options.tlsKey = value;
        } else if (option == "--scan-every") {
            if (!parseCount(value, 1, 525600, scanMinutes)) {
                std::cerr << "tarvik-indexd serve: --scan-every needs minutes from 1 to 525600\n";
                return ExitUsage;
            }
        } else if (option == "--scan-config") {
            scanConfig = value;
        } else {
            std::cerr << "tarvik-indexd serve: unknown option " << option << "\n";
            return ExitUsage;
        }
    }

    if ((scanMinutes > 0) != !scanConfig.empty()) {
        std::cerr << "tarvik-indexd serve: --scan-every and --scan-config go together\n";
        return ExitUsage;
    }
    std::unique_ptr<ScanSchedule> scans;
    if (scanMinutes > 0)
        scans = std::make_unique<ScanSchedule>(location, ReadScanConfig(scanConfig),
                                               std::chrono::minutes(scanMinutes));

    // A stop request arrives as SIGINT or SIGTERM; a thread of its own turns it into Stop, since
    // nothing else may be done inside a signal handler. A client that goes away must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HttpService service(database, options);
    int port = service.Bind(listen.host, listen.port);
    std::string shownHost =
        listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
    std::cout << "Listening on " << (service.UsesTls() ? "https" : "http") << "://" << shownHost << ":"
              << port << std::endl;

    // A signal can come before the service runs, when a stop would not yet take: repeat it until
    // the service has ended.
    std::atomic<bool> ended{false};
    std::thread stopper([&service, &ended, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        while (!ended) {
            service.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    if (scans)
        scans->Start();
    service.Run();
    if (scans)
        scans->Stop();
    ended = true;
    // Run also ends without a signal (a failing socket); wake the waiting thread then.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (options.logRequests) {
        const auto logins = service.Logins();
        std::cerr << "Stopped after " << logins.digests << " password digests; " << logins.throttled
                  << " logins refused for too many failures" << std::endl;
    }
    return ExitOk;
}

int addUser(IndexStore& database, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::cerr << "tarvik-indexd add-user: give NAME and PASSWORD\n";
        return ExitUsage;
    }
    const auto& name = args[0];
    if (!IsValidAccountName(name)) {
        std::cerr << "tarvik-indexd add-user: a name has 1 to " << kMaxAccountNameBytes
                  << " printable characters without spaces or \":\"\n";
        return ExitUsage;
    }
    std::string password = args[1];
    if (password == "-") {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
    }
    if (password.size() > kMaxPasswordBytes) {
        std::cerr << "tarvik-indexd add-user: the password is longer than " << kMaxPasswordBytes
                  << " bytes\n";
        return ExitUsage;
    }
    bool created = database.PutAccount(name, HashPassword(password));
    std::cout << (created ? "Added account " : "Changed the password of ") << name << "\n";
    return ExitOk;
}

int removeUser(IndexStore& database, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "tarvik-indexd remove-user: give NAME\n";
        return ExitUsage;
    }
    if (!database.RemoveAccount(args[0])) {
        std::cerr << "tarvik-indexd remove-user: no account " << args[0] << "\n";
        return ExitFailed;
    }
    std::cout << "Removed account " << args[0] << "\n";
    return ExitOk;
}

int suspendUser(IndexStore& database, const std::vector<std::string>& args, bool suspend) {
    const char* command = suspend ? "suspend-user" : "resume-user";
    if (args.size() != 1) {
        std::cerr << "tarvik-indexd " << command << ": give NAME\n";
        return ExitUsage;
    }
    if (!database.SetSuspended(args[0], suspend)) {
        std::cerr << "tarvik-indexd " << command << ": no account " << args[0] << "\n";
        return ExitFailed;
    }
    std::cout << (suspend ? "Suspended account " : "Resumed account ") << args[0] << "\n";
    return ExitOk;
}

int setVersion(IndexStore& database, const std::vector<std::string>& args) {
    if (args.size() != 1 || !isReleaseNumber(args[0])) {
        std::cerr << "tarvik-indexd set-version: give the release as MAJOR.MINOR.BUILD, e.g. 1.0.2\n";
        return ExitUsage;
    }
    database.SetVersion(args[0]);
    std::cout << "Latest release: " << args[0] << "\n";
    return ExitOk;
}

int addNzb(IndexStore& database, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << "tarvik-indexd add-nzb: give one or more NZB files\n";
        return ExitUsage;
    }
    int result = ExitOk;
    for (const auto& path : args) {
        try {
            auto read = ReadNzbFile(path);
            for (const auto& problem : read.rejected) {
                std::cerr << path << ": skipped " << problem << "\n";
                result = ExitFailed;
            }
            if (read.files.empty())
                continue;
            // One NZB is one release, known by its first file and named as the scan would name it.
            const auto& first = read.files.front();
            ReleaseTag release{"nzb\n" + first.segments.front().messageId,
                               ReleaseOfPost(first.poster, first.subject).name};
            auto outcomes = database.AddFiles(read.files, release);
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                std::cout << (outcomes[i].added ? "Indexed " : "Already indexed ") << outcomes[i].id << ": "
                          << read.files[i].subject << "\n";
        } catch (const NzbError& error) {
            std::cerr << path << ": " << error.what() << "\n";
            result = ExitFailed;
        }
    }
    return result;
}

int apiKey(IndexStore& database, const std::vector<std::string>& args) {
    const bool renew = args.size() == 2 && args[1] == "--renew";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !renew)) {
        std::cerr << "tarvik-indexd api-key: give NAME, and --renew to replace its key\n";
        return ExitUsage;
    }
    const auto& name = args[0];
    if (!database.HasAccount(name)) {
        std::cerr << "tarvik-indexd api-key: no account " << name << "\n";
        return ExitFailed;
    }
    if (database.HasApiKey(name) && !renew) {
        std::cerr << "tarvik-indexd api-key: " << name
                  << " has a key; it was shown when it was made. --renew replaces it\n";
        return ExitFailed;
    }
    const std::string key = NewApiKey();
    database.SetApiKeyDigest(name, ApiKeyDigest(key));
    std::cout << key << "\n";
    return ExitOk;
}

int nzbLimit(IndexStore& database, const std::vector<std::string>& args) {
    long long limit = 0;
    if (args.size() != 2 || (args[1] != "none" && !parseCount(args[1], 0, 1000000000, limit))) {
        std::cerr << "tarvik-indexd nzb-limit: give NAME and a number of NZBs a day, or none\n";
        return ExitUsage;
    }
    std::optional<std::int64_t> most;
    if (args[1] != "none")
        most = limit;
    if (!database.SetDailyNzbLimit(args[0], most)) {
        std::cerr << "tarvik-indexd nzb-limit: no account " << args[0] << "\n";
        return ExitFailed;
    }
    if (most)
        std::cout << args[0] << " may fetch " << *most << " NZBs a day\n";
    else
        std::cout << args[0] << " may fetch any number of NZBs\n";
    return ExitOk;
}

// The scan's progress on standard error: a bar per group being read and one for the whole on a
// terminal, a line per group done in a log, the summary alone with --quiet.
class ScanDisplay {
public:
    ScanDisplay(const std::vector<std::string>& groups, bool quiet)
        : progress_(
              std::cerr, tarvik::ProgressModeFor(STDERR_FILENO, quiet),
              [] { return tarvik::TerminalWidth(STDERR_FILENO); }, tarvik::ProgressClock::now(), "groups",
              "articles") {
        for (const auto& group : groups) {
            tarvik::ProgressItem item;
            item.key = item.name = group;
            items_.push_back(std::move(item));
        }
        progress_.show(items_, tarvik::ProgressClock::now());
    }

    // The scanner calls these one at a time.
    void Progress(const ScanProgress& progress) {
        if (auto* item = find(progress.group)) {
            item->state = tarvik::ProgressItem::State::Running;
            item->doneBytes = progress.articlesDone;
            item->totalBytes = progress.articlesToDo;
            show(false);
        }
    }
    void Ended(const GroupScanResult& result) {
        if (auto* item = find(result.group)) {
            item->state = tarvik::ProgressItem::State::Finished;
            item->outcome = result.ok ? "done" : "FAILED: " + result.error;
            if (result.ok)
                item->doneBytes = item->totalBytes;
            show(true);
        }
    }
    void Finish() { progress_.finish(items_, tarvik::ProgressClock::now()); }

private:
    tarvik::ProgressItem* find(const std::string& group) {
        auto found =
            std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return item.key == group; });
        return found == items_.end() ? nullptr : &*found;
    }
    // A redraw about ten times a second is what an eye follows; batches may end far more often.
    void show(bool always) {
        const auto now = tarvik::ProgressClock::now();
        if (!always && now - shown_ < std::chrono::milliseconds(100))
            return;
        shown_ = now;
        progress_.show(items_, now);
    }

    tarvik::TerminalProgress progress_;
    std::vector<tarvik::ProgressItem> items_;
    tarvik::ProgressClock::time_point shown_{};
};

int scan(IndexStore& database, const std::vector<std::string>& args, const std::string&) {
    tarvik::NntpServer server;
    std::string address;
    bool passwordFromInput = false;
    bool portGiven = false;
    bool quiet = false;
    ScanOptions options;
    std::optional<ScanCompression> compression;
    std::vector<std::string> groups;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& option = args[i];
        if (option == "--ssl") {
            server.tls = true;
            continue;
        }
        if (option == "--quiet") {
            quiet = true;
            continue;
        }
        if (option == "--compress" || option == "--no-compress") {
            const auto asked = option == "--compress" ? ScanCompression::Always : ScanCompression::Never;
            if (compression && *compression != asked) {
                std::cerr << "tarvik-indexd scan: give --compress or --no-compress, not both\n";
                return ExitUsage;
            }
            compression = asked;
            continue;
        }
        if (option == "--password-stdin") {
            passwordFromInput = true;
            continue;
        }
        if (option.rfind("--", 0) != 0) {
            if (std::find(groups.begin(), groups.end(), option) == groups.end())
                groups.push_back(option);
            continue;
        }
        if (option == "--password") {
            std::cerr << "tarvik-indexd scan: a password on the command line shows in the process list; "
                         "give it with --password-stdin\n";
            return ExitUsage;
        }
        if (i + 1 >= args.size()) {
            std::cerr << "tarvik-indexd scan: unknown option or missing value: " << option << "\n";
            return ExitUsage;
        }
        const auto& value = args[++i];
        long long batch = 0;
        if (option == "--server") {
            address = value;
            int port = 0;
            if (!ParseServerAddress(value, server.host, port)) {
                std::cerr << "tarvik-indexd scan: --server needs HOST or HOST:PORT, not \"" << value
                          << "\"\n";
                return ExitUsage;
            }
            portGiven = port != 0;
            if (portGiven)
                server.port = port;
        } else if (option == "--ca-file") {
            server.caFile = value;
        } else if (option == "--user") {
            server.username = value;
        } else if (option == "--connections") {
            long long connections = 0;
            if (!parseCount(value, 1, kMaxScanConnections, connections)) {
                std::cerr << "tarvik-indexd scan: --connections needs a number from 1 to "
                          << kMaxScanConnections << "\n";
                return ExitUsage;
            }
            options.connections = static_cast<int>(connections);
        } else if (option == "--batch") {
            if (!parseCount(value, 1, 1000000, batch)) {
                std::cerr << "tarvik-indexd scan: --batch needs a number from 1 to 1000000\n";
                return ExitUsage;
            }
            options.batchArticles = batch;
        } else {
            std::cerr << "tarvik-indexd scan: unknown option " << option << "\n";
            return ExitUsage;
        }
    }
    if (address.empty() || groups.empty()) {
        std::cerr << "tarvik-indexd scan: give --server HOST[:PORT] and one or more groups\n";
        return ExitUsage;
    }
    for (const auto& group : groups)
        if (!IsValidGroupName(group)) {
            std::cerr << "tarvik-indexd scan: \"" << group << "\" is not a newsgroup name\n";
            return ExitUsage;
        }
    if (passwordFromInput && server.username.empty()) {
        std::cerr << "tarvik-indexd scan: --password-stdin needs --user\n";
        return ExitUsage;
    }
    if (!portGiven)
        server.port = server.tls ? 563 : 119;
    if (passwordFromInput) {
        std::getline(std::cin, server.password);
        if (!server.password.empty() && server.password.back() == '\r')
            server.password.pop_back();
    }

    if (compression)
        options.compression = *compression;

    ScanDisplay display(groups, quiet);
    options.onProgress = [&display](const ScanProgress& progress) { display.Progress(progress); };
    options.onGroupEnded = [&display](const GroupScanResult& result) { display.Ended(result); };
    HeaderScanner scanner(database, server, options);
    auto results = scanner.Scan(groups);
    display.Finish();
    int exit = ExitOk;
    for (const auto& result : results) {
        std::cout << DescribeScan(result) << std::endl;
        if (!result.ok)
            exit = ExitFailed;
    }
    return exit;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    using Handler = int (*)(IndexStore&, const std::vector<std::string>&, const std::string&);
    const std::pair<const char*, Handler> commands[] = {
        {"serve", serve},
        {"scan", scan},
        {"add-user",
         [](IndexStore& d, const std::vector<std::string>& a, const std::string&) { return addUser(d, a); }},
        {"remove-user", [](IndexStore& d, const std::vector<std::string>& a,
                           const std::string&) { return removeUser(d, a); }},
        {"suspend-user", [](IndexStore& d, const std::vector<std::string>& a,
                            const std::string&) { return suspendUser(d, a, true); }},
        {"resume-user", [](IndexStore& d, const std::vector<std::string>& a,
                           const std::string&) { return suspendUser(d, a, false); }},
        {"set-version", [](IndexStore& d, const std::vector<std::string>& a,
                           const std::string&) { return setVersion(d, a); }},
        {"add-nzb",
         [](IndexStore& d, const std::vector<std::string>& a, const std::string&) { return addNzb(d, a); }},
        {"api-key",
         [](IndexStore& d, const std::vector<std::string>& a, const std::string&) { return apiKey(d, a); }},
        {"nzb-limit",
         [](IndexStore& d, const std::vector<std::string>& a, const std::string&) { return nzbLimit(d, a); }},
    };
    std::optional<std::string> databasePath;
    std::size_t next = 0;
    for (; next < args.size(); ++next) {
        if (args[next] == "--help" || args[next] == "-h") {
            printHelp(std::cout);
            return ExitOk;
        }
        // For the shell's completion, which thus never lists a command the program lacks.
        if (args[next] == "--list-commands") {
            for (const auto& command : commands)
                std::cout << command.first << "\n";
            return ExitOk;
        }
        if (args[next] != "--db")
            break;
        if (next + 1 >= args.size()) {
            std::cerr << "tarvik-indexd: --db needs a file or a PostgreSQL address\n";
            return ExitUsage;
        }
        databasePath = args[++next];
        if (HoldsPassword(*databasePath)) {
            std::cerr << "tarvik-indexd: a password in --db shows in the process list; put it in the "
                         "password file (~/.pgpass or PGPASSFILE) or the service file instead\n";
            return ExitUsage;
        }
    }
    if (next >= args.size() || !databasePath) {
        printHelp(std::cerr);
        return ExitUsage;
    }
    const std::string command = args[next];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next) + 1, args.end());
    for (const auto& [name, handler] : commands) {
        if (command != name)
            continue;
        try {
            auto database = OpenIndexStore(*databasePath);
            return handler(*database, rest, *databasePath);
        } catch (const std::exception& error) {
            std::cerr << "tarvik-indexd: " << error.what() << "\n";
            return ExitFailed;
        }
    }
    std::cerr << "tarvik-indexd: unknown command \"" << command << "\" (see --help)\n";
    return ExitUsage;
}
