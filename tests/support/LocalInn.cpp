#include "support/LocalInn.h"

#include "core/Settings.h"
#include "support/CliRunner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

} // namespace

bool LocalInnRunning() {
    return listening(InnReaderPort) && listening(InnAuthReaderPort);
}

std::string PostFilesToLocalInn(const std::filesystem::path& folder, int files, int size) {
    auto posted =
        RunProgram("/usr/bin/python3", {std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py", "--out",
                                        folder.string(), "--files", std::to_string(files), "--size",
                                        std::to_string(size), "--port", std::to_string(InnReaderPort)});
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
