// COMPRESS DEFLATE on a client connection, against a small server on loopback that speaks it with
// zlib of its own (inflating the client's commands, deflating its answers) and shows on demand
// what a real server does only by accident: refusals, a login asked for after compression, data
// that does not inflate, a compressed stream that ends. The real server is in
// NntpCompressLocalInnTest.cpp.
#include "nntp/NntpClient.h"

#include "nntp/NntpErrors.h"
#include "nntp/NntpOverview.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// How the server meets COMPRESS and what it does after it.
struct ServerScript {
    bool offered = true; // CAPABILITIES lists "COMPRESS DEFLATE"
    int compressReply = 206;
    // "AUTHINFO USER" is offered, and every command but MODE READER and CAPABILITIES is answered
    // 480 until a login.
    bool askLogin = false;
    enum class After { Serve, AskLogin, Garbage, EndStream } after = After::Serve;
};

// The overview of "alt.test": enough lines that the answer crosses every buffer on the way.
constexpr int kOverviewLines = 6000;
std::string OverviewText(int n) {
    return std::to_string(n) + "\t\"file" + std::to_string(n % 97) + ".rar\" yEnc (" +
           std::to_string(n % 50 + 1) + "/50)\tposter <p@example>\tSun, 13 Dec 2026 12:00:00 +0000\t<part" +
           std::to_string(n) + "@example>\t\t768000\t6000\tXref: test alt.test:" + std::to_string(n);
}

class CompressingServer {
public:
    explicit CompressingServer(ServerScript script) : script_(script), listener_(test::ListenOnLoopback(4)) {
        thread_ = std::thread([this] { run(); });
    }
    ~CompressingServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_.fd);
    }
    int port() const { return listener_.port; }
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // The bytes sent compressed, against what they hold.
    std::size_t sentWire() const { return sentWire_; }
    std::size_t sentPlain() const { return sentPlain_; }

