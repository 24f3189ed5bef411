// A soak of the download engine against three news servers that fail at random: bodies cut off
// in the middle, slow answers, articles missing on the first server only, connections refused for
// a while and all connections dropped now and then. Every entry that some server has in full ends
// "Complete" and byte-exact; every entry whose articles no server has ends with a failure text; no
// entry ends for want of a group that every server has; the whole queue ends within a bound.
//
// The default is the short form that every test run has; bench/flaky_soak.sh runs the long form
// through the environment: TARVIK_SOAK_ENTRIES, TARVIK_SOAK_SEED, TARVIK_SOAK_BOUND_SECONDS, and
// TARVIK_SOAK_DROP_ALL=0 for servers that never drop all their connections.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

int EnvOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

class FlakySoakTest : public test::DownloadFixture {};

TEST_F(FlakySoakTest, EveryEntryEndsCompleteWhereAnyServerHasItAndTheRunEnds) {
    const int entries = EnvOr("TARVIK_SOAK_ENTRIES", 50);
    const auto seed = static_cast<std::uint32_t>(EnvOr("TARVIK_SOAK_SEED", 18));
    const auto bound = std::chrono::seconds(EnvOr("TARVIK_SOAK_BOUND_SECONDS", 120));
    const bool dropAll = EnvOr("TARVIK_SOAK_DROP_ALL", 1) != 0;
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

    configureServer(0, 3);
    configureServer(1, 2);
    configureServer(2, 2);
    const std::string group = "alt.binaries.soak";

    struct Entry {
        std::string id;
        PostedFile file;
        bool onSomeServer = true;
    };
    std::vector<Entry> queued;
    for (int i = 0; i < entries; ++i) {
        Entry entry;
        entry.id = std::to_string(1000 + i);
        int parts = 1 + static_cast<int>(random() % 6);
        int kind = static_cast<int>(random() % 10);
        if (kind == 0) {
            // No server has it.
            entry.file = postFile("gone" + entry.id, parts, group, {});
            entry.onSomeServer = false;
        } else if (kind <= 2) {
            // The first server lacks one part: 430 there, the others have it.
            entry.file = postFile("lack" + entry.id, parts, group);
            servers[0]->removeArticle(entry.file.ids[random() % entry.file.ids.size()]);
        } else if (kind == 3) {
            entry.file = postFile("third" + entry.id, parts, group, {2});
        } else {
            entry.file = postFile("all" + entry.id, parts, group);
        }
        // Bodies cut off in the middle, once each, on the first server.
        for (const auto& id : entry.file.ids)
            if (chance(15))
                servers[0]->dropInBodyOnce(id, 40);
        addNzbRow(entry.id, group, entry.file.ids);
        queued.push_back(std::move(entry));
    }

    // Slow answers on the second server; the third refuses connections beyond one for a while.
    servers[1]->setReplyDelay(20ms);
    servers[1]->setBodyPace(48, 2ms);
    servers[2]->setMaxConnections(1);

    std::atomic<bool> running{true};
    std::thread chaos([&] {
        std::mt19937 local(seed + 1);
        for (int tick = 0; running; ++tick) {
            std::this_thread::sleep_for(50ms);
            if (tick == 40)
                servers[2]->setMaxConnections(0);
            // Now and then a server drops every connection it has, also in the middle of group
            // selections, which are asked again like the bodies.
            if (dropAll && tick % 15 == 7)
                servers[local() % 3]->dropAllConnections();
        }
    });

    startManager();
    auto started = std::chrono::steady_clock::now();
    bool ended = ui.runUntil(
        [&] {
            if (manager->RunningWorkers() != 0)
                return false;
            for (const auto& row : queue.rows())
                if (IsUnfinished(row.record.Status))
                    return false;
            return true;
        },
        bound);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    running = false;
    chaos.join();
    stopManager();
    EXPECT_TRUE(ended) << "the queue did not end within " << bound.count() << " s";

    int complete = 0, wrong = 0, failedAsExpected = 0, missingGroup = 0;
    for (const auto& entry : queued) {
        const auto& status = row(entry.id).Status;
        SCOPED_TRACE("entry " + entry.id + ": " + status);
        // Every server has the group: no entry may end for the want of it.
        missingGroup += HasState(status, QueueState::MissingGroup) ? 1 : 0;
        if (entry.onSomeServer) {
            EXPECT_EQ(status, "Complete");
            bool whole = arrivedWhole(group, entry.file);
            EXPECT_TRUE(whole);
            complete += status == "Complete" ? 1 : 0;
            wrong += status == "Complete" && !whole ? 1 : 0;
        } else {
            // The last server's reply to BODY, or the text for a segment no server gave.
            bool failureText = status.starts_with("430") || HasState(status, QueueState::MissingSegment);
            EXPECT_TRUE(failureText);
            failedAsExpected += failureText ? 1 : 0;
        }
    }
    EXPECT_EQ(missingGroup, 0);
    std::printf("soak: %d entries, %d complete, %d with wrong bytes, %d failed as they should, %d missing "
                "group, %.1f s\n",
                entries, complete, wrong, failedAsExpected, missingGroup, seconds);
}

} // namespace
} // namespace tarvik
