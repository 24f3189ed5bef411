/*
 * Checks every supported CRC-32 method against fixed known values and against the table method
 * over many lengths, start offsets and two-piece runs. It also checks that Crc32Combine matches
 * the CRC of the joined bytes, and compares against zlib's value, computed by the system Python
 * over a 3 MB file.
 */
#include "decoding/Crc32.h"
#include "decoding/PostMaker.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tarvik {
namespace {

struct KnownCrc {
    std::string_view bytes;
    std::uint32_t crc;
};

TEST(Crc32Test, EveryMethodGivesTheKnownValues) {
    const KnownCrc known[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (auto method : SupportedCrc32Methods())
        for (const auto& [bytes, crc] : known)
            EXPECT_EQ(Crc32UpdateUsing(method, 0, bytes.data(), bytes.size()), crc)
                << Crc32MethodName(method) << " \"" << bytes << "\"";
}

// The folding path works on 64- and 16-byte blocks and hands the rest to the tables; lengths and
// alignments around those sizes, and running values carried in pieces, must all agree.
TEST(Crc32Test, MethodsAgreeOnEveryLengthAlignmentAndSplit) {
    std::string data = test::RandomBytes(5000, 3);
    for (std::size_t offset : {0, 1, 7}) {
        // Sizes sit just under, at and over the 16- and 64-byte blocks; offsets 1 and 7 move the
        // start off whatever alignment the buffer has.
        for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 1000, 4093}) {
            const char* start = data.data() + offset;
            std::uint32_t expected = Crc32UpdateUsing(Crc32Method::Table, 0, start, size);
            for (auto method : SupportedCrc32Methods()) {
                EXPECT_EQ(Crc32UpdateUsing(method, 0, start, size), expected)
                    << Crc32MethodName(method) << " size " << size << " offset " << offset;
                // A running value from the first third seeds the rest: size 200 splits into 66 and
                // 134 bytes, and the second call must still reach the whole-range value.
                std::size_t split = size / 3;
                std::uint32_t running = Crc32UpdateUsing(method, 0, start, split);
                EXPECT_EQ(Crc32UpdateUsing(method, running, start + split, size - split), expected)
                    << Crc32MethodName(method) << " in two pieces, size " << size;
            }
        }
    }
}

TEST(Crc32Test, CombineEqualsTheCrcOfTheJoinedBytes) {
    std::string data = test::RandomBytes(3 * 1024 * 1024, 4);
    // The largest pair, 2097152 + 1048576, is exactly the 3 MiB buffer, so the joined read ends on
    // its last byte.
    for (std::size_t first : {0, 1, 100, 2097152})
        for (std::size_t second : {0, 1, 63, 777, 1048576}) {
            std::uint32_t a = Crc32Update(0, data.data(), first);
            std::uint32_t b = Crc32Update(0, data.data() + first, second);
            EXPECT_EQ(Crc32Combine(a, b, second), Crc32Update(0, data.data(), first + second))
                << first << " + " << second;
        }
}

// zlib is an implementation apart from ours; Python's binding to it gives the reference value.
TEST(Crc32Test, MatchesZlibOnMegabytesOfData) {
    test::TempDir dir;
    // 3'000'001 is 187500 blocks of 16 plus one byte, so the folding path must also hand a single
    // trailing byte to the tables.
    std::string data = test::RandomBytes(3'000'001, 5);
    auto file = dir.write("data.bin", data);
    std::string command =
        std::string(test::kSystemPython) +
        " -c \"import sys,zlib; print('%08X' % zlib.crc32(open(sys.argv[1],'rb').read()))\" '" +
        file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Room for the eight hex digits, the newline print adds and the terminator; stoul stops
    // parsing at the newline.
    char text[16] = {};
    ASSERT_NE(std::fgets(text, sizeof text, pipe), nullptr);
    ::pclose(pipe);
    auto zlibCrc = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    for (auto method : SupportedCrc32Methods())
        EXPECT_EQ(Crc32UpdateUsing(method, 0, data.data(), data.size()), zlibCrc) << Crc32MethodName(method);
}

} // namespace
} // namespace tarvik
