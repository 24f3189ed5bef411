#include "download/ServerPools.h"

#include "nntp/NntpClient.h"
#include "nntp/NntpServer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvik {

namespace {

// Who uses a free slot's client while the manager keeps it alive or a hand-out reopens it.
const char kKeepingAlive = 0;
const char kReopening = 0;

} // namespace

ConnectionLending::ConnectionLending() {
    for (auto& on : pipelining_)
        on = true;
    for (auto& breaks : pipelineBreaks_)
        breaks = 0;
}

TNewsgroupUnit* ConnectionLending::slotOf(const NntpClient* client) {
    for (auto& pool : pools_)
        for (auto& slot : pool)
            if (slot.Client.get() == client)
                return &slot;
    return nullptr;
}

std::shared_ptr<NntpClient> ConnectionLending::Borrow(std::size_t server, const void* borrower) {
    std::lock_guard lock(mutex_);
    if (closed_ || server >= pools_.size())
        return nullptr;
    for (auto& slot : pools_[server])
        if (!slot.Busy && slot.Borrower == nullptr) {
            slot.Borrower = borrower;
            return slot.Client;
        }
    return nullptr;
}

void ConnectionLending::GiveBack(const NntpClient* client) {
    {
        std::lock_guard lock(mutex_);
        if (auto* slot = slotOf(client))
            slot->Borrower = nullptr;
    }
    returned_.notify_all();
}

bool ConnectionLending::Wanted(const NntpClient* client) const {
    std::lock_guard lock(mutex_);
    if (closed_)
        return true;
    auto* slot = const_cast<ConnectionLending*>(this)->slotOf(client);
    return slot == nullptr || slot->Busy;
}

