// What a news server sends, in two forms chosen by the first byte:
// - a multi-line answer cut into pieces of sizes taken from the input, through the dot-unstuffer,
//   compared with a plain line-by-line reading of the same bytes;
// - a whole conversation: a server on loopback sends the input as its every reply and body, and the
//   client connects, selects a group, fetches bodies and keeps alive as the download worker does.
#include "FuzzInput.h"

#include "nntp/BodySink.h"
#include "nntp/DotUnstuffer.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"
#include "nntp/NntpReply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace tarvik;

namespace {

// The data before the terminating line, and the bytes up to its end; nullopt without one.
struct Unstuffed {
    std::string body;
    std::size_t consumed = 0;
};
std::optional<Unstuffed> UnstuffByLines(std::string_view data) {
    Unstuffed result;
    std::size_t pos = 0;
    for (;;) {
        auto end = data.find("\r\n", pos);
        if (end == std::string_view::npos)
            return std::nullopt;
        auto line = data.substr(pos, end + 2 - pos);
        pos = end + 2;
        if (line == ".\r\n") {
            result.consumed = pos;
            return result;
        }
        if (line.starts_with(".."))
            line.remove_prefix(1);
        result.body += line;
    }
}

void CheckUnstuffer(fuzz::FuzzInput& in) {
    std::vector<std::size_t> pieces;
    for (std::size_t n = in.byte() % 8; n > 0; --n)
        pieces.push_back(1 + in.byte() % 32);
    std::string data(in.rest());
    auto expected = UnstuffByLines(data);

    DotUnstuffer unstuffer;
    StringBodySink sink;
    std::string buffer = data; // unstuffed in place
    std::size_t pos = 0;
    std::size_t piece = 0;
    while (pos < buffer.size() && !unstuffer.finished()) {
        std::size_t length = pieces.empty() ? buffer.size() - pos : pieces[piece++ % pieces.size()];
        length = std::min(length, buffer.size() - pos);
        std::size_t used = unstuffer.feed(buffer.data() + pos, length, sink);
        if (used > length)
            std::abort();
        pos += used;
        if (used < length && !unstuffer.finished())
            std::abort(); // bytes are left only after the terminating line
    }
    if (unstuffer.finished() != expected.has_value()) {
        std::fprintf(stderr, "terminating line found by one reading only\n");
        std::abort();
    }
    if (expected && (sink.body() != expected->body || pos != expected->consumed)) {
        std::fprintf(stderr, "unstuffed body differs\n");
        std::abort();
    }
    NntpReply reply;
    auto lineEnd = data.find('\n');
    if (NntpReply::Parse(data.substr(0, lineEnd == std::string::npos ? data.size() : lineEnd), reply) &&
        (reply.code < 0 || reply.code > 999))
        std::abort();
}

// A news server on loopback that answers every connection with the script and then waits for the
// client to hang up, so that nothing it sent is lost to a reset.
class ScriptedServer {
public:
    ScriptedServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }
    void setScript(std::string script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

private:
    void serve() {
        for (;;) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string script;
            {
                std::lock_guard lock(mutex_);
                script = script_;
            }
            std::size_t sent = 0;
            while (sent < script.size()) {
                auto n = send(connection, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            shutdown(connection, SHUT_WR);
            char drain[4096];
            while (recv(connection, drain, sizeof drain, 0) > 0) {
            }
            close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string script_;
};

void RunConversation(fuzz::FuzzInput& in) {
    static ScriptedServer server;
    bool login = in.byte() & 1;
    server.setScript(std::string(in.rest()));

    NntpServer settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    if (login) {
        settings.username = "reader";
        settings.password = "secret";
    }
    NntpTimeouts timeouts;
    timeouts.connect = std::chrono::milliseconds(2000);
    timeouts.read = std::chrono::milliseconds(2000);
    NntpClient client(settings, timeouts);
    try {
        client.connect();
        client.selectGroup("alt.binaries.test");
        StringBodySink body;
        client.fetchBody("part1of2.abc@example", body);
        client.keepAlive();
        client.fetchBody("part2of2.abc@example", body);
        (void)client.sendCommand("DATE");
        client.quit();
    } catch (const NntpError&) {
    }
    (void)client.lastReplyText();
    client.disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    if (in.byte() % 4 == 0)
        RunConversation(in);
    else
        CheckUnstuffer(in);
    return 0;
}
