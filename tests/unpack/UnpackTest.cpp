/*
 * Tests unpacking archive sets from start to end. Each test writes content, packs it with an
 * external archiver or the RAR 5 writer, takes the one set found in the release folder, unpacks it
 * with UnpackArchiveSet and compares the output tree and the result's outcome and message.
 * WriteContent, ContentTree and ContentMembers describe the same content as files, as the expected
 * tree and as RAR 5 members, so a change to one must be made in all three. Besides the format
 * table, the tests cover replacing earlier output and links, encrypted and damaged archives, a
 * missing volume, hostile member names, a full disk and a stop request.
 */
#include "unpack/Unpack.h"

#include "UnpackFixture.h"
#include "support/Rar5Writer.h"

#include <fstream>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace tarvik::unpack {
namespace {

using namespace tarvik::unpack::test;
using tarvik::test::Rar5Member;
using tarvik::test::Rar5Options;
using tarvik::test::TempDir;

// Parent folders are made first so nested names like "sub/b.txt" can be written, and trunc
// replaces any earlier content.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Built once with seed 1, so every call returns the same 300000 bytes; that is enough to span
// three volumes of 100k.
const std::string& BigFile() {
    static const std::string bytes = RandomBytes(300000, 1);
    return bytes;
}

// What every archive of the format table holds, as files to pack and as the tree to expect.
void WriteContent(const fs::path& content) {
    WriteFile(content / "a.bin", BigFile());
    WriteFile(content / "sub" / "b.txt", "hello\n");
    WriteFile(content / "empty.txt", "");
    fs::create_directories(content / "emptydir");
}

// Must match WriteContent entry for entry; "sub" shows as "d" because Tree also lists folders, and
// "empty.txt" is a file of size 0, not a missing entry.
std::map<std::string, std::string> ContentTree() {
    return {{"a.bin", FileEntry(BigFile())},
            {"sub", "d"},
            {"sub/b.txt", FileEntry("hello\n")},
            {"empty.txt", FileEntry("")},
            {"emptydir", "d"}};
}

// The order matters: Rar5SecondMemberEncrypted marks index 2, which is "sub/b.txt", coming after
// "a.bin".
std::vector<Rar5Member> ContentMembers() {
    return {{"a.bin", BigFile()},
            tarvik::test::Rar5Folder("sub"),
            {"sub/b.txt", "hello\n"},
            {"empty.txt", ""},
            tarvik::test::Rar5Folder("emptydir")};
}

// Only top-level names: sub/b.txt gets into the archives because the archivers recurse into "sub".
const std::vector<std::string> ContentNames{"a.bin", "sub", "empty.txt", "emptydir"};

// Appends the content names after the caller's options and archive path, so each archiver command
// line ends with what to pack.
std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.end(), ContentNames.begin(), ContentNames.end());
    return args;
}

// Each maker packs `content` into volumes in `release`.
using Maker = void (*)(const fs::path& content, const fs::path& release);

// -mx0 stores without compression and -v100k splits, so the 300000 bytes of a.bin give the three
// volumes the table expects.
void SevenZipVolumes(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-mx0", "-v100k", (r / "x.7z").string()}));
}
void SevenZipSolid(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-mx5", "-ms=on", (r / "x.7z").string()}));
}
void ZipWithBsdtar(const fs::path& c, const fs::path& r) {
    Archive(c, "bsdtar", With({"--format", "zip", "-cf", (r / "x.zip").string()}));
}
void ZipSplitVolumes(const fs::path& c, const fs::path& r) {
    Archive(c, "zip", With({"-q", "-r", "-s", "100k", (r / "x.zip").string()}));
}
void ZipNumberedVolumes(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-tzip", "-mx0", "-v100k", (r / "x.zip").string()}));
}
// The content folder is unused: the RAR 5 writer takes members, not files on disk.
void Rar5Single(const fs::path&, const fs::path& r) {
    tarvik::test::WriteRar5(r, "x", ContentMembers());
}
void Rar5Volumes(const fs::path&, const fs::path& r) {
    Rar5Options options;
    // a.bin spans three volumes. (Not 100000: libarchive 3.6.2 loses its place when a volume
    // ends exactly with a member's data and the next volume starts a new member.)
    options.volumeData = 120000;
    tarvik::test::WriteRar5(r, "x", ContentMembers(), options);
}