private:
    void run() {
        int fd = -1;
        while (!stopping_ && fd < 0)
            fd = test::AcceptWithin(listener_.fd, 50ms);
        if (fd < 0)
            return;
        serve(fd);
        ::close(fd);
    }

    void serve(int fd) {
        z_stream in{}, out{};
        inflateInit2(&in, -15);
        deflateInit2(&out, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        send(fd, out, "200 compressing test server\r\n");
        std::string pending; // received and not yet a whole line, inflated when compressed
        bool loggedIn = false;
        char buffer[4096];
        while (!stopping_) {
            auto end = pending.find("\r\n");
            if (end == std::string::npos) {
                ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0)
                    break;
                if (got < 0) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                if (!compressing_) {
                    pending.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                in.next_in = reinterpret_cast<Bytef*>(buffer);
                in.avail_in = static_cast<uInt>(got);
                bool broken = false;
                do {
                    char plain[4096];
                    in.next_out = reinterpret_cast<Bytef*>(plain);
                    in.avail_out = sizeof plain;
                    broken = inflate(&in, Z_SYNC_FLUSH) < 0;
                    pending.append(plain, sizeof plain - in.avail_out);
                } while (!broken && in.avail_out == 0);
                if (broken)
                    break;
                continue;
            }
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            if (!answer(fd, out, line, loggedIn))
                break;
        }
        inflateEnd(&in);
        deflateEnd(&out);
    }

    // False: the connection ends.
    bool answer(int fd, z_stream& out, const std::string& line, bool& loggedIn) {
        if (line == "QUIT") {
            send(fd, out, "205 bye\r\n");
            return false;
        }
        if (line.rfind("AUTHINFO USER ", 0) == 0)
            return send(fd, out, "381 password\r\n");
        if (line.rfind("AUTHINFO PASS ", 0) == 0) {
            loggedIn = true;
            return send(fd, out, "281 welcome\r\n");
        }
        if (line == "CAPABILITIES") {
            std::string list = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nOVER\r\n";
            if (script_.askLogin && !loggedIn)
                list += "AUTHINFO USER\r\n";
            if (script_.offered && !compressing_)
                list += "COMPRESS DEFLATE SHRINK\r\n";
            return send(fd, out, list + ".\r\n");
        }
        if (line == "MODE READER")
            return send(fd, out, "200 reader\r\n");
        if (script_.askLogin && !loggedIn)
            return send(fd, out, "480 login first\r\n");
        if (line == "COMPRESS DEFLATE") {
            if (script_.compressReply != 206)
                return send(fd, out, std::to_string(script_.compressReply) + " not now\r\n");
            send(fd, out, "206 Compression active\r\n");
            compressing_ = true;
            return true;
        }
        if (compressing_ && script_.after != ServerScript::After::Serve)
            return misbehave(fd, out);
        if (line == "GROUP alt.test")
            return send(fd, out,
                        "211 " + std::to_string(kOverviewLines) + " 1 " + std::to_string(kOverviewLines) +
                            " alt.test\r\n");
        if (line == "LIST OVERVIEW.FMT")
            return send(fd, out,
                        "215 order of fields\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n"
                        ":bytes\r\n:lines\r\nXref:full\r\n.\r\n");
        if (line == "OVER 1-" + std::to_string(kOverviewLines)) {
            std::string answer = "224 overview follows\r\n";
            for (int n = 1; n <= kOverviewLines; ++n)
                answer += OverviewText(n) + "\r\n";
            return send(fd, out, answer + ".\r\n");
        }
        return send(fd, out, "500 what?\r\n");
    }

    bool misbehave(int fd, z_stream& out) {
        switch (script_.after) {
        case ServerScript::After::AskLogin:
            return send(fd, out, "480 login first\r\n");
        case ServerScript::After::Garbage: {
            // A raw deflate block of type 3, which does not exist.
            const char garbage[] = "\xff\xff\xff\xff\xff\xff\xff\xff";
            return sendRaw(fd, std::string_view(garbage, sizeof garbage - 1));
        }
        case ServerScript::After::EndStream: {
            // A whole reply, then the end of the deflate stream.
            unsigned char chunk[256];
            std::string reply = "211 1 1 1 alt.test\r\n";
            out.next_in = reinterpret_cast<Bytef*>(reply.data());
            out.avail_in = static_cast<uInt>(reply.size());
            out.next_out = chunk;
            out.avail_out = sizeof chunk;
            deflate(&out, Z_FINISH);
            return sendRaw(fd,
                           std::string_view(reinterpret_cast<char*>(chunk), sizeof chunk - out.avail_out));
        }
        case ServerScript::After::Serve:
            break;
        }
        return false;
    }

    bool send(int fd, z_stream& out, std::string text) {
        if (!compressing_)
            return sendRaw(fd, text);
        sentPlain_ += text.size();
        std::string wire;
        unsigned char chunk[16384];
        out.next_in = reinterpret_cast<Bytef*>(text.data());
        out.avail_in = static_cast<uInt>(text.size());
        do {
            out.next_out = chunk;
            out.avail_out = sizeof chunk;
            deflate(&out, Z_SYNC_FLUSH);
            wire.append(reinterpret_cast<char*>(chunk), sizeof chunk - out.avail_out);
        } while (out.avail_out == 0);
        sentWire_ += wire.size();
        return sendRaw(fd, wire);
    }

    static bool sendRaw(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    ServerScript script_;
    test::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    bool compressing_ = false; // the server thread's own
    std::atomic<std::size_t> sentWire_{0};
    std::atomic<std::size_t> sentPlain_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

NntpServer At(const CompressingServer& server, const std::string& user = {}) {
    NntpServer settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.username = user;
    settings.password = user.empty() ? "" : "secret";
    return settings;
}

// A failure shows within a few seconds rather than as a test that hangs.
NntpTimeouts ShortLimits() {
    NntpTimeouts limits;
    limits.connect = 5s;
    limits.read = 5s;
    return limits;
}

TEST(NntpCompress, OverviewsAndCommandsGoThroughDeflateBothWays) {
    CompressingServer server({});
    NntpClient client(At(server), ShortLimits());
    client.connect();
    ASSERT_TRUE(client.startCompression());
    ASSERT_TRUE(client.lastReply());
    EXPECT_EQ(client.lastReply()->code, 206);
    EXPECT_TRUE(client.compressed());

    OverviewReader reader(client);
    reader.readFormat();
    auto range = reader.selectGroup("alt.test");
    EXPECT_EQ(range.high, kOverviewLines);
    int seen = 0;
    bool inOrder = true;
    reader.fetch(1, kOverviewLines, [&](const OverviewLine& line) {
        ++seen;
        inOrder = inOrder && line.valid && line.number == seen &&
                  line.messageId == "<part" + std::to_string(seen) + "@example>";
    });
    EXPECT_EQ(seen, kOverviewLines);
    EXPECT_TRUE(inOrder);

    // The server read the commands after COMPRESS through its inflater.
    auto commands = server.commands();
    const std::vector<std::string> expected = {
        "MODE READER",       "CAPABILITIES",   "COMPRESS DEFLATE",
        "LIST OVERVIEW.FMT", "GROUP alt.test", "OVER 1-" + std::to_string(kOverviewLines)};
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(client.inflatedBytesIn(), server.sentPlain());
    EXPECT_EQ(client.compressedBytesIn(), server.sentWire());
    EXPECT_LT(client.compressedBytesIn() * 3, client.inflatedBytesIn());
    client.quit();
}

TEST(NntpCompress, AConnectionThatIsNotCompressedGoesOnAsItWas) {
    struct Case {
        const char* what;
        bool offered;
        int reply;
        bool compressSent;
    };
    const Case cases[] = {
        {"not offered", false, 206, false},
        {"unable to activate", true, 403, true},
        {"already active", true, 502, true},
        {"algorithm not supported", true, 503, true},
    };
    for (const auto& c : cases) {
        ServerScript script;
        script.offered = c.offered;
        script.compressReply = c.reply;
        CompressingServer server(script);
        NntpClient client(At(server), ShortLimits());
        client.connect();
        EXPECT_FALSE(client.startCompression()) << c.what;
        EXPECT_FALSE(client.compressed()) << c.what;
        if (c.compressSent) {
            ASSERT_TRUE(client.lastReply()) << c.what;
            EXPECT_EQ(client.lastReply()->code, c.reply) << c.what;
        }
        OverviewReader reader(client);
        EXPECT_EQ(reader.selectGroup("alt.test").high, kOverviewLines) << c.what;
        auto commands = server.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "COMPRESS DEFLATE"), c.compressSent ? 1 : 0)
            << c.what;
        EXPECT_EQ(commands.back(), "GROUP alt.test") << c.what;
    }
}

