/*
 * Linear algebra over GF(2^16) on row-major vectors of words: inverting a square matrix by
 * Gauss-Jordan elimination, choosing linearly independent rows, and building the matrix of powers
 * that ties recovery slices to missing input slices. Addition is XOR throughout, so subtracting a
 * multiple of a row is the same XOR as adding it.
 */
#include "par2/Gf16Matrix.h"

#include "par2/Gf16.h"

#include <utility>

namespace tarvik::par2 {

// The same row operations run on `a` and on `inv`, which starts as the identity; once `a` has
// become the identity, `inv` is the inverse. A column with no nonzero entry on or below the
// diagonal means the matrix is singular. n = 0 gives an empty matrix, not nothing.
std::optional<std::vector<std::uint16_t>> GfInvert(std::vector<std::uint16_t> a, std::size_t n) {
    std::vector<std::uint16_t> inv(n * n, 0);
    for (std::size_t i = 0; i < n; ++i)
        inv[i * n + i] = 1;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        while (pivot < n && a[pivot * n + col] == 0)
            ++pivot;
        if (pivot == n)
            return std::nullopt;
        if (pivot != col)
            for (std::size_t k = 0; k < n; ++k) {
                std::swap(a[pivot * n + k], a[col * n + k]);
                std::swap(inv[pivot * n + k], inv[col * n + k]);
            }
        // Scaling by the pivot's inverse makes the pivot 1, so clearing another row needs only f
        // times the pivot row.
        std::uint16_t scale = GfInverse(a[col * n + col]);
        for (std::size_t k = 0; k < n; ++k) {
            a[col * n + k] = GfMultiply(a[col * n + k], scale);
            inv[col * n + k] = GfMultiply(inv[col * n + k], scale);
        }
        for (std::size_t row = 0; row < n; ++row) {
            std::uint16_t f = a[row * n + col];
            if (row == col || f == 0)
                continue;
            for (std::size_t k = 0; k < n; ++k) {
                a[row * n + k] ^= GfMultiply(f, a[col * n + k]);
                inv[row * n + k] ^= GfMultiply(f, inv[col * n + k]);
            }
        }
    }
    return inv;
}

std::vector<std::size_t> IndependentRows(const std::vector<std::uint16_t>& matrix, std::size_t rows,
                                         std::size_t cols) {
    // Each basis row is kept reduced to have a leading 1 in its own column.
    std::vector<std::vector<std::uint16_t>> basis;
    std::vector<std::size_t> leads;
    std::vector<std::size_t> chosen;
    // Each new row is cleared at the lead column of every earlier basis row, in order; those rows
    // were cleared against the ones before them, so a later step cannot bring back a cleared
    // entry. A row left all zero depends on those already chosen and is skipped.
    for (std::size_t r = 0; r < rows && chosen.size() < cols; ++r) {
        std::vector<std::uint16_t> row(matrix.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                       matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
        for (std::size_t b = 0; b < basis.size(); ++b) {
            std::uint16_t f = row[leads[b]];
            if (f == 0)
                continue;
            for (std::size_t k = 0; k < cols; ++k)
                row[k] ^= GfMultiply(f, basis[b][k]);
        }
        std::size_t lead = 0;
        while (lead < cols && row[lead] == 0)
            ++lead;
        if (lead == cols)
            continue;
        std::uint16_t scale = GfInverse(row[lead]);
        for (auto& x : row)
            x = GfMultiply(x, scale);
        basis.push_back(std::move(row));
        leads.push_back(lead);
        chosen.push_back(r);
    }
    return chosen;
}

// Rows follow `exponents` and columns follow `missingSlices`; with no missing slices the result is
// empty.
std::vector<std::uint16_t> RecoveryMatrix(const std::vector<std::uint32_t>& missingSlices,
                                          const std::vector<std::uint32_t>& exponents) {
    std::size_t n = missingSlices.size();
    std::vector<std::uint16_t> m(exponents.size() * n);
    for (std::size_t j = 0; j < exponents.size(); ++j)
        for (std::size_t k = 0; k < n; ++k)
            m[j * n + k] = GfPower(InputSliceConstant(missingSlices[k]), exponents[j]);
    return m;
}

} // namespace tarvik::par2