// `volumes` is the number of volumes OnlySet must find for this case.
struct FormatCase {
    const char* what;
    Maker make;
    std::size_t volumes;
};

const FormatCase FormatCases[] = {
    {"7z store in 100k volumes", &SevenZipVolumes, 3},
    {"7z solid, compressed", &SevenZipSolid, 1},
    {"zip by bsdtar", &ZipWithBsdtar, 1},
    {"zip split as name.z01 + name.zip", &ZipSplitVolumes, 3},
    {"zip split as name.zip.001", &ZipNumberedVolumes, 3},
    {"rar 5 store", &Rar5Single, 1},
    {"rar 5 store in volumes", &Rar5Volumes, 3},
};

// Each case gets a fresh TempDir, so no output or volume of one case is seen by the next.
TEST(Unpack, EveryFormatAndVolumeStyleComesOutByteExact) {
    for (const auto& c : FormatCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "release");
        WriteContent(dir / "content");
        c.make(dir / "content", dir / "release");
        auto set = OnlySet(dir / "release");
        EXPECT_EQ(set.volumes.size(), c.volumes);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        UnpackOptions options;
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            progress.emplace_back(done, total);
        };
        auto result = UnpackArchiveSet(set, dir / "out", options);
        EXPECT_EQ(result.outcome, UnpackOutcome::Unpacked) << result.message;
        EXPECT_EQ(result.message, "unpacked");
        EXPECT_EQ(Tree(dir / "out"), ContentTree());
        // Counts file bytes only: 300000 from a.bin plus 6 from "hello\n"; empty.txt adds 0 and
        // folders add nothing, so 300006.
        EXPECT_EQ(result.bytes, BigFile().size() + 6);
        // Progress only grows and ends at the volumes' size.
        std::uint64_t volumeBytes = 0;
        for (const auto& v : set.volumes)
            volumeBytes += fs::file_size(v);
        ASSERT_FALSE(progress.empty());
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1].first, progress[i].first);
        // The final report has done equal to total, and total is the summed size of the volume
        // files, not of the unpacked bytes.
        EXPECT_EQ(progress.back(), std::make_pair(volumeBytes, volumeBytes));
        // The volumes are left for the caller to delete.
        for (const auto& v : set.volumes)
            EXPECT_TRUE(fs::exists(v));
    }
}

// Unpacking again (after a repair, or a second start) replaces the files; a link of an earlier
// run under a file's name is replaced, never written through.
TEST(Unpack, FilesReplaceWhatIsThereAndLinksAreNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "release");
    // Rar5Volumes ignores its content path, so an empty one is passed.
    Rar5Volumes({}, dir / "release");
    WriteFile(dir / "outside" / "victim", "untouched");
    WriteFile(dir / "out" / "empty.txt", "old text");
    // The archive has "sub" as a folder; here "sub" is a link to "outside", so following it would
    // put b.txt beside victim.
    fs::create_directory_symlink(dir / "outside", dir / "out" / "sub");
    // Writing a.bin through this link would overwrite victim; the check at the end expects victim
    // unchanged and a.bin a real file.
    fs::create_symlink(dir / "outside" / "victim", dir / "out" / "a.bin");
    // Left by a killed unpack (no process has that number), and by one still running: this one.
    const auto stale = std::string(UnpackTemporaryPrefix) + "999999999-1";
    const auto running = std::string(UnpackTemporaryPrefix) + std::to_string(::getpid()) + "-999999";
    WriteFile(dir / "out" / stale, "left by a kill");
    WriteFile(dir / "out" / running, "being written");

    auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "out");
    EXPECT_EQ(result.outcome, UnpackOutcome::Refused);
    ASSERT_EQ(result.refused.size(), 2u); // sub (a link, not a folder) and sub/b.txt through it
    // Index 1 is the member reached through the link; index 0 is "sub" itself.
    EXPECT_EQ(result.refused[1].name, "sub/b.txt");
    auto tree = Tree(dir / "out");
    EXPECT_EQ(tree["a.bin"], FileEntry(BigFile()));
    EXPECT_EQ(tree["empty.txt"], FileEntry(""));
    EXPECT_EQ(tree.count(stale), 0u);
    EXPECT_EQ(tree[running], FileEntry("being written"));
    EXPECT_EQ(Tree(dir / "outside"),
              (std::map<std::string, std::string>{{"victim", FileEntry("untouched")}}));
}

