// Where a release stands and what comes next, as pure functions of what its entries and its last
// verify show: the worker only carries the choices out, so a release cut off by a kill or a close
// takes up at the same choice next time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::postprocess {

// What the Release field of a release's entries says. The running phases are redone after a
// restart; the final ones stand until an entry of the release is downloaded again.
enum class ReleasePhase {
    None, // nothing done yet
    Verifying,
    FetchingRecovery,
    Repairing,
    Unpacking,
    Done,
    NotRepairable,
    Encrypted,
    UnpackFailed,
};

struct ReleaseState {
    ReleasePhase phase = ReleasePhase::None;
    int percent = 0;           // Repairing, Unpacking
    std::uint32_t lacking = 0; // NotRepairable: the recovery blocks it lacks
    std::string detail;        // UnpackFailed: why
};

inline ReleaseState StateOf(ReleasePhase phase, int percent = 0) {
    ReleaseState state;
    state.phase = phase;
    state.percent = percent;
    return state;
}
inline ReleaseState NotRepairableState(std::uint32_t lacking) {
    ReleaseState state;
    state.phase = ReleasePhase::NotRepairable;
    state.lacking = lacking;
    return state;
}
inline ReleaseState UnpackFailedState(std::string detail) {
    ReleaseState state;
    state.phase = ReleasePhase::UnpackFailed;
    state.detail = std::move(detail);
    return state;
}

std::string ReleaseStateText(const ReleaseState& state);
ReleaseState ParseReleaseState(std::string_view text);
bool IsFinal(ReleasePhase phase);

// What the release's entries show.
struct ReleaseView {
    ReleasePhase phase = ReleasePhase::None;
    std::size_t unfinished = 0; // entries not held that are waiting, running or asked for something
    bool hasPar2 = false;       // an index or a recovery volume that is not held
    bool hasArchives = false;
};

enum class NextStage {
    Nothing, // done, or nothing to do for a release of plain files without recovery
    Wait,    // entries are still coming
    Verify,
    Unpack,
};

NextStage ChooseNextStage(const ReleaseView& release);

// What a verify found, and the recovery at hand and held back.
struct VerifyView {
    std::uint32_t missingBlocks = 0;             // damaged or missing input slices
    std::uint32_t recoveryAtHand = 0;            // sound recovery slices in the downloaded volumes
    std::vector<std::uint32_t> heldVolumeBlocks; // per held volume, as its name counts them
};

struct AfterVerify {
    enum class Step { Intact, Repair, Fetch, NotRepairable } step = Step::Intact;
    std::vector<std::size_t> fetch; // Fetch: indexes into heldVolumeBlocks
    std::uint32_t lacking = 0;      // NotRepairable: blocks short even with every volume
};

AfterVerify DecideAfterVerify(const VerifyView& verify);

// The volumes with the fewest blocks in all that still hold `needed` blocks (the fewest volumes
// among equals); none when all of them together hold fewer. Indexes in ascending order.
std::optional<std::vector<std::size_t>> SmallestCoveringVolumes(std::span<const std::uint32_t> blocks,
                                                                std::uint32_t needed);

} // namespace tarvik::postprocess
