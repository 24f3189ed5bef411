// Square matrices over GF(2^16), for solving the missing slices from the recovery slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvik::par2 {

// The inverse of the n x n matrix (row-major), or nothing when it is singular.
std::optional<std::vector<std::uint16_t>> GfInvert(std::vector<std::uint16_t> matrix, std::size_t n);

// The first rows (in order) of the rows x cols matrix that are linearly independent, at most cols
// of them: the recovery slices to solve with when some choices of them give a singular matrix.
std::vector<std::size_t> IndependentRows(const std::vector<std::uint16_t>& matrix, std::size_t rows,
                                         std::size_t cols);

// The matrix whose row j, column k is constant(missing k) ^ exponent j: how the recovery slices
// (less the known inputs) are made of the missing input slices.
std::vector<std::uint16_t> RecoveryMatrix(const std::vector<std::uint32_t>& missingSlices,
                                          const std::vector<std::uint32_t>& exponents);

} // namespace tarvik::par2
