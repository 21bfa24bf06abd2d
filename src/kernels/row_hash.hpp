// Row hashing of tables: the checksum of a table is the sum, modulo 2^128, of the MD5 values of its
// row texts, where a row text is the row's values in column order, each written as the interpreter
// writes it (see pytext.hpp), joined by "|" and encoded as UTF-8.
//
// The columns are read in place; rows are split over threads. Nothing here touches the interpreter:
// the texts of values that only the interpreter can write come ready, as UTF-8 characters with the
// offset of each row's text.
#pragma once

#include "kernels/md5.hpp"
#include "kernels/thread_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::kernels {

using uint128 = unsigned __int128;

// One column: `rows` values, one every `stride` bytes (a column of a row-major matrix is read in
// place), or contiguous.
struct HashColumn {
    enum class Kind {
        Int64,        // std::int64_t
        UInt64,       // std::uint64_t
        Float64,      // double
        Bool,         // std::uint8_t, 0 or 1
        TimestampNs,  // std::int64_t nanoseconds since the epoch, kNaT for a missing time
        Text,         // char: the UTF-8 texts of all rows one after the other, see `offsets`
    };
    Kind kind;
    const void* values;
    // Text: the text of row i is values[offsets[i]] up to values[offsets[i + 1]] (rows + 1 offsets).
    const std::size_t* offsets = nullptr;
    // Numeric kinds: bytes from one row's value to the next; 0 for contiguous values.
    std::size_t stride = 0;
};

// Appends the text of row `row` (cells joined by "|") to `out`.
void append_row_text(std::span<const HashColumn> columns, std::size_t row, std::string& out);

// Hashes a table batch by batch in the background on the process's pool, so that the caller can
// prepare the next batch while one is hashed: start() returns at once, finish() waits for the batch
// and adds the MD5 values of its rows to sum() (modulo 2^128).
class RowHasher {
public:
    // `threads` 0: one fewer than the machine's hardware threads (the caller prepares the next batch
    // meanwhile), at least one. Small batches are hashed on the calling thread.
    explicit RowHasher(unsigned threads = 0);
    ~RowHasher() = default;  // waits for a started batch
    RowHasher(const RowHasher&) = delete;
    RowHasher& operator=(const RowHasher&) = delete;

    // Starts hashing rows 0..rows-1 of `columns` (finishing the previous batch first). The columns
    // and everything they point to must stay valid and unchanged until finish() returns.
    void start(std::span<const HashColumn> columns, std::size_t rows);
    // Waits for the started batch, if any, and adds it to sum(). Rethrows a worker's error.
    void finish();
    uint128 sum() const { return sum_; }

private:
    unsigned threads_;
    // The sums of the parts of the batch being hashed.
    std::vector<uint128> sums_;
    uint128 sum_ = 0;
    Background hashing_;  // last: waited for before the sums go
};

// Sum modulo 2^128 of the MD5 values of the texts of rows 0..rows-1, in one batch.
uint128 hash_rows(std::span<const HashColumn> columns, std::size_t rows, unsigned threads = 0);

}  // namespace orva::kernels