struct EncryptedCase {
    const char* what;
    Maker make;
};

void SevenZipPassword(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-mx0", "-psecret", (r / "x.7z").string()}));
}
void SevenZipPasswordHeaders(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-mx0", "-psecret", "-mhe=on", "-v100k", (r / "x.7z").string()}));
}
void ZipPassword(const fs::path& c, const fs::path& r) {
    Archive(c, "7zz", With({"a", "-bd", "-tzip", "-mx0", "-psecret", (r / "x.zip").string()}));
}
void Rar5SecondMemberEncrypted(const fs::path&, const fs::path& r) {
    auto members = ContentMembers();
    // Index 2 is sub/b.txt, so a.bin comes before it in the archive and still must not be written.
    members[2].encrypted = true;
    Rar5Options options;
    options.volumeData = 100000;
    tarvik::test::WriteRar5(r, "x", members, options);
}
void Rar5EncryptedHeaders(const fs::path&, const fs::path& r) {
    Rar5Options options;
    options.encryptedHeaders = true;
    tarvik::test::WriteRar5(r, "x", ContentMembers(), options);
}

// An archive that needs a password is left as it is and nothing comes out of it, not even the
// members before the first encrypted one.
TEST(Unpack, AnEncryptedArchiveIsReportedAndNothingIsWritten) {
    const EncryptedCase cases[] = {
        {"7z, data encrypted", &SevenZipPassword},
        {"7z volumes, headers encrypted", &SevenZipPasswordHeaders},
        {"zip, members encrypted", &ZipPassword},
        {"rar 5 volumes, the third member encrypted", &Rar5SecondMemberEncrypted},
        {"rar 5, headers encrypted", &Rar5EncryptedHeaders},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "release");
        WriteContent(dir / "content");
        c.make(dir / "content", dir / "release");
        auto before = Tree(dir / "release");
        auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "out");
        EXPECT_EQ(result.outcome, UnpackOutcome::Encrypted) << result.message;
        EXPECT_EQ(result.message, "encrypted archive: password needed");
        EXPECT_TRUE(result.files.empty());
        // Not even the destination folder is created.
        EXPECT_FALSE(fs::exists(dir / "out"));
        // The volumes are neither removed nor modified when the unpack ends as Encrypted.
        EXPECT_EQ(Tree(dir / "release"), before);
    }
}

// A flipped byte in a member's data is found by its checksum: the unpack ends "damaged" and
// the member does not appear under its name, whole-looking.
TEST(Unpack, ADamagedArchiveIsAClearErrorAndLeavesNoWholeLookingFile) {
    const FormatCase cases[] = {
        {"zip store", &ZipWithBsdtar, 1},
        {"7z store in volumes", &SevenZipVolumes, 3},
        {"rar 5 store in volumes", &Rar5Volumes, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "release");
        WriteContent(dir / "content");
        c.make(dir / "content", dir / "release");
        auto set = OnlySet(dir / "release");
        // A byte in the middle of a.bin's data, wherever the format put it.
        std::string all;
        for (const auto& v : set.volumes)
            all += tarvik::test::ReadFileOrEmpty(v);
        // Finds a 64-byte run from the middle of a.bin in the joined volumes; this works only
        // where the data is stored as is, otherwise the assert fails.
        auto at = all.find(BigFile().substr(150000, 64));
        ASSERT_NE(at, std::string::npos);
        // Turns the offset in the joined bytes into a volume and an offset inside it; for example
        // with a first volume of 102400 bytes, at = 150000 becomes volume 1, at = 47600.
        std::size_t volume = 0;
        while (at >= fs::file_size(set.volumes[volume])) {
            at -= fs::file_size(set.volumes[volume]);
            ++volume;
        }
        std::fstream f(set.volumes[volume], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        // The complement of the original byte always differs from it, so the checksum must fail.
        f.put(static_cast<char>(~BigFile()[150000]));
        f.close();

        auto result = UnpackArchiveSet(set, dir / "out");
        EXPECT_EQ(result.outcome, UnpackOutcome::Damaged) << result.message;
        EXPECT_EQ(result.message.rfind("damaged archive: ", 0), 0u) << result.message;
        auto tree = Tree(dir / "out");
        // Neither a whole-looking a.bin nor a leftover temporary file may remain after the damage
        // is found.
        EXPECT_EQ(tree.count("a.bin"), 0u);
        for (const auto& [name, what] : tree)
            EXPECT_EQ(name.find(UnpackTemporaryPrefix), std::string::npos) << name;
    }
}

TEST(Unpack, MissingVolumesAreNamed) {
    TempDir dir;
    fs::create_directories(dir / "release");
    Rar5Volumes({}, dir / "release");
    // The message names the missing volume by file name only, without its folder.
    fs::remove(dir / "release" / "x.part2.rar");
    auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "out");
    EXPECT_EQ(result.outcome, UnpackOutcome::Failed);
    EXPECT_EQ(result.message, "missing volume: x.part2.rar");
}

