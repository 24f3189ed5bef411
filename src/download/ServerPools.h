// The connection pools of the download manager: per configured news server a list of slots, one
// open connection each, handed out one per server to every new download worker. A worker may also
// borrow the connections of its server that no worker holds, and gives each back between two
// articles as soon as a newly started worker is handed its slot.
#pragma once

#include "core/settings/Settings.h"
#include "core/threads/ThreadCheck.h"
#include "nntp/NntpTimeouts.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

class NntpClient;

// One connection slot. The pool's slot and the copy in a worker's list share the client.
struct TNewsgroupUnit {
    std::shared_ptr<NntpClient> Client;
    std::atomic<bool> Busy{false}; // held by a worker; changed on the UI thread, read by the manager
    std::string OwnerID;           // SubjectID of the holding worker's entry
    int Index = 0;                 // position in a worker's own list
    std::string Host;
    std::size_t Server = 0; // 0 to 2: which pool
    // In the pool only, under the pools' lock: who uses the client while no worker holds the slot
    // (a borrowing worker, the manager's keep-alive, a reopening hand-out), or still uses it when
    // the slot has just been handed out. Never copied.
    const void* Borrower = nullptr;

    TNewsgroupUnit() = default;
    TNewsgroupUnit(const TNewsgroupUnit& other)
        : Client(other.Client), Busy(other.Busy.load()), OwnerID(other.OwnerID), Index(other.Index),
          Host(other.Host), Server(other.Server) {}
    TNewsgroupUnit& operator=(const TNewsgroupUnit& other) {
        Client = other.Client;
        Busy = other.Busy.load();
        OwnerID = other.OwnerID;
        Index = other.Index;
        Host = other.Host;
        Server = other.Server;
        return *this;
    }
};

// A worker's connection list: at most one slot per server, in server order.
using TNewsgroupList = std::vector<TNewsgroupUnit>;

// How many body requests a connection has on its way at once when its server takes pipelining.
inline constexpr int kPipelineDepth = 3;
// Connections of a server that broke with body requests on their way, after which the server is
// taken not to bear pipelining.
inline constexpr int kPipelineBreaksTolerated = 2;

// The side of the pools that workers reach from their own threads: borrowing free connections,
// waiting for a handed-out slot that a borrower still uses, and each server's pipelining. Shared
// with the workers, which may outlive the manager: once the pools are released nothing is lent.
class ConnectionLending {
public:
    ConnectionLending();

    // A connection of `server` that no worker holds and nobody uses, lent to `borrower`; none when
    // there is no such connection. The borrower selects its group itself.
    std::shared_ptr<NntpClient> Borrow(std::size_t server, const void* borrower);
    void GiveBack(const NntpClient* client);
    // True when the slot of a lent client has been handed to a newly started worker meanwhile (or
    // the pools are gone): the borrower gives it back after the article it is receiving.
    bool Wanted(const NntpClient* client) const;
    // Waits until nobody but the holder uses a slot just handed out; false when `stopRequested`
    // says so first.
    bool AwaitOwn(const NntpClient* client, const std::function<bool()>& stopRequested);

    // Body requests a connection of `server` may have on its way: kPipelineDepth, or 1 once
    // pipelining is switched off for the server (by the manager's configuration or by itself).
    int PipelineDepth(std::size_t server) const;
    void SetPipelining(std::size_t server, bool on);
    // A server answered a pipelined request with what it should not have (a login demand, an
    // unknown command): pipelining is off for it from now on.
    void PipelineMisbehaved(std::size_t server);
    // A connection of the server broke with several body requests on its way.
    void PipelineBroke(std::size_t server);

private:
    friend class ServerPools;
    TNewsgroupUnit* slotOf(const NntpClient* client); // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::array<std::deque<TNewsgroupUnit>, kServerCount> pools_;
    std::array<std::atomic<bool>, kServerCount> pipelining_;
    std::array<std::atomic<int>, kServerCount> pipelineBreaks_;
    bool closed_ = false;
};

// What the lamp is told while connections open.
enum class LampStep { On, Toggle, Green };

// The pools belong to two threads and take no lock: the manager's builds them, keeps them alive and
// releases them; the UI thread hands their slots out and takes them back. Each side belongs to the
// first thread that uses it, and checked builds end the program at a call from another thread.
class ServerPools {
public:
    static constexpr int MaxThreads = 10;

    explicit ServerPools(NntpTimeouts timeouts = {})
        : timeouts_(timeouts), lending_(std::make_shared<ConnectionLending>()) {}

    // Opens the configured connections, server 1 to 3: a server's first connection alone, and when
    // it opens, the others together; a server whose first connection fails gets no more, and those
    // of the others that a server refuses are left out. Returns false when no connection at all could
    // be opened. `trouble` is told, with ServerTroubleText, of each server that gets no connection
    // and why, and of a login that a server refuses later, from whatever thread hears it. Runs on
    // the manager's thread.
    bool Build(const Settings& settings, const std::function<bool()>& stopRequested,
               const std::function<void(LampStep)>& lamp,
               std::function<void(const std::string& text)> trouble = {});

    // One free slot of each server for the entry, or none when no slot is free. It waits for no
    // network: a slot whose connection dropped is handed out as it is, and its worker opens it
    // again on its own thread when it selects its group, where a server that cannot be opened
    // counts against the server's failures for that entry. A slot that another worker has borrowed counts as
    // free: the borrower gives it back after its article (see ConnectionLending::AwaitOwn). Runs on
    // the UI thread.
    std::optional<TNewsgroupList> AcquireConnections(const std::string& subjectId,
                                                     const std::function<bool()>& stopRequested);
    // Frees the slots whose clients a worker held. Runs on the UI thread.
    void Release(const std::vector<const NntpClient*>& heldClients);

    // "HELP" on every free connection, reopening those that dropped; failures are ignored. Runs on
    // the manager's thread.
    void KeepIdleConnectionsAlive(const std::function<bool()>& stopRequested);
    // Closes every connection; a worker still using one then gets a connection error. Runs on the
    // manager's thread.
    void ReleaseServerPools();

    // The most workers at once: 10, or fewer when a pool has fewer slots.
    int ThreadLimit() const;
    std::size_t PoolSize(std::size_t server) const;

    const std::shared_ptr<ConnectionLending>& Lending() const { return lending_; }

private:
    NntpTimeouts timeouts_;
    std::shared_ptr<ConnectionLending> lending_;
    OwningThread managerThread_;
    OwningThread handOutThread_;
};

// What the person is told about a news server that could not be used: "News server 2 (host) "
// followed by `what`. `server` counts from 0.
std::string ServerTroubleText(std::size_t server, const std::string& host, const std::string& what);

// Opens a client's connection again when it dropped; failures are ignored.
void ReopenIfDropped(NntpClient& client);

} // namespace tarvik
