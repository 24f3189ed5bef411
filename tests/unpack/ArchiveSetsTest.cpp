/*
 * Tests how FindArchiveSets groups listed volume paths into archive sets, orders their volumes and
 * names the missing ones. It also tests what DeleteArchiveFiles removes from a real folder.
 * Describe turns each set into one comparable line: base name, kind, volume file names in order,
 * then each missing name after a dash. This lets each table case state its whole expected result
 * as strings.
 */
#include "unpack/ArchiveSets.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik::unpack {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Paths(std::initializer_list<const char*> names) {
    std::vector<fs::path> paths;
    for (auto n : names)
        paths.emplace_back(fs::path("/r") / n);
    return paths;
}

std::string Describe(const ArchiveSet& set) {
    // A set b of kind rar with b.rar and b.r00, missing b.r01, reads "b:rar: b.rar b.r00 -b.r01".
    std::string text = set.name + ":" + ArchiveKindName(set.kind) + ":";
    for (const auto& v : set.volumes)
        text += " " + v.filename().string();
    for (const auto& m : set.missingVolumes)
        text += " -" + m;
    return text;
}

std::vector<std::string> Describe(const std::vector<ArchiveSet>& sets) {
    std::vector<std::string> texts;
    for (const auto& s : sets)
        texts.push_back(Describe(s));
    return texts;
}

// Volumes come listed in any order (a folder's order is the file system's); the reader needs
// them in theirs, numbers compared as numbers and the main volume where its style puts it.
TEST(ArchiveSets, VolumesAreGroupedAndOrderedByEveryNamingStyle) {
    // what labels the case in failure messages; sets holds the expected lines in the order
    // FindArchiveSets returns them.
    struct Case {
        const char* what;
        std::vector<fs::path> files;
        std::vector<std::string> sets;
    };
    // The expected results include: part numbers compared as numbers, so part10 follows part9. In
    // old numbering .rar comes before .r00, while .zip comes after its .z volumes. Par2, nfo and
    // odd suffixes form no set, gaps and a missing first volume are listed after the volumes, and
    // a base name of dots becomes "_".
    const Case cases[] = {
        {"rar parts, unpadded past 9",
         Paths({"a.part10.rar", "a.part2.rar", "a.part1.rar", "a.part3.rar", "a.part4.rar", "a.part5.rar",
                "a.part6.rar", "a.part7.rar", "a.part8.rar", "a.part9.rar"}),
         {"a:rar: a.part1.rar a.part2.rar a.part3.rar a.part4.rar a.part5.rar a.part6.rar a.part7.rar "
          "a.part8.rar a.part9.rar a.part10.rar"}},
        {"rar parts padded, upper case",
         Paths({"Movie.PART02.RAR", "Movie.PART01.RAR"}),
         {"Movie:rar: Movie.PART01.RAR Movie.PART02.RAR"}},
        {"a single first part", Paths({"x.part1.rar"}), {"x:rar: x.part1.rar"}},
        {"old numbering", Paths({"b.r01", "b.rar", "b.r00"}), {"b:rar: b.rar b.r00 b.r01"}},
        {"old numbering with a gap", Paths({"b.r02", "b.rar", "b.r00"}), {"b:rar: b.rar b.r00 b.r02 -b.r01"}},
        {"7z single and numbered",
         Paths({"c.7z.002", "c.7z.001", "d.7z", "c.7z.003"}),
         {"c:7z: c.7z.001 c.7z.002 c.7z.003", "d:7z: d.7z"}},
        {"zip volumes before the zip", Paths({"e.zip", "e.z02", "e.z01"}), {"e:zip: e.z01 e.z02 e.zip"}},
        {"zip numbered", Paths({"f.zip.002", "f.zip.001"}), {"f:zip: f.zip.001 f.zip.002"}},
        {"others left out", Paths({"g.par2", "g.vol00+01.par2", "g.nfo", "g.r0x", "g.7z.1", "rar"}), {}},
        {"gaps named",
         Paths({"h.part1.rar", "h.part4.rar"}),
         {"h:rar: h.part1.rar h.part4.rar -h.part2.rar -h.part3.rar"}},
        {"missing first 7z volume", Paths({"i.7z.002"}), {"i:7z: i.7z.002 -i.7z.001"}},
        {"missing main rar", Paths({"j.r00", "j.r01"}), {"j:rar: j.r00 j.r01 -j.rar"}},
        {"two sets side by side",
         Paths({"k.rar", "l.part1.rar", "k.r00", "l.part2.rar"}),
         {"k:rar: k.rar k.r00", "l:rar: l.part1.rar l.part2.rar"}},
        {"a base name that is no safe component", Paths({"...part1.rar"}), {"_:rar: ...part1.rar"}},
    };
    // The whole list of sets is compared at once, so an extra, missing or reordered set fails the
    // case.
    for (const auto& c : cases)
        EXPECT_EQ(Describe(FindArchiveSets(c.files)), c.sets) << c.what;
}

// After name.r99 comes name.s00.
TEST(ArchiveSets, OldNumberingGoesOnPastR99) {
    // The s volumes are listed first, so only ordering, not listing order, can put them last.
    std::vector<fs::path> files{"/r/b.s01", "/r/b.rar", "/r/b.s00"};
    for (int i = 0; i < 100; ++i)
        files.emplace_back("/r/b.r" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    auto sets = FindArchiveSets(files);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].volumes.size(), 103u);
    EXPECT_TRUE(sets[0].missingVolumes.empty());
    // Index 0 is b.rar, so b.r99 lands at 100 and the s volumes at 101 and 102.
    EXPECT_EQ(sets[0].volumes[100].filename(), "b.r99");
    EXPECT_EQ(sets[0].volumes[101].filename(), "b.s00");
    EXPECT_EQ(sets[0].volumes[102].filename(), "b.s01");
}

TEST(ArchiveSets, DeletingRemovesTheVolumesAndTheGivenRecoveryFilesOnly) {
    test::TempDir dir;
    // Each file holds one byte; the set is then found from the folder itself.
    for (auto name : {"a.part1.rar", "a.part2.rar", "a.par2", "a.vol0+1.par2", "a.nfo"})
        dir.write(name, "x");
    auto sets = FindArchiveSetsIn(dir.path());
    ASSERT_EQ(sets.size(), 1u);
    // Written after the set was found, b.txt shows that deleting touches nothing beyond the set's
    // volumes and the recovery files passed in.
    dir.write("b.txt", "keep");
    // gone.par2 does not exist, yet failed is expected to stay empty: an absent file does not
    // count as a failure to delete.
    auto failed = DeleteArchiveFiles(sets[0], {dir / "a.par2", dir / "a.vol0+1.par2", dir / "gone.par2"});
    EXPECT_TRUE(failed.empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // a.nfo survives although it shares the base name; only the volumes and the listed par2 files
    // go.
    EXPECT_EQ(left, (std::vector<std::string>{"a.nfo", "b.txt"}));
}

} // namespace
} // namespace tarvik::unpack