// Names that leave the folder are refused one by one; the rest comes out; nothing appears
// outside, also not through a link the same archive makes.
TEST(Unpack, HostileNamesAreRefusedAndNothingIsWrittenOutside) {
    // `link` empty means a plain member with `data`; `refused` is whether the name must appear in
    // result.refused.
    struct Case {
        const char* name;
        const char* data;
        const char* link; // symbolic link target, or hard link target with `hard`
        bool hard;
        bool refused;
    };
    // "./ok/./dotted.txt" is expected as ok/dotted.txt; "self" (a link to ".") may be made, but
    // "through", which leaves via self/.., is refused; "later" may not end as a link, so
    // later/file.txt must be a real file.
    const Case cases[] = {
        {"ok/inside.txt", "inside", "", false, false},
        {"/tmp/tarvik-unpack-test-absolute.txt", "abs", "", false, true},
        {"../escape.txt", "up", "", false, true},
        {"ok/../../escape2.txt", "up", "", false, true},
        {"./ok/./dotted.txt", "dots", "", false, false},
        {"up", "", "../outside", false, true},
        {"abs", "", "/etc", false, true},
        {"deep", "", "ok/../../..", false, true},
        {"in", "", "ok/inside.txt", false, false},
        {"self", "", ".", false, false},
        {"through", "", "self/../outside", false, true},
        {"later", "", "ok", false, false},
        {"later/file.txt", "made as a folder first", "", false, false},
        {"hard-in", "", "ok/inside.txt", true, false},
        {"hard-out", "", "../outside/secret", true, true},
    };
    TempDir dir;
    fs::create_directories(dir / "release");
    WriteFile(dir / "outside" / "secret", "secret");
    std::vector<Rar5Member> members;
    for (const auto& c : cases) {
        Rar5Member m(c.name, c.data);
        m.symlinkTarget = c.link;
        m.hardlink = c.hard;
        members.push_back(m);
    }
    tarvik::test::WriteRar5(dir / "release", "hostile", members);
    const auto outsideBefore = Tree(dir / "outside");

    // The destination is one level below "base", so a one-step escape such as "../escape.txt"
    // would land in base, which the check of base's size catches.
    auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "base" / "out");
    EXPECT_EQ(result.outcome, UnpackOutcome::Refused) << result.message;
    std::set<std::string> refused;
    for (const auto& r : result.refused)
        refused.insert(r.name);
    for (const auto& c : cases)
        EXPECT_EQ(refused.count(c.name), c.refused ? 1u : 0u) << c.name;

    auto tree = Tree(dir / "base" / "out");
    EXPECT_EQ(tree["ok/inside.txt"], FileEntry("inside"));
    EXPECT_EQ(tree["ok/dotted.txt"], FileEntry("dots"));
    EXPECT_EQ(tree["later/file.txt"], FileEntry("made as a folder first"));
    EXPECT_EQ(tree["hard-in"], FileEntry("inside"));
    // Harmless links may be made or left out; one that is made points where the archive says.
    if (tree.count("in")) {
        EXPECT_EQ(tree["in"], "l ok/inside.txt");
    }
    for (const auto& [name, what] : tree) {
        if (what.starts_with("l ")) {
            EXPECT_TRUE(name == "in" || name == "self") << name << " " << what;
        }
    }
    EXPECT_EQ(Tree(dir / "base").size(), tree.size() + 1); // nothing beside "out"
    EXPECT_EQ(Tree(dir / "outside"), outsideBefore);
    // An absolute name, if followed, would have created this exact path.
    EXPECT_FALSE(fs::exists("/tmp/tarvik-unpack-test-absolute.txt"));
}

