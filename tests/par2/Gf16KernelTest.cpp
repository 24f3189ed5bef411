/*
 * Checks the GF(2^16) arithmetic used for PAR2 recovery. Table multiplication and inversion are
 * held to a bit-by-bit product, and the slice constants and matrix routines are checked on small
 * worked inputs. Every multiply-add kernel the machine supports must write the same bytes as the
 * portable kernel, with and without a prepared factor. The portable kernel is itself checked word
 * by word against the bit-by-bit product.
 */
#include "par2/Gf16Kernel.h"
#include "par2/Gf16.h"
#include "par2/Gf16Matrix.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarvik::par2 {
namespace {

// The product by plain shift-and-add, to hold the tables to.
std::uint16_t SlowMultiply(std::uint16_t a, std::uint16_t b) {
    std::uint16_t product = 0;
    // Walks b from its top bit down, multiplying the running product by x each step and adding a
    // where the bit is set, so the result is a times b in the field; with b = 2 it gives a times
    // x.
    for (int bit = 15; bit >= 0; --bit) {
        product = GfTimesX(product);
        if (b >> bit & 1)
            product ^= a;
    }
    return product;
}

TEST(Gf16Test, TablesAgreeWithShiftAndAdd) {
    // The values include 0, 1, 0xFFFF and the top bit 0x8000, whose product by 2 needs a
    // reduction.
    for (std::uint32_t a : {0u, 1u, 2u, 3u, 0x100Bu, 0x8000u, 0xFFFFu, 0x1234u})
        for (std::uint32_t b : {0u, 1u, 2u, 0x8000u, 0xFFFFu, 0xABCDu})
            EXPECT_EQ(GfMultiply(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)),
                      SlowMultiply(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)))
                << a << " * " << b;
    // Every 97th nonzero value is checked against its inverse; 0 is left out because it has none.
    for (std::uint32_t a = 1; a < 65536; a += 97)
        EXPECT_EQ(GfMultiply(static_cast<std::uint16_t>(a), GfInverse(static_cast<std::uint16_t>(a))), 1)
            << a;
}

TEST(Gf16Test, SliceConstantsSkipExponentsSharingAFactorWith65535) {
    // Exponents 1, 2, 4, 7, 8: 3, 5 and 6 share a factor with 65535.
    EXPECT_EQ(InputSliceConstant(0), 2);
    EXPECT_EQ(InputSliceConstant(1), 4);
    EXPECT_EQ(InputSliceConstant(2), 16);
    EXPECT_EQ(InputSliceConstant(3), 128);
    EXPECT_EQ(InputSliceConstant(4), 256);
}

// The matrix is row-major, 4 by 4 here. Each entry of inverse times matrix is an XOR sum of field
// products, and the result must be the identity.
TEST(Gf16Test, InvertedMatrixTimesMatrixIsTheIdentity) {
    std::vector<std::uint32_t> missing{0, 5, 17, 300};
    std::vector<std::uint32_t> exponents{0, 1, 7, 40};
    auto matrix = RecoveryMatrix(missing, exponents);
    auto inverse = GfInvert(matrix, 4);
    ASSERT_TRUE(inverse);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) {
            std::uint16_t sum = 0;
            for (std::size_t k = 0; k < 4; ++k)
                sum ^= GfMultiply((*inverse)[r * 4 + k], matrix[k * 4 + c]);
            EXPECT_EQ(sum, r == c ? 1 : 0);
        }
    // Two equal rows make the matrix singular, so GfInvert returns nothing.
    EXPECT_FALSE(GfInvert({1, 2, 1, 2}, 2));
}

TEST(Gf16Test, IndependentRowsSkipRowsMadeOfEarlierOnes) {
    // Row 1 is twice row 0, row 3 the sum of rows 0 and 2.
    std::vector<std::uint16_t> m{1, 2, 0, 2, 4, 0, 0, 1, 1, 1, 3, 1, 5, 0, 7};
    // Five rows of three, in row-major order; rows 1 and 3 add nothing new, so the kept indices
    // are 0, 2 and 4.
    EXPECT_EQ(IndependentRows(m, 5, 3), (std::vector<std::size_t>{0, 2, 4}));
}

