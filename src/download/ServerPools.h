// The connection pools of the download manager: per configured news server a list of slots, one
// open connection each, handed out one per server to every new download worker.
#pragma once

#include "core/Settings.h"
#include "core/ThreadCheck.h"
#include "nntp/NntpTimeouts.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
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

    TNewsgroupUnit() = default;
    TNewsgroupUnit(const TNewsgroupUnit& other)
        : Client(other.Client), Busy(other.Busy.load()), OwnerID(other.OwnerID), Index(other.Index),
          Host(other.Host) {}
    TNewsgroupUnit& operator=(const TNewsgroupUnit& other) {
        Client = other.Client;
        Busy = other.Busy.load();
        OwnerID = other.OwnerID;
        Index = other.Index;
        Host = other.Host;
        return *this;
    }
};

// A worker's connection list: at most one slot per server, in server order.
using TNewsgroupList = std::vector<TNewsgroupUnit>;

// What the lamp is told while connections open.
enum class LampStep { On, Toggle, Green };

// The pools belong to two threads and take no lock: the manager's builds them, keeps them alive and
// releases them; the UI thread hands their slots out and takes them back. Each side belongs to the
// first thread that uses it, and checked builds end the program at a call from another thread.
class ServerPools {
public:
    static constexpr int MaxThreads = 10;

    explicit ServerPools(NntpTimeouts timeouts = {}) : timeouts_(timeouts) {}

    // Opens the configured connections, server 1 to 3; a server whose connection fails gets no
    // more. Returns false when no connection at all could be opened. Runs on the manager's thread.
    bool Build(const Settings& settings, const std::function<bool()>& stopRequested,
               const std::function<void(LampStep)>& lamp);

    // One free slot of each server for the entry, or none when no slot is free or a free slot's
    // connection cannot be reopened. Runs on the UI thread.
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
    std::size_t PoolSize(std::size_t server) const { return pools_.at(server).size(); }

private:
    NntpTimeouts timeouts_;
    std::array<std::deque<TNewsgroupUnit>, kServerCount> pools_;
    OwningThread managerThread_;
    OwningThread handOutThread_;
};

// Opens a client's connection again when it dropped; failures are ignored.
void ReopenIfDropped(NntpClient& client);

} // namespace tarvik
