// The choices post-processing makes, as pure functions of a release's state: what comes next, what
// a verify leads to, which held recovery volumes to fetch, and what a file name says.
#include "postprocess/ReleaseStage.h"
#include "postprocess/ReleaseFiles.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tarvik::postprocess {
namespace {

using P = ReleasePhase;
using S = NextStage;

TEST(ReleaseStage, TheNextStageFollowsFromTheEntriesAndTheLastPhase) {
    const struct {
        const char* what;
        ReleasePhase phase;
        std::size_t unfinished;
        bool hasPar2, hasArchives;
        NextStage next;
    } cases[] = {
        {"still downloading", P::None, 2, true, true, S::Wait},
        {"recovery on its way", P::FetchingRecovery, 1, true, true, S::Wait},
        {"all in, with recovery files", P::None, 0, true, true, S::Verify},
        {"all in, recovery fetched", P::FetchingRecovery, 0, true, false, S::Verify},
        {"a verify cut off by the end of the program", P::Verifying, 0, true, false, S::Verify},
        {"a repair cut off", P::Repairing, 0, true, true, S::Verify},
        {"an unpack cut off, with recovery files", P::Unpacking, 0, true, true, S::Verify},
        {"an unpack cut off, without", P::Unpacking, 0, false, true, S::Unpack},
        {"archives without recovery files", P::None, 0, false, true, S::Unpack},
        {"plain files without recovery files", P::None, 0, false, false, S::Nothing},
        {"done", P::Done, 0, true, true, S::Nothing},
        {"not repairable, others still stopping", P::NotRepairable, 3, true, true, S::Nothing},
        {"encrypted", P::Encrypted, 0, true, true, S::Nothing},
        {"unpack failed", P::UnpackFailed, 0, false, true, S::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChooseNextStage({c.phase, c.unfinished, c.hasPar2, c.hasArchives}), c.next);
    }
}

TEST(ReleaseStage, AVerifyLeadsToRepairToFetchingTheFewestBlocksOrToNotRepairable) {
    using Step = AfterVerify::Step;
    const struct {
        const char* what;
        std::uint32_t missing, atHand;
        std::vector<std::uint32_t> held;
        Step step;
        std::vector<std::size_t> fetch;
        std::uint32_t lacking;
    } cases[] = {
        {"intact", 0, 0, {1, 2, 4}, Step::Intact, {}, 0},
        {"enough at hand", 3, 3, {1, 2, 4}, Step::Repair, {}, 0},
        {"one block short: the one-block volume", 4, 3, {1, 2, 4}, Step::Fetch, {0}, 0},
        {"three short: 1 + 2, not the 4", 3, 0, {1, 2, 4}, Step::Fetch, {0, 1}, 0},
        {"four short: the 4 alone", 4, 0, {1, 2, 4}, Step::Fetch, {2}, 0},
        {"five short: 1 + 4", 5, 0, {1, 2, 4, 8}, Step::Fetch, {0, 2}, 0},
        {"fewest blocks over fewest volumes", 6, 0, {8, 3, 3}, Step::Fetch, {1, 2}, 0},
        {"fewest volumes among equal blocks", 4, 0, {1, 3, 4}, Step::Fetch, {2}, 0},
        {"every volume", 7, 0, {1, 2, 4}, Step::Fetch, {0, 1, 2}, 0},
        {"even all fall short", 10, 1, {1, 2, 4}, Step::NotRepairable, {}, 2},
        {"nothing held", 5, 2, {}, Step::NotRepairable, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto after = DecideAfterVerify({c.missing, c.atHand, c.held});
        EXPECT_EQ(after.step, c.step);
        EXPECT_EQ(after.fetch, c.fetch);
        EXPECT_EQ(after.lacking, c.lacking);
    }
}

TEST(ReleaseStage, TheSmallestCoveringSetOfManyVolumesHoldsJustEnough) {
    // A post's usual ladder of volumes: 1, 2, 4, ..., 64 and a rest.
    const std::vector<std::uint32_t> blocks{1, 2, 4, 8, 16, 32, 64, 13};
    const std::uint64_t total = std::accumulate(blocks.begin(), blocks.end(), std::uint64_t{0});
    for (std::uint32_t needed = 1; needed <= total; ++needed) {
        auto chosen = SmallestCoveringVolumes(blocks, needed);
        ASSERT_TRUE(chosen) << needed;
        std::uint64_t sum = 0;
        for (auto i : *chosen)
            sum += blocks[i];
        // Every sum up to 127 can be made exactly with the ladder.
        EXPECT_EQ(sum, needed) << needed;
    }
    EXPECT_FALSE(SmallestCoveringVolumes(blocks, static_cast<std::uint32_t>(total + 1)));
    EXPECT_EQ(SmallestCoveringVolumes(blocks, 0), std::vector<std::size_t>{});
}

TEST(ReleaseStage, TheStateTextsReadBackAsTheyWereWritten) {
    const ReleaseState states[] = {
        ReleaseState{P::Verifying, 0, 0, {}},  ReleaseState{P::FetchingRecovery, 0, 0, {}},
        ReleaseState{P::Repairing, 42, 0, {}}, ReleaseState{P::Unpacking, 7, 0, {}},
        ReleaseState{P::Done, 0, 0, {}},       ReleaseState{P::NotRepairable, 0, 120, {}},
        ReleaseState{P::Encrypted, 0, 0, {}},  {P::UnpackFailed, 0, 0, "disk full"},
    };
    for (const auto& state : states) {
        const auto text = ReleaseStateText(state);
        SCOPED_TRACE(text);
        const auto back = ParseReleaseState(text);
        EXPECT_EQ(back.phase, state.phase);
        EXPECT_EQ(back.percent, state.percent);
        EXPECT_EQ(back.lacking, state.lacking);
        EXPECT_EQ(back.detail, state.detail);
    }
    EXPECT_EQ(ReleaseStateText(ReleaseState{P::Repairing, 42, 0, {}}), "Repairing 42%");
    EXPECT_EQ(ReleaseStateText(ReleaseState{P::NotRepairable, 0, 120, {}}),
              "Not repairable: 120 blocks short");
    EXPECT_EQ(ReleaseStateText(ReleaseState{P::Encrypted, 0, 0, {}}), "Encrypted archive: password needed");
    EXPECT_EQ(ParseReleaseState("").phase, P::None);
    EXPECT_EQ(ParseReleaseState("something else").phase, P::None);
}

TEST(ReleaseFiles, AFileNameTellsItsPartInTheRelease) {
    using R = FileRole;
    const struct {
        const char* name;
        FileRole role;
        std::uint32_t blocks;
        const char* base;
    } cases[] = {
        {"Show.S01.par2", R::Par2Index, 0, "Show.S01"},
        {"Show.S01.vol03+04.par2", R::RecoveryVolume, 4, "Show.S01"},
        {"Show.S01.VOL127+073.PAR2", R::RecoveryVolume, 73, "Show.S01"},
        {"Show.S01.vol3+x.par2", R::Par2Index, 0, "Show.S01.vol3+x"},
        {"Show.S01.part01.rar", R::Archive, 0, "Show.S01"},
        {"Show.S01.rar", R::Archive, 0, "Show.S01"},
        {"Show.S01.r07", R::Archive, 0, "Show.S01"},
        {"Show.S01.7z.001", R::Archive, 0, "Show.S01"},
        {"Show.S01.7z", R::Archive, 0, "Show.S01"},
        {"Show.S01.zip", R::Archive, 0, "Show.S01"},
        {"Show.S01.z01", R::Archive, 0, "Show.S01"},
        {"Show.S01.mkv", R::Other, 0, "Show.S01"},
        {"Show.S01.nfo", R::Other, 0, "Show.S01"},
        {"README", R::Other, 0, "README"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KindOfFileName(c.name), (FileKind{c.role, c.blocks}));
        EXPECT_EQ(ReleaseBaseName(c.name), c.base);
    }
    EXPECT_EQ(ReleaseNameOfImport("/home/u/My Post.nzb"), "My Post");
    EXPECT_EQ(ReleaseNameOfImport("/home/u/...nzb"), "_") << "a name that would climb out";
}

} // namespace
} // namespace tarvik::postprocess
