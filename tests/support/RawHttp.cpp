#include "support/RawHttp.h"

#include "support/Loopback.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

constexpr auto kSilenceOfAnAnswer = std::chrono::seconds(15);

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The size of the whole message once its head is in `text`; none while the head is incomplete, or
// when the body runs to the close.
std::optional<std::size_t> MessageSize(const std::string& text, BodyWithoutLength ending) {
    auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    const std::string head = Lower(std::string_view(text).substr(0, headEnd + 2));
    constexpr std::string_view kField = "\r\ncontent-length:";
    auto at = head.find(kField);
    if (at == std::string::npos)
        return ending == BodyWithoutLength::None ? std::optional(headEnd + 4) : std::nullopt;
    return headEnd + 4 + std::stoul(head.substr(at + kField.size()));
}

} // namespace

std::string ReadHttpMessage(int fd, BodyWithoutLength ending, std::chrono::milliseconds silenceLimit,
                            const std::atomic<bool>* stop) {
    std::string message;
    auto lastData = std::chrono::steady_clock::now();
    while (!(stop && *stop)) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            if (std::chrono::steady_clock::now() - lastData > silenceLimit)
                break;
            continue;
        }
        char buffer[8192];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        message.append(buffer, static_cast<std::size_t>(got));
        lastData = std::chrono::steady_clock::now();
        auto size = MessageSize(message, ending);
        if (size && message.size() >= *size)
            break;
    }
    return message;
}

RawAnswer SendRaw(int port, const std::string& request) {
    int fd = ConnectToLoopback(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    RawAnswer answer;
    answer.text = ReadHttpMessage(fd, BodyWithoutLength::UntilClose, kSilenceOfAnAnswer);
    ::close(fd);
    if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12)
        answer.status = std::stoi(answer.text.substr(9, 3));
    return answer;
}

} // namespace tarvik::test