bool ConnectionLending::AwaitOwn(const NntpClient* client, const std::function<bool()>& stopRequested) {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto* slot = slotOf(client);
        if (closed_ || slot == nullptr || slot->Borrower == nullptr)
            return true;
        if (stopRequested())
            return false;
        returned_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

int ConnectionLending::PipelineDepth(std::size_t server) const {
    return server < pipelining_.size() && pipelining_[server].load() ? kPipelineDepth : 1;
}

void ConnectionLending::SetPipelining(std::size_t server, bool on) {
    if (server < pipelining_.size())
        pipelining_[server] = on;
}

void ConnectionLending::PipelineMisbehaved(std::size_t server) {
    SetPipelining(server, false);
}

void ConnectionLending::PipelineBroke(std::size_t server) {
    if (server < pipelineBreaks_.size() && ++pipelineBreaks_[server] >= kPipelineBreaksTolerated)
        SetPipelining(server, false);
}

namespace {

// Opens the clients side by side: each opening waits a round trip or more for the greeting and the
// reader mode, and one after another they would keep a link idle for a second at the start. A stop
// request aborts those still opening. Returns which ones opened.
std::vector<bool> OpenTogether(const std::vector<std::shared_ptr<NntpClient>>& clients,
                               const std::function<bool()>& stopRequested) {
    std::vector<bool> opened(clients.size(), false);
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
    std::vector<std::thread> threads;
    threads.reserve(clients.size());
    for (std::size_t n = 0; n < clients.size(); ++n)
        threads.emplace_back([&, n] {
            bool ok = true;
            try {
                clients[n]->connect();
            } catch (...) {
                ok = false;
            }
            std::lock_guard lock(mutex);
            opened[n] = ok;
            ++finished;
            done.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        bool aborted = false;
        while (finished < clients.size()) {
            done.wait_for(lock, std::chrono::milliseconds(50));
            if (!aborted && stopRequested()) {
                aborted = true;
                for (const auto& client : clients)
                    client->abort();
            }
        }
    }
    for (auto& thread : threads)
        thread.join();
    return opened;
}

} // namespace

std::string ServerTroubleText(std::size_t server, const std::string& host, const std::string& what) {
    return "News server " + std::to_string(server + 1) + " (" + host + ") " + what;
}

bool ServerPools::Build(const Settings& settings, const std::function<bool()>& stopRequested,
                        const std::function<void(LampStep)>& lamp,
                        std::function<void(const std::string& text)> trouble) {
    auto tell = [&trouble](const std::string& text) {
        if (trouble)
            trouble(text);
    };
    managerThread_.check("ServerPools::Build");
    lamp(LampStep::On);
    auto& pools = lending_->pools_;
    auto addSlot = [&](std::size_t server, std::shared_ptr<NntpClient> client) {
        {
            std::lock_guard lock(lending_->mutex_);
            auto& slot = pools[server].emplace_back();
            slot.Client = std::move(client);
            slot.Host = settings.Servers[server].Hostname;
            slot.Server = server;
        }
        lamp(LampStep::Toggle);
    };
    for (std::size_t server = 0; server < kServerCount; ++server) {
        const auto& config = settings.Servers[server];
        if (config.Hostname.empty() || config.Connect <= 0)
            continue;
        if (stopRequested())
            return false;
        // The first connection alone: a server that refuses us, or does not take the login, is
        // asked once, not once per connection (a provider may lock an account after failed logins).
        // A server that asks for the login only later is asked once too: its connections share
        // what it said to the login for as long as the pools live.
        auto loginGate = std::make_shared<NntpLoginGate>(
            [trouble, server, host = config.Hostname](const NntpReply& reply) {
                if (trouble)
                    trouble(ServerTroubleText(server, host, "refused the login: " + reply.line));
            });
        auto first = std::make_shared<NntpClient>(NntpServerFor(config), timeouts_, loginGate);
        try {
            first->connect();
        } catch (const std::exception& failed) {
            // This server gets no more connections in this run. A refused login has been told.
            if (!loginGate->refusal())
                tell(ServerTroubleText(server, config.Hostname,
                                       std::string("could not be used: ") + failed.what()));
            continue;
        }
        addSlot(server, std::move(first));
        std::vector<std::shared_ptr<NntpClient>> others;
        for (int n = 1; n < config.Connect; ++n)
            others.push_back(std::make_shared<NntpClient>(NntpServerFor(config), timeouts_, loginGate));
        auto opened = OpenTogether(others, stopRequested);
        if (stopRequested())
            return false;
        // A server that takes fewer connections than configured refuses the rest; those it took stay.
        for (std::size_t n = 0; n < others.size(); ++n)
            if (opened[n])
                addSlot(server, std::move(others[n]));
    }
    bool any = std::any_of(pools.begin(), pools.end(), [](const auto& pool) { return !pool.empty(); });
    if (any) {
        lamp(LampStep::On);
        lamp(LampStep::Green);
    }
    return any;
}

std::optional<TNewsgroupList> ServerPools::AcquireConnections(const std::string& subjectId,
                                                              const std::function<bool()>& stopRequested) {
    handOutThread_.check("ServerPools::AcquireConnections");
    TNewsgroupList connections;
    std::vector<TNewsgroupUnit*> taken;
    auto& lending = *lending_;
    auto giveBack = [&] {
        std::lock_guard lock(lending.mutex_);
        for (auto* slot : taken) {
            slot->Busy = false;
            slot->OwnerID.clear();
        }
    };
    for (auto& pool : lending.pools_) {
        if (stopRequested()) {
            giveBack();
            return std::nullopt;
        }
        std::unique_lock lock(lending.mutex_);
        // A slot nobody uses first; else one a worker has borrowed, which it gives back.
        auto slot = std::find_if(pool.begin(), pool.end(),
                                 [](const TNewsgroupUnit& s) { return !s.Busy && s.Borrower == nullptr; });
        if (slot == pool.end())
            slot = std::find_if(pool.begin(), pool.end(), [](const TNewsgroupUnit& s) { return !s.Busy; });
        if (slot == pool.end())
            continue;
        slot->Busy = true;
        slot->OwnerID = subjectId;
        taken.push_back(&*slot);
        connections.push_back(*slot);
    }
    if (connections.empty())
        return std::nullopt;
    return connections;
}

void ServerPools::Release(const std::vector<const NntpClient*>& heldClients) {
    handOutThread_.check("ServerPools::Release");
    // The slot is the one whose client the ending worker held: a restarted entry may hold a second
    // slot with the same owner in the same pool.
    std::lock_guard lock(lending_->mutex_);
    for (const auto* held : heldClients)
        if (auto* slot = lending_->slotOf(held)) {
            slot->Busy = false;
            slot->OwnerID.clear();
        }
}

void ReopenIfDropped(NntpClient& client) {
    if (client.connected())
        return;
    try {
        client.connect();
    } catch (...) {
    }
}

void ServerPools::KeepIdleConnectionsAlive(const std::function<bool()>& stopRequested) {
    managerThread_.check("ServerPools::KeepIdleConnectionsAlive");
    auto& lending = *lending_;
    for (auto& pool : lending.pools_)
        for (auto& slot : pool) {
            if (stopRequested())
                return;
            {
                // A borrowed connection is busy enough; a held one belongs to its worker.
                std::lock_guard lock(lending.mutex_);
                if (slot.Busy || slot.Borrower != nullptr)
                    continue;
                slot.Borrower = &kKeepingAlive;
            }
            try {
                slot.Client->keepAlive();
            } catch (...) {
            }
            ReopenIfDropped(*slot.Client);
            lending.GiveBack(slot.Client.get());
        }
}

void ServerPools::ReleaseServerPools() {
    managerThread_.check("ServerPools::ReleaseServerPools");
    std::lock_guard lock(lending_->mutex_);
    lending_->closed_ = true;
    for (auto& pool : lending_->pools_) {
        for (auto& slot : pool) {
            if (slot.Busy || slot.Borrower != nullptr)
                slot.Client->abort(); // its worker may be in a call: it ends there
            else
                slot.Client->disconnect();
        }
        pool.clear();
    }
    lending_->returned_.notify_all();
}

int ServerPools::ThreadLimit() const {
    std::lock_guard lock(lending_->mutex_);
    int limit = MaxThreads;
    for (const auto& pool : lending_->pools_)
        if (!pool.empty())
            limit = std::min(limit, static_cast<int>(pool.size()));
    return limit;
}

std::size_t ServerPools::PoolSize(std::size_t server) const {
    std::lock_guard lock(lending_->mutex_);
    return lending_->pools_.at(server).size();
}

} // namespace tarvik
