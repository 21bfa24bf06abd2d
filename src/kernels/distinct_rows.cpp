/*
 * Groups rows in one pass through a hash table with linear probing. Each row's hash picks a
 * starting slot, and the probe ends at a group whose first row matches or at an empty slot, which
 * opens a new group. Groups are therefore numbered by first appearance.
 */
#include "kernels/distinct_rows.hpp"

#include <bit>
#include <cstring>

namespace orva::kernels {

namespace {

std::uint64_t row_hash(const double* row, std::size_t cols) noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t c = 0; c < cols; ++c) {
        std::uint64_t bits;
        std::memcpy(&bits, row + c, sizeof bits);
        h = (h ^ bits) * 0xff51afd7ed558ccdULL;
        // Multiplication carries differences only upwards, while the caller's mask keeps the low
        // bits, so the high half is folded down.
        h ^= h >> 32;
    }
    return h;
}

}  // namespace

DistinctRows distinct_rows(std::span<const double> values, std::size_t rows, std::size_t cols) {
    DistinctRows out;
    out.group.resize(rows);
    if (rows == 0) return out;
    // Open addressing over group numbers; the table is at least twice the rows, a power of two.
    const std::size_t capacity = std::bit_ceil(rows * 2);
    const std::size_t mask = capacity - 1;
    std::vector<std::int64_t> slots(capacity, -1);
    std::vector<std::uint64_t> hashes;
    const std::size_t row_bytes = cols * sizeof(double);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = values.data() + r * cols;
        const std::uint64_t h = row_hash(row, cols);
        std::size_t s = static_cast<std::size_t>(h) & mask;
        while (true) {
            const std::int64_t g = slots[s];
            if (g < 0) {
                // The size before the push is the new group's index.
                slots[s] = static_cast<std::int64_t>(out.first.size());
                out.group[r] = slots[s];
                out.first.push_back(static_cast<std::int64_t>(r));
                hashes.push_back(h);
                break;
            }
            const auto gi = static_cast<std::size_t>(g);
            // Equal hashes do not prove equal rows, so the bytes decide.
            if (hashes[gi] == h &&
                std::memcmp(values.data() + static_cast<std::size_t>(out.first[gi]) * cols, row, row_bytes) == 0) {
                out.group[r] = g;
                break;
            }
            // Wraps round; 3 rows get 8 slots, so an empty one always ends the probe.
            s = (s + 1) & mask;
        }
    }
    return out;
}

}  // namespace orva::kernels
