#include "download/ServerPools.h"

#include "nntp/NntpClient.h"
#include "nntp/NntpServer.h"

#include <algorithm>

namespace tarvik {

bool ServerPools::Build(const Settings& settings, const std::function<bool()>& stopRequested,
                        const std::function<void(LampStep)>& lamp) {
    managerThread_.check("ServerPools::Build");
    lamp(LampStep::On);
    for (std::size_t server = 0; server < kServerCount; ++server) {
        const auto& config = settings.Servers[server];
        if (config.Hostname.empty())
            continue;
        for (int n = 0; n < config.Connect; ++n) {
            if (stopRequested())
                return false;
            auto client = std::make_shared<NntpClient>(NntpServerFor(config), timeouts_);
            try {
                client->connect();
            } catch (...) {
                break; // this server gets no more connections in this run
            }
            auto& slot = pools_[server].emplace_back();
            slot.Client = std::move(client);
            slot.Host = config.Hostname;
            lamp(LampStep::Toggle);
        }
    }
    bool any = std::any_of(pools_.begin(), pools_.end(), [](const auto& pool) { return !pool.empty(); });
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
    auto giveBack = [&] {
        for (auto* slot : taken) {
            slot->Busy = false;
            slot->OwnerID.clear();
        }
    };
    for (auto& pool : pools_) {
        if (stopRequested()) {
            giveBack();
            return std::nullopt;
        }
        auto slot = std::find_if(pool.begin(), pool.end(), [](const TNewsgroupUnit& s) { return !s.Busy; });
        if (slot == pool.end())
            continue;
        if (!slot->Client->connected()) {
            try {
                slot->Client->clearAbort();
                slot->Client->connect();
            } catch (...) {
                giveBack();
                return std::nullopt;
            }
        }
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
    for (const auto* held : heldClients)
        for (auto& pool : pools_)
            for (auto& slot : pool)
                if (slot.Client.get() == held) {
                    slot.Busy = false;
                    slot.OwnerID.clear();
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
    for (auto& pool : pools_)
        for (auto& slot : pool) {
            if (stopRequested())
                return;
            if (slot.Busy)
                continue;
            try {
                slot.Client->keepAlive();
            } catch (...) {
            }
            ReopenIfDropped(*slot.Client);
        }
}

void ServerPools::ReleaseServerPools() {
    managerThread_.check("ServerPools::ReleaseServerPools");
    for (auto& pool : pools_) {
        for (auto& slot : pool) {
            if (slot.Busy)
                slot.Client->abort(); // its worker may be in a call: it ends there
            else
                slot.Client->disconnect();
        }
        pool.clear();
    }
}

int ServerPools::ThreadLimit() const {
    int limit = MaxThreads;
    for (const auto& pool : pools_)
        if (!pool.empty())
            limit = std::min(limit, static_cast<int>(pool.size()));
    return limit;
}

} // namespace tarvik