// Every kernel must give the portable kernel's bytes, on lengths around each block size, at odd
// alignments, and with factors that set every table bit.
TEST(Gf16KernelTest, EveryMethodMatchesThePortableOne) {
    // Fixed seeds make failures repeatable. The extra 64 bytes leave room for the 6-byte offset
    // past the largest size.
    auto source = test::RandomBytes(4096 + 64, 11);
    auto start = test::RandomBytes(4096 + 64, 12);
    for (auto method : SupportedGf16Methods()) {
        for (std::uint16_t factor : {0, 1, 2, 0x100B, 0x8000, 0xFFFF, 0x5A3C}) {
            // Sizes are in bytes and even, falling on and around 64 and 128, with 0 among them.
            for (std::size_t size : {0, 2, 62, 64, 66, 126, 128, 130, 256, 1000, 4096}) {
                for (std::size_t offset : {0, 1, 6}) {
                    // Both copies start from the same random destination, so the add as well as
                    // the product is compared.
                    std::string expected = start;
                    std::string actual = start;
                    const auto* src = reinterpret_cast<const std::uint8_t*>(source.data() + offset);
                    GfMulAddUsing(Gf16Method::Portable,
                                  reinterpret_cast<std::uint8_t*>(expected.data() + offset), src, size,
                                  factor);
                    GfMulAddUsing(method, reinterpret_cast<std::uint8_t*>(actual.data() + offset), src, size,
                                  factor);
                    ASSERT_EQ(actual, expected) << Gf16MethodName(method) << " factor " << factor << " size "
                                                << size << " offset " << offset;
                }
            }
        }
    }
}

// A factor prepared once serves any number of calls, on any run of words.
TEST(Gf16KernelTest, PreparedFactorsGiveTheSameBytesAsUnpreparedOnes) {
    auto source = test::RandomBytes(1030, 13);
    for (auto method : SupportedGf16Methods()) {
        for (std::uint16_t factor : {0, 1, 0x8001, 0xBEEF}) {
            GfPreparedFactor prepared;
            GfPrepare(method, factor, prepared);
            std::string expected(source.size(), '\0');
            std::string actual(source.size(), '\0');
            const auto* src = reinterpret_cast<const std::uint8_t*>(source.data());
            GfMulAddUsing(Gf16Method::Portable, reinterpret_cast<std::uint8_t*>(expected.data()), src, 1030,
                          factor);
            // The prepared factor is used twice, on 512 bytes and then on the remaining 518 from
            // byte 512, and must match one portable call over all 1030.
            GfMulAddPrepared(method, reinterpret_cast<std::uint8_t*>(actual.data()), src, 512, prepared);
            GfMulAddPrepared(method, reinterpret_cast<std::uint8_t*>(actual.data()) + 512, src + 512, 518,
                             prepared);
            EXPECT_EQ(actual, expected) << Gf16MethodName(method) << " factor " << factor;
        }
    }
}

TEST(Gf16KernelTest, PortableKernelMultipliesEachWord) {
    auto source = test::RandomBytes(64, 5);
    std::string out(64, '\0');
    GfMulAddUsing(Gf16Method::Portable, reinterpret_cast<std::uint8_t*>(out.data()),
                  reinterpret_cast<const std::uint8_t*>(source.data()), 64, 0x1234);
    // Each source word is read low byte first, and its product is expected low byte first in the
    // zeroed output.
    for (std::size_t i = 0; i < 64; i += 2) {
        auto word = static_cast<std::uint16_t>(static_cast<std::uint8_t>(source[i]) |
                                               static_cast<std::uint8_t>(source[i + 1]) << 8);
        auto product = SlowMultiply(word, 0x1234);
        EXPECT_EQ(static_cast<std::uint8_t>(out[i]), product & 0xFF);
        EXPECT_EQ(static_cast<std::uint8_t>(out[i + 1]), product >> 8);
    }
}

} // namespace
} // namespace tarvik::par2
