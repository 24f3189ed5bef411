// The failures of a news server exchange: a reply the exchange does not accept, or a connection
// that could not be made or broke. Either one ends the call; the client's last reply stays readable.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvik {

class NntpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered, but not as the exchange expects. The message is the reply line (or the
// system's own text where there is one); the connection stays usable.
class NntpReplyError : public NntpError {
public:
    NntpReplyError(int code, const std::string& message) : NntpError(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The connection could not be opened, broke, timed out or spoke no NNTP. The connection is closed
// when this is thrown.
class NntpConnectionError : public NntpError {
public:
    using NntpError::NntpError;
};

// The server did not answer, or the connection could not be made, within the time limits: a
// server that may not be there at all, unlike one that answers and then breaks the connection.
class NntpTimeout : public NntpConnectionError {
public:
    using NntpConnectionError::NntpConnectionError;
};

// Another thread asked the client to give up (NntpClient::abort). The connection is closed.
class NntpAborted : public NntpConnectionError {
public:
    NntpAborted() : NntpConnectionError("Connection aborted") {}
};

} // namespace tarvik