TEST(NntpCompress, TheLoginComesBeforeCompressionAndNeverAfterIt) {
    ServerScript login;
    login.askLogin = true;
    {
        CompressingServer server(login);
        NntpClient client(At(server, "reader"), ShortLimits());
        client.connect();
        ASSERT_TRUE(client.startCompression());
        OverviewReader reader(client);
        EXPECT_EQ(reader.selectGroup("alt.test").high, kOverviewLines);
        const std::vector<std::string> expected = {
            "MODE READER",  "CAPABILITIES",     "AUTHINFO USER reader", "AUTHINFO PASS secret",
            "CAPABILITIES", "COMPRESS DEFLATE", "GROUP alt.test"};
        EXPECT_EQ(server.commands(), expected);
    }
    // A server that asks for a login only once compressed gets none: the command fails with its
    // answer.
    ServerScript late;
    late.after = ServerScript::After::AskLogin;
    CompressingServer server(late);
    NntpClient client(At(server, "reader"), ShortLimits());
    client.connect();
    ASSERT_TRUE(client.startCompression());
    OverviewReader reader(client);
    try {
        reader.selectGroup("alt.test");
        ADD_FAILURE() << "a group was selected without the login the server asked for";
    } catch (const NntpReplyError& error) {
        EXPECT_EQ(error.code(), 480);
    }
    for (const auto& command : server.commands())
        EXPECT_EQ(command.rfind("AUTHINFO", 0), std::string::npos) << command;
}

TEST(NntpCompress, DataThatDoesNotInflateOrAStreamThatEndsClosesTheConnectionWithAClearError) {
    struct Case {
        ServerScript::After after;
        const char* error;
    };
    const Case cases[] = {
        {ServerScript::After::Garbage, "The server's compressed data is damaged (invalid block type)"},
        {ServerScript::After::EndStream, "The server ended its compressed stream"},
    };
    for (const auto& c : cases) {
        ServerScript script;
        script.after = c.after;
        CompressingServer server(script);
        NntpClient client(At(server), ShortLimits());
        client.connect();
        ASSERT_TRUE(client.startCompression());
        OverviewReader reader(client);
        try {
            // The reply of a stream that ends is whole; the next command finds the end.
            reader.selectGroup("alt.test");
            reader.selectGroup("alt.test");
            ADD_FAILURE() << c.error;
        } catch (const NntpTimeout& error) {
            ADD_FAILURE() << "waited for data that cannot come: " << error.what();
        } catch (const NntpConnectionError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_FALSE(client.connected()) << c.error;
        EXPECT_FALSE(client.compressed()) << c.error;
    }
}

} // namespace
} // namespace tarvik
