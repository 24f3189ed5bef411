// An NNTP server inside the test process, on 127.0.0.1 and a free port, that serves a spool of
// articles and fails on request: refusing greetings, asking for a login, slow or silent answers,
// connections dropped in the middle of a body or on a group selection. Each connection runs on its own
// thread; every member may be called from any thread while clients are connected. Plain TCP by default, TLS
// from the first byte when made with certificate files (see MakeTlsTestFiles). It encodes files into yEnc
// posts itself (postFile), whose NZB support/NzbMaker.h writes.
//
// What it answers (commands in any case):
//   greeting          200, or the code set with setGreeting (codes from 400 up close the
//                     connection); 502 beyond the connection limit of setMaxConnections
//   MODE READER       200
//   AUTHINFO USER u   381; AUTHINFO PASS p: 281 for the configured account, else 481 (every
//                     PASS is counted: commandCount("AUTHINFO PASS"))
//   GROUP g           211 "count 1 count g", or 411 for a group not in the spool; a group with
//                     overview lines: their count, lowest and highest number
//   BODY <id>         222 and the body, dot-stuffed, ended by "."; 430 for an id not in the spool
//                     (message-ids are looked up in the whole spool, as real servers do)
//   HELP              100 and two lines of text, ended by "."
//   LIST OVERVIEW.FMT 215 and the standard fields with "Xref:full", ended by "."
//   OVER a-b, XOVER   224 and the group's overview lines in the range, ended by "."; 423 when the
//                     range holds none; 412 before a GROUP; OVER gets 500 when switched off
//   QUIT              205, then closes
//   anything else     500
// With a login required, every command but AUTHINFO and QUIT gets 480 until the login succeeds.
#pragma once

#include "support/NzbMaker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvik::test {

// PEM files of a certificate authority and of a server certificate it signed, with its key.
struct TlsTestFiles {
    std::filesystem::path caFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
};

// Makes a new authority and a server certificate for `serverNames` (host names, or IP addresses,
// which go into the certificate as such) and writes them into `folder`. Every call makes a new
// authority, so files of two calls do not trust each other.
TlsTestFiles MakeTlsTestFiles(const std::filesystem::path& folder,
                              const std::vector<std::string>& serverNames = {"localhost", "127.0.0.1"});

class NntpTestServer {
public:
    // The part size of most posts today.
    static constexpr std::size_t kPartSize = 768'000;

    // Starts listening at once.
    NntpTestServer();
    explicit NntpTestServer(const TlsTestFiles& tls);
    // Closes every connection and waits for their threads; delays in progress end early.
    ~NntpTestServer();
    NntpTestServer(const NntpTestServer&) = delete;
    NntpTestServer& operator=(const NntpTestServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }

    // The spool. A body is given as the article's lines, each ended by CR LF (a missing final
    // CR LF is added when served); the server does the dot-stuffing.
    void addGroup(const std::string& group);
    void addArticle(const std::string& group, const std::string& messageId, std::string_view body);
    // Posts `data` as the file `name` to `group`: yEnc-encoded by our own encoder, one article
    // per `partSize` bytes, under the message-ids "part<n>of<total>.<name>@test". Returns the
    // file as an NZB names it (MakeNzb writes the document).
    NzbFileSpec postFile(const std::string& group, const std::string& name, std::string_view data,
                         std::size_t partSize = kPartSize);
    // The same under the given message-ids: `data` is cut into as many parts of equal size (the
    // last one may be shorter); throws std::invalid_argument when its size does not allow that.
    NzbFileSpec postFile(const std::string& group, const std::string& name, std::string_view data,
                         const std::vector<std::string>& messageIds);
    void removeArticle(const std::string& messageId);
    void removeGroup(const std::string& group);

    // The overview of a group: article `number` with `fields`, the tab-separated text that
    // follows the number on the wire, sent as given. Adds the group when it is missing.
    void addOverview(const std::string& group, std::int64_t number, const std::string& fields);
    // The articles below `number` expire: their lines go and GROUP reports `number` as the lowest.
    void expireOverview(const std::string& group, std::int64_t number);
    // A lagging frontend of a server farm: GROUP reports `number` as the highest and the articles
    // above it are not served, until this is called again with 0.
    void hideOverviewAbove(const std::string& group, std::int64_t number);
    // The group is renumbered: its lines go and the lowest number is 1 again.
    void clearOverview(const std::string& group);
    // False: the server knows XOVER only and answers OVER with 500.
    void setOverUnderstood(bool understood);
    // The connection is closed after `lines` lines of every overview answer for a range that reaches
    // `fromArticle` or beyond; -1: never.
    void dropInOverview(int lines, std::int64_t fromArticle = 0);

