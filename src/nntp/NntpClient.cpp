#include "nntp/NntpClient.h"

#include "nntp/DeflateStream.h"
#include "nntp/DotUnstuffer.h"
#include "nntp/NntpErrors.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

namespace {

constexpr int kGreetingRefused = 502;
constexpr int kServiceUnavailable = 400;
constexpr int kAuthenticationRequired = 480;
constexpr int kAuthenticationRequiredOld = 450;
constexpr int kPasswordRequired = 381;
constexpr int kAuthenticationAccepted = 281;
constexpr int kHelpFollows = 100;
constexpr int kGroupSelected = 211;
constexpr int kBodyFollows = 222;
constexpr int kNoSuchArticle = 430;
constexpr int kCapabilitiesFollow = 101;
constexpr int kCompressionActive = 206;

// More than any server's capability list; the rest of a longer one is read and dropped.
constexpr std::size_t kMaxCapabilityBytes = 64 * 1024;

// A line break inside an argument would end the command early and let the rest be read as a
// second command, so such arguments are refused before anything is sent.
void CheckArgument(std::string_view argument, const char* what) {
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw NntpError(std::string(what) + " holds a line break or NUL and cannot be sent");
}

std::string Trimmed(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(kWhiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

// Keeps the first kMaxCapabilityBytes of a multi-line answer.
class BoundedTextSink final : public BodySink {
public:
    void write(std::string_view bytes) override {
        text_.append(bytes.substr(0, std::min(bytes.size(), kMaxCapabilityBytes - text_.size())));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Whether a capability line "LABEL ARG ARG..." with this label (any case) lists `argument` (as
// written: compression algorithms are named case-sensitively).
bool Offers(const std::vector<std::string>& capabilities, std::string_view label, std::string_view argument) {
    for (const auto& line : capabilities) {
        std::vector<std::string_view> words;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            auto end = rest.find_first_of(" \t");
            words.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (words.empty() || !SameLetters(words[0], label))
            continue;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (words[i] == argument)
                return true;
    }
    return false;
}

NetEndpoint EndpointOf(const NntpServer& server) {
    if (server.port < 1 || server.port > 65535)
        throw NntpConnectionError("Invalid port " + std::to_string(server.port) + " for " + server.host);
    return NetEndpoint{server.host, static_cast<std::uint16_t>(server.port), server.tls, server.caFile};
}

} // namespace

NntpClient::NntpClient(NntpServer server, NntpTimeouts timeouts, std::shared_ptr<NntpLoginGate> loginGate)
    : server_(std::move(server)), timeouts_(timeouts), loginGate_(std::move(loginGate)),
      stream_(timeouts, abortRequested_), buffer_(new char[kNntpReceiveBufferSize]) {}

NntpClient::~NntpClient() = default;

void NntpClient::connect() {
    disconnect();
    lastReply_.reset();
    stream_.open(EndpointOf(server_));
    try {
        NntpReply greeting = readReply();
        if (greeting.code == kGreetingRefused)
            throw NntpReplyError(greeting.code, kConnectionRefusedText);
        if (greeting.code == kServiceUnavailable)
            throw NntpReplyError(greeting.code, lastReplyText());
        sendCommand("MODE READER");
    } catch (...) {
        disconnect();
        throw;
    }
}

bool NntpClient::connected() const {
    return stream_.looksConnected();
}

void NntpClient::quit() {
    if (stream_.isOpen()) {
        try {
            exchange("Quit");
        } catch (const NntpError&) {
            // The connection goes either way.
        }
    }
    disconnect();
}

void NntpClient::disconnect() {
    deflate_.reset();
    stream_.close();
    begin_ = end_ = 0;
    pendingBodies_ = 0;
    loggedIn_ = false;
}

std::size_t NntpClient::receive(char* data, std::size_t capacity, std::size_t batch) {
    if (deflate_)
        return deflate_->readSome(data, capacity, batch);
    return stream_.readSome(data, capacity, batch);
}

void NntpClient::transmit(std::string_view bytes) {
    if (deflate_)
        deflate_->writeAll(bytes);
    else
        stream_.writeAll(bytes);
}

std::vector<std::string> NntpClient::readCapabilities() {
    NntpReply reply = sendCommand("CAPABILITIES");
    if (reply.code != kCapabilitiesFollow)
        return {};
    BoundedTextSink sink;
    readMultiLine(sink);
    std::vector<std::string> lines;
    std::string_view text = sink.text();
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

bool NntpClient::startCompression() {
    if (deflate_)
        return true;
    auto capabilities = readCapabilities();
    // A login after compression is not allowed (the credentials would be compressed beside what
    // an eavesdropper can guess), so it comes first; what the server offers may change with it.
    if (!server_.username.empty() && !loggedIn_ && Offers(capabilities, "AUTHINFO", "USER")) {
        authenticate();
        capabilities = readCapabilities();
    }
    if (!Offers(capabilities, "COMPRESS", "DEFLATE"))
        return false;
    NntpReply reply = sendCommand("COMPRESS DEFLATE");
    if (reply.code != kCompressionActive)
        return false;
    // Compression starts right after the reply's line end: whatever came behind it is compressed.
    try {
        deflate_ =
            std::make_unique<DeflateStream>(stream_, std::string_view(buffer_.get() + begin_, end_ - begin_));
    } catch (...) {
        disconnect();
        throw;
    }
    begin_ = end_ = 0;
    return true;
}

bool NntpClient::compressed() const {
    return deflate_ && stream_.isOpen();
}

std::uint64_t NntpClient::compressedBytesIn() const {
    return deflate_ ? deflate_->wireBytesIn() : 0;
}

std::uint64_t NntpClient::inflatedBytesIn() const {
    return deflate_ ? deflate_->plainBytesIn() : 0;
}

void NntpClient::keepAlive() {
    NntpReply reply = sendCommand("HELP");
    // Only a 100 reply has a help text after it; waiting for one after any other reply would stall
    // until the read limit.
    if (reply.code == kHelpFollows) {
        DiscardBodySink discard;
        readMultiLine(discard);
    }
}

void NntpClient::selectGroup(std::string_view group) {
    lastReply_.reset();
    CheckArgument(group, "The newsgroup name");
    NntpReply reply = sendCommand("Group " + std::string(group));
    if (reply.code != kGroupSelected)
        throw NntpReplyError(reply.code, lastReplyText());
}

bool NntpClient::fetchBody(std::string_view messageId, BodySink& sink) {
    lastReply_.reset();
    CheckArgument(messageId, "The message-id");
    std::string command;
    command.reserve(messageId.size() + 7);
    command.append("BODY <").append(messageId).append(">");
    return takeBody(sendCommand(command), sink);
}

bool NntpClient::takeBody(const NntpReply& reply, BodySink& sink, std::size_t batch) {
    if (reply.code == kNoSuchArticle)
        return false;
    if (reply.code != kBodyFollows)
        throw NntpReplyError(reply.code, lastReplyText());
    try {
        sink.begin();
    } catch (...) {
        // The body is on its way and nobody takes it: the connection cannot be used any more.
        disconnect();
        throw;
    }
    readMultiLine(sink, batch);
    sink.end();
    return true;
}

void NntpClient::requestBodies(const std::vector<std::string_view>& messageIds) {
    lastReply_.reset();
    std::string commands;
    for (auto messageId : messageIds) {
        CheckArgument(messageId, "The message-id");
        commands.append("BODY <").append(messageId).append(">\r\n");
    }
    if (commands.empty())
        return;
    if (pendingBodies() == 0)
        pendingBodies_ = 0; // left over from a connection that broke
    try {
        transmit(commands);
    } catch (...) {
        disconnect();
        throw;
    }
    pendingBodies_ += messageIds.size();
}

bool NntpClient::receiveBody(BodySink& sink) {
    lastReply_.reset();
    if (pendingBodies() == 0)
        throw NntpError("No body was asked for");
    --pendingBodies_;
    NntpReply reply;
    try {
        reply = readReply();
    } catch (...) {
        disconnect(); // the answers still due are lost with the connection
        throw;
    }
    // With answers behind this one the bytes keep coming and may be read in batches; the last answer
    // due is read as it comes, since nothing would follow to fill a batch.
    return takeBody(reply, sink, pendingBodies_ > 0 ? NetStream::kReadBatch : 0);
}

NntpReply NntpClient::sendCommand(std::string_view command) {
    // A refused command got no reply; the answer to the one before must not pass for its reason.
    lastReply_.reset();
    CheckArgument(command, "The command");
    NntpReply reply = exchange(command);
    // Once compressed, the connection may not log in; the reply that asks for it stands.
    if ((reply.code == kAuthenticationRequired || reply.code == kAuthenticationRequiredOld) &&
        !server_.username.empty() && !deflate_) {
        authenticate();
        reply = exchange(command);
    }
    return reply;
}

std::string NntpClient::lastReplyText() const {
    return lastReply_ ? Trimmed(lastReply_->line) : std::string();
}

NntpReply NntpClient::exchange(std::string_view command) {
    lastReply_.reset();
    // The reply read next would be the answer to a body request.
    if (pendingBodies() > 0)
        throw NntpError("Answers to body requests are still due");
    std::string line;
    line.reserve(command.size() + 2);
    line.append(command).append("\r\n");
    transmit(line);
    return readReply();
}

void NntpClient::authenticate() {
    CheckArgument(server_.username, "The user name");
    CheckArgument(server_.password, "The password");
    std::optional<NntpLoginGate::Turn> turn;
    if (loginGate_) {
        turn.emplace(loginGate_->Take(abortRequested_, timeouts_.abortCheck));
        if (const auto& refusal = turn->refusal()) {
            // The reason this command fails, although this connection did not hear it itself.
            lastReply_ = *refusal;
            throw NntpReplyError(refusal->code, lastReplyText());
        }
    }
    auto refused = [&](const NntpReply& reply) {
        if (turn && NntpLoginGate::IsRefusal(reply.code))
            turn->Refused(reply);
        throw NntpReplyError(reply.code, lastReplyText());
    };
    NntpReply reply = exchange("AUTHINFO USER " + server_.username);
    // A server that needs no password accepts the user name alone.
    if (reply.code != kAuthenticationAccepted) {
        if (reply.code != kPasswordRequired)
            refused(reply);
        reply = exchange("AUTHINFO PASS " + server_.password);
        if (reply.code != kAuthenticationAccepted)
            refused(reply);
    }
    loggedIn_ = true;
    if (turn)
        turn->Accepted();
}

NntpReply NntpClient::readReply() {
    std::string line = readLine();
    NntpReply reply;
    if (!NntpReply::Parse(line, reply))
        failProtocol("The server sent no valid reply: " + Trimmed(line.substr(0, 80)));
    lastReply_ = reply;
    return reply;
}

std::string NntpClient::readLine() {
    for (;;) {
        const char* start = buffer_.get() + begin_;
        if (const void* found = std::memchr(start, '\n', end_ - begin_)) {
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - start);
            std::string line(start, length);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            begin_ += length + 1;
            return line;
        }
        if (begin_ > 0) {
            std::memmove(buffer_.get(), start, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == kNntpReceiveBufferSize)
            failProtocol("The server sent a line too long for a reply");
        end_ += receive(buffer_.get() + end_, kNntpReceiveBufferSize - end_);
    }
}

void NntpClient::readMultiLine(BodySink& sink, std::size_t batch) {
    DotUnstuffer unstuffer;
    try {
        if (begin_ < end_)
            begin_ += unstuffer.feed(buffer_.get() + begin_, end_ - begin_, sink);
        while (!unstuffer.finished()) {
            begin_ = end_ = 0;
            end_ = receive(buffer_.get(), kNntpReceiveBufferSize, batch);
            begin_ = unstuffer.feed(buffer_.get(), end_, sink);
        }
    } catch (...) {
        // Whatever broke the body, the reply that announced it says nothing about the failure.
        lastReply_.reset();
        disconnect();
        throw;
    }
}

void NntpClient::failProtocol(const std::string& message) {
    disconnect();
    throw NntpConnectionError(message);
}

} // namespace tarvik
