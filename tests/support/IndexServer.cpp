/*
 * Drives the real tarvik-indexd for tests. The constructor picks the database location, spawns the
 * serve command with its output sent to files in the temporary folder, and polls the stdout file
 * until the listening line appears; url_ and port_ come from that line. Other commands, such as
 * add-user and add-nzb, run as separate processes against the same --db location while the service
 * runs. stop() and kill() reap the service and set pid_ to -1, so the stop() in the destructor
 * does nothing a second time.
 */
#include "support/IndexServer.h"

#include "core/settings/Settings.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvik::test {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr std::string_view kListening = "Listening on ";

std::string indexdProgram() {
    return BuiltProgram("src/tarvik-indexd");
}

} // namespace

void WriteClientSettings(const std::filesystem::path& settingsFile, const std::string& serviceUrl,
                         const std::string& userName, const std::string& password) {
    // The parent folder is created first, so that the save has somewhere to write in a fresh
    // profile.
    std::filesystem::create_directories(settingsFile.parent_path());
    SettingsStore store(settingsFile);
    store.settings().ServiceURL = serviceUrl;
    store.settings().Username = userName;
    store.settings().Password = password;
    store.SaveSettings();
}

IndexServer::IndexServer() : IndexServer(Options{}) {}

// database_ is built from folder_, so folder_ must stay declared before it in the class. location_
// starts as the SQLite file path and is replaced below for a given database or a PostgreSQL store.
IndexServer::IndexServer(Options options) : database_(folder_ / "index.db"), location_(database_.string()) {
    if (!options.database.empty()) {
        location_ = options.database;
    } else if (options.store == StoreKind::Postgres) {
        // Returning here leaves pid_ at -1, so running() is false and stop() does nothing.
        if (MissingStore(options.store))
            return;
        postgres_ = std::make_unique<PostgresDatabase>();
        location_ = postgres_->address();
    }
    std::vector<std::string> args = {
        indexdProgram(), "--db", location_, "serve", "--listen", "127.0.0.1:" + std::to_string(options.port)};
    if (options.maxResults > 0) {
        args.push_back("--max-results");
        args.push_back(std::to_string(options.maxResults));
    }
    if (!options.tlsCertificate.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tlsCertificate, "--tls-key", options.tlsKey});
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Output goes to files: a pipe that nobody reads would stall the service once full.
    auto out = (folder_ / "stdout.txt").string();
    auto err = (folder_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int spawned = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }

    // Checks every 10 ms, for up to 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (true) {
        auto printed = ReadFileOrEmpty(folder_ / "stdout.txt");
        auto at = printed.find(kListening);
        auto end = at == std::string::npos ? std::string::npos : printed.find('\n', at);
        if (end != std::string::npos) {
            url_ = printed.substr(at + kListening.size(), end - at - kListening.size());
            port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
            return;
        }
        int status = 0;
        // A service that already exited is reaped here. Setting pid_ to -1 keeps stop() from
        // signalling a pid that is gone.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("tarvik-indexd ended before it listened: " + log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when a constructor throws, so the child is stopped here
            // before throwing.
            stop();
            throw std::runtime_error("tarvik-indexd did not listen in time: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

IndexServer::~IndexServer() {
    stop();
}

void IndexServer::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

int IndexServer::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    bool killed = false;
    // waitpid with WNOHANG returns 0 while the child still runs.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // The exit code is reported only for a normal exit that needed no SIGKILL; an end by a signal
    // also gives -1.
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IndexServer::storedBytes() const {
    if (postgres_)
        return postgres_->dump();
    // SQLite keeps committed changes in the "-wal" file until they are checkpointed, so both files
    // are read to cover everything stored.
    return ReadFileOrEmpty(database_) + ReadFileOrEmpty(database_.string() + "-wal");
}

std::string IndexServer::log() const {
    return ReadFileOrEmpty(folder_.path() / "stderr.txt");
}

CliResult IndexServer::run(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> all = {"--db", location_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(indexdProgram(), all, input);
}

namespace {

void mustSucceed(const CliResult& result, const std::string& what) {
    if (result.exitCode != 0)
        throw std::runtime_error("tarvik-indexd " + what + " failed (" + std::to_string(result.exitCode) +
                                 "): " + result.err);
}

} // namespace

void IndexServer::addUser(const std::string& name, const std::string& password) {
    // The password goes through standard input, as an operator would pass a secret.
    mustSucceed(run({"add-user", name, "-"}, password + "\n"), "add-user");
}

void IndexServer::removeUser(const std::string& name) {
    mustSucceed(run({"remove-user", name}), "remove-user");
}

void IndexServer::setVersion(const std::string& version) {
    mustSucceed(run({"set-version", version}), "set-version");
}

std::vector<std::int32_t> IndexServer::addNzb(const std::string& nzbText) {
    // nzbCount_ gives each NZB its own file: nzb-1.nzb, nzb-2.nzb, and so on.
    auto file = folder_.write("nzb-" + std::to_string(++nzbCount_) + ".nzb", nzbText);
    auto result = run({"add-nzb", file.string()});
    mustSucceed(result, "add-nzb");
    std::vector<std::int32_t> ids;
    std::size_t at = 0;
    // Each integer that follows "ndexed " in the command's output becomes one id, in the order
    // printed.
    while ((at = result.out.find("ndexed ", at)) != std::string::npos) {
        at += 7;
        ids.push_back(std::stoi(result.out.substr(at)));
    }
    return ids;
}

} // namespace tarvik::test
