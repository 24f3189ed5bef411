/*
 * Checks for the local news server and prepares tests to use it. A port counts as up when a
 * loopback connect to it succeeds. Posting runs the project's Python poster script against the
 * anonymous reader port. UseLocalInn rewrites the first server entry of a client settings file to
 * point at the authenticating port with the fixed account.
 */
#include "support/LocalInn.h"

#include "core/settings/Settings.h"
#include "support/CliRunner.h"
#include "support/Loopback.h"

#include <unistd.h>

namespace tarvik::test {
namespace {

bool Listening(int port) {
    // The socket is closed again at once; only whether the connect succeeded matters.
    int fd = ConnectToLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

} // namespace

bool LocalInnRunning() {
    return Listening(InnReaderPort) && Listening(InnAuthReaderPort);
}

std::string PostFilesToLocalInn(const std::filesystem::path& folder, int files, int size) {
    auto posted =
        RunProgram("/usr/bin/python3", {std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py", "--out",
                                        folder.string(), "--files", std::to_string(files), "--size",
                                        std::to_string(size), "--port", std::to_string(InnReaderPort)});
    // An empty string means success; otherwise the script's standard output and standard error are
    // joined for the failure message.
    return posted.exitCode == 0 ? std::string() : posted.out + posted.err;
}

void UseLocalInn(const std::filesystem::path& settingsFile, int connections) {
    SettingsStore store(settingsFile);
    auto& server = store.settings().Servers[0];
    server.Hostname = "127.0.0.1";
    server.Port = InnAuthReaderPort;
    server.Auth = true;
    server.Username = InnUser;
    server.Password = InnPassword;
    server.Connect = connections;
    store.SaveSettings();
}

} // namespace tarvik::test
