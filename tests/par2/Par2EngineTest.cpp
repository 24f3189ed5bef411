// The library's verify and repair on their own: the chunked solve with budgets and thread counts
// that force many passes and partial batches, and sets no creator program makes.
#include "Par2Maker.h"
#include "par2/Gf16.h"
#include "par2/Par2Repair.h"

namespace tarvik::par2 {
namespace {

using namespace tarvik::par2::test;
namespace fs = std::filesystem;

std::vector<fs::path> SetFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".par2")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

struct EngineCase {
    std::size_t memoryBudget;
    std::size_t batch;
    std::size_t threads;
    Gf16Method method = FastestGf16Method();
};

TEST(Par2EngineTest, ChunkSizesBatchesAndThreadCountsGiveTheSameBytes) {
    const EngineCase cases[] = {
        {1, 1, 1},     // the smallest chunk: one block of the kernels per pass
        {40000, 3, 3}, // chunks that do not divide the slice, batches that do not divide the inputs
        {128u << 20, 16, 2},
        {128u << 20, 16, 2, Gf16Method::Portable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memoryBudget);
        tarvik::test::TempDir dir;
        auto contents = MakeSet(dir.path(), {{"a.bin", 20000}, {"b.bin", 9001}, {"c.bin", 123}}, 2000, 8);
        auto a = ReadAll(dir / "a.bin");
        a[0] ^= 1;
        a[19999] ^= 1;
        WriteAll(dir / "a.bin", a);
        fs::remove(dir / "c.bin");
        fs::resize_file(dir / "b.bin", 5000);

        auto files = SetFiles(dir.path());
        auto set = ReadPar2Set(files);
        auto verified = VerifySet(set, dir.path(), files);
        EXPECT_EQ(verified.missingSlices, 2u + 3u + 1u);
        RepairOptions options;
        options.threads = c.threads;
        options.engine.memoryBudget = c.memoryBudget;
        options.engine.batch = c.batch;
        options.engine.method = c.method;
        RepairSet(set, dir.path(), verified, options);
        EXPECT_TRUE(verified.intact());
        EXPECT_TRUE(ReadAll(dir / "a.bin") == contents[0]);
        EXPECT_TRUE(ReadAll(dir / "b.bin") == contents[1]);
        EXPECT_TRUE(ReadAll(dir / "c.bin") == contents[2]);
    }
}

// Slices whose constants differ by a factor of order 3 cannot be solved from recovery slices whose
// exponents differ by 3: with blocks 1 and 2 damaged, blocks 0 and 3 come first but do not
// solve; 0 and 4 do.
TEST(Par2EngineTest, SingularChoiceOfRecoverySlicesIsPassedOver) {
    tarvik::test::TempDir dir;
    const std::uint16_t partner = GfPower(2, 21847); // 2^2 times an element of order 3
    std::uint32_t far = 0;
    while (InputSliceConstant(far) != partner)
        ++far;
    auto contents = MakeSet(dir.path(), {{"data.bin", 4 * (far + 10)}}, 4, 5);
    auto files = SetFiles(dir.path());
    auto set = ReadPar2Set(files);
    for (std::uint32_t e : {1u, 2u}) {
        const auto& ref = set.recovery.at(e);
        auto bytes = ReadAll(ref.file);
        bytes[ref.dataOffset()] ^= 1;
        WriteAll(ref.file, bytes);
    }
    auto data = contents[0];
    data[4 * 1] ^= 1;
    data[4 * far] ^= 1;
    WriteAll(dir / "data.bin", data);

    auto verified = VerifySet(set, dir.path(), files);
    ASSERT_EQ(verified.missingSlices, 2u);
    RepairSet(set, dir.path(), verified);
    EXPECT_TRUE(verified.intact());
    EXPECT_TRUE(ReadAll(dir / "data.bin") == contents[0]);
}

// Other creators list empty files; one that is missing is simply made again.
TEST(Par2EngineTest, EmptyFileInTheSetIsMadeAgain) {
    tarvik::test::TempDir dir;
    Md5Digest fileId{9};
    std::string mainBody = LittleEndian(4, 8) + LittleEndian(1, 4) + Digest(fileId);
    auto setId = Md5Of(mainBody.data(), mainBody.size());
    auto empty = Digest(Md5Of("", 0));
    std::string desc =
        Digest(fileId) + empty + empty + LittleEndian(0, 8) + std::string("empty.txt\0\0\0", 12);
    WriteAll(dir / "set.par2", Packet(setId, kMainType, mainBody) + Packet(setId, kFileDescType, desc));

    auto set = ReadPar2Set({dir / "set.par2"});
    auto verified = VerifySet(set, dir.path(), {dir / "set.par2"});
    ASSERT_EQ(verified.files.size(), 1u);
    EXPECT_EQ(verified.files[0].state, FileState::Missing);
    EXPECT_EQ(verified.missingSlices, 0u);
    RepairSet(set, dir.path(), verified);
    EXPECT_TRUE(verified.intact());
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

// Names come from the network: one with a path in it stays inside the folder.
TEST(Par2EngineTest, NamesWithPathsStayInTheFolder) {
    tarvik::test::TempDir dir;
    fs::create_directory(dir / "set");
    Md5Digest fileId{7};
    std::string mainBody = LittleEndian(4, 8) + LittleEndian(1, 4) + Digest(fileId);
    auto setId = Md5Of(mainBody.data(), mainBody.size());
    auto empty = Digest(Md5Of("", 0));
    std::string desc =
        Digest(fileId) + empty + empty + LittleEndian(0, 8) + std::string("../escape\0\0\0", 12);
    WriteAll(dir / "set" / "set.par2",
             Packet(setId, kMainType, mainBody) + Packet(setId, kFileDescType, desc));

    auto set = ReadPar2Set({dir / "set" / "set.par2"});
    auto verified = VerifySet(set, dir / "set", {dir / "set" / "set.par2"});
    RepairSet(set, dir / "set", verified);
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_TRUE(fs::exists(dir / "set" / ".._escape"));
}

} // namespace
} // namespace tarvik::par2