    // Faults. Each applies to connections and commands from the moment it is set.
    void setGreeting(int code);
    // With `everyCommand`, a login lasts for one command, so each command costs a new login.
    void requireLogin(std::string user, std::string password, bool everyCommand = false);
    // As some servers do: MODE READER is answered without a login, which is asked for at the
    // first command after it (GROUP).
    void readerModeWithoutLogin(bool without);
    // The server goes silent: new connections are accepted and never greeted, commands on open
    // ones are read and never answered. A client must give up by its own time limits.
    void setSilent(bool silent);
    // The same for BODY commands alone: greetings and other commands are answered.
    void setSilentOnBodies(bool silent);
    void setReplyDelay(std::chrono::milliseconds delay); // before every reply, greeting included
    // Bodies are sent `chunkBytes` at a time with `interval` between the pieces; 0 bytes: all at once.
    void setBodyPace(std::size_t chunkBytes, std::chrono::milliseconds interval);
    // The connection is closed after `afterBytes` bytes of the (stuffed) body of `messageId`
    // have been sent, the status line not counted; an empty id means every body.
    void dropInBody(std::string messageId, std::size_t afterBytes);
    // The same, for the first such body only: the connection after it serves as usual.
    void dropInBodyOnce(std::string messageId, std::size_t afterBytes);
    void clearDropInBody();
    // How a GROUP command fails while failGroup holds.
    enum class GroupFault {
        Drop,        // the connection is closed without a reply
        CutReply,    // the reply line breaks off in the middle and the connection is closed
        Unavailable, // "400 Service temporarily unavailable", then the connection is closed
    };
    // The next `times` GROUP commands, on any connection, fail as `fault`; those after them are
    // answered as usual.
    void failGroup(GroupFault fault, int times);
    // Connections beyond `count` open at once get greeting 502; 0: no limit.
    void setMaxConnections(int count);
    // Closes every open connection now (the server goes on accepting new ones).
    void dropAllConnections();

    // What the server has seen.
    int connectionCount() const;     // connections accepted since start or resetCounters()
    int openConnectionCount() const; // connections open now
    int commandCount() const;
    // By its first words, any case: "BODY", "AUTHINFO", "AUTHINFO PASS".
    int commandCount(std::string_view verb) const;
    std::vector<std::string> commands() const; // every command line, in order of arrival
    // The most connections that were sending a body at the same moment.
    int peakBodyConnections() const;
    // The most BODY commands one connection had received and not yet answered to the end, that is
    // how deep a client pipelined.
    int peakBodiesDue() const;
    void resetCounters();

private:
    struct Connection;
    struct Article {
        std::string group;
        std::shared_ptr<const std::string> wire; // stuffed once, shared by every sending thread
    };
    struct Settings {
        int greeting = 200;
        std::optional<std::pair<std::string, std::string>> login;
        bool loginEveryCommand = false;
        bool readerModeFree = false;
        bool silent = false;
        bool silentOnBodies = false;
        std::chrono::milliseconds replyDelay{0};
        std::size_t paceBytes = 0;
        std::chrono::milliseconds pause{0};
        std::optional<std::pair<std::string, std::size_t>> drop;
        bool dropOnce = false;
        int maxConnections = 0;
        bool overUnderstood = true;
        int overviewDropAfter = -1;
        std::int64_t overviewDropFrom = 0;
        GroupFault groupFault = GroupFault::Drop;
        int groupFaultsLeft = 0;
    };

    void start();
    NzbFileSpec post(const std::string& group, const std::string& name, std::string_view data,
                     std::size_t partSize, const std::vector<std::string>& messageIds);
    void acceptLoop();
    void serve(Connection& connection);
    void handleCommand(Connection& connection, const std::string& line);
    void sendBody(Connection& connection, const std::string& messageId);
    // Fails this GROUP command as failGroup asked; false when no such failure is due.
    bool failGroupNow(Connection& connection);
    void sendOverview(Connection& connection, const std::string& range);
    bool send(Connection& connection, std::string_view bytes);
    bool sendReply(Connection& connection, const std::string& line);
    // Waits, unless the server stops or the connection is dropped first; false then.
    bool pause(Connection& connection, std::chrono::milliseconds delay);
    Settings settings() const;

    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Settings settings_;
    std::map<std::string, std::set<std::string>> groups_;                 // group -> message-ids
    std::map<std::string, Article> articles_;                             // message-id -> article
    std::map<std::string, std::map<std::int64_t, std::string>> overview_; // group -> number -> fields
    std::map<std::string, std::int64_t> overviewLow_;                     // group -> lowest number
    std::map<std::string, std::int64_t> overviewShown_;                   // group -> highest served
    std::list<std::unique_ptr<Connection>> connections_;
    int accepted_ = 0;
    std::vector<std::string> commands_;
    int bodyConnectionsNow_ = 0;
    int bodyConnectionsPeak_ = 0;
    int bodiesDuePeak_ = 0;
};

} // namespace tarvik::test