// A small file system of its own shows a full disk; making one needs root (the tests run as
// root in CI's container; elsewhere the case is skipped).
class SmallDisk {
public:
    // Mounts a 1 MiB tmpfs at `at`; without the right to mount, mount fails and mounted_ stays
    // false, so the test skips.
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    // Copying is deleted because two copies would each unmount the same folder.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(Unpack, AFullDiskStopsWithTheFolderAndTheRoomNeededAndRemovesThePartialFile) {
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    fs::create_directories(dir / "release");
    // 3 MiB cannot fit on the 1 MiB disk; small.txt fits before it, and after.txt is never
    // reached.
    const auto big = RandomBytes(3 * 1024 * 1024, 7);
    tarvik::test::WriteRar5(dir / "release", "x",
                            {{"small.txt", "fits"}, {"big.bin", big}, {"after.txt", "x"}});
    auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "disk" / "out");
    EXPECT_EQ(result.outcome, UnpackOutcome::DiskFull) << result.message;
    const auto folder = (dir / "disk" / "out").string();
    EXPECT_EQ(result.message.rfind("disk full: at least ", 0), 0u) << result.message;
    EXPECT_NE(result.message.find(" MiB more needed in " + folder), std::string::npos) << result.message;
    // Only small.txt remains: the partly written big.bin is removed and after.txt is not written.
    EXPECT_EQ(Tree(dir / "disk" / "out"),
              (std::map<std::string, std::string>{{"small.txt", FileEntry("fits")}}));
}

TEST(Unpack, AStopRequestEndsWithinABlockAndLeavesOnlyWholeFiles) {
    TempDir dir;
    fs::create_directories(dir / "release");
    std::vector<Rar5Member> members;
    // Eight 4 MiB members with distinct seeds, so each file's hash differs.
    for (int i = 0; i < 8; ++i)
        members.emplace_back("f" + std::to_string(i) + ".bin",
                             RandomBytes(4 * 1024 * 1024, static_cast<unsigned>(i)));
    Rar5Options options;
    // Volumes of a little over 5 MiB end inside members, so a stop can come in the middle of a
    // file.
    options.volumeData = 5 * 1024 * 1024 + 1000;
    tarvik::test::WriteRar5(dir / "release", "x", members, options);
    std::stop_source stop;
    UnpackOptions unpack;
    unpack.stop = stop.get_token();
    // Requests a stop once more than a third of the total is done; the unpack sees it through the
    // token set above.
    unpack.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done > total / 3)
            stop.request_stop();
    };
    auto result = UnpackArchiveSet(OnlySet(dir / "release"), dir / "out", unpack);
    EXPECT_EQ(result.outcome, UnpackOutcome::Stopped);
    EXPECT_EQ(result.message, "unpack stopped");
    auto tree = Tree(dir / "out");
    // At least one file must be finished before the stop and at least one must be missing.
    EXPECT_GE(tree.size(), 1u);
    EXPECT_LT(tree.size(), members.size());
    // Any file that is present must be whole, compared by size and hash.
    for (const auto& m : members) {
        if (tree.count(m.name)) {
            EXPECT_EQ(tree[m.name], FileEntry(m.data)) << m.name;
        }
    }
    for (const auto& [name, what] : tree)
        EXPECT_EQ(name.find(UnpackTemporaryPrefix), std::string::npos) << name;
}

} // namespace
} // namespace tarvik::unpack
