// The commands on real sets made by the reference creator, damaged as downloads are damaged; the
// repaired files must be the original bytes and pass the reference program's own verify.
#include "Par2Maker.h"
#include "par2/Par2Verify.h"

#include <functional>

namespace tarvik::par2 {
namespace {

using namespace tarvik::par2::test;
namespace fs = std::filesystem;

void FlipByte(const fs::path& path, std::uint64_t offset) {
    auto bytes = ReadAll(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
    WriteAll(path, bytes);
}

struct RepairCase {
    const char* what;
    std::vector<SetFileLayout> files;
    std::size_t sliceSize;
    std::size_t recoveryBlocks;
    std::function<void(const fs::path& folder)> damage;
    int verifyExit;                   // 1: repairable, 2: not
    std::string verifyMessage;        // a line verify prints
    std::vector<std::string> renamed; // names the repair gives back
};

std::vector<RepairCase> Cases() {
    std::vector<RepairCase> cases;
    cases.push_back({"4-byte slices, first and last slice",
                     {{"a.bin", 37}, {"b.bin", 10}},
                     4,
                     4,
                     [](const fs::path& f) {
                         FlipByte(f / "a.bin", 0);
                         FlipByte(f / "b.bin", 9);
                     },
                     1,
                     "damaged: 1 of 10 slices\ta.bin",
                     {}});
    cases.push_back({"several-MiB slices, partial last slice",
                     {{"big.bin", (5u << 20) + 12}},
                     2u << 20,
                     2,
                     [](const fs::path& f) {
                         FlipByte(f / "big.bin", 1);
                         FlipByte(f / "big.bin", (5u << 20) + 11);
                     },
                     1,
                     "damaged: 2 of 3 slices\tbig.bin",
                     {}});
    cases.push_back({"files smaller than one slice, one deleted",
                     {{"small.bin", 100}, {"tiny.bin", 3}, {"whole.bin", 3 * 4096}},
                     4096,
                     2,
                     [](const fs::path& f) { fs::remove(f / "small.bin"); },
                     1,
                     "missing\tsmall.bin",
                     {}});
    cases.push_back({"cut file, exactly as many recovery blocks as needed",
                     {{"cut.bin", 10 * 1000 + 2}, {"other.bin", 5000}},
                     1000,
                     5,
                     [](const fs::path& f) {
                         fs::resize_file(f / "cut.bin", 7 * 1000 + 500);
                         FlipByte(f / "other.bin", 4999);
                     },
                     1,
                     "damaged: 4 of 11 slices\tcut.bin",
                     {}});
    cases.push_back({"one recovery block too few",
                     {{"a.bin", 8000}},
                     1000,
                     2,
                     [](const fs::path& f) {
                         FlipByte(f / "a.bin", 0);
                         FlipByte(f / "a.bin", 3500);
                         FlipByte(f / "a.bin", 7999);
                     },
                     2,
                     "not enough recovery blocks: 1 more needed",
                     {}});
    cases.push_back({"obfuscated names, one damaged after its first 16 KiB",
                     {{"movie.mkv", 50000}, {"movie.nfo", 300}},
                     2048,
                     3,
                     [](const fs::path& f) {
                         fs::rename(f / "movie.mkv", f / "a8f3e1c2");
                         fs::rename(f / "movie.nfo", f / "77b0d9");
                         FlipByte(f / "a8f3e1c2", 40000);
                     },
                     1,
                     "damaged: 1 of 25 slices, found as a8f3e1c2\tmovie.mkv",
                     {"movie.mkv", "movie.nfo"}});
    cases.push_back({"obfuscated name, first slice lost",
                     {{"show.mkv", 40000}, {"show.srt", 40000}},
                     4096,
                     2,
                     [](const fs::path& f) {
                         fs::rename(f / "show.mkv", f / "0d1e2f");
                         auto bytes = ReadAll(f / "0d1e2f");
                         std::fill(bytes.begin(), bytes.begin() + 4096, '\0');
                         WriteAll(f / "0d1e2f", bytes);
                     },
                     1,
                     "damaged: 1 of 10 slices, found as 0d1e2f\tshow.mkv",
                     {"show.mkv"}});
    cases.push_back({"file longer than it should be",
                     {{"a.bin", 5000}},
                     1000,
                     1,
                     [](const fs::path& f) {
                         auto bytes = ReadAll(f / "a.bin");
                         WriteAll(f / "a.bin", bytes + "trailing junk");
                     },
                     1,
                     "damaged: 0 of 5 slices\ta.bin",
                     {}});
    return cases;
}

bool Contains(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

TEST(Par2RepairTest, DamagedSetsAreRepairedToTheOriginalBytes) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        tarvik::test::TempDir dir;
        auto contents = MakeSet(dir.path(), c.files, c.sliceSize, c.recoveryBlocks);
        auto set = (dir / "set.par2").string();
        auto intact = tarvik::test::RunCli({"verify", set});
        EXPECT_EQ(intact.exitCode, 0) << intact.out << intact.err;

        c.damage(dir.path());
        auto verified = tarvik::test::RunCli({"verify", set});
        EXPECT_EQ(verified.exitCode, c.verifyExit) << verified.out << verified.err;
        EXPECT_TRUE(Contains(verified.out, c.verifyMessage)) << verified.out;

        auto repaired = tarvik::test::RunCli({"repair", set});
        if (c.verifyExit == 2) {
            EXPECT_EQ(repaired.exitCode, 2) << repaired.out << repaired.err;
            EXPECT_TRUE(Contains(repaired.out, c.verifyMessage)) << repaired.out;
            continue;
        }
        EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            EXPECT_TRUE(ReadAll(dir / c.files[i].name) == contents[i]) << c.files[i].name << " differs";
        for (const auto& name : c.renamed)
            EXPECT_TRUE(Contains(repaired.out, "\t" + name + "\n")) << repaired.out;
        auto reference = tarvik::test::RunProgram(kCreator, {"verify", "-q", "-q", set});
        EXPECT_EQ(reference.exitCode, 0) << reference.out << reference.err;
        auto again = tarvik::test::RunCli({"verify", set});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    }
}

// A renamed file that is intact gets its name back on verify, but never over another file.
TEST(Par2RepairTest, FilesFoundUnderOtherNamesGetTheirNamesBackWithoutOverwriting) {
    tarvik::test::TempDir dir;
    auto contents = MakeSet(dir.path(), {{"a.bin", 3000}, {"b.bin", 3000}}, 1000, 2);
    auto set = (dir / "set.par2").string();
    fs::rename(dir / "a.bin", dir / "x1");
    fs::rename(dir / "b.bin", dir / "x2");
    // A directory holds b.bin's name: it must survive, and the file stays where it is.
    fs::create_directory(dir / "b.bin");
    auto verified = tarvik::test::RunCli({"verify", set});
    EXPECT_TRUE(Contains(verified.out, "renamed from x1\ta.bin")) << verified.out;
    EXPECT_EQ(ReadAll(dir / "a.bin"), contents[0]);
    EXPECT_TRUE(fs::is_directory(dir / "b.bin"));
    EXPECT_EQ(ReadAll(dir / "x2"), contents[1]);
}

// A whole file rebuilt from recovery blocks spread over several volumes.
TEST(Par2RepairTest, DeletedFileIsRebuiltFromTheVolumes) {
    tarvik::test::TempDir dir;
    auto contents = MakeSet(dir.path(), {{"a.bin", 6000}, {"b.bin", 100}}, 400, 20);
    fs::remove(dir / "a.bin");
    auto repaired = tarvik::test::RunCli({"repair", (dir / "set.par2").string()});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
    EXPECT_TRUE(ReadAll(dir / "a.bin") == contents[0]);
    // In a log (standard error is no terminal): a plain line per step, then the summary, and no
    // control characters; --quiet leaves the summary.
    EXPECT_TRUE(Contains(repaired.err, "done  verifying set.par2")) << repaired.err;
    EXPECT_TRUE(Contains(repaired.err, "done  repairing set.par2")) << repaired.err;
    EXPECT_TRUE(Contains(repaired.err, "2/2 steps, ")) << repaired.err;
    EXPECT_EQ(repaired.err.find_first_of("\r\033"), std::string::npos) << repaired.err;
    fs::remove(dir / "a.bin");
    auto quiet = tarvik::test::RunCli({"repair", "--quiet", (dir / "set.par2").string()});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    EXPECT_TRUE(quiet.err.starts_with("2/2 steps, ")) << quiet.err;
    EXPECT_TRUE(ReadAll(dir / "a.bin") == contents[0]);
}

// The end of the program stops a verify at its next read, not after the files it has begun: a
// stop asked for from the first progress report leaves the rest of the set unread.
TEST(Par2RepairTest, AVerifyStopsAtItsNextReadWhenAskedTo) {
    tarvik::test::TempDir dir;
    MakeSet(dir.path(), {{"a.bin", 3 << 20}, {"b.bin", 3 << 20}}, 65536, 2);
    auto set = ReadPar2Set({dir / "set.par2"});
    std::stop_source stop;
    std::uint64_t readWhenStopped = 0;
    std::uint64_t readInAll = 0;
    auto result = VerifySet(
        set, dir.path(), {dir / "set.par2"},
        [&](std::string_view, std::uint64_t done, std::uint64_t) {
            if (!stop.stop_requested()) {
                readWhenStopped = done;
                stop.request_stop();
            }
            readInAll = done;
        },
        {}, stop.get_token());
    // Each of the (at most two) files being read finishes the block in hand, no more.
    EXPECT_LE(readInAll, readWhenStopped + 2 * (1u << 20));
    EXPECT_LT(readInAll, std::uint64_t{6} << 20);
    EXPECT_FALSE(result.intact());
}

} // namespace
} // namespace tarvik::par2
