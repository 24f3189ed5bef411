/*
 * Builds log and antilog tables once, on first use. Field products, powers and inverses are then
 * found by adding, scaling or negating logarithms modulo 65535.
 */
#include "par2/Gf16.h"

#include <array>
#include <vector>

namespace tarvik::par2 {
namespace {

struct LogTables {
    std::array<std::uint16_t, 65536> log{};
    std::array<std::uint16_t, 65536 * 2> exp{};
    std::vector<std::uint16_t> constantLogs; // exponents coprime to 65535, in order

    // Repeated multiplication by x (that is, 2) visits all 65535 nonzero elements, so log has an
    // entry for each nonzero value. exp is stored twice so that log[a] + log[b], at most 131068,
    // needs no modulo.
    LogTables() {
        std::uint32_t value = 1;
        for (std::uint32_t i = 0; i < 65535; ++i) {
            exp[i] = static_cast<std::uint16_t>(value);
            exp[i + 65535] = static_cast<std::uint16_t>(value);
            log[value] = static_cast<std::uint16_t>(i);
            value <<= 1;
            if (value & 0x10000u)
                value ^= kGf16Polynomial;
        }
        // Since 65535 = 3 * 5 * 17 * 257, these 32768 exponents are exactly the ones whose powers
        // of 2 are again generators. Index 0 gives 2^1 = 2, and index 2 gives 2^4 = 16 because 3
        // is skipped.
        for (std::uint32_t n = 0; n < 65535; ++n)
            if (n % 3 != 0 && n % 5 != 0 && n % 17 != 0 && n % 257 != 0)
                constantLogs.push_back(static_cast<std::uint16_t>(n));
    }
};

const LogTables& Tables() {
    static const LogTables tables;
    return tables;
}

} // namespace

std::uint16_t GfMultiply(std::uint16_t a, std::uint16_t b) {
    if (a == 0 || b == 0)
        return 0;
    const auto& t = Tables();
    return t.exp[static_cast<std::uint32_t>(t.log[a]) + t.log[b]];
}

std::uint16_t GfPower(std::uint16_t a, std::uint32_t n) {
    if (n == 0)
        return 1;
    if (a == 0)
        return 0;
    const auto& t = Tables();
    // Widening to 64 bits keeps log * n from overflowing; for a = 2 and n = 65535 the exponent is
    // 0, which gives 1.
    auto e = static_cast<std::uint64_t>(t.log[a]) * n % 65535;
    return t.exp[e];
}

std::uint16_t GfInverse(std::uint16_t a) {
    const auto& t = Tables();
    return t.exp[(65535 - t.log[a]) % 65535];
}

std::uint16_t InputSliceConstant(std::uint32_t index) {
    const auto& t = Tables();
    // An index past the 32768 exponents throws std::out_of_range.
    return t.exp[t.constantLogs.at(index)];
}

} // namespace tarvik::par2
