// A connection to one news server and the exchanges the download engine uses on it: opening with
// reader mode, authentication whenever the server asks for it, keep-alive, group selection,
// article bodies streamed into a sink, closing, and the server's last reply for status texts. The
// header scan may also turn on compression (COMPRESS DEFLATE); nothing else does.
//
// One thread at a time uses a client. Only abort(), clearAbort() and abortRequested() may be
// called from any thread. A failed call throws an NntpError: NntpReplyError for an answer the
// exchange does not accept (the connection stays open), NntpConnectionError when the connection
// broke, timed out or could not be made (the connection is then closed), NntpAborted after an
// abort. A sink that throws closes the connection and its exception passes through.
#pragma once

#include "nntp/BodySink.h"
#include "nntp/NetStream.h"
#include "nntp/NntpLoginGate.h"
#include "nntp/NntpReply.h"
#include "nntp/NntpServer.h"
#include "nntp/NntpTimeouts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class DeflateStream;

inline constexpr std::size_t kNntpReceiveBufferSize = 256 * 1024;

// The system's own text for a server that refuses the connection in its greeting.
inline constexpr const char* kConnectionRefusedText = "Connection explicitly refused by NNTP server.";

class NntpClient {
public:
    // `loginGate`, when given, is shared by every client of the same server and account: see
    // NntpLoginGate.
    explicit NntpClient(NntpServer server, NntpTimeouts timeouts = {},
                        std::shared_ptr<NntpLoginGate> loginGate = nullptr);
    ~NntpClient(); // drops the connection without a farewell
    NntpClient(const NntpClient&) = delete;
    NntpClient& operator=(const NntpClient&) = delete;

    const NntpServer& server() const { return server_; }

    // Drops any open connection, connects, reads the greeting and sends "MODE READER" (any reply
    // is accepted, after authentication if the server asks for it). A greeting 502 fails with
    // kConnectionRefusedText, a greeting 400 (service unavailable) with the reply. On failure the
    // connection is closed.
    void connect();
    // True while the connection is open and the server has not closed it.
    bool connected() const;
    // Sends "Quit", reads the answer if one comes, and closes; never fails.
    void quit();
    // Closes the connection without a farewell.
    void disconnect();

    // Compression of the connection both ways (RFC 8054), for exchanges whose answers are long text
    // (overviews): when CAPABILITIES lists "COMPRESS DEFLATE", sends "COMPRESS DEFLATE" and, on
    // 206, reads and writes raw deflate from then on. A client with a user name logs in first when
    // the server offers "AUTHINFO USER", since no login may follow compression; once compressed, a
    // server that asks for a login (480) gets none and the command fails with that reply. Any other
    // reply to COMPRESS, or a server that does not offer it, leaves the connection uncompressed.
    // Returns whether the connection is compressed now; lastReply() holds the reply to COMPRESS
    // when it was sent. Failures as for any exchange.
    bool startCompression();
    bool compressed() const;
    // Bytes of answers received on this connection since compression began, as sent and after
    // inflating; both 0 without compression.
    std::uint64_t compressedBytesIn() const;
    std::uint64_t inflatedBytesIn() const;

    // Sends "HELP" and discards the help text; any reply code is accepted.
    void keepAlive();
    // "Group " + the name; anything but 211 fails.
    void selectGroup(std::string_view group);
    // "BODY <" + the message-id + ">". On 222 the body goes to `sink` with the stuffing dots
    // removed and every line end kept as CR LF, and the result is true. On 430 (no such article)
    // the result is false and the sink is not touched. Any other reply fails.
    bool fetchBody(std::string_view messageId, BodySink& sink);

    // Pipelining: "BODY <id>" for each message-id, sent together without waiting for any reply
    // (the server answers them in order). Ids with a line break or NUL are refused before anything
    // is sent.
    void requestBodies(const std::vector<std::string_view>& messageIds);
    // The answer to the oldest body request not yet answered, as fetchBody takes it: 222 and the
    // body into `sink` (true), 430 (false), anything else an NntpReplyError. A reply that asks for a
    // login fails too: commands already on their way would be answered alike, so the caller drops
    // the connection and asks again without pipelining.
    bool receiveBody(BodySink& sink);
    // Body requests sent and not yet answered; 0 once the connection is closed. Other exchanges
    // fail while any are due.
    std::size_t pendingBodies() const { return stream_.isOpen() ? pendingBodies_ : 0; }

    // Sends one command line (without its line end; a line break inside fails the call before
    // anything is sent) and returns the reply, whatever its code.
    // When the server answers 480 or 450 and the client has a user name, it logs in with
    // "AUTHINFO USER" and "AUTHINFO PASS" and sends the command again, whose reply then counts; a
    // login that the server does not accept fails the call. With a login gate that holds a refusal
    // no login is sent: the call fails with that refusal, which becomes the last reply.
    NntpReply sendCommand(std::string_view command);
    // Reads the data of the multi-line answer that the reply just returned by sendCommand()
    // announced, up to its terminating line, into `sink` (stuffing dots removed, CR LF kept).
    // A connection that breaks on the way is closed and fails with NntpConnectionError.
    void readMultiLineAnswer(BodySink& sink) { readMultiLine(sink); }

    // The server's reply to the latest command, or none when the latest command got none: it was
    // refused before sending (an argument with a line break or NUL), not answered, its answer
    // broke off (a body cut short), or no command was sent on this connection yet. A refused greeting is the
    // last reply of a failed connect().
    const std::optional<NntpReply>& lastReply() const { return lastReply_; }
    // The last reply as status text: code, blank and text, without surrounding white space; empty
    // when there is no last reply.
    std::string lastReplyText() const;

    // Makes the call in progress, and every later one until clearAbort(), fail with NntpAborted
    // within the abort check interval (a host name being resolved is waited for). The connection
    // is closed.
    void abort() { abortRequested_.store(true); }
    void clearAbort() { abortRequested_.store(false); }
    bool abortRequested() const { return abortRequested_.load(); }

private:
    NntpReply exchange(std::string_view command);
    void authenticate();
    // The server's capability lines; none when it does not answer CAPABILITIES with 101.
    std::vector<std::string> readCapabilities();
    // Through the compression layer when there is one.
    std::size_t receive(char* data, std::size_t capacity, std::size_t batch = 0);
    void transmit(std::string_view bytes);
    NntpReply readReply();
    std::string readLine();
    // `batch`: see NetStream::readSome.
    void readMultiLine(BodySink& sink, std::size_t batch = 0);
    // The body of an answer to BODY, into `sink`; false for "no such article".
    bool takeBody(const NntpReply& reply, BodySink& sink, std::size_t batch = 0);
    [[noreturn]] void failProtocol(const std::string& message);

    NntpServer server_;
    NntpTimeouts timeouts_;
    std::shared_ptr<NntpLoginGate> loginGate_;
    std::atomic<bool> abortRequested_{false};
    NetStream stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0; // received bytes not yet used: buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::optional<NntpReply> lastReply_;
    std::size_t pendingBodies_ = 0;
    bool loggedIn_ = false;                  // on this connection
    std::unique_ptr<DeflateStream> deflate_; // none: uncompressed
};

} // namespace tarvik
