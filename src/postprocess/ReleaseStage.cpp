/*
 * Turns a release's post-processing phase into the status text stored in its entries and back, and
 * makes the choices that drive post-processing: the next stage, what a verify leads to, and which
 * held recovery volumes to fetch. ReleaseStateText and ParseReleaseState must mirror each other
 * over the shared prefix constants, because a state written as text is read again after a restart.
 * DecideAfterVerify uses SmallestCoveringVolumes to pick volumes and counts the blocks still
 * lacking when even all of them fall short.
 */
#include "postprocess/ReleaseStage.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

namespace tarvik::postprocess {
namespace {

constexpr std::string_view kVerifying = "Verifying";
constexpr std::string_view kFetching = "Fetching recovery";
constexpr std::string_view kRepairing = "Repairing ";
constexpr std::string_view kUnpacking = "Unpacking ";
constexpr std::string_view kDone = "Done";
constexpr std::string_view kNotRepairable = "Not repairable: ";
constexpr std::string_view kBlocksShort = " blocks short";
constexpr std::string_view kEncrypted = "Encrypted archive: password needed";
constexpr std::string_view kUnpackFailed = "Unpack failed: ";

// Reads the digits at the start of `text` and stops at the first other character, so "42%" gives
// 42. With no leading digits, or a number too large for Int, from_chars leaves value untouched and
// 0 comes back.
template <class Int> Int leadingNumber(std::string_view text) {
    Int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

// Each numbered phase writes its number right after its prefix, the layout ParseReleaseState reads
// back: Repairing at 42 becomes "Repairing 42%".
std::string ReleaseStateText(const ReleaseState& state) {
    switch (state.phase) {
    case ReleasePhase::None:
        return {};
    case ReleasePhase::Verifying:
        return std::string(kVerifying);
    case ReleasePhase::FetchingRecovery:
        return std::string(kFetching);
    case ReleasePhase::Repairing:
        return std::string(kRepairing) + std::to_string(state.percent) + "%";
    case ReleasePhase::Unpacking:
        return std::string(kUnpacking) + std::to_string(state.percent) + "%";
    case ReleasePhase::Done:
        return std::string(kDone);
    case ReleasePhase::NotRepairable:
        return std::string(kNotRepairable) + std::to_string(state.lacking) + std::string(kBlocksShort);
    case ReleasePhase::Encrypted:
        return std::string(kEncrypted);
    case ReleasePhase::UnpackFailed:
        return std::string(kUnpackFailed) + state.detail;
    }
    return {};
}

// Whole-text phases must match exactly, the numbered and detailed ones by prefix; text matching
// none, the empty text included, leaves the state at None.
ReleaseState ParseReleaseState(std::string_view text) {
    ReleaseState state;
    if (text == kVerifying)
        state.phase = ReleasePhase::Verifying;
    else if (text == kFetching)
        state.phase = ReleasePhase::FetchingRecovery;
    else if (text.starts_with(kRepairing)) {
        state.phase = ReleasePhase::Repairing;
        state.percent = leadingNumber<int>(text.substr(kRepairing.size()));
    } else if (text.starts_with(kUnpacking)) {
        state.phase = ReleasePhase::Unpacking;
        state.percent = leadingNumber<int>(text.substr(kUnpacking.size()));
    } else if (text == kDone)
        state.phase = ReleasePhase::Done;
    else if (text.starts_with(kNotRepairable)) {
        state.phase = ReleasePhase::NotRepairable;
        // "Not repairable: 7 blocks short" gives 7: the number is read right after the prefix and
        // the trailing words stop it.
        state.lacking = leadingNumber<std::uint32_t>(text.substr(kNotRepairable.size()));
    } else if (text == kEncrypted)
        state.phase = ReleasePhase::Encrypted;
    else if (text.starts_with(kUnpackFailed)) {
        state.phase = ReleasePhase::UnpackFailed;
        state.detail = std::string(text.substr(kUnpackFailed.size()));
    }
    return state;
}

bool IsFinal(ReleasePhase phase) {
    return phase == ReleasePhase::Done || phase == ReleasePhase::NotRepairable ||
           phase == ReleasePhase::Encrypted || phase == ReleasePhase::UnpackFailed;
}

// Order matters: a final phase wins over everything, and any unfinished entry holds the release
// back before recovery or archives are looked at.
NextStage ChooseNextStage(const ReleaseView& release) {
    if (IsFinal(release.phase))
        return NextStage::Nothing;
    if (release.unfinished > 0)
        return NextStage::Wait;
    // A verify that was cut off, a repair that was, and recovery that has come in all start again
    // from a verify: what is on disk decides, not what was under way.
    if (release.hasPar2)
        return NextStage::Verify;
    if (release.hasArchives)
        return NextStage::Unpack;
    return NextStage::Nothing;
}

// The default AfterVerify is Intact, so nothing missing returns it as is. Example: 10 missing with
// 4 at hand leaves 6 short; held volumes of 1, 2, 4 and 8 blocks give Fetch of indexes 1 and 2,
// which reach 6 exactly.
AfterVerify DecideAfterVerify(const VerifyView& verify) {
    AfterVerify after;
    if (verify.missingBlocks == 0)
        return after;
    if (verify.missingBlocks <= verify.recoveryAtHand) {
        after.step = AfterVerify::Step::Repair;
        return after;
    }
    const std::uint32_t short_ = verify.missingBlocks - verify.recoveryAtHand;
    if (auto volumes = SmallestCoveringVolumes(verify.heldVolumeBlocks, short_)) {
        after.step = AfterVerify::Step::Fetch;
        after.fetch = std::move(*volumes);
        return after;
    }
    const std::uint64_t held =
        std::accumulate(verify.heldVolumeBlocks.begin(), verify.heldVolumeBlocks.end(), std::uint64_t{0});
    after.step = AfterVerify::Step::NotRepairable;
    // Reached when the held volumes together fall short, so lacking is short_ minus all held
    // blocks: 10 short with 3 held gives 7.
    after.lacking = static_cast<std::uint32_t>(short_ - std::min<std::uint64_t>(held, short_));
    return after;
}

std::optional<std::vector<std::size_t>> SmallestCoveringVolumes(std::span<const std::uint32_t> blocks,
                                                                std::uint32_t needed) {
    if (needed == 0)
        return std::vector<std::size_t>{};
    const std::uint64_t total = std::accumulate(blocks.begin(), blocks.end(), std::uint64_t{0});
    if (total < needed)
        return std::nullopt;
    // Subset sums up to the first sum that reaches `needed` plus the largest volume: no smallest
    // covering set can hold more (drop any volume from it and it would fall short).
    std::uint32_t largest = 0;
    for (auto b : blocks)
        largest = std::max(largest, b);
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{needed} + largest));
    constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
    // fewest[s]: fewest volumes that sum to s; takenAt[i][s]: volume i is in that set.
    std::vector<std::uint32_t> fewest(limit + 1, kUnreached);
    std::vector<std::vector<bool>> taken(blocks.size(), std::vector<bool>(limit + 1, false));
    fewest[0] = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t b = blocks[i];
        // A zero-block volume adds nothing, and with b at 0 the downward loop below would never
        // end; one larger than limit cannot be part of any tracked sum.
        if (b == 0 || b > limit)
            continue;
        // Walking sums downward reads fewest[s - b] from before volume i was considered, so each
        // volume is counted at most once.
        for (std::size_t s = limit; s >= b; --s) {
            if (fewest[s - b] != kUnreached && fewest[s - b] + 1 < fewest[s]) {
                fewest[s] = fewest[s - b] + 1;
                taken[i][s] = true;
            }
        }
    }
    // The first reachable sum from `needed` upward is the least that covers. With blocks {5, 9}
    // and 6 needed, limit is min(14, 15) = 14; sums 6 to 8 are unreached and 9 is taken with index
    // 1.
    for (std::size_t sum = needed; sum <= limit; ++sum) {
        if (fewest[sum] == kUnreached)
            continue;
        std::vector<std::size_t> chosen;
        std::size_t s = sum;
        // Walking volumes from last to first and following the last mark at each remaining sum
        // rebuilds one set of fewest[sum] volumes; reversing then gives ascending indexes.
        for (std::size_t i = blocks.size(); i-- > 0 && s > 0;) {
            if (taken[i][s]) {
                chosen.push_back(i);
                s -= blocks[i];
            }
        }
        std::reverse(chosen.begin(), chosen.end());
        return chosen;
    }
    return std::nullopt;
}

} // namespace tarvik::postprocess
