#include "par2/Par2Set.h"
#include "Par2Maker.h"
#include "par2/Gf16.h"
#include "par2/Gf16Kernel.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::par2 {
namespace {

using namespace tarvik::par2::test;

std::vector<std::filesystem::path> Par2Files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".par2")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every recovery slice the creator wrote must be what the field arithmetic makes of the inputs:
// the constants, their order across files and the padding of short slices all show here.
TEST(Par2SetTest, RecoverySlicesEqualTheCreatorsByteForByte) {
    tarvik::test::TempDir dir;
    auto contents =
        MakeSet(dir.path(), {{"b.bin", 1000}, {"a.bin", 4096 + 100}, {"c.bin", 0}, {"d.bin", 7}}, 512, 5);
    auto set = ReadPar2Set(Par2Files(dir.path()));
    ASSERT_EQ(set.sliceSize, 512u);
    // The creator leaves empty files out of its sets.
    ASSERT_EQ(set.files.size(), 3u);
    ASSERT_EQ(set.recovery.size(), 5u);
    EXPECT_EQ(set.sliceCount, 2u + 9u + 1u);

    std::vector<std::string> inputs;
    for (const auto& f : set.files) {
        auto bytes = ReadAll(dir / f.description.name);
        ASSERT_EQ(bytes.size(), f.description.length);
        for (std::size_t i = 0; i < f.slices.size(); ++i) {
            auto slice = bytes.substr(i * 512, 512);
            slice.resize(512, '\0');
            inputs.push_back(slice);
        }
    }
    for (const auto& [exponent, ref] : set.recovery) {
        std::string expected(512, '\0');
        for (std::size_t i = 0; i < inputs.size(); ++i)
            GfMulAdd(reinterpret_cast<std::uint8_t*>(expected.data()),
                     reinterpret_cast<const std::uint8_t*>(inputs[i].data()), 512,
                     GfPower(InputSliceConstant(static_cast<std::uint32_t>(i)), exponent));
        auto file = ReadAll(ref.file);
        EXPECT_EQ(file.substr(ref.dataOffset(), 512), expected) << "exponent " << exponent;
    }
}

TEST(Par2SetTest, PacketsRepeatedAcrossVolumesAndUnknownPacketsAreTakenOnce) {
    HandSet hand;
    auto unknown = Packet(hand.setId(), std::string("Other\0\0\0Thing\0\0\0", 16), "abcd");
    auto set = ReadPar2SetFromMemory({hand.bytes() + unknown, "garbage" + hand.bytes()});
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(set.files[0].description.name, "name.bin");
    EXPECT_EQ(set.files[0].slices.size(), 2u);
}

// Damaged packets are passed over: a set whose only main packet is damaged has no index.
TEST(Par2SetTest, DamagedPacketsArePassedOver) {
    HandSet hand;
    auto bytes = hand.bytes();
    auto flipped = bytes;
    flipped[70] ^= 1; // inside the main packet's body: its MD5 fails
    EXPECT_THROW(ReadPar2SetFromMemory({flipped}), Par2Error);
    EXPECT_NO_THROW(ReadPar2SetFromMemory({flipped, bytes}));
}

// Recovery files of other sets lie in the same folder; a volume named first decides the set even
// when its main packet is damaged and another set's index is read before its own.
TEST(Par2SetTest, TheFirstFilesSetIsChosenOverOtherSetsInTheFolder) {
    HandSet ours;
    HandSet other;
    other.fileId = Md5Digest{4, 5, 6};
    auto ourBytes = ours.bytes();
    auto damaged = ourBytes;
    damaged[70] ^= 1;
    auto set = ReadPar2SetFromMemory({damaged, other.bytes(), ourBytes});
    EXPECT_EQ(set.setId, ours.setId());
}

struct HostileCase {
    const char* what;
    std::string bytes;
    const char* message;
};

// Each lie is a clear error, read without allocating what the lie asks for.
TEST(Par2SetTest, LyingSetsAreClearErrors) {
    std::vector<HostileCase> cases;
    {
        HandSet h;
        h.sliceSize = 0;
        cases.push_back({"slice size 0", h.bytes(), "slice size 0 is not a positive multiple of 4"});
    }
    {
        HandSet h;
        h.sliceSize = 6;
        h.fileLength = 12;
        cases.push_back({"slice size 6", h.bytes(), "slice size 6 is not a positive multiple of 4"});
    }
    {
        HandSet h;
        h.sliceSize = std::uint64_t{1} << 60;
        h.checksums = 1;
        cases.push_back(
            {"slice size 2^60", h.bytes(), "slice size 1152921504606846976 is larger than 1 GiB"});
    }
    {
        HandSet h;
        h.listedFiles = 0xFFFFFFFFu;
        cases.push_back({"file count", h.bytes(), "main packet lists 4294967295 files but has room for 1"});
    }
    {
        HandSet h;
        h.fileLength = std::uint64_t{1} << 40;
        cases.push_back({"2^40 bytes", h.bytes(), "needs more input slices than a set can have"});
    }
    {
        HandSet h;
        h.checksums = 3;
        cases.push_back({"checksum count", h.bytes(), "has 3 slice checksums for 2 slices"});
    }
    {
        HandSet h;
        // A main packet claiming to run far past the end of the file.
        auto main = Packet(h.setId(), kMainType, h.mainBody(), std::uint64_t{1} << 62);
        cases.push_back({"lying length", main, "no main packet"});
    }
    {
        HandSet h;
        auto bytes = h.bytes();
        cases.push_back({"cut short", bytes.substr(0, 80), "no main packet"});
    }
    for (const auto& c : cases) {
        try {
            (void)ReadPar2SetFromMemory({c.bytes});
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Par2Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(Par2SetTest, RecoveryPacketsOfTheWrongSizeAreNotOffered) {
    HandSet h;
    auto id = h.setId();
    auto right = Packet(id, kRecoveryType, LittleEndian(3, 4) + std::string(4, 'x'));
    auto wrong = Packet(id, kRecoveryType, LittleEndian(4, 4) + std::string(8, 'x'));
    auto set = ReadPar2SetFromMemory({h.bytes() + right + wrong});
    ASSERT_EQ(set.recovery.size(), 1u);
    EXPECT_EQ(set.recovery.begin()->first, 3u);
}

} // namespace
} // namespace tarvik::par2
